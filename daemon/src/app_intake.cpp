// Intake of application messages and the daemon's own answers to session-level commands.
#include <event2/buffer.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app_conn.h"
#include "orv/bytes.h"
#include "orv/wire.h"
#include "qyvd/daemon_log.h"
#include "qyvd/daemon_utils.h"
#include "rsrc_tracker.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/wire.hpp"

global_app_t global_app[1024];
pthread_mutex_t global_app_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t global_app_version_lock = PTHREAD_MUTEX_INITIALIZER;
glogin_info glgn_info;
pthread_mutex_t lgn_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {


// Slot and type of each open session, by session index: written by the worker that opens a
// session, read by the worker that answers its session information.
std::atomic<uint32_t> slotIDArr[1024];
std::atomic<uint32_t> sessTypeArr[1024];

int no_send(connid, const uint8_t*, size_t) { return -1; }
bool no_server() { return false; }
app_io_ops g_io{&no_send, &no_server, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};


uint32_t app_id_of(uint32_t handle) { return (handle >> 14) & 0x3FF; }

using orv::get_be32;
using orv::put_be32;

void send_bytes(connid conn, const uint8_t* p, size_t n) {
  if (g_io.send(conn, p, n) != 0) DLOG_ERR("Failed to send to connection \n");
}

// Last-login handling of an application that leaves; true when the cluster logout is due.
bool leave_login(const char* what, uint32_t value) {
  PthreadLock g(&lgn_lock);
  DLOG_DBG("Lgn app count %d %s %x\n", glgn_info.app_lgn_count, what, value);
  if (glgn_info.app_lgn_count == 1) {
    if (glgn_info.state == CLIENT_LOGIN_LOGOUT_OP_COMPLETE) {
      glgn_info.state = CLIENT_IN_LOGOUT_RETRY;
      glgn_info.logout_waiting = true;
    } else if (glgn_info.state == CLIENT_IN_LOGIN) {
      glgn_info.logout_waiting = true;
    }
    return true;
  }
  if (glgn_info.app_lgn_count > 1) --glgn_info.app_lgn_count;
  return false;
}

void set_global_state(uint32_t id, appState st) {
  PthreadLock g(&global_app_lock);
  global_app[id].state = st;
}

}  // namespace

// The application id named by a request may only be used by the process that initialised it.
bool app_owned_by_peer(uint32_t app_id, const app_data* ad) {
  if (app_id >= 1024) return false;
  PthreadLock g(&global_app_lock);
  const pid_t owner = global_app[app_id].owner_pid;
  if (owner == kAppClosing) return false;
  if (owner == 0 || ad->peer_pid == 0) return true;
  if (owner == ad->peer_pid) return true;
  DLOG_ERR("App id %x belongs to another process\n", app_id);
  return false;
}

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
    DLOG_ERR("Invalid input passed\n");
    return -1;
  }
  const size_t incnt = body[1], outcnt = body[2];
  if (incnt > 32 || outcnt > 32) {
    DLOG_ERR("incnt/outcnt exceeded max limit \n");
    return -1;
  }
  const size_t need = HSM_REQUEST_BUFFER_SIZE + HSM_REQ_DATA_SIZE * (incnt + outcnt) + command_size;
  if (body_len < need) {
    DLOG_ERR("Invalid hsm_req_data passed\n");
    return -1;
  }
  return static_cast<int>(need);
}

app_data* create_app_data(int fd) {
  auto* ad = static_cast<app_data*>(calloc(1, sizeof(app_data)));
  if (ad == nullptr) {
    DLOG_ERR("malloc failed for size: %lu\n", static_cast<unsigned long>(sizeof(app_data)));
    DLOG_ERR("Couldn't create app_conn data\n");
    return nullptr;
  }
  ad->appid = 0xFFFFFFFFu;
  ad->app_state = STATE_CREATED;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) ad->peer_pid = cred.pid;
  return ad;
}

