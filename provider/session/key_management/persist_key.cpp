#include "orvelant/session/key_management/persist_key.h"

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/availability.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/keys/key_errors.h"
#include "orvelant/keys/masked_objects.h"
#include "orvelant/keys/session_binding.h"
#include "orvelant/ops/engine/metrics.h"
#include "orvelant/session/connection_choice.h"
#include "orvelant/session/key_management/creation.h"
#include "orvelant/session/key_operations.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/objects.h"

namespace orvelant::session::key_management {

namespace {

using core::PersistKeyError;
using Persisted = std::expected<void, PersistKeyError>;
using FK = zeph1::FirmwareError::Kind;
using O = FirmwareOutcome;

constexpr FirmwareRow kPersistFirmwareRows[] = {
    {FK::KeyNotPermitted, O::KeyFunctionNotPermitted, false},
    {FK::InvalidObject, O::KeyHandleInvalid, false},
    {FK::InvalidKey, O::KeyHandleInvalid, false},
    {FK::KeyNotFound, O::KeyHandleInvalid, false},
    {FK::FunctionFailed, O::ProviderFunctionFailed, false},
    {FK::DeviceFailure, O::DeviceError, false},
    {FK::UserNotLoggedIn, O::UserNotLoggedIn, false},
};

PersistKeyError disconnected() { return PersistKeyError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected)); }

PersistKeyError from_choice_error(const GetHsmConnectionError& e) {
  if (e.kind() == GetHsmConnectionError::Kind::NoMatchingHsmFound) {
    return PersistKeyError(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid));
  }
  return disconnected();
}

}  // namespace

PersistKeyError persist_key_error_from(const connection::HsmConnectionError& e) {
  if (keys::names_ended_session_key(e)) return PersistKeyError(keys::ended_session_key_error());
  if (keys::is_lost_hsm_connection(e)) {
    ORV_ERROR(kPersistKeyTarget, "Received hsm connection error for persisting key. Internal error: {}", e.display());
    return disconnected();
  }
  return internal_error<PersistKeyError>(core::Error(e));
}

PersistKeyError persist_key_error_from(const zeph1::FirmwareError& e) {
  return from_firmware_error<PersistKeyError>(kPersistFirmwareRows, e);
}

