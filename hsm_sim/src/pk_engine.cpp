/*
 * Does the public-key arithmetic behind the command families and maps library failures to the
 * reply codes they send. RSA and ECDSA run on OpenSSL, with curve groups drawn from one
 * process-wide cache, while Ed25519 is built step by step on libgcrypt from point multiplication
 * and SHA-512. Coordinates and scalars come in as big-endian bytes, become library integers or
 * points that are checked on entry, and go out again as byte strings padded to the curve's length.
 * Library objects sit in owning wrappers, so an early return releases them. Most failure paths
 * also empty OpenSSL's error queue, so that a stale entry is not taken for the failure of a later
 * call.
 */
#include "pk_engine.h"

#include <gcrypt.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "hsm_sim/codes.h"
#include "orv/bytes.h"

namespace hsm_sim::pk {
namespace {

// Clears the number before freeing it, because the same wrapper holds private scalars and nonces
// as well as public values.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using EcPoint = std::unique_ptr<EC_POINT, PointFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Reads big-endian bytes. The result is null when OpenSSL cannot allocate, so callers test it
// before use.
Bn bn_of(std::span<const uint8_t> b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
// Pads on the left with zeros to exactly len bytes: the value 5 with len 4 gives 00 00 00 05. A
// value that needs more than len bytes gives an empty vector.
Bytes bn_bytes(const BIGNUM* b, size_t len) {
  Bytes out(len, 0);
  if (BN_bn2binpad(b, out.data(), static_cast<int>(len)) < 0) return {};
  return out;
}

// The curve's group, made once per process and shared (groups are read-only once made); null
// for a NID that names no curve.
const EC_GROUP* shared_group(int nid) {
  // The lock covers both the search and the insertion, so two threads cannot build the same group
  // at once. Entries are never erased and map nodes do not move, so the returned pointer stays
  // valid after the lock is released.
  static std::mutex mu;
  static std::map<int, Group> groups;
  std::lock_guard lock(mu);
  auto it = groups.find(nid);
  if (it == groups.end()) {
    Group g(EC_GROUP_new_by_curve_name(nid));
    // A failure is not cached: the next call with this NID tries again.
    if (!g) {
      ERR_clear_error();
      return nullptr;
    }
    it = groups.emplace(nid, std::move(g)).first;
  }
  return it->second.get();
}

// Turns caller-supplied coordinates into a point, and is the gate that ec_add, ec_mul and
// ecdsa_verify pass their input through. Arithmetic on a point off the curve could leak a secret
// scalar, so such a point is refused here. The point at infinity has no affine form and therefore
// cannot be given as input.
std::expected<EcPoint, uint32_t> point_of(const EC_GROUP* g, const Point& p, BN_CTX* ctx) {
  EcPoint pt(EC_POINT_new(g));
  Bn x = bn_of(p.x), y = bn_of(p.y);
  if (!pt || !x || !y) return std::unexpected(rc::kFunctionFailed);
  if (EC_POINT_set_affine_coordinates(g, pt.get(), x.get(), y.get(), ctx) != 1 ||
      EC_POINT_is_on_curve(g, pt.get(), ctx) != 1) {
    ERR_clear_error();
    return std::unexpected(kPointNotOnCurve);
  }
  return pt;
}

// Infinity is tested first because it has no coordinates to read. Adding a point to its own
// negative ends here, with kPointAtInfinity rather than a general failure.
std::expected<Point, uint32_t> affine(const EC_GROUP* g, const EC_POINT* p, BN_CTX* ctx, uint32_t L) {
  if (EC_POINT_is_at_infinity(g, p)) return std::unexpected(kPointAtInfinity);
  Bn x(BN_new()), y(BN_new());
  if (!x || !y || EC_POINT_get_affine_coordinates(g, p, x.get(), y.get(), ctx) != 1) {
    ERR_clear_error();
    return std::unexpected(rc::kFunctionFailed);
  }
  return Point{bn_bytes(x.get(), L), bn_bytes(y.get(), L)};
}

// The digest as an integer of the order's bit length (its leftmost bits).
Bn digest_int(std::span<const uint8_t> digest, const BIGNUM* order) {
  Bn e = bn_of(digest);
  // A 64-byte digest with a 256-bit order has an excess of 512 - 256 = 256 bits, which are shifted
  // out on the right. With a 521-bit order the excess is -9 and the digest is used whole.
  const int excess = static_cast<int>(digest.size()) * 8 - BN_num_bits(order);
  if (e && excess > 0) BN_rshift(e.get(), e.get(), excess);
  return e;
}

// Has to run before any other libgcrypt call. The version check is what initialises the library,
// and call_once makes concurrent first users wait until that is finished.
void gcrypt_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace

// The session is resolved first because the key store judges the use of a key by its caller. An
// error from either step is passed on unchanged.
std::expected<keys::KeyObject*, uint32_t> key_for(NodeState& st, const Command& c, uint64_t handle) {
  auto caller = keys::caller_of(st, c.sess_handle);
  if (!caller) return std::unexpected(caller.error());
  return keys::KeyStore::of(st).use(handle, *caller);
}

// Reads at the given offset, not just at the start: with offset 8 it needs at least 16 bytes and
// takes bytes 8 to 15. Shorter data gives no value.
std::optional<uint64_t> key_handle_at(std::span<const uint8_t> data, size_t offset) {
  if (data.size() < offset + 8) return std::nullopt;
  return orv::get_be64(data.data() + offset);
}

Reply answer(uint32_t code, Bytes data) {
  Reply r;
  r.code = code;
  r.data = std::move(data);
  return r;
}

// For a 300-byte result the prefix is 01 2C and c.rlen must be at least 302. The prefix has 16
// bits, so a result may have at most 65535 bytes.
Reply length_prefixed(const Command& c, std::span<const uint8_t> result) {
  Bytes out(2);
  orv::put_be16(out.data(), static_cast<uint16_t>(result.size()));
  if (c.rlen < 2 + result.size()) {
    // Even the bare length must not exceed what was asked for: rlen 1 returns only its high byte,
    // and rlen 0 returns nothing.
    out.resize(std::min<size_t>(out.size(), c.rlen));
    return answer(rc::kResultSize, std::move(out));
  }
  out.insert(out.end(), result.begin(), result.end());
  return answer(rc::kOk, std::move(out));
}

size_t rsa_bytes(const EVP_PKEY* key) { return key ? static_cast<size_t>(EVP_PKEY_get_size(key)) : 0; }

// Asks for the RSA private exponent, then for the EC private scalar; finding either one is enough.
// OpenSSL allocates the number it hands back, so it is cleared and freed here. A lookup that finds
// nothing may queue an error, which is dropped because a public key is an ordinary answer.
bool is_private(const EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  const bool has = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1 ||
                   EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1;
  BN_clear_free(d);
  ERR_clear_error();
  return has;
}

// The numbers are the client's hash types, so they cannot be renumbered freely. Type 7 has no
// entry and gives null like any unknown type.
const EVP_MD* hash_md(uint32_t t) {
  switch (t) {
    case 1: return EVP_md5();
    case 2: return EVP_sha1();
    case 3: return EVP_sha256();
    case 4: return EVP_sha384();
    case 5: return EVP_sha512();
    case 6: return EVP_sha224();
    case 8: return EVP_sha3_256();
    case 9: return EVP_sha3_384();
    case 10: return EVP_sha3_512();
    case 11: return EVP_sha3_224();
    default: return nullptr;
  }
}

// Runs in two stages, first setting up the operation and its padding, then processing the data. A
// setup failure gives kFunctionFailed, while a failure on the data gives a code that depends on
// the direction. p.salt_len is not used here; PSS has its own functions below.
std::expected<Bytes, uint32_t> rsa_run(EVP_PKEY* key, RsaOp op, const RsaParams& p, std::span<const uint8_t> in) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::unexpected(rc::kKeyTypeInconsistent);
  const bool needs_private = op == RsaOp::PrivateDecrypt || op == RsaOp::PrivateSign;
  if (needs_private && !is_private(key)) return std::unexpected(rc::kKeyTypeInconsistent);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return std::unexpected(rc::kFunctionFailed);
  int ok = 0;
  switch (op) {
    case RsaOp::PublicEncrypt: ok = EVP_PKEY_encrypt_init(ctx.get()); break;
    case RsaOp::PrivateDecrypt: ok = EVP_PKEY_decrypt_init(ctx.get()); break;
    case RsaOp::PrivateSign: ok = EVP_PKEY_sign_init(ctx.get()); break;
    case RsaOp::PublicRecover: ok = EVP_PKEY_verify_recover_init(ctx.get()); break;
  }
  // Padding can be set only after the init call above, since OpenSSL ties these settings to the
  // chosen operation.
  if (ok == 1) ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), p.padding);
  // Without a digest OpenSSL keeps its own OAEP default. When one is given it serves for both the
  // label hash and MGF1. No signature digest is set for PrivateSign, so the input is signed as it
  // stands, with no DigestInfo added.
  if (ok == 1 && p.padding == RSA_PKCS1_OAEP_PADDING && p.md) {
    ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), p.md);
    if (ok == 1) ok = EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), p.md);
  }
  if (ok != 1) {
    ERR_clear_error();
    return std::unexpected(rc::kFunctionFailed);
  }
  // The raw operations take a block of the modulus length: shorter input is a smaller number.
  Bytes block(in.begin(), in.end());
  const size_t k = rsa_bytes(key);
  // With a 2048-bit key k is 256, so a 3-byte input gets 253 zero bytes in front and keeps its
  // numeric value. Input longer than k is refused before the subtraction below could wrap.
  if (p.padding == RSA_NO_PADDING) {
    if (block.size() > k) return std::unexpected(kBadLength);
    block.insert(block.begin(), k - block.size(), 0);
  }
  Bytes out(std::max<size_t>(k, 1));
  // Goes in as the buffer's capacity and comes back as the length written. Decryption and recovery
  // with padding yield less than the modulus length, hence the resize at the end.
  size_t n = out.size();
  switch (op) {
    case RsaOp::PublicEncrypt: ok = EVP_PKEY_encrypt(ctx.get(), out.data(), &n, block.data(), block.size()); break;
    case RsaOp::PrivateDecrypt: ok = EVP_PKEY_decrypt(ctx.get(), out.data(), &n, block.data(), block.size()); break;
    case RsaOp::PrivateSign: ok = EVP_PKEY_sign(ctx.get(), out.data(), &n, block.data(), block.size()); break;
    case RsaOp::PublicRecover:
      ok = EVP_PKEY_verify_recover(ctx.get(), out.data(), &n, block.data(), block.size());
      break;
  }
  // The copy may hold plaintext, so it is wiped on success and failure alike.
  OPENSSL_cleanse(block.data(), block.size());
  if (ok != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    // Encryption and signing fail on the size or value of the input, so they report kBadLength;
    // decryption and recovery fail on what the block contains.
    return std::unexpected(op == RsaOp::PublicEncrypt || op == RsaOp::PrivateSign ? kBadLength : kBadPkcsData);
  }
  out.resize(n);
  return out;
}

