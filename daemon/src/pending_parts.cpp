// Interim bodies of the daemon parts that are built later. Each does only what the daemon
// needs to start and stop cleanly; none reports work it did not do.
#include "pending_parts.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../evmt/libevmultithread.h"
#include "qyvd/daemon_log.h"

vorlin_list_head clust_list = {&clust_list, &clust_list};
pthread_mutex_t clust_srv_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t preferred_srv_lock = PTHREAD_MUTEX_INITIALIZER;

const char* daemon_result_as_string(uint32_t code) {
  // Until the client API's result table is linked in, a code is shown by its number.
  static thread_local char text[16];
  snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

// No application, session or context exists before connections are served.
int init_rsrc() { return 0; }
void rsrcs_flush() {}
void cleanup_ha_ops_list() {}
int del_all_tokens() { return 0; }

int add_new_server(server_data_t** out, const srv_info* info, const char* conn_type, bool take_lock) {
  if (out == nullptr || info == nullptr) return 1;
  server_data_t* rec = static_cast<server_data_t*>(t7fips_calloc(sizeof(server_data_t)));
  if (rec == nullptr) {
    DLOG_ERR("t7fips_calloc failed for size: %lu\n", static_cast<unsigned long>(sizeof(server_data_t)));
    return 1;
  }
  DLOG_INF("Adding new server to list [%s : %d : %s]\n", info->hostname, info->port, conn_type);
  if (conn_type == nullptr || strcmp(conn_type, "daemontoserver") != 0) {
    DLOG_ERR("Invalid connection type\n");
    free(rec);
    return 1;
  }
  t7fips_strncpy(rec->hostname, info->hostname, sizeof rec->hostname, strnlen(info->hostname, sizeof rec->hostname - 1));
  rec->port = info->port;
  rec->nodeid = info->nodeid;
  rec->zoneid = info->zoneid;
  rec->enabled = info->enabled;
  rec->conn_state = DISCONNECTED;
  pthread_mutex_init(&rec->synclock, nullptr);
  if (take_lock) pthread_mutex_lock(&clust_srv_lock);
  list_add(&rec->list, &clust_list);
  if (take_lock) pthread_mutex_unlock(&clust_srv_lock);
  *out = rec;
  return 0;
}

void free_cluster_list() {
  while (!list_empty(&clust_list)) {
    vorlin_list_head* l = vorlin_list_first(&clust_list);
    list_del(l);
    server_data_t* rec = reinterpret_cast<server_data_t*>(l);
    pthread_mutex_destroy(&rec->synclock);
    free(rec);
  }
}

int connect_to_server_common(asClientConfig* client, void* /*priv*/, int /*ismgmnt*/, int /*isInit*/,
                             int /*reconnect*/) {
  // Server connections are not opened by this build; the server record stays DISCONNECTED.
  if (client != nullptr) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &client->connect.addr.in.sin_addr, ip, sizeof ip);
    DLOG_ERR("Connection to server %s:%u not opened: server connections are not available\n", ip,
             ntohs(client->connect.addr.in.sin_port));
  }
  return 0;
}

int accept_client(int fd, connectionType /*type*/, const char* uid, SSL_CTX* /*ssl_ctx*/) {
  // Application and dual-factor connections are not served by this build: refuse at once.
  DLOG_ERR("Accepting a client : [%d] failed - Releasing conn (%s)\n", fd, uid != nullptr ? uid : "");
  close(fd);
  return -1;
}

void daemon_periodic_work() {}
void daemon_server_state_timeout() {}
