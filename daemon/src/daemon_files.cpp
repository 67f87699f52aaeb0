/*
 * Loads the cluster's server list from a JSON file into the global c_config, writes such lists and
 * error reports back as JSON, and starts the alert script for critical errors. Each dump function
 * builds a json-c tree and passes it to write_json, which renders it and replaces the target file
 * in one step. Loading works the other way round: get_cluster_conf fills a local cluster_info, and
 * c_config changes only after the whole file has been accepted. No lock is taken here around
 * c_config, so callers must keep a reload apart from its readers.
 */
#include "qyvd/daemon_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "qyvd/daemon_log.h"
#include "vorlin/vorlin_result.h"
#include "qyvd/daemon_utils.h"

// Handed to posix_spawn, so the alert script inherits the daemon's environment.
extern char** environ;

// Holds the cluster of the last file that loaded completely; a failed reload leaves it as it was.
client_config c_config;

namespace {

// Deleter for the root of a JSON tree. Adding a child hands its reference to the parent, so
// releasing the root releases the tree, and the inner objects need no owner of their own.
struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};

// Writes `text` to `path` through a temporary file in the same directory: write, fsync, rename,
// then fsync the directory, so a crash leaves either the old or the new file, never a torn one.
int write_file_atomically(const char* path, const char* text) {
  std::string p(path);
  std::string dir = ".";
  size_t slash = p.rfind('/');
  // The directory to sync later: "a/b" gives "a", "/b" gives "/" rather than an empty string, and
  // "b" stays with ".".
  if (slash != std::string::npos) dir = slash == 0 ? "/" : p.substr(0, slash);
  // rename() replaces a file atomically only within one filesystem, hence the sibling name.
  // mkstemp overwrites the six X characters in place, so tmpl then holds the real name for rename
  // and unlink.
  std::string tmpl = p + ".tmpXXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return -1;
  size_t len = strlen(text);
  size_t off = 0;
  int rc = 0;
  // write() may take fewer bytes than asked, so off advances by what was taken and the rest is
  // tried again.
  while (off < len) {
    ssize_t w = write(fd, text + off, len - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      rc = -1;
      break;
    }
    off += static_cast<size_t>(w);
  }
  // mkstemp creates the file readable by its owner alone; the mode is widened before the rename so
  // that the final name never shows the narrower one.
  if (rc == 0 && fchmod(fd, 0644) != 0) rc = -1;  // as the file was created before
  if (rc == 0 && fsync(fd) != 0) rc = -1;
  // Runs after an earlier failure too, so the descriptor is not leaked, and a write error reported
  // only at close still stops the rename.
  if (close(fd) != 0) rc = -1;
  if (rc == 0 && rename(tmpl.c_str(), path) != 0) rc = -1;
  if (rc != 0) {
    unlink(tmpl.c_str());
    return -1;
  }
  // Best effort: the new file is already in place, so a failure here does not change the result.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

// The rendered text belongs to doc: it must not be freed, and is valid only while doc lives and is
// not rendered again.
int write_json(const char* path, json_object* doc) {
  const char* text = json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PRETTY);
  if (text == nullptr) return -1;
  return write_file_atomically(path, text);
}

// Reads exactly 32 entries, so errs must point to that many. A node of 0xFFFFFFFF marks an unused
// slot; node 0 is a real one and is listed. The caller owns the returned array, which is empty
// when no slot is used.
json_object* node_results(const op_error_state* errs) {
  json_object* arr = json_object_new_array();
  for (int i = 0; i < 32; ++i) {
    if (errs[i].node == 0xFFFFFFFFu) continue;
    json_object* o = json_object_new_object();
    json_object_object_add(o, "node", json_object_new_string(std::to_string(errs[i].node).c_str()));
    json_object_object_add(o, "status", json_object_new_string(Vqx2ResultAsString(errs[i].rc)));
    json_object_array_add(arr, o);
  }
  return arr;
}

}  // namespace

// Appends one entry to array, which takes ownership of it. The handle is written as a decimal
// string, which keeps all 64 bits even for JSON readers that hold numbers as doubles.
void create_and_add_error_info_object(const op_error_state* op_err, json_object* array, uint64_t key_handle) {
  json_object* o = json_object_new_object();
  json_object_object_add(o, "key_handle", json_object_new_string(std::to_string(key_handle).c_str()));
  json_object_object_add(o, "opcode_status", node_results(op_err));
  json_object_array_add(array, o);
}

