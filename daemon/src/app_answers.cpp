// The daemon's own answers to session-level commands of applications (application initialise and
// finalise, open, close and describe sessions, login and logout from the cached cluster login),
// the application table, and what a closing application connection releases.
#include <openssl/crypto.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "app_conn.h"
#include "../evmt/connection.h"
#include "ha_ops.h"
#include "lgn_hsm.h"
#include "orv/bytes.h"
#include "qyvd/daemon_log.h"
#include "qyvd/daemon_utils.h"
#include "refusal_log.h"
#include "rsrc_tracker.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/wire.hpp"

global_app_t global_app[1024];
pthread_mutex_t global_app_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t global_app_version_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Slot and type of each open session, by session index: written by the worker that opens a
// session, read by the worker that answers its session information.
std::atomic<uint32_t> slotIDArr[1024];
std::atomic<uint32_t> sessTypeArr[1024];

uint32_t app_id_of(uint32_t handle) { return (handle >> 14) & 0x3FF; }

using orv::get_be32;
using orv::put_be32;

// Last-login handling of an application that leaves; true when the cluster logout is due.
bool leave_login(const char* what, uint32_t value) {
  PthreadLock g(&lgn_lock);
  DLOG_DBG("Lgn app count %d %s %x\n", glgn_info.app_lgn_count, what, value);
  if (glgn_info.app_lgn_count == 1) {
    if (glgn_info.state == CLIENT_LOGIN_LOGOUT_OP_COMPLETE) {
      glgn_info.state = CLIENT_IN_LOGOUT_RETRY;
      glgn_info.logout_waiting = true;
    } else if (glgn_info.state == CLIENT_IN_LOGIN) {
      glgn_info.logout_waiting = true;
    }
    return true;
  }
  if (glgn_info.app_lgn_count > 1) --glgn_info.app_lgn_count;
  return false;
}

void set_global_state(uint32_t id, appState st) {
  PthreadLock g(&global_app_lock);
  global_app[id].state = st;
}


}  // namespace

// The application id named by a request may only be used by the process that initialised it.
bool app_owned_by_peer(uint32_t app_id, const app_data* ad) {
  if (app_id >= 1024) return false;
  PthreadLock g(&global_app_lock);
  const pid_t owner = global_app[app_id].owner_pid;
  if (owner == kAppClosing) return false;
  if (owner == 0 || (owner == ad->peer.pid && global_app[app_id].owner_start == ad->peer.start)) return true;
  DLOG_REFUSED_ERR("App id %x belongs to another process\n", app_id);
  return false;
}

uint64_t process_start_time(pid_t pid) {
  char path[48];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return 0;
  char line[1024];
  const size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = '\0';
  // The fields after the command name (which may hold spaces and parentheses): state is the
  // third field, the start time the twenty-second.
  const char* p = strrchr(line, ')');
  if (p == nullptr) return 0;
  unsigned long long start = 0;
  if (sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &start) != 1)
    return 0;
  return start;
}

bool process_running(pid_t pid, uint64_t start) {
  char path[48];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  char line[1024];
  const size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = '\0';
  const char* p = strrchr(line, ')');
  char state = 0;
  unsigned long long started = 0;
  if (p == nullptr ||
      sscanf(p + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
             &started) != 2)
    return false;
  // A process that has exited and not been waited for yet (a zombie, or one being reaped) has
  // ended.
  return started == start && state != 'Z' && state != 'X' && state != 'x';
}

namespace {

// Process ids never reach this value (the kernel's limit on pid_max); the values above it name
// connections whose process could not be found.
constexpr pid_t kPidLimit = 1 << 22;
std::atomic<uint32_t> g_unknown_peer_seq{0};

peer_process connection_alone() {
  const uint32_t n = g_unknown_peer_seq.fetch_add(1) % static_cast<uint32_t>(INT32_MAX - kPidLimit);
  return {static_cast<pid_t>(kPidLimit + 1 + static_cast<int32_t>(n)), 0};
}

// The process `pid` of account `uid`; a process that cannot be found is the connection alone,
// still of its account.
peer_process process(pid_t pid, uid_t uid) {
  const uint64_t start = pid > 0 && pid < kPidLimit ? process_start_time(pid) : 0;
  if (start != 0) return peer_process{pid, start, uid};
  peer_process alone = connection_alone();
  alone.uid = uid;
  return alone;
}

// The inode and owner of the loopback TCP socket whose own address is `local` and whose peer is
// `remote`: one exact socket-diagnostics query.
bool tcp_socket_of(const sockaddr_in& local, const sockaddr_in& remote, unsigned long* inode, uid_t* uid) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } q{};
  q.nh.nlmsg_len = sizeof q;
  q.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.nh.nlmsg_flags = NLM_F_REQUEST;
  q.req.sdiag_family = AF_INET;
  q.req.sdiag_protocol = IPPROTO_TCP;
  q.req.idiag_states = ~0u;
  q.req.id.idiag_sport = local.sin_port;
  q.req.id.idiag_dport = remote.sin_port;
  q.req.id.idiag_src[0] = local.sin_addr.s_addr;
  q.req.id.idiag_dst[0] = remote.sin_addr.s_addr;
  q.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (sendto(fd, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == static_cast<ssize_t>(sizeof q)) {
    // One answer: the socket's record, or an error.
    uint8_t buf[8192];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    nlmsghdr h{};
    inet_diag_msg m{};
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof m))) {
      memcpy(&h, buf, sizeof h);
      if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && h.nlmsg_len >= NLMSG_LENGTH(sizeof m) && h.nlmsg_len <= n) {
        memcpy(&m, buf + NLMSG_HDRLEN, sizeof m);
        *inode = m.idiag_inode;
        *uid = m.idiag_uid;
        found = m.idiag_inode != 0;
      }
    }
  }
  close(fd);
  return found;
}

