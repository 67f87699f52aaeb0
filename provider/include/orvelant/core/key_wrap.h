// Key wrapping and unwrapping: the wrap mechanisms and their parameters, the wrap contexts that
// the Java cipher objects hold until they wrap, the unwrap builders, and their errors (with the
// AES-GCM ones, which the AES-GCM operations of the session share).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/key_management.h"
#include "orvelant/core/objects.h"
#include "orvelant/core/operation_errors.h"
#include "orvelant/core/streams.h"
#include "orvelant/core/wrap_mechanism.h"

namespace orvelant::core {

// ---- mechanisms and parameters ----

// The display text ("AES PKCS5 padding").
std::string_view to_string(WrapMechanism m);
// The debug text: the name ("AesKeyWrapPkcsPad").
std::string_view debug_name(WrapMechanism m);
// Puts the display text, not the debug name, into error messages, so IvNotExpected can read "An IV
// is not expected for AES PKCS5 padding". The text is copied into a std::string, so the argument
// does not depend on the view.
inline Arg wrap_mechanism_arg(WrapMechanism m) { return Arg::name(std::string(to_string(m))); }

// OAEP: the digest first, then the mask generation function's hash.
struct RsaPkcsOaepParams {
  // Both fields have the same type, so swapping them compiles without a word and yields different
  // parameters. Keep the order digest, mgf in create and in brace initialization, which fills the
  // fields as declared. Both default to SHA-256.
  HashAlgorithm digest = HashAlgorithm::Sha256;
  HashAlgorithm mgf = HashAlgorithm::Sha256;
  static constexpr RsaPkcsOaepParams create(HashAlgorithm digest, HashAlgorithm mgf) {
    return {digest, mgf};
  }
  bool operator==(const RsaPkcsOaepParams&) const = default;
};

// RSA-AES wrapping: the AES key length (passed through as given), then the OAEP parameters.
struct RsaAesParams {
  // No check is made here, and the default 0 is not a usable AES key length. A wrong length shows
  // up later as InvalidAesKeySize, when a context is created or a key is wrapped or unwrapped.
  uint64_t aes_key_length = 0;
  RsaPkcsOaepParams oaep_params;
  static constexpr RsaAesParams create(uint64_t aes_key_length, RsaPkcsOaepParams oaep_params) {
    return {aes_key_length, oaep_params};
  }
  bool operator==(const RsaAesParams&) const = default;
};

// ---- errors ----

inline constexpr std::string_view kKeyUnextractableText =
    "The key's attributes do not allow it to be extracted.";
inline constexpr std::string_view kWrappingKeyInvalidText = "Key can not be used for wrapping.";
inline constexpr std::string_view kMismatchWrapTemplateText =
    "There is a policy mismatch in the wrapping template.";
// Used by the RSA OAEP and RSA-AES unwrap errors, which name the algorithm. WrapKeyError has its
// own text for the same kind, without a placeholder, and so takes no value.
inline constexpr std::string_view kUnsupportedHashText = "Hash algorithm {} is not supported.";
// The mask generation hash fills the first placeholder and the digest the second, the reverse of
// the field order in RsaPkcsOaepParams. With MGF hash SHA-1 and digest SHA-256, the values have to
// be passed as SHA-1, then SHA-256.
inline constexpr std::string_view kUnsupportedMgfText =
    "Cannot specify {} Mask Generation Function for {} Digest algorithm";

// The error of the one-step calls in WrapKey. Those take the parameters and wrap in a single call,
// so this family holds bad parameters (InvalidIV, InvalidAesKeySize) as well as failures of the
// wrapping itself. On the route through a context these are split between the creation errors and
// wrap_key_context::WrapError.
struct WrapKeyErrorKinds {
  static constexpr std::string_view kTypeName = "WrapKeyError";
  enum class Kind : uint8_t {
    KeyUnextractable,
    InvalidAesKeySize,  // the required size
    // The IV bytes come first and the mechanism second. The InvalidIv kind of
    // CreateAesWrapKeyContextError takes them the other way round, so values cannot be carried
    // over from one to the other unchanged.
    InvalidIV,          // IV bytes, WrapMechanism
    IvNotExpected,      // WrapMechanism
    OperationActive,
    UnsupportedHashAlgorithm,
    UnsupportedWrapKeyClass,  // ObjectClass
    WrappingKeyInvalid,
    MismatchWrapTemplate,
    UnsupportedMaskGenerationFunctionForDigest,  // mgf hash, digest hash
    Device,
    Provider,
    KeyUsage,
    Mechanism,
    Authentication,
    Session,
    TypeConversionFailure,
    UnexpectedError,  // text
  };
  static constexpr Kind kLast = Kind::UnexpectedError;
  static constexpr KindRow kVariants[] = {
      caller_row("KeyUnextractable", kKeyUnextractableText),
      caller_row("InvalidAesKeySize", "Invalid AES key size. The supported size is {}"),
      caller_row("InvalidIV", "Invalid IV {} provided for {}"),
      caller_row("IvNotExpected", "An IV is not expected for {}"),
      caller_row("OperationActive", kOperationActiveShortText),
      caller_row("UnsupportedHashAlgorithm", "The hash algorithm is not supported."),
      caller_row("UnsupportedWrapKeyClass", "The key class {:?} of the key to wrap is not supported."),
      caller_row("WrappingKeyInvalid", kWrappingKeyInvalidText),
      caller_row("MismatchWrapTemplate", kMismatchWrapTemplateText),
      caller_row("UnsupportedMaskGenerationFunctionForDigest", kUnsupportedMgfText),
      wraps_common("Device"),
      wraps_common("Provider"),
      wraps_common("KeyUsage"),
      wraps_common("Mechanism"),
      wraps_common("Authentication"),
      wraps_common("Session"),
      type_conversion_failure_row(),
      system_row("UnexpectedError", "{}"),
  };
};
using WrapKeyError = ErrorFamily<WrapKeyErrorKinds>;

namespace wrap_key_context {
// The namespace keeps this family apart from aes_gcm::WrapError, which has other kinds. Both use
// the same kTypeName, "WrapError", so that string does not tell which of the two an error is.
struct WrapErrorKinds {
  static constexpr std::string_view kTypeName = "WrapError";
  enum class Kind : uint8_t {
    KeyUnextractable, UnsupportedPayloadKeyClass /* ObjectClass */, WrappingKeyInvalid,
    MismatchWrapTemplate, Device, Provider, KeyUsage, Authentication,
  };
  static constexpr Kind kLast = Kind::Authentication;
  static constexpr KindRow kVariants[] = {
      caller_row("KeyUnextractable", kKeyUnextractableText),
      caller_row("UnsupportedPayloadKeyClass",
                 "The key class {:?} of the payload key is not valid for this operation."),
      caller_row("WrappingKeyInvalid", kWrappingKeyInvalidText),
      caller_row("MismatchWrapTemplate", kMismatchWrapTemplateText),
      wraps_common("Device"),
      wraps_common("Provider"),
      wraps_common("KeyUsage"),
      wraps_common("Authentication"),
  };
};
using WrapError = ErrorFamily<WrapErrorKinds>;
}  // namespace wrap_key_context

struct CreateAesWrapKeyContextErrorKinds {
  static constexpr std::string_view kTypeName = "CreateAesWrapKeyContextError";
  enum class Kind : uint8_t { Provider, InvalidIv /* WrapMechanism, IV bytes */ };
  static constexpr Kind kLast = Kind::InvalidIv;
  static constexpr KindRow kVariants[] = {
      wraps_common("Provider"),
      caller_row("InvalidIv", "Invalid IV for {}. The IV must be {}"),
  };
};
using CreateAesWrapKeyContextError = ErrorFamily<CreateAesWrapKeyContextErrorKinds>;

struct CreateRsaAesWrapKeyContextErrorKinds {
  static constexpr std::string_view kTypeName = "CreateRsaAesWrapKeyContextError";
  enum class Kind : uint8_t {
    // Two values here, the required size and the given one, while the kind of the same name in
    // WrapKeyError takes the required size alone.
    Provider, InvalidAesKeySize /* required, given */,
    UnsupportedMaskGenerationFunctionForDigest /* mgf hash, digest hash */,
  };
  static constexpr Kind kLast = Kind::UnsupportedMaskGenerationFunctionForDigest;
  static constexpr KindRow kVariants[] = {
      wraps_common("Provider"),
      caller_row("InvalidAesKeySize", "Invalid AES key size. Expected: {}. Found: {}"),
      caller_row("UnsupportedMaskGenerationFunctionForDigest", kUnsupportedMgfText),
  };
};
using CreateRsaAesWrapKeyContextError = ErrorFamily<CreateRsaAesWrapKeyContextErrorKinds>;

struct CreateRsaPkcsOaepWrapKeyContextErrorKinds {
  static constexpr std::string_view kTypeName = "CreateRsaPkcsOaepWrapKeyContextError";
  enum class Kind : uint8_t { Provider, UnsupportedMaskGenerationFunctionForDigest };
  static constexpr Kind kLast = Kind::UnsupportedMaskGenerationFunctionForDigest;
  static constexpr KindRow kVariants[] = {
      wraps_common("Provider"),
      caller_row("UnsupportedMaskGenerationFunctionForDigest", kUnsupportedMgfText),
  };
};
using CreateRsaPkcsOaepWrapKeyContextError = ErrorFamily<CreateRsaPkcsOaepWrapKeyContextErrorKinds>;

struct CreateUnwrapKeyBuilderErrorKinds {
  static constexpr std::string_view kTypeName = "CreateUnwrapKeyBuilderError";
  // Type and class are judged as a pair when the builder is requested, so an unsupported
  // combination is turned down before wrapped bytes or an unwrapping key are handed over.
  enum class Kind : uint8_t { Provider, KeyTypeObjectClassNotSupported /* KeyType, ObjectClass */ };
  static constexpr Kind kLast = Kind::KeyTypeObjectClassNotSupported;
  static constexpr KindRow kVariants[] = {
      wraps_common("Provider"),
      caller_row("KeyTypeObjectClassNotSupported",
                 "Unwrapping a key of type {} with object class {} is not supported"),
  };
};
using CreateUnwrapKeyBuilderError = ErrorFamily<CreateUnwrapKeyBuilderErrorKinds>;

// The eight wrapping kinds every unwrap error ends with (AES-CBC has its own order).
#define ORV_UNWRAP_COMMON_ROWS                                                              \
  wraps_common("Attribute"), wraps_common("Authentication"), wraps_common("Device"),        \
      wraps_common("KeyUsage"), wraps_common("Provider"), wraps_common("Session"),          \
      wraps_common("Data"), wraps_common("KeyCreation")
// The enumerators for the rows above, in the same order; a change to one macro needs the same
// change in the other, or texts shift to the wrong kinds. KeyCreation has to stay last because the
// families that use this macro set kLast to it. RsaAesUnwrapKeyError, for example, has three kinds
// of its own plus these eight, so KeyCreation is 10 there.
#define ORV_UNWRAP_COMMON_KINDS \
  Attribute, Authentication, Device, KeyUsage, Provider, Session, Data, KeyCreation

struct AesCbcUnwrapKeyErrorKinds {
  static constexpr std::string_view kTypeName = "AesCbcUnwrapKeyError";
  // The same eight kinds as in the macro, but with other values: Device is 0 here and 2 in a
  // family made of the macro alone. Replacing this list with the macro would renumber the kinds.
  enum class Kind : uint8_t {
    Device, Provider, KeyUsage, Authentication, Session, Attribute, Data, KeyCreation,
  };
  static constexpr Kind kLast = Kind::KeyCreation;
  static constexpr KindRow kVariants[] = {
      wraps_common("Device"),  wraps_common("Provider"),  wraps_common("KeyUsage"),
      wraps_common("Authentication"), wraps_common("Session"), wraps_common("Attribute"),
      wraps_common("Data"),    wraps_common("KeyCreation"),
  };
};
using AesCbcUnwrapKeyError = ErrorFamily<AesCbcUnwrapKeyErrorKinds>;

struct AesNoPaddingUnwrapKeyErrorKinds {
  static constexpr std::string_view kTypeName = "AesNoPaddingUnwrapKeyError";
  // The row's text is just "{}", so the stored reason is the complete message and has to make
  // sense by itself. This kind takes the value 0 and moves the common ones up by one.
  enum class Kind : uint8_t { InvalidIV /* reason */, ORV_UNWRAP_COMMON_KINDS };
  static constexpr Kind kLast = Kind::KeyCreation;
  static constexpr KindRow kVariants[] = {caller_row("InvalidIV", "{}"), ORV_UNWRAP_COMMON_ROWS};
};
using AesNoPaddingUnwrapKeyError = ErrorFamily<AesNoPaddingUnwrapKeyErrorKinds>;

// Three unwrap errors have nothing beyond the common kinds. Each use still makes its own Kinds
// struct, so they remain separate types and a signature shows which unwrap failed. The nested
// macros are expanded when this one is used, so a change to the common lists reaches all three.
#define ORV_PLAIN_UNWRAP_ERROR(Name)                                            \
  struct Name##Kinds {                                                          \
    static constexpr std::string_view kTypeName = #Name;                        \
    enum class Kind : uint8_t { ORV_UNWRAP_COMMON_KINDS };                      \
    static constexpr Kind kLast = Kind::KeyCreation;                            \
    static constexpr KindRow kVariants[] = {ORV_UNWRAP_COMMON_ROWS};            \
  };                                                                            \
  using Name = ErrorFamily<Name##Kinds>
