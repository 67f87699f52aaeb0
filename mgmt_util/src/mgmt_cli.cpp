// The shell's command set: help table, visibility tests, converters, the shared input with its two
// prompts, the fan-out over all servers, registration of the command trees, and the read loop.
#include "mgmt/mgmt_cli.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include "mgmt/mgmt_backup.h"
#include "mgmt/mgmt_certs.h"
#include "mgmt/mgmt_clone.h"
#include "mgmt/mgmt_commands.h"
#include "mgmt/mgmt_init.h"
#include "mgmt/mgmt_e2e.h"
#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_keys.h"
#include "mgmt/mgmt_quorum.h"
#include "mgmt/mgmt_main.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_users.h"
#include "mgmt_internal.h"
#include "mgmt/mgmt_report.h"
#include "vorlin/vorlin_files.h"

using mgmt::detail::server_name;

const char* const warning =
    "*************************CAUTION********************************\nThis is a CRITICAL operation, should be done "
    "on all nodes in the\ncluster. ZXO does NOT synchronize these changes automatically with the \nnodes on which "
    "this operation is not executed or failed, please \nensure this operation is executed on all nodes in the "
    "cluster.  \n****************************************************************\n";

namespace {

// The help table, in table order: name, mask, usage text.
constexpr help_entry kHelp[] = {
    {"approveToken", 11,
     "approveToken <TokenFilePath>\n\nDescription\n***********\nApproves given CO/CU token(s) for MxN protected service as mentioned in Token template.\n"},
    {"changePswd", 11,
     "changePswd <Usertype> <Username> (<Password> | -hpswd) [-2fa <Authdata File>]\n\nArguments\n*********\nUsertype: CO/CU/PRECO\nDescription\n***********\nChange the password of the specified user on the HSM(s).\nAny user can change their own password. COs can change any user's password.\nPassword will be read in hidden mode when -hpswd is passed.\n-2fa (Optional) Enables two-factor authentication.  If enabled, you must also\nspecify the path to the file that will contain digests that must be signed and returned\nby the user along with their corresponding public key.\n"},
    {"closeSession", 6,
     "closeSession\n\nDescription\n***********\nClose current session.\n"},
    {"createUser", 11,
     "createUser <Usertype> <Username> (<Password> | -hpswd) [-2fa <Authdata File>]\n\nArguments\n*********\nUsertype: CO/CU/PRECO\nDescription\n***********\nCreates a user of type specified in Usertype with given Username on the HSM(s).\nPassword will be read in hidden mode when -hpswd is passed.\n-2fa (Optional) Enables two-factor authentication.  If enabled, you must also\nspecify the path to the file that will contain digests that must be signed and returned\nby the user along with their corresponding public key.\n"},
    {"deleteUser", 11,
     "deleteUser <Usertype> <Username>\n\nArguments\n*********\nUsertype: CO/CU\n\nDescription\n***********\nDeletes a user of type specified in Usertype with given Username from the HSM(s).\n"},
    {"delToken", 11,
     "delToken <TokenFile/Flag>\n\nArguments\n*********\nFlag: 2 - DELETE_ALL_PARTN_TOKENS\n      4 - DELETE_ALL_USER_TOKENS)\n\nDescription\n***********\nDelete MofN token(s).\n"},
    {"enable_e2e", 15,
     "enable_e2e\n\nDescription\n***********\nEnable End to End encryption on HSM(s)"},
    {"exit", 14,
     "exit\n\nDescription\n***********\nExit from server mode.\n"},
    {"findAllKeys", 11,
     "findAllKeys <UserID> <GetKeyHash> [Outputfile]\n\nArguments\n*********\nUser ID: 0 for all users\nGeyKeyHash: 0 (no KeyHash)/1 (With keyHash)\n\nDescription\n***********\nGets the keys that a user owns or shares.\n"},
    {"generateKEK", 10,
     "generateKEK\n\nDescription\n***********\nGenerates the Key Encryption Key (KEK).\n"},
    {"getAttribute", 11,
     "getAttribute <KeyHandle> <AttributeID> [OutputFile]\n\nDescription\n***********\nGets an attribute value for a key.\nRun 'listAttributes' to see the list of all attributes with ids.\n"},
    {"getClusterInfo", 15,
     "getClusterInfo\n\nDescription\n***********\nGets server information for all servers present in a cluster.\n"},
    {"getHSMInfo", 15,
     "getHSMInfo\n\nDescription\n***********\nGets the HSM(s) information.\n"},
    {"getKeyDiffMap", 11,
     "getKeyDiffMap <UserID> <KeyHandle> [OutputFile]\n\nArguments\n*********\nUserID: 0 for all users\nKeyHandle: 0 for all keys\n\nDescription\n***********\nGets information on whether key(s) are synced on all HSM(s).\n"},
    {"getKeyInfo", 11,
     "getKeyInfo <KeyHandle> [OutputFile]\n\nDescription\n***********\nGets information about the key owners, users with which it is shared, and whether it is a token key or session key.\n"},
    {"getMValue", 11,
     "getMValue <ServiceNo>\n\nArguments\n*********\nService No: 1 - BACKUP_BY_CO\n            2 - CLONING\n            3 - USER_MGMT\n            4 - MISC_CO\n\nDescription\n***********\nGets current M Value of a service.\n"},
    {"getPartitionInfo", 14,
     "getPartitionInfo\n\nDescription\n***********\nGets the partition information.\n"},
    {"getToken", 11,
     "getToken <ServiceNO> <UserName> <TokenFile> <Key> [-flags FLAGS]\n\nArguments\n*********\nService NO: 1 - BACKUP_BY_CO\n            2 - CLONING\n            3 - USER_MGMT\n            4 - MISC_CO\n            5 - USE_KEY\n            6 - MANAGE_KEY\nKey: Optional for CU Service only\nFLAGS: 4 - RECREATE_IF_TOKEN_TIMEOUT\n\nDescription\n***********\nInitiates an MxN auth service and returns a token.\n"},
    {"getTokenTimeout", 11,
     "getTokenTimeout\nDescription\n***********\nGets token Creation/Approval timeouts.\nCreation Timeout: The timeout period for a non-approved token.\nApproval Timeout: The timeout period for an approved token.\n"},
    {"help", 15,
     "help [Command]\n\nDescription\n***********\nLists all commands or syntax for specific command.\n"},
    {"info", 13,
     "info <server> [ServerID]\n\nDescription\n***********\nGets information about servers (IP, Port No., Connection Status,Partition Name, and user login).\n"},
    {"listAttributes", 11,
     "listAttributes\n\nDescription\n***********\nList all attributes with their IDs.\n"},
    {"listTokens", 11,
     "listTokens\n\nDescription\n***********\nLists all tokens that have been created in a partition(s).\n"},
    {"listUsers", 15,
     "listUsers\n\nDescription\n***********\nGets a list of users on the HSMs with their user type, user ID, and other attributes.\n"},
    {"loginHSM", 15,
     "loginHSM <Usertype> <Username> (<Password> | -hpswd) [-2fa <Authdata File>]\n\nArguments\n*********\nUsertype: CO/CU/PRECO\nDescription\n***********\nLog in to the HSM. Password will be read in hidden mode when -hpswd is passed.\n-2fa (Optional) Enables two-factor authentication.  If enabled, you must also\nspecify the path to the file that will contain digests that must be signed and returned\nby the user.\n"},
    {"logoutHSM", 15,
     "logoutHSM\n\nDescription\n***********\nlogout from the HSM.\n"},
    {"quit", 13,
     "quit\n\nDescription\n***********\nQuits brennmoor_mgmt_util.\n"},
    {"reconnect", 14,
     "reconnect\n\nDescription\n***********\nReconnects with the current server if it has disconnected.\n"},
    {"registerMofnPubKey", 11,
     "registerMofnPubKey <UserType> <AuthTag> <Username> <KeyFile>\n\nArguments\n*********\nUserType: CO/CU\nAuthTag: Can have any character string\nUserName: Name of the user\nKeyFile: RSA 2K Private key file path\n\nDescription\n***********\nRegisters a user's authentication public key for MofN with the HSM(s).\n"},
    {"registerQuorumPubKey", 11,
     "registerQuorumPubKey <UserType> <UserName> <RegistrationToken> <SignedRegistrationToken> <PublicKey>\n\nArguments\n*********\nUserType: CO/CU\nUserName: Name of the user\nRegistrationToken: Can have any random data of max file size 245 bytes\nSignedRegistrationToken: SHA256_PKCS mechanism signed data file path, contains signed hash of the RegistrationToken file\nPublicKey: RSA 2K Public key file path\n\nDescription\n***********\nRegisters a user's quorum public key for MofN with the HSM(s).\n"},
    {"server", 13,
     "server <ServerID>\n\nDescription\n***********\nSelect and enter server mode.\n"},
    {"setAttribute", 11,
     "setAttribute <KeyHandle> <AttributeID> <AttributeValue>\n\nArguments\n*********\nAttributeID: 3 - OBJ_ATTR_LABEL\n           134 - OBJ_ATTR_TRUSTED\n           260 - OBJ_ATTR_ENCRYPT\n           261 - OBJ_ATTR_DECRYPT\n           262 - OBJ_ATTR_WRAP\n           263 - OBJ_ATTR_UNWRAP\n           264 - OBJ_ATTR_SIGN\n           266 - OBJ_ATTR_VERIFY\n           268 - OBJ_ATTR_DERIVE\n           370 - OBJ_ATTR_DESTROYABLE\n           528 - OBJ_ATTR_WRAP_WITH_TRUSTED\n    1073742353 - OBJ_ATTR_WRAP_TEMPLATE\n    1073742354 - OBJ_ATTR_UNWRAP_TEMPLATE\n\nDescription\n***********\nChange key attributes.\n"},
    {"setMValue", 11,
     "setMValue <ServiceNO> <MValue>\n\nArguments\n*********\nServiceNO: 1 - BACKUP_BY_CO\n           2 - CLONING\n           3 - USER_MGMT\n           4 - MISC_CO\n\nDescription\n***********\nSets a new M Value for a CO service.\n"},
    {"setnodeID", 6,
     "setnodeID <NodeID>\n\nDescription\n***********\nSets the node ID for the current partition.\n"},
    {"setTokenTimeout", 11,
     "setTokenTimeout [CreationTimeout] [-a ApprovalTimeout]\n\nArguments\n*********\nCreationTimeout: in seconds\nApprovalTimeout: in seconds\n\nDescription\n***********\nSets token creation and/or approval timeout.\nCreation Timeout: The timeout period for a non-approved token.\nApproval Timeout: The timeout period for an approved token.\n"},
    {"shareKey", 11,
     "shareKey <KeyHandle> <UserID> <Flag>\n\nArguments\n*********\nFlag: 1 - SHARE KEY\n      0 - UNSHARE KEY\n\nDescription\n***********\nShares/unshares an existing key with other users.\n"},
    {"storeFixedKey", 11,
     "storeFixedKey <File>\n\nArguments\n*********\nFile: File having fixed key\n\nDescription\n***********\nStores the partition fixed, preshared key."},
    {"syncKey", 10,
     "syncKey <KeyHandle> <ServerID>\n\nArguments\n*********\nServerID: server ID mapped to target HSM.\n\nDescription\n***********\nSyncs the key with the target HSM.\n"},
    {"syncUser", 10,
     "syncUser <UserID> <ServerID>\n\nArguments\n*********\nServerID: server ID mapped to target HSM.\n\nDescription\n***********\nSyncs user in current HSM to the target HSM.\n"},
};
// A row added to or dropped from the table stops the build until this count is changed with it, so
// the number of documented commands cannot change unnoticed.
static_assert(std::size(kHelp) == 39);

// In global mode getClusterInfo and getKeyDiffMap take other arguments than in server mode, here
// an optional server ID. The help table holds the server-mode text, so help_cmd_api picks these
// two texts by name before it searches the table.
constexpr const char* kGlobalClusterInfoUsage =
    "getClusterInfo [server ID]\n\nDescription\n***********\nGets server information for all servers/given server "
    "present in a cluster.\n";
constexpr const char* kGlobalKeyDiffMapUsage =
    "getKeyDiffMap <ServerID> <UserID> <KeyHandle> [OutputFile]\n\nArguments\n*********\nUserID: 0 for all "
    "users\nKeyHandle: 0 for all keys\n\nDescription\n***********\nGets information on whether the key(s) synced on "
    "all HSM(s).\n";

}  // namespace

