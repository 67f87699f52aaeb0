/*
 * Wraps OpenSSL for the key store: it makes key pairs and public keys, takes keys apart into
 * attribute bytes, and derives, checks and signs. The functions keep no state between calls.
 * OpenSSL objects are held in owning pointers from the moment they are created, so early returns
 * release them. Failure comes back as a null pointer, empty vector, nullopt, 0 or an error string.
 * Both KDF entry points only pick the MAC and its block size, then share one counter loop; curve
 * numbers and encoded parameters pass through one test that OpenSSL can build the group.
 */
#include "key_crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace hsm_sim::keys {

namespace {

// One deleter for several OpenSSL types: the overload is picked by pointer type. Using Ptr with a
// further type needs its matching free function added here, otherwise the code does not compile.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(BIGNUM* b) const { BN_free(b); }
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
template <typename T>
using Ptr = std::unique_ptr<T, CtxFree>;

using PkeyCtx = Ptr<EVP_PKEY_CTX>;

// Looks the algorithm up in OpenSSL's default library context; the result is null when no provider
// offers it, so callers test it before use.
PkeyCtx ctx_by_name(const char* name) { return PkeyCtx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr)); }

// Builds a public key from the values pushed into `bld`. The builder refers to pushed BIGNUMs
// until OSSL_PARAM_BLD_to_param runs, so the caller must keep them alive until this returns; it
// also keeps ownership of the builder.
PkeyPtr from_params(const char* type, OSSL_PARAM_BLD* bld) {
  Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtx ctx = ctx_by_name(type);
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return PkeyPtr(k);
}

// The client library's curve ids (1-29) and their NIDs; ids of curves without a NID are absent.
constexpr std::array<std::pair<uint32_t, int>, 28> kCurveIds = {{
    {1, NID_X9_62_prime192v1}, {2, NID_X9_62_prime256v1}, {3, NID_sect163k1}, {4, NID_sect163r2},
    {5, NID_sect233k1},        {6, NID_sect233r1},        {7, NID_sect283k1}, {8, NID_sect283r1},
    {9, NID_sect409k1},        {10, NID_sect409r1},       {11, NID_sect571k1}, {12, NID_sect571r1},
    {13, NID_secp224r1},       {14, NID_secp384r1},       {15, NID_secp521r1}, {16, NID_secp256k1},
    {17, NID_secp192k1},       {18, NID_brainpoolP160r1}, {19, NID_brainpoolP192r1},
    {20, NID_brainpoolP224r1}, {21, NID_brainpoolP256r1}, {22, NID_brainpoolP320r1},
    {23, NID_brainpoolP384r1}, {24, NID_brainpoolP512r1}, {26, NID_X25519}, {27, NID_X448},
    {28, NID_ED25519},         {29, NID_secp224k1},
}};

// A NID alone is not enough: X25519, X448 and ED25519 have NIDs but no EC_GROUP, so they fail
// here, as does a curve left out of the OpenSSL build.
bool is_ec_group(int nid) {
  if (nid <= 0) return false;
  Ptr<EC_GROUP> g(EC_GROUP_new_by_curve_name(nid));
  return g != nullptr;
}

}  // namespace

// Wipes the old secret before taking the new one, because a plain vector move would free the old
// bytes uncleared. The self-assignment test matters: without it the wipe would destroy the value
// being moved.
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    v_ = std::move(o.v_);
    o.v_.clear();
  }
  return *this;
}

void SecretBytes::wipe() {
  // The cleanse must come before clear(), which sets the size to 0. OPENSSL_cleanse is used
  // because a plain memset of memory about to be released may be optimized away.
  if (!v_.empty()) OPENSSL_cleanse(v_.data(), v_.size());
  v_.clear();
}

std::optional<SecretBytes> random_secret(size_t n) {
  SecretBytes s(n);
  // A length of 0 gives an empty buffer without calling the generator.
  if (n > 0 && RAND_bytes(s.data(), static_cast<int>(n)) != 1) return std::nullopt;
  return s;
}

// The low bit of each byte is the parity bit and its old value is ignored. For example 0x03 gives
// high = 0x02 with one bit set, already odd, so the result is 0x02; 0x00 has none set and becomes
// 0x01.
void set_des_parity(std::span<uint8_t> key) {
  for (uint8_t& b : key) {
    const uint8_t high = b & 0xFE;
    b = (__builtin_popcount(high) % 2 == 0) ? (high | 1) : high;
  }
}

