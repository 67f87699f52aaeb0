// Key searches over the whole cluster (operations of the cluster-operation engine): find key (205)
// merges the handles of every logged-in server, page by page, into one list without duplicates
// and answers slices of it; find single key (191) answers whether any server holds a handle.
// Every callback runs with the operation's context lock held.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "key_ha_ops.h"
#include "orv/bytes.h"
#include "qyvd/daemon_log.h"
#include "rsrc_tracker.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_result.h"

namespace {

// Both searches run as small state machines behind the engine's callbacks. The application's
// request arrives in the initial state and is fanned out to the logged-in servers; their replies
// enter through the same handler, which picks the step from the state kept in the private record.
// Find key tracks each server separately, because one server may need several page requests, and
// it builds the answer once no page is outstanding. Find single key expects one reply per server
// asked and compares counts instead. The time-out and server-close callbacks share that state and
// finish a search whose missing replies will not come.
constexpr uint32_t kFindHead = 24;        // response header, ulNumHandles, ulPad
constexpr uint32_t kPageHandles = 1100;   // handles a server page carries at most
constexpr uint32_t kFindCommand = 32;     // session header and object header before the template
// Seconds find_key_incomplete asks for at the first time-out, so the merged list outlives the
// partial answer for a while; the next time-out ends the operation.
constexpr int kFindExtraTimeout = 30;

// Used for the whole operation and, in find key, for each server too. For a server, RESP means a
// page request is outstanding, FINISHED that its search has ended, and INIT that it was not asked
// or is no longer waited for.
enum find_key_state : uint32_t { FIND_KEY_INIT = 0, FIND_KEY_RESP = 1, FIND_KEY_RESP_APP = 2, FIND_KEY_FINISHED = 3 };

struct server_state {
  // Position in that server's own result where its next page starts; it is unrelated to positions
  // in the merged list.
  uint32_t search_index;
  find_key_state state;
};

// Private record of a find key. The merged list keeps the order of arrival; a hash set beside it
// answers "seen already" so that a large merge stays near linear.
struct find_key_data {
  find_key_state state = FIND_KEY_INIT;
  // Kept in wire order so that a slice can be copied into an answer without converting each
  // handle.
  std::vector<uint64_t> key_handle_list;  // big-endian as they travel, session bit cleared
  std::unordered_set<uint64_t> seen;
  // Handles the current request has room for, worked out from its output length.
  int64_t ask_key_count = 0;
  // Next position in the merged list to give to the application; it starts at the index named in
  // the request and moves on with each slice.
  int64_t app_key_idx = 0;
  // The record's own copy of the search template, sent again with every further page request.
  std::vector<uint8_t> templ;
  uint32_t attr_count = 0;
  server_state servers[kHaNodes] = {};
  // True while a request of the application is unanswered; find_key_incomplete answers only then,
  // so a time-out after an answer stays silent.
  bool app_waiting = false;
  // Set by the first time-out, which grants the extra seconds; a time-out that finds it set ends
  // the search.
  bool srv_timeout = false;
};

struct find_singlekey_data {
  find_key_state state = FIND_KEY_INIT;
  // As the application sent it, possibly with the session bit, which is masked off on both sides
  // when replies are compared.
  uint64_t key_handle = 0;
};

// A reference into the held answer: assigning to it sets the status that send_status_to_app
// reports, so handlers set it before they return -1.
uint32_t& status_of(ovlt_op_context* ctx) { return ctx->common_data.header.status; }
// A null buffer or a negative length counts as 0, so callers need only compare the length before
// they read.
uint32_t payload_len(const op_common_data* cd) {
  return cd->buf != nullptr && cd->buf_len > 0 ? static_cast<uint32_t>(cd->buf_len) : 0;
}
uint32_t reply_status(const op_common_data* cd) {
  // A status in the header wins; otherwise the first four body bytes hold it, big-endian. A body
  // shorter than that yields 0, which is why the reply handlers also check the length before they
  // accept a 0 as success.
  if (cd->header.status != 0) return cd->header.status;
  return payload_len(cd) >= 4 ? orv::get_be32(cd->buf) : 0;
}
// Gives kNodeUnused when the connection has no server, which is far above kHaNodes, so the usual
// range check rejects it.
uint32_t node_of(const op_common_data* cd) { return ha_node_of_conn(cd->server_conn, nullptr); }
uint32_t node_of_server(server_data_t* s) {
  PthreadLock g(&s->synclock);
  return s->nodeid;
}
bool logged_in(server_data_t* s) {
  if (s == nullptr) return false;
  PthreadLock g(&s->synclock);
  return s->conn_state == LOGIN_TRUE;
}
// Output room of a request, in bytes (out_len + 65536 x out_len2).
uint32_t out_room(const qyv_msg_fixed& h) { return h.out_len + (static_cast<uint32_t>(h.out_len2) << 16); }
void answer(ovlt_op_context* ctx) {
  // The flag keeps paths that end the same operation from answering the application twice.
  if (!ctx->app_resp_sent) send_status_to_app(ctx);
}
// The whole handles a page holds, at most its count and a page's worth.
uint32_t page_handles(const op_common_data* cd) {
  const uint32_t len = payload_len(cd);
  if (len < kFindHead) return 0;
  // The count in the reply is not enough by itself: with a count of 1,500 in an 824-byte body,
  // (824 - 24) / 8 gives 100 handles, so reading never passes the end of the body. A trailing
  // piece of a handle is dropped.
  return std::min({orv::get_be32(cd->buf + 16), kPageHandles, (len - kFindHead) / 8});
}

// =============================================================================================
// Find key (205)

void* create_find_key_priv() {
  auto* p = new (std::nothrow) find_key_data;
  if (p == nullptr) DLOG_REFUSED_ERR("Failed to allocate find key priv data\n");
  return p;
}
void free_find_key_priv_data(find_key_data* p) {
  std::vector<uint64_t>().swap(p->key_handle_list);
  std::unordered_set<uint64_t>().swap(p->seen);
  std::vector<uint8_t>().swap(p->templ);
}
int destroy_find_key_priv(void* p) {
  delete static_cast<find_key_data*>(p);
  return 0;
}

// One page request (1,100 handles from the server's search index), packed.
uint32_t find_key_request(find_key_data* p, uint32_t node, uint32_t sess, qyv_inf* inf) {
  static const uint8_t kNoTemplate = 0;
  uint32_t count = kPageHandles;
  const uint32_t rc = Vqx2FindKeyFromIndexAsCountTemplate(
      sess, p->servers[node].search_index, p->templ.empty() ? &kNoTemplate : p->templ.data(),
      static_cast<uint32_t>(p->templ.size()), p->attr_count, nullptr, &count, reinterpret_cast<packet_info*>(inf),
      nullptr);
  if (rc != 0) DLOG_REFUSED_ERR("Failed to allocate obj buffer %s\n", "find_key_server");
  return rc;
}

// One page request to one server. 0 sent, 1 not.
int find_key_server(ovlt_op_context* ctx, server_data_t* s) {
  auto* p = static_cast<find_key_data*>(ctx->priv);
  const uint32_t node = node_of_server(s);
  // A server without a valid node id has no search index here and would index past the array.
  if (node >= kHaNodes) return 1;
  uint32_t resp = 0;
  return ha_send_to_server(ctx, s, &resp,
                           [&](uint32_t sess, qyv_inf* inf) { return find_key_request(p, node, sess, inf); });
}

int find_key_cluster(ovlt_op_context* ctx) {
  auto* p = static_cast<find_key_data*>(ctx->priv);
  const int n = ha_send_to_logged_in_servers(ctx, [p](uint32_t node, uint32_t sess, qyv_inf* inf) {
    if (node >= kHaNodes || p->servers[node].state != FIND_KEY_INIT) return static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL);
    p->servers[node] = {0, FIND_KEY_RESP};
    return find_key_request(p, node, sess, inf);
  });
  // Servers that could not be asked are not waited for.
  for (uint32_t node = 0; node < kHaNodes; ++node) {
    if (p->servers[node].state != FIND_KEY_RESP || ctx->op_err[node].rc != RET_CLUSTER_OPERATION_FAIL) continue;
    p->servers[node].state = FIND_KEY_INIT;
    DLOG_REFUSED_ERR("Failed to find key on server %d\n", static_cast<int>(node));
  }
  return n;
}

