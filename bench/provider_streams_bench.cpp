// Message streams next to plain mutex-and-condition-variable code: one chunk (16 bytes or
// 16 KiB) sent by a thread that blocks on the runtime for the answer (as the Java layer does),
// answered by a loop task on the runtime with a chunk of the same size, against the same round
// trip between two plain threads over a request and a reply queue, each under a mutex with a
// condition variable. After the runs the program prints items per second and each ratio.
#include <benchmark/benchmark.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvelant/core/streams.h"
#include "orvelant/sdk/event_loop.h"
#include "ratio_reporter_main.h"

namespace {

using namespace orvelant;
using Bytes = core::StreamBytes;

struct BenchErrorKinds {
  static constexpr std::string_view kTypeName = "BenchError";
  enum class Kind : uint8_t { Data };
  static constexpr Kind kLast = Kind::Data;
  static constexpr core::KindRow kVariants[] = {core::wraps_common("Data")};
};
using BenchError = core::ErrorFamily<BenchErrorKinds>;
using Streams = core::CipherStreams<BenchError>;
using Item = core::StreamResult<std::optional<Bytes>, BenchError>;

class NoCalculator final : public core::GetExpectedOutputLength<BenchError> {
 public:
  std::string debug() const override { return "NoCalculator"; }
  core::AsyncResult<uint64_t, BenchError> get_expected_output_length(uint64_t n, bool) override {
    co_return n;
  }
};

void ensure_runtime() {
  static bool ready = sdk::initialize_runtime().has_value();
  if (!ready) std::abort();
}

// The operation's loop task: answers every chunk with a chunk of the same size.
asio::awaitable<void> loop_task(util::async::Receiver<Bytes> in, util::async::UnboundedSender<Item> out) {
  for (;;) {
    std::error_code ec;
    auto chunk = co_await in.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !chunk) break;
    Bytes answer(chunk->size());
    std::copy(chunk->begin(), chunk->end(), answer.begin());
    if (!out.send(Item(std::move(answer)))) co_return;
  }
  (void)out.send(Item(std::nullopt));
}

void BM_MessageStreamsRoundTrip(benchmark::State& state) {
  ensure_runtime();
  auto [in_tx, in_rx] = util::async::unbounded_channel<Bytes>();
  auto [out_tx, out_rx] = util::async::unbounded_channel<Item>();
  if (!sdk::spawn(loop_task(std::move(in_rx), std::move(out_tx)))) std::abort();
  Streams s(std::move(in_tx), std::move(out_rx), std::make_unique<NoCalculator>());
  const Bytes chunk(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    auto answer = sdk::block_on(s.exchange(chunk));
    if (!answer || !*answer || !**answer) std::abort();
    benchmark::DoNotOptimize(answer);
  }
  auto last = sdk::block_on(s.finish());
  if (!last || !*last) std::abort();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageStreamsRoundTrip)->Arg(16)->Arg(16384)->UseRealTime();

// The same exchange between two plain threads.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<Bytes>> items;
  void push(std::optional<Bytes> b) {
    {
      std::lock_guard lock(mu);
      items.push_back(std::move(b));
    }
    cv.notify_one();
  }
  std::optional<Bytes> pop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !items.empty(); });
    auto b = std::move(items.front());
    items.pop_front();
    return b;
  }
};

void BM_MutexCondvarRoundTrip(benchmark::State& state) {
  Queue requests, replies;
  std::thread worker([&] {
    while (auto chunk = requests.pop()) {
      Bytes answer(chunk->size());
      std::copy(chunk->begin(), chunk->end(), answer.begin());
      replies.push(std::move(answer));
    }
  });
  const Bytes chunk(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    requests.push(chunk);
    auto answer = replies.pop();
    benchmark::DoNotOptimize(answer);
  }
  requests.push(std::nullopt);
  worker.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexCondvarRoundTrip)->Arg(16)->Arg(16384)->UseRealTime();

class RatioReporter : public orv_bench::RealTimeReporter {
 public:
  void print_ratios() const {
    std::printf("\nround trips per second, and the time ratio (streams / condvar queue):\n");
    for (const char* size : {"16", "16384"}) {
      auto a = ns_.find(std::string("BM_MessageStreamsRoundTrip/") + size + "/real_time");
      auto b = ns_.find(std::string("BM_MutexCondvarRoundTrip/") + size + "/real_time");
      if (a == ns_.end() || b == ns_.end() || a->second == 0 || b->second == 0) continue;
      std::printf("%6s bytes: streams %10.0f/s  condvar %10.0f/s  ratio %6.2f\n", size,
                  1e9 / a->second, 1e9 / b->second, a->second / b->second);
    }
  }
};

}  // namespace

int main(int argc, char** argv) { return orv_bench::run_with_ratio_reporter<RatioReporter>(argc, argv); }
