// Hostile local processes against the bounded refusal lines of qyv_client_daemon on a three-node
// hsm_sim cluster, a third round with the code in hand: lines an application's accepted requests
// write per request, attacker text in a line, the TCP listener's peers, the account table held by
// many accounts, the count lines of a quiet account, bursts at an interval's edge and full tables
// (their cost is measured in bench/daemon_app_bench.cpp). Intervals are followed through the
// daemon's debug traces of them, not by the clock.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_app_support.h"
#include "orv/bytes.h"
#include "test_support.h"

namespace {

using namespace qyvtest;
using nlohmann::json;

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
  const char* refusal = nullptr;  // the round's refusal, told in full at first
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
    {"BadLogin", "Handling app login request", &bad_login, "Login failed with response code 0x"},
    {"AppSetUp", "APP INITIALIZE - New application id", &app_cycle},
    {"OpenSession", "OPEN_SESSION - session index", &app_cycle},
    {"CloseSession", "CLOSE_SESSION - session handle", &app_cycle},
    {"AppShutdown", "App shutdown - [", &app_cycle},
    {"VersionReport", "Received version info from SDK", &version_round},
    {"VersionForwarded", "Sending ZXO version(", &version_round},
};

class DaemonPlainLines : public ::testing::TestWithParam<Plain> {};

}  // namespace

// Requests any local process may send without a log-in write no line per request at the shipped
// INFO level: setting up an application, opening and closing a session and finalizing it, a
// component-version report (passed on to every server), and a log-in with a name nobody has
// while the cluster is not logged in. Their lines are debug lines, and a failed log-in is a
// refusal: its lines (the servers' answers and traces, the preferred server re-chosen) are
// bounded as refusals are, its first ones told in full. After a first round, 1999 rounds on one
// connection write at most the bound of a reason per account and interval of the round's line,
// and the whole log grows by at most that bound for each of the reasons a round may write (a
// failed log-in writes four: its refusal, the servers' trace, the preferred server given up and
// taken again); measured: none of the round's line and 2 to 5 lines in all. Before, every round
// wrote its lines: 1999 of each round's line (5997 of the forwarded version), some 8000 lines in
// all, and 47963 for the failed log-ins (some 24 each).
TEST_P(DaemonPlainLines, AcceptedRequestsGrowTheLogBoundedly) {
  Rig s(json{{"log_level", "INFO"}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  const Plain& p = GetParam();
  RawApp a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  // The first round: the connection's own lines (its application, its session) are not the
  // flood's.
  ASSERT_TRUE(p.round(a, 0)) << s.d.proc->output().substr(0, 4000);
  ASSERT_TRUE(marked(s.d, 9));
  if (p.refusal != nullptr) {
    EXPECT_GE(lines_with(s.d, p.refusal), 1u) << "the refusal is not in the log";
  }
  const size_t before = lines_with(s.d, p.line);
  const std::string start = s.d.proc->output();
  constexpr uint32_t kRounds = 2000;
  uint32_t done = 0;
  for (uint32_t i = 1; i < kRounds; ++i) done += p.round(a, i * 8);
  ASSERT_EQ(done, kRounds - 1) << s.d.proc->output().substr(0, 4000);
  ASSERT_TRUE(marked(s.d, 10));
  const std::string out = s.d.proc->output();
  ASSERT_GE(out.size(), start.size());
  // The lines the rounds wrote: those before the marker's connection.
  const std::string grown = out.substr(start.size(), out.rfind(kMarker) - start.size());
  const size_t lines = static_cast<size_t>(std::count(grown.begin(), grown.end(), '\n'));
  EXPECT_LE(lines_with(s.d, p.line) - before, kAccountBound) << "the log's end:\n"
                                                              << out.substr(out.size() > 1500 ? out.size() - 1500 : 0);
  EXPECT_LE(lines, 4 * kAccountBound) << kRounds << " rounds wrote:\n" << grown.substr(0, 4000);
  std::printf("%s: %zu lines of the round's, %zu lines in all for %u rounds\n", p.name,
              lines_with(s.d, p.line) - before, lines, kRounds - 1);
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

// Many accounts (root only): 64 accounts each with a connection open after one refusal, and a
// 65th account that spends its 12 lines in full, do not hide the first refusal of an account new
// to the daemon. The account table has room for far more accounts than a host has (an account
// gives its place up only once its intervals have ended), so the new account's first refusal is
// told in full. Before, 64 accounts held every place and the new account's refusal was counted
// in the one shared count of the accounts past the bound.
TEST(DaemonRefusalAccounts, SixtyFiveAccountsHideNoNewAccountsFirstRefusal) {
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

// The account the test's child processes refuse in: nobody's when the test runs as root, else
// the test's own.
uint64_t child_account() { return geteuid() == 0 ? 65534u : getuid(); }

// The daemon's debug traces of its interval work for the children's account.
std::string interval_ended() { return "Refusal interval ended: account " + std::to_string(child_account()) + ","; }
std::string counts_forgotten() { return "Refusal counts forgotten: account " + std::to_string(child_account()) + " "; }

// A quiet account writes nothing: after the count line of a flood, the next interval, in which
// nothing is refused, writes no count line nor line in full, and then the account is forgotten.
// The daemon traces the end of each interval of the account and its being forgotten (debug
// lines, a count line coming just before the trace of its interval's end): the test waits for
// those, not for a time, and however many intervals the flood took, nothing of the reason comes
// after the last interval's end.
TEST(DaemonRefusalQuiet, QuietIntervalsWriteNoCountLines) {
  Rig s(json{{"refusal_log_interval_ms", 300}, {"log_level", "DEBUG"}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  ASSERT_TRUE(gone_process(65534, 50, unknown_operation)) << s.d.proc->output();
  // The count is written when the interval ends: by the periodic work, due then, or by the next
  // refusal; the account is forgotten once a whole interval had nothing.
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, counts_forgotten()) >= 1; })) << s.d.proc->output();
  const std::string out = s.d.proc->output();
  const size_t last_end = out.rfind(interval_ended()), forgotten = out.find(counts_forgotten());
  ASSERT_NE(last_end, std::string::npos) << out.substr(0, 4000);
  ASSERT_LT(last_end, forgotten);
  EXPECT_GE(lines_in(out, kCounted + kLine), 1u) << out.substr(0, 4000);
  EXPECT_EQ(lines_in(out.substr(last_end), kLine), 0u) << "a quiet interval wrote:\n" << out.substr(last_end, 4000);
}

// The lines in full of the children's reason in each of the account's intervals, in order: those
// before each trace of an interval's end, and those after the last.
std::vector<size_t> full_lines_per_interval(const std::string& out) {
  std::vector<size_t> per{0};
  const std::string ended = interval_ended();
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + at, end - at);
    if (line.find(ended) != std::string_view::npos)
      per.push_back(0);
    else if (line.find(kLine) != std::string_view::npos && line.find(kCounted) == std::string_view::npos)
      ++per.back();
    at = end + 1;
  }
  return per;
}

