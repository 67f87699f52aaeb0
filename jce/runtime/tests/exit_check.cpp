// main returns while runtime tasks and a plain thread are logging. RUNTIME and LOGGER are never
// destroyed, so the process must end cleanly (status 0, no sanitizer report) with its workers
// still running.
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "orvelant/sdk/event_loop.h"
#include "orvelant/sdk/logging.h"

namespace {

std::atomic<int>* g_ticks = new std::atomic<int>(0);  // never destroyed: tasks use it at exit

asio::awaitable<void> chatter() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    int n = ++*g_ticks;
    ORV_INFO("exit_check", "tick {}", n);
    asio::steady_timer t(ex, std::chrono::microseconds(200));
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace

int main() {
  using namespace orvelant::sdk;
  logging::bootstrap();
  if (!initialize_runtime()) return 2;
  char tmpl[] = "/tmp/orv-exit-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 3;
  const std::string dir = tmpl;
  nlohmann::json block = {{"log_type", "file"}, {"log_file", dir + "/exit.log"}, {"log_interval", "never"},
                          {"log_level", "info"}};
  logging::initialize_logging(&block);
  for (int i = 0; i < 4; ++i) {
    if (!spawn(chatter())) return 4;
  }
  std::thread([] {
    for (;;) ORV_INFO("exit_check", "plain thread");
  }).detach();
  for (int i = 0; i < 10000 && g_ticks->load() < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (g_ticks->load() < 200) return 5;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // the writer keeps its open file
  std::puts("returning from main while tasks log");
  return 0;
}
