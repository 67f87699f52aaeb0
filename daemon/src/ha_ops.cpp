// The cluster-operation engine and the cluster error state.
#include "ha_ops.h"

#include "creation_gate.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon_e2e.h"
#include "key_ha_ops.h"
#include "lgn_ha_ops.h"
#include "token_ha_ops.h"
#include "orv/bytes.h"
#include "orv/wire.h"
#include "qyvd/daemon_conf.h"
#include "qyvd/daemon_files.h"
#include "qyvd/daemon_log.h"
#include "vorlin/vorlin_backup.h"
#include "vorlin/vorlin_daemon_send.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/wire.hpp"

// Carries cluster operations from an application's request to its answer, keeping a context for
// each while servers reply, fail, drop out or run past a deadline. ovlt_op_context_sm_handler
// finds or creates the context and runs the step of its opcode's row; an unfinished operation
// waits for the next reply, and handle_ha_ops_timeout later destroys answered contexts and ends
// expired ones. Contexts are reference counted, with op_lock taken before a context's lock and
// g_due_m after both. A creation that reached too few servers submits tombstones through the same
// engine. Tombstones that a server missed are remembered by object number and sent again from the
// time-out walk.
app_err_ctx global_app_err_ctx[1024];

namespace {

// The live contexts in creation order, and the same by id; both under op_lock.
pthread_mutex_t op_lock = PTHREAD_MUTEX_INITIALIZER;
// An empty list points at itself both ways. The links sit inside the contexts, so ctx_of_link can
// get back from a link to its context and joining the list needs no allocation.
vorlin_list_head op_list = {&op_list, &op_list};
// Message headers carry ids, not pointers, so an answer for a context already destroyed finds
// nothing here instead of reaching freed memory.
std::unordered_map<uint64_t, ovlt_op_context*> g_by_id;
// Starts at 1 because 0 in a header's op_ctx means no context, and is_op_ctx_valid refuses it
// outright. Ids only grow, so a lower id is an older context, which expect_late_answers relies on
// when it drops the oldest entry.
std::atomic<uint64_t> g_next_id{1};

// What the time-out walk looks at: the contexts by deadline, and those answered or waiting to be
// freed. Under g_due_m, taken last (after op_lock and a context's lock) and alone otherwise.
std::mutex g_due_m;
// Ordered by deadline in milliseconds and then by id. The walk can stop at the first entry still
// in the future, and two contexts due in the same millisecond stay distinct, such as {5250, 7} and
// {5250, 9}.
std::set<std::pair<long, uint64_t>> g_due;
// An id may be queued twice or outlive its context; the walk looks each one up in g_by_id again
// and skips those it can't find.
std::vector<uint64_t> g_done;

// Microseconds are cut down to whole milliseconds: 5 s and 250900 us give 5250.
long ms_of(const struct timeval& t) { return t.tv_sec * 1000L + t.tv_usec / 1000; }

// An operation answers at its own time-out: the server that stayed silent has "timed out" there,
// and the operation ends as it does when a server is lost. (Replies that come later find no
// context and are refused.)
long deadline_of(const ovlt_op_context* ctx) { return ms_of(ctx->sync_time) + static_cast<long>(ctx->op_timeout_ms); }

// The key to erase is rebuilt from due_ms, the value stored when the entry went in, and not from
// the current deadline. Working it out from op_timeout_ms would miss the entry once the time-out
// has been extended.
void unschedule(ovlt_op_context* ctx) {
  std::lock_guard l(g_due_m);
  if (ctx->due_listed) g_due.erase({ctx->due_ms, ctx->id});
  ctx->due_listed = false;
}

// Queues the context for the next walk. send_status_to_app runs under the context's lock, and
// destruction needs op_lock, which must be taken before that one, so the context can't be
// destroyed on the spot.
void mark_done(const ovlt_op_context* ctx) {
  std::lock_guard l(g_due_m);
  g_done.push_back(ctx->id);
}

// One opcode and the row that stands in for it during tests. While g_test_row is set,
// is_daemon_ha_op and get_ha_op_timeout accept this opcode as well.
uint16_t g_test_opcode = 0;
const ha_op_row* g_test_row = nullptr;

// Steps back from the embedded link by its offset in the context. The list head itself is not
// inside a context, so loops must stop at &op_list before converting.
ovlt_op_context* ctx_of_link(vorlin_list_head* l) {
  return reinterpret_cast<ovlt_op_context*>(reinterpret_cast<char*>(l) - offsetof(ovlt_op_context, list));
}

// The operation table: one row per cluster operation built so far.
const ha_op_row* row_for(uint16_t opcode) {
  // Tried before the table, so a test can replace a built-in row and not just add an opcode.
  if (g_test_row != nullptr && opcode == g_test_opcode) return g_test_row;
  switch (opcode) {
    case QD_LOGIN:
      return &kLoginHsmRow;
    case QD_LOGOUT:
      return &kLogoutHsmRow;
    case 15: case 23: case 27: case 69: case 155: case 226:
      return &kKeyGenRow;
    case 130: case 241:
      return &kInsertMaskedObjRow;
    case QD_GENERATE_KEY_PAIR:
      return &kKeyPairGenRow;
    case QD_MODIFY_OBJECT:
      return &kKeyModRow;
    case QD_TOMBSTONE_OBJECT:
      return &kKeyTombstoneRow;
    case QD_FIND_OBJECTS_USING_COUNT:
      return &kFindKeyRow;
    case QD_FIND_OBJECTS_FROM_INDEX:
      return &kFindSingleKeyRow;
    case QD_GET_TOKEN:
      return &kGetTokenRow;
    case QD_LIST_TOKENS:
      return &kListTokenRow;
    case QD_DELETE_TOKEN:
      return &kDelTokenRow;
    case QD_APPROVE_TOKEN:
      return &kApproveTokenRow;
    default:
      // An opcode can pass is_daemon_ha_op and still have no row here. create_op_context then
      // fails and the requester is told BRENNMOORVALEX_INVALID_OPERATION.
      return nullptr;
  }
}

// Wipes the answer before freeing it; a negative length wipes nothing. Pointer and length are
// reset together, so a second call finds nothing to do. The buffer must come from malloc or calloc
// and belong to cd.
void free_buf(op_common_data& cd) {
  if (cd.buf != nullptr) {
    OPENSSL_cleanse(cd.buf, static_cast<size_t>(cd.buf_len > 0 ? cd.buf_len : 0));
    free(cd.buf);
  }
  cd.buf = nullptr;
  cd.buf_len = 0;
}

// Gives the node id behind a server connection, or kNodeUnused for connection 0 or one without a
// server record. It takes the server's synclock, so the caller must not hold that lock already.
uint32_t node_of_conn(connid conn) {
  server_data_t* s = conn != 0 ? ha_io().server_of_conn(conn) : nullptr;
  if (s == nullptr) return kNodeUnused;
  pthread_mutex_lock(&s->synclock);
  const uint32_t n = s->nodeid;
  pthread_mutex_unlock(&s->synclock);
  return n;
}

// A request that could not get a context is answered here, so that it is never left unanswered.
void answer_refused_request(const qyv_msg_fixed& h, uint32_t code) {
  // Connection 0 and the daemon's own kInternalConn have no application behind them to answer.
  if (h.inconnid == 0 || h.inconnid == kInternalConn) return;
  qyv_msg_fixed r = h;
  r.status = code;
  // A bare header goes back, so the lengths are zero, and the daemon's routing fields are cleared
  // too. The connection to answer on is therefore read from h, not from r.
  r.in_len = r.out_len = r.out_len2 = 0;
  r.op_ctx = 0;
  r.inconnid = 0;
  r.pending_req.data = 0;
  uint8_t b[QYV_MSG_FIXED_SIZE];
  vorlin::wire::write_header(r, b);
  if (!ha_io().app_send(h.inconnid, b, sizeof b)) DLOG_REFUSED_ERR("Failed to send to connection \n");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Classification and the operation table

bool is_daemon_ha_op(uint8_t msg_type, uint16_t opcode) {
  // The same opcode number under another message type is not a cluster operation.
  if (msg_type != 'V') return false;
  switch (opcode) {
    case 9: case 13: case 14: case 15: case 18: case 21: case 23: case 25: case 27: case 45: case 69: case 130:
    case 155: case 191: case 205: case 218: case 219: case 220: case 222: case 226: case 241:
      return true;
    default:
      return g_test_row != nullptr && opcode == g_test_opcode;
  }
}

// Decides which operations fall under the minimum-server rule: the check before the step runs, the
// clean-up of a creation that reached too few nodes, and the key branch of handle_critical_error.
bool is_key_create_opcode(uint16_t opcode) {
  switch (opcode) {
    case 15: case 23: case 25: case 27: case 69: case 130: case 155: case 226: case 241:
      return true;
    default:
      return false;
  }
}

// In seconds, with 0 for an opcode it doesn't know. Opcode 25 gets 1080 s and the others listed
// get 120 s.
uint32_t get_ha_op_timeout(uint16_t opcode) {
  switch (opcode) {
    case 25:
      return 1080;
    case 13: case 14: case 15: case 18: case 21: case 23: case 27: case 45: case 69: case 130: case 155: case 191:
    case 205: case 218: case 219: case 220: case 222: case 226: case 241:
      return 120;
    default:
      return g_test_row != nullptr && opcode == g_test_opcode ? 120 : 0;
  }
}

// A positive configured value wins. Otherwise the seconds and the grace are added and turned into
// milliseconds: 120 s with 300 s of grace gives (120 + 300) * 1000 = 420000. The sum is done in 64
// bits.
int64_t ha_op_timeout_ms(uint16_t opcode) {
  const int configured = opcode == QD_GENERATE_KEY_PAIR ? conf.c_gen.key_pair_op_timeout_ms : conf.c_gen.cluster_op_timeout_ms;
  // Unset, an operation gets 300 s past its own time-out before it is expired, as the time-out
  // walk always allowed.
  return configured > 0 ? configured : (int64_t{get_ha_op_timeout(opcode)} + kHaOpGraceSeconds) * 1000;
}

void set_ha_op_row_for_tests(uint16_t opcode, const ha_op_row* row) {
  g_test_opcode = opcode;
  g_test_row = row;
}

size_t ha_ops_count() {
  PthreadLock g(&op_lock);
  return g_by_id.size();
}

namespace {
// Counts a new context against the connection that asked for it and its process until it has
// answered (caller holds the context's lock).
void count_ctx_locked(ovlt_op_context* ctx, const op_common_data* cdata) {
  // A context takes at most one claim, and a request that brings no counters takes none.
  if (!ctx->claim && cdata->counts != nullptr) ctx->claim = outstanding_claim(cdata->counts);
}

// Called when the operation is answered and again when the context is destroyed, so an operation
// that ends without an answer is uncounted too.
void uncount_ctx_locked(ovlt_op_context* ctx) { ctx->claim.release(); }
}  // namespace

// Moves the context to its current deadline in g_due. The old entry has to be erased with the old
// due_ms before that field changes, or it could no longer be found. Call it under the context's
// lock after changing sync_time or op_timeout_ms.
void reschedule_op_context(ovlt_op_context* ctx) {
  std::lock_guard l(g_due_m);
  if (ctx->due_listed) g_due.erase({ctx->due_ms, ctx->id});
  ctx->due_ms = deadline_of(ctx);
  g_due.insert({ctx->due_ms, ctx->id});
  ctx->due_listed = true;
}

// Looks at the creation-order list, whereas ha_ops_count reads the id map. Contexts enter and
// leave both under op_lock.
bool ha_ops_listed() {
  PthreadLock g(&op_lock);
  return !list_empty(&op_list);
}

// ---------------------------------------------------------------------------------------------
// Context management

int init_private_data(ovlt_op_context* ctx, uint16_t opcode) {
  // Binds the context to its row, time-outs and private record. A row without create_priv leaves
  // priv null, which is normal; a create_priv that returns null is a failure, and the -1 makes
  // create_op_context give the context up.
  const ha_op_row* row = row_for(opcode);
  if (row == nullptr) {
    DLOG_REFUSED_ERR("Invalid HA operation opcode %d\n", opcode);
    return -1;
  }
  ctx->row = row;
  ctx->op_timeout = static_cast<int32_t>(get_ha_op_timeout(opcode));
  ctx->op_timeout_ms = ha_op_timeout_ms(opcode);
  ctx->priv = row->create_priv != nullptr ? row->create_priv() : nullptr;
  if (row->create_priv != nullptr && ctx->priv == nullptr) {
    DLOG_REFUSED_ERR("Failed to allocate priv data for opcode %d\n", opcode);
    return -1;
  }
  return 0;
}

// Returns a context that is already listed and scheduled and holds one reference for the caller,
// or null if memory, the row or the private record can't be had. Listing comes near the end, so no
// other thread can find a context whose basic fields are still being filled.
ovlt_op_context* create_op_context(uint16_t opcode) {
  const uint64_t created_us = ha_io().wall_us();
  // With nothrow a failed allocation comes back as null, which the state handler turns into an
  // answer to the requester, instead of an exception.
  auto* ctx = new (std::nothrow) ovlt_op_context{};
  if (ctx == nullptr) {
    DLOG_REFUSED_ERR("Error in allocating ovlt op context \n");
    return nullptr;
  }
  ctx->optype = opcode;
  // kNodeUnused marks a slot whose node took no part. A zeroed slot would read as node 0 having
  // succeeded.
  for (op_error_state& e : ctx->op_err) e = {kNodeUnused, 0};
  for (op_error_state& e : ctx->key_create_op_err) e = {kNodeUnused, 0};
  {
    PthreadLock g(&clust_srv_lock);
    // Disabled nodes get their result before anything is sent: a mask of 0b101 marks nodes 0 and 2
    // as unavailable.
    for (uint32_t n = 0; n < kHaNodes; ++n)
      if ((disabled_node_id_mask >> n) & 1u) ctx->op_err[n] = {n, RET_CLUSTER_NODE_UNAVAILABLE};
  }
  if (init_private_data(ctx, opcode) != 0) {
    DLOG_REFUSED_ERR("Failed to init op handlers \n");
    // The context is in no list yet and its lock is not set up, so it is deleted directly and not
    // through destroy_op_context, which uses both.
    delete ctx;
    return nullptr;
  }
  // One successful reply completes a round; update_op_reply_count compares its count with this.
  ctx->quorum = 1;
  ha_io().now(&ctx->sync_time);
  pthread_mutex_init(&ctx->lock, nullptr);
  // The context counts as the daemon's own until the state handler puts in the application's
  // connection.
  ctx->app_connid = kInternalConn;
  ctx->app_id = kNoApp;
  if (form_crit_err_file_name(ctx->error_info_file, sizeof ctx->error_info_file, conf.c_gen.logfiles_location,
                              created_us, conf.c_gen.daemon_id) != 0)
    ctx->error_info_file[0] = '\0';
  ctx->id = g_next_id.fetch_add(1);
  DLOG_DBG("Created context 0x%lx for opcode: 0x%x\n", static_cast<unsigned long>(ctx->id), opcode);
  // op_lock comes before the context's lock. Both stay held until the return, so a walk can't meet
  // the context in the list before it has its reference and its deadline.
  PthreadLock g(&op_lock);
  list_add_tail(&ctx->list, &op_list);
  g_by_id.emplace(ctx->id, ctx);
  PthreadLock c(&ctx->lock);
  ctx->ref_count = 1;
  reschedule_op_context(ctx);
  return ctx;
}

// The caller holds op_lock, because the list and g_by_id change here. While references remain, the
// context is just marked to_be_freed and queued for a later walk, so its holders can finish.
// force_del skips that check; cleanup_ha_ops_list uses it to empty the list.
void destroy_op_context(ovlt_op_context* ctx, bool force_del) {
  pthread_mutex_lock(&ctx->lock);
  if (!force_del && ctx->ref_count != 0) {
    DLOG_DBG("op_ctx: 0x%lx for opcode: %u in use.\n", static_cast<unsigned long>(ctx->id), ctx->optype);
    ctx->to_be_freed = true;
    mark_done(ctx);
    pthread_mutex_unlock(&ctx->lock);
    return;
  }
  // Out of the list and the map, the context can't gain a new reference: is_op_ctx_valid looks it
  // up under the op_lock that the caller holds.
  list_del(&ctx->list);
  g_by_id.erase(ctx->id);
  creation_gate::operation_gone(ctx->id);
  unschedule(ctx);
  uncount_ctx_locked(ctx);
  if (ctx->row != nullptr && ctx->row->destroy_priv != nullptr && ctx->priv != nullptr)
    (void)ctx->row->destroy_priv(ctx->priv);
  ctx->priv = nullptr;
  free_buf(ctx->common_data);
  pthread_mutex_unlock(&ctx->lock);
  // The mutex is unlocked and destroyed before the wipe, which overwrites its bytes along with the
  // rest of the context.
  pthread_mutex_destroy(&ctx->lock);
  OPENSSL_cleanse(ctx, sizeof *ctx);
  delete ctx;
}

// Despite its name it also takes a reference, so each non-null return needs a matching
// dec_op_ctx_ref_count, or the context can't be freed in the normal way. Id 0, an unknown id and a
// context waiting to be freed give null. The count is raised while op_lock is still held, which
// rules out destruction between the lookup and the count.
ovlt_op_context* is_op_ctx_valid(uint64_t id) {
  if (id == 0) return nullptr;
  PthreadLock g(&op_lock);
  auto it = g_by_id.find(id);
  ovlt_op_context* ctx = it != g_by_id.end() ? it->second : nullptr;
  if (ctx != nullptr) {
    PthreadLock c(&ctx->lock);
    if (ctx->to_be_freed) {
      ctx = nullptr;
    } else {
      ++ctx->ref_count;
    }
  }
  DLOG_DBG("op_ctx 0x%lx is %s\n", static_cast<unsigned long>(id), ctx != nullptr ? "VALID" : "NOT VALID");
  return ctx;
}

// Reaching 0 destroys nothing here; that is left to code that holds op_lock, such as the time-out
// walk. The count does not go below 0.
void dec_op_ctx_ref_count(ovlt_op_context* ctx) {
  PthreadLock g(&ctx->lock);
  if (ctx->ref_count > 0) --ctx->ref_count;
}

// An out-of-range node id is dropped, so callers can pass on the result of a node lookup without
// testing it. The caller holds the context's lock where other threads can reach the context.
void set_node_result(ovlt_op_context* ctx, uint32_t nodeid, uint32_t rc) {
  if (nodeid < kHaNodes) ctx->op_err[nodeid] = {nodeid, rc};
}

// ---------------------------------------------------------------------------------------------
// Common data

int update_op_common_data_no_lock(ovlt_op_context* ctx, const op_common_data* cdata) {
  // The new buffer is copied before the old one is freed, so an allocation that fails returns -1
  // and leaves the context's data as it was.
  if (cdata == nullptr) return -1;
  uint8_t* copy = nullptr;
  if (cdata->buf_len > 0 && cdata->buf != nullptr) {
    copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(cdata->buf_len)));
    if (copy == nullptr) return -1;
    memcpy(copy, cdata->buf, static_cast<size_t>(cdata->buf_len));
  }
  free_buf(ctx->common_data);
  ctx->common_data.header = cdata->header;
  ctx->common_data.buf = copy;
  // Null or empty input ends as a null buffer with length 0.
  ctx->common_data.buf_len = copy != nullptr ? cdata->buf_len : 0;
  ctx->common_data.server_conn = cdata->server_conn;
  ctx->common_data.success_map = cdata->success_map;
  ctx->common_data.critical_error = cdata->critical_error;
  return 0;
}

