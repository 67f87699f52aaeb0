// Masked objects and handle hashes: an object sealed with its attributes, owner and handle under the
// masking key the nodes share (129/240) and inserted into another node under the same handle
// (130/241); the digest over a partition's sorted handles and over one handle (32, 52), with a
// version that grows whenever what is digested changes. See README.md, "Keys across the node's
// boundary".
#include <openssl/crypto.h>

#include <algorithm>

#include "hsm_sim/codes.h"
#include "key_commands.h"
#include "key_transport.h"

namespace hsm_sim {

namespace {

using namespace keys;

constexpr uint16_t kPartitionHandlesHash = 32;
constexpr uint16_t kSingleHandleHash = 52;
constexpr uint16_t kExtract = 129;
constexpr uint16_t kInsert = 130;
constexpr uint16_t kExtractUser = 240;
constexpr uint16_t kInsertUser = 241;
constexpr size_t kExtractHead = 20;
constexpr uint32_t kMfkMode = 2;
constexpr std::string_view kMaskedPurpose = "masked object";
constexpr uint32_t kSelectorUsers = 2;

constexpr uint32_t kUserMode = 1;
constexpr std::string_view kMaskedUserPurpose = "masked user";

// A user as a masked object: id, type, name, the password's salt and hash, sealed under the masking
// key the nodes share (a copy logs in with the same password).
std::vector<uint8_t> masked_user(NodeState& st, const NodeState::User& u) {
  const SecretBytes plain = serialize_user(u);
  return seal(TransportState::of(st).masking_key(), kMaskedUserPurpose, plain.span());
}

Reply extract_user(NodeState& st, const Command& c, const Caller& caller, uint64_t user_id) {
  if (!caller.officer()) return status_only(rc::kCoNotLoggedIn);
  auto it = user_id <= UINT32_MAX ? st.users.find(static_cast<uint32_t>(user_id)) : st.users.end();
  if (it == st.users.end()) return status_only(rc::kUserDoesNotExist);
  std::vector<uint8_t> blob = masked_user(st, it->second);
  if (blob.empty()) return status_only(rc::kFunctionFailed);
  const size_t room = c.rlen > kExtractHead ? c.rlen - kExtractHead : 0;
  const uint32_t code = blob.size() > room ? rc::kResultSize : rc::kOk;
  std::vector<uint8_t> out = response_header(code);
  orv::WireWriter w(out);
  w.u32be(static_cast<uint32_t>(blob.size()));
  if (code == rc::kOk) w.bytes(blob);
  return Reply{code, std::move(out), std::nullopt};
}

// Adds the user of a masked user object under the id asked for (or its own, or the next free one
// when that is taken); a name the node already holds is refused.
Reply insert_user(NodeState& st, const Command& c, const Caller& caller, uint64_t wanted,
                  std::span<const uint8_t> blob) {
  if (!caller.officer()) return status_only(rc::kCoNotLoggedIn);
  if (c.rlen < kExtractHead + 4) return status_only(rc::kResultSize);
  auto plain = open_sealed(TransportState::of(st).masking_key(), kMaskedUserPurpose, blob);
  if (!plain) return status_only(rc::kInvalidInput);
  auto read = deserialize_user(plain->span());
  if (!read) return status_only(rc::kInvalidInput);
  NodeState::User& u = *read;
  if (st.find_user(u.name) != nullptr) return status_only(rc::kUserExists);
  if (st.users.size() >= st.settings.max_users) return status_only(rc::kMaxUsers);
  if (wanted != 0 && wanted <= 0xFFFF) u.id = static_cast<uint32_t>(wanted);
  if (u.id == 0 || st.users.contains(u.id)) u.id = st.next_user_id;
  st.next_user_id = std::max(st.next_user_id, u.id + 1);
  const uint32_t id = u.id;
  st.users[id] = u;
  std::vector<uint8_t> out = response_header(rc::kOk);
  orv::WireWriter w(out);
  w.u64be(id);
  if (c.rlen >= 2 * out.size()) w.zeros(out.size());
  return Reply{rc::kOk, std::move(out), std::nullopt};
}

Reply extract(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto h = read_session_header(r);
  uint32_t zero = 0;
  uint64_t handle = 0;
  if (!h || !r.u32be(zero) || !r.u64be(handle)) return status_only(rc::kInvalidInput);
  auto caller = caller_of(st, h->session);
  if (!caller) return status_only(caller.error());
  // The common-flags word carries the mode; master-key objects are not kept here.
  if (h->common == kMfkMode) return status_only(rc::kFunctionNotPermitted);
  // Mode 1 names a user only on the plain opcode; the user-information form carries keys.
  if (h->common == kUserMode && c.opcode == kExtract) return extract_user(st, c, *caller, handle);
  auto o = KeyStore::of(st).use(handle, *caller);
  if (!o) return status_only(o.error());
  SecretBytes plain = serialize_object(**o);
  std::vector<uint8_t> blob = seal(TransportState::of(st).masking_key(), kMaskedPurpose, plain.span());
  if (blob.empty() || blob.size() > kMaskedObjectMax) return status_only(rc::kFunctionFailed);
  const size_t room = c.rlen > kExtractHead ? c.rlen - kExtractHead : 0;
  const uint32_t code = blob.size() > room ? rc::kResultSize : rc::kOk;
  std::vector<uint8_t> out = response_header(code);
  orv::WireWriter w(out);
  w.u32be(static_cast<uint32_t>(blob.size()));
  if (code == rc::kOk) w.bytes(blob);
  return Reply{code, std::move(out), std::nullopt};
}

Reply insert(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto h = read_session_header(r);
  uint32_t reserved = 0, len = 0;
  uint64_t wanted = 0;
  std::span<const uint8_t> blob;
  if (!h || !r.u32be(reserved) || !r.u64be(wanted) || !r.u32be(len) || !r.bytes(len, blob) || !r.done()) {
    return status_only(rc::kInvalidInput);
  }
  auto caller = caller_of(st, h->session);
  if (!caller) return status_only(caller.error());
  if (h->common == kMfkMode) return status_only(rc::kFunctionNotPermitted);
  if (h->common == kUserMode && c.opcode == kInsert) return insert_user(st, c, *caller, wanted, blob);
  // No room for the new handle: nothing is inserted.
  if (c.rlen < kExtractHead + 4) return status_only(rc::kResultSize);
  // A blob altered, sealed elsewhere or under a masking key rotated away does not open.
  auto plain = open_sealed(TransportState::of(st).masking_key(), kMaskedPurpose, blob);
  if (!plain) return status_only(rc::kInvalidInput);
  auto obj = deserialize_object(plain->span());
  if (!obj) return status_only(rc::kInvalidInput);
  const uint32_t handle = wanted != 0 ? static_cast<uint32_t>(wanted) : obj->handle;
  // The user-information form under a handle this node holds already: that key is refreshed in
  // place (a triple-DES key whose usage ran out starts again), its owners and sessions unchanged.
  // The plain form refuses it.
  if (const KeyObject* held = wanted != 0 && c.opcode == kInsertUser ? KeyStore::of(st).find(handle) : nullptr;
      held != nullptr && !held->tombstoned) {
    Des3Usage::of(st).refresh(held->handle);
    std::vector<uint8_t> out = response_header(rc::kOk);
    orv::WireWriter w(out);
    w.u64be(held->handle);
    if (c.rlen >= 2 * out.size()) w.zeros(out.size());
    return creation_reply(st, std::move(out));
  }
  const bool session_object = is_session_handle(handle);
  obj->attrs.set_bool(attr::kToken, !session_object);
  obj->app = caller->app;
  obj->conn = caller->conn;
  if (session_object) obj->sessions = {caller->session};
  auto stored = KeyStore::of(st).insert(std::move(*obj), session_object, handle);
  if (!stored) return status_only(stored.error());
  std::vector<uint8_t> out = response_header(rc::kOk);
  orv::WireWriter w(out);
  w.u64be((*stored)->handle);
  if (c.rlen >= 2 * out.size()) w.zeros(out.size());
  return creation_reply(st, std::move(out));
}

// What a selector digests: the sorted big-endian handles of the keys, or the ids of the users.
std::vector<uint8_t> handle_list(NodeState& st, uint32_t selector) {
  std::vector<uint64_t> ids;
  if (selector == kSelectorUsers) {
    for (const auto& [id, u] : st.users) ids.push_back(id);
  } else {
    KeyStore::of(st).for_each([&](const KeyObject& o) { ids.push_back(o.handle); });
  }
  std::sort(ids.begin(), ids.end());
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  for (uint64_t id : ids) w.u64be(id);
  return out;
}

// The version of what a selector digests: it grows whenever the digested bytes change.
uint64_t version_of(NodeState& st, uint32_t selector, std::span<const uint8_t> data) {
  auto& v = TransportState::of(st).versions[selector == kSelectorUsers ? 1 : 0];
  auto now = handle_digest(3, data).value_or(std::vector<uint8_t>{});
  if (v.version == 0 || now != v.last) {
    v.last = std::move(now);
    ++v.version;
  }
  return v.version;
}

Reply digest_reply(uint64_t version, std::span<const uint8_t> digest) {
  std::vector<uint8_t> out = response_header(rc::kOk, static_cast<uint32_t>(version), static_cast<uint32_t>(version >> 32));
  out.insert(out.end(), digest.begin(), digest.end());
  return Reply{rc::kOk, std::move(out), std::nullopt};
}

Reply partition_hash(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  uint32_t lo = 0, hi = 0, selector = 0, session = 0, reserved = 0;
  uint8_t hash_type = 0;
  if (!r.u32be(lo) || !r.u32be(hi) || !r.u32be(selector) || !r.u32be(session) || !r.u32be(reserved) ||
      !r.u8(hash_type) || selector > kSelectorUsers) {
    return status_only(rc::kInvalidInput);
  }
  auto caller = caller_of(st, session & kHandleMask);
  if (!caller) return status_only(caller.error());
  const std::vector<uint8_t> list = handle_list(st, selector);
  auto digest = handle_digest(hash_type, list);
  if (!digest) return status_only(rc::kInvalidCryptoMechanism);
  return digest_reply(version_of(st, selector, list), *digest);
}

Reply single_hash(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  uint32_t lo = 0, hi = 0, selector = 0, session = 0, reserved = 0, reserved2 = 0;
  uint64_t handle = 0;
  uint8_t hash_type = 0;
  if (!r.u32be(lo) || !r.u32be(hi) || !r.u32be(selector) || !r.u32be(session) || !r.u32be(reserved) ||
      !r.u32be(reserved2) || !r.u64be(handle) || !r.u8(hash_type) || selector > kSelectorUsers) {
    return status_only(rc::kInvalidInput);
  }
  auto caller = caller_of(st, session & kHandleMask);
  if (!caller) return status_only(caller.error());
  // One handle and what it names: the object's attributes, or the user's type and name.
  std::vector<uint8_t> data;
  orv::WireWriter w(data);
  if (selector == kSelectorUsers) {
    auto it = st.users.find(static_cast<uint32_t>(handle));
    if (it == st.users.end()) return status_only(rc::kUserDoesNotExist);
    w.u64be(it->first).u32be(it->second.type);
    w.bytes(std::span(reinterpret_cast<const uint8_t*>(it->second.name.data()), it->second.name.size()));
  } else {
    const KeyObject* o = KeyStore::of(st).find(handle);
    if (o == nullptr || !KeyStore::of(st).visible(*o, *caller)) return status_only(rc::kInvalidObjHandle);
    w.u64be(o->handle);
    for (const auto& [type, v] : o->attrs.all()) {
      const auto bytes = Attributes::listed(v);
      w.u32be(type).u32be(static_cast<uint32_t>(bytes.size())).bytes(bytes);
    }
  }
  auto digest = handle_digest(hash_type, data);
  if (!digest) return status_only(rc::kInvalidCryptoMechanism);
  return digest_reply(version_of(st, selector, handle_list(st, selector)), *digest);
}

}  // namespace

void register_masked_commands(CommandTable& t) {
  t.add({kPartitionHandlesHash, "partition_handles_hash", fitted<partition_hash>, true});
  t.add({kSingleHandleHash, "single_handle_hash", fitted<single_hash>, true});
  t.add({kExtract, "extract_masked_object", fitted<extract>, true});
  t.add({kInsert, "insert_masked_object", fitted<insert>, true});
  t.add({kExtractUser, "extract_masked_object_user", fitted<extract>, true});
  t.add({kInsertUser, "insert_masked_object_user", fitted<insert>, true});
}

}  // namespace hsm_sim
