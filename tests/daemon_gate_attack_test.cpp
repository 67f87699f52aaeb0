// The creation gate against another local account (nobody, when the tests run as root) on a
// three-node hsm_sim cluster with two workers: requests naming numbers the daemon does not know
// must never run on a server after another application's creation there, whatever happens to the
// connections that carry them; and another account's creations and floods must neither refuse
// nor hold back a process's requests on its token keys. Requests are built by the client
// library's daemon build (handed back packed) and sent on raw application connections.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "daemon_app_support.h"
#include "daemon_gate_fixture.h"
#include "orv/bytes.h"
#include "test_support.h"
#include "vorlin/vorlin_daemon_send.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_sym.h"

namespace {

using namespace qyvtest;
using namespace gate_fixture;

// How many requests the daemon has kept waiting for key creations so far (its log says so).
size_t waited(const Daemon& d) { return occurrences(d.proc->output(), "waits for key creations"); }

// In a hostile process: its end of the pipe the parent closes to let it stop.
int g_stay_fd = -1;

// A process of another account: logs in, runs `f` with its application and the pipe's write end
// to the parent (it writes what it has to tell there), and stays until the parent closes `stay`'s
// write end.
struct Hostile {
  Hostile(const std::function<bool(App&, int)>& f) {
    if (pipe(to_parent) != 0 || pipe(stay) != 0) return;
    pid = fork();
    if (pid != 0) {
      close(to_parent[1]);
      close(stay[0]);
      return;
    }
    close(to_parent[0]);
    close(stay[1]);
    g_stay_fd = stay[0];
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(2);
    App a(test_daemon_id());
    if (!a.ok() || a.login(20).code != 0) _exit(3);
    if (!f(a, to_parent[1])) _exit(4);
    close(to_parent[1]);
    char c = 0;
    while (read(stay[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  ~Hostile() { (void)end(); }
  template <class T>
  bool read_value(T* v) {
    return read(to_parent[0], v, sizeof *v) == static_cast<ssize_t>(sizeof *v);
  }
  // Lets the process end; its exit status (-1 when it did not exit).
  int end() {
    if (pid <= 0) return -1;
    if (stay[1] >= 0) close(stay[1]);
    close(to_parent[0]);
    int wst = 0;
    const pid_t p = waitpid(pid, &wst, 0);
    pid = -1;
    return p > 0 && WIFEXITED(wst) ? WEXITSTATUS(wst) : -1;
  }
  pid_t pid = -1;
  int to_parent[2] = {-1, -1};
  int stay[2] = {-1, -1};
};

// Commands a node ran that looked up one of `numbers` and succeeded.
std::vector<json> successful_uses(const Cluster& c, const std::set<uint32_t>& numbers) {
  std::vector<json> out;
  for (int node = 0; node < 3; ++node)
    for (const auto& e : c.trace(node, {{"e2e_msg", 2}, {"data", false}})) {
      if (e.value("status", 1u) != 0) continue;
      for (const auto& k : e.value("keys", json::array()))
        if (numbers.contains(number_of_handle(k.get<uint64_t>()))) out.push_back(e);
    }
  return out;
}

}  // namespace

// The window a connection that closes leaves: another account's process keeps requests on its own
// token key in flight, and each server holds the connection its first such request came on (read,
// not yet run, as a busy server thread does); beside them it names the numbers the next keys get.
// The daemon's management connections then drop (a network fault) and the daemon makes the
// servers anew: the requests it had written are answered as failed, although the servers still
// hold them. A victim then makes session keys; once the held connections go on, the servers run
// what they had read, under the session handles those requests carry. None of it may use a
// victim's key, and none may run in a session the daemon has on the server after the loss (where
// the keys made since are): the servers end the closed connections' sessions, so what they read
// there fails. With `keep_sessions` the servers keep a closed connection's sessions (as a server
// does that keeps them while its client comes back): what they read runs in those, beside the
// keys made before the loss only.
namespace {

// How the daemon comes to lose the servers that hold the requests.
enum class loss {
  network,    // their management connections drop
  keepalive,  // the held connections answer no keep-alive: the daemon gives the servers up itself
};

void requests_read_before_the_daemon_lost_the_server(bool keep, int workers, loss how) {
  json conf = {{"client", {{"workers", workers}}}};
  if (how == loss::keepalive) {
    conf["client"]["worker_keepalive_interval_ms"] = 200;
    conf["client"]["worker_keepalive_timeout_ms"] = 1000;
  }
  Rig s(conf);
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  ASSERT_EQ(s.cluster.control({{"cmd", "keep_sessions"}, {"on", keep}})["ok"], true);
  for (int node = 0; node < 3; ++node)
    ASSERT_EQ(s.cluster.control({{"cmd", "fault"}, {"node", node}, {"msg_type", 87}, {"action", "hold"}, {"count", 1}})["ok"],
              true);
  constexpr uint32_t kNumbers = 8, kRepeats = 3;
  // Each number named kRepeats times, each beside a use of the process's own token key.
  constexpr uint32_t kRequests = 2 * kNumbers * kRepeats;
  Hostile h([&](App& a, int out) {
    const Answer own = two_way_aes_key(a, 21, true);
    if (own.status != 0) return false;
    const uint32_t next = number_of_handle(own.handle) + 1;
    Bytes all;
    for (uint32_t n = 0; n < kNumbers; ++n)
      for (uint32_t r = 0; r < kRepeats; ++r) {
        const uint32_t id = 100 + 2 * (n * kRepeats + r);
        const Bytes t = aes_ecb_request(a, id, own.handle);
        const Bytes m = aes_ecb_request(a, id + 1, handle_of_number(next + n));
        all.insert(all.end(), t.begin(), t.end());
        all.insert(all.end(), m.begin(), m.end());
      }
    if (!a.raw.put(all) || write(out, &next, sizeof next) != sizeof next ||
        write(out, &own.handle, sizeof own.handle) != sizeof own.handle)
      return false;
    // Every request is answered (failed, once the daemon has lost its servers).
    for (uint32_t i = 0; i < kRequests; ++i) {
      const Bytes r = a.raw.receive(kHangGuard);
      const uint32_t st = r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu;
      if (write(out, &st, sizeof st) != sizeof st) return false;
    }
    return true;
  });
  uint32_t next = 0;
  uint64_t token = 0;
  ASSERT_TRUE(h.read_value(&next) && h.read_value(&token));
  ASSERT_TRUE(wait_for([&] {
    for (int node = 0; node < 3; ++node)
      if (s.cluster.trace_count(node, {{"event", "hold"}}) < 1) return false;
    return true;
  })) << s.d.proc->output();
  // The daemon makes every server anew.
  clear_traces(s.cluster);
  if (how == loss::network) {
    ASSERT_GE(s.cluster.control({{"cmd", "close_management"}})["closed"].get<int>(), 3);
  }
  // Every request is answered as failed once the daemon has given up their servers.
  std::vector<uint32_t> statuses;
  for (uint32_t i = 0; i < kRequests; ++i) {
    uint32_t st = 0;
    ASSERT_TRUE(h.read_value(&st)) << s.d.proc->output();
    statuses.push_back(st);
  }
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_NE(statuses[i], 0u) << "request " << i;
  if (how == loss::keepalive) {
    EXPECT_GE(occurrences(s.d.proc->output(), "Worker connection"), 1u);
  }
  ASSERT_TRUE(wait_for([&] { return s.all_paths_ready(); })) << s.d.proc->output();
  // The victim's session keys: the numbers the other process named.
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_TRUE(wait_for([&] { return victim.login(11).code == 0; })) << s.d.proc->output();
  std::set<uint32_t> made;
  for (uint32_t i = 0; i < 6; ++i) {
    const Answer k = two_way_aes_key(victim, 30 + i, false);
    ASSERT_EQ(k.status, 0u) << s.d.proc->output();
    made.insert(number_of_handle(k.handle));
  }
  std::set<uint32_t> named;
  for (uint32_t n = 0; n < kNumbers; ++n) named.insert(next + n);
  std::set<uint32_t> victim_named;
  for (uint32_t n : made)
    if (named.contains(n)) victim_named.insert(n);
  ASSERT_FALSE(victim_named.empty()) << "the victim's keys got none of the numbers named";
  // The held connections go on: what the servers had read runs now, and then they see the close.
  clear_traces(s.cluster);
  EXPECT_GE(s.cluster.control({{"cmd", "release"}})["released"].get<int>(), 3);
  ASSERT_TRUE(wait_for([&] {
    size_t n = 0;
    for (int node = 0; node < 3; ++node) n += s.cluster.trace_count(node, {{"event", "close"}});
    return n >= 3;
  })) << s.d.proc->output();
  const std::vector<json> uses = successful_uses(s.cluster, victim_named);
  for (const json& e : uses) ADD_FAILURE() << "a request of the other process used a victim's key: " << e.dump();
  EXPECT_TRUE(uses.empty());
  // What ran of the requests read before the loss ran in no session the daemon has now.
  const std::vector<json> ran = successful_uses(s.cluster, {number_of_handle(token)});
  if (!keep)
    for (const json& e : ran)
      ADD_FAILURE() << "a request read before the loss ran in a session the daemon has after it: " << e.dump();
  EXPECT_TRUE(keep || ran.empty());
  EXPECT_EQ(h.end(), 0);
}

}  // namespace

// The servers end the closed connections' sessions and number the next application as they did
// the last: a daemon that took it again would get the same session handles, and the requests read
// before the close would run after the victim's creations under them (they did, on every node,
// naming the victim's numbers, when the daemon forwarded numbers it did not know).
TEST(DaemonGateClosedConnection, RequestsReadBeforeTheDaemonLostTheServerUseNoKeyMadeAfter) {
  requests_read_before_the_daemon_lost_the_server(false, 2, loss::network);
}

TEST(DaemonGateClosedConnection, RequestsReadBeforeTheDaemonLostTheServerUseNoKeyMadeAfterFourWorkers) {
  requests_read_before_the_daemon_lost_the_server(false, 4, loss::network);
}

// No network fault at all: a server thread busy past the workers' keep-alive time-out (held here;
// a run of slow generations queued ahead of the requests on the same connection does the same)
// makes the daemon give the server up and log in again.
TEST(DaemonGateClosedConnection, RequestsReadBeforeAKeepAliveTimeOutUseNoKeyMadeAfter) {
  requests_read_before_the_daemon_lost_the_server(false, 2, loss::keepalive);
}

// The servers keep the closed connections' sessions: the daemon's new login is another session.
TEST(DaemonGateClosedConnection, RequestsReadBeforeTheDaemonLostTheServerUseNoKeyMadeAfterSessionsKept) {
  requests_read_before_the_daemon_lost_the_server(true, 2, loss::network);
}

namespace {

// A process's token key, used while another account's creations are outstanding on every server
// (their answers held back, as slow key-pair generations are): `pipelined` encryptions on one
// connection. What each got: its status, or none while it still waits; and how many of them the
// daemon kept waiting for creations.
struct TokenUse {
  std::map<uint32_t, uint32_t> statuses;
  size_t waited = 0;
};

TokenUse token_key_beside_creations(Rig& s, App& user, uint64_t token, uint32_t pipelined) {
  TokenUse out;
  for (int node = 0; node < 3; ++node) s.fault(node, 23, {{"action", "defer"}});
  Hostile creator([](App& a, int) {
    Bytes all;
    for (uint32_t i = 0; i < 9; ++i) {
      const Bytes m = aes_key_request(a, 30 + i, false);
      all.insert(all.end(), m.begin(), m.end());
    }
    return a.raw.put(all);
  });
  EXPECT_TRUE(wait_for([&] {
    for (int node = 0; node < 3; ++node)
      if (commands(s.cluster, node, 23) < 1) return false;
    return true;
  })) << s.d.proc->output();
  const size_t before = waited(s.d);
  Bytes all;
  for (uint32_t i = 0; i < pipelined; ++i) {
    const Bytes m = aes_ecb_request(user, 1000 + i, token);
    all.insert(all.end(), m.begin(), m.end());
  }
  EXPECT_TRUE(user.raw.put(all));
  // Every request is answered, or the daemon keeps the rest waiting.
  (void)wait_for([&] {
    for (Bytes r = user.raw.receive(std::chrono::milliseconds(0)); !r.empty();
         r = user.raw.receive(std::chrono::milliseconds(0)))
      out.statuses[le32_at(r, 4)] = le32_at(r, 0);
    return out.statuses.size() + (waited(s.d) - before) >= pipelined;
  });
  out.waited = waited(s.d) - before;
  // The creations are answered: whatever waited goes on.
  (void)s.cluster.control({{"cmd", "clear_faults"}});
  (void)s.cluster.control({{"cmd", "release"}});
  EXPECT_TRUE(wait_for([&] {
    for (Bytes r = user.raw.receive(std::chrono::milliseconds(0)); !r.empty();
         r = user.raw.receive(std::chrono::milliseconds(0)))
      if (!out.statuses.contains(le32_at(r, 4))) out.statuses[le32_at(r, 4)] = le32_at(r, 0) | 0x80000000u;
    return out.statuses.size() >= pipelined;
  })) << s.d.proc->output();
  EXPECT_EQ(creator.end(), 0);
  return out;
}

}  // namespace

// A token key the daemon made, used by one process 100 times pipelined while another account's
// creations are outstanding on every server: none waits for them, none is refused.
TEST(DaemonGateTokenKeys, ATokenKeyTheDaemonMadeWaitsForNoCreationOfAnotherAccount) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App user(test_daemon_id());
  ASSERT_TRUE(user.ok());
  ASSERT_EQ(user.login(10).code, 0u) << s.d.proc->output();
  const Answer tk = two_way_aes_key(user, 11, true);
  ASSERT_EQ(tk.status, 0u) << s.d.proc->output();
  ASSERT_EQ(aes_ecb(user, 12, tk.handle), 0u) << s.d.proc->output();
  const TokenUse u = token_key_beside_creations(s, user, tk.handle, 100);
  EXPECT_EQ(u.waited, 0u);
  ASSERT_EQ(u.statuses.size(), 100u);
  for (const auto& [id, st] : u.statuses) EXPECT_EQ(st, 0u) << "request " << id;
}

// The same after a restart of the daemon: the servers keep the token key, but the daemon no
// longer remembers its number as a token object's, so the first request on it names a number the
// daemon does not know on each server. The daemon asks the server, which answers it is a token
// object; neither that nor anything after it waits for another account's creations, and none is
// refused (when such requests waited for the creations, past one process's 64 waiting places they
// were refused as overloaded).
TEST(DaemonGateTokenKeys, ATokenKeyMadeBeforeARestartWaitsForNoCreationOfAnotherAccount) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  uint64_t token = 0;
  {
    App user(test_daemon_id());
    ASSERT_TRUE(user.ok());
    ASSERT_EQ(user.login(10).code, 0u) << s.d.proc->output();
    const Answer tk = two_way_aes_key(user, 11, true);
    ASSERT_EQ(tk.status, 0u) << s.d.proc->output();
    token = tk.handle;
  }
  ASSERT_TRUE(s.restart()) << s.d.proc->output();
  App user(test_daemon_id());
  ASSERT_TRUE(user.ok());
  ASSERT_TRUE(wait_for([&] { return user.login(20).code == 0; })) << s.d.proc->output();
  ASSERT_EQ(aes_ecb(user, 21, token), 0u) << s.d.proc->output();
  const TokenUse u = token_key_beside_creations(s, user, token, 100);
  EXPECT_EQ(u.waited, 0u) << "token-key requests waited for another account's creations";
  ASSERT_EQ(u.statuses.size(), 100u);
  uint32_t refused = 0, late = 0;
  for (const auto& [id, st] : u.statuses) {
    if ((st & 0x7FFFFFFFu) != 0) ++refused;
    if ((st & 0x80000000u) != 0) ++late;
  }
  EXPECT_EQ(refused, 0u) << "token-key requests refused";
  EXPECT_EQ(late, 0u) << "token-key requests answered only after another account's creations";
}

namespace {

// Another account's process keeps `in_flight` encryptions outstanding, naming in turn every number
// of [first, first + window), until the parent closes `stay`; it tells how many it sent and how
// many succeeded (each success is a use of a key not its own: it has none in the window).
struct Guesser {
  static constexpr uint32_t kInFlight = 32;
  Guesser(uint32_t first, uint32_t window)
      : h([first, window](App& a, int out) {
          uint32_t req = 1000, at = 0, sent = 0, outstanding = 0;
          std::vector<uint32_t> used;  // the numbers of the guesses that succeeded
          const auto send_one = [&] {
            ++sent;
            ++outstanding;
            return a.raw.put(aes_ecb_request(a, ++req, handle_of_number(first + at++ % window)));
          };
          // The parent's end of `stay` is read without waiting: the process stops once it is closed.
          for (uint32_t i = 0; i < kInFlight; ++i)
            if (!send_one()) return false;
          bool stop = false;
          while (outstanding > 0) {
            const Bytes r = a.raw.receive(kHangGuard);
            if (r.size() < 56) return false;
            --outstanding;
            if (le32_at(r, 0) == 0) used.push_back(first + (le32_at(r, 4) - 1001) % window);
            if (!stop && poll_closed()) stop = true;
            if (!stop && !send_one()) return false;
          }
          const auto n = static_cast<uint32_t>(used.size());
          if (write(out, &sent, sizeof sent) != sizeof sent || write(out, &n, sizeof n) != sizeof n) return false;
          for (const uint32_t u : used)
            if (write(out, &u, sizeof u) != sizeof u) return false;
          return true;
        }) {}
  // Whether the parent closed its end of the stay pipe.
  static bool poll_closed();
  Hostile h;
};

bool Guesser::poll_closed() {
  pollfd p{g_stay_fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

}  // namespace

// Two processes of another account keep 32 encryptions each in flight on the numbers the next
// keys get, while two victim processes make 150 session keys each, back to back; with two and four
// workers (each a connection per server, flushed by its own thread and read by its own server
// thread). None of the guesses may use a victim's key. (When the daemon forwarded numbers it did
// not know and judged another application's key once before choosing the server, a creation
// answered between that check and the gate's made the number known, and the guess went on as one
// naming a known number: now and then, with four workers 1 or 2 uses in about 10,000 guesses.)
class DaemonGateRace : public ::testing::TestWithParam<int> {};

TEST_P(DaemonGateRace, PipelinedGuessesFromAnotherAccountUseNoNewSessionKey) {
  const int workers = GetParam();
  Rig s(json{{"client", {{"workers", workers}}}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App probe(test_daemon_id());
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe.login(5).code, 0u) << s.d.proc->output();
  const Answer own = two_way_aes_key(probe, 6, false);
  ASSERT_EQ(own.status, 0u) << s.d.proc->output();
  const uint32_t first = number_of_handle(own.handle) + 1;
  constexpr uint32_t kKeys = 150, kWindow = 2 * kKeys + 8;
  std::vector<std::unique_ptr<Guesser>> guessers;
  for (int i = 0; i < 2; ++i) guessers.push_back(std::make_unique<Guesser>(first, kWindow));
  // The victims, in processes of their own (the test's account).
  // They stay (with their keys) until the guessing has ended.
  std::vector<pid_t> victims;
  int made[2], keep[2];
  ASSERT_EQ(pipe(made), 0);
  ASSERT_EQ(pipe(keep), 0);
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(made[0]);
      close(keep[1]);
      for (auto& g : guessers) close(g->h.stay[1]);  // the guessers stop when the parent says so
      App v(test_daemon_id());
      if (!v.ok() || v.login(10).code != 0) _exit(3);
      for (uint32_t k = 0; k < kKeys; ++k) {
        const Answer a = two_way_aes_key(v, 20 + k, false);
        if (a.status != 0) {
          std::fprintf(stderr, "victim's creation %u answered 0x%x\n", k, a.status);
          _exit(4);
        }
        const uint32_t n = number_of_handle(a.handle);
        if (write(made[1], &n, sizeof n) != sizeof n) _exit(5);
      }
      char c = 0;
      while (read(keep[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    victims.push_back(pid);
  }
  close(made[1]);
  close(keep[0]);
  std::set<uint32_t> numbers;
  for (uint32_t n = 0; numbers.size() < 2 * kKeys && read(made[0], &n, sizeof n) == sizeof n;) numbers.insert(n);
  close(made[0]);
  EXPECT_EQ(numbers.size(), size_t{2 * kKeys});
  // Every stay pipe is closed first: a later process holds copies of the earlier ones' ends.
  for (auto& g : guessers) {
    close(g->h.stay[1]);
    g->h.stay[1] = -1;
  }
  uint32_t sent = 0, used = 0;
  std::vector<uint32_t> used_numbers;
  for (auto& g : guessers) {
    uint32_t n = 0, u = 0;
    ASSERT_TRUE(g->h.read_value(&n) && g->h.read_value(&u)) << s.d.proc->output();
    sent += n;
    used += u;
    for (uint32_t i = 0, v = 0; i < u && g->h.read_value(&v); ++i) used_numbers.push_back(v);
  }
  for (auto& g : guessers) EXPECT_EQ(g->h.end(), 0);
  close(keep[1]);
  for (const pid_t pid : victims) {
    int wst = 0;
    EXPECT_EQ(waitpid(pid, &wst, 0), pid);
    EXPECT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0);
  }
  // What the servers ran on the numbers used, in their order: the creation and the guesses.
  for (const uint32_t n : used_numbers) {
    std::string seen;
    for (int node = 0; node < 3; ++node)
      for (const auto& e : s.cluster.trace(node, {{"e2e_msg", 2}, {"data", false}}))
        for (const auto& k : e.value("keys", json::array()))
          if (number_of_handle(k.get<uint64_t>()) == n) {
            const int at = e.value("seq", 0);
            seen += "\n  node " + std::to_string(node) + ": seq " + std::to_string(at) + " conn " +
                    std::to_string(e.value("conn", 0)) + " opcode " + std::to_string(e.value("opcode", 0)) +
                    " status " + std::to_string(e.value("status", 0u));
            // The creations the server ran just before.
            for (const auto& c : s.cluster.trace(node, {{"e2e_msg", 2}, {"opcode", 23}, {"data", false}}))
              if (c.value("seq", 0) < at && c.value("seq", 0) + 12 >= at)
                seen += "\n    creation seq " + std::to_string(c.value("seq", 0)) + " conn " +
                        std::to_string(c.value("conn", 0));
          }
    ADD_FAILURE() << "a guess used number " << n << (numbers.contains(n) ? ", a victim's key" : "") << seen;
  }
  std::printf("%u guesses beside %zu creations\n", sent, numbers.size());
  EXPECT_GT(sent, 2 * Guesser::kInFlight);
  EXPECT_EQ(used, 0u) << "of " << sent << " guesses, " << used << " used a victim's key";
}

INSTANTIATE_TEST_SUITE_P(Workers, DaemonGateRace, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "Workers"; });