const char* get_opcode_string(uint16_t opcode) { return opcode == 13 ? "Login" : optype_to_str(opcode); }

// Uses the keys and the yes/no words that get_cluster_conf reads, so a change to the layout must
// be made in both.
int dump_clust_info_to_file(const client_config* config, const char* path) {
  if (config == nullptr || path == nullptr) return -1;
  std::unique_ptr<json_object, JsonPut> doc(json_object_new_object());
  json_object_object_add(doc.get(), "version", json_object_new_int(config->c_clust.version));
  json_object* servers = json_object_new_object();
  json_object* zones = json_object_new_array();
  for (int z = 0; z < config->c_clust.zone_cnt; ++z) {
    const zone_info* zi = &config->c_clust.zone_list[z];
    json_object* zo = json_object_new_object();
    json_object_object_add(zo, "Zoneid", json_object_new_int(zi->zoneid));
    json_object* list = json_object_new_array();
    for (int s = 0; s < zi->srv_cnt; ++s) {
      const srv_info* si = &zi->srv_list[s];
      json_object* so = json_object_new_object();
      json_object_object_add(so, "hostname", json_object_new_string(si->hostname));
      json_object_object_add(so, "port", json_object_new_int(si->port));
      json_object_object_add(so, "nodeid", json_object_new_int64(si->nodeid));
      json_object_object_add(so, "enabled", json_object_new_string(si->enabled ? "yes" : "no"));
      json_object_array_add(list, so);
    }
    json_object_object_add(zo, "server_list", list);
    json_object_array_add(zones, zo);
  }
  json_object_object_add(servers, "zones", zones);
  json_object_object_add(doc.get(), "servers", servers);
  if (write_json(path, doc.get()) != 0) {
    DLOG_ERR("Failed to write json file %s. Error code: %d\n", path, -1);
    return -1;
  }
  return 0;
}

// Accepts only four decimal fields of one to three digits, each at most 255. The loop skips dots
// without checking their places, so "1..2.3.4" also counts four fields; inet_pton at the end
// refuses it.
bool validate_ip(const char* ip) {
  if (ip == nullptr) return false;
  int fields = 0;
  const char* p = ip;
  while (*p != '\0') {
    if (*p == '.') {
      ++p;
      continue;
    }
    unsigned v = 0;
    int digits = 0;
    while (*p != '\0' && *p != '.') {
      if (*p < '0' || *p > '9') return false;
      v = v * 10 + static_cast<unsigned>(*p - '0');
      // Checked after each digit, so v cannot overflow: it was at most 255 before, and 255 * 10 +
      // 9 is 2559.
      if (++digits > 3 || v > 255) return false;
      ++p;
    }
    ++fields;
  }
  if (fields != 4) return false;
  struct in_addr a;
  return inet_pton(AF_INET, ip, &a) == 1;
}

