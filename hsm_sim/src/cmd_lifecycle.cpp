// The partition's life cycle as the management shell drives it: the key agreements with the host
// (key-encryption key 28, password-encryption key 29), the shell's 212-byte initialisation
// request, and the default account a zeroised partition accepts.
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>

#include "admin_state.h"
#include "commands.h"
#include "crypto_users.h"
#include "hsm_sim/node.h"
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

// Result of parsing one exchange request. host_nonce is a view into the command's data, so it must
// not outlive the Command; host_key is owned and freed with the struct.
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
  // The length word counts nonce and PEM text together. Testing total < 32 before the subtraction
  // keeps total - kHostNonce from wrapping; a total of 482 leaves 450 bytes of PEM. Bytes left
  // over after that make the request invalid.
  if (!h || !r.u32be(total) || total < kHostNonce || !r.bytes(kHostNonce, x.host_nonce) ||
      !r.bytes(total - kHostNonce, text) || !r.done()) {
    return std::unexpected(rc::kInvalidInput);
  }
  x.session = h->session & kHandleMask;
  if (!st.sessions.contains(x.session)) return std::unexpected(rc::kSessionHandleInvalid);
  // The memory BIO reads the PEM text in place, so the command's data has to stay alive until
  // parsing ends.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  x.host_key.reset(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A failed parse leaves entries on the thread's OpenSSL error queue; clearing them keeps later
  // calls from reporting a stale error.
  ERR_clear_error();
  if (!x.host_key) return std::unexpected(rc::kInvalidInput);
  return x;
}

// A random value below any 2048-bit modulus, encrypted raw under the host's RSA key.
std::optional<std::pair<SecretBytes, std::vector<uint8_t>>> rsa_nonce(EVP_PKEY* host) {
  // The nonce and ciphertext buffers are fixed at 256 bytes, so only a modulus of exactly 2048
  // bits fits.
  if (EVP_PKEY_get_base_id(host) != EVP_PKEY_RSA || EVP_PKEY_get_bits(host) != 2048) return std::nullopt;
  auto n = keys::random_secret(256);
  if (!n) return std::nullopt;
  // A 2048-bit modulus has its top bit set, so clearing the nonce's top bit (0xFF becomes 0x7F)
  // keeps it below every such modulus. Raw RSA fails on a value that is not smaller than the
  // modulus.
  n->data()[0] &= 0x7F;
  std::vector<uint8_t> enc(256);
  size_t len = enc.size();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(host, nullptr), EVP_PKEY_CTX_free);
  // Without padding the input must be as long as the modulus, and the host recovers all 256 bytes,
  // leading zeros included.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), enc.data(), &len, n->data(), n->size()) != 1 || len != 256) {
    ERR_clear_error();
    return std::nullopt;
  }
  // First is the plain nonce, which goes into the KDF; second is the ciphertext, which goes to the
  // host.
  return std::make_pair(std::move(*n), std::move(enc));
}

// Builds header, length word, then a and b back to back. The length covers both parts but not the
// header, while the room check against rlen covers the whole body.
Reply data_reply(const Command& c, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  std::vector<uint8_t> body = response_header(rc::kOk);
  orv::WireWriter(body).u32be(static_cast<uint32_t>(a.size() + b.size())).bytes(a).bytes(b);
  if (body.size() > c.rlen) return status_only(rc::kResultSize);
  return Reply{rc::kOk, std::move(body), std::nullopt};
}

}  // namespace

// One SHA-512 pass over counter, pmk, label, host nonce, target nonce and serial, joined without
// separators or lengths. The host has to hash the same bytes in the same order to reach the same
// key. The digest is 64 bytes and the callers keep the first 32.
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