// The digest must have exactly the length of md. Any OpenSSL failure after that is reported as
// kBadLength, the usual cause being a modulus too small for hash and salt: SHA-512 with a 64-byte
// salt needs 64 + 64 + 2 = 130 bytes, but a 1024-bit key offers 128.
std::expected<Bytes, uint32_t> rsa_pss_sign(EVP_PKEY* key, const EVP_MD* md, int salt_len,
                                            std::span<const uint8_t> digest) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || !is_private(key))
    return std::unexpected(rc::kKeyTypeInconsistent);
  if (!md || digest.size() != static_cast<size_t>(EVP_MD_get_size(md))) return std::unexpected(kBadLength);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  Bytes out(rsa_bytes(key));
  size_t n = out.size();
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), salt_len < 0 ? EVP_MD_get_size(md) : salt_len) != 1 ||
      EVP_PKEY_sign(ctx.get(), out.data(), &n, digest.data(), digest.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(kBadLength);
  }
  out.resize(n);
  return out;
}

// Uses the same settings as rsa_pss_sign, and the salt length must match the one used for signing.
// Once the key type and digest length have passed, every failure gives kSignatureMismatch, a
// malformed signature included.
uint32_t rsa_pss_verify(EVP_PKEY* key, const EVP_MD* md, int salt_len, std::span<const uint8_t> digest,
                        std::span<const uint8_t> sig) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return rc::kKeyTypeInconsistent;
  if (!md || digest.size() != static_cast<size_t>(EVP_MD_get_size(md))) return kBadLength;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) == 1 &&
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), salt_len < 0 ? EVP_MD_get_size(md) : salt_len) == 1 &&
                  EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  // Cleared in both cases, since a signature that does not verify may leave entries in the queue.
  ERR_clear_error();
  return ok ? rc::kOk : kSignatureMismatch;
}

