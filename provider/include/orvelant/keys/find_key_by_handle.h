// Whether one HSM holds an object under a given handle: one probe request (a search from that
// handle with room for one answer), no retry, no lock, no task. The callers ask every HSM of the
// cluster this way and decide from the answers.
//
// The probe lists the first object at or after the handle asked for, so an HSM that lacks the key
// but holds a later object answers with that object's handle. Only an answer that names the same
// object (the same object number, the low 27 bits of the handle; bits 27-31 name the node that
// made it) counts as holding the key; any other handle is "no key".
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "orvelant/keys/hsm_key.h"
#include "orvelant/keys/key_errors.h"

namespace orvelant::connection {
class HsmConnection;
}

namespace orvelant::keys {

inline constexpr std::string_view kFindKeyByHandleTarget =
    "orvelant_provider::zeph1::session::key_management::find::find_key_by_hsm_handle";

// The object number of a handle: the same on every HSM of the cluster.
inline constexpr uint64_t kObjectNumberMask = 0x7FFFFFF;
constexpr bool same_object(uint64_t a, uint64_t b) { return (a & kObjectNumberMask) == (b & kObjectNumberMask); }

enum class KeyPresence : uint8_t { NoKey, Held };

// Judges the handles a probe for `key_handle` listed: none, or one naming another object, is
// "no key"; one naming the same object is "held"; more than one is TooManyKeysFound.
std::expected<KeyPresence, FindSingleKeyError> judge_probe_answer(uint64_t key_handle,
                                                                  std::span<const uint64_t> handles);

// Asks the HSM behind `hsm_connection` (over its management connection, end to end, with the
// management session handle the caller read) whether it holds `key_handle`.
asio::awaitable<std::expected<KeyPresence, FindSingleKeyError>> probe_key_by_hsm_handle(
    std::shared_ptr<connection::HsmConnection> hsm_connection, uint64_t key_handle, uint32_t session_handle);

// The lookup by handle: the probe, then, when the HSM holds the key, its key object (built for the
// handle asked for, on this connection; a session key shares the live record of its object, and
// one answered in an HSM session the connection has left is Internal, HsmConnectionDisconnected).
// Nothing: the HSM holds no such key.
asio::awaitable<std::expected<std::optional<HsmKey>, FindSingleKeyError>> find_key_by_hsm_handle(
    std::shared_ptr<connection::HsmConnection> hsm_connection, uint64_t key_handle, uint32_t session_handle,
    bool use_static_object_handle);

}  // namespace orvelant::keys
