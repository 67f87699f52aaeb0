/*
 * Loads the daemon's JSON configuration file into the global conf and checks the files it names.
 * get_daemon_conf parses the text with read_json_file, then hands the root object to one reader
 * per block in a fixed order: ssl, client, loadbalance, dualfactor, server. The readers fetch
 * values through the cfg_read helpers, which check type and range, log what is wrong and signal
 * failure by their return value. The file name in several of those messages is per-thread state
 * set by cfg_set_reading_file. check_configured_files works on a configuration that is already
 * filled, so it belongs after a successful load.
 */
#include "qyvd/daemon_conf.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orv/json_fault.h"
#include "qyvd/daemon_log.h"
#include "refusal_log.h"
#include "qyvd/daemon_utils.h"

// The configuration that get_daemon_conf fills in place. Its zone and server lists live on the
// heap and are released by del_daemon_conf; static storage starts them as null, so the first load
// can call that release without harm.
client_config conf;
// Holds the path of the last load that passed the length check. Its static storage matters because
// g_reading_file keeps a pointer to it after get_daemon_conf returns.
char cfg_file[QYV_CFG_PATH_MAX];

namespace {
// Name of the file shown in "is missing from" messages. It is a borrowed pointer, one per thread,
// so a thread that has not called cfg_set_reading_file logs an empty name.
thread_local const char* g_reading_file = "";

// Returns a borrowed reference that lives as long as the root object, so callers must not put it.
// Null comes back for an absent key, for an obj that is not an object, and also for a key whose
// value is JSON null, because json-c represents that as a null pointer.
json_object* cfg_get(json_object* obj, const char* key) {
  json_object* v = nullptr;
  if (obj == nullptr || !json_object_is_type(obj, json_type_object)) return nullptr;
  if (!json_object_object_get_ex(obj, key, &v)) return nullptr;
  return v;
}

// Tells an absent key from one set to null, which cfg_get cannot do. With "port": null this
// returns true while cfg_get returns nullptr, so the readers report an invalid value instead of a
// missing key.
bool cfg_has(json_object* obj, const char* key) {
  return obj != nullptr && json_object_is_type(obj, json_type_object) && json_object_object_get_ex(obj, key, nullptr);
}
}  // namespace

// Stores the pointer without copying the text: the string must outlive later reads on this thread.
// Null becomes an empty string, so the messages can print it with %s.
void cfg_set_reading_file(const char* file) { g_reading_file = file != nullptr ? file : ""; }

// Reads the whole file and parses it as a single JSON value. On success the caller owns the
// returned object and must release it with json_object_put, and why is empty; on a read or parse
// failure the result is null and why holds the reason. why itself must not be null.
json_object* read_json_file(const char* path, std::string* why) {
  why->clear();
  FILE* f = fopen(path, "rb");
  if (f == nullptr) {
    *why = strerror(errno);
    return nullptr;
  }
  std::string text;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
  // The read state and errno are saved before fclose, which may overwrite errno. fread returns 0
  // both at end of file and on error, so only ferror tells the two apart; a path that is a
  // directory typically opens and then fails here.
  const bool failed = ferror(f) != 0;
  const int err = errno;
  fclose(f);
  if (failed) {
    *why = strerror(err == EISDIR ? EISDIR : err);
    return nullptr;
  }
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) {
    *why = "out of memory";
    return nullptr;
  }
  json_object* root = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
  json_tokener_error e = json_tokener_get_error(tok);
  size_t end = json_tokener_get_parse_end(tok);
  // The tokener answers "continue" when the text stops inside a value, as with {"a": 1 and no
  // closing brace. No more input will come, so this is turned into an end-of-file error that has a
  // meaningful description.
  if (root == nullptr && e == json_tokener_continue) e = json_tokener_error_parse_eof;
  // Only blanks may follow the document.
  if (root != nullptr && e == json_tokener_success) {
    // Skips blanks after the value, and anything else found there refuses the file. For the text
    // "{} x" the parse ends at 2, at stops at 3 on the x, and 3 becomes the position of the fault.
    // The explicit NUL test is needed because strchr also matches its argument's terminator, which
    // would let a NUL byte pass as a blank.
    size_t at = end;
    while (at < text.size() && strchr(" \t\r\n", text[at]) != nullptr && text[at] != '\0') ++at;
    if (at < text.size()) {
      // The value did parse, so it has to be released before root is cleared, or it would leak.
      json_object_put(root);
      root = nullptr;
      end = at;
    }
  }
  json_tokener_free(tok);
  if (root == nullptr) {
    *why = orv::json_fault(text, end, e != json_tokener_success ? json_tokener_error_desc(e) : "text follows the JSON value");
  }
  return root;
}

