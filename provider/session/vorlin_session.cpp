/*
 * Supplies the concrete session class, whose overrides mostly pin the session, fix the flag or
 * mode that tells sibling calls apart, and forward to free functions of the operation layers. The
 * factory returns it owned by a shared_ptr, which the pinning relies on. The free functions after
 * it reach the HSMs through the provider connection of the session's internal part; that
 * connection can be gone, so they test it before use. Session information is built from a
 * reachability check, the logged-in role and session_state, and closing detaches the session
 * before its ephemeral keys are cleaned up.
 */
#include <fmt/format.h>

#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/ops/cipher/aes.h"
#include "orvelant/ops/cipher/aes_gcm_wrap.h"
#include "orvelant/ops/cipher/des3.h"
#include "orvelant/ops/digest.h"
#include "orvelant/ops/ecdsa.h"
#include "orvelant/ops/mac.h"
#include "orvelant/ops/random.h"
#include "orvelant/ops/rsa/operations.h"
#include "orvelant/session/attributes.h"
#include "orvelant/session/authentication.h"
#include "orvelant/session/key_management/derive.h"
#include "orvelant/session/key_management/generation.h"
#include "orvelant/session/key_management/import/import_key.h"
#include "orvelant/session/key_management/persist_key.h"
#include "orvelant/session/key_management/unwrap.h"
#include "orvelant/session/key_management/wrap.h"
#include "orvelant/session/find_objects.h"
#include "orvelant/session/key_operations.h"
#include "orvelant/session/session.h"
#include "orvelant/session/user_management.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/binding.h"


namespace orvelant::session {

namespace {

// Adapts what the RSA and EC factories return to the interface's result: a failure is wrapped into
// the builder's error type, a finished builder is moved to the heap so it can be handed out
// through a base pointer.
core::GenerateKeyPairBuilder::Result key_pair_builder(
    std::expected<key_management::ProviderKeyPairBuilder, core::CommonProviderError> made) {
  if (!made) return std::unexpected(core::GenerateKeyPairBuilderError(std::move(made).error()));
  return std::make_unique<key_management::ProviderKeyPairBuilder>(std::move(*made));
}

// The session with the operations of this layer.
class ProviderSession final : public VorlinSession {
 public:
  using VorlinSession::VorlinSession;

  // A coroutine of its own, unlike the plain forwards, because the error type has to be widened to
  // core::Error once the inner call has finished.
  core::AsyncResult<core::SessionInfo, core::Error> get_session_info() override {
    using Result = std::expected<core::SessionInfo, core::Error>;
    auto self = shared_from_this();
    // The namespace qualifier is needed: inside the class the plain name finds this member and not
    // the free function. The same holds for the other forwards to functions named like their
    // override.
    auto info = co_await session::get_session_info(std::move(self));
    if (!info) co_return Result(std::unexpected(core::Error(std::move(info).error())));
    co_return Result(*info);
  }

  // The logins hand the coroutines named values only (a coroutine must not be given a temporary
  // by value) and take the MFA strategy over before any coroutine starts.
  core::AsyncResult<void, core::LoginError> login(const core::AuthenticationStrategy& strategy) override {
    // The shared pointer goes into the returned task, so the session stays alive even if the
    // caller drops its own pointer before the task ends. The strategy is passed by reference, with
    // no copy made here.
    auto self = shared_from_this();
    // An empty strategy pointer stands for a login without MFA, so both kinds of login share one
    // function.
    std::shared_ptr<core::MfaStrategy> none;
    return session::login(std::move(self), strategy, std::move(none));
  }
  core::AsyncResult<void, core::LoginError> login_with_mfa(
      const core::AuthenticationStrategy& strategy, std::unique_ptr<core::MfaStrategy> mfa) override {
    auto self = shared_from_this();
    // Ownership passes from the caller's unique pointer to a shared one. A null argument becomes
    // an empty shared pointer, which is the same value that login passes.
    std::shared_ptr<core::MfaStrategy> shared = std::move(mfa);
    return session::login(std::move(self), strategy, std::move(shared));
  }
  // Differs from login in the function it forwards to and in the error type, LoginHsmError in
  // place of LoginError; pinning and the empty MFA strategy are the same.
  core::AsyncResult<void, core::LoginHsmError> login_get_any_error(
      const core::AuthenticationStrategy& strategy) override {
    auto self = shared_from_this();
    std::shared_ptr<core::MfaStrategy> none;
    return session::login_get_any_error(std::move(self), strategy, std::move(none));
  }
  core::AsyncResult<void, core::LoginHsmError> login_with_mfa_get_any_error(
      const core::AuthenticationStrategy& strategy, std::unique_ptr<core::MfaStrategy> mfa) override {
    auto self = shared_from_this();
    // Converted here, in a plain function, so the unique pointer is emptied at the call itself and
    // not when the task first runs.
    std::shared_ptr<core::MfaStrategy> shared = std::move(mfa);
    return session::login_get_any_error(std::move(self), strategy, std::move(shared));
  }
  core::AsyncResult<void, core::LogoutError> logout() override {
    // Logging out works on the session as a whole, so apart from the pinned pointer nothing is
    // handed over.
    auto self = shared_from_this();
    return session::logout(std::move(self));
  }

  // ---- user management ----
  std::unique_ptr<core::CreateUserOperationBuilder> create_user_operation_builder() override {
    // The user operation builders get a strong pointer. A builder that is kept can hold the
    // session alive, in contrast to the symmetric key builders below, which are given a weak one.
    return session::create_user_operation_builder(shared_from_this());
  }
  std::unique_ptr<core::ModifyUserOperationBuilder> modify_user_operation_builder() override {
    return session::modify_user_operation_builder(shared_from_this());
  }
  std::unique_ptr<core::ActivateClusterOperationBuilder> activate_cluster_operation_builder() override {
    return session::activate_cluster_operation_builder(shared_from_this());
  }
  std::unique_ptr<core::DeleteUserOperationBuilder> delete_user_operation_builder() override {
    return session::delete_user_operation_builder(shared_from_this());
  }
  // The listing follows the same pattern as the changing operations: this call only makes the
  // builder, and no HSM is contacted in this override.
  std::unique_ptr<core::ListUsersOperationBuilder> list_users_operation_builder() override {
    return session::list_users_operation_builder(shared_from_this());
  }

