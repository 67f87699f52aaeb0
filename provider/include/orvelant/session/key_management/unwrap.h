// Importing a wrapped key: the HSM that holds the unwrapping key decrypts the wrapped bytes inside
// itself and creates a new key from the builder's template. Every unwrap is one kind of key
// creation: it runs through the creation pipeline (creation.h), so the new key is replicated like
// a generated one.
//
// An unwrap is three parts:
//  - the mechanism's front, which checks and settles its parameters before anything else;
//  - one flow for every mechanism (`do_key_unwrap_with_key_unwrap_context_constructor`): session,
//    unwrapping key, its HSM and session handle, then the pipeline with the mechanism's context;
//  - the mechanism's unwrap context, the pipeline's key creator, which sends the one unwrap
//    request (226).
// What differs between the mechanisms (request builder, texts, log targets, which refusals are
// logged) is one row of UnwrapMechanism<E>, keyed by the mechanism's error type E.
#pragma once

#include <asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/core/key_wrap.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/ops/engine/frame.h"
#include "orvelant/session/key_management/creation.h"
#include "orvelant/session/key_management/error_rows.h"
#include "orvelant/session/key_management/wrap.h"
#include "orvelant/util/log.h"
#include "orvelant/util/secure_bytes.h"
#include "orvelant/zeph1/rsa.h"
#include "orvelant/zeph1/unwrap.h"
#include "orvelant/zeph1/wrap.h"

namespace orvelant::session::key_management {

inline constexpr std::string_view kUnwrapTarget = "orvelant_provider::zeph1::session::key_management::unwrap";

// ---- builders ----

// The creation mode of an unwrapped key of this type and class: AES, triple-DES and generic
// secret as secret keys, EC and RSA as private keys; nothing for any other pair.
std::optional<OperationMode> unwrap_operation_mode(core::KeyType key_type, core::ObjectClass object_class);

// A key builder for unwrapping into a key of this type and class (weak on the session); refused
// with KeyTypeObjectClassNotSupported for a pair without a mode. Contacts no HSM.
std::expected<ProviderKeyBuilder, core::CreateUnwrapKeyBuilderError> create_provider_key_builder_for_unwrap_common(
    const std::shared_ptr<VorlinSession>& session, core::KeyType key_type, core::ObjectClass object_class);

// The session's unwrap builders of AES key wrap and RSA-AES.
core::UnwrapBuilderResult<core::AesNoPaddingUnwrapKeyBuilder> create_aes_no_padding_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, core::KeyType key_type, core::ObjectClass object_class);
core::UnwrapBuilderResult<core::AesPkcs5PaddingUnwrapKeyBuilder> create_aes_pkcs5_padding_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, core::KeyType key_type, core::ObjectClass object_class);
core::UnwrapBuilderResult<core::AesZeroPaddingUnwrapKeyBuilder> create_aes_zero_padding_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, core::KeyType key_type, core::ObjectClass object_class);
core::UnwrapBuilderResult<core::RsaAesUnwrapKeyBuilder> create_rsa_aes_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, core::KeyType key_type, core::ObjectClass object_class);
// AES-GCM and AES-CBC: any pair with a creation mode.
core::UnwrapBuilderResult<core::AesGcmUnwrapKeyBuilder> create_aes_gcm_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, core::KeyType key_type, core::ObjectClass object_class);
core::UnwrapBuilderResult<core::AesCbcUnwrapKeyBuilder> create_aes_cbc_no_padding_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, core::KeyType key_type, core::ObjectClass object_class);

// The RSA PKCS#1 v1.5 and OAEP unwraps bring back secret keys only: AES, triple-DES or generic
// secret of the secret-key class; anything else is refused with KeyTypeObjectClassNotSupported.
std::expected<ProviderKeyBuilder, core::CreateUnwrapKeyBuilderError> create_provider_key_builder_for_secret_unwrap(
    const std::shared_ptr<VorlinSession>& session, core::KeyType key_type, core::ObjectClass object_class);