// Merges one page; false when the list is full (the server's result then says so). A session key
// of another application is never listed: the servers see one application, the daemon's.
bool find_key_concatenate(find_key_data* p, const op_common_data* cd, uint32_t node, uint32_t app_session) {
  const uint32_t n = page_handles(cd);
  DLOG_DBG("Found %d handles\n", static_cast<int>(n));
  bool full = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (const int kind = is_session_key_on_node(orv::get_be64(cd->buf + kFindHead + 8 * i), app_session, node);
        kind == 2 || kind == 4)
      continue;
    uint64_t h = 0;
    memcpy(&h, cd->buf + kFindHead + 8 * i, 8);
    // Big-endian as it travels: the session bit is in the sixth byte.
    uint8_t* b = reinterpret_cast<uint8_t*>(&h);
    b[5] &= static_cast<uint8_t>(~0x02u);
    // A key the cluster deleted that this node has not confirmed the tombstone of is not listed.
    if (node < kHaNodes && (remembered_tombstone_nodes(orv::get_be64(b)) >> node & 1u) != 0) continue;
    if (p->seen.contains(h)) continue;
    if (p->key_handle_list.size() >= kMaxFoundHandles) {
      full = true;
      break;
    }
    p->seen.insert(h);
    p->key_handle_list.push_back(h);
  }
  if (node < kHaNodes) p->servers[node].search_index += n;
  return !full;
}

