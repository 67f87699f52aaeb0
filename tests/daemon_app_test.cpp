// Client-API applications through qyv_client_daemon to a three-node hsm_sim cluster: sessions
// answered by the daemon, HSM and partition information forwarded to a server and answered, a
// command refused for a session that is not logged in, and requests whose server fails (dropped
// connection, overload, silence and loss of the whole cluster) answered rather than left waiting.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include <map>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon_app_support.h"
#include "test_support.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_template.h"

namespace {

using nlohmann::json;

using namespace qyvtest;
const std::string kClient = DEMO_CLIENT_PATH;

// Runs demo_client; its lines by step name ("hsm_info" -> "0x00000000 label=...").
std::map<std::string, std::string> run_client(const qyvtest::TempDir& dir, const Daemon& d, const std::string& mode,
                                              int* exit_status = nullptr, const std::string& partition = "") {
  static int n = 0;
  const std::string out = dir.file("client" + std::to_string(++n) + ".txt");
  std::vector<std::string> args = {kClient, mode};
  if (!partition.empty()) args.push_back(partition);
  qyvtest::Process p(args, out, d.client_env);
  const int st = p.wait(kHangGuard);
  if (exit_status != nullptr) *exit_status = st;
  std::map<std::string, std::string> lines;
  lines["output:"] = p.output();
  std::istringstream in(p.output());
  for (std::string line; std::getline(in, line);) {
    const auto sp = line.find(' ');
    if (sp != std::string::npos) lines[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return lines;
}

std::string code(const std::map<std::string, std::string>& lines, const std::string& step) {
  auto it = lines.find(step);
  return it == lines.end() ? "(missing)" : it->second.substr(0, 10);
}


class AppSession : public ::testing::TestWithParam<bool> {};

TEST_P(AppSession, InitialiseOpenInformationClose) {
  qyvtest::TempDir dir;
  Cluster cluster(dir);
  ASSERT_TRUE(cluster.alive());
  Daemon d = start_daemon(dir, cluster.ports[0], GetParam(), json{{"client", {{"log_level", "DEBUG"}}}});
  ASSERT_TRUE(qyvtest::wait_for([&] { return cluster_ready(cluster); }))
      << d.proc->output();
  int st = -1;
  // The application names another partition: the daemon always asks for its own.
  auto lines = run_client(dir, d, "session", &st, "OTHER_PART");
  EXPECT_EQ(st, 0) << lines["output:"] << d.proc->output();
  for (const char* s : {"connect", "initialize", "open_session", "hsm_info", "hsm_info_api", "firmware_version",
                        "partition_info", "close_session", "finalize"})
    EXPECT_EQ(code(lines, s), "0x00000000") << s;
  EXPECT_NE(lines["hsm_info"].find("model=\"SIM-HSM\""), std::string::npos) << lines["hsm_info"];
  // The firmware text the servers reported at start-up.
  EXPECT_GT(lines["firmware_version"].size(), std::string("0x00000000 \"\"").size()) << lines["firmware_version"];
  EXPECT_NE(lines["partition_info"].find("name=\"PARTITION_1\" fips_state=2"), std::string::npos)
      << lines["partition_info"] << d.proc->output();
  // The information requests travelled end-to-end encrypted on a data-path connection.
  size_t forwarded = 0;
  for (int node = 0; node < 3; ++node) forwarded += cluster.trace_count(node, {{"e2e_msg", 2}, {"opcode", 148}});
  EXPECT_GE(forwarded, 3u + 2);  // three at start-up, two from the application
  // Each forwarded request is logged with its type as it is recorded.
  const std::string log = d.proc->output();
  const size_t prepared = log.find("preparing e2e packet for opcode 94");
  ASSERT_NE(prepared, std::string::npos) << log;
  EXPECT_NE(log.find(" DBG: forward_request: req_type 0\n", prepared), std::string::npos) << log;
  stop(d);
}

INSTANTIATE_TEST_SUITE_P(Transports, AppSession, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "UnixSocket" : "Tcp"; });

// The client API's own login and logout through the daemon: the daemon's crypto user is logged in
// on every server, the session reports a logged-in state, and the logout reaches every server.
TEST(AppSession, LoginAndLogoutThroughTheClientApi) {
  qyvtest::TempDir dir;
  Cluster cluster(dir, 0, {{"users", {{{"name", "app_user"}, {"password", "app-pass-123"}}}}});
  ASSERT_TRUE(cluster.alive());
  Daemon d = start_daemon(dir, cluster.ports[0], true);
  ASSERT_TRUE(qyvtest::wait_for([&] { return cluster_ready(cluster); })) << d.proc->output();
  d.client_env.push_back("DEMO_CRYPTO_USER=app_user");
  d.client_env.push_back("DEMO_CRYPTO_PASSWORD=app-pass-123");
  int st = -1;
  auto lines = run_client(dir, d, "login", &st);
  EXPECT_EQ(st, 0) << lines["output:"] << d.proc->output();
  EXPECT_EQ(code(lines, "login"), "0x00000000");
  EXPECT_EQ(lines["session_info"], "0x00000000 state=3");  // read-write user functions
  EXPECT_EQ(code(lines, "logout"), "0x00000000");
  for (int node = 0; node < 3; ++node) {
    std::vector<int> cluster_ops;
    for (const auto& e : cluster.trace(node, {{"e2e_msg", 2}, {"opcode", {13, 14}}, {"status", 0}, {"data", false}}))
      cluster_ops.push_back(e["opcode"].get<int>());
    EXPECT_EQ(cluster_ops, (std::vector<int>{13, 14})) << node;
  }
  stop(d);
}

// Streams through the daemon with the client API: a context allocated, a hash, an HMAC, an
// AES-CMAC, AES-GCM encryption and the generator worked in it in parts (each stream's result the
// one-call result), the context freed and then refused.
TEST(AppSession, StreamsWorkInAContextOfTheApplication) {
  qyvtest::TempDir dir;
  Cluster cluster(dir, 0, {{"users", {{{"name", "app_user"}, {"password", "app-pass-123"}}}}});
  ASSERT_TRUE(cluster.alive());
  Daemon d = start_daemon(dir, cluster.ports[0], true);
  ASSERT_TRUE(qyvtest::wait_for([&] { return cluster_ready(cluster); })) << d.proc->output();
  d.client_env.push_back("DEMO_CRYPTO_USER=app_user");
  d.client_env.push_back("DEMO_CRYPTO_PASSWORD=app-pass-123");
  int st = -1;
  auto lines = run_client(dir, d, "streams", &st);
  EXPECT_EQ(st, 0) << lines["output:"] << d.proc->output();
  for (const char* s : {"hash_stream", "hmac_stream", "cmac_stream", "gcm_stream"})
    EXPECT_EQ(lines[s], "0x00000000 same=1") << s << "\n" << lines["output:"];
  EXPECT_EQ(code(lines, "drbg"), "0x00000000") << lines["output:"];
  EXPECT_EQ(code(lines, "free_context"), "0x00000000") << lines["output:"];
  EXPECT_NE(code(lines, "freed_context"), "0x00000000") << lines["output:"];
  stop(d);
}

TEST(AppRequests, CommandOfASessionNotLoggedInIsRefused) {
  qyvtest::TempDir dir;
  Cluster cluster(dir);
  ASSERT_TRUE(cluster.alive());
  Daemon d = start_daemon(dir, cluster.ports[0], true);
  ASSERT_TRUE(qyvtest::wait_for([&] { return cluster_ready(cluster); })) << d.proc->output();
  auto lines = run_client(dir, d, "unprivileged");
  EXPECT_EQ(code(lines, "find_objects"), "0x40000050");
  EXPECT_EQ(code(lines, "close_session"), "0x00000000");
  // Nothing of it reached a server.
  for (int node = 0; node < 3; ++node) EXPECT_EQ(cluster.trace_count(node, {{"event", "message"}, {"opcode", 22}}), 0u);
  stop(d);
}

TEST(AppRequests, WithoutServersListingWaitsAndInformationComesFromTheCache) {
  qyvtest::TempDir dir;
  const int port = qyvtest::free_port();
  Daemon d = start_daemon(dir, port, true);
  ASSERT_TRUE(qyvtest::wait_for([&] { return daemon_socket_answers(test_daemon_id()); })) << d.proc->output();
  // No server yet: nothing is cached, so HSM information cannot be answered.
  std::map<std::string, std::string> early = run_client(dir, d, "hsminfo");
  ASSERT_EQ(code(early, "connect"), "0x00000000") << early["output:"] << d.proc->output();
  EXPECT_EQ(code(early, "open_session"), "0x00000000") << early["output:"] << d.proc->output();
  EXPECT_EQ(code(early, "hsm_info"), "0x40000040") << early["output:"];
  // A user listing waits for a server instead: the daemon parks it, and it stays unanswered.
  qyvtest::Process lister({kClient, "listusers"}, dir.file("lister.txt"), d.client_env);
  ASSERT_TRUE(qyvtest::wait_for([&] {
    return d.proc->output().find("Parked user listing of connection") != std::string::npos;
  })) << lister.output() << d.proc->output();
  EXPECT_EQ(lister.output().find("list_users"), std::string::npos);
  {
    qyvtest::TempDir cdir;
    Cluster cluster(cdir, port);
    ASSERT_TRUE(cluster.alive());
    EXPECT_EQ(lister.wait(kHangGuard), 0) << lister.output() << d.proc->output();
    EXPECT_NE(lister.output().find("list_users 0x00000000 count=1 first=\"admin\""), std::string::npos)
        << lister.output();
    ASSERT_TRUE(qyvtest::wait_for([&] { return cluster_ready(cluster); })) << d.proc->output();
    cluster.stop(SIGKILL);
  }
  // Every server is gone: HSM information is answered from what the servers reported.
  ASSERT_TRUE(qyvtest::wait_for([&] { return d.proc->output().find("Connection lost with Server") != std::string::npos; }))
      << d.proc->output();
  std::map<std::string, std::string> late;
  ASSERT_TRUE(qyvtest::wait_for(
      [&] {
        late = run_client(dir, d, "hsminfo");
        return late["hsm_info"].find("model=\"SIM-HSM\"") != std::string::npos &&
               d.proc->output().find("Connection lost with Server") != std::string::npos;
      }))
      << late["output:"];
  stop(d);
}


// ---------------------------------------------------------------------------------------------

// Test processes running side by side take distinct daemon ids (before, two processes whose pids
// agreed modulo 900 started daemons on the same socket names): a held id is passed over, as is
// one a daemon started elsewhere answers on; the search wraps and is bounded; a dropped lock frees
// its id.
TEST(TestDaemonIds, HeldOrAnsweredIdsArePassedOver) {
  // This process's own id: no other test process holds it, and no daemon runs on it just now.
  const int own = test_daemon_id();
  qyvtest::TempDir dir;
  const std::string locks = dir.file("ids");
  DaemonIdLock a = lock_daemon_id(locks, own + kTestDaemonIds);  // wraps to `own`
  ASSERT_EQ(a.id, own);
  ASSERT_GE(a.fd, 0);
  DaemonIdLock b = lock_daemon_id(locks, own);  // as another process would ask
  EXPECT_NE(b.id, own);
  EXPECT_GE(b.id, kFirstTestDaemonId);
  EXPECT_LT(b.id, kFirstTestDaemonId + kTestDaemonIds);
  // A daemon started elsewhere answering on the id's socket.
  const int srv = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string name = daemon_socket_name(own);
  memcpy(sa.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(srv, 4), 0);
  DaemonIdLock c = lock_daemon_id(dir.file("other_ids"), own);
  EXPECT_NE(c.id, own);
  close(srv);
  // The lock goes with its descriptor (with the process), and the id is free again.
  close(a.fd);
  DaemonIdLock d = lock_daemon_id(locks, own);
  EXPECT_EQ(d.id, own);
  for (int fd : {b.fd, c.fd, d.fd}) close(fd);
}

Daemon start_daemon_without_servers(const qyvtest::TempDir& dir, int* daemon_id) {
  Daemon d = start_daemon(dir, qyvtest::free_port(), true);
  *daemon_id = test_daemon_id();
  return d;
}

// A connection that initialises two applications and closes: both go with it, and a finalise of
// the first from another connection of the same process is refused, not run on the closed record.
TEST(AppOwnership, ApplicationsOfAClosedConnectionGoWithIt) {
  qyvtest::TempDir dir;
  int id = 0;
  Daemon d = start_daemon_without_servers(dir, &id);
  std::unique_ptr<RawApp> x;
  ASSERT_TRUE(qyvtest::wait_for([&] {
    x = std::make_unique<RawApp>(id);
    return x->ok();
  }));
  const uint32_t first = x->app_init();
  const uint32_t second = x->app_init();
  ASSERT_NE(first, 0xFFFFFFFFu) << d.proc->output();
  ASSERT_NE(second, first);
  Bytes r = x->ask(app_message('V', 36, second, 2, open_session_body()));
  ASSERT_EQ(be32_at(r, 56), 0u);
  const uint32_t session = be32_at(r, 56 + 16);
  x->close_now();
  RawApp y(id);
  ASSERT_TRUE(y.ok());
  // The close is handled on the daemon's side a moment later: its session goes with it.
  ASSERT_TRUE(qyvtest::wait_for([&] {
    r = y.ask(app_message('V', 39, session, 3, Bytes(32, 0)));
    return be32_at(r, 56) == 144;
  })) << d.proc->output();
  r = y.ask(app_message('V', 147, first, 4, Bytes(16, 0)));
  ASSERT_EQ(r.size(), 56u + 16) << d.proc->output();
  EXPECT_NE(be32_at(r, 56), 0u) << "the first application outlived its connection";
  // Still serving.
  r = y.ask(app_message('U', 255, 0, 3, {}, 8));
  ASSERT_EQ(r.size(), 58u) << d.proc->output();
  stop(d);
}

// A second process names the victim's application in a request, then opens a session for its
// own application on that connection: the session stays its own when the victim finalises.
TEST(AppOwnership, AnotherProcessCannotAdoptAnApplication) {
  qyvtest::TempDir dir;
  int id = 0;
  Daemon d = start_daemon_without_servers(dir, &id);
  const std::string go = dir.file("go");
  const std::string script = dir.file("victim.py");
  qyvtest::write_file(script, R"(import os, socket, struct, sys, time
name = sys.argv[1].encode()
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
for _ in range(200):
    try:
        s.connect(b"\0" + name + b"\0" * (107 - len(name)))
        break
    except OSError:
        time.sleep(0.05)
def ask(msg_type, opcode, sess, body, op=0):
    hdr = struct.pack("<IIIIHHHHQQQBBBBBBH", 0, 1, sess, 0, len(body), 0, opcode, 0, 0, 0, 0, msg_type, op, 0, 0, 0, 0, 0)
    s.sendall(hdr + body)
    r = b""
    while len(r) < 56:
        r += s.recv(56 - len(r))
    n = r[18] | r[19] << 8
    while len(r) < 56 + n:
        r += s.recv(56 + n - len(r))
    return r
r = ask(ord("V"), 146, 0, bytes(20))
app = struct.unpack(">I", r[56 + 16:56 + 20])[0]
print("app", app, flush=True)
for _ in range(400):
    if os.path.exists(sys.argv[2]):
        break
    time.sleep(0.05)
r = ask(ord("V"), 147, app, bytes(16))
print("finalize", struct.unpack(">I", r[56:60])[0], flush=True)
)");
  qyvtest::Process victim({"/usr/bin/python3", script, daemon_socket_name(id), go}, dir.file("victim.txt"));
  uint32_t victim_app = 0;
  ASSERT_TRUE(qyvtest::wait_for([&] {
    std::istringstream in(victim.output());
    std::string w;
    return in >> w && w == "app" && (in >> victim_app);
  })) << victim.output() << d.proc->output();
  RawApp owner(id), z(id);
  ASSERT_TRUE(owner.ok() && z.ok());
  const uint32_t own_app = owner.app_init();
  ASSERT_NE(own_app, victim_app);
  // Names the victim's application, then opens a session for its own.
  (void)z.ask(app_message('V', 39, victim_app | 5, 2, Bytes(32, 0)));
  Bytes r = z.ask(app_message('V', 36, own_app, 3, open_session_body()));
  ASSERT_EQ(be32_at(r, 56), 0u) << d.proc->output();
  const uint32_t session = be32_at(r, 56 + 16);
  qyvtest::write_file(go, "go");
  ASSERT_EQ(victim.wait(kHangGuard), 0) << victim.output();
  EXPECT_NE(victim.output().find("finalize 0"), std::string::npos) << victim.output();
  r = z.ask(app_message('V', 39, session, 4, Bytes(32, 0)));
  EXPECT_EQ(be32_at(r, 56), 0u) << "the session died with the other process's application";
  stop(d);
}

// The start of the Python applications of the TCP tests: a connection to the daemon's port
// (argv[1]) and ask(), which sends one request and reads its reply.
constexpr const char* kTcpClientPrelude = R"(import os, socket, struct, sys, time
s = None
for _ in range(200):
    try:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
        break
    except OSError:
        time.sleep(0.05)
def ask(msg_type, opcode, sess, body, op=0):
    hdr = struct.pack("<IIIIHHHHQQQBBBBBBH", 0, 1, sess, 0, len(body), 0, opcode, 0, 0, 0, 0, msg_type, op, 0, 0, 0, 0, 0)
    s.sendall(hdr + body)
    r = b""
    n = 0
    while len(r) < 56 + n:
        c = s.recv(56 + n - len(r))
        if not c:
            raise EOFError("the daemon closed the connection")
        r += c
        if len(r) >= 56:
            n = r[18] | r[19] << 8
    return r
)";

// Over the TCP listener too an application belongs to the process that initialised it: another
// process's connections cannot use its sessions, while its own process goes on using them from
// any of its connections.
TEST(AppOwnership, OverTcpAnApplicationBelongsToItsProcess) {
  qyvtest::TempDir dir;
  Daemon d = start_daemon(dir, qyvtest::free_port(), false, json{{"client", {{"log_level", "INFO"}}}});
  const int port = d.tcp_port;
  ASSERT_NE(port, 0);
  const std::string go = dir.file("go");
  const std::string script = dir.file("victim.py");
  qyvtest::write_file(script, std::string(kTcpClientPrelude) + R"(r = ask(ord("V"), 146, 0, bytes(20))
app = struct.unpack(">I", r[56 + 16:56 + 20])[0]
body = bytearray(40 + 36)
body[40 + 19] = 2
r = ask(ord("V"), 36, app, bytes(body))
session = struct.unpack(">I", r[56 + 16:56 + 20])[0]
print("session", session, flush=True)
for _ in range(400):
    if os.path.exists(sys.argv[2]):
        break
    time.sleep(0.05)
# Another connection of the same process (as another thread of it would open) uses it too; the
# first one stays open (the application goes when it closes).
first = s
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
r = ask(ord("V"), 39, session, bytes(32))
print("own", struct.unpack(">I", r[56:60])[0], flush=True)
)");
  qyvtest::Process victim({"/usr/bin/python3", script, std::to_string(port), go}, dir.file("victim.txt"));
  uint32_t session = 0;
  ASSERT_TRUE(qyvtest::wait_for([&] {
    std::istringstream in(victim.output());
    std::string w;
    return in >> w && w == "session" && (in >> session);
  })) << victim.output() << d.proc->output();
  RawApp other(RawApp::Tcp{port});
  ASSERT_TRUE(other.ok());
  const Bytes r = other.ask(app_message('V', 39, session, 2, Bytes(32, 0)));
  ASSERT_GE(r.size(), 56u) << d.proc->output();
  EXPECT_NE(r.size() >= 60 ? be32_at(r, 56) : le32_at(r, 0), 0u) << "another process used the application's session";
  qyvtest::write_file(go, "go");
  ASSERT_EQ(victim.wait(kHangGuard), 0) << victim.output();
  EXPECT_NE(victim.output().find("own 0"), std::string::npos) << victim.output() << d.proc->output();
  stop(d);
}

// Starts `argv` as a process with pid `want`, its output in `out`: clone3 names the pid at once
// (as root); where that call is not allowed, the kernel's ns_last_pid is set before each fork until
// the pid comes up. Returns the child's pid, or -errno (EEXIST: another process holds the pid).
pid_t spawn_as_pid(pid_t want, const std::vector<std::string>& argv, const std::string& out) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  // The child only redirects its output and executes: it shares nothing of the parent's state.
  auto run = [&] {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    execv(args[0], args.data());
    _exit(127);
  };
  pid_t tid = want;
  clone_args ca{};
  ca.exit_signal = SIGCHLD;
  ca.set_tid = reinterpret_cast<uintptr_t>(&tid);
  ca.set_tid_size = 1;
  long pid = syscall(SYS_clone3, &ca, sizeof ca);
  if (pid == 0) run();
  int err = pid < 0 ? errno : 0;
  for (int attempt = 0; pid < 0 && (err == EPERM || err == ENOSYS || err == EINVAL) && attempt < 2000; ++attempt) {
    std::FILE* f = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (f == nullptr) break;
    const bool written = std::fprintf(f, "%d", static_cast<int>(want - 1)) > 0;
    std::fclose(f);
    if (!written) break;
    const pid_t p = fork();
    if (p < 0) break;
    if (p == 0) {
      if (getpid() == want) run();
      _exit(100);
    }
    if (p == want) {
      pid = p;
    } else {
      waitpid(p, nullptr, 0);
    }
  }
  close(fd);
  return pid < 0 ? -(err != 0 ? err : EAGAIN) : static_cast<pid_t>(pid);
}

