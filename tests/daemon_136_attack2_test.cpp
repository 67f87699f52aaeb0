// Hostile local processes against the bounded refusal lines of qyv_client_daemon on a three-node
// hsm_sim cluster, with the code in hand: many processes one after another, processes that hold
// the requester table, one process's threads, reconnections, fragments and connections closed
// mid-request, a reused process id, refusals written on a thread that names no requester, and
// a full table (its cost is measured in bench/daemon_app_bench.cpp).
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "daemon_app_support.h"
#include "orv/bytes.h"
#include "test_support.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_sym.h"

namespace {

using namespace qyvtest;
using nlohmann::json;

const std::string kUser = "crypto_user";
const std::string kPassword = "cu-pass-1234";

json users_config() {
  return json{{"users", json::array({json{{"name", kUser}, {"password", kPassword}, {"type", "CU"}}})}};
}

struct Rig {
  explicit Rig(const json& client = json::object()) : cluster(dir, 0, users_config()) {
    if (!cluster.alive()) return;
    d = start_daemon(dir, cluster.ports[0], true, client.empty() ? json::object() : json{{"client", client}});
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

// The refusal every local process may send without a log-in (an unknown daemon operation) and the
// text of its line.
const std::string kLine = "Invalid command under APP_DAEMON_MSG";
Bytes unknown_operation(uint32_t id) { return app_message('U', 0, 0, id, {}, 99); }
// A refusal of another reason whose first line is always written for a requester new to it: the
// mark that the lines before it are in the log.
const std::string kMarker = "Invalid input buffer for QD_APP_INITIALIZE";
Bytes short_set_up(uint32_t id) { return app_message('V', 146, 0, id, Bytes(4, 0)); }

// Refusals of four reasons any local process may send without a log-in, and their lines.
struct Reason {
  const char* line;
  Bytes (*request)(uint32_t id);
};
const Reason kReasons[] = {
    {"Invalid command under APP_DAEMON_MSG", &unknown_operation},
    {"Invalid input buffer for QD_APP_INITIALIZE", &short_set_up},
    {"Invalid input buffer for QD_OPEN_SESSION", [](uint32_t id) { return app_message('V', 36, 0, id, Bytes(4, 0)); }},
    // A log-in naming an application that is not the sender's (no password needed).
    {"for QD_LOGIN",
     [](uint32_t id) {
       const uint32_t sess = 4000u << 16 | 1;
       return app_message('V', 13, sess, id, login_body(sess, "nobody", "x"));
     }},
};

const std::string kCounted = "more requests refused: ";

// Lines with `what`: all of them, or only those in full (not a count line).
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
std::string each_reason(const Daemon& d) {
  const std::string out = d.proc->output();
  std::string r;
  for (const Reason& x : kReasons) r += std::string(x.line) + " " + std::to_string(lines_in(out, x.line)) + "; ";
  return r;
}
// Lines of the four reasons together.
size_t reason_lines(const Daemon& d) {
  const std::string out = d.proc->output();
  size_t n = 0;
  for (const Reason& r : kReasons) n += lines_in(out, r.line);
  return n;
}

// A refused request sent and answered.
bool refused(RawApp& a, const Bytes& m) { return a.ask(m).size() >= 56; }

// Sends a marker on a new connection of this process and waits until its line is in the log.
bool marked(const Daemon& d, uint32_t id) {
  const size_t before = lines_with(d, kMarker);
  RawApp m(test_daemon_id());
  return refused(m, short_set_up(id)) && wait_for([&] { return lines_with(d, kMarker) > before; });
}

// The same with a reason none of the cases floods (an unknown message type).
bool typed_mark(const Daemon& d) {
  const std::string kType = "Unsupported message type";
  const size_t before = lines_with(d, kType);
  RawApp m(test_daemon_id());
  return refused(m, app_message('a', 0, 0, 1, {})) && wait_for([&] { return lines_with(d, kType) > before; });
}

// Child processes, each with a connection to the daemon on which it sent one refused request,
// then closed it or kept it open, and that stay until the set is released. As the account nobody
// when the test runs as root (another account).
class Holders {
 public:
  Holders(int n, bool keep_open, bool every_reason = false) {
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid < 0) break;
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready_[0]);
        close(release_[1]);
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        char ok = 'n';
        {
          RawApp a(test_daemon_id());
          if (refused(a, unknown_operation(7))) ok = 'y';
          if (every_reason)
            for (const Reason& r : kReasons)
              if (!refused(a, r.request(8))) ok = 'n';
          if (keep_open) {
            if (write(ready_[1], &ok, 1) != 1) _exit(1);
            char c;
            while (read(release_[0], &c, 1) > 0) {
            }
            _exit(0);
          }
        }
        // Closed: the daemon sees the connection end while the process goes on.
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

// A process that sends `n` refusals of each of the four reasons and ends (as nobody under root); true when
// all were answered.
bool gone_process(int n) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    RawApp a(test_daemon_id());
    for (const Reason& r : kReasons)
      for (int i = 0; i < n; ++i)
        if (!refused(a, r.request(100 + static_cast<uint32_t>(i)))) _exit(1);
    _exit(0);
  }
  int wst = 0;
  return waitpid(pid, &wst, 0) == pid && WIFEXITED(wst) && WEXITSTATUS(wst) == 0;
}

// The first lines of a reason in full, and slack for a count line.
constexpr size_t kBoundedLines = 12;
// Lines in full of one reason an account's processes get in an interval.
constexpr size_t kAccountLines = 12;

}  // namespace

