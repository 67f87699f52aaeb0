// Digests, MACs and random numbers: hashes in one call and through a context, HMAC streams and
// one-call HMAC/CMAC with verification and key checks, CMAC streams, SHA-3 and SHAKE (277),
// random bytes, FIPS random bytes (class 2, 5) and the HASH-DRBG (SHA-512) of a context.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>

#include "hsm_sim/codes.h"
#include "key_attrs.h"
#include "orv/wire.h"
#include "sym_engine.h"

namespace hsm_sim::sym {

// Maps the hash type of a command to the OpenSSL digest and returns null for a number it does not
// know, so callers test the result before they ask for its size. Type 7 is left out because it
// selects CMAC, and 12 and 13 because sha3 picks the SHAKE functions itself.
const EVP_MD* digest_of(uint32_t t) {
  switch (t) {
    case 1: return EVP_md5();
    case 2: return EVP_sha1();
    case 3: return EVP_sha256();
    case 4: return EVP_sha384();
    case 5: return EVP_sha512();
    case 6: return EVP_sha224();
    case 8: return EVP_sha3_256();
    case 9: return EVP_sha3_384();
    case 10: return EVP_sha3_512();
    case 11: return EVP_sha3_224();
    default: return nullptr;
  }
}

namespace {

constexpr uint8_t kSha512Iv[64] = {
    0x6a, 0x09, 0xe6, 0x67, 0xf3, 0xbc, 0xc9, 0x08, 0xbb, 0x67, 0xae, 0x85, 0x84, 0xca, 0xa7, 0x3b,
    0x3c, 0x6e, 0xf3, 0x72, 0xfe, 0x94, 0xf8, 0x2b, 0xa5, 0x4f, 0xf5, 0x3a, 0x5f, 0x1d, 0x36, 0xf1,
    0x51, 0x0e, 0x52, 0x7f, 0xad, 0xe6, 0x82, 0xd1, 0x9b, 0x05, 0x68, 0x8c, 0x2b, 0x3e, 0x6c, 0x1f,
    0x1f, 0x83, 0xd9, 0xab, 0xfb, 0x41, 0xbd, 0x6b, 0x5b, 0xe0, 0xcd, 0x19, 0x13, 0x7e, 0x21, 0x79};
constexpr uint8_t kSha384Iv[64] = {
    0xcb, 0xbb, 0x9d, 0x5d, 0xc1, 0x05, 0x9e, 0xd8, 0x62, 0x9a, 0x29, 0x2a, 0x36, 0x7c, 0xd5, 0x07,
    0x91, 0x59, 0x01, 0x5a, 0x30, 0x70, 0xdd, 0x17, 0x15, 0x2f, 0xec, 0xd8, 0xf7, 0x0e, 0x59, 0x39,
    0x67, 0x33, 0x26, 0x67, 0xff, 0xc0, 0x0b, 0x31, 0x8e, 0xb4, 0x4a, 0x87, 0x68, 0x58, 0x15, 0x11,
    0xdb, 0x0c, 0x2e, 0x0d, 0x64, 0xf9, 0x8f, 0xa7, 0x47, 0xb5, 0x48, 0x1d, 0xbe, 0xfa, 0x4f, 0xa4};
constexpr uint8_t kSha224Iv[32] = {0xc1, 0x05, 0x9e, 0xd8, 0x36, 0x7c, 0xd5, 0x07, 0x30, 0x70, 0xdd,
                                   0x17, 0xf7, 0x0e, 0x59, 0x39, 0xff, 0xc0, 0x0b, 0x31, 0x68, 0x58,
                                   0x15, 0x11, 0x64, 0xf9, 0x8f, 0xa7, 0xbe, 0xfa, 0x4f, 0xa4};

}  // namespace

// Length of the initial value field, which is the digest's full internal state and not its output:
// SHA-384 returns 48 bytes but has a 64-byte field, SHA-224 returns 28 and has 32. Zero means that
// the request carries no such field.
size_t initial_value_size(uint32_t t) { return t == 4 || t == 5 ? 64 : t == 6 ? 32 : 0; }

// Compares the field with the constant of its type. A type without a constant gives false, even
// for an empty field, so a caller that accepts such types must look at initial_value_size first,
// as skip_initial_value does.
bool is_initial_value(uint32_t t, std::span<const uint8_t> given) {
  const uint8_t* want = t == 4 ? kSha384Iv : t == 5 ? kSha512Iv : t == 6 ? kSha224Iv : nullptr;
  return want != nullptr && given.size() == initial_value_size(t) && std::memcmp(want, given.data(), given.size()) == 0;
}

namespace {

using keys::kKeyAes;
using keys::kKeyDes3;
using keys::kKeyGeneric;

constexpr uint16_t kHash = 0x0606, kHashStart = 0x0206, kHashUpdate = 0x0006, kHashFinish = 0x0406;
constexpr uint16_t kMac = 0x0607, kHmacStart = 0x0207, kHmacUpdate = 0x0007, kHmacFinish = 0x0407;
constexpr uint16_t kCmacStart = 0x0270, kCmacUpdate = 0x0070, kCmacFinish = 0x0470;
constexpr uint16_t kRandom = 0x0101, kFipsRandom = 5, kSha3 = 277;
constexpr uint32_t kCmacType = 7;
constexpr size_t kMaxRandom = 16296;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct RandCtxFree {
  void operator()(EVP_RAND_CTX* p) const { EVP_RAND_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using RandCtx = std::unique_ptr<EVP_RAND_CTX, RandCtxFree>;

// The opcode without the DMA flag. A handler registered in both forms compares this value with the
// constants above, so both forms take the same branch.
uint16_t base(const Command& c) { return static_cast<uint16_t>(c.opcode & ~kDmaBit); }

// The hash-type input of a command: the initial hash value the client sends for types above
// SHA-256 (an empty entry for 7 to 11) must be the standard one.
bool skip_initial_value(orv::WireReader& r, uint32_t t) {
  const size_t n = initial_value_size(t);
  if (n == 0) return true;
  std::span<const uint8_t> iv;
  return r.bytes(n, iv) && is_initial_value(t, iv);
}

// Consumes the rest of the request. The span points into the reader's buffer and owns nothing, so
// each handler copies it into a vector before handing work to later().
std::span<const uint8_t> rest(orv::WireReader& r) {
  std::span<const uint8_t> s;
  if (!r.bytes(r.remaining(), s)) return {};
  return s;
}

// A MAC context: HMAC over the type's digest, or AES-CMAC.
MacCtx new_mac(uint32_t t, std::span<const uint8_t> key) {
  const bool cmac = t == kCmacType;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, cmac ? "CMAC" : "HMAC", nullptr);
  if (mac == nullptr) return nullptr;
  MacCtx ctx(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);
  if (!ctx) return nullptr;
  OSSL_PARAM params[2];
  // CMAC needs the cipher that fits the key: 16 bytes select AES-128, 24 select AES-192 and
  // everything else AES-256. For HMAC the name is computed but not used.
  const char* cipher = key.size() == 16 ? "AES-128-CBC" : key.size() == 24 ? "AES-192-CBC" : "AES-256-CBC";
  const EVP_MD* md = digest_of(t);
  if (!cmac && md == nullptr) return nullptr;
  params[0] = cmac ? OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0)
                   : OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0);
  params[1] = OSSL_PARAM_construct_end();
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return nullptr;
  return ctx;
}

// Ends the MAC and trims the buffer to the real length. A failure gives an empty vector, which
// callers notice because they compare its size with the one they expect, and that is never 0 for a
// MAC that was started.
std::vector<uint8_t> mac_final(EVP_MAC_CTX* ctx) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  size_t n = 0;
  if (EVP_MAC_final(ctx, out.data(), &n, out.size()) != 1) return {};
  out.resize(n);
  return out;
}

