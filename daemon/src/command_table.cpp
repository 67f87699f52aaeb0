// The table of every command the client library builds, as the daemon reads it: by message type,
// command type (the request buffer's command class) and opcode; then where the command's keys
// are, who deals with it, whether it names a session, and how it is routed. The message type of
// each command type is the one the library gives it: its packing (vorlin_msg_type_for_command_type,
// what applications send) and, for command types 2 and 15, also the daemon's own build's ('V' and
// 'W'). Read it top to bottom: the layouts first, then the table.
#include "command_table.h"

#include <algorithm>
#include <array>
#include <vector>

#include "orv/bytes.h"
#include "orv/wire.h"
#include "vorlin/vorlin_opcodes.h"

const char* key_role_name(key_role r) {
  switch (r) {
    case key_role::key: return "key";
    case key_role::object: return "object";
    case key_role::base: return "base key";
    case key_role::wrapping: return "wrapping key";
    case key_role::wrapped: return "key to wrap";
    case key_role::unwrapping: return "unwrapping key";
    case key_role::source: return "source key";
    case key_role::destination: return "destination key";
    case key_role::reencryption: return "re-encryption key";
  }
  return "?";
}

const char* context_use_name(context_use c) {
  switch (c) {
    case context_use::none: return "no context";
    case context_use::works_in: return "works in a context";
    case context_use::allocates: return "allocates a context";
    case context_use::frees: return "frees a context";
  }
  return "?";
}

bool layout_out::key(size_t offset, key_role role, uint8_t width) {
  if (k_.count >= kMaxKeyPositions) return false;
  k_.at[k_.count++] = key_position{offset, width, role};
  return true;
}

bool layout_out::uses_buffer_key() const {
  for (int i = 0; i < k_.count; ++i)
    if (k_.at[i].offset == kRequestBufferKeyField) return true;
  return false;
}