// The user a process's /proc entries show it as: its file-system uid ("Uid:" line, fourth value),
// which a socket it makes is owned by; false when it cannot be read.
bool process_fs_uid(long pid, uid_t* uid) {
  char path[48];
  snprintf(path, sizeof path, "/proc/%ld/status", pid);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    unsigned long r = 0, e = 0, sv = 0, fs = 0;
    if (sscanf(line, "Uid: %lu %lu %lu %lu", &r, &e, &sv, &fs) == 4) {
      *uid = static_cast<uid_t>(fs);
      found = true;
    }
  }
  fclose(f);
  return found;
}

// The processes of `uid` holding the sockets with these inodes, found in one walk of /proc. The
// walk is bounded: past kMaxDescriptorLooks descriptors looked at, the sockets not found yet
// count as not found. A process that made itself non-dumpable shows its /proc entries as root's:
// its own user is read from its status.
constexpr int kMaxDescriptorLooks = 65536;
std::map<unsigned long, pid_t> processes_of_sockets(const std::set<unsigned long>& inodes, uid_t uid) {
  std::map<unsigned long, pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  int looks = 0;
  while (found.size() < inodes.size() && looks < kMaxDescriptorLooks) {
    const dirent* e = readdir(proc);
    if (e == nullptr) break;
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%ld/fd", pid);
    struct stat st {};
    if (stat(dir, &st) != 0) continue;
    if (st.st_uid != uid || uid == 0) {
      uid_t own = 0;
      if (st.st_uid != 0 || !process_fs_uid(pid, &own) || own != uid) continue;
    }
    DIR* fds = opendir(dir);
    if (fds == nullptr) continue;
    while (const dirent* d = readdir(fds)) {
      if (++looks > kMaxDescriptorLooks) break;
      char path[64 + sizeof d->d_name], target[64];
      snprintf(path, sizeof path, "%s/%s", dir, d->d_name);
      const ssize_t n = readlink(path, target, sizeof target - 1);
      if (n <= 8) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (sscanf(target, "socket:[%lu]", &inode) != 1 || inodes.count(inode) == 0) continue;
      found.emplace(inode, static_cast<pid_t>(pid));
      if (found.size() == inodes.size()) break;
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

// The pid a lookup that took too long posts: the connection is closed when it would be counted.
constexpr pid_t kLookupTimedOut = -2;

// TCP peers are looked for by one thread of their own: the event threads never wait for the walk
// of /proc. Lookups wait per user, at most `peer_lookups_per_uid` of them; the users take turns,
// and one walk serves every lookup of the user whose turn it is, so that a user's flood of
// connections costs it one walk per turn and delays another user's lookup by one walk at most.
// A lookup that waited `peer_lookup_timeout_ms` is not made: its connection is closed.
struct tcp_peer_query {
  connid conn;
  unsigned long inode;
  std::chrono::steady_clock::time_point queued;
};

class TcpPeerFinder {
 public:
  bool find(uid_t uid, const tcp_peer_query& q) {
    std::lock_guard l(m_);
    if (!started_) {
      std::thread(&TcpPeerFinder::run, this).detach();
      started_ = true;
    }
    std::deque<tcp_peer_query>& waiting = queues_[uid];
    if (waiting.size() >= static_cast<size_t>(std::max(conf.c_gen.peer_lookups_per_uid, 1))) {
      const refusal_log::requester who(refusal_log::requester_key::user(uid));
      DLOG_REFUSED_ERR("%zu process lookups of user %u are waiting: refusing the connection\n", waiting.size(),
                       static_cast<unsigned>(uid));
      return false;
    }
    waiting.push_back(q);
    cv_.notify_one();
    return true;
  }

 private:
  void run() {
    for (;;) {
      uid_t uid = 0;
      std::deque<tcp_peer_query> batch;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return !queues_.empty(); });
        // The next user after the one served last, in turn.
        auto it = queues_.upper_bound(last_);
        if (it == queues_.end()) it = queues_.begin();
        uid = it->first;
        batch.swap(it->second);
        queues_.erase(it);
        last_ = uid;
      }
      const auto now = std::chrono::steady_clock::now();
      const auto limit = std::chrono::milliseconds(std::max(conf.c_gen.peer_lookup_timeout_ms, 1));
      std::set<unsigned long> inodes;
      for (const tcp_peer_query& q : batch) {
        if (now - q.queued >= limit) continue;
        inodes.insert(q.inode);
      }
      const std::map<unsigned long, pid_t> pids =
          inodes.empty() ? std::map<unsigned long, pid_t>{} : processes_of_sockets(inodes, uid);
      for (const tcp_peer_query& q : batch) {
        if (now - q.queued >= limit) {
          const refusal_log::requester who(refusal_log::requester_key::user(uid));
          DLOG_REFUSED_ERR(
              "The process of an application connection of user %u was not looked for within %d ms: closing the "
              "connection\n",
              static_cast<unsigned>(uid), conf.c_gen.peer_lookup_timeout_ms);
          post_peer_found(q.conn, peer_process{kLookupTimedOut, 0});
          continue;
        }
        auto f = pids.find(q.inode);
        const pid_t pid = f != pids.end() ? f->second : 0;
        DLOG_DBG("Application connection from process %d (socket %lu)\n", static_cast<int>(pid), q.inode);
        if (pid <= 0)
          DLOG_CAUSED_INF("Process of the application connection not found: its applications are bound to the connection, "
                          "its bounds are its user's\n");
        post_peer_found(q.conn, process(pid, uid));
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::map<uid_t, std::deque<tcp_peer_query>> queues_;
  uid_t last_ = 0;
  bool started_ = false;
};

// Lives as long as the process (its thread never ends).
TcpPeerFinder& tcp_peer_finder() {
  static TcpPeerFinder* finder = new TcpPeerFinder();
  return *finder;
}

// What connections are counted by: a process found (pid and start time), else its user.
struct count_key {
  bool by_user = false;
  pid_t pid = 0;
  uint64_t start_or_uid = 0;
  auto operator<=>(const count_key&) const = default;
};

// The records with open application connections, or with requests still counted: an entry goes
// with the last holder of its counts. With them, under the same lock, the open connections of
// every user and of all applications together.
std::mutex g_peers_m;
std::map<count_key, std::weak_ptr<process_counts>> g_processes;
std::map<uid_t, uint32_t> g_user_connections;
uint32_t g_all_connections = 0;
std::atomic<uint64_t> g_next_serial{1};
constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);
// A process with fewer connections than this is never refused for its user's count or for all
// applications' together (only for its own bound).
constexpr uint32_t kFewConnections = 8;

count_key key_of(const app_data* ad) {
  const bool found = ad->peer.pid > 0 && ad->peer.pid < kPidLimit && ad->peer.start != 0;
  if (found) return {false, ad->peer.pid, ad->peer.start};
  return {true, 0, ad->uid_known ? ad->uid : kUnknownUser};
}

uid_t user_of(const app_data* ad) { return ad->uid_known ? ad->uid : kUnknownUser; }

void forget_process(process_counts* p) {
  {
    std::lock_guard l(g_peers_m);
    const count_key k = p->peer.pid != 0 ? count_key{false, p->peer.pid, p->peer.start} : count_key{true, 0, p->uid};
    auto it = g_processes.find(k);
    // A new record of the same process may have taken the entry already.
    if (it != g_processes.end() && it->second.expired()) g_processes.erase(it);
  }
  delete p;
}

long descriptor_limit() {
  static const long limit = [] {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > (1u << 20)) return 1L << 20;
    return static_cast<long>(r.rlim_cur);
  }();
  return limit;
}

// Whether the record `ad` counts toward (its process's, or its user's for a process not found)
// still has a connection open.
bool holds_connections(const app_data* ad) {
  std::lock_guard l(g_peers_m);
  auto it = g_processes.find(key_of(ad));
  if (it == g_processes.end()) return false;
  const std::shared_ptr<process_counts> p = it->second.lock();
  return p != nullptr && p->connections > 0;
}

}  // namespace

