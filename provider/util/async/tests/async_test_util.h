// Helpers for tests of the asynchronous base: a pool of threads running one io_context, and a
// bounded blocking run of an awaitable on a strand of it.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <type_traits>
#include <thread>
#include <vector>

#include "orv/child_process.h"

namespace orvelant::util::async::testing {

// Everything a test waits for must arrive well within this bound.
inline constexpr std::chrono::seconds kTestWait{60};

class Pool {
 public:
  explicit Pool(size_t threads) : guard_(ctx_.get_executor()) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Pool() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  asio::io_context& ctx() { return ctx_; }
  asio::any_io_executor strand() { return asio::make_strand(ctx_); }

  // Runs `a` on a new strand and waits for its result (bounded: a hang fails the test run).
  template <typename T>
  T run(asio::awaitable<T> a) {
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
      auto f = asio::co_spawn(strand(), std::move(a), asio::use_future);
      wait_or_die(f);
      return f.get();
    } else {
      // co_spawn's future needs a default value; hand the result over through a promise.
      auto done = std::make_shared<std::promise<T>>();
      auto f = done->get_future();
      asio::co_spawn(strand(), deliver(std::move(a), done), asio::detached);
      wait_or_die(f);
      return f.get();
    }
  }

  template <typename F>
  static void wait_or_die(F& f) {
    if (f.wait_for(kTestWait) != std::future_status::ready) {
      std::fprintf(stderr, "test wait exceeded %lld s\n", static_cast<long long>(kTestWait.count()));
      orv::testing::abort_hung("a test wait did not end");
    }
  }

 private:
  template <typename T>
  static asio::awaitable<void> deliver(asio::awaitable<T> a, std::shared_ptr<std::promise<T>> done) {
    done->set_value(co_await std::move(a));
  }
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The window between granting a waiting operation and its resumption: on one strand, `start`
// starts the operation with the token it is given, `grant` hands it what it waits for (its
// completion is then queued on the strand), and the operation is cancelled before it resumes.
// Returns the error code its handler received.
template <typename Start, typename Grant>
std::error_code cancel_after_grant(Pool& pool, Start start, Grant grant,
                                   asio::cancellation_type_t type = asio::cancellation_type::terminal) {
  auto strand = pool.strand();
  asio::cancellation_signal sig;
  std::promise<std::error_code> done;
  asio::post(strand, [&] {
    start(asio::bind_cancellation_slot(
        sig.slot(), asio::bind_executor(strand, [&done](std::error_code ec, auto&&...) {
          done.set_value(ec);
        })));
    grant();
    sig.emit(type);
  });
  auto f = done.get_future();
  Pool::wait_or_die(f);
  return f.get();
}

// True when `a` completes before a 1 ms time-out. For waits that must not complete (yet): the
// time-out only bounds them, nothing waits for it to pass otherwise.
template <typename T>
asio::awaitable<bool> within_1ms(asio::awaitable<T> a) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  auto r = co_await (std::move(a) || t.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Counts live instances (to see when queued items are destroyed).
struct Counted {
  static inline std::atomic<int> live{0};
  int v = 0;
  explicit Counted(int x = 0) : v(x) { ++live; }
  Counted(const Counted& o) : v(o.v) { ++live; }
  Counted(Counted&& o) noexcept : v(o.v) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
};

}  // namespace orvelant::util::async::testing
