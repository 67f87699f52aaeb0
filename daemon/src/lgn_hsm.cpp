// The cached cluster login record and the pending-login list.
#include "lgn_hsm.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <cstring>
#include <list>
#include <new>

#include "ha_ops.h"
#include "orv/bytes.h"
#include "qyvd/daemon_log.h"
#include "qyvd/daemon_utils.h"
#include "refusal_log.h"
#include "rsrc_tracker.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/wire.hpp"

// As a static object it starts zeroed, which is already a valid idle record: no identity, state
// CLIENT_LOGIN_LOGOUT_OP_COMPLETE (0), nobody logged in and no logout waiting.
alignas(4096) glogin_info glgn_info;
pthread_mutex_t lgn_lock = PTHREAD_MUTEX_INITIALIZER;
logout_reconnect g_logout_reconn = {false, PTHREAD_MUTEX_INITIALIZER};
pthread_mutex_t login_pending_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

std::list<login_pending_connids> g_pending;  // oldest first

constexpr long kPendingLoginSeconds = 60;
// Size of the fixed part of the login command; the password and its closing zero byte follow
// directly after it.
constexpr uint32_t kLoginCommandSize = 64;

// The application id is held in bits 14 to 23 of the handle, so 0x14000 gives 5 and the result is
// at most 1023.
uint32_t app_id_of(uint32_t handle) { return (handle >> 14) & 0x3FF; }

// Bounded copy of a NUL-terminated text of at most `len` bytes into `dest` (size `size`).
bool copy_text(char* dest, size_t size, const char* src, size_t len) {
  // A length equal to the size is refused too, because no byte would be left for the terminator;
  // on refusal `dest` is untouched.
  if (len >= size) return false;
  memcpy(dest, src, len);
  // Zeroing the whole rest terminates the text and wipes whatever a longer earlier text left
  // behind.
  memset(dest + len, 0, size - len);
  return true;
}

}  // namespace

void lgn_hsm_init() {
  // A failed lock is only logged, and the daemon goes on with a record that may be paged out.
  if (mlock(&glgn_info, sizeof glgn_info) != 0) DLOG_DBG("The login record could not be locked into memory\n");
}

bool logout_reconnect_pending() {
  PthreadLock g(&g_logout_reconn.lock);
  return g_logout_reconn.reconnect;
}

void set_logout_reconnect(bool on) {
  PthreadLock g(&g_logout_reconn.lock);
  g_logout_reconn.reconnect = on;
}

// ---------------------------------------------------------------------------------------------
// The record

void get_user_details(char user_name[32], char pass[33], char user_type[3], uint32_t* flags) {
  PthreadLock g(&lgn_lock);
  const size_t n = strnlen(glgn_info.user_name, sizeof glgn_info.user_name);
  if (!copy_text(user_name, 32, glgn_info.user_name, n)) DLOG_REFUSED_ERR("Failed to copy username\n");
  const size_t p = strnlen(glgn_info.password, sizeof glgn_info.password);
  if (!copy_text(pass, 33, glgn_info.password, p)) DLOG_REFUSED_ERR("Failed to copy password\n");
  const size_t t = strnlen(glgn_info.user_type, sizeof glgn_info.user_type);
  if (!copy_text(user_type, 3, glgn_info.user_type, t)) DLOG_REFUSED_ERR("Failed to copy usertype\n");
  if (flags != nullptr) *flags = glgn_info.ulFlags;
}

void set_user_details_no_lock(const char* user_name, const char* pass, uint32_t pass_len, const char* user_type,
                              uint32_t flags) {
  const size_t n = user_name != nullptr ? strnlen(user_name, 32) : 0;
  if (user_name == nullptr || !copy_text(glgn_info.user_name, sizeof glgn_info.user_name, user_name, n))
    DLOG_REFUSED_ERR("t7fips_strncpy failed\n");
  if (pass == nullptr || pass_len >= sizeof glgn_info.password) {
    // Never the password itself in a log line.
    DLOG_REFUSED_ERR("Failed to set the password\n");
  } else {
    OPENSSL_cleanse(glgn_info.password, sizeof glgn_info.password);
    memcpy(glgn_info.password, pass, pass_len);
  }
  if (user_type != nullptr) memcpy(glgn_info.user_type, user_type, sizeof glgn_info.user_type);
  glgn_info.ulFlags = flags;
}

