// The runtime class, RUNTIME, block_on and spawn. Tests of the process-wide RUNTIME expect a
// process of their own (CTest runs every test alone); run together in one process, those that
// need a state another test changed skip themselves.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "orvelant/sdk/event_loop.h"
#include "orvelant/util/async/oneshot.h"

namespace orvelant::sdk {
namespace {

using namespace std::chrono_literals;
using util::log::Level;

// Threads of this process named as runtime workers (all of them with `all`).
size_t named_workers(bool all = false) {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (all || name == kWorkerThreadName) ++n;
  }
  closedir(d);
  return n;
}

size_t count(const orvelant::testing::LogCapture& logs, std::string_view message) {
  size_t n = 0;
  for (const auto& r : logs.records()) {
    if (r.message == message && r.target == kEventLoopTarget && r.level == Level::Debug) ++n;
  }
  return n;
}

std::atomic<int> g_clean_ups{0};
void count_clean_up() { ++g_clean_ups; }

TEST(AsyncRuntime, WorkersAreNamedLogTheirStartAndStopAndRunTheCleanUps) {
  register_per_thread_clean_up(&count_clean_up);
  const size_t before = named_workers();
  const int clean_ups_before = g_clean_ups.load();
  orvelant::testing::LogCapture logs(Level::Trace);
  {
    auto rt = AsyncRuntime::build(3);
    ASSERT_TRUE(rt);
    EXPECT_EQ((*rt)->worker_count(), 3u);
    // Each worker names itself and logs as it starts; wait for all three (bounded).
    for (int i = 0; i < 20000 && count(logs, "async worker thread started") < 3; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(count(logs, "async worker thread started"), 3u);
    EXPECT_EQ(named_workers(), before + 3);
  }
  EXPECT_EQ(count(logs, "async worker thread stopped"), 3u);
  EXPECT_EQ(g_clean_ups.load(), clean_ups_before + 3);
  EXPECT_EQ(named_workers(), before);
}

// A runtime started from a thread bound to CPUs 0 and 1 has two workers (fewer only under a
// smaller cgroup quota).
TEST(AsyncRuntime, WorkerCountFollowsTheAffinityMask) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
  if (!CPU_ISSET(0, &mine) || !CPU_ISSET(1, &mine)) GTEST_SKIP() << "CPUs 0 and 1 are not both available";
  size_t workers = 0;
  size_t named = 0;
  std::thread t([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(two), &two), 0);
    const size_t before = named_workers();
    auto rt = AsyncRuntime::build(default_worker_count());
    ASSERT_TRUE(rt);
    workers = (*rt)->worker_count();
    for (int i = 0; i < 20000 && named_workers() < before + workers; ++i) std::this_thread::sleep_for(1ms);
    named = named_workers() - before;
  });
  t.join();
  const size_t expected = std::min<size_t>(2, cgroup_cpu_limit().value_or(2));
  EXPECT_EQ(workers, expected);
  EXPECT_EQ(named, expected);
}

TEST(CpuQuota, CgroupTexts) {
  EXPECT_EQ(cpus_from_cpu_max("max 100000\n"), std::nullopt);
  EXPECT_EQ(cpus_from_cpu_max("100000 100000\n"), 1u);
  EXPECT_EQ(cpus_from_cpu_max("150000 100000"), 2u);  // a part of a CPU counts as one
  EXPECT_EQ(cpus_from_cpu_max("50000 100000"), 1u);
  EXPECT_EQ(cpus_from_cpu_max("400000 100000"), 4u);
  EXPECT_EQ(cpus_from_cpu_max(""), std::nullopt);
  EXPECT_EQ(cpus_from_cpu_max("lots 100000"), std::nullopt);
  EXPECT_EQ(cpus_from_cfs_quota(-1, 100000), std::nullopt);
  EXPECT_EQ(cpus_from_cfs_quota(250000, 100000), 3u);
  EXPECT_EQ(cpus_from_cfs_quota(100000, 0), std::nullopt);
  EXPECT_GE(default_worker_count(), 1u);
  EXPECT_LE(default_worker_count(), affinity_cpu_count());
}

asio::awaitable<int> answer() { co_return 42; }

asio::awaitable<void> would_have_run(std::shared_ptr<int> token, std::atomic<bool>* ran) {
  *ran = true;
  (void)token;
  co_return;
}

TEST(GlobalRuntime, BlockOnWithoutRuntimeDestroysTheAwaitableUnrun) {
  if (runtime_initialized()) GTEST_SKIP() << "needs a process without a runtime";
  orvelant::testing::LogCapture logs(Level::Trace);
  auto token = std::make_shared<int>(1);
  std::atomic<bool> ran{false};
  auto r = block_on(would_have_run(token, &ran));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RuntimeError::Kind::RuntimeNotInitialized);
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1);  // the awaitable and what it held are gone
  auto errors = logs.messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Tried to block but the asynchronous Runtime was not initialized");
  EXPECT_EQ(logs.records()[0].target, kEventLoopTarget);
  EXPECT_FALSE(spawn(would_have_run(token, &ran)));
  EXPECT_EQ(token.use_count(), 1);
}

