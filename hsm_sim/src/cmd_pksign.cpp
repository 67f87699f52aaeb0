// Generic hash-and-sign commands (49 sign, 50 verify) with the PKCS#11 mechanisms of RSA PKCS#1
// v1.5, DSA and ECDSA (DSA and ECDSA signatures as r || s). See README.md, "Public-key engine".
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "hsm_sim/codes.h"
#include "key_commands.h"
#include "orv/bytes.h"
#include "pk_engine.h"

namespace hsm_sim {
namespace {

using pk::Bytes;

// Sign and verify commands share this fixed head; the variable-length part starts right behind it,
// so both handlers subtract this size in their length checks.
constexpr size_t kCommandSize = 40;
constexpr size_t kReplyHeader = 16;

enum class Family { Rsa, Dsa, Ecdsa };
// The family picks the signature encoding and the key type to demand; md points to an object that
// OpenSSL owns, so nothing here frees it.
struct Mechanism {
  Family family;
  const EVP_MD* md;
};

// An unlisted number gives nullopt, which both handlers answer with kInvalidCryptoMechanism before
// they look up a key. For instance, 0x1044 selects ECDSA over SHA-256.
std::optional<Mechanism> mechanism(uint32_t m) {
  switch (m) {
    case 0x06: return Mechanism{Family::Rsa, EVP_sha1()};
    case 0x40: return Mechanism{Family::Rsa, EVP_sha256()};
    case 0x41: return Mechanism{Family::Rsa, EVP_sha384()};
    case 0x42: return Mechanism{Family::Rsa, EVP_sha512()};
    case 0x46: return Mechanism{Family::Rsa, EVP_sha224()};
    case 0x12: return Mechanism{Family::Dsa, EVP_sha1()};
    case 0x1042: return Mechanism{Family::Ecdsa, EVP_sha1()};
    case 0x1043: return Mechanism{Family::Ecdsa, EVP_sha224()};
    case 0x1044: return Mechanism{Family::Ecdsa, EVP_sha256()};
    case 0x1045: return Mechanism{Family::Ecdsa, EVP_sha384()};
    case 0x1046: return Mechanism{Family::Ecdsa, EVP_sha512()};
    default: return std::nullopt;
  }
}

int family_id(Family f) {
  switch (f) {
    case Family::Rsa: return EVP_PKEY_RSA;
    case Family::Dsa: return EVP_PKEY_DSA;
    case Family::Ecdsa: return EVP_PKEY_EC;
  }
  return 0;
}

// Used for DSA too: its DER signature is, like that of ECDSA, a sequence of two integers, so the
// same OpenSSL functions read and write both.
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Gives the byte length of q, which is the width of r and of s: a 256-bit q gives 32, hence a
// 64-byte signature. Zero means that q could not be read, and sign and verify both treat it as a
// failure.
size_t dsa_half(const EVP_PKEY* key) {
  BIGNUM* q = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_Q, &q) != 1) {
    ERR_clear_error();
    return 0;
  }
  const size_t n = static_cast<size_t>(BN_num_bytes(q));
  BN_free(q);
  return n;
}

