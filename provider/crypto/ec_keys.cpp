/*
 * Turns DER-encoded EC keys and curve OIDs into the provider's own key and parameter structures. A
 * key is parsed by libcrypto, its curve is matched to a supported one, and its numbers are then
 * copied out as bytes. Private keys and bare OIDs both end in the same group reader, which
 * collects the domain parameters of the built-in curve. Each failing step maps to its own error
 * value and ends the call, so no partly filled result is returned.
 */
#include "orvelant/crypto/ec_keys.h"

#include <openssl/core_names.h>

#include "crypto/internal.h"
#include "orvelant/util/slice.h"

namespace orvelant::crypto::ec {

namespace {

// The provider curve of a key, or the reason text why it has none.
std::expected<CurveId, std::string> curve_of(const EVP_PKEY* key) {
  // Two different failures share the string error: a key whose curve cannot be named at all, and a
  // key on a named curve that the provider's table lacks. Both callers pass the text on as the
  // reason of UnsupportedCurve.
  const int nid = detail::ec_pkey_curve_nid(key);
  if (nid == NID_undef) return std::unexpected(std::string(kCurveUndetermined));
  auto curve = curve_id_from_nid(nid);
  if (!curve) return std::unexpected(curve.error().display());
  return *curve;
}

}  // namespace

std::expected<EcPublicKey, EcPublicKeyFromDerEncodedBytesError> EcPublicKey::from_der_encoded_bytes(
    std::span<const uint8_t> der) {
  using E = EcPublicKeyFromDerEncodedBytesError;
  // One null check covers both the parse and the restriction to EC keys, so either failure is
  // reported as Decode.
  EvpPkeyPtr key = detail::only_kind(detail::pkey_from_spki(der), detail::KeyKind::Ec);
  if (!key) return std::unexpected(E(E::Kind::Decode, {OpenSslErrors::capture()}));
  auto curve = curve_of(key.get());
  if (!curve) return std::unexpected(E(E::Kind::UnsupportedCurve, {curve.error()}));
  // The affine coordinates are asked for by name as separate numbers, so the form in which the
  // point was encoded in the input does not matter here.
  BignumPtr x = detail::pkey_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X);
  BignumPtr y = detail::pkey_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!x || !y) return std::unexpected(E(E::Kind::Coordinates, {OpenSslErrors::capture()}));
  return EcPublicKey{*curve, {detail::bn_to_bytes(x.get()), detail::bn_to_bytes(y.get())}};
}

std::expected<EcPrivateKey, EcPrivateKeyFromPkcs8EncodedBytesError>
EcPrivateKey::from_pkcs8_encoded_bytes(std::span<const uint8_t> der) {
  using E = EcPrivateKeyFromPkcs8EncodedBytesError;
  // Same pattern as for public keys: parsing and the check of the key kind share the null test
  // below.
  EvpPkeyPtr key = detail::only_kind(detail::pkey_from_pkcs8(der, "EC"), detail::KeyKind::Ec);
  if (!key) return std::unexpected(E(E::Kind::Decode, {OpenSslErrors::capture()}));
  auto curve = curve_of(key.get());
  if (!curve) return std::unexpected(E(E::Kind::UnsupportedCurve, {curve.error()}));
  // The key lies on the named curve, whose built-in group has the same parameters.
  EcGroupPtr group(EC_GROUP_new_by_curve_name(curve_nid(*curve)));
  if (!group) return std::unexpected(E(E::Kind::Decode, {OpenSslErrors::capture()}));
  // The parameters come from the named curve's group and not from the key object, so two keys on
  // one curve get equal parameters.
  auto parameters = EcParameterWrapper::from_ec_group(group.get());
  if (!parameters) return std::unexpected(E(E::Kind::Parameters, {parameters.error()}));
  // The scalar is fetched last, after the steps that can fail for reasons other than the key
  // itself, and goes out through bn_to_secure_bytes, unlike the public numbers.
  BignumPtr scalar = detail::pkey_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  if (!scalar) return std::unexpected(E(E::Kind::Decode, {OpenSslErrors::capture()}));
  return EcPrivateKey{std::move(*parameters), detail::bn_to_secure_bytes(scalar.get()), *curve};
}

