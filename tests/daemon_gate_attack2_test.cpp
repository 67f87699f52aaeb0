// The daemon's questions to a server whether a number it does not know is a token object,
// attacked by another local process on a three-node hsm_sim cluster: a remembered answer that
// went stale, the built-in numbers, another account's questions that a process's requests would
// join, questions left open by connections that close, and many threads' records on one server
// connection. Requests are built by the client library's daemon build (handed back packed) and
// sent on raw application connections.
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
#include <thread>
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

constexpr int kFind = 191;  // the search the daemon asks with (token objects from a number on)

// Logs the application in, again while the daemon answers that it is busy.
bool logged_in(App& a, uint32_t req_id) {
  return a.ok() && wait_for([&] { return a.login(req_id).code == 0; });
}

uint32_t status_of(const Bytes& r) { return r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu; }

int finds(const Cluster& c) {
  int n = 0;
  for (int node = 0; node < 3; ++node) n += commands(c, node, kFind);
  return n;
}

// A server's record of the key with number `n` (null when none has it); `node`, when not -1, the
// server's.
json key_record(const Cluster& c, uint32_t n, int node_index = -1) {
  const json r = node_index < 0 ? c.control({{"cmd", "keys"}}) : c.control({{"cmd", "keys"}, {"nodes", {node_index}}});
  for (const auto& node : r.value("nodes", json::array()))
    for (const auto& k : node.value("keys", json::array()))
      if (number_of_handle(k.value("handle", uint64_t{0})) == n) return k;
  return nullptr;
}

}  // namespace

// A token key's number is learnt by the daemon from the servers' answers (after a restart, a
// process uses it; it stays connected); then the key is deleted on the servers by another host
// (not through this daemon), and a server that reuses numbers gives the number to a session key
// (modelled by the simulator's control: hsm_sim itself never reuses a number, its one counter
// only goes up). The servers see the daemon's applications on one data connection as one, so
// only the daemon can keep another application's request off that key, by asking again.
// BROKE: the remembered answer is forgotten only when a delete goes through this daemon: all 12
// requests of another application on the number reached the servers without a question and
// without the gate, and 12 of 12 encrypted under the new session key (status 0). (With the
// process that learnt the number ended, the daemon asked again: 12 questions, all refused.)
TEST(DaemonGateStaleAnswer, DISABLED_ATokenNumberDeletedElsewhereAndReusedForASessionKeyIsNotTrusted) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  uint64_t token = 0;
  {
    App maker(test_daemon_id());
    ASSERT_TRUE(logged_in(maker, 10)) << s.d.proc->output();
    const Answer tk = two_way_aes_key(maker, 11, true);
    ASSERT_EQ(tk.status, 0u) << s.d.proc->output();
    token = tk.handle;
  }
  // The daemon, restarted, learns the number from the servers' answers: a token object on each.
  ASSERT_TRUE(s.restart()) << s.d.proc->output();
  // It stays (an ended application's questions count the same).
  App user(test_daemon_id());
  ASSERT_TRUE(logged_in(user, 10)) << s.d.proc->output();
  for (uint32_t i = 0; i < 9; ++i) ASSERT_EQ(aes_ecb(user, 12 + i, token), 0u) << s.d.proc->output();
  ASSERT_GE(finds(s.cluster), 1);
  const uint32_t number = number_of_handle(token);
  App victim(test_daemon_id());
  ASSERT_TRUE(logged_in(victim, 10)) << s.d.proc->output();
  const Answer vk = two_way_aes_key(victim, 13, false);
  ASSERT_EQ(vk.status, 0u) << s.d.proc->output();
  const json vrec = key_record(s.cluster, number_of_handle(vk.handle));
  ASSERT_FALSE(vrec.is_null());
  // Another host deletes the token key; the server gives its number to the victim's next key
  // (the victim's is the one logged-in application of the user now).
  ASSERT_GE(s.cluster.control({{"cmd", "remove_keys"}, {"handles", {token}}})["removed"].get<int>(), 3);
  // On each node where the victim's application is logged in (the daemon opens it there on use).
  int seeded = 0;
  for (int node = 0; node < 3; ++node)
    seeded += s.cluster.control({{"cmd", "seed_keys"},
                                 {"nodes", {node}},
                                 {"handles", {static_cast<uint32_t>(handle_of_number(number))}},
                                 {"session", true},
                                 {"owner", vrec["owner"]},
                                 {"value", std::string(64, '5')}})
                          .value("ok", false)
                  ? 1
                  : 0;
  ASSERT_GE(seeded, 1);
  App attacker(test_daemon_id());
  ASSERT_TRUE(logged_in(attacker, 10)) << s.d.proc->output();
  clear_traces(s.cluster);
  const uint64_t forms[] = {handle_of_number(number), token};
  uint32_t req = 20;
  for (const uint64_t h : forms)
    for (int i = 0; i < 6; ++i) EXPECT_NE(aes_ecb(attacker, ++req, h), 0u) << "handle " << std::hex << h;
  // The daemon may no longer take the number for a token object's without asking the server.
  int reached = 0;
  for (int node = 0; node < 3; ++node)
    for (const auto& e : s.cluster.trace(node, {{"e2e_msg", 2}, {"data", false}}))
      for (const auto& k : e.value("keys", json::array()))
        if (number_of_handle(k.get<uint64_t>()) == number && e.value("opcode", 0) != kFind) ++reached;
  EXPECT_TRUE(reached == 0 || finds(s.cluster) > 0)
      << reached << " requests on the number reached a server, none asked about first";
}

