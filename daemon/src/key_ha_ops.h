// The key operations of the cluster-operation engine: key creation with replication of the new
// key to every ready server (opcodes 15, 23, 27, 69, 155, 226 and the masked-object insertions 130
// and 241), key-pair generation (25), the token-attribute change that turns a session key into a
// token key (21) and the cluster-wide tombstone (45), which also cleans up a creation that reached
// fewer servers than the configured minimum.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ha_ops.h"
#include "qyvd/daemon_files.h"

extern const ha_op_row kKeyGenRow;
extern const ha_op_row kInsertMaskedObjRow;
extern const ha_op_row kKeyPairGenRow;
extern const ha_op_row kKeyModRow;
extern const ha_op_row kKeyTombstoneRow;
// Cluster-wide searches: find key (205) and find single key (191).
extern const ha_op_row kFindKeyRow;
extern const ha_op_row kFindSingleKeyRow;
// A find key merges at most this many distinct handles; a server whose handles do not fit is
// marked RET_CLUSTER_OPERATION_INCOMPLETE.
inline constexpr size_t kMaxFoundHandles = 3276800;

// Private record of a tombstone: the key (sync_map = nodes where it was tombstoned) and, for a
// clean-up, the outcome written to the critical-error file.
struct key_ts_data {
  key_op_state state;
  key_data key;
  min_srv_cleanup_t key_cluster_status;
  // A tombstone a node missed, sent to that node alone again: the node id plus one (0: not such
  // a tombstone).
  uint32_t retry_node;
};

// Private record of a key modification.
struct key_mod_data {
  key_op_state state;
  key_data key;
  uint32_t attr_type;
  uint8_t* attr_val;
  uint32_t attr_size;
};

// The server that sent a message, as the log lines of the key operations name it: node id, host
// name, port and partition name.
struct NodeInfo {
  uint32_t node = kNodeUnused;
  char host[128] = {};
  unsigned port = 0;
  char part[17] = {};
};
NodeInfo node_info(server_data_t* s);

// The new handles of a creation reply (payload bytes 16-23, and 24-31 for a key pair); the
// session-key bit is cleared in the payload and kept in `handles`. -1 for another opcode or a
// reply too short to hold them.
int get_key_handle(uint16_t opcode, uint8_t* payload, uint32_t len, uint64_t handles[2]);
// Session keys of a creation go to the tracker, or to the delete queue when their application
// has gone or logged out.
void handle_sess_key_gen_response(ovlt_op_context* ctx, const uint64_t handles[2], uint32_t node,
                                  uint32_t app_sess_handle);
void combine_op_err(const op_error_state* a, const op_error_state* b, op_error_state* out);
bool min_srv_check_critical_error(const op_error_state* list, uint32_t node);
// The critical-error file of a key operation (creation or clean-up tombstone).
void handle_key_critical_error(ovlt_op_context* ctx);
