// The searches for the HSMs that hold a token key, one per key handle at a time: a concurrent map
// from the key's handle to the receiving end of a watch channel of node-id lists. The first
// caller for a handle makes the channel (initial value: no node ids) and starts the search with
// its sending end; every caller while the entry exists reads the same channel. The search
// publishes the node ids it found and then drops its sender, which ends the readers' waits
// ("closed"); a search that ends without publishing ends them the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "orvelant/util/async/watch.h"

namespace orvelant::keys {

using NodeIds = std::vector<uint32_t>;

class AvailabilitySearches {
 public:
  // Starts the search of a new entry with the channel's sending end. It must only start work,
  // not wait for it: it runs under the map's lock.
  using StartSearch = std::function<void(util::async::WatchSender<NodeIds>)>;

  // A reader of the handle's search: the running one (then `start_search` is released unused),
  // or a new one that `start_search` starts. The reader has seen what the entry's reader has.
  util::async::WatchReceiver<NodeIds> insert_or_join(uint64_t key_handle, StartSearch start_search);
  // Forgets the handle's entry when it is still the search `reader` reads (the next caller then
  // starts a new search); a newer search's entry stays.
  void remove(uint64_t key_handle, const util::async::WatchReceiver<NodeIds>& reader);

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, util::async::WatchReceiver<NodeIds>> entries_;  // guarded by mu_
};

}  // namespace orvelant::keys