core::UnwrapBuilderResult<core::RsaPkcsUnwrapKeyBuilder> create_rsa_pkcs_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, core::KeyType key_type, core::ObjectClass object_class);
core::UnwrapBuilderResult<core::RsaPkcsOaepUnwrapKeyBuilder> create_rsa_pkcs_oaep_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, core::KeyType key_type, core::ObjectClass object_class);

// ---- the mechanism fronts ----
// Each runs before any session or HSM work and logs nothing when it refuses.

// No padding: an absent IV or A6 x 8; the context always gets A6 x 8.
std::expected<Iv8, core::AesNoPaddingUnwrapKeyError> aes_no_padding_unwrap_front(const std::optional<core::Bytes>& iv);
// PKCS#5 padding: a given IV (8 bytes) is used unchanged, an absent one is A6 x 8 (traced). An IV
// of another length cannot be sent: Data(DataLenRange).
std::expected<Iv8, core::AesPkcs5PaddingUnwrapKeyError> aes_pkcs5_padding_unwrap_front(
    const std::optional<core::Bytes>& iv);
// RSA-OAEP: the MGF1 hash must be the OAEP hash; the context gets the OAEP hash.
std::expected<core::HashAlgorithm, core::RsaPkcsOaepUnwrapKeyError> rsa_oaep_unwrap_front(
    const core::RsaPkcsOaepParams& params);
// RSA-AES: the AES key size must be 256, then the MGF1 hash the OAEP hash.
std::expected<core::HashAlgorithm, core::RsaAesUnwrapKeyError> rsa_aes_unwrap_front(const core::RsaAesParams& params);

// AES-GCM: the tag length (64, 96 or 128 bits) first, then a 12-byte IV; the AAD stays absent when
// none was given.
struct AesGcmUnwrapParams {
  std::array<uint8_t, 12> iv{};
  uint64_t tag_length = 0;  // bytes
  std::optional<core::Bytes> aad;
};
std::expected<AesGcmUnwrapParams, core::AesGcmUnwrapKeyError> aes_gcm_unwrap_front(
    const core::Bytes& iv, std::optional<core::Bytes> aad, std::optional<uint64_t> tag_len_bits);

// ---- one row per mechanism ----

template <typename E>
struct UnwrapMechanism;

// Rows shared by the three AES key-wrap paddings.
struct AesKeyWrapUnwrapRow {
  using Param = Iv8;
  // Every refusal of the HSM is logged once.
  static constexpr bool kLogEveryFirmwareError = true;
  static constexpr bool kLogConnectionError = true;
};

template <>
struct UnwrapMechanism<core::AesNoPaddingUnwrapKeyError> : AesKeyWrapUnwrapRow {
  static constexpr std::string_view kContextTarget =
      "orvelant_provider::zeph1::session::aes_wrap_unwrap::no_padding::unwrap_key_context";
  static constexpr std::string_view kErrorTarget = "orvelant_provider::zeph1::session::aes_wrap_unwrap::no_padding::error";
  static constexpr std::string_view kRequestText = "Generating AES No Padding Unwrap request";
  static constexpr std::string_view kResponseText = "Processing AES No Padding Unwrap response";
  static constexpr std::string_view kWrappedLengthText =
      "Length of wrapped key for AES No Padding Unwrap is invalid. Reason: {}";
  static auto create_request(uint32_t session_handle, util::SecureBytes wrapped, uint64_t handle, Param iv,
                             core::AttributeTemplate attributes, zeph1::SubTemplates sub_templates) {
    return zeph1::aes_wrap_unwrap::no_padding::AesNoPaddingUnwrapKey::create_request(
        session_handle, std::move(wrapped), handle, iv, std::move(attributes), std::move(sub_templates));
  }
  static auto process_response(zeph1::HsmResponse response) {
    return zeph1::unwrap::process_unwrap_key_response_common(std::move(response));
  }
};