// ---- Hashes ----

struct HashStream : ContextStream {
  uint32_t type = 0;
  MdCtx md;
};

Reply hash_once(NodeState&, const Command& c, const Origin&) {
  const uint32_t t = c.param2;
  const EVP_MD* md = digest_of(t);
  // MD5 (type 1) is refused here although hash_part accepts it in a stream.
  if (md == nullptr || t == 1) return fail(rc::kInvalidCryptoMechanism);
  orv::WireReader r(c.data);
  if (!skip_initial_value(r, t)) return fail(rc::kInvalidInput);
  if (static_cast<size_t>(EVP_MD_get_size(md)) > c.rlen) return fail(rc::kResultSize);
  std::vector<uint8_t> data(r.remaining());
  std::span<const uint8_t> d = rest(r);
  std::copy(d.begin(), d.end(), data.begin());
  return later([md, data = std::move(data)]() {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) return fail(rc::kFunctionFailed);
    out.resize(n);
    return ok(std::move(out));
  });
}

// Stream parts share this: the caller's context, then `work` on it outside the lock.
template <typename F>
Reply on_context(NodeState& st, const Command& c, F work) {
  auto app = app_of(st, c.sess_handle);
  if (!app) return fail(app.error());
  auto ctx = ContextStore::of(st).get(*app, c.ctx);
  if (!ctx) return fail(ctx.error());
  // The captured pointer shares ownership, so a free command that removes the context from the
  // store meanwhile does not destroy it under the work. The mutex then keeps two parts from using
  // one stream at the same time.
  return later([ctx = *ctx, work]() {
    std::lock_guard g(ctx->mu);
    return work(*ctx);
  });
}

