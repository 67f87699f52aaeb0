#include "qyvd/daemon_main.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../evmt/libevmultithread.h"
#include "../evmt/loadbalancer.h"
#include "app_route.h"
#include "des3_key_usage_miti.h"
#include "daemon_callbacks.h"
#include "ha_ops.h"
#include "lgn_hsm.h"
#include "rsrc_tracker.h"
#include "daemon_srv.h"
#include "qyvd/daemon_log.h"
#include "qyvd/daemon_utils.h"
#include "qyvd/result_codes.h"
#include "vorlin/vorlin_api.h"

char cluster_info_file[256];

namespace {

constexpr int kExitFailure = 255;
constexpr uint32_t kSigUsr1Bit = 1u << 10;

// The client API built into the daemon reports its own diagnostics through the daemon's log: one
// ERR record each, with the log's time and prefix (a text of line breaks alone is no record).
void client_api_diag(const char* text) {
  if (text[std::strspn(text, " \t\r\n")] == '\0') return;
  qyv_log(QYV_LOG_ERR, "client_api", "%s", text);
}

// The usage text: on standard output when asked for (--help), on standard error after a wrong
// command line.
void print_usage(FILE* out, const char* prog) {
  fprintf(out, "Usage: %s <arg>\n", prog);
  fprintf(out, "where <arg> can be one of following:\n");
  fprintf(out, "\tconf file\t:\tqyv-client configuration file\n");
  fprintf(out, "\t-v\t\t:\tdisplays version and exit\n");
  fprintf(out, "\t--version\t:\tdisplays version and exit\n");
  fprintf(out, "\t-h, --help\t:\tdisplays this text and exit\n");
}

void print_versions() {
  printf("Brennmoor Client Version\t:\t%s\n", QYV_DAEMON_VERSION);
  printf("Dual Factor Server Version\t:\t%d.%02d\n", QYV_DF_SERVER_VERSION_MAJOR, QYV_DF_SERVER_VERSION_MINOR);
}

constexpr int kRunDaemon = -1;

// The command line: exactly one argument, the configuration file or one of the options. Gives
// kRunDaemon to go on with the file, or the exit status. An option is matched as a whole word
// (-v, -version and --version print the versions); any other word that begins with '-' is refused
// with the usage text, so a mistyped option is never taken for a file name.
int command_line(int argc, char** argv) {
  const char* prog = (argv != nullptr && argc > 0 && argv[0] != nullptr) ? argv[0] : "qyv_client_daemon";
  if (argc != 2) {
    print_usage(stderr, prog);
    return kExitFailure;
  }
  const char* arg = argv[1];
  if (strcmp(arg, "-v") == 0 || strcmp(arg, "-version") == 0 || strcmp(arg, "--version") == 0) {
    print_versions();
    return 0;
  }
  if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
    print_usage(stdout, prog);
    return 0;
  }
  if (arg[0] == '-') {
    fprintf(stderr, "Unknown option %s\n", arg);
    print_usage(stderr, prog);
    return kExitFailure;
  }
  return kRunDaemon;
}

// Whether the configuration file can be read; if not, the line that says so names the file and
// the reason. An over-long path is never cut short (that could name another file): the reader
// refuses it.
bool config_file_readable(const char* path) {
  if (strnlen(path, QYV_CFG_PATH_MAX) >= QYV_CFG_PATH_MAX) return true;
  if (access(path, R_OK) != 0) {
    const int err = errno;
    fprintf(stderr, "Cannot access the config file %s: %s\n", path, strerror(err));
    return false;
  }
  // A directory has nothing to read, and a FIFO or a device would hold the start-up.
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    fprintf(stderr, "Cannot access the config file %s: %s\n", path,
            S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
    return false;
  }
  return true;
}

// The periodic work the 10 ms timer asks for (TIMEOUT_GENERIC).
void pzr_brennmoorvalex_daemon_timeout(TimeoutEvent ev, long /*sec*/, long /*usec*/, connid conn) {
  if ((gSignal.load() & kSigUsr1Bit) != 0) {
    DLOG_INF("Config reload is not allowed in qyv-client\n");
    gSignal.fetch_and(~kSigUsr1Bit);
  }
  // Memory that cannot be had fails this pass of the work, never the daemon: the next pass runs.
  try {
    if (ev == TIMEOUT_SSLRENEG)
      daemon_srv_reneg_due(conn);
    else if (ev == TIMEOUT_GENERIC)
      daemon_periodic_work();
    // Cluster operations whose time has run out, on every call.
    handle_ha_ops_timeout();
  } catch (const std::bad_alloc&) {
    DLOG_ERR("Failed to allocate memory\n");
  }
}

