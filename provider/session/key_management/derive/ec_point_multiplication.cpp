/*
 * Multiplies a peer's public EC point by a private key held in the HSM and returns the coordinates
 * of the product. ec_point_multiply sets up the connection and session handle, checks the client
 * option, reads the curve and confirms that the key may still be used on that connection. Only
 * then do the permission check and the HSM round trip run together, and the product is handed out
 * only if the key permits derivation. Firmware failures go through a table to the operation's
 * error kinds.
 */
#include <utility>

#include "orvelant/keys/session_binding.h"
#include "orvelant/ops/engine/frame.h"
#include "orvelant/ops/engine/metrics.h"
#include "orvelant/session/attributes.h"
#include "orvelant/session/key_management/derive.h"
#include "orvelant/util/async/join.h"
#include "orvelant/util/log.h"

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvelant::session::key_management::derive {

namespace {

using core::EcPointMultiplicationError;
using FK = zeph1::FirmwareError::Kind;
using O = FirmwareOutcome;
using ResponseKind = zeph1::derive::ProcessEcPointMultiplicationResponseError::Kind;

// Three firmware kinds, InvalidObject, InvalidKey and KeyNotFound, share one outcome, so the
// caller sees the same error whichever way the HSM rejects the handle. A kind without a row here
// is left to from_firmware_error.
const FirmwareRow kEcPointMultiplicationFirmwareRows[] = {
    {FK::FunctionFailed, O::ProviderFunctionFailed, true},
    {FK::DeviceFailure, O::DeviceError, true},
    {FK::UserNotLoggedIn, O::UserNotLoggedIn, true},
    {FK::InvalidObject, O::KeyHandleInvalid, true},
    {FK::InvalidKey, O::KeyHandleInvalid, true},
    {FK::KeyNotFound, O::KeyHandleInvalid, true},
    {FK::KeyTypeInconsistent, O::KeyTypeInconsistent, true},
};

EcPointMultiplicationError internal(core::Error inner) {
  return EcPointMultiplicationError(
      core::CommonProviderError(core::CommonProviderError::Kind::InternalError, std::move(inner)));
}

// Turns tasks with different result types into awaitable<void>, so that one join_all can run them
// together. The slot is a reference into the caller's frame and must outlive the task. It stays
// empty if the task throws.
template <typename T>
asio::awaitable<void> store_into(std::optional<T>& slot, asio::awaitable<T> task) {
  slot = co_await std::move(task);
}

}  // namespace

// ---- the checks ----

std::expected<void, EcPointMultiplicationError> validate_ecdh_kdf_flag(cluster::VorlinSessionInternal& session) {
  auto provider = session.provider_connection_arc();
  if (!provider) {
    return std::unexpected(EcPointMultiplicationError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected)));
  }
  // Only the flag is needed, so it is copied out and the provider pointer is released straight
  // away.
  const bool enabled = provider->key_options().ecdh_without_kdf;
  provider.reset();
  ORV_TRACE(kEcPointMultiplicationTarget, "ecdh without kdf is {}", enabled);
  if (enabled) return {};
  // The product leaves the HSM without a key derivation step, which the client has to enable
  // explicitly. The message names the option so that the user can find the setting.
  return std::unexpected(EcPointMultiplicationError(core::CommonProviderError(
      core::CommonProviderError::Kind::OperationNotImplemented,
      {"ecdh_without_derivation option not configured, check Orvelant client configuration"})));
}

// Allows the operation only if the key's Derive attribute reads true. E must be constructible from
// CommonProviderError and CommonKeyUsageError. The template is defined in this source file, so
// another error type needs its own explicit instantiation below, or callers elsewhere will not
// link.
template <typename E>
asio::awaitable<std::expected<void, E>> validate_key_for_derive(std::shared_ptr<VorlinSession> session,
                                                              keys::HsmKey key) {
  using Result = std::expected<void, E>;
  // The false here only fills the attribute that names what to read; the decision rests on the
  // value that comes back.
  std::vector<core::Attribute> kinds = {core::Attribute::of<core::AttributeType::Derive>(false)};
  auto read = co_await session::get_attributes(std::move(session), key, std::move(kinds));
  if (!read) {
    co_return Result(std::unexpected(
        E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(read.error())))));
  }
  // Anything but a single Derive attribute with a bool value ends as FunctionFailed. With no
  // attributes or two of them the pointer stays null, so an unexpected answer never counts as
  // permission.
  const core::Attribute* derive = read->size() == 1 ? &read->front() : nullptr;
  if (derive != nullptr && derive->type() == core::AttributeType::Derive && derive->get<bool>() != nullptr) {
    if (*derive->get<bool>()) co_return Result();
    co_return Result(std::unexpected(E(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyFunctionNotPermitted))));
  }
  ORV_ERROR(kDeriveTarget, "Unexpected attribute {}; expecting Derive.",
            derive != nullptr ? core::to_string(derive->type()) : std::string_view("None"));
  co_return Result(std::unexpected(E(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed))));
}

