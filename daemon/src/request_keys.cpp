#include "request_keys.h"

#include "orv/bytes.h"
#include "orv/wire.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/wire.hpp"

namespace {

// Where a key sits in the command data (after the request buffer and the descriptors).
struct key_at {
  size_t offset;
  size_t width;  // 8, or 4 for the commands that carry a 32-bit handle
};

struct layout {
  key_at keys[5];
  int count = 0;
  bool malformed = false;
  void add(size_t offset, size_t width = 8) {
    if (count < 5) keys[count++] = {offset, width};
  }
};

// Command classes of the request buffer's command type with numberings of their own; every other
// command type names a command of the management numbering, whatever the message type.
constexpr uint16_t kClassStream = 1;      // stream parts, hashes, random numbers, host-value EC
constexpr uint16_t kClassContext = 2;     // contexts (a key named in the request buffer), random
constexpr uint16_t kClassCrypto = 4;      // keyed one-call commands, stream starts, RSA and EC on keys
constexpr uint16_t kClassPkContext = 7;   // RSA results kept in a context, audit logs
constexpr uint16_t kClassDiagnostics = 8; // statistics and dumps
constexpr uint16_t kClassCertAuth = 9;    // certificate authentication
constexpr uint16_t kClassReencrypt = 15;  // decrypt and encrypt again
constexpr uint16_t kClassRecordOffload = 0xEEE0;  // end-to-end records submitted by an application
constexpr uint16_t kDmaBit = 0x80;

constexpr size_t round8(size_t n) { return (n + 7) / 8 * 8; }

// Management commands: the object command family names its object after the session header and
// a reserved word; the others as their commands lay them out.
void management(uint16_t opcode, layout& l) {
  switch (opcode) {
    case QD_GET_OBJECT_INFO: case QD_DESTROY_OBJECT: case QD_SHARE_OBJECT: case QD_GET_ATTRIBUTE_VALUE:
    case QD_GET_ATTRIBUTE_SIZE: case QD_MODIFY_OBJECT: case QD_EXPORT_PUB_KEY: case QD_GET_ALL_ATTRIBUTE_SIZE:
    case QD_GET_ALL_ATTRIBUTE_VALUE: case QD_TOMBSTONE_OBJECT: case QD_DELETE_TOMBSTONED_OBJECT:
    case QD_EXTRACT_MASKED_OBJECT: case QD_EXTRACT_MASKED_OBJECT_USER: case QD_MODIFY_KEY_OWNER:
    case QD_DERIVE_KEY: case QD_NIST_AES_WRAP_UNWRAP2: case QD_GET_PARTN_SINGLE_KEYHANDLE_HASH:
      l.add(24);
      break;
    case QD_SPLIT_SECRET_KEY:
      l.add(28);
      break;
    case QD_WRAP_KEY2:  // the wrapping key, then the key to wrap
      l.add(24);
      l.add(32);
      break;
    case QD_UNWRAP_KEY2:  // the unwrapping key
      l.add(24);
      break;
    case QD_SIGN: case QD_VERIFY: case QD_GET_TOKEN:
      l.add(32);
      break;
    case QD_ECC_DH:
      l.add(28, 4);
      break;
    default:
      break;
  }
}

// HMAC of SHA-384 and SHA-512 (and SHA-224) starts from the initial value it is given.
size_t hmac_initial_value_size(uint16_t hash_type) { return hash_type == 4 || hash_type == 5 ? 64 : hash_type == 6 ? 32 : 0; }

void crypto(const hsm_request_buffer& rb, uint16_t opcode, size_t len, layout& l) {
  const uint16_t op = static_cast<uint16_t>(opcode & ~kDmaBit);
  switch (op) {
    case 0x060E: case 0x070E: case 0x040E: case 0x050E: {  // AES and triple-DES: CBC, ECB, CCM
      const bool des3 = op == 0x040E || op == 0x050E;
      if (rb.param1 == 0) l.add(des3 ? 8 : 16);       // CBC: the IV first
      else if (rb.param1 == 16) l.add(0);             // ECB
      else if (rb.param1 == 32 && !des3) l.add(32);   // CCM: B0 and the first counter block first
      else l.malformed = true;
      return;
    }
    case 0x0018: case 0x0118:  // AES-CTR: the counter block first
    case 0x0270:               // CMAC start: 16 zero bytes first
      l.add(16);
      return;
    case 0x080E: case 0x090E: case 0x180E:  // AES-GCM and its stream start: AAD length block, IV field
      l.add(24);
      return;
    case 0x0901:  // RC4 start
      l.add(0);
      return;
    case 0x0207:  // HMAC start
      l.add(hmac_initial_value_size(rb.param2));
      return;
    case 0x0607: {  // MAC in one call: the expected MAC first when verifying
      constexpr uint16_t kCmac = 7;
      const bool cmac = rb.param2 == kCmac;
      const bool verify = rb.param1 == 9 || rb.param1 == 11;
      l.add((verify ? (cmac ? 24 : 64) : 0) + (cmac ? 0 : hmac_initial_value_size(rb.param2)));
      return;
    }
    case 0x201E: case 0x241E: case 0x281E:  // EC point multiplication by a key: x, y, key, prime
      if (len < 8 || (len - 8) % 3 != 0) {
        l.malformed = true;
        return;
      }
      l.add(2 * ((len - 8) / 3));
      return;
    case 0x601E:  // ECDSA signature: header, k, key
      l.add(8 + round8(rb.param1 >> 8));
      return;
    case 0x701E: case 0x781E:  // ECDSA and EdDSA verification with a key: header, signature, key
      l.add(8 + 2 * round8(rb.param1 >> 8));
      return;
    case 0x681E:  // EdDSA signature: header, key
      l.add(8);
      return;
    default:
      break;
  }
  // RSA: major 2 or 4, minor 0-4 or 8; a salted PSS operation carries its salt length first.
  const uint16_t major = op & 0xFF, minor = op >> 8;
  if ((major == 2 || major == 4) && (minor <= 4 || minor == 8)) {
    const bool salted = (minor == 0 || minor == 8) && (rb.param2 & 3) == 3 && (rb.param1 & 0x8000) != 0;
    l.add(salted ? 8 : 0);
  }
}

// Decrypt and re-encrypt: the keys of its 64-byte parameter block (source, destination,
// re-encryption), and those the inputs after it carry: in one call the source key after the
// source IV part and the destination key after the destination IV part; at a stream's start the
// source key after the AAD length block and the IV field. The inputs are read as the server reads
// them: a size the block declares must agree with the bytes that carry it, and every byte is
// accounted for.
struct reencrypt_side {
  enum kind_t { cbc, ecb, ctr, gcm, ccm, none } kind = none;
};

reencrypt_side side_of(uint16_t opcode, uint16_t p1) {
  reencrypt_side s;
  switch (opcode & 0x0F7F) {
    case 0x040E: case 0x050E:  // triple-DES
      s.kind = p1 == 0 ? reencrypt_side::cbc : p1 == 16 ? reencrypt_side::ecb : reencrypt_side::none;
      break;
    case 0x060E: case 0x070E:  // AES
      s.kind = p1 == 0    ? reencrypt_side::cbc
               : p1 == 16 ? reencrypt_side::ecb
               : p1 == 32 ? reencrypt_side::ccm
                          : reencrypt_side::none;
      break;
    case 0x080E: case 0x090E:
      s.kind = reencrypt_side::gcm;
      break;
    case 0x0018: case 0x0118:
      s.kind = reencrypt_side::ctr;
      break;
    default:
      break;
  }
  return s;
}

void reencrypt(const uint8_t* cmd, size_t len, layout& l) {
  constexpr size_t kBlock = 64;
  if (len < kBlock) {
    l.malformed = true;
    return;
  }
  orv::WireReader b(cmd, kBlock);
  uint16_t w1 = 0, src_op = 0, src_p1 = 0, dst_op = 0, dst_p1 = 0, dst_aad = 0, src_aad = 0, src_tag = 0, in_len = 0;
  uint8_t src_iv = 0, dst_iv = 0;
  if (!b.skip(2) || !b.u16be(w1) || !b.u8(src_iv) || !b.u8(dst_iv) || !b.u16be(src_op) || !b.u16be(src_p1) ||
      !b.skip(2) || !b.u16be(dst_op) || !b.u16be(dst_p1) || !b.skip(2) || !b.u16be(dst_aad) || !b.skip(2) ||
      !b.u16be(src_aad) || !b.u16be(src_tag) || !b.u16be(in_len)) {
    l.malformed = true;
    return;
  }
  l.add(32);  // source key
  l.add(40);  // destination key
  l.add(56);  // re-encryption key
  orv::WireReader r(cmd + kBlock, len - kBlock);
  // An AAD length block (its length, rounded up to 8, as the block declares it) and the IV field.
  const auto aad_and_iv = [&r](uint16_t declared) {
    uint16_t n = 0;
    return r.u16be(n) && r.skip(6) && round8(n) == declared && r.skip(16);
  };
  const auto key_here = [&] {
    l.add(kBlock + (len - kBlock - r.remaining()));
    return r.skip(8);
  };
  if (w1 == 1) {  // a stage of a stream: the source key comes at its start only
    if ((src_op & 0xF000) == 0x1000 && (!aad_and_iv(src_aad) || !key_here())) l.malformed = true;
    return;
  }
  const reencrypt_side src = side_of(src_op, src_p1), dst = side_of(dst_op, dst_p1);
  bool ok = src.kind != reencrypt_side::none && dst.kind != reencrypt_side::none;
  if (ok && src.kind == reencrypt_side::ccm) ok = r.skip(32);
  if (ok && src.kind == reencrypt_side::gcm) ok = aad_and_iv(src_aad);
  if (ok && (src.kind == reencrypt_side::cbc || src.kind == reencrypt_side::ctr)) ok = r.skip(src_iv);
  ok = ok && key_here();
  const bool src_aead = src.kind == reencrypt_side::gcm || src.kind == reencrypt_side::ccm;
  if (ok && src_aead) ok = r.skip(src_aad) && r.skip(in_len) && r.skip(src_tag);
  if (ok && !src_aead) ok = r.skip(in_len);
  if (ok && dst.kind == reencrypt_side::gcm) ok = aad_and_iv(dst_aad);
  if (ok && dst.kind == reencrypt_side::ccm) ok = r.skip(32);
  if (ok && (dst.kind == reencrypt_side::cbc || dst.kind == reencrypt_side::ctr)) ok = r.skip(dst_iv);
  ok = ok && key_here();
  if (ok && (dst.kind == reencrypt_side::gcm || dst.kind == reencrypt_side::ccm)) ok = r.skip(dst_aad);
  if (!ok || r.remaining() != 0) l.malformed = true;
}

}  // namespace

