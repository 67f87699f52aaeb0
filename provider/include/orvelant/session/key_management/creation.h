// Key creation in the cluster: every request that makes one new key (generation, import,
// derivation, unwrapping) ends in one pipeline. Around the single HSM request of its key creator
// the pipeline checks and completes the template, turns the new handle into a key object, takes
// the key's masked object, copies a token key to the other HSMs and, when the cluster asks for
// it, refuses (and deletes) a key that did not reach two HSMs.
//
// The pipeline is written once, over the error type E of the kind of creation. What differs
// between the kinds is the key creator and a few rows of the conversion into E
// (CreationErrorRows<E>); a new kind adds its creator and, where its rows differ, a
// specialisation.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/core/common_errors.h"
#include "orvelant/core/key_management.h"
#include "orvelant/keys/availability.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/keys/key_errors.h"
#include "orvelant/keys/masked_objects.h"
#include "orvelant/keys/session_binding.h"
#include "orvelant/ops/engine/metrics.h"
#include "orvelant/session/key_management/provider_key_builder.h"
#include "orvelant/session/key_operations.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/key_template.h"

namespace orvelant::session::key_management {

inline constexpr std::string_view kKeyBuilderTarget =
    "orvelant_provider::zeph1::session::key_management::key_builder";

// A handle as the creation log lines show it: decimal, then 0x and eight upper-case hex digits.
std::string handle_text(uint64_t handle);

// The attributes of a drained template as the request builders take them.
core::AttributeTemplate attribute_list(AttributeMap attributes);

// ---- conversions into the error of a kind ----

// The rows in which the kinds of creation differ.
template <typename E>
struct CreationErrorRows {
  // A key object whose HSM connection went away while it was made.
  static constexpr core::CommonDeviceError::Kind kKeyConnectionLost = core::CommonDeviceError::Kind::DeviceError;
  // Internal failures: the provider error InternalError (false) or the type's own Internal kind.
  static constexpr bool kOwnInternal = false;
  // A kind may also say kKeyConnectionLostIsInternal: the lost connection is then an internal
  // failure, unlogged.
};
template <>
struct CreationErrorRows<core::GenerateKeyError> {
  static constexpr core::CommonDeviceError::Kind kKeyConnectionLost = core::CommonDeviceError::Kind::Disconnected;
  static constexpr bool kOwnInternal = false;
};
template <>
struct CreationErrorRows<core::KeyImportError> {
  static constexpr core::CommonDeviceError::Kind kKeyConnectionLost = core::CommonDeviceError::Kind::DeviceError;
  static constexpr bool kOwnInternal = true;
};
template <>
struct CreationErrorRows<core::Sp800_108DeriveKeyError> {
  static constexpr core::CommonDeviceError::Kind kKeyConnectionLost = core::CommonDeviceError::Kind::DeviceError;
  static constexpr bool kOwnInternal = true;
};
template <>
struct CreationErrorRows<core::GenerateKeyPairError> {
  static constexpr core::CommonDeviceError::Kind kKeyConnectionLost = core::CommonDeviceError::Kind::DeviceError;
  static constexpr bool kOwnInternal = true;
};

// An internal failure as the kind reports it.
template <typename E>
E internal_error(core::Error inner) {
  if constexpr (CreationErrorRows<E>::kOwnInternal) {
    return E(E::Kind::Internal, std::move(inner));
  } else {
    return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, std::move(inner)));
  }
}

// The common attribute error of a failed template check, and whether it is logged; nothing: an
// internal failure (the AddAttributeError's Internal kind).
struct AttributeFailure {
  core::CommonAttributeError error;
  bool logged;
};
AttributeFailure attribute_failure_from(const AttributeSetValidationError& e);
// The error inside the Internal refusal of an AddAttributeFailed.
core::Error internal_of(const EnsureDefaultAttributesError& e);
std::optional<AttributeFailure> attribute_failure_from(const EnsureDefaultAttributesError& e);
std::optional<AttributeFailure> attribute_failure_from(const core::AddAttributeError& e);

