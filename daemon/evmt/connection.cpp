#include "connection.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent_ssl.h>
#include <event2/bufferevent_struct.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <new>
#include <set>
#include <vector>

#include "evmt_assert.h"
#include "qyvd/daemon_log.h"
#include "qyvd/daemon_utils.h"

// Recursive: the daemon's close callbacks run under it and may open or park connections.
pthread_mutex_t zombieConnsLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace {

// Registries. Every record ever allocated stays in g_resources until it is freed, so the exit can
// release all of them; g_all/g_ssl are the opened connections (and those with a TLS session);
// g_zombies the parked ones, newest first.
pthread_mutex_t g_res_lock = PTHREAD_MUTEX_INITIALIZER;
std::set<connection*> g_resources;
pthread_mutex_t g_cls_lock = PTHREAD_MUTEX_INITIALIZER;
std::set<connection*> g_all;
std::set<connection*> g_ssl;
std::list<connection*> g_zombies;  // under zombieConnsLock
// Closed and released records kept until CONN_FREE_DELAY_SEC has passed, oldest first (under
// zombieConnsLock). The main timer looks only at the front, never walks them all.
std::deque<connection*> g_retained;
// The same for accepted connections (applications), kept CONN_ACCEPTED_FREE_DELAY_SEC only:
// requests name a connection by its id, which stops resolving when the record goes, so a closed
// client's record is kept only for code that found it a moment before (a client connecting and
// closing in a loop must not grow the daemon).
std::deque<connection*> g_retained_accepted;
pthread_mutex_t g_rel_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_accept_seq{0};

// ---------------------------------------------------------------------------------------------
// Slot table of connection ids: id = generation << 32 | slot. Slots live in chunks that are never
// freed, so a lookup reads them without a lock; a slot's generation moves on when its record is
// freed, which makes every id of the old record stale.

constexpr uint32_t kSlotChunkBits = 10;
constexpr uint32_t kSlotChunk = 1u << kSlotChunkBits;
constexpr uint32_t kSlotChunks = 4096;  // up to 4M records at once

struct Slot {
  std::atomic<connection*> rec{nullptr};
  std::atomic<uint32_t> gen{0};
};
std::atomic<Slot*> g_slot_chunks[kSlotChunks];
pthread_mutex_t g_slot_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<uint32_t> g_free_slots;
uint32_t g_next_slot = 0;

Slot* slot_at(uint32_t idx) {
  if ((idx >> kSlotChunkBits) >= kSlotChunks) return nullptr;
  Slot* chunk = g_slot_chunks[idx >> kSlotChunkBits].load(std::memory_order_acquire);
  return chunk != nullptr ? &chunk[idx & (kSlotChunk - 1)] : nullptr;
}

// Gives the record an id; false when the table is full.
bool slot_register(connection* c) {
  pthread_mutex_lock(&g_slot_lock);
  uint32_t idx;
  if (!g_free_slots.empty()) {
    idx = g_free_slots.back();
    g_free_slots.pop_back();
  } else if ((g_next_slot >> kSlotChunkBits) < kSlotChunks) {
    idx = g_next_slot++;
    auto& chunk = g_slot_chunks[idx >> kSlotChunkBits];
    if (chunk.load(std::memory_order_relaxed) == nullptr) chunk.store(new Slot[kSlotChunk], std::memory_order_release);
  } else {
    pthread_mutex_unlock(&g_slot_lock);
    return false;
  }
  pthread_mutex_unlock(&g_slot_lock);
  Slot* s = slot_at(idx);
  uint32_t gen = s->gen.load(std::memory_order_relaxed) + 1;
  if (gen == 0) gen = 1;
  s->gen.store(gen, std::memory_order_release);
  c->handle = static_cast<connid>(gen) << 32 | idx;
  s->rec.store(c, std::memory_order_release);
  return true;
}

// The record is about to be freed: its id stops resolving and the slot can be used again.
void slot_release(connection* c) {
  const uint32_t idx = static_cast<uint32_t>(c->handle);
  Slot* s = slot_at(idx);
  if (s == nullptr || s->rec.load(std::memory_order_relaxed) != c) return;
  s->rec.store(nullptr, std::memory_order_release);
  s->gen.fetch_add(1, std::memory_order_acq_rel);
  pthread_mutex_lock(&g_slot_lock);
  g_free_slots.push_back(idx);
  pthread_mutex_unlock(&g_slot_lock);
}

constexpr int kBevOptions = BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS | BEV_OPT_UNLOCK_CALLBACKS;



bool is_outgoing(const connection* c) { return c->type == CONNECT_CONN_ONMAIN_CHN || c->type == CONNECT_CONN_ONBACK_CHN; }
bool is_accepted_type(connectionType t) {
  return t == ACCEPT_CONN_ONMAIN_CHN || t == ACCEPT_CONN_ONBACK_CHN || t == DF_ACCEPT_CONN_ONMAIN_CHN ||
         t == DF_ACCEPT_CONN_ONBACK_CHN;
}
bool is_listen_type(connectionType t) {
  return t == LISTEN_CONN_ONMAIN_CHN || t == LISTEN_CONN_ONBACK_CHN || t == DF_LISTEN_CONN_ONMAIN_CHN ||
         t == DF_LISTEN_CONN_ONBACK_CHN;
}
bool is_back(connectionType t) { return (static_cast<int>(t) & 1) != 0; }

// The record of an id; null (logged at debug level) for 0 or a stale id.
connection* checked(connid id, const char* func) {
  connection* c = conn_of(id);
  if (c == nullptr) qyv_log(QYV_LOG_DBG, func, "Cond failed:(conn == NULL)Invalid arguments\n");
  return c;
}

void addConnToLists(connection* c) {
  PthreadLock g(&g_cls_lock);
  if (c->added_to_conn_list) return;
  g_all.insert(c);
  if (c->ssl != nullptr) g_ssl.insert(c);
  c->added_to_conn_list = true;
}

void remConnFromLists(connection* c) {
  PthreadLock g(&g_cls_lock);
  g_all.erase(c);
  g_ssl.erase(c);
  c->added_to_conn_list = false;
}

// Reference takers.
bool connection_incref(connection* c, evbuffer* outbuf, int* status) {
  if (gExit.load() != 0) return false;
  PthreadLock g(&c->lock);
  *status = c->status;
  if (c->open && !c->reneg) {
    ++c->refcount;
    return true;
  }
  if (c->open && c->reneg) {
    *status |= CONN_RENEGOTIATING;
    if (outbuf != nullptr && c->store != nullptr) {
      DLOG_DBG("Conn [%lu] is reneg'ing - Storing buf len -- [%lu] \n", static_cast<unsigned long>(id_of(c)),
               static_cast<unsigned long>(evbuffer_get_length(outbuf)));
      evbuffer_add_buffer(c->store, outbuf);
    }
  }
  return false;
}

bool connection_incref_on_read(connection* c) {
  if (gExit.load() != 0) return false;
  PthreadLock g(&c->lock);
  if (c->open && (c->status & CONN_ACCEPTED) != 0) {
    ++c->refcount;
    return true;
  }
  return false;
}

bool connection_incref_on_event(connection* c) {
  if (gExit.load() != 0) return false;
  PthreadLock g(&c->lock);
  if (c->open || c->status == CONN_INVALID || c->status == CONN_INIT) {
    ++c->refcount;
    return true;
  }
  return false;
}

void connection_decref(connection* c) {
  PthreadLock g(&c->lock);
  if (c->refcount > 0) --c->refcount;
}

// Caller holds the connection lock: clears open and answers whether nobody holds a reference.
bool connection_markclose_no_lock(connection* c) {
  c->open = false;
  return c->refcount == 0;
}

void remove_timeouts(connection* c) {
  if (c->buf_ev != nullptr) bufferevent_set_timeouts(c->buf_ev, nullptr, nullptr);
}

// Caller holds zombieConnsLock and the connection lock.
void park_locked(connection* c) {
  c->zombied = true;
  monotonic_timeval(&c->closedat);
  remove_timeouts(c);
  g_zombies.remove(c);
  g_zombies.push_front(c);
  evmt_timer_kick();
}

void unpark_locked(connection* c) {
  g_zombies.remove(c);
  c->zombied = false;
}

// Reading of a connection on or off: the connection's own read event for a plain accepted one
// (see read_ready_cb), its bufferevent's reading for the others. The read event is taken out
// without waiting for a read running on the owning thread, which sees the change after the chunk
// it is reading.
void set_reading(connection* c, bool on) {
  if (c->read_ev != nullptr) {
    if (on)
      (void)event_add(c->read_ev, nullptr);
    else
      (void)event_del_noblock(c->read_ev);
  } else if (c->buf_ev != nullptr) {
    if (on)
      (void)bufferevent_enable(c->buf_ev, EV_READ);
    else
      (void)bufferevent_disable(c->buf_ev, EV_READ);
  }
}

void disable_io(connection* c) {
  set_reading(c, false);
  if (c->buf_ev != nullptr) bufferevent_disable(c->buf_ev, EV_READ | EV_WRITE);
}

void read_cb(bufferevent* bev, void* arg);
void write_cb(bufferevent* bev, void* arg);
void attach_flush_event(connection* c);
void detach_flush_event(connection* c);
void event_cb(bufferevent* bev, short events, void* arg);
void read_again_if_buffered(bufferevent* bev);

void log_ssl_errors(connection* c) {
  unsigned long err;
  while ((err = ERR_get_error()) != 0) {
    const char* lib = ERR_lib_error_string(err);
    const char* reason = ERR_reason_error_string(err);
    DLOG_ERR("Error from conn - fd [%d] - id [%d] - err [%lu] - msg [%s] - lib [%s] - func [%s] - errno [%u]\n",
             c->fd, c->id, err, reason != nullptr ? reason : "", lib != nullptr ? lib : "", "",
             static_cast<unsigned>(errno));
  }
}

void shutdown_ssl_of(bufferevent* bev) {
  SSL* ssl = bufferevent_openssl_get_ssl(bev);
  if (ssl != nullptr) {
    SSL_set_shutdown(ssl, SSL_RECEIVED_SHUTDOWN);
    SSL_shutdown(ssl);
  }
}

// Open application connections each event thread holds, by worker id.
std::array<std::atomic<int>, LB_MAX_WORKERS> g_apps_on{};

bool is_app_type(connectionType t) { return t == ACCEPT_CONN_ONMAIN_CHN; }

// With a fill bound, the first event thread (by worker id) holding fewer application connections
// than the bound, else the one holding fewest; null when there is no event thread.
eventThread* thread_to_fill(int bound) {
  eventThread* fewest = nullptr;
  int fewest_n = 0;
  for (int i = 0;; ++i) {
    lbResource* r = get_resource_from_index(&threadPool, i);
    if (r == nullptr) break;
    auto* th = static_cast<eventThread*>(r->resource);
    if (th == nullptr || th->wk->id < 0 || static_cast<size_t>(th->wk->id) >= g_apps_on.size()) continue;
    const int n = g_apps_on[static_cast<size_t>(th->wk->id)].load(std::memory_order_relaxed);
    if (n < bound) return th;
    if (fewest == nullptr || n < fewest_n) {
      fewest = th;
      fewest_n = n;
    }
  }
  return fewest;
}

void count_app_on_thread(connection* c) {
  if (!is_app_type(c->type) || c->workerid < 0 || static_cast<size_t>(c->workerid) >= g_apps_on.size()) return;
  g_apps_on[static_cast<size_t>(c->workerid)].fetch_add(1, std::memory_order_relaxed);
  c->counted_on_thread = true;
}

// A released application connection no longer counts among its thread's (caller holds
// g_rel_lock, or the record is no longer shared).
void uncount_app_on_thread(connection* c) {
  if (!c->counted_on_thread) return;
  g_apps_on[static_cast<size_t>(c->workerid)].fetch_sub(1, std::memory_order_relaxed);
  c->counted_on_thread = false;
}

void free_record(connection* c) {
  slot_release(c);
  uncount_app_on_thread(c);
  if (c->e2e != nullptr && evmt_config().freeE2e != nullptr) evmt_config().freeE2e(c->e2e);
  c->e2e = nullptr;
  if (c->store != nullptr) evbuffer_free(c->store);
  if (c->out != nullptr) evbuffer_free(c->out);
  if (c->in != nullptr) evbuffer_free(c->in);
  c->store = c->out = c->in = nullptr;
  pthread_mutex_destroy(&c->lock);
  pthread_mutex_destroy(&c->e2e_lock);
  free(c);
}

// The close path of the event callback.
void release_locked(connection* c);

// Keeps a released record for the retention time (caller holds zombieConnsLock).
void retain_locked(connection* c) {
  c->zombied = true;
  (is_accepted_type(c->type) ? g_retained_accepted : g_retained).push_back(c);
}

// An accepted connection whose close has been handled: once nobody but the caller (`held`
// references) uses it, its socket is closed and its record retained; otherwise the main timer
// finishes it when the last reference goes.
void finish_accepted(connection* c, int held) {
  PthreadLock z(&zombieConnsLock);
  pthread_mutex_lock(&c->lock);
  if (c->refcount > held) {
    park_locked(c);
    pthread_mutex_unlock(&c->lock);
    return;
  }
  c->status = CONN_FINISH;
  pthread_mutex_unlock(&c->lock);
  {
    PthreadLock r(&g_rel_lock);
    release_locked(c);
  }
  if (c->store != nullptr) evbuffer_free(c->store);
  if (c->out != nullptr) evbuffer_free(c->out);
  if (c->in != nullptr) evbuffer_free(c->in);
  c->store = c->out = c->in = nullptr;
  retain_locked(c);
}

// Closes an accepted connection on its own thread: the daemon's close callback runs here (no read
// of the connection can run at the same time), then the socket is closed at once.
bool close_accepted(connection* c, int held) {
  const initConfiguration& cfg = evmt_config();
  {
    PthreadLock g(&c->lock);
    if (c->zombied || !c->open || cfg.onConnClose == nullptr ||
        (c->status != CONN_ACCEPTED && c->status != CONN_CLOSE_WAIT))
      return false;
    c->status = CONN_MARK_CLOSE;
    c->open = false;
    disable_io(c);
  }
  cfg.onConnClose(id_of(c), CONNECTION_DISCONNECT);
  {
    PthreadLock g(&c->lock);
    monotonic_timeval(&c->closedat);
  }
  finish_accepted(c, held);
  return true;
}

void close_path(connection* c, int held = 1) {
  const initConfiguration& cfg = evmt_config();
  if (c->lbpool != nullptr) {
    if (c->in_lb) remove_server_from_lb(id_of(c));
    c->lbpool = nullptr;
  }
  if (is_accepted_type(c->type) && close_accepted(c, held)) return;
  PthreadLock z(&zombieConnsLock);
  int status;
  {
    PthreadLock g(&c->lock);
    status = c->status;
  }
  if (is_outgoing(c) && status != CONN_INVALID && status != CONN_INIT && cfg.onConnClose != nullptr) {
    cfg.onConnClose(id_of(c), CONN_CLEANUP);
  }
  pthread_mutex_lock(&c->lock);
  if (!c->zombied && c->mgmt_conn != 0 && c->status == CONN_INVALID) {
    DLOG_DBG("Added conn:%lu to zombie list\n", static_cast<unsigned long>(id_of(c)));
    park_locked(c);
    pthread_mutex_unlock(&c->lock);
    if (cfg.onConnClose != nullptr) cfg.onConnClose(id_of(c), CHECK_SERVER_STATUS);
    pthread_mutex_lock(&c->lock);
    if (c->status == CONN_MARK_CLOSE) {
      c->open = false;
      disable_io(c);
    }
  } else if (!c->zombied && c->open && cfg.onConnClose != nullptr &&
             (c->status == CONN_ACCEPTED || c->status == CONN_CLOSE_WAIT)) {
    c->status = CONN_DESTROY;
    c->open = false;
    DLOG_DBG("Added accepted conn:%lu to zombie list\n", static_cast<unsigned long>(id_of(c)));
    park_locked(c);
  } else if (c->status == CONN_INIT) {
    c->status = CONN_INVALID;
    DLOG_ERR("Init connection %lu failed\n", static_cast<unsigned long>(id_of(c)));
    pthread_mutex_unlock(&c->lock);
    if (cfg.onConnClose != nullptr) cfg.onConnClose(id_of(c), INIT_CONN_FAILED);
    pthread_mutex_lock(&c->lock);
    if (c->status == CONN_MARK_CLOSE) {
      c->open = false;
      disable_io(c);
    }
    park_locked(c);
  } else {
    DLOG_DBG("Connection %lu in %d state.\n", static_cast<unsigned long>(id_of(c)), c->status);
    if (c->status == CONN_INVALID && !c->zombied) {
      c->status = CONN_MARK_CLOSE;
      c->open = false;
      DLOG_DBG("Adding conn:%lu to zombie list\n", static_cast<unsigned long>(id_of(c)));
      c->priv = nullptr;
      disable_io(c);
      park_locked(c);
    }
  }
  pthread_mutex_unlock(&c->lock);
}

void event_cb(bufferevent* bev, short events, void* arg) {
  evmt_timer_kick();
  connection* c = static_cast<connection*>(arg);
  const initConfiguration& cfg = evmt_config();
  if (gExit.load() != 0) {
    DLOG_DBG("Buffer event  failed due to  global shutdown\n");
    return;
  }
  if (!connection_incref_on_event(c)) {
    DLOG_DBG("Connection %lu is already released\n", static_cast<unsigned long>(id_of(c)));
    return;
  }
  if ((events & BEV_EVENT_CONNECTED) != 0 && c->ssl != nullptr) {
    if (is_outgoing(c)) read_again_if_buffered(bev);
    SSL* ssl = bufferevent_openssl_get_ssl(bev);
    // A server connection's suite is the daemon's own line (under its owner's bound, see
    // connLine); a peer's connection's is a debug line.
    if (!is_outgoing(c)) {
      DLOG_DBG("Cipher Suite selected for the connection %d : %s\n", c->id, ssl != nullptr ? SSL_get_cipher_name(ssl) : "");
    } else {
      struct suite_line {
        int id;
        const char* name;
      } l{c->id, ssl != nullptr ? SSL_get_cipher_name(ssl) : ""};
      const auto write = [](void* line) {
        const auto* sl = static_cast<const suite_line*>(line);
        // Named as the line always was: it is event_cb's.
        if ((::log_level & QYV_LOG_INF) != 0)
          qyv_log(QYV_LOG_INF, "event_cb", "Cipher Suite selected for the connection %d : %s\n", sl->id, sl->name);
      };
      if (cfg.connLine != nullptr)
        cfg.connLine(id_of(c), write, &l);
      else
        write(&l);
    }
    c->fd = bufferevent_getfd(bev);
    bool was_reneg;
    {
      PthreadLock g(&c->lock);
      was_reneg = c->reneg;
    }
    if (was_reneg) {
      PthreadLock g(&c->lock);
      const size_t n = evbuffer_get_length(c->store);
      if (bufferevent_write_buffer(bev, c->store) == 0) {
        c->reneg = false;
        monotonic_timeval(&c->renegedat);
        DLOG_INF("Conn [%lu] - reneg complete - sending stored buf len - [%lu] \n", static_cast<unsigned long>(id_of(c)),
                 static_cast<unsigned long>(n));
      }
    }
    if (was_reneg) {
      if (cfg.sslReneg != nullptr) cfg.sslReneg(id_of(c), 0, 1);
      connection_decref(c);
      return;
    }
    monotonic_timeval(&c->openedat);
    c->renegedat = c->openedat;
    addConnToLists(c);
    bool accepted = false;
    {
      PthreadLock z(&zombieConnsLock);
      pthread_mutex_lock(&c->lock);
      c->open = true;
      if (c->status == CONN_INVALID || c->status == CONN_INIT) {
        c->status = CONN_OPEN;
        monotonic_timeval(&c->keepalive_rcvtime);
        pthread_mutex_unlock(&c->lock);
        void* priv = cfg.newConn != nullptr ? cfg.newConn(id_of(c)) : nullptr;
        pthread_mutex_lock(&c->lock);
        c->priv = priv;
        if (c->status != CONN_CLOSE_WAIT) c->status = CONN_ACCEPTED;
      }
      if (c->zombied) unpark_locked(c);
      accepted = c->status == CONN_ACCEPTED;
      pthread_mutex_unlock(&c->lock);
    }
    if (accepted) {
      DLOG_DBG("Invoked app new connection cb\n");
      connection_decref(c);
      return;
    }
    close_path(c);
    connection_decref(c);
    return;
  }
  if ((events & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)) == 0) {
    connection_decref(c);
    return;
  }
  if (c->ssl != nullptr) log_ssl_errors(c);
  // The transport's part of a closed connection; the daemon logs what it means (a server lost).
  if ((events & BEV_EVENT_EOF) != 0) DLOG_DBG("%s connection closed.\n", c->uid);
  if ((events & BEV_EVENT_ERROR) != 0) {
    // A connection to a server names the server and the cause (refused, unreachable, reset).
    const int err = EVUTIL_SOCKET_ERROR();
    if (is_outgoing(c) && c->sock.sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&c->sock);
      char ip[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
      DLOG_INF("%s network error, closing conn. Server %s:%d: %s\n", c->uid, ip, ntohs(sin->sin_port),
               err != 0 ? evutil_socket_error_to_string(err) : "closed by the peer");
    } else if (is_outgoing(c)) {
      DLOG_INF("%s network error, closing conn.\n", c->uid);
    } else {
      // A peer's connection: one line per connection any local process can repeat.
      DLOG_DBG("%s network error, closing conn.\n", c->uid);
    }
  }
  if ((events & BEV_EVENT_TIMEOUT) != 0) {
    if (is_outgoing(c))
      DLOG_INF("%s connection timedout, closing.\n", c->uid);
    else
      DLOG_DBG("%s connection timedout, closing.\n", c->uid);
    DLOG_DBG("Disabling libevent timeout for conn: %lu\n", static_cast<unsigned long>(id_of(c)));
    bufferevent_set_timeouts(bev, nullptr, nullptr);
  }
  close_path(c);
  connection_decref(c);
}

