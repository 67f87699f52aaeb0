// TLS offload: request builders for handshakes, Finished messages, resumption and records.
#include "vorlin/vorlin_ssl.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_result.h"
#include "vorlin_internal.h"
#include "vorlin_state.h"
#include "diag.h"

namespace vorlin::ssl {

namespace {

// Turns TLS and DTLS handshake steps and record protection into single requests. Small lookup
// functions map cipher, hash, version and curve numbers to sizes and offsets; an entry point
// checks its arguments, derives its sizes from them and fills a Builder, which adds up the totals
// and enforces the 16-bit limits when it sends. Buffers are queued in wire order, so moving a line
// changes the request. Full forms return Finished messages, verify forms return a handshake
// digest, and the ECDH forms wrap such a command inside a request for point operations. The DMA
// mode is global and is read while a request is built.
template <size_t N, typename W>
constexpr std::array<uint8_t, N * sizeof(W)> be_words(const W (&w)[N]) {
  std::array<uint8_t, N * sizeof(W)> out{};
  // The most significant byte goes first: for a 4-byte word the shifts are 24, 16, 8 and 0, so
  // 0xc1059ed8 becomes c1 05 9e d8.
  for (size_t i = 0; i < N; ++i)
    for (size_t b = 0; b < sizeof(W); ++b)
      out[i * sizeof(W) + b] = static_cast<uint8_t>(w[i] >> (8 * (sizeof(W) - 1 - b)));
  return out;
}

// Initial state of SHA-384 as defined by the SHA-2 standard. It is kept as words for easy
// comparison with the standard and converted to bytes below.
constexpr uint64_t kSha384Iv[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                                   0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr uint64_t kSha512Iv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                                   0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
// Each word is the low half of the SHA-384 word in the same position: 0xcbbb9d5dc1059ed8 gives
// 0xc1059ed8.
constexpr uint32_t kSha224Iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                   0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
constexpr auto kSha384IvBytes = be_words(kSha384Iv);
constexpr auto kSha512IvBytes = be_words(kSha512Iv);
constexpr auto kSha224IvBytes = be_words(kSha224Iv);

}  // namespace

// Returns -1 for an unknown cipher, so that it can be told apart from a known cipher without an
// explicit IV, which gives 0. check_suite relies on that difference.
int get_ssl_explicit_iv_length(uint32_t cipher) {
  switch (cipher) {
    case 4: case 6: case 12: case 13: case 14: case 15: return 8;
    case 5: case 7: return 16;
    case 8: case 9: case 11: return 0;
    default: return -1;
  }
}

// True for the ciphers that DecryptRecord handles as GCM. They have a 16-byte tag instead of a
// hash-sized MAC and no padding.
bool get_cipher_mode(uint32_t cipher) { return cipher == 4 || cipher == 6; }

// Digest size in bytes by hash number. 0 means there is no such hash, and check_suite refuses hash
// 0 and anything above 6 on that basis.
uint32_t get_hash_size(uint32_t hash) {
  static constexpr uint8_t kSizes[7] = {0, 16, 20, 32, 48, 64, 28};
  return hash <= 6 ? kSizes[hash] : 0;
}

// Size of a plain Finished message, handshake header included. The DTLS versions take 24 bytes,
// not 16, because the DTLS handshake header is 8 bytes longer. An unknown version gives 0.
uint32_t get_finished_size(uint32_t version) {
  switch (version) {
    case 0: case 1025: case 2049: return 16;
    case 1: return 40;
    case 1024: case 2048: case 3072: return 24;
    default: return 0;
  }
}

// Field size of the curve in bytes, without padding. The 66 of curve 4 is not a multiple of 8,
// which is why the ECDH code keeps this length and the rounded one apart.
uint32_t get_prime_length(uint32_t curve) {
  static constexpr uint8_t kLen[6] = {24, 28, 32, 48, 66, 32};
  return curve <= 5 ? kLen[curve] : 0;
}

// Size of a protected record without its explicit IV, which callers add themselves. Block ciphers
// gain a whole block after rounding down, because at least the pad length byte must fit. With 16
// bytes of data and a 20-byte MAC the sum is 36: ciphers 5 and 7 give 32 + 16 = 48, ciphers 12 to
// 15 give 32 + 8 = 40, and the others stay at 36.
uint16_t get_record_size(uint32_t cipher, uint32_t len, uint32_t mac, uint32_t extra_blocks) {
  const uint32_t lm = (len + mac) & 0xFFFF;
  switch (cipher) {
    case 5: case 7: return static_cast<uint16_t>(extra_blocks * 16 + (lm & 0xFFF0) + 16);
    case 12: case 13: case 14: case 15: return static_cast<uint16_t>(extra_blocks * 8 + (lm & 0xFFF8) + 8);
    case 4: case 6: case 8: case 9: case 11: return static_cast<uint16_t>(lm);
    default: return 0xFFFF;
  }
}

// The span points at static tables, so it stays valid after the return. Other hashes give an empty
// span, which Builder::in skips, so callers need not test the hash first.
std::span<const uint8_t> get_sha2_iv(uint32_t hash) {
  switch (hash) {
    case 4: return kSha384IvBytes;
    case 5: return kSha512IvBytes;
    case 6: return kSha224IvBytes;
    default: return {};
  }
}

// Finds the part of the context that belongs to one direction of traffic. Encrypting passes
// direction 1 and decrypting 0, so role 0 encrypting and role 1 decrypting land on the same
// server-write part. Encrypting as role 0 with version 2049 and cipher 5 gives 456. The ciphers
// that yield 0xFFFFFFFF are those check_suite refuses, so the record functions do not add that
// value to a context handle.
uint32_t get_context_offset(uint32_t direction, uint32_t role, uint32_t version, uint32_t cipher) {
  const bool server_write = (direction == 1 && role == 0) || (direction == 0 && role == 1);
  const bool late = version > 2048;
  if (!server_write) {
    if (cipher >= 4 && cipher <= 15 && cipher != 10) return late ? 256 : 176;
    return 0xFFFFFFFFu;
  }
  if (cipher >= 4 && cipher <= 7) return late ? 456 : 304;
  if (cipher == 8 || cipher == 9 || cipher == 11) return late ? 656 : 496;
  if (cipher >= 12 && cipher <= 15) return late ? 456 : 272;
  return 0xFFFFFFFFu;
}

}  // namespace vorlin::ssl

namespace {

using namespace vorlin::detail;
using namespace vorlin::ssl;

constexpr uint32_t kTimeout = 10;
// Command type of the requests that carry no private key handle; the RSA and ECDH requests use
// kPrivateKey.
constexpr uint16_t kHostValues = 1;
constexpr uint16_t kPrivateKey = 3;
// Set in the key handle of the RSA requests. The ECDH requests send their handle without it.
constexpr uint64_t kRsaKeyFlag = 0x0002000000000000ull;
// Room for both padded halves of a pre-master secret, which limits the split form to secrets of
// 512 bytes.
constexpr size_t kSplitArea = 512;

// These versions send no sequence numbers or IVs, and their encrypted Finished outputs have no
// room for an IV.
bool no_state(uint32_t version) { return version == 0 || version == 1; }
bool is_dtls(uint32_t version) { return version == 1024 || version == 2048 || version == 3072; }
// Rounds up to a multiple of 8: 66 becomes 72, and 72 stays 72.
uint32_t round8(uint32_t n) { return (n + 7) & ~7u; }
// Moves the lowest bit of the global mode to bit 7 of the opcode, so it contributes 0x80 or
// nothing.
uint16_t dma_bit() { return static_cast<uint16_t>((global_dma_mode.load() & 1u) << 7); }
// Shares a parameter word with a length, so the length has to stay below 0x4000 for the two to
// remain distinct.
uint16_t role_bit(uint32_t version, uint32_t role) {
  if (no_state(version)) return 0;
  return role != 0 ? 0x4000 : 0x8000;
}

// Suite word without the Finished-form flags.
uint16_t suite_word(uint32_t version, uint32_t hash, uint32_t cipher) {
  // Cipher numbers up to 15 fill bits 3 to 6, just below the fixed 0x80. Version 2049, cipher 5
  // and hash 3 give 0x2004 | 3 | 0x28 | 0x80 = 0x20AF.
  uint16_t w = static_cast<uint16_t>((version * 4) | hash | (cipher * 8) | 0x80);
  // Version 2049 times 4 already sets bit 2, so hash 5 would look like hash 1 in the low bits. The
  // extra bit tells them apart.
  if (version > 2048 && hash > 3) w |= 0x4000;
  return w;
}
// Puts the handshake hash in bits 8 to 10, where the full forms keep their Finished flags, so the
// two kinds of word must not be mixed. With handshake hash 3, 0x20AF becomes 0x23AF.
uint16_t verify_suite_word(uint32_t version, uint32_t hash, uint32_t cipher, uint32_t hs_hash) {
  uint16_t w = suite_word(version, hash, cipher);
  if (version > 2048) w = static_cast<uint16_t>(w | (hs_hash * 256));
  return w;
}

// Borrowed pointers to the per-direction input state. The entry points fill it by position, so the
// field order matters. Which pointers may be null depends on version and IV length, as tested by
// state_present.
struct StateBlock {
  const uint8_t* client_dtls;
  const uint8_t* client_seq;
  const uint8_t* client_iv;
  const uint8_t* server_dtls;
  const uint8_t* server_seq;
  const uint8_t* server_iv;
};

// Destinations for the two Finished messages. For each side the encrypted or the clear buffer is
// enough; giving all four selects a form that returns both kinds.
struct Finished {
  uint8_t* enc_client;
  uint8_t* enc_server;
  uint8_t* client;
  uint8_t* server;
  bool all() const { return enc_client && enc_server && client && server; }
};

// One request under construction: inputs and outputs with their sizes; totals in 32 bits so that
// an oversized request is refused instead of wrapping.
class Builder {
 public:
  explicit Builder(uint16_t opcode) : r_(opcode) {}
  // The split area may hold a pre-master secret. OPENSSL_cleanse is used because a plain memset of
  // a dying object can be optimized away, and the destructor covers early error returns too.
  ~Builder() { OPENSSL_cleanse(split_.data(), split_.size()); }
  // Queued inputs can point into this object's own split area, so a copy could refer to the memory
  // of the original.
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // size is what the buffer takes up in the request, and used is how much of it is meaningful,
  // such as 72 and 66 for a padded coordinate. Too many buffers set a flag that send reports, so
  // callers can queue without testing each step.
  void in(const void* p, uint32_t size, uint32_t used) {
    if (d().incnt >= VORLIN_MAX_BUFFERS) {
      overflow_ = true;
      return;
    }
    r_.in(p, size);
    // Has to come after r_.in, which takes the slot that this index refers to.
    d().in_used[d().incnt - 1] = used;
    dlen_ += size;
  }
  void in(const void* p, uint32_t size) { in(p, size, size); }
  // An empty span takes no slot at all, which is how a hash without an initial value drops out of
  // the request.
  void in(std::span<const uint8_t> s) {
    if (!s.empty()) in(s.data(), static_cast<uint32_t>(s.size()));
  }
  // A null output is received and skipped by the transport (discarded bytes).
  void out(void* p, uint32_t size) {
    // A discarded output still takes a slot and counts in the reply length, so the limit applies
    // to it as well.
    if (d().outcnt >= VORLIN_MAX_BUFFERS) {
      overflow_ = true;
      return;
    }
    r_.out(p, size);
    d().out_used[d().outcnt - 1] = size;
    rlen_ += size;
  }
  // Lets send_ecdh measure how many bytes an embedded command has added.
  uint32_t dlen() const { return dlen_; }

