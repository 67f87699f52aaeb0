// A simulated node for the fuzz targets of its command families: an application, a session, the
// administrator logged in as an officer, and a derivable generic secret and an AES key with the
// first object numbers (refill() makes them again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "hsm_sim/codes.h"
#include "hsm_sim/config.h"
#include "hsm_sim/frame.h"
#include "hsm_sim/node.h"
#include "key_store.h"
#include "node_state.h"
#include "orv/wire.h"

namespace hsm_sim::fuzz {

inline Command cmd(uint16_t opcode, std::vector<uint8_t> data, uint32_t rlen) {
  Command c;
  c.opcode = opcode;
  c.rlen = rlen;
  c.data = std::move(data);
  return c;
}

inline uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return b.size() >= at + 4 ? (uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3])
                            : 0;
}

// An application and a session on the node, the administrator logged in as an officer without
// the password exchange: the session's handle.
inline uint32_t officer_session(NodeCore& node) {
  std::vector<uint8_t> init(32, 0);
  std::memcpy(init.data() + 16, "PARTITION_1", 11);
  Reply r = node.run(cmd(op::kAppInitialize, init, 20), Origin{1, 0});
  const uint32_t nonce = be32(r.data, 4), app = be32(r.data, 16);
  std::vector<uint8_t> oc;
  orv::WireWriter(oc).zeros(12).u32be(nonce).u32be(2).u16be(1).zeros(6).u32be(app).zeros(4);
  const uint32_t session = be32(node.run(cmd(op::kOpenSession, oc, 20), Origin{1, 0}).data, 16);
  node.inspect([&](NodeState& st) {
    NodeState::App& a = st.apps.at(app);
    a.logged_in = true;
    a.login_user = 1;
    a.login_type = user_type::kCryptoOfficer;
  });
  return session;
}

// A node with an application, a session, the administrator logged in, and a few keys.
struct Fixture {
  NodeCore node{NodeConfig{}, Settings{}};
  uint32_t session = 0;

  Fixture() {
    session = officer_session(node);
    refill();
  }

  // Keys the inputs can name: a derivable, readable generic secret and an AES key.
  void refill() {
    node.inspect([&](NodeState& st) { keys::KeyStore::of(st).zeroise(); });
    for (uint32_t kt : {0x10u, 0x1Fu}) {
      std::vector<uint8_t> t;
      orv::WireWriter w(t);
      auto rec = [&](uint32_t type, std::string_view v) {
        w.u32be(type).u32be(static_cast<uint32_t>(v.size())).raw(v.data(), v.size());
      };
      rec(0x0, "4\n");
      rec(0x100, kt == 0x10 ? "16\n" : "31\n");
      rec(0x161, "32\n");
      rec(0x1, "1\n");
      rec(0x10C, std::string_view("1\0", 2));
      rec(0x103, std::string_view("0\0", 2));
      std::vector<uint8_t> in;
      orv::WireWriter c(in);
      c.zeros(12).u32be(session).u32be(4u << 8).u32be(kt == 0x10 ? 0x350 : 0x1080);
      c.u32be(0).u32be(6).u32be(static_cast<uint32_t>(t.size() + 12)).bytes(t);
      (void)node.run(cmd(op::kGenerateKey, in, 24), Origin{1, 0});
    }
  }
};

}  // namespace hsm_sim::fuzz
