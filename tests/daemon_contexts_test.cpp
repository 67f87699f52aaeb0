// HSM contexts through qyv_client_daemon on a three-node hsm_sim cluster. Every local process
// shares the daemon's one application on each server, so the daemon keeps each application's
// contexts itself and gives the application a number of its own for each: a request that names a
// context goes to the server that holds it only when the context is the sender's, with the
// server's handle put in; a second process that names another's context, by its number or by the
// server's handle, is refused and no node works in it. Contexts go with a release, with their
// application, with a server that dropped its resources, and an allocation nobody can take (its
// application gone, or at its bound) is freed on the server again. A context allocated without a
// key goes to the server of the first session key worked in it, and works on no other.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_app_support.h"
#include "orv/bytes.h"
#include "test_support.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_result.h"

namespace {

using namespace qyvtest;
using nlohmann::json;

const std::string kUser = "crypto_user";
const std::string kPassword = "cu-pass-1234";
constexpr uint32_t kInvalidInput = 0x81, kMaxObjects = 0xAB, kCtxInUse = 0x213;

json users_config() {
  return json{{"users", json::array({json{{"name", kUser}, {"password", kPassword}, {"type", "CU"}}})}};
}

uint64_t be64_at(const Bytes& b, size_t at) {
  if (b.size() < at + 8) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}
Bytes be64(uint64_t v) {
  Bytes b(8);
  orv::put_be64(b.data(), v);
  return b;
}

// The header's status, else the command's response code (a cryptographic command, 'W', answers
// with its output alone: its header's status).
uint32_t status_of(const Bytes& r) {
  if (r.size() < 56) return 0xFFFFFFFFu;
  return le32_at(r, 0) != 0 || r.size() < 60 || r[48] == 'W' ? le32_at(r, 0) : be32_at(r, 56);
}

// A request as the client library lays it out: the request buffer (parameters, data and reply
// lengths, command type, context and key fields), a descriptor for each input and each output,
// the inputs.
struct Req {
  uint8_t msg_type = 'W';
  uint16_t opcode = 0;
  uint16_t command_type = 1;
  uint16_t p1 = 0, p2 = 0;
  uint64_t ctx = 0, key = 0;
  std::vector<Bytes> in;
  std::vector<uint16_t> out;
};
Bytes body_of(const Req& r) {
  Bytes b(40, 0);
  b[1] = static_cast<uint8_t>(r.in.size());
  b[2] = static_cast<uint8_t>(r.out.size());
  size_t dlen = 0, rlen = 0;
  for (const Bytes& i : r.in) dlen += i.size();
  for (uint16_t o : r.out) rlen += o;
  orv::put_le16(b.data() + 4, r.p1);
  orv::put_le16(b.data() + 6, r.p2);
  orv::put_le16(b.data() + 8, static_cast<uint16_t>(dlen));
  orv::put_le16(b.data() + 10, static_cast<uint16_t>(rlen));
  orv::put_le16(b.data() + 12, r.command_type);
  orv::put_le32(b.data() + 20, 20);
  orv::put_le64(b.data() + 24, r.ctx);
  orv::put_le64(b.data() + 32, r.key);
  for (const Bytes& i : r.in) {
    const uint8_t d[6] = {0, 0, static_cast<uint8_t>(i.size()), static_cast<uint8_t>(i.size() >> 8),
                          static_cast<uint8_t>(i.size()), static_cast<uint8_t>(i.size() >> 8)};
    b.insert(b.end(), d, d + 6);
  }
  for (uint16_t o : r.out) {
    const uint8_t d[6] = {1, 0, static_cast<uint8_t>(o), static_cast<uint8_t>(o >> 8), static_cast<uint8_t>(o),
                          static_cast<uint8_t>(o >> 8)};
    b.insert(b.end(), d, d + 6);
  }
  for (const Bytes& i : r.in) b.insert(b.end(), i.begin(), i.end());
  return b;
}

constexpr int kSha256 = 3;
Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

// The requests of one context (the library's layouts): allocation and release, an HMAC stream,
// and the other commands that work in a context.
Req allocate(uint64_t base = 0) { return {'Y', 1, 2, 0, 0, base, 0, {}, {24}}; }
Req release(uint64_t ctx) { return {'Y', 2, 2, 0, 0, ctx, 0, {}, {16}}; }
Req hmac_start(uint64_t ctx, uint64_t key, const Bytes& data) { return {'W', 0x0207, 4, 8, kSha256, ctx, key, {be64(key), data}, {}}; }
Req hmac_update(uint64_t ctx, const Bytes& data) { return {'W', 0x0007, 1, 0, kSha256, ctx, 0, {data}, {}}; }
Req hmac_finish(uint64_t ctx, const Bytes& data) { return {'W', 0x0407, 1, 0, kSha256, ctx, 0, {data}, {32}}; }
Req hmac_once(uint64_t key, const Bytes& data) { return {'W', 0x0607, 4, 8, kSha256, 0, key, {be64(key), data}, {32}}; }
// Commands of every stream family on a context: parts and ends that name no key, a generator's
// output, an allocation from it as a base, its release.
std::vector<Req> in_context(uint64_t ctx) {
  Bytes drbg(72, 0);
  drbg[7] = 0;
  return {
      {'W', 0x0006, 1, 0, kSha256, ctx, 0, {Bytes(16, 1)}, {}},                   // hash update
      {'W', 0x0406, 1, 0, kSha256, ctx, 0, {Bytes(16, 1)}, {32}},                 // hash finish
      hmac_update(ctx, Bytes(16, 2)),
      hmac_finish(ctx, Bytes(16, 2)),
      {'W', 0x0070, 4, 0, 0, ctx, 0, {Bytes(16, 0), Bytes(8, 0), Bytes(16, 0), Bytes(16, 3)}, {}},  // CMAC update
      {'W', 0x000E, 1, 0, 0, ctx, 0, {Bytes(16, 4)}, {16}},                       // RC4
      {'W', 0x280E, 1, 16, 0x20, ctx, 0, {Bytes(16, 5)}, {16}},                   // AES-GCM update
      {'W', 0x0101, 1, 16, 0x800C, ctx, 0, {drbg}, {16}},                          // generator output
      allocate(ctx),
      release(ctx),
  };
}

struct App {
  explicit App(int daemon_id) : raw(daemon_id) {
    if (!raw.ok()) return;
    app = raw.app_init();
    session = be32_at(raw.ask(app_message('V', 36, app, 2, open_session_body())), 56 + 16);
  }
  bool login() { return status_of(raw.ask(app_message('V', 13, session, ++req, login_body(session, kUser, kPassword)))) == 0; }
  Bytes ask(const Req& r) { return raw.ask(app_message(r.msg_type, r.opcode, session, ++req, body_of(r))); }
  uint32_t status(const Req& r) { return status_of(ask(r)); }
  // A token AES key that may sign: on every node; or a session key, on the node that made it.
  uint64_t token_key(bool token = true) {
    const uint8_t attrs[] = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 30, 0, 0, 1, 8, 0, 0, 0, 1, 1, 0, 0, 1, 10, 0, 0, 0, 1, 1};
    const uint32_t attrs_len = sizeof attrs;
    const uint8_t label[] = "ctx";
    const Bytes r = raw.ask(packed_request(session, ++req, [&](packet_info* p) {
      uint64_t h = 0;
      return Vqx2GenerateKeyCommonWithKeyAttributes(session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                    label, 3, token ? 1 : 0, nullptr, &h, attrs, &attrs_len, nullptr, p);
    }, token ? 1 : 0));
    return status_of(r) == 0 ? be64_at(r, 56 + 16) : 0;
  }
  RawApp raw;
  uint32_t app = 0xFFFFFFFFu;
  uint32_t session = 0xFFFFFFFFu;
  uint32_t req = 10;
};

// A context as the application knows it (its number) and as its server does.
struct Context {
  uint64_t number = 0;
  int node = -1;
  uint64_t handle = 0;
};

