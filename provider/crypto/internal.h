// Helpers shared by the host encodings (private to provider/crypto).
//
// The functions that return an OpenSSL object give nullptr on failure and leave OpenSSL's reason
// on the thread's error queue, so that the caller captures it into its own error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <expected>
#include <optional>

#include "orvelant/crypto/ossl.h"
#include "orvelant/crypto/rsa_keys.h"
#include "orvelant/util/secure_bytes.h"

namespace orvelant::crypto::detail {

// A big number from big-endian bytes. Secret numbers live in the secure heap where OpenSSL has
// one; every BignumPtr is wiped when freed.
BignumPtr bn_from_bytes(std::span<const uint8_t> big_endian, bool secret = false);
// Big-endian bytes of minimal length (zero: empty).
std::vector<uint8_t> bn_to_bytes(const BIGNUM* n);
util::SecureBytes bn_to_secure_bytes(const BIGNUM* n);
// Left-padded to exactly `length` bytes; false when the number does not fit.
bool bn_to_padded(const BIGNUM* n, size_t length, std::vector<uint8_t>& out);
bool bn_to_padded(const BIGNUM* n, size_t length, util::SecureBytes& out);

// Discards whatever libcrypto left on this thread's error queue.
void clear_openssl_errors();
enum class KeyKind : uint8_t { Rsa, Ec };
// The decoded key when it is of the wanted kind; otherwise nothing, with "expecting an RSA key"
// or "expecting an EC key" queued (a key that failed to decode stays nothing).
EvpPkeyPtr only_kind(EvpPkeyPtr key, KeyKind kind);

// Keys as EVP_PKEY (the one place where EC keys are built and checked).
//
// An EC key on a named curve from its group, its public point and, for a private key, its scalar.
// The point must lie on the curve.
EvpPkeyPtr ec_pkey_from_point(int nid, const EC_GROUP* group, const EC_POINT* point,
                              const BIGNUM* private_scalar = nullptr);
// A point from affine coordinates that is a valid public key of the curve: each coordinate below
// the field prime, the point on the curve, not at infinity and of the group's order.
EcPointPtr ec_point_from_affine(int nid, const EC_GROUP* group, const BIGNUM* x, const BIGNUM* y);
// The full key check: a public key is on the curve, not at infinity and of the group's order; a
// private scalar lies in [1, order) and gives the public point.
bool ec_pkey_check(EVP_PKEY* pkey, bool with_private);
// The NID of an EC key's named curve: 0 when the key carries explicit
// domain parameters or no curve name.
int ec_pkey_curve_nid(const EVP_PKEY* pkey);
// The X.509 SubjectPublicKeyInfo DER of a key (nothing on failure).
std::vector<uint8_t> pkey_to_spki_der(const EVP_PKEY* pkey);

// An RSA key from its numbers: a public key when `d` is null; the CRT values may be null.
EvpPkeyPtr rsa_pkey_from_numbers(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d,
                                 std::span<const BIGNUM* const> crt = {});
// The CRT values of a private key from its five numbers p, q, dmp1, dmq1, iqmp (null: absent):
// nothing when all five are absent, else all five, else the index of the first absent one.
std::expected<std::optional<rsa::RsaCrtValues>, size_t> crt_values(
    std::span<const BIGNUM* const, 5> numbers);

// A key of `key_type` ("RSA", "EC") from PKCS #8 PrivateKeyInfo DER, or a key from
// SubjectPublicKeyInfo DER.
EvpPkeyPtr pkey_from_pkcs8(std::span<const uint8_t> der, const char* key_type);
EvpPkeyPtr pkey_from_spki(std::span<const uint8_t> der);

// One number of a key (OSSL_PKEY_PARAM_*); null when the key has none.
BignumPtr pkey_bn_param(const EVP_PKEY* pkey, const char* name);

}  // namespace orvelant::crypto::detail
