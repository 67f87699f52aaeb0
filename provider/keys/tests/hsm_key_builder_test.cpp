// Key objects without an HSM: what the builder makes of a handle, equality and hash by handle,
// the static reference, and detaching a session key from the connection of its HSM.
#include <gtest/gtest.h>

#include <unordered_set>

#include "async_test_util.h"
#include "log_capture.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/hsm_key_builder.h"

namespace orvelant::keys {
namespace {

using util::async::testing::Pool;

std::shared_ptr<connection::HsmConnection> plain(const std::string& host, uint16_t port) {
  return connection::HsmConnection::create_plain(host, port, "/nonexistent/ca.crt", std::chrono::seconds(60),
                                                 core::SdkVersion{5, 3, 0, core::SdkType::Jce, "linux", "test"},
                                                 nullptr, {});
}

class HsmKeyObjects : public ::testing::Test {
 protected:
  Pool pool_{1};
  std::shared_ptr<connection::HsmConnection> conn_ = plain("127.0.0.1", 2225);
};

// The handle alone decides the kind; a session key needs its connection; a token key without a
// node id from its connection (this one never connected) starts with no node, with KS001.
TEST_F(HsmKeyObjects, BuilderTable) {
  const struct {
    std::optional<uint64_t> handle;
    bool with_connection;
    std::string want;  // the key's debug form, or the error's text
  } cases[] = {
      {0x20001, true, "Ephemeral(EphemeralHsmKey { hsm_handle: 131073, hsm_connection: Some((Weak)) })"},
      {0x20001, false, "HsmConnection is needed to build the key"},
      {0x10001, true, "Persistent(PersistentHsmKey { hsm_handle: 65537, available_nodes: [] })"},
      {0x10001, false, "Persistent(PersistentHsmKey { hsm_handle: 65537, available_nodes: [] })"},
      {std::nullopt, true, "KeyHandle is needed to build the key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    HsmKeyBuilder b;
    b.key_handle = c.handle;
    if (c.with_connection) b.hsm_connection(conn_);
    b.key_data({1, 2, 3});
    orvelant::testing::LogCapture logs(util::log::Level::Warn);
    auto k = pool_.run(build(std::move(b)));
    EXPECT_EQ(k ? k->debug() : k.error().display(), c.want);
    const bool ks001 = logs.all().find("KS001: Unable to retrieve node ID from connection") != std::string::npos;
    EXPECT_EQ(ks001, c.handle == 0x10001u && c.with_connection) << logs.all();
    if (k) {
      EXPECT_EQ(k->persistent() ? k->persistent()->key_data() : k->ephemeral()->key_data(),
                (std::vector<uint8_t>{1, 2, 3}));
    }
  }
}

// Equal and hashed alike by handle, also across kinds; the handle is the static reference only
// with the option.
TEST_F(HsmKeyObjects, EqualityHashAndStaticReference) {
  const HsmKey persistent(std::make_shared<PersistentHsmKey>(0x20001, std::vector<uint32_t>{0}));
  const HsmKey ephemeral = create_ephemeral_hsm_key(0x20001, conn_, std::nullopt, true);
  const HsmKey other(std::make_shared<PersistentHsmKey>(0x20002));
  EXPECT_TRUE(persistent.equals(ephemeral));
  EXPECT_EQ(persistent.hash(), ephemeral.hash());
  EXPECT_FALSE(persistent.equals(other));
  EXPECT_EQ(persistent.get_static_u64_reference(), std::nullopt);
  EXPECT_EQ(ephemeral.get_static_u64_reference(), std::optional<uint64_t>(0x20001));
}

// Only a connection to the same host and port detaches the key, and only once.
TEST_F(HsmKeyObjects, CleanupHsmConnectionIfPresent) {
  const HsmKey key = create_ephemeral_hsm_key(0x20001, conn_, std::nullopt, false);
  auto e = key.ephemeral();
  EXPECT_FALSE(pool_.run(e->cleanup_hsm_connection_if_present(plain("127.0.0.2", 2225))));
  EXPECT_FALSE(pool_.run(e->cleanup_hsm_connection_if_present(plain("127.0.0.1", 2226))));
  ASSERT_TRUE(pool_.run(e->hsm_connection()));
  auto taken = pool_.run(e->cleanup_hsm_connection_if_present(plain("127.0.0.1", 2225)));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->lock(), conn_);
  EXPECT_FALSE(pool_.run(e->cleanup_hsm_connection_if_present(conn_)));
  EXPECT_FALSE(pool_.run(e->hsm_connection()));
}

}  // namespace
}  // namespace orvelant::keys