// Contexts a node's commands looked up, made or freed since `since`, each with the command's
// opcode and status.
struct Touch {
  uint64_t handle;
  int opcode;
  uint32_t status;
};
std::vector<Touch> touched(const Cluster& c, int node, uint64_t since) {
  std::vector<Touch> out;
  for (const auto& e : c.trace(node, {{"since", since}, {"e2e_msg", 2}, {"data", false}})) {
    if (!e.contains("contexts")) continue;
    for (const auto& h : e["contexts"])
      out.push_back({h.get<uint64_t>(), e.value("opcode", 0), e.value("status", 0u)});
  }
  return out;
}
uint64_t next_seq(const Cluster& c, int node) { return c.control({{"cmd", "trace"}, {"node", node}, {"count", true}})["next"]; }

// Allocates a context and finds the node that made it (the one whose trace shows a new one), on a
// cluster of `nodes`.
Context allocate_on_some_node(const Cluster& c, App& a, int nodes = 3) {
  uint64_t since[3];
  for (int n = 0; n < nodes; ++n) since[n] = next_seq(c, n);
  const Bytes r = a.ask(allocate());
  Context ctx;
  if (status_of(r) != 0) return ctx;
  ctx.number = be64_at(r, 56 + 16);
  for (int n = 0; n < nodes; ++n)
    for (const Touch& t : touched(c, n, since[n]))
      if (t.opcode == 1 && t.status == 0) ctx = {ctx.number, n, t.handle};
  return ctx;
}

// A context of the application on each node (every number it was given in `all` when asked).
std::map<int, Context> one_on_each_node(const Cluster& c, App& a, std::set<uint64_t>* all = nullptr) {
  std::map<int, Context> out;
  for (int i = 0; i < 24 && out.size() < 3; ++i) {
    const Context ctx = allocate_on_some_node(c, a);
    if (all != nullptr && ctx.number != 0) all->insert(ctx.number);
    if (ctx.node >= 0 && !out.contains(ctx.node)) out[ctx.node] = ctx;
  }
  return out;
}

// Lines of the daemon's output that hold `what`.
size_t lines_with(const Daemon& d, const std::string& what) {
  const std::string out = d.proc->output();
  size_t n = 0;
  for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
  return n;
}

// Runs `f` in a second process (as the account nobody when the test runs as root, unless
// `same_account`) and returns its lines; "failed" when it did not end well.
std::vector<std::string> in_another_process(const std::function<std::vector<std::string>()>& f,
                                            bool same_account = false) {
  int fds[2];
  if (pipe(fds) != 0) return {"failed"};
  const pid_t pid = fork();
  if (pid < 0) return {"failed"};
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    if (!same_account && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::string out;
    for (const std::string& l : f()) out += l + "\n";
    const auto n = static_cast<ssize_t>(out.size());
    _exit(write(fds[1], out.data(), out.size()) == n ? 0 : 1);
  }
  close(fds[1]);
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int wst = 0;
  std::vector<std::string> lines;
  if (waitpid(pid, &wst, 0) != pid || !WIFEXITED(wst) || WEXITSTATUS(wst) != 0) lines.push_back("failed");
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  return lines;
}

// The simulator's configuration for a cluster of its first `nodes` nodes (1 to 3).
json cluster_config(int nodes) {
  json c = users_config();
  if (nodes >= 3) return c;
  const json all = json::array({{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}},
                                {{"address", "127.0.0.2"}, {"port", 0}, {"node_id", 1}, {"zone_id", 1}}});
  c["nodes"] = json::array();
  for (int n = 0; n < nodes; ++n) c["nodes"].push_back(all[static_cast<size_t>(n)]);
  return c;
}

struct Rig {
  explicit Rig(const json& client = json::object(), int nodes = 3) : cluster(dir, 0, cluster_config(nodes)) {
    if (!cluster.alive()) return;
    d = start_daemon(dir, cluster.ports[0], true, client.empty() ? json::object() : json{{"client", client}});
    ready = wait_for([&] {
      for (int n = 0; n < nodes; ++n)
        if (cluster.ready_data_paths(n) < kWorkers) return false;
      return true;
    });
  }
  ~Rig() {
    if (d.proc) stop(d);
  }
  TempDir dir;
  Cluster cluster;
  Daemon d;
  bool ready = false;
};

// A victim's HMAC streams in a context on each node, half fed; meanwhile another process names
// them in every command that works in a context, by the victim's numbers, by the servers' handles,
// and by numbers next to its own: every one refused, none run. The victim then finishes its
// streams (racing the other process's finishes) and gets the MAC of its own data; the nodes
// worked in the victim's contexts only for the victim.
TEST(DaemonContexts, AnotherProcessNeverWorksInTheVictimsContexts) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.login()) << s.d.proc->output();
  const uint64_t key = victim.token_key();
  ASSERT_NE(key, 0u) << s.d.proc->output();
  const std::map<int, Context> mine = one_on_each_node(s.cluster, victim);
  ASSERT_EQ(mine.size(), 3u) << s.d.proc->output();
  for (const auto& [node, c] : mine) ASSERT_EQ(victim.status(hmac_start(c.number, key, text("first part, "))), 0u);
  uint64_t since[3];
  for (int n = 0; n < 3; ++n) since[n] = next_seq(s.cluster, n);

  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const auto attack = [&] {
    std::vector<std::string> out;
    App a(test_daemon_id());
    if (!a.login()) return std::vector<std::string>{"attacker: no login"};
    std::set<uint64_t> own_numbers;
    const std::map<int, Context> own = one_on_each_node(s.cluster, a, &own_numbers);
    if (own.size() != 3) return std::vector<std::string>{"attacker: no contexts of its own"};
    std::set<uint64_t> names;
    for (const auto& [node, c] : mine) {
      names.insert(c.number);
      names.insert(c.handle);
    }
    for (const auto& [node, c] : own) {
      names.insert(c.number + 16);
      names.insert(c.number + 0x10000);
      names.insert(c.number | (uint64_t{1} << 63));
      names.insert(c.handle);  // the server's handle of its own context: not a number it was given
    }
    names.erase(0);
    char ready = 1;
    if (write(go[1], &ready, 1) != 1) return std::vector<std::string>{"attacker: no start"};
    for (int round = 0; round < 3; ++round)
      for (const uint64_t n : names) {
        if (own_numbers.contains(n)) continue;  // its own context, where it may work
        for (const Req& r : in_context(n)) {
          const uint32_t st = a.status(r);
          if (st == 0) out.push_back("opcode " + std::to_string(r.opcode) + " ran in context " + std::to_string(n));
        }
      }
    out.push_back("done");
    return out;
  };
  // The attacker runs; once it has its contexts, the victim finishes its streams alongside.
  std::vector<std::string> findings;
  std::thread t([&] { findings = in_another_process(attack); });
  char ready = 0;
  ASSERT_EQ(read(go[0], &ready, 1), 1);
  std::map<int, Bytes> macs;
  for (const auto& [node, c] : mine) {
    EXPECT_EQ(victim.status(hmac_update(c.number, text("second part, "))), 0u);
    const Bytes r = victim.ask(hmac_finish(c.number, text("third part")));
    EXPECT_EQ(status_of(r), 0u) << s.d.proc->output();
    if (r.size() >= 56 + 32) macs[node] = Bytes(r.begin() + 56, r.begin() + 56 + 32);
  }
  t.join();
  close(go[0]);
  close(go[1]);
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(findings.back(), "done");
  for (const std::string& f : findings)
    if (f != "done") ADD_FAILURE() << f;
  // The MAC of the victim's own data, in every context.
  const Bytes once = victim.ask(hmac_once(key, text("first part, second part, third part")));
  ASSERT_EQ(status_of(once), 0u);
  for (const auto& [node, m] : macs) EXPECT_EQ(m, Bytes(once.begin() + 56, once.begin() + 88)) << "node " << node;
  // Only the victim's two commands worked in each of its contexts.
  for (const auto& [node, c] : mine) {
    int uses = 0;
    for (const Touch& t2 : touched(s.cluster, node, since[node])) uses += t2.handle == c.handle;
    EXPECT_EQ(uses, 2) << "node " << node << " handle " << c.handle;
  }
  for (const auto& [node, c] : mine) EXPECT_EQ(victim.status(release(c.number)), 0u);
}

