// The start-up handshake of a server's connections (versions, server information, application
// initialisation, authorisation, HSM and partition information, data-path connections), its
// reader, and the replies to the daemon's own requests.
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
#include "des3_key_usage_miti.h"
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
#include "creation_gate.h"
#include "daemon_srv_internal.h"
#include "ha_ops.h"

using namespace srv_detail;

// ---------------------------------------------------------------------------------------------
// Messages of the start-up handshake

int send_daemon_version_to_server(server_data_t* server, connid conn) {
  // Fields not set here go out as zero. `in_len` counts the payload alone, without the fixed
  // header, which is how the reader at the end of this file works out the length of a message.
  qyv_msg_fixed h{};
  h.msg_type = kMsgVersion;
  h.in_len = 2;
  const uint8_t v[2] = {2, 3};  // the client API version built into the daemon
  DLOG_INF("Sending daemon version(%u.%u) to server\n", v[0], v[1]);
  (void)server;
  return send_msg(conn, h, v, sizeof v);
}

namespace {

// The report on `conn`, its line at `level`: the daemon's own report when a management connection
// starts is an event of that connection; an application's report passed on to every server is
// one per request, a debug line.
int send_zxo_version_at(const zxo_component_version* version, connid conn, uint16_t level) {
  // Returns 0 when nothing was sent, so a caller can't tell a null version from a failed send
  // except by the log.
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
  // The buffer is zeroed and larger than the copied field, so the text prints as a terminated
  // string even when the field is filled to its last byte.
  char build[130] = {};
  memcpy(build, version->build, sizeof version->build);
  // Named as the report's sender, whichever path sent it.
  if ((log_level & level) != 0)
    qyv_log(level, "send_zxo_version_to_server", "Sending ZXO version(%u.%u.%u-%s-%s) to server [%s]\n",
            version->major, version->minor,
            version->patch, build, get_component_name(version->component_type),
            conn_gethostname(conn) != nullptr ? conn_gethostname(conn) : "");
  // The writer stops being ok when the fields don't fit the payload. Nothing is sent then, rather
  // than a cut-off report.
  if (!w.ok()) return 0;
  const int rc = send_msg(conn, h, payload, sizeof payload);
  if (rc == 0) DLOG_ERR("unable to allocate memory for out buffer, terminating connection\n");
  return rc;
}

}  // namespace

int send_zxo_version_to_server(const zxo_component_version* version, connid conn) {
  return send_zxo_version_at(version, conn, QYV_LOG_INF);
}

// Holds `clust_srv_lock` for the whole walk so the list can't change under it. A server without a
// management connection (id 0) is skipped, and the result of each send is ignored, so one failing
// server doesn't keep the report from the others.
void send_zxo_version_to_all_servers(const zxo_component_version* version) {
  pthread_mutex_lock(&clust_srv_lock);
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
    server_data_t* s = server_of_link(l);
    if (s->mgmt_connid != 0) send_zxo_version_at(version, s->mgmt_connid, QYV_LOG_DBG);
  }
  pthread_mutex_unlock(&clust_srv_lock);
}

namespace srv_detail {
zxo_component_version daemon_component_version() {
  zxo_component_version v{};
  v.magic = ZXO_COMPONENT_MAGIC;
  v.major = 3;
  v.minor = 4;
  v.patch = 4;
  v.component_type = 1;
  // `snprintf` cuts a long version text to the field and still terminates it; a shorter one is
  // followed by the zeros of `v{}`.
  snprintf(v.build, sizeof v.build, "qyv_client_daemon %s", QYV_DAEMON_VERSION);
  return v;
}
}  // namespace srv_detail

// Builds either handshake message, chosen by the server's state. The management handshake sends
// daemon id 0, because the id arrives with its reply (`handle_server_info_reply` stores it); the
// data-path handshakes then send that stored id. In another state nothing is sent and 0 is
// returned, upon which `handle_version_reply` closes the connection.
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
  // The id takes 8 bytes and the zeros 5 + 32 + 3 = 40, so 48 bytes are written.
  w.u64le(daemonid).zeros(5 + 32 + 3);
  qyv_msg_fixed h{};
  h.msg_type = msg_type;
  h.in_len = kHandshakeMsgSize;
  h.srv_flag = 1;
  DLOG_INF("Sending HANDSHAKE MSG TO server: %s\n", server->hostname);
  return send_msg(conn, h, payload, sizeof payload);
}

