// What one local process can take of the daemon, whoever it is and over either transport: a few
// applications and a few hundred sessions, connections below the descriptor limit (a share kept
// for processes with few), connections that name no application closed after a few seconds, and
// over TCP a process that hides itself counted as its user, its user's lookups unable to delay
// another user's first answer. The hostile sides are other processes (Python, as other users
// where the test runs as root).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_app_support.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using namespace qyvtest;

// A Python process that opens `count` application connections (argv: "unix:<daemon id>" or
// "tcp:<port>", count, uid to become (-1: stay), 1 to make itself non-dumpable, descriptors to
// hold besides, the file whose appearance lets it end), pings each one (a control message every
// counted connection answers), prints "accepted N", then holds everything until told to end.
constexpr const char* kHolder = R"(import ctypes, os, resource, socket, struct, sys, time
where, count, uid, hide, extra, stop = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
room = count + extra + 64
resource.setrlimit(resource.RLIMIT_NOFILE, (room, room))
if uid >= 0:
    os.setgid(uid)
    os.setuid(uid)
# A process that changed its user is not dumpable until it says so (PR_SET_DUMPABLE).
ctypes.CDLL(None).prctl(4, 0 if hide else 1, 0, 0, 0)
held = [os.open("/dev/null", os.O_RDONLY) for _ in range(extra)]
def connect():
    kind, arg = where.split(":")
    if kind == "unix":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        name = b"\0/etc/vorlin/daemon_socket" + arg.encode()
        s.connect(name + b"\0" * (108 - len(name)))
    else:
        s = socket.create_connection(("127.0.0.1", int(arg)))
    return s
conns = []
for _ in range(count):
    try:
        conns.append(connect())
    except OSError:
        conns.append(None)
print("opened", sum(c is not None for c in conns), flush=True)
ping = struct.pack("<IIIIHHHHQQQBBBBBBH", 0, 1, 0, 0, 0, 0, 255, 0, 0, 0, 0, ord("U"), 8, 0, 0, 0, 0, 0)
accepted = 0
for c in conns:
    if c is None:
        continue
    try:
        c.settimeout(120)
        c.sendall(ping)
        r = b""
        while len(r) < 58:
            b = c.recv(58 - len(r))
            if not b:
                break
            r += b
        accepted += len(r) == 58
    except OSError:
        pass
print("accepted", accepted, flush=True)
for _ in range(12000):
    if os.path.exists(stop):
        break
    time.sleep(0.05)
)";

// The number a holder printed after `word`, or -1 before it did.
int holder_says(const Process& p, const std::string& word) {
  std::istringstream in(p.output());
  for (std::string w; in >> w;) {
    int n = -1;
    if (w == word && (in >> n)) return n;
  }
  return -1;
}

struct Holder {
  std::unique_ptr<Process> proc;
  Holder(const TempDir& dir, const std::string& name, const std::string& where, int count, int uid = -1,
         bool hide = false, int extra = 0) {
    static int n = 0;
    const std::string script = dir.file("holder.py");
    write_file(script, kHolder);
    proc = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", script, where, std::to_string(count),
                                                              std::to_string(uid), hide ? "1" : "0",
                                                              std::to_string(extra), dir.file(name + ".stop")},
                                     dir.file(name + std::to_string(++n) + ".txt"));
  }
  int wait_for_word(const std::string& word) {
    int v = -1;
    wait_for([&] { return (v = holder_says(*proc, word)) >= 0; });
    return v;
  }
};

constexpr uid_t kNobody = 65534;

