// Fuzzes the simulated HSM's administrative commands: the first input byte picks the command
// (class and number), the next two the reply length the sender asks for, the next two param2;
// the rest are the command's input bytes. The command header's session word and the header's
// session name the logged-in officer's session; after each command the officer is logged in
// again (zeroisation and finished updates log everyone out).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "admin_state.h"
#include "hsm_sim/codes.h"
#include "hsm_sim/config.h"
#include "hsm_sim/frame.h"
#include "hsm_sim/node.h"
#include "node_state.h"
#include "orv/wire.h"

namespace {

using namespace hsm_sim;

struct Target {
  uint16_t command_type;
  uint16_t opcode;
};

constexpr Target kTargets[] = {
    {0, 0}, {0, 1}, {0, 5}, {0, 6}, {0, 7}, {0, 8}, {0, 113}, {0, 114}, {0, 149}, {0, 150}, {0, 151}, {0, 152},
    {0, 154}, {0, 157}, {0, 158}, {0, 159}, {0, 160}, {0, 162}, {0, 163}, {0, 164}, {0, 165}, {0, 184}, {0, 189},
    {0, 192}, {0, 193}, {0, 194}, {0, 223}, {0, 228}, {0, 229}, {0, 244}, {0, 245}, {0, 257}, {0, 289}, {0, 290},
    {0, 291}, {0, 294}, {0, 305}, {0, 308}, {0, 309}, {0, 310}, {0, 311}, {0, 312}, {7, 208}, {7, 209}, {7, 213},
    {7, 214}, {8, 0}, {9, 0}, {9, 1}, {9, 2}, {9, 3}, {9, 4}, {9, 5}, {9, 6}, {0, 28}, {0, 29}};

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return b.size() >= at + 4 ? (uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3])
                            : 0;
}

Command cmd(uint16_t opcode, std::vector<uint8_t> data, uint32_t rlen) {
  Command c;
  c.opcode = opcode;
  c.rlen = rlen;
  c.data = std::move(data);
  return c;
}

struct Fixture {
  NodeCore node{NodeConfig{}, Settings{}};
  uint32_t session = 0, app = 0;

  Fixture() {
    std::vector<uint8_t> init(32, 0);
    std::memcpy(init.data() + 16, "PARTITION_1", 11);
    Reply r = node.run(cmd(op::kAppInitialize, init, 20), Origin{1, 0});
    const uint32_t nonce = be32(r.data, 4);
    app = be32(r.data, 16);
    std::vector<uint8_t> oc;
    orv::WireWriter(oc).zeros(12).u32be(nonce).u32be(2).u16be(1).zeros(6).u32be(app).zeros(4);
    session = be32(node.run(cmd(op::kOpenSession, oc, 20), Origin{1, 0}).data, 16);
    relogin();
  }
  // Logs the officer in without the password exchange.
  void relogin() {
    node.inspect([&](NodeState& st) {
      auto it = st.apps.find(app);
      if (it == st.apps.end()) return;
      it->second.logged_in = true;
      it->second.login_user = 1;
      it->second.login_type = user_type::kCryptoOfficer;
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size < 5 || size > 20000) return 0;
  const Target t = kTargets[data[0] % std::size(kTargets)];
  const uint32_t rlen = (uint32_t{data[1]} << 8 | data[2]) & 0x7FFF;
  std::vector<uint8_t> in(data + 5, data + size);
  if (in.size() >= 16) orv::WireWriter(std::span<uint8_t>(in).subspan(12, 4)).u32be(f->session);
  Command c = cmd(t.opcode, in, rlen);
  c.command_type = t.command_type;
  c.param2 = static_cast<uint16_t>(data[3] << 8 | data[4]);
  c.sess_handle = f->session;
  Reply r = f->node.run(c, Origin{1, 0});
  // A reply never exceeds what was asked for (a reply head excepted).
  if (r.data.size() > std::max<size_t>(rlen, 24)) __builtin_trap();
  f->relogin();
  return 0;
}
