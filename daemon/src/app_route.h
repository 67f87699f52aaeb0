// The application side of the daemon on the event layer: application connections, routing of
// application requests to a server, the pending requests of each server and the delivery of
// server replies back to the application that asked.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "command_table.h"
#include "daemon_srv.h"
#include "refusal_log.h"
#include "rsrc_tracker.h"

// A request that waited in the creation gate (creation_gate.h), routed again on its connection's
// thread as if it had just come; `again` is its number in the gate.
void route_again(connid client, app_data* ad, uint8_t* msg, size_t len, uint64_t again);
// A request that waited for a server's answer is refused with `code` (on its connection's thread).
void refuse_waiting_request(connid client, const uint8_t* msg, size_t len, uint32_t code);
// The daemon's question to a server whether object number `number` is one of its token objects
// (a search for token objects from that number on, one handle), on the calling event thread's
// data-path connection `conn` to it (the thread that owns it: its records go out in order); the
// reply carries `query_id` in its pending field. 0 sent, -1 not.
int daemon_send_token_query(connid conn, uint64_t number, uint64_t query_id);

// Callbacks of application connections on the event layer.
void* app_newconn(connid conn);
void app_connevcb(connid conn, evbuffer* input, const uint8_t* header);
void app_closeconn(connid conn, DisconnectionStatus status);

// The data-path connection of a server that belongs to event thread `workerid` (0 with an error
// line when there is none), and any of its data-path connections (0 when it has none).
connid get_worker_connid_for_server(server_data_t* s, int workerid);
connid any_worker_connid(server_data_t* s);

// Reports the version record of every initialised application to every server, once per
// configured interval (the first call reports).
void send_sdk_version_for_all_apps(const struct timeval* now);
// Microseconds until the reports above are next due (0 before the first).
long sdk_version_next_us(const struct timeval* now);

// Open application connections.
uint64_t daemon_app_count();

// Routes one complete application message (header with inconnid set, then the body) to a server,
// or answers the application with an error. Never reports success for work it did not do.
void send_to_server(connid client, app_data* ad, uint8_t* msg, size_t len);

// Delivers a reply that a cluster operation passed on to the application its header names (the
// application's own session handle restored from the header).
void daemon_deliver_ha_reply(const qyv_msg_fixed& reply, const uint8_t* data, uint32_t len);

// What an allocation's answer does besides: `settled`, the context was made with a key or from a
// base context and stays on its server; `moves_gen` (0: none), the allocation is the daemon's own,
// moving the application's context `moves_ctx` (that record generation) to this server before the
// request waiting for it goes there.
struct ctx_allocation {
  bool settled = false;
  uint16_t moves_ctx = 0;
  uint64_t moves_gen = 0;
};
// Pending requests (one per request forwarded on behalf of an application). The per-server counts
// of outstanding cryptographic requests and session-key generations count these entries. The id written into
// the forwarded header's pending_req is a process-wide counter, never an address.
struct pending_req_info {
  qyv_msg_fixed header;  // the request's header as forwarded (inconnid = application connection)
  connid server_conn;    // data-path connection the request was written to
  uint64_t key_handle;
  struct timespec rcv_time;  // when it was recorded (monotonic)
  // An allocation of a context: its reply gives the application the context (or the daemon frees
  // it on the server when it cannot). Kept when the application's connection closes first.
  bool allocates_context;
  ctx_allocation alloc;
  // The requester that sent it: the reply's lines are its.
  refusal_log::requester_key who;
};
// Records a request forwarded on `server_conn` of `server`; writes its id into header->pending_req.
// The record counts against the requesting connection's `counts` (and its process's) while it
// lives, and so does the context `hold` (taken over) that the request works in. False when it
// is not recorded (the request is still sent): a cluster operation's request (op_ctx) or the daemon's
// own, which their operation or the daemon waits for, or one no record could be made for.
bool enqPendingReq(server_data_t* server, connid server_conn, qyv_msg_fixed* header, uint64_t key_handle,
                   std::shared_ptr<app_counts> counts = nullptr, bool allocates_context = false,
                   ctx_hold* hold = nullptr, const ctx_allocation& alloc = {});
