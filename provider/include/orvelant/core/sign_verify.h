// The ECDSA, HMAC, CMAC, digest, random-generation and EC point multiplication operations of a
// session, the ECDSA signature object, the digest's streams, and their errors.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/objects.h"
#include "orvelant/core/operation_errors.h"
#include "orvelant/core/streams.h"
#include "orvelant/crypto/ec_point.h"

namespace orvelant::core {

// ---- the ECDSA signature ----

// A conversion of a signature failed; shows exactly the underlying error.
struct EcdsaSignatureConversionErrorKinds {
  // There is a single kind, so the type adds no classification of its own. It gives the three
  // conversions of a signature one error type, whatever provider error lies beneath; code that
  // needs the reason has to look at the wrapped error.
  static constexpr std::string_view kTypeName = "EcdsaSignatureConversionError";
  enum class Kind : uint8_t { Conversion };
  static constexpr Kind kLast = Kind::Conversion;
  static constexpr KindRow kVariants[] = {wraps_error("Conversion")};
};
using EcdsaSignatureConversionError = ErrorFamily<EcdsaSignatureConversionErrorKinds>;

// The signature an ECDSA signing stream completes with. Each conversion consumes it.
class EcdsaSignature {
 public:
  // Virtual because the signing stream hands the signature out as a std::unique_ptr to this base,
  // and deleting the provider's object through it would otherwise be undefined behaviour.
  virtual ~EcdsaSignature() = default;
  virtual std::string debug() const = 0;
  // r || s.
  virtual std::expected<Bytes, EcdsaSignatureConversionError>
  into_concatenated_non_der_encoded_byte_array() && = 0;
  // The DER ECDSA-Sig-Value.
  virtual std::expected<Bytes, EcdsaSignatureConversionError>
  into_concatenated_der_encoded_byte_array() && = 0;
  // Callable only on an rvalue, as in std::move(*signature).into_r_and_s(). A caller who needs
  // more than one form must pick one and derive the others from it, since the object is spent
  // after the first conversion. The pair holds r first, then s.
  virtual std::expected<std::pair<Bytes, Bytes>, EcdsaSignatureConversionError> into_r_and_s() && = 0;
};

// ---- errors ----

#define ORV_SEVEN_ECDSA_ROWS                                                                  \
  wraps_common("Authentication"), wraps_common("Data"), wraps_common("Device"),               \
      wraps_common("KeyUsage"), wraps_common("Mechanism"), wraps_common("Provider"),          \
      wraps_common("Session")

// The seven rows come from a shared macro, but the enumerators are written by hand in the same
// alphabetical order. A change to the macro must be repeated in this enum and in the verification
// enum, or rows and kinds no longer line up.
struct EcdsaSignStreamErrorKinds {
  static constexpr std::string_view kTypeName = "EcdsaSignStreamError";
  enum class Kind : uint8_t { Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session };
  static constexpr Kind kLast = Kind::Session;
  static constexpr KindRow kVariants[] = {ORV_SEVEN_ECDSA_ROWS};
};
using EcdsaSignStreamError = ErrorFamily<EcdsaSignStreamErrorKinds>;

// Signature is appended after the shared seven, so those keep the values they have in the signing
// error: Session is 6 in both and Signature is 7. Inserting it in alphabetical order would need
// the shared row macro to be split.
struct EcdsaVerifyStreamErrorKinds {
  static constexpr std::string_view kTypeName = "EcdsaVerifyStreamError";
  enum class Kind : uint8_t {
    Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session, Signature,
  };
  static constexpr Kind kLast = Kind::Signature;
  static constexpr KindRow kVariants[] = {ORV_SEVEN_ECDSA_ROWS, wraps_common("Signature")};
};
using EcdsaVerifyStreamError = ErrorFamily<EcdsaVerifyStreamErrorKinds>;

namespace ecdsa {
// Set-up has no Data kind because the data arrives only later, through the streams; problems with
// it appear in the two stream errors. Mechanism is present at both stages, so it must be handled
// in both.
struct OperationErrorKinds {
  static constexpr std::string_view kTypeName = "ecdsa::OperationError";
  enum class Kind : uint8_t { Authentication, Device, KeyUsage, Mechanism, Provider, Session };
  static constexpr Kind kLast = Kind::Session;
  static constexpr KindRow kVariants[] = {
      wraps_common("Authentication"), wraps_common("Device"),   wraps_common("KeyUsage"),
      wraps_common("Mechanism"),      wraps_common("Provider"), wraps_common("Session"),
  };
};
using OperationError = ErrorFamily<OperationErrorKinds>;
}  // namespace ecdsa

// Gives the same kind name as operation_active_row() but the shorter text. The two are not
// interchangeable: random generation uses the longer one, and swapping them changes the message
// that callers see.
constexpr KindRow short_operation_active_row() {
  return caller_row("OperationActive", kOperationActiveShortText);
}

// OperationActive can arise on the stream as well as at set-up, so obtaining the streams does not
// rule it out. Its value is 5 here and 0 in the set-up error, which is ordered differently;
// compare kinds by name within one type only.
struct HmacSignStreamErrorKinds {
  static constexpr std::string_view kTypeName = "HmacSignStreamError";
  enum class Kind : uint8_t {
    ArgumentsBad, Authentication, Data, Device, KeyUsage, OperationActive, Provider, Session,
  };
  static constexpr Kind kLast = Kind::Session;
  static constexpr KindRow kVariants[] = {
      arguments_bad_row(),      wraps_common("Authentication"), wraps_common("Data"),
      wraps_common("Device"),   wraps_common("KeyUsage"),       short_operation_active_row(),
      wraps_common("Provider"), wraps_common("Session"),
  };
};
using HmacSignStreamError = ErrorFamily<HmacSignStreamErrorKinds>;

// Only a wrong length has a kind of its own. There is no Signature kind as in ECDSA and CMAC
// verification, so code that handles all three alike must not expect one here. The first eight
// kinds keep the values of the signing error.
struct HmacVerifyStreamErrorKinds {
  static constexpr std::string_view kTypeName = "HmacVerifyStreamError";
  enum class Kind : uint8_t {
    ArgumentsBad, Authentication, Data, Device, KeyUsage, OperationActive, Provider, Session,
    SignatureDataLenRange,
  };
  static constexpr Kind kLast = Kind::SignatureDataLenRange;
  static constexpr KindRow kVariants[] = {
      arguments_bad_row(),      wraps_common("Authentication"), wraps_common("Data"),
      wraps_common("Device"),   wraps_common("KeyUsage"),       short_operation_active_row(),
      wraps_common("Provider"), wraps_common("Session"),
      caller_row("SignatureDataLenRange", "Length of signature provided is invalid."),
  };
};
using HmacVerifyStreamError = ErrorFamily<HmacVerifyStreamErrorKinds>;

// Set-up error of HMAC signing and verification.
struct HmacSignOperationErrorKinds {
  static constexpr std::string_view kTypeName = "HmacSignOperationError";
  enum class Kind : uint8_t {
    // These kinds do not follow the alphabetical order of the stream errors, and the rows below
    // repeat this exact order. UnsupportedAlgorithm and TypeConversionFailure exist only at
    // set-up, where the hash is chosen, and both are caller errors that are not retried.
    OperationActive, UnsupportedAlgorithm, ArgumentsBad, Device, Provider, KeyUsage, Mechanism,
    Authentication, Session, TypeConversionFailure,
  };
  static constexpr Kind kLast = Kind::TypeConversionFailure;
  static constexpr KindRow kVariants[] = {
      short_operation_active_row(),
      caller_row("UnsupportedAlgorithm",
                 "The requested HMAC algorithm is not supported by this provider."),
      arguments_bad_row(),
      wraps_common("Device"),
      wraps_common("Provider"),
      wraps_common("KeyUsage"),
      wraps_common("Mechanism"),
      wraps_common("Authentication"),
      wraps_common("Session"),
      type_conversion_failure_row(),
  };
};
using HmacSignOperationError = ErrorFamily<HmacSignOperationErrorKinds>;

// No Mechanism kind exists for CMAC at either stage, unlike ECDSA, so a mechanism failure has to
// be reported through one of the kinds listed here.
struct CmacSignStreamErrorKinds {
  static constexpr std::string_view kTypeName = "CmacSignStreamError";
  enum class Kind : uint8_t { Authentication, Data, Device, KeyUsage, Provider, Session };
  static constexpr Kind kLast = Kind::Session;
  static constexpr KindRow kVariants[] = {
      wraps_common("Authentication"), wraps_common("Data"),     wraps_common("Device"),
      wraps_common("KeyUsage"),       wraps_common("Provider"), wraps_common("Session"),
  };
};
using CmacSignStreamError = ErrorFamily<CmacSignStreamErrorKinds>;

// Signature is placed before Session, not at the end, so Session is 5 in the signing error but 6
// here, and 5 means Signature. kLast stays Session for that reason.
struct CmacVerifyStreamErrorKinds {
  static constexpr std::string_view kTypeName = "CmacVerifyStreamError";
  enum class Kind : uint8_t { Authentication, Data, Device, KeyUsage, Provider, Signature, Session };
  static constexpr Kind kLast = Kind::Session;
  static constexpr KindRow kVariants[] = {
      wraps_common("Authentication"), wraps_common("Data"),      wraps_common("Device"),
      wraps_common("KeyUsage"),       wraps_common("Provider"),  wraps_common("Signature"),
      wraps_common("Session"),
  };
};
using CmacVerifyStreamError = ErrorFamily<CmacVerifyStreamErrorKinds>;

// Set-up error of CMAC signing and verification.
struct CmacSignOperationErrorKinds {
  // The same type covers signing and verification, despite its name. It wraps common errors only
  // and has no caller error of its own, so cause and retry flag always come from the wrapped
  // error.
  static constexpr std::string_view kTypeName = "CmacSignOperationError";
  enum class Kind : uint8_t { Authentication, Device, Provider, KeyUsage, Session };
  static constexpr Kind kLast = Kind::Session;
  static constexpr KindRow kVariants[] = {
      wraps_common("Authentication"), wraps_common("Device"),  wraps_common("Provider"),
      wraps_common("KeyUsage"),       wraps_common("Session"),
  };
};
using CmacSignOperationError = ErrorFamily<CmacSignOperationErrorKinds>;

// A single type covers the whole operation because there is no stream stage: decoding the point,
// using the key and talking to the device all report here. EcPointDerDecoding wraps a specific
// error with wraps_error, while the other rows wrap common ones.
struct EcPointMultiplicationErrorKinds {
  static constexpr std::string_view kTypeName = "EcPointMultiplicationError";
  enum class Kind : uint8_t { EcPointDerDecoding, Authentication, Device, KeyUsage, Session, Provider };
  static constexpr Kind kLast = Kind::Provider;
  static constexpr KindRow kVariants[] = {
      wraps_error("EcPointDerDecoding"), wraps_common("Authentication"), wraps_common("Device"),
      wraps_common("KeyUsage"),          wraps_common("Session"),        wraps_common("Provider"),
  };
  // Chooses the kind from the type of the wrapped error. The std::type_identity tag carries only
  // the type, so no error object is needed and the choice can be made at compile time. The mapping
  // is spelled out because the kind's name differs from that of the error type.
  static constexpr Kind kind_for(std::type_identity<crypto::EcPointWrapperInitError>) {
    return Kind::EcPointDerDecoding;
  }
};
using EcPointMultiplicationError = ErrorFamily<EcPointMultiplicationErrorKinds>;

// Always the caller's fault, never retried.
struct DigestErrorKinds {
  // This type is used both for creating a digest and for the items its stream produces, so the
  // same kinds must be handled at both stages. The kinds marked with a payload need exactly one
  // argument, since their texts have one placeholder each; the other three take none.
  static constexpr std::string_view kTypeName = "DigestError";
  enum class Kind : uint8_t {
    GenericError /* text */, InvalidMechanismError, InvalidSessionError, ProviderError /* text */,
    UnsupportedMechanismError /* DigestMechanism */, UserNotLoggedIn,
  };
  static constexpr Kind kLast = Kind::UserNotLoggedIn;
  static constexpr KindRow kVariants[] = {
      caller_row("GenericError", "Generic Digest Failure: '{:?}'"),
      caller_row("InvalidMechanismError", "The specified mechanism is not a valid Digest mechanism"),
      caller_row("InvalidSessionError", "Digest Failure: Invalid Session"),
      caller_row("ProviderError", "Provider-Specific Digest Failure: '{:?}'"),
      caller_row("UnsupportedMechanismError", "Unsupported Digest Mechanism: '{:?}'"),
      caller_row("UserNotLoggedIn",
                 "The desired action cannot be performed because the appropriate user (or an "
                 "appropriate user) is not logged in."),
  };
};
using DigestError = ErrorFamily<DigestErrorKinds>;
// Builds the payload of UnsupportedMechanismError from the mechanism's name, so that the message
// shows the name and not the numeric value of the enum.
inline Arg digest_mechanism_arg(DigestMechanism d) { return Arg::name(std::string(to_string(d))); }

struct RandomGenerationErrorKinds {
  static constexpr std::string_view kTypeName = "RandomGenerationError";
  enum class Kind : uint8_t {
    Device, Provider, Session, ArgumentsBad, NotInitialized, OperationActive, NoRandomNumberGenerator,
    UserNotLoggedIn,
    // Uses system_row, unlike the two kinds after it, because the caller asked correctly and the
    // returned data was wrong. Payload order is expected, then returned: asking for 32 bytes and
    // getting 16 prints 32 first. In the next kind the requested length comes first and the limit
    // second.
    RandomLengthMismatch,  // expected, returned
    RandomLengthTooLarge,  // requested, maximum
    ValueConversion,       // value, error text
    InternalError,
  };
  static constexpr Kind kLast = Kind::InternalError;
  static constexpr KindRow kVariants[] = {
      wraps_common("Device"),
      wraps_common("Provider"),
      wraps_common("Session"),
      caller_row("ArgumentsBad",
                 "The arguments supplied to the function were in some way not appropriate.."),
      caller_row("NotInitialized", "The provider library has not yet been initialized."),
      operation_active_row(),
      caller_row("NoRandomNumberGenerator", "The specified provider doesn't have a random number generator."),
      caller_row("UserNotLoggedIn",
                 "The desired action cannot be performed because the appropriate user (or an "
                 "appropriate user) is not logged in."),
      system_row("RandomLengthMismatch",
                 "The expected length of the random bytes ({}) does not match the length of the "
                 "returned bytes ({})."),
      caller_row("RandomLengthTooLarge",
                 "The random length provided {} is greater than the maximum supported length for "
                 "this provider {}"),
      caller_row("ValueConversion", "There was a problem converting value {} into a u64: {}"),
      internal_error_row(),
  };
};
using RandomGenerationError = ErrorFamily<RandomGenerationErrorKinds>;

// ---- digest streams ----

using DigestItem = StreamResult<std::optional<Bytes>, DigestError>;
// Byte chunks in, the digest out (computed on the host; no length calculator).
class DigestStreams : public StreamEnds<Bytes, DigestItem> {
 public:
  // Builds the object from two separate ends, moving both in, so the caller's stream objects are
  // given up. The constructors are private, which makes the two create functions the only way to
  // build one from outside.
  static DigestStreams create(InputStream input, OutputStream output) {
    return DigestStreams(std::move(input), std::move(output));
  }
  // Here one driver serves both ends. The pointer is moved in, but ownership is shared, so a
  // caller that kept its own copy still refers to the same driver.
  static DigestStreams create(std::shared_ptr<Driver> driver) { return DigestStreams(std::move(driver)); }

