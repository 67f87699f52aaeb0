// Which HSMs of the cluster hold a token key: the rule that a key must be on at least two HSMs
// before it is used, and one pass of probes to the HSMs the key does not record yet.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orvelant/keys/replication.h"

namespace orvelant::keys {

inline constexpr std::string_view kAvailabilityTarget =
    "orvelant_provider::zeph1::session::key_management::key_availability_handler::availability_handler_impl";

// A token key may be used once this many HSMs hold it.
inline constexpr size_t kKeyAvailabilityRequirement = 2;

// Whether `node_ids` (the HSMs known to hold the token key `key_handle`) meet the rule; when not,
// says so at debug level.
bool persistent_key_availability_met(uint64_t key_handle, size_t node_count);

// Asks every connection whose node is not among `known_nodes` (all at once) whether it holds
// `key_handle`; the node ids of every HSM that holds it, known ones included, in connection
// order. An HSM without node id or session handle is not counted; one that cannot answer is
// logged and not counted.
asio::awaitable<std::vector<uint32_t>> find_key_on_hsms(std::vector<HsmConnectionPtr> connections,
                                                        uint64_t key_handle, std::vector<uint32_t> known_nodes);

// "[0, 1, 2]"
std::string node_list(const std::vector<uint32_t>& node_ids);

}  // namespace orvelant::keys