// The span covers the whole table without any filter by mode; a caller that shows rows has to
// apply the mode bits itself, as help_cmd_api does. The rows are constant and last as long as the
// program.
std::span<const help_entry> help_commands() { return kHelp; }

// ---------------------------------------------------------------------------------------------
// Mode and visibility.

mgmt_server* current_server() {
  // Null means either that the shell is in global mode or that no command state exists, so a
  // caller has to test the pointer, or go through connected(), before using it.
  const libcommand_state* s = libcommand_get_state();
  return s != nullptr && s->mode == kServerMode ? s->server : nullptr;
}

namespace {

bool in_server_mode() { return libcommand_get_mode() == kServerMode; }
// Takes null, so that empty table slots and the null of current_server() can be passed directly;
// both count as not connected.
bool connected(const mgmt_server* s) { return s != nullptr && s->connected.load() != 0; }
// Each pointer on the way is tested first, so a server that has no end-to-end state yet simply
// counts as not done.
bool e2e_done(const mgmt_server* s) { return s != nullptr && s->e2e != nullptr && s->e2e->handshake_done != 0; }

// The visibility codes of a server-mode test for a disconnected server.
int disconnected_code(const mgmt_server* s) { return connected(s) ? 0 : LC_SHOWN_DISCONNECTED; }

}  // namespace

int show_check() {
  // In global mode the command is shown whatever the state of the servers. The tests below apply
  // to the selected server only.
  if (!in_server_mode()) return LC_SHOWN;
  const mgmt_server* s = current_server();
  // A non-zero code is returned as it stands. This line also guards the uses of `s` below: a null
  // server counts as disconnected, so the function has left before `s` is dereferenced. The same
  // pattern protects the other tests that call disconnected_code.
  if (const int d = disconnected_code(s)) return d;
  // A server in unencrypted mode needs no handshake. For the others the command stays hidden until
  // the end-to-end handshake is done.
  if (s->unencrypted != 0) return LC_SHOWN;
  return e2e_done(s) ? LC_SHOWN : LC_HIDDEN;
}

// Despite its name, this shows a command when encryption is in force: the command is hidden for
// servers in unencrypted mode. In server mode the selected server decides alone; in global mode
// the whole table does, because a global command goes to several servers.
int show_check_unencrypted() {
  if (!in_server_mode()) {
    bool any = false;
    for (int i = 0; i < kMgmtMaxServers; ++i) {
      const mgmt_server* s = qyv_servers[i];
      if (!connected(s)) continue;
      // One connected server in unencrypted mode hides the command for all of them. With servers 0
      // and 2 connected and only server 2 unencrypted, the loop passes 0, reaches 2 and answers
      // hidden. Disconnected servers have no say, since they are skipped above.
      if (s->unencrypted != 0) return LC_HIDDEN;
      any = true;
    }
    // With no server connected there is nothing for the command to act on, so it is hidden as
    // well.
    return any ? LC_SHOWN : LC_HIDDEN;
  }
  const mgmt_server* s = current_server();
  if (const int d = disconnected_code(s)) return d;
  return s->unencrypted != 0 ? LC_HIDDEN : LC_SHOWN;
}

int show_check_generic() {
  // Looks at the connection only, not at the encryption mode or the handshake, so the command
  // stays available before the end-to-end channel is up.
  if (!in_server_mode()) return LC_SHOWN;
  return connected(current_server()) ? LC_SHOWN : LC_SHOWN_DISCONNECTED;
}

int show_check_setnodeid() {
  if (!in_server_mode()) return LC_HIDDEN;
  const mgmt_server* s = current_server();
  if (const int d = disconnected_code(s)) return d;
  // The reverse of show_check_unencrypted in server mode: shown just for a connected server that
  // runs unencrypted.
  return s->unencrypted != 0 ? LC_SHOWN : LC_HIDDEN;
}

int show_check_sessions() {
  if (!in_server_mode()) return LC_SHOWN;
  const mgmt_server* s = current_server();
  if (const int d = disconnected_code(s)) return d;
  // Shown before the handshake and hidden after it, the opposite of show_check for a server that
  // is not in unencrypted mode. The three tests below share this rule.
  return e2e_done(s) ? LC_HIDDEN : LC_SHOWN;
}
int show_check_e2e() { return show_check_sessions(); }
int show_check_inithsm() { return show_check_sessions(); }
int show_check_zeroize() { return show_check_sessions(); }

int show_recon() {
  if (!in_server_mode()) return LC_HIDDEN;
  const mgmt_server* s = current_server();
  // There is no disconnected_code here, because the command exists to bring back a lost connection
  // and must stay visible without one. A server marked needs_relaunch is left out.
  return s != nullptr && s->needs_relaunch == 0 ? LC_SHOWN : LC_HIDDEN;
}

// Compares with LC_SHOWN itself, so the code for a disconnected server counts as not valid too. In
// server mode a lost connection therefore cuts help down to the limited set.
bool is_valid_command_encrypted_state() { return show_check_unencrypted() == LC_SHOWN; }

// ---------------------------------------------------------------------------------------------
// Help.

