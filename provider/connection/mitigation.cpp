/*
 * Lets tasks wait for a persistent key mitigation until an HSM node has answered. The tracker maps
 * a key handle and a node id to one shared notifier, which insert_or_join creates or hands out.
 * When a response comes in, the handler reads its key handle, finds the notifier for the sending
 * node and completes it with the outcome, which wakes whoever awaits it. Handling a response
 * leaves the entry in the tracker; entries go through the separate remove calls.
 */
#include <asio/use_awaitable.hpp>

#include "orvelant/connection/out_of_band.h"
#include "orvelant/util/log.h"

namespace orvelant::connection {

namespace {
constexpr std::string_view kTrackerTarget = "orvelant_provider::zeph1::key_objects::persistent_key_mitigation";
using HK = PersistentKeyMitigationResponseHandlingError::Kind;
namespace pkm = zeph1::persistent_key_mitigation;
}  // namespace

// The first outcome wins and later calls change nothing. The value is stored before done_ is set,
// which is why wait() can dereference outcome_ without a check, and the lock is released first so
// that a woken waiter does not block on it.
void MitigationNotifier::complete(MitigationOutcome outcome) {
  {
    std::lock_guard lock(mu_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  done_.set();
}

asio::awaitable<MitigationOutcome> MitigationNotifier::wait() {
  co_await done_.async_wait(asio::use_awaitable);
  MitigationOutcome outcome = [this] {
    std::lock_guard lock(mu_);
    return *outcome_;
  }();
  co_return outcome;
}

// Lookup and insertion share one exclusive lock, so two callers for the same pair cannot both
// start tasks; a caller that joins has its start_tasks ignored. The callback runs with mu_ held
// and must not call back into the tracker, or it would deadlock.
std::shared_ptr<MitigationNotifier> PersistentKeyMitigationTracker::insert_or_join(
    uint64_t key_handle, uint32_t node_id, StartTasks start_tasks) {
  std::unique_lock lock(mu_);
  auto& node_map = map_[key_handle];
  if (auto it = node_map.find(node_id); it != node_map.end()) return it->second;
  ORV_TRACE(kTrackerTarget, "Inserting a new mitigation notifier for key with hsm handle: {}", key_handle);
  auto n = std::make_shared<MitigationNotifier>();
  if (start_tasks) start_tasks(n);
  node_map.emplace(node_id, n);
  return n;
}

void PersistentKeyMitigationTracker::remove(uint64_t key_handle, uint32_t node_id) {
  ORV_TRACE(kTrackerTarget, "Removing persistent key mitigation tracker for key with hsm handle: {}",
            key_handle);
  std::unique_lock lock(mu_);
  auto it = map_.find(key_handle);
  if (it == map_.end()) return;
  it->second.erase(node_id);
  // With nodes 1 and 2 under key 7, removing node 1 leaves contains(7) true; removing node 2 drops
  // the key too, and it turns false.
  if (it->second.empty()) map_.erase(it);
}

void PersistentKeyMitigationTracker::remove_key(uint64_t key_handle) {
  std::unique_lock lock(mu_);
  auto it = map_.find(key_handle);
  if (it == map_.end()) return;
  auto doomed = std::move(it->second);  // released after the lock
  map_.erase(it);
  // Locals are destroyed in reverse order, so without this unlock doomed would release its
  // notifiers while mu_ was still held.
  lock.unlock();
}

bool PersistentKeyMitigationTracker::contains(uint64_t key_handle) const {
  std::shared_lock lock(mu_);
  return map_.contains(key_handle);
}

std::expected<std::shared_ptr<MitigationNotifier>, PersistentKeyMitigationResponseHandlingError>
PersistentKeyMitigationTracker::find(uint64_t key_handle, uint32_t node_id) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(key_handle);
  if (it == map_.end()) {
    return std::unexpected(PersistentKeyMitigationResponseHandlingError(HK::KeyHandleNotTracked, {key_handle}));
  }
  auto jt = it->second.find(node_id);
  if (jt == it->second.end()) {
    return std::unexpected(
        PersistentKeyMitigationResponseHandlingError(HK::NodeNotTracked, {key_handle, node_id}));
  }
  // The caller shares ownership, so the notifier stays usable even if the entry is removed right
  // after the lock is released.
  return jt->second;
}

std::expected<void, PersistentKeyMitigationResponseHandlingError>
handle_3des_persistent_key_mitigation_response_inner(const PersistentKeyMitigationTracker& tracker,
                                                     const zeph1::HsmResponse& response,
                                                     std::optional<uint32_t> sender_node_id) {
  auto handle = pkm::PersistentKeyMitigation::read_key_handle_from_response(response);
  if (!handle) {
    return std::unexpected(
        PersistentKeyMitigationResponseHandlingError(HK::ResponseProcessing, core::Error(std::move(handle.error()))));
  }
  ORV_TRACE(kOutOfBandTarget, "Received persistent key mitigation response for hsm key handle: {}", *handle);
  if (!sender_node_id) return std::unexpected(PersistentKeyMitigationResponseHandlingError(HK::SenderNodeIdUnavailable));
  const uint32_t node = *sender_node_id;
  ORV_TRACE(kOutOfBandTarget, "Received persistent key mitigation response for hsm key handle: {} from node id: {}",
            *handle, node);
  auto notifier = tracker.find(*handle, node);
  if (!notifier) return std::unexpected(std::move(notifier.error()));
  // The outcome goes with the wake-up: a failure status reaches the waiter as that failure.
  zeph1::HsmResponse copy(response.header(), response.payload().empty()
                                                 ? util::ByteBuf()
                                                 : util::ByteBuf::copy_of(response.payload()));
  auto outcome = pkm::PersistentKeyMitigation::process_response(std::move(copy));
  (*notifier)->complete(outcome);
  ORV_TRACE(kOutOfBandTarget,
            "Successfully notified mitigation task that mitigation is complete for hsm key handle {} on node id {}.",
            *handle, node);
  // complete() was handed a copy of the outcome, so the error can be moved out here after the
  // waiter has been told.
  if (!outcome) {
    return std::unexpected(
        PersistentKeyMitigationResponseHandlingError(HK::ResponseProcessing, core::Error(std::move(outcome.error()))));
  }
  ORV_TRACE(kOutOfBandTarget, "Mitigation was successful for hsm key handle {} on node id {}", *handle, node);
  return {};
}

}  // namespace orvelant::connection
