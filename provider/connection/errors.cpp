/*
 * Turns failures from the server link, the start-up handshake, end-to-end set-up and login into
 * HsmConnectionError values, so that callers meet one error type whatever layer failed. The
 * original error is mostly kept as the inner error, while a lost link is logged and reduced to a
 * bare Disconnected. It also judges from a reply's outer header whether the exchange counts as a
 * server error in the connection's metrics.
 */
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/connection/server_link.h"
#include "orvelant/util/log.h"

namespace orvelant::connection {

namespace {
using HK = HsmConnectionError::Kind;

// The return codes the HSM defines, as closed ranges.
constexpr std::pair<uint32_t, uint32_t> kHsmReturnValues[] = {
    {0, 0},     {128, 247}, {250, 251}, {255, 255}, {257, 273}, {280, 297},
    {300, 310}, {320, 325}, {512, 539}, {541, 555}, {600, 633},
};
constexpr uint32_t kRetResultSize = 183;
constexpr uint32_t kRetHsmBusy = 187;

bool is_hsm_return_value(uint32_t status) {
  // Both ends of a range belong to it: 247 matches {128, 247}, 248 falls in the gap before 250 and
  // gives false.
  for (const auto& [lo, hi] : kHsmReturnValues) {
    if (status >= lo && status <= hi) return true;
  }
  return false;
}
}  // namespace

std::string_view to_string(HsmConnectionState s) {
  switch (s) {
    case HsmConnectionState::Connected:
      return "Connected";
    case HsmConnectionState::Connecting:
      return "Connecting";
    case HsmConnectionState::Disconnected:
      return "Disconnected";
    case HsmConnectionState::Ready:
      return "Ready";
    case HsmConnectionState::FailedAuthentication:
      return "FailedAuthentication";
  }
  // Reached only by a value that is none of the enumerators above, such as one cast from an
  // integer.
  return "Unknown";
}

HsmConnectionError invalid_state_transition(HsmConnectionState from, HsmConnectionState to) {
  return HsmConnectionError(HK::InvalidStateTransition,
                            {Arg::name(std::string(to_string(from))), Arg::name(std::string(to_string(to)))});
}

HsmConnectionError session_unavailable(core::SessionType t) {
  return HsmConnectionError(HK::SessionUnavailable, {Arg::name(std::string(core::to_string(t)))});
}

HsmConnectionError server_response_error(zeph1::FirmwareError e) {
  return HsmConnectionError(HK::ServerResponseError, core::Error(std::move(e)));
}

HsmConnectionError login_error(std::string hsm_text, core::LoginError e) {
  return HsmConnectionError(HK::Login, {Arg::name(std::move(hsm_text))}, core::Error(std::move(e)));
}

HsmConnectionError to_connection_error(const ServerHandshakeError& e) {
  using K = ServerHandshakeError::Kind;
  switch (e.kind()) {
    case K::TypeConversion:
      return HsmConnectionError(
          HK::ImplementationError,
          {fmt::format("Failed to do type conversion. Internal Error: {}", e.args()[0].display())});
    case K::AppInitialization:
      return HsmConnectionError(HK::InitializationError, core::Error(e));
    case K::ServerVersionExchange:
    case K::ZxoVersion:
      return HsmConnectionError(HK::VersionHandshakeFailed, core::Error(e));
    case K::ServerInfoExchange:
      // The inner error is cloned out of the handshake error, so the result carries the cause
      // itself without the handshake layer around it.
      return HsmConnectionError(HK::ServerInfoRequestFailed, core::Error(e.inner()->clone()));
  }
  return HsmConnectionError(HK::InitializationError, core::Error(e));
}

HsmConnectionError to_connection_error(const CreateHsmSessionError& e) {
  if (e.kind() == CreateHsmSessionError::Kind::E2ERequestFailure) {
    // An end-to-end request that failed already carries a finished HsmConnectionError; it is
    // handed back as it is, so its kind is not buried under InitializationError. Any other inner
    // type falls through to the wrapping below.
    if (const auto* inner = dynamic_cast<const HsmConnectionError*>(e.inner())) return *inner;
  }
  return HsmConnectionError(HK::InitializationError, core::Error(e));
}

bool has_qyv_server_error(const zeph1::qyv_msg_fixed& header) {
  const uint32_t status = header.status;
  // 183 and 187 both lie inside the range 128 to 247, so they must be ruled out before the range
  // test; otherwise a reply with status 183 and message type 86 would count as an error.
  if (status == 0 || status == kRetResultSize || status == kRetHsmBusy) return false;
  if (is_hsm_return_value(status)) {
    return header.msg_type == 86 || header.msg_type == 87 || header.msg_type == 88;
  }
  ORV_WARN(kHsmConnectionInternalTarget, "Failed to match {} to an HSMReturnValue. Failing open.", status);
  return false;
}

}  // namespace orvelant::connection

namespace orvelant::connection {

HsmConnectionError from_request_error(const core::Error& e) {
  constexpr std::string_view kTarget = "orvelant_provider::zeph1::hsm_connection::error";
  // The variant is matched by name, so an error that is no TableError has an empty name and ends
  // as FailedToSend with only its text kept.
  const auto* t = dynamic_cast<const core::TableError*>(&e.get());
  const std::string_view variant = t ? t->variant_name() : std::string_view();
  if (variant == "RequestTimeout") return HsmConnectionError(HK::Timeout, e);
  if (variant == "Disconnected") {
    const std::string message = (t && !t->args().empty()) ? t->args()[0].display() : e.display();
    ORV_ERROR(kTarget, "Disconnected with server. Message: {}", message);
    return HsmConnectionError(HK::Disconnected);
  }
  return HsmConnectionError(HK::FailedToSend, {e.display()});
}

}  // namespace orvelant::connection
