// What the tests of applications through the daemon share: the three-node cluster with its
// readiness check, a daemon configured for it, and raw application connections (56-byte headers
// written by hand, so that a test can send what no client library would).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_cluster.h"
#include "test_support.h"
#include "vorlin/vorlin_daemon_send.h"

namespace qyvtest {

using nlohmann::json;

inline const std::string kDaemon = QYV_DAEMON_PATH;
inline const std::string kSim = HSM_SIM_PATH;
inline const std::string kPki = ORV_TEST_PKI_DIR;
inline constexpr int kWorkers = 2;

inline std::string daemon_socket_name(int daemon_id) {
  return "/etc/vorlin/daemon_socket" + std::to_string(daemon_id);
}

// Whether a daemon answers on the application socket of `daemon_id`.
inline bool daemon_socket_answers(int daemon_id) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string name = daemon_socket_name(daemon_id);
  memcpy(sa.sun_path + 1, name.data(), name.size());  // abstract name, whole field
  const bool answers = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return answers;
}

// Daemon ids of test processes: ids kFirstTestDaemonId.. (kTestDaemonIds of them). A process holds
// its id through an exclusive lock on "<id>.lock" in `lock_dir` that the kernel drops when the
// process ends, so that test processes running side by side never give two daemons the same
// socket names. Starting at `first`, the ids are tried in turn (wrapping, each at most once); an
// id whose socket a daemon started elsewhere already answers on is passed over too. When none is
// free, `first` is returned unlocked (fd -1).
inline constexpr int kFirstTestDaemonId = 100;
inline constexpr int kTestDaemonIds = 900;
struct DaemonIdLock {
  int id = -1;
  int fd = -1;  // open while the id is held
};
inline DaemonIdLock lock_daemon_id(const std::string& lock_dir, int first) {
  std::error_code ec;
  std::filesystem::create_directories(lock_dir, ec);
  first = kFirstTestDaemonId + ((first - kFirstTestDaemonId) % kTestDaemonIds + kTestDaemonIds) % kTestDaemonIds;
  for (int i = 0; i < kTestDaemonIds; ++i) {
    const int id = kFirstTestDaemonId + (first - kFirstTestDaemonId + i) % kTestDaemonIds;
    const std::string path = lock_dir + "/" + std::to_string(id) + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (!daemon_socket_answers(id)) return {id, fd};
      flock(fd, LOCK_UN);
    }
    close(fd);
  }
  return {first, -1};
}

// The daemon id the tests of this process use, held until the process ends.
inline int test_daemon_id() {
  static const DaemonIdLock held =
      lock_daemon_id((std::filesystem::temp_directory_path() / "orv_test_daemon_ids").string(),
                     kFirstTestDaemonId + static_cast<int>(getpid() % kTestDaemonIds));
  return held.id;
}

class Cluster : public qyvtest::SimCluster {
 public:
  explicit Cluster(const qyvtest::TempDir& dir, int port0 = 0, const json& extra = json::object())
      : SimCluster(dir, kSim, kPki, port0, extra) {}
  // Data-path connections of a node that finished their start-up conversation: server
  // information and the end-to-end set-up as their plain messages (keep-alives aside), and the
  // partition information asked end-to-end. Until the node has answered that question once per
  // connection the daemon starts up (management and data paths), nothing more is fetched.
  int ready_data_paths(int node) const {
    static const std::vector<int> kData = {245, 75, 67, 69};
    if (trace_count(node, {{"e2e_msg", 2}, {"opcode", 162}}) < 1 + kWorkers) return 0;
    std::map<uint64_t, std::vector<int>> types;
    std::map<uint64_t, bool> partition;
    for (const auto& e : trace(node, {{"event", "message"}, {"data", false}})) {
      if (e["msg_type"] == 3) continue;
      const uint64_t c = e["conn"].get<uint64_t>();
      if (e["e2e_msg"] == 2) {
        partition[c] = partition[c] || e["opcode"] == 162;
      } else {
        types[c].push_back(e["msg_type"].get<int>());
      }
    }
    int n = 0;
    for (const auto& [c, v] : types) n += v == kData && partition[c];
    return n;
  }
};