  // Queues the client part, then the server part, and must match the null checks in state_present.
  // Version 2048 with a 16-byte IV sends 8 + 8 + 16 for each side, 64 bytes in total.
  void state_block(uint32_t version, uint32_t iv_len, const StateBlock& s) {
    if (no_state(version)) return;
    if (is_dtls(version)) in(s.client_dtls, 8);
    in(s.client_seq, 8);
    if (iv_len) in(s.client_iv, iv_len);
    // This version sends no server part, so an 8-byte IV gives 8 + 8 + 8 = 24 bytes.
    if (version == 1024) return;
    if (version == 2048 || version == 3072) in(s.server_dtls, 8);
    in(s.server_seq, 8);
    if (iv_len) in(s.server_iv, iv_len);
  }

  // The Finished outputs; gives the suite word's Finished-form flags.
  uint16_t finished(uint32_t version, uint32_t fin_size, uint32_t record_size, uint32_t iv_len, const Finished& f) {
    const bool all = f.all();
    // The record size leaves out the explicit IV, so it is added here for versions that have one.
    // Version 2049 with cipher 5 and hash 2 gives 48 + 16 = 64.
    const uint32_t enc_size = record_size + (no_state(version) ? 0 : iv_len);
    uint16_t flags = 0;
    auto slot = [&](uint8_t* enc, uint8_t* clear, uint16_t flag) {
      // Without an encrypted buffer the clear message takes over this side's place in the output
      // order, and the flag says so.
      if (!enc) {
        out(clear, fin_size);
        flags |= flag;
        return;
      }
      // A DTLS reply has 8 more bytes in front of the encrypted message. They must be consumed, or
      // the message would land at the wrong offset.
      if (is_dtls(version)) out(nullptr, 8);
      out(enc, enc_size);
      if (all) flags |= flag;
    };
    slot(f.enc_client, f.client, 0x100);
    slot(f.enc_server, f.server, 0x200);
    // Clear copies come after both encrypted messages. With three of the four buffers given this
    // step is skipped, and a side that has both gets just its encrypted one.
    if (all) {
      out(f.client, fin_size);
      out(f.server, fin_size);
      flags |= 0x400;
    }
    return flags;
  }

