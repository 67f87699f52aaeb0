// Keys across the node's boundary by wrapping: a key wrapped under another key (225), a wrapped key
// unwrapped into a new object (226), a host buffer wrapped or unwrapped with AES key wrap (227), and
// the public half of a key exported (31). Mechanisms, codes and layouts: README.md, "Keys across
// the node's boundary".
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "hsm_sim/codes.h"
#include "key_commands.h"
#include "key_transport.h"

namespace hsm_sim {

namespace {

using namespace keys;

constexpr uint16_t kExportPublicKey = 31;
constexpr uint16_t kWrapKey = 225;
constexpr uint16_t kUnwrapKey = 226;
constexpr uint16_t kHostBuffer = 227;
constexpr size_t kWrapCommand = 40;
constexpr size_t kWrapReplyHead = 20;
constexpr size_t kDefaultGcmIv = 12;
constexpr size_t kGcmIvField = 16;
constexpr size_t kGcmTag = 16;

// The size of the input buffer that starts at `offset` of a plain command; nothing for an
// end-to-end command (it carries no buffer sizes) or when no buffer starts there.
std::optional<size_t> buffer_at(const Command& c, size_t offset) {
  size_t at = 0;
  for (uint16_t n : c.in_sizes) {
    if (at == offset) return n;
    at += n;
  }
  return std::nullopt;
}

// The IV and, for AES-GCM, the AAD that end a command from `offset`: with buffer sizes, the IV is
// the buffer there and the AAD the rest. Without them (an end-to-end command), AES-GCM carries the
// extended form's 16-byte IV field and then the AAD; shorter input, and any other mechanism's, is
// all IV.
void read_iv_and_aad(const Command& c, size_t offset, WrapParams& p) {
  std::span<const uint8_t> rest = std::span(c.data).subspan(std::min(offset, c.data.size()));
  size_t iv_len = rest.size();
  if (auto n = buffer_at(c, offset)) {
    iv_len = std::min(*n, rest.size());
  } else if (p.mechanism == mech::kAesGcm && c.in_sizes.empty()) {
    iv_len = std::min(kGcmIvField, rest.size());
  }
  p.iv.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(iv_len));
  if (p.mechanism == mech::kAesGcm) {
    p.aad.assign(rest.begin() + static_cast<std::ptrdiff_t>(iv_len), rest.end());
    if (p.iv.empty()) p.iv.assign(kDefaultGcmIv, 0);
    // A 16-byte IV field carries the 12-byte IV in its first bytes.
    if (p.iv.size() == kGcmIvField) p.iv.resize(kDefaultGcmIv);
  }
}

uint32_t mechanism_of(uint32_t sent, const SessionHeader& h) {
  if (sent == mech::kRsaOaep && (h.common & kIsPkcsPadBit) != 0) return mech::kRsaPkcs;
  return sent;
}

// The wrap parameters every 225 and 226 reads from its session header; the OAEP hash of RSA-OAEP
// and RSA-AES is the common-flags byte. A selector OAEP cannot use: RET_INVALID_CRYPTO_MECHANISM.
std::expected<WrapParams, uint32_t> header_params(uint32_t sent, const SessionHeader& h) {
  WrapParams p;
  p.mechanism = mechanism_of(sent, h);
  p.pad_type = (h.common >> 16) & 0x3;
  if (p.mechanism == mech::kRsaOaep || p.mechanism == mech::kRsaAes) {
    p.oaep_hash = h.common_flag();
    if (!is_oaep_hash(p.oaep_hash)) return std::unexpected(rc::kInvalidCryptoMechanism);
  }
  return p;
}

// --- 225: wrap ----------------------------------------------------------------------------------

Reply wrap_key_cmd(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto h = read_session_header(r);
  uint32_t sent = 0;
  uint64_t wrapping = 0, target = 0;
  if (!h || !r.u32be(sent) || !r.u64be(wrapping) || !r.u64be(target)) return status_only(rc::kInvalidInput);
  auto caller = caller_of(st, h->session);
  if (!caller) return status_only(caller.error());
  auto params = header_params(sent, *h);
  if (!params) return status_only(params.error());
  WrapParams p = std::move(*params);
  read_iv_and_aad(c, kWrapCommand, p);
  // Outputs: the reply head, then for AES-GCM in the extended form the IV and the tag, then the
  // wrapped key. A plain command is in the extended form when it has buffers for them; an
  // end-to-end command (no buffer sizes) always is, with a 16-byte IV field and a 16-byte tag. A
  // plain command without them gets the tag after the wrapped key.
  const bool end_to_end = c.out_sizes.empty();
  const bool gcm_buffers = p.mechanism == mech::kAesGcm && (end_to_end || c.out_sizes.size() >= 4);
  const size_t iv_out = !gcm_buffers ? 0 : end_to_end ? kGcmIvField : c.out_sizes[1];
  if (gcm_buffers) p.tag_len = end_to_end ? kGcmTag : std::min<size_t>(c.out_sizes[2], kGcmTag);
  if (p.mechanism == mech::kAesGcm && p.tag_len == 0) return status_only(rc::kInvalidInput);
  // An all-zero IV asks the node for one: a fresh IV for every wrap, reported in the IV output.
  if (gcm_buffers && std::all_of(p.iv.begin(), p.iv.end(), [](uint8_t b) { return b == 0; })) {
    p.iv.resize(kDefaultGcmIv);
    if (RAND_bytes(p.iv.data(), static_cast<int>(p.iv.size())) != 1) return status_only(rc::kFunctionFailed);
  }

  auto key = wrap_key(st, wrapping, *caller);
  if (!key) return status_only(key.error());
  if (!(*key)->attrs.flag(attr::kWrap)) return status_only(rc_kt::kWrappingKeyInvalid);
  if ((target & kHandleLookupMask) == kImportKeyNumber) return status_only(rc_kt::kKeyUnextractable);
  auto o = KeyStore::of(st).use(target, *caller);
  if (!o) return status_only(o.error());
  if (!(*o)->attrs.flag(attr::kExtractable)) return status_only(rc_kt::kKeyUnextractable);
  // Wrapped private keys are PKCS#8 DER, secret keys their value.
  SecretBytes material;
  if (!(*o)->value.empty()) {
    material = SecretBytes((*o)->value.span());
  } else if ((*o)->pkey && (*o)->object_class() == kClassPrivate) {
    auto der = private_key_der((*o)->pkey.get());
    if (!der) return status_only(rc::kFunctionFailed);
    material = std::move(*der);
  } else {
    return status_only(rc::kKeyTypeInconsistent);
  }
  std::vector<uint8_t> tag;
  auto wrapped = wrap_bytes(**key, p, material.span(), &tag);
  if (!wrapped) return status_only(wrapped.error());
  if (p.mechanism == mech::kAesGcm && !gcm_buffers) {
    wrapped->insert(wrapped->end(), tag.begin(), tag.end());
    tag.clear();
  }
  const size_t extra = gcm_buffers ? iv_out + (end_to_end ? kGcmTag : c.out_sizes[2]) : 0;
  const size_t room = c.rlen > kWrapReplyHead + extra ? c.rlen - kWrapReplyHead - extra : 0;
  const uint32_t code = wrapped->size() > room ? rc::kResultSize : rc::kOk;
  std::vector<uint8_t> out = response_header(code);
  orv::WireWriter w(out);
  w.u32be(static_cast<uint32_t>(wrapped->size()));
  if (code == rc::kOk) {
    if (gcm_buffers) {
      std::vector<uint8_t> iv = p.iv;
      iv.resize(iv_out, 0);
      w.bytes(iv).bytes(tag);
    }
    w.bytes(*wrapped);
  }
  return Reply{code, std::move(out), std::nullopt};
}

// --- 226: unwrap --------------------------------------------------------------------------------

Reply unwrap_key_cmd(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto h = read_session_header(r);
  uint32_t sent = 0, wrapped_len = 0;
  uint64_t unwrapping = 0, zero = 0;
  std::span<const uint8_t> wrapped;
  if (!h || !r.u32be(sent) || !r.u64be(unwrapping) || !r.u64be(zero) || !r.u32be(wrapped_len) ||
      !r.bytes(wrapped_len, wrapped)) {
    return status_only(rc::kInvalidInput);
  }
  auto caller = caller_of(st, h->session);
  if (!caller) return status_only(caller.error());
  auto params = header_params(sent, *h);
  if (!params) return status_only(params.error());
  WrapParams p = std::move(*params);
  // AES-GCM may carry its tag (a length byte, then the tag) before the template; the template's
  // Object header begins with a zero word, so a non-zero byte here is a tag length.
  if (p.mechanism == mech::kAesGcm && r.remaining() > 0 && r.rest()[0] != 0) {
    uint8_t tag_len = 0;
    std::span<const uint8_t> tag;
    if (!r.u8(tag_len) || tag_len > 16 || !r.bytes(tag_len, tag)) return status_only(rc::kInvalidInput);
    p.tag.assign(tag.begin(), tag.end());
  }
  auto t = read_object_template(r);
  if (!t) return status_only(t.error());
  read_iv_and_aad(c, c.data.size() - r.remaining(), p);

  auto key = wrap_key(st, unwrapping, *caller);
  if (!key) return status_only(key.error());
  if (!(*key)->attrs.flag(attr::kUnwrap)) return status_only(rc_kt::kUnwrappingKeyInvalid);
  auto material = unwrap_bytes(**key, p, wrapped);
  if (!material) return status_only(material.error());
  // The import flag (bit 0 of the header's flags word): an RSA private key without its CRT
  // values, given as modulus and private exponent.
  if ((h->flags & 1) != 0) {
    auto der = rsa_private_key_der_without_crt(*t, material->span());
    if (!der) return status_only(der.error());
    *material = std::move(*der);
  }
  auto n = object_from_material(st, *caller, *t, material->span());
  if (!n) return status_only(n.error());
  auto o = KeyStore::of(st).insert(std::move(n->obj), n->session_object);
  if (!o) return status_only(o.error());
  std::vector<uint8_t> out = response_header(rc::kOk);
  orv::WireWriter(out).u64be((*o)->handle);
  auto body = with_trailer(c, std::move(out), std::nullopt);
  if (!body) {
    KeyStore::of(st).erase((*o)->handle);
    return status_only(body.error());
  }
  return creation_reply(st, std::move(*body));
}

// --- 227: host buffers --------------------------------------------------------------------------

Reply host_buffer_cmd(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  uint64_t zero = 0, key_handle = 0, iv = 0;
  uint32_t mechanism = 0, session = 0, direction = 0, len = 0;
  std::span<const uint8_t> input;
  if (!r.u64be(zero) || !r.u32be(mechanism) || !r.u32be(session) || !r.u64be(zero) || !r.u64be(key_handle) ||
      !r.u32be(direction) || !r.u32be(len) || !r.u64be(iv) || !r.bytes(len, input) || !r.done() || direction > 1 ||
      len == 0) {
    return status_only(rc::kInvalidInput);
  }
  auto caller = caller_of(st, session & kHandleMask);
  if (!caller) return status_only(caller.error());
  if (mechanism != mech::kAesKw && mechanism != mech::kAesKwp && mechanism != mech::kAesKwPkcs7) {
    return status_only(rc::kInvalidCryptoMechanism);
  }
  if (mechanism == mech::kAesKwp && iv != 0) return status_only(rc::kInvalidInput);
  auto key = wrap_key(st, key_handle, *caller);
  if (!key) return status_only(key.error());
  if (direction == 1 && !(*key)->attrs.flag(attr::kEncrypt)) return status_only(rc_kt::kWrappingKeyInvalid);
  if (direction == 0 && !(*key)->attrs.flag(attr::kDecrypt)) return status_only(rc_kt::kUnwrappingKeyInvalid);
  if (!is_aes_key(**key)) {
    return status_only(direction ? rc_kt::kWrappingKeyTypeInconsistent : rc_kt::kUnwrappingKeyTypeInconsistent);
  }
  // The host pads for 4242: here it is plain key wrap.
  std::vector<uint8_t> iv_bytes;
  orv::WireWriter(iv_bytes).u64be(iv);
  auto out = aes_kw((*key)->value.span(), input, mechanism == mech::kAesKwp, direction == 1, iv_bytes);
  if (!out) return status_only(rc::kInvalidInput);
  const size_t room = c.rlen > kReplyHeaderSize ? c.rlen - kReplyHeaderSize : 0;
  const uint32_t code = out->size() > room ? rc::kResultSize : rc::kOk;
  std::vector<uint8_t> reply = response_header(code, 0, 0, static_cast<uint32_t>(out->size()));
  if (code == rc::kOk) reply.insert(reply.end(), out->begin(), out->end());
  OPENSSL_cleanse(out->data(), out->size());
  return Reply{code, std::move(reply), std::nullopt};
}

// --- 31: public key -----------------------------------------------------------------------------

Reply export_public_key_cmd(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  auto req = read_object_request(st, r);
  if (!req) return status_only(req.error());
  auto o = KeyStore::of(st).use(req->cmd.handle, req->caller);
  if (!o) return status_only(o.error());
  auto key = public_key_export(**o);
  if (!key) return status_only(rc::kKeyTypeInconsistent);
  // The key, then one more byte the client keeps.
  const size_t room = c.rlen > kReplyHeaderSize + 1 ? c.rlen - kReplyHeaderSize - 1 : 0;
  const uint32_t code = key->size() > room ? rc::kResultSize : rc::kOk;
  std::vector<uint8_t> reply = response_header(code, 0, 0, static_cast<uint32_t>(key->size()));
  if (code == rc::kOk) {
    reply.insert(reply.end(), key->begin(), key->end());
    reply.push_back(0);
  }
  return Reply{code, std::move(reply), std::nullopt};
}

}  // namespace

void register_wrap_commands(CommandTable& t) {
  t.add({kExportPublicKey, "export_public_key", fitted<export_public_key_cmd>, true});
  t.add({kWrapKey, "wrap_key", fitted<wrap_key_cmd>, true});
  t.add({kUnwrapKey, "unwrap_key", fitted<unwrap_key_cmd>, true});
  // The host's buffer travels in the clear when it is wrapped: never traced.
  t.add({kHostBuffer, "aes_wrap_unwrap_buffer", fitted<host_buffer_cmd>, true, 0, true});
}

}  // namespace hsm_sim