// Whether the connection is not read for now (its peer leaves its replies unread). Changed under
// the bufferevent's lock, read without it.
bool read_paused(connection* c) { return std::atomic_ref<bool>(c->read_paused).load(std::memory_order_acquire); }
void set_read_paused(connection* c, bool paused) {
  std::atomic_ref<bool>(c->read_paused).store(paused, std::memory_order_release);
}

// Caller holds the bufferevent's lock. Past the bound, reading stops until the write callback
// sees the output drained to half of it.
void bound_output_locked(connection* c, bufferevent* bev) {
  if (read_paused(c) || !is_accepted_type(c->type)) return;
  const size_t pending = evbuffer_get_length(bufferevent_get_output(bev));
  if (pending <= kMaxPendingOutput) return;
  set_read_paused(c, true);
  bufferevent_setwatermark(bev, EV_WRITE, kMaxPendingOutput / 2, 0);
  set_reading(c, false);
  // Only accepted (peer) connections get here: a line per connection any local process can repeat.
  DLOG_DBG("Connection %d leaves %zu bytes of replies unread: not read until they drain\n", c->id, pending);
}

void write_cb(bufferevent* bev, void* arg) {
  connection* c = static_cast<connection*>(arg);
  bufferevent_lock(bev);
  const bool resume = read_paused(c) && evbuffer_get_length(bufferevent_get_output(bev)) <= kMaxPendingOutput / 2;
  if (resume) {
    set_read_paused(c, false);
    bufferevent_setwatermark(bev, EV_WRITE, 0, 0);
    set_reading(c, true);
  }
  bufferevent_unlock(bev);
  if (!resume) return;
  DLOG_DBG("Connection %d read its replies: read again\n", c->id);
  read_cb(bev, c);  // what was buffered meanwhile
}

