// The partition's life cycle as the management shell drives it: the key agreements with the host
// (key-encryption key 28, password-encryption key 29), the shell's 212-byte initialisation
// request, and the default account a zeroised partition accepts.
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>

#include "admin_state.h"
#include "commands.h"
#include "hsm_sim/codes.h"
#include "key_commands.h"
#include "orv/wire.h"

namespace hsm_sim {

namespace {

using keys::PkeyPtr;
using keys::SecretBytes;

constexpr size_t kHostNonce = 32;
constexpr size_t kKekNonce = 32;
constexpr size_t kKeyLen = 32;

struct Exchange {
  uint32_t session = 0;
  std::span<const uint8_t> host_nonce;
  PkeyPtr host_key;
};

// Header, data length, host nonce, the host's public key (PEM).
std::expected<Exchange, uint32_t> read_exchange(NodeState& st, const Command& c) {
  orv::WireReader r(c.data);
  auto h = keys::read_session_header(r);
  uint32_t total = 0;
  std::span<const uint8_t> text;
  Exchange x;
  if (!h || !r.u32be(total) || total < kHostNonce || !r.bytes(kHostNonce, x.host_nonce) ||
      !r.bytes(total - kHostNonce, text) || !r.done()) {
    return std::unexpected(rc::kInvalidInput);
  }
  x.session = h->session & kHandleMask;
  if (!st.sessions.contains(x.session)) return std::unexpected(rc::kSessionHandleInvalid);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  x.host_key.reset(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!x.host_key) return std::unexpected(rc::kInvalidInput);
  return x;
}

// A random value below any 2048-bit modulus, encrypted raw under the host's RSA key.
std::optional<std::pair<SecretBytes, std::vector<uint8_t>>> rsa_nonce(EVP_PKEY* host) {
  if (EVP_PKEY_get_base_id(host) != EVP_PKEY_RSA || EVP_PKEY_get_bits(host) != 2048) return std::nullopt;
  auto n = keys::random_secret(256);
  if (!n) return std::nullopt;
  n->data()[0] &= 0x7F;
  std::vector<uint8_t> enc(256);
  size_t len = enc.size();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(host, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), enc.data(), &len, n->data(), n->size()) != 1 || len != 256) {
    ERR_clear_error();
    return std::nullopt;
  }
  return std::make_pair(std::move(*n), std::move(enc));
}

Reply data_reply(const Command& c, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  std::vector<uint8_t> body = response_header(rc::kOk);
  orv::WireWriter(body).u32be(static_cast<uint32_t>(a.size() + b.size())).bytes(a).bytes(b);
  if (body.size() > c.rlen) return status_only(rc::kResultSize);
  return Reply{rc::kOk, std::move(body), std::nullopt};
}

}  // namespace

std::array<uint8_t, 64> agreement_kdf(std::span<const uint8_t> pmk, std::string_view label,
                                      std::span<const uint8_t> host_nonce, std::span<const uint8_t> target_nonce,
                                      std::string_view serial) {
  std::array<uint8_t, 64> mk{};
  const uint8_t counter[4] = {0, 0, 0, 0};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), counter, sizeof counter) != 1 ||
      EVP_DigestUpdate(ctx.get(), pmk.data(), pmk.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), label.data(), label.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), host_nonce.data(), host_nonce.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), target_nonce.data(), target_nonce.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), serial.data(), serial.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), mk.data(), &len) != 1) {
    mk.fill(0);
  }
  return mk;
}

std::string node_serial(const NodeState& st) { return fmt::format("1.0-SIM-{:06}", st.cfg.node_id); }

// 28: an RSA host key gets a nonce N encrypted under it, KEK = KDF(N, "", R, enc(N), ""); an EC
// host key gets a 32-byte nonce T and the partition's P-521 key, KEK = KDF(ECDH, "", R, T, "").
Reply kek_exchange(NodeState& st, const Command& c) {
  auto x = read_exchange(st, c);
  if (!x) return status_only(x.error());
  AdminState& a = AdminState::of(st);
  if (EVP_PKEY_get_base_id(x->host_key.get()) == EVP_PKEY_RSA) {
    auto n = rsa_nonce(x->host_key.get());
    if (!n) return status_only(rc::kInvalidInput);
    auto mk = agreement_kdf(n->first.span(), "", x->host_nonce, n->second, "");
    a.kek = SecretBytes(std::span<const uint8_t>(mk.data(), kKeyLen));
    OPENSSL_cleanse(mk.data(), mk.size());
    return data_reply(c, n->second);
  }
  if (EVP_PKEY_get_base_id(x->host_key.get()) != EVP_PKEY_EC) return status_only(rc::kInvalidInput);
  if (!a.kek_key) a.kek_key = keys::generate_ec(NID_secp521r1);
  auto t = keys::random_secret(kKekNonce);
  if (!a.kek_key || !t) return status_only(rc::kFunctionFailed);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(a.kek_key.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  SecretBytes shared(256);
  size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), x->host_key.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1) {
    ERR_clear_error();
    return status_only(rc::kInvalidInput);
  }
  auto mk = agreement_kdf(shared.span().first(len), "", x->host_nonce, t->span(), "");
  a.kek = SecretBytes(std::span<const uint8_t>(mk.data(), kKeyLen));
  OPENSSL_cleanse(mk.data(), mk.size());
  const std::string pem = keys::public_pem(a.kek_key.get());
  return data_reply(c, t->span(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
}

// 29: a nonce N encrypted under the host's RSA key; the PEK, KDF(N, label, R, N, serial), encrypts
// password blocks from now on.
Reply pek_exchange(NodeState& st, const Command& c) {
  auto x = read_exchange(st, c);
  if (!x) return status_only(x.error());
  auto n = rsa_nonce(x->host_key.get());
  if (!n) return status_only(rc::kInvalidInput);
  const std::string label = st.cfg.label.substr(0, 50);
  auto mk = agreement_kdf(n->first.span(), label, x->host_nonce, n->first.span(), node_serial(st));
  std::copy_n(mk.begin(), kKeyLen, st.pek.begin());
  OPENSSL_cleanse(mk.data(), mk.size());
  return data_reply(c, n->second);
}

namespace {
Reply gen_key_enc_key(NodeState& st, const Command& c, const Origin&) { return kek_exchange(st, c); }
Reply gen_pswd_enc_key(NodeState& st, const Command& c, const Origin&) { return pek_exchange(st, c); }
}  // namespace

void register_lifecycle_commands(CommandTable& t) {
  t.add({op::kGenKeyEncKey, "gen_key_enc_key", gen_key_enc_key, true});
  t.add({op::kGenPswdEncKey, "gen_pswd_enc_key", gen_pswd_enc_key, true});
}

}  // namespace hsm_sim
