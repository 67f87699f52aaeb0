// Objects that exist: searches and listings, attribute reads and changes, object information,
// sharing, deletion and tombstones.
#include <openssl/crypto.h>

#include <algorithm>

#include "hsm_sim/codes.h"
#include "orv/bytes.h"
#include "key_commands.h"

namespace hsm_sim {

namespace {

using namespace keys;

constexpr size_t kFindHead = 24;      // ResponseHeader, number of handles, pad
constexpr size_t kListEntry = 9;      // handle, flags
// A reply never carries more entries than this, however large the caller's buffer is; the caller
// fetches the rest with further calls.
constexpr size_t kMaxPage = 1100;     // handles or entries in one reply
constexpr size_t kAttrHead = 20;      // ResponseHeader, size
// 16 bytes of header, 4 of counts and padding, 8 sessions of 4 bytes, 8 users of 2 bytes and 4
// closing bytes make 72.
constexpr size_t kObjectInfo = 72;
constexpr uint32_t kInfoWithSecondM = 2;
constexpr uint8_t kListTombstoned = 0x01;
constexpr uint8_t kListSessionObject = 0x02;
// Entry flags of 206: bit 0 a session object, bit 1 shared with other users, bit 2 owned by the
// caller, bit 3 tombstoned (deleted on the cluster, kept until every node has it tombstoned).
constexpr uint8_t kAllSessionObject = 0x01;
constexpr uint8_t kAllShared = 0x02;
constexpr uint8_t kAllOwned = 0x04;
constexpr uint8_t kAllTombstoned = 0x08;

// Returns a copy, so the result may outlive `v`. "ab" followed by two zero bytes gives "ab", and a
// value of zeros only gives an empty vector.
std::vector<uint8_t> strip_trailing_zeros(std::span<const uint8_t> v) {
  size_t n = v.size();
  while (n > 0 && v[n - 1] == 0) --n;
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Returns a view into the caller's bytes, not a copy, so it must not outlive them. 00 01 00 01
// becomes 01 00 01; zeros after the first nonzero byte stay.
std::span<const uint8_t> strip_leading_zeros(std::span<const uint8_t> v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return v.subspan(i);
}

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A KCV given in a search: all zeros matches any object; otherwise the object's 3-byte KCV, given
// alone or padded with zeros on either side (a 64-bit KCV value written most significant first).
bool kcv_matches(const KeyObject& o, std::span<const uint8_t> want) {
  // An empty value also passes here, because all_of is true for an empty range. This test comes
  // before the lookup, so an object without a KCV matches too.
  if (std::all_of(want.begin(), want.end(), [](uint8_t b) { return b == 0; })) return true;
  const AttrValue* have = o.attrs.get(attr::kKcv);
  if (have == nullptr) return false;
  const std::span<const uint8_t> k = have->bytes;
  if (same(want, k)) return true;
  // The first() and last() calls below need at least as many bytes as the object's KCV holds, so a
  // shorter value has to leave here.
  if (want.size() < k.size()) return false;
  const auto zero = [](uint8_t b) { return b == 0; };
  // For a KCV of AA BB CC, the 8-byte value AA BB CC 00 00 00 00 00 matches here and 00 00 00 00
  // 00 AA BB CC matches on the next line. A nonzero byte in the padding refuses both.
  if (same(want.first(k.size()), k) && std::all_of(want.begin() + k.size(), want.end(), zero)) return true;
  return same(want.last(k.size()), k) && std::all_of(want.begin(), want.end() - k.size(), zero);
}

// Whether an object has every attribute of a search template.
bool matches(const KeyObject& o, const ParsedTemplate& t) {
  for (const auto& [type, want] : t.values()) {
    if (type == attr::kAccess) continue;  // the owner count every template carries
    if (type == attr::kKcv) {
      if (!kcv_matches(o, want)) return false;
      continue;
    }
    const AttrValue* have = o.attrs.get(type);
    if (have == nullptr) return false;
    // The object's own kind decides how the bytes are compared. Numbers are compared by value,
    // labels without trailing zeros in the wanted value, exponents without leading zeros on both
    // sides, and the rest byte for byte.
    switch (have->kind) {
      case Kind::Code:
      case Kind::Bool:
      case Kind::Number: {
        const auto n = read_number(want);
        if (!n || *n != have->number) return false;
        break;
      }
      case Kind::Label:
        if (!same(strip_trailing_zeros(want), have->bytes)) return false;
        break;
      case Kind::Exponent:
        if (!same(strip_leading_zeros(want), strip_leading_zeros(have->bytes))) return false;
        break;
      case Kind::Bytes:
      case Kind::Template:
      case Kind::Vendor:
      case Kind::Owners:
        if (!same(want, have->bytes)) return false;
        break;
    }
  }
  // An M value of 0 in the template counts as not given, so it does not restrict the search.
  if (t.m_value.value_or(0) != 0 && *t.m_value != o.m_value) return false;
  // Each listed user must be the owner or a sharer. The object may have further sharers that the
  // template does not name.
  for (uint16_t u : t.users) {
    if (u != o.owner && std::find(o.shared.begin(), o.shared.end(), u) == o.shared.end()) return false;
  }
  return true;
}

// A reply of a search or listing over `found` matches: without room for entries (capacity 0) the
// number of matches from `skip` on; otherwise one page of entries (written by `entry`) after
// `skip`, at most the capacity and kMaxPage, with RET_RESULT_SIZE while more remain.
template <class Entry>
Reply paged_reply(const std::vector<const KeyObject*>& found, size_t skip, size_t capacity, Entry&& entry) {
  // Clamping keeps the subtraction from wrapping: with 3 matches and a skip of 5, `first` is 3 and
  // `left` is 0, which gives an empty page with kOk.
  const size_t first = std::min(skip, found.size());
  const size_t left = found.size() - first;
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  if (capacity == 0) {
    w.bytes(response_header(rc::kOk)).u32be(static_cast<uint32_t>(left)).u32be(0);
    return Reply{rc::kOk, std::move(out), std::nullopt};
  }
  // With 3000 matches, a skip of 1000 and room for 2000 entries, `left` is 2000 and the page holds
  // 1100. As 900 remain, the code is kResultSize, and the caller can go on with a skip of 2100.
  const size_t n = std::min({capacity, kMaxPage, left});
  const uint32_t code = left > n ? rc::kResultSize : rc::kOk;
  w.bytes(response_header(code)).u32be(static_cast<uint32_t>(n)).u32be(0);
  for (size_t i = 0; i < n; ++i) entry(w, *found[first + i]);
  return Reply{code, std::move(out), std::nullopt};
}

// --- 22, 191, 205: searches -----------------------------------------------------------------

Reply find_objects(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto h = read_session_header(r);
  if (!h) return status_only(rc::kInvalidInput);
  auto caller = caller_of(st, h->session);
  if (!caller) return status_only(caller.error());
  auto t = read_object_template(r);
  if (!t) return status_only(t.error());
  // Trailing bytes after the template are refused. The length test must come before the capacity
  // is worked out, because rlen minus kFindHead would wrap for a shorter buffer.
  if (!r.done() || c.rlen < kFindHead) return status_only(rc::kInvalidInput);
  size_t skip = 0;
  uint32_t from_handle = 0;
  // Only one of the two start points is used per opcode: the counting search skips a number of
  // matches, while the index search starts at a handle. For the plain search both stay 0.
  if (c.opcode == op::kFindObjectsUsingCount) {
    skip = h->word0;
  } else if (c.opcode == op::kFindObjectsFromIndex) {
    from_handle = h->word1 & kHandleLookupMask;  // the low 32 bits of the 64-bit start value
  }
  KeyStore& ks = KeyStore::of(st);
  std::vector<const KeyObject*> found;
  for (const KeyObject* o : ks.in_order()) {
    // The start handle is inclusive: an object whose masked handle equals from_handle is still
    // listed.
    if ((o->handle & kHandleLookupMask) < from_handle) continue;
    // The skip in paged_reply counts only objects that pass these tests, so hidden, tombstoned and
    // mismatching objects never use up a position.
    if (o->tombstoned || !ks.visible(*o, *caller) || !matches(*o, *t)) continue;
    found.push_back(o);
  }
  // One entry is a 64-bit handle, hence the division by 8. A buffer of 24 to 31 bytes has capacity
  // 0 and gets the count instead of a page.
  return paged_reply(found, skip, (c.rlen - kFindHead) / 8,
                     [](orv::WireWriter& w, const KeyObject& o) { w.u64be(o.handle); });
}

// --- 206, 242, 243: listings of a user's objects --------------------------------------------------

Reply find_all_objects(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto h = read_session_header(r);
  if (!h || !r.done() || c.rlen < kFindHead) return status_only(rc::kInvalidInput);
  auto caller = caller_of(st, h->session);
  if (!caller) return status_only(caller.error());
  // The low 16 bits of the common field choose whose objects are listed; 0 means no restriction by
  // owner. The filter looks at the owner only, so objects merely shared with that user are left
  // out.
  const uint32_t user = h->common & 0xFFFF;
  const size_t skip = c.opcode == op::kFindAllObjects ? 0 : h->word0;
  KeyStore& ks = KeyStore::of(st);
  std::vector<const KeyObject*> found;
  for (const KeyObject* o : ks.in_order()) {
    // Officers list every user's objects; other users what they may see.
    if (!caller->officer() && !ks.visible(*o, *caller)) continue;
    // Session objects are listed only to the application that holds them, and this applies to
    // officers as well.
    if (!o->token() && o->app != caller->app) continue;
    if (user != 0 && o->owner != user) continue;
    found.push_back(o);
  }
  // An entry takes 9 bytes, an 8-byte handle and a flag byte: a buffer of 114 bytes leaves 90 and
  // holds 10 entries.
  const size_t capacity = (c.rlen - kFindHead) / kListEntry;
  // The counting form has its own flag byte, in which bit 0 means a session object. In the other
  // two listings bit 0 means tombstoned and bit 1 a session object, so the two sets of constants
  // must not be mixed.
  if (c.opcode == op::kFindAllObjectsUsingCount) {
    const uint32_t me = caller->user;
    return paged_reply(found, skip, capacity, [me](orv::WireWriter& w, const KeyObject& o) {
      w.u64be(o.handle).u8(static_cast<uint8_t>((o.token() ? 0 : kAllSessionObject) |
                                                (o.shared.empty() ? 0 : kAllShared) |
                                                (o.owner == me ? kAllOwned : 0) |
                                                (o.tombstoned ? kAllTombstoned : 0)));
    });
  }
  return paged_reply(found, skip, capacity, [](orv::WireWriter& w, const KeyObject& o) {
    w.u64be(o.handle).u8(static_cast<uint8_t>((o.tombstoned ? kListTombstoned : 0) |
                                              (o.token() ? 0 : kListSessionObject)));
  });
}

// --- 19, 20: one attribute ---------------------------------------------------------------------

// The value of one attribute as a single read returns it, or the status to answer.
std::expected<std::vector<uint8_t>, uint32_t> attribute_value(const KeyObject& o, uint32_t type) {
  const AttrInfo* info = attribute_info(type);
  if (info == nullptr) return std::unexpected(rc::kAttributeTypeInvalid);
  // The key value lives in o.value, not in the attribute map, and is given out only for a secret
  // key that has one and is not sensitive. Other classes answer as if the attribute did not exist.
  if (type == attr::kValue) {
    if (o.object_class() != kClassSecret || o.value.empty()) return std::unexpected(rc::kAttributeTypeInvalid);
    if (o.sensitive()) return std::unexpected(rc::kAttributeNotPermitted);
    return std::vector<uint8_t>(o.value.data(), o.value.data() + o.value.size());
  }
  // The private parts of a key are never returned. The range test relies on the attribute numbers
  // from kPrivateExponent to kCoefficient; a private key answers that the read is not permitted,
  // other classes that there is no such attribute.
  if (type >= attr::kPrivateExponent && type <= attr::kCoefficient) {
    return std::unexpected(o.object_class() == kClassPrivate ? rc::kAttributeNotPermitted
                                                             : rc::kAttributeTypeInvalid);
  }
  // The owner count is worked out on each read and returned as decimal text: an owner and two
  // sharers give "3", and an object with owner 0 gives "0".
  if (type == attr::kAccess) {
    const std::string n = std::to_string(o.owner != 0 ? o.shared.size() + 1 : 0);
    return std::vector<uint8_t>(n.begin(), n.end());
  }
  const AttrValue* v = o.attrs.get(type);
  if (v == nullptr) return std::unexpected(rc::kAttributeTypeInvalid);
  return Attributes::single(*v);
}

// The reply of an attribute read: the 20-byte head (code, size) and, for a value request whose
// buffer holds it, the value; then the attestation when asked for.
Reply attribute_reply(NodeState& st, const Command& c, bool with_value, const std::vector<uint8_t>& value) {
  const size_t trailer = c.attest ? kAttestationSize : 0;
  // This must come before the capacity subtraction, which would wrap for a smaller buffer. Even a
  // size request needs room for the head and, if asked for, the attestation.
  if (c.rlen < kAttrHead + trailer) return status_only(rc::kResultSize);
  const size_t capacity = c.rlen - kAttrHead - trailer;
  uint32_t code = rc::kOk;
  std::vector<uint8_t> normal;
  // With rlen 100 and no attestation the capacity is 80. A 90-byte value then gives kResultSize
  // and no value, but the size field still says 90, so the caller can ask again with 110 bytes.
  if (with_value && value.size() > capacity) code = rc::kResultSize;
  normal = response_header(code);
  orv::WireWriter w(normal);
  w.u32be(static_cast<uint32_t>(value.size()));
  if (with_value && code == rc::kOk) w.bytes(value);
  // Only a successful reply is attested. The attestation is made last, over the finished head and
  // value, so nothing may be written to the body after it.
  if (code == rc::kOk && c.attest) {
    auto body = with_attestation(st, c, std::move(normal));
    if (!body) return status_only(body.error());
    return Reply{code, std::move(*body), std::nullopt};
  }
  return Reply{code, std::move(normal), std::nullopt};
}

Reply get_attribute(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto req = read_object_request(st, r);
  if (!req) return status_only(req.error());
  uint32_t type = 0;
  if (!r.u32be(type)) return status_only(rc::kInvalidInput);
  auto o = KeyStore::of(st).use(req->cmd.handle, req->caller);
  if (!o) return status_only(o.error());
  // The size request runs through the same function, so an attribute whose value may not be read
  // does not reveal its size either.
  auto value = attribute_value(**o, type);
  if (!value) return status_only(value.error());
  Reply rep = attribute_reply(st, c, c.opcode == op::kGetAttributeValue, *value);
  // `value` may hold key bytes. The reply has its own copy by now, so this working copy is wiped
  // before its memory is released; it must not be wiped before attribute_reply has run.
  OPENSSL_cleanse(value->data(), value->size());
  return rep;
}

// --- 33, 34: every attribute ---------------------------------------------------------------------

std::vector<uint8_t> attribute_list(const KeyObject& o) {
  std::vector<uint8_t> records;
  uint32_t count = 0;
  orv::WireWriter w(records);
  for (const auto& [type, v] : o.attrs.all()) {
    const std::vector<uint8_t> b = Attributes::listed(v);
    w.u32be(type).u32be(static_cast<uint32_t>(b.size())).bytes(b);
    ++count;
  }
  std::vector<uint8_t> out;
  orv::WireWriter(out).u32be(0).u32be(count).u32be(static_cast<uint32_t>(kObjectHeaderSize + records.size()))
      .bytes(records);
  return out;
}

Reply get_all_attributes(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto req = read_object_request(st, r);
  if (!req) return status_only(req.error());
  auto o = KeyStore::of(st).use(req->cmd.handle, req->caller);
  if (!o) return status_only(o.error());
  return attribute_reply(st, c, c.opcode == op::kGetAllAttributeValue, attribute_list(**o));
}

// --- 21: changing attributes ------------------------------------------------------------------

Reply modify_object(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto oc = read_object_command(r);
  uint32_t count = 0, len = 0;
  std::span<const uint8_t> tmpl;
  if (!oc || !r.u32be(count) || !r.u32be(len) || !r.bytes(len, tmpl) || !r.done()) {
    return status_only(rc::kInvalidInput);
  }
  // The provider's single-attribute form: the attribute number where the count stands and the
  // value alone (shorter than one entry), e.g. 1, 2, "1\0" for token true. Read as that one entry.
  std::vector<uint8_t> single;
  // A full entry needs 8 bytes for its type and length, so fewer bytes cannot be a normal
  // template. For count 1, len 2 and "1\0" the rebuilt entry is 00 00 00 01, 00 00 00 02, 31 00.
  if (count != 0 && len < 8) {
    single.resize(8);
    orv::put_be32(single.data(), count);
    orv::put_be32(single.data() + 4, len);
    single.insert(single.end(), tmpl.begin(), tmpl.end());
    // `tmpl` now points into `single`, which therefore has to live as long as `tmpl` is used. That
    // is why it is declared outside this block.
    tmpl = single;
    count = 1;
  }
  auto caller = caller_of(st, oc->h.session);
  if (!caller) return status_only(caller.error());
  KeyStore& ks = KeyStore::of(st);
  auto found = ks.manage(oc->handle, *caller);
  if (!found) return status_only(found.error());
  KeyObject& o = **found;
  if (o.tombstoned) return status_only(rc::kTombstoned);
  auto t = parse_template(tmpl, count);
  if (!t) return status_only(t.error());
  // Sessions, users and M values are not changed through this command; share_object handles the
  // first two.
  if (!t->sessions.empty() || !t->users.empty() || t->m_value || t->m_value2 || t->crt_len) {
    return status_only(rc::kAttributeReadOnly);
  }
  // An object without the modifiable attribute counts as modifiable. A template with no attribute
  // values passes even when the flag is false, and then changes nothing.
  if (!o.attrs.flag(attr::kModifiable, true) && !t->values().empty()) return status_only(rc::kAttributeReadOnly);
  // Check everything first: a refused change leaves the object as it was.
  bool to_token = false;
  for (const auto& [type, value] : t->values()) {
    const AttrInfo* info = attribute_info(type);
    if (type == attr::kToken) {
      auto b = t->boolean(type);
      if (!b) return status_only(b.error());
      // The change goes one way: a session object can become a token object, but not the reverse.
      // Asking for the state the object already has is accepted and does nothing.
      if (!**b && o.token()) return status_only(rc::kTemplateInconsistent);
      to_token = **b && !o.token();
      continue;
    }
    if (info->change == Change::ReadOnly) return status_only(rc::kAttributeReadOnly);
    if (info->kind == Kind::Bool) {
      auto b = t->boolean(type);
      if (!b) return status_only(b.error());
      const bool now = o.attrs.flag(type);
      // Flags of this kind can be switched on but not off again, and the next line holds the
      // opposite kind. Repeating the current value is allowed in both cases.
      if (info->change == Change::OnlyToTrue && now && !**b) return status_only(rc::kTemplateInconsistent);
      if (info->change == Change::OnlyToFalse && !now && **b) return status_only(rc::kTemplateInconsistent);
    } else if (info->kind == Kind::Label && strip_trailing_zeros(value).size() > 128) {
      return status_only(rc::kAttributeValueInvalid);
    }
  }
  for (const auto& [type, value] : t->values()) {
    const AttrInfo* info = attribute_info(type);
    if (type == attr::kToken) continue;
    if (info->kind == Kind::Bool) {
      // The double dereference depends on the first pass, which already returned for a boolean
      // that could not be read.
      o.attrs.set_bool(type, **t->boolean(type));
    } else if (info->kind == Kind::Label) {
      // Labels are stored without trailing zeros because matches() strips only the wanted value; a
      // label stored with padding would no longer be found.
      o.attrs.set_bytes(type, strip_trailing_zeros(value), Kind::Label);
    } else {
      o.attrs.set_bytes(type, value, info->kind);
    }
  }
  // The move to a token object comes last, after all other attributes have their new values.
  if (to_token) ks.make_token(o);
  return status_only(rc::kOk);
}

// --- 16: object information -----------------------------------------------------------------------

Reply get_object_info(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto req = read_object_request(st, r);
  if (!req) return status_only(req.error());
  const ObjectCommand* oc = &req->cmd;
  KeyStore& ks = KeyStore::of(st);
  KeyObject* o = ks.find(oc->handle);
  // A session object of another application is answered like a handle that does not exist, whereas
  // an object the caller may not see gives kKeyAccessDenied.
  if (o == nullptr || (!o->token() && o->app != req->caller.app)) return status_only(rc::kInvalidObjHandle);
  if (!ks.visible(*o, req->caller)) return status_only(rc::kKeyAccessDenied);
  // A tombstoned object has no owners or sharers left to show: it is deleted.
  if (o->tombstoned) return status_only(rc::kTombstoned);
  std::vector<uint16_t> users;
  // The owner goes first in the user list, followed by the sharers; owner 0 means there is none
  // and takes no slot.
  if (o->owner != 0) users.push_back(static_cast<uint16_t>(o->owner));
  users.insert(users.end(), o->shared.begin(), o->shared.end());
  std::vector<uint8_t> out = response_header(rc::kOk);
  orv::WireWriter w(out);
  w.u8(static_cast<uint8_t>(o->sessions.size()));
  // Two 4-bit fields share this byte: an M value of 2 with 3 users gives 0x32. The user count must
  // stay below 16; share_object keeps it to 8 with the owner included.
  w.u8(static_cast<uint8_t>((o->m_value & 0x0F) | (users.size() << 4)));
  w.zeros(2);
  // All 8 session slots and 8 user slots are written, with zeros for the unused ones, so the
  // fields after them keep fixed positions.
  for (size_t i = 0; i < kMaxOwners; ++i) w.u32be(i < o->sessions.size() ? o->sessions[i] : 0);
  for (size_t i = 0; i < kMaxOwners; ++i) w.u16be(i < users.size() ? users[i] : 0);
  w.u8(oc->h.flags == kInfoWithSecondM ? o->use_m_value : 0).zeros(3);
  static_assert(kMaxOwners == 8);
  if (out.size() != kObjectInfo) return status_only(rc::kFunctionFailed);
  return Reply{rc::kOk, std::move(out), std::nullopt};
}

// --- 18: sharing --------------------------------------------------------------------------------

struct OwnerBlock {
  std::optional<std::vector<uint32_t>> sessions;
  std::optional<std::vector<uint16_t>> users;
};

std::optional<OwnerBlock> read_owner_block(orv::WireReader& r) {
  OwnerBlock b;
  // Looks at the unread bytes without consuming them, so a tag that does not match leaves the
  // reader where it was.
  auto prefix = [&](std::string_view p) {
    const auto rest = r.rest();
    return rest.size() >= p.size() && std::equal(p.begin(), p.end(), rest.begin());
  };
  // Sessions can only come before users. In the other order the "sessns:" tag would still be
  // unread at the end and the zero-fill test would refuse the block.
  if (prefix("sessns:")) {
    uint8_t zero = 0, count = 0;
    // The 7-character tag and one more byte fill 8 bytes before the count. The 6-character
    // "users:" tag is followed by two such bytes, hence the skip of 8 there.
    if (!r.skip(7) || !r.u8(zero) || !r.u8(count) || count > kMaxOwners) return std::nullopt;
    b.sessions.emplace();
    for (uint8_t i = 0; i < count; ++i) {
      uint32_t s = 0;
      if (!r.u32be(s)) return std::nullopt;
      // Handles are masked because share_object looks them up in st.sessions and compares them
      // with the object's list in this form.
      b.sessions->push_back(s & kHandleMask);
    }
  }
  if (prefix("users:")) {
    uint8_t count = 0;
    if (!r.skip(8) || !r.u8(count) || count > kMaxOwners) return std::nullopt;
    b.users.emplace();
    for (uint8_t i = 0; i < count; ++i) {
      uint16_t u = 0;
      if (!r.u16be(u)) return std::nullopt;
      b.users->push_back(u);
    }
  }
  // Anything else (zero fill excepted) is not a block.
  const auto rest = r.rest();
  if (!std::all_of(rest.begin(), rest.end(), [](uint8_t x) { return x == 0; })) return std::nullopt;
  if (!b.sessions && !b.users) return std::nullopt;
  return b;
}

Reply share_object(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto oc = read_object_command(r);
  if (!oc) return status_only(rc::kInvalidInput);
  auto block = read_owner_block(r);
  if (!block) return status_only(rc::kInvalidInput);
  auto caller = caller_of(st, oc->h.session);
  if (!caller) return status_only(caller.error());
  auto found = KeyStore::of(st).manage(oc->handle, *caller);
  if (!found) return status_only(found.error());
  KeyObject& o = **found;
  if (o.tombstoned) return status_only(rc::kTombstoned);
  const bool share = oc->h.common_flag() != 0;
  // All changes are made on copies and stored together at the end, so an error at any entry leaves
  // both lists of the object untouched.
  std::vector<uint16_t> shared = o.shared;
  std::vector<uint32_t> sessions = o.sessions;
  if (block->users) {
    for (uint16_t u : *block->users) {
      if (!st.users.contains(u)) return status_only(rc::kUserDoesNotExist);
      // The owner is never entered as a sharer and cannot be removed through this command; naming
      // the owner has no effect.
      if (u == o.owner) continue;
      const bool have = std::find(shared.begin(), shared.end(), u) != shared.end();
      // A user listed twice is added once, and removing a user who has no share does nothing.
      if (share && !have) shared.push_back(u);
      if (!share) std::erase(shared, u);
    }
    // The owner counts towards the limit of 8, so an owned object can have at most 7 sharers.
    if (shared.size() + (o.owner != 0 ? 1 : 0) > kMaxOwners) return status_only(rc::kInvalidInput);
  }
  if (block->sessions) {
    if (o.token()) return status_only(rc::kInvalidInput);
    for (uint32_t s : *block->sessions) {
      auto it = st.sessions.find(s);
      // A session object may only be tied to sessions of its own application; a session that does
      // not exist gets the same answer.
      if (it == st.sessions.end() || it->second.app != o.app) return status_only(rc::kSessionHandleInvalid);
      const bool have = std::find(sessions.begin(), sessions.end(), s) != sessions.end();
      if (share && !have) sessions.push_back(s);
      if (!share) std::erase(sessions, s);
    }
    // A session object must keep at least one session, so taking away the last one is refused.
    if (sessions.empty() || sessions.size() > kMaxOwners) return status_only(rc::kInvalidInput);
  }
  o.shared = std::move(shared);
  o.sessions = std::move(sessions);
  return status_only(rc::kOk);
}

// --- 17, 45, 46: deletion and tombstones ---------------------------------------------------------

Reply destroy_object(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto req = read_object_request(st, r);
  if (!req) return status_only(req.error());
  KeyStore& ks = KeyStore::of(st);
  auto o = ks.manage(req->cmd.handle, req->caller);
  if (!o) return status_only(o.error());
  switch (c.opcode) {
    case op::kDestroyObject:
      // An object without the destroyable attribute counts as destroyable.
      if (!(*o)->attrs.flag(attr::kDestroyable, true)) return status_only(rc::kFunctionNotPermitted);
      break;
    case op::kTombstoneObject:
      if (!(*o)->token()) return status_only(rc::kInvalidTombstoneObject);
      if ((*o)->tombstoned) return status_only(rc::kTombstoned);
      (*o)->tombstoned = true;
      return status_only(rc::kOk);
    default:  // deleting a tombstoned object
      // Deletion through this opcode needs the earlier tombstone step, so a live object is refused
      // here.
      if (!(*o)->tombstoned) return status_only(rc::kNotTombstoned);
      break;
  }
  ks.erase((*o)->handle);
  return status_only(rc::kOk);
}

}  // namespace

// Several opcodes share a handler, which tells them apart by c.opcode, so a new opcode on an
// existing handler needs its branches checked. The entries whose fourth field is true are those
// whose handlers read c.rlen.
void register_objects_commands(CommandTable& t) {
  t.add({op::kGetObjectInfo, "get_object_info", get_object_info});
  t.add({op::kDestroyObject, "destroy_object", destroy_object});
  t.add({op::kShareObject, "share_object", share_object});
  t.add({op::kGetAttributeValue, "get_attribute_value", get_attribute, true});
  t.add({op::kGetAttributeSize, "get_attribute_size", get_attribute, true});
  t.add({op::kModifyObject, "modify_object", modify_object});
  t.add({op::kFindObjects, "find_objects", find_objects, true});
  t.add({op::kGetAllAttributeSize, "get_all_attribute_size", get_all_attributes, true});
  t.add({op::kGetAllAttributeValue, "get_all_attribute_value", get_all_attributes, true});
  t.add({op::kTombstoneObject, "tombstone_object", destroy_object});
  t.add({op::kDeleteTombstonedObject, "delete_tombstoned_object", destroy_object});
  t.add({op::kFindObjectsFromIndex, "find_objects_from_index", find_objects, true});
  t.add({op::kFindObjectsUsingCount, "find_objects_using_count", find_objects, true});
  t.add({op::kFindAllObjectsUsingCount, "find_all_objects_using_count", find_all_objects, true});
  t.add({op::kFindAllObjectsInRange, "find_all_objects_in_range", find_all_objects, true});
  t.add({op::kFindAllObjects, "find_all_objects", find_all_objects, true});
}

}  // namespace hsm_sim