template <typename E>
E from_attribute_set_validation_error(const AttributeSetValidationError& e) {
  AttributeFailure f = attribute_failure_from(e);
  if (f.logged) ORV_ERROR(kKeyBuilderTarget, "{}", e.display());
  return E(std::move(f.error));
}
template <typename E>
E from_ensure_default_attributes_error(const EnsureDefaultAttributesError& e) {
  std::optional<AttributeFailure> f = attribute_failure_from(e);
  if (!f) return internal_error<E>(internal_of(e));
  if (f->logged) ORV_ERROR(kKeyBuilderTarget, "{}", e.display());
  return E(std::move(f->error));
}
template <typename E>
E from_hsm_key_builder_error(const keys::HsmKeyBuilderError& e) {
  constexpr bool kLostIsInternal = [] {
    if constexpr (requires { CreationErrorRows<E>::kKeyConnectionLostIsInternal; }) {
      return CreationErrorRows<E>::kKeyConnectionLostIsInternal;
    } else {
      return false;
    }
  }();
  if (!kLostIsInternal && e.kind() == keys::HsmKeyBuilderError::Kind::HsmConnectionDisconnected) {
    ORV_ERROR(kKeyBuilderTarget, "{}", e.display());
    return E(core::CommonDeviceError(CreationErrorRows<E>::kKeyConnectionLost));
  }
  return internal_error<E>(core::Error(e));
}

// A refusal of the HSM, as a common error; a refusal without a row is the provider error
// InternalError carrying it.
enum class FirmwareOutcome : uint8_t {
  DeviceError,
  UserNotLoggedIn,
  InvalidAttributeValue,  // no attribute named
  InvalidAttribute,       // no attribute named
  AttributeReadOnly,      // no attribute named
  InvalidTemplate,
  ProviderFunctionFailed,
  KeyFunctionNotPermitted,
  KeyHandleInvalid,
  KeyTypeInconsistent,
};
struct FirmwareRow {
  zeph1::FirmwareError::Kind firmware;
  FirmwareOutcome outcome;
  bool logged;
};
// The row of `kind`, if the table has one.
const FirmwareRow* find_firmware_row(std::span<const FirmwareRow> table, zeph1::FirmwareError::Kind kind);

// A common error in the kind's variant of its family; a kind without one carries it as an
// internal error.
template <typename E, typename Common>
E as_kind_error(Common common) {
  if constexpr (std::is_constructible_v<E, Common>) {
    return E(std::move(common));
  } else {
    return internal_error<E>(core::Error(std::move(common)));
  }
}

template <typename E>
E firmware_outcome_as(FirmwareOutcome outcome) {
  using O = FirmwareOutcome;
  using A = core::CommonAttributeError;
  using U = core::CommonKeyUsageError;
  switch (outcome) {
    case O::DeviceError: return as_kind_error<E>(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError));
    case O::UserNotLoggedIn:
      return as_kind_error<E>(core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn));
    case O::InvalidAttributeValue:
      return as_kind_error<E>(A(A::Kind::InvalidAttributeValue, {core::ErrorAttribute::unknown()}));
    case O::InvalidAttribute: return as_kind_error<E>(A(A::Kind::InvalidAttribute, {core::ErrorAttribute::unknown()}));
    case O::AttributeReadOnly: return as_kind_error<E>(A(A::Kind::AttributeReadOnly, {core::ErrorAttribute::unknown()}));
    case O::InvalidTemplate: return as_kind_error<E>(A(A::Kind::InvalidTemplate));
    case O::ProviderFunctionFailed:
      return as_kind_error<E>(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed));
    case O::KeyFunctionNotPermitted: return as_kind_error<E>(U(U::Kind::KeyFunctionNotPermitted));
    case O::KeyHandleInvalid: return as_kind_error<E>(U(U::Kind::KeyHandleInvalid));
    case O::KeyTypeInconsistent: return as_kind_error<E>(U(U::Kind::KeyTypeInconsistent));
  }
  return as_kind_error<E>(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed));
}

template <typename E>
E from_firmware_error(std::span<const FirmwareRow> table, const zeph1::FirmwareError& e) {
  const FirmwareRow* row = find_firmware_row(table, e.kind());
  if (row == nullptr) {
    return as_kind_error<E>(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(e)));
  }
  if (row->logged) ORV_ERROR(kKeyBuilderTarget, "{}", e.display());
  return firmware_outcome_as<E>(row->outcome);
}
// A connection error of a creation request: a lost HSM (connecting, disconnected, refused at
// login) is Device(Disconnected); any other the kind's internal error carrying it.
template <typename E>
E from_connection_error(const connection::HsmConnectionError& e) {
  if (keys::is_lost_hsm_connection(e)) {
    return E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
  }
  return internal_error<E>(core::Error(e));
}

