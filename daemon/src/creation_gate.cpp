#include "creation_gate.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <map>
#include <tuple>
#include <utility>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "app_route.h"
#include "daemon_srv_internal.h"
#include "ha_ops.h"
#include "orv/bytes.h"
#include "qyvd/daemon_log.h"
#include "refusal_log.h"
#include "vorlin/vorlin_result.h"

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

// Token-object numbers: a bit per server that answered it as one of its token objects. A server
// looks an object up by its number (the session bit and the bits above the number aside), so the
// number is what is remembered.
std::shared_mutex g_tokens_m;
std::unordered_map<uint64_t, uint32_t> g_tokens;
constexpr uint64_t kNumberBits = 0x7FFFFFF & ~kSessionKeyBit;
uint64_t number_of(uint64_t handle) { return handle & kNumberBits; }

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
    DLOG_DBG("Request of connection %lx no longer waits for key creations\n", static_cast<unsigned long>(p.client));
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

// ---------------------------------------------------------------------------------------------
// Questions to a server whether a number is one of its token objects.

namespace {

struct asking {
  connid client = 0;
  peer_process proc;
  std::vector<uint8_t> msg;
  // The requester the request was taken for: a question that goes unanswered is its refusal.
  refusal_log::requester_key who{};
};

struct token_query {
  uint32_t node = 0;
  connid conn = 0;  // where it was sent
  uint64_t number = 0;
  uid_t account = 0;  // whose requests wait for it
  timespec sent{};
  std::vector<asking> waiting;
};

std::mutex g_q_m;
std::map<uint64_t, token_query> g_queries;                  // by the question's id
// (server, number, account) to its open question: requests of one account join its question, never
// another account's, so an account whose question goes unanswered holds back only its own.
std::map<std::tuple<uint32_t, uint64_t, uid_t>, uint64_t> g_asked;
std::map<peer_process, uint32_t> g_asking_process;
std::map<uid_t, uint32_t> g_asking_account;
uint32_t g_asking_shared = 0;
size_t g_asking = 0;
uint64_t g_next_query = 1;

bool admit_asking(const peer_process& proc) {
  auto p = g_asking_process.find(proc);
  if (p != g_asking_process.end() && p->second >= kMaxAskingPerProcess) return false;
  auto a = g_asking_account.find(proc.uid);
  const uint32_t held = a != g_asking_account.end() ? a->second : 0;
  if (held >= kMaxAskingPerAccount) return false;
  if (held >= kReservedAskingPerAccount) {
    if (g_asking_shared >= kMaxAsking) return false;
    ++g_asking_shared;
  }
  ++g_asking_process[proc];
  ++g_asking_account[proc.uid];
  ++g_asking;
  return true;
}

void uncount_asking(const asking& w) {
  auto p = g_asking_process.find(w.proc);
  if (p != g_asking_process.end() && --p->second == 0) g_asking_process.erase(p);
  auto a = g_asking_account.find(w.proc.uid);
  if (a != g_asking_account.end()) {
    if (a->second > kReservedAskingPerAccount && g_asking_shared > 0) --g_asking_shared;
    if (--a->second == 0) g_asking_account.erase(a);
  }
  if (g_asking > 0) --g_asking;
}

// Takes question `id` out (under g_q_m): its waiting requests, uncounted.
std::vector<asking> take_query_locked(std::map<uint64_t, token_query>::iterator it) {
  std::vector<asking> out = std::move(it->second.waiting);
  for (const asking& w : out) uncount_asking(w);
  g_asked.erase({it->second.node, it->second.number, it->second.account});
  g_queries.erase(it);
  return out;
}

struct answered_request {
  std::vector<uint8_t> msg;
  uint32_t code;  // 0: routed again
};

void answered_on_thread(connid conn, void* arg) {
  std::unique_ptr<answered_request> a(static_cast<answered_request*>(arg));
  if (a->code == 0) {
    if (auto* ad = static_cast<app_data*>(conn_getpriv(conn)); ad != nullptr)
      route_again(conn, ad, a->msg.data(), a->msg.size(), 0);
  } else {
    refuse_waiting_request(conn, a->msg.data(), a->msg.size(), a->code);
  }
  OPENSSL_cleanse(a->msg.data(), a->msg.size());
}

// Each request goes on on its own connection's thread: routed again (code 0) or refused.
void answer_asking(std::vector<asking>& waiting, uint32_t code) {
  for (asking& w : waiting) {
    auto* a = new answered_request{std::move(w.msg), code};
    if (conn_run_on_thread(w.client, &answered_on_thread, a) != 0) {
      OPENSSL_cleanse(a->msg.data(), a->msg.size());
      delete a;
    }
  }
}

long ms_since(const timespec& t) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - t.tv_sec) * 1000 + (now.tv_nsec - t.tv_nsec) / 1000000;
}

