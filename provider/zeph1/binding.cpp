/*
 * Maps between the numeric identifiers of the device interface and the core types, and lays out
 * the binary records and argument blocks passed to it. Conversions from raw numbers run in two
 * steps: first whether the number is known, then whether the core has an equivalent, with a
 * separate error for each. The record builders return byte vectors whose field order, widths and
 * endianness are fixed by the sequence of writer calls. The two SP800-108 factories check their
 * parameters first and then fill a block that points at the caller's buffers.
 */
#include "orvelant/zeph1/binding.h"

#include <algorithm>
#include <array>

#include "orv/wire.h"
#include "orvelant/util/log.h"

namespace orvelant::zeph1 {

namespace {

struct OpcodeName {
  uint32_t value;
  std::string_view name;
};
// The .def file is expanded in place, each entry giving its value and its name as a string. The
// lookup below is a binary search, so entries must be in ascending order of value.
constexpr OpcodeName kOpcodeNames[] = {
#define ORV_MGMT_OPCODE(name, value) {value, #name},
#include "orvelant/zeph1/mgmt_opcodes.def"
#undef ORV_MGMT_OPCODE
};

constexpr std::string_view kCommonTarget = "zeph1_marshaling::common";

}  // namespace

std::optional<std::string_view> mgmt_opcode_name(uint32_t value) {
  // lower_bound yields the first entry not below the value, which may be a larger one or the end,
  // so both are ruled out before the name is used.
  auto it = std::lower_bound(std::begin(kOpcodeNames), std::end(kOpcodeNames), value,
                             [](const OpcodeName& o, uint32_t v) { return o.value < v; });
  if (it == std::end(kOpcodeNames) || it->value != value) return std::nullopt;
  return it->name;
}

// --- User types --------------------------------------------------------------------------------

std::string_view to_string(UserType t) {
  switch (t) {
    case UserType::QD_CRYPTO_USER: return "QD_CRYPTO_USER";
    case UserType::QD_CRYPTO_OFFICER: return "QD_CRYPTO_OFFICER";
    case UserType::QD_CRYPTO_PCO: return "QD_CRYPTO_PCO";
    case UserType::QD_2FA_CRYPTO_USER: return "QD_2FA_CRYPTO_USER";
    case UserType::QD_APPLIANCE_USER: return "QD_APPLIANCE_USER";
    case UserType::QD_CRYPTO_PRE_OFFICER: return "QD_CRYPTO_PRE_OFFICER";
  }
  // Reached when the value was cast from a number that matches no enumerator. The switch has no
  // default, which lets compilers warn when a new enumerator is left out.
  return "?";
}

std::optional<UserType> user_type_from_u32(uint32_t v) {
  // The cast itself checks nothing, so the range test is what keeps 0 or 7 from becoming a
  // UserType.
  if (v >= 1 && v <= 6) return static_cast<UserType>(v);
  return std::nullopt;
}

// An Internal role has no user type to map to and fails with its debug text in the error.
std::expected<UserType, UserConversionError> user_type_from_role(const core::Role& role) {
  switch (role.kind) {
    case core::Role::Kind::Admin: return UserType::QD_CRYPTO_OFFICER;
    case core::Role::Kind::CryptoUser: return UserType::QD_CRYPTO_USER;
    case core::Role::Kind::UnactivatedAdmin: return UserType::QD_CRYPTO_PRE_OFFICER;
    case core::Role::Kind::Internal: break;
  }
  return std::unexpected(UserConversionError(UserConversionError::Kind::UserConversionError,
                                             {Arg::name(role.debug())}));
}

// Accepts any user type, but the way back is not exact: QD_CRYPTO_PCO becomes admin, and
// user_type_from_role turns admin into QD_CRYPTO_OFFICER. The two internal roles cannot be turned
// back at all.
core::Role role_from_user_type(UserType t) {
  switch (t) {
    case UserType::QD_CRYPTO_USER: return core::Role::crypto_user();
    case UserType::QD_CRYPTO_PRE_OFFICER: return core::Role::unactivated_admin();
    case UserType::QD_2FA_CRYPTO_USER: return core::Role::internal("2FA_CRYPTO_USER");
    case UserType::QD_APPLIANCE_USER: return core::Role::internal("APPLIANCE_USER");
    case UserType::QD_CRYPTO_OFFICER:
    case UserType::QD_CRYPTO_PCO: return core::Role::admin();
  }
  return core::Role::admin();
}

// --- Key types and classes ---------------------------------------------------------------------

std::string_view to_string(HsmKeyType t) {
  switch (t) {
    case HsmKeyType::KEY_TYPE_RSA: return "KEY_TYPE_RSA";
    case HsmKeyType::KEY_TYPE_DSA: return "KEY_TYPE_DSA";
    case HsmKeyType::KEY_TYPE_ECDSA: return "KEY_TYPE_ECDSA";
    case HsmKeyType::KEY_TYPE_GENERIC_SECRET: return "KEY_TYPE_GENERIC_SECRET";
    case HsmKeyType::KEY_TYPE_RC4: return "KEY_TYPE_RC4";
    case HsmKeyType::KEY_TYPE_DES: return "KEY_TYPE_DES";
    case HsmKeyType::KEY_TYPE_DES3: return "KEY_TYPE_DES3";
    case HsmKeyType::KEY_TYPE_AES: return "KEY_TYPE_AES";
    case HsmKeyType::KEY_TYPE_VENDOR_DEFINED: return "KEY_TYPE_VENDOR_DEFINED";
    case HsmKeyType::KEY_TYPE_ANY: return "KEY_TYPE_ANY";
  }
  return "?";
}

HsmKeyType to_hsm_key_type(core::KeyType t) {
  switch (t) {
    case core::KeyType::Aes: return HsmKeyType::KEY_TYPE_AES;
    case core::KeyType::Des3: return HsmKeyType::KEY_TYPE_DES3;
    case core::KeyType::Ec: return HsmKeyType::KEY_TYPE_ECDSA;
    case core::KeyType::GenericSecret: return HsmKeyType::KEY_TYPE_GENERIC_SECRET;
    case core::KeyType::Rsa: return HsmKeyType::KEY_TYPE_RSA;
  }
  return HsmKeyType::KEY_TYPE_ANY;
}

// Key types the core does not model come back as their raw number in the error. They are listed
// without a default, so a new enumerator can draw a compiler warning here.
std::expected<core::KeyType, uint32_t> to_core_key_type(HsmKeyType t) {
  switch (t) {
    case HsmKeyType::KEY_TYPE_RSA: return core::KeyType::Rsa;
    case HsmKeyType::KEY_TYPE_ECDSA: return core::KeyType::Ec;
    case HsmKeyType::KEY_TYPE_GENERIC_SECRET: return core::KeyType::GenericSecret;
    case HsmKeyType::KEY_TYPE_DES3: return core::KeyType::Des3;
    case HsmKeyType::KEY_TYPE_AES: return core::KeyType::Aes;
    case HsmKeyType::KEY_TYPE_DSA:
    case HsmKeyType::KEY_TYPE_RC4:
    case HsmKeyType::KEY_TYPE_DES:
    case HsmKeyType::KEY_TYPE_VENDOR_DEFINED:
    case HsmKeyType::KEY_TYPE_ANY: break;
  }
  return std::unexpected(static_cast<uint32_t>(t));
}

// Takes a signed 64-bit value so that larger or negative inputs fail to match and are not cut down
// to a valid id. 4294967295 is accepted, while -1 is not.
std::optional<HsmKeyType> hsm_key_type_from_i64(int64_t v) {
  switch (v) {
    case 0: case 1: case 3: case 16: case 18: case 19: case 21: case 31:
    case 0x80000000LL: case 0xFFFFFFFFLL:
      return static_cast<HsmKeyType>(static_cast<uint32_t>(v));
    default:
      return std::nullopt;
  }
}

std::expected<KeyClass, core::ObjectClass> to_key_class(core::ObjectClass c) {
  switch (c) {
    case core::ObjectClass::SecretKey: return KeyClass::SecretKey;
    case core::ObjectClass::PublicKey: return KeyClass::PublicKey;
    case core::ObjectClass::PrivateKey: return KeyClass::PrivateKey;
    case core::ObjectClass::Certificate: break;
  }
  // Hands the refused class back as the error, leaving the caller to choose how to report it.
  return std::unexpected(c);
}

std::expected<core::ObjectClass, uint32_t> to_object_class(KeyClass c) {
  switch (c) {
    case KeyClass::PublicKey: return core::ObjectClass::PublicKey;
    case KeyClass::PrivateKey: return core::ObjectClass::PrivateKey;
    case KeyClass::SecretKey: return core::ObjectClass::SecretKey;
    case KeyClass::Data:
    case KeyClass::Certificate:
    case KeyClass::Any: break;
  }
  return std::unexpected(static_cast<uint32_t>(c));
}

std::optional<KeyClass> key_class_from_i64(int64_t v) {
  // Both bounds are tested on the 64-bit value before it is narrowed, for the same reason as in
  // hsm_key_type_from_i64.
  if ((v >= 0 && v <= 4) || v == 0xFFFFFFFFLL) return static_cast<KeyClass>(static_cast<uint32_t>(v));
  return std::nullopt;
}

// An id outside the known list, such as 2, gives InvalidKeyTypeId. An id that is known but has no
// core type, such as that of KEY_TYPE_DES, gives UnsupportedKeyTypeId.
std::expected<core::KeyType, KeyTypeIdError> key_type_from_id(uint32_t id) {
  auto t = hsm_key_type_from_i64(id);
  if (!t) return std::unexpected(KeyTypeIdError(KeyTypeIdError::Kind::InvalidKeyTypeId, {id}));
  auto k = to_core_key_type(*t);
  if (!k) return std::unexpected(KeyTypeIdError(KeyTypeIdError::Kind::UnsupportedKeyTypeId, {id}));
  return *k;
}

std::expected<core::ObjectClass, ObjectClassIdError> object_class_from_id(uint32_t id) {
  // Same two steps as key_type_from_id: 5 is invalid, while the number of KeyClass::Data is valid
  // but unsupported.
  auto c = key_class_from_i64(id);
  if (!c) {
    return std::unexpected(ObjectClassIdError(ObjectClassIdError::Kind::InvalidObjectClassId, {id}));
  }
  auto o = to_object_class(*c);
  if (!o) {
    return std::unexpected(
        ObjectClassIdError(ObjectClassIdError::Kind::UnsupportedObjectClassId, {id}));
  }
  return *o;
}

std::string_view to_string(HashType t) {
  switch (t) {
    case HashType::UNSUPPORTED_HASH: return "UNSUPPORTED_HASH";
    case HashType::MD5_TYPE: return "MD5_TYPE";
    case HashType::SHA1_TYPE: return "SHA1_TYPE";
    case HashType::SHA256_TYPE: return "SHA256_TYPE";
    case HashType::SHA384_TYPE: return "SHA384_TYPE";
    case HashType::SHA512_TYPE: return "SHA512_TYPE";
    case HashType::SHA224_TYPE: return "SHA224_TYPE";
    case HashType::AESCMAC_TYPE: return "AESCMAC_TYPE";
    case HashType::SHA3_256_TYPE: return "SHA3_256_TYPE";
    case HashType::SHA3_384_TYPE: return "SHA3_384_TYPE";
    case HashType::SHA3_512_TYPE: return "SHA3_512_TYPE";
    case HashType::SHA3_224_TYPE: return "SHA3_224_TYPE";
    case HashType::SHAKE_128_TYPE: return "SHAKE_128_TYPE";
    case HashType::SHAKE_256_TYPE: return "SHAKE_256_TYPE";
  }
  return "?";
}

HashType to_hash_type(std::optional<core::HashAlgorithm> h) {
  // No hash at all and a hash outside the switch give the same result, so a caller cannot tell
  // them apart.
  if (!h) return HashType::UNSUPPORTED_HASH;
  switch (*h) {
    case core::HashAlgorithm::Sha1: return HashType::SHA1_TYPE;
    case core::HashAlgorithm::Sha224: return HashType::SHA224_TYPE;
    case core::HashAlgorithm::Sha256: return HashType::SHA256_TYPE;
    case core::HashAlgorithm::Sha384: return HashType::SHA384_TYPE;
    case core::HashAlgorithm::Sha512: return HashType::SHA512_TYPE;
  }
  return HashType::UNSUPPORTED_HASH;
}

std::string_view to_string(zxo_component_type t) {
  switch (t) {
    case zxo_component_type::COMPONENT_SERVER: return "COMPONENT_SERVER";
    case zxo_component_type::COMPONENT_CLIENT: return "COMPONENT_CLIENT";
    case zxo_component_type::COMPONENT_MGMT: return "COMPONENT_MGMT";
    case zxo_component_type::COMPONENT_SDK_JCE: return "COMPONENT_SDK_JCE";
    case zxo_component_type::COMPONENT_SDK_PKCS11: return "COMPONENT_SDK_PKCS11";
    case zxo_component_type::COMPONENT_SDK_OPENSSL: return "COMPONENT_SDK_OPENSSL";
    case zxo_component_type::COMPONENT_KEY_MGMT: return "COMPONENT_KEY_MGMT";
    case zxo_component_type::COMPONENT_CNG: return "COMPONENT_CNG";
    case zxo_component_type::COMPONENT_KSP: return "COMPONENT_KSP";
  }
  return "?";
}

// --- Records -----------------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> object_record(uint32_t attr_count,
                                                  std::span<const uint8_t> entries) {
  // The total includes the 12 header bytes, so 20 bytes of entries are announced as 32. Adding in
  // 64 bits keeps the sum from wrapping, and entries may be at most 4294967283 bytes long.
  const uint64_t total = uint64_t{12} + entries.size();
  if (total > 0xFFFFFFFFu) {
    ORV_ERROR(kCommonTarget,
              "Failed to convert data length {} into U32. Error: TryFromIntError(())",
              entries.size());
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  // Big-endian words: zero, count, total. The count is written as given and not compared with the
  // entries, so the caller must keep the two in step.
  w.u32be(0).u32be(attr_count).u32be(static_cast<uint32_t>(total)).bytes(entries);
  return out;
}

std::optional<std::vector<uint8_t>> e2e_enc_record(std::span<const uint8_t, 8> write_seq_no,
                                                   std::span<const uint8_t, 8> read_seq_no,
                                                   uint32_t rlength, uint32_t frag1_rlen,
                                                   std::span<const uint8_t> record) {
  // Only the record's own size is limited, because its length field leaves out the header, unlike
  // the total in object_record.
  if (record.size() > 0xFFFFFFFFu) {
    ORV_ERROR(kCommonTarget,
              "Failed to convert data length {} into U32. Error: TryFromIntError(())",
              record.size());
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  // The header is 28 bytes: two 8-byte sequence numbers copied as they are, then three
  // little-endian words. rlength and frag1_rlen are the caller's figures and are not checked
  // against the record.
  w.bytes(write_seq_no)
      .bytes(read_seq_no)
      .u32le(static_cast<uint32_t>(record.size()))
      .u32le(rlength)
      .u32le(frag1_rlen)
      .bytes(record);
  return out;
}

std::vector<uint8_t> extended_msg(uint16_t msg_type, std::span<const uint8_t> msg) {
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  // A 12-byte header goes before the message: the type in two bytes, two bytes of padding, the
  // message length and a zero word, all little-endian. The length does not count the header.
  w.u16le(msg_type).zeros(2).u32le(static_cast<uint32_t>(msg.size())).u32le(0).bytes(msg);
  return out;
}

std::vector<uint8_t> extended_msg_from_key_handle(uint64_t key_handle) {
  std::array<uint8_t, 8> handle{};
  // The handle is serialised as little-endian on every host, which copying the integer's memory
  // would not ensure. The finished message is 20 bytes, with 8 in its length field.
  orv::WireWriter(std::span<uint8_t>(handle)).u64le(key_handle);
  return extended_msg(EXTENDED_MSG_TYPE_3DES_KEY_HANDLE, handle);
}

// Builds a fixed 152-byte block: handle, a zero 64-bit word, 32 node slots of 4 bytes, a byte set
// to 1 and 7 bytes of padding.
std::vector<uint8_t> new_symmetric_key_info(uint64_t key_handle,
                                            std::span<const uint32_t> node_ids) {
  std::array<uint32_t, 32> slots;
  // 0xFFFFFFFF marks an unused slot. Each node sits at the index equal to its id, so nodes 2 and 0
  // give slots 0, unused, 2 and then unused to the end. Order and duplicates in the input make no
  // difference.
  slots.fill(0xFFFFFFFFu);
  for (uint32_t id : node_ids) {
    // Guards the array index. An id of 32 or more is skipped with a warning, and the block is
    // still built for the other nodes.
    if (id < 32) {
      slots[id] = id;
    } else {
      ORV_WARN(kCommonTarget, "KS001 Unrecognized node ID: {}. Skipping key sync for this node.",
               id);
    }
  }
  // The list is put together only when trace logging is on, which spares the string building
  // otherwise.
  if (util::log::enabled(util::log::Level::Trace)) {
    std::string list = "[";
    for (size_t i = 0; i < slots.size(); ++i) list += (i ? ", " : "") + std::to_string(slots[i]);
    list += ']';
    ORV_TRACE(kCommonTarget, "Key handle: {}, Sync info: {}", key_handle, list);
  }
  std::vector<uint8_t> out;
  // Only a hint for the allocation; the real length comes from the writes below.
  out.reserve(kKeyInfoSize);
  orv::WireWriter w(out);
  w.u64le(key_handle).u64le(0);
  for (uint32_t s : slots) w.u32le(s);
  w.u8(1).zeros(7);
  return out;
}

// --- SP800-108 argument records ---------------------------------------------------------------

namespace {

using Sp800Error = DeriveSymKeyArgsWithSp800_108DataFromSp800_108KeyDerivationError;

// The PKCS#11 HMAC mechanism numbers of the PRFs; AES-CMAC has its own number.
uint32_t hmac_mechanism(core::DigestMechanism d) {
  switch (d) {
    case core::DigestMechanism::DigestSha1: return 0x221;
    case core::DigestMechanism::DigestSha224: return 0x256;
    case core::DigestMechanism::DigestSha256: return 0x251;
    case core::DigestMechanism::DigestSha384: return 0x261;
    case core::DigestMechanism::DigestSha512: return 0x271;
  }
  // Reached only for a value outside the enum.
  return 0;
}

// Whole bytes from one to four. Both factories share this test, so widening it changes both.
bool valid_counter_width(uint64_t w) { return w == 8 || w == 16 || w == 24 || w == 32; }

}  // namespace

std::expected<DeriveSymKeyArgsWithSp800_108Data, Sp800Error>
DeriveSymKeyArgsWithSp800_108Data::new_from_sp800_108_key_derivation(uint32_t session, uint64_t base_key,
                                                                     const core::Sp800_108KdfType& kdf,
                                                                     const Sp800_108CounterFormatParams& p) {
  // This form supports the HMAC functions only, so AES-CMAC is refused before anything else is
  // looked at. The first check that fails decides the error.
  if (kdf.prf == core::Sp800_108KdfType::Prf::AesCmac) {
    return std::unexpected(Sp800Error(Sp800Error::Kind::UnsupportedKdfType, {Arg::name(kdf.debug())}));
  }
  if (!valid_counter_width(p.counter_width_bits)) {
    return std::unexpected(Sp800Error(Sp800Error::Kind::CounterWidthError, {p.counter_width_bits}));
  }
  if (p.dkm_width_bits != 16 && p.dkm_width_bits != 32 && p.dkm_width_bits != 64) {
    return std::unexpected(Sp800Error(Sp800Error::Kind::DKMWidthError, {p.dkm_width_bits}));
  }
  // The lengths are stored in 32-bit fields below, and a larger size would be cut down silently by
  // the casts.
  if (p.context.size() > 0xFFFFFFFFu) {
    return std::unexpected(Sp800Error(Sp800Error::Kind::ContextLengthToU32, {uint64_t{p.context.size()}}));
  }
  if (p.label.size() > 0xFFFFFFFFu) {
    return std::unexpected(Sp800Error(Sp800Error::Kind::LabelLengthToU32, {uint64_t{p.label.size()}}));
  }
  DeriveSymKeyArgsWithSp800_108Data out;
  DeriveSymKeyArgs& a = out.args_;
  a.session = session;
  a.base_key = base_key;
  a.counter_width = p.counter_width_bits;
  // 1 puts the counter before the fixed input and 2 puts it after.
  a.counter_mode = p.counter_after_fixed_input ? 2 : 1;
  a.ulWidthInBits = p.dkm_width_bits;
  a.prf_mechanism = hmac_mechanism(kdf.digest);
  a.prfLabel_len = static_cast<uint32_t>(p.label.size());
  // The block keeps a pointer and no copy, for the label and the context alike, so those bytes
  // must stay alive and unmoved while the result is in use. Empty input is given as a null pointer
  // with length 0, since data() of an empty buffer need not be null.
  a.prfLabel = p.label.empty() ? nullptr : p.label.data();
  a.prfCtx = p.context.empty() ? nullptr : p.context.data();
  a.prfCtx_len = static_cast<uint32_t>(p.context.size());
  return out;
}

std::expected<DeriveSymKeyArgsWithSp800_108FixedInputData, Sp800Error>
DeriveSymKeyArgsWithSp800_108FixedInputData::new_from_sp800_108_key_derivation(uint32_t session, uint64_t base_key,
                                                                               const core::Sp800_108KdfType& kdf,
                                                                               const Sp800_108FixedInputParams& p) {
  // No check on the PRF or on a derived-key width here: AES-CMAC is allowed, and the fixed input
  // arrives ready-made from the caller.
  if (!valid_counter_width(p.counter_width_bits)) {
    return std::unexpected(Sp800Error(Sp800Error::Kind::CounterWidthError, {p.counter_width_bits}));
  }
  if (p.enc_info.size() > 0xFFFFFFFFu) {
    return std::unexpected(Sp800Error(Sp800Error::Kind::EncInfoLengthToU32, {uint64_t{p.enc_info.size()}}));
  }
  DeriveSymKeyArgsWithSp800_108FixedInputData out;
  DeriveSymKeyArgs& a = out.args_;
  a.session = session;
  a.base_key = base_key;
  a.counter_width = p.counter_width_bits;
  // The digest matters only for HMAC; with AES-CMAC it is ignored. SHA-256 gives 0x251, for
  // example.
  a.prf_mechanism =
      kdf.prf == core::Sp800_108KdfType::Prf::AesCmac ? VORLIN_PRF_AES_CMAC : hmac_mechanism(kdf.digest);
  // Borrowed like the label and context above, so the caller's buffer has to outlive the use of
  // this block.
  a.prfEncInfo = p.enc_info.data();
  a.prfEncInfo_len = static_cast<uint32_t>(p.enc_info.size());
  // Passed on without being compared with the length of the fixed input.
  a.counter_offset = p.counter_offset;
  return out;
}

}  // namespace orvelant::zeph1
