// Quorum-token operations of the cluster-operation engine. Every callback runs with the
// operation's context lock held.
#include "token_ha_ops.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "orv/bytes.h"
#include "qyvd/daemon_log.h"
#include "rsrc_tracker.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_token.h"

namespace {

// Byte sizes of the messages read and built here. A list answer is the 16-byte response header and
// a 4-byte count at offset 16, hence 20. Each entry after it is an 80-byte token and 4 more bytes
// that begin with its 16-bit approval count (84), then 32 bytes per approval. An approve reply has
// two words after the header, at 16 and 20, hence 24.
constexpr uint32_t kRespHeader = 16;
constexpr uint32_t kListHead = 20;
constexpr uint32_t kListEntry = 84;
constexpr uint32_t kListApprover = 32;
// The last byte read from a key-info reply is byte 17, so 18 bytes are the least that will do.
constexpr uint32_t kKeyInfoMin = 18;
constexpr uint32_t kApproveReplyHead = 24;

// Returns a reference into the operation's own header, so assigning to the call sets the status
// the operation ends with.
uint32_t& status_of(ovlt_op_context* ctx) { return ctx->common_data.header.status; }
// Needs both a pointer and a positive length. Since payload_len gives 0 otherwise, one comparison
// of payload_len with a minimum covers the null, empty and negative cases before cd->buf is read.
bool has_payload(const op_common_data* cd) { return cd->buf != nullptr && cd->buf_len > 0; }
uint32_t payload_len(const op_common_data* cd) { return has_payload(cd) ? static_cast<uint32_t>(cd->buf_len) : 0; }
// The result can lie outside the node table, so handlers that index an array by it compare it with
// kHaNodes first.
uint32_t node_of(const op_common_data* cd, uint32_t* zone = nullptr) { return ha_node_of_conn(cd->server_conn, zone); }

// A server reply's status: the header's, else the first word of its response header.
uint32_t reply_status(const op_common_data* cd) {
  // A reply with status 0 in the header and fewer than 4 bytes of payload also yields 0, so a 0
  // from here does not prove success: the reply handlers check the payload length as well.
  if (cd->header.status != 0) return cd->header.status;
  return payload_len(cd) >= 4 ? orv::get_be32(cd->buf) : 0;
}

// Token commands name their session in the command header (bytes 12-15), which their builders
// leave to the sender: the channel's session on that server, as for forwarded commands.
uint32_t name_session(uint32_t rc, qyv_inf* inf, uint32_t sess) {
  // Wraps the builder call and passes its result through, so a failed build is not touched and the
  // caller still sees the builder's code.
  if (rc != 0 || inf->bufptr == nullptr) return rc;
  auto* m = static_cast<uint8_t*>(inf->bufptr);
  const uint32_t total = vorlin_daemon_msg_len(m);
  uint8_t* body = m + QYV_MSG_FIXED_SIZE;
  // The two bytes after the first of the body count the data descriptors of the message, and they
  // decide where the command header starts. Counts above 32 or a message too short for the fixed
  // parts leave the message as it was built.
  if (total < QYV_MSG_FIXED_SIZE + HSM_REQUEST_BUFFER_SIZE || body[1] > 32 || body[2] > 32) return rc;
  // The command header follows the fixed header, the request buffer and the descriptors. With
  // counts of 1 and 2, for example, it starts three descriptors after the request buffer; the
  // session then goes into its bytes 12-15, with the top two bits cleared.
  const size_t at = QYV_MSG_FIXED_SIZE + HSM_REQUEST_BUFFER_SIZE + HSM_REQ_DATA_SIZE * (size_t{body[1]} + body[2]);
  if (at + 16 <= total) orv::put_be32(m + at + 12, sess & 0x3FFFFFFFu);
  return rc;
}

// Does nothing once app_resp_sent is set, so an operation that reaches its end again does not send
// a second answer.
void answer(ovlt_op_context* ctx) {
  if (!ctx->app_resp_sent) send_status_to_app(ctx);
}

// The application's room for the answer (out_len and out_len2 of its request).
uint32_t app_out_len(const ovlt_op_context* ctx) {
  // Joins two header fields into one 32-bit size, out_len2 being the upper half: out_len 20 with
  // out_len2 1 gives 20 + 65536 = 65556.
  return ctx->req_header.out_len + (static_cast<uint32_t>(ctx->req_header.out_len2) << 16);
}

// A new answer buffer of `len` zeroed bytes replacing the operation's; null (logged) on failure,
// the previous answer then stays.
uint8_t* new_answer(ovlt_op_context* ctx, uint32_t len, const char* what) {
  // Zeroed, so fields a caller does not fill read as 0, the status word at the start included.
  auto* b = static_cast<uint8_t*>(calloc(1, len));
  if (b == nullptr) {
    DLOG_REFUSED_ERR("%s: %u\n", what, len);
    return nullptr;
  }
  // The operation owns the buffer from here on. Callers go on writing through the returned pointer
  // but must not free it.
  update_common_buf_ptr_nolock(ctx, b, static_cast<int32_t>(len));
  return b;
}

void log_unknown_state(const char* what, uint32_t state) { DLOG_REFUSED_ERR("Invalid %s state %d\n", what, static_cast<int>(state)); }

// A failed or empty server reply: RET_CLUSTER_OPERATION_FAIL unless its status is an error.
void record_empty_reply(ovlt_op_context* ctx, uint32_t node, uint32_t status) {
  // Replaces the result already noted for the node. A reply with status 0 but without the expected
  // content would otherwise stand as a success in the per-node results.
  DLOG_REFUSED_ERR("Recieved empty response from server\n");
  set_node_result(ctx, node, status != 0 ? status : static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL));
}

// =============================================================================================
// Get token (218)

struct ha_token_data {
  ha_op_state state;
  std::vector<uint8_t> tokens;  // 80 bytes each, in order of arrival
};

void* create_get_token_priv() { return new (std::nothrow) ha_token_data{HA_OP_STATE_REQUEST, {}}; }
int destroy_get_token_priv(void* p) {
  delete static_cast<ha_token_data*>(p);
  return 0;
}

// Builds the answer from the tokens gathered so far. There is room for one token even when none
// came: two tokens give 16 + 160 = 176 bytes with a size word of 160, none gives 96 bytes with a
// size word of 0.
void get_token_create_app_resp(ovlt_op_context* ctx) {
  auto* p = static_cast<ha_token_data*>(ctx->priv);
  const auto n = static_cast<uint32_t>(p->tokens.size() / kQuorumTokenSize);
  const uint32_t len = kRespHeader + kQuorumTokenSize * std::max<uint32_t>(n, 1);
  uint8_t* b = new_answer(ctx, len, "Failed to allocate memory");
  if (b == nullptr) return;
  // The size is big-endian, as the client library reads every response header.
  orv::put_be32(b + 8, kQuorumTokenSize * n);
  if (!p->tokens.empty()) memcpy(b + kRespHeader, p->tokens.data(), p->tokens.size());
}

