// The object search of a provider session on a three-node hsm_sim cluster: pages of 1100 handles,
// keys on several nodes delivered once with the node ids of all of them, failing nodes, the
// certificate short cut, searches by key reference, a receiver that goes away, and an HSM that
// keeps answering the same full page. The simulator's `keys` view is the oracle of what a
// template matches.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "orvelant/session/find_objects.h"
#include "orvelant/session/key_management/key_reference.h"
#include "provider_session_cluster.h"

namespace orvelant::testing {
namespace {

using Level = util::log::Level;
constexpr int kFindPage = 205;
constexpr uint32_t kAttributeValueInvalid = 0xAA, kFunctionFailed = 0xAC;

struct Found {
  std::vector<keys::HsmKey> keys;
  uint64_t estimated = 0;
};

class ProviderFind : public ProviderSessionCluster {
 protected:
  std::expected<core::FindObjectsStreams, core::FindObjectsError> search(std::vector<core::Attribute> attributes) {
    auto builder = rw_->create_find_objects_builder();
    EXPECT_TRUE(builder);
    for (auto& a : attributes) EXPECT_TRUE((*builder)->add_attribute(std::move(a)));
    return pool_.run((*builder)->build_find_objects_stream());
  }
  // Every object of a search that must succeed, and its estimated length.
  Found found(std::vector<core::Attribute> attributes) {
    auto streams = search(std::move(attributes));
    EXPECT_TRUE(streams) << (streams ? "" : streams.error().display());
    if (!streams) return {};
    Found out;
    out.estimated = pool_.run(streams->get_expected_output_length(17, true)).value_or(0);
    for (;;) {
      auto item = pool_.run(streams->receive());
      if (!item) break;  // the end of the stream
      EXPECT_TRUE(*item);
      const auto* key = (**item)->as<keys::HsmKey>();
      EXPECT_NE(key, nullptr);
      if (key != nullptr) out.keys.push_back(*key);
    }
    return out;
  }
  static std::set<uint64_t> handles(const Found& f) {
    std::set<uint64_t> out;
    for (const auto& k : f.keys) out.insert(k.hsm_handle());
    return out;
  }
  // The search index of every page request a node received (the first word of the command).
  std::vector<uint32_t> page_indexes(int node) {
    std::vector<uint32_t> out;
    const json t = sim_->control({{"cmd", "trace"}, {"node", node}, {"opcode", kFindPage}})["trace"];
    for (const auto& e : t) out.push_back(static_cast<uint32_t>(std::stoul(e.value("data", std::string("0")).substr(0, 8), nullptr, 16)));
    return out;
  }
  std::set<uint64_t> keys_view() {
    std::set<uint64_t> out;
    for (int n = 0; n < 3; ++n) {
      for (uint64_t h : node_handles(n)) out.insert(h);
    }
    return out;
  }
};

// 2,500 keys on node 0 take three pages there, exactly 1,100 on node 1 take two (the second one
// empty), node 2 answers one empty page; the stream holds the `keys` view once, and the estimate
// is its size.
TEST_F(ProviderFind, PagesOfEveryNodeMergeIntoTheKeysView) {
  ASSERT_EQ(seed({0}, 2500).size(), 2500u);
  ASSERT_EQ(seed({1}, 1100).size(), 1100u);
  clear_traces();
  const Found f = found({});
  EXPECT_EQ(f.keys.size(), 3600u);
  EXPECT_EQ(handles(f), keys_view());
  EXPECT_EQ(f.estimated, 3600u);
  EXPECT_EQ(page_indexes(0), (std::vector<uint32_t>{0, 1100, 2200}));
  EXPECT_EQ(page_indexes(1), (std::vector<uint32_t>{0, 1100}));
  EXPECT_EQ(page_indexes(2), std::vector<uint32_t>{0});

  // The same through a template: AES keys are all of them, another key type none.
  EXPECT_EQ(handles(found({core::Attribute::of<AT::KeyType>(core::KeyType::Aes)})), keys_view());
  EXPECT_TRUE(found({core::Attribute::of<AT::KeyType>(core::KeyType::Rsa)}).keys.empty());
}

// A key on two nodes comes once with both node ids; a failing node is hidden by the others; when
// every node fails, the first node's failure is the search's.
TEST_F(ProviderFind, KeysOnSeveralNodesAndFailingNodes) {
  const uint64_t shared = seed({0, 1})[0];
  const uint64_t alone = seed({2})[0];
  const Found f = found({});
  ASSERT_EQ(handles(f), (std::set<uint64_t>{shared, alone}));
  for (const auto& k : f.keys) {
    ASSERT_TRUE(k.persistent());
    const std::vector<uint32_t> want = k.hsm_handle() == shared ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{2};
    EXPECT_EQ(k.persistent()->available_nodes(), want);
  }

  ASSERT_TRUE(fault(2, {{"opcode", kFindPage}, {"action", "status"}, {"status", kFunctionFailed}, {"inner", true}, {"count", 1}}));
  EXPECT_EQ(handles(found({})), std::set<uint64_t>{shared});

  // Every node fails: the failure of the first node in connection order is the search's.
  const auto order = pool_.run(conn_->get_hsm_connections());
  ASSERT_EQ(order.size(), 3u);
  int first = -1;
  for (int n = 0; n < 3; ++n) {
    if (hsm(n)->display() == order[0]->display()) first = n;
  }
  ASSERT_GE(first, 0);
  for (int distinct : {first, (first + 1) % 3}) {
    for (int n = 0; n < 3; ++n) {
      const uint32_t status = n == distinct ? kAttributeValueInvalid : kFunctionFailed;
      ASSERT_TRUE(fault(n, {{"opcode", kFindPage}, {"action", "status"}, {"status", status}, {"inner", true}, {"count", 1}}));
    }
    auto failed = search({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().variant_name(), distinct == first ? "InvalidAttributeValue" : "InternalError")
        << failed.error().display();
  }
}

// Certificates: an empty stream at once, nothing asked.
TEST_F(ProviderFind, CertificatesAreAnEmptyStreamWithoutRequests) {
  seed({0});
  clear_traces();
  const Found f = found({core::Attribute::of<AT::ObjectClass>(core::ObjectClass::Certificate)});
  EXPECT_TRUE(f.keys.empty());
  EXPECT_EQ(f.estimated, 0u);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(opcode_count(n, kFindPage), 0u);
}

// By key reference: a key found on its node, a handle no node holds, a session key's handle (its
// node fails the step, the others find nothing), and the templates that are refused on the host.
TEST_F(ProviderFind, ByKeyReference) {
  namespace km = session::key_management;
  auto reference = [](uint64_t handle) {
    auto r = km::construct_key_reference(12, handle, core::KeyType::Ec);
    EXPECT_TRUE(r);
    return *r;
  };
  const uint64_t token = seed({0, 2})[0];
  const Found f = found({reference(token), core::Attribute::of<AT::KeyType>(core::KeyType::Ec)});
  ASSERT_EQ(handles(f), std::set<uint64_t>{token});
  EXPECT_EQ(f.keys[0].persistent()->available_nodes(), (std::vector<uint32_t>{0, 2}));

  EXPECT_TRUE(found({reference(token + 1000), core::Attribute::of<AT::KeyType>(core::KeyType::Ec)}).keys.empty());

  const json session_key = sim_->control({{"cmd", "seed_keys"}, {"nodes", json::array({1})}, {"count", 1}, {"session", true}, {"owner", kUserId}});
  ASSERT_TRUE(session_key.value("ok", false)) << session_key.dump();
  const uint64_t ephemeral = session_key["handles"][0].get<uint64_t>();
  LogCapture logs(Level::Warn);
  EXPECT_TRUE(found({reference(ephemeral), core::Attribute::of<AT::KeyType>(core::KeyType::Ec)}).keys.empty());
  const std::string warnings = logs.all();
  EXPECT_NE(warnings.find("UX000: Ephemeral key is not expected because we cannot build it without HSM Connection"),
            std::string::npos)
      << warnings;

  clear_traces();
  auto alone = search({reference(token)});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().display(),
            "UX000: KeyType is a required Attribute for finding with KeyReference, but one was not provided");
  auto three = search({reference(token), core::Attribute::of<AT::KeyType>(core::KeyType::Ec),
                       core::Attribute::of<AT::Token>(true)});
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().variant_name(), "InvalidAttribute");
  for (int n = 0; n < 3; ++n) EXPECT_EQ(opcode_count(n, 191), 0u);
}

asio::awaitable<bool> search_and_drop(std::unique_ptr<core::FindObjectsBuilder> builder) {
  auto streams = co_await builder->build_find_objects_stream();
  // Dropped before this task gives the strand up: the sender task has not sent anything yet.
  const bool ok = streams.has_value();
  streams = std::unexpected(core::FindObjectsError(core::FindObjectsError::Kind::InvalidSession));
  co_return ok;
}

// A receiver dropped before the first object stops the sender at its first send.
TEST_F(ProviderFind, DroppedReceiverStopsTheSender) {
  seed({0}, 5);
  LogCapture logs(Level::Debug);
  auto builder = rw_->create_find_objects_builder();
  ASSERT_TRUE(builder);
  EXPECT_TRUE(pool_.run(search_and_drop(std::move(*builder))));
  EXPECT_TRUE(eventually(
      [&] {
        const auto lines = logs.messages(Level::Debug);
        return std::count(lines.begin(), lines.end(), "Receiver has been dropped. No more objects will be sent.") == 1;
      },
      std::chrono::milliseconds(kHangGuard)));
}

asio::awaitable<std::expected<std::vector<uint64_t>, core::FindObjectsError>> same_page(
    std::shared_ptr<std::vector<uint64_t>> page, std::shared_ptr<int> calls) {
  ++*calls;
  co_return *page;
}

// An HSM that answers every index with the same full page: the second page brings nothing new,
// and the gathering stops with InternalError instead of going on.
TEST_F(ProviderFind, RepeatedFullPageEndsTheGathering) {
  auto page = std::make_shared<std::vector<uint64_t>>(seed({0}, 1100));
  ASSERT_EQ(page->size(), 1100u);
  auto calls = std::make_shared<int>(0);
  session::FindPage repeat = [page, calls](cluster::HsmConnectionPtr, uint32_t, uint32_t) { return same_page(page, calls); };
  auto gathered = pool_.run(session::get_keys_for_hsm_connection(hsm(0), session_handle(0), false, repeat));
  ASSERT_FALSE(gathered);
  EXPECT_EQ(gathered.error().variant_name(), "InternalError");
  EXPECT_NE(gathered.error().display().find("answered a full page of 1100 handles"), std::string::npos)
      << gathered.error().display();
  EXPECT_EQ(*calls, 2);
}

asio::awaitable<std::expected<std::vector<uint64_t>, core::FindObjectsError>> fresh_page(uint32_t search_index,
                                                                                        std::shared_ptr<int> calls) {
  ++*calls;
  // Full pages of new handles, one page beyond the bound and then a short one (without the bound
  // the gathering ends there, with every handle).
  const size_t length = *calls <= static_cast<int>(session::kMaxFindPages) + 1 ? 1100 : 1;
  std::vector<uint64_t> page(length);
  for (size_t i = 0; i < length; ++i) page[i] = uint64_t{search_index} + i + 1;
  co_return page;
}

// An HSM that keeps answering full pages of new handles: the gathering stops at the bound with
// TooManyKeysFound, holding what it gathered, and asks no further page.
TEST_F(ProviderFind, EndlessFullPagesEndAtTheBound) {
  auto calls = std::make_shared<int>(0);
  session::FindPage endless = [calls](cluster::HsmConnectionPtr, uint32_t, uint32_t index) {
    return fresh_page(index, calls);
  };
  auto gathered = pool_.run(session::get_keys_for_hsm_connection(hsm(0), session_handle(0), false, endless));
  ASSERT_FALSE(gathered);
  EXPECT_EQ(gathered.error().variant_name(), "TooManyKeysFound");
  EXPECT_EQ(gathered.error().display(),
            fmt::format("Expected to find utmost 18446744073709551615 keys. Found {} keys", session::kMaxFindPages * 1100));
  EXPECT_EQ(*calls, static_cast<int>(session::kMaxFindPages));
}

}  // namespace
}  // namespace orvelant::testing
