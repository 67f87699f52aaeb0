// The key operations of the cluster-operation engine (creation, key pairs, modification,
// tombstones). Every callback runs with the operation's context lock held.
#include "key_ha_ops.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "orv/bytes.h"
#include "qyvd/daemon_conf.h"
#include "qyvd/daemon_log.h"
#include "app_conn.h"
#include "creation_gate.h"
#include "rsrc_tracker.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_result.h"

namespace {

// Replies carry their key handles as big-endian 64-bit values from byte 16: the first at 16, the
// second of a pair at 24. A reply with one handle therefore needs at least 24 bytes, and a pair's
// needs 32.
constexpr uint32_t kHandleOffset = 16;
// In an extraction reply the same byte 16 holds the 32-bit length of the masked object, and the
// object's bytes start at 20.
constexpr uint32_t kExtractLenOffset = 16;
constexpr uint32_t kExtractDataOffset = 20;
// Size of the modify command up to the first attribute's value: 32 bytes of object command, 4 of
// attribute count, 4 of template length, then 4 of type and 4 of size. That puts the type at 40,
// the size at 44 and the value at 48.
constexpr uint32_t kModCommand = 48;

}  // namespace

// Copies the server's identity under its synclock, so that callers can log and index by node
// without holding that lock. A null server gives a default NodeInfo. The port is fetched after the
// lock is released and so is not part of the same snapshot.
NodeInfo node_info(server_data_t* s) {
  NodeInfo n;
  if (s == nullptr) return n;
  {
    PthreadLock g(&s->synclock);
    n.node = s->nodeid;
    snprintf(n.host, sizeof n.host, "%s", s->hostname);
    memcpy(n.part, s->partition_name, 16);
  }
  n.port = get_port_number(s);
  return n;
}

namespace {

NodeInfo node_of(const op_common_data* cd) { return node_info(ha_io().server_of_conn(cd->server_conn)); }

// Returns a reference, so assigning to it writes the status into the header kept in the context.
uint32_t& status_of(ovlt_op_context* ctx) { return ctx->common_data.header.status; }

// A set pointer with a zero length counts as no payload, so both are tested before a handler looks
// into a reply.
bool has_payload(const op_common_data* cd) { return cd->buf != nullptr && cd->buf_len > 0; }

void set_rc(ovlt_op_context* ctx, uint32_t node, uint32_t rc) { set_node_result(ctx, node, rc); }

// The extraction of a new key from the server that created it never answered: that server holds
// the key and counts as a success (the minimum of servers is then checked against it); every
// other logged-in server, which never received the key, takes the extraction's result.
void extraction_timed_out(ovlt_op_context* ctx, uint32_t sync_map) {
  // The lowest set bit of the map names the creator: a map of 0b100 gives node 2. __builtin_ctz is
  // undefined for 0, so an empty map takes kNodeUnused instead.
  const uint32_t origin = sync_map != 0 ? static_cast<uint32_t>(__builtin_ctz(sync_map)) : kNodeUnused;
  {
    // The list lock is taken first and each server's synclock inside it. Code that nests these two
    // the other way round could deadlock with this loop.
    PthreadLock g(&clust_srv_lock);
    for (vorlin_list_head* l = vorlin_list_first(&clust_list); l != &clust_list; l = list_next(l)) {
      server_data_t* s = server_of_link(l);
      PthreadLock sl(&s->synclock);
      if (s->nodeid != origin && s->conn_state == LOGIN_TRUE) set_rc(ctx, s->nodeid, RET_CLUSTER_OPERATION_TIMEOUT);
    }
  }
  set_rc(ctx, origin, 0);
}

// The key-operation-done notice on the node's management connection.
void notice(ovlt_op_context* ctx, server_data_t* s) {
  // The connection id is read under the server's lock and the notice goes out after that lock is
  // released. A null server leaves the id at 0.
  connid mgmt = 0;
  if (s != nullptr) {
    PthreadLock g(&s->synclock);
    mgmt = s->mgmt_connid;
  }
  // The notice is built from a copy of the header, so nothing done to it reaches the context's own
  // header, which still has to serve the application's answer.
  qyv_msg_fixed h = ctx->common_data.header;
  update_key_op_done_toserver(&h, mgmt);
}

// Does nothing once app_resp_sent is set, so the finishing paths can call it without first
// checking whether the application has had its answer.
void answer(ovlt_op_context* ctx) {
  if (!ctx->app_resp_sent) send_status_to_app(ctx);
}

// Wipes the whole kKdataSize buffer and not just kdata_len bytes, which relies on alloc_kdata
// giving every buffer that size. OPENSSL_cleanse is used because a memset just before free may be
// optimised away. Pointer and length are reset, so a second call does nothing; the handle and
// sync_map are left as they were.
void free_key(key_data& k) {
  if (k.kdata != nullptr) {
    OPENSSL_cleanse(k.kdata, kKdataSize);
    free(k.kdata);
  }
  k.kdata = nullptr;
  k.kdata_len = 0;
}

// Drops an earlier buffer first, so calling it twice does not leak. On success the buffer is
// zeroed and kdata_len is 0 until take_masked_object fills it; on failure the key is left with no
// buffer.
bool alloc_kdata(key_data& k) {
  free_key(k);
  k.kdata = static_cast<uint8_t*>(calloc(1, kKdataSize));
  return k.kdata != nullptr;
}

// Stores an extraction reply's masked object in `k`; false (logged) when the reply has none or
// it does not fit. Only bytes the reply holds are read.
bool take_masked_object(const op_common_data* cd, key_data& k, const NodeInfo& n, bool modification = false) {
  // Log lines show the handle without its session bit, so the number matches the one the
  // application was given.
  const auto kh = static_cast<unsigned long>(k.khandle & ~kSessionKeyBit);
  if (!has_payload(cd)) {
    DLOG_REFUSED_ERR("Extract masked object got NULL response for key %lu from node: %u [%s, %u], partition name:%s\n", kh,
                     n.node, n.host, n.port, n.part);
    return false;
  }
  const uint32_t code = cd->header.status != 0 ? cd->header.status : orv::get_be32(cd->buf);
  if (code != 0) {
    if (modification)
      DLOG_REFUSED_ERR("Extract masked object failed with response code 0x%x for key %lu from node %u [%s, %u], partition "
                       "name:%s\n",
                       code, kh, n.node, n.host, n.port, n.part);
    else
      DLOG_REFUSED_ERR("Extract masked object failed for key %lu with response code 0x%x on node: %u [%s, %u], partition "
                       "name:%s\n",
                       kh, code, n.node, n.host, n.port, n.part);
    return false;
  }
  const auto len = static_cast<uint32_t>(cd->buf_len);
  // The length field at 16 and the start of the data at 20 exist only in a reply of at least 20
  // bytes. This check also keeps the subtraction from len further down from wrapping below zero.
  if (len < kExtractDataOffset) {
    DLOG_REFUSED_ERR("Extract masked object got a short response (%u bytes) for key %lu from node: %u [%s, %u]\n", len, kh,
                     n.node, n.host, n.port);
    return false;
  }
  const uint32_t obj_len = orv::get_be32(cd->buf + kExtractLenOffset);
  // Bounds the announced length by the destination, since alloc_kdata gives the buffer exactly
  // kKdataSize bytes. The later check bounds it by what the reply holds; the memcpy needs both.
  if (obj_len > kKdataSize) {
    if (modification)
      DLOG_REFUSED_ERR("ExtractMaskedObjectResponse length is more than %d for key %lu from node %u [%s, %u], partition "
                       "name:%s\n",
                       static_cast<int>(kKdataSize), kh, n.node, n.host, n.port, n.part);
    else
      DLOG_REFUSED_ERR("ExtractMaskedObjectResponse length is more than %d for key %lu from node: %u [%s, %u], partition "
                       "name:%s\n",
                       static_cast<int>(kKdataSize), kh, n.node, n.host, n.port, n.part);
    return false;
  }
  // With a reply of 120 bytes, 100 are left after the fixed part: an announced length of 100 is
  // accepted and 101 is refused. A shorter object followed by spare bytes is accepted too.
  if (obj_len > len - kExtractDataOffset) {
    DLOG_REFUSED_ERR("ExtractMaskedObjectResponse announces %u bytes but holds %u for key %lu from node: %u\n", obj_len,
                     len - kExtractDataOffset, kh, n.node);
    return false;
  }
  // The buffer has to be allocated before the extraction is sent; the reply handlers do that with
  // alloc_kdata when they learn the key's handle.
  if (k.kdata == nullptr) return false;
  memcpy(k.kdata, cd->buf + kExtractDataOffset, obj_len);
  k.kdata_len = obj_len;
  if (modification)
    DLOG_DBG("Extract masked object success for key %lu from node %u [%s, %u], partition name:%s\n", kh, n.node,
             n.host, n.port, n.part);
  else
    DLOG_DBG("Extract masked object successful for key %lu from node: %u [%s, %u], partition name:%s\n", kh, n.node,
             n.host, n.port, n.part);
  return true;
}

// The header's status wins when it is set; otherwise the first big-endian word of the payload is
// the code. A reply with neither, or with fewer than 4 bytes of payload, gives 0 and so reads as
// success. Handlers for which an empty reply is a failure test has_payload themselves.
uint32_t reply_code(const op_common_data* cd) {
  if (cd->header.status != 0) return cd->header.status;
  return has_payload(cd) && cd->buf_len >= 4 ? orv::get_be32(cd->buf) : 0;
}

// ---------------------------------------------------------------------------------------------
// Key creation (one key)

void* create_key_gen_priv() {
  // calloc leaves the key's buffer pointer null, so the matching destroy function works on an
  // operation that ended before any key data was allocated.
  auto* p = static_cast<key_gen_data*>(calloc(1, sizeof(key_gen_data)));
  if (p == nullptr) DLOG_REFUSED_ERR("Failed to allocate key generation priv data\n");
  return p;
}

// Wipes and frees the key data before the structure that points to it. A null pointer is accepted,
// which covers a context whose private data could not be allocated.
int destroy_key_gen_priv(void* priv) {
  if (priv == nullptr) return 0;
  auto* p = static_cast<key_gen_data*>(priv);
  free_key(p->key);
  free(p);
  return 0;
}

// Common ending for a timeout (error type 1) and for the loss of the last awaited server (type 2).
// The status is set before the answer is sent. Leaving the state at FINISHED makes
// key_gen_dispatch ignore replies that still arrive, and makes a second call return at once.
int key_gen_incomplete(ovlt_op_context* ctx, int error_type) {
  auto* p = static_cast<key_gen_data*>(ctx->priv);
  if (p->state == KEY_OP_STATE_FINISHED) return 0;
  DLOG_REFUSED_ERR("%s is incomplete for key %lu\n", optype_to_str(ctx->optype),
                   static_cast<unsigned long>(p->key.khandle & ~kSessionKeyBit));
  set_ha_error_status(ctx, error_type);
  p->state = KEY_OP_STATE_FINISHED;
  answer(ctx);
  return 0;
}

// During extraction the key already exists on its creator, so the node results are corrected
// before key_gen_incomplete works out the status. In the other states the recorded results stand
// as they are.
int key_gen_timeout(ovlt_op_context* ctx) {
  auto* p = static_cast<key_gen_data*>(ctx->priv);
  if (p->state == KEY_OP_STATE_KDATA_REPLY) extraction_timed_out(ctx, p->key.sync_map);
  return key_gen_incomplete(ctx, 1);
}

// Accounts for a server whose connection went away. Outside extraction the node still owed a
// reply, so the loss is counted as one. With two inserts out, sent_count is 3 and reply_count 1;
// one reply and one closed server bring it to 3, and the operation ends.
int key_gen_server_close(ovlt_op_context* ctx, server_data_t* server) {
  auto* p = static_cast<key_gen_data*>(ctx->priv);
  if (p->state == KEY_OP_STATE_FINISHED) return 0;
  const uint32_t node = node_info(server).node;
  if (p->state == KEY_OP_STATE_KDATA_REPLY) {
    // The server being waited on here is the one that created the key. Its creation reply was
    // counted already, so it keeps a result of 0 and reply_count is not raised; with both counts
    // at 1, the test below ends the operation.
    set_rc(ctx, node, 0);
  } else {
    set_rc(ctx, node, RET_CLUSTER_SERVER_CLOSE);
    ++ctx->reply_count;
  }
  if (ctx->reply_count >= ctx->sent_count) {
    DLOG_CAUSED_INF("Last server for HA context 0x%lx closed.Sending response to app\n", static_cast<unsigned long>(ctx->id));
    key_gen_incomplete(ctx, 2);
  }
  return 0;
}

// Notes the one server that will create the key and moves on to await its reply. Nothing is sent
// from here: -2 goes back through key_gen_dispatch, which treats only -1 as an end, so the REPLY
// state survives.
int key_gen_request(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_gen_data*>(ctx->priv);
  const NodeInfo n = node_of(cd);
  if (n.node != kNodeUnused) {
    ctx->sent_count = 1;
    set_rc(ctx, n.node, RET_SENT_TO_SERVER);
  }
  p->state = KEY_OP_STATE_REPLY;
  return -2;
}

// Handles the creating server's reply. The result is stored in the context, then checked for
// payload, code and handle. A session key ends the operation there, since it stays on its node. A
// token key goes on to extraction so that it can be inserted on the other servers. A return of -1
// makes the dispatcher mark the operation finished.
int key_gen_reply_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_gen_data*>(ctx->priv);
  server_data_t* s = ha_io().server_of_conn(cd->server_conn);
  const NodeInfo n = node_info(s);
  const char* name = optype_to_str(ctx->optype);
  if (update_op_common_data_no_lock(ctx, cd) != 0) {
    DLOG_REFUSED_ERR("Updating common data in context failed for node:%u [%s, %u], partition name:%s\n", n.node, n.host,
                     n.port, n.part);
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    set_rc(ctx, n.node, RET_CLUSTER_OPERATION_MEM_ERROR);
    notice(ctx, s);
    return -1;
  }
  if (!has_payload(&ctx->common_data)) {
    DLOG_REFUSED_ERR("Key gen failed, got NULL response for node:%u [%s, %u], partition name:%s\n", n.node, n.host, n.port,
                     n.part);
    set_rc(ctx, n.node, cd->header.status != 0 ? cd->header.status : static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL));
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    notice(ctx, s);
    return -1;
  }
  const uint32_t code = reply_code(cd);
  // The node's own code is kept in its result, while the overall status becomes the general
  // RET_CLUSTER_OPERATION_FAIL when that code is not 0.
  set_rc(ctx, n.node, code);
  if (code != 0) {
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    DLOG_REFUSED_ERR("%s failed with error: 0x%02X on node:%u [%s, %u], partition name:%s\n", name, code, n.node, n.host,
                     n.port, n.part);
    return -1;
  }
  ++ctx->reply_count;
  ++ctx->success_count;
  // get_key_handle clears the session bit inside the context's payload as it reads. After the call
  // this array is the one place that still tells a session key from a token key, so the tests
  // below use it and not the buffer. A handle of 0 is treated as a failed read.
  uint64_t handles[2] = {};
  if (get_key_handle(ctx->optype, ctx->common_data.buf, static_cast<uint32_t>(ctx->common_data.buf_len), handles) !=
          0 ||
      handles[0] == 0) {
    DLOG_REFUSED_ERR("Failed to get key handle from reply buffer for %s\n", name);
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    notice(ctx, s);
    return -1;
  }
  const auto kh = static_cast<unsigned long>(handles[0] & ~kSessionKeyBit);
  DLOG_DBG("%s success for key %lu from node:%u [%s, %u], partition name:%s\n", name, kh, n.node, n.host, n.port,
           n.part);
  if ((handles[0] & kSessionKeyBit) != 0) {
    DLOG_DBG("Session key %lu generated on node:%u [%s, %u], partition name:%s\n", kh, n.node, n.host, n.port, n.part);
    p->state = KEY_OP_STATE_FINISHED;
    notice(ctx, s);
    status_of(ctx) = 0;
    adjust_opctx_err_for_session_keys(ctx, n.node);
    handle_sess_key_gen_response(ctx, handles, n.node, ctx->req_header.app_sess_handle);
    answer(ctx);
    return 0;
  }
  // From here on the key exists on one node. The status is set to 0 now, and the failures further
  // down return -1 without changing it.
  status_of(ctx) = 0;
  p->key.khandle = handles[0];
  // One bit per node: node 3 gives 0x8. The mask keeps the shift below 32, where it is defined.
  // extraction_timed_out later reads the creator back out of this map.
  p->key.sync_map = 1u << (n.node & 31);
  creation_gate::token_object_made(n.node, handles[0]);
  // With no other server to copy to, the key on its single node is the complete result, so the
  // operation ends with status 0 and no extraction.
  if (!more_servers_to_send(ctx)) {
    DLOG_CAUSED_INF("No other Servers available to sync key %lu\n", kh);
    p->state = KEY_OP_STATE_FINISHED;
    answer(ctx);
    return 0;
  }
  if (!alloc_kdata(p->key)) {
    DLOG_REFUSED_ERR("Error in allocating key data for key %lu\n", kh);
    return -1;
  }
  // The creator is marked as waiting again while its extraction is due. Its result has to return
  // to 0 afterwards, whatever the extraction brings, because it does hold the key; the failure
  // path below and key_gen_kdata_reply_handler both do that.
  set_rc(ctx, n.node, RET_SENT_TO_SERVER);
  // The state moves on before the request is sent, so that the reply is dispatched to the
  // extraction handler.
  p->state = KEY_OP_STATE_KDATA_REPLY;
  uint32_t resp = 0;
  if (extract_kdata_from_server(ctx, &p->key, &resp) == 0) return 0;
  DLOG_REFUSED_ERR("Failed to extract the key data for key %lu. Response: (0x%x:%s)\n", kh, resp, Vqx2ResultAsString(resp));
  set_rc(ctx, n.node, 0);
  return -1;
}