refusal_log::requester_key refusal_requester(connid conn, const app_data* ad) {
  if (ad != nullptr && !ad->peer_pending) {
    if (ad->peer.pid > 0 && ad->peer.pid < kPidLimit && ad->peer.start != 0)
      return ad->uid_known ? refusal_log::requester_key::process(static_cast<int>(ad->peer.pid), ad->peer.start,
                                                                  static_cast<uint32_t>(ad->uid))
                           : refusal_log::requester_key::process(static_cast<int>(ad->peer.pid), ad->peer.start);
    // A process not found: its user's, as its connections are counted (a process that cannot be
    // found cannot make each of its connections a new requester).
    if (ad->uid_known) return refusal_log::requester_key::user(static_cast<uint32_t>(ad->uid));
  }
  return refusal_log::requester_key::connection(static_cast<uint64_t>(conn));
}

void post_peer_found(connid conn, const peer_process& peer) {
  auto* found = new (std::nothrow) peer_process(peer);
  if (found == nullptr || conn_run_on_thread(conn, [](connid c, void* arg) {
        std::unique_ptr<peer_process> p(static_cast<peer_process*>(arg));
        peer_found(c, *p);
      }, found) != 0)
    delete found;
}

outstanding_claim::outstanding_claim(std::shared_ptr<app_counts> counts) : counts_(std::move(counts)) {
  if (counts_ == nullptr) return;
  process_ = counts_->process;
  counts_->outstanding.fetch_add(1, std::memory_order_relaxed);
  if (process_ != nullptr) process_->outstanding.fetch_add(1, std::memory_order_relaxed);
}

outstanding_claim& outstanding_claim::operator=(outstanding_claim&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = std::move(other.counts_);
    process_ = std::move(other.process_);
  }
  return *this;
}

void outstanding_claim::release() {
  if (counts_ != nullptr) counts_->outstanding.fetch_sub(1, std::memory_order_relaxed);
  if (process_ != nullptr) process_->outstanding.fetch_sub(1, std::memory_order_relaxed);
  counts_.reset();
  process_.reset();
}

int connections_per_process_bound() {
  if (conf.c_gen.max_connections_per_process > 0) return conf.c_gen.max_connections_per_process;
  return static_cast<int>(std::max(1L, std::min(512L, descriptor_limit() / 2)));
}

int connections_per_uid_bound() {
  if (conf.c_gen.max_connections_per_uid > 0) return conf.c_gen.max_connections_per_uid;
  return static_cast<int>(std::max(1L, descriptor_limit() * 3 / 4));
}

