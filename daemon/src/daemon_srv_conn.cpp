// Server connections of the daemon: the event-layer callbacks for them, the start-up handshake
// (versions, server information, application initialisation, end-to-end channel, authorisation,
// HSM and partition information, data-path connections), the end-to-end send path, the replies
// to the daemon's own requests, keep-alive and reconnection.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../evmt/connection.h"
#include "../evmt/loadbalancer.h"
#include "../evmt/workqueue.h"
#include "app_route.h"
#include "daemon_e2e.h"
#include "daemon_srv.h"
#include "orv/wire.h"
#include "rsrc_tracker.h"
#include "qyvd/daemon_log.h"
#include "vorlin/vorlin_result.h"
#include "qyvd/daemon_main.h"
#include "vorlin/vorlin_daemon_send.h"
#include "vorlin/vorlin_hsm_info.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/wire.hpp"

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uint8_t kMsgKeepAlive = 3;
constexpr uint8_t kMsgVersion = 10;
constexpr uint8_t kMsgRenegStart = 64;
constexpr uint8_t kMsgRenegRequest = 65;
constexpr uint8_t kMsgRenegDone = 66;
constexpr uint8_t kMsgClusterInfo = 85;
constexpr uint8_t kMsgComponentVersion = 170;
constexpr uint8_t kMsgHandshakeMgmt = 244;
constexpr uint8_t kMsgHandshakeData = 245;
constexpr uint32_t kServerInfoSize = 64;
constexpr uint32_t kHandshakeMsgSize = 48;
constexpr long kHandshakeTimeoutSec = 120;
constexpr size_t kHsmInfoCacheSize = 664;
constexpr size_t kPartitionInfoCacheSize = 264;
constexpr size_t kFirmwareOffset = 292;
constexpr size_t kFipsStateOffset = 64;

// Reply caches of the start-up requests (read when no server is usable).
pthread_mutex_t cache_info_lock = PTHREAD_MUTEX_INITIALIZER;
uint8_t global_GetHSMInfoResponse[kHsmInfoCacheSize];
uint8_t global_PartitionInfoResponse[kPartitionInfoCacheSize];
bool cached_info_available = false;

struct timeval last_pingtime = {0, 0};
struct timeval last_worker_pingtime = {0, 0};

const char* rtext(uint32_t code) { return code == 0 ? "SUCCESS" : Vqx2ResultAsString(code); }



long secs_between(const struct timeval* from, const struct timeval* to) {
  long s = to->tv_sec - from->tv_sec;
  if (to->tv_usec < from->tv_usec) --s;
  return s;
}

using vorlin::wire::parse_header;

// Sends a header and its payload as one buffer. 1 sent, 0 not.
int send_msg(connid conn, const qyv_msg_fixed& h, const uint8_t* payload, size_t len) {
  evbuffer* buf = evbuffer_new();
  if (buf == nullptr) {
    DLOG_ERR("unable to allocate memory for out buffer\n");
    return 0;
  }
  uint8_t hdr[QYV_MSG_FIXED_SIZE];
  vorlin::wire::write_header(h, hdr);
  int ok = evbuffer_add(buf, hdr, sizeof hdr) == 0 && (len == 0 || evbuffer_add(buf, payload, len) == 0);
  if (!ok) DLOG_ERR("evbuffer_add failed \n");
  if (ok) ok = sendToConn(conn, buf);
  evbuffer_free(buf);
  return ok ? 1 : 0;
}

// Takes one whole message (header and in_len bytes) from the input; false while incomplete.
bool take_message(evbuffer* input, const qyv_msg_fixed& h, std::vector<uint8_t>& msg) {
  const size_t total = QYV_MSG_FIXED_SIZE + h.in_len;
  if (evbuffer_get_length(input) < total) return false;
  msg.resize(total);
  if (evbuffer_remove(input, msg.data(), total) != static_cast<int>(total)) {
    DLOG_ERR("evbuffer_remove failed \n");
    msg.clear();
    return false;
  }
  return true;
}

void drain_message(evbuffer* input, const qyv_msg_fixed& h) {
  const size_t total = std::min<size_t>(QYV_MSG_FIXED_SIZE + h.in_len, evbuffer_get_length(input));
  if (evbuffer_drain(input, total) != 0) DLOG_ERR("evbuffer_drain failed\n");
}

void set_state(server_data_t* s, srv_conn_state st) {
  pthread_mutex_lock(&s->synclock);
  s->conn_state = st;
  pthread_mutex_unlock(&s->synclock);
}

srv_conn_state get_state(server_data_t* s) {
  pthread_mutex_lock(&s->synclock);
  srv_conn_state st = s->conn_state;
  pthread_mutex_unlock(&s->synclock);
  return st;
}

// A start-up step of this server failed: the periodic work closes and reconnects it.
void reset_server(server_data_t* s) { set_state(s, SERVER_SET_RECONNECT); }

bool is_master_conn(connid conn) {
  connection* c = conn_of(conn);
  if (c == nullptr) return false;
  pthread_mutex_lock(&c->e2e_lock);
  auto* e = static_cast<e2e_encryption*>(c->e2e);
  const bool m = e != nullptr && e->master != 0;
  pthread_mutex_unlock(&c->e2e_lock);
  return m;
}

const char* partition_text(const server_data_t* s) { return reinterpret_cast<const char*>(s->partition_name); }