template <>
struct UnwrapMechanism<core::AesPkcs5PaddingUnwrapKeyError> : AesKeyWrapUnwrapRow {
  static constexpr std::string_view kContextTarget =
      "orvelant_provider::zeph1::session::aes_wrap_unwrap::pkcs5_padding::unwrap_key_context";
  static constexpr std::string_view kErrorTarget =
      "orvelant_provider::zeph1::session::aes_wrap_unwrap::pkcs5_padding::error";
  static constexpr std::string_view kRequestText = "Generating AES PKCS5 Padding Unwrap request";
  static constexpr std::string_view kResponseText = "Processing AES PKCS5 Padding Unwrap response";
  static constexpr std::string_view kWrappedLengthText =
      "Length of wrapped key for AES PKCS5 Padding Unwrap is invalid. Reason: {}";
  static auto create_request(uint32_t session_handle, util::SecureBytes wrapped, uint64_t handle, Param iv,
                             core::AttributeTemplate attributes, zeph1::SubTemplates sub_templates) {
    return zeph1::aes_wrap_unwrap::pkcs5_padding::AesPkcs5PaddingUnwrapKey::create_request(
        session_handle, std::move(wrapped), handle, iv, std::move(attributes), std::move(sub_templates));
  }
  static auto process_response(zeph1::HsmResponse response) {
    return zeph1::aes_wrap_unwrap::pkcs5_padding::AesPkcs5PaddingUnwrapKey::process_response(std::move(response));
  }
};

template <>
struct UnwrapMechanism<core::AesZeroPaddingUnwrapKeyError> : AesKeyWrapUnwrapRow {
  static constexpr std::string_view kContextTarget =
      "orvelant_provider::zeph1::session::aes_wrap_unwrap::zero_padding::unwrap_key_context";
  static constexpr std::string_view kErrorTarget =
      "orvelant_provider::zeph1::session::aes_wrap_unwrap::zero_padding::error";
  static constexpr std::string_view kRequestText = "Generating AES Zero Padding Unwrap request";
  static constexpr std::string_view kResponseText = "Processing AES Zero Padding Unwrap response";
  static constexpr std::string_view kWrappedLengthText =
      "Length of wrapped key for AES Zero Padding Unwrap is invalid. Reason: {}";
  static auto create_request(uint32_t session_handle, util::SecureBytes wrapped, uint64_t handle, Param iv,
                             core::AttributeTemplate attributes, zeph1::SubTemplates sub_templates) {
    return zeph1::aes_wrap_unwrap::zero_padding::AesZeroPaddingUnwrapKey::create_request(
        session_handle, std::move(wrapped), handle, iv, std::move(attributes), std::move(sub_templates));
  }
  static auto process_response(zeph1::HsmResponse response) {
    return zeph1::unwrap::process_unwrap_key_response_common(std::move(response));
  }
};

template <>
struct UnwrapMechanism<core::RsaAesUnwrapKeyError> {
  using Param = core::HashAlgorithm;  // the OAEP hash, also the MGF1 hash
  // Only the refusals of the table are logged.
  static constexpr bool kLogEveryFirmwareError = false;
  static constexpr bool kLogConnectionError = true;
  static constexpr std::string_view kContextTarget =
      "orvelant_provider::zeph1::session::rsa_aes::wrap_unwrap::unwrap_key_context";
  static constexpr std::string_view kErrorTarget = "orvelant_provider::zeph1::session::rsa_aes::wrap_unwrap::error";
  static constexpr std::string_view kRequestText = "Generating RSA AES Unwrap request";
  static constexpr std::string_view kResponseText = "Processing RSA AES Unwrap response";
  static constexpr std::string_view kWrappedLengthText =
      "Length of wrapped key for RSA AES Unwrap is invalid. Reason: {}";
  static auto create_request(uint32_t session_handle, util::SecureBytes wrapped, uint64_t handle, Param hash,
                             core::AttributeTemplate attributes, zeph1::SubTemplates sub_templates) {
    return zeph1::rsa::rsa_aes::wrap_unwrap::RsaAesUnwrapKey::create_request(
        session_handle, std::move(wrapped), handle, hash, std::move(attributes), std::move(sub_templates));
  }
  static auto process_response(zeph1::HsmResponse response) {
    return zeph1::unwrap::process_unwrap_key_response_common(std::move(response));
  }
};

