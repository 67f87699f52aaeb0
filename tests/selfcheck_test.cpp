// selfcheck as a real process: its command line, and its ten tests through qyv_client_daemon
// against a three-node simulated cluster (application, socket, daemon, cluster login, session keys
// pinned to their node, end-to-end channel, simulated HSM). The hash dumps are checked against
// `openssl dgst`.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_app_support.h"
#include "orv/child_process.h"
#include "test_support.h"

namespace {

using namespace qyvtest;
using nlohmann::json;

const std::string kSelfcheck = SELFCHECK_PATH;
const std::string kUser = "crypto_user";
const std::string kPassword = "cu-pass-1234";

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs selfcheck with `args`; standard output and standard error apart.
ToolRun run_selfcheck(const TempDir& dir, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  static int n = 0;
  const std::string out = dir.file("selfcheck" + std::to_string(++n) + ".out");
  const std::string err = dir.file("selfcheck" + std::to_string(n) + ".err");
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$SELFCHECK_ERR\"", kSelfcheck};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> e = env;
  e.push_back("SELFCHECK_ERR=" + err);
  Process p(argv, out, e);
  ToolRun r;
  r.status = p.wait(std::chrono::milliseconds(120000));
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// Lowercase hex digest of "Hash Test" by the openssl command line.
std::string openssl_dgst(const std::string& alg) {
  const std::string cmd = "printf 'Hash Test' | openssl dgst -" + alg + " -r";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  char buf[256] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  pclose(f);
  std::string s(buf, n);
  return s.substr(0, s.find(' '));
}

// The bytes of each "hash" dump on standard error, as lowercase hex.
std::vector<std::string> hash_dumps(const std::string& err) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = err.find("hash\n", at)) != std::string::npos) {
    at += 5;
    std::string hex;
    std::istringstream in(err.substr(at));
    for (std::string line; std::getline(in, line) && !line.empty() && std::isxdigit(line[0]);) {
      std::istringstream words(line);
      std::string w;
      words >> w;  // offset
      while (words >> w) hex += w;
    }
    out.push_back(hex);
  }
  return out;
}

struct Rig : ToolCluster {
  explicit Rig(int fips) : ToolCluster(fips, kUser, kPassword) {}
  ToolRun selfcheck(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-s", kUser, "-p", kPassword};
    if (getenv("SELFCHECK_VERBOSE")) args.push_back("-verbose");
    args.insert(args.end(), extra.begin(), extra.end());
    return run_selfcheck(dir, args, d.client_env);
  }
};

const std::vector<std::string> kVerdicts = {"PKCS",     "PKCS-CRT", "AES",  "AES Verify with openssl",
                                            "AES-GCM",  "DES",      "HASH", "HMAC",
                                            "RAND",     "ECDSA"};

bool saw_opcode(Rig& rig, int opcode) {
  for (int node = 0; node < 3; ++node)
    if (rig.cluster.trace_count(node, {{"event", "message"}, {"opcode", opcode}}) > 0) return true;
  return false;
}

// Every node saw a logout (message type 'V', opcode 14).
bool logged_out_everywhere(Rig& rig) {
  for (int node = 0; node < 3; ++node)
    if (rig.cluster.trace_count(node, {{"msg_type", 'V'}, {"opcode", 14}}) == 0) return false;
  return true;
}

constexpr int kHmacOneCall = 0x0607;
constexpr int kAesDecrypt = 0x070E;
constexpr int kTombstone = 45;

// One mistake of the command line or the settings: the status, what standard error must hold
// ("%D" the temporary directory, "%U" the daemon id the environment names; every text must be
// found) and standard output exactly, or null when it does not matter.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::vector<std::string> err;
  const char* out = "";
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

const std::string kUsageTail =
    ": The format is ./selfcheck [-verbose] [-d <device id>] [-pname <partition_name>] -s <username> -p "
    "<password>\n\n";
const std::string kNoDaemon = "Vqx2Initialize3: Failed with error 1073741888:BRENNMOORVALEX: Daemon socket connection error\n";