TEST(GlobalRuntime, FailedBuildIsRetriedAndALaterCallKeepsTheRuntime) {
  if (runtime_initialized()) GTEST_SKIP() << "needs a process without a runtime";
  detail::fail_next_runtime_builds(1);
  auto first = initialize_runtime();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), std::errc::resource_unavailable_try_again);
  EXPECT_FALSE(runtime_initialized());
  ASSERT_TRUE(initialize_runtime());
  EXPECT_TRUE(runtime_initialized());
  auto context_of_a_task = [] {
    return block_on([]() -> asio::awaitable<const void*> {
      auto ex = co_await asio::this_coro::executor;
      co_return &asio::query(ex, asio::execution::context);
    }());
  };
  auto before = context_of_a_task();
  // Workers name themselves as they start: wait (bounded) until all of them have.
  for (int i = 0; i < 20000 && named_workers() < default_worker_count(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  const size_t workers = named_workers();
  ASSERT_TRUE(initialize_runtime());
  EXPECT_EQ(context_of_a_task(), before);
  EXPECT_EQ(named_workers(), workers);
}

// block_on completes on the runtime itself: no helper threads of a process-wide context (which
// exit handlers would destroy under the runtime's never-stopped workers) come into being.
TEST(GlobalRuntime, BlockOnReturnsTheOutputAndRethrows) {
  ASSERT_TRUE(initialize_runtime());
  for (int i = 0; i < 20000 && named_workers() < default_worker_count(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  const size_t threads = named_workers(true);
  EXPECT_EQ(block_on(answer()), 42);
  EXPECT_TRUE(block_on([]() -> asio::awaitable<void> { co_return; }()));
  EXPECT_THROW((void)block_on([]() -> asio::awaitable<int> {
                 throw std::logic_error("no");
                 co_return 0;
               }()),
               std::logic_error);
  // An item another task produces.
  auto [tx, rx] = util::async::oneshot<int>();
  ASSERT_TRUE(spawn([](util::async::OneshotSender<int> out) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
    co_await t.async_wait(asio::use_awaitable);
    (void)out.send(7);
  }(std::move(tx))));
  auto got = block_on(rx.async_receive(asio::use_awaitable));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<int>(7));
  // An output without a default value (a stream object, for one), and its exceptions.
  struct NoDefault {
    explicit NoDefault(std::unique_ptr<int> p) : v(std::move(p)) {}
    std::unique_ptr<int> v;
  };
  static_assert(!std::is_default_constructible_v<NoDefault>);
  auto nd = block_on([]() -> asio::awaitable<NoDefault> { co_return NoDefault(std::make_unique<int>(5)); }());
  ASSERT_TRUE(nd);
  EXPECT_EQ(*nd->v, 5);
  EXPECT_THROW((void)block_on([]() -> asio::awaitable<NoDefault> {
                 throw std::logic_error("no");
                 co_return NoDefault(nullptr);
               }()),
               std::logic_error);
  EXPECT_EQ(named_workers(true), threads);
}

// A task of the runtime may not block its worker; the future a block_on polls runs on the calling
// thread, inside that wait, and may not start another one.
TEST(GlobalRuntime, BlockOnInsideATaskOrAnotherWaitIsRefused) {
  ASSERT_TRUE(initialize_runtime());
  orvelant::testing::LogCapture logs(Level::Error);
  auto [tx, rx] = util::async::oneshot<std::pair<bool, bool>>();
  ASSERT_TRUE(spawn([](util::async::OneshotSender<std::pair<bool, bool>> out) -> asio::awaitable<void> {
    std::atomic<bool> ran{false};
    auto inner = block_on(would_have_run(std::make_shared<int>(0), &ran));
    (void)out.send({!inner && inner.error().kind() == RuntimeError::Kind::BlockOnRuntimeThread, ran.load()});
    co_return;
  }(std::move(tx))));
  auto in_task = block_on(rx.async_receive(asio::use_awaitable));
  ASSERT_TRUE(in_task && *in_task);
  EXPECT_TRUE((*in_task)->first);
  EXPECT_FALSE((*in_task)->second);
  auto nested = block_on([]() -> asio::awaitable<std::pair<bool, bool>> {
    std::atomic<bool> ran{false};
    auto inner = block_on(would_have_run(std::make_shared<int>(0), &ran));
    co_return std::pair<bool, bool>{!inner && inner.error().kind() == RuntimeError::Kind::NestedBlockOn, ran.load()};
  }());
  ASSERT_TRUE(nested);
  EXPECT_TRUE(nested->first);
  EXPECT_FALSE(nested->second);
  auto errors = logs.messages(Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("Refused to block a thread of the asynchronous runtime"));
  EXPECT_EQ(errors[1], "Refused to block inside another blocking wait on this thread");
}

// The future runs on the calling thread, which sleeps between its steps; work it started on its
// executor that is still pending when the wait ends goes on on a runtime worker.
TEST(GlobalRuntime, BlockOnPollsOnTheCallingThreadAndLeavesLaterWorkToTheRuntime) {
  ASSERT_TRUE(initialize_runtime());
  const auto caller = std::this_thread::get_id();
  auto [tx, rx] = util::async::oneshot<bool>();
  auto polled = block_on([](util::async::OneshotSender<bool> out) -> asio::awaitable<std::pair<bool, bool>> {
    const bool before = !on_runtime_thread();
    const auto here = std::this_thread::get_id();
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);  // a completion that comes from a worker
    const bool after = std::this_thread::get_id() == here;
    // Started here, still waiting when the wait ends.
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](util::async::OneshotSender<bool> o) -> asio::awaitable<void> {
                     asio::steady_timer later(co_await asio::this_coro::executor, 20ms);
                     co_await later.async_wait(asio::use_awaitable);
                     (void)o.send(on_runtime_thread());
                   }(std::move(out)),
                   asio::detached);
    co_return std::pair<bool, bool>{before, after};
  }(std::move(tx)));
  ASSERT_TRUE(polled);
  EXPECT_TRUE(polled->first);
  EXPECT_TRUE(polled->second);
  EXPECT_EQ(std::this_thread::get_id(), caller);
  auto later = block_on(rx.async_receive(asio::use_awaitable));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, std::optional<bool>(true));
}