 private:
  DigestStreams(InputStream input, OutputStream output)
      : StreamEnds(std::move(input), std::move(output)) {}
  explicit DigestStreams(std::shared_ptr<Driver> driver) : StreamEnds(std::move(driver)) {}
};

// ---- interfaces ----

class EcdsaSignVerify {
 public:
  using SignResult =
      AsyncResult<SignStreams<EcdsaSignStreamError, std::unique_ptr<EcdsaSignature>>,
                  ecdsa::OperationError>;
  using VerifyResult = AsyncResult<VerifyStreams<EcdsaVerifyStreamError>, ecdsa::OperationError>;
  // The awaited result reports set-up errors, and the streams it yields report data errors.
  // Signing completes with an owned signature object and not plain bytes, so the caller chooses
  // the encoding afterwards.
  virtual ~EcdsaSignVerify() = default;
  // The input must already be the digest. ECDSA uses only as many leading bits as the curve order
  // has, so with P-256 only the first 32 bytes of a 64-byte SHA-512 digest count.
  virtual SignResult ecdsa_sign_with_no_digest(const Key& key) = 0;
  // The data is hashed with the algorithm before signing.
  virtual SignResult ecdsa_sign_with_digest(const Key& key, HashAlgorithm hash) = 0;
  // Both sides must make the same choice: a signature made with a digest verifies here only if the
  // caller hashes the data first with that same algorithm.
  virtual VerifyResult ecdsa_verify_with_no_digest(const Key& key) = 0;
  virtual VerifyResult ecdsa_verify_with_digest(const Key& key, HashAlgorithm hash) = 0;
};

class HmacSignVerify {
 public:
  virtual ~HmacSignVerify() = default;
  virtual AsyncResult<SignStreams<HmacSignStreamError>, HmacSignOperationError> hmac_sign(
      const Key& key, HashAlgorithm hash) = 0;
  // Returns HmacVerifyStreams and not the VerifyStreams used by ECDSA and CMAC, so generic code
  // for verification streams needs a separate case. The hash must be the one used for signing.
  virtual AsyncResult<HmacVerifyStreams<HmacVerifyStreamError>, HmacSignOperationError>
  hmac_verify(const Key& key, HashAlgorithm hash) = 0;
};

class CmacSignVerify {
 public:
  virtual ~CmacSignVerify() = default;
  virtual AsyncResult<SignStreams<CmacSignStreamError>, CmacSignOperationError> cmac_sign(
      const Key& key) = 0;
  // Takes no algorithm parameter, because CMAC is built on the key's own block cipher. Set-up
  // shares its error type with signing, while the stream error adds Signature for a failed check.
  virtual AsyncResult<VerifyStreams<CmacVerifyStreamError>, CmacSignOperationError> cmac_verify(
      const Key& key) = 0;
};

class Digest {
 public:
  virtual ~Digest() = default;
  // Needs no key, the only operation here besides random generation that takes none. An
  // unsupported mechanism can be reported at this point, before any data is sent.
  virtual AsyncResult<DigestStreams, DigestError> create_digest(DigestMechanism mechanism) = 0;
};

class RandomGeneration {
 public:
  virtual ~RandomGeneration() = default;
  // The bytes come in wiping storage: callers use them as keys and nonces.
  virtual AsyncResult<util::SecureBytes, RandomGenerationError> generate_random(uint64_t length) = 0;
};

class EcPointMultiplication {
 public:
  virtual ~EcPointMultiplication() = default;
  // The result is a point and not a finished key, so a caller that uses it for key agreement still
  // has to derive the key from it. Both the key and the point are taken by reference and must stay
  // alive until the operation completes.
  virtual AsyncResult<EcPoint, EcPointMultiplicationError> ec_point_multiply(const Key& key,
                                                                            const EcPoint& point) = 0;
};

}  // namespace orvelant::core
