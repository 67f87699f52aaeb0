// Send path of the tool builds: requests travel over a per-thread local socket to the daemon
// (abstract Unix-domain socket, or TCP on 127.0.0.1), replies are matched by request id, and
// non-blocking requests are collected by polling.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>

#include <filesystem>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "../src/diag.h"
#include "../src/internal.h"
#include "../src/send_new.h"
#include "../src/socket_transport.h"
#include "../src/thread_table.h"
#include "vorlin/vorlin_tools.h"
#include "vorlin/wire.hpp"

using vorlin::diag;

namespace vorlin::sock {

daemon_conf a_conf{};

#ifndef ORV_APPLICATION_FILE
#error "the build names the installation's application file (ORV_APPLICATION_FILE)"
#endif

std::string application_file_of(const char* root, const std::string& installed, const std::string& legacy) {
  if (root != nullptr && *root != '\0') return std::string(root) + "/data/application.cfg";
  // The installation's file; where it is absent, the file of the product's own directory, which
  // hosts set up before the installation's layout may still keep.
  std::error_code ec;
  if (!std::filesystem::exists(installed, ec) && std::filesystem::exists(legacy, ec)) return legacy;
  return installed;
}

std::string application_file() {
  return application_file_of(std::getenv(kRootVariable), ORV_APPLICATION_FILE, kLegacyApplicationFile);
}

namespace {

// The daemon's socket as a person would name it: the abstract name (shown with a leading '@') and
// the daemon id, or the TCP address.
std::string socket_text() {
  if (a_conf.use_tcp == 1) return "127.0.0.1:" + std::to_string(a_conf.tcp_port & 0xFFFF);
  return "@" + std::string(a_conf.socket_name + 1) + " (daemon id " + std::to_string(a_conf.daemon_id) + ")";
}

// A socket type other than the two known ones selects the Unix socket; it is said, since a
// mistyped TCPSOCKET would otherwise lead to a connection error that names the wrong socket.
void unknown_socket_type(const char* name, const char* value, const char* file) {
  if (std::strcmp(value, "UNIXSOCKET") != 0 && std::strcmp(value, "TCPSOCKET") != 0)
    diag("%s \"%s\"%s%s is neither TCPSOCKET nor UNIXSOCKET: the Unix socket is used\n", name, value,
         file != nullptr ? " in " : "", file != nullptr ? file : "");
}

// Leading decimal digits of a text (with an optional sign), as strtoll would read them.
long long leading_number(const char* s) { return std::strtoll(s, nullptr, 10); }

// A fault of the application file is said once per process: every setting the environment does
// not give, and every thread that starts, reads the file again.
__attribute__((format(printf, 1, 2))) void diag_once(const char* fmt, ...) {
  char text[768];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  static std::mutex lock;
  static std::set<std::string> said;
  {
    std::lock_guard<std::mutex> g(lock);
    if (said.size() < 64 && !said.insert(text).second) return;
  }
  diag("%s", text);
}

bool parse_id(const char* s, long long lo, long long hi, long long* out) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') return false;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int read_configuration(const char* file, int which) {
  // Opened without waiting (a FIFO named here would hold the application's start-up) and taken
  // only when it is a regular file: a directory opens, then reads as nothing.
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    diag_once("%s is not present: %s\n", file, std::strerror(err));
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    diag_once("%s is not present: not a regular file\n", file);
    return -1;
  }
  FILE* f = ::fdopen(fd, "r");
  if (!f) {
    const int err = errno;
    ::close(fd);
    diag_once("%s is not present: %s\n", file, std::strerror(err));
    return -1;
  }
  char line[128];
  int lineno = 0;
  int rc = 0;
  while (std::fgets(line, sizeof line, f)) {
    ++lineno;
    if (line[0] == '#') continue;
    if (char* nl = std::strchr(line, '\n')) *nl = '\0';
    if (line[0] == '\0') continue;
    char* eq = std::strchr(line, '=');
    if (!eq) {
      diag_once("ERROR %s: Line %d: Invalid line :%s\n", file, lineno, line);
      rc = -1;
      break;
    }
    *eq = '\0';
    const char* key = line;
    const char* value = eq + 1;
    if (which == SOCKET_TYPE && std::strcmp(key, "SOCKET_TYPE") == 0) {
      if (std::strcmp(value, "TCPSOCKET") == 0) a_conf.use_tcp = 1;
      unknown_socket_type("SOCKET_TYPE", value, file);
    } else if (which == PORT && std::strcmp(key, "PORT") == 0) {
      // Beyond a port's range the number would be cut to another port: refused.
      const long long port = leading_number(value);
      if (port < 0 || port > 65535) {
        diag_once("ERROR %s: Line %d: PORT %s is not a port from 1 to 65535\n", file, lineno, value);
        rc = -2;
        break;
      }
      a_conf.tcp_port = static_cast<int32_t>(port);
    } else if (which == DAEMON_ID && std::strcmp(key, "DAEMON_ID") == 0) {
      long long id = 0;
      if (!parse_id(value, 1, 2147483646, &id)) {
        diag_once("ERROR: Invalid daemon_id (%s) configured in file: %s, valid [1 to %d]\n", value, file, 2147483646);
        rc = -1;
        break;
      }
      a_conf.daemon_id = static_cast<uint32_t>(id);
    } else if (which == DAEMON_UID && std::strcmp(key, "DAEMON_UID") == 0) {
      // A value that names no account is refused rather than skipped: skipping it would leave
      // the application trusting root alone without saying that its setting was ignored.
      long long uid = 0;
      if (!parse_id(value, 0, 0xFFFFFFFELL, &uid)) {
        diag_once("ERROR: Invalid daemon_uid (%s) configured in file: %s, valid [0 to %lld]\n", value, file,
                  0xFFFFFFFELL);
        rc = -2;
        break;
      }
      a_conf.has_daemon_uid = 1;
      a_conf.daemon_uid = static_cast<uint32_t>(uid);
    }
  }
  if (rc == 0 && std::ferror(f)) {
    const int err = errno;
    diag_once("%s could not be read: %s\n", file, std::strerror(err));
    rc = -1;
  }
  std::fclose(f);
  return rc;
}

