// Cluster membership: server records, cluster-information messages and their timer, recovery
// from the cluster file, the preferred server and load-balancer membership.
#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../evmt/connection.h"
#include "daemon_srv.h"
#include "orv/wire.h"
#include "qyvd/daemon_files.h"
#include "qyvd/daemon_log.h"
#include "qyvd/daemon_main.h"
#include "refusal_log.h"

// Keeps the daemon's set of servers in step with the cluster layout it is told about. Records come
// from the cluster file, a caller's server entry or the timer; add_new_server links them into
// clust_list, and connections then carry a pointer to their record. A cluster message is checked
// and stored in conf by handle_cluster_info_msg, which arms a timer; when that fires, the stored
// layout is compared with the list, new servers are connected and those no longer enabled are
// dropped. preferred_srv points at one of the records. Locks nest in the order clust_conf_lock,
// clust_srv_lock, preferred_srv_lock, then a record's synclock.
vorlin_list_head clust_list = {&clust_list, &clust_list};
// Guards clust_list and the membership of records in it. It is a default, non-recursive mutex, so
// a thread holding it must not take it again: find_locked leaves the locking to its caller, and
// add_new_server takes a flag for it.
pthread_mutex_t clust_srv_lock = PTHREAD_MUTEX_INITIALIZER;
// Guards the cluster part of conf and cluster_timer_flag. It is held while a message, the timer or
// the cluster file is worked through, and clust_srv_lock is taken inside it, so taking the two the
// other way round could deadlock.
pthread_mutex_t clust_conf_lock = PTHREAD_MUTEX_INITIALIZER;
// Guards the pointer preferred_srv, not the state of the record it names; that still has to be
// read under the record's own synclock.
pthread_mutex_t preferred_srv_lock = PTHREAD_MUTEX_INITIALIZER;
server_data_t* preferred_srv = nullptr;
// Bit nodeid % 32 is set for a server listed as disabled in the latest applied layout. It is
// rebuilt from zero each time the cluster timer fires.
uint32_t disabled_node_id_mask = 0;

namespace {

constexpr int kMaxServers = 32;
// Answer of verify_server_with_local_servers for a server that is not in the list; it shares the
// value range of real node ids.
constexpr uint32_t kNotFound = 0xDEAD;
// Fixed part of a cluster message: version (4 bytes), number of servers (4) and 16 bytes that are
// skipped.
constexpr size_t kClusterHdr = 24;
// Bytes of one server entry on the wire. The fields after the host name take 2+2+4+4+1+3+4 = 20,
// which leaves 128 for the name.
constexpr size_t kSrvEntry = 148;
// True from the moment the cluster timer is armed until its callback has read the layout. It keeps
// a burst of messages from arming several timers.
bool cluster_timer_flag = false;


// Same IPv4 address and port.
bool same_server(const server_data_t* s, const char* host, uint16_t port) {
  return s->port == port && compare_ip(s->hostname, host);
}

// Looks a server up by address and port; clust_srv_lock must be held by the caller for as long as
// the result is relied on to be listed. The list is circular with clust_list as its head, so the
// walk ends on reaching the head again, and at once when the list is empty.
server_data_t* find_locked(const char* host, uint16_t port) {
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
    if (same_server(server_of_link(l), host, port)) return server_of_link(l);
  }
  return nullptr;
}

// Takes synclock just for the read, so the state may have changed by the time the caller looks at
// it. It must not be called with that record's synclock already held.
srv_conn_state state_of(server_data_t* s) {
  pthread_mutex_lock(&s->synclock);
  srv_conn_state st = s->conn_state;
  pthread_mutex_unlock(&s->synclock);
  return st;
}

// Both states count as ready, but check_preferred_srv_status_noclock still ranks LOGIN_TRUE above
// APP_INIT_DONE.
bool ready_state(srv_conn_state st) { return st == APP_INIT_DONE || st == LOGIN_TRUE; }

// Reads one entry field by field in wire order, so the result does not depend on how the compiler
// lays out srv_info. The padding has to be consumed too, or the fields behind it would be read
// from the wrong offset. On a short buffer it returns false with the entry partly filled.
bool parse_srv_entry(orv::WireReader& r, srv_info& e) {
  uint8_t enabled = 0;
  uint16_t pad = 0;
  uint8_t pad3[3];
  if (!r.copy(e.hostname, sizeof e.hostname) || !r.u16le(e.port) || !r.u16le(pad) || !r.u32le(e.nodeid) ||
      !r.u32le(e.zoneid) || !r.u8(enabled) || !r.copy(pad3, 3) || !r.u32le(e.node_index))
    return false;
  e.hostname[sizeof e.hostname - 1] = '\0';  // a server's text is never trusted to be terminated
  e.enabled = enabled != 0;
  return true;
}

}  // namespace