// A message that came in part and no more for the configured time: its connection is closed.
void partial_cb(evutil_socket_t, short, void* arg) {
  connection* c = static_cast<connection*>(arg);
  c->partial_armed = false;
  if (is_outgoing(c))
    DLOG_INF("Connection %d sent part of a request and no more for %d ms: closing it\n", c->id,
             evmt_config().partial_timeout_ms);
  else
    DLOG_DBG("Connection %d sent part of a request and no more for %d ms: closing it\n", c->id,
             evmt_config().partial_timeout_ms);
  (void)closeConnection(id_of(c));
}

// An application connection that did not settle (name an application) in time: closed.
void settle_cb(evutil_socket_t, short, void* arg) {
  connection* c = static_cast<connection*>(arg);
  if (c->settled) return;
  if (c->type == DF_ACCEPT_CONN_ONMAIN_CHN || c->type == DF_ACCEPT_CONN_ONBACK_CHN)
    DLOG_DBG("Dual factor connection %d did not finish its handshake within %d ms of its accept: closing it\n", c->id,
             evmt_config().settle_timeout_ms);
  else
    DLOG_DBG("Connection %d named no application within %d ms of its accept: closing it\n", c->id,
             evmt_config().settle_timeout_ms);
  (void)closeConnection(id_of(c));
}

// After a dispatch (on the connection's thread): the timer runs while the input holds part of a
// message, from the first byte of that part.
void watch_partial(connection* c, evbuffer* input) {
  const int ms = evmt_config().partial_timeout_ms;
  if (ms <= 0 || c->r_watermark <= 0 || !is_accepted_type(c->type) || c->evbase == nullptr) return;
  const size_t have = evbuffer_get_length(input);
  const size_t want = std::max(c->wanted, static_cast<size_t>(c->r_watermark));
  const bool partial = have > 0 && have < want && !read_paused(c);
  if (!partial) {
    if (c->partial_armed) evtimer_del(c->partial_ev);
    c->partial_armed = false;
    return;
  }
  if (c->partial_armed) return;
  if (c->partial_ev == nullptr) c->partial_ev = evtimer_new(c->evbase, partial_cb, c);
  if (c->partial_ev == nullptr) return;
  const struct timeval tv {ms / 1000, (ms % 1000) * 1000};
  c->partial_armed = evtimer_add(c->partial_ev, &tv) == 0;
}

// What the read handler reads: the connection's own input when it has one, else its bufferevent's.
evbuffer* input_of(connection* c, bufferevent* bev) { return c->in != nullptr ? c->in : bufferevent_get_input(bev); }

void read_cb(bufferevent* bev, void* arg) {
  connection* c = static_cast<connection*>(arg);
  evmt_timer_kick();
  evbuffer* input = input_of(c, bev);
  if (gExit.load() != 0) {
    evbuffer_drain(input, evbuffer_get_length(input));
    return;
  }
  if (!connection_incref_on_read(c)) {
    DLOG_DBG("Data read on closed connection (%lu)\n", static_cast<unsigned long>(id_of(c)));
    return;
  }
  const initConfiguration& cfg = evmt_config();
  if (cfg.onEventCb == nullptr) {
    DLOG_DBG("No one registered for data on channel [%u] - draining buffer\n", static_cast<unsigned>(c->id));
    evbuffer_drain(input, evbuffer_get_length(input));
    connection_decref(c);
    return;
  }
  for (;;) {
    if (read_paused(c)) break;
    const size_t before = evbuffer_get_length(input);
    uint8_t* quantum = nullptr;
    if (c->r_watermark > 0) {
      if (before < static_cast<size_t>(c->r_watermark)) break;
      quantum = evbuffer_pullup(input, c->r_watermark);
      if (quantum == nullptr) {
        DLOG_ERR("Mem alloc failed - Dropping req on channel [%d] \n", c->id);
        evbuffer_drain(input, evbuffer_get_length(input));
        break;
      }
    }
    c->wanted = 0;
    cfg.onEventCb(EV_READ, id_of(c), input, quantum);
    const size_t after = evbuffer_get_length(input);
    if (after == before) break;
    if (c->r_watermark <= 0 || after < static_cast<size_t>(c->r_watermark)) break;
  }
  watch_partial(c, input);
  connection_decref(c);
}

// A plain accepted connection (an application) is read by an event of its own rather than by its
// bufferevent, whose every read first asks the socket how much it holds (one more system call per
// request). This reads straight into space reserved at the end of the connection's own input (see
// connection::in), a chunk at a time, and reads again while a read fills its chunk (up to
// kReadChunksPerPass chunks, then the next pass of the loop), handing each chunk to the read
// handler as the bufferevent would (once the input holds its read watermark). The end of the
// stream and read errors reach the event callback as the bufferevent reports them, with reading
// stopped.
constexpr size_t kReadChunk = 16384;
constexpr int kReadChunksPerPass = 4;

void read_ready_cb(evutil_socket_t fd, short, void* arg) {
  connection* c = static_cast<connection*>(arg);
  bufferevent* bev = c->buf_ev;
  evbuffer* input = c->in;
  if (bev == nullptr || input == nullptr) return;
  for (int chunk = 0; chunk < kReadChunksPerPass; ++chunk) {
    ssize_t n = -1;
    int err = ENOMEM;
    size_t room = 0;
    evbuffer_iovec v;
    if (evbuffer_reserve_space(input, static_cast<ev_ssize_t>(kReadChunk), &v, 1) == 1) {
      room = v.iov_len;
      n = recv(fd, v.iov_base, room, 0);
      err = errno;
      v.iov_len = n > 0 ? static_cast<size_t>(n) : 0;
      (void)evbuffer_commit_space(input, &v, n > 0 ? 1 : 0);
    }
    if (n > 0) {
      if (evbuffer_get_length(input) >= c->read_low) read_cb(bev, c);
      // The handler may have paused or closed the connection.
      if (static_cast<size_t>(n) < room || c->buf_ev != bev || read_paused(c) ||
          event_pending(c->read_ev, EV_READ, nullptr) == 0)
        return;
      continue;
    }
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return;
    set_reading(c, false);
    errno = err;
    event_cb(bev, static_cast<short>(BEV_EVENT_READING | (n == 0 ? BEV_EVENT_EOF : BEV_EVENT_ERROR)), c);
    return;
  }
}

// Writes what the owning thread gathered during the pass (see connection::flush_ev).
void flush_gathered_locked(connection* c, bufferevent* bev);

void flush_cb(evutil_socket_t, short, void* arg) {
  connection* c = static_cast<connection*>(arg);
  bufferevent* bev = c->buf_ev;
  if (bev == nullptr) return;
  bufferevent_lock(bev);
  flush_gathered_locked(c, bev);
  bufferevent_unlock(bev);
}

// The event lives as long as the bufferevent it writes to (caller holds g_rel_lock, or the
// connection is not yet shared).
void attach_flush_event(connection* c) {
  if (c->flush_ev != nullptr || c->buf_ev == nullptr || is_listen_type(c->type) || c->evbase == nullptr) return;
  c->flush_ev = event_new(c->evbase, -1, 0, flush_cb, c);
}

