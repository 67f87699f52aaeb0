// Cluster-wide login and logout: the operations' callbacks, the daemon's own re-login and logout,
// and the periodic checks that start them.
#include "lgn_ha_ops.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "daemon_dualfactor.h"
#include "daemon_e2e.h"
#include "lgn_hsm.h"
#include "orv/bytes.h"
#include "orv/wire.h"
#include "qyvd/daemon_conf.h"
#include "qyvd/daemon_log.h"
#include "rsrc_tracker.h"
#include "vorlin/vorlin_daemon_send.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/wire.hpp"

namespace {

// The fixed part of a login command, with big-endian numbers: flags at byte 8, user type at 20,
// name length at 24, 32 name bytes at 28 and password length at 60. The password itself starts at
// byte 64.
constexpr uint32_t kLoginCommandSize = 64;
// The extra 33 bytes match the size of Identity::pswd, so even a length found without a terminator
// fits in the command built by login_to_all_servers.
constexpr uint32_t kInternalLoginSize = 97;  // 64 + 33
constexpr uint32_t kLogoutCommandSize = 20;
constexpr uint32_t kMaxPswd = 32;
// One less than the 32-byte name field, so that a name kept in the record still has its
// terminating zero.
constexpr uint32_t kMaxName = 31;

// The cast holds only for a context made through kLoginHsmRow, whose create callback allocates
// this type.
login_hsm_data* login_priv(ovlt_op_context* ctx) { return static_cast<login_hsm_data*>(ctx->priv); }
logout_ha_data* logout_priv(ovlt_op_context* ctx) { return static_cast<logout_ha_data*>(ctx->priv); }

// Secrets copied out of the cached record, cleansed when they go.
struct Identity {
  char name[32] = {};
  char pswd[33] = {};
  char type[3] = {};
  uint32_t flags = 0;
  Identity() { get_user_details(name, pswd, type, &flags); }
  ~Identity() {
    // OPENSSL_cleanse is used because a plain memset of an object about to die may be optimised
    // away.
    OPENSSL_cleanse(pswd, sizeof pswd);
    OPENSSL_cleanse(name, sizeof name);
  }
  // A copy would be a second set of secrets in memory, so the object is built where it is needed
  // and stays there.
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
};

// What one server's login needs of its record, read under its synclock.
struct ServerLoginInfo {
  uint32_t nodeid = kNodeUnused;
  uint32_t msession = 0;
  uint32_t nonce = 0;
  connid mgmt = 0;
  uint8_t pek[32] = {};
  ~ServerLoginInfo() { OPENSSL_cleanse(pek, sizeof pek); }
};

// Takes a snapshot so that the encryption and the send run without the synclock. Callers hold
// clust_srv_lock but not the server's synclock, which is taken here.
void read_server(server_data_t* s, ServerLoginInfo& out) {
  PthreadLock g(&s->synclock);
  out.nodeid = s->nodeid;
  out.msession = s->msession_handle;
  out.nonce = s->login_nonce;
  out.mgmt = s->mgmt_connid;
  memcpy(out.pek, s->pek, sizeof out.pek);
}

// The record of the server with this node id (caller holds clust_srv_lock); null when none.
server_data_t* server_by_nodeid_locked(uint32_t nodeid) {
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
    server_data_t* s = server_of_link(l);
    // The list lock is taken before a server's synclock, here and in the other loops of these
    // operations; the reverse order could deadlock. The synclock is dropped again on return, so
    // the caller must retake it to read a field.
    PthreadLock g(&s->synclock);
    if (s->nodeid == nodeid) return s;
  }
  return nullptr;
}

// Sends a request the library built (RET_PTR form) through `conn`'s end-to-end channel with the
// operation's headers: inconnid all ones, the context's request id and id. 0 or an error code.
uint32_t send_built_request(ovlt_op_context* ctx, connid conn, uint8_t* msg, uint32_t handle) {
  // Takes ownership of `msg`: it is cleansed and freed whether or not the send worked, so a caller
  // must not touch it afterwards.
  const uint32_t len = vorlin_daemon_msg_len(msg);
  qyv_msg_fixed h{};
  (void)vorlin::wire::parse_header(msg, QYV_MSG_FIXED_SIZE, h);
  h.inconnid = kInternalConn;
  // The request id comes from the context's stored header, so the login request handler has to
  // copy that header in before the first send.
  h.req_id = ctx->common_data.header.req_id;
  h.op_ctx = ctx->id;
  const uint32_t rc = ha_io().e2e_send(conn, h, msg + QYV_MSG_FIXED_SIZE, len - QYV_MSG_FIXED_SIZE, handle);
  OPENSSL_cleanse(msg, len);
  free(msg);
  return rc;
}

// The plain or signed login for one server, on its management connection. 0 or a code.
uint32_t send_login(ovlt_op_context* ctx, const ServerLoginInfo& si, const Identity& id, const uint8_t* enc,
                    uint32_t enc_len, const uint8_t* signature) {
  qyv_inf inf{RET_PTR, nullptr};
  const uint32_t name_len = static_cast<uint32_t>(strnlen(id.name, sizeof id.name));
  const uint32_t rc = Vqx2LoginHSMCommon(si.msession, 1, id.name, name_len, enc, enc_len, signature, 0, nullptr,
                                         nullptr, nullptr, nullptr, reinterpret_cast<packet_info*>(&inf));
  auto* msg = static_cast<uint8_t*>(inf.bufptr);
  if (rc != 0 || msg == nullptr) {
    DLOG_REFUSED_ERR("Failed to prepare command request response %d\n", static_cast<int>(rc));
    if (msg != nullptr) free(msg);
    return rc != 0 ? rc : static_cast<uint32_t>(ERR_MEMORY_ALLOC_FAILED);
  }
  uint32_t handle = 0;
  if (!ha_io().e2e_handle(si.mgmt, &handle)) {
    DLOG_REFUSED_ERR("Failed to get e2e for connection\n");
    OPENSSL_cleanse(msg, vorlin_daemon_msg_len(msg));
    free(msg);
    return RET_OPERATION_FAILED;
  }
  return send_built_request(ctx, si.mgmt, msg, handle);
}

