/*
 * Turns key command payloads into checked objects and builds the replies that describe them. The
 * read functions take the session header, object handle and template off one shared reader, so
 * they must run in wire order. object_from_template turns a parsed template into the attributes,
 * owners and sessions of a new object, and secret_shape settles the type and length of a secret
 * key. mark_generated and set_public_values add what is only known once the key exists. The
 * attestation functions serialise finished objects and sign the bytes with the node's firmware
 * key.
 */
#include "key_commands.h"

#include <openssl/core_names.h>

#include <algorithm>

#include "hsm_sim/codes.h"

namespace hsm_sim::keys {

namespace {

// Matches the 128-byte label field in key_info_for_attest, so a label accepted here is not cut
// there. The limit applies after trailing zeros are removed.
constexpr size_t kMaxLabel = 128;
constexpr size_t kMaxId = 128;
constexpr uint32_t kMaxSecretLength = 4096;
constexpr uint32_t kMaxRc4Length = 256;
constexpr uint8_t kMaxMValue = 8;

// Material and the values the node sets itself: a creation template does not store them as
// given (the command reads the material it accepts).
bool node_sets(uint32_t type) {
  // A listed type is skipped by the store loop of object_from_template instead of causing an
  // error. A new attribute that the node computes belongs here, or the client's value would be
  // stored.
  switch (type) {
    case attr::kClass:
    case attr::kKeyType:
    case attr::kToken:
    case attr::kValue:
    case attr::kValueLen:
    case attr::kModulus:
    case attr::kModulusBits:
    case attr::kPublicExponent:
    case attr::kPrime:
    case attr::kSubprime:
    case attr::kBase:
    case attr::kPrimeBits:
    case attr::kEcParams:
    case attr::kEcPoint:
    case attr::kKeyGenMech:
    case attr::kMValue:
    case attr::kUseKeyMValue:
    case attr::kAccess:
      return true;
    default:
      return false;
  }
}

bool is_private_component(uint32_t type) {
  // Relies on the attribute numbers 0x123 to 0x128 being contiguous: private exponent, both
  // primes, both exponents and the coefficient.
  return type >= attr::kPrivateExponent && type <= attr::kCoefficient;
}

// Clients may send a label with or without its NUL; "key\0" and "key" end up equal. Zeros inside
// the text stay.
std::vector<uint8_t> strip_trailing_zeros(std::span<const uint8_t> v) {
  size_t n = v.size();
  while (n > 0 && v[n - 1] == 0) --n;
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)};
}

// An Object-headed sub-template whose records lie inside it.
bool valid_sub_template(std::span<const uint8_t> v) {
  orv::WireReader r(v);
  uint32_t reserved = 0, count = 0, size = 0;
  if (!r.u32be(reserved) || !r.u32be(count) || !r.u32be(size)) return false;
  // The 12 header bytes are gone by now, and the declared count must match the records that
  // follow. Unknown or repeated attribute numbers fail too, since parse_template applies its full
  // rules.
  return parse_template(r.rest(), count).has_value();
}

void put_text_field(orv::WireWriter& w, std::span<const uint8_t> v, size_t field) {
  const size_t n = std::min(v.size(), field);
  w.bytes(v.first(n)).zeros(field - n);
}

}  // namespace

std::optional<SessionHeader> read_session_header(orv::WireReader& r) {
  SessionHeader h;
  if (!r.u32be(h.word0) || !r.u32be(h.word1) || !r.u32be(h.flags) || !r.u32be(h.session) ||
      !r.u32be(h.common)) {
    return std::nullopt;
  }
  h.session &= kHandleMask;
  return h;
}

std::optional<ObjectCommand> read_object_command(orv::WireReader& r) {
  ObjectCommand c;
  auto h = read_session_header(r);
  if (!h || !r.skip(4) || !r.u64be(c.handle)) return std::nullopt;
  c.h = *h;
  return c;
}

std::expected<ObjectRequest, uint32_t> read_object_request(NodeState& st, orv::WireReader& r) {
  auto oc = read_object_command(r);
  if (!oc) return std::unexpected(rc::kInvalidInput);
  auto caller = caller_of(st, oc->h.session);
  if (!caller) return std::unexpected(caller.error());
  return ObjectRequest{*oc, *caller};
}

