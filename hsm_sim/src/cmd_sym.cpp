// The symmetric cipher commands (command class 4, and class 1 for RC4 data): AES in ECB, CBC,
// counter mode, GCM and CCM, Triple-DES in ECB and CBC, RC4 through a context. Inputs are read
// from the command's bytes in the order the client library lays them out; the cryptography runs
// outside the node's lock.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>

#include "hsm_sim/codes.h"
#include "key_attrs.h"
#include "orv/wire.h"
#include "sym_engine.h"

namespace hsm_sim::sym {

using keys::kKeyAes;
using keys::kKeyDes3;
using keys::kKeyGeneric;
using keys::kKeyRc4;

// Turns cipher commands into OpenSSL calls in two stages. A handler first parses c.data, checks
// the room in c.rlen and gets its key from use_key, which tests the caller, key type, usage right
// and length. It then copies what it needs into a lambda passed to later(), because the parsed
// spans point into the command. That lambda runs evp_crypt, gcm or the CCM sequence and builds the
// reply. RC4 differs: rc4_init leaves a stream in a stored context, and rc4_data continues it
// under the context's mutex.
std::expected<KeyUse, uint32_t> use_key(NodeState& st, uint32_t session, uint64_t handle, uint32_t right,
                                        std::initializer_list<uint32_t> types) {
  auto caller = keys::caller_of(st, session);
  if (!caller) return std::unexpected(caller.error());
  auto o = keys::KeyStore::of(st).use(handle, *caller);
  if (!o) return std::unexpected(o.error());
  const keys::KeyObject& k = **o;
  if (k.object_class() != keys::kClassSecret || k.value.empty()) {
    return std::unexpected(rc::kKeyTypeInconsistent);
  }
  if (std::find(types.begin(), types.end(), k.key_type()) == types.end()) {
    return std::unexpected(rc::kKeyTypeInconsistent);
  }
  if (right != 0 && !k.attrs.flag(right)) return std::unexpected(rc::kFunctionNotPermitted);
  const size_t n = k.value.size();
  if (k.key_type() == kKeyAes && n != 16 && n != 24 && n != 32) return std::unexpected(rc::kKeySizeRange);
  if (k.key_type() == kKeyDes3 && n != 24) return std::unexpected(rc::kKeySizeRange);
  KeyUse u;
  u.value = std::make_shared<keys::SecretBytes>(k.value.span());
  u.key_type = k.key_type();
  return u;
}

// Picks the cipher by mode name and key length in bytes: "ctr" with 32 gives EVP_aes_256_ctr. An
// unknown mode or length gives nullptr; use_key has already limited AES keys to 16, 24 or 32
// bytes.
const EVP_CIPHER* aes_cipher(const char* mode, size_t key_len) {
  struct Row {
    const char* mode;
    const EVP_CIPHER* (*c128)();
    const EVP_CIPHER* (*c192)();
    const EVP_CIPHER* (*c256)();
  };
  static const Row rows[] = {
      {"ecb", EVP_aes_128_ecb, EVP_aes_192_ecb, EVP_aes_256_ecb},
      {"cbc", EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc},
      {"ctr", EVP_aes_128_ctr, EVP_aes_192_ctr, EVP_aes_256_ctr},
      {"gcm", EVP_aes_128_gcm, EVP_aes_192_gcm, EVP_aes_256_gcm},
      {"ccm", EVP_aes_128_ccm, EVP_aes_192_ccm, EVP_aes_256_ccm},
  };
  for (const Row& r : rows) {
    if (std::strcmp(r.mode, mode) != 0) continue;
    return key_len == 16 ? r.c128() : key_len == 24 ? r.c192() : key_len == 32 ? r.c256() : nullptr;
  }
  return nullptr;
}

// OpenSSL 3 keeps RC4 in the legacy provider, so it is loaded into a library context of its own
// and the process-wide default context stays as it was. Loading a provider explicitly turns off
// the automatic loading of the default one, hence the second load. The static is initialised once,
// even with several threads; a failure is remembered as nullptr and makes each later rc4_init
// fail.
const EVP_CIPHER* rc4_cipher() {
  static const EVP_CIPHER* rc4 = [] {
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    if (lib == nullptr || OSSL_PROVIDER_load(lib, "legacy") == nullptr ||
        OSSL_PROVIDER_load(lib, "default") == nullptr) {
      return static_cast<EVP_CIPHER*>(nullptr);
    }
    return EVP_CIPHER_fetch(lib, "RC4", nullptr);  // kept for the process's lifetime
  }();
  return rc4;
}

// One-shot encryption or decryption with OpenSSL's own padding switched off, so ECB and CBC input
// must be whole blocks or the final step fails. iv may be null for ECB. On failure out is left
// empty.
bool evp_crypt(const EVP_CIPHER* cipher, bool encrypt, std::span<const uint8_t> key, const uint8_t* iv,
               std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The 32 spare bytes leave room for the update and final calls; the resize at the end cuts back
  // to what was written. For 48 bytes of input the buffer is 80 and the result 48.
  out.assign(in.size() + 32, 0);
  int n1 = 0, n2 = 0;
  // The cipher is set first without a key, since the key length can be changed only once a cipher
  // is chosen and must be right before the key is loaded.
  if (!ctx || cipher == nullptr ||
      EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return true;
}

// Adds the command under its plain opcode and, when dma is set, again with kDmaBit and the same
// handler. A handler that tells opcodes apart must therefore mask that bit before comparing, as
// is_encrypt and rc4_data do.
void register_with_dma(CommandTable& t, uint16_t command_class, uint16_t opcode, const char* name,
                       CommandHandler run, bool dma, bool secret_input) {
  CommandSpec s{.opcode = opcode, .name = name, .run = run, .sizes_own_reply = true,
                .command_class = command_class, .secret_input = secret_input};
  t.add(s);
  if (dma) {
    s.opcode = static_cast<uint16_t>(opcode | kDmaBit);
    t.add(s);
  }
}

namespace {

// Values of param1 for the AES and Triple-DES opcodes. Triple-DES accepts the first two; CCM is
// for AES alone.
constexpr uint16_t kModeCbc = 0, kModeEcb = 16, kModeCcm = 32;
constexpr uint16_t kAesEnc = 0x060E, kAesDec = 0x070E, kDes3Enc = 0x040E, kDes3Dec = 0x050E;
constexpr uint16_t kGcmEnc = 0x080E, kGcmDec = 0x090E;
constexpr uint16_t kCtrEnc = 0x0018, kCtrDec = 0x0118;
constexpr uint16_t kRc4Init = 0x0901, kRc4 = 0x000E, kRc4Update = 0x200E;

// Meaningful just for the four block-cipher opcodes: the CTR and GCM encrypt opcodes also give
// false here, so those handlers must not use it.
bool is_encrypt(const Command& c) { return (c.opcode & ~kDmaBit) == kAesEnc || (c.opcode & ~kDmaBit) == kDes3Enc; }

// Rounds n up to a multiple of m, which must not be zero: 17 with 16 gives 32 / 16 * 16 = 32, and
// 0 stays 0.
size_t round_up(size_t n, size_t m) { return (n + m - 1) / m * m; }

// Reads n bytes or fails.
bool take(orv::WireReader& r, size_t n, std::span<const uint8_t>& out) { return r.bytes(n, out); }

// ---- AES and Triple-DES, ECB and CBC (and CCM, which shares the AES opcodes) ----

Reply ccm(NodeState& st, const Command& c, bool encrypt);

Reply block_cipher(NodeState& st, const Command& c) {
  const bool des3 = (c.opcode & 0x0F00) == 0x0400 || (c.opcode & 0x0F00) == 0x0500;
  const bool encrypt = is_encrypt(c);
  // The AES opcodes are split by param1. Triple-DES with the CCM value falls through to the mode
  // check below and is refused there.
  if (!des3 && c.param1 == kModeCcm) return ccm(st, c, encrypt);
  if (c.param1 != kModeCbc && c.param1 != kModeEcb) return fail(rc::kInvalidCryptoMechanism);
  const size_t block = des3 ? 8 : 16;
  orv::WireReader r(c.data);
  std::span<const uint8_t> iv, data;
  uint64_t handle = 0;
  // An IV is on the wire in CBC mode alone. In ECB the key handle comes first, so reading an IV
  // there would shift every later field.
  if (c.param1 == kModeCbc && !take(r, block, iv)) return fail(rc::kInvalidInput);
  // No length is sent: whatever follows the handle is data. Empty data is accepted and leads to an
  // empty result.
  if (!r.u64be(handle) || !take(r, r.remaining(), data)) return fail(rc::kInvalidInput);
  // Encryption zero-pads a partial last block; decryption takes whole blocks only.
  if (!encrypt && data.size() % block) return fail(rc::kInvalidInput);
  // The key is checked before the room for the result: a request without room is the key probe,
  // answered with the reason a key cannot be used, or RET_RESULT_SIZE when it can.
  auto key = use_key(st, c.sess_handle, handle, encrypt ? keys::attr::kEncrypt : keys::attr::kDecrypt,
                     {des3 ? kKeyDes3 : kKeyAes});
  if (!key) return fail(key.error());
  // Encrypting 20 bytes with AES needs 32 bytes of room, with Triple-DES 24. For decryption the
  // size is already a multiple of the block and stays the same.
  const size_t out_len = round_up(data.size(), block);
  if (out_len > c.rlen) return fail(rc::kResultSize);
  // Stands after the key and room checks so that a probe or a refused request does not reach the
  // usage count of the key.
  if (des3 && !keys::Des3Usage::of(st).use(handle, st.settings.des3_usage_limit)) return fail(rc::kTooManyRecords);
  std::vector<uint8_t> in(data.begin(), data.end());
  // Does the zero-padding on the copy: 20 bytes become 32, the last 12 of them zero. The reply
  // carries no original length, so the caller has to remember it.
  in.resize(out_len, 0);
  std::vector<uint8_t> ivc(iv.begin(), iv.end());
  const bool cbc = c.param1 == kModeCbc;
  return later([key = *key, in = std::move(in), ivc = std::move(ivc), des3, cbc, encrypt]() mutable {
    Wipe w{in};
    const EVP_CIPHER* cipher = des3 ? (cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb())
                                    : aes_cipher(cbc ? "cbc" : "ecb", key.value->size());
    std::vector<uint8_t> out;
    if (!evp_crypt(cipher, encrypt, key.value->span(), cbc ? ivc.data() : nullptr, in, out)) {
      return fail(rc::kFunctionFailed);
    }
    return ok(std::move(out));
  });
}

// Layout: counter block (16), key handle (8), data. The data length comes from param1, not from
// the bytes left, and needs no padding because counter mode works as a stream. Both directions
// compute the same thing, but the opcode decides whether the key needs the encrypt or the decrypt
// right.
Reply aes_ctr(NodeState& st, const Command& c) {
  // Compared without masking kDmaBit, which holds as long as the CTR commands are registered
  // without a DMA variant.
  const bool encrypt = c.opcode == kCtrEnc;
  orv::WireReader r(c.data);
  std::span<const uint8_t> ctr, data;
  uint64_t handle = 0;
  if (!take(r, 16, ctr) || !r.u64be(handle) || !take(r, c.param1, data)) return fail(rc::kInvalidInput);
  auto key = use_key(st, c.sess_handle, handle, encrypt ? keys::attr::kEncrypt : keys::attr::kDecrypt, {kKeyAes});
  if (!key) return fail(key.error());
  if (data.size() > c.rlen) return fail(rc::kResultSize);
  std::vector<uint8_t> in(data.begin(), data.end()), iv(ctr.begin(), ctr.end());
  return later([key = *key, in = std::move(in), iv = std::move(iv), encrypt]() mutable {
    Wipe w{in};
    std::vector<uint8_t> out;
    if (!evp_crypt(aes_cipher("ctr", key.value->size()), encrypt, key.value->span(), iv.data(), in, out)) {
      return fail(rc::kFunctionFailed);
    }
    return ok(std::move(out));
  });
}

// ---- AES-GCM in one call ----

// The shared head of the GCM commands: AAD length block, IV field, key handle, padded AAD.
struct GcmHead {
  uint16_t aad_len = 0;
  // Views into the command's bytes, so handlers copy them before calling later(). iv_field is 16
  // bytes even when the cipher uses 12 of them.
  std::span<const uint8_t> iv_field, aad;
  uint64_t handle = 0;
};
// Leaves the reader at the first payload byte. The AAD is padded to a multiple of 8 on the wire: a
// length of 13 consumes 16 bytes, and h.aad keeps the first 13.
bool read_gcm_head(orv::WireReader& r, GcmHead& h) {
  std::span<const uint8_t> padded;
  if (!r.u16be(h.aad_len) || !r.skip(6) || !take(r, 16, h.iv_field) || !r.u64be(h.handle) ||
      !take(r, round_up(h.aad_len, 8), padded)) {
    return false;
  }
  h.aad = padded.first(h.aad_len);
  return true;
}

// GCM encryption or decryption; `tag` is read (decrypt) or written (encrypt, 16 bytes).
bool gcm(bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<const uint8_t> aad,
         std::span<const uint8_t> in, std::vector<uint8_t>& out, std::vector<uint8_t>& tag, bool& tag_ok) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  out.assign(in.size() + 16, 0);
  int n = 0, m = 0;
  // There are two results to test. A false return means an OpenSSL call failed; a true return with
  // tag_ok false means the final step did, which in decryption is a wrong tag.
  tag_ok = false;
  // The IV length goes between choosing the cipher and loading the IV. GCM defaults to 12 bytes,
  // so a 16-byte IV would otherwise be cut short.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), aes_cipher("gcm", key.size()), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), encrypt) != 1) {
    return false;
  }
  // A null output buffer is what marks the bytes as AAD, and they have to go in before the
  // payload.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1) {
    return false;
  }
  // The AAD update also writes n. With 20 bytes of AAD and no payload it would stay 20, and the
  // final call and the resize would use a wrong offset.
  if (in.empty()) n = 0;
  // Decryption needs the expected tag before the final call, which does the comparison.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                                      tag.data()) != 1) {
    return false;
  }
  // In decryption out already holds plaintext at this point, whether or not the tag matches, so
  // the caller must discard it when tag_ok is false.
  tag_ok = EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) == 1;
  out.resize(static_cast<size_t>(n + m));
  if (encrypt && tag_ok) {
    tag.assign(16, 0);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) return false;
  }
  return true;
}

