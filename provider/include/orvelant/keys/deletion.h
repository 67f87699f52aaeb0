// Removing a key from the HSMs. A session key lives on one HSM and is deleted there. A token key
// lives on every HSM of the cluster: each connected HSM is asked to tombstone it, all at once; the
// deletion stands once one HSM accepted, and the HSMs that accepted are told (key-cache tombstone
// notice) which of them did. An HSM that missed its tombstone (down, or its request lost) is
// remembered, with the deleting user and the object's fingerprint, and asked again when it is back
// in that user's login, while its object is still the deleted one.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/core/key_management.h"
#include "orvelant/keys/pending_tombstones.h"
#include "orvelant/keys/replication.h"
#include "orvelant/zeph1/binding.h"

namespace orvelant::keys {

inline constexpr std::string_view kDeleteObjectTarget = "orvelant_provider::zeph1::session::delete_object";

// Deletes `key_handle` on the HSM of `connection` (delete-object over its management connection);
// a session key's deletion is sent only in the HSM session `hsm_session` it lived in, and refused
// as an invalid key handle once the connection is in another (keys/session_binding.h).
asio::awaitable<std::expected<void, core::DeleteObjectError>> delete_object_on_hsm(HsmConnectionPtr connection,
                                                                                   uint64_t key_handle,
                                                                                   std::optional<uint64_t> hsm_session);

// What the tombstones of one token key met, HSM by HSM (in connection order within each list).
struct TombstoneReport {
  std::vector<HsmConnectionPtr> accepted;
  std::vector<uint32_t> accepted_node_ids;
  // The request did not come back (the connection failed or timed out): the HSM may still hold
  // a live copy, and is asked again when it is back.
  std::vector<HsmConnectionPtr> missed;
  // Those of `missed` whose request went out and got no answer: the HSM may have taken it, so the
  // key may be gone there.
  std::vector<HsmConnectionPtr> unanswered;
  // The HSM answered with a refusal other than "no such object" (it still holds the key).
  std::vector<HsmConnectionPtr> refused;
  // The HSM answered that it holds no such object (a copy under way may still land there).
  std::vector<HsmConnectionPtr> absent;
  // The first failure, in connection order, of an HSM that did not accept.
  std::optional<core::DeleteObjectError> first_error;
};

// Tombstones `key_handle` on every connection and tells those that accepted (key-cache tombstone
// notice); an HSM that answers it holds no such object counts as neither accepted nor refused.
asio::awaitable<TombstoneReport> tombstone_and_report(std::vector<HsmConnectionPtr> connections, uint64_t key_handle,
                                                      UpdateServerKeyCache& server_key_cache,
                                                      const NodeIdsOf& node_ids);

// What reading an object's fingerprint on one HSM met (None: the object has no attribute that
// serves as one).
struct FingerprintRead {
  enum class Outcome : uint8_t { Read, NoSuchObject, None, Failed };
  Outcome outcome = Outcome::Failed;
  std::optional<ObjectFingerprint> fingerprint;  // when Read
  std::string failure;                           // when Failed: the error's text
  bool answered = true;                          // when Failed: whether the HSM answered the read
};

// The fingerprint of the object `key_handle` names on `connection`'s HSM (one attribute read over
// its management connection; the next of ObjectFingerprint's attributes for an object without
// the one before; for an object with none of the key check value and public values, its creation
// attributes, one read each).
asio::awaitable<FingerprintRead> read_fingerprint(HsmConnectionPtr connection, uint64_t key_handle);

// Who is logged in, as pending tombstones name their user: the HSM user type and the user name.
std::string user_identity(zeph1::UserType user_type, const std::optional<std::string>& username);

// The HSM connections of the cluster usable now.
using ClusterHsmsOf = std::function<asio::awaitable<std::vector<HsmConnectionPtr>>()>;

// Sends the tombstones `connection`'s HSM missed once more (it is connected again, `user` logged
// in), only those `user` deleted, and each only while the object under its handle still has the
// deleted object's fingerprint: the handles it accepts or holds no object for are done (one it
// accepts ends the key for the key objects of the deleted key, end_token_key_objects, and the late
// copies they kept are tombstoned); those it misses again stay pending; an object that is another now (its fingerprint differs, or cannot be
// compared), or a refusal, gives the tombstone up (UX000, kept for the key's next report).
// The key objects of the handle made before the deletion name the deleted key; one made since (a
// search after a deletion that went unanswered) ends only when the object under the handle on an
// HSM it lists (of `cluster_hsms`, which may give none, or this one) has the deleted object's fingerprint: another key
// of the user may hold the handle on the HSMs that took the tombstone.
asio::awaitable<void> resend_missed_tombstones(HsmConnectionPtr connection, const std::string& user,
                                               PendingTombstones& pending, UpdateServerKeyCache& server_key_cache,
                                               const NodeIdsOf& node_ids, const ClusterHsmsOf& cluster_hsms);

// The second look at the HSMs that held no object under a token key's handle before its
// tombstones and answered them so, once some HSM took it: a copy of the key that was under way (made through another provider
// connection, whose maker judged the key by an origin that had not taken its tombstone yet) may
// have landed there since. Each such HSM whose object under the handle now has the key's
// `fingerprint` (or, for a key without one, an object without one) is tombstoned; those that
// cannot be asked are reported missed.
asio::awaitable<TombstoneReport> tombstone_copies_that_landed(std::vector<HsmConnectionPtr> absent, uint64_t key_handle,
                                                              const std::optional<ObjectFingerprint>& fingerprint,
                                                              UpdateServerKeyCache& server_key_cache,
                                                              const NodeIdsOf& node_ids);

// Tombstones `key_handle` on every connection; on success the node ids of the HSMs that accepted
// (in connection order), each of which got the tombstone notice. Fails with the first refusal (in
// connection order) when none accepted, and with the device error Disconnected when there is no
// connection to ask: a deletion that reached no HSM has deleted nothing.
asio::awaitable<std::expected<std::vector<uint32_t>, core::DeleteObjectError>> tombstone_on_every_hsm(
    std::vector<HsmConnectionPtr> connections, uint64_t key_handle, UpdateServerKeyCache& server_key_cache,
    const NodeIdsOf& node_ids);

}  // namespace orvelant::keys