const char* state_root() {
  const char* root = getenv(QYV_ROOT_ENV);
  return (root != nullptr && *root != '\0') ? root : QYV_DEFAULT_ROOT;
}

}  // namespace

bool sdk_version_supported(uint8_t major, uint8_t minor) {
  const uint8_t lo_major = 2, lo_minor = 3, hi_major = 2, hi_minor = 3;
  if (major < lo_major || major > hi_major) return false;
  if (major == lo_major && minor < lo_minor) return false;
  if (major == hi_major && minor > hi_minor) return false;
  return true;
}

int form_state_dir(char* out, size_t size, int daemon_id) {
  int n = snprintf(out, size, "%s/daemon/%d", state_root(), daemon_id);
  return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : 0;
}

int build_main_listener(listenon* entry, const general_cfg* gen) {
  memset(entry, 0, sizeof *entry);
  t7fips_strncpy(entry->uid, "listenmain", sizeof entry->uid, 10);
  entry->type = LISTEN_CONN_ONMAIN_CHN;
  entry->ssl_ctx = nullptr;
  if (strcmp(gen->socket_type, "TCPSOCKET") == 0) {
    entry->fam = AF_INET;
    entry->addr.in.sin_family = AF_INET;
    entry->addr.in.sin_port = htons(gen->tcp_port);
    entry->addr.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    snprintf(entry->in_use, sizeof entry->in_use, "daemon id %d is in use: TCP port %u is taken", gen->daemon_id,
             static_cast<unsigned>(gen->tcp_port));
    return 0;
  }
  if (strcmp(gen->socket_type, "UNIXSOCKET") == 0) {
    entry->fam = AF_UNIX;
    entry->addr.un.sun_family = AF_UNIX;
    snprintf(entry->addr.un.sun_path, sizeof entry->addr.un.sun_path, "#/etc/vorlin/daemon_socket%d",
             gen->daemon_id);
    entry->addr.un.sun_path[0] = '\0';  // abstract namespace; bound with the full address length
    snprintf(entry->in_use, sizeof entry->in_use, "daemon id %d is in use", gen->daemon_id);
    return 0;
  }
  DLOG_ERR("Unsupported Listen socket type\n");
  return -1;
}

int build_df_listener(listenon* entry, const dualfactor_cfg* df) {
  memset(entry, 0, sizeof *entry);
  t7fips_strncpy(entry->uid, "listendf", sizeof entry->uid, 8);
  entry->type = DF_LISTEN_CONN_ONMAIN_CHN;
  entry->fam = AF_INET;
  entry->addr.in.sin_family = AF_INET;
  entry->addr.in.sin_port = htons(df->port);
  const char* addr = df->listen_address[0] != '\0' ? df->listen_address : "127.0.0.1";
  if (inet_pton(AF_INET, addr, &entry->addr.in.sin_addr) != 1) return -1;
  entry->ssl_ctx = df->dualfactor_ssl ? df->dualfactor_ssl_ctx : nullptr;
  snprintf(entry->in_use, sizeof entry->in_use, "dual factor port %u is in use", static_cast<unsigned>(df->port));
  return 0;
}

void sighandler(int sig) {
  gSignal.fetch_or(1u << (static_cast<unsigned>(sig) % 32));
  if (sig != SIGUSR1)
    libevmulti_exit();
  else
    libevmulti_wake();  // the periodic work reports it at once
}

void init_locks() {
  // OpenSSL 3 locks internally; the daemon's own list locks are statically initialised.
}

void kill_locks() {}

void ssl_initialize() { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }

void ssl_cleanup() {
  if (conf.c_ssl.server_ssl_ctx != nullptr) SSL_CTX_free(conf.c_ssl.server_ssl_ctx);
  conf.c_ssl.server_ssl_ctx = nullptr;
  if (conf.c_df.dualfactor_ssl_ctx != nullptr) SSL_CTX_free(conf.c_df.dualfactor_ssl_ctx);
  conf.c_df.dualfactor_ssl_ctx = nullptr;
}

