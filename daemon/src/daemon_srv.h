// The daemon's HSM servers: server records and the cluster list, cluster information, the
// server-connection callbacks, the start-up handshake of each connection, the end-to-end send
// path, keep-alive and reconnection.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "../evmt/libevmultithread.h"
#include "qyvd/daemon_conf.h"
#include "qyvd/daemon_utils.h"
#include "app_conn.h"
#include "vorlin/wire_types.h"

struct bufferevent;
struct evbuffer;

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
  MODIFY_ATTR_ERROR = 10,
  SERVER_IDLE_STATE = 11,
  SERVER_RECONNECT = 12,
  SERVER_IDLE_LGN_STATE = 13,
  SERVER_SET_RECONNECT = 14,
  SERVER_HANG_T1_STATE = 15,
  SERVER_HANG_T2_STATE = 16,
};

enum server_type { DAEMON2SERVER = 16 };

struct server_data_t;

struct worker_conn {
  vorlin_list_head link;  // first member
  connid conn;
  server_data_t* server;
};

struct server_data_t {
  vorlin_list_head disconnectlink;
  vorlin_list_head list;
  server_type srv_type;
  uint32_t application_id;
  uint32_t session_handle;
  uint32_t login_nonce;
  connid mgmt_connid;
  bufferevent* mgmt_conn_bev;
  uint8_t n_conn;
  uint8_t n_conn_down;
  uint8_t n_init_conn;
  srv_conn_state conn_state;
  asClientConfig cl_config;
  char hostname[128];
  uint16_t port;  // host order
  pthread_mutex_t synclock;
  // Set when a request's last log-out restarted the server's connections: the lines of their
  // set-up are that requester's (bounded, see refusal_log.h) until the server's start-up is done
  // (data_path_authorised) or the daemon itself loses or resets the server.
  bool restarted_by_request;
  refusal_log::requester_raw restarted_by;
  uint32_t msession_handle;
  uint32_t nodeid;
  uint32_t zoneid;
  uint16_t fw_version;
  uint8_t fw_build_version;
  char firmwareString[64];
  bool enabled;
  vorlin_list_head workerconns;
  uint64_t s_daemonid;
  uint8_t pek[32];
  uint8_t partition_name[16];
  struct timeval srv_idle_time;
  bool idle_heartbeat;
  struct timeval last_crypto_rcv_time;
  uint32_t pending_crypto_req;
  pthread_mutex_t pending_cmd_lock;
  uint8_t fips_state;
  srv_conn_state conn_state_before_hang;
  // The tracker forgot what applications hold on this server while it hung (message 112,
  // operation 1) though the server may still hold it: its recovery makes its sessions anew.
  bool rsrcs_dropped_in_hang;
  struct timeval handshake_start_time;
  uint32_t pending_sess_gen_req;
  // Whether the record is linked in the cluster list; it is freed only when it is not and no
  // connection remains unreleased (n_conn_down == 0).
  bool in_cluster;
};
// While this lives, the calling thread's information lines about the server `s` are those of the
// requester that restarted its connections, if one did (null: none).
class srv_log_scope {
 public:
  explicit srv_log_scope(server_data_t* s) {
    if (s == nullptr) return;
    pthread_mutex_lock(&s->synclock);
    const bool caused = s->restarted_by_request;
    const refusal_log::requester_key who = s->restarted_by.key();
    pthread_mutex_unlock(&s->synclock);
    if (caused) by_.emplace(who);
  }

 private:
  std::optional<refusal_log::caused_by> by_;
};


// The server record a link of the cluster list belongs to.
inline server_data_t* server_of_link(vorlin_list_head* l) {
  return reinterpret_cast<server_data_t*>(reinterpret_cast<char*>(l) - offsetof(server_data_t, list));
}

extern vorlin_list_head clust_list;
extern pthread_mutex_t clust_srv_lock;
extern pthread_mutex_t clust_conf_lock;
extern pthread_mutex_t preferred_srv_lock;
extern server_data_t* preferred_srv;
extern uint32_t disabled_node_id_mask;