// Common end of the operation. The callers pass error_type 1 for a timeout, 2 when the last
// outstanding server closed and 3 when the replies are complete. The state becomes FINISHED before
// the answer goes out, so later callbacks leave the operation alone.
void get_token_finish(ovlt_op_context* ctx, int error_type) {
  auto* p = static_cast<ha_token_data*>(ctx->priv);
  get_token_create_app_resp(ctx);
  set_ha_error_status(ctx, error_type);
  p->state = HA_OP_STATE_FINISHED;
  answer(ctx);
}

// Reads the application's command and sends a get-token to the logged-in servers. A return of -1
// leaves only the status behind: no answer is sent here, and the handler turns the state to
// FINISHED.
int get_token_request(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<ha_token_data*>(ctx->priv);
  if (payload_len(cd) < kGetTokenCommand) {
    DLOG_REFUSED_ERR("Invalid input\n");
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    return -1;
  }
  const uint8_t* c = cd->buf;
  const uint32_t flags = orv::get_be32(c + 8);
  const uint16_t service = orv::get_be16(c + 26);
  const uint64_t key = orv::get_be64(c + 32);
  char user[32] = {};
  // Copies one byte less than the array holds, so the zeroed last byte ends the string even when
  // the field in the command has no terminator.
  memcpy(user, c + 56, sizeof user - 1);
  const int n = ha_send_to_logged_in_servers(ctx, [&](uint32_t node, uint32_t sess, qyv_inf* inf) {
    // Scratch space for the library call only. The token does not arrive here: the packet is just
    // built now, and the server's token is read later in get_token_reply.
    uint8_t token[kQuorumTokenSize] = {};
    uint32_t len = sizeof token;
    const uint32_t rc = name_session(
        Vqx2GetToken2(sess, service, key, user, token, &len, flags, reinterpret_cast<packet_info*>(inf), nullptr), inf,
        sess);
    if (rc != 0) DLOG_REFUSED_ERR("Unable to get token\n");
    DLOG_DBG("%s %d, resp: %d\n", rc == 0 ? "Sent get_token succesfully to  server" : "Failed to get token from server",
             static_cast<int>(node), static_cast<int>(rc));
    return rc;
  }, remembered_tombstone_nodes(key));
  p->state = HA_OP_STATE_REPLY;
  if (n == 0) {
    DLOG_REFUSED_ERR("Couldn't get token even from a single server\n");
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    return -1;
  }
  // Set after the sends, yet no reply can be compared with a stale count: replies are handled
  // under the context lock, which this callback holds until it returns.
  ctx->sent_count += n;
  return 0;
}

// Takes one server's reply. Each reply counts towards the end of the operation whether it failed
// or not, while success_count grows only for a reply that brought a token.
int get_token_reply(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<ha_token_data*>(ctx->priv);
  const uint32_t node = node_of(cd);
  const uint32_t status = reply_status(cd);
  set_node_result(ctx, node, status);
  ++ctx->reply_count;
  // A token is read only from a reply that holds it whole.
  if (payload_len(cd) < kRespHeader + kQuorumTokenSize) {
    // A short reply with an error status and some payload is an ordinary refusal, and its status
    // was recorded above. The other short replies go to record_empty_reply, which turns a status
    // of 0 into a failure.
    if (status == 0 || !has_payload(cd)) record_empty_reply(ctx, node, status);
  } else if (status == 0) {
    // One token per server is taken; bytes beyond the first 96 are ignored.
    p->tokens.insert(p->tokens.end(), cd->buf + kRespHeader, cd->buf + kRespHeader + kQuorumTokenSize);
    ++ctx->success_count;
  }
  if (ctx->reply_count == ctx->sent_count) get_token_finish(ctx, 3);
  return 0;
}

// Runs the step that belongs to the current state: the first call carries the application's
// request, the later ones server replies. Replies that come after the end are accepted and
// dropped.
int get_token_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<ha_token_data*>(ctx->priv);
  int rc = 0;
  switch (p->state) {
    case HA_OP_STATE_REQUEST: rc = get_token_request(ctx, cd); break;
    case HA_OP_STATE_REPLY: rc = get_token_reply(ctx, cd); break;
    case HA_OP_STATE_FINISHED: return 0;
    default: log_unknown_state("get token", p->state); rc = -1; break;
  }
  // After a failed step the timeout and server-close callbacks must find nothing to do, and they
  // test for this state.
  if (rc == -1) p->state = HA_OP_STATE_FINISHED;
  return rc;
}

// Early end, by timeout or by loss of the last server. The application still gets the tokens that
// arrived before it, since get_token_finish builds the answer from what was gathered.
int get_token_incomplete(ovlt_op_context* ctx, int error_type) {
  auto* p = static_cast<ha_token_data*>(ctx->priv);
  if (p->state == HA_OP_STATE_FINISHED) return 0;
  DLOG_REFUSED_ERR("getToken (0x%x) is incomplete\n", ctx->optype);
  get_token_finish(ctx, error_type);
  return 0;
}

int get_token_timeout(ovlt_op_context* ctx) { return get_token_incomplete(ctx, 1); }

// The server-close rule shared by every token operation: the server's result, counted as
// replied; the last one ends the operation.
template <class State, class Incomplete>
int token_server_close(ovlt_op_context* ctx, server_data_t* server, State state, Incomplete incomplete) {
  if (state == HA_OP_STATE_FINISHED) return 0;
  uint32_t node = kNodeUnused;
  {
    // The server's lock is taken inside the context lock and held just long enough to copy the
    // node id. It is released before the operation is ended below.
    PthreadLock g(&server->synclock);
    node = server->nodeid;
  }
  set_node_result(ctx, node, RET_CLUSTER_SERVER_CLOSE);
  ++ctx->reply_count;
  // With three servers asked and two replies in, the close of the third makes 3 >= 3 and ends the
  // operation with error type 2. With one reply in, the count becomes 2 and the operation keeps
  // waiting.
  if (ctx->reply_count >= ctx->sent_count) {
    DLOG_CAUSED_INF("Last server for HA context 0x%lx closed.Sending response to app\n", static_cast<unsigned long>(ctx->id));
    incomplete(ctx, 2);
  }
  return 0;
}

