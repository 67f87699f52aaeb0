// The provider's key objects: what it knows of one key that lives inside the HSMs.
//
// A persistent (token) key has the same handle on every HSM that holds it and records the node
// ids of those HSMs; the set only grows. An ephemeral (session) key lives on one HSM and records
// that HSM's connection (weakly: the key never keeps a connection alive) under an asynchronous
// read-write lock, and the HSM session of that connection it was made in, with which it ends. HsmKey is either of them; its copies share the one inner object, so what one
// copy learns every copy sees. Both keep the masked object captured when the key was made (for
// copying it to other HSMs) and whether callers may use the handle as the key's stable reference.
// Two HsmKeys are equal, and hash alike, when their handles are, whatever their kinds.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "orvelant/core/objects.h"
#include "orvelant/util/async/mutex.h"

namespace orvelant::connection {
class HsmConnection;
}

namespace orvelant::keys {

using HsmConnectionRef = std::weak_ptr<connection::HsmConnection>;

class PersistentHsmKey {
 public:
  explicit PersistentHsmKey(uint64_t hsm_handle, std::vector<uint32_t> available_nodes = {},
                            std::optional<std::vector<uint8_t>> key_data = std::nullopt,
                            bool use_static_object_handle = false);
  PersistentHsmKey(const PersistentHsmKey&) = delete;
  PersistentHsmKey& operator=(const PersistentHsmKey&) = delete;

  uint64_t hsm_handle() const { return hsm_handle_; }
  // The masked object, when the key's maker extracted one.
  const std::optional<std::vector<uint8_t>>& key_data() const { return key_data_; }
  bool use_static_object_handle() const { return use_static_object_handle_; }
  // Records one more HSM that holds the key; false when it was known already.
  bool add_available_node(uint32_t node_id);
  // A snapshot of the node ids, in ascending order.
  std::vector<uint32_t> available_nodes() const;
  // "PersistentHsmKey { hsm_handle: 42, available_nodes: [0, 2] }"
  std::string debug() const;

 private:
  const uint64_t hsm_handle_;
  const std::optional<std::vector<uint8_t>> key_data_;
  const bool use_static_object_handle_;
  mutable std::mutex mu_;
  std::set<uint32_t> available_nodes_;  // guarded by mu_
};

// What a session key still names when its last holder lets it go: its handle in the HSM session
// of its connection it was made in; no connection when it was deleted, made a token key or
// detached (its handle is no longer its own).
struct ReleasedSessionKey {
  uint64_t hsm_handle = 0;
  std::optional<HsmConnectionRef> hsm_connection;
  uint64_t hsm_session = 0;
};
// Called by the last holder of a session key, wherever that holder lets go: it only starts work.
using SessionKeyRelease = std::function<void(ReleasedSessionKey)>;

// Always owned by a shared_ptr: a read of its connection pins it across the lock's wait.
class EphemeralHsmKey : public std::enable_shared_from_this<EphemeralHsmKey> {
 public:
  // Bound to the HSM session the connection is in now (HsmConnection::hsm_session).
  EphemeralHsmKey(uint64_t hsm_handle, std::optional<HsmConnectionRef> hsm_connection,
                  std::optional<std::vector<uint8_t>> key_data = std::nullopt, bool use_static_object_handle = false);
  // Runs the release set by on_release, if any.
  ~EphemeralHsmKey();
  EphemeralHsmKey(const EphemeralHsmKey&) = delete;
  EphemeralHsmKey& operator=(const EphemeralHsmKey&) = delete;

  uint64_t hsm_handle() const { return hsm_handle_; }
  // The HSM session of the connection the key was made in; the key ends with it.
  uint64_t hsm_session() const { return hsm_session_; }
  // What the key's last holder starts when it lets the key go (the session that made the key
  // deletes it on its HSM).
  asio::awaitable<void> on_release(SessionKeyRelease release);
  const std::optional<std::vector<uint8_t>>& key_data() const { return key_data_; }
  bool use_static_object_handle() const { return use_static_object_handle_; }
  // Takes the recorded connection out when it is still alive and names the HSM of `connection`
  // (same host and port), and returns it; otherwise returns nothing and changes nothing.
  asio::awaitable<std::optional<HsmConnectionRef>> cleanup_hsm_connection_if_present(
      std::shared_ptr<connection::HsmConnection> connection);
  // A copy of the recorded connection, taken under the record's read lock (nothing: none
  // recorded).
  asio::awaitable<std::optional<HsmConnectionRef>> hsm_connection() const;
  // The recorded connection itself when it can be read at once: the record's lock is free, a
  // connection is recorded and still alive. Null otherwise (hsm_connection() then tells which).
  std::shared_ptr<connection::HsmConnection> live_hsm_connection_now() const;
  // "EphemeralHsmKey { hsm_handle: 131073, hsm_connection: Some((Weak)) }" ("None" when nothing
  // is recorded, "<locked>" while a writer holds the record).
  std::string debug() const;

 private:
  const uint64_t hsm_handle_;
  const std::optional<std::vector<uint8_t>> key_data_;
  const bool use_static_object_handle_;
  const uint64_t hsm_session_;
  mutable util::async::AsyncRwLock lock_;
  std::optional<HsmConnectionRef> hsm_connection_;  // guarded by lock_
  SessionKeyRelease release_;                       // guarded by lock_
};

class HsmKey final : public core::Key {
 public:
  // In this order: Ephemeral, Persistent.
  using Inner = std::variant<std::shared_ptr<EphemeralHsmKey>, std::shared_ptr<PersistentHsmKey>>;

  explicit HsmKey(std::shared_ptr<EphemeralHsmKey> key) : inner_(std::move(key)) {}
  explicit HsmKey(std::shared_ptr<PersistentHsmKey> key) : inner_(std::move(key)) {}

  uint64_t hsm_handle() const;
  const Inner& inner() const { return inner_; }
  // The inner key of that kind, or null.
  std::shared_ptr<EphemeralHsmKey> ephemeral() const;
  std::shared_ptr<PersistentHsmKey> persistent() const;
  // "Persistent(PersistentHsmKey { ... })" or "Ephemeral(EphemeralHsmKey { ... })"
  std::string debug() const override;
  // By handle.
  size_t hash() const override;
  bool equals(const core::Key& other) const override;
  // The handle, when the key was made with use_static_object_handle.
  std::optional<uint64_t> get_static_u64_reference() const override;

 private:
  Inner inner_;
};

}  // namespace orvelant::keys