// Takes the masked object from the creator and sends it to the other servers. The creator's result
// and the status go to 0 first, so a bad extraction reply returns -1 while still recording that
// the key exists there.
int key_gen_kdata_reply_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_gen_data*>(ctx->priv);
  const NodeInfo n = node_of(cd);
  set_rc(ctx, n.node, 0);
  status_of(ctx) = 0;
  DLOG_DBG("%s kdata reply for key %lu from node: %u [%s, %u], partition name:%s\n", optype_to_str(ctx->optype),
           static_cast<unsigned long>(p->key.khandle), n.node, n.host, n.port, n.part);
  if (!take_masked_object(cd, p->key, n)) return -1;
  p->state = KEY_OP_STATE_SYNC_REPLY;
  // The return value is used as the number of inserts sent. No per-node counters are passed, since
  // a single key means at most one insert for each node.
  const int sent = insert_key_on_cluster(ctx, &p->key, nullptr);
  if (sent == 0) {
    p->state = KEY_OP_STATE_FINISHED;
    answer(ctx);
    return 0;
  }
  // The extra 1 is the creation request, whose reply is already in reply_count. With three inserts
  // sent_count becomes 4, and the three replies take reply_count from 1 to 4.
  ctx->sent_count = sent + 1;
  return 0;
}