// Freed before its bufferevent; waits for a flush running on the owning thread to end.
void detach_flush_event(connection* c) {
  if (c->flush_ev == nullptr) return;
  event_free(c->flush_ev);
  c->flush_ev = nullptr;
}

// A plain accepted connection's read event and input (see read_ready_cb), made with its
// bufferevent.
bool attach_read_event(connection* c) {
  if (c->ssl != nullptr || !is_accepted_type(c->type) || c->fd < 0 || c->evbase == nullptr) return true;
  c->in = evbuffer_new();
  if (c->in == nullptr) return false;
  c->read_ev = event_new(c->evbase, c->fd, EV_READ | EV_PERSIST, read_ready_cb, c);
  return c->read_ev != nullptr;
}

// The read watermark: the input is handed to the read handler once it holds this many bytes.
void set_read_low(connection* c, size_t low) {
  c->read_low = low;
  if (c->buf_ev != nullptr) bufferevent_setwatermark(c->buf_ev, EV_READ, low, 0);
}

// The TLS session of a server connection reads ahead (each read takes what the socket holds, not
// one record header and then its body), so a read may leave whole records in the session's
// buffer, for which no socket event will come. The bufferevent reads on only while the current
// record has bytes left: when it stops with more buffered (or a handshake ends with more), its
// reading runs again.
void read_again_if_buffered(bufferevent* bev) {
  bufferevent_lock(bev);
  SSL* ssl = bufferevent_openssl_get_ssl(bev);
  if (ssl != nullptr && SSL_pending(ssl) == 0 && SSL_has_pending(ssl) != 0 && SSL_is_init_finished(ssl) &&
      (bufferevent_get_enabled(bev) & EV_READ) != 0)
    event_active(&bev->ev_read, EV_READ, 1);
  bufferevent_unlock(bev);
}

// Called when the bufferevent has added what it decrypted to its input.
void read_buffered_records(evbuffer*, const evbuffer_cb_info* info, void* arg) {
  if (info->n_added != 0) read_again_if_buffered(static_cast<bufferevent*>(arg));
}

