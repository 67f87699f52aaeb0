// Resource tracker: identifier lists, application and session tables, contexts and clean-ups.
#include "rsrc_tracker.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdlib>
#include <cstring>

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "orv/bytes.h"
#include "qyvd/daemon_conf.h"
#include "qyvd/daemon_log.h"
#include "qyvd/daemon_utils.h"
#include "vorlin/wire_types.h"
#include "token_ha_ops.h"
#include "refusal_log.h"

// Hands out application, session and context ids from ring lists and keeps a record behind each id
// in use. Requests arrive with a session handle: the session's slot names its application, whose
// record holds trees of sessions, contexts and session keys under that application's lock. Session
// keys are also kept in a global map, and keys awaiting deletion in a queue that is drained a few
// at a time. An application's lock is taken before the locks of session slots, id lists, counters,
// the delete queue and the global key map, never after them. Approved quorum tokens form a
// separate store with its own two locks.
uint16_t free_app_ids[MAX_APPS];
uint16_t free_session_ids[MAX_SESSIONS];
uint16_t free_ctx_ids[MAX_CTX];
list_details_t app_ids_list_details;
list_details_t session_ids_list_details;
list_details_t ctx_ids_list_details;
// Indexed by id. A slot and its lock last as long as the program, while `rsrc` comes and goes:
// null means no such application, so it is tested again after each lock.
app_list_t app_list[MAX_APPS];
session_list_t session_list[MAX_SESSIONS];

