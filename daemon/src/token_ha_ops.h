// Quorum tokens across the cluster (operations of the cluster-operation engine): getting one token
// from every logged-in server (218), listing the tokens of all servers (220), deleting on each
// server the token it issued (222) and approving tokens everywhere (219), which records in the
// resource tracker on which servers the key's quorum is met.
#pragma once

#include <cstdint>

#include "ha_ops.h"

extern const ha_op_row kGetTokenRow;
extern const ha_op_row kListTokenRow;
extern const ha_op_row kDelTokenRow;
extern const ha_op_row kApproveTokenRow;

enum ha_op_state : uint32_t {
  HA_OP_STATE_REQUEST = 0,
  HA_OP_STATE_REPLY = 1,
  HA_OP_STATE_FINISHED = 2,
  HA_OP_STATE_GET_KEY_REQ = 3,
  HA_OP_STATE_GET_KEY_REP = 4,
};

inline constexpr uint32_t kQuorumTokenSize = 80;
// Command layouts (after the 20-byte command header; numbers big-endian).
inline constexpr uint32_t kGetTokenCommand = 104;
inline constexpr uint32_t kApproveTokenHead = 112;
inline constexpr uint32_t kTokenApproval = 289;
inline constexpr uint32_t kListTokenPage = 8479;

// Private record of an approval.
struct ha_approve_token_data {
  ha_op_state state;
  uint32_t num_approvals;
  uint32_t cur_num_approvers;
  uint32_t* approval_stat;  // kHaNodes rows of num_approvals results (host order)
  uint64_t key_handle;
  int32_t server[kHaNodes];          // node id where the quorum is met, else -1
  int32_t server_zone_id[kHaNodes];  // its zone, else -1
  uint32_t num_servers;
  uint32_t num_tokens;
  uint8_t m_value;
  int8_t approved_flag;
  op_common_data* cdata;  // the application's request, kept for the approval step
  uint8_t* mt_blob;       // num_tokens records of 80 bytes
  uint16_t type;
};
