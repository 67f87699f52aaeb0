// Entry points of daemon parts that are built later (server records and connections, the
// resource tracker and cluster operations, the client API's result texts). Their interim
// bodies live in pending_parts.cpp: they do only what start-up and shutdown need and never
// report an operation as done when it was not.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "qyvd/daemon_conf.h"
#include "qyvd/daemon_utils.h"
#include "vorlin/wire_types.h"

// Text of a result code for log lines and error files (the client API's result table).
const char* daemon_result_as_string(uint32_t code);

// Resource tracker and cluster operations.
int init_rsrc();
void rsrcs_flush();
void cleanup_ha_ops_list();
int del_all_tokens();
// Logs in on every server with the cached credentials, once the dual-factor client is there.
void login_to_all_servers();
// Hands a dual-factor client's reply (its header and, on success, `buf_len` bytes of signature
// data) to the cluster operation waiting for it; -1 when no operation took it.
int handle_ha_reply_op(const qyv_msg_fixed& header, const uint8_t* buf, size_t buf_len);

#include "daemon_srv.h"

// Periodic work of the daemon beyond what start-up needs, and the server-state check.
void daemon_periodic_work();
void daemon_server_state_timeout();

// Application connections (the application side of the daemon, daemon_app_route.cpp).
void* app_newconn(connid conn);
void app_connevcb(connid conn, evbuffer* input, const uint8_t* header);
void app_closeconn(connid conn, DisconnectionStatus status);
