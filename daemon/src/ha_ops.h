// The cluster-operation engine: one application command (or one of the daemon's own requests)
// run as one operation over every server of the cluster, with one result per node, its time-out,
// the reaction to a lost server and one answer to the application. The operations themselves
// (login, logout, ...) bring five callbacks each (one row of the operation table).
//
// Also here: the cluster error state (per-node results of an application's recent requests, read
// back with the error-state query) and the critical-error handling of an inconsistent cluster.
//
// Operation contexts are named by ids from a 64-bit counter (never by address): the id travels in
// the header's op_ctx to servers and in the smart-card utility's requests, and a reply is accepted
// only while the context with that id is live.
//
// Locks, outermost first: op_lock (the list of live contexts), then one context's lock (held
// around every callback); inside a callback clust_srv_lock and a server's synclock may be taken.
// An application error context has a lock of its own (innermost).
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "daemon_srv.h"
#include "refusal_log.h"
#include "qyvd/daemon_utils.h"
#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_daemon_send.h"
#include "vorlin/wire_types.h"

struct ovlt_op_context;
struct app_err_ctx;

inline constexpr uint32_t kHaNodes = 32;
inline constexpr uint32_t kNodeUnused = 0xFFFFFFFFu;
inline constexpr uint64_t kInternalConn = ~uint64_t{0};
inline constexpr uint32_t kNoApp = 0xFFFFFFFFu;

enum op_gstate { OP_GSTATE_REQUEST = 10, OP_GSTATE_REPLY = 11, OP_GSTATE_ERROR = 12 };

// What every engine call carries: the header and body of a request or a reply, the server
// connection concerned, and the answer being built when held in a context.
struct op_common_data {
  qyv_msg_fixed header;
  uint8_t* buf;  // owned by the context when held there
  int32_t buf_len;
  connid server_conn;  // 0 for login, logout and internal requests
  uint32_t success_map;
  uint8_t critical_error;
  // A reply of the smart-card utility (not of a server).
  bool from_df_client;
  // The requesting connection's application and its error context, as they were when the
  // request was read (on the connection's own thread); kNoApp / null when it has none.
  uint32_t app_id;
  app_err_ctx* err_ctx;
  // Its outstanding requests, which a new context counts against (null: not counted).
  std::shared_ptr<app_counts> counts;
};

// The five callbacks of one operation (one row of the operation table). All are called with the
// context's lock held.
struct ha_op_row {
  void* (*create_priv)();
  int (*destroy_priv)(void* priv);
  // 0: destroy the context (after it has answered); n > 0: n more seconds; < 0: ask again later.
  int (*timeout)(ovlt_op_context* ctx);
  int (*server_close)(ovlt_op_context* ctx, server_data_t* server);
  // 0 done (replies may follow); -2 forward the request as usual; -1 failed (the engine answers
  // with what common_data holds); -3 refused, a login or logout is running (no answer).
  int (*handler)(ovlt_op_context* ctx, op_common_data* cdata);
};

struct ovlt_op_context {
  uint64_t id;
  uint16_t optype;
  int32_t reply_count;
  int32_t success_count;
  int32_t sent_count;
  op_error_state op_err[kHaNodes];
  op_error_state key_create_op_err[kHaNodes];
  // Nodes whose request was still outstanding when the operation timed out or their server was
  // lost: what they did with it is not known (bit per node id).
  uint32_t unanswered;
  char error_info_file[512];
  int32_t quorum;
  op_common_data common_data;
  // The requesting application's own header: its answer is built on it (its session handle and
  // request type go back, never a server's).
  qyv_msg_fixed req_header;
  struct timeval sync_time;  // on the engine's clock
  int32_t op_timeout;
  // The time-out the deadline is counted with, in milliseconds: the configured one of the
  // operation (op_timeout seconds when none is configured) plus every extension.
  int64_t op_timeout_ms;
  bool delay_timeout;
  uint64_t app_connid;
  uint32_t req_id;
  uint32_t app_id;
  app_err_ctx* err_ctx;
  uint32_t cmd_status;
  bool app_resp_sent;
  pthread_mutex_t lock;
  vorlin_list_head list;
  void* priv;
  const ha_op_row* row;
  uint32_t ref_count;
  bool to_be_freed;
  // Counts the context against the requesting connection and its process (their bounds of
  // outstanding requests) until it has answered; empty for the daemon's own operations.
  outstanding_claim claim;
  // Its place among the deadlines the time-out walk looks at (milliseconds on the engine's clock).
  long due_ms;
  bool due_listed;
  // The requester of the request that made it: its replies' lines are that requester's.
  refusal_log::requester_key who;
};