// Collects the insert replies. A failed insert does not fail the operation: it is recorded in that
// node's result, while the status stays 0 and success_count is not raised. The answer waits until
// the replies, good or bad, match the number of requests.
int key_gen_sync_reply_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_gen_data*>(ctx->priv);
  const NodeInfo n = node_of(cd);
  const auto kh = static_cast<unsigned long>(p->key.khandle);
  status_of(ctx) = 0;
  ++ctx->reply_count;
  if (!has_payload(cd)) {
    DLOG_REFUSED_ERR("Insert masked object got NULL response for key %lu from node: %u [%s, %u], partition name:%s\n", kh,
                     n.node, n.host, n.port, n.part);
    // The header's status is kept when there is one. Without it a failure code is needed, because
    // a result of 0 would count this node among those that hold the key.
    set_rc(ctx, n.node, cd->header.status != 0 ? cd->header.status : static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL));
  } else {
    const uint32_t code = reply_code(cd);
    set_rc(ctx, n.node, code);
    DLOG_DBG("%s sync reply for key %lu from node: %u [%s, %u], partition name:%s\n", optype_to_str(ctx->optype), kh,
             n.node, n.host, n.port, n.part);
    if (code == 0) {
      p->key.sync_map |= 1u << (n.node & 31);
      if ((p->key.khandle & kSessionKeyBit) == 0) creation_gate::token_object_made(n.node, p->key.khandle);
      ++ctx->success_count;
    } else {
      DLOG_REFUSED_ERR("Key insert failed for key %lu on node: %u [%s, %u], partition name:%s\n", kh, n.node, n.host, n.port,
                       n.part);
    }
  }
  if (ctx->reply_count == ctx->sent_count) {
    p->state = KEY_OP_STATE_FINISHED;
    answer(ctx);
  }
  return 0;
}

// State machine shared by key creation and masked-object insertion, which differ in their request
// step alone. A reply that comes in after the end returns 0 and changes nothing. Only -1 forces
// FINISHED; -2 from the request step passes through unchanged.
int key_gen_dispatch(ovlt_op_context* ctx, op_common_data* cd, int (*request)(ovlt_op_context*, op_common_data*),
                     const char* what) {
  auto* p = static_cast<key_gen_data*>(ctx->priv);
  int rc = 0;
  switch (p->state) {
    case KEY_OP_STATE_REQUEST:
      rc = request(ctx, cd);
      break;
    case KEY_OP_STATE_REPLY:
      rc = key_gen_reply_handler(ctx, cd);
      break;
    case KEY_OP_STATE_KDATA_REPLY:
      rc = key_gen_kdata_reply_handler(ctx, cd);
      break;
    case KEY_OP_STATE_SYNC_REPLY:
      rc = key_gen_sync_reply_handler(ctx, cd);
      break;
    case KEY_OP_STATE_FINISHED:
      return 0;
    default:
      DLOG_REFUSED_ERR("Invalid %s state %d\n", what, static_cast<int>(p->state));
      rc = -1;
      break;
  }
  if (rc == -1) p->state = KEY_OP_STATE_FINISHED;
  return rc;
}

int key_gen_sm_handler(ovlt_op_context* ctx, op_common_data* cd) {
  return key_gen_dispatch(ctx, cd, &key_gen_request, optype_to_str(ctx->optype));
}

// Checks the application's request before handing over to key_gen_request; from the reply onwards
// the operation runs exactly as a key creation does.
int ins_mobj_request(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_gen_data*>(ctx->priv);
  // The field read below covers bytes 24 to 31, so anything shorter than 32 bytes is refused
  // first.
  if (cd->buf == nullptr || cd->buf_len < 32) {
    DLOG_REFUSED_ERR("Invalid input\n");
    status_of(ctx) = RET_INVALID_INPUT;
    return -1;
  }
  p->state = KEY_OP_STATE_REPLY;
  // These are the 8 bytes where a tombstone request carries its key handle. In an insert coming
  // from an application they have to be zero; any other value is refused before the request is
  // passed on.
  if (orv::get_be64(cd->buf + 24) != 0) {
    status_of(ctx) = RET_INVALID_INPUT;
    return -1;
  }
  return key_gen_request(ctx, cd);
}

int ins_mobj_sm_handler(ovlt_op_context* ctx, op_common_data* cd) {
  return key_gen_dispatch(ctx, cd, &ins_mobj_request, "insert masked object");
}

// ---------------------------------------------------------------------------------------------
// Key pairs

void* create_keypair_gen_priv() {
  // Besides the two keys, the structure holds per-node arrays: the inserts still due from a node
  // and the code of its earlier reply. Both have to start at 0, which calloc provides.
  auto* p = static_cast<key_pair_gen_data*>(calloc(1, sizeof(key_pair_gen_data)));
  if (p == nullptr) DLOG_REFUSED_ERR("Failed to allocate key generation priv data\n");
  return p;
}

// free_key does nothing for a key without a buffer, so this also covers a pair in which one key,
// or neither, was extracted.
int destroy_keypair_gen_priv(void* priv) {
  if (priv == nullptr) return 0;
  auto* p = static_cast<key_pair_gen_data*>(priv);
  free_key(p->key[0]);
  free_key(p->key[1]);
  free(p);
  return 0;
}

// The pair's counterpart of key_gen_incomplete, with the same error types and the same guard
// against ending twice. A key that is not being copied is logged as handle 0.
int keypair_gen_incomplete(ovlt_op_context* ctx, int error_type) {
  auto* p = static_cast<key_pair_gen_data*>(ctx->priv);
  if (p->state == KEY_OP_STATE_FINISHED) return 0;
  DLOG_REFUSED_ERR("%s is incomplete for keys (%lu, %lu)\n", optype_to_str(ctx->optype),
                   static_cast<unsigned long>(p->key[0].khandle), static_cast<unsigned long>(p->key[1].khandle));
  set_ha_error_status(ctx, error_type);
  p->state = KEY_OP_STATE_FINISHED;
  answer(ctx);
  return 0;
}

// Each token key of the pair was made by the same server, so joining the two maps still names one
// creator. It also covers a pair where one key is a session key and its map is empty.
int keypair_gen_timeout(ovlt_op_context* ctx) {
  auto* p = static_cast<key_pair_gen_data*>(ctx->priv);
  if (p->state == KEY_OP_STATE_KDATA_REPLY || p->state == KEY_OP_STATE_KDATA1_REPLY)
    extraction_timed_out(ctx, p->key[0].sync_map | p->key[1].sync_map);
  return keypair_gen_incomplete(ctx, 1);
}

// Settles the replies a lost server still owed. How many that is depends on the state: none during
// extraction, up to two during the inserts, otherwise one.
int keypair_gen_server_close(ovlt_op_context* ctx, server_data_t* server) {
  auto* p = static_cast<key_pair_gen_data*>(ctx->priv);
  if (p->state == KEY_OP_STATE_FINISHED) return 0;
  const uint32_t node = node_info(server).node;
  // The node number indexes the per-node arrays below, so an unknown server has to be dropped
  // here.
  if (node >= kHaNodes) return 0;
  // If the node has already answered one of its two inserts with an error, that error is kept in
  // preference to the less telling close code.
  set_rc(ctx, node, p->keypair_response[node] != 0 ? p->keypair_response[node]
                                                   : static_cast<uint32_t>(RET_CLUSTER_SERVER_CLOSE));
  if (p->state == KEY_OP_STATE_KDATA_REPLY || p->state == KEY_OP_STATE_KDATA1_REPLY) {
    set_rc(ctx, node, 0);
  } else if (p->state == KEY_OP_STATE_SYNC_REPLY) {
    // A node may owe replies for both keys. With two outstanding, reply_count rises by 2 at once;
    // clearing the counter keeps them from being counted a second time.
    ctx->reply_count += p->num_key_to_server[node];
    p->num_key_to_server[node] = 0;
  } else {
    ++ctx->reply_count;
  }
  if (ctx->reply_count >= ctx->sent_count) {
    DLOG_CAUSED_INF("Last server for HA context 0x%lx closed.Sending response to app\n", static_cast<unsigned long>(ctx->id));
    keypair_gen_incomplete(ctx, 2);
  }
  return 0;
}

// Sends both keys' inserts in one go, after the last extraction. A handle of 0 means there is no
// token key in that slot, as with the session half of a mixed pair, and it is skipped. The
// counters in num_key_to_server let the reply and close handlers know how many answers each node
// owes.
int handle_key_push_for_key_pair(ovlt_op_context* ctx) {
  auto* p = static_cast<key_pair_gen_data*>(ctx->priv);
  p->state = KEY_OP_STATE_SYNC_REPLY;
  const int sent0 = p->key[0].khandle != 0 ? insert_key_on_cluster(ctx, &p->key[0], p->num_key_to_server) : 0;
  const int sent1 = p->key[1].khandle != 0 ? insert_key_on_cluster(ctx, &p->key[1], p->num_key_to_server) : 0;
  // When one token key's inserts went out and the other's did not, the replies that are due are
  // still awaited: the key push then names where each key really is.
  if (sent0 + sent1 == 0) {
    p->state = KEY_OP_STATE_FINISHED;
    status_of(ctx) = 0;
    answer(ctx);
    return 0;
  }
  // Adds to the creation request already counted. Two token keys for two other servers make 4
  // inserts, so sent_count goes from 1 to 5 while reply_count stands at 1.
  ctx->sent_count += sent0 + sent1;
  return 0;
}

// Asks the creating server for one key's masked object. The state records which key is awaited:
// KDATA_REPLY for the first, KDATA1_REPLY for the second. If the request cannot be sent, the
// node's result goes back to 0, because the keys do exist there.
int keypair_gen_extract(ovlt_op_context* ctx, int which, uint32_t node) {
  auto* p = static_cast<key_pair_gen_data*>(ctx->priv);
  set_rc(ctx, node, RET_SENT_TO_SERVER);
  p->state = which == 0 ? KEY_OP_STATE_KDATA_REPLY : KEY_OP_STATE_KDATA1_REPLY;
  uint32_t resp = 0;
  if (extract_kdata_from_server(ctx, &p->key[which], &resp) == 0) return 0;
  DLOG_REFUSED_ERR("Failed to extract the key data for key %lu. Response: (0x%x:%s)\n",
                   static_cast<unsigned long>(p->key[which].khandle), resp, Vqx2ResultAsString(resp));
  set_rc(ctx, node, 0);
  return -1;
}

