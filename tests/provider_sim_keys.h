// A test fixture for the provider's commands against one simulated node: the node (started once
// per test program), a connection per test with a crypto user logged in, the simulator's view of an
// object, and keys of known value put on the node through the provider's own import commands.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "crypto_oracle.h"
#include "orvelant/zeph1/key_mgmt.h"
#include "orvelant/zeph1/users.h"
#include "provider_sim_link.h"

namespace orvelant::zeph1 {
namespace {

using core::Attribute;
using AT = core::AttributeType;
using core::KeyType;
using core::ObjectClass;
using orvelant::testing::unhex;

class ProviderSimKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const json nodes = {{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}}};
    sim_ = new SimProcess(*dir_, json{{"nodes", nodes}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete dir_;
    sim_ = nullptr;
    dir_ = nullptr;
  }

  // Starts a connection, makes a crypto user (once) and logs in as it.
  void SetUp() override {
    ASSERT_EQ(sim_->nodes.size(), 1u) << "the simulator did not start";
    link_ = std::make_unique<SimLink>(*sim_, 0);
    ASSERT_TRUE(link_->ok());
    auto info = link_->call(ManagementConnectionServerInfo::create_request());
    ASSERT_TRUE(info);
    auto details = ManagementConnectionServerInfo::process_response(std::move(*info));
    ASSERT_TRUE(details);
    s_ = initialise(*link_);
    ASSERT_NE(s_.session, 0u);
    s_.pek.assign(details->bytes().begin() + 24, details->bytes().begin() + 56);
    if (!user_made_) {
      ASSERT_TRUE(login(6, "admin", "quillfen"));
      auto changed = link_->call(*change_password::create_request(s_.session, 6, "admin",
                                                                  password_block(s_, "quillfen-2"), std::nullopt));
      ASSERT_TRUE(changed && change_password::process_response(std::move(*changed)));
      auto made = link_->call(*create_user::create_request(s_.session, 1, "keys", password_block(s_, "keys-pw-1")));
      ASSERT_TRUE(made && create_user::process_response(std::move(*made)));
      auto out = link_->call(*logout::create_request(s_.session));
      ASSERT_TRUE(out && logout::process_response(std::move(*out)));
      user_made_ = true;
    }
    ASSERT_TRUE(login(1, "keys", "keys-pw-1"));
  }

  bool login(uint32_t type, const std::string& name, const std::string& pw) {
    auto r = link_->call(*login::create_request(s_.session, type, name, password_block(s_, pw), std::nullopt));
    return r && login::process_response(std::move(*r)).has_value();
  }

  // The object with `handle` as the simulator's control interface lists it.
  json object(uint64_t handle) const {
    const json keys = sim_->control({{"cmd", "keys"}})["nodes"][0]["keys"];
    for (const auto& k : keys) {
      if (k["handle"] == handle) return k;
    }
    ADD_FAILURE() << "no object " << handle;
    return json::object();
  }

  template <typename R>
  std::optional<HsmResponse> send(R req) {
    EXPECT_TRUE(req) << (req ? "" : req.error().display());
    if (!req) return std::nullopt;
    return link_->call(std::move(*req));
  }

  // A secret key of known value, imported in the two steps of a plaintext import.
  uint64_t import_secret(const Bytes& value, KeyType type, core::AttributeTemplate extra = {}) {
    auto wrapped_reply = send(key_import::EncryptPlaintextKeyForImportRequest::create_request(
        s_.session, util::secure_copy(value)));
    if (!wrapped_reply) return 0;
    auto wrapped = key_import::EncryptPlaintextKeyForImportRequest::process_response(std::move(*wrapped_reply));
    EXPECT_TRUE(wrapped) << (wrapped ? "" : wrapped.error().display());
    if (!wrapped) return 0;
    core::AttributeTemplate attrs = {Attribute::of<AT::ObjectClass>(ObjectClass::SecretKey),
                                     Attribute::of<AT::KeyType>(type), Attribute::of<AT::Token>(false)};
    attrs.insert(attrs.end(), extra.begin(), extra.end());
    auto reply = send(key_import::ImportEncryptedKey::create_request_for_symmetric_keys(s_.session, std::move(*wrapped),
                                                                                         attrs, {}));
    if (!reply) return 0;
    auto handle = key_import::ImportEncryptedKey::process_response(std::move(*reply));
    EXPECT_TRUE(handle) << (handle ? "" : handle.error().display());
    return handle.value_or(0);
  }

  // A private key (PKCS #8 DER) imported in the two steps.
  uint64_t import_private(const Bytes& pkcs8, KeyType type, bool crt = true) {
    auto wrapped_reply = send(key_import::EncryptPlaintextKeyForImportRequest::create_request(
        s_.session, util::secure_copy(pkcs8)));
    if (!wrapped_reply) return 0;
    auto wrapped = key_import::EncryptPlaintextKeyForImportRequest::process_response(std::move(*wrapped_reply));
    EXPECT_TRUE(wrapped) << (wrapped ? "" : wrapped.error().display());
    if (!wrapped) return 0;
    core::AttributeTemplate attrs = {Attribute::of<AT::ObjectClass>(ObjectClass::PrivateKey),
                                     Attribute::of<AT::KeyType>(type), Attribute::of<AT::Token>(false),
                                     Attribute::of<AT::Sign>(true)};
    using IK = key_import::ImportEncryptedKey;
    auto req = type == KeyType::Ec ? IK::create_request_for_ec_private_keys(s_.session, std::move(*wrapped), attrs, {})
               : crt ? IK::create_request_for_rsa_private_key_with_crt_components(s_.session, std::move(*wrapped), attrs, {})
                     : IK::create_request_for_rsa_private_key_with_no_crt_components(s_.session, std::move(*wrapped), attrs, {});
    auto reply = send(std::move(req));
    if (!reply) return 0;
    auto handle = IK::process_response(std::move(*reply));
    EXPECT_TRUE(handle) << (handle ? "" : handle.error().display());
    return handle.value_or(0);
  }

  static inline TempDir* dir_ = nullptr;
  static inline SimProcess* sim_ = nullptr;
  static inline bool user_made_ = false;
  std::unique_ptr<SimLink> link_;
  Started s_;
};

}  // namespace
}  // namespace orvelant::zeph1