// The identifiers are wire values. An unknown one gives nid 0 and L 0; a listed curve for which
// OpenSSL makes no group keeps its nid but has L 0.
CurveInfo curve_by_id(uint32_t id) {
  int nid = 0;
  switch (id) {
    case 0: nid = NID_X9_62_prime192v1; break;
    case 1: nid = NID_secp224r1; break;
    case 2: nid = NID_X9_62_prime256v1; break;
    case 3: nid = NID_secp384r1; break;
    case 4: nid = NID_secp521r1; break;
    case 16: nid = NID_brainpoolP192r1; break;
    case 17: nid = NID_brainpoolP224r1; break;
    case 18: nid = NID_brainpoolP256r1; break;
    case 19: nid = NID_brainpoolP384r1; break;
    case 22: nid = NID_brainpoolP160r1; break;
    case 23: nid = NID_brainpoolP320r1; break;
    case 24: nid = NID_brainpoolP512r1; break;
    case 32: nid = NID_secp192k1; break;
    case 33: nid = NID_secp224k1; break;
    case 34: nid = NID_secp256k1; break;
    case 130: nid = NID_X25519; break;
    case 258: nid = NID_ED25519; break;
    default: return {};
  }
  return {nid, prime_length_of_nid(nid)};
}

uint32_t prime_length_of_nid(int nid) {
  // These two have no EC_GROUP in OpenSSL, so they are answered before the lookup.
  if (nid == NID_X25519 || nid == NID_ED25519) return 32;
  const EC_GROUP* g = shared_group(nid);
  if (!g) {
    ERR_clear_error();
    return 0;
  }
  // Rounds the field size up to whole bytes: 521 bits give (521 + 7) / 8 = 66.
  return static_cast<uint32_t>((EC_GROUP_get_degree(g) + 7) / 8);
}