// Applications a server gave the daemon on connections that have closed, newest last, and how many
// times in a row the server gave a retired one.
std::mutex g_retired_m;
std::deque<uint32_t> g_retired[kHaNodes];
uint32_t g_retired_given[kHaNodes] = {};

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
  if (node >= kHaNodes || number_of(handle) == 0) return;
  std::unique_lock l(g_tokens_m);
  auto it = g_tokens.find(number_of(handle));
  if (it != g_tokens.end()) {
    it->second |= 1u << node;
  } else if (g_tokens.size() < kMaxTokenNumbers) {
    g_tokens.emplace(number_of(handle), 1u << node);
  }
}

void token_object_gone(uint64_t handle) {
  std::unique_lock l(g_tokens_m);
  if (!g_tokens.empty()) g_tokens.erase(number_of(handle));
}

bool known_token_object(uint32_t node, uint64_t handle) {
  if (node >= kHaNodes) return false;
  // The firmware's own keys (the import key, say) are no searchable objects, and no session key.
  if (const uint64_t n = number_of(handle); n != 0 && n < kBuiltInObjects) return true;
  std::shared_lock l(g_tokens_m);
  auto it = g_tokens.find(number_of(handle));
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
    DLOG_DBG("Request of connection %lx waits for key creations on servers 0x%x (%zu waiting)\n",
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
  expire_token_queries();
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
  // Its questions are answered no more: the requests that wait for them fail as its pending
  // requests do.
  std::vector<std::vector<asking>> unanswered;
  {
    std::lock_guard l(g_q_m);
    for (auto it = g_queries.begin(); it != g_queries.end();) {
      if (it->second.node != node) {
        ++it;
        continue;
      }
      auto next = std::next(it);
      unanswered.push_back(take_query_locked(it));
      it = next;
    }
  }
  for (auto& w : unanswered) answer_asking(w, RET_CLUSTER_SERVER_CLOSE);
  release();
}

void connection_closed(connid conn) {
  {
    std::lock_guard l(g_m);
    for (auto it = g_wait.begin(); it != g_wait.end();) it = it->client == conn ? erase_waiting(it) : std::next(it);
  }
  {
    // Its questions stay open (others may wait for them too); its requests go.
    std::lock_guard l(g_q_m);
    for (auto& [id, q] : g_queries)
      std::erase_if(q.waiting, [&](asking& w) {
        if (w.client != conn) return false;
        uncount_asking(w);
        OPENSSL_cleanse(w.msg.data(), w.msg.size());
        return true;
      });
  }
  release();
}


verdict ask_token_object(uint32_t node, connid serverconn, uint64_t handle, connid client, const peer_process& proc,
                         const uint8_t* msg, size_t len) {
  if (node >= kHaNodes) return verdict::busy;
  const uint64_t number = number_of(handle);
  uint64_t send = 0;
  size_t n = 0;
  {
    std::lock_guard l(g_q_m);
    // Answered meanwhile: a question answered "token" is remembered before it is taken out.
    if (known_token_object(node, handle)) return verdict::pass;
    if (!admit_asking(proc)) return verdict::busy;
    uint64_t id = 0;
    if (auto it = g_asked.find({node, number, proc.uid}); it != g_asked.end()) {
      id = it->second;
    } else {
      id = g_next_query++;
      token_query q;
      q.node = node;
      q.conn = serverconn;
      q.number = number;
      q.account = proc.uid;
      clock_gettime(CLOCK_MONOTONIC, &q.sent);
      g_queries.emplace(id, std::move(q));
      g_asked[{node, number, proc.uid}] = id;
      send = id;
    }
    token_query& q = g_queries[id];
    q.waiting.push_back(asking{client, proc, std::vector<uint8_t>(msg, msg + len), refusal_log::current()});
    n = q.waiting.size();
  }
  DLOG_DBG("Request of connection %lx waits for node %u to tell whether object %lu is a token object (%zu waiting)\n",
           static_cast<unsigned long>(client), node, static_cast<unsigned long>(number), n);
  if (send != 0 && daemon_send_token_query(serverconn, number, send) != 0) {
    DLOG_ERR("The question to node %u whether object %lu is a token object could not be sent\n", node,
             static_cast<unsigned long>(number));
    std::vector<asking> waiting;
    {
      std::lock_guard l(g_q_m);
      if (auto it = g_queries.find(send); it != g_queries.end()) waiting = take_query_locked(it);
    }
    answer_asking(waiting, RET_OPERATION_FAILED);
  }
  return verdict::held;
}

void token_query_answered(uint32_t node, uint64_t query_id, uint32_t status, const uint8_t* data, uint32_t len) {
  uint64_t number = 0;
  {
    std::lock_guard l(g_q_m);
    auto it = g_queries.find(query_id);
    if (it == g_queries.end() || it->second.node != node) return;  // timed out, or not this server's
    number = it->second.number;
  }
  // A search for token objects from the number on, at most one handle: the number is a token
  // object when that handle is the number's (24 bytes of head, then the handles).
  bool token = false;
  if (status == 0 && data != nullptr && len >= 24 + 8 && orv::get_be32(data) == 0 && orv::get_be32(data + 16) >= 1) {
    const uint64_t h = orv::get_be64(data + 24);
    token = (h & kSessionKeyBit) == 0 && number_of(h) == number;
  }
  if (token) token_object_made(node, number);
  std::vector<asking> waiting;
  {
    std::lock_guard l(g_q_m);
    auto it = g_queries.find(query_id);
    if (it == g_queries.end()) return;
    waiting = take_query_locked(it);
  }
  DLOG_DBG("Node %u answers object %lu %s: %zu requests go on\n", node, static_cast<unsigned long>(number),
           token ? "is a token object" : "is no token object", waiting.size());
  answer_asking(waiting, token ? 0u : static_cast<uint32_t>(RET_KEY_ACCESS_DENIED));
}

void expire_token_queries() {
  std::vector<std::vector<asking>> gone;
  std::vector<std::pair<uint32_t, uint64_t>> untold;  // each question's node and number
  {
    std::lock_guard l(g_q_m);
    for (auto it = g_queries.begin(); it != g_queries.end();) {
      if (ms_since(it->second.sent) < kTokenQueryTimeoutMs) {
        ++it;
        continue;
      }
      untold.push_back({it->second.node, it->second.number});
      auto next = std::next(it);
      gone.push_back(take_query_locked(it));
      it = next;
    }
  }
  // Whoever sends numbers chooses how many questions time out: each is told as a refusal of the
  // first request that waited for it, bounded under its requester.
  for (size_t i = 0; i < gone.size(); ++i) {
    const refusal_log::requester as_requester(gone[i].empty() ? refusal_log::requester_key{} : gone[i].front().who);
    DLOG_REFUSED_ERR("Node %u did not tell in time whether object %lu is a token object\n", untold[i].first,
                     static_cast<unsigned long>(untold[i].second));
  }
  for (auto& w : gone) answer_asking(w, RET_CLUSTER_OPERATION_TIMEOUT);
}

void server_connection_closed(connid serverconn) {
  std::vector<std::vector<asking>> gone;
  {
    std::lock_guard l(g_q_m);
    for (auto it = g_queries.begin(); it != g_queries.end();) {
      if (it->second.conn != serverconn) {
        ++it;
        continue;
      }
      auto next = std::next(it);
      gone.push_back(take_query_locked(it));
      it = next;
    }
  }
  for (auto& w : gone) answer_asking(w, RET_CLUSTER_SERVER_CLOSE);
}

void application_retired(uint32_t node, uint32_t application) {
  if (node >= kHaNodes || application == 0) return;
  std::lock_guard l(g_retired_m);
  std::deque<uint32_t>& r = g_retired[node];
  std::erase(r, application);
  r.push_back(application);
  while (r.size() > kRetiredApplications) r.pop_front();
}

bool application_reusable(uint32_t node, uint32_t application) {
  if (node >= kHaNodes) return true;
  std::lock_guard l(g_retired_m);
  std::deque<uint32_t>& r = g_retired[node];
  if (std::find(r.begin(), r.end(), application) == r.end()) {
    g_retired_given[node] = 0;
    return true;
  }
  // A server that keeps giving retired applications on one connection: taken after as many as are
  // remembered (each other one stays with the connection, so a server that numbers them apart has
  // given a new one by then).
  if (++g_retired_given[node] > kRetiredApplications) {
    DLOG_ERR("Node %u gives only applications the daemon had before it lost the server: %x is taken again\n", node,
             application);
    g_retired_given[node] = 0;
    return true;
  }
  return false;
}

size_t asking_count() {
  std::lock_guard l(g_q_m);
  return g_asking;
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
