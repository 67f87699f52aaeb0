// The simulated HSM's public-key engine, shared by the RSA, EC/EdDSA and generic signature
// families: key lookup for a command, RSA operations, elliptic-curve arithmetic and ECDSA on
// OpenSSL, Ed25519 (pure, pre-hashed and with a context) on libgcrypt, and the reply forms of the
// cryptographic commands (no ResponseHeader: the outputs follow each other).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "commands.h"
#include "key_store.h"

namespace hsm_sim::pk {

using Bytes = std::vector<uint8_t>;

// Codes of the cryptographic engine.
inline constexpr uint32_t kPointAtInfinity = 0x06;
inline constexpr uint32_t kUnsupportedCurve = 0x08;
inline constexpr uint32_t kUnsupportedPrime = 0x09;
inline constexpr uint32_t kBadLength = 0x0F;
inline constexpr uint32_t kSignatureMismatch = 0x12;
inline constexpr uint32_t kBadPkcsData = 0x1B;
inline constexpr uint32_t kBadPublicKey = 0x28;
inline constexpr uint32_t kPointNotOnCurve = 0x41;
inline constexpr uint32_t kKeySanityOk = 0x123;

// The key a command names, checked for the caller (the command's session).
std::expected<keys::KeyObject*, uint32_t> key_for(NodeState& st, const Command& c, uint64_t handle);
// The first 8 input bytes as a big-endian key handle.
std::optional<uint64_t> key_handle_at(std::span<const uint8_t> data, size_t offset);

// Replies of the cryptographic commands.
Reply answer(uint32_t code, Bytes data = {});
// A big-endian 16-bit length, then the result; RET_RESULT_SIZE with the length alone when the
// result does not fit the requested length.
Reply length_prefixed(const Command& c, std::span<const uint8_t> result);

// RSA. Every operation works on the whole modulus length; `ok` false with a code on failure.
enum class RsaOp { PublicEncrypt, PrivateDecrypt, PrivateSign, PublicRecover };
struct RsaParams {
  int padding = 0;               // RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING, RSA_NO_PADDING ...
  const EVP_MD* md = nullptr;    // OAEP/PSS hash (also MGF1)
  int salt_len = -1;             // PSS: -1 the hash length
};
std::expected<Bytes, uint32_t> rsa_run(EVP_PKEY* key, RsaOp op, const RsaParams& p, std::span<const uint8_t> in);
// PSS signature over a digest and its verification.
std::expected<Bytes, uint32_t> rsa_pss_sign(EVP_PKEY* key, const EVP_MD* md, int salt_len,
                                            std::span<const uint8_t> digest);
uint32_t rsa_pss_verify(EVP_PKEY* key, const EVP_MD* md, int salt_len, std::span<const uint8_t> digest,
                        std::span<const uint8_t> sig);
size_t rsa_bytes(const EVP_PKEY* key);
bool is_private(const EVP_PKEY* key);
// The digest of a hash type of the client library (1-11), null for others.
const EVP_MD* hash_md(uint32_t hash_type);

// Elliptic curves by the client library's curve identifier (see README: the simulator's choice
// beyond 0-4). nid 0 when unknown.
struct CurveInfo {
  int nid = 0;
  uint32_t L = 0;
};
CurveInfo curve_by_id(uint32_t id);
uint32_t prime_length_of_nid(int nid);

// Point arithmetic on affine big-endian coordinates of length L.
struct Point {
  Bytes x, y;
};
std::expected<Point, uint32_t> ec_add(int nid, const Point& a, const Point& b);
std::expected<Point, uint32_t> ec_mul(int nid, std::span<const uint8_t> scalar, const Point& p);
// The curve's prime as L big-endian bytes.
Bytes ec_prime(int nid);
// X25519 on big-endian values (the wire form of this family).
std::expected<Bytes, uint32_t> x25519_mul(std::span<const uint8_t> scalar_be, std::span<const uint8_t> u_be);

// ECDSA over a digest: r and s of L bytes each. An empty or all-zero k draws one.
std::expected<std::pair<Bytes, Bytes>, uint32_t> ecdsa_sign(const EVP_PKEY* key, std::span<const uint8_t> digest,
                                                            std::span<const uint8_t> k);
uint32_t ecdsa_verify(int nid, const Point& q, std::span<const uint8_t> digest, std::span<const uint8_t> r,
                      std::span<const uint8_t> s);
std::optional<Point> ec_public_point(const EVP_PKEY* key);

// Ed25519 (RFC 8032): dom2 is empty for pure Ed25519, else the 34+ bytes of the dom2 prefix.
std::expected<Bytes, uint32_t> ed25519_sign(const EVP_PKEY* key, std::span<const uint8_t> dom2,
                                            std::span<const uint8_t> msg);
uint32_t ed25519_verify(std::span<const uint8_t> pub, std::span<const uint8_t> dom2, std::span<const uint8_t> msg,
                        std::span<const uint8_t> sig);
std::optional<Bytes> ed25519_public(const EVP_PKEY* key);

}  // namespace hsm_sim::pk