ORV_PLAIN_UNWRAP_ERROR(AesPkcs5PaddingUnwrapKeyError);
ORV_PLAIN_UNWRAP_ERROR(AesZeroPaddingUnwrapKeyError);
ORV_PLAIN_UNWRAP_ERROR(RsaPkcsUnwrapKeyError);

struct RsaPkcsOaepUnwrapKeyErrorKinds {
  static constexpr std::string_view kTypeName = "RsaPkcsOaepUnwrapKeyError";
  enum class Kind : uint8_t {
    UnsupportedHashAlgorithm, UnsupportedMaskGenerationFunctionForDigest, ORV_UNWRAP_COMMON_KINDS,
  };
  static constexpr Kind kLast = Kind::KeyCreation;
  static constexpr KindRow kVariants[] = {
      caller_row("UnsupportedHashAlgorithm", kUnsupportedHashText),
      caller_row("UnsupportedMaskGenerationFunctionForDigest", kUnsupportedMgfText),
      ORV_UNWRAP_COMMON_ROWS,
  };
};
using RsaPkcsOaepUnwrapKeyError = ErrorFamily<RsaPkcsOaepUnwrapKeyErrorKinds>;

struct RsaAesUnwrapKeyErrorKinds {
  static constexpr std::string_view kTypeName = "RsaAesUnwrapKeyError";
  enum class Kind : uint8_t {
    InvalidAesKeySize /* size, required */, UnsupportedHashAlgorithm,
    UnsupportedMaskGenerationFunctionForDigest, ORV_UNWRAP_COMMON_KINDS,
  };
  static constexpr Kind kLast = Kind::KeyCreation;
  static constexpr KindRow kVariants[] = {
      caller_row("InvalidAesKeySize", "Invalid AES key size. Expected: {}. Found: {}"),
      caller_row("UnsupportedHashAlgorithm", kUnsupportedHashText),
      caller_row("UnsupportedMaskGenerationFunctionForDigest", kUnsupportedMgfText),
      ORV_UNWRAP_COMMON_ROWS,
  };
};
using RsaAesUnwrapKeyError = ErrorFamily<RsaAesUnwrapKeyErrorKinds>;

