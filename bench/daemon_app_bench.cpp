// Round trips of requests the daemon forwards to a server, from 1, 8 and 64 client threads:
// HSM information (QD_TOKEN_INFO) and partition information (QD_PARTITION_INFO, whose command the
// daemon rewrites with its own partition and channel session), both to the preferred server, and
// a read of the partition's stored data (193) by a logged-in crypto user, which the load balancer
// spreads over the servers (through the daemon: each client connection initialises an
// application, opens a session and logs in, the first login logging the daemon in on every
// server; straight to the node: one session logged in through the client library's simulator
// send path, named in every request's header). Each goes through
// qyv_client_daemon (local Unix socket, forwarded end-to-end encrypted to a server) and straight
// to the same hsm_sim node over TLS. Each thread has its own connection. The program starts a
// three-node hsm_sim and the daemon in a temporary directory and stops them at the end; it prints
// the daemon's CPU use while idle (next to that of a bare 10 ms timer loop, its floor on this
// machine), and after the runs the daemon/direct ratios of the throughputs and of the
// 99th-percentile round-trip times. On a shared machine, run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true: the ratios are then taken from the medians.
// ORV_BENCH_DAEMON=<program> measures another build of the daemon.
// The yardstick: storage reads through a bare epoll relay (relay_floor.h: Unix socket in, TCP out,
// 4 threads, running in a process of its own, as the daemon does) to node 0, run beside the daemon
// cases, in two forms: with the client's TLS session to the node passed through it (the relay only
// copies; the client does the TLS work), and with the relay speaking TLS to the node itself while
// its clients send plain requests on the Unix socket, as the daemon's clients do (the floor of the
// daemon's job without its end-to-end channel, its checks and its balancing: one TLS connection per
// client, all to node 0, where the daemon shares four per server). The table of storage reads adds
// each relay's CPU per request and the daemon's CPU per request over it.
// Key creation: AES-256 token keys through the daemon (replicated to the three servers), session
// keys through the daemon (one server) and token keys straight to node 0 (one TLS connection per
// thread, as the other direct cases), with the two ratios (--benchmark_filter=Key runs these
// alone).
// Refused requests: refusals answered per second on one connection with the daemon's refusal
// tables empty and held full by 256 processes (--benchmark_filter=Refusals runs these alone).
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hsm_sim/control_client.h"
#include "relay_floor.h"
#include "orv/child_process.h"
#include "orv/wire.h"
#include "sim_node.h"
#include "sim_transport.h"
#include "orv/bytes.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_sym.h"
#include "vorlin/wire.hpp"
#include "vorlin/wire_types.h"

