// Application connections on the event layer, routing of application requests to a server,
// pending requests and the delivery of server replies to the application.
#include "app_route.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <openssl/crypto.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <vector>

#include "../evmt/connection.h"
#include "../evmt/loadbalancer.h"
#include "../evmt/workqueue.h"
#include "app_conn.h"
#include "daemon_e2e.h"
#include "des3_key_usage_miti.h"
#include "creation_gate.h"
#include "ha_ops.h"
#include "lgn_hsm.h"
#include "orv/wire.h"
#include "daemon_srv.h"
#include "qyvd/daemon_log.h"
#include "refusal_log.h"
#include "rsrc_tracker.h"
#include "orv/bytes.h"
#include "command_table.h"
#include "vorlin/vorlin_daemon_send.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/wire.hpp"

namespace {

constexpr uint64_t kAllOnesId = ~uint64_t{0};
constexpr uint64_t kSessKeyBit = 0x20000;
// A creation forwarded to one server (not a cluster operation) is known to the creation gate by
// its pending request's id with this bit.
constexpr uint64_t kForwardedCreation = uint64_t{1} << 63;
// Not an answer: the request waits for a server's answer about a number it names.
constexpr uint32_t kAskedAbout = 0xFFFFFFFFu;

std::atomic<uint64_t> g_app_count{0};

// ---------------------------------------------------------------------------------------------
// Pending requests: one table for the whole daemon, keyed by id, each entry naming its server.
// The table is split by the slot an id carries (the event thread that made it, see
// next_pending_req_id): a request and its reply are normally handled by one event thread, which
// then finds its part of the table in its own cache, and the threads do not queue on one lock.

struct pending_entry {
  server_data_t* server;
  pending_req_info info;
  timespec cmd_rcv_time;
  // Counts the request against its connection and process while the entry lives.
  outstanding_claim claim;
  // Holds the context the request works in while the entry lives.
  ctx_hold hold;
  // The request names numbers the daemon does not know: the creation gate counts it outstanding
  // until its answer is read (or can no longer come).
  bool gated = false;
};

struct alignas(64) pending_part {
  std::mutex m;
  std::map<uint64_t, pending_entry> entries;
};

std::array<pending_part, kPendingIdSlots> g_pending;

pending_part& part_of(uint64_t id) { return g_pending[id % kPendingIdSlots]; }

// ---------------------------------------------------------------------------------------------
// Contexts on the move: a request whose session key is on another server than its application's
// unused context waits here, by the context record's generation, while the daemon allocates the
// context again on the key's server. One per context (the record is marked moving meanwhile).

struct waiting_for_context {
  connid client;
  uint16_t ctx;
  uint32_t session;
  std::vector<uint8_t> msg;
};

std::mutex g_moves_m;
std::map<uint64_t, waiting_for_context> g_moves;

bool take_waiting_for_context(uint64_t gen, waiting_for_context* out) {
  std::lock_guard l(g_moves_m);
  auto it = g_moves.find(gen);
  if (it == g_moves.end()) return false;
  *out = std::move(it->second);
  g_moves.erase(it);
  return true;
}

void answer_waiting_for_context(waiting_for_context& w, uint32_t code) {
  qyv_msg_fixed h{};
  if (vorlin::wire::parse_header(w.msg.data(), w.msg.size(), h)) {
    h.inconnid = w.client;
    sendErrorToApp(w.client, h, code);
  }
  OPENSSL_cleanse(w.msg.data(), w.msg.size());
}

// The allocation that moves a context ends without one: the context stays where it is, unused,
// and the waiting request is answered `code` (0: its answer went already).
void context_move_failed(uint64_t gen, uint32_t code) {
  waiting_for_context w;
  if (!take_waiting_for_context(gen, &w)) return;
  abort_ctx_move(w.ctx, w.session, gen);
  if (code != 0)
    answer_waiting_for_context(w, code);
  else
    OPENSSL_cleanse(w.msg.data(), w.msg.size());
}

template <class Pred>
std::vector<pending_req_info> take_pending_if(Pred pred) {
  std::vector<pending_entry> gone;
  for (pending_part& part : g_pending) {
    std::lock_guard l(part.m);
    for (auto it = part.entries.begin(); it != part.entries.end();) {
      if (pred(it->second)) {
        gone.push_back(std::move(it->second));
        it = part.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Answered in the order the requests were made, as one table would have listed them.
  std::sort(gone.begin(), gone.end(), [](const pending_entry& a, const pending_entry& b) {
    return a.info.header.pending_req.data / kPendingIdSlots < b.info.header.pending_req.data / kPendingIdSlots;
  });
  std::vector<pending_req_info> out;
  out.reserve(gone.size());
  for (pending_entry& e : gone) {
    if (e.gated) creation_gate::request_answered(e.info.header.pending_req.data);
    e.claim.release();
    reset_server_pending_cmd_stats(e.info.header, e.server, false);
    // A move's allocation answers nobody: the request waiting for it is answered instead.
    if (e.info.alloc.moves_gen != 0) {
      context_move_failed(e.info.alloc.moves_gen, RET_CLUSTER_SERVER_CLOSE);
      continue;
    }
    out.push_back(e.info);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing to applications

int send_app_bytes(connid conn, const uint8_t* data, size_t len) {
  if (conn == 0 || conn == kAllOnesId) return -1;
  const struct iovec part = {const_cast<uint8_t*>(data), len};
  if (const int sent = sendPartsToConn(conn, &part, 1); sent != 1) {
    if (sent < 0)
      DLOG_REFUSED_ERR("evbuffer_add failed\n");
    else
      DLOG_REFUSED_ERR("Failed to send to connection \n");
    return -1;
  }
  return 0;
}

// Header and data go into the send buffer directly, in one piece (no copy of the reply on the
// side).
int send_app_header_and_data(connid conn, const qyv_msg_fixed& h, const uint8_t* data, size_t len) {
  if (conn == 0 || conn == kAllOnesId) return -1;
  uint8_t header[QYV_MSG_FIXED_SIZE];
  vorlin::wire::write_header(h, header);
  const struct iovec parts[2] = {{header, sizeof header}, {const_cast<uint8_t*>(data), len}};
  if (const int sent = sendPartsToConn(conn, parts, 2); sent != 1) {
    if (sent < 0)
      DLOG_REFUSED_ERR("evbuffer_add failed\n");
    else
      DLOG_REFUSED_ERR("Failed to send to connection \n");
    return -1;
  }
  return 0;
}

void send_app_error(connid conn, const qyv_msg_fixed& h, uint32_t code) {
  qyv_msg_fixed r = h;
  r.status = code;
  r.in_len = r.out_len = r.out_len2 = 0;
  (void)send_app_header_and_data(conn, r, nullptr, 0);
}

// The header an application gets back: its own request header (its request id, session handle and
// request type) with the reply's status and lengths.
qyv_msg_fixed app_reply_header(const qyv_msg_fixed& saved, const qyv_msg_fixed& reply) {
  qyv_msg_fixed h = saved;
  h.sess_handle = saved.app_sess_handle;
  h.app_sess_handle = 0;
  h.status = reply.status;
  h.serv_pending_req = reply.serv_pending_req;
  h.pending_req.data = 0;
  h.inconnid = 0;
  h.op_ctx = 0;
  h.e2e_msg = 0;
  h.srv_flag = 0;
  h.in_len = 0;
  return h;
}

bool lb_idleness() { return conf.c_lb.enable && conf.c_lb.relative_idleness_weight != 0; }

// ---------------------------------------------------------------------------------------------
// Counters of outstanding commands per server (read by the slow-server check). They count the
// entries of the pending table: an entry is counted when it is recorded and uncounted when it
// leaves the table, whichever way (reply, failed send, application close, server loss), so the
// figures return to 0.


}  // namespace

bool is_3des_key_operation(const qyv_msg_fixed& h) {
  const unsigned op = h.opcode & 0x7F, kind = (h.opcode >> 8) & 0x0F;
  const bool des3 = h.msg_type == 87 && op == 0x0E && (kind == 4 || kind == 5);
  DLOG_DBG(des3 ? "Received 3des enc/dec operation opcode %d msg_type %d\n"
                : "Received Non 3des enc/dec operation opcode %d msg_type %d\n",
           h.opcode, h.msg_type);
  return des3;
}

bool allow_3des_key_mitigation(const qyv_msg_fixed& h) {
  return conf.c_gen.enable_3des_key_reuse && h.msg_type == 87 && h.status == RET_TOO_MANY_RECORDS;
}

uint16_t get_mxn_type(const qyv_msg_fixed& h) {
  if (h.msg_type == 86) {
    switch (h.opcode) {
      case 18: case 21: case 27: case 30: case 226: case 227:
        return kTokenTypeManage;
      default:
        break;
    }
  }
  return kTokenTypeUse;
}

bool is_session_key_gen_cmd(const qyv_msg_fixed& h) {
  if (h.msg_type != 86 || !is_key_create_opcode(h.opcode)) return false;
  return !((h.srv.op_flags & 1) != 0 && (h.srv.op_flags & 2) == 0);
}

void update_server_pending_cmd_stats(const qyv_msg_fixed& h, server_data_t* s) {
  const bool crypto = h.msg_type == 87, sess_gen = is_session_key_gen_cmd(h);
  if (!crypto && !sess_gen) return;
  bool wake = false;
  pthread_mutex_lock(&s->pending_cmd_lock);
  if (crypto) {
    // Monotonic, as the slow-server check that reads it.
    wake = s->pending_crypto_req == 0;
    if (wake) monotonic_timeval(&s->last_crypto_rcv_time);
    ++s->pending_crypto_req;
  } else {
    ++s->pending_sess_gen_req;
  }
  DLOG_DBG("Pending cmd count for server %s: crypto:%u, session:%u\n", s->hostname, s->pending_crypto_req,
           s->pending_sess_gen_req);
  pthread_mutex_unlock(&s->pending_cmd_lock);
  // The latency check watches this server now: its first mark must not be missed.
  if (wake) evmt_wake_server_state_within(kCryptoLagFirstUs);
}

void reset_server_pending_cmd_stats(const qyv_msg_fixed& h, server_data_t* s, bool refresh) {
  const bool crypto = h.msg_type == 87, sess_gen = is_session_key_gen_cmd(h);
  if (!crypto && !sess_gen) return;
  bool reset_priority = false;
  pthread_mutex_lock(&s->pending_cmd_lock);
  if (crypto) {
    if (refresh) {
      monotonic_timeval(&s->last_crypto_rcv_time);
      reset_priority = true;
    }
    if (s->pending_crypto_req == 0)
      DLOG_REFUSED_ERR("Invalid pending crypto request for server: %d\n", s->nodeid);
    else
      --s->pending_crypto_req;
  } else if (s->pending_sess_gen_req == 0) {
    DLOG_REFUSED_ERR("Invalid pending session key generation request for server: %d\n", s->nodeid);
  } else {
    --s->pending_sess_gen_req;
  }
  DLOG_DBG("Pending cmd count for server %s: crypto:%u, session:%u\n", s->hostname, s->pending_crypto_req,
           s->pending_sess_gen_req);
  pthread_mutex_unlock(&s->pending_cmd_lock);
  if (reset_priority) wrr_reset_actual_priority(static_cast<int>(s->nodeid));
}

bool check_pending_queue_ntx_or_del_key_op(server_data_t* server, uint64_t key_handle) {
  if (server == nullptr || key_handle == 0) return false;
  // Session keys are recorded with or without their flag bit (a delete always carries it).
  const uint64_t wanted = key_handle | kSessKeyBit;
  for (pending_part& part : g_pending) {
    std::lock_guard l(part.m);
    for (const auto& [id, e] : part.entries) {
      if (e.server != server || e.info.key_handle == 0 || (e.info.key_handle | kSessKeyBit) != wanted) continue;
      const qyv_msg_fixed& h = e.info.header;
      if (h.msg_type == 87 || (h.msg_type == 86 && h.opcode == QD_DESTROY_OBJECT)) return true;
    }
  }
  return false;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Server choice

bool needs_preferred_server(const qyv_msg_fixed& h) {
  if (!conf.c_lb.enable) return true;
  if (h.msg_type != 86) return false;
  switch (h.opcode) {
    case 13: case 14: case 22: case 148: case 162: case 191: case 205: case 218: case 220: case 222: case 253:
      return true;
    default:
      return false;
  }
}

}  // namespace

connid get_worker_connid_for_server(server_data_t* s, int workerid) {
  connid found = 0;
  pthread_mutex_lock(&s->synclock);
  for (vorlin_list_head* l = vorlin_list_first(&s->workerconns); l != &s->workerconns; l = list_next(l)) {
    auto* w = reinterpret_cast<worker_conn*>(l);
    if (conn_getWorkerid(w->conn) == workerid) {
      found = w->conn;
      break;
    }
  }
  pthread_mutex_unlock(&s->synclock);
  if (found == 0) DLOG_REFUSED_ERR("Failed to get connid of worker for Server: %u, worker: %d\n", s->nodeid, workerid);
  return found;
}

connid any_worker_connid(server_data_t* s) {
  connid found = 0;
  pthread_mutex_lock(&s->synclock);
  vorlin_list_head* l = vorlin_list_first(&s->workerconns);
  if (l != &s->workerconns) found = reinterpret_cast<worker_conn*>(l)->conn;
  pthread_mutex_unlock(&s->synclock);
  return found;
}

namespace {


// A server other than `not_this` that has finished its start-up and has a data-path connection.
server_data_t* other_usable_server(server_data_t* not_this, connid* conn) {
  *conn = 0;
  server_data_t* found = nullptr;
  pthread_mutex_lock(&clust_srv_lock);
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list && found == nullptr; l = list_next(l)) {
    server_data_t* s = server_of_link(l);
    if (s == not_this) continue;
    pthread_mutex_lock(&s->synclock);
    const bool usable = s->conn_state == APP_INIT_DONE || s->conn_state == LOGIN_TRUE;
    vorlin_list_head* w = vorlin_list_first(&s->workerconns);
    if (usable && w != &s->workerconns) {
      *conn = reinterpret_cast<worker_conn*>(w)->conn;
      found = s;
    }
    pthread_mutex_unlock(&s->synclock);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  return found;
}

// The server and data-path connection for a request, or null with `error` set (0: no code).
// `des3_mitigation`: a triple-DES operation on a key under usage mitigation, which avoids the
// servers in `servers_to_exclude` (one bit per node id) by plain round robin.
server_data_t* get_server(connid client, const qyv_msg_fixed& h, connid* serverconn, uint32_t* error,
                          bool des3_mitigation = false, uint32_t servers_to_exclude = 0) {
  *serverconn = 0;
  *error = 0;
  const int workerid = conn_getWorkerid(client);
  // Cryptographic requests (every type but management commands and commands of request type 9)
  // are spread by the servers' priorities and the zone preference; the others that may go to any
  // server, and triple-DES operations avoiding servers, take turns by plain round robin.
  const bool weighted = conf.c_lb.enable && h.msg_type != 86 && h.msg_type != 88 && !des3_mitigation;
  for (int attempt = 0; attempt < 2; ++attempt) {
    server_data_t* s = nullptr;
    connid sc = 0;
    if (weighted) {
      sc = conn_getServer_rr(client);
      if (sc != 0) s = static_cast<server_data_t*>(conn_getpriv(sc));
    } else if (needs_preferred_server(h)) {
      pthread_mutex_lock(&preferred_srv_lock);
      s = preferred_srv;
      bool usable = false;
      if (s != nullptr) {
        pthread_mutex_lock(&s->synclock);
        usable = s->conn_state != DISCONNECTED;
        pthread_mutex_unlock(&s->synclock);
      }
      pthread_mutex_unlock(&preferred_srv_lock);
      if (s == nullptr) {
        DLOG_REFUSED_ERR("No preferred server found\n");
        *error = BRENNMOORVALEX_SOCKET_CONNECT;
        return nullptr;
      }
      if (!usable) {
        DLOG_REFUSED_ERR("Preferred server is disconnected\n");
        *error = BRENNMOORVALEX_SOCKET_CONNECT;
        return nullptr;
      }
      sc = get_worker_connid_for_server(s, workerid);
      // This worker's data-path connection to the server is gone (a dropped connection is
      // re-made with the server's next start-up): another of its data-path connections carries
      // the request, or else another usable server, at once.
      if (sc == 0) sc = any_worker_connid(s);
      if (sc == 0) s = other_usable_server(s, &sc);
    } else {
      sc = get_rr_server(client, servers_to_exclude, h.msg_type);
      if (sc != 0) s = static_cast<server_data_t*>(conn_getpriv(sc));
    }
    if (sc == 0 || s == nullptr) {
      DLOG_REFUSED_ERR("Failed to get Server connid for msg type: %x, opcode: %x\n", h.msg_type, h.opcode);
      return nullptr;
    }
    pthread_mutex_lock(&s->synclock);
    const bool down = s->conn_state == DISCONNECTED;
    pthread_mutex_unlock(&s->synclock);
    if (down) continue;  // changed under us: choose again
    *serverconn = sc;
    return s;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Forwarding

}  // namespace

// The command data of a request body: the whole body for opcodes 18 and 21, else what follows the
// request buffer and its descriptors. Null when a descriptor count exceeds 32.
const uint8_t* get_message_from_packet(const uint8_t* body, size_t* len, uint16_t opcode, int* hdr_len) {
  *hdr_len = 0;
  if (opcode == 18 || opcode == 21) return body;
  if (*len < HSM_REQUEST_BUFFER_SIZE) return nullptr;
  const size_t incnt = body[1], outcnt = body[2];
  if (incnt > 32 || outcnt > 32) {
    DLOG_REFUSED_ERR("incnt/outcnt exceeded max limit\n");
    return nullptr;
  }
  const size_t n = HSM_REQUEST_BUFFER_SIZE + HSM_REQ_DATA_SIZE * (incnt + outcnt);
  if (n > *len) return nullptr;
  *hdr_len = static_cast<int>(n);
  *len -= n;
  return body + n;
}

namespace {

// Management commands name a session in their command header (bytes 12-15); the application's
// session lives only in the daemon, so the command names the channel's session on the server.
void name_channel_session(uint8_t* body, size_t body_len, uint32_t handle) {
  if (body_len < HSM_REQUEST_BUFFER_SIZE) return;
  const size_t at = HSM_REQUEST_BUFFER_SIZE + HSM_REQ_DATA_SIZE * (size_t{body[1]} + body[2]);
  if (body[1] > 32 || body[2] > 32 || at + 16 > body_len) return;
  orv::put_be32(body + at + 12, handle & 0x3FFFFFFFu);
}

// 0 when the request was taken care of (sent, or already answered by the send path), -1 when the
// caller must answer the application (`ad`: the requesting connection's record, or null).
int forward_request(connid serverconn, server_data_t* s, qyv_msg_fixed& h, uint8_t* body, size_t body_len,
                    const app_data* ad, bool names_session, bool allocates_context = false,
                    ctx_hold* hold = nullptr, const ctx_allocation& alloc = {}) {
  if (body_len == 0) {
    DLOG_REFUSED_ERR("invalid msglen \n");
    return -1;
  }
  if (validate_request_from_app(body, body_len, 0) < 0) return -1;
  // The sizes the request declares must match the bytes that came, here as at intake: the packet
  // builder copies by them.
  if (!request_sizes_match(body, body_len)) {
    DLOG_REFUSED_ERR("Request sizes do not match the bytes received\n");
    return -1;
  }
  // Commands that run on every server go to the cluster-operation engine first; it answers them
  // (an operation not built yet with 0x40000048), or lets one through (-2) with the header's
  // op_ctx naming it.
  if (is_daemon_ha_op(h.msg_type, h.opcode)) {
    op_common_data cd{};
    cd.header = h;
    size_t cmd_len = body_len;
    int hdr_len = 0;
    const uint8_t* cmd = get_message_from_packet(body, &cmd_len, h.opcode, &hdr_len);
    cd.buf = const_cast<uint8_t*>(cmd);
    cd.buf_len = cmd != nullptr ? static_cast<int32_t>(cmd_len) : 0;
    cd.server_conn = serverconn;
    cd.app_id = ad != nullptr ? ad->appid : kNoApp;
    cd.err_ctx = ad != nullptr ? static_cast<app_err_ctx*>(ad->err_ctx) : nullptr;
    if (ad != nullptr) cd.counts = ad->counts;
    const int rc = ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST);
    if (rc == 0) {
      DLOG_DBG("opcode %x is handled in HA operations\n", h.opcode);
      return 0;
    }
    if (rc == -1) {
      DLOG_REFUSED_ERR("Failed to handle HA operation \n");
      return 0;
    }
    if (rc != -2) {
      DLOG_REFUSED_ERR("Invalid return value from sm handler\n");
      return -1;
    }
  }
  // A creation let through goes to this server alone: until its answer is read, the gate keeps
  // requests of other applications that name numbers the daemon does not know from the server.
  uint32_t created_on = kHaNodes;
  if (h.op_ctx != 0 && h.msg_type == 'V' && is_key_create_opcode(h.opcode)) {
    pthread_mutex_lock(&s->synclock);
    created_on = s->nodeid;
    pthread_mutex_unlock(&s->synclock);
    creation_gate::creation_sent(created_on, h.op_ctx, (h.app_sess_handle >> 14) & 0x3FF);
  }
  DLOG_DBG("preparing e2e packet for opcode %x\n", h.opcode);
  hsm_request_buffer rb{};
  {
    orv::WireReader r(body, body_len);
    (void)vorlin::wire::read(r, rb);
  }
  const bool recorded = enqPendingReq(s, serverconn, &h, rb.key_handle, ad != nullptr ? ad->counts : nullptr,
                                      allocates_context, hold, alloc);
  // A cluster operation's request (op_ctx) and the daemon's own are not recorded here: their
  // operation or the daemon waits for them.
  if (!recorded && h.op_ctx == 0 && h.inconnid != kAllOnesId)
    DLOG_CAUSED_INF("Command will wait till timeout if server disconnects\n");
  // A split makes its parts on this server: they are known once its answer is read.
  uint64_t forwarded_creation = 0;
  if (recorded && h.msg_type == 'V' && h.opcode == QD_SPLIT_SECRET_KEY) {
    pthread_mutex_lock(&s->synclock);
    created_on = s->nodeid;
    pthread_mutex_unlock(&s->synclock);
    forwarded_creation = kForwardedCreation | h.pending_req.data;
    creation_gate::creation_sent(created_on, forwarded_creation, (h.app_sess_handle >> 14) & 0x3FF);
  }
  DLOG_DBG("\n\n req_type %d\n\n", h.req_type);
  uint32_t handle = 0;
  int rc = 1;
  if (get_e2e_sess_handle(serverconn, &handle) != 0) {
    DLOG_REFUSED_ERR("Failed to get e2e for connection\n");
  } else {
    if (names_session) name_channel_session(body, body_len, handle);
    // The pending record keeps the application's message type; the server gets the one it
    // answers in kind.
    qyv_msg_fixed out = h;
    out.msg_type = server_message_type(h.msg_type);
    rc = e2e_encrypt_msg(serverconn, &out, body, static_cast<uint32_t>(body_len), handle);
  }
  if (rc == 0) return 0;
  DLOG_REFUSED_ERR("e2e_encrypt_msg failed\n");
  if (created_on != kHaNodes)
    creation_gate::creation_answered(created_on, forwarded_creation != 0 ? forwarded_creation : h.op_ctx);
  if (recorded) {
    pending_req_info dummy;
    // A move's waiting request: the send path answered it already, or the caller does.
    if (deqPendingReq(s, h.pending_req.data, &dummy) && dummy.alloc.moves_gen != 0 && rc != 1)
      context_move_failed(dummy.alloc.moves_gen, 0);
  }
  return rc == 1 ? -1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pending requests

bool enqPendingReq(server_data_t* server, connid server_conn, qyv_msg_fixed* header, uint64_t key_handle,
                   std::shared_ptr<app_counts> counts, bool allocates_context, ctx_hold* hold,
                   const ctx_allocation& alloc) {
  if (header->op_ctx != 0 || header->inconnid == kAllOnesId) {
    header->pending_req.data = 0;
    return false;
  }
  pending_entry e{};
  e.server = server;
  e.info.server_conn = server_conn;
  e.info.key_handle = key_handle;
  e.info.allocates_context = allocates_context;
  e.info.alloc = alloc;
  e.info.who = refusal_log::current();
  if (clock_gettime(CLOCK_MONOTONIC, &e.cmd_rcv_time) != 0) {
    DLOG_REFUSED_ERR("Failed to set command received time\n");
    header->pending_req.data = 0;
    return false;
  }
  e.info.rcv_time = e.cmd_rcv_time;
  const uint64_t id = next_pending_req_id();
  header->pending_req.data = id;
  e.info.header = *header;
  e.claim = outstanding_claim(std::move(counts));
  if (hold != nullptr) e.hold = std::move(*hold);
  try {
    pending_part& part = part_of(id);
    std::lock_guard l(part.m);
    if (!part.entries.emplace(id, std::move(e)).second) {
      DLOG_REFUSED_ERR("Failed to add to pending_reqs tree for node:%u\n", server->nodeid);
      header->pending_req.data = 0;
      return false;
    }
  } catch (const std::bad_alloc&) {
    DLOG_REFUSED_ERR("Failed to add to pending_reqs tree for node:%u\n", server->nodeid);
    header->pending_req.data = 0;
    return false;
  }
  update_server_pending_cmd_stats(*header, server);
  return true;
}

bool deqPendingReq(server_data_t* server, uint64_t id, pending_req_info* out, bool replied) {
  pending_req_info info;
  ctx_hold answered;  // ends outside the table's lock, before the application is answered
  bool gated = false;
  {
    pending_part& part = part_of(id);
    std::lock_guard l(part.m);
    auto it = part.entries.find(id);
    if (it == part.entries.end() || it->second.server != server) return false;
    info = it->second.info;
    answered = std::move(it->second.hold);
    gated = it->second.gated;
    part.entries.erase(it);
  }
  answered.end();
  if (gated) creation_gate::request_answered(id);
  reset_server_pending_cmd_stats(info.header, server, replied);
  if (out != nullptr) *out = info;
  return true;
}

namespace {
// Marks a recorded request as one the creation gate counts outstanding; false when its record is
// gone already (answered meanwhile).
bool mark_pending_gated(uint64_t id) {
  pending_part& part = part_of(id);
  std::lock_guard l(part.m);
  auto it = part.entries.find(id);
  if (it == part.entries.end()) return false;
  it->second.gated = true;
  return true;
}
}  // namespace

bool peekPendingReq(server_data_t* server, uint64_t id, pending_req_info* out) {
  pending_part& part = part_of(id);
  std::lock_guard l(part.m);
  auto it = part.entries.find(id);
  if (it == part.entries.end() || it->second.server != server) return false;
  *out = it->second.info;
  return true;
}

size_t pending_req_count(server_data_t* server) {
  size_t n = 0;
  for (pending_part& part : g_pending) {
    std::lock_guard l(part.m);
    for (const auto& [id, e] : part.entries) n += e.server == server;
  }
  return n;
}

namespace {
void answer_server_close(const std::vector<pending_req_info>& gone) {
  for (const pending_req_info& p : gone) {
    qyv_msg_fixed r = app_reply_header(p.header, p.header);
    r.status = (p.header.msg_type == 86 && p.header.opcode == QD_DESTROY_OBJECT && p.key_handle != 0)
                   ? 0
                   : RET_CLUSTER_SERVER_CLOSE;
    r.out_len = r.out_len2 = 0;
    DLOG_DBG("Sending server close error to app\n");
    (void)send_app_header_and_data(p.header.inconnid, r, nullptr, 0);
  }
}
}  // namespace

void cleanup_reg_ops_to_server(server_data_t* server) {
  answer_server_close(take_pending_if([&](const pending_entry& e) { return e.server == server; }));
}

void cleanup_reg_ops_on_conn(server_data_t* server, connid server_conn) {
  creation_gate::server_connection_closed(server_conn);
  const std::vector<pending_req_info> gone = take_pending_if(
      [&](const pending_entry& e) { return e.server == server && e.info.server_conn == server_conn; });
  // A split whose answer can no longer come may have made its parts.
  for (const pending_req_info& p : gone)
    if (p.header.msg_type == 'V' && p.header.opcode == QD_SPLIT_SECRET_KEY)
      creation_gate::operation_gone(kForwardedCreation | p.header.pending_req.data);
  answer_server_close(gone);
}

void remove_app_pending_cache(connid client) {
  // A context the server allocates for a connection that has gone is the daemon's to free, when
  // its reply comes, and so is one that a request of the connection still works in: those records
  // stay until their replies.
  (void)take_pending_if([&](const pending_entry& e) {
    return e.info.header.inconnid == client && !e.info.allocates_context && !e.hold && !e.gated;
  });
}

// ---------------------------------------------------------------------------------------------
// Routing

namespace {

// A server by node id that is logged in, with the calling worker's data-path connection to it.
server_data_t* pinned_server(uint32_t node, connid client, connid* conn) {
  *conn = 0;
  server_data_t* s = get_server_from_nodeid(node);
  if (s == nullptr) return nullptr;
  pthread_mutex_lock(&s->synclock);
  const srv_conn_state st = s->conn_state;
  pthread_mutex_unlock(&s->synclock);
  if (st != LOGIN_TRUE) {
    DLOG_REFUSED_ERR("Node:%u [%s, %u], partition name:%s is in state :%d.\n", node, s->hostname, s->port,
                     reinterpret_cast<const char*>(s->partition_name), static_cast<int>(st));
    return nullptr;
  }
  *conn = get_worker_connid_for_server(s, conn_getWorkerid(client));
  if (*conn == 0) *conn = any_worker_connid(s);
  return *conn != 0 ? s : nullptr;
}

}  // namespace

namespace {

// The wrapping key and the key to wrap of a planned request (0 when it names none).
void wrap_keys(const request_plan& plan, uint64_t* wrapping, uint64_t* wrapped) {
  *wrapping = *wrapped = 0;
  for (int i = 0; i < plan.keys.count; ++i) {
    if (plan.keys.at[i].role == key_role::wrapping && *wrapping == 0) *wrapping = plan.keys.handle[i];
    if (plan.keys.at[i].role == key_role::wrapped && *wrapped == 0) *wrapped = plan.keys.handle[i];
  }
}

}  // namespace

uint32_t single_node_for(const qyv_msg_fixed& h, const request_plan& plan, int* nodes) {
  for (uint32_t i = 0; i < kHaNodes; ++i) nodes[i] = -1;
  if (plan.row == nullptr || plan.row->route != command_route::one_node) return 0;
  uint64_t wrapping = 0, wrapped = 0;
  wrap_keys(plan, &wrapping, &wrapped);
  int required = -1;
  int session_nodes[2] = {-1, -1};
  const uint64_t keys[2] = {wrapping, wrapped};
  for (int i = 0; i < 2; ++i) {
    if (keys[i] == 0) continue;
    uint32_t node = 0;
    const int kind = is_session_key(keys[i], h.sess_handle, &node);
    if (kind == 1) {
      session_nodes[i] = static_cast<int>(node);
    } else if (kind != 0) {
      DLOG_REFUSED_ERR("No permission to access key, ret : %d\n", kind);
      return RET_KEY_ACCESS_DENIED;
    }
  }
  const auto refuse = [] {
    DLOG_REFUSED_ERR("Operation cannot be completed using resources available in a single node\n");
    return static_cast<uint32_t>(BRENNMOORVALEX_RSRC_IN_MUL_NODES);
  };
  if (session_nodes[0] != -1 && session_nodes[1] != -1 && session_nodes[0] != session_nodes[1]) return refuse();
  required = session_nodes[0] != -1 ? session_nodes[0] : session_nodes[1];
  int candidates[kHaNodes];
  const int rc = get_mxn_server_list(wrapping, kTokenTypeManage, wrapped, kTokenTypeUse, candidates);
  if (rc == 0) {
    nodes[0] = required;
    return 0;
  }
  if (rc == 3) return refuse();
  if (required == -1) {
    for (uint32_t i = 0; i < kHaNodes; ++i) nodes[i] = candidates[i];
    return 0;
  }
  for (uint32_t i = 0; i < kHaNodes && candidates[i] != -1; ++i) {
    if (candidates[i] == required) {
      nodes[0] = required;
      return 0;
    }
  }
  return refuse();
}

uint32_t is_op_possible_on_single_node(const qyv_msg_fixed& h, const uint8_t* body, size_t body_len, int* nodes) {
  for (uint32_t i = 0; i < kHaNodes; ++i) nodes[i] = -1;
  request_plan plan;
  const plan_status st = plan_request(h, body, body_len, &plan);
  if (st == plan_status::not_in_table || st == plan_status::refused) return 0;
  if (st != plan_status::ok) return RET_INVALID_INPUT;
  return single_node_for(h, plan, nodes);
}

namespace {

// An application's delete of its own session key, sent on the server that holds it and recorded
// as pending with the key; the key leaves the application's keys and the global record notes the
// delete. A delete that cannot be recorded as pending is not sent. 0 sent, else the error code.
uint32_t delete_own_session_key(connid client, const app_data* ad, qyv_msg_fixed& h, uint8_t* body, size_t body_len,
                                uint64_t handle, uint32_t node) {
  // The command names the key by its number; the pending record and the tracker by number too.
  handle = (handle & kObjectNumberMask) | kSessKeyBit;
  connid conn = 0;
  server_data_t* s = pinned_server(node, client, &conn);
  if (s == nullptr) return RET_OPERATION_FAILED;
  uint32_t e2e = 0;
  if (get_e2e_sess_handle(conn, &e2e) != 0) {
    DLOG_REFUSED_ERR("Failed to get e2e for connection\n");
    return RET_OPERATION_FAILED;
  }
  h.app_sess_handle = h.sess_handle;
  pthread_mutex_lock(&s->synclock);
  h.sess_handle = __builtin_bswap32(s->session_handle);
  pthread_mutex_unlock(&s->synclock);
  if (!enqPendingReq(s, conn, &h, handle, ad != nullptr ? ad->counts : nullptr)) return RET_OPERATION_FAILED;
  name_channel_session(body, body_len, e2e);
  pending_req_info rec{};
  (void)peekPendingReq(s, h.pending_req.data, &rec);
  if (e2e_encrypt_msg(conn, &h, body, static_cast<uint32_t>(body_len), e2e) != 0) {
    DLOG_REFUSED_ERR("e2e_encrypt_msg failed\n");
    (void)deqPendingReq(s, h.pending_req.data, nullptr);
    return RET_OPERATION_FAILED;
  }
  (void)delete_session_key_from_app_tree(static_cast<uint16_t>((h.app_sess_handle >> 14) & 0x3ff), handle, node);
  update_session_key_to_delete(handle, node, client, &rec.rcv_time);
  return 0;
}

// Deleting an object: a session key of this application is deleted on its server; another
// application's session key is refused; a token key is tombstoned on every server.
void destroy_object(connid client, app_data* ad, qyv_msg_fixed& h, uint8_t* body, size_t body_len,
                    const request_plan& plan) {
  if (!is_sess_privileged(h.sess_handle, -1)) {
    sendErrorToApp(client, h, BRENNMOORVALEX_USER_NOT_LOGGED_IN);
    return;
  }
  const int end = validate_request_from_app(body, body_len, 32);
  if (end < 32) {
    sendErrorToApp(client, h, BRENNMOORVALEX_CRITICAL);
    return;
  }
  // The server deletes the object the command's number names: a session key of that number on
  // any node counts (a token key is tombstoned on every node). Every key position of the delete
  // names that one object.
  uint64_t object = 0;
  for (int i = 0; i < plan.keys.count; ++i) {
    if (plan.keys.at[i].offset != kRequestBufferKeyField) object = plan.keys.handle[i];
  }
  for (int i = 0; i < plan.keys.count; ++i) {
    const uint64_t k = plan.keys.handle[i];
    if (k != 0 && (k & kObjectNumberMask) != (object & kObjectNumberMask)) {
      DLOG_REFUSED_ERR("Command is not supported.\n");
      sendErrorToApp(client, h, BRENNMOORVALEX_INVALID_OPERATION);
      return;
    }
  }
  uint32_t node = 0;
  switch (is_session_key(object, h.sess_handle, &node)) {
    case 1:
      if (const uint32_t rc = delete_own_session_key(client, ad, h, body, body_len, object, node); rc != 0) {
        DLOG_REFUSED_ERR("Failed to delete session key:%lu\n", static_cast<unsigned long>(object & ~kSessKeyBit));
        sendErrorToApp(client, h, rc);
      }
      return;
    case 2:
      DLOG_REFUSED_ERR("Not permitted to access key(%lu)\n", static_cast<unsigned long>(object & ~kSessKeyBit));
      sendErrorToApp(client, h, RET_KEY_ACCESS_DENIED);
      return;
    case 4:
      DLOG_REFUSED_ERR("Key(%lu) delete is in progress\n", static_cast<unsigned long>(object & ~kSessKeyBit));
      sendErrorToApp(client, h, BRENNMOORVALEX_OPERATION_IN_PROGRESS);
      return;
    default:
      break;
  }
  DLOG_DBG("Destroy object for key %llx\n", static_cast<unsigned long long>(object));
  uint32_t msession = 0;
  {
    PthreadLock g(&preferred_srv_lock);
    if (preferred_srv != nullptr) {
      PthreadLock sl(&preferred_srv->synclock);
      msession = preferred_srv->msession_handle;
    }
  }
  qyv_inf inf{};
  inf.buf_type = RET_PTR;
  const uint32_t rc = Vqx2TombstoneKeyCommon(msession, static_cast<uint32_t>(object & kObjectNumberMask), 0,
                                             reinterpret_cast<packet_info*>(&inf));
  auto* msg = static_cast<uint8_t*>(inf.bufptr);
  if (rc != 0 || msg == nullptr) {
    DLOG_REFUSED_ERR("Failed to create request buffer\n");
    if (msg != nullptr) free(msg);
    sendErrorToApp(client, h, BRENNMOORVALEX_OP_FAIL);
    return;
  }
  const uint32_t total = vorlin_daemon_msg_len(msg);
  qyv_msg_fixed t{};
  if (!vorlin::wire::parse_header(msg, total, t)) {
    free(msg);
    sendErrorToApp(client, h, BRENNMOORVALEX_OP_FAIL);
    return;
  }
  t.inconnid = client;
  t.req_id = h.req_id;
  t.sess_handle = h.sess_handle;
  vorlin::wire::write_header(t, msg);
  send_to_server(client, ad, msg, total);
  OPENSSL_cleanse(msg, total);
  free(msg);
}

}  // namespace

uint32_t own_session_keys(uint32_t session, const command_keys& keys, int* session_node, uint64_t* session_key) {
  for (int i = 0; i < keys.count; ++i) {
    if (keys.handle[i] == 0) continue;
    uint32_t node = 0;
    if (is_session_key(keys.handle[i], session, &node) != 1) continue;
    if (*session_node != -1 && *session_node != static_cast<int>(node)) {
      DLOG_REFUSED_ERR("Operation cannot be completed using resources available in a single node\n");
      return BRENNMOORVALEX_RSRC_IN_MUL_NODES;
    }
    *session_node = static_cast<int>(node);
    *session_key = keys.handle[i];
  }
  return 0;
}

uint32_t foreign_session_keys(uint32_t session, const command_keys& keys, int node, bool* judged) {
  for (int i = 0; i < keys.count; ++i) {
    if (judged != nullptr) judged[i] = true;
    if (keys.handle[i] == 0) continue;
    const int kind = node < 0 ? is_session_key(keys.handle[i], session, nullptr)
                              : is_session_key_on_node(keys.handle[i], session, static_cast<uint32_t>(node));
    if (kind == 2 || kind == 4) {
      DLOG_REFUSED_ERR("No permission to access key, ret : %d\n", kind);
      return RET_KEY_ACCESS_DENIED;
    }
  }
  return 0;
}

bool own_context(uint32_t session, const request_plan& plan, int* node, uint64_t* actual) {
  *node = -1;
  *actual = 0;
  if (plan.ctx == context_use::none || (plan.ctx == context_use::allocates && plan.ctx_handle == 0)) return true;
  const uint16_t id = context_id_of(plan.ctx_handle);
  uint32_t n = 0;
  if (id == 0 || !get_ctx_server(id, session, &n, actual)) {
    DLOG_REFUSED_ERR("Context %llx is not one of the application's\n", static_cast<unsigned long long>(plan.ctx_handle));
    return false;
  }
  *node = static_cast<int>(n);
  return true;
}

namespace {

// One request of the daemon's own on a server's management connection, through its end-to-end
// channel: built by `build` for the channel's session, sent with the header fields the reply path
// reads (`inconnid`, `req_id`, `pending`). 0 sent, -1 not (`what` names it in the log).
int send_own_e2e_request(connid conn, const std::function<uint32_t(uint32_t e2e, packet_info* p)>& build,
                         uint64_t inconnid, uint32_t req_id, uint64_t pending, const char* what) {
  uint32_t e2e = 0;
  if (conn == 0 || get_e2e_sess_handle(conn, &e2e) != 0) {
    DLOG_REFUSED_ERR("Failed to get e2e for connection\n");
    return -1;
  }
  qyv_inf inf{};
  inf.buf_type = RET_PTR;
  const uint32_t rc = build(e2e, reinterpret_cast<packet_info*>(&inf));
  auto* msg = static_cast<uint8_t*>(inf.bufptr);
  if (rc != 0 || msg == nullptr) {
    DLOG_REFUSED_ERR("Failed to create %s request buffer\n", what);
    if (msg != nullptr) free(msg);
    return -1;
  }
  const uint32_t total = vorlin_daemon_msg_len(msg);
  qyv_msg_fixed h{};
  int result = -1;
  if (vorlin::wire::parse_header(msg, total, h)) {
    h.inconnid = inconnid;
    h.req_id = req_id;
    h.op_ctx = 0;
    h.pending_req.data = pending;
    if (e2e_encrypt_msg(conn, &h, msg + QYV_MSG_FIXED_SIZE, h.in_len, e2e) == 0)
      result = 0;
    else
      DLOG_REFUSED_ERR("e2e_encrypt_msg failed\n");
  }
  free(msg);
  return result;
}

}  // namespace

int daemon_send_ctx_free(uint32_t node_id, uint64_t actual_ctx_id, uint64_t app_conn, uint32_t req_id) {
  server_data_t* s = get_server_from_nodeid(node_id);
  if (s == nullptr) {
    DLOG_REFUSED_ERR("Failed to get %s connid\n", "mgmt");
    return -1;
  }
  connid conn = 0;
  {
    PthreadLock g(&s->synclock);
    if (s->conn_state == LOGIN_TRUE || s->conn_state == SERVER_IDLE_LGN_STATE) conn = s->mgmt_connid;
  }
  return send_own_e2e_request(
      conn, [&](uint32_t e2e, packet_info* p) { return Vqx2FreeContextCli(e2e, actual_ctx_id, p); }, app_conn, req_id,
      0, "delete ctx");
}

bool daemon_send_3des_key_usage_miti(server_data_t* server, const uint8_t* msg, size_t len) {
  pthread_mutex_lock(&server->synclock);
  const connid mgmt = server->mgmt_connid;
  pthread_mutex_unlock(&server->synclock);
  return mgmt != 0 && ha_io().plain_send(mgmt, msg, len);
}

int daemon_send_key_delete(uint32_t node_id, uint64_t key_handle) {
  server_data_t* s = get_server_from_nodeid(node_id);
  if (s == nullptr) {
    DLOG_REFUSED_ERR("Failed to get %s connid\n", "mgmt");
    return -1;
  }
  connid conn = 0;
  {
    PthreadLock g(&s->synclock);
    switch (s->conn_state) {
      case LOGIN_TRUE:
        conn = s->mgmt_connid;
        break;
      case SERVER_IDLE_LGN_STATE: case SERVER_HANG_T1_STATE: case SERVER_HANG_T2_STATE:
        return -2;
      default:
        DLOG_REFUSED_ERR("Node:%u [%s, %u], partition name:%s is in state :%d.Failed to delete key: %lu\n", s->nodeid,
                         s->hostname, s->port, reinterpret_cast<const char*>(s->partition_name),
                         static_cast<int>(s->conn_state), static_cast<unsigned long>(key_handle & ~kSessKeyBit));
        return -1;
    }
  }
  // The daemon's own delete carries its key in the pending field; nothing is registered.
  return send_own_e2e_request(
      conn,
      [&](uint32_t e2e, packet_info* p) { return Vqx2DeleteKeyCommon(e2e, key_handle | kSessKeyBit, 0, p, 0); },
      kAllOnesId, 0, key_handle | kSessKeyBit, "delete session key");
}

int daemon_send_token_query(connid conn, uint64_t number, uint64_t query_id) {
  // Token objects only (a session object, anyone's, is neither listed nor looked up), from the
  // number on, one handle: the first is the number's own when it is a token object.
  return send_own_e2e_request(
      conn,
      [&](uint32_t e2e, packet_info* p) {
        uint32_t count = 1;
        return Vqx2FindKeyFromIndex3(e2e, 0, number, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, nullptr, 0, nullptr, 0, nullptr, 0,
                                     nullptr, 0, nullptr, 0, nullptr, &count, p, nullptr);
      },
      kAllOnesId, 0, query_id, "token object query");
}

void refuse_waiting_request(connid client, const uint8_t* msg, size_t len, uint32_t code) {
  qyv_msg_fixed h{};
  if (len < QYV_MSG_FIXED_SIZE || !vorlin::wire::parse_header(msg, len, h)) return;
  h.inconnid = client;
  // Runs on the request's connection's thread, outside its read: the refusal is its requester's.
  const refusal_log::requester who(refusal_requester(client, static_cast<const app_data*>(conn_getpriv(client))));
  if (code == RET_KEY_ACCESS_DENIED) DLOG_REFUSED_ERR("No permission to access key, ret : %d\n", 0);
  sendErrorToApp(client, h, code);
}

namespace {

// Moves the application's unused context `ctx` (record generation `gen`) to server `node`, where
// the request `msg` names its session key: an allocation of the daemon's own goes there, on behalf
// of the request's connection; its answer takes the context there, frees the old one and routes
// the request again (context_moved). Nothing has worked in the context yet, so nothing is lost.
void move_context(connid client, const app_data* ad, const qyv_msg_fixed& asked, const uint8_t* msg, size_t len,
                  uint16_t ctx, uint64_t gen, uint32_t node) {
  {
    std::lock_guard l(g_moves_m);
    g_moves[gen] = {client, ctx, asked.sess_handle, std::vector<uint8_t>(msg, msg + len)};
  }
  connid serverconn = 0;
  server_data_t* s = pinned_server(node, client, &serverconn);
  if (s == nullptr) {
    context_move_failed(gen, RET_OPERATION_FAILED);
    return;
  }
  // The allocation as the library builds it: no input, one 24-byte reply, command type 2.
  hsm_request_buffer rb{};
  rb.outcnt = 1;
  rb.rlen = 24;
  rb.command_type = 2;
  if (len >= QYV_MSG_FIXED_SIZE + HSM_REQUEST_BUFFER_SIZE) {
    hsm_request_buffer theirs{};
    orv::WireReader r(msg + QYV_MSG_FIXED_SIZE, len - QYV_MSG_FIXED_SIZE);
    if (vorlin::wire::read(r, theirs)) rb.timeout = theirs.timeout;
  }
  std::array<uint8_t, HSM_REQUEST_BUFFER_SIZE + HSM_REQ_DATA_SIZE> body{};
  {
    orv::WireWriter w(std::span<uint8_t>(body.data(), body.size()));
    vorlin::wire::write(w, rb);
    vorlin::wire::write(w, hsm_req_data{1, 0, 24, 24});
  }
  qyv_msg_fixed h = asked;
  h.msg_type = 'Y';
  h.opcode = QD_ALLOC_SSL_CTX;
  h.status = 0;
  h.op_ctx = 0;
  h.pending_req.data = 0;
  h.in_len = static_cast<uint16_t>(body.size());
  vorlin::wire::set_reply_length(h, 24);
  h.app_sess_handle = asked.sess_handle;
  pthread_mutex_lock(&s->synclock);
  h.sess_handle = __builtin_bswap32(s->session_handle);
  pthread_mutex_unlock(&s->synclock);
  DLOG_DBG("Context %u of session %x goes to node %u, where its first request's key is\n", static_cast<unsigned>(ctx),
           asked.sess_handle, node);
  if (forward_request(serverconn, s, h, body.data(), body.size(), ad, false, true, nullptr,
                      ctx_allocation{true, ctx, gen}) != 0)
    context_move_failed(gen, BRENNMOORVALEX_CRITICAL);
}

bool route_request(connid client, app_data* ad, uint8_t* msg, size_t len, uint64_t again);

void routed_after_move(connid conn, void* arg) {
  std::unique_ptr<waiting_for_context> w(static_cast<waiting_for_context*>(arg));
  if (auto* ad = static_cast<app_data*>(conn_getpriv(conn)); ad != nullptr)
    (void)route_request(conn, ad, w->msg.data(), w->msg.size(), 0);
  OPENSSL_cleanse(w->msg.data(), w->msg.size());
}

// The answer to a move's allocation (found: its record p).
void context_moved(server_data_t* server, const pending_req_info& p, const qyv_msg_fixed* header,
                   const uint8_t* data, uint32_t len) {
  pthread_mutex_lock(&server->synclock);
  const uint32_t node = server->nodeid;
  pthread_mutex_unlock(&server->synclock);
  const bool made = header->status == 0 && data != nullptr && len >= 24 && orv::get_be32(data) == 0;
  const uint64_t actual = made ? orv::get_be64(data + 16) : 0;
  waiting_for_context w;
  if (!take_waiting_for_context(p.alloc.moves_gen, &w)) {
    if (made) (void)daemon_send_ctx_free(node, actual, kAllOnesId, 0);
    return;
  }
  if (!made) {
    abort_ctx_move(w.ctx, w.session, p.alloc.moves_gen);
    uint32_t code = RET_OPERATION_FAILED;
    if (header->status != 0)
      code = header->status;
    else if (data != nullptr && len >= 4)
      code = orv::get_be32(data);
    answer_waiting_for_context(w, code);
    return;
  }
  uint32_t old_node = 0;
  uint64_t old_actual = 0;
  if (!finish_ctx_move(w.ctx, w.session, p.alloc.moves_gen, node, actual, &old_node, &old_actual)) {
    // The context went meanwhile (released with its application, or with its server's resources).
    (void)daemon_send_ctx_free(node, actual, kAllOnesId, 0);
    answer_waiting_for_context(w, RET_INVALID_INPUT);
    return;
  }
  (void)daemon_send_ctx_free(old_node, old_actual, kAllOnesId, 0);
  auto* again = new waiting_for_context(std::move(w));
  if (conn_run_on_thread(again->client, &routed_after_move, again) != 0) {
    OPENSSL_cleanse(again->msg.data(), again->msg.size());
    delete again;
  }
}

// Routes one request; true when it waits (in the creation gate, or for a server's answer about a
// number it names). `again`: its number there when it
// is routed again after waiting.
bool route_request(connid client, app_data* ad, uint8_t* msg, size_t len, uint64_t again) {
  qyv_msg_fixed h{};
  if (len < QYV_MSG_FIXED_SIZE || !vorlin::wire::parse_header(msg, len, h)) return false;
  h.inconnid = client;
  uint8_t* body = msg + QYV_MSG_FIXED_SIZE;
  const size_t body_len = len - QYV_MSG_FIXED_SIZE;
  if (client == 0) {
    DLOG_REFUSED_ERR("Invalid client connection\n");
    return false;
  }
  if (body_len < HSM_REQUEST_BUFFER_SIZE) {
    DLOG_REFUSED_ERR("Invalid request for E2E from applications\n");
    sendErrorToApp(client, h, RET_OPERATION_FAILED);
    return false;
  }
  // One connection cannot have any number of requests outstanding (forwarded ones and cluster
  // operations alike): past the bound it is told the daemon is overloaded, as a server would.
  // Nor one process, across its connections.
  const app_counts* counts = ad != nullptr ? ad->counts.get() : nullptr;
  if (counts != nullptr && counts->outstanding.load(std::memory_order_relaxed) >= kMaxOutstandingPerApp) {
    DLOG_DBG("Connection %lx has %u requests outstanding: overloaded\n", static_cast<unsigned long>(client),
             kMaxOutstandingPerApp);
    sendErrorToApp(client, h, BRENNMOORVALEX_SERVER_OVERLOAD);
    return false;
  }
  if (counts != nullptr && counts->process != nullptr &&
      counts->process->outstanding.load(std::memory_order_relaxed) >=
          static_cast<uint32_t>(conf.c_gen.max_outstanding_per_process)) {
    DLOG_DBG("Process %d has %d requests outstanding: overloaded\n", static_cast<int>(ad->peer.pid),
             conf.c_gen.max_outstanding_per_process);
    sendErrorToApp(client, h, BRENNMOORVALEX_SERVER_OVERLOAD);
    return false;
  }
  // Only a command of the command table is forwarded, and only when it reads as its row says:
  // its keys are then every key position of the row, where the server reads them.
  request_plan plan;
  if (const plan_status st = plan_request(h, body, body_len, &plan);
      st != plan_status::ok || plan.row->handling == command_handling::daemon) {
    if (st == plan_status::malformed)
      DLOG_REFUSED_ERR("Keys of opcode 0x%x not found in its command\n", h.opcode);
    else
      DLOG_REFUSED_ERR("Command is not supported.\n");
    sendErrorToApp(client, h, BRENNMOORVALEX_INVALID_OPERATION);
    return false;
  }
  // The request buffer's key field, which no server receives, names no key the command does not.
  const auto key_field_unread = [&] {
    if (!plan.key_field_unread) return false;
    DLOG_REFUSED_ERR("Command is not supported.\n");
    sendErrorToApp(client, h, BRENNMOORVALEX_INVALID_OPERATION);
    return true;
  };
  if (plan.row->handling == command_handling::destroy) {
    if (key_field_unread()) return false;
    for (int i = 0; i < plan.keys.count; ++i) creation_gate::token_object_gone(plan.keys.handle[i]);
    destroy_object(client, ad, h, body, body_len, plan);
    return false;
  }
  connid serverconn = 0;
  uint32_t error = 0;
  server_data_t* s = nullptr;
  // A request on a session key goes to the server that holds it; another application's session
  // key is refused. Every key position of the row counts, whatever else the request names.
  const command_keys& keys = plan.keys;
  int session_node = -1;
  uint64_t session_key = 0;
  if (const uint32_t code = own_session_keys(h.sess_handle, keys, &session_node, &session_key); code != 0) {
    sendErrorToApp(client, h, code);
    return false;
  }
  // The context the request names is one of the application's own, and the request goes to the
  // server that holds it, with the server's handle in place of the application's number.
  int ctx_node = -1;
  uint64_t ctx_actual = 0;
  if (!own_context(h.sess_handle, plan, &ctx_node, &ctx_actual)) {
    sendErrorToApp(client, h, RET_INVALID_INPUT);
    return false;
  }
  // An unused context goes to the server of the first session key worked in it; once used, it
  // stays where it is.
  if (ctx_node != -1 && plan.ctx != context_use::frees) {
    uint64_t gen = 0;
    switch (settle_ctx(context_id_of(plan.ctx_handle), h.sess_handle, session_node, &gen)) {
      case ctx_first_use::settled:
        break;
      case ctx_first_use::move:
        move_context(client, ad, h, msg, len, context_id_of(plan.ctx_handle), gen,
                     static_cast<uint32_t>(session_node));
        return false;
      case ctx_first_use::busy:
        sendErrorToApp(client, h, RET_CTX_IN_USE);
        return false;
      case ctx_first_use::gone:
        sendErrorToApp(client, h, RET_INVALID_INPUT);
        return false;
    }
  }
  // A request that works in the context (or allocates from it) holds it until it is answered, so
  // that no release reaches the server before it.
  ctx_hold hold;
  if (ctx_node != -1 && plan.ctx != context_use::frees && !hold.take(context_id_of(plan.ctx_handle), h.sess_handle)) {
    sendErrorToApp(client, h, RET_INVALID_INPUT);
    return false;
  }
  if (ctx_node != -1 && session_node != -1 && ctx_node != session_node) {
    DLOG_REFUSED_ERR("Operation cannot be completed using resources available in a single node\n");
    sendErrorToApp(client, h, BRENNMOORVALEX_RSRC_IN_MUL_NODES);
    return false;
  }
  const int pin_node = session_node != -1 ? session_node : ctx_node;
  // A command the daemon runs on every server meets every server's session keys, and so does one
  // that no session key of the application's own pins to a server: it has no business with a
  // session key anywhere. A pinned one meets those of its server, once chosen.
  const bool cluster_op = plan.row->handling == command_handling::cluster;
  if (cluster_op || session_node == -1) {
    if (const uint32_t code = foreign_session_keys(h.sess_handle, keys, -1, nullptr); code != 0) {
      sendErrorToApp(client, h, code);
      return false;
    }
  }
  if (key_field_unread()) return false;
  uint64_t key_handle = session_key;
  for (int i = 0; i < keys.count && key_handle == 0; ++i) key_handle = keys.handle[i];
  // The servers that may still hold a key of the request that the cluster deleted (they have not
  // confirmed its tombstone): the request goes to none of them, however it is routed. A tombstone
  // is the one request that may (it runs on every server).
  uint32_t tombstoned = 0;
  if (!(h.msg_type == 'V' && h.opcode == QD_TOMBSTONE_OBJECT))
    for (int i = 0; i < keys.count && i < 8; ++i) tombstoned |= remembered_tombstone_nodes(keys.handle[i]);
  const bool des3 = conf.c_gen.enable_3des_key_reuse && is_3des_key_operation(h);
  // Wrapping and unwrapping need one server where both keys may be used.
  int nodes[kHaNodes];
  if (const uint32_t code = single_node_for(h, plan, nodes); code != 0) {
    DLOG_REFUSED_ERR("is_op_possible_on_single_node failed \n");
    sendErrorToApp(client, h, code);
    return false;
  }
  const uint32_t key_node = pin_node != -1 ? static_cast<uint32_t>(pin_node) : 0;
  const int kind = nodes[0] != -1 ? -1 : pin_node != -1 ? 1 : 0;
  if (kind == -1) {
    s = pinned_server(static_cast<uint32_t>(nodes[0]), client, &serverconn);
    if (s == nullptr) {
      sendErrorToApp(client, h, RET_OPERATION_FAILED);
      return false;
    }
  } else if (kind == 1 && des3 && is_3des_key_usage_miti_inprogress(key_handle, key_node)) {
    // A session key lives on one server only: while it is refreshed there it cannot be used.
    DLOG_REFUSED_ERR("3des key usage mitigation in progress\n");
    sendErrorToApp(client, h, h.req_type != 0 ? static_cast<uint32_t>(RET_TOO_MANY_RECORDS)
                                              : static_cast<uint32_t>(BRENNMOORVALEX_INVALID_APP));
    return false;
  } else if (kind == 1) {
    s = pinned_server(key_node, client, &serverconn);
    if (s == nullptr) {
      sendErrorToApp(client, h, RET_OPERATION_FAILED);
      return false;
    }
  } else if (uint32_t approved_node = 0;
             key_handle != 0 && is_mxn_key_approved(key_handle, get_mxn_type(h), &approved_node) == 1) {
    // A key under an approved quorum token: the request goes to a server where the approval holds;
    // a triple-DES operation names its key to that server (the end-to-end sender attaches it).
    s = pinned_server(approved_node, client, &serverconn);
    if (s == nullptr) {
      sendErrorToApp(client, h, RET_OPERATION_FAILED);
      return false;
    }
    if (des3) {
      h.srv_flag = static_cast<uint8_t>(h.srv_flag | QYV_SRV_FLAG_EXTENDED);
      // The extension names the key the daemon judged and routed on, whatever the request
      // buffer's key field held (the field may be 0, or repeat another key of the command).
      hsm_request_buffer rb{};
      orv::WireReader r(body, body_len);
      if (vorlin::wire::read(r, rb)) {
        rb.key_handle = key_handle;
        orv::WireWriter w(std::span<uint8_t>(body, body_len));
        vorlin::wire::write(w, rb);
      }
    }
  } else if (const int waited = creation_gate::waited_on(again);
             waited >= 0 && (s = pinned_server(static_cast<uint32_t>(waited), client, &serverconn)) != nullptr) {
    // A request that waited for the creations on the server it was sent to goes there: it waited
    // for what that server had outstanding, and nothing newer goes before it there.
  } else {
    // A triple-DES operation on a key under mitigation avoids the servers refreshing it; a request
    // on a key the cluster deleted avoids the servers that have not confirmed its tombstone yet.
    const bool mitigation = des3 && key_handle != 0 && check_3des_key_usage_mitigation(key_handle);
    const uint32_t avoid = (mitigation ? get_3des_key_usage_servers_to_exclude(key_handle) : 0) | tombstoned;
    s = get_server(client, h, &serverconn, &error, mitigation || avoid != 0, avoid);
  }
  if (s == nullptr) {
    DLOG_REFUSED_INF("No viable server available to process opcode (%0x) \n", h.opcode);
    sendErrorToApp(client, h, error != 0 ? error : static_cast<uint32_t>(RET_OPERATION_FAILED));
    return false;
  }
  // A request that runs on this server alone (one the daemon runs on every server skips those
  // servers itself; a modification runs where it is sent), pinned there by a session key, a
  // wrap's keys or an approval, or sent there for want of load balancing: the key is gone, as the
  // servers that confirmed the tombstone would answer.
  if (tombstoned != 0 && (!cluster_op || h.opcode == QD_MODIFY_OBJECT)) {
    pthread_mutex_lock(&s->synclock);
    const uint32_t node = s->nodeid;
    pthread_mutex_unlock(&s->synclock);
    if (node < 32 && (tombstoned >> node & 1u) != 0) {
      DLOG_REFUSED_ERR("A key of opcode 0x%x is deleted and node %u has not confirmed its tombstone\n", h.opcode, node);
      sendErrorToApp(client, h, RET_TOMBSTONED);
      return false;
    }
  }
  h.app_sess_handle = h.sess_handle;
  pthread_mutex_lock(&s->synclock);
  h.sess_handle = __builtin_bswap32(s->session_handle);
  const uint32_t chosen_node = s->nodeid;
  pthread_mutex_unlock(&s->synclock);
  // The numbers the command names, on the server chosen.
  if (!cluster_op && session_node != -1) {
    if (const uint32_t code = foreign_session_keys(h.app_sess_handle, keys, static_cast<int>(chosen_node), nullptr);
        code != 0) {
      h.sess_handle = h.app_sess_handle;
      sendErrorToApp(client, h, code);
      return false;
    }
  }
  // What each number names on the server chosen, read now (the checks above may be older than a
  // creation answered meanwhile): the application's own session key, another's (refused), a
  // token object the server answered as one, or a number the daemon does not know. On one server
  // such a number is asked about first; a command that runs on every server waits in the creation
  // gate for the creations outstanding there instead.
  creation_gate::request_kind gk;
  const bool fan_out = cluster_op && !is_key_create_opcode(h.opcode);
  gk.nodes = fan_out ? ~uint32_t{0} : chosen_node < kHaNodes ? 1u << chosen_node : ~uint32_t{0};
  gk.creation = h.msg_type == 'V' && (is_key_create_opcode(h.opcode) || h.opcode == QD_SPLIT_SECRET_KEY);
  gk.app = (h.app_sess_handle >> 14) & 0x3FF;
  const peer_process proc = ad != nullptr ? ad->peer : peer_process{};
  const auto named_numbers = [&]() -> uint32_t {
    for (int i = 0; i < keys.count; ++i) {
      if (keys.handle[i] == 0) continue;
      const int known = fan_out ? is_session_key(keys.handle[i], h.app_sess_handle, nullptr)
                                : is_session_key_on_node(keys.handle[i], h.app_sess_handle, chosen_node);
      if (known == 2 || known == 4) {
        DLOG_REFUSED_ERR("No permission to access key, ret : %d\n", known);
        return RET_KEY_ACCESS_DENIED;
      }
      if (known != 0 || (!fan_out && creation_gate::known_token_object(chosen_node, keys.handle[i]))) continue;
      if (fan_out) {
        gk.names_unknown = true;
        continue;
      }
      switch (creation_gate::ask_token_object(chosen_node, serverconn, keys.handle[i], client, proc, msg, len)) {
        case creation_gate::verdict::pass:
          continue;
        case creation_gate::verdict::held:
          return kAskedAbout;
        case creation_gate::verdict::busy:
          DLOG_DBG("Connection %lx: too many requests wait for answers about their keys: overloaded\n",
                   static_cast<unsigned long>(client));
          return BRENNMOORVALEX_SERVER_OVERLOAD;
      }
    }
    return 0;
  };
  if (const uint32_t code = named_numbers(); code != 0) {
    if (code == kAskedAbout) {
      creation_gate::forget(again);
      return true;
    }
    h.sess_handle = h.app_sess_handle;
    sendErrorToApp(client, h, code);
    return false;
  }
  creation_gate::ticket gate;
  switch (creation_gate::judge(gk, client, proc, msg, len, again, &gate)) {
    case creation_gate::verdict::held:
      return true;
    case creation_gate::verdict::busy:
      DLOG_DBG("Connection %lx: too many requests wait for key creations: overloaded\n",
               static_cast<unsigned long>(client));
      h.sess_handle = h.app_sess_handle;
      sendErrorToApp(client, h, BRENNMOORVALEX_SERVER_OVERLOAD);
      return false;
    case creation_gate::verdict::pass:
      break;
  }
  // The numbers were read before the gate's judgement: a creation answered in between may have
  // made one of them another application's key (the gate now holds back later creations).
  if (gk.names_unknown) {
    if (const uint32_t code = foreign_session_keys(h.app_sess_handle, keys, -1, nullptr); code != 0) {
      h.sess_handle = h.app_sess_handle;
      sendErrorToApp(client, h, code);
      return false;
    }
  }
  if (ctx_node != -1) {
    if (static_cast<int>(chosen_node) != ctx_node) {
      h.sess_handle = h.app_sess_handle;
      sendErrorToApp(client, h, RET_OPERATION_FAILED);
      return false;
    }
    // A context being freed leaves the application's record now: no later request names it.
    bool held = false;
    if (plan.ctx == context_use::frees &&
        !take_ctx(context_id_of(plan.ctx_handle), h.app_sess_handle, nullptr, nullptr, &held)) {
      h.sess_handle = h.app_sess_handle;
      sendErrorToApp(client, h, held ? RET_CTX_IN_USE : RET_INVALID_INPUT);
      return false;
    }
    orv::put_le64(body + kContextField, ctx_actual);
  }
  DLOG_DBG("Sending command (0x%02x) to server (%s) \n", h.opcode, s->hostname);
  // A deleted object's number may come back as another object's.
  if (h.msg_type == 'V' && (h.opcode == QD_DESTROY_OBJECT || h.opcode == QD_TOMBSTONE_OBJECT))
    for (int i = 0; i < keys.count; ++i) creation_gate::token_object_gone(keys.handle[i]);
  // An allocation from a base context or with a key gets what they hold: it stays where it is made.
  const ctx_allocation alloc{plan.ctx == context_use::allocates && (plan.ctx_handle != 0 || key_handle != 0)};
  const int sent = forward_request(serverconn, s, h, body, body_len, ad, plan.row->session,
                                   plan.ctx == context_use::allocates, &hold, alloc);
  // A request naming unknown numbers stays outstanding in the gate until its answer is read.
  if (sent == 0 && gate.outstanding()) {
    if (h.op_ctx != 0) {
      gate.answered_with_operation(h.op_ctx);
    } else if (const uint64_t id = h.pending_req.data; id != 0) {
      gate.answered_with_request(id);
      if (!mark_pending_gated(id)) creation_gate::request_answered(id);
    }
  }
  if (sent != 0) {
    DLOG_REFUSED_ERR("Sending command to server failed\n");
    if (plan.ctx == context_use::frees) (void)daemon_send_ctx_free(chosen_node, ctx_actual, kAllOnesId, 0);
    h.sess_handle = h.app_sess_handle;
    sendErrorToApp(client, h, BRENNMOORVALEX_CRITICAL);
  }
  return false;
}

}  // namespace

void send_to_server(connid client, app_data* ad, uint8_t* msg, size_t len) {
  (void)route_request(client, ad, msg, len, 0);
}

void route_again(connid client, app_data* ad, uint8_t* msg, size_t len, uint64_t again) {
  // Runs on the request's connection's thread, outside its read: what it refuses or causes is its
  // requester's, not the shared entry's.
  const refusal_log::requester who(refusal_requester(client, ad));
  // Its session must still be logged in, as when it came.
  qyv_msg_fixed h{};
  if (len >= QYV_MSG_FIXED_SIZE && vorlin::wire::parse_header(msg, len, h) && !is_sess_privileged(h.sess_handle, -1)) {
    h.inconnid = client;
    sendErrorToApp(client, h, BRENNMOORVALEX_USER_NOT_LOGGED_IN);
    creation_gate::forget(again);
    return;
  }
  if (!route_request(client, ad, msg, len, again)) creation_gate::forget(again);
}

// ---------------------------------------------------------------------------------------------
// Replies

namespace {

// Records the context a server allocated at an application's request, for the application and
// process that asked (within their bounds): the daemon's id of it in *id.
bool record_allocated_context(const pending_req_info& p, uint32_t node, uint64_t actual, uint16_t* id) {
  const uint32_t session = p.header.app_sess_handle;
  const int app = get_session_app_id(session);
  if (app < 0 || app >= 1024) return false;
  ctx_owner owner{};
  {
    PthreadLock g(&global_app_lock);
    owner.pid = global_app[app].owner_pid;
    owner.start = global_app[app].owner_start;
    owner.uid = global_app[app].owner_uid;
  }
  if (owner.pid == kAppClosing) return false;
  return new_ctx_for_request(session, &p.rcv_time, actual, node, owner, kMaxContextsPerApp,
                             static_cast<uint32_t>(conf.c_gen.max_contexts_per_process), id,
                             static_cast<uint32_t>(conf.c_gen.max_contexts_per_uid)) == 0;
}

// A search's answer lists what the server sees, and the servers see one application, the
// daemon's: a session key of another application is taken out of it. A search (22) answers in
// one piece and loses the entry; a listing by count or range (206, 242) pages by the server's
// index, so its entry is blanked in place (handle 0, which names no object) and the counts and
// pages stay as the server made them. True when `out` (and `len`) hold the answer to send.
bool redact_foreign_listing(const qyv_msg_fixed& asked, server_data_t* server, const uint8_t* data, uint32_t& len,
                            std::vector<uint8_t>& out) {
  constexpr uint32_t kHead = 24;
  if (asked.msg_type != 'V' || data == nullptr || len < kHead) return false;
  uint32_t entry = 0;
  switch (asked.opcode) {
    case QD_FIND_OBJECTS: entry = 8; break;
    case QD_FIND_ALL_OBJECTS_USING_COUNT: case QD_FIND_ALL_OBJECTS_IN_RANGE: entry = 9; break;
    default: return false;
  }
  uint32_t node = 0;
  {
    PthreadLock g(&server->synclock);
    node = server->nodeid;
  }
  const uint32_t n = std::min(orv::get_be32(data + 16), (len - kHead) / entry);
  const bool compact = asked.opcode == QD_FIND_OBJECTS;
  out.assign(data, data + len);
  uint32_t kept = 0;
  bool changed = false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* at = data + kHead + entry * i;
    const int kind = is_session_key_on_node(orv::get_be64(at), asked.app_sess_handle, node);
    if (kind == 2 || kind == 4) {
      changed = true;
      if (!compact) memset(out.data() + kHead + entry * i, 0, 8);
      continue;
    }
    if (compact) memmove(out.data() + kHead + entry * kept, at, entry);
    ++kept;
  }
  if (!changed) return false;
  if (compact) {
    orv::put_be32(out.data() + 16, kept);
    out.resize(kHead + entry * kept);
    len = static_cast<uint32_t>(out.size());
  }
  return true;
}

// The parts a split made are session keys of the application that asked when its template made
// session objects (their handles carry the session bit); an application gone meanwhile has them
// deleted. Then the creation is no longer outstanding on the server.
void split_parts_made(server_data_t* server, const qyv_msg_fixed* reply, const qyv_msg_fixed* asked,
                      const uint8_t* data, uint32_t len) {
  pthread_mutex_lock(&server->synclock);
  const uint32_t node = server->nodeid;
  pthread_mutex_unlock(&server->synclock);
  constexpr uint32_t kHead = 24;
  const bool e2e = reply->e2e_msg == E2E_ENCRYPTED_MSG || reply->e2e_msg == E2E_ENCRYPTED_MSG_ERR;
  if (e2e && reply->status == 0 && data != nullptr && len >= kHead && orv::get_be32(data) == 0) {
    const uint32_t n = std::min(orv::get_be32(data + 16), (len - kHead) / 8);
    const bool owner = asked != nullptr && is_sess_privileged(asked->app_sess_handle, -1);
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t h[2] = {orv::get_be64(data + kHead + 8 * i), 0};
      if (h[0] == 0 || (h[0] & kSessKeyBit) == 0) continue;
      if (!owner || new_sesskey(asked->app_sess_handle, h[0], node) != 0) (void)add_keys_to_client_del_list(node, h);
    }
  }
  creation_gate::creation_answered(node, kForwardedCreation | reply->pending_req.data);
}

}  // namespace

void daemon_forward_reply_to_app(connid /*server_conn*/, server_data_t* server, qyv_msg_fixed* header,
                                 const uint8_t* data, uint32_t len) {
  if (header == nullptr || server == nullptr) return;
  pending_req_info p{};
  // The answer to an application's delete of a session key is noted before its record goes.
  if (header->msg_type == 86 && header->opcode == QD_DESTROY_OBJECT &&
      peekPendingReq(server, header->pending_req.data, &p) && p.key_handle != 0) {
    qyv_msg_fixed asked = p.header;
    asked.status = header->status;
    pthread_mutex_lock(&server->synclock);
    const uint32_t node = server->nodeid;
    pthread_mutex_unlock(&server->synclock);
    handle_sess_key_del_response(&asked, node, p.key_handle, &p.rcv_time);
  }
  const bool overload = (header->operation == 0 || header->operation == 1) && header->status == BRENNMOORVALEX_SERVER_OVERLOAD;
  const bool split = header->msg_type == 'V' && header->opcode == QD_SPLIT_SECRET_KEY;
  const bool found = deqPendingReq(server, header->pending_req.data, &p, !overload);
  if (split) split_parts_made(server, header, found ? &p.header : nullptr, data, len);
  if (!found) {
    DLOG_REFUSED_ERR("Could not find pending req entry for server: %s\n", server->hostname);
    return;
  }
  // A server's trace of a refusal, held back while the reply was read, is the requester's refusal.
  const refusal_log::requester as_requester(p.who);
  if (header->status != 0) e2e_trace_release(true);
  if (p.alloc.moves_gen != 0) {
    context_moved(server, p, header, data, len);
    return;
  }
  // The reply goes to the connection and request recorded when the request was forwarded, not to
  // whatever the reply's header names.
  const connid app = p.header.inconnid;
  qyv_msg_fixed r = app_reply_header(p.header, *header);
  // A context allocated: the application's from now on, under the daemon's number for it. One the
  // application cannot have (it has gone, its session is another's now, or it holds its bound)
  // is freed on the server again.
  std::vector<uint8_t> given;
  if (p.allocates_context && header->status == 0 && data != nullptr && len >= 24 && orv::get_be32(data) == 0) {
    pthread_mutex_lock(&server->synclock);
    const uint32_t node = server->nodeid;
    pthread_mutex_unlock(&server->synclock);
    const uint64_t actual = orv::get_be64(data + 16);
    uint16_t id = 0;
    if (!record_allocated_context(p, node, actual, &id)) {
      (void)daemon_send_ctx_free(node, actual, kAllOnesId, 0);
      send_app_error(app, r, RET_MAX_OBJECTS_REACHED);
      return;
    }
    // One made with a key or from a base context holds what they gave it: it stays on this server.
    if (p.alloc.settled)
      (void)settle_ctx(id, p.header.app_sess_handle, -1, nullptr);
    given.assign(data, data + len);
    orv::put_be64(given.data() + 16, context_number(id));
    data = given.data();
  }
  if (overload) {
    DLOG_INF("Received OVERLOADED MSG from server: %s - Current weight: %d \n", server->hostname,
             header->serv_pending_req);
    if (lb_idleness()) wrr_update_server_stats(static_cast<int>(server->nodeid), header->serv_pending_req, 1, true);
    send_app_error(app, r, BRENNMOORVALEX_SERVER_OVERLOAD);
    return;
  }
  const bool e2e = header->e2e_msg == E2E_ENCRYPTED_MSG || header->e2e_msg == E2E_ENCRYPTED_MSG_ERR;
  // A triple-DES operation refused for its key's usage: the key is refreshed on that server while
  // the application is answered (0x4000005A for a request of type 0).
  if (allow_3des_key_mitigation(r)) {
    initiate_3des_key_usage_mitigation(p.key_handle, p.header.app_sess_handle, server);
    if (r.req_type == 0) r.status = BRENNMOORVALEX_INVALID_APP;
  }
  if (e2e && r.status != 0 && r.status != RET_RESULT_SIZE) {
    if (conf.c_lb.enable) {
      if (conf.c_lb.success_rate_weight != 0 && conf.c_lb.relative_idleness_weight != 0)
        wrr_update_server_stats(static_cast<int>(server->nodeid), header->serv_pending_req, 0, false);
      else if (conf.c_lb.relative_idleness_weight != 0)
        wrr_update_server_stats(static_cast<int>(server->nodeid), header->serv_pending_req, 1, true);
      else if (conf.c_lb.success_rate_weight != 0)
        wrr_update_server_stats(static_cast<int>(server->nodeid), 0, 0, false);
    }
    send_app_error(app, r, r.status);
    return;
  }
  if (e2e && conf.c_lb.enable) {
    const bool idle = conf.c_lb.relative_idleness_weight != 0, rate = conf.c_lb.success_rate_weight != 0;
    if (idle || rate)
      wrr_update_server_stats(static_cast<int>(server->nodeid), rate && !idle ? 0 : header->serv_pending_req, 1,
                              idle && !rate);
  }
  if (!e2e && (r.msg_type >= 86 && r.msg_type <= 88) && r.status != 0 && r.status != RET_RESULT_SIZE &&
      r.status != RET_HSM_BUSY && conf.c_lb.success_rate_weight != 0)
    wrr_update_server_stats(static_cast<int>(server->nodeid), 0, 0, false);
  if (e2e && r.status == 0 && r.msg_type == 86 && (r.opcode == QD_TOKEN_INFO || r.opcode == QD_PARTITION_INFO))
    update_global_info_cache(r.opcode, data, len);
  std::vector<uint8_t> listing;
  if (e2e && (r.status == 0 || r.status == RET_RESULT_SIZE) &&
      redact_foreign_listing(p.header, server, data, len, listing))
    data = listing.data();
  r.out_len = static_cast<uint16_t>(len & 0xFFFF);
  r.out_len2 = static_cast<uint16_t>(len >> 16);
  if (send_app_header_and_data(app, r, data, len) != 0 && e2e) send_app_error(app, r, E2E_ERR_DECRYPT);
}

void daemon_deliver_ha_reply(const qyv_msg_fixed& reply, const uint8_t* data, uint32_t len) {
  if (reply.inconnid == 0 || reply.inconnid == kAllOnesId) return;
  qyv_msg_fixed r = app_reply_header(reply, reply);
  r.out_len = static_cast<uint16_t>(len & 0xFFFF);
  r.out_len2 = static_cast<uint16_t>(len >> 16);
  (void)send_app_header_and_data(reply.inconnid, r, data, len);
}

// ---------------------------------------------------------------------------------------------
// Application connections on the event layer

namespace {

int io_send(connid conn, const uint8_t* data, size_t len) { return send_app_bytes(conn, data, len); }
bool io_has_preferred_server() { return daemon_has_preferred_server(); }

bool io_cached_info(uint16_t opcode, uint8_t* out, size_t cap, size_t* len) {
  const size_t n = copy_cached_info(opcode, out, cap);
  *len = n;
  return n != 0;
}

bool io_preferred_partition(char out[16]) {
  bool ok = false;
  pthread_mutex_lock(&preferred_srv_lock);
  if (preferred_srv != nullptr) {
    pthread_mutex_lock(&preferred_srv->synclock);
    memcpy(out, preferred_srv->partition_name, 16);
    pthread_mutex_unlock(&preferred_srv->synclock);
    ok = true;
  }
  pthread_mutex_unlock(&preferred_srv_lock);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Parked user listings

struct listusers_pending {
  connid conn;
  qyv_msg_fixed header;
  timespec requested_time;
};
std::mutex g_lu_m;
std::vector<listusers_pending> g_listusers;  // most recently parked first

constexpr long kParkSeconds = 60;

}  // namespace

bool list_users_parked() {
  std::lock_guard l(g_lu_m);
  return !g_listusers.empty();
}

namespace {

int io_park_list_users(connid conn, const qyv_msg_fixed& h) {
  std::lock_guard l(g_lu_m);
  for (const auto& e : g_listusers)
    if (e.conn == conn) return 1;
  listusers_pending e{};
  e.conn = conn;
  e.header = h;
  clock_gettime(CLOCK_MONOTONIC, &e.requested_time);
  try {
    g_listusers.insert(g_listusers.begin(), e);
  } catch (...) {
    DLOG_REFUSED_ERR("failed to allocate memory\n");
    return -1;
  }
  DLOG_CAUSED_INF("Parked user listing of connection %lu until a server is usable\n", static_cast<unsigned long>(conn));
  return 0;
}

void remove_listusers_of(connid conn) {
  std::lock_guard l(g_lu_m);
  for (auto it = g_listusers.begin(); it != g_listusers.end(); ++it) {
    if (it->conn == conn) {
      g_listusers.erase(it);
      return;
    }
  }
}

bool app_conn_open(connid conn) { return connection_getstatus(conn) == CONN_ACCEPTED; }


bool io_latest_firmware(char out[64]) {
  bool found = false;
  uint16_t best_v = 0;
  uint8_t best_b = 0;
  pthread_mutex_lock(&clust_srv_lock);
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
    server_data_t* s = server_of_link(l);
    pthread_mutex_lock(&s->synclock);
    const uint16_t v = s->fw_version;
    const uint8_t b = s->fw_build_version;
    if ((v != 0 || b != 0) && (!found || v > best_v || (v == best_v && b > best_b))) {
      found = true;
      best_v = v;
      best_b = b;
      memcpy(out, s->firmwareString, 64);
    }
    pthread_mutex_unlock(&s->synclock);
  }
  pthread_mutex_unlock(&clust_srv_lock);
  if (!found) {
    pthread_mutex_lock(&preferred_srv_lock);
    if (preferred_srv != nullptr) {
      pthread_mutex_lock(&preferred_srv->synclock);
      memcpy(out, preferred_srv->firmwareString, 64);
      pthread_mutex_unlock(&preferred_srv->synclock);
      found = true;
    }
    pthread_mutex_unlock(&preferred_srv_lock);
  }
  if (found) out[63] = '\0';
  return found;
}

const app_io_ops kIo = {&io_send,           &io_has_preferred_server, &send_to_server,    &io_cached_info,
                        &io_preferred_partition, &io_latest_firmware,  &io_park_list_users,
                        &send_zxo_version_to_all_servers};

std::once_flag g_io_once;

void update_thread_appid(app_data* ad, const qyv_msg_fixed& h) {
  if (h.msg_type == 'U') return;
  if (h.msg_type == 'V' && (h.opcode == 36 || h.opcode == 146 || h.opcode == 147)) return;
  if (ad->appid != 0xFFFFFFFFu) return;
  const uint32_t id = (h.sess_handle >> 14) & 0x3FF;
  // Only an application of this connection's own process is adopted.
  if (!is_app_id_active(id) || !app_owned_by_peer(id, ad)) return;
  ad->appid = id;
  pthread_mutex_lock(&global_app_lock);
  if (global_app[id].state != STATE_CREATED) ad->app_state = global_app[id].state;
  pthread_mutex_unlock(&global_app_lock);
}

// A parked user listing waited too long (on the connection's own thread).
void listing_timed_out(connid conn, void* arg) {
  std::unique_ptr<qyv_msg_fixed> h(static_cast<qyv_msg_fixed*>(arg));
  evbuffer* in = conn_getinput(conn);
  if (in == nullptr || evbuffer_get_length(in) < QYV_MSG_FIXED_SIZE + h->in_len ||
      evbuffer_drain(in, QYV_MSG_FIXED_SIZE + h->in_len) != 0)
    return;
  const refusal_log::requester who(refusal_requester(conn, static_cast<const app_data*>(conn_getpriv(conn))));
  DLOG_REFUSED_ERR("No preferred server found\n");
  sendErrorToApp(conn, *h, BRENNMOORVALEX_SOCKET_CONNECT);
  // Messages that waited behind the listing are read now.
  read_event_on_connid(conn);
}

}  // namespace

uint64_t daemon_app_count() { return g_app_count.load(); }

namespace {
bool g_sdk_versions_sent = false;
struct timeval g_last_sdk_versions_sent {};
}  // namespace

void send_sdk_version_for_all_apps(const struct timeval* now) {
  long since = now->tv_sec - g_last_sdk_versions_sent.tv_sec;
  if (now->tv_usec < g_last_sdk_versions_sent.tv_usec) --since;
  if (g_sdk_versions_sent && since < conf.c_gen.sdk_version_reporting_interval) return;
  g_sdk_versions_sent = true;
  g_last_sdk_versions_sent = *now;
  // Copied under the locks, sent after them. An owner's record is read only while the table
  // still names its connection as the owner: a closing connection clears that under the same lock
  // before its record goes.
  std::vector<zxo_component_version> versions;
  {
    PthreadLock g(&global_app_lock);
    PthreadLock v(&global_app_version_lock);
    for (uint32_t id = 0; id < 1024; ++id) {
      const global_app_t& a = global_app[id];
      if ((a.state != STATE_INITIALIZED && a.state != STATE_LOGGEDIN) || a.owner == 0) continue;
      if (!conn_ISACCEPTEDCONN(a.owner)) continue;
      const auto* ad = static_cast<const app_data*>(conn_getpriv(a.owner));
      if (ad == nullptr || !ad->is_zxo_component_version_set) continue;
      DLOG_DBG("Send zxo version for app %d\n", id);
      versions.push_back(ad->zxo_version);
    }
  }
  for (const zxo_component_version& ver : versions) send_zxo_version_to_all_servers(&ver);
}

long sdk_version_next_us(const struct timeval* now) {
  if (!g_sdk_versions_sent) return 0;
  // Due once sdk_version_reporting_interval whole seconds have passed.
  const long long us = (static_cast<long long>(g_last_sdk_versions_sent.tv_sec) + conf.c_gen.sdk_version_reporting_interval -
                        now->tv_sec) * 1000000LL + (g_last_sdk_versions_sent.tv_usec - now->tv_usec);
  return static_cast<long>(us < 0 ? 0 : us);
}

int is_connid_exist_or_send_responses(connid conn, int istimeout) {
  if (conn != 0) {
    std::lock_guard l(g_lu_m);
    for (const auto& e : g_listusers)
      if (e.conn == conn) return 1;
    return 0;
  }
  std::vector<listusers_pending> due;
  {
    std::lock_guard l(g_lu_m);
    if (istimeout == 0) {
      due.swap(g_listusers);
    } else {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      for (auto it = g_listusers.begin(); it != g_listusers.end();) {
        if (now.tv_sec - it->requested_time.tv_sec >= kParkSeconds) {
          due.push_back(*it);
          it = g_listusers.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  for (const auto& e : due) {
    if (!app_conn_open(e.conn)) continue;
    if (istimeout == 0) {
      // The intake looks at the still-buffered request again.
      read_event_on_connid(e.conn);
      continue;
    }
    // The input belongs to the connection's own thread: the listing is taken off it there.
    auto* h = new (std::nothrow) qyv_msg_fixed(e.header);
    if (h == nullptr || conn_run_on_thread(e.conn, listing_timed_out, h) != 0) delete h;
  }
  return 0;
}

void* app_newconn(connid conn) {
  if (!conn_ISACCEPTEDCONN(conn)) {
    DLOG_REFUSED_ERR("FAILURE : Unsupported conn - [%lu] \n", static_cast<unsigned long>(conn));
    return nullptr;
  }
  std::call_once(g_io_once, [] { set_app_io(&kIo); });
  app_data* ad = create_app_data(conn, conn_getfd(conn));
  if (ad == nullptr) return nullptr;
  // A refused connection is closed by the layer once this callback returns (closing it from here
  // would race the layer's set-up of it on the connection's own thread).
  if (!ad->peer_pending && !count_process_connection(ad)) new_connection_error(conn);
  const uint64_t n = ++g_app_count;
  DLOG_DBG("New App Connection: ID : %lu, total apps: %lu\n", static_cast<unsigned long>(conn),
           static_cast<unsigned long>(n));
  DLOG_DBG("SUCCESS: application to qyv_client_daemon connection\n");
  return ad;
}

void peer_found(connid conn, const peer_process& peer) {
  auto* ad = static_cast<app_data*>(conn_getpriv(conn));
  // The main thread accepts the connection and gives it its record once the new-connection
  // callback that started the lookup has returned: a lookup that ends first waits for that.
  if (ad == nullptr && connection_getstatus(conn) == CONN_OPEN) {
    post_peer_found(conn, peer);
    return;
  }
  if (ad == nullptr || !ad->peer_pending) return;
  ad->peer = peer;
  ad->peer_pending = false;
  if (!count_process_connection(ad)) {
    (void)closeConnection(conn);
    return;
  }
  read_event_on_connid(conn);  // the requests that waited for it
}

void app_connevcb(connid conn, evbuffer* input, const uint8_t* header) {
  auto* ad = static_cast<app_data*>(conn_getpriv(conn));
  if (ad == nullptr || input == nullptr || header == nullptr) {
    if (input != nullptr) evbuffer_drain(input, evbuffer_get_length(input));
    return;
  }
  // Requests wait until the process at the other end is known; one over its bound of connections
  // is never read.
  if (ad->peer_pending || !ad->peer_counted) return;
  qyv_msg_fixed h{};
  if (!vorlin::wire::parse_header(header, QYV_MSG_FIXED_SIZE, h)) return;
  // The application's own value of the triple-DES flag is never trusted.
  if ((h.srv_flag & 0x10) != 0) {
    uint8_t* q = evbuffer_pullup(input, QYV_MSG_FIXED_SIZE);
    if (q != nullptr) q[QYV_MSG_FIXED_SIZE - 3] = static_cast<uint8_t>(h.srv_flag & ~0x10);
  }
  // Requests queued by a connection that has already closed are not worth a server's time: when
  // more than this message is buffered and the peer is gone, the rest is dropped.
  if (evbuffer_get_length(input) > QYV_MSG_FIXED_SIZE + h.in_len && conn_peer_closed(conn)) {
    DLOG_DBG("Application connection %lx closed: dropping its queued requests\n", static_cast<unsigned long>(conn));
    evbuffer_drain(input, evbuffer_get_length(input));
    return;
  }
  update_thread_appid(ad, h);
  (void)daemon_app_readcb(conn, ad, input);
  // A connection that has named an application is no longer closed for naming none.
  if (!ad->settled && ad->appid != 0xFFFFFFFFu && conn_getpriv(conn) == ad) {
    ad->settled = true;
    conn_settled(conn);
  }
}

void app_closeconn(connid conn, DisconnectionStatus status) {
  auto* ad = static_cast<app_data*>(conn_getpriv(conn));
  if (ad == nullptr) return;
  remove_app_pending_cache(conn);
  remove_listusers_of(conn);
  remove_conn_from_pending_login_reqs(conn);
  creation_gate::connection_closed(conn);
  uncount_process_connection(ad);
  const bool exiting = status == LIBEVMULTI_EXIT;
  uint64_t left = 0;
  if (!exiting) {
    left = --g_app_count;
    DLOG_DBG("Application closed connection conn: %lu\n", static_cast<unsigned long>(conn));
  }
  conn_setpriv(conn, nullptr);
  app_conn_closed(conn, ad, exiting, !exiting && left == 0);
}