int init_daemon() {
  initConfiguration cfg;
  memset(&cfg, 0, sizeof cfg);
  cfg.partial_timeout_ms = conf.c_gen.partial_request_timeout_ms;
  cfg.settle_timeout_ms = conf.c_gen.idle_connection_timeout_ms;
  cfg.connections_per_event_thread = conf.c_gen.connections_per_event_thread;
  asServerConfig* lst = &cfg.nwCfg.clientserver.server;
  // The configuration's reader refuses an unsupported socket type; a listener without an address
  // family never reaches the event layer.
  if (build_main_listener(&lst->listen[0], &conf.c_gen) != 0) return kExitFailure;
  lst->lcount = 1;
  if (conf.c_df.enable) {
    if (build_df_listener(&lst->listen[1], &conf.c_df) != 0) {
      DLOG_ERR("Invalid dual factor listen address %s\n", conf.c_df.listen_address);
      return kExitFailure;
    }
    lst->lcount = 2;
  }

  server_data_t* primary = nullptr;
  if (conf.c_clust.zone_cnt < 1 || conf.c_clust.zone_list[0].srv_cnt < 1 ||
      add_new_server(&primary, &conf.c_clust.zone_list[0].srv_list[0], "daemontoserver", true) != 0) {
    DLOG_ERR("Failed to add Primary server\n");
    pthread_mutex_lock(&clust_srv_lock);
    free_cluster_list();
    pthread_mutex_unlock(&clust_srv_lock);
    return kExitFailure;
  }

  lbInitConfiguration lbcfg;
  lbcfg.success_rate_weight = static_cast<int16_t>(conf.c_lb.success_rate_weight);
  lbcfg.relative_idleness_weight = static_cast<int16_t>(conf.c_lb.relative_idleness_weight);
  lbcfg.prefer_same_zone = conf.c_lb.prefer_same_zone;
  loadbalance_init(&lbcfg);

  asClientConfig* first = static_cast<asClientConfig*>(t7fips_calloc(sizeof(asClientConfig)));
  if (first == nullptr) {
    DLOG_ERR("Failed to add Primary server\n");
    return kExitFailure;
  }
  t7fips_strncpy(first->connect.uid, "daemontoserver", sizeof first->connect.uid, 14);
  first->connect.type = CONNECT_CONN_ONMAIN_CHN;
  first->connect.fam = AF_INET;
  first->connect.addr.in.sin_family = AF_INET;
  first->connect.addr.in.sin_port = htons(primary->port);
  inet_pton(AF_INET, primary->hostname, &first->connect.addr.in.sin_addr);
  first->connect.ssl_ctx = conf.c_ssl.server_ssl ? conf.c_ssl.server_ssl_ctx : nullptr;
  first->connect.priv = primary;
  first->connect.nconns = 1;

  cfg.type = INIT_AS_CLIENT_SERVER;
  cfg.workers = static_cast<int16_t>(conf.c_gen.workers);
  cfg.polling_interval = 0;
  cfg.sslreneg_timeout = conf.c_gen.sslreneg;
  cfg.usepool = 0;
  cfg.reconnect_attempts = conf.c_gen.reconnect_attempts;
  cfg.reconnect_interval = conf.c_gen.reconnect_interval;
  cfg.reconnect_interval_ms = conf.c_gen.reconnect_interval_ms;
  cfg.nservers = 1;
  cfg.prefer_same_zone = conf.c_lb.prefer_same_zone;
  cfg.srv_info = first;
  cfg.onTimeOut = pzr_brennmoorvalex_daemon_timeout;
  cfg.onServerStateTimeOut = daemon_server_state_timeout;
  cfg.nextTimeOut = daemon_periodic_next_us;
  daemon_install_callbacks(&cfg);
  libevmulti_init(&cfg);
  free(first);
  return 0;
}

