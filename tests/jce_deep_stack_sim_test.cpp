// The Java provider's natives near the end of the Java stack, through a real java process
// (-Xcheck:jni); the Java half is DeepStackChecks. There the VM lets a native in but may refuse the
// native's calls back into Java (StackOverflowError): every native, called at each of the last 400
// frames of a deep recursion, must give what it gives on a shallow stack or throw that error, and
// Connection.init with a path must never open the cluster of the default configuration file.
//
// Two simulated clusters: the one the path names, and a second one that only the default file
// (/opt/orvelant/etc/orvelant-jce.cfg, the path the library reads when given none) names. The java
// process runs in a private mount namespace whose /opt holds the test's default file, so the host's
// own /opt is never touched; the second cluster's trace tells whether anything connected to it.
// This program embeds no JVM.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_support.h"
#include "provider_cluster_block.h"

namespace {

using nlohmann::json;

const std::string kPki = ORV_TEST_PKI_DIR;
const std::string kUser = "cu1";
const std::string kUserPassword = "cu1-password";
// The default file's cluster has a user of its own: a login of it proves what was opened.
const std::string kDefaultUser = "cu9";
const std::string kDefaultPassword = "cu9-password";
constexpr int kFrames = 400;
// A hang guard per JVM, never a wait the test relies on.
constexpr auto kJvmLimit = std::chrono::seconds(480);
// The program of the private namespace: a /opt of its own with the default file, then java.
constexpr const char* kNamespaceScript =
    "mount -t tmpfs orv-test /opt && mkdir -p /opt/orvelant/etc && cp \"$1\" /opt/orvelant/etc/orvelant-jce.cfg "
    "&& shift && exec \"$@\"";

const char* const kFaultTexts[] = {"A fatal error has been detected", "AddressSanitizer", "runtime error:",
                                   "WARNING in native method", "FATAL ERROR in native method",
                                   "terminate called"};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

std::string faults(const std::string& output) {
  std::string found;
  for (const char* t : kFaultTexts) {
    if (output.find(t) != std::string::npos) found += std::string(found.empty() ? "" : ", ") + "\"" + t + "\"";
  }
  return found;
}

// The lines of the checks (the library's own log records, which start with their time, left out).
std::string checks_text(const std::string& output) {
  std::istringstream in(output);
  std::string line, kept;
  while (std::getline(in, line) && kept.size() < 12000) {
    if (!line.empty() && (line[0] < '0' || line[0] > '9')) kept += line + "\n";
  }
  return kept;
}

struct JavaRun {
  int status = -1;  // exit status; -1 for a signal or the hang guard
  std::string output;
};

// Runs `args` in a private mount namespace whose default configuration file is `default_file`;
// waits for the end (bounded by the hang guard).
JavaRun run_in_namespace(const std::string& dir, const std::string& name, const std::string& default_file,
                     const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", kNamespaceScript, "sh",
                                  default_file};
  cmd.insert(cmd.end(), args.begin(), args.end());
  std::vector<std::string> env;
  if (std::string(ORV_TEST_JAVA_PRELOAD).size() > 0) env.push_back(ORV_TEST_JAVA_PRELOAD);
  const std::string out = dir + "/" + name + ".out";
  const pid_t pid = orv::testing::spawn(
      cmd, {orv::testing::io_file(0, "/dev/null", O_RDONLY), orv::testing::io_file(1, out), orv::testing::io_dup(2, 1)},
      env);
  JavaRun r;
  if (pid < 0) return r;
  const auto end = std::chrono::steady_clock::now() + kJvmLimit;
  int st = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0 || std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      r.output = "(killed by the hang guard)\n";
      st = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.output += slurp(out);
  return r;
}