// The refusals of the HSM to the generation of a key or a key pair.
extern const FirmwareRow kGenerateKeyFirmwareRows[6];
extern const FirmwareRow kGenerateKeyPairFirmwareRows[7];

// ---- late answers ----

// The hook of a creating request whose answer may come after it timed out: the answer's new
// handle, read by `process` (the kind's response processor), goes to `late`; an answer that
// cannot be read is logged (its key, if any, is left where it is).
template <typename Process>
connection::LateReply late_key_reply(LateKey late, Process process, std::string_view log_target) {
  return [late = std::move(late), process, log_target](
             std::expected<zeph1::HsmResponse, connection::HsmConnectionError> reply) {
    if (!late) return;
    if (!reply) {
      ORV_ERROR(log_target, "UX000: The late answer to a key creation could not be read: {}", reply.error().display());
      return;
    }
    auto handle = process(std::move(*reply));
    if (handle) late(*handle);
  };
}

// ---- the pipeline ----

// Whether a new key reached enough HSMs. When it did not: the KS000 line, the key deleted through
// the session (UX000 when that fails) and the key-creation error naming the key and 2.
asio::awaitable<std::expected<void, core::CommonKeyCreationError>> check_synchronize_key_result(
    keys::HsmKey key, std::shared_ptr<VorlinSession> session);

// The options of the session's provider connection that key creation reads; nothing when the
// provider connection is gone.
std::optional<cluster::KeyOptions> creation_options(const std::shared_ptr<VorlinSession>& session);

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

