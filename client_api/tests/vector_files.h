// Reading the NIST and RFC vector files of python3-cryptography-vectors: "[section]" headers,
// "NAME = value" lines, entries separated by COUNT lines (a bare FAIL line marks a failing entry).
#pragma once

#include <cstdint>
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

namespace vorlin::simtest {

// Vector files of any of the loaders' shapes: blocks separated by blank lines, "NAME = value"
// lines, "[NAME = value]" headers, a bare FAIL line. Blocks that hold `entry_key` are entries;
// every other block (and header) sets values that later entries inherit (keys and nonces of the
// CCM files, the section values of the NIST files). At most `limit` entries.
inline std::vector<std::map<std::string, std::string>> read_entries(const std::string& path,
                                                                    const std::string& entry_key,
                                                                    size_t limit = SIZE_MAX) {
  std::ifstream in(path);
  std::vector<std::map<std::string, std::string>> out;
  std::map<std::string, std::string> inherited, block;
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.erase(0, 1);
    return s;
  };
  auto flush = [&] {
    if (block.contains(entry_key)) {
      if (out.size() < limit) {
        auto e = inherited;
        for (auto& [k, v] : block) e[k] = v;
        out.push_back(std::move(e));
      }
    } else {
      for (auto& [k, v] : block) inherited[k] = v;
    }
    block.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') line = line.substr(1, line.size() - 2);
    if (line == "FAIL") {
      block["FAIL"] = "1";
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    block[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  flush();
  return out;
}

}  // namespace vorlin::simtest