// ---------------------------------------------------------------------------------------------
// What the engine and the operations need of the daemon (connections, servers, applications and
// time), so that tests can run them against a fake cluster and a fake clock.

struct ha_io_ops {
  // The clock of time-outs (monotonic in the daemon).
  void (*now)(struct timeval* out);
  // Wall-clock microseconds (names of critical-error files).
  uint64_t (*wall_us)();
  // The end-to-end session handle of a server connection; false when it has no channel.
  bool (*e2e_handle)(connid conn, uint32_t* handle);
  // Encrypts and sends a request the daemon built (header, then in_len body bytes) on a server
  // connection's end-to-end channel; 0 or an error code.
  uint32_t (*e2e_send)(connid conn, const qyv_msg_fixed& h, const uint8_t* body, uint32_t len, uint32_t handle);
  // Writes bytes on a connection as they are (a management connection, the smart-card utility).
  bool (*plain_send)(connid conn, const uint8_t* data, size_t len);
  // Whether an application connection is open, and writing an answer to it.
  bool (*app_open)(connid conn);
  bool (*app_send)(connid conn, const uint8_t* data, size_t len);
  // The server record of a server connection (null when none).
  server_data_t* (*server_of_conn)(connid conn);
  // The data-path connection of a server that the calling worker thread owns, else another one
  // of its data-path connections; 0 when it has none.
  connid (*worker_conn)(server_data_t* server);
};
// Installs another set (tests); null restores the daemon's own.
void set_ha_io(const ha_io_ops* ops);
const ha_io_ops& ha_io();

// ---------------------------------------------------------------------------------------------
// Entry points

// The single entry of the three phases; the header's op_ctx names the context (and is set to a
// new context's id for a request). 0 handled, -2 not a cluster operation (or forward as usual),
// -1 failed (a request that could not even get a context has been answered). A reply or an error
// that the engine read tells the creation gate that the operation's creation on that server was
// answered, before the operation may go; any other leaves the creation open there.
int ovlt_op_context_sm_handler(qyv_msg_fixed* header, op_common_data* cdata, int gstate);
// One pass of the time-out scan (every tick of the daemon's timer): answered contexts are
// destroyed and every expired context is handled (one whose clean-up is still running waits for
// a later tick). Always 0.
int handle_ha_ops_timeout();
// A server is gone: every operation waiting for its reply is told once.
void cleanup_ha_ops_to_server(server_data_t* server);
// Destroys every context (daemon shutdown).
void cleanup_ha_ops_list();
// The context's start (sync_time) or time-out changed: its deadline moves with it (caller holds
// the context's lock).
void reschedule_op_context(ovlt_op_context* ctx);
// Number of live contexts (tests, benchmarks and logs).
size_t ha_ops_count();
// Whether any operation context is listed, running or waiting to be freed (the time-out walk then
// looks at every tick).
bool ha_ops_listed();

// Whether the daemon runs this command over the whole cluster (management commands 9, 13, 14,
// 15, 18, 21, 23, 25, 27, 45, 69, 130, 155, 191, 205, 218, 219, 220, 222, 226, 241).
bool is_daemon_ha_op(uint8_t msg_type, uint16_t opcode);
bool is_key_create_opcode(uint16_t opcode);
uint32_t get_ha_op_timeout(uint16_t opcode);
// The seconds an operation is given past its own time-out before it is expired.
inline constexpr int64_t kHaOpGraceSeconds = 300;
// The time-out an operation of this opcode answers at, in milliseconds: the configured one
// ("cluster_op_timeout_ms", "key_pair_op_timeout_ms"), else get_ha_op_timeout's seconds plus
// kHaOpGraceSeconds.
int64_t ha_op_timeout_ms(uint16_t opcode);
// Installs an extra row for one opcode (tests); null removes it.
void set_ha_op_row_for_tests(uint16_t opcode, const ha_op_row* row);

// ---------------------------------------------------------------------------------------------
// Context management (for the operations)

ovlt_op_context* create_op_context(uint16_t opcode);
int init_private_data(ovlt_op_context* ctx, uint16_t opcode);
// The caller holds op_lock.
void destroy_op_context(ovlt_op_context* ctx, bool force_del);
// The live context with this id, referenced (drop with dec_op_ctx_ref_count); null when none.
ovlt_op_context* is_op_ctx_valid(uint64_t id);
void dec_op_ctx_ref_count(ovlt_op_context* ctx);
// Answers the application from common_data (caller holds the context lock). 0 or -1.
int send_status_to_app(ovlt_op_context* ctx);
// Answers another application with this operation's answer (its own header, request id and error
// context); used for the logins that waited for this one. Caller holds the context lock.
int send_status_to_other_app(ovlt_op_context* ctx, connid conn, const qyv_msg_fixed& base, uint32_t app_id,
                             app_err_ctx* err_ctx);