int get_daemon_sock_from(const char* app_file) {
  a_conf = daemon_conf{};
  if (const char* t = std::getenv("brennmoorvalex_daemon_socket_type")) {
    a_conf.use_tcp = std::strcmp(t, "TCPSOCKET") == 0 ? 1 : 0;
    unknown_socket_type("brennmoorvalex_daemon_socket_type", t, nullptr);
  } else {
    (void)read_configuration(app_file, SOCKET_TYPE);
  }
  if (a_conf.use_tcp == 1) {
    a_conf.tcp_port = 0;
    if (const char* p = std::getenv("brennmoorvalex_daemon_tcp_port")) {
      // Beyond a port's range the number would be cut to another port: refused.
      const long long port = leading_number(p);
      if (port < 0 || port > 65535) {
        diag("Invalid env configured for \"brennmoorvalex_daemon_tcp_port\": \"%s\" is not a port from 1 to 65535\n", p);
        return -1;
      }
      a_conf.tcp_port = static_cast<int32_t>(port);
    } else if (read_configuration(app_file, PORT) == -2) {
      return -1;
    }
    if (a_conf.tcp_port == 0) a_conf.tcp_port = kDefaultTcpPort;
  }
  if (const char* id = std::getenv("brennmoorvalex_daemon_id")) {
    long long v = 0;
    if (!parse_id(id, 0, 2147483646, &v)) {
      // 0 is a valid id here (only the file refuses it): the range named is the one applied, and
      // the value follows it.
      diag("Invalid env configured for \"brennmoorvalex_daemon_id\", valid [0 to %d]: \"%s\"\n", 2147483646, id);
      return -1;
    }
    a_conf.daemon_id = static_cast<uint32_t>(v);
  } else if (read_configuration(app_file, DAEMON_ID) != 0) {
    return -1;
  }
  // The daemon's account besides root: without a setting, root alone. The application's own
  // account is never assumed: any process of it could take the daemon's name while the daemon
  // is down and be handed the next login.
  if (const char* u = std::getenv("brennmoorvalex_daemon_uid")) {
    long long v = 0;
    if (!parse_id(u, 0, 0xFFFFFFFELL, &v)) {
      diag("Invalid env configured for \"brennmoorvalex_daemon_uid\", valid [0 to %lld]: \"%s\"\n", 0xFFFFFFFELL, u);
      return -1;
    }
    a_conf.has_daemon_uid = 1;
    a_conf.daemon_uid = static_cast<uint32_t>(v);
  } else if (::access(app_file, F_OK) == 0 && read_configuration(app_file, DAEMON_UID) == -2) {
    // Only a value that names no account fails: an application whose settings all come from the
    // environment may have no file (and is then not told about it), and a bad line of the file
    // is already said for the daemon id or ignored as for the socket type.
    return -1;
  }
  const int n = std::snprintf(a_conf.socket_name, sizeof a_conf.socket_name, "#/etc/vorlin/daemon_socket%u",
                              a_conf.daemon_id);
  if (n < 0 || n >= static_cast<int>(sizeof a_conf.socket_name)) {
    diag("Failed to copy deamon Id.\n");
    return -1;
  }
  return 0;
}

int connect_daemon() {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    const int err = errno;
    diag("Failed to create socket : %s\n", std::strerror(err));
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  static_assert(sizeof addr.sun_path >= sizeof a_conf.socket_name);
  std::memcpy(addr.sun_path, a_conf.socket_name, strnlen(a_conf.socket_name, sizeof a_conf.socket_name));
  addr.sun_path[0] = '\0';  // abstract namespace; the name is the whole 108-byte field
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    diag("Failed to connect socket %s: %s\n", socket_text().c_str(), std::strerror(err));
    ::close(s);
    return -1;
  }
  return s;
}

int connect_daemon_tcp() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    const int err = errno;
    diag("Failed to create socket : %s\n", std::strerror(err));
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(a_conf.tcp_port & 0xFFFF));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Said as for the Unix socket: a TCP daemon that is not there is no less a failure.
    const int err = errno;
    diag("Failed to connect socket %s: %s\n", socket_text().c_str(), std::strerror(err));
    ::close(s);
    return -1;
  }
  return s;
}

}  // namespace vorlin::sock

