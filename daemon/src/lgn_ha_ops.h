// Cluster-wide login (opcode 13) and logout (opcode 14) as cluster operations: their rows of the
// operation table, the daemon's own re-login and logout, and the periodic checks that start them.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "ha_ops.h"
#include "refusal_log.h"

extern const ha_op_row kLoginHsmRow;
extern const ha_op_row kLogoutHsmRow;

enum login_hsm_op_state {
  LOGIN_OP_STATE_REQUEST = 0,
  LOGIN_OP_STATE_DF_REPLY = 1,  // dual factor: replies come from the smart-card utility or from servers
  LOGIN_OP_STATE_DF_START = 2,  // a signature was asked for a server
  LOGIN_OP_STATE_DF_DONE = 3,   // the signature came and the login went to that server
  LOGIN_OP_STATE_REPLY = 4,
  LOGIN_OP_STATE_FINISHED = 5,
};

enum logout_hsm_op_state { LOGOUT_OP_STATE_REQUEST = 0, LOGOUT_OP_STATE_REPLY = 1, LOGOUT_OP_STATE_FINISHED = 2 };

// One server of a dual-factor login: its encrypted password and where its signature stands. The
// server is named by node id (its record may be replaced while the signature is made).
struct server_ctx {
  uint32_t ulEncPswdLen;
  uint8_t pEncPswd[256];
  uint32_t nodeid;
  login_hsm_op_state df_state;
};

struct login_hsm_data {
  uint32_t sync_map;
  login_hsm_op_state state;
  uint8_t cur_snum;
  uint64_t in_connid;
  server_ctx ser_ctx[32];
  // Whom a refused login's lines are counted for: the requester that started it.
  refusal_log::requester_key who;
};

struct logout_ha_data {
  logout_hsm_op_state state;
};

// The request to the smart-card utility: get a signature (command 2) over the SHA-256 of one
// server's encrypted password (8213 bytes, little-endian).
inline constexpr size_t kDfRequestSize = 8213;
inline constexpr int32_t kDfGetSignature = 2;
inline constexpr size_t kDfSignatureSize = 256;

// The daemon logs in again with the cached identity (no application is answered).
void login_to_all_servers();
// The daemon logs out of every server (a logout became due).
void logout_from_all_servers();

// Periodic checks (main thread), each at most once per whole second: a re-login while idle with
// an identity to use and a server ready for it, and a logout that became due.
void auto_login_on_timeout(const struct timeval& now);
void check_pending_logout(const struct timeval& now);
// Microseconds until one of the two checks above has something to do (negative: neither).
long login_checks_next_us(const struct timeval& now);