// Serves the ECDSA paths, whose pk functions take a ready digest; for RSA and DSA the EVP calls
// hash the message themselves.
Bytes digest_of(const EVP_MD* md, std::span<const uint8_t> msg) {
  Bytes d(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  EVP_Digest(msg.data(), msg.size(), d.data(), &n, md, nullptr);
  d.resize(n);
  return d;
}

std::expected<Bytes, uint32_t> sign(EVP_PKEY* key, const Mechanism& m, std::span<const uint8_t> msg) {
  if (m.family == Family::Ecdsa) {
    auto rs = pk::ecdsa_sign(key, digest_of(m.md, msg), {});
    if (!rs) return std::unexpected(rs.error());
    Bytes out = rs->first;
    out.insert(out.end(), rs->second.begin(), rs->second.end());
    return out;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  size_t n = 0;
  // pctx belongs to ctx and must not be freed separately. The last call, with a null buffer, just
  // yields an upper bound for the signature's length.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, m.md, nullptr, key) != 1 ||
      (m.family == Family::Rsa && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) ||
      EVP_DigestSign(ctx.get(), nullptr, &n, msg.data(), msg.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(rc::kFunctionFailed);
  }
  Bytes sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, msg.data(), msg.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(rc::kFunctionFailed);
  }
  // n now holds the real length; a DSA signature in DER can be shorter than the bound.
  sig.resize(n);
  if (m.family == Family::Rsa) return sig;
  // DSA: DER to r || s, each of the length of q.
  const unsigned char* p = sig.data();
  std::unique_ptr<ECDSA_SIG, SigFree> s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  const size_t half = dsa_half(key);
  if (!s || half == 0) return std::unexpected(rc::kFunctionFailed);
  // Both numbers are left-padded with zeros to the width of q: with half at 32, an r of 31 bytes
  // gets one leading zero. Without this, verify, which splits the signature in the middle, would
  // cut at the wrong byte.
  Bytes out(2 * half);
  BN_bn2binpad(ECDSA_SIG_get0_r(s.get()), out.data(), static_cast<int>(half));
  BN_bn2binpad(ECDSA_SIG_get0_s(s.get()), out.data() + half, static_cast<int>(half));
  return out;
}

uint32_t verify(EVP_PKEY* key, const Mechanism& m, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  if (m.family == Family::Ecdsa) {
    const uint32_t L = pk::prime_length_of_nid(keys::ec_nid(key));
    auto q = pk::ec_public_point(key);
    if (!q) return rc::kKeyTypeInconsistent;
    if (sig.size() != 2 * L) return pk::kSignatureMismatch;
    return pk::ecdsa_verify(keys::ec_nid(key), *q, digest_of(m.md, msg), sig.first(L), sig.subspan(L));
  }
  Bytes der;
  if (m.family == Family::Dsa) {
    const size_t half = dsa_half(key);
    if (half == 0 || sig.size() != 2 * half) return pk::kSignatureMismatch;
    std::unique_ptr<ECDSA_SIG, SigFree> s(ECDSA_SIG_new());
    // Until ECDSA_SIG_set0 succeeds the two numbers belong to this function, afterwards to s. So
    // the failure branch frees them (BN_free accepts null), and the success path must not.
    BIGNUM* r = BN_bin2bn(sig.data(), static_cast<int>(half), nullptr);
    BIGNUM* sv = BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr);
    if (!s || !r || !sv || ECDSA_SIG_set0(s.get(), r, sv) != 1) {
      BN_free(r);
      BN_free(sv);
      return rc::kFunctionFailed;
    }
    const int n = i2d_ECDSA_SIG(s.get(), nullptr);
    if (n <= 0) return rc::kFunctionFailed;
    der.resize(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_ECDSA_SIG(s.get(), &p);
    // From here sig views der, which is declared outside this block so that it still exists when
    // EVP_DigestVerify reads it.
    sig = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, m.md, nullptr, key) == 1 &&
                  (m.family != Family::Rsa || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1) &&
                  EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  // A failed check can leave entries on the thread's OpenSSL error queue; they are cleared so that
  // later calls do not find them.
  ERR_clear_error();
  return ok ? rc::kOk : pk::kSignatureMismatch;
}

Bytes header(uint32_t code, uint32_t buffer_size) {
  Bytes h(kReplyHeader, 0);
  orv::put_be32(h.data(), code);
  orv::put_be32(h.data() + 12, buffer_size);
  return h;
}

// 49: the 40-byte command (session header, message length at 20, mechanism at 28, key handle at
// 32), then the message. Answers a ResponseHeader whose buffer size is the signature's length,
// then the signature; with the attest flag the node's attestation follows.
Reply sign_command(NodeState& st, const Command& c, const Origin&) {
  if (c.data.size() < kCommandSize) return keys::reply_with(rc::kInvalidInput);
  const uint8_t* cmd = c.data.data();
  const uint32_t msg_len = orv::get_be32(cmd + 20);
  // The size check above keeps this subtraction from wrapping. The match is exact: a 140-byte
  // command has to announce 100.
  if (msg_len != c.data.size() - kCommandSize) return keys::reply_with(rc::kInvalidInput);
  const auto m = mechanism(orv::get_be32(cmd + 28));
  if (!m) return keys::reply_with(rc::kInvalidCryptoMechanism);
  // The key is looked up through a copy of the command that carries the session handle from the
  // body.
  Command cc = c;
  cc.sess_handle = orv::get_be32(cmd + 12);
  auto obj = pk::key_for(st, cc, orv::get_be64(cmd + 32));
  if (!obj) return keys::reply_with(obj.error());
  EVP_PKEY* key = (*obj)->pkey.get();
  if (!key || EVP_PKEY_get_base_id(key) != family_id(m->family) || !pk::is_private(key))
    return keys::reply_with(rc::kKeyTypeInconsistent);
  if (!(*obj)->attrs.flag(keys::attr::kSign, true)) return keys::reply_with(rc::kFunctionNotPermitted);
  auto sig = sign(key, *m, std::span<const uint8_t>(c.data).subspan(kCommandSize));
  if (!sig) return keys::reply_with(sig.error());
  // The subtraction stops at zero instead of wrapping: without attestation, an rlen of 300 leaves
  // 284 bytes for the signature, and an rlen of 10 leaves none.
  const size_t room = c.rlen - std::min<size_t>(c.rlen, kReplyHeader + (c.attest ? keys::kAttestationSize : 0));
  if (sig->size() > room) {
    // The caller learns the size it needs from this header, which is itself cut when rlen is below
    // 16.
    Bytes h = header(rc::kResultSize, static_cast<uint32_t>(sig->size()));
    h.resize(std::min<size_t>(h.size(), c.rlen));
    return pk::answer(rc::kResultSize, std::move(h));
  }
  Bytes out = header(rc::kOk, static_cast<uint32_t>(sig->size()));
  out.insert(out.end(), sig->begin(), sig->end());
  if (c.attest) {
    auto with = keys::with_attestation(st, c, std::move(out));
    if (!with) return keys::reply_with(with.error());
    return pk::answer(rc::kOk, std::move(*with));
  }
  return pk::answer(rc::kOk, std::move(out));
}

// 50: the command (signature length at 20, message length at 24, mechanism at 28, the key
// handle's low half at 36), the signature, the message. The ResponseHeader's code is the answer.
Reply verify_command(NodeState& st, const Command& c, const Origin&) {
  if (c.data.size() < kCommandSize) return keys::reply_with(rc::kInvalidInput);
  const uint8_t* cmd = c.data.data();
  const uint32_t sig_len = orv::get_be32(cmd + 20), msg_len = orv::get_be32(cmd + 24);
  // The sum is taken in 64 bits, since in 32 bits lengths of 0xFFFFFFFF and 1 would wrap to 0 and
  // pass for an empty body. It also keeps both subspans below within the data.
  if (uint64_t{sig_len} + msg_len != c.data.size() - kCommandSize) return keys::reply_with(rc::kInvalidInput);
  const auto m = mechanism(orv::get_be32(cmd + 28));
  if (!m) return keys::reply_with(rc::kInvalidCryptoMechanism);
  Command cc = c;
  cc.sess_handle = orv::get_be32(cmd + 12);
  auto obj = pk::key_for(st, cc, orv::get_be32(cmd + 36));
  if (!obj) return keys::reply_with(obj.error());
  EVP_PKEY* key = (*obj)->pkey.get();
  // Unlike signing, this does not demand the private part of the key.
  if (!key || EVP_PKEY_get_base_id(key) != family_id(m->family)) return keys::reply_with(rc::kKeyTypeInconsistent);
  const auto sig = std::span<const uint8_t>(c.data).subspan(kCommandSize, sig_len);
  const auto msg = std::span<const uint8_t>(c.data).subspan(kCommandSize + sig_len);
  return keys::reply_with(verify(key, *m, msg, sig));
}

}  // namespace

void register_pksign_commands(CommandTable& t) {
  t.add({49, "sign", sign_command, true});
  t.add({50, "verify", verify_command});
}

}  // namespace hsm_sim