namespace vorlin::sock {

namespace {

// The owner of the other end of a loopback TCP connection: the socket in /proc/net/tcp whose local
// end is this connection's remote end and whose remote end is this one's local end.
// One look at the table: the uid of the line of the daemon's end, and whether a file holds that
// end yet (an inode: the daemon has accepted the connection). A connection not yet accepted sits
// in the listener's queue, and some kernels show root as its owner there, not the listener's.
bool tcp_table_owner(const char* local, const char* remote, uid_t* uid, bool* accepted) {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  // The table holds a line per socket of the system: read a bounded number of them.
  for (int i = 0; i < 1000000 && !found && std::fgets(line, sizeof line, f) != nullptr; ++i) {
    char l[64] = {}, r[64] = {};
    unsigned long owner = 0, inode = 0;
    if (std::sscanf(line, " %*u: %63s %63s %*x %*s %*s %*s %lu %*d %lu", l, r, &owner, &inode) != 4) continue;
    if (std::strcmp(l, local) == 0 && std::strcmp(r, remote) == 0) {
      *uid = static_cast<uid_t>(owner);
      *accepted = inode != 0;
      found = true;
    }
  }
  std::fclose(f);
  return found;
}

bool tcp_peer_uid(int s, uid_t* uid) {
  sockaddr_in self{}, peer{};
  socklen_t n = sizeof self;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&self), &n) != 0 || self.sin_family != AF_INET) return false;
  n = sizeof peer;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &n) != 0 || peer.sin_family != AF_INET) return false;
  char local[16], remote[16];
  std::snprintf(local, sizeof local, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
  std::snprintf(remote, sizeof remote, "%08X:%04X", self.sin_addr.s_addr, ntohs(self.sin_port));
  // Only an accepted end names its holder: a daemon accepts at once, so the line is looked at
  // again a bounded number of times (up to about a second) before the holder counts as unknown.
  constexpr int kLooks = 200;
  for (int look = 0; look < kLooks; ++look) {
    bool accepted = false;
    if (!tcp_table_owner(local, remote, uid, &accepted)) return false;
    if (accepted) return true;
    const timespec pause{0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

}  // namespace

bool peer_is_daemon(int s) {
  uid_t peer = 0;
  bool known = false;
  if (a_conf.use_tcp == 1) {
    known = tcp_peer_uid(s, &peer);
  } else {
    ucred cred{};
    socklen_t n = sizeof cred;
    known = ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 && n == sizeof cred;
    peer = cred.uid;
  }
  if (!known) {
    diag("Refusing the daemon's socket: who holds its other end cannot be told\n");
    return false;
  }
  if (peer != 0 && (a_conf.has_daemon_uid == 0 || peer != static_cast<uid_t>(a_conf.daemon_uid))) {
    if (a_conf.has_daemon_uid == 0)
      diag("Refusing the daemon's socket: its other end belongs to uid %u, not to the daemon (root; "
           "brennmoorvalex_daemon_uid or DAEMON_UID= name another account)\n",
           static_cast<unsigned>(peer));
    else
      diag("Refusing the daemon's socket: its other end belongs to uid %u, not to the daemon (uid %u)\n",
           static_cast<unsigned>(peer), static_cast<unsigned>(a_conf.daemon_uid));
    return false;
  }
  return true;
}

}  // namespace vorlin::sock

namespace {

using vorlin::detail::cli_thread_info;
using vorlin::detail::pending_reply_t;
using vorlin::detail::req_stat;
namespace wire = vorlin::wire;

// A connection to the daemon, once its other end is known to be the daemon's: nothing is sent on
// a socket that another account holds (one that took the daemon's name or port first).
int connect_configured() {
  const int s =
      vorlin::sock::a_conf.use_tcp == 1 ? vorlin::sock::connect_daemon_tcp() : vorlin::sock::connect_daemon();
  if (s >= 0 && !vorlin::sock::peer_is_daemon(s)) {
    ::close(s);
    return -1;
  }
  return s;
}
int settings_default() { return vorlin::sock::get_daemon_sock_from(vorlin::sock::application_file().c_str()); }

// Installs this transport as the way thread records get their sockets.
const bool g_installed = [] {
  vorlin::detail::set_daemon_transport(&connect_configured, &settings_default);
  return true;
}();

// Removes the thread's record when the thread ends, parking an initialisation socket as the spare.
struct ThreadExit {
  bool armed = false;
  ~ThreadExit() {
    if (armed) vorlin::detail::del_thread_info(vorlin::detail::current_thread_id(), true);
  }
};
thread_local ThreadExit t_exit;

struct sock_exchange {
  uint32_t send_len = 0;
  uint32_t req_id = 0;
  uint32_t timeout_s = 0;
  int sock = -1;
  const uint8_t* send_buf = nullptr;
  // Payload bytes the matching reply may bring that the caller's buffers can take; whatever the
  // reply carries beyond them is read and dropped, never held.
  uint64_t room = 0;
  std::vector<uint8_t> reply;  // the kept part of the matching reply's payload
  uint32_t reply_len = 0;      // the payload length the matching reply declared
  int poll = 0;
  pending_reply_t* slot = nullptr;
};

constexpr uint32_t kNoMatch = 0xFFFFFFFFu;

// The daemon answers a request with the code of a failed daemon connection when it reaches no HSM
// server: the code's text names the socket, which is fine, so the process is told once what the
// answer means.
void daemon_reaches_no_server() {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  diag(
      "The daemon answered that it reaches no HSM server (its log says \"No preferred server found\" or "
      "\"Preferred server is disconnected\")\n");
}

// The most payload a reply can usefully carry: a request names at most 32 outputs, each with a
// 16-bit size. A reply declares its length in 32 bits; bytes past this (or past the room of the
// request it answers) are never stored.
constexpr uint32_t kMaxReplyPayload = VORLIN_MAX_BUFFERS * 0xFFFFu;
// Excess payload is read through a buffer of this size and dropped.
constexpr size_t kDiscardChunk = 4096;


void wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

uint32_t send_timeout(int sock, const uint8_t* buf, uint32_t len, uint32_t T, uint32_t* sent) {
  *sent = 0;
  for (;;) {
    const ssize_t n = ::send(sock, buf + *sent, len - *sent, MSG_NOSIGNAL);
    if (n >= 0 && static_cast<uint32_t>(n) == len - *sent) {
      *sent += static_cast<uint32_t>(n);
      return 0;
    }
    if (n == 0) return BRENNMOORVALEX_SOCKET_SND_PEER_DOWN;
    if (n < 0 && errno != EINTR) return BRENNMOORVALEX_SOCKET_SND_ERROR;
    if (n > 0) *sent += static_cast<uint32_t>(n);
    for (;;) {
      pollfd p{sock, POLLOUT, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(T * 1000u));
      if (rc == 0) return BRENNMOORVALEX_SOCKET_SND_TIMEOUT;
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return BRENNMOORVALEX_SOCKET_SND_ERROR;
      if ((p.revents & POLLOUT) == 0) return BRENNMOORVALEX_SOCKET_SND_PEER_DOWN;
      break;
    }
  }
}

// The bound of every wait for the first bytes of a read (the receive time-out of an exchange): T
// seconds when T is above 59 or the exchange polls, else 60 seconds, in each case plus 5
// microseconds. A poll thus waits at most 5 microseconds, a blocking read at least 60 seconds.
timespec first_bytes_bound(const sock_exchange& ex) {
  timespec t{};
  t.tv_sec = (ex.timeout_s > 59 || ex.poll) ? ex.timeout_s : 60;
  t.tv_nsec = 5000;
  return t;
}

timespec now_monotonic() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// A receive that waits at most `bound` for its first bytes, as a blocking recv under a receive
// time-out would: -1 with EAGAIN when the time ran out, -1 with EINTR when a signal came. It waits
// in poll for the socket to become readable and then reads without blocking. No socket option is
// set per receive, and a thread waiting here is not woken when the peer reads what this thread
// sent (a thread blocked in recv on a Unix stream socket is, and goes back to sleep). With
// `data_likely` the read is tried before waiting (the rest of a message that is arriving).
ssize_t recv_within(int sock, uint8_t* buf, size_t len, const timespec& bound, bool data_likely) {
  if (data_likely) {
    const ssize_t n = ::recv(sock, buf, len, MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
  }
  const timespec start = now_monotonic();
  timespec left = bound;
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    const int rc = ::ppoll(&p, 1, &left, nullptr);
    if (rc == 0) {
      errno = EAGAIN;
      return -1;
    }
    if (rc < 0) return -1;
    const ssize_t n = ::recv(sock, buf, len, MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    // Readable, and yet nothing came: wait out the rest of the bound.
    const timespec now = now_monotonic();
    const int64_t used = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
    const int64_t rest = (bound.tv_sec * 1000000000LL + bound.tv_nsec) - used;
    if (rest <= 0) {
      errno = EAGAIN;
      return -1;
    }
    left.tv_sec = rest / 1000000000LL;
    left.tv_nsec = rest % 1000000000LL;
  }
}

// `first` bounds each wait for the first bytes of a read (first_bytes_bound); after a partial
// read, each further wait lasts at most T seconds.
uint32_t recv_timeout(int sock, uint8_t* buf, uint32_t len, uint32_t T, const timespec& first, bool data_likely,
                      uint32_t* received) {
  *received = 0;
  if (len == 0) return 0;
  for (;;) {
    const ssize_t n = recv_within(sock, buf + *received, len - *received, first, data_likely || *received > 0);
    if (n > 0 && static_cast<uint32_t>(n) == len - *received) {
      *received += static_cast<uint32_t>(n);
      return 0;
    }
    if (n < 0 && errno != EINTR) return BRENNMOORVALEX_SOCKET_RCV_TIMEOUT;
    if (n == 0) {
      diag(
          "TIMEOUT/ERROR: Application Failed to Recieve the Message:PEER SHUTDOWN: return: %d, errno :%s\n",
          0, std::strerror(errno));
      return BRENNMOORVALEX_SOCKET_RCV_PEER_DOWN;
    }
    if (n > 0) *received += static_cast<uint32_t>(n);
    for (;;) {
      pollfd p{sock, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(T * 1000u));
      if (rc == 0) return BRENNMOORVALEX_SOCKET_RCV_TIMEOUT;
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
      return BRENNMOORVALEX_SOCKET_RCV_PEER_DOWN;
    }
  }
}

req_stat* find_req_stat(cli_thread_info& rec, uint32_t id) {
  for (auto& r : rec.pending[id % vorlin::detail::kPendingBuckets])
    if (r.req_id == id) return &r;
  return nullptr;
}

void del_req_stat(cli_thread_info& rec, uint32_t id) {
  auto& b = rec.pending[id % vorlin::detail::kPendingBuckets];
  for (auto it = b.begin(); it != b.end(); ++it) {
    if (it->req_id == id) {
      b.erase(it);
      return;
    }
  }
}

// Output i in order gets out_size[i] bytes of the payload, never reading beyond it.
void fill_outputs(req_stat& rs, const std::vector<uint8_t>& payload) {
  size_t off = 0;
  for (unsigned i = 0; i < rs.outcnt && i < VORLIN_MAX_BUFFERS && off < payload.size(); ++i) {
    const size_t n = std::min<size_t>(rs.out_size[i], payload.size() - off);
    auto* dst = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(rs.out_addr[i]));
    if (dst && n) std::memcpy(dst, payload.data() + off, n);
    off += n;
  }
}

uint64_t outputs_room(const req_stat& rs) {
  uint64_t n = 0;
  for (unsigned i = 0; i < rs.outcnt && i < VORLIN_MAX_BUFFERS; ++i) n += rs.out_size[i];
  return n;
}

void clear_slot(pending_reply_t& s) {
  s.pending = false;
  s.in_header = true;
  s.remaining = 0;
  s.received = 0;
  wipe(s.payload);
}

// Files a reply that no exchange waits for under its non-blocking request, if there is one.
bool file_non_blocking(cli_thread_info& rec, const qyv_msg_fixed& h, const std::vector<uint8_t>& payload) {
  if (h.req_type != 1) return false;
  req_stat* rs = find_req_stat(rec, h.req_id);
  if (!rs) return false;
  fill_outputs(*rs, payload);
  rs->status = h.status;
  return true;
}

// Starts the body of a reply whose header is in the slot: the payload buffer holds what a caller
// can take (`room`, at most the declared length and kMaxReplyPayload), the rest will be dropped.
// An allocation failure keeps the stream in step: the whole body is then dropped.
uint32_t begin_body(pending_reply_t& s, uint64_t room) {
  const uint32_t L = wire::reply_length(wire::parse_header(s.header));
  s.in_header = false;
  s.received = 0;
  s.remaining = L;
  wipe(s.payload);
  const uint32_t keep = static_cast<uint32_t>(std::min<uint64_t>({room, L, kMaxReplyPayload}));
  try {
    s.payload.assign(keep, 0);
  } catch (const std::bad_alloc&) {
    return BRENNMOORVALEX_MALLOC_FAIL;
  }
  return 0;
}

// Reads what is left of the body: the kept part into the payload buffer, the rest through a
// small buffer that is dropped.
uint32_t read_body(const sock_exchange& ex, pending_reply_t& s, const timespec& first, bool data_likely) {
  uint8_t scratch[kDiscardChunk];
  while (s.remaining) {
    uint8_t* dst = scratch;
    uint32_t want = std::min<uint32_t>(s.remaining, sizeof scratch);
    if (s.received < s.payload.size()) {
      dst = s.payload.data() + s.received;
      want = std::min<uint32_t>(s.remaining, static_cast<uint32_t>(s.payload.size() - s.received));
    }
    uint32_t got = 0;
    const uint32_t rc = recv_timeout(ex.sock, dst, want, ex.timeout_s, first, data_likely, &got);
    s.received += got;
    s.remaining -= got;
    if (rc) return rc;
    data_likely = true;
  }
  OPENSSL_cleanse(scratch, sizeof scratch);
  return 0;
}

// Room for a reply that no exchange waits for: the outputs of the non-blocking request it answers.
uint64_t filing_room(cli_thread_info& rec, const qyv_msg_fixed& h) {
  if (h.req_type != 1) return 0;
  const req_stat* rs = find_req_stat(rec, h.req_id);
  return rs ? outputs_room(*rs) : 0;
}

uint32_t retrieve_pending(sock_exchange& ex, cli_thread_info& rec) {
  pending_reply_t& s = *ex.slot;
  if (!s.pending) return 0;
  if (s.in_header) {
    uint32_t got = 0;
    const uint32_t rc =
        recv_timeout(ex.sock, s.header + s.received, s.remaining, ex.timeout_s, first_bytes_bound(ex), false, &got);
    s.received += got;
    s.remaining -= got;
    if (rc) return rc;
    // A completed partial reply is never handed to the exchange now waiting: only a non-blocking
    // request can take its payload.
    if (begin_body(s, filing_room(rec, wire::parse_header(s.header)))) {
      diag("malloc failed\n");
      return BRENNMOORVALEX_MALLOC_FAIL;
    }
  }
  if (const uint32_t rc = read_body(ex, s, first_bytes_bound(ex), false)) return rc;
  if (!file_non_blocking(rec, wire::parse_header(s.header), s.payload))
    diag("Invalid req_id in Message Header: Ignoring the Message\n");
  clear_slot(s);
  return 0;
}

uint32_t socket_recv(sock_exchange& ex, cli_thread_info& rec) {
  ex.reply.clear();
  ex.reply_len = 0;
  const timespec first = first_bytes_bound(ex);
  if (const uint32_t rc = retrieve_pending(ex, rec)) return rc;
  pending_reply_t& s = *ex.slot;
  for (;;) {
    std::memset(s.header, 0, sizeof s.header);
    uint32_t got = 0;
    uint32_t rc = recv_timeout(ex.sock, s.header, QYV_MSG_FIXED_SIZE, ex.timeout_s, first, false, &got);
    if (rc) {
      if (got > 0) {
        s.pending = true;
        s.in_header = true;
        s.received = got;
        s.remaining = QYV_MSG_FIXED_SIZE - got;
      }
      if (rc == BRENNMOORVALEX_SOCKET_RCV_TIMEOUT && !ex.poll)
        diag("TIMEOUT/ERROR: Application Failed to Recieve the Message:return: %d, errno :%s\n",
                           static_cast<int>(rc), std::strerror(errno));
      return rc;
    }
    const qyv_msg_fixed h = wire::parse_header(s.header);
    const uint32_t L = wire::reply_length(h);
    // The header has been consumed: from here its body is remembered in the slot until it has
    // been read, also when no byte of it came, so that the next receive does not read payload
    // bytes as a header.
    if (begin_body(s, h.req_id == ex.req_id ? ex.room : filing_room(rec, h))) {
      s.pending = true;
      diag("malloc failed : size %d : while recieving data from socket\n", static_cast<int>(L));
      return BRENNMOORVALEX_MALLOC_FAIL;
    }
    // The payload follows its header closely: it is read before any wait.
    rc = read_body(ex, s, first, true);
    if (rc) {
      s.pending = true;
      if (rc == BRENNMOORVALEX_SOCKET_RCV_TIMEOUT && !ex.poll)
        diag("TIMEOUT/ERROR: Application Failed to Recieve the Message-1:return: %d, errno :%s\n",
                           static_cast<int>(rc), std::strerror(errno));
      return rc;
    }
    std::vector<uint8_t> payload = std::move(s.payload);
    clear_slot(s);
    if (h.req_id == ex.req_id) {
      ex.reply = std::move(payload);
      ex.reply_len = L;
      return 0;
    }
    if (h.req_type == 1) {
      if (!file_non_blocking(rec, h, payload))
        diag("Invalid req_id %d in Message Header: Ignoring the Message\n", static_cast<int>(h.req_id));
    } else {
      diag("Invalid req_id %d actual %d in Message Header: Ignoring the Message\n",
                         static_cast<int>(h.req_id), static_cast<int>(ex.req_id));
    }
    wipe(payload);
  }
}

// A thread's socket that the daemon has closed while the thread sent nothing (the daemon closes a
// connection that names no application at its idle time-out) is connected again before the next
// request is written, under the same descriptor number. Only a close seen before the write counts:
// the daemon's end shows closed with no byte left to read, and nothing waits on the socket (no
// reply read in part, no non-blocking request outstanding); a socket that carried the
// application's initialisation is never replaced (the application ended with it). A request
// that was written is never sent again: a close that comes after the write fails the exchange.
uint32_t reopen_if_closed(cli_thread_info& rec) {
  if (rec.sock < 0 || rec.app_init_socket || rec.pending_reply.pending) return 0;
  for (const auto& bucket : rec.pending)
    for (const req_stat& r : bucket)
      if (r.status == ERR_REQUEST_PENDING) return 0;
  pollfd p{rec.sock, POLLIN | POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) == 0) return 0;
  uint8_t b;
  const ssize_t n = ::recv(rec.sock, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return 0;
  const int fresh = connect_configured();
  if (fresh < 0) {
    diag("The daemon closed this thread's socket and a new one could not be connected\n");
    return BRENNMOORVALEX_SOCKET_CONNECT;
  }
  // The new socket takes the old one's number: whoever holds the record's number (a close of the
  // record racing with this exchange) finds the new socket there.
  const int rc = ::dup3(fresh, rec.sock, O_CLOEXEC);
  ::close(fresh);
  return rc < 0 ? BRENNMOORVALEX_SOCKET_CONNECT : 0;
}

uint32_t socket_send(sock_exchange& ex, cli_thread_info& rec) {
  if (const uint32_t rc = reopen_if_closed(rec)) return rc;
  uint32_t sent = 0;
  const uint32_t rc = send_timeout(ex.sock, ex.send_buf, ex.send_len, ex.timeout_s, &sent);
  if (rc) {
    if (sent > 0) {
      diag("Error Sending the Message to Daemon : partial send: errno %s\n", std::strerror(errno));
      return BRENNMOORVALEX_SOCKET_SND_PARTIAL_FATAL;
    }
    return rc;
  }
  if (ex.poll == 1) return 0;
  const uint32_t r = socket_recv(ex, rec);
  if (r) {
    diag("Error Receiving the Message from Daemon\n");
    return r;
  }
  return 0;
}

uint32_t exchange_timeout(const api_request_desc& d, uint8_t msg_type) {
  uint32_t T = d.timeout + 30;
  if (is_valid_ha_op(static_cast<char>(msg_type), d.opcode, 0, 0) || d.opcode == 17) T += 300;
  return T;
}

// Builds the message of a full request: header and body in one buffer.
uint32_t build_message(const api_request_desc* desc, uint32_t operation, uint32_t req_type, bool second_path,
                       uint8_t caller_flags, std::vector<uint8_t>& msg, qyv_msg_fixed& h) {
  api_request_desc copy;
  const api_request_desc* d = desc;
  uint8_t saved_tok = 0, saved_tas = 0;
  if (second_path) {
    // Inputs go whole, attest and op_ctx stay 0, and the token flags are not consumed.
    copy = *desc;
    copy.attest = 0;
    copy.op_ctx = 0;
    std::memset(copy.in_used, 0, sizeof copy.in_used);
    d = &copy;
    saved_tok = vorlin::detail::token_op();
    saved_tas = vorlin::detail::token_and_session_op();
  }
  packet_info pkt{};
  uint8_t flags = 0;
  const uint32_t rc = vorlin::detail::pack_request(d, operation, req_type, &pkt, true, &flags);
  if (second_path) {
    vorlin::detail::token_op() = saved_tok;
    vorlin::detail::token_and_session_op() = saved_tas;
  }
  if (rc) return rc;
  // in_len holds 16 bits: a longer body would be read by the daemon as further messages.
  if (pkt.payload_len > 0xFFFF) {
    pzr_brennmoorvalex_cli_release_packet(&pkt);
    return BRENNMOORVALEX_INVALID_MSG;
  }
  try {
    msg.assign(QYV_MSG_FIXED_SIZE + pkt.payload_len, 0);
  } catch (const std::bad_alloc&) {
    diag("t7fips_calloc failed: size %d :while sending message to Daemon socket\n",
                       static_cast<int>(QYV_MSG_FIXED_SIZE + pkt.payload_len));
    pzr_brennmoorvalex_cli_release_packet(&pkt);
    return BRENNMOORVALEX_MALLOC_FAIL;
  }
  h = wire::parse_header(pkt.header_buf);
  h.inconnid = 0;
  if (second_path) h.srv.op_flags = caller_flags;
  std::memcpy(msg.data() + QYV_MSG_FIXED_SIZE, pkt.payload_buf, pkt.payload_len);
  pzr_brennmoorvalex_cli_release_packet(&pkt);
  return 0;
}

uint32_t full_request(api_request_desc* d, uint32_t operation, uint32_t req_type, cli_thread_info& rec,
                      bool second_path, uint8_t caller_flags) {
  if (!d) return BRENNMOORVALEX_INVALID_MSG;
  std::vector<uint8_t> msg;
  qyv_msg_fixed h{};
  if (const uint32_t rc = build_message(d, operation, req_type, second_path, caller_flags, msg, h)) return rc;
  const bool nb = req_type == VORLIN_NON_BLOCKING;
  const uint32_t id = vorlin::detail::next_request_number(rec, nb);
  if (nb) {
    req_stat rs;
    rs.req_id = id;
    rs.status = ERR_REQUEST_PENDING;
    rs.outcnt = std::min<uint16_t>(d->outcnt, VORLIN_MAX_BUFFERS);
    for (unsigned i = 0; i < rs.outcnt; ++i) {
      rs.out_size[i] = d->outsize[i];
      rs.out_addr[i] = d->outptr[i];
    }
    try {
      rec.pending[id % vorlin::detail::kPendingBuckets].push_back(rs);
    } catch (const std::bad_alloc&) {
      diag("t7fips_calloc failed:size %ld :couldn't storenon-blocking req status\n",
                         static_cast<long>(sizeof(req_stat)));
      wipe(msg);
      return BRENNMOORVALEX_MALLOC_FAIL;
    }
  }
  h.req_id = id;
  wire::write_header(h, msg.data());
  sock_exchange ex;
  ex.send_buf = msg.data();
  ex.send_len = static_cast<uint32_t>(msg.size());
  ex.req_id = id;
  ex.sock = rec.sock;
  ex.timeout_s = exchange_timeout(*d, h.msg_type);
  for (unsigned i = 0; i < d->outcnt && i < VORLIN_MAX_BUFFERS; ++i) ex.room += d->outsize[i];
  ex.poll = nb ? 1 : 0;
  ex.slot = &rec.pending_reply;
  const uint32_t rc = socket_send(ex, rec);
  wipe(msg);
  if (rc) {
    if (nb) del_req_stat(rec, id);
    return rc;
  }
  if (nb) {
    d->req_id = id;
    d->status = ERR_REQUEST_PENDING;
    return 0;
  }
  const qyv_msg_fixed rh = wire::parse_header(rec.pending_reply.header);
  d->status = rh.status;
  d->req_id = id;
  if (rh.status == BRENNMOORVALEX_SOCKET_CONNECT) daemon_reaches_no_server();
  if (!second_path) {
    d->op_ctx = rh.op_ctx;
    if (rh.msg_type == QYV_MSG_TYPE_MGMT && rh.opcode == 146 && rh.status == 0) rec.app_init_socket = true;
  }
  size_t off = 0;
  const size_t L = ex.reply.size();
  // Outputs the reply did not fill (a header-only reply fills none) are shortened to the bytes
  // they received: readers tell a reply cut short from one that holds zeros.
  for (unsigned i = 0; i < d->outcnt && i < VORLIN_MAX_BUFFERS; ++i) {
    size_t n = d->outsize[i];
    if (off + n > L) {
      n = off < L ? L - off : 0;
      if (!second_path) d->outsize[i] = static_cast<uint32_t>(n);
    }
    auto* dst = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(d->outptr[i]));
    if (dst && n) std::memcpy(dst, ex.reply.data() + off, n);
    off += n;
  }
  if (second_path && rh.status == 0 && d->command_type == 0 && d->outcnt > 0) {
    // Merge the reply's five op_flags bits into bits 27..31 of the key handles it carries.
    auto* out = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(d->outptr[0]));
    auto merge = [&](size_t at) {
      if (!out || at + 8 > d->outsize[0] || at + 8 > L) return;
      uint64_t v = 0;
      for (int k = 0; k < 8; ++k) v = (v << 8) | out[at + k];
      v = (v & 0xFFFFFFFFu) | (static_cast<uint64_t>(rh.srv.op_flags & 0x1F) << 27);
      v &= 0xFFFFFFFFu;
      for (int k = 7; k >= 0; --k, v >>= 8) out[at + k] = static_cast<uint8_t>(v & 0xFF);
    };
    if (d->opcode == 25) {
      merge(16);
      merge(24);
    } else if (d->opcode == 15 || d->opcode == 23 || d->opcode == 27 || d->opcode == 155) {
      merge(16);
    }
  }
  wipe(ex.reply);
  return 0;
}

