/*
 * Keeps a node's objects in one map, keyed by handle bits that stay the same when a session object
 * becomes a token object, and checks ownership in use and manage. A command gets its Caller from
 * caller_of and then reaches objects through those two, which both go through find and so leave
 * the handle in the command's trace. insert draws numbers from an atomic counter shared by the
 * process, while the maps belong to one node. The three closing callbacks remove session objects
 * and leave token objects alone.
 */
#include "key_store.h"

#include <algorithm>
#include <atomic>

#include "hsm_sim/codes.h"

namespace hsm_sim::keys {

namespace {

// One counter for every node of the process, so that numbers are unique across the cluster.
std::atomic<uint32_t> g_next_number{kFirstObjectNumber};

// Number 0x20000, the first that needs more than 17 bits, becomes 0x40000: its bit 17 moves to bit
// 18. handle_number reverses this.
uint32_t spread(uint32_t number) {
  // The number fills bits 0-16 and 18-26; bit 17 marks session objects.
  return (number & 0x1FFFF) | ((number >> 17) << 18);
}

uint32_t key_of(uint64_t handle) { return static_cast<uint32_t>(handle) & kHandleLookupMask; }

}  // namespace

uint32_t next_object_number() {
  uint32_t n = g_next_number.fetch_add(1);
  // 0 means the numbers have run out; the counter itself has moved past the maximum, so the next
  // calls get 0 as well.
  return n <= kMaxObjectNumber ? n : 0;
}

// Lifts the counter past a number that came from elsewhere, so that next_object_number does not
// hand it out again. With the counter at 20, number 30 sets it to 31 and number 12 changes
// nothing. A failed exchange reloads cur, so the test runs again on the newer value.
void note_object_number(uint32_t number) {
  uint32_t cur = g_next_number.load();
  while (number >= cur && !g_next_number.compare_exchange_weak(cur, number + 1)) {
  }
}

uint32_t make_handle(uint32_t node_index, uint32_t number, bool session_object) {
  return (node_index & 0x1F) << kNodeShift | (session_object ? kSessionObjectBit : 0) | spread(number);
}

uint32_t handle_number(uint32_t handle) {
  return (handle & 0x1FFFF) | (((handle & kHandleLookupMask) >> 18) << 17);
}

bool KeyObject::sensitive() const {
  return attrs.flag(attr::kSensitive, true) || !attrs.flag(attr::kExtractable, true);
}

bool Caller::officer() const {
  return user_type == user_type::kCryptoOfficer || user_type == user_type::kPco;
}

std::expected<Caller, uint32_t> caller_of(NodeState& st, uint32_t session) {
  session &= kHandleMask;
  auto app = st.logged_in_app(session);
  if (!app) return std::unexpected(app.error());
  Caller c;
  c.session = session;
  c.app = (*app)->id;
  c.conn = st.sessions.at(session).conn;
  c.user = (*app)->login_user;
  c.user_type = (*app)->login_type;
  return c;
}

bool Des3Usage::use(uint64_t handle, uint32_t limit) {
  if (limit == 0) return true;
  uint32_t& n = uses_[key_of(handle)];
  // With a limit of 3 the first three uses pass and the fourth is refused, with the count left at
  // 3.
  if (n >= limit) return false;
  ++n;
  return true;
}

KeyStore& KeyStore::of(NodeState& st) {
  KeyStore& ks = st.ext<KeyStore>();
  ks.node_index = st.node_index;
  return ks;
}

KeyObject* KeyStore::find(uint64_t handle) {
  auto it = objects_.find(key_of(handle));
  if (it == objects_.end()) return nullptr;
  if (resolved_.size() < kMaxResolved) resolved_.push_back(it->second.handle);
  return &it->second;
}

bool KeyStore::visible(const KeyObject& o, const Caller& c) const {
  if (!o.token() && o.app != c.app) return false;
  if (o.owner == 0 || o.owner == c.user) return true;
  return std::find(o.shared.begin(), o.shared.end(), c.user) != o.shared.end();
}

std::expected<KeyObject*, uint32_t> KeyStore::use(uint64_t handle, const Caller& c) {
  KeyObject* o = find(handle);
  // Another application's session object answers like a missing one. This test must precede
  // visible, which would turn the answer into an access error.
  if (o == nullptr || (!o->token() && o->app != c.app)) return std::unexpected(rc::kInvalidObjHandle);
  if (!visible(*o, c)) return std::unexpected(rc::kKeyAccessDenied);
  if (o->tombstoned) return std::unexpected(rc::kTombstoned);
  return o;
}

// A shared user is refused here, and a tombstoned object is still returned.
std::expected<KeyObject*, uint32_t> KeyStore::manage(uint64_t handle, const Caller& c) {
  KeyObject* o = find(handle);
  if (o == nullptr || (!o->token() && o->app != c.app)) return std::unexpected(rc::kInvalidObjHandle);
  if (o->owner != 0 && o->owner != c.user) return std::unexpected(rc::kKeyAccessDenied);
  return o;
}

std::expected<KeyObject*, uint32_t> KeyStore::insert(KeyObject obj, bool session_object,
                                                     std::optional<uint32_t> wanted) {
  uint32_t handle = 0;
  if (wanted) {
    handle = *wanted;
    if (objects_.contains(key_of(handle))) return std::unexpected(rc::kInvalidInput);
    note_object_number(handle_number(handle));
  } else {
    const uint32_t n = next_object_number();
    if (n == 0) return std::unexpected(rc::kMaxObjectsReached);
    handle = make_handle(node_index, n, session_object);
  }
  obj.handle = handle;
  if (obj.token()) obj.sessions.clear();
  auto [it, added] = objects_.emplace(key_of(handle), std::move(obj));
  if (!added) return std::unexpected(rc::kInvalidInput);
  return &it->second;
}

bool KeyStore::erase(uint64_t handle) { return objects_.erase(key_of(handle)) != 0; }

// Takes the map node out and puts it back, so the KeyObject is not copied and o stays valid.
// key_of drops the session bit, so the object can still be found by its old handle. o must be an
// element of this store.
KeyObject* KeyStore::make_token(KeyObject& o) {
  if (o.token()) return &o;
  const uint32_t old_key = key_of(o.handle);
  auto node = objects_.extract(old_key);
  KeyObject& moved = node.mapped();
  moved.handle &= ~kSessionObjectBit;
  moved.sessions.clear();
  moved.attrs.set_bool(attr::kToken, true);
  node.key() = key_of(moved.handle);
  auto res = objects_.insert(std::move(node));
  return &res.position->second;
}

void KeyStore::for_each(const std::function<void(const KeyObject&)>& f) const {
  for (const auto& [k, o] : objects_) f(o);
}

std::vector<KeyObject*> KeyStore::in_order() {
  std::vector<KeyObject*> out;
  out.reserve(objects_.size());
  for (auto& [k, o] : objects_) out.push_back(&o);
  return out;
}

void KeyStore::zeroise() { objects_.clear(); }

EVP_PKEY* KeyStore::firmware_key(const NodeState& st) {
  if (!firmware_loaded_) {
    // Set before the load, so a failed load is not tried again.
    firmware_loaded_ = true;
    firmware_ = load_private_key(st.cfg.firmware.key);
  }
  return firmware_.get();
}

void KeyStore::session_closed(NodeState& /*st*/, uint32_t handle) {
  for (auto it = objects_.begin(); it != objects_.end();) {
    KeyObject& o = it->second;
    if (!o.token()) {
      auto s = std::find(o.sessions.begin(), o.sessions.end(), handle);
      if (s != o.sessions.end()) {
        o.sessions.erase(s);
        // Only an object that has just lost its last session goes; erase returns the next element,
        // hence no ++it on that path.
        if (o.sessions.empty()) {
          it = objects_.erase(it);
          continue;
        }
      }
    }
    ++it;
  }
}

void KeyStore::app_removed(NodeState& /*st*/, uint32_t app_id) {
  std::erase_if(objects_, [&](const auto& kv) { return !kv.second.token() && kv.second.app == app_id; });
}

void KeyStore::connection_closed(NodeState& st, uint64_t conn) {
  if (st.keep_sessions_on_close) return;
  std::erase_if(objects_, [&](const auto& kv) { return !kv.second.token() && kv.second.conn == conn; });
}

}  // namespace hsm_sim::keys