int get_token_server_close(ovlt_op_context* ctx, server_data_t* server) {
  return token_server_close(ctx, server, static_cast<ha_token_data*>(ctx->priv)->state, get_token_incomplete);
}

// =============================================================================================
// List tokens (220)

struct server_tokens {
  uint32_t num_tokens;
  uint32_t ti_size;
  std::vector<uint8_t> ti;
};

// State of one list operation. num_tokens and ti_size add up what the servers reported and are
// what a size query returns; gathered_tokens counts the entries really kept. app_buf_rem_size is
// the room left in the application's buffer, shared by the servers in order of arrival, and
// app_buf_full stops further gathering once an entry did not fit.
struct ha_list_token_data {
  ha_op_state state;
  uint32_t num_tokens;
  uint32_t ti_size;
  uint32_t gathered_tokens;  // the entries kept for the answer
  uint32_t app_buf_rem_size;
  bool app_buf_full;
  bool get_size;
  server_tokens servers[kHaNodes];
};

void* create_list_token_priv() {
  // Value-initialised to zero, so the zero value of ha_op_state has to be HA_OP_STATE_REQUEST for
  // the first handler call to start the operation.
  auto* p = new (std::nothrow) ha_list_token_data{};
  if (p == nullptr) DLOG_REFUSED_ERR("Failed to allocate llist token priv data\n");
  return p;
}
int destroy_list_token_priv(void* p) {
  delete static_cast<ha_list_token_data*>(p);
  return 0;
}

// One list request to a server, from the tokens it has given so far. 0 sent.
int list_token_from_server(ovlt_op_context* ctx, server_data_t* s, uint32_t node) {
  auto* p = static_cast<ha_list_token_data*>(ctx->priv);
  // If 10 tokens were taken from the node, the request starts at index 10. A node outside the
  // table has no progress record and starts at 0.
  const uint32_t start = node < kHaNodes ? p->servers[node].num_tokens : 0;
  uint32_t resp = 0;
  const int rc = ha_send_to_server(ctx, s, &resp, [start](uint32_t sess, qyv_inf* inf) {
    // Page size for the builder and an unused count; the real count is read from the reply in
    // list_token_reply.
    uint32_t size = kListTokenPage, count = 0;
    const uint32_t r = name_session(
        Vqx2ListTokens4(sess, start, nullptr, &size, &count, reinterpret_cast<packet_info*>(inf), nullptr), inf, sess);
    if (r != 0) DLOG_REFUSED_ERR("%s(): %d: ret: %d\n", "list_token_from_server", 865, static_cast<int>(r));
    return r;
  });
  if (rc != 0) DLOG_REFUSED_ERR("Failed to list tokens from server %d, resp %d\n", static_cast<int>(node), static_cast<int>(resp));
  return rc;
}

// The answer; 0, 183 when the application's buffer became full, or RET_CLUSTER_OPERATION_MEM_ERROR.
uint32_t list_token_send_to_app(ovlt_op_context* ctx) {
  auto* p = static_cast<ha_list_token_data*>(ctx->priv);
  // With the entries: as many bytes as were gathered, which the application's buffer holds (a
  // server's answer of counts only adds to the sizes it reports but brings no entry).
  size_t gathered = 0;
  if (!p->get_size) {
    for (const server_tokens& s : p->servers) gathered += s.ti.size();
  }
  // Two servers that gave one entry each, with 1 and 2 approvals, contribute 84 + 32 = 116 and 84
  // + 64 = 148 bytes: gathered is 264 and the answer is 284 bytes long.
  const auto len = static_cast<uint32_t>(kListHead + gathered);
  auto* b = static_cast<uint8_t*>(calloc(1, len));
  if (b == nullptr) {
    DLOG_REFUSED_ERR("Unable to allocate memory\n");
    return RET_CLUSTER_OPERATION_MEM_ERROR;
  }
  orv::put_be32(b + 12, p->get_size ? p->ti_size : static_cast<uint32_t>(gathered));
  orv::put_be32(b + 16, p->get_size ? p->num_tokens : p->gathered_tokens);
  uint32_t at = kListHead;
  for (server_tokens& s : p->servers) {
    if (!p->get_size && !s.ti.empty() && at + s.ti.size() <= len) {
      memcpy(b + at, s.ti.data(), s.ti.size());
      at += static_cast<uint32_t>(s.ti.size());
    }
    // Swapping with an empty vector gives the memory back at once; clear() would keep the capacity
    // until the operation is destroyed.
    std::vector<uint8_t>().swap(s.ti);
  }
  update_common_buf_ptr_nolock(ctx, b, static_cast<int32_t>(len));
  // Reported even when some servers succeeded, so the application learns that the list it got is
  // cut short.
  return p->app_buf_full ? static_cast<uint32_t>(RET_RESULT_SIZE) : 0u;
}

// Ends the operation. A code from building the answer comes first, then one successful server is
// enough for 0, and only without any does the error type choose between timeout and general
// failure.
void list_token_finish(ovlt_op_context* ctx, int error_type) {
  auto* p = static_cast<ha_list_token_data*>(ctx->priv);
  const uint32_t rc = list_token_send_to_app(ctx);
  status_of(ctx) = rc != 0                   ? rc
                   : ctx->success_count != 0 ? 0u
                   : error_type == 1         ? static_cast<uint32_t>(RET_CLUSTER_OPERATION_TIMEOUT)
                                             : static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL);
  p->state = HA_OP_STATE_FINISHED;
  DLOG_DBG("Sending status to app\n");
  answer(ctx);
}

// Called after each counted reply, and ends the operation when the last server has been counted. A
// server with more pages due is not counted yet, so it keeps the operation open.
void list_token_check_done(ovlt_op_context* ctx) {
  if (ctx->reply_count != ctx->sent_count) return;
  DLOG_DBG("sent_count: %d, reply_count: %d, success_count: %d\n", ctx->sent_count, ctx->reply_count,
           ctx->success_count);
  list_token_finish(ctx, 3);
}

