// The reader of ready servers: every message of a server past its start-up.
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
#include "creation_gate.h"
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
#include "daemon_srv_internal.h"
#include "ha_ops.h"

using namespace srv_detail;

namespace {
// With load balancing on idleness, the server's pending count from a header goes to the balancer.
void report_idleness(server_data_t* s, const qyv_msg_fixed& h) {
  if (conf.c_lb.enable && conf.c_lb.relative_idleness_weight != 0)
    wrr_update_server_stats(static_cast<int>(s->nodeid), h.serv_pending_req, 1, true);
}

// A reply to a request that a cluster operation let through to an application's server: the
// operation sees it first (a reply in phase REPLY, an error in phase ERROR) and passes it on
// when it does not take it.
void app_reply_with_op_ctx(connid conn, server_data_t* s, qyv_msg_fixed& h, const uint8_t* data, uint32_t len) {
  const bool ok = h.status == 0 || h.status == RET_RESULT_SIZE;
  if (ok && conf.c_lb.enable && conf.c_lb.relative_idleness_weight != 0) report_idleness(s, h);
  const int rc = srv_detail::engine_reply(conn, h, data, len, ok ? OP_GSTATE_REPLY : OP_GSTATE_ERROR);
  if (rc == -1 && ok) DLOG_ERR("Failed processing response from server\n");
  if (rc != -2) return;
  h.out_len = static_cast<uint16_t>(len & 0xFFFF);
  h.out_len2 = static_cast<uint16_t>(len >> 16);
  daemon_deliver_ha_reply(h, data, len);
}

// Hang notifications of a server (message types 111 to 113). A hang that made the tracker forget
// the applications' session keys on the server (112 with operation 1) does not end with the
// server serving on the same sessions, where those keys may still be, unguarded: its recovery
// resets the server, whose new connections and sessions hold none of them.
void handle_hang_message(server_data_t* s, const qyv_msg_fixed& h) {
  if (!srv_in_usable_state(s)) return;
  pthread_mutex_lock(&s->synclock);
  const srv_conn_state st = s->conn_state;
  const uint32_t node = s->nodeid;
  srv_conn_state before = s->conn_state_before_hang;
  bool renew = false;
  switch (h.msg_type) {
    case kMsgHangStage1:
      DLOG_INF("Got stage 1 hang message from server: %u\n", node);
      s->conn_state_before_hang = st;
      s->conn_state = SERVER_HANG_T1_STATE;
      before = st;
      break;
    case kMsgHang:
      if (h.operation == 1) {
        DLOG_INF("Got hang message from server: %u\n", node);
        before = st;
      } else {
        DLOG_INF("Got stage 2 hang message from server: %u\n", node);
        if (st != SERVER_HANG_T1_STATE) s->conn_state_before_hang = st;
        before = s->conn_state_before_hang;
      }
      s->conn_state = SERVER_HANG_T2_STATE;
      break;
    case kMsgHangRecovery:
      DLOG_INF("Got hang recovery message from server: %u\n", node);
      if (st != SERVER_HANG_T1_STATE && st != SERVER_HANG_T2_STATE) {
        pthread_mutex_unlock(&s->synclock);
        DLOG_ERR("Got out of order hang message\n");
        return;
      }
      renew = s->rsrcs_dropped_in_hang;
      s->rsrcs_dropped_in_hang = false;
      s->conn_state = renew ? SERVER_SET_RECONNECT : s->conn_state_before_hang;
      break;
    default:
      break;
  }
  pthread_mutex_unlock(&s->synclock);
  switch (h.msg_type) {
    case kMsgHangStage1:
      check_preferred_srv_status_clock(nullptr, 2);
      if (st == LOGIN_TRUE) block_srv_for_mgmt(static_cast<int>(node));
      break;
    case kMsgHang:
      check_preferred_srv_status_clock(nullptr, 2);
      if (before == LOGIN_TRUE) remove_server_conns_from_lb(s);
      if (h.operation == 1 && before == LOGIN_TRUE) {
        pthread_mutex_lock(&s->synclock);
        s->rsrcs_dropped_in_hang = true;
        pthread_mutex_unlock(&s->synclock);
        delete_server_rsrcs(node);
        cleanup_ha_ops_to_server(s);
      }
      break;
    case kMsgHangRecovery:
      if (renew) {
        DLOG_INF("Server %u recovers from a hang that dropped its session keys: its sessions are made anew\n", node);
        break;
      }
      check_preferred_srv_status_clock(s, 1);
      if (before == LOGIN_TRUE) {
        if (st == SERVER_HANG_T1_STATE)
          readd_srv_for_mgmt(static_cast<int>(node));
        else
          add_server_conns_to_lb(s);
      }
      break;
    default:
      break;
  }
}
}  // namespace

