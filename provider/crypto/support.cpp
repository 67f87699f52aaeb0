/*
 * Converts between OpenSSL big numbers and byte buffers, checks the kind of a key, and renders
 * values as error arguments. The conversions and the key check report failure as null or false. An
 * oversized input or a key of the wrong kind also queues an OpenSSL error, while a number too long
 * for its padded width queues none.
 */
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <string>

#include "crypto/internal.h"
#include "orvelant/crypto/plain_error.h"

namespace orvelant::crypto {

core::Arg nid_arg(int nid) { return core::Arg::name("Nid(" + std::to_string(nid) + ")"); }

core::Arg byte_list_arg(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return core::Arg::name(out + "]");
}

namespace detail {

BignumPtr bn_from_bytes(std::span<const uint8_t> big_endian, bool secret) {
  if (big_endian.size() > static_cast<size_t>(INT_MAX)) {
    ERR_raise(ERR_LIB_BN, BN_R_BIGNUM_TOO_LONG);
    return nullptr;
  }
  // A secret number asks for OpenSSL's secure heap, which is used where one is set up.
  BignumPtr n(secret ? BN_secure_new() : BN_new());
  if (!n) return nullptr;
  if (BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), n.get()) == nullptr) {
    return nullptr;
  }
  return n;
}

std::vector<uint8_t> bn_to_bytes(const BIGNUM* n) {
  // The length is minimal: 256 gives the two bytes 1, 0, and zero gives an empty vector. Use
  // bn_to_padded where the width is fixed.
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(n)));
  if (!out.empty()) BN_bn2bin(n, out.data());
  return out;
}

util::SecureBytes bn_to_secure_bytes(const BIGNUM* n) {
  util::SecureBytes out(static_cast<size_t>(BN_num_bytes(n)));
  if (!out.empty()) BN_bn2bin(n, out.data());
  return out;
}

template <typename Vec>
bool bn_to_padded_into(const BIGNUM* n, size_t length, Vec& out) {
  // A number that does not fit is refused before `out` is touched.
  if (length > static_cast<size_t>(INT_MAX) || static_cast<size_t>(BN_num_bytes(n)) > length) {
    return false;
  }
  // Leading zeros fill the width: 65537 with length 4 becomes 0, 1, 0, 1.
  out.assign(length, 0);
  return BN_bn2binpad(n, out.data(), static_cast<int>(length)) == static_cast<int>(length);
}

bool bn_to_padded(const BIGNUM* n, size_t length, std::vector<uint8_t>& out) {
  return bn_to_padded_into(n, length, out);
}

bool bn_to_padded(const BIGNUM* n, size_t length, util::SecureBytes& out) {
  return bn_to_padded_into(n, length, out);
}

void clear_openssl_errors() { ERR_clear_error(); }

EvpPkeyPtr only_kind(EvpPkeyPtr key, KeyKind kind) {
  // A null key passes through without a further error being queued.
  if (!key) return key;
  switch (kind) {
    // RSA-PSS keys carry the same numbers.
    case KeyKind::Rsa:
      if (EVP_PKEY_is_a(key.get(), "RSA") == 1 || EVP_PKEY_is_a(key.get(), "RSA-PSS") == 1) return key;
      ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY);
      return nullptr;
    case KeyKind::Ec:
      if (EVP_PKEY_is_a(key.get(), "EC") == 1) return key;
      ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_A_EC_KEY);
      return nullptr;
  }
  return nullptr;
}

}  // namespace detail
}  // namespace orvelant::crypto
