// Keys of known value on a simulated node through the provider's own commands: secret keys and
// private keys (PKCS #8 DER) imported in the two steps of a plaintext import, and RSA public keys
// created from their modulus and exponent.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "orvelant/zeph1/key_mgmt.h"
#include "provider_sim_link.h"

namespace orvelant::zeph1 {
namespace {

// A link is anything with `std::optional<HsmResponse> call(HsmRequest)`: a SimLink, or a provider
// connection's end-to-end path (provider_connection_link.h).

// Sends a request that was built (failing the test when it was not) and reads its reply.
template <typename Link, typename R>
std::optional<HsmResponse> send_request(Link& link, R req) {
  EXPECT_TRUE(req) << (req ? "" : req.error().display());
  if (!req) return std::nullopt;
  return link.call(std::move(*req));
}

// Step 1 of an import: the plaintext wrapped under the HSM's import key.
template <typename Link>
std::optional<SecureBytes> wrap_for_import(Link& link, uint32_t session, const std::vector<uint8_t>& plaintext) {
  auto reply = send_request(
      link, key_import::EncryptPlaintextKeyForImportRequest::create_request(session, util::secure_copy(plaintext)));
  if (!reply) return std::nullopt;
  auto wrapped = key_import::EncryptPlaintextKeyForImportRequest::process_response(std::move(*reply));
  EXPECT_TRUE(wrapped) << (wrapped ? "" : wrapped.error().display());
  if (!wrapped) return std::nullopt;
  return std::move(*wrapped);
}

// The new key's handle from the reply to `req`, read by `Reader`; 0 (with a test failure) when it failed.
template <typename Reader = key_import::ImportEncryptedKey, typename Link, typename R>
uint64_t new_handle(Link& link, R req) {
  auto reply = send_request(link, std::move(req));
  if (!reply) return 0;
  auto handle = Reader::process_response(std::move(*reply));
  EXPECT_TRUE(handle) << (handle ? "" : handle.error().display());
  return handle.value_or(0);
}

// `base` with the attributes of `extra` added; an attribute in both takes the value from `extra`.
void with_extra(core::AttributeTemplate& base, core::AttributeTemplate extra) {
  for (auto& a : extra) {
    auto same = std::find_if(base.begin(), base.end(), [&](const core::Attribute& b) { return b.type() == a.type(); });
    if (same != base.end()) {
      *same = std::move(a);
    } else {
      base.push_back(std::move(a));
    }
  }
}

// A session secret key of known value; `extra` is added to its template (or overrides it).
template <typename Link>
uint64_t import_secret_key(Link& link, uint32_t session, const std::vector<uint8_t>& value, core::KeyType type,
                           core::AttributeTemplate extra = {}) {
  using AT = core::AttributeType;
  auto wrapped = wrap_for_import(link, session, value);
  if (!wrapped) return 0;
  core::AttributeTemplate attrs = {core::Attribute::of<AT::ObjectClass>(core::ObjectClass::SecretKey),
                                   core::Attribute::of<AT::KeyType>(type), core::Attribute::of<AT::Token>(false)};
  with_extra(attrs, std::move(extra));
  return new_handle(link, key_import::ImportEncryptedKey::create_request_for_symmetric_keys(
                              session, std::move(*wrapped), std::move(attrs), {}));
}

// A session private key (RSA with or without its CRT values, or EC) that can sign; `extra` is added
// to its template.
template <typename Link>
uint64_t import_private_key(Link& link, uint32_t session, const std::vector<uint8_t>& pkcs8, core::KeyType type,
                            bool crt = true, core::AttributeTemplate extra = {}) {
  using AT = core::AttributeType;
  using IK = key_import::ImportEncryptedKey;
  auto wrapped = wrap_for_import(link, session, pkcs8);
  if (!wrapped) return 0;
  core::AttributeTemplate attrs = {core::Attribute::of<AT::ObjectClass>(core::ObjectClass::PrivateKey),
                                   core::Attribute::of<AT::KeyType>(type), core::Attribute::of<AT::Token>(false),
                                   core::Attribute::of<AT::Sign>(true)};
  with_extra(attrs, std::move(extra));
  if (type == core::KeyType::Ec) {
    return new_handle(link, IK::create_request_for_ec_private_keys(session, std::move(*wrapped), std::move(attrs), {}));
  }
  if (crt) {
    return new_handle(link, IK::create_request_for_rsa_private_key_with_crt_components(session, std::move(*wrapped),
                                                                                        std::move(attrs), {}));
  }
  return new_handle(link, IK::create_request_for_rsa_private_key_with_no_crt_components(session, std::move(*wrapped),
                                                                                         std::move(attrs), {}));
}

// A session RSA public key from its modulus and public exponent (big-endian), that can verify and
// encrypt; `extra` is added to its template.
template <typename Link>
uint64_t import_rsa_public_key(Link& link, uint32_t session, const std::vector<uint8_t>& modulus,
                               const std::vector<uint8_t>& exponent, core::AttributeTemplate extra = {}) {
  using AT = core::AttributeType;
  core::AttributeTemplate attrs = {core::Attribute::of<AT::ObjectClass>(core::ObjectClass::PublicKey),
                                   core::Attribute::of<AT::KeyType>(core::KeyType::Rsa),
                                   core::Attribute::of<AT::PublicExponent>(core::BigEndianUnsignedBigInteger(exponent)),
                                   core::Attribute::of<AT::Token>(false), core::Attribute::of<AT::Verify>(true),
                                   core::Attribute::of<AT::Encrypt>(true)};
  with_extra(attrs, std::move(extra));
  return new_handle<key_import::ImportPublicKey>(
      link, key_import::ImportPublicKey::create_request(session, modulus, std::move(attrs), {}));
}

}  // namespace
}  // namespace orvelant::zeph1