  // ---- keys ----
  CreateSymmetricKeyBuilder::Result create_des3_key_builder() override {
    // The builder is given a weak pointer, which by itself does not keep the session alive. The
    // operation mode is what separates the three symmetric key builders, so a new key type needs a
    // mode of its own rather than another function.
    return key_management::create_symmetric_key_builder(weak_from_this(), key_management::OperationMode::GenerateTripleDesKey);
  }
  CreateSymmetricKeyBuilder::Result create_aes_key_builder() override {
    return key_management::create_symmetric_key_builder(weak_from_this(), key_management::OperationMode::GenerateAesKey);
  }
  CreateSymmetricKeyBuilder::Result create_generic_secret_key_builder() override {
    return key_management::create_symmetric_key_builder(weak_from_this(),
                                                        key_management::OperationMode::GenerateGenericSecretKey);
  }
  // The two key pair factories return the builder by value or a provider error; key_pair_builder
  // brings both outcomes into the interface's form.
  GenerateKeyPairBuilder::Result generate_rsa_key_pair_builder() override {
    return key_pair_builder(key_management::ProviderKeyPairBuilder::new_rsa(weak_from_this()));
  }
  GenerateKeyPairBuilder::Result generate_ec_key_pair_builder() override {
    return key_pair_builder(key_management::ProviderKeyPairBuilder::new_ec(weak_from_this()));
  }
  // The import builders share one function, and the mode alone carries both the algorithm and, for
  // RSA and EC, whether the private or the public half is imported. A mode that does not match the
  // method's name would still compile, so the pairing has to be checked by eye when a method is
  // added.
  ImportKeyBuilder::Result create_import_aes_key_builder() override {
    return key_management::create_import_key_builder(weak_from_this(), key_management::OperationMode::ImportAesKey);
  }
  ImportKeyBuilder::Result create_import_triple_des_key_builder() override {
    return key_management::create_import_key_builder(weak_from_this(),
                                                     key_management::OperationMode::ImportTripleDesKey);
  }
  ImportKeyBuilder::Result create_import_generic_secret_key_builder() override {
    return key_management::create_import_key_builder(weak_from_this(),
                                                     key_management::OperationMode::ImportGenericSecretKey);
  }
  ImportKeyBuilder::Result create_import_rsa_private_key_builder() override {
    return key_management::create_import_key_builder(weak_from_this(),
                                                     key_management::OperationMode::ImportRsaPrivateKey);
  }
  ImportKeyBuilder::Result create_import_rsa_public_key_builder() override {
    return key_management::create_import_key_builder(weak_from_this(),
                                                     key_management::OperationMode::ImportRsaPublicKey);
  }
  ImportKeyBuilder::Result create_import_ec_private_key_builder() override {
    return key_management::create_import_key_builder(weak_from_this(),
                                                     key_management::OperationMode::ImportEcPrivateKey);
  }
  ImportKeyBuilder::Result create_import_ec_public_key_builder() override {
    return key_management::create_import_key_builder(weak_from_this(),
                                                     key_management::OperationMode::ImportEcPublicKey);
  }
  // ECDH and SP 800-108 derivation use the same three modes, DeriveAesKey, DeriveGenericSecretKey
  // and DeriveDes3Key. The mode names the kind of key that results, while the function called
  // selects the way it is derived.
  EcdhDeriveKeyBuilder::Result ecdh_derive_aes_key_builder() override {
    return key_management::derive::create_ecdh_derive_key_builder(weak_from_this(),
                                                                  key_management::OperationMode::DeriveAesKey);
  }
  EcdhDeriveKeyBuilder::Result ecdh_derive_generic_secret_key_builder() override {
    return key_management::derive::create_ecdh_derive_key_builder(
        weak_from_this(), key_management::OperationMode::DeriveGenericSecretKey);
  }
  EcdhDeriveKeyBuilder::Result ecdh_derive_des3_key_builder() override {
    return key_management::derive::create_ecdh_derive_key_builder(weak_from_this(),
                                                                  key_management::OperationMode::DeriveDes3Key);
  }
  // Takes the same mode as the ECDH method for AES; only the target function differs, so the mode
  // alone does not identify the derivation.
  Sp800_108DeriveKeyBuilder::Result sp800_108_derive_aes_key_builder() override {
    return key_management::derive::create_sp800_108_derive_key_builder(weak_from_this(),
                                                                       key_management::OperationMode::DeriveAesKey);
  }
  Sp800_108DeriveKeyBuilder::Result sp800_108_derive_generic_secret_key_builder() override {
    return key_management::derive::create_sp800_108_derive_key_builder(
        weak_from_this(), key_management::OperationMode::DeriveGenericSecretKey);
  }
  Sp800_108DeriveKeyBuilder::Result sp800_108_derive_des3_key_builder() override {
    return key_management::derive::create_sp800_108_derive_key_builder(weak_from_this(),
                                                                       key_management::OperationMode::DeriveDes3Key);
  }
  // The key and the point are copied before the task starts.
  core::AsyncResult<core::EcPoint, core::EcPointMultiplicationError> ec_point_multiply(const core::Key& key,
                                                                                      const core::EcPoint& point) override {
    // Stays empty when the key is not an HsmKey. The failure is not reported here, since this
    // plain function can only return a task; multiply turns the empty option into
    // UnsupportedKeyType.
    std::optional<keys::HsmKey> own;
    if (const auto* hsm_key = key.as<keys::HsmKey>()) own = *hsm_key;
    crypto::EcPublicKeyEncoded peer = point;
    auto self = shared_from_this();
    return multiply(std::move(self), std::move(own), std::move(peer));
  }
  // The coroutine half of ec_point_multiply. It is static and takes its inputs by value, so they
  // live in its own frame, and neither the caller's references nor the this pointer is needed once
  // it has been created.
  static core::AsyncResult<core::EcPoint, core::EcPointMultiplicationError> multiply(
      std::shared_ptr<VorlinSession> self, std::optional<keys::HsmKey> key, crypto::EcPublicKeyEncoded peer) {
    using Result = std::expected<core::EcPoint, core::EcPointMultiplicationError>;
    if (!key) {
      co_return Result(std::unexpected(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::UnsupportedKeyType)));
    }
    // The option was tested above, so taking its value is allowed; the key moves on as a plain
    // HsmKey.
    co_return co_await key_management::derive::ec_point_multiply(std::move(self), std::move(*key), std::move(peer));
  }
  core::AsyncResult<void, core::DeleteObjectError> delete_key(const core::Key& key) override {
    using Result = std::expected<void, core::DeleteObjectError>;
    // A read-only session is refused before the key is looked at.
    if (session_type() == core::SessionType::ReadOnly) {
      co_return Result(std::unexpected(core::CommonSessionError(core::CommonSessionError::Kind::SessionReadOnly)));
    }
    // The cast gives null for a key of another implementation, and such a key is refused before a
    // request is made for it.
    const auto* own = key.as<keys::HsmKey>();
    if (own == nullptr) {
      co_return Result(std::unexpected(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::UnsupportedKeyType)));
    }
    auto self = shared_from_this();
    // From here on the work runs on a copy, so the caller's key is no longer read. Until this line
    // it must stay alive, because a coroutine keeps only the reference to it.
    keys::HsmKey copy = *own;
    co_return co_await session::delete_key(std::move(self), std::move(copy));
  }

