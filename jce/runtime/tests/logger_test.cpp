// LOGGER with its queue and writer task. Each test needs a process of its own (LOGGER, RUNTIME
// and the writer are process-wide); CTest runs every test alone, and run together in one process
// all but the first skip themselves.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "orvelant/sdk/event_loop.h"
#include "orvelant/sdk/logging.h"
#include "orvelant/util/async/oneshot.h"
#include "test_files.h"

namespace orvelant::sdk::logging {
namespace {

using namespace std::chrono_literals;

bool claim_process() {
  static std::atomic<bool> used{false};
  return !used.exchange(true);
}
#define NEEDS_OWN_PROCESS() \
  if (!claim_process()) GTEST_SKIP() << "needs a process of its own (CTest runs each test alone)"

using testing::StderrCapture;
using testing::slurp;
using testing::TempDir;

using testing::eventually;

nlohmann::json file_block(const std::string& path, const char* level) {
  return {{"log_type", "file"}, {"log_file", path}, {"log_interval", "never"}, {"log_level", level}};
}

TEST(Logger, FullQueueCostsAboutElevenMillisecondsAndGoesToStandardError) {
  NEEDS_OWN_PROCESS();
  if (runtime_initialized()) GTEST_SKIP() << "a writer may be running";
  bootstrap();
  ORV_DEBUG("logger_test", "dropped at the initial level");  // takes no place in the queue
  for (size_t i = 0; i < kLogQueueCapacity; ++i) ORV_INFO("logger_test", "queued {}", i);
  StderrCapture err;
  auto start = std::chrono::steady_clock::now();
  ORV_INFO("logger_test", "one too many");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 11ms);  // eleven 1 ms pauses between twelve attempts
  std::string text = err.text();
  EXPECT_TRUE(text.starts_with("OrvelantLogger is full. ")) << text;
  EXPECT_TRUE(text.ends_with(fmt::format(" INFO  [{}] {} [logger_test] one too many\n", getpid(),
                                         thread_identity())))
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// A runtime worker that finds the queue full drops its record and goes on at once (the writer
// may need that very worker); the writer reports how many it lost once it has emptied the queue.
TEST(Logger, RuntimeWorkerDropsAndCountsWhenTheQueueIsFull) {
  NEEDS_OWN_PROCESS();
  TempDir dir;
  const std::string file = dir.path() + "/provider.log";
  bootstrap();
  for (size_t i = 0; i < kLogQueueCapacity; ++i) ORV_INFO("logger_test", "queued {}", i);
  ASSERT_TRUE(initialize_runtime());
  {
    StderrCapture err;
    auto [tx, rx] = orvelant::util::async::oneshot<bool>();
    ASSERT_TRUE(spawn([](orvelant::util::async::OneshotSender<bool> out) -> asio::awaitable<void> {
      ORV_INFO("logger_test", "from a worker");
      ORV_INFO("logger_test", "again from a worker");
      (void)out.send(on_runtime_thread());
      co_return;
    }(std::move(tx))));
    auto on_worker = block_on(rx.async_receive(asio::use_awaitable));
    ASSERT_TRUE(on_worker.has_value());
    EXPECT_EQ(*on_worker, std::optional<bool>(true));
    EXPECT_EQ(err.text(), "");  // no fall-back line: the records were dropped, not waited for
  }
  auto block = file_block(file, "info");
  initialize_logging(&block);
  ASSERT_TRUE(eventually([&] { return slurp(file).find("log records were dropped") != std::string::npos; }));
  const std::string text = slurp(file);
  EXPECT_NE(text.find("[orvelant_jce::logging] UX000: 2 log records were dropped while the log queue was full\n"),
            std::string::npos)
      << text;
  EXPECT_LT(text.find("[logger_test] queued 999\n"), text.find("log records were dropped"));
  EXPECT_EQ(text.find("from a worker"), std::string::npos);
}

TEST(Logger, RecordsQueuedBeforeStartUpAreWrittenFirstThenTheConfiguredLevelFilters) {
  NEEDS_OWN_PROCESS();
  TempDir dir;
  std::string file = dir.path() + "/logs/provider.log";
  bootstrap();
  ORV_INFO("logger_test", "before start-up");
  ORV_DEBUG("logger_test", "below the initial level");
  ASSERT_TRUE(initialize_runtime());
  auto block = file_block(file, "error");
  initialize_logging(&block);
  EXPECT_EQ(logger_level(), Level::Error);
  ORV_INFO("logger_test", "filtered");
  ORV_ERROR("logger_test", "after start-up");
  ASSERT_TRUE(eventually([&] { return slurp(file).find("after start-up") != std::string::npos; }));
  std::string text = slurp(file);
  auto before = text.find("[logger_test] before start-up\n");
  auto after = text.find("[logger_test] after start-up\n");
  ASSERT_NE(before, std::string::npos) << text;
  EXPECT_LT(before, after);
  EXPECT_EQ(text.find("filtered"), std::string::npos);
  EXPECT_EQ(text.find("below the initial level"), std::string::npos);
}

asio::awaitable<void> tick(std::shared_ptr<std::atomic<int>> ticks) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer t(ex, 2ms);
    co_await t.async_wait(asio::use_awaitable);
    int n = ++*ticks;
    ORV_WARN("logger_test", "tick {}", n);
  }
}