void set_user_details(const char* user_name, const char* pass, uint32_t pass_len, const char* user_type,
                      uint32_t flags) {
  PthreadLock g(&lgn_lock);
  set_user_details_no_lock(user_name, pass, pass_len, user_type, flags);
}

// An empty user_name is what marks the record as holding no identity. The state, the login count
// and the retry and logout marks are left to the caller, who must hold lgn_lock.
void reset_user_details_no_lock() {
  OPENSSL_cleanse(glgn_info.user_name, sizeof glgn_info.user_name);
  OPENSSL_cleanse(glgn_info.password, sizeof glgn_info.password);
  OPENSSL_cleanse(glgn_info.user_type, sizeof glgn_info.user_type);
  glgn_info.ulFlags = 0;
}

void set_login_state() {
  PthreadLock g(&lgn_lock);
  if (glgn_info.state == CLIENT_IN_LOGOUT_RETRY || glgn_info.logout_waiting) {
    DLOG_CAUSED_INF("Handling pending logout command.\n");
    glgn_info.state = CLIENT_IN_LOGOUT_RETRY;
    glgn_info.logout_waiting = true;
  } else {
    DLOG_DBG("Login command completed\n");
    glgn_info.state = CLIENT_LOGIN_LOGOUT_OP_COMPLETE;
  }
}

// Unlike set_login_state, this goes idle without looking for a waiting logout, and it also drops
// the wish to log in again.
void set_login_complete() {
  PthreadLock g(&lgn_lock);
  glgn_info.login_retry = false;
  glgn_info.state = CLIENT_LOGIN_LOGOUT_OP_COMPLETE;
}

void update_app_login(connid conn, uint32_t app_id) {
  if (app_id == kNoApp || !is_app_id_active(app_id)) {
    DLOG_REFUSED_ERR("app_id not set in app struct. Updating global_app failed\n");
    return;
  }
  if (is_sess_privileged(0, static_cast<int>(app_id))) return;
  DLOG_DBG("Updating app %lu as logged in\n", static_cast<unsigned long>(app_id));
  {
    PthreadLock g(&global_app_lock);
    // Only an application that is still there (not being closed) is marked.
    if (global_app[app_id].state == STATE_CREATED || global_app[app_id].owner_pid == kAppClosing) return;
    global_app[app_id].state = STATE_LOGGEDIN;
  }
  {
    PthreadLock g(&lgn_lock);
    ++glgn_info.app_lgn_count;
    DLOG_DBG("Logged in app count:%d\n", glgn_info.app_lgn_count);
  }
  session_mark_privilege_app_sessions(app_id);
  (void)conn;
}

void set_logout_pending() {
  DLOG_CAUSED_INF("Setting client to logout pending state\n");
  PthreadLock g(&lgn_lock);
  glgn_info.state = CLIENT_IN_LOGOUT_RETRY;
  glgn_info.logout_waiting = true;
}

// Only marks the logout as due; no server is contacted from here.
void cleanup_and_logout() {
  del_all_tokens();
  set_logout_pending();
}

// ---------------------------------------------------------------------------------------------
// Pending logins

int add_app_to_pending_login_list_no_lock(connid conn, const qyv_msg_fixed& header, uint32_t conn_app_id,
                                          app_err_ctx* err_ctx) {
  try {
    login_pending_connids e{};
    e.conn = conn;
    e.header = header;
    ha_io().now(&e.requested_time);
    e.appid = app_id_of(header.sess_handle);
    e.conn_app_id = conn_app_id;
    e.err_ctx = err_ctx;
    g_pending.push_back(e);
  } catch (const std::bad_alloc&) {
    DLOG_REFUSED_ERR("Failed to allocate memory\n");
    return 0;
  }
  return 1;
}