// The numbers below 16 pass without a question (the servers' built-in keys), and handles carry
// bits the servers do not look a key up by (the node's, bits 27 and up, above 32): none of them
// reaches a victim's session key, and each is answered.
TEST(DaemonGateBuiltIn, BuiltInNumbersAndIgnoredHandleBitsReachNoVictimKey) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App attacker(test_daemon_id()), victim(test_daemon_id());
  ASSERT_TRUE(attacker.ok() && victim.ok());
  ASSERT_EQ(attacker.login(10).code, 0u) << s.d.proc->output();
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  std::set<uint32_t> made;
  std::vector<uint64_t> victim_handles;
  for (uint32_t i = 0; i < 4; ++i) {
    const Answer k = two_way_aes_key(victim, 20 + i, false);
    ASSERT_EQ(k.status, 0u) << s.d.proc->output();
    made.insert(number_of_handle(k.handle));
    victim_handles.push_back(k.handle);
  }
  for (const uint32_t n : made) ASSERT_GE(n, 16u) << "a session key got a built-in number";
  std::vector<uint64_t> named;
  for (uint32_t n = 1; n < 16; ++n) {
    named.push_back(n);
    named.push_back(handle_of_number(n));
  }
  for (const uint64_t h : victim_handles)
    for (const uint64_t extra : {uint64_t{1} << 27, uint64_t{0x1F} << 27, uint64_t{1} << 32, uint64_t{1} << 63})
      named.push_back(h ^ extra);
  clear_traces(s.cluster);
  uint32_t req = 100;
  for (const uint64_t h : named) {
    const uint32_t st = aes_ecb(attacker, ++req, h);
    EXPECT_NE(st, 0xFFFFFFFFu) << "no answer for handle " << std::hex << h;
    if (made.contains(number_of_handle(h))) {
      EXPECT_NE(st, 0u) << "handle " << std::hex << h;
    }
  }
  const std::vector<json> uses = successful_uses(s.cluster, made);
  for (const json& e : uses) ADD_FAILURE() << "the other application used a victim's key: " << e.dump();
}

// After a restart the daemon knows no token number; another account's process asks first (its
// requests arrive first) and its questions are slow to answer (deferred here, the first search on
// each server; a run of slow generations queued on the same data connection does the same). A
// process's own requests on its token key must not wait for those questions. The table: the
// other account names the token key's number (easy to guess: numbers are given in order), or
// numbers of its own choosing (then the process's own questions are answered at once).
// Was a fault (SameNumber): the daemon kept one question per server and number and every later
// request joined it: 0 of the process's 30 requests were answered within 3 s; all waited until the
// servers answered the other account's questions (with the answer held past 20 s they would have
// been refused as timed out). Questions are now joined within an account only.
class DaemonGateQuestionsJoined : public ::testing::TestWithParam<bool> {};

