// The quorum ("M of N") commands of the shell: tokens (getToken, approveToken, delToken,
// listTokens) and the quorum settings (setMValue, getMValue, getTokenTimeout, setTokenTimeout,
// registerMofnPubKey, registerQuorumPubKey). The get, approve, delete, time-out and key-registration
// requests are built here and sent with server_do_op; listing and M values go through the client
// API library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_server.h"

constexpr uint32_t kTokenSize = 80;
constexpr uint32_t kApprovalSize = 289;
constexpr uint32_t kSignatureSize = 256;
constexpr uint32_t kPubKeyBlockSize = 512;
constexpr uint32_t kMaxTokensPerFile = 20;
constexpr uint32_t kTokenBuffer = 2560;  // room for 32 tokens
// Service names by number.
extern const char* const services[7];

// Requests. Results: the HSM's status, or a shell code.
int32_t getTokenApi(mgmt_server* server, uint32_t session, uint32_t service, uint64_t key, const char* user,
                    uint8_t* out, uint32_t* size, uint32_t flags, bool use_e2e);
int32_t approveTokenApi(mgmt_server* server, uint32_t session, const uint8_t* single, uint32_t n,
                        const uint8_t* tokens, uint32_t m, const uint8_t* approvals, bool use_e2e);
int32_t deleteTokenApi(mgmt_server* server, uint32_t session, const uint8_t* tokens, uint32_t len, uint32_t flags,
                       bool use_e2e);
int32_t getToken(mgmt_server* server, uint32_t service, uint64_t key, const char* user, uint8_t* out, uint32_t* size,
                 uint32_t flags);
int32_t approveToken(mgmt_server* server, const uint8_t* single, uint32_t n, const uint8_t* tokens, uint32_t m,
                     const uint8_t* approvals);
int32_t delToken(mgmt_server* server, const uint8_t* tokens, uint32_t len, uint32_t flags);
int32_t listTokens(mgmt_server* server, uint32_t start, uint8_t* buffer, uint32_t* size, uint32_t* count);
// A token list's records as the shell shows them, numbered from start + 1.
void printTokenInfo2(const uint8_t* info, uint32_t size, uint32_t count, uint32_t start);
// The first token of the data whose node id is `node_id`, or null.
const uint8_t* find_token(const uint8_t* data, uint32_t len, uint32_t node_id);

// A token template's header.
struct token_template {
  std::string single_path;
  std::string multi_path;
  uint32_t approvals = 0;
};
// approveToken with the template at path: reads it and the files it names, then approves on the
// current server or, in global mode, on every server.
void approve_token_template(const char* path);
// The value after a template key: separators (blanks, colons, equal signs) skipped, cut at a
// newline or semicolon.
std::string retString(const char* text);
// A hexadecimal digit's value, or 0xFF.
uint8_t atox(char c);

int32_t gettoken_cmd_end_func(libcommand_args* values);
int32_t approvetoken_cmd_end_func(libcommand_args* values);
int32_t deltoken_cmd_end_func(libcommand_args* values);
int32_t listtoken_cmd_end_func(libcommand_args* values);
int32_t listtoken_on_node(mgmt_server* server);

// M values, token time-outs and M-of-N keys.
int32_t set_m_value(mgmt_server* server, uint8_t service, uint8_t m);
int32_t get_m_value(mgmt_server* server, uint8_t service, uint8_t* m);
int32_t getTokenTimeoutApi(mgmt_server* server, uint32_t session, uint32_t* creation, uint32_t* approval,
                           bool use_e2e);
int32_t setTokenTimeoutApi(mgmt_server* server, uint32_t session, int32_t creation, int32_t approval, uint32_t flags,
                           bool use_e2e);
int32_t registerMofNKeyApi(mgmt_server* server, uint32_t session, uint32_t user_type, const char* user,
                           uint32_t user_len, const uint8_t* tag, uint32_t tag_len, const uint8_t* key_block,
                           const uint8_t* signature, bool use_e2e, const char* label);
int32_t getTokenTimeout(mgmt_server* server, uint32_t* creation, uint32_t* approval);
int32_t setTokenTimeout(mgmt_server* server, int32_t creation, int32_t approval, uint32_t flags);
int32_t registerMofnPubKey(mgmt_server* server, uint32_t user_type, const char* user, uint32_t user_len,
                           const uint8_t* tag, uint32_t tag_len, const uint8_t* key_block, const uint8_t* signature,
                           const char* label);

int32_t set_m_val_end_cmd_func(libcommand_args* values);
int32_t get_m_val_end_cmd_func(libcommand_args* values);
int32_t gettokentimeout_cmd_end_func(libcommand_args* values);
int32_t settokentimeout_cmd_end_func(libcommand_args* values);
int32_t reg_mofn_pubkey_cmd_end_func(libcommand_args* values);
int32_t reg_quorum_pubkey_cmd_end_func(libcommand_args* values);