asio::awaitable<Persisted> persist_key(std::shared_ptr<VorlinSession> session, keys::HsmKey& key) {
  if (session->session_type() == core::SessionType::ReadOnly) {
    co_return Persisted(std::unexpected(PersistKeyError(core::CommonSessionError(core::CommonSessionError::Kind::SessionReadOnly))));
  }
  if (key.persistent()) {
    co_return Persisted(std::unexpected(PersistKeyError(PersistKeyError::Kind::KeyAlreadyPersistent, {core::Arg(key.debug())})));
  }
  // One ending of the session key's record at a time (a deletion or another persist through
  // another of its objects): the one that comes second finds it ended and sends nothing.
  auto ending = co_await key.ephemeral()->hold_for_ending();
  if (key.ephemeral()->ended()) {
    co_return Persisted(std::unexpected(PersistKeyError(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid))));
  }
  auto resolved = co_await get_hsm_handle(session, key);
  if (!resolved) co_return Persisted(std::unexpected(from_choice_error(resolved.error())));
  const uint64_t handle = resolved->hsm_handle;
  if (!resolved->availability_met) {
    co_return Persisted(std::unexpected(
        PersistKeyError(core::key_availability_error(std::to_string(handle), keys::kKeyAvailabilityRequirement))));
  }
  ORV_DEBUG(kPersistKeyTarget, "Key handle on HSM is {}", handle_text(handle));
  auto provider = session->internal().provider_connection_arc();
  if (!provider) co_return Persisted(std::unexpected(disconnected()));
  ORV_TRACE(kPersistKeyTarget, "Retrieved provider connection");
  const cluster::KeyOptions options = provider->key_options();
  provider.reset();

  auto chosen = co_await get_hsm_connection_for_key(session, key);
  if (!chosen) co_return Persisted(std::unexpected(from_choice_error(chosen.error())));
  HsmConnectionPtr hsm_connection = std::move(*chosen);
  auto session_handle = co_await hsm_connection->get_hsm_management_session_handle();
  if (!session_handle) co_return Persisted(std::unexpected(disconnected()));
  ORV_DEBUG(kPersistKeyTarget, "Session handle on HSM is {}", handle_text(*session_handle));

  auto request = zeph1::set_attribute::SetAttribute::create_request(
      *session_handle, handle, core::Attribute::of<core::AttributeType::Token>(true));
  if (!request) co_return Persisted(std::unexpected(internal_error<PersistKeyError>(core::Error(request.error()))));
  const std::optional<uint64_t> bound = keys::bound_hsm_session(key);
  auto response = co_await keys::send_naming_key(hsm_connection, bound, std::move(*request), *session_handle);
  if (!response) co_return Persisted(std::unexpected(persist_key_error_from(response.error())));
  auto set = zeph1::set_attribute::SetAttribute::process_response(std::move(*response));
  if (!set) {
    PersistKeyError mapped = persist_key_error_from(set.error());
    co_await ops::engine::update_connection_metrics_from_orvelant_inner_error(hsm_connection, mapped);
    co_return Persisted(std::unexpected(std::move(mapped)));
  }

  // The session key is the token key now and the HSM still resolves its old handle to it: the old
  // key object is detached and forgotten, so that no clean-up, deletion or release of it (an open
  // stream or a copy may still hold it) deletes the token key.
  std::shared_ptr<keys::EphemeralHsmKey> old = key.ephemeral();
  co_await old->cleanup_hsm_connection_if_present(hsm_connection);
  // The record ended: the hold goes before the session's list is locked, which a close or logout
  // holds while its deletions wait for the hold.
  ending.unlock();
  co_await forget_session_key(session, std::move(old));
  const uint64_t persistent_handle = handle & ~keys::kEphemeralHandleBit;
  ORV_INFO(kPersistKeyTarget, "Key is persistent on the HSM with handle: {}", handle_text(persistent_handle));
  keys::MaskedObjectExtractor extractor;
  std::optional<std::vector<uint8_t>> masked;
  auto extracted = co_await extractor.extract_masked_key_object(hsm_connection, *session_handle, persistent_handle);
  if (extracted) {
    masked = std::move(*extracted);
  } else {
    ORV_WARN(kPersistKeyTarget, "CC000: Cannot retrieve cloning object for new key {} due to: {}", persistent_handle,
             extracted.error().display());
  }
  std::optional<keys::HsmConnectionRef> weak_connection = keys::HsmConnectionRef(hsm_connection);
  auto persistent = co_await keys::create_persistent_hsm_key(persistent_handle, std::move(weak_connection),
                                                             std::move(masked), options.use_static_object_handle);
  keys::HsmKey persisted(std::move(persistent));
  ORV_DEBUG(kPersistKeyTarget, "New persistent HSM key is {}", persisted.debug());
  ProviderKeySynchronizer synchronizer(session);
  co_await synchronizer.try_synchronize_key_to_cluster(persisted);
  co_await repair_missing_copies(synchronizer, persisted, options);
  key = persisted;
  if (deleted_while_made(key)) {
    co_return Persisted(std::unexpected(PersistKeyError(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed))));
  }
  // A token key still short of copies is kept (no step of a persist deletes a key): refused with
  // the creation check on, logged otherwise.
  if (options.check_key_availability_at_creation && !is_key_availability_met(key)) {
    ORV_ERROR(kPersistKeyTarget, "KS000: Key({}) is not synchronized to enough HSMs in the cluster.", key.debug());
    co_return Persisted(std::unexpected(PersistKeyError(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed))));
  }
  report_key_kept_short(key, options);
  co_return Persisted();
}

}  // namespace orvelant::session::key_management
