// Choosing one HSM connection for a request.
//
// The default balancer weighs every candidate and takes the heaviest. A weight is the sum of two
// factors of 0..100 each: the share of the cluster's outstanding requests that the connection
// does not carry, and its ratio of successes to all outcomes in the last 10 seconds. Candidates
// are shuffled first, so that equal weights are chosen at random. An unhealthy connection, or one
// whose metrics cannot be read, weighs 0.
//
// The balancer is written over the connection type `Conn`, used through std::shared_ptr<Conn>:
//   conn.is_healthy()               -> bool
//   conn.get_metrics()              -> std::expected<M, E>, M a metrics object or a pointer to one
//   conn.display()                  -> "host:port"
//   conn.debug()                    -> the connection's debug form
// and of the metrics: pending_request_count(), expire_operation_metrics(instant),
// success_count(), error_count(). Each of these may return its value or an awaitable of it.
#pragma once

#include <fmt/format.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvelant/util/async/join.h"
#include "orvelant/util/log.h"

namespace orvelant::cluster {

inline constexpr std::string_view kLoadBalancerTarget =
    "orvelant_provider::zeph1::connection::load_balancer";
inline constexpr std::string_view kWeightingTarget =
    "orvelant_provider::zeph1::connection::weighting";

using MonotonicClock = std::chrono::steady_clock;

namespace detail {

template <typename T>
struct is_awaitable : std::false_type {};
template <typename T>
struct is_awaitable<asio::awaitable<T>> : std::true_type {};

// The value of `x`, awaited when it is an awaitable.
template <typename T>
asio::awaitable<T> settle(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}
template <typename T>
  requires(!is_awaitable<std::remove_cvref_t<T>>::value)
asio::awaitable<std::remove_cvref_t<T>> settle(T&& v) {
  co_return std::forward<T>(v);
}

// The metrics object behind a metrics value or a pointer to one.
template <typename M>
auto& metrics_ref(M& m) {
  if constexpr (requires { *m; m.operator->(); } || std::is_pointer_v<M>) {
    return *m;
  } else {
    return m;
  }
}

// A uniformly random generator per thread.
std::mt19937_64& thread_rng();

}  // namespace detail

// The instant before which metrics data points no longer count: now minus `window`, or now minus
// 10 s when the window reaches before the clock's origin, or the origin itself when even that
// does (only in the first 10 s after the clock started).
MonotonicClock::time_point expire_before_instant(MonotonicClock::time_point now,
                                                 MonotonicClock::duration window);

// Shuffles uniformly: for i from the last index down to 1, swap i with a uniform j in [0, i].
template <typename T>
void shuffle_candidates(std::vector<T>& v) {
  auto& rng = detail::thread_rng();
  for (size_t i = v.size(); i > 1; --i) {
    std::uniform_int_distribution<size_t> pick(0, i - 1);
    const size_t j = pick(rng);
    if (j != i - 1) std::swap(v[i - 1], v[j]);
  }
}

// The weighing of one connection.
template <typename Conn>
class GetConnectionWeight {
 public:
  virtual ~GetConnectionWeight() = default;
  virtual asio::awaitable<uint64_t> get_connection_weight(std::shared_ptr<Conn> connection,
                                                          uint64_t total_pending_requests,
                                                          uint64_t pending_requests) const = 0;
  virtual std::string debug() const = 0;
};

template <typename Conn>
class DefaultWeightProvider final : public GetConnectionWeight<Conn> {
 public:
  static constexpr uint64_t kMaxWeightFactor = 100;
  static constexpr uint64_t kMinWeightFactor = 0;

  asio::awaitable<uint64_t> get_connection_weight(std::shared_ptr<Conn> connection,
                                                  uint64_t total_pending_requests,
                                                  uint64_t pending_requests) const override {
    ORV_TRACE(kWeightingTarget, "total_pending_requests:pending_requests {}:{}",
              total_pending_requests, pending_requests);
    if (!co_await detail::settle(connection->is_healthy())) co_return min_weight_factor_;
    auto metrics = co_await detail::settle(connection->get_metrics());
    if (!metrics) {
      ORV_ERROR(kWeightingTarget, "Error when getting weight. Error: {}", metrics.error().display());
      co_return min_weight_factor_;
    }
    auto& m = detail::metrics_ref(*metrics);
    ORV_TRACE(kWeightingTarget, "Weighting connection: {}", connection->display());
    uint64_t pending_factor = max_weight_factor_;
    if (total_pending_requests != 0) {
      const uint64_t others =
          pending_requests > total_pending_requests ? 0 : total_pending_requests - pending_requests;
      pending_factor = others * max_weight_factor_ / total_pending_requests;
    }
    ORV_TRACE(kWeightingTarget, "Pending requests weight-factor: {}", pending_factor);
    const uint64_t successes = static_cast<uint64_t>(co_await detail::settle(m.success_count()));
    ORV_TRACE(kWeightingTarget, "success_count {}", successes);
    const uint64_t errors = static_cast<uint64_t>(co_await detail::settle(m.error_count()));
    ORV_TRACE(kWeightingTarget, "error_count {}", errors);
    uint64_t ratio_factor = max_weight_factor_;
    if (successes + errors != 0) ratio_factor = successes * max_weight_factor_ / (successes + errors);
    ORV_TRACE(kWeightingTarget, "Success ratio weight-factor: {}", ratio_factor);
    co_return pending_factor + ratio_factor;
  }

