// Public-key results kept in an HSM context (sym_context.h): RSA decryptions in context mode
// (command class 7: the recovered message stays in the context named by the command's context
// field) and ECDH (51: the shared secret of a private key on the node and a peer's point). The
// context then holds a SecretStream. See README.md, "Public-key engine".
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "hsm_sim/codes.h"
#include "key_commands.h"
#include "orv/bytes.h"
#include "pk_engine.h"
#include "sym_context.h"

namespace hsm_sim {
namespace {

using pk::answer;
using pk::Bytes;

constexpr uint16_t kContextMode = 7;
constexpr uint16_t kEcdh = 51;
constexpr size_t kEcdhCommand = 32;

// Stores a secret in one of the application's contexts.
uint32_t keep_in_context(NodeState& st, uint32_t session, uint64_t handle, Bytes& secret) {
  auto app = sym::app_of(st, session);
  if (!app) return app.error();
  auto ctx = sym::ContextStore::of(st).get(*app, handle);
  if (!ctx) return ctx.error();
  auto stream = std::make_unique<sym::SecretStream>();
  stream->secret = keys::SecretBytes(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  std::lock_guard lock((*ctx)->mu);
  (*ctx)->stream = std::move(stream);
  return rc::kOk;
}

// PKCS#1 v1.5 padding removal (minors 1/2: key handle, then the block) and OAEP decryption
// (minors 0/8, param2 the hash and block type) into a context.
Reply decrypt_into_context(NodeState& st, const Command& c, const Origin&) {
  auto h = pk::key_handle_at(c.data, 0);
  if (!h) return answer(rc::kInvalidInput);
  auto obj = pk::key_for(st, c, *h);
  if (!obj) return answer(obj.error());
  EVP_PKEY* key = (*obj)->pkey.get();
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return answer(rc::kKeyTypeInconsistent);
  const auto input = std::span<const uint8_t>(c.data).subspan(8);
  if (input.size() != pk::rsa_bytes(key)) return answer(pk::kBadLength);
  const uint16_t minor = (c.opcode >> 8) & 0xF;
  std::expected<Bytes, uint32_t> out;
  if (minor == 1 || minor == 2) {
    const uint32_t mode = c.param1 >> 14;
    const bool decrypt = c.param2 == 1 && mode == 0;
    out = pk::rsa_run(key, decrypt ? pk::RsaOp::PrivateDecrypt : pk::RsaOp::PublicRecover, {RSA_PKCS1_PADDING},
                      input);
  } else {
    const EVP_MD* md = pk::hash_md((c.param2 >> 2) & 0x1FFF);
    if ((c.param2 & 0x8003) != 2 || !md) return answer(rc::kInvalidInput);
    out = pk::rsa_run(key, pk::RsaOp::PrivateDecrypt, {RSA_PKCS1_OAEP_PADDING, md}, input);
  }
  if (!out) return answer(out.error());
  return answer(keep_in_context(st, c.sess_handle, c.ctx, *out));
}

// 51: the 32-byte command (session header, the caller's value at 20, the point's length at 24, the
// private key handle's low half at 28), then the peer's point: uncompressed, compressed, or the
// two coordinates without a prefix. The shared secret (the x coordinate) goes into the context
// named by the command's context field; the reply is the ResponseHeader alone.
Reply ecdh(NodeState& st, const Command& c, const Origin&) {
  if (c.data.size() < kEcdhCommand) return keys::reply_with(rc::kInvalidInput);
  const uint8_t* cmd = c.data.data();
  const uint32_t session = orv::get_be32(cmd + 12);
  const uint32_t point_len = orv::get_be32(cmd + 24);
  if (point_len != c.data.size() - kEcdhCommand) return keys::reply_with(rc::kInvalidInput);
  Command cc = c;
  cc.sess_handle = session;
  auto obj = pk::key_for(st, cc, orv::get_be32(cmd + 28));
  if (!obj) return keys::reply_with(obj.error());
  EVP_PKEY* key = (*obj)->pkey.get();
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC || !pk::is_private(key))
    return keys::reply_with(rc::kKeyTypeInconsistent);
  if (!(*obj)->attrs.flag(keys::attr::kDerive, true)) return keys::reply_with(rc::kFunctionNotPermitted);
  const int nid = keys::ec_nid(key);
  const uint32_t L = pk::prime_length_of_nid(nid);
  Bytes point(c.data.begin() + kEcdhCommand, c.data.end());
  if (point.size() == 2 * L) point.insert(point.begin(), 4);
  keys::PkeyPtr peer = keys::ec_public_key(nid, point);
  if (!peer) return keys::reply_with(pk::kPointNotOnCurve);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> dctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                   EVP_PKEY_CTX_free);
  Bytes secret(L);
  size_t n = secret.size();
  if (!dctx || EVP_PKEY_derive_init(dctx.get()) != 1 || EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(dctx.get(), secret.data(), &n) != 1) {
    ERR_clear_error();
    return keys::reply_with(pk::kPointNotOnCurve);
  }
  secret.resize(n);
  return keys::reply_with(keep_in_context(st, session, c.ctx, secret));
}

}  // namespace

void register_pk_context_commands(CommandTable& t) {
  for (uint16_t major : {uint16_t{2}, uint16_t{4}}) {
    for (uint16_t minor : {uint16_t{0}, uint16_t{1}, uint16_t{2}, uint16_t{8}}) {
      const auto op = static_cast<uint16_t>(major | minor << 8);
      t.add({op, "rsa decrypt into context", decrypt_into_context, false, kContextMode});
      t.add({static_cast<uint16_t>(op | 0x80), "rsa decrypt into context", decrypt_into_context, false, kContextMode});
    }
  }
  t.add({kEcdh, "ecdh into context", ecdh});
}

}  // namespace hsm_sim
