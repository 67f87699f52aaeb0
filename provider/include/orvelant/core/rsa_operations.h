// The RSA operations of a session: PKCS#1 v1.5 encryption, decryption, signature, verification,
// sign-recover and verify-recover, OAEP, PSS and raw RSA, with their stream and set-up errors.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/key_wrap.h"
#include "orvelant/core/objects.h"
#include "orvelant/core/operation_errors.h"
#include "orvelant/core/streams.h"

namespace orvelant::core {

// ---- stream errors ----

#define ORV_RSA_CIPHER_STREAM_ERROR(Name)                                                 \
  struct Name##Kinds {                                                                    \
    static constexpr std::string_view kTypeName = #Name;                                  \
    enum class Kind : uint8_t { Device, Provider, Session, Data, Authentication, KeyUsage, \
                                InternalError };                                          \
    static constexpr Kind kLast = Kind::InternalError;                                    \
    static constexpr KindRow kVariants[] = {                                              \
        wraps_common("Device"), wraps_common("Provider"),       wraps_common("Session"),  \
        wraps_common("Data"),   wraps_common("Authentication"), wraps_common("KeyUsage"), \
        internal_error_row(),                                                             \
    };                                                                                    \
  };                                                                                      \
  using Name = ErrorFamily<Name##Kinds>
// Each use makes two names: a Kinds struct holding the table, and the error type built from it.
// PKCS#1 v1.5 has one type for both directions while raw RSA has one per direction, so raw
// encryption and decryption errors stay distinct types although their tables are equal. The macro
// body ends without a semicolon, which is why each use supplies one.
ORV_RSA_CIPHER_STREAM_ERROR(RsaPkcsEncryptDecryptStreamError);
ORV_RSA_CIPHER_STREAM_ERROR(RsaNoPaddingEncryptStreamError);
ORV_RSA_CIPHER_STREAM_ERROR(RsaNoPaddingDecryptStreamError);

// The shared kinds and their rows are bare comma lists, so they can be spliced into the middle of
// a longer enum or table. Both lists must keep one order: Data is fourth in each, so in an enum
// that starts with the list it has value 3 and its row has index 3. Reordering only one list
// breaks that pairing in every error type that splices them.
#define ORV_RSA_SIX_KINDS Device, Provider, Session, Data, Authentication, KeyUsage
#define ORV_RSA_SIX_ROWS                                                                  \
  wraps_common("Device"), wraps_common("Provider"), wraps_common("Session"),              \
      wraps_common("Data"), wraps_common("Authentication"), wraps_common("KeyUsage")

// This type has neither ArgumentsBad nor InternalError, unlike the PKCS#1 v1.5 signing stream, so
// whatever fails here must be expressed as one of the six common errors. kLast has to name the
// final enumerator; appending a kind means moving it and adding a row at the same position.
struct RsaNoPaddingSignStreamErrorKinds {
  static constexpr std::string_view kTypeName = "RsaNoPaddingSignStreamError";
  enum class Kind : uint8_t { ORV_RSA_SIX_KINDS };
  static constexpr Kind kLast = Kind::KeyUsage;
  static constexpr KindRow kVariants[] = {ORV_RSA_SIX_ROWS};
};
using RsaNoPaddingSignStreamError = ErrorFamily<RsaNoPaddingSignStreamErrorKinds>;

struct RsaNoPaddingVerifyStreamErrorKinds {
  static constexpr std::string_view kTypeName = "RsaNoPaddingVerifyStreamError";
  enum class Kind : uint8_t { ORV_RSA_SIX_KINDS, SignatureData /* the error found */ };
  static constexpr Kind kLast = Kind::SignatureData;
  // The last row is spelled out because it mixes two behaviours. Like a wrapping kind it prints
  // the inner error and exposes it as the source, but the blame is fixed on the caller and retry
  // is fixed to no, whatever the inner error would say. A wraps_common row would take both from
  // the inner error instead.
  static constexpr KindRow kVariants[] = {
      ORV_RSA_SIX_ROWS,
      {"SignatureData", "{inner}", CauseRule::Caller, RetryRule::No, SourceRule::Inner},
  };
};
using RsaNoPaddingVerifyStreamError = ErrorFamily<RsaNoPaddingVerifyStreamErrorKinds>;

