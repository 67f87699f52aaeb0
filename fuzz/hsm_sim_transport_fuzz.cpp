// Fuzzes the simulated HSM's key-transport commands (wrap, unwrap, host buffers, public keys, masked
// objects, handle hashes, backup, restore, cloning, key-backup keys, key exchange): the first
// input byte picks the command, the next two the reply length the sender asks for; the rest are
// the command's input bytes, with the session word at offset 12 set to the logged-in officer's
// session so that the bytes reach the commands. The node holds a few keys with the first object
// numbers (and the built-in import key 4), so handles in the input can name them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "hsm_sim_fuzz_node.h"
#include "hsm_sim/codes.h"
#include "hsm_sim/config.h"
#include "hsm_sim/frame.h"
#include "hsm_sim/node.h"
#include "key_store.h"
#include "node_state.h"
#include "orv/wire.h"

namespace {

using namespace hsm_sim;
using hsm_sim::fuzz::Fixture;
using hsm_sim::fuzz::cmd;

struct Target {
  uint16_t opcode;
  uint16_t command_type;
};
constexpr Target kTargets[] = {{31, 0},  {225, 0}, {226, 0}, {227, 0}, {129, 0}, {130, 0}, {240, 0}, {241, 0},
                               {32, 0},  {52, 0},  {80, 0},  {81, 0},  {82, 0},  {83, 0},  {166, 0}, {167, 0},
                               {168, 0}, {170, 0}, {171, 0}, {172, 0}, {173, 0}, {174, 0}, {176, 0}, {178, 0},
                               {179, 0}, {180, 0}, {182, 0}, {183, 0}, {187, 0}, {188, 0}, {203, 0}, {204, 0},
                               {217, 0}, {250, 0}, {251, 0}, {7, 9},   {8, 9}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size < 3 || size > 20000) return 0;
  const Target& target = kTargets[data[0] % std::size(kTargets)];
  const uint32_t rlen = (uint32_t{data[1]} << 8 | data[2]) & 0x7FFF;
  std::vector<uint8_t> in(data + 3, data + size);
  // The session word of the command header names the logged-in session (227: at offset 12 too).
  if (in.size() >= 16) orv::WireWriter(std::span<uint8_t>(in).subspan(12, 4)).u32be(f->session);
  Command c = cmd(target.opcode, in, rlen);
  c.command_type = target.command_type;
  c.sess_handle = f->session;
  Reply r = f->node.run(c, Origin{1, 0});
  // A reply never exceeds what was asked for (a bare response header excepted).
  if (r.data.size() > std::max<size_t>(rlen, 16)) __builtin_trap();
  size_t objects = 0;
  f->node.inspect([&](NodeState& st) { objects = keys::KeyStore::of(st).size(); });
  if (objects > 500) f->refill();
  return 0;
}