std::expected<ParsedTemplate, uint32_t> read_object_template(orv::WireReader& r) {
  uint32_t reserved = 0, count = 0, size = 0;
  std::span<const uint8_t> tmpl;
  // size counts the header itself, so it must be tested against kObjectHeaderSize before the
  // subtraction, which would otherwise wrap to a huge unsigned length.
  if (!r.u32be(reserved) || !r.u32be(count) || !r.u32be(size) || size < kObjectHeaderSize ||
      !r.bytes(size - kObjectHeaderSize, tmpl)) {
    return std::unexpected(rc::kInvalidInput);
  }
  return parse_template(tmpl, count);
}

Reply reply_with(uint32_t code, std::span<const uint8_t> rest) {
  Reply r{code, response_header(code), std::nullopt};
  r.data.insert(r.data.end(), rest.begin(), rest.end());
  return r;
}

Reply creation_reply(const NodeState& st, std::vector<uint8_t> data) {
  Reply r{rc::kOk, std::move(data), static_cast<uint8_t>(st.node_index & 0x1F)};
  return r;
}

std::expected<NewObject, uint32_t> object_from_template(NodeState& st, const Caller& c,
                                                        const ParsedTemplate& t, uint32_t object_class,
                                                        uint32_t key_type) {
  auto given_class = t.number(attr::kClass);
  auto given_type = t.number(attr::kKeyType);
  if (!given_class) return std::unexpected(given_class.error());
  if (!given_type) return std::unexpected(given_type.error());
  if ((*given_class && **given_class != object_class) || (*given_type && **given_type != key_type)) {
    return std::unexpected(rc::kTemplateInconsistent);
  }
  NewObject n;
  KeyObject& o = n.obj;
  o.attrs.set_code(attr::kClass, object_class);
  o.attrs.set_code(attr::kKeyType, key_type);
  auto token = t.boolean(attr::kToken);
  if (!token) return std::unexpected(token.error());
  // Without TOKEN in the template the object counts as a token object, since value_or(true) makes
  // session_object false.
  n.session_object = !token->value_or(true);
  o.attrs.set_bool(attr::kToken, !n.session_object);

  // Defaults first; the template's values replace them.
  const bool secret_or_private = object_class == kClassSecret || object_class == kClassPrivate;
  o.attrs.set_bool(attr::kPrivate, secret_or_private);
  for (uint32_t type : {attr::kEncrypt, attr::kDecrypt, attr::kWrap, attr::kUnwrap, attr::kSign,
                        attr::kVerify, attr::kDerive}) {
    o.attrs.set_bool(type, false);
  }
  o.attrs.set_bool(attr::kModifiable, true);
  o.attrs.set_bool(attr::kDestroyable, true);
  if (secret_or_private) {
    o.attrs.set_bool(attr::kSensitive, true);
    o.attrs.set_bool(attr::kExtractable, true);
  }

  for (const auto& [type, value] : t.values()) {
    if (is_private_component(type)) return std::unexpected(rc::kTemplateInconsistent);
    if (type == attr::kLocal || type == attr::kNeverExtractable || type == attr::kAlwaysSensitive ||
        type == attr::kKcv) {
      return std::unexpected(rc::kAttributeReadOnly);
    }
    // Has to come before the switch: VALUE and MODULUS, for example, are of kind Bytes and would
    // otherwise be stored among the attributes.
    if (node_sets(type)) continue;
    const AttrInfo* info = attribute_info(type);
    // info cannot be null for a template from parse_template, which refuses numbers without a row.
    switch (info->kind) {
      case Kind::Bool: {
        auto b = t.boolean(type);
        if (!b) return std::unexpected(b.error());
        o.attrs.set_bool(type, **b);
        break;
      }
      case Kind::Number: {
        auto v = t.number(type);
        if (!v) return std::unexpected(v.error());
        o.attrs.set_number(type, **v);
        break;
      }
      case Kind::Label: {
        auto text = strip_trailing_zeros(value);
        if (text.size() > kMaxLabel) return std::unexpected(rc::kAttributeValueInvalid);
        o.attrs.set_bytes(type, text, Kind::Label);
        break;
      }
      case Kind::Template:
        if (!valid_sub_template(value)) return std::unexpected(rc::kTemplateInconsistent);
        o.attrs.set_bytes(type, value, Kind::Template);
        break;
      case Kind::Bytes:
        if (type == attr::kId && value.size() > kMaxId) return std::unexpected(rc::kAttributeValueInvalid);
        o.attrs.set_bytes(type, value);
        break;
      // No template value reaches these kinds: the Code, Exponent and Owners rows are all in
      // node_sets, and parse_template moves Vendor records elsewhere.
      case Kind::Code:
      case Kind::Exponent:
      case Kind::Vendor:
      case Kind::Owners:
        break;
    }
  }

  // Owners and M values.
  o.owner = c.user;
  for (uint16_t u : t.users) {
    // Naming the caller, or the same user twice, is allowed: such ids are dropped before the limit
    // is counted, and the caller is added back as the + 1.
    if (u == c.user || std::find(o.shared.begin(), o.shared.end(), u) != o.shared.end()) continue;
    if (!st.users.contains(u)) return std::unexpected(rc::kUserDoesNotExist);
    o.shared.push_back(u);
  }
  if (o.shared.size() + 1 > kMaxOwners) return std::unexpected(rc::kTemplateInconsistent);
  auto m1 = t.number(attr::kMValue);
  auto m2 = t.number(attr::kUseKeyMValue);
  if (!m1) return std::unexpected(m1.error());
  if (!m2) return std::unexpected(m2.error());
  // A vendor record takes precedence over the plain attribute, and with neither the value is 0.
  const uint32_t m = t.m_value.value_or(m1->value_or(0));
  const uint32_t use_m = t.m_value2.value_or(m2->value_or(0));
  const uint32_t owners = static_cast<uint32_t>(o.shared.size()) + 1;
  // An M value above the number of owners is refused. With one shared user owners is 2, so 2
  // passes and 3 fails.
  if (m > kMaxMValue || use_m > kMaxMValue || m > owners || use_m > owners) {
    return std::unexpected(rc::kTemplateInconsistent);
  }
  o.m_value = static_cast<uint8_t>(m);
  o.use_m_value = static_cast<uint8_t>(use_m);

  // A session object lives in the caller's session and the sessions the template names.
  o.app = c.app;
  o.conn = c.conn;
  if (n.session_object) {
    o.sessions.push_back(c.session);
    for (uint32_t s : t.sessions) {
      s &= kHandleMask;
      // The caller's session is already in the list, so naming it again is skipped as a duplicate.
      // Other sessions must exist and carry the same app value as the caller.
      if (std::find(o.sessions.begin(), o.sessions.end(), s) != o.sessions.end()) continue;
      auto it = st.sessions.find(s);
      if (it == st.sessions.end() || it->second.app != c.app) {
        return std::unexpected(rc::kSessionHandleInvalid);
      }
      o.sessions.push_back(s);
    }
    if (o.sessions.size() > kMaxOwners) return std::unexpected(rc::kTemplateInconsistent);
  }
  return n;
}

