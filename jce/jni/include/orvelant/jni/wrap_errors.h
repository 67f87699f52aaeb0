// The Java exceptions of key wrapping and unwrapping: creating a wrap context (AES key wrap in its
// three paddings, AES-GCM, RSA-AES, RSA-OAEP), creating an unwrap builder, and unwrapping with
// each mechanism.
//
// The rule of error_mapping.h holds; the tables below hold the kinds that have a conversion of
// their own (`kOwnRows<E>` of stream_errors.h, so `to_java` converts these types too). A wrap
// context's wrap failure (`WrapError`, the AES-GCM `WrapError`) is a KeyWrapException where a key
// is at fault, the error's text held but not shown. The unwrap errors of AES-CBC, RSA PKCS#1 v1.5
// and the zero and PKCS#5 paddings follow the rule alone.
#pragma once

#include <array>
#include <cstdint>

#include "orvelant/core/key_wrap.h"
#include "orvelant/jni/stream_errors.h"

namespace orvelant::jni {

// The IVs of AES key wrap: without padding and with PKCS#5 padding, and with zero padding.
inline constexpr std::array<uint8_t, 8> kAesKeyWrapDefaultIv = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
inline constexpr std::array<uint8_t, 8> kAesKeyWrapZeroPaddingIv = {};

namespace mapping {

// The AES key wrap IV the context refused, and its mechanism's name.
ThrowJavaException aes_wrap_invalid_iv(const core::TableError& e);
// The unwrap without padding: always the default IV and "AES no padding".
ThrowJavaException aes_no_padding_unwrap_invalid_iv(const core::TableError& e);
// RSA-AES: the expected and the given AES key size; the digest; the MGF1 hash, then the digest.
ThrowJavaException rsa_aes_invalid_key_size(const core::TableError& e);
ThrowJavaException rsa_aes_unsupported_digest(const core::TableError& e);
ThrowJavaException rsa_aes_unsupported_mgf(const core::TableError& e);

using WrapK = core::wrap_key_context::WrapError::Kind;
inline constexpr MappingRow<core::wrap_key_context::WrapError> kWrap[] = {
    {WrapK::KeyUnextractable, {}, Cause::KeyWrapException_WRAPPED_KEY_UNEXTRACTABLE},
    {WrapK::UnsupportedPayloadKeyClass, {}, Cause::KeyWrapException_WRAPPED_KEY_INVALID},
    {WrapK::WrappingKeyInvalid, {}, Cause::KeyWrapException_WRAPPING_KEY_INVALID},
    {WrapK::MismatchWrapTemplate, {}, Cause::KeyWrapException_WRAPPING_KEY_INVALID},
};

using GcmWrapKeyK = core::aes_gcm::WrapError::Kind;
inline constexpr MappingRow<core::aes_gcm::WrapError> kAesGcmWrap[] = {
    {GcmWrapKeyK::KeyUnextractable, {}, Cause::KeyWrapException_WRAPPED_KEY_UNEXTRACTABLE},
    {GcmWrapKeyK::WrappingKeyInvalid, {}, Cause::KeyWrapException_WRAPPING_KEY_INVALID},
    {GcmWrapKeyK::UnsupportedWrappingKeyType, {}, Cause::KeyWrapException_WRAPPING_KEY_INVALID},
};

using GcmWrapK = core::CreateAesGcmWrapKeyContextError::Kind;
inline constexpr MappingRow<core::CreateAesGcmWrapKeyContextError> kCreateAesGcmWrapContext[] = {
    {GcmWrapK::AadInvalid, {}, Cause::AesGcmInvalidParametersException_AAD_INVALID},
    {GcmWrapK::TagLengthInvalid, {}, Cause::AesGcmInvalidParametersException_TAG_LENGTH_INVALID, carried_text},
};

inline constexpr MappingRow<core::CreateAesWrapKeyContextError> kCreateAesWrapContext[] = {
    {core::CreateAesWrapKeyContextError::Kind::InvalidIv, {}, Cause::AesWrapInvalidParameterException_INVALID_IV,
     nullptr, aes_wrap_invalid_iv},
};

using RsaAesWrapK = core::CreateRsaAesWrapKeyContextError::Kind;
inline constexpr MappingRow<core::CreateRsaAesWrapKeyContextError> kCreateRsaAesWrapContext[] = {
    {RsaAesWrapK::InvalidAesKeySize, {}, Cause::RsaAesInvalidParametersException_INVALID_AES_KEY_SIZE, nullptr,
     rsa_aes_invalid_key_size},
    {RsaAesWrapK::UnsupportedMaskGenerationFunctionForDigest, {},
     Cause::RsaAesInvalidParametersException_INVALID_MASK_GENERATION_FUNCTION, nullptr, rsa_aes_unsupported_mgf},
};

inline constexpr MappingRow<core::CreateRsaPkcsOaepWrapKeyContextError> kCreateRsaOaepWrapContext[] = {
    {core::CreateRsaPkcsOaepWrapKeyContextError::Kind::UnsupportedMaskGenerationFunctionForDigest, {},
     Cause::RsaPkcsOaepInvalidParametersException_INVALID_MASK_GENERATION_FUNCTION, nullptr, oaep_unsupported_mgf},
};

inline constexpr MappingRow<core::CreateUnwrapKeyBuilderError> kCreateUnwrapKeyBuilder[] = {
    {core::CreateUnwrapKeyBuilderError::Kind::KeyTypeObjectClassNotSupported, {},
     Cause::KeyUnwrapKeyNotSupportedException_KEY_TYPE_OBJECT_CLASS_NOT_SUPPORTED},
};

// An absent and an invalid IV alike are a wrong IV size; both tag kinds a wrong tag length.
using GcmUnwrapK = core::AesGcmUnwrapKeyError::Kind;
inline constexpr MappingRow<core::AesGcmUnwrapKeyError> kAesGcmUnwrap[] = {
    {GcmUnwrapK::IvRequired, {}, Cause::InvalidIvException_IV_SIZE_INVALID},
    {GcmUnwrapK::IvInvalid, {}, Cause::InvalidIvException_IV_SIZE_INVALID},
    {GcmUnwrapK::TagLengthRequired, {}, Cause::AesGcmInvalidParametersException_TAG_LENGTH_INVALID},
    {GcmUnwrapK::TagLengthInvalid, {}, Cause::AesGcmInvalidParametersException_TAG_LENGTH_INVALID},
};

inline constexpr MappingRow<core::AesNoPaddingUnwrapKeyError> kAesNoPaddingUnwrap[] = {
    {core::AesNoPaddingUnwrapKeyError::Kind::InvalidIV, {}, Cause::AesWrapInvalidParameterException_INVALID_IV,
     nullptr, aes_no_padding_unwrap_invalid_iv},
};

using RsaAesUnwrapK = core::RsaAesUnwrapKeyError::Kind;
inline constexpr MappingRow<core::RsaAesUnwrapKeyError> kRsaAesUnwrap[] = {
    {RsaAesUnwrapK::InvalidAesKeySize, {}, Cause::RsaAesInvalidParametersException_INVALID_AES_KEY_SIZE, nullptr,
     rsa_aes_invalid_key_size},
    {RsaAesUnwrapK::UnsupportedHashAlgorithm, {}, Cause::RsaAesInvalidParametersException_INVALID_MESSAGE_DIGEST,
     nullptr, rsa_aes_unsupported_digest},
    {RsaAesUnwrapK::UnsupportedMaskGenerationFunctionForDigest, {},
     Cause::RsaAesInvalidParametersException_INVALID_MASK_GENERATION_FUNCTION, nullptr, rsa_aes_unsupported_mgf},
};

using OaepUnwrapK = core::RsaPkcsOaepUnwrapKeyError::Kind;
inline constexpr MappingRow<core::RsaPkcsOaepUnwrapKeyError> kRsaOaepUnwrap[] = {
    {OaepUnwrapK::UnsupportedHashAlgorithm, {}, Cause::RsaPkcsOaepInvalidParametersException_INVALID_MESSAGE_DIGEST,
     nullptr, oaep_unsupported_digest},
    {OaepUnwrapK::UnsupportedMaskGenerationFunctionForDigest, {},
     Cause::RsaPkcsOaepInvalidParametersException_INVALID_MASK_GENERATION_FUNCTION, nullptr, oaep_unsupported_mgf},
};

}  // namespace mapping

template <>
inline constexpr std::span<const MappingRow<core::wrap_key_context::WrapError>>
    kOwnRows<core::wrap_key_context::WrapError> = mapping::kWrap;
template <>
inline constexpr std::span<const MappingRow<core::aes_gcm::WrapError>> kOwnRows<core::aes_gcm::WrapError> =
    mapping::kAesGcmWrap;
template <>
inline constexpr std::span<const MappingRow<core::CreateAesGcmWrapKeyContextError>>
    kOwnRows<core::CreateAesGcmWrapKeyContextError> = mapping::kCreateAesGcmWrapContext;
template <>
inline constexpr std::span<const MappingRow<core::CreateAesWrapKeyContextError>>
    kOwnRows<core::CreateAesWrapKeyContextError> = mapping::kCreateAesWrapContext;
template <>
inline constexpr std::span<const MappingRow<core::CreateRsaAesWrapKeyContextError>>
    kOwnRows<core::CreateRsaAesWrapKeyContextError> = mapping::kCreateRsaAesWrapContext;
template <>
inline constexpr std::span<const MappingRow<core::CreateRsaPkcsOaepWrapKeyContextError>>
    kOwnRows<core::CreateRsaPkcsOaepWrapKeyContextError> = mapping::kCreateRsaOaepWrapContext;
template <>
inline constexpr std::span<const MappingRow<core::CreateUnwrapKeyBuilderError>>
    kOwnRows<core::CreateUnwrapKeyBuilderError> = mapping::kCreateUnwrapKeyBuilder;
template <>
inline constexpr std::span<const MappingRow<core::AesGcmUnwrapKeyError>> kOwnRows<core::AesGcmUnwrapKeyError> =
    mapping::kAesGcmUnwrap;
template <>
inline constexpr std::span<const MappingRow<core::AesNoPaddingUnwrapKeyError>>
    kOwnRows<core::AesNoPaddingUnwrapKeyError> = mapping::kAesNoPaddingUnwrap;
template <>
inline constexpr std::span<const MappingRow<core::RsaAesUnwrapKeyError>> kOwnRows<core::RsaAesUnwrapKeyError> =
    mapping::kRsaAesUnwrap;
template <>
inline constexpr std::span<const MappingRow<core::RsaPkcsOaepUnwrapKeyError>>
    kOwnRows<core::RsaPkcsOaepUnwrapKeyError> = mapping::kRsaOaepUnwrap;

}  // namespace orvelant::jni
