/*
 * Derives a new HSM key from a base EC private key and a peer's public point, by ECDH without a
 * key derivation function. The builder object at the end hands its collected template to
 * ecdh_derive_key, which checks the session, the parameters and the base key before it starts the
 * build pipeline. EcdhKeyDeriver then has the HSM multiply the point, cuts the x coordinate to the
 * length the template asks for, and imports the result as a symmetric key. The raw key material
 * therefore passes through this process's memory between two HSM calls, held in SecureBytes.
 * Errors of each step are turned into EcdhDeriveKeyError before they leave.
 */
#include <utility>

#include "orvelant/ops/engine/frame.h"
#include "orvelant/ops/engine/metrics.h"
#include "orvelant/session/attributes.h"
#include "orvelant/session/key_management/derive.h"
#include "orvelant/session/key_management/import/import_key.h"
#include "orvelant/util/log.h"

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvelant::session::key_management::derive {

namespace {

using core::EcdhDeriveKeyError;
using core::KeyImportError;
using A = core::CommonAttributeError;

}  // namespace

// ---- conversions ----

EcdhDeriveKeyError from_key_import_error_to_ecdh_derive_key_error(const KeyImportError& e) {
  using K = KeyImportError::Kind;
  const core::CommonProviderError::Kind internal = core::CommonProviderError::Kind::InternalError;
  // The two kinds handled here become InternalError before the conversion by name is tried. An
  // Internal import error is replaced by its inner cause when it has one, so the caller does not
  // get one internal error wrapped in another.
  switch (e.kind()) {
    case K::Internal:
      return EcdhDeriveKeyError(core::CommonProviderError(
          internal, e.inner() != nullptr ? core::Error(e.inner()->clone()) : core::Error(e)));
    case K::ReadOnlyConnection:
      return EcdhDeriveKeyError(core::CommonProviderError(internal, core::Error(e)));
    default:
      break;
  }
  // The remaining kinds keep their meaning when EcdhDeriveKeyError has a counterpart of the same
  // name. Without one, the import error is kept whole as the cause of an InternalError.
  auto same = core::convert_by_name<EcdhDeriveKeyError>(e);
  return same ? std::move(*same) : EcdhDeriveKeyError(core::CommonProviderError(internal, core::Error(e)));
}

// Cuts key_material to the length of the new key and changes both arguments in place. With a
// 32-byte x coordinate, Des3 keeps 24 bytes and wipes 8, a Size of 16 keeps 16 and wipes 16, and a
// Size of 64 fails with InvalidAttributeValue naming 64. Material is never padded. On failure
// key_material is left as it was.
std::expected<void, EcdhDeriveKeyError> fit_key_data_to_expected_length(util::SecureBytes& key_material,
                                                                      AttributeMap& attributes) {
  auto incomplete = [] { return std::unexpected(EcdhDeriveKeyError(A(A::Kind::IncompleteTemplate))); };
  auto type = attributes.find(core::AttributeType::KeyType);
  // An attribute that is present but holds a value of another type counts as missing, since get
  // then gives null.
  if (type == attributes.end() || type->second.get<core::KeyType>() == nullptr) {
    ORV_ERROR(kEcdhDeriveKeyInnerTarget, "Key type attribute not found during key derivation.");
    return incomplete();
  }
  // A Des3 key has a fixed length of 24 bytes, so its template needs no Size. Other key types must
  // state theirs, in bytes.
  size_t expected = 24;
  if (*type->second.get<core::KeyType>() != core::KeyType::Des3) {
    auto size = attributes.find(core::AttributeType::Size);
    if (size == attributes.end() || size->second.get<uint64_t>() == nullptr) {
      ORV_ERROR(kEcdhDeriveKeyInnerTarget, "Size attribute not found during key derivation.");
      return incomplete();
    }
    expected = static_cast<size_t>(*size->second.get<uint64_t>());
    // The size has been copied out by now, so erasing through the iterator is the last use of it.
    // From here the length of the material itself tells the size.
    attributes.erase(size);
  }
  if (key_material.size() < expected) {
    ORV_ERROR(kEcdhDeriveKeyInnerTarget, "The key data is not large enough to create a key of size {}", expected);
    return std::unexpected(EcdhDeriveKeyError(A(
        A::Kind::InvalidAttributeValue,
        {core::ErrorAttribute(core::Attribute::of<core::AttributeType::Size>(static_cast<uint64_t>(expected)))})));
  }
  // Wiping has to come before the resize: afterwards the surplus secret bytes lie outside the
  // vector's range but could still sit in its buffer.
  util::cleanse(key_material.data() + expected, key_material.size() - expected);
  key_material.resize(expected);
  return {};
}

// ---- the key creator ----

asio::awaitable<std::expected<uint64_t, EcdhDeriveKeyError>> EcdhKeyDeriver::create_key(HsmConnectionPtr hsm_connection,
                                                                                      uint32_t session_handle,
                                                                                      AttributeMap attributes,
                                                                                      SubTemplateMap sub_templates) {
  using Result = std::expected<uint64_t, EcdhDeriveKeyError>;
  // The point is copied because the call consumes its argument while params_ stays a member of the
  // deriver.
  crypto::EcPublicKeyEncoded peer = params_.peer_point;
  // The connection is passed without a move, as the import below needs it again with the same
  // session handle.
  auto point = co_await call_ec_point_multiplication(hsm_connection, base_key_handle_, std::move(peer), session_handle,
                                                     curve_);
  if (!point) {
    auto same = core::convert_by_name<EcdhDeriveKeyError>(point.error());
    co_return Result(std::unexpected(same ? std::move(*same)
                                          : EcdhDeriveKeyError(core::CommonProviderError(
                                                core::CommonProviderError::Kind::InternalError, core::Error(point.error())))));
  }
  // Only the x coordinate is used as the shared secret; y is not read.
  util::SecureBytes key_material = std::move(point->x);
  if (params_.shared_data) key_material.insert(key_material.end(), params_.shared_data->begin(), params_.shared_data->end());
  // This must run before the import, which takes the attributes away: the key type and size are
  // read from the same map that is then sent as the template.
  if (auto fitted = fit_key_data_to_expected_length(key_material, attributes); !fitted) {
    co_return Result(std::unexpected(std::move(fitted).error()));
  }
  // The material goes to the HSM as the new key's value, never as a template attribute.
  attributes.erase(core::AttributeType::Value);
  auto handle = co_await ImportKeyMode::symmetric().import_key_data(std::move(hsm_connection), session_handle,
                                                                    std::move(key_material), std::move(attributes),
                                                                    std::move(sub_templates));
  if (!handle) co_return Result(std::unexpected(from_key_import_error_to_ecdh_derive_key_error(handle.error())));
  co_return Result(*handle);
}

// ---- the derivation ----

asio::awaitable<std::expected<keys::HsmKey, EcdhDeriveKeyError>> ecdh_derive_key(ProviderKeyBuilder builder,
                                                                                const core::Key& base_key,
                                                                                core::EcdhParams params) {
  using Result = std::expected<keys::HsmKey, EcdhDeriveKeyError>;
  using S = core::CommonSessionError;
  // The builder holds the session weakly. The locked pointer stays in the coroutine frame, so the
  // session cannot disappear while this function is suspended.
  std::shared_ptr<VorlinSession> session = builder.provider_session().lock();
  if (!session) co_return Result(std::unexpected(EcdhDeriveKeyError(S(S::Kind::SessionHandleInvalid))));
  ORV_TRACE(kEcdhBuilderTarget, "Successfully retrieved provider session");
  // Session, KDF and key type are checked before the first co_await, so a call refused for one of
  // these costs no HSM traffic.
  if (session->session_type() == core::SessionType::ReadOnly) {
    co_return Result(std::unexpected(EcdhDeriveKeyError(S(S::Kind::SessionReadOnly))));
  }
  if (params.kdf != core::EcdhParams::kNoKdf) {
    co_return Result(std::unexpected(EcdhDeriveKeyError(core::CommonProviderError(
        core::CommonProviderError::Kind::OperationNotImplemented, {"ECDH with KDF is not supported"}))));
  }
  const auto* own = base_key.as<keys::HsmKey>();
  if (own == nullptr) {
    co_return Result(std::unexpected(
        EcdhDeriveKeyError(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::UnsupportedKeyType))));
  }
  // After this copy the caller's base_key is not read again; the later steps work on the key held
  // in this frame.
  keys::HsmKey key = *own;
  ORV_TRACE(kEcdhBuilderTarget, "Successfully retrieved base HSM key");
  const ops::engine::SetUpLog log{kEcdhBuilderTarget, "Base HSM key handle is {}"};
  auto target = co_await ops::engine::set_up_key_operation(session, key, log);
  if (!target) {
    // Only a failure to get the session handle is logged here; the other set-up failures are just
    // converted and returned.
    if (target.error().step == ops::engine::KeyOperationSetUpFailure::Step::SessionHandle) {
      ORV_ERROR(kEcdhBuilderTarget, "Failed to retrieve HSM session handle. Internal Error: {}",
                target.error().cause_text());
    }
    co_return Result(std::unexpected(target.error().to_operation_error<EcdhDeriveKeyError>()));
  }
  ORV_TRACE(kEcdhBuilderTarget, "Successfully retrieved HSM Connection of the given base HSM key");
  if (auto enabled = validate_ecdh_kdf_flag(session->internal()); !enabled) {
    co_return Result(std::unexpected(*core::convert_by_name<EcdhDeriveKeyError>(enabled.error())));
  }
  // The curve is looked up from the base key, not taken from the caller, and is given to the
  // deriver for the point multiplication.
  auto curve = co_await session::ec_common::get_ec_curve(session, key);
  if (!curve) co_return Result(std::unexpected(*core::convert_by_name<EcdhDeriveKeyError>(curve.error())));
  ORV_TRACE(kEcdhBuilderTarget, "HSM session handle is {}", target->session_handle);
  ORV_TRACE(kEcdhBuilderTarget, "Doing ECDH Key Derivation with HSM: {}.", target->connection->display());
  // The permission runs to its end before the pipeline starts: a key refused here is never made.
  auto permitted = co_await validate_key_for_derive<EcdhDeriveKeyError>(session, key);
  if (!permitted) co_return Result(std::unexpected(std::move(permitted).error()));
  // The pointer is declared with the base type because build works on any CreateKey with this
  // error type. Key handle, connection and session handle all come from target, so they belong
  // together.
  std::shared_ptr<CreateKey<EcdhDeriveKeyError>> deriver =
      std::make_shared<EcdhKeyDeriver>(target->key_handle, std::move(params), *curve);
  deriver->names(key);
  auto derived = co_await build<EcdhDeriveKeyError>(std::move(builder), std::move(deriver), target->connection,
                                                    target->session_handle);
  // The result is read only on success, since an error holds no key to print.
  if (derived) ORV_TRACE(kEcdhBuilderTarget, "Successfully derived the key: {}.", derived->debug());
  co_return derived;
}