// Starts the listing. The size of the application's output buffer decides between a size query and
// a real listing.
int list_token_request(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<ha_list_token_data*>(ctx->priv);
  (void)update_op_common_data_no_lock(ctx, cd);
  const uint32_t out = app_out_len(ctx);
  // Must come before the subtraction below, which is unsigned and would wrap to a huge remaining
  // size.
  if (out < kListHead) {
    DLOG_REFUSED_ERR("Buffer too small (%u) for listToken output", out);
    status_of(ctx) = RET_RESULT_SIZE;
    return -1;
  }
  // A buffer of exactly 20 bytes holds the head alone, which is taken as a question for the size.
  // A buffer of 1044 bytes gives a listing with 1024 bytes for entries.
  p->get_size = out == kListHead;
  p->app_buf_rem_size = out - kListHead;
  // The first page of each server starts at index 0. From then on the servers advance
  // independently, as their replies come in.
  const int n = ha_send_to_logged_in_servers(ctx, [](uint32_t node, uint32_t sess, qyv_inf* inf) {
    uint32_t size = kListTokenPage, count = 0;
    const uint32_t r = name_session(
        Vqx2ListTokens4(sess, 0, nullptr, &size, &count, reinterpret_cast<packet_info*>(inf), nullptr), inf, sess);
    if (r != 0) DLOG_REFUSED_ERR("%s(): %d: ret: %d\n", "list_token_from_server", 865, static_cast<int>(r));
    DLOG_DBG("%s %d, resp: %d\n", r == 0 ? "list token from server" : "Failed to list tokens from server",
             static_cast<int>(node), static_cast<int>(r));
    return r;
  });
  p->state = HA_OP_STATE_REPLY;
  if (n == 0) {
    DLOG_REFUSED_ERR("Couldn't list tokens even from a single server\n");
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    return -1;
  }
  ctx->sent_count += n;
  return 0;
}

// Takes one page from one server. RET_RESULT_SIZE is not an error here but means that the server
// has more, and then the next page is requested and nothing is counted. Otherwise the reply ends
// this server's part, as a success or a failure.
int list_token_reply(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<ha_list_token_data*>(ctx->priv);
  const uint32_t node = node_of(cd);
  uint32_t status = reply_status(cd);
  set_node_result(ctx, node, status);
  const uint32_t len = payload_len(cd);
  // The node check protects the index into p->servers below. A reply stopped here for lack of
  // payload or for an unknown node may carry a status of 0 or RET_RESULT_SIZE, so the branch
  // inside replaces that with a failure.
  if ((status != 0 && status != RET_RESULT_SIZE) || len == 0 || node >= kHaNodes) {
    ++ctx->reply_count;
    if (status == 0 || status == RET_RESULT_SIZE) {
      DLOG_REFUSED_ERR("List token failed on server: %d \n", static_cast<int>(node));
      set_node_result(ctx, node, RET_CLUSTER_OPERATION_FAIL);
    } else {
      DLOG_REFUSED_ERR("List token failed on server: %d with error %s\n", static_cast<int>(node), Vqx2ResultAsString(status));
    }
    list_token_check_done(ctx);
    return 0;
  }
  DLOG_DBG("listToken reply from node %d\n", static_cast<int>(node));
  server_tokens& st = p->servers[node];
  // Once an entry did not fit, pages from other servers are counted but not read, so the operation
  // can still reach its end.
  if (p->app_buf_full) {
    set_node_result(ctx, node, RET_RESULT_SIZE);
    ++ctx->reply_count;
    list_token_check_done(ctx);
    return 0;
  }
  // The count lies in bytes 16-19, so a reply shorter than 20 bytes is taken as having no tokens.
  const uint32_t count = len >= kListHead ? orv::get_be32(cd->buf + 16) : 0;
  // No tokens in the page means this server is done, even with a status of RET_RESULT_SIZE: the
  // start index would not move, and the same page would be requested again. Only a status of 0
  // counts as a success.
  if (count == 0) {
    set_node_result(ctx, node, 0);
    ++ctx->reply_count;
    if (status == 0) ++ctx->success_count;
    list_token_check_done(ctx);
    return 0;
  }
  if (len <= kListHead) {
    // Counts only.
    st.num_tokens += count;
    st.ti_size += orv::get_be32(cd->buf + 12);
    p->num_tokens += count;
    p->ti_size += orv::get_be32(cd->buf + 12);
  } else {
    // Walks the entries of the page. `at` never passes `len`, because an entry is accepted only
    // when it fits into the rest, so `len - at` cannot wrap.
    uint32_t at = kListHead, taken = 0, taken_size = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (len - at < kListEntry) {
        // The page ends in the middle of an entry. Treating it like a page with more to come makes
        // the next request start after the entries taken, so the cut one is fetched again.
        status = RET_RESULT_SIZE;
        break;
      }
      const uint32_t approvals = orv::get_be16(cd->buf + at + kQuorumTokenSize);
      // Entries vary in length with their approvals: none gives 84 bytes, two give 84 + 64 = 148.
      const uint32_t entry = kListEntry + kListApprover * approvals;
      // The application's room matters only when entries are to be returned; a size query goes on
      // counting. The first entry that does not fit ends the gathering, even if a later one would
      // be smaller.
      if (!p->get_size && entry > p->app_buf_rem_size) {
        DLOG_REFUSED_ERR("App buffer too small to fit all tokens for ctx: 0x%lx\n", static_cast<unsigned long>(ctx->id));
        p->app_buf_full = true;
        break;
      }
      if (entry > len - at) {
        status = RET_RESULT_SIZE;
        break;
      }
      if (!p->get_size) p->app_buf_rem_size -= entry;
      at += entry;
      ++taken;
      taken_size += entry;
    }
    if (!p->get_size) {
      // Copies whole entries only: taken_size stops before the entry that ended the loop.
      st.ti.insert(st.ti.end(), cd->buf + kListHead, cd->buf + kListHead + taken_size);
      p->gathered_tokens += taken;
    }
    // Advanced for size queries too, since the next page starts from this number.
    st.num_tokens += taken;
    st.ti_size += taken_size;
    p->num_tokens += taken;
    p->ti_size += taken_size;
    // The entries taken before the buffer filled up stay in the answer, but the server is not
    // counted as a success and no further page is requested.
    if (p->app_buf_full) {
      set_node_result(ctx, node, RET_RESULT_SIZE);
      ++ctx->reply_count;
      list_token_check_done(ctx);
      return 0;
    }
  }
  if (status == RET_RESULT_SIZE) {
    // More to come from this server: the next page is due instead of this reply's count.
    server_data_t* s = ha_io().server_of_conn(cd->server_conn);
    // Returning without counting keeps reply_count below sent_count while the next page is on its
    // way. If the connection has no server any more or the send fails, the reply is counted as a
    // failure instead, or the operation would wait for a page that was not requested.
    if (s != nullptr && list_token_from_server(ctx, s, node) == 0) return 0;
    set_node_result(ctx, node, RET_CLUSTER_OPERATION_FAIL);
    ++ctx->reply_count;
  } else {
    set_node_result(ctx, node, 0);
    ++ctx->reply_count;
    ++ctx->success_count;
  }
  list_token_check_done(ctx);
  return 0;
}

