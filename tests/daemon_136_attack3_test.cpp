// Hostile local processes against the bounded refusal lines of qyv_client_daemon on a three-node
// hsm_sim cluster, a third round with the code in hand: lines an application's accepted requests
// write per request, attacker text in a line, the TCP listener's peers, the account table held by
// many accounts, the count lines of a quiet account, bursts at an interval's edge and the cost of
// full tables. Cases that show a fault are kept disabled with the fault and its numbers.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_app_support.h"
#include "orv/bytes.h"
#include "test_support.h"

namespace {

using namespace qyvtest;
using nlohmann::json;
using steady = std::chrono::steady_clock;

const std::string kUser = "crypto_user";
const std::string kPassword = "cu-pass-1234";

json users_config() {
  return json{{"users", json::array({json{{"name", kUser}, {"password", kPassword}, {"type", "CU"}}})}};
}

struct Rig {
  explicit Rig(const json& client = json::object(), bool unix_socket = true) : cluster(dir, 0, users_config()) {
    if (!cluster.alive()) return;
    d = start_daemon(dir, cluster.ports[0], unix_socket, client.empty() ? json::object() : json{{"client", client}});
    ready = wait_for([&] { return cluster_ready(cluster); });
  }
  ~Rig() {
    if (d.proc) stop(d);
  }
  TempDir dir;
  Cluster cluster;
  Daemon d;
  bool ready = false;
};

const std::string kLine = "Invalid command under APP_DAEMON_MSG";
Bytes unknown_operation(uint32_t id) { return app_message('U', 0, 0, id, {}, 99); }
const std::string kMarker = "Invalid input buffer for QD_APP_INITIALIZE";
Bytes short_set_up(uint32_t id) { return app_message('V', 146, 0, id, Bytes(4, 0)); }
const std::string kCounted = "more requests refused: ";

size_t lines_in(const std::string& out, const std::string& what, bool full_only = false) {
  size_t n = 0;
  for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) {
    const size_t from = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
    if (!full_only || out.substr(from, at - from).find(kCounted) == std::string::npos) ++n;
  }
  return n;
}
size_t lines_with(const Daemon& d, const std::string& what, bool full_only = false) {
  return lines_in(d.proc->output(), what, full_only);
}

bool refused(RawApp& a, const Bytes& m) { return a.ask(m).size() >= 56; }

bool marked(const Daemon& d, uint32_t id) {
  const size_t before = lines_with(d, kMarker);
  RawApp m(test_daemon_id());
  return refused(m, short_set_up(id)) && wait_for([&] { return lines_with(d, kMarker) > before; });
}

// Lines of one reason an account may write in an interval: its lines in full and one count.
constexpr size_t kAccountBound = 12 + 1;

// Refusals any process may send without a log-in, of distinct reasons (each its own literal).
const std::function<Bytes(uint32_t)> kManyReasons[] = {
    [](uint32_t id) { return unknown_operation(id); },
    [](uint32_t id) { return short_set_up(id); },
    [](uint32_t id) { return app_message('V', 36, 0, id, Bytes(4, 0)); },
    [](uint32_t id) { return app_message('V', 37, 0, id, Bytes(4, 0)); },
    [](uint32_t id) { return app_message('V', 38, 0, id, Bytes(4, 0)); },
    [](uint32_t id) { return app_message('V', 147, 0, id, Bytes(4, 0)); },
    [](uint32_t id) { return app_message('V', 37, 0, id, Bytes(16, 0)); },
    [](uint32_t id) { return app_message('V', 38, 0, id, Bytes(16, 0)); },
    [](uint32_t id) { return app_message('V', 147, 0, id, Bytes(16, 0)); },
    [](uint32_t id) { return app_message('V', 170, 0, id, Bytes(8, 0)); },
    [](uint32_t id) { return app_message('V', 152, 0, id, {}); },
    [](uint32_t id) { return app_message('a', 0, 0, id, {}); },
};

