// The daemon configuration file (JSON, blocks ssl, client, loadbalance, dualfactor, server) and
// the typed key readers shared with the cluster-file reader.
#pragma once

#include <string>

#include <cstddef>
#include <cstdint>

struct json_object;
typedef struct ssl_ctx_st SSL_CTX;

constexpr size_t QYV_CFG_PATH_MAX = 500;
constexpr int QYV_MAX_SERVERS = 32;

struct ssl_cfg {
  char certificate[500];
  char pkey[500];
  char ca_path[500];
  bool server_ssl;
  char server_ch_ssl_ciphers[100];
  SSL_CTX* server_ssl_ctx;
};

struct general_cfg {
  int workers;
  char socket_type[25];
  uint16_t tcp_port;
  int16_t log_level;
  int reconnect_attempts;
  int reconnect_interval;
  int zoneid;
  int daemon_id;
  int sslreneg;
  char crit_alert_script[500];
  char owner_cert_path[500];
  int min_success_srv;
  char logfiles_location[256];
  bool enable_3des_key_reuse;
  int sdk_version_reporting_interval;
  // Intervals of the server connections in milliseconds: optional keys of the client block whose
  // defaults are the daemon's long-standing values.
  // From a cluster information that changes the membership to connecting the servers it names
  // ("cluster_update_delay_ms", 5000).
  int cluster_update_delay_ms;
  // A usable server that has sent nothing for this long is sent a keep-alive
  // ("server_heartbeat_ms", 1000), and one silent for this long is taken out of service until it
  // answers again ("server_idle_limit_ms", 3000).
  int server_heartbeat_ms;
  int server_idle_limit_ms;
  // Keep-alives on every management connection ("keepalive_interval_ms", 3000) and on every
  // data-path connection ("worker_keepalive_interval_ms", 5000); a connection whose last
  // keep-alive answer is this old is lost and its server reconnected ("keepalive_timeout_ms",
  // 6000; "worker_keepalive_timeout_ms", 11000).
  int keepalive_interval_ms;
  int keepalive_timeout_ms;
  int worker_keepalive_interval_ms;
  int worker_keepalive_timeout_ms;
  // When given ("reconnect_interval_ms"), a closed server connection is made again once it has
  // been closed this long, in place of reconnect_interval's whole seconds; 0 when not given.
  int reconnect_interval_ms;
  // Local applications: a request of which part came and no more for this long closes its
  // connection ("partial_request_timeout_ms", 5000); so does naming no application within
  // "idle_connection_timeout_ms" (5000; 0: never) of its accept. Connections one process may have
  // open ("max_connections_per_process"; by default 512 or half the descriptor limit, whichever is
  // less), and that one user's processes may have together ("max_connections_per_uid"; by default
  // three quarters of the descriptor limit; once all applications together have as many, a
  // process that already has a few is refused another); requests one process may have
  // outstanding across its connections, forwarded ones and cluster operations alike
  // ("max_outstanding_per_process", 1024; each connection at most 256); applications and sessions
  // one process may hold ("max_applications_per_process", 16; "max_sessions_per_process", 256)
  // and one user's processes together ("max_applications_per_uid", "max_sessions_per_uid"; by
  // default three quarters of the daemon's tables).
  // Over TCP the process of a connection is looked for off the event threads: at most
  // "peer_lookups_per_uid" (64) wait per user, and a connection whose lookup waited
  // "peer_lookup_timeout_ms" (5000) is closed. HSM contexts one process may hold across its
  // applications ("max_contexts_per_process", 1024; each application at most 256), and one user's
  // processes together ("max_contexts_per_uid", 8000, a quarter of the daemon's 32000 context ids).
  int partial_request_timeout_ms;
  // Refused requests beyond the first few of a reason from one process are logged as one count
  // per this many milliseconds ("refusal_log_interval_ms", 60000).
  int refusal_log_interval_ms;
  int max_connections_per_process;
  int max_connections_per_uid;
  int max_outstanding_per_process;
  int max_applications_per_process;
  int max_sessions_per_process;
  int max_applications_per_uid;
  int max_sessions_per_uid;
  int idle_connection_timeout_ms;
  int peer_lookup_timeout_ms;
  int peer_lookups_per_uid;
  // A cluster operation answers at its time-out whatever its servers have not answered: 300 s
  // after its own time-out (120 s; key-pair generation 1,080 s) unless "cluster_op_timeout_ms"
  // ("key_pair_op_timeout_ms" for key-pair generation) sets a bound of its own; 0 when unset.
  int cluster_op_timeout_ms;
  int key_pair_op_timeout_ms;
  // A tombstone a server missed is sent again when the server is logged in again, and every
  // "tombstone_retry_ms" (30000) while it refuses it.
  int tombstone_retry_ms;
  int max_contexts_per_process;
  int max_contexts_per_uid;
  // Application connections an event thread takes before the next thread is used
  // ("connections_per_event_thread", 0 to 65535; 0, the default: each new connection goes to the
  // next thread in turn).
  int connections_per_event_thread;
};