// RSA PKCS#1 v1.5: no parameter.
template <>
struct UnwrapMechanism<core::RsaPkcsUnwrapKeyError> {
  using Param = std::monostate;
  static constexpr bool kLogEveryFirmwareError = false;
  static constexpr bool kLogConnectionError = true;
  static constexpr std::string_view kContextTarget =
      "orvelant_provider::zeph1::session::rsa_pkcs::wrap_unwrap::unwrap_key_context";
  static constexpr std::string_view kErrorTarget = "orvelant_provider::zeph1::session::rsa_pkcs::wrap_unwrap::error";
  static constexpr std::string_view kRequestText = "Generating RSA PKCS Unwrap request";
  static constexpr std::string_view kResponseText = "Processing RSA PKCS Unwrap response";
  static constexpr std::string_view kWrappedLengthText =
      "Length of wrapped key for RSA PKCS Unwrap is invalid. Reason: {}";
  static auto create_request(uint32_t session_handle, util::SecureBytes wrapped, uint64_t handle, Param,
                             core::AttributeTemplate attributes, zeph1::SubTemplates sub_templates) {
    return zeph1::rsa::rsa_pkcs::RsaPkcsUnwrapKey::create_request(session_handle, std::move(wrapped), handle,
                                                             std::move(attributes), std::move(sub_templates));
  }
  static auto process_response(zeph1::HsmResponse response) {
    return zeph1::rsa::rsa_pkcs::RsaPkcsUnwrapKey::process_response(std::move(response));
  }
};

// RSA-OAEP: the OAEP hash, also the MGF1 hash. A wrapped key that does not fit the unwrapping key
// is answered without a log line.
template <>
struct UnwrapMechanism<core::RsaPkcsOaepUnwrapKeyError> {
  using Param = core::HashAlgorithm;
  static constexpr bool kLogEveryFirmwareError = false;
  static constexpr bool kLogConnectionError = true;
  static constexpr zeph1::FirmwareError::Kind kUnloggedFirmwareKinds[] = {
      zeph1::FirmwareError::Kind::KeyTypeInconsistent, zeph1::FirmwareError::Kind::UnwrappingKeyInconsistent};
  static constexpr std::string_view kContextTarget =
      "orvelant_provider::zeph1::session::rsa_oaep::wrap_unwrap::unwrap_key_context";
  static constexpr std::string_view kErrorTarget = "orvelant_provider::zeph1::session::rsa_oaep::wrap_unwrap::error";
  static constexpr std::string_view kRequestText = "Generating RSA PKCS OAEP Unwrap request";
  static constexpr std::string_view kResponseText = "Processing RSA PKCS OAEP Unwrap response";
  static constexpr std::string_view kWrappedLengthText =
      "Length of wrapped key for RSA PKCS OAEP Unwrap is invalid. Reason: {}";
  static auto create_request(uint32_t session_handle, util::SecureBytes wrapped, uint64_t handle, Param hash,
                             core::AttributeTemplate attributes, zeph1::SubTemplates sub_templates) {
    return zeph1::rsa::rsa_pkcs_oaep::RsaPkcsOaepUnwrapKey::create_request(
        session_handle, std::move(wrapped), handle, hash, std::move(attributes), std::move(sub_templates));
  }
  static auto process_response(zeph1::HsmResponse response) {
    return zeph1::rsa::rsa_pkcs::RsaPkcsUnwrapKey::process_response(std::move(response));
  }
};

// AES-CBC without padding: the 16-byte IV. Refusals are logged, a lost connection is not.
template <>
struct UnwrapMechanism<core::AesCbcUnwrapKeyError> {
  using Param = std::array<uint8_t, 16>;
  static constexpr bool kLogEveryFirmwareError = true;
  static constexpr bool kLogConnectionError = false;
  static constexpr std::string_view kContextTarget = "orvelant_provider::zeph1::session::aes_cbc::unwrap_key_context";
  static constexpr std::string_view kErrorTarget = "orvelant_provider::zeph1::session::aes_cbc::error";
  static constexpr std::string_view kRequestText = "Generating AES CBC No Padding Unwrap request";
  static constexpr std::string_view kResponseText = "Processing AES CBC Unwrap response";
  static constexpr std::string_view kWrappedLengthText =
      "Length of wrapped key for AES CBC Unwrap is invalid. Reason: {}";
  static auto create_request(uint32_t session_handle, util::SecureBytes wrapped, uint64_t handle, const Param& iv,
                             core::AttributeTemplate attributes, zeph1::SubTemplates sub_templates) {
    return zeph1::aes_cbc_wrap_unwrap::AesCbcNoPaddingUnwrapKey::create_request(
        session_handle, std::move(wrapped), handle, std::span<const uint8_t, 16>(iv), std::move(attributes),
        std::move(sub_templates));
  }
  static auto process_response(zeph1::HsmResponse response) {
    return zeph1::unwrap::process_unwrap_key_response(std::move(response));
  }
};

