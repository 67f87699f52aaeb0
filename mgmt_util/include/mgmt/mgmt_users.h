// The user commands: loginHSM, logoutHSM, createUser, changePswd and deleteUser (one server or
// every server, passwords encrypted per server, optional second factor through the
// authentication-data file), and listUsers, getUserDiffMap and syncUser.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_2fa.h"
#include "mgmt/mgmt_server.h"

// Set by a server-mode login of a user whose name starts with "vorlin".
extern bool dfl_lgn;

// Result of a creation or password change whose public key or signature is unusable: the global
// loop ends without asking, since the same file serves every server.
constexpr int32_t kMgmtErr2faKey = -11;

int32_t loginhsm_cmd_end_func(libcommand_args* values);
int32_t logout_cmd_end_func(libcommand_args* values);
int32_t createuser_cmd_end_func(libcommand_args* values);
int32_t change_passwd_end_func(libcommand_args* values);
int32_t deleteuser_cmd_end_func(libcommand_args* values);
int32_t listusers_end_cmd_func(libcommand_args* values);
int32_t getuserdiffmap_end_func(libcommand_args* values);
int32_t syncuser_cmd_end_func(libcommand_args* values);

int32_t loginHSMCommandZxo2fa(mgmt_server* s, const char* type, const char* name, bool two_fa, authdata_entry* entry);
int32_t createUserCommandZxo2fa(mgmt_server* s, const char* type, const char* name, const char* pswd,
                                const std::string& public_key, authdata_entry* entry, bool two_fa);
int32_t changePasswdZxo2fa(mgmt_server* s, const char* type, const char* name, uint32_t name_len, const char* pswd,
                           uint32_t pswd_len, const std::string& public_key, bool two_fa, authdata_entry* entry);
int32_t do_createUser(mgmt_server* s, uint32_t session, uint32_t type, const char* name, uint32_t name_len,
                      const uint8_t* enc, uint32_t enc_len, const uint8_t* key_block, const uint8_t* sig, bool e2e);
int32_t deleteUserCommand(mgmt_server* s, const char* type, const char* name);
int32_t logoutHSMCommand(mgmt_server* s);
int32_t createUserCommand_on_all_nodes(const char* type, const char* name, const char* pswd, const char* file,
                                       bool two_fa);
int32_t change_passwd_on_all_nodes(const char* type, const char* name, uint32_t name_len, const char* pswd,
                                   uint32_t pswd_len, const char* file, bool two_fa);
int32_t delete_user_on_all_nodes(const char* type, const char* name);

// One user as the library returns it (44 bytes, big-endian).
constexpr size_t kUserEntrySize = 44;
struct user_entry {
  uint32_t id = 0;
  uint32_t type = 0;
  char name[33] = {};
  uint32_t flags = 0;
};
const char* user_type_name(uint32_t type);

int32_t listUsersCommand(mgmt_server* s, uint32_t start, uint8_t* buffer, uint32_t* count, uint32_t* remaining);
int32_t get_user_list(mgmt_server* s, std::vector<user_entry>& out);
int32_t listusers_node(mgmt_server* s);
int32_t user_diff_map_node(mgmt_server* src, uint32_t user_id, const char* path);
int32_t extractMaskedUserObject(mgmt_server* s, uint64_t user_id, uint8_t* out, uint32_t* len);
int32_t insertMaskedUserObject(mgmt_server* s, uint64_t* handle, const uint8_t* data, uint32_t len);
int32_t user_sync_by_node(mgmt_server* src, mgmt_server* dst, uint64_t user_id);
// Splits at commas (the text is cut in place) into at most eight ids.
void read_user_ids_from_string(char* text, uint16_t ids[8], uint8_t* count);
