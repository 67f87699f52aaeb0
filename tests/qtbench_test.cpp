// qtbench as a real process: its command line, and runs through qyv_client_daemon against a
// simulated cluster with the dialogue scripted on standard input.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_app_support.h"
#include "orv/child_process.h"
#include "test_support.h"

namespace {

using namespace qyvtest;
using nlohmann::json;

const std::string kQtbench = QTBENCH_PATH;
const std::string kUser = "crypto_user";
const std::string kPassword = "cu-pass-1234";

struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs qtbench with `args` and `input` on standard input.
ToolRun run_qtbench(const TempDir& dir, const std::vector<std::string>& args, const std::string& input,
                    const std::vector<std::string>& env = {}, int limit_s = 240) {
  static int n = 0;
  const std::string in = dir.file("qtbench" + std::to_string(++n) + ".in");
  const std::string out = dir.file("qtbench" + std::to_string(n) + ".out");
  std::ofstream(in) << input;
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <\"$QTBENCH_IN\"", kQtbench};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> e = env;
  e.push_back("QTBENCH_IN=" + in);
  Process p(argv, out, e);
  ToolRun r;
  r.status = p.wait(std::chrono::milliseconds(limit_s * 1000));
  r.out = read_file(out);
  return r;
}

// The counts of the "OPERATIONS/second" lines, in order.
std::vector<long> counts(const std::string& out) {
  std::vector<long> v;
  static const std::regex re("OPERATIONS/second\t\t (\\d+)/1");
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) v.push_back(std::stol((*it)[1]));
  return v;
}

size_t occurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// The length of qtbench's reporting second in most runs (QTBENCH_SECOND_MS): half a real one, still
// far longer than the slowest operation takes on a loaded machine (every second's count must be
// above zero). One run keeps the real second.
const std::string kShortSecond = "QTBENCH_SECOND_MS=500";

struct Rig : ToolCluster {
  explicit Rig(int fips) : ToolCluster(fips, kUser, kPassword) {}
  // Every node started up again after its last logout (the management and data-path
  // connections asked for the partition information since), or was never logged out.
  bool settled() {
    for (int node = 0; node < 3; ++node) {
      const json logouts = cluster.trace(node, {{"e2e_msg", 2}, {"opcode", 14}, {"data", false}});
      if (logouts.empty()) continue;
      const uint64_t after = logouts.back()["seq"].get<uint64_t>() + 1;
      if (cluster.trace_count(node, {{"e2e_msg", 2}, {"opcode", 162}, {"since", after}}) < 1 + kWorkers) return false;
    }
    return true;
  }
  // The runs share one daemon: the previous run's logout ends the cluster login, and a login that
  // arrives while the daemon is still logging the cluster out is answered "retry" (0x40000053),
  // which qtbench reports and gives up on. A run starts once the cluster has started up again
  // after the last logout; should it still be told to retry, it is started again, a bounded
  // number of times. `real_second`: the run reports after real seconds.
  ToolRun run(const std::string& input, int limit_s = 240, bool real_second = false) {
    ToolRun r;
    std::vector<std::string> env = d.client_env;
    if (!real_second) env.push_back(kShortSecond);
    for (int attempt = 0; attempt < 10; ++attempt) {
      EXPECT_TRUE(wait_for([&] { return settled(); })) << d.proc->output();
      r = run_qtbench(dir, {"-s", kUser, "-p", kPassword}, input, env, limit_s);
      if (r.out.find("Unable to login to kzb board 1073741907 ") == std::string::npos) break;
    }
    return r;
  }
  // Whether some node's trace holds a message with this opcode.
  bool saw_opcode(int opcode) {
    for (size_t node = 0; node < cluster.ports.size(); ++node)
      if (cluster.trace_count(static_cast<int>(node), {{"event", "message"}, {"opcode", opcode}}) > 0) return true;
    return false;
  }
};

constexpr int kDelete = 17;
constexpr int kLogout = 14;

