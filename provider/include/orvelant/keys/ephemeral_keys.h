// What the provider keeps about session keys besides the key objects: per session, the list of its
// session keys (weakly: a key lives as long as its holders), which closing and logout drain; per
// provider connection, one operation tracker per session-key handle, which the triple-DES repair
// of a session key and the operations on it share. A key leaves both when it is deleted, made a
// token key or let go by its last holder.
//
// Lock order: a session's list, then the tracker table, then one operation tracker; the table's
// lock is released before an operation tracker's is taken.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <memory>
#include <span>
#include <map>
#include <unordered_map>
#include <vector>

#include "orvelant/keys/hsm_key.h"
#include "orvelant/keys/mitigation_errors.h"
#include "orvelant/util/async/mutex.h"
#include "orvelant/util/async/shared_future.h"

namespace orvelant::keys {

// Operations on a session key hold it for reading; its repair holds it for writing.
struct OperationTracker {
  using RepairResult = std::expected<void, MitigateEphemeralKeyError>;
  util::async::AsyncRwLock lock;
  // The key's one repair while it runs, and after it failed (every later request then gets its
  // failure); empty when none ran or the last one succeeded. Read and written only under the
  // write lock of `lock`.
  std::optional<util::async::SharedFuture<RepairResult>> repair;
};

class EphemeralKeyTrackers {
 public:
  // A new tracker for the handle unless it has one; an existing entry is kept.
  asio::awaitable<void> track(uint64_t key_handle);
  // Removes the handles' entries.
  asio::awaitable<void> remove(std::vector<uint64_t> key_handles);
  // The handle's tracker, or null.
  asio::awaitable<std::shared_ptr<OperationTracker>> get(uint64_t key_handle);
  asio::awaitable<size_t> size();

 private:
  util::async::AsyncRwLock lock_;
  std::unordered_map<uint64_t, std::shared_ptr<OperationTracker>> trackers_;  // guarded by lock_
};

// A session key's entry in its session's list: its HSM session (which names its connection) and
// handle, so that objects of two HSMs under the same handle are two entries.
struct SessionKeyId {
  uint64_t hsm_session = 0;
  uint64_t hsm_handle = 0;
  auto operator<=>(const SessionKeyId&) const = default;
  static SessionKeyId of(const EphemeralHsmKey& key) { return {key.hsm_session(), key.hsm_handle()}; }
};

// The session keys a session made (it holds their release), by id (so that a key released by its
// holders still has its tracker forgotten when the session's keys are cleaned up).
struct SessionEphemeralKeys {
  util::async::AsyncMutex lock;
  std::map<SessionKeyId, std::weak_ptr<EphemeralHsmKey>> keys;  // guarded by lock
};

}  // namespace orvelant::keys
