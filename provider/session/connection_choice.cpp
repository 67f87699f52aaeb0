#include "orvelant/session/connection_choice.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>

#include "orvelant/cluster/connection_pool.h"
#include "orvelant/util/log.h"

namespace orvelant::session {

namespace {

using Kind = GetHsmConnectionError::Kind;
using Connections = std::vector<HsmConnectionPtr>;
using ListResult = std::expected<Connections, GetHsmConnectionError>;
using OneResult = std::expected<HsmConnectionPtr, GetHsmConnectionError>;

// The bare unexpected converts to both ListResult and OneResult, so one helper serves both.
std::unexpected<GetHsmConnectionError> failure(Kind kind) {
  return std::unexpected(GetHsmConnectionError(kind));
}

std::string debug_list(const Connections& connections) {
  std::vector<std::string> items;
  items.reserve(connections.size());
  for (const auto& c : connections) items.push_back(c->debug());
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// The candidates of one key of a pair: its ephemeral or its persistent list.
asio::awaitable<ListResult> candidates_for(std::shared_ptr<VorlinSession> session, keys::HsmKey key) {
  // A null ephemeral() is what marks the key as persistent.
  if (auto ephemeral = key.ephemeral()) {
    co_return co_await get_hsm_connections_for_ephemeral_key(std::move(session), std::move(ephemeral));
  }
  auto persistent = key.persistent();
  co_return co_await get_hsm_connections_for_persistent_key(std::move(session), std::move(persistent));
}

}  // namespace

// Keeps the connections whose node id is in the key's list, in their input order. With listed ids
// {2, 5, 9} and node ids {5, none, 3}, only the first connection is kept.
asio::awaitable<Connections> get_persistent_key_available_connections(
    Connections connections, std::shared_ptr<keys::PersistentHsmKey> key) {
  // The binary search below depends on the ascending order; an unsorted list would drop matching
  // connections.
  const auto listed = key->available_nodes();  // ascending
  // The copy is given away to the query, while the original stays to be indexed alongside the ids:
  // node_ids[i] belongs to connections[i].
  auto asked = connections;
  const auto node_ids = co_await cluster::get_node_ids(std::move(asked));
  Connections held;
  for (size_t i = 0; i < connections.size(); ++i) {
    // A connection without a node id is skipped, since it cannot be matched to the key.
    if (node_ids[i] && std::binary_search(listed.begin(), listed.end(), *node_ids[i])) {
      held.push_back(connections[i]);
    }
  }
  co_return held;
}

asio::awaitable<ListResult> get_hsm_connections_for_persistent_key(
    std::shared_ptr<VorlinSession> session, std::shared_ptr<keys::PersistentHsmKey> key) {
  // A token key deleted through any of its key objects names nothing for them: the handle may
  // name another key now, on an HSM that missed the deletion.
  if (key->ended()) co_return ListResult(failure(Kind::NoMatchingHsmFound));
  auto connection = session->internal().provider_connection_arc();
  if (!connection) co_return ListResult(failure(Kind::ProviderDisconnected));
  auto usable = co_await connection->get_hsm_connections();
  connection.reset();
  auto held = co_await get_persistent_key_available_connections(std::move(usable), std::move(key));
  co_return ListResult(std::move(held));
}

// Starts from the connection recorded in the key and returns those equal to it that share the
// key's HSM session. A successful result has at least one element.
asio::awaitable<ListResult> get_hsm_connections_for_ephemeral_key(
    std::shared_ptr<VorlinSession> session, std::shared_ptr<keys::EphemeralHsmKey> key) {
  const auto recorded = co_await key->hsm_connection();
  // No record means the key is attached to no connection; a record that no longer locks means the
  // connection object is gone, which is reported as ProviderDisconnected instead.
  if (!recorded) co_return ListResult(failure(Kind::NoMatchingHsmFound));
  auto own = recorded->lock();
  if (!own) co_return ListResult(failure(Kind::ProviderDisconnected));
  if (own->hsm_session() != key->hsm_session()) {
    // The key ended with the HSM session it was made in: its handle names nothing, or another
    // object, in the connection's session now. It is detached for good and nothing is sent.
    ORV_WARN(cluster::kSessionTarget, "Session key {} ended with the HSM session of {} it was made in",
             key->hsm_handle(), own->display());
    co_await key->cleanup_hsm_connection_if_present(own);
    co_return ListResult(failure(Kind::NoMatchingHsmFound));
  }
  ORV_TRACE(cluster::kSessionTarget, "Found Hsm Connection");
  auto connection = session->internal().provider_connection_arc();
  if (!connection) co_return ListResult(failure(Kind::ProviderDisconnected));
  auto equal = co_await connection->get_hsm_connections_to(own);
  if (equal.empty()) {
    ORV_ERROR(cluster::kSessionTarget, "No Hsm Connections found");
    co_return ListResult(failure(Kind::HsmDisconnected));
  }
  // A connection of this session's provider connection to the same HSM is in an HSM session of
  // its own (a key found through another provider connection): the handle names nothing there, or
  // another object, and nothing is sent on it.
  std::erase_if(equal, [&](const HsmConnectionPtr& c) { return c->hsm_session() != key->hsm_session(); });
  if (equal.empty()) {
    ORV_WARN(cluster::kSessionTarget, "Session key {} lives in an HSM session of another provider connection",
             key->hsm_handle());
    co_return ListResult(failure(Kind::NoMatchingHsmFound));
  }
  co_return ListResult(std::move(equal));
}

// Needs no choice by the provider connection: the list normally has one element. If there are
// more, it warns and takes the last rather than failing.
asio::awaitable<OneResult> get_hsm_connection_for_ephemeral_key(
    std::shared_ptr<VorlinSession> session, std::shared_ptr<keys::EphemeralHsmKey> key) {
  auto found = co_await get_hsm_connections_for_ephemeral_key(std::move(session), std::move(key));
  if (!found) co_return OneResult(std::unexpected(std::move(found).error()));
  if (found->size() == 1) {
    ORV_TRACE(cluster::kSessionTarget, "Found equivalent HSM Connection");
  } else {
    ORV_WARN(cluster::kSessionTarget, "UX000: Unexpectedly found more than one hsm_connection");
  }
  // back() needs a non-empty list, which holds because the list function turns an empty one into
  // an error.
  co_return OneResult(std::move(found->back()));
}

// An ephemeral key is settled by its own path; for a persistent key the provider connection
// chooses among the candidates.
asio::awaitable<OneResult> get_hsm_connection_for_key(std::shared_ptr<VorlinSession> session,
                                                      keys::HsmKey key) {
  if (auto ephemeral = key.ephemeral()) {
    co_return co_await get_hsm_connection_for_ephemeral_key(std::move(session), std::move(ephemeral));
  }
  auto persistent = key.persistent();
  // The session is copied, not moved, because it is used again below to fetch the provider
  // connection.
  auto candidates = co_await get_hsm_connections_for_persistent_key(session, std::move(persistent));
  if (!candidates) co_return OneResult(std::unexpected(std::move(candidates).error()));
  ORV_TRACE(cluster::kSessionTarget, "Choosing between connections for key: {} {}", key.debug(),
            debug_list(*candidates));
  auto connection = session->internal().provider_connection_arc();
  if (!connection) co_return OneResult(failure(Kind::ProviderDisconnected));
  // An empty candidate list is passed on as it is; a null answer becomes HsmDisconnected.
  auto chosen = co_await connection->get_hsm_connection(std::move(*candidates));
  if (!chosen) co_return OneResult(failure(Kind::HsmDisconnected));
  ORV_TRACE(cluster::kSessionTarget, "Chosen connection for key: {} is {}", key.debug(), chosen->debug());
  co_return OneResult(std::move(chosen));
}

// Finds a connection that can serve both keys by intersecting their candidate lists. The keys are
// resolved in turn, so if both would fail the caller sees the first key's error.
asio::awaitable<OneResult> get_hsm_connection_for_keys(std::shared_ptr<VorlinSession> session,
                                                       keys::HsmKey first, keys::HsmKey second) {
  auto first_candidates = co_await candidates_for(session, std::move(first));
  if (!first_candidates) co_return OneResult(std::unexpected(std::move(first_candidates).error()));
  auto second_candidates = co_await candidates_for(session, std::move(second));
  if (!second_candidates) co_return OneResult(std::unexpected(std::move(second_candidates).error()));
  // Equal connections (the same HSM host and port) count once.
  const cluster::HsmConnectionSet a(first_candidates->begin(), first_candidates->end());
  const cluster::HsmConnectionSet b(second_candidates->begin(), second_candidates->end());
  // Walking the smaller set saves lookups: with sizes 3 and 1, one lookup is made instead of
  // three. Both lines test the same condition, so on a tie they still name different sets.
  const auto& smaller = a.size() <= b.size() ? a : b;
  const auto& other = a.size() <= b.size() ? b : a;
  Connections common;
  for (const auto& c : smaller) {
    // The pointer kept comes from the smaller set, which may be either key's, though an equal one
    // exists in the other.
    if (other.contains(c)) common.push_back(c);
  }
  // Two non-empty lists with nothing in common end here, as does an empty list from a persistent
  // key.
  if (common.empty()) co_return OneResult(failure(Kind::NoMatchingHsmFound));
  auto connection = session->internal().provider_connection_arc();
  if (!connection) co_return OneResult(failure(Kind::ProviderDisconnected));
  auto chosen = co_await connection->get_hsm_connection(std::move(common));
  if (!chosen) co_return OneResult(failure(Kind::HsmDisconnected));
  ORV_TRACE(cluster::kSessionTarget, "Chosen connection: {}", chosen->debug());
  co_return OneResult(std::move(chosen));
}

}  // namespace orvelant::session