namespace {

// Returns 0 when the free was sent; a null sender counts as a failed send. free_on_server and
// delete_ctx call it with an application's lock held, so it must not take one itself.
ctx_free_sender g_ctx_free_sender = nullptr;
bool g_initialised = false;

// Ids each list was filled with.
bool id_in_range(const uint16_t* list, uint16_t id) {
  if (list == free_ctx_ids) return id >= 1 && id <= MAX_CTX;
  if (list == free_app_ids) return id < MAX_APPS;
  if (list == free_session_ids) return id < MAX_SESSIONS;
  return false;
}

// Which ids each list holds now (guarded by the list's lock): an id handed back twice would be
// handed out twice.
bool g_app_ids_in[MAX_APPS];
bool g_session_ids_in[MAX_SESSIONS];
// One entry longer than the others: context ids run from 1 to MAX_CTX and index this array
// directly, so entry 0 stays false.
bool g_ctx_ids_in[MAX_CTX + 1];

// The membership flags of a list, indexed by id (ids already checked against the list's range).
bool* member_flags(const uint16_t* list) {
  if (list == free_ctx_ids) return g_ctx_ids_in;
  if (list == free_app_ids) return g_app_ids_in;
  return g_session_ids_in;
}


// Reads the owner under the slot's lock alone and drops that lock before returning, so a caller
// can then take the application's lock without reversing the lock order.
int find_parent_app_id(uint32_t session_id, uint16_t* app_id) {
  if (app_id == nullptr) {
    DLOG_ERR("Invalid input\n");
    return -1;
  }
  // A session handle carries the session's index in its low 10 bits and the application's id in
  // bits 14 to 23: 0x1C005 is session 5 of application 7. The lookup uses the index alone and
  // takes the application from the slot, not from the handle.
  session_list_t* s = &session_list[session_id & 0x3ff];
  PthreadLock g(&s->lock);
  if (s->rsrc == nullptr) {
    // A lookup of a handle that names no session: an answer, not an error.
    DLOG_DBG("No session at index %u\n", session_id & 0x3ff);
    return -1;
  }
  *app_id = s->rsrc->app_id;
  return 0;
}

// The entry comes back unlocked, so the application may close before the caller locks it: callers
// test `rsrc` again under the lock. lock_app_of_session also checks that the session still belongs
// to it.
app_list_t* get_app_entry(uint32_t session_id) {
  uint16_t app_id = 0;
  if (find_parent_app_id(session_id, &app_id) != 0) return nullptr;
  if (app_id >= MAX_APPS) return nullptr;
  return &app_list[app_id];
}

// Tree-walk callback that frees the node it is given, so the walk must be done with a node's
// children before it calls this, and the caller must then drop its tree pointer. The application's
// lock is held by the callers.
void close_session_from_client(node* n, void* /*data*/) {
  const uint64_t idx = n->key;
  if (idx >= MAX_SESSIONS) {
    DLOG_ERR("Invalid input\n");
    free(n);
    return;
  }
  session_list_t* s = &session_list[idx];
  {
    PthreadLock g(&s->lock);
    // The slot lets go before the record is freed, since readers reach the record holding nothing
    // but the slot's lock. The id goes back last, so whoever draws it next finds the slot empty.
    s->rsrc = nullptr;
  }
  free(n);
  add_id_to_list(free_session_ids, &session_ids_list_details, static_cast<uint16_t>(idx));
}

// Contexts per process (innermost lock, like the identifier lists): a context counts from its
// record until the record goes, whichever way.
std::mutex g_process_ctx_m;
std::map<std::pair<pid_t, uint64_t>, uint32_t> g_process_ctx;
// The same per account: the daemon's ids of contexts are shared by every local process, so one
// account's processes, each within its own bound, cannot take them all from the others.
std::map<uid_t, uint32_t> g_uid_ctx;
// Incremented before use, so the first record gets 1. Context ids are reused but generations are
// not, which is how a late finish, abort or end of hold tells its own record from a newer one with
// the same id.
std::atomic<uint64_t> g_ctx_gen{0};

// Contexts whose application went while requests it sent in them were unanswered (by the record's
// generation): freed on their servers when the last of those requests is answered (ctx_hold::end).
struct deferred_free {
  uint32_t node_id;
  uint64_t actual_ctx_id;
  // Holds still open, copied from the record as it goes. With 2, the first ctx_hold::end leaves 1
  // and returns; the second reaches 0 and sends the free.
  uint32_t held;
};
std::mutex g_deferred_m;  // taken after an application's lock, never before
std::map<uint64_t, deferred_free> g_deferred_frees;

// Frees a context on its server now, or, while requests in it are unanswered, when the last of them
// is (with the application's lock held).
void free_on_server(const ctx_rsrc_t* c) {
  if (c->held != 0) {
    std::lock_guard l(g_deferred_m);
    // Keyed by generation because the context's id goes back to the free list at once and may soon
    // name another context. The caller still holds the application's lock, so ctx_hold::end finds
    // either the record or this entry, not a gap between them.
    g_deferred_frees[c->gen] = {c->node_id, c->actual_ctx_id, c->held};
    return;
  }
  if (g_ctx_free_sender == nullptr || g_ctx_free_sender(c->node_id, c->actual_ctx_id, ~uint64_t{0}, 0) != 0)
    DLOG_ERR("Failed to delete ctx\n");
}

// Adds or removes one context (just the sign of `delta` matters) in both maps under one lock. An
// entry that falls to zero is erased, so the maps grow with the live owners and not with every
// process ever seen. Removing from an owner without an entry does nothing.
void count_process_ctx(ctx_owner o, int delta) {
  std::lock_guard l(g_process_ctx_m);
  if (auto u = g_uid_ctx.find(o.uid); delta > 0) {
    ++g_uid_ctx[o.uid];
  } else if (u != g_uid_ctx.end() && --u->second == 0) {
    g_uid_ctx.erase(u);
  }
  auto it = g_process_ctx.find({o.pid, o.start});
  if (delta > 0) {
    ++g_process_ctx[{o.pid, o.start}];
  } else if (it != g_process_ctx.end() && --it->second == 0) {
    g_process_ctx.erase(it);
  }
}

// A context record leaves its application (with the application's lock held).
void uncount_ctx(app_rsrc_t* a, const ctx_rsrc_t* c) {
  if (a != nullptr && a->ctx_count > 0) --a->ctx_count;
  count_process_ctx(c->owner, -1);
}

// Data for the tree walks below: `del_from_hsm` matters to delete_ctx_from_client alone, `node_id`
// to the two callbacks that clear one server. Callers fill the field their walk does not read with
// false or 0.
struct ctx_walk {
  bool del_from_hsm;
  uint32_t node_id;
  app_rsrc_t* app = nullptr;
};

// Takes one context out for good while its application closes or is cleared. The server's free and
// the counts come first because they read the record; the id is copied out because it lives in the
// node about to be freed.
void delete_ctx_from_client(node* n, void* data) {
  auto* w = static_cast<ctx_walk*>(data);
  auto* c = reinterpret_cast<ctx_rsrc_t*>(n);
  if (w->del_from_hsm) free_on_server(c);
  uncount_ctx(w->app, c);
  const uint16_t id = static_cast<uint16_t>(n->key);
  free(n);
  add_id_to_list(free_ctx_ids, &ctx_ids_list_details, id);
}

// For a server whose resources are being dropped: no free is sent. The node cannot be unlinked in
// the middle of the walk, so its key is set to 0 and the caller's sweep takes it out. The id goes
// back exactly once, as a node with key 0 is skipped.
void clear_ctx_from_client(node* n, void* data) {
  auto* w = static_cast<ctx_walk*>(data);
  auto* c = reinterpret_cast<ctx_rsrc_t*>(n);
  if (c->node_id != w->node_id || n->key == 0) return;
  const uint16_t id = static_cast<uint16_t>(n->key);
  n->key = 0;
  uncount_ctx(w->app, c);
  add_id_to_list(free_ctx_ids, &ctx_ids_list_details, id);
}

void clear_key_on_node(node* n, void* data) {
  auto* w = static_cast<ctx_walk*>(data);
  if (reinterpret_cast<key_rsrc_t*>(n)->node_id == w->node_id) n->key = 0;
}

// ---------------------------------------------------------------------------------------------
// Session keys: the global records, the delete queue and the outstanding deletes per server.

constexpr uint64_t kSessBit = kSessionKeyFlag;
// Cannot be mistaken for an application's id, since those are cut to 10 bits (at most 0x3ff) when
// a global record is written.
constexpr uint16_t kDaemonOwned = 0xffff;
constexpr int kDeletesPerWalk = 10;
// Limit on the daemon's own deletes awaiting an answer from one server; deletes asked for by
// applications are not counted.
constexpr int kMaxDeletesPerServer = 100;

struct global_key_rsrc_t {
  uint32_t node_id;
  uint16_t app_id;
  uint16_t sess_id;
  // When the application's own delete of this key was sent. Zero seconds means none is under way,
  // which classify_session_key relies on.
  struct timespec del_sent_time;
};

// Keyed by slot (session_key_slot).
pthread_mutex_t global_session_key_lock = PTHREAD_MUTEX_INITIALIZER;
// A slot combines key number and node so that one key number's slots on successive nodes lie next
// to each other: classify_session_key finds them with a range lookup. The same number may exist on
// several servers as different keys.
std::map<uint64_t, global_key_rsrc_t> global_session_key_tree;
pthread_mutex_t sess_key_trees_to_del_lock = PTHREAD_MUTEX_INITIALIZER;
std::deque<node*> sess_key_trees_to_del;
pthread_mutex_t sess_key_del_cnt_lock = PTHREAD_MUTEX_INITIALIZER;
// Raised when a daemon delete is sent, lowered when its answer comes, and set to 0 when the
// server's resources are cleared.
int max_kdel_cnt[MAX_NODES];
key_del_sender g_key_del_sender = nullptr;

int clear_sess_key_global(uint64_t slot) {
  PthreadLock g(&global_session_key_lock);
  return global_session_key_tree.erase(slot) != 0 ? 0 : -1;
}

// The object number of a slot, as logs show a key.
unsigned long number_of(uint64_t slot) {
  return static_cast<unsigned long>(session_key_of_slot(slot) & ~kSessBit);
}

bool ts_equal(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The record belongs to the caller until a tree takes it: when insert_node_to_tree reports
// failure, the caller frees it.
key_rsrc_t* new_key_rec(uint64_t slot, uint32_t node_id, uint16_t sess_id) {
  auto* k = static_cast<key_rsrc_t*>(calloc(1, sizeof(key_rsrc_t)));
  if (k == nullptr) return nullptr;
  k->nd.key = slot;
  k->node_id = node_id;
  k->sess_id = sess_id;
  return k;
}

// The queue owns the tree from here (a null tree queues nothing).
int add_sess_key_tree_to_delete(node* tree) {
  if (tree == nullptr) return 0;
  PthreadLock g(&sess_key_trees_to_del_lock);
  sess_key_trees_to_del.push_back(tree);
  return 0;
}

// A one-key tree queued for deletion.
int queue_one_key(uint64_t slot, uint32_t node_id) {
  // The session id is a filler: the walks over queued trees read just the key and the node.
  key_rsrc_t* k = new_key_rec(slot, node_id, 0);
  if (k == nullptr) {
    DLOG_ERR("Failed to allocate memory for ctx\n");
    return -1;
  }
  int ret = 0;
  node* t = insert_node_to_tree(nullptr, &k->nd, &ret);
  if (ret != 0) {
    free(k);
    DLOG_ERR("Failed to insert key(%lu) with nodeid: %d into delete tree\n", number_of(slot),
             static_cast<int>(node_id));
    return -1;
  }
  return add_sess_key_tree_to_delete(t);
}

void mark_key_on_node(node* n, void* data) {
  if (reinterpret_cast<key_rsrc_t*>(n)->node_id == *static_cast<uint32_t*>(data)) n->key = 0;
}

// Second half of removal: callbacks mark nodes with key 0, then this takes the marked ones out and
// rebalances, since the removal may leave the tree lopsided. A null result means nothing was left,
// and the caller must store the returned root.
node* sweep(node* t) { return convert_to_avl_tree(delete_removed_nodes(t, t)); }

// A negative node empties the whole queue; otherwise just that server's keys leave, and a tree is
// dropped from the queue when it has none left.
void clear_sess_key_tree_del(int nodeid) {
  PthreadLock g(&sess_key_trees_to_del_lock);
  for (auto it = sess_key_trees_to_del.begin(); it != sess_key_trees_to_del.end();) {
    if (nodeid < 0) {
      free_tree(*it);
      it = sess_key_trees_to_del.erase(it);
      continue;
    }
    auto id = static_cast<uint32_t>(nodeid);
    traverse_tree(*it, mark_key_on_node, &id);
    *it = sweep(*it);
    if (*it == nullptr)
      it = sess_key_trees_to_del.erase(it);
    else
      ++it;
  }
}

void clear_global_sess_key_tree(int nodeid) {
  PthreadLock g(&global_session_key_lock);
  if (nodeid < 0) {
    global_session_key_tree.clear();
    return;
  }
  std::erase_if(global_session_key_tree,
                [&](const auto& e) { return e.second.node_id == static_cast<uint32_t>(nodeid); });
}

// Queues the keys of one session (key-tree walk data).
struct sess_walk {
  uint16_t sess_id;
};

// Copies a key of the session into a tree of its own in the delete queue, then marks the original
// for the caller's sweep. If the copy cannot be queued the key stays with the application, so it
// is not forgotten. The match is by session id alone: keys left behind by a closed session would
// count as those of the next session given that id.
void queue_session_key(node* n, void* data) {
  auto* k = reinterpret_cast<key_rsrc_t*>(n);
  if (k->sess_id != static_cast<sess_walk*>(data)->sess_id) return;
  if (queue_one_key(n->key, k->node_id) == 0) n->key = 0;
}

// Pre-order walk of one queued tree: sends deletes while the walk's budget lasts.
void send_key_del_from_client(node* n, int* del_cnt) {
  // The budget is shared by the whole pass and falls only when a delete is sent. Keys for a server
  // at its limit cost nothing, so they do not hold back keys for other servers.
  if (n == nullptr || *del_cnt <= 0) return;
  if (n->key != 0) {
    auto* k = reinterpret_cast<key_rsrc_t*>(n);
    bool room = false;
    if (k->node_id < MAX_NODES) {
      PthreadLock g(&sess_key_del_cnt_lock);
      // At 99 outstanding another delete may go; at 100 the key stays queued until an answer
      // lowers the count.
      room = max_kdel_cnt[k->node_id] < kMaxDeletesPerServer;
    }
    if (room) {
      // Runs with the queue's lock held by send_pending_key_deletes, so the sender must not queue
      // keys or otherwise take that lock: it would wait for itself.
      const int rc = g_key_del_sender != nullptr ? g_key_del_sender(k->node_id, session_key_of_slot(n->key)) : -1;
      if (rc == 0) {
        --*del_cnt;
        {
          PthreadLock g(&sess_key_del_cnt_lock);
          ++max_kdel_cnt[k->node_id];
        }
        // Marks the global record as the daemon's. If a new key takes the same slot before the
        // answer arrives, new_sesskey overwrites the mark and the late answer leaves the new
        // record alone.
        update_session_key_to_delete(session_key_of_slot(n->key), k->node_id, ~uint64_t{0}, nullptr);
        // Marked for the sweep after a successful send only; on any other result the key stays
        // queued for a later pass.
        n->key = 0;
      } else if (rc == -1) {
        DLOG_ERR("Failed to delete session key:%lu\n", number_of(n->key));
      }
    }
  }
  send_key_del_from_client(n->left, del_cnt);
  send_key_del_from_client(n->right, del_cnt);
}

// Removes a key's global record when it still belongs to the delete that was answered.
void delete_sess_key_from_global_tree(uint64_t slot, const qyv_msg_fixed* h, const timespec* req_time) {
  PthreadLock g(&global_session_key_lock);
  auto it = global_session_key_tree.find(slot);
  if (it == global_session_key_tree.end()) return;
  const global_key_rsrc_t& r = it->second;
  if (h == nullptr) {
    global_session_key_tree.erase(it);
  } else if (h->inconnid == ~uint64_t{0}) {
    // An answer to the daemon's own delete removes the record only while it still carries the
    // daemon's mark. An answer to an application's delete must match on application, session and
    // the time the delete was sent, so a record rewritten since then survives.
    if (r.app_id == kDaemonOwned) global_session_key_tree.erase(it);
  } else if (r.app_id == ((h->app_sess_handle >> 14) & 0x3ff) && r.sess_id == (h->app_sess_handle & 0x3ff) &&
             req_time != nullptr && ts_equal(r.del_sent_time, *req_time)) {
    global_session_key_tree.erase(it);
  }
}

// A delete that failed: the key goes back to its application when the session that asked is
// unchanged, else it is queued for another delete. 0 when it went back.
int insert_key_into_app_tree_or_del_list(const qyv_msg_fixed* h, uint64_t handle, uint32_t nodeid,
                                         const timespec* req_time) {
  // The all-ones connection id marks a delete the daemon sent for itself. No session is waiting
  // for that key, so it goes straight back to the queue.
  if (h->inconnid != ~uint64_t{0}) {
    const uint32_t sh = h->app_sess_handle;
    session_list_t* s = &session_list[sh & 0x3ff];
    // Session ids are reused, so the slot being filled is not enough: it must name the same
    // application and have been created no later than the request. A session created at 20 s
    // cannot have sent a request made at 15 s.
    bool same = false;
    {
      PthreadLock g(&s->lock);
      if (s->rsrc == nullptr) {
        DLOG_ERR("No session[id:0x%x] found\n", sh & 0x3ff);
      } else if (s->rsrc->app_id != ((sh >> 14) & 0x3ff)) {
        DLOG_ERR("Invalid session(0x%x) under app(0x%x)\n", sh & 0x3ff, (sh >> 14) & 0x3ff);
      } else if (req_time != nullptr &&
                 (s->rsrc->created_time.tv_sec > req_time->tv_sec ||
                  (s->rsrc->created_time.tv_sec == req_time->tv_sec && s->rsrc->created_time.tv_nsec > req_time->tv_nsec))) {
        DLOG_ERR("New session was created with old session id(0x%x)\n", sh & 0x3ff);
      } else {
        same = true;
      }
    }
    if (same) {
      // The slot's lock is released by now, as it must be: new_sesskey takes it again to find the
      // application, and then takes the application's lock, which comes first in the order.
      if (new_sesskey(sh, handle, nodeid) == 0) return 0;
      DLOG_INF("Failed to add session key(%lu) into app tree\n", number_of(session_key_slot(handle, nodeid)));
    }
  }
  if (queue_one_key(session_key_slot(handle, nodeid), nodeid) != 0)
    DLOG_ERR("Failed to add key(%lu) with nodeid : %d tree into delete list\n",
             number_of(session_key_slot(handle, nodeid)), static_cast<int>(nodeid));
  return -1;
}

// With `del_from_hsm` the tree moves to the delete queue as it is. Without it nothing is sent, and
// the call with -1 empties the delete queue and the global records of every application, not just
// this one.
int del_app_session_keys(uint32_t app_id, bool del_from_hsm) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return -1;
  }
  app_list_t* a = &app_list[app_id];
  PthreadLock g(&a->lock);
  if (a->rsrc == nullptr) {
    DLOG_ERR("Valid app not found\n");
    return -1;
  }
  if (del_from_hsm) {
    (void)add_sess_key_tree_to_delete(a->rsrc->key_tree);
  } else {
    free_tree(a->rsrc->key_tree);
    clear_sess_key_delete_rsrcs(-1);
  }
  // The tree was given away or freed above; a pointer left here would give it a second owner.
  a->rsrc->key_tree = nullptr;
  return 0;
}

