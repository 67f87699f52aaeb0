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


// Application and dual-factor connections are not served by this build: refuse them.
void* app_newconn(connid conn) {
  DLOG_ERR("FAILURE : Unsupported conn - [%lu] \n", static_cast<unsigned long>(conn));
  new_connection_error(conn);
  return nullptr;
}
void app_connevcb(connid /*conn*/, evbuffer* input, const uint8_t* /*header*/) {
  if (input != nullptr) evbuffer_drain(input, evbuffer_get_length(input));
}
void app_closeconn(connid /*conn*/, DisconnectionStatus /*status*/) {}

void daemon_forward_reply_to_app(connid /*server_conn*/, server_data_t* /*server*/, qyv_msg_fixed* header,
                                 const uint8_t* /*data*/, uint32_t /*len*/) {
  DLOG_ERR("Could not found valid app conn for the header op %d opcode %d\n", header != nullptr ? header->operation : 0,
           header != nullptr ? header->opcode : 0);
}