// ---- AES-GCM wrap and unwrap ----

namespace aes_gcm {
struct WrapErrorKinds {
  static constexpr std::string_view kTypeName = "WrapError";
  // ArgumentsBad and TypeConversionFailure print the inner error's text but fix the rest: the
  // cause is the caller, a retry is not advised and the source is the inner error itself. A
  // transparent row, such as Internal in KeyImportError, takes cause and retry from the inner
  // error instead.
  enum class Kind : uint8_t {
    KeyUnextractable, OperationActive, ArgumentsBad /* error */, WrappingKeyInvalid,
    UnsupportedWrappingKeyType, Device, Provider, KeyUsage, Authentication, Session,
    TypeConversionFailure /* error */, TagLengthRequired, TagLengthInvalid /* reason */,
  };
  static constexpr Kind kLast = Kind::TagLengthInvalid;
  static constexpr KindRow kVariants[] = {
      caller_row("KeyUnextractable", kKeyUnextractableText),
      caller_row("OperationActive", kOperationActiveShortText),
      {"ArgumentsBad", "{inner}", CauseRule::Caller, RetryRule::No, SourceRule::Inner},
      caller_row("WrappingKeyInvalid", kWrappingKeyInvalidText),
      caller_row("UnsupportedWrappingKeyType", "Wrapping Key type is not supported by provider"),
      wraps_common("Device"),
      wraps_common("Provider"),
      wraps_common("KeyUsage"),
      wraps_common("Authentication"),
      wraps_common("Session"),
      {"TypeConversionFailure", "{inner}", CauseRule::Caller, RetryRule::No, SourceRule::Inner},
      caller_row("TagLengthRequired", "Tag length is a required argument."),
      caller_row("TagLengthInvalid", "Tag length invalid. Reason: {}"),
  };
};
using WrapError = ErrorFamily<WrapErrorKinds>;
}  // namespace aes_gcm

