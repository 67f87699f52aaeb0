// User commands: login and logout, creation, password change and deletion on one server or all of
// them; user listing, the user differential map and user synchronisation.
#include "mgmt/mgmt_users.h"

#include <endian.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_keys.h"
#include "mgmt/mgmt_openssl.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_scard.h"
#include "mgmt_internal.h"
#include "orv/bytes.h"
#include "vorlin/vorlin_backup.h"
#include "vorlin/vorlin_files.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_opcodes.h"
#include "mgmt/mgmt_report.h"

using mgmt::detail::server_name;

// Assigned after a successful login on a single selected server: true when the user name begins
// with the six-character prefix tested in loginhsm_cmd_end_func. A failed login, or one sent to
// all servers, leaves the previous value in place.
bool dfl_lgn = false;

namespace {

constexpr uint32_t kCryptoUser = 1;
constexpr uint32_t kCryptoOfficer = 2;
constexpr uint32_t kApplianceUser = 5;
// Both "PO" and "preCO" lead to this number. Login and creation skip the partition query and the
// second factor for it.
constexpr uint32_t kPreOfficer = 6;
// Last argument of do_extractObject and do_insertObject in the masked user transfer. It equals
// kCryptoUser but does not come from user_type_of.
constexpr uint32_t kMaskedUser = 1;
// Bytes offered to the extraction in user_sync_by_node, and the upper bound on what is handed to
// the insertion.
constexpr uint32_t kSyncBuffer = 6000;
// Most entries requested in one listing call; the page buffer in get_user_list is sized from it.
constexpr uint32_t kPageMax = 200;

// Lets second_factor hold the parsed key in a unique_ptr, so each return after the key is parsed
// releases it.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Accepts null. The flag is read afresh on each call, which is how the retry loop in
// delete_user_on_all_nodes notices a connection that dropped between two attempts.
bool connected(const mgmt_server* s) { return s != nullptr && s->connected.load() != 0; }

// The user type a command's word names (0: none it accepts). Every command takes "CU" and "CO";
// `pre` adds "preCO"/"PRECO", `po` adds "PO".
uint32_t user_type_of(const char* word, bool pre, bool po) {
  // The comparison is case-sensitive: "CU" gives 1, while "cu" falls through to 0 and the caller
  // reports an invalid type.
  if (std::strcmp(word, "CU") == 0) return kCryptoUser;
  if (std::strcmp(word, "CO") == 0) return kCryptoOfficer;
  // Just these two spellings are taken; "PreCO" gives 0.
  if (pre && (std::strcmp(word, "preCO") == 0 || std::strcmp(word, "PRECO") == 0)) return kPreOfficer;
  if (po && std::strcmp(word, "PO") == 0) return kPreOfficer;
  return 0;
}

// A password typed or prompted: wiped when the command ends.
struct Password {
  std::string text;
  // As a destructor this covers the early returns too, so the commands need no password cleanup of
  // their own on each failure branch.
  ~Password() { cleanse_string(text); }
};

// The values of loginHSM, createUser and changePswd after the shared argument handling.
struct UserArgs {
  // user_args stores an absent argument as an empty string, so the c_str() pointers passed on are
  // not null and createUserCommandZxo2fa has to test for empty text as well as for null.
  std::string type;
  std::string name;
  Password password;
  bool two_fa = false;
  // user_args sets this together with two_fa; it names the file through which the data to sign and
  // the signatures are exchanged.
  std::string file;
};

// kRefused makes the command handler return 1, while kEnded makes it return 0: the arguments were
// understood, but the password entry failed or the operator cancelled.
enum class ArgsResult { kOk, kRefused, kEnded };

// Reads positions 1 to 5 as type, name, password, option and file. The option and its file are
// checked before any password prompt, and the confirmation comes last, so the operator is not
// asked for a password when the 2FA arguments are already refused.
ArgsResult user_args(libcommand_args* v, const char* cmd, const char* prompt, const char* confirm, bool caution,
                     UserArgs& a) {
  const char* opt = libcommand_string(v, 4);
  if (opt != nullptr) {
    // Position 4 may be left out, but if present it has to be exactly "-2fa".
    if (std::strcmp(opt, "-2fa") != 0) {
      shell_error("\"%s\" Invalid Command\n", opt);
      return ArgsResult::kRefused;
    }
    const char* file = libcommand_string(v, 5);
    if (file == nullptr) {
      shell_error("When using 2FA, both -2fa and authentication data file must be provided.\n");
      return ArgsResult::kRefused;
    }
    a.two_fa = true;
    a.file = file;
  }
  const char* type = libcommand_string(v, 1);
  const char* name = libcommand_string(v, 2);
  const char* pswd = libcommand_string(v, 3);
  a.type = type != nullptr ? type : "";
  a.name = name != nullptr ? name : "";
  // The word itself is compared, so "-2fa" with "CU" or "preCO" is refused here. Without 2FA the
  // type is not checked in this function; each command does that through user_type_of.
  if (a.two_fa && a.type != "CO") {
    // The literal is split after \x98 because a hex escape takes every hex digit that follows:
    // written in one piece, the "C" of "CO" would become part of the escape. The bytes are the
    // UTF-8 curly quotes.
    shell_error("%s failed: You must use user-type \xE2\x80\x98" "CO\xE2\x80\x99 for 2FA.\n", cmd);
    return ArgsResult::kRefused;
  }
  if (pswd != nullptr && is_hidden_password_option_set(pswd)) {
    char buf[VORLIN_HIDDEN_PASSWD_BUF] = {};
    uint32_t len = 0;
    const int rc = mgmt_read_password(buf, &len, prompt, confirm);
    std::printf("\n");
    // An over-long entry is let through this test so that it gets the length message below; other
    // read failures end the command without one.
    if (rc != HIDE_STRING_READ_RET_SUCCESS && rc != HIDE_STRING_READ_RET_MAX_LEN_ERR) {
      OPENSSL_cleanse(buf, sizeof buf);
      return ArgsResult::kEnded;
    }
    // Both limits are inclusive. For an over-long entry the return code decides and len is not
    // consulted.
    if (rc == HIDE_STRING_READ_RET_MAX_LEN_ERR || len < kMinPswdLen || len > kMaxPswdLen) {
      OPENSSL_cleanse(buf, sizeof buf);
      shell_error("Password length is not in range of min len %d and max len %d.\n", kMinPswdLen, kMaxPswdLen);
      return ArgsResult::kEnded;
    }
    // The text is taken by length, not up to a terminator. The stack buffer is then wiped, as it
    // was on the failure branches, because it holds a second plaintext copy.
    a.password.text.assign(buf, len);
    OPENSSL_cleanse(buf, sizeof buf);
  } else {
    a.password.text = pswd != nullptr ? pswd : "";
  }
  // change_cmd asks for this confirmation, loginhsm_cmd_end_func does not. Any nonzero answer
  // counts as a cancellation.
  if (caution && print_message_and_read_confirmation(warning) != 0) {
    std::printf("Operation cancelled.\n");
    return ArgsResult::kEnded;
  }
  return ArgsResult::kOk;
}

// Fills a fixed field so that it ends in a zero byte, cutting text that is too long: a
// 40-character name in a 32-byte field keeps 31 characters. Clearing first removes the tail of a
// longer earlier value. size must be at least 1, since size - 1 would wrap at 0.
void copy_text(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// The entry's Base64 signature decoded (at least 256 bytes), or the failure after its message.
// `what` names the command in the messages.
int32_t decode_signature(const authdata_entry& e, const char* what, const mgmt_server* s, WipedBytes& sig,
                         int32_t bad_result, bool dot_after_length) {
  if (!e.has_signature) {
    // The file named no signature for this server: refused here rather than sending nothing.
    shell_error("%s failed: No signature found for server %d(%s)\n", what, s->index, server_name(s));
    // The caller picks the failure code: login passes -1, while second_factor passes
    // kMgmtErr2faKey, which makes change_on_all_nodes stop without a retry prompt.
    return bad_result;
  }
  const int cap = base64_decoded_sz(static_cast<int>(e.signature.size())) + 1;
  // sig keeps the full estimated size, plus one, after decoding; n and not sig.size() tells how
  // many bytes were really decoded.
  sig.assign(static_cast<size_t>(cap), 0);
  const int n = base64_decode(e.signature.data(), static_cast<int>(e.signature.size()), sig.data(), cap);
  if (n < 0) {
    shell_error("%s failed: Base64 decode failed for Signature\n", what);
    return bad_result;
  }
  // Callers pass on sig.data() without a length, so a short signature has to be stopped here or
  // the receiver would take undecoded bytes as part of it. A longer one is accepted.
  if (n < static_cast<int>(kRsaSignatureSize)) {
    shell_error(dot_after_length ? "%s failed: Invalid signature length: %d. Expected: %d\n.\n"
                                 : "%s failed: Invalid signature length: %d. Expected: %d\n",
                what, n, static_cast<int>(kRsaSignatureSize));
    return bad_result;
  }
  return 0;
}

// The key block and signature of a two-factor creation or password change, checked locally
// against the entry's encrypted password: 0 or the failure (already printed).
int32_t second_factor(const char* what, const mgmt_server* s, const std::string& public_key,
                      const authdata_entry& e, uint8_t* key_block, WipedBytes& sig, bool change) {
  // Parses the key, decodes the signature and then verifies it, so a mismatch is found before any
  // creation or change request is sent. key_block must have room for kRsaKeyBlockSize bytes; it is
  // filled by the PEM conversion.
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  EVP_PKEY* raw = nullptr;
  if (convert_rsa_pem_string_to_bytes(public_key, key_block, &raw) != 0) {
    shell_error("%s failed: Unable to read public key. Ensure your public key is in PEM encoded format%s\n", what,
                change ? "." : "");
    return kMgmtErr2faKey;
  }
  // From here the unique_ptr owns the parsed key and the returns below need no explicit free.
  key.reset(raw);
  if (const int32_t rc = decode_signature(e, what, s, sig, kMgmtErr2faKey, change)) return rc;
  // Only a result of 1 counts as verified; 0 and negative results are both failures.
  if (verify_sc_signature(e.enc_pswd.data(), e.enc_pswd_len, sig.data(), key.get()) != 1) {
    shell_error("%s failed: Signature verification failed\n", what);
    return kMgmtErr2faKey;
  }
  return 0;
}

// Asks "\nRetry/Abort?(R/A):" until R or A.
int retry_or_abort() {
  for (;;) {
    const int c = read_confirmation_option("\nRetry/Abort?(R/A):");
    if (c == 'R' || c == 'A') return c;
    std::printf("Invalid option\n");
  }
}

// The global file exchange, repeated at the operator's wish: true when it succeeded. With no
// connected server there is nothing to sign and no file is written.
bool exchange_with_retry(const std::string& file, std::string* public_key, int op, authdata_list& entries,
                         const char* failed_line) {
  // Returning true here sends the callers into their server loops, where the same empty enc_pswd
  // makes them report each server as disconnected instead of sending a request.
  if (std::none_of(entries.begin(), entries.end(), [](const authdata_entry& e) { return !e.enc_pswd.empty(); })) {
    return true;
  }
  // A retry repeats the whole exchange with the same entries and file name. Abort returns false,
  // and the callers then contact no server for the command itself.
  while (get_signed_authdata_from_user(file.c_str(), public_key, op, entries) != 0) {
    shell_error("%s\n", failed_line);
    if (retry_or_abort() == 'A') return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// loginHSM

int32_t loginHSMCommandZxo2fa(mgmt_server* s, const char* type, const char* name, bool two_fa, authdata_entry* entry) {
  // Logs in on one server with the encrypted password already in entry. For types other than
  // kPreOfficer the partition query must succeed first, then the signature is decoded if 2FA is
  // on, and the session state is updated only once the server accepts.
  set_cmd_ctx(s);
  const uint32_t t = user_type_of(type, true, true);
  if (t == 0) {
    shell_error("loginHSM failed: invalid user type, supported user types are CO/CU/PO/PRECO/preCO\n");
    return -1;
  }
  const bool with_sig = two_fa && t != kApplianceUser && t != kPreOfficer;
  WipedBytes sig;
  if (t != kApplianceUser && t != kPreOfficer) {
    PartitionInfo info{};
    // Only the return code matters: a failed query stops the login, while the contents of info are
    // not read.
    if (const int32_t rc = getPartitionInfo(s, s->partition_name, &info)) {
      shell_error("loginHSM failed: Unable to get partition info\n");
      return rc;
    }
    if (with_sig) {
      if (const int32_t rc = decode_signature(*entry, "loginHSM", s, sig, -1, true)) return rc;
    }
  }
  // The context is set again directly before the login request, whatever the calls above left in
  // it.
  set_cmd_ctx(s);
  // A null signature pointer stands for a login without a second factor.
  const auto rc = static_cast<int32_t>(Vqx2LoginHSM2(s->api_session, t, name, static_cast<uint32_t>(std::strlen(name)),
                                                     entry->enc_pswd.data(), entry->enc_pswd_len,
                                                     with_sig ? sig.data() : nullptr));
  if (rc != 0) {
    // Logging in on every server, the line names the server, as the success lines do.
    if (current_server() == nullptr) {
      shell_error("loginHSM failed: %s on server %d(%s)\n", result_to_string(rc), s->index, server_name(s));
    } else {
      shell_error("loginHSM failed: %s\n", result_to_string(rc));
    }
    return rc;
  }
  // Reached only after the server accepted the login. user_type keeps the word as typed, for
  // instance "PRECO", not the number derived from it.
  s->logged_in.store(1);
  copy_text(s->user_name, sizeof s->user_name, name);
  copy_text(s->user_type, sizeof s->user_type, type);
  return 0;
}

// Returns 1 only for refused arguments. Later failures are passed to note_result and the handler
// still returns 0, so the return value does not tell whether the login worked.
int32_t loginhsm_cmd_end_func(libcommand_args* values) {
  UserArgs a;
  switch (user_args(values, "loginHSM", "Enter password:", nullptr, false, a)) {
    case ArgsResult::kOk:
      break;
    case ArgsResult::kRefused:
      return 1;
    case ArgsResult::kEnded:
      return 0;
  }
  // Only the first six characters are compared, so longer names with the same beginning match too.
  const bool vorlin = std::strncmp(a.name.c_str(), "vorlin", 6) == 0;
  scard_first_command();
  if (mgmt_server* s = current_server()) {
    if (!connected(s)) {
      shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
      note_result(-1);
      return 0;
    }
    scard_end_commands();
    // A one-entry list, because the file exchange takes a list even for a single server.
    authdata_list entries(1);
    if (generate_authdata_on_single_node(s, a.password.text.c_str(), a.two_fa, &entries[0]) != 0) {
      shell_error("Generating authentication data for loginHSM failed.\n");
      note_result(-1);
    } else if (a.two_fa && get_signed_authdata_from_user(a.file.c_str(), nullptr, kAuthdataLogin, entries) != 0) {
      shell_error("loginHSM with 2FA failed.\n");
      note_result(-1);
    } else if (note_result(loginHSMCommandZxo2fa(s, a.type.c_str(), a.name.c_str(), a.two_fa, &entries[0])) == 0) {
      std::printf("loginHSM success\n");
      dfl_lgn = vorlin;
    }
    free_all_authdata(entries);
    return 0;
  }
  authdata_list entries;
  // Every server slot is covered, not just the first num_servers: get_server_by_id can return null
  // for a slot, which the loops skip.
  const int count = kMgmtMaxServers;
  if (generate_authdata_on_all_nodes(a.password.text.c_str(), a.two_fa, entries, count) != 0) {
    shell_error("Generating authentication data for loginHSM failed.\n");
    note_result(-1);
  } else if (!a.two_fa || exchange_with_retry(a.file, nullptr, kAuthdataLogin, entries, "loginHSM with 2FA failed.")) {
    for (int i = 0; i < count; ++i) {
      mgmt_server* s = get_server_by_id(i);
      if (s == nullptr) continue;
      if (!connected(s)) {
        shell_error("Server %d(%s) is not connected\n", s->index, server_name(s));
        note_result(-1);
        continue;
      }
      // entries is indexed by the same slot number as the servers. A connected server with an
      // empty entry has no encrypted password to log in with, so it is skipped too.
      if (!connected(s) || entries[static_cast<size_t>(i)].enc_pswd.empty()) {
        shell_error("Server %d(%s) is disconnected, cannot login!\n", s->index, server_name(s));
        note_result(-1);
        continue;
      }
      // A failure on one server is noted and the loop goes on, so some servers can end up logged
      // in and others not.
      if (note_result(loginHSMCommandZxo2fa(s, a.type.c_str(), a.name.c_str(), a.two_fa, &entries[static_cast<size_t>(i)])) == 0) {
        std::printf("loginHSM success on server %d(%s)\n", s->index, server_name(s));
      }
    }
  }
  free_all_authdata(entries);
  scard_end_commands();
  scard_shutdown();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// logoutHSM

int32_t logoutHSMCommand(mgmt_server* s) {
  // Read before anything is torn down, because the reconnected session has to be given the same
  // mode.
  const bool e2e = server_uses_e2e(s);
  set_cmd_ctx(s);
  const auto rc = static_cast<int32_t>(Vqx2LogoutHSM2(s->api_session));
  if (rc != 0) {
    shell_error("logoutHSM failed: %s\n", result_to_string(rc));
    return rc;
  }
  // Cleared as soon as the server confirms, so a failed reconnect below still leaves the server
  // marked as logged out.
  s->logged_in.store(0);
  disconnect_server(s);
  set_server_state_disconnected(s);
  // A reconnect or encryption failure becomes the result of the command, so no success line is
  // printed even though the logout itself went through.
  if (const int32_t crc = connect_server(s)) {
    shell_error("logoutHSM: unable to reconnect to server, please                              relaunch the util.\n");
    return crc;
  }
  if (e2e) {
    const int32_t erc = openEncryptedSession(s);
    if (erc != 0) shell_error("logoutHSM: enabled_e2e failed on server %d(%s)\n", s->index, server_name(s));
    return erc;
  }
  return unencryptSessionCommand(s);
}

int32_t logout_cmd_end_func(libcommand_args* /*values*/) {
  if (mgmt_server* s = current_server()) {
    if (!connected(s)) {
      shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
      note_result(-1);
    } else if (note_result(logoutHSMCommand(s)) == 0) {
      std::printf("logoutHSM success\n");
    }
    return 0;
  }
  // Each server is handled on its own: a failed logout is noted and the next slot is still tried.
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = get_server_by_id(i);
    if (s == nullptr) continue;
    if (!connected(s)) {
      shell_error("Server %d(%s) is not connected\n", s->index, server_name(s));
      note_result(-1);
    } else if (!connected(s)) {
      shell_error("Server %d(%s) is disconnected, cannot logout!\n", s->index, server_name(s));
      note_result(-1);
    } else if (note_result(logoutHSMCommand(s)) == 0) {
      std::printf("logoutHSM success on server %d(%s)\n", s->index, server_name(s));
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// createUser and changePswd

int32_t do_createUser(mgmt_server* s, uint32_t session, uint32_t type, const char* name, uint32_t name_len,
                      const uint8_t* enc, uint32_t enc_len, const uint8_t* key_block, const uint8_t* sig, bool e2e) {
  // The context is filled in by hand so that the encryption choice comes from the e2e argument.
  // key_block and sig are both null for a user without a second factor.
  cmd_ctx.server = s;
  cmd_ctx.use_e2e = e2e ? 1 : 0;
  const auto rc =
      static_cast<int32_t>(Vqx2CreateUser2(session, type, name, name_len, enc, enc_len, key_block, sig, nullptr));
  if (rc != 0) shell_error("createUser failed: %s\n", result_to_string(rc));
  return rc;
}

// Checks the arguments and, with 2FA, the key and signature before do_createUser sends the
// request. pswd is only tested for being present; what is sent is the encrypted form in entry.
int32_t createUserCommandZxo2fa(mgmt_server* s, const char* type, const char* name, const char* pswd,
                                const std::string& public_key, authdata_entry* entry, bool two_fa) {
  if (s == nullptr) {
    shell_error("createUser failed: server data is empty\n");
    return -1;
  }
  if (type == nullptr || *type == '\0') {
    shell_error("createUser failed: usertype is empty\n");
    return -1;
  }
  if (name == nullptr || *name == '\0') {
    shell_error("createUser failed: username is empty\n");
    return -1;
  }
  if (pswd == nullptr || *pswd == '\0') {
    shell_error("createUser failed: password is empty\n");
    return -1;
  }
  set_cmd_ctx(s);
  // Creation takes "preCO" and "PRECO" but not "PO", which login and password change do accept.
  const uint32_t t = user_type_of(type, true, false);
  if (t == 0) {
    shell_error("createUser failed: invalid user type specified\n");
    return -1;
  }
  // Left uninitialised on purpose of the flow below: second_factor fills it, and it is passed on
  // only when with_key is true; otherwise null goes out in its place.
  uint8_t key_block[kRsaKeyBlockSize];
  WipedBytes sig;
  const bool with_key = two_fa && t != kApplianceUser && t != kPreOfficer;
  if (t != kApplianceUser && t != kPreOfficer) {
    PartitionInfo info{};
    if (const int32_t rc = getPartitionInfo(s, s->partition_name, &info)) return rc;
    if (with_key) {
      if (const int32_t rc = second_factor("createUser", s, public_key, *entry, key_block, sig, false)) return rc;
    }
  }
  return do_createUser(s, s->api_session, t, name, static_cast<uint32_t>(std::strlen(name)), entry->enc_pswd.data(),
                       entry->enc_pswd_len, with_key ? key_block : nullptr, with_key ? sig.data() : nullptr,
                       server_uses_e2e(s));
}

// The plaintext password and its length are accepted but not read; the new password travels as
// entry->enc_pswd. The name goes out with name_len, so it is not measured again here.
int32_t changePasswdZxo2fa(mgmt_server* s, const char* type, const char* name, uint32_t name_len, const char* /*pswd*/,
                           uint32_t /*pswd_len*/, const std::string& public_key, bool two_fa, authdata_entry* entry) {
  set_cmd_ctx(s);
  const uint32_t t = user_type_of(type, true, true);
  if (t == 0) {
    shell_error("changePswd failed: invalid user type specified\n");
    return -1;
  }
  // Unlike login and creation, the partition query is made here for every user type, so its
  // failure also stops a change for kPreOfficer.
  PartitionInfo info{};
  if (const int32_t rc = getPartitionInfo(s, s->partition_name, &info)) {
    shell_error("changePswd failed: unable to get partition info\n");
    return rc;
  }
  uint8_t key_block[kRsaKeyBlockSize];
  WipedBytes sig;
  const bool with_key = two_fa && t != kApplianceUser && t != kPreOfficer;
  if (with_key) {
    if (const int32_t rc = second_factor("changePswd", s, public_key, *entry, key_block, sig, true)) return rc;
  }
  set_cmd_ctx(s);
  const auto rc = static_cast<int32_t>(Vqx2ChangeUserPswd(s->api_session, t, name, name_len, entry->enc_pswd.data(),
                                                          entry->enc_pswd_len, with_key ? key_block : nullptr,
                                                          with_key ? sig.data() : nullptr));
  if (rc != 0) shell_error("changePswd failed: %s\n", result_to_string(rc));
  return rc;
}

namespace {

// What createUser and changePswd differ in.
struct ChangeKind {
  const char* cmd;
  int op;
  const char* generating;
  const char* twofa_failed;
  const char* success;
  bool create;
};

constexpr ChangeKind kCreate{"createUser",
                             kAuthdataCreateUser,
                             "Generating authentication data for createUser failed.",
                             "createUser with 2FA failed.",
                             "createUser success",
                             true};
constexpr ChangeKind kChange{"changePswd",
                             kAuthdataChangePswd,
                             "Generating authentication data for changePswd failed.",
                             "changePswd with 2FA failed.",
                             "changePswd success",
                             false};

// Gives both commands one call shape, so the single-server and all-server paths can share their
// control flow. The two targets take their arguments in different orders, the change also with
// explicit lengths.
int32_t run_change(const ChangeKind& k, mgmt_server* s, const UserArgs& a, const std::string& public_key,
                   authdata_entry* e) {
  if (k.create) {
    return createUserCommandZxo2fa(s, a.type.c_str(), a.name.c_str(), a.password.text.c_str(), public_key, e, a.two_fa);
  }
  return changePasswdZxo2fa(s, a.type.c_str(), a.name.c_str(), static_cast<uint32_t>(a.name.size()),
                            a.password.text.c_str(), static_cast<uint32_t>(a.password.text.size()), public_key,
                            a.two_fa, e);
}

// Makes the authentication data for all servers first, runs one shared file exchange if 2FA is on,
// then applies the change server by server. The result is that of the last attempt: if the
// operator ignores a failure, the next server's result replaces it.
int32_t change_on_all_nodes(const ChangeKind& k, const UserArgs& a) {
  if (num_servers <= 0) return 0;
  if (k.create) {
    std::printf("Creating User %s(%s) on %d nodes\n", a.name.c_str(), a.type.c_str(), num_servers);
  } else {
    std::printf("Changing password for %s(%s) on %d nodes\n", a.name.c_str(), a.type.c_str(), num_servers);
  }
  authdata_list entries;
  std::string public_key;
  int32_t rc = 0;
  if (generate_authdata_on_all_nodes(a.password.text.c_str(), a.two_fa, entries, kMgmtMaxServers) != 0) {
    std::printf("%s\n", k.generating);
  } else if (!a.two_fa || exchange_with_retry(a.file, &public_key, k.op, entries, k.twofa_failed)) {
    scard_first_command();
    bool abort = false;
    for (int i = 0; i < kMgmtMaxServers && !abort; ++i) {
      mgmt_server* s = get_server_by_id(i);
      if (s == nullptr) continue;
      if (!connected(s) || entries[static_cast<size_t>(i)].enc_pswd.empty()) {
        shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
        note_result(-1);
        continue;
      }
      // Repeats on the same server with the same entry until it succeeds or the operator gives up.
      // Servers already changed are not rolled back.
      for (;;) {
        rc = run_change(k, s, a, public_key, &entries[static_cast<size_t>(i)]);
        if (note_result(rc) == 0) {
          std::printf(k.create ? "createUser success on server %d(%s)\n" : "changePswd success on server %d(%s)\n",
                      s->index, server_name(s));
          break;
        }
        shell_error(k.create ? "creating user on server %d(%s) failed\n" : "Changing password on node %d(%s) failed\n",
                    s->index, server_name(s));
        // The key or signature was refused locally, and a retry would only reuse the same data, so
        // the remaining servers are dropped without a prompt.
        if (rc == kMgmtErr2faKey) {
          abort = true;
          break;
        }
        int c = 0;
        while ((c = read_confirmation_option(nullptr)) != 'R' && c != 'I' && c != 'A') std::printf("Invalid option\n");
        if (c == 'R') continue;
        if (c == 'A') abort = true;
        break;
      }
    }
  }
  // Every path from the creation of entries ends here, including failed generation and an aborted
  // exchange, so the key text and the entries are cleaned up in one place.
  scard_end_commands();
  scard_shutdown();
  cleanse_string(public_key);
  free_all_authdata(entries);
  return rc;
}

// Shared body of createUser and changePswd. With a current server it acts on that one alone,
// otherwise it hands over to change_on_all_nodes. As in login, 1 is returned only for refused
// arguments.
int32_t change_cmd(const ChangeKind& k, libcommand_args* values, const char* prompt, const char* confirm) {
  UserArgs a;
  switch (user_args(values, k.cmd, prompt, confirm, true, a)) {
    case ArgsResult::kOk:
      break;
    case ArgsResult::kRefused:
      return 1;
    case ArgsResult::kEnded:
      return 0;
  }
  mgmt_server* s = current_server();
  if (s == nullptr) {
    change_on_all_nodes(k, a);
    return 0;
  }
  scard_first_command();
  scard_end_commands();
  authdata_list entries(1);
  std::string public_key;
  if (generate_authdata_on_single_node(s, a.password.text.c_str(), a.two_fa, &entries[0]) != 0) {
    std::printf("%s\n", k.generating);
  } else if (a.two_fa && get_signed_authdata_from_user(a.file.c_str(), &public_key, k.op, entries) != 0) {
    shell_error("%s\n", k.twofa_failed);
  } else if (note_result(run_change(k, s, a, public_key, &entries[0])) == 0) {
    std::printf("%s\n", k.success);
  }
  cleanse_string(public_key);
  free_all_authdata(entries);
  return 0;
}

}  // namespace

// Enters the all-server path without user_args, so there is no option check, prompt or
// confirmation. file may be null, but type, name and pswd may not, since they are assigned to
// strings.
int32_t createUserCommand_on_all_nodes(const char* type, const char* name, const char* pswd, const char* file,
                                       bool two_fa) {
  UserArgs a;
  a.type = type;
  a.name = name;
  a.password.text = pswd;
  a.file = file != nullptr ? file : "";
  a.two_fa = two_fa;
  return change_on_all_nodes(kCreate, a);
}

int32_t change_passwd_on_all_nodes(const char* type, const char* name, uint32_t name_len, const char* pswd,
                                   uint32_t pswd_len, const char* file, bool two_fa) {
  UserArgs a;
  a.type = type;
  // Name and password are taken by length, so neither needs a terminating zero. type does need
  // one.
  a.name.assign(name, name_len);
  a.password.text.assign(pswd, pswd_len);
  a.file = file != nullptr ? file : "";
  a.two_fa = two_fa;
  return change_on_all_nodes(kChange, a);
}

int32_t createuser_cmd_end_func(libcommand_args* values) {
  return change_cmd(kCreate, values, "Enter password:", "Re-enter password:");
}

int32_t change_passwd_end_func(libcommand_args* values) {
  return change_cmd(kChange, values, "Enter new password:", "Re-enter new password:");
}

// ---------------------------------------------------------------------------------------------
// deleteUser

int32_t deleteUserCommand(mgmt_server* s, const char* type, const char* name) {
  // Builds the request by hand, sends it through session_request and then checks two results: that
  // of the exchange and the status inside the reply. This test catches null arguments from the
  // single-server command.
  if (type == nullptr || name == nullptr) {
    shell_error("deleteUser failed: Invalid arguments\n");
    return -1;
  }
  const size_t name_len = std::strlen(name);
  // At most 31 characters pass. The name starts at offset 28 of the 64-byte buffer, so the longest
  // one ends before offset 59 and the copy stays inside.
  if (name_len >= 32) {
    shell_error("deleteUser failed: invalid username length\n");
    return -1;
  }
  // Only "CU" and "CO" can be deleted by this command; the words for kPreOfficer give 0 here.
  const uint32_t t = user_type_of(type, false, false);
  if (t == 0) {
    shell_error("deleteUser failed: invalid user type '%s'specified\n", type);
    return -1;
  }
  uint8_t in[64] = {};
  // Keeps the low 30 bits of the session number: 0x40000005 becomes 5. The same masked value is
  // used in the body and as the argument of session_request.
  const uint32_t handle = s->api_session & 0x3FFFFFFFu;
  // Big-endian fields: the handle at offset 12, the type at 20, the name length at 24 and the name
  // from 28. The bytes not written stay zero from the initialiser.
  orv::put_be32(in + 12, handle);
  orv::put_be32(in + 20, t);
  orv::put_be32(in + 24, static_cast<uint32_t>(name_len));
  std::memcpy(in + 28, name, name_len);
  set_cmd_ctx(s);
  WipedBytes reply;
  const int32_t rc = mgmt::detail::session_request(s, QD_DELETE_USER, handle, in, 16, &reply, server_uses_e2e(s));
  // Negative codes are worded by result_to_string, positive ones by Vqx2ResultAsString; only 0
  // means there is a reply worth reading.
  if (rc < 0) {
    shell_error("deleteUser failed: %s\n", result_to_string(rc));
    return rc;
  }
  if (rc != 0) {
    shell_error("deleteUser failed: %s\n", Vqx2ResultAsString(static_cast<uint32_t>(rc)));
    return rc;
  }
  if (reply.size() < 16) {
    shell_error("deleteUser failed: invalid response from server\n");
    return -1;
  }
  // The first four bytes hold the server's own verdict, so a completed exchange can still be a
  // failed deletion.
  const auto status = static_cast<int32_t>(orv::get_be32(reply.data()));
  if (status != 0) shell_error("deleteUser failed: %s\n", Vqx2ResultAsString(static_cast<uint32_t>(status)));
  return status;
}

// type and name must not be null, since they are printed; the command handler turns missing ones
// into empty strings before calling.
int32_t delete_user_on_all_nodes(const char* type, const char* name) {
  if (num_servers <= 0) return 0;
  std::printf("Deleting user %s(%s) on %d nodes\n", name, type, num_servers);
  int32_t rc = 0;
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = get_server_by_id(i);
    if (s == nullptr) continue;
    if (!connected(s)) {
      shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
      note_result(-1);
      continue;
    }
    // Ends on success or when the connection is lost between attempts, in which case the next
    // server follows. Abort returns at once and leaves the later servers untouched.
    while (connected(s)) {
      rc = deleteUserCommand(s, type, name);
      if (note_result(rc) == 0) {
        std::printf("deleteUser success on server %d(%s)\n", s->index, server_name(s));
        break;
      }
      shell_error("deleteUser failed on server %d(%s)\n", s->index, server_name(s));
      if (retry_or_abort() == 'A') return rc;
    }
  }
  return rc;
}

int32_t deleteuser_cmd_end_func(libcommand_args* values) {
  const char* type = libcommand_string(values, 4);
  const char* name = libcommand_string(values, 2);
  if (mgmt_server* s = current_server()) {
    if (note_result(deleteUserCommand(s, type, name)) == 0) std::printf("deleteUser success\n");
  } else {
    delete_user_on_all_nodes(type != nullptr ? type : "", name != nullptr ? name : "");
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// listUsers, getUserDiffMap, syncUser

const char* user_type_name(uint32_t type) {
  // Indexed by the numeric type: 1 gives "CU", 6 gives "PRECO", and both 2 and 3 give "CO".
  // Numbers from 7 upwards fall back to "Unknown".
  static constexpr const char* kNames[] = {"Unknown", "CU", "CO", "CO", "HMCO", "AU", "PRECO"};
  return type < std::size(kNames) ? kNames[type] : "Unknown";
}

// count goes in as the number of entries wanted and comes back as the number delivered.
// get_user_list first calls this with a null buffer and a count of 0, just to learn the total
// through remaining.
int32_t listUsersCommand(mgmt_server* s, uint32_t start, uint8_t* buffer, uint32_t* count, uint32_t* remaining) {
  set_cmd_ctx(s);
  const auto rc = static_cast<int32_t>(Vqx2ListUsers(s->api_session, start, buffer, count, remaining));
  if (rc != 0) shell_error("listUser failed: %s\n", result_to_string(rc));
  return rc;
}

int32_t get_user_list(mgmt_server* s, std::vector<user_entry>& out) {
  out.clear();
  uint32_t count = 0, total = 0;
  if (const int32_t rc = listUsersCommand(s, 0, nullptr, &count, &total)) return rc;
  std::vector<uint8_t> page;
  try {
    out.reserve(total + kPageMax);
    page.resize(kPageMax * kUserEntrySize);
  } catch (const std::bad_alloc&) {
    shell_error("Memory allocation for users list failed\n");
    return -3;
  }
  uint32_t start = 0, remaining = total;
  // Never more than the server announced at first: a count that grows between pages stops the
  // listing at that many users.
  while (out.size() < total && remaining != 0) {
    // Takes the smallest of what the server says is left, the page size and the room up to the
    // first total. With 450 users the requests are for 200, 200 and 50 if each page comes back
    // full.
    uint32_t ask = std::min({remaining, kPageMax, static_cast<uint32_t>(total - out.size())});
    uint32_t got = ask;
    // A page that fails fails the listing: a part of it is never shown as the whole.
    if (const int32_t rc = listUsersCommand(s, start, page.data(), &got, &remaining)) return rc;
    // An empty page ends the listing even if remaining is not 0; otherwise the loop could repeat
    // the same request forever.
    if (got == 0) break;
    // The delivered count comes from the server, so it is capped at what was asked for to keep the
    // loop below inside the page buffer.
    got = std::min(got, ask);
    for (uint32_t i = 0; i < got; ++i) {
      const uint8_t* r = page.data() + i * kUserEntrySize;
      user_entry e;
      e.id = orv::get_be32(r);
      e.type = orv::get_be32(r + 4);
      // All 32 bytes are copied and none is reserved for a terminator, so readers must bound the
      // name, as field_text and the strncmp with 32 do in this code.
      std::memcpy(e.name, r + 8, 32);
      e.flags = orv::get_be32(r + 40);
      out.push_back(e);
    }
    if (out.size() > 1) start = out.back().id;
  }
  return 0;
}

int32_t listusers_node(mgmt_server* s) {
  if (s == nullptr) {
    shell_error("listUsers failed: Invalid inputs\n");
    return -1;
  }
  if (!connected(s)) {
    shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
    note_result(-1);
    return -1;
  }
  std::vector<user_entry> users;
  if (const int32_t rc = get_user_list(s, users)) return rc;
  std::printf("Users on server %d(%s):\n", s->index, server_name(s));
  std::printf("Number of users found:%d\n", static_cast<int>(users.size()));
  std::printf("\n    User Id    \t\tUser Type\tUser Name\t\t\t   MofnPubKey\t LoginFailureCnt\t 2FA\n");
  for (const user_entry& u : users) {
    // Either of the top two bits gives YES for MofnPubKey, bit 30 alone decides 2FA, and the low
    // 30 bits are the failure count. Flags of 0x40000003 print YES, 3, YES; 0x80000002 prints YES,
    // 2, NO.
    const bool mofn = (u.flags & 0xC0000000u) != 0;
    const bool two_fa = (u.flags & 0x40000000u) != 0;
    std::printf("%10d\t\t%-5s\t\t%-32s\t%3s %15d\t \t %3s\n", static_cast<int>(u.id), user_type_name(u.type),
                mgmt::detail::field_text(u.name).c_str(),
                mofn ? "YES" : "NO", static_cast<int>(u.flags & 0x3FFFFFFFu), two_fa ? "YES" : "NO");
  }
  return 0;
}

int32_t listusers_end_cmd_func(libcommand_args* /*values*/) {
  if (mgmt_server* s = current_server()) {
    note_result(listusers_node(s));
    return 0;
  }
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = get_server_by_id(i);
    if (s == nullptr) continue;
    if (!connected(s)) {
      shell_error("Server %d(%s) is not connected\n", s->index, server_name(s));
      note_result(-1);
      continue;
    }
    note_result(listusers_node(s));
  }
  return 0;
}

// Fetches the user lists of all servers, then prints for the users of src on which nodes each one
// exists. Users missing from src do not appear, even if other servers have them.
int32_t user_diff_map_node(mgmt_server* src, uint32_t user_id, const char* path) {
  if (src == nullptr) {
    shell_error("userDiffMap failed: Invalid inputs\n");
    return -1;
  }
  FILE* out = stdout;
  if (path != nullptr) {
    // Opened for appending, so repeated runs add to an existing file.
    out = std::fopen(path, "a");
    if (out == nullptr) {
      shell_error("Unable to open file %s:%s\n", path, std::strerror(errno));
      return -1;
    }
  }
  std::vector<user_entry> lists[kMgmtMaxServers];
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = get_server_by_id(i);
    if (s == nullptr) continue;
    if (get_user_list(s, lists[i]) != 0) {
      shell_error("Unable to fectch user info from server %d(%s)\n", s->index, server_name(s));
      // A listing that fails midway may already have stored some pages; clearing them keeps a
      // partial list out of the map. The server's node is then missing from every line, just as if
      // it had no users.
      lists[i].clear();
    }
  }
  // Relies on src->index being the slot number that get_server_by_id uses, since lists is filled
  // by slot.
  const std::vector<user_entry>& source = lists[src->index];
  const auto line = [&](const user_entry& u) {
    std::fprintf(out, "%d\t\t%-5s\t\t%-30s  ", static_cast<int>(u.id), user_type_name(u.type),
                 mgmt::detail::field_text(u.name).c_str());
    for (int i = 0; i < kMgmtMaxServers; ++i) {
      mgmt_server* s = get_server_by_id(i);
      if (s == nullptr) continue;
      for (const user_entry& o : lists[i]) {
        // Users are matched by type and name, not by id, so the same user is found even where
        // servers gave it different ids. The break prints a node once; a user on nodes 0 and 2
        // ends its line with "0,2,".
        if (o.type == u.type && std::strncmp(o.name, u.name, 32) == 0) {
          std::fprintf(out, "%d,", static_cast<int>(s->node_id));
          break;
        }
      }
    }
    std::fprintf(out, "\n");
  };
  if (source.empty()) {
    shell_error("No users found on the given source node\n");
  } else {
    std::fprintf(out, "\nSource Server: %d(%s)\n", src->index, server_name(src));
    // An id of 0 selects all users of the source server.
    if (user_id != 0) {
      const user_entry* found = nullptr;
      for (const user_entry& u : source) {
        if (u.id == user_id) {
          found = &u;
          break;
        }
      }
      if (found == nullptr) {
        shell_error("User with the given id %d not found on source node\n", static_cast<int>(user_id));
      } else {
        std::fprintf(out, "\nUser Id\t\tUser Type\tUser Name\t\t\texists on\n");
        line(*found);
      }
    } else {
      std::fprintf(out, "\nUser Id\t\tUser Type\tUser Name\t\t\texists on\n");
      for (const user_entry& u : source) line(u);
    }
  }
  // Only a file opened here is closed; closing stdout would cut off the output of later commands.
  if (out != stdout) std::fclose(out);
  return 0;
}

int32_t getuserdiffmap_end_func(libcommand_args* values) {
  mgmt_server* s = current_server();
  if (s == nullptr) {
    shell_error("Not in SERVER MODE, something went wrong???\n");
    note_result(-1);
    return 0;
  }
  // Starts at 0, which user_diff_map_node takes as a request for the whole map.
  int32_t id = 0;
  libcommand_int32val(values, 1, &id);
  if (id < 0 || id > 65535) {
    shell_error("getUserDiffMap failed: Invalid User Id %d\n", id);
    note_result(-1);
    return 0;
  }
  user_diff_map_node(s, static_cast<uint32_t>(id), libcommand_string(values, 3));
  return 0;
}

int32_t extractMaskedUserObject(mgmt_server* s, uint64_t user_id, uint8_t* out, uint32_t* len) {
  return do_extractObject(s, user_id, out, len, kMaskedUser);
}

int32_t insertMaskedUserObject(mgmt_server* s, uint64_t* handle, const uint8_t* data, uint32_t len) {
  return do_insertObject(s, handle, data, len, kMaskedUser);
}

// Copies one user from src to dst as a masked object: extracted into a local buffer, then inserted
// on the other server. A failed extraction returns before dst is contacted.
int32_t user_sync_by_node(mgmt_server* src, mgmt_server* dst, uint64_t user_id) {
  if (src == nullptr || dst == nullptr) {
    shell_error("syncUser failed: Invalid inputs\n");
    return -1;
  }
  WipedBytes buf(kSyncBuffer, 0);
  // Goes in as the buffer's capacity and comes back as the object's length; the std::min below
  // keeps the insertion from reading past the buffer if a larger length is reported.
  uint32_t len = kSyncBuffer;
  if (const int32_t rc = extractMaskedUserObject(src, user_id, buf.data(), &len)) {
    shell_error("syncUser failed: unable to extract User Object\n");
    return rc;
  }
  uint64_t handle = user_id;
  if (const int32_t rc = insertMaskedUserObject(dst, &handle, buf.data(), std::min(len, kSyncBuffer))) {
    shell_error("syncUser failed: unable to insert User Object\n");
    return rc;
  }
  return 0;
}

int32_t syncuser_cmd_end_func(libcommand_args* values) {
  mgmt_server* s = current_server();
  if (s == nullptr) {
    shell_error("Not in SERVER MODE, something went wrong???\n");
    note_result(-1);
    return 0;
  }
  if (print_message_and_read_confirmation(warning) != 0) {
    std::printf("Operation cancelled.\n");
    return 0;
  }
  uint64_t user_id = 0;
  uint32_t dst_id = 0;
  libcommand_uint64val(values, 1, &user_id);
  libcommand_uint32val(values, 5, &dst_id);
  // The range is checked while the id is still unsigned: 4294967295 is rejected here, whereas
  // converted to int first it would be a negative slot number.
  mgmt_server* dst = dst_id < static_cast<uint32_t>(kMgmtMaxServers) ? get_server_by_id(static_cast<int>(dst_id)) : nullptr;
  if (dst == nullptr) {
    shell_error("syncUser failed: no server/node with the given id %d\n", static_cast<int>(dst_id));
    note_result(-1);
    return 0;
  }
  if (note_result(user_sync_by_node(s, dst, user_id)) == 0) std::printf("syncUser success\n");
  return 0;
}

// Splits text in place, so it must be writable and is altered by the call. Empty pieces are
// skipped: "3,,7" gives 3 and 7 with a count of 2. Pieces after the eighth are ignored, ids past
// the count are left untouched, and null text gives a count of 0. count itself may be null.
void read_user_ids_from_string(char* text, uint16_t ids[8], uint8_t* count) {
  uint8_t n = 0;
  char* save = nullptr;
  for (char* piece = text != nullptr ? strtok_r(text, ",", &save) : nullptr; piece != nullptr && n < 8;
       piece = strtok_r(nullptr, ",", &save)) {
    ids[n++] = static_cast<uint16_t>(std::atoi(piece));
  }
  if (count != nullptr) *count = n;
}
