// Reads a provider request back as the simulated HSM's own request parser (hsm_sim_core) does.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <span>
#include <vector>

#include "hsm_sim/frame.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::zeph1 {
namespace {

struct Decoded {
  hsm_sim::Header header;
  hsm_sim::Command cmd;
};

// Parses a request as the simulator does; fails the test when it cannot.
template <typename E>
Decoded decode(std::expected<HsmRequest, E> req) {
  EXPECT_TRUE(req) << (req ? "" : req.error().display());
  if (!req) return {};
  const std::vector<uint8_t> bytes = std::move(*req).into_vec().to_vector();
  auto h = hsm_sim::Header::parse(bytes);
  EXPECT_TRUE(h);
  if (!h) return {};
  EXPECT_EQ(h->in_len, bytes.size() - 56);
  hsm_sim::ParseError err;
  auto cmd = hsm_sim::parse_plain_command(*h, std::span<const uint8_t>(bytes).subspan(56), err);
  EXPECT_TRUE(cmd) << err.what;
  return {*h, cmd ? *cmd : hsm_sim::Command{}};
}

}  // namespace
}  // namespace orvelant::zeph1
