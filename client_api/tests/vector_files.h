// Reading the NIST and RFC vector files of python3-cryptography-vectors: "[section]" headers,
// "NAME = value" lines, entries separated by COUNT lines (a bare FAIL line marks a failing entry).
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vorlin::simtest {

// One vector file as sections of entries (name to value).
struct Section {
  std::string header;
  std::vector<std::map<std::string, std::string>> entries;
};
inline std::vector<Section> read_vectors(const std::string& path, size_t per_section) {
  std::ifstream in(path);
  std::vector<Section> out;
  std::string line;
  std::map<std::string, std::string> cur;
  auto flush = [&] {
    if (!cur.empty() && !out.empty() && out.back().entries.size() < per_section) out.back().entries.push_back(cur);
    cur.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      flush();
      if (out.empty() || !out.back().entries.empty()) out.push_back({});
      out.back().header += line;
      continue;
    }
    if (line.rfind("COUNT", 0) == 0) flush();
    if (line == "FAIL") {
      cur["FAIL"] = "1";
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || line[0] == '\t') continue;
    auto trim = [](std::string s) {
      while (!s.empty() && (s.back() == ' ')) s.pop_back();
      while (!s.empty() && s[0] == ' ') s.erase(0, 1);
      return s;
    };
    cur[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  flush();
  return out;
}

}  // namespace vorlin::simtest
