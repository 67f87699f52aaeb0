#include "libevmultithread.h"

#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "connection.h"
#include "evmt_assert.h"
#include "loadbalancer.h"
#include "qyvd/daemon_log.h"
#include "workqueue.h"

std::atomic<uint32_t> gSignal{0};
std::atomic<uint8_t> gExit{0};

namespace {

initConfiguration initConfig;
event_base* main_evbase = nullptr;
event* gTimerEvent = nullptr;
bool g_first_tick = true;
struct timespec lastrun;

struct listener_rec {
  evconnlistener* listener;
  connectionType type;
  char uid[20];
  SSL_CTX* ssl_ctx;
  event* resume;        // re-enables accepting after a pause for lack of descriptors
  bool paused_logged;   // the pause was logged (once per pause spell)
};
listener_rec g_listeners[3];
int g_nlisteners = 0;

// Out of descriptors: accepting pauses for a moment (the connections already open go on being
// served, and closed ones give their descriptors back), then resumes.
constexpr struct timeval kAcceptPause = {0, 100000};

void resume_accepting(evutil_socket_t, short, void* arg) {
  listener_rec* rec = static_cast<listener_rec*>(arg);
  if (rec->listener != nullptr && gExit.load() == 0) evconnlistener_enable(rec->listener);
}

void pause_accepting(listener_rec* rec, const char* why) {
  if (!rec->paused_logged) DLOG_ERR("%s", why);
  rec->paused_logged = true;
  if (rec->listener != nullptr) evconnlistener_disable(rec->listener);
  if (rec->resume == nullptr) rec->resume = evtimer_new(main_evbase, resume_accepting, rec);
  if (rec->resume != nullptr) evtimer_add(rec->resume, &kAcceptPause);
}

constexpr uint32_t kSigIntBit = 1u << 2;
constexpr uint32_t kSigTermBit = 1u << 15;

void on_accept(evconnlistener* /*l*/, evutil_socket_t fd, struct sockaddr* /*addr*/, int /*len*/, void* arg) {
  listener_rec* rec = static_cast<listener_rec*>(arg);
  if (gExit.load() != 0) {
    DLOG_INF("Program is exiting.. can not accept new connections \n");
    close(fd);
    return;
  }
  DLOG_DBG("New connection reqeusts: %s\n", rec->uid);
  // A client is served only while the descriptors kept for server connections are still free.
  if (!evmt_fd_reserve_free(fd)) {
    close(fd);
    pause_accepting(rec, "Descriptors kept for server connections: not accepting connections for a moment\n");
    return;
  }
  rec->paused_logged = false;
  connectionType t = rec->type == DF_LISTEN_CONN_ONMAIN_CHN ? DF_ACCEPT_CONN_ONMAIN_CHN
                     : rec->type == DF_LISTEN_CONN_ONBACK_CHN ? DF_ACCEPT_CONN_ONBACK_CHN
                     : rec->type == LISTEN_CONN_ONBACK_CHN    ? ACCEPT_CONN_ONBACK_CHN
                                                              : ACCEPT_CONN_ONMAIN_CHN;
  accept_client(fd, t, rec->uid, rec->ssl_ctx);
}

void on_listener_error(evconnlistener* /*l*/, void* arg) {
  listener_rec* rec = static_cast<listener_rec*>(arg);
  const int err = EVUTIL_SOCKET_ERROR();
  if (err == EMFILE || err == ENFILE) {
    pause_accepting(rec, "Too many open files: not accepting connections for a moment\n");
    return;
  }
  DLOG_ERR("Got an error %d (%s) on the listener\n", err, evutil_socket_error_to_string(err));
}

// A listener that cannot be opened is the user's set-up, not a fault of the daemon: "Server listen
// failed", then one line that names the cause, and the process ends with status 255 (the threads
// already running go with it).
[[noreturn]] void listen_failed(const char* text) {
  DLOG_ERR("Server listen failed\n");
  DLOG_ERR("%s\n", text);
  fflush(stdout);
  fflush(stderr);
  _exit(255);
}

void listen_on(const listenon* entry) {
  if (entry->fam != AF_INET && entry->fam != AF_UNIX) listen_failed("Wrong socket address family");
  listener_rec* rec = &g_listeners[g_nlisteners];
  rec->type = entry->type;
  memcpy(rec->uid, entry->uid, sizeof rec->uid);
  rec->uid[sizeof rec->uid - 1] = '\0';
  rec->ssl_ctx = entry->ssl_ctx;
  socklen_t len = entry->fam == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_un);
  errno = 0;
  rec->listener = evconnlistener_new_bind(main_evbase, on_accept, rec,
                                          LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC, 128,
                                          reinterpret_cast<const struct sockaddr*>(&entry->addr), static_cast<int>(len));
  if (rec->listener == nullptr) {
    const int err = errno;
    // The TCP listener's port taken: said as the listener says it, before the set-up's lines.
    if (err == EADDRINUSE && entry->fam == AF_INET)
      DLOG_ERR("Socket error, Port [%u] is in use \n", static_cast<unsigned>(ntohs(entry->addr.in.sin_port)));
    char text[256];
    if (err == EADDRINUSE && entry->in_use[0] != '\0') {
      snprintf(text, sizeof text, "%.*s", static_cast<int>(sizeof entry->in_use), entry->in_use);
    } else if (entry->fam == AF_INET) {
      snprintf(text, sizeof text, "Cannot listen on port %u: %s", ntohs(entry->addr.in.sin_port),
               err != 0 ? strerror(err) : "the listener could not be made");
    } else {
      snprintf(text, sizeof text, "Cannot listen on the local socket: %s",
               err != 0 ? strerror(err) : "the listener could not be made");
    }
    listen_failed(text);
  }
  evconnlistener_set_error_cb(rec->listener, on_listener_error);
  ++g_nlisteners;
  if (entry->fam == AF_INET) DLOG_INF("Server listening on port - [%u] \n", ntohs(entry->addr.in.sin_port));
}