namespace {

// Takes application `id` out of use for closing: its owner and state are cleared in the same
// critical section that finds it open, so two closers (the owner's close and a finalise) never
// both close it, and nobody may use the id until it is released. The state it had, or
// STATE_CREATED when it is not open (then there is nothing to close).
appState claim_app_for_close(uint32_t id) {
  PthreadLock g(&global_app_lock);
  const appState st = global_app[id].state;
  if (st == STATE_CREATED) return st;
  global_app[id].state = STATE_CREATED;
  global_app[id].owner = 0;
  global_app[id].owner_pid = kAppClosing;
  return st;
}

// Closes a claimed application: the cached cluster login is left when it was the last logged-in
// application, then the tracker's record and the id go.
void close_claimed_app(uint32_t id, appState was) {
  bool logout_due = false;
  if (was == STATE_LOGGEDIN) {
    PthreadLock g(&lgn_lock);
    if (glgn_info.app_lgn_count == 1) {
      DLOG_INF("APP closed with out logout\n");
      glgn_info.app_lgn_count = 0;
      if (glgn_info.state == CLIENT_LOGIN_LOGOUT_OP_COMPLETE) {
        glgn_info.state = CLIENT_IN_LOGOUT_RETRY;
        glgn_info.logout_waiting = true;
      } else if (glgn_info.state == CLIENT_IN_LOGIN) {
        glgn_info.logout_waiting = true;
      }
      logout_due = true;
    } else if (glgn_info.app_lgn_count > 0) {
      --glgn_info.app_lgn_count;
    }
  }
  close_app_complete(id, !logout_due);
  if (logout_due) del_all_tokens();
}

}  // namespace

void app_conn_closed(connid conn, app_data* ad, bool daemon_exit) {
  if (ad == nullptr) return;
  if (!daemon_exit && conn != 0) {
    // Every application this connection initialised, not only the last one it named.
    std::vector<std::pair<uint32_t, appState>> owned;
    {
      PthreadLock g(&global_app_lock);
      for (uint32_t id = 0; id < 1024; ++id) {
        if (global_app[id].owner != conn || global_app[id].state == STATE_CREATED) continue;
        owned.emplace_back(id, global_app[id].state);
        global_app[id].state = STATE_CREATED;
        global_app[id].owner = 0;
        global_app[id].owner_pid = kAppClosing;
      }
    }
    for (const auto& [id, was] : owned) close_claimed_app(id, was);
  }
  free(ad);
}

