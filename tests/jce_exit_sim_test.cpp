// The Java provider's library at the two ends of its life in a JVM, through real java processes
// (-Xcheck:jni) against a three-node simulated cluster; the Java halves are the scenarios of
// ExitChecks. This program embeds no JVM and does not link the library, so that only the java
// processes load it and the JVM can unload it.
//
// - System.exit while 8 threads loop Connection.open and close: the JVM's exit runs the atexit
//   handlers and the static destructors while those threads are inside the natives (and the
//   runtime's workers in OpenSSL and q8z); none of them may free what the threads still use. 12
//   JVMs, each must end with the status it asked for and report nothing.
// - A class loader that loaded the library, used it and closed everything is collected, and a new
//   class loader loads the library again and uses it; while the first lives, a second is refused
//   in plain words.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process_support.h"
#include "provider_cluster_block.h"

namespace {

using nlohmann::json;

const std::string kPki = ORV_TEST_PKI_DIR;
const std::string kUser = "cu1";
const std::string kUserPassword = "cu1-password";
constexpr int kJvms = 12;
constexpr int kAtOnce = 3;  // JVMs running together
constexpr int kThreads = 8;
constexpr int kExitStatus = 3;
// A hang guard per JVM, never a wait the test relies on.
constexpr auto kJvmLimit = std::chrono::seconds(240);

// What the JVM, the sanitizers or the C library print when a process goes wrong.
const char* const kFaultTexts[] = {"A fatal error has been detected", "AddressSanitizer", "runtime error:",
                                   "free(): ", "double free", "WARNING in native method",
                                   "FATAL ERROR in native method", "pure virtual method called",
                                   "terminate called"};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

struct JavaRun {
  int status = -1;     // exit status; -1 for a signal or the hang guard
  int signal = 0;      // the signal that ended it, if any
  std::string output;  // standard output and error
};

class JavaProcess {
 public:
  JavaProcess(const std::string& dir, const std::string& name, const std::vector<std::string>& args)
      : out_(dir + "/" + name + ".out") {
    std::vector<std::string> cmd = {ORV_TEST_JAVA, "-Xcheck:jni", "-Xmx256m", "-XX:-CreateCoredumpOnCrash",
                                    "-XX:ErrorFile=" + dir + "/" + name + "-hs_err_%p.log",
                                    "-cp", std::string(ORV_TEST_PROVIDER_JAR) + ":" + ORV_TEST_TEST_JAR,
                                    std::string("-Dorvelant.jce.library=") + ORV_TEST_LIBRARY,
                                    "com.quendozxo.orvelant.jce.jni.ExitChecks"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::vector<std::string> env;
    if (std::string(ORV_TEST_JAVA_PRELOAD).size() > 0) env.push_back(ORV_TEST_JAVA_PRELOAD);
    pid_ = orv::testing::spawn(cmd, {orv::testing::io_file(0, "/dev/null", O_RDONLY), orv::testing::io_file(1, out_),
                                     orv::testing::io_dup(2, 1)},
                               env);
  }
  // Waits for the end (bounded by the hang guard).
  JavaRun finish() {
    JavaRun r;
    if (pid_ < 0) return r;
    const auto end = std::chrono::steady_clock::now() + kJvmLimit;
    int st = 0;
    for (;;) {
      const pid_t w = ::waitpid(pid_, &st, WNOHANG);
      if (w == pid_) break;
      if (w < 0 || std::chrono::steady_clock::now() >= end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        r.output = "(killed by the hang guard)\n";
        st = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (st != -1 && WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    r.output += slurp(out_);
    return r;
  }
  ~JavaProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  JavaProcess(const JavaProcess&) = delete;
  JavaProcess& operator=(const JavaProcess&) = delete;

 private:
  std::string out_;
  pid_t pid_ = -1;
};

std::string faults(const std::string& output) {
  std::string found;
  for (const char* t : kFaultTexts) {
    if (output.find(t) != std::string::npos) found += std::string(found.empty() ? "" : ", ") + "\"" + t + "\"";
  }
  return found;
}

class JceExitSim : public ::testing::Test {
 protected:
  void SetUp() override {
    json users = json::array({{{"name", kUser}, {"password", kUserPassword}, {"type", "CU"}}});
    sim_ = std::make_unique<hsm_sim::test::SimProcess>(dir_, json{{"users", users}});
    ASSERT_TRUE(sim_->alive());
    ASSERT_FALSE(sim_->nodes.empty());
    json block = qyvtest::provider_cluster_block(kPki, sim_->nodes[0].port);
    block["options"] = {{"client_execution_timeout_in_seconds", 120},
                        {"cluster_info_file", dir_.file("cluster-info.json")}};
    config_ = dir_.file("orvelant-jce.cfg");
    std::ofstream(config_) << json{{"clusters", json::array({{{"type", "zeph1"}, {"cluster", block}}})},
                                   {"logging", {{"log_type", "term"}, {"log_level", "error"}}}}
                                  .dump();
  }

  hsm_sim::test::TempDir dir_;
  std::unique_ptr<hsm_sim::test::SimProcess> sim_;
  std::string config_;
};

TEST_F(JceExitSim, SystemExitWhileThreadsOpenAndCloseConnections) {
  int crashed = 0;
  for (int first = 0; first < kJvms; first += kAtOnce) {
    std::vector<std::unique_ptr<JavaProcess>> batch;
    for (int i = first; i < first + kAtOnce && i < kJvms; ++i) {
      batch.push_back(std::make_unique<JavaProcess>(
          dir_.path().string(), "exit-" + std::to_string(i),
          std::vector<std::string>{"exit-while-opening", config_, std::to_string(kThreads), std::to_string(kExitStatus)}));
    }
    for (size_t j = 0; j < batch.size(); ++j) {
      const JavaRun r = batch[j]->finish();
      const std::string found = faults(r.output);
      const bool ok = r.status == kExitStatus && found.empty() && r.output.find("exiting after") != std::string::npos;
      if (!ok) ++crashed;
      if (const size_t at = r.output.find("exiting after"); at != std::string::npos) {
        std::printf("JVM %zu: %s\n", first + j, r.output.substr(at, r.output.find('\n', at) - at).c_str());
      }
      EXPECT_TRUE(ok) << "JVM " << first + j << ": status " << r.status << ", signal " << r.signal
                      << (found.empty() ? "" : ", reported " + found) << "\n--- output ---\n"
                      << r.output.substr(0, 6000);
    }
  }
  EXPECT_EQ(crashed, 0) << "of " << kJvms << " JVMs";
}

TEST_F(JceExitSim, ClassLoaderIsCollectedAndANewOneLoadsTheLibrary) {
  JavaProcess java(dir_.path().string(), "loader",
                   {"loader", config_, kUser, kUserPassword, ORV_TEST_PROVIDER_JAR, ORV_TEST_TEST_JAR});
  const JavaRun r = java.finish();
  std::printf("%s", r.output.c_str());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(faults(r.output), "") << r.output;
  EXPECT_NE(r.output.find(", failures: 0"), std::string::npos) << r.output;
}

}  // namespace
