// RSA commands of the public-key engine: PKCS#1 v1.5 padding (minors 3/4) and its removal
// (minors 1/2), OAEP, PSS, modular exponentiation and raw operations (minors 0/8). The CRT minors
// use the same key. See README.md, "Public-key engine".
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "hsm_sim/codes.h"
#include "orv/bytes.h"
#include "pk_engine.h"

namespace hsm_sim {
namespace {

using pk::answer;
using pk::Bytes;
using pk::RsaOp;
using pk::RsaParams;

constexpr uint16_t kNamesKey = 4, kHostValues = 1;
constexpr uint32_t kBt2 = 1;

std::expected<EVP_PKEY*, uint32_t> rsa_key(NodeState& st, const Command& c) {
  auto h = pk::key_handle_at(c.data, 0);
  if (!h) return std::unexpected(rc::kInvalidInput);
  auto k = pk::key_for(st, c, *h);
  if (!k) return std::unexpected(k.error());
  if (!(*k)->pkey || EVP_PKEY_get_base_id((*k)->pkey.get()) != EVP_PKEY_RSA)
    return std::unexpected(rc::kKeyTypeInconsistent);
  return (*k)->pkey.get();
}

std::span<const uint8_t> after(const Command& c, size_t offset) {
  return offset <= c.data.size() ? std::span<const uint8_t>(c.data).subspan(offset) : std::span<const uint8_t>{};
}

// Padding (minors 3 and 4): BT2 encrypts with the public key, BT1 (and the recover flag of the
// packet form) runs the private-key type-1 operation. The length-prefixed form is the one with
// the attest flag.
Reply pad(NodeState& st, const Command& c, const Origin&) {
  auto key = rsa_key(st, c);
  if (!key) return answer(key.error());
  const uint32_t bt = c.param2;
  if (bt > kBt2) return answer(rc::kInvalidInput);
  const auto data = after(c, 8);
  auto out = bt == kBt2 ? pk::rsa_run(*key, RsaOp::PublicEncrypt, {RSA_PKCS1_PADDING}, data)
                        : pk::rsa_run(*key, RsaOp::PrivateSign, {RSA_PKCS1_PADDING}, data);
  // A probe (no data, length-prefixed form) learns the modulus length even from a key too small
  // for the padding.
  if (!out && out.error() == pk::kBadLength && c.attest && data.empty()) {
    return pk::length_prefixed(c, Bytes(pk::rsa_bytes(*key), 0));
  }
  if (!out) return answer(out.error());
  if (c.attest) return pk::length_prefixed(c, *out);
  if (c.param1 != pk::rsa_bytes(*key)) return answer(pk::kBadLength);
  return answer(rc::kOk, std::move(*out));
}

// Padding removal (minors 1 and 2): param1 holds the modulus length and the mode in bits 14-15
// (0 decryption, 1 signature recovery, 2 verification against the comparison data).
Reply unpad(NodeState& st, const Command& c, const Origin&) {
  auto key = rsa_key(st, c);
  if (!key) return answer(key.error());
  const size_t k = pk::rsa_bytes(*key);
  const uint32_t mode = c.param1 >> 14;
  const size_t mod_len = c.param1 & 0x3FFF;
  const uint32_t bt = c.param2;
  if (bt > kBt2 || mode > 2) return answer(rc::kInvalidInput);
  if (mod_len != k) {
    // The key probe of the length-prefixed form (input that is not the modulus long, no room for
    // a result): RET_RESULT_SIZE with the modulus length.
    if (c.attest && c.rlen < 2 + k) return pk::length_prefixed(c, Bytes(k, 0));
    return answer(pk::kBadLength);
  }
  if (mode == 2) {
    // Key, comparison data, the signature, two zero bytes.
    const auto rest = after(c, 8);
    if (rest.size() < k + 2) return answer(pk::kBadLength);
    const auto compare = rest.first(rest.size() - k - 2);
    const auto sig = rest.subspan(compare.size(), k);
    auto rec = pk::rsa_run(*key, RsaOp::PublicRecover, {RSA_PKCS1_PADDING}, sig);
    if (!rec) return answer(pk::kSignatureMismatch);
    const bool same = rec->size() == compare.size() && std::equal(rec->begin(), rec->end(), compare.begin());
    return answer(same ? rc::kOk : pk::kSignatureMismatch);
  }
  const auto input = after(c, 8);
  if (input.size() != k) return answer(pk::kBadLength);
  auto out = (bt == kBt2 && mode == 0) ? pk::rsa_run(*key, RsaOp::PrivateDecrypt, {RSA_PKCS1_PADDING}, input)
                                       : pk::rsa_run(*key, RsaOp::PublicRecover, {RSA_PKCS1_PADDING}, input);
  if (!out) return answer(out.error());
  Reply r = pk::length_prefixed(c, *out);
  OPENSSL_cleanse(out->data(), out->size());
  return r;
}

Reply mod_exp_host(const Command& c) {
  const size_t mod_len = c.param1, exp_len = c.param2;
  if (c.data.size() < mod_len + exp_len || mod_len == 0) return answer(pk::kBadLength);
  struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
  };
  using Bn = std::unique_ptr<BIGNUM, BnFree>;
  Bn m(BN_bin2bn(c.data.data(), static_cast<int>(mod_len), nullptr));
  Bn e(BN_bin2bn(c.data.data() + mod_len, static_cast<int>(exp_len), nullptr));
  Bn b(BN_bin2bn(c.data.data() + mod_len + exp_len, static_cast<int>(c.data.size() - mod_len - exp_len), nullptr));
  Bn r(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!m || !e || !b || !r || !ctx) return answer(rc::kFunctionFailed);
  if (BN_is_zero(m.get())) return answer(rc::kInvalidInput);
  if (BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx.get()) != 1) return answer(rc::kFunctionFailed);
  Bytes out(mod_len);
  BN_bn2binpad(r.get(), out.data(), static_cast<int>(mod_len));
  return answer(rc::kOk, std::move(out));
}