int del_app_ctxs(uint32_t app_id, bool del_from_hsm) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return -1;
  }
  app_list_t* a = &app_list[app_id];
  PthreadLock g(&a->lock);
  if (a->rsrc == nullptr) {
    DLOG_ERR("Valid app not found\n");
    return -1;
  }
  ctx_walk w{del_from_hsm, 0, a->rsrc};
  traverse_tree(a->rsrc->ctx_tree, delete_ctx_from_client, &w);
  a->rsrc->ctx_tree = nullptr;
  a->rsrc->ctx_count = 0;
  return 0;
}

// Drops one application's keys and contexts on one server and keeps the rest. Open holds on a
// dropped context need no care: ctx_hold::end then finds neither a record nor a deferred free and
// returns.
void clear_app_rsrcs_on_srv(uint32_t app_id, uint32_t node_id) {
  app_list_t* a = &app_list[app_id];
  PthreadLock g(&a->lock);
  if (a->rsrc == nullptr) {
    DLOG_DBG("Valid app not found\n");
    return;
  }
  ctx_walk w{false, node_id, a->rsrc};
  traverse_tree(a->rsrc->key_tree, clear_key_on_node, &w);
  a->rsrc->key_tree = convert_to_avl_tree(delete_removed_nodes(a->rsrc->key_tree, a->rsrc->key_tree));
  traverse_tree(a->rsrc->ctx_tree, clear_ctx_from_client, &w);
  a->rsrc->ctx_tree = convert_to_avl_tree(delete_removed_nodes(a->rsrc->ctx_tree, a->rsrc->ctx_tree));
}

}  // namespace

// Takes the id at the head of the ring. It fails when the list has run down, and then leaves `*id`
// untouched.
int get_id_from_list(uint16_t* list, list_details_t* details, uint16_t* id) {
  if (list == nullptr || details == nullptr || id == nullptr) {
    DLOG_ERR("Invalid inputs\n");
    return -1;
  }
  PthreadLock g(&details->lock);
  // Stops while two ids remain, so the head never runs past the tail and the full test in
  // add_id_to_list cannot be met by a drained list. With size 8, head 0 and tail 7, six ids go
  // out; then head is 6, 6 + 1 equals tail, and the seventh request is refused.
  if (details->tail == (details->head + 1) % details->size) {
    DLOG_ERR("List is empty. Cannot get ID\n");
    return -1;
  }
  *id = list[details->head];
  details->head = static_cast<uint16_t>((details->head + 1) % details->size);
  // Clearing the flag is what lets add_id_to_list accept this id again later.
  if (id_in_range(list, *id)) member_flags(list)[*id] = false;
  return 0;
}

// Puts an id at the end of the ring, so freed ids wait behind those already free and are not
// reused at once. It refuses ids outside the list's range and ids already in it, which makes a
// second release harmless while the id is still free.
int add_id_to_list(uint16_t* list, list_details_t* details, uint16_t id) {
  if (list == nullptr || details == nullptr) {
    DLOG_ERR("Invalid inputs\n");
    return -1;
  }
  PthreadLock g(&details->lock);
  if (details->head == (details->tail + 1) % details->size) {
    DLOG_ERR("List is full. Cannot add:%u\n", id);
    return -1;
  }
  if (!id_in_range(list, id)) {
    DLOG_ERR("Invalid ID. Cannot add:%u\n", id);
    return -1;
  }
  if (member_flags(list)[id]) {
    DLOG_ERR("ID already free. Cannot add:%u\n", id);
    return -1;
  }
  member_flags(list)[id] = true;
  // `tail` is the place of the last id, so it moves first and the id is written after. With size 8
  // and tail 7 the next id goes to place 0.
  details->tail = static_cast<uint16_t>((details->tail + 1) % details->size);
  list[details->tail] = id;
  return 0;
}

// May be called again: the mutexes are set up once, while slots, membership flags and rings are
// reset every time. It must run before any other call here, since the rings have size 0 until then
// and every index is taken modulo that size.
int init_rsrc() {
  if (!g_initialised) {
    if (pthread_mutex_init(&app_ids_list_details.lock, nullptr) != 0 ||
        pthread_mutex_init(&session_ids_list_details.lock, nullptr) != 0 ||
        pthread_mutex_init(&ctx_ids_list_details.lock, nullptr) != 0)
      return -1;
    for (auto& a : app_list)
      if (pthread_mutex_init(&a.lock, nullptr) != 0) return -1;
    for (auto& s : session_list)
      if (pthread_mutex_init(&s.lock, nullptr) != 0) return -1;
    g_initialised = true;
  }
  for (auto& a : app_list) {
    PthreadLock g(&a.lock);
    a.rsrc = nullptr;
  }
  for (auto& s : session_list) {
    PthreadLock g(&s.lock);
    s.rsrc = nullptr;
  }
  std::fill(std::begin(g_app_ids_in), std::end(g_app_ids_in), true);
  std::fill(std::begin(g_session_ids_in), std::end(g_session_ids_in), true);
  std::fill(std::begin(g_ctx_ids_in), std::end(g_ctx_ids_in), true);
  // Context id 0 is never handed out: key 0 marks a removed tree node, and ctx_hold uses 0 for
  // holding nothing.
  g_ctx_ids_in[0] = false;
  for (uint16_t i = 0; i < MAX_APPS; ++i) free_app_ids[i] = i;
  for (uint16_t i = 0; i < MAX_SESSIONS; ++i) free_session_ids[i] = i;
  for (uint16_t i = 0; i < MAX_CTX; ++i) free_ctx_ids[i] = static_cast<uint16_t>(i + 1);
  app_ids_list_details.head = 0;
  // Head at 0 and tail at the last place means a full ring, matching the flags set to true above.
  app_ids_list_details.tail = MAX_APPS - 1;
  app_ids_list_details.size = MAX_APPS;
  session_ids_list_details.head = 0;
  session_ids_list_details.tail = MAX_SESSIONS - 1;
  session_ids_list_details.size = MAX_SESSIONS;
  ctx_ids_list_details.head = 0;
  ctx_ids_list_details.tail = MAX_CTX - 1;
  ctx_ids_list_details.size = MAX_CTX;
  return 0;
}

// Forgets everything without sending deletes. Applications go before the key maps and the queue;
// the last loop is still needed because the call with -1 leaves the per-server counts as they
// were.
void rsrcs_flush() {
  del_all_tokens();
  for (uint32_t id = 0; id < MAX_APPS; ++id) close_app_complete(id, false);
  clear_sess_key_delete_rsrcs(-1);
  for (uint32_t n = 0; n < MAX_NODES; ++n) clear_sess_key_delete_rsrcs(static_cast<int>(n));
}


int create_app(uint16_t* app_id) { return get_id_from_list(free_app_ids, &app_ids_list_details, app_id); }
int release_app_id(uint16_t app_id) { return add_id_to_list(free_app_ids, &app_ids_list_details, app_id); }

// Fills the slot of an id drawn with create_app. Past the range check, a failure hands the id back
// here, so the caller must not use or release it afterwards. The record is allocated before
// locking and freed when the slot turns out to be taken.
int app_init(uint32_t app_id) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return -1;
  }
  auto* rec = static_cast<app_rsrc_t*>(calloc(1, sizeof(app_rsrc_t)));
  if (rec == nullptr) {
    DLOG_ERR("Failed to allocate memory for app\n");
    release_app_id(static_cast<uint16_t>(app_id));
    return -1;
  }
  {
    PthreadLock g(&app_list[app_id].lock);
    if (app_list[app_id].rsrc == nullptr) {
      rec->state = OPEN;
      app_list[app_id].rsrc = rec;
      return 0;
    }
  }
  DLOG_ERR("App already exists\n");
  free(rec);
  release_app_id(static_cast<uint16_t>(app_id));
  return -1;
}

bool is_app_id_active(uint32_t app_id) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return false;
  }
  PthreadLock g(&app_list[app_id].lock);
  if (app_list[app_id].rsrc == nullptr) {
    DLOG_DBG("App not found\n");
    return false;
  }
  return true;
}

bool does_app_contains_multiple_sessions(uint32_t app_id) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return false;
  }
  PthreadLock g(&app_list[app_id].lock);
  const app_rsrc_t* a = app_list[app_id].rsrc;
  if (a == nullptr) {
    DLOG_ERR("App not found\n");
    return false;
  }
  // A root with a child means at least two sessions, so the tree need not be counted.
  return a->session_tree != nullptr && (a->session_tree->left != nullptr || a->session_tree->right != nullptr);
}

// Two operations in one: with `get` true it tells whether a login answer is awaited; with `get`
// false it sets that state and returns false, which says nothing about success.
bool session_get_set_login_progress(uint32_t app_id, bool get) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return false;
  }
  PthreadLock g(&app_list[app_id].lock);
  app_rsrc_t* a = app_list[app_id].rsrc;
  if (a == nullptr) {
    DLOG_ERR("Valid app not found\n");
    return false;
  }
  if (get) return a->state == LOGIN_RESP_WAITING;
  a->state = LOGIN_RESP_WAITING;
  return false;
}

namespace {
int set_app_state(uint32_t app_id, app_state st) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return -1;
  }
  PthreadLock g(&app_list[app_id].lock);
  if (app_list[app_id].rsrc == nullptr) {
    DLOG_ERR("Valid app not found\n");
    return -1;
  }
  app_list[app_id].rsrc->state = st;
  return 0;
}
}  // namespace

int session_mark_privilege_app_sessions(uint32_t app_id) { return set_app_state(app_id, LOGGED_IN); }
int session_unmark_privilege_app_sessions(uint32_t app_id) { return set_app_state(app_id, OPEN); }

int get_session_app_id(uint32_t session_id) {
  session_list_t* s = &session_list[session_id & 0x3ff];
  PthreadLock g(&s->lock);
  return s->rsrc == nullptr ? -1 : s->rsrc->app_id;
}