// ---------------------------------------------------------------------------------------------
// Cluster membership

// 0 added (record out set), 1 failed, 2 already listed and disabled.
int add_new_server(server_data_t** out, const srv_info* info, const char* conn_type, bool take_lock);
int qyv_client_add_server(const srv_info* info);
void remove_server(server_data_t* rec);
// Unlinks every record of the cluster list and frees every record made, listed or not (caller
// holds clust_srv_lock; at exit, once the event layer has stopped, or before it started).
void free_cluster_list();
// The server records made and not freed yet: those listed and those that left the list.
size_t server_records_held();
bool is_valid_connected_conn(server_data_t* server);
bool srv_in_usable_state(server_data_t* server);
uint16_t get_port_number(const server_data_t* server);
uint32_t verify_server_with_local_servers(const srv_info* info);
// True when a preferred server is chosen and application-initialised (or logged in).
bool daemon_has_preferred_server();
void check_preferred_srv_status_noclock(server_data_t* rec, int status);
void check_preferred_srv_status_clock(server_data_t* rec, int status);
void add_server_conns_to_lb(server_data_t* rec);
void remove_server_conns_from_lb(server_data_t* rec);
void handle_cluster_info_msg(const uint8_t* payload, server_data_t* rec, uint32_t len);
void update_local_cluster_info(int total, const srv_info* entries, const srv_info* current);
void pzr_brennmoorvalex_cluster_info_timeout(int ev, long sec, long usec, void* arg);
void disconnect_disabled_server_nodes();
bool remove_server_from_zombielist(const char* address, uint16_t port);
bool compare_server(connid conn, const char* address, uint16_t port);
void connect_to_servers_in_cluster(server_data_t* rec, connid conn);
// A record whose last connection was released and that is no longer listed stops being the
// preferred server (records themselves are kept until free_cluster_list).
void release_server_if_unused(server_data_t* rec);

// ---------------------------------------------------------------------------------------------
// Server-connection callbacks

void* srv_newconn(connid conn);
void srv_connevcb(connid conn, evbuffer* input, const uint8_t* header);
void srv_closeconn(connid conn, DisconnectionStatus status);
void srv_connshutdown(connid conn);
void pzr_brennmoorvalex_daemon_sslreneg(connid conn, int start, int done);
// A server connection's renegotiation period ran out: marks it for renegotiation when its server
// is past the start-up handshake.
void daemon_srv_reneg_due(connid conn);

// ---------------------------------------------------------------------------------------------
// Start-up handshake

constexpr uint32_t ZXO_COMPONENT_MAGIC = 0x0F00D1E0;
constexpr size_t ZXO_COMPONENT_VERSION_SIZE = 148;

int send_daemon_version_to_server(server_data_t* server, connid conn);
int send_zxo_version_to_server(const zxo_component_version* version, connid conn);
void send_zxo_version_to_all_servers(const zxo_component_version* version);
int do_server_handshake(server_data_t* server, connid conn);
void daemon_init_ssl_readcb(connid conn, evbuffer* input, const uint8_t* header);
void daemon_ready_ssl_readcb(connid conn, evbuffer* input, const uint8_t* header);
bool is_msg_type_ignored(uint8_t msg_type);
// Message types of the commands servers answer in kind: management 'V', cryptographic 'W',
// request type 9 'X', and 'Y', which the client library gives command type 2 (FIPS random
// numbers, contexts) and which travels like 'W'. The library's decrypt-and-re-encrypt ('q',
// command type 15) goes to a server as 'W': a server's plain reply of type 'q' (113) could not
// be told from its hang-recovery notice (server_message_type). Which commands an application may
// send at all is the command table's to say (command_table.cpp).
inline bool is_app_command_type(uint8_t msg_type) {
  switch (msg_type) {
    case 'V': case 'W': case 'X': case 'Y':
      return true;
    default:
      return false;
  }
}
int app_init_hsm_job(server_data_t* server);
int authorize_session_handle(connid conn);
int get_hsm_info(connid conn);
int get_partition_info(connid conn);
void newWorkerConnection(connid conn, server_data_t* server);
void relWorkerConnection(connid conn, server_data_t* server);
void close_server(server_data_t* server);
void set_srv_handshake_time(server_data_t* server);
void reset_srv_handshake_time(server_data_t* server);
void init_workers(server_data_t* server);
// Number of data-path connections that have finished their handshake (for tests and logs).
int srv_count_worker_conns(server_data_t* server);