// One process initialises 1,100 applications: it gets its own few, the rest are refused with the
// code for a full table, and another process still gets one. The same for 1,100 sessions.
TEST(ProcessBounds, ApplicationsAndSessionsOfOneProcessAreBounded) {
  TempDir dir;
  constexpr int kApps = 16, kSessions = 256;
  Daemon d = start_daemon(dir, free_port(), true,
                          json{{"client", {{"max_applications_per_process", kApps}, {"max_sessions_per_process", kSessions}}}});
  const int id = test_daemon_id();
  ASSERT_TRUE(wait_for([&] { return RawApp(id).ok(); })) << d.proc->output();
  RawApp greedy(id);
  ASSERT_TRUE(greedy.ok());
  std::map<uint32_t, int> codes;
  uint32_t first_app = 0;
  for (int i = 0; i < 1100; ++i) {
    const Bytes r = greedy.ask(app_message('V', 146, 0, 100 + i, Bytes(20, 0)));
    ASSERT_EQ(r.size(), 56u + 20) << i << d.proc->output();
    ++codes[be32_at(r, 56)];
    if (i == 0) first_app = be32_at(r, 56 + 16);
  }
  EXPECT_EQ(codes[0], kApps);
  EXPECT_EQ(codes[RET_MAX_APPS_REACHED], 1100 - kApps);
  // Another process is not kept out.
  {
    const std::string script = dir.file("other.py");
    write_file(script, R"(import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
name = b"\0/etc/vorlin/daemon_socket" + sys.argv[1].encode()
s.connect(name + b"\0" * (108 - len(name)))
def ask(opcode, sess, body):
    s.sendall(struct.pack("<IIIIHHHHQQQBBBBBBH", 0, 1, sess, 0, len(body), 0, opcode, 0, 0, 0, 0, ord("V"), 0, 0, 0, 0, 0, 0) + body)
    r = b""
    while len(r) < 56 or len(r) < 56 + (r[18] | r[19] << 8):
        c = s.recv(4096)
        if not c:
            raise EOFError()
        r += c
    return r
r = ask(146, 0, bytes(20))
app = struct.unpack(">I", r[56 + 16:56 + 20])[0]
body = bytearray(40 + 36)
body[40 + 19] = 2
r2 = ask(36, app, bytes(body))
print("codes", struct.unpack(">I", r[56:60])[0], struct.unpack(">I", r2[56:60])[0], flush=True)
)");
    Process other({"/usr/bin/python3", script, std::to_string(id)}, dir.file("other.txt"));
    ASSERT_EQ(other.wait(), 0) << other.output();
    EXPECT_NE(other.output().find("codes 0 0"), std::string::npos) << other.output() << d.proc->output();
  }
  // Sessions: 1,100 opened on one of its applications.
  codes.clear();
  for (int i = 0; i < 1100; ++i) {
    const Bytes r = greedy.ask(app_message('V', 36, first_app, 2000 + i, open_session_body()));
    ASSERT_EQ(r.size(), 56u + 20) << i << d.proc->output();
    ++codes[be32_at(r, 56)];
  }
  EXPECT_EQ(codes[0], kSessions);
  EXPECT_EQ(codes[RET_MAX_SESSIONS], 1100 - kSessions);
  RawApp mine(id);  // the same process on another connection: still bounded
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(be32_at(mine.ask(app_message('V', 36, first_app, 5000, open_session_body())), 56),
            uint32_t{RET_MAX_SESSIONS});
  {
    // Another process: its own application and session.
    Process p({"/usr/bin/python3", dir.file("other.py"), std::to_string(id)}, dir.file("other2.txt"));
    ASSERT_EQ(p.wait(), 0) << p.output();
    EXPECT_NE(p.output().find("codes 0 0"), std::string::npos) << p.output() << d.proc->output();
  }
  EXPECT_NE(d.proc->output().find("holds 16 applications: refusing another"), std::string::npos);
  EXPECT_NE(d.proc->output().find("holds 256 sessions: refusing another"), std::string::npos);
  stop(d);
}

// A Python process that becomes user `uid` and forks `procs` processes; each (over the Unix
// socket of daemon `id`) opens a connection, initialises up to `apps` applications on it, opens up
// to `sessions` sessions on its first one and `conns` more connections, and holds it all
// while the parent lives (the test ends it). The parent prints the sums (connections: those that
// answered a control message).
constexpr const char* kForker = R"(import ctypes, os, socket, struct, sys, time
id, procs, apps, sessions, conns, uid = sys.argv[1], *map(int, sys.argv[2:7])
os.setgid(uid)
os.setuid(uid)
libc = ctypes.CDLL(None)
def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    name = b"\0/etc/vorlin/daemon_socket" + id.encode()
    s.connect(name + b"\0" * (108 - len(name)))
    return s
