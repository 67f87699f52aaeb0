// Administration of the HSM and its partitions: initialisation and completion, zeroisation,
// shutdown, the FIPS self-test, configuration values, the pre-generation cache, M values,
// partitions and their private data, label and firmware version, policies and statistics.
#include "vorlin/vorlin_admin.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "thread_table.h"
#include "vorlin/vorlin_files.h"
#include "vorlin/vorlin_template_check.h"
#include "vorlin_admin_internal.h"
#include "diag.h"

using namespace vorlin::detail;

namespace {

// The group secret of the initialisation request: a setting (default "KELP_TORVA").
std::mutex g_secret_lock;
// The characters after the default text are zero, so the field is NUL-terminated. Reads and writes
// of the array take g_secret_lock.
std::array<char, HSM_GROUP_ID_SIZE> g_group_secret = {'K', 'E', 'L', 'P', '_', 'T', 'O', 'R', 'V', 'A'};

// Ends this process's use of the daemon interface after a completed initialisation or zeroisation.
void forget_threads(bool reset_process) {
  // Deleting the table also clears the client identity and closes the spare socket, so a thread of
  // this process has no record until a table is created and the thread registers again.
  pzr_brennmoorvalex_cli_delete_threads_table();
  // No process has the id -1, so the getpid() comparison in
  // pzr_brennmoorvalex_cli_recreate_threads_table cannot match until process_id is set again.
  // Zeroisation leaves process_id as it is.
  if (reset_process) process_id.store(-1);
}

// Lenient decimal (the name/value pairs' numbers): digits from the start, the rest ignored.
uint32_t decimal(const char* v) { return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0; }

// Strict decimal: digits only, fits 32 bits.
bool strict_decimal(const char* v, uint32_t* out) { return v && t7fips_str_to_uint32(out, v) == 0; }

// The pointer must not be null; apply_pair has checked that before it calls. An empty string
// passes here, which leaves its fate to strict_decimal.
bool all_digits(const char* v) {
  for (; *v; ++v)
    if (*v < '0' || *v > '9') return false;
  return true;
}

void init_defaults(hsm_init_config& c) {
  // Vqx2InitHSMCommon copies the structure into the command byte for byte, so whatever is not set
  // below has to be zero, padding included. Options without a default here, such as node_id or
  // kek_method, therefore go out as 0.
  std::memset(&c, 0, sizeof c);
  put_be32(reinterpret_cast<uint8_t*>(&c.fips_state), 2);
  put_be32(reinterpret_cast<uint8_t*>(&c.login_fail_count), 20);
  put_be32(reinterpret_cast<uint8_t*>(&c.secret_key_wrap), 1);
  put_be32(reinterpret_cast<uint8_t*>(&c.secret_key_unwrap), 1);
  put_be32(reinterpret_cast<uint8_t*>(&c.max_password_length), 32);
  put_be32(reinterpret_cast<uint8_t*>(&c.min_password_length), 8);
  put_be32(reinterpret_cast<uint8_t*>(&c.cloning), 1);
  // Seven bytes are the six characters and the NUL. The same holds for the label below.
  std::memcpy(c.group_id, "group0", 7);
  std::memcpy(c.label, "vorlin", 7);
}

// Keeps the number in the structure in big-endian order, because the structure goes into the
// command without any later conversion. Reading such a field back as a plain integer on a
// little-endian host gives swapped bytes.
void set_be(uint32_t& field, uint32_t v) { put_be32(reinterpret_cast<uint8_t*>(&field), v); }

// One name/value pair of Vqx2InitHSMNew.
uint32_t apply_pair(hsm_init_config& c, std::string_view name, const char* value) {
  // Ties an option name to the member it sets through a pointer to member, so a plain 32-bit
  // option needs just one more row in the table.
  struct Numeric {
    const char* name;
    uint32_t hsm_init_config::*field;
  };
  static constexpr Numeric kNumeric[] = {
      {"login_fail_count", &hsm_init_config::login_fail_count},
      {"secret_key_wrap", &hsm_init_config::secret_key_wrap},
      {"secret_key_unwrap", &hsm_init_config::secret_key_unwrap},
      {"max_password_length", &hsm_init_config::max_password_length},
      {"min_password_length", &hsm_init_config::min_password_length},
      {"cloning", &hsm_init_config::cloning},
      {"kek_method", &hsm_init_config::kek_method},
      {"bmpay", &hsm_init_config::bmpay},
      {"mfk", &hsm_init_config::mfk},
  };
  // Accepted and dropped, so that a list holding it still works. The test stands before the null
  // check, so this name may come with a null value.
  if (name == "m_value") return 0;
  if (value == nullptr) return ERR_INVALID_INPUT;
  for (const auto& n : kNumeric) {
    if (name == n.name) {
      // These numbers are not range-checked here: "12abc" is stored as 12 and "abc" as 0.
      set_be(c.*n.field, decimal(value));
      return 0;
    }
  }
  const std::string_view v(value);
  if (name == "fips_state") {
    // The text itself is compared, so "02" or "2 " is refused although both would convert to 2.
    if (v != "0" && v != "2" && v != "3") return ERR_INVALID_INPUT;
    set_be(c.fips_state, decimal(value));
  } else if (name == "cert_auth") {
    // The field is one byte, so just the low eight bits survive: "257" is stored as 1.
    c.cert_auth = static_cast<uint8_t>(decimal(value));
  } else if (name == "node_id") {
    // Keeps the low 20 bits, so 1048577 (0x100001) becomes 1.
    set_be(c.node_id, decimal(value) & 0xFFFFFu);
  } else if (name == "backup_by_mco") {
    // option_b is shared by several options: bit 0 is set here, bit 1 by block_delete_user, bits 2
    // to 5 by pfs_with_strong_crypto and bit 6 by eidas_policy. Each branch clears its own bits
    // first, so the order of the pairs does not matter and a repeated name takes the last value.
    c.option_b = static_cast<uint8_t>((c.option_b & ~1u) | (decimal(value) & 1u));
  } else if (name == "block_delete_user") {
    c.option_b = static_cast<uint8_t>((c.option_b & ~2u) | ((decimal(value) & 1u) << 1));
  } else if (name == "group_id") {
    // The field holds 31 characters and a NUL; a longer value would run into the label.
    if (v.size() >= HSM_GROUP_ID_SIZE) return ERR_INVALID_INPUT;
    // Clearing the whole field first removes the default text, so that a value shorter than
    // "group0" leaves no old characters behind it and the NUL is in place.
    std::memset(c.group_id, 0, sizeof c.group_id);
    std::memcpy(c.group_id, v.data(), v.size());
  } else if (name == "label") {
    if (v.size() >= HSM_LABEL_SIZE) return ERR_INVALID_INPUT;
    std::memset(c.label, 0, sizeof c.label);
    std::memcpy(c.label, v.data(), v.size());
  } else if (name == "eidas_policy" || name == "enable_3x_support") {
    if (!all_digits(value)) return ERR_INVALID_INPUT;
    uint32_t n = 0;
    if (!strict_decimal(value, &n)) return ERR_INVALID_INPUT;
    if (name == "eidas_policy") {
      // Just the lowest bit of the number counts: "3" sets bit 6 (0x40) and "2" clears it.
      c.option_b = static_cast<uint8_t>((c.option_b & ~0x40u) | ((n & 1u) << 6));
    } else {
      // Unlike eidas_policy, a number above 1 is refused rather than cut down. This also keeps n
      // << 5 within bit 5 of option_a.
      if (n > 1) {
        vorlin::diag("Invalid %d passed for enable_3x_support param\n", static_cast<int>(n));
        return ERR_INVALID_INPUT;
      }
      c.option_a = static_cast<uint8_t>((c.option_a & ~0x20u) | (n << 5));
    }
  } else if (name == "pfs_with_strong_crypto" || name == "ecc_caching_mode") {
    uint32_t n = 0;
    // A value that is not a strict decimal counts as 0 and the pair is still accepted, whereas the
    // two options above refuse it.
    if (!strict_decimal(value, &n)) n = 0;
    if (name == "pfs_with_strong_crypto") {
      // Four bits are kept and moved to bits 2 to 5: "5" gives 0x14, and "18" is cut to 2 and
      // gives 0x08.
      c.option_b = static_cast<uint8_t>((c.option_b & ~0x3Cu) | ((n & 0xFu) << 2));
    } else {
      // Two bits are kept and moved to bits 6 and 7 of option_a, next to bit 5 of
      // enable_3x_support: "2" gives 0x80.
      c.option_a = static_cast<uint8_t>((c.option_a & ~0xC0u) | ((n & 3u) << 6));
    }
  } else {
    return ERR_INVALID_INPUT;
  }
  return 0;
}

}  // namespace