// ---------------------------------------------------------------------------------------------
// End-to-end handshake and send path

int do_e2e_encryption_handshake(connid conn, evbuffer* input, uint8_t msg_type);
int get_e2e_sess_handle(connid conn, uint32_t* handle);
// Builds, encrypts and sends one request (header and request body). 0, 1 when the job could not
// be built, or the code already sent to the application.
int e2e_encrypt_msg(connid conn, const qyv_msg_fixed* header, const uint8_t* body, uint32_t body_len,
                    uint32_t session_handle);
void e2e_send_error_to_app(qyv_msg_fixed* header, uint32_t code);

// ---------------------------------------------------------------------------------------------
// Keep-alive and reconnection

void daemon_ping_servers(const struct timeval* now);
void daemon_ping_servers_on_workers(const struct timeval* now);
void daemon_check_conn_status(const struct timeval* now);
// Server-state thread: idle servers are pinged, then taken out of service; lagging cryptographic
// replies lower a server's load-balancing priority.
// Microseconds until a usable server's idle time reaches its next mark, -1 when none is usable.
long daemon_check_idle_servers();
// Cryptographic replies that lag this long (and twice and three times as long) lower the server's
// priority.
constexpr long kCryptoLagFirstUs = 10000;
// Pins the priority of logged-in servers whose cryptographic replies lag; answers the
// microseconds until some server's outstanding requests cross the next mark (-1: none will).
long daemon_check_srv_last_crypto_time();
void daemon_check_worker_conn_status(const struct timeval* now);
// Servers marked for reconnection (SERVER_SET_RECONNECT) are closed and reconnected at once.
void disconnect_with_logged_out_servers();
// Servers whose start-up handshake has run 120 s are closed (and so reconnected).
void daemon_check_srv_status(const struct timeval* now);
void close_conn_with_server(server_data_t* server);
// Periodic work of the main timer, in its order: pings and keep-alive loss, servers marked for
// reconnection, automatic re-login, a due logout, timed-out logins and listings, unfinished
// handshakes, version reports of applications. (The cluster operations' time-outs are scanned by
// the timer callback itself, on every call.)
void daemon_periodic_work();
// Microseconds until daemon_periodic_work next has something due (0: work in progress, at the
// next 10 ms tick).
long daemon_periodic_next_us();
// Microseconds until the next pass of the server-state check.
long daemon_server_state_timeout();
// `restarted_by`: the requester whose log-out restarted the server (its set-up lines are that
// requester's), if one did.
void pzr_reconnect_to_server(const srv_info* info, bool connect_now,
                             const std::optional<refusal_log::requester_key>& restarted_by = std::nullopt);

// Reply caches of HSM information (148) and partition information (162): a copy of the cached
// reply (its length, 0 when none is cached yet), and a refresh from an application's reply.
size_t copy_cached_info(uint16_t opcode, uint8_t* out, size_t cap);
void update_global_info_cache(uint16_t opcode, const uint8_t* data, uint32_t len);

// Delivers a server's reply to the application whose pending request it answers (plain replies
// and decrypted end-to-end replies, whose status is then the command's result).
void daemon_forward_reply_to_app(connid server_conn, server_data_t* server, qyv_msg_fixed* header, const uint8_t* data,
                                 uint32_t len);
