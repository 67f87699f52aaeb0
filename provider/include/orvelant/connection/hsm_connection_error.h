// The errors of an HSM connection: the one error of every connection operation
// (HsmConnectionError), the errors of the start-up exchange, of the state updater, of the
// end-to-end channel and of keep-alive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvelant/core/authentication.h"
#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/zeph1/firmware_error.h"

namespace orvelant::connection {

using core::Arg;
using core::CauseRule;
using core::ErrorFamily;
using core::KindRow;
using core::RetryRule;
using core::SourceRule;

// The kind of a connection state, as named in state-transition errors.
enum class HsmConnectionState : uint8_t {
  // These are plain kinds without the data of a state. An InvalidStateTransition error carries two
  // of them, the state left and the state asked for.
  Connected,
  Connecting,
  Disconnected,
  Ready,
  FailedAuthentication
};
// Returns a view rather than an owned string, so the text behind it has to outlive the caller's
// use of it.
std::string_view to_string(HsmConnectionState s);

namespace detail {
// Builds the row of a kind that wraps another error and passes on that error's cause, retry and
// source instead of fixing its own. The text marks the wrapped error's place with {inner}. It is
// constexpr because the tables that call it are constexpr, and both arguments must be views of
// static text such as literals, since the row does not own them. The out-of-band errors build rows
// with it too, so a change here reaches beyond this header.
constexpr KindRow inner_row(std::string_view name, std::string_view text) {
  // The order is name, text, cause, retry, source. Rows written out by hand in the tables below
  // follow the same order.
  return {name, text, CauseRule::Inner, RetryRule::Inner, SourceRule::Inner};
}
}  // namespace detail

// Describes an error family at compile time and holds no data of its own. The ErrorFamily template
// turns it into the error class, so each such struct in this header offers the same four members:
// kTypeName, Kind, kLast and kVariants.
struct HsmConnectionErrorKinds {
  static constexpr std::string_view kTypeName = "HsmConnectionError";
  enum class Kind : uint8_t {
    E2eInternalError,            // inner
    E2eRequestProcessingError,   // inner
    E2eSessionHandleMismatch,
    E2eResponseProcessingError,  // inner
    E2eInitializeError,          // text
    // The order of the two values matters: the path fills the first placeholder of the row's text
    // and the reason fills the one after hsm_ca_file.
    E2eInvalidCACertPath,        // path, why it could not be used
    VersionHandshakeFailed,      // inner
    ServerInfoRequestFailed,     // inner
    InitializationError,         // inner
    // Its row is mixed: the source is the inner error, but the cause is fixed to System and retry
    // to No, whatever the inner error says. AuthorizeSessionFailed, next to it, takes all three
    // from the inner error.
    AuthorizeSessionRequestFailed,  // inner
    AuthorizeSessionFailed,      // inner
    FailedToSend,                // text
    ResponseProcessingError,
    ImplementationError,         // text
    Timeout,                     // inner
    ConnectingInProgress,
    InvalidStateTransition,      // from kind, to kind
    // An error kind, separate from HsmConnectionState::Disconnected; both enums are scoped, so the
    // names do not clash.
    Disconnected,
    SessionUnavailable,          // session type
    // Takes cause and retry from the firmware error and prints it through {inner}, but its source
    // rule is None, so the firmware error shows up in the text and not as a source.
    ServerResponseError,         // FirmwareError
    Login,                       // HSM text, LoginError
    HsmSessionEnded,
  };
  // Has to name the last enumerator. HsmSessionEnded has value 21, which matches a table of 21 + 1
  // = 22 rows; a kind appended after it must move this constant too.
  static constexpr Kind kLast = Kind::HsmSessionEnded;
  // Rows stand in the order of Kind, from E2eInternalError at index 0 to HsmSessionEnded at index
  // 21. A row holds its kind's name as text but not its enumerator, so a new kind and its row must
  // go in at the same position.
  static constexpr KindRow kVariants[] = {
      detail::inner_row("E2eInternalError", "Internal E2e error received. {inner}"),
      detail::inner_row("E2eRequestProcessingError", "E2e failed to process the request. {inner}"),
      core::system_row("E2eSessionHandleMismatch",
                       "E2e session handle is different from the passed in session handle.", true),
      detail::inner_row("E2eResponseProcessingError",
                        "E2e failed to process the HSM response. {inner}"),
      core::system_row("E2eInitializeError", "Failed to initialize E2E with the HSM. {}"),
      core::caller_row("E2eInvalidCACertPath",
                       "Could not read config-referenced file at location: {:?} (hsm_ca_file: {})"),
      detail::inner_row("VersionHandshakeFailed",
                        "Failed to exchange version information with the server. {inner}"),
      detail::inner_row("ServerInfoRequestFailed", "Failed to retrieve server information. {inner}"),
      detail::inner_row("InitializationError", "Failed to initialize zeph1 context. {inner}"),
      {"AuthorizeSessionRequestFailed", "Failed to create E2E authorize session request. {inner}",
       CauseRule::System, RetryRule::No, SourceRule::Inner},
      detail::inner_row("AuthorizeSessionFailed",
                        "Failed to authorize E2E session on the HSM. {inner}"),
      core::system_row("FailedToSend", "Failed to send request to the HSM. {}", true),
      core::system_row("ResponseProcessingError", "Failed to receive response from the dispatcher.",
                       true),
      core::system_row("ImplementationError", "Error in implementation of Hsm connection. {}"),
      detail::inner_row("Timeout", "Timeout while talking to the HSM. {inner}"),
      core::system_row("ConnectingInProgress", "HSM is in the middle of connecting"),
      core::system_row("InvalidStateTransition", "Can not transition from {} to {}."),
      core::system_row("Disconnected", "HSM is disconnected"),
      core::caller_row("SessionUnavailable", "{} is unavailable"),
      {"ServerResponseError", "Received error from the server. Error: {inner}", CauseRule::Inner,
       RetryRule::Inner, SourceRule::None},
      {"Login",
       "The HSM {} could not be authenticated with the rest of the fleet and needs manual action "
       "to synchronize. {inner}",
       CauseRule::Inner, RetryRule::Inner, SourceRule::None},
      // A request that names a session key, refused before it is sent: the connection is no
      // longer in the HSM session the key lived in (the operations report the key's handle as
      // invalid).
      core::caller_row("HsmSessionEnded", "The HSM session the request's key belongs to has ended"),
  };
};
using HsmConnectionError = ErrorFamily<HsmConnectionErrorKinds>;

// The argument order is the order of the message: from fills the first placeholder and to the
// second.
HsmConnectionError invalid_state_transition(HsmConnectionState from, HsmConnectionState to);
HsmConnectionError session_unavailable(core::SessionType t);
HsmConnectionError server_response_error(zeph1::FirmwareError e);
// hsm_text lands in the middle of the sentence "The HSM {} could not be authenticated", so it
// should read as a name there. The LoginError fills {inner} and also decides cause and retry.
HsmConnectionError login_error(std::string hsm_text, core::LoginError e);

// The state updater's errors.
struct UpdateHsmConnectionStateErrorKinds {
  static constexpr std::string_view kTypeName = "UpdateHsmConnectionStateError";
  // Login here differs from HsmConnectionError's Login: the cause is fixed to Caller and retry to
  // No whatever the LoginError says, and the LoginError is the source, where the other row has
  // none.
  enum class Kind : uint8_t { Login /* LoginError */, MfaCredentials };
  static constexpr Kind kLast = Kind::MfaCredentials;
  static constexpr KindRow kVariants[] = {
      {"Login", "Failed to update the HsmConnection. Error: {inner}", CauseRule::Caller,
       RetryRule::No, SourceRule::Inner},
      core::caller_row("MfaCredentials",
                       "Cannot update HSM connection when MFA credentials are present."),
  };
};
using UpdateHsmConnectionStateError = ErrorFamily<UpdateHsmConnectionStateErrorKinds>;

struct CleanupHsmConnectionErrorKinds {
  static constexpr std::string_view kTypeName = "CleanupHsmConnectionError";
  enum class Kind : uint8_t { ProviderDisconnected };
  // With a single kind this is value 0, matching the one row below.
  static constexpr Kind kLast = Kind::ProviderDisconnected;
  static constexpr KindRow kVariants[] = {
      core::system_row("ProviderDisconnected", "Provider has disconnected."),
  };
};
using CleanupHsmConnectionError = ErrorFamily<CleanupHsmConnectionErrorKinds>;

// The management connection's start-up exchange.
struct ServerHandshakeErrorKinds {
  static constexpr std::string_view kTypeName = "ServerHandshakeError";
  enum class Kind : uint8_t {
    TypeConversion,  // text (not produced)
    AppInitialization,
    ServerVersionExchange,
    ZxoVersion,
    ServerInfoExchange,
  };
  static constexpr Kind kLast = Kind::ServerInfoExchange;
  // The first row's text is a bare {}, so the message is exactly the text it is given. The other
  // four put their own words before the wrapped error and take cause, retry and source from it.
  static constexpr KindRow kVariants[] = {
      core::system_row("TypeConversion", "{}"),
      detail::inner_row("AppInitialization",
                        "Failed to initialize application on the server. Error: {inner}"),
      detail::inner_row("ServerVersionExchange",
                        "Failed to exchange version with the server. Error: {inner}"),
      detail::inner_row("ZxoVersion", "Failed to send ZXO to the server. Error: {inner}"),
      detail::inner_row("ServerInfoExchange",
                        "Failed to exchange information with the server. Error: {inner}"),
  };
};
using ServerHandshakeError = ErrorFamily<ServerHandshakeErrorKinds>;
// The connection error a handshake failure becomes.
HsmConnectionError to_connection_error(const ServerHandshakeError& e);

struct CreateHsmSessionErrorKinds {
  static constexpr std::string_view kTypeName = "CreateHsmSessionError";
  enum class Kind : uint8_t {
    OpenSessionRequestCreation,  // inner
    // The kind inside survives conversion to a connection error: one that holds a Timeout comes
    // out as that Timeout, not as an InitializationError wrapped around it.
    E2ERequestFailure,           // HsmConnectionError
    // Carries no inner error, so its row sets its own rules through caller_row, while the other
    // three kinds take cause and retry from the error they hold.
    ReadWriteSoAlreadyExists,
    Internal,                    // inner
  };
  static constexpr Kind kLast = Kind::Internal;
  // Internal adds no words of its own, since its text is just {inner}, and it uses the source rule
  // InnerSource, where the first two rows use None.
  static constexpr KindRow kVariants[] = {
      {"OpenSessionRequestCreation", "Failed to create open session request. Error: {inner}",
       CauseRule::Inner, RetryRule::Inner, SourceRule::None},
      {"E2ERequestFailure", "Request through E2E failed. Error: {inner}", CauseRule::Inner,
       RetryRule::Inner, SourceRule::None},
      core::caller_row("ReadWriteSoAlreadyExists",
                       "Cannot open read only session, because CO is already logged in."),
      {"Internal", "{inner}", CauseRule::Inner, RetryRule::Inner, SourceRule::InnerSource},
  };
};
using CreateHsmSessionError = ErrorFamily<CreateHsmSessionErrorKinds>;
// E2ERequestFailure unwraps to the connection error it holds; every other kind becomes
// InitializationError holding the whole error.
HsmConnectionError to_connection_error(const CreateHsmSessionError& e);

// One failed keep-alive exchange.
struct KeepAliveErrorKinds {
  static constexpr std::string_view kTypeName = "KeepAliveError";
  enum class Kind : uint8_t { Internal };
  static constexpr Kind kLast = Kind::Internal;
  // An inner error that prints as "x" gives "Internal error occurred. Error: x", and its cause and
  // retry pass through unchanged.
  static constexpr KindRow kVariants[] = {
      detail::inner_row("Internal", "Internal error occurred. Error: {inner}"),
  };
};
using KeepAliveError = ErrorFamily<KeepAliveErrorKinds>;

}  // namespace orvelant::connection