// Takes the context's lock itself; the no_lock form is for code that already holds it.
int update_op_common_data(ovlt_op_context* ctx, const op_common_data* cdata) {
  PthreadLock g(&ctx->lock);
  return update_op_common_data_no_lock(ctx, cdata);
}

// Changes the header alone. The buffer, the server connection and the success map stay as the
// earlier step left them.
void update_common_header(ovlt_op_context* ctx, const op_common_data* cdata) {
  PthreadLock g(&ctx->lock);
  ctx->common_data.header = cdata->header;
}

// Takes ownership of buf, which free_buf will release, so it must come from malloc or calloc. It
// must not be the buffer the context already holds, because that one is freed first.
void update_common_buf_ptr_nolock(ovlt_op_context* ctx, uint8_t* buf, int32_t len) {
  free_buf(ctx->common_data);
  ctx->common_data.buf = buf;
  ctx->common_data.buf_len = buf != nullptr ? len : 0;
}

void update_common_buf_ptr(ovlt_op_context* ctx, uint8_t* buf, int32_t len) {
  PthreadLock g(&ctx->lock);
  update_common_buf_ptr_nolock(ctx, buf, len);
}

// Leaves a zeroed 16-byte answer and puts the status in the header; answer_app later writes the
// status into the first four bytes. If the allocation fails the status is still set, and the
// application gets a header without a body.
void create_std_response_for_ha_ctx(ovlt_op_context* ctx, uint32_t response) {
  free_buf(ctx->common_data);
  auto* b = static_cast<uint8_t*>(calloc(1, 16));
  if (b == nullptr) {
    DLOG_REFUSED_ERR("Memory allocation failed.\n");
  } else {
    ctx->common_data.buf = b;
    ctx->common_data.buf_len = 16;
  }
  ctx->common_data.header.status = response;
}

void set_ctx_quoram(ovlt_op_context* ctx) { ctx->quorum = 1; }

// Returns true for the reply that brings the successes to the quorum, then starts both counts
// again for a next round. With a quorum of 1 the first reply gives true.
bool update_op_reply_count(ovlt_op_context* ctx) {
  PthreadLock g(&ctx->lock);
  ++ctx->success_count;
  ++ctx->reply_count;
  if (ctx->success_count != ctx->quorum) return false;
  ctx->success_count = 0;
  ctx->reply_count = 0;
  DLOG_DBG("Quorom reached\n");
  return true;
}

// Counts the servers logged in at this moment. The number is a snapshot: a server may log in or
// drop as soon as the locks are released.
int num_servers_to_send() {
  int n = 0;
  PthreadLock g(&clust_srv_lock);
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
    server_data_t* s = server_of_link(l);
    PthreadLock sl(&s->synclock);
    n += s->conn_state == LOGIN_TRUE;
  }
  return n;
}

