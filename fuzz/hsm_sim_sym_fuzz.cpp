// Fuzzes the simulated HSM's symmetric engine: the first input byte picks the command (class and
// number), the next two the reply length the sender asks for, the next two param1 and the two
// after param2; the rest are the command's input bytes. The command names the fixture's logged-in
// session and one of its contexts, so that the bytes reach the ciphers, digests, MACs, streams and
// the decrypt-and-re-encrypt parser; the node holds a generic secret and an AES key with the
// first object numbers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hsm_sim_fuzz_node.h"
#include "hsm_sim/frame.h"
#include "hsm_sim/node.h"
#include "node_state.h"

namespace {

using namespace hsm_sim;
using hsm_sim::fuzz::Fixture;
using hsm_sim::fuzz::cmd;

struct Target {
  uint16_t command_type;
  uint16_t opcode;
};
constexpr Target kTargets[] = {
    {4, 0x060E}, {4, 0x070E}, {4, 0x040E}, {4, 0x050E}, {4, 0x080E}, {4, 0x090E}, {4, 0x0018}, {4, 0x0118},
    {4, 0x0901}, {1, 0x000E}, {1, 0x200E}, {1, 0x0606}, {1, 0x0206}, {1, 0x0006}, {1, 0x0406}, {4, 0x0207},
    {1, 0x0007}, {1, 0x0407}, {4, 0x0270}, {4, 0x0070}, {4, 0x0470}, {4, 0x0607}, {1, 0x0101}, {2, 5},
    {0, 277},    {4, 0x180E}, {1, 0x280E}, {1, 0x380E}, {15, 0x0101}, {2, 4},    {2, 1},      {2, 2}};

uint64_t g_context = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = [] {
    auto* fx = new Fixture();
    Command c = cmd(1, {}, 24);
    c.command_type = 2;
    c.sess_handle = fx->session;
    Reply r = fx->node.run(c, Origin{1, 0});
    if (r.data.size() >= 24) {
      for (size_t i = 16; i < 24; ++i) g_context = g_context << 8 | r.data[i];
    }
    return fx;
  }();
  if (size < 7 || size > 20000) return 0;
  const Target& target = kTargets[data[0] % std::size(kTargets)];
  const uint32_t rlen = (uint32_t{data[1]} << 8 | data[2]) & 0x7FFF;
  Command c = cmd(target.opcode, std::vector<uint8_t>(data + 7, data + size), rlen);
  c.command_type = target.command_type;
  c.param1 = static_cast<uint16_t>(data[3] << 8 | data[4]);
  c.param2 = static_cast<uint16_t>(data[5] << 8 | data[6]);
  c.sess_handle = f->session;
  // Freeing the fixture's context would end the streams: every other context handle is foreign.
  c.ctx = target.opcode == 2 && target.command_type == 2 ? g_context + 16 : g_context;
  Reply r = f->node.run(c, Origin{1, 0});
  // A reply never exceeds what was asked for (a bare response header excepted).
  if (r.data.size() > std::max<size_t>(rlen, 16)) __builtin_trap();
  return 0;
}