// Must run after the template's attributes and, for a secret key, the key bytes are in place: the
// history flags are derived from SENSITIVE and EXTRACTABLE, and the check value is computed from
// o.value. Called earlier, it would record the wrong state and leave out KCV.
void mark_generated(KeyObject& o, uint32_t mechanism, bool local) {
  o.attrs.set_bool(attr::kLocal, local);
  if (local) o.attrs.set_number(attr::kKeyGenMech, mechanism);
  const uint32_t cls = o.object_class();
  if (cls == kClassSecret || cls == kClassPrivate) {
    o.attrs.set_bool(attr::kAlwaysSensitive, o.attrs.flag(attr::kSensitive));
    o.attrs.set_bool(attr::kNeverExtractable, !o.attrs.flag(attr::kExtractable));
  }
  if (cls == kClassSecret && !o.value.empty()) {
    if (auto kcv = key_check_value(o.key_type(), o.value.span())) o.attrs.set_bytes(attr::kKcv, *kcv);
  }
}

// A key type passed in by the command is binding and the template may only repeat it; without one
// the template must name the type. A missing type or required length is reported as an
// inconsistent template, a length outside the limits as a key size error.
std::expected<SecretShape, uint32_t> secret_shape(const ParsedTemplate& t, std::optional<uint32_t> key_type) {
  auto given_type = t.number(attr::kKeyType);
  auto given_len = t.number(attr::kValueLen);
  if (!given_type) return std::unexpected(given_type.error());
  if (!given_len) return std::unexpected(given_len.error());
  SecretShape s;
  if (key_type) {
    if (*given_type && **given_type != *key_type) return std::unexpected(rc::kTemplateInconsistent);
    s.key_type = *key_type;
  } else if (*given_type) {
    s.key_type = **given_type;
  } else {
    return std::unexpected(rc::kTemplateInconsistent);
  }
  const std::optional<uint32_t> len = *given_len;
  switch (s.key_type) {
    case kKeyAes:
      if (!len) return std::unexpected(rc::kTemplateInconsistent);
      if (*len != 16 && *len != 24 && *len != 32) return std::unexpected(rc::kKeySizeRange);
      s.length = *len;
      break;
    case kKeyDes3:
      // The length may be left out because only 24 bytes are possible.
      if (len && *len != 24) return std::unexpected(rc::kKeySizeRange);
      s.length = 24;
      break;
    case kKeyGeneric:
      if (!len) return std::unexpected(rc::kTemplateInconsistent);
      if (*len == 0 || *len > kMaxSecretLength) return std::unexpected(rc::kKeySizeRange);
      s.length = *len;
      break;
    case kKeyRc4:
      if (!len) return std::unexpected(rc::kTemplateInconsistent);
      if (*len == 0 || *len > kMaxRc4Length) return std::unexpected(rc::kKeySizeRange);
      s.length = *len;
      break;
    default:
      return std::unexpected(rc::kTemplateInconsistent);
  }
  return s;
}