// An application belongs to the process that initialised it, not to its process id: the
// initialising process hands its connection to a child and ends, and a later process that gets
// the same pid (ns_last_pid) cannot open a session on the application or finalise it over TCP;
// the child, on the connection the application was made on, still uses it.
TEST(AppOwnership, AProcessThatReusesAPidIsAnotherProcess) {
  if (access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) GTEST_SKIP() << "ns_last_pid is not writable here";
  qyvtest::TempDir dir;
  Daemon d = start_daemon(dir, qyvtest::free_port(), false, json{{"client", {{"log_level", "DEBUG"}}}});
  const int port = d.tcp_port;
  ASSERT_NE(port, 0);
  const std::string go = dir.file("go");
  const std::string script = dir.file("victim.py");
  qyvtest::write_file(script, std::string(kTcpClientPrelude) + R"(r = ask(ord("V"), 146, 0, bytes(20))
app = struct.unpack(">I", r[56 + 16:56 + 20])[0]
if os.fork() != 0:
    print("app", app, os.getpid(), flush=True)
    os._exit(0)
# The child keeps the connection (and with it the application) until told to use it.
for _ in range(1200):
    if os.path.exists(sys.argv[2]):
        break
    time.sleep(0.05)
body = bytearray(40 + 36)
body[40 + 19] = 2
r = ask(ord("V"), 36, app, bytes(body))
print("own", struct.unpack(">I", r[56:60])[0], flush=True)
)");
  qyvtest::Process victim({"/usr/bin/python3", script, std::to_string(port), go}, dir.file("victim.txt"));
  uint32_t app = 0;
  pid_t first = 0;
  ASSERT_TRUE(qyvtest::wait_for([&] {
    std::istringstream in(victim.output());
    std::string w;
    return in >> w && w == "app" && (in >> app >> first);
  })) << victim.output() << d.proc->output();
  ASSERT_EQ(victim.wait(kHangGuard), 0) << victim.output();  // the first process has ended
  ASSERT_NE(d.proc->output().find("Application connection from process " + std::to_string(first) + " "),
            std::string::npos)
      << d.proc->output();
  const std::string intruder = dir.file("intruder.py");
  qyvtest::write_file(intruder, std::string(kTcpClientPrelude) + R"(app = int(sys.argv[2])
def code(request):
    try:
        r = request()
    except (EOFError, OSError):
        return 0xFFFFFFFF
    return struct.unpack(">I", r[56:60])[0] if len(r) >= 60 else struct.unpack("<I", r[0:4])[0]
body = bytearray(40 + 36)
body[40 + 19] = 2
opened = code(lambda: ask(ord("V"), 36, app, bytes(body)))
finalised = code(lambda: ask(ord("V"), 147, app, bytes(16)))
print("codes", opened, finalised, flush=True)
)");
  const std::string intruder_out = dir.file("intruder.txt");
  const pid_t later = spawn_as_pid(first, {"/usr/bin/python3", intruder, std::to_string(port), std::to_string(app)},
                                   intruder_out);
  if (later == -EEXIST) GTEST_SKIP() << "pid " << first << " was taken by another process before the test could";
  ASSERT_EQ(later, first) << "pid " << first << " could not be had again: " << std::strerror(-later);
  int st = 0;
  const bool ended = qyvtest::wait_for([&] { return waitpid(later, &st, WNOHANG) == later; });
  if (!ended) {
    kill(later, SIGKILL);
    waitpid(later, &st, 0);
  }
  ASSERT_TRUE(ended && WIFEXITED(st) && WEXITSTATUS(st) == 0) << qyvtest::read_file(intruder_out);
  std::istringstream codes(qyvtest::read_file(intruder_out));
  std::string word;
  uint32_t opened = 0, finalised = 0;
  ASSERT_TRUE(codes >> word >> opened >> finalised && word == "codes") << qyvtest::read_file(intruder_out);
  EXPECT_NE(opened, 0u) << "a later process with the pid opened a session on the application";
  EXPECT_NE(finalised, 0u) << "a later process with the pid finalised the application";
  // The child of the first process, on the application's own connection, still uses it.
  qyvtest::write_file(go, "go");
  EXPECT_TRUE(qyvtest::wait_for([&] { return victim.output().find("own 0") != std::string::npos; }))
      << victim.output() << d.proc->output();
  stop(d);
}