// Same course as the single-key reply, but each half may be a session or a token key. Two session
// keys end the operation. Otherwise the session half is registered, the token half is recorded in
// its slot and prepared for extraction, and the copying goes on with whatever slots were filled.
int keypair_gen_reply_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_pair_gen_data*>(ctx->priv);
  server_data_t* s = ha_io().server_of_conn(cd->server_conn);
  const NodeInfo n = node_info(s);
  const char* name = optype_to_str(ctx->optype);
  if (update_op_common_data_no_lock(ctx, cd) != 0) {
    DLOG_REFUSED_ERR("Updating common data in context failed for node:%u [%s, %u], partition name:%s\n", n.node, n.host,
                     n.port, n.part);
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    set_rc(ctx, n.node, RET_CLUSTER_OPERATION_MEM_ERROR);
    notice(ctx, s);
    return -1;
  }
  if (!has_payload(&ctx->common_data)) {
    DLOG_REFUSED_ERR("Key pair gen failed, got NULL response from node:%u [%s, %u], partition name:%s\n", n.node, n.host,
                     n.port, n.part);
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    set_rc(ctx, n.node, cd->header.status != 0 ? cd->header.status : static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL));
    notice(ctx, s);
    return -1;
  }
  ++ctx->reply_count;
  const uint32_t code = reply_code(cd);
  set_rc(ctx, n.node, code);
  if (code != 0) {
    DLOG_REFUSED_ERR("%s failed with error: 0x%02X on node:%u [%s, %u], partition name:%s\n", name, code, n.node, n.host,
                     n.port, n.part);
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    return -1;
  }
  ++ctx->success_count;
  status_of(ctx) = 0;
  uint64_t h[2] = {};
  if (get_key_handle(ctx->optype, ctx->common_data.buf, static_cast<uint32_t>(ctx->common_data.buf_len), h) != 0) {
    DLOG_REFUSED_ERR("Failed to get key handle(s) from reply buffer for %s\n", name);
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    notice(ctx, s);
    return -1;
  }
  const auto h0 = static_cast<unsigned long>(h[0] & ~kSessionKeyBit), h1 = static_cast<unsigned long>(h[1] & ~kSessionKeyBit);
  DLOG_DBG("%s success for keys (%lu, %lu) from node:%u [%s, %u] , partition name:%s\n", name, h0, h1, n.node, n.host,
           n.port, n.part);
  const bool s0 = (h[0] & kSessionKeyBit) != 0, s1 = (h[1] & kSessionKeyBit) != 0;
  // Both handles still carry their session bit here, although get_key_handle has already cleared
  // it in the payload. Neither key is copied to other nodes, so the operation ends.
  if (s0 && s1) {
    DLOG_DBG("Session keys (%lu, %lu) generated on node:%u [%s, %u], partition name:%s\n", h0, h1, n.node, n.host,
             n.port, n.part);
    notice(ctx, s);
    p->state = KEY_OP_STATE_FINISHED;
    handle_sess_key_gen_response(ctx, h, n.node, ctx->req_header.app_sess_handle);
    adjust_opctx_err_for_session_keys(ctx, n.node);
    answer(ctx);
    return 0;
  }
  bool sess_handed = false;
  for (int i = 0; i < 2; ++i) {
    const bool sess = i == 0 ? s0 : s1;
    if (sess) {
      DLOG_DBG("Session key %lu generated on node:%u [%s, %u], partition name:%s\n", i == 0 ? h0 : h1, n.node, n.host,
               n.port, n.part);
      // The whole pair is handed over, and the callee registers just the handle that has the
      // session bit. The slot in p->key stays at 0, which tells the later steps to leave this key
      // alone.
      if (!sess_handed) handle_sess_key_gen_response(ctx, h, n.node, ctx->req_header.app_sess_handle);
      sess_handed = true;
      continue;
    }
    if (h[i] == 0) continue;
    p->key[i].khandle = h[i];
    p->key[i].sync_map = 1u << (n.node & 31);
    creation_gate::token_object_made(n.node, h[i]);
    // Both buffers are allocated before the first extraction starts, so a shortage of memory shows
    // up before anything is asked of the server.
    if (!alloc_kdata(p->key[i])) {
      DLOG_REFUSED_ERR("Error in allocating key data for key (%lu, %lu)\n", h0, h1);
      return -1;
    }
  }
  if (!more_servers_to_send(ctx)) {
    DLOG_CAUSED_INF("No other Servers available to sync keys (%lu, %lu)\n", h0, h1);
    p->state = KEY_OP_STATE_FINISHED;
    answer(ctx);
    return 0;
  }
  // No token key was recorded, for example when one half is a session key and the other handle is
  // 0. There is nothing to extract.
  if (p->key[0].khandle == 0 && p->key[1].khandle == 0) {
    p->state = KEY_OP_STATE_FINISHED;
    answer(ctx);
    return 0;
  }
  // Starts with the first key unless its slot is empty. With a session key in slot 0 and a token
  // key in slot 1, the state goes straight to KDATA1_REPLY.
  return keypair_gen_extract(ctx, p->key[0].khandle == 0 ? 1 : 0, n.node);
}

// Extractions run one after the other and the inserts wait for the last. Two token keys pass
// through KDATA_REPLY, KDATA1_REPLY and SYNC_REPLY; with one token key, one of the extraction
// states is left out. If the first extraction fails, the second is not asked for and nothing is
// inserted.
int keypair_gen_kdata_reply(ovlt_op_context* ctx, op_common_data* cd, int which) {
  auto* p = static_cast<key_pair_gen_data*>(ctx->priv);
  const NodeInfo n = node_of(cd);
  set_rc(ctx, n.node, 0);
  status_of(ctx) = 0;
  if (!take_masked_object(cd, p->key[which], n)) return -1;
  if (which == 0 && p->key[1].khandle != 0) return keypair_gen_extract(ctx, 1, n.node);
  return handle_key_push_for_key_pair(ctx);
}

// Collects insert replies for both keys in one state. A node may answer twice, so its result has
// to combine two codes, and the handle in the reply tells which key was inserted.
int keypair_gen_sync_reply_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_pair_gen_data*>(ctx->priv);
  const NodeInfo n = node_of(cd);
  status_of(ctx) = 0;
  ++ctx->reply_count;
  const uint32_t code = reply_code(cd);
  if (n.node < kHaNodes) {
    // While another reply is due from the node, this code is parked in keypair_response. The last
    // reply then sets the node's result, preferring the parked error: codes 5 and then 0 leave 5,
    // codes 0 and then 5 also give 5, and only 0 twice gives 0.
    if (p->num_key_to_server[n.node] > 0) --p->num_key_to_server[n.node];
    if (p->num_key_to_server[n.node] == 0)
      set_rc(ctx, n.node, p->keypair_response[n.node] != 0 ? p->keypair_response[n.node] : code);
    else
      p->keypair_response[n.node] = code;
  }
  if (!has_payload(cd)) {
    DLOG_REFUSED_ERR("Insert masked object got NULL response for key %lu or %lu from node: %u [%s, %u], partition name:%s\n",
                     static_cast<unsigned long>(p->key[0].khandle), static_cast<unsigned long>(p->key[1].khandle), n.node,
                     n.host, n.port, n.part);
    // An empty reply without a header status reads as 0 in reply_code. Where that has left the
    // node's result at 0, it is turned into a failure here.
    if (n.node < kHaNodes && ctx->op_err[n.node].rc == 0) set_rc(ctx, n.node, RET_CLUSTER_OPERATION_FAIL);
  } else {
    uint64_t inserted = 0;
    // A reply shorter than 24 bytes holds no handle; inserted then stays 0 and matches neither
    // key.
    if (cd->buf_len >= static_cast<int32_t>(kHandleOffset + 8)) inserted = orv::get_be64(cd->buf + kHandleOffset);
    DLOG_DBG("%s sync reply for key %lu from node: %u [%s, %u], partition name:%s\n", optype_to_str(ctx->optype),
             static_cast<unsigned long>(inserted), n.node, n.host, n.port, n.part);
    if (code == 0) {
      ++ctx->success_count;
      // The test against 0 matters because an unused slot also has a handle of 0. Without it, a
      // reply with no handle would mark that slot as present on the node.
      if (inserted != 0 && inserted == p->key[0].khandle)
        p->key[0].sync_map |= 1u << (n.node & 31);
      else if (inserted != 0 && inserted == p->key[1].khandle)
        p->key[1].sync_map |= 1u << (n.node & 31);
      if (inserted != 0 && (inserted & kSessionKeyBit) == 0 &&
          (inserted == p->key[0].khandle || inserted == p->key[1].khandle))
        creation_gate::token_object_made(n.node, inserted);
    } else {
      DLOG_REFUSED_ERR("Key insert failed for key %lu on node: %u [%s, %u], partition name:%s\n",
                       static_cast<unsigned long>(inserted), n.node, n.host, n.port, n.part);
    }
  }
  if (ctx->reply_count == ctx->sent_count) {
    p->state = KEY_OP_STATE_FINISHED;
    answer(ctx);
  }
  return 0;
}

// State machine for pairs. The request step is written inline and returns -2 directly, so it
// bypasses the rule at the end that turns -1 into FINISHED. A reply that arrives after the end is
// ignored.
int keypair_gen_sm_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_pair_gen_data*>(ctx->priv);
  int rc = 0;
  switch (p->state) {
    case KEY_OP_STATE_REQUEST: {
      const NodeInfo n = node_of(cd);
      if (n.node != kNodeUnused) {
        ctx->sent_count = 1;
        set_rc(ctx, n.node, RET_SENT_TO_SERVER);
      }
      p->state = KEY_OP_STATE_REPLY;
      return -2;
    }
    case KEY_OP_STATE_REPLY:
      rc = keypair_gen_reply_handler(ctx, cd);
      break;
    case KEY_OP_STATE_KDATA_REPLY:
      rc = keypair_gen_kdata_reply(ctx, cd, 0);
      break;
    case KEY_OP_STATE_KDATA1_REPLY:
      rc = keypair_gen_kdata_reply(ctx, cd, 1);
      break;
    case KEY_OP_STATE_SYNC_REPLY:
      rc = keypair_gen_sync_reply_handler(ctx, cd);
      break;
    case KEY_OP_STATE_FINISHED:
      return 0;
    default:
      DLOG_REFUSED_ERR("Invalid %s state %d\n", optype_to_str(ctx->optype), static_cast<int>(p->state));
      rc = -1;
      break;
  }
  if (rc == -1) p->state = KEY_OP_STATE_FINISHED;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Key modification: the token attribute of a session key