void find_key_create_app_reply(ovlt_op_context* ctx) {
  auto* p = static_cast<find_key_data*>(ctx->priv);
  const auto total = static_cast<int64_t>(p->key_handle_list.size());
  DLOG_DBG("number of key handles %d\n", static_cast<int>(total));
  DLOG_DBG("number of app key idx %d\n", static_cast<int>(p->app_key_idx));
  // A start outside the list gives no handles (never a wrapped count).
  const int64_t start = p->app_key_idx < 0 || p->app_key_idx > total ? total : p->app_key_idx;
  // The answer holds the handles there are to give, as many as the application has room for:
  // its size follows what was found, never the application's length fields alone.
  const int64_t room = std::max<int64_t>(p->ask_key_count, 0);
  const int64_t n = std::min(room, total - start);
  const size_t len = kFindHead + 8 * static_cast<size_t>(n);
  auto* b = static_cast<uint8_t*>(calloc(1, len));
  if (b == nullptr) {
    DLOG_REFUSED_ERR("Failed to allocate the find key answer of %lu bytes\n", static_cast<unsigned long>(len));
    update_common_buf_ptr_nolock(ctx, nullptr, 0);
    status_of(ctx) = RET_CLUSTER_OPERATION_MEM_ERROR;
    return;
  }
  if (ctx->common_data.buf != nullptr) memcpy(b, ctx->common_data.buf, std::min<size_t>(kFindHead, payload_len(&ctx->common_data)));
  memset(b + 16, 0, 8);
  orv::put_be32(b + 16, static_cast<uint32_t>(total - start));
  if (n > 0) memcpy(b + kFindHead, p->key_handle_list.data() + start, 8 * static_cast<size_t>(n));
  p->app_key_idx = start + n;
  DLOG_DBG("app key idx %d\n", static_cast<int>(p->app_key_idx));
  if (p->app_key_idx < total && room > 0) {
    status_of(ctx) = RET_RESULT_SIZE;
  } else {
    DLOG_DBG("find key context finished\n");
    p->state = FIND_KEY_FINISHED;
    status_of(ctx) = 0;
    free_find_key_priv_data(p);
  }
  update_common_buf_ptr_nolock(ctx, b, static_cast<int32_t>(len));
}