// Returns 0 for a null server, so callers need no check of their own.
uint16_t get_port_number(const server_data_t* server) { return server != nullptr ? server->port : 0; }

namespace {

// Every server record made and not freed yet. A record that leaves the cluster list (replaced by a
// new one for the same address, or removed) may still be named by connections of the event layer:
// a parked reconnection placeholder (dropped without telling the daemon), or a connection whose
// close the layer had not handled yet when the exit began, which is released without the shutdown
// callback. Its count of unreleased connections cannot be relied upon to reach zero, so records
// are kept until the daemon exits, and free_cluster_list frees each of them once, after the event
// layer has stopped.
pthread_mutex_t g_records_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<server_data_t*> g_records;

// Puts the record under the ownership of g_records. From here on it must not be freed on its own,
// because free_cluster_list would free it a second time.
void keep_record(server_data_t* rec) {
  pthread_mutex_lock(&g_records_lock);
  g_records.push_back(rec);
  pthread_mutex_unlock(&g_records_lock);
}

}  // namespace

// Counts the records not yet freed, including those that have already left clust_list.
size_t server_records_held() {
  pthread_mutex_lock(&g_records_lock);
  const size_t n = g_records.size();
  pthread_mutex_unlock(&g_records_lock);
  return n;
}

// Makes a record for a server, links it into clust_list and prepares its connection settings
// without connecting. Returns 0 with the record in out, 1 on bad input or failure, and 2 when the
// same address is already listed but disabled; out is set on 0 alone. Pass take_lock as false when
// clust_srv_lock is already held, as the timer callback does.
int add_new_server(server_data_t** out, const srv_info* info, const char* conn_type, bool take_lock) {
  if (out == nullptr || info == nullptr) return 1;
  auto* rec = static_cast<server_data_t*>(t7fips_calloc(sizeof(server_data_t)));
  if (rec == nullptr) {
    DLOG_ERR("t7fips_calloc failed for size: %lu\n", static_cast<unsigned long>(sizeof(server_data_t)));
    return 1;
  }
  DLOG_INF("Adding new server to list [%s : %d : %s]\n", info->hostname, info->port,
           conn_type != nullptr ? conn_type : "");
  if (conn_type == nullptr || strcmp(conn_type, "daemontoserver") != 0) {
    DLOG_ERR("Invalid connection type\n");
    free(rec);
    return 1;
  }
  rec->srv_type = DAEMON2SERVER;
  char host[128];
  t7fips_strncpy(host, info->hostname, sizeof host, strnlen(info->hostname, sizeof host - 1));
  pthread_mutex_init(&rec->synclock, nullptr);
  pthread_mutex_init(&rec->pending_cmd_lock, nullptr);
  vorlin_list_init(&rec->workerconns);
  rec->conn_state = DISCONNECTED;
  rec->nodeid = info->nodeid;
  rec->zoneid = info->zoneid;
  rec->enabled = info->enabled;
  rec->port = info->port;
  // The record stores the numeric address, since lookups and inet_pton below work on that form.
  // With take_lock set, the name is resolved before the lock is taken, so a slow lookup does not
  // block other users of the list.
  char* ip = resolve_hostname(host);
  if (ip == nullptr) {
    DLOG_ERR("Invalid host name \n");
    pthread_mutex_destroy(&rec->synclock);
    pthread_mutex_destroy(&rec->pending_cmd_lock);
    free(rec);
    return 1;
  }
  t7fips_strncpy(rec->hostname, ip, sizeof rec->hostname, strlen(ip));
  // resolve_hostname hands back its own argument when that is already an IPv4 address, and a heap
  // string otherwise. Freeing without this test would free the stack buffer.
  if (ip != host) free(ip);

  if (take_lock) pthread_mutex_lock(&clust_srv_lock);
  server_data_t* old = find_locked(rec->hostname, rec->port);
  // An enabled record for the same address gives way to the new one and is unlinked, not freed,
  // because connections may still point at it. A disabled one stays, and the new record is
  // discarded; it was not yet in g_records, so it can be freed directly.
  if (old != nullptr) {
    if (old->enabled) {
      old->enabled = false;
      DLOG_INF("Updating exiting server[%s : %d] in the cluster list\n", old->hostname, old->port);
      list_del(&old->list);
      old->in_cluster = false;
    } else {
      DLOG_INF("Server[%s : %d] is in disabled state in the cluster\n", old->hostname, old->port);
      if (take_lock) pthread_mutex_unlock(&clust_srv_lock);
      pthread_mutex_destroy(&rec->synclock);
      pthread_mutex_destroy(&rec->pending_cmd_lock);
      free(rec);
      return 2;
    }
  }
  // Ownership is recorded before the record becomes reachable through the list, so a listed record
  // is also one that free_cluster_list will free.
  keep_record(rec);
  list_add(&rec->list, &clust_list);
  rec->in_cluster = true;

  // The settings are completed before clust_srv_lock is released, so another thread that finds the
  // record under the lock does not see them half filled.
  asClientConfig* cc = &rec->cl_config;
  t7fips_strncpy(cc->connect.uid, "daemontoserver", sizeof cc->connect.uid, 14);
  cc->connect.type = CONNECT_CONN_ONMAIN_CHN;
  cc->connect.fam = AF_INET;
  cc->connect.addr.in.sin_family = AF_INET;
  cc->connect.addr.in.sin_port = htons(rec->port);
  inet_pton(AF_INET, rec->hostname, &cc->connect.addr.in.sin_addr);
  // A null context stands for a connection without TLS, chosen by server_ssl in the configuration.
  cc->connect.ssl_ctx = conf.c_ssl.server_ssl ? conf.c_ssl.server_ssl_ctx : nullptr;
  // Gives the connection its way back to the record. This pointer is the reason a record outlives
  // its place in the list.
  cc->connect.priv = rec;
  cc->connect.nconns = 1;
  if (take_lock) pthread_mutex_unlock(&clust_srv_lock);
  // Records replaced above stay allocated until their connections are released.
  if (old != nullptr) release_server_if_unused(old);
  *out = rec;
  return 0;
}