bool count_process_connection(app_data* ad) {
  // A refused connection's line is counted for its process, as a refused request's is.
  const refusal_log::requester who(refusal_requester(0, ad));
  if (ad->lookup_failed || ad->peer.pid == kLookupTimedOut) {
    DLOG_REFUSED_ERR("The process of the connection could not be looked for: closing it\n");
    return false;
  }
  std::shared_ptr<process_counts> p;
  const count_key key = key_of(ad);
  const uid_t user = user_of(ad);
  try {
    // Made before the lock is taken: a record's last release takes it (this one, unused, goes
    // after the lock is left).
    std::shared_ptr<process_counts> fresh(new process_counts, forget_process);
    fresh->peer = key.by_user ? peer_process{} : ad->peer;
    fresh->uid = key.by_user ? static_cast<uid_t>(key.start_or_uid) : user;
    fresh->serial = g_next_serial.fetch_add(1);
    std::lock_guard l(g_peers_m);
    std::weak_ptr<process_counts>& entry = g_processes[key];
    p = entry.lock();
    if (p == nullptr) {
      p = fresh;
      entry = p;
    }
    const auto per_process = static_cast<uint32_t>(connections_per_process_bound());
    if (p->connections >= per_process) {
      if (key.by_user)
        DLOG_REFUSED_ERR("Processes of user %u not found have %u connections open: refusing another\n",
                         static_cast<unsigned>(user), p->connections);
      else
        DLOG_REFUSED_ERR("Process %d has %u connections open: refusing another\n", static_cast<int>(ad->peer.pid),
                         p->connections);
      return false;
    }
    uint32_t& of_user = g_user_connections[user];
    const auto per_user = static_cast<uint32_t>(connections_per_uid_bound());
    // One user's processes, however many, never hold more than their bound; once all
    // applications together hold as many, only processes with few connections get more.
    if (of_user >= per_user || (p->connections >= kFewConnections && g_all_connections >= per_user)) {
      DLOG_REFUSED_ERR(
          "User %u has %u and all applications %u connections open: refusing another of a process with %u\n",
          static_cast<unsigned>(user), of_user, g_all_connections, p->connections);
      if (of_user == 0) g_user_connections.erase(user);
      return false;
    }
    ++p->connections;
    ++of_user;
    ++g_all_connections;
  } catch (const std::bad_alloc&) {
    DLOG_REFUSED_ERR("Memory allocation failed\n");
    return false;
  }
  ad->counts->process = std::move(p);
  ad->peer_counted = true;
  ad->uid_counted = true;
  return true;
}

void uncount_process_connection(app_data* ad) {
  if (!ad->peer_counted) return;
  ad->peer_counted = false;
  // Released after the lock: the last holder's release takes it.
  std::shared_ptr<process_counts> p = std::move(ad->counts->process);
  std::lock_guard l(g_peers_m);
  if (ad->uid_counted) {
    ad->uid_counted = false;
    auto it = g_user_connections.find(user_of(ad));
    if (it != g_user_connections.end() && --it->second == 0) g_user_connections.erase(it);
    if (g_all_connections > 0) --g_all_connections;
  }
  if (p != nullptr && p->connections > 0) --p->connections;
}

app_data* create_app_data(connid conn, int fd) {
  auto* ad = new (std::nothrow) app_data{};
  try {
    if (ad != nullptr) ad->counts = std::make_shared<app_counts>();
  } catch (const std::bad_alloc&) {
  }
  if (ad == nullptr || ad->counts == nullptr) {
    DLOG_REFUSED_ERR("malloc failed for size: %lu\n", static_cast<unsigned long>(sizeof(app_data)));
    DLOG_REFUSED_ERR("Couldn't create app_conn data\n");
    delete ad;
    return nullptr;
  }
  ad->appid = 0xFFFFFFFFu;
  ad->app_state = STATE_CREATED;
  if (fd < 0) return ad;
  // Who is at the other end: the process and user (SO_PEERCRED on a Unix-domain socket; over
  // loopback TCP the user from one socket-diagnostics query, the process holding the peer socket
  // looked for off this thread), else a value of this connection alone, so that an application
  // it initialises is bound to it (its bounds are then its user's).
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) {
    ad->peer = connection_alone();
  } else if (ss.ss_family == AF_UNIX) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
      ad->peer = process(cred.pid, cred.uid);
      ad->uid = cred.uid;
      ad->uid_known = true;
    } else {
      ad->peer = connection_alone();
    }
  } else if (ss.ss_family == AF_INET) {
    sockaddr_in local{}, remote{};
    memcpy(&local, &ss, sizeof local);
    sl = sizeof remote;
    unsigned long inode = 0;
    uid_t uid = 0;
    ad->peer = connection_alone();
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &sl) == 0 && tcp_socket_of(remote, local, &inode, &uid)) {
      ad->uid = uid;
      ad->uid_known = true;
      if (tcp_peer_finder().find(uid, tcp_peer_query{conn, inode, std::chrono::steady_clock::now()}))
        ad->peer_pending = true;
      else
        ad->lookup_failed = true;
    }
  } else {
    ad->peer = connection_alone();
  }
  return ad;
}