Reply gcm_encrypt(NodeState& st, const Command& c) {
  orv::WireReader r(c.data);
  GcmHead h;
  std::span<const uint8_t> plain;
  // The low 15 bits are the plaintext length and bit 15 says the host supplies the IV: 0x8010
  // means 16 bytes under the host's IV.
  const size_t P = c.param1 & 0x7FFF;
  const bool external = (c.param1 & 0x8000) != 0;
  const size_t iv_len = (c.param2 & 0x4000) ? 16 : 12;
  if (!read_gcm_head(r, h) || !take(r, P, plain)) return fail(rc::kInvalidInput);
  // The reply: IV (16) . ciphertext . tag (16).
  if (32 + P > c.rlen) return fail(rc::kResultSize);
  // Here the room is checked before the key, the reverse of block_cipher, so a short reply buffer
  // gives kResultSize whatever the state of the key.
  auto key = use_key(st, c.sess_handle, h.handle, keys::attr::kEncrypt, {kKeyAes});
  if (!key) return fail(key.error());
  // Stays 16 bytes because the reply starts with a full 16-byte IV block. A generated 12-byte IV
  // leaves the last four bytes zero; a host IV is returned whole, though the cipher sees just its
  // first iv_len bytes.
  std::vector<uint8_t> iv(16, 0);
  if (external) {
    std::copy(h.iv_field.begin(), h.iv_field.end(), iv.begin());
  } else if (RAND_bytes(iv.data(), static_cast<int>(iv_len)) != 1) {
    return fail(rc::kFunctionFailed);
  }
  std::vector<uint8_t> in(plain.begin(), plain.end()), aad(h.aad.begin(), h.aad.end());
  return later([key = *key, iv = std::move(iv), in = std::move(in), aad = std::move(aad), iv_len]() mutable {
    Wipe w{in};
    std::vector<uint8_t> out, tag;
    bool tag_ok = false;
    if (!gcm(true, key.value->span(), std::span(iv).first(iv_len), aad, in, out, tag, tag_ok) || !tag_ok) {
      return fail(rc::kFunctionFailed);
    }
    std::vector<uint8_t> reply = iv;
    reply.insert(reply.end(), out.begin(), out.end());
    reply.insert(reply.end(), tag.begin(), tag.end());
    return ok(std::move(reply));
  });
}