struct Daemon {
  std::unique_ptr<qyvtest::Process> proc;
  std::vector<std::string> client_env;
  int tcp_port = 0;  // the TCP listener's port (0 with the Unix socket)
};

// `extra` is merged into the configuration (block by block).
inline Daemon start_daemon(const qyvtest::TempDir& dir, int server_port, bool unix_socket,
                           const json& extra = json::object()) {
  const int id = test_daemon_id();
  auto cfg = qyvtest::daemon_config(kPki, id, kWorkers, server_port);
  for (const auto& [block, fields] : extra.items())
    for (const auto& [k, v] : fields.items()) cfg[block][k] = v;
  if (unix_socket) cfg["client"]["socket_type"] = "UNIXSOCKET";
  Daemon d;
  d.proc = qyvtest::start_daemon_process(dir, kDaemon, cfg);
  d.client_env = {"brennmoorvalex_daemon_id=" + std::to_string(id)};
  if (unix_socket) {
    d.client_env.push_back("brennmoorvalex_daemon_socket_type=UNIXSOCKET");
  } else {
    d.client_env.push_back("brennmoorvalex_daemon_socket_type=TCPSOCKET");
    d.tcp_port = cfg["client"]["tcp_port"].get<int>();
    d.client_env.push_back("brennmoorvalex_daemon_tcp_port=" + std::to_string(d.tcp_port));
  }
  return d;
}

// Every server of the cluster has its data-path connections up (the preferred one among them).
inline bool cluster_ready(const Cluster& c) {
  for (int node = 0; node < 3; ++node)
    if (c.ready_data_paths(node) < kWorkers) return false;
  return true;
}


// Raw application connections: 56-byte headers written by hand, so that a test can send what no
// client library would.

using Bytes = std::vector<uint8_t>;

inline Bytes app_message(uint8_t msg_type, uint16_t opcode, uint32_t sess, uint32_t req_id, const Bytes& body,
                  uint8_t operation = 0) {
  Bytes m(56 + body.size(), 0);
  auto le = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) m[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  le(4, req_id, 4);
  le(8, sess, 4);
  le(16, body.size(), 2);
  le(20, opcode, 2);
  m[48] = msg_type;
  m[49] = operation;
  std::copy(body.begin(), body.end(), m.begin() + 56);
  return m;
}

// A request packed by the client library (handed back, not sent), made an application's: its
// session handle, request id and flags byte (creation flags of key requests).
inline Bytes packed_request(uint32_t session, uint32_t req_id, const std::function<uint32_t(packet_info*)>& build,
                            uint8_t op_flags = 0) {
  qyv_inf inf{};
  inf.buf_type = RET_PTR;
  if (build(reinterpret_cast<packet_info*>(&inf)) != 0 || inf.bufptr == nullptr) return {};
  auto* m = static_cast<uint8_t*>(inf.bufptr);
  Bytes b(m, m + vorlin_daemon_msg_len(m));
  free(m);
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<uint8_t>(req_id >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(session >> (8 * i));
  }
  b[50] = op_flags;
  return b;
}

inline Bytes open_session_body() {
  Bytes b(40 + 36, 0);
  b[40 + 19] = 2;  // read-write session
  return b;
}