namespace {

// Held while a new application or session is checked against the bounds of its process and user
// and made, so that two connections (of one process, or of one user's processes) cannot both pass.
std::mutex g_charge_m;

// What one process's record and one user hold of the application table, or of the session slots.
struct held_counts {
  uint32_t process = 0, user = 0;
};

// Applications charged to the record `serial`, and to its user.
held_counts apps_held(uint64_t serial, uid_t uid) {
  PthreadLock g(&global_app_lock);
  held_counts n;
  for (const global_app_t& a : global_app) {
    if (a.state == STATE_CREATED || a.charged_to == 0) continue;
    n.process += a.charged_to == serial;
    n.user += a.charged_uid == uid;
  }
  return n;
}

// Sessions of the applications charged to the record `serial`, and to its user.
held_counts sessions_held(uint64_t serial, uid_t uid) {
  uint8_t charged[1024] = {};  // bit 0: to the record, bit 1: to its user
  {
    PthreadLock g(&global_app_lock);
    for (uint32_t id = 0; id < 1024; ++id) {
      const global_app_t& a = global_app[id];
      if (a.state == STATE_CREATED || a.charged_to == 0) continue;
      charged[id] = static_cast<uint8_t>((a.charged_to == serial ? 1 : 0) | (a.charged_uid == uid ? 2 : 0));
    }
  }
  held_counts n;
  for (uint32_t idx = 0; idx < 1024; ++idx) {
    const int app = get_session_app_id(idx);
    if (app < 0 || app >= 1024) continue;
    n.process += charged[app] & 1u;
    n.user += charged[app] >> 1 & 1u;
  }
  return n;
}

// The user bound in force: the configured one, else three quarters of the table (so that one
// user's processes, however many, leave a share of it to the others).
uint32_t user_bound(int configured, uint32_t table) {
  return configured > 0 ? static_cast<uint32_t>(configured) : table * 3 / 4;
}

// Whether the process of `ad` already holds `per_process` of what `held` counts (the sessions
// when `sessions`, else the applications), or its user `per_user` (logged when so). While
// neither does, `lock` holds g_charge_m until the caller has made the new one, and *record names
// the record to charge it to (null: a connection counted toward no process, not bounded here).
bool over_bound(const app_data* ad, held_counts (*held)(uint64_t, uid_t), int per_process, uint32_t per_user,
                bool sessions, std::unique_lock<std::mutex>& lock, const process_counts** record) {
  const process_counts* p = ad->counts != nullptr ? ad->counts->process.get() : nullptr;
  *record = nullptr;
  if (p == nullptr) return false;
  lock = std::unique_lock<std::mutex>(g_charge_m);
  const held_counts n = held(p->serial, p->uid);
  if (n.process >= static_cast<uint32_t>(std::max(per_process, 1))) {
    DLOG_REFUSED_ERR(sessions ? "Process %d holds %u sessions: refusing another\n"
                              : "Process %d holds %u applications: refusing another\n",
                     static_cast<int>(ad->peer.pid), n.process);
    return true;
  }
  if (n.user >= std::max(per_user, 1u)) {
    DLOG_REFUSED_ERR(sessions ? "The processes of user %u hold %u sessions: refusing another\n"
                              : "The processes of user %u hold %u applications: refusing another\n",
                     static_cast<unsigned>(p->uid), n.user);
    return true;
  }
  *record = p;
  return false;
}

// Takes application `id` out of use for closing: its owner and state are cleared in the same
// critical section that finds it open, so two closers (the owner's close and a finalise) never
// both close it, and nobody may use the id until it is released. The state it had, or
// STATE_CREATED when it is not open (then there is nothing to close).
appState claim_app_for_close(uint32_t id) {
  PthreadLock g(&global_app_lock);
  const appState st = global_app[id].state;
  if (st == STATE_CREATED) return st;
  global_app[id].state = STATE_CREATED;
  global_app[id].owner = 0;
  global_app[id].owner_pid = kAppClosing;
  global_app[id].owner_start = 0;
  return st;
}

// Closes a claimed application: the cached cluster login is left when it was the last logged-in
// application, then the tracker's record and the id go.
void close_claimed_app(uint32_t id, appState was, bool last_connection) {
  bool logout_due = false;
  if (was == STATE_LOGGEDIN) {
    PthreadLock g(&lgn_lock);
    if (glgn_info.app_lgn_count == 1 || (last_connection && glgn_info.app_lgn_count > 0)) {
      DLOG_CAUSED_INF("APP closed with out logout\n");
      glgn_info.app_lgn_count = 0;
      if (glgn_info.state == CLIENT_LOGIN_LOGOUT_OP_COMPLETE) {
        glgn_info.state = CLIENT_IN_LOGOUT_RETRY;
        glgn_info.logout_waiting = true;
      } else if (glgn_info.state == CLIENT_IN_LOGIN) {
        glgn_info.logout_waiting = true;
      }
      logout_due = true;
    } else if (glgn_info.app_lgn_count > 0) {
      --glgn_info.app_lgn_count;
    }
  }
  close_app_complete(id, !logout_due);
  if (logout_due) del_all_tokens();
}

}  // namespace

