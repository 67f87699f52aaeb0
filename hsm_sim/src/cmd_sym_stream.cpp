// Streamed AES-GCM encryption (0x180E start in class 4, 0x280E update and 0x380E end in class 1)
// and decrypt-and-re-encrypt (class 15, 0x0101): in one call from its 64-byte parameter block,
// or as the stages of a stream through a context (source AES-GCM, destination plain or AES-GCM).
// Sides the node does not take (CCM) are answered with RET_INVALID_CRYPTO_MECHANISM.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>

#include "hsm_sim/codes.h"
#include "key_attrs.h"
#include "orv/wire.h"
#include "sym_engine.h"

namespace hsm_sim::sym {
namespace {

using keys::kKeyAes;
using keys::kKeyDes3;

constexpr uint16_t kGcmStart = 0x180E, kGcmUpdate = 0x280E, kGcmEnd = 0x380E, kReencrypt = 0x0101;
constexpr uint16_t kStageStart = 0x1000, kStageUpdate = 0x2000, kStageEnd = 0x3000;

size_t round_up(size_t n, size_t m) { return (n + m - 1) / m * m; }

// A GCM context of either direction: key and IV set, AAD given.
CipherCtx gcm_ctx(bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                  std::span<const uint8_t> aad) {
  // The order is fixed by OpenSSL: the cipher is chosen first without a key, then the IV length is
  // set, and only then are key and IV given, because a 16-byte IV would otherwise be read at the
  // default length of 12. AAD is passed with a null output before any data. A null result means
  // that some step failed.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), aes_cipher("gcm", key.size()), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), encrypt) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return nullptr;
  }
  return ctx;
}

// Runs one piece of data through a GCM context. GCM works as a stream cipher, so each call returns
// exactly as many bytes as it gets, and a different count is a failure. Empty input succeeds
// without calling OpenSSL.
bool update(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  out.assign(in.size(), 0);
  int n = 0;
  return in.empty() || (EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                        static_cast<size_t>(n) == in.size());
}

// Encryption: the tag; decryption: whether `tag` matches.
bool finish(EVP_CIPHER_CTX* ctx, bool encrypt, std::vector<uint8_t>& tag) {
  // Ends a GCM message. For decryption the expected tag must be set before the final call, which
  // then fails on a mismatch; for encryption the tag exists only after it. GCM has no last block,
  // so nothing is written to none. The context cannot process more data afterwards.
  uint8_t none[16];
  int n = 0;
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
    return false;
  }
  if (EVP_CipherFinal_ex(ctx, none, &n) != 1) return false;
  if (!encrypt) return true;
  tag.assign(16, 0);
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
}

// ---- Streamed GCM encryption ----

struct GcmStream : ContextStream {
  CipherCtx ctx;
};