int get_cluster_conf(const char* path) {
  if (path == nullptr) return -1;
  cfg_set_reading_file(path);
  std::string why;
  json_object* root = read_json_file(path, &why);
  if (root == nullptr) {
    DLOG_ERR("The JSON format of the file %s is got corrupted. %s\n", path, why.c_str());
    return -1;
  }
  cluster_info cl;
  // Zeroed first because any later failure hands cl to del_daemon_conf, which must find null lists
  // and zero counts for what was not reached.
  memset(&cl, 0, sizeof cl);
  // These are declared ahead of the first goto, since C++ forbids jumping past an initialised
  // variable into its scope.
  int total = 0;
  int rc = -1;
  json_object* servers = nullptr;
  json_object* zones = nullptr;
  int nzones = 0;
  if (cfg_readint(root, "version", &cl.version, 0, INT_MAX, "version", path) != 0) goto done;
  if (!json_object_object_get_ex(root, "servers", &servers) || servers == nullptr) {
    DLOG_ERR(" Tag servers not found in cfg file\n");
    goto done;
  }
  if (!json_object_object_get_ex(servers, "zones", &zones) || !json_object_is_type(zones, json_type_array)) {
    DLOG_ERR(" Tag zones not found in cfg file\n");
    goto done;
  }
  nzones = static_cast<int>(json_object_array_length(zones));
  DLOG_DBG("Found %d zones in cfg file\n", nzones);
  // An empty zones array is accepted: zone_list stays null and the cluster has no servers.
  if (nzones > 0) {
    cl.zone_list = static_cast<zone_info*>(t7fips_calloc(sizeof(zone_info) * static_cast<size_t>(nzones)));
    if (cl.zone_list == nullptr) {
      DLOG_ERR("Failed to allocate memory for cluster\n");
      goto done;
    }
  }
  for (int z = 0; z < nzones; ++z) {
    json_object* zo = json_object_array_get_idx(zones, static_cast<size_t>(z));
    zone_info* zi = &cl.zone_list[z];
    // Counted before the zone is read, so that after a failure the half-filled zone is part of
    // what del_daemon_conf gets. srv_cnt below follows the same rule.
    ++cl.zone_cnt;
    if (cfg_readint(zo, "Zoneid", &zi->zoneid, 0, INT_MAX, "zones", path) != 0) goto done;
    json_object* list = nullptr;
    if (!json_object_is_type(zo, json_type_object) || !json_object_object_get_ex(zo, "server_list", &list) ||
        !json_object_is_type(list, json_type_array)) {
      DLOG_ERR("Failed to get servers_list cfg from config file\n");
      goto done;
    }
    int n = static_cast<int>(json_object_array_length(list));
    total += n;
    // The limit is for the whole cluster, as total runs across the zones; it is checked before
    // this zone's list is allocated.
    if (total > QYV_MAX_SERVERS) goto done;
    DLOG_DBG(" %d servers in zone\n", n);
    if (n > 0) {
      zi->srv_list = static_cast<srv_info*>(t7fips_calloc(sizeof(srv_info) * static_cast<size_t>(n)));
      if (zi->srv_list == nullptr) {
        DLOG_ERR("Failed to allocate memory for zone\n");
        goto done;
      }
    }
    for (int s = 0; s < n; ++s) {
      json_object* so = json_object_array_get_idx(list, static_cast<size_t>(s));
      srv_info* si = &zi->srv_list[s];
      ++zi->srv_cnt;
      if (cfg_readstring(so, "hostname", si->hostname, sizeof si->hostname, "server_list") == nullptr) goto done;
      // The hostname must be a literal IPv4 address; names are not resolved.
      if (!validate_ip(si->hostname)) {
        DLOG_ERR("Invalid ip in the config file\n");
        goto done;
      }
      if (cfg_readushort(so, "port", &si->port, 0, 65535, "server") != 0) goto done;
      int nodeid = 0;
      if (cfg_readint(so, "nodeid", &nodeid, 0, 31, "zones", path) != 0) goto done;
      si->nodeid = static_cast<uint32_t>(nodeid);
      si->zoneid = static_cast<uint32_t>(zi->zoneid);
      if (cfg_read_bool(so, "enabled", &si->enabled, "yes", "no", "zones") != 0) goto done;
      DLOG_DBG("zone %d hostname %s port %d\n", zi->zoneid, si->hostname, si->port);
    }
  }
  cl.nservers = total;
  DLOG_DBG(" %d servers in cluster\n", total);
  rc = 0;
done:
  // Success and failure both pass here once the file has been parsed, so the tree is released in
  // one place.
  json_object_put(root);
  if (rc != 0) {
    DLOG_ERR("Failed to read servers configuration\n");
    // del_daemon_conf takes a whole client_config, so the partial cluster is wrapped in an
    // otherwise zeroed one.
    client_config tmp;
    memset(&tmp, 0, sizeof tmp);
    tmp.c_clust = cl;
    del_daemon_conf(&tmp);
    return -1;
  }
  // The old lists must go before the copy overwrites their pointers. The assignment then moves
  // ownership of the new lists to c_config, so cl must not be released afterwards.
  del_daemon_conf(&c_config);
  c_config.c_clust = cl;
  DLOG_INF("Cluster info file contains: nservers[%d], zone_cnt[%d]\n", cl.nservers, cl.zone_cnt);
  return 0;
}

// A zero status or key handle leaves its field out of the report; cluster_status is present even
// when its array is empty.
int dump_err_info_to_file(const char* file, const error_info_msg* info, uint32_t status) {
  if (file == nullptr || info == nullptr) return -1;
  std::unique_ptr<json_object, JsonPut> doc(json_object_new_object());
  json_object_object_add(doc.get(), "opcode", json_object_new_string(get_opcode_string(info->opcode)));
  if (status != 0)
    json_object_object_add(doc.get(), "opcode_status", json_object_new_string(Vqx2ResultAsString(status)));
  if (info->key_handle[0] != 0)
    json_object_object_add(doc.get(), "key_handle_1",
                           json_object_new_string(std::to_string(info->key_handle[0]).c_str()));
  if (info->key_handle[1] != 0)
    json_object_object_add(doc.get(), "key_handle_2",
                           json_object_new_string(std::to_string(info->key_handle[1]).c_str()));
  json_object_object_add(doc.get(), "cluster_status", node_results(info->op_err));
  return write_json(file, doc.get());
}

