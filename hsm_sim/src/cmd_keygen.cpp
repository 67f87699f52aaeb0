// Objects made on the node: secret keys and key pairs generated, public keys created from their
// parts, keys split, derived (SP 800-108 counter mode with an HMAC PRF) and made from a password
// (PBKDF2); the key-exchange answers with the node's own public key; a key's owner changed.
#include <openssl/core_names.h>

#include <algorithm>

#include "hsm_sim/codes.h"
#include "key_commands.h"

namespace hsm_sim {

namespace {

using namespace keys;

constexpr uint32_t kMechAes = 0x1080;
constexpr uint32_t kMechDes3 = 0x131;
constexpr uint32_t kMechGeneric = 0x350;
constexpr uint32_t kMechRc4 = 0x110;
constexpr uint32_t kMechRsaPair = 0x0A;
constexpr uint32_t kMechDsaPair = 0x10;
constexpr uint32_t kMechEcPair = 0x1040;
constexpr uint32_t kMechPbeSha1 = 0x8203;
constexpr uint32_t kMechPbeSha256 = 0x820D;
// The AES-CMAC PRF of SP 800-108 derivation (a vendor mechanism number).
constexpr uint32_t kPrfAesCmac = 0x90000000;
constexpr uint32_t kFlagAtomicWrap = 0x8;  // first command word: generate and wrap in one
constexpr uint32_t kMaxSplitParts = 50;
constexpr uint32_t kMaxPbeIterations = 10000;

// No value means a mechanism that makes no secret key, which generate_key answers with
// kInvalidCryptoMechanism.
std::optional<uint32_t> secret_type_of_mechanism(uint32_t mech) {
  switch (mech) {
    case kMechAes: return kKeyAes;
    case kMechDes3: return kKeyDes3;
    case kMechGeneric: return kKeyGeneric;
    case kMechRc4: return kKeyRc4;
    default: return std::nullopt;
  }
}

// Kept apart from the secret-key table, so a secret-key mechanism sent to the pair command is
// refused, and the other way round.
std::optional<uint32_t> pair_type_of_mechanism(uint32_t mech) {
  switch (mech) {
    case kMechRsaPair: return kKeyRsa;
    case kMechDsaPair: return kKeyDsa;
    case kMechEcPair: return kKeyEc;
    default: return std::nullopt;
  }
}

// Handles follow the header as 64-bit big-endian numbers in the order given; a key pair lists the
// public key first.
std::vector<uint8_t> handle_reply(const std::vector<uint64_t>& handles) {
  std::vector<uint8_t> out = response_header(rc::kOk);
  orv::WireWriter w(out);
  for (uint64_t h : handles) w.u64be(h);
  return out;
}

// Stores a new object and returns its handle, or the status to answer.
std::expected<KeyObject*, uint32_t> store(NodeState& st, NewObject n) {
  // The object is moved into the store. The pointer handed back is a view of the stored object,
  // used to read its handle, attest it or erase it.
  return KeyStore::of(st).insert(std::move(n.obj), n.session_object);
}

// Reply of a generation: the normal output, then (when asked) key data room and the KeyGenAttest.
Reply generation_reply(NodeState& st, const Command& c, std::vector<uint8_t> normal,
                       const KeyObject* first, const KeyObject* second) {
  // Works on objects that are already stored but removes nothing when it fails. The caller has to
  // look at the reply's code and discard them.
  std::optional<std::vector<uint8_t>> attest;
  if (c.attest) {
    auto a = key_gen_attest(st, c.opcode, first, second);
    if (!a) return status_only(a.error());
    attest = std::move(*a);
  }
  auto body = with_trailer(c, std::move(normal), std::move(attest));
  if (!body) return status_only(body.error());
  return creation_reply(st, std::move(*body));
}

// Undoes a half-made creation (a failure after objects were stored).
void discard(NodeState& st, std::initializer_list<KeyObject*> objs) {
  // Null entries are skipped. The pointers must not be used after this call.
  for (KeyObject* o : objs)
    if (o) KeyStore::of(st).erase(o->handle);
}

// --- 23: secret key generation ----------------------------------------------------------------

Reply generate_key(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto h = read_session_header(r);
  uint32_t mech = 0;
  if (!h || !r.u32be(mech)) return status_only(rc::kInvalidInput);
  auto caller = caller_of(st, h->session);
  if (!caller) return status_only(caller.error());
  // Generating and wrapping in one step is not offered, so the request is refused before the
  // template is looked at.
  if (h->word0 & kFlagAtomicWrap) return status_only(rc::kFunctionNotPermitted);
  auto t = read_object_template(r);
  if (!t) return status_only(t.error());
  if (!r.done()) return status_only(rc::kInvalidInput);
  auto type = secret_type_of_mechanism(mech);
  if (!type) return status_only(rc::kInvalidCryptoMechanism);
  // From here on the key type comes from the shape, which combines the template with the type that
  // the mechanism implies.
  auto shape = secret_shape(*t, *type);
  if (!shape) return status_only(shape.error());
  auto n = object_from_template(st, *caller, *t, kClassSecret, shape->key_type);
  if (!n) return status_only(n.error());
  auto value = random_secret(shape->length);
  if (!value) return status_only(rc::kFunctionFailed);
  // Parity is set while the value is still held here, since the next line moves it into the
  // object.
  if (shape->key_type == kKeyDes3) set_des_parity(value->span());
  n->obj.value = std::move(*value);
  // Records the length really generated, so the attribute agrees with the value.
  n->obj.attrs.set_number(attr::kValueLen, shape->length);
  mark_generated(n->obj, mech, true);
  auto o = store(st, std::move(*n));
  if (!o) return status_only(o.error());
  Reply rep = generation_reply(st, c, handle_reply({(*o)->handle}), *o, nullptr);
  // Without this, a failure while building the reply would leave a stored key whose handle the
  // sender was never told.
  if (rep.code != 0) discard(st, {*o});
  return rep;
}

// --- 25: key pair generation ------------------------------------------------------------------

struct PairRequest {
  uint32_t mech = 0;
  ParsedTemplate pub;
  ParsedTemplate priv;
};

// Sizes and curves are taken from the public template alone. curve_attr is filled just when the
// curve was chosen by number through kModulusBits; the caller passes it on to set_public_values
// for both halves.
std::expected<PkeyPtr, uint32_t> generate_pair(uint32_t key_type, const ParsedTemplate& pub,
                                               std::optional<uint32_t>& curve_attr) {
  // Two levels are tested here and below: a failed result means the attribute could not be read,
  // while an empty optional inside a good result means that it was not given.
  auto bits = pub.number(attr::kModulusBits);
  if (!bits) return std::unexpected(bits.error());
  switch (key_type) {
    case kKeyRsa: {
      auto e = pub.number(attr::kPublicExponent);
      if (!e) return std::unexpected(e.error());
      // An RSA exponent that is not given becomes 65537.
      const uint32_t exponent = e->value_or(65537);
      if (!*bits) return std::unexpected(rc::kTemplateInconsistent);
      // Sizes go from 1024 to 4096 in steps of 256: 1280 passes, 1152 does not.
      if (**bits < 1024 || **bits > 4096 || **bits % 256 != 0) return std::unexpected(rc::kKeySizeRange);
      if (exponent < 3 || exponent % 2 == 0) return std::unexpected(rc::kAttributeValueInvalid);
      PkeyPtr k = generate_rsa(**bits, exponent);
      if (!k) return std::unexpected(rc::kFunctionFailed);
      return k;
    }
    case kKeyEc: {
      int nid = 0;
      // Curve parameters win over kModulusBits when both are present, and curve_attr then stays
      // empty.
      if (auto params = pub.bytes(attr::kEcParams)) {
        nid = curve_from_params(*params);
      } else if (*bits) {
        nid = curve_nid(**bits);
        curve_attr = **bits;
      } else {
        return std::unexpected(rc::kTemplateInconsistent);
      }
      // Zero is the answer for an unknown curve by either route.
      if (nid == 0) return std::unexpected(rc::kAttributeValueInvalid);
      PkeyPtr k = generate_ec(nid);
      if (!k) return std::unexpected(rc::kFunctionFailed);
      return k;
    }
    case kKeyDsa: {
      auto prime_bits = pub.number(attr::kPrimeBits);
      if (!prime_bits) return std::unexpected(prime_bits.error());
      // kModulusBits is preferred and kPrimeBits is the fallback; if neither is given, the
      // template is refused.
      const std::optional<uint32_t> b = *bits ? *bits : *prime_bits;
      if (!b) return std::unexpected(rc::kTemplateInconsistent);
      if (*b != 1024 && *b != 2048 && *b != 3072) return std::unexpected(rc::kKeySizeRange);
      PkeyPtr k = generate_dsa(*b);
      if (!k) return std::unexpected(rc::kFunctionFailed);
      return k;
    }
    default:
      return std::unexpected(rc::kInvalidCryptoMechanism);
  }
}

Reply generate_key_pair(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto h = read_session_header(r);
  uint32_t mech = 0;
  uint16_t pub_high = 0, priv_high = 0;
  if (!h || !r.u32be(mech) || !r.u16be(pub_high) || !r.u16be(priv_high)) {
    return status_only(rc::kInvalidInput);
  }
  auto caller = caller_of(st, h->session);
  if (!caller) return status_only(caller.error());
  if (h->word0 & kFlagAtomicWrap) return status_only(rc::kFunctionNotPermitted);
  auto pub = read_object_template(r);
  if (!pub) return status_only(pub.error());
  auto priv = read_object_template(r);
  if (!priv) return status_only(priv.error());
  if (!r.done()) return status_only(rc::kInvalidInput);
  auto type = pair_type_of_mechanism(mech);
  if (!type) return status_only(rc::kInvalidCryptoMechanism);
  std::optional<uint32_t> curve_attr;
  // The key material is made before either object is built. Nothing is in the store yet, so the
  // error returns from here to the first store call need no clean-up.
  auto key = generate_pair(*type, *pub, curve_attr);
  if (!key) return status_only(key.error());
  auto pn = object_from_template(st, *caller, *pub, kClassPublic, *type);
  if (!pn) return status_only(pn.error());
  auto sn = object_from_template(st, *caller, *priv, kClassPrivate, *type);
  if (!sn) return status_only(sn.error());
  // The public object gets a key of its own holding the public half, so it does not share the
  // private key that goes into the other object.
  pn->obj.pkey = public_half(key->get());
  if (!pn->obj.pkey) return status_only(rc::kFunctionFailed);
  set_public_values(pn->obj, key->get(), curve_attr);
  set_public_values(sn->obj, key->get(), curve_attr);
  // Must come after the last use of key->get(), because the move leaves key empty.
  sn->obj.pkey = std::move(*key);
  mark_generated(pn->obj, mech, true);
  mark_generated(sn->obj, mech, true);
  auto po = store(st, std::move(*pn));
  if (!po) return status_only(po.error());
  auto so = store(st, std::move(*sn));
  if (!so) {
    // The public half is already stored at this point. Removing it keeps a failed command from
    // leaving half a pair behind.
    discard(st, {*po});
    return status_only(so.error());
  }
  std::vector<uint8_t> normal = handle_reply({(*po)->handle, (*so)->handle});
  // The response's own KeyGenAttest field: filled when an attestation is asked for.
  std::optional<std::vector<uint8_t>> attest;
  if (c.attest) {
    // The private key goes first here, the reverse of the order of the handles in the reply.
    auto a = key_gen_attest(st, c.opcode, *so, *po);
    if (!a) {
      discard(st, {*po, *so});
      return status_only(a.error());
    }
    // The attestation appears twice, inside the normal output and in the trailer. It is copied
    // here before the next line moves it away. This is why generation_reply, which puts it in the
    // trailer alone, is not used for pairs.
    normal.insert(normal.end(), a->begin(), a->end());
    attest = std::move(*a);
  } else {
    // When no attestation is asked for, its field is still present and filled with zeros.
    normal.resize(normal.size() + kKeyGenAttestSize, 0);
  }
  auto body = with_trailer(c, std::move(normal), std::move(attest));
  if (!body) {
    discard(st, {*po, *so});
    return status_only(body.error());
  }
  return creation_reply(st, std::move(*body));
}

// --- 15: object creation (public keys) --------------------------------------------------------

Reply create_object(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto h = read_session_header(r);
  if (!h) return status_only(rc::kInvalidInput);
  auto caller = caller_of(st, h->session);
  if (!caller) return status_only(caller.error());
  auto t = read_object_template(r);
  if (!t) return status_only(t.error());
  uint32_t value_len = 0;
  std::span<const uint8_t> value;
  // A length of 0 is allowed and means that the key material is in the template.
  if (!r.u32be(value_len) || !r.bytes(value_len, value) || !r.done()) return status_only(rc::kInvalidInput);
  auto cls = t->number(attr::kClass);
  auto kt = t->number(attr::kKeyType);
  if (!cls) return status_only(cls.error());
  if (!kt) return status_only(kt.error());
  // Class and key type are both mandatory, and classes other than public are turned away.
  if (!*cls || !*kt || **cls != kClassPublic) return status_only(rc::kTemplateInconsistent);
  const uint32_t key_type = **kt;
  PkeyPtr key;
  std::optional<uint32_t> curve_attr;
  if (key_type == kKeyRsa) {
    auto modulus = t->bytes(attr::kModulus);
    // When the modulus comes both ways, the two must agree byte for byte and in length, so a
    // leading zero in one of them is a mismatch.
    if (modulus && !value.empty() && !std::equal(modulus->begin(), modulus->end(), value.begin(), value.end())) {
      return status_only(rc::kTemplateInconsistent);
    }
    // The separate value is used if there is one, then the template's modulus. If both are
    // missing, the empty span is caught by the check on n below.
    const std::span<const uint8_t> n = value.empty() ? modulus.value_or(std::span<const uint8_t>()) : value;
    auto e = t->number(attr::kPublicExponent);
    if (!e) return status_only(e.error());
    // There is no default exponent here, unlike in generate_pair: the sender must say which one
    // belongs to the modulus.
    if (!*e || n.empty()) return status_only(rc::kTemplateInconsistent);
    // The exponent is passed as four big-endian bytes, so 65537 becomes 00 01 00 01.
    std::vector<uint8_t> exponent;
    orv::WireWriter(exponent).u32be(**e);
    key = rsa_public_key(n, exponent);
    if (!key) return status_only(rc::kAttributeValueInvalid);
    auto bits = t->number(attr::kModulusBits);
    if (!bits) return status_only(bits.error());
    // The stated size is optional, but when given it must match the key that was really built.
    if (*bits && **bits != key_bits(key.get())) return status_only(rc::kTemplateInconsistent);
  } else if (key_type == kKeyEc) {
    int nid = 0;
    // The same choice as in generate_pair: parameters first, otherwise a curve number, which is
    // then remembered in curve_attr.
    if (auto params = t->bytes(attr::kEcParams)) {
      nid = curve_from_params(*params);
    } else {
      auto curve = t->number(attr::kModulusBits);
      if (!curve) return status_only(curve.error());
      if (!*curve) return status_only(rc::kTemplateInconsistent);
      nid = curve_nid(**curve);
      curve_attr = **curve;
    }
    if (nid == 0) return status_only(rc::kAttributeValueInvalid);
    auto point = t->bytes(attr::kEcPoint);
    // The separate value is taken ahead of kEcPoint. If neither is present an empty span is passed
    // on.
    key = ec_public_key(nid, value.empty() ? point.value_or(std::span<const uint8_t>()) : value);
    if (!key) return status_only(rc::kAttributeValueInvalid);
  } else {
    return status_only(rc::kTemplateInconsistent);
  }
  auto n = object_from_template(st, *caller, *t, kClassPublic, key_type);
  if (!n) return status_only(n.error());
  set_public_values(n->obj, key.get(), curve_attr);
  n->obj.pkey = std::move(key);
  // Mechanism 0 and false set an imported key apart from generated ones, for which mark_generated
  // gets the mechanism and true.
  mark_generated(n->obj, 0, false);
  auto o = store(st, std::move(*n));
  if (!o) return status_only(o.error());
  return creation_reply(st, handle_reply({(*o)->handle}));
}

// --- 24: splitting a secret key -----------------------------------------------------------------

Reply split_secret_key(NodeState& st, const Command& c, const Origin&) {
  constexpr size_t kSplitCommand = 448;
  constexpr size_t kSplitReply = 424;
  if (c.data.size() < kSplitCommand) return status_only(rc::kInvalidInput);
  orv::WireReader r(c.data);
  auto h = read_session_header(r);
  uint32_t parts = 0;
  uint64_t base_handle = 0;
  // 36 bytes have been read once the base handle is in, so the last skip of 412 reaches offset
  // 448, where the template starts.
  if (!h || !r.skip(4) || !r.u32be(parts) || !r.u64be(base_handle) || !r.skip(kSplitCommand - 36)) {
    return status_only(rc::kInvalidInput);
  }
  auto caller = caller_of(st, h->session);
  if (!caller) return status_only(caller.error());
  auto t = read_object_template(r);
  if (!t) return status_only(t.error());
  if (!r.done()) return status_only(rc::kInvalidInput);
  // The upper limit matches the 50 handle slots in the reply.
  if (parts == 0 || parts > kMaxSplitParts) return status_only(rc::kInvalidInput);
  auto base = KeyStore::of(st).use(base_handle, *caller);
  if (!base) return status_only(base.error());
  if ((*base)->object_class() != kClassSecret || (*base)->value.empty()) {
    return status_only(rc::kKeyTypeInconsistent);
  }
  auto shape = secret_shape(*t, std::nullopt);
  if (!shape) return status_only(shape.error());
  // The product is taken in size_t to avoid a 32-bit wrap. A 64-byte base split in 3 parts of 16
  // uses 48 bytes and leaves the last 16 out; 5 parts would need 80 and are refused.
  if (size_t{parts} * shape->length > (*base)->value.size()) return status_only(rc::kKeySizeRange);
  // A reference into the stored base key, read while the loop inserts new objects. It and the
  // pointers in made rely on the store leaving existing objects where they are when one is added.
  const SecretBytes& whole = (*base)->value;
  std::vector<KeyObject*> made;
  for (uint32_t i = 0; i < parts; ++i) {
    auto n = object_from_template(st, *caller, *t, kClassSecret, shape->key_type);
    if (!n) {
      // All parts or none: each error return after the first insert erases what has been made so
      // far.
      for (KeyObject* o : made) KeyStore::of(st).erase(o->handle);
      return status_only(n.error());
    }
    // Part i takes the bytes from i times the length onwards: with a length of 16, part 2 is bytes
    // 32 to 47.
    n->obj.value = SecretBytes(whole.span().subspan(size_t{i} * shape->length, shape->length));
    n->obj.attrs.set_number(attr::kValueLen, shape->length);
    n->obj.attrs.set_bool(attr::kIsSplit, true);
    mark_generated(n->obj, 0, false);
    auto o = store(st, std::move(*n));
    if (!o) {
      for (KeyObject* m : made) KeyStore::of(st).erase(m->handle);
      return status_only(o.error());
    }
    made.push_back(*o);
  }
  std::vector<uint8_t> normal = response_header(rc::kOk);
  orv::WireWriter w(normal);
  w.u32be(parts).u32be(0);
  // All 50 slots are written whatever the count: with 3 parts, slots 3 to 49 hold 0.
  for (uint32_t i = 0; i < kMaxSplitParts; ++i) w.u64be(i < made.size() ? made[i]->handle : 0);
  std::expected<std::vector<uint8_t>, uint32_t> body =
      c.attest ? with_attestation(st, c, std::move(normal)) : with_trailer(c, std::move(normal), std::nullopt);
  if (!body) {
    for (KeyObject* m : made) KeyStore::of(st).erase(m->handle);
    return status_only(body.error());
  }
  // Ties the reply size to its layout: 16 bytes of header, 8 for the count and its padding, 400
  // for the handles.
  static_assert(kSplitReply == 16 + 8 + 8 * kMaxSplitParts);
  return creation_reply(st, std::move(*body));
}

// --- 69: derivation -----------------------------------------------------------------------------

struct KdfParams {
  uint64_t counter_bits = 0;
  uint32_t mode = 0;
  uint64_t l_bits = 0;
  // Views into the command's data, so a KdfParams must not outlive it. An item that was not sent
  // has no value, while one sent with length 0 is present and empty.
  std::optional<std::span<const uint8_t>> label, context, enc_info, extra5, extra6;
  std::optional<uint32_t> counter_offset;
};

std::optional<KdfParams> read_kdf_params(std::span<const uint8_t> b) {
  orv::WireReader r(b);
  KdfParams p;
  uint8_t version = 0, marker = 0;
  // The fixed head is 32 bytes. The version and marker bytes must both be 1, and the bytes skipped
  // after them are not checked.
  if (!r.u8(version) || version != 1 || !r.skip(7) || !r.u64be(p.counter_bits) || !r.u32be(p.mode) ||
      !r.u8(marker) || marker != 1 || !r.skip(3) || !r.u64be(p.l_bits)) {
    return std::nullopt;
  }
  while (!r.empty()) {
    uint32_t type = 0, len = 0;
    std::span<const uint8_t> v;
    if (!r.u32be(type) || !r.u32be(len) || !r.bytes(len, v)) return std::nullopt;
    // Lets the byte-string types share the duplicate check and the store after the switch.
    std::optional<std::span<const uint8_t>>* slot = nullptr;
    switch (type) {
      case 1: slot = &p.label; break;
      case 2: slot = &p.context; break;
      case 3: slot = &p.enc_info; break;
      case 5: slot = &p.extra5; break;
      case 6: slot = &p.extra6; break;
      // The counter offset is a number, so it is decoded here. The continue goes on to the next
      // item and skips the code after the switch, where slot would still be null.
      case 4: {
        orv::WireReader o(v);
        uint32_t off = 0;
        // Accepted once, and with exactly four bytes.
        if (p.counter_offset || len != 4 || !o.u32be(off)) return std::nullopt;
        p.counter_offset = off;
        continue;
      }
      default:
        return std::nullopt;
    }
    // A type sent twice makes the whole parameter block unreadable instead of letting the later
    // one win.
    if (slot->has_value()) return std::nullopt;
    *slot = v;
  }
  return p;
}

Reply derive_key(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto h = read_session_header(r);
  uint32_t prf = 0, plen = 0;
  uint64_t base_handle = 0;
  std::span<const uint8_t> pbytes;
  if (!h || !r.u32be(prf) || !r.u64be(base_handle) || !r.u32be(plen) || !r.skip(4) ||
      !r.bytes(plen, pbytes)) {
    return status_only(rc::kInvalidInput);
  }
  auto caller = caller_of(st, h->session);
  if (!caller) return status_only(caller.error());
  auto t = read_object_template(r);
  if (!t) return status_only(t.error());
  if (!r.done()) return status_only(rc::kInvalidInput);
  const bool aes_cmac = prf == kPrfAesCmac;
  // A null digest is expected for AES-CMAC; for another PRF it means that the number is unknown.
  const EVP_MD* md = aes_cmac ? nullptr : hmac_prf_digest(prf);
  if (!aes_cmac && md == nullptr) return status_only(rc::kInvalidCryptoMechanism);
  auto p = read_kdf_params(pbytes);
  // The counter is one to four whole bytes wide.
  if (!p || (p->counter_bits != 8 && p->counter_bits != 16 && p->counter_bits != 24 && p->counter_bits != 32)) {
    return status_only(rc::kInvalidInput);
  }
  // AES-CMAC takes the encoded fixed input only.
  if (aes_cmac && !p->enc_info) return status_only(rc::kInvalidInput);
  auto base = KeyStore::of(st).use(base_handle, *caller);
  if (!base) return status_only(base.error());
  if ((*base)->object_class() != kClassSecret || (*base)->value.empty()) {
    return status_only(rc::kKeyTypeInconsistent);
  }
  if (aes_cmac) {
    if ((*base)->key_type() != kKeyAes) return status_only(rc::kKeyTypeInconsistent);
    const size_t n = (*base)->value.size();
    if (n != 16 && n != 24 && n != 32) return status_only(rc::kKeySizeRange);
  }
  // Being allowed to use the base key is not enough; it must also carry the derive attribute.
  if (!(*base)->attrs.flag(attr::kDerive)) return status_only(rc::kFunctionNotPermitted);
  auto shape = secret_shape(*t, std::nullopt);
  if (!shape) return status_only(shape.error());

  // The fixed input and where the counter goes.
  std::vector<uint8_t> fixed;
  size_t counter_at = 0;
  if (p->enc_info) {
    // An encoded fixed input is already complete, so the fields that describe how to build one
    // must be zero or absent.
    if (p->mode != 0 || p->l_bits != 0 || p->label || p->context) return status_only(rc::kInvalidInput);
    fixed.assign(p->enc_info->begin(), p->enc_info->end());
    // The offset says how many bytes of the fixed input come before the counter: 4 in a 20-byte
    // input puts 4 before and 16 after. Without it the counter leads, and an offset equal to the
    // size puts it last.
    counter_at = p->counter_offset.value_or(0);
    if (counter_at > fixed.size()) return status_only(rc::kInvalidInput);
  } else {
    // The length field must be a whole number of bytes, 0 to 8, where 0 leaves it out. The counter
    // offset belongs to the encoded form, as mode gives the position here.
    if ((p->mode != 1 && p->mode != 2) || p->l_bits % 8 != 0 || p->l_bits > 64 || p->counter_offset) {
      return status_only(rc::kInvalidInput);
    }
    // Builds the usual SP 800-108 order: label, a zero byte, context, output length. The zero byte
    // is there even when the label or the context is missing.
    if (p->label) fixed.insert(fixed.end(), p->label->begin(), p->label->end());
    fixed.push_back(0);
    if (p->context) fixed.insert(fixed.end(), p->context->begin(), p->context->end());
    const uint64_t out_bits = uint64_t{shape->length} * 8;
    // Writes the output length in bits, most significant byte first: a 32-byte key with a 32-bit
    // field gives 256, that is 00 00 01 00.
    for (uint64_t i = p->l_bits / 8; i > 0; --i) fixed.push_back(static_cast<uint8_t>(out_bits >> (8 * (i - 1))));
    // Mode 1 puts the counter in front of the fixed input, mode 2 behind it.
    counter_at = p->mode == 1 ? 0 : fixed.size();
  }
  // Both views point into fixed, which must not change until the derivation has run.
  const auto before = std::span<const uint8_t>(fixed).first(counter_at);
  const auto after = std::span<const uint8_t>(fixed).subspan(counter_at);
  const auto counter_bits = static_cast<uint32_t>(p->counter_bits);
  auto value = aes_cmac ? kbkdf_counter_aes_cmac((*base)->value.span(), counter_bits, before, after, shape->length)
                        : kbkdf_counter(md, (*base)->value.span(), counter_bits, before, after, shape->length);
  if (!value) return status_only(rc::kInvalidInput);
  auto n = object_from_template(st, *caller, *t, kClassSecret, shape->key_type);
  if (!n) return status_only(n.error());
  n->obj.value = std::move(*value);
  n->obj.attrs.set_number(attr::kValueLen, shape->length);
  mark_generated(n->obj, prf, false);
  // Comes after mark_generated, so the PRF number is what the attribute holds whatever that call
  // stored.
  n->obj.attrs.set_number(attr::kKeyGenMech, prf);
  auto o = store(st, std::move(*n));
  if (!o) return status_only(o.error());
  auto body = with_trailer(c, handle_reply({(*o)->handle}), std::nullopt);
  if (!body) {
    discard(st, {*o});
    return status_only(body.error());
  }
  return creation_reply(st, std::move(*body));
}

// --- 155: password-based key --------------------------------------------------------------------

struct PbeInput {
  SessionHeader h;
  uint32_t mech = 0;
  // Both are views into the command's data and are valid for as long as that buffer is.
  std::span<const uint8_t> password, salt;
  uint32_t iterations = 0;
  size_t password_at = 0;  // offset of the password in the command's input bytes
};

// Stops after the iteration count and leaves the template to the caller. redact_for_trace can
// therefore find the password in a command whose template is malformed.
std::optional<PbeInput> read_pbe(std::span<const uint8_t> data) {
  orv::WireReader r(data);
  PbeInput p;
  auto h = read_session_header(r);
  uint32_t pw_len = 0, salt_len = 0;
  if (!h || !r.u32be(p.mech) || !r.u32be(pw_len)) return std::nullopt;
  p.h = *h;
  // Taken before the password is read, since the reader moves past it next.
  p.password_at = r.position();
  if (!r.bytes(pw_len, p.password) || !r.u32be(salt_len) || !r.bytes(salt_len, p.salt) ||
      !r.u32be(p.iterations)) {
    return std::nullopt;
  }
  return p;
}

Reply generate_pbe_key(NodeState& st, const Command& c, const Origin&) {
  auto p = read_pbe(c.data);
  if (!p) return status_only(rc::kInvalidInput);
  auto caller = caller_of(st, p->h.session);
  if (!caller) return status_only(caller.error());
  // The two fours are the salt length and the iteration count. A password of 8 bytes at offset 28
  // and a salt of 16 put the template at 28 + 8 + 4 + 16 + 4 = 60. read_pbe has already read up to
  // there, so the subspan is within the data.
  const size_t template_at = p->password_at + p->password.size() + 4 + p->salt.size() + 4;
  orv::WireReader r(std::span<const uint8_t>(c.data).subspan(template_at));
  auto t = read_object_template(r);
  if (!t) return status_only(t.error());
  if (!r.done()) return status_only(rc::kInvalidInput);
  const EVP_MD* md = p->mech == kMechPbeSha1 ? EVP_sha1() : p->mech == kMechPbeSha256 ? EVP_sha256() : nullptr;
  if (md == nullptr) return status_only(rc::kInvalidCryptoMechanism);
  // Iterations run from 1 to 10000. An empty password is refused here, while an empty salt goes on
  // to pbkdf2.
  if (p->iterations == 0 || p->iterations > kMaxPbeIterations || p->password.empty()) {
    return status_only(rc::kInvalidInput);
  }
  // The result is a DES3 key whichever of the two digests is used.
  auto shape = secret_shape(*t, kKeyDes3);
  if (!shape) return status_only(shape.error());
  auto n = object_from_template(st, *caller, *t, kClassSecret, kKeyDes3);
  if (!n) return status_only(n.error());
  auto value = pbkdf2(md, p->password, p->salt, p->iterations, shape->length);
  if (!value) return status_only(rc::kFunctionFailed);
  n->obj.value = std::move(*value);
  n->obj.attrs.set_number(attr::kValueLen, shape->length);
  mark_generated(n->obj, p->mech, true);
  auto o = store(st, std::move(*n));
  if (!o) return status_only(o.error());
  Reply rep = generation_reply(st, c, handle_reply({(*o)->handle}), *o, nullptr);
  // As in generate_key, the stored key is withdrawn if its reply cannot be built.
  if (rep.code != 0) discard(st, {*o});
  return rep;
}

// --- 258: owner change --------------------------------------------------------------------------

Reply modify_key_owner(NodeState& st, const Command& c, const Origin&) {
  constexpr size_t kCommand = 48;
  constexpr size_t kListField = 8;
  if (c.data.size() != kCommand) return status_only(rc::kInvalidInput);
  orv::WireReader r(c.data);
  auto h = read_session_header(r);
  uint64_t handle = 0;
  uint16_t new_owner = 0;
  std::span<const uint8_t> list;
  uint8_t list_len = 0;
  if (!h || !r.skip(4) || !r.u64be(handle) || !r.u16be(new_owner) || !r.bytes(kListField, list) ||
      !r.u8(list_len)) {
    return status_only(rc::kInvalidInput);
  }
  auto caller = caller_of(st, h->session);
  if (!caller) return status_only(caller.error());
  // The list holds user ids (u16 big-endian) in its first list_len bytes.
  if (list_len > kListField || list_len % 2 != 0) return status_only(rc::kInvalidInput);
  // The other commands here reach an existing key through use; a change of owner goes through
  // manage.
  auto o = KeyStore::of(st).manage(handle, *caller);
  if (!o) return status_only(o.error());
  if ((*o)->tombstoned) return status_only(rc::kTombstoned);
  if (!st.users.contains(new_owner)) return status_only(rc::kUserDoesNotExist);
  // The new list is collected apart from the object, so an unknown user id or a short read leaves
  // the key as it was.
  std::vector<uint16_t> shared;
  orv::WireReader lr(list.first(list_len));
  while (!lr.empty()) {
    uint16_t u = 0;
    if (!lr.u16be(u)) return status_only(rc::kInvalidInput);
    if (!st.users.contains(u)) return status_only(rc::kUserDoesNotExist);
    // Drops repeats and the new owner: the list 3, 5, 3 with new owner 5 becomes just 3.
    if (u != new_owner && std::find(shared.begin(), shared.end(), u) == shared.end()) shared.push_back(u);
  }
  (*o)->owner = new_owner;
  // An empty list keeps the existing sharing instead of clearing it.
  if (list_len > 0) (*o)->shared = std::move(shared);
  // Needed for that kept list, which may still name the user who has just become the owner.
  std::erase((*o)->shared, new_owner);
  std::vector<uint8_t> body = response_header(rc::kOk);
  orv::WireWriter(body).u32be(0);
  return Reply{rc::kOk, std::move(body), std::nullopt};
}

}  // namespace

void redact_for_trace(uint16_t opcode, std::vector<uint8_t>& data) {
  if (opcode != op::kGeneratePbeKey) return;
  // The password travels in the clear: blank it, or everything when the command cannot be read.
  if (auto p = read_pbe(data)) {
    // Overwrites in place and keeps the size, so the trace still shows the field lengths and the
    // salt. An empty password changes nothing.
    std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(p->password_at), p->password.size(), uint8_t{0});
  } else {
    std::fill(data.begin(), data.end(), uint8_t{0});
  }
}

void register_keygen_commands(CommandTable& t) {
  // The closing true is the field that the token_info registration labels sizes_own_reply. The
  // commands that create objects set it; the owner change leaves it at its default.
  t.add({op::kCreateObject, "create_object", create_object, true});
  t.add({op::kGenerateKey, "generate_key", generate_key, true});
  t.add({op::kSplitSecretKey, "split_secret_key", split_secret_key, true});
  t.add({op::kGenerateKeyPair, "generate_key_pair", generate_key_pair, true});
  t.add({op::kDeriveKey, "derive_key", derive_key, true});
  t.add({op::kGeneratePbeKey, "generate_pbe_key", generate_pbe_key, true});
  t.add({op::kModifyKeyOwner, "modify_key_owner", modify_key_owner});
}

}  // namespace hsm_sim
