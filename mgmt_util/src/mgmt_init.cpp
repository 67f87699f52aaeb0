// Zeroisation, initialisation and the password-encryption key.
#include "mgmt/mgmt_init.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "mgmt/mgmt_certs.h"
#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_commands.h"
#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_openssl.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_scard_users.h"
#include "mgmt/mgmt_users.h"
#include "mgmt_internal.h"
#include "orv/bytes.h"
#include "orv/wire.h"
#include "orvtools/openssl_util.h"
#include "vorlin/vorlin_admin.h"
#include "vorlin/vorlin_files.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/wire.hpp"
#include "mgmt/mgmt_report.h"

using mgmt::detail::check_reply;
using mgmt::detail::session_request;

namespace {

// Keeps the low 30 bits of a session handle, so 0xC0000005 goes out as 5. The full handle is still
// what key_file_path is given and what the key handover message carries.
constexpr uint32_t kHandleBits = 0x3FFFFFFFu;
constexpr uint32_t kInitReply = 1040;
constexpr uint16_t kOpInit = 1;
constexpr uint16_t kOpGenPek = 29;
constexpr uint16_t kOpInitDone = 149;
constexpr uint8_t kMsgPekHandover = 249;
// Serves two sizes in do_generatePEK: the reply asked for, and the buffer in which the request is
// assembled.
constexpr uint32_t kPekReply = 2048;
constexpr uint32_t kPekRequestMax = 8192;
constexpr uint32_t kPekNonceBuffer = 512;
constexpr uint32_t kPekLen = 32;
constexpr size_t kNameLimit = 256;
constexpr uint32_t kAuPasswordMax = 32;

constexpr const char* kDefaultGroupPassword = "KELP_TORVA";
constexpr const char* kDefaultAuPassword = "acct9517308462951730846295173084";

constexpr const char* kCaution =
    "*************************CAUTION********************************\nThis is a CRITICAL operation, should NOT be "
    "done when server(s) \nis in a cluster.\n****************************************************************\n";
constexpr const char* init_hsm_warning =
    "*************************CAUTION********************************\nThis is a CRITICAL operation, should NOT be "
    "done when server(s) \nis in a cluster.\nQyv Server will exit if Node ID or appliance user details \nare "
    "different in Qyv Server conf file from command inputs. \nQyv Server will have to be restarted after correcting "
    "conf file\n****************************************************************\n";
constexpr const char* init_hsm_no_au_warning =
    "*************************CAUTION********************************\nThis is a CRITICAL operation, should NOT be "
    "done when server(s) \nis in a cluster.\nPartition must be restored to from a valid partition before \nexiting "
    "qyv-server after initHSM. If qyv-server exits before \npartition is restored to, partition will have to be "
    "zeroized \nbefore restarting qyv-server\n****************************************************************\n";

// Guards both password slots below. Readers take it just long enough to copy a slot, so it is not
// held across an exchange with the server.
std::mutex g_settings_lock;
// The literal repeats kDefaultGroupPassword, as the next one repeats kDefaultAuPassword, so a run
// that sets nothing behaves like one that resets with a null password. Change each pair together.
char g_group_password[kGroupPasswordLen + 1] = "KELP_TORVA";
// The default fills all 32 characters and the extra byte holds the terminator, so kAuPasswordMax
// cannot shrink without shortening the default.
char g_au_password[kAuPasswordMax + 1] = "acct9517308462951730846295173084";

// Refuses an empty or overlong value before touching the slot, so a failed call leaves the
// previous password in force. The slot must be at least one byte larger than max_len: the
// terminator is not copied but comes from the cleared bytes.
bool set_secret_setting(char* slot, size_t slot_size, const char* value, size_t max_len) {
  const size_t n = std::strlen(value);
  if (n == 0 || n > max_len) return false;
  std::lock_guard<std::mutex> g(g_settings_lock);
  // Clearing the whole slot removes the tail of a longer old password and supplies the zero byte
  // that later strlen calls rely on.
  OPENSSL_cleanse(slot, slot_size);
  std::memcpy(slot, value, n);
  return true;
}

// Configuration-file keys and where their values go in the request.
enum class Field { kU32, kFlagBit0, kFlagBit1, kNodeId, kByte, kText, kIgnored };
// One row ties a key to a byte offset counted from the start of the request payload. The width
// takes part in the code only for text rows, as the limit and the area to clear.
struct InitKey {
  const char* key;
  Field kind;
  uint32_t offset;
  uint32_t width;  // text fields: their size
};
// Fields must not overlap and must end inside the request buffer; group_id, for instance, covers
// bytes 84 to 115 and label starts at 116. The exception is byte 51, which two keys share, one bit
// each. A kIgnored row makes a key acceptable without writing anything, whereas a key with no row
// fails the whole file.
constexpr InitKey kInitKeys[] = {
    {"fips_state", Field::kU32, 20, 4},
    {"login_fail_count", Field::kU32, 52, 4},
    {"secret_key_wrap", Field::kU32, 56, 4},
    {"secret_key_unwrap", Field::kU32, 60, 4},
    {"private_key_wrap", Field::kU32, 64, 4},
    {"private_key_unwrap", Field::kU32, 68, 4},
    {"max_password_length", Field::kU32, 72, 4},
    {"min_password_length", Field::kU32, 76, 4},
    {"backup_by_mco", Field::kFlagBit0, 51, 1},
    {"block_delete_user", Field::kFlagBit1, 51, 1},
    {"node_id", Field::kNodeId, 176, 4},
    {"cloning", Field::kU32, 80, 4},
    {"cert_auth", Field::kByte, 172, 1},
    {"kek_method", Field::kU32, 168, 4},
    {"group_id", Field::kText, 84, 32},
    {"label", Field::kText, 116, 50},
    {"hsm_audit_log", Field::kIgnored, 0, 0},
};
// Repeats the offset and size of the label row, because the default label is written before any
// row is looked up. Keep the two in step.
constexpr uint32_t kLabelAt = 116, kLabelWidth = 50;

// The number a value starts with (optional white space and sign, digits; 0 without digits).
long leading_number(const char* text) { return std::strtol(text, nullptr, 10); }

// Clears the field first, so a shorter text leaves nothing of a longer one: "ab" over "vorlin"
// gives "ab", not "abrlin". The text length is not checked here, so callers must make sure it is
// at most width. A text of exactly width bytes is stored without a terminator.
void put_text_field(uint8_t* payload, uint32_t at, uint32_t width, const char* text) {
  std::memset(payload + at, 0, width);
  std::memcpy(payload + at, text, std::strlen(text));
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

// Null restores the default; an empty string is refused instead. The value takes effect at the
// next do_initHSM, which copies it into the request.
bool set_init_group_password(const char* password) {
  return set_secret_setting(g_group_password, sizeof g_group_password,
                            password != nullptr ? password : kDefaultGroupPassword, kGroupPasswordLen);
}

// Follows the same rules as the group password. inithsm_node may use only the beginning of this
// value, depending on the configured maximum password length.
bool set_appliance_user_password(const char* password) {
  return set_secret_setting(g_au_password, sizeof g_au_password, password != nullptr ? password : kDefaultAuPassword,
                            kAuPasswordMax);
}

// Parses key=value lines straight into the request. The payload must be a zeroed buffer of the
// full request size, since keys absent from the file leave their bytes as they were. An error
// stops at the offending line with earlier fields already written, so the caller has to drop the
// payload. When a key is repeated, the last line wins. max_pswd_len may be null and is written
// only if max_password_length occurs.
int32_t readInitHSMConfiguration(const char* path, uint8_t* payload, uint32_t* max_pswd_len) {
  if (path == nullptr || payload == nullptr) return -1;
  FILE* f = open_regular_file(path, "r");
  if (f == nullptr) return -1;
  std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
  // Written before the loop, so a label line in the file replaces it and a file without one still
  // sends a label.
  put_text_field(payload, kLabelAt, kLabelWidth, "vorlin");
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '#') continue;
    // A last line without a newline also works: strcspn then returns the full length and the
    // existing terminator is overwritten with itself.
    line[std::strcspn(line, "\n")] = '\0';
    if (line[0] == '\0') continue;
    // The first equals sign splits the line, so later ones belong to the value. Nothing is
    // trimmed: "fips_state =2" yields a key with a trailing space, matches no row and fails the
    // file.
    char* eq = std::strchr(line, '=');
    if (eq == nullptr) return -1;
    *eq = '\0';
    const char* value = eq + 1;
    const InitKey* k = nullptr;
    for (const InitKey& row : kInitKeys) {
      if (std::strcmp(row.key, line) == 0) k = &row;
    }
    if (k == nullptr) return -1;
    const long n = leading_number(value);
    switch (k->kind) {
      case Field::kU32:
        // Numbers are not range-checked here. Text without digits is stored as 0, and -1 wraps to
        // 0xFFFFFFFF.
        orv::put_be32(payload + k->offset, static_cast<uint32_t>(n));
        // Offset 72 is the max_password_length row. Moving that field in the table means changing
        // this test too, or the caller no longer learns the limit.
        if (k->offset == 72 && max_pswd_len != nullptr) *max_pswd_len = static_cast<uint32_t>(n);
        break;
      case Field::kFlagBit0:
        // Replaces bit 0 alone, so the two flag keys can come in either order. Only the lowest bit
        // of the number counts: 3 sets the flag, 2 clears it.
        payload[k->offset] = static_cast<uint8_t>((payload[k->offset] & ~1u) | (n & 1));
        std::printf("BACKUP By MCO %d\n", static_cast<int>(n));
        break;
      case Field::kFlagBit1:
        // Shifts the flag into bit 1 and keeps the rest. With byte 51 at 0x01, a value of 1 gives
        // 0x03 and a value of 0 leaves 0x01.
        payload[k->offset] = static_cast<uint8_t>((payload[k->offset] & ~2u) | ((n & 1) << 1));
        std::printf("Block delete user %d\n", static_cast<int>(n));
        break;
      case Field::kNodeId:
        // Accepts 0 to 31 and has its own return code, so a caller can tell a bad node number from
        // a malformed file.
        if (n < 0 || n > 31) {
          shell_error("\n\tError: Invalid value for \"-node_id\" field\n");
          return kInitBadNodeId;
        }
        orv::put_be32(payload + k->offset, static_cast<uint32_t>(n));
        break;
      case Field::kByte:
        payload[k->offset] = static_cast<uint8_t>(n & 0xFF);
        break;
      case Field::kText:
        // This check is what put_text_field depends on. A label of 50 characters passes, one of 51
        // fails the file.
        if (std::strlen(value) > k->width) return -1;
        put_text_field(payload, k->offset, k->width, value);
        break;
      case Field::kIgnored:
        break;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Zeroisation

int32_t zeroizeHSMCommand(mgmt_server* server) {
  // The shared command context is pointed at this server, with end-to-end mode off, before the
  // request is made.
  cmd_ctx.server = server;
  cmd_ctx.use_e2e = 0;
  const auto rc = static_cast<int32_t>(Vqx2ZeroizeHSM(server->api_session));
  if (rc != 0) shell_error("zeroizeHSM failed: %s\n", result_to_string(rc));
  return rc;
}

// Zeroises, then builds a new application and session context and reads back the state to show it.
// A non-zero return therefore does not mean that nothing was erased: after "zeroizeHSM success" it
// comes from one of the follow-up steps.
int32_t zerioze_node(mgmt_server* server) {
  if (server_uses_e2e(server)) {
    shell_error("zeroizeHSM cannot be done in 'E2E' mode\n");
    return -1;
  }
  if (const int32_t rc = zeroizeHSMCommand(server)) return rc;
  std::printf("zeroizeHSM success\n");
  // Cleared as soon as the zeroisation has succeeded, so the flag is already down if a later step
  // returns early.
  server->logged_in.store(0);
  if (const int32_t rc = appInitCommand(server)) return rc;
  // Failures from here on undo the set-up in reverse: the session is closed if it was opened, then
  // the application is shut down.
  if (const int32_t rc = openSessionCommand(server)) {
    appShutdownCommand(server);
    return rc;
  }
  HSMInfo info{};
  PartitionInfo part{};
  int32_t rc = getHSMInfoCommand(server, &info);
  if (rc == 0) {
    // The cached information is replaced once the query has succeeded, even if the partition query
    // that follows fails.
    server->hsm_info = info;
    rc = getPartitionInfo(server, server->partition_name, &part);
  }
  if (rc != 0) {
    closeSessionCommand(server);
    appShutdownCommand(server);
    return rc;
  }
  std::printf("HSM state is %s\n", fips_state_text(part.FipsState));
  return 0;
}

// Returns 0 on every path, including errors and a cancelled prompt; the outcome is visible in the
// printed text.
int32_t zeroizehsm_cmd_end_func(libcommand_args* /*values*/) {
  mgmt_server* s = current_server();
  if (s == nullptr) {
    shell_error("Invalid mode, something gone wrong???\n");
    return 0;
  }
  if (print_message_and_read_confirmation(kCaution) != 0) {
    std::printf("Operation cancelled.\n");
    return 0;
  }
  // Changes only when the whole sequence succeeded. inithsm_cmd_end_func reads this flag after a
  // failed initialisation to decide whether to add its "No user is logged in" message.
  if (zerioze_node(s) == 0) dfl_lgn = false;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Initialisation

int32_t do_initHSM(mgmt_server* server, uint32_t session, uint32_t* max_pswd_len, const char* file, bool use_e2e) {
  WipedBytes payload(kInitRequestSize, 0);
  if (const int32_t rc = readInitHSMConfiguration(file, payload.data(), max_pswd_len)) {
    shell_error("initHSM failed: Invalid configuration file\n");
    return rc;
  }
  {
    std::lock_guard<std::mutex> g(g_settings_lock);
    // Copied without its terminator; the zeroed payload provides the padding.
    std::memcpy(payload.data() + kGroupPasswordAt, g_group_password, std::strlen(g_group_password));
  }
  orv::put_be32(payload.data() + 12, session & kHandleBits);
  WipedBytes reply;
  const int32_t rc = session_request(server, kOpInit, session & kHandleBits, payload, kInitReply, &reply, use_e2e);
  // Up to 1040 bytes are requested, but 16 with a zero status word are enough for success.
  return check_reply({"initHSM"}, rc, reply, 16);
}

int32_t initHSMCommand(mgmt_server* server, const char* file, uint32_t* max_pswd_len) {
  return do_initHSM(server, server->api_session, max_pswd_len, file, server_uses_e2e(server));
}

int32_t initHSMDoneCommand(mgmt_server* server) {
  WipedBytes reply;
  const uint32_t session = server->api_session & kHandleBits;
  const int32_t rc = session_request(server, kOpInitDone, session, {}, 16, &reply, server_uses_e2e(server));
  if (rc != 0) {
    // With the connection lost, the HSM may or may not have carried out the request, so the
    // message says unknown rather than failed.
    shell_error(rc == MGMT_ERR_CONN_LOST ? "initHSMDone status unknown: %s\n" : "initHSMDone failed: %s\n",
                result_to_string(rc));
    return rc;
  }
  return check_reply({"initHSMDone"}, rc, reply, 16);
}

// Runs the initialisation in a fixed order: configuration, password-encryption key, preCO user,
// optional AU user, the closing request, then a new session over which the key is sent. The first
// failure up to the new session ends the run, and no step undoes the ones before it.
int32_t inithsm_node(mgmt_server* server, const char* file, const char* user, const char* password, bool create_au) {
  if (server == nullptr || file == nullptr || user == nullptr || password == nullptr) {
    shell_error("initHSM failed: Invalid inputs\n");
    return -1;
  }
  if (server_uses_e2e(server)) {
    shell_error("initHSM failed: initHSM cannot be done in 'E2E' mode\n");
    return -1;
  }
  // Zero means the file gave no max_password_length. Creating the AU user then fails the range
  // test below, while a run without that user never looks at it.
  uint32_t max_len = 0;
  if (const int32_t rc = initHSMCommand(server, file, &max_len)) return rc;
  if (const int32_t rc = genPEKCommand(server)) {
    shell_error("initHSM failed: unable to generate PEK\n");
    return rc;
  }
  if (const int32_t rc = createUserCommand(server, "preCO", user, password, "1fa", nullptr)) {
    shell_error("initHSM failed: unable to create preCO user\n");
    return rc;
  }
  if (create_au) {
    if (max_len < 1 || max_len > kAuPasswordMax) {
      shell_error("Invalid max password length\n");
      return kInitBadNodeId;
    }
    std::string au_password;
    {
      // The lock covers just the copy and is released before the request. strnlen cuts the
      // password to the configured maximum: with max_password_length=14, a 32-character setting is
      // used up to its 14th character.
      std::lock_guard<std::mutex> g(g_settings_lock);
      au_password.assign(g_au_password, strnlen(g_au_password, max_len));
    }
    // The password is the configured one; it is never shown.
    std::printf("\nCreating AU user.\n\tUser Name: app_user\n\tPassword: the first %u characters of the configured "
                "appliance user password\n\n",
                static_cast<unsigned>(au_password.size()));
    const int32_t rc = createUserCommand(server, "AU", "app_user", au_password.c_str(), "1fa", nullptr);
    // Wiped before the result is examined, so the failure path is covered as well.
    OPENSSL_cleanse(au_password.data(), au_password.size());
    if (rc != 0) {
      shell_error("initHSM failed: unable to create AU user\n");
      return rc;
    }
  }
  if (const int32_t rc = initHSMDoneCommand(server)) {
    shell_error(rc == MGMT_ERR_CONN_LOST ? "initHSM status unknown" : "initHSM failed");
    return rc;
  }
  // The login flag is dropped before a new application context and session replace the earlier
  // ones.
  server->logged_in.store(0);
  if (int32_t rc = appInitCommand(server); rc != 0 || (rc = openSessionCommand(server)) != 0) {
    shell_error("initHSM success, but unable to create session with server\n");
    return rc;
  }
  // A failed handover is reported but does not stop the run; the return value comes from
  // set_encrypted_state alone.
  if (send_pek_to_server(server) != 0) shell_error("initHSM success, but unable to send PEK to server\n");
  const int32_t rc = set_encrypted_state(server);
  if (rc != 0) shell_error("initHSM success, but unable to set encrypted state of server\n");
  return rc;
}

int32_t inithsm_cmd_end_func(libcommand_args* values) {
  mgmt_server* s = current_server();
  if (s == nullptr) {
    shell_error("Invalid mode, something gone wrong???\n");
    note_result(-1);
    return 0;
  }
  const char* au = libcommand_string(values, 5);
  // Requires exactly one character, so "01" is refused here and the next test needs to look at
  // au[0] only.
  if (au == nullptr || std::strlen(au) != 1) {
    shell_error("Invalid argument for Create AU: only (0/1) accepted\n");
    note_result(-1);
    return 0;
  }
  if (au[0] != '0' && au[0] != '1') {
    shell_error("Invalid argument for Create AU, only (0/1) accepted\n");
    note_result(-1);
    return 0;
  }
  const bool create_au = au[0] == '1';
  const char* pswd = libcommand_string(values, 3);
  char hidden[VORLIN_HIDDEN_PASSWD_BUF] = {};
  // Declared before the password is read, so its destructor clears the buffer on every return
  // below. pswd may point into that buffer, which has to stay intact until inithsm_node has
  // returned.
  struct Wipe {
    char* p;
    size_t n;
    ~Wipe() { OPENSSL_cleanse(p, n); }
  } wipe{hidden, sizeof hidden};
  if (pswd != nullptr && is_hidden_password_option_set(pswd)) {
    uint32_t len = 0;
    const int rc = mgmt_read_password(hidden, &len, "Enter password:", "Re-enter password:");
    std::printf("\n");
    // An overlong entry goes on to the length message below; other read failures end the command
    // without one.
    if (rc != HIDE_STRING_READ_RET_SUCCESS && rc != HIDE_STRING_READ_RET_MAX_LEN_ERR) return 0;
    if (rc == HIDE_STRING_READ_RET_MAX_LEN_ERR || len < kMinPswdLen || len > kMaxPswdLen) {
      shell_error("Password length is not in range of min len %d and max len %d.\n", static_cast<int>(kMinPswdLen),
                  static_cast<int>(kMaxPswdLen));
      return 0;
    }
    pswd = hidden;
  }
  // Any result but 0 counts as a refusal. The text shown without an AU user differs because the
  // partition must then be restored before the server exits.
  if (print_message_and_read_confirmation(create_au ? init_hsm_warning : init_hsm_no_au_warning) != 0) {
    std::printf("Operation cancelled.\n");
    return 0;
  }
  // File, user and password may still be null at this point; inithsm_node rejects them before
  // contacting the server.
  if (note_result(inithsm_node(s, libcommand_string(values, 1), libcommand_string(values, 2), pswd, create_au)) == 0) {
    std::printf("initHSM success\n");
  } else if (!dfl_lgn) {
    shell_error("HSM Error: No user is logged in to do this operation\n");
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The password-encryption key

int32_t do_generatePEK(mgmt_server* server, const uint8_t* host_random, uint32_t* len, uint8_t* out) {
  if (host_random == nullptr || out == nullptr || len == nullptr || *len == 0) {
    shell_error("generatePEK failed: %s\n", result_to_string(-1));
    return -1;
  }
  const uint32_t session = server->api_session & kHandleBits;
  std::string pub;
  WipedBytes request(kPekReply, 0);
  uint32_t pem_len = 0;
  // The PEM text is read directly into its final place at byte 56, after a 24-byte header and the
  // 32 random bytes. That leaves 1992 bytes for it in the 2048-byte buffer.
  if (!key_file_path(server->api_session, "pek_pub_key.pem", false, kNameLimit, pub) ||
      read_file(pub.c_str(), request.data() + 56, kPekReply - 56, &pem_len) != 0) {
    shell_error("generatePEK failed: invalid public key file\n");
    return -1;
  }
  const uint32_t total = 56 + pem_len;
  if (total > kPekRequestMax) {
    shell_error("generatePEK failed: input length %d is greater thanmaximum data length %d\n", static_cast<int>(total),
                static_cast<int>(kPekRequestMax));
    return -1;
  }
  // Cuts the unused tail, so the input length sent matches the real content.
  request.resize(total);
  orv::put_be32(request.data() + 12, session);
  // Counts what follows the header: for a PEM of 451 bytes the field holds 483 and the whole
  // request is 507 bytes long.
  orv::put_be32(request.data() + 20, 32 + pem_len);
  std::memcpy(request.data() + 24, host_random, 32);
  WipedBytes reply;
  const int32_t rc = session_request(server, kOpGenPek, session, request, kPekReply, &reply, server_uses_e2e(server));
  if (rc != 0) {
    shell_error("generatePEK failed: %s\n", result_to_string(rc));
    return rc;
  }
  return read_pek_answer(reply, out, len);
}

// Expects a status word at byte 0, the data length at byte 16 and the data from byte 20. On
// failure neither out nor len is changed. A non-zero HSM status is printed as text but returned as
// -1, so callers cannot read the status from the result.
int32_t read_pek_answer(std::span<const uint8_t> reply, uint8_t* out, uint32_t* len) {
  if (reply.size() < 16) {
    shell_error("generatePEK failed: invalid response from server\n");
    return -1;
  }
  if (const uint32_t code = orv::get_be32(reply.data())) {
    shell_error("generatePEK failed: %s\n", Vqx2ResultAsString(code));
    return -1;
  }
  // The answer must be whole, and fit the caller's buffer (one RSA block in practice).
  const uint32_t n = reply.size() >= 20 ? orv::get_be32(reply.data() + 16) : 0;
  // The size test comes first because reply.size() - 20 would wrap around for a shorter reply. A
  // claimed length of 256 needs at least 276 bytes of reply and 256 bytes of room.
  if (reply.size() < 20 || n > reply.size() - 20 || n > *len) {
    shell_error("generatePEK failed: invalid response from server\n");
    return -1;
  }
  std::memcpy(out, reply.data() + 20, n);
  *len = n;
  return 0;
}

// Derives the key from a random value made here and a nonce chosen by the HSM. The nonce comes
// back encrypted under a temporary RSA key, and label and serial number also enter the derivation.
// The result is stored in pek.key, where send_pek_to_server later finds it.
int32_t genPEKCommand(mgmt_server* server) {
  HSMInfo info{};
  if (const int32_t rc = getHSMInfoCommand(server, &info)) {
    shell_error("generatePEK failed: unable to get HSM Info\n");
    return rc;
  }
  uint8_t host_random[32];
  if (RAND_bytes(host_random, sizeof host_random) != 1) {
    shell_error("generatePEK failed: unable to generate rand bytes\n");
    return -1;
  }
  const uint32_t handle = server->api_session;
  std::string dir, priv, pub;
  if (make_key_dir(handle, &dir) != 0) {
    // errno has to be read before another call can overwrite it.
    if (errno == ENAMETOOLONG) {
      shell_error("generatePEK failed: Invalid pek_dir length\n");
    } else {
      shell_error("generatePEK failed: unable to create pek_dir %s, error: %s\n", dir.c_str(), std::strerror(errno));
    }
    return -1;
  }
  if (!key_file_path(handle, "pek_pri_key.pem", false, kNameLimit, priv)) {
    shell_error("generatePEK failed: Invalid priv_key_file length\n");
    return -1;
  }
  if (!key_file_path(handle, "pek_pub_key.pem", false, kNameLimit, pub)) {
    shell_error("generatePEK failed: Invalid pub_key_file length\n");
    return -1;
  }
  // The exchange's key pair never outlives the command.
  struct Remove {
    const std::string& a;
    const std::string& b;
    // Runs on every return after this point, including a failed key generation that left one file
    // behind. It holds references, so both path strings must be declared earlier and thus be
    // destroyed later.
    ~Remove() {
      ::unlink(a.c_str());
      ::unlink(b.c_str());
    }
  } remove{priv, pub};
  // Files created under this mask get no group or other permissions, which matters for the private
  // key. The mask belongs to the whole process, so it is restored directly after the call.
  const mode_t old_mask = ::umask(077);
  const uint32_t made = generate_kek_rsa_key_pair(2048, priv.c_str(), pub.c_str());
  ::umask(old_mask);
  if (made != 0) {
    shell_error("generationPEK failed: unable to generate RSA key pair\n");
    OPENSSL_cleanse(host_random, sizeof host_random);
    return -5;
  }
  WipedBytes enc(kPekNonceBuffer, 0);
  // Passes the buffer size in and holds the length of the encrypted nonce afterwards.
  uint32_t enc_len = kPekNonceBuffer;
  if (const int32_t rc = do_generatePEK(server, host_random, &enc_len, enc.data())) {
    OPENSSL_cleanse(host_random, sizeof host_random);
    return rc;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(load_pkey(priv.c_str(), kKeyFormatPem, kKeyPrivate));
  if (!key) {
    shell_error("generatePEK failed: unable to get PEK private key from file %s\n", priv.c_str());
    OPENSSL_cleanse(host_random, sizeof host_random);
    return -1;
  }
  WipedBytes nonce(kPekNonceBuffer, 0);
  size_t nonce_len = nonce.size();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  // Without padding, decryption returns a full modulus-sized block, 256 bytes for this 2048-bit
  // key, which fits the 512-byte buffer. The conditions are ordered so that a missing context is
  // never used.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nonce.data(), &nonce_len, enc.data(), enc_len) != 1) {
    ERR_clear_error();
    shell_error("generatePEK failed: unable to decrypt HSM nonce using PEK private key\n");
    OPENSSL_cleanse(host_random, sizeof host_random);
    return -1;
  }
  WipedBytes mk(kMasterKeyLen, 0);
  // The derivation takes the fields as the HSM holds them, up to their first zero byte.
  const auto raw = [](const auto& field) {
    const char* p = reinterpret_cast<const char*>(field);
    return std::string(p, strnlen(p, sizeof field));
  };
  const std::string label = raw(info.label), serial = raw(info.serialNumber);
  KDF(nonce.data(), static_cast<uint32_t>(nonce_len), label.c_str(), 32, host_random,
      static_cast<uint32_t>(nonce_len), nonce.data(), nullptr, nullptr, serial.c_str(), mk.data());
  OPENSSL_cleanse(host_random, sizeof host_random);
  std::string pek_file;
  if (!key_file_path(handle, "pek.key", true, kNameLimit, pek_file)) {
    shell_error("generatePEK failed: Invalid pek file length\n");
    return -1;
  }
  // Only the first 32 bytes of the derived material become the stored key, the same length that
  // send_pek_to_server insists on.
  if (write_secret_file(pek_file.c_str(), mk.data(), kPekLen) != 0) {
    shell_error("generatePEK failed: unable to write PEK to the file '%s'\n", pek_file.c_str());
    return -1;
  }
  // An already configured server gets the key at once, and the result of that transfer becomes the
  // result of the command. Otherwise the key stays in its file until inithsm_node sends it.
  if (server->config != nullptr && server->config->configured != 0) return send_pek_to_server(server);
  return 0;
}

// Reads the key stored for the current session, keeps a copy in the server object and writes one
// message to the server without waiting for a reply.
int32_t send_pek_to_server(mgmt_server* server) {
  if (server == nullptr || server->api_session == 0) return -1;
  std::string path;
  if (!key_file_path(server->api_session, "pek.key", true, 500, path)) {
    shell_error("generatePEK failed: Invalid file_name length\n");
    return -1;
  }
  // A key that was never generated gives -1 without a message; a file that exists but cannot be
  // read as exactly 32 bytes is reported.
  if (::access(path.c_str(), F_OK) != 0) return -1;
  uint8_t pek[kPekLen] = {};
  uint32_t len = 0;
  if (read_file(path.c_str(), pek, sizeof pek, &len) != 0 || len != sizeof pek) {
    shell_error("Unable to read PEK file %s\n", path.c_str());
    OPENSSL_cleanse(pek, sizeof pek);
    return -1;
  }
  // Updated before the transfer, so the object holds the key even if the write fails.
  std::memcpy(server->pek, pek, sizeof pek);
  qyv_msg_fixed h{};
  h.msg_type = kMsgPekHandover;
  h.in_len = 48;
  h.sess_handle = server->api_session;
  WipedBytes msg(QYV_MSG_FIXED_SIZE + 48, 0);
  orv::WireWriter w(std::span<uint8_t>(msg.data(), QYV_MSG_FIXED_SIZE));
  vorlin::wire::write(w, h);
  // The key fills bytes 13 to 44 of the 48-byte body and the remaining bytes stay zero. The body
  // size here must agree with in_len in the header.
  std::memcpy(msg.data() + QYV_MSG_FIXED_SIZE + 13, pek, sizeof pek);
  OPENSSL_cleanse(pek, sizeof pek);
  int32_t n = 0;
  {
    // Holding the connection lock for the write keeps the message from being mixed with another
    // thread's request under the same lock.
    std::lock_guard<std::mutex> g(server->conn.lock);
    n = server_write(server, msg.data(), static_cast<int32_t>(msg.size()));
  }
  return n == static_cast<int32_t>(msg.size()) ? 0 : n;
}