void release_all_sys_resources() {
  DLOG_DBG("RelaseAllSysResources invoked\n");
  DLOG_DBG("========= STATS ========= \n");
  for (worker* w = workqueue.workers; w != nullptr; w = w->next) DLOG_DBG("Worker [%d] R count [%u] \n", w->id, w->r_count);
  for (int i = 0; i < g_nlisteners; ++i) {
    if (g_listeners[i].listener != nullptr) evconnlistener_free(g_listeners[i].listener);
    g_listeners[i].listener = nullptr;
    if (g_listeners[i].resume != nullptr) event_free(g_listeners[i].resume);
    g_listeners[i].resume = nullptr;
  }
  g_nlisteners = 0;
  // Connections are released once their threads have stopped, before the bases are freed.
  evthread_hooks.release_connections = evmt_release_all_connections;
  releaseAllEventThreads();
  evmt_pending_release_all();
}

// The exit check: once no connection is referenced any more, everything is released and the main
// loop broken; otherwise the next tick (10 ms later) tries again. The close callbacks of the pass
// release what the daemon's work uses, so the role threads are stopped first: work under way on
// an event thread (a read, work posted to a connection's thread) ends before any connection is
// closed, and what is posted to an event thread from here on runs only in the last passes over
// the stopped threads' bases (see releaseAllEventThreads), once everything is released.
bool exit_check() {
  stopAllEventThreads();
  if (!evmt_conn_exit_pass()) return false;
  release_all_sys_resources();
  DLOG_INF("Main ev base loop exit \n");
  event_base_loopbreak(main_evbase);
  return true;
}

// The main timer is armed for the next moment something is due rather than every 10 ms. A pass
// runs 10 ms after the previous one (as the fixed tick did) while anything is in progress: input
// on any connection since the last pass, a parked connection to destroy, an exit, a signal, or
// work the daemon reports as in progress. Otherwise it runs when the earliest of the daemon's
// interval checks and the layer's own deadlines (pending messages, reconnections, frees) is due.
// Whatever starts new work while it sleeps (input, a parked connection, a pending message, a
// signal) brings the next pass back to at most 10 ms away, so no check runs later than the
// fixed tick would have run it.
constexpr long kTickUs = 10000;
constexpr long kMinWaitUs = 1000;
constexpr long kIdleWaitUs = 1000000;  // nothing due anywhere: look again in a second
std::mutex g_arm_lock;                    // arming from other threads
std::atomic<bool> g_timer_asleep{false};  // armed further away than one tick
std::atomic<bool> g_activity{false};      // input or new work since the last pass
std::atomic<int> g_wake_fd{-1};            // written by libevmulti_wake (signal handlers)
std::atomic<int> g_wakers{0};              // libevmulti_wake calls between reading and writing it
event* g_wake_event = nullptr;

void arm_main_timer(long us) {
  struct timeval tv = {us / 1000000, static_cast<suseconds_t>(us % 1000000)};
  event_add(gTimerEvent, &tv);
}