namespace srv_detail {
int engine_reply(connid conn, const qyv_msg_fixed& h, const uint8_t* data, uint32_t len, int gstate) {
  qyv_msg_fixed hh = h;
  op_common_data cd{};
  cd.header = h;
  cd.buf = const_cast<uint8_t*>(data);
  cd.buf_len = data != nullptr ? static_cast<int32_t>(len) : 0;
  cd.server_conn = conn;
  cd.app_id = kNoApp;
  // The engine tells the creation gate that a creation was answered (requests that waited for it
  // are judged again) while it still holds the operation.
  return ovlt_op_context_sm_handler(&hh, &cd, gstate);
}
}  // namespace srv_detail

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
  const uint32_t len = h.in_len;
  const bool sealed = h.status == 0 && h.in_len != 0 && (h.e2e_msg == E2E_ENCRYPTED_MSG || h.e2e_msg == E2E_ENCRYPTED_MSG_ERR);
  // An encrypted reply is opened where it lies in the input (made contiguous) and then drained:
  // only its plaintext is copied. Any other message is taken off the input first.
  std::vector<uint8_t> msg;
  const uint8_t* payload = nullptr;
  if (sealed) {
    const uint8_t* whole = evbuffer_pullup(input, static_cast<ev_ssize_t>(QYV_MSG_FIXED_SIZE + len));
    if (whole == nullptr) return;
    payload = whole + QYV_MSG_FIXED_SIZE;
  } else {
    if (!take_message(input, h, msg)) return;
    payload = msg.data() + QYV_MSG_FIXED_SIZE;
  }
  // Every message carries the server's count of pending requests: the balancer hears it.
  report_idleness(s, h);

  if (sealed) {
    connection* c = conn_of(conn);
    std::vector<uint8_t> plain;
    uint32_t result = 0;
    pthread_mutex_lock(&c->e2e_lock);
    auto* e = static_cast<e2e_encryption*>(c->e2e);
    if (e == nullptr || e2e_open_record(e, payload, len, plain) != 0) {
      DLOG_ERR("Failed to decrypt data\n");
      result = E2E_ERR_DECRYPT;
    }
    pthread_mutex_unlock(&c->e2e_lock);
    drain_message(input, h);
    // The response data is read where it lies in the plaintext, which is wiped once it is passed on.
    uint8_t* data = nullptr;
    uint32_t data_len = 0;
    if (result == 0) {
      uint32_t code = 0;
      // A server's trace of an error is held back until the operation it answers has seen it:
      // a refused login writes it as its refusal's lines; else it is written after.
      e2e_trace_hold(true);
      const int taken = take_response_in_place(plain, &data, &data_len, &code);
      e2e_trace_hold(false);
      if (taken != 0) {
        DLOG_ERR("Failed to get response buffer\n");
        result = E2E_ERR_DECRYPT;
      } else {
        result = code;
      }
    }
    h.status = result;
    if (result == E2E_ERR_DECRYPT) {
      reset_server(s);
      if (h.op_ctx != 0) {
        // The operation hears of the reply that could not be read (status 0x44400081, no data).
        if (engine_reply(conn, h, nullptr, 0, OP_GSTATE_REPLY) == -1) DLOG_ERR("Failed to handle HA reply operation \n");
      } else if (h.inconnid != kAllOnes && h.inconnid != 0) {
        daemon_forward_reply_to_app(conn, s, &h, nullptr, 0);
      }
    } else if (h.inconnid == kAllOnes || h.inconnid == 0) {
      report_idleness(s, h);
      DLOG_DBG("This e2e request was made by client\n");
      if (h.inconnid == kAllOnes) e2e_handle_client_request(conn, s, h, data, data_len);
    } else if (h.op_ctx != 0) {
      app_reply_with_op_ctx(conn, s, h, data, data_len);
    } else {
      h.out_len = static_cast<uint16_t>(data_len);
      h.out_len2 = 0;
      daemon_forward_reply_to_app(conn, s, &h, data, data_len);
    }
    // What no operation or request took (a reply whose request is not known any more) is counted as
    // the server thread's refusal when the reply refuses.
    e2e_trace_release(h.status != 0);
    OPENSSL_cleanse(plain.data(), plain.size());
    return;
  }

  // A plain reply to a command (an error without payload, say) has the command's message type;
  // 'Y' is the client library's command type 2 (is_app_command_type).
  switch (h.msg_type) {
    case 86:
    case 87:
    case 88:
    case 'Y':
      if (h.op_ctx != 0) {
        // A plain reply (an error with no payload, say) to a cluster operation's request.
        DLOG_INF("Handling non e2e HA message from server: %d\n", s->nodeid);
        if (engine_reply(conn, h, nullptr, 0, OP_GSTATE_REPLY) == -1) DLOG_ERR("Failed to handle HA reply operation \n");
      } else if (h.inconnid == kAllOnes && h.msg_type == 86 && h.opcode == QD_DESTROY_OBJECT) {
        // A plain answer to the daemon's own delete of a session key.
        pthread_mutex_lock(&s->synclock);
        const uint32_t node = s->nodeid;
        pthread_mutex_unlock(&s->synclock);
        handle_sess_key_del_response(&h, node, 0, nullptr);
      } else if (h.inconnid == kAllOnes && h.msg_type == 86 && h.opcode == QD_FIND_OBJECTS_FROM_INDEX) {
        // A plain (failed) answer to the daemon's question whether a number is a token object.
        pthread_mutex_lock(&s->synclock);
        const uint32_t node = s->nodeid;
        pthread_mutex_unlock(&s->synclock);
        creation_gate::token_query_answered(node, h.pending_req.data, h.status != 0 ? h.status : 1u, nullptr, 0);
      } else if (h.inconnid == kAllOnes || h.inconnid == 0)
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
    case kMsgHangStage1:
    case kMsgHang:
    case kMsgHangRecovery:
      handle_hang_message(s, h);
      break;
    case S2D_3DES_KEY_USAGE_MITIGATION_DONE:
      // The server finished (or failed) refreshing a triple-DES key the daemon asked it to.
      handle_3des_key_usage_mitigation_msg(payload, s, static_cast<int>(len), &h);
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