// AES-GCM: the settled IV, tag length and AAD; the request carries the IV in a 16-byte field (four
// zero bytes after it) and the last tag-length bytes of the wrapped key as the tag. Refusals are
// logged, a lost connection is not.
template <>
struct UnwrapMechanism<core::AesGcmUnwrapKeyError> {
  using Param = AesGcmUnwrapParams;
  static constexpr bool kLogEveryFirmwareError = true;
  static constexpr bool kLogConnectionError = false;
  static constexpr std::string_view kContextTarget = "orvelant_provider::zeph1::session::aes_gcm::unwrap_key_context";
  static constexpr std::string_view kErrorTarget = "orvelant_provider::zeph1::session::aes_gcm::error";
  static constexpr std::string_view kRequestText = "Generating AES GCM Unwrap request";
  static constexpr std::string_view kResponseText = "Processing AES GCM Unwrap response";
  static constexpr std::string_view kWrappedLengthText =
      "Length of wrapped key for AES GCM Unwrap is invalid. Reason: {}";
  static auto create_request(uint32_t session_handle, util::SecureBytes wrapped, uint64_t handle, Param params,
                             core::AttributeTemplate attributes, zeph1::SubTemplates sub_templates) {
    std::array<uint8_t, zeph1::aes_gcm_wrap_unwrap::kGcmIvFieldSize> iv_block{};
    std::ranges::copy(params.iv, iv_block.begin());
    return zeph1::aes_gcm_wrap_unwrap::create_aes_gcm_unwrap_key_request(
        session_handle, std::move(wrapped), handle, iv_block, std::move(params.aad), params.tag_length,
        std::move(attributes), std::move(sub_templates));
  }
  static auto process_response(zeph1::HsmResponse response) {
    return zeph1::unwrap::process_unwrap_key_response(std::move(response));
  }
};

// A key object whose connection went away while the AES-GCM or AES-CBC unwrap made it is an
// internal failure of those two, not a device error.
template <>
struct CreationErrorRows<core::AesGcmUnwrapKeyError> {
  static constexpr core::CommonDeviceError::Kind kKeyConnectionLost = core::CommonDeviceError::Kind::DeviceError;
  static constexpr bool kOwnInternal = false;
  static constexpr bool kKeyConnectionLostIsInternal = true;
};
template <>
struct CreationErrorRows<core::AesCbcUnwrapKeyError> {
  static constexpr core::CommonDeviceError::Kind kKeyConnectionLost = core::CommonDeviceError::Kind::DeviceError;
  static constexpr bool kOwnInternal = false;
  static constexpr bool kKeyConnectionLostIsInternal = true;
};

// ---- the conversions, one family for every mechanism ----

