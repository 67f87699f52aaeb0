// The key checks of the operations' set-up (the check at set-up on, as by default) against a
// three-node hsm_sim cluster, with keys imported through one HSM connection's management session:
// every set-up asks the node again, so a key the node no longer has fails the next set-up with
// the check's key-usage error. The node's trace counts the check requests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto_oracle.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/zeph1/aes.h"
#include "orvelant/zeph1/ecdsa.h"
#include "orvelant/zeph1/mac.h"
#include "orvelant/zeph1/objects.h"
#include "orvelant/zeph1/rsa.h"
#include "provider_connection_link.h"
#include "provider_key_import.h"
#include "provider_ops_cluster.h"

namespace {

using namespace orvelant;
using orvelant::testing::unhex;
using Bytes = std::vector<uint8_t>;
using AT = core::AttributeType;
using core::Attribute;
using KU = core::CommonKeyUsageError;
namespace zrsa = zeph1::rsa::rsa_pkcs;

// The opcode of a request the builder makes (0 when it makes none).
template <typename Request>
uint16_t opcode_of(Request request) {
  return request ? request->header().opcode : 0;
}

// One operation on an empty message: its set-up, then the end of its input at once, so that its
// final step has run when it returns (none is left to end in the background). "" when the set-up
// succeeded (whatever the final item), else the set-up's error text.
template <typename Result>
std::string empty_message(util::async::testing::Pool& pool, Result set_up) {
  if (!set_up) return set_up.error().display();
  (void)pool.run(set_up->finish());
  return "";
}

enum class KeyKind { Aes, CmacAes, RsaPrivate, RsaPublic, Ec };

struct CheckCase {
  const char* name;
  KeyKind key;
  uint16_t check_opcode;
  // The messages of that opcode one operation on an empty message sends: the check, and for a
  // signature its sign request.
  size_t sent;
  std::function<std::string(const keys::HsmKey&)> operation;
};

class ProviderKeyChecks : public provider_ops_test::ProviderOpsCluster {
 protected:
  void SetUp() override {
    ProviderOpsCluster::SetUp();
    if (HasFatalFailure()) return;
    hsm_ = hsm_connections()[0];
    session_handle_ = *pool_.run(hsm_->get_hsm_management_session_handle());
    const auto lines = lines_of(orvelant::testing::python(
        tmp_,
        "from cryptography.hazmat.primitives.asymmetric import rsa, ec\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "f = lambda k: k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex()\n"
        "r = rsa.generate_private_key(65537, 2048)\n"
        "n = r.public_key().public_numbers().n\n"
        "print(f(r)); print(n.to_bytes(256, 'big').hex()); print(f(ec.generate_private_key(ec.SECP256R1())))\n"));
    ASSERT_EQ(lines.size(), 3u);
    rsa_pkcs8_ = unhex(lines[0]);
    rsa_modulus_ = unhex(lines[1]);
    ec_pkcs8_ = unhex(lines[2]);
  }

  static std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(out.substr(at, nl - at));
    }
    return lines;
  }

  // A session key of the kind on the chosen node: its handle there.
  uint64_t import(KeyKind kind) {
    zeph1::ConnectionLink link{&pool_, hsm_, session_handle_};
    switch (kind) {
      case KeyKind::Aes:
        return zeph1::import_secret_key(link, session_handle_, Bytes(16, 1), core::KeyType::Aes,
                                        {Attribute::of<AT::Encrypt>(true), Attribute::of<AT::Decrypt>(true)});
      case KeyKind::CmacAes:
        return zeph1::import_secret_key(link, session_handle_, Bytes(16, 2), core::KeyType::Aes,
                                        {Attribute::of<AT::Sign>(true), Attribute::of<AT::Verify>(true)});
      case KeyKind::RsaPrivate:
        return zeph1::import_private_key(link, session_handle_, rsa_pkcs8_, core::KeyType::Rsa, true,
                                         {Attribute::of<AT::Decrypt>(true)});
      case KeyKind::RsaPublic:
        return zeph1::import_rsa_public_key(link, session_handle_, rsa_modulus_, Bytes{1, 0, 1});
      case KeyKind::Ec:
        return zeph1::import_private_key(link, session_handle_, ec_pkcs8_, core::KeyType::Ec, true,
                                         {Attribute::of<AT::Verify>(true)});
    }
    return 0;
  }
  // Deletes the key on its node behind the provider's back.
  bool delete_on_node(uint64_t handle) {
    auto request = zeph1::delete_object::create_delete_object_request(session_handle_, handle);
    if (!request) return false;
    auto reply = pool_.run(hsm_->send_to_management_e2e(std::move(*request), session_handle_));
    return reply && zeph1::delete_object::get_delete_object_response(*reply).has_value();
  }

  orvelant::testing::TempDir tmp_;
  cluster::HsmConnectionPtr hsm_;
  uint32_t session_handle_ = 0;
  Bytes rsa_pkcs8_, rsa_modulus_, ec_pkcs8_;
};

