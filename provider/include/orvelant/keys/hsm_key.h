// The provider's key objects: what it knows of one key that lives inside the HSMs.
//
// A persistent (token) key has the same handle on every HSM that holds it and records the node
// ids of those HSMs; the set only grows. An ephemeral (session) key lives on one HSM and records
// that HSM's connection (weakly: the key never keeps a connection alive) under an asynchronous
// read-write lock. HsmKey is either of them; its copies share the one inner object, so what one
// copy learns every copy sees.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "orvelant/util/async/mutex.h"

namespace orvelant::connection {
class HsmConnection;
}

namespace orvelant::keys {

using HsmConnectionRef = std::weak_ptr<connection::HsmConnection>;

class PersistentHsmKey {
 public:
  explicit PersistentHsmKey(uint64_t hsm_handle, std::vector<uint32_t> available_nodes = {});
  PersistentHsmKey(const PersistentHsmKey&) = delete;
  PersistentHsmKey& operator=(const PersistentHsmKey&) = delete;

  uint64_t hsm_handle() const { return hsm_handle_; }
  // Records one more HSM that holds the key; false when it was known already.
  bool add_available_node(uint32_t node_id);
  // A snapshot of the node ids, in ascending order.
  std::vector<uint32_t> available_nodes() const;
  // "PersistentHsmKey { hsm_handle: 42, available_nodes: [0, 2] }"
  std::string debug() const;

 private:
  const uint64_t hsm_handle_;
  mutable std::mutex mu_;
  std::set<uint32_t> available_nodes_;  // guarded by mu_
};

// Always owned by a shared_ptr: a read of its connection pins it across the lock's wait.
class EphemeralHsmKey : public std::enable_shared_from_this<EphemeralHsmKey> {
 public:
  EphemeralHsmKey(uint64_t hsm_handle, std::optional<HsmConnectionRef> hsm_connection);
  EphemeralHsmKey(const EphemeralHsmKey&) = delete;
  EphemeralHsmKey& operator=(const EphemeralHsmKey&) = delete;

  uint64_t hsm_handle() const { return hsm_handle_; }
  // A copy of the recorded connection, taken under the record's read lock (nothing: none
  // recorded).
  asio::awaitable<std::optional<HsmConnectionRef>> hsm_connection() const;
  // "EphemeralHsmKey { hsm_handle: 131073, hsm_connection: Some((Weak)) }" ("None" when nothing
  // is recorded, "<locked>" while a writer holds the record).
  std::string debug() const;

 private:
  const uint64_t hsm_handle_;
  mutable util::async::AsyncRwLock lock_;
  std::optional<HsmConnectionRef> hsm_connection_;  // guarded by lock_
};

class HsmKey {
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
  std::string debug() const;

 private:
  Inner inner_;
};

}  // namespace orvelant::keys