inline constexpr std::string_view kGcmUnwrapTagRequiredText =
    "AES GCM Unwrap requires a tag length, but none was provided.";
inline constexpr std::string_view kGcmUnwrapTagInvalidText =
    "Invalid tag length provided for AES GCM Unwrap. Reason: {}";

struct CreateAesGcmWrapKeyContextErrorKinds {
  static constexpr std::string_view kTypeName = "CreateAesGcmWrapKeyContextError";
  enum class Kind : uint8_t { Provider, AadInvalid, TagLengthInvalid /* reason */, TagLengthRequired };
  static constexpr Kind kLast = Kind::TagLengthRequired;
  static constexpr KindRow kVariants[] = {
      wraps_common("Provider"),
      caller_row("AadInvalid", "The provided AAD is invalid for AES GCM."),
      caller_row("TagLengthInvalid", kGcmUnwrapTagInvalidText),
      caller_row("TagLengthRequired", kGcmUnwrapTagRequiredText),
  };
};
using CreateAesGcmWrapKeyContextError = ErrorFamily<CreateAesGcmWrapKeyContextErrorKinds>;

// The kinds of ORV_UNWRAP_COMMON_KINDS in another order, the one that AesCbcUnwrapKeyError spells
// out by hand. The two macro pairs must not be mixed: these kinds with the other rows would give
// Device the text of Attribute.
#define ORV_GCM_UNWRAP_COMMON_KINDS \
  Device, Provider, KeyUsage, Authentication, Session, Attribute, Data, KeyCreation