// Copies a required string into a caller's buffer and returns that buffer, or null after a
// failure. An empty string is accepted; callers that give it a meaning test for it themselves. The
// failures found before the copy leave target as it was.
char* cfg_readstring(json_object* obj, const char* key, char* target, size_t size, const char* context) {
  if (!cfg_has(obj, key)) {
    DLOG_ERR("The key tag  %s  in  %s is missing from %s\n", key, context, g_reading_file);
    return nullptr;
  }
  json_object* v = cfg_get(obj, key);
  if (v == nullptr || !json_object_is_type(v, json_type_string)) {
    DLOG_ERR("Invalid value for key %s\n", key);
    return nullptr;
  }
  const char* s = json_object_get_string(v);
  size_t n = static_cast<size_t>(json_object_get_string_len(v));
  // The comparison leaves room for the terminator: a buffer of 128 accepts at most 127 bytes.
  // Overlong values are refused, never cut, since a shortened path or host name would point to
  // something else.
  if (n >= size) {
    DLOG_ERR(" %s in  %s should be less than %d characters\n", key, context, static_cast<int>(size));
    return nullptr;
  }
  // Embedded NUL bytes would silently shorten the value.
  if (strlen(s) != n) {
    DLOG_ERR("Invalid value for key %s: it holds a NUL character\n", key);
    return nullptr;
  }
  if (t7fips_strncpy(target, s, size, n) != 0) return nullptr;
  return target;
}

// Reads a required integer within min and max, both included, and writes target only on success.
// The value must be a JSON integer: "8080" in quotes or 8080.0 is refused.
int cfg_readushort(json_object* obj, const char* key, uint16_t* target, uint16_t min, uint16_t max,
                   const char* context) {
  if (min > max) {
    DLOG_ERR("Invalid input.\n");
    return -1;
  }
  if (!cfg_has(obj, key)) {
    DLOG_ERR("The key tag  %s \" %s \" is missing from %s\n", key, context, g_reading_file);
    return -1;
  }
  json_object* v = cfg_get(obj, key);
  int64_t x = 0;
  // The range is tested on the 64-bit value, before narrowing. Cast first, 70000 would become 4464
  // and pass as a port. The order of the conditions also matters, because x is assigned only once
  // the type is known to be right.
  if (v == nullptr || !json_object_is_type(v, json_type_int) || (x = json_object_get_int64(v)) < min || x > max) {
    DLOG_ERR("Invalid value provided for \" %s in  %s \" (range %hu - %hu) \n", key, context, min, max);
    return -1;
  }
  *target = static_cast<uint16_t>(x);
  return 0;
}

// Shared core of the int readers. It returns 0 on success, -1 for a bad value or a reversed range,
// and -2 for a required key that is absent. An absent optional key also returns 0 and leaves
// target alone, so the caller must store the default there first. The default is not checked
// against min and max, which lets a default of 0 stand beside a minimum of 1.
int cfg_readint_optional(json_object* obj, const char* key, int* target, int min, int max, const char* context,
                         const char* file, bool optional) {
  if (min > max) {
    DLOG_ERR("Invalid input.\n");
    return -1;
  }
  if (!cfg_has(obj, key)) {
    if (optional) {
      // The caller has set the default it keeps.
      DLOG_INF("%s is not set in %s: the default %d is used\n", key, context, *target);
      return 0;
    }
    DLOG_ERR("The key tag  \"%s\" in \"%s\" is missing from %s\n", key, context, file != nullptr ? file : "");
    return -2;
  }
  // Being optional covers absence only: a key that is present with a wrong type, null or a value
  // out of range still fails with -1, and target keeps what it held.
  json_object* v = cfg_get(obj, key);
  int64_t x = 0;
  if (v == nullptr || !json_object_is_type(v, json_type_int) || (x = json_object_get_int64(v)) < min || x > max) {
    DLOG_ERR("Invalid value provided for \" %s in  %s \" (range %d - %d) \n", key, context, min, max);
    return -1;
  }
  *target = static_cast<int>(x);
  return 0;
}

// The required form: an absent key is an error and gives -2. The block readers here test only for
// non-zero, so they treat -2 and -1 alike.
int cfg_readint(json_object* obj, const char* key, int* target, int min, int max, const char* context,
                const char* file) {
  return cfg_readint_optional(obj, key, target, min, max, context, file, false);
}