// Bursts at an interval's edge: an account's lines in full are counted per interval from its
// first refusal of the reason, so a burst at the end of one interval and one at the start of the
// next write up to twice the lines in full in much less than an interval, and no more: each
// interval holds its bound. Fresh processes of the account send three refusals each until an
// interval has ended (the daemon traces it, a debug line) and the next one's lines in full are
// spent too; however fast the machine, no interval holds more than its bound.
TEST(DaemonRefusalInterval, BurstsAtAnIntervalsEdgeStayWithinTwoIntervalsLines) {
  Rig s(json{{"refusal_log_interval_ms", 1000}, {"log_level", "DEBUG"}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  constexpr size_t kInFull = 12;
  int processes = 0;
  std::vector<size_t> per;
  // Bounded: at most 400 processes, some 33 intervals' lines in full.
  for (; processes < 400; ++processes) {
    ASSERT_TRUE(gone_process(65534, 3, unknown_operation)) << s.d.proc->output();
    per = full_lines_per_interval(s.d.proc->output());
    if (per.size() >= 2 && per.back() >= kInFull) break;
    // Once an interval's lines are spent, the burst waits for its end.
    if (per.back() >= kInFull) {
      ASSERT_TRUE(wait_for([&] { return full_lines_per_interval(s.d.proc->output()).size() > per.size(); }))
          << s.d.proc->output().substr(0, 4000);
    }
  }
  ASSERT_TRUE(marked(s.d, 4));
  per = full_lines_per_interval(s.d.proc->output());
  ASSERT_GE(per.size(), 2u) << "no interval ended: " << s.d.proc->output().substr(0, 4000);
  for (size_t i = 0; i < per.size(); ++i) EXPECT_LE(per[i], kInFull) << "interval " << i << " of " << per.size();
  // Across the edge: the interval before it and the one after, at most twice the bound.
  EXPECT_LE(per[per.size() - 2] + per.back(), 2 * kInFull);
  std::printf("edge: %zu and %zu lines in full in the intervals before and after it, %d processes\n",
              per[per.size() - 2], per.back(), processes + 1);
}

// Full tables: 256 processes of 64 accounts, each with a place in the requester table and twelve
// reasons, so that every refusal's bookkeeping under the one lock meets 256 x 12 requester
// reasons and 64 x 12 account reasons. One more process's refusals are all answered, and its
// account writes at most its bound of lines in full (the process finds no place: it is counted
// as its account). What a refusal costs with the tables full and empty is measured in
// bench/daemon_app_bench.cpp (BM_RefusalsTablesFull, BM_RefusalsTablesEmpty).
TEST(DaemonRefusalCost, FullTablesOfManyReasonsAnswerEveryRefusal) {
  if (geteuid() != 0) GTEST_SKIP() << "the host lacks root for the test: it needs 64 accounts";
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  std::vector<uid_t> uids;
  for (int i = 0; i < 256; ++i) uids.push_back(static_cast<uid_t>(42000 + i % 64));
  Holders held(uids, std::size(kManyReasons), 1);
  ASSERT_EQ(held.ready, 256) << s.d.proc->output().substr(0, 4000);
  const size_t before = lines_with(s.d, kLine, true);
  constexpr int kRequests = 2000;
  RawApp a(test_daemon_id());
  int n = 0;
  for (int i = 0; i < kRequests; ++i) n += refused(a, unknown_operation(10000 + static_cast<uint32_t>(i)));
  EXPECT_EQ(n, kRequests);
  ASSERT_TRUE(marked(s.d, 5));
  EXPECT_LE(lines_with(s.d, kLine, true) - before, kAccountBound - 1) << s.d.proc->output().substr(0, 4000);
}