// The smart-card utility's request for a signature of server context `idx`.
std::vector<uint8_t> df_sign_request(uint64_t ctx_id, uint8_t idx, const uint8_t* enc, uint32_t enc_len) {
  // The buffer starts out zeroed, so any bytes beyond the last field written are zero.
  std::vector<uint8_t> out(kDfRequestSize, 0);
  uint8_t digest[32] = {};
  unsigned int dlen = 0;
  (void)EVP_Digest(enc, enc_len, digest, &dlen, EVP_sha256(), nullptr);
  orv::WireWriter w(std::span<uint8_t>(out.data(), out.size()));
  // Little-endian layout: command (4 bytes), context id (8), server index (1), then the digest
  // padded to 256 bytes and its length, 32, in 4 bytes: 273 bytes written. The digest covers the
  // encrypted password, not the plain one. The index is what the reply handler later uses to find
  // the server context.
  w.u32le(static_cast<uint32_t>(kDfGetSignature)).u64le(ctx_id).u8(idx).raw(digest, sizeof digest);
  w.zeros(256 - sizeof digest).u32le(32);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Login

void* create_login_hsm_priv() {
  auto* p = new (std::nothrow) login_hsm_data{};
  if (p == nullptr) DLOG_REFUSED_ERR("Failed to allocate login hsm priv data\n");
  return p;
}

int destroy_login_hsm_priv(void* priv) {
  auto* p = static_cast<login_hsm_data*>(priv);
  // The server contexts may still hold encrypted passwords if the operation ended before their
  // signatures came.
  OPENSSL_cleanse(p, sizeof *p);
  delete p;
  return 0;
}

// One server: 0 when the login (or the signature request) went out, else the server's code.
uint32_t login_on_server(ovlt_op_context* ctx, server_data_t* s, const Identity& id) {
  login_hsm_data* p = login_priv(ctx);
  ServerLoginInfo si;
  read_server(s, si);
  uint8_t enc[256] = {};
  uint32_t enc_len = si.nonce;
  const uint32_t pswd_len = static_cast<uint32_t>(strnlen(id.pswd, sizeof id.pswd));
  uint32_t rc;
  bool pek = false;
  for (uint8_t b : si.pek) pek = pek || b != 0;
  if (pek) {
    DLOG_DBG("Found PEK in server %d\n", si.nodeid);
    rc = encrypt_pswd2(si.msession, id.pswd, pswd_len, enc, &enc_len, si.pek, sizeof si.pek);
  } else {
    DLOG_DBG("PEK not found in server %d\n", si.nodeid);
    rc = encrypt_pswd(si.msession, id.pswd, pswd_len, enc, &enc_len);
  }
  if (rc != 0) {
    DLOG_REFUSED_ERR("Password encryption failed\n");
    OPENSSL_cleanse(enc, sizeof enc);
    return rc;
  }
  if (p->state != LOGIN_OP_STATE_DF_REPLY) {
    rc = send_login(ctx, si, id, enc, enc_len, nullptr);
    OPENSSL_cleanse(enc, sizeof enc);
    return rc;
  }
  // Dual factor: the smart-card utility signs first.
  if (p->cur_snum >= kHaNodes) {
    OPENSSL_cleanse(enc, sizeof enc);
    return RET_ERROR;
  }
  const uint8_t idx = p->cur_snum++;
  server_ctx& sc = p->ser_ctx[idx];
  memcpy(sc.pEncPswd, enc, enc_len);
  sc.ulEncPswdLen = enc_len;
  sc.nodeid = si.nodeid;
  sc.df_state = LOGIN_OP_STATE_DF_START;
  const connid df = df_client_connid.load();
  if (df == 0) {
    DLOG_REFUSED_ERR("Dual Factor Client is not connected\n");
    OPENSSL_cleanse(enc, sizeof enc);
    return RET_DUAL_FACTOR_OVER_NETWORK_FAILED;
  }
  std::vector<uint8_t> req = df_sign_request(ctx->id, idx, enc, enc_len);
  OPENSSL_cleanse(enc, sizeof enc);
  if (!ha_io().plain_send(df, req.data(), req.size())) {
    DLOG_REFUSED_ERR("Failed to allocate evbuffer\n");
    return ERR_MEMORY_ALLOC_FAILED;
  }
  return 0;
}

int login_on_cluster(ovlt_op_context* ctx) {
  Identity id;
  int n = 0;
  bool failed = false;
  {
    PthreadLock g(&clust_srv_lock);
    for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
      server_data_t* s = server_of_link(l);
      pthread_mutex_lock(&s->synclock);
      const uint32_t nodeid = s->nodeid;
      if (s->conn_state != APP_INIT_DONE && s->conn_state != LOGIN_PROGRESS) {
        set_op_ctx_error(ctx, s);
        pthread_mutex_unlock(&s->synclock);
        continue;
      }
      s->conn_state = LOGIN_PROGRESS;
      pthread_mutex_unlock(&s->synclock);
      const uint32_t rc = login_on_server(ctx, s, id);
      if (rc == 0) {
        set_node_result(ctx, nodeid, RET_SENT_TO_SERVER);
        ++n;
        DLOG_DBG("Login on server %d, resp %d\n", nodeid, 0);
      } else {
        DLOG_REFUSED_ERR("Failed to login on server %d, resp %d\n", nodeid, static_cast<int>(rc));
        set_node_result(ctx, nodeid, rc);
        failed = true;
      }
    }
  }
  if (failed) check_preferred_srv_status_clock(nullptr, 2);
  return n;
}