TEST(GlobalRuntime, SixtyFourThreadsBlockAtOnce) {
  ASSERT_TRUE(initialize_runtime());
  constexpr int kThreads = 64;
  std::atomic<int> inside{0};
  std::promise<void> all_inside;
  std::vector<util::async::OneshotSender<int>> release;
  std::vector<std::thread> threads;
  std::vector<int> got(kThreads, -1);
  for (int i = 0; i < kThreads; ++i) {
    auto [tx, receiver] = util::async::oneshot<int>();
    release.push_back(std::move(tx));
    threads.emplace_back([&, i, rx = std::move(receiver)]() mutable {
      auto r = block_on([](util::async::OneshotReceiver<int>& in, std::atomic<int>& n,
                           std::promise<void>& all) -> asio::awaitable<int> {
        if (n.fetch_add(1) + 1 == kThreads) all.set_value();
        auto v = co_await in.async_receive(asio::use_awaitable);
        co_return v.value_or(-2);
      }(rx, inside, all_inside));
      got[i] = r.value_or(-3);
    });
  }
  auto f = all_inside.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);  // all 64 were blocked at once
  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(release[i].send(i));
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], i);
}

// Every step a worker hands back wakes the waiting thread, however it races with the thread going
// to sleep: threads that each hop to a worker and back many times in a row all finish (a lost
// wake-up would leave one asleep for good).
TEST(GlobalRuntime, EveryHandBackWakesTheWaitingThread) {
  ASSERT_TRUE(initialize_runtime());
  constexpr int kThreads = 4;
  constexpr int kWaits = 2000;
  std::vector<std::thread> threads;
  std::vector<int> done(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&done, t] {
      for (int i = 0; i < kWaits; ++i) {
        auto r = block_on([]() -> asio::awaitable<int> {
          // The wait's executor belongs to RUNTIME's context, whose workers run what is posted there.
          auto& runtime = static_cast<asio::io_context&>(
              asio::query(co_await asio::this_coro::executor, asio::execution::context));
          co_await asio::post(runtime, asio::use_awaitable);  // through a worker
          co_await asio::post(runtime, asio::use_awaitable);  // and again, straight after
          co_return 1;
        }());
        if (!r || *r != 1) return;
        ++done[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(done[t], kWaits);
}

// RUNTIME's workers, one per available CPU. CTest runs this again under `taskset -c 0,1` with
// ORV_EXPECT_WORKERS=2.
TEST(GlobalRuntime, WorkerCountFollowsTheAffinityMask) {
  if (runtime_initialized()) GTEST_SKIP() << "needs a process without a runtime";
  const char* expect = std::getenv("ORV_EXPECT_WORKERS");
  size_t expected = expect != nullptr ? std::strtoul(expect, nullptr, 10) : affinity_cpu_count();
  expected = std::min(expected, cgroup_cpu_limit().value_or(SIZE_MAX));
  const size_t before = named_workers();
  ASSERT_TRUE(initialize_runtime());
  for (int i = 0; i < 20000 && named_workers() < before + expected; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(named_workers() - before, expected);
}

}  // namespace
}  // namespace orvelant::sdk