  std::string debug() const override {
    return fmt::format("DefaultWeightProvider {{ max_weight_factor: {}, min_weight_factor: {} }}",
                       max_weight_factor_, min_weight_factor_);
  }

 private:
  uint64_t max_weight_factor_ = kMaxWeightFactor;
  uint64_t min_weight_factor_ = kMinWeightFactor;
};

// The choice among candidates.
template <typename Conn>
class GetConnection {
 public:
  virtual ~GetConnection() = default;
  // One of the candidates, or nothing.
  virtual asio::awaitable<std::shared_ptr<Conn>> get_connection(
      std::vector<std::shared_ptr<Conn>> candidates) const = 0;
  virtual std::string debug() const = 0;
};

template <typename Conn>
class DefaultLoadBalancer final : public GetConnection<Conn> {
 public:
  static constexpr std::chrono::seconds kDataFreshnessWindow{10};

  DefaultLoadBalancer() : weight_provider_(std::make_unique<DefaultWeightProvider<Conn>>()) {}

  asio::awaitable<std::shared_ptr<Conn>> get_connection(
      std::vector<std::shared_ptr<Conn>> candidates) const override {
    if (candidates.empty()) {
      ORV_DEBUG(kLoadBalancerTarget, "No connections to choose from during balancing");
      co_return nullptr;
    }
    const auto now = MonotonicClock::now();
    if (now.time_since_epoch() < data_freshness_window_) {
      ORV_WARN(kLoadBalancerTarget,
               "The data freshness window was set to before the Linux Epoch, falling back to "
               "default");
    }
    const auto expire_before = expire_before_instant(now, data_freshness_window_);
    ORV_TRACE(kLoadBalancerTarget, "Operation metrics expire-before time: Instant {{ {} ns }}",
              expire_before.time_since_epoch().count());
    shuffle_candidates(candidates);

    // The reads and weighings are of values the connections keep (nothing is asked of an HSM):
    // awaited one after the other, with no task per candidate.
    std::vector<Pending> pending;
    pending.reserve(candidates.size());
    for (auto& c : candidates) {
      auto p = co_await read_pending(std::move(c), expire_before);
      if (p.connection) pending.push_back(std::move(p));
    }
    uint64_t total = 0;
    for (const auto& p : pending) total += p.pending;
    ORV_TRACE(kLoadBalancerTarget, "Total pending requests: {}", total);

    std::vector<uint64_t> weights;
    weights.reserve(pending.size());
    for (const auto& p : pending) weights.push_back(co_await weigh(p, total));

    std::shared_ptr<Conn> best;
    uint64_t best_weight = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (!best || weights[i] >= best_weight) {
        best = pending[i].connection;
        best_weight = weights[i];
      }
    }
    if (best) {
      ORV_DEBUG(kLoadBalancerTarget, "Best connection: {}", best->display());
    } else {
      ORV_DEBUG(kLoadBalancerTarget, "Best connection: none selected");
    }
    co_return best;
  }

  std::string debug() const override {
    return fmt::format(
        "DefaultLoadBalancer {{ data_freshness_window: {}s, weight_provider: {} }}",
        std::chrono::duration_cast<std::chrono::seconds>(data_freshness_window_).count(),
        weight_provider_->debug());
  }

 private:
  struct Pending {
    std::shared_ptr<Conn> connection;  // empty: the metrics could not be read
    uint64_t pending = 0;
  };

  static asio::awaitable<Pending> read_pending(std::shared_ptr<Conn> c,
                                               MonotonicClock::time_point expire_before) {
    auto metrics = co_await detail::settle(c->get_metrics());
    if (!metrics) co_return Pending{};
    auto& m = detail::metrics_ref(*metrics);
    if constexpr (std::is_void_v<decltype(m.expire_operation_metrics(expire_before))>) {
      m.expire_operation_metrics(expire_before);
    } else {
      co_await detail::settle(m.expire_operation_metrics(expire_before));
    }
    const auto n = static_cast<uint64_t>(co_await detail::settle(m.pending_request_count()));
    co_return Pending{std::move(c), n};
  }

  asio::awaitable<uint64_t> weigh(Pending p, uint64_t total) const {
    auto c = std::move(p.connection);
    const uint64_t w = co_await weight_provider_->get_connection_weight(c, total, p.pending);
    ORV_TRACE(kLoadBalancerTarget, "Connection {} has weight {}", c->debug(), w);
    co_return w;
  }

  MonotonicClock::duration data_freshness_window_ = kDataFreshnessWindow;
  std::unique_ptr<GetConnectionWeight<Conn>> weight_provider_;
};

}  // namespace orvelant::cluster
