// Turning a session key into a token key of the cluster: Token is set on the HSM that holds the
// key (which moves the object to the handle without bit 17), the token object's masked object is
// copied to the other HSMs, and the caller's key object becomes the persistent one.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string_view>

#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/core/key_management.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/session/session.h"
#include "orvelant/zeph1/firmware_error.h"

namespace orvelant::session::key_management {

inline constexpr std::string_view kPersistKeyTarget =
    "orvelant_provider::zeph1::session::key_management::persist_key";

core::PersistKeyError persist_key_error_from(const connection::HsmConnectionError& e);
core::PersistKeyError persist_key_error_from(const zeph1::FirmwareError& e);

// `key` is held by the caller for the whole call; on success it is the persistent key object (and
// also when only the availability check at the end fails).
asio::awaitable<std::expected<void, core::PersistKeyError>> persist_key(std::shared_ptr<VorlinSession> session,
                                                                        keys::HsmKey& key);

}  // namespace orvelant::session::key_management
