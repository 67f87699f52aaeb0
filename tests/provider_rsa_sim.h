// A fixture for the provider's RSA operations against one simulated node: a provider connection
// with a crypto user logged in on one read-write session, keys of known value imported through the
// provider's own commands (as the provider's key objects), the node's trace as the independent
// view of what was sent, and python3-cryptography (rsa_oracle.h) as the other side.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "crypto_oracle.h"
#include "log_capture.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "process_support.h"
#include "provider_connection_link.h"
#include "provider_key_import.h"
#include "provider_ops_cluster.h"
#include "rsa_oracle.h"

namespace provider_rsa_test {

using nlohmann::json;
using orvelant::util::async::testing::Pool;
namespace core = orvelant::core;
namespace cluster = orvelant::cluster;
namespace keys = orvelant::keys;
namespace zeph1 = orvelant::zeph1;
using core::Attribute;
using AT = core::AttributeType;
using Bytes = std::vector<uint8_t>;

using provider_ops_test::kUser;
using provider_ops_test::kUserPassword;

inline core::StreamBytes bytes_of(std::span<const uint8_t> b) { return orvelant::util::secure_copy(b); }
inline Bytes plain(const core::StreamBytes& b) { return Bytes(b.begin(), b.end()); }
inline Bytes random_bytes(size_t n) {
  Bytes b(n);
  if (n > 0) {
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  }
  return b;
}
// The digest of `m` on the host (OpenSSL), as the independent side.
inline Bytes host_digest(const EVP_MD* md, std::span<const uint8_t> m) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &len, md, nullptr), 1);
  out.resize(len);
  return out;
}
// The opcode of a built request (0 when it could not be built): what to count in a node's trace.
template <typename E>
uint16_t opcode_of(const std::expected<zeph1::HsmRequest, E>& req) {
  return req ? req->header().opcode : 0;
}
// Whether the captured log holds `text` at `level`.
inline bool has_line(const orvelant::testing::LogCapture& log, orvelant::util::log::Level level,
                     const std::string& text) {
  for (const auto& m : log.messages(level)) {
    if (m == text) return true;
  }
  return false;
}

class ProviderRsaSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new hsm_sim::test::TempDir();
    const json nodes = {{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}}};
    const json users = json::array({{{"name", kUser}, {"password", kUserPassword}, {"type", "CU"}}});
    sim_ = new hsm_sim::test::SimProcess(*dir_, json{{"nodes", nodes}, {"users", users}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(sim_->alive());
    connect(json::object());
  }
  void TearDown() override {
    session_.reset();
    if (conn_) pool_.run(conn_->close());
    sim_->control({{"cmd", "clear_faults"}, {"node", 0}});
  }

  // A provider connection with `options` and a crypto user logged in on a read-write session.
  void connect(json options) {
    if (conn_) {
      session_.reset();
      pool_.run(conn_->close());
    }
    conn_ = provider_ops_test::connect_provider(pool_, sim_->nodes[0].port, options, sdk_, 1);
    ASSERT_TRUE(conn_);
    session_ = provider_ops_test::logged_in_session(pool_, *conn_, kUser, kUserPassword);
    ASSERT_TRUE(session_);
    hsm_ = pool_.run(conn_->get_hsm_connections())[0];
    session_handle_ = *pool_.run(hsm_->get_hsm_management_session_handle());
    clear_trace();
  }

  std::shared_ptr<cluster::VorlinSession> vorlin() { return std::dynamic_pointer_cast<cluster::VorlinSession>(session_); }

  // A session RSA private key of known value (PKCS #8 DER), as the provider's key object.
  keys::HsmKey import_rsa(const Bytes& pkcs8) {
    zeph1::ConnectionLink link{&pool_, hsm_, session_handle_};
    const uint64_t handle = zeph1::import_private_key(
        link, session_handle_, pkcs8, core::KeyType::Rsa, true,
        {Attribute::of<AT::Decrypt>(true), Attribute::of<AT::Unwrap>(true)});
    EXPECT_NE(handle, 0u);
    return keys::create_ephemeral_hsm_key(handle, hsm_, std::nullopt, false);
  }
  // The public half of `key` as a session public-key object.
  keys::HsmKey import_rsa_public(const rsa_oracle::VectorKey& key) {
    zeph1::ConnectionLink link{&pool_, hsm_, session_handle_};
    const uint64_t handle = zeph1::import_rsa_public_key(link, session_handle_, key.modulus, key.exponent);
    EXPECT_NE(handle, 0u);
    return keys::create_ephemeral_hsm_key(handle, hsm_, std::nullopt, false);
  }
  // A session secret key of known value; `extra` is added to its template.
  uint64_t import_secret_handle(const Bytes& value, core::KeyType type, core::AttributeTemplate extra) {
    zeph1::ConnectionLink link{&pool_, hsm_, session_handle_};
    const uint64_t handle = zeph1::import_secret_key(link, session_handle_, value, type, std::move(extra));
    EXPECT_NE(handle, 0u);
    return handle;
  }
  keys::HsmKey import_secret(const Bytes& value, core::KeyType type, core::AttributeTemplate extra) {
    return keys::create_ephemeral_hsm_key(import_secret_handle(value, type, std::move(extra)), hsm_, std::nullopt,
                                          false);
  }

  void clear_trace() { sim_->control({{"cmd", "clear_trace"}, {"node", 0}}); }
  // How many requests of `opcode` the node answered since the last clear.
  size_t requests(uint16_t opcode) {
    return sim_->control({{"cmd", "trace"}, {"node", 0}, {"opcode", opcode}, {"count", true}}).value("count", 0);
  }
  size_t metrics_errors() {
    auto m = pool_.run(hsm_->get_metrics());
    return m ? (*m)->error_count() : 0;
  }
  bool fault(json f) {
    f["cmd"] = "fault";
    f["node"] = 0;
    return sim_->control(f).value("ok", false);
  }

  static inline hsm_sim::test::TempDir* dir_ = nullptr;
  static inline hsm_sim::test::SimProcess* sim_ = nullptr;
  core::SdkVersion sdk_{5, 3, 0, core::SdkType::Jce, "linux", "test"};
  Pool pool_{3};
  std::shared_ptr<cluster::VorlinConnection> conn_;
  std::shared_ptr<core::Session> session_;
  cluster::HsmConnectionPtr hsm_;
  uint32_t session_handle_ = 0;
  orvelant::testing::TempDir tmp_;
};

}  // namespace provider_rsa_test