// The reader drops these types before it looks at their status, so an error status in one of them
// doesn't disturb a handshake in progress. Type 9 is ignored, type 10 is not.
bool is_msg_type_ignored(uint8_t msg_type) { return (msg_type >= 4 && msg_type <= 9) || msg_type == 18; }

// The time has two parts, seconds and microseconds, so it is written and cleared under `synclock`
// to keep a reader that holds the lock from seeing half an update.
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

// Records a connection in the list that `srv_count_worker_conns` counts and
// `close_conn_with_server` closes. Duplicates aren't checked for: a connection added twice counts
// twice, and `relWorkerConnection` takes out one entry per call.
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
    // The cast from link to node holds as long as `link` is the first member of `worker_conn`.
    auto* node = reinterpret_cast<worker_conn*>(l);
    if (node->conn == conn) {
      list_del(l);
      free(node);
      // Leaving the loop here is required: `l` points into the node just freed, and `list_next`
      // would read it.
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
  // The node id is copied and the lock released first, so `synclock` isn't held while the
  // mitigation list takes the lock of its own.
  pthread_mutex_lock(&server->synclock);
  const uint32_t node_id = server->nodeid;
  pthread_mutex_unlock(&server->synclock);
  // The server's triple-DES key refreshes end with its connection.
  del_server_3des_key_usage_mitigation_list(node_id);
  pthread_mutex_lock(&server->synclock);
  if (server->mgmt_connid != 0) closeConnection(server->mgmt_connid);
  // Takes the first entry anew each time instead of walking on, since each pass frees the entry it
  // stands on. `closeConnection` runs with `synclock` held here, so what it does in this thread
  // must not wait for a non-recursive `synclock`.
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
  // `app_init_to_hsm` is handed a `job*` and casts it back to `app_init_job*`, which is valid only
  // with this member at offset zero.
  job j;  // first member
  server_data_t* server;
};

// Runs as a queued job and owns `aj`: it builds the initialise request for the server's partition,
// sends it on the management connection and frees the job. The answer comes back separately,
// through `handle_app_init_reply`.
void app_init_to_hsm(job* j) {
  auto* aj = reinterpret_cast<app_init_job*>(j);
  server_data_t* s = aj->server;
  const srv_log_scope scope(s);
  DLOG_INF("Started Job for app initiate to server: %s\n", s->hostname);
  // Fifteen bytes go into a zeroed buffer of sixteen, so the name is terminated whatever the field
  // holds. Name and connection id are copied under the lock in one go and used after it is
  // released.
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
    // `evbuffer_add` returns 0 on success but `sendToConn` returns 1. The tests run left to right,
    // so a failed allocation or copy skips the send; whichever step fails becomes the one socket
    // error handled below.
    if (buf == nullptr || evbuffer_add(buf, msg, len) != 0 || sendToConn(mgmt, buf) != 1)
      rc = BRENNMOORVALEX_SOCKET_SND_ERROR;
    if (buf != nullptr) evbuffer_free(buf);
    // `evbuffer_add` has copied the bytes, so the built message can be freed whether or not the
    // send worked.
    free(msg);
  }
  // A request that couldn't be built and one that couldn't be sent end alike, in a reset of the
  // server.
  if (rc != 0) {
    DLOG_ERR("DAEMON:%s: App Initialize failed %d : %s\n", s->hostname, static_cast<int>(rc), rtext(rc));
    reset_server(s);
  }
  // `j` lies inside `aj`, so the job has to be completed before the memory is freed.
  job_complete(j);
  free(aj);
}

}  // namespace

// Queues the initialisation; 0 means queued, -1 that no job could be allocated and the state is
// unchanged. It is used after the server information arrives and again when an application id is
// turned down.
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
  // Set before the job is queued, so the worker can't run under the old state. The condition keeps
  // a state set elsewhere, such as `SERVER_SET_RECONNECT`, from being overwritten, and makes a
  // second initialisation leave `APP_INIT_PROGRESS` as it is.
  if (server->conn_state == HANDSHAKE_MGMNT) server->conn_state = APP_INIT_PROGRESS;
  pthread_mutex_unlock(&server->synclock);
  add_job(&aj->j);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Requests through the end-to-end channel