// The answer becomes a standard one: a 16-byte response header carrying `response` big-endian.
void create_std_response_for_ha_ctx(ovlt_op_context* ctx, uint32_t response);
bool min_srv_available_for_command(ovlt_op_context* ctx);
int num_servers_to_send();
void set_ctx_quoram(ovlt_op_context* ctx);
bool update_op_reply_count(ovlt_op_context* ctx);
int update_op_common_data_no_lock(ovlt_op_context* ctx, const op_common_data* cdata);
int update_op_common_data(ovlt_op_context* ctx, const op_common_data* cdata);
void update_common_header(ovlt_op_context* ctx, const op_common_data* cdata);
void update_common_buf_ptr_nolock(ovlt_op_context* ctx, uint8_t* buf, int32_t len);
void update_common_buf_ptr(ovlt_op_context* ctx, uint8_t* buf, int32_t len);
// Records a node's result (node ids outside 0..31 are ignored).
void set_node_result(ovlt_op_context* ctx, uint32_t nodeid, uint32_t rc);

// ---------------------------------------------------------------------------------------------
// Cluster error state

struct req_id_entry {
  int32_t err_ctx_idx;
  uint64_t req_id;
  op_error_state op_err[kHaNodes];
};

// The last 16 per-node result sets of one application, by request id.
struct app_err_ctx {
  pthread_mutex_t lock;
  req_id_entry req_err[16];
  int32_t next_free_idx;
};
// One per application id; bound to the application's owning connection at initialisation.
extern app_err_ctx global_app_err_ctx[1024];
app_err_ctx* app_err_ctx_of(uint32_t app_id);

// The node's entry by the server's state: 0x40000057 LOGIN_FALSE, 0x30000085 DISCONNECTED,
// 0x40000058 any other state but LOGIN_TRUE (caller holds the server's synclock).
void set_op_ctx_error(ovlt_op_context* ctx, server_data_t* server);
// Summary after a time-out (1) or a lost server (other): outstanding nodes time out (1), the status
// is 0 with any success, else 0x30000082 (1) or 0x30000080.
void set_ha_error_status(ovlt_op_context* ctx, int error_type);
void set_ha_common_error_status(ovlt_op_context* ctx);
// 0, or 128 without an error context.
uint32_t update_app_error_state(app_err_ctx* ec, uint32_t app_id, const op_error_state* op_err, uint32_t req_id);
// 0 with the 32 entries, 173 without an error context, 0x40000047 when no set has the request id.
uint32_t get_app_error_state(app_err_ctx* ec, op_error_state* out, uint32_t req_id);
void clear_cluster_error(app_err_ctx* ec, uint32_t req_id);
// After a login or logout answered by the daemon itself: one entry per server by its state.
void update_cluster_error(app_err_ctx* ec, uint32_t app_id, uint32_t req_id, uint32_t respcode_be, uint16_t opcode);
// The 256-byte form of 32 entries (little-endian {node, rc}), as the error-state query answers.
void encode_op_errors(const op_error_state* op_err, uint8_t out[256]);

// Critical-error handling (run after the answer when common_data.critical_error is set).
int handle_critical_error(ovlt_op_context* ctx);
struct error_info_msg;
void reset_login_non_critical_servers(ovlt_op_context* ctx, error_info_msg* msg);
void send_error_to_server(const error_info_msg* msg);
void run_critical_script(ovlt_op_context* ctx);
// The 280-byte wire form of an error_info_msg (little-endian).
inline constexpr size_t kErrorInfoMsgSize = 280;
inline constexpr uint8_t D2S_KEY_OP_ERR = 18;
void encode_error_info_msg(const error_info_msg& msg, uint8_t out[kErrorInfoMsgSize]);

// ---------------------------------------------------------------------------------------------
// Key replication and tombstoning (the key operations' shared routines; all run under the
// operation's context lock unless said otherwise)

// Session-key flag of a 64-bit key handle: the key lives on one server only.
inline constexpr uint64_t kSessionKeyBit = 0x20000;
// The masked form of one key is held in a buffer of this size.
inline constexpr uint32_t kKdataSize = 5120;