// With `appid` -1 the application is found through the session. With any other id `session_id` is
// not looked at, so that call does not check that the session belongs to the application.
bool is_sess_privileged(uint32_t session_id, int appid) {
  app_list_t* a;
  if (appid == -1) {
    a = get_app_entry(session_id);
    if (a == nullptr) {
      DLOG_DBG("Valid app entry not found\n");
      return false;
    }
  } else {
    if (appid < 0 || appid >= MAX_APPS) {
      DLOG_ERR("Invalid app id\n");
      return false;
    }
    a = &app_list[appid];
  }
  PthreadLock g(&a->lock);
  if (a->rsrc == nullptr) {
    DLOG_DBG("Valid app not found\n");
    return false;
  }
  return a->rsrc->state == LOGGED_IN;
}

int create_session(uint16_t* sess_id) { return get_id_from_list(free_session_ids, &session_ids_list_details, sess_id); }
int release_session_id(uint16_t sess_id) {
  return add_id_to_list(free_session_ids, &session_ids_list_details, sess_id);
}

// Records a session in its application's tree and in the global slot, both under the application's
// lock. Any failure, the range check included, hands the session id back here, so the caller must
// not release it as well.
int open_session(uint32_t app_id, uint32_t sess_id) {
  const uint16_t idx = static_cast<uint16_t>(sess_id & 0x3ff);
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    release_session_id(idx);
    return -1;
  }
  auto* rec = static_cast<session_rsrc_t*>(calloc(1, 64));
  if (rec == nullptr) {
    DLOG_ERR("Failed to allocate memory for session\n");
    release_session_id(idx);
    return -1;
  }
  rec->nd.key = idx;
  rec->nd.height = 1;
  rec->app_id = static_cast<uint16_t>(app_id);
  // Compared later with the time of a request to notice that the id was reused, so request times
  // must come from the same monotonic clock.
  if (clock_gettime(CLOCK_MONOTONIC, &rec->created_time) != 0) {
    DLOG_ERR("Failed to set session created time\n");
    free(rec);
    release_session_id(idx);
    return -1;
  }
  app_list_t* a = &app_list[app_id];
  int rc = 0;
  {
    PthreadLock g(&a->lock);
    if (a->rsrc == nullptr) {
      DLOG_ERR("App not found\n");
      free(rec);
      rc = -1;
    } else {
      int ret = 0;
      a->rsrc->session_tree = insert_node_to_tree(a->rsrc->session_tree, &rec->nd, &ret);
      if (ret != 0) {
        DLOG_ERR("Failed to add session\n");
        free(rec);
        rc = -1;
      } else {
        session_list_t* s = &session_list[idx];
        PthreadLock sg(&s->lock);
        if (s->rsrc == nullptr) {
          s->rsrc = rec;
        } else {
          // The slot already has a session, so the record just added is taken out again.
          // delete_node frees it, which is why this branch has no free of its own.
          a->rsrc->session_tree = delete_node(a->rsrc->session_tree, idx, nullptr);
          DLOG_ERR("Session already exists\n");
          rc = -1;
        }
      }
    }
  }
  if (rc != 0) release_session_id(idx);
  return rc;
}

bool is_sess_valid(uint32_t session_id) {
  session_list_t* s = &session_list[session_id & 0x3ff];
  PthreadLock g(&s->lock);
  if (s->rsrc == nullptr) {
    DLOG_DBG("No session found\n");
    return false;
  }
  return true;
}

session_list_t* get_session_list_entry(uint32_t sess_id) {
  if (sess_id >= MAX_SESSIONS) {
    DLOG_ERR("Invalid session id :0x%x\n", sess_id);
    return nullptr;
  }
  return &session_list[sess_id];
}

// Ends one session and hands its id back. Its keys and contexts stay with the application; keys
// are queued for deletion by clear_session_rsrcs, which finds them by this id and so belongs
// before the id can be reused.
int close_and_free_session(uint32_t session_id) {
  const uint16_t idx = static_cast<uint16_t>(session_id & 0x3ff);
  app_list_t* a = get_app_entry(session_id);
  if (a == nullptr) {
    DLOG_ERR("Valid app not entry found\n");
    return -1;
  }
  {
    PthreadLock g(&a->lock);
    if (a->rsrc == nullptr) {
      DLOG_ERR("Valid app not found\n");
      return -1;
    }
    if (search_tree(a->rsrc->session_tree, idx) == nullptr) {
      DLOG_ERR("Session not found\n");
      return -1;
    }
    // Readers of the session slot hold only its lock: the slot lets go of the record before the
    // record is freed.
    {
      session_list_t* s = &session_list[idx];
      PthreadLock sg(&s->lock);
      s->rsrc = nullptr;
    }
    int ret = -1;
    a->rsrc->session_tree = delete_node(a->rsrc->session_tree, idx, &ret);
  }
  release_session_id(idx);
  return 0;
}

// Closes the sessions but leaves the application's record, contexts and keys in place, unlike
// close_app_complete.
int close_all_sessions(uint32_t app_id) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return -1;
  }
  app_list_t* a = &app_list[app_id];
  PthreadLock g(&a->lock);
  if (a->rsrc == nullptr) {
    DLOG_ERR("Valid app not found\n");
    return -1;
  }
  traverse_tree(a->rsrc->session_tree, close_session_from_client, nullptr);
  a->rsrc->session_tree = nullptr;
  return 0;
}

void set_ctx_free_sender(ctx_free_sender fn) { g_ctx_free_sender = fn; }

// Records a context without the limits that new_ctx_for_request applies. On failure the id goes
// back to the list, and nothing is freed on the server.
int new_ctx(uint32_t session_id, uint64_t actual_ctx_id, uint32_t node_id, uint16_t* ctx_id_out) {
  app_list_t* a = get_app_entry(session_id);
  if (a == nullptr) {
    DLOG_ERR("Valid app entry not found\n");
    return -1;
  }
  uint16_t id = 0;
  {
    PthreadLock g(&a->lock);
    if (a->rsrc == nullptr) {
      DLOG_ERR("Valid app not found\n");
      return -1;
    }
    if (get_id_from_list(free_ctx_ids, &ctx_ids_list_details, &id) != 0) {
      DLOG_REFUSED_ERR("Max ctx already created\n");
      return -1;
    }
    auto* c = static_cast<ctx_rsrc_t*>(calloc(1, sizeof(ctx_rsrc_t)));
    bool ok = c != nullptr;
    if (!ok) DLOG_ERR("Failed to allocate ctx\n");
    if (ok) {
      c->nd.key = id;
      c->nd.height = 1;
      int ret = 0;
      a->rsrc->ctx_tree = insert_node_to_tree(a->rsrc->ctx_tree, &c->nd, &ret);
      if (ret != 0) {
        DLOG_ERR("Failed to add ctx\n");
        free(c);
        ok = false;
      } else {
        c->node_id = node_id;
        c->actual_ctx_id = actual_ctx_id;
        c->gen = ++g_ctx_gen;
        ++a->rsrc->ctx_count;
        // No owner was given, so the record is counted under its zeroed owner; uncount_ctx reads
        // the same owner, so the counts balance.
        count_process_ctx(c->owner, 1);
      }
    }
    if (ok) {
      if (ctx_id_out != nullptr) *ctx_id_out = id;
      return 0;
    }
  }
  add_id_to_list(free_ctx_ids, &ctx_ids_list_details, id);
  return -1;
}