Reply gcm_decrypt(NodeState& st, const Command& c) {
  orv::WireReader r(c.data);
  GcmHead h;
  std::span<const uint8_t> cipher, tag;
  const size_t C = c.param1;
  // Bits 3 and 4 of param2 select the tag length: 0 to 3 give 4, 8, 12 and 16 bytes. A param2 of
  // 0x18 gives 3 * 4 + 4 = 16.
  const size_t T = ((c.param2 >> 3) & 3) * 4 + 4;
  const size_t iv_len = (c.param2 & 0x4000) ? 16 : 12;
  if (!read_gcm_head(r, h) || !take(r, C, cipher) || !take(r, T, tag)) return fail(rc::kInvalidInput);
  if (C > c.rlen) return fail(rc::kResultSize);
  auto key = use_key(st, c.sess_handle, h.handle, keys::attr::kDecrypt, {kKeyAes});
  if (!key) return fail(key.error());
  std::vector<uint8_t> iv(h.iv_field.begin(), h.iv_field.begin() + static_cast<std::ptrdiff_t>(iv_len));
  std::vector<uint8_t> in(cipher.begin(), cipher.end()), aad(h.aad.begin(), h.aad.end()), t(tag.begin(), tag.end());
  return later([key = *key, iv = std::move(iv), in = std::move(in), aad = std::move(aad), t = std::move(t)]() mutable {
    std::vector<uint8_t> out;
    bool tag_ok = false;
    if (!gcm(false, key.value->span(), iv, aad, in, out, t, tag_ok)) return fail(rc::kFunctionFailed);
    if (!tag_ok) {
      // The plaintext was produced before the tag was known to be wrong, so it is wiped and the
      // caller gets the status alone.
      OPENSSL_cleanse(out.data(), out.size());
      return fail(kTagMismatch);
    }
    return ok(std::move(out));
  });
}