// Applies to creations with bit 0 of op_flags set and lets everything else through. With
// min_success_srv at 2 and one server logged in, it prepares a RET_MIN_SRV_FAIL answer and returns
// false, so the step doesn't run and nothing is created.
bool min_srv_available_for_command(ovlt_op_context* ctx) {
  if (!is_key_create_opcode(ctx->optype) || (ctx->common_data.header.srv.op_flags & 1) == 0) return true;
  if (num_servers_to_send() >= conf.c_gen.min_success_srv) return true;
  create_std_response_for_ha_ctx(ctx, RET_MIN_SRV_FAIL);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Answers

namespace {

// Builds the reply from the application's own request header and the context's status and buffer.
// A connection that is already closed gives -1; a send that fails after that check is logged and
// the operation still counts as answered.
int answer_app(ovlt_op_context* ctx, connid conn, const qyv_msg_fixed& base, uint32_t req_id, uint32_t app_id,
               app_err_ctx* ec) {
  op_common_data& cd = ctx->common_data;
  const uint32_t status = cd.header.status;
  // A body of 16 bytes or more begins with the status in big-endian order, so body and header
  // agree.
  if (cd.buf != nullptr && cd.buf_len >= 16) orv::put_be32(cd.buf, status);
  DLOG_DBG("Sending response %d to application\n", static_cast<int>(status));
  if (!ha_io().app_open(conn)) {
    DLOG_REFUSED_ERR("op_ctx points to a closed connection!! Hence, not sending any response\n");
    return -1;
  }
  if (update_app_error_state(ec, app_id, ctx->op_err, req_id) != 0)
    DLOG_DBG("Failed to update the operation error state \n");
  // The application's own header goes back with the operation's status and answer.
  qyv_msg_fixed h = base;
  // A forwarded request carries the server's session handle; the application's goes back.
  if (h.app_sess_handle != 0) {
    h.sess_handle = h.app_sess_handle;
    h.app_sess_handle = 0;
  }
  h.req_id = req_id;
  h.status = status;
  h.in_len = 0;
  const size_t n = cd.buf != nullptr && cd.buf_len > 0 ? static_cast<size_t>(cd.buf_len) : 0;
  // A length that doesn't fit 16 bits is split over two fields: 70000 gives out_len 4464 and
  // out_len2 1, since 1 * 65536 + 4464 = 70000.
  h.out_len = static_cast<uint16_t>(n & 0xFFFF);
  h.out_len2 = static_cast<uint16_t>(n >> 16);
  h.op_ctx = 0;
  h.inconnid = 0;
  h.pending_req.data = 0;
  h.e2e_msg = 0;
  std::vector<uint8_t> out(QYV_MSG_FIXED_SIZE + n);
  vorlin::wire::write_header(h, out.data());
  if (n != 0) memcpy(out.data() + QYV_MSG_FIXED_SIZE, cd.buf, n);
  const bool sent = ha_io().app_send(conn, out.data(), out.size());
  // free_buf wipes the context's buffer, and this second copy of the answer gets the same
  // treatment.
  OPENSSL_cleanse(out.data(), out.size());
  if (!sent) DLOG_REFUSED_ERR("Failed to send to connection \n");
  return 0;
}

}  // namespace

// Call it with ctx->lock held. The check for creations may release and retake that lock, so fields
// read before the call can be out of date after it. The operation is marked answered, uncounted
// and queued for destruction even when app_connid is kInternalConn and nobody is told.
int send_status_to_app(ovlt_op_context* ctx) {
  if (ctx == nullptr) return -1;
  // A creation that reached too few servers is cleaned up first; its answer may move to the
  // clean-up (app_connid then all ones) or become RET_MIN_SRV_CLEANUP_FAIL.
  if (is_key_create_opcode(ctx->optype)) check_min_srv_success_after_gen(ctx);
  if (ctx->app_connid != kInternalConn) {
    const int rc = answer_app(ctx, ctx->app_connid, ctx->req_header, ctx->req_id, ctx->app_id, ctx->err_ctx);
    ctx->app_resp_sent = true;
    uncount_ctx_locked(ctx);
    mark_done(ctx);
    if (rc != 0) return -1;
  } else {
    ctx->app_resp_sent = true;
    uncount_ctx_locked(ctx);
    mark_done(ctx);
  }
  // Read last, because the minimum-server check above may have set critical_error itself.
  if (ctx->common_data.critical_error != 0) handle_critical_error(ctx);
  return 0;
}

// Answers with a header, application id and error context passed in, not with those of the
// context. The context is not marked as answered, and its count and its place in the queues don't
// change.
int send_status_to_other_app(ovlt_op_context* ctx, connid conn, const qyv_msg_fixed& base, uint32_t app_id,
                             app_err_ctx* ec) {
  return answer_app(ctx, conn, base, base.req_id, app_id, ec);
}

// ---------------------------------------------------------------------------------------------
// Dispatch

namespace {

// A server's answer to a creation is told to the creation gate once the engine has read it (the
// key it made, if any, is known by then), and before the operation can go: the engine may answer
// the application, after which the periodic work destroys the context, and a creation still open
// in the gate when its operation goes counts as never answered (its server is made anew, failing
// the requests on it). So the answered operation is held (referenced) from before the engine reads
// the answer until the gate has heard it.
//
// Only an answer the engine read counts. One that came after the operation had given up on its
// server (it timed out or lost the server: the node is marked unanswered), after it had answered
// its application (it reads no more), or for an operation already going, is not read: its key, if
// the server made one, is nobody's, and the creation stays open so that the operation's end makes
// that server anew. Nor is an answer whose reading failed (memory that could not be had unwinds
// through here; the message is read again with the connection's next input).
class answer_to_gate {
 public:
  // For replies and errors it takes a reference of its own, besides the one the state handler
  // takes. held_ is declared before node_ and so is already set when node_ is worked out from it.
  answer_to_gate(const qyv_msg_fixed& h, const op_common_data& cd, int gstate)
      : held_(gstate == OP_GSTATE_REPLY || gstate == OP_GSTATE_ERROR ? is_op_ctx_valid(h.op_ctx) : nullptr),
        node_(held_ != nullptr ? node_of_conn(cd.server_conn) : kHaNodes),
        id_(h.op_ctx),
        unwinding_(std::uncaught_exceptions()) {
    if (held_ == nullptr) return;
    PthreadLock g(&held_->lock);
    // Settled before the step runs, because the step may set app_resp_sent itself. The range test
    // comes first, since a shift by an out-of-range node id is undefined.
    reading_ = node_ < kHaNodes && !held_->app_resp_sent && (held_->unanswered & (1u << node_)) == 0;
  }
  ~answer_to_gate() {
    if (held_ == nullptr) return;
    bool read = false;
    {
      PthreadLock g(&held_->lock);
      // The node is looked at again, as it may have been marked unanswered in the meantime. More
      // exceptions in flight than at construction means that a throw cut the reading short.
      read = reading_ && std::uncaught_exceptions() == unwinding_ && (held_->unanswered & (1u << node_)) == 0;
    }
    // A destructor must not throw: the gate's release of what waited for the creation may want
    // memory that cannot be had, which fails that release, not the daemon.
    try {
      if (read) creation_gate::creation_answered(node_, id_);
    } catch (const std::bad_alloc&) {
      DLOG_ERR("Failed to allocate memory\n");
    }
    dec_op_ctx_ref_count(held_);
  }
  // A copy would give the same reference back twice.
  answer_to_gate(const answer_to_gate&) = delete;
  answer_to_gate& operator=(const answer_to_gate&) = delete;

 private:
  ovlt_op_context* held_;
  uint32_t node_;
  uint64_t id_;
  // The number of exceptions in flight at construction, so that only one thrown since then counts
  // as a failed reading.
  int unwinding_;
  bool reading_ = false;
};

}  // namespace

// Takes a request, a server's reply or a server's error. Returns -2 for an opcode that is no
// cluster operation, -1 for a missing context, null arguments or a failed step, and otherwise the
// step's result. A new request gets its context's id in header->op_ctx, and the field goes back to
// 0 when the operation ends here.
int ovlt_op_context_sm_handler(qyv_msg_fixed* header, op_common_data* cdata, int gstate) {
  if (header == nullptr || cdata == nullptr) return -1;
  // Declared first, so it is destroyed last, after the step and any answer to the application.
  const answer_to_gate gate(*header, *cdata, gstate);
  ovlt_op_context* ctx = is_op_ctx_valid(header->op_ctx);
  uint16_t opcode = header->opcode;
  if (ctx != nullptr) {
    PthreadLock g(&ctx->lock);
    // With a live context the header's type and opcode are not checked, and the log lines below
    // use the opcode the context was created for.
    opcode = ctx->optype;
  } else if (!is_daemon_ha_op(header->msg_type, opcode)) {
    DLOG_DBG("Invalid HA operation %x\n", header->opcode);
    return -2;
  }
  int result = 0;
  bool call_handler = false;
  // A reply's lines are those of the request's requester (a server's thread reads it); a server's
  // trace of a refusal, held back while the reply was read, is that requester's refusal.
  std::optional<refusal_log::requester> as_requester;
  if (ctx != nullptr && (gstate == OP_GSTATE_REPLY || gstate == OP_GSTATE_ERROR)) {
    refusal_log::requester_key who;
    {
      PthreadLock g(&ctx->lock);
      who = ctx->who;
    }
    as_requester.emplace(who);
    if (header->status != 0) e2e_trace_release(true);
  }
  // A creation cleaned up before this server answered it may have made the key there now.
  if (gstate == OP_GSTATE_REPLY || gstate == OP_GSTATE_ERROR)
    late_answer(header->op_ctx, cdata->server_conn);
  switch (gstate) {
    case OP_GSTATE_REPLY:
      if (ctx == nullptr) {
        DLOG_REFUSED_ERR("Context not valid\n");
        return -1;
      }
      call_handler = true;
      break;
    case OP_GSTATE_ERROR: {
      if (ctx == nullptr) {
        DLOG_REFUSED_ERR("Context not valid\n");
        return -1;
      }
      const uint32_t node = node_of_conn(cdata->server_conn);
      PthreadLock g(&ctx->lock);
      // An error ends the operation without running its step. The node's result and the status are
      // recorded, the lengths are cleared, and control goes on to send_status_to_app.
      set_node_result(ctx, node, RET_CLUSTER_OPERATION_FAIL);
      ctx->common_data.header.status = header->status;
      ctx->common_data.header.req_id = header->req_id;
      ctx->common_data.header.out_len = 0;
      ctx->common_data.header.out_len2 = 0;
      result = 0;
      break;
    }
    case OP_GSTATE_REQUEST:
      if (ctx == nullptr) {
        // The new context comes with one reference, just as is_op_ctx_valid gives one for an
        // existing context, so the releases further down serve both cases.
        ctx = create_op_context(opcode);
        if (ctx == nullptr) {
          DLOG_REFUSED_ERR("Failed to create context for HA operation %d \n", opcode);
          answer_refused_request(*header,
                                 row_for(opcode) == nullptr ? BRENNMOORVALEX_INVALID_OPERATION : BRENNMOORVALEX_MALLOC_FAIL);
          return -1;
        }
        {
          PthreadLock c(&ctx->lock);
          count_ctx_locked(ctx, cdata);
        }
        PthreadLock g(&ctx->lock);
        ctx->app_connid = header->inconnid;
        ctx->who = refusal_log::current();
        ctx->req_id = header->req_id;
        ctx->app_id = cdata->app_id;
        ctx->err_ctx = cdata->err_ctx;
        ctx->common_data.success_map = 0;
        header->op_ctx = ctx->id;
        ctx->common_data.header = *header;
        // Steps may replace common_data.header, so the request is kept apart here; the reply to
        // the application is built from this copy.
        ctx->req_header = *header;
      } else {
        // A request that names a live context goes on to the step, and the requester's fields stay
        // as the first request set them.
        DLOG_DBG("ctx already present.. not doing anything\n");
      }
      {
        PthreadLock g(&ctx->lock);
        if (!min_srv_available_for_command(ctx)) {
          DLOG_REFUSED_ERR("[create_object_min_nodes]Required number of servers(%d) not available for %s\n",
                           conf.c_gen.min_success_srv, optype_to_str(ctx->optype));
          // The step is skipped, and the RET_MIN_SRV_FAIL answer already prepared goes out at the
          // end of the function.
          result = 0;
          break;
        }
      }
      call_handler = true;
      break;
    default:
      DLOG_REFUSED_ERR("Invalid global state from daemon %d\n", gstate);
      if (ctx == nullptr) {
        DLOG_REFUSED_ERR("Context not valid\n");
        return -1;
      }
      result = -1;
      break;
  }
  if (call_handler) {
    // Memory that cannot be had unwinds through a step (the message fails and is read again): the
    // reference taken above is given back, or the operation could never go.
    try {
      PthreadLock g(&ctx->lock);
      // What an operation's step writes at INFO (the cluster logged in or out, say) is a line its
      // request caused: bounded under that request's requester.
      const refusal_log::caused_by caused(ctx->who);
      // Runs under the context's lock. A result of -1 is a failure to be answered and -3 means the
      // same kind of operation is already under way; other values return at once and keep the
      // context.
      result = ctx->row->handler(ctx, cdata);
    } catch (...) {
      dec_op_ctx_ref_count(ctx);
      throw;
    }
    if (result == -1) {
      DLOG_REFUSED_ERR("Failed to handle HA operation %d in state machine\n", opcode);
    } else if (result == -3) {
      DLOG_REFUSED_INF("Login/Logout is in progress\n");
    } else {
      // The context stays listed for later replies and its deadline keeps running. header->op_ctx
      // still holds its id.
      dec_op_ctx_ref_count(ctx);
      return result;
    }
  }
  // This case sends no answer. op_lock is taken because destroy_op_context needs it; if another
  // thread still holds a reference, the context is marked here and goes at a later walk.
  if (result == -3) {
    PthreadLock g(&op_lock);
    dec_op_ctx_ref_count(ctx);
    destroy_op_context(ctx, false);
    header->op_ctx = 0;
    return 0;
  }
  {
    PthreadLock g(&ctx->lock);
    send_status_to_app(ctx);
  }
  dec_op_ctx_ref_count(ctx);
  header->op_ctx = 0;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Time-outs, lost servers, shutdown

int handle_ha_ops_timeout() {
  // Called with no lock held, because it takes the cluster and tombstone locks in turn and starts
  // operations of its own.
  send_remembered_tombstones();
  struct timeval now {};
  ha_io().now(&now);
  // Only the contexts answered (or waiting to be freed) and those whose deadline has come are
  // looked at: answered ones are destroyed, and every expired one is taken (referenced) to be
  // handled after the walk, in deadline order, without op_lock.
  std::vector<uint64_t> done, due;
  {
    std::lock_guard l(g_due_m);
    // Swapped out, so ids queued from now on wait for the next walk. That includes those
    // destroy_op_context puts back because their context is still in use.
    done.swap(g_done);
    // The entries stay in the set until their context is destroyed or rescheduled, so one that is
    // passed over now comes up again at the next walk. Ids are copied out because g_due_m can't be
    // held while op_lock is taken.
    for (auto it = g_due.begin(); it != g_due.end() && it->first <= ms_of(now); ++it) due.push_back(it->second);
  }
  std::vector<ovlt_op_context*> expired;
  {
    PthreadLock g(&op_lock);
    // The ids were copied before op_lock was taken, so the state is read again here under the
    // context's own lock.
    const auto finished = [](ovlt_op_context* ctx) {
      PthreadLock c(&ctx->lock);
      return ctx->app_resp_sent || ctx->to_be_freed;
    };
    for (const uint64_t id : done) {
      auto it = g_by_id.find(id);
      if (it != g_by_id.end() && finished(it->second)) destroy_op_context(it->second, false);
    }
    for (const uint64_t id : due) {
      auto it = g_by_id.find(id);
      if (it == g_by_id.end()) continue;
      ovlt_op_context* ctx = it->second;
      if (finished(ctx)) {
        destroy_op_context(ctx, false);
        continue;
      }
      PthreadLock c(&ctx->lock);
      // Worked out afresh, because sync_time or op_timeout_ms may have changed without a call to
      // reschedule_op_context.
      if (ms_of(now) >= deadline_of(ctx)) {
        // Keeps the context alive once op_lock is released; the loop below gives the reference
        // back.
        ++ctx->ref_count;
        expired.push_back(ctx);
      } else {
        reschedule_op_context(ctx);  // its time was extended
      }
    }
  }
  for (ovlt_op_context* ctx : expired) {
    int rc = 0;
    {
      PthreadLock g(&ctx->lock);
      DLOG_DBG("HA operation for context 0x%lx and opcode %d timed out \n", static_cast<unsigned long>(ctx->id),
               ctx->optype);
      // delay_timeout is set while check_min_srv_success_after_gen has let go of the lock in the
      // middle of its work. The context stays scheduled, so the next walk tries it again.
      if (ctx->row->timeout != nullptr && ctx->delay_timeout) {
        --ctx->ref_count;
        continue;
      }
      if (ctx->row->timeout != nullptr) {
        // A positive result asks for that many more seconds: 30 adds 30 to op_timeout and 30000 to
        // op_timeout_ms, and the context gets a new place in g_due. A result of 0 lets it be
        // destroyed below.
        rc = ctx->row->timeout(ctx);
        if (rc > 0) {
          DLOG_DBG("Adding additional time to command timeout for :0x%x\n", ctx->optype);
          ctx->op_timeout += rc;
          ctx->op_timeout_ms += int64_t{rc} * 1000;
          reschedule_op_context(ctx);
        }
      }
      --ctx->ref_count;
    }
    if (rc == 0) {
      // Taken after the context's lock has been released, since op_lock must come first.
      PthreadLock g(&op_lock);
      destroy_op_context(ctx, false);
    }
  }
  // A creation that timed out may have left a key on its server that no one tracks.
  creation_gate::reset_unanswered_servers();
  return 0;
}

// A context is waiting for the server when its slot for that node still says RET_SENT_TO_SERVER.
// Operations that the node has answered, or that were not sent to it, are left alone.
void cleanup_ha_ops_to_server(server_data_t* server) {
  if (server == nullptr) return;
  pthread_mutex_lock(&server->synclock);
  const uint32_t nodeid = server->nodeid;
  pthread_mutex_unlock(&server->synclock);
  DLOG_INF("Checking for pending ha ops to server node:%d\n", nodeid);
  if (nodeid >= kHaNodes) return;
  // One walk takes every context still waiting for this server (referenced, its entry changed so
  // that each is told once per lost server); their callbacks run after it, without op_lock.
  std::vector<ovlt_op_context*> found;
  {
    PthreadLock g(&op_lock);
    for (vorlin_list_head* l = vorlin_list_first(&op_list); l != &op_list; l = list_next(l)) {
      ovlt_op_context* ctx = ctx_of_link(l);
      PthreadLock c(&ctx->lock);
      if (ctx->to_be_freed || ctx->op_err[nodeid].node != nodeid || ctx->op_err[nodeid].rc != RET_SENT_TO_SERVER)
        continue;
      DLOG_INF("Server disconnectd for HA operation for context 0x%lx and opcode %d\n",
               static_cast<unsigned long>(ctx->id), ctx->optype);
      ++ctx->ref_count;
      ctx->op_err[nodeid].rc = RET_CLUSTER_SERVER_CLOSE;
      // From here on answer_to_gate treats what this node sends for the operation as not read.
      ctx->unanswered |= 1u << nodeid;
      found.push_back(ctx);
    }
  }
  for (ovlt_op_context* ctx : found) {
    {
      PthreadLock c(&ctx->lock);
      // The context was unlocked after the walk, so to_be_freed is tested again before the
      // callback.
      if (!ctx->to_be_freed && ctx->row->server_close != nullptr) (void)ctx->row->server_close(ctx, server);
    }
    dec_op_ctx_ref_count(ctx);
  }
}

// Destroys the contexts whatever references they have, so no other thread may still be using one.
void cleanup_ha_ops_list() {
  {
    PthreadLock g(&op_lock);
    while (!list_empty(&op_list)) destroy_op_context(ctx_of_link(vorlin_list_first(&op_list)), true);
  }
  // The clean-ups those contexts ran are gone with them.
  clear_pending_ts_list();
  clear_remembered_tombstones();
}

// ---------------------------------------------------------------------------------------------
// Per-node results and their summary

void set_op_ctx_error(ovlt_op_context* ctx, server_data_t* server) {
  // The caller holds server->synclock, because conn_state and nodeid are read here without taking
  // it. A state other than LOGIN_FALSE or DISCONNECTED counts as not ready.
  uint32_t code = BRENNMOORVALEX_SERVER_NOT_READY;
  if (server->conn_state == LOGIN_FALSE) code = BRENNMOORVALEX_SERVER_CRITICAL_STATE;
  else if (server->conn_state == DISCONNECTED) code = RET_CLUSTER_NODE_UNAVAILABLE;
  set_node_result(ctx, server->nodeid, code);
}

// With error_type 1, slots still at RET_SENT_TO_SERVER become time-outs and their nodes are marked
// unanswered. The overall status is 0 as long as the present round has counted a success, so one
// success outweighs the nodes that failed.
void set_ha_error_status(ovlt_op_context* ctx, int error_type) {
  if (error_type == 1)
    for (uint32_t i = 0; i < kHaNodes; ++i) {
      op_error_state& e = ctx->op_err[i];
      if (e.rc != RET_SENT_TO_SERVER) continue;
      e.rc = RET_CLUSTER_OPERATION_TIMEOUT;
      ctx->unanswered |= 1u << i;
    }
  ctx->common_data.header.status = ctx->success_count != 0 ? 0
                                   : error_type == 1      ? static_cast<uint32_t>(RET_CLUSTER_OPERATION_TIMEOUT)
                                                          : static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL);
}

// Gives the operation a node's result as its status when the nodes that did answer agree. Nodes
// that were unavailable, not ready, timed out or closed are passed over: {unavailable, 7, 7} sets
// 7, while {7, 0} leaves the status as it was.
void set_ha_common_error_status(ovlt_op_context* ctx) {
  bool have = false;
  uint32_t common = 0;
  for (const op_error_state& e : ctx->op_err) {
    if (e.node == kNodeUnused) continue;
    if (e.rc == RET_CLUSTER_NODE_UNAVAILABLE || e.rc == BRENNMOORVALEX_SERVER_NOT_READY ||
        e.rc == RET_CLUSTER_OPERATION_TIMEOUT || e.rc == RET_CLUSTER_SERVER_CLOSE)
      continue;
    if (have && e.rc != common) return;
    have = true;
    common = e.rc;
  }
  if (have) ctx->common_data.header.status = common;
}

// ---------------------------------------------------------------------------------------------
// Application error contexts

namespace {
// The one static object sets up the locks during static initialisation, before main runs.
// global_app_err_ctx is defined earlier in the same source, so it exists by then.
struct ErrCtxInit {
  ErrCtxInit() {
    for (app_err_ctx& e : global_app_err_ctx) pthread_mutex_init(&e.lock, nullptr);
  }
} g_err_ctx_init;
}  // namespace

// Application ids index the array directly, so 1023 is the last one with an error context. Larger
// ids give null, which the functions below accept.
app_err_ctx* app_err_ctx_of(uint32_t app_id) { return app_id < 1024 ? &global_app_err_ctx[app_id] : nullptr; }

// Keeps the per-node results of one request until get_app_error_state asks for them. The 16 slots
// form a ring: after index 15 comes (15 + 1) % 16 = 0, so a seventeenth request overwrites the
// slot written longest ago.
uint32_t update_app_error_state(app_err_ctx* ec, uint32_t app_id, const op_error_state* op_err, uint32_t req_id) {
  if (ec == nullptr) return RET_ERROR;
  PthreadLock g(&ec->lock);
  const int idx = ec->next_free_idx;
  if (ec->req_err[idx].req_id != 0) DLOG_DBG("App conn err ctx wrap around case \n");
  ec->req_err[idx].err_ctx_idx = static_cast<int32_t>(app_id);
  ec->req_err[idx].req_id = req_id;
  memcpy(ec->req_err[idx].op_err, op_err, sizeof ec->req_err[idx].op_err);
  ec->next_free_idx = (idx + 1) % 16;
  DLOG_DBG("Updated the APP error info for request: %u\n", req_id);
  return 0;
}

uint32_t get_app_error_state(app_err_ctx* ec, op_error_state* out, uint32_t req_id) {
  if (ec == nullptr) {
    DLOG_DBG("App does not have err_ctx\n");
    return RET_OPERATION_FAILED;
  }
  PthreadLock g(&ec->lock);
  for (const req_id_entry& e : ec->req_err) {
    // A req_id of 0 marks an empty slot, so a question about request 0 must not match one.
    if (e.req_id == req_id && req_id != 0) {
      memcpy(out, e.op_err, sizeof e.op_err);
      return 0;
    }
  }
  return BRENNMOORVALEX_INVALID_REQID;
}

// Empties the first slot that holds the request. next_free_idx does not move, so the slot is used
// again when the ring comes round to it.
void clear_cluster_error(app_err_ctx* ec, uint32_t req_id) {
  if (ec == nullptr) return;
  PthreadLock g(&ec->lock);
  for (req_id_entry& e : ec->req_err) {
    if (e.req_id == req_id) {
      memset(&e, 0, sizeof e);
      return;
    }
  }
}

// Makes the per-node results from a single response code and the servers' present states, with no
// context involved. For a login, a logged-in server gets 0, or the response itself if it says the
// user was already or not logged in; other servers get the error that fits their state.
void update_cluster_error(app_err_ctx* ec, uint32_t app_id, uint32_t req_id, uint32_t respcode_be, uint16_t opcode) {
  op_error_state entries[kHaNodes];
  for (op_error_state& e : entries) e = {kNodeUnused, 0};
  // The code arrives in big-endian order; on a little-endian machine the swap turns 0x05000000
  // into 5.
  const uint32_t resp = __builtin_bswap32(respcode_be);
  {
    PthreadLock g(&clust_srv_lock);
    for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
      server_data_t* s = server_of_link(l);
      PthreadLock sl(&s->synclock);
      if (s->nodeid >= kHaNodes) continue;
      if (opcode == QD_LOGIN) {
        uint32_t code = BRENNMOORVALEX_SERVER_NOT_READY;
        if (s->conn_state == LOGIN_TRUE)
          code = resp == RET_USER_ALREADY_LOGGED_IN || resp == RET_USER_NOT_LOGGED_IN ? resp : 0;
        else if (s->conn_state == LOGIN_FALSE)
          code = BRENNMOORVALEX_SERVER_CRITICAL_STATE;
        else if (s->conn_state == DISCONNECTED)
          code = RET_CLUSTER_NODE_UNAVAILABLE;
        entries[s->nodeid] = {s->nodeid, code};
      } else if (resp != RET_USER_NOT_LOGGED_IN) {
        // For other opcodes each server's node is recorded with 0. An answer of
        // RET_USER_NOT_LOGGED_IN leaves the slots unused.
        entries[s->nodeid] = {s->nodeid, 0};
      }
    }
  }
  if (update_app_error_state(ec, app_id, entries, req_id) != 0) DLOG_DBG("Failed to update the operation error state \n");
}

