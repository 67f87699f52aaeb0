// Entry points of daemon parts that are built later (server records and connections, the
// resource tracker and cluster operations, the client API's result texts). Their interim
// bodies live in pending_parts.cpp: they do only what start-up and shutdown need and never
// report an operation as done when it was not.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "qyvd/daemon_conf.h"
#include "qyvd/daemon_utils.h"

// Text of a result code for log lines and error files (the client API's result table).
const char* daemon_result_as_string(uint32_t code);

// Resource tracker and cluster operations.
int init_rsrc();
void rsrcs_flush();
void cleanup_ha_ops_list();
int del_all_tokens();

// Server records of the cluster list.
enum srv_conn_state {
  HANDSHAKE_MGMNT = 1,
  APP_INIT_PROGRESS = 2,
  MGMT_APP_INIT_DONE = 3,
  APP_INIT_DONE = 4,
  LOGIN_FALSE = 5,
  LOGIN_PROGRESS = 6,
  LOGOUT_PROGRESS = 7,
  LOGIN_TRUE = 8,
  DISCONNECTED = 9,
  SERVER_RECONNECT = 12,
  SERVER_IDLE_LGN_STATE = 13,
  SERVER_SET_RECONNECT = 14,
  SERVER_HANG_T1_STATE = 15,
  SERVER_HANG_T2_STATE = 16,
};

struct server_data_t {
  vorlin_list_head list;
  uint32_t nodeid;
  uint32_t zoneid;
  char hostname[128];
  uint16_t port;
  bool enabled;
  srv_conn_state conn_state;
  pthread_mutex_t synclock;
};

extern vorlin_list_head clust_list;
extern pthread_mutex_t clust_srv_lock;
extern pthread_mutex_t preferred_srv_lock;

// 0 added (record out set), 1 failed, 2 already listed and disabled.
int add_new_server(server_data_t** out, const srv_info* info, const char* conn_type, bool take_lock);
// Unlinks and frees every record of the cluster list (caller holds clust_srv_lock).
void free_cluster_list();

// Periodic work of the daemon beyond what start-up needs, and the server-state check.
void daemon_periodic_work();
void daemon_server_state_timeout();
