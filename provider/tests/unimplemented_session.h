// A session whose operations all answer "not implemented", for test doubles that implement the
// few operations a test needs (ScriptedSession). Each asynchronous operation answers the error of
// its interface that carries Provider(OperationNotImplemented) with the operation's name; the
// logins answer LoginError::NotImplemented. The defaults of the interfaces themselves stay as they
// are; session information, the session type, close_session and debug are the deriving session's
// own. The provider's own session derives from core::Session directly, so that an operation added
// to the interface cannot go unimplemented there.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/core/not_implemented.h"
#include "orvelant/core/session.h"

namespace orvelant::testing {

using namespace orvelant::core;  // NOLINT(google-build-using-namespace): test helper
using core::not_implemented;

// A return type written in parentheses when it has commas.
template <typename T>
struct ParenType;
template <typename T>
struct ParenType<void(T)> {
  using type = T;
};
template <typename T>
using paren_t = typename ParenType<T>::type;
#define ORV_TYPE(T) paren_t<void(T)>

#define ORV_STUB_ASYNC(Ret, name, ...)                                                     \
  ORV_TYPE(Ret) name(__VA_ARGS__) override {                                               \
    co_return std::unexpected(                                                             \
        not_implemented<typename ORV_TYPE(Ret)::value_type::error_type>(#name));           \
  }
#define ORV_STUB_SYNC(Ret, name, ...)                                                      \
  ORV_TYPE(Ret) name(__VA_ARGS__) override {                                               \
    return std::unexpected(not_implemented<typename ORV_TYPE(Ret)::error_type>(#name));    \
  }

// A user operation that takes its properties (a password is wiped with the builder) and answers
// "not implemented" from its commit.
template <typename Output, typename E>
class UnimplementedUserOperation final : public UserOperationBuilder<Output, E> {
 public:
  explicit UnimplementedUserOperation(std::string_view name) : name_(name) {}
  std::expected<void, AddUserAttributeError> add_attribute(UserAttribute) override { return {}; }
  AsyncResult<Output, E> commit() override {
    co_return std::unexpected(not_implemented<E>(name_));
  }

 private:
  std::string name_;
};

class UnimplementedSession : public Session {
 public:
  // AesCbc
  ORV_STUB_ASYNC(AesCbc::Result, aes_cbc_encrypt, const Key&, Iv16)
  ORV_STUB_ASYNC(AesCbc::Result, aes_cbc_pkcs7_encrypt, const Key&, Iv16)
  ORV_STUB_ASYNC(AesCbc::Result, aes_cbc_decrypt, const Key&, Iv16)
  ORV_STUB_ASYNC(AesCbc::Result, aes_cbc_pkcs7_decrypt, const Key&, Iv16)
  ORV_STUB_SYNC(UnwrapBuilderResult<AesCbcUnwrapKeyBuilder>,
                create_aes_cbc_no_padding_unwrap_key_builder, KeyType, ObjectClass)
  // AesCtr
  ORV_STUB_ASYNC(AesCtr::Result, aes_ctr_encrypt, const Key&, uint64_t, std::optional<Iv16>)
  ORV_STUB_ASYNC(AesCtr::Result, aes_ctr_decrypt, const Key&, uint64_t, std::optional<Iv16>)
  // AesEcb
  ORV_STUB_ASYNC(AesEcb::Result, aes_ecb_encrypt, const Key&)
  ORV_STUB_ASYNC(AesEcb::Result, aes_ecb_pkcs7_encrypt, const Key&)
  ORV_STUB_ASYNC(AesEcb::Result, aes_ecb_decrypt, const Key&)
  ORV_STUB_ASYNC(AesEcb::Result, aes_ecb_pkcs7_decrypt, const Key&)
  // AesGcm
  ORV_STUB_ASYNC(AesGcm::EncryptResult, encrypt_aes_gcm, const Key&, std::optional<Bytes>, Bytes,
                 std::optional<uint64_t>)
  ORV_STUB_ASYNC(AesGcm::EncryptResult, encrypt_orvelant_aes_gcm, const Key&, Bytes,
                 std::optional<uint64_t>)
  ORV_STUB_ASYNC(AesGcm::DecryptResult, decrypt_aes_gcm, const Key&, Bytes, Bytes,
                 std::optional<uint64_t>)
  ORV_STUB_ASYNC(AesGcm::DecryptResult, decrypt_orvelant_aes_gcm, const Key&, Bytes,
                 std::optional<uint64_t>)
  ORV_STUB_SYNC(
      (std::expected<std::unique_ptr<AesGcmWrapKeyContext>, CreateAesGcmWrapKeyContextError>),
      create_aes_gcm_wrap_key_context, Bytes, std::optional<uint64_t>)
  ORV_STUB_ASYNC((AsyncResult<AesGcm::WrappedWithIv, aes_gcm::WrapError>), wrap_key_aes_gcm,
                 const Key&, const Key&, std::optional<Bytes>, Bytes, std::optional<uint64_t>)
  ORV_STUB_SYNC(UnwrapBuilderResult<AesGcmUnwrapKeyBuilder>, create_aes_gcm_unwrap_key_builder,
                KeyType, ObjectClass)
  // AesWrapUnwrap
  ORV_STUB_SYNC(AesWrapUnwrap::ContextResult, create_aes_no_padding_wrap_key_context,
                std::optional<Bytes>)
  ORV_STUB_SYNC(AesWrapUnwrap::ContextResult, create_aes_pkcs5_padding_wrap_key_context,
                std::optional<Bytes>)
  ORV_STUB_SYNC(AesWrapUnwrap::ContextResult, create_aes_zero_padding_wrap_key_context,
                std::optional<Bytes>)
  ORV_STUB_SYNC(UnwrapBuilderResult<AesNoPaddingUnwrapKeyBuilder>,
                create_aes_no_padding_unwrap_key_builder, KeyType, ObjectClass)
  ORV_STUB_SYNC(UnwrapBuilderResult<AesPkcs5PaddingUnwrapKeyBuilder>,
                create_aes_pkcs5_padding_unwrap_key_builder, KeyType, ObjectClass)
  ORV_STUB_SYNC(UnwrapBuilderResult<AesZeroPaddingUnwrapKeyBuilder>,
                create_aes_zero_padding_unwrap_key_builder, KeyType, ObjectClass)
  // Authentication
  AsyncResult<void, LoginError> login(const AuthenticationStrategy&) override {
    co_return std::unexpected(LoginError(LoginError::Kind::NotImplemented));
  }
  AsyncResult<void, LoginError> login_with_mfa(const AuthenticationStrategy&,
                                               std::unique_ptr<MfaStrategy>) override {
    co_return std::unexpected(LoginError(LoginError::Kind::NotImplemented));
  }
  AsyncResult<void, LoginHsmError> login_get_any_error(const AuthenticationStrategy&) override {
    co_return std::unexpected(LoginHsmError(LoginHsmError::Kind::NotImplemented));
  }
  AsyncResult<void, LoginHsmError> login_with_mfa_get_any_error(
      const AuthenticationStrategy&, std::unique_ptr<MfaStrategy>) override {
    co_return std::unexpected(LoginHsmError(LoginHsmError::Kind::NotImplemented));
  }
  ORV_STUB_ASYNC((AsyncResult<void, LogoutError>), logout)
  // CmacSignVerify
  ORV_STUB_ASYNC((AsyncResult<SignStreams<CmacSignStreamError>, CmacSignOperationError>), cmac_sign,
                 const Key&)
  ORV_STUB_ASYNC((AsyncResult<VerifyStreams<CmacVerifyStreamError>, CmacSignOperationError>),
                 cmac_verify, const Key&)
  // CreateGetAttributesBuilder
  ORV_STUB_SYNC(
      (std::expected<std::unique_ptr<GetAttributesBuilder>, CreateGetAttributesBuilderError>),
      build_get_attribute_collection_builder, const Key&)
  // CreateSymmetricKeyBuilder
  ORV_STUB_SYNC(CreateSymmetricKeyBuilder::Result, create_des3_key_builder)
  ORV_STUB_SYNC(CreateSymmetricKeyBuilder::Result, create_aes_key_builder)
  ORV_STUB_SYNC(CreateSymmetricKeyBuilder::Result, create_generic_secret_key_builder)
  // DeleteObject
  ORV_STUB_ASYNC((AsyncResult<void, DeleteObjectError>), delete_key, const Key&)
  // Des3Ecb
  ORV_STUB_ASYNC(Des3Ecb::Result, des3_ecb_encrypt, const Key&)
  ORV_STUB_ASYNC(Des3Ecb::Result, des3_ecb_pkcs7_encrypt, const Key&)
  ORV_STUB_ASYNC(Des3Ecb::Result, des3_ecb_decrypt, const Key&)
  ORV_STUB_ASYNC(Des3Ecb::Result, des3_ecb_pkcs7_decrypt, const Key&)
  // Digest
  ORV_STUB_ASYNC((AsyncResult<DigestStreams, DigestError>), create_digest, DigestMechanism)
  // Des3Cbc
  ORV_STUB_ASYNC(Des3Cbc::Result, des3_cbc_encrypt, const Key&, Iv8)
  ORV_STUB_ASYNC(Des3Cbc::Result, des3_cbc_pkcs7_encrypt, const Key&, Iv8)
  ORV_STUB_ASYNC(Des3Cbc::Result, des3_cbc_decrypt, const Key&, Iv8)
  ORV_STUB_ASYNC(Des3Cbc::Result, des3_cbc_pkcs7_decrypt, const Key&, Iv8)
  // EcdhDeriveKeyBuilder
  ORV_STUB_SYNC(EcdhDeriveKeyBuilder::Result, ecdh_derive_aes_key_builder)
  ORV_STUB_SYNC(EcdhDeriveKeyBuilder::Result, ecdh_derive_generic_secret_key_builder)
  ORV_STUB_SYNC(EcdhDeriveKeyBuilder::Result, ecdh_derive_des3_key_builder)
  // EcPointMultiplication
  ORV_STUB_ASYNC((AsyncResult<EcPoint, EcPointMultiplicationError>), ec_point_multiply, const Key&,
                 const EcPoint&)
  // EcdsaSignVerify
  ORV_STUB_ASYNC(EcdsaSignVerify::SignResult, ecdsa_sign_with_no_digest, const Key&)
  ORV_STUB_ASYNC(EcdsaSignVerify::SignResult, ecdsa_sign_with_digest, const Key&, HashAlgorithm)
  ORV_STUB_ASYNC(EcdsaSignVerify::VerifyResult, ecdsa_verify_with_no_digest, const Key&)
  ORV_STUB_ASYNC(EcdsaSignVerify::VerifyResult, ecdsa_verify_with_digest, const Key&, HashAlgorithm)
  // Find
  ORV_STUB_SYNC((std::expected<std::unique_ptr<FindObjectsBuilder>, FindObjectsBuilderError>),
                create_find_objects_builder)
  // GenerateKeyPairBuilder
  ORV_STUB_SYNC(GenerateKeyPairBuilder::Result, generate_rsa_key_pair_builder)
  ORV_STUB_SYNC(GenerateKeyPairBuilder::Result, generate_ec_key_pair_builder)
  // HmacSignVerify
  ORV_STUB_ASYNC((AsyncResult<SignStreams<HmacSignStreamError>, HmacSignOperationError>), hmac_sign,
                 const Key&, HashAlgorithm)
  ORV_STUB_ASYNC((AsyncResult<HmacVerifyStreams<HmacVerifyStreamError>, HmacSignOperationError>),
                 hmac_verify, const Key&, HashAlgorithm)
  // ImportKeyBuilder
  ORV_STUB_SYNC(ImportKeyBuilder::Result, create_import_aes_key_builder)
  ORV_STUB_SYNC(ImportKeyBuilder::Result, create_import_triple_des_key_builder)
  ORV_STUB_SYNC(ImportKeyBuilder::Result, create_import_generic_secret_key_builder)
  ORV_STUB_SYNC(ImportKeyBuilder::Result, create_import_rsa_private_key_builder)
  ORV_STUB_SYNC(ImportKeyBuilder::Result, create_import_rsa_public_key_builder)
  ORV_STUB_SYNC(ImportKeyBuilder::Result, create_import_ec_private_key_builder)
  ORV_STUB_SYNC(ImportKeyBuilder::Result, create_import_ec_public_key_builder)
  // KeyUtility
  ORV_STUB_ASYNC((AsyncResult<void, PersistKeyError>), persist_key, Key&)
  // RandomGeneration
  ORV_STUB_ASYNC((AsyncResult<util::SecureBytes, RandomGenerationError>), generate_random, uint64_t)
  // RsaAesWrapUnwrap
  ORV_STUB_SYNC((std::expected<std::unique_ptr<WrapKeyContext>, CreateRsaAesWrapKeyContextError>),
                create_rsa_aes_wrap_key_context, RsaAesParams)
  ORV_STUB_SYNC(UnwrapBuilderResult<RsaAesUnwrapKeyBuilder>, create_rsa_aes_unwrap_key_builder,
                KeyType, ObjectClass)
  // RsaNoPaddingSignVerify
  ORV_STUB_ASYNC(RsaNoPaddingSignVerify::SignResult, rsa_no_padding_sign, const Key&)
  ORV_STUB_ASYNC(RsaNoPaddingSignVerify::SignResult, rsa_no_padding_sign_checked, const Key&,
                 RsaNoPaddingConfig)
  ORV_STUB_ASYNC(RsaNoPaddingSignVerify::VerifyResult, rsa_no_padding_verify, const Key&)
  // RsaNoPaddingEncryptDecrypt
  ORV_STUB_ASYNC(RsaNoPaddingEncryptDecrypt::EncryptResult, rsa_no_padding_public_key_encrypt,
                 const Key&)
  ORV_STUB_ASYNC(RsaNoPaddingEncryptDecrypt::EncryptResult,
                 rsa_no_padding_public_key_encrypt_checked, const Key&, RsaNoPaddingConfig)
  ORV_STUB_ASYNC(RsaNoPaddingEncryptDecrypt::DecryptResult, rsa_no_padding_private_key_decrypt,
                 const Key&)
  // RsaPkcsSignRecoverVerifyRecover
  ORV_STUB_ASYNC((AsyncResult<SignRecoverStreams<RsaPkcsSignRecoverVerifyRecover::StreamErrorType>,
                              RsaPkcsSignRecoverVerifyRecover::SetupError>),
                 rsa_pkcs_sign_recover, const Key&)
  ORV_STUB_ASYNC((AsyncResult<VerifyRecoverStreams<RsaPkcsSignRecoverVerifyRecover::StreamErrorType>,
                              RsaPkcsSignRecoverVerifyRecover::SetupError>),
                 rsa_pkcs_verify_recover, const Key&)
  // RsaPkcsSignVerify
  ORV_STUB_ASYNC((AsyncResult<SignStreams<RsaPkcsSignStreamError>,
                              rsa_pkcs::sign_verify::OperationError>),
                 rsa_pkcs_sign, const Key&, std::optional<HashAlgorithm>)
  ORV_STUB_ASYNC((AsyncResult<VerifyStreams<RsaPkcsVerifyStreamError>,
                              rsa_pkcs::sign_verify::OperationError>),
                 rsa_pkcs_verify, const Key&, std::optional<HashAlgorithm>)
  // RsaPkcsEncryptDecrypt
  ORV_STUB_ASYNC(RsaPkcsEncryptDecrypt::Result, rsa_pkcs_encrypt, const Key&)
  ORV_STUB_ASYNC(RsaPkcsEncryptDecrypt::Result, rsa_pkcs_decrypt, const Key&)
  // RsaPkcsOaepWrapUnwrap
  ORV_STUB_SYNC(
      (std::expected<std::unique_ptr<WrapKeyContext>, CreateRsaPkcsOaepWrapKeyContextError>),
      create_rsa_pcks_oaep_wrap_context, RsaPkcsOaepParams)
  ORV_STUB_SYNC(UnwrapBuilderResult<RsaPkcsOaepUnwrapKeyBuilder>,
                create_rsa_pkcs_oaep_unwrap_key_builder, KeyType, ObjectClass)
  // RsaPkcsWrapUnwrap
  ORV_STUB_SYNC((std::expected<std::unique_ptr<WrapKeyContext>, CommonProviderError>),
                create_rsa_pkcs_wrap_key_context)
  ORV_STUB_SYNC(UnwrapBuilderResult<RsaPkcsUnwrapKeyBuilder>, create_rsa_pkcs_unwrap_key_builder,
                KeyType, ObjectClass)
  // RsaPkcsOaepEncryptDecrypt
  ORV_STUB_ASYNC(RsaPkcsOaepEncryptDecrypt::Result, rsa_pkcs_oaep_encrypt, const Key&,
                 RsaPkcsOaepParams)
  ORV_STUB_ASYNC(RsaPkcsOaepEncryptDecrypt::Result, rsa_pkcs_oaep_decrypt, const Key&,
                 RsaPkcsOaepParams)
  // Sp800_108DeriveKeyBuilder
  ORV_STUB_SYNC(Sp800_108DeriveKeyBuilder::Result, sp800_108_derive_aes_key_builder)
  ORV_STUB_SYNC(Sp800_108DeriveKeyBuilder::Result, sp800_108_derive_generic_secret_key_builder)
  ORV_STUB_SYNC(Sp800_108DeriveKeyBuilder::Result, sp800_108_derive_des3_key_builder)
  // UserManagement
  std::unique_ptr<CreateUserOperationBuilder> create_user_operation_builder() override {
    return std::make_unique<UnimplementedUserOperation<void, CreateUserError>>("create_user");
  }
  std::unique_ptr<ModifyUserOperationBuilder> modify_user_operation_builder() override {
    return std::make_unique<UnimplementedUserOperation<void, ModifyUserError>>("modify_user");
  }
  std::unique_ptr<DeleteUserOperationBuilder> delete_user_operation_builder() override {
    return std::make_unique<UnimplementedUserOperation<void, DeleteUserError>>("delete_user");
  }
  std::unique_ptr<ListUsersOperationBuilder> list_users_operation_builder() override {
    return std::make_unique<UnimplementedUserOperation<std::vector<User>, ListUsersError>>(
        "list_users");
  }
  std::unique_ptr<ActivateClusterOperationBuilder> activate_cluster_operation_builder() override {
    return std::make_unique<UnimplementedUserOperation<void, Error>>("activate_cluster");
  }
  // WrapKey
  ORV_STUB_ASYNC((AsyncResult<Bytes, WrapKeyError>), wrap_key_aes_no_pad, const Key&, const Key&,
                 std::optional<Bytes>)
  ORV_STUB_ASYNC((AsyncResult<Bytes, WrapKeyError>), wrap_key_aes_zero_pad, const Key&, const Key&,
                 std::optional<Bytes>)
  ORV_STUB_ASYNC((AsyncResult<Bytes, WrapKeyError>), wrap_key_aes_pkcs5_pad, const Key&,
                 const Key&, std::optional<Bytes>)
  ORV_STUB_ASYNC((AsyncResult<Bytes, WrapKeyError>), wrap_key_rsa_aes, const Key&, const Key&,
                 RsaAesParams)
  ORV_STUB_ASYNC((AsyncResult<Bytes, WrapKeyError>), wrap_key_rsa_oaep, const Key&, const Key&,
                 RsaPkcsOaepParams)
  ORV_STUB_ASYNC((AsyncResult<Bytes, WrapKeyError>), wrap_key_rsa_pkcs_pad, const Key&, const Key&)
  // RsaPkcsPssSignVerify
  ORV_STUB_ASYNC(RsaPkcsPssSignVerify::SignResult, rsa_pkcs_pss_sign_with_no_digest, const Key&,
                 uint64_t, HashAlgorithm)
  ORV_STUB_ASYNC(RsaPkcsPssSignVerify::VerifyResult, rsa_pkcs_pss_verify_with_no_digest,
                 const Key&, uint64_t, HashAlgorithm)
  ORV_STUB_ASYNC(RsaPkcsPssSignVerify::SignResult, rsa_pkcs_pss_sign_with_digest, const Key&,
                 uint64_t, HashAlgorithm)
  ORV_STUB_ASYNC(RsaPkcsPssSignVerify::VerifyResult, rsa_pkcs_pss_verify_with_digest, const Key&,
                 uint64_t, HashAlgorithm)
};

#undef ORV_STUB_ASYNC
#undef ORV_STUB_SYNC
#undef ORV_TYPE

}  // namespace orvelant::testing