int get_e2e_sess_handle(connid conn, uint32_t* handle) {
  // Returns 0 with the handle set, or -1 with `*handle` untouched when the connection or its
  // end-to-end state isn't there.
  if (conn == 0 || handle == nullptr) return -1;
  connection* c = conn_of(conn);
  if (c == nullptr) return -1;
  pthread_mutex_lock(&c->e2e_lock);
  auto* e = static_cast<e2e_encryption*>(c->e2e);
  if (e != nullptr) *handle = e->session_handle;
  pthread_mutex_unlock(&c->e2e_lock);
  // After the unlock `e` is compared with null but not followed, because the lock no longer
  // protects what it points to.
  return e != nullptr ? 0 : -1;
}

int authorize_session_handle(connid conn) {
  server_data_t* s = static_cast<server_data_t*>(conn_getpriv(conn));
  uint32_t handle = 0;
  if (s == nullptr || get_e2e_sess_handle(conn, &handle) != 0) {
    DLOG_ERR("Failed to get e2e for connection\n");
    return 1;
  }
  // The device number sits from bit 30 up. Number 0 leaves the handle as it was, while 1 would add
  // 0x40000000.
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
  // The request goes out under the master session, whereas the two information requests below pass
  // the connection's own session handle here. The answer arrives as `QD_AUTHORIZE_SESSION`.
  return send_own_request(conn, static_cast<uint8_t*>(inf.bufptr), master);
}

int get_hsm_info(connid conn) {
  server_data_t* s = static_cast<server_data_t*>(conn_getpriv(conn));
  uint32_t own = 0;
  // The lookup also serves as a check that the end-to-end channel exists; without it no request is
  // built and the callers reset the server on the 1 returned.
  if (s == nullptr || get_e2e_sess_handle(conn, &own) != 0) return 1;
  DLOG_INF("Get HSM Info using e2e mgmtch\n");
  qyv_inf inf{RET_PTR, nullptr};
  if (Vqx2GetHSMInfoCommon(s->msession_handle, reinterpret_cast<packet_info*>(&inf), 0) != 0) {
    DLOG_ERR("invalid request buffer\n");
    return 1;
  }
  return send_own_request(conn, static_cast<uint8_t*>(inf.bufptr), own);
}

// Used on two paths: on the master connection once the HSM information has arrived, and on a
// data-path connection right after its authorisation. The answer is handled under
// `QD_PARTITION_INFO`.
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
  // The length is capped at 15, the most that was copied, and excludes the terminator.
  if (Vqx2GetPartitionInfoCommon(master, name, static_cast<uint32_t>(strnlen(name, 15)),
                                 reinterpret_cast<packet_info*>(&inf)) != 0) {
    DLOG_ERR("invalid request buffer\n");
    return 1;
  }
  return send_own_request(conn, static_cast<uint8_t*>(inf.bufptr), own);
}

// Opens the data-path connections once the management side is ready. It is called for partition
// information on the master connection, and the check of state and `n_conn` turns a call at
// another moment into a no-op.
void init_workers(server_data_t* server) {
  DLOG_DBG("Initiating [%d] datapath connections with server: %s\n", conf.c_gen.workers, server->hostname);
  pthread_mutex_lock(&server->synclock);
  const bool go = server->conn_state == MGMT_APP_INIT_DONE && server->n_conn == 1;
  pthread_mutex_unlock(&server->synclock);
  if (!go) return;
  // Stamped before connecting, so the time spent on the connections counts as part of the
  // handshake.
  set_srv_handshake_time(server);
  DLOG_INF("Initiating [%d] datapath connections with server: %s\n", conf.c_gen.workers, server->hostname);
  // A copy, so that the number of data-path connections doesn't replace the one in the server's
  // own configuration.
  asClientConfig cfg = server->cl_config;
  cfg.connect.nconns = conf.c_gen.workers;
  if (connect_to_server(&cfg, server, 0) != 1) DLOG_ERR("New Connection is failed\n");
}


// ---------------------------------------------------------------------------------------------
// Replies to the daemon's own requests