enum key_op_state : uint32_t {
  KEY_OP_STATE_REQUEST = 0,
  KEY_OP_STATE_REPLY = 1,
  KEY_OP_STATE_KDATA_REPLY = 2,
  KEY_OP_STATE_KDATA1_REPLY = 3,
  KEY_OP_STATE_SYNC_REPLY = 4,
  KEY_OP_STATE_FINISHED = 5,
};

// One key under replication.
struct key_data {
  uint64_t khandle;  // with the session-key bit for a session key
  uint8_t* kdata;    // kKdataSize bytes while its masked form is held
  uint32_t kdata_len;
  uint32_t sync_map;  // bit n: the key is known to exist on node n
};

// Private record of a one-key operation (creation, modification, tombstone begin with it).
struct key_gen_data {
  key_op_state state;
  key_data key;
};

// Private record of a key-pair generation: the public key, then the private key.
struct key_pair_gen_data {
  key_op_state state;
  key_data key[2];
  uint8_t num_key_to_server[kHaNodes];  // inserts still outstanding per node
  uint32_t keypair_response[kHaNodes];  // a node's first insert status while its second is due
};

// Daemon-to-server messages on a server's management connection.
enum D2S_opcodes : uint8_t {
  D2S_KEY_ADDITION = 4,
  D2S_KEYPAIR_ADDITION = 5,
  D2S_KEY_DELETION = 6,
  D2S_KEY_TOMBSTONE = 7,
  D2S_KEY_ROLLBACK = 8,
  D2S_KEY_MODIFY = 9,
  D2S_KEY_OP_DONE = 19,
};
// The key push record (little-endian): two handles, 32 node slots, the key state, 7 reserved.
inline constexpr size_t kKeyInfoSize = 152;
struct qyv_d2s_key_info {
  uint64_t key_handle[2];
  uint32_t sync_nodes[32];
  uint8_t key_state;
};
void encode_key_info(const qyv_d2s_key_info& k, uint8_t out[kKeyInfoSize]);

uint8_t key_opcode_to_type(uint16_t opcode);
uint8_t key_opcode_to_state(uint16_t opcode);
// The key handles of the operation (a pair's two, else one and 0) and its sync map.
void get_key_handle_from_priv(ovlt_op_context* ctx, uint64_t handles[2], uint32_t* sync_map);
int send_key_push_to_cluster(ovlt_op_context* ctx);
int send_key_push_to_selected_servers(uint64_t khandle, uint32_t sync_map, uint16_t opcode);
// The server record of a node id (null when none).
server_data_t* get_server_from_nodeid(uint32_t nodeid);
bool more_servers_to_send(ovlt_op_context* ctx);
// 0 request sent; 1 failed with *resp set.
int extract_kdata_from_server(ovlt_op_context* ctx, key_data* key, uint32_t* resp);
int insert_key_on_server(ovlt_op_context* ctx, server_data_t* server, key_data* key, uint32_t* resp);
// Number of servers the insert went to.
int insert_key_on_cluster(ovlt_op_context* ctx, key_data* key, uint8_t* counters);
int tombstone_key_on_server(ovlt_op_context* ctx, server_data_t* server, uint32_t* resp);
bool send_ts_on_server(ovlt_op_context* ctx, server_data_t* server);
int send_ts_for_min_srv_cleanup(ovlt_op_context* ctx);
int tombstone_key_on_cluster(ovlt_op_context* ctx);
// Starts the clean-up tombstone of one key (no locks held by the caller). True when started.
bool tombstone_key_on_all_servers(ovlt_op_context* ctx, uint64_t khandle);
void generate_cleanup_err_info(const op_error_state* gen, op_error_state* ts);
// Run first by send_status_to_app for key-creating opcodes (context lock held).
void check_min_srv_success_after_gen(ovlt_op_context* ctx);
void print_key_cmd_status(ovlt_op_context* ctx, const uint64_t handles[2]);
// Tells a server that an operation is done: the header becomes a header-only message 19.
void update_key_op_done_toserver(qyv_msg_fixed* header, connid conn);
int create_resp_buf_with_size(op_common_data* cdata, uint32_t size);
void adjust_opctx_err_for_session_keys(ovlt_op_context* ctx, uint32_t nodeid);