namespace rsa_pkcs::sign_recover_verify_recover {
// One type serves the streams of both directions, so the error value alone does not tell whether
// signing or recovering failed. The namespace is part of the printed type name because
// OperationError, its set-up counterpart, exists under several namespaces and would be ambiguous
// on its own.
struct StreamErrorKinds {
  static constexpr std::string_view kTypeName = "rsa_pkcs::sign_recover_verify_recover::StreamError";
  enum class Kind : uint8_t { ORV_RSA_SIX_KINDS };
  static constexpr Kind kLast = Kind::KeyUsage;
  static constexpr KindRow kVariants[] = {ORV_RSA_SIX_ROWS};
};
using StreamError = ErrorFamily<StreamErrorKinds>;
// Set-up error of sign-recover and verify-recover (the common errors, as the other set-ups, and
// Data for a verify-recover key whose modulus leaves no room for the padding).
struct OperationErrorKinds {
  static constexpr std::string_view kTypeName =
      "rsa_pkcs::sign_recover_verify_recover::OperationError";
  // Data is the kind that the other RSA set-up errors lack. PKCS#1 v1.5 padding takes at least 11
  // bytes, so a 10-byte modulus, for example, cannot hold it, and this can be reported before any
  // data is streamed.
  enum class Kind : uint8_t {
    ArgumentsBad, Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session, InternalError,
  };
  static constexpr Kind kLast = Kind::InternalError;
  static constexpr KindRow kVariants[] = {
      arguments_bad_row(),      wraps_common("Authentication"), wraps_common("Data"),
      wraps_common("Device"),   wraps_common("KeyUsage"),       wraps_common("Mechanism"),
      wraps_common("Provider"), wraps_common("Session"),        internal_error_row(),
  };
};
using OperationError = ErrorFamily<OperationErrorKinds>;
}  // namespace rsa_pkcs::sign_recover_verify_recover

// ArgumentsBad in front shifts the six common kinds by one: Device is 1, KeyUsage 6 and
// InternalError 7. The numbers therefore differ from those of the raw RSA stream errors, and a
// kind must be translated by name, not by casting its value.
#define ORV_RSA_PKCS_SIGN_KINDS \
  ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage, InternalError
#define ORV_RSA_PKCS_SIGN_ROWS arguments_bad_row(), ORV_RSA_SIX_ROWS, internal_error_row()

struct RsaPkcsSignStreamErrorKinds {
  static constexpr std::string_view kTypeName = "RsaPkcsSignStreamError";
  enum class Kind : uint8_t { ORV_RSA_PKCS_SIGN_KINDS };
  static constexpr Kind kLast = Kind::InternalError;
  static constexpr KindRow kVariants[] = {ORV_RSA_PKCS_SIGN_ROWS};
};
using RsaPkcsSignStreamError = ErrorFamily<RsaPkcsSignStreamErrorKinds>;

// The signing kinds come first, so they keep the values they have in the signing error, and the
// three verification kinds follow as 8, 9 and 10. Those three are caller errors with fixed texts
// and no inner error, unlike PSS verification, which wraps the common Signature error.
struct RsaPkcsVerifyStreamErrorKinds {
  static constexpr std::string_view kTypeName = "RsaPkcsVerifyStreamError";
  enum class Kind : uint8_t {
    ORV_RSA_PKCS_SIGN_KINDS, SignatureMissing, SignatureInvalid, SignatureDataLenRange,
  };
  static constexpr Kind kLast = Kind::SignatureDataLenRange;
  static constexpr KindRow kVariants[] = {
      ORV_RSA_PKCS_SIGN_ROWS,
      caller_row("SignatureMissing", "The signature was not provided for verification."),
      caller_row("SignatureInvalid", "The supplied signature is invalid."),
      caller_row("SignatureDataLenRange", "Length of signature provided is invalid."),
  };
};
using RsaPkcsVerifyStreamError = ErrorFamily<RsaPkcsVerifyStreamErrorKinds>;

// Has one placeholder, so an InvalidSaltLength error needs exactly one payload, the length: 300
// gives "Salt length 300 provided for RSA PKCS PSS operation is invalid."
inline constexpr std::string_view kInvalidSaltLengthText =
    "Salt length {} provided for RSA PKCS PSS operation is invalid.";