  // ---- host digests and random bytes ----
  core::AsyncResult<core::DigestStreams, core::DigestError> create_digest(core::DigestMechanism mechanism) override {
    // Pins the session for the digest as the other operations do, although no key is involved; the
    // mechanism is passed through unchanged.
    auto self = shared_from_this();
    return ops::create_digest(std::move(self), mechanism);
  }
  core::AsyncResult<util::SecureBytes, core::RandomGenerationError> generate_random(uint64_t length) override {
    auto self = shared_from_this();
    // The length is not checked or split at this level, so a limit has to be looked for in the
    // function called.
    return ops::generate_random(std::move(self), length);
  }

  core::AsyncResult<void, core::PersistKeyError> persist_key(core::Key& key) override {
    using Result = std::expected<void, core::PersistKeyError>;
    // The same order as in delete_key: the session type is tested first, so a read-only session
    // gives SessionReadOnly even for a key of a foreign type.
    if (session_type() == core::SessionType::ReadOnly) {
      co_return Result(std::unexpected(core::CommonSessionError(core::CommonSessionError::Kind::SessionReadOnly)));
    }
    // Needs a non-const pointer, because persist_key is given the caller's key object itself. The
    // pointer form of the cast yields null for another type where the reference form would throw.
    auto* own = dynamic_cast<keys::HsmKey*>(&key);
    if (own == nullptr) {
      co_return Result(std::unexpected(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::UnsupportedKeyType)));
    }
    auto self = shared_from_this();
    // Unlike delete_key no copy is made: the caller's key has to stay alive until this task has
    // completed.
    co_return co_await key_management::persist_key(std::move(self), *own);
  }

  std::expected<std::unique_ptr<core::GetAttributesBuilder>, core::CreateGetAttributesBuilderError>
  build_get_attribute_collection_builder(const core::Key& key) override {
    // Returns a builder or an error at once, not a task, and gives the builder function a strong
    // session pointer together with the reference to the key.
    return session::build_get_attribute_collection_builder(shared_from_this(), key);
  }

  std::expected<std::unique_ptr<core::FindObjectsBuilder>, core::FindObjectsBuilderError> create_find_objects_builder()
      override {
    // Here the builder function gets a weak pointer, as with the symmetric key builders, so it has
    // to cope with a session that no longer exists.
    return session::create_find_objects_builder(weak_from_this());
  }

  // ---- ECDSA ----
  core::EcdsaSignVerify::SignResult ecdsa_sign_with_no_digest(const core::Key& key) override {
    // The two signing methods meet in one function, where an empty hash option stands for the
    // variant without a digest. Verification uses the same convention, so the two sides must agree
    // on it.
    auto self = shared_from_this();
    return ops::ecdsa::ecdsa_sign(std::move(self), key, std::nullopt);
  }
  core::EcdsaSignVerify::SignResult ecdsa_sign_with_digest(const core::Key& key, core::HashAlgorithm hash) override {
    auto self = shared_from_this();
    return ops::ecdsa::ecdsa_sign(std::move(self), key, hash);
  }
  core::EcdsaSignVerify::VerifyResult ecdsa_verify_with_no_digest(const core::Key& key) override {
    auto self = shared_from_this();
    return ops::ecdsa::ecdsa_verify(std::move(self), key, std::nullopt);
  }
  core::EcdsaSignVerify::VerifyResult ecdsa_verify_with_digest(const core::Key& key,
                                                               core::HashAlgorithm hash) override {
    // The hash is turned into an engaged option here; the caller has to choose the one used for
    // signing for the verification to match.
    auto self = shared_from_this();
    return ops::ecdsa::ecdsa_verify(std::move(self), key, hash);
  }

  // ---- MACs ----
  core::AsyncResult<core::SignStreams<core::HmacSignStreamError>, core::HmacSignOperationError> hmac_sign(
      const core::Key& key, core::HashAlgorithm hash) override {
    // For HMAC the hash is mandatory and is passed as a plain value. The CMAC methods below take
    // none, as that MAC is built on the block cipher of the key itself.
    auto self = shared_from_this();
    return ops::mac::hmac_sign(std::move(self), key, hash);
  }
  core::AsyncResult<core::HmacVerifyStreams<core::HmacVerifyStreamError>, core::HmacSignOperationError>
  hmac_verify(const core::Key& key, core::HashAlgorithm hash) override {
    auto self = shared_from_this();
    return ops::mac::hmac_verify(std::move(self), key, hash);
  }
  core::AsyncResult<core::SignStreams<core::CmacSignStreamError>, core::CmacSignOperationError> cmac_sign(
      const core::Key& key) override {
    auto self = shared_from_this();
    return ops::mac::cmac_sign(std::move(self), key);
  }
  core::AsyncResult<core::VerifyStreams<core::CmacVerifyStreamError>, core::CmacSignOperationError> cmac_verify(
      const core::Key& key) override {
    // Setting up a CMAC verification reports CmacSignOperationError, the same type as for signing;
    // only the error type of the streams is separate.
    auto self = shared_from_this();
    return ops::mac::cmac_verify(std::move(self), key);
  }

  // ---- triple-DES streams ----
  // As the AES streams; every request runs under the key's operation tracking.
  core::Des3Ecb::Result des3_ecb_encrypt(const core::Key& key) override {
    // The last argument switches PKCS#7 padding: false here, true in the pkcs7 method below. The
    // four ECB methods are thus two functions with one flag, and encryption and decryption of the
    // same data need the same flag.
    auto self = shared_from_this();
    return ops::cipher::des3_ecb_encrypt(std::move(self), key, false);
  }
  core::Des3Ecb::Result des3_ecb_pkcs7_encrypt(const core::Key& key) override {
    auto self = shared_from_this();
    return ops::cipher::des3_ecb_encrypt(std::move(self), key, true);
  }
  core::Des3Ecb::Result des3_ecb_decrypt(const core::Key& key) override {
    auto self = shared_from_this();
    return ops::cipher::des3_ecb_decrypt(std::move(self), key, false);
  }
  core::Des3Ecb::Result des3_ecb_pkcs7_decrypt(const core::Key& key) override {
    auto self = shared_from_this();
    return ops::cipher::des3_ecb_decrypt(std::move(self), key, true);
  }
  core::Des3Cbc::Result des3_cbc_encrypt(const core::Key& key, core::Iv8 iv) override {
    // CBC adds an initialization vector of the 8-byte type, matching the DES block; the trailing
    // flag has the same meaning as in the ECB methods.
    auto self = shared_from_this();
    return ops::cipher::des3_cbc_encrypt(std::move(self), key, iv, false);
  }
  core::Des3Cbc::Result des3_cbc_pkcs7_encrypt(const core::Key& key, core::Iv8 iv) override {
    auto self = shared_from_this();
    return ops::cipher::des3_cbc_encrypt(std::move(self), key, iv, true);
  }
  core::Des3Cbc::Result des3_cbc_decrypt(const core::Key& key, core::Iv8 iv) override {
    auto self = shared_from_this();
    return ops::cipher::des3_cbc_decrypt(std::move(self), key, iv, false);
  }
  core::Des3Cbc::Result des3_cbc_pkcs7_decrypt(const core::Key& key, core::Iv8 iv) override {
    auto self = shared_from_this();
    return ops::cipher::des3_cbc_decrypt(std::move(self), key, iv, true);
  }

  // ---- AES streams ----
  // The session is pinned and the key borrowed until the returned task completes.
  core::AesEcb::Result aes_ecb_encrypt(const core::Key& key) override {
    // Again two functions serve four methods, with the padding flag last. Only the cipher
    // namespace functions differ from the triple-DES methods, so a change to the flag's meaning
    // has to be made for both families.
    auto self = shared_from_this();
    return ops::cipher::aes_ecb_encrypt(std::move(self), key, false);
  }
  core::AesEcb::Result aes_ecb_pkcs7_encrypt(const core::Key& key) override {
    auto self = shared_from_this();
    return ops::cipher::aes_ecb_encrypt(std::move(self), key, true);
  }
  core::AesEcb::Result aes_ecb_decrypt(const core::Key& key) override {
    auto self = shared_from_this();
    return ops::cipher::aes_ecb_decrypt(std::move(self), key, false);
  }
  core::AesEcb::Result aes_ecb_pkcs7_decrypt(const core::Key& key) override {
    auto self = shared_from_this();
    return ops::cipher::aes_ecb_decrypt(std::move(self), key, true);
  }
  core::AesCbc::Result aes_cbc_encrypt(const core::Key& key, core::Iv16 iv) override {
    // The vector has the 16-byte type, as AES blocks are twice as long as those of DES. It is
    // passed by value, so the caller's copy need not outlive the call.
    auto self = shared_from_this();
    return ops::cipher::aes_cbc_encrypt(std::move(self), key, iv, false);
  }
  core::AesCbc::Result aes_cbc_pkcs7_encrypt(const core::Key& key, core::Iv16 iv) override {
    auto self = shared_from_this();
    return ops::cipher::aes_cbc_encrypt(std::move(self), key, iv, true);
  }
  core::AesCbc::Result aes_cbc_decrypt(const core::Key& key, core::Iv16 iv) override {
    auto self = shared_from_this();
    return ops::cipher::aes_cbc_decrypt(std::move(self), key, iv, false);
  }
  core::AesCbc::Result aes_cbc_pkcs7_decrypt(const core::Key& key, core::Iv16 iv) override {
    auto self = shared_from_this();
    return ops::cipher::aes_cbc_decrypt(std::move(self), key, iv, true);
  }
  core::AesCtr::Result aes_ctr_encrypt(const core::Key& key, uint64_t counter_bits,
                                       std::optional<core::Iv16> counter_block) override {
    // The counter width and the optional starting block are passed on as given, with an absent
    // block left absent. No default is filled in at this level, so decryption must be given the
    // values that the encryption really used.
    auto self = shared_from_this();
    return ops::cipher::aes_ctr_encrypt(std::move(self), key, counter_bits, counter_block);
  }
  core::AesCtr::Result aes_ctr_decrypt(const core::Key& key, uint64_t counter_bits,
                                       std::optional<core::Iv16> counter_block) override {
    auto self = shared_from_this();
    return ops::cipher::aes_ctr_decrypt(std::move(self), key, counter_bits, counter_block);
  }
  core::AesGcm::EncryptResult encrypt_aes_gcm(const core::Key& key, std::optional<core::Bytes> iv, core::Bytes aad,
                                              std::optional<uint64_t> tag_len_bits) override {
    // The final flag separates this method from encrypt_orvelant_aes_gcm. Here the caller may
    // supply the vector or leave it out, and either case is passed on as it is.
    auto self = shared_from_this();
    return ops::cipher::encrypt_aes_gcm_unified(std::move(self), key, std::move(iv), std::move(aad), tag_len_bits,
                                                false);
  }
  core::AesGcm::EncryptResult encrypt_orvelant_aes_gcm(const core::Key& key, core::Bytes aad,
                                                       std::optional<uint64_t> tag_len_bits) override {
    // This variant has no vector parameter at all: an empty option goes in its place together with
    // the flag set to true, which lets both variants share one implementation.
    std::optional<core::Bytes> none;
    auto self = shared_from_this();
    return ops::cipher::encrypt_aes_gcm_unified(std::move(self), key, std::move(none), std::move(aad),
                                                tag_len_bits, true);
  }
  core::AesGcm::DecryptResult decrypt_aes_gcm(const core::Key& key, core::Bytes iv, core::Bytes aad,
                                              std::optional<uint64_t> tag_len_bits) override {
    // Decryption takes the vector as a required argument, where encryption has it optional,
    // because decryption cannot succeed without the one the encryption used.
    auto self = shared_from_this();
    return ops::cipher::decrypt_aes_gcm_unified(std::move(self), key, std::move(iv), std::move(aad), tag_len_bits,
                                                false);
  }
  core::AesGcm::DecryptResult decrypt_orvelant_aes_gcm(const core::Key& key, core::Bytes aad,
                                                       std::optional<uint64_t> tag_len_bits) override {
    // The parameter is not optional on this path, so an empty byte string fills the place. The
    // true flag marks it as the variant that takes no vector from its caller.
    core::Bytes none;
    auto self = shared_from_this();
    return ops::cipher::decrypt_aes_gcm_unified(std::move(self), key, std::move(none), std::move(aad),
                                                tag_len_bits, true);
  }
  core::AsyncResult<core::AesGcm::WrappedWithIv, core::aes_gcm::WrapError> wrap_key_aes_gcm(
      const core::Key& wrapping_key, const core::Key& key, std::optional<core::Bytes> iv, core::Bytes aad,
      std::optional<uint64_t> tag_len_bits) override {
    // The additional data is put into an option that is engaged even when the bytes are empty, so
    // from this method the wrap function never sees it as absent. The vector, in contrast, can be
    // absent.
    auto self = shared_from_this();
    return ops::cipher::wrap_key_aes_gcm(std::move(self), wrapping_key, key, std::move(iv),
                                         std::optional<core::Bytes>(std::move(aad)), tag_len_bits);
  }
  std::expected<std::unique_ptr<core::AesGcmWrapKeyContext>, core::CreateAesGcmWrapKeyContextError>
  create_aes_gcm_wrap_key_context(core::Bytes aad, std::optional<uint64_t> tag_len_bits) override {
    // A context is made from the parameters alone, without the keys, unlike the one-shot wrap
    // above which takes both of them.
    return ops::cipher::create_aes_gcm_wrap_key_context(shared_from_this(), std::move(aad), tag_len_bits);
  }
  core::UnwrapBuilderResult<core::AesGcmUnwrapKeyBuilder> create_aes_gcm_unwrap_key_builder(
      core::KeyType key_type, core::ObjectClass object_class) override {
    // The key type and the object class describe the key that is to come out of the unwrapping,
    // not the one that unwraps it; that one is not an argument here.
    return key_management::create_aes_gcm_unwrap_key_builder(shared_from_this(), key_type, object_class);
  }
  core::UnwrapBuilderResult<core::AesCbcUnwrapKeyBuilder> create_aes_cbc_no_padding_unwrap_key_builder(
      core::KeyType key_type, core::ObjectClass object_class) override {
    return key_management::create_aes_cbc_no_padding_unwrap_key_builder(shared_from_this(), key_type, object_class);
  }

  // ---- RSA ----
  core::RsaNoPaddingSignVerify::SignResult rsa_no_padding_sign(const core::Key& key) override {
    auto self = shared_from_this();
    // The plain variant passes false and no modulus, the checked one below passes true with the
    // configuration it was given. The flag and the option are set together, so in these calls a
    // present configuration goes with true.
    return ops::rsa::rsa_no_padding_sign(std::move(self), key, false, std::nullopt);
  }
  core::RsaNoPaddingSignVerify::SignResult rsa_no_padding_sign_checked(
      const core::Key& key, core::RsaNoPaddingConfig public_modulus) override {
    auto self = shared_from_this();
    return ops::rsa::rsa_no_padding_sign(std::move(self), key, true, std::move(public_modulus));
  }
  core::RsaNoPaddingSignVerify::VerifyResult rsa_no_padding_verify(const core::Key& key) override {
    auto self = shared_from_this();
    // Verification has no checked variant and therefore needs neither the flag nor the
    // configuration.
    return ops::rsa::rsa_no_padding_verify(std::move(self), key);
  }
  core::RsaNoPaddingEncryptDecrypt::EncryptResult rsa_no_padding_public_key_encrypt(const core::Key& key) override {
    auto self = shared_from_this();
    // Follows the convention of the signing pair: false with no configuration here, true with one
    // in the checked method.
    return ops::rsa::rsa_no_padding_public_key_encrypt(std::move(self), key, false, std::nullopt);
  }
  core::RsaNoPaddingEncryptDecrypt::EncryptResult rsa_no_padding_public_key_encrypt_checked(
      const core::Key& key, core::RsaNoPaddingConfig public_modulus) override {
    auto self = shared_from_this();
    return ops::rsa::rsa_no_padding_public_key_encrypt(std::move(self), key, true, std::move(public_modulus));
  }
  core::RsaNoPaddingEncryptDecrypt::DecryptResult rsa_no_padding_private_key_decrypt(const core::Key& key) override {
    auto self = shared_from_this();
    return ops::rsa::rsa_no_padding_private_key_decrypt(std::move(self), key);
  }
  core::AsyncResult<core::SignStreams<core::RsaPkcsSignStreamError>, core::rsa_pkcs::sign_verify::OperationError>
  rsa_pkcs_sign(const core::Key& key, std::optional<core::HashAlgorithm> digest) override {
    auto self = shared_from_this();
    // One method covers both forms through the caller's option, where ECDSA has two methods: an
    // absent digest is passed on as absent.
    return ops::rsa::rsa_pkcs_sign(std::move(self), key, digest);
  }
  core::AsyncResult<core::VerifyStreams<core::RsaPkcsVerifyStreamError>, core::rsa_pkcs::sign_verify::OperationError>
  rsa_pkcs_verify(const core::Key& key, std::optional<core::HashAlgorithm> digest) override {
    auto self = shared_from_this();
    return ops::rsa::rsa_pkcs_verify(std::move(self), key, digest);
  }
  core::AsyncResult<core::SignRecoverStreams<core::RsaPkcsSignRecoverVerifyRecover::StreamErrorType>,
                    core::RsaPkcsSignRecoverVerifyRecover::SetupError>
  rsa_pkcs_sign_recover(const core::Key& key) override {
    auto self = shared_from_this();
    // The recover operations are pinned like the others, but return stream types of their own and
    // take no digest argument.
    return ops::rsa::rsa_pkcs_sign_recover(std::move(self), key);
  }
  core::AsyncResult<core::VerifyRecoverStreams<core::RsaPkcsSignRecoverVerifyRecover::StreamErrorType>,
                    core::RsaPkcsSignRecoverVerifyRecover::SetupError>
  rsa_pkcs_verify_recover(const core::Key& key) override {
    auto self = shared_from_this();
    return ops::rsa::rsa_pkcs_verify_recover(std::move(self), key);
  }
  core::RsaPkcsEncryptDecrypt::Result rsa_pkcs_encrypt(const core::Key& key) override {
    auto self = shared_from_this();
    return ops::rsa::rsa_pkcs_encrypt(std::move(self), key);
  }
  core::RsaPkcsEncryptDecrypt::Result rsa_pkcs_decrypt(const core::Key& key) override {
    auto self = shared_from_this();
    return ops::rsa::rsa_pkcs_decrypt(std::move(self), key);
  }
  core::RsaPkcsOaepEncryptDecrypt::Result rsa_pkcs_oaep_encrypt(const core::Key& key,
                                                                core::RsaPkcsOaepParams params) override {
    auto self = shared_from_this();
    // The parameters are handed on without a check here. Encryption and decryption have to be
    // given equal ones, since OAEP data cannot be decoded under a different hash setting.
    return ops::rsa::rsa_pkcs_oaep_encrypt(std::move(self), key, params);
  }
  core::RsaPkcsOaepEncryptDecrypt::Result rsa_pkcs_oaep_decrypt(const core::Key& key,
                                                                core::RsaPkcsOaepParams params) override {
    auto self = shared_from_this();
    return ops::rsa::rsa_pkcs_oaep_decrypt(std::move(self), key, params);
  }
  core::RsaPkcsPssSignVerify::SignResult rsa_pkcs_pss_sign_with_no_digest(const core::Key& key, uint64_t salt_length,
                                                                          core::HashAlgorithm hash) override {
    auto self = shared_from_this();
    // The hash is needed in both PSS variants, so its presence does not tell them apart as it does
    // for ECDSA; the last argument does, false without a digest step and true with one.
    return ops::rsa::rsa_pkcs_pss_sign(std::move(self), key, salt_length, hash, false);
  }
  core::RsaPkcsPssSignVerify::SignResult rsa_pkcs_pss_sign_with_digest(const core::Key& key, uint64_t salt_length,
                                                                       core::HashAlgorithm hash) override {
    auto self = shared_from_this();
    return ops::rsa::rsa_pkcs_pss_sign(std::move(self), key, salt_length, hash, true);
  }
  core::RsaPkcsPssSignVerify::VerifyResult rsa_pkcs_pss_verify_with_no_digest(const core::Key& key,
                                                                              uint64_t salt_length,
                                                                              core::HashAlgorithm hash) override {
    auto self = shared_from_this();
    // The flag, the hash and the salt length must match those of the signing call. Mixing the two
    // variants compiles, since their signatures are the same.
    return ops::rsa::rsa_pkcs_pss_verify(std::move(self), key, salt_length, hash, false);
  }
  core::RsaPkcsPssSignVerify::VerifyResult rsa_pkcs_pss_verify_with_digest(const core::Key& key, uint64_t salt_length,
                                                                           core::HashAlgorithm hash) override {
    auto self = shared_from_this();
    return ops::rsa::rsa_pkcs_pss_verify(std::move(self), key, salt_length, hash, true);
  }

  // ---- key wrap and unwrap ----
  // The keys are borrowed until the returned task completes.
  core::AsyncResult<core::Bytes, core::WrapKeyError> wrap_key_aes_no_pad(const core::Key& wrapping_key,
                                                                         const core::Key& key,
                                                                         std::optional<core::Bytes> iv) override {
    // The three AES wraps and the RSA PKCS wrap differ in the mechanism alone and go through
    // one_shot_wrap. An absent vector is passed on as absent, not replaced here.
    return one_shot_wrap(wrapping_key, key, std::move(iv), core::WrapMechanism::AesKeyWrapNoPad);
  }
  core::AsyncResult<core::Bytes, core::WrapKeyError> wrap_key_aes_zero_pad(const core::Key& wrapping_key,
                                                                           const core::Key& key,
                                                                           std::optional<core::Bytes> iv) override {
    return one_shot_wrap(wrapping_key, key, std::move(iv), core::WrapMechanism::AesKeyWrapZeroPad);
  }
  core::AsyncResult<core::Bytes, core::WrapKeyError> wrap_key_aes_pkcs5_pad(const core::Key& wrapping_key,
                                                                            const core::Key& key,
                                                                            std::optional<core::Bytes> iv) override {
    return one_shot_wrap(wrapping_key, key, std::move(iv), core::WrapMechanism::AesKeyWrapPkcsPad);
  }
  core::AsyncResult<core::Bytes, core::WrapKeyError> wrap_key_rsa_aes(const core::Key& wrapping_key,
                                                                      const core::Key& key,
                                                                      core::RsaAesParams params) override {
    // Has its own target function because it takes a parameter structure and no initialization
    // vector, which does not fit the arguments of one_shot_wrap. The OAEP wrap below is separate
    // for the same reason.
    auto self = shared_from_this();
    return key_management::wrap_key_rsa_aes(std::move(self), wrapping_key, key, params);
  }
  core::AsyncResult<core::Bytes, core::WrapKeyError> wrap_key_rsa_oaep(const core::Key& wrapping_key,
                                                                       const core::Key& key,
                                                                       core::RsaPkcsOaepParams params) override {
    auto self = shared_from_this();
    return key_management::wrap_key_rsa_oaep(std::move(self), wrapping_key, key, params);
  }
  core::AsyncResult<core::Bytes, core::WrapKeyError> wrap_key_rsa_pkcs_pad(const core::Key& wrapping_key,
                                                                           const core::Key& key) override {
    // This mechanism uses no initialization vector, so the shared helper gets an empty option in
    // its place.
    return one_shot_wrap(wrapping_key, key, std::nullopt, core::WrapMechanism::RsaPkcs);
  }

  AesWrapUnwrap::ContextResult create_aes_no_padding_wrap_key_context(std::optional<core::Bytes> iv) override {
    // The context methods use the same mechanisms as the one-shot wraps, so a wrap through a
    // context and a direct one select the padding in the same way. The strong pointer lets a
    // context keep the session alive.
    return key_management::create_aes_wrap_key_context(shared_from_this(), std::move(iv),
                                                       core::WrapMechanism::AesKeyWrapNoPad);
  }
  AesWrapUnwrap::ContextResult create_aes_pkcs5_padding_wrap_key_context(std::optional<core::Bytes> iv) override {
    return key_management::create_aes_wrap_key_context(shared_from_this(), std::move(iv),
                                                       core::WrapMechanism::AesKeyWrapPkcsPad);
  }
  AesWrapUnwrap::ContextResult create_aes_zero_padding_wrap_key_context(std::optional<core::Bytes> iv) override {
    return key_management::create_aes_wrap_key_context(shared_from_this(), std::move(iv),
                                                       core::WrapMechanism::AesKeyWrapZeroPad);
  }
  core::UnwrapBuilderResult<core::AesNoPaddingUnwrapKeyBuilder> create_aes_no_padding_unwrap_key_builder(
      core::KeyType key_type, core::ObjectClass object_class) override {
    // Each unwrap method has a function and a builder type of its own, since the padding is part
    // of the type here and not a mechanism argument as it is for wrapping.
    return key_management::create_aes_no_padding_unwrap_key_builder(shared_from_this(), key_type, object_class);
  }
  core::UnwrapBuilderResult<core::AesPkcs5PaddingUnwrapKeyBuilder> create_aes_pkcs5_padding_unwrap_key_builder(
      core::KeyType key_type, core::ObjectClass object_class) override {
    return key_management::create_aes_pkcs5_padding_unwrap_key_builder(shared_from_this(), key_type, object_class);
  }
  core::UnwrapBuilderResult<core::AesZeroPaddingUnwrapKeyBuilder> create_aes_zero_padding_unwrap_key_builder(
      core::KeyType key_type, core::ObjectClass object_class) override {
    return key_management::create_aes_zero_padding_unwrap_key_builder(shared_from_this(), key_type, object_class);
  }
  std::expected<std::unique_ptr<core::WrapKeyContext>, core::CreateRsaAesWrapKeyContextError>
  create_rsa_aes_wrap_key_context(core::RsaAesParams params) override {
    // Creating the context can fail with its own error type, so the parameters are passed on
    // unchanged and the outcome is returned as it comes, without a conversion.
    return key_management::create_rsa_aes_wrap_key_context(shared_from_this(), params);
  }
  core::UnwrapBuilderResult<core::RsaAesUnwrapKeyBuilder> create_rsa_aes_unwrap_key_builder(
      core::KeyType key_type, core::ObjectClass object_class) override {
    return key_management::create_rsa_aes_unwrap_key_builder(shared_from_this(), key_type, object_class);
  }
  std::expected<std::unique_ptr<core::WrapKeyContext>, core::CreateRsaPkcsOaepWrapKeyContextError>
  create_rsa_pcks_oaep_wrap_context(core::RsaPkcsOaepParams params) override {
    return key_management::create_rsa_pcks_oaep_wrap_context(shared_from_this(), params);
  }
  core::UnwrapBuilderResult<core::RsaPkcsOaepUnwrapKeyBuilder> create_rsa_pkcs_oaep_unwrap_key_builder(
      core::KeyType key_type, core::ObjectClass object_class) override {
    return key_management::create_rsa_pkcs_oaep_unwrap_key_builder(shared_from_this(), key_type, object_class);
  }
  std::expected<std::unique_ptr<core::WrapKeyContext>, core::CommonProviderError> create_rsa_pkcs_wrap_key_context()
      override {
    // Takes no arguments, and its failures are plain provider errors, as there are no parameters
    // that could be invalid.
    return key_management::create_rsa_pkcs_wrap_key_context(shared_from_this());
  }
  core::UnwrapBuilderResult<core::RsaPkcsUnwrapKeyBuilder> create_rsa_pkcs_unwrap_key_builder(
      core::KeyType key_type, core::ObjectClass object_class) override {
    return key_management::create_rsa_pkcs_unwrap_key_builder(shared_from_this(), key_type, object_class);
  }

  asio::awaitable<void> close_session() override {
    auto self = shared_from_this();
    // A second pointer is made because the first one is still read for the log message after the
    // call, while this one is moved into the coroutine.
    auto pinned = self;
    auto closed = co_await session::close_session(std::move(pinned));
    // The interface returns nothing, so a failed close cannot be reported to the caller; a debug
    // line is the only trace of it.
    if (!closed) {
      ORV_DEBUG(cluster::kSessionTarget, "Session {} not closed: {}", self->display(),
                closed.error().display());
    }
  }
 private:
  // Common end of the wraps that need just a mechanism and perhaps a vector. The references to
  // both keys are passed on, not copied, which is why the caller's keys have to outlive the task.
  core::AsyncResult<core::Bytes, core::WrapKeyError> one_shot_wrap(const core::Key& wrapping_key, const core::Key& key,
                                                                   std::optional<core::Bytes> iv,
                                                                   core::WrapMechanism mechanism) {
    auto self = shared_from_this();
    // None of the mechanisms routed through here takes a hash, so the option stays empty. It is a
    // named object to keep temporaries out of the coroutine's by-value parameters.
    std::optional<core::HashAlgorithm> no_hash;
    return key_management::wrap_key(std::move(self), wrapping_key, key, std::move(iv), no_hash, mechanism);
  }
};

}  // namespace