def ask(s, mtype, opcode, sess, body, operation=0):
    s.sendall(struct.pack("<IIIIHHHHQQQBBBBBBH", 0, 1, sess, 0, len(body), 0, opcode, 0, 0, 0, 0, ord(mtype),
                          operation, 0, 0, 0, 0, 0) + body)
    r = b""
    while len(r) < 56 or len(r) < 56 + (r[18] | r[19] << 8):
        c = s.recv(4096)
        if not c:
            raise EOFError()
        r += c
    return r
def code(r):
    return struct.unpack(">I", r[56:60])[0]
session_body = bytes(40 + 19) + b"\2" + bytes(16)
r_end, w_end = os.pipe()
for p in range(procs):
    if os.fork() == 0:
        libc.prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL: the process dies with its parent
        got = [0, 0, 0]
        held = []
        try:
            s = connect()
            held.append(s)
            got[2] += len(ask(s, "U", 255, 0, b"", 8)) == 58
            first = None
            for a in range(apps):
                r = ask(s, "V", 146, 0, bytes(20))
                if code(r) == 0:
                    got[0] += 1
                    first = first or struct.unpack(">I", r[72:76])[0]
            for _ in range(sessions if first else 0):
                got[1] += code(ask(s, "V", 36, first, session_body)) == 0
            for _ in range(conns):
                c = connect()
                held.append(c)
                got[2] += len(ask(c, "U", 255, 0, b"", 8)) == 58
        except (OSError, EOFError):
            pass
        os.write(w_end, ("%d %d %d\n" % tuple(got)).encode())
        time.sleep(600)
        os._exit(0)
os.close(w_end)
sums = [0, 0, 0]
lines = os.fdopen(r_end)
for _ in range(procs):
    sums = [x + int(y) for x, y in zip(sums, lines.readline().split())]
print("applications", sums[0], "sessions", sums[1], "connections", sums[2], flush=True)
time.sleep(600)
)";

// Many processes of one user (each within its own bounds) take a share of the daemon only: of the
// application table, of the session slots and of the connections; another user's process still
// gets an application, a session and connections.
TEST(ProcessBounds, AUsersManyProcessesTakeAShareOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as another user";
  TempDir dir;
  constexpr int kProcs = 20, kAppsPerUid = 30, kSessionsPerUid = 50, kConnectionsPerUid = 60;
  Daemon d = start_daemon(dir, free_port(), true,
                          json{{"client", {{"max_applications_per_process", 4}, {"max_sessions_per_process", 8},
                                           {"max_applications_per_uid", kAppsPerUid},
                                           {"max_sessions_per_uid", kSessionsPerUid},
                                           {"max_connections_per_uid", kConnectionsPerUid}}}});
  const int id = test_daemon_id();
  ASSERT_TRUE(wait_for([&] { return RawApp(id).ok(); })) << d.proc->output();
  write_file(dir.file("forker.py"), kForker);
  Process forker({"/usr/bin/python3", dir.file("forker.py"), std::to_string(id), std::to_string(kProcs), "4", "8",
                  "6", std::to_string(kNobody)},
                 dir.file("forker.txt"));
  ASSERT_TRUE(wait_for([&] { return holder_says(forker, "connections") >= 0; })) << forker.output();
  EXPECT_EQ(holder_says(forker, "applications"), kAppsPerUid);
  EXPECT_EQ(holder_says(forker, "sessions"), kSessionsPerUid);
  EXPECT_EQ(holder_says(forker, "connections"), kConnectionsPerUid);
  RawApp mine(id);
  ASSERT_TRUE(mine.ok());
  const uint32_t app = mine.app_init();
  ASSERT_NE(app, 0u) << d.proc->output();
  EXPECT_EQ(be32_at(mine.ask(app_message('V', 36, app, 2, open_session_body())), 56), 0u);
  RawApp more(id);
  EXPECT_EQ(more.ask(app_message('U', 255, 0, 3, {}, 8)).size(), 58u);
  EXPECT_NE(d.proc->output().find("The processes of user 65534 hold 30 applications: refusing another"), std::string::npos);
  stop(d);
}