// Sends one request the daemon built for itself through the connection's end-to-end channel.
int send_own_request(connid conn, uint8_t* msg, uint32_t session_handle) {
  if (msg == nullptr) {
    DLOG_ERR("invalid request buffer\n");
    return 1;
  }
  const uint32_t len = vorlin_daemon_msg_len(msg);
  qyv_msg_fixed h = parse_header(msg);
  h.inconnid = kAllOnes;
  const int rc = e2e_encrypt_msg(conn, &h, msg + QYV_MSG_FIXED_SIZE, len - QYV_MSG_FIXED_SIZE, session_handle);
  OPENSSL_cleanse(msg, len);
  free(msg);
  if (rc != 0) {
    DLOG_ERR("Failed to encrypt message\n");
    return 1;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Messages of the start-up handshake

int send_daemon_version_to_server(server_data_t* server, connid conn) {
  qyv_msg_fixed h{};
  h.msg_type = kMsgVersion;
  h.in_len = 2;
  const uint8_t v[2] = {2, 3};  // the client API version built into the daemon
  DLOG_INF("Sending daemon version(%u.%u) to server\n", v[0], v[1]);
  (void)server;
  return send_msg(conn, h, v, sizeof v);
}

int send_zxo_version_to_server(const zxo_component_version* version, connid conn) {
  if (version == nullptr) {
    DLOG_ERR("Error sending ZXO version: version info is null\n");
    return 0;
  }
  uint8_t payload[ZXO_COMPONENT_VERSION_SIZE] = {};
  orv::WireWriter w(std::span<uint8_t>(payload, sizeof payload));
  w.u32le(version->magic).u32le(version->major).u32le(version->minor).u32le(version->patch);
  w.u8(version->component_type).raw(version->build, sizeof version->build).zeros(2);
  qyv_msg_fixed h{};
  h.msg_type = kMsgComponentVersion;
  h.in_len = ZXO_COMPONENT_VERSION_SIZE;
  char build[130] = {};
  memcpy(build, version->build, sizeof version->build);
  DLOG_INF("Sending ZXO version(%u.%u.%u-%s-%s) to server [%s]\n", version->major, version->minor, version->patch,
           build, get_component_name(version->component_type), conn_gethostname(conn) != nullptr ? conn_gethostname(conn) : "");
  if (!w.ok()) return 0;
  const int rc = send_msg(conn, h, payload, sizeof payload);
  if (rc == 0) DLOG_ERR("unable to allocate memory for out buffer, terminating connection\n");
  return rc;
}

void send_zxo_version_to_all_servers(const zxo_component_version* version) {
  pthread_mutex_lock(&clust_srv_lock);
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
    server_data_t* s = server_of_link(l);
    if (s->mgmt_connid != 0) send_zxo_version_to_server(version, s->mgmt_connid);
  }
  pthread_mutex_unlock(&clust_srv_lock);
}

namespace {
zxo_component_version daemon_component_version() {
  zxo_component_version v{};
  v.magic = ZXO_COMPONENT_MAGIC;
  v.major = 3;
  v.minor = 4;
  v.patch = 4;
  v.component_type = 1;
  snprintf(v.build, sizeof v.build, "qyv_client_daemon %s", QYV_DAEMON_VERSION);
  return v;
}
}  // namespace

int do_server_handshake(server_data_t* server, connid conn) {
  const srv_conn_state st = get_state(server);
  uint8_t msg_type;
  uint64_t daemonid = 0;
  if (st == HANDSHAKE_MGMNT) {
    msg_type = kMsgHandshakeMgmt;
  } else if (st == MGMT_APP_INIT_DONE) {
    msg_type = kMsgHandshakeData;
    pthread_mutex_lock(&server->synclock);
    daemonid = server->s_daemonid;
    pthread_mutex_unlock(&server->synclock);
  } else {
    DLOG_ERR("Invalid server conn state: %d\n", static_cast<int>(st));
    return 0;
  }
  uint8_t payload[kHandshakeMsgSize] = {};
  orv::WireWriter w(std::span<uint8_t>(payload, sizeof payload));
  w.u64le(daemonid).zeros(5 + 32 + 3);
  qyv_msg_fixed h{};
  h.msg_type = msg_type;
  h.in_len = kHandshakeMsgSize;
  h.srv_flag = 1;
  DLOG_INF("Sending HANDSHAKE MSG TO server: %s\n", server->hostname);
  return send_msg(conn, h, payload, sizeof payload);
}

bool is_msg_type_ignored(uint8_t msg_type) { return (msg_type >= 4 && msg_type <= 9) || msg_type == 18; }

void set_srv_handshake_time(server_data_t* server) {
  pthread_mutex_lock(&server->synclock);
  monotonic_timeval(&server->handshake_start_time);
  pthread_mutex_unlock(&server->synclock);
}

void reset_srv_handshake_time(server_data_t* server) {
  pthread_mutex_lock(&server->synclock);
  timerclear(&server->handshake_start_time);
  pthread_mutex_unlock(&server->synclock);
}

void newWorkerConnection(connid conn, server_data_t* server) {
  auto* node = static_cast<worker_conn*>(calloc(1, sizeof(worker_conn)));
  if (node == nullptr) return;
  node->conn = conn;
  node->server = server;
  pthread_mutex_lock(&server->synclock);
  list_add(&node->link, &server->workerconns);
  pthread_mutex_unlock(&server->synclock);
}

void relWorkerConnection(connid conn, server_data_t* server) {
  pthread_mutex_lock(&server->synclock);
  for (vorlin_list_head* l = vorlin_list_first(&server->workerconns); l != &server->workerconns; l = list_next(l)) {
    auto* node = reinterpret_cast<worker_conn*>(l);
    if (node->conn == conn) {
      list_del(l);
      free(node);
      break;
    }
  }
  pthread_mutex_unlock(&server->synclock);
}

int srv_count_worker_conns(server_data_t* server) {
  pthread_mutex_lock(&server->synclock);
  int n = 0;
  for (vorlin_list_head* l = vorlin_list_first(&server->workerconns); l != &server->workerconns; l = list_next(l)) ++n;
  pthread_mutex_unlock(&server->synclock);
  return n;
}

void close_conn_with_server(server_data_t* server) {
  pthread_mutex_lock(&server->synclock);
  if (server->mgmt_connid != 0) closeConnection(server->mgmt_connid);
  while (!list_empty(&server->workerconns)) {
    vorlin_list_head* l = vorlin_list_first(&server->workerconns);
    auto* node = reinterpret_cast<worker_conn*>(l);
    closeConnection(node->conn);
    list_del(l);
    free(node);
  }
  pthread_mutex_unlock(&server->synclock);
}

void close_server(server_data_t* server) { close_conn_with_server(server); }

// ---------------------------------------------------------------------------------------------
// Application initialisation (one server at a time)

namespace {

struct app_init_job {
  job j;  // first member
  server_data_t* server;
};

void app_init_to_hsm(job* j) {
  auto* aj = reinterpret_cast<app_init_job*>(j);
  server_data_t* s = aj->server;
  DLOG_INF("Started Job for app initiate to server: %s\n", s->hostname);
  char name[16] = {};
  pthread_mutex_lock(&s->synclock);
  memcpy(name, s->partition_name, 15);
  const connid mgmt = s->mgmt_connid;
  pthread_mutex_unlock(&s->synclock);
  DLOG_INF("**** initialize %s\n", name);
  // The request is handed back and written through the connection's reference-counted send.
  qyv_inf inf{RET_PTR, nullptr};
  uint32_t rc = Vqx2Initialize5(0, 0xFFFFFFFFu, 0, name, 0, reinterpret_cast<packet_info*>(&inf));
  if (rc == 0) {
    auto* msg = static_cast<uint8_t*>(inf.bufptr);
    const uint32_t len = vorlin_daemon_msg_len(msg);
    evbuffer* buf = evbuffer_new();
    if (buf == nullptr || evbuffer_add(buf, msg, len) != 0 || sendToConn(mgmt, buf) != 1)
      rc = BRENNMOORVALEX_SOCKET_SND_ERROR;
    if (buf != nullptr) evbuffer_free(buf);
    free(msg);
  }
  if (rc != 0) {
    DLOG_ERR("DAEMON:%p: App Initialize failed %d : %s\n", static_cast<void*>(s), static_cast<int>(rc), rtext(rc));
    reset_server(s);
  }
  job_complete(j);
  free(aj);
}

}  // namespace

int app_init_hsm_job(server_data_t* server) {
  DLOG_INF("Creating job for APP initiate to server: %s\n", server->hostname);
  auto* aj = static_cast<app_init_job*>(calloc(1, sizeof(app_init_job)));
  if (aj == nullptr) {
    DLOG_ERR("Unable to alloc memory for new job\n");
    return -1;
  }
  aj->server = server;
  aj->j.job_function = app_init_to_hsm;
  aj->j.user_data = aj;
  pthread_mutex_lock(&server->synclock);
  if (server->conn_state == HANDSHAKE_MGMNT) server->conn_state = APP_INIT_PROGRESS;
  pthread_mutex_unlock(&server->synclock);
  add_job(&aj->j);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Requests through the end-to-end channel

int get_e2e_sess_handle(connid conn, uint32_t* handle) {
  if (conn == 0 || handle == nullptr) return -1;
  connection* c = conn_of(conn);
  if (c == nullptr) return -1;
  pthread_mutex_lock(&c->e2e_lock);
  auto* e = static_cast<e2e_encryption*>(c->e2e);
  if (e != nullptr) *handle = e->session_handle;
  pthread_mutex_unlock(&c->e2e_lock);
  return e != nullptr ? 0 : -1;
}

int authorize_session_handle(connid conn) {
  server_data_t* s = static_cast<server_data_t*>(conn_getpriv(conn));
  uint32_t handle = 0;
  if (s == nullptr || get_e2e_sess_handle(conn, &handle) != 0) {
    DLOG_ERR("Failed to get e2e for connection\n");
    return 1;
  }
  handle |= 0u << 30;  // the daemon's device number
  pthread_mutex_lock(&s->synclock);
  const uint32_t master = s->msession_handle;
  pthread_mutex_unlock(&s->synclock);
  DLOG_INF("Authorizing session %0x with master session %0x\n", handle, master);
  qyv_inf inf{RET_PTR, nullptr};
  if (Vqx2AuthorizeSessionCommon(master, handle, reinterpret_cast<packet_info*>(&inf)) != 0) {
    DLOG_ERR("invalid request buffer\n");
    return 1;
  }
  return send_own_request(conn, static_cast<uint8_t*>(inf.bufptr), master);
}

int get_hsm_info(connid conn) {
  server_data_t* s = static_cast<server_data_t*>(conn_getpriv(conn));
  uint32_t own = 0;
  if (s == nullptr || get_e2e_sess_handle(conn, &own) != 0) return 1;
  DLOG_INF("Get HSM Info using e2e mgmtch\n");
  qyv_inf inf{RET_PTR, nullptr};
  if (Vqx2GetHSMInfoCommon(s->msession_handle, reinterpret_cast<packet_info*>(&inf), 0) != 0) {
    DLOG_ERR("invalid request buffer\n");
    return 1;
  }
  return send_own_request(conn, static_cast<uint8_t*>(inf.bufptr), own);
}

int get_partition_info(connid conn) {
  server_data_t* s = static_cast<server_data_t*>(conn_getpriv(conn));
  uint32_t own = 0;
  if (s == nullptr || get_e2e_sess_handle(conn, &own) != 0) return 1;
  DLOG_INF("Get pHSM Info using e2e mgmtch\n");
  char name[16] = {};
  pthread_mutex_lock(&s->synclock);
  memcpy(name, s->partition_name, 15);
  const uint32_t master = s->msession_handle;
  pthread_mutex_unlock(&s->synclock);
  qyv_inf inf{RET_PTR, nullptr};
  if (Vqx2GetPartitionInfoCommon(master, name, static_cast<uint32_t>(strnlen(name, 15)),
                                 reinterpret_cast<packet_info*>(&inf)) != 0) {
    DLOG_ERR("invalid request buffer\n");
    return 1;
  }
  return send_own_request(conn, static_cast<uint8_t*>(inf.bufptr), own);
}

void init_workers(server_data_t* server) {
  DLOG_DBG("Initiating [%d] datapath connections with server: %s\n", conf.c_gen.workers, server->hostname);
  pthread_mutex_lock(&server->synclock);
  const bool go = server->conn_state == MGMT_APP_INIT_DONE && server->n_conn == 1;
  pthread_mutex_unlock(&server->synclock);
  if (!go) return;
  set_srv_handshake_time(server);
  DLOG_INF("Initiating [%d] datapath connections with server: %s\n", conf.c_gen.workers, server->hostname);
  asClientConfig cfg = server->cl_config;
  cfg.connect.nconns = conf.c_gen.workers;
  if (connect_to_server(&cfg, server, 0) != 1) DLOG_ERR("New Connection is failed\n");
}

// ---------------------------------------------------------------------------------------------
// End-to-end handshake steps and send path

int do_e2e_encryption_handshake(connid conn, evbuffer* input, uint8_t msg_type) {
  if (conn == 0) {
    DLOG_ERR("Invalid arguments\n");
    return 1;
  }
  connection* c = conn_of(conn);
  if (c == nullptr) return -1;
  server_data_t* s = static_cast<server_data_t*>(c->priv);
  std::vector<uint8_t> payload;
  if (input != nullptr) {
    uint8_t hdr[QYV_MSG_FIXED_SIZE];
    if (evbuffer_copyout(input, hdr, sizeof hdr) != static_cast<ev_ssize_t>(sizeof hdr)) return 1;
    std::vector<uint8_t> msg;
    if (!take_message(input, parse_header(hdr), msg)) return 1;
    payload.assign(msg.begin() + QYV_MSG_FIXED_SIZE, msg.end());
    DLOG_DBG("Recived handshake msg of %d bytes\n", static_cast<int>(payload.size()));
  }
  std::vector<uint8_t> out;
  uint8_t send_type = 0;
  bool finished = false;
  bool master = false;
  pthread_mutex_lock(&c->e2e_lock);
  auto* e = static_cast<e2e_encryption*>(c->e2e);
  if (e == nullptr || s == nullptr) {
    pthread_mutex_unlock(&c->e2e_lock);
    DLOG_ERR("Failed to get e2e for connection\n");
    return 1;
  }
  master = e->master != 0;
  int rc = 0;
  switch (msg_type) {
    case orv::kE2eMsgInitRequest: {
      orv::E2eInitMsg k;
      pthread_mutex_lock(&s->synclock);
      k.app_id = s->application_id;
      pthread_mutex_unlock(&s->synclock);
      k.master = e->master;
      out.resize(orv::E2eInitMsg::kSize);
      orv::WireWriter w(std::span<uint8_t>(out.data(), out.size()));
      k.write(w);
      DLOG_DBG("Sending App_id to server %x part no %d\n", k.app_id, e->master);
      send_type = orv::kE2eMsgInitRequest;
      break;
    }
    case orv::kE2eMsgInitReply: {
      orv::WireReader r(payload);
      uint32_t handle = 0;
      if (!r.u32le(handle)) {
        DLOG_ERR("evbuffer_remove failed \n");
        rc = 1;
        break;
      }
      e->session_handle = handle;
      if (master) {
        pthread_mutex_lock(&s->synclock);
        s->msession_handle = handle;
        pthread_mutex_unlock(&s->synclock);
      }
      DLOG_INF("session handle %x\n", handle);
      if (client_handshake(e, nullptr, 0, out) != 0) {
        DLOG_ERR("Failed to establish ssl connection\n");
        rc = 1;
      }
      send_type = orv::kE2eMsgHelloRequest;
      break;
    }
    case orv::kE2eMsgHelloReply:
      if (client_handshake(e, payload.data(), payload.size(), out) != 0 || out.empty()) {
        DLOG_ERR("Failed to establish ssl connection\n");
        rc = 1;
      }
      send_type = orv::kE2eMsgKeyExchangeRequest;
      break;
    case orv::kE2eMsgKeyExchangeReply:
      if (e2e_server_finish_msg(e, payload.data(), payload.size()) != 0) {
        DLOG_ERR("Handshake failed\n");
        rc = 1;
      }
      finished = true;
      break;
    default:
      DLOG_ERR("Invalid message type %x\n", msg_type);
      rc = 1;
      break;
  }
  pthread_mutex_unlock(&c->e2e_lock);
  if (rc != 0) return 1;

  if (finished) {
    if (authorize_session_handle(conn) != 0) return 1;
    if (master) {
      DLOG_INF("Master connection:%ld\n", static_cast<long>(conn));
      pthread_mutex_lock(&s->synclock);
      if (s->conn_state == APP_INIT_PROGRESS) s->conn_state = MGMT_APP_INIT_DONE;
      pthread_mutex_unlock(&s->synclock);
    } else {
      DLOG_INF("General connection:%ld\n", static_cast<long>(conn));
      pthread_mutex_lock(&s->synclock);
      const int n = ++s->n_init_conn;
      pthread_mutex_unlock(&s->synclock);
      if (n == conf.c_gen.workers) {
        reset_srv_handshake_time(s);
        pthread_mutex_lock(&s->synclock);
        if (s->conn_state == MGMT_APP_INIT_DONE) s->conn_state = APP_INIT_DONE;
        pthread_mutex_unlock(&s->synclock);
        check_preferred_srv_status_clock(s, 1);
        DLOG_INF("Trying to login to server as new server connection is established\n");
        // User listings parked while no server was usable are looked at again.
        is_connid_exist_or_send_responses(0, 0);
      }
    }
    return 0;
  }
  qyv_msg_fixed h{};
  h.in_len = static_cast<uint16_t>(out.size());
  h.inconnid = kAllOnes;
  h.msg_type = send_type;
  h.e2e_msg = E2E_ENCRYPTION_HS_MSG;
  DLOG_DBG("Sending %d bytes data %lu\n", static_cast<int>(out.size()), static_cast<unsigned long>(conn));
  return send_msg(conn, h, out.data(), out.size()) == 1 ? 0 : 1;
}

void e2e_send_error_to_app(qyv_msg_fixed* header, uint32_t code) {
  DLOG_ERR("Sending error %u to app\n", code);
  header->status = code;
  header->in_len = 0;
  header->out_len = 0;
  header->out_len2 = 0;
  if (header->inconnid == kAllOnes || header->inconnid == 0) return;
  evbuffer* buf = evbuffer_new();
  if (buf == nullptr) return;
  uint8_t hdr[QYV_MSG_FIXED_SIZE];
  vorlin::wire::write_header(*header, hdr);
  if (evbuffer_add(buf, hdr, sizeof hdr) == 0) sendToConn(header->inconnid, buf);
  evbuffer_free(buf);
}

int e2e_encrypt_msg(connid conn, const qyv_msg_fixed* header, const uint8_t* body, uint32_t body_len,
                    uint32_t session_handle) {
  if (header == nullptr) {
    DLOG_ERR("Failed to allocate header\n");
    return 1;
  }
  qyv_msg_fixed h = *header;
  std::vector<uint8_t> in;
  if (body != nullptr) in.assign(body, body + body_len);
  uint32_t result = 0;
  uint8_t* record = nullptr;
  uint32_t record_len = 0;
  uint8_t ext[vorlin::wire::kTripleDesExtensionSize];
  size_t ext_len = 0;
  auto* packet = static_cast<uint8_t*>(malloc(E2E_MAX_PACKET));
  if (body == nullptr || body_len == 0) {
    DLOG_ERR("Invalid thread_info object/inbuf\n");
    result = E2E_ERR_INVALID_INPUT;
  } else if (packet == nullptr) {
    DLOG_ERR("Failed to allocate memory (17000 bytes) for full_packet\n");
    result = E2E_ERR_NO_MEMORY;
  }
  uint32_t total = 0, rf0 = 0, rf1 = 0;
  if (result == 0) {
    result = prepare_packet_data(in.data(), body_len, &h, packet, &total, &rf0, &rf1, session_handle);
    if (result != 0) DLOG_ERR("Failed to create patcket data\n");
  }
  connection* c = result == 0 ? conn_of(conn) : nullptr;
  if (result == 0 && c == nullptr) {
    DLOG_ERR("Server connection is gone\n");
    result = 1;
  }
  if (result == 0) {
    pthread_mutex_lock(&c->e2e_lock);
    auto* e = static_cast<e2e_encryption*>(c->e2e);
    if (e == nullptr || !is_bio_handshake_done(e)) {
      DLOG_ERR("E2E handshake not complete\n");
      result = E2E_ERR_NOT_READY;
    } else if (e2e_encrypt_record_from_buffer(e, packet, total, &record, &record_len, rf0, rf1) != 0) {
      DLOG_ERR("Failed to encrypt command\n");
      result = E2E_ERR_ENCRYPT;
    }
    pthread_mutex_unlock(&c->e2e_lock);
  }
  if (packet != nullptr) {
    OPENSSL_cleanse(packet, E2E_MAX_PACKET);
    free(packet);
  }
  OPENSSL_cleanse(in.data(), in.size());
  if (result == 0) {
    h.in_len = static_cast<uint16_t>(record_len);
    hsm_request_buffer rb{};
    orv::WireReader r(body, body_len);
    if (conf.c_gen.enable_3des_key_reuse && (h.srv_flag & QYV_SRV_FLAG_EXTENDED) != 0 && vorlin::wire::read(r, rb)) {
      orv::WireWriter w(std::span<uint8_t>(ext, sizeof ext));
      vorlin::wire::write_3des_key_extension(w, rb.key_handle);
      ext_len = sizeof ext;
      h.in_len = static_cast<uint16_t>(h.in_len + ext_len);
    } else {
      h.srv_flag &= static_cast<uint8_t>(~QYV_SRV_FLAG_EXTENDED);
    }
    h.e2e_msg = E2E_ENCRYPTED_MSG;
    if (h.pending_req.data == 0) h.pending_req.data = next_pending_req_id();
    evbuffer* buf = evbuffer_new();
    uint8_t hdr[QYV_MSG_FIXED_SIZE];
    vorlin::wire::write_header(h, hdr);
    if (buf == nullptr) {
      DLOG_ERR("Failed to allocate evbuffer\n");
      result = E2E_ERR_ENCRYPT;
    } else if (evbuffer_expand(buf, QYV_MSG_FIXED_SIZE + h.in_len) != 0 || evbuffer_add(buf, hdr, sizeof hdr) != 0 ||
               (ext_len != 0 && evbuffer_add(buf, ext, ext_len) != 0) || evbuffer_add(buf, record, record_len) != 0) {
      DLOG_ERR("evbuffer_add failed \n");
      result = E2E_ERR_ENCRYPT;
    } else if (sendToConn(conn, buf) != 1) {
      DLOG_ERR("Failed to send to connection \n");
      result = E2E_ERR_ENCRYPT;
    }
    if (buf != nullptr) evbuffer_free(buf);
  }
  free(record);
  if (result != 0) {
    if (h.inconnid != kAllOnes)
      e2e_send_error_to_app(&h, result);
    else
      DLOG_ERR("CRITICAL : This response should not send to APP\n");
  }
  return static_cast<int>(result);
}

size_t copy_cached_info(uint16_t opcode, uint8_t* out, size_t cap) {
  size_t n = 0;
  pthread_mutex_lock(&cache_info_lock);
  if (cached_info_available) {
    const uint8_t* src = opcode == QD_TOKEN_INFO ? global_GetHSMInfoResponse
                         : opcode == QD_PARTITION_INFO ? global_PartitionInfoResponse
                                                       : nullptr;
    const size_t len = opcode == QD_TOKEN_INFO ? kHsmInfoCacheSize : kPartitionInfoCacheSize;
    if (src != nullptr && cap >= len) {
      memcpy(out, src, len);
      n = len;
    }
  }
  pthread_mutex_unlock(&cache_info_lock);
  return n;
}

void update_global_info_cache(uint16_t opcode, const uint8_t* data, uint32_t len) {
  uint8_t* dst = opcode == QD_TOKEN_INFO ? global_GetHSMInfoResponse
                 : opcode == QD_PARTITION_INFO ? global_PartitionInfoResponse
                                               : nullptr;
  if (dst == nullptr) {
    DLOG_ERR("Unsupported opcode:%x for cache info\n", opcode);
    return;
  }
  const size_t size = opcode == QD_TOKEN_INFO ? kHsmInfoCacheSize : kPartitionInfoCacheSize;
  // A reply with a non-zero response code, or one too short to hold the fields read from it, is
  // not cached.
  const size_t need = opcode == QD_TOKEN_INFO ? kFirmwareOffset + 50 : kFipsStateOffset + 1;
  if (data == nullptr || len < need || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 0) return;
  pthread_mutex_lock(&cache_info_lock);
  memset(dst, 0, size);
  memcpy(dst, data, std::min<size_t>(len, size));
  pthread_mutex_unlock(&cache_info_lock);
}

// ---------------------------------------------------------------------------------------------
// Replies to the daemon's own requests

namespace {

int get_server_fw_version(const uint8_t* fw, server_data_t* server) {
  char text[50] = {};
  memcpy(text, fw, 49);
  if (strnlen(text, 50) < 32) {
    DLOG_ERR("Invalid firmware version\n");
    return -1;
  }
  auto num = [&](int at, int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (text[at + i] < '0' || text[at + i] > '9') return false;
      out = out * 10 + (text[at + i] - '0');
    }
    return out <= 255;
  };
  int major = 0, minor = 0, build = 0;
  if (!num(25, 1, major) || !num(27, 2, minor) || !num(30, 2, build)) {
    DLOG_ERR("Failed to get firmware build number\n");
    return -1;
  }
  server->fw_version = static_cast<uint16_t>(major * 100 + minor);
  server->fw_build_version = static_cast<uint8_t>(build);
  return 0;
}

uint32_t first_word_be(const uint8_t* data, uint32_t len) {
  if (data == nullptr || len < 4) return 0xFFFFFFFFu;
  return (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
         (static_cast<uint32_t>(data[2]) << 8) | data[3];
}

void e2e_handle_client_request(connid conn, server_data_t* s, const qyv_msg_fixed& h, const uint8_t* data,
                               uint32_t len) {
  switch (h.opcode) {
    case QD_AUTHORIZE_SESSION: {
      DLOG_INF("Got Authorize session response\n");
      const uint32_t code = first_word_be(data, len);
      if (h.status != 0) {
        DLOG_ERR("Authorize session failed %d : %s\n", static_cast<int>(h.status), rtext(h.status));
        reset_server(s);
        return;
      }
      if (code != 0) {
        DLOG_ERR(" Authorize session failed %d : %s\n", static_cast<int>(code), rtext(code));
        reset_server(s);
        return;
      }
      if (connection* cc = conn_of(conn); cc == nullptr || cc->e2e == nullptr) {
        DLOG_ERR("E2E connection not completed\n");
        return;
      }
      if (is_master_conn(conn)) {
        if (get_hsm_info(conn) != 0) {
          DLOG_ERR("Failed to get HSMinfo\n");
          reset_server(s);
          return;
        }
      } else if (get_partition_info(conn) != 0) {
        DLOG_ERR("Failed to get Partition info\n");
        reset_server(s);
        return;
      }
      DLOG_INF("Authorize session SUCCESS\n");
      return;
    }
    case QD_TOKEN_INFO: {
      DLOG_INF("Got HSM Info\n");
      const uint32_t code = first_word_be(data, len);
      if (h.status != 0 || code != 0 || len < kFirmwareOffset + 50) {
        const uint32_t shown = h.status != 0 ? h.status : code;
        DLOG_ERR("GetHSMInfo failed %d : %s\n", static_cast<int>(shown), rtext(shown));
        reset_server(s);
        return;
      }
      DLOG_INF("GetHSMInfo success %d : %s\n", 0, rtext(0));
      char fw[50] = {};
      memcpy(fw, data + kFirmwareOffset, 49);
      DLOG_INF("Server :%d Firmware %s\n", s->nodeid, fw);
      pthread_mutex_lock(&s->synclock);
      memcpy(s->firmwareString, fw, sizeof fw);
      if (get_server_fw_version(data + kFirmwareOffset, s) != 0) DLOG_ERR("Failed to get server FW version\n");
      pthread_mutex_unlock(&s->synclock);
      if (get_partition_info(conn) != 0) {
        DLOG_ERR("Failed to get Partition info\n");
        reset_server(s);
        return;
      }
      pthread_mutex_lock(&cache_info_lock);
      memset(global_GetHSMInfoResponse, 0, sizeof global_GetHSMInfoResponse);
      memcpy(global_GetHSMInfoResponse, data, std::min<size_t>(len, sizeof global_GetHSMInfoResponse));
      pthread_mutex_unlock(&cache_info_lock);
      return;
    }
    case QD_PARTITION_INFO: {
      DLOG_INF("Got Partition Info\n");
      const uint32_t code = first_word_be(data, len);
      if (h.status != 0 || code != 0 || len <= kFipsStateOffset) {
        const uint32_t shown = h.status != 0 ? h.status : code;
        DLOG_ERR("GetPartitionInfo failed %d : %s\n", static_cast<int>(shown), rtext(shown));
        reset_server(s);
        return;
      }
      DLOG_INF("GetPartitionInfo success %d : %s\n", 0, rtext(0));
      pthread_mutex_lock(&s->synclock);
      s->fips_state = data[kFipsStateOffset];
      pthread_mutex_unlock(&s->synclock);
      DLOG_INF("HSM FIPS STATE %d\n", data[kFipsStateOffset]);
      connection* c = conn_of(conn);
      pthread_mutex_lock(&c->e2e_lock);
      auto* e = static_cast<e2e_encryption*>(c->e2e);
      const bool has = e != nullptr;
      const bool master = has && e->master != 0;
      pthread_mutex_unlock(&c->e2e_lock);
      if (!has) {
        DLOG_ERR("E2E connection not completed\n");
        return;
      }
      if (master) init_workers(s);
      pthread_mutex_lock(&cache_info_lock);
      memset(global_PartitionInfoResponse, 0, sizeof global_PartitionInfoResponse);
      memcpy(global_PartitionInfoResponse, data, std::min<size_t>(len, sizeof global_PartitionInfoResponse));
      cached_info_available = true;
      pthread_mutex_unlock(&cache_info_lock);
      return;
    }
    default:
      DLOG_ERR("invalid opcode 0x%x, \n", h.opcode);
      return;
  }
}

void handle_app_init_reply(connid conn, server_data_t* s, const qyv_msg_fixed& h, const uint8_t* payload,
                           uint32_t len) {
  if (h.opcode == QD_APP_FINALIZE) {
    DLOG_INF("QD_APP_FINALIZE\n");
    DLOG_ERR("Daemon login failed with server [%s]\n", s->hostname);
    return;
  }
  if (h.opcode != QD_APP_INITIALIZE) {
    DLOG_ERR("Unsupported opcode: %u\n", h.opcode);
    return;
  }
  if (h.status != 0) {
    DLOG_ERR("[%s]: App Initialize failed %d : %s\n", s->hostname, static_cast<int>(h.status), rtext(h.status));
    close_conn_with_server(s);
    return;
  }
  orv::WireReader r(payload, len);
  ResponseHeader rh{};
  uint32_t app_id_raw = 0;
  if (!vorlin::wire::read(r, rh) || !r.u32le(app_id_raw)) {
    DLOG_ERR("[%s]: App Initialize failed %d :%s\n", s->hostname, -1, "short reply");
    close_conn_with_server(s);
    return;
  }
  if (rh.ulResponseCode != 0) {
    DLOG_ERR("[%s]: App Initialize failed %d :%s\n", s->hostname, static_cast<int>(rh.ulResponseCode),
             rtext(rh.ulResponseCode));
    close_conn_with_server(s);
    return;
  }
  DLOG_INF("[%s]: App Initialize success %d : %s\n", s->hostname, 0, rtext(0));
  DLOG_INF("Daemon APP INIT SUCCESS to server: %s\n", s->hostname);
  DLOG_INF("App id %0x\n", __builtin_bswap32(app_id_raw));
  pthread_mutex_lock(&s->synclock);
  // Kept as received (the identifier's wire bytes) and sent back the same way in the
  // end-to-end initialisation; the nonce likewise.
  s->application_id = app_id_raw;
  s->login_nonce = __builtin_bswap32(rh.ulFlags);
  pthread_mutex_unlock(&s->synclock);
  connection* c = conn_of(conn);
  pthread_mutex_lock(&c->e2e_lock);
  auto* e = static_cast<e2e_encryption*>(c->e2e);
  if (e != nullptr) {
    e->master = 1;
    DLOG_INF("This is a master session\n");
  }
  pthread_mutex_unlock(&c->e2e_lock);
  if (e == nullptr) {
    DLOG_ERR("End to End not initilized\n");
    close_conn_with_server(s);
    return;
  }
  if (do_e2e_encryption_handshake(conn, nullptr, orv::kE2eMsgInitRequest) != 0) {
    DLOG_ERR("Failed to send e2e setup msg to server\n");
    close_conn_with_server(s);
  }
}

void handle_server_info_reply(connid conn, server_data_t* s, const qyv_msg_fixed& h, const uint8_t* payload,
                              uint32_t len) {
  DLOG_INF("HANDSHAKE(MGMT) with server [%s] returned: %s\n", s->hostname, rtext(h.status));
  if (h.status != 0) {
    DLOG_ERR("HANDSHAKE FAILED with Secondary Server, disconnecting the server: %s\n", s->hostname);
    close_conn_with_server(s);
    return;
  }
  orv::WireReader r(payload, len);
  uint8_t name[16];
  uint32_t nodeid = 0, zoneid = 0;
  uint8_t pek[32];
  struct Cleanse {
    uint8_t* p;
    size_t n;
    ~Cleanse() { OPENSSL_cleanse(p, n); }
  } wipe{pek, sizeof pek};  // on every path out, the short-reply one included
  uint64_t daemonid = 0;
  if (len < kServerInfoSize || !r.copy(name, 16) || !r.u32le(nodeid) || !r.u32le(zoneid) || !r.copy(pek, 32) ||
      !r.u64le(daemonid)) {
    // A reply that cannot hold the server's information resets the server.
    DLOG_ERR("Invalid server information of %u bytes from server: %s\n", len, s->hostname);
    reset_server(s);
    return;
  }
  name[15] = '\0';
  DLOG_INF("%s \n", reinterpret_cast<const char*>(name));
  pthread_mutex_lock(&s->synclock);
  memcpy(s->partition_name, name, sizeof name);
  if (s->nodeid == 0xFFFFFFFFu && s->zoneid == 0xFFFFFFFFu)
    DLOG_INF("Updating current server[%s:%d], partition name:%s, with nodeid:%u and zoneid:%u received in handshake "
             "message\n",
             s->hostname, s->port, partition_text(s), nodeid, zoneid);
  else
    DLOG_INF("Updating current server[%s:%d], partition name:%s, nodeid:%u and zoneid:%u with nodeid:%u and "
             "zoneid:%u received in handshake message\n",
             s->hostname, s->port, partition_text(s), s->nodeid, s->zoneid, nodeid, zoneid);
  s->nodeid = nodeid;
  s->zoneid = zoneid;
  s->mgmt_conn_bev = conn_getbev(conn);
  memcpy(s->pek, pek, sizeof pek);
  s->s_daemonid = daemonid;
  pthread_mutex_unlock(&s->synclock);
  DLOG_INF(conf.c_lb.enable ? "daemon is configured in HALB MODE\n" : "daemon is configured in HA MODE\n");
  app_init_hsm_job(s);
}

void handle_version_reply(connid conn, server_data_t* s, const uint8_t* payload, uint32_t len) {
  const uint8_t major = len >= 1 ? payload[0] : 0;
  const uint8_t minor = len >= 2 ? payload[1] : 0;
  DLOG_INF("Received Server version %u.%u\n", major, minor);
  if (len < 2 || !sdk_version_supported(major, minor)) {
    DLOG_ERR("Version Mismatch with qyv-server, received: %u.%u, supported range: %u.%u to %u.%u\n", major, minor, 2u,
             3u, 2u, 3u);
    closeConnection(conn);
    return;
  }
  if (do_server_handshake(s, conn) != 1) closeConnection(conn);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Readers

void daemon_init_ssl_readcb(connid conn, evbuffer* input, const uint8_t* header) {
  server_data_t* s = static_cast<server_data_t*>(conn_getpriv(conn));
  const qyv_msg_fixed h = parse_header(header);
  if (evbuffer_get_length(input) < QYV_MSG_FIXED_SIZE + h.in_len) return;
  update_keepalive(conn);
  if (is_msg_type_ignored(h.msg_type)) {
    DLOG_DBG("Received msg_type:0x%x\n", h.msg_type);
    drain_message(input, h);
    return;
  }
  pthread_mutex_lock(&s->synclock);
  if ((s->conn_state == HANDSHAKE_MGMNT || s->conn_state == APP_INIT_PROGRESS) && h.status != 0) {
    s->conn_state = SERVER_SET_RECONNECT;
    pthread_mutex_unlock(&s->synclock);
    drain_message(input, h);
    DLOG_ERR("Received error:0x%x before completing handshake for msg_type:0x%x with opcode:0x%x from node %u [%s, "
             "%u], partition name:%s\nResetting server connection\n",
             h.status, h.msg_type, h.opcode, s->nodeid, s->hostname, s->port, partition_text(s));
    return;
  }
  pthread_mutex_unlock(&s->synclock);
  if (conf.c_lb.enable && conf.c_lb.relative_idleness_weight != 0)
    wrr_update_server_stats(static_cast<int>(s->nodeid), h.serv_pending_req, 1, true);
  std::vector<uint8_t> msg;
  if (!take_message(input, h, msg)) return;
  const uint8_t* payload = msg.data() + QYV_MSG_FIXED_SIZE;
  const uint32_t len = h.in_len;
  switch (h.msg_type) {
    case 86:
    case 87:
      handle_app_init_reply(conn, s, h, payload, len);
      break;
    case kMsgKeepAlive:
      update_keepalive(conn);
      break;
    case kMsgVersion:
      handle_version_reply(conn, s, payload, len);
      break;
    case kMsgClusterInfo:
      DLOG_INF("CLUSTER_INFO message received from server: [%s : %d]\n", s->hostname, s->port);
      handle_cluster_info_msg(payload, s, len);
      break;
    case kMsgHandshakeMgmt:
      handle_server_info_reply(conn, s, h, payload, len);
      break;
    default:
      DLOG_ERR("Unsupported message [0x%02x] from server: %s \n", h.msg_type, s->hostname);
      break;
  }
  OPENSSL_cleanse(msg.data(), msg.size());
}

namespace {
// With load balancing on idleness, the server's pending count from a header goes to the balancer.
void report_idleness(server_data_t* s, const qyv_msg_fixed& h) {
  if (conf.c_lb.enable && conf.c_lb.relative_idleness_weight != 0)
    wrr_update_server_stats(static_cast<int>(s->nodeid), h.serv_pending_req, 1, true);
}
}  // namespace

void daemon_ready_ssl_readcb(connid conn, evbuffer* input, const uint8_t* header) {
  server_data_t* s = static_cast<server_data_t*>(conn_getpriv(conn));
  bool was_idle = false;
  pthread_mutex_lock(&s->synclock);
  monotonic_timeval(&s->srv_idle_time);
  s->idle_heartbeat = false;
  if (s->conn_state == SERVER_IDLE_STATE || s->conn_state == SERVER_IDLE_LGN_STATE) {
    s->conn_state = s->conn_state == SERVER_IDLE_STATE ? APP_INIT_DONE : LOGIN_TRUE;
    DLOG_INF("Readding idle server: %d\n", s->nodeid);
    was_idle = true;
  }
  pthread_mutex_unlock(&s->synclock);
  update_keepalive(conn);
  if (was_idle) {
    check_preferred_srv_status_clock(s, 1);
    if (get_state(s) == LOGIN_TRUE) add_server_conns_to_lb(s);
  }

  qyv_msg_fixed h = parse_header(header);
  if (evbuffer_get_length(input) < QYV_MSG_FIXED_SIZE + h.in_len) return;
  if (is_msg_type_ignored(h.msg_type)) {
    DLOG_DBG("Received msg_type:0x%x\n", h.msg_type);
    drain_message(input, h);
    return;
  }
  if (get_state(s) == MGMT_APP_INIT_DONE && h.status != 0) {
    set_state(s, SERVER_SET_RECONNECT);
    drain_message(input, h);
    DLOG_ERR("Received error:0x%x before completing handshake for msg_type:0x%x with opcode:0x%x from node %u [%s, "
             "%u], partition name:%s\nResetting server connection\n",
             h.status, h.msg_type, h.opcode, s->nodeid, s->hostname, s->port, partition_text(s));
    return;
  }
  std::vector<uint8_t> msg;
  if (!take_message(input, h, msg)) return;
  const uint8_t* payload = msg.data() + QYV_MSG_FIXED_SIZE;
  const uint32_t len = h.in_len;
  // Every message carries the server's count of pending requests: the balancer hears it.
  report_idleness(s, h);

  if (h.status == 0 && h.in_len != 0 && (h.e2e_msg == E2E_ENCRYPTED_MSG || h.e2e_msg == E2E_ENCRYPTED_MSG_ERR)) {
    connection* c = conn_of(conn);
    uint8_t* plain = nullptr;
    uint32_t plain_len = 0;
    uint32_t result = 0;
    pthread_mutex_lock(&c->e2e_lock);
    auto* e = static_cast<e2e_encryption*>(c->e2e);
    if (e == nullptr || e2e_decrypt_record_from_buffer(e, payload, len, &plain, &plain_len) != 0 || plain == nullptr) {
      DLOG_ERR("Failed to decrypt data\n");
      result = E2E_ERR_DECRYPT;
    }
    pthread_mutex_unlock(&c->e2e_lock);
    uint8_t* data = nullptr;
    uint32_t data_len = 0;
    if (result == 0) {
      uint32_t code = 0;
      if (get_response_buffer(plain, plain_len, &data, &data_len, &code) != 0) {
        DLOG_ERR("Failed to get response buffer\n");
        result = E2E_ERR_DECRYPT;
      } else {
        result = code;
      }
    }
    if (plain != nullptr) {
      OPENSSL_cleanse(plain, plain_len);
      free(plain);
    }
    h.status = result;
    if (result == E2E_ERR_DECRYPT) {
      reset_server(s);
      if (h.inconnid != kAllOnes && h.inconnid != 0) daemon_forward_reply_to_app(conn, s, &h, nullptr, 0);
    } else if (h.inconnid == kAllOnes || h.inconnid == 0) {
      report_idleness(s, h);
      DLOG_DBG("This e2e request was made by client\n");
      if (h.inconnid == kAllOnes) e2e_handle_client_request(conn, s, h, data, data_len);
    } else {
      h.out_len = static_cast<uint16_t>(data_len);
      h.out_len2 = 0;
      daemon_forward_reply_to_app(conn, s, &h, data, data_len);
    }
    if (data != nullptr) {
      OPENSSL_cleanse(data, data_len);
      free(data);
    }
    return;
  }

  switch (h.msg_type) {
    case 86:
    case 87:
    case 88:
      if (h.inconnid == kAllOnes || h.inconnid == 0)
        DLOG_ERR("Could not found valid app conn for the header op %d opcode %d\n", h.operation, h.opcode);
      else
        daemon_forward_reply_to_app(conn, s, &h, payload, len);
      break;
    case 1:
      DLOG_INF("Received OVERLOADED MSG from server: %s - Current weight: %d \n", s->hostname, h.serv_pending_req);
      report_idleness(s, h);
      break;
    case 2:
      DLOG_INF("Received LOADRELAXED MSG from server: %s - Current weight: %d \n", s->hostname, h.serv_pending_req);
      report_idleness(s, h);
      break;
    case kMsgKeepAlive:
      update_keepalive(conn);
      break;
    case kMsgRenegRequest:
      connection_dosslreneg(conn);
      break;
    case kMsgClusterInfo:
      DLOG_INF("CLUSTER_INFO message received from server: [%s : %d]\n", s->hostname, s->port);
      handle_cluster_info_msg(payload, s, len);
      break;
    case kMsgHandshakeMgmt:
      DLOG_INF("HANDSHAKE(MGMT) with server [%s] returned: %s\n", s->hostname, rtext(h.status));
      break;
    case kMsgHandshakeData: {
      DLOG_INF("HANDSHAKE(DPATH) with server [%s] returned: %s\n", s->hostname, rtext(h.status));
      if (h.status != 0) {
        reset_server(s);
        break;
      }
      connection* c = conn_of(conn);
      pthread_mutex_lock(&c->e2e_lock);
      auto* e = static_cast<e2e_encryption*>(c->e2e);
      if (e != nullptr) {
        e->master = 0;
        DLOG_INF("This is a General session\n");
      }
      pthread_mutex_unlock(&c->e2e_lock);
      if (e == nullptr) {
        DLOG_ERR("End to End not initilized\n");
      } else if (do_e2e_encryption_handshake(conn, nullptr, orv::kE2eMsgInitRequest) != 0) {
        DLOG_ERR("Failed to send e2e setup msg to server\n");
        close_conn_with_server(s);
      }
      break;
    }
    default:
      DLOG_ERR("Unsupported message [0x%02x] from server: %s \n", h.msg_type, s->hostname);
      break;
  }
  OPENSSL_cleanse(msg.data(), msg.size());
}

// ---------------------------------------------------------------------------------------------
// Event-layer callbacks for server connections

void* srv_newconn(connid conn) {
  auto* s = static_cast<server_data_t*>(conn_getpriv(conn));
  if (s == nullptr) {
    DLOG_ERR("server conn priv data is NULL\n");
    return nullptr;
  }
  update_conn_hostname(conn, s->hostname);
  DLOG_INF("Connected to server: %s\n", s->hostname);
  pthread_mutex_lock(&s->synclock);
  const bool mgmt = s->n_conn == 0 && s->mgmt_connid == 0;
  if (mgmt) {
    DLOG_INF("\n\n mgmt conn %lu\n", static_cast<unsigned long>(conn));
    s->mgmt_connid = conn;
    s->mgmt_conn_bev = conn_getbev(conn);
    s->conn_state = HANDSHAKE_MGMNT;
  }
  ++s->n_conn;
  ++s->n_conn_down;
  const uint8_t channel_id = s->n_conn;
  pthread_mutex_unlock(&s->synclock);
  if (mgmt)
    conn_setwatermark(conn, QYV_MSG_FIXED_SIZE, 0);
  else
    newWorkerConnection(conn, s);

  if (!is_valid_connected_conn(s)) {
    DLOG_INF("Server[%s], port[%d] not exists in cluster list\n", s->hostname, s->port);
    new_connection_error(conn);
    return s;
  }
  e2e_encryption* e = setup_e2e_encryption(channel_id);
  if (e == nullptr) {
    DLOG_ERR("Failed to setup e2e encryption\n");
    new_connection_error(conn);
    return s;
  }
  connection* c = conn_of(conn);
  pthread_mutex_lock(&c->e2e_lock);
  // A recycled connection may still hold the channel of its previous life.
  e2e_encryption_cleanup_resources(static_cast<e2e_encryption*>(c->e2e));
  c->e2e = e;
  pthread_mutex_unlock(&c->e2e_lock);
  if (!mgmt) {
    if (do_server_handshake(s, conn) != 1) new_connection_error(conn);
    return s;
  }
  if (send_daemon_version_to_server(s, conn) != 1) {
    DLOG_ERR("Failed to send daemon version.\n");
    new_connection_error(conn);
    return s;
  }
  const zxo_component_version v = daemon_component_version();
  if (send_zxo_version_to_server(&v, conn) != 1) libevmulti_exit();
  return s;
}

void srv_connevcb(connid conn, evbuffer* input, const uint8_t* header) {
  auto* s = static_cast<server_data_t*>(conn_getpriv(conn));
  if (s == nullptr || header == nullptr) {
    if (input != nullptr) evbuffer_drain(input, evbuffer_get_length(input));
    return;
  }
  const qyv_msg_fixed h = parse_header(header);
  if (h.e2e_msg == E2E_ENCRYPTION_HS_MSG) {
    if (evbuffer_get_length(input) < QYV_MSG_FIXED_SIZE + h.in_len) return;  // wait for the payload
    bool has_e2e;
    {
      connection* c = conn_of(conn);
      pthread_mutex_lock(&c->e2e_lock);
      has_e2e = c->e2e != nullptr;
      pthread_mutex_unlock(&c->e2e_lock);
    }
    update_keepalive(conn);
    if (h.status == 0 && has_e2e) {
      if (do_e2e_encryption_handshake(conn, input, h.msg_type) != 0) {
        DLOG_ERR("Failed to establish E2E connection\n");
        reset_server(s);
      }
      return;
    }
    drain_message(input, h);
    if (h.status != 0)
      DLOG_INF("status from server - node id %d %d:%s\n", s->nodeid, static_cast<int>(h.status), rtext(h.status));
    else
      DLOG_INF("E2E is not initialized\n");
    // The channel cannot come up on this connection: reset the server rather than leave it waiting.
    reset_server(s);
    return;
  }
  switch (get_state(s)) {
    case MGMT_APP_INIT_DONE:
    case APP_INIT_DONE:
    case LOGIN_PROGRESS:
    case LOGOUT_PROGRESS:
    case LOGIN_TRUE:
    case SERVER_IDLE_STATE:
    case SERVER_IDLE_LGN_STATE:
    case SERVER_HANG_T1_STATE:
    case SERVER_HANG_T2_STATE:
      daemon_ready_ssl_readcb(conn, input, header);
      break;
    case HANDSHAKE_MGMNT:
    case APP_INIT_PROGRESS:
    case LOGIN_FALSE:
    case DISCONNECTED:
    case MODIFY_ATTR_ERROR:
    case SERVER_RECONNECT:
    case SERVER_SET_RECONNECT:
      daemon_init_ssl_readcb(conn, input, header);
      break;
  }
}

void srv_closeconn(connid conn, DisconnectionStatus status) {
  auto* s = static_cast<server_data_t*>(conn_getpriv(conn));
  if (s == nullptr) return;
  switch (status) {
    case CHECK_SERVER_STATUS:
      if (!is_valid_connected_conn(s)) {
        DLOG_INF("Server %p not in cluster. Marking conn %p as closed\n", static_cast<void*>(s),
                 reinterpret_cast<void*>(conn));
        conn_setpriv(conn, nullptr);  // a placeholder that never opened holds no count on the record
        mark_connection_close(conn);
      }
      return;
    case INIT_CONN_FAILED:
      connect_to_servers_in_cluster(s, conn);
      return;
    case CONN_CLEANUP:
      pthread_mutex_lock(&s->synclock);
      if (s->conn_state != SERVER_RECONNECT) s->conn_state = DISCONNECTED;
      pthread_mutex_unlock(&s->synclock);
      return;
    case LIBEVMULTI_EXIT:
    case CONNECTION_DISCONNECT:
      break;
  }
  DLOG_INF("Connection lost with Server [%s : %d] conn: %p\n", s->hostname, s->port, reinterpret_cast<void*>(conn));
  srv_info info{};
  t7fips_strncpy(info.hostname, s->hostname, sizeof info.hostname, strnlen(s->hostname, sizeof info.hostname - 1));
  info.port = s->port;
  info.nodeid = s->nodeid;
  info.zoneid = s->zoneid;
  info.enabled = s->enabled;
  pthread_mutex_lock(&s->synclock);
  const srv_conn_state before = s->conn_state;
  if (s->n_conn > 0) --s->n_conn;
  const bool mgmt = s->mgmt_connid == conn;
  pthread_mutex_unlock(&s->synclock);
  connection* c = conn_of(conn);
  pthread_mutex_lock(&c->e2e_lock);
  e2e_encryption_cleanup_resources(static_cast<e2e_encryption*>(c->e2e));
  c->e2e = nullptr;
  pthread_mutex_unlock(&c->e2e_lock);
  if (!mgmt) {
    relWorkerConnection(conn, s);
    // Replies to the requests written to this connection can no longer come.
    cleanup_reg_ops_on_conn(s, conn);
    return;
  }
  pthread_mutex_lock(&s->pending_cmd_lock);
  const uint32_t pending_sess_gen = s->pending_sess_gen_req;
  pthread_mutex_unlock(&s->pending_cmd_lock);
  if (pending_sess_gen != 0)
    DLOG_INF("Closing connection with Server %p [%s : %d] with %u pending session key generation commands.\n",
             static_cast<void*>(s), s->hostname, s->port, pending_sess_gen);
  if (status == CONNECTION_DISCONNECT) delete_server_rsrcs(info.nodeid);
  set_state(s, DISCONNECTED);
  cleanup_reg_ops_to_server(s);
  // The server's data-path connections go with its management connection.
  close_conn_with_server(s);
  pthread_mutex_lock(&preferred_srv_lock);
  const bool was_preferred = preferred_srv == s;
  pthread_mutex_unlock(&preferred_srv_lock);
  if (status == CONNECTION_DISCONNECT && info.enabled && gExit.load() == 0)
    pzr_reconnect_to_server(&info, before == SERVER_RECONNECT);
  if (was_preferred) check_preferred_srv_status_clock(nullptr, 2);
}

void srv_connshutdown(connid conn) {
  auto* s = static_cast<server_data_t*>(conn_getpriv(conn));
  DLOG_INF("releasing conn:0x%lx, s_data:%p\n", static_cast<unsigned long>(conn), static_cast<void*>(s));
  if (s == nullptr) return;
  pthread_mutex_lock(&s->synclock);
  bool last = false;
  if (s->n_conn_down > 0) {
    --s->n_conn_down;
    DLOG_INF("conn:0x%lx, n_conn_down:%d, n_conn:%d\n", static_cast<unsigned long>(conn), s->n_conn_down, s->n_conn);
    last = s->n_conn_down == 0;
  }
  if (last) s->mgmt_connid = 0;
  pthread_mutex_unlock(&s->synclock);
  conn_setpriv(conn, nullptr);
  if (last) release_server_if_unused(s);
}

void pzr_brennmoorvalex_daemon_sslreneg(connid conn, int start, int done) {
  qyv_msg_fixed h{};
  if (start == 1 && done == 0)
    h.msg_type = kMsgRenegStart;
  else if (start == 0 && done == 1)
    h.msg_type = kMsgRenegDone;
  else {
    DLOG_ERR("Invalid invocation of API (%s) \n", __func__);
    return;
  }
  uint8_t hdr[QYV_MSG_FIXED_SIZE];
  vorlin::wire::write_header(h, hdr);
  bufferevent* bev = conn_getbev(conn);
  if (bev == nullptr || bufferevent_write(bev, hdr, sizeof hdr) != 0) DLOG_ERR("bufferevent_write failed");
}

void daemon_srv_reneg_due(connid conn) {
  if (!conn_ISCONNECTEDCONN(conn)) return;
  auto* s = static_cast<server_data_t*>(conn_getpriv(conn));
  if (s == nullptr) return;
  switch (get_state(s)) {
    case MGMT_APP_INIT_DONE:
    case APP_INIT_DONE:
    case LOGIN_PROGRESS:
    case LOGOUT_PROGRESS:
    case LOGIN_TRUE:
    case SERVER_IDLE_STATE:
    case SERVER_IDLE_LGN_STATE:
      connection_toreneg(conn);
      break;
    case HANDSHAKE_MGMNT:
    case APP_INIT_PROGRESS:
    case LOGIN_FALSE:
    case DISCONNECTED:
    case MODIFY_ATTR_ERROR:
    case SERVER_RECONNECT:
    case SERVER_SET_RECONNECT:
    case SERVER_HANG_T1_STATE:
    case SERVER_HANG_T2_STATE:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Keep-alive and reconnection

namespace {

int send_keepalive(connid conn) {
  qyv_msg_fixed h{};
  h.msg_type = kMsgKeepAlive;
  return send_msg(conn, h, nullptr, 0);
}

std::vector<server_data_t*> servers_snapshot_locked() {
  std::vector<server_data_t*> v;
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) v.push_back(server_of_link(l));
  return v;
}

}  // namespace

void daemon_ping_servers(const struct timeval* now) {
  if (secs_between(&last_pingtime, now) < 3) return;
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_snapshot_locked()) {
    pthread_mutex_lock(&s->synclock);
    const bool up = s->conn_state != DISCONNECTED;
    const connid mgmt = s->mgmt_connid;
    pthread_mutex_unlock(&s->synclock);
    if (up && mgmt != 0) send_keepalive(mgmt);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  last_pingtime = *now;
}

void daemon_ping_servers_on_workers(const struct timeval* now) {
  if (secs_between(&last_worker_pingtime, now) < 5) return;
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_snapshot_locked()) {
    pthread_mutex_lock(&s->synclock);
    if (s->conn_state != DISCONNECTED) {
      for (vorlin_list_head* l = vorlin_list_first(&s->workerconns); l != &s->workerconns; l = list_next(l)) {
        if (send_keepalive(reinterpret_cast<worker_conn*>(l)->conn) != 1) DLOG_DBG("Failed to send to connection \n");
      }
    }
    pthread_mutex_unlock(&s->synclock);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  last_worker_pingtime = *now;
}

void daemon_check_conn_status(const struct timeval* now) {
  std::vector<server_data_t*> lost;
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_snapshot_locked()) {
    pthread_mutex_lock(&s->synclock);
    const connid mgmt = s->mgmt_connid;
    if (s->conn_state != DISCONNECTED && mgmt != 0 && connection_getstatus(mgmt) == CONN_ACCEPTED) {
      struct timeval ka;
      if (get_keepalive(mgmt, &ka) == 0 && secs_between(&ka, now) > 5 && lost.size() < 32) {
        DLOG_ERR("Keepalive : Connection lost with server %lx\n", static_cast<unsigned long>(mgmt));
        s->conn_state = DISCONNECTED;
        lost.push_back(s);
      }
    }
    pthread_mutex_unlock(&s->synclock);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  for (server_data_t* s : lost) close_conn_with_server(s);
}

void daemon_check_worker_conn_status(const struct timeval* now) {
  std::vector<server_data_t*> lost;
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_snapshot_locked()) {
    pthread_mutex_lock(&s->synclock);
    if (s->conn_state != DISCONNECTED) {
      for (vorlin_list_head* l = vorlin_list_first(&s->workerconns); l != &s->workerconns; l = list_next(l)) {
        struct timeval ka;
        const connid wc = reinterpret_cast<worker_conn*>(l)->conn;
        if (get_keepalive(wc, &ka) == 0 && secs_between(&ka, now) > 10 && lost.size() < 32) {
          DLOG_ERR("Keepalive : Worker connection [%lX] lost with server\n", static_cast<unsigned long>(wc));
          DLOG_ERR("Closing existing connection with server\n");
          s->conn_state = DISCONNECTED;
          lost.push_back(s);
          break;
        }
      }
    }
    pthread_mutex_unlock(&s->synclock);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  for (server_data_t* s : lost) close_conn_with_server(s);
}

void daemon_check_server_states(const struct timeval* now) {
  std::vector<server_data_t*> reset, timed_out;
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_snapshot_locked()) {
    pthread_mutex_lock(&s->synclock);
    if (s->conn_state == SERVER_SET_RECONNECT) {
      s->conn_state = SERVER_RECONNECT;
      reset.push_back(s);
    } else if (timerisset(&s->handshake_start_time) &&
               secs_between(&s->handshake_start_time, now) >= kHandshakeTimeoutSec) {
      DLOG_ERR("Handshake not completed for server [%s:%u](%p). Re-establishing connection\n", s->hostname, s->port,
               static_cast<void*>(s));
      timerclear(&s->handshake_start_time);
      timed_out.push_back(s);
    }
    pthread_mutex_unlock(&s->synclock);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  for (server_data_t* s : reset) close_conn_with_server(s);
  for (server_data_t* s : timed_out) close_conn_with_server(s);
}

void pzr_reconnect_to_server(const srv_info* info, bool connect_now) {
  server_data_t* rec = nullptr;
  const int rc = add_new_server(&rec, info, "daemontoserver", true);
  if (rc != 0) {
    if (rc != 2) DLOG_ERR("Adding new server failed: [%s : %d]\n", info->hostname, info->port);
    return;
  }
  int ok;
  if (connect_now) {
    DLOG_INF("Connecting to server[%s : %d]\n", info->hostname, info->port);
    ok = connect_to_server(&rec->cl_config, rec, 1);
  } else {
    DLOG_INF("Trying to add server[%s : %d] into zombie list\n", info->hostname, info->port);
    ok = reconnect_to_server(&rec->cl_config, rec, 1);
  }
  if (ok != 1) DLOG_ERR("Init conn with server failed: [%s : %d]\n", info->hostname, info->port);
}

void daemon_check_idle_servers() {
  struct timeval now;
  monotonic_timeval(&now);
  bool changed = false;
  std::vector<server_data_t*> withdraw;
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_snapshot_locked()) {
    pthread_mutex_lock(&s->synclock);
    if (s->conn_state == APP_INIT_DONE || s->conn_state == LOGIN_TRUE) {
      const long idle = secs_between(&s->srv_idle_time, &now);
      if (idle >= 3) {
        DLOG_INF("Server %u idle for too long. Temporarily disabling server\n", s->nodeid);
        if (s->conn_state == LOGIN_TRUE) {
          s->conn_state = SERVER_IDLE_LGN_STATE;
          withdraw.push_back(s);
        } else {
          s->conn_state = SERVER_IDLE_STATE;
        }
        changed = true;
      } else if (idle >= 1 && !s->idle_heartbeat) {
        s->idle_heartbeat = true;
        DLOG_INF("Server %d idle. Sending keepalive\n", s->nodeid);
        if (s->mgmt_connid != 0) send_keepalive(s->mgmt_connid);
      }
    }
    pthread_mutex_unlock(&s->synclock);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  for (server_data_t* s : withdraw) remove_server_conns_from_lb(s);
  if (changed) check_preferred_srv_status_clock(nullptr, 2);
}

void daemon_check_srv_last_crypto_time() {
  struct timeval now;
  monotonic_timeval(&now);
  pthread_mutex_lock(&clust_srv_lock);
  for (server_data_t* s : servers_snapshot_locked()) {
    if (get_state(s) != LOGIN_TRUE) continue;
    pthread_mutex_lock(&s->pending_cmd_lock);
    const bool pending = s->pending_crypto_req > 0;
    const long long t = (static_cast<long long>(now.tv_sec) - s->last_crypto_rcv_time.tv_sec) * 1000000 +
                        (now.tv_usec - s->last_crypto_rcv_time.tv_usec);
    pthread_mutex_unlock(&s->pending_cmd_lock);
    if (!pending || t < 10000) continue;
    DLOG_DBG("Server %d taking too long to complete crypto requests. Reducing priority\n", s->nodeid);
    wrr_overwrite_priority(static_cast<int>(s->nodeid), t >= 30000 ? 1 : t >= 20000 ? 2 : 5);
  }
  pthread_mutex_unlock(&clust_srv_lock);
}

void daemon_server_state_timeout() {
  daemon_check_srv_last_crypto_time();
  daemon_check_idle_servers();
}

void daemon_periodic_work() {
  struct timeval now;
  monotonic_timeval(&now);
  daemon_check_server_states(&now);
  daemon_ping_servers(&now);
  daemon_ping_servers_on_workers(&now);
  daemon_check_conn_status(&now);
  daemon_check_worker_conn_status(&now);
  is_connid_exist_or_send_responses(0, 1);
}