// Empty when the NID has no group, which includes X25519 and Ed25519.
Bytes ec_prime(int nid) {
  const EC_GROUP* g = shared_group(nid);
  Bn p(BN_new());
  if (!g || !p || EC_GROUP_get_curve(g, p.get(), nullptr, nullptr, nullptr) != 1) return {};
  return bn_bytes(p.get(), prime_length_of_nid(nid));
}

// Both inputs must lie on the curve, and the first one that fails decides the code. Equal points
// are allowed, as EC_POINT_add also handles doubling.
std::expected<Point, uint32_t> ec_add(int nid, const Point& a, const Point& b) {
  const EC_GROUP* g = shared_group(nid);
  BnCtx ctx(BN_CTX_new());
  if (!g || !ctx) return std::unexpected(kUnsupportedCurve);
  auto pa = point_of(g, a, ctx.get());
  if (!pa) return std::unexpected(pa.error());
  auto pb = point_of(g, b, ctx.get());
  if (!pb) return std::unexpected(pb.error());
  EcPoint r(EC_POINT_new(g));
  if (!r || EC_POINT_add(g, r.get(), pa->get(), pb->get(), ctx.get()) != 1) return std::unexpected(rc::kFunctionFailed);
  return affine(g, r.get(), ctx.get(), prime_length_of_nid(nid));
}

// The scalar is neither range-checked nor reduced beforehand. Zero or a multiple of the point's
// order leads to infinity, and so to kPointAtInfinity from affine.
std::expected<Point, uint32_t> ec_mul(int nid, std::span<const uint8_t> scalar, const Point& p) {
  const EC_GROUP* g = shared_group(nid);
  BnCtx ctx(BN_CTX_new());
  if (!g || !ctx) return std::unexpected(kUnsupportedCurve);
  auto pp = point_of(g, p, ctx.get());
  if (!pp) return std::unexpected(pp.error());
  Bn k = bn_of(scalar);
  EcPoint r(EC_POINT_new(g));
  if (!k || !r) return std::unexpected(rc::kFunctionFailed);
  // Asks OpenSSL for its constant-time paths, because the scalar may be a private key.
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  // The null argument is the generator's scalar: only k times the given point is computed.
  if (EC_POINT_mul(g, r.get(), nullptr, pp->get(), k.get(), ctx.get()) != 1) return std::unexpected(rc::kFunctionFailed);
  return affine(g, r.get(), ctx.get(), prime_length_of_nid(nid));
}

// OpenSSL takes X25519 values in little-endian order, so both inputs are reversed on the way in
// and the result on the way out. The base point u = 9 arrives as 31 zero bytes and 09, and is
// passed on with 09 first.
std::expected<Bytes, uint32_t> x25519_mul(std::span<const uint8_t> scalar_be, std::span<const uint8_t> u_be) {
  if (scalar_be.size() != 32 || u_be.size() != 32) return std::unexpected(kBadLength);
  uint8_t k[32], u[32];
  std::reverse_copy(scalar_be.begin(), scalar_be.end(), k);
  std::reverse_copy(u_be.begin(), u_be.end(), u);
  keys::PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k, 32));
  keys::PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u, 32));
  OPENSSL_cleanse(k, sizeof k);
  if (!priv || !peer) return std::unexpected(kBadPublicKey);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
  Bytes out(32);
  size_t n = 32;
  // OpenSSL refuses to derive an all-zero secret, which is what a peer value of small order
  // produces. That case is reported as kPointAtInfinity, as are other failures of this step.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32) {
    ERR_clear_error();
    return std::unexpected(kPointAtInfinity);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<Point> ec_public_point(const EVP_PKEY* key) {
  const int nid = keys::ec_nid(key);
  const Bytes pt = keys::ec_point(key);
  const uint32_t L = prime_length_of_nid(nid);
  // Only the uncompressed form is accepted: the byte 04, then x and y of L bytes each. For a
  // 256-bit curve that is 1 + 2 * 32 = 65 bytes.
  if (!nid || pt.size() != 1 + 2 * L || pt[0] != 4) return std::nullopt;
  return Point{Bytes(pt.begin() + 1, pt.begin() + 1 + L), Bytes(pt.begin() + 1 + L, pt.end())};
}