size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n > 2 ? n - 2 : 0;
}

// Descriptors are the daemon's scarcest resource against local clients: a closed connection's
// socket is closed at once, and running out of descriptors pauses accepting instead of ending the
// daemon for everyone.
TEST(AppConnections, DescriptorsComeBackAndRunningOutIsSurvived) {
  qyvtest::TempDir dir;
  const int id = test_daemon_id();
  auto cfg = qyvtest::daemon_config(kPki, id, kWorkers, qyvtest::free_port());
  cfg["client"]["socket_type"] = "UNIXSOCKET";
  cfg["client"]["log_level"] = "INFO";
  // One process is let fill every descriptor: the bounds that keep a share free are set out of
  // the way.
  cfg["client"]["max_connections_per_process"] = 100000;
  cfg["client"]["max_connections_per_uid"] = 100000;
  qyvtest::write_file(dir.file("daemon.cfg"), cfg.dump());
  qyvtest::Process daemon({"/usr/bin/prlimit", "--nofile=96:96", kDaemon, dir.file("daemon.cfg")},
                          dir.file("daemon.txt"), {"ORVELANT_ROOT=" + dir.file("root")});
  std::unique_ptr<RawApp> probe;
  ASSERT_TRUE(qyvtest::wait_for([&] {
    probe = std::make_unique<RawApp>(id);
    return probe->ok() && probe->ask(app_message('U', 255, 0, 1, {}, 8)).size() == 58;
  })) << daemon.output();
  const size_t base = open_descriptors(daemon.pid());
  // Fast sequential connect and close.
  for (int i = 0; i < 2000; ++i) {
    RawApp a(id);
    ASSERT_TRUE(a.ok()) << i << daemon.output();
  }
  EXPECT_TRUE(qyvtest::wait_for([&] { return open_descriptors(daemon.pid()) <= base + 4; }))
      << open_descriptors(daemon.pid()) << " open, " << base << " before";
  // More idle connections than the daemon has descriptors for.
  std::vector<std::unique_ptr<RawApp>> idle;
  for (int i = 0; i < 150; ++i) idle.push_back(std::make_unique<RawApp>(id));
  const std::string paused = "not accepting connections for a moment";
  ASSERT_TRUE(qyvtest::wait_for([&] { return daemon.output().find(paused) != std::string::npos || kill(daemon.pid(), 0) != 0; }))
      << daemon.output();
  ASSERT_EQ(kill(daemon.pid(), 0), 0) << "the daemon ended: " << daemon.output();
  EXPECT_EQ(probe->ask(app_message('U', 255, 0, 2, {}, 8)).size(), 58u) << "an open connection is not served";
  idle.clear();
  // Accepting resumes once descriptors come back.
  EXPECT_TRUE(qyvtest::wait_for([&] {
    RawApp late(id);
    return late.ok() && late.ask(app_message('U', 255, 0, 3, {}, 8)).size() == 58;
  })) << daemon.output();
  EXPECT_NE(daemon.output().find(paused), std::string::npos);
  qyvtest::stop_daemon(daemon);
}

