// Control-socket commands on the nodes' key stores and quorum state (see README.md):
// `seed_keys` puts many keys on chosen nodes under the same handles, `remove_keys` takes keys off
// nodes, `tokens` shows the quorum tokens each node issued with their approvals.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hsm_sim/node.h"

namespace hsm_sim {

// The answer to one of the commands above, or none for another command. `targets` are the node
// indexes the request names ("node", else every node).
std::optional<std::string> key_store_control(const std::string& cmd, const nlohmann::json& req,
                                             const std::vector<NodeCore*>& nodes, const std::vector<size_t>& targets);

}  // namespace hsm_sim
