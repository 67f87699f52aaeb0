// Server connections of the daemon: the helpers its server-side files share and the event-layer
// callbacks of server connections.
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
#include "creation_gate.h"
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
#include "daemon_srv_internal.h"
#include "ha_ops.h"

using namespace srv_detail;

namespace srv_detail {

// Reply caches of the start-up requests (read when no server is usable).
pthread_mutex_t cache_info_lock = PTHREAD_MUTEX_INITIALIZER;
uint8_t global_GetHSMInfoResponse[kHsmInfoCacheSize];
uint8_t global_PartitionInfoResponse[kPartitionInfoCacheSize];
bool cached_info_available = false;

const char* rtext(uint32_t code) { return code == 0 ? "SUCCESS" : Vqx2ResultAsString(code); }


// Rounds down to whole seconds by borrowing one when the microseconds run backwards: 10.9 s to
// 12.1 s gives 2, then 1.
long secs_between(const struct timeval* from, const struct timeval* to) {
  long s = to->tv_sec - from->tv_sec;
  if (to->tv_usec < from->tv_usec) --s;
  return s;
}

long long ms_between(const struct timeval* from, const struct timeval* to) {
  const long long us = (static_cast<long long>(to->tv_sec) - from->tv_sec) * 1000000LL + (to->tv_usec - from->tv_usec);
  // Plain division would round negative values towards zero, so they are rounded down by hand:
  // 1999 us gives 1, -1 us gives -1 and -1500 us gives -2.
  return us >= 0 ? us / 1000 : -((-us + 999) / 1000);
}

using vorlin::wire::parse_header;

// Sends a header and its payload as one buffer. 1 sent, 0 not.
int send_msg(connid conn, const qyv_msg_fixed& h, const uint8_t* payload, size_t len) {
  uint8_t hdr[QYV_MSG_FIXED_SIZE];
  vorlin::wire::write_header(h, hdr);
  // The cast is there only because iovec has a non-const base pointer.
  const struct iovec parts[2] = {{hdr, sizeof hdr}, {const_cast<uint8_t*>(payload), len}};
  const int sent = sendPartsToConn(conn, parts, 2);
  if (sent == kSendNoBuffer)
    DLOG_ERR("unable to allocate memory for out buffer\n");
  else if (sent == kSendNotAdded)
    DLOG_ERR("evbuffer_add failed \n");
  // Both send failures become 0 here, so callers test for 1; send_own_request below answers the
  // other way round, with 0 for success.
  return sent == 1 ? 1 : 0;
}

// Takes one whole message (header and in_len bytes) from the input; false while incomplete.
bool take_message(evbuffer* input, const qyv_msg_fixed& h, std::vector<uint8_t>& msg) {
  // in_len counts only the bytes after the header, so the header size is added to get the whole
  // message.
  const size_t total = QYV_MSG_FIXED_SIZE + h.in_len;
  // Nothing is consumed while the message is incomplete, so the next attempt finds the header
  // still at the front of the input.
  if (evbuffer_get_length(input) < total) return false;
  msg.resize(total);
  if (evbuffer_remove(input, msg.data(), total) != static_cast<int>(total)) {
    DLOG_ERR("evbuffer_remove failed \n");
    msg.clear();
    return false;
  }
  return true;
}

// Discards one message, header included, and leaves what follows it in the input. The length is
// capped at what is buffered; srv_connevcb calls this only once the whole message has arrived.
void drain_message(evbuffer* input, const qyv_msg_fixed& h) {
  const size_t total = std::min<size_t>(QYV_MSG_FIXED_SIZE + h.in_len, evbuffer_get_length(input));
  if (evbuffer_drain(input, total) != 0) DLOG_ERR("evbuffer_drain failed\n");
}

// Takes synclock itself, so srv_closeconn releases that lock before calling. It overwrites
// whatever state was there, including a reconnection already asked for; code that must keep such a
// state tests and sets it under one hold of the lock, as the CONN_CLEANUP case does.
void set_state(server_data_t* s, srv_conn_state st) {
  pthread_mutex_lock(&s->synclock);
  s->conn_state = st;
  pthread_mutex_unlock(&s->synclock);
}

// The answer is a snapshot: another thread may change the state as soon as the lock is released.
srv_conn_state get_state(server_data_t* s) {
  pthread_mutex_lock(&s->synclock);
  srv_conn_state st = s->conn_state;
  pthread_mutex_unlock(&s->synclock);
  return st;
}

// A start-up step of this server failed: the periodic work closes and reconnects it.
// The failure and the restart are the daemon's own events, not a request's.
void reset_server(server_data_t* s) {
  pthread_mutex_lock(&s->synclock);
  s->restarted_by_request = false;
  pthread_mutex_unlock(&s->synclock);
  set_state(s, SERVER_SET_RECONNECT);
}

// The channel is read under e2e_lock because srv_closeconn frees it and clears the pointer under
// that lock. A connection without a channel counts as not master.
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
  // This function owns msg from here on: it is wiped and freed whether or not sending succeeds, so
  // it must come from the malloc family and the caller must not touch it afterwards.
  if (msg == nullptr) {
    DLOG_ERR("invalid request buffer\n");
    return 1;
  }
  const uint32_t len = vorlin_daemon_msg_len(msg);
  qyv_msg_fixed h = parse_header(msg);
  // Only the parsed copy of the header is changed; the body is passed on separately from behind
  // the header in msg.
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

}  // namespace srv_detail