std::vector<CliCase> cli_cases() {
  const std::vector<std::string> unix_id = {"brennmoorvalex_daemon_socket_type=UNIXSOCKET", "brennmoorvalex_daemon_id=%U"};
  const std::vector<std::string> login = {"-s", "u", "-p", "x"};
  return {
      {"--help", {"--help"}, unix_id, 0, {}, nullptr},
      {"-h", {"-h"}, unix_id, 0, {}, nullptr},
      {"--version", {"--version"}, unix_id, 0, {}, "selfcheck: Brennmoor Client Version 2.03-15.12.03\n"},
      {"missing arguments", {"-s", "u", "-p"}, unix_id, 1, {"\nMissing arguments" + kUsageTail}},
      {"no arguments", {}, unix_id, 1, {"\nMissing arguments" + kUsageTail}},
      {"too many arguments", {"-s", "u", "-p", "x", "-d", "0", "-pname", "P", "-verbose", "-verbose"}, unix_id, 1,
       {"\nToo many arguments" + kUsageTail}},
      {"repeated option", {"-s", "u", "-s", "v", "-p", "x"}, unix_id, 1, {"\nWrong arguments" + kUsageTail}},
      {"option without value", {"-s", "u", "-p", "x", "-d"}, unix_id, 1, {"\nWrong arguments" + kUsageTail}},
      {"unknown option", {"-s", "u", "-x", "x", "-verbose"}, unix_id, 1, {"\nWrong arguments" + kUsageTail}},
      {"no password", {"-s", "u", "-verbose", "-verbose"}, unix_id, 1, {"\nWrong arguments" + kUsageTail}},
      {"device not a number", {"-s", "u", "-p", "x", "-d", "zero"}, unix_id, 1, {"\nWrong arguments" + kUsageTail}},
      // No daemon: the socket that was tried and why it failed, and the step that failed, also
      // without -verbose.
      {"no daemon on the Unix socket", login, unix_id, 255,
       {"Failed to connect socket @/etc/vorlin/daemon_socket%U (daemon id %U): Connection refused\n", kNoDaemon}},
      {"no daemon on TCP", login,
       {"brennmoorvalex_daemon_socket_type=TCPSOCKET", "brennmoorvalex_daemon_tcp_port=%P", "brennmoorvalex_daemon_id=1"},
       255, {"Failed to connect socket 127.0.0.1:%P: Connection refused\n", kNoDaemon}},
      {"socket type in lower case", login,
       {"brennmoorvalex_daemon_socket_type=tcpsocket", "brennmoorvalex_daemon_id=%U"}, 255,
       {"brennmoorvalex_daemon_socket_type \"tcpsocket\" is neither TCPSOCKET nor UNIXSOCKET: the Unix socket is used\n",
        "Failed to connect socket @/etc/vorlin/daemon_socket%U (daemon id %U): Connection refused\n"}},
      {"daemon id not a number", login,
       {"brennmoorvalex_daemon_socket_type=UNIXSOCKET", "brennmoorvalex_daemon_id=-1"}, 255,
       {"Invalid env configured for \"brennmoorvalex_daemon_id\", valid [0 to 2147483646]: \"-1\"\n",
        kNoDaemon}},
      // Nothing in the environment: the application file below ORVELANT_ROOT, which is not there.
      {"no application file", login, {"ORVELANT_ROOT=%D/root"}, 255,
       {"%D/root/data/application.cfg is not present: No such file or directory\n", kNoDaemon}},
      {"application file with a bad line", login, {"ORVELANT_ROOT=%D/bad"}, 255,
       {"ERROR %D/bad/data/application.cfg: Line 1: Invalid line :DAEMON_ID 7\n", kNoDaemon}},
  };
}

std::string subst(std::string s, const std::map<std::string, std::string>& with) {
  for (const auto& [k, v] : with)
    for (size_t p; (p = s.find(k)) != std::string::npos;) s.replace(p, k.size(), v);
  return s;
}

class SelfcheckCommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(SelfcheckCommandLine, MistakesAreToldOnStandardErrorWithAFailureStatus) {
  const CliCase& c = GetParam();
  TempDir dir;
  std::filesystem::create_directories(dir.file("bad/data"));
  write_file(dir.file("bad/data/application.cfg"), "DAEMON_ID 7\n");
  // A daemon id no daemon of this machine's tests listens on, and a closed TCP port.
  const int id = test_daemon_id();
  ASSERT_FALSE(daemon_socket_answers(id));
  const std::map<std::string, std::string> with = {
      {"%U", std::to_string(id)}, {"%P", std::to_string(free_port())}, {"%D", dir.path()}};
  std::vector<std::string> env;
  for (const auto& e : c.env) env.push_back(subst(e, with));
  std::vector<std::string> argv = {kSelfcheck};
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
    EXPECT_TRUE(r.out.starts_with("Usage: ./selfcheck [-verbose]")) << r.out;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SelfcheckCommandLine, ::testing::ValuesIn(cli_cases()),
                         [](const ::testing::TestParamInfo<CliCase>& pinfo) {
                           std::string n = pinfo.param.name;
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// A daemon that reaches no server answers with the code of a failed daemon connection: the tool
// says what that answer means.
TEST(SelfcheckWithoutServers, TheDaemonsAnswerIsExplained) {
  TempDir dir;
  Daemon d = start_daemon(dir, free_port(), true);
  const int id = test_daemon_id();
  ASSERT_TRUE(wait_for([&] { return daemon_socket_answers(id); })) << d.proc->output();
  const orv::testing::ProgramRun r =
      orv::testing::run_program({kSelfcheck, "-s", kUser, "-p", kPassword}, dir.path(), d.client_env);
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_NE(r.err.find("The daemon answered that it reaches no HSM server (its log says \"No preferred server found\" "
                       "or \"Preferred server is disconnected\")\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("BRENNMOORVALEX: Daemon socket connection error"), std::string::npos) << r.err;
  stop(d);
  EXPECT_NE(d.proc->output().find("No preferred server found"), std::string::npos) << d.proc->output();
}

TEST(SelfcheckThroughDaemon, AllTenTestsPassAndTheHashDumpsMatchOpenssl) {
  Rig rig(1);
  ASSERT_TRUE(rig.ready);
  const ToolRun r = rig.selfcheck();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> expected = {" Current FIPS mode is: 00000001"};
  for (const auto& v : kVerdicts) expected.push_back(v + ": passed");
  EXPECT_EQ(lines_of(r.out), expected) << r.out;
  const auto dumps = hash_dumps(r.err);
  const std::vector<std::string> algs = {"sha1", "sha256", "sha384", "sha512", "sha224"};
  ASSERT_EQ(dumps.size(), algs.size()) << r.err;
  for (size_t i = 0; i < algs.size(); ++i) {
    const std::string want = openssl_dgst(algs[i]);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(dumps[i].substr(0, want.size()), want) << algs[i];
  }
  EXPECT_NE(r.err.find("hmac\n"), std::string::npos);
  EXPECT_NE(r.err.find("random\n"), std::string::npos);
  EXPECT_TRUE(saw_opcode(rig, kHmacOneCall));
  EXPECT_TRUE(saw_opcode(rig, kAesDecrypt));
  // Every key selfcheck makes is a session key: each delete goes to the one server that holds it,
  // none becomes a cluster-wide tombstone (keys on the second and third server included).
  EXPECT_FALSE(saw_opcode(rig, kTombstone));
  EXPECT_TRUE(logged_out_everywhere(rig));
}

TEST(SelfcheckThroughDaemon, AWrongPasswordIsToldWithoutVerboseAndFails) {
  Rig rig(1);
  ASSERT_TRUE(rig.ready);
  const ToolRun r = run_selfcheck(rig.dir, {"-s", kUser, "-p", "not-the-password"}, rig.d.client_env);
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_NE(r.err.find("Vqx2LoginHSM2: Failed with error "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("passed"), std::string::npos) << r.out;
}

TEST(SelfcheckThroughDaemon, FipsModeSkipsHmacAndSaysSo) {
  Rig rig(2);
  ASSERT_TRUE(rig.ready);
  const ToolRun r = rig.selfcheck();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> expected = {" Current FIPS mode is: 00000002"};
  for (const auto& v : kVerdicts) expected.push_back(v == "HMAC" ? "HMAC: skipped (FIPS mode)" : v + ": passed");
  EXPECT_EQ(lines_of(r.out), expected) << r.out;
  EXPECT_FALSE(saw_opcode(rig, kHmacOneCall));
  EXPECT_EQ(r.err.find("hmac\n"), std::string::npos);
  EXPECT_TRUE(logged_out_everywhere(rig));
}

TEST(SelfcheckThroughDaemon, AFailedTestEndsTheChainAndStillCleansUp) {
  Rig rig(1);
  ASSERT_TRUE(rig.ready);
  ASSERT_EQ(rig.cluster.control({{"cmd", "fault"}, {"action", "status"}, {"opcode", kAesDecrypt},
                                 {"status", 0x8A}, {"inner", true}})["ok"],
            true);
  const ToolRun r = rig.selfcheck();
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{" Current FIPS mode is: 00000001", "PKCS: passed",
                                                       "PKCS-CRT: passed", "AES: failed"}))
      << r.out;
  // The failed decryption is shown (decrypted bytes, then the message); nothing later ran.
  EXPECT_NE(r.err.find("dec msg\n"), std::string::npos);
  EXPECT_EQ(r.err.find("hash\n"), std::string::npos);
  EXPECT_TRUE(logged_out_everywhere(rig));
}

}  // namespace
