// Test helpers for the host encodings: hex, temporary directories, files, and the independent
// oracles (the openssl command line, python3-cryptography, Debian's python3-cryptography-vectors).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvelant::testing {

using Bytes = std::vector<uint8_t>;

// Hex digits; spaces, colons and line breaks between them are skipped.
inline Bytes unhex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  int high = -1;
  for (char c : s) {
    const int v = nibble(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

inline std::string hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out += kDigits[v >> 4];
    out += kDigits[v & 15];
  }
  return out;
}

// A number as big-endian hex without leading zero bytes (as the vectors write them, possibly with
// an odd digit count), to bytes.
inline Bytes unhex_number(std::string s) {
  if (s.size() % 2 != 0) s.insert(s.begin(), '0');
  Bytes b = unhex(s);
  size_t zeros = 0;
  while (zeros < b.size() && b[zeros] == 0) ++zeros;
  return Bytes(b.begin() + static_cast<long>(zeros), b.end());
}

inline Bytes left_pad(Bytes b, size_t length) {
  if (b.size() < length) b.insert(b.begin(), length - b.size(), 0);
  return b;
}

inline Bytes concat(Bytes a, std::span<const uint8_t> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A DER tag-length-value (definite length, minimal form).
inline Bytes der_tlv(uint8_t tag, std::span<const uint8_t> content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n > 255) {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else if (n > 127) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.push_back(static_cast<uint8_t>(n));
  }
  return concat(out, content);
}

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "orv_crypto_XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command with its standard error discarded; the exit status.
inline int run(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()); }

// Runs a shell command; its standard output (throws when it fails).
inline std::string run_output(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen " + cmd);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) throw std::runtime_error("command failed: " + cmd);
  return out;
}

// Runs a python3 script (python3-cryptography available); its standard output.
inline std::string python(const TempDir& dir, const std::string& script) {
  const std::string path = dir.file("script.py");
  std::ofstream(path) << script;
  return run_output("/usr/bin/python3 " + path);
}

// The lines of a program's output, without their line ends.
inline std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

// A file of Debian's python3-cryptography-vectors.
inline std::string vector_path(const std::string& relative) {
  return std::string(ORV_VECTORS_DIR) + "/" + relative;
}

// The records of a NIST-style vector file: "KEY = value" lines; a record starts at `first_key`;
// a "[section]" line is kept under the key "section" of the records that follow it.
struct VectorRecord {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string get(std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) return v;
    }
    throw std::runtime_error("vector field missing: " + std::string(key));
  }
};

inline std::vector<VectorRecord> read_vectors(const std::string& relative, std::string_view first_key) {
  std::ifstream in(vector_path(relative));
  if (!in) throw std::runtime_error("cannot open vector file " + relative);
  auto trim = [](std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  };
  std::vector<VectorRecord> records;
  std::string section, line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    if (key == first_key) records.push_back({{{"section", section}}});
    if (!records.empty()) records.back().fields.emplace_back(key, trim(line.substr(eq + 1)));
  }
  return records;
}

}  // namespace orvelant::testing
