// Intake of application messages: checks, routing to the daemon's own answers (app_answers.cpp),
// to the cached information or to a server.
#include <event2/buffer.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "app_conn.h"
#include "../evmt/connection.h"
#include "ha_ops.h"
#include "lgn_hsm.h"
#include "orv/bytes.h"
#include "orv/wire.h"
#include "qyvd/daemon_log.h"
#include "refusal_log.h"
#include "qyvd/daemon_utils.h"
#include "command_table.h"
#include "rsrc_tracker.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/wire.hpp"

namespace {

int no_send(connid, const uint8_t*, size_t) { return -1; }
bool no_server() { return false; }
app_io_ops g_io{&no_send, &no_server, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

uint32_t app_id_of(uint32_t handle) { return (handle >> 14) & 0x3FF; }

using orv::get_be32;
using orv::put_be32;

void send_bytes(connid conn, const uint8_t* p, size_t n) {
  if (g_io.send(conn, p, n) != 0) DLOG_REFUSED_ERR("Failed to send to connection \n");
}

}  // namespace

void set_app_io(const app_io_ops* ops) {
  g_io = ops ? *ops : app_io_ops{&no_send, &no_server, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  if (!g_io.send) g_io.send = &no_send;
  if (!g_io.has_preferred_server) g_io.has_preferred_server = &no_server;
}

void sendErrorToApp(connid conn, const qyv_msg_fixed& header, uint32_t code) {
  qyv_msg_fixed h = header;
  h.status = code;
  h.in_len = 0;
  h.out_len = 0;
  h.out_len2 = 0;
  uint8_t b[QYV_MSG_FIXED_SIZE];
  vorlin::wire::write_header(h, b);
  send_bytes(conn, b, sizeof b);
}

int validate_request_from_app(const uint8_t* body, size_t body_len, size_t command_size) {
  if (body == nullptr || body_len < HSM_REQUEST_BUFFER_SIZE) {
    DLOG_REFUSED_ERR("Invalid input passed\n");
    return -1;
  }
  const size_t incnt = body[1], outcnt = body[2];
  if (incnt > 32 || outcnt > 32) {
    DLOG_REFUSED_ERR("incnt/outcnt exceeded max limit \n");
    return -1;
  }
  const size_t need = HSM_REQUEST_BUFFER_SIZE + HSM_REQ_DATA_SIZE * (incnt + outcnt) + command_size;
  if (body_len < need) {
    DLOG_REFUSED_ERR("Invalid hsm_req_data passed\n");
    return -1;
  }
  return static_cast<int>(need);
}

int handle_app_login_logout_request(connid conn, app_data* ad, const std::vector<uint8_t>& msg, const qyv_msg_fixed& h) {
  const size_t blen = h.in_len;
  if (blen == 0 || msg.size() < QYV_MSG_FIXED_SIZE + blen) {
    DLOG_REFUSED_ERR("invalid msglen \n");
    return -1;
  }
  const uint8_t* body = msg.data() + QYV_MSG_FIXED_SIZE;
  const int off = validate_request_from_app(body, blen, 0);
  if (off < 0) return -1;
  op_common_data cd{};
  cd.header = h;
  cd.header.inconnid = conn;
  cd.buf = const_cast<uint8_t*>(body) + off;
  cd.buf_len = static_cast<int32_t>(blen - static_cast<size_t>(off));
  cd.app_id = ad != nullptr ? ad->appid : kNoApp;
  cd.err_ctx = ad != nullptr ? static_cast<app_err_ctx*>(ad->err_ctx) : nullptr;
  if (ad != nullptr) cd.counts = ad->counts;
  qyv_msg_fixed hh = cd.header;
  const int rc = ovlt_op_context_sm_handler(&hh, &cd, OP_GSTATE_REQUEST);
  if (rc == -1) {
    DLOG_REFUSED_ERR("Failed to handle HA operation \n");
    return 0;
  }
  if (rc == 0) {
    DLOG_DBG("opcode %x is handled in HA operations\n", h.opcode);
    return 0;
  }
  DLOG_REFUSED_ERR("Invalid return value from sm handler\n");
  return -1;
}

namespace {

bool opcode_allowed_without_srv(const qyv_msg_fixed& h) {
  if (h.msg_type == 'U') return true;
  if (h.msg_type != 'V') return false;
  switch (h.opcode) {
    case QD_LOGIN: case QD_LOGOUT: case QD_OPEN_SESSION: case QD_CLOSE_ALL_SESSIONS: case QD_CLOSE_SESSION:
    case QD_GET_SESSION_INFO: case QD_APP_INITIALIZE: case QD_APP_FINALIZE:
      return true;
    default:
      return false;
  }
}

bool is_opcode_allowed_without_login(const qyv_msg_fixed& h) {
  return h.msg_type == 'V' &&
         (h.opcode == QD_LOGIN || h.opcode == QD_TOKEN_INFO || h.opcode == QD_PARTITION_INFO || h.opcode == QD_LIST_USERS);
}

// A command of context allocation, in whatever message type it comes.
bool is_context_allocation(const qyv_msg_fixed& h, const uint8_t* body, size_t blen) {
  constexpr uint16_t kContextClass = 2, kDmaBit = 0x80;
  return body_command_type(body, blen) == kContextClass && (h.opcode & ~kDmaBit) == QD_ALLOC_SSL_CTX;
}

}  // namespace

bool request_sizes_match(const uint8_t* body, size_t body_len) { return request_sizes_consistent(body, body_len); }

namespace {

void reply_with(connid conn, const qyv_msg_fixed& h, const uint8_t* payload, size_t n) {
  std::vector<uint8_t> out(QYV_MSG_FIXED_SIZE + n);
  qyv_msg_fixed r = h;
  r.status = 0;
  r.out_len = static_cast<uint16_t>(n & 0xFFFF);
  r.out_len2 = static_cast<uint16_t>(n >> 16);
  vorlin::wire::write_header(r, out.data());
  if (n) memcpy(out.data() + QYV_MSG_FIXED_SIZE, payload, n);
  send_bytes(conn, out.data(), out.size());
}

// Error from an all-zero header that carries only the request's id.
void send_bare_error(connid conn, uint32_t req_id, uint32_t code) {
  qyv_msg_fixed z{};
  z.req_id = req_id;
  sendErrorToApp(conn, z, code);
}

void answer_in_place(connid conn, app_data* ad, std::vector<uint8_t>& msg, const qyv_msg_fixed& h) {
  uint16_t n = 0;
  add_app_resp(conn, ad, msg.data(), h.in_len, &n);
  DLOG_DBG("Sending Resp to Application %lx\n", static_cast<unsigned long>(conn));
  send_bytes(conn, msg.data(), QYV_MSG_FIXED_SIZE + n);
}

// Answers QD_TOKEN_INFO or QD_PARTITION_INFO from the replies cached at server start-up.
void send_cached_info_to_app(connid conn, const qyv_msg_fixed& h) {
  uint8_t cache[664] = {};
  size_t n = 0;
  if (g_io.cached_info == nullptr || !g_io.cached_info(h.opcode, cache, sizeof cache, &n) || n == 0) {
    DLOG_REFUSED_ERR("No preferred server found\n");
    sendErrorToApp(conn, h, BRENNMOORVALEX_SOCKET_CONNECT);
    return;
  }
  reply_with(conn, h, cache, n);
}

void send_retry_reply(connid conn, std::vector<uint8_t>& msg, const qyv_msg_fixed& h) {
  qyv_msg_fixed r = h;
  r.status = BRENNMOORVALEX_RETRY_OP;
  r.out_len2 = 0;
  r.out_len = h.in_len > 15 ? 16 : 0;
  vorlin::wire::write_header(r, msg.data());
  if (r.out_len) put_be32(msg.data() + QYV_MSG_FIXED_SIZE, BRENNMOORVALEX_RETRY_OP);
  send_bytes(conn, msg.data(), QYV_MSG_FIXED_SIZE + r.out_len);
}

// A login or logout answered by the daemon itself; a successful one is recorded as the request's
// per-node result.
void answer_login_logout_locally(connid conn, app_data* ad, std::vector<uint8_t>& msg, const qyv_msg_fixed& h) {
  answer_in_place(conn, ad, msg, h);
  qyv_msg_fixed r{};
  (void)vorlin::wire::parse_header(msg.data(), QYV_MSG_FIXED_SIZE, r);
  if (h.in_len <= 15 || r.out_len < 16) return;
  const uint32_t resp_be = __builtin_bswap32(get_be32(msg.data() + QYV_MSG_FIXED_SIZE));
  if (r.status == 0 || resp_be == 0)
    update_cluster_error(static_cast<app_err_ctx*>(ad->err_ctx), ad->appid, h.req_id, resp_be, h.opcode);
}

void login_request(connid conn, app_data* ad, std::vector<uint8_t>& msg, qyv_msg_fixed& h) {
  int state = 0, count = 0;
  {
    PthreadLock g(&lgn_lock);
    state = glgn_info.state;
    count = glgn_info.app_lgn_count;
    if (state != 0) DLOG_DBG("Login/logout operation already in progress:%d, opcode:0x%x\n", state, h.opcode);
  }
  // The cluster is logged in: the login is checked against the cached one here, also while the
  // daemon logs a server in again.
  if (count != 0 && (state == CLIENT_LOGIN_LOGOUT_OP_COMPLETE || state == CLIENT_IN_LOGIN)) {
    if (!g_io.has_preferred_server()) {
      DLOG_REFUSED_ERR("No preferred server found\n");
      sendErrorToApp(conn, h, BRENNMOORVALEX_SOCKET_CONNECT);
      return;
    }
    answer_login_logout_locally(conn, ad, msg, h);
    return;
  }
  auto park = [&](const char* why) {
    DLOG_DBG("%s\n", why);
    const uint32_t rc = validate_and_add_login_to_pending_list(conn, ad, msg.data(), msg.size());
    if (rc != 0) {
      DLOG_REFUSED_ERR("Failed to add login to pending list. Error:%d\n", static_cast<int>(rc));
      sendErrorToApp(conn, h, rc);
    }
  };
  // A login of the same identity that arrives while the cluster login runs joins it: it waits on
  // the pending list and gets that login's answer (another identity is told to retry).
  if (state == CLIENT_IN_LOGIN) {
    park("Adding login request to pending list as a login is running");
    return;
  }
  if (state != 0) {
    send_retry_reply(conn, msg, h);
    return;
  }
  if (logout_reconnect_pending()) {
    park("Adding login request to pending list");
    return;
  }
  if (!g_io.has_preferred_server()) {
    DLOG_REFUSED_ERR("No preferred server found\n");
    sendErrorToApp(conn, h, BRENNMOORVALEX_SOCKET_CONNECT);
    return;
  }
  // The application the request names must be this process's own.
  const uint32_t id = app_id_of(h.sess_handle);
  if (!is_app_id_active(id) || !app_owned_by_peer(id, ad)) {
    DLOG_REFUSED_ERR("Invalid APP id %x for QD_LOGIN\n", id);
    sendErrorToApp(conn, h, RET_INVALID_INPUT);
    return;
  }
  bool first = false;
  {
    PthreadLock g(&login_pending_lock);
    if (login_pending_list_empty_no_lock()) {
      first = true;
      if (add_app_to_pending_login_list_no_lock(conn, h, ad->appid, static_cast<app_err_ctx*>(ad->err_ctx)) != 1) {
        sendErrorToApp(conn, h, BRENNMOORVALEX_CRITICAL);
        return;
      }
    }
  }
  if (!first) {
    park("Adding login request to pending list as login is already pending");
    return;
  }
  h.inconnid = conn;
  DLOG_DBG("Handling app login request\n");
  if (handle_app_login_logout_request(conn, ad, msg, h) != 0) {
    DLOG_REFUSED_ERR("Failed to handle app login request\n");
    remove_conn_from_pending_login_reqs(conn);
    sendErrorToApp(conn, h, BRENNMOORVALEX_CRITICAL);
  }
}

void logout_request(connid conn, app_data* ad, std::vector<uint8_t>& msg, qyv_msg_fixed& h) {
  const uint32_t id = app_id_of(h.sess_handle);
  // Only a session of this process's own application can log the cluster out.
  const bool priv = app_owned_by_peer(id, ad) && is_sess_privileged(h.sess_handle, -1);
  int state = 0, count = 0;
  {
    PthreadLock g(&lgn_lock);
    state = glgn_info.state;
    count = glgn_info.app_lgn_count;
    if (state != 0) DLOG_DBG("Login/logout operation already in progress:%d, opcode:0x%x\n", state, h.opcode);
  }
  if (state == 0 && count <= 1 && priv) {
    if (count == 0) {
      sendErrorToApp(conn, h, BRENNMOORVALEX_USER_NOT_LOGGED_IN);
      return;
    }
    h.inconnid = conn;
    if (handle_app_login_logout_request(conn, ad, msg, h) != 0) {
      sendErrorToApp(conn, h, RET_OPERATION_FAILED);
      return;
    }
    // The cluster logout ends every session on the servers: nothing is deleted there.
    clear_app_rsrcs(id, false);
    return;
  }
  if (state != 0) {
    send_retry_reply(conn, msg, h);
    return;
  }
  answer_login_logout_locally(conn, ad, msg, h);
}

void login_logout(connid conn, app_data* ad, std::vector<uint8_t>& msg, qyv_msg_fixed& h) {
  if (h.opcode == QD_LOGIN)
    login_request(conn, ad, msg, h);
  else
    logout_request(conn, ad, msg, h);
}

// The error-state query (control message 'U', operation 10): the per-node results of an earlier
// request of this application.
void answer_error_state_query(connid conn, app_data* ad, const qyv_msg_fixed& h) {
  if (ad->appid == 0xFFFFFFFFu) {
    sendErrorToApp(conn, h, BRENNMOORVALEX_INVALID_OPERATION);
    return;
  }
  op_error_state entries[kHaNodes];
  const uint32_t rc = get_app_error_state(static_cast<app_err_ctx*>(ad->err_ctx), entries, h.req_id);
  if (rc != 0) {
    sendErrorToApp(conn, h, rc);
    return;
  }
  uint8_t out[256];
  encode_op_errors(entries, out);
  reply_with(conn, h, out, sizeof out);
}

}  // namespace

size_t daemon_app_readcb(connid conn, app_data* ad, evbuffer* input) {
  if (ad == nullptr || input == nullptr) return 0;
  // Refusals of this request are counted for its process (its user's when the process was not
  // found, its connection while neither is known).
  const refusal_log::requester who(refusal_requester(conn, ad));
  uint8_t hb[QYV_MSG_FIXED_SIZE];
  if (evbuffer_get_length(input) < QYV_MSG_FIXED_SIZE) return 0;
  if (evbuffer_copyout(input, hb, sizeof hb) != static_cast<ev_ssize_t>(sizeof hb)) return 0;
  qyv_msg_fixed h{};
  (void)vorlin::wire::parse_header(hb, sizeof hb, h);
  const size_t total = QYV_MSG_FIXED_SIZE + h.in_len;
  if (evbuffer_get_length(input) < total) {
    DLOG_DBG("Didn't recieve complete request from app, retry\n");
    conn_set_wanted(conn, total);
    return 0;
  }
  // A user listing while no server is usable waits in the input for one (at most one per
  // connection; later messages wait behind it).
  if (h.msg_type == 'V' && h.opcode == QD_LIST_USERS && g_io.park_list_users != nullptr &&
      !g_io.has_preferred_server()) {
    const int parked = g_io.park_list_users(conn, h);
    if (parked >= 0) return 0;
    DLOG_REFUSED_ERR("Failed to park the user listing\n");
    if (evbuffer_drain(input, total) == 0) sendErrorToApp(conn, h, BRENNMOORVALEX_CRITICAL);
    return total;
  }
  std::vector<uint8_t> msg(total);
  if (evbuffer_remove(input, msg.data(), total) != static_cast<ev_ssize_t>(total)) return 0;
  uint8_t* body = msg.data() + QYV_MSG_FIXED_SIZE;
  const size_t blen = h.in_len;
  struct Wipe {
    std::vector<uint8_t>& m;
    ~Wipe() { OPENSSL_cleanse(m.data(), m.size()); }
  } wipe{msg};
  // A reused request id never returns the results of the request that had it before.
  if (!(h.msg_type == 'U' && h.operation == 10)) clear_cluster_error(static_cast<app_err_ctx*>(ad->err_ctx), h.req_id);

  if (!opcode_allowed_without_srv(h) && !g_io.has_preferred_server()) {
    // No usable server.
    if (h.msg_type == 'V' && (h.opcode == QD_TOKEN_INFO || h.opcode == QD_PARTITION_INFO)) {
      send_cached_info_to_app(conn, h);
    } else if (h.msg_type == 'V' && is_opcode_allowed_without_login(h)) {
      DLOG_REFUSED_ERR("No preferred server found\n");
      sendErrorToApp(conn, h, BRENNMOORVALEX_SOCKET_CONNECT);
    } else if (is_sess_privileged(h.sess_handle, -1) && app_owned_by_peer(app_id_of(h.sess_handle), ad)) {
      DLOG_REFUSED_ERR("No preferred server found\n");
      send_bare_error(conn, h.req_id, BRENNMOORVALEX_SOCKET_CONNECT);
    } else {
      send_bare_error(conn, h.req_id, BRENNMOORVALEX_USER_NOT_LOGGED_IN);
    }
    return total;
  }
  // An application can never inject these.
  h.op_ctx = 0;
  h.pending_req.data = 0;
  vorlin::wire::write_header(h, msg.data());
  DLOG_DBG("Client daemon recieved msg_type %d and opcode %d\n", h.msg_type, h.opcode);

  if (h.msg_type == 'U') {
    if (h.operation == 8) {
      const uint8_t ver[2] = {2, 3};
      DLOG_DBG("Sending Daemon version %u.%u to app\n", 2u, 3u);
      reply_with(conn, h, ver, sizeof ver);
    } else if (h.operation == 10) {
      answer_error_state_query(conn, ad, h);
    } else {
      DLOG_REFUSED_INF("Invalid command under APP_DAEMON_MSG\n");
      sendErrorToApp(conn, h, BRENNMOORVALEX_INVALID_OPERATION);
    }
    return total;
  }
  // A command is what the server runs: its command type and opcode, in the message type the
  // client library sends it in. Only a command of the command table that the daemon passes on or
  // answers itself goes further; anything else is not supported. A body too short for a request
  // buffer is never forwarded: the forwarding check below refuses it (not logged in) or the router
  // does (operation failed).
  if (blen >= HSM_REQUEST_BUFFER_SIZE) {
    const command_row* row = find_command(h.msg_type, body_command_type(body, blen), h.opcode);
    if (row == nullptr || row->handling == command_handling::refuse) {
      if (is_context_allocation(h, body, blen)) {
        DLOG_REFUSED_INF("Context allocation request not allowed\n");
      } else {
        DLOG_REFUSED_ERR("Command is not supported.\n");
      }
      sendErrorToApp(conn, h, BRENNMOORVALEX_INVALID_OPERATION);
      return total;
    }
  } else if (!is_app_command_type(h.msg_type)) {
    DLOG_REFUSED_ERR("Unsupported message type %d from application\n", h.msg_type);
    sendErrorToApp(conn, h, BRENNMOORVALEX_INVALID_OPERATION);
    return total;
  }
  if (h.msg_type == 'V') {
    switch (h.opcode) {
      case QD_LOGIN:
      case QD_LOGOUT:
        login_logout(conn, ad, msg, h);
        return total;
      case QD_OPEN_SESSION: case QD_CLOSE_ALL_SESSIONS: case QD_CLOSE_SESSION: case QD_GET_SESSION_INFO:
      case QD_APP_INITIALIZE: case QD_APP_FINALIZE:
        answer_in_place(conn, ad, msg, h);
        return total;
      case QD_SEND_VERSION: {
        DLOG_DBG("Received a ZXO_PEER_VERSION message from SDK\n");
        // The record lies at bytes 102 to 249 of the message; a shorter message is refused.
        if (total < 250) {
          DLOG_REFUSED_ERR("Failed to read buffer of ZXO_PEER_VERSION message\n");
          sendErrorToApp(conn, h, BRENNMOORVALEX_CRITICAL);
          return total;
        }
        orv::WireReader r(msg.data() + 102, 148);
        zxo_component_version v{};
        if (!r.u32le(v.magic) || !r.u32le(v.major) || !r.u32le(v.minor) || !r.u32le(v.patch) ||
            !r.u8(v.component_type) || !r.copy(v.build, 128))
          return total;
        v.build[128] = '\0';
        DLOG_DBG("Received version info from SDK: (%d.%d.%d-%s-%s)\n", v.major, v.minor, v.patch, v.build,
                 get_component_name(v.component_type));
        {
          PthreadLock g(&global_app_version_lock);
          ad->zxo_version = v;
          ad->is_zxo_component_version_set = true;
        }
        if (g_io.report_version != nullptr) g_io.report_version(&v);
        return total;
      }
      case QD_GET_VERSION: {
        constexpr size_t kFirmwareVersionField = 50;
        if (h.out_len < kFirmwareVersionField) {
          DLOG_REFUSED_ERR("Invalid input for getFWVersion\n");
          sendErrorToApp(conn, h, BRENNMOORVALEX_CRITICAL);
          return total;
        }
        char fw[64] = {};
        if (g_io.latest_firmware == nullptr || !g_io.latest_firmware(fw)) {
          DLOG_REFUSED_ERR("No preferred server found\n");
          sendErrorToApp(conn, h, BRENNMOORVALEX_SOCKET_CONNECT);
          return total;
        }
        if (strnlen(fw, sizeof fw) >= kFirmwareVersionField) {
          DLOG_REFUSED_ERR("Failed to copy firmware version\n");
          sendErrorToApp(conn, h, BRENNMOORVALEX_CRITICAL);
          return total;
        }
        // The 50-byte firmware version field, whatever room the request declares: a reply never
        // grows with what an unauthenticated sender asks for.
        uint8_t out[kFirmwareVersionField] = {};
        memcpy(out, fw, strnlen(fw, sizeof fw));
        reply_with(conn, h, out, sizeof out);
        return total;
      }
      case QD_PARTITION_INFO: {
        DLOG_DBG("Length of input %d tot_len %d\n", static_cast<int>(blen), static_cast<int>(total));
        const int end = validate_request_from_app(body, blen, 36);
        if (end < 0) {
          sendErrorToApp(conn, h, BRENNMOORVALEX_CRITICAL);
          return total;
        }
        // An application always asks for the daemon's own partition.
        char name[16] = {};
        if (g_io.preferred_partition == nullptr || !g_io.preferred_partition(name)) {
          DLOG_REFUSED_ERR("No preferred server found\n");
          sendErrorToApp(conn, h, BRENNMOORVALEX_SOCKET_CONNECT);
          return total;
        }
        if (strnlen(name, sizeof name) >= sizeof name) {
          DLOG_REFUSED_ERR("t7fips_strncpy failed\n");
          sendErrorToApp(conn, h, BRENNMOORVALEX_CRITICAL);
          return total;
        }
        memset(body + end - 16, 0, 16);
        memcpy(body + end - 16, name, strnlen(name, sizeof name));
        break;
      }
      case QD_DESTROY_OBJECT:
        if (!is_sess_privileged(h.sess_handle, -1) || !app_owned_by_peer(app_id_of(h.sess_handle), ad)) {
          sendErrorToApp(conn, h, BRENNMOORVALEX_USER_NOT_LOGGED_IN);
          return total;
        }
        if (validate_request_from_app(body, blen, 32) < 0) {
          sendErrorToApp(conn, h, BRENNMOORVALEX_CRITICAL);
          return total;
        }
        break;  // token keys are tombstoned on the server: routed like other requests
      default:
        break;
    }
  }
  // Forwarding check.
  h.inconnid = conn;
  const uint32_t id = app_id_of(h.sess_handle);
  const int session_app = get_session_app_id(h.sess_handle);
  const bool owned = session_app < 0 || app_owned_by_peer(static_cast<uint32_t>(session_app), ad);
  if (is_opcode_allowed_without_login(h) || (owned && is_sess_privileged(h.sess_handle, -1))) {
    // Too many or too few descriptors fail the request (critical); other sizes that do not match
    // the bytes received are an invalid message. A body too short for a request buffer is the
    // router's to refuse.
    if (blen >= HSM_REQUEST_BUFFER_SIZE && validate_request_from_app(body, blen, 0) < 0) {
      sendErrorToApp(conn, h, BRENNMOORVALEX_CRITICAL);
      return total;
    }
    if (blen >= HSM_REQUEST_BUFFER_SIZE && !request_sizes_consistent(body, blen)) {
      DLOG_REFUSED_ERR("Request sizes do not match the bytes received\n");
      sendErrorToApp(conn, h, BRENNMOORVALEX_INVALID_MSG);
      return total;
    }
    vorlin::wire::write_header(h, msg.data());
    if (g_io.send_to_server == nullptr) {
      DLOG_REFUSED_ERR("No preferred server found\n");
      sendErrorToApp(conn, h, BRENNMOORVALEX_SOCKET_CONNECT);
      return total;
    }
    g_io.send_to_server(conn, ad, msg.data(), msg.size());
    return total;
  }
  if (owned && is_sess_valid(h.sess_handle)) {
    PthreadLock g(&global_app_lock);
    if (id < 1024 && global_app[id].state == STATE_LOGGEDIN) {
      DLOG_REFUSED_ERR("!! Mismatch in session state vs app global state, \n");
      DLOG_REFUSED_ERR("session %04x app global state %04x\n", h.sess_handle, global_app[id].state);
    }
    DLOG_DBG("APP ID %d\n", id);
    send_bare_error(conn, h.req_id, BRENNMOORVALEX_USER_NOT_LOGGED_IN);
  } else {
    DLOG_DBG("APP ID %d\n", id);
    send_bare_error(conn, h.req_id, BRENNMOORVALEX_SESSION_HANDLE_INVALID);
  }
  // Only this request is refused; later requests already buffered stay and are read next.
  return total;
}