template asio::awaitable<std::expected<void, EcPointMultiplicationError>> validate_key_for_derive<
    EcPointMultiplicationError>(std::shared_ptr<VorlinSession>, keys::HsmKey);
template asio::awaitable<std::expected<void, core::EcdhDeriveKeyError>> validate_key_for_derive<
    core::EcdhDeriveKeyError>(std::shared_ptr<VorlinSession>, keys::HsmKey);

// ---- one round trip ----

std::expected<core::EcPoint, EcPointMultiplicationError> fit_point_to_prime(zeph1::derive::EcPointProduct point,
                                                                           crypto::EcKeyCurve curve) {
  const size_t prime = crypto::prime_length(curve.curve_id());
  // Rounds up to a multiple of 8: a prime of 32 bytes stays at 32, while one of 66 bytes gives 73
  // / 8 * 8 = 72.
  const size_t padded = (prime + 7) / 8 * 8;
  // Both sizes must match exactly. As the padded length is never below the prime length, this also
  // keeps the first(prime) calls below within the data.
  if (point.x.size() != padded || point.y.size() != padded) {
    ORV_ERROR(kEcPointMultiplicationTarget, "Expected the resulting coordinates to be of length {}, found: ({}, {}).",
              padded, point.x.size(), point.y.size());
    return std::unexpected(
        EcPointMultiplicationError(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed)));
  }
  // The bytes after the prime length are the HSM's padding; the copies are wiped with the product.
  return core::EcPoint(std::span<const uint8_t>(point.x).first(prime), std::span<const uint8_t>(point.y).first(prime));
}

EcPointMultiplicationError from_process_ec_point_multi_response_error_to_ec_point_multiplication_error(
    const zeph1::derive::ProcessEcPointMultiplicationResponseError& e) {
  // The table applies only when the response error really holds a FirmwareError. A different kind,
  // a missing inner error or another inner type gives null and becomes an internal error.
  const auto* firmware = e.kind() == ResponseKind::Firmware && e.inner() != nullptr
                             ? dynamic_cast<const zeph1::FirmwareError*>(e.inner())
                             : nullptr;
  if (firmware == nullptr) return internal(core::Error(e));
  return from_firmware_error<EcPointMultiplicationError>(kEcPointMultiplicationFirmwareRows, *firmware);
}

// Does the local work first: the prime, the peer's point and the request are prepared before
// anything is sent, so a peer key that cannot be decoded for this curve costs no round trip.
asio::awaitable<std::expected<core::EcPoint, EcPointMultiplicationError>> call_ec_point_multiplication(
    HsmConnectionPtr connection, uint64_t private_key_handle, crypto::EcPublicKeyEncoded peer_public_key,
    uint32_t session_handle, crypto::EcKeyCurve curve) {
  using Result = std::expected<core::EcPoint, EcPointMultiplicationError>;
  auto prime = curve.into_prime_info();
  if (!prime) co_return Result(std::unexpected(internal(core::Error(prime.error()))));
  auto peer = crypto::EcPointWrapper::from_ec_public_key_encoded(curve, peer_public_key);
  // This failure concerns the key the caller supplied, so its own error is passed on and not
  // hidden behind an internal one.
  if (!peer) co_return Result(std::unexpected(EcPointMultiplicationError(std::move(peer).error())));
  auto coordinates = std::move(*peer).into_ec_point();
  if (!coordinates) co_return Result(std::unexpected(internal(core::Error(coordinates.error()))));
  auto request = zeph1::derive::create_ec_point_multiplication_request(session_handle, private_key_handle, curve,
                                                                       std::move(*prime), std::move(*coordinates));
  if (!request) co_return Result(std::unexpected(internal(core::Error(request.error()))));
  ORV_TRACE(kEcPointMultiplicationTarget, "Successfully created request for EC Point Multiplication");
  auto response = co_await connection->send_to_management_e2e(std::move(*request), session_handle);
  if (!response) {
    co_return Result(std::unexpected(ops::engine::operation_error_from_connection_error<EcPointMultiplicationError>(response.error())));
  }
  ORV_TRACE(kEcPointMultiplicationTarget, "Successfully received response for EC Point Multiplication");
  auto product = zeph1::derive::process_ec_point_multiplication_response(std::move(*response));
  if (!product) {
    EcPointMultiplicationError converted =
        from_process_ec_point_multi_response_error_to_ec_point_multiplication_error(product.error());
    // The metrics need the converted error, so this has to come before it is moved into the
    // result.
    co_await ops::engine::update_connection_metrics_from_orvelant_inner_error(connection, converted);
    co_return Result(std::unexpected(std::move(converted)));
  }
  co_return fit_point_to_prime(std::move(*product), curve);
}