int list_token_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<ha_list_token_data*>(ctx->priv);
  int rc = 0;
  switch (p->state) {
    case HA_OP_STATE_REQUEST: rc = list_token_request(ctx, cd); break;
    case HA_OP_STATE_REPLY: rc = list_token_reply(ctx, cd); break;
    case HA_OP_STATE_FINISHED: return 0;
    default: log_unknown_state("list token", p->state); rc = -1; break;
  }
  if (rc == -1) p->state = HA_OP_STATE_FINISHED;
  return rc;
}

int list_token_incomplete(ovlt_op_context* ctx, int error_type) {
  auto* p = static_cast<ha_list_token_data*>(ctx->priv);
  if (p->state == HA_OP_STATE_FINISHED) return 0;
  DLOG_REFUSED_ERR("List Token (0x%x) is incomplete\n", ctx->optype);
  // On a timeout the nodes still marked as sent have given no result, so they get the timeout
  // code; results already recorded stay. A closed server has had its own result set by
  // token_server_close.
  if (error_type == 1)
    for (op_error_state& e : ctx->op_err)
      if (e.rc == RET_SENT_TO_SERVER) e.rc = RET_CLUSTER_OPERATION_TIMEOUT;
  list_token_finish(ctx, error_type);
  return 0;
}

int list_token_timeout(ovlt_op_context* ctx) { return list_token_incomplete(ctx, 1); }
int list_token_server_close(ovlt_op_context* ctx, server_data_t* server) {
  return token_server_close(ctx, server, static_cast<ha_list_token_data*>(ctx->priv)->state, list_token_incomplete);
}

// =============================================================================================
// Delete token (222)

struct ha_del_token_data {
  ha_op_state state;
  uint32_t token_len;
  std::vector<uint8_t> mt_blob;
  uint32_t flags;
};

void* create_del_token_priv() {
  auto* p = new (std::nothrow) ha_del_token_data{HA_OP_STATE_REQUEST, 0, {}, 0};
  if (p == nullptr) DLOG_REFUSED_ERR("Failed to allocate del token priv data\n");
  return p;
}
int destroy_del_token_priv(void* p) {
  delete static_cast<ha_del_token_data*>(p);
  return 0;
}

// A delete returns no data, so the answer is a bare zeroed 16-byte header plus the status. If it
// cannot be allocated, the operation still ends and answers.
void del_token_finish(ovlt_op_context* ctx, int error_type) {
  auto* p = static_cast<ha_del_token_data*>(ctx->priv);
  (void)new_answer(ctx, kRespHeader, "Failed to allocate memory");
  set_ha_error_status(ctx, error_type);
  p->state = HA_OP_STATE_FINISHED;
  answer(ctx);
}

// Checks the request, keeps a copy of it and sends the deletes. The flags are at byte 8, the
// length of the tokens at 16 and the tokens themselves from 24 on.
int del_token_request(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<ha_del_token_data*>(ctx->priv);
  const uint32_t len = payload_len(cd);
  uint32_t token_len = 0;
  if (len >= 24) memcpy(&token_len, cd->buf + 16, 4);  // host byte order, as the library writes it
  // The length is tested against 24 first, so that `len - 24` cannot wrap. A request of 184 bytes
  // may carry up to 160 bytes of tokens, which is two.
  if (len < 24 || token_len > len - 24) {
    DLOG_REFUSED_ERR("Invalid input\n");
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    return -1;
  }
  // The tokens are later walked in steps of 80 bytes. A length of 0 passes and leaves the blob
  // empty.
  if (token_len % kQuorumTokenSize != 0) {
    DLOG_REFUSED_ERR("Invalid token length received\n");
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    return -1;
  }
  p->flags = orv::get_be32(cd->buf + 8);
  p->token_len = token_len;
  p->mt_blob.assign(cd->buf + 24, cd->buf + 24 + token_len);
  const int n = ha_send_to_logged_in_servers(ctx, [p](uint32_t node, uint32_t sess, qyv_inf* inf) {
    const uint8_t* token = nullptr;
    // With flags 0 a server is sent its own token, the first one whose bytes 4-7 hold its node id;
    // a server without one in the request gets the command with no token. With other flags no
    // token is sent at all. The pointer reaches into mt_blob, which must not change during the
    // sends.
    if (p->flags == 0)
      for (uint32_t at = 0; at + kQuorumTokenSize <= p->token_len && token == nullptr; at += kQuorumTokenSize)
        if (orv::get_be32(p->mt_blob.data() + at + 4) == node) token = p->mt_blob.data() + at;
    const uint32_t r = name_session(Vqx2DeleteToken2(sess, token, token != nullptr ? kQuorumTokenSize : 0, p->flags,
                                                     reinterpret_cast<packet_info*>(inf), nullptr),
                                    inf, sess);
    if (r != 0) DLOG_REFUSED_ERR("Unable to delete token from server: %d\n", static_cast<int>(node));
    DLOG_DBG("%s %d, resp: %d\n", r == 0 ? "Deleted token from server" : "Failed to delete token from server",
             static_cast<int>(node), static_cast<int>(r));
    return r;
  });
  p->state = HA_OP_STATE_REPLY;
  if (n == 0) {
    DLOG_REFUSED_ERR("Couldn't delete token even from a single server\n");
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    return -1;
  }
  ctx->sent_count += n;
  return 0;
}

// Takes one server's reply and, on success, tells the tracker which approvals that server no
// longer holds. This happens per reply, so the tracker follows the servers that did delete even if
// others fail.
int del_token_reply(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<ha_del_token_data*>(ctx->priv);
  const uint32_t node = node_of(cd);
  const uint32_t status = reply_status(cd);
  ++ctx->reply_count;
  set_node_result(ctx, node, status);
  // An empty reply with status 0 does not count as a deletion; it goes to record_empty_reply and
  // becomes a failure.
  if (has_payload(cd) || status != 0) {
    DLOG_DBG("delToken reply from node %d\n", static_cast<int>(node));
    if (status == 0) {
      ++ctx->success_count;
      // The tracker is told only about a known node. Key and type are passed as 0, so it has the
      // flags and the tokens to go by; an empty blob is passed as null.
      if (node < kHaNodes)
        (void)del_token_cmd_appr_token(p->flags, p->mt_blob.empty() ? nullptr : p->mt_blob.data(), p->token_len,
                                       node, 0, 0);
    }
  } else {
    record_empty_reply(ctx, node, status);
  }
  if (ctx->reply_count == ctx->sent_count) del_token_finish(ctx, 3);
  return 0;
}