template <typename E>
asio::awaitable<std::expected<keys::HsmKey, E>> create_and_try_replicate_key_inner(
    ProviderKeyBuilder builder, std::shared_ptr<CreateKey<E>> creator, std::shared_ptr<keys::ExtractMaskedObject> extractor,
    std::shared_ptr<SynchronizeKey> synchronizer, HsmConnectionPtr hsm_connection, uint32_t session_handle) {
  using Result = std::expected<keys::HsmKey, E>;
  std::shared_ptr<VorlinSession> session = builder.provider_session().lock();
  if (!session) {
    co_return Result(std::unexpected(E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))));
  }
  if (session->session_type() == core::SessionType::ReadOnly) {
    co_return Result(std::unexpected(E(core::CommonSessionError(core::CommonSessionError::Kind::SessionReadOnly))));
  }

  ProviderAttributeTemplateBuilder& key_template = builder.attribute_template_builder();
  ORV_TRACE(kKeyBuilderTarget, "Checking required attributes");
  if (auto checked = validate_attribute_set(key_template.operation_mode(), key_template.attributes_store()); !checked) {
    co_return Result(std::unexpected(from_attribute_set_validation_error<E>(checked.error())));
  }
  ORV_TRACE(kKeyBuilderTarget, "Adding default attributes");
  if (auto completed = key_template.ensure_default_attributes(); !completed) {
    co_return Result(std::unexpected(from_ensure_default_attributes_error<E>(completed.error())));
  }
  AttributeMap attributes = key_template.drain_attributes();
  SubTemplateMap sub_templates = key_template.drain_sub_templates();
  // Read before the key exists: no step after its creation may fail and leave it on the HSM
  // without a key object.
  std::optional<cluster::KeyOptions> options = creation_options(session);
  if (!options) {
    co_return Result(std::unexpected(E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))));
  }
  ORV_TRACE(kKeyBuilderTarget, "Successfully retrieved the object attributes, starting object creation.");

  // The HSM session the key is made in: a session key lives only there (a start-up between the
  // request and the key object ends it, and the key object is refused).
  const uint64_t made_in = hsm_connection->hsm_session();
  auto ex = co_await asio::this_coro::executor;
  creator->on_late_key(late_key_deleter(ex, session, hsm_connection, made_in));
  if (const auto& named = creator->named(); named && !keys::may_name_on(*named, *hsm_connection)) {
    co_return Result(std::unexpected(as_kind_error<E>(keys::ended_session_key_error())));
  }
  std::expected<uint64_t, E> created =
      co_await creator->create_key(hsm_connection, session_handle, std::move(attributes), std::move(sub_templates));
  if (!created) {
    ORV_TRACE(kKeyBuilderTarget, "Key creation failed, updating connection metrics.");
    co_await ops::engine::update_connection_metrics_from_orvelant_inner_error(hsm_connection, created.error());
    co_return Result(std::unexpected(std::move(created).error()));
  }
  const uint64_t handle = *created;
  ORV_INFO(kKeyBuilderTarget, "Key created on the HSM with handle: {}", handle_text(handle));

  keys::HsmKeyBuilder key_builder;
  key_builder.key_handle = handle;
  key_builder.hsm_connection(hsm_connection);
  key_builder.use_static_object_handle = options->use_static_object_handle;
  key_builder.hsm_session = made_in;
  ORV_TRACE(kKeyBuilderTarget, "Successfully setup the key object builder for HSM object handle {}.", handle);

  auto masked = co_await extractor->extract_masked_key_object(hsm_connection, session_handle, handle);
  if (masked) {
    key_builder.key_data(std::move(*masked));
    ORV_TRACE(kKeyBuilderTarget, "Successfully retrieved cloning object for new key {}", handle);
  } else {
    ORV_WARN(kKeyBuilderTarget, "CC000: Cannot retrieve cloning object for new key {} due to: {}", handle,
             masked.error().display());
  }
  std::expected<keys::HsmKey, keys::HsmKeyBuilderError> built = co_await keys::build(std::move(key_builder));
  if (!built) co_return Result(std::unexpected(from_hsm_key_builder_error<E>(built.error())));
  keys::HsmKey key = std::move(*built);
  ORV_TRACE(kKeyBuilderTarget, "Successfully created hsm key object. Key: {}", key.debug());

  co_await synchronizer->try_synchronize_key_to_cluster(key);
  // A token key short of copies gets one more pass over the HSMs that miss it. Still short, it is
  // refused and deleted only when the creation check is on; otherwise it is kept (logged): its use
  // finds the copies the cluster's key synchronisation makes later.
  co_await repair_missing_copies(*synchronizer, key, *options);
  if (deleted_while_made(key)) {
    co_return Result(std::unexpected(E(core::key_creation_error(key.debug(), keys::kKeyAvailabilityRequirement))));
  }
  if (options->check_key_availability_at_creation) {
    auto checked = co_await check_synchronize_key_result(key, session);
    if (!checked) co_return Result(std::unexpected(E(std::move(checked).error())));
  } else {
    report_key_kept_short(key, *options);
  }
  co_return Result(std::move(key));
}

// The entry of the pipeline: the product's extractor and synchronizer (weak on the builder's
// session) around the inner run. Consumes the builder.
template <typename E>
asio::awaitable<std::expected<keys::HsmKey, E>> create_and_try_replicate_key(ProviderKeyBuilder builder,
                                                                           std::shared_ptr<CreateKey<E>> creator,
                                                                           HsmConnectionPtr hsm_connection,
                                                                           uint32_t session_handle) {
  ORV_TRACE(kKeyBuilderTarget, "Setting up the key extractor and synchronizer objects.");
  std::shared_ptr<keys::ExtractMaskedObject> extractor = std::make_shared<keys::MaskedObjectExtractor>();
  std::shared_ptr<SynchronizeKey> synchronizer = std::make_shared<ProviderKeySynchronizer>(builder.provider_session());
  co_return co_await create_and_try_replicate_key_inner<E>(std::move(builder), std::move(creator), std::move(extractor),
                                                           std::move(synchronizer), std::move(hsm_connection),
                                                           session_handle);
}

// What the terminal operation of a kind calls once its front step chose the connection: the
// pipeline, the builder consumed.
template <typename E>
asio::awaitable<std::expected<keys::HsmKey, E>> build(ProviderKeyBuilder builder, std::shared_ptr<CreateKey<E>> creator,
                                                    HsmConnectionPtr hsm_connection, uint32_t session_handle) {
  co_return co_await create_and_try_replicate_key<E>(std::move(builder), std::move(creator), std::move(hsm_connection),
                                                     session_handle);
}

#pragma GCC diagnostic pop

}  // namespace orvelant::session::key_management
