#include "creation_gate.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "app_route.h"
#include "daemon_srv_internal.h"
#include "ha_ops.h"
#include "qyvd/daemon_log.h"

namespace creation_gate {

namespace {

struct open_creation {
  uint32_t node;
  uint64_t ctx;
  uint32_t app;
};

// A passed request naming unknown numbers, outstanding until its answer is read: by the pending
// request or the cluster operation that carries it (0 while it is being sent).
struct open_guess {
  uint64_t id;
  uint32_t nodes;
  uint32_t app;
  uint64_t pending = 0;
  uint64_t op_ctx = 0;
};

struct waiting {
  uint64_t id;
  connid client;
  peer_process proc;
  request_kind kind;
  bool posted = false;  // routed again on its thread: it no longer waits, but still goes first
  std::vector<uint8_t> msg;
};

// Sending: a request that names an unknown number is judged and sent under the shared order of its
// servers, a creation under the exclusive order of its server, so no creation reaches a server
// between the judgement of such a request and its send. Creations are preferred, so that a stream
// of such requests cannot keep one waiting; the orders are taken in ascending node order.
struct node_order {
  pthread_rwlock_t lock;
  node_order() {
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock, &a);
    pthread_rwlockattr_destroy(&a);
  }
};
node_order g_order[kHaNodes];

void take_order(uint32_t nodes, bool exclusive) {
  for (uint32_t n = 0; n < kHaNodes; ++n)
    if (((nodes >> n) & 1u) != 0) {
      if (exclusive)
        pthread_rwlock_wrlock(&g_order[n].lock);
      else
        pthread_rwlock_rdlock(&g_order[n].lock);
    }
}

void give_order(uint32_t nodes) {
  for (uint32_t n = kHaNodes; n-- > 0;)
    if (((nodes >> n) & 1u) != 0) pthread_rwlock_unlock(&g_order[n].lock);
}
// The state: what is outstanding and what waits (in arrival order).
std::mutex g_m;
std::vector<open_creation> g_open;
uint32_t g_unanswered = 0;  // servers holding a creation that was never answered, until they close
uint32_t g_to_reset = 0;    // of those, the ones still to be made anew
std::deque<waiting> g_wait;
std::vector<open_guess> g_guesses;
std::map<peer_process, uint32_t> g_per_process;
std::map<uid_t, uint32_t> g_per_account;
uint32_t g_shared_held = 0;  // waiting requests beyond their accounts' reserved shares
uint64_t g_next_id = 1;

// Token-object numbers by handle: a bit per server that answered it as one of its token objects.
std::shared_mutex g_tokens_m;
std::unordered_map<uint64_t, uint32_t> g_tokens;

// Another application's creation outstanding on one of `nodes`, or an unanswered one there.
bool unknown_numbers_unsafe(const request_kind& k) {
  if ((g_unanswered & k.nodes) != 0) return true;
  for (const open_creation& o : g_open)
    if (((k.nodes >> o.node) & 1u) != 0 && o.app != k.app) return true;
  return false;
}

// A request of another application naming unknown numbers outstanding on one of `nodes`.
bool creation_unsafe(const request_kind& k) {
  for (const open_guess& g : g_guesses)
    if ((g.nodes & k.nodes) != 0 && g.app != k.app) return true;
  return false;
}

// A creation waits for the requests naming unknown numbers that came before it on its servers,
// and such a request for the creations of other applications that came before it there.
bool behind_earlier(const request_kind& k, uint64_t before_id) {
  for (const waiting& w : g_wait) {
    if (before_id != 0 && w.id >= before_id) break;
    if ((w.kind.nodes & k.nodes) == 0) continue;
    if (k.creation && w.kind.names_unknown && !w.kind.creation) return true;
    if (k.names_unknown && w.kind.creation && w.kind.app != k.app) return true;
  }
  return false;
}

bool must_wait(const request_kind& k, uint64_t id) {
  if (k.names_unknown && unknown_numbers_unsafe(k)) return true;
  if (k.creation && creation_unsafe(k)) return true;
  return behind_earlier(k, id);
}

// Takes a waiting request off its process's and account's counts.
void uncount(const waiting& w) {
  auto p = g_per_process.find(w.proc);
  if (p != g_per_process.end() && --p->second == 0) g_per_process.erase(p);
  auto a = g_per_account.find(w.proc.uid);
  if (a != g_per_account.end()) {
    if (a->second > kReservedPerAccount && g_shared_held > 0) --g_shared_held;
    if (--a->second == 0) g_per_account.erase(a);
  }
}

// Whether another request of this process and account may wait (and counts it when it may).
bool admit(const peer_process& proc) {
  auto p = g_per_process.find(proc);
  if (p != g_per_process.end() && p->second >= kMaxHeldPerProcess) return false;
  auto a = g_per_account.find(proc.uid);
  const uint32_t held = a != g_per_account.end() ? a->second : 0;
  if (held >= kMaxHeldPerAccount) return false;
  if (held >= kReservedPerAccount) {
    if (g_shared_held >= kMaxHeld) return false;
    ++g_shared_held;
  }
  ++g_per_process[proc];
  ++g_per_account[proc.uid];
  return true;
}

// Ends outstanding requests naming unknown numbers (under g_m); true when one ended.
template <class Pred>
bool end_guesses_if(Pred pred) {
  return std::erase_if(g_guesses, pred) != 0;
}

std::deque<waiting>::iterator find_waiting(uint64_t id) {
  return std::find_if(g_wait.begin(), g_wait.end(), [&](const waiting& w) { return w.id == id; });
}

std::deque<waiting>::iterator erase_waiting(std::deque<waiting>::iterator it) {
  uncount(*it);
  OPENSSL_cleanse(it->msg.data(), it->msg.size());
  return g_wait.erase(it);
}

struct post {
  connid client;
  uint64_t id;
};

// The waiting requests that may go now, in arrival order (under g_m).
std::vector<post> release_locked() {
  std::vector<post> out;
  for (waiting& w : g_wait) {
    if (w.posted || must_wait(w.kind, w.id)) continue;
    w.posted = true;
    out.push_back({w.client, w.id});
  }
  return out;
}

void routed_again(connid conn, void* arg) {
  const uint64_t id = reinterpret_cast<uintptr_t>(arg);
  std::vector<uint8_t> msg;
  {
    std::lock_guard l(g_m);
    auto it = find_waiting(id);
    if (it == g_wait.end()) return;
    msg = it->msg;
  }
  auto* ad = static_cast<app_data*>(conn_getpriv(conn));
  if (ad == nullptr) {
    forget(id);
  } else {
    route_again(conn, ad, msg.data(), msg.size(), id);
  }
  OPENSSL_cleanse(msg.data(), msg.size());
}

void post_all(const std::vector<post>& posts) {
  for (const post& p : posts) {
    DLOG_INF("Request of connection %lx no longer waits for key creations\n", static_cast<unsigned long>(p.client));
    if (conn_run_on_thread(p.client, &routed_again, reinterpret_cast<void*>(static_cast<uintptr_t>(p.id))) != 0)
      forget(p.id);
  }
}

void release() {
  std::vector<post> posts;
  {
    std::lock_guard l(g_m);
    posts = release_locked();
  }
  post_all(posts);
}

}  // namespace