namespace {

// ORV_BENCH_DAEMON names another daemon program to measure (an earlier build, for a comparison).
const std::string kDaemon = std::getenv("ORV_BENCH_DAEMON") != nullptr ? std::getenv("ORV_BENCH_DAEMON") : QYV_DAEMON_PATH;
const std::string kSim = HSM_SIM_PATH;
const std::string kPki = ORV_TEST_PKI_DIR;

constexpr int kWorkers = 4;
// Application connections the daemon puts on one event thread before it uses the next
// (connections_per_event_thread): 16, so that the 8-thread runs share one event thread and the
// 64-thread runs spread over all four. ORV_BENCH_CONNECTIONS_PER_THREAD overrides it (0: each
// thread in turn, the daemon's default; an earlier build of the daemon ignores the key).
const int kConnectionsPerThread = std::getenv("ORV_BENCH_CONNECTIONS_PER_THREAD") != nullptr
                                      ? std::atoi(std::getenv("ORV_BENCH_CONNECTIONS_PER_THREAD"))
                                      : 16;
const std::string kUser = "crypto_user";
const std::string kPassword = "cu-pass-1234";

std::string g_dir;
int g_daemon_id = 0;
// The node session logged in as the crypto user that the direct storage reads name.
uint32_t g_direct_session = 0;
int g_node_port = 0;
pid_t g_sim = -1, g_daemon = -1;
SSL_CTX* g_ctx = nullptr;
// The suite of every TLS connection to the node, the daemon's and the direct ones.
constexpr const char* kNodeSuite = "ECDHE-RSA-AES256-GCM-SHA384";
relay_floor::Relay g_relay, g_tls_relay;
std::string g_relay_name, g_tls_relay_name;
// The relays run in a process of their own, as the daemon does, so that a request changes process
// at the relay as it does at the daemon (a switch between threads of one process skips the change
// of address space: run inside this process, beside its clients, the same relay costs a sixth to a
// third less CPU per request); their CPU is read from that process's threads.
// ORV_BENCH_RELAY_IN_PROCESS=1 runs them inside this process instead (for a comparison).
const bool g_relay_process = std::getenv("ORV_BENCH_RELAY_IN_PROCESS") == nullptr;
pid_t g_relay_pid = -1;

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::vector<std::string>& env_add) {
  return orv::testing::spawn(args, {orv::testing::io_file(1, out), orv::testing::io_dup(2, 1)}, env_add);
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// One request: header, request buffer, an output descriptor (and an input descriptor with the
// command bytes when there are some).
std::vector<uint8_t> request(uint16_t opcode, uint16_t reply, const std::vector<uint8_t>& command, uint32_t req_id,
                             uint32_t session = 0) {
  std::vector<uint8_t> m(QYV_MSG_FIXED_SIZE + HSM_REQUEST_BUFFER_SIZE +
                         HSM_REQ_DATA_SIZE * (command.empty() ? 1 : 2) + command.size());
  qyv_msg_fixed h{};
  h.req_id = req_id;
  h.sess_handle = session;
  h.in_len = static_cast<uint16_t>(m.size() - QYV_MSG_FIXED_SIZE);
  h.out_len = reply;
  h.opcode = opcode;
  h.msg_type = 86;
  hsm_request_buffer rb{};
  rb.incnt = command.empty() ? 0 : 1;
  rb.outcnt = 1;
  rb.param1 = rb.dlen = static_cast<uint16_t>(command.size());
  rb.param2 = rb.rlen = reply;
  rb.timeout = 120;
  orv::WireWriter w(std::span<uint8_t>(m.data(), m.size()));
  vorlin::wire::write(w, h);
  vorlin::wire::write(w, rb);
  if (!command.empty()) {
    hsm_req_data in{};
    in.inout = 0;
    in.size = static_cast<uint16_t>(command.size());
    vorlin::wire::write(w, in);
  }
  hsm_req_data out{};
  out.inout = 1;
  out.size = reply;
  vorlin::wire::write(w, out);
  w.bytes(command);
  return m;
}

std::vector<uint8_t> hsm_info_request(uint32_t req_id) { return request(148, 748, {}, req_id); }

std::vector<uint8_t> partition_info_request(uint32_t req_id) {
  std::vector<uint8_t> cmd(36, 0);
  std::memcpy(cmd.data() + 20, "PARTITION_1", 11);
  return request(162, 264, cmd, req_id);
}

// A read of the partition's stored data (193): wanted length at 20, offset at 24, partition name
// at 28; the session is the header's.
std::vector<uint8_t> storage_get_request(uint32_t req_id, uint32_t session) {
  std::vector<uint8_t> cmd(44, 0);
  orv::WireWriter w(std::span<uint8_t>(cmd.data() + 20, 8));
  w.u32be(256).u32be(0);
  std::memcpy(cmd.data() + 28, "PARTITION_1", 11);
  return request(193, 16 + 256, cmd, req_id, session);
}

// An AES-256 key generation (opcode 23) in the session, packed by the client library as the
// daemon's applications send it: a token key (replicated by the daemon to every server) or a
// session key (kept on the one server that made it).
// A request the client library packed, as one message with this request id and creation flags
// (released); empty when packing failed.
std::vector<uint8_t> packed_message(uint32_t rc, packet_info& p, uint32_t req_id, uint8_t op_flags) {
  if (rc != 0 || p.header_buf == nullptr) return {};
  std::vector<uint8_t> m(p.header_buf, p.header_buf + QYV_MSG_FIXED_SIZE);
  m.insert(m.end(), p.payload_buf, p.payload_buf + p.payload_len);
  pzr_brennmoorvalex_cli_release_packet(&p);
  qyv_msg_fixed h{};
  orv::WireReader r(std::span<const uint8_t>(m.data(), QYV_MSG_FIXED_SIZE));
  if (!vorlin::wire::read(r, h)) return {};
  h.req_id = req_id;
  h.msg_type = 86;
  h.srv.op_flags = op_flags;
  vorlin::wire::write_header(h, m.data());
  return m;
}

std::vector<uint8_t> aes_key_request(uint32_t req_id, uint32_t session, bool token) {
  packet_info p{};
  const uint8_t label[] = "b";
  uint64_t h = 0;
  const uint32_t rc = Vqx2GenerateKeyCommonWithKeyAttributes(session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0,
                                                             nullptr, 0, label, 1, token ? 1 : 0, nullptr, &h, nullptr,
                                                             nullptr, nullptr, &p);
  return packed_message(rc, p, req_id, token ? QYV_OP_FLAG_TOKEN : 0);
}

// The daemon's raw application messages: header and a body without buffer descriptors.
std::vector<uint8_t> app_message(uint16_t opcode, uint32_t sess, uint32_t req_id, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> m(QYV_MSG_FIXED_SIZE + body.size(), 0);
  qyv_msg_fixed h{};
  h.req_id = req_id;
  h.sess_handle = sess;
  h.in_len = static_cast<uint16_t>(body.size());
  h.opcode = opcode;
  h.msg_type = 86;
  vorlin::wire::write_header(h, m.data());
  std::copy(body.begin(), body.end(), m.begin() + QYV_MSG_FIXED_SIZE);
  return m;
}

// The login command behind a request buffer without descriptors: session, user type 1, the name,
// the password and its terminating zero (the daemon encrypts it for each server).
std::vector<uint8_t> login_body(uint32_t session) {
  std::vector<uint8_t> b(40 + 64, 0);
  auto be = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  be(40 + 12, session & 0x3FFFFFFF);
  be(40 + 20, 1);
  be(40 + 24, static_cast<uint32_t>(kUser.size()));
  std::copy(kUser.begin(), kUser.end(), b.begin() + 40 + 28);
  be(40 + 60, static_cast<uint32_t>(kPassword.size()));
  b.insert(b.end(), kPassword.begin(), kPassword.end());
  b.push_back(0);
  return b;
}

uint32_t be32_at(const std::vector<uint8_t>& b, size_t at) {
  return b.size() < at + 4 ? 0xFFFFFFFFu
                           : static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// ORV_BENCH_BLOCKING_READS=1: the Unix-socket reader blocks in read instead (for a comparison).
const bool g_blocking_reads = std::getenv("ORV_BENCH_BLOCKING_READS") != nullptr;

// Times this thread went to sleep (voluntary context switches, from /proc/thread-self/status).
long sleeps_of_this_thread() {
  std::ifstream f("/proc/thread-self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  return 0;
}

// A byte stream over a Unix socket or TLS.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;
  bool node_replies = false;  // a node's replies on a plain socket (through the TLS relay)
  ~Stream() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
  bool write_all(const uint8_t* p, size_t n) {
    while (n > 0) {
      const int k = ssl != nullptr ? SSL_write(ssl, p, static_cast<int>(n)) : static_cast<int>(::write(fd, p, n));
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // On the Unix socket the reader waits in poll before it reads, as the client library's socket
  // transport does: a thread blocked in read on a Unix stream socket is also woken when the
  // daemon reads what it sent.
  bool read_all(uint8_t* p, size_t n) {
    while (n > 0) {
      if (ssl == nullptr && !g_blocking_reads) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 30000) <= 0) return false;
      }
      const int k = ssl != nullptr ? SSL_read(ssl, p, static_cast<int>(n)) : static_cast<int>(::read(fd, p, n));
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // One request and its reply (messages of other types, such as cluster pushes, are skipped).
  bool round_trip(const std::vector<uint8_t>& req, uint32_t* status, std::vector<uint8_t>* reply = nullptr) {
    const uint16_t opcode = static_cast<uint16_t>(req[20] | req[21] << 8);
    qyv_msg_fixed asked{};
    {
      orv::WireReader r(std::span<const uint8_t>(req.data(), std::min(req.size(), size_t{QYV_MSG_FIXED_SIZE})));
      if (!vorlin::wire::read(r, asked)) return false;
    }
    if (!write_all(req.data(), req.size())) return false;
    for (int guard = 0; guard < 16; ++guard) {
      uint8_t hb[QYV_MSG_FIXED_SIZE];
      if (!read_all(hb, sizeof hb)) return false;
      qyv_msg_fixed h{};
      orv::WireReader r(std::span<const uint8_t>(hb, sizeof hb));
      if (!vorlin::wire::read(r, h)) return false;
      // The daemon's reply carries out_len bytes; the node's carries in_len.
      const size_t len = ssl != nullptr || node_replies ? h.in_len : (static_cast<size_t>(h.out_len2) << 16 | h.out_len);
      std::vector<uint8_t> body(len);
      if (len != 0 && !read_all(body.data(), len)) return false;
      if ((h.msg_type == 86 || h.msg_type == asked.msg_type) && h.opcode == opcode) {
        *status = h.status;
        if (reply != nullptr) *reply = std::move(body);
        return true;
      }
    }
    return false;
  }
};

std::unique_ptr<Stream> open_daemon() {
  auto s = std::make_unique<Stream>();
  s->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "#/etc/vorlin/daemon_socket%d", g_daemon_id);
  a.sun_path[0] = '\0';
  if (connect(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
  return s;
}

std::unique_ptr<Stream> open_direct() {
  auto s = std::make_unique<Stream>();
  s->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_node_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
  s->ssl = SSL_new(g_ctx);
  SSL_set_fd(s->ssl, s->fd);
  if (SSL_connect(s->ssl) != 1) return nullptr;
  return s;
}

// A plain connection to a relay's Unix socket.
std::unique_ptr<Stream> connect_relay(const std::string& name) {
  auto s = std::make_unique<Stream>();
  s->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (connect(s->fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return nullptr;
  return s;
}

// Through the TLS relay to node 0: plain requests, the relay's TLS session with the node.
std::unique_ptr<Stream> open_tls_relay() {
  auto s = connect_relay(g_tls_relay_name);
  if (s) s->node_replies = true;
  return s;
}

// Through the relay to node 0: TLS with the node over the relay's Unix socket.
std::unique_ptr<Stream> open_relay() {
  auto s = connect_relay(g_relay_name);
  if (!s) return nullptr;
  s->ssl = SSL_new(g_ctx);
  SSL_set_fd(s->ssl, s->fd);
  if (SSL_connect(s->ssl) != 1) return nullptr;
  return s;
}

// CPU seconds each thread of a process has run, by thread id, from the scheduler's own accounting
// (/proc/<pid>/task/<tid>/schedstat, nanoseconds). The tick-sampled user and system times of
// /proc/<pid>/stat over-charge a process that wakes briefly on a timer, as an idle daemon does.
using ThreadTimes = std::map<std::string, double>;
ThreadTimes thread_cpu_seconds(pid_t pid) {
  ThreadTimes times;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    double run = 0;
    if (f >> run) times[task.path().filename().string()] = run / 1e9;
  }
  return times;
}

// CPU seconds the process has run since `before`. A thread that ended in between (the simulator's
// thread of a connection of the previous run, which ends as this run starts) counts for nothing
// instead of taking its whole past off the sum; a thread that started counts from zero.
double cpu_seconds_since(pid_t pid, const ThreadTimes& before) {
  double s = 0;
  for (const auto& [tid, t] : thread_cpu_seconds(pid)) {
    const auto it = before.find(tid);
    s += t - (it != before.end() ? it->second : 0.0);
  }
  return s;
}

// Set by a run's first thread once it has read the CPU times: the other threads keep their
// connections open until then (a relay's connection that closes ends the simulator's thread that
// served it, and the thread's CPU time with it).
std::atomic<bool> g_run_measured{false};

template <class Next>
void run_round_trips(benchmark::State& state, Stream& s, Next next, const relay_floor::Relay* relay = nullptr) {
  std::vector<double> us;
  us.reserve(1 << 16);
  // The first thread reads the CPU time the daemon and the simulator used over the run (the
  // threads start and stop their loops together): CPU per request is less sensitive to the load
  // of a shared machine than the round-trip times are.
  const bool first = state.thread_index() == 0;
  const ThreadTimes daemon0 = first ? thread_cpu_seconds(g_daemon) : ThreadTimes{},
                    sim0 = first ? thread_cpu_seconds(g_sim) : ThreadTimes{};
  const ThreadTimes relay_threads0 =
      first && relay != nullptr && g_relay_pid > 0 ? thread_cpu_seconds(g_relay_pid) : ThreadTimes{};
  const double relay0 = first && relay != nullptr && g_relay_pid <= 0 ? relay->cpu_seconds() : 0;
  const long sleeps0 = sleeps_of_this_thread();
  if (first) g_run_measured.store(false);
  for (auto _ : state) {
    uint32_t status = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (!s.round_trip(next(), &status) || status != 0) {
      state.SkipWithError("request failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  // How often a client thread went to sleep per request: once per round trip at best; a reader
  // woken without data sleeps again.
  if (state.iterations() > 0)
    state.counters["client_sleeps"] =
        benchmark::Counter(static_cast<double>(sleeps_of_this_thread() - sleeps0) / static_cast<double>(state.iterations()),
                           benchmark::Counter::kAvgThreads);
  if (first && state.iterations() > 0) {
    const double n = static_cast<double>(state.iterations()) * state.threads();
    state.counters["daemon_cpu_us"] = cpu_seconds_since(g_daemon, daemon0) * 1e6 / n;
    state.counters["sim_cpu_us"] = cpu_seconds_since(g_sim, sim0) * 1e6 / n;
    if (relay != nullptr)
      state.counters["relay_cpu_us"] =
          (g_relay_pid > 0 ? cpu_seconds_since(g_relay_pid, relay_threads0) : relay->cpu_seconds() - relay0) * 1e6 / n;
  }
  if (first) g_run_measured.store(true);
  for (int i = 0; i < 5000 && !g_run_measured.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    // Each thread's 99th percentile, averaged over the threads.
    state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
}

// An application on a daemon connection: initialised, one session, the crypto user logged in (the
// first login logs the daemon in on every server, later ones are admitted by the daemon). The
// session handle, or 0.
uint32_t daemon_login(Stream& s) {
  uint32_t status = 1;
  std::vector<uint8_t> r;
  if (!s.round_trip(app_message(146, 0, 1, std::vector<uint8_t>(20, 0)), &status, &r) || status != 0) return 0;
  const uint32_t app = be32_at(r, 16);
  std::vector<uint8_t> open(40 + 36, 0);
  open[40 + 19] = 2;  // read-write session
  if (!s.round_trip(app_message(36, app, 2, open), &status, &r) || status != 0) return 0;
  const uint32_t session = be32_at(r, 16);
  if (!s.round_trip(app_message(13, session, 3, login_body(session)), &status, &r) || status != 0 ||
      be32_at(r, 0) != 0)
    return 0;
  return session;
}

std::vector<uint8_t> storage_get_direct(uint32_t req_id) { return storage_get_request(req_id, g_direct_session); }

template <std::unique_ptr<Stream> (*Open)(), std::vector<uint8_t> (*Make)(uint32_t)>
void round_trips(benchmark::State& state) {
  auto s = Open();
  if (!s) {
    state.SkipWithError("cannot connect");
    return;
  }
  uint32_t id = static_cast<uint32_t>(state.thread_index()) << 20;
  run_round_trips(state, *s, [&] { return Make(++id); },
                  Open == open_relay ? &g_relay : Open == open_tls_relay ? &g_tls_relay : nullptr);
}

// A connection to the daemon with its own logged-in application; session 0 (the benchmark
// skipped with the reason) when there is none.
std::pair<std::unique_ptr<Stream>, uint32_t> logged_in_daemon(benchmark::State& state) {
  auto s = open_daemon();
  const uint32_t session = s ? daemon_login(*s) : 0;
  if (session == 0) state.SkipWithError("cannot log in through the daemon");
  return {std::move(s), session};
}

// Storage reads through the daemon, each connection with its own logged-in application.
void storage_through_daemon(benchmark::State& state) {
  auto [s, session] = logged_in_daemon(state);
  if (session == 0) return;
  uint32_t id = static_cast<uint32_t>(state.thread_index()) << 20 | 16;
  run_round_trips(state, *s, [&] { return storage_get_request(++id, session); });
}
// Key creations through the daemon, each connection with its own logged-in application: token
// keys (made on one server, extracted there, inserted on the two others, announced to all three)
// and session keys (made on one server, recorded by the daemon's tracker).
void keys_through_daemon(benchmark::State& state, bool token) {
  auto [s, session] = logged_in_daemon(state);
  if (session == 0) return;
  uint32_t id = static_cast<uint32_t>(state.thread_index()) << 20 | 16;
  run_round_trips(state, *s, [&] { return aes_key_request(++id, session, token); });
}
// Encryptions under a token key through the daemon (a number the daemon's tracker does not know,
// as a key made elsewhere would be) while another application makes session keys back to back on
// the same servers: the creation gate must not make them wait for the creations.
std::vector<uint8_t> aes_ecb_request(uint32_t req_id, uint32_t session, uint64_t key) {
  packet_info p{};
  const uint8_t in[16] = {1, 2, 3};
  uint8_t out[16] = {};
  const uint32_t rc = Vqx2EncryptAesECB(session, 0, sizeof in, in, out, key, nullptr, &p);
  if (rc != 0 || p.header_buf == nullptr) return {};
  std::vector<uint8_t> m(p.header_buf, p.header_buf + QYV_MSG_FIXED_SIZE);
  m.insert(m.end(), p.payload_buf, p.payload_buf + p.payload_len);
  pzr_brennmoorvalex_cli_release_packet(&p);
  orv::put_le32(m.data() + 4, req_id);
  return m;
}

// A token AES-256 key that may encrypt and decrypt.
std::vector<uint8_t> usable_token_key_request(uint32_t req_id, uint32_t session) {
  packet_info p{};
  const uint8_t label[] = "u";
  const uint8_t attrs[] = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 30, 0, 0, 1, 4, 0, 0, 0, 1, 1, 0, 0, 1, 5, 0, 0, 0, 1, 1};
  const uint32_t attrs_len = sizeof attrs;
  uint64_t h = 0;
  const uint32_t rc = Vqx2GenerateKeyCommonWithKeyAttributes(session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0,
                                                             nullptr, 0, label, 1, 1, nullptr, &h, attrs, &attrs_len,
                                                             nullptr, &p);
  return packed_message(rc, p, req_id, QYV_OP_FLAG_TOKEN);
}

std::atomic<uint64_t> g_use_token{0};
std::atomic<bool> g_creating{false};
std::atomic<uint64_t> g_made_beside{0};

void BM_TokenKeyUseBesideCreations(benchmark::State& state) {
  auto [s, session] = logged_in_daemon(state);
  if (session == 0) return;
  uint32_t id = static_cast<uint32_t>(state.thread_index()) << 20 | 16;
  std::thread creator;
  if (state.thread_index() == 0) {
    if (g_use_token.load() == 0) {
      uint32_t status = 1;
      std::vector<uint8_t> r;
      if (!s->round_trip(usable_token_key_request(++id, session), &status, &r) || status != 0 || r.size() < 24) {
        state.SkipWithError("cannot make the token key");
        g_use_token.store(~uint64_t{0});
      } else {
        uint64_t h = 0;
        for (int i = 0; i < 8; ++i) h = h << 8 | r[16 + i];
        g_use_token.store(h);
      }
    }
    g_creating.store(true);
    creator = std::thread([] {
      auto c = open_daemon();
      const uint32_t cs = c ? daemon_login(*c) : 0;
      uint32_t cid = 0xF00000;
      while (cs != 0 && g_creating.load()) {
        uint32_t st = 0;
        if (!c->round_trip(aes_key_request(++cid, cs, false), &st) || st != 0) break;
        g_made_beside.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20000 && g_use_token.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const uint64_t key = g_use_token.load();
  if (key != 0 && key != ~uint64_t{0}) {
    uint32_t probe = 1;
    if (!s->round_trip(aes_ecb_request(++id, session, key), &probe) || probe != 0) {
      state.SkipWithError(("encryption under the token key failed: " + std::to_string(probe) + " key " +
                           std::to_string(key)).c_str());
    } else {
      const uint64_t made0 = g_made_beside.load();
      run_round_trips(state, *s, [&] { return aes_ecb_request(++id, session, key); });
      if (state.thread_index() == 0)
        state.counters["creations_beside"] = static_cast<double>(g_made_beside.load() - made0);
    }
  } else if (state.thread_index() != 0) {
    state.SkipWithError("no token key");
  }
  if (creator.joinable()) {
    g_creating.store(false);
    creator.join();
  }
}
void BM_TokenKeyThroughDaemon(benchmark::State& state) { keys_through_daemon(state, true); }
void BM_SessionKeyThroughDaemon(benchmark::State& state) { keys_through_daemon(state, false); }
// Token keys straight to node 0, each thread on a TLS connection of its own, in the session
// logged in there.
void BM_TokenKeyDirectToNode(benchmark::State& state) {
  auto s = open_direct();
  if (!s || g_direct_session == 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  uint32_t id = static_cast<uint32_t>(state.thread_index()) << 20;
  run_round_trips(state, *s, [&] { return aes_key_request(++id, g_direct_session, true); });
}
void BM_HsmInfoThroughDaemon(benchmark::State& state) { round_trips<open_daemon, hsm_info_request>(state); }
void BM_HsmInfoDirectToNode(benchmark::State& state) { round_trips<open_direct, hsm_info_request>(state); }
void BM_PartitionInfoThroughDaemon(benchmark::State& state) {
  round_trips<open_daemon, partition_info_request>(state);
}
void BM_PartitionInfoDirectToNode(benchmark::State& state) { round_trips<open_direct, partition_info_request>(state); }
void BM_StorageGetThroughDaemon(benchmark::State& state) { storage_through_daemon(state); }
void BM_StorageGetDirectToNode(benchmark::State& state) { round_trips<open_direct, storage_get_direct>(state); }
void BM_StorageGetThroughRelay(benchmark::State& state) { round_trips<open_relay, storage_get_direct>(state); }
void BM_StorageGetThroughTlsRelay(benchmark::State& state) { round_trips<open_tls_relay, storage_get_direct>(state); }

BENCHMARK(BM_HsmInfoThroughDaemon)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_HsmInfoDirectToNode)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PartitionInfoThroughDaemon)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PartitionInfoDirectToNode)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StorageGetThroughDaemon)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StorageGetDirectToNode)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StorageGetThroughRelay)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StorageGetThroughTlsRelay)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TokenKeyThroughDaemon)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TokenKeyUseBesideCreations)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SessionKeyThroughDaemon)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TokenKeyDirectToNode)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);

// Key searches: three nodes with 3,300 keys each, half of them on every node (1,650 shared, 1,650
// on each node alone: 6,600 distinct), found in one request through the daemon (which pages
// every server and merges their lists) and, next to it, one search page (1,100 handles) straight
// to node 0. Seeded through the simulator's control socket before the first search.
// Run alone (--benchmark_filter=Find): the key-creation cases leave their keys in the cluster.
std::string control(const std::string& line) {
  return hsm_sim::control_request(g_dir + "/ctl.sock", line, std::chrono::seconds(30));
}

constexpr uint32_t kSharedKeys = 1650, kOwnKeys = 1650, kDistinctKeys = kSharedKeys + 3 * kOwnKeys;
bool g_seeded = false;

bool seed_search_keys() {
  if (g_seeded) return true;
  const std::string ok = "\"ok\":true";
  if (control("{\"cmd\":\"seed_keys\",\"nodes\":[0,1,2],\"count\":" + std::to_string(kSharedKeys) + "}").find(ok) ==
      std::string::npos)
    return false;
  for (int node = 0; node < 3; ++node)
    if (control("{\"cmd\":\"seed_keys\",\"nodes\":[" + std::to_string(node) + "],\"count\":" +
                std::to_string(kOwnKeys) + "}")
            .find(ok) == std::string::npos)
      return false;
  g_seeded = true;
  return true;
}

// A search of every key (an empty template) from index 0 with room for `room` handles.
std::vector<uint8_t> find_request(uint32_t req_id, uint32_t session, uint32_t room) {
  packet_info p{};
  static const uint8_t kNone = 0;
  uint32_t count = room;
  const uint32_t rc = Vqx2FindKeyFromIndexAsCountTemplate(session, 0, &kNone, 0, 0, nullptr, &count, &p, nullptr);
  return packed_message(rc, p, req_id, 0);
}

void searches(benchmark::State& state, Stream& s, uint32_t session, uint32_t room, uint32_t want) {
  if (!seed_search_keys()) {
    state.SkipWithError("cannot seed the keys");
    return;
  }
  uint32_t id = 1 << 24;
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    uint32_t status = 0;
    if (!s.round_trip(find_request(++id, session, room), &status, &reply) || (status != 0 && status != 0xB7) ||
        be32_at(reply, 16) < want) {
      state.SkipWithError("search failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FindThroughDaemon(benchmark::State& state) {
  auto [s, session] = logged_in_daemon(state);
  if (session == 0) return;
  searches(state, *s, session, kDistinctKeys, kDistinctKeys);
}
void BM_FindPageDirectToNode(benchmark::State& state) {
  auto s = open_direct();
  if (!s || g_direct_session == 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  searches(state, *s, g_direct_session, 1100, 1100);
}
BENCHMARK(BM_FindThroughDaemon)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FindPageDirectToNode)->UseRealTime()->MinTime(2.0);

// Refused requests: the daemon's answer to a request it refuses, with its refusal log's tables
// empty and full. Full: 256 processes (in 64 accounts when the bench runs as root, else all in
// the bench's own) each hold a place in the requester table with a connection open and one
// refusal of each of kRefusals, so that each refusal's bookkeeping under the log's one lock meets
// 256 requesters of ten reasons each and their accounts. One connection of the bench's process
// sends refused requests (a set-up request too short to read) and waits for each answer; the
// figure is refusals answered per second, to set against the empty tables' (the ratio is
// printed at the end).

// A request the daemon refuses: its header with this type and operation and a body of `n` zero
// bytes.
std::vector<uint8_t> refused_request(uint16_t opcode, size_t n, uint32_t req_id) {
  return app_message(opcode, 0, req_id, std::vector<uint8_t>(n, 0));
}

// Refusals of distinct reasons (each its own line in the daemon), all answered.
const std::pair<uint16_t, size_t> kRefusals[] = {{146, 4}, {36, 4},  {37, 4},  {38, 4},  {147, 4},
                                                 {37, 16}, {38, 16}, {147, 16}, {170, 8}, {152, 0}};

class RefusalHolders {
 public:
  explicit RefusalHolders(int n) {
    if (pipe2(ready_, O_CLOEXEC) != 0 || pipe2(release_, O_CLOEXEC) != 0) return;
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid < 0) break;
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready_[0]);
        close(release_[1]);
        const uid_t uid = static_cast<uid_t>(42000 + i % 64);
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(2);
        char ok = 'y';
        auto s = open_daemon();
        if (!s) _exit(1);
        uint32_t req = 1, status = 0;
        for (const auto& [opcode, len] : kRefusals)
          if (!s->round_trip(refused_request(opcode, len, req++), &status)) ok = 'n';
        if (write(ready_[1], &ok, 1) != 1) _exit(1);
        char c;
        while (read(release_[0], &c, 1) > 0) {
        }
        _exit(0);
      }
      pids_.push_back(pid);
    }
    close(ready_[1]);
    ready_[1] = -1;
    close(release_[0]);
    release_[0] = -1;
    for (size_t i = 0; i < pids_.size(); ++i) {
      pollfd p{ready_[0], POLLIN, 0};
      char c = 0;
      if (poll(&p, 1, 30000) <= 0 || read(ready_[0], &c, 1) != 1) break;
      ready += c == 'y';
    }
  }
  ~RefusalHolders() {
    for (int& fd : ready_)
      if (fd >= 0) close(fd);
    if (release_[1] >= 0) close(release_[1]);
    for (pid_t pid : pids_) (void)waitpid(pid, nullptr, 0);
  }
  RefusalHolders(const RefusalHolders&) = delete;
  RefusalHolders& operator=(const RefusalHolders&) = delete;
  int ready = 0;

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