// Serves start, update and finish. Each carries data, and a start or finish runs the shared update
// step too, so a stream can take data in its first and last command. A start puts a new stream in
// the context, and a finish returns the digest and removes it.
Reply hash_part(NodeState& st, const Command& c, const Origin&) {
  const uint16_t op = base(c);
  const uint32_t t = c.param2;
  const EVP_MD* md = digest_of(t);
  if (md == nullptr) return fail(rc::kInvalidCryptoMechanism);
  orv::WireReader r(c.data);
  if (op == kHashStart && !skip_initial_value(r, t)) return fail(rc::kInvalidInput);
  // Room for the digest is checked before the stream is touched. A SHA-384 finish with rlen 32
  // fails here because it needs 48, and the stream stays intact, so the finish can be sent again
  // with a larger buffer.
  if (op == kHashFinish && static_cast<size_t>(EVP_MD_get_size(md)) > c.rlen) return fail(rc::kResultSize);
  std::span<const uint8_t> d = rest(r);
  std::vector<uint8_t> data(d.begin(), d.end());
  return on_context(st, c, [op, t, md, data](Context& ctx) {
    if (op == kHashStart) {
      // The new stream replaces whatever the context held, but only once its digest is
      // initialised; a failure leaves the old stream in place.
      auto s = std::make_unique<HashStream>();
      s->type = t;
      s->md.reset(EVP_MD_CTX_new());
      if (!s->md || EVP_DigestInit_ex(s->md.get(), md, nullptr) != 1) return fail(rc::kFunctionFailed);
      ctx.stream = std::move(s);
    }
    HashStream* s = ctx.as<HashStream>();
    if (s == nullptr || s->type != t) return fail(kNotInitialized);
    if (!data.empty() && EVP_DigestUpdate(s->md.get(), data.data(), data.size()) != 1) return fail(rc::kFunctionFailed);
    if (op != kHashFinish) return ok({});
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    const bool done = EVP_DigestFinal_ex(s->md.get(), out.data(), &n) == 1;
    // A finalised digest context cannot take more data, so the stream is dropped even when the
    // final step failed, and the client must start again.
    ctx.stream.reset();
    if (!done) return fail(rc::kFunctionFailed);
    out.resize(n);
    return ok(std::move(out));
  });
}

// ---- HMAC and CMAC streams ----

struct MacStream : ContextStream {
  uint32_t type = 0;
  // Direction chosen at the start, where the key's sign or verify attribute was checked. Later
  // parts must repeat it, or a stream opened with one permission could be finished as the other.
  bool verify = false;
  MacCtx mac;
};

