// A three-node hsm_sim cluster behind a provider connection with a crypto user logged in on a
// read-write session, for the tests of the session's key operations: the nodes' control socket
// (traces, faults, keys), the HSM connection to each node, and keys put on a node through the
// provider's own commands (imported PKCS #8 keys of known value, generated key pairs).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_test_util.h"
#include "crypto_oracle.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/factory/provider_factory.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/zeph1/key_mgmt.h"
#include "password_strategy.h"
#include "process_support.h"
#include "provider_cluster_block.h"
#include "provider_ops_cluster.h"

namespace orvelant::testing {

class ProviderSessionCluster : public provider_ops_test::ProviderOpsCluster {
 protected:
  using json = nlohmann::json;
  using Pool = util::async::testing::Pool;
  using AT = core::AttributeType;
  using Attribute = core::Attribute;
  static constexpr auto kHangGuard = provider_ops_test::kHangGuard;
  using ProviderOpsCluster::fault;
  using ProviderOpsCluster::opcode_count;

  static constexpr uint32_t kUserId = 2;  // the administrator is user 1

  void SetUp() override {
    ProviderOpsCluster::SetUp();
    if (HasFatalFailure()) return;
    rw_ = std::dynamic_pointer_cast<cluster::VorlinSession>(session_);
    ASSERT_TRUE(rw_);
  }
  void TearDown() override {
    rw_.reset();
    ProviderOpsCluster::TearDown();
  }

  cluster::HsmConnectionPtr hsm(int node) {
    const std::string want = fmt::format("127.0.0.{}:{}", node + 1, sim_->nodes[0].port);
    for (const auto& h : pool_.run(conn_->get_all_hsm_connections())) {
      if (h->display() == want) return h;
    }
    return nullptr;
  }
  // Waits until every node's connection is usable again (after a dropped connection).
  bool all_connected() {
    return eventually([&] { return pool_.run(conn_->get_hsm_connections()).size() == 3; }, kHangGuard);
  }

  bool fault(int node, json f) {
    f["cmd"] = "fault";
    f["node"] = node;
    return sim_->control(f).value("ok", false);
  }
  size_t opcode_count(int node, int opcode) {
    return sim_->control({{"cmd", "trace"}, {"node", node}, {"opcode", opcode}, {"count", true}}).value("count", 0);
  }
  // AES-128 token keys of the user under the same handles on `nodes`.
  std::vector<uint64_t> seed(std::vector<int> nodes, uint64_t count = 1) {
    json r = sim_->control({{"cmd", "seed_keys"}, {"nodes", nodes}, {"count", count}, {"owner", kUserId}});
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    if (!r.value("ok", false)) return {};
    return r["handles"].get<std::vector<uint64_t>>();
  }
  // The handles of the keys a node holds.
  std::vector<uint64_t> node_handles(int node) {
    std::vector<uint64_t> out;
    const json all = sim_->control({{"cmd", "keys"}, {"node", node}});
    for (const auto& k : all["nodes"][0]["keys"]) out.push_back(k["handle"].get<uint64_t>());
    return out;
  }

  static keys::HsmKey persistent(uint64_t handle, std::vector<uint32_t> nodes) {
    return keys::HsmKey(std::make_shared<keys::PersistentHsmKey>(handle, std::move(nodes)));
  }

  // Sends a built request on `node`'s management end-to-end channel and returns the reply.
  template <typename R>
  std::optional<zeph1::HsmResponse> send(int node, R request) {
    EXPECT_TRUE(request) << (request ? "" : request.error().display());
    if (!request) return std::nullopt;
    auto connection = hsm(node);
    auto session = pool_.run(connection->get_hsm_management_session_handle());
    if (!session) return std::nullopt;
    auto reply = pool_.run(connection->send_to_management_e2e(std::move(*request), *session));
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().display());
    if (!reply) return std::nullopt;
    return std::move(*reply);
  }
  uint32_t session_handle(int node) { return pool_.run(hsm(node)->get_hsm_management_session_handle()).value_or(0); }

  // A token private key of known value (PKCS #8 DER) on `node`; 0 on failure.
  uint64_t import_private_key(int node, const std::vector<uint8_t>& pkcs8, core::KeyType type) {
    namespace ki = zeph1::key_import;
    const uint32_t session = session_handle(node);
    auto wrapped_reply = send(node, ki::EncryptPlaintextKeyForImportRequest::create_request(session, util::secure_copy(pkcs8)));
    if (!wrapped_reply) return 0;
    auto wrapped = ki::EncryptPlaintextKeyForImportRequest::process_response(std::move(*wrapped_reply));
    EXPECT_TRUE(wrapped) << (wrapped ? "" : wrapped.error().display());
    if (!wrapped) return 0;
    core::AttributeTemplate attrs = {Attribute::of<AT::ObjectClass>(core::ObjectClass::PrivateKey),
                                     Attribute::of<AT::KeyType>(type), Attribute::of<AT::Token>(true),
                                     Attribute::of<AT::Sign>(true)};
    auto request = type == core::KeyType::Ec
                       ? ki::ImportEncryptedKey::create_request_for_ec_private_keys(session, std::move(*wrapped),
                                                                                    std::move(attrs), {})
                       : ki::ImportEncryptedKey::create_request_for_rsa_private_key_with_crt_components(
                             session, std::move(*wrapped), std::move(attrs), {});
    auto reply = send(node, std::move(request));
    if (!reply) return 0;
    auto handle = ki::ImportEncryptedKey::process_response(std::move(*reply));
    EXPECT_TRUE(handle) << (handle ? "" : handle.error().display());
    return handle.value_or(0);
  }

  // A token EC key pair on `node` for the curve of `ec_params` (DER OID): (private, public).
  std::pair<uint64_t, uint64_t> generate_ec_pair(int node, std::span<const uint8_t> ec_params) {
    namespace kpg = zeph1::key_pair_generation;
    auto reply = send(node, kpg::create_generate_key_pair_request(
                                session_handle(node), core::KeyType::Ec,
                                {Attribute::of<AT::ObjectClass>(core::ObjectClass::PublicKey),
                                 Attribute::of<AT::KeyType>(core::KeyType::Ec),
                                 Attribute::of_bytes<AT::EcParams>(ec_params), Attribute::of<AT::Token>(true),
                                 Attribute::of<AT::Verify>(true)},
                                {},
                                {Attribute::of<AT::ObjectClass>(core::ObjectClass::PrivateKey),
                                 Attribute::of<AT::KeyType>(core::KeyType::Ec),
                                 Attribute::of_bytes<AT::EcParams>(ec_params), Attribute::of<AT::Token>(true),
                                 Attribute::of<AT::Sign>(true)},
                                {}));
    if (!reply) return {0, 0};
    auto pair = kpg::process_generate_key_pair_response(std::move(*reply));
    EXPECT_TRUE(pair) << (pair ? "" : pair.error().display());
    return pair.value_or(std::pair<uint64_t, uint64_t>{0, 0});
  }

  std::shared_ptr<cluster::VorlinSession> rw_;
};

}  // namespace orvelant::testing