inline uint32_t be32_at(const Bytes& b, size_t at) {
  return b.size() < at + 4 ? 0xFFFFFFFFu
                           : static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

class RawApp {
 public:
  explicit RawApp(int daemon_id) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string name = daemon_socket_name(daemon_id);
    memcpy(sa.sun_path + 1, name.data(), name.size());  // abstract name, whole field
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  // A connection to a daemon listening on TCP (127.0.0.1:port).
  struct Tcp {
    int port;
  };
  explicit RawApp(Tcp tcp) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(tcp.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawApp() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Writes the first `n` bytes of `m` (all of it by default); false when the connection is gone.
  // A connection the daemon closed fails the write instead of raising SIGPIPE in the test.
  bool put(const Bytes& m, size_t n = SIZE_MAX) {
    if (fd_ < 0) return false;
    n = std::min(n, m.size());
    for (size_t off = 0; off < n;) {
      const ssize_t k = send(fd_, m.data() + off, n - off, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      off += static_cast<size_t>(k);
    }
    return true;
  }
  // Sends a message and reads one reply (header and body); empty when the connection closed or
  // nothing came within the hang guard.
  Bytes ask(const Bytes& m) { return put(m) ? receive(kHangGuard) : Bytes{}; }
  // The next whole reply, waiting for it at most `limit`; empty when none came in that time or
  // the connection closed (bytes of a reply that has not come whole are kept for the next call).
  Bytes receive(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (in_.size() >= 56) {
        const size_t want = 56 + (in_[18] | in_[19] << 8 | (in_[54] | in_[55] << 8) << 16);
        if (in_.size() >= want) {
          Bytes r(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(want));
          in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(want));
          return r;
        }
      }
      if (fd_ < 0) return {};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return {};
      uint8_t buf[65536];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return {};
      in_.insert(in_.end(), buf, buf + n);
    }
  }
  uint32_t app_init() { return be32_at(ask(app_message('V', 146, 0, 1, Bytes(20, 0))), 56 + 16); }

 private:
  int fd_ = -1;
  Bytes in_;  // bytes read past the last reply returned
};

// The login command behind a request buffer without descriptors: flags, user type 1, the name,
// the password and its terminating zero.
inline Bytes login_body(uint32_t session, const std::string& name, const std::string& pswd, uint32_t flags = 0) {
  Bytes b(40 + 64 + pswd.size() + 1, 0);
  auto be = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  be(40 + 8, flags);
  be(40 + 12, session & 0x3FFFFFFF);
  be(40 + 20, 1);
  be(40 + 24, static_cast<uint32_t>(name.size()));
  std::copy(name.begin(), name.end(), b.begin() + 40 + 28);
  be(40 + 60, static_cast<uint32_t>(pswd.size()));
  std::copy(pswd.begin(), pswd.end(), b.begin() + 40 + 64);
  return b;
}

inline uint32_t le32_at(const Bytes& b, size_t at) {
  return b.size() < at + 4 ? 0xFFFFFFFFu : static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
}

// Messages of a node's trace that `filter` keeps (the simulator's trace filters), as the
// simulator shows them.
inline json messages(const Cluster& c, int node, json filter = json::object()) {
  filter["event"] = "message";
  return c.trace(node, filter);
}

// End-to-end commands with this opcode that a node answered, with their statuses.
inline std::vector<uint32_t> answered(const Cluster& c, int node, int opcode) {
  std::vector<uint32_t> out;
  for (const auto& e : c.trace(node, {{"e2e_msg", 2}, {"opcode", opcode}, {"replied", true}, {"data", false}}))
    out.push_back(e["status"].get<uint32_t>());
  return out;
}

inline void stop(Daemon& d) { qyvtest::stop_daemon(*d.proc); }

// Three nodes (127.0.0.1-3, zones 1, 1, 2) in one FIPS state with one crypto user, and a daemon
// connected to them: what the tool process tests run against.
struct ToolCluster {
  ToolCluster(int fips, const std::string& user, const std::string& password, const json& daemon = json::object())
      : cluster(dir, 0, json{{"users", json::array({json{{"name", user}, {"password", password}, {"type", "CU"}}})},
                             {"nodes", nodes(fips)}}) {
    if (!cluster.alive() || cluster.ports.empty()) return;
    d = start_daemon(dir, cluster.ports[0], true, daemon);
    ready = wait_for([&] { return cluster_ready(cluster); });
  }
  ~ToolCluster() {
    if (d.proc) stop(d);
  }
  static json nodes(int fips) {
    return json::array({{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}, {"fips_state", fips}},
                        {{"address", "127.0.0.2"}, {"port", 0}, {"node_id", 1}, {"zone_id", 1}, {"fips_state", fips}},
                        {{"address", "127.0.0.3"}, {"port", 0}, {"node_id", 2}, {"zone_id", 2}, {"fips_state", fips}}});
  }
  TempDir dir;
  Cluster cluster;
  Daemon d;
  bool ready = false;
};

}  // namespace qyvtest