Reply gcm_stream(NodeState& st, const Command& c, const Origin&) {
  const uint16_t op = static_cast<uint16_t>(c.opcode & ~kDmaBit);
  // The low 15 bits are the data length, and the top bit says that the caller supplies the IV:
  // 0x8040 at a start means 64 bytes and a given IV.
  const size_t L = c.param1 & 0x7FFF;
  orv::WireReader r(c.data);
  uint16_t aad_len = 0;
  uint64_t handle = 0;
  std::span<const uint8_t> iv_field, aad, input;
  if (op == kGcmStart) {
    // Only a start has this prefix. The AAD is padded to a multiple of 8 on the wire, so 13 bytes
    // occupy 16, and the span is then cut back to 13 to keep the padding out of the
    // authentication.
    if (!r.u16be(aad_len) || !r.skip(6) || !r.bytes(16, iv_field) || !r.u64be(handle) ||
        !r.bytes(round_up(aad_len, 8), aad)) {
      return fail(rc::kInvalidInput);
    }
    aad = aad.first(aad_len);
  }
  if (!r.bytes(L, input)) return fail(rc::kInvalidInput);
  // A start returns the 16-byte IV field in front of the data and an end the 16-byte tag after it;
  // an update returns data alone.
  const size_t reply = L + (op == kGcmUpdate ? 0 : 16);
  if (reply > c.rlen) return fail(rc::kResultSize);
  auto app = app_of(st, c.sess_handle);
  if (!app) return fail(app.error());
  auto ctx = ContextStore::of(st).get(*app, c.ctx);
  if (!ctx) return fail(ctx.error());
  std::shared_ptr<keys::SecretBytes> key;
  std::vector<uint8_t> iv(16, 0);
  const size_t iv_len = (c.param2 & 0x4000) ? 16 : 12;
  if (op == kGcmStart) {
    auto k = use_key(st, c.sess_handle, handle, keys::attr::kEncrypt, {kKeyAes});
    if (!k) return fail(k.error());
    key = k->value;
    // The field is copied whole even when only its first 12 bytes serve as IV. Otherwise a random
    // IV is made, and with a 12-byte IV the last 4 bytes remain zero. The start reply returns all
    // 16 bytes, which is how the client learns a generated IV.
    if (c.param1 & 0x8000) {
      std::copy(iv_field.begin(), iv_field.end(), iv.begin());
    } else if (RAND_bytes(iv.data(), static_cast<int>(iv_len)) != 1) {
      return fail(rc::kFunctionFailed);
    }
  }
  std::vector<uint8_t> in(input.begin(), input.end()), a(aad.begin(), aad.end());
  // A start stores the new stream and then goes through the same update step as the other stages,
  // so its data is encrypted at once. The context is held by shared pointer and locked for the
  // whole step, which keeps the stages of one stream from overlapping.
  return later([ctx = *ctx, op, key, iv, iv_len, in, a]() {
    std::lock_guard g(ctx->mu);
    if (op == kGcmStart) {
      auto s = std::make_unique<GcmStream>();
      s->ctx = gcm_ctx(true, key->span(), std::span(iv).first(iv_len), a);
      if (!s->ctx) return fail(rc::kFunctionFailed);
      ctx->stream = std::move(s);
    }
    GcmStream* s = ctx->as<GcmStream>();
    if (s == nullptr) return fail(kNotInitialized);
    std::vector<uint8_t> out;
    if (!update(s->ctx.get(), in, out)) return fail(rc::kFunctionFailed);
    if (op == kGcmStart) out.insert(out.begin(), iv.begin(), iv.end());
    if (op == kGcmEnd) {
      std::vector<uint8_t> tag;
      const bool done = finish(s->ctx.get(), true, tag);
      ctx->stream.reset();
      if (!done) return fail(rc::kFunctionFailed);
      out.insert(out.end(), tag.begin(), tag.end());
    }
    return ok(std::move(out));
  });
}

// ---- Decrypt and re-encrypt ----

// One side as the parameter block names it.
struct SideSpec {
  enum Kind { kCbc, kEcb, kCtr, kGcm, kCcm, kNone } kind = kNone;
  bool des3 = false;
  size_t block() const { return des3 ? 8 : 16; }
};
SideSpec side_of(uint16_t opcode, uint16_t p1) {
  // Removes the stage bits and bit 0x0080, so the stream opcode 0x180E becomes 0x080E and selects
  // AES-GCM like the opcode without a stage. p1 picks the mode for the block cipher opcodes; for
  // GCM and counter mode it is not looked at.
  const uint16_t op = static_cast<uint16_t>(opcode & 0x0F7F);
  SideSpec s;
  switch (op) {
    case 0x040E: case 0x050E:
      s.des3 = true;
      s.kind = p1 == 0 ? SideSpec::kCbc : p1 == 16 ? SideSpec::kEcb : SideSpec::kNone;
      break;
    case 0x060E: case 0x070E:
      s.kind = p1 == 0 ? SideSpec::kCbc : p1 == 16 ? SideSpec::kEcb : p1 == 32 ? SideSpec::kCcm : SideSpec::kNone;
      break;
    case 0x080E: case 0x090E:
      s.kind = SideSpec::kGcm;
      break;
    case 0x0018: case 0x0118:
      s.kind = SideSpec::kCtr;
      break;
    default:
      break;
  }
  return s;
}

// Callers must have ruled out GCM, CCM and kNone, because for AES everything but CBC and ECB ends
// up as counter mode here.
const EVP_CIPHER* plain_cipher(const SideSpec& s, size_t key_len) {
  if (s.des3) return s.kind == SideSpec::kCbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
  return aes_cipher(s.kind == SideSpec::kCbc ? "cbc" : s.kind == SideSpec::kEcb ? "ecb" : "ctr", key_len);
}