struct request_status {
  uint32_t request_id;
  uint32_t status;
  uint32_t queue_no;
};
struct poll_all_arg {
  uint32_t count;
  uint32_t done;
  request_status* entries;
};

uint32_t poll_one(request_status* rq, cli_thread_info& rec) {
  if (!rq) return BRENNMOORVALEX_INVALID_MSG;
  req_stat* rs = find_req_stat(rec, rq->request_id);
  if (!rs) {
    diag("Invalid Request ID : %d\n", static_cast<int>(rq->request_id));
    return BRENNMOORVALEX_INVALID_REQID;
  }
  if (rs->status != ERR_REQUEST_PENDING) {
    rq->status = rs->status;
    if (rs->cb) rs->cb(rs->cb_arg);
    del_req_stat(rec, rq->request_id);
    return 0;
  }
  sock_exchange ex;
  ex.req_id = rq->request_id;
  ex.sock = rec.sock;
  ex.timeout_s = 0;
  ex.poll = 1;
  ex.room = outputs_room(*rs);
  ex.slot = &rec.pending_reply;
  const uint32_t rc = socket_recv(ex, rec);
  if (rc) {
    rq->status = ERR_REQUEST_PENDING;
    return rc == BRENNMOORVALEX_SOCKET_RCV_TIMEOUT ? 0 : rc;
  }
  const qyv_msg_fixed h = wire::parse_header(rec.pending_reply.header);
  rq->status = h.status;
  if (ex.reply_len != 0) {
    fill_outputs(*rs, ex.reply);
    wipe(ex.reply);
    if (rs->cb) rs->cb(rs->cb_arg);
    del_req_stat(rec, rq->request_id);
    return 0;
  }
  del_req_stat(rec, rq->request_id);
  return h.status;
}

