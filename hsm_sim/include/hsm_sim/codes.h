// Numbers of the HSM wire protocol that the simulator answers: message types, command numbers
// and result codes.
#pragma once

#include <cstdint>

namespace hsm_sim {

// Header msg_type values.
namespace msg {
// These values must fit the one-byte Header::msg_type. They are a separate number space from the
// commands below: 3 is kKeepAlive here and kCreateUser there, so a number means nothing without
// its namespace.
inline constexpr uint8_t kKeepAlive = 3;
inline constexpr uint8_t kVersion = 10;
inline constexpr uint8_t kClusterInfoRequest = 33;
inline constexpr uint8_t kServerStatus = 35;
// A reply's number can't be computed from its request's: 67 is answered by 68, but 69 by 71. As
// reply_header keeps the request's msg_type, a handshake answer needs its own type set on top of
// that.
inline constexpr uint8_t kHandshakeHello = 67;        // client flight 1
inline constexpr uint8_t kHandshakeHelloReply = 68;   // firmware flight 1
inline constexpr uint8_t kHandshakeKeyEx = 69;        // client flight 2
inline constexpr uint8_t kHandshakeKeyExReply = 71;   // firmware ChangeCipherSpec + Finished
// Here the reply has the lower number, the reverse of the handshake pairs above.
inline constexpr uint8_t kE2eInitReply = 74;
inline constexpr uint8_t kE2eInit = 75;
inline constexpr uint8_t kClusterInfoPush = 85;
inline constexpr uint8_t kComponentVersion = 170;
// With push_cluster_info set, this is the message after which the cluster information is pushed.
inline constexpr uint8_t kServerInfoMgmt = 244;
inline constexpr uint8_t kServerInfoData = 245;
inline constexpr uint8_t kPekHandover = 249;  // the shell hands the partition's PEK over (no reply)
}  // namespace msg

// Header e2e_msg values.
namespace e2e_kind {
// Zero is also the default of Header::e2e_msg, so a header that nobody marks counts as plain.
inline constexpr uint8_t kPlain = 0;
inline constexpr uint8_t kHandshake = 1;
// A request body of this kind starts with the 28-byte record prefix, after any extended header,
// and not with a parameter block.
inline constexpr uint8_t kEncrypted = 2;
inline constexpr uint8_t kEncryptedError = 3;
}  // namespace e2e_kind

// Command numbers (mgmt_opcode).
namespace op {
// Commands are matched against the 16-bit opcode of Header and Command, whether they came plain or
// inside an end-to-end packet.
inline constexpr uint16_t kCreateUser = 3;
inline constexpr uint16_t kChangePassword = 9;
inline constexpr uint16_t kLogin = 13;
inline constexpr uint16_t kLogout = 14;
inline constexpr uint16_t kOpenSession = 36;
inline constexpr uint16_t kCloseSession = 38;
inline constexpr uint16_t kAppInitialize = 146;
inline constexpr uint16_t kAppFinalize = 147;
inline constexpr uint16_t kTokenInfo = 148;
inline constexpr uint16_t kDeleteUser = 161;
inline constexpr uint16_t kPartitionInfo = 162;
inline constexpr uint16_t kAuthorizeSession = 221;
inline constexpr uint16_t kListUsers = 253;
// Objects and keys.
inline constexpr uint16_t kCreateObject = 15;
inline constexpr uint16_t kGetObjectInfo = 16;
inline constexpr uint16_t kDestroyObject = 17;
inline constexpr uint16_t kShareObject = 18;
// Value comes before size here (19, 20), while the pair for all attributes further down has size
// first (33, 34); swapping either pair would still compile.
inline constexpr uint16_t kGetAttributeValue = 19;
inline constexpr uint16_t kGetAttributeSize = 20;
inline constexpr uint16_t kModifyObject = 21;
inline constexpr uint16_t kFindObjects = 22;
inline constexpr uint16_t kGenerateKey = 23;
inline constexpr uint16_t kSplitSecretKey = 24;
inline constexpr uint16_t kGenerateKeyPair = 25;
inline constexpr uint16_t kGenKeyEncKey = 28;
inline constexpr uint16_t kGenPswdEncKey = 29;
inline constexpr uint16_t kGetAllAttributeSize = 33;
inline constexpr uint16_t kGetAllAttributeValue = 34;
inline constexpr uint16_t kTombstoneObject = 45;
inline constexpr uint16_t kDeleteTombstonedObject = 46;
inline constexpr uint16_t kDeriveKey = 69;
inline constexpr uint16_t kGeneratePbeKey = 155;
inline constexpr uint16_t kFindObjectsFromIndex = 191;
inline constexpr uint16_t kFindObjectsUsingCount = 205;
inline constexpr uint16_t kFindAllObjectsUsingCount = 206;
inline constexpr uint16_t kFindAllObjectsInRange = 242;
inline constexpr uint16_t kFindAllObjects = 243;
// The one command number above 255: held in a uint8_t, 258 would turn into 2, so opcodes must stay
// 16 bits wide throughout.
inline constexpr uint16_t kModifyKeyOwner = 258;
}  // namespace op

// User types.
namespace user_type {
// Numbering starts at 1, which leaves 0 free to mean no type; 1 is also the default of
// CryptoUserConfig::type, so a configured user is a crypto user unless told otherwise.
inline constexpr uint32_t kCryptoUser = 1;
inline constexpr uint32_t kCryptoOfficer = 2;
inline constexpr uint32_t kPco = 3;
inline constexpr uint32_t k2faCryptoUser = 4;
inline constexpr uint32_t kApplianceUser = 5;
inline constexpr uint32_t kPreOfficer = 6;
}  // namespace user_type

// Result codes.
namespace rc {
// Zero is the default of Header::status too, so a reply reports success until a code is put in.
// The values below are all distinct and not in numeric order; check the whole list before adding
// one.
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kInvalidInput = 0x81;
inline constexpr uint32_t kInvalidCommand = 0x82;
inline constexpr uint32_t kAppNotInitialized = 0x8A;
inline constexpr uint32_t kInvalidSession = 0x8B;
inline constexpr uint32_t kSessionHandleInvalid = 0x90;
// Three constants with similar names carry different codes: this one is 0x94, kUserTypeInvalid is
// 0xA5 and kInvalidUserType is 0xDB. A client sees only the number, so they are not
// interchangeable.
inline constexpr uint32_t kUnknownUserType = 0x94;
inline constexpr uint32_t kInvalidAuthInput = 0x9B;
inline constexpr uint32_t kAnotherUserLoggedIn = 0x9E;
inline constexpr uint32_t kUserAlreadyLoggedIn = 0x9F;
inline constexpr uint32_t kUserNotLoggedIn = 0xA0;
inline constexpr uint32_t kCoNotLoggedIn = 0xA1;
inline constexpr uint32_t kUserLoginFailure = 0xA3;
inline constexpr uint32_t kUserLoginFailCount = 0xA4;
inline constexpr uint32_t kUserTypeInvalid = 0xA5;
inline constexpr uint32_t kUserExists = 0xA6;
inline constexpr uint32_t kResultSize = 0xB7;
// Tied to Settings::des3_usage_limit, where 0 means that there is no limit.
inline constexpr uint32_t kTooManyRecords = 0x99;  // a triple-DES key's usage has run out
inline constexpr uint32_t kVorlinCertNotInstalled = 0xE5;
inline constexpr uint32_t kHsmCertNotInstalled = 0xE6;
inline constexpr uint32_t kPartitionCertNotInstalled = 0xE7;
inline constexpr uint32_t kPartitionOwnerCertNotInstalled = 0xE8;
inline constexpr uint32_t kMaxUsers = 0xC0;
inline constexpr uint32_t kInvalidPartition = 0xC5;
inline constexpr uint32_t kPcoDeletionDenied = 0xC7;
inline constexpr uint32_t kLoggedInUserChangeDenied = 0xC8;
inline constexpr uint32_t kUserDoesNotExist = 0xCE;
inline constexpr uint32_t kMaxAppsReached = 0xD9;
inline constexpr uint32_t kInvalidUserType = 0xDB;
inline constexpr uint32_t kPasswordLengthMismatch = 0xFF;
inline constexpr uint32_t kMaxSessions = 0x8C;
// Objects and keys.
inline constexpr uint32_t kInvalidObjHandle = 0xA8;
// Value and type errors are separate codes, 0xAA and 0xAF, as are a read-only attribute (0xAE) and
// one that is not permitted (0x204).
inline constexpr uint32_t kAttributeValueInvalid = 0xAA;
inline constexpr uint32_t kMaxObjectsReached = 0xAB;
inline constexpr uint32_t kFunctionFailed = 0xAC;
inline constexpr uint32_t kAttributeReadOnly = 0xAE;
inline constexpr uint32_t kAttributeTypeInvalid = 0xAF;
inline constexpr uint32_t kTemplateInconsistent = 0xB0;
inline constexpr uint32_t kKeySizeRange = 0xB1;
inline constexpr uint32_t kKeyAccessDenied = 0xC6;
// From here on codes no longer fit one byte: cut to 8 bits, 0x101 would read as 1.
inline constexpr uint32_t kInvalidTombstoneObject = 0x101;
inline constexpr uint32_t kNotTombstoned = 0x102;
inline constexpr uint32_t kTombstoned = 0x103;
inline constexpr uint32_t kKeyTypeInconsistent = 0x118;
inline constexpr uint32_t kFunctionNotPermitted = 0x119;
inline constexpr uint32_t kInvalidCryptoMechanism = 0x11F;
inline constexpr uint32_t kAttributeNotPermitted = 0x204;
inline constexpr uint32_t kInvalidLength = 0x40000116;
// The low 16 bits repeat plain codes: 0x44400081 ends in 0x0081, which is kInvalidInput, and
// 0x4440008A in kAppNotInitialized. Compare and store all 32 bits, or an end-to-end failure passes
// for an ordinary one.
inline constexpr uint32_t kE2eSslDec = 0x44400081;
inline constexpr uint32_t kE2eHandshake = 0x44400082;
inline constexpr uint32_t kE2eHandshakeNotDone = 0x44400083;
inline constexpr uint32_t kE2eAppSessionsInvalid = 0x4440008A;
}  // namespace rc

}  // namespace hsm_sim