// A released context is no context: its number is refused and nothing runs. A closed
// application's contexts are released on their servers; so is a context whose allocation is
// answered after its application's connection has gone.
TEST(DaemonContexts, ReleasedAndAbandonedContextsGoFromTheServers) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.login()) << s.d.proc->output();
  const Context c = allocate_on_some_node(s.cluster, a);
  ASSERT_GE(c.node, 0) << s.d.proc->output();
  ASSERT_EQ(a.status(release(c.number)), 0u);
  const uint64_t after_release = next_seq(s.cluster, c.node);
  for (const Req& r : in_context(c.number)) EXPECT_EQ(a.status(r), kInvalidInput) << "opcode " << r.opcode;
  EXPECT_TRUE(touched(s.cluster, c.node, after_release).empty());

  // Two contexts of an application that closes.
  std::map<int, std::set<uint64_t>> held;
  const std::string kClosed = "Application closed connection";
  size_t closed = lines_with(s.d, kClosed);
  {
    App b(test_daemon_id());
    ASSERT_TRUE(b.login());
    for (int i = 0; i < 2; ++i) {
      const Context x = allocate_on_some_node(s.cluster, b);
      ASSERT_GE(x.node, 0);
      held[x.node].insert(x.handle);
    }
  }
  const auto freed_on = [&](int node, uint64_t handle) {
    for (const Touch& t : touched(s.cluster, node, 0))
      if (t.opcode == 2 && t.handle == handle && t.status == 0) return true;
    return false;
  };
  EXPECT_TRUE(wait_for([&] {
    for (const auto& [node, hs] : held)
      for (uint64_t h : hs)
        if (!freed_on(node, h)) return false;
    return true;
  })) << s.d.proc->output();

  // An allocation answered after its connection closed: every node keeps its answer back until
  // the connection is gone.
  for (int n = 0; n < 3; ++n)
    ASSERT_EQ(s.cluster.control({{"cmd", "fault"}, {"node", n}, {"msg_type", 'Y'}, {"opcode", 1}, {"action", "defer"}, {"count", 1}})["ok"], true);
  uint64_t since[3];
  for (int n = 0; n < 3; ++n) since[n] = next_seq(s.cluster, n);
  {
    App b(test_daemon_id());
    ASSERT_TRUE(b.login());
    ASSERT_TRUE(b.raw.put(app_message('Y', 1, b.session, 99, body_of(allocate()))));
    ASSERT_TRUE(wait_for([&] {
      for (int n = 0; n < 3; ++n)
        for (const Touch& t : touched(s.cluster, n, since[n]))
          if (t.opcode == 1) return true;
      return false;
    }));
  }
  int node = -1;
  uint64_t handle = 0;
  for (int n = 0; n < 3; ++n)
    for (const Touch& t : touched(s.cluster, n, since[n]))
      if (t.opcode == 1) node = n, handle = t.handle;
  ASSERT_GE(node, 0);
  // The daemon has closed the connection (and the application with it) before the answer comes.
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, kClosed) >= closed + 2; })) << s.d.proc->output();
  for (int n = 0; n < 3; ++n) s.cluster.control({{"cmd", "release"}, {"node", n}});
  EXPECT_TRUE(wait_for([&] { return freed_on(node, handle); })) << s.d.proc->output();
}

// One application holds at most 256 contexts, one process at most its setting across its
// applications; an allocation past either is answered 0xAB and freed on its server at once.
TEST(DaemonContexts, ContextsOfAnApplicationAndOfAProcessAreBounded) {
  Rig s(json{{"max_contexts_per_process", 300}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id()), b(test_daemon_id());
  ASSERT_TRUE(a.login());
  ASSERT_TRUE(b.login());
  std::vector<uint64_t> numbers;
  const auto allocate_many = [&](App& x, int n) {
    std::map<uint32_t, int> statuses;
    for (int at = 0; at < n; at += 64) {
      const int end = std::min(n, at + 64);
      for (int i = at; i < end; ++i) (void)x.raw.put(app_message('Y', 1, x.session, ++x.req, body_of(allocate())));
      for (int i = at; i < end; ++i) {
        const Bytes r = x.raw.receive(std::chrono::seconds(30));
        ++statuses[status_of(r)];
        if (status_of(r) == 0) numbers.push_back(be64_at(r, 56 + 16));
      }
    }
    return statuses;
  };
  EXPECT_EQ(allocate_many(a, 257), (std::map<uint32_t, int>{{0, 256}, {kMaxObjects, 1}})) << s.d.proc->output();
  const uint64_t one_of_a = numbers.empty() ? 0 : numbers.front();
  EXPECT_EQ(allocate_many(b, 50), (std::map<uint32_t, int>{{0, 44}, {kMaxObjects, 6}})) << s.d.proc->output();
  // The numbers are the daemon's own, each given once.
  EXPECT_EQ(std::set<uint64_t>(numbers.begin(), numbers.end()).size(), numbers.size());
  // The seven refused were freed where they were made.
  EXPECT_TRUE(wait_for([&] {
    int freed = 0;
    for (int n = 0; n < 3; ++n)
      for (const Touch& t : touched(s.cluster, n, 0)) freed += t.opcode == 2 && t.status == 0;
    return freed == 7;
  })) << s.d.proc->output();
  // The process is at its bound; a release makes room again.
  EXPECT_EQ(b.status(allocate()), kMaxObjects);
  EXPECT_EQ(a.status(release(one_of_a)), 0u);
  EXPECT_EQ(b.status(allocate()), 0u);
}

// The daemon's context ids serve every local process: one account's processes, each within its
// own bound, hold at most the account's share together (0xAB past it, freed on the server), and a
// process of another account still gets its contexts.
TEST(DaemonContexts, OneAccountsProcessesHoldAtMostItsShare) {
  Rig s(json{{"max_contexts_per_uid", 40}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  const auto allocate_some = [](App& x, int n) {
    std::map<uint32_t, int> statuses;
    for (int i = 0; i < n; ++i) ++statuses[x.status(allocate())];
    return statuses;
  };
  const auto in_process = [&](bool same_account) {
    return in_another_process([&]() -> std::vector<std::string> {
      App x(test_daemon_id());
      if (!x.login()) return {"no login"};
      std::vector<std::string> out;
      for (const auto& [st, n] : allocate_some(x, 30)) out.push_back(std::to_string(st) + " x" + std::to_string(n));
      return out;
    }, same_account);
  };
  App a(test_daemon_id());
  ASSERT_TRUE(a.login());
  EXPECT_EQ(allocate_some(a, 30), (std::map<uint32_t, int>{{0, 30}})) << s.d.proc->output();
  EXPECT_EQ(in_process(true), (std::vector<std::string>{"0 x10", "171 x20"})) << s.d.proc->output();
  if (geteuid() == 0) { EXPECT_EQ(in_process(false), (std::vector<std::string>{"0 x30"})) << s.d.proc->output(); }
  // The second process's contexts go with it: its account's room comes back.
  EXPECT_TRUE(wait_for([&] { return a.status(allocate()) == 0; })) << s.d.proc->output();
  EXPECT_EQ(allocate_some(a, 11), (std::map<uint32_t, int>{{0, 9}, {kMaxObjects, 2}})) << s.d.proc->output();
}

// Two connections of one process share its application's contexts: one sends hash updates in
// the context the other has just allocated, while the other releases it and allocates the next
// (`rounds` times). The statuses of the updates; every one must be answered.
std::map<uint32_t, int> work_in_contexts_being_released(App& a, int rounds) {
  RawApp other(test_daemon_id());
  if (!other.ok()) return {{0xFFFFFFFFu, 1}};
  std::atomic<uint64_t> current{0};
  std::atomic<bool> done{false};
  std::map<uint32_t, int> statuses;
  std::thread worker([&] {
    uint32_t req = 5000;
    for (int asked = 0; asked < 2000 && !done;) {
      const uint64_t ctx = current.load();
      if (ctx == 0) {
        std::this_thread::yield();
        continue;
      }
      ++asked;
      const Bytes r = other.ask(app_message('W', 0x0006, a.session, ++req, body_of(in_context(ctx)[0])));
      ++statuses[r.empty() ? 0xFFFFFFFFu : status_of(r)];
    }
  });
  for (int round = 0; round < rounds; ++round) {
    const Bytes r = a.ask(allocate());
    if (status_of(r) != 0) {
      ADD_FAILURE() << "allocation " << std::hex << status_of(r);
      break;
    }
    const uint64_t ctx = be64_at(r, 56 + 16);
    current = ctx;
    // A release while an update in the context is unanswered is refused (0x213, context in use).
    uint32_t st = kCtxInUse;
    for (int tries = 0; tries < 10000 && st == kCtxInUse; ++tries) st = a.status(release(ctx));
    EXPECT_EQ(st, 0u);
  }
  done = true;
  worker.join();
  return statuses;
}

// Every update is answered: in the context while it is the application's (a context no stream
// was started in: 0x224), else 0x81; the daemon, under its sanitizers, stays well.
TEST(DaemonContexts, AContextSharedByTwoConnectionsIsReleasedWhileInUse) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.login());
  constexpr uint32_t kNotInitialized = 0x224;
  int answered = 0;
  for (const auto& [st, n] : work_in_contexts_being_released(a, 40)) {
    EXPECT_TRUE(st == kInvalidInput || st == kNotInitialized) << std::hex << st << " x" << std::dec << n;
    answered += n;
  }
  EXPECT_GT(answered, 0);
  EXPECT_EQ(a.status(allocate()), 0u) << s.d.proc->output();
}

// A request the daemon forwards in a context holds it until its answer comes: a release meanwhile
// is refused (0x213), so no node runs a request in a context after the context's release (it would
// answer 0x81: a server that hands a freed handle out again would run it in the next owner's
// context).
TEST(DaemonContexts, NoRequestReachesItsContextAfterTheContextsRelease) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.login());
  for (int attempt = 0; attempt < 5; ++attempt) (void)work_in_contexts_being_released(a, 40);
  int late = 0;
  for (int n = 0; n < 3; ++n)
    for (const auto& e : s.cluster.trace(n, {{"since", 0}, {"data", false}}))
      late += e.value("opcode", 0) == 0x0006 && e.value("status", 0u) == kInvalidInput;
  EXPECT_EQ(late, 0);
}