// Builds a request of the daemon's own with `build` (the channel's session handle, a qyv_inf of
// kind RET_PTR) and sends it end to end on the server's worker connection, named by this context.
// 0 sent, else 1 with *resp set.
using ha_request_builder = std::function<uint32_t(uint32_t session, qyv_inf* inf)>;
int ha_send_to_server(ovlt_op_context* ctx, server_data_t* server, uint32_t* resp, const ha_request_builder& build);
// The same for a request of the daemon's own outside any operation: op_ctx 0, and the header's
// pending_req and app_sess_handle as given (its answer names them).
int ha_send_own_request(server_data_t* server, uint32_t* resp, uint64_t pending_req, uint32_t app_sess_handle,
                        const ha_request_builder& build);
// Sends to every logged-in server in list order a request built for it (`build` is given the
// server's node id); the node's result becomes RET_SENT_TO_SERVER, or RET_CLUSTER_OPERATION_FAIL
// when it could not be sent, and servers not logged in get their not-ready result. Returns the
// number sent. The nodes of `avoid` (those that may still hold a key the cluster deleted, which
// the request names) are not sent it: their result is RET_TOMBSTONED, as they would answer once
// they have the tombstone.
using ha_node_request_builder = std::function<uint32_t(uint32_t node, uint32_t session, qyv_inf* inf)>;
int ha_send_to_logged_in_servers(ovlt_op_context* ctx, const ha_node_request_builder& build, uint32_t avoid = 0);
// The node id and zone of a server connection's server (kNodeUnused when none).
uint32_t ha_node_of_conn(connid conn, uint32_t* zone);

// The pending-tombstone list of failed creations (pending_ts_lock).
struct pending_key_tombstone {
  vorlin_list_head list;
  uint64_t khandle;
  uint64_t second_khandle;
  op_error_state key_gen_op_err[kHaNodes];
  uint64_t app_connid;
  uint32_t req_id;
  bool op_completed;
  op_error_state key_ts_op_err[kHaNodes];
  uint16_t gen_opcode;
  // The creation's nodes that never answered it (the creating context's `unanswered`).
  uint32_t unanswered;
  // The creating application's request header and error context: its deferred answer is built
  // on them.
  qyv_msg_fixed app_header;
  uint32_t app_id;
  app_err_ctx* err_ctx;
};
extern pthread_mutex_t pending_ts_lock;
// The caller holds pending_ts_lock.
bool add_key_to_pending_ts_list(ovlt_op_context* ctx, uint64_t khandle, uint64_t second);
void remove_key_from_pending_ts_list(uint64_t khandle);
pending_key_tombstone* get_pending_ts_key(uint64_t khandle);

// Tombstones a server missed: a key the cluster deleted (or a creation's clean-up removed) that a
// node did not confirm is remembered by its object number, with the nodes that still hold it.
// No request on such a key is routed to those nodes; the tombstone is sent to a node again as
// soon as it is logged in after being away, and every "tombstone_retry_ms" while it refuses it,
// until the node confirms it (or answers that it has no such object).
void remember_tombstone(uint64_t khandle, uint32_t node);
// The answer of a tombstone sent again: `reached` (done, or nothing to do there) forgets the node,
// unless the node answered "no such object" (`absent`) while its answer to the key's creation is
// still awaited (expect_late_answers), or that answer came while this tombstone was on its way.
void remembered_tombstone_done(uint64_t khandle, uint32_t node, bool reached, bool absent = false);
// A creation (context `ctx_id`) of the key ended before `nodes` answered it, and is cleaned up:
// each of them may still run it later. Until a node's answer comes (late_answer) or the node is
// seen away, a tombstone it finds nothing for does not forget it; when the answer comes, the
// tombstone is sent to it once more, so that a key made late is tombstoned there too. At most
// 4,096 creations are watched (past that the oldest is given up).
void expect_late_answers(uint64_t ctx_id, uint64_t khandle, uint32_t nodes);
// An answer (reply or error) to context `ctx_id` from the server on `server_conn`, however late;
// cheap when no creation is watched.
void late_answer(uint64_t ctx_id, connid server_conn);
// The nodes (bit per node id) that may still hold the key; 0 when none.
uint32_t remembered_tombstone_nodes(uint64_t khandle);
size_t remembered_tombstones();
void clear_remembered_tombstones();
// Sends those that are due (the time-out scan, every tick).
void send_remembered_tombstones();
// Starts a tombstone of the key on that node alone, as the daemon's own operation (key_ha_ops);
// false when it could not be sent.
bool start_missed_tombstone(uint64_t khandle, uint32_t node);
size_t pending_ts_count();
void clear_pending_ts_list();

// The command data behind a request body's request buffer and descriptors (the whole body for
// opcodes 18 and 21); *len shortened to it. Null when it has none.
const uint8_t* get_message_from_packet(const uint8_t* body, size_t* len, uint16_t opcode, int* hdr_len);