std::vector<std::string> java(const std::string& dir, const std::string& name, std::vector<std::string> args) {
  std::vector<std::string> cmd = {ORV_TEST_JAVA, "-Xcheck:jni", "-Xmx512m",
                                  // 400 frames x 238 natives of kept exceptions: short stack traces
                                  "-XX:MaxJavaStackTraceDepth=16",
                                  // Reflection's accessors made at the first (shallow) call, never
                                  // deep, where their class could not be initialised
                                  "-Dsun.reflect.noInflation=true", "-XX:-CreateCoredumpOnCrash",
                                  "-XX:ErrorFile=" + dir + "/" + name + "-hs_err_%p.log",
                                  "-cp", std::string(ORV_TEST_PROVIDER_JAR) + ":" + ORV_TEST_TEST_JAR,
                                  std::string("-Dorvelant.jce.library=") + ORV_TEST_LIBRARY,
                                  "com.quendozxo.orvelant.jce.jni.DeepStackChecks"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

class JceDeepStackSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable would name the file in place of both the path and the default.
    ::unsetenv("ORVELANT_CONFIG_FILENAME");
    const JavaRun probe = run_in_namespace(dir_.path().string(), "probe", "/dev/null", {"/bin/true"});
    if (probe.status != 0) {
      GTEST_SKIP() << "this host lacks private mount namespaces (unshare --mount, a tmpfs on /opt): "
                   << probe.output;
    }
    // One node: the natives run tens of thousands of times, and every Connection.open that works
    // connects to each node of its cluster.
    path_sim_ = std::make_unique<hsm_sim::test::SimProcess>(
        dir_, json{{"users", json::array({{{"name", kUser}, {"password", kUserPassword}, {"type", "CU"}}})},
                   {"nodes", json::array({{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}}})}});
    default_sim_ = std::make_unique<hsm_sim::test::SimProcess>(
        default_dir_,
        json{{"users", json::array({{{"name", kDefaultUser}, {"password", kDefaultPassword}, {"type", "CU"}}})}});
    ASSERT_TRUE(path_sim_->alive());
    ASSERT_TRUE(default_sim_->alive());
    ASSERT_FALSE(path_sim_->nodes.empty());
    ASSERT_EQ(default_sim_->nodes.size(), 3u);
    config_ = write_config(dir_, "provider.json", path_sim_->nodes[0].port);
    default_config_ = write_config(default_dir_, "orvelant-jce.cfg", default_sim_->nodes[0].port);
  }

  static std::string write_config(const hsm_sim::test::TempDir& dir, const std::string& name, int port) {
    json block = qyvtest::provider_cluster_block(kPki, port);
    block["options"] = {{"client_execution_timeout_in_seconds", 120}, {"cluster_info_file", dir.file("cluster-info.json")}};
    const std::string path = dir.file(name);
    std::ofstream(path) << json{{"clusters", json::array({{{"type", "zeph1"}, {"cluster", block}}})},
                                {"logging", {{"log_type", "term"}, {"log_level", "error"}}}}
                               .dump();
    return path;
  }

  // The connections the default file's cluster has accepted, on all its nodes.
  size_t default_cluster_connects() const {
    size_t n = 0;
    for (size_t node = 0; node < default_sim_->nodes.size(); ++node) {
      n += default_sim_->control({{"cmd", "trace"}, {"node", node}, {"event", "connect"}, {"count", true}})
               .value("count", size_t{0});
    }
    return n;
  }

  hsm_sim::test::TempDir dir_;
  hsm_sim::test::TempDir default_dir_;
  std::unique_ptr<hsm_sim::test::SimProcess> path_sim_;
  std::unique_ptr<hsm_sim::test::SimProcess> default_sim_;
  std::string config_;
  std::string default_config_;
};

TEST_F(JceDeepStackSim, EveryNativeAtTheEndOfTheStackWorksOrThrowsAndAPathNeverOpensTheDefault) {
  const std::string dir = dir_.path().string();
  // First, that the namespace's default file is the one the library reads: an empty Optional opens
  // the second cluster, and its user logs in there.
  const JavaRun by_default = run_in_namespace(dir, "default", default_config_,
                                          java(dir, "default", {"default", kDefaultUser, kDefaultPassword}));
  ASSERT_EQ(by_default.status, 0) << checks_text(by_default.output);
  ASSERT_EQ(faults(by_default.output), "") << checks_text(by_default.output);
  const size_t before = default_cluster_connects();
  ASSERT_GT(before, 0u) << "the default file's cluster saw no connection";

  const JavaRun deep = run_in_namespace(
      dir, "deep", default_config_,
      java(dir, "deep", {"deep", config_, kUser, kUserPassword, ORV_TEST_PROVIDER_JAR, std::to_string(kFrames)}));
  EXPECT_EQ(deep.status, 0) << checks_text(deep.output);
  EXPECT_EQ(faults(deep.output), "") << checks_text(deep.output);
  EXPECT_NE(deep.output.find(", failures: 0"), std::string::npos) << checks_text(deep.output);
  EXPECT_EQ(default_cluster_connects(), before)
      << "Connection.init with a path connected to the default file's cluster\n"
      << checks_text(deep.output);
  std::cout << checks_text(deep.output);
}

}  // namespace