bool has_own_numbering(uint16_t command_type) {
  switch (command_type) {
    case kClassStream: case kClassContext: case kClassCrypto: case kClassPkContext: case kClassDiagnostics:
    case kClassCertAuth: case kClassReencrypt: case kClassRecordOffload:
      return true;
    default:
      return false;
  }
}

bool travels_in(uint16_t command_type, uint8_t msg_type) {
  if (!has_own_numbering(command_type)) return msg_type == 'V';
  switch (command_type) {
    case kClassContext:
      return msg_type == 'Y' || msg_type == 'V';
    case kClassCertAuth:
      return msg_type == 'X';
    default:
      return msg_type == 'W';
  }
}

request_keys_result find_request_keys(const qyv_msg_fixed& h, const uint8_t* body, size_t body_len,
                                      request_keys* out) {
  out->count = 0;
  if (body_len < HSM_REQUEST_BUFFER_SIZE) return request_keys_result::malformed;
  hsm_request_buffer rb{};
  {
    orv::WireReader r(body, body_len);
    if (!vorlin::wire::read(r, rb)) return request_keys_result::malformed;
  }
  if (rb.incnt > 32 || rb.outcnt > 32) return request_keys_result::malformed;
  const size_t at = HSM_REQUEST_BUFFER_SIZE + HSM_REQ_DATA_SIZE * (size_t{rb.incnt} + rb.outcnt);
  if (at > body_len) return request_keys_result::malformed;
  const uint8_t* cmd = body + at;
  const size_t len = body_len - at;

  layout l;
  switch (rb.command_type) {
    case kClassCrypto:
      crypto(rb, h.opcode, len, l);
      break;
    case kClassPkContext:
      l.add(0);  // the RSA key, first
      break;
    case kClassReencrypt:
      reencrypt(cmd, len, l);
      break;
    default:
      if (!has_own_numbering(rb.command_type)) management(h.opcode, l);
      break;
  }
  if (l.malformed) return request_keys_result::malformed;

  auto add = [out](uint64_t k) {
    if (k == 0) return;
    for (int i = 0; i < out->count; ++i)
      if (out->handle[i] == k) return;
    if (out->count < 4) out->handle[out->count++] = k;
  };
  for (int i = 0; i < l.count; ++i) {
    const key_at& k = l.keys[i];
    if (k.offset > len || len - k.offset < k.width) return request_keys_result::malformed;
    add(k.width == 8 ? orv::get_be64(cmd + k.offset) : orv::get_be32(cmd + k.offset));
  }
  add(rb.key_handle);
  return request_keys_result::found;
}