// Computes the signature by hand instead of calling OpenSSL's signer, so that the caller can
// supply the nonce k. With a given k the same digest and key always give the same signature; a k
// must never serve two different digests, as the private key could then be worked out.
std::expected<std::pair<Bytes, Bytes>, uint32_t> ecdsa_sign(const EVP_PKEY* key, std::span<const uint8_t> digest,
                                                            std::span<const uint8_t> k_given) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return std::unexpected(rc::kKeyTypeInconsistent);
  const int nid = keys::ec_nid(key);
  const EC_GROUP* g = shared_group(nid);
  BnCtx ctx(BN_CTX_new());
  BIGNUM* d_raw = nullptr;
  if (!g || !ctx || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d_raw) != 1) {
    ERR_clear_error();
    return std::unexpected(rc::kKeyTypeInconsistent);
  }
  // From here on the wrapper owns the private scalar that OpenSSL allocated, and clears it on each
  // return.
  Bn d(d_raw);
  const BIGNUM* n = EC_GROUP_get0_order(g);
  const uint32_t L = prime_length_of_nid(nid);
  // all_of is true for an empty span, so a missing k and an all-zero k both mean that one is
  // drawn.
  const bool draw = std::all_of(k_given.begin(), k_given.end(), [](uint8_t b) { return b == 0; });
  Bn e = digest_int(digest, n);
  Bn k(BN_secure_new()), r(BN_new()), s(BN_new()), kinv(BN_secure_new());
  EcPoint R(EC_POINT_new(g));
  if (!e || !k || !r || !s || !kinv || !R) return std::unexpected(rc::kFunctionFailed);
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  // A retry makes sense only with a fresh random k. A given k would fail in the same way each
  // time, so its degenerate cases return kInvalidInput below. The bound keeps the loop finite.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (draw) {
      if (BN_priv_rand_range(k.get(), n) != 1) return std::unexpected(rc::kFunctionFailed);
    } else if (!BN_bin2bn(k_given.data(), static_cast<int>(k_given.size()), k.get()) || BN_cmp(k.get(), n) >= 0) {
      return std::unexpected(rc::kInvalidInput);
    }
    if (BN_is_zero(k.get())) continue;
    // r is the x coordinate of k times the generator. It is an integer modulo the field prime and
    // may exceed n, so it is reduced.
    if (EC_POINT_mul(g, R.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(g, R.get(), r.get(), nullptr, ctx.get()) != 1 ||
        BN_nnmod(r.get(), r.get(), n, ctx.get()) != 1)
      return std::unexpected(rc::kFunctionFailed);
    if (BN_is_zero(r.get())) {
      if (!draw) return std::unexpected(rc::kInvalidInput);
      continue;
    }
    // s = k^-1 (e + r d) mod n
    if (!BN_mod_inverse(kinv.get(), k.get(), n, ctx.get()) || BN_mod_mul(s.get(), r.get(), d.get(), n, ctx.get()) != 1 ||
        BN_mod_add(s.get(), s.get(), e.get(), n, ctx.get()) != 1 ||
        BN_mod_mul(s.get(), s.get(), kinv.get(), n, ctx.get()) != 1)
      return std::unexpected(rc::kFunctionFailed);
    if (BN_is_zero(s.get())) {
      if (!draw) return std::unexpected(rc::kInvalidInput);
      continue;
    }
    return std::pair{bn_bytes(r.get(), L), bn_bytes(s.get(), L)};
  }
  return std::unexpected(rc::kFunctionFailed);
}

