// The typed binding to the client API library: its enumerations with their printed names, the
// conversions between them and the core vocabulary, and the small records that requests carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/objects.h"
#include "vorlin/vorlin_keys.h"

namespace orvelant::zeph1 {

using core::Arg;
using core::CauseRule;
using core::ErrorFamily;
using core::RetryRule;
using core::KindRow;

// --- Management opcodes --------------------------------------------------------------------

enum class mgmt_opcode : uint32_t {
#define ORV_MGMT_OPCODE(name, value) name = value,
#include "orvelant/zeph1/mgmt_opcodes.def"
#undef ORV_MGMT_OPCODE
};
// The name of a known opcode, or nothing.
std::optional<std::string_view> mgmt_opcode_name(uint32_t value);

// --- Result codes --------------------------------------------------------------------------

// The enumeration a named result code belongs to.
enum class ResultCodeClass : uint8_t {
  Firmware,  // HSMReturnValue: RET_OK and the HSM firmware return codes
  Cluster,   // cluster_error_codes
  Daemon,    // brennmoorvalex_error_type: client-to-daemon transport and daemon state
  General,   // brennmoorvalex_general_error_type: crypto-engine, driver and API codes
};
// The name of a result code of the four enumerations, or nothing.
std::optional<std::string_view> result_code_name(uint32_t code);
std::optional<ResultCodeClass> result_code_class(uint32_t code);

// --- User types and roles ------------------------------------------------------------------

enum class UserType : uint32_t {
  QD_CRYPTO_USER = 1,
  QD_CRYPTO_OFFICER = 2,
  QD_CRYPTO_PCO = 3,
  QD_2FA_CRYPTO_USER = 4,
  QD_APPLIANCE_USER = 5,
  QD_CRYPTO_PRE_OFFICER = 6,
};
std::string_view to_string(UserType t);
std::optional<UserType> user_type_from_u32(uint32_t v);

// A role that has no HSM user type.
struct UserConversionErrorKinds {
  static constexpr std::string_view kTypeName = "UserConversionError";
  enum class Kind : uint8_t { UserConversionError };
  static constexpr Kind kLast = Kind::UserConversionError;
  static constexpr KindRow kVariants[] = {
      {"UserConversionError", "Role {} has no HSM user type", CauseRule::System, RetryRule::No},
  };
};
using UserConversionError = ErrorFamily<UserConversionErrorKinds>;

std::expected<UserType, UserConversionError> user_type_from_role(const core::Role& role);
core::Role role_from_user_type(UserType t);

// --- Key types, key classes, hash types -----------------------------------------------------

// The HSM's key-type codes.
enum class HsmKeyType : uint32_t {
  KEY_TYPE_RSA = 0,
  KEY_TYPE_DSA = 1,
  KEY_TYPE_ECDSA = 3,
  KEY_TYPE_GENERIC_SECRET = 16,
  KEY_TYPE_RC4 = 18,
  KEY_TYPE_DES = 19,
  KEY_TYPE_DES3 = 21,
  KEY_TYPE_AES = 31,
  KEY_TYPE_VENDOR_DEFINED = 0x80000000,
  KEY_TYPE_ANY = 0xFFFFFFFF,
};
std::string_view to_string(HsmKeyType t);
HsmKeyType to_hsm_key_type(core::KeyType t);
// Fails, carrying the code, for HSM key types without a core counterpart.
std::expected<core::KeyType, uint32_t> to_core_key_type(HsmKeyType t);
std::optional<HsmKeyType> hsm_key_type_from_i64(int64_t v);

// The HSM's object classes (PKCS#11 object class numbers).
enum class KeyClass : uint32_t {
  Data = 0,
  Certificate = 1,
  PublicKey = 2,
  PrivateKey = 3,
  SecretKey = 4,
  Any = 0xFFFFFFFF,
};
// Fails for Certificate.
std::expected<KeyClass, core::ObjectClass> to_key_class(core::ObjectClass c);
// Fails, carrying the code, for classes without a core counterpart.
std::expected<core::ObjectClass, uint32_t> to_object_class(KeyClass c);
std::optional<KeyClass> key_class_from_i64(int64_t v);

enum class HashType : uint32_t {
  UNSUPPORTED_HASH = 0xFFFFFFFF,
  MD5_TYPE = 1,
  SHA1_TYPE = 2,
  SHA256_TYPE = 3,
  SHA384_TYPE = 4,
  SHA512_TYPE = 5,
  SHA224_TYPE = 6,
  AESCMAC_TYPE = 7,
  SHA3_256_TYPE = 8,
  SHA3_384_TYPE = 9,
  SHA3_512_TYPE = 10,
  SHA3_224_TYPE = 11,
  SHAKE_128_TYPE = 12,
  SHAKE_256_TYPE = 13,
};
std::string_view to_string(HashType t);
HashType to_hash_type(std::optional<core::HashAlgorithm> h);

// The kind of client component that reports its version to the HSM server.
enum class zxo_component_type : uint32_t {
  COMPONENT_SERVER = 0,
  COMPONENT_CLIENT = 1,
  COMPONENT_MGMT = 2,
  COMPONENT_SDK_JCE = 3,
  COMPONENT_SDK_PKCS11 = 4,
  COMPONENT_SDK_OPENSSL = 5,
  COMPONENT_KEY_MGMT = 6,
  COMPONENT_CNG = 7,
  COMPONENT_KSP = 8,
};
std::string_view to_string(zxo_component_type t);

// --- Binding error types -------------------------------------------------------------------

struct HashTypeConversionErrorKinds {
  static constexpr std::string_view kTypeName = "ConversionError";
  enum class Kind : uint8_t { ConversionFailed };
  static constexpr Kind kLast = Kind::ConversionFailed;
  static constexpr KindRow kVariants[] = {
      {"ConversionFailed", "Hash type {} could not be converted to a u32.", CauseRule::Caller,
       RetryRule::No},
  };
};
using HashTypeConversionError = ErrorFamily<HashTypeConversionErrorKinds>;

struct HsmHeaderProcessingErrorKinds {
  static constexpr std::string_view kTypeName = "HsmHeaderProcessingError";
  enum class Kind : uint8_t { ProcessingFailed };
  static constexpr Kind kLast = Kind::ProcessingFailed;
  static constexpr KindRow kVariants[] = {
      {"ProcessingFailed", "Failed to process the header: {}.", CauseRule::System, RetryRule::No},
  };
};
using HsmHeaderProcessingError = ErrorFamily<HsmHeaderProcessingErrorKinds>;

struct WrapperInitializationErrorKinds {
  static constexpr std::string_view kTypeName = "WrapperInitializationError";
  enum class Kind : uint8_t { DataLengthTooLarge };
  static constexpr Kind kLast = Kind::DataLengthTooLarge;
  static constexpr KindRow kVariants[] = {
      {"DataLengthTooLarge", "The length of data is too large", CauseRule::Caller, RetryRule::No},
  };
};
using WrapperInitializationError = ErrorFamily<WrapperInitializationErrorKinds>;

// Key-type ids read back from the HSM: not a value of HsmKeyType (invalid), or one without a
// core counterpart (unsupported).
struct KeyTypeIdErrorKinds {
  static constexpr std::string_view kTypeName = "KeyTypeIdError";
  enum class Kind : uint8_t { InvalidKeyTypeId, UnsupportedKeyTypeId };
  static constexpr Kind kLast = Kind::UnsupportedKeyTypeId;
  static constexpr KindRow kVariants[] = {
      {"InvalidKeyTypeId", "The key type id ({}) supplied to the function is invalid.",
       CauseRule::System, RetryRule::No},
      {"UnsupportedKeyTypeId", "The key type id ({}) supplied to the function is unsupported.",
       CauseRule::System, RetryRule::No},
  };
};
using KeyTypeIdError = ErrorFamily<KeyTypeIdErrorKinds>;

struct ObjectClassIdErrorKinds {
  static constexpr std::string_view kTypeName = "ObjectClassIdError";
  enum class Kind : uint8_t { InvalidObjectClassId, UnsupportedObjectClassId };
  static constexpr Kind kLast = Kind::UnsupportedObjectClassId;
  static constexpr KindRow kVariants[] = {
      {"InvalidObjectClassId", "The object class id ({}) supplied to the function is invalid.",
       CauseRule::System, RetryRule::No},
      {"UnsupportedObjectClassId", "The object id ({}) supplied to the function is unsupported.",
       CauseRule::System, RetryRule::No},
  };
};
using ObjectClassIdError = ErrorFamily<ObjectClassIdErrorKinds>;

// Reads a key-type id / object-class id that the HSM returned.
std::expected<core::KeyType, KeyTypeIdError> key_type_from_id(uint32_t id);
std::expected<core::ObjectClass, ObjectClassIdError> object_class_from_id(uint32_t id);

// --- Records ---------------------------------------------------------------------------------

// The client library's object record: a 12-byte header (reserved 0, attribute count, 12 plus the
// entries' length; big-endian) followed by the entries. Nothing when the size does not fit 32
// bits (logged).
std::optional<std::vector<uint8_t>> object_record(uint32_t attr_count,
                                                  std::span<const uint8_t> entries);

// The end-to-end record header (two 8-byte sequence numbers as given, then length, rlength and
// frag1_rlen as little-endian u32) followed by the record bytes. Nothing when the length does not
// fit 32 bits (logged).
std::optional<std::vector<uint8_t>> e2e_enc_record(std::span<const uint8_t, 8> write_seq_no,
                                                   std::span<const uint8_t, 8> read_seq_no,
                                                   uint32_t rlength, uint32_t frag1_rlen,
                                                   std::span<const uint8_t> record);

inline constexpr uint16_t EXTENDED_MSG_TYPE_INVALIE = 0;
inline constexpr uint16_t EXTENDED_MSG_TYPE_3DES_KEY_HANDLE = 1;
inline constexpr size_t kExtendedMsgHeaderSize = 12;
// The extended header: msg_type, 2 zero bytes, msg_size, reserved (little-endian), then msg.
std::vector<uint8_t> extended_msg(uint16_t msg_type, std::span<const uint8_t> msg);
// The triple-DES key-handle extended header (20 bytes).
std::vector<uint8_t> extended_msg_from_key_handle(uint64_t key_handle);

// The 152-byte key-sync record of the server key-cache messages (little-endian).
inline constexpr size_t kKeyInfoSize = 152;
std::vector<uint8_t> new_symmetric_key_info(uint64_t key_handle,
                                            std::span<const uint32_t> node_ids);

struct ComponentVersion {
  uint8_t major = 0;
  uint8_t minor = 0;
};

// --- SP800-108 argument records ---------------------------------------------------------------

// The SP800-108 derivation parameters as the core hands them over: the counter format (label and
// context) or caller-encoded fixed input. Byte ranges are borrowed; they must outlive the record
// built from them.
struct Sp800_108CounterFormatParams {
  uint64_t counter_width_bits = 0;
  uint64_t dkm_width_bits = 0;
  bool counter_after_fixed_input = false;  // selects counter mode 2, else 1
  std::span<const uint8_t> label;
  std::span<const uint8_t> context;
};
struct Sp800_108FixedInputParams {
  uint64_t counter_width_bits = 0;
  std::span<const uint8_t> enc_info;
  uint32_t counter_offset = 0;  // at most enc_info's length
};

struct DeriveSymKeyArgsErrorKinds {
  static constexpr std::string_view kTypeName = "DeriveSymKeyArgsWithSp800_108DataFromSp800_108KeyDerivationError";
  enum class Kind : uint8_t {
    ContextLengthToU32,
    EncInfoLengthToU32,
    LabelLengthToU32,
    CounterWidthError,
    DKMWidthError,
    UnsupportedKdfType,
  };
  static constexpr Kind kLast = Kind::UnsupportedKdfType;
  static constexpr KindRow kVariants[] = {
      {"ContextLengthToU32", "Failed to convert Context length {} from usize to u32", CauseRule::System, RetryRule::No},
      {"EncInfoLengthToU32", "Failed to convert encoded fixed info data length {} from usize to u32",
       CauseRule::System, RetryRule::No},
      {"LabelLengthToU32", "Failed to convert Label length {} from usize to u32", CauseRule::System, RetryRule::No},
      {"CounterWidthError", "Counter width provided was {}. The supported widths are: 8, 16, 24 and 32.",
       CauseRule::System, RetryRule::No},
      {"DKMWidthError", "DKM width provided was {}. The supported widths are: 16, 32 and 64.", CauseRule::System,
       RetryRule::No},
      {"UnsupportedKdfType", "KDF type {} is not supported for this operation.", CauseRule::System, RetryRule::No},
  };
};
using DeriveSymKeyArgsWithSp800_108DataFromSp800_108KeyDerivationError = ErrorFamily<DeriveSymKeyArgsErrorKinds>;

// The client library's derivation argument record (DeriveSymKeyArgs) in its counter-format form:
// label and context, counter mode 1 or 2, the DKM length width; the record borrows the label and
// context bytes.
class DeriveSymKeyArgsWithSp800_108Data {
 public:
  static std::expected<DeriveSymKeyArgsWithSp800_108Data, DeriveSymKeyArgsWithSp800_108DataFromSp800_108KeyDerivationError>
  new_from_sp800_108_key_derivation(uint32_t session, uint64_t base_key, const core::Sp800_108KdfType& kdf,
                                    const Sp800_108CounterFormatParams& params);
  const DeriveSymKeyArgs& args() const { return args_; }
  DeriveSymKeyArgs& args() { return args_; }

 private:
  DeriveSymKeyArgs args_{};
};

// The same record in its fixed-input form: caller-encoded fixed input and the counter's offset in
// it; AES-CMAC is accepted here (PRF 0x90000000).
class DeriveSymKeyArgsWithSp800_108FixedInputData {
 public:
  static std::expected<DeriveSymKeyArgsWithSp800_108FixedInputData,
                       DeriveSymKeyArgsWithSp800_108DataFromSp800_108KeyDerivationError>
  new_from_sp800_108_key_derivation(uint32_t session, uint64_t base_key, const core::Sp800_108KdfType& kdf,
                                    const Sp800_108FixedInputParams& params);
  const DeriveSymKeyArgs& args() const { return args_; }
  DeriveSymKeyArgs& args() { return args_; }

 private:
  DeriveSymKeyArgs args_{};
};

}  // namespace orvelant::zeph1