// ---- the session operation ----

asio::awaitable<std::expected<core::EcPoint, EcPointMultiplicationError>> ec_point_multiply(
    std::shared_ptr<VorlinSession> session, keys::HsmKey private_key, crypto::EcPublicKeyEncoded peer_public_key) {
  using Result = std::expected<core::EcPoint, EcPointMultiplicationError>;
  ORV_TRACE(kEcPointMultiplicationTarget, "Successfully retrieved base HSM key");
  const ops::engine::SetUpLog log{kEcPointMultiplicationTarget, "Base HSM key handle is {}"};
  auto target = co_await ops::engine::set_up_key_operation(session, private_key, log);
  if (!target) {
    // Only this step's failure is logged here; the errors of all steps are converted in the same
    // way below.
    if (target.error().step == ops::engine::KeyOperationSetUpFailure::Step::SessionHandle) {
      ORV_ERROR(kEcPointMultiplicationTarget, "Failed to retrieve HSM session handle. Internal Error: {}",
                target.error().cause_text());
    }
    co_return Result(std::unexpected(target.error().to_operation_error<EcPointMultiplicationError>()));
  }
  ORV_TRACE(kEcPointMultiplicationTarget, "Successfully retrieved HSM Connection of the given base HSM key");
  ORV_TRACE(kEcPointMultiplicationTarget, "HSM session handle is {}", target->session_handle);
  // Checked after the set-up, so a connection that cannot be used is reported ahead of a missing
  // option.
  if (auto enabled = validate_ecdh_kdf_flag(session->internal()); !enabled) {
    co_return Result(std::unexpected(std::move(enabled).error()));
  }
  auto curve = co_await session::ec_common::get_ec_curve(session, private_key);
  if (!curve) {
    // A curve error without a counterpart in this operation's error type is kept whole as the
    // inner error of an internal one.
    auto converted = core::convert_by_name<EcPointMultiplicationError>(curve.error());
    co_return Result(std::unexpected(converted ? std::move(*converted) : internal(core::Error(curve.error()))));
  }
  // The reads above may have taken long enough for the key's HSM session to end.
  if (!keys::may_name_on(private_key, *target->connection)) {
    co_return Result(std::unexpected(EcPointMultiplicationError(keys::ended_session_key_error())));
  }
  // The permission check and the round trip run side by side; the check decides.
  std::optional<std::expected<void, EcPointMultiplicationError>> permitted;
  // Both slots are declared before the task list and the join is awaited in this frame, so they
  // are still alive when the tasks write to them.
  std::optional<Result> product;
  std::vector<asio::awaitable<void>> both;
  both.push_back(store_into(permitted, validate_key_for_derive<EcPointMultiplicationError>(session, private_key)));
  both.push_back(store_into(product, call_ec_point_multiplication(target->connection, target->key_handle,
                                                                  std::move(peer_public_key), target->session_handle,
                                                                  *curve)));
  co_await util::async::join_all(std::move(both));
  // Permission is looked at first: if the key may not derive, the caller gets that error whether
  // the round trip succeeded or failed, and a product that did arrive is dropped. Dereferencing
  // both slots relies on the join having run both tasks to their end.
  if (!*permitted) co_return Result(std::unexpected(std::move(*permitted).error()));
  co_return std::move(*product);
}

}  // namespace orvelant::session::key_management::derive
