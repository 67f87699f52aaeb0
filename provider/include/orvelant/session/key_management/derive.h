// Keys made from other keys on the HSM that holds the base key: SP 800-108 derivation (the HSM
// derives the new key itself), the multiplication of a peer's EC point by an HSM-held private key
// (raw ECDH), and ECDH derivation, which imports the multiplication's x coordinate as the value of
// a new secret key. Each derivation is a kind of the creation pipeline with its own key creator
// and conversion tables.
//
// The product of a point multiplication is a shared secret: it stays in wiping buffers from the
// reply to the caller, and so does the key material cut from it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "orvelant/core/key_management.h"
#include "orvelant/core/sign_verify.h"
#include "orvelant/crypto/ec_curve.h"
#include "orvelant/crypto/ec_point.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/session/key_management/creation.h"
#include "orvelant/zeph1/key_mgmt.h"

namespace orvelant::session::key_management::derive {

inline constexpr std::string_view kDeriveTarget = "orvelant_provider::zeph1::session::key_management::derive";
inline constexpr std::string_view kEcPointMultiplicationTarget =
    "orvelant_provider::zeph1::session::key_management::derive::ec_point_multiplication";
inline constexpr std::string_view kEcdhBuilderTarget =
    "orvelant_provider::zeph1::session::key_management::derive::ecdh::builder";
inline constexpr std::string_view kEcdhDeriveKeyInnerTarget =
    "orvelant_provider::zeph1::session::key_management::derive::ecdh::builder::derive_key_inner";
inline constexpr std::string_view kEcdhErrorTarget =
    "orvelant_provider::zeph1::session::key_management::derive::ecdh::builder::error";
inline constexpr std::string_view kSp800_108BuilderTarget =
    "orvelant_provider::zeph1::session::key_management::derive::sp800_108_derive::builder";
inline constexpr std::string_view kSp800_108DeriveKeyInnerTarget =
    "orvelant_provider::zeph1::session::key_management::derive::sp800_108_derive::builder::derive_key_inner";
inline constexpr std::string_view kSp800_108ErrorTarget =
    "orvelant_provider::zeph1::session::key_management::derive::sp800_108_derive::builder::error";

// ---- checks shared by point multiplication and ECDH derivation ----

// The cluster option `ecdh_without_kdf`: without it neither runs (Provider(OperationNotImplemented));
// a provider connection that is gone is Device(Disconnected).
std::expected<void, core::EcPointMultiplicationError> validate_ecdh_kdf_flag(cluster::VorlinSessionInternal& session);

// The key's Derive attribute, read from the HSM: false is KeyUsage(KeyFunctionNotPermitted); a
// failed read Provider(InternalError); another attribute in the answer Provider(FunctionFailed).
// E is EcPointMultiplicationError or EcdhDeriveKeyError.
template <typename E>
asio::awaitable<std::expected<void, E>> validate_key_for_derive(std::shared_ptr<VorlinSession> session,
                                                              keys::HsmKey key);

// ---- point multiplication ----

// The HSM's answer to a multiplication cut to the curve's prime length: each half must be the
// prime length padded to a multiple of 8 (P-224: 32, P-521: 72), of which the leading prime-length
// bytes are kept; other lengths are Provider(FunctionFailed).
std::expected<core::EcPoint, core::EcPointMultiplicationError> fit_point_to_prime(zeph1::derive::EcPointProduct point,
                                                                                 crypto::EcKeyCurve curve);

core::EcPointMultiplicationError from_process_ec_point_multi_response_error_to_ec_point_multiplication_error(
    const zeph1::derive::ProcessEcPointMultiplicationResponseError& e);

// One multiplication round trip on `connection`: the peer point is decoded and checked to lie on
// the curve on the host (EcPointDerDecoding), then sent with the private key's handle. A refusal
// of the HSM is recorded in the connection's metrics when its cause is a system error.
asio::awaitable<std::expected<core::EcPoint, core::EcPointMultiplicationError>> call_ec_point_multiplication(
    HsmConnectionPtr connection, uint64_t private_key_handle, crypto::EcPublicKeyEncoded peer_public_key,
    uint32_t session_handle, crypto::EcKeyCurve curve);

// The session operation: the product of the peer's point and the private key, whose Derive
// attribute must be true.
asio::awaitable<std::expected<core::EcPoint, core::EcPointMultiplicationError>> ec_point_multiply(
    std::shared_ptr<VorlinSession> session, keys::HsmKey private_key, crypto::EcPublicKeyEncoded peer_public_key);

// ---- ECDH derivation ----

// Cuts the key material to the new key's length: 24 bytes for triple-DES, otherwise the
// template's Size (which is taken out of the attributes). Material shorter than that is
// Attribute(InvalidAttributeValue(Size)).
std::expected<void, core::EcdhDeriveKeyError> fit_key_data_to_expected_length(util::SecureBytes& key_material,
                                                                            AttributeMap& attributes);

core::EcdhDeriveKeyError from_key_import_error_to_ecdh_derive_key_error(const core::KeyImportError& e);

// The key creator of ECDH derivation: the multiplication of the peer's point by the base key,
// then the x coordinate (with the shared data after it), cut to the key's length, imported as the
// value of the new key on the same HSM.
class EcdhKeyDeriver final : public CreateKey<core::EcdhDeriveKeyError> {
 public:
  EcdhKeyDeriver(uint64_t base_key_handle, core::EcdhParams params, crypto::EcKeyCurve curve)
      : base_key_handle_(base_key_handle), params_(std::move(params)), curve_(curve) {}
  asio::awaitable<std::expected<uint64_t, core::EcdhDeriveKeyError>> create_key(HsmConnectionPtr hsm_connection,
                                                                               uint32_t session_handle,
                                                                               AttributeMap attributes,
                                                                               SubTemplateMap sub_templates) override;