// Computes X = u1 G + u2 Q with u1 = e/s and u2 = r/s, and accepts when the x coordinate of X
// modulo n equals r. For a genuine signature s = (e + r d) / k, so u1 + u2 d = k and X is the
// signer's own point.
uint32_t ecdsa_verify(int nid, const Point& q, std::span<const uint8_t> digest, std::span<const uint8_t> r_b,
                      std::span<const uint8_t> s_b) {
  const EC_GROUP* g = shared_group(nid);
  BnCtx ctx(BN_CTX_new());
  if (!g || !ctx) return kUnsupportedCurve;
  auto Q = point_of(g, q, ctx.get());
  if (!Q) return Q.error();
  const BIGNUM* n = EC_GROUP_get0_order(g);
  Bn r = bn_of(r_b), s = bn_of(s_b), e = digest_int(digest, n);
  Bn w(BN_new()), u1(BN_new()), u2(BN_new()), v(BN_new());
  EcPoint X(EC_POINT_new(g));
  if (!r || !s || !e || !w || !u1 || !u2 || !v || !X) return rc::kFunctionFailed;
  // Both values must lie in 1 to n - 1. This comes before the inversion, as a zero s has no
  // inverse and would end as an internal failure instead of a mismatch.
  if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n) >= 0 || BN_cmp(s.get(), n) >= 0)
    return kSignatureMismatch;
  if (!BN_mod_inverse(w.get(), s.get(), n, ctx.get()) || BN_mod_mul(u1.get(), e.get(), w.get(), n, ctx.get()) != 1 ||
      BN_mod_mul(u2.get(), r.get(), w.get(), n, ctx.get()) != 1 ||
      EC_POINT_mul(g, X.get(), u1.get(), Q->get(), u2.get(), ctx.get()) != 1)
    return rc::kFunctionFailed;
  if (EC_POINT_is_at_infinity(g, X.get())) return kSignatureMismatch;
  if (EC_POINT_get_affine_coordinates(g, X.get(), v.get(), nullptr, ctx.get()) != 1 ||
      BN_nnmod(v.get(), v.get(), n, ctx.get()) != 1)
    return rc::kFunctionFailed;
  return BN_cmp(v.get(), r.get()) == 0 ? rc::kOk : kSignatureMismatch;
}