void add_app_resp(connid conn, app_data* ad, uint8_t* msg, int body_len, uint16_t* out_len) {
  qyv_msg_fixed h{};
  (void)vorlin::wire::parse_header(msg, QYV_MSG_FIXED_SIZE, h);
  uint8_t* body = msg + QYV_MSG_FIXED_SIZE;
  uint8_t* resp = body;
  const size_t blen = body_len < 0 ? 0 : static_cast<size_t>(body_len);
  uint16_t n = 0;
  h.out_len2 = 0;
  const uint32_t id = app_id_of(h.sess_handle);
  auto malformed = [&](const char* text) {
    h.status = BRENNMOORVALEX_CRITICAL;
    DLOG_ERR("%s\n", text);
  };
  auto valid_app = [&]() { return is_app_id_active(id) && app_owned_by_peer(id, ad); };

  switch (h.opcode) {
    case QD_APP_INITIALIZE: {
      if (blen < 20) {
        malformed("Invalid input buffer for QD_APP_INITIALIZE");
        break;
      }
      n = 20;
      uint16_t new_id = 0;
      if (create_app(&new_id) != 0) {
        put_be32(resp, RET_MAX_APPS_REACHED);
        DLOG_ERR("create_app failed\n");
        break;
      }
      DLOG_INF("APP INITIALIZE - New application id: %u\n", new_id);
      put_be32(resp + 16, 0x01000000u | (static_cast<uint32_t>(new_id) << 14));
      ad->appid = new_id;
      ad->app_state = STATE_INITIALIZED;
      ad->is_owner = 1;
      put_be32(resp, 0);
      put_be32(resp + 4, 0);
      if (app_init(new_id) != 0) {
        h.status = BRENNMOORVALEX_CRITICAL;
        DLOG_ERR("app_init failed\n");
        break;
      }
      PthreadLock g(&global_app_lock);
      global_app[new_id].state = STATE_INITIALIZED;
      global_app[new_id].owner = conn;
      global_app[new_id].owner_pid = ad->peer_pid;
      break;
    }
    case QD_OPEN_SESSION: {
      const int off = validate_request_from_app(body, blen, 36);
      if (off < 0) {
        malformed("Invalid input buffer for QD_OPEN_SESSION");
        break;
      }
      n = 20;
      uint16_t idx = 0;
      if (create_session(&idx) != 0) {
        put_be32(resp, RET_MAX_SESSIONS);
        DLOG_ERR("create_session failed\n");
        break;
      }
      if (!valid_app()) {
        put_be32(resp, RET_INVALID_INPUT);
        DLOG_ERR("Invalid APP id %x for QD_OPEN_SESSION\n", id);
        release_session_id(idx);
        break;
      }
      const uint8_t* cmd = body + off - 36;
      const uint32_t sess_type = get_be32(cmd + 16);
      const uint32_t slot = static_cast<uint32_t>(cmd[20] << 8 | cmd[21]);
      DLOG_INF("OPEN_SESSION - session index [%d] App Id [%d] \n", idx, id);
      slotIDArr[idx & 0x3ff].store(slot, std::memory_order_relaxed);
      sessTypeArr[idx & 0x3ff].store(sess_type, std::memory_order_relaxed);
      put_be32(resp + 16, h.sess_handle | idx);
      put_be32(resp, 0);
      if (ad->appid == 0xFFFFFFFFu) {
        PthreadLock g(&global_app_lock);
        if (global_app[id].state == STATE_CREATED) {
          put_be32(resp, RET_APP_NOT_INITIALIZED);
          DLOG_ERR("APP id invalid\n");
          release_session_id(idx);
          break;
        }
        DLOG_DBG("New thread of app opened a session\n");
        DLOG_INF("APP ID %08x, owner attr %04x\n", ad->appid, ad->is_owner);
        ad->appid = id;
        ad->app_state = global_app[id].state;
      }
      // The session belongs to the application this request named and that was checked above,
      // whatever the connection named before.
      if (open_session(id, idx) != 0) {
        put_be32(resp, RET_INVALID_INPUT);
        DLOG_ERR("open_session failed\n");
      }
      break;
    }
    case QD_LOGIN: {
      const int off = validate_request_from_app(body, blen, 64);
      if (off < 0) {
        malformed("Invalid input buffer for QD_LOGIN");
        break;
      }
      n = 16;
      const uint8_t* cmd = body + off - 64;
      const uint32_t pswd_len = get_be32(cmd + 60);
      if (static_cast<uint64_t>(off) + pswd_len + 1 > blen || cmd[64 + pswd_len] != 0) {
        malformed("Invalid input buffer");
        break;
      }
      if (!valid_app()) {
        put_be32(resp, RET_INVALID_INPUT);
        DLOG_ERR("Invalid APP id %x for QD_LOGIN\n", id);
        break;
      }
      uint32_t code = 0;
      {
        PthreadLock g(&lgn_lock);
        if (glgn_info.state != 0 || glgn_info.app_lgn_count == 0) {
          DLOG_INF("Login/logout operation already in progress:%d, opcode:0x%x\n", glgn_info.state, h.opcode);
          code = BRENNMOORVALEX_RETRY_OP;
        } else {
          char name[33] = {}, pswd[34] = {};
          memcpy(name, cmd + 28, 32);
          memcpy(pswd, cmd + 64, pswd_len < 33 ? pswd_len : 33);
          const bool same = get_be32(cmd + 20) == 1 &&
                            t7fips_const_time_strncmp(name, glgn_info.user_name, 32) &&
                            t7fips_const_time_strncmp(pswd, glgn_info.password, 33) &&
                            get_be32(cmd + 8) == glgn_info.ulFlags;
          OPENSSL_cleanse(pswd, sizeof pswd);
          OPENSSL_cleanse(name, sizeof name);
          if (!same) {
            code = BRENNMOORVALEX_INVALID_USER;
          } else if (is_sess_privileged(h.sess_handle, -1)) {
            DLOG_ERR("App %lu is already logged in\n", static_cast<unsigned long>(id));
            code = RET_USER_ALREADY_LOGGED_IN;
          } else {
            ++glgn_info.app_lgn_count;
            DLOG_INF("App %lu logged in\n", static_cast<unsigned long>(id));
          }
        }
      }
      put_be32(resp, code);
      if (code != 0) break;
      session_mark_privilege_app_sessions(id);
      PthreadLock g(&global_app_lock);
      ad->app_state = STATE_LOGGEDIN;
      global_app[id].state = STATE_LOGGEDIN;
      break;
    }
    case QD_GET_SESSION_INFO: {
      if (blen < 32) {
        malformed("Invalid input buffer for QD_GET_SESSION_INFO");
        break;
      }
      n = 32;
      DLOG_DBG("Get Session info sess_handle %04x \n", h.sess_handle);
      const uint32_t t = sessTypeArr[h.sess_handle & 0x3ff].load(std::memory_order_relaxed),
                     s = slotIDArr[h.sess_handle & 0x3ff].load(std::memory_order_relaxed);
      const bool mine = app_owned_by_peer(id, ad);
      if (mine && is_sess_privileged(h.sess_handle, -1)) {
        put_be32(resp, 0);
        put_be32(resp + 16, s);
        put_be32(resp + 20, (t & 2) ? 3 : 1);
        put_be32(resp + 24, t);
      } else if (mine && is_sess_valid(h.sess_handle)) {
        put_be32(resp, 0);
        put_be32(resp + 16, s);
        put_be32(resp + 20, (t & 2) ? 2 : 0);
        put_be32(resp + 24, t);
      } else {
        put_be32(resp, RET_SESSION_HANDLE_INVALID);
      }
      break;
    }
    case QD_LOGOUT: {
      if (blen < 16) {
        malformed("Invalid input buffer for QD_LOGOUT");
        break;
      }
      n = 16;
      if (!valid_app()) {
        put_be32(resp, RET_INVALID_INPUT);
        DLOG_ERR("Invalid APP id %x for QD_LOGOUT\n", id);
        break;
      }
      if (!is_sess_privileged(h.sess_handle, -1)) {
        put_be32(resp, is_sess_valid(h.sess_handle) ? RET_USER_NOT_LOGGED_IN : RET_SESSION_HANDLE_INVALID);
        break;
      }
      {
        PthreadLock g(&lgn_lock);
        if (glgn_info.state != 0 || glgn_info.app_lgn_count <= 1) {
          DLOG_INF("Login/logout operation already in progress:%d, opcode:0x%x\n", glgn_info.state, h.opcode);
          put_be32(resp, BRENNMOORVALEX_RETRY_OP);
          break;
        }
        --glgn_info.app_lgn_count;
      }
      DLOG_INF("App %lu logged out\n", static_cast<unsigned long>(id));
      put_be32(resp, 0);
      clear_app_rsrcs(id, true);
      if (ad->appid == 0xFFFFFFFFu) {
        DLOG_DBG("connid priv data is not set\n");
        ad->appid = id;
      }
      session_unmark_privilege_app_sessions(id);
      ad->app_state = STATE_INITIALIZED;
      set_global_state(id, STATE_INITIALIZED);
      break;
    }
    case QD_CLOSE_SESSION: {
      if (blen < 16) {
        malformed("Invalid input buffer for QD_CLOSE_SESSION");
        break;
      }
      n = 16;
      if (!valid_app() || get_session_app_id(h.sess_handle) != static_cast<int>(id)) {
        // A session of another application is not this request's to close.
        if (!is_app_id_active(id) || !app_owned_by_peer(id, ad)) {
          put_be32(resp, RET_INVALID_INPUT);
          DLOG_ERR("Invalid APP id %x for QD_CLOSE_SESSION\n", id);
          break;
        }
        DLOG_ERR("Session invalid\n");
        put_be32(resp, RET_SESSION_HANDLE_INVALID);
        break;
      }
      bool logout_due = false;
      if (is_sess_privileged(h.sess_handle, -1) && !does_app_contains_multiple_sessions(id)) {
        session_unmark_privilege_app_sessions(id);
        set_global_state(id, STATE_INITIALIZED);
        ad->app_state = STATE_INITIALIZED;
        logout_due = leave_login("sess", h.sess_handle);
      }
      if (logout_due) {
        clear_app_rsrcs(id, false);
        del_all_tokens();
      } else {
        clear_session_rsrcs(id, h.sess_handle & 0x3ff);
      }
      DLOG_INF("CLOSE_SESSION - session handle [%0x] \n", h.sess_handle);
      if (is_sess_valid(h.sess_handle)) {
        close_and_free_session(h.sess_handle);
        put_be32(resp, 0);
      } else {
        DLOG_ERR("Session invalid\n");
        put_be32(resp, RET_SESSION_HANDLE_INVALID);
      }
      break;
    }
    case QD_CLOSE_ALL_SESSIONS: {
      if (blen < 16) {
        malformed("Invalid input buffer for QD_CLOSE_ALL_SESSIONS");
        break;
      }
      n = 16;
      if (!valid_app()) {
        put_be32(resp, RET_SESSION_HANDLE_INVALID);
        DLOG_ERR("Invalid APP id %x for QD_CLOSE_ALL_SESSION\n", id);
        break;
      }
      bool logout_due = false;
      if (is_sess_privileged(h.sess_handle, static_cast<int>(id))) {
        session_unmark_privilege_app_sessions(id);
        set_global_state(id, STATE_INITIALIZED);
        ad->app_state = STATE_INITIALIZED;
        logout_due = leave_login("sess", h.sess_handle);
      }
      if (logout_due) {
        clear_app_rsrcs(id, false);
        del_all_tokens();
      } else {
        clear_app_rsrcs(id, true);
      }
      close_all_sessions(id);
      put_be32(resp, 0);
      break;
    }
    case QD_APP_FINALIZE: {
      if (blen < 16) {
        malformed("Invalid input buffer for QD_APP_FINALIZE");
        break;
      }
      n = 16;
      if (!valid_app()) {
        put_be32(resp, RET_INVALID_INPUT);
        DLOG_ERR("Invalid APP id %x for QD_APP_FINALIZE\n", id);
        break;
      }
      if (ad->appid == 0xFFFFFFFFu) {
        DLOG_DBG("connid priv data is invalid\n");
        ad->appid = id;
        PthreadLock g(&global_app_lock);
        ad->app_state = global_app[id].state;
      }
      put_be32(resp, 0);
      ad->is_owner = 0;
      ad->err_ctx = nullptr;
      switch (claim_app_for_close(id)) {
        case STATE_LOGGEDIN: {
          const bool due = leave_login("APP id", id);
          close_app_complete(id, !due);
          if (due) del_all_tokens();
          break;
        }
        case STATE_INITIALIZED:
          close_app_complete(id, true);
          break;
        case STATE_CREATED:
          DLOG_INF("Invalid APP id %x\n", id);
          put_be32(resp, RET_APP_NOT_INITIALIZED);
          break;
      }
      ad->appid = 0xFFFFFFFFu;
      break;
    }
    default:
      DLOG_ERR("Invalid Option\n");
      break;
  }
  h.out_len = n;
  *out_len = n;
  vorlin::wire::write_header(h, msg);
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

bool is_unsupported_mgmt(uint16_t op) {
  switch (op) {
    case 0: case 1: case 3: case 4: case 9: case 18: case 28: case 29: case 43: case 46: case 49: case 50:
    case 161: case 243: case 252:
      return true;
    default:
      return false;
  }
}

// Every size the request declares must match the bytes that came: descriptor counts and sizes,
// the input data, and the request buffer's data length.
bool request_sizes_consistent(const uint8_t* body, size_t blen) {
  if (validate_request_from_app(body, blen, 0) < 0) return false;
  orv::WireReader r(body, blen);
  uint8_t dma = 0, incnt = 0, outcnt = 0;
  uint16_t dlen = 0;
  if (!r.u8(dma) || !r.u8(incnt) || !r.u8(outcnt) || !r.skip(5) || !r.u16le(dlen) || !r.skip(30)) return false;
  uint64_t in_total = 0;
  for (unsigned i = 0; i < static_cast<unsigned>(incnt) + outcnt; ++i) {
    uint8_t inout = 0, pad = 0;
    uint16_t used = 0, size = 0;
    if (!r.u8(inout) || !r.u8(pad) || !r.u16le(used) || !r.u16le(size)) return false;
    if (inout != (i < incnt ? 0 : 1)) return false;
    if (i < incnt) in_total += size;
  }
  return r.remaining() == in_total && dlen <= in_total;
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
    DLOG_ERR("No preferred server found\n");
    sendErrorToApp(conn, h, BRENNMOORVALEX_SOCKET_CONNECT);
    return;
  }
  reply_with(conn, h, cache, n);
}