// The first request: its template, the room, then a page request to every logged-in server.
int find_key_init_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<find_key_data*>(ctx->priv);
  const uint32_t len = payload_len(cd);
  if (len < kFindCommand) {
    DLOG_REFUSED_ERR("Invalid input\n");
    status_of(ctx) = RET_INVALID_INPUT;
    return -1;
  }
  const uint32_t declared = orv::get_be32(cd->buf + 28);
  p->attr_count = orv::get_be32(cd->buf + 24);
  p->app_key_idx = orv::get_be32(cd->buf);
  if (declared < 12 || declared - 12 > len - kFindCommand) {
    DLOG_REFUSED_ERR("Invalid input.\n");
    status_of(ctx) = RET_INVALID_INPUT;
    return -1;
  }
  // Room for the 24-byte head at least.
  const uint32_t room = out_room(cd->header);
  if (room < kFindHead) {
    DLOG_REFUSED_ERR("Invalid input\n");
    status_of(ctx) = RET_INVALID_INPUT;
    return -1;
  }
  p->templ.assign(cd->buf + kFindCommand, cd->buf + kFindCommand + (declared - 12));
  p->ask_key_count = (room - kFindHead) / 8;
  if (update_op_common_data_no_lock(ctx, cd) != 0) {
    DLOG_REFUSED_ERR("Updating common data in context failed \n");
    status_of(ctx) = RET_CLUSTER_OPERATION_MEM_ERROR;
    return -1;
  }
  p->state = FIND_KEY_RESP;
  p->app_waiting = true;
  const int n = find_key_cluster(ctx);
  if (n == 0) {
    DLOG_REFUSED_ERR("Find key not send to any servers\n");
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    return -1;
  }
  ctx->sent_count = n;
  return 0;
}

bool any_server_outstanding(const find_key_data* p) {
  for (const server_state& s : p->servers)
    if (s.state == FIND_KEY_RESP) return true;
  return false;
}

int find_key_reply_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<find_key_data*>(ctx->priv);
  const uint32_t node = node_of(cd);
  DLOG_DBG("Find key reply from node %d\n", static_cast<int>(node));
  // Only a server with a page outstanding is heard (a late or repeated reply is not).
  if (node >= kHaNodes || p->servers[node].state != FIND_KEY_RESP) return 0;
  const uint32_t status = reply_status(cd);
  set_node_result(ctx, node, status);
  if ((status == 0 || status == RET_RESULT_SIZE) && payload_len(cd) >= kFindHead) {
    if (!find_key_concatenate(p, cd, node, ctx->req_header.app_sess_handle)) {
      // The merged list is full: this server's search stops there.
      DLOG_REFUSED_ERR("Find key handle list is full, server %d not searched to its end\n", static_cast<int>(node));
      set_node_result(ctx, node, RET_CLUSTER_OPERATION_INCOMPLETE);
      p->servers[node].state = FIND_KEY_FINISHED;
      if (ctx->success_count == 0) ctx->success_count = 1;
    } else {
      if (ctx->success_count == 0) ctx->success_count = 1;
      if (status == 0) {
        DLOG_DBG("Server %d's Find key complete\n", static_cast<int>(node));
        p->servers[node].state = FIND_KEY_FINISHED;
      } else {
        server_data_t* s = ha_io().server_of_conn(cd->server_conn);
        if (logged_in(s) && find_key_server(ctx, s) != 0) {
          DLOG_CAUSED_INF("Find key on server failed\n");
          p->servers[node].state = FIND_KEY_INIT;
        }
      }
    }
  } else {
    DLOG_REFUSED_ERR("findKey failed from server: %d\n", static_cast<int>(node));
    if (ctx->op_err[node].rc == 0) set_node_result(ctx, node, RET_CLUSTER_OPERATION_FAIL);
    p->servers[node].state = FIND_KEY_INIT;
  }
  if (!any_server_outstanding(p)) {
    p->state = FIND_KEY_RESP_APP;
    find_key_create_app_reply(ctx);
    answer(ctx);
    p->app_waiting = false;
  }
  return 0;
}

