/*
 * Lets callers that look for the same key share one search: the first insert_or_join opens a watch
 * channel and hands out its sender, later ones get a copy of the stored receiver until remove
 * drops the entry.
 */
#include "orvelant/keys/availability_searches.h"

namespace orvelant::keys {

util::async::WatchReceiver<NodeIds> AvailabilitySearches::insert_or_join(uint64_t key_handle,
                                                                         StartSearch start_search) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key_handle); it != entries_.end()) return it->second;
  auto [tx, rx] = util::async::watch<NodeIds>({});
  if (start_search) start_search(std::move(tx));
  return entries_.emplace(key_handle, std::move(rx)).first->second;
}

void AvailabilitySearches::remove(uint64_t key_handle, const util::async::WatchReceiver<NodeIds>& reader) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(key_handle);
  // The handle may by now belong to a newer search, whose entry must stay.
  if (it == entries_.end() || !it->second.same_channel(reader)) return;
  auto doomed = std::move(it->second);  // released after the lock
  entries_.erase(it);
  lock.unlock();
}

}  // namespace orvelant::keys
