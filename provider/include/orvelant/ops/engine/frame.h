// The frame of a streaming operation on an HSM key: what its entry point does on the caller's
// task before any channel exists. Take the key as the provider's key object, resolve its HSM
// handle under the availability rule, choose the HSM connection that holds it and read that
// connection's management session handle. A failure ends the entry point with the operation's
// own error (to_operation_error gives the usual conversion) and nothing is started.
//
// Also the conversion every operation applies to a connection error of its requests.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/core/common_errors.h"
#include "orvelant/core/objects.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/session/session.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::ops::engine {

// The number of HSMs a token key must be on before it is used, as the availability error names it.
inline constexpr uint64_t kRequiredHsmCount = 2;

// What an operation on an HSM key runs with. The key object is held for the operation's whole
// life (a session key's record with it); every request of the operation names it through
// send_naming_key, which refuses a session key whose record ended or whose HSM session is not the
// connection's any more.
struct KeyOperationTarget {
  keys::HsmKey key;
  uint64_t key_handle = 0;
  cluster::HsmConnectionPtr connection;
  uint32_t session_handle = 0;
};

// One request of the operation, on its connection and management session, bound to the HSM
// session of its key (keys/session_binding.h); the key's state is read as the request goes.
asio::awaitable<std::expected<zeph1::HsmResponse, connection::HsmConnectionError>> send_naming_key(
    const KeyOperationTarget& target, zeph1::HsmRequest request);

// Why the frame could not set an operation up, with the error of the step that failed.
struct KeyOperationSetUpFailure {
  enum class Step : uint8_t {
    NotAnHsmKey,         // the key object is not the provider's
    ResolveHandle,       // get_hsm_handle failed (connection_choice)
    AvailabilityNotMet,  // a token key known on fewer HSMs than required (key_handle)
    ChooseConnection,    // get_hsm_connection_for_key failed (connection_choice)
    SessionHandle,       // the connection has no management session handle (connection_error)
  };
  Step step = Step::NotAnHsmKey;
  uint64_t key_handle = 0;
  std::optional<session::GetHsmConnectionError> connection_choice;
  std::optional<connection::HsmConnectionError> connection_error;

  // The common error the operations report for it:
  //   NotAnHsmKey         KeyUsage(UnsupportedKeyType)
  //   AvailabilityNotMet  KeyUsage(KeyAvailabilityCheckFailed(handle in decimal, 2))
  //   ResolveHandle, ChooseConnection: ProviderDisconnected, HsmDisconnected  Device(Disconnected)
  //                                    NoMatchingHsmFound                      KeyUsage(KeyHandleInvalid)
  //   SessionHandle       Device(Disconnected)
  std::variant<core::CommonKeyUsageError, core::CommonDeviceError> common_error() const;
  // The same as the operation's error E (E wraps both common families).
  template <typename E>
  E to_operation_error() const {
    return std::visit([](auto e) { return E(std::move(e)); }, common_error());
  }
  // The text of the underlying error (the connection choice's or the connection's); empty for
  // the steps that have none.
  std::string cause_text() const;
};

// The log target of the operation and the trace it writes with the resolved handle.
struct SetUpLog {
  std::string_view target;                                // static storage
  std::string_view handle_trace = "HSM key handle is {}";  // static storage, one {} for the handle
};

// Steps 1 to 4 of the frame. The key is read before this returns; the session is pinned for the
// whole run.
asio::awaitable<std::expected<KeyOperationTarget, KeyOperationSetUpFailure>> set_up_key_operation(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, SetUpLog log);

// The conversion of a connection error of an operation's request: a request refused because its
// session key ended with its HSM session is KeyUsage(KeyHandleInvalid); a connection that is
// connecting, disconnected or refused at login is Device(Disconnected); every other connection
// error is Provider(InternalError) holding it.
bool is_lost_hsm_connection(const connection::HsmConnectionError& error);
inline bool names_ended_session_key(const connection::HsmConnectionError& error) {
  return error.kind() == connection::HsmConnectionError::Kind::HsmSessionEnded;
}
template <typename E>
E operation_error_from_connection_error(const connection::HsmConnectionError& error) {
  if (names_ended_session_key(error)) {
    return E(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid));
  }
  if (is_lost_hsm_connection(error)) {
    return E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
  }
  return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(error)));
}

}  // namespace orvelant::ops::engine