// Descriptors filled by idle local connections (no authentication needed) must not cost the
// daemon its servers: a node that leaves the cluster and rejoins while the daemon has no
// descriptor to spare is connected again from the descriptors kept back for server connections,
// and the daemon goes on serving.
TEST(AppConnections, ANodeRejoinsWhileIdleConnectionsHoldEveryDescriptor) {
  qyvtest::TempDir dir;
  Cluster cluster(dir);
  ASSERT_TRUE(cluster.alive());
  const int id = test_daemon_id();
  auto cfg = qyvtest::daemon_config(kPki, id, kWorkers, cluster.ports[0]);
  cfg["client"]["socket_type"] = "UNIXSOCKET";
  cfg["client"]["log_level"] = "INFO";
  cfg["client"]["max_connections_per_process"] = 100000;
  cfg["client"]["max_connections_per_uid"] = 100000;
  qyvtest::write_file(dir.file("daemon.cfg"), cfg.dump());
  qyvtest::Process daemon({"/usr/bin/prlimit", "--nofile=256:256", kDaemon, dir.file("daemon.cfg")},
                          dir.file("daemon.txt"), {"ORVELANT_ROOT=" + dir.file("root")});
  ASSERT_TRUE(qyvtest::wait_for([&] { return cluster_ready(cluster); })) << daemon.output();
  RawApp probe(id);
  ASSERT_TRUE(probe.ok());
  // A request a server answers: answered as the first one was, and one more reached a server.
  auto reached = [&] {
    size_t n = 0;
    for (int node = 0; node < 3; ++node) n += cluster.trace_count(node, {{"e2e_msg", 2}, {"opcode", 148}});
    return n;
  };
  uint32_t first_status = 0;
  auto served = [&](uint32_t req_id) {
    const size_t before = reached();
    const Bytes r = probe.ask(app_message('V', 148, 0, req_id, Bytes(40, 0)));
    if (req_id == 1 && r.size() >= 56) first_status = le32_at(r, 0);
    return r.size() >= 56 && le32_at(r, 0) == first_status && reached() > before;
  };
  ASSERT_TRUE(served(1)) << daemon.output();
  // More idle connections than the daemon has descriptors for: it stops accepting.
  std::vector<std::unique_ptr<RawApp>> idle;
  for (int i = 0; i < 320; ++i) idle.push_back(std::make_unique<RawApp>(id));
  ASSERT_TRUE(qyvtest::wait_for([&] {
    return daemon.output().find("not accepting connections for a moment") != std::string::npos ||
           kill(daemon.pid(), 0) != 0;
  })) << daemon.output();
  // Node 2 leaves the cluster, then comes back (as the other two nodes announce it; node 2's own
  // announcement would race theirs).
  auto membership = [&](int version, bool enabled) {
    for (int node = 0; node < 2; ++node)
      cluster.control({{"cmd", "cluster"}, {"node", node}, {"version", version}, {"enabled", {{"2", enabled}}}});
  };
  membership(50, false);
  ASSERT_TRUE(qyvtest::wait_for([&] {
    return daemon.output().find("Removing Server[127.0.0.3") != std::string::npos || kill(daemon.pid(), 0) != 0;
  })) << daemon.output();
  cluster.control({{"cmd", "clear_trace"}, {"node", 2}});
  membership(51, true);
  EXPECT_TRUE(qyvtest::wait_for([&] { return cluster.ready_data_paths(2) >= kWorkers || kill(daemon.pid(), 0) != 0; }))
      << daemon.output();
  ASSERT_EQ(kill(daemon.pid(), 0), 0) << "the daemon ended: " << daemon.output();
  EXPECT_TRUE(served(2)) << daemon.output();
  idle.clear();
  EXPECT_TRUE(qyvtest::wait_for([&] {
    RawApp late(id);
    return late.ok() && late.ask(app_message('U', 255, 0, 3, {}, 8)).size() == 58;
  })) << daemon.output();
  qyvtest::stop_daemon(daemon);
}

