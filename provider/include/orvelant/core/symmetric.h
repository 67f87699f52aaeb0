// The symmetric cipher operations of a session: AES in CBC, CTR, ECB and GCM mode, triple-DES in
// CBC and ECB mode and the triple-DES DUKPT decryptions, with their stream and set-up errors, and
// the AES-GCM wrap entry points (the IV-in-front forms have default bodies).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/key_wrap.h"
#include "orvelant/core/objects.h"
#include "orvelant/core/operation_errors.h"
#include "orvelant/core/streams.h"

namespace orvelant::core {

// Generates the stream error family of a cipher whose failures need no kinds beyond the common
// ones. The argument names the namespace and, through #ns, the type name, so aes_cbc yields
// "aes_cbc::StreamError". The rows stand in the order of the enumerators (Data is 4, and row 4
// wraps "Data"), so a new kind goes at the same position in both lists, and into kLast if it comes
// last. Lines are joined before comments are recognised, so a // comment inside the body would
// swallow the rest of the macro.
#define ORV_CIPHER_STREAM_ERROR(ns)                                                        \
  namespace ns {                                                                           \
  struct StreamErrorKinds {                                                                \
    static constexpr std::string_view kTypeName = #ns "::StreamError";                     \
    enum class Kind : uint8_t { ArgumentsBad, Device, Provider, Session, Data, KeyUsage,   \
                                Authentication };                                          \
    static constexpr Kind kLast = Kind::Authentication;                                    \
    static constexpr KindRow kVariants[] = {                                               \
        arguments_bad_row(),     wraps_common("Device"), wraps_common("Provider"),         \
        wraps_common("Session"), wraps_common("Data"),   wraps_common("KeyUsage"),         \
        wraps_common("Authentication"),                                                    \
    };                                                                                     \
  };                                                                                       \
  using StreamError = ErrorFamily<StreamErrorKinds>;                                       \
  }

// The expansion ends with the closing brace of its namespace, so no semicolon follows. The same
// namespaces are reopened further down for the set-up errors, which keeps the StreamError and
// OperationError of one cipher side by side.
ORV_CIPHER_STREAM_ERROR(aes_cbc)
ORV_CIPHER_STREAM_ERROR(aes_ecb)
ORV_CIPHER_STREAM_ERROR(des3_cbc)
ORV_CIPHER_STREAM_ERROR(des3_ecb)

namespace des3_dukpt {
// Written out rather than generated, because position 0 holds IvRequired where the macro has
// ArgumentsBad; the six wrapping kinds after it keep the macro's order.
struct StreamErrorKinds {
  static constexpr std::string_view kTypeName = "des3_dukpt::StreamError";
  enum class Kind : uint8_t { IvRequired, Device, Provider, Session, Data, KeyUsage, Authentication };
  static constexpr Kind kLast = Kind::Authentication;
  static constexpr KindRow kVariants[] = {
      caller_row("IvRequired", "An IV is required for this operation but it was not provided."),
      wraps_common("Device"), wraps_common("Provider"), wraps_common("Session"),
      wraps_common("Data"),   wraps_common("KeyUsage"), wraps_common("Authentication"),
  };
};
using StreamError = ErrorFamily<StreamErrorKinds>;
}  // namespace des3_dukpt

namespace aes_ctr {
// The kinds a CTR stream can report once it is running. InternalError comes before Authentication
// here, which makes Authentication 7, while it is 6 in the macro's families. The number of a kind
// therefore means something only within its own family; compare or translate kinds by name.
struct StreamErrorKinds {
  static constexpr std::string_view kTypeName = "aes_ctr::StreamError";
  enum class Kind : uint8_t {
    ArgumentsBad, Device, Provider, Session, Data, KeyUsage, InternalError, Authentication,
    CounterOverflowed /* text */,
  };
  // Has to move along when a kind is appended: it names the last enumerator, here value 8 for nine
  // rows.
  static constexpr Kind kLast = Kind::CounterOverflowed;
  // The last row is the only one here with a {} in its message; it stands for the text that the
  // enumerator's comment announces. Overflow is a stream kind and has no counterpart in
  // aes_ctr::OperationError, so a caller has to expect it after a successful set-up.
  static constexpr KindRow kVariants[] = {
      arguments_bad_row(),     wraps_common("Device"),   wraps_common("Provider"),
      wraps_common("Session"), wraps_common("Data"),     wraps_common("KeyUsage"),
      internal_error_row(),    wraps_common("Authentication"),
      caller_row("CounterOverflowed", "Counter for AES CTR operation overflowed. Error: {}"),
  };
};
using StreamError = ErrorFamily<StreamErrorKinds>;
}  // namespace aes_ctr

namespace aes_gcm {
// The first eight kinds of the CTR family in the same order, without the counter overflow. A tag
// mismatch has no kind of its own in this list, so a caller cannot look for one by name and has to
// examine the wrapped error.
struct StreamErrorKinds {
  static constexpr std::string_view kTypeName = "aes_gcm::StreamError";
  enum class Kind : uint8_t {
    ArgumentsBad, Device, Provider, Session, Data, KeyUsage, InternalError, Authentication,
  };
  static constexpr Kind kLast = Kind::Authentication;
  static constexpr KindRow kVariants[] = {
      arguments_bad_row(),     wraps_common("Device"), wraps_common("Provider"),
      wraps_common("Session"), wraps_common("Data"),   wraps_common("KeyUsage"),
      internal_error_row(),    wraps_common("Authentication"),
  };
};
using StreamError = ErrorFamily<StreamErrorKinds>;
}  // namespace aes_gcm

// ---- set-up errors ----

namespace aes_cbc {
// Set-up failures, delivered instead of the streams. There is no Data kind, unlike in the stream
// family, since no message data has been passed yet when set-up runs.
struct OperationErrorKinds {
  static constexpr std::string_view kTypeName = "aes_cbc::OperationError";
  enum class Kind : uint8_t {
    ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider, Session, OperationActive,
    TypeConversionFailure,
  };
  static constexpr Kind kLast = Kind::TypeConversionFailure;
  static constexpr KindRow kVariants[] = {
      arguments_bad_row(),       wraps_common("Authentication"), wraps_common("Device"),
      wraps_common("KeyUsage"),  wraps_common("Mechanism"),      wraps_common("Provider"),
      wraps_common("Session"),   operation_active_row(),         type_conversion_failure_row(),
  };
};
using OperationError = ErrorFamily<OperationErrorKinds>;
}  // namespace aes_cbc

namespace aes_ctr {
// The nine kinds of the CBC set-up family in the same order, with InternalError appended as value
// 9.
struct OperationErrorKinds {
  static constexpr std::string_view kTypeName = "aes_ctr::OperationError";
  enum class Kind : uint8_t {
    ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider, Session, OperationActive,
    TypeConversionFailure, InternalError,
  };
  static constexpr Kind kLast = Kind::InternalError;
  static constexpr KindRow kVariants[] = {
      arguments_bad_row(),       wraps_common("Authentication"), wraps_common("Device"),
      wraps_common("KeyUsage"),  wraps_common("Mechanism"),      wraps_common("Provider"),
      wraps_common("Session"),   operation_active_row(),         type_conversion_failure_row(),
      internal_error_row(),
  };
};
using OperationError = ErrorFamily<OperationErrorKinds>;
}  // namespace aes_ctr

namespace aes_ecb {
// Has no Mechanism kind, so the later kinds sit one lower than in the CBC family: Provider is 4
// here and 5 there. Copying rows from one family to the other without adjusting them would pair
// kinds with the wrong messages.
struct OperationErrorKinds {
  static constexpr std::string_view kTypeName = "aes_ecb::OperationError";
  enum class Kind : uint8_t {
    ArgumentsBad, Authentication, Device, KeyUsage, Provider, Session, OperationActive,
    TypeConversionFailure,
  };
  static constexpr Kind kLast = Kind::TypeConversionFailure;
  static constexpr KindRow kVariants[] = {
      arguments_bad_row(),      wraps_common("Authentication"), wraps_common("Device"),
      wraps_common("KeyUsage"), wraps_common("Provider"),       wraps_common("Session"),
      operation_active_row(),   type_conversion_failure_row(),
  };
};
using OperationError = ErrorFamily<OperationErrorKinds>;
}  // namespace aes_ecb

// Set-up error family shared by the two triple-DES modes, built like the stream macro above. It
// has neither Mechanism nor TypeConversionFailure, so code that handles AES and triple-DES set-up
// errors alike cannot count on those two kinds.
#define ORV_DES3_OPERATION_ERROR(ns)                                                         \
  namespace ns {                                                                             \
  struct OperationErrorKinds {                                                               \
    static constexpr std::string_view kTypeName = #ns "::OperationError";                    \
    enum class Kind : uint8_t { ArgumentsBad, Authentication, Device, KeyUsage, Provider,    \
                                Session, OperationActive };                                  \
    static constexpr Kind kLast = Kind::OperationActive;                                     \
    static constexpr KindRow kVariants[] = {                                                 \
        arguments_bad_row(),      wraps_common("Authentication"), wraps_common("Device"),    \
        wraps_common("KeyUsage"), wraps_common("Provider"),       wraps_common("Session"),   \
        operation_active_row(),                                                              \
    };                                                                                       \
  };                                                                                         \
  using OperationError = ErrorFamily<OperationErrorKinds>;                                   \
  }
ORV_DES3_OPERATION_ERROR(des3_cbc)
ORV_DES3_OPERATION_ERROR(des3_ecb)

namespace des3_dukpt {
// All five kinds wrap another error. OperationNotImplemented is not among them, so the default
// bodies of Des3Dukpt have to deliver it inside one of these wrappers.
struct OperationErrorKinds {
  static constexpr std::string_view kTypeName = "des3_dukpt::OperationError";
  enum class Kind : uint8_t { Authentication, Device, KeyUsage, Provider, Session };
  static constexpr Kind kLast = Kind::Session;
  static constexpr KindRow kVariants[] = {
      wraps_common("Authentication"), wraps_common("Device"),  wraps_common("KeyUsage"),
      wraps_common("Provider"),       wraps_common("Session"),
  };
};
using OperationError = ErrorFamily<OperationErrorKinds>;
}  // namespace des3_dukpt

namespace aes_gcm {
// The first ten kinds match the CTR set-up family; the five after them concern the GCM parameters.
// IvRequired and TagLengthRequired have fixed texts, while the last three carry a reason that
// fills the {} of their message. The two Required kinds exist because the interface passes the IV
// of an encryption and the tag length as optionals, so a call without them still compiles.
struct OperationErrorKinds {
  static constexpr std::string_view kTypeName = "aes_gcm::OperationError";
  enum class Kind : uint8_t {
    ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider, Session, OperationActive,
    TypeConversionFailure, InternalError, IvRequired, TagLengthRequired,
    TagLengthInvalid /* reason */, IvInvalid /* reason */, IvSizeInvalid /* reason */,
  };
  static constexpr Kind kLast = Kind::IvSizeInvalid;
  static constexpr KindRow kVariants[] = {
      arguments_bad_row(),       wraps_common("Authentication"), wraps_common("Device"),
      wraps_common("KeyUsage"),  wraps_common("Mechanism"),      wraps_common("Provider"),
      wraps_common("Session"),   operation_active_row(),         type_conversion_failure_row(),
      internal_error_row(),
      caller_row("IvRequired", "IV is a required argument."),
      caller_row("TagLengthRequired", "Tag length is a required argument."),
      caller_row("TagLengthInvalid", "Tag length invalid. Reason: {}"),
      caller_row("IvInvalid", "Iv invalid. Reason: {}"),
      caller_row("IvSizeInvalid", "Iv size invalid. Reason: {}"),
  };
};
using OperationError = ErrorFamily<OperationErrorKinds>;
}  // namespace aes_gcm

// ---- interfaces ----
// Every operation is called on the shared session (which the caller keeps alive until the
// operation completes) with a borrowed key. Streaming operations first yield the streams or the
// set-up error; from then on all data travels through the streams.

using Iv16 = std::array<uint8_t, 16>;
using Iv8 = std::array<uint8_t, 8>;
using Ksn = std::array<uint8_t, 10>;

// The key is taken by reference and an asio awaitable does not start until it is awaited, so the
// key must outlive the whole set-up, not just the call expression. The IV is taken by value and
// may go out of scope at once.
class AesCbc {
 public:
  using Result = AsyncResult<CipherStreams<aes_cbc::StreamError>, aes_cbc::OperationError>;
  virtual ~AesCbc() = default;
  // Without padding, CBC works on whole 16-byte blocks only, so the total over all chunks has to
  // be a multiple of 16; a single chunk may have any length as far as the mode is concerned.
  virtual Result aes_cbc_encrypt(const Key& key, Iv16 iv) = 0;
  // PKCS#7 adds 1 to 16 bytes, and a full block when the input is already aligned: 20 bytes of
  // input give 32 bytes of output, and 32 bytes give 48.
  virtual Result aes_cbc_pkcs7_encrypt(const Key& key, Iv16 iv) = 0;
  virtual Result aes_cbc_decrypt(const Key& key, Iv16 iv) = 0;
  // Which block holds the padding is known only when the input ends, so the caller must end the
  // input and take the final item to have the complete plain text.
  virtual Result aes_cbc_pkcs7_decrypt(const Key& key, Iv16 iv) = 0;
  // Takes only the type and class of the key to be unwrapped. The wrapping key, the IV and the
  // wrapped bytes are no arguments here.
  virtual UnwrapBuilderResult<AesCbcUnwrapKeyBuilder> create_aes_cbc_no_padding_unwrap_key_builder(
      KeyType key_type, ObjectClass object_class) = 0;
};

// CTR turns the block cipher into a key stream, so there is no padded variant and the output is as
// long as the input. Of the 16-byte counter block only the low counter_bits bits count up, one
// step per 16 bytes of data; with 32 bits the upper 96 stay fixed. A block ending in FF FF FF FF
// therefore leaves room for a single block before the counter wraps.
class AesCtr {
 public:
  using Result = AsyncResult<CipherStreams<aes_ctr::StreamError>, aes_ctr::OperationError>;
  virtual ~AesCtr() = default;
  // counter_bits: the width of the counter (the Java layer passes 32); the initial counter block
  // is given whenever the caller's IV is 16 bytes long.
  virtual Result aes_ctr_encrypt(const Key& key, uint64_t counter_bits,
                                 std::optional<Iv16> initial_counter_block) = 0;
  // Applies the same key stream as encryption, so it gives back the plain text only with the same
  // key, counter width and initial block.
  virtual Result aes_ctr_decrypt(const Key& key, uint64_t counter_bits,
                                 std::optional<Iv16> initial_counter_block) = 0;
};

// No method takes an IV, as ECB handles each block on its own. The block rules are those of
// AES-CBC: multiples of 16 bytes in total for the unpadded pair, 1 to 16 bytes added by the PKCS#7
// pair.
class AesEcb {
 public:
  using Result = AsyncResult<CipherStreams<aes_ecb::StreamError>, aes_ecb::OperationError>;
  virtual ~AesEcb() = default;
  virtual Result aes_ecb_encrypt(const Key& key) = 0;
  virtual Result aes_ecb_pkcs7_encrypt(const Key& key) = 0;
  virtual Result aes_ecb_decrypt(const Key& key) = 0;
  virtual Result aes_ecb_pkcs7_decrypt(const Key& key) = 0;
};

// Additional data is passed whole at set-up and not through the stream, since GCM authenticates it
// ahead of the message. Tag lengths are in bits throughout: a 16-byte tag is 128.
class AesGcm {
 public:
  using EncryptResult = AsyncResult<GcmEncryptStreams<aes_gcm::StreamError>, aes_gcm::OperationError>;
  using DecryptResult = AsyncResult<CipherStreams<aes_gcm::StreamError>, aes_gcm::OperationError>;
  // The wrapped bytes and the IV that was used.
  struct WrappedWithIv {
    Bytes wrapped;
    // When the caller gave no IV, this is where the HSM's choice is reported; it has to be stored
    // with the wrapped bytes, because GCM cannot unwrap them without it.
    Bytes iv;
  };
  virtual ~AesGcm() = default;
  virtual EncryptResult encrypt_aes_gcm(const Key& key, std::optional<Bytes> iv, Bytes aad,
                                        std::optional<uint64_t> tag_len_bits) = 0;
  // The HSM chooses the IV; it comes back with the final item.
  virtual EncryptResult encrypt_orvelant_aes_gcm(const Key& key, Bytes aad,
                                                 std::optional<uint64_t> tag_len_bits) = 0;
  // The IV is mandatory here, unlike in encryption. No parameter takes the tag, so it has to come
  // in with the stream's input. GCM can verify it only after the last byte, so plain text must not
  // be acted on before the final item has arrived without an error.
  virtual DecryptResult decrypt_aes_gcm(const Key& key, Bytes iv, Bytes aad,
                                        std::optional<uint64_t> tag_len_bits) = 0;
  // The IV is the first 12 bytes of the ciphertext.
  virtual DecryptResult decrypt_orvelant_aes_gcm(const Key& key, Bytes aad,
                                                 std::optional<uint64_t> tag_len_bits) = 0;
  // Returns a plain expected, so it is called without co_await, and the caller owns the context it
  // yields. Additional data and tag length are fixed here; the keys and an IV are not passed.
  virtual std::expected<std::unique_ptr<AesGcmWrapKeyContext>, CreateAesGcmWrapKeyContextError>
  create_aes_gcm_wrap_key_context(Bytes aad, std::optional<uint64_t> tag_len_bits) = 0;
  // Without an IV the HSM chooses it.
  virtual AsyncResult<WrappedWithIv, aes_gcm::WrapError> wrap_key_aes_gcm(
      const Key& wrapping_key, const Key& key, std::optional<Bytes> iv, Bytes aad,
      std::optional<uint64_t> tag_len_bits) = 0;
  // One vector: the 12-byte IV the HSM chose, then the wrapped bytes. An IV of any other length
  // fails with Provider(FunctionFailed).
  virtual AsyncResult<Bytes, aes_gcm::WrapError> wrap_key_orvelant_aes_gcm(
      const Key& wrapping_key, const Key& key, Bytes aad, std::optional<uint64_t> tag_len_bits);
  // As with the CBC builder, only the type and class of the resulting key are given at this point.
  virtual UnwrapBuilderResult<AesGcmUnwrapKeyBuilder> create_aes_gcm_unwrap_key_builder(
      KeyType key_type, ObjectClass object_class) = 0;
};

// Triple-DES has 8-byte blocks, so the unpadded pair needs a total that is a multiple of 8, and
// PKCS#7 adds 1 to 8 bytes: 20 bytes become 24, and 24 become 32.
class Des3Ecb {
 public:
  using Result = AsyncResult<CipherStreams<des3_ecb::StreamError>, des3_ecb::OperationError>;
  virtual ~Des3Ecb() = default;
  virtual Result des3_ecb_encrypt(const Key& key) = 0;
  virtual Result des3_ecb_pkcs7_encrypt(const Key& key) = 0;
  virtual Result des3_ecb_decrypt(const Key& key) = 0;
  virtual Result des3_ecb_pkcs7_decrypt(const Key& key) = 0;
};

// Same block and padding rules as Des3Ecb, with an IV of one 8-byte block. Iv8 and Iv16 are
// distinct array types, so passing an AES IV here does not compile.
class Des3Cbc {
 public:
  using Result = AsyncResult<CipherStreams<des3_cbc::StreamError>, des3_cbc::OperationError>;
  virtual ~Des3Cbc() = default;
  virtual Result des3_cbc_encrypt(const Key& key, Iv8 iv) = 0;
  virtual Result des3_cbc_pkcs7_encrypt(const Key& key, Iv8 iv) = 0;
  virtual Result des3_cbc_decrypt(const Key& key, Iv8 iv) = 0;
  virtual Result des3_cbc_pkcs7_decrypt(const Key& key, Iv8 iv) = 0;
};

// DUKPT decryption is not offered: both defaults fail with OperationNotImplemented.
class Des3Dukpt {
 public:
  using Result = AsyncResult<CipherStreams<des3_dukpt::StreamError>, des3_dukpt::OperationError>;
  virtual ~Des3Dukpt() = default;
  // Virtual but not pure, so a session class can inherit this interface without overriding it. The
  // failure of the default comes through the same Result as a set-up error, so callers need no
  // separate check for support.
  virtual Result des3_cbc_dukpt_decrypt_for_bdk_ipek(const Key& key, Iv8 iv, uint8_t key_size,
                                                     Ksn ksn, uint8_t bdk_type);
  virtual Result des3_ecb_dukpt_decrypt_for_bdk_ipek(const Key& key, uint8_t key_size, Ksn ksn,
                                                     uint8_t bdk_type);
};

}  // namespace orvelant::core