// Reports two passes over the same keys: the gen results under key_sync_info and the ts results
// under key_cleanup_info. The first handle is listed in both whatever its value, the second only
// when it is not zero.
int dump_key_err_info_to_file(const char* file, const key_cmd_error_info* info) {
  if (file == nullptr || info == nullptr) return -1;
  const min_srv_cleanup_t* k = &info->key_cluster_status;
  std::unique_ptr<json_object, JsonPut> doc(json_object_new_object());
  json_object_object_add(doc.get(), "opcode", json_object_new_string(get_opcode_string(k->opcode)));
  if (info->cmd_status != 0)
    json_object_object_add(doc.get(), "opcode_status",
                           json_object_new_string(Vqx2ResultAsString(info->cmd_status)));
  json_object* sync = json_object_new_array();
  create_and_add_error_info_object(k->khandle_gen_op_err, sync, k->khandle);
  if (k->khandle2 != 0) create_and_add_error_info_object(k->khandle2_gen_op_err, sync, k->khandle2);
  json_object_object_add(doc.get(), "key_sync_info", sync);
  json_object* cleanup = json_object_new_array();
  create_and_add_error_info_object(k->khandle_ts_op_err, cleanup, k->khandle);
  if (k->khandle2 != 0) create_and_add_error_info_object(k->khandle2_ts_op_err, cleanup, k->khandle2);
  json_object_object_add(doc.get(), "key_cleanup_info", cleanup);
  return write_json(file, doc.get());
}

// With "/var/log", 1700 and 2 the name is "/var/log/critical_err_info_1700_2". Without a usable
// directory the prefix stays empty and the name is relative to the working directory. A name that
// does not fit gives -1.
int form_crit_err_file_name(char* out, size_t size, const char* logfiles_location, uint64_t created_us,
                            int daemon_id) {
  if (out == nullptr || size == 0) return -1;
  std::string prefix;
  if (logfiles_location != nullptr && *logfiles_location != '\0' && is_accessable_directory(logfiles_location)) {
    prefix = logfiles_location;
    prefix += '/';
  }
  int n = snprintf(out, size, "%scritical_err_info_%lu_%d", prefix.c_str(), static_cast<unsigned long>(created_us),
                   daemon_id);
  return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : 0;
}

// Returns 0 once the shell has been started, which says nothing about how the script ends. The
// caller must not wait on *pid: the background thread does that, and the number may be reused
// afterwards.
int run_crit_alert_script(const char* script, const char* err_file, pid_t* pid) {
  DLOG_INF("Critical error info logs are generated in %s file\n", err_file != nullptr ? err_file : "");
  if (script == nullptr || *script == '\0') {
    DLOG_ERR("No Alert script specified\n");
    return -1;
  }
  // Read permission is enough because sh opens the script as its input; the execute bit and any
  // interpreter line play no part.
  if (access(script, R_OK) != 0) {
    DLOG_ERR("Failed to access critical alert script %s\n", script);
    return -1;
  }
  // The bound is on both names together: 300 and 209 characters pass, 300 and 210 do not.
  if (err_file == nullptr || strlen(script) + strlen(err_file) > 509) {
    DLOG_ERR("Failed to run critical script %s, ret:%d\n", script, -1);
    return -1;
  }
  // The script is run by sh as a file, with the error file's name as its only argument: neither
  // name is ever parsed by a shell.
  char sh[] = "sh";
  char* argv[] = {sh, const_cast<char*>(script), const_cast<char*>(err_file), nullptr};
  pid_t child = 0;
  int rc = posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    DLOG_ERR("Failed to run critical script %s, ret:%d\n", script, rc);
    return -1;
  }
  if (pid != nullptr) *pid = child;
  // Reap the script in the background so the daemon neither waits for it nor keeps a zombie.
  std::thread([child] {
    // The exit status is collected only to reap the child and is then dropped. The pid is captured
    // by value because the thread outlives this call.
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}