void remove_conn_from_pending_login_reqs(connid conn) {
  PthreadLock g(&login_pending_lock);
  for (auto it = g_pending.begin(); it != g_pending.end(); ++it) {
    if (it->conn == conn) {
      g_pending.erase(it);
      return;
    }
  }
}

bool login_pending_list_empty_no_lock() { return g_pending.empty(); }

void clear_login_pending_list() {
  PthreadLock g(&login_pending_lock);
  g_pending.clear();
}

size_t login_pending_count() {
  PthreadLock g(&login_pending_lock);
  return g_pending.size();
}

// New entries are appended at the back, so the front one is the oldest. When false is returned,
// `out` is not written.
bool get_first_request_time_from_login_pending(struct timeval* out) {
  PthreadLock g(&login_pending_lock);
  if (g_pending.empty() || out == nullptr) return false;
  *out = g_pending.front().requested_time;
  return true;
}

uint32_t validate_and_add_login_to_pending_list(connid conn, app_data* ad, const uint8_t* msg, size_t len) {
  if (msg == nullptr || len < QYV_MSG_FIXED_SIZE) return BRENNMOORVALEX_CRITICAL;
  qyv_msg_fixed h{};
  (void)vorlin::wire::parse_header(msg, QYV_MSG_FIXED_SIZE, h);
  const uint8_t* body = msg + QYV_MSG_FIXED_SIZE;
  const size_t blen = len - QYV_MSG_FIXED_SIZE;
  const int off = validate_request_from_app(body, blen, kLoginCommandSize);
  if (off < 0) {
    DLOG_REFUSED_ERR("Invalid input buffer for QD_LOGIN\n");
    return BRENNMOORVALEX_CRITICAL;
  }
  const uint8_t* cmd = body + off - kLoginCommandSize;
  const uint32_t pswd_len = orv::get_be32(cmd + 60);
  if (static_cast<uint64_t>(off) + pswd_len + 1 > blen || cmd[kLoginCommandSize + pswd_len] != 0) {
    DLOG_REFUSED_ERR("Invalid input buffer\n");
    return BRENNMOORVALEX_CRITICAL;
  }
  const uint32_t id = app_id_of(h.sess_handle);
  if (!is_app_id_active(id) || !app_owned_by_peer(id, ad)) {
    DLOG_REFUSED_ERR("Invalid APP id %x for QD_LOGIN\n", id);
    return RET_INVALID_INPUT;
  }
  if (orv::get_be32(cmd + 20) != 1) {
    DLOG_REFUSED_ERR("Unsupported user type\n");
    return RET_INVALID_USER_TYPE;
  }
  if (session_get_set_login_progress(id, true)) return BRENNMOORVALEX_RETRY_OP;
  char name[33] = {}, pswd[34] = {};
  memcpy(name, cmd + 28, 32);
  memcpy(pswd, cmd + kLoginCommandSize, pswd_len < 33 ? pswd_len : 33);
  const uint32_t flags = orv::get_be32(cmd + 8);
  uint32_t rc = 0;
  {
    PthreadLock p(&login_pending_lock);
    if (add_app_to_pending_login_list_no_lock(conn, h, ad != nullptr ? ad->appid : kNoApp,
                                              ad != nullptr ? static_cast<app_err_ctx*>(ad->err_ctx) : nullptr) != 1) {
      DLOG_REFUSED_ERR("Failed to add login to pending list\n");
      rc = BRENNMOORVALEX_CRITICAL;
    } else {
      PthreadLock g(&lgn_lock);
      // Only the first login of an empty list, with no cluster login running, records its
      // identity here; any other joins the login in progress only with that login's identity, so
      // one whose identity is not recorded yet (queued, or started, a moment ago) cannot be joined.
      const bool first = g_pending.size() == 1 && glgn_info.state != CLIENT_IN_LOGIN;
      if (glgn_info.user_name[0] == '\0' && !first) {
        DLOG_REFUSED_ERR("Login in progress whose identity is not known yet\n");
        g_pending.pop_back();
        rc = BRENNMOORVALEX_RETRY_OP;
      } else if (glgn_info.user_name[0] != '\0' &&
                 !(t7fips_const_time_strncmp(name, glgn_info.user_name, 32) &&
                   t7fips_const_time_strncmp(pswd, glgn_info.password, 33) && flags == glgn_info.ulFlags)) {
        DLOG_REFUSED_ERR("Login of different user in progress\n");
        g_pending.pop_back();
        rc = BRENNMOORVALEX_RETRY_OP;
      } else {
        set_user_details_no_lock(name, pswd, pswd_len, "CU", flags);
        glgn_info.login_retry = true;
      }
    }
  }
  OPENSSL_cleanse(name, sizeof name);
  OPENSSL_cleanse(pswd, sizeof pswd);
  if (rc == 0) session_get_set_login_progress(id, false);
  return rc;
}