uint32_t poll_all(poll_all_arg* arg, cli_thread_info& rec) {
  if (!arg || (arg->count && !arg->entries)) return BRENNMOORVALEX_INVALID_MSG;
  sock_exchange ex;
  ex.req_id = kNoMatch;
  ex.sock = rec.sock;
  ex.timeout_s = 0;
  ex.poll = 1;
  ex.slot = &rec.pending_reply;
  uint32_t rc = socket_recv(ex, rec);
  if (rc == BRENNMOORVALEX_SOCKET_RCV_TIMEOUT) rc = 0;
  for (uint32_t i = 0; i < arg->count; ++i) {
    request_status& e = arg->entries[i];
    req_stat* rs = find_req_stat(rec, e.request_id);
    if (!rs) {
      diag("Invalid Request ID : %d\n", static_cast<int>(e.request_id));
      continue;
    }
    e.status = rs->status;
    if (rs->status == 0) ++arg->done;
    if (rs->status != ERR_REQUEST_PENDING) {
      if (rs->cb) rs->cb(rs->cb_arg);
      del_req_stat(rec, e.request_id);
    }
  }
  return rc;
}

uint32_t control_message(uint32_t mode, void* arg, uint32_t req_type, const void* cb_data, cli_thread_info& rec) {
  qyv_msg_fixed h{};
  h.opcode = 255;
  h.operation = static_cast<uint8_t>(mode);
  uint32_t T = 60;
  size_t expect = 0;
  switch (mode) {
    case HSM_HEALTH_DUMP:
      h.msg_type = QYV_MSG_TYPE_MGMT;
      expect = 72;
      break;
    case HSM_GET_FW_VERSION:
      h.msg_type = QYV_MSG_TYPE_MGMT;
      expect = 2;
      break;
    case GET_DAEMON_VERSION:
      h.msg_type = QYV_MSG_TYPE_CONTROL;
      expect = 2;
      break;
    case HSM_QYV_SERVER_OPERATION:
      if (!cb_data) return BRENNMOORVALEX_INVALID_MSG;
      h.msg_type = *static_cast<const uint8_t*>(cb_data);
      break;
    case CLUSTER_REQUEST_STATUS:
      h.msg_type = QYV_MSG_TYPE_CONTROL;
      expect = 256;
      break;
    default:
      return BRENNMOORVALEX_INVALID_OPERATION;
  }
  if (mode != HSM_QYV_SERVER_OPERATION && !arg) return BRENNMOORVALEX_INVALID_MSG;
  h.out_len = static_cast<uint16_t>(expect);
  if (mode == CLUSTER_REQUEST_STATUS) {
    h.req_id = static_cast<cluster_status_record*>(arg)->req_id;
    h.req_type = 0;
  } else {
    h.req_id = vorlin::detail::next_request_number(rec, false);
    h.req_type = static_cast<uint8_t>(req_type);
  }
  uint8_t buf[QYV_MSG_FIXED_SIZE];
  wire::write_header(h, buf);
  sock_exchange ex;
  ex.send_buf = buf;
  ex.send_len = sizeof buf;
  ex.req_id = h.req_id;
  ex.sock = rec.sock;
  ex.timeout_s = T;
  ex.room = expect;
  ex.poll = mode == CLUSTER_REQUEST_STATUS ? 0 : static_cast<int>(req_type == 1);
  ex.slot = &rec.pending_reply;
  if (const uint32_t rc = socket_send(ex, rec)) return rc;
  const size_t n = std::min(expect, ex.reply.size());
  switch (mode) {
    case HSM_HEALTH_DUMP:
      if (ex.reply_len == 0) diag("\nReceived empty response from the daemon \n");
      if (n != 0) std::memcpy(arg, ex.reply.data(), n);
      break;
    case HSM_GET_FW_VERSION:
    case GET_DAEMON_VERSION:
      if (n) std::memcpy(arg, ex.reply.data(), n);
      break;
    case CLUSTER_REQUEST_STATUS: {
      auto* rec10 = static_cast<cluster_status_record*>(arg);
      if (ex.reply_len == 0) {
        diag("\n\tReceived empty cluster error info from the daemon");
        diag("\n\tMight not be a cluster operation\n");
        std::memset(rec10->op_err, 0xFF, sizeof rec10->op_err);
      } else {
        uint8_t raw[256];
        std::memset(raw, 0, sizeof raw);
        std::memcpy(raw, ex.reply.data(), n);
        // 32 entries {node u32, rc u32} in the host's byte order, as the daemon wrote them.
        std::memcpy(rec10->op_err, raw, sizeof raw);
      }
      break;
    }
    default:
      break;
  }
  wipe(ex.reply);
  return 0;
}

