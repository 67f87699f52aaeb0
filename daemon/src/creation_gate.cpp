#include "creation_gate.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <map>
#include <mutex>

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
std::map<peer_process, uint32_t> g_per_process;
uint64_t g_next_id = 1;

// Another application's creation outstanding on one of `nodes`, or an unanswered one there.
bool unknown_numbers_unsafe(const request_kind& k) {
  if ((g_unanswered & k.nodes) != 0) return true;
  for (const open_creation& o : g_open)
    if (((k.nodes >> o.node) & 1u) != 0 && o.app != k.app) return true;
  return false;
}

// A creation waits for the requests naming unknown numbers that came before it on its servers.
bool creation_behind_requests(const request_kind& k, uint64_t before_id) {
  for (const waiting& w : g_wait) {
    if (before_id != 0 && w.id >= before_id) break;
    if (!w.kind.creation && w.kind.names_unknown && (w.kind.nodes & k.nodes) != 0) return true;
  }
  return false;
}

bool must_wait(const request_kind& k, uint64_t id) {
  if (k.names_unknown && unknown_numbers_unsafe(k)) return true;
  return k.creation && creation_behind_requests(k, id);
}

std::deque<waiting>::iterator find_waiting(uint64_t id) {
  return std::find_if(g_wait.begin(), g_wait.end(), [&](const waiting& w) { return w.id == id; });
}

std::deque<waiting>::iterator erase_waiting(std::deque<waiting>::iterator it) {
  auto p = g_per_process.find(it->proc);
  if (p != g_per_process.end() && --p->second == 0) g_per_process.erase(p);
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
  const bool was = mode_ != 0;
  mode_ = 0;
  // A creation sent, or a request that went first, may let others go.
  if (was) release();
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
  } else if (g_wait.size() >= kMaxHeld || g_per_process[proc] >= kMaxHeldPerProcess) {
    if (g_per_process[proc] == 0) g_per_process.erase(proc);
    v = verdict::busy;
  } else {
    waiting w;
    w.id = g_next_id++;
    w.client = client;
    w.proc = proc;
    w.kind = k;
    w.msg.assign(msg, msg + len);
    ++g_per_process[proc];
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

}  // namespace creation_gate