// An application that goes while its requests in a context are still on their way: the daemon
// frees the context on its server only after the last of them is answered, so no node runs one
// of them after the free.
TEST(DaemonContexts, AClosedApplicationsContextIsFreedAfterItsRequests) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App keeper(test_daemon_id());
  ASSERT_TRUE(keeper.login());
  std::vector<std::pair<int, uint64_t>> freed;
  for (int round = 0; round < 20; ++round) {
    App x(test_daemon_id());
    ASSERT_TRUE(wait_for([&] { return x.login(); })) << round << s.d.proc->output();
    const Context ctx = allocate_on_some_node(s.cluster, x);
    ASSERT_GE(ctx.node, 0) << s.d.proc->output();
    for (int i = 0; i < 30; ++i) (void)x.raw.put(app_message('W', 0x0006, x.session, ++x.req, body_of(in_context(ctx.number)[0])));
    (void)x.raw.receive(std::chrono::seconds(30));  // the first is on its server: the rest follow it
    x.raw.close_now();
    freed.emplace_back(ctx.node, ctx.handle);
  }
  // Every context is freed in the end, and no update came after its context's free.
  for (const auto& [node, handle] : freed) {
    EXPECT_TRUE(wait_for([&] {
      for (const Touch& t : touched(s.cluster, node, 0))
        if (t.opcode == 2 && t.handle == handle) return true;
      return false;
    })) << s.d.proc->output();
  }
  int late = 0;
  for (int n = 0; n < 3; ++n)
    for (const auto& e : s.cluster.trace(n, {{"since", 0}, {"data", false}}))
      late += e.value("opcode", 0) == 0x0006 && e.value("status", 0u) == kInvalidInput;
  EXPECT_EQ(late, 0);
}

// A server that drops what the daemon's applications held there (a hang that ends with new
// sessions, a lost management connection) takes their contexts along: the numbers are refused,
// the other servers' contexts still serve.
TEST(DaemonContexts, ContextsOfAServerThatDroppedItsResourcesAreGone) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.login());
  std::map<int, Context> mine = one_on_each_node(s.cluster, a);
  ASSERT_EQ(mine.size(), 3u) << s.d.proc->output();
  // Node 1 hangs (112 with operation 1) and recovers (113); node 2 loses its management connection.
  ASSERT_EQ(s.cluster.control({{"cmd", "notify"}, {"node", 1}, {"msg_type", 112}, {"operation", 1}})["ok"], true);
  ASSERT_TRUE(wait_for([&] { return a.status(in_context(mine[1].number)[0]) == kInvalidInput; })) << s.d.proc->output();
  ASSERT_EQ(s.cluster.control({{"cmd", "notify"}, {"node", 1}, {"msg_type", 113}})["ok"], true);
  ASSERT_EQ(s.cluster.control({{"cmd", "close_management"}, {"node", 2}})["ok"], true);
  ASSERT_TRUE(wait_for([&] { return a.status(in_context(mine[2].number)[0]) == kInvalidInput; })) << s.d.proc->output();
  ASSERT_TRUE(wait_for([&] { return cluster_ready(s.cluster); })) << s.d.proc->output();
  uint64_t since[3];
  for (int n = 0; n < 3; ++n) since[n] = next_seq(s.cluster, n);
  for (const int n : {1, 2}) {
    for (const Req& r : in_context(mine[n].number)) EXPECT_EQ(a.status(r), kInvalidInput) << n << " " << r.opcode;
    EXPECT_TRUE(touched(s.cluster, n, since[n]).empty()) << n;
  }
  // Node 0's still serves.
  EXPECT_EQ(a.status({'W', 0x0206, 1, 0, kSha256, mine[0].number, 0, {Bytes(16, 1)}, {}}), 0u) << s.d.proc->output();
}