std::expected<EcParameterWrapper, EcParameterFromOIDError> EcParameterWrapper::from_ec_param(
    std::span<const uint8_t> oid) {
  using E = EcParameterFromOIDError;
  // The OID is resolved in two steps, first to a CurveId and then to a NID. InvalidOid therefore
  // means that the table has no such curve, and InvalidNid that libcrypto could not build a group
  // for a curve the table does have.
  const auto curve = curve_id_from_ec_params(oid);
  if (!curve) return std::unexpected(E(E::Kind::InvalidOid, {byte_list_arg(oid)}));
  EcGroupPtr group(EC_GROUP_new_by_curve_name(curve_nid(*curve)));
  if (!group) {
    return std::unexpected(
        E(E::Kind::InvalidNid, {nid_arg(curve_nid(*curve)), OpenSslErrors::capture()}));
  }
  auto parameters = from_ec_group(group.get());
  if (!parameters) return std::unexpected(E(E::Kind::Parameters, {parameters.error()}));
  return EcParameterWrapper(std::move(*parameters));
}

std::expected<core::EcParameter, EcParameterFromEcGroupError> EcParameterWrapper::from_ec_group(
    const EC_GROUP* group) {
  using E = EcParameterFromEcGroupError;
  using K = E::Kind;
  BignumPtr p(BN_new()), a(BN_new()), b(BN_new()), cofactor(BN_new()), order(BN_new()),
      gx(BN_new()), gy(BN_new());
  if (!p || !a || !b || !cofactor || !order || !gx || !gy) {
    return std::unexpected(E(K::BigNum, {OpenSslErrors::capture()}));
  }
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) return std::unexpected(E(K::BigNumContext, {OpenSslErrors::capture()}));
  if (EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx.get()) != 1) {
    return std::unexpected(E(K::CurveComponents, {OpenSslErrors::capture()}));
  }
  // A failed cofactor read reports as a failed order read.
  if (EC_GROUP_get_cofactor(group, cofactor.get(), ctx.get()) != 1) {
    return std::unexpected(E(K::Order, {OpenSslErrors::capture()}));
  }
  const std::vector<uint8_t> cofactor_bytes = detail::bn_to_bytes(cofactor.get());
  // The output holds the cofactor in a single byte, so a longer one is refused and not cut down. A
  // cofactor of 256 would need two bytes and fail here.
  if (cofactor_bytes.size() != 1) {
    return std::unexpected(E(K::CofactorConversion, {byte_list_arg(cofactor_bytes)}));
  }
  if (EC_GROUP_get_order(group, order.get(), ctx.get()) != 1) {
    return std::unexpected(E(K::Order, {OpenSslErrors::capture()}));
  }
  // The generator belongs to the group and must not be freed, hence the raw pointer. A group
  // without one gives null, which is tested before the coordinates are read.
  const EC_POINT* generator = EC_GROUP_get0_generator(group);
  if (generator == nullptr ||
      EC_POINT_get_affine_coordinates(group, generator, gx.get(), gy.get(), ctx.get()) != 1) {
    return std::unexpected(E(K::GeneratorCoordinates, {OpenSslErrors::capture()}));
  }
  // The seed is optional in a curve's definition. Without one, OpenSSL gives a null pointer and a
  // length of 0, and get_vec receives the two together.
  auto seed = util::get_vec(EC_GROUP_get0_seed(group), EC_GROUP_get_seed_len(group));
  if (!seed) return std::unexpected(E(K::Seed, {seed.error().display()}));

  // The result is filled in only now, when every read that can fail has succeeded.
  core::EcParameter out;
  out.seed = std::move(*seed);
  out.p = detail::bn_to_bytes(p.get());
  out.a = detail::bn_to_bytes(a.get());
  out.b = detail::bn_to_bytes(b.get());
  out.order = detail::bn_to_bytes(order.get());
  out.cofactor = cofactor_bytes[0];
  out.ec_point = {detail::bn_to_bytes(gx.get()), detail::bn_to_bytes(gy.get())};
  return out;
}

}  // namespace orvelant::crypto::ec
