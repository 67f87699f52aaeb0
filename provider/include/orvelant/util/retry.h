// Retrying an asynchronous operation with exponential back-off between attempts.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "orvelant/util/log.h"

namespace orvelant::util::retry {

inline constexpr std::string_view kRetryTarget = "orvelant_utils::retry";
using Duration = std::chrono::nanoseconds;

// base x 2^n (the factor a u32 saturating at 4294967295, also for n >= 32), at most `max`; a
// product that overflows is `max`.
Duration exponential_duration_generator(uint32_t n, Duration base, Duration max);

// Runs `op` up to retries + 1 times. A failure that is not retryable ends at once; the others are
// retried after base, 2 x base, 4 x base, ... (at most `max`), waited on a timer. E has
// display() and retryable().
template <typename T, typename E>
asio::awaitable<std::expected<T, E>> future_exponential_retry(
    std::function<asio::awaitable<std::expected<T, E>>()> op, uint32_t retries, Duration base,
    Duration max, E final_error) {
  const uint32_t attempts = retries + 1;
  for (uint32_t n = 0; n < attempts; ++n) {
    auto r = co_await op();
    if (r) co_return r;
    if (!r.error().retryable()) {
      ORV_ERROR(kRetryTarget, "Received non-retryable error: {}.", r.error().display());
      co_return r;
    }
    if (n >= retries) {
      ORV_ERROR(kRetryTarget, "Operation failed after {} retries with error: {}", retries, r.error().display());
      co_return r;
    }
    ORV_WARN(kRetryTarget, "Receive error: {}. Going to retry.", r.error().display());
    asio::steady_timer t(co_await asio::this_coro::executor, exponential_duration_generator(n, base, max));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return std::unexpected(std::move(final_error));
}

}  // namespace orvelant::util::retry
