// join_all: runs a vector of awaitables concurrently on the caller's executor and returns their
// outputs in the vector's order once every one has finished. A single awaitable is awaited in
// place.
//
// If one throws, the others still run to their end and the first exception (in vector order)
// is rethrown. If the joining task is cancelled, every child is cancelled and join_all returns
// (rethrowing operation_aborted) only after all of them have ended, so children may borrow from
// the caller's frame.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvelant/util/async/notifier.h"

namespace orvelant::util::async {

namespace detail {

template <typename T>
struct JoinState {
  explicit JoinState(size_t n) : results(n), errors(n), signals(n), remaining(n) {}
  using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  std::vector<Slot> results;
  std::vector<std::exception_ptr> errors;
  std::vector<asio::cancellation_signal> signals;
  std::atomic<size_t> remaining;
  Notifier done;

  void one_done() {
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) done.notify_one();
  }
};

template <typename T>
asio::awaitable<void> run_all(std::shared_ptr<JoinState<T>> st,
                              std::vector<asio::awaitable<T>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto slot = st->signals[i].slot();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(ex, std::move(tasks[i]),
                     asio::bind_cancellation_slot(slot, [st, i](std::exception_ptr e) {
                       st->errors[i] = e;
                       st->one_done();
                     }));
    } else {
      asio::co_spawn(ex, std::move(tasks[i]),
                     asio::bind_cancellation_slot(slot, [st, i](std::exception_ptr e, T v) {
                       if (e) {
                         st->errors[i] = e;
                       } else {
                         st->results[i].emplace(std::move(v));
                       }
                       st->one_done();
                     }));
    }
  }
  std::error_code ec;
  co_await st->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return;
  // Cancelled: cancel every child and wait for all of them, ignoring further cancellation.
  for (auto& sig : st->signals) sig.emit(asio::cancellation_type::terminal);
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type_t) { return asio::cancellation_type::none; });
  std::error_code ignored;
  while (st->remaining.load(std::memory_order_acquire) != 0) {
    co_await st->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  throw std::system_error(ec);
}

template <typename T>
void rethrow_first(const JoinState<T>& st) {
  for (const auto& e : st.errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace detail

template <typename T>
asio::awaitable<std::vector<T>> join_all(std::vector<asio::awaitable<T>> tasks) {
  if (tasks.size() == 1) {
    // Nothing runs beside it: awaited in place, with no task of its own.
    std::vector<T> out;
    out.push_back(co_await std::move(tasks.front()));
    co_return out;
  }
  auto st = std::make_shared<detail::JoinState<T>>(tasks.size());
  if (!tasks.empty()) co_await detail::run_all<T>(st, std::move(tasks));
  detail::rethrow_first(*st);
  std::vector<T> out;
  out.reserve(st->results.size());
  for (auto& r : st->results) out.push_back(std::move(*r));
  co_return out;
}

inline asio::awaitable<void> join_all(std::vector<asio::awaitable<void>> tasks) {
  if (tasks.size() == 1) {
    co_await std::move(tasks.front());
    co_return;
  }
  auto st = std::make_shared<detail::JoinState<void>>(tasks.size());
  if (!tasks.empty()) co_await detail::run_all<void>(st, std::move(tasks));
  detail::rethrow_first(*st);
}

}  // namespace orvelant::util::async
