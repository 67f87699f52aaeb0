// Daemon-local requests, the audit record attached to requests, and the status printers: user
// records and attributes, secure-machine application status and diagnostics, boot-stage names,
// user types and policy names.
#include "vorlin/vorlin_local.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "attr_template.h"
#include "vorlin/vorlin_admin.h"
#include "vorlin/vorlin_files.h"
#include "vorlin_admin_internal.h"
#include "diag.h"

using namespace vorlin::detail;

namespace {

// Each thread has its own zero-initialised record. vorlin_thread_audit_udd hands out its address,
// and insert_extra_info_in_request_buffer clears it after building a record if its set field is
// non-zero. Setting it in one thread therefore has no effect on requests made from another.
thread_local audit_udd g_audit_udd{};

// Three 32-bit words come before the data: a length at offset 0, a word left zero at 4 and the
// data length at 8.
constexpr uint32_t kAuditTlvHead = 12;
constexpr uint8_t kAuditTrailer[AUDIT_RECORD_TRAILER_SIZE] = {0xDE, 0xAD, 0xDE, 0xAD, 0, 0, 0, 0};

// Common path of the daemon-local calls. The operation number goes by address, so it only has to
// live for the duration of the call, and arg is the caller's buffer: filled for a get, read for a
// set. The numbers are 0 and 1 for getting and setting the audit data, 2 for the PEK and 3 for
// cluster information. The send result is returned unchanged.
uint32_t local_request(void* arg, uint32_t sub) {
  return pzr_brennmoorvalex_cli_send_daemon(arg, VORLIN_LOCAL_OPERATION, 0, 0, &sub);
}

// User types by the low 8 bits.
constexpr const char* kUserTypes[] = {"Unknown", "CU", "CO", "PCO", "HMCO", "AU", "PRECO"};

// Boot stages: ids without a name read "UNKNOWN_ID".
struct BootStage {
  // The ids have gaps (5 is followed by 10, 64 by 101), so the table is searched by id and cannot
  // be indexed by it.
  uint32_t id;
  const char* name;
};
constexpr BootStage kBootStages[] = {
    {0, "INIT_SUCCESS"}, {1, "INIT_FAILED"}, {2, "INIT_BEGAN"}, {3, "INIT_DONE"}, {4, "CORE_CRASHED"},
    {5, "INFINITE_LOOP"}, {10, "DEAMON_INIT"}, {11, "I2C_INIT"}, {12, "BOARD_VERSION_GET"},
    {13, "TIME_DATA_INIT"}, {14, "FRAM_INIT"}, {15, "ZRB_USER_APP_INIT"}, {16, "FAILURE_MODE_INIT"},
    {17, "MMC_WRITE_FAILURE_MODE_INIT"}, {18, "THREAD_INIT"}, {19, "OPENSSL_INIT"}, {20, "OPENSSL_DRBG_INIT"},
    {21, "T7_DRIVER_INIT"}, {22, "T7_DEVICE_DETECT"}, {23, "MGMT_HB_INIT"}, {24, "STATE_DATA_INIT"},
    {25, "STATE_DATA_GET"}, {26, "SESSION_MGR_INIT"}, {27, "OFFLOAD_QUEUE_INIT"}, {28, "DB_HEAP_INIT"},
    {29, "DB_INIT"}, {30, "RANDOM_OPERATIONS_ENABLED"}, {31, "RANDOM_OPERATIONS_DISABLED"},
    {32, "CHECK_UBOOT_UPDATE"}, {33, "CRYPTO_INIT"}, {34, "DB_PARTITION_INIT"}, {35, "DB_WEIGHT_INIT"},
    {36, "BC_FIXUP"}, {37, "STATIC_DATA_INIT"}, {38, "VENDOR_KBK_CHECK"}, {39, "SSL_CTX_INIT"},
    {40, "TEMP_READ"}, {41, "TEMP_UPDATE"}, {42, "INTERNAL_INIT1"}, {43, "INTERNAL_INIT2"},
    {44, "SECURE_MACHINE_INIT"}, {45, "SE_HANDSHAKE_INIT"}, {46, "USERS_TABLE_UPDATE"},
    {47, "PARTITION_CACHE_INIT"}, {48, "FW_VER_GET"}, {49, "CRYPTO_RESOURCES_INIT"}, {50, "ZRB_PARTN_TAG_CFG"},
    {51, "AUDIT_LOG_BC_FIXUP"}, {52, "WEIGHTS_INIT"}, {53, "PREGEN_DRBG_INIT"}, {54, "INTERNAL_INIT3"},
    {55, "MGMT_QUEUE_INIT"}, {56, "SME_HANDSHAKE_INIT"}, {57, "PARTN_DRBG1_INIT"}, {58, "PARTN_DRBG2_INIT"},
    {59, "RSA_PRE_GEN_SCHED"}, {60, "FIPS_SELF_TEST_INIT"}, {61, "BACKUP_KBK_INIT"}, {62, "MOFN_INIT"},
    {63, "RTC_DRIFT_INIT"}, {64, "BMPAY_MFK_INIT"}, {101, "MAILBOX_INIT"}, {102, "MAILBOX_REGISTER"},
    {103, "FW_DUMP_INIT"}, {104, "SE_INIT"}, {105, "HOST_IO_INIT"}, {106, "INTERNAL_PACKET_INIT"},
    {107, "PKT_SCHED_INIT"}, {108, "MEM_INIT"}, {109, "UART_INIT"}, {110, "SE_SME_HB_STATUS_INIT"},
    {111, "MGMT_HANDSHAKE_INIT"}, {112, "PER_CORE_DATA_INIT"}, {113, "T7_QUEUE_INIT"}, {114, "TIME_SYNC_INIT"},
    {115, "ZRB_TIMER_INIT"}, {116, "RNG_INIT"}, {117, "DRIVER_HANDSHAKE_INIT"}, {118, "MGMT_HB_START"},
    {119, "SE_SME_HB_INIT"}, {120, "ZRB_DRBG_INIT"}, {121, "WDT_TIMEOUT"}, {122, "WDT_INIT"},
};

// Policy names: partition-owner policies (policyToString) and HSM policies, by index.
constexpr const char* kPartitionPolicies[] = {nullptr,           "MGMT_LOGGING",         "CRYPTO_LOGGING",
                                              "DROP_LOGS",       "KEYWRAP_CONFIG",       "BLOCK_DELETE_USER",
                                              "INCLUDE_AOAC_IN_CAUTH", "PFS_WITH_STRONG_CRYPTO"};
// The position in the array is the policy id, so order matters: id 8 reads AUTH_ZEROIZE. Slot 0 is
// null and must be excluded before the lookup, because appending a null pointer to a string is
// undefined.
constexpr const char* kHsmPolicies[] = {nullptr,
                                        "USE_NEW_ATTRIBUTES",
                                        "USE_EKCV",
                                        "INCLUDE_AOAC_IN_CAUTH",
                                        "PFS_WITH_STRONG_CRYPTO",
                                        "DISABLE_AOTAC_ROTATION",
                                        "DISABLE_POTAC_MASK_KEY_ROTATION",
                                        "DISABLE_INCLUDE_AOAC_IN_CAUTH",
                                        "AUTH_ZEROIZE",
                                        "HSM_POLICY_ENFORCE_PBKDF2",
                                        "HSM_POLICY_SPLIT_KEY",
                                        "HSM_POLICY_ENABLE_3X_SUPPORT"};
constexpr const char* kUnknownPolicy = "UNKNOWN_POLICY";

// Secure-machine application status and health names.
constexpr const char* kSmStatus[] = {"Not Loaded/Updated", "Not Running", "Running"};
// Serves both the application status and the health status. Values from 3 up read "Unknown"
// instead of indexing past the table.
const char* sm_status_name(uint8_t v) { return v < std::size(kSmStatus) ? kSmStatus[v] : "Unknown"; }

}  // namespace