namespace srv_detail {

// Reads the version from fixed places in the text: major at index 25, minor at 27 and 28, build at
// 30 and 31, hence the minimum of 32 characters. `fw` must have 49 readable bytes and the caller
// must hold `synclock`, as the fields are written without locking. On -1 both fields keep their
// old values.
int get_server_fw_version(const uint8_t* fw, server_data_t* server) {
  char text[50] = {};
  memcpy(text, fw, 49);
  if (strnlen(text, 50) < 32) {
    DLOG_ERR("Invalid firmware version\n");
    return -1;
  }
  // Reads `n` decimal digits from index `at`, and a character that isn't a digit fails the whole
  // version. "07" gives 0, then 0 * 10 + 7 = 7.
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
  // Major 2 with minor "04" is stored as 204. With one digit and two digits the largest value is
  // 999, well within 16 bits.
  server->fw_version = static_cast<uint16_t>(major * 100 + minor);
  server->fw_build_version = static_cast<uint8_t>(build);
  return 0;
}

// Reads the response code at the head of a reply, most significant byte first: 00 00 00 99 (hex)
// gives 153. Data too short for a code gives 0xFFFFFFFF, which callers testing for non-zero take
// as a failure.
uint32_t first_word_be(const uint8_t* data, uint32_t len) {
  if (data == nullptr || len < 4) return 0xFFFFFFFFu;
  return (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
         (static_cast<uint32_t>(data[2]) << 8) | data[3];
}

// Carries start-up forward, each answer sending the next request. On the master connection that is
// authorisation, HSM information, partition information, then `init_workers`; on a data-path
// connection it is authorisation, then partition information. A refused step resets the server.
void e2e_handle_client_request(connid conn, server_data_t* s, const qyv_msg_fixed& h, const uint8_t* data,
                               uint32_t len) {
  switch (h.opcode) {
    case 13: case 14: case 16: case 18: case 21: case 45: case 129: case 130: case 191: case 205: case 218:
    case 219: case 220: case 222: case 240: case 241:
      // Replies to the cluster operations' own requests, whatever their status. Opcodes 240 and
      // 241 without an operation continue a triple-DES key-usage mitigation of a session key.
      if (h.op_ctx != 0) {
        // A non-zero `op_ctx` ties the answer to a cluster operation and is tested first, so
        // opcodes 240 and 241 reach the mitigation handlers only without one.
        if (engine_reply(conn, h, data, len, OP_GSTATE_REPLY) == -1) DLOG_ERR("Failed to handle HA reply operation \n");
      } else if (h.opcode == 240) {
        (void)handle_3des_key_extract_response(&h, s, data, static_cast<int>(len));
      } else if (h.opcode == 241) {
        (void)handle_3des_key_insert_response(&h, s, data, static_cast<int>(len));
      } else if (h.opcode == QD_FIND_OBJECTS_FROM_INDEX) {
        // The daemon's question whether a number is a token object.
        pthread_mutex_lock(&s->synclock);
        // Copied so that `synclock` is free again before `creation_gate` is called.
        const uint32_t node = s->nodeid;
        pthread_mutex_unlock(&s->synclock);
        creation_gate::token_query_answered(node, h.pending_req.data, h.status, data, len);
      }
      return;
    case QD_FREE_SSL_CTX:
      // The daemon's own release of a context: nothing waits for it.
      if (h.status != 0) DLOG_INF("Context release answered %s\n", rtext(h.status));
      return;
    case QD_DESTROY_OBJECT:
      // The daemon's own delete of a session key.
      {
        pthread_mutex_lock(&s->synclock);
        const uint32_t node = s->nodeid;
        pthread_mutex_unlock(&s->synclock);
        handle_sess_key_del_response(&h, node, 0, nullptr);
      }
      return;
    case QD_AUTHORIZE_SESSION: {
      DLOG_INF("Got Authorize session response\n");
      // Success needs two zeros: the status in the message header and the response code inside the
      // data. A reply with status 0 but fewer than 4 bytes still fails, through the 0xFFFFFFFF
      // returned here.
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
      // The master connection fetches the HSM information first, and its answer requests the
      // partition information. The other connections go straight to the partition information.
      if (is_master_conn(conn)) {
        if (get_hsm_info(conn) != 0) {
          DLOG_ERR("Failed to get HSMinfo\n");
          reset_server(s);
          return;
        }
      } else {
        if (get_partition_info(conn) != 0) {
          DLOG_ERR("Failed to get Partition info\n");
          reset_server(s);
          return;
        }
        // Reached once the partition request has been sent, without waiting for its answer.
        data_path_authorised(s);
      }
      DLOG_INF("Authorize session SUCCESS\n");
      return;
    }
    case QD_TOKEN_INFO: {
      DLOG_INF("Got HSM Info\n");
      const uint32_t code = first_word_be(data, len);
      // The length check covers the 49 bytes that are read from `kFirmwareOffset` below, both here
      // and in `get_server_fw_version`.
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
      // Called inside the lock because it writes the version fields without taking it. A version
      // that can't be read is logged and start-up goes on.
      if (get_server_fw_version(data + kFirmwareOffset, s) != 0) DLOG_ERR("Failed to get server FW version\n");
      pthread_mutex_unlock(&s->synclock);
      // Asked for before the cache is updated, so if the request fails the cached HSM information
      // stays as it was.
      if (get_partition_info(conn) != 0) {
        DLOG_ERR("Failed to get Partition info\n");
        reset_server(s);
        return;
      }
      pthread_mutex_lock(&cache_info_lock);
      // Cleared first so a shorter reply leaves no tail of a longer earlier one; the copy is
      // capped at the buffer, which cuts a reply that is longer.
      memset(global_GetHSMInfoResponse, 0, sizeof global_GetHSMInfoResponse);
      memcpy(global_GetHSMInfoResponse, data, std::min<size_t>(len, sizeof global_GetHSMInfoResponse));
      pthread_mutex_unlock(&cache_info_lock);
      return;
    }
    case QD_PARTITION_INFO: {
      DLOG_INF("Got Partition Info\n");
      const uint32_t code = first_word_be(data, len);
      // The byte at `kFipsStateOffset` is read below, so the data must be at least one byte longer
      // than that offset.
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
      // Both answers are taken under `e2e_lock` and used after it is released, so `init_workers`
      // runs without that lock.
      const bool has = e != nullptr;
      const bool master = has && e->master != 0;
      pthread_mutex_unlock(&c->e2e_lock);
      if (!has) {
        DLOG_ERR("E2E connection not completed\n");
        return;
      }
      // Data-path connections also receive partition information; starting workers from the
      // master's answer alone keeps them from opening further connections.
      if (master) init_workers(s);
      pthread_mutex_lock(&cache_info_lock);
      memset(global_PartitionInfoResponse, 0, sizeof global_PartitionInfoResponse);
      memcpy(global_PartitionInfoResponse, data, std::min<size_t>(len, sizeof global_PartitionInfoResponse));
      // Set in the same locked section as the copy, so a reader that holds `cache_info_lock` and
      // sees true also sees the complete partition reply.
      cached_info_available = true;
      pthread_mutex_unlock(&cache_info_lock);
      return;
    }
    default:
      DLOG_ERR("invalid opcode 0x%x, \n", h.opcode);
      return;
  }
}

// Takes the server's answer to the initialise request. An accepted application has its id and
// nonce stored, the connection marked as master and the end-to-end handshake started; a refused or
// short answer closes the server's connections.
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
  // The response header comes first and the application id directly after it. Both reads are
  // bounded by `len`, so a short reply ends here instead of being read past its end.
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
  pthread_mutex_lock(&s->synclock);
  const uint32_t node = s->nodeid;
  pthread_mutex_unlock(&s->synclock);
  if (!creation_gate::application_reusable(node, app_id_raw)) {
    // The application of a connection the daemon lost: requests the server read on it may still
    // run under its sessions' handles, which a new session of it would have again. It stays with
    // this connection, unused, and the daemon initialises another.
    DLOG_INF("[%s]: App id %0x was the daemon's before it lost the server: initialising another\n", s->hostname,
             __builtin_bswap32(app_id_raw));
    // The next answer comes back to this function and passes the same check, so this repeats until
    // an id is accepted or a step fails. The rejected id isn't stored in the server's data.
    if (app_init_hsm_job(s) != 0) close_conn_with_server(s);
    return;
  }
  DLOG_INF("[%s]: App Initialize success %d : %s\n", s->hostname, 0, rtext(0));
  DLOG_INF("Daemon APP INIT SUCCESS to server: %s\n", s->hostname);
  // The id was read as little-endian and is swapped for display: wire bytes 00 00 00 05 are held
  // as 0x05000000 and shown as 5.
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
    // Must be set before the handshake below starts, because the later answers on this connection
    // are routed by it: HSM information follows authorisation on a master, and the master's
    // partition information opens the data path.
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

// Stores what the server reports about itself and then queues the application initialisation. A
// refused handshake closes the connections, while a reply too short for its fields resets the
// server.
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
  // Declared after `pek`, so its destructor runs while the array still exists. `OPENSSL_cleanse`
  // is used because a compiler may drop a plain `memset` of memory that isn't read again.
  struct Cleanse {
    uint8_t* p;
    size_t n;
    ~Cleanse() { OPENSSL_cleanse(p, n); }
  } wipe{pek, sizeof pek};  // on every path out, the short-reply one included
  uint64_t daemonid = 0;
  // The fields are read in wire order: 16 + 4 + 4 + 32 + 8 = 64 bytes.
  if (len < kServerInfoSize || !r.copy(name, 16) || !r.u32le(nodeid) || !r.u32le(zoneid) || !r.copy(pek, 32) ||
      !r.u64le(daemonid)) {
    // A reply that cannot hold the server's information resets the server.
    DLOG_ERR("Invalid server information of %u bytes from server: %s\n", len, s->hostname);
    reset_server(s);
    return;
  }
  // The name comes from the wire and may fill all 16 bytes. Its last byte is given up for the
  // terminator, which is why the requests copy 15.
  name[15] = '\0';
  DLOG_INF("%s \n", reinterpret_cast<const char*>(name));
  pthread_mutex_lock(&s->synclock);
  memcpy(s->partition_name, name, sizeof name);
  // Both ids at 0xFFFFFFFF mean that none has been received yet. The choice affects the log text
  // alone, and it has to come before the assignments so that the old ids are the ones shown.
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
  // `do_server_handshake` sends this id back on the data-path connections.
  s->s_daemonid = daemonid;
  pthread_mutex_unlock(&s->synclock);
  DLOG_INF(conf.c_lb.enable ? "daemon is configured in HALB MODE\n" : "daemon is configured in HA MODE\n");
  // Queued after the fields are stored, as the job reads the partition name from them.
  app_init_hsm_job(s);
}

// A payload without both bytes is logged with zeros in place of the missing ones and rejected by
// its length. A supported version leads to the handshake message that fits the server's state; if
// it can't be sent, the connection is closed.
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

}  // namespace srv_detail