bufferevent* make_bev(connection* c, int fd) {
  // A TLS write that must be retried may be retried from another address holding the same bytes
  // (sendToConn writes through before the bufferevent takes over).
  if (c->ssl != nullptr) SSL_set_mode(c->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (c->ssl != nullptr && is_outgoing(c)) {
    SSL_set_read_ahead(c->ssl, 1);
    bufferevent* bev = bufferevent_openssl_socket_new(c->evbase, fd, c->ssl, BUFFEREVENT_SSL_CONNECTING, kBevOptions);
    if (bev != nullptr && evbuffer_add_cb(bufferevent_get_input(bev), read_buffered_records, bev) == nullptr) {
      bufferevent_free(bev);  // frees the TLS session with it
      c->ssl = nullptr;
      return nullptr;
    }
    return bev;
  }
  if (c->ssl != nullptr && is_accepted_type(c->type)) {
    return bufferevent_openssl_socket_new(c->evbase, fd, c->ssl, BUFFEREVENT_SSL_ACCEPTING, kBevOptions);
  }
  if (c->ssl != nullptr) {
    DLOG_ERR("SSL is not supported for other conn types - opening plain conn\n");
    SSL_free(c->ssl);
    c->ssl = nullptr;
  }
  return bufferevent_socket_new(c->evbase, fd, kBevOptions);
}

// Release of the bufferevent and buffers (caller holds g_rel_lock).
void release_locked(connection* c) {
  uncount_app_on_thread(c);
  c->fd = -1;
  detach_flush_event(c);
  if (c->read_ev != nullptr) {
    event_free(c->read_ev);  // before the bufferevent closes the socket it watches
    c->read_ev = nullptr;
  }
  if (c->partial_ev != nullptr) {
    event_free(c->partial_ev);  // waits for a callback running on the owning thread
    c->partial_ev = nullptr;
    c->partial_armed = false;
  }
  if (c->settle_ev != nullptr) {
    event_free(c->settle_ev);
    c->settle_ev = nullptr;
  }
  c->settled = false;
  if (c->buf_ev != nullptr) {
    shutdown_ssl_of(c->buf_ev);
    bufferevent_set_timeouts(c->buf_ev, nullptr, nullptr);
    bufferevent_setcb(c->buf_ev, nullptr, nullptr, nullptr, nullptr);
    bufferevent_disable(c->buf_ev, EV_READ | EV_WRITE);
    bufferevent_free(c->buf_ev);  // frees the TLS session with it
    c->buf_ev = nullptr;
    c->ssl = nullptr;
  } else if (c->ssl != nullptr) {
    SSL_free(c->ssl);
    c->ssl = nullptr;
  }
  c->serverlb = nullptr;
  remConnFromLists(c);
  if (c->lbpool != nullptr && c->in_lb) remove_server_from_lb(id_of(c));
  c->lbpool = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Predicates

int conn_ISCONNECTEDCONN(connid id) {
  connection* c = checked(id, __func__);
  return c != nullptr && (c->type == CONNECT_CONN_ONMAIN_CHN || c->type == CONNECT_CONN_ONBACK_CHN);
}
int conn_ISACCEPTEDCONN(connid id) {
  connection* c = checked(id, __func__);
  return c != nullptr && (c->type == ACCEPT_CONN_ONMAIN_CHN || c->type == ACCEPT_CONN_ONBACK_CHN);
}
int conn_ISDFACCEPTEDCONN(connid id) {
  connection* c = checked(id, __func__);
  return c != nullptr && (c->type == DF_ACCEPT_CONN_ONMAIN_CHN || c->type == DF_ACCEPT_CONN_ONBACK_CHN);
}
int conn_ISMAINCHNL(connid id) {
  connection* c = checked(id, __func__);
  return c != nullptr && !is_back(c->type);
}
int conn_ISBACKCHNL(connid id) {
  connection* c = checked(id, __func__);
  return c != nullptr && is_back(c->type);
}

// ---------------------------------------------------------------------------------------------
// Creation

connection* conn_of(connid id) {
  const uint32_t gen = static_cast<uint32_t>(id >> 32);
  if (gen == 0) return nullptr;
  Slot* s = slot_at(static_cast<uint32_t>(id));
  if (s == nullptr) return nullptr;
  connection* c = s->rec.load(std::memory_order_acquire);
  if (c == nullptr || s->gen.load(std::memory_order_acquire) != gen) return nullptr;
  return c;
}

connection* alloc_connection() {
  auto* c = static_cast<connection*>(calloc(1, sizeof(connection)));
  if (c == nullptr) return nullptr;
  c->info = RESOURCE_LIBEVENT_SOCKET;
  c->fd = -1;
  c->workerid = -1;
  pthread_mutex_init(&c->lock, nullptr);
  pthread_mutex_init(&c->e2e_lock, nullptr);
  if (!slot_register(c)) {
    pthread_mutex_destroy(&c->lock);
    pthread_mutex_destroy(&c->e2e_lock);
    free(c);
    return nullptr;
  }
  PthreadLock g(&g_res_lock);
  g_resources.insert(c);
  return c;
}

int initConnection(connection* c, int workerid) {
  if (c->ssl_ctx != nullptr) {
    c->ssl = SSL_new(c->ssl_ctx);
    if (c->ssl == nullptr) return -1;
  }
  eventThread* th = nullptr;
  if (is_back(c->type)) {
    th = connectionHandlerTh;
    if (th == nullptr) return -1;
    DLOG_DBG("Client [%u] ID [%u] is scheduled to worker [%u] \n", static_cast<unsigned>(c->fd),
             static_cast<unsigned>(c->id), static_cast<unsigned>(th->wk->id));
  } else {
    const int fill = evmt_config().connections_per_event_thread;
    if (fill > 0 && workerid == WORKERID_ROUND_ROBIN && is_app_type(c->type)) {
      th = thread_to_fill(fill);
    } else {
      lbResource* r = workerid == WORKERID_ROUND_ROBIN ? lb_getResource(&threadPool, workerid, false)
                                                       : get_resource_from_index(&threadPool, workerid);
      th = r != nullptr ? static_cast<eventThread*>(r->resource) : nullptr;
    }
    if (th == nullptr) {
      DLOG_ERR("Failed to get thread resource for connection %lu\n", static_cast<unsigned long>(id_of(c)));
      DLOG_ERR("Cond failed:(ret == LIB_FAIL)Loadbalancing new conn failed\n");
      return -1;
    }
    DLOG_DBG("Connection %lu is assigned to thread %d for workerid: %d\n", static_cast<unsigned long>(id_of(c)),
             th->wk->id, workerid);
  }
  c->th = th;
  c->wk = th->wk;
  c->workerid = th->wk->id;
  count_app_on_thread(c);
  c->evbase = th->evbase;
  DLOG_DBG("Client [%u] ID [%d] is scheduled to worker [%d] -- pthread [%lu]\n", static_cast<unsigned>(c->fd), c->id,
           c->workerid, static_cast<unsigned long>(th->wk->thread));
  if (is_outgoing(c)) {
    c->lbpool = &th->thServerPool;
  } else if (c->ssl_ctx == nullptr && !is_back(c->type)) {
    lbResource* s = lb_getResource(&th->thServerPool, c->workerid, true);
    c->server = s != nullptr ? static_cast<connection*>(s->resource) : nullptr;
    c->lbpool = &th->thServerPool;
  }
  // An accepted TLS client starts its handshake on the worker thread as soon as its bufferevent
  // has the socket; the socket is attached only once the callbacks are in place, or a handshake
  // that completes first would report its connection to no one.
  const bool attach_later = c->ssl != nullptr && is_accepted_type(c->type) && c->fd >= 0;
  c->buf_ev = make_bev(c, attach_later ? -1 : c->fd);
  if (c->buf_ev == nullptr) {
    DLOG_ERR("Bufferevent creation failed for client : %d\n", c->id);
    return -1;
  }
  bufferevent_setcb(c->buf_ev, read_cb, write_cb, event_cb, c);
  attach_flush_event(c);
  if (!attach_read_event(c)) {
    DLOG_ERR("Read event creation failed for client : %d\n", c->id);
    return -1;
  }
  if (attach_later && bufferevent_setfd(c->buf_ev, c->fd) != 0) {
    DLOG_ERR("Bufferevent creation failed for client : %d\n", c->id);
    // Whoever holds the socket closes it once: the bufferevent if it took it, else the caller.
    if (bufferevent_getfd(c->buf_ev) != c->fd) {
      bufferevent_free(c->buf_ev);
      c->buf_ev = nullptr;
      c->ssl = nullptr;
    }
    return -1;
  }
  return 0;
}

int newConnection(connection* c) {
  if (gExit.load() != 0) return 0;
  if (is_listen_type(c->type)) {
    DLOG_DBG("Listening connection %lu\n", static_cast<unsigned long>(id_of(c)));
    return 1;
  }
  const initConfiguration& cfg = evmt_config();
  timerclear(&c->closedat);
  c->out = evbuffer_new();
  c->store = evbuffer_new();
  if (c->out == nullptr || c->store == nullptr) return 0;
  if (cfg.getWatermark != nullptr) {
    c->r_watermark = cfg.getWatermark(id_of(c), EV_READ);
    c->w_watermark = cfg.getWatermark(id_of(c), EV_WRITE);
    // An accepted connection watched for partial requests is told of every byte that comes (the
    // dispatch still waits for the watermark): part of a message starts its timer.
    const bool watched = cfg.partial_timeout_ms > 0 && is_accepted_type(c->type);
    set_read_low(c, watched ? 0 : static_cast<size_t>(std::max(c->r_watermark, 0)));
  }
  if (c->ssl == nullptr && cfg.newConn != nullptr) {
    monotonic_timeval(&c->openedat);
    c->renegedat = c->openedat;
    bool proceed = true;
    {
      PthreadLock g(&c->lock);
      c->open = true;
      if (c->status != CONN_INVALID && c->status != CONN_INIT) {
        DLOG_ERR("Conn %lu status(%d) is mismatched\n", static_cast<unsigned long>(id_of(c)), c->status);
        proceed = false;
      } else {
        c->status = CONN_OPEN;
      }
    }
    if (!proceed) return 1;
    addConnToLists(c);
    void* priv = cfg.newConn(id_of(c));
    bool refused = false;
    {
      PthreadLock g(&c->lock);
      c->priv = priv;
      if (c->status != CONN_CLOSE_WAIT) {
        c->status = CONN_ACCEPTED;
        monotonic_timeval(&c->keepalive_rcvtime);
      } else {
        refused = true;
      }
    }
    // An accepted client refused by the new-connection callback is closed here, as the TLS
    // path does once its handshake is done; it is never read.
    if (refused && is_accepted_type(c->type)) {
      close_path(c, 0);
      return 1;
    }
  }
  // An application connection, and a dual-factor client (over TLS from its accept, so that a
  // handshake that never ends is bounded too), has a few seconds to settle: name an application,
  // or finish the client's version handshake. The timer runs on the connection's own thread.
  const bool application = c->ssl == nullptr && (c->type == ACCEPT_CONN_ONMAIN_CHN || c->type == ACCEPT_CONN_ONBACK_CHN);
  const bool df_client = c->type == DF_ACCEPT_CONN_ONMAIN_CHN || c->type == DF_ACCEPT_CONN_ONBACK_CHN;
  if ((application || df_client) && cfg.settle_timeout_ms > 0 && c->evbase != nullptr) {
    c->settled = false;
    c->settle_ev = evtimer_new(c->evbase, settle_cb, c);
    const int ms = cfg.settle_timeout_ms;
    const struct timeval tv {ms / 1000, (ms % 1000) * 1000};
    if (c->settle_ev != nullptr) (void)evtimer_add(c->settle_ev, &tv);
  }
  // A connection with a read event of its own is read by that event, its bufferevent only writes.
  if (bufferevent_enable(c->buf_ev, c->read_ev != nullptr ? EV_WRITE : EV_READ | EV_WRITE) != 0)
    DLOG_ERR("Enabling failed \n");
  if (c->read_ev != nullptr) set_reading(c, true);
  if (is_outgoing(c)) {
    struct timeval rt = {CONN_READ_TIMEOUT_SEC, 0};
    bufferevent_set_timeouts(c->buf_ev, &rt, nullptr);
  }
  return 1;
}

namespace {
// What the daemon writes to a server is gathered per pass of the loop already: each write leaves
// at once, without waiting for the acknowledgement of the one before it.
void no_delay(const connection* c) {
  const int one = 1;
  if (c->fd >= 0 && c->sock.sa_family == AF_INET && setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    DLOG_ERR("Failed to set TCP_NODELAY: %s\n", strerror(errno));
}
}  // namespace

int connectto_addr(int family, const socketaddr* address, connection* c) {
  if (family != AF_INET && family != AF_UNIX) {
    DLOG_ERR("Wrong socket address family\n");
    evmt_fatal("family != AF_INET && family != AF_UNIX", __LINE__);
  }
  const int len = family == AF_INET ? 16 : 110;
  // The address is the connection's before the connect: a refusal may reach the event thread's
  // callback, which names the server from it, before the connect call returns here.
  memcpy(&c->sock, address, sizeof c->sock);
  const int rc = bufferevent_socket_connect(c->buf_ev, reinterpret_cast<const struct sockaddr*>(address), len);
  const int err = errno;
  if (rc < 0) {
    if (err == ECONNREFUSED)
      DLOG_ERR("The remote host is not running the requested service. qyv_server hostname/port is configured "
               "wrongly. [%u]\n",
               static_cast<unsigned>(err));
    DLOG_ERR("Socket connection failed: %s\n", strerror(err));
    return -1;
  }
  c->fd = bufferevent_getfd(c->buf_ev);
  if (c->fd >= 0 && fcntl(c->fd, F_SETFD, FD_CLOEXEC) != 0) DLOG_ERR("Failed to set FD FLAG. \n");
  no_delay(c);
  return 0;
}

namespace {
std::atomic<int> g_reserve{0};
}  // namespace

void evmt_fd_reserve_init(int count) { g_reserve.store(count > 0 ? count : 0); }

bool evmt_fd_reserve_free(int fd) {
  const int want = g_reserve.load();
  int probes[64];
  const int n = want < 64 ? want : 64;
  int made = 0;
  while (made < n) {
    const int d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) break;
    probes[made++] = d;
  }
  for (int i = 0; i < made; ++i) close(probes[i]);
  return made == n;
}

int create_new_bev(connection* c) {
  PthreadLock g(&g_rel_lock);
  detach_flush_event(c);
  // What was gathered for the old session is dropped with it (as its queued output is).
  if (c->out != nullptr) evbuffer_drain(c->out, evbuffer_get_length(c->out));
  if (c->buf_ev != nullptr) {
    shutdown_ssl_of(c->buf_ev);
    bufferevent_setcb(c->buf_ev, nullptr, nullptr, nullptr, nullptr);
    bufferevent_free(c->buf_ev);
    c->buf_ev = nullptr;
    c->ssl = nullptr;
  }
  if (c->ssl_ctx != nullptr) {
    c->ssl = SSL_new(c->ssl_ctx);
    if (c->ssl == nullptr) {
      DLOG_ERR("Failed to create new bufferevent for conn: %lu\n", static_cast<unsigned long>(id_of(c)));
      return 0;
    }
  }
  c->fd = -1;
  DLOG_DBG("Creating a new buf_ev for conn: 0x%lx\n", static_cast<unsigned long>(id_of(c)));
  c->buf_ev = make_bev(c, -1);
  if (c->buf_ev == nullptr) {
    DLOG_ERR("Bufferevent creation failed for client : %d\n", c->id);
    return 0;
  }
  bufferevent_setcb(c->buf_ev, read_cb, write_cb, event_cb, c);
  attach_flush_event(c);
  if (c->r_watermark > 0) bufferevent_setwatermark(c->buf_ev, EV_READ, static_cast<size_t>(c->r_watermark), 0);
  struct timeval rt = {CONN_READ_TIMEOUT_SEC, 0};
  bufferevent_set_timeouts(c->buf_ev, &rt, nullptr);
  if (bufferevent_enable(c->buf_ev, EV_READ | EV_WRITE) != 0) DLOG_ERR("Enabling failed \n");
  return 1;
}

int reconnect_client(connection* c) {
  if (c->buf_ev == nullptr) {
    DLOG_ERR("Failed to create new bufferevent for conn: %lu\n", static_cast<unsigned long>(id_of(c)));
    return 0;
  }
  const int rc = bufferevent_socket_connect(c->buf_ev, &c->sock, 16);
  if (rc != 0) {
    DLOG_ERR("bufferevent_socket_connect returned: %d(%s) for conn: %lu\n", rc, strerror(errno), static_cast<unsigned long>(id_of(c)));
    return 0;
  }
  {
    PthreadLock g(&c->lock);
    monotonic_timeval(&c->keepalive_rcvtime);
  }
  ++c->reconnect_count;
  c->fd = bufferevent_getfd(c->buf_ev);
  if (c->fd >= 0) fcntl(c->fd, F_SETFD, FD_CLOEXEC);
  no_delay(c);
  DLOG_DBG("Created client fd[%d] for connection: %lu\n", c->fd, static_cast<unsigned long>(id_of(c)));
  return 1;
}

void releaseConnection(connection* c) {
  if (c == nullptr) return;
  PthreadLock g(&g_rel_lock);
  release_locked(c);
}

int connect_to_server_common(asClientConfig* client, void* priv, int ismgmnt, int isInit, int reconnect) {
  if (client == nullptr) return 0;
  if (gExit.load() != 0) return 0;
  const int n = client->connect.nconns < 1 ? 1 : client->connect.nconns;
  for (int i = 0; i < n; ++i) {
    connection* c = alloc_connection();
    if (c == nullptr) {
      DLOG_ERR("Memory allocation failed\n");
      return 0;
    }
    c->type = client->connect.type;
    c->ssl_ctx = client->connect.ssl_ctx;
    c->priv = priv;
    c->mgmt_conn = ismgmnt;
    if (isInit != 0) c->status = CONN_INIT;
    if (t7fips_strncpy(c->uid, client->connect.uid, sizeof c->uid, strnlen(client->connect.uid, sizeof c->uid)) != 0) {
      DLOG_ERR("Cond failed:(ret != 0)t7fips_strncpy failed\n");
      return 0;
    }
    const int workerid = ismgmnt != 0 ? WORKERID_ROUND_ROBIN : i;
    if (initConnection(c, workerid) != 0 || newConnection(c) != 1) {
      PthreadLock g(&g_rel_lock);
      release_locked(c);
      c->priv = nullptr;
      c->status = CONN_FINISH;
      monotonic_timeval(&c->closedat);
      c->closedat.tv_sec -= CONN_FREE_DELAY_SEC + 1;  // nobody else holds its id: free it soon
      if (isInit != 0) DLOG_ERR("Adding New connection failed \n");
      DLOG_ERR(ismgmnt != 0 ? "Init Connection is failed\n" : "New Connection is failed\n");
      // Parked so that the main timer frees it; the reconnect form runs under the zombie lock.
      if (reconnect == 0) pthread_mutex_lock(&zombieConnsLock);
      c->zombied = true;
      g_zombies.push_front(c);
      evmt_timer_kick();
      if (reconnect == 0) pthread_mutex_unlock(&zombieConnsLock);
      return 0;
    }
    bool park = reconnect != 0;
    if (reconnect == 0) {
      DLOG_DBG("Connecting to conn:%lu\n", static_cast<unsigned long>(id_of(c)));
      // A connect that fails at once (out of descriptors, say) is retried as every lost server
      // connection is: from the zombie list, after the reconnect interval.
      park = connectto_addr(client->connect.fam, &client->connect.addr, c) != 0;
      if (park) {
        PthreadLock l(&c->lock);
        if (c->status == CONN_INIT) c->status = CONN_INVALID;
      }
    }
    if (park) {
      // The reconnect form runs under the zombie lock already.
      if (reconnect == 0) pthread_mutex_lock(&zombieConnsLock);
      {
        PthreadLock g(&c->lock);
        if (c->zombied) {
          DLOG_DBG("Connection is already zombied\n");
        } else {
          DLOG_DBG("Added conn:%lu to zombie list\n", static_cast<unsigned long>(id_of(c)));
          c->mgmt_conn = 1;
          memcpy(&c->sock, &client->connect.addr, sizeof c->sock);
          park_locked(c);
        }
      }
      if (reconnect == 0) pthread_mutex_unlock(&zombieConnsLock);
    }
  }
  return 1;
}

int reconnect_to_server(asClientConfig* client, void* priv, int ismgmnt) {
  return connect_to_server_common(client, priv, ismgmnt, 0, 1);
}

int accept_client(int fd, connectionType type, const char* uid, SSL_CTX* ssl_ctx) {
  connection* c = alloc_connection();
  if (c == nullptr) {
    close(fd);
    return -1;
  }
  c->id = g_accept_seq.fetch_add(1);
  c->type = type;
  c->fd = fd;
  c->ssl_ctx = ssl_ctx;
  t7fips_strncpy(c->uid, uid != nullptr ? uid : "", sizeof c->uid, uid != nullptr ? strnlen(uid, sizeof c->uid - 1) : 0);
  evutil_make_socket_nonblocking(fd);
  if (initConnection(c, WORKERID_ROUND_ROBIN) != 0 || newConnection(c) != 1) {
    DLOG_ERR("Accepting a client : [%u] failed - Releasing conn\n", static_cast<unsigned>(fd));
    PthreadLock g(&g_rel_lock);
    if (c->buf_ev == nullptr) close(fd);
    release_locked(c);
    c->status = CONN_FINISH;
    monotonic_timeval(&c->closedat);
    c->closedat.tv_sec -= CONN_FREE_DELAY_SEC + 1;
    PthreadLock z(&zombieConnsLock);
    c->zombied = true;
    g_zombies.push_front(c);
    evmt_timer_kick();
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Operations

namespace {

// The most one TLS write takes, as the bufferevent's own writer: a write that must be retried is
// retried by the bufferevent with the same bytes and the same length.
constexpr size_t kMaxTlsWrite = 16384;

// Writes what the socket takes at once when nothing is queued before it, so that a request or a
// reply leaves in the pass of the event loop that produced it instead of one pass later, after a
// write-readiness round trip through epoll. What is left (a full socket, a TLS write that must be
// retried, an error) is queued on the bufferevent, which writes it, or reports the error, as it
// would have done with the whole buffer. Runs under the bufferevent's lock, so the TLS session is
// never used by two threads at once, and only on an open TLS session with no handshake under way.
void write_through(connection* c, bufferevent* bev, evbuffer* buf) {
  if (evbuffer_get_length(bufferevent_get_output(bev)) != 0 || (bufferevent_get_enabled(bev) & EV_WRITE) == 0) return;
  const evutil_socket_t fd = bufferevent_getfd(bev);
  if (fd < 0) return;
  if (c->ssl == nullptr) {
    while (evbuffer_get_length(buf) != 0) {
      evbuffer_iovec v[8];
      const int n = evbuffer_peek(buf, -1, nullptr, v, 8);
      if (n <= 0) return;
      struct iovec iov[8];
      const int use = std::min(n, 8);
      for (int i = 0; i < use; ++i) iov[i] = {v[i].iov_base, v[i].iov_len};
      struct msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<size_t>(use);
      const ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w <= 0) return;  // full, or an error the bufferevent's own write reports
      evbuffer_drain(buf, static_cast<size_t>(w));
    }
    return;
  }
  SSL* ssl = bufferevent_openssl_get_ssl(bev);
  if (ssl == nullptr || !SSL_is_init_finished(ssl) || SSL_renegotiate_pending(ssl) != 0) return;
  while (evbuffer_get_length(buf) != 0) {
    const size_t n = std::min(evbuffer_get_length(buf), kMaxTlsWrite);
    // One contiguous chunk: if the write must be retried, the bufferevent's retry finds the same
    // bytes at the head of its output.
    const uint8_t* p = evbuffer_pullup(buf, static_cast<ev_ssize_t>(n));
    if (p == nullptr) return;
    // The queue is left empty by every failed write below; clearing it takes a walk over all its
    // slots, so it is cleared only when something else left an error in it.
    if (ERR_peek_error() != 0) ERR_clear_error();
    const int w = SSL_write(ssl, p, static_cast<int>(n));
    if (w <= 0) {
      ERR_clear_error();  // the bufferevent's retry reports the error, if it is one
      return;
    }
    evbuffer_drain(buf, static_cast<size_t>(w));
  }
}


void flush_gathered_locked(connection* c, bufferevent* bev) {
  evbuffer* gathered = c->out;
  if (gathered == nullptr || evbuffer_get_length(gathered) == 0) return;
  write_through(c, bev, gathered);
  if (evbuffer_get_length(gathered) != 0 && bufferevent_write_buffer(bev, gathered) != 0)
    DLOG_DBG("Buffer event write failed for conn fd [%u] id [%d] \n", static_cast<unsigned>(c->fd), c->id);
  bound_output_locked(c, bev);
}
}  // namespace

int sendToConn(connid id, evbuffer* buf) {
  connection* c = checked(id, __func__);
  if (c == nullptr || buf == nullptr) return 0;
  int status = 0;
  if (connection_incref(c, buf, &status)) {
    int ok = 1;
    bufferevent* bev = c->buf_ev;
    bufferevent_lock(bev);
    int queued = 0;
    evbuffer* gathered = c->flush_ev != nullptr ? c->out : nullptr;
    const bool own_thread = gathered != nullptr && th_worker_id == c->workerid;
    if (gathered != nullptr && (own_thread || evbuffer_get_length(gathered) != 0)) {
      // The owning thread gathers what it sends during this pass of its loop and writes it all at
      // the end of the pass: several requests leave in one TLS record and one system call, and
      // wake the peer once. Another thread writes what was gathered before its own message.
      queued = evbuffer_add_buffer(gathered, buf);
      if (own_thread)
        event_active(c->flush_ev, EV_WRITE, 1);
      else
        flush_gathered_locked(c, bev);
    } else {
      write_through(c, bev, buf);
      if (evbuffer_get_length(buf) != 0) queued = bufferevent_write_buffer(bev, buf);
      bound_output_locked(c, bev);
    }
    bufferevent_unlock(bev);
    if (queued != 0) {
      DLOG_DBG("Buffer event write failed for conn fd [%u] id [%d] \n", static_cast<unsigned>(c->fd), c->id);
      ok = 0;
    }
    connection_decref(c);
    return ok;
  }
  return (status & CONN_RENEGOTIATING) != 0 ? 1 : 0;
}

int sendPartsToConn(connid id, const struct iovec* parts, int count) {
  connection* c = checked(id, __func__);
  if (c == nullptr || parts == nullptr || count < 0) return 0;
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  int status = 0;
  // The owning thread appends the parts to what it gathers during this pass of its loop, as
  // sendToConn does with a buffer, without making a buffer of their own first.
  if (th_worker_id == c->workerid && connection_incref(c, nullptr, &status)) {
    bufferevent* bev = c->buf_ev;
    bufferevent_lock(bev);
    const bool gathers = c->flush_ev != nullptr && c->out != nullptr;
    bool ok = gathers && evbuffer_expand(c->out, total) == 0;
    for (int i = 0; ok && i < count; ++i)
      ok = parts[i].iov_len == 0 || evbuffer_add(c->out, parts[i].iov_base, parts[i].iov_len) == 0;
    if (gathers) event_active(c->flush_ev, EV_WRITE, 1);
    bufferevent_unlock(bev);
    connection_decref(c);
    if (gathers) {
      if (!ok) DLOG_DBG("Buffer event write failed for conn fd [%u] id [%d] \n", static_cast<unsigned>(c->fd), c->id);
      return ok ? 1 : kSendNotAdded;
    }
  }
  // Any other sender (or a connection being renegotiated, whose sends are stored): through a buffer.
  evbuffer* buf = evbuffer_new();
  if (buf == nullptr) return kSendNoBuffer;
  bool ok = evbuffer_expand(buf, total) == 0;
  for (int i = 0; ok && i < count; ++i)
    ok = parts[i].iov_len == 0 || evbuffer_add(buf, parts[i].iov_base, parts[i].iov_len) == 0;
  const int rc = ok ? sendToConn(id, buf) : kSendNotAdded;
  evbuffer_free(buf);
  return rc;
}

void conn_set_wanted(connid id, size_t bytes) {
  if (connection* c = conn_of(id); c != nullptr) c->wanted = bytes;
}

int closeConnection(connid id) {
  connection* c = checked(id, __func__);
  if (c == nullptr) return 0;
  if (!connection_incref_on_event(c)) return 0;
  DLOG_DBG("triggering BEV_EVENT_EOF on conn: %lu\n", static_cast<unsigned long>(id_of(c)));
  if (c->buf_ev != nullptr) bufferevent_trigger_event(c->buf_ev, BEV_EVENT_EOF, BEV_TRIG_DEFER_CALLBACKS);
  connection_decref(c);
  return 1;
}

void new_connection_error(connid id) {
  connection* c = checked(id, __func__);
  if (c == nullptr) return;
  PthreadLock g(&c->lock);
  if (c->status == CONN_OPEN) c->status = CONN_CLOSE_WAIT;
}

void mark_connection_close(connid id) {
  connection* c = checked(id, __func__);
  if (c == nullptr) return;
  PthreadLock g(&c->lock);
  if (c->status == CONN_INVALID) c->status = CONN_MARK_CLOSE;
}

void update_keepalive(connid id) {
  connection* c = checked(id, __func__);
  if (c == nullptr) return;
  PthreadLock g(&c->lock);
  monotonic_timeval(&c->keepalive_rcvtime);
}

int get_keepalive(connid id, struct timeval* out) {
  connection* c = checked(id, __func__);
  if (c == nullptr || out == nullptr) return -1;
  PthreadLock g(&c->lock);
  *out = c->keepalive_rcvtime;
  return 0;
}

namespace {

struct on_thread_call {
  connid id;
  void (*fn)(connid id, void* arg);
  void* arg;
};

void run_on_thread_cb(evutil_socket_t, short, void* p) {
  auto* call = static_cast<on_thread_call*>(p);
  call->fn(call->id, call->arg);
  delete call;
}

void read_now(connid id, void*) {
  connection* c = conn_of(id);
  if (c != nullptr && c->buf_ev != nullptr) read_cb(c->buf_ev, c);
}

}  // namespace

int conn_run_on_thread(connid id, void (*fn)(connid id, void* arg), void* arg) {
  connection* c = checked(id, __func__);
  if (c == nullptr || c->evbase == nullptr || fn == nullptr) return -1;
  auto* call = new (std::nothrow) on_thread_call{id, fn, arg};
  if (call == nullptr) return -1;
  const struct timeval now = {0, 0};
  if (event_base_once(c->evbase, -1, EV_TIMEOUT, run_on_thread_cb, call, &now) != 0) {
    delete call;
    return -1;
  }
  return 0;
}

evbuffer* conn_getinput(connid id) {
  connection* c = checked(id, __func__);
  if (c == nullptr || c->buf_ev == nullptr) return nullptr;
  return input_of(c, c->buf_ev);
}

void read_event_on_connid(connid id) {
  // Reads run on the connection's own event thread only: two reads of one input never
  // interleave.
  if (conn_run_on_thread(id, read_now, nullptr) != 0) DLOG_DBG("Cannot schedule a read on conn %lx\n", static_cast<unsigned long>(id));
}

void connection_toreneg(connid id) {
  connection* c = checked(id, __func__);
  if (c == nullptr) return;
  PthreadLock g(&c->lock);
  c->toreneg = true;
}

void connection_dosslreneg(connid id) {
  connection* c = checked(id, __func__);
  if (c == nullptr || c->buf_ev == nullptr) return;
  monotonic_timeval(&c->renegedat);
  if (bufferevent_ssl_renegotiate(c->buf_ev) == 0)
    DLOG_INF("Triggered SSL reneg on conn - fd [%u]\n", static_cast<unsigned>(c->fd));
}

int connection_isopen1(connid id) {
  connection* c = checked(id, __func__);
  if (c == nullptr) return 0;
  PthreadLock g(&c->lock);
  return c->open ? 1 : 0;
}

int connection_getstatus(connid id) {
  connection* c = checked(id, __func__);
  if (c == nullptr) return -1;
  PthreadLock g(&c->lock);
  return c->status;
}

void* conn_getpriv(connid id) {
  connection* c = checked(id, __func__);
  return c != nullptr ? c->priv : nullptr;
}
void conn_setpriv(connid id, void* priv) {
  connection* c = checked(id, __func__);
  if (c != nullptr) c->priv = priv;
}
bufferevent* conn_getbev(connid id) {
  connection* c = checked(id, __func__);
  return c != nullptr ? c->buf_ev : nullptr;
}
int conn_getfd(connid id) {
  connection* c = checked(id, __func__);
  return c != nullptr ? c->fd : -1;
}
int conn_getid(connid id) {
  connection* c = checked(id, __func__);
  return c != nullptr ? c->id : -1;
}
const char* conn_getuid(connid id) {
  connection* c = checked(id, __func__);
  return c != nullptr ? c->uid : nullptr;
}
const char* conn_gethostname(connid id) {
  connection* c = checked(id, __func__);
  return c != nullptr ? c->hostname : nullptr;
}
void update_conn_hostname(connid id, const char* hostname) {
  connection* c = checked(id, __func__);
  if (c != nullptr) c->hostname = hostname;
}
int update_conn_uid(connid id, const char* uid) {
  connection* c = checked(id, __func__);
  if (c == nullptr || uid == nullptr) return -1;
  if (t7fips_strncpy(c->uid, uid, sizeof c->uid, strnlen(uid, sizeof c->uid)) != 0) {
    DLOG_DBG("Cond failed:1t7fips_strncpy failed\n");
    return -1;
  }
  return 0;
}
int conn_gettid(connid id) {
  connection* c = checked(id, __func__);
  return c != nullptr ? c->workerid : -1;
}
int conn_getWorkerid(connid id) { return conn_gettid(id); }

int conn_getipbytes(connid id, uint32_t* ip) {
  connection* c = checked(id, __func__);
  if (c == nullptr || ip == nullptr) return -1;
  struct sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (getsockname(c->fd, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) {
    DLOG_ERR("gethostname error: %s\n", strerror(errno));
    return -1;
  }
  *ip = sa.sin_addr.s_addr;
  return 0;
}

int conn_getpeer(connid id, struct sockaddr_in* out) {
  connection* c = checked(id, __func__);
  if (c == nullptr || out == nullptr) return -1;
  memcpy(out, &c->sock, sizeof *out);
  return 0;
}

void conn_setwatermark(connid id, int r, int w) {
  connection* c = checked(id, __func__);
  if (c == nullptr) return;
  c->r_watermark = r;
  c->w_watermark = w;
  set_read_low(c, static_cast<size_t>(std::max(r, 0)));
}

int add_server_to_lb(int nodeid, connid id, bool same_zone) {
  connection* c = checked(id, __func__);
  if (c == nullptr || c->lbpool == nullptr) return -1;
  DLOG_DBG("Adding connection to LB-- [%lu] \n", static_cast<unsigned long>(id));
  PthreadLock g(&c->lock);
  if (c->in_lb) return 0;
  if (lb_addResource(nodeid, c->workerid, c->lbpool, c, false, same_zone, true) == nullptr) return -1;
  c->in_lb = true;
  c->lb_same_zone = same_zone;
  return 0;
}

namespace {

// The server connections a client connection draws from: those of its event thread.
lbResourcePool* server_pool_of(connid client) {
  connection* c = conn_of(client);
  return c != nullptr && c->th != nullptr ? &c->th->thServerPool : nullptr;
}

connid chosen_server(const lbResource* r) {
  return r != nullptr ? id_of(static_cast<const connection*>(r->resource)) : 0;
}

}  // namespace

connid conn_getServer_rr(connid client) {
  return chosen_server(lb_getResource(server_pool_of(client), conn_getWorkerid(client), true));
}

connid get_rr_server(connid client, uint32_t exclude, uint8_t msg_type) {
  lbResourcePool* pool = server_pool_of(client);
  if (pool == nullptr) {
    DLOG_ERR("Invalid app connid\n");
    return 0;
  }
  return chosen_server(rr_get_server(pool, conn_getWorkerid(client), exclude, msg_type));
}

int remove_server_from_lb(connid id) {
  connection* c = checked(id, __func__);
  if (c == nullptr || c->lbpool == nullptr) return -1;
  DLOG_DBG("Removing connection from LB-- [%lu] \n", static_cast<unsigned long>(id));
  bool was;
  bool same_zone;
  {
    PthreadLock g(&c->lock);
    was = c->in_lb;
    same_zone = c->lb_same_zone;
    c->in_lb = false;
  }
  if (!was) return 0;
  return lb_remResource(c->workerid, c->lbpool, c, same_zone, true);
}

void connection_inctx(connid id) {
  if (connection* c = checked(id, __func__)) ++c->txtracker;
}
void connection_incrx(connid id) {
  if (connection* c = checked(id, __func__)) ++c->rxtracker;
}
void connection_incpending(connid id) {
  if (connection* c = checked(id, __func__)) ++c->pendingtracker;
}
int connection_getref(connid id) {
  connection* c = checked(id, __func__);
  if (c == nullptr) return 0;
  PthreadLock g(&c->lock);
  return c->refcount;
}

bool conn_peer_closed(connid id) {
  connection* c = checked(id, __func__);
  if (c == nullptr || c->ssl != nullptr || c->fd < 0) return false;
  char b;
  return recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void conn_settled(connid id) {
  connection* c = checked(id, __func__);
  if (c == nullptr || c->settled) return;
  c->settled = true;
  if (c->settle_ev != nullptr) evtimer_del(c->settle_ev);
}

size_t evmt_retained_count() {
  PthreadLock z(&zombieConnsLock);
  return g_retained.size() + g_retained_accepted.size();
}

void for_each_zombie_locked(bool (*fn)(connection* c, void* arg), void* arg) {
  PthreadLock z(&zombieConnsLock);
  for (connection* c : g_zombies) {
    if (fn(c, arg)) break;
  }
}

// ---------------------------------------------------------------------------------------------
// Main-timer work

namespace {

long secs_since(const struct timeval* t, const struct timeval* now) {
  long s = now->tv_sec - t->tv_sec;
  if (now->tv_usec < t->tv_usec) --s;
  return s;
}

// Whether a closed outgoing connection is due to be made again.
bool reconnect_due(const connection* c, const struct timeval* now, const initConfiguration& cfg) {
  if (cfg.reconnect_interval_ms <= 0) return secs_since(&c->closedat, now) > cfg.reconnect_interval;
  const long long us =
      (static_cast<long long>(now->tv_sec) - c->closedat.tv_sec) * 1000000LL + (now->tv_usec - c->closedat.tv_usec);
  return us >= 1000LL * cfg.reconnect_interval_ms;
}

void reneg_walk(const struct timeval* now) {
  const initConfiguration& cfg = evmt_config();
  std::vector<connection*> offer;
  {
    PthreadLock g(&g_cls_lock);
    for (connection* c : g_ssl) {
      if (cfg.sslreneg_timeout > 0 && secs_since(&c->renegedat, now) > cfg.sslreneg_timeout) {
        offer.push_back(c);
        c->renegedat.tv_sec = now->tv_sec;
      }
    }
  }
  for (connection* c : offer) cfg.onTimeOut(TIMEOUT_SSLRENEG, now->tv_sec, now->tv_usec, id_of(c));
  std::vector<connection*> go;
  {
    PthreadLock g(&g_cls_lock);
    for (connection* c : g_ssl) {
      PthreadLock l(&c->lock);
      if (!c->toreneg || !c->open) continue;
      c->reneg = true;
      if (c->refcount == 0) {
        ++c->refcount;
        DLOG_DBG("Going for renegotiation on connection - fd [%u] \n", static_cast<unsigned>(c->fd));
        go.push_back(c);
      } else {
        DLOG_DBG("No reneg - connection - fd [%u] is in use \n", static_cast<unsigned>(c->fd));
      }
    }
  }
  for (connection* c : go) {
    cfg.sslReneg(id_of(c), 1, 0);
    PthreadLock l(&c->lock);
    --c->refcount;
    c->toreneg = false;
  }
}

void destroy_step(connection* c, const initConfiguration& cfg) {
  pthread_mutex_lock(&c->lock);
  if (c->status == CONN_DESTROY && cfg.onConnClose != nullptr) {
    c->status = CONN_MARK_CLOSE;
    pthread_mutex_unlock(&c->lock);
    cfg.onConnClose(id_of(c), CONNECTION_DISCONNECT);
    pthread_mutex_lock(&c->lock);
    disable_io(c);
    monotonic_timeval(&c->closedat);
  }
  bool release = false;
  if (c->status == CONN_MARK_CLOSE && connection_markclose_no_lock(c)) {
    c->status = CONN_FINISH;
    release = true;
  }
  pthread_mutex_unlock(&c->lock);
  if (release) releaseConnection(c);
}

int free_delay_sec(const connection* c) {
  return is_accepted_type(c->type) ? CONN_ACCEPTED_FREE_DELAY_SEC : CONN_FREE_DELAY_SEC;
}

bool expired(const connection* c, const struct timeval* now) { return secs_since(&c->closedat, now) > free_delay_sec(c); }

}  // namespace

void evmt_conn_timer_tick(const struct timeval* now, bool skip_reneg, int (*msg_expired)(void* priv)) {
  const initConfiguration& cfg = evmt_config();
  if (cfg.sslReneg != nullptr && cfg.onTimeOut != nullptr && !skip_reneg) reneg_walk(now);
  evmt_pending_tick(now, msg_expired);

  std::vector<connection*> to_free;
  PthreadLock z(&zombieConnsLock);
  for (auto it = g_zombies.begin(); it != g_zombies.end();) {
    connection* c = *it;
    int status;
    {
      PthreadLock l(&c->lock);
      status = c->status;
    }
    if (status == CONN_DESTROY || status == CONN_MARK_CLOSE) {
      destroy_step(c, cfg);
      ++it;
      continue;
    }
    if (status == CONN_FINISH) {
      it = g_zombies.erase(it);
      if (expired(c, now)) {
        if (cfg.onConnShutdown != nullptr) cfg.onConnShutdown(id_of(c));
        c->zombied = false;
        to_free.push_back(c);
      } else {
        retain_locked(c);  // kept for the rest of its time without being looked at again
      }
      continue;
    }
    if (status == CONN_INVALID && c->zombied && reconnect_due(c, now, cfg)) {
      if (cfg.reconnect_attempts >= 0 && c->reconnect_count > cfg.reconnect_attempts) {
        {
          PthreadLock l(&c->lock);
          c->status = CONN_MARK_CLOSE;
          c->priv = nullptr;
        }
        destroy_step(c, cfg);
        ++it;
        continue;
      }
      const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(&c->sock);
      char ip[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
      DLOG_INF("Attempting a reconnection with server : %s:%d, conn:%lu\n", ip, ntohs(sin->sin_port),
               static_cast<unsigned long>(id_of(c)));
      it = g_zombies.erase(it);
      c->zombied = false;
      if (create_new_bev(c) != 1 || reconnect_client(c) != 1) {
        DLOG_INF("Added conn:%lu back to zombie list\n", static_cast<unsigned long>(id_of(c)));
        PthreadLock l(&c->lock);
        c->zombied = true;
        monotonic_timeval(&c->closedat);
        g_zombies.push_front(c);
      }
      continue;
    }
    ++it;
  }
  for (std::deque<connection*>* kept : {&g_retained, &g_retained_accepted}) {
    while (!kept->empty() && expired(kept->front(), now)) {
      connection* c = kept->front();
      {
        // A callback that still holds the record (its last release then comes before the free)
        // keeps it, and those kept after it, to a later pass.
        PthreadLock l(&c->lock);
        if (c->refcount > 0) break;
      }
      kept->pop_front();
      if (cfg.onConnShutdown != nullptr) cfg.onConnShutdown(id_of(c));
      c->zombied = false;
      to_free.push_back(c);
    }
  }
  for (connection* c : to_free) {
    {
      PthreadLock g(&g_res_lock);
      g_resources.erase(c);
    }
    free_record(c);
  }
}

long evmt_conn_next_due_us(const struct timeval* now) {
  const initConfiguration& cfg = evmt_config();
  auto until = [now](const struct timeval& at, long long after_us) {
    const long long us = (static_cast<long long>(at.tv_sec) - now->tv_sec) * 1000000LL + (at.tv_usec - now->tv_usec) + after_us;
    return static_cast<long>(std::max(us, 0LL));
  };
  long next = evmt_pending_next_due_us(now);
  auto take = [&next](long us) { next = next < 0 || us < next ? us : next; };
  if (cfg.sslReneg != nullptr && cfg.onTimeOut != nullptr) {
    if (cfg.sslreneg_timeout > 0) return 0;  // the renegotiation walk looks at every pass
    PthreadLock g(&g_cls_lock);
    for (connection* c : g_ssl) {
      PthreadLock l(&c->lock);
      if (c->toreneg) return 0;
    }
  }
  PthreadLock z(&zombieConnsLock);
  for (connection* c : g_zombies) {
    int status;
    {
      PthreadLock l(&c->lock);
      status = c->status;
    }
    if (status == CONN_DESTROY || status == CONN_MARK_CLOSE || status == CONN_FINISH) return 0;
    if (status == CONN_INVALID && c->zombied) {
      // reconnect_due: more than reconnect_interval whole seconds, or reconnect_interval_ms.
      take(cfg.reconnect_interval_ms > 0 ? until(c->closedat, 1000LL * cfg.reconnect_interval_ms)
                                         : until(c->closedat, 1000000LL * (cfg.reconnect_interval + 1)));
    }
  }
  // expired(): more than the record's free delay in whole seconds; the oldest record of each list
  // is first.
  for (const std::deque<connection*>* kept : {&g_retained, &g_retained_accepted})
    if (!kept->empty())
      take(until(kept->front()->closedat, 1000000LL * (free_delay_sec(kept->front()) + 1)));
  return next;
}

bool evmt_conn_exit_pass() {
  const initConfiguration& cfg = evmt_config();
  bool ready = true;
  std::vector<connection*> all;
  {
    PthreadLock g(&g_cls_lock);
    all.assign(g_all.begin(), g_all.end());
  }
  // A connection still in use (a read or a send under way on its thread) is closed to new users
  // now and given to the close callback at a later pass, once nothing uses it: the callback frees
  // what the users read.
  std::vector<connection*> busy;
  for (connection* c : all) {
    bool due;
    {
      PthreadLock l(&c->lock);
      due = c->open || c->exit_close_due;
      c->open = false;
      c->exit_close_due = due && c->refcount != 0;
      if (c->exit_close_due) {
        busy.push_back(c);
        ready = false;
        continue;
      }
    }
    if (cfg.onConnClose != nullptr) {
      if (is_outgoing(c) && c->priv != nullptr) cfg.onConnClose(id_of(c), CONN_CLEANUP);
      if (due) cfg.onConnClose(id_of(c), LIBEVMULTI_EXIT);
    }
    PthreadLock l(&c->lock);
    if (c->refcount != 0) ready = false;
  }
  {
    PthreadLock g(&g_cls_lock);
    g_all.clear();
    g_ssl.clear();
    for (connection* c : all) c->added_to_conn_list = false;
    for (connection* c : busy) {
      g_all.insert(c);
      c->added_to_conn_list = true;
    }
  }
  PthreadLock z(&zombieConnsLock);
  for (connection* c : g_zombies) {
    int status;
    {
      PthreadLock l(&c->lock);
      status = c->status;
    }
    if (status == CONN_DESTROY && cfg.onConnClose != nullptr) {
      if (is_outgoing(c)) cfg.onConnClose(id_of(c), CONN_CLEANUP);
      cfg.onConnClose(id_of(c), LIBEVMULTI_EXIT);
      PthreadLock l(&c->lock);
      if (c->refcount == 0)
        c->status = CONN_FINISH;
      else
        ready = false;
      status = c->status;
    }
    if (status == CONN_FINISH && c->priv != nullptr) {
      if (cfg.onConnShutdown != nullptr) cfg.onConnShutdown(id_of(c));
      c->priv = nullptr;
    }
  }
  for (const std::deque<connection*>* kept : {&g_retained, &g_retained_accepted}) {
    for (connection* c : *kept) {
      if (c->priv != nullptr) {
        if (cfg.onConnShutdown != nullptr) cfg.onConnShutdown(id_of(c));
        c->priv = nullptr;
      }
    }
  }
  return ready;
}

void evmt_release_all_connections() {
  std::vector<connection*> all;
  {
    PthreadLock g(&g_res_lock);
    all.assign(g_resources.begin(), g_resources.end());
    g_resources.clear();
  }
  {
    PthreadLock z(&zombieConnsLock);
    g_zombies.clear();
    g_retained.clear();
    g_retained_accepted.clear();
  }
  for (connection* c : all) {
    releaseConnection(c);
    free_record(c);
  }
  PthreadLock g(&g_cls_lock);
  g_all.clear();
  g_ssl.clear();
}
