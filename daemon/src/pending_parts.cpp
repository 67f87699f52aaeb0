// Interim bodies of the daemon parts that are built later. Each does only what the daemon
// needs to start and stop cleanly; none reports work it did not do.
#include "pending_parts.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <event2/buffer.h>

#include "../evmt/connection.h"
#include "qyvd/daemon_log.h"

const char* daemon_result_as_string(uint32_t code) {
  // Until the client API's result table is linked in, a code is shown by its number.
  static thread_local char text[16];
  snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

void cleanup_ha_ops_list() {}

void login_to_all_servers() {
  // The cluster-wide login belongs to the cluster-operation engine, which this build lacks.
  DLOG_ERR("Cannot login to servers: cluster operations are not available in this build\n");
}

int handle_ha_reply_op(const qyv_msg_fixed& /*header*/, const uint8_t* /*buf*/, size_t /*buf_len*/) {
  // No cluster operation can be waiting for the reply: it is dropped.
  return -1;
}


