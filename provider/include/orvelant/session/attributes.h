// Reading the attributes of one key from the HSMs: the get-attributes builder a session hands out
// (plain attributes, read one request each in the order added, and whole wrap or unwrap
// templates), the attributes answered or derived on the host (private key material refused, the
// EC parameters from the curve the HSM reports, the EC point normalised to DER, the key reference
// built from the key type, the modulus size of RSA keys only), the one-shot read of a fixed list
// of attributes, and the curve of an EC key.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "orvelant/core/key_management.h"
#include "orvelant/crypto/ec_curve.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/session/session.h"

namespace orvelant::session {

inline constexpr std::string_view kGetAttributeTarget = "orvelant_provider::zeph1::session::get_attribute";
inline constexpr std::string_view kEcCommonTarget = "orvelant_provider::zeph1::session::ec_common";

// The outcome of one HSM round trip for an attribute. It never reaches the caller: it becomes a
// per-attribute error or the failure of the whole fetch.
struct GetAttributeRequestErrorKinds {
  static constexpr std::string_view kTypeName = "GetAttributeRequestError";
  enum class Kind : uint8_t {
    AttributeTypeInvalid, DataBufferTooLarge, DataBufferTooSmall, InvalidObject, Device, Provider, Authentication,
  };
  static constexpr Kind kLast = Kind::Authentication;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("AttributeTypeInvalid", "The attribute type specified is invalid.", true),
      core::system_row("DataBufferTooLarge", "Could not convert data_buffer length to u16", true),
      core::system_row("DataBufferTooSmall", "Data buffer provided is too small", true),
      core::caller_row("InvalidObject", core::kInvalidObjectText),
      core::wraps_common("Device"),
      core::wraps_common("Provider"),
      core::wraps_common("Authentication"),
  };
};
using GetAttributeRequestError = core::ErrorFamily<GetAttributeRequestErrorKinds>;

// Why the curve of an EC key could not be read from its HSM.
struct GetEcCurveErrorKinds {
  static constexpr std::string_view kTypeName = "GetEcCurveError";
  enum class Kind : uint8_t { CurveIdInvalid /* value */, NidInvalid /* Nid(n) */, IncorrectAttributeResponse };
  static constexpr Kind kLast = Kind::IncorrectAttributeResponse;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("CurveIdInvalid", "The curve id from HSM, {}, is not valid."),
      core::system_row("NidInvalid", "Nid {} could not be converted to CurveId."),
      core::system_row("IncorrectAttributeResponse", "The HSM returned the wrong attribute.", true),
  };
};
using GetEcCurveError = core::ErrorFamily<GetEcCurveErrorKinds>;

// One requested wrap or unwrap template. Its attributes are collected but not sent: the fetch
// returns the whole template the HSM holds.
class Zeph1GetSubAttributesBuilder final : public core::AddAttribute {
 public:
  explicit Zeph1GetSubAttributesBuilder(core::SubTemplateAttribute kind) : kind_(kind) {}
  std::expected<void, core::AddAttributeError> add_attribute(core::Attribute attribute) override {
    attributes_.push_back(std::move(attribute));
    return {};
  }
  core::SubTemplateAttribute kind() const { return kind_; }
  const core::AttributeTemplate& attributes() const { return attributes_; }

 private:
  core::AttributeTemplate attributes_;
  core::SubTemplateAttribute kind_;
};

// The builder of one fetch. Attributes are kept in the order added, duplicates included; the
// value an attribute carries is ignored except a KeyReference's length (the length of the
// reference to build).
class Zeph1GetAttributesBuilder final : public core::GetAttributesBuilder {
 public:
  Zeph1GetAttributesBuilder(keys::HsmKey key, std::shared_ptr<VorlinSession> session)
      : key_(std::move(key)), session_(std::move(session)) {}

  std::expected<void, core::AddAttributeError> add_attribute(core::Attribute attribute) override {
    attributes_.push_back(std::move(attribute));
    return {};
  }
  // DuplicateSubTemplate for a second template of the same kind.
  std::expected<std::reference_wrapper<core::AddAttribute>, core::AddSubTemplateError> add_sub_template(
      core::SubTemplateAttribute kind) override;
  // One entry per plain attribute in request order, then one per attribute of each requested
  // template as the HSM holds it. The builder is consumed.
  core::AsyncResult<std::vector<core::GetAttributeResult>, core::GetObjectAttributesError> fetch() override;

 private:
  keys::HsmKey key_;
  core::AttributeTemplate attributes_;
  std::shared_ptr<VorlinSession> session_;
  // By pointer: a handle given out stays valid while more are added.
  std::vector<std::unique_ptr<Zeph1GetSubAttributesBuilder>> sub_templates_;
};

// The session's builder for `key`; InvalidObject when the key is not the provider's.
std::expected<std::unique_ptr<core::GetAttributesBuilder>, core::CreateGetAttributesBuilderError>
build_get_attribute_collection_builder(std::shared_ptr<VorlinSession> session, const core::Key& key);

