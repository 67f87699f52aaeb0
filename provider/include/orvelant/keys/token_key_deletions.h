// The lifetime record of token keys on one provider connection: the deletions of each handle that
// run now, and how many started, kept while a deletion runs or a copying of that handle watches
// it. A copying of a new key (replication) watches its handle from before its inserts: when a
// deletion of the handle ran meanwhile (or still runs) as its copies land, the copies are
// tombstoned again, since the deletion's own tombstones may have reached their nodes before them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace orvelant::keys {

class TokenKeyDeletions {
 public:
  // Held by a deletion of `handle` from before its tombstones until they were answered.
  class Deleting {
   public:
    Deleting(TokenKeyDeletions* record, uint64_t handle) : record_(record), handle_(handle) {
      if (record_) record_->begin(handle_);
    }
    ~Deleting() {
      if (record_) record_->finish(handle_);
    }
    Deleting(const Deleting&) = delete;
    Deleting& operator=(const Deleting&) = delete;

   private:
    TokenKeyDeletions* record_;
    uint64_t handle_;
  };

  // Held by a copying of `handle` from before its inserts until its copies are judged.
  class Watch {
   public:
    Watch(TokenKeyDeletions* record, uint64_t handle) : record_(record), handle_(handle) {
      if (record_) seen_ = record_->watch(handle_);
    }
    ~Watch() {
      if (record_) record_->unwatch(handle_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    // Whether a deletion of the handle runs now or started since the watch began.
    bool deleted() const { return record_ && record_->deleted_since(handle_, seen_); }

   private:
    TokenKeyDeletions* record_;
    uint64_t handle_;
    uint64_t seen_ = 0;
  };

 private:
  struct Entry {
    uint64_t running = 0;
    uint64_t started = 0;
    uint64_t watchers = 0;
  };

  void begin(uint64_t handle) {
    std::lock_guard lock(mu_);
    Entry& e = by_handle_[handle];
    ++e.running;
    ++e.started;
  }
  void finish(uint64_t handle) {
    std::lock_guard lock(mu_);
    auto it = by_handle_.find(handle);
    if (it == by_handle_.end()) return;
    --it->second.running;
    drop_if_idle(it);
  }
  uint64_t watch(uint64_t handle) {
    std::lock_guard lock(mu_);
    Entry& e = by_handle_[handle];
    ++e.watchers;
    return e.started;
  }
  void unwatch(uint64_t handle) {
    std::lock_guard lock(mu_);
    auto it = by_handle_.find(handle);
    if (it == by_handle_.end()) return;
    --it->second.watchers;
    drop_if_idle(it);
  }
  bool deleted_since(uint64_t handle, uint64_t seen) const {
    std::lock_guard lock(mu_);
    auto it = by_handle_.find(handle);
    return it != by_handle_.end() && (it->second.running > 0 || it->second.started > seen);
  }
  // The caller holds mu_. Without deletion or watcher an entry is kept no longer: a later
  // watcher counts from where the next entry starts.
  void drop_if_idle(std::map<uint64_t, Entry>::iterator it) {
    if (it->second.running == 0 && it->second.watchers == 0) by_handle_.erase(it);
  }

  mutable std::mutex mu_;
  std::map<uint64_t, Entry> by_handle_;  // guarded by mu_
};

}  // namespace orvelant::keys