// What the daemon answers the requests it refuses, each with its own code, and no node runs any
// of them: a body too short for a request buffer, and a request on a session key of a server that
// is not logged in (in a hang), 173 (operation failed); another process's session key, 198 (key
// access denied); a command the table does not have or does not pass on, 0x40000048 (not
// supported); a context that is not one of the sender's own, 0x81 (invalid input, as a server
// answers a context it does not hold).
TEST(DaemonRefusals, EachRefusalHasItsCode) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.login()) << s.d.proc->output();
  const uint64_t victim_key = victim.token_key(false);
  ASSERT_NE(victim_key, 0u) << s.d.proc->output();
  const Context victim_ctx = allocate_on_some_node(s.cluster, victim);
  ASSERT_GE(victim_ctx.node, 0) << s.d.proc->output();
  constexpr uint32_t kOperationFailed = 0xAD, kKeyAccessDenied = 0xC6, kNotSupported = 0x40000048;
  const Bytes cmd(40, 0);
  const std::vector<std::string> lines = in_another_process([&] {
    std::vector<std::string> out;
    App a(test_daemon_id());
    if (!a.login()) return std::vector<std::string>{"attacker: no login"};
    const Context own = allocate_on_some_node(s.cluster, a);
    if (own.node < 0) return std::vector<std::string>{"attacker: no context"};
    struct Row {
      const char* what;
      uint8_t msg_type;
      uint16_t opcode;
      Bytes body;
      uint32_t want;
    };
    const Row rows[] = {
        {"a body shorter than a request buffer", 'W', 0x060E, Bytes(10, 0), kOperationFailed},
        {"a management body shorter than a request buffer", 'V', 19, Bytes(39, 0), kOperationFailed},
        {"another process's session key", 'W', 0x0607, body_of(hmac_once(victim_key, text("data"))), kKeyAccessDenied},
        {"another process's session key in a stream's start", 'W', 0x0207,
         body_of(hmac_start(own.number, victim_key, text("data"))), kKeyAccessDenied},
        {"a command the table does not have", 'W', 0x7777, body_of({'W', 0x7777, 4, 0, 0, 0, 0, {cmd}, {}}), kNotSupported},
        {"a management command the daemon does not pass on", 'V', 0, body_of({'V', 0, 0, 0, 0, 0, 0, {cmd}, {}}),
         kNotSupported},
        {"context allocation as 'W'", 'W', 1, body_of({'W', 1, 2, 0, 0, 0, 0, {}, {24}}), kNotSupported},
        {"another process's context", 'W', 0x0006, body_of(in_context(victim_ctx.number)[0]), kInvalidInput},
        {"another process's context by the server's handle", 'W', 0x0006, body_of(in_context(victim_ctx.handle)[0]),
         kInvalidInput},
        {"a context number nobody was given", 'W', 0x0006, body_of(in_context(own.number + 16)[0]), kInvalidInput},
        {"a release of another process's context", 'Y', 2, body_of(release(victim_ctx.number)), kInvalidInput},
    };
    for (const Row& r : rows) {
      const uint32_t st = status_of(a.raw.ask(app_message(r.msg_type, r.opcode, a.session, ++a.req, r.body)));
      if (st != r.want) {
        char line[200];
        std::snprintf(line, sizeof line, "%s: 0x%x, not 0x%x", r.what, st, r.want);
        out.emplace_back(line);
      }
    }
    out.push_back("done");
    return out;
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "done");
  for (const std::string& l : lines)
    if (l != "done") ADD_FAILURE() << l;
  // The victim's context and key were not touched and still serve it.
  EXPECT_EQ(victim.status(hmac_start(victim_ctx.number, victim_key, text("data"))), 0u) << s.d.proc->output();

  // A session key of a server in a hang (not logged in): the request is not sent elsewhere.
  const int holder = static_cast<int>((victim_key >> 27) & 0x1F);
  ASSERT_EQ(s.cluster.control({{"cmd", "notify"}, {"node", holder}, {"msg_type", 111}})["ok"], true);
  EXPECT_TRUE(wait_for([&] { return victim.status(hmac_once(victim_key, text("data"))) == kOperationFailed; }))
      << s.d.proc->output();
  ASSERT_EQ(s.cluster.control({{"cmd", "notify"}, {"node", holder}, {"msg_type", 113}})["ok"], true);
  EXPECT_TRUE(wait_for([&] { return victim.status(hmac_once(victim_key, text("data"))) == 0u; })) << s.d.proc->output();
}

// The EAP-FAST commands (96, 97) name a key (4 bytes at 28 of their command block, and the request
// buffer's key field) and a context: another process's session key or context is refused and no
// node sees the request; the sender's own key in its own context on that key's node is forwarded.
TEST(DaemonContexts, EapFastRequestsAreJudgedByTheirKeyAndContext) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.login()) << s.d.proc->output();
  const uint64_t victim_key = victim.token_key(false);
  ASSERT_NE(victim_key, 0u) << s.d.proc->output();
  const Context victim_ctx = allocate_on_some_node(s.cluster, victim);
  ASSERT_GE(victim_ctx.node, 0) << s.d.proc->output();
  constexpr uint32_t kKeyAccessDenied = 0xC6;
  const auto eap_fast = [](uint16_t opcode, uint32_t session, uint64_t key, uint64_t ctx) {
    Bytes cmd(48, 0);
    orv::put_be32(cmd.data() + 12, session & 0x3FFFFFFF);
    orv::put_be32(cmd.data() + 28, static_cast<uint32_t>(key));
    std::vector<Bytes> in = {cmd};
    if (opcode == 96) in.push_back(Bytes(16, 7));
    in.push_back(Bytes(48, 1));
    in.push_back(Bytes(48, 2));
    return Req{'V', opcode, 0, 0, 0, ctx, key, in, {16, 56}};
  };
  const auto reached = [&](uint16_t opcode) {
    size_t n = 0;
    for (int node = 0; node < 3; ++node) n += s.cluster.trace_count(node, {{"event", "message"}, {"opcode", opcode}});
    return n;
  };
  const std::vector<std::string> lines = in_another_process([&] {
    std::vector<std::string> out;
    App a(test_daemon_id());
    if (!a.login()) return std::vector<std::string>{"sender: no login"};
    const uint64_t own_key = a.token_key(false);
    if (own_key == 0) return std::vector<std::string>{"sender: no key"};
    const int key_node = static_cast<int>((own_key >> 27) & 0x1F);
    const std::map<int, Context> own = one_on_each_node(s.cluster, a);
    if (!own.contains(key_node)) return std::vector<std::string>{"sender: no context on its key's node"};
    const uint64_t own_ctx = own.at(key_node).number;
    for (const uint16_t opcode : {uint16_t{96}, uint16_t{97}}) {
      struct Row {
        const char* what;
        uint64_t key, ctx;
        uint32_t want;  // 0: forwarded (whatever its server answers)
      };
      const Row rows[] = {
          {"another process's session key", victim_key, own_ctx, kKeyAccessDenied},
          {"another process's context", own_key, victim_ctx.number, kInvalidInput},
          {"another process's context by its server's handle", own_key, victim_ctx.handle, kInvalidInput},
          {"its own key in its own context", own_key, own_ctx, 0},
      };
      for (const Row& r : rows) {
        const size_t before = reached(opcode);
        const Req q = eap_fast(opcode, a.session, r.key, r.ctx);
        const Bytes answer = a.raw.ask(app_message(q.msg_type, q.opcode, a.session, ++a.req, body_of(q)));
        if (answer.size() < 56) {
          out.push_back(std::to_string(opcode) + " " + r.what + ": no answer");
          continue;
        }
        const uint32_t st = status_of(answer);
        const size_t after = reached(opcode);
        char line[200];
        if (r.want != 0 && (st != r.want || after != before)) {
          std::snprintf(line, sizeof line, "%u %s: 0x%x, %zu reached a node", opcode, r.what, st, after - before);
          out.emplace_back(line);
        } else if (r.want == 0 && after != before + 1) {
          std::snprintf(line, sizeof line, "%u %s: 0x%x, not forwarded", opcode, r.what, st);
          out.emplace_back(line);
        }
      }
    }
    out.push_back("done");
    return out;
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "done");
  for (const std::string& l : lines)
    if (l != "done") ADD_FAILURE() << l << "\n" << s.d.proc->output().substr(0, 3000);
}