// One command line or setting: the status, what standard error must hold ("%U" the daemon id the
// environment names, "%P" a closed TCP port; every text must be found, in this order) and
// standard output exactly (null: not compared).
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::vector<std::string> err;
  const char* out = "\nlogin as USER\n";
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

const std::string kUsageTail =
    ": The format is ./qtbench [-d <device id>] [-pname <partition_name>] -s <username> -p <password>\n\n";
const std::string kLongName(32, 'u');
const std::string kNoDaemonTail =
    "\n\tVqx2Initialize() returned 0x40000040 : BRENNMOORVALEX: Daemon socket connection error\n\n"
    "Error while initializing Vqx2 library\n";

std::vector<CliCase> cli_cases() {
  const std::vector<std::string> unix_id = {"brennmoorvalex_daemon_socket_type=UNIXSOCKET", "brennmoorvalex_daemon_id=%U"};
  const std::vector<std::string> login = {"-s", "u", "-p", "x"};
  return {
      {"--help", {"--help"}, unix_id, 0, {}, nullptr},
      {"-h", {"-h"}, unix_id, 0, {}, nullptr},
      {"--version", {"--version"}, unix_id, 0, {}, "qtbench: Brennmoor Client Version 2.03-15.12.03\n"},
      {"missing arguments", {"-s", "u", "-p"}, unix_id, 1, {"\nMissing arguments" + kUsageTail}},
      {"too many arguments", {"-s", "u", "-p", "x", "-d", "0", "-pname", "P", "-x"}, unix_id, 1,
       {"\nToo many arguments" + kUsageTail}},
      {"user name too long", {"-s", kLongName, "-p", "x"}, unix_id, 1,
       {"invalid user name length\n\nWrong arguments" + kUsageTail}},
      {"password too long", {"-s", "u", "-p", kLongName}, unix_id, 1,
       {"invalid password length\n\nWrong arguments" + kUsageTail}},
      {"repeated option", {"-s", "u", "-s", "v", "-p", "x"}, unix_id, 1, {"\nWrong arguments" + kUsageTail}},
      // A second option is refused even when the first one's value was not taken.
      {"repeated option after a refused value", {"-s", kLongName, "-s", "v", "-p", "x"}, unix_id, 1,
       {"invalid user name length\n\nWrong arguments" + kUsageTail}},
      {"repeated password after a refused one", {"-s", "u", "-p", kLongName, "-p", "x"}, unix_id, 1,
       {"invalid password length\n\nWrong arguments" + kUsageTail}},
      {"option without value", {"-s", "u", "-p", "x", "-d"}, unix_id, 1, {"\nWrong arguments" + kUsageTail}},
      {"unknown option", {"-s", "u", "-q", "x"}, unix_id, 1, {"\nWrong arguments" + kUsageTail}},
      // The device is a decimal integer: another word is refused, not taken as device 0.
      {"device not a number", {"-s", "u", "-p", "x", "-d", "zero"}, unix_id, 1, {"\nWrong arguments" + kUsageTail}},
      // Accepted (an empty value is a value taken), but no daemon to start with: the socket that
      // was tried, why it failed, and the start-up failure.
      {"no daemon on the Unix socket", login, unix_id, 255,
       {"Failed to connect socket @/etc/vorlin/daemon_socket%U (daemon id %U): Connection refused\n" + kNoDaemonTail},
       "\nlogin as USER\nInitializing Vqx2 library\n"},
      {"empty user name", {"-s", "", "-p", "x"}, unix_id, 255, {kNoDaemonTail}, "\nlogin as USER\nInitializing Vqx2 library\n"},
      {"no daemon on TCP", login,
       {"brennmoorvalex_daemon_socket_type=TCPSOCKET", "brennmoorvalex_daemon_tcp_port=%P", "brennmoorvalex_daemon_id=1"},
       255, {"Failed to connect socket 127.0.0.1:%P: Connection refused\n" + kNoDaemonTail},
       "\nlogin as USER\nInitializing Vqx2 library\n"},
      // Nothing in the environment: the application file below ORVELANT_ROOT, which is not there
      // (said once, though every setting is looked for in it).
      {"no application file", login, {"ORVELANT_ROOT=%D/root"}, 255,
       {"%D/root/data/application.cfg is not present: No such file or directory\n", kNoDaemonTail},
       "\nlogin as USER\nInitializing Vqx2 library\n"},
      {"socket type mistyped", login, {"brennmoorvalex_daemon_socket_type=TCP", "brennmoorvalex_daemon_id=%U"}, 255,
       {"brennmoorvalex_daemon_socket_type \"TCP\" is neither TCPSOCKET nor UNIXSOCKET: the Unix socket is used\n"
        "Failed to connect socket @/etc/vorlin/daemon_socket%U (daemon id %U): Connection refused\n"},
       "\nlogin as USER\nInitializing Vqx2 library\n"},
  };
}