int help_cmd_api(const char* name, char* buffer) {
  const bool server = in_server_mode();
  // The mask combines one bit for the mode with one for the full or limited set. A row fits only
  // if it carries both bits, which is why the tests below compare with the whole mask instead of
  // asking whether any bit is shared.
  const uint32_t mask = (server ? kHelpServer : kHelpGlobal) | (is_valid_command_encrypted_state() ? kHelpFull : kHelpLimited);
  // Without a name the fitting commands are printed directly and the result is 0, the same value
  // as for an unknown name; the caller has to tell the two apart by what it passed.
  if (name == nullptr) {
    for (const help_entry& e : kHelp) {
      if ((e.modes & mask) == mask) std::printf("%s\n", e.name);
    }
    return 0;
  }
  const char* usage = nullptr;
  // The global forms come first, since a search of the table would find the server-mode text under
  // the same name.
  if (!server && std::strcmp(name, "getClusterInfo") == 0) {
    usage = kGlobalClusterInfoUsage;
  } else if (!server && std::strcmp(name, "getKeyDiffMap") == 0) {
    // The global text is not a table row and has no mode bits, so the limited set is enforced by
    // hand here.
    if ((mask & kHelpFull) == 0) return 0;
    usage = kGlobalKeyDiffMapUsage;
  } else {
    for (const help_entry& e : kHelp) {
      if (std::strcmp(e.name, name) != 0) continue;
      if ((e.modes & mask) == mask) usage = e.usage;
      // The search ends at the first row with this name even if its bits do not fit. `usage` then
      // stays null, and the command is reported like an unknown one.
      break;
    }
  }
  if (usage == nullptr) return 0;
  if (buffer != nullptr) {
    const size_t n = std::strlen(usage);
    // Rejecting a text of kLcMaxString characters or more means that n + 1 bytes, terminator
    // included, are at most kLcMaxString. A caller's buffer must have at least that size.
    if (n >= static_cast<size_t>(kLcMaxString)) {
      shell_error("t7fips_strncpy failed\n");
      return -1;
    }
    std::memcpy(buffer, usage, n + 1);
  }
  // With a null buffer the answer is still 1, so the function can also be used just to ask whether
  // a command has help in the present mode.
  return 1;
}

