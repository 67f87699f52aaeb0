/*
 * Translates curve identifiers, given as a DER-encoded OID or an OpenSSL NID, into the provider's
 * CurveId, and derives OpenSSL data from a curve. Both lookups scan the kCurves table, so a curve
 * without a row there is refused. An EcKeyCurve found by its OID can build an EC_GROUP, and the
 * prime is read through such a group.
 */
#include "orvelant/crypto/ec_curve.h"

#include <algorithm>

#include "crypto/internal.h"
#include "orvelant/util/log.h"

namespace orvelant::crypto {

namespace {
constexpr std::string_view kCurveTarget = "openssl_sys_binding::private_key_info_encoding::ec";
constexpr std::string_view kEcTarget = "openssl_sys_binding::ec";
}  // namespace

std::optional<CurveId> curve_id_from_ec_params(std::span<const uint8_t> ec_params) {
  for (const CurveRow& row : kCurves) {
    // The comparison covers length as well as content, so a known OID with extra bytes after it
    // does not match.
    if (std::ranges::equal(ec_params, get_der_encoded_oid(row.id))) return row.id;
  }
  return std::nullopt;
}

std::expected<CurveId, NidToCurveIdConversionError> curve_id_from_nid(int nid) {
  for (const CurveRow& row : kCurves) {
    if (row.nid == nid) return row.id;
  }
  return std::unexpected(NidToCurveIdConversionError(
      NidToCurveIdConversionError::Kind::NidToCurveIdConversionError, {nid_arg(nid)}));
}

std::expected<EcKeyCurve, EcKeyCurveInitError> EcKeyCurve::from_ec_params(
    std::span<const uint8_t> ec_params) {
  if (auto id = curve_id_from_ec_params(ec_params)) return EcKeyCurve(*id);
  // The lookup gives no reason for a miss. The log gets a CurveIdInitError, while the caller gets
  // the different kind EcParamToNid.
  ORV_ERROR(kCurveTarget, "{}", CurveIdInitError(CurveIdInitError::Kind::CurveIdInitError).display());
  return std::unexpected(EcKeyCurveInitError(EcKeyCurveInitError::Kind::EcParamToNid));
}

std::expected<EcGroupPtr, EcKeyParamsToEcGroupConversionError> EcKeyCurve::to_ec_group() const {
  // Every call builds a new group, which the returned pointer owns; callers that need it more than
  // once should keep it.
  EcGroupPtr group(EC_GROUP_new_by_curve_name(to_raw_nid()));
  if (!group) {
    return std::unexpected(EcKeyParamsToEcGroupConversionError(
        EcKeyParamsToEcGroupConversionError::Kind::EcKeyParamsToEcGroupConversionError,
        {nid_arg(to_raw_nid()), OpenSslErrors::capture()}));
  }
  ORV_TRACE(kCurveTarget, "Successfully converted Ec Curve to Ec Group.");
  return group;
}

std::expected<std::vector<uint8_t>, PrimeRetrievalError> EcKeyCurve::into_prime_info() const {
  using K = PrimeRetrievalError::Kind;
  // Only p is returned; a and b receive the curve coefficients that EC_GROUP_get_curve reads in
  // the same call.
  BignumPtr p(BN_new()), a(BN_new()), b(BN_new());
  if (!p || !a || !b) return std::unexpected(PrimeRetrievalError(K::BigNumCreation, {OpenSslErrors::capture()}));
  auto group = to_ec_group();
  if (!group) return std::unexpected(PrimeRetrievalError(K::EcCurveToEcGroup, {group.error()}));
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) return std::unexpected(PrimeRetrievalError(K::BigNumContextCreation, {OpenSslErrors::capture()}));
  if (EC_GROUP_get_curve(group->get(), p.get(), a.get(), b.get(), ctx.get()) != 1) {
    return std::unexpected(PrimeRetrievalError(K::PrimeRetrieval, {OpenSslErrors::capture()}));
  }
  ORV_TRACE(kEcTarget, "Successfully retrieved the prime parameter from the ec curve.");
  return detail::bn_to_bytes(p.get());
}

}  // namespace orvelant::crypto
