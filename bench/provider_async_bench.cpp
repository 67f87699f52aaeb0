// The provider's asynchronous base next to plain mutex-and-condition-variable code:
// - block_on round trips (a trivial awaitable; an item another task sends) next to a handoff to
//   another thread and back through a mutex and a condition variable;
// - channel throughput at 1 and 8 producer threads next to a deque under a mutex with a
//   condition variable;
// - one log record queued for the writer task, and one filtered out by the level.
// RUNTIME is built once for the program (one worker per available CPU). After the runs the
// program prints each pair's ratio.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvelant/sdk/event_loop.h"
#include "ratio_reporter_main.h"
#include "orvelant/sdk/logging.h"
#include "orvelant/util/async/channel.h"

namespace {

using namespace orvelant;
using util::async::Receiver;
using util::async::UnboundedSender;

void ensure_runtime() {
  static bool ready = [] {
    sdk::logging::bootstrap();
    if (!sdk::initialize_runtime()) std::abort();
    // The writer writes to /dev/null, so the queued-record benchmark measures the emitting side.
    nlohmann::json block = {{"log_type", "file"}, {"log_file", "/dev/null"}, {"log_interval", "never"},
                            {"log_level", "info"}};
    sdk::logging::initialize_logging(&block);
    return true;
  }();
  (void)ready;
}

asio::awaitable<int> trivial() { co_return 1; }

void BM_BlockOnTrivial(benchmark::State& state) {
  ensure_runtime();
  for (auto _ : state) benchmark::DoNotOptimize(sdk::block_on(trivial()));
}
BENCHMARK(BM_BlockOnTrivial)->UseRealTime();

// A task that answers each request with a reply on another channel.
asio::awaitable<void> echo(Receiver<int> requests, UnboundedSender<int> replies) {
  while (auto v = co_await requests.async_receive(asio::use_awaitable)) (void)replies.send(*v);
}

void BM_BlockOnItemFromAnotherTask(benchmark::State& state) {
  ensure_runtime();
  auto [req_tx, req_rx] = util::async::unbounded_channel<int>();
  auto [rep_tx, rep_rx] = util::async::unbounded_channel<int>();
  sdk::spawn(echo(std::move(req_rx), std::move(rep_tx)));
  for (auto _ : state) {
    (void)req_tx.send(1);
    benchmark::DoNotOptimize(sdk::block_on(rep_rx.async_receive(asio::use_awaitable)));
  }
}
BENCHMARK(BM_BlockOnItemFromAnotherTask)->UseRealTime();

// The baseline: hand a value to another thread and wait for its answer.
void BM_MutexCondvarHandoff(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  int request = 0;
  int reply = 0;
  bool stop = false;
  std::thread peer([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return request != 0 || stop; });
      if (stop) return;
      reply = request;
      request = 0;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mu);
    request = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return reply != 0; });
    reply = 0;
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  peer.join();
}
BENCHMARK(BM_MutexCondvarHandoff)->UseRealTime();

constexpr int kItemsPerRun = 200000;

asio::awaitable<int> drain(Receiver<int>& rx) {
  int n = 0;
  while (co_await rx.async_receive(asio::use_awaitable)) ++n;
  co_return n;
}

// Items per second from N producer threads to one consuming task.
void BM_ChannelThroughput(benchmark::State& state) {
  ensure_runtime();
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = util::async::unbounded_channel<int>();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([tx = tx, n = kItemsPerRun / producers] {
        for (int i = 0; i < n; ++i) (void)tx.send(i);
      });
    }
    { auto gone = std::move(tx); }
    auto got = sdk::block_on(drain(rx));
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * (kItemsPerRun / producers) * producers);
}
BENCHMARK(BM_ChannelThroughput)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MutexDequeThroughput(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<int> q;
    int done = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, n = kItemsPerRun / producers] {
        for (int i = 0; i < n; ++i) {
          std::lock_guard lock(mu);
          q.push_back(i);
          cv.notify_one();
        }
        std::lock_guard lock(mu);
        ++done;
        cv.notify_one();
      });
    }
    int got = 0;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !q.empty() || done == producers; });
      if (q.empty()) break;
      q.pop_front();
      ++got;
    }
    lock.unlock();
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * (kItemsPerRun / producers) * producers);
}
BENCHMARK(BM_MutexDequeThroughput)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// One record through the level check, the record's construction and the queue. Every 256
// records the clock stops while the writer catches up, so the queue never fills.
void BM_LogRecordQueued(benchmark::State& state) {
  ensure_runtime();
  int n = 0;
  for (auto _ : state) {
    ORV_INFO("provider_async_bench", "record {}", n);
    if (++n % 256 == 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_LogRecordQueued);

void BM_LogRecordFiltered(benchmark::State& state) {
  ensure_runtime();
  int n = 0;
  for (auto _ : state) {
    ORV_DEBUG("provider_async_bench", "record {}", n);
    ++n;
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_LogRecordFiltered);

// Collects the results to print the ratios at the end.
class RatioReporter : public orv_bench::RealTimeReporter {
 public:
  void print_ratios() const {
    auto ratio = [&](const char* label, const std::string& a, const std::string& b) {
      auto x = ns_.find(a);
      auto y = ns_.find(b);
      if (x == ns_.end() || y == ns_.end() || y->second == 0) return;
      std::printf("%-44s %8.2f\n", label, x->second / y->second);
    };
    std::printf("\ntime ratios (lower is faster than the baseline):\n");
    ratio("block_on trivial / condvar handoff", "BM_BlockOnTrivial/real_time", "BM_MutexCondvarHandoff/real_time");
    ratio("block_on item from task / condvar handoff", "BM_BlockOnItemFromAnotherTask/real_time",
          "BM_MutexCondvarHandoff/real_time");
    ratio("channel 1 producer / mutex deque", "BM_ChannelThroughput/1/real_time",
          "BM_MutexDequeThroughput/1/real_time");
    ratio("channel 8 producers / mutex deque", "BM_ChannelThroughput/8/real_time",
          "BM_MutexDequeThroughput/8/real_time");
    ratio("queued log record / filtered log record", "BM_LogRecordQueued", "BM_LogRecordFiltered");
  }
};

}  // namespace

int main(int argc, char** argv) { return orv_bench::run_with_ratio_reporter<RatioReporter>(argc, argv); }