// Earliest of two waits in microseconds, negative meaning nothing due.
long earlier(long a, long b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

void schedule_next_pass(const struct timeval* now) {
  // Dekker-style with evmt_timer_kick: either this pass sees the activity flag, or the kick sees
  // the timer asleep and brings it back.
  g_timer_asleep.store(true);
  const bool active = g_activity.exchange(false);
  long wait = kTickUs;
  if (!active && gExit.load() == 0 && gSignal.load() == 0) {
    wait = earlier(evmt_conn_next_due_us(now),
                   initConfig.nextTimeOut != nullptr ? initConfig.nextTimeOut() : static_cast<long>(kTickUs));
    if (wait < 0) wait = kIdleWaitUs;
    if (wait < kMinWaitUs) wait = kMinWaitUs;
  }
  std::lock_guard g(g_arm_lock);
  if (wait <= kTickUs) {
    g_timer_asleep.store(false);
    arm_main_timer(wait);
  } else if (g_timer_asleep.load()) {
    arm_main_timer(wait);
  }
}

// Signal handlers and other threads ask for a pass now.
void on_wake(evutil_socket_t fd, short, void*) {
  uint64_t n;
  while (read(fd, &n, sizeof n) > 0) {
  }
  std::lock_guard g(g_arm_lock);
  g_timer_asleep.store(false);
  arm_main_timer(0);
}

void main_timer(evutil_socket_t, short, void*) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const bool first = g_first_tick;
  if (g_first_tick) {
    lastrun = now;
    g_first_tick = false;
  }
  uint32_t sig = gSignal.load();
  if (sig != 0) {
    if ((sig & kSigIntBit) != 0) DLOG_INF("Recieved signal SIGINT\n");
    if ((sig & kSigTermBit) != 0) DLOG_INF("Recieved signal SIGTERM\n");
    if ((sig & (kSigIntBit | kSigTermBit)) != 0) gSignal.fetch_and(~(kSigIntBit | kSigTermBit));
  }
  if (gExit.load() != 0) {
    DLOG_INF("Client going to exit\n");
    if (!exit_check()) arm_main_timer(kTickUs);
    return;
  }
  if (initConfig.onTimeOut != nullptr) {
    // Monotonic time: the periodic work measures intervals with it.
    initConfig.onTimeOut(TIMEOUT_GENERIC, now.tv_sec, now.tv_nsec / 1000, 0);
  }
  struct timeval tv = {now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
  evmt_conn_timer_tick(&tv, first, initConfig.msgExpired);
  schedule_next_pass(&tv);
}

// The main base keeps its 10 ms tick on the precise monotonic clock: on the coarse clock (the
// default, with the kernel's tick as its resolution, 4 ms here) the tick's deadline is seen late,
// and each tick costs two or three wake-ups of the main thread instead of one.
event_base* new_main_base() {
  event_config* cfg = event_config_new();
  if (cfg == nullptr) return nullptr;
  event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
  event_base* b = event_base_new_with_config(cfg);
  event_config_free(cfg);
  return b;
}

}  // namespace

void libevmulti_exit() {
  gExit.store(1);
  libevmulti_wake();
}

// Async-signal-safe. The count keeps the descriptor open while a caller may still write to it:
// the loop's end takes the descriptor away first and closes it once no caller holds it, so a
// late wake never writes to a closed (or reused) descriptor.
void libevmulti_wake() {
  g_wakers.fetch_add(1);
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
  g_wakers.fetch_sub(1);
}

void evmt_timer_kick() {
  if (!g_activity.load(std::memory_order_relaxed)) g_activity.store(true);
  if (!g_timer_asleep.load()) return;
  std::lock_guard g(g_arm_lock);
  if (!g_timer_asleep.load()) return;
  g_timer_asleep.store(false);
  arm_main_timer(kTickUs);
}

void libevmulti_set_evcb(void (*cb)(short, connid, evbuffer*, uint8_t*)) { initConfig.onEventCb = cb; }

const initConfiguration& evmt_config() { return initConfig; }

namespace {
event* gCITimerEvent = nullptr;
pthread_mutex_t gCITimerLock = PTHREAD_MUTEX_INITIALIZER;
void ci_timer(evutil_socket_t, short, void*) {
  if (initConfig.onCITimeOut != nullptr) initConfig.onCITimeOut(1, 0, 0, nullptr);
  evmt_timer_kick();
}
}  // namespace