// Virtual memory of a process (VmSize), in bytes; 0 when unknown.
uint64_t address_space_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// A client that never reads its replies: the firmware version (answered by the daemon itself,
// before any check of the sender) asked with the largest reply room, again and again. The reply
// is the 50-byte field whatever the room; once a bounded amount of replies lies unread the daemon
// stops reading that client, and it goes on serving the others within 64 MB more address space
// than it had (prlimit --as on the running daemon). When the client reads, every reply comes
// and the daemon reads it again.
TEST(AppConnections, RepliesLeftUnreadStopTheReadingNotTheDaemon) {
  qyvtest::TempDir dir;
  Cluster cluster(dir);
  ASSERT_TRUE(cluster.alive());
  // The pause and resume lines of a peer's connection are DEBUG lines.
  Daemon d = start_daemon(dir, cluster.ports[0], true, json{{"client", {{"log_level", "DEBUG"}}}});
  ASSERT_TRUE(qyvtest::wait_for([&] { return cluster_ready(cluster); })) << d.proc->output();
  const uint64_t vm = address_space_of(d.proc->pid());
  ASSERT_NE(vm, 0u);
  const std::string limit = "--as=" + std::to_string(vm + (uint64_t{64} << 20));
  qyvtest::Process set_limit({"/usr/bin/prlimit", "--pid", std::to_string(d.proc->pid()), limit}, dir.file("prlimit.txt"));
  ASSERT_EQ(set_limit.wait(kHangGuard), 0) << set_limit.output();
  const int id = test_daemon_id();
  RawApp a(id);
  ASSERT_TRUE(a.ok());
  Bytes ask = app_message('V', 152, 0, 7, Bytes(40, 0));
  ask[18] = ask[19] = 0xFF;  // room for 65535 bytes
  ASSERT_EQ(fcntl(a.fd(), F_SETFL, fcntl(a.fd(), F_GETFL) | O_NONBLOCK), 0);
  constexpr int kMost = 30000;
  const std::string paused = "bytes of replies unread: not read until they drain";
  int sent = 0;
  size_t part = 0;  // bytes of the current request already written
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  bool stopped_reading = false;
  while (sent < kMost && std::chrono::steady_clock::now() < until) {
    const ssize_t n = send(a.fd(), ask.data() + part, ask.size() - part, MSG_NOSIGNAL);
    if (n > 0) {
      part += static_cast<size_t>(n);
      if (part == ask.size()) {
        part = 0;
        ++sent;
      }
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << strerror(errno) << d.proc->output();
    stopped_reading = d.proc->output().find(paused) != std::string::npos;
    if (stopped_reading && part == 0) break;
    pollfd p{a.fd(), POLLOUT, 0};
    (void)poll(&p, 1, 100);
  }
  EXPECT_TRUE(stopped_reading) << sent << " requests sent";
  EXPECT_LT(sent, kMost);
  // Still serving, with its memory bound.
  RawApp other(id);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.ask(app_message('U', 255, 0, 3, {}, 8)).size(), 58u) << d.proc->output();
  // Every reply comes, each the 50-byte field.
  int replies = 0;
  for (; replies < sent; ++replies) {
    const Bytes r = a.receive(kHangGuard);
    ASSERT_EQ(r.size(), 56u + 50) << replies << " of " << sent << " replies\n" << d.proc->output();
    ASSERT_EQ(le32_at(r, 0), 0u);
  }
  EXPECT_TRUE(qyvtest::wait_for([&] { return d.proc->output().find("read its replies: read again") != std::string::npos; }));
  stop(d);
}

