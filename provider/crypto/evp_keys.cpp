// EC and RSA keys as EVP_PKEY objects, built from their numbers through the provider interface
// (EVP_PKEY_fromdata) and checked with EVP_PKEY_public_check / EVP_PKEY_check, which make the
// same checks as the low-level EC_KEY_check_key: for a public key the point is on the curve, not
// at infinity and of the group's order; for a private key also 1 <= scalar < order and the public
// point equals scalar x G.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <climits>
#include <string_view>

#include "crypto/internal.h"

namespace orvelant::crypto::detail {

namespace {

EvpPkeyPtr from_params(const char* type, int selection, OSSL_PARAM_BLD* bld) {
  OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) {
    EVP_PKEY_free(raw);
    return nullptr;
  }
  return EvpPkeyPtr(raw);
}

}  // namespace

EvpPkeyPtr ec_pkey_from_point(int nid, const EC_GROUP* group, const EC_POINT* point,
                              const BIGNUM* private_scalar) {
  const char* name = OBJ_nid2sn(nid);
  if (name == nullptr) return nullptr;
  const size_t length =
      EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
  if (length == 0) return nullptr;
  std::vector<uint8_t> encoded(length);
  if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, encoded.data(), length,
                         nullptr) != length) {
    return nullptr;
  }
  OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(),
                                       encoded.size()) != 1 ||
      (private_scalar != nullptr &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, private_scalar) != 1)) {
    return nullptr;
  }
  return from_params("EC", private_scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                     bld.get());
}

EcPointPtr ec_point_from_affine(int nid, const EC_GROUP* group, const BIGNUM* x, const BIGNUM* y) {
  BnCtxPtr ctx(BN_CTX_new());
  BignumPtr p(BN_new());
  if (!ctx || !p || EC_GROUP_get_curve(group, p.get(), nullptr, nullptr, ctx.get()) != 1) {
    return nullptr;
  }
  // Setting the coordinates reduces them modulo p; a coordinate at or above p is not the point's.
  if (BN_is_negative(x) || BN_is_negative(y) || BN_cmp(x, p.get()) >= 0 || BN_cmp(y, p.get()) >= 0) {
    ERR_raise(ERR_LIB_EC, EC_R_COORDINATES_OUT_OF_RANGE);
    return nullptr;
  }
  EcPointPtr point(EC_POINT_new(group));
  if (!point || EC_POINT_set_affine_coordinates(group, point.get(), x, y, ctx.get()) != 1) {
    return nullptr;
  }
  EvpPkeyPtr key = ec_pkey_from_point(nid, group, point.get());
  if (!key || !ec_pkey_check(key.get(), false)) return nullptr;
  return point;
}

bool ec_pkey_check(EVP_PKEY* pkey, bool with_private) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return false;
  return (with_private ? EVP_PKEY_check(ctx.get()) : EVP_PKEY_public_check(ctx.get())) == 1;
}

int ec_pkey_curve_nid(const EVP_PKEY* pkey) {
  char text[80] = {};
  size_t length = 0;
  // OpenSSL names a group decoded from explicit parameters after the built-in curve they match;
  // such a key still carries no curve name of its own.
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_ENCODING, text, sizeof text,
                                     &length) == 1 &&
      std::string_view(text) == OSSL_PKEY_EC_ENCODING_EXPLICIT) {
    return NID_undef;
  }
  if (EVP_PKEY_get_group_name(pkey, text, sizeof text, &length) != 1) {
    ERR_clear_error();
    return NID_undef;
  }
  int nid = OBJ_sn2nid(text);
  if (nid == NID_undef) nid = EC_curve_nist2nid(text);
  ERR_clear_error();
  return nid;
}

std::vector<uint8_t> pkey_to_spki_der(const EVP_PKEY* pkey) {
  const int length = i2d_PUBKEY(pkey, nullptr);
  if (length <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(length));
  unsigned char* p = out.data();
  if (i2d_PUBKEY(pkey, &p) != length) return {};
  return out;
}

EvpPkeyPtr rsa_pkey_from_numbers(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d,
                                 std::span<const BIGNUM* const> crt) {
  static constexpr const char* kCrtNames[] = {
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,
      OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
      OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
  };
  OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) != 1 ||
      (d != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d) != 1)) {
    return nullptr;
  }
  for (size_t i = 0; i < crt.size() && i < std::size(kCrtNames); ++i) {
    if (crt[i] != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), kCrtNames[i], crt[i]) != 1) {
      return nullptr;
    }
  }
  return from_params("RSA", d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
}

std::expected<std::optional<rsa::RsaCrtValues>, size_t> crt_values(
    std::span<const BIGNUM* const, 5> numbers) {
  size_t present = 0;
  for (const BIGNUM* n : numbers) present += n != nullptr ? 1 : 0;
  if (present == 0) return std::nullopt;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i] == nullptr) return std::unexpected(i);
  }
  return rsa::RsaCrtValues{bn_to_secure_bytes(numbers[0]), bn_to_secure_bytes(numbers[1]),
                           bn_to_secure_bytes(numbers[2]), bn_to_secure_bytes(numbers[3]),
                           bn_to_secure_bytes(numbers[4])};
}

// Straight from the caller's buffer through the decoders of the one key type: the road on which
// OpenSSL copies the private key least. (Parsing the PrivateKeyInfo first and handing it to
// EVP_PKCS82PKEY encodes it again and runs every decoder; each leaves unwiped copies behind.
// The decoders still read the DER into buffers of their own, which OpenSSL frees unwiped.)
EvpPkeyPtr pkey_from_pkcs8(std::span<const uint8_t> der, const char* key_type) {
  if (der.empty()) return nullptr;
  EVP_PKEY* raw = nullptr;
  OsslDecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "PrivateKeyInfo", key_type, EVP_PKEY_KEYPAIR,
                                                      nullptr, nullptr));
  const unsigned char* p = der.data();
  size_t left = der.size();
  const bool decoded = ctx && OSSL_DECODER_from_data(ctx.get(), &p, &left) == 1;
  EvpPkeyPtr key(raw);
  return decoded ? std::move(key) : nullptr;
}

EvpPkeyPtr pkey_from_spki(std::span<const uint8_t> der) {
  if (der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der.data();
  return EvpPkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

BignumPtr pkey_bn_param(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) {
    BN_clear_free(raw);
    ERR_clear_error();
    return nullptr;
  }
  return BignumPtr(raw);
}

}  // namespace orvelant::crypto::detail
