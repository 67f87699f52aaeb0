/*
 * Finds out which HSMs hold a key and whether that is enough for a persistent key.
 * find_key_on_hsms builds one check per connection, joins them all and keeps the node ids of the
 * HSMs that hold the key. A connection that cannot answer is left out just like one without the
 * key, so the list may be shorter than the truth. persistent_key_availability_met then judges a
 * node count, and node_list renders the ids as text.
 */
#include "orvelant/keys/availability.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/find_key_by_handle.h"
#include "orvelant/util/async/join.h"
#include "orvelant/util/log.h"

namespace orvelant::keys {

namespace {

bool listed(const std::vector<uint32_t>& nodes, uint32_t id) { return std::ranges::find(nodes, id) != nodes.end(); }

// One HSM: its node id when it holds the key.
asio::awaitable<std::optional<uint32_t>> check_one_hsm(HsmConnectionPtr connection, uint64_t key_handle,
                                                       const std::vector<uint32_t>& known_nodes) {
  const std::optional<uint32_t> id = co_await connection->get_node_id();
  if (!id) co_return std::nullopt;
  // A node the caller already knows as a holder is reported without a session or a probe.
  if (listed(known_nodes, *id)) co_return id;
  auto session = co_await connection->get_hsm_management_session_handle();
  if (!session) co_return std::nullopt;
  auto presence = co_await probe_key_by_hsm_handle(connection, key_handle, *session);
  if (!presence) {
    ORV_WARN(kAvailabilityTarget, "Unable to fetch key {} availability data from {}. Error: {}", key_handle,
             connection->display(), presence.error().display());
    co_return std::nullopt;
  }
  if (*presence == KeyPresence::NoKey) {
    ORV_DEBUG(kAvailabilityTarget, "Key {} not found in {}", key_handle, connection->display());
    co_return std::nullopt;
  }
  co_return id;
}

}  // namespace

// The bound is inclusive: a count equal to the requirement passes.
bool persistent_key_availability_met(uint64_t key_handle, size_t node_count) {
  if (node_count >= kKeyAvailabilityRequirement) return true;
  ORV_DEBUG(kAvailabilityTarget, "Key({}) must be available on at least {} HSMs, but is actually on {} HSMs",
            key_handle, kKeyAvailabilityRequirement, node_count);
  return false;
}

asio::awaitable<std::vector<uint32_t>> find_key_on_hsms(std::vector<HsmConnectionPtr> connections,
                                                        uint64_t key_handle, std::vector<uint32_t> known_nodes) {
  std::vector<asio::awaitable<std::optional<uint32_t>>> checks;
  checks.reserve(connections.size());
  // Each check holds known_nodes by reference; the vector lives in this coroutine's frame, which
  // stays alive until the join below is done.
  for (const auto& c : connections) checks.push_back(check_one_hsm(c, key_handle, known_nodes));
  const std::vector<std::optional<uint32_t>> found = co_await util::async::join_all(std::move(checks));
  std::vector<uint32_t> out;
  for (const auto& id : found) {
    if (id) out.push_back(*id);
  }
  co_return out;
}

// Ids 1 and 4 give "[1, 4]"; an empty list gives "[]".
std::string node_list(const std::vector<uint32_t>& node_ids) { return fmt::format("[{}]", fmt::join(node_ids, ", ")); }

}  // namespace orvelant::keys