std::optional<std::vector<uint8_t>> key_check_value(uint32_t key_type, std::span<const uint8_t> key) {
  const EVP_CIPHER* c = nullptr;
  size_t block = 16;
  // The length selects the AES variant, and a length matching none leaves `c` null. Type 0x15 is
  // accepted only with 24 bytes, so a 16-byte key of that type gets no check value.
  if (key_type == 0x1F) {
    c = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb()
                                           : key.size() == 32 ? EVP_aes_256_ecb() : nullptr;
  } else if (key_type == 0x15 && key.size() == 24) {
    c = EVP_des_ede3_ecb();
    block = 8;
  }
  if (c == nullptr) return std::nullopt;
  Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  std::array<uint8_t, 16> zero{}, out{};
  int n = 0;
  // The input is exactly one block and padding is off, so the update call yields the whole
  // ciphertext and no final call is needed.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), c, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, zero.data(), static_cast<int>(block)) != 1 ||
      static_cast<size_t>(n) != block) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(out.begin(), out.begin() + 3);
}

PkeyPtr generate_rsa(uint32_t bits, uint32_t public_exponent) {
  PkeyCtx ctx = ctx_by_name("RSA");
  Ptr<BIGNUM> e(BN_new());
  EVP_PKEY* k = nullptr;
  // The keygen init must come before the setters, which act on an initialized context. The set1
  // call copies the exponent, so `e` is still freed here.
  if (!ctx || !e || BN_set_word(e.get(), public_exponent) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &k) != 1) {
    return nullptr;
  }
  return PkeyPtr(k);
}

// The group is selected by the NID's short name, so `nid` should be one that curve_nid or
// curve_from_params has accepted.
PkeyPtr generate_ec(int nid) {
  PkeyCtx ctx = ctx_by_name("EC");
  EVP_PKEY* k = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), OBJ_nid2sn(nid)) != 1 || EVP_PKEY_keygen(ctx.get(), &k) != 1) {
    return nullptr;
  }
  return PkeyPtr(k);
}

// Works in two stages: fresh domain parameters first, then a key pair from a context built on
// them, so no two calls share parameters by design. The q size follows `bits`: 1024 gives 160,
// 2048 gives 256.
PkeyPtr generate_dsa(uint32_t bits) {
  PkeyCtx pctx = ctx_by_name("DSA");
  EVP_PKEY* params = nullptr;
  if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), bits <= 1024 ? 160 : 256) != 1 ||
      EVP_PKEY_paramgen(pctx.get(), &params) != 1) {
    return nullptr;
  }
  PkeyPtr p(params);
  PkeyCtx kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p.get(), nullptr));
  EVP_PKEY* k = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &k) != 1) return nullptr;
  return PkeyPtr(k);
}

// Both parts are read as big-endian numbers, and an empty one is refused. `n` and `e` stay in
// scope until from_params has consumed the builder.
PkeyPtr rsa_public_key(std::span<const uint8_t> modulus, std::span<const uint8_t> exponent) {
  if (modulus.empty() || exponent.empty()) return nullptr;
  Ptr<BIGNUM> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  Ptr<BIGNUM> e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  return from_params("RSA", bld.get());
}

PkeyPtr ec_public_key(int nid, std::span<const uint8_t> point) {
  if (point.empty() || !is_ec_group(nid)) return nullptr;
  Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // Length 0 makes OpenSSL measure the group name itself; the point carries its explicit size
  // because it is binary.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  PkeyPtr k = from_params("EC", bld.get());
  if (!k) return nullptr;
  // The point must lie on the curve.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return k;
}

// Numbers up to 29 are always client ids, never NIDs. For example 2 is looked up and gives the NID
// of prime256v1, 25 is not in the table and gives 0, and 26 is found but gives 0 because X25519
// has no EC group.
int curve_nid(uint32_t curve) {
  if (curve <= 29) {
    for (const auto& [id, nid] : kCurveIds)
      if (id == curve) return is_ec_group(nid) ? nid : 0;
    return 0;
  }
  // The upper bound keeps the cast to int from turning a large number negative.
  return curve < 0x7FFFFFFF && is_ec_group(static_cast<int>(curve)) ? static_cast<int>(curve) : 0;
}

int curve_from_params(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  Ptr<ASN1_OBJECT> obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves `p` past what it read, so this requires the object identifier to fill the input
  // exactly. Trailing bytes give 0, and so do explicit curve parameters, which are a SEQUENCE and
  // not an OID.
  if (!obj || p != der.data() + der.size()) return 0;
  const int nid = OBJ_obj2nid(obj.get());
  return is_ec_group(nid) ? nid : 0;
}

