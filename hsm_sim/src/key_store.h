// The key store of one simulated partition (one per node today): the objects the node holds, their
// handles, owners, lifetimes and attributes, and the rules of who may use and change them. The
// command families that create, find, read, change and delete objects go through it, and so will
// the later ones (wrap and unwrap, masked objects, the cryptographic engines, the daemon's key
// replication, zeroisation). See README.md, "The key store".
//
// Handles. A handle is a u64 whose low 32 bits carry: bits 27-31 the index of the node that made
// the object, bit 17 (0x20000) set for a session object, and in the remaining 26 bits an object
// number unique across the simulated cluster (one counter per process; numbers below 16 are kept
// for built-in keys). Commands may name an object by its whole handle or by its low 27 bits; the
// store looks objects up by the low 27 bits.
//
// Every call is made with the node's lock held.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "key_attrs.h"
#include "key_crypto.h"
#include "node_state.h"

namespace hsm_sim::keys {

inline constexpr uint32_t kSessionObjectBit = 0x20000;
// The object number: the session bit is not needed to find an object (numbers are unique across
// the cluster), so a handle handed back without it still names its object.
inline constexpr uint32_t kHandleLookupMask = 0x7FDFFFF;
inline constexpr uint32_t kNodeShift = 27;
inline constexpr uint32_t kFirstObjectNumber = 16;         // below: built-in keys
inline constexpr uint32_t kMaxObjectNumber = (1u << 26) - 1;
// Users of an object (its owner and the users it is shared with) and sessions of a session
// object: eight each, the slots of the object information.
inline constexpr size_t kMaxOwners = 8;

// The handle of object `number` made by node `node_index`.
uint32_t make_handle(uint32_t node_index, uint32_t number, bool session_object);
uint32_t handle_number(uint32_t handle);
inline bool is_session_handle(uint32_t handle) { return (handle & kSessionObjectBit) != 0; }

struct KeyObject {
  uint32_t handle = 0;
  // The user that owns the object (0: no owner, every user may use it), the users it is shared
  // with, and the M values (approvals to manage it, to use it).
  uint32_t owner = 0;
  std::vector<uint16_t> shared;
  uint8_t m_value = 0;
  uint8_t use_m_value = 0;
  // A session object lives in these sessions of this application on this connection.
  std::vector<uint32_t> sessions;
  uint32_t app = 0;
  uint64_t conn = 0;
  bool tombstoned = false;
  // Attributes (class, key type, token, label, usage flags, public values ...); never secrets.
  Attributes attrs;
  // Material: a secret key's value, or an asymmetric key (a private key holds both halves).
  SecretBytes value;
  PkeyPtr pkey;

  uint32_t object_class() const { return attrs.number(attr::kClass).value_or(0xFFFFFFFF); }
  uint32_t key_type() const { return attrs.number(attr::kKeyType).value_or(0xFFFFFFFF); }
  bool token() const { return !is_session_handle(handle); }
  bool sensitive() const;
};

// Who sends a command: the application's logged-in user and the session named.
struct Caller {
  uint32_t session = 0;  // masked session handle from the command
  uint32_t app = 0;
  uint64_t conn = 0;
  uint32_t user = 0;
  uint32_t user_type = 0;
  bool officer() const;
};

class KeyStore : public NodeExtension {
 public:
  // The store of a node (made on first use).
  static KeyStore& of(NodeState& st);

  // Lookup: every object found is noted for the running command (resolved_keys).
  // `use` checks that the caller may use the object (owner, a shared user, or nobody's
  // object; a session object only from its application) and that it is not tombstoned; `manage`
  // additionally that the caller owns it. Failures: RET_INVALID_OBJ_HANDLE, RET_KEY_ACCESS_DENIED,
  // RET_TOMBSTONED.
  KeyObject* find(uint64_t handle);
  std::expected<KeyObject*, uint32_t> use(uint64_t handle, const Caller& c);
  std::expected<KeyObject*, uint32_t> manage(uint64_t handle, const Caller& c);
  // Whether the caller may see the object at all (find and listings).
  bool visible(const KeyObject& o, const Caller& c) const;

  // Adds an object. Without `wanted`, the object gets a fresh number from the process counter and
  // a handle of this node, a session handle when `session_object`. With `wanted` (an object made
  // elsewhere and brought here: replication, masked objects) the object keeps that handle; an
  // object already under it is refused with RET_INVALID_INPUT. Returns the stored object.
  std::expected<KeyObject*, uint32_t> insert(KeyObject obj, bool session_object,
                                             std::optional<uint32_t> wanted = std::nullopt);
  // Removes and wipes an object; false when there is none.
  bool erase(uint64_t handle);
  // Makes a session object a token object: it moves to the handle without the session bit.
  KeyObject* make_token(KeyObject& o);

  // Every object in handle order (low 27 bits).
  void for_each(const std::function<void(const KeyObject&)>& f) const;
  std::vector<KeyObject*> in_order();
  size_t size() const { return objects_.size(); }

  // Wipes and removes every object (zeroisation).
  void zeroise();

  // The node's firmware key (loaded on first use from the node's firmware key file): signs
  // attestations and answers the key exchanges. Null when the node has none.
  EVP_PKEY* firmware_key(const NodeState& st);

  uint32_t node_index = 0;

  // The handles of the objects the running command looked up (its trace shows them), at most
  // kMaxResolved; cleared before each command.
  static constexpr size_t kMaxResolved = 64;
  void start_command() { resolved_.clear(); }
  const std::vector<uint32_t>& resolved_keys() const { return resolved_; }

  // Lifetimes: session objects end with their last session, their application or connection.
  void session_closed(NodeState& st, uint32_t handle) override;
  void app_removed(NodeState& st, uint32_t app_id) override;
  void connection_closed(NodeState& st, uint64_t conn) override;

 private:
  std::map<uint32_t, KeyObject> objects_;  // by handle & kHandleLookupMask
  std::vector<uint32_t> resolved_;
  PkeyPtr firmware_;
  bool firmware_loaded_ = false;
};

// The caller of a command naming `session` (masked), or the status to answer.
std::expected<Caller, uint32_t> caller_of(NodeState& st, uint32_t session);

// Numbers out of the process-wide object counter.
uint32_t next_object_number();
void note_object_number(uint32_t number);

// Triple-DES usage per key on one node. With the "des3_usage_limit" setting (0: no limit) a key
// that has served that many triple-DES operations is refused with RET_TOO_MANY_RECORDS until it
// is refreshed: by a client's refresh request (message 20) or by inserting the key again under
// its own handle.
class Des3Usage : public NodeExtension {
 public:
  static Des3Usage& of(NodeState& st) { return st.ext<Des3Usage>(); }
  // Counts one use of the key; false (nothing counted) when its uses have run out.
  bool use(uint64_t handle, uint32_t limit);
  void refresh(uint64_t handle) { uses_.erase(static_cast<uint32_t>(handle) & kHandleLookupMask); }

 private:
  std::map<uint32_t, uint32_t> uses_;  // by handle & kHandleLookupMask, as the store finds keys
};

}  // namespace hsm_sim::keys
