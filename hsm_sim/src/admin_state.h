// HSM-level state of one node that the administrative command families share: initialisation,
// partitions and their private data, policies, configuration values, M values, updates in
// progress, stored certificates, the audit log and the diagnostic dumps. Numbers and result codes
// of these families are here too.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hsm_sim/frame.h"
#include "key_crypto.h"
#include "key_store.h"
#include "node_state.h"

namespace hsm_sim {

using keys::Caller;
using keys::caller_of;
using keys::KeyStore;

namespace admin_op {
inline constexpr uint16_t kZeroize = 0;
inline constexpr uint16_t kInitToken = 1;
inline constexpr uint16_t kFwUpdate = 5;
inline constexpr uint16_t kVendorZeroize = 6;
inline constexpr uint16_t kGetCoreDump = 7;
inline constexpr uint16_t kDeleteCoreDump = 8;
inline constexpr uint16_t kSetPolicy = 113;
inline constexpr uint16_t kGetPolicySet = 114;
inline constexpr uint16_t kInitDone = 149;
inline constexpr uint16_t kFwUpdateBegin = 150;
inline constexpr uint16_t kFwUpdateEnd = 151;
inline constexpr uint16_t kGetVersion = 152;
inline constexpr uint16_t kSlaveConfig = 154;
inline constexpr uint16_t kInvokeFips = 157;
inline constexpr uint16_t kCreatePartition = 158;
inline constexpr uint16_t kDeletePartition = 159;
inline constexpr uint16_t kResizePartition = 160;
inline constexpr uint16_t kGetMValue = 163;
inline constexpr uint16_t kSetMValue = 164;
inline constexpr uint16_t kAllPartitionInfo = 165;
inline constexpr uint16_t kGetPartitionCount = 184;
inline constexpr uint16_t kGetHsmLabel = 189;
inline constexpr uint16_t kStorageUpdate = 192;
inline constexpr uint16_t kStorageGet = 193;
inline constexpr uint16_t kStorageDelete = 194;
inline constexpr uint16_t kAuditDetails = 208;
inline constexpr uint16_t kAuditLogs = 209;
inline constexpr uint16_t kAuditSign = 213;
inline constexpr uint16_t kAuditAck = 214;
inline constexpr uint16_t kFinalizeLogs = 223;
inline constexpr uint16_t kSetHsmConfig = 228;
inline constexpr uint16_t kDiagInfo = 229;
inline constexpr uint16_t kShutdown = 244;
inline constexpr uint16_t kRsaCacheSize = 245;
inline constexpr uint16_t kStoreFwSigningKey = 257;
inline constexpr uint16_t kSmAppBegin = 289;
inline constexpr uint16_t kSmAppChunk = 290;
inline constexpr uint16_t kSmAppEnd = 291;
inline constexpr uint16_t kSmAppDelete = 294;
inline constexpr uint16_t kSmImageDelete = 305;
inline constexpr uint16_t kAllowFwUpdate = 308;
inline constexpr uint16_t kBootData = 309;
inline constexpr uint16_t kSetPregenCache = 310;
inline constexpr uint16_t kGetPregenCacheSize = 311;
inline constexpr uint16_t kGetPregenCacheValue = 312;
// Command classes with numbers of their own.
inline constexpr uint16_t kAuditClass = 7;
inline constexpr uint16_t kDiagClass = 8;
inline constexpr uint16_t kCertClass = 9;
}  // namespace admin_op

namespace admin_rc {
inline constexpr uint32_t kError = 0x80;
inline constexpr uint32_t kInvalidPartitionSize = 0xBF;
inline constexpr uint32_t kMaxPartitions = 0xC3;
inline constexpr uint32_t kPartitionExists = 0xC4;
inline constexpr uint32_t kPartitionDelDenied = 0xCA;
inline constexpr uint32_t kCertVerificationFailed = 0xEC;
inline constexpr uint32_t kSignatureVerificationFailed = 0xEF;
inline constexpr uint32_t kInvalidCertAuthState = 0xF0;
inline constexpr uint32_t kZeroize = 0xFA;
inline constexpr uint32_t kLogEmpty = 0x106;
inline constexpr uint32_t kInvalidAuditLogState = 0x110;
}  // namespace admin_rc

// The layout version of the statistics this node reports (low byte 2, second byte 6: the
// version-1 group lengths; third byte 1: partition statistics too).
inline constexpr uint32_t kStatsVersionWord = 0x00010602;
inline constexpr size_t kMaxPartitions = 32;
// The FIPS state of a zeroised partition, and the user id the default account logs in as.
inline constexpr uint8_t kFipsZeroised = 0xFF;
inline constexpr uint32_t kDefaultAccountId = 0xFFFF;
inline constexpr size_t kAuditRecordSize = 128;
inline constexpr size_t kMaxAuditRecords = 8192;

struct Partition {
  std::string name;
  uint32_t size1 = 0, size2 = 0, size3 = 0;
  uint32_t flags = 0;
  std::string name2;
  uint8_t option = 0;
  uint8_t selector = 0;
  std::vector<uint8_t> private_data;
};

// An update in progress (firmware, bootloader and secure machine share one; applications another).
struct Update {
  bool active = false;
  uint32_t flags = 0;
  uint64_t size = 0;
  uint64_t received = 0;
};

// Private data being assembled from chunks.
struct PendingData {
  uint32_t base = 0;
  uint32_t total = 0;
  std::vector<uint8_t> bytes;
  std::vector<bool> have;
  size_t filled = 0;
};

class AdminState : public NodeExtension {
 public:
  // The node's state; made on first use from the node's configuration.
  static AdminState& of(NodeState& st);