// Starts an HMAC (0x0207: [initial value] . key handle . data) or CMAC (0x0270: 16 zero bytes .
// key handle . data) stream.
Reply mac_start(NodeState& st, const Command& c, const Origin&) {
  const bool cmac = base(c) == kCmacStart;
  const uint32_t t = cmac ? kCmacType : c.param2;
  const bool verify = cmac ? (c.param1 & 1) != 0 : (c.param1 & 1) != 0;
  if (!cmac && (digest_of(t) == nullptr || t == 1)) return fail(rc::kInvalidCryptoMechanism);
  orv::WireReader r(c.data);
  uint64_t handle = 0;
  if (cmac ? !r.skip(16) : !skip_initial_value(r, t)) return fail(rc::kInvalidInput);
  if (!r.u64be(handle)) return fail(rc::kInvalidInput);
  std::span<const uint8_t> d = rest(r);
  std::vector<uint8_t> data(d.begin(), d.end());
  // The key is resolved and its permission checked only at the start. Updates and the finish look
  // up no key and rely on the state held in the stream.
  auto key = use_key(st, c.sess_handle, handle, verify ? keys::attr::kVerify : keys::attr::kSign,
                     cmac ? std::initializer_list<uint32_t>{kKeyAes} : std::initializer_list<uint32_t>{kKeyGeneric, kKeyAes, kKeyDes3});
  if (!key) return fail(key.error());
  return on_context(st, c, [t, verify, data, key = *key](Context& ctx) {
    auto s = std::make_unique<MacStream>();
    s->type = t;
    s->verify = verify;
    s->mac = new_mac(t, key.value->span());
    if (!s->mac) return fail(rc::kFunctionFailed);
    if (!data.empty() && EVP_MAC_update(s->mac.get(), data.data(), data.size()) != 1) return fail(rc::kFunctionFailed);
    ctx.stream = std::move(s);
    return ok({});
  });
}

// HMAC update and finish (0x0007, 0x0407: for verification the expected MAC (64) first) and CMAC
// update and finish (16 bytes: zeros, or the expected MAC at a verifying finish; 8; 16; data).
Reply mac_part(NodeState& st, const Command& c, const Origin&) {
  const uint16_t op = base(c);
  const bool cmac = op == kCmacUpdate || op == kCmacFinish;
  const bool finish = op == kHmacFinish || op == kCmacFinish;
  const bool verify = (c.param1 & 1) != 0;
  const uint32_t t = cmac ? kCmacType : c.param2;
  orv::WireReader r(c.data);
  std::span<const uint8_t> expected;
  if (cmac) {
    // Every CMAC part has this 40-byte prefix, so the first 16 bytes are always read, but they
    // count as an expected MAC only at a verifying finish.
    if (!r.bytes(16, expected) || !r.skip(24)) return fail(rc::kInvalidInput);
  } else if (finish && verify && !r.bytes(64, expected)) {
    return fail(rc::kInvalidInput);
  }
  std::span<const uint8_t> d = rest(r);
  std::vector<uint8_t> data(d.begin(), d.end()), want(expected.begin(), expected.end());
  // Type 4 gives 48. An unknown type gives 0 and gets no further than the type comparison below,
  // because mac_start opens no stream for it.
  const size_t size = cmac ? 16 : (digest_of(t) ? static_cast<size_t>(EVP_MD_get_size(digest_of(t))) : 0);
  if (finish && !verify && size > c.rlen) return fail(rc::kResultSize);
  return on_context(st, c, [t, verify, finish, data, want, size](Context& ctx) {
    MacStream* s = ctx.as<MacStream>();
    if (s == nullptr || s->type != t || s->verify != verify) return fail(kNotInitialized);
    if (!data.empty() && EVP_MAC_update(s->mac.get(), data.data(), data.size()) != 1) return fail(rc::kFunctionFailed);
    if (!finish) return ok({});
    std::vector<uint8_t> mac = mac_final(s->mac.get());
    ctx.stream.reset();
    if (mac.size() != size) return fail(rc::kFunctionFailed);
    if (!verify) return ok(std::move(mac));
    // The expected HMAC field is 64 bytes for every type, so only its first size bytes count: 32
    // for SHA-256, with the rest ignored. CRYPTO_memcmp takes the same time wherever the first
    // difference lies.
    return CRYPTO_memcmp(mac.data(), want.data(), size) == 0 ? ok({}) : fail(kMacMismatch);
  });
}

// ---- One-call MAC (0x0607): param1 8 sign, 9 verify, 10/11 the key checks of each ----