// The servers that took part and are not logged in go back to waiting for a login.
void reset_preferred_server(ovlt_op_context* ctx) {
  PthreadLock g(&clust_srv_lock);
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
    server_data_t* s = server_of_link(l);
    bool reset = false;
    {
      PthreadLock sl(&s->synclock);
      // A server took part when its slot in op_err carries its own node id. The range check comes
      // first because the id is used as the index.
      if ((s->conn_state == LOGIN_FALSE || s->conn_state == LOGIN_PROGRESS) && s->nodeid < kHaNodes &&
          ctx->op_err[s->nodeid].node == s->nodeid) {
        s->conn_state = APP_INIT_DONE;
        reset = true;
      }
    }
    if (reset) check_preferred_srv_status_noclock(s, 1);
  }
}

// Returns whether a logout is waiting. Error types: 1 time-out, 2 servers closed, 3 other.
bool login_failure_cleanup(ovlt_op_context* ctx, int error_type) {
  // Settles the outcome of a login that did not end normally. One accepted login is enough for
  // status 0. With none, the status is a time-out or a general failure, depending on the error
  // type.
  check_preferred_srv_status_clock(nullptr, 2);
  if (ctx->success_count > 0) {
    // Replies without success make the result partial: with 3 replies and 2 successes the status
    // is 0 and critical_error is 1.
    if (ctx->success_count != ctx->reply_count) ctx->common_data.critical_error = 1;
    ctx->common_data.header.status = 0;
  } else {
    bool reset = false;
    {
      PthreadLock g(&lgn_lock);
      // While an application is still logged in, the cached identity and the retry flag are kept,
      // so auto_login_on_timeout can try again. With no application left, both are dropped.
      if (glgn_info.app_lgn_count > 0) {
        if (ctx->reply_count > 0) ctx->common_data.critical_error = 1;
      } else {
        glgn_info.login_retry = false;
        reset_user_details_no_lock();
        reset = true;
      }
    }
    // Done after lgn_lock is released, so that clust_srv_lock is not taken inside it.
    if (reset) reset_preferred_server(ctx);
    ctx->common_data.header.status = error_type == 1 ? static_cast<uint32_t>(RET_CLUSTER_OPERATION_TIMEOUT)
                                                     : static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL);
  }
  PthreadLock g(&lgn_lock);
  return glgn_info.logout_waiting;
}

// The logins that waited for this one are answered and the record's login ends.
void finish_login(ovlt_op_context* ctx, bool success) {
  bool waiting;
  int count;
  {
    PthreadLock g(&lgn_lock);
    waiting = glgn_info.logout_waiting;
    count = glgn_info.app_lgn_count;
  }
  int valid = 0;
  {
    PthreadLock p(&login_pending_lock);
    const bool empty = login_pending_list_empty_no_lock();
    if (waiting) {
      send_resps_to_pending_login_reqs(ctx, false, nullptr);
    } else if (count == 0 && empty) {
      DLOG_CAUSED_INF("Login pending list is empty. Setting client to logout pending state\n");
    } else if (ctx->app_connid == kInternalConn && empty) {
      DLOG_CAUSED_INF("Client login request completed\n");
      valid = 1;
    } else {
      DLOG_DBG("Handling login pending list apps\n");
      send_resps_to_pending_login_reqs(ctx, success, &valid);
    }
  }
  if (waiting || valid == 0) {
    DLOG_CAUSED_INF("App has disconnected. Logging out from all servers\n");
    cleanup_and_logout();
  } else {
    set_login_state();
  }
}

// The application that asked is marked logged in (when a server accepted).
void mark_own_app(ovlt_op_context* ctx) {
  // An internal login has no application to mark, and an application may have closed its
  // connection while the servers were answering.
  if (ctx->success_count > 0 && ctx->app_connid != kInternalConn && ha_io().app_open(ctx->app_connid))
    update_app_login(ctx->app_connid, ctx->app_id);
}

// The end of a login: the applications are marked and the record's login ends before the one
// that asked is answered, so that whatever it sends next finds the cluster login settled.
void answer_and_finish(ovlt_op_context* ctx) {
  mark_own_app(ctx);
  finish_login(ctx, ctx->success_count > 0);
  send_status_to_app(ctx);
}

// Does not answer the pending requests itself: its callers return -1, and login_hsm_sm_handler
// then refuses them.
void end_with_failure(ovlt_op_context* ctx) {
  if (login_failure_cleanup(ctx, 3))
    cleanup_and_logout();
  else
    set_login_state();
}