// ---------------------------------------------------------------------------------------------
// Readers

void daemon_init_ssl_readcb(connid conn, evbuffer* input, const uint8_t* header) {
  server_data_t* s = static_cast<server_data_t*>(conn_getpriv(conn));
  const qyv_msg_fixed h = parse_header(header);
  // An incomplete message leaves the input untouched, so the bytes stay buffered until the rest
  // has arrived.
  if (evbuffer_get_length(input) < QYV_MSG_FIXED_SIZE + h.in_len) return;
  // Any complete message counts as a sign of life, including the types dropped just below.
  update_keepalive(conn);
  if (is_msg_type_ignored(h.msg_type)) {
    DLOG_DBG("Received msg_type:0x%x\n", h.msg_type);
    drain_message(input, h);
    return;
  }
  pthread_mutex_lock(&s->synclock);
  // An error during the management handshake isn't passed to the handlers: the server is marked
  // for reconnection and the message removed from the input. Test and change share one hold of the
  // lock, so the state can't move in between.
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
  // The taken message includes its header, so the payload starts after the fixed size.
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
      // The message has already been taken from the input, so an unknown type is skipped whole and
      // the next read starts at a header.
      DLOG_ERR("Unsupported message [0x%02x] from server: %s \n", h.msg_type, s->hostname);
      break;
  }
  // The buffer may hold the `pek` bytes of the server information. The handlers return into the
  // switch, so each case reaches this wipe.
  OPENSSL_cleanse(msg.data(), msg.size());
}

