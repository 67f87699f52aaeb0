// Small helpers shared by the client API tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vorlin/vorlin_api.h"

namespace vorlin::test {

// Converts between bytes and hex text and fills request descriptors for the client API tests. A
// descriptor starts from `zero_desc`, and each add call uses the next free slot and raises the
// count, so buffers keep the order in which they were added. Only addresses are stored, so the
// buffers must outlive the request.
inline std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;  // spaces and separators
    // `hi` is -1 while no half byte is waiting. "0a 1" gives the single byte 0a, because a last
    // digit without a partner is dropped.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

inline uint64_t addr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

inline api_request_desc zero_desc() {
  api_request_desc d;
  std::memset(&d, 0, sizeof d);
  return d;
}

inline void add_input(api_request_desc& d, const void* p, uint32_t size, uint32_t used = 0) {
  d.inptr[d.incnt] = addr(p);
  d.insize[d.incnt] = size;
  d.in_used[d.incnt] = used;
  ++d.incnt;
}

inline void add_output(api_request_desc& d, void* p, uint32_t size, uint32_t used = 0) {
  d.outptr[d.outcnt] = addr(p);
  d.outsize[d.outcnt] = size;
  d.out_used[d.outcnt] = used;
  ++d.outcnt;
}

}  // namespace vorlin::test
