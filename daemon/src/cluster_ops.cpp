// Interim bodies of the cluster-operation engine's entry points.
#include "cluster_ops.h"

#include "qyvd/daemon_log.h"

void cleanup_ha_ops_list() {}

void login_to_all_servers() {
  // The cluster-wide login belongs to the cluster-operation engine, which this build lacks.
  DLOG_ERR("Cannot login to servers: cluster operations are not available in this build\n");
}

int handle_ha_reply_op(const qyv_msg_fixed& /*header*/, const uint8_t* /*buf*/, size_t /*buf_len*/) {
  // No cluster operation can be waiting for the reply: it is dropped.
  return -1;
}