// A slot becomes two little-endian words, node and then result. That is 8 bytes a slot, so 256
// bytes have room for 32.
void encode_op_errors(const op_error_state* op_err, uint8_t out[256]) {
  orv::WireWriter w(std::span<uint8_t>(out, 256));
  for (uint32_t i = 0; i < kHaNodes; ++i) w.u32le(op_err[i].node).u32le(op_err[i].rc);
}

// ---------------------------------------------------------------------------------------------
// Critical errors

void encode_error_info_msg(const error_info_msg& msg, uint8_t out[kErrorInfoMsgSize]) {
  // Written field by field, so the bytes don't depend on the struct's padding or the machine's
  // byte order. The opcode and six zero bytes fill the first 8, the two handles end at 24, and
  // slot i starts at 24 + 8 * i.
  orv::WireWriter w(std::span<uint8_t>(out, kErrorInfoMsgSize));
  w.u16le(msg.opcode).zeros(6).u64le(msg.key_handle[0]).u64le(msg.key_handle[1]);
  for (uint32_t i = 0; i < kHaNodes; ++i) w.u32le(msg.op_err[i].node).u32le(msg.op_err[i].rc);
}

// Leaves the results of servers in state LOGIN_FALSE as they are and sets those of the other
// listed servers to 0. The change is made in msg, a copy, so the context keeps its own results.
void reset_login_non_critical_servers(ovlt_op_context* /*ctx*/, error_info_msg* msg) {
  PthreadLock g(&clust_srv_lock);
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
    server_data_t* s = server_of_link(l);
    PthreadLock sl(&s->synclock);
    if (s->conn_state != LOGIN_FALSE && s->nodeid < kHaNodes) msg->op_err[s->nodeid].rc = 0;
  }
}