int del_token_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<ha_del_token_data*>(ctx->priv);
  int rc = 0;
  switch (p->state) {
    case HA_OP_STATE_REQUEST: rc = del_token_request(ctx, cd); break;
    case HA_OP_STATE_REPLY: rc = del_token_reply(ctx, cd); break;
    case HA_OP_STATE_FINISHED: return 0;
    default: log_unknown_state("del token", p->state); rc = -1; break;
  }
  if (rc == -1) p->state = HA_OP_STATE_FINISHED;
  return rc;
}

int del_token_incomplete(ovlt_op_context* ctx, int error_type) {
  auto* p = static_cast<ha_del_token_data*>(ctx->priv);
  if (p->state == HA_OP_STATE_FINISHED) return 0;
  DLOG_REFUSED_ERR(" Del Token (0x%x) is incomplete\n", ctx->optype);
  del_token_finish(ctx, error_type);
  return 0;
}

int del_token_timeout(ovlt_op_context* ctx) { return del_token_incomplete(ctx, 1); }
int del_token_server_close(ovlt_op_context* ctx, server_data_t* server) {
  return token_server_close(ctx, server, static_cast<ha_del_token_data*>(ctx->priv)->state, del_token_incomplete);
}

// =============================================================================================
// Approve token (219)

void* create_approve_token_priv() {
  auto* p = static_cast<ha_approve_token_data*>(calloc(1, sizeof(ha_approve_token_data)));
  if (p == nullptr) {
    DLOG_REFUSED_ERR("Failed to allocate approve token priv data\n");
    return nullptr;
  }
  for (uint32_t i = 0; i < kHaNodes; ++i) p->server[i] = p->server_zone_id[i] = -1;
  // An approval has a step before the usual ones: the key's required number of approvals is
  // fetched first.
  p->state = HA_OP_STATE_GET_KEY_REQ;
  return p;
}

// Releases whatever the operation got as far as allocating. cdata comes from new but its buffer
// from malloc, so they are released differently, and the buffer, a copy of the application's
// command, is wiped first.
int destroy_approve_token_priv(void* v) {
  auto* p = static_cast<ha_approve_token_data*>(v);
  if (p == nullptr) return 0;
  free(p->approval_stat);
  free(p->mt_blob);
  if (p->cdata != nullptr) {
    if (p->cdata->buf != nullptr) OPENSSL_cleanse(p->cdata->buf, static_cast<size_t>(p->cdata->buf_len));
    free(p->cdata->buf);
    delete p->cdata;
  }
  free(p);
  return 0;
}

// Bit 0 of the flags word at byte 8 chooses the mode: set, the tokens follow the command head;
// clear, the single token is in the head at byte 24. The command's length must be checked before
// this is called.
bool multi_token(const uint8_t* cmd) { return (orv::get_be32(cmd + 8) & 1u) != 0; }

// The answer: response header, the approval count, then the 32 rows of per-approval results.
void set_approve_token_app_response(ovlt_op_context* ctx) {
  auto* p = static_cast<ha_approve_token_data*>(ctx->priv);
  status_of(ctx) = ctx->success_count != 0 ? 0u : static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL);
  // One 4-byte result per node and approval. With 3 approvals and 32 nodes that is 384 bytes, and
  // the whole answer is 408. Rows of servers that did not answer stay 0.
  const uint32_t matrix = 4 * kHaNodes * p->num_approvals;
  auto* b = static_cast<uint8_t*>(calloc(1, kApproveReplyHead + matrix));
  if (b == nullptr) {
    DLOG_REFUSED_ERR("%s(): Failed to allocate memory: %u\n", __func__, kApproveReplyHead + matrix);
    // The status set above stands, and the operation answers with its previous buffer.
    return;
  }
  orv::put_be32(b + 8, matrix);
  orv::put_be32(b + 16, p->num_approvals);
  if (p->approval_stat != nullptr) memcpy(b + kApproveReplyHead, p->approval_stat, matrix);
  update_common_buf_ptr_nolock(ctx, b, static_cast<int32_t>(kApproveReplyHead + matrix));
}

void record_approval(ovlt_op_context* ctx) {
  auto* p = static_cast<ha_approve_token_data*>(ctx->priv);
  // Nothing is recorded when no server reached the quorum. A failure in the tracker is only logged
  // and does not alter the answer, as the servers have already accepted the approval.
  if (p->num_servers != 0 && new_approved_token(ctx->req_header.sess_handle, p) != 0)
    DLOG_REFUSED_ERR("Failed to record the approved token of key %lu\n", static_cast<unsigned long>(p->key_handle));
}

// Sends the approval to every logged-in server (on the kept request). 0 or a code.
uint32_t approve_token_request_handler(ovlt_op_context* ctx) {
  auto* p = static_cast<ha_approve_token_data*>(ctx->priv);
  const uint8_t* c = p->cdata->buf;
  const auto len = static_cast<uint32_t>(p->cdata->buf_len);
  if (len < kApproveTokenHead) {
    DLOG_REFUSED_ERR("Invalid input\n");
    return ERR_INVALID_INPUT;
  }
  const uint16_t ntok = orv::get_be16(c + 104), nappr = orv::get_be16(c + 106);
  // One row of nappr results for each node. num_approvals is set only after this succeeds, so that
  // it matches the size of the array when rows are written and copied out.
  p->approval_stat = static_cast<uint32_t*>(calloc(kHaNodes, sizeof(uint32_t) * std::max<uint16_t>(nappr, 1)));
  if (p->approval_stat == nullptr) {
    DLOG_REFUSED_ERR("Failed to allocate memory\n");
    return RET_CLUSTER_OPERATION_MEM_ERROR;
  }
  p->num_approvals = nappr;
  const bool multi = multi_token(c);
  // The mode bit is removed from the flags sent on; the library call learns the mode from the null
  // single token instead.
  const uint32_t flags = orv::get_be32(c + 8) & ~1u;
  const uint8_t* tokens = c + kApproveTokenHead;
  // The approvals start right after the token list: with two tokens they begin 160 bytes past the
  // command head.
  const uint8_t* approvals = tokens + size_t{kQuorumTokenSize} * ntok;
  const int n = ha_send_to_logged_in_servers(ctx, [&](uint32_t node, uint32_t sess, qyv_inf* inf) {
    std::vector<uint8_t> results(size_t{VORLIN_TOKEN_APPROVAL_RESULT} * std::max<uint16_t>(nappr, 1));
    const uint32_t r =
        name_session(Vqx2ApproveTokenCommon(sess, multi ? nullptr : c + 24, ntok, tokens, nappr, approvals,
                                            results.data(), reinterpret_cast<packet_info*>(inf), nullptr, flags),
                     inf, sess);
    if (r != 0) {
      DLOG_REFUSED_ERR("Failed to approve token from server: %d ret %d\n", static_cast<int>(node), static_cast<int>(r));
      return r;
    }
    // The tokens are copied once, with the first server whose command was built, and later servers
    // find the blob in place. If the allocation fails, that server is reported as failed and the
    // next one tries again. num_tokens is set together with the blob, so it stays 0 without one.
    if (p->mt_blob == nullptr && ntok != 0) {
      p->mt_blob = static_cast<uint8_t*>(malloc(size_t{kQuorumTokenSize} * ntok));
      if (p->mt_blob == nullptr) {
        DLOG_REFUSED_ERR("Unable to allocate memory %lu bytes\n", static_cast<unsigned long>(kQuorumTokenSize * ntok));
        return static_cast<uint32_t>(RET_CLUSTER_OPERATION_MEM_ERROR);
      }
      memcpy(p->mt_blob, tokens, size_t{kQuorumTokenSize} * ntok);
      p->num_tokens = ntok;
    }
    DLOG_DBG("approve token from server %d, resp: %d\n", static_cast<int>(node), 0);
    return 0u;
  });
  // The key and type of the set: of the first token in multi-token mode, else of the single one.
  const uint8_t* t = multi ? tokens : c + 24;
  p->key_handle = orv::get_be64(t + 8);
  p->type = orv::get_be16(t + 2);
  p->state = HA_OP_STATE_REPLY;
  if (n == 0) {
    DLOG_REFUSED_ERR("Couldn't send approve token to any server\n");
    return RET_CLUSTER_OPERATION_FAIL;
  }
  // Assigned, not added: it replaces the 1 of the key-info step. That reply was not added to
  // reply_count, so the count of approval replies starts from 0 and matches this number.
  ctx->sent_count = n;
  return 0;
}