// ---- AES-CCM: B0 . Ctr0 . key handle . AAD (padded) . data [. tag] ----

Reply ccm(NodeState& st, const Command& c, bool encrypt) {
  orv::WireReader r(c.data);
  std::span<const uint8_t> b0, ctr0, padded, data, tag;
  uint64_t handle = 0;
  // ctr0 is read to step over its 16 bytes. OpenSSL derives the counter block from the nonce.
  if (!take(r, 16, b0) || !take(r, 16, ctr0) || !r.u64be(handle)) return fail(rc::kInvalidInput);
  const size_t A = c.param2 & 0x3FF;
  // Bit 10 of param2 asks for the host's nonce. Decryption must use the nonce the message was made
  // with, so it takes the one in B0 regardless.
  const bool external = (c.param2 & 0x400) != 0 || !encrypt;
  // The first byte of B0 codes both sizes. For 0x1A the low three bits are 2, so N is 12, and the
  // next three are 3, so T is 8.
  const size_t N = 14 - (b0[0] & 7);
  const size_t T = ((b0[0] >> 3) & 7) * 2 + 2;
  // Low bits of 0 would give a 14-byte nonce and tag bits of 0 a 2-byte tag, and CCM allows
  // neither.
  if (N < 7 || N > 13 || T < 4) return fail(rc::kInvalidInput);
  size_t len = 0;
  // The message length is the big-endian number after the nonce. With N 12 it fills bytes 13 to
  // 15, and 00 01 20 gives 288.
  for (size_t i = 1 + N; i < 16; ++i) len = len << 8 | b0[i];
  if (!take(r, round_up(A, 8), padded) || !take(r, len, data) || (!encrypt && !take(r, T, tag))) {
    return fail(rc::kInvalidInput);
  }
  // Computed after take() has bounded len by the bytes received, so the sum cannot wrap. For 20
  // bytes and an 8-byte tag encryption needs 44.
  const size_t reply_len = encrypt ? 16 + len + T : len;
  if (reply_len > c.rlen) return fail(rc::kResultSize);
  auto key = use_key(st, c.sess_handle, handle, encrypt ? keys::attr::kEncrypt : keys::attr::kDecrypt, {kKeyAes});
  if (!key) return fail(key.error());
  std::vector<uint8_t> nonce(b0.begin() + 1, b0.begin() + 1 + static_cast<std::ptrdiff_t>(N));
  if (!external && RAND_bytes(nonce.data(), static_cast<int>(N)) != 1) return fail(rc::kFunctionFailed);
  std::vector<uint8_t> in(data.begin(), data.end()), aad(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(A));
  std::vector<uint8_t> t(tag.begin(), tag.end());
  return later([key = *key, nonce = std::move(nonce), in = std::move(in), aad = std::move(aad), t = std::move(t), N, T,
                encrypt]() mutable {
    Wipe w{in};
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::vector<uint8_t> out(in.size() + 16);
    int n = 0;
    // CCM is strict about order: nonce and tag lengths (with the tag itself when decrypting)
    // before the key and nonce, then the total message length through an update with null buffers,
    // then the AAD.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), aes_cipher("ccm", key.value->size()), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_SET_IVLEN, static_cast<int>(N), nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_SET_TAG, static_cast<int>(T), encrypt ? nullptr : t.data()) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.value->data(), nonce.data(), encrypt) != 1 ||
        EVP_CipherUpdate(ctx.get(), nullptr, &n, nullptr, static_cast<int>(in.size())) != 1 ||
        (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)) {
      return fail(rc::kFunctionFailed);
    }
    // An empty message still runs one (empty) pass: it computes and checks the tag.
    static const uint8_t none = 0;
    // CCM takes the whole message in one update. When decrypting, that same call verifies the tag,
    // so its failure is reported as a tag mismatch and no final call follows.
    const int done = EVP_CipherUpdate(ctx.get(), out.data(), &n, in.empty() ? &none : in.data(),
                                      static_cast<int>(in.size()));
    if (!encrypt) {
      if (done != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return fail(kTagMismatch);
      }
      out.resize(in.size());
      return ok(std::move(out));
    }
    std::vector<uint8_t> made(T);
    if (done != 1 || EVP_CipherFinal_ex(ctx.get(), out.data() + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_GET_TAG, static_cast<int>(T), made.data()) != 1) {
      return fail(rc::kFunctionFailed);
    }
    // The counter block the node used (flags, nonce, zero counter), the ciphertext, the tag.
    std::vector<uint8_t> reply(16, 0);
    // The inverse of how N was read: 12 gives 2. The nonce then fills bytes 1 to 12, and bytes 13
    // to 15 stay zero as the counter.
    reply[0] = static_cast<uint8_t>(14 - N);
    std::copy(nonce.begin(), nonce.end(), reply.begin() + 1);
    reply.insert(reply.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(in.size()));
    reply.insert(reply.end(), made.begin(), made.end());
    return ok(std::move(reply));
  });
}