// Two operations in a row on one key each send the key's check; once the node has lost the key
// the next set-up fails with the check's KeyUsage(KeyHandleInvalid) instead of passing.
TEST_F(ProviderKeyChecks, EveryOperationSendsItsCheck) {
  namespace aes = zeph1::aes_encrypt_decrypt::common;
  namespace ecdsa = zeph1::ecdsa::sign_verify;
  namespace cmac = zeph1::cmac::sign_verify;
  core::Session& s = *session_;
  auto run = [this](auto set_up) { return empty_message(pool_, pool_.run(std::move(set_up))); };
  const std::vector<CheckCase> cases = {
      {"AES encrypt", KeyKind::Aes, opcode_of(aes::create_encrypt_init_request_for_aes_key(1, 1)), 1,
       [&](const keys::HsmKey& k) { return run(s.aes_ecb_encrypt(k)); }},
      {"AES decrypt", KeyKind::Aes, opcode_of(aes::create_decrypt_init_request_for_aes_key(1, 1)), 1,
       [&](const keys::HsmKey& k) { return run(s.aes_ecb_decrypt(k)); }},
      {"RSA PKCS sign", KeyKind::RsaPrivate, opcode_of(zrsa::PrivateKeyRsaPkcsSignInit::create_request(1, 1)), 2,
       [&](const keys::HsmKey& k) { return run(s.rsa_pkcs_sign(k, std::nullopt)); }},
      {"RSA PKCS verify", KeyKind::RsaPublic, opcode_of(zrsa::PublicKeyRsaPkcsVerifyInit::create_request(1, 1)), 1,
       [&](const keys::HsmKey& k) { return run(s.rsa_pkcs_verify(k, std::nullopt)); }},
      {"RSA PKCS encrypt", KeyKind::RsaPublic, opcode_of(zrsa::RsaPkcsEncryptInit::create_encrypt_init_request(1, 1)),
       1, [&](const keys::HsmKey& k) { return run(s.rsa_pkcs_encrypt(k)); }},
      {"RSA PKCS decrypt", KeyKind::RsaPrivate, opcode_of(zrsa::RsaPkcsDecryptInit::create_decrypt_init_request(1, 1)),
       1, [&](const keys::HsmKey& k) { return run(s.rsa_pkcs_decrypt(k)); }},
      {"ECDSA sign", KeyKind::Ec, opcode_of(ecdsa::EcdsaSignInit::create_request(1, 1)), 2,
       [&](const keys::HsmKey& k) { return run(s.ecdsa_sign_with_no_digest(k)); }},
      {"ECDSA verify", KeyKind::Ec, opcode_of(ecdsa::EcdsaVerifyInit::create_request(1, 1)), 1,
       [&](const keys::HsmKey& k) { return run(s.ecdsa_verify_with_no_digest(k)); }},
      {"CMAC sign", KeyKind::CmacAes, opcode_of(cmac::CmacSignInit::create_request(1, 1)), 2,
       [&](const keys::HsmKey& k) { return run(s.cmac_sign(k)); }},
      {"CMAC verify", KeyKind::CmacAes, opcode_of(cmac::CmacVerifyInit::create_request(1, 1)), 1,
       [&](const keys::HsmKey& k) { return run(s.cmac_verify(k)); }},
  };
  const std::string lost = KU(KU::Kind::KeyHandleInvalid).display();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.check_opcode, 0u);
    const uint64_t handle = import(c.key);
    ASSERT_NE(handle, 0u);
    const auto key = keys::create_ephemeral_hsm_key(handle, hsm_, std::nullopt, false);
    clear_traces();
    EXPECT_EQ(c.operation(key), "");
    EXPECT_EQ(opcode_count(c.check_opcode), c.sent);
    EXPECT_EQ(c.operation(key), "");
    EXPECT_EQ(opcode_count(c.check_opcode), 2 * c.sent);
    ASSERT_TRUE(delete_on_node(handle));
    EXPECT_EQ(c.operation(key), lost);
    EXPECT_EQ(opcode_count(c.check_opcode), 2 * c.sent + 1);
  }
}

}  // namespace