void add_cluster_info_timer(long seconds, long microseconds) {
  pthread_mutex_lock(&gCITimerLock);
  if (gCITimerEvent == nullptr && main_evbase != nullptr) gCITimerEvent = evtimer_new(main_evbase, ci_timer, nullptr);
  if (gCITimerEvent != nullptr) {
    struct timeval tv = {seconds, static_cast<suseconds_t>(microseconds)};
    evtimer_add(gCITimerEvent, &tv);
  }
  pthread_mutex_unlock(&gCITimerLock);
}
event_base* evmt_main_base() { return main_evbase; }

int connect_to_server(asClientConfig* client, void* priv, int ismgmnt) {
  return connect_to_server_common(client, priv, ismgmnt, 0, 0);
}

int libevmulti_init(const initConfiguration* cfg) {
  EVMT_ASSERT(cfg == NULL);
  initConfig = *cfg;
  EVMT_ASSERT(initConfig.type == INIT_AS_CLIENT);
  DLOG_INF("Initializing...\n");
  g_first_tick = true;
  g_timer_asleep.store(false);
  g_activity.store(false);
  initlb(&threadPool);
  evthread_use_pthreads();
  main_evbase = new_main_base();
  EVMT_ASSERT(main_evbase == NULL);

  evthread_hooks.onServerStateTimeOut = initConfig.onServerStateTimeOut;
  evthread_hooks.pollfunc = initConfig.pollfunc;
  evthread_hooks.polling_interval = initConfig.polling_interval;
  int workers = initConfig.workers < 1 ? 1 : initConfig.workers;
  int count = workers + 2 + (initConfig.pollfunc != nullptr ? 1 : 0);
  if (workqueue_init(&workqueue, count) != 0) evmt_fatal("1", __LINE__);
  // The listeners first: one that cannot be opened ends the process before any thread runs.
  DLOG_INF("Initializing as server\n");
  const asServerConfig* srv =
      initConfig.type == INIT_AS_SERVER_ONLY ? &initConfig.nwCfg.server : &initConfig.nwCfg.clientserver.server;
  for (int i = 0; i < srv->lcount && i < 3; ++i) listen_on(&srv->listen[i]);
  // Workers wait on a start predicate, so they can be given their roles at once.
  createEventThreads();
  // Enough descriptors for two servers' connections made again at once, and the files their
  // set-up and the daemon's own files need.
  evmt_fd_reserve_init(2 * (workers + 1) + 8);

  if (initConfig.type == INIT_AS_CLIENT_SERVER) {
    DLOG_INF("Connecting to %d servers\n", initConfig.nservers);
    // A start-up connection that cannot be made at once is made again later.
    for (int i = 0; i < initConfig.nservers && initConfig.srv_info != nullptr; ++i)
      connect_to_server_common(&initConfig.srv_info[i], initConfig.srv_info[i].connect.priv, 1, 1, 0);
  }

  DLOG_INF("Initializing events\n");
  gTimerEvent = event_new(main_evbase, -1, 0, main_timer, nullptr);
  EVMT_ASSERT(gTimerEvent == NULL);
  g_wake_fd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  EVMT_ASSERT(g_wake_fd.load() < 0);
  g_wake_event = event_new(main_evbase, g_wake_fd.load(), EV_READ | EV_PERSIST, on_wake, nullptr);
  EVMT_ASSERT(g_wake_event == NULL);
  event_add(g_wake_event, nullptr);
  arm_main_timer(kTickUs);
  DLOG_INF("Ready !\n");
  // A signal that arrived before the wake descriptor existed.
  if (gExit.load() != 0 || gSignal.load() != 0) libevmulti_wake();
  event_base_dispatch(main_evbase);

  {
    std::lock_guard g(g_arm_lock);
    g_timer_asleep.store(false);
    event_free(gTimerEvent);
    gTimerEvent = nullptr;
  }
  event_free(g_wake_event);
  g_wake_event = nullptr;
  const int wake_fd = g_wake_fd.exchange(-1);
  // A caller holds it for one non-blocking write at most.
  while (g_wakers.load() != 0) sched_yield();
  close(wake_fd);
  pthread_mutex_lock(&gCITimerLock);
  if (gCITimerEvent != nullptr) event_free(gCITimerEvent);
  gCITimerEvent = nullptr;
  pthread_mutex_unlock(&gCITimerLock);
  event_base_free(main_evbase);
  main_evbase = nullptr;
  pthread_mutex_destroy(&threadPool.sync_mutex);
  return 0;
}
