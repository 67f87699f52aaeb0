/*
 * Keeps, in memory and under locks, the work that a deletion or a replication could not finish:
 * tombstones that an HSM missed, and copies whose origins could not be asked. Callers take the
 * entries of one user, try them again, and put back what is still open; entries returned go to the
 * front, ahead of those added meanwhile. Each queue is bounded. A tombstone dropped for lack of
 * room leaves a note under its key handle, which take_given_up hands out once.
 */
#include "orvelant/keys/pending_tombstones.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "orvelant/keys/hsm_key.h"
#include "orvelant/util/log.h"

namespace orvelant::keys {

namespace {
constexpr std::string_view kDeleteObjectTarget = "orvelant_provider::zeph1::session::delete_object";
}  // namespace

// Handle and user together identify a tombstone, so a repeat for the same HSM is merged into the
// entry already there. With stamps 7 and then 5 the entry keeps 5, and it keeps its place in the
// queue.
void PendingTombstones::remember(const std::string& hsm, PendingTombstone tombstone) {
  // Zero means that the caller gave no time, so the deletion is stamped now. It has to be replaced
  // before the merge below, where a zero would win the minimum.
  if (tombstone.deleted_at == 0) tombstone.deleted_at = token_key_ends_clock();
  std::lock_guard lock(mu_);
  std::deque<PendingTombstone>& pending = by_hsm_[hsm];
  auto same = std::find_if(pending.begin(), pending.end(), [&](const PendingTombstone& t) {
    return t.key_handle == tombstone.key_handle && t.user == tombstone.user;
  });
  if (same != pending.end()) {
    if (!same->fingerprint) same->fingerprint = std::move(tombstone.fingerprint);
    // The earlier deletion: objects made after it are told by the fingerprint kept, the first.
    same->deleted_at = std::min(same->deleted_at, tombstone.deleted_at);
    return;
  }
  // Room is made before the push, so the queue does not grow past the limit. The front is the
  // oldest entry.
  if (pending.size() >= kPendingTombstoneLimit) {
    const uint64_t oldest = pending.front().key_handle;
    ORV_ERROR(kDeleteObjectTarget, "UX000: Too many tombstones pending for HSM {}: key {} stays on it", hsm, oldest);
    pending.pop_front();
    give_up_locked(hsm, oldest, "too many tombstones were pending for it");
  }
  pending.push_back(std::move(tombstone));
}

// The entries leave the record, so a caller must put back those it could not deliver or they are
// forgotten. Other users' entries stay in their order.
std::vector<PendingTombstone> PendingTombstones::take(const std::string& hsm, const std::string& user) {
  std::lock_guard lock(mu_);
  auto it = by_hsm_.find(hsm);
  if (it == by_hsm_.end()) return {};
  std::vector<PendingTombstone> out;
  std::deque<PendingTombstone> kept;
  for (auto& t : it->second) {
    if (t.user == user) {
      out.push_back(std::move(t));
    } else {
      kept.push_back(std::move(t));
    }
  }
  // An HSM with nothing pending loses its map entry, so the map does not collect empty queues.
  if (kept.empty()) {
    by_hsm_.erase(it);
  } else {
    it->second = std::move(kept);
  }
  return out;
}

void PendingTombstones::put_back(const std::string& hsm, const std::vector<PendingTombstone>& tombstones) {
  if (tombstones.empty()) return;
  std::lock_guard lock(mu_);
  std::deque<PendingTombstone>& pending = by_hsm_[hsm];
  std::vector<PendingTombstone> back;
  for (const PendingTombstone& t : tombstones) {
    const bool again = std::ranges::any_of(pending, [&](const PendingTombstone& p) {
      return p.key_handle == t.key_handle && p.user == t.user;
    });
    if (!again) back.push_back(t);
  }
  // Taken entries were queued earlier, so they go in front: A and B put back while C waits gives
  // A, B, C.
  pending.insert(pending.begin(), back.begin(), back.end());
  // Trimming is from the back here, unlike in remember: the entries just put back are kept in
  // preference to newer ones.
  while (pending.size() > kPendingTombstoneLimit) {
    const uint64_t newest = pending.back().key_handle;
    ORV_ERROR(kDeleteObjectTarget, "UX000: Too many tombstones pending for HSM {}: key {} stays on it", hsm, newest);
    pending.pop_back();
    give_up_locked(hsm, newest, "too many tombstones were pending for it");
  }
}

size_t PendingTombstones::size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [hsm, pending] : by_hsm_) n += pending.size();
  return n;
}