Reply mac_once(NodeState& st, const Command& c, const Origin&) {
  const uint32_t t = c.param2;
  const bool cmac = t == kCmacType;
  // param1 packs two choices: odd values verify, and 10 and 11 stop after the key lookup. The key
  // checks still parse the same fields as the operation they stand for, so 11 must carry an
  // expected MAC.
  const bool verify = c.param1 == 9 || c.param1 == 11;
  const bool key_check = c.param1 == 10 || c.param1 == 11;
  if (c.param1 < 8 || c.param1 > 11) return fail(rc::kInvalidInput);
  // One-call HMAC is limited to types 2 to 6, the SHA-1 and SHA-2 family; MD5 and the SHA-3 types
  // are refused.
  if (!cmac && (digest_of(t) == nullptr || t == 1 || t > 6)) return fail(rc::kInvalidCryptoMechanism);
  orv::WireReader r(c.data);
  std::span<const uint8_t> expected;
  uint64_t mac_len = 16;
  // The MAC field is 16 bytes whatever length is declared. With mac_len 8, only its first 8 bytes
  // are compared.
  if (verify && cmac && (!r.u64be(mac_len) || !r.bytes(16, expected) || mac_len > 16)) return fail(rc::kInvalidInput);
  if (verify && !cmac && !r.bytes(64, expected)) return fail(rc::kInvalidInput);
  if (!cmac && !skip_initial_value(r, t)) return fail(rc::kInvalidInput);
  uint64_t handle = 0;
  if (!r.u64be(handle)) return fail(rc::kInvalidInput);
  auto key = use_key(st, c.sess_handle, handle, verify ? keys::attr::kVerify : keys::attr::kSign,
                     cmac ? std::initializer_list<uint32_t>{kKeyAes} : std::initializer_list<uint32_t>{kKeyGeneric, kKeyAes, kKeyDes3});
  // Outside FIPS mode (state 1 or below) a generic secret serves a one-call HMAC whatever its
  // sign and verify attributes say; in FIPS mode it needs them.
  if (!key && key.error() == rc::kFunctionNotPermitted && !cmac && static_cast<int8_t>(st.cfg.fips_state) <= 1)
    key = use_key(st, c.sess_handle, handle, 0, {kKeyGeneric});
  if (!key) return fail(key.error());
  // A key check: the key may be used for the operation (the key sanity code).
  if (key_check) return fail(kKeySanityOk);
  const size_t size = cmac ? 16 : static_cast<size_t>(EVP_MD_get_size(digest_of(t)));
  if (!verify && size > c.rlen) return fail(rc::kResultSize);
  const size_t compare = cmac ? static_cast<size_t>(mac_len) : size;
  std::span<const uint8_t> d = rest(r);
  std::vector<uint8_t> data(d.begin(), d.end()), want(expected.begin(), expected.end());
  return later([key = *key, t, verify, data, want, size, compare]() {
    MacCtx m = new_mac(t, key.value->span());
    if (!m || (!data.empty() && EVP_MAC_update(m.get(), data.data(), data.size()) != 1)) return fail(rc::kFunctionFailed);
    std::vector<uint8_t> mac = mac_final(m.get());
    if (mac.size() != size) return fail(rc::kFunctionFailed);
    if (!verify) return ok(std::move(mac));
    // A declared length of 0 must fail by itself, because comparing zero bytes reports equality
    // and would accept every MAC.
    return compare > 0 && CRYPTO_memcmp(mac.data(), want.data(), compare) == 0 ? ok({}) : fail(kMacMismatch);
  });
}

// ---- SHA-3 and SHAKE (management command 277): 4 zero bytes, data; reply header and output ----