// Whether the daemon closed this connection (end of file): waits for it at most the hang guard.
bool closed_by_daemon(RawApp& c) {
  pollfd p{c.fd(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(kHangGuard.count())) <= 0) return false;
  uint8_t b[64];
  const ssize_t n = read(c.fd(), b, sizeof b);
  return n == 0 || (n < 0 && errno == ECONNRESET);  // reset: closed with its bytes unread
}

// Clients that send part of a request header and no more (40 of 56 bytes) cannot keep other
// applications out: each such connection is closed once partial_request_timeout_ms has passed,
// and one process's connections past max_connections_per_process are closed at once. A complete
// request of a connection that then waits is never timed out.
TEST(AppConnections, PartialRequestsTimeOutAndConnectionsPerProcessAreBounded) {
  qyvtest::TempDir dir;
  constexpr int kBound = 24;
  Daemon d = start_daemon(dir, qyvtest::free_port(), true,
                          json{{"client", {{"log_level", "DEBUG"}, {"partial_request_timeout_ms", 300},
                                           {"max_connections_per_process", kBound}}}});
  const int id = test_daemon_id();
  std::unique_ptr<RawApp> idle;
  ASSERT_TRUE(qyvtest::wait_for([&] {
    idle = std::make_unique<RawApp>(id);
    return idle->ok() && idle->ask(app_message('U', 255, 0, 1, {}, 8)).size() == 58;
  })) << d.proc->output();
  const Bytes header = app_message('V', 146, 0, 2, Bytes(20, 0));
  std::vector<std::unique_ptr<RawApp>> slow;
  for (int i = 0; i < 2 * kBound; ++i) {
    slow.push_back(std::make_unique<RawApp>(id));
    ASSERT_TRUE(slow.back()->ok());
    // A connection past the bound may already be closed when its bytes go out.
    const bool written = slow.back()->put(header, 40);
    ASSERT_TRUE(written || i + 1 >= kBound) << i << "\n" << d.proc->output();
  }
  // Every one is closed: those past the bound at once, the others after the time-out.
  for (size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(closed_by_daemon(*slow[i])) << i << "\n" << d.proc->output();
  // The idle connection with its complete request answered is still served, and a new
  // application gets in.
  EXPECT_EQ(idle->ask(app_message('U', 255, 0, 3, {}, 8)).size(), 58u) << d.proc->output();
  RawApp fresh(id);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh.app_init(), 0xFFFFFFFFu) << d.proc->output();
  const std::string out = d.proc->output();
  EXPECT_NE(out.find("sent part of a request and no more"), std::string::npos);
  EXPECT_NE(out.find("connections open: refusing another"), std::string::npos);
  stop(d);
}