// Was a fault (the bound per interval did not hold for processes made one after another); now an
// account has a bounded number of lines per reason and interval, and one count. Before: every new
// process is told with its first three refusals of each reason in full, and a process that has
// ended is forgotten at once, so one local process that forks children which each send three
// refused requests of each reason and exit grows the log by three lines per reason per child,
// without a log-in and as another account. Measured: 100 children, 4 reasons, 1200 lines within
// one interval (the default 60 s; 0.14 s here, some 8800 lines and 0.9 MB a second; 0.75 s
// under ASan); a single process sending the same gets 12. The log grows with the fork rate times the reasons a child
// can be refused for (a few dozen before any log-in), not by a bounded amount per interval.
TEST(DaemonRefusalForks, ProcessesForkedOneAfterAnotherGrowTheLogBoundedly) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  constexpr int kChildren = 100;
  const auto t0 = std::chrono::steady_clock::now();
  int done = 0;
  for (int i = 0; i < kChildren; ++i) done += gone_process(3);
  ASSERT_EQ(done, kChildren) << s.d.proc->output();
  ASSERT_TRUE(typed_mark(s.d)) << s.d.proc->output();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(reason_lines(s.d), std::size(kReasons) * kBoundedLines)
      << kChildren << " processes one after another, 3 refusals of each of " << std::size(kReasons)
      << " reasons, in " << ms << " ms; lines of each: " << each_reason(s.d);
}

// One process cannot make its refusals new: its threads, each on a connection of its own, share
// its counts; connecting again, sending a refused request a byte at a time, or closing a
// connection in the middle of a request does not tell more in full; and a reason whose numbers
// vary (another message type each time) is one reason.
TEST(DaemonRefusalOneProcess, ThreadsReconnectionsFragmentsAndHalfRequestsShareItsCounts) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  const size_t before = lines_with(s.d, kLine);
  constexpr int kThreads = 8, kEach = 100;
  std::atomic<int> answered{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&answered, t] {
        RawApp a(test_daemon_id());
        for (int i = 0; i < kEach; ++i) answered += refused(a, unknown_operation(static_cast<uint32_t>(t * 1000 + i)));
      });
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(answered.load(), kThreads * kEach);
  int again = 0;
  for (int c = 0; c < 50; ++c) {
    RawApp a(test_daemon_id());
    for (int i = 0; i < 3; ++i) again += refused(a, unknown_operation(static_cast<uint32_t>(i)));
  }
  EXPECT_EQ(again, 150);
  int fragmented = 0;
  for (int c = 0; c < 10; ++c) {
    RawApp a(test_daemon_id());
    const Bytes m = unknown_operation(5);
    bool sent = true;
    for (size_t i = 0; i < m.size() && sent; ++i) sent = a.put(Bytes{m[i]});
    fragmented += sent && a.receive(kHangGuard).size() >= 56;
  }
  EXPECT_EQ(fragmented, 10);
  for (int c = 0; c < 50; ++c) {
    RawApp a(test_daemon_id());
    const Bytes m = app_message('U', 0, 0, 6, Bytes(64, 0), 99);
    EXPECT_TRUE(a.put(m, 56 + 10));
  }
  const std::string kType = "Unsupported message type";
  const size_t types_before = lines_with(s.d, kType);
  int types = 0;
  {
    RawApp a(test_daemon_id());
    for (int i = 0; i < 100; ++i)
      types += refused(a, app_message(static_cast<uint8_t>('a' + i % 20), 0, 0, static_cast<uint32_t>(i), {}));
  }
  ASSERT_TRUE(marked(s.d, 9)) << s.d.proc->output();
  EXPECT_GT(lines_with(s.d, kType), types_before) << "refused as an unknown message type: " << types;
  EXPECT_LE(lines_with(s.d, kType) - types_before, kBoundedLines) << types << " unknown message types";
  const size_t grew = lines_with(s.d, kLine) - before;
  EXPECT_GE(grew, 1u);
  EXPECT_LE(grew, kBoundedLines) << kThreads * kEach + again + fragmented << " refusals of one process";
}

