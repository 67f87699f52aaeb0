// The session pool next to a plain hand-off: each iteration borrows a session and gives it back.
// The pool's borrow and return each block the calling thread on RUNTIME (as a Java thread does)
// and serialise on the pool's asynchronous lock; the plain form takes a std::mutex around a
// std::deque. Both open a new session only when none is idle, so each ends with at most as many
// sessions as threads. BM_SessionPoolInTask makes the pool's borrows and returns inside one task,
// a hundred to each block_on, to show the pool's own share. After the runs the program prints
// hand-offs per second and the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "orvelant/sdk/event_loop.h"
#include "ratio_reporter_main.h"
#include "orvelant/sdk/session_pool.h"
#include "scripted_connection.h"

namespace {

using namespace orvelant;
using SessionPtr = std::shared_ptr<core::Session>;

sdk::SessionPool& pool() {
  static bool ready = sdk::initialize_runtime().has_value();
  if (!ready) std::abort();
  static auto p = sdk::SessionPool::create(std::make_shared<testing::ScriptedConnection>());
  return *p;
}

void BM_SessionPoolBorrowReturn(benchmark::State& state) {
  auto& p = pool();
  for (auto _ : state) {
    auto s = sdk::block_on(p.get_session());
    if (!s || !*s) std::abort();
    SessionPtr session = std::move(**s);
    auto r = sdk::block_on(p.return_session(std::move(session)));
    if (!r || !*r) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionPoolBorrowReturn)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// Where the time goes: the same borrow and return made by a task, 100 to one block_on.
constexpr int kPerWait = 100;
asio::awaitable<bool> borrow_and_return(sdk::SessionPool& p, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto s = co_await p.get_session();
    if (!s) co_return false;
    auto r = co_await p.return_session(std::move(*s));
    if (!r) co_return false;
  }
  co_return true;
}

void BM_SessionPoolInTask(benchmark::State& state) {
  auto& p = pool();
  for (auto _ : state) {
    auto ok = sdk::block_on(borrow_and_return(p, kPerWait));
    if (!ok || !*ok) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kPerWait);
}
BENCHMARK(BM_SessionPoolInTask)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

struct PlainPool {
  std::mutex mu;
  std::deque<SessionPtr> idle;
};
PlainPool& plain() {
  static auto* p = new PlainPool();
  return *p;
}

void BM_MutexDequeBorrowReturn(benchmark::State& state) {
  auto& p = plain();
  for (auto _ : state) {
    SessionPtr session;
    {
      std::lock_guard lock(p.mu);
      if (p.idle.empty()) {
        session = std::make_shared<testing::ScriptedSession>();
      } else {
        session = std::move(p.idle.front());
        p.idle.pop_front();
      }
    }
    benchmark::DoNotOptimize(session.get());
    std::lock_guard lock(p.mu);
    p.idle.push_back(std::move(session));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexDequeBorrowReturn)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) {
        auto it = r.counters.find("items_per_second");
        if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\nborrow+return per second (all threads), and the ratio (mutex deque / pool):\n");
    for (const char* threads : {"1", "8", "64"}) {
      const std::string suffix = std::string("/real_time/threads:") + threads;
      auto a = rate_.find("BM_SessionPoolBorrowReturn" + suffix);
      auto b = rate_.find("BM_MutexDequeBorrowReturn" + suffix);
      auto c = rate_.find("BM_SessionPoolInTask" + suffix);
      if (a == rate_.end() || b == rate_.end() || a->second == 0) continue;
      std::printf("%3s threads: pool %12.0f/s  mutex deque %12.0f/s  ratio %8.1f", threads,
                  a->second, b->second, b->second / a->second);
      if (c != rate_.end()) std::printf("  (pool inside one task %12.0f/s)", c->second);
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) { return orv_bench::run_with_ratio_reporter<RatioReporter>(argc, argv); }
