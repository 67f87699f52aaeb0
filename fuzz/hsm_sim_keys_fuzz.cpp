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

#include "hsm_sim/codes.h"
#include "hsm_sim/config.h"
#include "hsm_sim/frame.h"
#include "hsm_sim/node.h"
#include "key_store.h"
#include "node_state.h"
#include "orv/wire.h"

namespace {

using namespace hsm_sim;

constexpr uint16_t kOpcodes[] = {
    op::kCreateObject, op::kGetObjectInfo, op::kDestroyObject, op::kShareObject, op::kGetAttributeValue,
    op::kGetAttributeSize, op::kModifyObject, op::kFindObjects, op::kGenerateKey, op::kSplitSecretKey,
    op::kGenerateKeyPair, op::kGenKeyEncKey, op::kGenPswdEncKey, op::kGetAllAttributeSize,
    op::kGetAllAttributeValue, op::kTombstoneObject, op::kDeleteTombstonedObject, op::kDeriveKey,
    op::kGeneratePbeKey, op::kFindObjectsFromIndex, op::kFindObjectsUsingCount,
    op::kFindAllObjectsUsingCount, op::kFindAllObjectsInRange, op::kFindAllObjects, op::kModifyKeyOwner};

Command cmd(uint16_t opcode, std::vector<uint8_t> data, uint32_t rlen) {
  Command c;
  c.opcode = opcode;
  c.rlen = rlen;
  c.data = std::move(data);
  return c;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return b.size() >= at + 4 ? (uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3])
                            : 0;
}

// A node with an application, a session, the administrator logged in, and a few keys.
struct Fixture {
  NodeCore node{NodeConfig{}, Settings{}};
  uint32_t session = 0;

  Fixture() {
    std::vector<uint8_t> init(32, 0);
    std::memcpy(init.data() + 16, "PARTITION_1", 11);
    Reply r = node.run(cmd(op::kAppInitialize, init, 20), Origin{1, 0});
    const uint32_t nonce = be32(r.data, 4), app = be32(r.data, 16);
    std::vector<uint8_t> oc;
    orv::WireWriter(oc).zeros(12).u32be(nonce).u32be(2).u16be(1).zeros(6).u32be(app).zeros(4);
    session = be32(node.run(cmd(op::kOpenSession, oc, 20), Origin{1, 0}).data, 16);
    // Log the administrator in without the password exchange.
    node.inspect([&](NodeState& st) {
      NodeState::App& a = st.apps.at(app);
      a.logged_in = true;
      a.login_user = 1;
      a.login_type = user_type::kCryptoOfficer;
    });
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