struct Block {
  uint16_t w0 = 0, w1 = 0;
  // These are the lengths of the IV fields in bytes, not the IVs, which follow after the block.
  uint8_t src_iv = 0, dst_iv = 0;
  uint16_t src_op = 0, src_p1 = 0, src_p2 = 0, dst_op = 0, dst_p1 = 0, dst_p2 = 0;
  uint16_t dst_aad = 0, dst_tag = 0, src_aad = 0, src_tag = 0, len = 0;
  uint64_t src_key = 0, dst_key = 0;
  uint16_t stream_kind = 0;
  uint64_t reenc_key = 0;
};
// Reads the fields in wire order, 64 bytes in all: 6 up to dst_iv, 12 for the six opcode and
// parameter words, 10 for the lengths, 4 skipped, 16 for the two keys, 8 for stream_kind and its
// padding, 8 for reenc_key. A changed width shifts everything read after it.
bool read_block(orv::WireReader& r, Block& b) {
  return r.u16be(b.w0) && r.u16be(b.w1) && r.u8(b.src_iv) && r.u8(b.dst_iv) && r.u16be(b.src_op) &&
         r.u16be(b.src_p1) && r.u16be(b.src_p2) && r.u16be(b.dst_op) && r.u16be(b.dst_p1) && r.u16be(b.dst_p2) &&
         r.u16be(b.dst_aad) && r.u16be(b.dst_tag) && r.u16be(b.src_aad) && r.u16be(b.src_tag) && r.u16be(b.len) &&
         r.skip(4) && r.u64be(b.src_key) && r.u64be(b.dst_key) && r.u16be(b.stream_kind) && r.skip(6) &&
         r.u64be(b.reenc_key);
}

// Reads an AAD length block and returns the AAD from the padded field that follows (later).
bool read_aad_len(orv::WireReader& r, uint16_t& n) { return r.u16be(n) && r.skip(6); }

struct ReencryptStream : ContextStream {
  CipherCtx src;
  CipherCtx dst;  // null: plain output
};

std::span<const uint8_t> first(std::span<const uint8_t> s, size_t n) { return s.first(std::min(n, s.size())); }