namespace {

// Frees the worker entries and then the record. The link sits at the start of a worker_conn, so
// the link's address is also the address to free. The key bytes are wiped with OPENSSL_cleanse,
// which the compiler may not drop as it could a memset just before free.
void free_record(server_data_t* rec) {
  while (!list_empty(&rec->workerconns)) {
    vorlin_list_head* l = vorlin_list_first(&rec->workerconns);
    list_del(l);
    free(l);
  }
  pthread_mutex_destroy(&rec->synclock);
  pthread_mutex_destroy(&rec->pending_cmd_lock);
  OPENSSL_cleanse(rec->pek, sizeof rec->pek);
  free(rec);
}

}  // namespace

// Despite its name this frees nothing: memory stays with g_records. When the record is off the
// list and n_conn_down is zero, it makes sure preferred_srv no longer points at it. A null record
// is ignored.
void release_server_if_unused(server_data_t* rec) {
  if (rec == nullptr) return;
  pthread_mutex_lock(&rec->synclock);
  const bool unused = !rec->in_cluster && rec->n_conn_down == 0;
  pthread_mutex_unlock(&rec->synclock);
  if (!unused) return;
  pthread_mutex_lock(&preferred_srv_lock);
  if (preferred_srv == rec) preferred_srv = nullptr;
  pthread_mutex_unlock(&preferred_srv_lock);
}

// Adds a server and starts its first connection; 0 means success and -1 covers both failure and an
// address that is listed as disabled. If connecting fails, the record still stays in the list.
int qyv_client_add_server(const srv_info* info) {
  server_data_t* rec = nullptr;
  const int rc = add_new_server(&rec, info, "daemontoserver", true);
  if (rc == 2) return -1;
  if (rc != 0) {
    DLOG_ERR("Failed to add Primary server\n");
    return -1;
  }
  // A disabled server is listed without being connected. Its record then makes a later add for the
  // same address return 2.
  if (!rec->enabled) return 0;
  if (connect_to_server(&rec->cl_config, rec, 1) != 1) {
    DLOG_ERR("Init conn with server failed\n");
    return -1;
  }
  return 0;
}