// Maps two agreed words to a bool. The match is exact and case-sensitive, so with "yes" and "no"
// both "Yes" and a JSON true are refused. target is written only when one of the words matches.
int cfg_read_bool(json_object* obj, const char* key, bool* target, const char* truevalue, const char* falsevalue,
                  const char* context) {
  if (!cfg_has(obj, key)) {
    DLOG_ERR("The key tag  %s \" in  %s \" is missing from %s\n", key, context, g_reading_file);
    return -1;
  }
  json_object* v = cfg_get(obj, key);
  if (v != nullptr && json_object_is_type(v, json_type_string)) {
    const char* s = json_object_get_string(v);
    size_t n = static_cast<size_t>(json_object_get_string_len(v));
    // The length is compared as well as the text because strcmp stops at the first NUL: "yes"
    // followed by a NUL and more characters would otherwise count as "yes".
    if (n == strlen(truevalue) && strcmp(s, truevalue) == 0) {
      *target = true;
      return 0;
    }
    if (n == strlen(falsevalue) && strcmp(s, falsevalue) == 0) {
      *target = false;
      return 0;
    }
  }
  DLOG_ERR("Invalid value provided for \" %s in  %s \"  \n", key, context);
  return -1;
}

// Turns a name into dotted IPv4 text. Ownership depends on the input: a literal address comes back
// as the very pointer passed in, while a resolved name comes back as a new buffer to be freed. The
// caller must therefore compare the result with its argument before freeing, as read_server does.
// Null means a null name or a failure.
char* resolve_hostname(const char* name) {
  if (name == nullptr) return nullptr;
  struct in_addr a;
  if (inet_pton(AF_INET, name, &a) == 1) return const_cast<char*>(name);
  struct addrinfo hints;
  // getaddrinfo requires the unused hint fields to be zero. AF_INET limits the answers to IPv4,
  // which the cast to sockaddr_in below relies on.
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    DLOG_ERR("hostname is not an IP address and gethostbyname() failed: %s\n", gai_strerror(rc));
    if (res != nullptr) freeaddrinfo(res);
    return nullptr;
  }
  char* out = static_cast<char*>(calloc(1, 16));
  if (out == nullptr) {
    DLOG_ERR("Failed to allocate memory: %u\n", 16u);
    freeaddrinfo(res);
    return nullptr;
  }
  // Only the first address of the list is used, so a name with several addresses still yields one
  // server.
  const auto* sin = reinterpret_cast<const struct sockaddr_in*>(res->ai_addr);
  if (inet_ntop(AF_INET, &sin->sin_addr, out, 16) == nullptr) {
    DLOG_ERR("Failed to convert IP to string: %s\n", strerror(errno));
    free(out);
    freeaddrinfo(res);
    return nullptr;
  }
  DLOG_INF("Resolved %s to %s\n", name, out);
  freeaddrinfo(res);
  return out;
}

// Frees the zone array and the server array within each zone; the other settings stay as they are.
// The inner arrays must go first, as they are reachable only through zone_list, and zone_cnt must
// match the number of zones allocated. Clearing both fields afterwards makes a second call
// harmless.
void del_daemon_conf(client_config* config) {
  if (config == nullptr) return;
  cluster_info* c = &config->c_clust;
  if (c->zone_list != nullptr) {
    for (int i = 0; i < c->zone_cnt; ++i) free(c->zone_list[i].srv_list);
    free(c->zone_list);
  }
  c->zone_list = nullptr;
  c->zone_cnt = 0;
}

