// The load balancer over fake connections: weights, freshness of the figures, the random choice
// among equal weights, and the cases where nothing can be chosen.
#include <gtest/gtest.h>

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "log_capture.h"
#include "orvelant/cluster/load_balancer.h"
#include "orvelant/core/common_errors.h"

namespace orvelant::cluster {
namespace {

using Clock = MonotonicClock;
using util::async::testing::Pool;

// Stands in for the metrics of a real connection by offering the calls the balancer makes. Expiry
// removes entries strictly older than the limit, so one logged exactly at the limit stays.
struct FakeMetrics {
  uint64_t pending = 0;
  std::vector<Clock::time_point> successes, errors;
  uint64_t pending_request_count() const { return pending; }
  void expire_operation_metrics(Clock::time_point before) {
    std::erase_if(successes, [&](auto t) { return t < before; });
    std::erase_if(errors, [&](auto t) { return t < before; });
  }
  size_t success_count() const { return successes.size(); }
  size_t error_count() const { return errors.size(); }
};

// A connection whose health, connection state and figures a test sets directly. The metrics are
// shared, so a test can see what the balancer expired in them.
struct FakeConn {
  std::string name;
  bool healthy = true;
  bool connected = true;
  std::shared_ptr<FakeMetrics> metrics = std::make_shared<FakeMetrics>();