// The bound of outstanding requests holds for a process across its connections: twenty
// connections of one process pipeline key generations against servers that answer none of them;
// max_outstanding_per_process of them are accepted in all (give or take what the event threads
// take side by side), the rest refused at once with the overload status, and the accepted ones
// are answered once the servers answer.
TEST(AppConnections, OutstandingRequestsOfOneProcessAreBoundedAcrossItsConnections) {
  qyvtest::TempDir dir;
  const json users = {{"users", json::array({json{{"name", "cu1"}, {"password", "cu1-pass"}, {"type", "CU"}}})}};
  Cluster cluster(dir, 0, users);
  ASSERT_TRUE(cluster.alive());
  constexpr int kBound = 40, kConnections = 20, kEach = 8;
  Daemon d = start_daemon(dir, cluster.ports[0], true, json{{"client", {{"max_outstanding_per_process", kBound}}}});
  ASSERT_TRUE(qyvtest::wait_for([&] { return cluster_ready(cluster); })) << d.proc->output();
  const int id = test_daemon_id();
  RawApp first(id);
  ASSERT_TRUE(first.ok());
  const uint32_t app = first.app_init();
  const uint32_t session = be32_at(first.ask(app_message('V', 36, app, 2, open_session_body())), 56 + 16);
  const Bytes login = first.ask(app_message('V', 13, session, 3, login_body(session, "cu1", "cu1-pass")));
  ASSERT_EQ(be32_at(login, 56), 0u) << d.proc->output();
  for (int node = 0; node < 3; ++node)
    ASSERT_EQ(cluster.control({{"cmd", "fault"}, {"node", node}, {"msg_type", 86}, {"opcode", 23}, {"action", "defer"}})["ok"],
              true);
  std::vector<std::unique_ptr<RawApp>> conns;
  for (int c = 0; c < kConnections; ++c) conns.push_back(std::make_unique<RawApp>(id));
  const uint8_t label[] = "k";
  std::map<uint32_t, int> statuses;
  int answered = 0;
  for (int c = 0; c < kConnections; ++c) {
    ASSERT_TRUE(conns[c]->ok());
    Bytes all;
    for (int i = 0; i < kEach; ++i) {
      const Bytes m = packed_request(session, static_cast<uint32_t>(1000 + c * kEach + i), [&](packet_info* p) {
        uint64_t h = 0;
        return Vqx2GenerateKeyCommonWithKeyAttributes(session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                      label, 1, 0, nullptr, &h, nullptr, nullptr, nullptr, p);
      });
      ASSERT_FALSE(m.empty());
      all.insert(all.end(), m.begin(), m.end());
    }
    ASSERT_TRUE(conns[c]->put(all));
  }
  int forwarded = 0;
  ASSERT_TRUE(qyvtest::wait_for([&] {
    for (auto& c : conns)
      for (Bytes r; !(r = c->receive(std::chrono::milliseconds(0))).empty(); ++answered) ++statuses[le32_at(r, 0)];
    forwarded = 0;
    for (int node = 0; node < 3; ++node)
      forwarded += static_cast<int>(cluster.trace_count(node, {{"e2e_msg", 2}, {"opcode", 23}}));
    return answered + forwarded >= kConnections * kEach;
  })) << answered << " answered, " << forwarded << " forwarded\n" << d.proc->output();
  // The connections are read by the event threads side by side: each may let one more pass
  // while another's request is being taken.
  EXPECT_GE(forwarded, kBound);
  EXPECT_LE(forwarded, kBound + kWorkers - 1);
  EXPECT_EQ(statuses[0x4000004D], kConnections * kEach - forwarded);
  ASSERT_EQ(cluster.control({{"cmd", "clear_faults"}})["ok"], true);
  ASSERT_EQ(cluster.control({{"cmd", "release"}})["deferred"], forwarded);
  ASSERT_TRUE(qyvtest::wait_for([&] {
    for (auto& c : conns)
      for (Bytes r; !(r = c->receive(std::chrono::milliseconds(0))).empty(); ++answered) ++statuses[le32_at(r, 0)];
    return answered >= kConnections * kEach;
  })) << answered << " answered\n" << d.proc->output();
  EXPECT_EQ(statuses[0], forwarded);
  stop(d);
}

// One connection cannot have any number of requests outstanding: with slow servers (every reply
// kept back until the test lets it go), requests past the bound are answered with the overload
// status at once instead of queueing at the servers.
TEST(AppConnections, OutstandingRequestsOfOneConnectionAreBounded) {
  qyvtest::TempDir dir;
  Cluster cluster(dir);
  ASSERT_TRUE(cluster.alive());
  Daemon d = start_daemon(dir, cluster.ports[0], true);
  ASSERT_TRUE(qyvtest::wait_for([&] { return cluster_ready(cluster); })) << d.proc->output();
  for (int node = 0; node < 3; ++node) {
    ASSERT_EQ(cluster.control({{"cmd", "fault"}, {"node", node}, {"msg_type", 86}, {"opcode", 148},
                               {"action", "defer"}})["ok"], true);
    cluster.control({{"cmd", "clear_trace"}, {"node", node}});
  }
  const int id = test_daemon_id();
  RawApp a(id);
  ASSERT_TRUE(a.ok());
  constexpr int kRequests = 1000;
  Bytes all;
  for (int i = 0; i < kRequests; ++i) {
    Bytes m = app_message('V', 148, 0, 1000 + i, Bytes(40, 0));
    all.insert(all.end(), m.begin(), m.end());
  }
  std::map<uint32_t, int> statuses;
  auto status = [](const Bytes& r) { return static_cast<uint32_t>(r[0] | r[1] << 8 | r[2] << 16 | r[3] << 24); };
  // The first message's reply comes with the others: ask() writes everything, then reads on.
  Bytes first = a.ask(all);
  ASSERT_FALSE(first.empty()) << d.proc->output();
  int answered = 1;
  ++statuses[status(first)];
  // Every request is either answered already or waiting at a server.
  size_t forwarded = 0;
  ASSERT_TRUE(qyvtest::wait_for([&] {
    for (Bytes r; !(r = a.receive(std::chrono::milliseconds(0))).empty(); ++answered) ++statuses[status(r)];
    forwarded = 0;
    for (int node = 0; node < 3; ++node)
      forwarded += cluster.trace_count(node, {{"event", "message"}, {"opcode", 148}});
    return answered + forwarded >= static_cast<size_t>(kRequests);
  })) << answered << " answered, " << forwarded << " forwarded\n" << d.proc->output();
  EXPECT_GE(statuses[0x4000004D], kRequests - 300) << "requests past the bound were not refused";
  EXPECT_LE(forwarded, 300u);
  // The servers answer: the forwarded requests are answered too.
  ASSERT_EQ(cluster.control({{"cmd", "clear_faults"}})["ok"], true);
  ASSERT_EQ(cluster.control({{"cmd", "release"}})["deferred"], forwarded);
  while (answered < kRequests) {
    Bytes r = a.receive(kHangGuard);
    if (r.empty()) break;
    ++statuses[status(r)];
    ++answered;
  }
  EXPECT_EQ(answered, kRequests);
  stop(d);
}