// Handles one stage of a streamed decryption, with r already past the block. A start creates the
// source cipher and, for stream_kind 2, the destination cipher; an update only passes data
// through; an end also checks the source tag and removes the stream. stream_kind 1 returns the
// plaintext, 2 encrypts it again under a second key.
Reply reencrypt_stream(NodeState& st, const Command& c, const Block& b, orv::WireReader& r) {
  const uint16_t stage = b.src_op & 0xF000;
  const SideSpec src = side_of(b.src_op, b.src_p1);
  if (src.kind != SideSpec::kGcm || (b.stream_kind != 1 && b.stream_kind != 2)) {
    return fail(rc::kInvalidCryptoMechanism);
  }
  const bool reenc = b.stream_kind == 2;
  uint16_t src_aad_len = 0, dst_aad_len = 0;
  uint64_t src_handle = 0;
  std::span<const uint8_t> src_iv, src_aad, input, tag, dst_aad;
  if (stage == kStageStart) {
    if (!read_aad_len(r, src_aad_len) || !r.bytes(16, src_iv) || !r.u64be(src_handle) ||
        !r.bytes(round_up(src_aad_len, 8), src_aad)) {
      return fail(rc::kInvalidInput);
    }
  }
  if (!r.bytes(b.len, input)) return fail(rc::kInvalidInput);
  if (stage == kStageEnd && !r.bytes(b.src_tag, tag)) return fail(rc::kInvalidInput);
  if (stage == kStageStart && reenc) {
    if (!read_aad_len(r, dst_aad_len) || !r.bytes(round_up(dst_aad_len, 8), dst_aad)) return fail(rc::kInvalidInput);
  }
  if (stage != kStageStart && stage != kStageUpdate && stage != kStageEnd) return fail(rc::kInvalidInput);
  // The reply: [IV (16) at a re-encrypting start] . output [. tag (16) at a re-encrypting end],
  // the rest of the requested length (the final result buffers) zeros.
  const size_t out_len = (stage == kStageEnd && !reenc) ? round_up(b.len, 16) : b.len;
  const size_t need = out_len + ((stage == kStageStart || stage == kStageEnd) && reenc ? 16 : 0);
  if (need > c.rlen) return fail(rc::kResultSize);
  auto app = app_of(st, c.sess_handle);
  if (!app) return fail(app.error());
  auto ctx = ContextStore::of(st).get(*app, c.ctx);
  if (!ctx) return fail(ctx.error());
  std::shared_ptr<keys::SecretBytes> skey, dkey;
  std::vector<uint8_t> dst_iv(12, 0);
  if (stage == kStageStart) {
    // The handle sent with the start wins over the one in the block, which serves when the first
    // is 0. The destination key below follows the same rule with reenc_key and dst_key.
    auto k = use_key(st, c.sess_handle, src_handle ? src_handle : b.src_key, keys::attr::kDecrypt, {kKeyAes});
    if (!k) return fail(k.error());
    skey = k->value;
    if (reenc) {
      auto d = use_key(st, c.sess_handle, b.reenc_key ? b.reenc_key : b.dst_key, keys::attr::kEncrypt, {kKeyAes});
      if (!d) return fail(d.error());
      dkey = d->value;
      if (RAND_bytes(dst_iv.data(), static_cast<int>(dst_iv.size())) != 1) return fail(rc::kFunctionFailed);
    }
  }
  const size_t src_iv_len = (b.src_p2 & 0x4000) ? 16 : 12;
  std::vector<uint8_t> siv(src_iv.begin(), src_iv.end()), saad(src_aad.begin(), src_aad.end()),
      daad(dst_aad.begin(), dst_aad.end()), in(input.begin(), input.end()), t(tag.begin(), tag.end());
  saad.resize(src_aad_len);
  daad.resize(dst_aad_len);
  const uint32_t rlen = c.rlen;
  return later([ctx = *ctx, stage, reenc, skey, dkey, siv, saad, daad, in, t, dst_iv, src_iv_len, out_len, rlen]() mutable {
    std::lock_guard g(ctx->mu);
    if (stage == kStageStart) {
      auto s = std::make_unique<ReencryptStream>();
      s->src = gcm_ctx(false, skey->span(), std::span<const uint8_t>(siv).first(src_iv_len), saad);
      if (!s->src) return fail(rc::kFunctionFailed);
      if (reenc) {
        s->dst = gcm_ctx(true, dkey->span(), dst_iv, daad);
        if (!s->dst) return fail(rc::kFunctionFailed);
      }
      ctx->stream = std::move(s);
    }
    ReencryptStream* s = ctx->as<ReencryptStream>();
    // The presence of dst records what the start chose, so a later stage that names the other
    // stream_kind is refused before any data passes through the ciphers.
    if (s == nullptr || (s->dst != nullptr) != reenc) return fail(kNotInitialized);
    std::vector<uint8_t> plain, out;
    Wipe w{plain};
    if (!update(s->src.get(), in, plain)) return fail(rc::kFunctionFailed);
    // The tag covers the whole message, so it can be checked only at the end. On a mismatch the
    // last piece of plaintext is withheld and the stream is removed.
    if (stage == kStageEnd && !finish(s->src.get(), false, t)) {
      ctx->stream.reset();
      return fail(kTagMismatch);
    }
    if (reenc) {
      if (!update(s->dst.get(), plain, out)) return fail(rc::kFunctionFailed);
    } else {
      out = plain;
    }
    out.resize(out_len, 0);
    if (stage == kStageStart && reenc) {
      std::vector<uint8_t> iv16 = dst_iv;
      iv16.resize(16, 0);
      out.insert(out.begin(), iv16.begin(), iv16.end());
    }
    if (stage == kStageEnd) {
      if (reenc) {
        std::vector<uint8_t> dtag;
        if (!finish(s->dst.get(), true, dtag)) return fail(rc::kFunctionFailed);
        out.insert(out.end(), dtag.begin(), dtag.end());
      }
      ctx->stream.reset();
      out.resize(std::max<size_t>(out.size(), rlen), 0);  // the final result buffers
    }
    return ok(std::move(out));
  });
}

