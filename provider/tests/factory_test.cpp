// The provider factory over a stand-in cluster set-up: the shape of `clusters`, the cluster type,
// the order of the results and the per-cluster failures.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <string>

#include "async_test_util.h"
#include "log_capture.h"
#include "orvelant/factory/factory.h"

namespace orvelant::factory {
namespace {

using nlohmann::json;
using util::async::testing::Pool;

struct FakeCluster {
  // Keeps the type word exactly as the builder saw it, so a test can tell whether the factory
  // changed its case on the way.
  std::string type_as_written;
  std::string name;
};

struct BuildErrorKinds {
  static constexpr std::string_view kTypeName = "BuildError";
  enum class Kind : uint8_t { Refused };
  static constexpr Kind kLast = Kind::Refused;
  static constexpr core::KindRow kVariants[] = {core::caller_row("Refused", "refused: {}")};
};
using BuildError = core::ErrorFamily<BuildErrorKinds>;

// Counts builder runs across the worker threads of a pool, hence the atomic. It outlives a single
// test, so a test that relies on the number resets it first.
std::atomic<int> g_started{0};

// Makes a builder steered by the cluster's own JSON: slow waits until expect_started builders have
// begun, fail returns a Refused error carrying the name, and otherwise a FakeCluster comes back.
// The element needs a string under type, since get throws on any other kind of value.
ClusterBuilder<FakeCluster> builder() {
  return [](const json& element, core::SdkVersion, bool management_only)
             -> asio::awaitable<std::expected<std::shared_ptr<FakeCluster>, core::Error>> {
    EXPECT_FALSE(management_only);
    ++g_started;
    const std::string name = element.value("name", "");
    if (element.value("slow", false)) {
      // Every set-up has started before the slow one completes.
      asio::steady_timer t(co_await asio::this_coro::executor);
      // Polls every 2 ms for at most 500 rounds, about one second, so set-ups run one after the
      // other would end in a failed expectation below and not in a hang. Awaiting the timer gives
      // the thread back, which lets other builders start.
      for (int i = 0; i < 500 && g_started.load() < element.value("expect_started", 0); ++i) {
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(g_started.load(), element.value("expect_started", 0));
    }
    if (element.value("fail", false)) co_return std::unexpected(core::Error(BuildError(BuildError::Kind::Refused, {name})));
    co_return std::make_shared<FakeCluster>(FakeCluster{element["type"].get<std::string>(), name});
  };
}

auto run(Pool& pool, const json& clusters) {
  return pool.run(create_provider_connections_from_json<FakeCluster>(clusters, {}, builder()));
}

TEST(FactoryTest, ClustersMustBeAnArray) {
  Pool pool(1);
  testing::LogCapture logs;
  // An object in place of the array fails the whole call, whereas a bad element inside an array
  // fails only its own result.
  const auto r = run(pool, json{{"type", "zeph1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), R"(Expected JsonArray. Found {"type":"zeph1"})");
  EXPECT_EQ(logs.messages(util::log::Level::Error),
            std::vector<std::string>{"clusters must be a json array"});
  // A cluster written without its array keeps its password out of the error.
  const auto object = run(pool, json{{"type", "zeph1"}, {"options", {{"initial_admin_password", "Vx9-initial"}}}});
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().display(),
            R"(Expected JsonArray. Found {"options":{"initial_admin_password":"<redacted>"},"type":"zeph1"})");
  const auto empty = run(pool, json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(FactoryTest, OneResultPerElementInOrder) {
  Pool pool(2);
  g_started = 0;
  // Seven elements go in, but only first, upper and broken reach the builder, which is why
  // expect_started is 3. The other four are refused earlier for a wrong shape, a missing or
  // non-string type, or an unknown type.
  const json clusters = json::array({
      json{{"type", "zeph1"}, {"name", "first"}, {"slow", true}, {"expect_started", 3}},
      "not an object",
      json{{"name", "no type"}},
      json{{"type", 5}},
      json{{"type", "other"}},
      json{{"type", "ZEPH1"}, {"name", "upper"}},
      json{{"type", "zeph1"}, {"name", "broken"}, {"fail", true}},
  });
  const auto r = run(pool, clusters);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 7u);
  ASSERT_TRUE((*r)[0]);
  EXPECT_EQ((*r)[0].value()->name, "first");
  EXPECT_EQ((*r)[1].error().display(), R"(Expected JSON dictionary. Found: String("not an object"))");
  EXPECT_EQ((*r)[2].error().display(),
            R"(Missing cluster type (key:'type') in the cluster configuration: null)");
  EXPECT_EQ((*r)[3].error().display(), "Cluster type (key:'type') is expected to be string in 5");
  EXPECT_EQ((*r)[4].error().display(), "Unknown cluster type 'other'. Supporter cluster types: 'zeph1'");
  ASSERT_TRUE((*r)[5]);  // the factory folds the case; the connection sees the word as written
  EXPECT_EQ((*r)[5].value()->type_as_written, "ZEPH1");
  const auto& broken = (*r)[6].error();
  // The builder's own error arrives wrapped as ClusterProviderError, which passes on its text and
  // cause: Refused with the name broken reads "refused: broken" and stays a caller error.
  EXPECT_EQ(broken.kind(), ProviderInitializationError::Kind::ClusterProviderError);
  EXPECT_EQ(broken.display(), "refused: broken");
  EXPECT_EQ(broken.error_cause(), core::ErrorCause::CallerError);
  EXPECT_EQ(g_started.load(), 3);
}

// The trace record of each cluster's configuration keeps its password options out.
TEST(FactoryTest, TraceOfTheClusterConfigurationHidesPasswords) {
  Pool pool(1);
  testing::LogCapture logs;
  const auto r = run(pool, json::array({json{{"type", "zeph1"}, {"name", "first"},
                                             {"options", {{"initial_admin_password", "Vx9-initial"}}}}}));
  ASSERT_TRUE(r);
  const std::string all = logs.all();
  // Searches for just the start of the password, so a value cut short would fail as well. The next
  // check proves that the configuration was logged at all; without it, an empty log would pass.
  EXPECT_EQ(all.find("Vx9"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("initial_admin_password":"<redacted>")"), std::string::npos) << all;
}

TEST(FactoryTest, TypeWords) {
  EXPECT_EQ(get_cluster_provider_type(json{{"type", "Zeph1"}}).value(), ProviderType::Zeph1);
  EXPECT_EQ(debug(ProviderType::Zeph1), "Zeph1");
  EXPECT_EQ(get_cluster_provider_type(json{{"type", "zeph2"}}).error().display(),
            "Unknown cluster type 'zeph2'. Supporter cluster types: 'zeph1'");
  EXPECT_EQ(get_cluster_provider_type(json{{"type", json::array({1, "a"})}}).error().display(),
            R"(Cluster type (key:'type') is expected to be string in [1,"a"])");
  EXPECT_EQ(json_debug(json{{"a", 1}}), R"(Object {"a":1})");
  EXPECT_EQ(json_debug(json(nullptr)), "Null");
}

}  // namespace
}  // namespace orvelant::factory