// The salt length is reported on the stream and not at set-up, whose error type has no such kind.
// Callers that pass a wrong length must therefore be ready to see the failure only after they have
// obtained the streams.
struct RsaPkcsPssSignStreamErrorKinds {
  static constexpr std::string_view kTypeName = "RsaPkcsPssSignStreamError";
  enum class Kind : uint8_t { ArgumentsBad, ORV_RSA_SIX_KINDS, InvalidSaltLength /* length */ };
  static constexpr Kind kLast = Kind::InvalidSaltLength;
  static constexpr KindRow kVariants[] = {
      arguments_bad_row(), ORV_RSA_SIX_ROWS, caller_row("InvalidSaltLength", kInvalidSaltLengthText),
  };
};
using RsaPkcsPssSignStreamError = ErrorFamily<RsaPkcsPssSignStreamErrorKinds>;

// Signature sits before InvalidSaltLength, so InvalidSaltLength is 8 here but 7 in the signing
// error. A failed check arrives as the common Signature error and takes its cause and retry flag
// from it.
struct RsaPkcsPssVerifyStreamErrorKinds {
  static constexpr std::string_view kTypeName = "RsaPkcsPssVerifyStreamError";
  enum class Kind : uint8_t {
    ArgumentsBad, ORV_RSA_SIX_KINDS, Signature, InvalidSaltLength /* length */,
  };
  static constexpr Kind kLast = Kind::InvalidSaltLength;
  static constexpr KindRow kVariants[] = {
      arguments_bad_row(), ORV_RSA_SIX_ROWS, wraps_common("Signature"),
      caller_row("InvalidSaltLength", kInvalidSaltLengthText),
  };
};
using RsaPkcsPssVerifyStreamError = ErrorFamily<RsaPkcsPssVerifyStreamErrorKinds>;

// The unsupported hash comes first and carries the algorithm as its payload. The same kind also
// exists in the OAEP set-up error, where it has value 1 instead of 0, so a caller has to handle it
// at both stages.
struct RsaPkcsOaepEncryptDecryptStreamErrorKinds {
  static constexpr std::string_view kTypeName = "RsaPkcsOaepEncryptDecryptStreamError";
  enum class Kind : uint8_t { UnsupportedHashAlgorithm /* HashAlgorithm */, ORV_RSA_SIX_KINDS };
  static constexpr Kind kLast = Kind::KeyUsage;
  static constexpr KindRow kVariants[] = {
      caller_row("UnsupportedHashAlgorithm", kUnsupportedHashText), ORV_RSA_SIX_ROWS,
  };
};
using RsaPkcsOaepEncryptDecryptStreamError = ErrorFamily<RsaPkcsOaepEncryptDecryptStreamErrorKinds>;

// ---- set-up errors ----

#define ORV_RSA_OPERATION_ERROR(ns, name)                                                   \
  namespace ns {                                                                            \
  struct OperationErrorKinds {                                                              \
    static constexpr std::string_view kTypeName = name;                                     \
    enum class Kind : uint8_t { ArgumentsBad, Authentication, Device, KeyUsage, Mechanism,  \
                                Provider, Session, InternalError };                         \
    static constexpr Kind kLast = Kind::InternalError;                                      \
    static constexpr KindRow kVariants[] = {                                                \
        arguments_bad_row(),      wraps_common("Authentication"), wraps_common("Device"),   \
        wraps_common("KeyUsage"), wraps_common("Mechanism"),      wraps_common("Provider"), \
        wraps_common("Session"),  internal_error_row(),                                     \
    };                                                                                      \
  };                                                                                        \
  using OperationError = ErrorFamily<OperationErrorKinds>;                                  \
  }
// The four set-up errors have equal tables but are separate types, each in its own namespace, so
// overloads and conversions can tell them apart. No semicolon follows because the macro ends with
// the closing brace of the namespace it opens.
ORV_RSA_OPERATION_ERROR(rsa_pkcs::sign_verify, "rsa_pkcs::sign_verify::OperationError")
ORV_RSA_OPERATION_ERROR(rsa_pkcs::encrypt_decrypt, "rsa_pkcs::encrypt_decrypt::OperationError")
ORV_RSA_OPERATION_ERROR(rsa_no_padding::encrypt_decrypt,
                        "rsa_no_padding::encrypt_decrypt::OperationError")
// Raw RSA signing and verification: wrapped as the other set-ups.
ORV_RSA_OPERATION_ERROR(rsa_no_padding::sign_verify, "rsa_no_padding::sign_verify::OperationError")