// Find single key (191) and the cluster error query after it tell another process nothing about a
// victim's session key: its number is answered as a number nobody holds (the same code, and each
// node's result the same), while the victim finds its own key on its node.
TEST(DaemonRefusals, FindSingleKeyAnswersAnotherProcesssSessionKeyAsAbsent) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.login()) << s.d.proc->output();
  const uint64_t victim_key = victim.token_key(false);
  ASSERT_NE(victim_key, 0u) << s.d.proc->output();
  // A session-key number of the same node that nobody holds.
  const uint64_t nobodys = victim_key + 0x100;
  const auto find_single = [](App& a, uint64_t handle) {
    const uint32_t req = ++a.req;
    const Bytes r = a.raw.ask(packed_request(a.session, req, [&](packet_info* p) {
      uint32_t count = 1;
      return Vqx2FindKeyFromIndex3(a.session, 0, handle, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF, nullptr, 0, nullptr, 0,
                                   nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &count, p, nullptr);
    }));
    std::string text = "status " + std::to_string(le32_at(r, 0)) + ", nodes";
    const Bytes e = a.raw.ask(app_message('U', 0, 0, req, {}, 10));
    if (e.size() != 56 + 256) return text + " (no error state)";
    for (int i = 0; i < 32; ++i)
      if (const uint32_t node = le32_at(e, 56 + 8 * i); node != 0xFFFFFFFFu)
        text += " " + std::to_string(node) + ":" + std::to_string(le32_at(e, 56 + 8 * i + 4));
    return text;
  };
  const std::string own = find_single(victim, victim_key);
  EXPECT_EQ(own.rfind("status 0,", 0), 0u) << own;
  const std::vector<std::string> lines = in_another_process([&] {
    App a(test_daemon_id());
    if (!a.login()) return std::vector<std::string>{"other: no login"};
    return std::vector<std::string>{find_single(a, victim_key), find_single(a, nobodys)};
  });
  ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines[0]);
  EXPECT_EQ(lines[0], lines[1]) << "the victim's key answers unlike a number nobody holds";
  EXPECT_NE(lines[0].rfind("status 0,", 0), 0u) << lines[0];
}

// A process that keeps sending what the daemon refuses costs a bounded number of log lines: 20,000
// requests of each kind (a command the table does not have, another process's session key, another
// process's context, sizes that do not match the bytes sent), every one answered with its code, grow
// the log at INFO by the first few lines of each kind with their cause and one count per kind and
// interval ("N more requests refused: <reason>").
TEST(DaemonRefusals, AFloodOfRefusedRequestsGrowsTheLogByAFewLinesPerInterval) {
  constexpr int kInterval = 300;
  Rig s(json{{"log_level", "INFO"}, {"refusal_log_interval_ms", kInterval}});
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.login()) << s.d.proc->output();
  const uint64_t victim_key = victim.token_key(false);
  ASSERT_NE(victim_key, 0u) << s.d.proc->output();
  const Context victim_ctx = allocate_on_some_node(s.cluster, victim);
  ASSERT_GE(victim_ctx.node, 0) << s.d.proc->output();
  const auto lines_of = [](const std::string& t) { return static_cast<long>(std::count(t.begin(), t.end(), '\n')); };
  constexpr int kEach = 20000, kBatch = 500;
  Bytes sizes_off = body_of(hmac_once(victim_key, text("data")));
  sizes_off.push_back(0);  // one byte more than the request declares
  struct Kind {
    const char* what;
    uint16_t opcode;
    Bytes body;
    uint32_t want;  // 0: any refusal
  };
  const Kind kinds[] = {
      {"a command the table does not have", 0x7777, body_of({'W', 0x7777, 4, 0, 0, 0, 0, {Bytes(40, 0)}, {}}),
       0x40000048},
      {"another process's session key", 0x0607, body_of(hmac_once(victim_key, text("data"))), 0xC6},
      {"another process's context", 0x0006, body_of(in_context(victim_ctx.number)[0]), kInvalidInput},
      {"sizes that do not match the bytes", 0x0607, sizes_off, 0},
  };
  const long before = lines_of(s.d.proc->output());
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> lines = in_another_process([&] {
    std::vector<std::string> out;
    App a(test_daemon_id());
    if (!a.login()) return std::vector<std::string>{"flooder: no login"};
    for (const Kind& k : kinds) {
      int wrong = 0;
      for (int sent = 0; sent < kEach; sent += kBatch) {
        Bytes batch;
        for (int i = 0; i < kBatch; ++i) {
          const Bytes m = app_message('W', k.opcode, a.session, ++a.req, k.body);
          batch.insert(batch.end(), m.begin(), m.end());
        }
        if (!a.raw.put(batch)) return std::vector<std::string>{std::string(k.what) + ": connection gone"};
        for (int i = 0; i < kBatch; ++i) {
          const Bytes r = a.raw.receive(kHangGuard);
          if (r.empty()) return std::vector<std::string>{std::string(k.what) + ": no answer"};
          const uint32_t st = status_of(r);
          wrong += k.want != 0 ? st != k.want : st == 0;
        }
      }
      if (wrong != 0) out.push_back(std::string(k.what) + ": " + std::to_string(wrong) + " not refused as expected");
    }
    out.push_back("done");
    return out;
  });
  const long elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "done");
  for (const std::string& l : lines)
    if (l != "done") ADD_FAILURE() << l;
  // The last counts come within an interval (and a keep-alive period) of the flood's end.
  EXPECT_TRUE(wait_for([&] {
    const std::string out = s.d.proc->output();
    return out.find("more requests refused: Command is not supported.") != std::string::npos &&
           out.find("more requests refused: No permission to access key") != std::string::npos;
  })) << s.d.proc->output().substr(0, 4000);
  const std::string out = s.d.proc->output();
  const long grown = lines_of(out) - before;
  // Per kind: three lines in full, and one count per interval the flood lasted (and the last).
  const long bound = static_cast<long>(std::size(kinds)) * (3 + elapsed_ms / kInterval + 2) + 10;
  EXPECT_LE(grown, bound) << elapsed_ms << " ms\n" << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  // The causes are said, each in full at first.
  for (const char* cause : {"Command is not supported.", "No permission to access key",
                            "is not one of the application's", "Request sizes do not match the bytes received"})
    EXPECT_NE(out.find(cause), std::string::npos) << cause;
}

// ---------------------------------------------------------------------------------------------
// Contexts allocated without a key, where the library allocates first and then starts a stream.

// A session AES key that may sign, verify and encrypt (on the node that made it: bits 27-31).
uint64_t stream_key(App& a) {
  const uint8_t attrs[] = {0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 39, 0, 0, 1, 8, 0, 0, 0, 1, 1, 0, 0, 1, 10,
                           0, 0, 0, 1, 1, 0, 0, 1, 4, 0, 0, 0, 1, 1};
  const uint32_t attrs_len = sizeof attrs;
  const uint8_t label[] = "stream";
  const Bytes r = a.raw.ask(packed_request(a.session, ++a.req, [&](packet_info* p) {
    uint64_t h = 0;
    return Vqx2GenerateKeyCommonWithKeyAttributes(a.session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                  label, 6, 0, nullptr, &h, attrs, &attrs_len, nullptr, p);
  }));
  return status_of(r) == 0 ? be64_at(r, 56 + 16) : 0;
}
int node_of_key(uint64_t key) { return static_cast<int>((key >> 27) & 0x1F); }

Bytes output_of(const Bytes& r) { return r.size() > 56 ? Bytes(r.begin() + 56, r.end()) : Bytes{}; }
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One of the library's flows in a context: its requests in order, each answered 0, and what its
// outputs must be (empty: any). `key`: the session key it names (0: none).
struct Flow {
  const char* name;
  std::function<std::string(App&, uint64_t ctx, uint64_t key)> run;  // "" when every step held
};

// Sends `r` and returns "" when it is answered 0 with `out_len` bytes of output (or any with -1).
std::string step(App& a, const char* what, const Req& r, int out_len, Bytes* out = nullptr) {
  const Bytes answer = a.ask(r);
  const uint32_t st = status_of(answer);
  char line[160];
  if (st != 0) {
    std::snprintf(line, sizeof line, "%s: 0x%x", what, st);
    return line;
  }
  const Bytes o = output_of(answer);
  if (out_len >= 0 && o.size() != static_cast<size_t>(out_len)) {
    std::snprintf(line, sizeof line, "%s: %zu bytes, not %d", what, o.size(), out_len);
    return line;
  }
  if (out != nullptr) *out = o;
  return "";
}

