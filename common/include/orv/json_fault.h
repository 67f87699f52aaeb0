// Where and why a JSON reader refused a document, for the line that reports it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

// "Line L, column C: <reason>" for the byte offset `end` of `text` where the reader stopped (lines
// and columns count from 1); an empty text is "the file is empty".
inline std::string json_fault(std::string_view text, size_t end, const char* reason) {
  if (text.empty()) return "Line 1, column 1: the file is empty";
  size_t line = 1, column = 1;
  for (size_t i = 0; i < end && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "Line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason;
}

}  // namespace orv
