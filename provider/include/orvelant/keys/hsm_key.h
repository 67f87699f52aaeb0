// The provider's key objects: what it knows of one key that lives inside the HSMs.
//
// A persistent (token) key has the same handle on every HSM that holds it and records the node
// ids of those HSMs; the set only grows. An ephemeral (session) key lives on one HSM and records
// that HSM's connection (weakly: the key never keeps a connection alive) under an asynchronous
// read-write lock, and the HSM session of that connection it was made in, with which it ends; it
// is the one owner record of that object, shared by every key object that names it. HsmKey is
// either of them; its copies share the one inner object, so what one copy learns every copy sees.
// Both keep the masked object captured when the key was made (for copying it to other HSMs) and
// whether callers may use the handle as the key's stable reference.
// Two HsmKeys are equal, and hash alike, when their handles are, whatever their kinds.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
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
  // `cluster` names the cluster the handle is of (HsmConnection::cluster): the key's end reaches
  // the key objects of its handle on that cluster only.
  explicit PersistentHsmKey(uint64_t hsm_handle, std::vector<uint32_t> available_nodes = {},
                            std::optional<std::vector<uint8_t>> key_data = std::nullopt,
                            bool use_static_object_handle = false, std::string cluster = {});
  ~PersistentHsmKey();
  PersistentHsmKey(const PersistentHsmKey&) = delete;
  PersistentHsmKey& operator=(const PersistentHsmKey&) = delete;

  uint64_t hsm_handle() const { return hsm_handle_; }
  const std::string& cluster() const { return cluster_; }
  // The masked object, when the key's maker extracted one.
  const std::optional<std::vector<uint8_t>>& key_data() const { return key_data_; }
  bool use_static_object_handle() const { return use_static_object_handle_; }
  // Records one more HSM that holds the key; false when it was known already.
  bool add_available_node(uint32_t node_id);
  // A snapshot of the node ids, in ascending order.
  std::vector<uint32_t> available_nodes() const;
  // "PersistentHsmKey { hsm_handle: 42, available_nodes: [0, 2] }"
  std::string debug() const;
  // Whether the key ended for this object: a deletion of its handle ran (through this object or
  // any other key object of the handle that existed then), or it was deleted while it was being
  // made (its copies were tombstoned). An ended object is refused as no object: its handle may
  // name another key now (on an HSM that was away during the deletion). No creation hands it out.
  bool ended() const;
  // Ends the key for this object and every other key object of its handle that exists now (key
  // objects made later, by a search after the deletion, name whatever holds the handle then).
  // The copies HSMs took after their insertion timed out that were kept meanwhile (late_copy) are
  // handed back, for their tombstones.
  std::vector<HsmConnectionRef> end();
  // A copy of the key `connection`'s HSM took after its insertion timed out: true when the key has
  // ended (the copy is tombstoned now); otherwise it is kept, as the key is, and remembered for the
  // key's end.
  bool late_copy(HsmConnectionRef connection);

 private:
  const uint64_t hsm_handle_;
  const std::optional<std::vector<uint8_t>> key_data_;
  const bool use_static_object_handle_;
  const std::string cluster_;
  uint64_t born_ = 0;  // the token-key ends' stamp when the object was made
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

