/*
 * Derives a new HSM key from a base key with the SP800-108 key derivation function, which runs
 * entirely inside the HSM, so only a key handle comes back. The builder object passes its template
 * to sp800_108_derive_key, which checks the session, resolves the base key to a connection and
 * handles, and starts the build pipeline with a Sp800_108KeyDeriver. The deriver creates one
 * request, sends it and reads the new handle from the answer. Request errors, connection errors
 * and firmware errors each have their own conversion into Sp800_108DeriveKeyError.
 */
#include <utility>

#include "orvelant/ops/engine/frame.h"
#include "orvelant/session/key_management/derive.h"
#include "orvelant/util/log.h"

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvelant::session::key_management::derive {

namespace {

using core::Sp800_108DeriveKeyError;
using A = core::CommonAttributeError;
using FK = zeph1::FirmwareError::Kind;
using O = FirmwareOutcome;
using RequestKind = zeph1::derive::CreateZeph1Sp800_108KeyDerivationRequestError::Kind;

// Maps firmware refusals to the outcomes callers see. Several kinds may share an outcome:
// InvalidObject, InvalidKey and KeyNotFound all become KeyHandleInvalid, so a caller cannot tell
// them apart. Kinds without a row are left to from_firmware_error.
const FirmwareRow kSp800_108FirmwareRows[] = {
    {FK::FunctionFailed, O::ProviderFunctionFailed, true},
    {FK::KeyNotPermitted, O::KeyFunctionNotPermitted, true},
    {FK::DeviceFailure, O::DeviceError, true},
    {FK::UserNotLoggedIn, O::UserNotLoggedIn, true},
    {FK::InvalidObject, O::KeyHandleInvalid, true},
    {FK::InvalidKey, O::KeyHandleInvalid, true},
    {FK::KeyNotFound, O::KeyHandleInvalid, true},
    {FK::KeyTypeInconsistent, O::KeyTypeInconsistent, true},
    {FK::AttributeValueInvalid, O::InvalidAttributeValue, true},
    {FK::AttributeTypeInvalid, O::InvalidAttribute, true},
    {FK::AttributeReadOnly, O::AttributeReadOnly, true},
    {FK::TemplateInconsistent, O::InvalidTemplate, true},
};

}  // namespace

// Converts a failure to build the request, which happens before anything is sent. Bad derivation
// data keeps the whole error as its cause, while attribute errors carry just the attribute
// concerned and leave the explanation to the log.
Sp800_108DeriveKeyError from_create_zeph1_sp800_108_key_derivation_request_error_to_sp800_108_key_derivation_error(
    const zeph1::derive::CreateZeph1Sp800_108KeyDerivationRequestError& e) {
  const auto args = e.args();
  // The attribute errors below always carry one argument. If the request error names none, the
  // unknown attribute takes its place, which also avoids reading args[0] of an empty list.
  const core::Arg named = args.empty() ? core::Arg(core::ErrorAttribute::unknown()) : args[0];
  // The inner error is preferred for the log text because it is closer to the cause.
  const std::string reason = e.inner() != nullptr ? e.inner()->display() : e.display();
  switch (e.kind()) {
    case RequestKind::DeriveSymKeyArgsCreation:
    case RequestKind::InvalidSp800_108Data:
      return Sp800_108DeriveKeyError(Sp800_108DeriveKeyError::Kind::InvalidSp800_108Data, core::Error(e));
    case RequestKind::InvalidAttribute:
      ORV_ERROR(kSp800_108ErrorTarget, "{}", reason);
      return Sp800_108DeriveKeyError(A(A::Kind::InvalidAttribute, {named}));
    // An unsupported attribute reaches the caller as InvalidAttribute, exactly like an invalid
    // one; only the log message shows the difference.
    case RequestKind::UnsupportedAttribute:
      ORV_ERROR(kSp800_108ErrorTarget, "Attribute {} is not supported for SP800-108 key derivation", named.display());
      return Sp800_108DeriveKeyError(A(A::Kind::InvalidAttribute, {named}));
    case RequestKind::InvalidSubTemplate:
      ORV_ERROR(kSp800_108ErrorTarget, "{}", reason);
      return Sp800_108DeriveKeyError(A(A::Kind::InvalidSubTemplate, {named}));
    // These kinds are listed instead of using a default, so a compiler that checks enum switches
    // can point out a newly added kind. They end in the Internal error below.
    case RequestKind::TypeConversionToU32:
    case RequestKind::Internal:
    case RequestKind::FfiUnhandledRc:
      break;
  }
  return Sp800_108DeriveKeyError(Sp800_108DeriveKeyError::Kind::Internal, core::Error(e));
}

Sp800_108DeriveKeyError from_firmware_error_to_sp800_108_key_derivation_error(const zeph1::FirmwareError& e) {
  return from_firmware_error<Sp800_108DeriveKeyError>(kSp800_108FirmwareRows, e);
}

// Runs one request and answer on the given connection. The attributes and sub-templates are
// consumed by the request, so a second attempt would need fresh ones.
asio::awaitable<std::expected<uint64_t, Sp800_108DeriveKeyError>> Sp800_108KeyDeriver::create_key(
    HsmConnectionPtr hsm_connection, uint32_t session_handle, AttributeMap attributes, SubTemplateMap sub_templates) {
  using Result = std::expected<uint64_t, Sp800_108DeriveKeyError>;
  auto request = zeph1::derive::Zeph1Sp800_108KeyDerivation::create_request(
      session_handle, base_key_handle_, prf_, data_, attribute_list(std::move(attributes)), std::move(sub_templates));
  if (!request) {
    co_return Result(std::unexpected(
        from_create_zeph1_sp800_108_key_derivation_request_error_to_sp800_108_key_derivation_error(request.error())));
  }
  ORV_TRACE(kSp800_108DeriveKeyInnerTarget, "Successfully created request for SP800-108 key derivation");
  // The request travels under the same session handle that was written into it above.
  auto response = co_await hsm_connection->send_to_management_e2e(std::move(*request), session_handle);
  // A transport failure returns at once and does not touch the metrics in this function; the
  // update below is for answers the HSM gave but that report an error.
  if (!response) co_return Result(std::unexpected(from_connection_error<Sp800_108DeriveKeyError>(response.error())));
  ORV_TRACE(kSp800_108DeriveKeyInnerTarget, "Successfully received response for SP800-108 key derivation");
  auto handle = zeph1::derive::Zeph1Sp800_108KeyDerivation::process_response(std::move(*response));
  if (!handle) {
    // The conversion comes first because the metrics update takes the converted error, not the
    // firmware one. The error is moved out only after that update has finished with it.
    Sp800_108DeriveKeyError converted = from_firmware_error_to_sp800_108_key_derivation_error(handle.error());
    co_await ops::engine::update_connection_metrics_from_orvelant_inner_error(hsm_connection, converted);
    co_return Result(std::unexpected(std::move(converted)));
  }
  ORV_TRACE(kSp800_108DeriveKeyInnerTarget, "Derived HSM key handle is {}", *handle);
  co_return Result(*handle);
}

asio::awaitable<std::expected<keys::HsmKey, Sp800_108DeriveKeyError>> sp800_108_derive_key(
    ProviderKeyBuilder builder, const core::Key& base_key, core::Sp800_108KdfType prf, core::Sp800_108DataType data) {
  using Result = std::expected<keys::HsmKey, Sp800_108DeriveKeyError>;
  using S = core::CommonSessionError;
  // The locked session stays in this frame until the function returns, so it is kept alive through
  // the whole pipeline.
  std::shared_ptr<VorlinSession> session = builder.provider_session().lock();
  if (!session) co_return Result(std::unexpected(Sp800_108DeriveKeyError(S(S::Kind::SessionHandleInvalid))));
  ORV_TRACE(kSp800_108BuilderTarget, "Successfully retrieved provider session");
  if (session->session_type() == core::SessionType::ReadOnly) {
    co_return Result(std::unexpected(Sp800_108DeriveKeyError(S(S::Kind::SessionReadOnly))));
  }
  // This only decides whether to trace. A base key of another type is not refused here but goes on
  // to set_up_key_operation, whose failure is converted below.
  if (base_key.as<keys::HsmKey>() != nullptr) ORV_TRACE(kSp800_108BuilderTarget, "Successfully retrieved base HSM key");
  const ops::engine::SetUpLog log{kSp800_108BuilderTarget, "Base HSM key handle is {}"};
  // base_key is passed by reference across a suspension, so the caller must keep it alive until
  // the set-up is done. Later steps read target->key instead.
  auto target = co_await ops::engine::set_up_key_operation(session, base_key, log);
  if (!target) {
    if (target.error().step == ops::engine::KeyOperationSetUpFailure::Step::SessionHandle) {
      ORV_ERROR(kSp800_108BuilderTarget, "Failed to retrieve HSM session handle. Internal Error: {}",
                target.error().cause_text());
    }
    co_return Result(std::unexpected(target.error().to_operation_error<Sp800_108DeriveKeyError>()));
  }
  ORV_TRACE(kSp800_108BuilderTarget, "Successfully retrieved HSM Connection of the given base HSM key");
  ORV_TRACE(kSp800_108BuilderTarget, "HSM session handle is {}", target->session_handle);
  ORV_TRACE(kSp800_108BuilderTarget, "Doing SP800-108 Key Derivation with HSM: {}.", target->connection->display());
  // The derivation data is moved into the deriver, which keeps it until create_key builds the
  // request.
  std::shared_ptr<CreateKey<Sp800_108DeriveKeyError>> deriver =
      std::make_shared<Sp800_108KeyDeriver>(target->key_handle, std::move(data), prf);
  deriver->names(target->key);
  // The connection and session handle come from the same target as the base key's handle, so the
  // request goes out with values that belong together.
  auto derived = co_await build<Sp800_108DeriveKeyError>(std::move(builder), std::move(deriver), target->connection,
                                                         target->session_handle);
  if (derived) ORV_TRACE(kSp800_108BuilderTarget, "Successfully derived the key: {}.", derived->debug());
  co_return derived;
}

namespace {

// Adapts the coroutine above to the core builder interface. A call moves the template out, so the
// builder is spent after one derivation.
class ProviderSp800_108KeyDerivationBuilder final : public ProviderKeyBuilderAs<core::Sp800_108KeyDerivationBuilder> {
 public:
  using ProviderKeyBuilderAs::ProviderKeyBuilderAs;
  core::AsyncResult<std::unique_ptr<core::Key>, Sp800_108DeriveKeyError> sp800_108_derive_key(
      const core::Key& base_key, core::Sp800_108KdfType prf, core::Sp800_108DataType data) override {
    return derive_key_object(std::move(builder_), base_key, prf, std::move(data));
  }

 private:
  // The builder and data are parameters by value and live in this coroutine's frame, independent
  // of the adapter object. Only base_key remains a reference to the caller's key.
  static core::AsyncResult<std::unique_ptr<core::Key>, Sp800_108DeriveKeyError> derive_key_object(
      ProviderKeyBuilder builder, const core::Key& base_key, core::Sp800_108KdfType prf, core::Sp800_108DataType data) {
    using Result = std::expected<std::unique_ptr<core::Key>, Sp800_108DeriveKeyError>;
    // Without the namespace, the name would resolve to the member function of this class, which
    // takes other arguments.
    auto key = co_await derive::sp800_108_derive_key(std::move(builder), base_key, prf, std::move(data));
    if (!key) co_return Result(std::unexpected(std::move(key).error()));
    // The key is moved to the heap because the interface returns it through a pointer to the core
    // key type.
    co_return Result(std::make_unique<keys::HsmKey>(std::move(*key)));
  }
};

}  // namespace

// Creating the builder neither checks nor extends the life of the session; both the lock and the
// read-only check wait until a derivation is started.
std::unique_ptr<core::Sp800_108KeyDerivationBuilder> create_sp800_108_derive_key_builder(
    std::weak_ptr<VorlinSession> session, OperationMode mode) {
  return std::make_unique<ProviderSp800_108KeyDerivationBuilder>(
      ProviderKeyBuilder(std::move(session), ProviderAttributeTemplateBuilder(mode)));
}

}  // namespace orvelant::session::key_management::derive