 private:
  uint64_t base_key_handle_;
  core::EcdhParams params_;
  crypto::EcKeyCurve curve_;
};

// The derivation from its builder. The base key's Derive attribute is checked to the end before
// anything is created.
asio::awaitable<std::expected<keys::HsmKey, core::EcdhDeriveKeyError>> ecdh_derive_key(ProviderKeyBuilder builder,
                                                                                      const core::Key& base_key,
                                                                                      core::EcdhParams params);

// An ECDH builder in `mode` (DeriveAesKey, DeriveDes3Key, DeriveGenericSecretKey).
std::unique_ptr<core::EcdhKeyDerivationBuilder> create_ecdh_derive_key_builder(std::weak_ptr<VorlinSession> session,
                                                                              OperationMode mode);

// ---- SP 800-108 derivation ----

core::Sp800_108DeriveKeyError from_create_zeph1_sp800_108_key_derivation_request_error_to_sp800_108_key_derivation_error(
    const zeph1::derive::CreateZeph1Sp800_108KeyDerivationRequestError& e);
core::Sp800_108DeriveKeyError from_firmware_error_to_sp800_108_key_derivation_error(const zeph1::FirmwareError& e);

// The key creator of SP 800-108 derivation: one derivation request (69) with the base key's
// handle, the PRF, the data and the template.
class Sp800_108KeyDeriver final : public CreateKey<core::Sp800_108DeriveKeyError> {
 public:
  Sp800_108KeyDeriver(uint64_t base_key_handle, core::Sp800_108DataType data, core::Sp800_108KdfType prf)
      : base_key_handle_(base_key_handle), data_(std::move(data)), prf_(prf) {}
  asio::awaitable<std::expected<uint64_t, core::Sp800_108DeriveKeyError>> create_key(
      HsmConnectionPtr hsm_connection, uint32_t session_handle, AttributeMap attributes,
      SubTemplateMap sub_templates) override;

 private:
  uint64_t base_key_handle_;
  core::Sp800_108DataType data_;
  core::Sp800_108KdfType prf_;
};

asio::awaitable<std::expected<keys::HsmKey, core::Sp800_108DeriveKeyError>> sp800_108_derive_key(
    ProviderKeyBuilder builder, const core::Key& base_key, core::Sp800_108KdfType prf, core::Sp800_108DataType data);

// An SP 800-108 builder in `mode` (DeriveAesKey, DeriveDes3Key, DeriveGenericSecretKey).
std::unique_ptr<core::Sp800_108KeyDerivationBuilder> create_sp800_108_derive_key_builder(
    std::weak_ptr<VorlinSession> session, OperationMode mode);

}  // namespace orvelant::session::key_management::derive