// The refusals of an unwrap request and what they become in every mechanism's error.
template <typename E>
inline constexpr FirmwareErrorRow<E> kUnwrapFirmwareRows[] = {
    {zeph1::FirmwareError::Kind::FunctionFailed, &make_error<E, core::CommonProviderError::Kind::FunctionFailed>},
    {zeph1::FirmwareError::Kind::KeyNotPermitted, &make_error<E, core::CommonKeyUsageError::Kind::KeyFunctionNotPermitted>},
    {zeph1::FirmwareError::Kind::DeviceFailure, &make_error<E, core::CommonDeviceError::Kind::DeviceError>},
    {zeph1::FirmwareError::Kind::UserNotLoggedIn, &make_error<E, core::CommonAuthenticationError::Kind::UserNotLoggedIn>},
    {zeph1::FirmwareError::Kind::InvalidObject, &make_error<E, core::CommonKeyUsageError::Kind::KeyHandleInvalid>},
    {zeph1::FirmwareError::Kind::InvalidKey, &make_error<E, core::CommonKeyUsageError::Kind::KeyHandleInvalid>},
    {zeph1::FirmwareError::Kind::KeyNotFound, &make_error<E, core::CommonKeyUsageError::Kind::KeyHandleInvalid>},
    {zeph1::FirmwareError::Kind::UnwrappingKeyInvalid, &make_error<E, core::CommonKeyUsageError::Kind::KeyHandleInvalid>},
    {zeph1::FirmwareError::Kind::KeyTypeInconsistent, &make_error<E, core::CommonKeyUsageError::Kind::KeyTypeInconsistent>},
    {zeph1::FirmwareError::Kind::UnwrappingKeyInconsistent,
     &make_error<E, core::CommonKeyUsageError::Kind::KeyTypeInconsistent>},
    {zeph1::FirmwareError::Kind::AttributeValueInvalid,
     &make_error<E, core::CommonAttributeError::Kind::InvalidAttributeValue>},
    {zeph1::FirmwareError::Kind::AttributeTypeInvalid, &make_error<E, core::CommonAttributeError::Kind::InvalidAttribute>},
    {zeph1::FirmwareError::Kind::AttributeReadOnly, &make_error<E, core::CommonAttributeError::Kind::AttributeReadOnly>},
    {zeph1::FirmwareError::Kind::TemplateInconsistent, &make_error<E, core::CommonAttributeError::Kind::InvalidTemplate>},
    {zeph1::FirmwareError::Kind::TokenNotPresent, &make_error<E, core::CommonDeviceError::Kind::Disconnected>},
    {zeph1::FirmwareError::Kind::InvalidInputData, &make_error<E, core::CommonDataError::Kind::DataInvalid>},
};

template <typename E>
E map_firmware_error_to_unwrap_key_error(const zeph1::FirmwareError& e) {
  using M = UnwrapMechanism<E>;
  if constexpr (requires { M::kUnloggedFirmwareKinds; }) {
    if (std::ranges::find(M::kUnloggedFirmwareKinds, e.kind()) != std::ranges::end(M::kUnloggedFirmwareKinds)) {
      for (const auto& row : kUnwrapFirmwareRows<E>) {
        if (row.firmware == e.kind()) return row.make();
      }
    }
  }
  return firmware_error_as<E>(kUnwrapFirmwareRows<E>, e, M::kErrorTarget, M::kLogEveryFirmwareError);
}

// The common attribute error of a request whose template or wrapped key could not be encoded;
// nothing for a failure of the client library (an internal error).
struct UnwrapRequestFailure {
  enum class Outcome : uint8_t { WrappedLength, InvalidTemplate, InvalidAttribute, InvalidSubTemplate, Internal };
  Outcome outcome;
  core::Arg named;  // the attribute or sub-template named, if any
};
UnwrapRequestFailure classify_unwrap_request_error(const zeph1::unwrap::CreateUnwrapKeyRequestError& e);

template <typename E>
E map_unwrap_key_request_error_to_unwrap_key_error(const zeph1::unwrap::CreateUnwrapKeyRequestError& e) {
  using M = UnwrapMechanism<E>;
  using A = core::CommonAttributeError;
  using O = UnwrapRequestFailure::Outcome;
  const UnwrapRequestFailure f = classify_unwrap_request_error(e);
  switch (f.outcome) {
    case O::WrappedLength:
      ORV_ERROR(M::kErrorTarget, fmt::runtime(M::kWrappedLengthText), e.display());
      return E(core::CommonDataError(core::CommonDataError::Kind::DataLenRange));
    case O::InvalidTemplate:
      ORV_ERROR(M::kErrorTarget, "{}", e.display());
      return E(A(A::Kind::InvalidTemplate));
    case O::InvalidAttribute:
      ORV_ERROR(M::kErrorTarget, "{}", e.display());
      return E(A(A::Kind::InvalidAttribute, {f.named}));
    case O::InvalidSubTemplate:
      ORV_ERROR(M::kErrorTarget, "{}", e.display());
      return E(A(A::Kind::InvalidSubTemplate, {f.named}));
    case O::Internal:
      break;
  }
  return internal_error_of<E>(e.inner() != nullptr ? core::Error(e.inner()->clone()) : core::Error(e));
}