// Was a fault (a new process's first refusals were hidden once the table was held); now a process
// past the table is counted as its account is, told in full while its account's lines allow. Before: 256 processes of
// another account, each keeping one connection open after one refused request (no log-in), hold
// every place; three more use up the first lines of the one count shared past the bound. A new
// process's refusals of that reason are then only counted, with no cause of its own told (the
// count line names the last refusal's text). Measured: 259 holders, the new process's first
// refusal adds 0 lines in full (1 expected). Holding costs the attacker 259 connections of one
// account, well below that account's connection bound.
TEST(DaemonRefusalRequesters, ProcessesHoldingEveryPlaceHideANewProcesssFirstRefusal) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  Holders held(256 + 3, true);
  ASSERT_EQ(held.ready, 256 + 3) << s.d.proc->output();
  ASSERT_TRUE(marked(s.d, 8)) << s.d.proc->output();
  const size_t before = lines_with(s.d, kLine, true);
  RawApp victim(test_daemon_id());
  ASSERT_TRUE(refused(victim, unknown_operation(9)));
  ASSERT_TRUE(marked(s.d, 10)) << s.d.proc->output();
  EXPECT_EQ(lines_with(s.d, kLine, true), before + 1) << "the new process's first refusal is not in the log";
}

// Was a fault (a running process's counts were reset through the table); now a new process takes
// only the place of a closed one of its own account. Before: a process sends its three
// refusals in full (and more, counted) and closes its connection but runs on; 256 processes of
// another account each send one refused request and close their connection, running on. The
// 256th takes the place of the first process (the closed one quiet longest). The first process
// connects again and is a new requester: its next three refusals are told in full again.
// Measured: 3 more lines in full after the reconnection (0 expected); each such round costs the
// attacker 256 processes that need not end, and no log-in.
TEST(DaemonRefusalRequesters, ARunningProcessCannotResetItsCountsThroughOthersClosing) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  {
    RawApp a(test_daemon_id());
    for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(refused(a, unknown_operation(i)));
  }
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, kLine, true) >= 3; })) << s.d.proc->output();
  Holders closed(256, false);
  ASSERT_EQ(closed.ready, 256) << s.d.proc->output();
  // The other account's processes are told in full up to their account's lines of a reason in an
  // interval (as root the test's process is of another account than theirs).
  const size_t others = geteuid() == 0 ? 3 + kAccountLines : kAccountLines;
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, kLine, true) >= others; })) << s.d.proc->output();
  const size_t before = lines_with(s.d, kLine, true);
  {
    RawApp a(test_daemon_id());
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(refused(a, unknown_operation(20 + i)));
  }
  ASSERT_TRUE(marked(s.d, 30)) << s.d.proc->output();
  EXPECT_EQ(lines_with(s.d, kLine, true), before) << "the process's refusals after reconnecting told in full again";
}