int32_t help_cmd_end_func(libcommand_args* values) {
  // Slot 1 is the slot that the help tree gives its optional word. It is null when the line was
  // just "help", which asks for the list.
  const char* word = libcommand_string(values, 1);
  if (word == nullptr) {
    help_cmd_api(nullptr, nullptr);
    return 0;
  }
  char usage[kLcMaxString + 1] = {};
  if (help_cmd_api(word, usage) == 1) {
    std::printf("%s", usage);
  } else {
    // Both 0 (unknown, or not available in this mode) and -1 (text too long) end here. The
    // function still returns 0; it is shell_error that marks the command as failed for the read
    // loop.
    shell_error("%s : invalid command\n", word);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Converters.

namespace {

bool g_numeric_file = false;  // test_file took a numeric word as a file name

// The terminator is copied in either case; `with_terminator` decides only whether the reported
// length counts it. For "abc" that is 3 or 4. verify_file reports the first form and test_file the
// second, so code that reads the length must know which converter filled the slot.
void copy_word(const char* text, char* out, int32_t* out_len, bool with_terminator) {
  const size_t n = std::strlen(text);  // the parser passes words shorter than the buffer
  std::memcpy(out, text, n + 1);
  *out_len = static_cast<int32_t>(with_terminator ? n + 1 : n);
}

}  // namespace

int verify_file(const char* text, void* /*user_data*/, char* out, int32_t* out_len) {
  // The file is tested while the line is being parsed, so an unreadable path is refused as an
  // argument before the command's action runs.
  if (access(text, R_OK) != 0) {
    shell_error("\nCannot access file: %s\n", std::strerror(errno));
    return LC_NO_MATCH;
  }
  // A FIFO would hold the command that reads it; a directory has nothing to read.
  struct stat st {};
  if (stat(text, &st) != 0 || !S_ISREG(st.st_mode)) {
    shell_error("\nCannot access file: '%s' is not a regular file\n", text);
    return LC_NO_MATCH;
  }
  copy_word(text, out, out_len, false);
  return LC_MATCH_FULL;
}

int test_file(const char* text, void* /*user_data*/, char* out, int32_t* out_len) {
  // Cleared on entry, so that test_flags, which is tried as the alternative to the file argument,
  // sees the outcome for this word and not for an earlier one.
  g_numeric_file = false;
  const int n = std::atoi(text);
  // A word that does not start with a non-zero number is taken as a file name without looking at
  // the file. "tokens.bin" gives 0 and matches; whether it can be opened is left to the command's
  // action.
  if (n == 0) {
    copy_word(text, out, out_len, true);
    return LC_MATCH_FULL;
  }
  // 2 and 4 are the two delete flags offered by the help text. They are refused as file names even
  // if a file of that name exists, and so fall through to test_flags.
  if (n == 2 || n == 4) return LC_NO_MATCH;
  FILE* f = open_regular_file(text, "r", true);
  if (f == nullptr) return LC_NO_MATCH;
  std::fclose(f);
  // A numeric word counts as a file name only if such a file can be opened. "7" with a file named
  // 7 matches here and sets the mark; without the file it is refused here and test_flags receives
  // it as the number 7.
  g_numeric_file = true;
  copy_word(text, out, out_len, true);
  return LC_MATCH_FULL;
}

int test_flags(const char* text, void* /*user_data*/, char* out, int32_t* out_len) {
  const int n = std::atoi(text);
  // Refuses a word that test_file has already claimed, so that one word cannot match both as a
  // file and as a flag. Zero, or text that is no number, is no flag either.
  if (g_numeric_file || n == 0) return LC_NO_MATCH;
  const uint32_t v = static_cast<uint32_t>(n);
  // The slot receives the four raw bytes of the value in host order, not its text, and the length
  // says so.
  std::memcpy(out, &v, sizeof v);
  *out_len = sizeof v;
  return LC_MATCH_FULL;
}

// ---------------------------------------------------------------------------------------------
// Input.

namespace {

FILE* g_input = nullptr;            // a test's stream, or null for standard input
// Reads take up to 4096 bytes, which may hold several lines. What follows the current line waits
// here, so commands, confirmations and passwords must all be read through input_line; a direct
// read of standard input would miss these bytes.
std::string g_pending;              // standard-input bytes read past the last line
std::optional<std::string> g_unread;  // a line given back, read again as the next line
std::atomic<bool> g_run{false};
// Stays set once cli_stop has run, as nothing here clears it. A stop that comes before the loop
// has begun is therefore still honoured by cli_start.
std::atomic<bool> g_stopping{false};
int g_wake_pipe[2] = {-1, -1};
bool g_tty = false;
termios g_saved_termios{};

// Can be called again: an open pipe is kept. O_CLOEXEC keeps its two ends out of any program the
// process executes.
bool make_wake_pipe() { return g_wake_pipe[0] >= 0 || pipe2(g_wake_pipe, O_CLOEXEC) == 0; }

// More standard-input bytes into g_pending: false at end of input or once the loop is stopped.
bool fill_pending() {
  for (;;) {
    // Tested before each wait, so a stop also takes effect after an interrupted poll or read has
    // come round again.
    if (g_stopping.load()) return false;
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake_pipe[0], POLLIN, 0}};
    // Without a pipe only standard input is watched.
    const nfds_t np = g_wake_pipe[0] >= 0 ? 2 : 1;
    if (poll(p, np, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The wake byte is left in the pipe on purpose. The pipe stays readable, so any later wait
    // returns at once as well and cannot block after a stop.
    if (np == 2 && (p[1].revents & POLLIN) != 0) return false;
    // A hang-up or an error also leads to the read: bytes may still be waiting after the other end
    // closed, and read then reports the end with 0.
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    // An interrupted read, or a non-blocking input that has nothing after all, is no end of input;
    // the wait starts again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    g_pending.append(buf, static_cast<size_t>(n));
    return true;
  }
}

// The next input byte, or EOF.
int input_getc() {
  if (g_input != nullptr) return std::fgetc(g_input);
  if (g_pending.empty() && !fill_pending()) return EOF;
  // Through unsigned char, so that byte 0xFF becomes 255 and cannot be mistaken for EOF, which is
  // negative.
  const int c = static_cast<unsigned char>(g_pending.front());
  g_pending.erase(0, 1);
  return c;
}

// Cuts a line at its first zero byte: the line's text ends there, as a terminal's would.
void end_at_zero(std::string& line) {
  if (const size_t z = line.find('\0'); z != std::string::npos) {
    // The cut-off part is overwritten before the resize, because resize changes the length and
    // leaves the old bytes in memory; the line may be a password.
    OPENSSL_cleanse(line.data() + z, line.size() - z);
    line.resize(z);
  }
}

// A line up to a newline (a zero byte ends its text; the rest up to the newline is dropped):
// false when the input ended before any byte came.
bool input_line(std::string& line) {
  line.clear();
  // A line given back by print_message_and_read_confirmation comes before any new input. The swap
  // moves its text instead of copying it, and the reset makes sure it is delivered once only.
  if (g_unread) {
    line.swap(*g_unread);
    g_unread.reset();
    return true;
  }
  if (g_input == nullptr) {
    for (;;) {
      const size_t end = g_pending.find('\n');
      if (end != std::string::npos) {
        line = g_pending.substr(0, end);
        // Overwritten before the erase, which only shifts the later bytes down and could otherwise
        // leave parts of this line in the buffer. For "ab\ncd" end is 2: two bytes are wiped,
        // three are erased, and "cd" stays for the next call.
        OPENSSL_cleanse(g_pending.data(), end);
        g_pending.erase(0, end + 1);
        end_at_zero(line);
        return true;
      }
      if (!fill_pending()) {
        // False only when nothing is left at all. An empty line, by contrast, gives true with an
        // empty text, so callers can tell a bare newline from the end of input.
        if (g_pending.empty()) return false;
        line.swap(g_pending);  // a last line without its newline still counts
        g_pending.clear();
        end_at_zero(line);
        return true;
      }
    }
  }
  bool any = false;
  for (int c = input_getc(); c != EOF; c = input_getc()) {
    // Set for the newline too, so an empty line read from the stream also counts as a line.
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  end_at_zero(line);
  return any;
}

}  // namespace

// The stream stays the caller's; it is not closed here. Set it before cli_start, which decides
// from it whether the terminal path with line editing is used.
void mgmt_set_input(FILE* in) { g_input = in; }

bool mgmt_read_line(std::string& line) { return input_line(line); }

namespace {

// One password line of the shell's own input into `buffer`, the prompt shown first: nothing of it
// is printed, and the line is wiped wherever it was held.
int read_password_line(void*, char* buffer, size_t capacity, const char* prompt) {
  std::printf("%s", prompt);
  std::fflush(stdout);
  std::string typed;
  const bool got = input_line(typed);
  std::printf("\n");
  std::fflush(stdout);
  int rc = HIDE_STRING_READ_RET_SUCCESS;
  if (!got) {
    rc = HIDE_STRING_READ_RET_FAILURE;
  } else if (typed.size() >= capacity) {
    rc = HIDE_STRING_READ_RET_MAX_LEN_ERR;
  } else {
    std::memcpy(buffer, typed.data(), typed.size());
    buffer[typed.size()] = '\0';
  }
  // Reached on all three paths, so a refused or overlong line is wiped like an accepted one. The
  // function has no earlier return, and a new one would have to repeat this wipe.
  OPENSSL_cleanse(typed.data(), typed.size());
  return rc;
}

}  // namespace

int mgmt_read_password(char* buffer, uint32_t* out_len, const char* prompt, const char* confirm_prompt) {
  libcommand_after_password_prompt();
  // The hidden terminal prompt is used only when no test stream is set and standard input is a
  // terminal.
  if (g_input == nullptr && isatty(STDIN_FILENO) != 0)
    return read_and_verify_hidden_passwd(buffer, out_len, prompt, confirm_prompt);
  // Not a terminal: the lines are the shell's own input, whose bytes it may already hold.
  return read_and_verify_passwd_with(read_password_line, nullptr, buffer, out_len, prompt, confirm_prompt);
}

int read_confirmation_option(const char* prompt) {
  std::printf("%s", prompt != nullptr ? prompt : "\nRetry/Ignore/Abort?(R/I/A):");
  std::fflush(stdout);
  std::string typed;
  if (!input_line(typed)) return 'A';  // end of input: abort
  const std::string kept = typed.substr(0, 8);
  // A single character is returned as typed, without a check and with its case kept: "r" gives
  // 'r', which run_on_all_nodes does not take as 'R'. An empty line gives 0.
  if (typed.size() < 2) return typed.empty() ? 0 : static_cast<unsigned char>(typed[0]);
  // The words must match in case and length. The cut at eight characters makes one difference:
  // "rollBack" has exactly eight, so a longer word that begins with it still gives 'B', while
  // "Retrying" differs from "Retry" and gives 0.
  if (kept == "Retry") return 'R';
  if (kept == "Ignore") return 'I';
  if (kept == "Abort") return 'A';
  if (kept == "rollBack") return 'B';
  return 0;
}

int print_message_and_read_confirmation(const char* message) {
  if (message != nullptr) std::printf("%s", message);
  for (;;) {
    std::printf("\nDo you want to continue(y/n)?");
    std::fflush(stdout);
    std::string typed;
    // End of input, or no: the command is not run, and it counts as failed.
    if (!input_line(typed)) return note_result(1);
    // Two characters are enough to tell a lone "y" from a longer word. "yes" gives "ye", which
    // matches neither answer, and the same goes for "y" followed by a space.
    const std::string first = typed.substr(0, 2);
    if (first == "y" || first == "Y") return 0;
    if (first == "n" || first == "N") return note_result(1);
    if (!g_tty) {
      // A script that gives no answer here has its next command on this line: the command that
      // asked is refused and the line is read again as a command, so that the rest of the script
      // runs and the session ends with a failure.
      shell_error("Invalid option, please type 'y' or 'n'\n");
      // Moved, not copied, so only the one text remains. The next input_line call returns it, in
      // the normal course that of the read loop.
      g_unread = std::move(typed);
      return note_result(1);
    }
    std::printf("Invalid option, please type 'y' or 'n'\n");
  }
}

namespace {
// Set by note_result while a command runs; taken by the read loop after it.
std::atomic<bool> g_command_failed{false};
// The running total of failures. A command adds one at most, however many errors it reported, and
// each end-to-end channel that cannot be opened at start-up adds one as well.
std::atomic<int> g_failed_commands{0};
// Whether this thread is the read loop's while it runs a command (the keep-alive thread's reports
// fail no command).
thread_local bool t_running_command = false;
}  // namespace

int shell_error(const char* fmt, ...) {
  // Standard output is buffered while errors go out at once; without this flush an error could
  // appear ahead of the output that led to it.
  std::fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  // This is why many commands can return 0 after an error: the message alone makes them count as
  // failed. Messages from other threads, or from outside a command, leave the mark alone.
  if (t_running_command) g_command_failed.store(true);
  return n;
}

int32_t note_result(int32_t rc) {
  // Marks a failure without printing and hands the code back, so it can be used in a return
  // statement. Unlike shell_error it does not look at the calling thread; call it only for work
  // done by a command.
  if (rc != 0) g_command_failed.store(true);
  return rc;
}

int cli_failed_commands() { return g_failed_commands.load(); }

// Reads and clears in one atomic step, so a mark set by another thread in between is not lost.
bool cli_take_command_failure() { return g_command_failed.exchange(false); }

int32_t run_on_all_nodes(const fanout_spec& spec) {
  // Holds the result of the last server that was run, not the first failure. If server 0 fails and
  // is ignored and server 1 then succeeds, 0 is returned; the failure survives in
  // g_command_failed, where note_result put it.
  int32_t result = 0;
  // The default prompt offers Ignore. A command that brings its own prompt gets Retry and Abort
  // only, and 'I' is then answered as an invalid option.
  const bool ignore_allowed = spec.prompt == nullptr;
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = qyv_servers[i];
    if (s == nullptr) continue;
    if (!connected(s)) {
      shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
      // A disconnected server does not change `result`, so the failure is recorded here and the
      // remaining servers still get their turn.
      note_result(-1);
      continue;
    }
    // A server that fails and, retried, then succeeds fails nothing: what the command had failed
    // before this server is what stays.
    const bool failed_before = g_command_failed.load();
    for (;;) {
      result = spec.run(s);
      if (result == 0) {
        // Example: nothing had failed, this server fails once and note_result sets the mark, the
        // user types R and the second run gives 0. The mark goes back to false and the command
        // counts as successful. Had an earlier server failed, true would be put back instead.
        g_command_failed.store(failed_before);
        if (spec.success) spec.success(s);
        break;
      }
      note_result(result);
      if (spec.failure) spec.failure(s);
      int answer = 0;
      // Asks until an accepted answer comes. The end of input arrives here as 'A', which is what
      // keeps a script that has run out of lines from looping for ever.
      for (;;) {
        answer = read_confirmation_option(spec.prompt);
        if (answer == 'R' || answer == 'A' || (answer == 'I' && ignore_allowed)) break;
        std::printf("Invalid option\n");
      }
      // Abort leaves the later servers untouched, while what was done on earlier ones stays done.
      // The failing server's code is returned.
      if (answer == 'A') return result;
      if (answer == 'I') break;
      // The connection may have dropped during the failed run or while the prompt waited. With
      // this option set, a dead server is passed over instead of being run again; its failure
      // stays recorded and `result` keeps its code.
      if (spec.recheck_on_retry && !connected(s)) {
        shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
        break;
      }
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Command trees.

namespace {

// Nodes live until the commands are deleted (at quit, or the end of the loop). The store is never
// destroyed: a shutdown on a signal ends the process with the commands still registered, and the
// candidate lists hanging from the nodes must stay reachable until then.
std::deque<libcommand_node>& nodes() {
  static auto* store = new std::deque<libcommand_node>();
  return *store;
}
// The transparent std::less<> lets unregistered_command look up a string_view without building a
// string.
std::map<std::string, libcommand_node*, std::less<>> g_unregistered;
bool g_build_failed = false;

struct Registered {
  int mode;
  libcommand_node* first;
};
// The groups decide which delete function removes a tree, not the mode it is shown in: "server" is
// in g_server_cmds though it is registered for global mode, and "exit" is in g_global_cmds though
// it belongs to server mode.
std::vector<Registered> g_global_cmds, g_server_cmds, g_hsm_cmds;

// Trees link their nodes by plain pointers. A deque does not move its elements when it grows at
// the end, so these pointers stay valid while more nodes are added; a vector would break them.
libcommand_node* new_node() { return &nodes().emplace_back(); }
libcommand_node* const kNoAlt = &libcommand_no_alt;

void check(int rc, const char* what) {
  if (rc != 0) {
    shell_error("Unable to add command, '%s'\n", what);
    // Building goes on after a failure, so the tree builders can nest their calls without testing
    // each one. The flag keeps the outcome, and add_exit_command reads it.
    g_build_failed = true;
  }
}

libcommand_node* end_node(libcommand_end_fn fn) {
  libcommand_node* n = new_node();
  check(libcommand_build_end_command(n, fn), "<cr>");
  return n;
}

libcommand_node* keyword(const char* name, const char* help, libcommand_show_fn show, libcommand_node* next,
                         libcommand_node* alt = kNoAlt) {
  // `next` is the node for the word after this one and `alt` the node to try instead of it. Both
  // must exist already, so trees are built from the end node backwards to the keyword.
  libcommand_node* n = new_node();
  check(libcommand_build_token_command(n, next, alt, name, help, show), name);
  return n;
}

using ArgBuilder = int (*)(libcommand_node*, libcommand_node*, libcommand_node*, const char*, const char*,
                           libcommand_convert_fn, void*, int32_t);

libcommand_node* argument(ArgBuilder build, const char* name, const char* help, int32_t slot, libcommand_node* next,
                          libcommand_node* alt = kNoAlt, libcommand_convert_fn convert = nullptr,
                          void* user_data = nullptr) {
  libcommand_node* n = new_node();
  // `slot` is the number under which the end function finds the value, as help_cmd_end_func does
  // with slot 1. It is independent of the position on the line, so a changed slot needs the same
  // change in the end function.
  check(build(n, next, alt, name, help, convert, user_data, slot), name);
  return n;
}

int register_in(std::vector<Registered>& group, std::initializer_list<int> modes, libcommand_node* first,
                const char* what) {
  for (int mode : modes) {
    const int rc = libcommand_add_command(mode, first);
    if (rc != 0) {
      shell_error("Unable to add command, '%s'\n", what);
      return rc;
    }
    // Recorded only after the library took the tree, and once per mode, since one tree may serve
    // both modes. If the second mode fails, the first is already in the group and delete_group
    // will still remove it.
    group.push_back({mode, first});
  }
  return 0;
}

void delete_group(std::vector<Registered>& group) {
  // The library is given the node pointer, so the nodes must still be alive here;
  // delete_all_commands empties the node store only after all groups.
  for (const Registered& r : group) libcommand_del_command(r.mode, r.first);
  group.clear();
}

// The arguments of loginHSM, createUser and changePswd: user type, user name, password, then
// optionally "-2fa" and the authentication-data file.
libcommand_node* user_password_args(const char* type_help, libcommand_end_fn fn) {
  // One end node serves as the way out at two points. With `e` as alternative of the fourth and
  // fifth words, "loginHSM CO name word" is complete after the password, and two more words fill
  // slots 4 and 5. The first three words have no alternative and must be given.
  libcommand_node* e = end_node(fn);
  libcommand_node* file =
      argument(libcommand_build_string_command, "<AUTHDATA_FILE>", "(Optional) Authdata file for ZXO 2FA", 5, e, e);
  libcommand_node* twofa =
      argument(libcommand_build_string_command, "<ZXO_2FA>", "(Optional) Enable ZXO 2FA", 4, file, e);
  libcommand_node* pw = argument(libcommand_build_string_command, "<PASSWORD>", "Password", 3, twofa);
  libcommand_node* user = argument(libcommand_build_string_command, "<USER>", "Username", 2, pw);
  return argument(libcommand_build_string_command, "<USERTYPE>", type_help, 1, user);
}

// add_server_command: server (global mode), reconnect (server mode).
int add_server_command() {
  libcommand_node* id = argument(libcommand_build_uint32_command, "ID", "Server/Node ID", 1, end_node(server_cmd_end_func));
  if (int rc = register_in(g_server_cmds, {kGlobalMode}, keyword("server", "Move to server mode", nullptr, id), "server")) {
    return rc;
  }
  libcommand_node* recon = keyword("reconnect", "Reconnect to the disconnected server", show_recon,
                                   end_node(server_reconnect_cmd_end_func));
  return register_in(g_server_cmds, {kServerMode}, recon, "reconnect");
}

// The trees registered in no mode; their actions come with the commands they belong to.
void build_unregistered_trees() {
  // Drops entries from an earlier registration, whose pointers would refer to old nodes.
  g_unregistered.clear();
  {
    libcommand_node* e = end_node(inithsm_cmd_end_func);
    libcommand_node* au = argument(libcommand_build_string_command, "<0/1>", "Choose to create AU", 5, e);
    libcommand_node* pw = argument(libcommand_build_string_command, "<PASSWORD>", "PCO user Password", 3, au);
    libcommand_node* user = argument(libcommand_build_string_command, "<USER>", "PCO Username to create", 2, pw);
    libcommand_node* file = argument(libcommand_build_string_command, "<FILE>", "HSM Base Confiuration File", 1, user,
                                     kNoAlt, verify_file);
    g_unregistered["initHSM"] = keyword("initHSM", "Initialize the HSM", show_check_inithsm, file);
  }
  g_unregistered["zeroizeHSM"] =
      keyword("zeroizeHSM", "Zeroize the HSM", show_check_zeroize, end_node(zeroizehsm_cmd_end_func));
  {
    libcommand_node* type = argument(libcommand_build_string_command, "<1/2/4/8/16/32/64>", "Certificate type", 2,
                                     end_node(getcert_end_cmd_func));
    libcommand_node* file = argument(libcommand_build_string_command, "<FILE NAME>", "File name", 1, type);
    g_unregistered["getCert"] = keyword("getCert", "get Certificate", show_check, file);
  }
  {
    libcommand_node* file =
        argument(libcommand_build_string_command, "<FILE NAME>", "File name", 1, end_node(getcertreq_end_cmd_func));
    g_unregistered["getCertReq"] = keyword("getCertReq", "get Certificate Signing Req", show_check, file);
  }
  {
    libcommand_node* type =
        argument(libcommand_build_string_command, "<4/8>", "Certificate type", 2, end_node(storecert_end_cmd_func));
    libcommand_node* file =
        argument(libcommand_build_string_command, "<FILE NAME>", "File name", 1, type, kNoAlt, verify_file);
    g_unregistered["storeCert"] = keyword("storeCert", "store Certificate", show_check, file);
  }
  static const char kKbk[] = "KBK_USING_PRE_SHARED_KEYS - 2, KBK_WRAP_CERT_AUTH_DERIVED_KEY - 3";
  for (const auto& [name, help, dir_help] :
       {std::tuple{"backupPartition", "Take backup of pHSM", "Directory for Backup"},
        std::tuple{"restorePartition", "Restore backup to pHSM", "Directory with Backup"}}) {
    libcommand_node* kbk = argument(libcommand_build_uint32_command, "<2/3>", kKbk, 2,
                                    end_node(std::string_view(name) == "backupPartition" ? backup_partition_end_cmd_func
                                                                                       : restore_partition_end_cmd_func));
    libcommand_node* dir = argument(libcommand_build_string_command, "<DIR>", dir_help, 1, kbk, kNoAlt, verify_file);
    g_unregistered[name] = keyword(name, help, show_check_unencrypted, dir);
  }
  {
    libcommand_node* target = argument(libcommand_build_uint32_command, "<CLONE TARGET SERVER ID>",
                                       "Clone Target Server/pHSM ID", 2, end_node(clone_end_cmd_func));
    g_unregistered["clone"] = keyword("clone", "Clone from one pHSM to another pHSM", show_check_unencrypted, target);
  }
  {
    libcommand_node* id =
        argument(libcommand_build_uint32_command, "<NODE ID>", "Node ID", 2, end_node(set_node_id_end_cmd_func));
    g_unregistered["setnodeID"] = keyword("setnodeID", "set node ID on a pHSM", show_check_setnodeid, id);
  }
  {
    libcommand_node* e = end_node(getuserdiffmap_end_func);
    libcommand_node* dump =
        argument(libcommand_build_string_command, "<DUMP FILE>", "Dump output to this file", 3, e, e);
    libcommand_node* user = argument(libcommand_build_int32_command, "<USER ID>", "User Id (0 for all)", 1, dump);
    g_unregistered["getUserDiffMap"] = keyword("getUserDiffMap", "get User Differential Map", show_check_unencrypted, user);
  }
}

constexpr const char* kCoServices =
    "   <SERVICE NO>     -  Service Number\n1 - BACKUP_BY_CO\n2 - CLONING\n3 - USER_MGMT\n4 - MISC_CO\n";
constexpr const char* kAllServices =
    "   <SERVICE NO>     -  Service Number\n1 - BACKUP_BY_CO\n2 - CLONING\n3 - USER_MGMT\n4 - MISC_CO\n5 - "
    "USE_KEY\n6 - MANAGE_KEY\n";
constexpr const char* kSetAttributeIdHelp =
    "Specifies the attribute to set\n\tOBJ_ATTR_LABEL\t\t=\t3\n\tOBJ_ATTR_ENCRYPT\t=\t260\n\tOBJ_ATTR_DECRYPT\t=\t261\n\t"
    "OBJ_ATTR_WRAP\t\t=\t262\n\tOBJ_ATTR_UNWRAP\t\t=\t263";

// These three helpers differ only in the value type of the slot. They attach no converter; an
// argument that needs one, such as a file to be checked, calls argument() directly.
libcommand_node* str_arg(const char* name, const char* help, int32_t slot, libcommand_node* next,
                         libcommand_node* alt = kNoAlt) {
  return argument(libcommand_build_string_command, name, help, slot, next, alt);
}
libcommand_node* u32_arg(const char* name, const char* help, int32_t slot, libcommand_node* next,
                         libcommand_node* alt = kNoAlt) {
  return argument(libcommand_build_uint32_command, name, help, slot, next, alt);
}
libcommand_node* u64_arg(const char* name, const char* help, int32_t slot, libcommand_node* next,
                         libcommand_node* alt = kNoAlt) {
  return argument(libcommand_build_uint64_command, name, help, slot, next, alt);
}

// The key commands' rows from findAllKeys to getKeyDiffMap (changePswd sits between storeFixedKey
// and setMValue).
int add_key_commands_first(std::initializer_list<int> both) {
  {
    libcommand_node* e = end_node(findallkeys_end_cmd_func);
    libcommand_node* dump = str_arg("<DUMP FILE>", "Dump output to this file", 3, e, e);
    // The slots do not follow the order of the words. "findAllKeys 0 1 out.txt" puts the user 0 in
    // slot 1, the hash choice 1 in slot 4 and the file name in slot 3.
    libcommand_node* hash = u32_arg("<0/1>", "Dump key hash as well?", 4, dump);
    libcommand_node* user = u32_arg("<USER ID>", "User Id (0 for default)", 1, hash);
    if (int rc = register_in(g_hsm_cmds, both, keyword("findAllKeys", "find all keys", show_check_unencrypted, user),
                             "findAllKeys")) {
      return rc;
    }
  }
  {
    libcommand_node* file = argument(libcommand_build_string_command, "<FILE NAME>", "File name", 1,
                                     end_node(storefixedkey_end_cmd_func), kNoAlt, verify_file);
    if (int rc = register_in(g_hsm_cmds, both,
                             keyword("storeFixedKey", "Store Fixed Key for the Partition", show_check_unencrypted, file),
                             "storeFixedKey")) {
      return rc;
    }
  }
  return 0;
}

int add_key_commands_second(std::initializer_list<int> both) {
  {
    libcommand_node* m = u32_arg("<M Value>", "M Value to be Set", 2, end_node(set_m_val_end_cmd_func));
    libcommand_node* svc = u32_arg(kCoServices, "", 1, m);
    if (int rc = register_in(g_hsm_cmds, both,
                             keyword("setMValue", "set mValue for a CO service", show_check_unencrypted, svc),
                             "setMValue")) {
      return rc;
    }
  }
  {
    libcommand_node* svc = u32_arg(kCoServices, "", 1, end_node(get_m_val_end_cmd_func));
    if (int rc = register_in(g_hsm_cmds, both,
                             keyword("getMValue", "get mValue for a CO service", show_check_unencrypted, svc),
                             "getMValue")) {
      return rc;
    }
  }
  {
    libcommand_node* e = end_node(getkeyinfo_end_func);
    libcommand_node* dump = str_arg("<DUMP FILE>", "Dump output to this file", 3, e, e);
    // The end node is the alternative here, so the tree also accepts the command without a key
    // handle, and the end function has to cope with an empty slot 2.
    libcommand_node* key = u64_arg("<KEY HANDLE>", "Key handle", 2, dump, e);
    if (int rc = register_in(g_hsm_cmds, both, keyword("getKeyInfo", "get Key infomation", show_check_unencrypted, key),
                             "getKeyInfo")) {
      return rc;
    }
  }
  {
    libcommand_node* e = end_node(server_getkeydiffmap_end_func);
    libcommand_node* dump = str_arg("<DUMP FILE>", "Dump output to this file", 3, e, e);
    libcommand_node* key = u64_arg("<KEY HANDLE>", "Key handle (optional, '0' for all keys)", 2, dump);
    libcommand_node* user = u32_arg("<USER ID>", "User Id (0 for default)", 1, key);
    // Registered for server mode only. Global mode has its own tree under the same name in
    // add_global_mode_commands, with the source server as an additional first word.
    if (int rc = register_in(g_hsm_cmds, {kServerMode},
                             keyword("getKeyDiffMap", "get Key Differential Map", show_check_unencrypted, user),
                             "getKeyDiffMap")) {
      return rc;
    }
  }
  return 0;
}

// The attribute, sharing and syncKey rows (setAttribute to syncKey).
int add_attribute_commands() {
  const std::initializer_list<int> both = {kGlobalMode, kServerMode};
  {
    libcommand_node* value = str_arg("<string/bool>", "Attribute value to set", 3, end_node(setattribute_cmd_end_func));
    libcommand_node* id = u32_arg("<ATTRIBUTE ID>", kSetAttributeIdHelp, 2, value);
    libcommand_node* key = u64_arg("<Key Handle>", "Object handle", 1, id);
    if (int rc = register_in(g_hsm_cmds, both,
                             keyword("setAttribute", "Sets an attribute of an object", show_check_unencrypted, key),
                             "setAttribute")) {
      return rc;
    }
  }
  {
    libcommand_node* e = end_node(getattribute_cmd_end_func);
    libcommand_node* file = str_arg("[FileName]", "DUMP the output to this file(Optional)", 3, e, e);
    libcommand_node* id = u32_arg("<ATTRIBUTE ID>",
                                  "Specifies the attribute to get(run listAttributes to see a list attribute values)", 2,
                                  file);
    libcommand_node* key = u64_arg("<Key Handle>", "Object handle", 1, id);
    if (int rc = register_in(g_hsm_cmds, both,
                             keyword("getAttribute", "get attribute of an object", show_check_unencrypted, key),
                             "getAttribute")) {
      return rc;
    }
  }
  if (int rc = register_in(g_hsm_cmds, both,
                           keyword("listAttributes", "list possible attribute values for getAttribute",
                                   show_check_unencrypted, end_node(listattributes_cmd_end_func)),
                           "listAttributes")) {
    return rc;
  }
  {
    // The 1 or 0 arrives as text, not as a number, because the argument is a string; the list of
    // users in slot 2 is a string too, as it may hold several ids separated by commas.
    libcommand_node* flag = str_arg("<bool>", "Boolean 1/0 to share/unshare key", 3, end_node(sharekey_cmd_end_func));
    libcommand_node* users =
        str_arg("<USER ID>", "Specifies the list of users to share/unshare with (separated by ,)", 2, flag);
    libcommand_node* key = u64_arg("<Key Handle>", "Object handle to share/unshare", 1, users);
    if (int rc = register_in(g_hsm_cmds, both,
                             keyword("shareKey", "Share a key specifying a key handle", show_check_unencrypted, key),
                             "shareKey")) {
      return rc;
    }
  }
  {
    libcommand_node* dest = u32_arg("<SERVER ID>", "Destination server id", 5, end_node(synckey_cmd_end_func));
    libcommand_node* key = u64_arg("<Key Handle>", "Key Handle to sync", 2, dest);
    if (int rc = register_in(g_hsm_cmds, {kServerMode},
                             keyword("syncKey", "Sync a key from one server to another", show_check_unencrypted, key),
                             "syncKey")) {
      return rc;
    }
  }
  return 0;
}

// The quorum rows (getToken to setTokenTimeout).
int add_quorum_commands(std::initializer_list<int> both) {
  {
    libcommand_node* e = end_node(gettoken_cmd_end_func);
    libcommand_node* flags = u32_arg("<FLAGS>", "FLAGS", 5, e);
    // Leads on to the number in slot 5; its alternative, the end node, lets the line stop here.
    libcommand_node* flags_kw = keyword("-flags", "extra flags\n4 - RECREATE_IF_TOKEN_TIMEOUT\n", show_check, flags, e);
    // The key and the "-flags" part are independently optional. After the token file, a number
    // fills slot 4 and leads to "-flags"; if "-flags" comes straight away, the key node is passed
    // over through its alternative; and through that of the keyword the line may end at once.
    libcommand_node* key = u64_arg("<KEY> (for CU Service only)", "Key", 4, flags_kw, flags_kw);
    libcommand_node* file = str_arg("<TOKEN FILE>", "Token File Name", 3, key);
    libcommand_node* user = str_arg("<USER NAME>", "User Name", 2, file);
    libcommand_node* svc = u32_arg(kAllServices, "", 1, user);
    if (int rc = register_in(g_hsm_cmds, both,
                             keyword("getToken", "Initiate an MxN service and get Token", show_check_unencrypted, svc),
                             "getToken")) {
      return rc;
    }
  }
  {
    libcommand_node* file = str_arg("<TOKEN FILE>", "Token File Name", 1, end_node(approvetoken_cmd_end_func));
    if (int rc = register_in(g_hsm_cmds, both,
                             keyword("approveToken", "Approves an MxN protected service identified by Token",
                                     show_check_unencrypted, file),
                             "approveToken")) {
      return rc;
    }
  }
  {
    // Static, because the nodes keep these pointers after this function has returned. They are
    // arrays of plain char since the user-data parameter is a non-const void pointer.
    static char file_tag[] = "file";
    static char flags_tag[] = "flags";
    libcommand_node* e = end_node(deltoken_cmd_end_func);
    libcommand_node* flags =
        argument(libcommand_build_uint32_command,
                 "   <FLAGS>     -  flags\n2 - DELETE_ALL_PARTN_TOKENS\n4 - DELETE_ALL_USER_TOKENS\n", "", 2, e, kNoAlt,
                 test_flags, flags_tag);
    // The file node must come first with the flags as its alternative. test_file sets or clears
    // g_numeric_file, and test_flags relies on that value for the same word.
    libcommand_node* file =
        argument(libcommand_build_string_command, "<TOKEN FILE>", "Token File Name", 1, e, flags, test_file, file_tag);
    if (int rc = register_in(g_hsm_cmds, both,
                             keyword("delToken", "delete one or more  mofn tokens", show_check_unencrypted, file),
                             "delToken")) {
      return rc;
    }
  }
  if (int rc = register_in(g_hsm_cmds, both,
                           keyword("listTokens", "lists all tokens", show_check_unencrypted,
                                   end_node(listtoken_cmd_end_func)),
                           "listTokens")) {
    return rc;
  }
  {
    libcommand_node* file = str_arg("<KEY FILE>", "Key File", 4, end_node(reg_mofn_pubkey_cmd_end_func));
    libcommand_node* user = str_arg("<USER NAME>", "User Name", 3, file);
    libcommand_node* tag = str_arg("<AUTH TAG>", "Auth Tag", 2, user);
    libcommand_node* type = str_arg("<USER TYPE>", "User Type", 1, tag);
    if (int rc = register_in(g_hsm_cmds, both,
                             keyword("registerMofnPubKey", "Register user's MofN public key", show_check_unencrypted, type),
                             "registerMofnPubKey")) {
      return rc;
    }
  }
  {
    libcommand_node* key = str_arg("<PublicKey>", "RSA 2K Public Key File Path", 5, end_node(reg_quorum_pubkey_cmd_end_func));
    libcommand_node* user = str_arg("<UserName>", "Name of the user", 4, key);
    libcommand_node* signed_token =
        str_arg("<SignedRegistrationToken>", "Signed Registration Token File Path", 3, user);
    libcommand_node* token = str_arg("<RegistrationToken>", "Registration Token File Path", 2, signed_token);
    libcommand_node* type = str_arg("<USER TYPE>", "User Type", 1, token);
    if (int rc = register_in(g_hsm_cmds, both,
                             keyword("registerQuorumPubKey", "Register user's MofN public key", show_check_unencrypted,
                                     type),
                             "registerQuorumPubKey")) {
      return rc;
    }
  }
  if (int rc = register_in(g_hsm_cmds, both,
                           keyword("getTokenTimeout", "get token timeouts", show_check_unencrypted,
                                   end_node(gettokentimeout_cmd_end_func)),
                           "getTokenTimeout")) {
    return rc;
  }
  {
    libcommand_node* e = end_node(settokentimeout_cmd_end_func);
    libcommand_node* approval = u32_arg("<approval timeout>", "in secs", 2, e);
    libcommand_node* a_kw = keyword("-a", "<approval timeout>", show_check, approval, e);
    // Both parts are optional: "setTokenTimeout 300 -a 600" fills slots 1 and 2, "setTokenTimeout
    // -a 600" only slot 2. The end function has to find out which slots were filled.
    libcommand_node* creation = u32_arg("<creation timeout>", "in secs", 1, a_kw, a_kw);
    if (int rc = register_in(g_hsm_cmds, both,
                             keyword("setTokenTimeout", "set token timeouts", show_check_unencrypted, creation),
                             "setTokenTimeout")) {
      return rc;
    }
  }
  return 0;
}

// add_server_HSM_commands: the rows of the command table from help to enable_e2e, in order. Rows
// whose commands are not built yet are added here, at their place, with their commands.
int add_server_HSM_commands() {
  const std::initializer_list<int> both = {kServerMode, kGlobalMode};
  {
    libcommand_node* e = end_node(help_cmd_end_func);
    libcommand_node* word = argument(libcommand_build_string_command, "<command>", "Command name", 1, e);
    // Makes the word optional: a bare "help" goes to the end node with slot 1 empty, and
    // help_cmd_end_func then lists the commands.
    word->alt = e;
    if (int rc = register_in(g_hsm_cmds, both, keyword("help", "syntax of commands", nullptr, word), "help")) return rc;
  }
  if (int rc = register_in(g_hsm_cmds, both,
                           keyword("getHSMInfo", "Get HSM information", show_check, end_node(gethsminfo_cmd_end_func)),
                           "getHSMInfo")) {
    return rc;
  }
  struct UserCommandRow {
    const char* name;
    const char* help;
    const char* type_help;  // null: no arguments
    libcommand_show_fn show;
    libcommand_end_fn fn;
  };
  static constexpr UserCommandRow kUserRows[] = {
      {"loginHSM", "Login the HSM", "User Type (ex: CO, CU, PO/preCO/PRECO)", show_check, loginhsm_cmd_end_func},
      {"logoutHSM", "Log out of the HSM", nullptr, show_check, logout_cmd_end_func},
      {"createUser", "create a User", "User Type (ex: CO, CU)", show_check_unencrypted, createuser_cmd_end_func}};
  for (const UserCommandRow& r : kUserRows) {
    libcommand_node* first = keyword(r.name, r.help, r.show,
                                     r.type_help != nullptr ? user_password_args(r.type_help, r.fn) : end_node(r.fn));
    const char* name = r.name;
    if (int rc = register_in(g_hsm_cmds, both, first, name)) return rc;
  }
  {
    libcommand_node* user = argument(libcommand_build_string_command, "<USER>", "Username", 2,
                                     end_node(deleteuser_cmd_end_func));
    // The user type is the first word but lies in slot 4, and the user name after it in slot 2.
    // createUser, with its type in slot 1, is different, so the two end functions cannot share
    // their slot numbers.
    libcommand_node* type = argument(libcommand_build_string_command, "<USERTYPE>", "User Type (ex: CO, CU)", 4, user);
    if (int rc = register_in(g_hsm_cmds, both, keyword("deleteUser", "Delete a user", show_check_unencrypted, type),
                             "deleteUser")) {
      return rc;
    }
  }
  if (int rc = register_in(g_hsm_cmds, both,
                           keyword("listUsers", "List of users in the current partion", show_check,
                                   end_node(listusers_end_cmd_func)),
                           "listUsers")) {
    return rc;
  }
  if (int rc = register_in(g_hsm_cmds, {kServerMode},
                           keyword("closeSession", "Close the current session", show_check_sessions,
                                   end_node(closesess_end_cmd_func)),
                           "closeSession")) {
    return rc;
  }
  if (int rc = register_in(g_hsm_cmds, {kServerMode},
                           keyword("getPartitionInfo", "Get Partition Information", show_check,
                                   end_node(getpartinfo_end_cmd_func)),
                           "getPartitionInfo")) {
    return rc;
  }
  if (int rc = add_key_commands_first(both)) return rc;
  if (int rc = register_in(g_hsm_cmds, both,
                           keyword("changePswd", "change password of a user", show_check_unencrypted,
                                   user_password_args("User Type (ex: CO, CU, preCO/PRECO)", change_passwd_end_func)),
                           "changePswd")) {
    return rc;
  }
  if (int rc = add_key_commands_second(both)) return rc;
  if (int rc = register_in(g_hsm_cmds, {kServerMode},
                           keyword("getClusterInfo", "get Cluster infomation", show_check_generic,
                                   end_node(server_getclusterinfo_end_func)),
                           "getClusterInfo")) {
    return rc;
  }
  if (int rc = register_in(g_hsm_cmds, {kServerMode},
                           keyword("generateKEK", "Generate Key Encryption Key", show_check_unencrypted,
                                   end_node(generatekek_cmd_end_func)),
                           "generateKEK")) {
    return rc;
  }
  if (int rc = add_attribute_commands()) return rc;
  {
    libcommand_node* dst = argument(libcommand_build_uint32_command, "<SERVER ID>", "Destination server id", 5,
                                    end_node(syncuser_cmd_end_func));
    libcommand_node* id = argument(libcommand_build_uint64_command, "<User ID>", "User ID to sync", 1, dst);
    if (int rc = register_in(g_hsm_cmds, {kServerMode},
                             keyword("syncUser", "Sync a user from one server to another", show_check_unencrypted, id),
                             "syncUser")) {
      return rc;
    }
  }
  if (int rc = add_quorum_commands(both)) return rc;
  if (int rc = register_in(g_hsm_cmds, both,
                           keyword("enable_e2e", "Enable End to End encryption on this server", nullptr,
                                   end_node(enable_e2e_cmd_end_func)),
                           "enable_e2e")) {
    return rc;
  }
  // Reached only if all rows above were registered. After an earlier failure the map is not
  // filled, and unregistered_command finds no tree.
  build_unregistered_trees();
  return 0;
}

}  // namespace

int add_exit_command() {
  libcommand_node* n = keyword("exit", "Exit from the current mode", nullptr, end_node(exit_cmd_fun));
  // Tests whether building worked as well as adding. As "exit" is the first tree built after the
  // flag was cleared, a failure here concerns its own two nodes.
  if (g_build_failed) {
    shell_error("Unable to add command, 'exit'\n");
    return 1;
  }
  const int rc = libcommand_add_command(kServerMode, n);
  if (rc != 0) {
    shell_error("Unable to add command, 'exit'\n");
    return rc;
  }
  g_global_cmds.push_back({kServerMode, n});
  return 0;
}

int add_quit_command() {
  return register_in(g_global_cmds, {kGlobalMode}, keyword("quit", "Quit from the application", nullptr,
                                                           end_node(quit_cmd_fun)),
                     "quit");
}

int add_global_mode_commands() {
  // info server [ID]
  libcommand_node* e = end_node(info_server_cmd_end_func);
  // The ID is optional, with the end node as its alternative: "info server" leaves slot 1 empty,
  // "info server 1" fills it.
  libcommand_node* id = argument(libcommand_build_uint32_command, "ID", "Server ID", 1, e, e);
  libcommand_node* srv = keyword("server", "Server information", nullptr, id);
  if (int rc = register_in(g_global_cmds, {kGlobalMode}, keyword("info", "Information of servers", nullptr, srv), "info")) {
    return rc;
  }
  // getClusterInfo [SERVER ID]; getKeyDiffMap <ID> <USER ID> <KEY HANDLE> [DUMP FILE].
  libcommand_node* ce = end_node(global_getclusterinfo_end_func);
  libcommand_node* cid = argument(libcommand_build_uint32_command, "<SERVER ID>",
                                  "Server ID to fectch cluster info from(optional)", 1, ce, ce);
  if (int rc = register_in(g_global_cmds, {kGlobalMode},
                           keyword("getClusterInfo", "get Cluster infomation", nullptr, cid, ce), "getClusterInfo")) {
    return rc;
  }
  libcommand_node* me = end_node(global_getkeydiffmap_end_func);
  // The source server takes slot 1, so user, key and file lie in slots 2, 3 and 4. The server-mode
  // tree has them in 1, 2 and 3, which is why each form has its own end function.
  libcommand_node* dump = argument(libcommand_build_string_command, "<DUMP FILE>", "Dump output to this file", 4, me, me);
  libcommand_node* key = argument(libcommand_build_uint64_command, "<KEY HANDLE>",
                                  "Key handle (optional, '0' for all keys)", 3, dump);
  libcommand_node* user = argument(libcommand_build_uint32_command, "<USER ID>", "User Id (0 for default)", 2, key);
  libcommand_node* source = argument(libcommand_build_uint32_command, "<ID>", "Source server Id", 1, user);
  return register_in(g_global_cmds, {kGlobalMode}, keyword("getKeyDiffMap", "get Key Differential Map", nullptr, source),
                     "getKeyDiffMap");
}

int add_server_mode_commands() {
  if (int rc = add_server_command()) return rc;
  return add_server_HSM_commands();
}

void del_global_mode_commands() { delete_group(g_global_cmds); }
void del_server_mode_commands() { delete_group(g_server_cmds); }
void del_HSM_commands() { delete_group(g_hsm_cmds); }

int register_all_commands() {
  // Cleared first, so that a failed earlier registration does not make this one fail.
  g_build_failed = false;
  if (int rc = add_exit_command()) return rc;
  if (int rc = add_quit_command()) return rc;
  // Stops at the first group that fails and returns its code. What was registered by then stays in
  // the groups, and delete_all_commands can remove it.
  if (int rc = add_global_mode_commands()) return rc;
  return add_server_mode_commands();
}

void delete_all_commands() {
  // The order matters: the library has to let go of the trees, and the map of its pointers, before
  // the nodes they refer to are destroyed.
  del_global_mode_commands();
  del_server_mode_commands();
  del_HSM_commands();
  g_unregistered.clear();
  nodes().clear();
}

libcommand_node* unregistered_command(const char* name) {
  // The pointer belongs to the node store and is valid until delete_all_commands runs. Null means
  // that no tree is stored under this name.
  auto it = g_unregistered.find(std::string_view(name != nullptr ? name : ""));
  return it != g_unregistered.end() ? it->second : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The read loop.

void cli_restore_terminal() {
  // The saved settings are valid only when g_tty is set, since that requires tcgetattr to have
  // succeeded. For other input there is nothing to put back.
  if (g_tty) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
}

int cli_start() {
  // Made before anything can wait for input, so that cli_stop has a way to end the first wait.
  if (!make_wake_pipe()) return -1;
  if (const int rc = libcommand_initialize(kGlobalMode)) {
    shell_error("libcommand_initialize mode failed\n");
    return rc;
  }
  rl_attempted_completion_function = libcommand_completion_function;
  register_all_commands();
  libcommand_use_history(100);
  libcommand_set_prompt(kGlobalPromptText);
  // Not simply true: a stop that arrived during start-up must not be overwritten. The loop below
  // and the read loop are then both skipped and the clean-up at the end still runs.
  g_run.store(!g_stopping.load());
  for (int i = 0; g_run.load() && i < num_servers && i < kMgmtMaxServers; ++i) {
    // A server whose channel cannot be opened does not end the shell. It adds a failure to the
    // total, and show_check keeps hiding commands in its server mode unless it runs unencrypted.
    if (mgmt_server* s = qyv_servers[i]; s != nullptr && openEncryptedSession(s) != 0) {
      shell_error("Enabling E2E failed\n");
      g_failed_commands.fetch_add(1);
    }
  }
  // A terminal gets libedit's line editing, completion and history; other input is read as lines.
  g_tty = g_input == nullptr && isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &g_saved_termios) == 0;
  // The caller must hold this lock on entry, because the loop begins by unlocking it, and it is
  // held again on return. It is free only while the shell waits for a line, so other users of the
  // lock get their turn then and not in the middle of a command.
  std::mutex& cmd = mgmt_command_lock();
  std::string line;
  while (g_run.load()) {
    bool got = false;
    if (g_tty) {
      // Copied while the lock is still held, because readline uses the text after the lock has
      // been given up.
      const std::string prompt = libcommand_get_prompt();
      cmd.unlock();
      char* l = readline(prompt.c_str());
      cmd.lock();
      got = l != nullptr;
      if (got) line = l;
      std::free(l);
    } else {
      std::printf("%s", libcommand_get_prompt());
      std::fflush(stdout);
      cmd.unlock();
      got = input_line(line);
      cmd.lock();
    }
    // After a stop the line may be a partial one, so it is not executed even if some text came.
    if (!got || g_stopping.load()) break;  // end of input: as quit
    if (!line.empty()) {
      // Drops marks left from before this command, for instance by a note_result call outside any
      // command.
      g_command_failed.store(false);
      t_running_command = true;
      const int rc = libcommand_execute_command(line.c_str());
      t_running_command = false;
      // The mark is taken first, so it is cleared even if the return code alone would show the
      // failure. Either sign counts, and the two together count once.
      if (cli_take_command_failure() || rc != 0) g_failed_commands.fetch_add(1);
    }
    // The line may contain a password given as an argument, so it is overwritten before the next
    // one is read.
    OPENSSL_cleanse(line.data(), line.size());
    std::fflush(stdout);
  }
  g_run.store(false);
  // The trees are removed while the command library is still initialised, since the removal calls
  // into it.
  delete_all_commands();
  libcommand_deinitialize();
  return 0;
}

void cli_stop() {
  // Set before the byte is written, so that the loop, once woken, finds the flag and leaves
  // without running what it has read.
  g_stopping.store(true);
  g_run.store(false);
  // The byte ends a poll without time-out in fill_pending, which would otherwise go on until input
  // arrives. Before cli_start has made the pipe there is no such wait to end.
  if (g_wake_pipe[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = write(g_wake_pipe[1], &b, 1);
  }
  keepalive_stop();
}