// The session has to be created with shared ownership: shared_from_this throws bad_weak_ptr on an
// object that no shared_ptr owns, and nearly each override calls it. The concrete class stays
// hidden behind the base pointer.
std::shared_ptr<VorlinSession> make_vorlin_session(core::SessionType type,
                                                   std::unique_ptr<VorlinSessionInternal> internal) {
  return std::make_shared<ProviderSession>(type, std::move(internal));
}

// Computes the state number from the session type and the logged-in role. Without a role it is 0
// for read-only and 2 otherwise, for a crypto user 1 or 3, and for an officer in a session that is
// not read-only 4.
std::expected<uint32_t, SessionInfoError> session_state(core::SessionType type,
                                                        const std::optional<core::Role>& role) {
  const bool read_only = type == core::SessionType::ReadOnly;
  if (!role) return read_only ? 0u : 2u;
  auto user_type = zeph1::user_type_from_role(*role);
  // The conversion may yield no user type. Testing that first keeps such a role from being
  // dereferenced and lets it run through to UnsupportedRole.
  if (user_type && *user_type == zeph1::UserType::QD_CRYPTO_USER) return read_only ? 1u : 3u;
  if (user_type && *user_type == zeph1::UserType::QD_CRYPTO_OFFICER) {
    // An officer has no read-only state, so this pair is an error and not a number.
    if (read_only) {
      return std::unexpected(SessionInfoError(SessionInfoError::Kind::CryptoOfficerInReadOnlySession));
    }
    return 4u;
  }
  // Reached by roles without a user type and by types other than user and officer; the debug form
  // of the role goes into the error for diagnosis.
  return std::unexpected(
      SessionInfoError(SessionInfoError::Kind::UnsupportedRole, {core::Arg::name(role->debug())}));
}