// Decides between a stream stage (w1 is 1) and the one-call form handled here. The one-call form
// parses source and destination in wire order, resolves both keys, then decrypts and encrypts
// inside later(), so the plaintext exists only there and the reply carries the newly encrypted
// data.
Reply reencrypt(NodeState& st, const Command& c, const Origin&) {
  orv::WireReader r(c.data);
  Block b;
  if (!read_block(r, b)) return fail(rc::kInvalidInput);
  if (b.w1 == 1) return reencrypt_stream(st, c, b, r);
  const SideSpec src = side_of(b.src_op, b.src_p1), dst = side_of(b.dst_op, b.dst_p1);
  if (src.kind == SideSpec::kNone || dst.kind == SideSpec::kNone || src.kind == SideSpec::kCcm ||
      dst.kind == SideSpec::kCcm) {
    return fail(rc::kInvalidCryptoMechanism);
  }
  // Source: [AAD length block and IV field (GCM) | IV (CBC, counter mode)] . key . [AAD] . input . [tag].
  uint16_t src_aad_len = 0, dst_aad_len = 0;
  uint64_t src_handle = 0, dst_handle = 0;
  std::span<const uint8_t> src_iv, src_aad, input, tag, dst_iv, dst_aad;
  if (src.kind == SideSpec::kGcm) {
    if (!read_aad_len(r, src_aad_len) || !r.bytes(16, src_iv)) return fail(rc::kInvalidInput);
  } else if ((src.kind == SideSpec::kCbc || src.kind == SideSpec::kCtr) && !r.bytes(b.src_iv, src_iv)) {
    return fail(rc::kInvalidInput);
  }
  if (!r.u64be(src_handle)) return fail(rc::kInvalidInput);
  if (src.kind == SideSpec::kGcm && !r.bytes(round_up(src_aad_len, 8), src_aad)) return fail(rc::kInvalidInput);
  if (!r.bytes(b.len, input)) return fail(rc::kInvalidInput);
  if (src.kind == SideSpec::kGcm && !r.bytes(b.src_tag, tag)) return fail(rc::kInvalidInput);
  // Destination: [AAD length block (GCM)] . [IV field (GCM, 16) | IV (CBC, counter mode)] . key . [AAD].
  if (dst.kind == SideSpec::kGcm) {
    if (!read_aad_len(r, dst_aad_len) || !r.bytes(16, dst_iv)) return fail(rc::kInvalidInput);
  } else if ((dst.kind == SideSpec::kCbc || dst.kind == SideSpec::kCtr) && !r.bytes(b.dst_iv, dst_iv)) {
    return fail(rc::kInvalidInput);
  }
  if (!r.u64be(dst_handle)) return fail(rc::kInvalidInput);
  if (dst.kind == SideSpec::kGcm && !r.bytes(round_up(dst_aad_len, 8), dst_aad)) return fail(rc::kInvalidInput);
  // CBC and ECB need whole blocks: 24 bytes pass for 3DES with its 8-byte block but not for AES.
  // GCM and counter mode take any length.
  if (src.kind != SideSpec::kGcm && src.kind != SideSpec::kCtr && input.size() % src.block()) {
    return fail(rc::kInvalidInput);
  }
  // Reply: length word . [IV (16)] . output in the room the sender declared . [tag (16)].
  const bool dgcm = dst.kind == SideSpec::kGcm;
  // Two bytes for the length word, plus IV and tag for GCM. With rlen 98 and a GCM destination, 34
  // are fixed and 64 remain for the output. The check before the subtraction prevents an unsigned
  // wrap.
  const size_t fixed = 2 + (dgcm ? 32 : 0);
  if (c.rlen < fixed) return fail(rc::kResultSize);
  const size_t room = c.rlen - fixed;
  auto skey = use_key(st, c.sess_handle, src_handle, keys::attr::kDecrypt, {src.des3 ? kKeyDes3 : kKeyAes});
  if (!skey) return fail(skey.error());
  auto dkey = use_key(st, c.sess_handle, dst_handle, keys::attr::kEncrypt, {dst.des3 ? kKeyDes3 : kKeyAes});
  if (!dkey) return fail(dkey.error());
  std::vector<uint8_t> div(16, 0);
  const size_t dst_iv_len = dgcm ? ((b.dst_p2 & 0x4000) ? 16 : 12) : dst_iv.size();
  if (dgcm) {
    if (b.dst_p1 & 0x8000) {
      std::copy(dst_iv.begin(), dst_iv.end(), div.begin());
    } else if (RAND_bytes(div.data(), static_cast<int>(dst_iv_len)) != 1) {
      return fail(rc::kFunctionFailed);
    }
  } else {
    div.assign(dst_iv.begin(), dst_iv.end());
  }
  const size_t src_iv_len = src.kind == SideSpec::kGcm ? ((b.src_p2 & 0x4000) ? 16 : 12) : src_iv.size();
  std::vector<uint8_t> siv(src_iv.begin(), src_iv.end()), saad(first(src_aad, src_aad_len).begin(), first(src_aad, src_aad_len).end()),
      daad(first(dst_aad, dst_aad_len).begin(), first(dst_aad, dst_aad_len).end()), in(input.begin(), input.end()),
      t(tag.begin(), tag.end());
  return later([src, dst, skey = *skey, dkey = *dkey, siv, saad, daad, in, t, div, src_iv_len, dst_iv_len, room]() mutable {
    // Decrypt.
    std::vector<uint8_t> plain;
    Wipe w{plain};
    if (src.kind == SideSpec::kGcm) {
      CipherCtx g = gcm_ctx(false, skey.value->span(), std::span<const uint8_t>(siv).first(src_iv_len), saad);
      if (!g || !update(g.get(), in, plain)) return fail(rc::kFunctionFailed);
      // The source tag is checked before anything is encrypted again, so data that fails
      // authentication never reaches the destination cipher.
      if (!finish(g.get(), false, t)) return fail(kTagMismatch);
    } else if (!evp_crypt(plain_cipher(src, skey.value->size()), false, skey.value->span(),
                          src.kind == SideSpec::kEcb ? nullptr : siv.data(), in, plain)) {
      return fail(rc::kFunctionFailed);
    }
    // Encrypt again.
    std::vector<uint8_t> out, made;
    if (dst.kind == SideSpec::kGcm) {
      CipherCtx g = gcm_ctx(true, dkey.value->span(), std::span<const uint8_t>(div).first(dst_iv_len), daad);
      if (!g || !update(g.get(), plain, out) || !finish(g.get(), true, made)) return fail(rc::kFunctionFailed);
    } else {
      std::vector<uint8_t> padded = plain;
      Wipe wp{padded};
      // Zeros fill the last block, because the destination may have larger blocks than the source:
      // 24 bytes from 3DES become 32 before AES-CBC or ECB. Counter mode needs no filling.
      if (dst.kind != SideSpec::kCtr) padded.resize(round_up(plain.size(), dst.block()), 0);
      if (!evp_crypt(plain_cipher(dst, dkey.value->size()), true, dkey.value->span(),
                     dst.kind == SideSpec::kEcb ? nullptr : div.data(), padded, out)) {
        return fail(rc::kFunctionFailed);
      }
    }
    if (out.size() > room) return fail(rc::kResultSize);
    // Counts the output and, for GCM, the IV and tag, but neither the word itself nor the filling:
    // 40 bytes of GCM output give 72.
    const size_t word = out.size() + (dst.kind == SideSpec::kGcm ? 32 : 0);
    std::vector<uint8_t> reply;
    orv::WireWriter wr(reply);
    wr.u16be(static_cast<uint16_t>(word));
    if (dst.kind == SideSpec::kGcm) wr.bytes(div);
    // The output is stretched to the whole room so that a GCM tag always lands in the last 16
    // bytes of the requested length. The word in front tells how much of the room is real output.
    out.resize(room, 0);
    wr.bytes(out);
    if (dst.kind == SideSpec::kGcm) wr.bytes(made);
    return ok(std::move(reply));
  });
}

}  // namespace
}  // namespace hsm_sim::sym

namespace hsm_sim {

void register_sym_stream_commands(CommandTable& t) {
  using namespace sym;
  register_with_dma(t, kClassCrypto, kGcmStart, "aes_gcm_stream_start", gcm_stream);
  register_with_dma(t, kClassStream, kGcmUpdate, "aes_gcm_stream_update", gcm_stream);
  register_with_dma(t, kClassStream, kGcmEnd, "aes_gcm_stream_end", gcm_stream);
  // 0x0101 is also the opcode of the random command in cmd_sym_digest.cpp; the class keeps the two
  // apart.
  register_with_dma(t, kClassReencrypt, kReencrypt, "decrypt_reencrypt", reencrypt, false);
}

}  // namespace hsm_sim