void app_conn_closed(connid conn, app_data* ad, bool daemon_exit, bool last_connection) {
  if (ad == nullptr) return;
  if (!daemon_exit) {
    // The refusals of a requester none of whose connections is open any more: forgotten when its
    // process has ended; a process still running keeps its counts (connecting again does not make
    // its refusals new) but gives up its place first.
    const refusal_log::requester_key who = refusal_requester(conn, ad);
    if (who.of == refusal_log::requester_key::kind::connection)
      refusal_log::requester_closed(who, true);
    else if (!holds_connections(ad))
      refusal_log::requester_closed(who, who.of == refusal_log::requester_key::kind::process &&
                                             !process_running(ad->peer.pid, ad->peer.start));
  }
  if (!daemon_exit && conn != 0) {
    // Every application this connection initialised, not only the last one it named.
    std::vector<std::pair<uint32_t, appState>> owned;
    {
      PthreadLock g(&global_app_lock);
      for (uint32_t id = 0; id < 1024; ++id) {
        if (global_app[id].owner != conn || global_app[id].state == STATE_CREATED) continue;
        owned.emplace_back(id, global_app[id].state);
        global_app[id].state = STATE_CREATED;
        global_app[id].owner = 0;
        global_app[id].owner_pid = kAppClosing;
        global_app[id].owner_start = 0;
      }
    }
    for (const auto& [id, was] : owned) close_claimed_app(id, was, last_connection);
  }
  delete ad;
}