// The component-version report (no answer): the record at bytes 102 to 249 of the message, its
// build text chosen by the sender.
Bytes version_report(const std::string& build) {
  Bytes body(250 - 56, 0);
  const size_t rec = 102 - 56;
  body[rec] = 0x11;  // magic
  body[rec + 4] = 1;  // major
  std::memcpy(body.data() + rec + 17, build.data(), std::min<size_t>(build.size(), 127));
  return app_message('V', 170, 0, 1, body);
}

// A process in the account `uid` (no change when the test does not run as root).
bool become(uid_t uid) {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

// Children, child i in the account uids[i], each with a connection on which it sent `each` of
// `reasons` refused requests (the first `reasons` of kManyReasons) and that it keeps open until the
// set is released.
class Holders {
 public:
  Holders(const std::vector<uid_t>& uids, size_t reasons, int each) {
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    for (uid_t uid : uids) {
      const pid_t pid = fork();
      if (pid < 0) break;
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready_[0]);
        close(release_[1]);
        if (!become(uid)) _exit(2);
        char ok = 'y';
        RawApp a(test_daemon_id());
        for (size_t r = 0; r < reasons; ++r)
          for (int i = 0; i < each; ++i)
            if (!refused(a, kManyReasons[r](static_cast<uint32_t>(i + 1)))) ok = 'n';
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
      if (poll(&p, 1, static_cast<int>(kHangGuard.count())) <= 0 || read(ready_[0], &c, 1) != 1) break;
      ready += c == 'y';
    }
  }
  ~Holders() {
    for (int& fd : ready_)
      if (fd >= 0) close(fd);
    if (release_[1] >= 0) close(release_[1]);
    for (pid_t pid : pids_) {
      int wst = 0;
      (void)waitpid(pid, &wst, 0);
    }
  }
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;
  int ready = 0;

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

// A process in the account `uid` that sends `n` refusals of `m` on a connection (a Unix one, or TCP
// to `tcp_port`) and ends; true when all were answered.
bool gone_process(uid_t uid, int n, const std::function<Bytes(uint32_t)>& m, int tcp_port = 0) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!become(uid)) _exit(2);
    std::optional<RawApp> a;
    if (tcp_port != 0)
      a.emplace(RawApp::Tcp{tcp_port});
    else
      a.emplace(test_daemon_id());
    for (int i = 0; i < n; ++i)
      if (!refused(*a, m(100 + static_cast<uint32_t>(i)))) _exit(1);
    _exit(0);
  }
  int wst = 0;
  return waitpid(pid, &wst, 0) == pid && WIFEXITED(wst) && WEXITSTATUS(wst) == 0;
}

// Accepted requests of one round, sent on `a`; false when one was not answered as expected.
struct Plain {
  const char* name;
  const char* line;  // a line the round writes
  bool (*round)(RawApp& a, uint32_t i);
};

// An application set up, a session opened and closed, the application finalized: no log-in.
bool app_cycle(RawApp& a, uint32_t i) {
  const uint32_t app = a.app_init();
  if (app == 0xFFFFFFFFu) return false;
  const uint32_t sess = be32_at(a.ask(app_message('V', 36, app, 2 + i, open_session_body())), 56 + 16);
  if (sess == 0xFFFFFFFFu) return false;
  const Bytes closed = a.ask(app_message('V', 38, sess, 3 + i, Bytes(16, 0)));
  const Bytes done = a.ask(app_message('V', 147, app, 4 + i, Bytes(16, 0)));
  return closed.size() >= 56 && done.size() >= 56 && le32_at(closed, 0) == 0 && le32_at(done, 0) == 0;
}

// A component-version report, then a refused request on the same connection: its answer comes
// after the report was handled.
bool version_round(RawApp& a, uint32_t i) {
  std::string build = "build-" + std::to_string(i);
  build.resize(120, 'x');
  return a.put(version_report(build)) && refused(a, app_message('a', 0, 0, i, {}));
}