// The one owner record of a session object on an HSM, keyed by the HSM session it lives in (the
// session numbers of HSM connections are unique in the process, so the number names the
// connection too) and its handle. Every key object that names the object holds this record: the
// one that made it, the ones a search or a lookup by handle builds (record_for hands them the
// live record), every copy inside an operation and every Java key. So the object's life is
// decided here once:
//   - its release (set by the session that made it) runs when the last holder lets go, and
//     deletes the object on its HSM unless the record ended before;
//   - it ends (deleted, made a token key, its HSM session or connection gone) for every holder at
//     once: from then on no request names its handle (bound_hsm_session() is 0) and its release
//     sends nothing.
// A record that ended leaves the table, so that a later object under the same handle (an HSM that
// reuses handles) gets a record of its own.
//
// Always owned by a shared_ptr: a read of its connection pins it across the lock's wait.
class EphemeralHsmKey : public std::enable_shared_from_this<EphemeralHsmKey> {
 public:
  // The live record of `hsm_handle` in the HSM session the connection is in now, or a new one
  // (which the table then hands to every later caller). A connection that is gone or was never
  // connected names no session: the record is made on its own.
  static std::shared_ptr<EphemeralHsmKey> record_for(uint64_t hsm_handle, HsmConnectionRef hsm_connection,
                                                     std::optional<std::vector<uint8_t>> key_data = std::nullopt,
                                                     bool use_static_object_handle = false);
  // The same in the HSM session `hsm_session` (the session a creating request was sent in): a
  // session the connection is no longer in gives a record that has ended already. With
  // `ends_read` (the stamp of an ObjectEndRead taken before the request that answered the handle)
  // an object that ended after that read gives an ended record too: the answer may predate the
  // end, and the handle is no longer the object's (ended_since tells the two apart).
  static std::shared_ptr<EphemeralHsmKey> record_for_session(uint64_t hsm_handle, HsmConnectionRef hsm_connection,
                                                             uint64_t hsm_session,
                                                             std::optional<std::vector<uint8_t>> key_data,
                                                             bool use_static_object_handle,
                                                             std::optional<uint64_t> ends_read = std::nullopt);
  // Records that the object `hsm_handle` of the HSM session ends now (its record ended, or its
  // deletion is sent or answered), for the reads of ends held meanwhile.
  static void record_end(uint64_t hsm_session, uint64_t hsm_handle);
  // Whether the object ended after the read whose stamp is `ends_read` (while that read is held).
  static bool ended_since(uint64_t hsm_session, uint64_t hsm_handle, uint64_t ends_read);
  // A record of its own, outside the table (tests; a key object that names no connection).
  // Bound to the HSM session the connection is in now (HsmConnection::hsm_session).
  EphemeralHsmKey(uint64_t hsm_handle, std::optional<HsmConnectionRef> hsm_connection,
                  std::optional<std::vector<uint8_t>> key_data = std::nullopt, bool use_static_object_handle = false);
  // Runs the release set by claim_release, if any.
  ~EphemeralHsmKey();
  EphemeralHsmKey(const EphemeralHsmKey&) = delete;
  EphemeralHsmKey& operator=(const EphemeralHsmKey&) = delete;

  uint64_t hsm_handle() const { return hsm_handle_; }
  // The HSM session of the connection the key was made in; the key ends with it.
  uint64_t hsm_session() const { return hsm_session_; }
  // Whether the record ended (deleted, made a token key, detached from its connection).
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // The HSM session a request that names the key must be sent in (HsmConnection's
  // *_in_session sends compare it with the connection's): the key's own while the record lives,
  // 0 (no connection's) once it ended.
  uint64_t bound_hsm_session() const { return ended() ? 0 : hsm_session_; }
  // Makes `release` what the key's last holder starts when it lets the key go, unless the key has
  // one already (the session that made it deletes it on its HSM); true when it was set here.
  bool claim_release(SessionKeyRelease release);
  const std::optional<std::vector<uint8_t>>& key_data() const { return key_data_; }
  bool use_static_object_handle() const { return use_static_object_handle_; }
  // The hold that an operation ending the record (a deletion, a persist) takes from before its
  // request until the record ended or the request failed: the operations that end one object go
  // one at a time, and the one that finds the record ended sends nothing (its handle may name
  // another object by then).
  asio::awaitable<util::async::AsyncMutex::Guard> hold_for_ending();
  // Takes the recorded connection out when it is still alive and names the HSM of `connection`
  // (same host and port), and returns it; otherwise returns nothing and changes nothing. The
  // record has ended then.
  asio::awaitable<std::optional<HsmConnectionRef>> cleanup_hsm_connection_if_present(
      std::shared_ptr<connection::HsmConnection> connection);
  // A copy of the recorded connection, taken under the record's read lock (nothing: none
  // recorded).
  asio::awaitable<std::optional<HsmConnectionRef>> hsm_connection() const;
  // The recorded connection itself when it can be read at once: the record's lock is free, a
  // connection is recorded and still alive. Null otherwise (hsm_connection() then tells which).
  std::shared_ptr<connection::HsmConnection> live_hsm_connection_now() const;
  // Whether a request may name the key on `connection` now: the record lives and the connection
  // is in the HSM session the key was made in.
  bool usable_on(const connection::HsmConnection& connection) const;
  // "EphemeralHsmKey { hsm_handle: 131073, hsm_connection: Some((Weak)) }" ("None" when nothing
  // is recorded, "<locked>" while a writer holds the record).
  std::string debug() const;