asio::awaitable<std::expected<core::SessionInfo, SessionInfoError>> get_session_info(
    std::shared_ptr<VorlinSession> session) {
  using Result = std::expected<core::SessionInfo, SessionInfoError>;
  // Proves that some HSM is reachable; the connection itself is not used.
  auto self = session;
  // The copy is moved away because the session itself is still needed below. Whatever the reason
  // for the failure, the caller sees Disconnected, since the specific error is dropped.
  auto any = co_await get_hsm_connection(std::move(self));
  if (!any) {
    co_return Result(std::unexpected(
        SessionInfoError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))));
  }
  // The connection is let go at once, so it is not held while the role is awaited.
  any->reset();
  // Tested again although the check above passed: the provider connection can go away while this
  // coroutine is suspended. This case is reported as ProviderDisconnected, not as the device error
  // above.
  auto connection = session->internal().provider_connection_arc();
  if (!connection) {
    ORV_ERROR(cluster::kSessionTarget, "Failed to retrieve provider connection.");
    co_return Result(std::unexpected(SessionInfoError(SessionInfoError::Kind::ProviderDisconnected)));
  }
  auto role = co_await connection->logged_in_role();
  // An empty role is a normal input here and gives the state of a session without a login.
  auto state = session_state(session->session_type(), role);
  if (!state) co_return Result(std::unexpected(std::move(state).error()));
  core::SessionInfo info;
  info.slot_id = 0;
  info.state = *state;
  co_return Result(info);
}