// OpenSSL allocates the number because `bn` starts null, and `own` frees it. A name the key does
// not have gives an empty vector, as does the value zero, which has no bytes; 65537 gives 01 00
// 01.
std::vector<uint8_t> bn_param(const EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) return {};
  Ptr<BIGNUM> own(bn);
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

int ec_nid(const EVP_PKEY* k) {
  char name[80] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return 0;
  int nid = OBJ_sn2nid(name);
  // The group may be reported under a NIST name such as "P-256", which is not an OpenSSL short
  // name, so that form is tried second.
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return nid == NID_undef ? 0 : nid;
}

// The inverse of curve_from_params: writes the curve's OID in DER. The object comes from OpenSSL's
// own table and is not freed here.
std::vector<uint8_t> ec_params_der(const EVP_PKEY* k) {
  const int nid = ec_nid(k);
  ASN1_OBJECT* obj = nid ? OBJ_nid2obj(nid) : nullptr;
  if (obj == nullptr) return {};
  const int n = i2d_ASN1_OBJECT(obj, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  // i2d advances the pointer it is given, so it gets a copy and not the vector's own start.
  unsigned char* p = out.data();
  i2d_ASN1_OBJECT(obj, &p);
  return out;
}

std::vector<uint8_t> ec_point(const EVP_PKEY* k) {
  size_t len = 0;
  // The first call only asks for the length; the second fills the buffer and reports how much it
  // wrote.
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) != 1) return {};
  std::vector<uint8_t> out(len);
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) != 1) return {};
  out.resize(len);
  return out;
}

uint32_t key_bits(const EVP_PKEY* k) {
  const int b = EVP_PKEY_get_bits(k);
  // OpenSSL can report zero or a negative size on failure; mapping both to 0 keeps a negative from
  // becoming a huge unsigned number.
  return b > 0 ? static_cast<uint32_t>(b) : 0;
}

// Copies by encoding to SubjectPublicKeyInfo and decoding again. That format has no field for
// private values, so the result cannot carry any.
PkeyPtr public_half(const EVP_PKEY* k) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(const_cast<EVP_PKEY*>(k), &der);
  if (n <= 0) return nullptr;
  // d2i advances `p`, while `der` keeps the start of the allocation for OPENSSL_free.
  const unsigned char* p = der;
  PkeyPtr out(d2i_PUBKEY(nullptr, &p, n));
  OPENSSL_free(der);
  return out;
}

std::string public_pem(const EVP_PKEY* k) {
  Ptr<BIO> b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PUBKEY(b.get(), const_cast<EVP_PKEY*>(k)) != 1) return {};
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the string must be copied out before `b` is
  // released.
  const long n = BIO_get_mem_data(b.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool parses_as_public_pem(std::span<const uint8_t> pem) {
  Ptr<BIO> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) return false;
  PkeyPtr k(PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr));
  return k != nullptr;
}

// The digests are OpenSSL's static objects and need no freeing. An unlisted mechanism gives null,
// which kbkdf_counter turns into an error.
const EVP_MD* hmac_prf_digest(uint32_t mechanism) {
  switch (mechanism) {
    case 0x221: return EVP_sha1();
    case 0x256: return EVP_sha224();
    case 0x251: return EVP_sha256();
    case 0x261: return EVP_sha384();
    case 0x271: return EVP_sha512();
    default: return nullptr;
  }
}