void* create_key_mod_priv() {
  auto* p = static_cast<key_mod_data*>(calloc(1, sizeof(key_mod_data)));
  if (p == nullptr) DLOG_REFUSED_ERR("Failed to allocate key generation priv data\n");
  return p;
}

// The copied attribute value is wiped as the key data is, using the size stored with it.
int destroy_key_mod_priv(void* priv) {
  DLOG_DBG("Destroying private data\n");
  if (priv == nullptr) return 0;
  auto* p = static_cast<key_mod_data*>(priv);
  free_key(p->key);
  if (p->attr_val != nullptr) {
    OPENSSL_cleanse(p->attr_val, p->attr_size);
    free(p->attr_val);
  }
  free(p);
  return 0;
}

// As for creation, but the cluster is sent a key push before the application is answered: by this
// time the key may already have become a token key on some node.
int key_mod_incomplete(ovlt_op_context* ctx, int error_type) {
  auto* p = static_cast<key_mod_data*>(ctx->priv);
  if (p->state == KEY_OP_STATE_FINISHED) return 0;
  DLOG_REFUSED_ERR("Key modification (0x%x) is incomplete for key %lu\n", ctx->optype,
                   static_cast<unsigned long>(p->key.khandle));
  set_ha_error_status(ctx, error_type);
  p->state = KEY_OP_STATE_FINISHED;
  send_key_push_to_cluster(ctx);
  answer(ctx);
  return 0;
}

int key_mod_timeout(ovlt_op_context* ctx) { return key_mod_incomplete(ctx, 1); }

// Follows key_gen_server_close. During extraction the awaited node has already converted the key
// and been counted, so it keeps 0; in the other states its loss counts as its reply.
int key_mod_server_close(ovlt_op_context* ctx, server_data_t* server) {
  auto* p = static_cast<key_mod_data*>(ctx->priv);
  if (p->state == KEY_OP_STATE_FINISHED) return 0;
  const uint32_t node = node_info(server).node;
  if (p->state == KEY_OP_STATE_KDATA_REPLY) {
    set_rc(ctx, node, 0);
  } else {
    set_rc(ctx, node, RET_CLUSTER_SERVER_CLOSE);
    ++ctx->reply_count;
  }
  if (ctx->reply_count >= ctx->sent_count) {
    DLOG_CAUSED_INF("Last server for HA context 0x%lx closed.Sending response to app\n", static_cast<unsigned long>(ctx->id));
    key_mod_incomplete(ctx, 2);
  }
  return 0;
}

// Keeps the specific code in the node's result and the general failure in the status. Its -1 is
// returned as it is, so the state machine finishes the operation.
int key_mod_fail(ovlt_op_context* ctx, uint32_t node, uint32_t rc) {
  set_rc(ctx, node, rc);
  status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
  return -1;
}

// Checks the command, copies its first attribute and the key's handle into the private data, and
// lets it go on to the server. The copies are needed because the later steps get only the servers'
// replies.
int key_mod_request_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_mod_data*>(ctx->priv);
  const NodeInfo n = node_of(cd);
  set_rc(ctx, n.node, RET_SENT_TO_SERVER);
  // The command as the client library builds it: the 32-byte object command, the attribute count
  // and the template's length, then the first attribute record (type, size, value).
  const int total = cd->buf != nullptr && cd->buf_len > 0
                        ? validate_request_from_app(cd->buf, static_cast<size_t>(cd->buf_len), kModCommand)
                        : -1;
  if (total < 0) {
    DLOG_REFUSED_ERR("Invalid input\n");
    return key_mod_fail(ctx, n.node, ERR_INVALID_INPUT);
  }
  // total is used as the offset just past the fixed command, where the attribute's value begins.
  // With total at 64 the command starts at 16, the type is read at 56, the size at 60 and the
  // value at 64.
  const uint8_t* cmd = cd->buf + total - kModCommand;
  const uint32_t type = orv::get_be32(cmd + 40), size = orv::get_be32(cmd + 44);
  // The sum is made in 64 bits because size comes from the request. In 32 bits, 48 + 0xFFFFFFFF
  // would wrap to 47 and pass the check, and the memcpy below would run past the buffer.
  if (static_cast<uint64_t>(cd->buf_len) < static_cast<uint64_t>(total) + size) {
    DLOG_REFUSED_ERR("Invalid attribute size\n");
    return key_mod_fail(ctx, n.node, ERR_INVALID_INPUT);
  }
  // malloc(0) may return null, which would look like a lack of memory, so an empty value still
  // gets one byte. attr_size keeps the real size of 0.
  p->attr_val = static_cast<uint8_t*>(malloc(size != 0 ? size : 1));
  if (p->attr_val == nullptr) {
    DLOG_REFUSED_ERR("Failed to allocate buffer\n");
    return key_mod_fail(ctx, n.node, RET_CLUSTER_OPERATION_MEM_ERROR);
  }
  if (size != 0) memcpy(p->attr_val, cd->buf + total, size);
  p->attr_size = size;
  p->attr_type = type;
  p->key = {};
  // The handle is kept as the application sent it. key_mod_reply_handler needs that form to clear
  // the session key's entry before it drops the session bit.
  p->key.khandle = orv::get_be64(cmd + 24);
  ctx->common_data.success_map = 0;
  DLOG_DBG("Attribute type %d %d %c\n", static_cast<int>(type), static_cast<int>(type),
           size != 0 ? static_cast<char>(p->attr_val[0]) : ' ');
  // Type 1 is the single attribute that goes on to the server; any other ends in RET_INVALID_INPUT
  // below. The state and the count are set here and not earlier, so a refused request leaves
  // sent_count as it was.
  if (type == 1) {
    DLOG_DBG("Application trying to modify token attribute\n");
    DLOG_DBG("Converting session key %lu to token key\n", static_cast<unsigned long>(p->key.khandle));
    p->state = KEY_OP_STATE_REPLY;
    ++ctx->sent_count;
    return -2;
  }
  DLOG_REFUSED_ERR("Modify Object Attribute (%d) is not supported\n", static_cast<int>(type));
  return key_mod_fail(ctx, n.node, RET_INVALID_INPUT);
}

// Once the server confirms the change, the key is a token key there and has to be copied like a
// newly created one. Each later way out, failures included, sends the key push, since the
// conversion itself has already happened.
int key_mod_reply_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_mod_data*>(ctx->priv);
  server_data_t* s = ha_io().server_of_conn(cd->server_conn);
  const NodeInfo n = node_info(s);
  const auto kh = static_cast<unsigned long>(p->key.khandle);
  if (update_op_common_data_no_lock(ctx, cd) != 0) {
    DLOG_REFUSED_ERR("Updating common data in context failed for key %lu from node:%u [%s, %u], partition name:%s\n", kh,
                     n.node, n.host, n.port, n.part);
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    set_rc(ctx, n.node, RET_CLUSTER_OPERATION_MEM_ERROR);
    notice(ctx, s);
    return -1;
  }
  const uint32_t code = reply_code(cd);
  set_rc(ctx, n.node, code);
  status_of(ctx) = 0;
  if (code != 0) {
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    return -1;
  }
  DLOG_DBG("Key %lu converted to token key\n", kh);
  (void)clear_sess_key(p->key.khandle, n.node, ctx->req_header.app_sess_handle, -1);
  // Comes after clear_sess_key, which is given the handle with its session bit. From here on the
  // key goes by its token handle, and that is the one used for extraction and inserts.
  p->key.khandle &= ~kSessionKeyBit;
  p->key.sync_map = 1u << (n.node & 31);
  if (!more_servers_to_send(ctx)) {
    p->state = KEY_OP_STATE_FINISHED;
    send_key_push_to_cluster(ctx);
    answer(ctx);
    return 0;
  }
  if (!alloc_kdata(p->key)) {
    DLOG_REFUSED_ERR("Error in allocating key data for key:%lu\n", kh);
    send_key_push_to_cluster(ctx);
    return -1;
  }
  // The modification's reply is counted on this path alone, where inserts will follow. It makes
  // reply_count 1 against a sent_count of 1, to which the extraction handler then adds the
  // inserts.
  ++ctx->reply_count;
  ++ctx->success_count;
  set_rc(ctx, n.node, RET_SENT_TO_SERVER);
  p->state = KEY_OP_STATE_KDATA_REPLY;
  uint32_t resp = 0;
  if (extract_kdata_from_server(ctx, &p->key, &resp) == 0) return 0;
  DLOG_REFUSED_ERR("Failed to extract the key data for key %lu. Response code:%d\n", kh, static_cast<int>(resp));
  set_rc(ctx, n.node, 0);
  send_key_push_to_cluster(ctx);
  return -1;
}

// Moves from extraction to inserting the key on the other servers. When the object cannot be used
// the operation ends with -1, but the push still goes out because the key stays converted on its
// node.
int key_mod_kdata_reply_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_mod_data*>(ctx->priv);
  const NodeInfo n = node_of(cd);
  set_rc(ctx, n.node, 0);
  status_of(ctx) = 0;
  if (!take_masked_object(cd, p->key, n, true)) {
    send_key_push_to_cluster(ctx);
    return -1;
  }
  p->state = KEY_OP_STATE_SYNC_REPLY;
  const int sent = insert_key_on_cluster(ctx, &p->key, nullptr);
  if (sent == 0) {
    p->state = KEY_OP_STATE_FINISHED;
    send_key_push_to_cluster(ctx);
    answer(ctx);
    return 0;
  }
  // Two inserts raise sent_count from 1 to 3, and their replies raise reply_count from 1 to 3.
  ctx->sent_count += sent;
  return 0;
}