int login_hsm_request_handler(ovlt_op_context* ctx, op_common_data* cdata) {
  login_hsm_data* p = login_priv(ctx);
  p->in_connid = cdata->header.inconnid;
  p->who = refusal_log::current();
  if (cdata->buf == nullptr || cdata->buf_len < static_cast<int32_t>(kLoginCommandSize)) {
    DLOG_REFUSED_ERR("Invalid input\n");
    ctx->common_data.header.status = RET_INVALID_INPUT;
    return -1;
  }
  const uint8_t* cmd = cdata->buf;
  const uint32_t flags = orv::get_be32(cmd + 8);
  const uint32_t user_type = orv::get_be32(cmd + 20);
  const uint32_t name_len = orv::get_be32(cmd + 24);
  const uint32_t pswd_len = orv::get_be32(cmd + 60);
  // A name or password longer than the record holds is refused here: kept out of the record, it
  // would leave the previous identity's password in use for this login.
  if (static_cast<uint64_t>(cdata->buf_len) < kLoginCommandSize + static_cast<uint64_t>(pswd_len) ||
      pswd_len > kMaxPswd || name_len > kMaxName || strnlen(reinterpret_cast<const char*>(cmd + 28), 32) > kMaxName) {
    DLOG_REFUSED_ERR("Invalid input.\n");
    ctx->common_data.header.status = RET_INVALID_INPUT;
    return -1;
  }
  uint8_t fips = 0;
  {
    PthreadLock g(&preferred_srv_lock);
    if (preferred_srv != nullptr) {
      PthreadLock sl(&preferred_srv->synclock);
      fips = preferred_srv->fips_state;
    }
  }
  const bool df = conf.c_df.enable && (fips == 3 || (flags & kDualFactorLoginFlag) != 0);
  p->state = df ? LOGIN_OP_STATE_DF_REPLY : LOGIN_OP_STATE_REPLY;
  {
    PthreadLock g(&lgn_lock);
    if (glgn_info.state != CLIENT_LOGIN_LOGOUT_OP_COMPLETE ||
        (glgn_info.app_lgn_count > 0 && p->in_connid != kInternalConn)) {
      DLOG_REFUSED_INF("Login/Logout operation in progress. Please retry.\n");
      ctx->common_data.header.status = BRENNMOORVALEX_RETRY_OP;
      return -3;
    }
    glgn_info.state = CLIENT_IN_LOGIN;
    glgn_info.login_retry = true;
  }
  ctx->common_data.header = cdata->header;
  if (user_type != 1) {
    DLOG_REFUSED_ERR("Unsupported user type\n");
    ctx->common_data.header.status = RET_INVALID_USER_TYPE;
    set_login_complete();
    return -1;
  }
  // A password no server could be sent (its encryption refuses the length) is a failed login,
  // with the rule in the log, not a cluster operation that failed on every server.
  if (!pswd_length_allowed(pswd_len)) {
    ctx->common_data.header.status = RET_USER_LOGIN_FAILURE;
    set_login_complete();
    return -1;
  }
  char name[33] = {};
  memcpy(name, cmd + 28, 32);
  set_user_details(name, reinterpret_cast<const char*>(cmd + kLoginCommandSize), pswd_len, "CU", flags);
  OPENSSL_cleanse(name, sizeof name);
  const int n = login_on_cluster(ctx);
  if (n > 0) {
    ctx->sent_count = n;
    return 0;
  }
  DLOG_REFUSED_ERR("Login not send to any server\n");
  end_with_failure(ctx);
  return -1;
}

int login_hsm_reply_handler(ovlt_op_context* ctx, op_common_data* cdata) {
  login_hsm_data* p = login_priv(ctx);
  // A refused login is a refusal of the requester that asked for it: a flood of failed logins
  // writes its first lines in full and then counts, also the servers' traces of it and the
  // preferred server re-chosen as its servers go back to waiting for a login. The progress of a
  // login is a debug line.
  const refusal_log::requester who(p->who);
  std::optional<refusal_log::consequence> refused;
  if (cdata->header.status != 0) {
    refused.emplace();
    e2e_trace_release(true);
  }
  server_data_t* s = ha_io().server_of_conn(cdata->server_conn);
  if (s == nullptr) {
    DLOG_REFUSED_ERR("Login reply from a connection without a server\n");
    return 0;
  }
  uint32_t nodeid;
  {
    PthreadLock g(&s->synclock);
    nodeid = s->nodeid;
  }
  ++ctx->reply_count;
  if (update_op_common_data_no_lock(ctx, cdata) != 0) {
    DLOG_REFUSED_ERR("Updating common data in context failed \n");
    set_node_result(ctx, nodeid, RET_CLUSTER_OPERATION_MEM_ERROR);
    if (ctx->reply_count < ctx->sent_count) return 0;
    DLOG_DBG("Got response from all servers\n");
    end_with_failure(ctx);
    return -1;
  }
  const uint32_t status = cdata->header.status;
  DLOG_DBG("Login reply for server node id:%d\n", nodeid);
  set_node_result(ctx, nodeid, status);
  if (status != 0) {
    DLOG_REFUSED_ERR("Login failed with response code 0x%x\n", status);
    {
      PthreadLock g(&s->synclock);
      if (s->conn_state == LOGIN_PROGRESS)
        s->conn_state = LOGIN_FALSE;
      else
        s->conn_state_before_hang = LOGIN_FALSE;
    }
    check_preferred_srv_status_clock(nullptr, 2);
  } else {
    ++ctx->success_count;
    DLOG_DBG("Login successful in server:%d\n", nodeid);
    {
      PthreadLock g(&s->synclock);
      if (s->conn_state == LOGIN_PROGRESS)
        s->conn_state = LOGIN_TRUE;
      else
        s->conn_state_before_hang = LOGIN_TRUE;
    }
    check_preferred_srv_status_clock(s, 1);
    add_server_conns_to_lb(s);
  }
  if (ctx->reply_count < ctx->sent_count) return 0;
  DLOG_DBG("Got response from all servers\n");
  p->state = LOGIN_OP_STATE_FINISHED;
  if (ctx->success_count == ctx->sent_count) {
    // Every server accepted: the answer is the last reply as it came.
  } else if (ctx->success_count > 0) {
    ctx->common_data.header.status = 0;
    ctx->common_data.critical_error = 1;
  } else {
    bool reset = false;
    {
      PthreadLock g(&lgn_lock);
      if (glgn_info.app_lgn_count > 0) {
        ctx->common_data.critical_error = 1;
      } else {
        glgn_info.login_retry = false;
        reset_user_details_no_lock();
        reset = true;
      }
    }
    if (reset) reset_preferred_server(ctx);
    int same = 0;
    for (const op_error_state& e : ctx->op_err) same += e.node != kNodeUnused && e.rc == status;
    ctx->common_data.header.status = same == ctx->sent_count ? status : static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL);
  }
  answer_and_finish(ctx);
  return 0;
}