void refusals(benchmark::State& state) {
  auto s = open_daemon();
  if (!s) {
    state.SkipWithError("no connection to the daemon");
    return;
  }
  uint32_t req = 1;
  for (auto _ : state) {
    uint32_t status = 0;
    if (!s->round_trip(refused_request(146, 4, req++), &status) || status == 0) {
      state.SkipWithError("a refusal was not answered as one");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RefusalsTablesEmpty(benchmark::State& state) { refusals(state); }

void BM_RefusalsTablesFull(benchmark::State& state) {
  // The places are held only while this case runs.
  RefusalHolders held(256);
  if (held.ready != 256) {
    state.SkipWithError("the processes holding the tables did not come up");
    return;
  }
  refusals(state);
}

BENCHMARK(BM_RefusalsTablesEmpty)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RefusalsTablesFull)->UseRealTime()->MinTime(1.0);

// Wakes every 10 ms, as the daemon's main timer does, and does nothing else: the share of a core
// that such a loop alone takes on this machine is the floor of an idle daemon's figure.
void bare_ticks(std::chrono::steady_clock::time_point until, double* cpu_share) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  timespec c0{}, c1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
  const auto t0 = std::chrono::steady_clock::now();
  epoll_event e{};
  while (std::chrono::steady_clock::now() < until) (void)epoll_wait(ep, &e, 1, 10);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(ep);
  *cpu_share = (static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e9) / wall;
}

// The idle daemon's share of one core over kIdleSeconds, connected to every server (and logged in
// on every server through the anchor connection), and that of a bare 10 ms timer loop over the
// same seconds.
// Established TCP connections of the daemon to the simulator's port (every node listens on the
// same port at its own address): the sockets among its descriptors, looked up in /proc/net/tcp.
int daemon_server_connections() {
  std::error_code ec;
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(g_daemon) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  int n = 0;
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", g_node_port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state == "01" && remote.ends_with(port) && inodes.contains(inode)) ++n;
  }
  return n;
}