uint32_t send_daemon1_locked(void* desc, uint32_t operation, uint32_t req_type, void* out, cli_thread_info& rec) {
  switch (operation) {
    case HSM_VQX1_OPERATION:
    case HSM_VQX1_TRANSLATE_PARTITION_INFO:
      return full_request(static_cast<api_request_desc*>(desc), operation, req_type, rec, false, 0);
    case HSM_REQUEST_STATUS:
      return poll_one(static_cast<request_status*>(desc), rec);
    case HSM_ALL_REQUEST_STATUS:
      return poll_all(static_cast<poll_all_arg*>(desc), rec);
    case HSM_GET_DRIVER_STATE:
      return rec.sock < 0 ? BRENNMOORVALEX_SOCKET_CONNECT : 0;
    case HSM_HEALTH_DUMP:
    case HSM_GET_FW_VERSION:
    case GET_DAEMON_VERSION:
    case HSM_QYV_SERVER_OPERATION:
    case CLUSTER_REQUEST_STATUS:
      return control_message(operation, desc, req_type, out, rec);
    default:
      return BRENNMOORVALEX_INVALID_OPERATION;
  }
}

// Entry sequence of both send paths: find or register the calling thread's record under the
// table locks, hold the record's lock for the whole exchange.
template <typename Fn>
uint32_t with_thread_record(Fn&& fn) {
  uint32_t rc;
  {
    std::unique_lock<std::mutex> sync(vorlin::detail::sync_free_cli_th_tbl_lock);
    {
      std::lock_guard<std::mutex> g(vorlin::detail::cli_th_tbl_lock);
      if (!vorlin::detail::pzr_brennmoorvalex_cli_threads_table) return BRENNMOORVALEX_INVALID_OPERATION;
    }
    cli_thread_info* rec = vorlin::detail::get_thread_info();
    if (!rec) {
      if (vorlin::detail::pzr_brennmoorvalex_cli_register_thread() != 0) {
        diag("Could not retrieve/create Thread Info \n");
        return BRENNMOORVALEX_SOCKET_CONNECT;
      }
      rec = vorlin::detail::get_thread_info();
      if (!rec) {
        diag("Could not retrieve Thread Info \n");
        return 0xFFFFFFFFu;
      }
    }
    t_exit.armed = true;
    if (rec->sock < 0) {
      diag("Not connected to the Socket\n");
      return BRENNMOORVALEX_SOCKET_CONNECT;
    }
    std::unique_lock<std::mutex> rl(rec->lock);
    sync.unlock();
    rc = fn(*rec);
  }
  vorlin::detail::drop_foreign_thread_records();
  return rc;
}

}  // namespace