struct dualfactor_cfg {
  bool dualfactor_ssl;
  uint16_t port;
  SSL_CTX* dualfactor_ssl_ctx;
  bool enable;
  char certificate[500];
  char pkey[500];
  char dualfactor_ch_ssl_ciphers[100];
  // Address the dual-factor listener binds to ("listen_address", default loopback).
  char listen_address[16];
  // CA directory that verifies the dual-factor client's certificate when its TLS is on
  // ("CApath" of the block; the ssl block's CApath when absent).
  char ca_path[500];
};

struct loadbalance_cfg {
  bool enable;
  bool prefer_same_zone;
  uint16_t success_rate_weight;
  uint16_t relative_idleness_weight;
};

struct srv_info {
  char hostname[128];
  uint16_t port;
  uint32_t nodeid;
  uint32_t zoneid;
  bool enabled;
  uint32_t node_index;
};

struct zone_info {
  int srv_cnt;
  int zoneid;
  srv_info* srv_list;
};

struct cluster_info {
  int version;
  int nservers;
  int zone_cnt;
  zone_info* zone_list;
};

struct client_config {
  ssl_cfg c_ssl;
  general_cfg c_gen;
  dualfactor_cfg c_df;
  loadbalance_cfg c_lb;
  cluster_info c_clust;
};

extern client_config conf;
extern char cfg_file[QYV_CFG_PATH_MAX];

// 0 on success, -1 on failure; fills `conf` and `cfg_file`, sets `log_level` after the client block.
int get_daemon_conf(const char* path);
// The files the configuration names that nothing else reads at start-up (the end-to-end owner
// certificate) can be read and hold what they must; one that cannot is logged in one line with
// its key, path and reason. 0 when all can, else -1. (The TLS files are read, and refused, by the
// TLS set-up at start-up: one of them that cannot be read is only named here.)
int check_configured_files(const client_config* c);
// Reads a JSON document from a file: the whole file must be one JSON value (blanks may follow).
// Null on failure, with the cause in *why ("Line L, column C: <what>", or the system's error).
json_object* read_json_file(const char* path, std::string* why);
// Frees every zone's server array and the zone array; the record then holds no zones.
void del_daemon_conf(client_config* config);

// Typed readers. `context` names the block in messages; messages name the file being read
// (set with cfg_set_reading_file).
void cfg_set_reading_file(const char* file);
char* cfg_readstring(json_object* obj, const char* key, char* target, size_t size, const char* context);
int cfg_readushort(json_object* obj, const char* key, uint16_t* target, uint16_t min, uint16_t max,
                   const char* context);
int cfg_readint_optional(json_object* obj, const char* key, int* target, int min, int max, const char* context,
                         const char* file, bool optional);
int cfg_readint(json_object* obj, const char* key, int* target, int min, int max, const char* context,
                const char* file);
int cfg_read_bool(json_object* obj, const char* key, bool* target, const char* truevalue, const char* falsevalue,
                  const char* context);

// The name itself when it is a dotted IPv4 address, else the text of its first IPv4 address in a
// new 16-byte buffer (caller frees it when it differs from `name`); null on failure.
char* resolve_hostname(const char* name);