// The AES-GCM request's own refusals: an attribute or sub-template that cannot be encoded, a wrapped
// key shorter than its tag, a tag length the request cannot carry.
core::AesGcmUnwrapKeyError map_aes_gcm_unwrap_request_error_to_aes_gcm_unwrap_error(
    const zeph1::aes_gcm_wrap_unwrap::AesGcmUnwrapRequestError& e);

template <typename E>
E map_unwrap_request_error(const zeph1::unwrap::CreateUnwrapKeyRequestError& e) {
  return map_unwrap_key_request_error_to_unwrap_key_error<E>(e);
}
template <typename E>
E map_unwrap_request_error(const zeph1::aes_gcm_wrap_unwrap::AesGcmUnwrapRequestError& e) {
  return map_aes_gcm_unwrap_request_error_to_aes_gcm_unwrap_error(e);
}

template <typename E>
E map_hsm_connection_error_to_unwrap_key_error(const connection::HsmConnectionError& e) {
  if (UnwrapMechanism<E>::kLogConnectionError) ORV_ERROR(UnwrapMechanism<E>::kErrorTarget, "{}", e.display());
  return ops::engine::operation_error_from_connection_error<E>(e);
}

// ---- the unwrap contexts ----

// The creator of the new key for one unwrap: the unwrapping key's handle, the wrapped bytes and
// the mechanism's parameter. Connection metrics of a refusal are the pipeline's to report.
template <typename E>
class UnwrapKeyContext final : public CreateKey<E> {
 public:
  using Mechanism = UnwrapMechanism<E>;
  UnwrapKeyContext(uint64_t unwrapping_handle, util::SecureBytes wrapped, typename Mechanism::Param param)
      : unwrapping_handle_(unwrapping_handle), wrapped_(std::move(wrapped)), param_(std::move(param)) {}

  asio::awaitable<std::expected<uint64_t, E>> create_key(HsmConnectionPtr connection, uint32_t session_handle,
                                                         AttributeMap attributes, SubTemplateMap sub_templates) override {
    using Result = std::expected<uint64_t, E>;
    ORV_TRACE(Mechanism::kContextTarget, "{}", Mechanism::kRequestText);
    auto request = Mechanism::create_request(session_handle, std::move(wrapped_), unwrapping_handle_,
                                             std::move(param_), attribute_list(std::move(attributes)),
                                             std::move(sub_templates));
    if (!request) co_return Result(std::unexpected(map_unwrap_request_error<E>(request.error())));
    ORV_TRACE(Mechanism::kContextTarget, "Sending request over E2E");
    // A key the HSM unwraps after the request timed out is deleted when its answer comes.
    connection::LateReply late = late_key_reply(
        this->late_key_, [](zeph1::HsmResponse r) { return Mechanism::process_response(std::move(r)); },
        Mechanism::kContextTarget);
    auto response = co_await connection->send_to_management_e2e_with_late_reply(std::move(*request), session_handle,
                                                                               std::move(late));
    if (!response) co_return Result(std::unexpected(map_hsm_connection_error_to_unwrap_key_error<E>(response.error())));
    ORV_TRACE(Mechanism::kContextTarget, "{}", Mechanism::kResponseText);
    auto handle = Mechanism::process_response(std::move(*response));
    if (!handle) co_return Result(std::unexpected(map_firmware_error_to_unwrap_key_error<E>(handle.error())));
    ORV_TRACE(Mechanism::kContextTarget, "Successfully received unwrapped key handle {}", *handle);
    co_return Result(*handle);
  }

 private:
  uint64_t unwrapping_handle_;
  util::SecureBytes wrapped_;
  typename Mechanism::Param param_;
};

