// Generation of new keys inside an HSM of the cluster: a symmetric key (AES, triple-DES, generic
// secret) through the creation pipeline with its key creator, and an RSA or EC key pair through
// the pipeline's two-key sibling.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "orvelant/core/key_management.h"
#include "orvelant/session/key_management/creation.h"
#include "orvelant/zeph1/key_mgmt.h"

namespace orvelant::session::key_management {

inline constexpr std::string_view kSymmetricKeyGenerationTarget =
    "orvelant_provider::zeph1::session::key_management::symmetric_key_generation";
inline constexpr std::string_view kKeyPairGenerationTarget =
    "orvelant_provider::zeph1::session::key_management::key_pair_generation";

// How long a key pair request waits for the HSM's answer.
inline constexpr std::chrono::seconds kKeyPairResponseTimeout{1080};

// ---- request errors ----

// What a refused request becomes: an attribute error (without or with the attribute or
// sub-template the request error names; logged) or the kind's internal error carrying it.
enum class RequestOutcome : uint8_t { InvalidAttributeValue, InvalidAttributeNamed, InvalidSubTemplateNamed, Internal };
template <typename Kind>
struct RequestRow {
  Kind request;
  RequestOutcome outcome;
};

template <typename E, typename R>
E from_request_error(std::span<const RequestRow<typename R::Kind>> table, const R& e) {
  RequestOutcome outcome = RequestOutcome::Internal;
  for (const auto& row : table) {
    if (row.request == e.kind()) outcome = row.outcome;
  }
  using AttributeError = core::CommonAttributeError;
  const auto args = e.args();
  const core::Arg named = args.empty() ? core::Arg(core::ErrorAttribute::unknown()) : args[0];
  switch (outcome) {
    case RequestOutcome::InvalidAttributeValue:
      ORV_ERROR(kKeyBuilderTarget, "{}", e.display());
      return E(AttributeError(AttributeError::Kind::InvalidAttributeValue, {core::ErrorAttribute::unknown()}));
    case RequestOutcome::InvalidAttributeNamed:
      ORV_ERROR(kKeyBuilderTarget, "{}", e.display());
      return E(AttributeError(AttributeError::Kind::InvalidAttribute, {named}));
    case RequestOutcome::InvalidSubTemplateNamed:
      ORV_ERROR(kKeyBuilderTarget, "{}", e.display());
      return E(AttributeError(AttributeError::Kind::InvalidSubTemplate, {named}));
    case RequestOutcome::Internal:
      break;
  }
  return internal_error<E>(core::Error(e));
}

core::GenerateKeyError from_create_symmetric_key_request_error_to_generate_key_error(
    const zeph1::symmetric_key_generation::CreateSymmetricKeyPkcsRequestError& e);
core::GenerateKeyError from_firmware_error_to_generate_key_error(const zeph1::FirmwareError& e);
core::GenerateKeyPairError map_create_generate_key_pair_request_error_to_generate_key_pair_error(
    const zeph1::key_pair_generation::CreateGenerateKeyPairRequestError& e);
core::GenerateKeyPairError map_firmware_error_to_generate_key_pair_error(const zeph1::FirmwareError& e);

// ---- symmetric keys ----

// The key creator of symmetric generation: one generation request (23) on the management
// connection's end-to-end channel. A refusal of the HSM records one error in the connection's
// metrics.
class SymmetricKeyGenerator final : public CreateKey<core::GenerateKeyError> {
 public:
  asio::awaitable<std::expected<uint64_t, core::GenerateKeyError>> create_key(HsmConnectionPtr hsm_connection,
                                                                             uint32_t session_handle,
                                                                             AttributeMap attributes,
                                                                             SubTemplateMap sub_templates) override;
};

// The generation of one symmetric key from its builder: the session checks, any usable HSM and
// its session handle, then the pipeline.
asio::awaitable<std::expected<keys::HsmKey, core::GenerateKeyError>> generate_symmetric_key(ProviderKeyBuilder builder);

// ---- key pairs ----

// The generation of an RSA or EC key pair from its private and public templates.
asio::awaitable<std::expected<core::KeyPair, core::GenerateKeyPairError>> generate_key_pair(
    std::weak_ptr<VorlinSession> provider_session, core::KeyType key_type,
    ProviderAttributeTemplateBuilder private_template, ProviderAttributeTemplateBuilder public_template);

// ---- the session's builders ----

// A symmetric key builder in `mode` (GenerateAesKey, GenerateTripleDesKey,
// GenerateGenericSecretKey) for the session.
std::unique_ptr<core::SymmetricKeyBuilder> create_symmetric_key_builder(std::weak_ptr<VorlinSession> session,
                                                                        OperationMode mode);

// The builder of an RSA or EC key pair: a template in the private-key and one in the public-key
// generation mode of its key type.
class ProviderKeyPairBuilder final : public core::KeyPairBuilder {
 public:
  static std::expected<ProviderKeyPairBuilder, core::CommonProviderError> new_rsa(std::weak_ptr<VorlinSession> session);
  static std::expected<ProviderKeyPairBuilder, core::CommonProviderError> new_ec(std::weak_ptr<VorlinSession> session);
  ProviderKeyPairBuilder(ProviderKeyPairBuilder&&) = default;

  std::string debug() const override;
  std::expected<std::reference_wrapper<core::AttributeTemplateBuilder>, core::AddAttributeTemplateError>
  get_private_template() override {
    return std::ref<core::AttributeTemplateBuilder>(private_attributes_template_);
  }
  std::expected<std::reference_wrapper<core::AttributeTemplateBuilder>, core::AddAttributeTemplateError>
  get_public_template() override {
    return std::ref<core::AttributeTemplateBuilder>(public_attributes_template_);
  }
  // Consumes the templates.
  core::AsyncResult<core::KeyPair, core::GenerateKeyPairError> generate() override;

 private:
  ProviderKeyPairBuilder(std::weak_ptr<VorlinSession> session, ProviderAttributeTemplateBuilder private_template,
                         ProviderAttributeTemplateBuilder public_template, core::KeyType key_type)
      : provider_session_(std::move(session)),
        private_attributes_template_(std::move(private_template)),
        public_attributes_template_(std::move(public_template)),
        key_type_(key_type) {}
  static std::expected<ProviderKeyPairBuilder, core::CommonProviderError> make(std::weak_ptr<VorlinSession> session,
                                                                              core::KeyType key_type);

  std::weak_ptr<VorlinSession> provider_session_;
  ProviderAttributeTemplateBuilder private_attributes_template_;
  ProviderAttributeTemplateBuilder public_attributes_template_;
  core::KeyType key_type_;
};

}  // namespace orvelant::session::key_management
