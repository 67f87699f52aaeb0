// Helpers of the session, login and token tests: packed requests taken apart, scripted replies.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../src/thread_table.h"
#include "test_util.h"
#include "vorlin/vorlin_api.h"
#include "vorlin/wire.hpp"

namespace vorlin::test {

// A request packed by an API function's packing form, copied out and taken apart.
struct Packed {
  uint32_t rc = 0;
  std::vector<uint8_t> header;
  std::vector<uint8_t> body;
  wire::ParsedRequest req;  // spans point into `message`
  std::vector<uint8_t> message;
  std::vector<uint32_t> in_sizes() const {
    std::vector<uint32_t> v;
    for (const auto& d : req.in_desc) v.push_back(d.size);
    return v;
  }
  std::vector<uint32_t> out_sizes() const {
    std::vector<uint32_t> v;
    for (const auto& d : req.out_desc) v.push_back(d.size);
    return v;
  }
  std::vector<uint8_t> input(size_t i) const {
    return {req.inputs.at(i).begin(), req.inputs.at(i).end()};
  }
};

// Calls fn with a fresh packet_info; on success the packed message is parsed.
inline Packed pack_with(const std::function<uint32_t(packet_info*)>& fn) {
  Packed p;
  packet_info pkt{};
  p.rc = fn(&pkt);
  if (p.rc != 0) {
    EXPECT_EQ(pkt.header_buf, nullptr);
    return p;
  }
  p.header.assign(pkt.header_buf, pkt.header_buf + QYV_MSG_FIXED_SIZE);
  p.body.assign(pkt.payload_buf, pkt.payload_buf + pkt.payload_len);
  pzr_brennmoorvalex_cli_release_packet(&pkt);
  p.message = p.header;
  p.message.insert(p.message.end(), p.body.begin(), p.body.end());
  auto parsed = wire::parse_request(p.message);
  EXPECT_TRUE(parsed.has_value());
  if (parsed) p.req = *parsed;
  return p;
}

inline std::vector<uint8_t> be32v(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

inline uint32_t be32_at(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint32_t>(b.at(off)) << 24 | static_cast<uint32_t>(b.at(off + 1)) << 16 |
         static_cast<uint32_t>(b.at(off + 2)) << 8 | b.at(off + 3);
}

// A reply whose first output starts with a ResponseHeader carrying `code` and then `rest`.
inline std::vector<uint8_t> reply_bytes(uint32_t code, std::vector<uint8_t> rest = {},
                                        uint32_t flags = 0, uint32_t total = 0, uint32_t buffer = 0) {
  std::vector<uint8_t> r = be32v(code);
  for (uint32_t w : {flags, total, buffer}) {
    auto b = be32v(w);
    r.insert(r.end(), b.begin(), b.end());
  }
  r.insert(r.end(), rest.begin(), rest.end());
  return r;
}

// A daemon connection stand-in so that threads can register in tests.
inline int fake_daemon_connect() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
inline void install_fake_daemon() { detail::set_daemon_transport(&fake_daemon_connect, nullptr); }

}  // namespace vorlin::test