Reply sha3(NodeState&, const Command& c, const Origin&) {
  const uint32_t t = c.param2;
  orv::WireReader r(c.data);
  // rlen covers the 16-byte response header and the output, so it is checked before the
  // subtraction below, which would wrap for a smaller value.
  if (!r.skip(4) || c.rlen < 16) return fail(rc::kInvalidInput);
  const size_t n = c.rlen - 16;
  const EVP_MD* md = t == 12 ? EVP_shake128() : t == 13 ? EVP_shake256() : (t >= 8 && t <= 11 ? digest_of(t) : nullptr);
  if (md == nullptr) return status_only(rc::kInvalidCryptoMechanism);
  const bool shake = t >= 12;
  // SHAKE may produce 1 to 8000 bytes. The fixed digests must be asked for exactly: SHA3-256 needs
  // rlen 48, that is 16 for the header and 32 for the output. This also guarantees that
  // EVP_DigestFinal_ex below fills out without writing past it.
  if (n == 0 || n > 8000 || (!shake && n != static_cast<size_t>(EVP_MD_get_size(md)))) return status_only(rc::kInvalidInput);
  std::span<const uint8_t> d = rest(r);
  std::vector<uint8_t> data(d.begin(), d.end());
  return later([md, shake, n, data]() {
    MdCtx ctx(EVP_MD_CTX_new());
    std::vector<uint8_t> out(n);
    unsigned m = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        (!data.empty() && EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) ||
        (shake ? EVP_DigestFinalXOF(ctx.get(), out.data(), n) != 1 : EVP_DigestFinal_ex(ctx.get(), out.data(), &m) != 1)) {
      return status_only(rc::kFunctionFailed);
    }
    std::vector<uint8_t> reply = response_header(rc::kOk, 0, 0, static_cast<uint32_t>(n));
    reply.insert(reply.end(), out.begin(), out.end());
    return Reply{rc::kOk, std::move(reply)};
  });
}

// ---- Random numbers and the DRBG ----

Reply random_bytes(size_t n, size_t rlen) {
  // The length must fit both the reply and the cap; the cap also keeps it within the int that
  // RAND_bytes takes. Zero is valid and yields no random bytes.
  if (n > rlen || n > kMaxRandom) return fail(rc::kInvalidInput);
  return later([n]() {
    std::vector<uint8_t> out(n);
    if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) return fail(rc::kFunctionFailed);
    return ok(std::move(out));
  });
}

struct DrbgStream : ContextStream {
  RandCtx rand;
  uint64_t reseed_interval = 0;
  // Successful generate calls since the last instantiation or reseed, not bytes.
  uint64_t generated = 0;
};

// 0x800A/0x801A initialise, 0x800E/0x801E reseed, 0x800C generate. Every request begins with the
// 8-byte parameter block and the SHA-512 initial value.
Reply drbg(NodeState& st, const Command& c) {
  // Bit 0x0010 only tells that an extra field is present, so it is masked out to get the
  // operation: 0x801A and 0x800A are both an initialise.
  const uint16_t kind = c.param2 & ~0x0010;
  orv::WireReader r(c.data);
  std::span<const uint8_t> block, iv, extra, pers, add;
  if (!r.bytes(8, block) || !r.bytes(64, iv) || !is_initial_value(5, iv)) return fail(rc::kInvalidInput);
  const bool with_extra = (c.param2 & 0x0010) != 0;
  uint64_t interval = 0, init = 0;
  if (kind == 0x800A) {
    if (!r.u64be(interval) || (with_extra && !r.bytes(block[3], extra)) || !r.u64be(init) || !r.bytes(block[1], pers) ||
        interval > (1ull << 48)) {
      return fail(rc::kInvalidInput);
    }
  } else if (kind == 0x800E) {
    if ((with_extra && !r.bytes(block[3], extra)) || !r.bytes(block[1], add)) return fail(rc::kInvalidInput);
  } else if (kind == 0x800C) {
    // A generate uses the first two bytes as one big-endian length: 0x01 and 0x20 give 288 bytes
    // of additional input. The other two kinds take the single byte block[1].
    const size_t n = static_cast<size_t>(block[0]) << 8 | block[1];
    if (!r.bytes(n, add)) return fail(rc::kInvalidInput);
    if (c.param1 > c.rlen || c.param1 > kMaxRandom) return fail(rc::kInvalidInput);
  } else {
    return fail(rc::kInvalidInput);
  }
  std::vector<uint8_t> p(pers.begin(), pers.end()), a(add.begin(), add.end());
  const size_t want = c.param1;
  return on_context(st, c, [kind, interval, p, a, want](Context& ctx) {
    if (kind == 0x800A) {
      EVP_RAND* alg = EVP_RAND_fetch(nullptr, "HASH-DRBG", nullptr);
      auto s = std::make_unique<DrbgStream>();
      // With no parent, the instance draws its own seed material instead of taking it from another
      // DRBG. A failed fetch leaves rand null, and EVP_RAND_free accepts null, so the one check
      // below covers both the fetch and the allocation.
      s->rand.reset(alg ? EVP_RAND_CTX_new(alg, nullptr) : nullptr);
      EVP_RAND_free(alg);
      OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, const_cast<char*>("SHA512"), 0),
                              OSSL_PARAM_construct_end()};
      if (!s->rand || EVP_RAND_instantiate(s->rand.get(), 256, 0, p.data(), p.size(), params) != 1) {
        return fail(rc::kFunctionFailed);
      }
      s->reseed_interval = interval;
      ctx.stream = std::move(s);
      return ok({});
    }
    DrbgStream* s = ctx.as<DrbgStream>();
    if (s == nullptr) return fail(kNotInitialized);
    if (kind == 0x800E) {
      // No entropy is passed, so the DRBG fetches fresh entropy itself and mixes the client's
      // bytes in as additional input.
      if (EVP_RAND_reseed(s->rand.get(), 0, nullptr, 0, a.data(), a.size()) != 1) return fail(rc::kFunctionFailed);
      s->generated = 0;
      return ok({});
    }
    // A context past its reseed interval reseeds before it generates.
    if (s->reseed_interval != 0 && s->generated >= s->reseed_interval) {
      if (EVP_RAND_reseed(s->rand.get(), 0, nullptr, 0, nullptr, 0) != 1) return fail(rc::kFunctionFailed);
      s->generated = 0;
    }
    std::vector<uint8_t> out(want);
    if (want && EVP_RAND_generate(s->rand.get(), out.data(), want, 256, 0, a.data(), a.size()) != 1) {
      return fail(rc::kFunctionFailed);
    }
    ++s->generated;
    return ok(std::move(out));
  });
}

