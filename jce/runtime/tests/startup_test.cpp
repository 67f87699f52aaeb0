// The start-up of the library: configuration, runtime and logging in that order, and a second
// start-up that keeps the running runtime with its tasks. Each case needs a process of its own
// (CONFIG, RUNTIME, LOGGER and the writer are process-wide): the binary is registered per case.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "orvelant/sdk/config.h"
#include "orvelant/sdk/event_loop.h"
#include "orvelant/sdk/initialize.h"
#include "orvelant/sdk/logging.h"
#include "test_files.h"

namespace orvelant::sdk {
namespace {

using testing::eventually;
using testing::slurp;
using testing::StderrCapture;
using testing::TempDir;

bool claim_process() {
  static std::atomic<bool> used{false};
  return !used.exchange(true);
}
#define NEEDS_OWN_PROCESS() \
  if (!claim_process()) GTEST_SKIP() << "needs a process of its own (CTest runs each case alone)"

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(StartUp, AMissingFileIsLoggedOnceTheWriterRunsAndEarlierDebugRecordsAreDropped) {
  NEEDS_OWN_PROCESS();
  unsetenv(kConfigFileVariable);
  logging::bootstrap();
  TempDir dir;
  const std::string path = dir.path() + "/orvelant-jce.cfg";
  StderrCapture err;
  initialize(path);
  EXPECT_TRUE(runtime_initialized());
  const std::string line = fmt::format("[orvelant_sdk_common::config] Config file, {}, was not found!\n", path);
  ASSERT_TRUE(eventually([&] { return err.text().find(line) != std::string::npos; })) << err.text();
  auto sdk = SdkConfig::initialize();
  ASSERT_FALSE(sdk);
  EXPECT_EQ(sdk.error().display(), "Error retrieving configuration");
  ASSERT_TRUE(eventually([&] {
    return err.text().find("Configuration block `clusters` not found") != std::string::npos;
  }));
  const std::string text = err.text();
  EXPECT_EQ(occurrences(text, line), 1u);
  EXPECT_NE(text.find(" ERROR [" + std::to_string(getpid()) + "] "), std::string::npos) << text;
  for (const char* dropped : {"Initializing Configuration", "Initializing Runtime",
                              "Initialized the runtime", "Reading configuration from"}) {
    EXPECT_EQ(text.find(dropped), std::string::npos) << dropped << " passed the initial level";
  }
  // No logging block: standard error at level error from now on.
  EXPECT_EQ(logging::logger_level(), logging::Level::Error);
}

asio::awaitable<void> tick_forever(std::shared_ptr<std::atomic<int>> ticks) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
    ORV_WARN("startup_test", "tick {}", ++*ticks);
  }
}

// The highest tick number in a log text (0 when none).
int highest_tick(const std::string& text) {
  const auto at = text.rfind("] tick ");
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 7);
}

// A second start-up (here with a broken file) re-reads the configuration and re-applies the
// logging options, but keeps the running runtime: a task started after the first start-up keeps
// ticking and the log file keeps being written.
TEST(StartUp, ASecondStartUpKeepsTheRunningRuntimeItsTasksAndTheLogWriter) {
  NEEDS_OWN_PROCESS();
  unsetenv(kConfigFileVariable);
  logging::bootstrap();
  TempDir dir;
  const std::string path = dir.path() + "/provider.cfg";
  const std::string log = dir.path() + "/provider.log";
  std::ofstream(path) << fmt::format(
      R"({{"clusters": [], "logging": {{"log_type": "file", "log_file": "{}",
           "log_interval": "never", "log_level": "debug"}}}})",
      log);
  initialize(path);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(spawn(tick_forever(ticks)));
  ASSERT_TRUE(eventually([&] { return highest_tick(slurp(log)) >= 5; }));
  // Before the first logging step the logger was at its initial level.
  EXPECT_EQ(slurp(log).find("Initializing Configuration"), std::string::npos);

  std::ofstream(path, std::ios::trunc) << R"({"clusters": [], "logging": )";
  StderrCapture err;
  initialize(path);
  const int at_second = ticks->load();
  ASSERT_TRUE(eventually([&] { return highest_tick(slurp(log)) >= at_second + 5; }))
      << "the task or the writer stopped at the second start-up";
  const std::string text = slurp(log);
  // The second start-up ran at the configured level, which the first start-up set.
  EXPECT_NE(text.find("[orvelant_sdk_common] Initializing Configuration\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[orvelant_sdk_common] Initialized the runtime\n"), std::string::npos);
  EXPECT_TRUE(SdkConfig::initialize()) << "the earlier configuration stays in force";
  EXPECT_EQ(logging::logger_level(), logging::Level::Debug);
  EXPECT_EQ(err.text().find("Failed to receive message receiver."), std::string::npos);
  EXPECT_EQ(err.text().find("OrvelantLogger is"), std::string::npos);
  EXPECT_EQ(err.text().find("Failed to initialize async runtime"), std::string::npos);
}

// A runtime that cannot be built is reported on standard error, and logging still starts.
TEST(StartUp, ARuntimeThatCannotBeBuiltIsPrintedAndLoggingStillStarts) {
  NEEDS_OWN_PROCESS();
  unsetenv(kConfigFileVariable);
  logging::bootstrap();
  TempDir dir;
  StderrCapture err;
  detail::fail_next_runtime_builds(1);
  initialize(dir.path() + "/none.cfg");
  EXPECT_FALSE(runtime_initialized());
  const std::string text = err.text();
  EXPECT_NE(text.find("Failed to initialize async runtime Os { code: 11, message: \""),
            std::string::npos)
      << text;
  EXPECT_EQ(logging::logger_level(), logging::Level::Error) << "the logging step ran";
  // The next start-up builds the runtime; the record that waited in the queue comes out.
  initialize(dir.path() + "/none.cfg");
  EXPECT_TRUE(runtime_initialized());
  ASSERT_TRUE(eventually([&] { return err.text().find("was not found!") != std::string::npos; }));
}

}  // namespace
}  // namespace orvelant::sdk
