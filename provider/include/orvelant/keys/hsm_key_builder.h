// Key objects are made here: the builder decides from the handle alone whether a key is a session
// key (bit 0x20000 set: it lives on the one HSM of the connection it was made or found on) or a
// token key (recorded with the node id of that HSM, when the HSM has told it). A session key
// object holds the one owner record of its object (EphemeralHsmKey::record_for): every object
// built for the same handle in the same HSM session shares it.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/keys/hsm_key.h"

namespace orvelant::keys {

inline constexpr std::string_view kHsmKeyTarget = "orvelant_provider::zeph1::object::key::hsm_key";

// A handle with this bit set names a session key.
inline constexpr uint64_t kEphemeralHandleBit = 0x20000;
constexpr bool is_ephemeral_handle(uint64_t handle) { return (handle & kEphemeralHandleBit) != 0; }

struct HsmKeyBuilderErrorKinds {
  static constexpr std::string_view kTypeName = "HsmKeyBuilderError";
  enum class Kind : uint8_t { HsmConnectionRequired, HsmConnectionDisconnected, KeyHandleRequired, ObjectEnded };
  static constexpr Kind kLast = Kind::ObjectEnded;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("HsmConnectionRequired", "HsmConnection is needed to build the key"),
      core::wraps_error("HsmConnectionDisconnected", "HsmConnection has disconnected. Reason: {inner}"),
      core::caller_row("KeyHandleRequired", "KeyHandle is needed to build the key"),
      core::system_row("ObjectEnded", "The object was deleted after the request that found it was sent"),
  };
};
using HsmKeyBuilderError = core::ErrorFamily<HsmKeyBuilderErrorKinds>;

struct HsmKeyBuilder {
  std::optional<uint64_t> key_handle;
  std::optional<HsmConnectionRef> connection;
  std::optional<std::vector<uint8_t>> masked_object;
  bool use_static_object_handle = false;
  // The HSM session of the connection the handle was answered in (read before the request that
  // made or found it); unset: the session the connection is in now.
  std::optional<uint64_t> hsm_session;
  // The stamp of the ObjectEndRead the finder took before its request and holds across the build;
  // unset: no end is checked (a key that was just made).
  std::optional<uint64_t> ends_read;

  HsmKeyBuilder& hsm_connection(HsmConnectionRef c) {
    connection = std::move(c);
    return *this;
  }
  HsmKeyBuilder& key_data(std::vector<uint8_t> d) {
    masked_object = std::move(d);
    return *this;
  }
};

// Consumes the builder: no handle is KeyHandleRequired; a session-key handle without connection is
// HsmConnectionRequired; a session-key handle answered in an HSM session the connection is no
// longer in (the connection was lost meanwhile, and the object with it) is
// HsmConnectionDisconnected; one whose object (a session or a token object) ended after
// `ends_read` is ObjectEnded (no object: the finders leave it out).
asio::awaitable<std::expected<HsmKey, HsmKeyBuilderError>> build(HsmKeyBuilder builder);
// For tests: when set, build calls it between a token object's first end check and the making of
// its object (a deletion that lands there must still leave no live object).
inline std::atomic<void (*)(const std::string& cluster, uint64_t key_handle)> token_object_pause_for_tests{nullptr};

// A token key; with a live connection whose HSM has told its node id, that id is its first node.
// The connection is not kept.
asio::awaitable<std::shared_ptr<PersistentHsmKey>> create_persistent_hsm_key(
    uint64_t key_handle, std::optional<HsmConnectionRef> connection, std::optional<std::vector<uint8_t>> key_data,
    bool use_static_object_handle);
// The key object of the live record of the session object `key_handle` in the connection's HSM
// session now (or `hsm_session`, when given), or of a new record.
HsmKey create_ephemeral_hsm_key(uint64_t key_handle, HsmConnectionRef connection,
                                std::optional<std::vector<uint8_t>> key_data, bool use_static_object_handle,
                                std::optional<uint64_t> hsm_session = std::nullopt,
                                std::optional<uint64_t> ends_read = std::nullopt);

}  // namespace orvelant::keys