// Zero-pads the node id to six digits: node 7 gives "1.0-SIM-000007". The id is read at each call,
// so a PEK agreed after init_shell_form changes it is bound to the new serial.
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
    // The target nonce here is the ciphertext, unlike pek_exchange, which passes the plain nonce
    // in that place.
    auto mk = agreement_kdf(n->first.span(), "", x->host_nonce, n->second, "");
    a.kek = SecretBytes(std::span<const uint8_t>(mk.data(), kKeyLen));
    OPENSSL_cleanse(mk.data(), mk.size());
    return data_reply(c, n->second);
  }
  if (EVP_PKEY_get_base_id(x->host_key.get()) != EVP_PKEY_EC) return status_only(rc::kInvalidInput);
  // The P-521 key is made at the first EC exchange and reused afterwards; the fresh nonce T is the
  // partition's new contribution each time.
  if (!a.kek_key) a.kek_key = keys::generate_ec(NID_secp521r1);
  auto t = keys::random_secret(kKekNonce);
  if (!a.kek_key || !t) return status_only(rc::kFunctionFailed);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(a.kek_key.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  // 256 bytes is more than enough room: a P-521 secret takes 66. The derive call sets len to the
  // real size, and only that many bytes may enter the KDF.
  SecretBytes shared(256);
  size_t len = shared.size();
  // Setting the peer fails when the host's key is on another curve, which is answered as invalid
  // input.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), x->host_key.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1) {
    ERR_clear_error();
    return status_only(rc::kInvalidInput);
  }
  auto mk = agreement_kdf(shared.span().first(len), "", x->host_nonce, t->span(), "");
  a.kek = SecretBytes(std::span<const uint8_t>(mk.data(), kKeyLen));
  OPENSSL_cleanse(mk.data(), mk.size());
  const std::string pem = keys::public_pem(a.kek_key.get());
  // The host splits the data at byte 32: T first, then the PEM text for the remaining length.
  return data_reply(c, t->span(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
}

// 29: a nonce N encrypted under the host's RSA key; the PEK, KDF(N, label, R, N, serial), encrypts
// password blocks from now on.
Reply pek_exchange(NodeState& st, const Command& c) {
  auto x = read_exchange(st, c);
  if (!x) return status_only(x.error());
  // An EC host key is refused here, because this exchange has only the RSA form.
  auto n = rsa_nonce(x->host_key.get());
  if (!n) return status_only(rc::kInvalidInput);
  // 50 bytes is also the width of the label field in the initialisation request.
  const std::string label = st.cfg.label.substr(0, 50);
  auto mk = agreement_kdf(n->first.span(), label, x->host_nonce, n->first.span(), node_serial(st));
  // This replaces the previous PEK, so a password block made under the old one no longer decrypts
  // correctly.
  std::copy_n(mk.begin(), kKeyLen, st.pek.begin());
  OPENSSL_cleanse(mk.data(), mk.size());
  return data_reply(c, n->second);
}

// Every check comes before the first write, so a refused request leaves settings and state as they
// were.
Reply init_shell_form(NodeState& st, const Command& c) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  orv::WireReader r(c.data);
  uint32_t fips = 0, fail = 0, max_pw = 0, min_pw = 0, cloning = 0, kek = 0, node_id = 0;
  uint8_t flags = 0, cert_auth = 0;
  std::span<const uint8_t> group, label, group_password;
  // The skips set the offsets: fips is at 20, flags at 51, fail at 52, max_pw at 72, label at 116,
  // node_id at 176. Reading stops at 190, and bytes after that are not examined.
  if (!r.skip(20) || !r.u32be(fips) || !r.skip(27) || !r.u8(flags) || !r.u32be(fail) || !r.skip(16) ||
      !r.u32be(max_pw) || !r.u32be(min_pw) || !r.u32be(cloning) || !r.bytes(32, group) || !r.bytes(50, label) ||
      !r.skip(2) || !r.u32be(kek) || !r.u8(cert_auth) || !r.skip(3) || !r.u32be(node_id) ||
      !r.bytes(10, group_password)) {
    return status_only(rc::kInvalidInput);
  }
  // The stored password is zero-padded, or cut, to the field's ten bytes; "abc" is compared as
  // those three bytes and seven zeros.
  std::array<uint8_t, 10> expected{};
  const std::string& gp = st.settings.group_password;
  std::copy_n(gp.begin(), std::min(gp.size(), expected.size()), expected.begin());
  if (CRYPTO_memcmp(expected.data(), group_password.data(), expected.size()) != 0) {
    return status_only(rc::kInvalidAuthInput);
  }
  // Zero keeps the current value. The substitution comes before the range checks so that mixed
  // input is judged as a whole: max_pw 6 with min_pw 0 and a stored minimum of 8 is refused.
  if (fail == 0) fail = st.settings.login_fail_limit;
  if (max_pw == 0) max_pw = st.settings.max_password_length;
  if (min_pw == 0) min_pw = st.settings.min_password_length;
  if (fips > 3 || fail > 20 || min_pw > max_pw || max_pw > 32 || node_id > 31) return status_only(rc::kInvalidInput);
  AdminState& a = AdminState::of(st);
  // This has to read fips_state before the next line overwrites it.
  if (st.cfg.fips_state == kFipsZeroised) a.needs_pre_officer = true;
  st.cfg.fips_state = static_cast<uint8_t>(fips);
  st.cfg.label = text_field(label);
  st.cfg.node_id = node_id;
  st.settings.login_fail_limit = fail;
  st.settings.min_password_length = min_pw;
  st.settings.max_password_length = max_pw;
  a.group_id = text_field(group);
  a.kek_method = kek;
  a.cloning = static_cast<uint8_t>(cloning);
  a.init_flags = flags;
  a.cert_auth = cert_auth;
  a.initialised = true;
  return status_only(rc::kOk);
}

