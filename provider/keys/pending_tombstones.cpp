/*
 * Keeps a bounded queue of key handles with a pending tombstone for each HSM, oldest first.
 * Handles are remembered one at a time, taken as a whole queue, and can be put back afterwards.
 * One mutex guards the map; taking returns a copy, so the caller works through the handles without
 * holding the lock.
 */
#include "orvelant/keys/pending_tombstones.h"

#include <algorithm>

#include "orvelant/util/log.h"

namespace orvelant::keys {

namespace {
constexpr std::string_view kDeleteObjectTarget = "orvelant_provider::zeph1::session::delete_object";
}  // namespace

void PendingTombstones::remember(const std::string& hsm, uint64_t key_handle) {
  std::lock_guard lock(mu_);
  std::deque<uint64_t>& handles = by_hsm_[hsm];
  // A handle already queued keeps its place, so a repeat never pushes another handle out.
  if (std::find(handles.begin(), handles.end(), key_handle) != handles.end()) return;
  if (handles.size() >= kPendingTombstoneLimit) {
    ORV_ERROR(kDeleteObjectTarget, "UX000: Too many tombstones pending for HSM {}: key {} stays on it", hsm,
              handles.front());
    handles.pop_front();
  }
  handles.push_back(key_handle);
}

std::vector<uint64_t> PendingTombstones::take(const std::string& hsm) {
  std::lock_guard lock(mu_);
  auto it = by_hsm_.find(hsm);
  if (it == by_hsm_.end()) return {};
  std::vector<uint64_t> out(it->second.begin(), it->second.end());
  by_hsm_.erase(it);
  return out;
}

void PendingTombstones::put_back(const std::string& hsm, const std::vector<uint64_t>& key_handles) {
  if (key_handles.empty()) return;
  std::lock_guard lock(mu_);
  std::deque<uint64_t>& handles = by_hsm_[hsm];
  // Handles put back go ahead of those remembered since they were taken.
  handles.insert(handles.begin(), key_handles.begin(), key_handles.end());
  while (handles.size() > kPendingTombstoneLimit) handles.pop_back();
}

size_t PendingTombstones::size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [hsm, handles] : by_hsm_) n += handles.size();
  return n;
}

}  // namespace orvelant::keys