// A connection that names no application within idle_connection_timeout_ms of its accept is
// closed, whether it sent nothing or only control messages; one that initialised an application,
// or opened a session on its process's application, stays.
TEST(ProcessBounds, ConnectionsThatNameNoApplicationAreClosed) {
  TempDir dir;
  // A peer's connection closed for naming no application is a DEBUG line.
  Daemon d = start_daemon(dir, free_port(), true,
                          json{{"client", {{"idle_connection_timeout_ms", 300}, {"log_level", "DEBUG"}}}});
  const int id = test_daemon_id();
  std::unique_ptr<RawApp> first;
  ASSERT_TRUE(wait_for([&] { return (first = std::make_unique<RawApp>(id))->ok(); }));
  const uint32_t app = first->app_init();
  ASSERT_NE(app, 0xFFFFFFFFu);
  RawApp silent(id), pinging(id), session(id);
  ASSERT_TRUE(silent.ok() && pinging.ok() && session.ok());
  ASSERT_EQ(pinging.ask(app_message('U', 255, 0, 1, {}, 8)).size(), 58u);
  ASSERT_EQ(be32_at(session.ask(app_message('V', 36, app, 2, open_session_body())), 56), 0u);
  auto closed = [](RawApp& c) {
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kHangGuard.count())) <= 0) return false;
    uint8_t b[64];
    return read(c.fd(), b, sizeof b) == 0;
  };
  EXPECT_TRUE(closed(silent)) << d.proc->output();
  EXPECT_TRUE(closed(pinging)) << d.proc->output();
  // Long after the time-out, the two that named the application are served.
  RawApp late(id);
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(closed(late));
  EXPECT_EQ(first->ask(app_message('U', 255, 0, 3, {}, 8)).size(), 58u);
  EXPECT_EQ(session.ask(app_message('U', 255, 0, 4, {}, 8)).size(), 58u);
  EXPECT_NE(d.proc->output().find("named no application within 300 ms of its accept: closing it"), std::string::npos);
  stop(d);
}

// Against a daemon with 1,024 descriptors, two processes of one user each try to hold 600 idle
// connections (every one answers its control message), and a hundred more of the user six each:
// no process gets near the limit, nor the user past three quarters of it, and (where the test
// may run them as another user) a new application still gets in.
TEST(ProcessBounds, OneUsersProcessesCannotTakeEveryDescriptor) {
  TempDir dir;
  const int id = test_daemon_id();
  auto cfg = daemon_config(kPki, id, kWorkers, free_port());
  cfg["client"]["socket_type"] = "UNIXSOCKET";
  cfg["client"]["log_level"] = "INFO";
  write_file(dir.file("daemon.cfg"), cfg.dump());
  Process daemon({"/usr/bin/prlimit", "--nofile=1024:1024", kDaemon, dir.file("daemon.cfg")}, dir.file("daemon.txt"),
                 {"ORVELANT_ROOT=" + dir.file("root")});
  ASSERT_TRUE(wait_for([&] {
    RawApp probe(id);
    return probe.ok() && probe.ask(app_message('U', 255, 0, 1, {}, 8)).size() == 58;
  })) << daemon.output();
  const std::string where = "unix:" + std::to_string(id);
  const bool other_user = geteuid() == 0;
  const int uid = other_user ? static_cast<int>(kNobody) : -1;
  Holder a(dir, "a", where, 600, uid), b(dir, "b", where, 600, uid);
  const int got_a = a.wait_for_word("accepted"), got_b = b.wait_for_word("accepted");
  const auto tail = [](const std::string& t) { return t.substr(t.size() > 3000 ? t.size() - 3000 : 0); };
  ASSERT_GE(got_a, 0) << a.proc->output() << tail(daemon.output());
  ASSERT_GE(got_b, 0) << b.proc->output() << tail(daemon.output());
  EXPECT_LE(got_a, 512);
  EXPECT_LE(got_b, 512);
  EXPECT_LE(got_a + got_b, 768) << daemon.output().substr(0, 2000);
  EXPECT_NE(daemon.output().find("connections open: refusing another"), std::string::npos);
  if (!other_user) {
    stop_daemon(daemon);
    GTEST_SKIP() << "needs root to run the user's many small processes as another user";
  }
  write_file(dir.file("forker.py"), kForker);
  Process forker({"/usr/bin/python3", dir.file("forker.py"), std::to_string(id), "100", "1", "0", "5",
                  std::to_string(kNobody)},
                 dir.file("forker.txt"));
  ASSERT_TRUE(wait_for([&] { return holder_says(forker, "connections") >= 0; })) << forker.output();
  EXPECT_LE(got_a + got_b + holder_says(forker, "connections"), 768) << forker.output();
  RawApp fresh(id);
  ASSERT_TRUE(fresh.ok());
  const uint32_t app = fresh.app_init();
  ASSERT_NE(app, 0xFFFFFFFFu) << tail(daemon.output());
  EXPECT_EQ(be32_at(fresh.ask(app_message('V', 36, app, 2, open_session_body())), 56), 0u);
  stop_daemon(daemon);
}

