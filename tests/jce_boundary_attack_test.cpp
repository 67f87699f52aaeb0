// A hostile Java program at the provider library's boundary, through real java processes
// (-Xcheck:jni) against a three-node simulated cluster; the Java halves are the scenarios of
// AttackChecks. This program embeds no JVM and does not link the library.
//
// - The process ends while 8 threads loop Connection.open and close (half of them daemons), in
//   each way a program ends: System.exit with the threads reading the default configuration path
//   (an empty Optional), System.exit with a shutdown hook that calls natives, System.exit while the
//   cleaner's thread deletes connections dropped unclosed, Runtime.halt, and
//   SIGTERM. The exit runs the atexit handlers and the static destructors while the threads are
//   inside the natives: none of them may free what the threads still use. Each JVM must end with
//   the status it asked for and report nothing.
// - Every native called with the heap filled to a few bytes short of full, at several levels of
//   what is left: each call gives what it gives on an empty heap, or throws an Error.
// - The handles of a class loader that was collected, passed to the natives under the next class
//   loader while it has objects of its own open: refused, never naming a live object.
#include <gtest/gtest.h>

#include <csignal>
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
// Per way of ending, one batch: a library that frees what the natives use at exit crashes nearly
// every JVM (11 of 12 in jce_exit_sim_tests), and each JVM is some 15 s of CPU under the sanitizers.
constexpr int kJvms = 3;
constexpr int kAtOnce = 3;  // JVMs running together
constexpr int kThreads = 8;
constexpr int kExitStatus = 3;
constexpr int kSigtermStatus = 128 + SIGTERM;  // the JVM's status after SIGTERM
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
  JavaProcess(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
              const std::string& heap = "-Xmx256m")
      : out_(dir + "/" + name + ".out") {
    std::vector<std::string> cmd = {ORV_TEST_JAVA, "-Xcheck:jni", heap, "-XX:+UseSerialGC", "-XX:-CreateCoredumpOnCrash",
                                    "-XX:ErrorFile=" + dir + "/" + name + "-hs_err_%p.log",
                                    "-cp", std::string(ORV_TEST_PROVIDER_JAR) + ":" + ORV_TEST_TEST_JAR,
                                    std::string("-Dorvelant.jce.library=") + ORV_TEST_LIBRARY,
                                    "com.quendozxo.orvelant.jce.jni.AttackChecks"};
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

class JceBoundaryAttack : public ::testing::Test {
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

struct ExitCase {
  const char* mode;
  int status;
};

class JceBoundaryAttackExit : public JceBoundaryAttack, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(JceBoundaryAttackExit, EndsCleanlyWhileThreadsOpenAndCloseConnections) {
  const ExitCase c = GetParam();
  int crashed = 0;
  for (int first = 0; first < kJvms; first += kAtOnce) {
    std::vector<std::unique_ptr<JavaProcess>> batch;
    for (int i = first; i < first + kAtOnce && i < kJvms; ++i) {
      batch.push_back(std::make_unique<JavaProcess>(
          dir_.path().string(), std::string(c.mode) + "-" + std::to_string(i),
          std::vector<std::string>{"exit", c.mode, config_, std::to_string(kThreads), std::to_string(kExitStatus)}));
    }
    for (size_t j = 0; j < batch.size(); ++j) {
      const JavaRun r = batch[j]->finish();
      const std::string found = faults(r.output);
      const bool ok = r.status == c.status && found.empty() && r.output.find("exiting after") != std::string::npos;
      if (!ok) ++crashed;
      EXPECT_TRUE(ok) << c.mode << ", JVM " << first + j << ": status " << r.status << ", signal " << r.signal
                      << (found.empty() ? "" : ", reported " + found) << "\n--- output ---\n"
                      << r.output.substr(0, 6000);
    }
  }
  EXPECT_EQ(crashed, 0) << "of " << kJvms << " JVMs";
}

INSTANTIATE_TEST_SUITE_P(Modes, JceBoundaryAttackExit,
                         ::testing::Values(ExitCase{"empty-optional", kExitStatus}, ExitCase{"hook", kExitStatus},
                                           ExitCase{"dropped", kExitStatus},
                                           ExitCase{"halt", kExitStatus}, ExitCase{"sigterm", kSigtermStatus}),
                         [](const ::testing::TestParamInfo<ExitCase>& i) {
                           std::string n = i.param.mode;
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

TEST_F(JceBoundaryAttack, EveryNativeWithTheHeapNearlyFull) {
  JavaProcess java(dir_.path().string(), "oom", {"oom", ORV_TEST_PROVIDER_JAR, config_}, "-Xmx64m");
  const JavaRun r = java.finish();
  std::printf("%s", r.output.c_str());
  EXPECT_EQ(r.status, 0) << r.output.substr(0, 8000);
  EXPECT_EQ(faults(r.output), "") << r.output.substr(0, 8000);
  EXPECT_NE(r.output.find(", failures: 0"), std::string::npos) << r.output.substr(0, 8000);
}

TEST_F(JceBoundaryAttack, HandlesOfACollectedClassLoaderNameNoLiveObject) {
  JavaProcess java(dir_.path().string(), "stale",
                   {"stale-handle", config_, kUser, kUserPassword, ORV_TEST_PROVIDER_JAR, ORV_TEST_TEST_JAR});
  const JavaRun r = java.finish();
  std::printf("%s", r.output.c_str());
  EXPECT_EQ(r.status, 0) << r.output.substr(0, 8000);
  EXPECT_EQ(faults(r.output), "") << r.output.substr(0, 8000);
  EXPECT_NE(r.output.find(", failures: 0"), std::string::npos) << r.output.substr(0, 8000);
}

// When a class outside the provider's loader (an application's start-up code calling
// System.load) loaded the library, the provider's natives stay unlinked and OrvelantLibrary.load's
// refusal must not send the reader to close provider objects that loader never made: it names
// both cases.
TEST_F(JceBoundaryAttack, RefusalSaysWhenTheLibraryIsHeldByALoaderWithoutTheProvider) {
  JavaProcess java(dir_.path().string(), "foreign", {"foreign-loader", ORV_TEST_TEST_JAR});
  const JavaRun r = java.finish();
  std::printf("%s", r.output.c_str());
  EXPECT_EQ(r.status, 0) << r.output.substr(0, 8000);
  EXPECT_EQ(faults(r.output), "") << r.output.substr(0, 8000);
  EXPECT_NE(r.output.find(", failures: 0"), std::string::npos) << r.output.substr(0, 8000);
}

}  // namespace