#define ORV_GCM_UNWRAP_COMMON_ROWS                                                             \
  wraps_common("Device"), wraps_common("Provider"), wraps_common("KeyUsage"),                  \
      wraps_common("Authentication"), wraps_common("Session"), wraps_common("Attribute"),      \
      wraps_common("Data"), wraps_common("KeyCreation")

struct AesGcmUnwrapKeyErrorKinds {
  static constexpr std::string_view kTypeName = "AesGcmUnwrapKeyError";
  enum class Kind : uint8_t {
    // A missing value and a bad one are separate kinds, and only the bad one carries a reason.
    // With these four in front, the common kinds start at 4 and KeyCreation is 11.
    IvRequired, IvInvalid /* reason */, TagLengthRequired, TagLengthInvalid /* reason */,
    ORV_GCM_UNWRAP_COMMON_KINDS,
  };
  static constexpr Kind kLast = Kind::KeyCreation;
  static constexpr KindRow kVariants[] = {
      caller_row("IvRequired", "AES GCM Unwrap requires an IV, but none was provided."),
      caller_row("IvInvalid", "Invalid IV provided for AES GCM Unwrap. Reason: {}"),
      caller_row("TagLengthRequired", kGcmUnwrapTagRequiredText),
      caller_row("TagLengthInvalid", kGcmUnwrapTagInvalidText),
      ORV_GCM_UNWRAP_COMMON_ROWS,
  };
};
using AesGcmUnwrapKeyError = ErrorFamily<AesGcmUnwrapKeyErrorKinds>;

