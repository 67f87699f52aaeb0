/* The node id of the HSM (QD_SET_NODEID, 47): a 24-byte request (CommandHeaderWithSession, then
 * the node id as u32 BE at offset 20) answered by a bare ResponseHeader. */
#ifndef VORLIN_NODE_ID_H
#define VORLIN_NODE_ID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QD_SET_NODEID_OPCODE 47u

/* Full rule: the send result, else the transport status, else the reply's response code. The
 * handle is masked to its low 30 bits. */
uint32_t Vqx2SetNodeId(uint32_t handle, uint32_t node_id);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_NODE_ID_H */