namespace {

// Every key here is required, even when server_ssl is "no". A value of "ssl" that is not an object
// passes the null test but then fails on its first key, which cfg_has reports as missing.
int read_ssl(json_object* root, client_config* c) {
  json_object* b = cfg_get(root, "ssl");
  if (b == nullptr) {
    DLOG_ERR(" Key Tag ssl is missing in config file\n");
    return -1;
  }
  ssl_cfg* s = &c->c_ssl;
  if (cfg_readstring(b, "certificate", s->certificate, sizeof s->certificate, "ssl") == nullptr) return -1;
  if (cfg_readstring(b, "pkey", s->pkey, sizeof s->pkey, "ssl") == nullptr) return -1;
  if (cfg_readstring(b, "CApath", s->ca_path, sizeof s->ca_path, "ssl") == nullptr) return -1;
  if (cfg_read_bool(b, "server_ssl", &s->server_ssl, "yes", "no", "ssl") != 0) return -1;
  if (!s->server_ssl) DLOG_INF("*******Non-SSL connection to the qyv-servers is an Experimental*********\n");
  if (cfg_readstring(b, "server_ch_ssl_ciphers", s->server_ch_ssl_ciphers, sizeof s->server_ch_ssl_ciphers,
                     "ssl") == nullptr)
    return -1;
  return 0;
}

// Reads the general settings. Required keys fail the block at the first error, so later mistakes
// show only on the next attempt; the optional keys further down mostly fall back to a default.
int read_client(json_object* root, client_config* c, const char* file) {
  json_object* b = cfg_get(root, "client");
  if (b == nullptr) {
    DLOG_ERR("Key tag is not found for server object\n");
    return -1;
  }
  general_cfg* g = &c->c_gen;
  if (cfg_readstring(b, "socket_type", g->socket_type, sizeof g->socket_type, "client") == nullptr) return -1;
  // Checked here, at start-up: the listener is built from it once the daemon runs.
  if (strcmp(g->socket_type, "TCPSOCKET") != 0 && strcmp(g->socket_type, "UNIXSOCKET") != 0) {
    DLOG_ERR("Unsupported Listen socket type \"%s\": socket_type in client of %s is TCPSOCKET or UNIXSOCKET\n",
             g->socket_type, file);
    return -1;
  }
  if (cfg_readstring(b, "CriticalAlertScript", g->crit_alert_script, sizeof g->crit_alert_script, "client") ==
      nullptr)
    return -1;
  // An empty script path is a valid setting and skips the access test. A path that is given must
  // be readable already at load time.
  if (g->crit_alert_script[0] != '\0' && access(g->crit_alert_script, R_OK) != 0) {
    DLOG_ERR("Failed to access critical alert script %s: %s\n", g->crit_alert_script, strerror(errno));
    return -1;
  }
  if (cfg_readushort(b, "tcp_port", &g->tcp_port, 1024, 65535, "client") != 0) return -1;
  if (cfg_readint(b, "workers", &g->workers, 1, 32, "client", file) != 0) return -1;
  if (cfg_readint(b, "reconnect_attempts", &g->reconnect_attempts, -1, INT_MAX, "client", file) != 0) return -1;
  if (cfg_readint(b, "reconnect_interval", &g->reconnect_interval, 1, INT_MAX, "client", file) != 0) return -1;
  if (cfg_readint(b, "zoneid", &g->zoneid, 0, INT_MAX, "client", file) != 0) return -1;
  if (cfg_readint(b, "daemon_id", &g->daemon_id, 0, 1024, "client", file) != 0) return -1;
  // The level is read as a word and stored as a number, with an exact match: "info" is refused.
  // Nothing changes in the logger here; get_daemon_conf applies the number once this block has
  // been read.
  char level[100];
  if (cfg_readstring(b, "log_level", level, sizeof level, "log_level") == nullptr) return -1;
  if (strcmp(level, "ERROR") == 0) {
    g->log_level = 1;
  } else if (strcmp(level, "INFO") == 0) {
    g->log_level = 3;
  } else if (strcmp(level, "DEBUG") == 0) {
    g->log_level = 7;
  } else {
    DLOG_ERR("Invalid log level (log level should be ERROR/INFO/DEBUG)\n");
    return -1;
  }
  if (cfg_readint(b, "sslreneg", &g->sslreneg, 0, INT_MAX, "client", file) != 0) return -1;
  if (cfg_readstring(b, "e2e_owner_crt_path", g->owner_cert_path, sizeof g->owner_cert_path, "client") == nullptr)
    return -1;
  // The optional keys: one left out takes its default with an information line (no error line);
  // one that is present but wrong is reported as an error.
  g->min_success_srv = 1;
  // Here a wrong value fails the whole block: leaving the key out gives 1, while 0 or 33 stops the
  // load.
  if (!cfg_has(b, "create_object_minimum_nodes")) {
    DLOG_INF("Setting default value (1) for create_object_minimum_nodes\n");
  } else if (cfg_readint(b, "create_object_minimum_nodes", &g->min_success_srv, 1, 32, "client", file) != 0) {
    return -1;
  }
  // A wrong value here does not fail the load: cfg_readstring logs it and the location becomes
  // empty, the same as when the key is absent.
  if (!cfg_has(b, "logfiles_location")) {
    DLOG_INF("logfiles_location is not set in client: critical-error files are written to the working directory\n");
    g->logfiles_location[0] = '\0';
  } else if (cfg_readstring(b, "logfiles_location", g->logfiles_location, sizeof g->logfiles_location, "client") ==
             nullptr) {
    g->logfiles_location[0] = '\0';
  }
  // The default is set before the key is looked at, so absent and invalid both end in "no" and the
  // load goes on. Only an exact "yes" turns the reuse on.
  g->enable_3des_key_reuse = false;
  if (!cfg_has(b, "enable_3des_key_reuse")) {
    DLOG_INF("enable_3des_key_reuse not configured, using default value (no)\n");
  } else if (cfg_read_bool(b, "enable_3des_key_reuse", &g->enable_3des_key_reuse, "yes", "no", "client") != 0) {
    DLOG_INF("enable_3des_key_reuse not configured, using default value (no)\n");
    g->enable_3des_key_reuse = false;
  } else if (g->enable_3des_key_reuse) {
    DLOG_INF("3DES key reuse is enabled in client.\n");
  }
  g->sdk_version_reporting_interval = 300;
  int interval = 300;
  if (cfg_readint_optional(b, "sdk_version_reporting_interval", &interval, 1, INT_MAX, "client", file, true) == 0)
    g->sdk_version_reporting_interval = interval;
  // Optional intervals in milliseconds and bounds; an invalid value is reported and the default
  // kept.
  struct Interval {
    const char* key;
    int* target;
    int fallback;
    int min;
  };
  // The targets point into the configuration being filled, so the table is built on each call and
  // must not be made static. A new optional bound needs just a row here, provided its wrong values
  // may fall back to the default.
  const Interval intervals[] = {
      {"cluster_update_delay_ms", &g->cluster_update_delay_ms, 5000, 0},
      {"server_heartbeat_ms", &g->server_heartbeat_ms, 1000, 1},
      {"server_idle_limit_ms", &g->server_idle_limit_ms, 3000, 1},
      {"keepalive_interval_ms", &g->keepalive_interval_ms, 3000, 1},
      {"keepalive_timeout_ms", &g->keepalive_timeout_ms, 6000, 1},
      {"worker_keepalive_interval_ms", &g->worker_keepalive_interval_ms, 5000, 1},
      {"worker_keepalive_timeout_ms", &g->worker_keepalive_timeout_ms, 11000, 1},
      {"reconnect_interval_ms", &g->reconnect_interval_ms, 0, 1},
      {"partial_request_timeout_ms", &g->partial_request_timeout_ms, 5000, 1},
      {"refusal_log_interval_ms", &g->refusal_log_interval_ms, 60000, 1},
      // 0 (the default): derived from the descriptor limit when the daemon starts.
      {"max_connections_per_process", &g->max_connections_per_process, 0, 1},
      {"max_connections_per_uid", &g->max_connections_per_uid, 0, 1},
      {"max_outstanding_per_process", &g->max_outstanding_per_process, 1024, 1},
      {"max_applications_per_process", &g->max_applications_per_process, 16, 1},
      {"max_sessions_per_process", &g->max_sessions_per_process, 256, 1},
      // 0 (the default): three quarters of the daemon's table.
      {"max_applications_per_uid", &g->max_applications_per_uid, 0, 1},
      {"max_sessions_per_uid", &g->max_sessions_per_uid, 0, 1},
      {"idle_connection_timeout_ms", &g->idle_connection_timeout_ms, 5000, 0},
      {"peer_lookup_timeout_ms", &g->peer_lookup_timeout_ms, 5000, 1},
      {"peer_lookups_per_uid", &g->peer_lookups_per_uid, 64, 1},
      // 0 (the default): the operation's own time-out plus 300 s (ha_op_timeout_ms).
      {"cluster_op_timeout_ms", &g->cluster_op_timeout_ms, 0, 1},
      {"key_pair_op_timeout_ms", &g->key_pair_op_timeout_ms, 0, 1},
      {"tombstone_retry_ms", &g->tombstone_retry_ms, 30000, 1},
      {"max_contexts_per_process", &g->max_contexts_per_process, 1024, 1},
      {"max_contexts_per_uid", &g->max_contexts_per_uid, 8000, 1},
  };
  // The default goes in first and is replaced only by a valid value. With server_heartbeat_ms set
  // to 0, below its minimum of 1, an error is logged and 1000 stays. For rows with default 0 and
  // minimum 1, the 0 can come only from the default, since a written 0 is refused. The upper bound
  // is the same for the times and the counts.
  for (const Interval& i : intervals) {
    *i.target = i.fallback;
    int v = i.fallback;
    if (cfg_readint_optional(b, i.key, &v, i.min, 86400000, "client", file, true) == 0) *i.target = v;
  }
  // Placement of application connections: optional, and a value out of range fails the block.
  g->connections_per_event_thread = 0;
  if (cfg_readint_optional(b, "connections_per_event_thread", &g->connections_per_event_thread, 0, 65535, "client",
                           file, true) != 0)
    return -1;
  return 0;
}

int read_loadbalance(json_object* root, client_config* c) {
  json_object* b = cfg_get(root, "loadbalance");
  if (b == nullptr) {
    DLOG_ERR(" Key Tag loadbalance is missing in config file\n");
    return -1;
  }
  loadbalance_cfg* l = &c->c_lb;
  if (cfg_read_bool(b, "enable", &l->enable, "yes", "no", "loadbalance") != 0) return -1;
  if (cfg_read_bool(b, "prefer_same_zone", &l->prefer_same_zone, "yes", "no", "prefer_same_zone") != 0) return -1;
  // The weight's key as the file format has always spelt it, else the right spelling: a file with
  // only the second is complete, so the missing first one is no error.
  if (!cfg_has(b, "sucess_rate_weight") && cfg_has(b, "success_rate_weight")) {
    DLOG_INF("sucess_rate_weight is not set in loadbalance: success_rate_weight is used\n");
    if (cfg_readushort(b, "success_rate_weight", &l->success_rate_weight, 0, 100, "success_rate_weight") != 0)
      return -1;
  } else if (cfg_readushort(b, "sucess_rate_weight", &l->success_rate_weight, 0, 100, "sucess_rate_weight") != 0 &&
             cfg_readushort(b, "success_rate_weight", &l->success_rate_weight, 0, 100, "success_rate_weight") != 0) {
    return -1;
  }
  if (cfg_readushort(b, "relative_idleness_weight", &l->relative_idleness_weight, 0, 100,
                     "relative_idleness_weight") != 0)
    return -1;
  return 0;
}

// The keys up to the cipher list are required even when enable is "no". CApath can fall back to
// the value from the ssl block, so read_ssl must have run on the same configuration before this.
int read_dualfactor(json_object* root, client_config* c) {
  json_object* b = cfg_get(root, "dualfactor");
  if (b == nullptr) {
    DLOG_ERR(" Key Tag dualfactor is missing in config file\n");
    return -1;
  }
  dualfactor_cfg* d = &c->c_df;
  if (cfg_read_bool(b, "enable", &d->enable, "yes", "no", "dualfactor") != 0) return -1;
  if (cfg_readushort(b, "port", &d->port, 0, 65535, "dualfactor") != 0) return -1;
  if (cfg_readstring(b, "certificate", d->certificate, sizeof d->certificate, "dualfactor") == nullptr) return -1;
  if (cfg_readstring(b, "pkey", d->pkey, sizeof d->pkey, "dualfactor") == nullptr) return -1;
  if (cfg_read_bool(b, "dualfactor_ssl", &d->dualfactor_ssl, "yes", "no", "dualfactor") != 0) return -1;
  if (cfg_readstring(b, "dualfactor_ch_ssl_ciphers", d->dualfactor_ch_ssl_ciphers,
                     sizeof d->dualfactor_ch_ssl_ciphers, "dualfactor") == nullptr)
    return -1;
  // Optional: the listener's address (loopback unless widened) and the CA that verifies the
  // smart-card utility's certificate.
  t7fips_strncpy(d->listen_address, "127.0.0.1", sizeof d->listen_address, 9);
  if (cfg_has(b, "listen_address")) {
    struct in_addr a;
    if (cfg_readstring(b, "listen_address", d->listen_address, sizeof d->listen_address, "dualfactor") == nullptr)
      return -1;
    // Only a dotted IPv4 address is accepted: the name is not resolved, so "localhost" is refused.
    // The parsed address is discarded, as the text form is what gets stored.
    if (inet_pton(AF_INET, d->listen_address, &a) != 1) {
      DLOG_ERR("Invalid value provided for \" %s in  %s \"  \n", "listen_address", "dualfactor");
      return -1;
    }
  }
  if (cfg_has(b, "CApath")) {
    if (cfg_readstring(b, "CApath", d->ca_path, sizeof d->ca_path, "dualfactor") == nullptr) return -1;
  } else {
    t7fips_strncpy(d->ca_path, c->c_ssl.ca_path, sizeof d->ca_path, strlen(c->c_ssl.ca_path));
  }
  return 0;
}

// Builds a cluster of one zone with one server from the "server" block. Parsing and name lookup
// come before the allocations, so their failures leave nothing to free. The lookup can block while
// the resolver waits for an answer.
int read_server(json_object* root, client_config* c) {
  json_object* b = cfg_get(root, "server");
  if (b == nullptr) {
    DLOG_ERR(" Key \"server\" is missing in config file\n");
    return -1;
  }
  char hostname[128];
  if (cfg_readstring(b, "hostname", hostname, sizeof hostname, "server") == nullptr) return -1;
  char* ip = resolve_hostname(hostname);
  if (ip == nullptr) {
    // The line names the value and the file after the usual text.
    DLOG_ERR("Invalid hostname in the config file: \"%s\" (\"hostname\" of \"server\" in %s)\n", hostname,
             g_reading_file);
    return -1;
  }
  char addr[128];
  // The address is copied out because ip may be hostname itself or a heap buffer. The pointer
  // comparison tells which, and only the heap buffer may be freed.
  t7fips_strncpy(addr, ip, sizeof addr, strlen(ip));
  if (ip != hostname) free(ip);
  uint16_t port = 0;
  if (cfg_readushort(b, "port", &port, 0, 65535, "server") != 0) return -1;

  cluster_info* cl = &c->c_clust;
  cl->zone_list = static_cast<zone_info*>(t7fips_calloc(sizeof(zone_info)));
  if (cl->zone_list == nullptr) {
    DLOG_ERR("Failed to allocate memory for cluster\n");
    cl->zone_cnt = 0;
    return -1;
  }
  cl->zone_list[0].srv_list = static_cast<srv_info*>(t7fips_calloc(sizeof(srv_info)));
  if (cl->zone_list[0].srv_list == nullptr) {
    DLOG_ERR("Failed to allocate memory for zone\n");
    // Released here because zone_cnt has not been set yet. Clearing the pointer keeps the
    // del_daemon_conf call in get_daemon_conf from freeing it a second time.
    free(cl->zone_list);
    cl->zone_list = nullptr;
    cl->zone_cnt = 0;
    return -1;
  }
  // The counts are set only after both allocations succeed, so zone_cnt never promises a zone that
  // del_daemon_conf could not walk.
  cl->nservers = 1;
  cl->zone_cnt = 1;
  zone_info* z = &cl->zone_list[0];
  // The block supplies no ids, so -1 marks them. It cannot equal a configured client zoneid, which
  // starts at 0; in the unsigned fields below it becomes 4294967295.
  z->zoneid = -1;
  z->srv_cnt = 1;
  srv_info* s = &z->srv_list[0];
  t7fips_strncpy(s->hostname, addr, sizeof s->hostname, strlen(addr));
  s->port = port;
  s->nodeid = static_cast<uint32_t>(-1);
  s->zoneid = static_cast<uint32_t>(-1);
  s->enabled = true;
  return 0;
}

// A file the configuration names must be there for the daemon to use it: one line names the key,
// the path and the reason. An empty value names no file (the feature it serves is then off or
// fails where it is used).
// `kind`: what the path may name (a file, or a directory or file).
enum class PathKind { file, file_or_directory };
// Returns true if the path is empty or can be read, otherwise logs one line and returns false. A
// directory must also grant search permission, since reading its list of names alone does not
// allow the files inside to be opened.
bool file_usable(const char* key, const char* path, PathKind kind) {
  if (path == nullptr || path[0] == '\0') return true;
  struct stat st {};
  const char* why = nullptr;
  if (stat(path, &st) != 0) {
    why = strerror(errno);
  } else if (kind == PathKind::file && S_ISDIR(st.st_mode)) {
    why = "a directory, not a file";
  } else if (access(path, S_ISDIR(st.st_mode) ? (R_OK | X_OK) : R_OK) != 0) {
    why = strerror(errno);
  }
  if (why == nullptr) return true;
  DLOG_ERR("Cannot access the %s %s: %s\n", key, path, why);
  return false;
}

// The end-to-end channel trusts the certificates of this file alone: a file without one would
// leave every server unusable, retried for ever.
bool holds_certificate(const char* key, const char* path) {
  // An empty path counts as fine, matching file_usable. Otherwise the first certificate in the
  // file is parsed, which shows that at least one is there; its dates and issuer are not examined.
  if (path == nullptr || path[0] == '\0') return true;
  BIO* in = BIO_new_file(path, "r");
  X509* cert = in != nullptr ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
  const bool ok = cert != nullptr;
  // Both free functions accept null, so one path serves an unopened file, a failed parse and a
  // success.
  X509_free(cert);
  BIO_free(in);
  // A failed open or parse leaves entries in this thread's OpenSSL error queue. Without this, a
  // later TLS call could report them as its own.
  ERR_clear_error();
  if (!ok) DLOG_ERR("The %s %s holds no PEM certificate\n", key, path);
  return ok;
}

}  // namespace