// Works as the creation's sync step does: a failed insert shows in that node's result and leaves
// the status at 0. The last reply triggers the key push first and the answer after it.
int key_mod_sync_reply_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_mod_data*>(ctx->priv);
  const NodeInfo n = node_of(cd);
  const auto kh = static_cast<unsigned long>(p->key.khandle);
  ++ctx->reply_count;
  status_of(ctx) = 0;
  if (!has_payload(cd)) {
    DLOG_REFUSED_ERR("Insert masked object got NULL response for key %lu from node: %u [%s, %u], partition name:%s\n", kh,
                     n.node, n.host, n.port, n.part);
    set_rc(ctx, n.node, cd->header.status != 0 ? cd->header.status : static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL));
  } else {
    const uint32_t code = reply_code(cd);
    set_rc(ctx, n.node, code);
    DLOG_DBG("Modify attribute sync reply for key %lu from node %u [%s, %u], partition name:%s status:%u\n", kh, n.node,
             n.host, n.port, n.part, code);
    if (code == 0) {
      ++ctx->success_count;
      p->key.sync_map |= 1u << (n.node & 31);
    } else {
      DLOG_REFUSED_ERR("Insert Object failed on server %u [%s, %u], partition name:%s for key %lu\n", n.node, n.host, n.port,
                       n.part, kh);
    }
  }
  if (ctx->reply_count == ctx->sent_count) {
    DLOG_DBG("Got response from all servers\n");
    p->state = KEY_OP_STATE_FINISHED;
    send_key_push_to_cluster(ctx);
    answer(ctx);
  }
  return 0;
}

// Same rules as key_gen_dispatch: -2 from the request step leaves the state alone, -1 ends the
// operation, and anything arriving after the end is ignored.
int key_mod_sm_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_mod_data*>(ctx->priv);
  int rc = 0;
  switch (p->state) {
    case KEY_OP_STATE_REQUEST:
      rc = key_mod_request_handler(ctx, cd);
      break;
    case KEY_OP_STATE_REPLY:
      rc = key_mod_reply_handler(ctx, cd);
      break;
    case KEY_OP_STATE_KDATA_REPLY:
      rc = key_mod_kdata_reply_handler(ctx, cd);
      break;
    case KEY_OP_STATE_SYNC_REPLY:
      rc = key_mod_sync_reply_handler(ctx, cd);
      break;
    case KEY_OP_STATE_FINISHED:
      return 0;
    default:
      DLOG_REFUSED_ERR("Invalid key modification state %d\n", static_cast<int>(p->state));
      rc = -1;
      break;
  }
  if (rc == -1) p->state = KEY_OP_STATE_FINISHED;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Tombstones

void* create_key_ts_priv() {
  // The zeroed structure also means retry_node is 0, which key_ts_finish reads as an ordinary
  // tombstone and not a repeated one.
  auto* p = static_cast<key_ts_data*>(calloc(1, sizeof(key_ts_data)));
  if (p == nullptr) DLOG_REFUSED_ERR("Failed to allocate key generation priv data\n");
  return p;
}

int destroy_key_ts_priv(void* priv) {
  if (priv == nullptr) return 0;
  auto* p = static_cast<key_ts_data*>(priv);
  free_key(p->key);
  free(p);
  return 0;
}

// Besides logging the outcome for one node, this may change the list: a node that has no entry
// gets one with RET_CLUSTER_NODE_UNAVAILABLE, so that a creating node that was not reached shows
// up as an error.
void print_node_ts_status(op_error_state* list, uint32_t node, uint64_t kh) {
  server_data_t* s = get_server_from_nodeid(node);
  const NodeInfo n = node_info(s);
  const auto k = static_cast<unsigned long>(kh);
  op_error_state* e = nullptr;
  for (uint32_t i = 0; i < kHaNodes && e == nullptr; ++i)
    if (list[i].node == node) e = &list[i];
  if (e != nullptr && s != nullptr) {
    if (e->rc == 0)
      DLOG_DBG("[create_object_min_nodes]Key: %lu tombstoned on node:%u [%s, %u], partition name:%s\n", k, node, n.host,
               n.port, n.part);
    else
      DLOG_REFUSED_ERR("[create_object_min_nodes]Key: %lu failed to tombstone on node:%u [%s, %u], partition name:%s with "
                       "error %s\n",
                       k, node, n.host, n.port, n.part, Vqx2ResultAsString(e->rc));
    return;
  }
  for (uint32_t i = 0; i < kHaNodes; ++i) {
    // Takes the first unused slot, which need not be the one numbered like the node.
    // min_srv_check_critical_error finds such an entry because it searches by the node field.
    if (list[i].node != kNodeUnused) continue;
    list[i] = {node, RET_CLUSTER_NODE_UNAVAILABLE};
    break;
  }
  if (s != nullptr)
    DLOG_REFUSED_ERR("[create_object_min_nodes]Key: %lu failed to tombstone on node:%u [%s, %u], partition name:%s with error "
                     "%s\n",
                     k, node, n.host, n.port, n.part, Vqx2ResultAsString(RET_CLUSTER_NODE_UNAVAILABLE));
  else
    DLOG_REFUSED_ERR("[create_object_min_nodes]Key: %lu failed to tombstone on node: %u\n", k, node);
}

// A node's tombstone result that leaves nothing live there: done, or the node has no such object.
bool no_such_object(uint32_t rc) { return rc == RET_INVALID_OBJ_HANDLE || rc == RET_INVALID_OBJECT; }
// A node that already tombstoned the key, or does not know it, counts as done just like a 0.
// Without this, repeating a delete would keep such nodes on the list of missed ones.
bool nothing_left(uint32_t rc) { return rc == 0 || no_such_object(rc) || rc == RET_TOMBSTONED; }

// The nodes of the cluster that may still hold the key after this tombstone: those that took
// part (or were excluded) and did not confirm it.
uint32_t missed_nodes(const ovlt_op_context* ctx) {
  // Bit i stands for node i. With node 0 at result 0 and node 2 lost to a closed connection, the
  // map is 0b100. An entry counts only when its node field equals its index, so unused slots add
  // nothing. The shift needs kHaNodes to be at most 32.
  uint32_t m = 0;
  for (uint32_t i = 0; i < kHaNodes; ++i)
    if (ctx->op_err[i].node == i && !nothing_left(ctx->op_err[i].rc)) m |= 1u << i;
  return m;
}

// Tells whether the creation succeeded on node i; its error list is indexed by node number. Both
// tests are needed, because an unused slot may also have a result of 0.
bool created_on(const pending_key_tombstone* p, uint32_t i) {
  return p->key_gen_op_err[i].node != kNodeUnused && p->key_gen_op_err[i].rc == 0;
}

// Completes a clean-up context: records the outcome, tells the creating nodes, and takes over the
// deferred answer of the creating application (unless the other key of a pair is still running).
void check_ts_status_for_min_srv(ovlt_op_context* ctx) {
  // Contexts that already belong to an application leave here. Only a clean-up may take over a
  // deferred answer, by replacing its connection with the one saved in the pending record.
  if (ctx->app_connid != kInternalConn) return;
  auto* p = static_cast<key_ts_data*>(ctx->priv);
  const uint64_t kh = p->key.khandle;
  // Held to the end of the function: the records P and Q are looked up, changed, unlinked and
  // freed under this lock, and the clean-up of a pair's other key works on the same two records.
  PthreadLock g(&pending_ts_lock);
  pending_key_tombstone* P = get_pending_ts_key(kh);
  // No creation is waiting on this key, so there is no answer to take over and the context keeps
  // its internal connection.
  if (P == nullptr) return;
  uint32_t created = 0;
  for (uint32_t i = 0; i < kHaNodes; ++i)
    if (created_on(P, i)) {
      // This map later selects the nodes that get the key push. The status call in the same pass
      // also fills in missing entries of op_err before that list is copied below.
      created |= 1u << i;
      print_node_ts_status(ctx->op_err, i, kh);
    }
  // The application is told the key is gone: a created node the clean-up did not reach, and a
  // node whose creation never answered (timed out, or its connection lost), get the tombstone
  // again later.
  for (uint32_t i = 0; i < kHaNodes; ++i) {
    // A node whose creation went unanswered may or may not hold the key, so it gets a tombstone
    // anyway. One that is known to have created it needs another unless this clean-up left nothing
    // there.
    const bool unknown = (P->unanswered >> i & 1u) != 0 && !created_on(P, i);
    const bool not_cleaned = created_on(P, i) && !(ctx->op_err[i].node == i && nothing_left(ctx->op_err[i].rc));
    if (unknown || not_cleaned) remember_tombstone(kh, i);
  }
  // Kept in the private data because handle_key_critical_error reads it from there when it writes
  // the error file.
  min_srv_cleanup_t& cs = p->key_cluster_status;
  cs.khandle = kh;
  cs.opcode = P->gen_opcode;
  memcpy(cs.khandle_ts_op_err, ctx->op_err, sizeof cs.khandle_ts_op_err);
  memcpy(cs.khandle_gen_op_err, P->key_gen_op_err, sizeof cs.khandle_gen_op_err);
  send_key_push_to_selected_servers(kh, created, P->gen_opcode);
  pending_key_tombstone* Q = nullptr;
  // For a pair, each key has its own clean-up but the application gets one answer. If the second
  // key has no record, its results are derived from the creation errors. If its clean-up is
  // finished, the two result lists are merged and this context answers. If it is still running,
  // this one stores its results and leaves the answer to it.
  if (P->second_khandle != 0) {
    cs.khandle2 = P->second_khandle;
    Q = get_pending_ts_key(P->second_khandle);
    // A separate list is needed because combine_op_err clears each output entry before reading its
    // inputs; writing straight into ctx->op_err would lose the first list.
    op_error_state combined[kHaNodes];
    if (Q == nullptr) {
      for (op_error_state& e : cs.khandle2_ts_op_err) e = {kNodeUnused, 0};
      generate_cleanup_err_info(P->key_gen_op_err, cs.khandle2_ts_op_err);
      memcpy(cs.khandle2_gen_op_err, P->key_gen_op_err, sizeof cs.khandle2_gen_op_err);
      combine_op_err(ctx->op_err, cs.khandle2_ts_op_err, combined);
      memcpy(ctx->op_err, combined, sizeof combined);
    } else if (Q->op_completed) {
      memcpy(cs.khandle2_ts_op_err, Q->key_ts_op_err, sizeof cs.khandle2_ts_op_err);
      memcpy(cs.khandle2_gen_op_err, Q->key_gen_op_err, sizeof cs.khandle2_gen_op_err);
      combine_op_err(ctx->op_err, Q->key_ts_op_err, combined);
      memcpy(ctx->op_err, combined, sizeof combined);
    } else {
      // The record stays in the list with its results. The other key's clean-up finds it there
      // marked as complete, merges it, answers the application and frees both.
      P->op_completed = true;
      memcpy(P->key_ts_op_err, ctx->op_err, sizeof P->key_ts_op_err);
      return;
    }
  }
  // Critical means that a node which created the key has an error in the merged results. That
  // decides between RET_MIN_SRV_CLEANUP_FAIL and the plain RET_MIN_SRV_FAIL.
  bool critical = false;
  for (uint32_t i = 0; i < kHaNodes && !critical; ++i)
    if (created_on(P, i) && min_srv_check_critical_error(ctx->op_err, i)) critical = true;
  // The context takes on the identity of the application's request, so the answer sent at the end
  // of key_ts_finish goes to that application under its own request id.
  ctx->app_connid = P->app_connid;
  ctx->req_id = P->req_id;
  ctx->req_header = P->app_header;
  ctx->app_id = P->app_id;
  ctx->err_ctx = P->err_ctx;
  ctx->common_data.critical_error = 1;
  const uint32_t code = critical ? RET_MIN_SRV_CLEANUP_FAIL : RET_MIN_SRV_FAIL;
  create_std_response_for_ha_ctx(ctx, code);
  ctx->cmd_status = code;
  if (Q != nullptr) {
    list_del(&Q->list);
    free(Q);
  }
  list_del(&P->list);
  free(P);
}