namespace {

// The application of a session, locked, while the session slot still names it (a lookup through
// the slot and then the application's lock could otherwise land in an application that took the
// id over meanwhile): the slot's record in *session when asked for. Null when there is none.
app_list_t* lock_app_of_session(uint32_t session_id, session_rsrc_t* session) {
  uint16_t app_id = 0;
  if (find_parent_app_id(session_id, &app_id) != 0 || app_id >= MAX_APPS) return nullptr;
  app_list_t* a = &app_list[app_id];
  // The lock outlives this function: when an entry is returned the caller must unlock it on each
  // way out, and when null is returned nothing is held.
  pthread_mutex_lock(&a->lock);
  bool same = a->rsrc != nullptr;
  if (same) {
    session_list_t* sl = &session_list[session_id & 0x3ff];
    PthreadLock g(&sl->lock);
    same = sl->rsrc != nullptr && sl->rsrc->app_id == app_id;
    // Copied out because the slot's lock ends with this block.
    if (same && session != nullptr) *session = *sl->rsrc;
  }
  if (!same) {
    pthread_mutex_unlock(&a->lock);
    return nullptr;
  }
  return a;
}

bool after(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

// Records a context a server made for a request, within limits per application, process and
// account. Counts and id are claimed step by step, and the flags `counted` and `took_id` say what
// to give back when a later step fails. On failure the server's context is not freed here.
int new_ctx_for_request(uint32_t session_id, const timespec* asked, uint64_t actual_ctx_id, uint32_t node_id,
                        ctx_owner owner, uint32_t max_per_app, uint32_t max_per_process, uint16_t* ctx_id_out,
                        uint32_t max_per_uid) {
  if (node_id >= MAX_NODES || actual_ctx_id == 0) {
    DLOG_ERR("Invalid input\n");
    return -1;
  }
  session_rsrc_t session{};
  app_list_t* a = lock_app_of_session(session_id, &session);
  if (a == nullptr) {
    DLOG_ERR("Valid app entry not found\n");
    return -1;
  }
  int rc = -1;
  uint16_t id = 0;
  bool took_id = false;
  bool counted = false;
  ctx_rsrc_t* c = nullptr;
  do {
    // The session got its id after the request was made, so the context belongs to an earlier
    // session. Equal times pass.
    if (asked != nullptr && after(session.created_time, *asked)) {
      DLOG_ERR("New session was created with old session id(0x%x)\n", session_id & 0x3ff);
      break;
    }
    if (a->rsrc->ctx_count >= max_per_app) {
      DLOG_REFUSED_ERR("Max ctx already created\n");
      break;
    }
    {
      // Both limits are tested and both counts raised under one lock. Two requests of one process
      // in different applications hold different application locks, so with a gap in between both
      // could pass at one below the limit.
      std::lock_guard l(g_process_ctx_m);
      auto it = g_process_ctx.find({owner.pid, owner.start});
      if (it != g_process_ctx.end() && it->second >= max_per_process) {
        DLOG_REFUSED_ERR("Max ctx already created\n");
        break;
      }
      auto u = g_uid_ctx.find(owner.uid);
      if (u != g_uid_ctx.end() && u->second >= max_per_uid) {
        DLOG_REFUSED_ERR("Max ctx already created for uid %u\n", static_cast<unsigned>(owner.uid));
        break;
      }
      ++g_process_ctx[{owner.pid, owner.start}];
      ++g_uid_ctx[owner.uid];
      counted = true;
    }
    if (get_id_from_list(free_ctx_ids, &ctx_ids_list_details, &id) != 0) {
      DLOG_REFUSED_ERR("Max ctx already created\n");
      break;
    }
    took_id = true;
    c = static_cast<ctx_rsrc_t*>(calloc(1, sizeof(ctx_rsrc_t)));
    if (c == nullptr) {
      DLOG_ERR("Failed to allocate ctx\n");
      break;
    }
    c->nd.key = id;
    c->nd.height = 1;
    c->node_id = node_id;
    c->actual_ctx_id = actual_ctx_id;
    c->owner = owner;
    c->gen = ++g_ctx_gen;
    int ret = 0;
    a->rsrc->ctx_tree = insert_node_to_tree(a->rsrc->ctx_tree, &c->nd, &ret);
    if (ret != 0) {
      DLOG_ERR("Failed to add ctx\n");
      free(c);
      break;
    }
    ++a->rsrc->ctx_count;
    if (ctx_id_out != nullptr) *ctx_id_out = id;
    rc = 0;
  } while (false);
  pthread_mutex_unlock(&a->lock);
  // Undoes only what was claimed. The counts were raised by hand above, so they are lowered by
  // owner; no record is left to uncount.
  if (rc != 0) {
    if (counted) count_process_ctx(owner, -1);
    if (took_id) add_id_to_list(free_ctx_ids, &ctx_ids_list_details, id);
  }
  return rc;
}

// Returns false when the context does not belong to the session's application, so one application
// cannot reach another's context by guessing its id. Any session of the same application finds it.
bool get_ctx_server(uint16_t ctx_id, uint32_t session_id, uint32_t* node_id, uint64_t* actual_ctx_id) {
  app_list_t* a = lock_app_of_session(session_id, nullptr);
  if (a == nullptr) {
    DLOG_ERR("Valid app entry not found\n");
    return false;
  }
  auto* c = reinterpret_cast<ctx_rsrc_t*>(ctx_id != 0 ? search_tree(a->rsrc->ctx_tree, ctx_id) : nullptr);
  if (c != nullptr) {
    if (node_id != nullptr) *node_id = c->node_id;
    if (actual_ctx_id != nullptr) *actual_ctx_id = c->actual_ctx_id;
  }
  pthread_mutex_unlock(&a->lock);
  return c != nullptr;
}

// Removes a context's record and hands its server and real id to the caller, without sending a
// free. It refuses while requests are open in the context or while it is being moved; `held` then
// tells that case from a context that does not exist.
bool take_ctx(uint16_t ctx_id, uint32_t session_id, uint32_t* node_id, uint64_t* actual_ctx_id, bool* held) {
  if (held != nullptr) *held = false;
  app_list_t* a = lock_app_of_session(session_id, nullptr);
  if (a == nullptr) return false;
  auto* c = reinterpret_cast<ctx_rsrc_t*>(ctx_id != 0 ? search_tree(a->rsrc->ctx_tree, ctx_id) : nullptr);
  if (c == nullptr || c->held != 0 || c->moving) {
    if (c != nullptr && held != nullptr) *held = true;
    pthread_mutex_unlock(&a->lock);
    return false;
  }
  if (node_id != nullptr) *node_id = c->node_id;
  if (actual_ctx_id != nullptr) *actual_ctx_id = c->actual_ctx_id;
  // Comes before delete_node, which frees the record whose owner this reads.
  uncount_ctx(a->rsrc, c);
  a->rsrc->ctx_tree = delete_node(a->rsrc->ctx_tree, ctx_id, nullptr);
  pthread_mutex_unlock(&a->lock);
  add_id_to_list(free_ctx_ids, &ctx_ids_list_details, ctx_id);
  return true;
}

// Decides on which server a context will be used. A context on node 2 asked for with a key on node
// 5 gives `move`; once moved, the next call with node 5 gives `settled`. From then on `used` is
// set and a key on node 7 no longer moves it.
ctx_first_use settle_ctx(uint16_t ctx_id, uint32_t session_id, int key_node, uint64_t* gen) {
  app_list_t* a = lock_app_of_session(session_id, nullptr);
  if (a == nullptr) return ctx_first_use::gone;
  auto* c = reinterpret_cast<ctx_rsrc_t*>(ctx_id != 0 ? search_tree(a->rsrc->ctx_tree, ctx_id) : nullptr);
  ctx_first_use r = ctx_first_use::gone;
  if (c != nullptr && c->moving) {
    r = ctx_first_use::busy;
  } else if (c != nullptr && (c->used || key_node < 0 || static_cast<uint32_t>(key_node) == c->node_id)) {
    // A negative `key_node` means no preference, so the context settles where it is.
    c->used = true;
    r = ctx_first_use::settled;
  } else if (c != nullptr) {
    // Other callers get `busy` until finish_ctx_move or abort_ctx_move clears this, so one of the
    // two must follow each `move`, called with the generation given here.
    c->moving = true;
    if (gen != nullptr) *gen = c->gen;
    r = ctx_first_use::move;
  }
  pthread_mutex_unlock(&a->lock);
  return r;
}

// Points the record at the new server's context. The old node and id are handed back because the
// record no longer holds them. On false nothing has changed, and the new context is recorded
// nowhere.
bool finish_ctx_move(uint16_t ctx_id, uint32_t session_id, uint64_t gen, uint32_t node_id, uint64_t actual_ctx_id,
                     uint32_t* old_node, uint64_t* old_actual) {
  if (node_id >= MAX_NODES || actual_ctx_id == 0) return false;
  app_list_t* a = lock_app_of_session(session_id, nullptr);
  if (a == nullptr) return false;
  auto* c = reinterpret_cast<ctx_rsrc_t*>(ctx_id != 0 ? search_tree(a->rsrc->ctx_tree, ctx_id) : nullptr);
  // The generation rules out a newer context that got the same id during the move.
  const bool ok = c != nullptr && c->gen == gen && c->moving;
  if (ok) {
    *old_node = c->node_id;
    *old_actual = c->actual_ctx_id;
    c->node_id = node_id;
    c->actual_ctx_id = actual_ctx_id;
    c->moving = false;
  }
  pthread_mutex_unlock(&a->lock);
  return ok;
}

// Leaves the context on its old server and still unused, so the next settle_ctx may ask for a move
// again.
void abort_ctx_move(uint16_t ctx_id, uint32_t session_id, uint64_t gen) {
  app_list_t* a = lock_app_of_session(session_id, nullptr);
  if (a == nullptr) return;
  auto* c = reinterpret_cast<ctx_rsrc_t*>(ctx_id != 0 ? search_tree(a->rsrc->ctx_tree, ctx_id) : nullptr);
  if (c != nullptr && c->gen == gen) c->moving = false;
  pthread_mutex_unlock(&a->lock);
}

// Counts a request into a context, so that take_ctx refuses it and a closing application puts off
// its free. Every successful take needs one end().
bool ctx_hold::take(uint16_t ctx_id, uint32_t session_id) {
  // One object holds one context: an earlier hold is given up first, even when the new one then
  // fails.
  end();
  app_list_t* a = lock_app_of_session(session_id, nullptr);
  if (a == nullptr) return false;
  auto* c = reinterpret_cast<ctx_rsrc_t*>(ctx_id != 0 ? search_tree(a->rsrc->ctx_tree, ctx_id) : nullptr);
  if (c != nullptr) {
    ++c->held;
    // The application's index is kept, not the session, because the session may close before the
    // hold ends.
    app_ = static_cast<uint32_t>(a - app_list);
    id_ = ctx_id;
    gen_ = c->gen;
  }
  pthread_mutex_unlock(&a->lock);
  return c != nullptr;
}

// Gives up the hold. While the record exists its count simply falls; when it went with its
// application, the last hold sends the free that free_on_server put off.
void ctx_hold::end() {
  if (id_ == 0) return;
  const uint16_t id = id_;
  // Cleared first, so a second end() returns at the top and cannot lower the count twice.
  id_ = 0;
  std::optional<deferred_free> now;
  {
    app_list_t* a = &app_list[app_];
    PthreadLock g(&a->lock);
    auto* c = reinterpret_cast<ctx_rsrc_t*>(a->rsrc != nullptr ? search_tree(a->rsrc->ctx_tree, id) : nullptr);
    if (c != nullptr && c->gen == gen_) {
      if (c->held > 0) --c->held;
      return;
    }
    // The record went with its application: its free waits for the last hold.
    std::lock_guard l(g_deferred_m);
    // No entry means that no free was put off for this context, for example because its server's
    // resources were cleared.
    auto it = g_deferred_frees.find(gen_);
    if (it == g_deferred_frees.end() || --it->second.held != 0) return;
    now = it->second;
    g_deferred_frees.erase(it);
  }
  // Sent after both locks are released; `now` is a copy, since the entry is already erased.
  if (g_ctx_free_sender == nullptr || g_ctx_free_sender(now->node_id, now->actual_ctx_id, ~uint64_t{0}, 0) != 0)
    DLOG_ERR("Failed to delete ctx\n");
}

uint32_t app_ctx_count(uint32_t app_id) {
  if (app_id >= MAX_APPS) return 0;
  PthreadLock g(&app_list[app_id].lock);
  return app_list[app_id].rsrc != nullptr ? app_list[app_id].rsrc->ctx_count : 0;
}

uint32_t process_ctx_count(ctx_owner owner) {
  std::lock_guard l(g_process_ctx_m);
  auto it = g_process_ctx.find({owner.pid, owner.start});
  return it != g_process_ctx.end() ? it->second : 0;
}

uint32_t uid_ctx_count(uid_t uid) {
  std::lock_guard l(g_process_ctx_m);
  auto it = g_uid_ctx.find(uid);
  return it != g_uid_ctx.end() ? it->second : 0;
}

// Frees a context at an application's request and passes the connection and request ids on to the
// sender. A failed send is only logged: the record and the id go all the same.
int delete_ctx(uint16_t ctx_id, uint32_t session_id, uint64_t conn_id, uint32_t req_id) {
  app_list_t* a = get_app_entry(session_id);
  if (a == nullptr) {
    DLOG_ERR("Valid app entry not found\n");
    return -1;
  }
  {
    PthreadLock g(&a->lock);
    if (a->rsrc == nullptr) {
      DLOG_ERR("Valid app not found\n");
      return -1;
    }
    auto* c = reinterpret_cast<ctx_rsrc_t*>(search_tree(a->rsrc->ctx_tree, ctx_id));
    if (c == nullptr) {
      // Nothing recorded under this id: it is not handed back, since it is not ours to return.
      return -1;
    }
    if (g_ctx_free_sender == nullptr || g_ctx_free_sender(c->node_id, c->actual_ctx_id, conn_id, req_id) != 0)
      DLOG_ERR("Failed to delete session ctx\n");
    uncount_ctx(a->rsrc, c);
    a->rsrc->ctx_tree = delete_node(a->rsrc->ctx_tree, ctx_id, nullptr);
  }
  add_id_to_list(free_ctx_ids, &ctx_ids_list_details, ctx_id);
  return 0;
}

// Queues the keys of one session for deletion on their servers. Contexts are not recorded per
// session, so they stay with the application.
int clear_session_rsrcs(uint32_t app_id, uint32_t sess_index) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return -1;
  }
  app_list_t* a = &app_list[app_id];
  PthreadLock g(&a->lock);
  if (a->rsrc == nullptr) {
    DLOG_ERR("Valid app not found\n");
    return -1;
  }
  sess_walk w{static_cast<uint16_t>(sess_index & 0x3ff)};
  traverse_tree(a->rsrc->key_tree, queue_session_key, &w);
  a->rsrc->key_tree = sweep(a->rsrc->key_tree);
  return 0;
}