// Raw operations by mode (the simulator's meanings, see README.md).
Reply raw(EVP_PKEY* key, const Command& c) {
  const auto data = after(c, 8);
  std::expected<Bytes, uint32_t> out;
  switch (c.param1) {
    case 0x8000:
      out = pk::rsa_run(key, pk::is_private(key) ? RsaOp::PrivateDecrypt : RsaOp::PublicEncrypt, {RSA_NO_PADDING},
                        data);
      break;
    case 0xA000: out = pk::rsa_run(key, RsaOp::PublicEncrypt, {RSA_NO_PADDING}, data); break;
    case 0xC000: out = pk::rsa_run(key, RsaOp::PrivateDecrypt, {RSA_NO_PADDING}, data); break;
    case 0x9000: out = pk::rsa_run(key, RsaOp::PrivateSign, {RSA_PKCS1_PADDING}, data); break;
    case 0x8800: out = pk::rsa_run(key, RsaOp::PublicRecover, {RSA_PKCS1_PADDING}, data); break;
    default: return answer(rc::kInvalidInput);
  }
  // No data: a probe for the output length.
  if (data.empty()) {
    const Bytes none(pk::rsa_bytes(key), 0);
    return pk::length_prefixed(c, none);
  }
  if (!out) return answer(out.error());
  Reply r = pk::length_prefixed(c, *out);
  OPENSSL_cleanse(out->data(), out->size());
  return r;
}