// A partial delete: the nodes that did not confirm it are remembered, and the outcome goes to the
// critical-error file (the application is answered as for any delete: 0 when a node tombstoned it).
void remember_partial_delete(ovlt_op_context* ctx) {
  // Runs for an application's own delete and keeps the list of remembered tombstones up to date in
  // both directions: nodes that confirmed are taken off, nodes that did not are put on.
  auto* p = static_cast<key_ts_data*>(ctx->priv);
  // A node that confirms it now (a delete of a key deleted before) no longer holds the key.
  for (uint32_t i = 0; i < kHaNodes; ++i)
    if (ctx->op_err[i].node == i && nothing_left(ctx->op_err[i].rc))
      remembered_tombstone_done(p->key.khandle, i, true, no_such_object(ctx->op_err[i].rc));
  const uint32_t missed = missed_nodes(ctx);
  // With no success at all the delete failed as a whole and the application is told so; nothing is
  // remembered. With no missed node there is nothing left to do.
  if (ctx->success_count == 0 || missed == 0) return;
  for (uint32_t i = 0; i < kHaNodes; ++i)
    if ((missed >> i & 1u) != 0) remember_tombstone(p->key.khandle, i);
  // Fills the record for the error file. No creation and no second key are involved, so those
  // three lists are set to unused and only the tombstone results are copied.
  min_srv_cleanup_t& cs = p->key_cluster_status;
  cs.opcode = QD_TOMBSTONE_OBJECT;
  cs.khandle = p->key.khandle;
  for (op_error_state& e : cs.khandle_gen_op_err) e = {kNodeUnused, 0};
  for (op_error_state& e : cs.khandle2_gen_op_err) e = {kNodeUnused, 0};
  for (op_error_state& e : cs.khandle2_ts_op_err) e = {kNodeUnused, 0};
  memcpy(cs.khandle_ts_op_err, ctx->op_err, sizeof cs.khandle_ts_op_err);
  ctx->cmd_status = RET_CLUSTER_OPERATION_INCOMPLETE;
  ctx->common_data.critical_error = 1;
}

// The common ending of a tombstone. One node's success is enough for status 0 when the replies are
// complete; coming from key_ts_incomplete, the status set there is kept. A repeated tombstone, a
// clean-up and an application's delete then each go their own way.
void key_ts_finish(ovlt_op_context* ctx, bool from_incomplete) {
  auto* p = static_cast<key_ts_data*>(ctx->priv);
  if (!from_incomplete)
    status_of(ctx) = ctx->success_count == 0 ? static_cast<uint32_t>(RET_CLUSTER_OPERATION_FAIL) : 0u;
  p->state = KEY_OP_STATE_FINISHED;
  // Read before check_ts_status_for_min_srv, which may replace app_connid with the application's.
  // Tested afterwards, a clean-up would look like an application's delete and go through the
  // partial-delete steps.
  const bool cleanup = ctx->app_connid == kInternalConn;
  // retry_node holds the node number plus one, so 0 means no retry and node 0 is stored as 1.
  if (p->retry_node != 0) {
    // A tombstone sent again to the one node that missed it: nobody is answered.
    const uint32_t node = p->retry_node - 1;
    const bool reached = ctx->op_err[node].node == node && nothing_left(ctx->op_err[node].rc);
    remembered_tombstone_done(p->key.khandle, node, reached, no_such_object(ctx->op_err[node].rc));
    // The cluster hears about a repeated tombstone only if it left nothing on the node; after a
    // miss nothing there has changed.
    if (reached) send_key_push_to_cluster(ctx);
    answer(ctx);
    return;
  }
  check_ts_status_for_min_srv(ctx);
  if (!cleanup) remember_partial_delete(ctx);
  send_key_push_to_cluster(ctx);
  if (!cleanup) {
    set_ha_common_error_status(ctx);
    // The application's answer is its request's header alone, carrying the status.
    free(ctx->common_data.buf);
    // Cleared after the free so that the answer carries no payload and no later step touches or
    // frees the old buffer.
    ctx->common_data.buf = nullptr;
    ctx->common_data.buf_len = 0;
  }
  // A clean-up that took over no application answers nobody.
  answer(ctx);
}

// Ending for a timeout or for lost servers. The status is set first, and the true flag tells
// key_ts_finish not to recompute it from success_count. The other finishing steps still run, so
// nodes that did not confirm can be remembered.
int key_ts_incomplete(ovlt_op_context* ctx, int error_type) {
  auto* p = static_cast<key_ts_data*>(ctx->priv);
  if (p->state == KEY_OP_STATE_FINISHED) return 0;
  DLOG_REFUSED_ERR("Key tombstone (0x%x) is incomplete for key %lu\n", ctx->optype, static_cast<unsigned long>(p->key.khandle));
  set_ha_error_status(ctx, error_type);
  key_ts_finish(ctx, true);
  return 0;
}

int key_ts_timeout(ovlt_op_context* ctx) { return key_ts_incomplete(ctx, 1); }

// There is no extraction step in a tombstone, so a lost server counts as one reply in each running
// state. Its close code is not among those nothing_left accepts, so the node counts as missed.
int key_ts_server_close(ovlt_op_context* ctx, server_data_t* server) {
  auto* p = static_cast<key_ts_data*>(ctx->priv);
  if (p->state == KEY_OP_STATE_FINISHED) return 0;
  set_rc(ctx, node_info(server).node, RET_CLUSTER_SERVER_CLOSE);
  ++ctx->reply_count;
  if (ctx->reply_count >= ctx->sent_count) {
    DLOG_CAUSED_INF("Last server for HA context 0x%lx closed.Sending response to app\n", static_cast<unsigned long>(ctx->id));
    key_ts_incomplete(ctx, 2);
  }
  return 0;
}

// Reads the key's handle and sends the tombstone to the servers itself, so unlike the creation and
// modification requests it returns 0 and not -2.
int key_ts_request_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_ts_data*>(ctx->priv);
  // The handle takes bytes 24 to 31, so 32 bytes is the least that can be read.
  if (cd->buf == nullptr || cd->buf_len < 32) {
    DLOG_REFUSED_ERR("Invalid input\n");
    status_of(ctx) = ERR_INVALID_INPUT;
    return -1;
  }
  p->state = KEY_OP_STATE_REPLY;
  p->key = {};
  p->key.khandle = orv::get_be64(cd->buf + 24);
  DLOG_DBG("Tombstone request for key %lu \n", static_cast<unsigned long>(p->key.khandle));
  const int n = tombstone_key_on_cluster(ctx);
  if (n == 0) {
    p->state = KEY_OP_STATE_FINISHED;
    status_of(ctx) = RET_CLUSTER_OPERATION_FAIL;
    // A clean-up that reached no node has not started: the creation that submitted it answers
    // its application itself.
    return -1;
  }
  // One reply is now expected for each server the tombstone went to; key_ts_reply_handler finishes
  // when reply_count reaches this number.
  ctx->sent_count += n;
  return 0;
}

// Counts one node's reply and finishes on the last. Errors do not end the operation early, so the
// remaining nodes still get to confirm.
int key_ts_reply_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_ts_data*>(ctx->priv);
  const NodeInfo n = node_of(cd);
  const bool app = ctx->app_connid != kInternalConn;
  if (app)
    DLOG_DBG("Key tombstone reply for key %lu from node %d\n", static_cast<unsigned long>(p->key.khandle),
             static_cast<int>(n.node));
  ++ctx->reply_count;
  const uint32_t code = reply_code(cd);
  set_rc(ctx, n.node, code);
  if (code == 0) {
    // In a tombstone the map collects the nodes where the key was deleted, whereas in a creation
    // it collects those that hold it.
    p->key.sync_map |= 1u << (n.node & 31);
    // The first node that tombstoned the key: its approved quorum tokens are forgotten.
    if (ctx->success_count == 0) (void)del_tokens_of_key(p->key.khandle);
    ++ctx->success_count;
  } else if (app) {
    DLOG_REFUSED_ERR("Key: %lu failed to tombstone on node:%u[%s, %u], partition name:%s with error %x\n",
                     static_cast<unsigned long>(p->key.khandle), n.node, n.host, n.port, n.part, code);
  }
  if (ctx->reply_count == ctx->sent_count) key_ts_finish(ctx, false);
  return 0;
}