std::string subst(std::string s, const std::map<std::string, std::string>& with) {
  for (const auto& [k, v] : with)
    for (size_t p; (p = s.find(k)) != std::string::npos;) s.replace(p, k.size(), v);
  return s;
}

class QtbenchCommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(QtbenchCommandLine, MistakesAreToldOnStandardErrorWithAFailureStatus) {
  const CliCase& c = GetParam();
  TempDir dir;
  const int id = test_daemon_id();
  ASSERT_FALSE(daemon_socket_answers(id));
  const std::map<std::string, std::string> with = {
      {"%U", std::to_string(id)}, {"%P", std::to_string(free_port())}, {"%D", dir.path()}};
  std::vector<std::string> env;
  for (const auto& e : c.env) env.push_back(subst(e, with));
  std::vector<std::string> argv = {kQtbench};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const orv::testing::ProgramRun r = orv::testing::run_program(argv, dir.path(), env);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  if (c.out != nullptr) { EXPECT_EQ(r.out, c.out); }
  if (c.err.empty()) { EXPECT_EQ(r.err, ""); }
  for (const auto& e : c.err) {
    EXPECT_NE(r.err.find(subst(e, with)), std::string::npos) << "missing: " << subst(e, with) << "\n" << r.err;
  }
  // Each mistake is told once: no line of standard error repeats.
  std::set<std::string> seen;
  std::istringstream lines(r.err);
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty()) { EXPECT_TRUE(seen.insert(l).second) << "said twice: " << l << "\n" << r.err; }
  }
  if (c.status == 0 && c.args[0] != "--version") {
    EXPECT_TRUE(r.out.starts_with("Usage: ./qtbench [-d <device id>]")) << r.out;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, QtbenchCommandLine, ::testing::ValuesIn(cli_cases()),
                         [](const ::testing::TestParamInfo<CliCase>& pinfo) {
                           std::string n = pinfo.param.name;
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

class QtbenchThroughDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig = new Rig(1); }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  static Rig* rig;
};
Rig* QtbenchThroughDaemon::rig = nullptr;