// As AesGcmUnwrapKeyError without the IV kinds: the IV travels inside the data.
struct OrvelantAesGcmUnwrapKeyErrorKinds {
  static constexpr std::string_view kTypeName = "OrvelantAesGcmUnwrapKeyError";
  enum class Kind : uint8_t {
    // Without the two IV kinds the common ones start at 2 and KeyCreation is 9, so a number from
    // AesGcmUnwrapKeyError means something else here. Compare kinds by name.
    TagLengthRequired, TagLengthInvalid /* reason */, ORV_GCM_UNWRAP_COMMON_KINDS,
  };
  static constexpr Kind kLast = Kind::KeyCreation;
  static constexpr KindRow kVariants[] = {
      caller_row("TagLengthRequired", kGcmUnwrapTagRequiredText),
      caller_row("TagLengthInvalid", kGcmUnwrapTagInvalidText),
      ORV_GCM_UNWRAP_COMMON_ROWS,
  };
};
using OrvelantAesGcmUnwrapKeyError = ErrorFamily<OrvelantAesGcmUnwrapKeyErrorKinds>;

// ---- wrap contexts ----

// Created without contacting the HSM; held by the caller until it wraps.
class WrapKeyContext {
 public:
  virtual ~WrapKeyContext() = default;
  // The wrapping key comes first and the key to be wrapped second. Both are const Key&, so the
  // compiler does not notice a swap. IV and other parameters are not passed here, as they were
  // fixed when the context was created.
  virtual AsyncResult<Bytes, wrap_key_context::WrapError> wrap(const Key& wrapping_key,
                                                               const Key& key_to_wrap) = 0;
  // Empty for a context that has no IV. RSA and AES contexts share this interface, so callers have
  // to test the optional before using the bytes, and block_size likewise.
  virtual std::optional<Bytes> iv() const = 0;
  // AES key wrap: 16.
  virtual std::optional<uint8_t> block_size() const = 0;
};

// Shareable between threads.
class AesGcmWrapKeyContext {
 public:
  virtual ~AesGcmWrapKeyContext() = default;
  virtual std::string debug() const = 0;
  virtual AsyncResult<Bytes, aes_gcm::WrapError> wrap(const Key& wrapping_key,
                                                      const Key& key_to_wrap) = 0;
  virtual std::optional<Bytes> iv() const = 0;
  // Not optional, unlike the IV and the tag length, so additional authenticated data that was not
  // given can show only as empty Bytes. For GCM, no AAD and empty AAD amount to the same.
  virtual Bytes aad() const = 0;
  // Counted in bits, while byte buffers are counted in bytes: a full 16-byte GCM tag is 128 here.
  // Empty means that no length was given.
  virtual std::optional<uint64_t> tag_len_bits() const = 0;
  virtual uint8_t block_size() const = 0;
};

// ---- unwrap builders ----
// Each is a key builder (attributes first) with one unwrap that consumes it; the wrapped bytes are
// taken over, the unwrapping key is borrowed.

class AesCbcUnwrapKeyBuilder : public AttributeTemplateBuilder {
 public:
  // The array type fixes the IV at 16 bytes, the AES block size, at compile time. A wrong length
  // therefore cannot reach this call, and AesCbcUnwrapKeyError has no kind for it.
  virtual AsyncResult<std::unique_ptr<Key>, AesCbcUnwrapKeyError> unwrap_key_aes_cbc_no_padding(
      const Key& unwrapping_key, Bytes wrapped, std::array<uint8_t, 16> iv) = 0;
};
class AesNoPaddingUnwrapKeyBuilder : public AttributeTemplateBuilder {
 public:
  // The IV is optional and of free length, so it can be checked only at run time; a bad one ends
  // in InvalidIV with the reason as its message.
  virtual AsyncResult<std::unique_ptr<Key>, AesNoPaddingUnwrapKeyError> unwrap_key_aes_no_padding(
      const Key& unwrapping_key, Bytes wrapped, std::optional<Bytes> iv) = 0;
};
class AesPkcs5PaddingUnwrapKeyBuilder : public AttributeTemplateBuilder {
 public:
  virtual AsyncResult<std::unique_ptr<Key>, AesPkcs5PaddingUnwrapKeyError>
  unwrap_key_aes_pkcs5_padding(const Key& unwrapping_key, Bytes wrapped,
                               std::optional<Bytes> iv) = 0;
};
class AesZeroPaddingUnwrapKeyBuilder : public AttributeTemplateBuilder {
 public:
  virtual AsyncResult<std::unique_ptr<Key>, AesZeroPaddingUnwrapKeyError>
  unwrap_key_aes_zero_padding(const Key& unwrapping_key, Bytes wrapped,
                              std::optional<Bytes> iv) = 0;
};
class RsaAesUnwrapKeyBuilder : public AttributeTemplateBuilder {
 public:
  // The parameters have to be those used for wrapping. OAEP decoding fails when the digest or the
  // mask generation hash differs, even if the RSA key is the right one.
  virtual AsyncResult<std::unique_ptr<Key>, RsaAesUnwrapKeyError> unwrap_key_rsa_aes(
      const Key& unwrapping_key, Bytes wrapped, RsaAesParams params) = 0;
};
class RsaPkcsUnwrapKeyBuilder : public AttributeTemplateBuilder {
 public:
  virtual AsyncResult<std::unique_ptr<Key>, RsaPkcsUnwrapKeyError> unwrap_key_rsa_pkcs(
      const Key& unwrapping_key, Bytes wrapped) = 0;
};
class RsaPkcsOaepUnwrapKeyBuilder : public AttributeTemplateBuilder {
 public:
  virtual AsyncResult<std::unique_ptr<Key>, RsaPkcsOaepUnwrapKeyError> unwrap_key_rsa_pkcs_oaep(
      const Key& unwrapping_key, Bytes wrapped, RsaPkcsOaepParams params) = 0;
};

