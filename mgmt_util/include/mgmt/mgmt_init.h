// The partition's life state: zeroisation (the HSM back to its zeroised state, the shell's
// application and session reopened), initialisation from a configuration file (initialisation
// request, password-encryption key, first pre-officer and optional appliance user, completion, a
// new session and the end-to-end channel again), and the password-encryption key (PEK): agreed with
// the HSM, kept in the key directory and handed to the server.
#pragma once

#include <cstdint>
#include <span>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_server.h"

// The initialisation request: a 20-byte command header, then the options from the configuration
// file (offset 20 on), the group password at 180.
constexpr uint32_t kInitRequestSize = 212;
constexpr uint32_t kGroupPasswordAt = 180;
constexpr uint32_t kGroupPasswordLen = 10;
constexpr int32_t kInitBadNodeId = 0x4000021C;

// Settings: the group password of the initialisation request (1 to 10 characters; default
// "KELP_TORVA") and the default appliance user's password, of which initialisation uses the first
// max_password_length characters (up to 32; default "acct9517308462951730846295173084"). Null
// restores the default; false for a value out of range.
bool set_init_group_password(const char* password);
bool set_appliance_user_password(const char* password);

// Reads the configuration file into bytes 20 to 211 of a zeroed request (`payload` holds
// kInitRequestSize bytes); *max_pswd_len receives max_password_length (0 without it). 0, -1 (no
// file, a line without "=", an unknown key, a text too long) or kInitBadNodeId.
int32_t readInitHSMConfiguration(const char* path, uint8_t* payload, uint32_t* max_pswd_len);

int32_t zeroizeHSMCommand(mgmt_server* server);
int32_t zerioze_node(mgmt_server* server);
int32_t do_initHSM(mgmt_server* server, uint32_t session, uint32_t* max_pswd_len, const char* file, bool use_e2e);
int32_t initHSMCommand(mgmt_server* server, const char* file, uint32_t* max_pswd_len);
int32_t initHSMDoneCommand(mgmt_server* server);
int32_t inithsm_node(mgmt_server* server, const char* file, const char* user, const char* password, bool create_au);

// PEK generation: a host RSA key pair for the exchange (removed on every path), the HSM's nonce
// decrypted with it, the PEK derived and written 0600 to the partition's "pek.key" file, then
// handed to the server. 0 or the failing result (printed).
int32_t genPEKCommand(mgmt_server* server);
// The exchange itself: *len is the capacity of out on entry (the encrypted nonce's length after);
// an answer longer than the capacity is refused.
int32_t do_generatePEK(mgmt_server* server, const uint8_t* host_random, uint32_t* len, uint8_t* out);
// Its reply: ResponseHeader, the answer's length at 16 and the answer. 0 with the answer in out
// (*len: capacity in, length out), or -1 (printed) for a short or non-zero reply or an answer that
// is not whole or does not fit.
int32_t read_pek_answer(std::span<const uint8_t> reply, uint8_t* out, uint32_t* len);
// The hand-over of the PEK file's key to the server (message 249, no reply); the key also becomes
// the server record's PEK. 0 when all 104 bytes were written; -1 without a PEK file.
int32_t send_pek_to_server(mgmt_server* server);

int32_t zeroizehsm_cmd_end_func(libcommand_args* values);
int32_t inithsm_cmd_end_func(libcommand_args* values);
