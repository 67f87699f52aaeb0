// The encoding utilities behind JniUtility: curves from explicit domain parameters or from the
// encoding of their object identifier, the domain parameters of a curve, the uncompressed
// encoding of a point, key decoders and the placeholder RSA private key of a key store entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvelant/core/objects.h"
#include "orvelant/crypto/ec_curve.h"
#include "orvelant/crypto/ec_keys.h"
#include "orvelant/crypto/rsa_keys.h"
#include "orvelant/jni/marshal.h"
#include "orvelant/util/secret.h"

namespace orvelant::jni::utility {

using Bytes = std::optional<std::span<const uint8_t>>;

// The curves these utilities accept, in the order they are tried.
inline constexpr crypto::CurveId kSupportedCurves[] = {
    crypto::CurveId::Prime256v1, crypto::CurveId::Secp384r1, crypto::CurveId::Secp256k1,
    crypto::CurveId::Secp224r1, crypto::CurveId::Secp521r1};

struct CurveAndOid {
  crypto::CurveId curve;
  std::vector<uint8_t> oid;  // DER, tag and length included
};

JniResult<util::SecretVec> dummy_rsa_private_key_pkcs8_encoding_for_key_store(
    std::span<const uint8_t> private_exponent);
JniResult<CurveAndOid> ec_parameter_to_curve_id_and_oid(Bytes seed, Bytes p, Bytes a, Bytes b,
                                                        Bytes order, Bytes x, Bytes y,
                                                        int32_t cofactor);
JniResult<std::vector<uint8_t>> ec_point_and_curve_id_to_bytes(crypto::CurveId curve, Bytes x,
                                                               Bytes y);
JniResult<core::EcParameter> ec_curve_id_to_ec_parameter(crypto::CurveId curve);
JniResult<crypto::CurveId> ec_parameter_oid_to_curve_id(Bytes oid);
JniResult<crypto::ec::EcPublicKey> ec_public_key_from_x509_encoded_bytes(Bytes der);
JniResult<crypto::ec::EcPrivateKey> ec_private_key_from_pkcs8_encoded_bytes(Bytes der);
JniResult<crypto::rsa::RsaPrivateKey> rsa_private_key_from_pkcs8_encoded_bytes(Bytes der);
JniResult<crypto::rsa::RsaPublicKey> rsa_public_key_from_x509_encoded_bytes(Bytes der);

}  // namespace orvelant::jni::utility