ticket::~ticket() { end(); }

void ticket::end() {
  if (mode_ != 0) give_order(nodes_);
  bool was = mode_ != 0;
  mode_ = 0;
  if (guess_ != 0) {
    // Not handed over: it was not sent.
    std::lock_guard l(g_m);
    const uint64_t id = guess_;
    was |= end_guesses_if([&](const open_guess& g) { return g.id == id; });
    guess_ = 0;
  }
  // A creation sent, or a request that went first or was not sent, may let others go.
  if (was) release();
}

void ticket::answered_with_request(uint64_t pending_id) {
  if (guess_ == 0 || pending_id == 0) return;
  std::lock_guard l(g_m);
  for (open_guess& g : g_guesses)
    if (g.id == guess_) g.pending = pending_id;
  guess_ = 0;
}

void ticket::answered_with_operation(uint64_t op_ctx) {
  if (guess_ == 0 || op_ctx == 0) return;
  {
    std::lock_guard l(g_m);
    for (open_guess& g : g_guesses)
      if (g.id == guess_) g.op_ctx = op_ctx;
    guess_ = 0;
  }
  // The operation may have ended already, before it was named here.
  if (ovlt_op_context* ctx = is_op_ctx_valid(op_ctx); ctx != nullptr) {
    dec_op_ctx_ref_count(ctx);
    return;
  }
  bool ended = false;
  {
    std::lock_guard l(g_m);
    ended = end_guesses_if([&](const open_guess& g) { return g.op_ctx == op_ctx; });
  }
  if (ended) release();
}