namespace rsa_pkcs_pss {
// Written out and not made by the macro because it has no InternalError kind. Session is therefore
// the last kind, and code that treats all set-up errors alike cannot rely on InternalError being
// present.
struct OperationErrorKinds {
  static constexpr std::string_view kTypeName = "rsa_pkcs_pss::OperationError";
  enum class Kind : uint8_t {
    ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider, Session,
  };
  static constexpr Kind kLast = Kind::Session;
  static constexpr KindRow kVariants[] = {
      arguments_bad_row(),      wraps_common("Authentication"), wraps_common("Device"),
      wraps_common("KeyUsage"), wraps_common("Mechanism"),      wraps_common("Provider"),
      wraps_common("Session"),
  };
};
using OperationError = ErrorFamily<OperationErrorKinds>;
}  // namespace rsa_pkcs_pss

struct RsaPkcsOaepOperationErrorKinds {
  static constexpr std::string_view kTypeName = "RsaPkcsOaepOperationError";
  enum class Kind : uint8_t {
    // The payload order matters: the mask generation hash comes first and the digest hash second.
    // Both are passed as hash names, so swapping them still compiles and only makes the message
    // misleading.
    UnsupportedMaskGenerationFunctionForDigest /* mgf hash, digest hash */,
    UnsupportedHashAlgorithm /* HashAlgorithm */, Authentication, Device, KeyUsage, Provider,
    Session,
  };
  static constexpr Kind kLast = Kind::Session;
  static constexpr KindRow kVariants[] = {
      caller_row("UnsupportedMaskGenerationFunctionForDigest", kUnsupportedMgfText),
      caller_row("UnsupportedHashAlgorithm", kUnsupportedHashText),
      wraps_common("Authentication"), wraps_common("Device"),  wraps_common("KeyUsage"),
      wraps_common("Provider"),       wraps_common("Session"),
  };
};
using RsaPkcsOaepOperationError = ErrorFamily<RsaPkcsOaepOperationErrorKinds>;

// ---- interfaces ----

// The caller's copy of the key's public modulus (unsigned big-endian) for the two checked raw
// operations, or none to have it read from the HSM.
using RsaNoPaddingConfig = std::optional<std::vector<uint8_t>>;

// Failures come in two stages: the awaited result reports set-up errors, and the streams it yields
// report errors of the data itself. The key is taken by reference and must outlive the operation.
class RsaNoPaddingSignVerify {
 public:
  using SignResult = AsyncResult<SignStreams<RsaNoPaddingSignStreamError>,
                                 rsa_no_padding::sign_verify::OperationError>;
  using VerifyResult = AsyncResult<VerifyStreams<RsaNoPaddingVerifyStreamError>,
                                   rsa_no_padding::sign_verify::OperationError>;
  virtual ~RsaNoPaddingSignVerify() = default;
  virtual SignResult rsa_no_padding_sign(const Key& key) = 0;
  // Raw RSA works on a number below the modulus, and length alone does not prove that. With
  // modulus 3233 (0x0CA1), the two-byte input 0x0CA2 has the right length but is 3234, one too
  // large. The modulus makes such a comparison possible; pass an empty optional when the caller
  // has no copy.
  virtual SignResult rsa_no_padding_sign_checked(const Key& key, RsaNoPaddingConfig public_modulus) = 0;
  virtual VerifyResult rsa_no_padding_verify(const Key& key) = 0;
};

class RsaNoPaddingEncryptDecrypt {
 public:
  using EncryptResult = AsyncResult<CipherStreams<RsaNoPaddingEncryptStreamError>,
                                    rsa_no_padding::encrypt_decrypt::OperationError>;
  using DecryptResult = AsyncResult<CipherStreams<RsaNoPaddingDecryptStreamError>,
                                    rsa_no_padding::encrypt_decrypt::OperationError>;
  virtual ~RsaNoPaddingEncryptDecrypt() = default;
  virtual EncryptResult rsa_no_padding_public_key_encrypt(const Key& key) = 0;
  virtual EncryptResult rsa_no_padding_public_key_encrypt_checked(const Key& key,
                                                                  RsaNoPaddingConfig public_modulus) = 0;
  // Decryption has no variant that takes a modulus; only encryption offers one. Since raw RSA has
  // no padding, the output has the full modulus width, and leading zeros belong to the result.
  virtual DecryptResult rsa_no_padding_private_key_decrypt(const Key& key) = 0;
};