// Over TCP, a process of another user that made itself non-dumpable opens 600 connections: they
// count against one bound (its own, or its user's when it cannot be found), not as 600 processes.
TEST(ProcessBounds, AHiddenTcpProcessOfAnotherUserIsBounded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  TempDir dir;
  constexpr int kBound = 64;
  Daemon d = start_daemon(dir, free_port(), false, json{{"client", {{"max_connections_per_process", kBound}}}});
  ASSERT_TRUE(wait_for([&] {
    RawApp probe(RawApp::Tcp{d.tcp_port});
    return probe.ok() && probe.ask(app_message('U', 255, 0, 1, {}, 8)).size() == 58;
  })) << d.proc->output();
  Holder hidden(dir, "hidden", "tcp:" + std::to_string(d.tcp_port), 600, kNobody, true);
  const int accepted = hidden.wait_for_word("accepted");
  ASSERT_GE(accepted, 0) << hidden.proc->output();
  EXPECT_LE(accepted, kBound) << d.proc->output().substr(0, 3000);
  EXPECT_GT(accepted, 0);
  write_file(dir.file("hidden.stop"), "");
  stop(d);
}

// A user floods the TCP listener while four of its processes hold 64,000 descriptors (every
// lookup of a connection of that user walks them): another user's client connecting meanwhile
// gets its first answer within a bound far below what waiting behind the flood took (the
// flood's lookups past the per-user bound are refused at once, and one walk serves the rest).
TEST(ProcessBounds, AUsersTcpFloodDoesNotDelayAnotherUsersFirstAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as another user";
  TempDir dir;
  Daemon d = start_daemon(dir, free_port(), false,
                          json{{"client", {{"log_level", "INFO"}, {"max_connections_per_process", 2000},
                                           {"max_connections_per_uid", 4000}}}});
  ASSERT_TRUE(wait_for([&] {
    RawApp probe(RawApp::Tcp{d.tcp_port});
    return probe.ok() && probe.ask(app_message('U', 255, 0, 1, {}, 8)).size() == 58;
  })) << d.proc->output();
  std::vector<std::unique_ptr<Holder>> helpers;
  for (int i = 0; i < 4; ++i) {
    helpers.push_back(std::make_unique<Holder>(dir, "helper", "tcp:0", 0, kNobody, false, 16000));
    ASSERT_GE(helpers.back()->wait_for_word("opened"), 0) << helpers.back()->proc->output();
  }
  const std::string where = "tcp:" + std::to_string(d.tcp_port);
  Holder flood(dir, "flood", where, 600, kNobody);
  ASSERT_GE(flood.wait_for_word("opened"), 0) << flood.proc->output();
  const auto start = std::chrono::steady_clock::now();
  RawApp root(RawApp::Tcp{d.tcp_port});
  ASSERT_TRUE(root.ok());
  const Bytes r = root.ask(app_message('V', 146, 0, 1, Bytes(20, 0)));
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string out = d.proc->output();
  ASSERT_EQ(r.size(), 56u + 20) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  EXPECT_EQ(be32_at(r, 56), 0u);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  EXPECT_LT(ms, 10000) << "the first answer took " << ms << " ms";
  for (const char* name : {"helper", "flood"}) write_file(dir.file(std::string(name) + ".stop"), "");
  stop(d);
}

}  // namespace
