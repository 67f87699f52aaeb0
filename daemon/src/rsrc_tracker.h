// Resource tracker: the daemon's record of what each local application holds (application
// entry and login state, open sessions, contexts, session keys), the identifier lists, and the
// application table the daemon's own answers use.
//
// Lock order, outermost first: an application slot lock (at most one at a time), a session slot
// lock, the identifier list locks (innermost).
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>

#include "avl_tree.h"

constexpr uint16_t MAX_APPS = 1024;
constexpr uint16_t MAX_SESSIONS = 1024;
constexpr uint16_t MAX_CTX = 32000;
constexpr uint32_t MAX_NODES = 32;

struct list_details_t {
  uint16_t head;
  uint16_t tail;
  uint16_t size;
  pthread_mutex_t lock;
};

enum app_state { OPEN = 0, LOGIN_RESP_WAITING = 1, LOGGED_IN = 2 };

struct app_rsrc_t {
  app_state state;
  node* session_tree;
  node* key_tree;
  node* ctx_tree;
  uint32_t ctx_count;  // records in ctx_tree
};

struct app_list_t {
  app_rsrc_t* rsrc;
  pthread_mutex_t lock;
};

struct session_rsrc_t {
  node nd;
  uint16_t app_id;
  struct timespec created_time;
};

struct session_list_t {
  session_rsrc_t* rsrc;
  pthread_mutex_t lock;
};

// The process an application's context counts against (its id and start time; 0 and 0: none),
// and its account (static_cast<uid_t>(-1) when not known: every such process shares one count).
struct ctx_owner {
  pid_t pid;
  uint64_t start;
  uid_t uid = static_cast<uid_t>(-1);
};

struct ctx_rsrc_t {
  node nd;
  uint32_t node_id;
  uint64_t actual_ctx_id;
  ctx_owner owner;
  uint32_t held;  // requests forwarded in it and not yet answered (ctx_hold)
  uint64_t gen;   // tells this record from a later one under the same id
  bool used;      // a request has worked in it (or it was made with a key or from a base): it stays
  bool moving;    // being allocated again on another server (settle_ctx)
};

// Session keys of an application; sess_id 0 in records of the delete queue. The node key is the
// key's slot (session_key_slot).
struct key_rsrc_t {
  node nd;
  uint32_t node_id;
  uint16_t sess_id;
};

// A server finds an object by its number, the low 27 bits of its handle (bits 27-31 only select
// the server a sender addresses), and numbers are unique only on one server: a session key is
// known by its number and the node that holds it. Its slot orders the keys by number, the node in
// the low 5 bits, so that the keys of one number on every node sit side by side.
inline constexpr uint64_t kObjectNumberMask = 0x7FFFFFF;
inline constexpr uint64_t kSessionKeyFlag = 0x20000;
inline uint64_t session_key_slot(uint64_t key_handle, uint32_t node_id) {
  return ((key_handle & kObjectNumberMask) | kSessionKeyFlag) << 5 | (node_id & (MAX_NODES - 1));
}
// The handle (object number with the session flag) and the node of a slot.
inline uint64_t session_key_of_slot(uint64_t slot) { return slot >> 5; }
inline uint32_t node_of_slot(uint64_t slot) { return static_cast<uint32_t>(slot & (MAX_NODES - 1)); }

// Identifier lists (exposed for tests).
extern uint16_t free_app_ids[MAX_APPS];
extern uint16_t free_session_ids[MAX_SESSIONS];
extern uint16_t free_ctx_ids[MAX_CTX];
extern list_details_t app_ids_list_details;
extern list_details_t session_ids_list_details;
extern list_details_t ctx_ids_list_details;
extern app_list_t app_list[MAX_APPS];
extern session_list_t session_list[MAX_SESSIONS];

int get_id_from_list(uint16_t* list, list_details_t* details, uint16_t* id);
int add_id_to_list(uint16_t* list, list_details_t* details, uint16_t id);

int init_rsrc();
void rsrcs_flush();

// Applications.
int create_app(uint16_t* app_id);
int release_app_id(uint16_t app_id);
int app_init(uint32_t app_id);
bool is_app_id_active(uint32_t app_id);
bool does_app_contains_multiple_sessions(uint32_t app_id);
bool session_get_set_login_progress(uint32_t app_id, bool get);
int session_mark_privilege_app_sessions(uint32_t app_id);
int session_unmark_privilege_app_sessions(uint32_t app_id);
bool is_sess_privileged(uint32_t session_id, int appid);
// Application that owns a session index (through the session slot); -1 when the slot is free.
int get_session_app_id(uint32_t session_id);

// Sessions.
int create_session(uint16_t* sess_id);
int release_session_id(uint16_t sess_id);
int open_session(uint32_t app_id, uint32_t sess_id);
bool is_sess_valid(uint32_t session_id);
session_list_t* get_session_list_entry(uint32_t sess_id);
int close_and_free_session(uint32_t session_id);
int close_all_sessions(uint32_t app_id);

