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
#include "provider_key_import.h"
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
    s_ = start_crypto_user(*link_, !user_made_);
    ASSERT_NE(s_.session, 0u);
    user_made_ = true;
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
    return send_request(*link_, std::move(req));
  }
  // Keys of known value imported in the two steps of a plaintext import.
  uint64_t import_secret(const Bytes& value, KeyType type, core::AttributeTemplate extra = {}) {
    return import_secret_key(*link_, s_.session, value, type, std::move(extra));
  }
  // `material`: PKCS #8 DER, or for RSA without CRT values the modulus then the private exponent
  // (with the modulus size and public exponent in `extra`).
  uint64_t import_private(const Bytes& material, KeyType type, bool crt = true, core::AttributeTemplate extra = {}) {
    return import_private_key(*link_, s_.session, material, type, crt, std::move(extra));
  }

  static inline TempDir* dir_ = nullptr;
  static inline SimProcess* sim_ = nullptr;
  static inline bool user_made_ = false;
  std::unique_ptr<SimLink> link_;
  Started s_;
};

}  // namespace
}  // namespace orvelant::zeph1