void set_public_values(KeyObject& o, const EVP_PKEY* k, std::optional<uint32_t> curve_attr) {
  // The object's type and class choose which values are written, so both must be set before this
  // is called.
  switch (o.key_type()) {
    case kKeyRsa:
      o.attrs.set_bytes(attr::kModulus, bn_param(k, OSSL_PKEY_PARAM_RSA_N));
      o.attrs.set_number(attr::kModulusBits, key_bits(k));
      o.attrs.set_bytes(attr::kPublicExponent, bn_param(k, OSSL_PKEY_PARAM_RSA_E), Kind::Exponent);
      if (o.object_class() == kClassPrivate) {
        // The vendor record of an RSA private key: the length of its CRT components.
        o.attrs.set_number(attr::kVendorDefined, (key_bits(k) + 15) / 16);
      }
      break;
    case kKeyEc:
      o.attrs.set_bytes(attr::kEcParams, ec_params_der(k));
      // For an EC key this attribute holds a curve number, not a bit size: the caller's if given,
      // otherwise the one from ec_nid.
      o.attrs.set_number(attr::kModulusBits, curve_attr.value_or(static_cast<uint32_t>(ec_nid(k))));
      if (o.object_class() == kClassPublic) o.attrs.set_bytes(attr::kEcPoint, ec_point(k));
      break;
    case kKeyDsa:
      o.attrs.set_bytes(attr::kPrime, bn_param(k, OSSL_PKEY_PARAM_FFC_P));
      o.attrs.set_bytes(attr::kSubprime, bn_param(k, OSSL_PKEY_PARAM_FFC_Q));
      o.attrs.set_bytes(attr::kBase, bn_param(k, OSSL_PKEY_PARAM_FFC_G));
      o.attrs.set_number(attr::kModulusBits, key_bits(k));
      o.attrs.set_number(attr::kPrimeBits, key_bits(k));
      break;
    default:
      break;
  }
}