// First step: validates the command, keeps a copy, refuses a duplicate and asks one server for the
// key's info. No approval is sent to any server before that reply.
int get_key_info_req_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<ha_approve_token_data*>(ctx->priv);
  const uint32_t len = payload_len(cd);
  if (len < kApproveTokenHead) {
    DLOG_REFUSED_ERR("Invalid input\n");
    status_of(ctx) = ERR_INVALID_INPUT;
    return -1;
  }
  const uint8_t* c = cd->buf;
  const uint32_t ntok = orv::get_be16(c + 104), nappr = orv::get_be16(c + 106);
  // The counts must match the bytes that came (the approvals are read by them), and an
  // approval needs at least one approver.
  if (nappr == 0 || len < kApproveTokenHead + kQuorumTokenSize * ntok + kTokenApproval * nappr) {
    DLOG_REFUSED_ERR("Invalid input\n");
    status_of(ctx) = ERR_INVALID_INPUT;
    return -1;
  }
  const bool multi = multi_token(c);
  // In this mode the key and type come from the first token of the list, so there must be one and
  // its key handle, at byte 8, must not be 0.
  if (multi) {
    if (len < kApproveTokenHead + kQuorumTokenSize || ntok == 0) {
      DLOG_REFUSED_ERR("Invalid input for multi token\n");
      status_of(ctx) = ERR_INVALID_INPUT;
      return -1;
    }
    if (orv::get_be64(c + kApproveTokenHead + 8) == 0) {
      DLOG_REFUSED_ERR("Invalid key handle\n");
      status_of(ctx) = ERR_INVALID_INPUT;
      return -1;
    }
  }
  // A copy of the request for the approval's later steps (they count against no connection).
  p->cdata = new (std::nothrow) op_common_data(*cd);
  if (p->cdata != nullptr) {
    p->cdata->counts.reset();
    p->cdata->buf = static_cast<uint8_t*>(malloc(len));
    if (p->cdata->buf != nullptr) memcpy(p->cdata->buf, c, len);
  }
  if (p->cdata == nullptr || p->cdata->buf == nullptr) {
    DLOG_REFUSED_ERR("%s():Memory allocation failure\n", __func__);
    status_of(ctx) = RET_CLUSTER_OPERATION_MEM_ERROR;
    return -1;
  }
  const uint8_t* t = multi ? c + kApproveTokenHead : c + 24;
  p->key_handle = orv::get_be64(t + 8);
  p->type = orv::get_be16(t + 2);
  // Asked before any server is contacted. The tracker keeps one set per key and type, so a second
  // approval could not be recorded beside the first.
  if (is_mxn_key_approved(p->key_handle, p->type, nullptr) != 0) {
    DLOG_REFUSED_ERR("Approved token for requested type already exists\n");
    status_of(ctx) = RET_ALREADY_REQUESTED;
    return -1;
  }
  const uint32_t node = node_of(cd);
  server_data_t* s = ha_io().server_of_conn(cd->server_conn);
  bool sent = false;
  // A zero key in single-token mode is caught here, where it counts as a failed send and ends with
  // RET_CLUSTER_OPERATION_FAIL; multi-token mode has already refused it as invalid input.
  if (p->key_handle == 0) {
    DLOG_REFUSED_ERR("Invalid key handle received\n");
  } else if (s != nullptr) {
    uint32_t resp = 0;
    const uint64_t key = p->key_handle;
    sent = ha_send_to_server(ctx, s, &resp, [&](uint32_t sess, qyv_inf* inf) {
             const uint32_t r = Vqx2GetKeyInfoCommon(sess, key, 0, reinterpret_cast<packet_info*>(inf));
             if (r != 0) DLOG_REFUSED_ERR("Failed to approve token from server: %d ret %d\n", static_cast<int>(node), static_cast<int>(r));
             return r;
           }) == 0;
    DLOG_DBG("%s %d, resp: %d\n", sent ? "Get key info from server" : "Failed to get key info from server",
             static_cast<int>(node), static_cast<int>(resp));
  }
  set_node_result(ctx, node, sent ? static_cast<uint32_t>(RET_SENT_TO_SERVER) : static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL));
  // Remembered so that the next step can attribute a failure to send the approvals to this
  // server's node.
  ctx->common_data.server_conn = cd->server_conn;
  p->state = HA_OP_STATE_GET_KEY_REP;
  if (!sent) {
    DLOG_REFUSED_ERR("Couldn't approve token even on a single server\n");
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    return -1;
  }
  // One reply is awaited. If this server closes instead, token_server_close counts 1 >= 1 and ends
  // the operation.
  ctx->sent_count = 1;
  return 0;
}