namespace {

constexpr uint16_t kDmaBit = 0x80;
constexpr size_t round8(size_t n) { return (n + 7) / 8 * 8; }
uint16_t base_opcode(const command_view& v) { return static_cast<uint16_t>(v.opcode & ~kDmaBit); }

// ---------------------------------------------------------------------------------------------
// Layouts that read the command's own fields. Each finds every key where the server reads it and
// refuses what the server would not read that way.

// AES and triple-DES encryption and decryption in one call: the mode in the first parameter.
// CBC: the IV (16 or 8 bytes), the key, the data; ECB: the key, the data; CCM (AES only): the
// blocks B0 and Ctr0, the key, the AAD and data. The request buffer names the key as well.
bool block_cipher(const command_view& v, layout_out& o) {
  const uint16_t op = base_opcode(v);
  const bool des3 = op == 0x040E || op == 0x050E;
  size_t at = 0;
  switch (v.rb.param1) {
    case 0: at = des3 ? 8 : 16; break;   // CBC
    case 16: at = 0; break;              // ECB
    case 32: if (des3) return false; at = 32; break;  // CCM
    default: return false;
  }
  return v.len >= at + 8 && o.key(at, key_role::key) && o.buffer_key();
}

// AES in counter mode: the counter block, the key, the data.
bool aes_ctr(const command_view& v, layout_out& o) { return v.len >= 24 && o.key(16, key_role::key) && o.buffer_key(); }

// AES-GCM in one call: the AAD length block, the IV field, the key, the AAD (rounded up to 8) and
// the data (decryption: and the tag). The AAD the block declares must lie inside the command.
bool aes_gcm(const command_view& v, layout_out& o) {
  if (v.len < 32) return false;
  const size_t aad = round8(orv::get_be16(v.data));
  return v.len - 32 >= aad && o.key(24, key_role::key) && o.buffer_key();
}

// The initial hash value an HMAC of SHA-384, SHA-512 (64 bytes) or SHA-224 (32) starts from.
size_t hmac_initial_value(uint16_t hash_type) { return hash_type == 4 || hash_type == 5 ? 64 : hash_type == 6 ? 32 : 0; }

// A MAC in one call (HMAC, or AES-CMAC with type 7): a verification first carries the MAC to
// compare (64 bytes; CMAC: its length word and 16 bytes), an HMAC its initial value; then the
// key and the data.
bool mac_once(const command_view& v, layout_out& o) {
  constexpr uint16_t kCmac = 7;
  const bool cmac = v.rb.param2 == kCmac;
  const bool verify = v.rb.param1 == 9 || v.rb.param1 == 11;
  if (!verify && v.rb.param1 != 8 && v.rb.param1 != 10) return false;
  const size_t at = (verify ? (cmac ? 24 : 64) : 0) + (cmac ? 0 : hmac_initial_value(v.rb.param2));
  return v.len >= at + 8 && o.key(at, key_role::key) && o.buffer_key();
}

// RSA on a key: the key first, or after the 8-byte salt length of a salted PSS operation.
bool rsa_key(const command_view& v, layout_out& o) {
  const uint16_t minor = base_opcode(v) >> 8;
  const bool salted = (minor == 0 || minor == 8) && (v.rb.param2 & 3) == 3 && (v.rb.param1 & 0x8000) != 0;
  const size_t at = salted ? 8 : 0;
  return v.len >= at + 8 && o.key(at, key_role::key) && o.buffer_key();
}

// EC point multiplication by a key: x, y, the key and the prime of one length each after an
// 8-byte header.
bool ec_point_mul_key(const command_view& v, layout_out& o) {
  if (v.len < 8 || (v.len - 8) % 3 != 0 || v.len == 8) return false;
  const size_t part = (v.len - 8) / 3;
  return part >= 8 && o.key(2 * part, key_role::key) && o.buffer_key();
}

// ECDSA signature: the 8-byte header, k (the prime length, rounded up to 8), the key, the hash.
bool ecdsa_sign(const command_view& v, layout_out& o) {
  const size_t at = 8 + round8(v.rb.param1 >> 8);
  return v.len >= at + 8 && o.key(at, key_role::key) && o.buffer_key();
}

// ECDSA and EdDSA verification with a key: the header, the signature (two prime lengths), the key.
bool ec_verify_key(const command_view& v, layout_out& o) {
  const size_t at = 8 + 2 * round8(v.rb.param1 >> 8);
  return v.len >= at + 8 && o.key(at, key_role::key) && o.buffer_key();
}

// EdDSA signature: the 8-byte header, the key, the message.
bool eddsa_sign(const command_view& v, layout_out& o) { return v.len >= 16 && o.key(8, key_role::key) && o.buffer_key(); }

// Random bytes (param2 0): no key, no context; the deterministic generator (param2 0x80xx) works
// in a context of the application's.
bool random_bytes(const command_view& v, layout_out& o) {
  if (v.rb.param2 == 0) return true;
  if ((v.rb.param2 & 0x8000) == 0) return false;
  o.context(context_use::works_in);
  return true;
}

// Streams, started in a context of the application's with a key: an HMAC (the initial hash value
// of its type, the key, the data), an AES-CMAC (16 zero bytes, the key), RC4 (the key), AES-GCM
// encryption (the AAD length block, the IV field, the key, the AAD rounded up to 8, the data).
bool hmac_start(const command_view& v, layout_out& o) {
  const size_t at = hmac_initial_value(v.rb.param2);
  o.context(context_use::works_in);
  return v.len >= at + 8 && o.key(at, key_role::key) && o.buffer_key();
}
bool cmac_start(const command_view& v, layout_out& o) {
  o.context(context_use::works_in);
  return v.len >= 24 && o.key(16, key_role::key) && o.buffer_key();
}
bool rc4_start(const command_view& v, layout_out& o) {
  o.context(context_use::works_in);
  return v.len >= 8 && o.key(0, key_role::key) && o.buffer_key();
}
bool gcm_stream_start(const command_view& v, layout_out& o) {
  if (v.len < 32) return false;
  const size_t aad = round8(orv::get_be16(v.data));
  o.context(context_use::works_in);
  return v.len - 32 >= aad && o.key(24, key_role::key) && o.buffer_key();
}

// Decrypt and re-encrypt in one call: the 64-byte parameter block (source side, destination side,
// lengths, and its source, destination and re-encryption keys), then the source IV part and the
// source key, the input (with AAD and tag of an AEAD source), the destination IV part and the
// destination key (and the AAD of an AEAD destination). Every size the block declares must agree
// with the bytes that carry it, and every byte is accounted for. A stream (streamed AES-GCM
// decryption, re-encrypted or not) works in a context of the application's, stage by stage.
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

// A stage of a stream: the block names the stage (source opcode bits 12-15: 1 start, 2 update, 3
// end), a GCM source and the stream's kind (1 decrypted, 2 re-encrypted); a start carries the AAD
// length block, the IV field, the source key and the AAD, every stage its input, the end the tag,
// a re-encrypting start the AAD length block and AAD of the destination, a decrypting stream the
// (empty) destination IV part. The keys of the block count in every stage.
bool reencrypt_stream(const command_view& v, layout_out& o, uint16_t w0, uint16_t src_op, uint16_t src_p1,
                      uint16_t src_tag, uint16_t in_len, uint8_t dst_iv) {
  constexpr size_t kBlock = 64;
  constexpr uint16_t kStart = 0x1000, kUpdate = 0x2000, kEnd = 0x3000;
  const uint16_t stage = src_op & 0xF000;
  if (stage != kStart && stage != kUpdate && stage != kEnd) return false;
  if (w0 != (stage == kStart ? 4 : 1) || side_of(src_op, src_p1).kind != reencrypt_side::gcm) return false;
  const uint16_t kind = orv::get_be16(v.data + 48);
  if (kind != 1 && kind != 2) return false;
  o.context(context_use::works_in);
  if (!o.key(32, key_role::source) || !o.key(40, key_role::destination) || !o.key(56, key_role::reencryption) ||
      !o.buffer_key(key_role::source))
    return false;
  orv::WireReader r(v.data + kBlock, v.len - kBlock);
  const auto aad_block = [&r] {
    uint16_t n = 0;
    return r.u16be(n) && r.skip(6) && r.skip(round8(n));
  };
  if (stage == kStart) {
    uint16_t n = 0;
    if (!r.u16be(n) || !r.skip(6) || !r.skip(16)) return false;
    if (!o.key(kBlock + (v.len - kBlock - r.remaining()), key_role::source) || !r.skip(8) || !r.skip(round8(n)))
      return false;
  }
  if (!r.skip(in_len)) return false;
  if (stage == kEnd && !r.skip(src_tag)) return false;
  if (stage == kStart && kind == 2 && !aad_block()) return false;
  if (kind == 1 && !r.skip(dst_iv)) return false;
  return r.remaining() == 0;
}

bool reencrypt(const command_view& v, layout_out& o) {
  constexpr size_t kBlock = 64;
  if (v.len < kBlock) return false;
  orv::WireReader b(v.data, kBlock);
  uint16_t w0 = 0, w1 = 0, src_op = 0, src_p1 = 0, dst_op = 0, dst_p1 = 0, dst_aad = 0, src_aad = 0, src_tag = 0,
           in_len = 0;
  uint8_t src_iv = 0, dst_iv = 0;
  if (!b.u16be(w0) || !b.u16be(w1) || !b.u8(src_iv) || !b.u8(dst_iv) || !b.u16be(src_op) || !b.u16be(src_p1) ||
      !b.skip(2) || !b.u16be(dst_op) || !b.u16be(dst_p1) || !b.skip(2) || !b.u16be(dst_aad) || !b.skip(2) ||
      !b.u16be(src_aad) || !b.u16be(src_tag) || !b.u16be(in_len))
    return false;
  // A server takes a request for a stage of a stream by the block's second word.
  if (w1 == 1) return reencrypt_stream(v, o, w0, src_op, src_p1, src_tag, in_len, dst_iv);
  if (w0 != 4 || w1 != 4) return false;
  if (!o.key(32, key_role::source) || !o.key(40, key_role::destination) || !o.key(56, key_role::reencryption) ||
      !o.buffer_key(key_role::source))
    return false;
  orv::WireReader r(v.data + kBlock, v.len - kBlock);
  const auto aad_and_iv = [&r](uint16_t declared) {
    uint16_t n = 0;
    return r.u16be(n) && r.skip(6) && round8(n) == declared && r.skip(16);
  };
  const auto key_here = [&](key_role role) { return o.key(kBlock + (v.len - kBlock - r.remaining()), role) && r.skip(8); };
  const reencrypt_side src = side_of(src_op, src_p1), dst = side_of(dst_op, dst_p1);
  bool ok = src.kind != reencrypt_side::none && dst.kind != reencrypt_side::none;
  if (ok && src.kind == reencrypt_side::ccm) ok = r.skip(32);
  if (ok && src.kind == reencrypt_side::gcm) ok = aad_and_iv(src_aad);
  if (ok && (src.kind == reencrypt_side::cbc || src.kind == reencrypt_side::ctr)) ok = r.skip(src_iv);
  ok = ok && key_here(key_role::source);
  const bool src_aead = src.kind == reencrypt_side::gcm || src.kind == reencrypt_side::ccm;
  if (ok && src_aead) ok = r.skip(src_aad) && r.skip(in_len) && r.skip(src_tag);
  if (ok && !src_aead) ok = r.skip(in_len);
  if (ok && dst.kind == reencrypt_side::gcm) ok = aad_and_iv(dst_aad);
  if (ok && dst.kind == reencrypt_side::ccm) ok = r.skip(32);
  if (ok && (dst.kind == reencrypt_side::cbc || dst.kind == reencrypt_side::ctr)) ok = r.skip(dst_iv);
  ok = ok && key_here(key_role::destination);
  if (ok && (dst.kind == reencrypt_side::gcm || dst.kind == reencrypt_side::ccm)) ok = r.skip(dst_aad);
  return ok && r.remaining() == 0;
}

// Key generation and key pairs: no key, unless the first command word asks for the new key to be
// wrapped at once (bit 3), whose parameters the daemon cannot read: that form is refused.
bool key_creation(const command_view& v, layout_out&) {
  constexpr uint32_t kAtomicWrap = 0x8;
  return v.len >= 20 && (orv::get_be32(v.data) & kAtomicWrap) == 0;
}

// Deleting tokens: the token data's key (mode 8) is named in the request buffer as well.
bool token_delete(const command_view& v, layout_out& o) {
  if (v.len < 24) return false;
  return v.rb.key_handle == 0 || o.buffer_key();
}

// The AES key wrap of a host buffer with a key: the key at 24; the request buffer names it.
bool aes_wrap_buffer(const command_view& v, layout_out& o) {
  return v.len >= 32 && o.key(24, key_role::key) && (v.rb.key_handle == 0 || o.buffer_key());
}

// ---------------------------------------------------------------------------------------------
// Rows. Fixed layouts: a command of at least `min` bytes with handles at fixed offsets.

constexpr command_layout nothing{};
constexpr command_layout at_least(uint16_t min) { return command_layout{nullptr, min, 0, {}, false}; }
constexpr command_layout parsed(layout_parser p) { return command_layout{p, 0, 0, {}, false}; }
constexpr command_layout one_key(uint16_t at, key_role role, uint16_t min, bool buffer = false, uint8_t width = 8) {
  return command_layout{nullptr, min, 1, {{at, width, role}}, buffer};
}
constexpr command_layout two_keys(uint16_t a, key_role ra, uint16_t b, key_role rb, uint16_t min, bool buffer = false) {
  return command_layout{nullptr, min, 2, {{a, 8, ra}, {b, 8, rb}}, buffer};
}
// A command that works in a context of the application's and names no key.
constexpr command_layout in_context{nullptr, 0, 0, {}, false, context_use::works_in};
// Context allocation (the key of the request buffer kept in the new context, a base context in its
// context field) and release.
constexpr command_layout allocation{nullptr, 0, 0, {}, true, context_use::allocates};
constexpr command_layout release{nullptr, 0, 0, {}, false, context_use::frees};
// The 32-byte object command: session header, a reserved word, the object's handle.
constexpr command_layout object_command(uint16_t min = 32) { return one_key(24, key_role::object, min, true); }
// The EAP-FAST commands: the key's 4-byte handle at 28 of the 48-byte command block, repeated in
// the request buffer, and the context the command works in.
constexpr command_layout eap_fast{nullptr, 48, 1, {{28, 4, key_role::key}}, true, context_use::works_in};

using H = command_handling;
using R = command_route;
constexpr bool yes = true, no = false;
constexpr uint8_t V = 'V', W = 'W', X = 'X', Y = 'Y', Q = 'q', S = 's', Rr = 'r';

// clang-format off
constexpr command_row kRows[] = {
// --- Applications, sessions, login: the daemon's own (message type 'V', command type 0) ---------
//  type class opcode                            dma  name                                 handling     session route         layout
  {V, 0, QD_APP_INITIALIZE,                      no,  "initialise application",            H::daemon,   no,  R::balanced,  nothing},
  {V, 0, QD_APP_FINALIZE,                        no,  "finalise application",              H::daemon,   no,  R::balanced,  nothing},
  {V, 0, QD_OPEN_SESSION,                        no,  "open session",                      H::daemon,   no,  R::balanced,  nothing},
  {V, 0, QD_CLOSE_ALL_SESSIONS,                  no,  "close all sessions",                H::daemon,   no,  R::balanced,  nothing},
  {V, 0, QD_CLOSE_SESSION,                       no,  "close session",                     H::daemon,   no,  R::balanced,  nothing},
  {V, 0, QD_GET_SESSION_INFO,                    no,  "session information",               H::daemon,   no,  R::balanced,  nothing},
  {V, 0, QD_LOGIN,                               no,  "log in",                            H::daemon,   no,  R::preferred, nothing},
  {V, 0, QD_LOGOUT,                              no,  "log out",                           H::daemon,   no,  R::preferred, nothing},
  {V, 0, QD_GET_VERSION,                         no,  "firmware version",                  H::daemon,   no,  R::balanced,  nothing},
  {V, 0, QD_SEND_VERSION,                        no,  "client version report",             H::daemon,   no,  R::balanced,  nothing},
// Sessions of the daemon's channel are its own: these name, make or vouch for them.
  {V, 0, QD_ENCRYPT_SESSION,                     no,  "encrypted session",                 H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_OPEN_SESSION_V2,                     no,  "open session (2)",                  H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_GET_SERVER_PARAMS,                   no,  "encrypted session parameters",      H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_ENCRYPT_SESSION_V2,                  no,  "encrypted session (2)",             H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_AUTHORIZE_SESSION,                   no,  "authorise session",                 H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_CLOSE_PARTITION_SESSIONS,            no,  "close partition sessions",          H::refuse,   no,  R::balanced,  nothing},
// --- Users -----------------------------------------------------------------------------------------
  {V, 0, QD_CREATE_USER,                         no,  "create user",                       H::refuse,   no,  R::balanced,  nothing},
  {V, 0, 4 /* create officer */,                  no,  "create crypto officer",             H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_CHANGE_PSWD,                         no,  "change password",                   H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_DELETE_USER,                         no,  "delete user",                       H::refuse,   no,  R::balanced,  nothing},
  {V, 0, 252 /* create appliance user */,         no,  "create appliance user",             H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_LIST_USERS,                          no,  "list users",                        H::forward,  yes, R::preferred, at_least(20)},
  {V, 0, QD_GET_LOGIN_FAILURE_CNT,               no,  "login failure count",               H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_SET_USER_ATTR,                       no,  "set user attributes",               H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_GET_USER_INFO,                       no,  "user information",                  H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_UNLOCK_USER,                         no,  "unlock user",                       H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_ALWAYS_AUTHORIZE_USER,               no,  "authorise a user for a key",        H::refuse,   no,  R::balanced,  nothing},  // in a context
  {V, 0, QD_REGISTER_AUTH_PUB_KEY,               no,  "register authentication key",       H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_LIST_AUTH_PUB_KEYS,                  no,  "list authentication keys",          H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_SET_AUTH_PUB_KEY,                    no,  "set authentication key",            H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_GET_CHALLENGE_CO,                    no,  "officer challenge",                 H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_UNLOCK_CO,                           no,  "unlock officer",                    H::forward,  yes, R::balanced,  at_least(20)},
// --- Keys: creation (run on every server) ----------------------------------------------------------
  {V, 0, QD_CREATE_OBJECT,                       no,  "create object",                     H::cluster,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_GENERATE_KEY,                        no,  "generate key",                      H::cluster,  yes, R::balanced,  parsed(key_creation)},
  {V, 0, QD_GENERATE_KEY_PAIR,                   no,  "generate key pair",                 H::cluster,  yes, R::balanced,  parsed(key_creation)},
  {V, 0, QD_GENERATE_PBE_KEY,                    no,  "password-based key",                H::cluster,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_DERIVE_KEY,                          no,  "derive key",                        H::cluster,  yes, R::balanced,  one_key(24, key_role::base, 32, yes)},
  {V, 0, QD_UNWRAP_KEY2,                         no,  "unwrap key",                        H::cluster,  yes, R::balanced,  one_key(24, key_role::unwrapping, 32, yes)},
  {V, 0, QD_INSERT_MASKED_OBJECT,                no,  "insert masked object",              H::cluster,  yes, R::balanced,  object_command(36)},
  {V, 0, QD_INSERT_MASKED_OBJECT_USER,           no,  "insert masked object with users",   H::cluster,  yes, R::balanced,  object_command(36)},
  {V, 0, QD_SPLIT_SECRET_KEY,                    no,  "split secret key",                  H::forward,  yes, R::balanced,  one_key(28, key_role::base, 36, yes)},
  {V, 0, QD_GEN_KEY_ENC_KEY,                     no,  "key-encryption key",                H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_GEN_PSWD_ENC_KEY,                    no,  "password-encryption key",           H::refuse,   no,  R::balanced,  nothing},
// --- Keys: objects ----------------------------------------------------------------------------------
  {V, 0, QD_GET_OBJECT_INFO,                     no,  "object information",                H::forward,  yes, R::balanced,  object_command()},
  {V, 0, QD_DESTROY_OBJECT,                      no,  "destroy object",                    H::destroy,  yes, R::balanced,  object_command()},
  {V, 0, QD_TOMBSTONE_OBJECT,                    no,  "tombstone object",                  H::cluster,  yes, R::balanced,  object_command()},
  {V, 0, QD_DELETE_TOMBSTONED_OBJECT,            no,  "delete tombstoned object",          H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_SHARE_OBJECT,                        no,  "share object",                      H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_GET_ATTRIBUTE_VALUE,                 no,  "attribute value",                   H::forward,  yes, R::balanced,  object_command()},
  {V, 0, QD_GET_ATTRIBUTE_SIZE,                  no,  "attribute size",                    H::forward,  yes, R::balanced,  object_command()},
  {V, 0, QD_GET_ALL_ATTRIBUTE_SIZE,              no,  "all attribute sizes",               H::forward,  yes, R::balanced,  object_command()},
  {V, 0, QD_GET_ALL_ATTRIBUTE_VALUE,             no,  "all attribute values",              H::forward,  yes, R::balanced,  object_command()},
  {V, 0, QD_MODIFY_OBJECT,                       no,  "modify object",                     H::cluster,  yes, R::balanced,  object_command()},
  {V, 0, QD_MODIFY_KEY_OWNER,                    no,  "change key owner",                  H::forward,  yes, R::balanced,  object_command()},
  {V, 0, QD_EXPORT_PUB_KEY,                      no,  "export public key",                 H::forward,  yes, R::balanced,  object_command()},
  {V, 0, QD_EXTRACT_MASKED_OBJECT,               no,  "extract masked object",             H::forward,  yes, R::balanced,  object_command()},
  {V, 0, QD_EXTRACT_MASKED_OBJECT_USER,          no,  "extract masked object with users",  H::forward,  yes, R::balanced,  object_command()},
  {V, 0, QD_GET_PARTN_SINGLE_KEYHANDLE_HASH,     no,  "handle hash of one object",         H::forward,  yes, R::balanced,  object_command()},
  {V, 0, QD_ADMIN_GET_PARTN_KEYHANDLES_HASH,     no,  "handle hash of the partition",      H::forward,  yes, R::balanced,  at_least(20)},
// --- Keys: searches (run on every server) ------------------------------------------------------------
  {V, 0, QD_FIND_OBJECTS,                        no,  "find objects",                      H::forward,  yes, R::preferred, at_least(20)},
  {V, 0, QD_FIND_OBJECTS_FROM_INDEX,             no,  "find objects from index",           H::cluster,  yes, R::preferred, at_least(20)},
  {V, 0, QD_FIND_OBJECTS_USING_COUNT,            no,  "find objects by count",             H::cluster,  yes, R::preferred, at_least(20)},
  {V, 0, QD_FIND_ALL_OBJECTS_USING_COUNT,        no,  "find all objects by count",         H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_FIND_ALL_OBJECTS_IN_RANGE,           no,  "find all objects in range",         H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_FIND_ALL_OBJECTS,                    no,  "find all objects",                  H::refuse,   no,  R::balanced,  nothing},
// --- Keys: wrapping ----------------------------------------------------------------------------------
  {V, 0, QD_WRAP_KEY2,                           no,  "wrap key",                          H::forward,  yes, R::one_node,  two_keys(24, key_role::wrapping, 32, key_role::wrapped, 40, yes)},
  {V, 0, QD_NIST_AES_WRAP_UNWRAP2,               no,  "AES key wrap of a buffer",          H::forward,  yes, R::balanced,  parsed(aes_wrap_buffer)},
  {V, 0, QD_ECC_DH,                              no,  "ECDH into a context",               H::refuse,   no,  R::balanced,  nothing},
// The generic signature commands work in HSM contexts.
  {V, 0, QD_SIGN,                                no,  "sign",                              H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_VERIFY,                              no,  "verify",                            H::refuse,   no,  R::balanced,  nothing},
// --- Quorum tokens (run on every server) ---------------------------------------------------------------
  {V, 0, QD_GET_TOKEN,                           no,  "get token",                         H::cluster,  yes, R::preferred, one_key(32, key_role::key, 104, yes)},
  {V, 0, QD_APPROVE_TOKEN,                       no,  "approve token",                     H::cluster,  yes, R::balanced,  at_least(112)},
  {V, 0, QD_LIST_TOKENS,                         no,  "list tokens",                       H::cluster,  yes, R::preferred, at_least(24)},
  {V, 0, QD_DELETE_TOKEN,                        no,  "delete token",                      H::cluster,  yes, R::preferred, parsed(token_delete)},
  {V, 0, QD_TOKEN_TIMEOUT,                       no,  "token time-out",                    H::forward,  yes, R::balanced,  at_least(28)},
// --- Backup, restore, cloning and key-backup keys ---------------------------------------------------
  {V, 0, QD_BACKUP_KEY,                          no,  "back up key",                       H::forward,  yes, R::balanced,  object_command()},
  {V, 0, QD_BACKUP_OBJECT,                       no,  "back up objects",                   H::forward,  yes, R::balanced,  at_least(20)},
// A restore names its object inside the sealed backup, where the daemon cannot read it.
  {V, 0, QD_RESTORE_KEY,                         no,  "restore key",                       H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_RESTORE_OBJECT,                      no,  "restore objects",                   H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_BACKUP_BEGIN,                        no,  "backup begin",                      H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_BACKUP_HSM_CONFIG,                   no,  "back up HSM configuration",         H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_BACKUP_USERS,                        no,  "back up users",                     H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_BACKUP_HSM_USERS,                    no,  "back up HSM users",                 H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_BACKUP_END,                          no,  "backup end",                        H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_BACKUP_HSM_END,                      no,  "HSM backup end",                    H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_RESTORE_BEGIN,                       no,  "restore begin",                     H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_RESTORE_CONFIG,                      no,  "restore configuration",             H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_RESTORE_USERS,                       no,  "restore users",                     H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_RESTORE_END,                         no,  "restore end",                       H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_RESTORE_HSM_END,                     no,  "HSM restore end",                   H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_RESTORE_HSM_USERS,                   no,  "restore HSM users",                 H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_RESTORE_HSM_CONFIG,                  no,  "restore HSM configuration",         H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_CLONE_SOURCE_INIT,                   no,  "clone: source start",               H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_CLONE_TARGET_INIT,                   no,  "clone: target start",               H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_CLONE_SOURCE_STAGE1,                 no,  "clone: source stage",               H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_CLONE_TARGET_STAGE1,                 no,  "clone: target stage",               H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_WRAP_KBK,                            no,  "wrap key-backup key",               H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_UNWRAP_KBK,                          no,  "unwrap key-backup key",             H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_STORE_KBK_SHARE,                     no,  "store key-backup key share",        H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_SET_KBK_PRIMARY,                     no,  "primary key-backup key",            H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_GET_KBK_SLOT_INFO,                   no,  "key-backup key slots",              H::forward,  yes, R::balanced,  at_least(20)},
// --- The HSM and its partitions -------------------------------------------------------------------
  {V, 0, QD_ZEROIZE,                             no,  "zeroise",                           H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_INIT_TOKEN,                          no,  "initialise HSM",                    H::refuse,   no,  R::balanced,  nothing},
  {V, 0, QD_VENDOR_ZEROIZE,                      no,  "vendor zeroise",                    H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_INIT_DONE,                           no,  "initialisation done",               H::forward,  no,  R::balanced,  nothing},
  {V, 0, QD_SHUTDOWN,                            no,  "shut down",                         H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_INVOKE_FIPS,                         no,  "FIPS self-test",                    H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_SET_HSM_CONFIG,                      no,  "set HSM configuration",             H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_SET_POLICY,                          no,  "set policy",                        H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_GET_POLICY_SET,                      no,  "policies",                          H::forward,  no,  R::balanced,  nothing},
  {V, 0, QD_SLAVE_CONFIG,                        no,  "secondary configuration",           H::forward,  no,  R::balanced,  nothing},
  {V, 0, QD_GET_M_VALUE,                         no,  "get M value",                       H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_SET_M_VALUE,                         no,  "set M value",                       H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_SET_CFG_PREGEN_CACHE_SZ,             no,  "set pre-generation cache",          H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_GET_CFG_PREGEN_CACHE_SZ,             no,  "pre-generation cache size",         H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_GET_CFG_PREGEN_CACHE_VAL,            no,  "pre-generation cache value",        H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_GET_RSA_CACHE_SIZE,                  no,  "RSA cache size",                    H::forward,  no,  R::balanced,  nothing},
  {V, 0, QD_GET_HSM_LABEL,                       no,  "HSM label",                         H::forward,  no,  R::balanced,  nothing},
  {V, 0, QD_TOKEN_INFO,                          no,  "HSM information",                   H::forward,  no,  R::preferred, nothing},
  {V, 0, QD_PARTITION_INFO,                      no,  "partition information",             H::forward,  yes, R::preferred, at_least(36)},
  {V, 0, QD_CREATE_PARTITION,                    no,  "create partition",                  H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_DELETE_PARTITION,                    no,  "delete partition",                  H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_RESIZE_PARTITION,                    no,  "resize partition",                  H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_ALL_PARTITION_INFO,                  no,  "all partitions",                    H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_GET_PARTITION_COUNT,                 no,  "partition count",                   H::forward,  no,  R::balanced,  nothing},
  {V, 0, QD_PARTN_STORAGE_UPDATE,                no,  "partition data update",             H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_PARTN_STORAGE_GET,                   no,  "partition data",                    H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_PARTN_STORAGE_DELETE,                no,  "partition data delete",             H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, 47 /* set node id */,                    no,  "set node id",                       H::forward,  yes, R::balanced,  at_least(20)},
// --- Firmware, secure-machine applications, logs and diagnostics -------------------------------------
  {V, 0, QD_FW_UPDATE_BEGIN,                     no,  "firmware update begin",             H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_FW_UPDATE,                           no,  "firmware update chunk",             H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_FW_UPDATE_END,                       no,  "firmware update end",               H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_STORE_FW_SIGNING_KEY,                no,  "firmware signing key",              H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_ALLOW_FW_UPDATE,                     no,  "allow firmware update",             H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_SMAPP_UPDATE_BEGIN,                  no,  "application update begin",          H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_SMAPP_UPDATE,                        no,  "application update chunk",          H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_SMAPP_UPDATE_END,                    no,  "application update end",            H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_SMAPP_DELETE,                        no,  "application delete",                H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_SM_IMAGE_DELETE,                     no,  "application image delete",          H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_GET_CORE_DUMP,                       no,  "core dump",                         H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_DELETE_CORE_DUMP,                    no,  "delete core dump",                  H::forward,  no,  R::balanced,  nothing},
  {V, 0, QD_GET_BOOT_DATA,                       no,  "boot data",                         H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_GET_HSM_DIAG_INFO,                   no,  "diagnostic information",            H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_FINALIZE_LOGS,                       no,  "finalise logs",                     H::forward,  yes, R::balanced,  at_least(20)},
// The audit log as the tool build reads it (command type 0).
  {V, 0, QD_PARTN_GET_AUDIT_LOGS,                no,  "audit log records (tools)",         H::forward,  yes, R::balanced,  at_least(20)},
  {V, 0, QD_PARTN_GET_AUDIT_SIGN,                no,  "audit log signature (tools)",       H::forward,  yes, R::balanced,  at_least(20)},
// EAP-FAST works in an HSM context of the application's with one key, a 4-byte handle at 28 of
// its 48-byte command block that the request buffer's key field repeats.
  {V, 0, QD_EAP_FAST_PAC_HS,                     no,  "EAP-FAST PAC handshake",            H::forward,  yes, R::balanced,  eap_fast},
  {V, 0, QD_EAP_FAST_EXPORT_SKS,                 no,  "EAP-FAST session keys",             H::forward,  yes, R::balanced,  eap_fast},
// SHA-3 and SHAKE on host data: a management-numbered command without a session header.
  {V, 0, 277,                                    no,  "SHA-3",                             H::forward,  no,  R::balanced,  at_least(4)},
// --- Symmetric cryptography on keys (message type 'W', command type 4) -------------------------------
  {W, 4, 0x060E,                                 yes, "AES encryption",                    H::forward,  no,  R::balanced,  parsed(block_cipher)},
  {W, 4, 0x070E,                                 yes, "AES decryption",                    H::forward,  no,  R::balanced,  parsed(block_cipher)},
  {W, 4, 0x040E,                                 yes, "triple-DES encryption",             H::forward,  no,  R::balanced,  parsed(block_cipher)},
  {W, 4, 0x050E,                                 yes, "triple-DES decryption",             H::forward,  no,  R::balanced,  parsed(block_cipher)},
  {W, 4, 0x0018,                                 no,  "AES-CTR encryption",                H::forward,  no,  R::balanced,  parsed(aes_ctr)},
  {W, 4, 0x0118,                                 no,  "AES-CTR decryption",                H::forward,  no,  R::balanced,  parsed(aes_ctr)},
  {W, 4, 0x080E,                                 yes, "AES-GCM encryption",                H::forward,  no,  R::balanced,  parsed(aes_gcm)},
  {W, 4, 0x090E,                                 yes, "AES-GCM decryption",                H::forward,  no,  R::balanced,  parsed(aes_gcm)},
  {W, 4, 0x0607,                                 yes, "MAC in one call",                   H::forward,  no,  R::balanced,  parsed(mac_once)},
// Streams, started with a key in a context of the application's.
  {W, 4, 0x180E,                                 yes, "AES-GCM stream start",              H::forward,  no,  R::balanced,  parsed(gcm_stream_start)},
  {W, 4, 0x0207,                                 yes, "HMAC start",                        H::forward,  no,  R::balanced,  parsed(hmac_start)},
  {W, 4, 0x0270,                                 yes, "AES-CMAC start",                    H::forward,  no,  R::balanced,  parsed(cmac_start)},
  {W, 4, 0x0070,                                 yes, "AES-CMAC update",                   H::forward,  no,  R::balanced,  in_context},
  {W, 4, 0x0470,                                 yes, "AES-CMAC finish",                   H::forward,  no,  R::balanced,  in_context},
  {W, 4, 0x0901,                                 no,  "RC4 start",                         H::forward,  no,  R::balanced,  parsed(rc4_start)},
// --- Public-key cryptography on keys (command type 4) ------------------------------------------------
//  RSA: minor 0 OAEP/PSS (and raw), 1 and 2 padding removal, 3 and 4 padding, 8 OAEP/PSS with
//  CRT; major 4 for moduli up to 128 bytes, 2 up to 512 (OAEP/PSS always as 4).
  {W, 4, 0x0004,                                 yes, "RSA OAEP/PSS",                      H::forward,  no,  R::balanced,  parsed(rsa_key)},
  {W, 4, 0x0104,                                 yes, "RSA, padding removed",              H::forward,  no,  R::balanced,  parsed(rsa_key)},
  {W, 4, 0x0204,                                 yes, "RSA CRT, padding removed",          H::forward,  no,  R::balanced,  parsed(rsa_key)},
  {W, 4, 0x0304,                                 yes, "RSA, padded",                       H::forward,  no,  R::balanced,  parsed(rsa_key)},
  {W, 4, 0x0404,                                 yes, "RSA CRT, padded",                   H::forward,  no,  R::balanced,  parsed(rsa_key)},
  {W, 4, 0x0804,                                 yes, "RSA CRT OAEP/PSS",                  H::forward,  no,  R::balanced,  parsed(rsa_key)},
  {W, 4, 0x0102,                                 yes, "RSA, padding removed (large)",      H::forward,  no,  R::balanced,  parsed(rsa_key)},
  {W, 4, 0x0202,                                 yes, "RSA CRT, padding removed (large)",  H::forward,  no,  R::balanced,  parsed(rsa_key)},
  {W, 4, 0x0302,                                 yes, "RSA, padded (large)",               H::forward,  no,  R::balanced,  parsed(rsa_key)},
  {W, 4, 0x0402,                                 yes, "RSA CRT, padded (large)",           H::forward,  no,  R::balanced,  parsed(rsa_key)},
//  EC on a key: point multiplication (the curve families in bits 10-11), ECDSA, EdDSA.
  {W, 4, 0x201E,                                 yes, "EC point multiplication by a key",  H::forward,  no,  R::balanced,  parsed(ec_point_mul_key)},
  {W, 4, 0x241E,                                 yes, "EC point multiplication by a key (x only)", H::forward, no, R::balanced, parsed(ec_point_mul_key)},
  {W, 4, 0x281E,                                 yes, "EC point multiplication by a key (Edwards)", H::forward, no, R::balanced, parsed(ec_point_mul_key)},
  {W, 4, 0x601E,                                 yes, "ECDSA signature",                   H::forward,  no,  R::balanced,  parsed(ecdsa_sign)},
  {W, 4, 0x701E,                                 yes, "ECDSA verification with a key",     H::forward,  no,  R::balanced,  parsed(ec_verify_key)},
  {W, 4, 0x681E,                                 yes, "EdDSA signature",                   H::forward,  no,  R::balanced,  parsed(eddsa_sign)},
  {W, 4, 0x781E,                                 yes, "EdDSA verification with a key",     H::forward,  no,  R::balanced,  parsed(ec_verify_key)},
// --- Host values and streams (command type 1): no keys -----------------------------------------------
  {W, 1, 0x0606,                                 yes, "hash",                              H::forward,  no,  R::balanced,  nothing},
  {W, 1, 0x0101,                                 yes, "random bytes",                      H::forward,  no,  R::balanced,  parsed(random_bytes)},
// Parts of streams, in a context of the application's.
  {W, 1, 0x0206,                                 yes, "hash start",                        H::forward,  no,  R::balanced,  in_context},
  {W, 1, 0x0006,                                 yes, "hash update",                       H::forward,  no,  R::balanced,  in_context},
  {W, 1, 0x0406,                                 yes, "hash finish",                       H::forward,  no,  R::balanced,  in_context},
  {W, 1, 0x0007,                                 yes, "HMAC update",                       H::forward,  no,  R::balanced,  in_context},
  {W, 1, 0x0407,                                 yes, "HMAC finish",                       H::forward,  no,  R::balanced,  in_context},
  {W, 1, 0x000E,                                 yes, "RC4",                               H::forward,  no,  R::balanced,  in_context},
  {W, 1, 0x200E,                                 yes, "RC4 update",                        H::forward,  no,  R::balanced,  in_context},
  {W, 1, 0x280E,                                 yes, "AES-GCM stream update",             H::forward,  no,  R::balanced,  in_context},
  {W, 1, 0x380E,                                 yes, "AES-GCM stream end",                H::forward,  no,  R::balanced,  in_context},
  {W, 1, 0x001E,                                 yes, "EC point addition",                 H::forward,  no,  R::balanced,  nothing},
  {W, 1, 0x101E,                                 yes, "EC point doubling",                 H::forward,  no,  R::balanced,  nothing},
  {W, 1, 0x201E,                                 yes, "EC point multiplication",           H::forward,  no,  R::balanced,  nothing},
  {W, 1, 0x241E,                                 yes, "EC point multiplication (x only)",  H::forward,  no,  R::balanced,  nothing},
  {W, 1, 0x281E,                                 yes, "EC point multiplication (Edwards)", H::forward,  no,  R::balanced,  nothing},
  {W, 1, 0x701E,                                 yes, "ECDSA verification",                H::forward,  no,  R::balanced,  nothing},
  {W, 1, 0x781E,                                 yes, "EdDSA verification",                H::forward,  no,  R::balanced,  nothing},
  {W, 1, 0x0004,                                 yes, "modular exponentiation",            H::forward,  no,  R::balanced,  nothing},
  {W, 1, 0x0804,                                 yes, "modular exponentiation, CRT",       H::forward,  no,  R::balanced,  nothing},
  {W, 1, 0x0002,                                 yes, "modular exponentiation (large)",    H::forward,  no,  R::balanced,  nothing},
  {W, 1, 0x0802,                                 yes, "modular exponentiation, CRT (large)", H::forward, no, R::balanced,  nothing},
// --- Contexts (message type 'Y', command type 2; 'V' as the daemon's own build sends them) ------------
// An application's contexts are the daemon's to track (the daemon's one application on a server
// holds every local process's): allocated and freed in 'Y', the library's form, only. In the 'V'
// form allocation is management command 1 to the daemon, which it never passes on. A secret made
// in a context for the TLS offload serves only the offload's own commands, which the daemon does
// not pass on (they address their context by offsets inside it).
  {Y, 2, QD_ALLOC_SSL_CTX,                       no,  "allocate context",                  H::forward,  no,  R::balanced,  allocation},
  {Y, 2, QD_FREE_SSL_CTX,                        no,  "free context",                      H::forward,  no,  R::balanced,  release},
  {Y, 2, 4,                                      no,  "pre-master secret into a context",  H::refuse,   no,  R::balanced,  nothing},
  {Y, 2, 5,                                      no,  "FIPS random bytes",                 H::forward,  no,  R::balanced,  nothing},
  {V, 2, QD_ALLOC_SSL_CTX,                       yes, "allocate context ('V')",            H::refuse,   no,  R::balanced,  nothing},
  {V, 2, QD_FREE_SSL_CTX,                        yes, "free context ('V')",                H::refuse,   no,  R::balanced,  nothing},
  {V, 2, 4,                                      no,  "pre-master secret into a context ('V')", H::refuse, no, R::balanced,  nothing},
  {V, 2, 5,                                      no,  "FIPS random bytes ('V')",           H::forward,  no,  R::balanced,  nothing},
// RSA decryption into a context (command type 7): the offload's pre-master secret.
  {W, 7, 0x0104,                                 yes, "RSA into a context",                H::refuse,   no,  R::balanced,  nothing},
  {W, 7, 0x0204,                                 yes, "RSA CRT into a context",            H::refuse,   no,  R::balanced,  nothing},
  {W, 7, 0x0004,                                 yes, "RSA OAEP into a context",           H::refuse,   no,  R::balanced,  nothing},
  {W, 7, 0x0804,                                 yes, "RSA CRT OAEP into a context",       H::refuse,   no,  R::balanced,  nothing},
  {W, 7, 0x0102,                                 yes, "RSA into a context (large)",        H::refuse,   no,  R::balanced,  nothing},
  {W, 7, 0x0202,                                 yes, "RSA CRT into a context (large)",    H::refuse,   no,  R::balanced,  nothing},
// The TLS offload's own commands (command types 3 and 1): their context is the one a pre-master
// secret was made in, addressed by offsets inside it, and their opcodes carry the suite's flags.
  {W, 3, 0x2003,                                 yes, "TLS offload: RSA key exchange",        H::refuse,   no,  R::balanced,  nothing},
  {W, 3, 0x2005,                                 yes, "TLS offload: RSA key exchange",        H::refuse,   no,  R::balanced,  nothing},
  {W, 3, 0x6003,                                 yes, "TLS offload: RSA key exchange",        H::refuse,   no,  R::balanced,  nothing},
  {W, 3, 0x6005,                                 yes, "TLS offload: RSA key exchange",        H::refuse,   no,  R::balanced,  nothing},
  {W, 3, 0x0003,                                 yes, "TLS offload: RSA verification",        H::refuse,   no,  R::balanced,  nothing},
  {W, 3, 0x0005,                                 yes, "TLS offload: RSA verification",        H::refuse,   no,  R::balanced,  nothing},
  {W, 3, 0x4003,                                 yes, "TLS offload: RSA verification",        H::refuse,   no,  R::balanced,  nothing},
  {W, 3, 0x4005,                                 yes, "TLS offload: RSA verification",        H::refuse,   no,  R::balanced,  nothing},
  {W, 3, 0x2015,                                 yes, "TLS offload: ECDH",                    H::refuse,   no,  R::balanced,  nothing},
  {W, 3, 0x2815,                                 yes, "TLS offload: ECDH",                    H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x200A,                                 yes, "TLS offload: other key exchange",      H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x300A,                                 yes, "TLS offload: other key exchange",      H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x600A,                                 yes, "TLS offload: other key exchange",      H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x700A,                                 yes, "TLS offload: other key exchange",      H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x000A,                                 yes, "TLS offload: other verification",      H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x100A,                                 yes, "TLS offload: other verification",      H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x400A,                                 yes, "TLS offload: other verification",      H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x500A,                                 yes, "TLS offload: other verification",      H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x000B,                                 yes, "TLS offload: finished messages",       H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x000C,                                 yes, "TLS offload: resumption",              H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x400C,                                 yes, "TLS offload: resumption",              H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x000D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x100D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x200D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x300D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x400D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x500D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x600D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x700D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x800D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0x900D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0xA00D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0xB00D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0xC00D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0xD00D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0xE00D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
  {W, 1, 0xF00D,                                 yes, "TLS offload: records",                 H::refuse,   no,  R::balanced,  nothing},
// --- Audit logs (command type 7) and diagnostics (8) ---------------------------------------------------
  {W, 7, QD_PARTN_GET_AUDIT_DETAILS,             no,  "audit log details",                 H::forward,  no,  R::balanced,  at_least(20)},
  {W, 7, QD_PARTN_GET_AUDIT_LOGS,                no,  "audit log records",                 H::forward,  no,  R::balanced,  at_least(20)},
  {W, 7, QD_PARTN_GET_AUDIT_SIGN,                no,  "audit log signature",               H::forward,  no,  R::balanced,  at_least(20)},
  {W, 7, QD_PARTN_ACK_AUDIT_SIGN,                no,  "audit log acknowledgement",         H::forward,  no,  R::balanced,  at_least(20)},
  // Statistics carry a 36-byte query; a diagnostic dump block carries no command at all.
  {W, 8, 0,                                      no,  "statistics and dumps",              H::forward,  no,  R::balanced,  nothing},
// --- Certificate authentication and key exchange (message type 'X', command type 9) -------------------
  {X, 9, 0,                                      no,  "peer certificate verification",     H::forward,  no,  R::balanced,  nothing},
  {X, 9, 1,                                      no,  "secure boot",                       H::forward,  no,  R::balanced,  nothing},
  {X, 9, 2,                                      no,  "certificate store",                 H::forward,  no,  R::balanced,  nothing},
  {X, 9, 3,                                      no,  "certificate request",               H::forward,  no,  R::balanced,  nothing},
  {X, 9, 4,                                      no,  "get certificate",                   H::forward,  no,  R::balanced,  nothing},
  {X, 9, 5,                                      no,  "source random",                     H::forward,  no,  R::balanced,  nothing},
  {X, 9, 6,                                      no,  "certificate validation",            H::forward,  no,  R::balanced,  nothing},
  {X, 9, 7,                                      no,  "key exchange: source",              H::forward,  no,  R::balanced,  nothing},
  {X, 9, 8,                                      no,  "key exchange: target",              H::forward,  no,  R::balanced,  nothing},
// --- Decrypt and re-encrypt (message type 'q', command type 15; 'W' as the daemon's own build sends it) -
  {Q, 15, 0x0101,                                no,  "decrypt and re-encrypt",            H::forward,  no,  R::balanced,  parsed(reencrypt)},
  {W, 15, 0x0101,                                no,  "decrypt and re-encrypt ('W')",      H::forward,  no,  R::balanced,  parsed(reencrypt)},
// --- End-to-end records an application submits (command type 0xEEE0) ----------------------------------
  {W, 0xEEE0, 0x300D,                            no,  "end-to-end record",                 H::forward,  no,  R::balanced,  at_least(16)},
// --- Partition information through another command type (0xFEFF), which no server knows ---------------
  {W, 0xFEFF, 0,                                 no,  "partition information (local)",     H::refuse,   no,  R::balanced,  nothing},
};
// clang-format on

// ---------------------------------------------------------------------------------------------
// Lookup: the rows by (message type, command type, opcode), the DMA forms beside their rows.

uint64_t key_of(uint8_t msg_type, uint16_t command_type, uint16_t opcode) {
  return uint64_t{msg_type} << 32 | uint64_t{command_type} << 16 | opcode;
}

struct index_entry {
  uint64_t key;
  const command_row* row;
};

const std::vector<index_entry>& index() {
  static const std::vector<index_entry> idx = [] {
    std::vector<index_entry> v;
    for (const command_row& r : kRows) {
      v.push_back({key_of(r.msg_type, r.command_type, r.opcode), &r});
      if (r.dma) v.push_back({key_of(r.msg_type, r.command_type, static_cast<uint16_t>(r.opcode | kDmaBit)), &r});
    }
    std::sort(v.begin(), v.end(), [](const index_entry& a, const index_entry& b) { return a.key < b.key; });
    return v;
  }();
  return idx;
}

}  // namespace

std::span<const command_row> command_rows() { return kRows; }

namespace {

constexpr const char* kSessionRows[] = {"encrypted session", "open session (2)", "encrypted session parameters",
                                        "encrypted session (2)", "authorise session", "close partition sessions"};
constexpr const char* kUserRows[] = {"create user", "create crypto officer", "change password", "delete user",
                                     "create appliance user"};
constexpr const char* kAuthoriseRows[] = {"authorise a user for a key"};
constexpr const char* kProtectionKeyRows[] = {"key-encryption key", "password-encryption key"};
constexpr const char* kSharingRows[] = {"delete tombstoned object", "share object"};
constexpr const char* kFindAllRows[] = {"find all objects"};
constexpr const char* kContextSignRows[] = {"sign", "verify", "ECDH into a context"};
constexpr const char* kRestoreRows[] = {"restore key", "restore objects"};
constexpr const char* kHsmRows[] = {"zeroise", "initialise HSM"};
constexpr const char* kTlsRows[] = {"pre-master secret into a context", "allocate context ('V')", "free context ('V')",
                                    "pre-master secret into a context ('V')", "RSA into a context",
                                    "RSA CRT into a context", "RSA OAEP into a context", "RSA CRT OAEP into a context",
                                    "RSA into a context (large)", "RSA CRT into a context (large)",
                                    "TLS offload: RSA key exchange", "TLS offload: RSA verification",
                                    "TLS offload: ECDH", "TLS offload: other key exchange",
                                    "TLS offload: other verification", "TLS offload: finished messages",
                                    "TLS offload: resumption", "TLS offload: records"};
constexpr const char* kPartitionRows[] = {"partition information (local)"};

constexpr refused_family kRefused[] = {
    {"session-level commands", "the daemon's channel to each server has sessions of its own, which these would name, "
     "make or vouch for; the daemon gives every application sessions of its own instead", kSessionRows},
    {"user management", "users are managed on each server with brennmoor_mgmt_util: through the daemon they would act "
     "with its one login for every local process", kUserRows},
    {"authorise-user", "the meaning of its two 64-bit values, sent in the request's key and context fields, is the "
     "HSM's: the daemon cannot tell whose key or context they name", kAuthoriseRows},
    {"key-encryption and password-encryption keys", "the daemon's key creation on every server does not make these two "
     "kinds", kProtectionKeyRows},
    {"sharing objects and removing tombstones", "they change who may use an object, or remove the tombstones the daemon "
     "keeps for every local process", kSharingRows},
    {"find all objects", "it lists every object of the partition, the session keys of every local process included",
     kFindAllRows},
    {"generic sign, verify and ECDH into a context", "they work in HSM contexts by layouts the daemon does not read",
     kContextSignRows},
    {"restore", "a restore names its object inside the sealed backup, where the daemon cannot read it", kRestoreRows},
    {"HSM-level commands", "zeroising or initialising acts on the whole HSM, for every local process: done with "
     "brennmoor_mgmt_util", kHsmRows},
    {"TLS offload", "its commands address their context by offsets inside it, which the daemon does not track",
     kTlsRows},
    {"partition information as command type 0xFEFF", "no server knows that command type; the daemon answers partition "
     "information in the management form", kPartitionRows},
    {"key generation with the atomic-wrap flag", "the parameters of the wrap that follows are not read by the daemon",
     {}, "key generation and key pairs with bit 3 of the first command word"},
};

}  // namespace

std::span<const refused_family> refused_families() { return kRefused; }

const command_row* find_command(uint8_t msg_type, uint16_t command_type, uint16_t opcode) {
  const std::vector<index_entry>& idx = index();
  const uint64_t k = key_of(msg_type, command_type, opcode);
  auto it = std::lower_bound(idx.begin(), idx.end(), k, [](const index_entry& e, uint64_t key) { return e.key < key; });
  return it != idx.end() && it->key == k ? it->row : nullptr;
}

uint8_t server_message_type(uint8_t msg_type) { return msg_type == 'q' ? 'W' : msg_type; }

uint16_t body_command_type(const uint8_t* body, size_t body_len) {
  return body_len >= HSM_REQUEST_BUFFER_SIZE ? static_cast<uint16_t>(body[12] | body[13] << 8) : 0;
}

bool request_sizes_consistent(const uint8_t* body, size_t body_len) {
  if (body == nullptr || body_len < HSM_REQUEST_BUFFER_SIZE) return false;
  orv::WireReader r(body, body_len);
  uint8_t dma = 0, incnt = 0, outcnt = 0;
  uint16_t dlen = 0;
  if (!r.u8(dma) || !r.u8(incnt) || !r.u8(outcnt) || !r.skip(5) || !r.u16le(dlen) || !r.skip(30)) return false;
  if (incnt > 32 || outcnt > 32) return false;
  uint64_t in_total = 0;
  for (unsigned i = 0; i < static_cast<unsigned>(incnt) + outcnt; ++i) {
    uint8_t inout = 0, pad = 0;
    uint16_t used = 0, size = 0;
    if (!r.u8(inout) || !r.u8(pad) || !r.u16le(used) || !r.u16le(size)) return false;
    if (inout != (i < incnt ? 0 : 1)) return false;
    if (i < incnt) in_total += size;
  }
  return r.remaining() == in_total && dlen == in_total;
}

plan_status plan_request(const qyv_msg_fixed& h, const uint8_t* body, size_t body_len, request_plan* out) {
  *out = request_plan{};
  if (body == nullptr || body_len < HSM_REQUEST_BUFFER_SIZE) return plan_status::no_request_buffer;
  {
    orv::WireReader r(body, HSM_REQUEST_BUFFER_SIZE);
    hsm_request_buffer& b = out->rb;
    if (!r.u8(b.dma_mode) || !r.u8(b.incnt) || !r.u8(b.outcnt) || !r.u8(b.attest) || !r.u16le(b.param1) ||
        !r.u16le(b.param2) || !r.u16le(b.dlen) || !r.u16le(b.rlen) || !r.u16le(b.command_type) || !r.u16le(b.pad) ||
        !r.u32le(b.queue_id) || !r.u32le(b.timeout) || !r.u64le(b.ctx_ptr) || !r.u64le(b.key_handle))
      return plan_status::no_request_buffer;
  }
  const command_row* row = find_command(h.msg_type, out->rb.command_type, h.opcode);
  out->row = row;
  if (row == nullptr) return plan_status::not_in_table;
  if (row->handling == command_handling::refuse) return plan_status::refused;
  if (!request_sizes_consistent(body, body_len)) return plan_status::malformed;
  out->command_at = HSM_REQUEST_BUFFER_SIZE + HSM_REQ_DATA_SIZE * (size_t{out->rb.incnt} + out->rb.outcnt);
  // The command is what the server receives: the first dlen input bytes (all of them, as the sizes
  // agree).
  const uint8_t* cmd = body + out->command_at;
  const size_t len = out->rb.dlen;
  if (len > body_len - out->command_at) return plan_status::malformed;
  const command_layout& l = row->layout;
  layout_out o(out->keys);
  if (l.parse != nullptr) {
    const command_view v{out->rb, h.opcode, cmd, len};
    if (!l.parse(v, o)) return plan_status::malformed;
  } else {
    if (len < l.min) return plan_status::malformed;
    for (uint8_t i = 0; i < l.nkeys; ++i)
      if (!o.key(l.keys[i].offset, l.keys[i].role, l.keys[i].width)) return plan_status::malformed;
    if (l.buffer_key && out->rb.key_handle != 0 && !o.buffer_key(l.nkeys != 0 ? l.keys[0].role : key_role::key))
      return plan_status::malformed;
    o.context(l.ctx);
  }
  // The context field likewise: where the command names no context it must be empty; where it
  // works in or frees one, it names one.
  out->ctx = o.context();
  out->ctx_handle = out->rb.ctx_ptr;
  if (out->ctx == context_use::none && out->ctx_handle != 0) return plan_status::malformed;
  if ((out->ctx == context_use::works_in || out->ctx == context_use::frees) && out->ctx_handle == 0)
    return plan_status::malformed;
  // The request buffer's key field is a key only where the layout says so; anywhere else it must
  // be empty, for the daemon cannot know what a server would make of it.
  if (out->rb.key_handle != 0 && !o.uses_buffer_key()) return plan_status::malformed;
  // A command that names its session must have room for it.
  if (row->session && len < 16) return plan_status::malformed;
  command_keys& k = out->keys;
  bool in_command = false;
  for (int i = 0; i < k.count; ++i) {
    const key_position& p = k.at[i];
    if (p.offset == kRequestBufferKeyField) {
      k.handle[i] = out->rb.key_handle;
      continue;
    }
    if (p.offset > len || len - p.offset < p.width) return plan_status::malformed;
    k.handle[i] = p.width == 8 ? orv::get_be64(cmd + p.offset) : orv::get_be32(cmd + p.offset);
    in_command = true;
  }
  // A row that reads its keys in the command: the server never sees the request buffer's key
  // field, so it is judged nowhere and may only name one of the keys the command names. It names
  // the object by the bits a command carries (the library puts the whole handle there, with the
  // bits above them that only the client side reads, and the number alone in the command).
  if (in_command) {
    constexpr uint64_t kObjectBits = 0x7FFFFFFu;
    int n = 0;
    bool repeated = out->rb.key_handle == 0;
    for (int i = 0; i < k.count; ++i) {
      if (k.at[i].offset == kRequestBufferKeyField) continue;
      repeated = repeated || ((k.handle[i] ^ out->rb.key_handle) & kObjectBits) == 0;
      k.at[n] = k.at[i];
      k.handle[n] = k.handle[i];
      ++n;
    }
    k.count = n;
    out->key_field_unread = !repeated;
  }
  return plan_status::ok;
}