void login_logout(connid conn, app_data* ad, std::vector<uint8_t>& msg, const qyv_msg_fixed& h) {
  bool from_tracker = false;
  bool retry = false;
  bool cluster_op = false;
  {
    PthreadLock g(&lgn_lock);
    if (h.opcode == QD_LOGIN) {
      if (glgn_info.state != 0) retry = true;
      else if (glgn_info.app_lgn_count != 0) from_tracker = true;
      else cluster_op = true;
    } else {
      const bool priv = is_sess_privileged(h.sess_handle, -1);
      if (glgn_info.state == 0 && glgn_info.app_lgn_count <= 1 && priv) cluster_op = true;
      else if (glgn_info.state != 0) retry = true;
      else from_tracker = true;
    }
    if (retry) DLOG_INF("Login/logout operation already in progress:%d, opcode:0x%x\n", glgn_info.state, h.opcode);
  }
  if (retry) {
    qyv_msg_fixed r = h;
    r.status = BRENNMOORVALEX_RETRY_OP;
    r.out_len2 = 0;
    r.out_len = h.in_len > 15 ? 16 : 0;
    vorlin::wire::write_header(r, msg.data());
    if (r.out_len) put_be32(msg.data() + QYV_MSG_FIXED_SIZE, BRENNMOORVALEX_RETRY_OP);
    send_bytes(conn, msg.data(), QYV_MSG_FIXED_SIZE + r.out_len);
    return;
  }
  if (from_tracker) {
    if (h.opcode == QD_LOGIN && !g_io.has_preferred_server()) {
      DLOG_ERR("No preferred server found\n");
      sendErrorToApp(conn, h, BRENNMOORVALEX_SOCKET_CONNECT);
      return;
    }
    answer_in_place(conn, ad, msg, h);
    return;
  }
  (void)cluster_op;
  if (!g_io.has_preferred_server()) {
    DLOG_ERR("No preferred server found\n");
    sendErrorToApp(conn, h, h.opcode == QD_LOGIN ? BRENNMOORVALEX_SOCKET_CONNECT : BRENNMOORVALEX_USER_NOT_LOGGED_IN);
    return;
  }
  // The cluster-wide login and logout run on every server through the cluster-operation engine,
  // which this daemon does not have yet: the request is refused rather than reported as done.
  DLOG_ERR("Cluster-wide %s is not available\n", h.opcode == QD_LOGIN ? "login" : "logout");
  sendErrorToApp(conn, h, BRENNMOORVALEX_INVALID_OPERATION);
}

}  // namespace