// A log-in with a name nobody has, on the connection's own application and session (set up in
// the first round): the cluster is not logged in, so each goes to a server and is answered there.
bool bad_login(RawApp& a, uint32_t i) {
  static uint32_t sess = 0xFFFFFFFFu;
  if (i == 0) {
    const uint32_t app = a.app_init();
    sess = be32_at(a.ask(app_message('V', 36, app, 2, open_session_body())), 56 + 16);
  }
  if (sess == 0xFFFFFFFFu) return false;
  const Bytes r = a.ask(app_message('V', 13, sess, 5 + i, login_body(sess, "nobody_here", "wrong-pass")));
  return r.size() >= 56 && le32_at(r, 0) != 0;
}

const Plain kPlain[] = {
    {"BadLogin", "Handling app login request", &bad_login},
    {"AppSetUp", "APP INITIALIZE - New application id", &app_cycle},
    {"OpenSession", "OPEN_SESSION - session index", &app_cycle},
    {"CloseSession", "CLOSE_SESSION - session handle", &app_cycle},
    {"AppShutdown", "App shutdown - [", &app_cycle},
    {"VersionReport", "Received version info from SDK", &version_round},
    {"VersionForwarded", "Sending ZXO version(", &version_round},
};

class DaemonPlainLines : public ::testing::TestWithParam<Plain> {};

}  // namespace

// A fault: requests any local process may send without a log-in write INFO (and ERR) lines per
// request, outside the bounded refusal lines. Setting up an application, opening and closing a
// session and finalizing it writes "APP INITIALIZE - New application id", "OPEN_SESSION - session
// index", "CLOSE_SESSION - session handle" and "App shutdown - [..]" per round; a component-version
// report (no answer) writes "Received version info from SDK: (...-<the sender's text>-...)" and
// one "Sending ZXO version(...) to server" per server, and is sent on to every server; a log-in
// with a name nobody has, while the cluster is not logged in, goes to the servers and writes some
// twenty lines ("Handling app login request", the servers' replies, the error state). Measured at
// the shipped INFO level, 2000 rounds on one connection (plain tree): 2000 lines of each round's
// line (13 is the bound of a reason per account and interval; 6000 of the forwarded version);
// 0.82 MB in 0.25 s for the set-up rounds (some 3.3 MB/s), 1.93 MB in 0.2 s for version reports
// with a 120-byte text (some 9 MB/s), 4.4 MB in 0.66 s for the log-ins (some 6.7 MB/s).
TEST_P(DaemonPlainLines, DISABLED_AcceptedRequestsGrowTheLogBoundedly) {
  Rig s(json{{"log_level", "INFO"}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  const Plain& p = GetParam();
  const size_t before = lines_with(s.d, p.line);
  const size_t bytes_before = s.d.proc->output().size();
  constexpr uint32_t kRounds = 2000;
  RawApp a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  const auto t0 = steady::now();
  uint32_t done = 0;
  for (uint32_t i = 0; i < kRounds; ++i) done += p.round(a, i * 8);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count();
  ASSERT_EQ(done, kRounds) << s.d.proc->output().substr(0, 4000);
  ASSERT_TRUE(marked(s.d, 9));
  const size_t grew = lines_with(s.d, p.line) - before;
  const std::string out = s.d.proc->output();
  EXPECT_LE(grew, kAccountBound) << kRounds << " rounds in " << ms << " ms; the log's end:\n"
                                 << out.substr(out.size() > 1500 ? out.size() - 1500 : 0);
  std::printf("%s: %zu lines for %u rounds in %lld ms, log grew by %zu bytes\n", p.name, grew, kRounds,
              static_cast<long long>(ms), s.d.proc->output().size() - bytes_before);
}

INSTANTIATE_TEST_SUITE_P(Rounds, DaemonPlainLines, ::testing::ValuesIn(kPlain),
                         [](const ::testing::TestParamInfo<Plain>& i) { return std::string(i.param.name); });

// The sender's text in a line stays in that line: a version report whose build text holds a line
// break writes no line of the sender's making.
TEST(DaemonPlainText, ASendersTextCannotWriteALineOfItsOwn) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  const std::string kForged = "FORGED-" + std::to_string(getpid());
  RawApp a(test_daemon_id());
  ASSERT_TRUE(a.put(version_report("x\n" + kForged + " App 7 logged in\n")));
  ASSERT_TRUE(refused(a, app_message('a', 0, 0, 2, {})));
  ASSERT_TRUE(marked(s.d, 3));
  const std::string out = s.d.proc->output();
  EXPECT_EQ(out.find("\n" + kForged), std::string::npos) << "a line begins with the sender's text";
}

// Connections to the TCP listener: a process of another account that floods refusals there
// does not hide a new process's first refusal (a peer on TCP is known by its process as on the
// Unix socket, or counted by connection with an account of its own share).
TEST(DaemonRefusalTcp, ATcpPeerCannotHideAnotherTcpPeersFirstRefusal) {
  Rig s(json::object(), false);
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  ASSERT_GT(s.d.tcp_port, 0);
  ASSERT_TRUE(gone_process(65534, 40, unknown_operation, s.d.tcp_port)) << s.d.proc->output();
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, kLine, true) >= 3; })) << s.d.proc->output();
  const size_t attacker = lines_with(s.d, kLine, true);
  RawApp victim(RawApp::Tcp{s.d.tcp_port});
  ASSERT_TRUE(refused(victim, unknown_operation(9)));
  RawApp m(RawApp::Tcp{s.d.tcp_port});
  const size_t marks = lines_with(s.d, kMarker);
  ASSERT_TRUE(refused(m, short_set_up(10)));
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, kMarker) > marks; })) << s.d.proc->output();
  EXPECT_EQ(lines_with(s.d, kLine, true), attacker + 1)
      << "attacker's 40 refusals over TCP gave " << attacker << " lines in full; the victim's first refusal";
}