// A reply of the dual-factor path: the utility's signature for one server (told apart by where
// it came from, never by the state it names), or a server's login reply.
int login_hsm_df_reply_handler(ovlt_op_context* ctx, op_common_data* cdata) {
  if (!cdata->from_df_client) return login_hsm_reply_handler(ctx, cdata);
  login_hsm_data* p = login_priv(ctx);
  const uint8_t idx = cdata->header.srv.serveridx;
  if (idx >= p->cur_snum || p->ser_ctx[idx].df_state != LOGIN_OP_STATE_DF_START) {
    DLOG_REFUSED_ERR("Dual factor reply for server context %u that awaits no signature\n", idx);
    return 0;
  }
  server_ctx& sc = p->ser_ctx[idx];
  sc.df_state = LOGIN_OP_STATE_DF_DONE;
  Identity id;
  const uint8_t* signature =
      cdata->header.status == 0 && cdata->buf != nullptr && cdata->buf_len >= static_cast<int32_t>(kDfSignatureSize)
          ? cdata->buf
          : nullptr;
  ServerLoginInfo si;
  bool found = false;
  {
    PthreadLock g(&clust_srv_lock);
    server_data_t* s = server_by_nodeid_locked(sc.nodeid);
    if (s != nullptr) {
      read_server(s, si);
      found = true;
    }
  }
  uint32_t rc = RET_CLUSTER_NODE_UNAVAILABLE;
  if (found) rc = send_login(ctx, si, id, sc.pEncPswd, sc.ulEncPswdLen, signature);
  OPENSSL_cleanse(sc.pEncPswd, sizeof sc.pEncPswd);
  if (rc == 0) return 0;
  ++ctx->reply_count;
  set_node_result(ctx, sc.nodeid, rc);
  if (ctx->reply_count < ctx->sent_count) return 0;
  DLOG_DBG("Got response from all servers\n");
  end_with_failure(ctx);
  return -1;
}

int login_hsm_sm_handler(ovlt_op_context* ctx, op_common_data* cdata) {
  login_hsm_data* p = login_priv(ctx);
  int rc;
  switch (p->state) {
    case LOGIN_OP_STATE_REQUEST: {
      struct timeval t {};
      if (get_first_request_time_from_login_pending(&t)) {
        ctx->sync_time = t;
        reschedule_op_context(ctx);
      }
      rc = login_hsm_request_handler(ctx, cdata);
      break;
    }
    case LOGIN_OP_STATE_DF_REPLY:
      rc = login_hsm_df_reply_handler(ctx, cdata);
      break;
    case LOGIN_OP_STATE_REPLY:
      rc = login_hsm_reply_handler(ctx, cdata);
      break;
    case LOGIN_OP_STATE_FINISHED:
      return 0;
    case LOGIN_OP_STATE_DF_START:
    case LOGIN_OP_STATE_DF_DONE:
    default:
      DLOG_REFUSED_ERR("Invalid login hsm state %d\n", p->state);
      rc = -1;
      break;
  }
  if (rc == -1) {
    PthreadLock g(&login_pending_lock);
    p->state = LOGIN_OP_STATE_FINISHED;
    DLOG_REFUSED_ERR("Login command failed. Responding to all pending login requests\n");
    send_resps_to_pending_login_reqs(ctx, false, nullptr);
  }
  return rc;
}

// A server that has not answered a login by its time-out may still log its session in after it
// (its late answer finds no operation): it is closed and connected again, as a lost server is,
// so that its next login starts on a fresh session rather than on one logged in unseen.
void reconnect_unanswered_servers(ovlt_op_context* ctx) {
  PthreadLock g(&clust_srv_lock);
  for (uint32_t n = 0; n < kHaNodes; ++n) {
    if (ctx->op_err[n].node != n || ctx->op_err[n].rc != RET_SENT_TO_SERVER) continue;
    server_data_t* s = server_by_nodeid_locked(n);
    if (s == nullptr) continue;
    bool marked = false;
    {
      PthreadLock sl(&s->synclock);
      if (s->conn_state == LOGIN_PROGRESS) {
        DLOG_REFUSED_ERR("Node %u did not answer the login in time: connecting to it again\n", n);
        s->conn_state = SERVER_SET_RECONNECT;
        marked = true;
      }
    }
    if (marked) remove_server_conns_from_lb(s);
  }
}

int login_hsm_incomplete(ovlt_op_context* ctx, int error_type) {
  login_hsm_data* p = login_priv(ctx);
  if (p->state == LOGIN_OP_STATE_FINISHED) return 0;
  DLOG_CAUSED_INF("Login (0x%lx) incomplete, error_type: %d\n", static_cast<unsigned long>(ctx->id), error_type);
  if (error_type == 1) {
    reconnect_unanswered_servers(ctx);
    for (op_error_state& e : ctx->op_err)
      if (e.rc == RET_SENT_TO_SERVER) e.rc = RET_CLUSTER_OPERATION_TIMEOUT;
  }
  (void)login_failure_cleanup(ctx, error_type);
  p->state = LOGIN_OP_STATE_FINISHED;
  answer_and_finish(ctx);
  return 0;
}

int login_hsm_timeout(ovlt_op_context* ctx) { return login_hsm_incomplete(ctx, 1); }