std::vector<Flow> library_flows() {
  const Bytes d1 = text("first part, "), d2 = text("second part, "), d3 = text("third part");
  const Bytes all = joined({d1, d2, d3});
  std::vector<Flow> flows;
  flows.push_back({"hash", [=](App& a, uint64_t ctx, uint64_t) {
    Bytes streamed, once;
    std::string e = step(a, "hash start", {'W', 0x0206, 1, 0, kSha256, ctx, 0, {d1}, {}}, 0);
    if (e.empty()) e = step(a, "hash update", {'W', 0x0006, 1, 0, kSha256, ctx, 0, {d2}, {}}, 0);
    if (e.empty()) e = step(a, "hash finish", {'W', 0x0406, 1, 0, kSha256, ctx, 0, {d3}, {32}}, 32, &streamed);
    if (e.empty()) e = step(a, "hash in one call", {'W', 0x0606, 1, 0, kSha256, 0, 0, {all}, {32}}, 32, &once);
    return e.empty() && streamed != once ? std::string("hash differs from the one-call hash") : e;
  }});
  flows.push_back({"HMAC", [=](App& a, uint64_t ctx, uint64_t key) {
    Bytes streamed, once;
    std::string e = step(a, "HMAC start", hmac_start(ctx, key, d1), 0);
    if (e.empty()) e = step(a, "HMAC update", hmac_update(ctx, d2), 0);
    if (e.empty()) e = step(a, "HMAC finish", hmac_finish(ctx, d3), 32, &streamed);
    if (e.empty()) e = step(a, "HMAC in one call", hmac_once(key, all), 32, &once);
    return e.empty() && streamed != once ? std::string("HMAC differs from the one-call HMAC") : e;
  }});
  flows.push_back({"CMAC", [=](App& a, uint64_t ctx, uint64_t key) {
    constexpr uint16_t kCmac = 7;
    Bytes streamed, once;
    std::string e = step(a, "CMAC start", {'W', 0x0270, 4, 0, 0, ctx, key, {Bytes(16, 0), be64(key), d1}, {}}, 0);
    if (e.empty())
      e = step(a, "CMAC update", {'W', 0x0070, 4, 0, 0, ctx, 0, {Bytes(16, 0), Bytes(8, 0), Bytes(16, 0), d2}, {}}, 0);
    if (e.empty())
      e = step(a, "CMAC finish", {'W', 0x0470, 4, 0, 0, ctx, 0, {Bytes(16, 0), Bytes(8, 0), Bytes(16, 0), d3}, {16}},
               16, &streamed);
    if (e.empty())
      e = step(a, "CMAC in one call", {'W', 0x0607, 4, 8, kCmac, 0, key, {be64(key), all}, {16}}, 16, &once);
    return e.empty() && streamed != once ? std::string("CMAC differs from the one-call CMAC") : e;
  }});
  flows.push_back({"AES-GCM", [=](App& a, uint64_t ctx, uint64_t key) {
    // Start: the AAD length block (no AAD), the IV field (the node chooses the IV), the key, the
    // first 16 bytes; the IV comes back before their ciphertext. Then 16 bytes more, and the end
    // with the last 16 and the tag.
    const Bytes start = joined({Bytes(8, 0), Bytes(16, 0), be64(key), Bytes(16, 1)});
    std::string e = step(a, "AES-GCM start", {'W', 0x180E, 4, 16, 0, ctx, key, {start}, {32}}, 32);
    if (e.empty()) e = step(a, "AES-GCM update", {'W', 0x280E, 1, 16, 0, ctx, 0, {Bytes(16, 2)}, {16}}, 16);
    if (e.empty()) e = step(a, "AES-GCM end", {'W', 0x380E, 1, 16, 0, ctx, 0, {Bytes(16, 3)}, {32}}, 32);
    return e;
  }});
  flows.push_back({"generator", [=](App& a, uint64_t ctx, uint64_t) {
    static constexpr uint8_t kSha512Initial[64] = {
        0x6a, 0x09, 0xe6, 0x67, 0xf3, 0xbc, 0xc9, 0x08, 0xbb, 0x67, 0xae, 0x85, 0x84, 0xca, 0xa7, 0x3b,
        0x3c, 0x6e, 0xf3, 0x72, 0xfe, 0x94, 0xf8, 0x2b, 0xa5, 0x4f, 0xf5, 0x3a, 0x5f, 0x1d, 0x36, 0xf1,
        0x51, 0x0e, 0x52, 0x7f, 0xad, 0xe6, 0x82, 0xd1, 0x9b, 0x05, 0x68, 0x8c, 0x2b, 0x3e, 0x6c, 0x1f,
        0x1f, 0x83, 0xd9, 0xab, 0xfb, 0x41, 0xbd, 0x6b, 0x5b, 0xe0, 0xcd, 0x19, 0x13, 0x7e, 0x21, 0x79};
    const Bytes iv(std::begin(kSha512Initial), std::end(kSha512Initial));
    // Initialise: block (8 bytes of personalisation), the initial value, reseed interval, flags, the
    // personalisation; then two outputs of 16 bytes.
    Bytes block(8, 0);
    block[1] = 8;
    const Bytes init = joined({block, iv, Bytes(8, 0), Bytes(8, 0), text("personal")});
    const Bytes generate = joined({Bytes(8, 0), iv});
    Bytes r1, r2;
    std::string e = step(a, "generator start", {'W', 0x0101, 1, 0, 0x800A, ctx, 0, {init}, {}}, 0);
    if (e.empty()) e = step(a, "generator output", {'W', 0x0101, 1, 16, 0x800C, ctx, 0, {generate}, {16}}, 16, &r1);
    if (e.empty()) e = step(a, "generator output", {'W', 0x0101, 1, 16, 0x800C, ctx, 0, {generate}, {16}}, 16, &r2);
    return e.empty() && r1 == r2 ? std::string("the generator repeated itself") : e;
  }});
  return flows;
}

class DaemonContextsOnClusters : public ::testing::TestWithParam<int> {};

// The library's flows in a context allocated without a key, on a cluster of one, two and three
// nodes: each flow is run in fresh contexts until they were allocated on every node (a bounded
// number of rounds), so that its session key's node is, in some rounds, another than the one the
// balancer allocated on. Every step is answered 0 and every result is the one-call result.
TEST_P(DaemonContextsOnClusters, TheLibrarysFlowsWorkInAContextAllocatedWithoutAKey) {
  const int nodes = GetParam();
  Rig s(json::object(), nodes);
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.login()) << s.d.proc->output();
  const uint64_t key = stream_key(a);
  ASSERT_NE(key, 0u) << s.d.proc->output();
  ASSERT_LT(node_of_key(key), nodes);
  constexpr int kRounds = 24;
  for (const Flow& f : library_flows()) {
    std::set<int> allocated_on;
    int rounds = 0;
    for (; rounds < kRounds && static_cast<int>(allocated_on.size()) < nodes; ++rounds) {
      const Context c = allocate_on_some_node(s.cluster, a, nodes);
      ASSERT_GE(c.node, 0) << f.name << "\n" << s.d.proc->output();
      // A flow's own balanced requests can keep the balancer in step with it: one more request
      // (random bytes) moves it on when this allocation landed where an earlier one did.
      if (!allocated_on.insert(c.node).second) {
        EXPECT_EQ(a.status({'W', 0x0101, 1, 16, 0, 0, 0, {}, {16}}), 0u);
      }
      const std::string failed = f.run(a, c.number, key);
      EXPECT_EQ(failed, "") << f.name << ", allocated on node " << c.node << ", key on node " << node_of_key(key);
      EXPECT_EQ(a.status(release(c.number)), 0u) << f.name;
    }
    EXPECT_EQ(static_cast<int>(allocated_on.size()), nodes) << f.name << ": " << rounds << " rounds";
  }
}

INSTANTIATE_TEST_SUITE_P(Nodes, DaemonContextsOnClusters, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "Nodes"; });