std::vector<uint8_t> key_info_for_attest(const NodeState& st, const KeyObject* o) {
  std::vector<uint8_t> out;
  if (o == nullptr) {
    // An absent key still takes a full block of zeros, which keeps the offsets in key_gen_attest
    // fixed.
    out.assign(kKeyInfoForAttestSize, 0);
    return out;
  }
  const Attributes& a = o->attrs;
  const uint32_t bits = a.number(attr::kModulusBits).value_or(0);
  const AttrValue* modulus = a.get(attr::kModulus);
  const uint32_t mod_size = modulus ? static_cast<uint32_t>(modulus->bytes.size()) : 0;
  // Works from modulus bytes, so 256 give (256 + 1) / 2 = 128. Public keys and other key types
  // report 0.
  const uint32_t crt = o->object_class() == kClassPrivate && o->key_type() == kKeyRsa ? (mod_size + 1) / 2 : 0;
  const AttrValue* exponent = a.get(attr::kPublicExponent);
  const AttrValue* label = a.get(attr::kLabel);
  const AttrValue* id = a.get(attr::kId);
  const AttrValue* kcv = a.get(attr::kKcv);
  orv::WireWriter w(out);
  w.u64be(o->handle).u32be(bits).u32be(mod_size).u32be(crt);
  w.u32be(a.number(attr::kValueLen).value_or(0));
  w.u8(static_cast<uint8_t>(o->object_class())).u8(static_cast<uint8_t>(o->key_type()));
  for (uint32_t t : {attr::kWrap, attr::kUnwrap, attr::kPrivate, attr::kEncrypt, attr::kDecrypt,
                     attr::kSign, attr::kVerify, attr::kLocal, attr::kSensitive, attr::kExtractable}) {
    w.u8(a.flag(t) ? 1 : 0);
  }
  w.u8(o->tombstoned ? 1 : 0);  // status
  w.u8(static_cast<uint8_t>(o->sessions.size()));
  w.u8(static_cast<uint8_t>(o->owner != 0 ? o->shared.size() + 1 : 0));
  put_text_field(w, label ? std::span<const uint8_t>(label->bytes) : std::span<const uint8_t>(), 128);
  put_text_field(w, id ? std::span<const uint8_t>(id->bytes) : std::span<const uint8_t>(), 128);
  w.u8(o->tombstoned ? 1 : 0);
  w.u32be(exponent ? static_cast<uint32_t>(exponent->bytes.size()) : 0);
  w.u32be(o->m_value).u32be(st.cfg.node_id);
  std::vector<uint16_t> users;
  if (o->owner != 0) users.push_back(static_cast<uint16_t>(o->owner));
  users.insert(users.end(), o->shared.begin(), o->shared.end());
  // Writes every slot, owner first and 0 for unused ones, so the number of owners does not change
  // the block size.
  for (size_t i = 0; i < kMaxOwners; ++i) w.u16be(i < users.size() ? users[i] : 0);
  put_text_field(w, kcv ? std::span<const uint8_t>(kcv->bytes) : std::span<const uint8_t>(), 8);
  w.u32be(0);
  return out;
}

std::expected<std::vector<uint8_t>, uint32_t> key_gen_attest(NodeState& st, uint16_t opcode,
                                                             const KeyObject* first,
                                                             const KeyObject* second) {
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  w.u32be(opcode).u32be(0);
  w.u64be(first ? first->handle : 0).u64be(second ? second->handle : 0);
  w.bytes(key_info_for_attest(st, first)).bytes(key_info_for_attest(st, second));
  // Signs everything written so far, so the header, handles and both blocks must be complete
  // before this line. The signature is appended afterwards and is not part of the signed bytes.
  auto sig = sign_sha256(KeyStore::of(st).firmware_key(st), out);
  if (!sig || sig->size() != kAttestationSize) return std::unexpected(rc::kFunctionFailed);
  w.bytes(*sig);
  return out;
}

std::expected<std::vector<uint8_t>, uint32_t> with_trailer(const Command& c, std::vector<uint8_t> normal,
                                                           std::optional<std::vector<uint8_t>> trailer) {
  if (!trailer) {
    if (normal.size() > c.rlen) return std::unexpected(rc::kResultSize);
    return normal;
  }
  // The first test protects the unsigned subtraction in the second from wrapping.
  if (c.rlen < trailer->size() || normal.size() > c.rlen - trailer->size()) {
    return std::unexpected(rc::kResultSize);
  }
  // Padding puts the trailer at the very end of the rlen bytes. With rlen 1000 and a trailer of
  // 300, the normal part is filled up to 700. Without a trailer the result is returned unpadded.
  normal.resize(c.rlen - trailer->size(), 0);
  normal.insert(normal.end(), trailer->begin(), trailer->end());
  return normal;
}

std::expected<std::vector<uint8_t>, uint32_t> with_attestation(NodeState& st, const Command& c,
                                                               std::vector<uint8_t> normal) {
  if (c.rlen < kAttestationSize || normal.size() > c.rlen - kAttestationSize) {
    return std::unexpected(rc::kResultSize);
  }
  // The padding is added before signing, so the signature covers the zeros as well and a verifier
  // needs all the bytes up to it.
  normal.resize(c.rlen - kAttestationSize, 0);
  auto sig = sign_sha256(KeyStore::of(st).firmware_key(st), normal);
  if (!sig || sig->size() != kAttestationSize) return std::unexpected(rc::kFunctionFailed);
  normal.insert(normal.end(), sig->begin(), sig->end());
  return normal;
}

}  // namespace hsm_sim::keys