namespace {

// A child that signals on `ready` after its step and goes on when `go` is written or closed; the
// step's result is its exit status.
struct Child {
  template <typename F>
  explicit Child(F step) {
    if (pipe(ready_) != 0 || pipe(go_) != 0) return;
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready_[0]);
      close(go_[1]);
      const char ok = step() ? 'y' : 'n';
      if (write(ready_[1], &ok, 1) != 1) _exit(1);
      char c;
      if (read(go_[0], &c, 1) < 0) _exit(1);
      _exit(ok == 'y' ? 0 : 1);
    }
    close(ready_[1]);
    close(go_[0]);
  }
  bool stepped() {
    pollfd p{ready_[0], POLLIN, 0};
    char c = 0;
    return pid > 0 && poll(&p, 1, static_cast<int>(kHangGuard.count())) > 0 && read(ready_[0], &c, 1) == 1 && c == 'y';
  }
  bool end() {
    if (pid <= 0) return false;
    close(go_[1]);
    go_[1] = -1;
    int wst = 0;
    const bool ok = waitpid(pid, &wst, 0) == pid && WIFEXITED(wst) && WEXITSTATUS(wst) == 0;
    pid = -1;
    return ok;
  }
  ~Child() {
    if (pid > 0) (void)end();
    for (int fd : {ready_[0], go_[1]})
      if (fd >= 0) close(fd);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid = -1;

 private:
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
};

// One process id taken by a process that ends at once (vfork: no copy of the test's memory).
__attribute__((noinline)) pid_t spent_id() {
  const pid_t p = vfork();
  if (p == 0) _exit(0);
  if (p > 0) (void)waitpid(p, nullptr, 0);
  return p;
}

int pid_max() {
  FILE* f = fopen("/proc/sys/kernel/pid_max", "re");
  int n = 0;
  if (f != nullptr) {
    if (fscanf(f, "%d", &n) != 1) n = 0;
    fclose(f);
  }
  return n;
}

}  // namespace

// A process that sent its refusals in full, closed its connection and ended (its place kept, no
// connection of it left to tell its end); a new process given the same id is a new requester and
// its first refusal is told in full. Ids are taken by short-lived processes until the kernel
// hands the old one out again.
TEST(DaemonRefusalPidReuse, ANewProcessWithAnOldIdIsToldInFull) {
  const int most = pid_max();
  if (most <= 0 || most > 70000) GTEST_SKIP() << "the host lacks a small pid_max: " << most;
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  const std::string kClosedLine = "Application closed connection";
  const size_t closes = lines_with(s.d, kClosedLine);
  Child old([] {
    RawApp a(test_daemon_id());
    for (uint32_t i = 0; i < 5; ++i)
      if (!refused(a, unknown_operation(i))) return false;
    return true;
  });
  ASSERT_TRUE(old.stepped()) << s.d.proc->output();
  const pid_t reused = old.pid;
  // Its connection's end is handled while it runs: the requester is kept, closed.
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, kClosedLine) > closes; })) << s.d.proc->output();
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, kLine, true) >= 3; })) << s.d.proc->output();
  ASSERT_TRUE(old.end());
  const size_t before = lines_with(s.d, kLine, true);
  // Ids taken until the one before `reused` was the last given, then processes made until one has
  // `reused` (others on the host take ids too: a few tries).
  bool got = false;
  for (int round = 0; round < 4 && !got; ++round) {
    for (int i = 0; i < 2 * most; ++i) {
      const pid_t p = spent_id();
      if (p < 0) break;
      if (p < reused && p >= reused - 32) break;
    }
    for (int i = 0; i < 64 && !got; ++i) {
      Child fresh([reused] {
        if (getpid() != reused) return true;
        RawApp a(test_daemon_id());
        return refused(a, unknown_operation(50));
      });
      if (fresh.pid == reused) {
        ASSERT_TRUE(fresh.stepped()) << s.d.proc->output();
        got = true;
      } else if (fresh.pid > reused) {
        break;
      }
    }
  }
  if (!got) GTEST_SKIP() << "the kernel did not hand out id " << reused << " again in four rounds";
  ASSERT_TRUE(typed_mark(s.d)) << s.d.proc->output();
  EXPECT_EQ(lines_with(s.d, kLine, true), before + 1) << "process " << reused << " again: its first refusal";
}