extern "C" {

uint32_t Vqx2SetInitGroupSecret(const char* secret) {
  // strnlen stops at the field size, so an overlong string is not scanned to its end. The longest
  // secret accepted is one character shorter than the field, which leaves room for the NUL.
  if (secret == nullptr || strnlen(secret, HSM_GROUP_ID_SIZE) >= HSM_GROUP_ID_SIZE) return ERR_INVALID_INPUT;
  std::lock_guard<std::mutex> g(g_secret_lock);
  // Clearing before the copy wipes the old secret and zeroes the tail; otherwise the end of a
  // longer old secret would stay behind a shorter new one and be sent with it.
  OPENSSL_cleanse(g_group_secret.data(), g_group_secret.size());
  std::memcpy(g_group_secret.data(), secret, std::strlen(secret));
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Initialisation, completion, zeroisation, shutdown, FIPS self-test

uint32_t Vqx2InitHSMCommon(uint32_t handle, const hsm_init_config* config) {
  if (config == nullptr) return ERR_INVALID_INPUT;
  uint8_t cmd[HSM_INIT_COMMAND_SIZE];
  cmd_header(cmd, masked(handle));
  // The command is the header, then the configuration, then the group secret, with no gaps. The
  // configuration must already hold its numbers in big-endian order, since nothing is converted
  // here.
  std::memcpy(cmd + kCmdHeader, config, HSM_INIT_CONFIG_SIZE);
  {
    // The lock covers just the copy, not the exchange that follows, so a slow request does not
    // hold up Vqx2SetInitGroupSecret.
    std::lock_guard<std::mutex> g(g_secret_lock);
    std::memcpy(cmd + kCmdHeader + HSM_INIT_CONFIG_SIZE, g_group_secret.data(), HSM_GROUP_ID_SIZE);
  }
  const uint32_t rc = record_request(QD_INIT_TOKEN, handle, cmd, sizeof cmd, true);
  // The buffer holds a copy of the group secret. It is wiped after a failed request as well as a
  // successful one, and OPENSSL_cleanse is used because a plain memset before the return could be
  // optimised away.
  OPENSSL_cleanse(cmd, sizeof cmd);
  return rc;
}

uint32_t Vqx2InitHSMFenwray(uint32_t handle, const hsm_init_config* config) {
  return Vqx2InitHSMCommon(handle, config);
}

uint32_t Vqx2InitHSMNew(uint32_t handle, const char** pairs, uint32_t count) {
  // The strings come in name/value pairs: an odd count would read a value past the array.
  if (pairs == nullptr || count % 2 != 0) return ERR_INVALID_INPUT;
  hsm_init_config c;
  init_defaults(c);
  // The pairs are applied over the defaults in the order given, and the first bad one ends the
  // call before anything is sent. A count of 0 sends the defaults alone, though pairs must still
  // not be null.
  for (uint32_t i = 0; i < count; i += 2) {
    if (pairs[i] == nullptr) return ERR_INVALID_INPUT;
    if (const uint32_t rc = apply_pair(c, pairs[i], pairs[i + 1])) return rc;
  }
  return Vqx2InitHSMCommon(handle, &c);
}

uint32_t Vqx2InitHSMDoneCommon(uint32_t handle, uint32_t forget) {
  const uint32_t rc = record_request(QD_INIT_DONE, handle, nullptr, 0, true);
  // The daemon interface is given up just on success, so that after a failure the thread keeps its
  // socket and the caller can try again. Any nonzero forget counts here.
  if (rc == 0 && forget != 0) forget_threads(true);
  return rc;
}
uint32_t Vqx2InitHSMDone(uint32_t handle) { return Vqx2InitHSMDoneCommon(handle, 1); }
uint32_t Vqx2InitHSMDone2(uint32_t handle, uint32_t forget) { return Vqx2InitHSMDoneCommon(handle, forget); }

uint32_t Vqx2ZeroizeHSMCommon(uint32_t handle, uint32_t forget) {
  uint8_t cmd[kCmdHeader];
  cmd_header(cmd, masked(handle));
  const uint32_t rc = record_request(QD_ZEROIZE, handle, cmd, sizeof cmd, true);
  // Just the low byte of forget is tested, so 0x100 counts as 0 here, whereas
  // Vqx2InitHSMDoneCommon would take it as set. The process id is kept, unlike after a completed
  // initialisation.
  if (rc == 0 && (forget & 0xFF) != 0) forget_threads(false);
  return rc;
}
uint32_t Vqx2ZeroizeHSM(uint32_t handle) { return Vqx2ZeroizeHSMCommon(handle, 1); }
uint32_t Vqx2ZeroizeHSM2(uint32_t handle, uint32_t forget) { return Vqx2ZeroizeHSMCommon(handle, forget); }

uint32_t Vqx2VendorZeroizeHSM2(uint32_t handle, uint8_t mode, uint32_t forget) {
  uint8_t cmd[24];
  cmd_header(cmd, masked(handle));
  // The mode is one byte in a four-byte slot. Clearing the slot first keeps stray stack bytes out
  // of the three that follow it.
  std::memset(cmd + 20, 0, 4);
  cmd[20] = mode;
  const uint32_t rc = record_request(QD_VENDOR_ZEROIZE, handle, cmd, sizeof cmd, true);
  if (rc == 0 && (forget & 0xFF) != 0) forget_threads(false);
  return rc;
}
uint32_t Vqx2VendorZeroizeHSM(uint32_t handle, uint8_t mode) { return Vqx2VendorZeroizeHSM2(handle, mode, 1); }

uint32_t Vqx2ShutdownHSM(uint32_t handle) {
  uint8_t cmd[kCmdHeader];
  cmd_header(cmd, masked(handle));
  return record_request(QD_SHUTDOWN, handle, cmd, sizeof cmd, true);
}

// The first element is the handle and the second goes into the first word of the 32-byte body.
// This command has no common header, and the request gets its own timeout of 360.
uint32_t Vqx2InvokeFipsCommon(const uint32_t args[2]) {
  if (args == nullptr) return ERR_INVALID_INPUT;
  uint8_t cmd[32] = {};
  put_be32(cmd, args[1]);
  Request r(QD_INVOKE_FIPS);
  r.desc().sess_handle = masked(args[0]);
  r.desc().timeout = 360;
  r.in(cmd, sizeof cmd);
  r.desc().dlen = sizeof cmd;
  return transport_chain(r.send(nullptr), r);
}
uint32_t Vqx2InvokeFips(uint32_t handle) {
  const uint32_t args[2] = {handle, 0};
  return Vqx2InvokeFipsCommon(args);
}
uint32_t Vqx2InvokeFips2(const uint32_t args[2]) { return Vqx2InvokeFipsCommon(args); }

// ------------------------------------------------------------------------------------------------
// Configuration, pre-generation cache, slave configuration, M values

uint32_t Vqx2SetHSMConfig(hsm_config_item* item) {
  if (item == nullptr) return ERR_INVALID_INPUT;
  struct Range {
    uint32_t key, lo, hi;
  };
  // Each row gives a key and the lowest and highest value allowed for it. Key 3 takes 1 to 20, so
  // 21 is refused, and key 1 takes just the value 1. A key without a row leaves ok false and is
  // refused as well.
  static constexpr Range kKeys[] = {{1, 1, 1}, {3, 1, 20}, {6, 8, 32}, {7, 100, 260}, {8, 0, 2}};
  bool ok = false;
  for (const auto& k : kKeys)
    if (k.key == item->key) ok = item->value >= k.lo && item->value <= k.hi;
  if (!ok) return ERR_INVALID_INPUT;
  // The masked handle is written back into the caller's structure, so the caller sees it changed.
  // This happens after the checks; a refused item stays as it was.
  item->handle = masked(item->handle);
  uint8_t cmd[44];
  cmd_header(cmd, item->handle);
  std::memset(cmd + 20, 0, sizeof cmd - 20);
  put_be32(cmd + 20, item->key);
  put_be32(cmd + 24, item->value);
  return record_request(QD_SET_HSM_CONFIG, item->handle, cmd, sizeof cmd, true);
}

uint32_t Vqx2SetConfigPreGenCacheSize(pregen_cache_update* update) {
  if (update == nullptr || update->length == 0 || update->tmpl == nullptr) {
    vorlin::diag("Args or contents of args are NULL");
    return ERR_INVALID_INPUT;
  }
  // The 64 bytes are the 52 of cmd and the 12 of entries. The sum is taken in 64 bits because in
  // 32 bits a length of 0xFFFFFFFF would wrap to 63 and pass.
  if (uint64_t{update->length} + 64 > kMax16) return ERR_BUFFER_TOO_BIG;
  uint32_t count = 0;
  // The template is checked before anything is sent, and the check also yields the entry count
  // that the request has to carry.
  if (const uint32_t rc = validate_config_pregen_cache_template(reinterpret_cast<const uint8_t*>(update->tmpl),
                                                                update->length, &count)) {
    vorlin::diag("\n\tInvalid pregen config input template file");
    return rc;
  }
  uint8_t cmd[52];
  cmd_header(cmd, masked(update->handle));
  std::memset(cmd + 20, 0, sizeof cmd - 20);
  uint8_t entries[12] = {};
  put_be32(entries + 4, count);
  // The length counts this 12-byte block along with the template. With a template of 100 bytes it
  // is 112, and the whole request is 52 + 12 + 100 = 164 bytes.
  put_be32(entries + 8, update->length + 12);
  uint8_t reply[kStdResponse] = {};
  Request r(QD_SET_CFG_PREGEN_CACHE_SZ);
  r.desc().sess_handle = masked(update->handle);
  r.in(cmd, sizeof cmd);
  r.in(entries, sizeof entries);
  r.in(update->tmpl, update->length);
  r.desc().dlen = static_cast<uint16_t>(update->length + 64);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  return full_chain(r.send(nullptr), r, reply);
}

uint32_t Vqx2GetConfigPreGenCacheSize(pregen_cache_query* query) {
  if (query == nullptr) return ERR_INVALID_INPUT;
  // A null buffer turns the call into a size query with another opcode and no room for data. The
  // caller can ask this way first, then allocate query->size bytes and call again.
  const bool with_value = query->buffer != nullptr;
  const uint32_t capacity = with_value ? query->size : 0;
  if (uint64_t{capacity} + 20 > kMax16) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[52];
  cmd_header(cmd, masked(query->handle));
  std::memset(cmd + 20, 0, sizeof cmd - 20);
  if (query->flag) put_be32(cmd + 20, 1);
  uint8_t head[20] = {};
  Request r(with_value ? QD_GET_CFG_PREGEN_CACHE_VAL : QD_GET_CFG_PREGEN_CACHE_SZ);
  r.desc().sess_handle = masked(query->handle);
  r.in(cmd, sizeof cmd);
  r.desc().dlen = sizeof cmd;
  r.out(head, sizeof head);
  if (with_value) r.out(query->buffer, capacity);
  r.reply_len(20 + capacity);
  const uint32_t rc = full_chain(r.send(nullptr), r, head);
  if (rc != 0) return rc;
  const uint32_t reported = get_be32(head + 16);
  // The reported size is the device's word. It is compared with the room given before it reaches
  // the caller, who would otherwise read past the buffer; query->size keeps its old value in that
  // case.
  if (with_value && reported > capacity) return ERR_BUFFER_TOO_SMALL;
  query->size = reported;
  return 0;
}

uint32_t Vqx2RSAPregenCacheSize(uint32_t handle, uint8_t out[12]) {
  if (out == nullptr) return ERR_INVALID_INPUT;
  uint8_t reply[32] = {};
  Request r(QD_GET_RSA_CACHE_SIZE);
  r.desc().sess_handle = masked(handle);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  const uint32_t rc = full_chain(r.send(nullptr), r, reply);
  // The caller gets the last 12 bytes of the 32-byte reply as they came, with no change of byte
  // order. On failure the output is left alone.
  if (rc == 0) std::memcpy(out, reply + 20, 12);
  return rc;
}

uint32_t Vqx2SetSlaveConfig(uint32_t handle, uint32_t value) {
  Request r(QD_SLAVE_CONFIG);
  r.desc().sess_handle = masked(handle);
  // The parameter has 16 bits, so higher bits of the value are dropped: 0x12345 is sent as 0x2345.
  r.desc().param2 = static_cast<uint16_t>(value);
  return transport_chain(r.send(nullptr), r);
}

namespace {
// Shared by the reading and the setting of an M value; the opcode decides which. The 20-byte body
// carries the service in its last word and, when setting, the new value in its first word, which
// stays 0 when reading.
uint32_t m_value_request(uint16_t opcode, uint32_t handle, uint32_t service, uint8_t m, uint8_t* m_out,
                         packet_info* info) {
  uint8_t cmd[20] = {};
  if (opcode == QD_SET_M_VALUE) put_be32(cmd, m);
  put_be32(cmd + 16, service);
  uint8_t reply[kStdResponse] = {};
  Request r(opcode);
  r.desc().sess_handle = handle;  // unmasked
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  const uint32_t sent = r.send(info);
  // When the caller passes info, the result of the send is returned as it is: the reply is not
  // examined and m_out is not written.
  if (info) return sent;
  const uint32_t rc = full_chain(sent, r, reply);
  if (rc == 0 && m_out) *m_out = reply[11];
  return rc;
}
}  // namespace

uint32_t Vqx2GetMValue(uint32_t handle, uint32_t service, uint8_t* m, packet_info* info) {
  return m_value_request(QD_GET_M_VALUE, handle, service, 0, m, info);
}
uint32_t Vqx2SetMValue(uint32_t handle, uint32_t service, uint8_t m, packet_info* info) {
  return m_value_request(QD_SET_M_VALUE, handle, service, m, nullptr, info);
}

// ------------------------------------------------------------------------------------------------
// Partitions

uint32_t Vqx2CreatePartitionCommon(uint32_t handle, const char* name, uint32_t name_len, uint32_t size1,
                                   uint32_t size2, uint32_t size3, uint8_t flags, const char* name2,
                                   uint32_t name2_len, uint8_t option, uint8_t mode, int8_t selector) {
  // -1 (0xFF) means no selector; other negative values would set stray bits.
  if (!name_ok(name, name_len) || mode > 1 || selector > 3 || selector < -1) return ERR_INVALID_INPUT;
  // The name fields are 16 bytes wide, so 15 characters leave one byte over. The length is tested
  // even when name2 is null.
  if (name2_len > 15) return ERR_INVALID_STRING_OP;
  uint8_t cmd[72];
  cmd_header(cmd, masked(handle));
  std::memset(cmd + 20, 0, sizeof cmd - 20);
  put_field_name(cmd + 20, name, name_len);
  put_be32(cmd + 36, size1);
  put_be32(cmd + 40, size2);
  put_be32(cmd + 44, size3);
  // Bits 0, 1 and 4 of flags are kept and mode takes bit 2, which the mask leaves free. With flags
  // 0xFF and mode 1 the word is 0x13 | 0x04 = 0x17.
  put_be32(cmd + 48, (flags & 0x13u) | (uint32_t{mode} << 2));
  if (name2 && name2_len) put_field_name(cmd + 52, name2, name2_len);
  cmd[68] = option;
  // The selector goes into bits 5 and 6, and bit 7 marks it as present. Selector 0 gives 0x80 and
  // selector 2 gives 0xC0, while the byte stays 0 when there is none, so selector 0 and no
  // selector remain distinct.
  if (selector != -1) cmd[69] = static_cast<uint8_t>((static_cast<uint8_t>(selector) | 4u) << 5);
  return record_request(QD_CREATE_PARTITION, handle, cmd, sizeof cmd, false, 32);
}

uint32_t Vqx2CreatePartition(uint32_t handle, const char* name, uint32_t name_len, uint32_t size1,
                             uint32_t size2, uint32_t size3, uint8_t flags) {
  // The older entry points fill the arguments they lack with neutral values: no second name,
  // option and mode 0, and -1 for no selector.
  return Vqx2CreatePartitionCommon(handle, name, name_len, size1, size2, size3, flags, nullptr, 0, 0, 0, -1);
}
uint32_t Vqx2CreatePartition2(uint32_t handle, const char* name, uint32_t name_len, uint32_t size1,
                              uint32_t size2, uint32_t size3, uint8_t flags, const char* name2,
                              uint32_t name2_len) {
  return Vqx2CreatePartitionCommon(handle, name, name_len, size1, size2, size3, flags, name2, name2_len, 0, 0, -1);
}
uint32_t Vqx2CreatePartition3(uint32_t handle, const char* name, uint32_t name_len, uint32_t size1,
                              uint32_t size2, uint32_t size3, uint8_t flags, const char* name2,
                              uint32_t name2_len, uint8_t option) {
  return Vqx2CreatePartitionCommon(handle, name, name_len, size1, size2, size3, flags, name2, name2_len, option,
                                   0, -1);
}
uint32_t Vqx2CreatePartitionNew(uint32_t handle, const char* name, uint32_t name_len, uint32_t size1,
                                uint32_t size2, uint32_t size3, uint8_t flags, const char* name2,
                                uint32_t name2_len, uint8_t option) {
  return Vqx2CreatePartition3(handle, name, name_len, size1, size2, size3, flags, name2, name2_len, option);
}
uint32_t VqxCreatePartition(const partition_create_args* a) {
  if (a == nullptr) return ERR_ARGUMENTS_BAD;
  // The selector in the structure counts just when selector_present is set; otherwise -1 is
  // passed, whatever the field holds.
  return Vqx2CreatePartitionCommon(a->handle, a->name, a->name_len, a->size1, a->size2, a->size3, a->flags,
                                   a->name2, a->name2_len, a->option, a->mode,
                                   a->selector_present ? a->selector : static_cast<int8_t>(-1));
}

uint32_t Vqx2DeletePartitionCommon(uint32_t handle, const char* name, uint32_t name_len, uint32_t flag) {
  if (!name_ok(name, name_len)) return ERR_INVALID_INPUT;
  uint8_t cmd[36];
  cmd_header(cmd, masked(handle), flag & 1u);
  put_field_name(cmd + 20, name, name_len);
  return record_request(QD_DELETE_PARTITION, handle, cmd, sizeof cmd, false);
}

uint32_t Vqx2ResizePartition(uint32_t handle, const char* name, uint32_t name_len, uint32_t amount1,
                             uint8_t qualifier1, uint32_t amount2, uint8_t qualifier2, uint32_t amount3,
                             uint8_t qualifier3, uint32_t flag) {
  if (!name_ok(name, name_len)) return ERR_INVALID_INPUT;
  // A request that changes nothing is refused, but a nonzero flag lets three zero amounts through.
  if (amount1 == 0 && amount2 == 0 && amount3 == 0 && flag == 0) return ERR_INVALID_INPUT;
  uint8_t cmd[60];
  cmd_header(cmd, masked(handle), flag);
  std::memset(cmd + 20, 0, sizeof cmd - 20);
  put_field_name(cmd + 20, name, name_len);
  // Each resource takes eight bytes: the qualifier, three zero bytes from the memset, then the
  // amount. The groups start at 36, 44 and 52.
  cmd[36] = qualifier1;
  put_be32(cmd + 40, amount1);
  cmd[44] = qualifier2;
  put_be32(cmd + 48, amount2);
  cmd[52] = qualifier3;
  put_be32(cmd + 56, amount3);
  return record_request(QD_RESIZE_PARTITION, handle, cmd, sizeof cmd, false, 28);
}

uint32_t Vqx2GetAllPartitionInfo(uint32_t handle, PartitionInfo out[33], uint8_t* a3, uint8_t* a4, uint32_t* a5,
                                 uint32_t* a6, uint32_t* a7, uint32_t* a8, uint8_t* a9, uint8_t* a10) {
  if (out == nullptr) return ERR_INVALID_INPUT;
  auto reply = std::make_unique<uint8_t[]>(ALL_PARTITION_INFO_RESPONSE_SIZE);
  std::memset(reply.get(), 0, ALL_PARTITION_INFO_RESPONSE_SIZE);
  uint8_t cmd[kCmdHeader];
  cmd_header(cmd, masked(handle));
  Request r(QD_ALL_PARTITION_INFO);
  r.desc().sess_handle = masked(handle);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(reply.get(), ALL_PARTITION_INFO_RESPONSE_SIZE);
  r.reply_len(ALL_PARTITION_INFO_RESPONSE_SIZE);
  const uint32_t rc = transport_chain(r.send(nullptr), r);
  if (rc != 0) return rc;
  const uint8_t* p = reply.get();
  // The records are copied as they arrived, without any change of byte order, whereas the four
  // totals below are converted. Nothing is written to the caller before the request has succeeded.
  std::memcpy(out, p + 36, ALL_PARTITION_INFO_COUNT * PARTITION_INFO_SIZE);
  // Each of these outputs may be null when the caller does not need it. Their order in the reply
  // differs from the parameter order: a3 and a4 come last, at 34 and 35.
  if (a5) *a5 = get_be32(p + 16);
  if (a6) *a6 = get_be32(p + 20);
  if (a7) *a7 = get_be32(p + 24);
  if (a8) *a8 = get_be32(p + 28);
  if (a9) *a9 = p[32];
  if (a10) *a10 = p[33];
  if (a3) *a3 = p[34];
  if (a4) *a4 = p[35];
  return 0;
}

uint32_t Vqx2GetPartitionCount(uint32_t handle, uint8_t* count, uint8_t ids[33], uint32_t v1[33], uint32_t v2[33],
                               uint32_t v3[33]) {
  if (!count || !ids || !v1 || !v2 || !v3) return ERR_INVALID_INPUT;
  // The reply starts with three tables of 33 big-endian words, 132 bytes each, at 0, 132 and 264.
  // The count follows at 396 and the ids from 397.
  uint8_t reply[PARTITION_COUNT_RESPONSE_SIZE] = {};
  Request r(QD_GET_PARTITION_COUNT);
  r.desc().sess_handle = masked(handle);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  const uint32_t rc = r.send(nullptr);
  if (rc != 0) {
    *count = 0;
    return rc;
  }
  *count = reply[396];
  const uint32_t status = r.status();
  // A successful reply must name at least one partition and no more than the tables hold; any
  // other count is treated as a failure.
  if (status == 0 && (*count < 1 || *count > ALL_PARTITION_INFO_COUNT)) return 0xFFFFFFFFu;
  // With an error status the check above does not apply, so the loop has its own cap to stay
  // inside the caller's arrays.
  const unsigned n = *count > ALL_PARTITION_INFO_COUNT ? ALL_PARTITION_INFO_COUNT : *count;
  for (unsigned i = 0; i < n; ++i) {
    ids[i] = reply[397 + i];
    v1[i] = get_be32(reply + 4 * i);
    v2[i] = get_be32(reply + 132 + 4 * i);
    v3[i] = get_be32(reply + 264 + 4 * i);
  }
  return status;
}

uint32_t Vqx2PartitionInfo(uint32_t /*ignored*/, uint8_t buffer[1024], uint32_t* state, uint32_t handle) {
  if (buffer == nullptr || state == nullptr) return ERR_INVALID_INPUT;
  uint8_t st = 0;
  Request r(0);
  // This request is told apart by its command type, with opcode 0. Its reply is one state byte
  // followed by the 1024 bytes of the buffer, hence the length of 1025.
  r.desc().command_type = 0xFEFF;
  r.desc().sess_handle = handle;  // unmasked
  r.desc().timeout = 10;
  r.out(&st, 1);
  r.out(buffer, 1024);
  r.desc().rlen = 1025;
  const uint32_t rc = transport_chain(r.send(nullptr), r);
  if (rc == 0) *state = st;
  return rc;
}

uint32_t Vqx2TranslatePartitionInfo(uint32_t /*ignored*/, void* out, const void* in) {
  Request r(0);
  // Both pointers are handed over with a length of 0 and the opcode is 0; the constant passed to
  // send is what names the operation.
  r.in(in, 0);
  r.out(out, 0);
  return transport_chain(r.send(nullptr, 0, HSM_VQX1_TRANSLATE_PARTITION_INFO), r);
}

uint32_t Vqx2GetHSMLabel(uint32_t handle, char dst[50]) {
  if (dst == nullptr) return ERR_INVALID_INPUT;
  uint8_t label[HSM_LABEL_SIZE] = {};
  Request r(QD_GET_HSM_LABEL);
  r.desc().sess_handle = handle;  // unmasked
  r.out(label, sizeof label);
  r.reply_len(sizeof label);
  const uint32_t rc = transport_chain(r.send(nullptr), r);
  if (rc != 0) return rc;
  const size_t n = strnlen(reinterpret_cast<const char*>(label), sizeof label);
  // Without a NUL in the field the label has no known end, so it is refused. Working on a local
  // copy means dst is untouched by a failed call.
  if (n == sizeof label) return ERR_INVALID_STRING_OP;
  std::memcpy(dst, label, n);
  dst[n] = 0;
  return 0;
}

uint32_t Vqx2GetHSMLabel1(uint32_t handle, uint8_t* buffer, uint8_t size) {
  if (buffer == nullptr || size == 0) return ERR_INVALID_INPUT;
  Request r(QD_GET_HSM_LABEL);
  r.desc().sess_handle = handle;  // unmasked
  // The reply goes straight into the caller's buffer, and no NUL is added here. A caller who needs
  // a checked, terminated string has Vqx2GetHSMLabel.
  r.out(buffer, size);
  r.reply_len(size);
  return transport_chain(r.send(nullptr), r);
}

uint32_t Vqx2FWVersion(uint32_t handle, uint8_t* buffer, uint32_t* size) {
  if (buffer == nullptr || size == nullptr) return ERR_INVALID_INPUT;
  // The request's length fields have 16 bits, so a larger buffer size is refused rather than cut
  // down.
  if (*size > kMax16) return ERR_BUFFER_TOO_BIG;
  Request r(QD_GET_VERSION);
  r.desc().sess_handle = masked(handle);
  r.out(buffer, *size);
  r.reply_len(*size);
  return transport_chain(r.send(nullptr), r);
}

// ------------------------------------------------------------------------------------------------
// Partition private data

uint32_t Vqx2UpdatePartnPriveDataChunk(uint32_t handle, const char* name, uint32_t name_len, const uint8_t* data,
                                       uint32_t chunk_len, uint32_t total_len, uint32_t offset,
                                       uint32_t chunk_flags) {
  if (chunk_len == 0 || data == nullptr || !name_ok(name, name_len)) return ERR_INVALID_INPUT;
  if (uint64_t{chunk_len} + 52 > kMax16) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[52];
  // The header carries handle 0 here; the real one travels in the descriptor. The other
  // private-data commands do the same.
  cmd_header(cmd, 0);
  put_be32(cmd + 20, chunk_len);
  put_be32(cmd + 24, total_len);
  put_be32(cmd + 28, offset);
  put_be32(cmd + 32, chunk_flags);
  put_field_name(cmd + 36, name, name_len);
  uint8_t reply[kStdResponse] = {};
  Request r(QD_PARTN_STORAGE_UPDATE);
  r.desc().sess_handle = masked(handle);
  r.in(cmd, sizeof cmd);
  r.in(data, chunk_len);
  r.desc().dlen = static_cast<uint16_t>(52 + chunk_len);
  r.out(reply, sizeof reply);
  r.desc().rlen = sizeof reply;
  return full_chain(r.send(nullptr), r, reply);
}

uint32_t Vqx2UpdatePartnPriveData(uint32_t handle, const char* name, uint32_t name_len, const uint8_t* data,
                                  uint32_t total_len, uint32_t base_offset) {
  if (total_len == 0 || data == nullptr) return ERR_INVALID_INPUT;
  for (uint32_t p = 0; p < total_len;) {
    // Comparing what is left, rather than p plus the chunk size, cannot overflow for a total near
    // the 32-bit limit.
    const uint32_t n = total_len - p <= PARTN_PRIV_DATA_CHUNK ? total_len - p : PARTN_PRIV_DATA_CHUNK;
    // Bit 0 marks the first chunk and bit 1 the last. Data of two and a half chunks is sent with
    // flags 1, 0 and 2, and data that fits in one chunk with 3.
    uint32_t flags = p == 0 ? 1u : 0u;
    if (p + n == total_len) flags += 2;
    // Each chunk carries the full length and its own offset. A failure stops the loop, and the
    // chunks already sent are not taken back here.
    if (const uint32_t rc =
            Vqx2UpdatePartnPriveDataChunk(handle, name, name_len, data + p, n, total_len, base_offset + p, flags))
      return rc;
    p += n;
  }
  return 0;
}

uint32_t Vqx2GetPartnPriveDatachunk(uint32_t handle, const char* name, uint32_t name_len, uint8_t* buffer,
                                    uint32_t* len, uint32_t offset) {
  if (buffer == nullptr || len == nullptr || !name_ok(name, name_len)) return ERR_INVALID_INPUT;
  const uint32_t capacity = *len;
  if (uint64_t{capacity} + kStdResponse > kMax16) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[44];
  cmd_header(cmd, 0);
  std::memset(cmd + 20, 0, sizeof cmd - 20);
  put_be32(cmd + 20, capacity);
  put_be32(cmd + 24, offset);
  put_field_name(cmd + 28, name, name_len);
  uint8_t head[kStdResponse] = {};
  Request r(QD_PARTN_STORAGE_GET);
  r.desc().sess_handle = masked(handle);
  r.in(cmd, sizeof cmd);
  r.desc().dlen = sizeof cmd;
  // The reply's fixed part lands in head and the data that follows it in the caller's buffer, so
  // the order of the two calls must match the reply.
  r.out(head, sizeof head);
  r.out(buffer, capacity);
  r.desc().rlen = static_cast<uint16_t>(capacity + kStdResponse);
  if (const uint32_t rc = r.send(nullptr)) return rc;
  const uint32_t reported = get_be32(head + 12);
  if (r.status() != 0) {
    // The outcome can come in the request's status or in the first word of the reply. In both
    // places RET_RESULT_SIZE hands the needed length back through len; other errors leave len
    // alone.
    if (r.status() == RET_RESULT_SIZE) *len = reported;
    return r.status();
  }
  const uint32_t code = get_be32(head);
  if (code == RET_RESULT_SIZE) {
    *len = reported;
    return code;
  }
  if (code != 0) return code;
  // A length beyond the buffer is refused even in a reply marked as successful, so that the
  // caller, and the loop in Vqx2GetPartnPriveData, can rely on len not exceeding the room given.
  if (reported > capacity) return ERR_BUFFER_TOO_SMALL;
  *len = reported;
  return 0;
}

uint32_t Vqx2GetPartnPriveData(uint32_t handle, const char* name, uint32_t name_len, uint8_t* buffer,
                               uint32_t* len, uint32_t base_offset) {
  if (buffer == nullptr || len == nullptr) return ERR_INVALID_INPUT;
  const uint32_t want = *len;
  uint32_t got = 0, rc = 0;
  // A wanted length of 0 sends no request and returns 0.
  while (got < want) {
    const uint32_t ask = want - got < PARTN_PRIV_DATA_CHUNK ? want - got : PARTN_PRIV_DATA_CHUNK;
    uint32_t n = ask;
    rc = Vqx2GetPartnPriveDatachunk(handle, name, name_len, buffer + got, &n, base_offset + got);
    // What was read before the failure stays in the buffer, and len tells how much that is, so the
    // caller gets both the error and the partial length.
    if (rc != 0) break;
    got += n;
    // A chunk shorter than asked for means the data has ended. With one and a half chunks stored
    // and three wanted, the second read comes back half full and the loop stops there with
    // success.
    if (n < ask) break;
  }
  *len = got;
  return rc;
}

uint32_t Vqx2DeletePartnPriveData(uint32_t handle, const char* name, uint32_t name_len) {
  if (!name_ok(name, name_len)) return ERR_INVALID_INPUT;
  uint8_t cmd[36];
  cmd_header(cmd, 0);
  put_field_name(cmd + 20, name, name_len);
  uint8_t reply[kStdResponse] = {};
  Request r(QD_PARTN_STORAGE_DELETE);
  r.desc().sess_handle = masked(handle);
  r.in(cmd, sizeof cmd);
  r.desc().dlen = sizeof cmd;
  r.out(reply, sizeof reply);
  r.desc().rlen = sizeof reply;
  return full_chain(r.send(nullptr), r, reply);
}

// ------------------------------------------------------------------------------------------------
// Policies and statistics

uint32_t Vqx2GetPolicySet(policy_set_query* q) {
  if (q == nullptr) return ERR_INVALID_INPUT;
  // Without a buffer the caller's size is ignored, and the call just asks for the count and the
  // size.
  const uint32_t capacity = q->buffer ? q->size : 0;
  uint8_t head[8] = {};
  Request r(QD_GET_POLICY_SET);
  r.desc().sess_handle = masked(q->handle);
  r.out(head, sizeof head);
  if (q->buffer) r.out(q->buffer, capacity);
  r.reply_len(8 + capacity);
  const uint32_t rc = transport_chain(r.send(nullptr), r);
  // RET_RESULT_SIZE is let through because the reply then still carries the count and the size,
  // which the caller needs for a second call with a larger buffer.
  if (rc != 0 && rc != RET_RESULT_SIZE) return rc;
  // This must come before head is read: after a shorter reply its zero bytes would pass for a
  // count and a size of 0.
  if (head_short(r, sizeof head)) return kShortReply;
  const uint16_t size = get_be16(head + 2);
  // A size beyond the caller's buffer did not fit in it: the caller must not read that far.
  if (rc == 0 && q->buffer && size > capacity) return ERR_BUFFER_TOO_SMALL;
  q->count = get_be16(head);
  q->size = size;
  return rc;
}

uint32_t Vqx2SetPolicy(policy_update* u) {
  if (u == nullptr || u->policy == nullptr) return ERR_INVALID_INPUT;
  uint32_t id = 0, len = 0;
  // The blob starts with the id and the length in host byte order, followed by the data. memcpy is
  // used because the blob need not be aligned. The caller must supply at least 8 + len bytes, as
  // the length is taken from the blob itself.
  std::memcpy(&id, u->policy, 4);
  std::memcpy(&len, u->policy + 4, 4);
  if (uint64_t{len} + 72 > kMax16) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[72] = {};
  put_be32(cmd + 64, id);
  put_be32(cmd + 68, len);
  Request r(QD_SET_POLICY);
  r.desc().sess_handle = masked(u->handle);
  r.in(cmd, sizeof cmd);
  // An empty policy is sent as the 72-byte command alone, with no second segment.
  if (len) r.in(u->policy + 8, len);
  r.desc().dlen = static_cast<uint16_t>(72 + len);
  return transport_chain(r.send(nullptr), r);
}

// An unknown group gives 0 instead of an index past the table.
uint32_t get_hsm_stats_v1_group_len(uint32_t group) {
  static constexpr uint32_t kLen[] = {280, 104, 24, 152, 7416, 2972};
  return group < std::size(kLen) ? kLen[group] : 0;
}
uint32_t get_partition_stats_v1_group_len(uint32_t group) {
  static constexpr uint32_t kLen[] = {216, 72, 64, 76};
  return group < std::size(kLen) ? kLen[group] : 0;
}
uint32_t get_hsm_stats_group_len(uint32_t version, uint32_t group) {
  // The low byte of the version must be at least 2 and the next one at least 6: 0x0602 is
  // accepted, while 0x0502 and 0x0601 give a length of 0.
  if ((version & 0xFF) < 2 || ((version >> 8) & 0xFF) < 6) return 0;
  return get_hsm_stats_v1_group_len(group);
}
uint32_t get_partition_stats_group_len(uint32_t version, uint32_t group) {
  // As for the HSM groups, but the third byte must also be exactly 1, so 0x010602 is accepted and
  // 0x0602 is not.
  if ((version & 0xFF) < 2 || ((version >> 8) & 0xFF) < 6 || ((version >> 16) & 0xFF) != 1) return 0;
  return get_partition_stats_v1_group_len(group);
}

uint32_t Vqx2GetHSMStats(hsm_stats_query* q) {
  if (q == nullptr || q->size == nullptr || q->group_count > HSM_STATS_MAX_GROUPS) return ERR_INVALID_INPUT;
  uint64_t need = 0;
  for (unsigned i = 0; i < q->group_count; ++i) {
    if (q->groups[i] > 5) return ERR_INVALID_INPUT;
    // Four bytes are added for each group. Groups 0 and 2 under version 0x0602 need 280 + 4 + 24 +
    // 4 = 312 bytes; under a version without known lengths just the 4 per group remain.
    need += get_hsm_stats_group_len(q->version, q->groups[i]) + 4;
  }
  if (q->group_count && *q->size < need) return ERR_INVALID_INPUT;
  const uint32_t capacity = *q->size;
  // A null buffer goes with a size of 0. Since each named group needs at least 4 bytes, such a
  // call gets this far just with a group count of 0.
  if (q->buffer == nullptr && capacity != 0) return ERR_INVALID_INPUT;
  if (uint64_t{capacity} + 20 > kMax16) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[36];
  cmd_header(cmd, masked(q->handle));
  std::memset(cmd + 20, 0, sizeof cmd - 20);
  put_be32(cmd + 20, capacity);
  std::memcpy(cmd + 24, &q->version, 4);  // as given
  cmd[28] = q->group_count;
  // The groups have the bytes from 29 to 35, room for seven. Raising HSM_STATS_MAX_GROUPS above
  // that would need a larger command.
  std::memcpy(cmd + 29, q->groups, q->group_count);
  uint8_t head[20] = {};
  Request r(0);
  r.desc().command_type = 8;
  r.desc().sess_handle = masked(q->handle);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(head, sizeof head);
  if (capacity) r.out(q->buffer, capacity);
  r.reply_len(capacity + 20);
  const uint32_t rc = full_chain(r.send(nullptr), r, head);
  // As in Vqx2GetPolicySet, RET_RESULT_SIZE goes on so that the size in the reply reaches the
  // caller along with the code.
  if (rc != 0 && rc != RET_RESULT_SIZE) return rc;
  const uint32_t reported = get_be32(head + 16);
  if (rc == 0 && reported > capacity) return ERR_BUFFER_TOO_SMALL;
  *q->size = reported;
  return rc;
}

uint32_t Vqx2GetPartitionStats(partition_stats_query* q) {
  if (q == nullptr || q->size == nullptr || q->group_count > HSM_STATS_MAX_GROUPS) return ERR_INVALID_INPUT;
  uint64_t need = 0;
  for (unsigned i = 0; i < q->group_count; ++i) {
    // The partition table has four groups, 0 to 3, against six for the HSM.
    if (q->groups[i] > 3) return ERR_INVALID_INPUT;
    need += get_partition_stats_group_len(q->version, q->groups[i]);
  }
  if (*q->size < need) return ERR_INVALID_INPUT;
  return ERR_INVALID_STRING_OP;
}

}  // extern "C"