int last_tick(const std::string& text) {
  auto pos = text.rfind("tick ");
  return pos == std::string::npos ? -1 : std::stoi(text.substr(pos + 5));
}
int first_tick(const std::string& text) {
  auto pos = text.find("tick ");
  return pos == std::string::npos ? -1 : std::stoi(text.substr(pos + 5));
}

// A second start-up keeps the runtime with its tasks and the running writer, which takes the
// new level and output: nothing is lost, and the first file simply stops growing.
TEST(Logger, SecondStartUpKeepsTasksAndGivesTheWriterTheNewOutput) {
  NEEDS_OWN_PROCESS();
  TempDir dir;
  const std::string first = dir.path() + "/first.log";
  const std::string second = dir.path() + "/second.log";
  bootstrap();
  ASSERT_TRUE(initialize_runtime());
  auto block1 = file_block(first, "info");
  initialize_logging(&block1);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(spawn(tick(ticks)));
  ASSERT_TRUE(eventually([&] { return last_tick(slurp(first)) >= 5; }));

  StderrCapture err;
  ASSERT_TRUE(initialize_runtime());
  auto block2 = file_block(second, "warn");
  initialize_logging(&block2);
  EXPECT_EQ(logger_level(), Level::Warn);
  const int at_switch = ticks->load();
  ASSERT_TRUE(eventually([&] { return last_tick(slurp(second)) >= at_switch + 5; }));
  std::string a = slurp(first);
  std::string b = slurp(second);
  EXPECT_EQ(first_tick(b), last_tick(a) + 1) << "a tick was lost or written twice at the switch";
  EXPECT_EQ(err.text().find("Failed to receive message receiver."), std::string::npos);
  EXPECT_EQ(err.text().find("OrvelantLogger is"), std::string::npos);
}

TEST(Logger, UnusableLogPathStopsTheWriterAndLaterRecordsGoToStandardError) {
  NEEDS_OWN_PROCESS();
  bootstrap();
  ASSERT_TRUE(initialize_runtime());
  StderrCapture err;
  nlohmann::json block = {{"log_type", "file"}, {"log_file", "/"}};
  initialize_logging(&block);
  ASSERT_TRUE(eventually([&] { return err.text().find("filename parent returned None! \"/\"\n") != std::string::npos; }));
  // The writer is gone with the queue's receiver: records now fall back on the emitting thread.
  ASSERT_TRUE(eventually([&] {
    ORV_ERROR("logger_test", "after the writer stopped");
    return err.text().find("OrvelantLogger is unavailable. ") != std::string::npos;
  }));
  std::string text = err.text();
  auto pos = text.find("OrvelantLogger is unavailable. ");
  EXPECT_NE(text.find(" ERROR [", pos), std::string::npos);
  EXPECT_NE(text.find("[logger_test] after the writer stopped\n", pos), std::string::npos);
}

TEST(Logger, UnreadableBlockFallsBackToStandardErrorAtErrorLevel) {
  NEEDS_OWN_PROCESS();
  bootstrap();
  ASSERT_TRUE(initialize_runtime());
  StderrCapture err;
  nlohmann::json block = {{"log_type", "term"}, {"log_level", "verbose"}};
  initialize_logging(&block);
  EXPECT_EQ(logger_level(), Level::Error);
  // The reader's own error record waited in the queue and comes out through the new writer.
  ASSERT_TRUE(eventually([&] { return err.text().find("Invalid value verbose. Error ") != std::string::npos; }));
  std::string text = err.text();
  EXPECT_NE(text.find("Error parsing logging options. Using default options. Error: invalid value: "
                      "string \"verbose\", expected Log level - trace, debug, info, warn, error\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" ERROR [" + std::to_string(getpid()) + "] "), std::string::npos);
}

}  // namespace
}  // namespace orvelant::sdk::logging