asio::awaitable<std::expected<void, CloseSessionError>> close_session(
    std::shared_ptr<VorlinSession> session) {
  using Result = std::expected<void, CloseSessionError>;
  ORV_DEBUG(cluster::kSessionTarget, "Closing session {}", session->session_id().debug());
  // Without a provider connection the function stops here with an error, and neither the removal
  // nor the key cleanup takes place.
  auto connection = session->internal().provider_connection_arc();
  if (!connection) {
    co_return Result(std::unexpected(CloseSessionError(CloseSessionError::Kind::ProviderDisconnected)));
  }
  // The session leaves the provider connection's care first and its keys are cleaned up second, so
  // the cleanup works for a session that has already been taken out.
  co_await connection->remove_provider_session(*session);
  // The strong pointer is dropped before the cleanup is awaited, so this coroutine does not keep
  // the provider connection alive for that time.
  connection.reset();
  // The session keys are deleted from their HSMs without the list's lock held.
  auto pinned = session;
  co_await clean_up_ephemeral_keys(std::move(pinned));
  co_return Result();
}

asio::awaitable<bool> is_authenticated(std::shared_ptr<VorlinSession> session) {
  // A missing provider connection counts as not authenticated and is not an error, so a caller
  // cannot tell the two apart from the result.
  auto connection = session->internal().provider_connection_arc();
  if (!connection) co_return false;
  auto role = co_await connection->logged_in_role();
  co_return role.has_value();
}

