/*
 * Tracks a provider's open sessions and cleans up a session's ephemeral keys when an HSM
 * connection goes away. The session list holds weak pointers, so it keeps no session alive; adding
 * one prunes dead entries, and close() asks the provider to remove its own. Sessions also refer to
 * the provider weakly, so each use must lock that pointer and handle null. The async locks stay
 * held until the coroutine that took them ends.
 */
#include "orvelant/cluster/provider_session.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/use_awaitable.hpp>

#include <string_view>
#include <vector>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/util/async/join.h"
#include "orvelant/util/log.h"

namespace orvelant::cluster {

std::string ProviderSessionId::debug() const {
  return fmt::format("ProviderSessionId {{ inner: {} }}", inner);
}

std::string ProviderSessionIdGenerator::debug() const {
  return fmt::format("ProviderSessionIdGenerator {{ counter: {} }}",
                     counter_.load(std::memory_order_relaxed));
}

asio::awaitable<void> track_provider_session(ProviderSessionList& list,
                                             const std::shared_ptr<VorlinSession>& session) {
  auto guard = co_await list.lock.async_write(asio::use_awaitable);
  // Sessions dropped without closing leave their entries behind: they go here, so that the list
  // holds only live sessions and those not yet pruned.
  std::erase_if(list.sessions, [](const std::weak_ptr<VorlinSession>& s) { return s.expired(); });
  list.sessions.push_back(session);
}

asio::awaitable<void> remove_provider_session(ProviderSessionList& list,
                                              const VorlinSession& session) {
  auto guard = co_await list.lock.async_write(asio::use_awaitable);
  // Removes at most one entry, matching on both id and type. Expired entries are skipped, and a
  // session not in the list changes nothing. The break is needed because erase invalidates `it`.
  for (auto it = list.sessions.begin(); it != list.sessions.end(); ++it) {
    auto s = it->lock();
    if (s && s->session_id() == session.session_id() &&
        s->session_type() == session.session_type()) {
      list.sessions.erase(it);
      break;
    }
  }
}

asio::awaitable<std::vector<HsmConnectionPtr>> SessionRegistry::get_hsm_connections_to(HsmConnectionPtr connection) {
  auto usable = co_await get_hsm_connections();
  // Keeps connections that are the same object or compare equal; the pointer test comes first and
  // spares the deeper comparison.
  std::erase_if(usable, [&](const HsmConnectionPtr& c) { return c != connection && !(*c == *connection); });
  co_return usable;
}

// Null once the provider is gone. Callers keep the returned pointer for as long as they use the
// provider, since it holds the object alive.
std::shared_ptr<SessionRegistry> VorlinSessionInternal::provider_connection_arc() const {
  auto c = connection_.lock();
  if (c) ORV_TRACE(kSessionTarget, "Retrieved provider connection");
  return c;
}

std::string VorlinSessionInternal::display() const {
  return fmt::format("Session id: {}", id_.display());
}

std::string VorlinSessionInternal::debug() const {
  // The tracker as its lock shows it: its weak entries, or "<locked>" while a task holds it.
  std::string tracker = "<locked>";
  // try_lock, because this plain function cannot await the lock. Two tracked keys print as
  // [(Weak), (Weak)].
  if (auto guard = ephemeral_keys_.lock.try_lock()) {
    std::vector<std::string_view> entries(ephemeral_keys_.keys.size(), "(Weak)");
    tracker = fmt::format("[{}]", fmt::join(entries, ", "));
  }
  return fmt::format(
      "VorlinSessionInternal {{ provider_connection: (Weak), session_id: {}, ephemeral_key_tracker: Mutex {{ data: {} "
      "}} }}",
      id_.debug(), tracker);
}

asio::awaitable<void> VorlinSessionInternal::clean_up_ephemeral_keys_for_hsm_connection(
    std::shared_ptr<connection::HsmConnection> connection) {
  auto guard = co_await ephemeral_keys_.lock.async_lock(asio::use_awaitable);
  std::vector<asio::awaitable<void>> steps;
  for (const auto& entry : ephemeral_keys_.keys) {
    auto key = entry.second.lock();
    if (!key) continue;
    // The lambda captures nothing on purpose: captures would die with the temporary lambda, while
    // parameters live in the coroutine frame. `self` is a reference, valid because this coroutine
    // awaits every step before it ends.
    steps.push_back([](const VorlinSessionInternal& self, std::shared_ptr<keys::EphemeralHsmKey> k,
                       std::shared_ptr<connection::HsmConnection> lost) -> asio::awaitable<void> {
      auto detached = co_await k->cleanup_hsm_connection_if_present(std::move(lost));
      // A key that was not attached to the lost connection leaves the provider's tracker
      // untouched.
      if (!detached) co_return;
      auto provider = self.provider_connection_arc();
      if (!provider) {
        ORV_WARN(kSessionTarget, "Could not clean up ephemeral keys for connection. Reason: {}",
                 "Underlying connection to provider was lost");
        co_return;
      }
      std::vector<uint64_t> handle{k->hsm_handle()};
      co_await provider->ephemeral_key_trackers().remove(std::move(handle));
    }(*this, key, connection));
  }
  // asio awaitables start only when awaited, so the steps run here, with the key lock still held.
  co_await util::async::join_all(std::move(steps));
}

VorlinSession::~VorlinSession() = default;

std::string VorlinSession::debug() const {
  return fmt::format("{}({})",
                     type_ == core::SessionType::ReadOnly ? "ReadOnly" : "ReadWrite",
                     internal_->debug());
}

std::string VorlinSession::display() const {
  return fmt::format("VorlinSession {{ id: {}, type: {} }}", session_id().inner,
                     core::to_string(type_));
}

asio::awaitable<void> VorlinSession::close() {
  // The session may lose its last other holder while the removal waits for the list's lock.
  auto self = shared_from_this();
  // If the provider is already gone there is no list to leave, and closing does nothing.
  if (auto c = internal_->provider_connection_arc()) co_await c->remove_provider_session(*self);
}

}  // namespace orvelant::cluster