// Splits the wrapped bytes of unwrap_key_orvelant_aes_gcm. With 60 bytes, bytes 0 to 11 are the IV
// and the other 48 are the wrapped key; with 12 the wrapped key is empty; with 11 the call is
// refused.
inline constexpr size_t kOrvelantAesGcmIvLength = 12;

class AesGcmUnwrapKeyBuilder : public AttributeTemplateBuilder {
 public:
  // wrapped, iv and aad are three Bytes in a row, so a mix-up compiles; keep to this order. The
  // tag length is optional in the signature, yet the error has a TagLengthRequired kind for a
  // missing one. This function is pure virtual, while the one below has a body in this class.
  virtual AsyncResult<std::unique_ptr<Key>, AesGcmUnwrapKeyError> unwrap_key_aes_gcm(
      const Key& unwrapping_key, Bytes wrapped, Bytes iv, Bytes aad,
      std::optional<uint64_t> tag_len_bits) = 0;
  // The wrapped bytes start with the 12-byte IV: at least 12 bytes (else DataInvalid, without
  // contacting the HSM), the rest (possibly none) is the wrapped key.
  virtual AsyncResult<std::unique_ptr<Key>, OrvelantAesGcmUnwrapKeyError>
  unwrap_key_orvelant_aes_gcm(const Key& unwrapping_key, Bytes wrapped, Bytes aad,
                              std::optional<uint64_t> tag_len_bits);
};

// Creating an unwrap builder fails with the same error type for each mechanism, so the builder
// type is all that varies.
template <typename B>
using UnwrapBuilderResult = std::expected<std::unique_ptr<B>, CreateUnwrapKeyBuilderError>;

// ---- the session's side ----

class WrapKey {
 public:
  virtual ~WrapKey() = default;
  // Wraps in one call, with no context to create or keep. As in WrapKeyContext, the wrapping key
  // comes first and the key to be wrapped second, and a swap goes unnoticed by the compiler. The
  // three AES functions have the same signature, so the name alone selects the padding.
  virtual AsyncResult<Bytes, WrapKeyError> wrap_key_aes_no_pad(const Key& wrapping_key,
                                                               const Key& key,
                                                               std::optional<Bytes> iv) = 0;
  virtual AsyncResult<Bytes, WrapKeyError> wrap_key_aes_zero_pad(const Key& wrapping_key,
                                                                 const Key& key,
                                                                 std::optional<Bytes> iv) = 0;
  virtual AsyncResult<Bytes, WrapKeyError> wrap_key_aes_pkcs5_pad(const Key& wrapping_key,
                                                                  const Key& key,
                                                                  std::optional<Bytes> iv) = 0;
  virtual AsyncResult<Bytes, WrapKeyError> wrap_key_rsa_aes(const Key& wrapping_key,
                                                            const Key& key,
                                                            RsaAesParams params) = 0;
  virtual AsyncResult<Bytes, WrapKeyError> wrap_key_rsa_oaep(const Key& wrapping_key,
                                                             const Key& key,
                                                             RsaPkcsOaepParams params) = 0;
  // Takes neither an IV nor parameters, as PKCS #1 v1.5 padding leaves no hash to choose.
  virtual AsyncResult<Bytes, WrapKeyError> wrap_key_rsa_pkcs_pad(const Key& wrapping_key,
                                                                 const Key& key) = 0;
};