// Removes the record of a reply's pending_req; false when the server has none with that id.
// `replied`: a reply (other than an overload) arrived, which also refreshes the server's
// cryptographic reply time and balancing priority.
bool deqPendingReq(server_data_t* server, uint64_t id, pending_req_info* out, bool replied = false);
// Session-key generation: message type 86, a key-creating command, unless the flags byte has
// bit 0 set and bit 1 clear.
bool is_session_key_gen_cmd(const qyv_msg_fixed& h);
// The type of quorum token a request needs on its key: 6 (manage) for the key-management opcodes
// 18, 21, 27, 30, 226 and 227, else 5 (use).
uint16_t get_mxn_type(const qyv_msg_fixed& h);
// A triple-DES encryption or decryption (message type 87, symmetric cipher command 0x0E with
// operation 4 or 5 in bits 8-11).
bool is_3des_key_operation(const qyv_msg_fixed& h);
// An answer that starts a triple-DES key-usage mitigation (enable_3des_key_reuse, type 87,
// status 153).
bool allow_3des_key_mitigation(const qyv_msg_fixed& h);
// Wrapping (a command routed to one node) needs one server for both keys: 0 with the required
// node in nodes[0] (-1: any) or the candidate list, else the refusal code (198, or 0x40000055
// when no one server holds both keys' approvals or both session keys). The first form plans the
// request itself (173 when it does not read as its row says).
uint32_t is_op_possible_on_single_node(const qyv_msg_fixed& h, const uint8_t* body, size_t body_len, int* nodes);
uint32_t single_node_for(const qyv_msg_fixed& h, const request_plan& plan, int* nodes);

// The session-key rule on the key positions of a planned request, in two steps. Own session keys
// the request names pin it to the server that holds them: 0, with that node in *node and the key
// in *key (unchanged when it names none); 0x40000055 for own keys on two servers. Then every key
// position, by its number, against the session keys of the server the request goes to (node -1:
// of every server): another application's session key there, or one whose delete is under way,
// refuses the request with 198. `judged` (null, or room for kMaxKeyPositions) marks each position
// the rule looked at.
uint32_t own_session_keys(uint32_t session, const command_keys& keys, int* node, uint64_t* key);
uint32_t foreign_session_keys(uint32_t session, const command_keys& keys, int node, bool* judged);
// The context a planned request names, for the sender's session: none (a command without one, an
// allocation from no base context; *node -1), or one of the session's application's own, given
// by the daemon's number for it: its server in *node and the server's handle in *actual. False for
// any other number: the request is refused, never sent.
bool own_context(uint32_t session, const request_plan& plan, int* node, uint64_t* actual);
// Contexts one application may hold (each process at most `max_contexts_per_process`, each
// account at most `max_contexts_per_uid`); an
// allocation past it is freed on its server and answered with 0xAB (maximum objects reached).
constexpr uint32_t kMaxContextsPerApp = 256;
// The daemon's own release of a context on its server's management connection (the tracker's
// context sender, for an application that closes, and for an allocation no application can take):
// 0 sent, -1 not.
int daemon_send_ctx_free(uint32_t node_id, uint64_t actual_ctx_id, uint64_t app_conn, uint32_t req_id);
size_t pending_req_count(server_data_t* server);
// Counts a request as outstanding on its server (cryptographic requests and session-key
// generation; the slow-server check reads the counts), and takes the count back.
void update_server_pending_cmd_stats(const qyv_msg_fixed& h, server_data_t* s);
void reset_server_pending_cmd_stats(const qyv_msg_fixed& h, server_data_t* s, bool refresh);
// The server still has a cryptographic request (type 87) or a delete (86/17) of the session key
// pending.
bool check_pending_queue_ntx_or_del_key_op(server_data_t* server, uint64_t key_handle);
// A copy of a pending record without removing it; false when the server has none with that id.
bool peekPendingReq(server_data_t* server, uint64_t id, pending_req_info* out);
// The daemon's own delete of a session key on its server's management connection (the tracker's
// delete sender): 0 sent, -1 failed, -2 server idle or hung.
int daemon_send_key_delete(uint32_t node_id, uint64_t key_handle);
// Writes a triple-DES mitigation request as it is on the server's management connection.
bool daemon_send_3des_key_usage_miti(server_data_t* server, const uint8_t* msg, size_t len);
// Outstanding requests one application connection may have; past it the daemon answers with the
// overload status.
constexpr uint32_t kMaxOutstandingPerApp = 256;

// A server's management connection closed: every request still pending on the server is answered
// (0x30000088, or 0 for a destroy-object request carrying a key handle) and forgotten.
void cleanup_reg_ops_to_server(server_data_t* server);
// A data-path connection closed: the requests written to it can no longer be answered on it.
void cleanup_reg_ops_on_conn(server_data_t* server, connid server_conn);
// An application connection closed: its pending requests are forgotten (their replies dropped),
// but for its allocations of contexts, whose replies free what the servers allocated.
void remove_app_pending_cache(connid client);

// Parked user listings: with a connection id, whether it has one parked; with 0, replay them all
// (istimeout 0: a server became usable) or answer those parked 60 s or more with 0x40000040
// (istimeout 1). Connections that closed are dropped silently.
int is_connid_exist_or_send_responses(connid conn, int istimeout);
// Whether any user listing is parked (the periodic work then looks at every tick).
bool list_users_parked();