using AesNoPaddingUnwrapKeyContext = UnwrapKeyContext<core::AesNoPaddingUnwrapKeyError>;
using AesPkcs5PaddingUnwrapKeyContext = UnwrapKeyContext<core::AesPkcs5PaddingUnwrapKeyError>;
using AesZeroPaddingUnwrapKeyContext = UnwrapKeyContext<core::AesZeroPaddingUnwrapKeyError>;
using RsaAesUnwrapKeyContext = UnwrapKeyContext<core::RsaAesUnwrapKeyError>;
using RsaPkcsUnwrapKeyContext = UnwrapKeyContext<core::RsaPkcsUnwrapKeyError>;
using RsaPkcsOaepUnwrapKeyContext = UnwrapKeyContext<core::RsaPkcsOaepUnwrapKeyError>;
using AesCbcUnwrapKeyContext = UnwrapKeyContext<core::AesCbcUnwrapKeyError>;
using AesGcmUnwrapKeyContext = UnwrapKeyContext<core::AesGcmUnwrapKeyError>;

// ---- the flow every mechanism shares ----

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Session, unwrapping key, its HSM and session handle, then the creation pipeline with the context
// that `make_context` builds from the unwrapping key's handle. The builder is consumed; the key is
// borrowed until the first step has read it.
template <typename E, typename MakeContext>
asio::awaitable<std::expected<std::unique_ptr<core::Key>, E>> do_key_unwrap_with_key_unwrap_context_constructor(
    ProviderKeyBuilder builder, const core::Key& unwrapping_key, MakeContext make_context) {
  using Result = std::expected<std::unique_ptr<core::Key>, E>;
  using S = core::CommonSessionError::Kind;
  std::shared_ptr<VorlinSession> session = builder.provider_session().lock();
  if (!session) co_return Result(std::unexpected(E(core::CommonSessionError(S::SessionHandleInvalid))));
  ORV_TRACE(kUnwrapTarget, "Successfully retrieved provider session");
  if (session->session_type() == core::SessionType::ReadOnly) {
    co_return Result(std::unexpected(E(core::CommonSessionError(S::SessionReadOnly))));
  }
  std::optional<keys::HsmKey> key;
  if (const auto* own = unwrapping_key.as<keys::HsmKey>()) key = *own;
  if (!key) {
    co_return Result(std::unexpected(E(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::UnsupportedKeyType))));
  }
  ORV_TRACE(kUnwrapTarget, "Successfully retrieved unwrapping HSM key");
  auto target = co_await ops::engine::set_up_key_operation(session, *key,
                                                           {kUnwrapTarget, "Unwrapping HSM key handle is {}"});
  if (!target) {
    const auto& failure = target.error();
    if (failure.connection_choice) {
      ORV_ERROR(UnwrapMechanism<E>::kErrorTarget, "{}", failure.connection_choice->display());
    } else if (failure.step == ops::engine::KeyOperationSetUpFailure::Step::SessionHandle) {
      ORV_ERROR(kUnwrapTarget, "Failed to retrieve HSM session handle. Internal Error: {}", failure.cause_text());
    }
    co_return Result(std::unexpected(failure.template to_operation_error<E>()));
  }
  ORV_TRACE(kUnwrapTarget, "Successfully retrieved HSM Connection {} of the given unwrapping HSM key",
            target->connection->display());
  ORV_TRACE(kUnwrapTarget, "HSM session handle is {}", target->session_handle);
  ORV_TRACE(kUnwrapTarget, "Doing unwrap with HSM: {}.", target->connection->display());
  std::shared_ptr<CreateKey<E>> context = make_context(target->key_handle);
  context->names(target->key);
  auto created =
      co_await build<E>(std::move(builder), std::move(context), target->connection, target->session_handle);
  if (!created) co_return Result(std::unexpected(std::move(created).error()));
  ORV_TRACE(kUnwrapTarget, "Successfully unwrapped the key: {}", created->debug());
  co_return Result(std::make_unique<keys::HsmKey>(std::move(*created)));
}

#pragma GCC diagnostic pop

}  // namespace orvelant::session::key_management