// Takes the record out of the list and sets it to DISCONNECTED. Closing its connections is left to
// the caller, as in disconnect_disabled_server_nodes. The record is searched for first because
// unlinking one that has already left would corrupt the list; a repeated call therefore just logs.
void remove_server(server_data_t* rec) {
  pthread_mutex_lock(&clust_srv_lock);
  DLOG_INF("Removing Server[%s : %u] from Servers list, state: %u\n", rec->hostname, rec->port,
           static_cast<unsigned>(state_of(rec)));
  bool found = false;
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
    if (server_of_link(l) == rec) {
      found = true;
      break;
    }
  }
  if (found) {
    list_del(&rec->list);
    rec->in_cluster = false;
    DLOG_DBG("Removed Server[%s] from Servers list\n", rec->hostname);
    pthread_mutex_lock(&rec->synclock);
    rec->conn_state = DISCONNECTED;
    pthread_mutex_unlock(&rec->synclock);
  } else {
    DLOG_DBG("Server[%s] context not found\n", rec->hostname);
  }
  pthread_mutex_unlock(&clust_srv_lock);
}

// Empties the list and then frees the records, listed or not. It takes no clust_srv_lock, so no
// other thread may be using the list by now.
void free_cluster_list() {
  while (!list_empty(&clust_list)) {
    vorlin_list_head* l = vorlin_list_first(&clust_list);
    list_del(l);
    server_of_link(l)->in_cluster = false;
  }
  std::vector<server_data_t*> all;
  pthread_mutex_lock(&g_records_lock);
  // Swapping the vector out leaves g_records empty, so a second call finds nothing to free, and
  // the freeing itself runs without the lock.
  all.swap(g_records);
  pthread_mutex_unlock(&g_records_lock);
  pthread_mutex_lock(&preferred_srv_lock);
  preferred_srv = nullptr;
  pthread_mutex_unlock(&preferred_srv_lock);
  for (server_data_t* r : all) free_record(r);
}

// Tells whether the record is still in the list, nothing about its connections. Pointers are
// compared and the argument is not dereferenced.
bool is_valid_connected_conn(server_data_t* server) {
  pthread_mutex_lock(&clust_srv_lock);
  bool found = false;
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
    if (server_of_link(l) == server) {
      found = true;
      break;
    }
  }
  pthread_mutex_unlock(&clust_srv_lock);
  return found;
}

// False for the three states in which a connection is down or about to be replaced; any other
// state, including one before login, counts as usable.
bool srv_in_usable_state(server_data_t* server) {
  const srv_conn_state st = state_of(server);
  if (st == SERVER_SET_RECONNECT || st == DISCONNECTED || st == SERVER_RECONNECT) {
    DLOG_INF("Server %u marked for disconnect\n", server->nodeid);
    return false;
  }
  return true;
}

// Returns the node id given in info, not the one stored in the matching record. The list is walked
// without locking, so the caller must hold clust_srv_lock.
uint32_t verify_server_with_local_servers(const srv_info* info) {
  server_data_t* s = find_locked(info->hostname, info->port);
  return s != nullptr ? info->nodeid : kNotFound;
}

// The pointer alone is not enough: preferred_srv can still name a server whose connection has
// since gone down, so its state is checked as well.
bool daemon_has_preferred_server() {
  pthread_mutex_lock(&preferred_srv_lock);
  const bool ok = preferred_srv != nullptr && ready_state(state_of(preferred_srv));
  pthread_mutex_unlock(&preferred_srv_lock);
  return ok;
}

void check_preferred_srv_status_noclock(server_data_t* rec, int status) {
  pthread_mutex_lock(&preferred_srv_lock);
  const int zone = conf.c_gen.zoneid;
  if (status == 1 && rec != nullptr) {
    server_data_t* p = preferred_srv;
    bool take = p == nullptr;
    if (!take) {
      const srv_conn_state pst = p == rec ? rec->conn_state : state_of(p);
      pthread_mutex_lock(&rec->synclock);
      const srv_conn_state rst = rec->conn_state;
      pthread_mutex_unlock(&rec->synclock);
      // A server of the daemon's zone is preferred, but not while it is still to be logged in
      // and the preferred one is logged in: the applications' requests would find no usable
      // preferred server until its login is answered. It is taken once logged in.
      take = !ready_state(pst) || (pst != LOGIN_TRUE && rst == LOGIN_TRUE) ||
             (static_cast<int>(p->zoneid) != zone && static_cast<int>(rec->zoneid) == zone &&
              (pst != LOGIN_TRUE || rst == LOGIN_TRUE));
    }
    if (take && preferred_srv != rec) {
      preferred_srv = rec;
      DLOG_INF_OR_REFUSED("New preferred server node id:%d\n", rec->nodeid);
    }
  } else if (status == 2) {
    if (preferred_srv == nullptr || !ready_state(state_of(preferred_srv))) {
      preferred_srv = nullptr;
      for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
        server_data_t* s = server_of_link(l);
        if (!ready_state(state_of(s))) continue;
        if (preferred_srv == nullptr ||
            (static_cast<int>(preferred_srv->zoneid) != zone && static_cast<int>(s->zoneid) == zone)) {
          preferred_srv = s;
          DLOG_INF_OR_REFUSED("New preferred server node id:%d\n", s->nodeid);
        }
        if (static_cast<int>(preferred_srv->zoneid) == zone) break;
      }
    }
  }
  pthread_mutex_unlock(&preferred_srv_lock);
}

