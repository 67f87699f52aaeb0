// The Java exceptions of the streaming operations: ciphers, signatures, verifications, digests and
// MACs, each as it starts (its operation error) and while it streams (its stream error, and the
// wait for an output item that delivers none).
//
// Every error type converts by the one rule of error_mapping.h; `kOwnRows<E>` holds the rows of
// the kinds of E that have a conversion of their own (none for most types: they wrap a common
// error, which converts by its kind, or fall to InternalException UNEXPECTED_ERROR with their
// text). `to_java` is the conversion of any such type, and of the ReceiveOutputError over it.
#pragma once

#include <span>

#include "orvelant/core/rsa_operations.h"
#include "orvelant/core/sign_verify.h"
#include "orvelant/core/symmetric.h"
#include "orvelant/jni/error_mapping.h"
#include "orvelant/sdk/buffer_utils.h"

namespace orvelant::jni {

namespace mapping {

// The text an error carries as its first value (without the words its own text puts around it).
std::string carried_text(const core::TableError& e);
ThrowJavaException oaep_unsupported_digest(const core::TableError& e);
ThrowJavaException oaep_unsupported_mgf(const core::TableError& e);
ThrowJavaException pss_invalid_salt_length(const core::TableError& e);

inline constexpr MappingRow<core::aes_ctr::StreamError> kAesCtrStream[] = {
    {core::aes_ctr::StreamError::Kind::CounterOverflowed, {}, Cause::AesCtrCounterException_EXHAUSTED, carried_text},
};

using GcmK = core::aes_gcm::OperationError::Kind;
inline constexpr MappingRow<core::aes_gcm::OperationError> kAesGcmOperation[] = {
    {GcmK::TagLengthInvalid, {}, Cause::AesGcmInvalidParametersException_TAG_LENGTH_INVALID, carried_text},
    {GcmK::IvInvalid, {}, Cause::InvalidIvException_IV_INVALID},
    {GcmK::IvSizeInvalid, {}, Cause::InvalidIvException_IV_SIZE_INVALID},
};

inline constexpr MappingRow<core::RsaPkcsOaepEncryptDecryptStreamError> kRsaOaepStream[] = {
    {core::RsaPkcsOaepEncryptDecryptStreamError::Kind::UnsupportedHashAlgorithm, {},
     Cause::RsaPkcsOaepInvalidParametersException_INVALID_MESSAGE_DIGEST, nullptr, oaep_unsupported_digest},
};

using OaepK = core::RsaPkcsOaepOperationError::Kind;
inline constexpr MappingRow<core::RsaPkcsOaepOperationError> kRsaOaepOperation[] = {
    {OaepK::UnsupportedHashAlgorithm, {}, Cause::RsaPkcsOaepInvalidParametersException_INVALID_MESSAGE_DIGEST,
     nullptr, oaep_unsupported_digest},
    {OaepK::UnsupportedMaskGenerationFunctionForDigest, {},
     Cause::RsaPkcsOaepInvalidParametersException_INVALID_MASK_GENERATION_FUNCTION, nullptr, oaep_unsupported_mgf},
};

using RsaVK = core::RsaPkcsVerifyStreamError::Kind;
inline constexpr MappingRow<core::RsaPkcsVerifyStreamError> kRsaPkcsVerifyStream[] = {
    {RsaVK::SignatureInvalid, {}, Cause::DataException_DATA_INVALID},
    {RsaVK::SignatureDataLenRange, {}, Cause::DataException_DATA_LEN_RANGE},
};

inline constexpr MappingRow<core::RsaPkcsPssSignStreamError> kRsaPssSignStream[] = {
    {core::RsaPkcsPssSignStreamError::Kind::InvalidSaltLength, {},
     Cause::RsaPkcsPssInvalidParametersException_INVALID_SALT_LENGTH, nullptr, pss_invalid_salt_length},
};
inline constexpr MappingRow<core::RsaPkcsPssVerifyStreamError> kRsaPssVerifyStream[] = {
    {core::RsaPkcsPssVerifyStreamError::Kind::InvalidSaltLength, {},
     Cause::RsaPkcsPssInvalidParametersException_INVALID_SALT_LENGTH, nullptr, pss_invalid_salt_length},
};

}  // namespace mapping

// The rows of E's kinds that convert by their own rule; none unless specialised below.
template <typename E>
inline constexpr std::span<const MappingRow<E>> kOwnRows{};

template <>
inline constexpr std::span<const MappingRow<core::aes_ctr::StreamError>> kOwnRows<core::aes_ctr::StreamError> =
    mapping::kAesCtrStream;
template <>
inline constexpr std::span<const MappingRow<core::aes_gcm::OperationError>>
    kOwnRows<core::aes_gcm::OperationError> = mapping::kAesGcmOperation;
template <>
inline constexpr std::span<const MappingRow<core::RsaPkcsOaepEncryptDecryptStreamError>>
    kOwnRows<core::RsaPkcsOaepEncryptDecryptStreamError> = mapping::kRsaOaepStream;
template <>
inline constexpr std::span<const MappingRow<core::RsaPkcsOaepOperationError>>
    kOwnRows<core::RsaPkcsOaepOperationError> = mapping::kRsaOaepOperation;
template <>
inline constexpr std::span<const MappingRow<core::RsaPkcsVerifyStreamError>>
    kOwnRows<core::RsaPkcsVerifyStreamError> = mapping::kRsaPkcsVerifyStream;
template <>
inline constexpr std::span<const MappingRow<core::RsaPkcsPssSignStreamError>>
    kOwnRows<core::RsaPkcsPssSignStreamError> = mapping::kRsaPssSignStream;
template <>
inline constexpr std::span<const MappingRow<core::RsaPkcsPssVerifyStreamError>>
    kOwnRows<core::RsaPkcsPssVerifyStreamError> = mapping::kRsaPssVerifyStream;
template <>
inline constexpr std::span<const MappingRow<core::DigestError>> kOwnRows<core::DigestError> = mapping::kDigest;

// Any error type of the streaming operations.
template <typename E>
ThrowJavaException to_java(const E& e) {
  return map_error<E>(e, kOwnRows<E>);
}

// A wait for an output item that delivered none: the stream error by its type's rule; a closed
// stream and a missing runtime as InternalException UNEXPECTED_ERROR with their texts.
template <typename E>
ThrowJavaException to_java(const sdk::ReceiveOutputError<E>& e) {
  if (const E* inner = e.inner_error()) return to_java(*inner);
  return exc::InternalException::UNEXPECTED_ERROR(e.display());
}

}  // namespace orvelant::jni