int find_key_app_reply_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<find_key_data*>(ctx->priv);
  p->app_waiting = true;
  const uint32_t room = out_room(cd->header);
  p->ask_key_count = room < kFindHead ? 0 : (room - kFindHead) / 8;
  if (update_op_common_data_no_lock(ctx, cd) != 0) {
    DLOG_REFUSED_ERR("Updating common data in context failed \n");
    status_of(ctx) = RET_CLUSTER_OPERATION_MEM_ERROR;
    return -1;
  }
  find_key_create_app_reply(ctx);
  answer(ctx);
  p->app_waiting = false;
  return 0;
}

int find_key_sm_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<find_key_data*>(ctx->priv);
  DLOG_DBG("handler called state %d\n", static_cast<int>(p->state));
  int rc = 0;
  switch (p->state) {
    case FIND_KEY_INIT: rc = find_key_init_handler(ctx, cd); break;
    case FIND_KEY_RESP: rc = find_key_reply_handler(ctx, cd); break;
    case FIND_KEY_RESP_APP:
      // Applications never name a context (their op_ctx is cleared at intake): a server's late
      // reply must not be taken for a follow-up and answered again.
      if (cd->header.inconnid == kInternalConn) {
        DLOG_DBG("Find key Response from node id %d\n", static_cast<int>(node_of(cd)));
        return 0;
      }
      rc = find_key_app_reply_handler(ctx, cd);
      break;
    case FIND_KEY_FINISHED:
      DLOG_DBG("Find key Response from node id %d\n", static_cast<int>(node_of(cd)));
      return 0;
    default:
      DLOG_REFUSED_ERR("Invalid find key %d\n", static_cast<int>(p->state));
      rc = -1;
      break;
  }
  if (rc == -1) p->state = FIND_KEY_FINISHED;
  return rc;
}

int find_key_incomplete(ovlt_op_context* ctx, int error_type) {
  auto* p = static_cast<find_key_data*>(ctx->priv);
  if (p->state == FIND_KEY_FINISHED) return 0;
  if (error_type == 1)
    for (op_error_state& e : ctx->op_err)
      if (e.rc == RET_SENT_TO_SERVER) e.rc = RET_CLUSTER_OPERATION_TIMEOUT;
  status_of(ctx) = ctx->success_count > 0 ? 0u
                   : error_type == 1     ? static_cast<uint32_t>(RET_CLUSTER_OPERATION_TIMEOUT)
                                         : static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL);
  int result = 0;
  if (error_type == 1 && !p->srv_timeout) {
    p->srv_timeout = true;
    result = kFindExtraTimeout;
  } else if (error_type == 1) {
    DLOG_REFUSED_ERR("find key (op:0x%x) incomplete\n", ctx->optype);
    status_of(ctx) = RET_CLUSTER_OPERATION_TIMEOUT;
  }
  if (error_type == 1 && result == 0) {
    p->state = FIND_KEY_FINISHED;
    free_find_key_priv_data(p);
  } else {
    p->state = FIND_KEY_RESP_APP;
    find_key_create_app_reply(ctx);
  }
  if (p->app_waiting) {
    answer(ctx);
    p->app_waiting = false;
  }
  return result;
}

int find_key_timeout(ovlt_op_context* ctx) {
  auto* p = static_cast<find_key_data*>(ctx->priv);
  if (p->state != FIND_KEY_RESP_APP && p->state != FIND_KEY_FINISHED) {
    DLOG_CAUSED_INF("Find key command timed out. Setting remaining servers to finished state\n");
    for (server_state& s : p->servers)
      if (s.state == FIND_KEY_RESP) s.state = FIND_KEY_INIT;
  }
  return find_key_incomplete(ctx, 1);
}