int login_hsm_server_close(ovlt_op_context* ctx, server_data_t* server) {
  login_hsm_data* p = login_priv(ctx);
  if (p->state == LOGIN_OP_STATE_FINISHED) return 0;
  uint32_t nodeid;
  {
    PthreadLock g(&server->synclock);
    nodeid = server->nodeid;
  }
  set_node_result(ctx, nodeid, RET_CLUSTER_SERVER_CLOSE);
  --ctx->sent_count;
  if (ctx->sent_count <= ctx->reply_count) {
    DLOG_CAUSED_INF("Last server for HA context 0x%lx closed.Sending response to app\n", static_cast<unsigned long>(ctx->id));
    return login_hsm_incomplete(ctx, 2);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Logout

void* create_logout_hsm_priv() {
  auto* p = new (std::nothrow) logout_ha_data{};
  if (p == nullptr) DLOG_REFUSED_ERR("failed to allocate logout priv data\n");
  return p;
}

int destroy_logout_hsm_priv(void* priv) {
  delete static_cast<logout_ha_data*>(priv);
  return 0;
}

void reset_app_login_status(ovlt_op_context* ctx) {
  if (ctx->app_connid == kInternalConn) return;
  if (!ha_io().app_open(ctx->app_connid)) {
    DLOG_DBG("App connid not open\n");
    return;
  }
  DLOG_DBG("Logged out of app\n");
  const uint32_t id = ctx->app_id;
  if (id == kNoApp || id >= 1024) return;
  DLOG_DBG("App %lu logged out\n", static_cast<unsigned long>(id));
  {
    PthreadLock g(&global_app_lock);
    if (global_app[id].state == STATE_LOGGEDIN) global_app[id].state = STATE_INITIALIZED;
  }
  session_unmark_privilege_app_sessions(id);
}

uint32_t logout_on_server(ovlt_op_context* ctx, server_data_t* s) {
  const connid conn = ha_io().worker_conn(s);
  if (conn == 0) {
    DLOG_REFUSED_ERR("Failed to get worker connid\n");
    return RET_ERROR;
  }
  uint32_t handle = 0;
  if (!ha_io().e2e_handle(conn, &handle)) {
    DLOG_REFUSED_ERR("Failed to get e2e for connection\n");
    return RET_ERROR;
  }
  qyv_inf inf{RET_PTR, nullptr};
  const uint32_t rc = Vqx2LogoutHSMNew(handle, &inf);
  auto* msg = static_cast<uint8_t*>(inf.bufptr);
  if (rc != 0 || msg == nullptr) {
    DLOG_REFUSED_ERR("Failed to allocate logout buffer\n");
    if (msg != nullptr) free(msg);
    return rc != 0 ? rc : static_cast<uint32_t>(ERR_MEMORY_ALLOC_FAILED);
  }
  return send_built_request(ctx, conn, msg, handle);
}

int logout_on_cluster(ovlt_op_context* ctx) {
  int n = 0;
  {
    PthreadLock g(&clust_srv_lock);
    for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
      server_data_t* s = server_of_link(l);
      pthread_mutex_lock(&s->synclock);
      const uint32_t nodeid = s->nodeid;
      if (s->conn_state != LOGIN_TRUE && s->conn_state != LOGOUT_PROGRESS) {
        set_op_ctx_error(ctx, s);
        pthread_mutex_unlock(&s->synclock);
        continue;
      }
      s->conn_state = LOGOUT_PROGRESS;
      pthread_mutex_unlock(&s->synclock);
      const uint32_t rc = logout_on_server(ctx, s);
      if (rc == 0) {
        set_node_result(ctx, nodeid, RET_SENT_TO_SERVER);
        ++n;
        DLOG_DBG("Logout on server %d, resp %d\n", nodeid, 0);
      } else {
        DLOG_REFUSED_ERR("Failed to logout on server %d, resp %d\n", nodeid, static_cast<int>(rc));
        set_node_result(ctx, nodeid, rc);
      }
    }
  }
  check_preferred_srv_status_clock(nullptr, 2);
  return n;
}

// Every server past its start-up is closed and opened again, so that the next login finds fresh
// server sessions.
void mark_all_servers_for_disconnect(ovlt_op_context* ctx) {
  int ready = 0;
  {
    PthreadLock g(&clust_srv_lock);
    for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
      server_data_t* s = server_of_link(l);
      bool marked = false;
      {
        PthreadLock sl(&s->synclock);
        set_node_result(ctx, s->nodeid, 0);
        switch (s->conn_state) {
          case APP_INIT_DONE:
            ++ready;
            break;
          case HANDSHAKE_MGMNT:
          case APP_INIT_PROGRESS:
          case MGMT_APP_INIT_DONE:
          case SERVER_RECONNECT:
          case DISCONNECTED:
            break;
          default:
            s->conn_state = SERVER_SET_RECONNECT;
            // The restart is the log-out's: its set-up lines are the requester's.
            s->restarted_by_request = true;
            s->restarted_by = refusal_log::requester_raw::from(ctx->who);
            marked = true;
            break;
        }
      }
      if (marked) remove_server_conns_from_lb(s);
    }
  }
  if (ready > 0) set_logout_reconnect(false);
  for (op_error_state& e : ctx->op_err)
    if (e.rc == RET_SENT_TO_SERVER) e.rc = 0;
  check_preferred_srv_status_clock(nullptr, 2);
}

// The common end of a logout: after the last reply, a time-out, a closed server or when no server
// could be asked. Marking the operation finished first makes later events do nothing.
void logout_complete_cleanup(ovlt_op_context* ctx) {
  logout_priv(ctx)->state = LOGOUT_OP_STATE_FINISHED;
  {
    PthreadLock g(&lgn_lock);
    glgn_info.state = CLIENT_LOGIN_LOGOUT_OP_COMPLETE;
  }
  mark_all_servers_for_disconnect(ctx);
  // The caller is told of success whatever the servers answered, since their sessions are dropped
  // by the reconnect anyway.
  ctx->common_data.header.status = 0;
  send_status_to_app(ctx);
}