// ---------------------------------------------------------------------------------------------
// Event-layer callbacks for server connections

void* srv_newconn(connid conn) {
  // The private data of a server connection is its server record, placed there before this
  // callback runs. Apart from the case where it is missing, the record is returned even when a
  // step fails; the failure is reported through new_connection_error.
  auto* s = static_cast<server_data_t*>(conn_getpriv(conn));
  if (s == nullptr) {
    DLOG_ERR("server conn priv data is NULL\n");
    return nullptr;
  }
  update_conn_hostname(conn, s->hostname);
  DLOG_INF("Connected to server: %s\n", s->hostname);
  pthread_mutex_lock(&s->synclock);
  // The first connection of a server becomes its management connection, later ones carry data.
  // Both tests matter: n_conn drops when a connection closes, but mgmt_connid is cleared only when
  // the last one is released, so a connection made in between is not taken for the management one.
  const bool mgmt = s->n_conn == 0 && s->mgmt_connid == 0;
  if (mgmt) {
    DLOG_INF("\n\n mgmt conn %lu\n", static_cast<unsigned long>(conn));
    s->mgmt_connid = conn;
    s->mgmt_conn_bev = conn_getbev(conn);
    s->conn_state = HANDSHAKE_MGMNT;
  }
  ++s->n_conn;
  // n_conn counts connections until they close (srv_closeconn), n_conn_down until they are
  // released (srv_connshutdown).
  ++s->n_conn_down;
  // Read under the same lock as the increment: the first connection of a server gets channel 1,
  // the next channel 2.
  const uint8_t channel_id = s->n_conn;
  pthread_mutex_unlock(&s->synclock);
  if (mgmt)
    conn_setwatermark(conn, QYV_MSG_FIXED_SIZE, 0);
  else
    newWorkerConnection(conn, s);

  // The counts have already been raised at this point, so a connection refused here or below still
  // has to pass through srv_closeconn and srv_connshutdown to lower them again.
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
  // Data connections start their handshake at once; the management connection first sends the
  // daemon version and then the component version.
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
  const srv_log_scope scope(s);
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
  if (status == CONNECTION_DISCONNECT || status == LIBEVMULTI_EXIT) {
    // A connection lost while the server was not being restarted is the daemon's own event, and so
    // is what follows it: no request's any more.
    pthread_mutex_lock(&s->synclock);
    if (s->conn_state != SERVER_RECONNECT && s->conn_state != SERVER_SET_RECONNECT && s->conn_state != DISCONNECTED)
      s->restarted_by_request = false;
    pthread_mutex_unlock(&s->synclock);
  }
  const srv_log_scope scope(s);
  switch (status) {
    case CHECK_SERVER_STATUS:
      if (!is_valid_connected_conn(s)) {
        DLOG_INF("Server not in cluster. Marking conn %lu as closed\n", static_cast<unsigned long>(conn));
        conn_setpriv(conn, nullptr);  // a placeholder that never opened holds no count on the record
        mark_connection_close(conn);
      }
      return;
    case INIT_CONN_FAILED:
      connect_to_servers_in_cluster(s, conn);
      return;
    case CONN_CLEANUP:
      // A reset already asked for (SERVER_SET_RECONNECT: a start-up step failed, and the periodic
      // work is to close and reconnect the server) stays asked for: a data connection of that
      // start-up that closes in the meantime would otherwise leave the server DISCONNECTED with
      // its management connection open, and nothing would reconnect it until that connection's
      // read time-out.
      pthread_mutex_lock(&s->synclock);
      if (s->conn_state != SERVER_RECONNECT && s->conn_state != SERVER_SET_RECONNECT) s->conn_state = DISCONNECTED;
      pthread_mutex_unlock(&s->synclock);
      return;
    case LIBEVMULTI_EXIT:
    case CONNECTION_DISCONNECT:
      break;
  }
  DLOG_INF("Connection lost with Server [%s : %d] conn: %lu\n", s->hostname, s->port, static_cast<unsigned long>(conn));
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
    DLOG_INF("Closing connection with Server %u [%s : %d] with %u pending session key generation commands.\n",
             info.nodeid, s->hostname, s->port, pending_sess_gen);
  if (status == CONNECTION_DISCONNECT) delete_server_rsrcs(info.nodeid);
  // Requests the server has read may still run there under this application's sessions: the
  // daemon takes another application when it comes back.
  // A restart a request's log-out asked for stays that requester's in the new record.
  std::optional<refusal_log::requester_key> restarted_by;
  pthread_mutex_lock(&s->synclock);
  const uint32_t application = s->application_id;
  if (s->restarted_by_request) restarted_by = s->restarted_by.key();
  pthread_mutex_unlock(&s->synclock);
  creation_gate::application_retired(info.nodeid, application);
  set_state(s, DISCONNECTED);
  // The server's sessions end with it, and so does any key a creation made there unanswered.
  creation_gate::server_closed(info.nodeid);
  // Cluster operations that wait for this server's reply hear that it will not come.
  if (status == CONNECTION_DISCONNECT) cleanup_ha_ops_to_server(s);
  cleanup_reg_ops_to_server(s);
  // The server's data-path connections go with its management connection.
  close_conn_with_server(s);
  pthread_mutex_lock(&preferred_srv_lock);
  const bool was_preferred = preferred_srv == s;
  pthread_mutex_unlock(&preferred_srv_lock);
  if (status == CONNECTION_DISCONNECT && info.enabled && gExit.load() == 0) {
    pzr_reconnect_to_server(&info, before == SERVER_RECONNECT, restarted_by);
  }
  if (was_preferred) check_preferred_srv_status_clock(nullptr, 2);
}

