// Fuzzes the simulated HSM's public-key commands. Input: byte 0 picks the command (class and
// opcode), bytes 1-2 the reply length (top bit: the attest flag), 3-4 param1, 5-6 param2, byte 7
// a key of the node (RSA-1024, P-256, Ed25519, X25519) whose handle is written big-endian at the
// offset byte 8 names, then the command's input bytes. Commands run with the session of a
// logged-in officer; the node's context field names a context of its application.
#include <openssl/obj_mac.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "hsm_sim_fuzz_node.h"
#include "key_crypto.h"
#include "key_store.h"
#include "orv/bytes.h"
#include "sym_context.h"

namespace {

using namespace hsm_sim;
using hsm_sim::fuzz::cmd;

struct Op {
  uint16_t command_type;
  uint16_t opcode;
};
constexpr Op kOps[] = {{4, 0x0304}, {4, 0x0302}, {4, 0x0402}, {4, 0x0104}, {4, 0x0102}, {4, 0x0202},
                       {4, 0x0004}, {4, 0x0804}, {1, 0x0004}, {1, 0x0002}, {7, 0x0104}, {7, 0x0004},
                       {1, 0x001E}, {1, 0x101E}, {1, 0x201E}, {1, 0x241E}, {4, 0x201E}, {4, 0x241E},
                       {4, 0x601E}, {1, 0x701E}, {4, 0x701E}, {4, 0x681E}, {1, 0x781E}, {4, 0x781E},
                       {0, 49},     {0, 50},     {0, 51}};

struct PkFixture : fuzz::Fixture {
  std::vector<uint32_t> keys;
  uint64_t context = 0;
  PkFixture() {
    node.inspect([&](NodeState& st) {
      std::vector<keys::PkeyPtr> made;
      made.push_back(keys::generate_rsa(1024, 65537));
      made.push_back(keys::generate_ec(NID_X9_62_prime256v1));
      made.emplace_back(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
      made.emplace_back(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
      for (keys::PkeyPtr& k : made) {
        if (!k) continue;
        keys::KeyObject o;
        o.attrs.set_code(keys::attr::kClass, 3);
        o.attrs.set_code(keys::attr::kKeyType, EVP_PKEY_get_base_id(k.get()) == EVP_PKEY_RSA ? 0 : 3);
        o.pkey = std::move(k);
        auto ins = keys::KeyStore::of(st).insert(std::move(o), false);
        if (ins) keys.push_back((*ins)->handle);
      }
      auto app = sym::app_of(st, session);
      if (app) context = sym::ContextStore::of(st).allocate(*app, 0, 0).value_or(0);
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PkFixture* f = new PkFixture();
  if (size < 9 || size > 20000 || f->keys.empty()) return 0;
  const Op op = kOps[data[0] % std::size(kOps)];
  const uint32_t rlen = (uint32_t{data[1]} << 8 | data[2]) & 0x7FFF;
  std::vector<uint8_t> in(data + 9, data + size);
  if (in.size() >= 8) {
    const size_t at = data[8] % (in.size() - 7);
    orv::put_be64(in.data() + at, f->keys[data[7] % f->keys.size()]);
  }
  // Generic commands carry the session in their command header.
  if (op.command_type == 0 && in.size() >= 16) orv::put_be32(in.data() + 12, f->session);
  Command c = cmd(op.opcode, in, rlen);
  c.command_type = op.command_type;
  c.attest = (data[1] & 0x80) != 0;
  c.param1 = static_cast<uint16_t>(data[3] << 8 | data[4]);
  c.param2 = static_cast<uint16_t>(data[5] << 8 | data[6]);
  c.sess_handle = f->session;
  c.ctx = f->context;
  Reply r = f->node.run(c, Origin{1, 0});
  // A reply never exceeds what was asked for (a bare response header excepted).
  if (r.data.size() > std::max<size_t>(rlen, 16)) __builtin_trap();
  return 0;
}