namespace {

// K(i) = MAC(key, before || [i]_r || after) for i = 1, 2, ... with the MAC `mac_name` set up by
// `params`; each block is `block` bytes.
std::expected<SecretBytes, std::string> kbkdf_counter_with(const char* mac_name, const OSSL_PARAM* params,
                                                           size_t block, std::span<const uint8_t> key,
                                                           uint32_t counter_bits, std::span<const uint8_t> before,
                                                           std::span<const uint8_t> after, size_t out_len) {
  if (counter_bits == 0 || counter_bits > 32 || counter_bits % 8 != 0) {
    return std::unexpected("counter width must be 8, 16, 24 or 32 bits");
  }
  // Rounds up to whole blocks: 48 bytes with a 32-byte MAC gives (48 + 31) / 32 = 2 blocks, of
  // which the last 16 bytes are dropped at the end. A length of 0 gives no blocks and an empty
  // result.
  const size_t blocks = (out_len + block - 1) / block;
  const size_t counter_bytes = counter_bits / 8;
  // The counter starts at 1 and must not wrap, or blocks would repeat. With 8 bits, 255 blocks are
  // allowed and 256 are refused.
  if (counter_bits < 32 && blocks >= (size_t{1} << counter_bits)) {
    return std::unexpected("output too long for the counter width");
  }
  Ptr<EVP_MAC> mac(EVP_MAC_fetch(nullptr, mac_name, nullptr));
  if (!mac) return std::unexpected(std::string("no ") + mac_name);
  SecretBytes out(blocks * block);
  for (size_t i = 1; i <= blocks; ++i) {
    // A new context per block, so each MAC starts from the key alone and not from the previous
    // block's state.
    Ptr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac.get()));
    std::array<uint8_t, 4> counter{};
    // Writes the counter big-endian in exactly `counter_bytes` bytes: i = 258 with 16 bits gives
    // 01 02, with 24 bits 00 01 02.
    for (size_t b = 0; b < counter_bytes; ++b) {
      counter[b] = static_cast<uint8_t>(i >> (8 * (counter_bytes - 1 - b)));
    }
    size_t n = 0;
    // HMAC accepts an empty key; OpenSSL wants a non-null pointer for it.
    static const uint8_t kEmpty = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), before.data(), before.size()) != 1 ||
        EVP_MAC_update(ctx.get(), counter.data(), counter_bytes) != 1 ||
        EVP_MAC_update(ctx.get(), after.data(), after.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data() + (i - 1) * block, &n, block) != 1 || n != block) {
      return std::unexpected(std::string(mac_name) + " failed");
    }
  }
  // Copies out the requested part; the buffer of whole blocks, surplus included, is wiped when
  // `out` goes out of scope.
  SecretBytes trimmed(out.span().first(out_len));
  return trimmed;
}

}  // namespace

std::expected<SecretBytes, std::string> kbkdf_counter(const EVP_MD* md, std::span<const uint8_t> key,
                                                      uint32_t counter_bits,
                                                      std::span<const uint8_t> before,
                                                      std::span<const uint8_t> after, size_t out_len) {
  if (md == nullptr) return std::unexpected("no PRF digest");
  // The parameter array points at this buffer without copying it, so it must live until the
  // derivation returns. It is a writable array because the OpenSSL constructor takes a non-const
  // pointer.
  char digest[64] = {};
  std::snprintf(digest, sizeof digest, "%s", EVP_MD_get0_name(md));
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // The digest size is the block size: 32 bytes per round for SHA-256.
  return kbkdf_counter_with("HMAC", params, static_cast<size_t>(EVP_MD_get_size(md)), key, counter_bits, before,
                            after, out_len);
}

std::expected<SecretBytes, std::string> kbkdf_counter_aes_cmac(std::span<const uint8_t> key, uint32_t counter_bits,
                                                               std::span<const uint8_t> before,
                                                               std::span<const uint8_t> after, size_t out_len) {
  // OpenSSL's CMAC is configured with the CBC form of the cipher, chosen here by key length. Other
  // lengths are refused before any MAC is set up.
  char cipher[16] = {};
  switch (key.size()) {
    case 16: std::snprintf(cipher, sizeof cipher, "AES-128-CBC"); break;
    case 24: std::snprintf(cipher, sizeof cipher, "AES-192-CBC"); break;
    case 32: std::snprintf(cipher, sizeof cipher, "AES-256-CBC"); break;
    default: return std::unexpected("AES-CMAC needs a key of 16, 24 or 32 bytes");
  }
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                               OSSL_PARAM_construct_end()};
  return kbkdf_counter_with("CMAC", params, 16, key, counter_bits, before, after, out_len);
}

std::optional<SecretBytes> pbkdf2(const EVP_MD* md, std::span<const uint8_t> password,
                                  std::span<const uint8_t> salt, uint32_t iterations, size_t out_len) {
  // The buffer wipes itself, so a failed derivation leaves no partial output behind. The lengths
  // and the iteration count are handed over as int and must fit in one.
  SecretBytes out(out_len);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                        salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                        static_cast<int>(out_len), out.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

// A null key gives nullopt, so the result of load_private_key can be passed in directly.
std::optional<std::vector<uint8_t>> sign_sha256(EVP_PKEY* key, std::span<const uint8_t> data) {
  if (key == nullptr) return std::nullopt;
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  size_t n = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1) return std::nullopt;
  // The real signature can be shorter than that maximum, as DER-encoded ECDSA signatures vary in
  // length.
  sig.resize(n);
  return sig;
}

PkeyPtr load_private_key(const std::string& path) {
  // An empty path means no key, answered without trying to open a file.
  if (path.empty()) return nullptr;
  Ptr<BIO> b(BIO_new_file(path.c_str(), "r"));
  if (!b) return nullptr;
  return PkeyPtr(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

}  // namespace hsm_sim::keys