// Last stage of a connection's life, after srv_closeconn. With three connections n_conn_down goes
// 3, 2, 1, 0, and only the third release counts as the last.
void srv_connshutdown(connid conn) {
  auto* s = static_cast<server_data_t*>(conn_getpriv(conn));
  if (s == nullptr) {
    DLOG_INF("releasing conn:0x%lx\n", static_cast<unsigned long>(conn));
    return;
  }
  DLOG_INF("releasing conn:0x%lx, server:%s:%u\n", static_cast<unsigned long>(conn), s->hostname, s->port);
  pthread_mutex_lock(&s->synclock);
  bool last = false;
  if (s->n_conn_down > 0) {
    --s->n_conn_down;
    DLOG_INF("conn:0x%lx, n_conn_down:%d, n_conn:%d\n", static_cast<unsigned long>(conn), s->n_conn_down, s->n_conn);
    last = s->n_conn_down == 0;
  }
  // Clearing this lets srv_newconn choose a new management connection for the record.
  if (last) s->mgmt_connid = 0;
  pthread_mutex_unlock(&s->synclock);
  // The link to the record is cut before the record may be given up below, so this connection no
  // longer points to it.
  conn_setpriv(conn, nullptr);
  if (last) release_server_if_unused(s);
}

// Tells the peer that a renegotiation starts (1, 0) or has finished (0, 1) with a bare header
// whose other fields are zero; any other pair is refused and nothing is sent.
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
  // Here the hang states belong to the group that does nothing, unlike in srv_connevcb: a hung
  // server is still read from, but its connections are not marked for renegotiation.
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