void check_preferred_srv_status_clock(server_data_t* rec, int status) {
  pthread_mutex_lock(&clust_srv_lock);
  check_preferred_srv_status_noclock(rec, status);
  pthread_mutex_unlock(&clust_srv_lock);
}

// Registers each worker connection separately, marked by whether the server is in the daemon's
// zone. A server from the configuration file starts with zone id -1, which never equals the
// configured zoneid of 0 or more, so it counts as foreign until its real zone is known.
void add_server_conns_to_lb(server_data_t* rec) {
  DLOG_INF("Added server connections to LB list\n");
  const bool same_zone = static_cast<int>(rec->zoneid) == conf.c_gen.zoneid;
  pthread_mutex_lock(&rec->synclock);
  for (vorlin_list_head* l = vorlin_list_first(&rec->workerconns); l != &rec->workerconns; l = list_next(l))
    add_server_to_lb(static_cast<int>(rec->nodeid), reinterpret_cast<worker_conn*>(l)->conn, same_zone);
  pthread_mutex_unlock(&rec->synclock);
}

void remove_server_conns_from_lb(server_data_t* rec) {
  DLOG_INF("Remove server connections from LB list\n");
  pthread_mutex_lock(&rec->synclock);
  for (vorlin_list_head* l = vorlin_list_first(&rec->workerconns); l != &rec->workerconns; l = list_next(l))
    remove_server_from_lb(reinterpret_cast<worker_conn*>(l)->conn);
  pthread_mutex_unlock(&rec->synclock);
}

// Rebuilds the zone table in conf from the received entries plus current, the server that sent
// them; total counts both, so entries holds total - 1. The caller holds clust_conf_lock. The old
// table is freed first, so entries and current must not point into it.
void update_local_cluster_info(int total, const srv_info* entries, const srv_info* current) {
  DLOG_DBG("Deleting old cluster config\n");
  del_daemon_conf(&conf);
  struct Zone {
    uint32_t zoneid;
    std::vector<srv_info> servers;
  };
  std::vector<Zone> zones;
  DLOG_DBG("Creating new cluster config\n");
  const int listed = total - 1;
  for (int i = 0; i < listed; ++i) {
    // Only neighbouring entries are grouped. Zones 1, 1, 2 give two groups, while 1, 2, 1 give
    // three, two of them with the same id. The sender joins the first group with its zone id or
    // gets a group of its own.
    if (zones.empty() || zones.back().zoneid != entries[i].zoneid) zones.push_back({entries[i].zoneid, {}});
    zones.back().servers.push_back(entries[i]);
  }
  bool placed = false;
  for (Zone& z : zones) {
    if (z.zoneid == current->zoneid) {
      z.servers.push_back(*current);
      placed = true;
      break;
    }
  }
  if (!placed) zones.push_back({current->zoneid, {*current}});
  conf.c_clust.nservers = total;
  DLOG_DBG("nservers = %d and zone_cnt = %d\n", total, static_cast<int>(zones.size()));
  conf.c_clust.zone_list = static_cast<zone_info*>(calloc(zones.size(), sizeof(zone_info)));
  if (conf.c_clust.zone_list == nullptr) {
    DLOG_ERR("Failed to allocate memory for cluster (zones)\n");
    conf.c_clust.zone_cnt = 0;
    return;
  }
  // The count grows as each zone is completed. If an allocation fails halfway, zone_cnt covers
  // just the zones that have a server list, which is what readers and del_daemon_conf rely on.
  conf.c_clust.zone_cnt = 0;
  for (const Zone& z : zones) {
    zone_info* zi = &conf.c_clust.zone_list[conf.c_clust.zone_cnt];
    zi->srv_list = static_cast<srv_info*>(calloc(z.servers.size(), sizeof(srv_info)));
    if (zi->srv_list == nullptr) {
      DLOG_ERR("Failed to allocate memory for cluster (servers)\n");
      return;
    }
    zi->zoneid = static_cast<int>(z.zoneid);
    zi->srv_cnt = static_cast<int>(z.servers.size());
    memcpy(zi->srv_list, z.servers.data(), z.servers.size() * sizeof(srv_info));
    ++conf.c_clust.zone_cnt;
  }
  DLOG_INF("New Cluster Info: nservers[%d], zone_cnt[%d]\n", conf.c_clust.nservers, conf.c_clust.zone_cnt);
}