// The connections are gathered under the cluster locks and used after those are released, so a
// slow send doesn't hold up threads that need the server list. Disconnected servers and those
// without a management connection are passed over.
void send_error_to_server(const error_info_msg* msg) {
  uint8_t out[QYV_MSG_FIXED_SIZE + kErrorInfoMsgSize] = {};
  qyv_msg_fixed h{};
  h.in_len = kErrorInfoMsgSize;
  h.msg_type = D2S_KEY_OP_ERR;
  vorlin::wire::write_header(h, out);
  encode_error_info_msg(*msg, out + QYV_MSG_FIXED_SIZE);
  std::vector<connid> targets;
  {
    PthreadLock g(&clust_srv_lock);
    for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
      server_data_t* s = server_of_link(l);
      PthreadLock sl(&s->synclock);
      if (s->conn_state == DISCONNECTED || s->mgmt_connid == 0) continue;
      DLOG_CAUSED_INF("Sending critical error info to cluster from node %d\n", s->nodeid);
      targets.push_back(s->mgmt_connid);
    }
  }
  for (connid c : targets) (void)ha_io().plain_send(c, out, sizeof out);
}

void run_critical_script(ovlt_op_context* ctx) {
  (void)run_crit_alert_script(conf.c_gen.crit_alert_script, ctx->error_info_file, nullptr);
}

// Chooses the report by opcode. A failed login is sent to the servers, written to the error file
// and handed to the alert script; key creations and tombstones go to handle_key_critical_error;
// the rest get a log line. The result is 0 in each case.
int handle_critical_error(ovlt_op_context* ctx) {
  DLOG_CAUSED_INF("Handling critical error for opcode: 0x%x\n", ctx->optype);
  if (ctx->optype == QD_LOGIN) {
    error_info_msg msg{};
    msg.opcode = ctx->optype;
    memcpy(msg.op_err, ctx->op_err, sizeof msg.op_err);
    reset_login_non_critical_servers(ctx, &msg);
    send_error_to_server(&msg);
    if (dump_err_info_to_file(ctx->error_info_file, &msg, 0) != 0)
      DLOG_REFUSED_ERR("Failed to write critical error info to %s\n", ctx->error_info_file);
    // Comes after the dump, since the script is given the path of the file just written.
    run_critical_script(ctx);
    return 0;
  }
  if (is_key_create_opcode(ctx->optype) || ctx->optype == QD_TOMBSTONE_OBJECT) {
    handle_key_critical_error(ctx);
    return 0;
  }
  DLOG_CAUSED_INF("Not handled\n");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Key replication and tombstoning

pthread_mutex_t pending_ts_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Keys being cleaned up after a creation that reached too few servers, newest first. Guarded by
// pending_ts_lock.
vorlin_list_head pending_ts_list = {&pending_ts_list, &pending_ts_list};

pending_key_tombstone* pending_of_link(vorlin_list_head* l) {
  return reinterpret_cast<pending_key_tombstone*>(reinterpret_cast<char*>(l) -
                                                  offsetof(pending_key_tombstone, list));
}

// Accepts null, so the result of a connection lookup can be passed straight in.
uint32_t node_of_server(server_data_t* s) {
  if (s == nullptr) return kNodeUnused;
  PthreadLock g(&s->synclock);
  return s->nodeid;
}

// Builds one request on the server's worker connection with `build` (session handle, qyv_inf)
// and sends it end to end as the daemon's own request of this context. 0 sent, else 1 with
// *resp set.
template <class Build>
int build_and_send(ovlt_op_context* ctx, server_data_t* server, uint32_t* resp, bool token_flag, Build build,
                   uint64_t pending_req = 0, uint32_t app_sess_handle = 0) {
  // A null server, such as one from a connection lookup that failed, ends in the same RET_ERROR as
  // a server without a worker connection.
  const connid conn = server != nullptr ? ha_io().worker_conn(server) : 0;
  if (conn == 0) {
    DLOG_REFUSED_ERR("Failed to get worker connid\n");
    *resp = RET_ERROR;
    return 1;
  }
  uint32_t handle = 0;
  if (!ha_io().e2e_handle(conn, &handle)) {
    DLOG_REFUSED_ERR("Failed to get e2e for connection\n");
    *resp = RET_ERROR;
    return 1;
  }
  qyv_inf inf{};
  // With RET_PTR the builder leaves its message in bufptr. It then belongs to this function, which
  // frees it whether the build fails, the send fails or the request goes out.
  inf.buf_type = RET_PTR;
  const uint32_t rc = build(handle, &inf);
  auto* msg = static_cast<uint8_t*>(inf.bufptr);
  if (rc != 0 || msg == nullptr) {
    DLOG_REFUSED_ERR("Failed to build the request for opcode 0x%x: 0x%x\n", ctx != nullptr ? ctx->optype : 0u, rc);
    // A build that reports an error may still have left a message behind.
    if (msg != nullptr) free(msg);
    *resp = rc != 0 ? rc : static_cast<uint32_t>(RET_ERROR);
    return 1;
  }
  const uint32_t total = vorlin_daemon_msg_len(msg);
  qyv_msg_fixed h{};
  (void)vorlin::wire::parse_header(msg, total, h);
  // The adjusted h is sent in place of the header inside msg. kInternalConn marks the request as
  // the daemon's own, and op_ctx lets the state handler match the reply to this context.
  h.inconnid = kInternalConn;
  h.req_id = 0;
  h.op_ctx = ctx != nullptr ? ctx->id : 0;
  // pending_req and app_sess_handle are used only for a request without a context; with one they
  // are ignored.
  if (ctx == nullptr) {
    h.pending_req.data = pending_req;
    h.app_sess_handle = app_sess_handle;
  }
  // The same bit that min_srv_available_for_command tests on an incoming creation.
  if (token_flag) h.srv.op_flags |= 1;
  const uint32_t sent = ha_io().e2e_send(conn, h, msg + QYV_MSG_FIXED_SIZE, h.in_len, handle);
  // Wiped because a request can hold masked key data, as the one from insert_key_on_server does.
  OPENSSL_cleanse(msg, total);
  free(msg);
  if (sent != 0) {
    *resp = sent;
    return 1;
  }
  return 0;
}

// Servers to be told something on their management connection: those not disconnected (and, with
// a map, only the nodes in it). Collected under the locks, told after.
std::vector<connid> push_targets(uint32_t only_map, bool use_map) {
  std::vector<connid> out;
  PthreadLock g(&clust_srv_lock);
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
    server_data_t* s = server_of_link(l);
    PthreadLock sl(&s->synclock);
    if (s->conn_state == DISCONNECTED || s->mgmt_connid == 0) continue;
    // Ids out of range are dropped before the shift, which would be undefined for them. With
    // only_map at 0b101, nodes 0 and 2 are told.
    if (use_map && (s->nodeid >= kHaNodes || ((only_map >> s->nodeid) & 1u) == 0)) continue;
    out.push_back(s->mgmt_connid);
  }
  return out;
}

// The message is built once and the same bytes go to each target. The results of the sends are
// dropped, so a server that can't be reached doesn't keep the others from being told.
void send_key_push(const qyv_d2s_key_info& k, uint16_t opcode, const std::vector<connid>& targets) {
  uint8_t out[QYV_MSG_FIXED_SIZE + kKeyInfoSize] = {};
  qyv_msg_fixed h{};
  h.in_len = kKeyInfoSize;
  h.opcode = opcode;
  h.msg_type = key_opcode_to_type(opcode);
  vorlin::wire::write_header(h, out);
  encode_key_info(k, out + QYV_MSG_FIXED_SIZE);
  for (connid c : targets) (void)ha_io().plain_send(c, out, sizeof out);
}

}  // namespace

// Two handles, the node ids and then the state byte padded to 8 bytes, in little-endian order.
// Unused nodes go out as kNodeUnused and are not left out, so the positions stay fixed.
void encode_key_info(const qyv_d2s_key_info& k, uint8_t out[kKeyInfoSize]) {
  orv::WireWriter w(std::span<uint8_t>(out, kKeyInfoSize));
  w.u64le(k.key_handle[0]).u64le(k.key_handle[1]);
  for (uint32_t n : k.sync_nodes) w.u32le(n);
  w.u8(k.key_state).zeros(7);
}

// An opcode without a push type gives 0 and a log line. A new key operation that is pushed has to
// be added here and in key_opcode_to_state, which keeps a list of its own.
uint8_t key_opcode_to_type(uint16_t opcode) {
  switch (opcode) {
    case 15: case 21: case 23: case 27: case 69: case 130: case 155: case 226: case 241:
      return D2S_KEY_ADDITION;
    case QD_SHARE_OBJECT:
      return D2S_KEY_MODIFY;
    case QD_GENERATE_KEY_PAIR:
      return D2S_KEYPAIR_ADDITION;
    case QD_TOMBSTONE_OBJECT:
      return D2S_KEY_TOMBSTONE;
    default:
      DLOG_REFUSED_ERR("Invalid key opcode %d\n", opcode);
      return 0;
  }
}

// Gives 2 for a tombstone and 1 for the other operations listed; 0 means that the opcode is not
// known here.
uint8_t key_opcode_to_state(uint16_t opcode) {
  switch (opcode) {
    case 15: case 18: case 21: case 23: case 25: case 27: case 69: case 130: case 155: case 226: case 241:
      return 1;
    case QD_TOMBSTONE_OBJECT:
      return 2;
    default:
      DLOG_REFUSED_ERR("Invalid key opcode %d\n", opcode);
      return 0;
  }
}

// Reads the key out of the private record, whose type depends on the operation. The outputs are
// zeroed first and stay zero when the row holds no keys, which check_min_srv_success_after_gen
// takes as nothing to do. A single key fills handles[0] alone; a pair fills both.
void get_key_handle_from_priv(ovlt_op_context* ctx, uint64_t handles[2], uint32_t* sync_map) {
  handles[0] = handles[1] = 0;
  if (sync_map != nullptr) *sync_map = 0;
  // Only the key operations' private records hold keys (a test row may stand in for an opcode).
  const ha_op_row* r = ctx->row;
  if (ctx->priv == nullptr || (r != &kKeyGenRow && r != &kInsertMaskedObjRow && r != &kKeyPairGenRow &&
                               r != &kKeyModRow && r != &kKeyTombstoneRow))
    return;
  if (ctx->optype == QD_GENERATE_KEY_PAIR) {
    const auto* p = static_cast<const key_pair_gen_data*>(ctx->priv);
    handles[0] = p->key[0].khandle;
    handles[1] = p->key[1].khandle;
    // The pair's nodes are those of its public key; a pair whose public key is a session key
    // (never replicated, no nodes) is named by the nodes of its private key.
    if (sync_map != nullptr) *sync_map = p->key[0].khandle != 0 ? p->key[0].sync_map : p->key[1].sync_map;
    DLOG_DBG("Sending Key info (%lu, %lu) to cluster from node\n", static_cast<unsigned long>(handles[0]),
             static_cast<unsigned long>(handles[1]));
    return;
  }
  const auto* g = static_cast<const key_gen_data*>(ctx->priv);
  handles[0] = g->key.khandle;
  if (sync_map != nullptr) *sync_map = g->key.sync_map;
  DLOG_DBG("Sending Key info (%lu) to cluster from node\n", static_cast<unsigned long>(handles[0]));
}

// Tells the connected servers which nodes hold the context's key. A node is named when its bit is
// in the key's sync map and its op_err slot is in use: with map 0b101 and slot 2 unused, node 0 is
// the only one named. Changing op_err before the call therefore changes the message.
int send_key_push_to_cluster(ovlt_op_context* ctx) {
  qyv_d2s_key_info k{};
  uint32_t map = 0;
  get_key_handle_from_priv(ctx, k.key_handle, &map);
  k.key_state = key_opcode_to_state(ctx->optype);
  for (uint32_t i = 0; i < kHaNodes; ++i) {
    k.sync_nodes[i] = ((map >> i) & 1u) != 0 ? ctx->op_err[i].node : kNodeUnused;
    DLOG_DBG(" Index %d, sync_node %d\n", i, static_cast<int>(k.sync_nodes[i]));
  }
  send_key_push(k, ctx->optype, push_targets(0, false));
  return 0;
}