// A fault (root only: needs many accounts): 64 accounts each with a connection open after one
// refusal hold every place of the account table; a 65th account spends the 12 lines in full of
// the one shared count of the accounts past the bound. A victim account new to the daemon then
// has its first refusal only counted, and the count line names the last refusal's text, not the
// victim's. Measured: 64 holders and five processes of a 65th account (15 refusals, 12 in full), the victim's first refusal adds
// 0 lines in full (1 expected). Holding the table takes 64 local accounts, each with one
// connection, and keeps out every account that comes after them.
TEST(DaemonRefusalAccounts, DISABLED_SixtyFiveAccountsHideANewAccountsFirstRefusal) {
  if (geteuid() != 0) GTEST_SKIP() << "the host lacks root for the test: it needs 65 accounts";
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  std::vector<uid_t> uids;
  for (uid_t u = 0; u < 64; ++u) uids.push_back(41000 + u);
  Holders held(uids, 1, 1);
  ASSERT_EQ(held.ready, 64) << s.d.proc->output();
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, kLine, true) >= 64; })) << s.d.proc->output();
  // Five processes of the 65th account, three refusals each (a process's first three in full).
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(gone_process(41064, 3, unknown_operation)) << s.d.proc->output();
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, kLine, true) >= 64 + 12; })) << s.d.proc->output();
  const size_t before = lines_with(s.d, kLine, true);
  ASSERT_TRUE(gone_process(41100, 1, unknown_operation)) << s.d.proc->output();
  ASSERT_TRUE(marked(s.d, 5)) << s.d.proc->output();
  EXPECT_EQ(lines_with(s.d, kLine, true), before + 1) << "the new account's first refusal is not in the log";
}