// 0x0101 in class 1: random bytes (param2 0, param1 the length) or the DRBG (param2 0x80xx).
Reply random_or_drbg(NodeState& st, const Command& c, const Origin&) {
  if (c.param2 == 0) return random_bytes(c.param1, c.rlen);
  if ((c.param2 & 0x8000) != 0) return drbg(st, c);
  return fail(rc::kInvalidInput);
}

// FIPS random bytes (class 2, 5): the length in param2.
Reply fips_random(NodeState& st, const Command& c, const Origin&) {
  auto app = app_of(st, c.sess_handle);
  if (!app) return fail(app.error());
  return random_bytes(c.param2, c.rlen);
}

}  // namespace

}  // namespace hsm_sim::sym

namespace hsm_sim {

void register_sym_digest_commands(CommandTable& t) {
  using namespace sym;
  register_with_dma(t, kClassStream, kHash, "hash", hash_once);
  register_with_dma(t, kClassStream, kHashStart, "hash_start", hash_part);
  register_with_dma(t, kClassStream, kHashUpdate, "hash_update", hash_part);
  register_with_dma(t, kClassStream, kHashFinish, "hash_finish", hash_part);
  register_with_dma(t, kClassCrypto, kHmacStart, "hmac_start", mac_start);
  register_with_dma(t, kClassStream, kHmacUpdate, "hmac_update", mac_part);
  register_with_dma(t, kClassStream, kHmacFinish, "hmac_finish", mac_part);
  register_with_dma(t, kClassCrypto, kCmacStart, "cmac_start", mac_start);
  register_with_dma(t, kClassCrypto, kCmacUpdate, "cmac_update", mac_part);
  register_with_dma(t, kClassCrypto, kCmacFinish, "cmac_finish", mac_part);
  register_with_dma(t, kClassCrypto, kMac, "mac", mac_once);
  register_with_dma(t, kClassStream, kRandom, "random", random_or_drbg);
  register_with_dma(t, kClassContext, kFipsRandom, "fips_random", fips_random, false);
  // sha3 works out its output length from rlen and writes the response header itself, unlike the
  // handlers above that reply through ok().
  t.add({.opcode = kSha3, .name = "sha3", .run = sha3, .sizes_own_reply = true});
}

}  // namespace hsm_sim