// Contexts. The free-context command on the HSM is sent through a hook installed by the server
// side; without one a context is removed from the tracker and the failure is logged.
using ctx_free_sender = int (*)(uint32_t node_id, uint64_t actual_ctx_id, uint64_t connid, uint32_t req_id);
void set_ctx_free_sender(ctx_free_sender fn);
int new_ctx(uint32_t session_id, uint64_t actual_ctx_id, uint32_t node_id, uint16_t* ctx_id_out);
bool get_ctx_server(uint16_t ctx_id, uint32_t session_id, uint32_t* node_id, uint64_t* actual_ctx_id);
int delete_ctx(uint16_t ctx_id, uint32_t session_id, uint64_t connid, uint32_t req_id);
// Records a context that server `node_id` allocated (its handle `actual_ctx_id`) at the request of
// session `session_id`, for that session's application, while the session is the one that asked:
// opened no later than `asked`. At most `max_per_app` contexts per application,
// `max_per_process` per process (`owner`) and `max_per_uid` per account, across its processes. The daemon's id of the context in *ctx_id_out. 0, or -1
// when nothing was recorded.
int new_ctx_for_request(uint32_t session_id, const struct timespec* asked, uint64_t actual_ctx_id,
                        uint32_t node_id, ctx_owner owner, uint32_t max_per_app, uint32_t max_per_process,
                        uint16_t* ctx_id_out, uint32_t max_per_uid = UINT32_MAX);
// Takes a context that is being freed out of the session's application's record (nothing is sent):
// its server and handle. false when the application has no context of that id, or when a request
// forwarded in it is not answered yet or it is being moved (then *held, when given, is true and
// the record stays).
bool take_ctx(uint16_t ctx_id, uint32_t session_id, uint32_t* node_id, uint64_t* actual_ctx_id,
              bool* held = nullptr);
// A request forwarded in one of an application's contexts holds the context until the daemon has
// its answer or gives up on it: the application's release of a held context is refused, for its
// server could run the request after the release, in whatever it makes of that handle next. A
// context whose application goes while it is held is freed on its server when the last hold ends.
class ctx_hold {
 public:
  ctx_hold() = default;
  ctx_hold(ctx_hold&& o) noexcept : app_(o.app_), id_(o.id_), gen_(o.gen_) { o.id_ = 0; }
  ctx_hold& operator=(ctx_hold&& o) noexcept {
    if (this != &o) {
      end();
      app_ = o.app_, id_ = o.id_, gen_ = o.gen_;
      o.id_ = 0;
    }
    return *this;
  }
  ctx_hold(const ctx_hold&) = delete;
  ctx_hold& operator=(const ctx_hold&) = delete;
  ~ctx_hold() { end(); }
  // Holds context `ctx_id` of the session's application; false when it has none of that id.
  bool take(uint16_t ctx_id, uint32_t session_id);
  void end();
  explicit operator bool() const { return id_ != 0; }

 private:
  uint32_t app_ = 0;
  uint16_t id_ = 0;
  uint64_t gen_ = 0;
};
// A context allocated without a key or a base holds nothing yet: it goes to the server of the
// first session key worked in it. Judges a request in context `ctx_id` whose own session keys are
// on `key_node` (-1: it names none): `settled` when the context stays where it is (it is used from
// now on, and a later key elsewhere is refused); `move` when the context is unused and on another
// server (it is marked moving, with its record's generation in *gen: the caller allocates one on
// `key_node` and ends with finish_ctx_move or abort_ctx_move); `busy` while it is being moved;
// `gone` when the application has no context of that id.
enum class ctx_first_use { settled, move, busy, gone };
ctx_first_use settle_ctx(uint16_t ctx_id, uint32_t session_id, int key_node, uint64_t* gen);
// The context moved: server `node_id` allocated `actual_ctx_id` for it; the old server and handle,
// to be freed, in *old_node and *old_actual. False when the record is gone or is a later one: the
// new allocation is then the caller's to free.
bool finish_ctx_move(uint16_t ctx_id, uint32_t session_id, uint64_t gen, uint32_t node_id, uint64_t actual_ctx_id,
                     uint32_t* old_node, uint64_t* old_actual);
// The move failed: the context stays where it is, unused.
void abort_ctx_move(uint16_t ctx_id, uint32_t session_id, uint64_t gen);
// Contexts recorded for an application, and for a process across its applications.
uint32_t app_ctx_count(uint32_t app_id);
uint32_t process_ctx_count(ctx_owner owner);
uint32_t uid_ctx_count(uid_t uid);

// Clean-ups.
int clear_session_rsrcs(uint32_t app_id, uint32_t sess_index);
int clear_app_rsrcs(uint32_t app_id, bool del_from_hsm);
int close_app_complete(uint32_t app_id, bool del_from_hsm);
int delete_server_rsrcs(uint32_t node_id);

// ---------------------------------------------------------------------------------------------
// Session keys (bit 0x20000 of a key handle): where each lives, which application owns it, and
// the queue of keys to be deleted on their servers.

