#include "orvelant/keys/hsm_key.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/util/log.h"

namespace orvelant::keys {

namespace {

// The ends of token keys, by cluster and handle, while key objects of the handle exist: how many exist, the
// stamp of the handle's last end (the objects made before it have ended) and the late copies kept
// for the key meanwhile. An entry goes with the last object of its handle. Never destroyed: key
// objects may outlive the static objects at the end of the process.
struct TokenKeyEnds {
  struct Entry {
    uint64_t objects = 0;
    uint64_t ended_before = 0;
    // Objects made after ended_before that ended one by one (by their stamps): a re-sent
    // tombstone ends a later object only when it names the deleted key.
    std::set<uint64_t> ended_later;
    // The live objects by their stamps, for the HSMs each lists.
    std::map<uint64_t, const PersistentHsmKey*> live;
    // With the stamp of the object that kept each.
    std::vector<std::pair<uint64_t, HsmConnectionRef>> late_copies;
    bool has_ended(uint64_t born) const { return born < ended_before || ended_later.contains(born); }
  };
  std::mutex mu;
  uint64_t clock = 0;                      // guarded by mu
  std::map<std::pair<std::string, uint64_t>, Entry> by_handle;  // guarded by mu
};
TokenKeyEnds& token_key_ends() {
  static TokenKeyEnds* ends = new TokenKeyEnds();
  return *ends;
}

}  // namespace

PersistentHsmKey::PersistentHsmKey(uint64_t hsm_handle, std::vector<uint32_t> available_nodes,
                                   std::optional<std::vector<uint8_t>> key_data, bool use_static_object_handle,
                                   std::string cluster)
    : hsm_handle_(hsm_handle),
      key_data_(std::move(key_data)),
      use_static_object_handle_(use_static_object_handle),
      cluster_(std::move(cluster)),
      available_nodes_(available_nodes.begin(), available_nodes.end()) {
  TokenKeyEnds& ends = token_key_ends();
  std::lock_guard lock(ends.mu);
  TokenKeyEnds::Entry& entry = ends.by_handle[{cluster_, hsm_handle_}];
  ++entry.objects;
  born_ = ++ends.clock;
  entry.live.emplace(born_, this);
}

PersistentHsmKey::~PersistentHsmKey() {
  TokenKeyEnds& ends = token_key_ends();
  std::vector<HsmConnectionRef> gone;  // destroyed after the lock is released
  std::lock_guard lock(ends.mu);
  auto it = ends.by_handle.find({cluster_, hsm_handle_});
  if (it == ends.by_handle.end()) return;
  it->second.live.erase(born_);
  if (--it->second.objects == 0) {
    for (auto& [born, copy] : it->second.late_copies) gone.push_back(std::move(copy));
    ends.by_handle.erase(it);
  }
}

bool PersistentHsmKey::ended() const {
  TokenKeyEnds& ends = token_key_ends();
  std::lock_guard lock(ends.mu);
  auto it = ends.by_handle.find({cluster_, hsm_handle_});
  return it != ends.by_handle.end() && it->second.has_ended(born_);
}

std::vector<HsmConnectionRef> PersistentHsmKey::end() {
  TokenKeyEnds& ends = token_key_ends();
  std::lock_guard lock(ends.mu);
  TokenKeyEnds::Entry& entry = ends.by_handle[{cluster_, hsm_handle_}];  // there while this object is
  entry.ended_before = ++ends.clock;
  std::vector<HsmConnectionRef> out;
  for (auto& [born, copy] : std::exchange(entry.late_copies, {})) out.push_back(std::move(copy));
  return out;
}

uint64_t token_key_ends_clock() {
  TokenKeyEnds& ends = token_key_ends();
  std::lock_guard lock(ends.mu);
  return ends.clock;
}

std::vector<TokenKeyObject> token_key_objects_made_after(const std::string& cluster, uint64_t hsm_handle,
                                                         uint64_t stamp) {
  TokenKeyEnds& ends = token_key_ends();
  std::lock_guard lock(ends.mu);
  std::vector<TokenKeyObject> out;
  auto it = ends.by_handle.find({cluster, hsm_handle});
  if (it == ends.by_handle.end()) return out;
  for (auto at = it->second.live.upper_bound(stamp); at != it->second.live.end(); ++at) {
    if (!it->second.has_ended(at->first)) out.push_back(TokenKeyObject{at->first, at->second->available_nodes()});
  }
  return out;
}

std::vector<HsmConnectionRef> end_token_key_objects(const std::string& cluster, uint64_t hsm_handle, uint64_t before,
                                                    const std::vector<uint64_t>& later) {
  TokenKeyEnds& ends = token_key_ends();
  std::lock_guard lock(ends.mu);
  auto it = ends.by_handle.find({cluster, hsm_handle});
  if (it == ends.by_handle.end()) return {};  // no key object of the handle now
  TokenKeyEnds::Entry& entry = it->second;
  entry.ended_before = std::max(entry.ended_before, before + 1);
  for (uint64_t born : later) {
    if (entry.live.contains(born)) entry.ended_later.insert(born);
  }
  std::erase_if(entry.ended_later, [&](uint64_t born) { return born < entry.ended_before; });
  std::vector<HsmConnectionRef> out;
  std::erase_if(entry.late_copies, [&](auto& copy) {
    if (!entry.has_ended(copy.first)) return false;
    out.push_back(std::move(copy.second));
    return true;
  });
  return out;
}

bool PersistentHsmKey::late_copy(HsmConnectionRef connection) {
  TokenKeyEnds& ends = token_key_ends();
  std::lock_guard lock(ends.mu);
  TokenKeyEnds::Entry& entry = ends.by_handle[{cluster_, hsm_handle_}];
  if (entry.has_ended(born_)) return true;
  entry.late_copies.emplace_back(born_, std::move(connection));
  return false;
}

bool PersistentHsmKey::add_available_node(uint32_t node_id) {
  std::lock_guard lock(mu_);
  return available_nodes_.insert(node_id).second;
}

std::vector<uint32_t> PersistentHsmKey::available_nodes() const {
  // Returns a copy, so callers can search it without the lock. debug() relies on this call to do
  // the locking and must not hold mu_ itself.
  std::lock_guard lock(mu_);
  return {available_nodes_.begin(), available_nodes_.end()};
}

std::string PersistentHsmKey::debug() const {
  return fmt::format("PersistentHsmKey {{ hsm_handle: {}, available_nodes: [{}] }}", hsm_handle_,
                     fmt::join(available_nodes(), ", "));
}

namespace {

uint64_t current_hsm_session(const std::optional<HsmConnectionRef>& connection) {
  // Zero stands for no session: no connection given, one that is gone, or a live one that reports
  // 0.
  auto live = connection ? connection->lock() : nullptr;
  return live ? live->hsm_session() : 0;
}

// The table of the live records: by (HSM session, handle), weakly (the holders keep a record
// alive, not the table). Entries go when their record ends or its last holder lets go. Never
// destroyed: records may outlive the static objects at the end of the process.
// With them, while reads of ends are held (ObjectEndRead), the stamp of each object's last end:
// entries no held read can need (stamped before the oldest read) go when a read is let go.
struct RecordTable {
  std::mutex mu;
  std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<EphemeralHsmKey>> records;  // guarded by mu
  uint64_t clock = 0;                                                            // guarded by mu
  std::multiset<uint64_t> reads;                                                 // guarded by mu
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> ends;                        // guarded by mu
  std::map<std::pair<std::string, uint64_t>, uint64_t> token_ends;               // guarded by mu
};
RecordTable& record_table() {
  static RecordTable* table = new RecordTable();
  return *table;
}

// The caller holds the table's lock.
void stamp_end(RecordTable& table, uint64_t hsm_session, uint64_t hsm_handle) {
  if (table.reads.empty() || hsm_session == 0) return;
  table.ends[{hsm_session, hsm_handle}] = ++table.clock;
}
bool ended_after(const RecordTable& table, uint64_t hsm_session, uint64_t hsm_handle, uint64_t read) {
  auto it = table.ends.find({hsm_session, hsm_handle});
  return it != table.ends.end() && it->second > read;
}

}  // namespace

EphemeralHsmKey::EphemeralHsmKey(uint64_t hsm_handle, std::optional<HsmConnectionRef> hsm_connection,
                                 std::optional<std::vector<uint8_t>> key_data, bool use_static_object_handle)
    : EphemeralHsmKey(hsm_handle, hsm_connection, Binding{current_hsm_session(hsm_connection)}, std::move(key_data),
                      use_static_object_handle) {}

// Without a connection the record is born ended, which record_for_session() uses for a session
// that is already over.
EphemeralHsmKey::EphemeralHsmKey(uint64_t hsm_handle, std::optional<HsmConnectionRef> hsm_connection, Binding binding,
                                 std::optional<std::vector<uint8_t>> key_data, bool use_static_object_handle)
    : hsm_handle_(hsm_handle),
      key_data_(std::move(key_data)),
      use_static_object_handle_(use_static_object_handle),
      hsm_session_(binding.hsm_session),
      ended_(!hsm_connection.has_value()),
      hsm_connection_(std::move(hsm_connection)) {}

std::shared_ptr<EphemeralHsmKey> EphemeralHsmKey::record_for(uint64_t hsm_handle, HsmConnectionRef hsm_connection,
                                                             std::optional<std::vector<uint8_t>> key_data,
                                                             bool use_static_object_handle) {
  const uint64_t session = current_hsm_session(hsm_connection);
  return record_for_session(hsm_handle, std::move(hsm_connection), session, std::move(key_data),
                            use_static_object_handle);
}

std::shared_ptr<EphemeralHsmKey> EphemeralHsmKey::record_for_session(uint64_t hsm_handle,
                                                                     HsmConnectionRef hsm_connection,
                                                                     uint64_t hsm_session,
                                                                     std::optional<std::vector<uint8_t>> key_data,
                                                                     bool use_static_object_handle,
                                                                     std::optional<uint64_t> ends_read) {
  auto make = [&](std::optional<HsmConnectionRef> connection) {
    return std::shared_ptr<EphemeralHsmKey>(new EphemeralHsmKey(hsm_handle, std::move(connection), Binding{hsm_session},
                                                                std::move(key_data), use_static_object_handle));
  };
  // No session (a connection that never connected) or one that has ended names no object: such a
  // record is its own, and one of an ended session has ended too.
  const uint64_t now = current_hsm_session(hsm_connection);
  if (hsm_session == 0) return make(std::optional<HsmConnectionRef>(std::move(hsm_connection)));
  if (now != hsm_session) return make(std::nullopt);
  RecordTable& table = record_table();
  // Every strong reference taken under the table's lock is declared before it: a record whose
  // last other holder goes meanwhile is destroyed after the lock is released (its destructor
  // takes it).
  std::shared_ptr<EphemeralHsmKey> found;
  std::lock_guard lock(table.mu);
  // An object that ended after the answer's read: even a live record under the handle now is of
  // another object the answer cannot have named for sure.
  if (ends_read && ended_after(table, hsm_session, hsm_handle, *ends_read)) return make(std::nullopt);
  auto& entry = table.records[{hsm_session, hsm_handle}];
  found = entry.lock();
  if (found && !found->ended()) return found;
  auto record = make(std::optional<HsmConnectionRef>(std::move(hsm_connection)));
  record->in_table_ = true;
  entry = record;
  return record;
}

EphemeralHsmKey::~EphemeralHsmKey() {
  SessionKeyRelease release;
  {
    // The callback is taken out under its lock but run later with no lock held, so it may itself
    // use the table.
    std::lock_guard lock(release_mu_);
    release = std::move(release_);
  }
  if (in_table_) {
    RecordTable& table = record_table();
    std::lock_guard lock(table.mu);
    auto it = table.records.find({hsm_session_, hsm_handle_});
    // By now this record's own weak entry has expired. A live entry belongs to a successor under
    // the same session and handle and stays.
    if (it != table.records.end() && it->second.expired()) table.records.erase(it);
  }
  if (!release) return;
  // A destructor is noexcept by default, so an exception leaving it would end the process; a
  // std::exception is caught and logged instead.
  try {
    release(ReleasedSessionKey{hsm_handle_, std::move(hsm_connection_), hsm_session_});
  } catch (const std::exception& e) {
    ORV_ERROR(kHsmKeyTarget, "IE000: Session key {} was not cleaned up: {}", hsm_handle_, e.what());
  }
}

bool EphemeralHsmKey::claim_release(SessionKeyRelease release) {
  std::lock_guard lock(release_mu_);
  // The first claim wins; a later callback is dropped, so the record does not release its object
  // twice.
  if (release_) return false;
  release_ = std::move(release);
  return true;
}

void EphemeralHsmKey::end() {
  ended_.store(true, std::memory_order_release);
  RecordTable& table = record_table();
  std::shared_ptr<EphemeralHsmKey> named;  // destroyed after the lock is released
  std::lock_guard lock(table.mu);
  stamp_end(table, hsm_session_, hsm_handle_);
  if (!in_table_) return;
  auto it = table.records.find({hsm_session_, hsm_handle_});
  if (it == table.records.end()) return;
  named = it->second.lock();
  if (!named || named.get() == this) table.records.erase(it);
}

bool EphemeralHsmKey::hand_release_over(uint64_t hsm_session, uint64_t hsm_handle, SessionKeyRelease release) {
  RecordTable& table = record_table();
  std::shared_ptr<EphemeralHsmKey> live;  // destroyed after the lock is released
  std::lock_guard lock(table.mu);
  auto it = table.records.find({hsm_session, hsm_handle});
  // Not handed over: the object is deleted next, and ends for the answers read before.
  if (it == table.records.end()) {
    stamp_end(table, hsm_session, hsm_handle);
    return false;
  }
  live = it->second.lock();
  if (!live || live->ended()) {
    table.records.erase(it);
    stamp_end(table, hsm_session, hsm_handle);
    return false;
  }
  (void)live->claim_release(std::move(release));
  return true;
}

void EphemeralHsmKey::record_end(uint64_t hsm_session, uint64_t hsm_handle) {
  RecordTable& table = record_table();
  std::lock_guard lock(table.mu);
  stamp_end(table, hsm_session, hsm_handle);
}

bool EphemeralHsmKey::ended_since(uint64_t hsm_session, uint64_t hsm_handle, uint64_t ends_read) {
  RecordTable& table = record_table();
  std::lock_guard lock(table.mu);
  return ended_after(table, hsm_session, hsm_handle, ends_read);
}

void record_token_end(const std::string& cluster, uint64_t hsm_handle) {
  RecordTable& table = record_table();
  std::lock_guard lock(table.mu);
  if (table.reads.empty()) return;
  table.token_ends[{cluster, hsm_handle}] = ++table.clock;
}

bool token_ended_since(const std::string& cluster, uint64_t hsm_handle, uint64_t ends_read) {
  RecordTable& table = record_table();
  std::lock_guard lock(table.mu);
  auto it = table.token_ends.find({cluster, hsm_handle});
  return it != table.token_ends.end() && it->second > ends_read;
}

ObjectEndRead::ObjectEndRead() {
  RecordTable& table = record_table();
  std::lock_guard lock(table.mu);
  stamp_ = table.clock;
  table.reads.insert(stamp_);
}

ObjectEndRead::~ObjectEndRead() {
  RecordTable& table = record_table();
  std::lock_guard lock(table.mu);
  table.reads.erase(table.reads.find(stamp_));
  if (table.reads.empty()) {
    table.ends.clear();
    table.token_ends.clear();
    return;
  }
  const uint64_t oldest = *table.reads.begin();
  std::erase_if(table.ends, [oldest](const auto& entry) { return entry.second <= oldest; });
  std::erase_if(table.token_ends, [oldest](const auto& entry) { return entry.second <= oldest; });
}

std::shared_ptr<EphemeralHsmKey> EphemeralHsmKey::live_record(uint64_t hsm_session, uint64_t hsm_handle) {
  RecordTable& table = record_table();
  std::shared_ptr<EphemeralHsmKey> live;  // destroyed after the lock is released
  {
    std::lock_guard lock(table.mu);
    auto it = table.records.find({hsm_session, hsm_handle});
    if (it != table.records.end()) live = it->second.lock();
  }
  if (!live || live->ended()) return nullptr;
  return live;
}

asio::awaitable<util::async::AsyncMutex::Guard> EphemeralHsmKey::hold_for_ending() {
  // The coroutine frame holds the record, so it cannot be destroyed while waiting for the lock.
  auto self = shared_from_this();
  co_return co_await ending_.async_lock(asio::use_awaitable);
}

asio::awaitable<std::optional<HsmConnectionRef>> EphemeralHsmKey::cleanup_hsm_connection_if_present(
    std::shared_ptr<connection::HsmConnection> connection) {
  // Declared before the guard, so the guard releases lock_ before this reference, possibly the
  // last one, goes.
  auto self = shared_from_this();
  auto guard = co_await lock_.async_write(asio::use_awaitable);
  auto recorded = hsm_connection_ ? hsm_connection_->lock() : nullptr;
  // Compares the connections by value, not by pointer. A call for another connection, or a second
  // call after the first took it, gets nullopt and changes nothing.
  if (!recorded || !connection || !(*recorded == *connection)) co_return std::nullopt;
  std::optional<HsmConnectionRef> taken = std::exchange(hsm_connection_, std::nullopt);
  end();
  co_return taken;
}

asio::awaitable<std::optional<HsmConnectionRef>> EphemeralHsmKey::hsm_connection() const {
  auto self = shared_from_this();
  auto guard = co_await lock_.acquire_read();
  std::optional<HsmConnectionRef> copy = hsm_connection_;
  co_return copy;
}

std::shared_ptr<connection::HsmConnection> EphemeralHsmKey::live_hsm_connection_now() const {
  // Does not wait: null can also mean that the lock was not to be had right now, not just that the
  // connection is gone.
  auto guard = lock_.try_read();
  if (!guard || !hsm_connection_) return nullptr;
  return hsm_connection_->lock();
}

bool EphemeralHsmKey::usable_on(const connection::HsmConnection& connection) const {
  // The session numbers must match, so a connection that has moved on to another session refuses
  // the record even before anyone calls end().
  return !ended() && connection.hsm_session() == hsm_session_;
}

std::string EphemeralHsmKey::debug() const {
  std::string connection = "<locked>";
  if (auto guard = lock_.try_read()) connection = hsm_connection_ ? "Some((Weak))" : "None";
  return fmt::format("EphemeralHsmKey {{ hsm_handle: {}, hsm_connection: {} }}", hsm_handle_, connection);
}

uint64_t HsmKey::hsm_handle() const {
  return std::visit([](const auto& k) { return k->hsm_handle(); }, inner_);
}

std::shared_ptr<EphemeralHsmKey> HsmKey::ephemeral() const {
  auto* k = std::get_if<std::shared_ptr<EphemeralHsmKey>>(&inner_);
  return k ? *k : nullptr;
}

std::shared_ptr<PersistentHsmKey> HsmKey::persistent() const {
  auto* k = std::get_if<std::shared_ptr<PersistentHsmKey>>(&inner_);
  return k ? *k : nullptr;
}

size_t HsmKey::hash() const { return std::hash<uint64_t>()(hsm_handle()); }

bool HsmKey::equals(const core::Key& other) const {
  const auto* o = other.as<HsmKey>();
  return o != nullptr && o->hsm_handle() == hsm_handle();
}

std::optional<uint64_t> HsmKey::get_static_u64_reference() const {
  const bool use = std::visit([](const auto& k) { return k->use_static_object_handle(); }, inner_);
  return use ? std::optional<uint64_t>(hsm_handle()) : std::nullopt;
}

std::string HsmKey::debug() const {
  if (auto k = ephemeral()) return fmt::format("Ephemeral({})", k->debug());
  return fmt::format("Persistent({})", persistent()->debug());
}

}  // namespace orvelant::keys