// ---- RC4 through a context ----

struct Rc4Stream : ContextStream {
  // Holds the position in the key stream between commands.
  CipherCtx ctx;
};

Reply rc4_init(NodeState& st, const Command& c) {
  orv::WireReader r(c.data);
  uint64_t handle = 0;
  if (!r.u64be(handle)) return fail(rc::kInvalidInput);
  auto app = app_of(st, c.sess_handle);
  if (!app) return fail(app.error());
  auto ctx = ContextStore::of(st).get(*app, c.ctx);
  if (!ctx) return fail(ctx.error());
  // The encrypt right covers both directions, as RC4 applies the same XOR to plaintext and
  // ciphertext.
  auto key = use_key(st, c.sess_handle, handle, keys::attr::kEncrypt, {kKeyRc4, kKeyGeneric});
  if (!key) return fail(key.error());
  return later([key = *key, ctx = *ctx]() {
    auto s = std::make_unique<Rc4Stream>();
    s->ctx.reset(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* rc4 = rc4_cipher();
    if (!s->ctx || rc4 == nullptr || EVP_CipherInit_ex2(s->ctx.get(), rc4, nullptr, nullptr, 1, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(s->ctx.get(), static_cast<int>(key.value->size())) != 1 ||
        EVP_CipherInit_ex2(s->ctx.get(), nullptr, key.value->data(), nullptr, 1, nullptr) != 1) {
      return fail(rc::kFunctionFailed);
    }
    // The new stream is built completely before the lock is taken, so a failed init leaves the
    // context's earlier stream in place. A successful one replaces it and starts the key stream
    // from the beginning.
    std::lock_guard g(ctx->mu);
    ctx->stream = std::move(s);
    return ok({});
  });
}

Reply rc4_data(NodeState& st, const Command& c) {
  const bool update = (c.opcode & ~kDmaBit) == kRc4Update;
  if (c.data.size() > c.rlen) return fail(rc::kResultSize);
  auto app = app_of(st, c.sess_handle);
  if (!app) return fail(app.error());
  auto ctx = ContextStore::of(st).get(*app, c.ctx);
  if (!ctx) return fail(ctx.error());
  return later([ctx = *ctx, in = c.data, update]() {
    // Held for the whole operation, since two commands on one context would otherwise advance or
    // copy the same cipher state at once.
    std::lock_guard g(ctx->mu);
    Rc4Stream* s = ctx->as<Rc4Stream>();
    if (s == nullptr) return fail(kNotInitialized);
    // Without the update flag the key stream is used from where it stands and left there.
    CipherCtx scratch;
    EVP_CIPHER_CTX* use = s->ctx.get();
    // If 10 bytes have been consumed, a 5-byte kRc4 uses key stream bytes 10 to 14 on a copy, and
    // the next command starts at 10 again. kRc4Update works on the stored state and moves it to
    // 15.
    if (!update) {
      scratch.reset(EVP_CIPHER_CTX_new());
      if (!scratch || EVP_CIPHER_CTX_copy(scratch.get(), s->ctx.get()) != 1) return fail(rc::kFunctionFailed);
      use = scratch.get();
    }
    std::vector<uint8_t> out(in.size());
    int n = 0;
    if (!in.empty() && EVP_CipherUpdate(use, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1) {
      return fail(rc::kFunctionFailed);
    }
    return ok(std::move(out));
  });
}

Reply run_block(NodeState& st, const Command& c, const Origin&) { return block_cipher(st, c); }
Reply run_ctr(NodeState& st, const Command& c, const Origin&) { return aes_ctr(st, c); }
Reply run_gcm_enc(NodeState& st, const Command& c, const Origin&) { return gcm_encrypt(st, c); }
Reply run_gcm_dec(NodeState& st, const Command& c, const Origin&) { return gcm_decrypt(st, c); }
Reply run_rc4_init(NodeState& st, const Command& c, const Origin&) { return rc4_init(st, c); }
Reply run_rc4(NodeState& st, const Command& c, const Origin&) { return rc4_data(st, c); }

}  // namespace

}  // namespace hsm_sim::sym

namespace hsm_sim {

// CCM has no entry of its own because it arrives under the AES opcodes. The RC4 data commands are
// in kClassStream while rc4_init is in kClassCrypto.
void register_sym_commands(CommandTable& t) {
  using namespace sym;
  register_with_dma(t, kClassCrypto, kAesEnc, "aes_encrypt", run_block);
  register_with_dma(t, kClassCrypto, kAesDec, "aes_decrypt", run_block);
  register_with_dma(t, kClassCrypto, kDes3Enc, "des3_encrypt", run_block);
  register_with_dma(t, kClassCrypto, kDes3Dec, "des3_decrypt", run_block);
  register_with_dma(t, kClassCrypto, kCtrEnc, "aes_ctr_encrypt", run_ctr, false);
  register_with_dma(t, kClassCrypto, kCtrDec, "aes_ctr_decrypt", run_ctr, false);
  register_with_dma(t, kClassCrypto, kGcmEnc, "aes_gcm_encrypt", run_gcm_enc);
  register_with_dma(t, kClassCrypto, kGcmDec, "aes_gcm_decrypt", run_gcm_dec);
  register_with_dma(t, kClassCrypto, kRc4Init, "rc4_init", run_rc4_init, false);
  register_with_dma(t, kClassStream, kRc4, "rc4", run_rc4);
  register_with_dma(t, kClassStream, kRc4Update, "rc4_update", run_rc4);
}

}  // namespace hsm_sim