int find_key_server_close(ovlt_op_context* ctx, server_data_t* server) {
  auto* p = static_cast<find_key_data*>(ctx->priv);
  if (p->state == FIND_KEY_RESP_APP || p->state == FIND_KEY_FINISHED) return 0;
  const uint32_t node = node_of_server(server);
  set_node_result(ctx, node, RET_CLUSTER_SERVER_CLOSE);
  if (node < kHaNodes) p->servers[node].state = FIND_KEY_INIT;
  if (any_server_outstanding(p)) return 0;
  DLOG_CAUSED_INF("Last server for HA context 0x%lx closed.Sending response to app\n", static_cast<unsigned long>(ctx->id));
  (void)find_key_incomplete(ctx, 2);
  return 0;
}

// =============================================================================================
// Find single key (191)

void* create_find_singlekey_priv() {
  auto* p = new (std::nothrow) find_singlekey_data;
  if (p == nullptr) DLOG_REFUSED_ERR("Failed to allocate find single key priv data\n");
  return p;
}
int destroy_find_singlekey_priv(void* p) {
  delete static_cast<find_singlekey_data*>(p);
  return 0;
}

int find_singlekey_cluster(ovlt_op_context* ctx, uint64_t handle) {
  return ha_send_to_logged_in_servers(ctx, [handle](uint32_t node, uint32_t sess, qyv_inf* inf) {
    uint32_t count = 1;
    const uint32_t r = Vqx2FindKeyFromIndex3(sess, 0, handle, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF, nullptr, 0, nullptr, 0,
                                             nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &count,
                                             reinterpret_cast<packet_info*>(inf), nullptr);
    if (r != 0) DLOG_REFUSED_ERR("Failed to find single key on server %d\n", static_cast<int>(node));
    return r;
  }, remembered_tombstone_nodes(handle));
}

int find_singlekey_init_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<find_singlekey_data*>(ctx->priv);
  if (payload_len(cd) < 20 || (cd->header.out_len != kFindHead && cd->header.out_len2 != 0)) {
    DLOG_REFUSED_ERR("Invalid input\n");
    status_of(ctx) = RET_INVALID_INPUT;
    return -1;
  }
  p->state = FIND_KEY_RESP;
  p->key_handle = orv::get_be64(cd->buf);
  if (create_resp_buf_with_size(&ctx->common_data, kFindHead) != 0) {
    DLOG_REFUSED_ERR("Failed to create response buffer to find single key (%lu) for context:0x%lx and opcode:0x%x\n",
                     static_cast<unsigned long>(p->key_handle), static_cast<unsigned long>(ctx->id), ctx->optype);
    return -1;
  }
  DLOG_DBG("Find singlekey for key (%lu) \n", static_cast<unsigned long>(p->key_handle));
  const int n = find_singlekey_cluster(ctx, p->key_handle);
  if (n == 0) {
    DLOG_REFUSED_ERR("Couldn't do find key even on a single server\n");
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    return -1;
  }
  ctx->sent_count += n;
  return 0;
}

int find_singlekey_finish(ovlt_op_context* ctx) {
  auto* p = static_cast<find_singlekey_data*>(ctx->priv);
  status_of(ctx) = ctx->success_count > 0 ? 0u : static_cast<uint32_t>(RET_INVALID_OBJ_HANDLE);
  DLOG_DBG("%s : sent count has matched reply count\n", __func__);
  DLOG_DBG("Sending status to app\n");
  p->state = FIND_KEY_FINISHED;
  answer(ctx);
  return 0;
}