// ORV_BENCH_IDLE_SECONDS: how long the idle daemon is watched (30 s by default).
const int kIdleSeconds = std::getenv("ORV_BENCH_IDLE_SECONDS") != nullptr
                             ? std::max(1, std::atoi(std::getenv("ORV_BENCH_IDLE_SECONDS")))
                             : 30;

double idle_cpu_share(double* floor_share) {
  // The daemon connects to the other servers once it has learnt the cluster (a few seconds after
  // it answers): the idle figure is taken after every server has its management and data-path
  // connections (one each per worker), and a second more for their start-up conversations.
  const int want = 3 * (1 + kWorkers);
  for (int i = 0; i < 300 && daemon_server_connections() < want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const ThreadTimes before = thread_cpu_seconds(g_daemon);
  const auto t0 = std::chrono::steady_clock::now();
  std::thread ticks(bare_ticks, t0 + std::chrono::seconds(kIdleSeconds), floor_share);
  std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double share = cpu_seconds_since(g_daemon, before) / wall;
  ticks.join();
  return share;
}

bool start_processes() {
  char tmpl[] = "/tmp/daemon_app_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_dir = tmpl;
  write_file(g_dir + "/sim.json",
             "{\"ready_file\":\"" + g_dir + "/ready.json\",\"control_socket\":\"" + g_dir +
                 "/ctl.sock\",\"log_level\":\"error\",\"tls\":{\"ca\":\"" + kPki +
                 "/ca.crt\",\"cert\":\"" + kPki + "/server.crt\",\"key\":\"" + kPki + "/server.key\"},\"firmware\":{\"cert\":\"" +
                 kPki + "/firmware.crt\",\"key\":\"" + kPki +
                 "/firmware.key\"},\"users\":[{\"name\":\"" + kUser + "\",\"password\":\"" + kPassword +
                 "\",\"type\":\"CU\"}],\"nodes\":[{\"address\":\"127.0.0.1\",\"port\":0,\"node_id\":0,\"zone_id\":1},"
                 "{\"address\":\"127.0.0.2\",\"port\":0,\"node_id\":1,\"zone_id\":1},{\"address\":\"127.0.0.3\",\"port\":0,"
                 "\"node_id\":2,\"zone_id\":2}]}");
  g_sim = spawn({kSim, "--config", g_dir + "/sim.json"}, g_dir + "/sim.txt", {});
  for (int i = 0; i < 200 && !std::filesystem::exists(g_dir + "/ready.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string ready = read_file(g_dir + "/ready.json");
  const auto p = ready.find("\"port\":");
  if (p == std::string::npos) return false;
  g_node_port = std::atoi(ready.c_str() + p + 7);
  g_daemon_id = 100 + static_cast<int>(getpid() % 900);
  // The direct clients and the TLS relay offer what the daemon's connections to the node
  // negotiate, named on both sides (the daemon's suite in its configuration below, its TLS 1.2
  // and P-256 in its code), so that the OpenSSL configuration the processes run under cannot
  // make the two paths differ: TLS 1.2, ECDHE-RSA-AES256-GCM-SHA384, P-256, and the node's RSA
  // key signing with rsa_pss_rsae_sha256, as it does for the daemon (the first RSA scheme the
  // daemon offers).
  g_ctx = SSL_CTX_new(TLS_client_method());
  if (g_ctx == nullptr || SSL_CTX_set_min_proto_version(g_ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(g_ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(g_ctx, kNodeSuite) != 1 || SSL_CTX_set1_groups_list(g_ctx, "P-256") != 1 ||
      SSL_CTX_set1_sigalgs_list(g_ctx, "rsa_pss_rsae_sha256") != 1)
    return false;
  SSL_CTX_load_verify_locations(g_ctx, (kPki + "/ca.crt").c_str(), nullptr);
  SSL_CTX_use_certificate_chain_file(g_ctx, (kPki + "/client.crt").c_str());
  SSL_CTX_use_PrivateKey_file(g_ctx, (kPki + "/client.key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_verify(g_ctx, SSL_VERIFY_PEER, nullptr);
  g_relay_name = "daemon_app_bench_relay." + std::to_string(getpid());
  g_tls_relay_name = "daemon_app_bench_tls_relay." + std::to_string(getpid());
  if (g_relay_process) {
    // The child writes one byte once both relays listen; it ends (end of file here) if they cannot.
    int ready_pipe[2];
    if (pipe2(ready_pipe, O_CLOEXEC) != 0) return false;
    g_relay_pid = fork();
    if (g_relay_pid < 0) return false;
    if (g_relay_pid == 0) {
      // The relays' own process: serves until the benchmark stops it (SIGTERM), or ends with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() == 1) _exit(1);
      close(ready_pipe[0]);
      if (!g_relay.start(g_relay_name, static_cast<uint16_t>(g_node_port), kWorkers) ||
          !g_tls_relay.start(g_tls_relay_name, static_cast<uint16_t>(g_node_port), kWorkers, g_ctx))
        _exit(1);
      const char up = 1;
      if (write(ready_pipe[1], &up, 1) != 1) _exit(1);
      close(ready_pipe[1]);
      for (;;) pause();
    }
    close(ready_pipe[1]);
    char up = 0;
    ssize_t n;
    do n = read(ready_pipe[0], &up, 1);
    while (n < 0 && errno == EINTR);
    close(ready_pipe[0]);
    if (n != 1) return false;
  } else if (!g_relay.start(g_relay_name, static_cast<uint16_t>(g_node_port), kWorkers) ||
             !g_tls_relay.start(g_tls_relay_name, static_cast<uint16_t>(g_node_port), kWorkers, g_ctx)) {
    return false;
  }
  write_file(g_dir + "/daemon.cfg",
             "{\"ssl\":{\"certificate\":\"" + kPki + "/client.crt\",\"pkey\":\"" + kPki + "/client.key\",\"CApath\":\"" + kPki +
                 "/cadir\",\"server_ssl\":\"yes\",\"server_ch_ssl_ciphers\":\"" + kNodeSuite + "\"},"
                 "\"client\":{\"socket_type\":\"UNIXSOCKET\",\"CriticalAlertScript\":\"\",\"tcp_port\":" +
                 std::to_string(free_port()) +
                 ",\"workers\":" + std::to_string(kWorkers) + ",\"connections_per_event_thread\":" +
                 std::to_string(kConnectionsPerThread) + ",\"reconnect_attempts\":-1,\"reconnect_interval\":1,\"zoneid\":1,\"daemon_id\":" +
                 std::to_string(g_daemon_id) + ",\"log_level\":\"ERROR\",\"sslreneg\":0,\"e2e_owner_crt_path\":\"" + kPki +
                 "/owner.crt\",\"create_object_minimum_nodes\":1,"
                 // One process runs every client thread: an application (and its session) each.
                 "\"max_applications_per_process\":256,\"max_sessions_per_process\":1024},"
                 "\"loadbalance\":{\"enable\":\"yes\",\"prefer_same_zone\":\"no\",\"sucess_rate_weight\":50,"
                 "\"relative_idleness_weight\":50},"
                 "\"dualfactor\":{\"enable\":\"no\",\"port\":0,\"certificate\":\"\",\"pkey\":\"\",\"dualfactor_ssl\":\"no\","
                 "\"dualfactor_ch_ssl_ciphers\":\"default\"},"
                 "\"server\":{\"hostname\":\"127.0.0.1\",\"port\":" +
                 std::to_string(g_node_port) + "}}");
  g_daemon = spawn({kDaemon, g_dir + "/daemon.cfg"}, g_dir + "/daemon.txt", {"ORVELANT_ROOT=" + g_dir + "/root"});
  // Ready when a request through the daemon is answered (at most 30 s).
  for (int i = 0; i < 300; ++i) {
    auto s = open_daemon();
    uint32_t status = 1;
    if (s && s->round_trip(hsm_info_request(1), &status) && status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Logs the crypto user in through the daemon on a connection kept open to the end (so that the
// daemon stays logged in on every server while the benchmark's connections come and go), and
// straight on node 0 through the client library's simulator send path (its connection, which
// owns the application, stays open as well).
std::unique_ptr<Stream> g_anchor;

bool log_in_both_ways() {
  for (int i = 0; i < 100 && !g_anchor; ++i) {
    auto s = open_daemon();
    if (s && daemon_login(*s) != 0) {
      g_anchor = std::move(s);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!g_anchor) return false;
  vorlin::simsend::Endpoint ep;
  ep.address = "127.0.0.1";
  ep.port = static_cast<uint16_t>(g_node_port);
  ep.ca_file = kPki + "/ca.crt";
  ep.cert_file = kPki + "/client.crt";
  ep.key_file = kPki + "/client.key";
  std::string why;
  if (!vorlin::simsend::connect(ep, &why)) return false;
  uint32_t app = 0, session = 0;
  uint8_t nonce[4] = {};
  if (Vqx2Initialize6(0, 0, "PARTITION_1", &app, nonce) != 0 || Vqx2OpenSession2(app, &session) != 0) return false;
  // The node's password key, from its server-information reply (244).
  std::vector<uint8_t> msg;
  orv::WireWriter w(msg);
  w.u32le(0).u32le(0x7E000001u).u32le(0).u32le(0).u16le(48).u16le(0).u16le(0).u16le(0);
  w.u64le(0).u64le(0).u64le(0).u8(244).u8(0).u8(0).u8(0).u8(0).u8(1).u16le(0).zeros(48);
  uint32_t rc = 0;
  auto rep = vorlin::simsend::exchange(msg, &rc);
  if (!rep || rep->payload.size() < 56) return false;
  std::vector<uint8_t> pek(rep->payload.begin() + 24, rep->payload.begin() + 56);
  const uint32_t n = static_cast<uint32_t>(nonce[0]) << 24 | nonce[1] << 16 | nonce[2] << 8 | nonce[3];
  const auto block = vorlin::simtest::encrypt_password(pek, kPassword, session, n);
  OPENSSL_cleanse(pek.data(), pek.size());
  if (Vqx2LoginHSM(session, QD_CRYPTO_USER, kUser.c_str(), static_cast<uint32_t>(kUser.size()), block.data(),
                   static_cast<uint32_t>(block.size())) != 0)
    return false;
  g_direct_session = session;
  return true;
}

// Keeps the throughput of each run to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // One figure per benchmark: the run itself, or the median of its repetitions when there are
    // any (with --benchmark_enable_random_interleaving the daemon and direct repetitions alternate,
    // so a change of load on the machine weighs on both).
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if ((r.run_type != Run::RT_Iteration && !median) || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.run_name.str()] = it->second.value;
      auto p = r.counters.find("p99_us");
      if (p != r.counters.end()) p99_[r.run_name.str()] = p->second.value;
      auto dc = r.counters.find("daemon_cpu_us");
      if (dc != r.counters.end()) daemon_cpu_[r.run_name.str()] = dc->second.value;
      auto sc = r.counters.find("sim_cpu_us");
      if (sc != r.counters.end()) sim_cpu_[r.run_name.str()] = sc->second.value;
      auto rc = r.counters.find("relay_cpu_us");
      if (rc != r.counters.end()) relay_cpu_[r.run_name.str()] = rc->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* what : {"HsmInfo", "PartitionInfo", "StorageGet"}) {
      std::printf("\n%s: threads  daemon req/s  direct req/s  daemon/direct  p99 daemon/direct (us)  "
                  "CPU us/request: daemon, simulator via daemon / direct\n",
                  what);
      for (int t : {1, 8, 64}) {
        const std::string suffix = "/min_time:1.000/real_time/threads:" + std::to_string(t);
        const std::string d = std::string("BM_") + what + "ThroughDaemon" + suffix;
        const std::string n = std::string("BM_") + what + "DirectToNode" + suffix;
        if (!rates_.contains(d) || !rates_.contains(n) || rates_.at(n) == 0) continue;
        const double pd = p99_.contains(d) ? p99_.at(d) : 0, pn = p99_.contains(n) ? p99_.at(n) : 0;
        auto at = [](const std::map<std::string, double>& m, const std::string& k) {
          return m.contains(k) ? m.at(k) : 0.0;
        };
        std::printf("%7d  %12.0f  %12.0f  %13.2f  %8.0f / %-8.0f (%5.2f)  %6.1f, %6.1f / %6.1f\n", t, rates_.at(d),
                    rates_.at(n), rates_.at(d) / rates_.at(n), pd, pn, pn > 0 ? pd / pn : 0.0, at(daemon_cpu_, d),
                    at(sim_cpu_, d), at(sim_cpu_, n));
      }
    }
    // The relays beside the daemon: storage reads through each, the daemon's CPU per request over
    // the relay's, and the simulator's CPU per request both ways (it shares the cores).
    for (const auto& [relay, title] : {std::pair{"Relay", "the bare relay (client's TLS passed through)"},
                                       std::pair{"TlsRelay", "the bare TLS relay (plain in, TLS out)"}}) {
      std::printf("\nStorageGet, daemon against %s:\n  threads  relay req/s  daemon/relay  relay/direct  "
                  "p99 relay (us)  CPU us/request: daemon, relay  daemon/relay CPU  simulator via daemon, relay\n",
                  title);
      for (int t : {1, 8, 64}) {
        const std::string suffix = "/min_time:1.000/real_time/threads:" + std::to_string(t);
        const std::string d = "BM_StorageGetThroughDaemon" + suffix,
                          r = std::string("BM_StorageGetThrough") + relay + suffix,
                          n = "BM_StorageGetDirectToNode" + suffix;
        if (!rates_.contains(d) || !rates_.contains(r) || !relay_cpu_.contains(r) || rates_.at(r) == 0) continue;
        const double dc = daemon_cpu_.contains(d) ? daemon_cpu_.at(d) : 0, rc = relay_cpu_.at(r);
        const double direct = rates_.contains(n) ? rates_.at(n) : 0;
        const double sd = sim_cpu_.contains(d) ? sim_cpu_.at(d) : 0, sr = sim_cpu_.contains(r) ? sim_cpu_.at(r) : 0;
        std::printf("  %7d  %11.0f  %12.2f  %12.2f  %14.0f  %14.1f, %6.1f  %16.2f  %20.1f, %6.1f\n", t, rates_.at(r),
                    rates_.at(d) / rates_.at(r), direct > 0 ? rates_.at(r) / direct : 0.0,
                    p99_.contains(r) ? p99_.at(r) : 0.0, dc, rc, rc > 0 ? dc / rc : 0.0, sd, sr);
      }
    }
    // Key creation: keys/s through the daemon (token keys replicated to three servers, session
    // keys on one) and straight to one node; the cost of replication (token / session through
    // the daemon) and of the daemon (session keys through it / token keys straight to a node,
    // both one creation on one server).
    std::printf("\nKey creation (AES-256): threads  token via daemon  session via daemon  direct to node  "
                "token/session (replication)  session/direct (daemon)  token/direct\n");
    for (int t : {1, 8, 64}) {
      const std::string suffix = "/min_time:1.000/real_time/threads:" + std::to_string(t);
      const std::string tk = "BM_TokenKeyThroughDaemon" + suffix, sk = "BM_SessionKeyThroughDaemon" + suffix,
                        dk = "BM_TokenKeyDirectToNode" + suffix;
      if (!rates_.contains(tk) || !rates_.contains(sk) || !rates_.contains(dk) || rates_.at(sk) == 0 ||
          rates_.at(dk) == 0)
        continue;
      std::printf("%30d  %16.0f  %18.0f  %14.0f  %27.2f  %23.2f  %12.2f\n", t, rates_.at(tk), rates_.at(sk),
                  rates_.at(dk), rates_.at(tk) / rates_.at(sk), rates_.at(sk) / rates_.at(dk),
                  rates_.at(tk) / rates_.at(dk));
    }
    const std::string re = "BM_RefusalsTablesEmpty/min_time:1.000/real_time",
                      rf = "BM_RefusalsTablesFull/min_time:1.000/real_time";
    if (rates_.contains(re) && rates_.contains(rf) && rates_.at(re) != 0)
      std::printf("\nRefusals: %.0f/s with the refusal tables empty, %.0f/s with them full (256 processes, %s); "
                  "full/empty %.2f\n",
                  rates_.at(re), rates_.at(rf), geteuid() == 0 ? "64 accounts" : "one account",
                  rates_.at(rf) / rates_.at(re));
    const std::string fd = "BM_FindThroughDaemon/min_time:2.000/real_time",
                      fn = "BM_FindPageDirectToNode/min_time:2.000/real_time";
    if (rates_.contains(fd) && rates_.contains(fn) && rates_.at(fn) != 0)
      std::printf("\nKey search: %.1f cluster searches/s through the daemon (6,600 handles merged from three nodes), "
                  "%.1f one-page searches/s straight to a node; ratio %.3f\n",
                  rates_.at(fd), rates_.at(fn), rates_.at(fd) / rates_.at(fn));
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, double> p99_;
  std::map<std::string, double> daemon_cpu_;
  std::map<std::string, double> sim_cpu_;
  std::map<std::string, double> relay_cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (!start_processes()) {
    std::fprintf(stderr, "daemon_app_bench: the cluster or the daemon did not come up (see %s)\n", g_dir.c_str());
    stop(g_relay_pid);
    stop(g_daemon);
    stop(g_sim);
    return 1;
  }
  const bool logged_in = log_in_both_ways();
  if (!logged_in) std::fprintf(stderr, "daemon_app_bench: the crypto user could not log in: no storage reads\n");
  double floor_share = 0;
  const double idle = idle_cpu_share(&floor_share);
  std::printf("idle daemon%s: %.2f%% of a core over %d s (a bare 10 ms timer loop: %.2f%%)\n",
              logged_in ? ", logged in on every server" : "", 100.0 * idle, kIdleSeconds, 100.0 * floor_share);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  g_anchor.reset();
  vorlin::simsend::disconnect();
  g_relay.stop();
  g_tls_relay.stop();
  stop(g_relay_pid);
  stop(g_daemon);
  stop(g_sim);
  SSL_CTX_free(g_ctx);
  std::filesystem::remove_all(g_dir);
  return 0;
}
