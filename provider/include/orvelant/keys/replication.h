// Copying a new token key to the HSMs of the cluster that do not hold it yet, and telling every
// HSM that then holds it where the key is.
//
// The HSMs are split by what is known: those whose node id the key already records (normally the
// one that made it) and the others. With a masked object, the key is inserted into each other
// HSM, all at once; an HSM whose session handle cannot be read or whose insertion fails is
// dropped without a word. Every HSM that holds the key then gets a key push naming the node ids
// of all of them. The outcome is the list of those node ids, which the caller adds to the key.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvelant/keys/masked_objects.h"
#include "orvelant/keys/server_key_cache.h"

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

// Replicates the key `key_handle` (known on `known_nodes`, with its masked object if one was
// extracted) to `connections`; the node ids of every HSM that holds it afterwards, in connection
// order. Never fails: problems are logged.
asio::awaitable<std::vector<uint32_t>> replicate_persistent_key(std::vector<HsmConnectionPtr> connections,
                                                                uint64_t key_handle,
                                                                std::optional<std::span<const uint8_t>> masked_object,
                                                                std::vector<uint32_t> known_nodes,
                                                                const ReplicationParts& parts);

}  // namespace orvelant::keys