// Reads the required number of approvals and then sends the approval itself. On any failure it
// returns -1 with the status set, and the handler ends the operation.
int get_key_info_reply_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<ha_approve_token_data*>(ctx->priv);
  const uint32_t node = node_of(cd);
  const uint32_t status = reply_status(cd);
  set_node_result(ctx, node, status);
  if (!has_payload(cd)) {
    DLOG_REFUSED_ERR("Recieved empty response from server \n");
    set_node_result(ctx, node, status != 0 ? status : static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL));
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    return -1;
  }
  // The M value is the low half of byte 17: a reply too short to hold it counts as refused.
  if (status != 0 || payload_len(cd) < kKeyInfoMin) {
    DLOG_REFUSED_ERR("Failed to get key info\n");
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    return -1;
  }
  // Only the low four bits count: a byte of 0x32 gives 2, and the largest value is 15.
  p->m_value = cd->buf[17] & 0x0F;
  const uint32_t code = approve_token_request_handler(ctx);
  if (code != 0) {
    set_node_result(ctx, ha_node_of_conn(ctx->common_data.server_conn, nullptr), code);
    status_of(ctx) = code;
    return -1;
  }
  return 0;
}

// Normal end. The tracker is updated before the answer is sent, so a request the application makes
// on receiving the answer finds the approved set.
void approve_token_finish(ovlt_op_context* ctx) {
  auto* p = static_cast<ha_approve_token_data*>(ctx->priv);
  record_approval(ctx);
  set_approve_token_app_response(ctx);
  p->state = HA_OP_STATE_FINISHED;
  answer(ctx);
}

// Takes one server's approval result: copies its per-approval results into the node's row and
// notes whether the quorum is met there. RET_RESULT_SIZE is accepted like 0.
int approve_token_reply_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<ha_approve_token_data*>(ctx->priv);
  uint32_t zone = kNodeUnused;
  const uint32_t node = node_of(cd, &zone);
  const uint32_t status = reply_status(cd);
  ++ctx->reply_count;
  set_node_result(ctx, node, status);
  // The reply holds its two counts and one result per approval, or it counts as failed.
  const bool whole = payload_len(cd) >= kApproveReplyHead + 4 * p->num_approvals;
  if ((status != 0 && status != RET_RESULT_SIZE) || !whole || node >= kHaNodes) {
    DLOG_REFUSED_ERR("Approve token failed on server: %d\n", static_cast<int>(node));
    if (status == 0 || status == RET_RESULT_SIZE) set_node_result(ctx, node, RET_CLUSTER_OPERATION_FAIL);
  } else {
    // Counts servers that gave a complete result, whether or not the quorum is met. The operation
    // can therefore succeed while num_servers stays 0 and nothing is recorded.
    ++ctx->success_count;
    DLOG_DBG("approveToken reply from node %d\n", static_cast<int>(node));
    for (uint32_t i = 0; i < p->num_approvals; ++i)
      p->approval_stat[node * p->num_approvals + i] = orv::get_be32(cd->buf + kApproveReplyHead + 4 * i);
    // The word at byte 20 is compared with the key's M value: with M 2, a count of 2 or more puts
    // the server and its zone into the set, and a count of 1 leaves its entry at -1.
    if (orv::get_be32(cd->buf + 20) >= p->m_value) {
      ++p->num_servers;
      p->server[node] = static_cast<int32_t>(node);
      p->server_zone_id[node] = static_cast<int32_t>(zone);
    }
  }
  if (ctx->reply_count == ctx->sent_count) approve_token_finish(ctx);
  return 0;
}

// Takes the approval through its three steps: the application's command, the key-info reply, then
// one call per approval reply. A step that fails ends the operation in the same way as for the
// other token operations.
int approve_token_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<ha_approve_token_data*>(ctx->priv);
  int rc = 0;
  switch (p->state) {
    case HA_OP_STATE_GET_KEY_REQ: rc = get_key_info_req_handler(ctx, cd); break;
    case HA_OP_STATE_GET_KEY_REP: rc = get_key_info_reply_handler(ctx, cd); break;
    case HA_OP_STATE_REPLY: rc = approve_token_reply_handler(ctx, cd); break;
    case HA_OP_STATE_FINISHED: return 0;
    default: log_unknown_state("approve token", p->state); rc = -1; break;
  }
  if (rc == -1) p->state = HA_OP_STATE_FINISHED;
  return rc;
}

int approve_token_incomplete(ovlt_op_context* ctx, int error_type) {
  auto* p = static_cast<ha_approve_token_data*>(ctx->priv);
  if (p->state == HA_OP_STATE_FINISHED) return 0;
  DLOG_REFUSED_ERR("Approve Token (0x%x) is incomplete\n", ctx->optype);
  if (error_type == 1)
    for (op_error_state& e : ctx->op_err)
      if (e.rc == RET_SENT_TO_SERVER) e.rc = RET_CLUSTER_OPERATION_TIMEOUT;
  // Results exist only once the approvals were sent. Servers that met the quorum before the
  // timeout or close are still recorded; during the key-info step there is nothing to record and
  // only the status is returned.
  if (p->state == HA_OP_STATE_REPLY) {
    record_approval(ctx);
    set_approve_token_app_response(ctx);
  }
  // Set again after the response was built, because that function knows no error type and would
  // report a timeout as a general failure.
  status_of(ctx) = ctx->success_count != 0 ? 0u
                   : error_type == 1      ? static_cast<uint32_t>(RET_CLUSTER_OPERATION_TIMEOUT)
                                          : static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL);
  p->state = HA_OP_STATE_FINISHED;
  answer(ctx);
  return 0;
}

int approve_token_timeout(ovlt_op_context* ctx) { return approve_token_incomplete(ctx, 1); }
int approve_token_server_close(ovlt_op_context* ctx, server_data_t* server) {
  return token_server_close(ctx, server, static_cast<ha_approve_token_data*>(ctx->priv)->state,
                            approve_token_incomplete);
}

}  // namespace

// The rows through which the engine reaches the functions above, in the order create, destroy,
// timeout, server close, handler. The private data made by a row's create function is cast to that
// row's type in the other four, so functions of different operations must not be mixed in one row.
const ha_op_row kGetTokenRow = {&create_get_token_priv, &destroy_get_token_priv, &get_token_timeout,
                                &get_token_server_close, &get_token_handler};
const ha_op_row kListTokenRow = {&create_list_token_priv, &destroy_list_token_priv, &list_token_timeout,
                                 &list_token_server_close, &list_token_handler};
const ha_op_row kDelTokenRow = {&create_del_token_priv, &destroy_del_token_priv, &del_token_timeout,
                                &del_token_server_close, &del_token_handler};
const ha_op_row kApproveTokenRow = {&create_approve_token_priv, &destroy_approve_token_priv, &approve_token_timeout,
                                    &approve_token_server_close, &approve_token_handler};