// Both parts are tried even if the first fails, and -1 reports that at least one did.
int clear_app_rsrcs(uint32_t app_id, bool del_from_hsm) {
  int rc = 0;
  if (del_app_session_keys(app_id, del_from_hsm) != 0) {
    DLOG_ERR("Failed to delete session keys\n");
    rc = -1;
  }
  if (del_app_ctxs(app_id, del_from_hsm) != 0) {
    DLOG_ERR("Failed to delete ctxs\n");
    rc = -1;
  }
  return rc;
}

int close_app_complete(uint32_t app_id, bool del_from_hsm) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return -1;
  }
  // One critical section from the check to the release: two closers of one application (the
  // main timer and a finalise, say) cannot both pass the check and hand the id back twice.
  app_list_t* a = &app_list[app_id];
  PthreadLock g(&a->lock);
  app_rsrc_t* rec = a->rsrc;
  if (rec == nullptr) {
    DLOG_DBG("Valid app not found\n");
    return -1;
  }
  DLOG_DBG("App shutdown - [%0x] - deleting sessions & sess keys \n", app_id);
  // With deletes on the servers the application's session keys are queued for them.
  if (del_from_hsm) {
    (void)add_sess_key_tree_to_delete(rec->key_tree);
  } else {
    // Forgotten without deletes (the cluster login ends): their global records go as well.
    traverse_tree(rec->key_tree, [](node* n, void*) { (void)clear_sess_key_global(n->key); free(n); }, nullptr);
  }
  rec->key_tree = nullptr;
  ctx_walk w{del_from_hsm, 0, rec};
  traverse_tree(rec->ctx_tree, delete_ctx_from_client, &w);
  rec->ctx_tree = nullptr;
  rec->ctx_count = 0;
  traverse_tree(rec->session_tree, close_session_from_client, nullptr);
  rec->session_tree = nullptr;
  // The slot is emptied before the record is freed and before the id goes back, so an application
  // created with this id finds a free slot.
  a->rsrc = nullptr;
  free(rec);
  release_app_id(static_cast<uint16_t>(app_id));
  return 0;
}