  Partition* partition(const std::string& name);
  // Zeroisation: keys, users back to the initial administrator, partitions, private data,
  // policies and values back to the configuration; every login ends.
  void zeroise(NodeState& st);

  // Appends one audit record for a command the node ran.
  void audit(NodeState& st, const Command& c, uint32_t code);
  // The records with numbers from..to (inclusive) that the log still holds, concatenated.
  std::optional<std::vector<uint8_t>> audit_range(uint64_t from, uint64_t to) const;

  bool made = false;
  NodeConfig original_cfg;
  Settings original_settings;
  bool initialised = false;
  std::string group_id;
  std::vector<Partition> partitions;
  std::map<std::string, PendingData> pending_data;
  std::map<uint32_t, std::vector<uint8_t>> policies;  // by policy id
  std::map<uint32_t, uint32_t> config_values;
  std::map<uint32_t, uint8_t> m_values;               // by service
  // First 8 bytes of the SHA-256 of the partition's fixed key (key-backup-key share 31); the
  // partition information shows them at record offset 132.
  std::array<uint8_t, 8> fixed_key_fingerprint{};
  std::string pregen_template;
  uint32_t slave_config = 0;
  Update fw, smapp;
  std::map<uint32_t, std::vector<uint8_t>> stored_certs;  // by certificate type
  // The audit log: records in number order; numbers start at 1.
  std::deque<std::array<uint8_t, kAuditRecordSize>> audit_log;
  uint64_t audit_first = 1;  // number of audit_log.front()
  uint64_t read_from = 0, read_to = 0;  // records read since the last acknowledged signature
  std::array<uint8_t, 32> signed_digest{};
  uint64_t signed_to = 0;
  bool core_dump = true;
  uint32_t dump_blocks_sent = 0;
  // The partition's settings from initialisation (the partition record shows them), and the key
  // agreement: the KEK agreed last, the partition's P-521 key of the ECDH method.
  uint8_t init_flags = 0, cloning = 0, cert_auth = 0;
  bool needs_pre_officer = false;  // a zeroised partition was initialised: completion needs its officer
  uint32_t kek_method = 0;
  keys::SecretBytes kek;
  keys::PkeyPtr kek_key;
};

// The key agreements of the host with the partition: the key-encryption key (28: RSA when the host
// sends an RSA key, else ECDH on P-521) and the password-encryption key (29, RSA), and the shell's
// hand-over of the PEK (message 249).
Reply kek_exchange(NodeState& st, const Command& c);
// The shell's 212-byte initialisation request (group password checked; FIPS state, password
// lengths, login-failure count, node id, label, group id, KEK method, cloning and flags applied).
Reply init_shell_form(NodeState& st, const Command& c);
// A login of the default account while the partition is zeroised: the status, or nullopt when the
// login names another user (or the partition is not zeroised).
std::optional<uint32_t> default_account_login(NodeState& st, NodeState::App& app, const std::string& name,
                                              uint32_t type, std::span<const uint8_t> block, uint32_t session);
// A partition in FIPS state 3 takes creations (other than the pre-officer and appliance users) and
// logins only with the second factor.
bool second_factor_required(const NodeState& st, uint32_t user_type, uint32_t flags);
Reply pek_exchange(NodeState& st, const Command& c);
// mk = SHA-512(0^4 || pmk || label || host nonce || target nonce || serial), the texts without NUL.
std::array<uint8_t, 64> agreement_kdf(std::span<const uint8_t> pmk, std::string_view label,
                                      std::span<const uint8_t> host_nonce, std::span<const uint8_t> target_nonce,
                                      std::string_view serial);
// The HSM information's serial number of the node.
std::string node_serial(const NodeState& st);

// The big-endian u32 at `at` of a command's input (0 when the input is shorter).
uint32_t be32_at(const std::vector<uint8_t>& d, size_t at);

// The caller of an administrative command: a logged-in crypto officer (or the pre-officer)
// on the command's session, else the status to answer.
std::expected<Caller, uint32_t> officer_of(NodeState& st, const Command& c);
// A reply with the code and no data (commands whose sender expects no output).
Reply bare(uint32_t code);
// One 248-byte partition record.
void put_partition_record(orv::WireWriter& w, NodeState& st, const Partition& p, uint8_t status);
// A certificate stored on the node for the type (overrides the configured file), or null.
const std::vector<uint8_t>* stored_certificate(NodeState& st, uint32_t type);
// Whether the node holds a partition of this name (the configured one or one created since).
bool partition_exists(NodeState& st, const std::string& name);

}  // namespace hsm_sim