  asio::awaitable<bool> is_healthy() const { co_return healthy; }
  std::expected<std::shared_ptr<FakeMetrics>, core::CommonDeviceError> get_metrics() const {
    if (!connected) {
      return std::unexpected(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
    }
    return metrics;
  }
  std::string display() const { return name + ":2223"; }
  std::string debug() const { return "FakeConn { " + name + " }"; }
};

using Conns = std::vector<std::shared_ptr<FakeConn>>;

// Gives all successes and errors one and the same timestamp, age before now. With the default age
// they are fresh.
std::shared_ptr<FakeConn> conn(std::string name, uint64_t pending = 0, int successes = 0,
                               int errors = 0, Clock::duration age = {}) {
  auto c = std::make_shared<FakeConn>();
  c->name = std::move(name);
  c->metrics->pending = pending;
  const auto at = Clock::now() - age;
  c->metrics->successes.assign(successes, at);
  c->metrics->errors.assign(errors, at);
  return c;
}

class LoadBalancerTest : public ::testing::Test {
 protected:
  // Runs the coroutine on the pool and hands back its result, so the tests can read as plain
  // sequential code.
  std::shared_ptr<FakeConn> choose(Conns candidates) {
    return pool_.run(balancer_.get_connection(std::move(candidates)));
  }
  uint64_t weight(std::shared_ptr<FakeConn> c, uint64_t total, uint64_t pending) {
    return pool_.run(weights_.get_connection_weight(std::move(c), total, pending));
  }
  Pool pool_{2};
  DefaultLoadBalancer<FakeConn> balancer_;
  DefaultWeightProvider<FakeConn> weights_;
};

// A weight is the sum of two parts of up to 100 each: the share of the cluster's pending requests
// that is not on this connection, and the success ratio in percent. A connection without any
// results gets the full 100 for the second part.
TEST_F(LoadBalancerTest, WeightsFollowPendingShareAndSuccessRatio) {
  auto a = conn("a", 3, 9, 1);
  auto b = conn("b", 1);
  EXPECT_EQ(weight(a, 4, 3), 115u);  // 25 + 90
  EXPECT_EQ(weight(b, 4, 1), 175u);  // 75 + 100
  // Repeated because equal weights are settled at random; a clear winner has to be chosen each
  // time.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(choose({a, b}), b);

  auto idle = conn("idle");
  // With a total of 0 there is no share to work out, and the first part counts as a full 100.
  EXPECT_EQ(weight(idle, 0, 0), 200u);
  auto sick = conn("sick");
  sick->healthy = false;
  EXPECT_EQ(weight(sick, 0, 0), 0u);
  // All the cluster's load and only failures: as light as an unhealthy connection.
  EXPECT_EQ(weight(conn("busy", 5, 0, 3), 5, 5), 0u);
  // More pending than the total (a reading taken at another moment) counts as none left over.
  EXPECT_EQ(weight(conn("odd", 7), 4, 7), 100u);

  testing::LogCapture logs;
  auto gone = conn("gone");
  gone->connected = false;
  // Failing to get the metrics gives weight 0 and one error log line, not an exception.
  EXPECT_EQ(weight(gone, 0, 0), 0u);
  EXPECT_EQ(logs.messages(util::log::Level::Error),
            std::vector<std::string>{"Error when getting weight. Error: Communication with the "
                                     "device was lost during the execution of the function."});
}

TEST_F(LoadBalancerTest, FiguresOlderThanTheWindowDoNotCount) {
  // The figures are 11 seconds old and the default window is 10. If they still counted, stale
  // would weigh 100 + 0 and lose to fresh with 150; once expired it weighs 200 and wins.
  auto stale = conn("stale", 0, 0, 4, std::chrono::seconds(11));
  auto fresh = conn("fresh", 0, 1, 1);  // 100 + 50
  for (int i = 0; i < 30; ++i) ASSERT_EQ(choose({stale, fresh}), stale);
  EXPECT_EQ(stale->metrics->error_count(), 0u);  // expired by the choice
  EXPECT_EQ(fresh->metrics->error_count(), 1u);
}

TEST_F(LoadBalancerTest, ChoosesWhatItCan) {
  // The messages checked below are captured from Debug level upwards.
  testing::LogCapture logs(util::log::Level::Debug);
  EXPECT_EQ(choose({}), nullptr);
  EXPECT_NE(logs.all().find("No connections to choose from during balancing"), std::string::npos);

  auto sick = conn("sick", 3, 0, 9);
  sick->healthy = false;
  EXPECT_EQ(choose({sick}), sick);  // a single candidate, whatever its weight
  EXPECT_NE(logs.all().find("Best connection: sick:2223"), std::string::npos);

  auto a = conn("a");
  auto b = conn("b");
  a->connected = b->connected = false;
  // Cleared so that the search below cannot be satisfied by a line from an earlier choice.
  logs.clear();
  EXPECT_EQ(choose({a, b}), nullptr);
  EXPECT_NE(logs.all().find("Best connection: none selected"), std::string::npos);
  // An unconnected candidate is dropped, the other one taken.
  auto c = conn("c");
  c->healthy = false;
  // Both c and a have weight 0, but for different reasons: an unhealthy connection can still be
  // chosen, an unconnected one is out.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(choose({a, c}), c);
}

TEST_F(LoadBalancerTest, EqualWeightsAreChosenEvenly) {
  auto a = conn("a");
  auto b = conn("b");
  int a_count = 0;
  constexpr int kCalls = 2000;
  for (int i = 0; i < kCalls; ++i) {
    auto c = choose({a, b});
    ASSERT_TRUE(c == a || c == b);
    if (c == a) ++a_count;
  }
  // A fair choice gives about 1000 of 2000 with a standard deviation near 22, so limits of 800 and
  // 1200 practically never fail by chance.
  EXPECT_GE(a_count, kCalls * 40 / 100);
  EXPECT_LE(a_count, kCalls * 60 / 100);
}

TEST(ShuffleTest, EveryOrderIsReached) {
  std::map<std::vector<int>, int> seen;
  for (int i = 0; i < 3000; ++i) {
    std::vector<int> v{0, 1, 2};
    shuffle_candidates(v);
    ++seen[v];
  }
  // Three items have six orders. Each is expected about 500 times in 3000 runs, with a deviation
  // near 20, so the limit of 300 below leaves ample room.
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& [order, n] : seen) EXPECT_GT(n, 300) << order[0] << order[1] << order[2];
}

TEST(ExpireBeforeTest, FallsBackNearTheClockOrigin) {
  using std::chrono::seconds;
  const Clock::time_point origin{};
  // The plain case: 100 - 10 = 90.
  EXPECT_EQ(expire_before_instant(origin + seconds(100), seconds(10)), origin + seconds(90));
  // Twenty seconds cannot be taken from 15, so the result is only 10 seconds back, at 5. In the
  // next case even 10 do not fit into 3, and the origin is returned.
  EXPECT_EQ(expire_before_instant(origin + seconds(15), seconds(20)), origin + seconds(5));
  EXPECT_EQ(expire_before_instant(origin + seconds(3), seconds(10)), origin);
}

TEST(LoadBalancerDebugTest, NamesItsSettings) {
  // The 10-second window named here is the one the stale figures above are measured against.
  EXPECT_EQ(DefaultLoadBalancer<FakeConn>().debug(),
            "DefaultLoadBalancer { data_freshness_window: 10s, weight_provider: "
            "DefaultWeightProvider { max_weight_factor: 100, min_weight_factor: 0 } }");
}

}  // namespace
}  // namespace orvelant::cluster