void request_answered(uint64_t pending_id) {
  if (pending_id == 0) return;
  bool ended = false;
  {
    std::lock_guard l(g_m);
    if (g_guesses.empty()) return;
    ended = end_guesses_if([&](const open_guess& g) { return g.pending == pending_id; });
  }
  if (ended) release();
}

void token_object_made(uint32_t node, uint64_t handle) {
  if (node >= kHaNodes || handle == 0) return;
  std::unique_lock l(g_tokens_m);
  auto it = g_tokens.find(handle);
  if (it != g_tokens.end()) {
    it->second |= 1u << node;
  } else if (g_tokens.size() < kMaxTokenNumbers) {
    g_tokens.emplace(handle, 1u << node);
  }
}

void token_object_gone(uint64_t handle) {
  std::unique_lock l(g_tokens_m);
  if (!g_tokens.empty()) g_tokens.erase(handle);
}

bool known_token_object(uint32_t node, uint64_t handle) {
  if (node >= kHaNodes) return false;
  std::shared_lock l(g_tokens_m);
  auto it = g_tokens.find(handle);
  return it != g_tokens.end() && ((it->second >> node) & 1u) != 0;
}

verdict judge(const request_kind& k, connid client, const peer_process& proc, const uint8_t* msg, size_t len,
              uint64_t again, ticket* t) {
  if (!k.creation && !k.names_unknown) {
    if (again != 0) forget(again);
    return verdict::pass;
  }
  take_order(k.nodes, k.creation);
  std::unique_lock l(g_m);
  auto it = again != 0 ? find_waiting(again) : g_wait.end();
  if (again != 0 && it == g_wait.end()) again = 0;  // dropped meanwhile: judged as new
  if (!must_wait(k, again)) {
    if (again != 0) erase_waiting(it);
    if (k.names_unknown) {
      const uint64_t gid = g_next_id++;
      g_guesses.push_back({gid, k.nodes, k.app});
      t->guess_ = gid;
    }
    l.unlock();
    t->mode_ = k.creation ? 2 : 1;
    t->nodes_ = k.nodes;
    return verdict::pass;
  }
  verdict v = verdict::held;
  if (again != 0) {
    // Its servers changed, or a creation it found is still outstanding: it waits on, in its place.
    it->posted = false;
    it->kind = k;
  } else if (!admit(proc)) {
    v = verdict::busy;
  } else {
    waiting w;
    w.id = g_next_id++;
    w.client = client;
    w.proc = proc;
    w.kind = k;
    w.msg.assign(msg, msg + len);
    g_wait.push_back(std::move(w));
  }
  const size_t n = g_wait.size();
  l.unlock();
  give_order(k.nodes);
  if (v == verdict::held)
    DLOG_INF("Request of connection %lx waits for key creations on servers 0x%x (%zu waiting)\n",
             static_cast<unsigned long>(client), k.nodes, n);
  // What it found outstanding may have been answered while it was judged.
  release();
  return v;
}

