// The choice of HSM connections for keys, over a fake provider connection whose HSM connections
// are never connected: identity is host and port, node ids come from the HSM records.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "log_capture.h"
#include "orvelant/cluster/config.h"
#include "orvelant/cluster/hsm_info.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/session/connection_choice.h"

namespace orvelant::session {
namespace {

using cluster::ProviderSessionId;
using util::async::testing::Pool;

HsmConnectionPtr hsm(const std::string& host, std::optional<uint32_t> node_id) {
  return connection::HsmConnection::create(cluster::AuthenticationData{}, cluster::NetworkData{},
                                           core::SdkVersion{}, nullptr,
                                           cluster::HsmInfo(host, 2223, std::nullopt, node_id, true),
                                           cluster::OperationConfiguration::zeph1_default());
}

// A provider connection with a fixed list of usable HSM connections; its load balancer takes the
// first candidate and records what it was offered.
class FakeRegistry : public cluster::SessionRegistry {
 public:
  asio::awaitable<void> remove_provider_session(const VorlinSession&) override { co_return; }
  asio::awaitable<std::vector<HsmConnectionPtr>> get_hsm_connections() override { co_return usable; }
  asio::awaitable<HsmConnectionPtr> get_hsm_connection(std::vector<HsmConnectionPtr> candidates) override {
    offered = candidates;
    co_return candidates.empty() ? nullptr : candidates.front();
  }
  asio::awaitable<std::optional<core::Role>> logged_in_role() override { co_return std::nullopt; }

