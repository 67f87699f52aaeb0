// The result-code table for C++ callers: every named code with its name and its own text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vorlin/vorlin_result.h"

namespace vorlin {

struct ResultCodeInfo {
  uint32_t code;
  const char* name;  // null for codes that have a text but no name
  const char* text;  // null where Vqx2ResultAsString gives the fallback text
};

// Every row of the table, in table order.
std::span<const ResultCodeInfo> result_code_table();

// The name of a code, if it has one.
std::optional<std::string_view> result_code_name(uint32_t code);

}  // namespace vorlin
