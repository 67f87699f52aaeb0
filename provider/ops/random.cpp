/*
 * Fetches random bytes from the HSM over its management session and hands them out in wiping
 * storage. One coroutine takes a connection, gets the management session handle, checks the
 * length, sends the request and accepts the answer only if it has exactly the requested size. Each
 * stage that can fail has its own mapping to the caller's error type, and a firmware refusal is
 * also counted in the connection's metrics.
 */
#include "orvelant/ops/random.h"

#include <optional>
#include <utility>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/ops/engine/frame.h"
#include "orvelant/session/session.h"
#include "orvelant/util/log.h"

namespace orvelant::ops {

namespace {

using core::RandomGenerationError;
using RK = RandomGenerationError::Kind;
using FK = zeph1::FirmwareError::Kind;
using Result = std::expected<util::SecureBytes, RandomGenerationError>;

// The firmware errors with a mapping of their own; every other one is Provider(InternalError).
struct FirmwareRow {
  // The status to match; the first row with an equal kind decides.
  FK firmware;
  RandomGenerationError (*make)();
};
// Each row holds a function, not a finished error, so the table can be a compile-time constant and
// an error is built only when its row matches.
constexpr FirmwareRow kFirmwareRows[] = {
    {FK::FunctionFailed,
     [] { return RandomGenerationError(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed)); }},
    {FK::DeviceFailure,
     [] { return RandomGenerationError(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError)); }},
    {FK::BadArguments, [] { return RandomGenerationError(RK::ArgumentsBad); }},
    {FK::UserNotLoggedIn, [] { return RandomGenerationError(RK::UserNotLoggedIn); }},
};

}  // namespace

RandomGenerationError map_firmware_error_to_random_generation_error(const zeph1::FirmwareError& error) {
  for (const auto& row : kFirmwareRows) {
    if (row.firmware == error.kind()) return row.make();
  }
  // Only statuses without a row get here. They are logged and kept as the cause, since the
  // internal error alone would not tell which status it was.
  ORV_ERROR(kRandomTarget, "Received unexpected FirmwareError {}", error.debug());
  return RandomGenerationError(
      core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(error)));
}

RandomGenerationError map_generate_request_error_to_generate_random_error(
    const zeph1::CreateRandomGenerationRequestError& error) {
  ORV_ERROR(kRandomTarget, "Error creating a request packet for generate_random: {}", error.display());
  return RandomGenerationError(RK::InternalError, core::Error(error));
}

RandomGenerationError random_generation_error_from(const connection::HsmConnectionError& error) {
  ORV_ERROR(kRandomTarget, "HsmConnectionError received during random generation request. Error: {}", error.debug());
  // A lost connection is reported as a device error without its cause; other connection failures
  // keep theirs inside an internal error.
  if (engine::is_lost_hsm_connection(error)) {
    return RandomGenerationError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
  }
  return RandomGenerationError(RK::InternalError, core::Error(error));
}

asio::awaitable<Result> generate_random(std::shared_ptr<cluster::VorlinSession> session, uint64_t length) {
  ORV_INFO(kRandomTarget, "Starting to generate {} random bytes.", length);
  ORV_TRACE(kRandomTarget, "Getting a connection to the HSM");
  auto connection = co_await session::get_hsm_connection(std::move(session));
  if (!connection) {
    ORV_ERROR(kRandomTarget, "No available connections for the request: {}", connection.error().display());
    co_return std::unexpected(RandomGenerationError(RK::InternalError, core::Error(std::move(connection).error())));
  }
  // Held to the end, because the same connection sends the request and later supplies the metrics.
  const auto hsm = std::move(*connection);
  auto session_handle = co_await hsm->get_hsm_management_session_handle();
  if (!session_handle) co_return std::unexpected(random_generation_error_from(session_handle.error()));
  // This check must stay ahead of the cast to 16 bits below, which would turn a length of 65537
  // into 1 without notice; it relies on the maximum itself fitting 16 bits. It runs after the
  // connection is set up, so a connection failure is reported even when the length is also too
  // large.
  if (length > kMaxRandomLength) {
    co_return std::unexpected(RandomGenerationError(RK::RandomLengthTooLarge, {length, kMaxRandomLength}));
  }
  ORV_TRACE(kRandomTarget, "Generating a request packet to send over e2e");
  auto request = zeph1::create_generate_random_request(*session_handle, static_cast<uint16_t>(length));
  if (!request) co_return std::unexpected(map_generate_request_error_to_generate_random_error(request.error()));
  ORV_TRACE(kRandomTarget, "Sending request over e2e");
  auto response = co_await hsm->send_to_management_e2e(std::move(*request), *session_handle);
  if (!response) co_return std::unexpected(random_generation_error_from(response.error()));
  ORV_TRACE(kRandomTarget, "Processing response");
  auto random = zeph1::get_generate_random_response(std::move(*response));
  if (!random) {
    // If the metrics cannot be read, that connection error is returned in place of the firmware
    // error.
    auto metrics = co_await hsm->get_metrics();
    if (!metrics) co_return std::unexpected(random_generation_error_from(metrics.error()));
    (*metrics)->add_error();
    co_return std::unexpected(map_firmware_error_to_random_generation_error(random.error()));
  }
  // A short or long answer is refused whole, never cut or padded. The error names the requested
  // length first, then the received one.
  if (random->size() != length) {
    const uint64_t received = random->size();
    // The bytes go with `random`, which wipes them.
    co_return std::unexpected(RandomGenerationError(RK::RandomLengthMismatch, {length, received}));
  }
  ORV_DEBUG(kRandomTarget, "Successfully generated {} random bytes", length);
  co_return util::secure_copy(random->span());
}

}  // namespace orvelant::ops