// Only the owner certificate decides the result. The TLS checks discard theirs on purpose: they
// add a log line, and a bad path there does not make this function return -1.
int check_configured_files(const client_config* c) {
  // The TLS certificates, keys and CA paths are refused at start-up by the TLS set-up itself,
  // which reads them then and says only that they could not be loaded: the one that cannot be
  // read is named here first (the set-up's own line follows). The owner certificate is read only
  // when a server's end-to-end channel is set up, so it is looked at here.
  if (c->c_ssl.server_ssl) {
    (void)file_usable("ssl certificate", c->c_ssl.certificate, PathKind::file);
    (void)file_usable("ssl pkey", c->c_ssl.pkey, PathKind::file);
    (void)file_usable("ssl CApath", c->c_ssl.ca_path, PathKind::file_or_directory);
  }
  if (c->c_df.enable && c->c_df.dualfactor_ssl) {
    (void)file_usable("dualfactor certificate", c->c_df.certificate, PathKind::file);
    (void)file_usable("dualfactor pkey", c->c_df.pkey, PathKind::file);
    (void)file_usable("dualfactor CApath", c->c_df.ca_path, PathKind::file_or_directory);
  }
  const general_cfg& g = c->c_gen;
  // The readability test runs first, so an absent file is reported with its system error and not
  // as one without a certificate. An empty path passes both checks and gives 0.
  if (!file_usable("client e2e_owner_crt_path", g.owner_cert_path, PathKind::file)) return -1;
  return holds_certificate("client e2e_owner_crt_path", g.owner_cert_path) ? 0 : -1;
}