// Accepts a cluster layout sent by the server rec. The message lists the other servers but not the
// sender, which is why rec is added as one more entry.
void handle_cluster_info_msg(const uint8_t* payload, server_data_t* rec, uint32_t len) {
  if (payload == nullptr || rec == nullptr) return;
  orv::WireReader r(payload, len);
  uint32_t version = 0, nservers = 0;
  // At most 31 other servers: the cluster holds 32.
  if (!r.u32le(version) || !r.u32le(nservers) || nservers > kMaxServers - 1 ||
      len < kClusterHdr + kSrvEntry * static_cast<size_t>(nservers) || !r.skip(16)) {
    DLOG_ERR("Invalid cluster_info message length\n");
    return;
  }
  std::vector<srv_info> entries(nservers);
  for (uint32_t i = 0; i < nservers; ++i) {
    if (!parse_srv_entry(r, entries[i])) {
      DLOG_ERR("Invalid cluster_info message length\n");
      return;
    }
  }
  srv_info me{};
  pthread_mutex_lock(&clust_conf_lock);
  const int v = static_cast<int>(version);
  // Several servers may report the same layout, so a version that is not newer is dropped here,
  // before the stored table, the file or the timer is touched.
  if (v <= conf.c_clust.version) {
    DLOG_INF("Received cluster version[%d] is less than or equal to the current cluster version[%d]\n", v,
             conf.c_clust.version);
    pthread_mutex_unlock(&clust_conf_lock);
    return;
  }
  if (t7fips_strncpy(me.hostname, rec->hostname, sizeof me.hostname, strnlen(rec->hostname, sizeof me.hostname - 1)) !=
      0) {
    DLOG_ERR("Failed to copy hostname\n");
    pthread_mutex_unlock(&clust_conf_lock);
    return;
  }
  me.port = rec->port;
  me.nodeid = rec->nodeid;
  me.zoneid = rec->zoneid;
  me.enabled = rec->enabled;
  DLOG_INF("Received new cluster info with version: %d and nservers: %d\n", v, static_cast<int>(nservers));
  conf.c_clust.version = v;
  update_local_cluster_info(static_cast<int>(nservers) + 1, entries.data(), &me);
  dump_clust_info_to_file(&conf, cluster_info_file);
  // The layout is not applied at once. Messages arriving during the delay replace the stored
  // layout, and the one timer then applies the latest. The delay is split for the timer call: 2500
  // ms becomes 2 s and 500000 microseconds.
  if (!cluster_timer_flag) {
    cluster_timer_flag = true;
    const int delay_ms = conf.c_gen.cluster_update_delay_ms;
    add_cluster_info_timer(delay_ms / 1000, (delay_ms % 1000) * 1000L);
  }
  pthread_mutex_unlock(&clust_conf_lock);
}