// Forgets what was held on one server. No deletes or frees are sent, and the server's count of
// outstanding deletes starts again from 0.
int delete_server_rsrcs(uint32_t node_id) {
  if (node_id >= MAX_NODES) {
    DLOG_ERR("Invalid input\n");
    return -1;
  }
  clear_all_token_on_srv(node_id);
  for (uint32_t id = 0; id < MAX_APPS; ++id) clear_app_rsrcs_on_srv(id, node_id);
  clear_sess_key_delete_rsrcs(static_cast<int>(node_id));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Session keys

int new_sesskey(uint32_t session_id, uint64_t key_handle, uint32_t node_id) {
  const uint64_t slot = session_key_slot(key_handle, node_id);
  app_list_t* a = get_app_entry(session_id);
  if (a == nullptr) {
    DLOG_ERR("Valid app entry not found\n");
    return -1;
  }
  {
    PthreadLock g(&a->lock);
    if (a->rsrc == nullptr) {
      DLOG_ERR("Valid app not found\n");
      return -1;
    }
    // The slot includes the node, so the same key number on another server is a different key and
    // passes.
    if (search_tree(a->rsrc->key_tree, slot) != nullptr) {
      DLOG_ERR("Key already exists for app:%u\n", static_cast<unsigned>((session_id >> 14) & 0x3ff));
      return -1;
    }
    key_rsrc_t* k = new_key_rec(slot, node_id, static_cast<uint16_t>(session_id & 0x3ff));
    if (k == nullptr) {
      DLOG_ERR("Failed to allocate key\n");
      return -1;
    }
    int ret = 0;
    a->rsrc->key_tree = insert_node_to_tree(a->rsrc->key_tree, &k->nd, &ret);
    if (ret != 0) {
      free(k);
      DLOG_ERR("Failed to add key\n");
      return -1;
    }
  }
  // The application's lock is released by now, so the key is briefly in its tree and not yet in
  // the global map. On failure the tree entry is taken out again so the two agree.
  if (insert_sess_key_to_global_tree(key_handle, session_id, node_id) != 0) {
    (void)delete_session_key_from_app_tree(static_cast<uint16_t>((session_id >> 14) & 0x3ff), key_handle, node_id);
    DLOG_ERR("Failed to add key to global list\n");
    return -1;
  }
  return 0;
}

int insert_sess_key_to_global_tree(uint64_t key_handle, uint32_t sess_handle, uint32_t node_id) {
  PthreadLock g(&global_session_key_lock);
  // Creates the record or takes over an old one. Resetting every field matters: a leftover delete
  // time or daemon mark would let a late answer erase the new key's record.
  global_key_rsrc_t& r = global_session_key_tree[session_key_slot(key_handle, node_id)];
  r.del_sent_time = {};
  r.node_id = node_id;
  r.app_id = static_cast<uint16_t>((sess_handle >> 14) & 0x3ff);
  r.sess_id = static_cast<uint16_t>(sess_handle & 0x3ff);
  return 0;
}

namespace {

// What a key number names for the session's application, on one node or (node -1) on any.
int classify_session_key(uint64_t key_handle, uint32_t session_id, int on_node, uint32_t* node_id) {
  // Returns 1 for a key of the session's application, 0 for a number recorded nowhere, 4 when each
  // match is this application's and has a delete under way, and 2 otherwise. For any node the
  // search spans the slots of nodes 0 to MAX_NODES - 1; for one node both ends are the same slot.
  const uint64_t first = session_key_slot(key_handle, on_node < 0 ? 0 : static_cast<uint32_t>(on_node));
  const uint64_t last = session_key_slot(key_handle, on_node < 0 ? MAX_NODES - 1 : static_cast<uint32_t>(on_node));
  int app_id = -1;
  if (app_list_t* a = get_app_entry(session_id); a != nullptr) {
    PthreadLock g(&a->lock);
    if (a->rsrc != nullptr) {
      app_id = static_cast<int>(a - app_list);
      // The lowest slot at or above `first` is enough: if it lies beyond `last`, the application
      // has none in the range. With several nodes holding the number, the lowest node is reported.
      if (node* k = search_tree_ceiling(a->rsrc->key_tree, first); k != nullptr && k->key <= last) {
        if (node_id != nullptr) *node_id = reinterpret_cast<key_rsrc_t*>(k)->node_id;
        return 1;
      }
    }
  }
  PthreadLock g(&global_session_key_lock);
  auto it = global_session_key_tree.lower_bound(first);
  if (it == global_session_key_tree.end() || it->first > last) return 0;
  // One record of another owner, or one with no delete under way, decides for 2. The daemon's mark
  // never equals an application's id, so keys it is deleting count as another's.
  for (; it != global_session_key_tree.end() && it->first <= last; ++it)
    if (app_id < 0 || it->second.app_id != app_id || it->second.del_sent_time.tv_sec == 0) return 2;
  return 4;
}

}  // namespace

int is_session_key(uint64_t key_handle, uint32_t session_id, uint32_t* node_id) {
  return classify_session_key(key_handle, session_id, -1, node_id);
}

int is_session_key_on_node(uint64_t key_handle, uint32_t session_id, uint32_t node_id) {
  if (node_id >= MAX_NODES) return 0;
  return classify_session_key(key_handle, session_id, static_cast<int>(node_id), nullptr);
}

// The global record stays, so while the delete is under way is_session_key can still tell the
// application's own key from an unknown number.
int delete_session_key_from_app_tree(uint16_t app_id, uint64_t key_handle, uint32_t node_id) {
  if (app_id >= MAX_APPS) return -1;
  app_list_t* a = &app_list[app_id];
  PthreadLock g(&a->lock);
  if (a->rsrc == nullptr) {
    DLOG_ERR("Valid app not found\n");
    return -1;
  }
  int ret = -1;
  a->rsrc->key_tree = delete_node(a->rsrc->key_tree, session_key_slot(key_handle, node_id), &ret);
  if (ret != 0) {
    DLOG_ERR("Session key not found in app tree\n");
    return -1;
  }
  return 0;
}

// Removes a key from its application and from the global map without sending a delete. The global
// record goes even when no application is found, although the result is then -1.
int clear_sess_key(uint64_t key_handle, uint32_t node_id, uint32_t session_id, int appid) {
  const uint64_t slot = session_key_slot(key_handle, node_id);
  app_list_t* a = nullptr;
  if (appid >= 0 && appid < MAX_APPS) {
    a = &app_list[appid];
  } else if (appid == -1) {
    a = get_app_entry(session_id);
    if (a == nullptr) DLOG_ERR("Valid app not entry found\n");
  }
  if (a != nullptr) {
    PthreadLock g(&a->lock);
    if (a->rsrc == nullptr)
      DLOG_ERR("Valid app not found\n");
    else
      a->rsrc->key_tree = delete_node(a->rsrc->key_tree, slot, nullptr);
  }
  PthreadLock g(&global_session_key_lock);
  global_session_key_tree.erase(slot);
  return a != nullptr ? 0 : -1;
}

void update_session_key_to_delete(uint64_t key_handle, uint32_t node_id, uint64_t conn_id,
                                  const struct timespec* req_time) {
  PthreadLock g(&global_session_key_lock);
  auto it = global_session_key_tree.find(session_key_slot(key_handle, node_id));
  if (it == global_session_key_tree.end()) return;
  // A delete by the daemon is recognised later by the mark on the record, one by an application by
  // its time; delete_sess_key_from_global_tree checks the same two signs.
  if (conn_id == ~uint64_t{0})
    it->second.app_id = kDaemonOwned;
  else if (req_time != nullptr)
    it->second.del_sent_time = *req_time;
}

// Queues up to two keys of one server as a single tree; `khandle` must point to two handles. A
// handle that fails is skipped, and -1 means that none was queued.
int add_keys_to_client_del_list(uint32_t node_id, uint64_t* khandle) {
  if (node_id >= MAX_NODES) {
    DLOG_ERR("Invalid nodeid: %u\n", node_id);
    return -1;
  }
  node* tree = nullptr;
  for (int i = 0; i < 2; ++i) {
    // Zero handles and handles without the session bit are passed over, so no delete is queued for
    // a key that is not a session key.
    if (khandle[i] == 0 || (khandle[i] & kSessBit) == 0) continue;
    key_rsrc_t* k = new_key_rec(session_key_slot(khandle[i], node_id), node_id, 0);
    if (k == nullptr) {
      DLOG_ERR("Failed to allocate key for khandle: %lu\n", static_cast<unsigned long>(khandle[i]));
      continue;
    }
    int ret = 0;
    tree = insert_node_to_tree(tree, &k->nd, &ret);
    if (ret != 0) {
      free(k);
      DLOG_ERR("Failed to add key: %lu\n", static_cast<unsigned long>(khandle[i]));
    }
  }
  if (tree == nullptr) {
    DLOG_ERR("No key added to tree\n");
    return -1;
  }
  return add_sess_key_tree_to_delete(tree);
}

bool key_deletes_queued() {
  PthreadLock g(&sess_key_trees_to_del_lock);
  return !sess_key_trees_to_del.empty();
}

// One pass over the queue, sending at most ten deletes across all trees. Keys already sent are
// swept out, and a tree leaves the queue once it is empty. It holds the queue's lock throughout,
// so other threads wait to add keys.
void send_pending_key_deletes() {
  int budget = kDeletesPerWalk;
  PthreadLock g(&sess_key_trees_to_del_lock);
  for (auto it = sess_key_trees_to_del.begin(); it != sess_key_trees_to_del.end() && budget > 0;) {
    send_key_del_from_client(*it, &budget);
    *it = sweep(*it);
    if (*it == nullptr)
      it = sess_key_trees_to_del.erase(it);
    else
      ++it;
  }
}

// Completes a delete: on success the global record goes, on failure the key goes back to its
// session or to the queue. Answers to the daemon's own deletes take the first branch, answers to
// applications the rest.
void handle_sess_key_del_response(const qyv_msg_fixed* h, uint32_t node_id, uint64_t key_handle,
                                  const struct timespec* req_time) {
  if (h == nullptr) return;
  const uint32_t st = h->status;
  // Three other statuses are taken like 0: the key's record is dropped and the delete is not
  // repeated.
  const bool ok = st == 0 || st == 168 || st == 0x30000082u || st == 0x40000081u;
  if (h->inconnid == ~uint64_t{0}) {
    if (node_id < MAX_NODES) {
      PthreadLock g(&sess_key_del_cnt_lock);
      // Never below 0: an answer may still arrive after clear_sess_key_delete_rsrcs reset the
      // count. It is lowered for failures too, since the request is no longer outstanding.
      if (max_kdel_cnt[node_id] > 0) --max_kdel_cnt[node_id];
    }
    // For the daemon's own deletes the handle comes from the answer's header, and the argument is
    // ignored.
    key_handle = h->pending_req.data;
    if (key_handle == 0) return;
    if (!ok) {
      (void)insert_key_into_app_tree_or_del_list(h, key_handle, node_id, nullptr);
      return;
    }
    if (st != 0)
      DLOG_INF("Received key(%lu) delete response with 0x%x, marking it as success\n",
               number_of(session_key_slot(key_handle, node_id)), st);
    delete_sess_key_from_global_tree(session_key_slot(key_handle, node_id), h, nullptr);
    return;
  }
  if (key_handle == 0) {
    DLOG_ERR("Failed to get key handle from pending request link\n");
    return;
  }
  const uint64_t slot = session_key_slot(key_handle, node_id);
  if (!ok) {
    if (insert_key_into_app_tree_or_del_list(h, key_handle, node_id, req_time) != 0)
      DLOG_INF("Failed to add key (%lu) to app[0x%x]\n", number_of(slot), h->app_sess_handle);
    return;
  }
  if (st != 0)
    DLOG_INF("Received key(%lu) delete response with error(%x) marking it as success in client.\n",
             number_of(slot), st);
  delete_sess_key_from_global_tree(slot, h, req_time);
}

// Forgets queued deletes and global records for one server, or for all when `nodeid` is negative.
// The outstanding count is reset for a named server only.
void clear_sess_key_delete_rsrcs(int nodeid) {
  clear_sess_key_tree_del(nodeid);
  clear_global_sess_key_tree(nodeid);
  if (nodeid >= 0 && nodeid < static_cast<int>(MAX_NODES)) {
    PthreadLock g(&sess_key_del_cnt_lock);
    max_kdel_cnt[nodeid] = 0;
  }
}

void set_key_del_sender(key_del_sender fn) { g_key_del_sender = fn; }

size_t sess_keys_queued() {
  PthreadLock g(&sess_key_trees_to_del_lock);
  size_t n = 0;
  // Adds 1 for each node whose key is not 0, so nodes marked as removed are not counted.
  for (node* t : sess_key_trees_to_del) traverse_tree(t, [](node* x, void* d) { *static_cast<size_t*>(d) += x->key != 0; }, &n);
  return n;
}

size_t sess_keys_global() {
  PthreadLock g(&global_session_key_lock);
  return global_session_key_tree.size();
}

int sess_key_deletes_outstanding(uint32_t node_id) {
  if (node_id >= MAX_NODES) return 0;
  PthreadLock g(&sess_key_del_cnt_lock);
  return max_kdel_cnt[node_id];
}

// ---------------------------------------------------------------------------------------------
// Approved quorum tokens

namespace {

// One approved set of one type for one key: the daemon's copy of its tokens and its servers.
struct token_info_rsrc_t {
  uint16_t type;
  std::vector<uint8_t> mt_blob;
  uint32_t num_tokens;
  mxn_server_t servers;
};

// Key handle -> its sets, newest first (global_mxn_key_lock; token_count_lock inside it).
pthread_mutex_t global_mxn_key_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t token_count_lock = PTHREAD_MUTEX_INITIALIZER;
std::map<uint64_t, std::deque<token_info_rsrc_t>> global_mxn_key_tree;
// Number of sets, not of tokens. It is raised before a set is stored, so for a moment it can
// exceed what the map holds.
uint32_t token_count = 0;

// A key is named with or without its session bit.
uint64_t mxn_key(uint64_t k) { return k & ~uint64_t{0x20000}; }

// Stops at 0 rather than wrapping round, since a wrapped count would block every later approval.
void drop_token_count(uint32_t n) {
  PthreadLock g(&token_count_lock);
  token_count = n > token_count ? 0 : token_count - n;
}

// The caller holds global_mxn_key_lock.
token_info_rsrc_t* first_set_of_type(uint64_t key, uint16_t type) {
  auto it = global_mxn_key_tree.find(mxn_key(key));
  if (it == global_mxn_key_tree.end()) return nullptr;
  for (token_info_rsrc_t& t : it->second)
    if (t.type == type) return &t;
  return nullptr;
}

uint32_t own_zone() { return static_cast<uint32_t>(conf.c_gen.zoneid); }

}  // namespace

// Stores an approved set with a copy of its tokens and the servers that hold it. A key has at most
// one set of each type, so a second one is refused until the first is removed.
int new_approved_token(uint32_t /*session_id*/, const ha_approve_token_data* priv) {
  if (priv == nullptr) {
    DLOG_ERR("Invalid input\n");
    return -1;
  }
  {
    PthreadLock g(&token_count_lock);
    // The place is claimed before the set is checked, so concurrent calls cannot exceed the limit
    // together; each failure after this point gives it back.
    if (token_count >= kMaxApprovedTokenSets) {
      DLOG_ERR("Max allowed tokens reached\n");
      return -1;
    }
    ++token_count;
  }
  PthreadLock g(&global_mxn_key_lock);
  const uint64_t key = mxn_key(priv->key_handle);
  auto it = global_mxn_key_tree.find(key);
  if (it != global_mxn_key_tree.end()) {
    for (const token_info_rsrc_t& t : it->second) {
      if (t.type == priv->type) {
        DLOG_ERR("Key already has token with same type\n");
        drop_token_count(1);
        return -1;
      }
    }
  }
  token_info_rsrc_t t{};
  t.type = priv->type;
  t.num_tokens = priv->num_tokens;
  if (priv->num_tokens != 0) {
    if (priv->mt_blob == nullptr) {
      DLOG_ERR("Failed to copy tokens\n");
      drop_token_count(1);
      return -1;
    }
    t.mt_blob.assign(priv->mt_blob, priv->mt_blob + size_t{priv->num_tokens} * kTokenRecordSize);
  }
  for (uint32_t i = 0; i < MAX_NODES; ++i) {
    if (priv->server[i] == -1) continue;
    // Entries of -1 are left out and the rest packed in their given order. get_common_servers
    // compares two lists as ascending node ids, so the order must be kept.
    t.servers.node_ids[t.servers.num_servers] = static_cast<uint32_t>(priv->server[i]);
    t.servers.zone_ids[t.servers.num_servers] = static_cast<uint32_t>(priv->server_zone_id[i]);
    ++t.servers.num_servers;
  }
  t.servers.curr_server = 0;
  global_mxn_key_tree[key].push_front(std::move(t));
  return 0;
}

// Picks a server and, with load balancing, moves on for the next call, so it changes the set and
// needs global_mxn_key_lock. With nodes 1, 4, 6 and position 2 it returns 6 and goes back to
// position 0. An empty list gives 0xFFFFFFFF.
uint32_t get_next_mxn_server(mxn_server_t* s) {
  const uint32_t n = s->num_servers;
  if (n == 0) return 0xFFFFFFFFu;
  uint32_t c = s->curr_server < n ? s->curr_server : 0;
  const bool lb = conf.c_lb.enable, same_zone = conf.c_lb.prefer_same_zone;
  const uint32_t z = own_zone();
  if (!same_zone) {
    const uint32_t node = s->node_ids[c];
    if (lb) s->curr_server = static_cast<uint8_t>((c + 1) % n);
    return node;
  }
  if (!lb && s->zone_ids[c] == z) return s->node_ids[c];
  const uint32_t start = c;
  // Goes round from the current position to the first server in the daemon's own zone. With nodes
  // 1, 4, 6, only 4 in the zone and position 0, it returns 4; the position becomes 2 with load
  // balancing and 1 without, so later calls stay on 4.
  for (int round = 0; round < 32; ++round) {
    if (s->zone_ids[c] == z) {
      const uint32_t node = s->node_ids[c];
      s->curr_server = static_cast<uint8_t>(lb ? (c + 1) % n : c);
      return node;
    }
    if (round != 0 && c == start) break;
    c = (c + 1) % n;
    if (c == start) break;
  }
  // No server in the daemon's zone: the current one serves, as if no zone were preferred.
  s->curr_server = static_cast<uint8_t>(lb ? (start + 1) % n : start);
  return s->node_ids[start];
}

// Lists the servers usable for one or two approved sets: 0 when there is nothing to restrict the
// choice, 1 when `node_ids` was filled, 3 when both sets exist but share no server.
int get_common_servers(mxn_server_t* s1, mxn_server_t* s2, int* node_ids) {
  if (s1 == nullptr && s2 == nullptr) return 0;
  if (s1 == nullptr || s2 == nullptr) {
    mxn_server_t* s = s1 != nullptr ? s1 : s2;
    if (s->num_servers == 0) return 0;
    const uint32_t first = get_next_mxn_server(s);
    int k = 0;
    // The server whose turn it is comes first and the others follow in list order: nodes 1, 4, 6
    // with 4 chosen give 4, 1, 6.
    node_ids[k++] = static_cast<int>(first);
    for (uint32_t i = 0; i < s->num_servers && k < static_cast<int>(MAX_NODES); ++i)
      if (s->node_ids[i] != first) node_ids[k++] = static_cast<int>(s->node_ids[i]);
    return 1;
  }
  uint32_t common[MAX_NODES], zones[MAX_NODES];
  uint32_t nc = 0;
  // Merges two ascending lists in one pass: 1, 3, 5 and 3, 5, 7 give 3, 5. On an unsorted list it
  // would miss matches.
  for (uint32_t i = 0, j = 0; i < s1->num_servers && j < s2->num_servers;) {
    if (s1->node_ids[i] < s2->node_ids[j]) {
      ++i;
    } else if (s1->node_ids[i] > s2->node_ids[j]) {
      ++j;
    } else {
      common[nc] = s1->node_ids[i];
      zones[nc++] = s1->zone_ids[i];
      ++i;
      ++j;
    }
  }
  if (nc == 0) return 3;
  bool any_same_zone = false;
  // Servers outside the zone are dropped only when at least one common server is inside it;
  // otherwise the full common list is kept, so the preference cannot empty the result.
  if (conf.c_lb.prefer_same_zone)
    for (uint32_t i = 0; i < nc; ++i) any_same_zone = any_same_zone || zones[i] == own_zone();
  int k = 0;
  for (uint32_t i = 0; i < nc; ++i)
    if (!any_same_zone || zones[i] == own_zone()) node_ids[k++] = static_cast<int>(common[i]);
  return 1;
}

// Closes the gap by shifting both arrays together, which keeps each zone beside its node and the
// ids in ascending order. An absent node changes nothing.
void remove_mxn_server(mxn_server_t* s, uint32_t node_id) {
  uint32_t at = 0;
  while (at < s->num_servers && s->node_ids[at] != node_id) ++at;
  if (at == s->num_servers) return;
  for (uint32_t i = at; i + 1 < s->num_servers; ++i) {
    s->node_ids[i] = s->node_ids[i + 1];
    s->zone_ids[i] = s->zone_ids[i + 1];
  }
  --s->num_servers;
  if (s->curr_server >= s->num_servers) s->curr_server = 0;
}

// Not a pure query: when `node_id` is asked for, the choice of server may move on. Passing null
// leaves the position as it is.
int is_mxn_key_approved(uint64_t key_handle, uint16_t type, uint32_t* node_id) {
  if (key_handle == 0) return 0;
  PthreadLock g(&global_mxn_key_lock);
  token_info_rsrc_t* t = first_set_of_type(key_handle, type);
  if (t == nullptr) return 0;
  if (node_id != nullptr) *node_id = get_next_mxn_server(&t->servers);
  return 1;
}

int get_mxn_server_list(uint64_t key_handle1, uint16_t type1, uint64_t key_handle2, uint16_t type2, int* node_ids) {
  if (node_ids == nullptr) {
    DLOG_ERR("Invalid input\n");
    return 0;
  }
  // Filled in advance, so the entries after the last server read -1 whatever the result.
  for (uint32_t i = 0; i < MAX_NODES; ++i) node_ids[i] = -1;
  PthreadLock g(&global_mxn_key_lock);
  token_info_rsrc_t* a = key_handle1 != 0 ? first_set_of_type(key_handle1, type1) : nullptr;
  token_info_rsrc_t* b = key_handle2 != 0 ? first_set_of_type(key_handle2, type2) : nullptr;
  return get_common_servers(a != nullptr ? &a->servers : nullptr, b != nullptr ? &b->servers : nullptr, node_ids);
}

int del_all_tokens() {
  PthreadLock g(&global_mxn_key_lock);
  uint32_t n = 0;
  for (auto& [key, sets] : global_mxn_key_tree) n += static_cast<uint32_t>(sets.size());
  global_mxn_key_tree.clear();
  drop_token_count(n);
  return 0;
}

// Takes the server off every set. A set left with no server is dropped, and a key left with no set
// as well; the count is lowered once at the end by the number of sets dropped.
void clear_all_token_on_srv(uint32_t node_id) {
  PthreadLock g(&global_mxn_key_lock);
  uint32_t released = 0;
  for (auto it = global_mxn_key_tree.begin(); it != global_mxn_key_tree.end();) {
    auto& sets = it->second;
    for (auto s = sets.begin(); s != sets.end();) {
      remove_mxn_server(&s->servers, node_id);
      if (s->servers.num_servers == 0) {
        s = sets.erase(s);
        ++released;
      } else {
        ++s;
      }
    }
    it = sets.empty() ? global_mxn_key_tree.erase(it) : std::next(it);
  }
  drop_token_count(released);
}

int del_tokens_of_key(uint64_t key_handle) {
  uint32_t released = 0;
  {
    PthreadLock g(&global_mxn_key_lock);
    auto it = global_mxn_key_tree.find(mxn_key(key_handle));
    if (it == global_mxn_key_tree.end()) {
      DLOG_DBG("Token not found\n");
      return -1;
    }
    released = static_cast<uint32_t>(it->second.size());
    global_mxn_key_tree.erase(it);
  }
  drop_token_count(released);
  return 0;
}

// Takes one server off a key's set, and drops the set with its last server. With `flags` 4 it
// clears the server from every key's sets. The key and type come from the arguments, or from the
// token itself when `key_handle` is 0.
int del_token_cmd_appr_token(uint32_t flags, const uint8_t* mt_blob, uint32_t size, uint32_t node_id,
                             uint64_t key_handle, uint16_t type) {
  if (node_id >= MAX_NODES) {
    DLOG_ERR("Invalid node_id\n");
    return -1;
  }
  if (flags == 4) {
    clear_all_token_on_srv(node_id);
    return 0;
  }
  if (key_handle == 0) {
    // One whole token record at least (a single token is 80 bytes).
    if (mt_blob == nullptr || size < kTokenRecordSize) {
      DLOG_ERR("Invalid input\n");
      return -1;
    }
    // The type is read at offset 2 and the key at offset 8, both big-endian; the size check above
    // covers both reads.
    key_handle = orv::get_be64(mt_blob + 8);
    type = orv::get_be16(mt_blob + 2);
  }
  PthreadLock g(&global_mxn_key_lock);
  auto it = global_mxn_key_tree.find(mxn_key(key_handle));
  if (it != global_mxn_key_tree.end()) {
    auto& sets = it->second;
    for (auto s = sets.begin(); s != sets.end(); ++s) {
      if (s->type != type) continue;
      if (mt_blob != nullptr) {
        // The stored tokens begin with the ones given (compared within the stored buffer only).
        if (s->mt_blob.empty()) continue;
        // Only the shorter length is compared: one record given against two stored matches on the
        // first.
        const size_t n = std::min<size_t>(size, s->mt_blob.size());
        if (memcmp(s->mt_blob.data(), mt_blob, n) != 0) continue;
      }
      remove_mxn_server(&s->servers, node_id);
      if (s->servers.num_servers == 0) {
        // The iterators are not used after the erase: the function returns from inside the loop.
        sets.erase(s);
        if (sets.empty()) global_mxn_key_tree.erase(it);
        drop_token_count(1);
      }
      return 0;
    }
  }
  // Without a token to match, having nothing to remove counts as success; with one given, its
  // absence is an error.
  if (mt_blob == nullptr) return 0;
  DLOG_ERR("Token not found\n");
  return -1;
}

// No token is given, so a key without approvals is no failure; an out-of-range node or a zero key
// is.
void delete_key_tokens_on_node(uint32_t node_id, uint64_t key_handle) {
  const auto kh = static_cast<unsigned long>(mxn_key(key_handle));
  if (del_token_cmd_appr_token(0, nullptr, 0, node_id, key_handle, kTokenTypeUse) != 0)
    DLOG_ERR("Failed to remove use key tokens of key %lu\n", kh);
  if (del_token_cmd_appr_token(0, nullptr, 0, node_id, key_handle, kTokenTypeManage) != 0)
    DLOG_ERR("Failed to remove manage key tokens of key %lu\n", kh);
}

uint32_t approved_token_sets() {
  PthreadLock g(&token_count_lock);
  return token_count;
}

// Copies the list out under the lock, so the caller may use it afterwards, and does not advance
// the choice of server.
bool get_approved_servers(uint64_t key_handle, uint16_t type, mxn_server_t* out) {
  PthreadLock g(&global_mxn_key_lock);
  token_info_rsrc_t* t = first_set_of_type(key_handle, type);
  if (t == nullptr) return false;
  *out = t->servers;
  return true;
}