// Loads path into conf and returns 0, or -1 after logging the reason. What a failure leaves behind
// depends on where it happens: up to the parse, conf is untouched; after that the old settings are
// gone, conf may be partly filled, and its server list is released.
int get_daemon_conf(const char* path) {
  if (path == nullptr) {
    DLOG_ERR("cfg_file is NULL\n");
    return -1;
  }
  size_t n = strlen(path);
  if (n >= QYV_CFG_PATH_MAX) {
    DLOG_ERR("Size of the config file name %s should be less than %d characters\n", path,
             static_cast<int>(QYV_CFG_PATH_MAX));
    return -1;
  }
  t7fips_strncpy(cfg_file, path, sizeof cfg_file, n);
  cfg_set_reading_file(cfg_file);
  std::string why;
  json_object* root = read_json_file(cfg_file, &why);
  if (root == nullptr) {
    DLOG_ERR("The JSON format of the file %s is got corrupted. %s\n", cfg_file, why.c_str());
    return -1;
  }
  // The old lists must be freed before the memset, which would wipe the only pointers to them.
  // Zeroing the whole structure requires client_config to remain plain data; a member such as
  // std::string would be corrupted.
  del_daemon_conf(&conf);
  memset(&conf, 0, sizeof conf);
  int rc = -1;
  if (read_ssl(root, &conf) != 0) {
    DLOG_ERR("Failed to read ssl info from cfg file\n");
  } else if (read_client(root, &conf, cfg_file) != 0) {
    DLOG_ERR("Failed to read general info from cfg file\n");
  } else {
    // Applied as soon as the client block is valid, so the remaining blocks already log at the new
    // level, while messages from the ssl and client readers still follow the previous one. Both
    // settings stay in force even if a later block fails.
    log_level = static_cast<uint16_t>(conf.c_gen.log_level);
    refusal_log::set_interval_ms(conf.c_gen.refusal_log_interval_ms);
    if (read_loadbalance(root, &conf) != 0) {
      DLOG_ERR("Failed to read loadbalance configuration\n");
    } else if (read_dualfactor(root, &conf) != 0) {
      DLOG_ERR("Failed to read dualfactor configuration\n");
    } else if (read_server(root, &conf) != 0) {
      DLOG_ERR("Failed to read server configuration\n");
    } else {
      rc = 0;
    }
  }
  if (rc != 0) del_daemon_conf(&conf);
  // Released on success and failure alike. This is possible because the readers copy strings and
  // numbers into conf and keep no pointer into the JSON tree.
  json_object_put(root);
  return rc;
}