// Handles below are judged by object number only (session_key_slot); node ids are 0 to 31.
int new_sesskey(uint32_t session_id, uint64_t key_handle, uint32_t node_id);
int insert_sess_key_to_global_tree(uint64_t key_handle, uint32_t sess_handle, uint32_t node_id);
// On any node: 1: a key of the session's application (its node in *node_id); 4: the
// application's own key whose delete is under way; 2: another application's key (or one the
// daemon is deleting); 0: none.
int is_session_key(uint64_t key_handle, uint32_t session_id, uint32_t* node_id);
// The same on one node: what the number names on the server a request goes to.
int is_session_key_on_node(uint64_t key_handle, uint32_t session_id, uint32_t node_id);
int delete_session_key_from_app_tree(uint16_t app_id, uint64_t key_handle, uint32_t node_id);
int clear_sess_key(uint64_t key_handle, uint32_t node_id, uint32_t session_id, int appid);
// The application's delete of its key was sent at *req_time (connid all ones: the daemon's own).
void update_session_key_to_delete(uint64_t key_handle, uint32_t node_id, uint64_t connid,
                                  const struct timespec* req_time);
// Queues the session keys among two handles of a creation whose application has gone.
int add_keys_to_client_del_list(uint32_t node_id, uint64_t* khandle);
// Sends the daemon's own deletes: at most 10 per call, at most 100 outstanding per server.
void send_pending_key_deletes();
// Whether session-key deletions are queued (the periodic work then looks at every tick).
bool key_deletes_queued();
// The answer to a delete (status of the reply). Daemon's own: key from the header's pending_req.
// An application's: the key and the request's receive time from its pending record.
void handle_sess_key_del_response(const struct qyv_msg_fixed* header, uint32_t node_id, uint64_t key_handle,
                                  const struct timespec* req_time);
// Drops every trace of the keys on a node (-1: all nodes, as when the cluster login ends).
void clear_sess_key_delete_rsrcs(int nodeid);
// Sends one daemon delete of a session key on its server's management connection: 0 sent, -1
// failed, -2 server temporarily unusable. Installed by the server side.
using key_del_sender = int (*)(uint32_t node_id, uint64_t key_handle);
void set_key_del_sender(key_del_sender fn);
// Tests and logs: queued keys, global records, outstanding deletes of a node.
size_t sess_keys_queued();
size_t sess_keys_global();
int sess_key_deletes_outstanding(uint32_t node_id);

// ---------------------------------------------------------------------------------------------
// Approved quorum tokens: per key and token type (5 use, 6 manage), the servers on which the
// cluster-wide approval holds, and the router's choice among them. Guarded by the tracker's own
// locks (the token tree, then the count); no other tracker lock is held meanwhile.

inline constexpr uint16_t kTokenTypeUse = 5;
inline constexpr uint16_t kTokenTypeManage = 6;
inline constexpr uint32_t kMaxApprovedTokenSets = 1023;
inline constexpr uint32_t kTokenRecordSize = 80;

// The servers of one approved set: node ids ascending, their zones at the same positions, and
// the round-robin cursor.
struct mxn_server_t {
  uint32_t node_ids[MAX_NODES];
  uint32_t zone_ids[MAX_NODES];
  uint8_t num_servers;
  uint8_t curr_server;
};

struct ha_approve_token_data;
// Records a cluster-wide approval (key, type, tokens and the servers where the quorum is met,
// indexed by node id, -1 elsewhere). 0 or -1 (at most 1023 sets; one set per key and type).
int new_approved_token(uint32_t session_id, const ha_approve_token_data* priv);
// 1 when the key has an approved set of the type (its next server in *node_id when given; the
// cursor may move), else 0.
int is_mxn_key_approved(uint64_t key_handle, uint16_t type, uint32_t* node_id);
// Servers for an operation on two keys: 0 neither key has a set (all -1); 1 candidates in
// node_ids, best first; 3 both have sets but share no server.
int get_mxn_server_list(uint64_t key_handle1, uint16_t type1, uint64_t key_handle2, uint16_t type2, int* node_ids);
// Forgets every approved set (cluster login ended, shutdown). 0.
int del_all_tokens();
// A server is lost or dropped all its tokens: it leaves every set; sets without servers go.
void clear_all_token_on_srv(uint32_t node_id);
// The key was deleted in the cluster: all its sets go. 0, or -1 when it had none.
int del_tokens_of_key(uint64_t key_handle);
// One server deleted tokens (flags of the delete; the tokens sent, or null with key and type).
int del_token_cmd_appr_token(uint32_t flags, const uint8_t* mt_blob, uint32_t size, uint32_t node_id,
                             uint64_t key_handle, uint16_t type);
// Forgets the key's approvals (both types) on one server.
void delete_key_tokens_on_node(uint32_t node_id, uint64_t key_handle);
// The next server of a set by the load-balancing settings and the daemon's zone.
uint32_t get_next_mxn_server(mxn_server_t* servers);
// Candidate list of one or two sets (either may be null): 0, 1 or 3 as get_mxn_server_list.
int get_common_servers(mxn_server_t* s1, mxn_server_t* s2, int* node_ids);
void remove_mxn_server(mxn_server_t* servers, uint32_t node_id);
// Tests and logs: sets recorded, and a copy of a key's set of one type.
uint32_t approved_token_sets();
bool get_approved_servers(uint64_t key_handle, uint16_t type, mxn_server_t* out);