extern "C" {

// ------------------------------------------------------------------------------------------------
// Daemon-local requests

uint32_t Vqx2GetAuditUDD(audit_udd* udd) {
  if (udd == nullptr) return ERR_INVALID_INPUT;
  return local_request(udd, 0);
}
uint32_t Vqx2SetAuditUDD(audit_udd* udd) {
  // The length is checked before anything is sent, so an oversized record never reaches the
  // daemon.
  if (udd == nullptr || udd->len > AUDIT_UDD_MAX) return ERR_INVALID_INPUT;
  return local_request(udd, 1);
}
uint32_t Vqx2GetPEK(uint8_t key[32]) {
  if (key == nullptr) return ERR_INVALID_INPUT;
  return local_request(key, 2);
}
// Same request as Vqx2GetPEK, but the caller states its buffer size, which must equal
// VORLIN_PEK_SIZE exactly; a larger buffer is refused too.
uint32_t Vqx2GetPEK2(uint8_t* key, uint32_t len) {
  if (key == nullptr || len != VORLIN_PEK_SIZE) return ERR_INVALID_INPUT;
  return local_request(key, 2);
}
uint32_t Vqx2GetClusterInfo(void* info) {
  if (info == nullptr) return ERR_INVALID_INPUT;
  return local_request(info, 3);
}

// The pointer refers to thread-local storage: it is valid only while the calling thread lives, and
// must not be freed.
audit_udd* vorlin_thread_audit_udd(void) { return &g_audit_udd; }

// Builds the record in one zeroed block and returns its size in bytes, or -1 for bad input or
// failed allocation, in which case *out_record is left untouched. On success the caller owns the
// block and releases it with free.
int32_t create_AuditUDD_tlv(const audit_udd* udd, uint8_t** out_record) {
  if (udd == nullptr || out_record == nullptr || udd->len > AUDIT_UDD_MAX) return -1;
  const uint32_t total = udd->len + kAuditTlvHead + AUDIT_RECORD_TRAILER_SIZE;
  auto* rec = static_cast<uint8_t*>(std::calloc(total, 1));
  if (rec == nullptr) {
    vorlin::diag("Memory allocation failed.");
    return -1;
  }
  // The two lengths differ. For 10 bytes of data the word at offset 0 holds 26 and the word at
  // offset 8 holds 10; bytes 4 to 7 keep the zero from calloc.
  put_be32(rec, udd->len + 16);
  put_be32(rec + 8, udd->len);
  std::memcpy(rec + kAuditTlvHead, udd->data, udd->len);
  std::memcpy(rec + kAuditTlvHead + udd->len, kAuditTrailer, sizeof kAuditTrailer);
  *out_record = rec;
  return static_cast<int32_t>(total);
}

// Fetches the audit data from the daemon, packs it with create_AuditUDD_tlv and makes it the first
// input buffer of the request. The descriptor changes only after every step that can fail, so an
// error leaves it as it was.
uint32_t insert_extra_info_in_request_buffer(api_request_desc* desc, uint8_t** out_record) {
  if (desc == nullptr || out_record == nullptr) return ERR_INVALID_INPUT;
  // This command goes without an audit record. Success is returned with *out_record unset, so the
  // caller must initialise that pointer to null before it decides whether to free it.
  if (desc->command_type == 0xA001) return 0;
  // The insertion needs one free slot, since the shift below writes index incnt.
  if (desc->incnt >= VORLIN_MAX_BUFFERS) {
    vorlin::diag("No place for extra info in the buffer.");
    return RET_ERROR;
  }
  if (desc->command_type == 0xEEE0) return RET_ERROR;
  audit_udd udd{};
  if (const uint32_t rc = Vqx2GetAuditUDD(&udd)) return rc;
  // The length came back from the daemon, so it is checked again before it is used to size and
  // copy the data.
  if (udd.len > AUDIT_UDD_MAX) return RET_ERROR;
  uint8_t* rec = nullptr;
  const int32_t n = create_AuditUDD_tlv(&udd, &rec);
  // Wiped before n is tested, so the stack copy is cleared whether or not the record could be
  // built. OPENSSL_cleanse is used because a plain memset on a dying local may be optimised away.
  OPENSSL_cleanse(&udd, sizeof udd);
  if (n < 0) return RET_ERROR;
  // The thread's record is used up by one request: it is cleared here so that its set mark does
  // not carry over to the next one.
  if (g_audit_udd.set) std::memset(&g_audit_udd, 0, sizeof g_audit_udd);
  // Runs from the top down so that no entry is overwritten before it is moved. With two buffers, 1
  // moves to 2, then 0 to 1, which frees slot 0.
  for (unsigned i = desc->incnt; i > 0; --i) {
    desc->inptr[i] = desc->inptr[i - 1];
    desc->insize[i] = desc->insize[i - 1];
    desc->in_used[i] = desc->in_used[i - 1];
  }
  // The descriptor stores only the address, so the record must stay allocated until the request
  // has been sent.
  desc->inptr[0] = reinterpret_cast<uintptr_t>(rec);
  desc->insize[0] = desc->in_used[0] = static_cast<uint32_t>(n);
  // The total input length has to grow with the added buffer, or it would no longer match the sum
  // of the parts.
  desc->dlen = static_cast<uint16_t>(desc->dlen + n);
  desc->extra_info = 1;
  ++desc->incnt;
  *out_record = rec;
  return 0;
}

void Vqx2ListAttributes(void) {
  // The library's attribute table: every attribute it knows by name, with its number.
  for (const auto& r : vorlin::tmpl::attribute_rows()) {
    // Rows whose in_types is not set are skipped, so the printed list can be shorter than the
    // table.
    if (r.in_types) std::printf("\t%-32s = %u\n", r.name, r.type);
  }
}

// ------------------------------------------------------------------------------------------------
// Names

const char* get_usertype(uint32_t type) {
  // Higher bits are ignored: 0x102 gives 2, "CO". Type 0 reads "Unknown" while values from 7 up
  // read "UnKnown", so the spelling tells the two cases apart.
  const uint32_t t = type & 0xFF;
  return t < std::size(kUserTypes) ? kUserTypes[t] : "UnKnown";
}

const char* get_boot_id_as_string(uint32_t id) {
  for (const auto& s : kBootStages)
    if (s.id == id) return s.name;
  return "UNKNOWN_ID";
}

// Only the low byte picks the name, so 0x203 and a bare 3 both give DROP_LOGS. A low byte of 0 or
// above 7, or a type of 2048 or more, gives the unknown name.
const char* policyToString(uint32_t type) {
  if (type >= 2048) return kUnknownPolicy;
  const uint32_t i = type & 0xFF;
  return i > 0 && i < std::size(kPartitionPolicies) ? kPartitionPolicies[i] : kUnknownPolicy;
}

// Prints one policy line for kinds 1 and 4 and nothing for other kinds. The handle is used only by
// kind 4, which asks for the partition list.
void print_policy_str(const policy_entry* entry, uint32_t handle) {
  if (entry == nullptr) return;
  const uint32_t id = entry->id;
  std::string line;
  // The bits above the low byte select the family: 0 is HSM, 1 is partitions, 2 is partition
  // owner. Id 258 (0x102) is thus the audit policy and 515 (0x203) is DROP_LOGS. The number
  // printed later is the full id, not the low byte.
  if (id < 256) {
    line = "MCO HSM Policy: ";
    line += id > 0 && id < std::size(kHsmPolicies) ? kHsmPolicies[id] : kUnknownPolicy;
  } else if ((id >> 8) == 2) {
    line = "PCO Policy: ";
    line += policyToString(id);
  } else if ((id >> 8) == 1) {
    line = "MCO Partitions Policy: ";
    line += (id & 0xFF) == 2 ? "Audit Policy" : kUnknownPolicy;
  } else {
    char msg[64];
    std::snprintf(msg, sizeof msg, "\n\tIgnoring invalid policy type : %d\n", static_cast<int>(id >> 8));
    vorlin::diag("\n\t%s", msg);
    return;
  }
  if (line.size() > 1023) line.resize(1023);
  if (entry->kind == 1) {
    std::printf("\n\t%-50s [%3d%-10s %u", line.c_str(), static_cast<int>(id), "]", entry->value[0]);
  } else if (entry->kind == 4) {
    const uint32_t mask = get_be32(entry->value);
    std::printf("\n\t%-50s [%3d%-10s 0x%08X", line.c_str(), static_cast<int>(id), "]", mask);
    // Kept on the heap because the array covers all partitions. The mask line is already printed
    // by now, so a failed request only loses the per-partition rows.
    auto parts = std::make_unique<PartitionInfo[]>(ALL_PARTITION_INFO_COUNT);
    const uint32_t rc = Vqx2GetAllPartitionInfo(handle, parts.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
    if (rc != 0) {
      vorlin::diag("\nFailed to getAllPartitionInfo, error: 0x%X\n", rc);
      return;
    }
    for (unsigned i = 0; i < 32; ++i) {
      const PartitionInfo& p = parts[i];
      // Bit i belongs to slot i, not to the i-th row printed, so skipping an empty slot must not
      // shift the mask. With mask 0x5, slots 0 and 2 show 1 even if slot 1 is skipped.
      if (p.status == 0) continue;
      // The extra zero byte ends the string when the name fills its whole field.
      char name[sizeof p.name + 1] = {};
      std::memcpy(name, p.name, sizeof p.name);
      std::printf("\n%54s %10u", name, (mask >> i) & 1u);
    }
  }
}

// ------------------------------------------------------------------------------------------------
// User printers

uint32_t dump_user_info(const char* path, const uint8_t* user, const uint8_t* attributes, uint32_t len,
                        uint32_t append) {
  if (user == nullptr) return ERR_INVALID_ARGUMENTS;
  char name[33] = {};
  std::memcpy(name, user + 8, 32);
  // One word packs flags and a counter: bit 30 is the 2FA flag and the low 30 bits are the login
  // failure count, so 0x40000003 shows 2FA as YES and a count of 3.
  const uint32_t status = get_be32(user + 40);
  std::printf("\n\tUser ID: %d \n", static_cast<int>(get_be32(user)));
  std::printf("\tUser Type: %s \n", get_usertype(get_be32(user + 4) & 0xFF));
  std::printf("\tUser Name: %s \n", name);
  std::printf("\tMofnPubKey: %s \n", (status & 0xC0000000u) ? "YES" : "NO");
  std::printf("\t2FA: %s \n", (status & 0x40000000u) ? "YES" : "NO");
  std::printf("\tLoginFailureCnt: %d \n", static_cast<int>(status & 0x3FFFFFFFu));
  std::printf("\tUSER ATTRIBUTES:");
  return dump_user_attr_to_file(path, attributes, len, append);
}

// Walks a template made of a 12-byte header, with the record count at offset 4, followed by
// records of type, size and value. Records ahead of a malformed one are already printed when the
// error is returned.
uint32_t dump_user_attr_to_file(const char* path, const uint8_t* attributes, uint32_t len, uint32_t append) {
  if (attributes == nullptr) {
    vorlin::diag("Invalid inputs to dump_user_attributes\n ");
    return ERR_INVALID_ARGUMENTS;
  }
  struct Close {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  // The deleter closes the file on each return path below.
  std::unique_ptr<FILE, Close> file;
  if (path != nullptr) {
    // Only the low byte of append counts. Without it the file is emptied on opening, before the
    // template has been checked.
    file.reset(std::fopen(path, (append & 0xFF) ? "a" : "w"));
    if (!file) {
      vorlin::diag("Failed to open file\n ");
      return ERR_INVALID_INPUT;
    }
  }
  // An empty template is valid and prints nothing; 1 to 11 bytes cannot hold the header.
  if (len < 12) return len == 0 ? 0 : ERR_INVALID_LENGTH;
  const uint32_t count = get_be32(attributes + 4);
  if (count == 0) return 0;
  // A 64-bit offset keeps the bounds sums from wrapping when a record claims a size near 4 GiB.
  uint64_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    // The type and size words must fit before they are read; the value is checked separately once
    // its size is known.
    if (at + 8 > len) {
      vorlin::diag("Invalid template length");
      return ERR_INVALID_LENGTH;
    }
    const uint32_t type = get_be32(attributes + at), size = get_be32(attributes + at + 4);
    // A zero size is refused because the first value byte is read below to choose ENABLED or
    // DISABLED.
    if (size == 0) {
      vorlin::diag("Invalid attribute size");
      return ERR_INVALID_LENGTH;
    }
    if (at + 8 + size > len) {
      vorlin::diag("Invalid template length");
      return ERR_INVALID_LENGTH;
    }
    if (type >= 1 && type <= 7) {
      std::printf("\t\t|-- %s: %s \n", user_attr_type_to_name(type),
                  attributes[at + 8] != 0 ? "ENABLED" : "DISABLED");
    }
    // Types outside 1 to 7 are stepped over without output. A one-byte value at offset 12 puts the
    // next record at 21; there is no padding.
    at += 8 + size;
  }
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Secure-machine application printers

void dump_smAppDiagInfo(const sm_app_diag_info* info, const char* path) {
  if (info == nullptr) return;
  if (path != nullptr && info->dump_len != 0 && info->dump_data != nullptr)
    append_file(path, info->dump_data, info->dump_len);
  std::printf("\t\nSM App Diagnostic information");
  // Sizes are divided as integers, so a partial KiB is dropped: 1536 bytes print as 1.
  std::printf("\n\tMemory     :  max %llu KiB, current %llu KiB, available %llu KiB\n",
              static_cast<unsigned long long>(info->mem_max / 1024),
              static_cast<unsigned long long>(info->mem_current / 1024),
              static_cast<unsigned long long>(info->mem_available / 1024));
  // The load is held in hundredths of a percent: 1234 prints as 12.34 %.
  std::printf("\tCPU          :  current %3.2f %%\n", info->cpu_load / 100.0);
  std::printf("\tStorage      :  current %llu KiB, available %llu KiB\n",
              static_cast<unsigned long long>(info->storage_current / 1024),
              static_cast<unsigned long long>(info->storage_available / 1024));
  std::printf("\tHealth       :  status [%s], coredump available [%hhu] \n", sm_status_name(info->health_status),
              info->core_dump_available);
  std::printf("\tStatistics   : ");
  std::printf("\t\t\t From host, To host, From FW, To FW ");
  std::printf("\t\t Success   : %lu, %lu, %lu, %lu\n", static_cast<unsigned long>(info->success_from_host),
              static_cast<unsigned long>(info->success_to_host), static_cast<unsigned long>(info->success_from_fw),
              static_cast<unsigned long>(info->success_to_fw));
  std::printf("\t\t Errors    : %lu, %lu, %lu, %lu\n", static_cast<unsigned long>(info->errors_from_host),
              static_cast<unsigned long>(info->errors_to_host), static_cast<unsigned long>(info->errors_from_fw),
              static_cast<unsigned long>(info->errors_to_fw));
}

// Reads a fixed layout: state at byte 6, a 64-byte digest at 7 to 70 and the update-disable flag
// at 71, so the buffer needs at least 72 bytes. Nothing is printed unless byte 5 is 2.
void print_smAppStatus(const uint8_t* status) {
  if (status == nullptr || status[5] != 2) return;
  std::printf("\nStatus: %s \n", sm_status_name(status[6]));
  // State 0, "Not Loaded/Updated", has no flag or digest printed.
  if (status[6] != 0) {
    std::printf("\nUpdate Disable flag : (%s)\n", status[71] == 1 ? "True" : "False");
    std::printf("Digest (SHA512) :");
    for (unsigned i = 0; i < 64; ++i) {
      // Starts a new row before every 16th byte, giving four rows for the 64 bytes.
      if (i % 16 == 0) std::printf("\n\t");
      std::printf("%02x", status[7 + i]);
    }
  }
  std::printf("\n");
}

}  // extern "C"