// Minors 0 and 8: OAEP and PSS (param2's block type), the key's own operation (param2 0), raw
// operations (param2 0, a mode in param1), and modular exponentiation on host operands.
Reply oaep_pss_exp(NodeState& st, const Command& c, const Origin&) {
  if (c.command_type == kHostValues) return mod_exp_host(c);
  const uint32_t block = c.param2 & 3;
  const bool forward = (c.param2 & 0x8000) != 0;
  const uint32_t hash = (c.param2 >> 2) & 0x1FFF;
  const bool salted = block == 3 && (c.param1 & 0x8000) != 0;
  const size_t key_at = salted ? 8 : 0;
  auto h = pk::key_handle_at(c.data, key_at);
  if (!h) return answer(rc::kInvalidInput);
  auto obj = pk::key_for(st, c, *h);
  if (!obj) return answer(obj.error());
  EVP_PKEY* key = (*obj)->pkey.get();
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return answer(rc::kKeyTypeInconsistent);
  const size_t k = pk::rsa_bytes(key);
  const auto rest = after(c, key_at + 8);

  if (c.param2 == 0) {
    if (c.param1 & 0x8000) return raw(key, c);
    auto out = pk::rsa_run(key, pk::is_private(key) ? RsaOp::PrivateDecrypt : RsaOp::PublicEncrypt, {RSA_NO_PADDING},
                           rest);
    if (!out) return answer(out.error());
    if (c.rlen < out->size()) return answer(rc::kResultSize);
    return answer(rc::kOk, std::move(*out));
  }
  const EVP_MD* md = pk::hash_md(hash);
  if (!md) return answer(rc::kInvalidCryptoMechanism);
  if (block == 2) {
    RsaParams p{RSA_PKCS1_OAEP_PADDING, md};
    if (forward) {
      auto out = pk::rsa_run(key, RsaOp::PublicEncrypt, p, rest);
      if (!out) return answer(out.error());
      if (c.attest) return pk::length_prefixed(c, *out);
      return answer(rc::kOk, std::move(*out));
    }
    if (rest.size() != k) return answer(pk::kBadLength);
    auto out = pk::rsa_run(key, RsaOp::PrivateDecrypt, p, rest);
    if (!out) return answer(out.error());
    // Two layouts share this opcode: the length-prefixed one (attest flag set) and the status
    // form, whose result area (modulus length - 4) is followed by the 4-byte message length.
    Reply r;
    if (c.attest) {
      r = pk::length_prefixed(c, *out);
    } else {
      Bytes area(k >= 4 ? k - 4 : 0, 0);
      std::copy(out->begin(), out->begin() + std::min(out->size(), area.size()), area.begin());
      area.resize(area.size() + 4);
      orv::put_be32(area.data() + area.size() - 4, static_cast<uint32_t>(out->size()));
      r = answer(rc::kOk, std::move(area));
    }
    OPENSSL_cleanse(out->data(), out->size());
    return r;
  }
  if (block != 3) return answer(rc::kInvalidInput);
  int salt_len = -1;
  if (salted) {
    const uint64_t s = orv::get_be64(c.data.data());
    if (s > k) return answer(rc::kInvalidInput);
    salt_len = static_cast<int>(s);
  }
  if (forward) {
    auto sig = pk::rsa_pss_sign(key, md, salt_len, rest);
    if (!sig) return answer(sig.error());
    if (c.attest) return pk::length_prefixed(c, *sig);
    return answer(rc::kOk, std::move(*sig));
  }
  const size_t sig_len = c.param1 & 0x7FFF;
  if (rest.size() < sig_len) return answer(pk::kBadLength);
  const auto sig = rest.first(sig_len);
  const auto digest = rest.subspan(sig_len);
  const uint32_t v = pk::rsa_pss_verify(key, md, salt_len, digest, sig);
  if (v != rc::kOk) return answer(v);
  // The recovered encoded message comes back as the output.
  auto em = pk::rsa_run(key, RsaOp::PublicEncrypt, {RSA_NO_PADDING}, sig);
  if (!em) return answer(em.error());
  if (c.attest) return pk::length_prefixed(c, *em);
  return answer(rc::kOk, std::move(*em));
}

void add_both(CommandTable& t, uint16_t op, const char* name, CommandHandler h, uint16_t cls) {
  t.add({op, name, h, false, cls});
  t.add({static_cast<uint16_t>(op | 0x80), name, h, false, cls});
}

}  // namespace

void register_rsa_commands(CommandTable& t) {
  for (uint16_t major : {uint16_t{2}, uint16_t{4}}) {
    add_both(t, static_cast<uint16_t>(major | 3 << 8), "rsa pkcs1 pad", pad, kNamesKey);
    add_both(t, static_cast<uint16_t>(major | 4 << 8), "rsa pkcs1 pad crt", pad, kNamesKey);
    add_both(t, static_cast<uint16_t>(major | 1 << 8), "rsa pkcs1 unpad", unpad, kNamesKey);
    add_both(t, static_cast<uint16_t>(major | 2 << 8), "rsa pkcs1 unpad crt", unpad, kNamesKey);
    for (uint16_t cls : {kNamesKey, kHostValues}) {
      add_both(t, major, "rsa oaep/pss/exp", oaep_pss_exp, cls);
      add_both(t, static_cast<uint16_t>(major | 8 << 8), "rsa oaep/pss/exp crt", oaep_pss_exp, cls);
    }
  }
}

}  // namespace hsm_sim