// The variant that does not suspend. It has three outcomes: false without a provider connection or
// without a login, true with one, and an empty result when the role cannot be told at this moment.
// Callers must not read empty as false.
std::optional<bool> is_authenticated_now(VorlinSession& session) {
  auto connection = session.internal().provider_connection_arc();
  if (!connection) return false;
  auto role = connection->logged_in_role_now();
  if (!role) return std::nullopt;
  // The role comes as an option inside an option: the outer one says whether an answer was
  // available, the inner one whether somebody is logged in.
  return role->has_value();
}

// ---- choice of HSM connections ----

asio::awaitable<std::expected<std::vector<HsmConnectionPtr>, GetHsmConnectionError>>
get_hsm_connections(std::shared_ptr<VorlinSession> session) {
  using Result = std::expected<std::vector<HsmConnectionPtr>, GetHsmConnectionError>;
  // The sole failure made here is a missing provider connection. An empty list is returned as
  // success, which is why usable_connections tests for emptiness itself.
  auto connection = session->internal().provider_connection_arc();
  if (!connection) {
    co_return Result(std::unexpected(GetHsmConnectionError(GetHsmConnectionError::Kind::ProviderDisconnected)));
  }
  auto usable = co_await connection->get_hsm_connections();
  co_return Result(std::move(usable));
}