// Ed25519 on libgcrypt's curve arithmetic, so that the dom2 forms (context, pre-hash) can be
// computed from what the request carries, the pre-hash included.
namespace {

// Owns one libgcrypt integer. The explicit constructor takes over a value the caller would
// otherwise have to release, which may be null after a failed call. Copying is deleted because two
// owners would release it twice.
struct GMpi {
  gcry_mpi_t m = nullptr;
  GMpi() : m(gcry_mpi_new(0)) {}
  explicit GMpi(gcry_mpi_t v) : m(v) {}
  ~GMpi() {
    if (m) gcry_mpi_release(m);
  }
  GMpi(const GMpi&) = delete;
  GMpi& operator=(const GMpi&) = delete;
};
struct GPoint {
  gcry_mpi_point_t p = nullptr;
  GPoint() : p(gcry_mpi_point_new(0)) {}
  explicit GPoint(gcry_mpi_point_t v) : p(v) {}
  ~GPoint() {
    if (p) gcry_mpi_point_release(p);
  }
  GPoint(const GPoint&) = delete;
  GPoint& operator=(const GPoint&) = delete;
};
// Starts empty and is filled by gcry_mpi_ec_new through the address of c.
struct GCtx {
  gcry_ctx_t c = nullptr;
  ~GCtx() {
    if (c) gcry_ctx_release(c);
  }
};

// Little-endian bytes <-> integers, as Ed25519 encodes them.
gcry_mpi_t le_mpi(std::span<const uint8_t> b) {
  // libgcrypt's USG format is big-endian, so the bytes are reversed first: 01 02 becomes 0x0201.
  // The caller owns the result.
  Bytes t(b.rbegin(), b.rend());
  gcry_mpi_t m = nullptr;
  gcry_mpi_scan(&m, GCRYMPI_FMT_USG, t.data(), t.size(), nullptr);
  OPENSSL_cleanse(t.data(), t.size());
  return m;
}
Bytes mpi_le(gcry_mpi_t m, size_t n) {
  Bytes t(64, 0);
  size_t w = 0;
  gcry_mpi_print(GCRYMPI_FMT_USG, t.data(), t.size(), &w, m);
  Bytes out(n, 0);
  // The print leaves out leading zeros, so w can be less than n: 0x0102 prints as 01 02 and
  // becomes 02 01 followed by zeros. The values passed in are below the field prime or the group
  // order and fit in 32 bytes.
  for (size_t i = 0; i < w && i < n; ++i) out[i] = t[w - 1 - i];
  OPENSSL_cleanse(t.data(), t.size());
  return out;
}
Bytes encode(gcry_mpi_point_t p, gcry_ctx_t ctx) {
  GMpi x, y;
  gcry_mpi_ec_get_affine(x.m, y.m, p, ctx);
  Bytes out = mpi_le(y.m, 32);
  // y is below 2^255, so the top bit of the last byte is free to carry the parity of x.
  if (gcry_mpi_test_bit(x.m, 0)) out[31] |= 0x80;
  return out;
}
// A point from its 32-byte encoding, decoded as RFC 8032 (5.1.3) does, in an Ed25519 context; null
// when there is none: y not below p, no square root for x, or x = 0 with its sign bit set.
// (libgcrypt's own decoding of an EdDSA public key aborts the process on some 32-byte strings that
// encode no point, and a request may carry any.)
gcry_mpi_point_t decode(std::span<const uint8_t> enc, gcry_ctx_t ctx) {
  if (enc.size() != 32) return nullptr;
  Bytes yb(enc.begin(), enc.end());
  // The sign of x is taken out before y is compared with p; left in place, it would make a valid y
  // look too large.
  const bool x0 = (yb[31] & 0x80) != 0;
  yb[31] &= 0x7F;
  GMpi y(le_mpi(yb));
  GMpi p(gcry_mpi_ec_get_mpi("p", ctx, 1));
  if (!y.m || !p.m || gcry_mpi_cmp(y.m, p.m) >= 0) return nullptr;
  // d = -121665 / 121666 mod p.
  GMpi d, den, e, u, v, t, x, vx2;
  gcry_mpi_set_ui(den.m, 121666);
  if (!gcry_mpi_invm(den.m, den.m, p.m)) return nullptr;
  gcry_mpi_set_ui(t.m, 121665);
  gcry_mpi_sub(t.m, p.m, t.m);
  gcry_mpi_mulm(d.m, t.m, den.m, p.m);
  // u = y^2 - 1, v = d y^2 + 1.
  GMpi one;
  gcry_mpi_set_ui(one.m, 1);
  gcry_mpi_mulm(t.m, y.m, y.m, p.m);
  gcry_mpi_subm(u.m, t.m, one.m, p.m);
  gcry_mpi_mulm(v.m, d.m, t.m, p.m);
  gcry_mpi_addm(v.m, v.m, one.m, p.m);
  // x = u v^3 (u v^7)^((p - 5) / 8).
  gcry_mpi_sub_ui(e.m, p.m, 5);
  // p leaves remainder 5 modulo 8, so the division by 8 is exact.
  gcry_mpi_rshift(e.m, e.m, 3);
  GMpi v3, uv7;
  // v^3 is built first and used twice: v^7 is v^3 * v^3 * v. This form yields the candidate root
  // of u/v with a single exponentiation and no separate inversion.
  gcry_mpi_mulm(v3.m, v.m, v.m, p.m);
  gcry_mpi_mulm(v3.m, v3.m, v.m, p.m);
  gcry_mpi_mulm(uv7.m, v3.m, v3.m, p.m);
  gcry_mpi_mulm(uv7.m, uv7.m, v.m, p.m);
  gcry_mpi_mulm(uv7.m, uv7.m, u.m, p.m);
  gcry_mpi_powm(x.m, uv7.m, e.m, p.m);
  gcry_mpi_mulm(x.m, x.m, v3.m, p.m);
  gcry_mpi_mulm(x.m, x.m, u.m, p.m);
  // v x^2 is u, or -u (then x times 2^((p - 1) / 4)), or there is no root.
  gcry_mpi_mulm(vx2.m, x.m, x.m, p.m);
  gcry_mpi_mulm(vx2.m, vx2.m, v.m, p.m);
  if (gcry_mpi_cmp(vx2.m, u.m) != 0) {
    // A sum of zero means v x^2 = -u. Multiplying x by a square root of -1 then corrects the sign;
    // any other sum means that no point has this y.
    gcry_mpi_addm(t.m, vx2.m, u.m, p.m);
    if (gcry_mpi_cmp_ui(t.m, 0) != 0) return nullptr;
    GMpi two, root;
    gcry_mpi_set_ui(two.m, 2);
    gcry_mpi_sub_ui(e.m, p.m, 1);
    gcry_mpi_rshift(e.m, e.m, 2);
    gcry_mpi_powm(root.m, two.m, e.m, p.m);
    gcry_mpi_mulm(x.m, x.m, root.m, p.m);
  }
  if (gcry_mpi_cmp_ui(x.m, 0) == 0 && x0) return nullptr;
  // p is odd, so p - x has the opposite parity to x and is the other root.
  if ((gcry_mpi_test_bit(x.m, 0) != 0) != x0) gcry_mpi_sub(x.m, p.m, x.m);
  // A null first argument makes libgcrypt allocate the point, which the caller must release.
  return gcry_mpi_point_set(nullptr, x.m, y.m, one.m);
}
// SHA-512 of the parts, reduced modulo the group order.
gcry_mpi_t hash_mod(std::initializer_list<std::span<const uint8_t>> parts, gcry_mpi_t order) {
  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA512, GCRY_MD_FLAG_SECURE) != 0) return nullptr;
  for (auto p : parts) gcry_md_write(md, p.data(), p.size());
  // The digest lies inside the hash handle, so it has to be turned into an integer before the
  // handle is closed.
  gcry_mpi_t v = le_mpi(std::span<const uint8_t>(gcry_md_read(md, 0), 64));
  gcry_md_close(md);
  gcry_mpi_mod(v, v, order);
  return v;
}

}  // namespace

std::optional<Bytes> ed25519_public(const EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return std::nullopt;
  Bytes pub(32);
  size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &n) != 1 || n != 32) return std::nullopt;
  return pub;
}

