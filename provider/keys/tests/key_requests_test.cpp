// The requests of the key operations without an HSM: how a probe's answer is judged, and what
// every operation reports on a connection that is not ready (it sends nothing).
#include <gtest/gtest.h>

#include <vector>

#include "async_test_util.h"
#include "log_capture.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/find_key_by_handle.h"
#include "orvelant/keys/masked_objects.h"
#include "orvelant/keys/server_key_cache.h"

namespace orvelant::keys {
namespace {

using util::async::testing::Pool;

// The probe lists the first object at or after the handle asked for: only the same object
// number (the low 27 bits) counts; the node bits 27-31 may differ.
TEST(JudgeProbeAnswer, OnlyTheSameObjectCounts) {
  const struct {
    uint64_t asked;
    std::vector<uint64_t> listed;
    KeyPresence want;
  } cases[] = {
      {0x10001, {}, KeyPresence::NoKey},
      {0x10001, {0x10001}, KeyPresence::Held},
      {0x10001, {0x08010001}, KeyPresence::Held},    // made by node 1
      {0x08010001, {0x10001}, KeyPresence::Held},
      {0x10001, {0x10002}, KeyPresence::NoKey},      // a later object
      {0x10001, {0x10001 + 0x8000000}, KeyPresence::Held},
      {0x20001, {0x20001}, KeyPresence::Held},       // a session key
      {0x20001, {0x00001}, KeyPresence::NoKey},
      {0x10001, {0x30001}, KeyPresence::NoKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.asked);
    auto r = judge_probe_answer(c.asked, c.listed);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.want);
  }
  auto two = judge_probe_answer(0x10001, std::vector<uint64_t>{0x10001, 0x10002});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().display(), "UX000: Expected to find utmost 1 key. Found 2 keys");
}

class NotReadyConnection : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> a) {
    return pool_.run(std::move(a));
  }
  // Never connected: every request path refuses at once.
  std::shared_ptr<connection::HsmConnection> conn_ = connection::HsmConnection::create_plain(
      "127.0.0.1", 1, "/nonexistent/ca.crt", std::chrono::seconds(60),
      core::SdkVersion{5, 3, 0, core::SdkType::Jce, "linux", "test"}, nullptr, {});
  Pool pool_{1};
};

TEST_F(NotReadyConnection, EveryKeyRequestFailsWithTheConnectionError) {
  constexpr auto kDisconnected = "HSM is disconnected";
  auto probe = run(probe_key_by_hsm_handle(conn_, 0x10001, 7));
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().kind(), FindSingleKeyError::Kind::Disconnected);

  MaskedObjectExtractor extractor;
  auto extracted = run(extractor.extract_masked_key_object(conn_, 7, 0x10001));
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().kind(), ExtractMaskedObjectError::Kind::InternalError);
  EXPECT_EQ(extracted.error().display(), kDisconnected);

  MaskedObjectInserter inserter;
  const std::vector<uint8_t> blob(72, 0xA5);
  auto inserted = run(inserter.insert_masked_object(conn_, 0x10001, blob, 7));
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().display(), kDisconnected);
  EXPECT_EQ(inserted.error().error_cause(), core::ErrorCause::SystemError);
  // An empty masked object is passed on; the request builder refuses it before the connection.
  auto empty = run(inserter.insert_masked_object(conn_, 0x10001, std::span<const uint8_t>(), 7));
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().display(), kDisconnected);
  EXPECT_NE(empty.error().debug().find("FfiUnhandledRc"), std::string::npos) << empty.error().debug();

  UpdateServerKeyCacheImpl cache;
  auto added = run(cache.add_key_to_server_cache(conn_, 0x10001, {0, 1, 2}));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().display(), kDisconnected);
  auto tombstoned = run(cache.mark_key_as_tombstoned_in_server_cache(conn_, 0x10001, {0}));
  ASSERT_FALSE(tombstoned);
  EXPECT_EQ(tombstoned.error().display(), kDisconnected);
  auto done = run(cache.mark_key_op_done_in_server(conn_));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), kDisconnected);
}

// A key record names at most 32 nodes: 33 are refused before the connection is asked, with the
// builder's error-level line; 32 reach the connection (which is not ready here).
TEST_F(NotReadyConnection, KeyRecordOfMoreThan32NodesIsRefusedFirst) {
  UpdateServerKeyCacheImpl cache;
  std::vector<uint32_t> nodes(33);
  for (uint32_t i = 0; i < nodes.size(); ++i) nodes[i] = i;
  orvelant::testing::LogCapture logs(util::log::Level::Error);
  auto refused = run(cache.add_key_to_server_cache(conn_, 0x10001, nodes));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Invalid parameters supplied to the key cache request.");
  EXPECT_EQ(refused.error().error_cause(), core::ErrorCause::CallerError);
  EXPECT_NE(logs.all().find("Invalid node ID list provided for key handle: 65537. node_id_list: [0, 1, 2"),
            std::string::npos)
      << logs.all();
  auto tombstone = run(cache.mark_key_as_tombstoned_in_server_cache(conn_, 0x10001, nodes));
  ASSERT_FALSE(tombstone);
  EXPECT_EQ(tombstone.error().display(), "Invalid parameters supplied to the key cache request.");
  nodes.pop_back();
  auto sent = run(cache.add_key_to_server_cache(conn_, 0x10001, nodes));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "HSM is disconnected");
}

}  // namespace
}  // namespace orvelant::keys