void PendingTombstones::give_up(const std::string& hsm, uint64_t key_handle, std::string why) {
  std::lock_guard lock(mu_);
  give_up_locked(hsm, key_handle, std::move(why));
}

// The caller must hold mu_. remember and put_back call this version because they already have the
// lock, which give_up would try to take again.
void PendingTombstones::give_up_locked(const std::string& hsm, uint64_t key_handle, std::string why) {
  if (given_up_order_.size() >= kGivenUpTombstoneLimit) {
    const uint64_t oldest = given_up_order_.front();
    given_up_order_.pop_front();
    // Erases a single note through the iterator, to match the single order entry just popped.
    // Erasing by handle would also drop notes the same key has for other HSMs.
    if (auto it = given_up_.find(oldest); it != given_up_.end()) given_up_.erase(it);
  }
  given_up_.emplace(key_handle, fmt::format("HSM {}: {}", hsm, why));
  given_up_order_.push_back(key_handle);
}

std::vector<std::string> PendingTombstones::take_given_up(uint64_t key_handle) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto [first, last] = given_up_.equal_range(key_handle);
  for (auto it = first; it != last; ++it) out.push_back(std::move(it->second));
  given_up_.erase(first, last);
  // Keeps the order list in step with the notes: taking handle 7 from 7, 9, 7 leaves 9. Leftover
  // entries would count towards the limit without a note behind them.
  std::erase(given_up_order_, key_handle);
  return out;
}

PendingTombstones& pending_tombstones(const std::string& cluster) {
  // Never destroyed: a provider connection's background task may outlive the static objects. One
  // record per cluster the process talked to; each is bounded per HSM.
  static std::mutex* mu = new std::mutex();
  static auto* by_cluster = new std::map<std::string, std::unique_ptr<PendingTombstones>>();
  std::lock_guard lock(*mu);
  // The first use of a cluster creates a null pointer here, filled below under the same lock.
  // Records are held by pointer and not removed, so the returned reference stays valid after the
  // lock is released.
  std::unique_ptr<PendingTombstones>& record = (*by_cluster)[cluster];
  if (!record) record = std::make_unique<PendingTombstones>();
  return *record;
}

namespace {
constexpr std::string_view kSynchronizeTarget =
    "orvelant_provider::zeph1::session::key_management::key_availability_handler::synchronize_cluster";
}  // namespace

void UndecidedCopiesRecord::keep(UndecidedCopies copies) {
  std::lock_guard lock(mu_);
  // The limit is shared by all clusters and users, so a new judgment may push out one that belongs
  // to another user. The copies of the dropped one remain on their HSMs.
  if (open_.size() >= kUndecidedCopiesLimit) {
    const UndecidedCopies& oldest = open_.front();
    ORV_ERROR(kSynchronizeTarget,
              "UX000: Too many judgments of new copies are open: the {} copies of key {} stay without one",
              oldest.copies.size(), oldest.key_handle);
    open_.pop_front();
  }
  open_.push_back(std::move(copies));
}

// Both cluster and user must match. As with tombstones, judgments that are still undecided have to
// be put back by the caller.
std::vector<UndecidedCopies> UndecidedCopiesRecord::take(const std::string& cluster, const std::string& user) {
  std::lock_guard lock(mu_);
  std::vector<UndecidedCopies> out;
  std::deque<UndecidedCopies> kept;
  for (auto& c : open_) {
    if (c.cluster == cluster && c.user == user) {
      out.push_back(std::move(c));
    } else {
      kept.push_back(std::move(c));
    }
  }
  open_ = std::move(kept);
  return out;
}

void UndecidedCopiesRecord::put_back(std::vector<UndecidedCopies> copies) {
  if (copies.empty()) return;
  std::lock_guard lock(mu_);
  open_.insert(open_.begin(), std::make_move_iterator(copies.begin()), std::make_move_iterator(copies.end()));
  while (open_.size() > kUndecidedCopiesLimit) open_.pop_back();
}

size_t UndecidedCopiesRecord::size() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

UndecidedCopiesRecord& undecided_copies() {
  // Never destroyed: a provider connection's background task may outlive the static objects.
  static UndecidedCopiesRecord* record = new UndecidedCopiesRecord();
  return *record;
}

}  // namespace orvelant::keys