  // The pre-master secret in the form of the version.
  uint32_t pre_master(uint32_t version, const uint8_t* pm, uint32_t len) {
    if (version == 1) {
      in(pm, len);
      return 0;
    }
    if (version <= 2048) {
      // The older key derivation works on two halves that share the middle byte when the length is
      // odd. For 49 bytes h is 25 and h8 is 32: bytes 0 to 24 go to offset 0, bytes 24 to 48 to
      // offset 32, and the zeroed area supplies the padding.
      const uint32_t h = (len + 1) / 2, h8 = round8(h);
      if (2 * h8 > kSplitArea) return ERR_ILLEGAL_INPUT_LENGTH;
      std::memcpy(split_.data(), pm, h);
      std::memcpy(split_.data() + h8, pm + len - h, h);
      in(split_.data(), 2 * h8);
      return 0;
    }
    // The request counts the rounded length, while in_used keeps the real one: 66 bytes count as
    // 72.
    in(pm, round8(len), len);
    return 0;
  }

  // Fills the shared fields, sends and applies the result rule.
  uint32_t send(uint32_t handle, uint32_t req_type, uint64_t ctx, uint16_t command_type, uint32_t* req_id) {
    // The descriptor lengths are 16 bits wide. Testing the 32-bit totals first keeps the casts
    // below from dropping bits.
    if (overflow_ || dlen_ > 0xFFFF || rlen_ > 0xFFFF) return ERR_ILLEGAL_INPUT_LENGTH;
    api_request_desc& x = d();
    x.dlen = static_cast<uint16_t>(dlen_);
    x.rlen = static_cast<uint16_t>(rlen_);
    x.dma_mode = global_dma_mode.load();
    x.command_type = command_type;
    x.timeout = kTimeout;
    x.ctx_ptr = ctx;
    x.sess_handle = masked(handle);
    x.req_type = req_type;
    const uint32_t rc = r_.send(nullptr, req_type != 0 ? 1 : 0);
    copy_req_id(r_, req_id);
    // A failure to send takes priority; the request's own status is returned when sending
    // succeeded.
    return rc ? rc : r_.status();
  }

  api_request_desc& d() { return r_.desc(); }

