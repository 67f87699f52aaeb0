// A computation that runs at most once across several stages of one operation.
//
// The first caller of try_get_output() runs the computation to completion (holding an async lock
// while it runs) and receives its output; callers that arrive meanwhile wait for the lock, and
// they and every later caller receive std::nullopt. If the first caller is abandoned (cancelled)
// before the computation completes, the computation is destroyed with it and nobody ever
// receives an output.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <utility>

#include "orvelant/util/async/mutex.h"

namespace orvelant::util::async {

template <typename T>
class SharableMaybeDone {
 public:
  explicit SharableMaybeDone(asio::awaitable<T> computation) : slot_(std::move(computation)) {}
  SharableMaybeDone(const SharableMaybeDone&) = delete;
  SharableMaybeDone& operator=(const SharableMaybeDone&) = delete;

  asio::awaitable<std::optional<T>> try_get_output() {
    auto guard = co_await lock_.async_lock(asio::use_awaitable);
    if (!slot_) co_return std::nullopt;
    asio::awaitable<T> computation = std::move(*slot_);
    slot_.reset();
    co_return co_await std::move(computation);
  }

 private:
  AsyncMutex lock_;
  std::optional<asio::awaitable<T>> slot_;  // guarded by lock_
};

}  // namespace orvelant::util::async