// No value means the default account does not apply to this login; any code, success or failure,
// is the answer for it.
std::optional<uint32_t> default_account_login(NodeState& st, NodeState::App& app, const std::string& name,
                                              uint32_t type, std::span<const uint8_t> block, uint32_t session) {
  if (st.cfg.fips_state != kFipsZeroised || name != st.settings.default_name) return std::nullopt;
  if (type != user_type::kCryptoOfficer && type != user_type::kPco && type != user_type::kPreOfficer) {
    return rc::kUserLoginFailure;
  }
  PasswordCheck pc = decrypt_password_block(st.pek, block, session, app.nonce);
  // Clears the decrypted password on every return path below.
  Wipe wipe{pc.password};
  const std::string& want = st.settings.default_password;
  // The sizes are compared first because the constant-time comparison reads want.size() bytes from
  // both buffers.
  if (!pc.ok || pc.password.size() != want.size() ||
      CRYPTO_memcmp(pc.password.data(), want.data(), want.size()) != 0) {
    return rc::kUserLoginFailure;
  }
  app.logged_in = true;
  app.login_user = kDefaultAccountId;
  // The session gets this type whichever of the three accepted types was asked for.
  app.login_type = user_type::kPco;
  return rc::kOk;
}

// True only in FIPS state 3, for types other than the two exempt ones, when the login does not
// carry the second-factor flag.
bool second_factor_required(const NodeState& st, uint32_t user_type, uint32_t flags) {
  return st.cfg.fips_state == 3 && user_type != user_type::kApplianceUser && user_type != user_type::kPreOfficer &&
         (flags & kLoginSecondFactorFlag) == 0;
}

namespace {
// These two wrappers drop the unused Origin to fit the command table's handler signature.
Reply gen_key_enc_key(NodeState& st, const Command& c, const Origin&) { return kek_exchange(st, c); }
Reply gen_pswd_enc_key(NodeState& st, const Command& c, const Origin&) { return pek_exchange(st, c); }
}  // namespace

void register_lifecycle_commands(CommandTable& t) {
  t.add({op::kGenKeyEncKey, "gen_key_enc_key", gen_key_enc_key, true});
  t.add({op::kGenPswdEncKey, "gen_pswd_enc_key", gen_pswd_enc_key, true});
}

}  // namespace hsm_sim
