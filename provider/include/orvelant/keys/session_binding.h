// Requests that name a key. A session key may be named only in the HSM session it lives in and
// only while its record lives: a request for one whose record ended, or whose HSM session is not
// the one its connection is in now, is refused before anything is sent (HsmSessionEnded), and the
// connection compares the session once more with the state the request is sent on, so that no
// start-up in between lets it through. The operations report that refusal as an invalid key
// handle. Requests for a token key go as they are: its handle is the same in every session.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/core/common_errors.h"
#include "orvelant/keys/hsm_key.h"

namespace orvelant::keys {

// The HSM session a request that names `key` must be sent in: none for a token key (or no key);
// for a session key its own while its record lives, 0 (no connection's) once it ended.
std::optional<uint64_t> bound_hsm_session(const HsmKey& key);
std::optional<uint64_t> bound_hsm_session(const std::optional<HsmKey>& key);
// The same for a request that names two keys (a wrap): the session key's, or 0 when both are
// session keys of different sessions (one of them has ended).
std::optional<uint64_t> bound_hsm_session(const HsmKey& first, const HsmKey& second);

// Whether `key` may be named on `connection` now (a token key always).
bool may_name_on(const HsmKey& key, const connection::HsmConnection& connection);

// A connection error that refused a request naming a session key of an ended HSM session.
bool names_ended_session_key(const connection::HsmConnectionError& error);
// The key-usage error the operations report for it: "The specified key handle is not valid."
core::CommonKeyUsageError ended_session_key_error();

// Sends one request naming a key, bound to the HSM session `bound` (bound_hsm_session of the key,
// taken just before the send) on the management end-to-end channel of `connection`.
asio::awaitable<std::expected<zeph1::HsmResponse, connection::HsmConnectionError>> send_naming_key(
    std::shared_ptr<connection::HsmConnection> connection, std::optional<uint64_t> bound,
    zeph1::HsmRequest request, uint32_t session_handle);

}  // namespace orvelant::keys