// The tombstone's shorter state machine: request, replies, finished. A return of -1 ends the
// operation without going through key_ts_finish, so no node is remembered and no key push is sent.
int key_ts_sm_handler(ovlt_op_context* ctx, op_common_data* cd) {
  auto* p = static_cast<key_ts_data*>(ctx->priv);
  int rc = 0;
  switch (p->state) {
    case KEY_OP_STATE_REQUEST:
      rc = key_ts_request_handler(ctx, cd);
      break;
    case KEY_OP_STATE_REPLY:
      rc = key_ts_reply_handler(ctx, cd);
      break;
    case KEY_OP_STATE_FINISHED:
      return 0;
    default:
      DLOG_REFUSED_ERR("Invalid key tombstone state %d\n", static_cast<int>(p->state));
      rc = -1;
      break;
  }
  if (rc == -1) p->state = KEY_OP_STATE_FINISHED;
  return rc;
}

}  // namespace

// Sends a tombstone again to one node that missed it. It builds the context itself and starts in
// the REPLY state, since there is no application request to parse. The result tells whether the
// request went out, not whether the node confirmed it; that is settled later in key_ts_finish.
bool start_missed_tombstone(uint64_t khandle, uint32_t node) {
  server_data_t* s = get_server_from_nodeid(node);
  if (s == nullptr) return false;
  ovlt_op_context* ctx = create_op_context(QD_TOMBSTONE_OBJECT);
  if (ctx == nullptr) return false;
  bool sent = false;
  {
    // A reply could arrive as soon as the request is sent. Holding the context's lock keeps its
    // handler out until sent_count and the rest are set.
    PthreadLock g(&ctx->lock);
    auto* p = static_cast<key_ts_data*>(ctx->priv);
    // Stored plus one, so that a retry for node 0 differs from the 0 that means no retry.
    p->retry_node = node + 1;
    p->key = {};
    p->key.khandle = khandle;
    p->state = KEY_OP_STATE_REPLY;
    ctx->common_data.header.msg_type = 'V';
    ctx->common_data.header.opcode = QD_TOMBSTONE_OBJECT;
    ctx->common_data.header.inconnid = kInternalConn;
    sent = send_ts_on_server(ctx, s);
    if (sent) {
      ctx->sent_count = 1;
    } else {
      p->state = KEY_OP_STATE_FINISHED;
      answer(ctx);  // nobody: the context goes on the next tick
    }
  }
  // Done after the inner block, because the lock guard there still needs the context, which may go
  // away with its last reference.
  dec_op_ctx_ref_count(ctx);
  return sent;
}

// The functions in a row are, in order: create and destroy the private data, timeout, server
// close, and the state handler. They must all agree on the type behind ctx->priv, since each one
// casts it without a check.
const ha_op_row kKeyGenRow = {&create_key_gen_priv, &destroy_key_gen_priv, &key_gen_timeout, &key_gen_server_close,
                              &key_gen_sm_handler};
// Shares the private data and the endings of key creation; only the state handler differs, to
// check the request first.
const ha_op_row kInsertMaskedObjRow = {&create_key_gen_priv, &destroy_key_gen_priv, &key_gen_timeout,
                                       &key_gen_server_close, &ins_mobj_sm_handler};
const ha_op_row kKeyPairGenRow = {&create_keypair_gen_priv, &destroy_keypair_gen_priv, &keypair_gen_timeout,
                                  &keypair_gen_server_close, &keypair_gen_sm_handler};
const ha_op_row kKeyModRow = {&create_key_mod_priv, &destroy_key_mod_priv, &key_mod_timeout, &key_mod_server_close,
                              &key_mod_sm_handler};
const ha_op_row kKeyTombstoneRow = {&create_key_ts_priv, &destroy_key_ts_priv, &key_ts_timeout, &key_ts_server_close,
                                    &key_ts_sm_handler};

// Reads the one or two handles from a creation reply. They are returned with their session bit,
// while the payload is rewritten without it. A second call on the same payload would therefore
// report a session key as a token key, so callers keep the values from the first call.
int get_key_handle(uint16_t opcode, uint8_t* payload, uint32_t len, uint64_t handles[2]) {
  // Cleared before any return, so a failed call leaves zeros, and a reply with one handle leaves
  // the second at 0.
  handles[0] = handles[1] = 0;
  int count = 0;
  switch (opcode) {
    case 15: case 23: case 27: case 69: case 130: case 155: case 226: case 241:
      count = 1;
      break;
    case QD_GENERATE_KEY_PAIR:
      count = 2;
      break;
    default:
      DLOG_REFUSED_ERR("Invalid opcode(%d) for getting key handle\n", opcode);
      return -1;
  }
  // A reply too short to hold its handles has none.
  if (payload == nullptr || len < kHandleOffset + 8u * static_cast<uint32_t>(count)) return -1;
  for (int i = 0; i < count; ++i) {
    uint8_t* at = payload + kHandleOffset + 8 * i;
    handles[i] = orv::get_be64(at);
    orv::put_be64(at, handles[i] & ~kSessionKeyBit);
  }
  return 0;
}

// Decides what becomes of new session keys. While the application is connected and its session is
// privileged, each is registered to that session. Otherwise they are queued for deletion on their
// node, since no session is left to own them.
void handle_sess_key_gen_response(ovlt_op_context* ctx, const uint64_t handles[2], uint32_t node,
                                  uint32_t app_sess_handle) {
  // The application's id sits in bits 14 to 23 of the session handle: 0x1C005 shifted right by 14
  // gives 7.
  const int app_id = static_cast<int>((app_sess_handle >> 14) & 0x3FF);
  if (ha_io().app_open(ctx->app_connid) && is_sess_privileged(app_sess_handle, app_id)) {
    // Only a non-zero handle with the session bit is registered, so the token half of a mixed pair
    // and the empty second slot of a single key are passed over.
    for (int i = 0; i < 2; ++i)
      if (handles[i] != 0 && (handles[i] & kSessionKeyBit) != 0) (void)new_sesskey(app_sess_handle, handles[i], node);
    return;
  }
  const bool s0 = handles[0] != 0 && (handles[0] & kSessionKeyBit) != 0;
  const bool s1 = handles[1] != 0 && (handles[1] & kSessionKeyBit) != 0;
  if (s0 && s1)
    DLOG_CAUSED_INF("Deleting Session keys %lu,%lu as app 0x%lx has exited/logged out\n",
                    static_cast<unsigned long>(handles[0] & ~kSessionKeyBit),
                    static_cast<unsigned long>(handles[1] & ~kSessionKeyBit), static_cast<unsigned long>(ctx->app_connid));
  else
    DLOG_CAUSED_INF("Deleting Session key %lu as app 0x%lx has exited/logged out\n",
                    static_cast<unsigned long>((s0 ? handles[0] : handles[1]) & ~kSessionKeyBit),
                    static_cast<unsigned long>(ctx->app_connid));
  uint64_t copy[2] = {handles[0], handles[1]};
  if (add_keys_to_client_del_list(node, copy) != 0)
    DLOG_REFUSED_ERR("Failed to delete Session key(s) for app 0x%lx cleanup\n", static_cast<unsigned long>(ctx->app_connid));
}

// Merges two lists by index. An entry is used if either input's is, and the first list's error
// wins: results 0 and 5 give 5, 7 and 5 give 7. out must not be the same array as a or b, because
// each of its entries is reset before the inputs are read.
void combine_op_err(const op_error_state* a, const op_error_state* b, op_error_state* out) {
  for (uint32_t i = 0; i < kHaNodes; ++i) {
    out[i] = {kNodeUnused, 0};
    if (a[i].node != kNodeUnused || b[i].node != kNodeUnused) out[i] = {i, a[i].rc != 0 ? a[i].rc : b[i].rc};
  }
}

// Searches by the node field and not by index, and the first match decides. A node that is not in
// the list gives false.
bool min_srv_check_critical_error(const op_error_state* list, uint32_t node) {
  for (uint32_t i = 0; i < kHaNodes; ++i)
    if (list[i].node == node) return list[i].rc != 0;
  return false;
}

// Gathers what is known about the failed operation, writes it to the context's error file and runs
// the critical script. A tombstone context has its record prepared already; for a creation it is
// put together here from the creation's results.
void handle_key_critical_error(ovlt_op_context* ctx) {
  key_cmd_error_info info{};
  info.cmd_status = ctx->cmd_status;
  info.opcode = ctx->optype;
  if (ctx->optype == QD_TOMBSTONE_OBJECT) {
    if (ctx->priv != nullptr) info.key_cluster_status = static_cast<const key_ts_data*>(ctx->priv)->key_cluster_status;
    // The opcode comes from the record, so the clean-up of a failed creation is reported under the
    // creation's opcode, and a partial delete under the tombstone's.
    info.opcode = info.key_cluster_status.opcode;
  } else {
    uint64_t h[2];
    get_key_handle_from_priv(ctx, h, nullptr);
    min_srv_cleanup_t& k = info.key_cluster_status;
    k.opcode = ctx->optype;
    k.khandle = h[0];
    k.khandle2 = h[1];
    // Both keys of a pair come from one request, so the same creation results serve for each.
    memcpy(k.khandle_gen_op_err, ctx->key_create_op_err, sizeof k.khandle_gen_op_err);
    memcpy(k.khandle2_gen_op_err, ctx->key_create_op_err, sizeof k.khandle2_gen_op_err);
    // No tombstone has run in this case. The list is set to unused entries before
    // generate_cleanup_err_info fills it from the creation results.
    for (op_error_state& e : k.khandle_ts_op_err) e = {kNodeUnused, 0};
    generate_cleanup_err_info(ctx->key_create_op_err, k.khandle_ts_op_err);
    if (h[1] != 0) {
      for (op_error_state& e : k.khandle2_ts_op_err) e = {kNodeUnused, 0};
      generate_cleanup_err_info(ctx->key_create_op_err, k.khandle2_ts_op_err);
    }
  }
  // A failed write is logged and nothing more; the script below still runs.
  if (dump_key_err_info_to_file(ctx->error_info_file, &info) != 0)
    DLOG_REFUSED_ERR("Failed to write critical error info to %s\n", ctx->error_info_file);
  run_critical_script(ctx);
}