// The same push without a context: the nodes come from sync_map alone, and just those nodes are
// told. A map of 0b101 gives sync_nodes 0, unused, 2 and unused from there on.
int send_key_push_to_selected_servers(uint64_t khandle, uint32_t sync_map, uint16_t opcode) {
  qyv_d2s_key_info k{};
  k.key_handle[0] = khandle;
  k.key_state = key_opcode_to_state(opcode);
  for (uint32_t i = 0; i < kHaNodes; ++i) k.sync_nodes[i] = ((sync_map >> i) & 1u) != 0 ? i : kNodeUnused;
  send_key_push(k, opcode, push_targets(sync_map, true));
  return 0;
}

// Neither lock is held any more when the pointer comes back, so reading the server's fields needs
// its synclock again. Null means that no listed server has this id.
server_data_t* get_server_from_nodeid(uint32_t nodeid) {
  PthreadLock g(&clust_srv_lock);
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
    server_data_t* s = server_of_link(l);
    PthreadLock sl(&s->synclock);
    if (s->nodeid == nodeid) return s;
  }
  return nullptr;
}

// Looks for a logged-in server besides the one that sent the last reply. It doesn't stop at the
// first match, because servers that are not logged in have their error recorded in ctx->op_err on
// the way.
bool more_servers_to_send(ovlt_op_context* ctx) {
  const uint32_t origin = node_of_server(ha_io().server_of_conn(ctx->common_data.server_conn));
  bool found = false;
  PthreadLock g(&clust_srv_lock);
  for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
    server_data_t* s = server_of_link(l);
    PthreadLock sl(&s->synclock);
    if (s->nodeid == origin) continue;
    if (s->conn_state == LOGIN_TRUE)
      found = true;
    else
      set_op_ctx_error(ctx, s);
  }
  if (!found) DLOG_DBG("Only one server\n");
  return found;
}

// Asks the server behind common_data.server_conn for the key in masked form, so that field must
// still name a server that holds the key. Returning 0 means the request was sent; the data comes
// in a later reply.
int extract_kdata_from_server(ovlt_op_context* ctx, key_data* key, uint32_t* resp) {
  server_data_t* origin = ha_io().server_of_conn(ctx->common_data.server_conn);
  const uint64_t kh = key->khandle;
  return build_and_send(ctx, origin, resp, false, [kh](uint32_t sess, qyv_inf* inf) {
    const uint32_t rc = Vqx2ExtractMaskedObjectCommon(sess, QD_EXTRACT_MASKED_OBJECT_USER, kh, 0, 0, nullptr, nullptr,
                                                      nullptr, reinterpret_cast<packet_info*>(inf), nullptr, 0);
    if (rc != 0) DLOG_REFUSED_ERR("Failed to get extract masked obj buffer \n");
    return rc;
  });
}

// kdata and kdata_len must already hold the masked object. This is the one request here sent with
// token_flag true.
int insert_key_on_server(ovlt_op_context* ctx, server_data_t* server, key_data* key, uint32_t* resp) {
  return build_and_send(ctx, server, resp, true, [key](uint32_t sess, qyv_inf* inf) {
    // The builder takes the handle by pointer, so it gets a copy and key->khandle can't be changed
    // by it.
    uint64_t wanted = key->khandle;
    const uint32_t rc =
        Vqx2InsertMaskedObjectCommon(sess, QD_INSERT_MASKED_OBJECT_USER, &wanted, key->kdata, key->kdata_len, 1, 0, 0,
                                     reinterpret_cast<packet_info*>(inf), nullptr, 0);
    if (rc != 0) DLOG_REFUSED_ERR("Failed to get insert masked obj buffer: 0x%x\n", rc);
    return rc;
  });
}

// Sends the key to each logged-in server except its origin and returns how many requests left.
// Nodes are marked RET_SENT_TO_SERVER before the sends, so cleanup_ha_ops_to_server recognises
// them as waiting if their server drops; a send that fails puts its own code in the slot instead.
int insert_key_on_cluster(ovlt_op_context* ctx, key_data* key, uint8_t* counters) {
  const uint32_t origin = node_of_server(ha_io().server_of_conn(ctx->common_data.server_conn));
  // The ready servers are chosen under the locks; the requests leave after they are released.
  std::vector<std::pair<server_data_t*, uint32_t>> ready;
  {
    PthreadLock g(&clust_srv_lock);
    for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
      server_data_t* s = server_of_link(l);
      PthreadLock sl(&s->synclock);
      if (s->nodeid == origin) continue;
      if (s->conn_state == LOGIN_TRUE) {
        set_node_result(ctx, s->nodeid, RET_SENT_TO_SERVER);
        ready.emplace_back(s, s->nodeid);
      } else {
        set_op_ctx_error(ctx, s);
      }
    }
  }
  int n = 0;
  for (auto [s, node] : ready) {
    uint32_t resp = 0;
    if (insert_key_on_server(ctx, s, key, &resp) != 0) {
      set_node_result(ctx, node, resp);
      DLOG_REFUSED_ERR("Failed to insert key on server %d, resp %d\n", node, static_cast<int>(resp));
      continue;
    }
    DLOG_DBG("Inserted key on server %d, resp %d\n", node, static_cast<int>(resp));
    // Counts requests sent to the node, not keys that it has confirmed.
    if (counters != nullptr && node < kHaNodes) ++counters[node];
    ++n;
  }
  return n;
}

// Replies to this request come back to ctx through the op_ctx in the header.
int ha_send_to_server(ovlt_op_context* ctx, server_data_t* server, uint32_t* resp, const ha_request_builder& build) {
  return build_and_send(ctx, server, resp, false, build);
}

// The header goes out with op_ctx 0, so the reply won't find a context. pending_req and
// app_sess_handle travel in the header in its place.
int ha_send_own_request(server_data_t* server, uint32_t* resp, uint64_t pending_req, uint32_t app_sess_handle,
                        const ha_request_builder& build) {
  return build_and_send(nullptr, server, resp, false, build, pending_req, app_sess_handle);
}

// Builds a separate request for each logged-in server and returns the number sent. Nodes in avoid
// get no request and are recorded as RET_TOMBSTONED: a mask of 0b100 skips node 2. The servers are
// picked under the locks and written to afterwards.
int ha_send_to_logged_in_servers(ovlt_op_context* ctx, const ha_node_request_builder& build, uint32_t avoid) {
  std::vector<server_data_t*> ready;
  {
    PthreadLock g(&clust_srv_lock);
    for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
      server_data_t* s = server_of_link(l);
      PthreadLock sl(&s->synclock);
      if (s->conn_state == LOGIN_TRUE)
        ready.push_back(s);
      else
        set_op_ctx_error(ctx, s);
    }
  }
  int n = 0;
  for (server_data_t* s : ready) {
    const uint32_t node = node_of_server(s);
    if (node < kHaNodes && (avoid >> node & 1u) != 0) {
      set_node_result(ctx, node, RET_TOMBSTONED);
      continue;
    }
    uint32_t resp = 0;
    if (build_and_send(ctx, s, &resp, false, [&](uint32_t sess, qyv_inf* inf) { return build(node, sess, inf); }) == 0) {
      set_node_result(ctx, node, RET_SENT_TO_SERVER);
      ++n;
    } else {
      set_node_result(ctx, node, RET_CLUSTER_OPERATION_FAIL);
    }
  }
  return n;
}

// Node and zone are read under one hold of synclock, so they belong together. zone may be null;
// without a server record both results are kNodeUnused.
uint32_t ha_node_of_conn(connid conn, uint32_t* zone) {
  server_data_t* s = conn != 0 ? ha_io().server_of_conn(conn) : nullptr;
  if (zone != nullptr) *zone = kNodeUnused;
  if (s == nullptr) return kNodeUnused;
  PthreadLock g(&s->synclock);
  if (zone != nullptr) *zone = s->zoneid;
  return s->nodeid;
}

// The key comes from the context's private record, and a context without one gives handle 0. Just
// the low 32 bits go into the request: 0x300000005 is sent as 5.
int tombstone_key_on_server(ovlt_op_context* ctx, server_data_t* server, uint32_t* resp) {
  const uint64_t kh = ctx->priv != nullptr ? static_cast<const key_gen_data*>(ctx->priv)->key.khandle : 0;
  return build_and_send(ctx, server, resp, false, [kh](uint32_t sess, qyv_inf* inf) {
    const uint32_t rc =
        Vqx2TombstoneKeyCommon(sess, static_cast<uint32_t>(kh), 0, reinterpret_cast<packet_info*>(inf));
    if (rc != 0) DLOG_REFUSED_ERR("Failed to get tombstone buffer: 0x%x\n", rc);
    return rc;
  });
}

// Returns whether the tombstone left; if it did not, the node's slot says why. synclock covers the
// state check and is released before the send.
bool send_ts_on_server(ovlt_op_context* ctx, server_data_t* server) {
  uint32_t node = kNodeUnused;
  {
    PthreadLock sl(&server->synclock);
    if (server->conn_state != LOGIN_TRUE) {
      set_op_ctx_error(ctx, server);
      return false;
    }
    node = server->nodeid;
  }
  // Set before the send, so the node already counts as waiting should its server drop; a send that
  // fails overwrites it.
  set_node_result(ctx, node, RET_SENT_TO_SERVER);
  uint32_t resp = 0;
  if (tombstone_key_on_server(ctx, server, &resp) != 0) {
    DLOG_DBG("\n Failed to tombstone key on server %d, resp %d\n", node, static_cast<int>(resp));
    set_node_result(ctx, node, resp);
    return false;
  }
  return true;
}

// Sends tombstones to the nodes whose creation result in the pending entry is 0 and returns how
// many left. A node that is no longer in the server list is recorded as unavailable. Without a
// pending entry for the key nothing is sent.
int send_ts_for_min_srv_cleanup(ovlt_op_context* ctx) {
  const uint64_t kh = ctx->priv != nullptr ? static_cast<const key_gen_data*>(ctx->priv)->key.khandle : 0;
  // The created nodes are copied under the list's lock; the tombstones leave after it is released.
  uint32_t created = 0;
  {
    PthreadLock g(&pending_ts_lock);
    for (vorlin_list_head* l = vorlin_list_first(&pending_ts_list); l != &pending_ts_list; l = list_next(l)) {
      pending_key_tombstone* p = pending_of_link(l);
      if (p->khandle != kh) continue;
      for (uint32_t i = 0; i < kHaNodes; ++i)
        if (p->key_gen_op_err[i].node != kNodeUnused && p->key_gen_op_err[i].rc == 0) created |= 1u << i;
    }
  }
  int n = 0;
  for (uint32_t i = 0; i < kHaNodes; ++i) {
    if (((created >> i) & 1u) == 0) continue;
    server_data_t* s = get_server_from_nodeid(i);
    if (s == nullptr) {
      set_node_result(ctx, i, RET_CLUSTER_NODE_UNAVAILABLE);
      continue;
    }
    n += send_ts_on_server(ctx, s) ? 1 : 0;
  }
  return n;
}

int tombstone_key_on_cluster(ovlt_op_context* ctx) {
  // An operation without an application behind it is taken as a clean-up and goes to the nodes
  // that made the key. One that an application asked for goes to the listed servers that are
  // logged in.
  if (ctx->app_connid == kInternalConn) return send_ts_for_min_srv_cleanup(ctx);
  std::vector<server_data_t*> all;
  {
    PthreadLock g(&clust_srv_lock);
    for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l))
      all.push_back(server_of_link(l));
  }
  int n = 0;
  for (server_data_t* s : all) n += send_ts_on_server(ctx, s) ? 1 : 0;
  return n;
}

