// Helpers of the template tests: records built by hand, and templates read back into a short
// text written independently of the library's walker.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"
#include "vorlin/vorlin_template.h"

namespace vorlin::test {

using Bytes = std::vector<uint8_t>;

inline Bytes be32b(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

inline Bytes str(const std::string& s) { return {s.begin(), s.end()}; }

// One record: type, size (the value's length unless given), value.
inline Bytes rec(uint32_t type, const Bytes& value) {
  Bytes r = be32b(type);
  const Bytes n = be32b(static_cast<uint32_t>(value.size()));
  r.insert(r.end(), n.begin(), n.end());
  r.insert(r.end(), value.begin(), value.end());
  return r;
}
inline Bytes rec(uint32_t type, const std::string& value) { return rec(type, str(value)); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An Object-headed list of records.
inline Bytes object_list(uint32_t count, const Bytes& records) {
  Bytes out = cat({be32b(0), be32b(count), be32b(static_cast<uint32_t>(records.size() + 12))});
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline std::string hexs(const uint8_t* p, size_t n) { return hex(p, n); }

// A template as text, one item per record: NAME=value, where the name drops "OBJ_ATTR_" and the
// value reads T/F for booleans, the digits of integer text, 'text' for printable bytes and hex
// otherwise; vendor records show as SESSIONS(n:...), USERS(...) and M=...
inline std::string describe(const uint8_t* t, size_t len) {
  std::string out;
  size_t pos = 0;
  while (pos < len) {
    if (len - pos < 8) return out + " <short header>";
    const uint32_t type = get32(t + pos);
    const uint32_t size = get32(t + pos + 4);
    if (size > len - pos - 8) return out + " <overrun>";
    const uint8_t* v = t + pos + 8;
    std::string name;
    switch (type) {
      case 0x80000000u: name = "VENDOR"; break;
      default: {
        name = attr_type_to_name(type);
        if (name.rfind("OBJ_ATTR_", 0) == 0) name = name.substr(9);
      }
    }
    std::string item;
    const std::string s(reinterpret_cast<const char*>(v), size);
    if (type == 0x80000000u && s.rfind("sessns:", 0) == 0 && size >= 9) {
      item = "SESSIONS(" + std::to_string(v[8]) + ":";
      for (size_t i = 9; i + 4 <= size; i += 4) item += (i > 9 ? "," : "") + std::to_string(get32(v + i));
      item += ")";
    } else if (type == 0x80000000u && s.rfind("users:", 0) == 0 && size >= 8) {
      item = "USERS(";
      for (size_t i = 8; i + 2 <= size; i += 2) item += (i > 8 ? "," : "") + std::to_string(v[i] << 8 | v[i + 1]);
      item += ")";
    } else if (type == 0x80000000u && s.rfind("m_value:", 0) == 0 && size == 12) {
      item = "M=" + std::to_string(get32(v + 8));
    } else {
      std::string value;
      bool printable = size > 0;
      for (char c : s) printable = printable && c >= 0x20 && c < 0x7F;
      if (size == 2 && (v[0] == '0' || v[0] == '1') && v[1] == 0) {
        value = v[0] == '1' ? "T" : "F";
      } else if (size >= 2 && v[size - 1] == '\n') {
        value = s.substr(0, size - 1);
      } else if (printable) {
        value = "'" + s + "'";
      } else {
        value = "0x" + hexs(v, size);
      }
      item = name + "=" + value;
    }
    out += (out.empty() ? "" : " ") + item;
    pos += 8 + size;
  }
  return out;
}

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using TemplatePtr = std::unique_ptr<uint8_t, FreeDeleter>;

}  // namespace vorlin::test