namespace {

// Adapts the coroutine above to the core builder interface. The stored template is moved out by
// the call, so one builder serves one derivation.
class ProviderEcdhKeyDerivationBuilder final : public ProviderKeyBuilderAs<core::EcdhKeyDerivationBuilder> {
 public:
  using ProviderKeyBuilderAs::ProviderKeyBuilderAs;
  core::AsyncResult<std::unique_ptr<core::Key>, EcdhDeriveKeyError> ecdh_derive_key(const core::Key& base_key,
                                                                                   core::EcdhParams params) override {
    return derive_key_object(std::move(builder_), base_key, std::move(params));
  }

 private:
  // Being static and taking the builder by value, this coroutine does not depend on the adapter
  // object once called. The base key is still a reference and must outlive the start of the
  // derivation.
  static core::AsyncResult<std::unique_ptr<core::Key>, EcdhDeriveKeyError> derive_key_object(ProviderKeyBuilder builder,
                                                                                            const core::Key& base_key,
                                                                                            core::EcdhParams params) {
    using Result = std::expected<std::unique_ptr<core::Key>, EcdhDeriveKeyError>;
    // The qualification is needed: inside the class the plain name would find the member function
    // with the same name.
    auto key = co_await derive::ecdh_derive_key(std::move(builder), base_key, std::move(params));
    if (!key) co_return Result(std::unexpected(std::move(key).error()));
    co_return Result(std::make_unique<keys::HsmKey>(std::move(*key)));
  }
};

}  // namespace

// The builder keeps only a weak reference, so an open builder does not prolong the session. A
// session that is gone shows up as SessionHandleInvalid when the derivation runs.
std::unique_ptr<core::EcdhKeyDerivationBuilder> create_ecdh_derive_key_builder(std::weak_ptr<VorlinSession> session,
                                                                              OperationMode mode) {
  return std::make_unique<ProviderEcdhKeyDerivationBuilder>(
      ProviderKeyBuilder(std::move(session), ProviderAttributeTemplateBuilder(mode)));
}

}  // namespace orvelant::session::key_management::derive
