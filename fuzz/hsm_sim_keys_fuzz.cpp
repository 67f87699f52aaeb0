// Fuzzes the simulated HSM's key commands: the first input byte picks the command, the next two
// the reply length the sender asks for (and, in their top bit, an attestation); the rest are the
// command's input bytes, with the session word of the command header set to the logged-in
// session so that the bytes reach the key store. The node holds a few keys with the first object
// numbers, so handles in the input can name them. Key-pair generation runs with the EC mechanism
// only (RSA and DSA generation would make single inputs take seconds).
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

constexpr uint16_t kOpcodes[] = {
    op::kCreateObject, op::kGetObjectInfo, op::kDestroyObject, op::kShareObject, op::kGetAttributeValue,
    op::kGetAttributeSize, op::kModifyObject, op::kFindObjects, op::kGenerateKey, op::kSplitSecretKey,
    op::kGenerateKeyPair, op::kGenKeyEncKey, op::kGenPswdEncKey, op::kGetAllAttributeSize,
    op::kGetAllAttributeValue, op::kTombstoneObject, op::kDeleteTombstonedObject, op::kDeriveKey,
    op::kGeneratePbeKey, op::kFindObjectsFromIndex, op::kFindObjectsUsingCount,
    op::kFindAllObjectsUsingCount, op::kFindAllObjectsInRange, op::kFindAllObjects, op::kModifyKeyOwner};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size < 3 || size > 20000) return 0;
  const uint16_t opcode = kOpcodes[data[0] % std::size(kOpcodes)];
  const uint32_t rlen = (uint32_t{data[1]} << 8 | data[2]) & 0x7FFF;
  const bool attest = (data[1] & 0x80) != 0;
  std::vector<uint8_t> in(data + 3, data + size);
  // The session word of the command header names the logged-in session.
  if (in.size() >= 16) orv::WireWriter(std::span<uint8_t>(in).subspan(12, 4)).u32be(f->session);
  // Key pairs: the EC mechanism only.
  if (opcode == op::kGenerateKeyPair && in.size() >= 24) {
    orv::WireWriter(std::span<uint8_t>(in).subspan(20, 4)).u32be(0x1040);
  }
  Command c = cmd(opcode, in, rlen);
  c.attest = attest;
  Reply r = f->node.run(c, Origin{1, 0});
  // A reply never exceeds what was asked for (a bare response header excepted).
  if (r.data.size() > std::max<size_t>(rlen, 16)) __builtin_trap();
  std::vector<uint8_t> traced = in;
  redact_for_trace(opcode, traced);
  if (traced.size() != in.size()) __builtin_trap();
  size_t objects = 0;
  f->node.inspect([&](NodeState& st) { objects = keys::KeyStore::of(st).size(); });
  if (objects > 500) f->refill();
  return 0;
}