int start_daemon() {
  int status = 0;
  struct sigaction term_action;
  struct sigaction usr1_action;
  memset(&term_action, 0, sizeof term_action);
  memset(&usr1_action, 0, sizeof usr1_action);
  term_action.sa_handler = sighandler;
  sigemptyset(&term_action.sa_mask);
  term_action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_RESTART;
  usr1_action.sa_handler = sighandler;
  sigemptyset(&usr1_action.sa_mask);
  usr1_action.sa_flags = SA_NODEFER | SA_RESTART;

  ssl_initialize();
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || sigaction(SIGINT, &term_action, nullptr) != 0 ||
      sigaction(SIGTERM, &term_action, nullptr) != 0) {
    DLOG_ERR("Couldn't set SIGPIPE handling: Exiting\n");
    status = kExitFailure;
    goto teardown;
  }
  if (sigaction(SIGUSR1, &usr1_action, nullptr) != 0) {
    DLOG_ERR("Couldn't set SIGUSR1 handling: Exiting\n");
    status = kExitFailure;
    goto teardown;
  }
  if (conf.c_ssl.server_ssl) {
    conf.c_ssl.server_ssl_ctx = create_ssl_ctx(conf.c_ssl.certificate, conf.c_ssl.pkey, conf.c_ssl.ca_path,
                                               conf.c_ssl.server_ch_ssl_ciphers, false);
    if (conf.c_ssl.server_ssl_ctx == nullptr) {
      status = kExitFailure;
      goto teardown;
    }
  }
  if (conf.c_df.enable && conf.c_df.dualfactor_ssl) {
    conf.c_df.dualfactor_ssl_ctx = create_ssl_ctx(conf.c_df.certificate, conf.c_df.pkey, conf.c_df.ca_path,
                                                  conf.c_df.dualfactor_ch_ssl_ciphers, true);
    if (conf.c_df.dualfactor_ssl_ctx == nullptr) {
      status = kExitFailure;
      goto teardown;
    }
  }
  status = init_daemon();
teardown:
  ssl_cleanup();
  libevent_global_shutdown();
  rsrcs_flush();
  del_all_tokens();
  DLOG_DBG("Daemon Exited\n");
  return status;
}

int qyv_daemon_main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (const int status = command_line(argc, argv); status != kRunDaemon) return status;
  vorlin_set_diag_sink(&client_api_diag);
  // The client API built into the daemon reports its own version.
  const uint8_t sdk_major = QYV_SDK_VERSION_MAJOR;
  const uint8_t sdk_minor = QYV_SDK_VERSION_MINOR;
  if (init_rsrc() != 0) {
    fprintf(stderr, "Resource initialization failed\n");
    return kExitFailure;
  }
  set_key_del_sender(&daemon_send_key_delete);
  set_ctx_free_sender(&daemon_send_ctx_free);
  set_des3_miti_sender(&daemon_send_3des_key_usage_miti);
  lgn_hsm_init();
  if (!sdk_version_supported(sdk_major, sdk_minor)) {
    fprintf(stderr, "Version Mismatch with sdk api, SDK API Version: %d.%d, supported range: %d.%d to %d.%d\n",
            sdk_major, sdk_minor, 2, 3, 2, 3);
    return kExitFailure;
  }
  if (!config_file_readable(argv[1])) return kExitFailure;
  if (get_daemon_conf(argv[1]) != 0) {
    fprintf(stderr, "Client Configuration file error !\n");
    return kExitFailure;
  }
  if (check_configured_files(&conf) != 0) {
    del_daemon_conf(&conf);
    return kExitFailure;
  }
  char ltime[32];
  if (print_local_time(ltime) == 0) DLOG_INF("Local Time : %s\n", ltime);

  int status = kExitFailure;
  char state_dir[300];
  struct rlimit lim;
  if (form_state_dir(state_dir, sizeof state_dir, conf.c_gen.daemon_id) != 0) {
    DLOG_ERR("Failed to get cluster_info file name\n");
    goto done;
  }
  if (make_dirs(state_dir) != 0) {
    DLOG_ERR("Failed to create state directory %s: %s\n", state_dir, strerror(errno));
    goto done;
  }
  {
    int n = snprintf(cluster_info_file, sizeof cluster_info_file, "%s/cluster.info", state_dir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof cluster_info_file) {
      DLOG_ERR("Failed to get cluster_info file name\n");
      goto done;
    }
  }
  conf.c_clust.version = 0;
  init_locks();
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0)
    DLOG_INF("current FD limit %lld\t max FD limit %lld\n", static_cast<long long>(lim.rlim_cur),
             static_cast<long long>(lim.rlim_max));
  DLOG_INF("Brennmoor Client Version %s\n", QYV_DAEMON_VERSION);
  status = start_daemon();

  DLOG_INF("Freeing Daemon Resources\n");
  cleanup_ha_ops_list();
  clear_login_pending_list();
  pthread_mutex_lock(&clust_srv_lock);
  free_cluster_list();
  pthread_mutex_unlock(&clust_srv_lock);
  kill_locks();
done:
  del_daemon_conf(&conf);
  return status;
}