// Feeds a tombstone request into the state handler as if it had come in from outside, so the
// clean-up gets its own context and deadline. True means that the request was taken on, not that
// the key is gone. check_min_srv_success_after_gen releases ctx->lock before it calls this.
bool tombstone_key_on_all_servers(ovlt_op_context* ctx, uint64_t khandle) {
  qyv_inf inf{};
  inf.buf_type = RET_PTR;
  const uint32_t rc =
      Vqx2TombstoneKeyCommon(0, static_cast<uint32_t>(khandle), 0, reinterpret_cast<packet_info*>(&inf));
  auto* msg = static_cast<uint8_t*>(inf.bufptr);
  bool ok = false;
  if (rc == 0 && msg != nullptr) {
    const uint32_t total = vorlin_daemon_msg_len(msg);
    qyv_msg_fixed h{};
    if (vorlin::wire::parse_header(msg, total, h)) {
      h.inconnid = kInternalConn;
      h.req_id = 0;
      // With 0 the state handler makes a new context and does not look for the creation's.
      h.op_ctx = 0;
      size_t len = h.in_len;
      int hdr_len = 0;
      const uint8_t* cmd = get_message_from_packet(msg + QYV_MSG_FIXED_SIZE, &len, h.opcode, &hdr_len);
      // The handle is written to bytes 24 to 31 of the command, so anything shorter than 32 bytes
      // is refused.
      if (cmd != nullptr && len >= 32) {
        // The request names the object by its number; the clean-up finds its pending entry by
        // the whole handle (with the creating node's bits).
        orv::put_be64(const_cast<uint8_t*>(cmd) + 24, khandle);
        op_common_data cd{};
        cd.header = h;
        cd.buf = const_cast<uint8_t*>(cmd);
        cd.buf_len = static_cast<int32_t>(len);
        cd.app_id = kNoApp;
        ok = ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST) == 0;
      }
    }
  }
  // cd.buf points into msg, so the message can't be freed until the state handler has returned.
  if (msg != nullptr) free(msg);
  if (!ok)
    DLOG_REFUSED_ERR("[create_object_min_nodes]Failed to send tombstone request for key %lu for %s\n",
                     static_cast<unsigned long>(khandle), optype_to_str(ctx->optype));
  return ok;
}

// Saves what an answer to the application will need once the clean-up has ended: connection,
// request header and error context, together with the creation's per-node results. The caller
// holds pending_ts_lock and the creating context's lock. False means that memory ran out and the
// key has no entry.
bool add_key_to_pending_ts_list(ovlt_op_context* ctx, uint64_t khandle, uint64_t second) {
  auto* p = static_cast<pending_key_tombstone*>(calloc(1, sizeof(pending_key_tombstone)));
  if (p == nullptr) {
    DLOG_REFUSED_ERR("[create_object_min_nodes]Failed to add key: %lu to pending list\n", static_cast<unsigned long>(khandle));
    return false;
  }
  p->app_connid = ctx->app_connid;
  p->req_id = ctx->req_id;
  p->khandle = khandle;
  p->second_khandle = second;
  p->gen_opcode = ctx->optype;
  memcpy(p->key_gen_op_err, ctx->op_err, sizeof p->key_gen_op_err);
  p->unanswered = ctx->unanswered;
  // A node that hasn't answered the creation may still make the key after the clean-up, so its
  // answer is watched for from here on.
  expect_late_answers(ctx->id, khandle, ctx->unanswered);
  p->app_header = ctx->req_header;
  p->app_id = ctx->app_id;
  p->err_ctx = ctx->err_ctx;
  list_add(&p->list, &pending_ts_list);
  return true;
}

// The caller holds pending_ts_lock, and keeps it for as long as it uses the entry, because another
// thread could otherwise remove and free it.
pending_key_tombstone* get_pending_ts_key(uint64_t khandle) {
  for (vorlin_list_head* l = vorlin_list_first(&pending_ts_list); l != &pending_ts_list; l = list_next(l))
    if (pending_of_link(l)->khandle == khandle) return pending_of_link(l);
  return nullptr;
}

// The caller holds pending_ts_lock. A key that isn't listed is ignored, so removing one twice does
// nothing.
void remove_key_from_pending_ts_list(uint64_t khandle) {
  pending_key_tombstone* p = get_pending_ts_key(khandle);
  if (p == nullptr) return;
  list_del(&p->list);
  free(p);
}

// Takes pending_ts_lock itself, unlike the lookup and the removal above.
void clear_pending_ts_list() {
  PthreadLock g(&pending_ts_lock);
  while (!list_empty(&pending_ts_list)) {
    pending_key_tombstone* p = pending_of_link(vorlin_list_first(&pending_ts_list));
    list_del(&p->list);
    free(p);
  }
}

size_t pending_ts_count() {
  PthreadLock g(&pending_ts_lock);
  size_t n = 0;
  for (vorlin_list_head* l = vorlin_list_first(&pending_ts_list); l != &pending_ts_list; l = list_next(l)) ++n;
  return n;
}

// Nodes that made the key become RET_CLUSTER_NODE_UNAVAILABLE and the rest become unused, so the
// result names the places where a key is left over. An unused slot gets just its node field
// written, so ts should come in zeroed. Creation results of 0 on node 0 and an error on node 1
// give {0, unavailable} and unused.
void generate_cleanup_err_info(const op_error_state* gen, op_error_state* ts) {
  for (uint32_t i = 0; i < kHaNodes; ++i) {
    if (gen[i].node == kNodeUnused || gen[i].rc != 0)
      ts[i].node = kNodeUnused;
    else
      ts[i] = {gen[i].node, RET_CLUSTER_NODE_UNAVAILABLE};
  }
}

// Writes log lines and changes nothing. Host and partition name are copied under the server's
// synclock, so the logging itself runs without it.
void print_key_cmd_status(ovlt_op_context* ctx, const uint64_t handles[2]) {
  const auto h0 = static_cast<unsigned long>(handles[0]), h1 = static_cast<unsigned long>(handles[1]);
  if (handles[1] != 0)
    DLOG_REFUSED_ERR("[create_object_min_nodes]Required number of servers(%d) not available during %s for keys %lu, %lu\n",
                     conf.c_gen.min_success_srv, optype_to_str(ctx->optype), h0, h1);
  else
    DLOG_REFUSED_ERR("[create_object_min_nodes]Required number of servers(%d) not available during %s for key %lu\n",
                     conf.c_gen.min_success_srv, optype_to_str(ctx->optype), h0);
  for (uint32_t i = 0; i < kHaNodes; ++i) {
    const op_error_state& e = ctx->op_err[i];
    if (e.node == kNodeUnused) continue;
    server_data_t* s = get_server_from_nodeid(i);
    if (s == nullptr) continue;
    char host[128];
    char part[17] = {};
    {
      PthreadLock sl(&s->synclock);
      snprintf(host, sizeof host, "%s", s->hostname);
      // Sixteen bytes go into a zeroed buffer of 17, so the text is terminated even when the name
      // fills its field.
      memcpy(part, s->partition_name, 16);
    }
    const unsigned port = get_port_number(s);
    if (handles[1] != 0 && e.rc == 0)
      DLOG_DBG("[create_object_min_nodes]Keys: %lu, %lu created on node:%u [%s, %u], partition name:%s\n", h0, h1, i,
               host, port, part);
    else if (handles[1] != 0)
      DLOG_DBG("[create_object_min_nodes]Keys: %lu, %lu failed to create on node:%u [%s, %u], partition name:%s with "
               "error: %s\n",
               h0, h1, i, host, port, part, Vqx2ResultAsString(e.rc));
    else if (e.rc == 0)
      DLOG_DBG("[create_object_min_nodes]Key: %lu created on node:%u [%s, %u], partition name:%s\n", h0, i, host, port,
               part);
    else
      DLOG_DBG("[create_object_min_nodes]Key: %lu failed to create on node:%u [%s, %u], partition name:%s with error: "
               "%s\n",
               h0, i, host, port, part, Vqx2ResultAsString(e.rc));
  }
}

// Applies the minimum-server rule to a creation about to be answered. ctx->lock is held on entry
// and on return, but it is released while the clean-ups are submitted. With min_success_srv at 2,
// two successes or none lead to a push and a normal answer, and a single success leads to a
// clean-up.
void check_min_srv_success_after_gen(ovlt_op_context* ctx) {
  if (!is_key_create_opcode(ctx->optype)) return;
  uint64_t handles[2];
  get_key_handle_from_priv(ctx, handles, nullptr);
  // Without a handle there is no key to announce or to delete.
  if (handles[0] == 0 && handles[1] == 0) return;
  int n = 0;
  for (const op_error_state& e : ctx->op_err) n += e.node != kNodeUnused && e.rc == 0;
  if (n == 0 || n >= conf.c_gen.min_success_srv) {
    send_key_push_to_cluster(ctx);
    return;
  }
  print_key_cmd_status(ctx, handles);
  // The pending entries are added under the list's lock, which is released before the clean-up
  // is submitted: the clean-up's own context takes the list's lock, and the time-out scan takes
  // context locks under op_lock, so holding it across the submission would close a lock cycle.
  bool add1 = false, add2 = false;
  {
    PthreadLock g(&pending_ts_lock);
    add1 = add_key_to_pending_ts_list(ctx, handles[0], handles[1]);
    if (handles[1] != 0) add2 = add_key_to_pending_ts_list(ctx, handles[1], handles[0]);
  }
  // Set before the lock is released, so the time-out walk can tell that this context is in the
  // middle of its work.
  ctx->delay_timeout = true;
  pthread_mutex_unlock(&ctx->lock);
  // A key whose clean-up could not be started leaves the list before the next one is submitted:
  // the pair's other clean-up, once finished, must not wait for it.
  const auto clean_up = [ctx](uint64_t khandle, bool added) {
    const bool started = khandle != 0 && tombstone_key_on_all_servers(ctx, khandle);
    if (!started && added) {
      PthreadLock g(&pending_ts_lock);
      remove_key_from_pending_ts_list(khandle);
    }
    return started;
  };
  const bool r1 = clean_up(handles[0], add1);
  const bool r2 = clean_up(handles[1], add2);
  pthread_mutex_lock(&ctx->lock);
  ctx->delay_timeout = false;
  // One clean-up under way takes over the answer. The pending entry copied the application's
  // connection earlier, so it can be overwritten here, and send_status_to_app then tells nobody.
  if (r1 || r2) {
    ctx->app_connid = kInternalConn;
    return;
  }
  // Neither clean-up could be started, so the key stays on the nodes that made it. This push goes
  // by the creation's results; another follows once op_err has been rewritten without the nodes
  // that failed.
  send_key_push_to_cluster(ctx);
  create_std_response_for_ha_ctx(ctx, RET_MIN_SRV_CLEANUP_FAIL);
  ctx->cmd_status = RET_MIN_SRV_CLEANUP_FAIL;
  op_error_state temp[kHaNodes] = {};
  generate_cleanup_err_info(ctx->op_err, temp);
  // The creation's results are saved before the next line overwrites op_err.
  memcpy(ctx->key_create_op_err, ctx->op_err, sizeof ctx->op_err);
  memcpy(ctx->op_err, temp, sizeof temp);
  // Makes send_status_to_app go on to handle_critical_error.
  ctx->common_data.critical_error = 1;
  send_key_push_to_cluster(ctx);
}

// Changes the caller's header: the type, the length and the end-to-end flag are overwritten, and
// the other fields go out as they came.
void update_key_op_done_toserver(qyv_msg_fixed* header, connid conn) {
  header->msg_type = D2S_KEY_OP_DONE;
  header->in_len = 0;
  header->e2e_msg = 0;
  uint8_t b[QYV_MSG_FIXED_SIZE];
  vorlin::wire::write_header(*header, b);
  if (conn == 0 || !ha_io().plain_send(conn, b, sizeof b)) DLOG_REFUSED_ERR("Failed to allocate evbuffer\n");
}

// Replaces the buffer with a zeroed one of the given size. On failure the old buffer is already
// gone, and the header's status says RET_CLUSTER_OPERATION_MEM_ERROR.
int create_resp_buf_with_size(op_common_data* cdata, uint32_t size) {
  free_buf(*cdata);
  auto* b = static_cast<uint8_t*>(calloc(1, size));
  if (b == nullptr) {
    DLOG_REFUSED_ERR("Memory allocation failed.\n");
    cdata->header.status = RET_CLUSTER_OPERATION_MEM_ERROR;
    return -1;
  }
  cdata->buf = b;
  cdata->buf_len = static_cast<int32_t>(size);
  return 0;
}

// Leaves nodeid's slot as it is and marks the others unused, so that nodes which don't hold a
// session key aren't reported. Their rc values stay, but readers pass over unused slots.
void adjust_opctx_err_for_session_keys(ovlt_op_context* ctx, uint32_t nodeid) {
  for (op_error_state& e : ctx->op_err)
    if (e.node != nodeid) e.node = kNodeUnused;
}

// ---------------------------------------------------------------------------------------------
// Tombstones a server missed

