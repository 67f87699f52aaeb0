// The provider session's own operations: the errors that report a lost connection, the choice of
// HSM connections, session information and closing. The session object itself is
// cluster::VorlinSession; make_vorlin_session is the session maker a provider connection is given.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"

namespace orvelant::session {

using cluster::HsmConnectionPtr;
using cluster::VorlinSession;
using cluster::VorlinSessionInternal;

struct GetProviderConnectionErrorKinds {
  static constexpr std::string_view kTypeName = "GetProviderConnectionError";
  enum class Kind : uint8_t { ProviderDisconnected };
  static constexpr Kind kLast = Kind::ProviderDisconnected;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("ProviderDisconnected", "Underlying connection to provider was lost"),
  };
};
using GetProviderConnectionError = core::ErrorFamily<GetProviderConnectionErrorKinds>;

// The failure to choose an HSM connection.
struct GetHsmConnectionErrorKinds {
  static constexpr std::string_view kTypeName = "GetHsmConnectionError";
  enum class Kind : uint8_t { ProviderDisconnected, HsmDisconnected, NoMatchingHsmFound };
  static constexpr Kind kLast = Kind::NoMatchingHsmFound;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("ProviderDisconnected", "Underlying connection to provider was lost"),
      core::system_row("HsmDisconnected", "Underlying connection to HSM was lost"),
      core::system_row("NoMatchingHsmFound", "No HSM matching the specified criteria was found"),
  };
};
using GetHsmConnectionError = core::ErrorFamily<GetHsmConnectionErrorKinds>;

struct SessionInfoErrorKinds {
  static constexpr std::string_view kTypeName = "SessionInfoError";
  enum class Kind : uint8_t {
    Device, ProviderDisconnected, CryptoOfficerInReadOnlySession, UnsupportedRole /* Role */
  };
  static constexpr Kind kLast = Kind::UnsupportedRole;
  static constexpr core::KindRow kVariants[] = {
      core::wraps_common("Device"),
      core::system_row("ProviderDisconnected", "Underlying connection to provider was lost"),
      core::caller_row("CryptoOfficerInReadOnlySession",
                       "A crypto officer is logged in: a read-only session has no session state"),
      core::caller_row("UnsupportedRole", "The logged-in role {} has no session state"),
  };
};
using SessionInfoError = core::ErrorFamily<SessionInfoErrorKinds>;

struct CloseSessionErrorKinds {
  static constexpr std::string_view kTypeName = "CloseSessionError";
  enum class Kind : uint8_t { ProviderDisconnected };
  static constexpr Kind kLast = Kind::ProviderDisconnected;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("ProviderDisconnected", "Underlying connection to provider was lost"),
  };
};
using CloseSessionError = core::ErrorFamily<CloseSessionErrorKinds>;

// The session maker of a provider connection (cluster::VorlinConnectionOptions::make_session).
std::shared_ptr<VorlinSession> make_vorlin_session(core::SessionType type,
                                                   std::unique_ptr<VorlinSessionInternal> internal);

// The PKCS #11 session state of a session type with the logged-in role (none: nobody).
std::expected<uint32_t, SessionInfoError> session_state(core::SessionType type,
                                                        const std::optional<core::Role>& role);

// Session information and closing with their own errors (the session's interface operations
// answer core::Error and nothing).
asio::awaitable<std::expected<core::SessionInfo, SessionInfoError>> get_session_info(
    std::shared_ptr<VorlinSession> session);
asio::awaitable<std::expected<void, CloseSessionError>> close_session(
    std::shared_ptr<VorlinSession> session);

// Whether the session's provider connection still exists and has a logged-in user.
asio::awaitable<bool> is_authenticated(std::shared_ptr<VorlinSession> session);
// The same without waiting, when the login state's lock is free; otherwise nothing.
std::optional<bool> is_authenticated_now(VorlinSession& session);

// ---- choice of HSM connections ----

// The usable connections of the provider connection, in pool order (may be empty).
asio::awaitable<std::expected<std::vector<HsmConnectionPtr>, GetHsmConnectionError>>
get_hsm_connections(std::shared_ptr<VorlinSession> session);
// One usable connection, as the load balancer chooses.
asio::awaitable<std::expected<HsmConnectionPtr, GetHsmConnectionError>> get_hsm_connection(
    std::shared_ptr<VorlinSession> session);

}  // namespace orvelant::session