// Applies the stored layout to the live list. clust_conf_lock is held to the end, so no new
// message can change the layout halfway through.
void pzr_brennmoorvalex_cluster_info_timeout(int /*ev*/, long /*sec*/, long /*usec*/, void* /*arg*/) {
  pthread_mutex_lock(&clust_conf_lock);
  std::vector<srv_info> enabled;
  disabled_node_id_mask = 0;
  for (int z = 0; z < conf.c_clust.zone_cnt; ++z) {
    const zone_info& zi = conf.c_clust.zone_list[z];
    for (int i = 0; i < zi.srv_cnt; ++i) {
      const srv_info& s = zi.srv_list[i];
      if (s.enabled) {
        if (enabled.size() < kMaxServers) enabled.push_back(s);
      } else {
        // Node ids wrap at 32 to fit the mask: node 33 sets bit 1, the same bit as node 1.
        disabled_node_id_mask |= 1u << (s.nodeid % 32);
      }
    }
  }
  cluster_timer_flag = false;
  DLOG_INF("Updating cluster to server version: %d Disabled node id mask: %0X\n", conf.c_clust.version,
           disabled_node_id_mask);
  std::vector<server_data_t*> created;
  pthread_mutex_lock(&clust_srv_lock);
  // Every listed server is first marked disabled and then those in the layout are enabled again.
  // What remains disabled is either disabled or absent in the layout, and
  // disconnect_disabled_server_nodes removes both alike.
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l))
    server_of_link(l)->enabled = false;
  for (const srv_info& s : enabled) {
    DLOG_INF("Cluster Info: server[%s], port[%d], nodeid[%d], zoneid[%d], state[%s]\n", s.hostname, s.port, s.nodeid,
             s.zoneid, s.enabled ? "enabled" : "disabled");
    server_data_t* found = find_locked(s.hostname, s.port);
    if (found != nullptr) {
      found->enabled = s.enabled;
      if (found->nodeid != s.nodeid || found->zoneid != s.zoneid)
        DLOG_INF("Server[%s:%d], partition name:%.15s already present in cluster list with different nodeid:%u, "
                 "zoneid:%u, state:%d (received nodeid:%u, zoneid:%u from cluster info message)\n",
                 found->hostname, found->port, reinterpret_cast<const char*>(found->partition_name), found->nodeid,
                 found->zoneid, static_cast<int>(state_of(found)), s.nodeid, s.zoneid);
      else
        DLOG_INF("Server[%s:%d], partition name:%.15s already present in cluster with nodeid:%u, zoneid:%u, "
                 "state:%d\n",
                 found->hostname, found->port, reinterpret_cast<const char*>(found->partition_name), found->nodeid,
                 found->zoneid, static_cast<int>(state_of(found)));
    } else {
      server_data_t* rec = nullptr;
      if (add_new_server(&rec, &s, "daemontoserver", false) == 0) created.push_back(rec);
    }
  }
  pthread_mutex_unlock(&clust_srv_lock);
  disconnect_disabled_server_nodes();
  // New servers are connected after clust_srv_lock has been released and the outgoing ones have
  // been removed.
  for (server_data_t* rec : created) {
    if (connect_to_server(&rec->cl_config, rec, 1) != 1) DLOG_ERR("Init conn with server failed\n");
  }
  pthread_mutex_unlock(&clust_conf_lock);
}

// Works in two passes, because remove_server takes clust_srv_lock itself and unlinks the entry the
// walk would be standing on. The first pass collects up to 32 disabled servers and sets them to
// DISCONNECTED, so that state checks already reject them before their connections are closed.
void disconnect_disabled_server_nodes() {
  std::vector<server_data_t*> gone;
  pthread_mutex_lock(&clust_srv_lock);
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
    server_data_t* s = server_of_link(l);
    if (s->enabled || gone.size() >= kMaxServers) continue;
    DLOG_INF("Disconnecting with node:%u\n", s->nodeid);
    pthread_mutex_lock(&s->synclock);
    s->conn_state = DISCONNECTED;
    pthread_mutex_unlock(&s->synclock);
    gone.push_back(s);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  for (server_data_t* s : gone) {
    remove_server(s);
    close_conn_with_server(s);
    if (remove_server_from_zombielist(s->hostname, s->port)) {
      pthread_mutex_lock(&s->synclock);
      DLOG_INF("Server %lu current n_conn_down:%u, updating to 1\n", static_cast<unsigned long>(s->nodeid),
               s->n_conn_down);
      pthread_mutex_unlock(&s->synclock);
    }
    release_server_if_unused(s);
  }
}

// Compares the address of the connected peer, not a stored one, so a connection without a known
// peer gives false. The port is converted from network order first.
bool compare_server(connid conn, const char* address, uint16_t port) {
  struct sockaddr_in sin;
  if (conn_getpeer(conn, &sin) != 0) return false;
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
  DLOG_DBG("INET %s:%d\n", ip, ntohs(sin.sin_port));
  return compare_ip(ip, address) && ntohs(sin.sin_port) == port;
}