 private:
  Request r_;
  uint32_t dlen_ = 0, rlen_ = 0;
  bool overflow_ = false;
  std::array<uint8_t, kSplitArea> split_{};
};

// Common steps 2 and 3: the request id of a non-blocking request and the context handle.
uint32_t check_common(uint32_t req_type, const uint32_t* req_id, uint64_t ctx) {
  if (req_type != 0 && !req_id) {
    vorlin::diag("null request_id pointer in non blocking request");
    return ERR_ARGUMENTS_BAD;
  }
  // Handles with the top bit set need 16-byte alignment: 0x8000000000000008 is refused, while 0x8
  // passes. Zero needs its own test because it is divisible by either value.
  const uint64_t align = (ctx >> 63) ? 16 : 8;
  if (ctx == 0 || ctx % align != 0) return ERR_ILLEGAL_CONTEXT_HANDLE;
  return 0;
}

// Suite hash and cipher of the operations that produce Finished messages or records.
uint32_t check_suite(uint32_t cipher, uint32_t hash) {
  if (get_hash_size(hash) == 0) return ERR_BAD_CIPHER_OR_MAC;
  const int iv = get_ssl_explicit_iv_length(cipher);
  if (iv < 0 || iv > 16) return ERR_BAD_CIPHER_OR_MAC;
  return 0;
}

// For GCM the 16-byte tag takes the place of the MAC, whatever the suite hash is.
uint32_t mac_length(uint32_t cipher, uint32_t hash) { return get_cipher_mode(cipher) ? 16 : get_hash_size(hash); }
// Folds the -1 of an unknown cipher into 0. Callers that need to refuse such a cipher run
// check_suite first.
uint32_t iv_length(uint32_t cipher) {
  const int iv = get_ssl_explicit_iv_length(cipher);
  return iv > 0 ? static_cast<uint32_t>(iv) : 0;
}

// Every buffer the request reads or writes must be there.
bool state_present(uint32_t version, uint32_t iv_len, const StateBlock& s) {
  if (no_state(version)) return true;
  if (is_dtls(version) && !s.client_dtls) return false;
  if (!s.client_seq || (iv_len && !s.client_iv)) return false;
  if (version == 1024) return true;
  if ((version == 2048 || version == 3072) && !s.server_dtls) return false;
  return s.server_seq && (!iv_len || s.server_iv);
}
// Each side needs at least one destination, because Builder::finished queues the clear buffer
// whenever the encrypted one is null.
bool finished_present(const Finished& f) {
  return (f.enc_client || f.client) && (f.enc_server || f.server);
}
// An empty handshake may come with a null pointer.
bool randoms_present(const uint8_t* cr, const uint8_t* sr, const uint8_t* hs, uint16_t hs_len) {
  return cr && sr && (hs || hs_len == 0);
}

// The shared checks and sizes of the operations that return Finished messages: common steps,
// suite, the buffers the request reads and writes; then the Finished and record sizes.
struct FinishedPlan {
  // Filled by plan_finished and meaningful when it returns 0. The record size does not include the
  // IV.
  uint32_t iv = 0, fin_size = 0;
  uint16_t rec = 0;
};
// Errors come in a fixed order: request id, context, suite, then missing buffers. The suite must
// come before the buffer test, which depends on the IV length of the cipher.
uint32_t plan_finished(uint32_t req_type, const uint32_t* req_id, uint64_t ctx, uint32_t cipher, uint32_t hash,
                       uint32_t version, const StateBlock& st, const Finished& fin, bool inputs_present,
                       FinishedPlan& plan) {
  if (const uint32_t rc = check_common(req_type, req_id, ctx)) return rc;
  if (const uint32_t rc = check_suite(cipher, hash)) return rc;
  plan.iv = iv_length(cipher);
  if (!inputs_present || !state_present(version, plan.iv, st) || !finished_present(fin)) return ERR_ARGUMENTS_BAD;
  plan.fin_size = get_finished_size(version);
  // Finished messages get no extra padding blocks. Version 2049 with cipher 5 and hash 2 protects
  // 16 bytes with a 20-byte MAC, which makes 48.
  plan.rec = get_record_size(cipher, plan.fin_size, mac_length(cipher, hash), 0);
  return 0;
}

// The SHA-2 initial values of the verify operations: the handshake hash's, then the suite hash's
// when it differs (versions above 2048 only).
void verify_sha2_inputs(Builder& b, uint32_t version, uint32_t hash, uint32_t hs_hash) {
  if (version <= 2048) return;
  b.in(get_sha2_iv(hs_hash));
  if (hash != hs_hash) b.in(get_sha2_iv(hash));
}
// Up to version 2048 the digest is MD5 and SHA-1 together, 16 + 20 = 36 bytes, and the handshake
// hash is ignored.
uint32_t digest_size(uint32_t version, uint32_t hs_hash) { return version <= 2048 ? 36 : get_hash_size(hs_hash); }

// The ECDH request shared by the full and the verify form: outer command, the point operations,
// then the embedded command's inputs (added by the caller through `embedded`).
struct EcdhArgs {
  uint32_t curve;
  const uint8_t* prime;
  uint64_t key_handle;
  const uint8_t *peer_x, *peer_y, *base_x, *base_y;
  uint8_t *eph_x, *eph_y;
};

template <typename Embedded>
uint32_t send_ecdh(uint32_t handle, uint32_t req_type, uint64_t ctx, const EcdhArgs& a, uint16_t inner_opcode,
                   uint16_t inner_param1, uint16_t inner_param2, Embedded&& embedded, uint32_t* req_id) {
  const uint32_t p = get_prime_length(a.curve), p8 = round8(p);
  const bool eph = a.eph_x && a.eph_y && a.base_x && a.base_y;
  if (!a.prime || !a.peer_x || !a.peer_y) return ERR_ARGUMENTS_BAD;
  Builder b(static_cast<uint16_t>(0x2015 | dma_bit() | (eph ? 0x0800 : 0)));
  // The high byte is the field size rounded up to 8. For curve 4, (66 + 7) * 256 is 0x4900, the
  // mask leaves 0x4800, which is 72 * 256, and the word becomes 0x4804.
  b.d().param1 = static_cast<uint16_t>(a.curve | (((p + 7) * 256) & 0xF800));
  b.d().param2 = 0;
  uint8_t cmd[8] = {};
  uint8_t key[8];
  put_be64(key, a.key_handle);
  // Queued first because it leads the request, but filled in after the callback has run, when the
  // inner length is known. This relies on the request keeping the address, so the array must stay
  // in scope until the send.
  b.in(cmd, sizeof cmd);
  // Multiplies the base point by the private key to get the ephemeral public point. It precedes
  // the operation on the peer's point, which uses the same key and prime.
  if (eph) {
    b.in(a.base_x, p8, p);
    b.in(a.base_y, p8, p);
    b.in(key, 8);
    b.in(a.prime, p8, p);
  }
  b.in(a.peer_x, p8, p);
  b.in(a.peer_y, p8, p);
  b.in(key, 8);
  b.in(a.prime, p8, p);
  const uint32_t before = b.dlen();
  if (const uint32_t rc = embedded(b)) return rc;
  // Leaves out the outer part: with a 32-byte field and an ephemeral key that is 8 + 104 + 104 =
  // 216 bytes. The inner length cannot exceed the total, so the 16-bit limit in send covers this
  // cast too.
  const uint32_t inner_dlen = b.dlen() - before;
  put_be16(cmd, inner_opcode);
  put_be16(cmd + 2, inner_param1);
  put_be16(cmd + 4, inner_param2);
  put_be16(cmd + 6, static_cast<uint16_t>(inner_dlen));
  return b.send(handle, req_type, ctx, kPrivateKey, req_id);
}

}  // namespace

extern "C" {

uint32_t Vqx2RsaServerFull(uint32_t handle, uint32_t req_type, uint64_t context, const uint64_t* key_handle,
                           uint32_t cipher, uint32_t hash, uint32_t version, uint16_t modulus_len,
                           const uint8_t* enc_pre_master, const uint8_t* client_random,
                           const uint8_t* server_random, const uint8_t* client_dtls_state,
                           const uint8_t* client_seq, const uint8_t* client_iv, const uint8_t* server_dtls_state,
                           const uint8_t* server_seq, const uint8_t* server_iv, uint16_t handshake_len,
                           const uint8_t* handshake, uint8_t* enc_client_finished, uint8_t* enc_server_finished,
                           uint8_t* client_finished, uint8_t* server_finished, uint8_t* master_secret,
                           uint32_t* req_id) {
  // These checks are spelled out instead of using plan_finished because the modulus test comes
  // between the context and suite tests.
  if (const uint32_t rc = check_common(req_type, req_id, context)) return rc;
  if (modulus_len % 8 != 0) return ERR_ILLEGAL_INPUT_LENGTH;
  if (const uint32_t rc = check_suite(cipher, hash)) return rc;
  uint16_t opcode;
  // The opcode depends on the modulus size. With the multiple-of-8 test above, the second range
  // effectively starts at 136.
  if (modulus_len >= 64 && modulus_len <= 128) opcode = 0x2005;
  else if (modulus_len >= 129 && modulus_len <= 512) opcode = 0x2003;
  else return ERR_ILLEGAL_INPUT_LENGTH;
  const StateBlock st{client_dtls_state, client_seq, client_iv, server_dtls_state, server_seq, server_iv};
  const Finished fin{enc_client_finished, enc_server_finished, client_finished, server_finished};
  const uint32_t iv = iv_length(cipher);
  if (!key_handle || !enc_pre_master || !randoms_present(client_random, server_random, handshake, handshake_len) ||
      !state_present(version, iv, st) || !finished_present(fin))
    return ERR_ARGUMENTS_BAD;
  const uint32_t fin_size = get_finished_size(version);
  const uint16_t rec = get_record_size(cipher, fin_size, mac_length(cipher, hash), 0);

  Builder b(static_cast<uint16_t>(opcode | dma_bit() | (master_secret ? 0x4000 : 0)));
  b.d().param1 = modulus_len;
  b.state_block(version, iv, st);
  uint8_t key[8];
  put_be64(key, *key_handle | kRsaKeyFlag);
  b.in(key, 8);
  b.in(enc_pre_master, modulus_len);
  b.in(get_sha2_iv(hash));
  b.in(client_random, 32);
  b.in(server_random, 32);
  b.in(handshake, handshake_len);
  // The optional master secret is the first output, ahead of the Finished messages, and the
  // opcode's 0x4000 bit announces it.
  if (master_secret) b.out(master_secret, 48);
  const uint16_t flags = b.finished(version, fin_size, rec, iv, fin);
  // Set after the outputs are queued, because the flags come from that step.
  b.d().param2 = static_cast<uint16_t>(suite_word(version, hash, cipher) | flags);
  return b.send(handle, req_type, context, kPrivateKey, req_id);
}

uint32_t Vqx2OtherFull(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                       uint32_t version, uint32_t role, uint16_t pre_master_len, const uint8_t* pre_master,
                       const uint8_t* client_random, const uint8_t* server_random,
                       const uint8_t* client_dtls_state, const uint8_t* client_seq, const uint8_t* client_iv,
                       const uint8_t* server_dtls_state, const uint8_t* server_seq, const uint8_t* server_iv,
                       uint16_t handshake_len, const uint8_t* handshake, uint8_t* enc_client_finished,
                       uint8_t* enc_server_finished, uint8_t* client_finished, uint8_t* server_finished,
                       uint8_t* master_secret, uint32_t* req_id) {
  const StateBlock st{client_dtls_state, client_seq, client_iv, server_dtls_state, server_seq, server_iv};
  const Finished fin{enc_client_finished, enc_server_finished, client_finished, server_finished};
  FinishedPlan plan;
  const bool inputs = randoms_present(client_random, server_random, handshake, handshake_len);
  if (const uint32_t rc = plan_finished(req_type, req_id, context, cipher, hash, version, st, fin, inputs, plan))
    return rc;
  const uint32_t iv = plan.iv, fin_size = plan.fin_size;
  const uint16_t rec = plan.rec;

  // A null pre_master is accepted: bit 0x1000 stays clear and no secret is queued.
  Builder b(static_cast<uint16_t>(0x200A | dma_bit() | (master_secret ? 0x4000 : 0) | (pre_master ? 0x1000 : 0)));
  b.d().param1 = static_cast<uint16_t>(pre_master_len | role_bit(version, role));
  // For versions 0 and 1 the SHA-2 initial value is left out along with the state, unlike in
  // Vqx2RsaServerFull.
  if (!no_state(version)) {
    b.state_block(version, iv, st);
    b.in(get_sha2_iv(hash));
  }
  if (pre_master)
    if (const uint32_t rc = b.pre_master(version, pre_master, pre_master_len)) return rc;
  b.in(client_random, 32);
  b.in(server_random, 32);
  b.in(handshake, handshake_len);
  if (master_secret) b.out(master_secret, 48);
  const uint16_t flags = b.finished(version, fin_size, rec, iv, fin);
  b.d().param2 = static_cast<uint16_t>(suite_word(version, hash, cipher) | flags);
  return b.send(handle, req_type, context, kHostValues, req_id);
}

uint32_t Vqx2ECDHFull(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                      uint32_t version, uint32_t role, uint32_t curve, const uint8_t* prime, uint64_t key_handle,
                      const uint8_t* peer_x, const uint8_t* peer_y, const uint8_t* base_x, const uint8_t* base_y,
                      const uint8_t* client_random, const uint8_t* server_random,
                      const uint8_t* client_dtls_state, const uint8_t* client_seq, const uint8_t* client_iv,
                      const uint8_t* server_dtls_state, const uint8_t* server_seq, const uint8_t* server_iv,
                      uint16_t handshake_len, const uint8_t* handshake, uint8_t* eph_x, uint8_t* eph_y,
                      uint8_t* enc_client_finished, uint8_t* enc_server_finished, uint8_t* client_finished,
                      uint8_t* server_finished, uint8_t* master_secret, uint32_t* req_id) {
  const StateBlock st{client_dtls_state, client_seq, client_iv, server_dtls_state, server_seq, server_iv};
  const Finished fin{enc_client_finished, enc_server_finished, client_finished, server_finished};
  FinishedPlan plan;
  const bool inputs = randoms_present(client_random, server_random, handshake, handshake_len);
  if (const uint32_t rc = plan_finished(req_type, req_id, context, cipher, hash, version, st, fin, inputs, plan))
    return rc;
  const uint32_t iv = plan.iv, fin_size = plan.fin_size;
  const uint16_t rec = plan.rec;
  const uint32_t p = get_prime_length(curve);
  const EcdhArgs a{curve, prime, key_handle, peer_x, peer_y, base_x, base_y, eph_x, eph_y};
  // Queues the inputs and outputs of the inner command. No pre-master secret is among them, in
  // contrast to Vqx2OtherFull, whose base opcode it shares.
  auto embedded = [&](Builder& b) -> uint32_t {
    b.state_block(version, iv, st);
    b.in(get_sha2_iv(hash));
    b.in(client_random, 32);
    b.in(server_random, 32);
    b.in(handshake, handshake_len);
    // Must be the same condition as in send_ecdh, whose opcode bit announces these outputs. Each
    // buffer needs the rounded size, so 72 bytes for a 66-byte field.
    if (eph_x && eph_y && base_x && base_y) {
      b.out(eph_x, (p + 7) & ~7u);
      b.out(eph_y, (p + 7) & ~7u);
    }
    if (master_secret) b.out(master_secret, 48);
    // The returned flags are dropped because the inner suite word has already been passed on;
    // fin_flags below must give the same value.
    b.finished(version, fin_size, rec, iv, fin);
    return 0;
  };
  // The embedded suite word's Finished-form flags depend on the buffers alone.
  const bool all = fin.all();
  // Repeats the rule of Builder::finished: an encrypted client buffer with a clear server buffer
  // gives 0x200, and all four give 0x700.
  const uint16_t fin_flags = static_cast<uint16_t>((!fin.enc_client || all ? 0x100 : 0) |
                                                   (!fin.enc_server || all ? 0x200 : 0) | (all ? 0x400 : 0));
  const uint32_t rc = send_ecdh(
      handle, req_type, context, a, static_cast<uint16_t>(0x200A | dma_bit() | (master_secret ? 0x4000 : 0)),
      static_cast<uint16_t>(p | role_bit(version, role)),
      static_cast<uint16_t>(suite_word(version, hash, cipher) | fin_flags), embedded, req_id);
  return rc;
}

// Returns a handshake digest instead of Finished messages, so no connection state is queued and
// the suite word is complete before any output is added. The cipher and hash numbers are not
// checked here.
uint32_t Vqx2RsaServerVerify(uint32_t handle, uint32_t req_type, uint64_t context, const uint64_t* key_handle,
                             uint32_t cipher, uint32_t hash, uint32_t handshake_hash, uint32_t version,
                             uint16_t modulus_len, const uint8_t* enc_pre_master, const uint8_t* client_random,
                             const uint8_t* server_random, uint16_t handshake_len, const uint8_t* handshake,
                             uint8_t* digest, uint8_t* master_secret, uint32_t* req_id) {
  if (const uint32_t rc = check_common(req_type, req_id, context)) return rc;
  if (modulus_len % 8 != 0 || modulus_len < 64 || modulus_len > 512) return ERR_ILLEGAL_INPUT_LENGTH;
  const uint32_t dsize = digest_size(version, handshake_hash);
  // A null digest is accepted only if its size is 0, which happens for an unknown handshake hash
  // above version 2048.
  if (!key_handle || !enc_pre_master || !randoms_present(client_random, server_random, handshake, handshake_len) ||
      (!digest && dsize))
    return ERR_ARGUMENTS_BAD;
  Builder b(static_cast<uint16_t>((modulus_len <= 128 ? 0x0005 : 0x0003) | dma_bit() |
                                  (master_secret ? 0x4000 : 0)));
  b.d().param1 = modulus_len;
  b.d().param2 = verify_suite_word(version, hash, cipher, handshake_hash);
  uint8_t key[8];
  put_be64(key, *key_handle | kRsaKeyFlag);
  b.in(key, 8);
  b.in(enc_pre_master, modulus_len);
  verify_sha2_inputs(b, version, hash, handshake_hash);
  b.in(client_random, 32);
  b.in(server_random, 32);
  b.in(handshake, handshake_len);
  if (master_secret) b.out(master_secret, 48);
  b.out(digest, dsize);
  return b.send(handle, req_type, context, kPrivateKey, req_id);
}

uint32_t Vqx2OtherVerify(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                         uint32_t handshake_hash, uint32_t version, uint16_t pre_master_len,
                         const uint8_t* pre_master, const uint8_t* client_random, const uint8_t* server_random,
                         uint16_t handshake_len, const uint8_t* handshake, uint8_t* digest, uint8_t* master_secret,
                         uint32_t* req_id) {
  if (const uint32_t rc = check_common(req_type, req_id, context)) return rc;
  const uint32_t dsize = digest_size(version, handshake_hash);
  if (!randoms_present(client_random, server_random, handshake, handshake_len) || (!digest && dsize))
    return ERR_ARGUMENTS_BAD;
  Builder b(static_cast<uint16_t>(0x000A | dma_bit() | (master_secret ? 0x4000 : 0) | (pre_master ? 0x1000 : 0)));
  b.d().param1 = pre_master_len;
  b.d().param2 = verify_suite_word(version, hash, cipher, handshake_hash);
  // The initial values go ahead of the pre-master secret, whereas the RSA form queues them after
  // the encrypted secret.
  verify_sha2_inputs(b, version, hash, handshake_hash);
  if (pre_master)
    if (const uint32_t rc = b.pre_master(version, pre_master, pre_master_len)) return rc;
  b.in(client_random, 32);
  b.in(server_random, 32);
  b.in(handshake, handshake_len);
  if (master_secret) b.out(master_secret, 48);
  b.out(digest, dsize);
  return b.send(handle, req_type, context, kHostValues, req_id);
}

uint32_t Vqx2ECDHVerify(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                        uint32_t handshake_hash, uint32_t version, uint32_t curve, const uint8_t* prime,
                        uint64_t key_handle, const uint8_t* peer_x, const uint8_t* peer_y, const uint8_t* base_x,
                        const uint8_t* base_y, const uint8_t* client_random, const uint8_t* server_random,
                        uint16_t handshake_len, const uint8_t* handshake, uint8_t* eph_x, uint8_t* eph_y,
                        uint8_t* digest, uint8_t* master_secret, uint32_t* req_id) {
  if (const uint32_t rc = check_common(req_type, req_id, context)) return rc;
  const uint32_t dsize = digest_size(version, handshake_hash);
  if (!randoms_present(client_random, server_random, handshake, handshake_len) || (!digest && dsize))
    return ERR_ARGUMENTS_BAD;
  const uint32_t p = get_prime_length(curve);
  const EcdhArgs a{curve, prime, key_handle, peer_x, peer_y, base_x, base_y, eph_x, eph_y};
  // The digest takes the place of the Finished outputs, so the callback has no flags to agree with
  // and can use the finished suite word.
  auto embedded = [&](Builder& b) -> uint32_t {
    verify_sha2_inputs(b, version, hash, handshake_hash);
    b.in(client_random, 32);
    b.in(server_random, 32);
    b.in(handshake, handshake_len);
    if (eph_x && eph_y && base_x && base_y) {
      b.out(eph_x, (p + 7) & ~7u);
      b.out(eph_y, (p + 7) & ~7u);
    }
    if (master_secret) b.out(master_secret, 48);
    b.out(digest, dsize);
    return 0;
  };
  return send_ecdh(handle, req_type, context, a,
                   static_cast<uint16_t>(0x000A | dma_bit() | (master_secret ? 0x4000 : 0)),
                   static_cast<uint16_t>(p), verify_suite_word(version, hash, cipher, handshake_hash), embedded,
                   req_id);
}

// Takes no randoms and no secrets: its inputs are the connection state, the hash's initial value
// and the handshake data. The first parameter holds nothing but the role.
uint32_t Vqx2FinishedFinish(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                            uint32_t version, uint32_t role, const uint8_t* client_dtls_state,
                            const uint8_t* client_seq, const uint8_t* client_iv, const uint8_t* server_dtls_state,
                            const uint8_t* server_seq, const uint8_t* server_iv, uint16_t handshake_len,
                            const uint8_t* handshake, uint8_t* enc_client_finished, uint8_t* enc_server_finished,
                            uint8_t* client_finished, uint8_t* server_finished, uint32_t* req_id) {
  const StateBlock st{client_dtls_state, client_seq, client_iv, server_dtls_state, server_seq, server_iv};
  const Finished fin{enc_client_finished, enc_server_finished, client_finished, server_finished};
  FinishedPlan plan;
  const bool inputs = handshake || handshake_len == 0;
  if (const uint32_t rc = plan_finished(req_type, req_id, context, cipher, hash, version, st, fin, inputs, plan))
    return rc;
  const uint32_t iv = plan.iv, fin_size = plan.fin_size;
  const uint16_t rec = plan.rec;
  Builder b(static_cast<uint16_t>(0x000B | dma_bit()));
  b.d().param1 = role_bit(version, role);
  if (!no_state(version)) {
    b.state_block(version, iv, st);
    b.in(get_sha2_iv(hash));
  }
  b.in(handshake, handshake_len);
  const uint16_t flags = b.finished(version, fin_size, rec, iv, fin);
  b.d().param2 = static_cast<uint16_t>(suite_word(version, hash, cipher) | flags);
  return b.send(handle, req_type, context, kHostValues, req_id);
}

uint32_t Vqx2Resume(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                    uint32_t version, uint32_t role, const uint8_t* client_random, const uint8_t* server_random,
                    const uint8_t* master_secret, const uint8_t* client_dtls_state, const uint8_t* client_seq,
                    const uint8_t* client_iv, const uint8_t* server_dtls_state, const uint8_t* server_seq,
                    const uint8_t* server_iv, uint16_t handshake_len, const uint8_t* handshake,
                    uint8_t* enc_client_finished, uint8_t* enc_server_finished, uint8_t* client_finished,
                    uint8_t* server_finished, uint32_t* req_id) {
  const StateBlock st{client_dtls_state, client_seq, client_iv, server_dtls_state, server_seq, server_iv};
  const Finished fin{enc_client_finished, enc_server_finished, client_finished, server_finished};
  FinishedPlan plan;
  const bool inputs = randoms_present(client_random, server_random, handshake, handshake_len);
  if (const uint32_t rc = plan_finished(req_type, req_id, context, cipher, hash, version, st, fin, inputs, plan))
    return rc;
  const uint32_t iv = plan.iv, fin_size = plan.fin_size;
  const uint16_t rec = plan.rec;
  // Here 0x4000 says that a master secret is sent as input, while in the full forms the same bit
  // asks for one as output. Without it no secret is queued.
  Builder b(static_cast<uint16_t>(0x000C | dma_bit() | (master_secret ? 0x4000 : 0)));
  b.d().param1 = role_bit(version, role);
  b.state_block(version, iv, st);
  if (master_secret) b.in(master_secret, 48);
  b.in(get_sha2_iv(hash));
  b.in(client_random, 32);
  b.in(server_random, 32);
  b.in(handshake, handshake_len);
  const uint16_t flags = b.finished(version, fin_size, rec, iv, fin);
  b.d().param2 = static_cast<uint16_t>(suite_word(version, hash, cipher) | flags);
  return b.send(handle, req_type, context, kHostValues, req_id);
}

uint32_t Vqx2EncryptRecord(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                           uint32_t version, uint32_t role, uint8_t content_type, uint16_t extra_pad_blocks,
                           const uint8_t* seq, const uint8_t* iv_in, uint16_t payload_len, const uint8_t* payload,
                           uint16_t* protected_len, uint8_t* out, uint32_t* req_id) {
  if (const uint32_t rc = check_common(req_type, req_id, context)) return rc;
  if (payload_len > VORLIN_SSL_MAX_RECORD) return ERR_ILLEGAL_INPUT_LENGTH;
  if (const uint32_t rc = check_suite(cipher, hash)) return rc;
  const uint32_t iv = iv_length(cipher);
  const bool stateful = !no_state(version);
  if (!protected_len || !out || (!payload && payload_len) || (stateful && (!seq || (iv && !iv_in))))
    return ERR_ARGUMENTS_BAD;
  // For 100 bytes with cipher 5, hash 2 and version 2049: 100 + 20 = 120, padded to 128, plus the
  // 16-byte IV gives 144. The caller's buffer must hold that much, and the length is reported
  // before sending, so it is set even if the request fails.
  uint16_t len = get_record_size(cipher, payload_len, mac_length(cipher, hash), extra_pad_blocks);
  if (stateful) len = static_cast<uint16_t>(len + iv);
  *protected_len = len;

  // Only the low four bits of the content type survive in the 16-bit opcode: 23 * 4096 is 0x17000,
  // which leaves 0x7000.
  Builder b(static_cast<uint16_t>((content_type * 4096u) | dma_bit() | 0x0D));
  b.d().param1 = payload_len;
  // Bit 0x80 stays clear, unlike in DecryptRecord, which shares the base opcode 0x0D. The padding
  // block count goes into the bits from 8 up.
  uint16_t p2 = static_cast<uint16_t>((version * 4) | hash | (cipher * 8) | (extra_pad_blocks * 256u));
  if (version > 2048 && hash > 3) p2 |= 0x4000;
  b.d().param2 = p2;
  if (stateful) {
    b.in(seq, 8);
    if (iv) b.in(iv_in, iv);
  }
  b.in(payload, payload_len);
  // Consumes the 8 bytes that come before a DTLS record, so that out starts with the record
  // itself.
  if (is_dtls(version)) b.out(nullptr, 8);
  b.out(out, len);
  return b.send(handle, req_type, context + get_context_offset(1, role, version, cipher), kHostValues, req_id);
}

uint32_t Vqx2DecryptRecord(uint32_t handle, uint32_t req_type, uint64_t context, uint32_t cipher, uint32_t hash,
                           uint32_t version, uint32_t role, uint32_t content_type, const uint8_t* seq,
                           const uint8_t* iv_in, uint16_t record_len, const uint8_t* record, uint16_t* plain_len,
                           uint8_t* out, uint32_t* req_id) {
  if (const uint32_t rc = check_common(req_type, req_id, context)) return rc;
  if (record_len > VORLIN_SSL_MAX_RECORD) return ERR_ILLEGAL_INPUT_LENGTH;
  if (const uint32_t rc = check_suite(cipher, hash)) return rc;
  const uint32_t iv = iv_length(cipher);
  const bool gcm = get_cipher_mode(cipher);
  // For these ciphers the explicit IV is as long as a cipher block, so iv doubles as the block
  // size below.
  const bool block = iv != 0 && !gcm;
  const bool stateful = !no_state(version);
  const uint32_t mac = mac_length(cipher, hash);
  if (!plain_len || !out || !record || (stateful && (!seq || (iv && !iv_in)))) return ERR_ARGUMENTS_BAD;
  // A record that cannot hold its last two blocks, or its MAC, is refused before anything is read.
  if ((block && record_len < 2 * iv) || record_len < mac) {
    *plain_len = 0;
    return ERR_BAD_RECORD;
  }

  Builder b(static_cast<uint16_t>((content_type * 4096u) | dma_bit() | 0x0D));
  b.d().param1 = record_len;
  uint16_t p2 = static_cast<uint16_t>((version * 4) | hash | (cipher * 8) | 0x80);
  if (version > 2048 && hash > 3) p2 |= 0x4000;
  b.d().param2 = p2;
  if (stateful) {
    b.in(seq, 8);
    if (iv) b.in(iv_in, iv);
  }
  // The last two blocks are sent ahead of the full record: with 64 bytes and 16-byte blocks that
  // is bytes 32 to 63.
  if (block) b.in(record + record_len - 2 * iv, 2 * iv);
  b.in(record, record_len);
  if (is_dtls(version) && !gcm) b.out(nullptr, iv + 8);
  b.out(out, record_len);
  const uint32_t rc =
      b.send(handle, req_type, context + get_context_offset(0, role, version, cipher), kHostValues, req_id);
  // For a non-blocking request the output may not be there yet, so the function returns without
  // setting *plain_len or looking at the padding.
  if (rc != 0 || req_type != 0) return rc;
  if (!block) {
    *plain_len = static_cast<uint16_t>(record_len - mac);
    return 0;
  }
  // The last byte holds the pad length, which does not count itself. A 64-byte record with a
  // 20-byte MAC and pad 11 leaves 64 - 20 - 11 - 1 = 32 bytes of data.
  const uint32_t pad = out[record_len - 1];
  // Has to come before the subtraction, which would otherwise go below zero and report a huge
  // length.
  if (mac + pad + 1 > record_len) {
    *plain_len = 0;
    return ERR_BAD_RECORD;
  }
  *plain_len = static_cast<uint16_t>(record_len - mac - pad - 1);
  // SSL 3.0 leaves the content of the pad bytes open, so there is nothing to compare.
  if (version == 1) return 0;
  // Constant time over the largest possible pad: every byte of the pad must equal it.
  uint32_t diff = 0;
  // 256 covers the largest pad of 255 bytes plus its length byte; a shorter record limits the loop
  // to its own size.
  const uint32_t span = record_len < 256 ? record_len : 256;
  for (uint32_t i = 0; i < span; ++i) {
    const uint32_t in_pad = static_cast<uint32_t>(0) - static_cast<uint32_t>(i <= pad);  // all ones when inside
    // Differences are collected without leaving the loop, so its length does not depend on where a
    // wrong byte is. With pad 11 the mask covers i = 0 to 11, which is the length byte and 11 pad
    // bytes.
    diff |= (out[record_len - 1 - i] ^ pad) & in_pad;
  }
  return diff ? ERR_BAD_RECORD : 0;
}

}  // extern "C"