// Signs deterministically: the nonce r comes from the key's hash and the message, not from a
// random source. For the pre-hashed form the caller passes the hash as msg, and dom2 must be the
// same here as in ed25519_verify. An empty dom2 adds nothing to the hashes.
std::expected<Bytes, uint32_t> ed25519_sign(const EVP_PKEY* key, std::span<const uint8_t> dom2,
                                            std::span<const uint8_t> msg) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return std::unexpected(rc::kKeyTypeInconsistent);
  uint8_t seed[32];
  size_t n = sizeof seed;
  if (EVP_PKEY_get_raw_private_key(key, seed, &n) != 1 || n != 32) {
    ERR_clear_error();
    return std::unexpected(rc::kKeyTypeInconsistent);
  }
  auto pub = ed25519_public(key);
  if (!pub) return std::unexpected(rc::kKeyTypeInconsistent);
  gcrypt_ready();
  uint8_t h[64];
  gcry_md_hash_buffer(GCRY_MD_SHA512, h, seed, 32);
  OPENSSL_cleanse(seed, sizeof seed);
  // The lower half of the hash becomes the secret scalar: its low three bits are cleared to make
  // it a multiple of 8, bit 255 is cleared and bit 254 set. A first byte of FF becomes F8, and a
  // last byte of 80 becomes 40.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  GCtx ctx;
  if (gcry_mpi_ec_new(&ctx.c, nullptr, "Ed25519") != 0) return std::unexpected(rc::kFunctionFailed);
  GPoint G(gcry_mpi_ec_get_point("g", ctx.c, 1));
  GMpi order(gcry_mpi_ec_get_mpi("n", ctx.c, 1));
  GMpi a(le_mpi(std::span<const uint8_t>(h, 32)));
  // The upper half of the hash is the secret prefix of the nonce, so h can be wiped only after
  // this line.
  GMpi r(hash_mod({dom2, std::span<const uint8_t>(h + 32, 32), msg}, order.m));
  OPENSSL_cleanse(h, sizeof h);
  if (!G.p || !order.m || !a.m || !r.m) return std::unexpected(rc::kFunctionFailed);
  GPoint R;
  gcry_mpi_ec_mul(R.p, r.m, G.p, ctx.c);
  const Bytes Rb = encode(R.p, ctx.c);
  GMpi k(hash_mod({dom2, Rb, *pub, msg}, order.m));
  GMpi S;
  // S = r + k a modulo the order, where k binds the nonce point, the public key and the message
  // together.
  gcry_mpi_mulm(S.m, k.m, a.m, order.m);
  gcry_mpi_addm(S.m, S.m, r.m, order.m);
  Bytes sig = Rb;
  const Bytes Sb = mpi_le(S.m, 32);
  sig.insert(sig.end(), Sb.begin(), Sb.end());
  return sig;
}

// Checks that S G = R + k A. A public key that encodes no point gives kBadPublicKey, while an
// undecodable R counts as a mismatch because it belongs to the signature.
uint32_t ed25519_verify(std::span<const uint8_t> pub, std::span<const uint8_t> dom2, std::span<const uint8_t> msg,
                        std::span<const uint8_t> sig) {
  if (pub.size() != 32 || sig.size() != 64) return kBadLength;
  gcrypt_ready();
  GCtx ctx;
  if (gcry_mpi_ec_new(&ctx.c, nullptr, "Ed25519") != 0) return rc::kFunctionFailed;
  GPoint A(decode(pub, ctx.c));
  if (!A.p) return kBadPublicKey;
  GPoint R(decode(sig.first(32), ctx.c));
  if (!R.p) return kSignatureMismatch;
  GPoint G(gcry_mpi_ec_get_point("g", ctx.c, 1));
  GMpi order(gcry_mpi_ec_get_mpi("n", ctx.c, 1));
  GMpi S(le_mpi(sig.subspan(32)));
  // S plus the order would satisfy the same equation, so without this test one signature could be
  // rewritten into a second valid one.
  if (gcry_mpi_cmp(S.m, order.m) >= 0) return kSignatureMismatch;
  GMpi k(hash_mod({dom2, sig.first(32), pub, msg}, order.m));
  GPoint sB, kA, rhs;
  gcry_mpi_ec_mul(sB.p, S.m, G.p, ctx.c);
  gcry_mpi_ec_mul(kA.p, k.m, A.p, ctx.c);
  gcry_mpi_ec_add(rhs.p, R.p, kA.p, ctx.c);
  // The points are held in projective form, where one point has many representations, so their
  // encodings are compared instead.
  return encode(sB.p, ctx.c) == encode(rhs.p, ctx.c) ? rc::kOk : kSignatureMismatch;
}

}  // namespace hsm_sim::pk