asio::awaitable<std::expected<HsmConnectionPtr, GetHsmConnectionError>> get_hsm_connection(
    std::shared_ptr<VorlinSession> session) {
  using Result = std::expected<HsmConnectionPtr, GetHsmConnectionError>;
  // The pointer is taken before the session is moved into the next call, and it is held across
  // both waits because the same provider connection makes the choice at the end.
  auto connection = session->internal().provider_connection_arc();
  if (!connection) {
    co_return Result(std::unexpected(GetHsmConnectionError(GetHsmConnectionError::Kind::ProviderDisconnected)));
  }
  auto usable = co_await get_hsm_connections(std::move(session));
  // The error already has the right type, so it is passed on without a conversion.
  if (!usable) co_return Result(std::unexpected(std::move(usable).error()));
  ORV_TRACE(cluster::kSessionTarget, "Retrieved available HSM connections");
  auto candidates = std::move(*usable);
  // The provider connection picks one of the candidates, and how it does so is not decided here. A
  // null answer becomes HsmDisconnected, so a successful result holds a usable pointer.
  auto chosen = co_await connection->get_hsm_connection(std::move(candidates));
  if (!chosen) co_return Result(std::unexpected(GetHsmConnectionError(GetHsmConnectionError::Kind::HsmDisconnected)));
  co_return Result(std::move(chosen));
}

}  // namespace orvelant::session
