// Copying a new token key to the HSMs of the cluster that do not hold it yet, and telling every
// HSM that then holds it where the key is.
//
// The HSMs are split by what is known: those whose node id the key already records (normally the
// one that made it) and the others. With a masked object, the key is inserted into each other
// HSM, all at once; an HSM whose session handle cannot be read or whose insertion fails is
// dropped without a word. Every HSM that holds the key then gets a key push naming the node ids
// of all of them. The outcome is the list of those node ids, which the caller adds to the key.
//
// A deletion of the key may run while its copies are under way (from this provider connection or
// another): its tombstones may reach a node before the copy does. So once copies landed, the key
// is judged again: when the provider connection's record shows a deletion of the handle that runs
// or started since the copying began, or an HSM that held the key before (its origin) no longer
// lists it, the new copies are tombstoned, the key ends (PersistentHsmKey::end) and no node id
// is returned. A copy whose tombstone is missed waits, as a deletion's does, for its HSM's return
// (PendingTombstones, with the maker's user and the copy's fingerprint). An origin that cannot be
// asked (its probe fails) tells nothing: the copies are kept, and the origins are asked again in
// the background until they answer (or the provider connection closes, or the tries run out),
// the copies then tombstoned if the key is gone; a judgment still open when the provider
// connection closes or the tries run out waits for the next login of the maker's user to the
// cluster, or an HSM's return to service while that user is logged in (judge_undecided_copies).
// A deletion from another provider connection whose tombstone reaches the origin after the
// maker's probe finds the copies landed already: it asks again the HSMs that answered it held no such object (keys::tombstone_copies_that_landed).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/keys/hsm_key.h"
#include "orvelant/keys/masked_objects.h"
#include "orvelant/keys/pending_tombstones.h"
#include "orvelant/keys/server_key_cache.h"
#include "orvelant/keys/token_key_deletions.h"
#include "orvelant/util/async/latch.h"

namespace orvelant::keys {

inline constexpr std::string_view kSynchronizeClusterTarget =
    "orvelant_provider::zeph1::session::key_management::key_availability_handler::synchronize_cluster";

using HsmConnectionPtr = std::shared_ptr<connection::HsmConnection>;
// The node id of every connection, in order (nothing where the HSM has not told one).
using NodeIdsOf =
    std::function<asio::awaitable<std::vector<std::optional<uint32_t>>>(std::vector<HsmConnectionPtr>)>;

// What replication talks to the HSMs through; tests record calls by handing in their own.
struct ReplicationParts {
  std::shared_ptr<InsertMaskedObject> inserter;
  std::shared_ptr<UpdateServerKeyCache> server_key_cache;
  NodeIdsOf node_ids;
};

// What the copies of a key are judged against once they landed: the provider connection's record
// of token-key deletions (null: none) and the key, which ends when its copies are undone (null:
// nothing to end).
struct CopiesJudge {
  TokenKeyDeletions* deletions = nullptr;
  std::shared_ptr<PersistentHsmKey> key;
  // Where the tombstones the undone copies miss wait for their HSM's return (null: nowhere, an
  // error line names them), and the user they are sent again for.
  PendingTombstones* pending = nullptr;
  std::function<asio::awaitable<std::string>()> user;
  // Starts a detached task the provider connection's close waits for; unset: a judgment the
  // origins cannot answer now is not made later.
  std::function<void(asio::awaitable<void>)> detach;
  // Set when the provider connection closes: a later judgment stops then.
  std::shared_ptr<util::async::Latch> closing;
  // Keeps what `deletions` and `pending` point into alive for a later judgment.
  std::shared_ptr<const void> owner;
};

// What the HSMs that held a key before its copies went (its origins) say of it now.
enum class OriginsSay : uint8_t { Held, Gone, Unknown };

struct OriginAnswers {
  OriginsSay says = OriginsSay::Held;
  std::string why;  // for Unknown: what the first origin that could not be asked met
};

// Gone when an origin lists the key no more (tombstoned meanwhile); held when every origin lists
// it; otherwise unknown: an HSM that cannot be asked tells nothing, least of all that the key is
// there.
asio::awaitable<OriginAnswers> ask_origins(std::vector<HsmConnectionPtr> origins, uint64_t key_handle);

// How many times, and how far apart, origins that could not be asked are asked again.
inline constexpr int kLaterOriginChecks = 60;
inline constexpr std::chrono::milliseconds kLaterOriginCheckPause{1000};

// The judgments of copies left open by provider connections of the process (undecided_copies)
// that belong to `user` on the cluster of `logged_in` (the HSMs of a login that took it, or those
// usable when one of them is back in service), made again: when an origin among them lists the
// key no more, or its object under the handle has not the key's fingerprint (UndecidedCopies::
// fingerprint), each copy gets a pending tombstone of `user` with its fingerprint (sent by the
// caller's re-send, or at its HSM's return); when every origin holds the key, the judgment ends
// and the copies stay; otherwise it stays open. True when some copies got tombstones.
asio::awaitable<bool> judge_undecided_copies(std::vector<HsmConnectionPtr> logged_in, const std::string& user,
                                            PendingTombstones& pending);

// Replicates the key `key_handle` (known on `known_nodes`, with its masked object if one was
// extracted) to `connections`; the node ids of every HSM that holds it afterwards, in connection
// order (none when the key was deleted meanwhile). Never fails: problems are logged.
asio::awaitable<std::vector<uint32_t>> replicate_persistent_key(std::vector<HsmConnectionPtr> connections,
                                                                uint64_t key_handle,
                                                                std::optional<std::span<const uint8_t>> masked_object,
                                                                std::vector<uint32_t> known_nodes,
                                                                const ReplicationParts& parts,
                                                                CopiesJudge judge);
// The same with nothing to judge the copies against.
inline asio::awaitable<std::vector<uint32_t>> replicate_persistent_key(
    std::vector<HsmConnectionPtr> connections, uint64_t key_handle,
    std::optional<std::span<const uint8_t>> masked_object, std::vector<uint32_t> known_nodes,
    const ReplicationParts& parts) {
  return replicate_persistent_key(std::move(connections), key_handle, masked_object, std::move(known_nodes), parts,
                                  CopiesJudge{});
}

}  // namespace orvelant::keys