size_t daemon_app_readcb(connid conn, app_data* ad, evbuffer* input) {
  if (ad == nullptr || input == nullptr) return 0;
  uint8_t hb[QYV_MSG_FIXED_SIZE];
  if (evbuffer_get_length(input) < QYV_MSG_FIXED_SIZE) return 0;
  if (evbuffer_copyout(input, hb, sizeof hb) != static_cast<ev_ssize_t>(sizeof hb)) return 0;
  qyv_msg_fixed h{};
  (void)vorlin::wire::parse_header(hb, sizeof hb, h);
  const size_t total = QYV_MSG_FIXED_SIZE + h.in_len;
  if (evbuffer_get_length(input) < total) {
    DLOG_DBG("Didn't recieve complete request from app, retry\n");
    return 0;
  }
  // A user listing while no server is usable waits in the input for one (at most one per
  // connection; later messages wait behind it).
  if (h.msg_type == 'V' && h.opcode == QD_LIST_USERS && g_io.park_list_users != nullptr &&
      !g_io.has_preferred_server()) {
    const int parked = g_io.park_list_users(conn, h);
    if (parked >= 0) return 0;
    DLOG_ERR("Failed to park the user listing\n");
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

  if (!opcode_allowed_without_srv(h) && !g_io.has_preferred_server()) {
    // No usable server.
    if (h.msg_type == 'V' && (h.opcode == QD_TOKEN_INFO || h.opcode == QD_PARTITION_INFO)) {
      send_cached_info_to_app(conn, h);
    } else if (h.msg_type == 'V' && is_opcode_allowed_without_login(h)) {
      DLOG_ERR("No preferred server found\n");
      sendErrorToApp(conn, h, BRENNMOORVALEX_SOCKET_CONNECT);
    } else if (is_sess_privileged(h.sess_handle, -1) && app_owned_by_peer(app_id_of(h.sess_handle), ad)) {
      DLOG_ERR("No preferred server found\n");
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
      // Per-request cluster error records are kept by the cluster-operation engine; none exist.
      sendErrorToApp(conn, h, ad->appid == 0xFFFFFFFFu ? BRENNMOORVALEX_INVALID_OPERATION : BRENNMOORVALEX_INVALID_REQID);
    } else {
      DLOG_INF("Invalid command under APP_DAEMON_MSG\n");
      sendErrorToApp(conn, h, BRENNMOORVALEX_INVALID_OPERATION);
    }
    return total;
  }
  if (h.msg_type == 'V') {
    if (is_unsupported_mgmt(h.opcode)) {
      DLOG_ERR("Command is not supported.\n");
      sendErrorToApp(conn, h, BRENNMOORVALEX_INVALID_OPERATION);
      return total;
    }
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
          DLOG_ERR("Failed to read buffer of ZXO_PEER_VERSION message\n");
          sendErrorToApp(conn, h, BRENNMOORVALEX_CRITICAL);
          return total;
        }
        orv::WireReader r(msg.data() + 102, 148);
        zxo_component_version v{};
        if (!r.u32le(v.magic) || !r.u32le(v.major) || !r.u32le(v.minor) || !r.u32le(v.patch) ||
            !r.u8(v.component_type) || !r.copy(v.build, 128))
          return total;
        v.build[128] = '\0';
        DLOG_INF("Received version info from SDK: (%d.%d.%d-%s-%s)\n", v.major, v.minor, v.patch, v.build,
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
        if (h.out_len < 50) {
          DLOG_ERR("Invalid input for getFWVersion\n");
          sendErrorToApp(conn, h, BRENNMOORVALEX_CRITICAL);
          return total;
        }
        char fw[64] = {};
        if (g_io.latest_firmware == nullptr || !g_io.latest_firmware(fw)) {
          DLOG_ERR("No preferred server found\n");
          sendErrorToApp(conn, h, BRENNMOORVALEX_SOCKET_CONNECT);
          return total;
        }
        if (strnlen(fw, sizeof fw) >= 50) {
          DLOG_ERR("Failed to copy firmware version\n");
          sendErrorToApp(conn, h, BRENNMOORVALEX_CRITICAL);
          return total;
        }
        // 50 bytes of firmware text; the rest of a longer reply buffer is zero.
        std::vector<uint8_t> out(h.out_len, 0);
        memcpy(out.data(), fw, strnlen(fw, sizeof fw));
        reply_with(conn, h, out.data(), out.size());
        return total;
      }
      case QD_PARTITION_INFO: {
        DLOG_INF("Length of input %d tot_len %d\n", static_cast<int>(blen), static_cast<int>(total));
        const int end = validate_request_from_app(body, blen, 36);
        if (end < 0) {
          sendErrorToApp(conn, h, BRENNMOORVALEX_CRITICAL);
          return total;
        }
        // An application always asks for the daemon's own partition.
        char name[16] = {};
        if (g_io.preferred_partition == nullptr || !g_io.preferred_partition(name)) {
          DLOG_ERR("No preferred server found\n");
          sendErrorToApp(conn, h, BRENNMOORVALEX_SOCKET_CONNECT);
          return total;
        }
        if (strnlen(name, sizeof name) >= sizeof name) {
          DLOG_ERR("t7fips_strncpy failed\n");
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
  if (h.msg_type == 'W' && h.opcode == 1) {
    DLOG_INF("Context allocation request not allowed\n");
    sendErrorToApp(conn, h, BRENNMOORVALEX_INVALID_OPERATION);
    return total;
  }
  if (h.msg_type != 'V' && h.msg_type != 'W' && h.msg_type != 'X') {
    DLOG_ERR("Unsupported message type %d from application\n", h.msg_type);
    sendErrorToApp(conn, h, BRENNMOORVALEX_INVALID_OPERATION);
    return total;
  }
  if (!request_sizes_consistent(body, blen)) {
    DLOG_ERR("Request sizes do not match the bytes received\n");
    sendErrorToApp(conn, h, BRENNMOORVALEX_INVALID_MSG);
    return total;
  }
  // Forwarding check.
  h.inconnid = conn;
  const uint32_t id = app_id_of(h.sess_handle);
  const bool owned = get_session_app_id(h.sess_handle) < 0 ||
                     app_owned_by_peer(static_cast<uint32_t>(get_session_app_id(h.sess_handle)), ad);
  if (is_opcode_allowed_without_login(h) || (owned && is_sess_privileged(h.sess_handle, -1))) {
    vorlin::wire::write_header(h, msg.data());
    if (g_io.send_to_server == nullptr) {
      DLOG_ERR("No preferred server found\n");
      sendErrorToApp(conn, h, BRENNMOORVALEX_SOCKET_CONNECT);
      return total;
    }
    g_io.send_to_server(conn, ad, msg.data(), msg.size());
    return total;
  }
  if (owned && is_sess_valid(h.sess_handle)) {
    PthreadLock g(&global_app_lock);
    if (id < 1024 && global_app[id].state == STATE_LOGGEDIN) {
      DLOG_ERR("!! Mismatch in session state vs app global state, \n");
      DLOG_ERR("session %04x app global state %04x\n", h.sess_handle, global_app[id].state);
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