// One attribute from one HSM: an entry, or the failure of the whole fetch.
using AttributeEntry = std::expected<core::GetAttributeResult, core::GetObjectAttributesError>;
asio::awaitable<AttributeEntry> get_attribute(HsmConnectionPtr connection, core::Attribute attribute,
                                              uint64_t key_handle, uint32_t session_handle);

// The curve of an EC key as its HSM reports it (the OpenSSL NID in ModulusBits): the curve, a
// per-attribute error entry, or the failure of the whole fetch.
using CurveEntry = std::expected<std::variant<crypto::CurveId, core::GetAttributeErrorResponse>,
                                 core::GetObjectAttributesError>;
asio::awaitable<CurveEntry> get_ec_curve(HsmConnectionPtr connection, uint64_t key_handle, uint32_t session_handle);

// The EcPoint value of a public key the HSM exported: a DER OCTET STRING passed through byte for
// byte once the point is found on the curve, a raw uncompressed point checked and DER-encoded.
std::expected<std::vector<uint8_t>, core::Error> ec_point_attribute_value(crypto::EcKeyCurve curve,
                                                                          std::span<const uint8_t> exported);

// ---- the one-shot read of a fixed list ----

struct GetAttributesErrorKinds {
  static constexpr std::string_view kTypeName = "GetAttributesError";
  enum class Kind : uint8_t {
    UnexpectedNumberOfResponse,  // expected, received
    CreateBuilder,               // inner: CreateGetAttributesBuilderError
    AddAttribute,                // inner: AddAttributeError
    Fetch,                       // inner: GetObjectAttributesError
    Provider,                    // inner: CommonProviderError (a per-attribute error as InternalError)
  };
  static constexpr Kind kLast = Kind::Provider;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("UnexpectedNumberOfResponse", "IE000: Expected exactly {} attribute response, but got {}"),
      core::wraps_error("CreateBuilder"),
      core::wraps_error("AddAttribute"),
      core::wraps_error("Fetch"),
      core::wraps_common("Provider"),
  };
};
using GetAttributesError = core::ErrorFamily<GetAttributesErrorKinds>;

// Reads exactly the attributes of `kinds` (their values are ignored but a KeyReference's length)
// and returns them decoded, in order. The key is copied before this returns.
asio::awaitable<std::expected<std::vector<core::Attribute>, GetAttributesError>> get_attributes(
    std::shared_ptr<VorlinSession> session, const core::Key& key, std::vector<core::Attribute> kinds);
// The same through any session's attribute builder (the builder keeps what it needs of the
// session).
asio::awaitable<std::expected<std::vector<core::Attribute>, GetAttributesError>> get_attributes(
    core::CreateGetAttributesBuilder& session, const core::Key& key, std::vector<core::Attribute> kinds);

// ---- the curve of an EC key ----

struct GetCurveIdOfEcKeyErrorKinds {
  static constexpr std::string_view kTypeName = "GetCurveIdOfEcKeyError";
  enum class Kind : uint8_t {
    CreateGetAttributesBuilder, AddAttribute, GetAttribute, NoAttributeFound, GetWrongAttribute, UnsupportedEcParams,
  };
  static constexpr Kind kLast = Kind::UnsupportedEcParams;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("CreateGetAttributesBuilder", "Failed to create GetAttributesBuilder. Reason: {}"),
      core::system_row("AddAttribute", "Failed to add attribute to builder. Reason: {}"),
      core::system_row("GetAttribute", "Failed to get attribute from HSM. Reason: {}"),
      core::system_row("NoAttributeFound", "Unable to get attribute {} from HSM"),
      core::system_row("GetWrongAttribute", "Received attribute {} instead of EcParams from HSM"),
      core::system_row("UnsupportedEcParams", "{}"),
  };
};
using GetCurveIdOfEcKeyError = core::ErrorFamily<GetCurveIdOfEcKeyErrorKinds>;

// The curve of an EC key, from its EcParams attribute. No side effect: callers may start it early
// and share its one result. The key is copied before this returns.
asio::awaitable<std::expected<crypto::CurveId, GetCurveIdOfEcKeyError>> get_curve_id_of_ec_key(
    std::shared_ptr<VorlinSession> session, const core::Key& key);

namespace ec_common {

// The error of get_ec_curve: KeyTypeInconsistent (the attribute could not be read), FunctionFailed
// (another attribute came back) or InternalError carrying the EcKeyCurveInitError.
struct GetEcCurveErrorKinds {
  static constexpr std::string_view kTypeName = "GetEcCurveError";
  enum class Kind : uint8_t { KeyUsage, Provider };
  static constexpr Kind kLast = Kind::Provider;
  static constexpr core::KindRow kVariants[] = {core::wraps_common("KeyUsage"), core::wraps_common("Provider")};
};
using GetEcCurveError = core::ErrorFamily<GetEcCurveErrorKinds>;

// The key is copied before this returns.
asio::awaitable<std::expected<crypto::EcKeyCurve, GetEcCurveError>> get_ec_curve(
    std::shared_ptr<VorlinSession> session, const core::Key& key);

}  // namespace ec_common

}  // namespace orvelant::session
