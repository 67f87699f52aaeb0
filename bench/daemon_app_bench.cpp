// Round trips of two requests the daemon forwards to a server, from 1, 8 and 64 client threads:
// HSM information (QD_TOKEN_INFO) and partition information (QD_PARTITION_INFO, whose command the
// daemon rewrites with its own partition and channel session). Each goes through
// qyv_client_daemon (local Unix socket, forwarded end-to-end encrypted to a server) and straight
// to the same hsm_sim node over TLS. Each thread has its own connection. The program starts a
// three-node hsm_sim and the daemon in a temporary directory and stops them at the end; it prints
// the daemon's CPU use while idle (next to that of a bare 10 ms timer loop, its floor on this
// machine), and after the runs the daemon/direct ratios of the throughputs and of the
// 99th-percentile round-trip times. On a shared machine, run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true: the ratios are then taken from the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orv/wire.h"
#include "vorlin/wire.hpp"
#include "vorlin/wire_types.h"

extern char** environ;

namespace {

const std::string kDaemon = QYV_DAEMON_PATH;
const std::string kSim = HSM_SIM_PATH;
const std::string kPki = ORV_TEST_PKI_DIR;

std::string g_dir;
int g_daemon_id = 0;
int g_node_port = 0;
pid_t g_sim = -1, g_daemon = -1;
SSL_CTX* g_ctx = nullptr;

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::vector<std::string>& env_add) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& e : env_add) env.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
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
std::vector<uint8_t> request(uint16_t opcode, uint16_t reply, const std::vector<uint8_t>& command, uint32_t req_id) {
  std::vector<uint8_t> m(QYV_MSG_FIXED_SIZE + HSM_REQUEST_BUFFER_SIZE +
                         HSM_REQ_DATA_SIZE * (command.empty() ? 1 : 2) + command.size());
  qyv_msg_fixed h{};
  h.req_id = req_id;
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

// A byte stream over a Unix socket or TLS.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;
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
  bool read_all(uint8_t* p, size_t n) {
    while (n > 0) {
      const int k = ssl != nullptr ? SSL_read(ssl, p, static_cast<int>(n)) : static_cast<int>(::read(fd, p, n));
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // One request and its reply (messages of other types, such as cluster pushes, are skipped).
  bool round_trip(const std::vector<uint8_t>& req, uint32_t* status) {
    const uint16_t opcode = static_cast<uint16_t>(req[20] | req[21] << 8);
    if (!write_all(req.data(), req.size())) return false;
    for (int guard = 0; guard < 16; ++guard) {
      uint8_t hb[QYV_MSG_FIXED_SIZE];
      if (!read_all(hb, sizeof hb)) return false;
      qyv_msg_fixed h{};
      orv::WireReader r(std::span<const uint8_t>(hb, sizeof hb));
      if (!vorlin::wire::read(r, h)) return false;
      // The daemon's reply carries out_len bytes; the node's carries in_len.
      const size_t len = ssl != nullptr ? h.in_len : (static_cast<size_t>(h.out_len2) << 16 | h.out_len);
      std::vector<uint8_t> body(len);
      if (len != 0 && !read_all(body.data(), len)) return false;
      if (h.msg_type == 86 && h.opcode == opcode) {
        *status = h.status;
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

template <std::unique_ptr<Stream> (*Open)(), std::vector<uint8_t> (*Make)(uint32_t)>
void round_trips(benchmark::State& state) {
  auto s = Open();
  if (!s) {
    state.SkipWithError("cannot connect");
    return;
  }
  uint32_t id = static_cast<uint32_t>(state.thread_index()) << 20;
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    uint32_t status = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (!s->round_trip(Make(++id), &status) || status != 0) {
      state.SkipWithError("request failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    // Each thread's 99th percentile, averaged over the threads.
    state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
}

void BM_HsmInfoThroughDaemon(benchmark::State& state) { round_trips<open_daemon, hsm_info_request>(state); }
void BM_HsmInfoDirectToNode(benchmark::State& state) { round_trips<open_direct, hsm_info_request>(state); }
void BM_PartitionInfoThroughDaemon(benchmark::State& state) {
  round_trips<open_daemon, partition_info_request>(state);
}
void BM_PartitionInfoDirectToNode(benchmark::State& state) { round_trips<open_direct, partition_info_request>(state); }

BENCHMARK(BM_HsmInfoThroughDaemon)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_HsmInfoDirectToNode)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PartitionInfoThroughDaemon)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PartitionInfoDirectToNode)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);

// CPU seconds the process has run, summed over its threads from the scheduler's own accounting
// (/proc/<pid>/task/<tid>/schedstat, nanoseconds). The tick-sampled user and system times of
// /proc/<pid>/stat over-charge a process that wakes briefly on a timer, as an idle daemon does.
double cpu_seconds(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    double run = 0;
    if (f >> run) ns += run;
  }
  return ns / 1e9;
}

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

// The idle daemon's share of one core over a few seconds, connected to every server, and that of
// a bare 10 ms timer loop over the same seconds.
double idle_cpu_share(double* floor_share) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double before = cpu_seconds(g_daemon);
  const auto t0 = std::chrono::steady_clock::now();
  std::thread ticks(bare_ticks, t0 + std::chrono::seconds(5), floor_share);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double share = (cpu_seconds(g_daemon) - before) / wall;
  ticks.join();
  return share;
}

bool start_processes() {
  char tmpl[] = "/tmp/daemon_app_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_dir = tmpl;
  write_file(g_dir + "/sim.json",
             "{\"ready_file\":\"" + g_dir + "/ready.json\",\"log_level\":\"error\",\"tls\":{\"ca\":\"" + kPki +
                 "/ca.crt\",\"cert\":\"" + kPki + "/server.crt\",\"key\":\"" + kPki + "/server.key\"},\"firmware\":{\"cert\":\"" +
                 kPki + "/firmware.crt\",\"key\":\"" + kPki +
                 "/firmware.key\"},\"nodes\":[{\"address\":\"127.0.0.1\",\"port\":0,\"node_id\":0,\"zone_id\":1},"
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
  write_file(g_dir + "/daemon.cfg",
             "{\"ssl\":{\"certificate\":\"" + kPki + "/client.crt\",\"pkey\":\"" + kPki + "/client.key\",\"CApath\":\"" + kPki +
                 "/cadir\",\"server_ssl\":\"yes\",\"server_ch_ssl_ciphers\":\"default\"},"
                 "\"client\":{\"socket_type\":\"UNIXSOCKET\",\"CriticalAlertScript\":\"\",\"tcp_port\":" +
                 std::to_string(free_port()) +
                 ",\"workers\":4,\"reconnect_attempts\":-1,\"reconnect_interval\":1,\"zoneid\":1,\"daemon_id\":" +
                 std::to_string(g_daemon_id) + ",\"log_level\":\"ERROR\",\"sslreneg\":0,\"e2e_owner_crt_path\":\"" + kPki +
                 "/owner.crt\",\"create_object_minimum_nodes\":1},"
                 "\"loadbalance\":{\"enable\":\"yes\",\"prefer_same_zone\":\"no\",\"sucess_rate_weight\":50,"
                 "\"relative_idleness_weight\":50},"
                 "\"dualfactor\":{\"enable\":\"no\",\"port\":0,\"certificate\":\"\",\"pkey\":\"\",\"dualfactor_ssl\":\"no\","
                 "\"dualfactor_ch_ssl_ciphers\":\"default\"},"
                 "\"server\":{\"hostname\":\"127.0.0.1\",\"port\":" +
                 std::to_string(g_node_port) + "}}");
  g_daemon = spawn({kDaemon, g_dir + "/daemon.cfg"}, g_dir + "/daemon.txt", {"ORVELANT_ROOT=" + g_dir + "/root"});
  g_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(g_ctx, TLS1_2_VERSION);
  SSL_CTX_load_verify_locations(g_ctx, (kPki + "/ca.crt").c_str(), nullptr);
  SSL_CTX_use_certificate_chain_file(g_ctx, (kPki + "/client.crt").c_str());
  SSL_CTX_use_PrivateKey_file(g_ctx, (kPki + "/client.key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_verify(g_ctx, SSL_VERIFY_PEER, nullptr);
  // Ready when a request through the daemon is answered (at most 30 s).
  for (int i = 0; i < 300; ++i) {
    auto s = open_daemon();
    uint32_t status = 1;
    if (s && s->round_trip(hsm_info_request(1), &status) && status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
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
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* what : {"HsmInfo", "PartitionInfo"}) {
      std::printf("\n%s: threads  daemon req/s  direct req/s  daemon/direct  p99 daemon/direct (us)\n", what);
      for (int t : {1, 8, 64}) {
        const std::string suffix = "/min_time:1.000/real_time/threads:" + std::to_string(t);
        const std::string d = std::string("BM_") + what + "ThroughDaemon" + suffix;
        const std::string n = std::string("BM_") + what + "DirectToNode" + suffix;
        if (!rates_.contains(d) || !rates_.contains(n) || rates_.at(n) == 0) continue;
        const double pd = p99_.contains(d) ? p99_.at(d) : 0, pn = p99_.contains(n) ? p99_.at(n) : 0;
        std::printf("%7d  %12.0f  %12.0f  %13.2f  %8.0f / %-8.0f (%.2f)\n", t, rates_.at(d), rates_.at(n),
                    rates_.at(d) / rates_.at(n), pd, pn, pn > 0 ? pd / pn : 0.0);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, double> p99_;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (!start_processes()) {
    std::fprintf(stderr, "daemon_app_bench: the cluster or the daemon did not come up (see %s)\n", g_dir.c_str());
    stop(g_daemon);
    stop(g_sim);
    return 1;
  }
  double floor_share = 0;
  const double idle = idle_cpu_share(&floor_share);
  std::printf("idle daemon: %.2f%% of a core (a bare 10 ms timer loop: %.2f%%)\n", 100.0 * idle, 100.0 * floor_share);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  stop(g_daemon);
  stop(g_sim);
  SSL_CTX_free(g_ctx);
  std::filesystem::remove_all(g_dir);
  return 0;
}
