#include "orvelant/keys/replication.h"

#include <algorithm>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/deletion.h"
#include "orvelant/keys/find_key_by_handle.h"
#include "orvelant/util/async/join.h"
#include "orvelant/util/log.h"

namespace orvelant::keys {

namespace {

// One HSM during the replication of a key.
struct AvailabilityTracker {
  HsmConnectionPtr connection;
  std::optional<uint32_t> node_id;
  bool available = false;
};

// Inserts the masked object into one HSM; whether it now holds the key.
asio::awaitable<bool> insert_into_connection(HsmConnectionPtr connection, uint64_t key_handle,
                                             std::span<const uint8_t> masked_object, InsertMaskedObject& inserter) {
  auto session = co_await connection->get_hsm_management_session_handle();
  if (!session) co_return false;
  ORV_TRACE(kSynchronizeClusterTarget, "Inserting Masked key {} into {}", key_handle, connection->address_debug());
  auto inserted = co_await inserter.insert_masked_object(connection, key_handle, masked_object, *session);
  if (!inserted) co_return false;
  ORV_TRACE(kSynchronizeClusterTarget, "Masked key {} inserted into {}", key_handle, connection->address_debug());
  co_return true;
}

asio::awaitable<void> send_key_push_to_connection(HsmConnectionPtr connection, uint64_t key_handle,
                                                  std::vector<uint32_t> node_ids, UpdateServerKeyCache& cache) {
  const std::string address = connection->address_debug();
  ORV_TRACE(kSynchronizeClusterTarget, "Sending key {} to {}", key_handle, address);
  auto pushed = co_await cache.add_key_to_server_cache(connection, key_handle, node_ids);
  if (!pushed) {
    ORV_WARN(kSynchronizeClusterTarget, "KS001: Cannot replicate new key {} to connection {} due to error {}",
             key_handle, address, pushed.error().display());
  } else {
    ORV_TRACE(kSynchronizeClusterTarget, "Successfully inserted key {} in {} key cache.", key_handle, address);
  }
}

// Whether an HSM that held the key before its copies went lists it no more (tombstoned there
// meanwhile). An HSM that cannot be asked tells nothing.
asio::awaitable<bool> gone_from_origin(const std::vector<AvailabilityTracker>& origins, uint64_t key_handle) {
  for (const auto& t : origins) {
    auto session = co_await t.connection->get_hsm_management_session_handle();
    if (!session) continue;
    auto presence = co_await probe_key_by_hsm_handle(t.connection, key_handle, *session);
    if (presence && *presence == KeyPresence::NoKey) co_return true;
  }
  co_return false;
}

}  // namespace

asio::awaitable<std::vector<uint32_t>> replicate_persistent_key(std::vector<HsmConnectionPtr> connections,
                                                                uint64_t key_handle,
                                                                std::optional<std::span<const uint8_t>> masked_object,
                                                                std::vector<uint32_t> known_nodes,
                                                                const ReplicationParts& parts, CopiesJudge judge) {
  // A deletion of the handle that starts from here on, or runs now, undoes the copies.
  const TokenKeyDeletions::Watch deletions(judge.deletions, key_handle);
  // Which HSMs are known to hold the key.
  const std::vector<std::optional<uint32_t>> ids = co_await parts.node_ids(connections);
  std::vector<AvailabilityTracker> available;
  std::vector<AvailabilityTracker> others;
  for (size_t i = 0; i < connections.size(); ++i) {
    const std::optional<uint32_t> id = i < ids.size() ? ids[i] : std::nullopt;
    const bool known = id && std::ranges::find(known_nodes, *id) != known_nodes.end();
    (known ? available : others).push_back({connections[i], id, known});
  }
  // The others get the masked object, all at once; those that took it count as holding the key.
  if (masked_object) {
    ORV_TRACE(kSynchronizeClusterTarget, "Replicating to {} connections", others.size());
    std::vector<asio::awaitable<bool>> inserts;
    inserts.reserve(others.size());
    for (const auto& t : others) {
      inserts.push_back(insert_into_connection(t.connection, key_handle, *masked_object, *parts.inserter));
    }
    const std::vector<bool> inserted = co_await util::async::join_all(std::move(inserts));
    std::vector<HsmConnectionPtr> copies;
    for (size_t i = 0; i < others.size(); ++i) {
      if (inserted[i]) copies.push_back(others[i].connection);
    }
    bool deleted = !copies.empty() && deletions.deleted();
    if (!copies.empty() && !deleted) deleted = co_await gone_from_origin(available, key_handle);
    if (deleted) {
      ORV_WARN(kSynchronizeClusterTarget,
               "KS006: Key {} was deleted while it was copied to other HSMs; its {} new copies are tombstoned",
               key_handle, copies.size());
      // The copies taken late and kept meanwhile go too.
      if (judge.key) {
        for (const HsmConnectionRef& late : judge.key->end()) {
          auto live = late.lock();
          if (live && std::ranges::find(copies, live) == copies.end()) copies.push_back(std::move(live));
        }
      }
      auto tombstoned = co_await tombstone_on_every_hsm(std::move(copies), key_handle, *parts.server_key_cache,
                                                        parts.node_ids);
      if (!tombstoned) {
        ORV_ERROR(kSynchronizeClusterTarget, "UX000: Unable to tombstone the new copies of deleted key {}: {}",
                  key_handle, tombstoned.error().display());
      }
      co_return std::vector<uint32_t>{};
    }
    for (size_t i = 0; i < others.size(); ++i) {
      if (!inserted[i]) continue;
      others[i].available = true;
      available.push_back(std::move(others[i]));
    }
  }
  ORV_TRACE(kSynchronizeClusterTarget, "Available in {} connections", available.size());
  std::vector<uint32_t> node_ids;
  for (const auto& t : available) {
    if (t.node_id) node_ids.push_back(*t.node_id);
  }
  // Every HSM that holds the key learns the whole list.
  std::vector<asio::awaitable<void>> pushes;
  pushes.reserve(available.size());
  for (const auto& t : available) {
    pushes.push_back(send_key_push_to_connection(t.connection, key_handle, node_ids, *parts.server_key_cache));
  }
  co_await util::async::join_all(std::move(pushes));
  co_return node_ids;
}

}  // namespace orvelant::keys
