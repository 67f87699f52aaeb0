// Setting the HSM's node id.
#include "vorlin/vorlin_node_id.h"

#include "vorlin_internal.h"

using namespace vorlin::detail;

extern "C" uint32_t Vqx2SetNodeId(uint32_t handle, uint32_t node_id) {
  constexpr uint32_t kRequestSize = 24;
  uint8_t cmd[kRequestSize] = {};
  // CommandHeaderWithSession: reserved[2], ulFlags, ulSessionHandle (BE), reserved1; node id at 20.
  put_be32(cmd + 12, masked(handle));
  put_be32(cmd + 20, node_id);
  uint8_t reply[RESPONSE_HEADER_SIZE] = {};
  Request r(QD_SET_NODEID_OPCODE);
  r.desc().sess_handle = masked(handle);
  r.in(cmd, sizeof cmd);
  r.out(reply, sizeof reply);
  r.data_len(sizeof cmd);
  r.reply_len(sizeof reply);
  return full_chain(r.send(nullptr), r, reply);
}