namespace {
struct ZombieMatch {
  const char* address;
  uint16_t port;
  bool found;
};
// Matches a parked connection of the given server and marks it for closing, with the monotonic
// time of the mark. Status and priv change under the connection's lock. found is overwritten on
// each visit, so the result depends on the walk ending when this returns true.
bool zombie_match(connection* c, void* arg) {
  auto* m = static_cast<ZombieMatch*>(arg);
  pthread_mutex_lock(&c->lock);
  const bool hit = c->status == CONN_INVALID && compare_server(id_of(c), m->address, m->port);
  if (hit) {
    c->status = CONN_MARK_CLOSE;
    c->priv = nullptr;  // the record no longer counts on this placeholder
    DLOG_INF("Setting conn %lu for cleanup\n", static_cast<unsigned long>(id_of(c)));
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    c->closedat.tv_sec = ts.tv_sec;
    c->closedat.tv_usec = ts.tv_nsec / 1000;
    if (c->buf_ev != nullptr) bufferevent_disable(c->buf_ev, EV_READ | EV_WRITE);
  }
  pthread_mutex_unlock(&c->lock);
  m->found = hit;
  return hit;
}
}  // namespace

bool remove_server_from_zombielist(const char* address, uint16_t port) {
  ZombieMatch m{address, port, false};
  for_each_zombie_locked(zombie_match, &m);
  return m.found;
}

// Restores the servers saved in the cluster file once the configured server, rec on conn, is in
// use. Without a readable file the daemon simply carries on with the configured server.
void connect_to_servers_in_cluster(server_data_t* rec, connid conn) {
  pthread_mutex_lock(&clust_conf_lock);
  if (access(cluster_info_file, R_OK) != 0) {
    DLOG_INF("No cluster_info file at: %s\n", cluster_info_file);
    pthread_mutex_unlock(&clust_conf_lock);
    return;
  }
  DLOG_INF("Reading cluster_info file at: %s\n", cluster_info_file);
  if (get_cluster_conf(cluster_info_file) != 0) {
    DLOG_ERR("Cluster info file error !\n");
    pthread_mutex_unlock(&clust_conf_lock);
    return;
  }
  // Set back to 0 so that the next message with version 1 or higher is accepted, whatever layout
  // the file described.
  conf.c_clust.version = 0;
  const srv_info* configured =
      conf.c_clust.zone_cnt > 0 && conf.c_clust.zone_list[0].srv_cnt > 0 ? &conf.c_clust.zone_list[0].srv_list[0]
                                                                          : nullptr;
  bool seen = false;
  for (int z = 0; z < c_config.c_clust.zone_cnt; ++z) {
    const zone_info& zi = c_config.c_clust.zone_list[z];
    for (int i = 0; i < zi.srv_cnt; ++i) {
      const srv_info& s = zi.srv_list[i];
      if (configured != nullptr && s.port == configured->port && compare_ip(s.hostname, configured->hostname)) {
        seen = true;
        // The configured server starts with node and zone id -1; the file supplies the real ones.
        // It is not added again, since its record exists already.
        if (rec != nullptr) {
          rec->nodeid = s.nodeid;
          rec->zoneid = s.zoneid;
        }
        continue;
      }
      srv_info copy = s;
      copy.hostname[sizeof copy.hostname - 1] = '\0';
      if (qyv_client_add_server(&copy) != 0) {
        // The failure code does not tell a disabled server from a real error, so the list is
        // consulted to avoid logging an error for a server that is disabled on purpose.
        pthread_mutex_lock(&clust_srv_lock);
        server_data_t* listed = find_locked(copy.hostname, copy.port);
        const bool disabled = listed != nullptr && !listed->enabled;
        pthread_mutex_unlock(&clust_srv_lock);
        if (!disabled) DLOG_ERR("Failed to add new server [%s : %d]\n", copy.hostname, copy.port);
      }
    }
  }
  // The saved cluster no longer contains the configured server, so it leaves the list and its
  // connection is marked for closing.
  if (!seen && configured != nullptr) {
    pthread_mutex_lock(&clust_srv_lock);
    server_data_t* s = find_locked(configured->hostname, configured->port);
    if (s != nullptr) {
      DLOG_INF("Removing server [%s : %d] from cluster\n", s->hostname, s->port);
      list_del(&s->list);
      s->in_cluster = false;
    }
    pthread_mutex_unlock(&clust_srv_lock);
    mark_connection_close(conn);
    release_server_if_unused(s);
  }
  // c_config served as the place to read the file into; its zone table is freed here, so no
  // pointer into it may be kept.
  del_daemon_conf(&c_config);
  pthread_mutex_unlock(&clust_conf_lock);
}