// After a data-path connection of the preferred server drops, the next request is carried at once
// (by another connection of that server, or another server), not held back until the management
// connection times out. The tests' keep-alive and idle time-outs are ten minutes: a request held
// back for one of them would not be answered before the client's hang guard.
TEST(AppRequests, AfterADroppedDataPathTheNextRequestIsServedAtOnce) {
  qyvtest::TempDir dir;
  Cluster cluster(dir);
  ASSERT_TRUE(cluster.alive());
  Daemon d = start_daemon(dir, cluster.ports[0], true);
  ASSERT_TRUE(qyvtest::wait_for([&] { return cluster_ready(cluster); })) << d.proc->output();
  for (int node = 0; node < 3; ++node)
    ASSERT_EQ(cluster.control({{"cmd", "fault"}, {"node", node}, {"msg_type", 86}, {"opcode", 148},
                               {"action", "drop"}, {"count", 1}})["ok"], true);
  auto lines = run_client(dir, d, "hsminfo");
  EXPECT_EQ(code(lines, "hsm_info"), "0x30000088") << lines["output:"];
  // New connections go to the event threads in turn: some land on the thread whose connection
  // to the preferred server dropped.
  for (int i = 0; i < 2 * kWorkers; ++i) {
    lines = run_client(dir, d, "hsminfo");
    EXPECT_EQ(code(lines, "hsm_info"), "0x00000000") << i << lines["output:"] << d.proc->output();
  }
  stop(d);
}

// An application's version report is kept for its connection and passed on to every server.
TEST(AppRequests, VersionReportReachesEveryServer) {
  qyvtest::TempDir dir;
  Cluster cluster(dir);
  ASSERT_TRUE(cluster.alive());
  Daemon d = start_daemon(dir, cluster.ports[0], true);
  ASSERT_TRUE(qyvtest::wait_for([&] { return cluster_ready(cluster); })) << d.proc->output();
  const int id = test_daemon_id();
  RawApp a(id);
  ASSERT_TRUE(a.ok());
  // Request buffer with one input descriptor, then the 164-byte version record.
  Bytes body(40, 0);
  body[1] = 1;
  body[8] = 164;
  Bytes desc = {0, 0, 164, 0, 164, 0};
  body.insert(body.end(), desc.begin(), desc.end());
  Bytes rec(164, 0);
  const uint32_t fields[] = {0x0F00D1E0, 7, 8, 9};
  for (int f = 0; f < 4; ++f)
    for (int b = 0; b < 4; ++b) rec[f * 4 + b] = static_cast<uint8_t>(fields[f] >> (8 * b));
  rec[16] = 2;
  memcpy(rec.data() + 17, "app-build-42", 12);
  body.insert(body.end(), rec.begin(), rec.end());
  const Bytes m = app_message('V', 170, 0, 1, body);
  ASSERT_TRUE(a.put(m));
  // "app-build-42" in hex, as the simulator's trace shows command bytes.
  const std::string marker = "6170702d6275696c642d3432";
  EXPECT_TRUE(qyvtest::wait_for([&] {
    for (int node = 0; node < 3; ++node) {
      bool seen = false;
      for (const auto& e : cluster.trace(node, {{"msg_type", 170}}))
        seen = seen || e.value("data", "").find(marker) != std::string::npos;
      if (!seen) return false;
    }
    return true;
  })) << d.proc->output();
  stop(d);
}

struct FailureCase {
  const char* name;
  json fault;               // armed on the zone-1 nodes (one of them is preferred)
  bool kill_cluster;        // then the whole cluster goes away
  const char* expected;     // result of the application's request
};

class ServerFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ServerFailure, PendingRequestIsAnswered) {
  const FailureCase& c = GetParam();
  qyvtest::TempDir dir;
  Cluster cluster(dir);
  ASSERT_TRUE(cluster.alive());
  Daemon d = start_daemon(dir, cluster.ports[0], true);
  ASSERT_TRUE(qyvtest::wait_for([&] { return cluster_ready(cluster); })) << d.proc->output();
  for (int node : {0, 1}) {
    json f = c.fault;
    f["cmd"] = "fault";
    f["node"] = node;
    f["msg_type"] = 86;
    f["opcode"] = 148;
    f["count"] = 1;
    ASSERT_EQ(cluster.control(f)["ok"], true);
  }
  std::string out = dir.file("client.txt");
  qyvtest::Process p({kClient, "hsminfo"}, out, d.client_env);
  if (c.kill_cluster) {
    // Once the request has reached its (silent) server, every server goes away.
    ASSERT_TRUE(qyvtest::wait_for([&] {
      for (int node : {0, 1})
        if (cluster.trace_count(node, {{"note", "fault:silence"}}) > 0) return true;
      return false;
    }));
    cluster.stop(SIGKILL);
  }
  p.wait(kHangGuard);
  const std::string text = p.output();
  EXPECT_NE(text.find(std::string("hsm_info ") + c.expected), std::string::npos) << text << d.proc->output();
  stop(d);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerFailure,
    ::testing::Values(FailureCase{"Dropped", {{"action", "drop"}}, false, "0x30000088"},
                      FailureCase{"SilentThenGone", {{"action", "silence"}}, true, "0x30000088"},
                      FailureCase{"Overloaded", {{"action", "status"}, {"status", 0x4000004D}}, false, "0x4000004D"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