// A quiet account writes nothing: after one count line for a flood, further intervals with no
// refusal write no more count lines (nor lines in full).
TEST(DaemonRefusalQuiet, QuietIntervalsWriteNoCountLines) {
  Rig s(json{{"refusal_log_interval_ms", 300}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  ASSERT_TRUE(gone_process(65534, 50, unknown_operation)) << s.d.proc->output();
  // The count is written by the periodic work or the next refusal after the interval.
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, kCounted + kLine) >= 1; })) << s.d.proc->output();
  const size_t total = lines_with(s.d, kLine);
  // Nothing to wait for: what matters is that no line comes in several intervals and periodic runs.
  EXPECT_FALSE(wait_for([&] { return lines_with(s.d, kLine) > total; }, std::chrono::milliseconds(3000)))
      << s.d.proc->output().substr(0, 4000);
  EXPECT_EQ(lines_with(s.d, kCounted + kLine), 1u);
}

// Bursts at an interval's edge: the account's lines in full are counted per interval from its
// first refusal of the reason, so a burst at the end of one interval and one at the start of the
// next write up to twice the lines in full in much less than an interval, and no more: each
// interval holds its bound.
TEST(DaemonRefusalInterval, BurstsAtAnIntervalsEdgeStayWithinTwoIntervalsLines) {
  constexpr int kIntervalMs = 1500;
  Rig s(json{{"refusal_log_interval_ms", kIntervalMs}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  const auto t0 = steady::now();
  ASSERT_TRUE(gone_process(65534, 1, unknown_operation));
  // The end of the first interval, by the clock: the attack is the timing.
  while (steady::now() - t0 < std::chrono::milliseconds(kIntervalMs - 300))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const size_t base = lines_with(s.d, kLine, true);
  const auto t1 = steady::now();
  int processes = 0;
  // Fresh processes of the account, three refusals each, until the next interval has spent its
  // lines in full too (for at most three intervals).
  while (steady::now() - t1 < std::chrono::milliseconds(3 * kIntervalMs) &&
         lines_with(s.d, kLine, true) < base + 11 + 12) {
    ASSERT_TRUE(gone_process(65534, 3, unknown_operation));
    ++processes;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t1).count();
  ASSERT_TRUE(marked(s.d, 4));
  const size_t burst = lines_with(s.d, kLine, true) - base;
  std::printf("edge burst: %zu lines in full in %lld ms (interval %d ms), %d processes\n", burst,
              static_cast<long long>(ms), kIntervalMs, processes);
  EXPECT_LE(burst, 11u + 12u) << "lines in full across the edge in " << ms << " ms";
}

// The cost of full tables: 256 processes of 64 accounts, each with a place in the requester table
// and twelve reasons, so that every refusal's walk under the one lock goes over 256 x 12
// requester reasons and 64 x 12 account reasons. One process's refusals are measured against an
// empty table.
TEST(DaemonRefusalCost, FullTablesOfManyReasonsSlowRefusalsLittle) {
  if (geteuid() != 0) GTEST_SKIP() << "the host lacks root for the test: it needs 64 accounts";
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  constexpr int kRequests = 2000;
  const auto rate = [&](uint32_t base) {
    RawApp a(test_daemon_id());
    const auto t = steady::now();
    int n = 0;
    for (int i = 0; i < kRequests; ++i) n += refused(a, unknown_operation(base + static_cast<uint32_t>(i)));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - t).count();
    return n == kRequests ? static_cast<double>(us) / kRequests : -1.0;
  };
  const double empty = rate(1000);
  ASSERT_GT(empty, 0.0);
  std::vector<uid_t> uids;
  for (int i = 0; i < 256; ++i) uids.push_back(static_cast<uid_t>(42000 + i % 64));
  Holders held(uids, std::size(kManyReasons), 1);
  ASSERT_EQ(held.ready, 256) << s.d.proc->output().substr(0, 4000);
  const double full = rate(10000);
  ASSERT_GT(full, 0.0);
  std::printf("us per refusal: tables empty %.1f, full (256 x %zu, 64 accounts) %.1f\n", empty,
              std::size(kManyReasons), full);
  EXPECT_LT(full, empty * 3 + 50) << "us per refusal: tables empty " << empty << ", full " << full;
}