// A context works on one server only. One allocated without a key goes where its first request
// works (that request's session key's node, or where it is when the request names none); from then
// on a request in it with a session key of another node is refused 0x40000055 and reaches no node,
// and the context still serves on its own node. A context that moved was freed where it was first
// allocated, and no other node worked in it.
TEST(DaemonContexts, AContextNeverWorksOnAServerOtherThanItsOwn) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.login()) << s.d.proc->output();
  std::map<int, uint64_t> keys;  // a session key on each of two nodes
  for (int i = 0; i < 12 && keys.size() < 2; ++i) {
    const uint64_t k = stream_key(a);
    ASSERT_NE(k, 0u) << s.d.proc->output();
    keys.emplace(node_of_key(k), k);
  }
  ASSERT_EQ(keys.size(), 2u);
  const auto [node_a, key_a] = *keys.begin();
  const auto [node_b, key_b] = *keys.rbegin();
  constexpr uint32_t kMultipleNodes = 0x40000055;
  const auto reached = [&](int node, uint64_t since) {
    return s.cluster.trace_count(node, {{"event", "message"}, {"e2e_msg", 2}, {"since", since}});
  };
  struct Row {
    const char* first;  // what the first request in the context is
    bool with_key;      // an HMAC start with key_a; else a hash start (no key)
  };
  const Row rows[] = {{"an HMAC with a key of node a", true}, {"a hash, no key", false}};
  for (const Row& row : rows) {
    // Until the allocation lands on a node other than node_a (for the keyed first use, a move) or
    // on node_a itself (for the keyless one, which then stays on node_a and meets key_b elsewhere).
    Context c;
    for (int i = 0; i < 24; ++i) {
      c = allocate_on_some_node(s.cluster, a);
      ASSERT_GE(c.node, 0) << s.d.proc->output();
      if (row.with_key ? c.node != node_a : c.node == node_a) break;
      ASSERT_EQ(a.status(release(c.number)), 0u);
    }
    ASSERT_TRUE(row.with_key ? c.node != node_a : c.node == node_a) << row.first;
    uint64_t since[3];
    for (int n = 0; n < 3; ++n) since[n] = next_seq(s.cluster, n);
    if (row.with_key)
      ASSERT_EQ(a.status(hmac_start(c.number, key_a, text("first part, "))), 0u) << row.first << s.d.proc->output();
    else
      ASSERT_EQ(a.status({'W', 0x0206, 1, 0, kSha256, c.number, 0, {text("data")}, {}}), 0u) << row.first;
    // A context that moved is freed where it was made, and that free may reach its node after the
    // first request's answer: it is waited for, so that it is not taken for a refused request's
    // message below.
    if (row.with_key) {
      ASSERT_TRUE(wait_for([&] {
        for (const Touch& t : touched(s.cluster, c.node, since[c.node]))
          if (t.handle == c.handle && t.opcode == 2) return true;
        return false;
      })) << row.first << ": the context was never freed on node " << c.node << "\n" << s.d.proc->output();
    }
    uint64_t after[3];
    for (int n = 0; n < 3; ++n) after[n] = next_seq(s.cluster, n);
    // Streams with a key of node b in it, started or as a one-call MAC naming the context: refused.
    EXPECT_EQ(a.status(hmac_start(c.number, key_b, text("data"))), kMultipleNodes) << row.first;
    EXPECT_EQ(a.status({'W', 0x0270, 4, 0, 0, c.number, key_b, {Bytes(16, 0), be64(key_b), text("data")}, {}}),
              kMultipleNodes)
        << row.first;
    for (int n = 0; n < 3; ++n) EXPECT_EQ(reached(n, after[n]), 0u) << row.first << ": node " << n;
    // The context still serves on node a.
    if (row.with_key) {
      const Bytes r = a.ask(hmac_finish(c.number, text("second part")));
      ASSERT_EQ(status_of(r), 0u) << row.first;
      const Bytes once = a.ask(hmac_once(key_a, text("first part, second part")));
      ASSERT_EQ(status_of(once), 0u);
      EXPECT_EQ(output_of(r), output_of(once)) << row.first;
    } else {
      EXPECT_EQ(a.status({'W', 0x0406, 1, 0, kSha256, c.number, 0, {text("more")}, {32}}), 0u) << row.first;
    }
    // Where the context worked: node a only; a context that moved was freed where it was made.
    int freed_where_made = 0;
    for (int n = 0; n < 3; ++n)
      for (const Touch& t : touched(s.cluster, n, since[n])) {
        if (n == node_a) continue;
        EXPECT_TRUE(n == c.node && t.handle == c.handle && t.opcode == 2) << row.first << ": node " << n << " opcode "
                                                                            << t.opcode;
        freed_where_made += n == c.node && t.handle == c.handle && t.opcode == 2 && t.status == 0;
      }
    EXPECT_EQ(freed_where_made, row.with_key ? 1 : 0) << row.first;
    EXPECT_EQ(a.status(release(c.number)), 0u) << row.first;
  }
}

// While a context goes to its first key's server its release is refused (0x213, in use); its
// application closing then frees it where it was allocated, and the allocation on the key's
// server, answered after the close, is freed there too.
TEST(DaemonContexts, AContextOnItsWayToItsKeysServerIsFreedWithItsApplication) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  // Another application stays logged in: the daemon does not log out of the servers.
  App keep(test_daemon_id());
  ASSERT_TRUE(keep.login()) << s.d.proc->output();
  const std::string kClosed = "Application closed connection";
  const size_t closed = lines_with(s.d, kClosed);
  Context c;
  int key_node = -1;
  uint64_t since[3];
  {
    App b(test_daemon_id());
    ASSERT_TRUE(b.login()) << s.d.proc->output();
    const uint64_t key = stream_key(b);
    ASSERT_NE(key, 0u) << s.d.proc->output();
    key_node = node_of_key(key);
    for (int i = 0; i < 24; ++i) {
      c = allocate_on_some_node(s.cluster, b);
      ASSERT_GE(c.node, 0) << s.d.proc->output();
      if (c.node != key_node) break;
      ASSERT_EQ(b.status(release(c.number)), 0u);
    }
    ASSERT_NE(c.node, key_node);
    ASSERT_EQ(s.cluster.control({{"cmd", "fault"}, {"node", key_node}, {"msg_type", 'Y'}, {"opcode", 1},
                                 {"action", "defer"}, {"count", 1}})["ok"],
              true);
    for (int n = 0; n < 3; ++n) since[n] = next_seq(s.cluster, n);
    const Bytes start = body_of(hmac_start(c.number, key, text("data")));
    ASSERT_TRUE(b.raw.put(app_message('W', 0x0207, b.session, ++b.req, start)));
    ASSERT_TRUE(wait_for([&] {
      for (const Touch& t : touched(s.cluster, key_node, since[key_node]))
        if (t.opcode == 1) return true;
      return false;
    })) << s.d.proc->output();
    EXPECT_EQ(b.status(release(c.number)), kCtxInUse);
  }
  ASSERT_TRUE(wait_for([&] { return lines_with(s.d, kClosed) >= closed + 1; })) << s.d.proc->output();
  ASSERT_EQ(s.cluster.control({{"cmd", "release"}, {"node", key_node}})["ok"], true);
  const auto freed_on = [&](int node, uint64_t handle) {
    for (const Touch& t : touched(s.cluster, node, since[node]))
      if (t.opcode == 2 && t.handle == handle && t.status == 0) return true;
    return false;
  };
  // The allocation on the key's node, once answered, and freed there.
  const auto moved_and_freed = [&] {
    for (const Touch& t : touched(s.cluster, key_node, since[key_node]))
      if (t.opcode == 1 && t.status == 0 && t.handle != 0 && freed_on(key_node, t.handle)) return true;
    return false;
  };
  EXPECT_TRUE(wait_for([&] { return freed_on(c.node, c.handle); })) << s.d.proc->output();
  EXPECT_TRUE(wait_for(moved_and_freed)) << s.d.proc->output();
  // Neither context was worked in.
  for (int n = 0; n < 3; ++n)
    for (const Touch& t : touched(s.cluster, n, since[n]))
      EXPECT_TRUE(t.opcode == 1 || t.opcode == 2) << n << " " << t.opcode;
}

}  // namespace