TEST_F(QtbenchThroughDaemon, BlockingAesRunCountsAndDeletesItsKey) {
  ASSERT_TRUE(rig->ready);
  // blocking, 2 threads, 2 s (real seconds); AES session key of 256 bits, CBC, 1024-byte packets;
  // then eXit.
  const ToolRun r = rig->run("B\n2\n2\nD\nn\n256\n1\n1024\nX\n", 240, true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" Current FIPS mode is: 00000001"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nRunning 2 threads for 2 sec\n"), std::string::npos) << r.out;
  const auto c = counts(r.out);
  ASSERT_EQ(c.size(), 2u) << r.out;
  for (long n : c) EXPECT_GT(n, 0) << r.out;
  EXPECT_TRUE(rig->saw_opcode(kDelete));
  EXPECT_TRUE(rig->saw_opcode(kLogout));
}

TEST_F(QtbenchThroughDaemon, NonBlockingRunCountsCompletions) {
  ASSERT_TRUE(rig->ready);
  // non-blocking, 2 threads, 2 s; 3DES with 64-byte packets. The menu offers no FIPS random, and
  // H is ignored there. Then EC point multiplication on P-256.
  const ToolRun r = rig->run("N\n2\n2\nH\nC\nn\n64\nY\nn\n1\nX\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("FIPS Random"), std::string::npos);
  const auto c = counts(r.out);
  ASSERT_EQ(c.size(), 4u) << r.out;
  for (long n : c) EXPECT_GT(n, 0) << r.out;
  EXPECT_EQ(r.out.find("current operation return"), std::string::npos) << r.out;
}

TEST_F(QtbenchThroughDaemon, InvalidAnswersAreAskedAgainAndEndOfInputCloses) {
  ASSERT_TRUE(rig->ready);
  const ToolRun r = rig->run("x\nB\n0\n401\nword\n1\n0\n601\nword\n1\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(occurrences(r.out, "ERROR:  number of threads should be 1 to 400"), 3u) << r.out;
  EXPECT_EQ(occurrences(r.out, "ERROR:  time should be 1 to 600"), 3u) << r.out;
  EXPECT_EQ(occurrences(r.out, "Please enter the test type"), 3u) << r.out;  // "x" and its line end
  EXPECT_NE(r.out.find("Please select the test you want to run"), std::string::npos) << r.out;
  // Non-blocking allows 10 threads at most.
  const ToolRun nb = rig->run("N\n11\n10\n");
  EXPECT_EQ(nb.status, 0);
  EXPECT_EQ(occurrences(nb.out, "ERROR:  number of threads should be 1 to 10"), 1u) << nb.out;
}

// A wrong password is told at once, before any question, and fails the program.
TEST_F(QtbenchThroughDaemon, AWrongPasswordIsToldBeforeAnyQuestionAndFails) {
  ASSERT_TRUE(rig->ready);
  ASSERT_TRUE(wait_for([&] { return rig->settled(); }));
  const orv::testing::ProgramRun r = orv::testing::run_program(
      {kQtbench, "-s", kUser, "-p", "not-the-password"}, rig->dir.path(), rig->d.client_env, "B\n1\n1\nX\n");
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_NE(r.err.find("Unable to login to kzb board "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Please enter"), std::string::npos) << r.out;
}

// A run stopped by a failed operation is a failure of what was asked: the program goes on to its
// menu, and ends with status 255.
TEST_F(QtbenchThroughDaemon, HashTypeOneStopsTheRunAtItsFirstOperation) {
  ASSERT_TRUE(rig->ready);
  const ToolRun r = rig->run("B\n3\n2\nS\nn\n1\nX\n");
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("Vqx2Hash() = "), std::string::npos) << r.out;
  EXPECT_TRUE(counts(r.out).empty()) << r.out;
  // Every server answers FIPS random numbers with a plain error: the first operation's failure
  // ends the run of all three workers, and the program goes on to the menu.
  ASSERT_EQ(rig->cluster.control({{"cmd", "fault"}, {"msg_type", 'Y'}, {"opcode", 5}, {"action", "status"},
                                  {"status", 0xAD}, {"count", -1}})["ok"], true);
  const ToolRun f = rig->run("B\n3\n2\nH\nX\n");
  rig->cluster.control({{"cmd", "clear_faults"}});
  EXPECT_EQ(f.status, 255) << f.out;
  EXPECT_NE(f.out.find("Vqx2GenerateFipsRandom() = "), std::string::npos) << f.out;
  EXPECT_TRUE(counts(f.out).empty()) << f.out;
  EXPECT_EQ(occurrences(f.out, "Please select the test you want to run"), 2u) << f.out;
}

// The menu tests, in two dialogues: one (short) second each, blocking, one thread; session keys;
// RSA 1024 generated; hash SHA-256 (the digest run chooses it for the runs after it).
struct MenuPart {
  const char* name;
  const char* input;
  size_t runs;
  bool static_pair;  // one run uses the static 2048-bit pair, imported under the KEK
};

class QtbenchMenus : public QtbenchThroughDaemon, public ::testing::WithParamInterface<MenuPart> {};

TEST_P(QtbenchMenus, EveryMenuTestRunsThroughTheDaemon) {
  ASSERT_TRUE(rig->ready);
  const MenuPart& part = GetParam();
  const ToolRun r = rig->run(std::string("B\n1\n1\n") + part.input + "X\n", 400);
  EXPECT_EQ(r.status, 0) << r.out;
  const auto c = counts(r.out);
  EXPECT_EQ(c.size(), part.runs) << r.out;
  for (size_t i = 0; i < c.size(); ++i) EXPECT_GT(c[i], 0) << "run " << i << "\n" << r.out;
  if (part.static_pair) {
    EXPECT_NE(r.out.find("Private Key Unwrapped.  Key Handle: "), std::string::npos) << r.out;
  }
  for (const char* bad : {"failed", "() =", "()=", "unable to initialize", "Can not generate", "returned: 0x"})
    EXPECT_EQ(r.out.find(bad), std::string::npos) << bad << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Menus, QtbenchMenus,
    ::testing::Values(MenuPart{"DigestsRsaAndSymmetric",
                               "S\nn\n3\n"           // digest
                               "T\nn\n3\n"           // HMAC
                               "A\nA\nn\n1024\nn\n"   // RSA private encryption
                               "A\nB\nn\n1024\nn\n"   // RSA public decryption
                               "A\nB\nn\n2048\ny\n"   // the same with the static 2048-bit pair
                               "B\nA\nn\n1024\nn\n"   // CRT private encryption
                               "B\nB\nn\n1024\nn\n"   // CRT public decryption
                               "C\nn\n100\n"          // 3DES
                               "D\nn\n128\n2\n100\n"  // AES ECB
                               "H\n"                  // FIPS random
                               "I\n"                  // random
                               "K\nn\n192\n100\n",    // AES-GCM
                               12, true},
                      MenuPart{"PssEcdsaOaepModExpAndPointMultiplication",
                               "S\nn\n3\n"        // digest: sets the hash PSS and OAEP use
                               "L\nn\n1024\nn\n"  // PSS sign
                               "M\nn\n1024\nn\n"  // PSS verify
                               "N\nn\n1\n"        // ECDSA sign P-256
                               "O\nn\n2\n"        // ECDSA verify P-384
                               "P\nn\n1024\nn\n"  // OAEP encrypt
                               "Q\nn\n1024\nn\n"  // OAEP decrypt
                               "R\nn\n17\n"       // mod-exp
                               "U\nn\n1024\nn\n"  // v1.5 public encryption
                               "V\nn\n1024\nn\n"  // v1.5 private decryption
                               "W\nn\n1024\nn\n"  // v1.5 private CRT decryption
                               "Y\nn\n3\n",       // point multiplication secp256k1
                               12, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(QtbenchFipsMode, RandomRefusedAndRsaSizesFrom2048) {
  Rig rig(2);
  ASSERT_TRUE(rig.ready);
  const ToolRun r = rig.run("B\n1\n1\nI\nA\nA\nn\n1024\n2048\nn\nX\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" Current FIPS mode is: 00000002"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("HSM is in FIPS mode. Cannot use Quasel RNG\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Enter server Key size(2048/3072/4096):"), std::string::npos) << r.out;
  EXPECT_EQ(occurrences(r.out, "ERROR: Key len should be 2048/3072/4096"), 1u) << r.out;
  const auto c = counts(r.out);
  ASSERT_EQ(c.size(), 1u) << r.out;
  EXPECT_GT(c[0], 0);
}

}  // namespace
