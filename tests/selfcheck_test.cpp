// selfcheck as a real process: its command line, and its ten tests through qyv_client_daemon
// against a three-node simulated cluster (application, socket, daemon, cluster login, session keys
// pinned to their node, end-to-end channel, simulated HSM). The hash dumps are checked against
// `openssl dgst`.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_app_support.h"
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

TEST(SelfcheckCommandLine, UsageErrorsExitWithOne) {
  TempDir dir;
  const std::string tail =
      ": The format is ./selfcheck [-verbose] [-d <device id>] [-pname <partition_name>] -s <username> -p "
      "<password>\n\n";
  struct Case {
    std::vector<std::string> args;
    const char* what;
  } cases[] = {
      {{"-s", "u", "-p"}, "Missing arguments"},
      {{}, "Missing arguments"},
      {{"-s", "u", "-p", "x", "-d", "0", "-pname", "P", "-verbose", "-verbose"}, "Too many arguments"},
      {{"-s", "u", "-s", "v", "-p", "x"}, "Wrong arguments"},
      {{"-s", "u", "-p", "x", "-d"}, "Wrong arguments"},
      {{"-s", "u", "-x", "x", "-verbose"}, "Wrong arguments"},
      {{"-s", "u", "-verbose", "-verbose"}, "Wrong arguments"},
      {{"-s", "u", "-p", "x", "-d", "zero"}, "Wrong arguments"},
  };
  for (const auto& c : cases) {
    const ToolRun r = run_selfcheck(dir, c.args, {"brennmoorvalex_daemon_id=1"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, std::string("\n") + c.what + tail) << c.what;
  }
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