class RsaPkcsSignRecoverVerifyRecover {
 public:
  using StreamErrorType = rsa_pkcs::sign_recover_verify_recover::StreamError;
  using SetupError = rsa_pkcs::sign_recover_verify_recover::OperationError;
  virtual ~RsaPkcsSignRecoverVerifyRecover() = default;
  virtual AsyncResult<SignRecoverStreams<StreamErrorType>, SetupError> rsa_pkcs_sign_recover(
      const Key& key) = 0;
  // The stream yields the data recovered from the signature and not a verdict, so the caller must
  // compare that data with what it expected.
  virtual AsyncResult<VerifyRecoverStreams<StreamErrorType>, SetupError> rsa_pkcs_verify_recover(
      const Key& key) = 0;
};

class RsaPkcsSignVerify {
 public:
  virtual ~RsaPkcsSignVerify() = default;
  // Without a digest the input is signed as given.
  virtual AsyncResult<SignStreams<RsaPkcsSignStreamError>, rsa_pkcs::sign_verify::OperationError>
  rsa_pkcs_sign(const Key& key, std::optional<HashAlgorithm> digest) = 0;
  // The digest choice must match the one used for signing. Without a digest, a caller who wants a
  // standard SHA-256 signature has to supply the encoded DigestInfo, 19 prefix bytes plus 32 hash
  // bytes, 51 in all, and not the bare hash.
  virtual AsyncResult<VerifyStreams<RsaPkcsVerifyStreamError>,
                      rsa_pkcs::sign_verify::OperationError>
  rsa_pkcs_verify(const Key& key, std::optional<HashAlgorithm> digest) = 0;
};

// The padding limits the plaintext to the modulus length less 11 bytes: a 2048-bit key takes at
// most 256 - 11 = 245 bytes, however the input is split into chunks.
class RsaPkcsEncryptDecrypt {
 public:
  using Result = AsyncResult<CipherStreams<RsaPkcsEncryptDecryptStreamError>,
                             rsa_pkcs::encrypt_decrypt::OperationError>;
  virtual ~RsaPkcsEncryptDecrypt() = default;
  virtual Result rsa_pkcs_encrypt(const Key& key) = 0;
  virtual Result rsa_pkcs_decrypt(const Key& key) = 0;
};

// The same parameters must be given to both directions, or decryption fails. OAEP costs two hash
// lengths plus 2 bytes, so a 2048-bit key with SHA-256 takes at most 256 - 64 - 2 = 190 bytes.
class RsaPkcsOaepEncryptDecrypt {
 public:
  using Result =
      AsyncResult<CipherStreams<RsaPkcsOaepEncryptDecryptStreamError>, RsaPkcsOaepOperationError>;
  virtual ~RsaPkcsOaepEncryptDecrypt() = default;
  virtual Result rsa_pkcs_oaep_encrypt(const Key& key, RsaPkcsOaepParams params) = 0;
  virtual Result rsa_pkcs_oaep_decrypt(const Key& key, RsaPkcsOaepParams params) = 0;
};

// With digest: the streamed data is hashed on the host first; without: the data is the digest.
class RsaPkcsPssSignVerify {
 public:
  using SignResult =
      AsyncResult<SignStreams<RsaPkcsPssSignStreamError>, rsa_pkcs_pss::OperationError>;
  using VerifyResult =
      AsyncResult<VerifyStreams<RsaPkcsPssVerifyStreamError>, rsa_pkcs_pss::OperationError>;
  virtual ~RsaPkcsPssSignVerify() = default;
  // The hash is needed even though the data is already a digest, because the PSS encoding hashes
  // again and the digest must have that hash's length. The salt must fit too: a 2048-bit key with
  // SHA-256 leaves 256 - 32 - 2 = 222 bytes for it.
  virtual SignResult rsa_pkcs_pss_sign_with_no_digest(const Key& key, uint64_t salt_length,
                                                      HashAlgorithm hash) = 0;
  virtual VerifyResult rsa_pkcs_pss_verify_with_no_digest(const Key& key, uint64_t salt_length,
                                                          HashAlgorithm hash) = 0;
  virtual SignResult rsa_pkcs_pss_sign_with_digest(const Key& key, uint64_t salt_length,
                                                   HashAlgorithm hash) = 0;
  virtual VerifyResult rsa_pkcs_pss_verify_with_digest(const Key& key, uint64_t salt_length,
                                                       HashAlgorithm hash) = 0;
};

}  // namespace orvelant::core