void add_app_resp(connid conn, app_data* ad, uint8_t* msg, int body_len, uint16_t* out_len) {
  qyv_msg_fixed h{};
  (void)vorlin::wire::parse_header(msg, QYV_MSG_FIXED_SIZE, h);
  uint8_t* body = msg + QYV_MSG_FIXED_SIZE;
  uint8_t* resp = body;
  const size_t blen = body_len < 0 ? 0 : static_cast<size_t>(body_len);
  uint16_t n = 0;
  h.out_len2 = 0;
  const uint32_t id = app_id_of(h.sess_handle);
  // A malformed request: the text is the literal its refusal is counted by.
#define ORV_MALFORMED(text)                \
  do {                                     \
    h.status = BRENNMOORVALEX_CRITICAL;    \
    DLOG_REFUSED_ERR(text "\n");           \
  } while (0)
  auto valid_app = [&]() { return is_app_id_active(id) && app_owned_by_peer(id, ad); };

  switch (h.opcode) {
    case QD_APP_INITIALIZE: {
      if (blen < 20) {
        ORV_MALFORMED("Invalid input buffer for QD_APP_INITIALIZE");
        break;
      }
      n = 20;
      // One process holds a few applications at most, and one user's processes a share of them:
      // the daemon's table is everyone's.
      std::unique_lock<std::mutex> bound;
      const process_counts* charged = nullptr;
      if (over_bound(ad, &apps_held, conf.c_gen.max_applications_per_process,
                     user_bound(conf.c_gen.max_applications_per_uid, MAX_APPS), false, bound, &charged)) {
        put_be32(resp, RET_MAX_APPS_REACHED);
        break;
      }
      uint16_t new_id = 0;
      if (create_app(&new_id) != 0) {
        put_be32(resp, RET_MAX_APPS_REACHED);
        DLOG_REFUSED_ERR("create_app failed\n");
        break;
      }
      DLOG_DBG("APP INITIALIZE - New application id: %u\n", new_id);
      put_be32(resp + 16, 0x01000000u | (static_cast<uint32_t>(new_id) << 14));
      ad->appid = new_id;
      ad->app_state = STATE_INITIALIZED;
      ad->is_owner = 1;
      ad->err_ctx = app_err_ctx_of(new_id);
      put_be32(resp, 0);
      put_be32(resp + 4, 0);
      if (app_init(new_id) != 0) {
        h.status = BRENNMOORVALEX_CRITICAL;
        DLOG_REFUSED_ERR("app_init failed\n");
        break;
      }
      PthreadLock g(&global_app_lock);
      global_app[new_id].state = STATE_INITIALIZED;
      global_app[new_id].owner = conn;
      global_app[new_id].owner_pid = ad->peer.pid;
      global_app[new_id].owner_start = ad->peer.start;
      global_app[new_id].charged_to = charged != nullptr ? charged->serial : 0;
      global_app[new_id].charged_uid = charged != nullptr ? charged->uid : 0;
      global_app[new_id].owner_uid = ad->uid_known ? ad->uid : kUnknownUid;
      break;
    }
    case QD_OPEN_SESSION: {
      const int off = validate_request_from_app(body, blen, 36);
      if (off < 0) {
        ORV_MALFORMED("Invalid input buffer for QD_OPEN_SESSION");
        break;
      }
      n = 20;
      if (!valid_app()) {
        put_be32(resp, RET_INVALID_INPUT);
        DLOG_REFUSED_ERR("Invalid APP id %x for QD_OPEN_SESSION\n", id);
        break;
      }
      // Nor more than a few hundred sessions, across its applications (nor its user's processes
      // more than a share of the slots).
      std::unique_lock<std::mutex> bound;
      const process_counts* charged = nullptr;
      if (over_bound(ad, &sessions_held, conf.c_gen.max_sessions_per_process,
                     user_bound(conf.c_gen.max_sessions_per_uid, MAX_SESSIONS), true, bound, &charged)) {
        put_be32(resp, RET_MAX_SESSIONS);
        break;
      }
      uint16_t idx = 0;
      if (create_session(&idx) != 0) {
        put_be32(resp, RET_MAX_SESSIONS);
        DLOG_REFUSED_ERR("create_session failed\n");
        break;
      }
      const uint8_t* cmd = body + off - 36;
      const uint32_t sess_type = get_be32(cmd + 16);
      const uint32_t slot = static_cast<uint32_t>(cmd[20] << 8 | cmd[21]);
      DLOG_DBG("OPEN_SESSION - session index [%d] App Id [%d] \n", idx, id);
      slotIDArr[idx & 0x3ff].store(slot, std::memory_order_relaxed);
      sessTypeArr[idx & 0x3ff].store(sess_type, std::memory_order_relaxed);
      put_be32(resp + 16, h.sess_handle | idx);
      put_be32(resp, 0);
      if (ad->appid == 0xFFFFFFFFu) {
        PthreadLock g(&global_app_lock);
        if (global_app[id].state == STATE_CREATED) {
          put_be32(resp, RET_APP_NOT_INITIALIZED);
          DLOG_REFUSED_ERR("APP id invalid\n");
          release_session_id(idx);
          break;
        }
        DLOG_DBG("New thread of app opened a session\n");
        DLOG_DBG("APP ID %08x, owner attr %04x\n", ad->appid, ad->is_owner);
        ad->appid = id;
        ad->app_state = global_app[id].state;
      }
      // The session belongs to the application this request named and that was checked above,
      // whatever the connection named before.
      if (open_session(id, idx) != 0) {
        put_be32(resp, RET_INVALID_INPUT);
        DLOG_REFUSED_ERR("open_session failed\n");
      }
      break;
    }
    case QD_LOGIN: {
      const int off = validate_request_from_app(body, blen, 64);
      if (off < 0) {
        ORV_MALFORMED("Invalid input buffer for QD_LOGIN");
        break;
      }
      n = 16;
      const uint8_t* cmd = body + off - 64;
      const uint32_t pswd_len = get_be32(cmd + 60);
      if (static_cast<uint64_t>(off) + pswd_len + 1 > blen || cmd[64 + pswd_len] != 0) {
        ORV_MALFORMED("Invalid input buffer");
        break;
      }
      if (!valid_app()) {
        put_be32(resp, RET_INVALID_INPUT);
        DLOG_REFUSED_ERR("Invalid APP id %x for QD_LOGIN\n", id);
        break;
      }
      uint32_t code = 0;
      {
        PthreadLock g(&lgn_lock);
        // A re-login of the daemon's own (a server connected again) does not hold up the login
        // of an application against the cached one.
        if ((glgn_info.state != CLIENT_LOGIN_LOGOUT_OP_COMPLETE && glgn_info.state != CLIENT_IN_LOGIN) ||
            glgn_info.app_lgn_count == 0) {
          DLOG_DBG("Login/logout operation already in progress:%d, opcode:0x%x\n", glgn_info.state, h.opcode);
          code = BRENNMOORVALEX_RETRY_OP;
        } else {
          char name[33] = {}, pswd[34] = {};
          memcpy(name, cmd + 28, 32);
          memcpy(pswd, cmd + 64, pswd_len < 33 ? pswd_len : 33);
          const bool same = get_be32(cmd + 20) == 1 &&
                            t7fips_const_time_strncmp(name, glgn_info.user_name, 32) &&
                            t7fips_const_time_strncmp(pswd, glgn_info.password, 33) &&
                            get_be32(cmd + 8) == glgn_info.ulFlags;
          OPENSSL_cleanse(pswd, sizeof pswd);
          OPENSSL_cleanse(name, sizeof name);
          if (!same) {
            code = BRENNMOORVALEX_INVALID_USER;
          } else if (is_sess_privileged(h.sess_handle, -1)) {
            DLOG_REFUSED_ERR("App %lu is already logged in\n", static_cast<unsigned long>(id));
            code = RET_USER_ALREADY_LOGGED_IN;
          } else {
            ++glgn_info.app_lgn_count;
            DLOG_DBG("App %lu logged in\n", static_cast<unsigned long>(id));
          }
        }
      }
      put_be32(resp, code);
      if (code != 0) break;
      session_mark_privilege_app_sessions(id);
      PthreadLock g(&global_app_lock);
      ad->app_state = STATE_LOGGEDIN;
      global_app[id].state = STATE_LOGGEDIN;
      break;
    }
    case QD_GET_SESSION_INFO: {
      if (blen < 32) {
        ORV_MALFORMED("Invalid input buffer for QD_GET_SESSION_INFO");
        break;
      }
      n = 32;
      DLOG_DBG("Get Session info sess_handle %04x \n", h.sess_handle);
      const uint32_t t = sessTypeArr[h.sess_handle & 0x3ff].load(std::memory_order_relaxed),
                     s = slotIDArr[h.sess_handle & 0x3ff].load(std::memory_order_relaxed);
      const bool mine = app_owned_by_peer(id, ad);
      if (mine && is_sess_privileged(h.sess_handle, -1)) {
        put_be32(resp, 0);
        put_be32(resp + 16, s);
        put_be32(resp + 20, (t & 2) ? 3 : 1);
        put_be32(resp + 24, t);
      } else if (mine && is_sess_valid(h.sess_handle)) {
        put_be32(resp, 0);
        put_be32(resp + 16, s);
        put_be32(resp + 20, (t & 2) ? 2 : 0);
        put_be32(resp + 24, t);
      } else {
        put_be32(resp, RET_SESSION_HANDLE_INVALID);
      }
      break;
    }
    case QD_LOGOUT: {
      if (blen < 16) {
        ORV_MALFORMED("Invalid input buffer for QD_LOGOUT");
        break;
      }
      n = 16;
      if (!valid_app()) {
        put_be32(resp, RET_INVALID_INPUT);
        DLOG_REFUSED_ERR("Invalid APP id %x for QD_LOGOUT\n", id);
        break;
      }
      if (!is_sess_privileged(h.sess_handle, -1)) {
        put_be32(resp, is_sess_valid(h.sess_handle) ? RET_USER_NOT_LOGGED_IN : RET_SESSION_HANDLE_INVALID);
        break;
      }
      {
        PthreadLock g(&lgn_lock);
        if (glgn_info.state != 0 || glgn_info.app_lgn_count <= 1) {
          DLOG_DBG("Login/logout operation already in progress:%d, opcode:0x%x\n", glgn_info.state, h.opcode);
          put_be32(resp, BRENNMOORVALEX_RETRY_OP);
          break;
        }
        --glgn_info.app_lgn_count;
      }
      DLOG_DBG("App %lu logged out\n", static_cast<unsigned long>(id));
      put_be32(resp, 0);
      clear_app_rsrcs(id, true);
      if (ad->appid == 0xFFFFFFFFu) {
        DLOG_DBG("connid priv data is not set\n");
        ad->appid = id;
      }
      session_unmark_privilege_app_sessions(id);
      ad->app_state = STATE_INITIALIZED;
      set_global_state(id, STATE_INITIALIZED);
      break;
    }
    case QD_CLOSE_SESSION: {
      if (blen < 16) {
        ORV_MALFORMED("Invalid input buffer for QD_CLOSE_SESSION");
        break;
      }
      n = 16;
      if (!valid_app() || get_session_app_id(h.sess_handle) != static_cast<int>(id)) {
        // A session of another application is not this request's to close.
        if (!is_app_id_active(id) || !app_owned_by_peer(id, ad)) {
          put_be32(resp, RET_INVALID_INPUT);
          DLOG_REFUSED_ERR("Invalid APP id %x for QD_CLOSE_SESSION\n", id);
          break;
        }
        DLOG_REFUSED_ERR("Session invalid\n");
        put_be32(resp, RET_SESSION_HANDLE_INVALID);
        break;
      }
      bool logout_due = false;
      if (is_sess_privileged(h.sess_handle, -1) && !does_app_contains_multiple_sessions(id)) {
        session_unmark_privilege_app_sessions(id);
        set_global_state(id, STATE_INITIALIZED);
        ad->app_state = STATE_INITIALIZED;
        logout_due = leave_login("sess", h.sess_handle);
      }
      if (logout_due) {
        clear_app_rsrcs(id, false);
        del_all_tokens();
      } else {
        clear_session_rsrcs(id, h.sess_handle & 0x3ff);
      }
      DLOG_DBG("CLOSE_SESSION - session handle [%0x] \n", h.sess_handle);
      if (is_sess_valid(h.sess_handle)) {
        close_and_free_session(h.sess_handle);
        put_be32(resp, 0);
      } else {
        DLOG_REFUSED_ERR("Session invalid\n");
        put_be32(resp, RET_SESSION_HANDLE_INVALID);
      }
      break;
    }
    case QD_CLOSE_ALL_SESSIONS: {
      if (blen < 16) {
        ORV_MALFORMED("Invalid input buffer for QD_CLOSE_ALL_SESSIONS");
        break;
      }
      n = 16;
      if (!valid_app()) {
        put_be32(resp, RET_SESSION_HANDLE_INVALID);
        DLOG_REFUSED_ERR("Invalid APP id %x for QD_CLOSE_ALL_SESSION\n", id);
        break;
      }
      bool logout_due = false;
      if (is_sess_privileged(h.sess_handle, static_cast<int>(id))) {
        session_unmark_privilege_app_sessions(id);
        set_global_state(id, STATE_INITIALIZED);
        ad->app_state = STATE_INITIALIZED;
        logout_due = leave_login("sess", h.sess_handle);
      }
      if (logout_due) {
        clear_app_rsrcs(id, false);
        del_all_tokens();
      } else {
        clear_app_rsrcs(id, true);
      }
      close_all_sessions(id);
      put_be32(resp, 0);
      break;
    }
    case QD_APP_FINALIZE: {
      if (blen < 16) {
        ORV_MALFORMED("Invalid input buffer for QD_APP_FINALIZE");
        break;
      }
      n = 16;
      if (!valid_app()) {
        put_be32(resp, RET_INVALID_INPUT);
        DLOG_REFUSED_ERR("Invalid APP id %x for QD_APP_FINALIZE\n", id);
        break;
      }
      if (ad->appid == 0xFFFFFFFFu) {
        DLOG_DBG("connid priv data is invalid\n");
        ad->appid = id;
        PthreadLock g(&global_app_lock);
        ad->app_state = global_app[id].state;
      }
      put_be32(resp, 0);
      ad->is_owner = 0;
      ad->err_ctx = nullptr;
      switch (claim_app_for_close(id)) {
        case STATE_LOGGEDIN: {
          const bool due = leave_login("APP id", id);
          close_app_complete(id, !due);
          if (due) del_all_tokens();
          break;
        }
        case STATE_INITIALIZED:
          close_app_complete(id, true);
          break;
        case STATE_CREATED:
          DLOG_REFUSED_INF("Invalid APP id %x\n", id);
          put_be32(resp, RET_APP_NOT_INITIALIZED);
          break;
      }
      ad->appid = 0xFFFFFFFFu;
      break;
    }
    default:
      DLOG_REFUSED_ERR("Invalid Option\n");
      break;
  }
#undef ORV_MALFORMED
  h.out_len = n;
  *out_len = n;
  vorlin::wire::write_header(h, msg);
}