  // The release of a key whose last holder went: when a search or a lookup made a new record for
  // the same object meanwhile, that record takes the release over (true: the object is not to be
  // deleted); otherwise the object's entry leaves the table (false).
  static bool hand_release_over(uint64_t hsm_session, uint64_t hsm_handle, SessionKeyRelease release);
  // The live record of the object, if the table has one.
  static std::shared_ptr<EphemeralHsmKey> live_record(uint64_t hsm_session, uint64_t hsm_handle);

 private:
  struct Binding {
    uint64_t hsm_session;
  };
  EphemeralHsmKey(uint64_t hsm_handle, std::optional<HsmConnectionRef> hsm_connection, Binding binding,
                  std::optional<std::vector<uint8_t>> key_data, bool use_static_object_handle);
  // Marks the record ended and takes it out of the table.
  void end();

  const uint64_t hsm_handle_;
  const std::optional<std::vector<uint8_t>> key_data_;
  const bool use_static_object_handle_;
  const uint64_t hsm_session_;
  std::atomic<bool> ended_{false};
  bool in_table_ = false;  // set once, before the record is shared
  mutable util::async::AsyncRwLock lock_;
  util::async::AsyncMutex ending_;
  std::optional<HsmConnectionRef> hsm_connection_;  // guarded by lock_
  mutable std::mutex release_mu_;
  SessionKeyRelease release_;  // guarded by release_mu_
};

// A read of the ends of objects, taken before a request whose answer may name objects (a search
// page, a lookup by handle) and held until the key objects of the answer are built: while any read
// is held, every end of an object is stamped (a session object by its HSM session and handle, a
// token object by its handle, the same on every HSM), so that the builder refuses a handle whose
// object ended after the read (the answer may have been given before the deletion and read after
// it, when the handle may name another object already). Nothing is kept once no read is held; no
// connection's lock is taken.
class ObjectEndRead {
 public:
  ObjectEndRead();
  ~ObjectEndRead();
  ObjectEndRead(const ObjectEndRead&) = delete;
  ObjectEndRead& operator=(const ObjectEndRead&) = delete;
  // What the builder is given (HsmKeyBuilder::ends_read).
  uint64_t stamp() const { return stamp_; }

 private:
  uint64_t stamp_ = 0;
};

// Records that the token object `hsm_handle` of `cluster` (HsmConnection::cluster) ends now (an
// HSM answered its tombstone other than by refusing it), for the reads of ends held meanwhile.
void record_token_end(const std::string& cluster, uint64_t hsm_handle);
// Whether the token object ended after the read whose stamp is `ends_read` (while that read is held).
bool token_ended_since(const std::string& cluster, uint64_t hsm_handle, uint64_t ends_read);
// The token-key ends' stamp now (what PersistentHsmKey records when it is made): a deletion's
// pending tombstones carry it, to tell the key objects of the deleted key from later ones.
uint64_t token_key_ends_clock();
// A live key object of a token handle: its stamp and the HSMs it lists.
struct TokenKeyObject {
  uint64_t born = 0;
  std::vector<uint32_t> available_nodes;
};
// The live, not ended key objects of `hsm_handle` on `cluster` made after `stamp`.
std::vector<TokenKeyObject> token_key_objects_made_after(const std::string& cluster, uint64_t hsm_handle,
                                                         uint64_t stamp);
// Ends the key for the key objects of `hsm_handle` on `cluster` made up to `before` (a pending
// tombstone's stamp: they name the deleted key) and for those of `later` (stamps of objects made
// since that name the deleted key too): an HSM took a tombstone of the key it had missed, so the
// key is gone there. Another key may hold the handle by now, so the others are left alone. The
// copies those objects kept that HSMs took after their insertion timed out are handed back, for
// their tombstones.
std::vector<HsmConnectionRef> end_token_key_objects(const std::string& cluster, uint64_t hsm_handle, uint64_t before,
                                                    const std::vector<uint64_t>& later);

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