class AesWrapUnwrap {
 public:
  using ContextResult = std::expected<std::unique_ptr<WrapKeyContext>, CreateAesWrapKeyContextError>;
  virtual ~AesWrapUnwrap() = default;
  // For wrapping, the IV is given here, at creation, so a bad one is reported as InvalidIv before
  // a key is involved. The three functions return the same WrapKeyContext type, which does not
  // show the padding; whoever holds the context has to remember it for unwrapping.
  virtual ContextResult create_aes_no_padding_wrap_key_context(std::optional<Bytes> iv) = 0;
  virtual ContextResult create_aes_pkcs5_padding_wrap_key_context(std::optional<Bytes> iv) = 0;
  virtual ContextResult create_aes_zero_padding_wrap_key_context(std::optional<Bytes> iv) = 0;
  // For unwrapping, the IV is given later, with the unwrap call. Type and class describe the key
  // inside the wrapped bytes, not the unwrapping key. The padding is part of the builder's type
  // and has to match the one used to wrap.
  virtual UnwrapBuilderResult<AesNoPaddingUnwrapKeyBuilder> create_aes_no_padding_unwrap_key_builder(
      KeyType key_type, ObjectClass object_class) = 0;
  virtual UnwrapBuilderResult<AesPkcs5PaddingUnwrapKeyBuilder>
  create_aes_pkcs5_padding_unwrap_key_builder(KeyType key_type, ObjectClass object_class) = 0;
  virtual UnwrapBuilderResult<AesZeroPaddingUnwrapKeyBuilder>
  create_aes_zero_padding_unwrap_key_builder(KeyType key_type, ObjectClass object_class) = 0;
};

class RsaAesWrapUnwrap {
 public:
  virtual ~RsaAesWrapUnwrap() = default;
  // Takes the same RsaAesParams as the one-step wrap_key_rsa_aes, but a wrong AES key length or
  // hash pairing is already reported here, not when the context wraps.
  virtual std::expected<std::unique_ptr<WrapKeyContext>, CreateRsaAesWrapKeyContextError>
  create_rsa_aes_wrap_key_context(RsaAesParams params) = 0;
  virtual UnwrapBuilderResult<RsaAesUnwrapKeyBuilder> create_rsa_aes_unwrap_key_builder(
      KeyType key_type, ObjectClass object_class) = 0;
};

class RsaPkcsOaepWrapUnwrap {
 public:
  virtual ~RsaPkcsOaepWrapUnwrap() = default;
  // (The name is spelled with pcks.)
  virtual std::expected<std::unique_ptr<WrapKeyContext>, CreateRsaPkcsOaepWrapKeyContextError>
  create_rsa_pcks_oaep_wrap_context(RsaPkcsOaepParams params) = 0;
  // The OAEP parameters are not asked for here; they go to unwrap_key_rsa_pkcs_oaep, and so do the
  // errors about unsupported hashes.
  virtual UnwrapBuilderResult<RsaPkcsOaepUnwrapKeyBuilder> create_rsa_pkcs_oaep_unwrap_key_builder(
      KeyType key_type, ObjectClass object_class) = 0;
};

class RsaPkcsWrapUnwrap {
 public:
  virtual ~RsaPkcsWrapUnwrap() = default;
  // With no parameters that could be refused, creation has no error family of its own and returns
  // the common provider error directly.
  virtual std::expected<std::unique_ptr<WrapKeyContext>, CommonProviderError>
  create_rsa_pkcs_wrap_key_context() = 0;
  virtual UnwrapBuilderResult<RsaPkcsUnwrapKeyBuilder> create_rsa_pkcs_unwrap_key_builder(
      KeyType key_type, ObjectClass object_class) = 0;
};

}  // namespace orvelant::core