namespace vorlin::detail {
// Defined with the tool build's own functions: installs the version check of application
// initialisation. Called once at start-up by every program of this build.
void install_tool_build_checks();
namespace {
const bool g_tool_build_checks = [] {
  install_tool_build_checks();
  return true;
}();
}  // namespace
}  // namespace vorlin::detail

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon1(void* desc, uint32_t operation, uint32_t req_type,
                                                       void* out) {
  return with_thread_record(
      [&](cli_thread_info& rec) { return send_daemon1_locked(desc, operation, req_type, out, rec); });
}

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon(void* desc, uint32_t operation, uint32_t req_type,
                                                      uint8_t /*serveridx*/, void* out) {
  return pzr_brennmoorvalex_cli_send_daemon1(desc, operation, req_type, out);
}

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon_new(api_request_desc* desc, uint8_t op_flags) {
  if (!desc) return BRENNMOORVALEX_INVALID_MSG;
  if (desc->incnt > VORLIN_MAX_BUFFERS || desc->outcnt > VORLIN_MAX_BUFFERS) return BRENNMOORVALEX_INVALID_MSG;
  return with_thread_record([&](cli_thread_info& rec) {
    return full_request(desc, HSM_VQX1_OPERATION, desc->req_type == VORLIN_NON_BLOCKING ? 1 : 0, rec, true, op_flags);
  });
}

// Explicit removal of a thread's record: its socket is closed, also one that carried the
// application's initialisation (only a thread's end parks that one as the spare). A thread that
// sends again afterwards registers anew, on a new connection.
extern "C" const char* vorlin_application_file(void) {
  static thread_local std::string path;
  path = vorlin::sock::application_file();
  return path.c_str();
}

extern "C" void pzr_brennmoorvalex_cli_unregister_thread(void) {
  vorlin::detail::del_thread_info(vorlin::detail::current_thread_id(), false);
}

extern "C" void pzr_brennmoorvalex_cli_unregister_thread_new(pthread_t thread) {
  if (const pid_t tid = vorlin::detail::registered_tid_of(thread)) vorlin::detail::del_thread_info(tid, false);
}