namespace {

// By key (its object number: the low 27 bits, the session bit aside, for a server may find the
// object whatever that bit and the node bits say): the nodes that still hold a key the cluster
// deleted, and per node whether a tombstone is on its way to it, when it was sent last, and
// whether the node has been seen away since (it is then sent again as soon as the node is logged
// in).
struct missed_tombstone {
  uint64_t khandle = 0;  // as the deleting request named it
  // Bit n stands for node n, as in the masks below. The entry is erased when
  // remembered_tombstone_done clears the last bit.
  uint32_t nodes = 0;
  // Set when a tombstone is chosen for sending and cleared by its outcome, so a node isn't sent a
  // second one while the first is under way.
  uint32_t in_flight = 0;
  uint32_t seen_away = 0;
  // Due at the next tick (the node answered the key's creation late); and due again once the
  // tombstone now on its way is answered (that answer came while it was on its way).
  uint32_t due_now = 0;
  uint32_t again = 0;
  // Taken from the monotonic clock; the retry interval runs from here. An outcome sets it again,
  // so the wait starts from the latest news and not from the send.
  long last_try_ms[kHaNodes] = {};
};
std::mutex g_missed_m;
// Keyed by object_of, so handles that differ just in their node or session bits share one entry.
std::map<uint64_t, missed_tombstone> g_missed;
// Tells without the mutex whether g_missed may have entries, so the usual case of none costs one
// atomic read. It is written with g_missed_m held.
std::atomic<bool> g_any_missed{false};

// Creations cleaned up before some nodes answered them, by creating context id: the keys (a pair
// has two) and the nodes whose answer may still come. By object number, those nodes for each key.
// Both under g_missed_m.
struct late_creation {
  uint64_t khandle[2] = {0, 0};
  // A node's bit is cleared by its answer or when it is seen to be away; at 0 the creation is no
  // longer watched.
  uint32_t nodes = 0;
};
constexpr size_t kMaxLateCreations = 4096;
std::map<uint64_t, late_creation> g_late;
// While a node's bit is set here, its word that it has no such object doesn't settle the matter,
// because the key may still be made there.
std::map<uint64_t, uint32_t> g_awaited;
std::atomic<bool> g_any_late{false};

// Keeps the low 27 bits without the session bit. With that bit clear, 0x18000005 and 0x5 both give
// 5 and so name the same object.
uint64_t object_of(uint64_t khandle) { return khandle & 0x7FFFFFFu & ~kSessionKeyBit; }

// Keys remembered at most (each one a key deleted while a server missed it): past that, a missed
// tombstone is only reported (the critical-error file still names the node).
constexpr size_t kMaxMissedKeys = 65536;

// The same clock as the contexts' deadlines, so a change to the wall time doesn't disturb the
// retries.
long now_ms() {
  struct timeval t {};
  ha_io().now(&t);
  return ms_of(t);
}

}  // namespace

// Records that a node missed a key's tombstone. The interval starts now, so the next try waits its
// full length unless the node is seen away or answers the creation late. A handle of 0 or a node
// out of range is ignored.
void remember_tombstone(uint64_t khandle, uint32_t node) {
  if (node >= kHaNodes || khandle == 0) return;
  std::lock_guard l(g_missed_m);
  // The limit is for new keys; one already remembered can still gain nodes.
  if (g_missed.size() >= kMaxMissedKeys && g_missed.count(object_of(khandle)) == 0) {
    DLOG_REFUSED_ERR("Key %lu was not tombstoned on node %u, and %zu keys already wait for their tombstones: not sent again\n",
                     static_cast<unsigned long>(khandle), node, g_missed.size());
    return;
  }
  missed_tombstone& m = g_missed[object_of(khandle)];
  m.khandle = khandle;
  if ((m.nodes >> node & 1u) == 0)
    DLOG_REFUSED_ERR("Key %lu was not tombstoned on node %u: the tombstone is sent again when the node can take it\n",
                     static_cast<unsigned long>(khandle), node);
  m.nodes |= 1u << node;
  m.in_flight &= ~(1u << node);
  m.last_try_ms[node] = now_ms();
  g_any_missed.store(true);
}

// Takes the outcome of a tombstone that was sent again. If it didn't reach the node, the node
// stays remembered and the interval starts over. Otherwise the node is struck off, unless its
// creation answer came in the meantime or is still awaited.
void remembered_tombstone_done(uint64_t khandle, uint32_t node, bool reached, bool absent) {
  if (node >= kHaNodes) return;
  std::lock_guard l(g_missed_m);
  auto it = g_missed.find(object_of(khandle));
  if (it == g_missed.end()) return;
  missed_tombstone& m = it->second;
  const uint32_t bit = 1u << node;
  m.in_flight &= ~bit;
  m.last_try_ms[node] = now_ms();
  if (!reached) return;
  // The tombstone may have got there before the key was made, so its success proves nothing. The
  // node becomes due at the next walk.
  if ((m.again & bit) != 0) {
    m.again &= ~bit;
    m.due_now |= bit;
    return;
  }
  // If the creation's answer is still awaited, the node is kept and tried again after the
  // interval.
  if (absent) {
    auto w = g_awaited.find(object_of(khandle));
    if (w != g_awaited.end() && (w->second & bit) != 0) {
      DLOG_INF("Key %lu is not on node %u yet, whose answer to its creation has not come: kept\n",
               static_cast<unsigned long>(khandle), node);
      return;
    }
  }
  DLOG_INF("Key %lu is tombstoned on node %u too\n", static_cast<unsigned long>(khandle), node);
  m.nodes &= ~(1u << node);
  if (m.nodes == 0) g_missed.erase(it);
  g_any_missed.store(!g_missed.empty());
}

// Gives the nodes that still hold a deleted key as a mask, one bit per node, or 0 if there are
// none.
uint32_t remembered_tombstone_nodes(uint64_t khandle) {
  if (!g_any_missed.load(std::memory_order_relaxed) || khandle == 0) return 0;
  std::lock_guard l(g_missed_m);
  auto it = g_missed.find(object_of(khandle));
  return it != g_missed.end() ? it->second.nodes : 0;
}

// Counts pairs of key and node, not keys: one key missed by nodes 0 and 2 counts as 2.
size_t remembered_tombstones() {
  std::lock_guard l(g_missed_m);
  size_t n = 0;
  for (const auto& [k, m] : g_missed) n += static_cast<size_t>(__builtin_popcount(m.nodes));
  return n;
}

// The watched creations go under the same lock as the tombstones, since g_awaited and g_late
// describe the same nodes and must stay in step.
void clear_remembered_tombstones() {
  std::lock_guard l(g_missed_m);
  g_missed.clear();
  g_any_missed.store(false);
  g_late.clear();
  g_awaited.clear();
  g_any_late.store(false);
}

namespace {
// Caller holds g_missed_m.
void stop_awaiting(uint64_t khandle, uint32_t nodes) {
  // A single key leaves the second place of its late_creation at 0, and the loops over both places
  // pass that in.
  if (khandle == 0) return;
  auto w = g_awaited.find(object_of(khandle));
  if (w == g_awaited.end()) return;
  w->second &= ~nodes;
  if (w->second == 0) g_awaited.erase(w);
}
}  // namespace

// Called once for each key, so a pair comes here twice with the same ctx_id and fills both places.
// With no unanswered nodes there is nothing to watch, and the call does nothing.
void expect_late_answers(uint64_t ctx_id, uint64_t khandle, uint32_t nodes) {
  if (ctx_id == 0 || khandle == 0 || nodes == 0) return;
  std::lock_guard l(g_missed_m);
  // The second key of a pair is already counted, so it doesn't push anything out. The map is
  // ordered by id, which makes its first entry the oldest creation.
  if (g_late.count(ctx_id) == 0 && g_late.size() >= kMaxLateCreations) {
    // The oldest watched creation is given up: its nodes' "no such object" answers count again.
    auto oldest = g_late.begin();
    for (uint64_t k : oldest->second.khandle) stop_awaiting(k, oldest->second.nodes);
    g_late.erase(oldest);
  }
  late_creation& c = g_late[ctx_id];
  if (c.khandle[0] == 0 || c.khandle[0] == khandle)
    c.khandle[0] = khandle;
  else
    c.khandle[1] = khandle;
  c.nodes |= nodes;
  g_awaited[object_of(khandle)] |= nodes;
  g_any_late.store(true);
}

// Called for replies and errors before the step runs, and also when the context has gone, which is
// how a late answer can arrive. If the node was still awaited, it is added to the missed
// tombstones of the creation's keys.
void late_answer(uint64_t ctx_id, connid server_conn) {
  if (!g_any_late.load(std::memory_order_relaxed) || ctx_id == 0) return;
  const uint32_t node = node_of_conn(server_conn);
  if (node >= kHaNodes) return;
  const uint32_t bit = 1u << node;
  std::lock_guard l(g_missed_m);
  auto it = g_late.find(ctx_id);
  // The first answer clears the node's bit, so a second one from the same node ends here.
  if (it == g_late.end() || (it->second.nodes & bit) == 0) return;
  it->second.nodes &= ~bit;
  // Copied, because the map entry may be erased on the next line while its handles are still
  // needed.
  const late_creation c = it->second;
  if (c.nodes == 0) g_late.erase(it);
  g_any_late.store(!g_late.empty());
  for (uint64_t kh : c.khandle) {
    if (kh == 0) continue;
    stop_awaiting(kh, bit);
    auto m = g_missed.find(object_of(kh));
    if (m == g_missed.end() && g_missed.size() >= kMaxMissedKeys) {
      DLOG_REFUSED_ERR("Node %u answered the creation of key %lu after its clean-up, and %zu keys already wait for their "
                       "tombstones: not sent again\n",
                       node, static_cast<unsigned long>(kh), g_missed.size());
      continue;
    }
    DLOG_INF("Node %u answered the creation of key %lu after its clean-up: the tombstone is sent to it again\n", node,
             static_cast<unsigned long>(kh));
    missed_tombstone& t = g_missed[object_of(kh)];
    t.khandle = kh;
    t.nodes |= bit;
    if ((t.in_flight & bit) != 0)
      t.again |= bit;
    else
      t.due_now |= bit;
    g_any_missed.store(true);
  }
}

// Works in three steps: see which nodes are logged in, choose the tombstones that are due, then
// send them. The sends hold no lock, because a failed one calls remembered_tombstone_done, which
// takes g_missed_m itself.
void send_remembered_tombstones() {
  if (!g_any_missed.load(std::memory_order_relaxed)) return;
  // Which nodes are logged in now, read before the list's lock (never inside it).
  uint32_t logged_in = 0;
  {
    PthreadLock g(&clust_srv_lock);
    for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
      server_data_t* s = server_of_link(l);
      PthreadLock sl(&s->synclock);
      if (s->nodeid < kHaNodes && s->conn_state == LOGIN_TRUE) logged_in |= 1u << s->nodeid;
    }
  }
  const long now = now_ms();
  // A setting of 0 or less means 30000 ms. With the last try at 10000, a walk at 35000 passes the
  // node over and one at 40000 sends.
  const long retry = conf.c_gen.tombstone_retry_ms > 0 ? conf.c_gen.tombstone_retry_ms : 30000;
  std::vector<std::pair<uint64_t, uint32_t>> due;
  {
    std::lock_guard l(g_missed_m);
    for (auto& [k, m] : g_missed) {
      for (uint32_t n = 0; n < kHaNodes; ++n) {
        const uint32_t bit = 1u << n;
        if ((m.nodes & bit) == 0 || (m.in_flight & bit) != 0) continue;
        if ((logged_in & bit) == 0) {
          // A creation's answer can no longer come over the connections the node had: the
          // tombstone sent at its return decides.
          m.seen_away |= bit;
          stop_awaiting(m.khandle, bit);
          continue;
        }
        // Two things make the interval irrelevant: the node was away and has come back, or its
        // answer to the creation came late.
        if ((m.seen_away & bit) == 0 && (m.due_now & bit) == 0 && now - m.last_try_ms[n] < retry) continue;
        m.seen_away &= ~bit;
        m.due_now &= ~bit;
        // Marked while g_missed_m is still held, so another walk can't choose the same node for
        // the same key.
        m.in_flight |= bit;
        m.last_try_ms[n] = now;
        due.emplace_back(m.khandle, n);
      }
    }
    // A creation's answer can no longer come from a node that is away: it is no longer awaited.
    const uint32_t away = ~logged_in;
    for (auto it = g_late.begin(); it != g_late.end();) {
      // With nodes 0b110 awaited and 0b011 logged in, gone is 0b100: node 2 is given up and node 1
      // stays awaited.
      const uint32_t gone = it->second.nodes & away;
      for (uint64_t k : it->second.khandle) stop_awaiting(k, gone);
      it->second.nodes &= ~gone;
      // erase returns the following entry, so the loop header has no step of its own.
      it = it->second.nodes == 0 ? g_late.erase(it) : std::next(it);
    }
    g_any_late.store(!g_late.empty());
  }
  for (const auto& [kh, n] : due) {
    DLOG_INF("Sending the tombstone of key %lu to node %u again\n", static_cast<unsigned long>(kh), n);
    // Reported as not reached, which clears the in-flight bit. Left set, that bit would keep the
    // node from being tried again.
    if (!start_missed_tombstone(kh, n)) remembered_tombstone_done(kh, n, false);
  }
}