int waited_on(uint64_t again) {
  if (again == 0) return -1;
  std::lock_guard l(g_m);
  auto it = find_waiting(again);
  if (it == g_wait.end() || !std::has_single_bit(it->kind.nodes)) return -1;
  return std::countr_zero(it->kind.nodes);
}

void forget(uint64_t again) {
  if (again == 0) return;
  {
    std::lock_guard l(g_m);
    auto it = find_waiting(again);
    if (it != g_wait.end()) erase_waiting(it);
  }
  release();
}

void creation_sent(uint32_t node, uint64_t ctx, uint32_t app) {
  if (node >= kHaNodes || ctx == 0) return;
  std::lock_guard l(g_m);
  g_open.push_back({node, ctx, app});
}

void creation_answered(uint32_t node, uint64_t ctx) {
  {
    std::lock_guard l(g_m);
    auto it = std::find_if(g_open.begin(), g_open.end(),
                           [&](const open_creation& o) { return o.node == node && o.ctx == ctx; });
    if (it == g_open.end()) return;
    g_open.erase(it);
  }
  release();
}

void operation_gone(uint64_t ctx) {
  bool ended = false;
  {
    std::lock_guard l(g_m);
    ended = end_guesses_if([&](const open_guess& g) { return g.op_ctx == ctx; });
  }
  if (ended) release();
  std::lock_guard l(g_m);
  for (auto it = g_open.begin(); it != g_open.end();) {
    if (it->ctx != ctx) {
      ++it;
      continue;
    }
    DLOG_ERR("Key creation on node %u was never answered: the node's sessions are made anew\n", it->node);
    g_unanswered |= 1u << it->node;
    g_to_reset |= 1u << it->node;
    it = g_open.erase(it);
  }
}

void reset_unanswered_servers() {
  uint32_t nodes = 0;
  {
    std::lock_guard l(g_m);
    nodes = g_to_reset;
    g_to_reset = 0;
  }
  for (uint32_t n = 0; n < kHaNodes; ++n) {
    if (((nodes >> n) & 1u) == 0) continue;
    if (server_data_t* s = get_server_from_nodeid(n); s != nullptr) {
      srv_detail::reset_server(s);
    } else {
      server_closed(n);  // no such server any more
    }
  }
}

void server_closed(uint32_t node) {
  if (node >= kHaNodes) return;
  {
    std::lock_guard l(g_m);
    g_unanswered &= ~(1u << node);
    g_to_reset &= ~(1u << node);
    std::erase_if(g_open, [&](const open_creation& o) { return o.node == node; });
    // Its sessions are gone, and what it was running for them.
    for (open_guess& g : g_guesses) g.nodes &= ~(1u << node);
    end_guesses_if([](const open_guess& g) { return g.nodes == 0; });
  }
  {
    // Its objects are known again only from its answers.
    std::unique_lock l(g_tokens_m);
    for (auto it = g_tokens.begin(); it != g_tokens.end();)
      it = (it->second &= ~(1u << node)) == 0 ? g_tokens.erase(it) : std::next(it);
  }
  release();
}

void connection_closed(connid conn) {
  {
    std::lock_guard l(g_m);
    for (auto it = g_wait.begin(); it != g_wait.end();) it = it->client == conn ? erase_waiting(it) : std::next(it);
  }
  release();
}

size_t held_count() {
  std::lock_guard l(g_m);
  return g_wait.size();
}

size_t outstanding_creations(uint32_t node) {
  std::lock_guard l(g_m);
  return static_cast<size_t>(std::count_if(g_open.begin(), g_open.end(), [&](const open_creation& o) { return o.node == node; }));
}

size_t outstanding_unknown(uint32_t node) {
  std::lock_guard l(g_m);
  return static_cast<size_t>(
      std::count_if(g_guesses.begin(), g_guesses.end(), [&](const open_guess& g) { return ((g.nodes >> node) & 1u) != 0; }));
}

}  // namespace creation_gate