namespace {

struct LoggedIn {
  LoggedIn() : raw(test_daemon_id()) {
    if (!raw.ok()) return;
    const uint32_t app = raw.app_init();
    session = be32_at(raw.ask(app_message('V', 36, app, 2, open_session_body())), 56 + 16);
    const Bytes r = raw.ask(app_message('V', 13, session, 3, login_body(session, kUser, kPassword)));
    ok = r.size() >= 56 && le32_at(r, 0) == 0;
  }
  // AES-ECB with a key number nobody holds (no session key): the daemon asks a server whether it
  // is a token object and refuses the request when it is not. The status.
  uint32_t unknown_key(uint64_t handle) {
    const uint8_t in[16] = {1, 2, 3};
    uint8_t out[16] = {};
    const Bytes r = raw.ask(packed_request(session, ++req, [&](packet_info* p) {
      return Vqx2EncryptAesECB(session, 0, sizeof in, in, out, handle, nullptr, p);
    }));
    return r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu;
  }
  RawApp raw;
  uint32_t session = 0xFFFFFFFFu;
  uint32_t req = 10;
  bool ok = false;
};

}  // namespace

// Was a fault (a refusal written on a thread that named no requester): a request naming a key
// number the daemon does not know waits for a server's answer whether it is a token object; the
// refusal that follows ("No permission to access key, ret : 0") is written from the connection's
// thread outside the request's handling, and went to the one shared count. A logged-in process of
// another account that sent three spent the first lines in full; every other process's such
// refusals were then only counted (the attacker's 5 refusals gave 3 lines in full, a new victim
// process's refusal 0, 1 expected). The refusal is now its connection's requester's.
TEST(DaemonRefusalNoRequester, TokenQueryRefusalsOfAnotherProcessAreToldInFull) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  const std::string kDenied = "No permission to access key, ret : 0";
  // The victim is logged in first: the user stays logged in while the attacker's application
  // comes and goes.
  LoggedIn victim;
  ASSERT_TRUE(victim.ok) << s.d.proc->output();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    LoggedIn a;
    if (!a.ok) _exit(3);
    for (uint64_t i = 0; i < 5; ++i)
      if (a.unknown_key(0x777 + i) != RET_KEY_ACCESS_DENIED) _exit(4);
    _exit(0);
  }
  int wst = 0;
  ASSERT_EQ(waitpid(pid, &wst, 0), pid);
  ASSERT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0) << WEXITSTATUS(wst) << s.d.proc->output();
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, kDenied, true) >= 3; })) << s.d.proc->output();
  ASSERT_TRUE(marked(s.d, 8)) << s.d.proc->output();
  const size_t before = lines_with(s.d, kDenied, true);
  ASSERT_EQ(victim.unknown_key(0x7FF), static_cast<uint32_t>(RET_KEY_ACCESS_DENIED)) << s.d.proc->output();
  ASSERT_TRUE(marked(s.d, 9)) << s.d.proc->output();
  EXPECT_EQ(lines_with(s.d, kDenied, true), before + 1) << "the victim's first refusal of its key is not in the log";
}

// A full table: 256 processes holding a place each with five reasons. One more process's
// refusals are all answered, and as it finds no place it is counted as its account, which writes
// at most its lines in full. What a refusal costs with the table full and empty is measured in
// bench/daemon_app_bench.cpp (BM_RefusalsTablesFull, BM_RefusalsTablesEmpty).
TEST(DaemonRefusalCost, AFullTableAnswersEveryRefusal) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  Holders held(256, true, true);
  ASSERT_EQ(held.ready, 256) << s.d.proc->output();
  const size_t before = lines_with(s.d, kLine, true);
  constexpr int kRequests = 2000;
  RawApp a(test_daemon_id());
  int n = 0;
  for (int i = 0; i < kRequests; ++i) n += refused(a, unknown_operation(10000 + static_cast<uint32_t>(i)));
  EXPECT_EQ(n, kRequests);
  ASSERT_TRUE(marked(s.d, 11)) << s.d.proc->output();
  EXPECT_LE(lines_with(s.d, kLine, true) - before, 12u) << s.d.proc->output().substr(0, 4000);
}