int logout_hsm_request_handler(ovlt_op_context* ctx, op_common_data* /*cdata*/) {
  logout_ha_data* p = logout_priv(ctx);
  p->state = LOGOUT_OP_STATE_REPLY;
  auto* answer = static_cast<uint8_t*>(calloc(1, 16));
  if (answer == nullptr) {
    DLOG_REFUSED_ERR("Memory allocation failed. Failed to handle logout request.\n");
    p->state = LOGOUT_OP_STATE_FINISHED;
    ctx->common_data.header.status = BRENNMOORVALEX_MALLOC_FAIL;
    return -1;
  }
  update_common_buf_ptr_nolock(ctx, answer, 16);
  const bool internal = ctx->app_connid == kInternalConn;
  bool proceed;
  {
    PthreadLock g(&lgn_lock);
    DLOG_DBG("Client in %d login state\n", glgn_info.state);
    if (glgn_info.app_lgn_count > 1) DLOG_DBG("Client app login count: %d\n", glgn_info.app_lgn_count);
    proceed = (glgn_info.app_lgn_count < 2 || internal) &&
              (glgn_info.state == CLIENT_LOGIN_LOGOUT_OP_COMPLETE || glgn_info.state == CLIENT_IN_LOGOUT_RETRY);
    if (proceed) {
      glgn_info.logout_waiting = false;
      glgn_info.state = CLIENT_IN_LOGOUT;
      glgn_info.login_retry = false;
      reset_user_details_no_lock();
      glgn_info.app_lgn_count = 0;
    } else if (internal && glgn_info.state == CLIENT_IN_LOGIN) {
      glgn_info.logout_waiting = true;
    }
  }
  if (!proceed) {
    p->state = LOGOUT_OP_STATE_FINISHED;
    DLOG_REFUSED_INF("Login/Logout operation in progress. Please retry.\n");
    ctx->common_data.header.status = BRENNMOORVALEX_RETRY_OP;
    return -1;
  }
  reset_app_login_status(ctx);
  set_logout_reconnect(true);
  ctx->common_data.header.status = 0;
  const int n = logout_on_cluster(ctx);
  if (n > 0)
    ctx->sent_count = n;
  else
    logout_complete_cleanup(ctx);
  return 0;
}

int logout_hsm_reply_handler(ovlt_op_context* ctx, op_common_data* cdata) {
  server_data_t* s = ha_io().server_of_conn(cdata->server_conn);
  uint32_t nodeid = kNodeUnused;
  const char* host = "";
  if (s != nullptr) {
    PthreadLock g(&s->synclock);
    nodeid = s->nodeid;
    host = s->hostname;
  }
  ++ctx->reply_count;
  DLOG_DBG("Logout reply from server:%d\n", nodeid);
  if (cdata->header.status != 0)
    DLOG_REFUSED_ERR("Logout Failed on server %s node %d, error: %lu\n", host, nodeid,
                     static_cast<unsigned long>(cdata->header.status));
  else
    DLOG_DBG("Logout successful in server:%d\n", nodeid);
  if (ctx->reply_count == ctx->sent_count) {
    DLOG_CAUSED_INF("Got response from all servers\n");
    logout_complete_cleanup(ctx);
  }
  return 0;
}

int logout_hsm_sm_handler(ovlt_op_context* ctx, op_common_data* cdata) {
  logout_ha_data* p = logout_priv(ctx);
  int rc;
  switch (p->state) {
    case LOGOUT_OP_STATE_REQUEST:
      rc = logout_hsm_request_handler(ctx, cdata);
      break;
    case LOGOUT_OP_STATE_REPLY:
      rc = logout_hsm_reply_handler(ctx, cdata);
      break;
    case LOGOUT_OP_STATE_FINISHED:
      return 0;
    default:
      rc = -1;
      break;
  }
  if (rc == -1) p->state = LOGOUT_OP_STATE_FINISHED;
  return rc;
}

int logout_hsm_incomplete(ovlt_op_context* ctx, int /*error_type*/) {
  if (logout_priv(ctx)->state == LOGOUT_OP_STATE_FINISHED) return 0;
  DLOG_CAUSED_INF("Logout (0x%lx) is incomplete\n", static_cast<unsigned long>(ctx->id));
  logout_complete_cleanup(ctx);
  return 0;
}

int logout_hsm_timeout(ovlt_op_context* ctx) { return logout_hsm_incomplete(ctx, 1); }

int logout_hsm_server_close(ovlt_op_context* ctx, server_data_t* server) {
  if (logout_priv(ctx)->state == LOGOUT_OP_STATE_FINISHED) return 0;
  uint32_t nodeid;
  {
    PthreadLock g(&server->synclock);
    nodeid = server->nodeid;
  }
  set_node_result(ctx, nodeid, RET_CLUSTER_SERVER_CLOSE);
  ++ctx->reply_count;
  if (ctx->reply_count >= ctx->sent_count) {
    DLOG_CAUSED_INF("Last server for HA context 0x%lx closed.Sending response to app\n", static_cast<unsigned long>(ctx->id));
    return logout_hsm_incomplete(ctx, 2);
  }
  return 0;
}

// Whole seconds between two times of the engine's clock (negative when it went back).
long whole_seconds(const struct timeval& from, const struct timeval& to) {
  long s = to.tv_sec - from.tv_sec;
  // Rounds down to whole seconds elapsed: from 10.9 to 12.1 the difference 2 becomes 1, and from
  // 10.5 back to 10.2 it becomes -1.
  if (to.tv_usec < from.tv_usec) --s;
  return s;
}

// The last runs of the two periodic checks. No lock guards them, so the functions that use them
// have to stay on one thread.
struct timeval g_last_auto_login {};
struct timeval g_last_logout_pending {};

}  // namespace