int find_singlekey_reply_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<find_singlekey_data*>(ctx->priv);
  const uint32_t node = node_of(cd);
  const auto kh = static_cast<unsigned long>(p->key_handle & ~kSessionKeyBit);
  DLOG_DBG("Find single key reply key %lu from node %d\n", kh, static_cast<int>(node));
  ++ctx->reply_count;
  const uint32_t status = reply_status(cd);
  set_node_result(ctx, node, status);
  if ((status == 0 || status == RET_RESULT_SIZE) && payload_len(cd) >= kFindHead) {
    bool found = false;
    const uint32_t n = page_handles(cd);
    for (uint32_t i = 0; i < n && !found; ++i) {
      const uint64_t h = orv::get_be64(cd->buf + kFindHead + 8 * i);
      // Another application's session key is answered as a number nobody holds, node by node:
      // the servers see one application, the daemon's, and would tell whose key lives where. The
      // query still goes to every server, so the answer comes as late as for an absent number.
      if (const int kind = is_session_key_on_node(h, ctx->req_header.app_sess_handle, node); kind == 2 || kind == 4)
        continue;
      found = (h & ~kSessionKeyBit) == (p->key_handle & ~kSessionKeyBit);
    }
    const NodeInfo ni = node_info(ha_io().server_of_conn(cd->server_conn));
    if (found) {
      set_node_result(ctx, node, 0);
      DLOG_DBG("Found key(%lu) in node %u [%s, %u], partition name:%s\n", kh, node, ni.host, ni.port, ni.part);
      ++ctx->success_count;
    } else {
      DLOG_DBG("Key(%lu) not found in node %u [%s, %u], partition name:%s\n", kh, node, ni.host, ni.port, ni.part);
      set_node_result(ctx, node, RET_INVALID_OBJ_HANDLE);
    }
  } else {
    DLOG_REFUSED_ERR("findSingleKey failed on Server: %d\n", static_cast<int>(node));
    if (node < kHaNodes && ctx->op_err[node].rc == 0) set_node_result(ctx, node, RET_CLUSTER_OPERATION_FAIL);
  }
  if (ctx->reply_count == ctx->sent_count) return find_singlekey_finish(ctx);
  return 0;
}

int find_singlekey_sm_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<find_singlekey_data*>(ctx->priv);
  int rc = 0;
  switch (p->state) {
    case FIND_KEY_INIT: rc = find_singlekey_init_handler(ctx, cd); break;
    case FIND_KEY_RESP: rc = find_singlekey_reply_handler(ctx, cd); break;
    case FIND_KEY_FINISHED: return 0;
    default:
      DLOG_REFUSED_ERR("Invalid find singlekey %d\n", static_cast<int>(p->state));
      rc = -1;
      break;
  }
  if (rc == -1) p->state = FIND_KEY_FINISHED;
  return rc;
}

int find_singlekey_incomplete(ovlt_op_context* ctx, int error_type) {
  auto* p = static_cast<find_singlekey_data*>(ctx->priv);
  if (p->state == FIND_KEY_FINISHED) return 0;
  DLOG_REFUSED_ERR("find singlekey (0x%x) is incomplete for key %lu\n", ctx->optype, static_cast<unsigned long>(p->key_handle));
  // A search cut short by a time-out or by the last server closing has not looked everywhere:
  // without a server that lists the key it fails (never "no such key").
  set_ha_error_status(ctx, error_type);
  p->state = FIND_KEY_FINISHED;
  answer(ctx);
  return 0;
}

int find_singlekey_timeout(ovlt_op_context* ctx) { return find_singlekey_incomplete(ctx, 1); }

int find_singlekey_server_close(ovlt_op_context* ctx, server_data_t* server) {
  auto* p = static_cast<find_singlekey_data*>(ctx->priv);
  if (p->state == FIND_KEY_FINISHED) return 0;
  set_node_result(ctx, node_of_server(server), RET_CLUSTER_SERVER_CLOSE);
  ++ctx->reply_count;
  if (ctx->reply_count >= ctx->sent_count) {
    DLOG_CAUSED_INF("Last server for HA context 0x%lx closed.Sending response to app\n", static_cast<unsigned long>(ctx->id));
    find_singlekey_incomplete(ctx, 2);
  }
  return 0;
}

}  // namespace

// The pointers are matched to ha_op_row by position: create, destroy, time-out, server close,
// handler. A change of order there must be repeated in both rows here.
const ha_op_row kFindKeyRow = {&create_find_key_priv, &destroy_find_key_priv, &find_key_timeout,
                               &find_key_server_close, &find_key_sm_handler};
// Same order as above; its time-out callback returns 0, so the context ends at the first time-out.
const ha_op_row kFindSingleKeyRow = {&create_find_singlekey_priv, &destroy_find_singlekey_priv,
                                     &find_singlekey_timeout, &find_singlekey_server_close,
                                     &find_singlekey_sm_handler};