  std::vector<HsmConnectionPtr> usable;
  std::vector<HsmConnectionPtr> offered;
};

struct Cluster {
  // A, B, C: nodes 0, 1, 2; A2 another connection object to A's host and port; N an HSM whose
  // node id is not known; old_a a connection to A's HSM that the pool no longer holds.
  HsmConnectionPtr a = hsm("10.0.0.1", 0), b = hsm("10.0.0.2", 1), c = hsm("10.0.0.3", 2),
                   a2 = hsm("10.0.0.1", 0), n = hsm("10.0.0.4", std::nullopt),
                   old_a = hsm("10.0.0.1", 0);
  std::string name(const HsmConnectionPtr& p) const {
    const std::map<const connection::HsmConnection*, std::string> names = {
        {a.get(), "A"}, {b.get(), "B"}, {c.get(), "C"}, {a2.get(), "A2"}, {n.get(), "N"}, {old_a.get(), "oldA"}};
    auto it = names.find(p.get());
    return it == names.end() ? "?" : it->second;
  }
};

template <typename T>
std::string outcome(const Cluster& cl, const std::expected<T, GetHsmConnectionError>& r) {
  if (!r) return r.error().debug();
  if constexpr (std::is_same_v<T, HsmConnectionPtr>) {
    return cl.name(*r);
  } else {
    std::string out = "[";
    for (const auto& p : *r) out += (out.size() > 1 ? " " : "") + cl.name(p);
    return out + "]";
  }
}

keys::HsmKey persistent(std::vector<uint32_t> nodes) {
  return keys::HsmKey(std::make_shared<keys::PersistentHsmKey>(0x1234, std::move(nodes)));
}
keys::HsmKey ephemeral(std::optional<keys::HsmConnectionRef> where) {
  return keys::HsmKey(std::make_shared<keys::EphemeralHsmKey>(0x21234, std::move(where)));
}

TEST(ConnectionChoiceTest, ChoiceTable) {
  Pool pool(2);
  Cluster cl;
  std::weak_ptr<connection::HsmConnection> gone = hsm("10.0.0.9", 9);  // released at once
  using Run = std::function<std::string(const std::shared_ptr<VorlinSession>&)>;
  auto list_for = [&](keys::HsmKey k) -> Run {
    return [&, k](const auto& s) {
      if (auto e = k.ephemeral()) return outcome(cl, pool.run(get_hsm_connections_for_ephemeral_key(s, e)));
      auto p = k.persistent();
      return outcome(cl, pool.run(get_hsm_connections_for_persistent_key(s, std::move(p))));
    };
  };
  auto one_for = [&](keys::HsmKey k) -> Run {
    return [&, k](const auto& s) { return outcome(cl, pool.run(get_hsm_connection_for_key(s, k))); };
  };
  auto one_for_both = [&](keys::HsmKey k1, keys::HsmKey k2) -> Run {
    return [&, k1, k2](const auto& s) { return outcome(cl, pool.run(get_hsm_connection_for_keys(s, k1, k2))); };
  };
  struct Case {
    std::string name;
    std::vector<HsmConnectionPtr> usable;
    bool provider_gone;
    Run run;
    std::string want;
    std::string offered;  // what the load balancer was offered ("" when it was not asked)
  };
  const std::vector<HsmConnectionPtr> abc = {cl.a, cl.b, cl.c};
  const std::vector<Case> cases = {
      // A token key on two of three HSMs: those two, in pool order; the balancer chooses among them.
      {"persistent on B, C: list", abc, false, list_for(persistent({1, 2})), "[B C]", ""},
      {"persistent on B, C: one", abc, false, one_for(persistent({1, 2})), "B", "[B C]"},
      {"persistent with an unknown node id in the pool", {cl.n, cl.c}, false, list_for(persistent({2})), "[C]", ""},
      // Every HSM down: an empty list, no single choice, no pair.
      {"all down: list", {}, false, list_for(persistent({1, 2})), "[]", ""},
      {"all down: one", {}, false, one_for(persistent({1, 2})), "HsmDisconnected", "[]"},
      {"all down: two keys", {}, false, one_for_both(persistent({1, 2}), persistent({0, 1})), "NoMatchingHsmFound", ""},
      {"persistent only on down HSMs", {cl.a}, false, one_for(persistent({1, 2})), "HsmDisconnected", "[]"},
      // A session key is found on a new connection object to its HSM's host and port.
      {"ephemeral on a replaced connection: list", abc, false, list_for(ephemeral(cl.old_a)), "[A]", ""},
      {"ephemeral on a replaced connection: one", abc, false, one_for(ephemeral(cl.old_a)), "A", ""},
      {"ephemeral without a connection", abc, false, one_for(ephemeral(std::nullopt)), "NoMatchingHsmFound", ""},
      {"ephemeral whose connection is gone", abc, false, one_for(ephemeral(gone)), "ProviderDisconnected", ""},
      {"ephemeral whose HSM is down", {cl.b, cl.c}, false, one_for(ephemeral(cl.a)), "HsmDisconnected", ""},
      // Two usable connections to the key's host and port: the last one.
      {"two equal connections", {cl.a, cl.b, cl.a2}, false, one_for(ephemeral(cl.a)), "A2", ""},
      // Wrapping: an ephemeral key on A with a token key on A and B chooses A; on B alone, nothing.
      {"pair sharing A", abc, false, one_for_both(ephemeral(cl.a), persistent({0, 1})), "A", "[A]"},
      {"pair sharing nothing", abc, false, one_for_both(ephemeral(cl.a), persistent({1})), "NoMatchingHsmFound", ""},
      {"pair of token keys", abc, false, one_for_both(persistent({0, 2}), persistent({1, 2})), "C", "[C]"},
      // The provider connection is gone.
      {"provider gone: persistent list", abc, true, list_for(persistent({1})), "ProviderDisconnected", ""},
      {"provider gone: persistent one", abc, true, one_for(persistent({1})), "ProviderDisconnected", ""},
      {"provider gone: ephemeral", abc, true, one_for(ephemeral(cl.a)), "ProviderDisconnected", ""},
      {"provider gone: two keys", abc, true, one_for_both(ephemeral(cl.a), persistent({0})), "ProviderDisconnected", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = std::make_shared<FakeRegistry>();
    registry->usable = c.usable;
    auto session = make_vorlin_session(core::SessionType::ReadWrite,
                                       std::make_unique<VorlinSessionInternal>(registry, ProviderSessionId{1}));
    if (c.provider_gone) registry.reset();
    testing::LogCapture logs;
    EXPECT_EQ(c.run(session), c.want);
    if (registry) {
      std::string offered;
      if (!c.offered.empty()) offered = outcome(cl, std::expected<std::vector<HsmConnectionPtr>, GetHsmConnectionError>(registry->offered));
      EXPECT_EQ(offered, c.offered);
    }
    const auto warnings = logs.messages(util::log::Level::Warn);
    const bool ux000 = std::count(warnings.begin(), warnings.end(),
                                  "UX000: Unexpectedly found more than one hsm_connection") == 1;
    EXPECT_EQ(ux000, c.name == "two equal connections");
    const auto errors = logs.messages(util::log::Level::Error);
    const bool none_found = std::count(errors.begin(), errors.end(), "No Hsm Connections found") == 1;
    EXPECT_EQ(none_found, c.name == "ephemeral whose HSM is down");
  }
}

// The key records' text forms and the node-id set, which only grows.
TEST(ConnectionChoiceTest, KeyRecords) {
  Pool pool(2);
  auto token = std::make_shared<keys::PersistentHsmKey>(42, std::vector<uint32_t>{2, 0});
  EXPECT_TRUE(token->add_available_node(1));
  EXPECT_FALSE(token->add_available_node(2));
  EXPECT_EQ(token->available_nodes(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(keys::HsmKey(token).debug(), "Persistent(PersistentHsmKey { hsm_handle: 42, available_nodes: [0, 1, 2] })");
  auto conn = hsm("10.0.0.1", 0);
  auto session_key = std::make_shared<keys::EphemeralHsmKey>(0x20001, conn);
  EXPECT_EQ(keys::HsmKey(session_key).debug(),
            "Ephemeral(EphemeralHsmKey { hsm_handle: 131073, hsm_connection: Some((Weak)) })");
  EXPECT_EQ(keys::EphemeralHsmKey(7, std::nullopt).debug(), "EphemeralHsmKey { hsm_handle: 7, hsm_connection: None }");
  auto where = pool.run(session_key->hsm_connection());
  ASSERT_TRUE(where);
  EXPECT_EQ(where->lock(), conn);
  EXPECT_EQ(keys::HsmKey(session_key).hsm_handle(), 0x20001u);
  EXPECT_EQ(keys::HsmKey(token).persistent(), token);
  EXPECT_EQ(keys::HsmKey(token).ephemeral(), nullptr);
}

}  // namespace
}  // namespace orvelant::session