// The order is fixed by ha_op_row: create and destroy the private record, time-out, server closed,
// then the handler for requests and replies.
const ha_op_row kLoginHsmRow = {&create_login_hsm_priv, &destroy_login_hsm_priv, &login_hsm_timeout,
                                &login_hsm_server_close, &login_hsm_sm_handler};
const ha_op_row kLogoutHsmRow = {&create_logout_hsm_priv, &destroy_logout_hsm_priv, &logout_hsm_timeout,
                                 &logout_hsm_server_close, &logout_hsm_sm_handler};

// Builds the same command an application would send, from the cached identity, and runs it through
// the engine so that both kinds of login share one path.
void login_to_all_servers() {
  uint8_t cmd[kInternalLoginSize] = {};
  {
    PthreadLock g(&lgn_lock);
    if (!glgn_info.login_retry) return;
  }
  {
    // The inner scope ends before the engine is called, so this copy of the password is wiped by
    // then and only the one in `cmd` remains.
    Identity id;
    const uint32_t name_len = static_cast<uint32_t>(strnlen(id.name, sizeof id.name));
    const uint32_t pswd_len = static_cast<uint32_t>(strnlen(id.pswd, sizeof id.pswd));
    orv::put_be32(cmd + 8, id.flags);
    // User type 1 is the only one the request handler accepts.
    orv::put_be32(cmd + 20, 1);
    orv::put_be32(cmd + 24, name_len);
    memcpy(cmd + 28, id.name, name_len);
    orv::put_be32(cmd + 60, pswd_len);
    memcpy(cmd + kLoginCommandSize, id.pswd, pswd_len);
  }
  qyv_msg_fixed h{};
  h.opcode = QD_LOGIN;
  h.msg_type = 'V';
  // Marks the request as the daemon's own; the handlers compare against this value to skip
  // application bookkeeping.
  h.inconnid = kInternalConn;
  op_common_data cd{};
  cd.header = h;
  cd.buf = cmd;
  cd.buf_len = kInternalLoginSize;
  cd.app_id = kNoApp;
  (void)ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST);
  // The command lies on the stack and is wiped here, so nothing may keep a pointer to it after the
  // call returns.
  OPENSSL_cleanse(cmd, sizeof cmd);
}

void logout_from_all_servers() {
  // The body stays zero because the logout request handler does not read it.
  uint8_t cmd[kLogoutCommandSize] = {};
  qyv_msg_fixed h{};
  h.opcode = QD_LOGOUT;
  h.msg_type = 'V';
  h.inconnid = kInternalConn;
  op_common_data cd{};
  cd.header = h;
  cd.buf = cmd;
  cd.buf_len = kLogoutCommandSize;
  cd.app_id = kNoApp;
  (void)ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST);
}

void auto_login_on_timeout(const struct timeval& now) {
  if (whole_seconds(g_last_auto_login, now) < 1) return;
  // Recorded before the conditions are tested, so the locks and the server list are visited at
  // most about once a second even when there is nothing to do.
  g_last_auto_login = now;
  {
    PthreadLock g(&lgn_lock);
    if (glgn_info.state != CLIENT_LOGIN_LOGOUT_OP_COMPLETE || !glgn_info.login_retry) return;
  }
  bool ready = false;
  {
    PthreadLock g(&clust_srv_lock);
    for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list && !ready; l = list_next(l)) {
      server_data_t* s = server_of_link(l);
      PthreadLock sl(&s->synclock);
      // The same two states that login_on_cluster accepts. Without such a server the login would
      // fail at once, and that could drop the cached identity.
      ready = s->conn_state == APP_INIT_DONE || s->conn_state == LOGIN_PROGRESS;
    }
  }
  if (!ready) return;
  DLOG_INF("Auto login retry\n");
  login_to_all_servers();
}

// Tells the caller how many microseconds may pass before one of the periodic checks has work, or
// -1 when neither has. The two conditions must stay in step with those in auto_login_on_timeout
// and check_pending_logout.
long login_checks_next_us(const struct timeval& now) {
  bool retry, logout;
  {
    PthreadLock g(&lgn_lock);
    retry = glgn_info.state == CLIENT_LOGIN_LOGOUT_OP_COMPLETE && glgn_info.login_retry;
    logout = glgn_info.state == CLIENT_IN_LOGOUT_RETRY && glgn_info.logout_waiting;
  }
  // Each runs once a whole second has passed since its last run.
  auto due = [&now](const struct timeval& last) {
    // With the last run at 10.9 and now at 11.5 this gives 0 + 400000, so 0.4 seconds remain. The
    // product is done in 64 bits because a long may be too narrow for it, and a moment already
    // past gives 0.
    const long long us = (static_cast<long long>(last.tv_sec) + 1 - now.tv_sec) * 1000000LL + (last.tv_usec - now.tv_usec);
    return static_cast<long>(us < 0 ? 0 : us);
  };
  long next = -1;
  if (retry) next = due(g_last_auto_login);
  if (logout) {
    const long l = due(g_last_logout_pending);
    // The nearer of the two moments wins; a negative `next` means that no login retry is due.
    next = next < 0 || l < next ? l : next;
  }
  return next;
}

void check_pending_logout(const struct timeval& now) {
  if (whole_seconds(g_last_logout_pending, now) < 1) return;
  g_last_logout_pending = now;
  {
    PthreadLock g(&lgn_lock);
    if (glgn_info.state != CLIENT_IN_LOGOUT_RETRY || !glgn_info.logout_waiting) return;
    // Cleared in the same hold of the lock as the test, so one waiting request starts one logout.
    glgn_info.logout_waiting = false;
    DLOG_INF("Handling pending logout\n");
  }
  // Called after lgn_lock is released, because the logout request handler takes it again.
  logout_from_all_servers();
}
