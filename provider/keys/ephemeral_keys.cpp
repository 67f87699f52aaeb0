/*
 * Keeps one shared operation tracker per key handle in a map, with changes under the write side of
 * an async lock and lookups under its read side.
 */
#include "orvelant/keys/ephemeral_keys.h"

#include <asio/use_awaitable.hpp>

namespace orvelant::keys {

asio::awaitable<void> EphemeralKeyTrackers::track(uint64_t key_handle) {
  auto guard = co_await lock_.async_write(asio::use_awaitable);
  // A handle already tracked keeps its tracker, so a repair under way is not lost.
  trackers_.try_emplace(key_handle, std::make_shared<OperationTracker>());
}

asio::awaitable<void> EphemeralKeyTrackers::remove(std::vector<uint64_t> key_handles) {
  auto guard = co_await lock_.async_write(asio::use_awaitable);
  for (uint64_t h : key_handles) trackers_.erase(h);
}

asio::awaitable<std::shared_ptr<OperationTracker>> EphemeralKeyTrackers::get(uint64_t key_handle) {
  auto guard = co_await lock_.async_read(asio::use_awaitable);
  auto it = trackers_.find(key_handle);
  // The caller shares ownership, so a tracker in use outlives a concurrent remove().
  co_return it == trackers_.end() ? nullptr : it->second;
}

asio::awaitable<size_t> EphemeralKeyTrackers::size() {
  auto guard = co_await lock_.async_read(asio::use_awaitable);
  co_return trackers_.size();
}

}  // namespace orvelant::keys