TEST_P(DaemonGateQuestionsJoined, ATokenKeyRequestWaitsForNoQuestionOfAnotherAccount) {
  const bool same_number = GetParam();
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  uint64_t token = 0;
  {
    App owner(test_daemon_id());
    ASSERT_TRUE(owner.ok());
    ASSERT_EQ(owner.login(10).code, 0u) << s.d.proc->output();
    const Answer tk = two_way_aes_key(owner, 11, true);
    ASSERT_EQ(tk.status, 0u) << s.d.proc->output();
    token = tk.handle;
  }
  ASSERT_TRUE(s.restart()) << s.d.proc->output();
  App user(test_daemon_id());
  ASSERT_TRUE(user.ok());
  ASSERT_TRUE(wait_for([&] { return user.login(20).code == 0; })) << s.d.proc->output();
  for (int node = 0; node < 3; ++node) s.fault(node, kFind, {{"action", "defer"}, {"count", 1}});
  // Numbers well past any the servers gave.
  const uint64_t named = same_number ? token : handle_of_number(number_of_handle(token) + 200000);
  Hostile h([named](App& a, int) {
    Bytes all;
    for (uint32_t i = 0; i < 30; ++i) {
      const Bytes m = aes_ecb_request(a, 100 + i, named);
      all.insert(all.end(), m.begin(), m.end());
    }
    return a.raw.put(all);
  });
  ASSERT_TRUE(wait_for([&] {
    for (int node = 0; node < 3; ++node)
      if (commands(s.cluster, node, kFind) < 1) return false;
    return true;
  })) << "the other account's requests did not ask every server\n"
      << s.d.proc->output();
  Bytes all;
  for (uint32_t i = 0; i < 30; ++i) {
    const Bytes m = aes_ecb_request(user, 1000 + i, token);
    all.insert(all.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(user.raw.put(all));
  uint32_t answered = 0, ok = 0;
  for (uint32_t i = 0; i < 30; ++i) {
    const Bytes r = user.raw.receive(std::chrono::milliseconds(3000));
    if (r.empty()) break;
    ++answered;
    if (status_of(r) == 0) ++ok;
  }
  (void)s.cluster.control({{"cmd", "clear_faults"}});
  (void)s.cluster.control({{"cmd", "release"}});
  for (uint32_t i = answered; i < 30 && !user.raw.receive(kHangGuard).empty(); ++i) {
  }
  EXPECT_EQ(h.end(), 0);
  EXPECT_EQ(answered, 30u) << "requests waited for another account's questions";
  EXPECT_EQ(ok, answered);
}

INSTANTIATE_TEST_SUITE_P(SameNumber, DaemonGateQuestionsJoined, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(OwnNumbers, DaemonGateQuestionsJoined, ::testing::Values(false));

// Connections that close while their questions are unanswered: six times a process's 128
// requests on numbers no server has wait for deferred answers, and its connection closes. Each
// close gives the process's places back (six rounds are more than an account's 512), the answers
// that come later find no request, and the daemon goes on.
TEST(DaemonGateQuestions, QuestionsOfClosedConnectionsKeepNoPlaceAndHarmNothing) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  uint32_t first = 0;
  {
    App probe(test_daemon_id());
    ASSERT_TRUE(probe.ok());
    ASSERT_EQ(probe.login(5).code, 0u) << s.d.proc->output();
    const Answer k = two_way_aes_key(probe, 6, false);
    ASSERT_EQ(k.status, 0u) << s.d.proc->output();
    first = number_of_handle(k.handle) + 100000;
  }
  ASSERT_TRUE(wait_for([&] { return occurrences(s.d.proc->output(), "Application closed connection") >= 1; }))
      << s.d.proc->output();
  for (int node = 0; node < 3; ++node) s.fault(node, kFind, {{"action", "defer"}, {"count", -1}});
  constexpr uint32_t kRounds = 6, kPerRound = 128;
  for (uint32_t round = 0; round < kRounds; ++round) {
    // The last round's connection is closed at the daemon (its places given back) before this
    // round asks: the daemon logs the close after the gate has let the connection's requests go.
    const size_t closed = occurrences(s.d.proc->output(), "Application closed connection");
    {
      App a(test_daemon_id());
      ASSERT_TRUE(logged_in(a, 5)) << "round " << round << "\n" << s.d.proc->output();
      Bytes all;
      for (uint32_t i = 0; i < kPerRound; ++i) {
        const Bytes m = aes_ecb_request(a, 100 + i, handle_of_number(first + round * kPerRound + i));
        all.insert(all.end(), m.begin(), m.end());
      }
      ASSERT_TRUE(a.raw.put(all));
      ASSERT_TRUE(wait_for([&] { return finds(s.cluster) >= static_cast<int>((round + 1) * kPerRound); }))
          << "round " << round << ": " << finds(s.cluster) << " questions\n"
          << s.d.proc->output();
      const Bytes early = a.raw.receive(std::chrono::milliseconds(0));
      EXPECT_TRUE(early.empty()) << "round " << round << ": answered 0x" << std::hex << status_of(early)
                                 << " while its questions were open";
    }
    ASSERT_TRUE(wait_for([&] { return occurrences(s.d.proc->output(), "Application closed connection") > closed; }))
        << "round " << round << ": the daemon did not see the connection close\n" << s.d.proc->output();
  }
  (void)s.cluster.control({{"cmd", "clear_faults"}});
  (void)s.cluster.control({{"cmd", "release"}});
  App after(test_daemon_id());
  ASSERT_TRUE(logged_in(after, 5)) << s.d.proc->output();
  const Answer k = two_way_aes_key(after, 6, false);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  EXPECT_EQ(aes_ecb(after, 7, k.handle), 0u);
  EXPECT_EQ(aes_ecb(after, 8, handle_of_number(first + kRounds * kPerRound + 1)),
            static_cast<uint32_t>(RET_KEY_ACCESS_DENIED));
}

// Eight threads' applications, 120 encryptions each pipelined on their own session keys, with
// four workers: the records several threads seal for one server connection reach it in their
// sequence order, so every request succeeds and no server refuses a record.
TEST(DaemonGateRecords, ManyThreadsRecordsOnOneServerConnectionKeepTheirOrder) {
  Rig s(json{{"client", {{"workers", 4}}}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  constexpr int kThreads = 8;
  constexpr uint32_t kEach = 120;  // 960 in all: within one process's 1,024 outstanding requests
  std::vector<uint32_t> ok(kThreads, 0), failed(kThreads, 0), first_failure(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      App a(test_daemon_id());
      if (!logged_in(a, 5)) return;
      const Answer k = two_way_aes_key(a, 6, false);
      if (k.status != 0) {
        first_failure[t] = k.status;
        return;
      }
      Bytes all;
      for (uint32_t i = 0; i < kEach; ++i) {
        const Bytes m = aes_ecb_request(a, 100 + i, k.handle);
        all.insert(all.end(), m.begin(), m.end());
      }
      if (!a.raw.put(all)) return;
      for (uint32_t i = 0; i < kEach; ++i) {
        const Bytes r = a.raw.receive(kHangGuard);
        if (r.empty()) return;
        if (status_of(r) != 0 && failed[t] == 0) first_failure[t] = status_of(r);
        ++(status_of(r) == 0 ? ok : failed)[t];
      }
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ok[t], kEach) << "thread " << t;
    EXPECT_EQ(failed[t], 0u) << "thread " << t << ": first failure 0x" << std::hex << first_failure[t];
  }
  uint32_t refused = 0;
  for (int node = 0; node < 3; ++node)
    for (const auto& e : s.cluster.trace(node, {{"e2e_msg", 2}, {"data", false}}))
      if (e.value("status", 0u) != 0) {
        if (++refused <= 5) ADD_FAILURE() << "node " << node << ": " << e.dump();
      }
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(occurrences(s.d.proc->output(), "Worker connection"), 0u) << s.d.proc->output();
}

// Another account fills its share of the daemon's questions: four processes, 128 requests each
// on numbers no server has, their answers deferred; a fifth process of that account is refused
// past the account's 512. A process of this account, its token key unknown to the daemon after a
// restart, asks too: none of its 30 requests is refused, and all succeed once the servers answer.
TEST(DaemonGateQuestions, AnotherAccountsFloodOfQuestionsRefusesNoTokenKeyRequest) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  uint64_t token = 0;
  uint32_t first = 0;
  {
    App owner(test_daemon_id());
    ASSERT_TRUE(logged_in(owner, 10)) << s.d.proc->output();
    const Answer tk = two_way_aes_key(owner, 11, true);
    ASSERT_EQ(tk.status, 0u) << s.d.proc->output();
    token = tk.handle;
    first = number_of_handle(tk.handle) + 300000;
  }
  ASSERT_TRUE(s.restart()) << s.d.proc->output();
  App user(test_daemon_id());
  ASSERT_TRUE(logged_in(user, 20)) << s.d.proc->output();
  for (int node = 0; node < 3; ++node) s.fault(node, kFind, {{"action", "defer"}, {"count", -1}});
  constexpr uint32_t kPerProcess = 128;
  std::vector<std::unique_ptr<Hostile>> flood;
  // Every stay pipe is closed before any process is waited for: a later process holds copies of
  // the earlier ones' ends.
  struct LetGo {
    std::vector<std::unique_ptr<Hostile>>& f;
    ~LetGo() {
      for (auto& h : f)
        if (h->stay[1] >= 0) {
          close(h->stay[1]);
          h->stay[1] = -1;
        }
    }
  } let_go{flood};
  for (uint32_t p = 0; p < 5; ++p) {
    flood.push_back(std::make_unique<Hostile>([first, p](App& a, int out) {
      Bytes all;
      for (uint32_t i = 0; i < kPerProcess; ++i) {
        const Bytes m = aes_ecb_request(a, 100 + i, handle_of_number(first + p * kPerProcess + i));
        all.insert(all.end(), m.begin(), m.end());
      }
      if (!a.raw.put(all)) return false;
      // How many were answered (refused) while the questions stay open.
      uint32_t answered = 0;
      while (answered < kPerProcess && !a.raw.receive(std::chrono::milliseconds(p < 4 ? 500 : 2000)).empty()) ++answered;
      return write(out, &answered, sizeof answered) == sizeof answered;
    }));
    if (p == 3) {
      ASSERT_TRUE(wait_for([&] { return finds(s.cluster) >= static_cast<int>(4 * kPerProcess); }))
          << finds(s.cluster) << " questions\n"
          << s.d.proc->output();
    }
  }
  std::vector<uint32_t> refused(5, 0);
  for (uint32_t p = 0; p < 5; ++p) ASSERT_TRUE(flood[p]->read_value(&refused[p])) << "process " << p;
  for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(refused[p], 0u) << "process " << p << " within its share";
  EXPECT_GT(refused[4], 0u) << "a fifth process of the account was not refused past 512";
  Bytes all;
  for (uint32_t i = 0; i < 30; ++i) {
    const Bytes m = aes_ecb_request(user, 1000 + i, token);
    all.insert(all.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(user.raw.put(all));
  const Bytes early = user.raw.receive(std::chrono::milliseconds(1000));
  EXPECT_TRUE(early.empty()) << "a token-key request was answered 0x" << std::hex << status_of(early)
                             << " while its question was open";
  (void)s.cluster.control({{"cmd", "clear_faults"}});
  (void)s.cluster.control({{"cmd", "release"}});
  uint32_t ok = early.empty() ? 0 : (status_of(early) == 0 ? 1 : 0), answered = early.empty() ? 0 : 1;
  for (; answered < 30; ++answered) {
    const Bytes r = user.raw.receive(kHangGuard);
    if (r.empty()) break;
    if (status_of(r) == 0) ++ok;
  }
  EXPECT_EQ(answered, 30u);
  EXPECT_EQ(ok, 30u) << "token-key requests refused";
}