// The caller must not hold lgn_lock, since update_app_login takes it for each successful
// application.
void send_resps_to_pending_login_reqs(ovlt_op_context* ctx, bool success, int* valid_conns) {
  const uint8_t critical = ctx->common_data.critical_error;
  // Answering the other applications must not raise the critical alert again.
  ctx->common_data.critical_error = 0;
  while (!g_pending.empty()) {
    // The entry is copied because pop_front destroys the original, which is removed before
    // anything is sent.
    const login_pending_connids e = g_pending.front();
    g_pending.pop_front();
    const bool own = ctx->app_connid != kInternalConn && e.conn == ctx->app_connid;
    // A connection that has closed is dropped without an answer and is not counted in
    // `valid_conns`.
    if (!ha_io().app_open(e.conn)) continue;
    if (valid_conns != nullptr) ++*valid_conns;
    if (success)
      update_app_login(e.conn, e.conn_app_id);
    else
      session_unmark_privilege_app_sessions(e.appid);
    // The application that started the login gets the operation's own answer.
    if (!own) (void)send_status_to_other_app(ctx, e.conn, e.header, e.conn_app_id, e.err_ctx);
  }
  ctx->common_data.critical_error = critical;
}

void send_pending_timedout_login_resps() {
  PthreadLock p(&login_pending_lock);
  if (g_pending.empty()) return;
  {
    PthreadLock g(&lgn_lock);
    if (glgn_info.state == CLIENT_IN_LOGIN || glgn_info.app_lgn_count != 0) return;
  }
  struct timeval now {};
  ha_io().now(&now);
  for (auto it = g_pending.begin(); it != g_pending.end();) {
    if (now.tv_sec - it->requested_time.tv_sec < kPendingLoginSeconds) {
      ++it;
      continue;
    }
    DLOG_REFUSED_ERR("Login to app %lu timed out\n", static_cast<unsigned long>(it->conn));
    if (ha_io().app_open(it->conn)) {
      qyv_msg_fixed r = it->header;
      r.status = BRENNMOORVALEX_SOCKET_CONNECT;
      r.in_len = r.out_len = r.out_len2 = 0;
      r.inconnid = 0;
      r.op_ctx = 0;
      uint8_t b[QYV_MSG_FIXED_SIZE];
      vorlin::wire::write_header(r, b);
      (void)ha_io().app_send(it->conn, b, sizeof b);
      session_unmark_privilege_app_sessions(it->appid);
    }
    it = g_pending.erase(it);
  }
  if (!g_pending.empty()) return;
  PthreadLock g(&lgn_lock);
  if (glgn_info.state == CLIENT_LOGIN_LOGOUT_OP_COMPLETE && glgn_info.app_lgn_count == 0) {
    DLOG_CAUSED_INF("Login to last app timed out. Resetting Client login state\n");
    glgn_info.login_retry = false;
    reset_user_details_no_lock();
  }
}
