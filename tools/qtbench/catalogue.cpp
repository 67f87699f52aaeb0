// qtbench: the test catalogue: the menu, each test's set-up dialogue and keys, the per-worker
// initialiser, the operation of one loop iteration and the finaliser.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "orvtools/tools_util.h"
#include "qtbench.h"
#include "vorlin/vorlin_ec.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_rsa.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_sign.h"
#include "vorlin/vorlin_ssl.h"
#include "vorlin/vorlin_sym.h"
#include "vorlin/vorlin_template.h"
#include "vorlin/vorlin_wrap.h"

namespace qtbench {

namespace {

// The first two values go to the v1.5 calls as block types and the last two to the v2.2 calls as
// the choice of padding, so one run of numbers serves both families.
constexpr uint32_t kBT1 = 0, kBT2 = 1, kOaep = 2, kPss = 3;
constexpr uint32_t kResHost = 0;
// These numbers follow neither the host helpers nor the prompt. P-384 is 3 here, 14 in
// util_curve_id and 2 when typed at the EC curve question, so a new curve has to be added to each
// mapping separately.
constexpr uint32_t kCurveP192 = 0, kCurveP256 = 2, kCurveP384 = 3, kCurveSecp256k1 = 34;  // the client API's numbers

// Process-wide test data.
const char message[] = "abcde";
// Counts the letters of message without its terminating zero, so sizeof message would be one too
// many for the digest, HMAC and DSA calls.
constexpr uint32_t msglen = 5;
// Changed by the digest and HMAC set-up and not put back afterwards, so the choice carries over to
// later RSA and EC runs in the same process. Those take both their hash algorithm and their digest
// length from it. The starting value 5 gives 64 bytes in hash_size.
int hash_type = 5;  // SHA512_TYPE
uint32_t block_type = kBT1;
uint32_t modexp_len = 512;
// Shared by the workers and large enough for a 4096-bit modulus (4096 / 8 = 512). For the verify
// and decrypt tests the set-up fills it once before the workers start and they use it as input.
// For the sign and encrypt tests it merely receives output that nothing here reads back.
uint8_t signature[512];
constexpr uint32_t signlen = 512;
// The ECDSA counterpart of signature: filled by the set-up for a verification run, an output area
// for a signing run.
uint8_t sig_r[80], sig_s[80];
// The ECDSA k input: its first prime-length bytes are used.
const uint8_t rand_per_message[48] = {0x3b, 0x1e, 0x7a, 0x52, 0x19, 0xc4, 0x6d, 0x0e, 0x88, 0x21, 0x5f, 0x93,
                                      0x4a, 0x07, 0xd2, 0x6c, 0x15, 0xe9, 0x30, 0xab, 0x74, 0x2f, 0x58, 0xc1,
                                      0x0d, 0x96, 0x63, 0xb8, 0x41, 0xfa, 0x27, 0x5c, 0x3e, 0x81, 0x12, 0xd7,
                                      0x6a, 0x49, 0xf0, 0x35, 0x9c, 0x04, 0xbe, 0x73, 0x28, 0xe5, 0x50, 0x1f};

// The TLS tests' inputs shared by every worker: the randoms (never filled), the handshake
// messages, the pre-master secret the set-up encrypted, and the context the set-up allocated for
// the run (freed with the run's keys).
uint8_t client_random[32], server_random[32];
uint8_t handshake_messages[1262];
uint8_t enc_pre_master[512];
// Zero means that no context is held; delete_run_keys tests for that and restores it.
uint64_t run_context = 0;
constexpr uint8_t kPreMasterByte = 0x03;

#include "static_keys.inc"

// Indexed by key size: entry i is the public part and entry 4 + i the private part of the same
// pair, with i = modlen / 1024 - 1. The order must stay in step with the three length tables
// below.
const uint8_t* const st_key[8] = {st_pub_key_1024, st_pub_key_2048, st_pub_key_3072, st_pub_key_4096,
                                  st_pri_key_1024, st_pri_key_2048, st_pri_key_3072, st_pri_key_4096};
// Modulus length in bytes, also used as the length of the public key data. For 3072 bits the index
// is 2 and the length 384.
constexpr uint32_t st_ulModLen[4] = {128, 256, 384, 512};
// Length in bytes of each private key array, kept equal to the arrays by the assertion below,
// because the wrapping call reads that many bytes from the array.
constexpr uint32_t st_ulKeyLen[4] = {634, 1215, 1792, 2374};
// Passed to the key import as the length of the unwrapped key. Each entry is two and a half times
// the modulus length, for example 256 * 5 / 2 = 640.
constexpr uint32_t st_ulCrtSize[4] = {320, 640, 960, 1280};
static_assert(sizeof st_pri_key_1024 == 634 && sizeof st_pri_key_2048 == 1215 && sizeof st_pri_key_3072 == 1792 &&
              sizeof st_pri_key_4096 == 2374);
constexpr uint64_t kKekHandle = 4;
constexpr uint32_t kKeyWrapPad = 0x1091;

// The answer to the token key question. The two random number tests skip that question and leave
// the previous answer in place, which does not matter there because they create no key.
uint8_t token_flag = 0;
int curve_typed = 1;

// Indexed by the hash numbers of the digest menu, which are not in order of length: 5 (SHA-512)
// gives 64 while 6 (SHA-224) gives 28. Zero or an unknown number gives length 0 instead of reading
// outside the table.
uint32_t hash_size(int h) {
  static constexpr uint8_t kSizes[7] = {0, 16, 20, 32, 48, 64, 28};
  return h >= 0 && h <= 6 ? kSizes[h] : 0;
}

// Bytes of one field element: 24, 32 or 48. P-256 and secp256k1 share the final 32, and so would
// an unknown curve number. The largest result, 48, is also the size of rand_per_message, which is
// copied by this length.
uint32_t prime_length(uint32_t curve) {
  if (curve == kCurveP192) return 24;
  return curve == kCurveP384 ? 48 : 32;
}
// The curve identifier of the host helpers (get_openssl_curve_id) of a curve.
int util_curve_id(uint32_t curve) {
  // Must agree with kUtilIds in setup_test, which picks the curve of the generated key; otherwise
  // the base point and the prime would belong to a different curve than the key.
  if (curve == kCurveP192) return 1;
  if (curve == kCurveP384) return 14;
  return curve == kCurveSecp256k1 ? 16 : 2;
}

// Field prime and base point of a curve, big-endian, prime-length bytes each.
struct ec_curve {
  uint8_t p[80], x[80], y[80];
};
// Takes the numbers from OpenSSL's built-in group instead of a table. Returns false if the curve
// is unknown to the library, an allocation fails or a value does not fit; out may be partly filled
// by then, so callers drop it.
bool curve_params(uint32_t curve, ec_curve& out) {
  const int nid = get_openssl_curve_id(util_curve_id(curve));
  const int L = static_cast<int>(prime_length(curve));
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> g(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_new(), BN_free), x(BN_new(), BN_free), y(BN_new(), BN_free);
  if (!g || !p || !x || !y) return false;
  // Clears the bytes beyond the prime length too, so that callers may copy the full 80-byte arrays
  // as well as the first L bytes.
  std::memset(&out, 0, sizeof out);
  // BN_bn2binpad pads on the left to exactly L bytes. A coordinate with a leading zero byte
  // therefore keeps its position, where an unpadded conversion would shift it.
  return EC_GROUP_get_curve(g.get(), p.get(), nullptr, nullptr, nullptr) &&
         EC_POINT_get_affine_coordinates(g.get(), EC_GROUP_get0_generator(g.get()), x.get(), y.get(), nullptr) &&
         BN_bn2binpad(p.get(), out.p, L) == L && BN_bn2binpad(x.get(), out.x, L) == L &&
         BN_bn2binpad(y.get(), out.y, L) == L;
}

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
// With a non-blocking request type, ERR_REQUEST_PENDING means the request was accepted, so it is
// not reported. The same code from a blocking call (req_type 0) does count as an error.
bool is_error(uint32_t rc, uint32_t req_type) { return rc != 0 && !(req_type != 0 && rc == ERR_REQUEST_PENDING); }
// The run stores the modulus size in bits while the client calls take bytes: 2048 becomes 256.
uint16_t mod_bytes(const apiThreadData_t* t) { return static_cast<uint16_t>(t->modlen / 8); }

// ---- per-test buffers ----

struct pkcs_spec {
  std::vector<uint8_t> input, output;
  int crt_mode = 0;
  uint64_t key = 0;
  uint16_t in_len = 0, out_len = 0;
};
// Serves the PSS, OAEP and hash-sized v1.5 tests. decSig and res_len belong to the worker, unlike
// the shared signature buffer, so decrypted results of different workers do not mix.
struct rsa_spec {
  uint8_t hash[80] = {};
  std::vector<uint8_t> decSig;
  uint32_t res_len = 0;
  uint16_t hash_size = 0;
};
struct hash_spec {
  std::vector<uint8_t> digest;
};
struct modexp_spec {
  std::vector<uint8_t> a, e, m, r;
  uint16_t alen = 0, elen = 0, mlen = 0;
};
// The 80-byte arrays are larger than the longest prime (48 bytes) and start zeroed. What lies
// beyond prime_length stays zero unless a call writes there.
struct ecdsa_spec {
  uint8_t k[80] = {}, hash[80] = {}, pub_x[80] = {}, pub_y[80] = {}, Gx[80] = {}, Gy[80] = {}, prime[80] = {};
  uint32_t prime_length = 0;
  uint16_t hash_size = 0;
};
// Used by the block cipher, random number and RC4 tests, each of which fills just the members it
// needs. It does not own context_handle: deleting the object leaves the context allocated, so
// fin_rc4 has to release it.
struct sym_spec {
  std::vector<uint8_t> input, output;
  uint8_t iv[16] = {}, key[24] = {};
  uint32_t iLen = 0;
  uint64_t context_handle = 0;
  uint8_t tag[16] = {};
};

// A worker's TLS state: the context it works in (its own, or the run's), the sequence numbers
// and IVs, the outputs, and for a record its payload and room.
struct tls_spec {
  tls_spec() = default;
  // The destructor frees the context, so a copy would lead to the same context being freed twice.
  tls_spec(const tls_spec&) = delete;
  tls_spec& operator=(const tls_spec&) = delete;
  ~tls_spec() {
    // Runs when the worker finishes and also when an initialiser gives up half-way and its
    // unique_ptr goes out of scope. A worker on the run's context skips it, since the other
    // workers still use that context and delete_run_keys frees it.
    if (own_context) Vqx2FreeContext(session_handle, 0, context_handle);
  }
  uint64_t context_handle = 0;
  bool own_context = false;
  uint8_t client_seq[8] = {}, client_iv[16] = {}, server_seq[8] = {}, server_iv[16] = {};
  uint8_t enc_client_finished[256] = {}, enc_server_finished[256] = {}, client_finished[64] = {},
          server_finished[64] = {}, master_secret[48] = {};
  uint8_t prime[80] = {}, peer_x[80] = {}, peer_y[80] = {};
  std::vector<uint8_t> input, output;
  // The call stores the record length through its address. As a member it still exists when a
  // non-blocking request completes after the operation has returned.
  uint16_t protected_len = 0;
};

template <typename T>
T* spec(apiThreadData_t* t) {
  // The cast is unchecked. T must be the type that the test's initialiser stored, which holds as
  // long as get_test_func pairs an initialiser, an operation and a finaliser of the same family.
  return static_cast<T*>(t->testspec);
}
template <typename T>
void free_spec(apiThreadData_t* t) {
  // The right T matters here as well, because delete runs that type's destructor, which frees the
  // vectors and, for tls_spec, its own context. Clearing the pointer turns a second call into a
  // delete of null, which does nothing.
  delete static_cast<T*>(t->testspec);
  t->testspec = nullptr;
}

void random_bytes(uint8_t* p, size_t n) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen("/dev/urandom", "rb"), std::fclose);
  // A short read is treated like a device that could not be opened, and the whole buffer is then
  // written with the pattern below.
  if (f && std::fread(p, 1, n, f.get()) == n) return;
  // A fixed pattern that keeps the benchmark running without the device: the bytes begin 7, 138,
  // 13, since 2 * 131 + 7 = 269 wraps to 13.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 131 + 7);
}

// ---- symmetric tests ----

int init_sym(apiThreadData_t* t, uint32_t round, uint32_t extra) {
  auto* s = new (std::nothrow) sym_spec;
  if (!s) return -1;
  // Rounds the packet size up to whole cipher blocks, as ECB and CBC need: 1001 bytes become 1008
  // with either block size. The largest packet, 16200, becomes 16208 for AES, which still fits the
  // 16-bit length the operations pass.
  s->iLen = (t->msglen + round - 1) / round * round;
  // The extra bytes lie behind the data in both buffers. They are not counted in iLen and so are
  // not part of the length given to the cipher.
  s->input.assign(s->iLen + extra, 0);
  s->output.assign(s->iLen + extra, 0);
  random_bytes(s->input.data(), s->iLen);
  // A 3DES IV is one 8-byte block, an AES IV 16 bytes; with round 8 the rest of the array stays
  // zero.
  random_bytes(s->iv, round == 8 ? 8 : 16);
  random_bytes(s->key, sizeof s->key);
  t->testspec = s;
  return 0;
}
int init_3des(apiThreadData_t* t) { return init_sym(t, 8, 0); }
int init_aes(apiThreadData_t* t) { return init_sym(t, 16, 30); }
int init_random(apiThreadData_t* t) {
  auto* s = new (std::nothrow) sym_spec;
  if (!s) return -1;
  // Here input is the destination of the random bytes, and its size must stay equal to the 1024
  // that op_random asks for. output is left empty.
  s->input.assign(1024, 0);
  t->testspec = s;
  return 0;
}
void fin_sym(apiThreadData_t* t) { free_spec<sym_spec>(t); }

uint32_t op_3des(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<sym_spec>(t);
  const uint32_t rc = Vqx2Encrypt3Des(session_handle, rt, static_cast<uint16_t>(s->iLen), s->input.data(),
                                      s->output.data(), s->iv, t->hSymKey, id);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2Encrypt3Des()=%x\n", rc);
  return rc;
}
uint32_t op_aes(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<sym_spec>(t);
  uint32_t rc;
  if (t->cipher_mode == CBC) {
    rc = Vqx2EncryptAes(session_handle, rt, static_cast<uint16_t>(s->iLen), s->input.data(), s->output.data(), s->iv,
                        t->hSymKey, id);
  } else if (t->cipher_mode == ECB) {
    rc = Vqx2EncryptAesECB(session_handle, rt, static_cast<uint16_t>(s->iLen), s->input.data(), s->output.data(),
                           t->hSymKey, id, nullptr);
  } else {
    std::fprintf(stderr, "Invalid AES Cipher mode\n");
    // Returned without a request having been sent, so id is left untouched.
    return ERR_INVALID_INPUT;
  }
  if (is_error(rc, rt)) std::fprintf(stderr, "Encrypt Aes operation of mode %d failed with error=%x\n", t->cipher_mode, rc);
  return rc;
}
uint32_t op_aes_gcm(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  // The text has 24 characters, and that count is passed to the call as a literal; changing the
  // text means changing the count too.
  static const char kAad[] = "additional auth dataaaaa";
  auto* s = spec<sym_spec>(t);
  // Clears the tag of the previous iteration before the call produces a new one.
  std::memset(s->tag, 0, sizeof s->tag);
  const uint32_t rc = Vqx2EncryptAesGcm(session_handle, rt, s->iv, t->hSymKey, 24, u8(kAad),
                                        static_cast<uint16_t>(s->iLen), s->input.data(), s->output.data(), s->tag, id);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2EncryptAesGcm()=%x\n", rc);
  return rc;
}
uint32_t op_random(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<sym_spec>(t);
  const uint32_t rc = Vqx2Random(session_handle, rt, 1024, s->input.data(), id);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2Random()=%x\n", rc);
  return rc;
}
uint32_t op_fips_random(apiThreadData_t*, uint32_t, uint32_t*) {
  // A stack buffer is enough because this call takes no request type and has delivered its bytes
  // when it returns. That is also why select_test does not offer the test for non-blocking runs,
  // and why the test needs no initialiser or finaliser.
  uint8_t buf[1024];
  const uint32_t rc = Vqx2GenerateFipsRandom(session_handle, buf, sizeof buf);
  if (rc) std::fprintf(stderr, "Vqx2GenerateFipsRandom() = %s  %08x\n ", Vqx2ResultAsString(rc), rc);
  return rc;
}

// ---- RC4 through a context ----

int init_rc4(apiThreadData_t* t) {
  auto s = std::make_unique<sym_spec>();
  s->iLen = 128;
  s->input.assign(s->iLen, 0);
  s->output.assign(s->iLen, 0);
  random_bytes(s->input.data(), s->iLen);
  // The context belongs to this worker, so its key stream state is not shared. From here on a
  // failure has to free it by hand, since sym_spec has no destructor that would.
  if (Vqx2AllocContext(session_handle, 0, &s->context_handle) != 0) return -1;
  if (Vqx2InitializeRc4(session_handle, 0, s->context_handle, t->hSymKey, nullptr) != 0) {
    Vqx2FreeContext(session_handle, 0, s->context_handle);
    return -1;
  }
  // Ownership moves to the thread data only once everything has succeeded; a failed initialiser
  // leaves testspec as it was.
  t->testspec = s.release();
  return 0;
}
void fin_rc4(apiThreadData_t* t) {
  // The context goes first because its handle is stored in the object deleted next. The handle is
  // read without a null check, so this may run only after init_rc4 has succeeded.
  Vqx2FreeContext(session_handle, 0, spec<sym_spec>(t)->context_handle);
  free_spec<sym_spec>(t);
}
// Without update: every iteration encrypts with the key stream where the initialisation left it.
uint32_t op_rc4(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<sym_spec>(t);
  const uint32_t rc = Vqx2EncryptRc4(session_handle, rt, s->context_handle, 0, static_cast<uint16_t>(s->iLen),
                                     s->input.data(), s->output.data(), id);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2EncryptRc4()=%x\n", rc);
  return rc;
}

// ---- TLS offload: full handshakes and records ----

// A worker's TLS state in the run's context (`own` false) or in a context of its own.
std::unique_ptr<tls_spec> new_tls_spec(bool own) {
  auto s = std::make_unique<tls_spec>();
  if (!own) {
    // The handle is borrowed and own_context stays false. The set-up must have allocated
    // run_context before the workers are initialised.
    s->context_handle = run_context;
    return s;
  }
  if (const uint32_t rc = Vqx2AllocContext(session_handle, 0, &s->context_handle)) {
    std::fprintf(stderr, "Vqx2AllocContext()=%x\n", rc);
    return nullptr;
  }
  // Set only after the allocation has succeeded, so that the destructor does not try to free a
  // context that was not obtained.
  s->own_context = true;
  return s;
}
int init_server_full(apiThreadData_t* t) {
  // The result needs no null check: without a context of its own new_tls_spec makes no client call
  // that could fail, and make_unique reports lack of memory by an exception.
  t->testspec = new_tls_spec(false).release();
  return 0;
}
int init_ecdh_full(apiThreadData_t* t) {
  auto s = new_tls_spec(true);
  if (!s) return -1;
  ec_curve c;
  // Returning here destroys s, and with it the context that was just allocated.
  if (!curve_params(t->curve_id, c)) return -1;
  // Copies all 80 bytes, including the zeroes curve_params left behind the prime-length part.
  std::memcpy(s->prime, c.p, sizeof c.p);
  std::memcpy(s->peer_x, c.x, sizeof c.x);  // the base point stands for the peer's point
  std::memcpy(s->peer_y, c.y, sizeof c.y);
  t->testspec = s.release();
  return 0;
}
int init_enc_record(apiThreadData_t* t) {
  auto s = new_tls_spec(true);
  if (!s) return -1;
  // Rounds up to 16 bytes whatever the cipher is, which is a multiple of the 8-byte 3DES block
  // too: 100 becomes 112.
  const uint32_t len = (t->msglen + 15) / 16 * 16;
  s->input.assign(len, 0);
  // A protected record is longer than its payload, so the output has 64 bytes more: a payload of
  // 112 gets 176.
  s->output.assign(len + 64, 0);
  random_bytes(s->input.data(), len);
  t->testspec = s.release();
  return 0;
}
void fin_tls(apiThreadData_t* t) { free_spec<tls_spec>(t); }
uint32_t op_server_full(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<tls_spec>(t);
  // The call takes the address of a key handle rather than its value, hence the local copy.
  const uint64_t key = t->hPrivate;
  const uint32_t rc = Vqx2RsaServerFull(
      session_handle, rt, s->context_handle, &key, VORLIN_SSL_AES_128, VORLIN_SSL_SHA256, VORLIN_SSL_VER_TLS1_2,
      mod_bytes(t), enc_pre_master, client_random, server_random, nullptr, s->client_seq, s->client_iv, nullptr,
      s->server_seq, s->server_iv, sizeof handshake_messages, handshake_messages, s->enc_client_finished,
      s->enc_server_finished, s->client_finished, s->server_finished, s->master_secret, id);
  if (is_error(rc, rt)) std::fprintf(stderr, "TestRsaServerFull() = %x --> %s\n", rc, Vqx2ResultAsString(rc));
  return rc;
}
uint32_t op_ecdh_full(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<tls_spec>(t);
  const uint32_t rc = Vqx2ECDHFull(
      session_handle, rt, s->context_handle, VORLIN_SSL_AES_128, VORLIN_SSL_SHA256, VORLIN_SSL_VER_TLS1_2,
      VORLIN_SSL_SERVER, t->curve_id, s->prime, t->hSymKey, s->peer_x, s->peer_y, nullptr, nullptr, client_random,
      server_random, nullptr, s->client_seq, s->client_iv, nullptr, s->server_seq, s->server_iv,
      sizeof handshake_messages, handshake_messages, nullptr, nullptr, nullptr, nullptr, s->client_finished,
      s->server_finished, s->master_secret, id);
  if (is_error(rc, rt)) std::fprintf(stderr, "TestECDHFull() = %x --> %s\n", rc, Vqx2ResultAsString(rc));
  return rc;
}
uint32_t op_enc_record(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<tls_spec>(t);
  const uint32_t rc = Vqx2EncryptRecord(session_handle, rt, s->context_handle, t->cipher, VORLIN_SSL_SHA256,
                                        VORLIN_SSL_VER_TLS1_2, VORLIN_SSL_SERVER, VORLIN_SSL_APP_DATA, 0, s->server_seq,
                                        s->server_iv, static_cast<uint16_t>(s->input.size()), s->input.data(),
                                        &s->protected_len, s->output.data(), id);
  if (is_error(rc, rt)) std::fprintf(stderr, "E2EVqx2EncryptRecord()=0x%x --> %s\n", rc, Vqx2ResultAsString(rc));
  return rc;
}

// ---- digest, HMAC, modular exponentiation ----

int init_hash(apiThreadData_t* t) {
  auto* s = new (std::nothrow) hash_spec;
  if (!s) return -1;
  // Sized like the largest signature, far more than the longest digest of 64 bytes, so the chosen
  // hash type does not matter here.
  s->digest.assign(signlen, 0);
  t->testspec = s;
  return 0;
}
void fin_hash(apiThreadData_t* t) { free_spec<hash_spec>(t); }
uint32_t op_digest(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  const uint32_t rc = Vqx2Hash(session_handle, rt, hash_type, msglen, u8(message), spec<hash_spec>(t)->digest.data(), id);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2Hash() = %s  0x%08x\n", Vqx2ResultAsString(rc), rc);
  return rc;
}
uint32_t op_hmac(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  const uint32_t rc = Vqx2Hmac(session_handle, rt, hash_type, t->hSymKey, msglen, u8(message),
                               spec<hash_spec>(t)->digest.data(), id, nullptr);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2Hmac() = %s  0x%08x\n", Vqx2ResultAsString(rc), rc);
  return rc;
}

int init_modexp(apiThreadData_t* t) {
  auto s = std::make_unique<modexp_spec>();
  // Operand length in bytes, 17 to 512 as checked by the set-up. With 17 the base has 16 random
  // bytes behind a leading zero byte, while the modulus has its top bit set in byte 0.
  const uint32_t n = modexp_len;
  s->a.assign(n, 0);
  s->e.assign(n, 0);
  s->m.assign(n, 0);
  s->r.assign(n, 0);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  if (!bn) return -1;
  // Base one byte shorter than the modulus (so always smaller), exponent and odd modulus full size.
  if (!BN_rand(bn.get(), static_cast<int>((n - 1) * 8), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) ||
      BN_bn2binpad(bn.get(), s->a.data() + 1, static_cast<int>(n - 1)) < 0)
    return -1;
  // The forced top bit gives each worker an exponent of the same bit length, so the cost of one
  // operation does not depend on how the random draw fell.
  if (!BN_rand(bn.get(), static_cast<int>(n * 8), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) ||
      BN_bn2binpad(bn.get(), s->e.data(), static_cast<int>(n)) < 0)
    return -1;
  // The lowest bit is forced to 1 because Montgomery multiplication, the usual way to compute a
  // modular power, needs an odd modulus.
  if (!BN_rand(bn.get(), static_cast<int>(n * 8), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) ||
      BN_bn2binpad(bn.get(), s->m.data(), static_cast<int>(n)) < 0)
    return -1;
  // The base is passed with the full length n although its first byte is zero, so all three
  // operands have the same length.
  s->alen = s->elen = s->mlen = static_cast<uint16_t>(n);
  t->testspec = s.release();
  return 0;
}
void fin_modexp(apiThreadData_t* t) { free_spec<modexp_spec>(t); }
uint32_t op_modexp(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<modexp_spec>(t);
  const uint32_t rc = Vqx2ModExp(session_handle, rt, s->alen, s->a.data(), s->elen, s->e.data(), s->mlen, s->m.data(),
                                 s->r.data(), id);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2ModExp() = %s  %08x\n ", Vqx2ResultAsString(rc), rc);
  return rc;
}

// ---- RSA ----

// Who encrypts "Test Me " in a PKCS#1 v1.5 test: the private key (block type 1) or the public key
// (block type 2). A decryption test encrypts once at its start, blocking, and decrypts that with
// the other key of the pair in every iteration.
enum class PkcsRun { PrivateEncrypt, PublicDecrypt, PublicEncrypt, PrivateDecrypt };

// A public-key decryption belongs here as well, because its input has to be produced by the
// private key first.
bool private_encrypts(PkcsRun run) { return run == PkcsRun::PrivateEncrypt || run == PkcsRun::PublicDecrypt; }
uint32_t block_type_of(PkcsRun run) { return private_encrypts(run) ? kBT1 : kBT2; }

uint32_t pkcs_encrypt(int crt, uint32_t rt, uint64_t key, uint32_t bt, uint16_t mod_len, uint16_t len,
                      const uint8_t* in, uint8_t* out, uint32_t* id) {
  if (crt) return Vqx2Pkcs1v15CrtEnc(session_handle, rt, key, bt, mod_len, len, in, out, id);
  return Vqx2Pkcs1v15Enc(session_handle, rt, key, bt, mod_len, len, in, out, id);
}
void print_encrypt_failure(int crt, uint32_t rc) {
  if (crt) {
    std::fprintf(stderr, "Vqx2Pkcs1v15CrtEnc()=%x\n", rc);
  } else {
    std::fprintf(stderr, "Vqx2Pkcs1v15Enc()=%x\n", rc);
  }
}

int init_pkcs(apiThreadData_t* t, int crt, PkcsRun run) {
  auto s = std::make_unique<pkcs_spec>();
  s->input.assign(t->modlen, 0);
  s->output.assign(t->modlen, 0);
  std::memcpy(s->input.data(), "Test Me ", 8);
  s->in_len = 8;
  // The key for the encryption step. An encryption test keeps it for its iterations; a decryption
  // test replaces it below with the other half of the pair.
  s->key = private_encrypts(run) ? t->hPrivate : t->hPublic;
  s->crt_mode = crt;
  if (run == PkcsRun::PublicDecrypt || run == PkcsRun::PrivateDecrypt) {
    // The public key's encryption is the same whichever form; the CRT form is the private key's.
    const int crt_encrypt = run == PkcsRun::PublicDecrypt ? crt : 0;
    // Blocking (request type 0), so output holds the finished ciphertext on return. For a public
    // decryption of 2048 bits, the private key turns the 8 bytes into a 256-byte block of type 1
    // here.
    const uint32_t rc = pkcs_encrypt(crt_encrypt, 0, s->key, block_type_of(run), mod_bytes(t), 8, s->input.data(),
                                     s->output.data(), nullptr);
    if (rc) {
      print_encrypt_failure(crt_encrypt, rc);
      return -1;
    }
    // The ciphertext becomes the input of the iterations. It has to be a copy, since each
    // decryption writes its plaintext to output and would otherwise destroy its own input.
    s->input = s->output;
    s->in_len = static_cast<uint16_t>(t->modlen);
    s->key = run == PkcsRun::PublicDecrypt ? t->hPublic : t->hPrivate;
  }
  t->testspec = s.release();
  return 0;
}
int init_pri_enc(apiThreadData_t* t) { return init_pkcs(t, 0, PkcsRun::PrivateEncrypt); }
int init_crt_pri_enc(apiThreadData_t* t) { return init_pkcs(t, 1, PkcsRun::PrivateEncrypt); }
int init_pub_dec(apiThreadData_t* t) { return init_pkcs(t, 0, PkcsRun::PublicDecrypt); }
int init_crt_pub_dec(apiThreadData_t* t) { return init_pkcs(t, 1, PkcsRun::PublicDecrypt); }
int init_pub_enc(apiThreadData_t* t) { return init_pkcs(t, 0, PkcsRun::PublicEncrypt); }
int init_crt_pub_enc(apiThreadData_t* t) { return init_pkcs(t, 1, PkcsRun::PublicEncrypt); }
int init_pri_dec(apiThreadData_t* t) { return init_pkcs(t, 0, PkcsRun::PrivateDecrypt); }
int init_crt_pri_dec(apiThreadData_t* t) { return init_pkcs(t, 1, PkcsRun::PrivateDecrypt); }
void fin_pkcs(apiThreadData_t* t) { free_spec<pkcs_spec>(t); }
uint32_t op_pkcs_encrypt(apiThreadData_t* t, uint32_t rt, uint32_t* id, int crt, uint32_t bt) {
  auto* s = spec<pkcs_spec>(t);
  const uint32_t rc = pkcs_encrypt(crt, rt, s->key, bt, mod_bytes(t), s->in_len, s->input.data(), s->output.data(), id);
  if (is_error(rc, rt)) print_encrypt_failure(crt, rc);
  return rc;
}
// Leaves reporting to the caller, unlike the encryption. The length result goes to the worker's
// own out_len, which outlives this call when the request is non-blocking.
uint32_t op_pkcs_decrypt(apiThreadData_t* t, uint32_t rt, uint32_t* id, int crt, uint32_t bt) {
  auto* s = spec<pkcs_spec>(t);
  if (crt)
    return Vqx2Pkcs1v15CrtDec(session_handle, rt, s->key, bt, mod_bytes(t), s->input.data(), s->output.data(), kResHost,
                              &s->out_len, id);
  return Vqx2Pkcs1v15Dec(session_handle, rt, s->key, bt, mod_bytes(t), s->input.data(), s->output.data(), kResHost,
                         &s->out_len, id);
}
// The block types fixed in these wrappers must match block_type_of for the same test. A public
// decryption uses type 1 because the private key produced its input; with type 2 the padding check
// would reject it.
uint32_t op_pri_enc(apiThreadData_t* t, uint32_t rt, uint32_t* id) { return op_pkcs_encrypt(t, rt, id, 0, kBT1); }
uint32_t op_crt_pri_enc(apiThreadData_t* t, uint32_t rt, uint32_t* id) { return op_pkcs_encrypt(t, rt, id, 1, kBT1); }
uint32_t op_pub_enc(apiThreadData_t* t, uint32_t rt, uint32_t* id) { return op_pkcs_encrypt(t, rt, id, 0, kBT2); }
uint32_t op_crt_pub_enc(apiThreadData_t* t, uint32_t rt, uint32_t* id) { return op_pkcs_encrypt(t, rt, id, 1, kBT2); }
uint32_t op_pub_dec(apiThreadData_t* t, uint32_t rt, uint32_t* id) { return op_pkcs_decrypt(t, rt, id, 0, kBT1); }
uint32_t op_crt_pub_dec(apiThreadData_t* t, uint32_t rt, uint32_t* id) { return op_pkcs_decrypt(t, rt, id, 1, kBT1); }
uint32_t op_pri_dec(apiThreadData_t* t, uint32_t rt, uint32_t* id) { return op_pkcs_decrypt(t, rt, id, 0, kBT2); }
uint32_t op_crt_pri_dec(apiThreadData_t* t, uint32_t rt, uint32_t* id) { return op_pkcs_decrypt(t, rt, id, 1, kBT2); }

int init_rsa(apiThreadData_t* t) {
  auto* s = new (std::nothrow) rsa_spec;
  if (!s) return -1;
  s->hash_size = static_cast<uint16_t>(hash_size(hash_type));
  // Takes the same leading bytes of Msg as msg_digest does. The signature to be verified was made
  // from those in the set-up, so changing one place without the other makes each verification
  // fail.
  std::memcpy(s->hash, Msg, s->hash_size);
  s->decSig.assign(signlen, 0);
  s->res_len = signlen;
  t->testspec = s;
  return 0;
}
void fin_rsa(apiThreadData_t* t) { free_spec<rsa_spec>(t); }
uint32_t op_pss_sign(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<rsa_spec>(t);
  const uint32_t rc = Vqx2Pkcs1v22Sign(session_handle, rt, t->hPrivate, kPss, static_cast<uint32_t>(hash_type), 1,
                                       mod_bytes(t), s->hash_size, s->hash, signature, id);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2Pkcs1v22Sign() = %s  %08x\n ", Vqx2ResultAsString(rc), rc);
  return rc;
}
uint32_t op_pss_verify(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<rsa_spec>(t);
  const uint32_t rc = Vqx2Pkcs1v22Verify(session_handle, rt, t->hPublic, kPss, static_cast<uint32_t>(hash_type),
                                         mod_bytes(t), s->hash_size, s->hash, signature, s->decSig.data(), id);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2Pkcs1v22Verify() = %s  %08x\n ", Vqx2ResultAsString(rc), rc);
  return rc;
}
uint32_t op_oaep_enc(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<rsa_spec>(t);
  const uint32_t rc = Vqx2Pkcs1v22Enc(session_handle, rt, t->hPublic, kOaep, static_cast<uint32_t>(hash_type), 1,
                                      mod_bytes(t), s->hash_size, s->hash, signature, id);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2Pkcs1v22Enc() = %s  %08x\n ", Vqx2ResultAsString(rc), rc);
  return rc;
}
uint32_t op_oaep_dec(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<rsa_spec>(t);
  // The call receives the address of res_len and may store the plaintext length there, so the full
  // room of 512 is set again before each iteration.
  s->res_len = signlen;
  const uint32_t rc = Vqx2Pkcs1v22Dec(session_handle, rt, t->hPrivate, kOaep, static_cast<uint32_t>(hash_type), 1,
                                      mod_bytes(t), signature, s->decSig.data(), &s->res_len, kResHost, id);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2Pkcs1v22Dec() = %s  %08x\n ", Vqx2ResultAsString(rc), rc);
  return rc;
}
uint32_t op_v15_enc(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<rsa_spec>(t);
  // Uses the process-wide block_type, which the set-up has switched to type 2 for the tests that
  // reach this operation and its two decryption counterparts.
  const uint32_t rc = Vqx2Pkcs1v15Enc(session_handle, rt, t->hPublic, block_type, mod_bytes(t), s->hash_size, s->hash,
                                      signature, id);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2Pkcs1v15Enc() = %s  %08x\n ", Vqx2ResultAsString(rc), rc);
  return rc;
}
uint32_t op_v15_dec(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<rsa_spec>(t);
  uint16_t len = 0;
  const uint32_t rc = Vqx2Pkcs1v15Dec(session_handle, rt, t->hPrivate, block_type, mod_bytes(t), signature,
                                      s->decSig.data(), kResHost, &len, id);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2Pkcs1v15Dec() = %s  %08x\n ", Vqx2ResultAsString(rc), rc);
  return rc;
}
uint32_t op_v15_crt_dec(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<rsa_spec>(t);
  uint16_t len = 0;
  const uint32_t rc = Vqx2Pkcs1v15CrtDec(session_handle, rt, t->hPrivate, block_type, mod_bytes(t), signature,
                                         s->decSig.data(), kResHost, &len, id);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2Pkcs1v15CrtDec() = %s  %08x\n ", Vqx2ResultAsString(rc), rc);
  return rc;
}

// ---- EC ----

int init_ecdsa_common(apiThreadData_t* t, ecdsa_spec& s) {
  s.prime_length = prime_length(t->curve_id);
  s.hash_size = static_cast<uint16_t>(hash_size(hash_type));
  // A fixed k makes each signature repeatable. The set-up of the verification test copies the same
  // bytes for the signature it prepares.
  std::memcpy(s.k, rand_per_message, s.prime_length);
  std::memcpy(s.hash, Msg, s.hash_size);
  ec_curve c;
  if (!curve_params(t->curve_id, c)) return -1;
  std::memcpy(s.Gx, c.x, s.prime_length);
  std::memcpy(s.Gy, c.y, s.prime_length);
  std::memcpy(s.prime, c.p, s.prime_length);
  return 0;
}
int init_ecdsa_sign(apiThreadData_t* t) {
  auto s = std::make_unique<ecdsa_spec>();
  if (init_ecdsa_common(t, *s)) return -1;
  t->testspec = s.release();
  return 0;
}
int init_ecdsa_verify(apiThreadData_t* t) {
  auto s = std::make_unique<ecdsa_spec>();
  if (init_ecdsa_common(t, *s)) return -1;
  // Obtains the public point as private key times base point, computed by the HSM, since the
  // verification call takes coordinates and not a key handle. It is a blocking call, so pub_x and
  // pub_y are complete before the first iteration.
  if (Vqx2PointMulWithScalarOnHSM(session_handle, 0, t->curve_id, s->prime, t->hPrivate, s->Gx, s->Gy, s->pub_x,
                                  s->pub_y, nullptr, nullptr) != 0)
    return -1;
  t->testspec = s.release();
  return 0;
}
void fin_ecdsa(apiThreadData_t* t) { free_spec<ecdsa_spec>(t); }
uint32_t op_ecdsa_sign(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<ecdsa_spec>(t);
  const uint32_t rc = Vqx2ECDSASign(session_handle, rt, t->curve_id, t->hPrivate, s->k, s->prime_length, s->hash,
                                    s->hash_size, sig_r, sig_s, id);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2ECDSASign() = %s  %08x\n ", Vqx2ResultAsString(rc), rc);
  return rc;
}
uint32_t op_ecdsa_verify(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<ecdsa_spec>(t);
  const uint32_t rc = Vqx2ECDSAVerify(session_handle, rt, t->curve_id, s->pub_x, s->pub_y, s->hash, s->hash_size,
                                      sig_r, sig_s, id);
  if (is_error(rc, rt)) std::fprintf(stderr, "Vqx2ECDSAVerify() = %s  %08x\n ", Vqx2ResultAsString(rc), rc);
  return rc;
}
// The plain point multiplication copies through work areas of its own and therefore refuses
// non-blocking requests, whose results arrive after it returned; the form with lengths writes into
// this worker's own buffers (zero-padded to the curve's padded length), in both modes.
uint32_t op_point_mul(apiThreadData_t* t, uint32_t rt, uint32_t* id) {
  auto* s = spec<ecdsa_spec>(t);
  // Rounds up to a multiple of 8. The lengths in use, 24, 32 and 48, are multiples already, so for
  // P-256 (32 + 7) / 8 * 8 is 32 again; a prime of 66 bytes would give 72, still within the
  // 80-byte arrays.
  const auto T = static_cast<uint16_t>((s->prime_length + 7) / 8 * 8);
  return Vqx2PointMulWithScalarOnHSMWithLen(session_handle, rt, t->curve_id, s->prime, T, t->hPrivate, s->Gx, T,
                                            s->Gy, T, s->pub_x, T, s->pub_y, T, id);
}

// ---- set-up ----

bool is_rsa_test(int t) {
  // Relies on the order of the enumerators: a test inserted inside one of the two ranges is asked
  // for a modulus size and given an RSA pair. The RSA server handshake is left out because
  // set_up_rsa_server_full makes its own pair.
  return (t >= TEST_RSA_PUB_ENC && t <= TEST_RSA_CRT_PRI_DEC) || (t >= TEST_RSA_PSS_SIGN && t <= TEST_RSA_V15_DEC) ||
         t == TEST_RSA_OAEP_ENC || t == TEST_RSA_OAEP_DEC;
}
bool is_ec_test(int t) { return t == TEST_ECDSA_SIGN || t == TEST_ECDSA_VERIFY || t == TEST_EC_POINT_MUL; }

unsigned ask_number(const char* question, bool (*ok)(unsigned), const char* error) {
  for (;;) {
    std::printf("%s", question);
    std::fflush(stdout);
    unsigned v = 0;
    // The result is ignored on purpose of the check below: 0 lies outside each range asked for in
    // this program part, so an answer that leaves v at 0 brings the question up again.
    read_unsigned(v);
    if (ok(v)) return v;
    std::printf("%s", error);
  }
}

int process_rsa_input(bool crt) {
  std::printf(crt ? "select RSA CRT operation \n" : "select RSA operation \n");
  for (;;) {
    std::printf("Private key encryption-------->A\nPublic key decryption--------->B\n");
    std::fflush(stdout);
    const int c = read_menu_char();
    if (c == 'A' || c == 'a') return crt ? TEST_RSA_CRT_PRI_ENC : TEST_RSA_PRI_ENC;
    if (c == 'B' || c == 'b') return crt ? TEST_RSA_CRT_PUB_DEC : TEST_RSA_PUB_DEC;
  }
}

// The first hash-size bytes of Msg in a zeroed 80-byte buffer.
void msg_digest(uint8_t (&out)[80]) {
  std::memset(out, 0, sizeof out);
  // Stands in for a real digest: the tests need bytes of the right length, not the hash of
  // anything. The buffer of 80 holds the longest length, 64.
  std::memcpy(out, Msg, hash_size(hash_type));
}

unsigned ask_packet_size() {
  return ask_number("Enter the size of the packet in bytes[1-16200]:", [](unsigned v) { return v >= 1 && v <= 16200; },
                    "ERROR in packet size\n");
}

// A secret key of the run (SymKey).
bool make_symmetric_key(uint32_t type, uint32_t length, const char* label, uint8_t token) {
  // Stores the handle in the global SymKey, from where delete_run_keys removes it. The length is
  // in bytes, so callers with a size in bits divide by 8 first.
  const uint32_t rc = Vqx2GenerateSymmetricKey(session_handle, type, length, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                               u8(label), static_cast<uint32_t>(std::strlen(label)), token, &SymKey);
  if (rc) std::fprintf(stderr, "Can not generate symmetric Key= %s  %x\n", Vqx2ResultAsString(rc), rc);
  return rc == 0;
}

// The run's context (run_context), freed with the run's keys.
bool make_run_context(bool with_result) {
  const uint32_t rc = Vqx2AllocContext(session_handle, 0, &run_context);
  if (rc == 0) return true;
  if (with_result) {
    std::fprintf(stderr, "Context Allocation failed: %d %s\n", static_cast<int>(rc), Vqx2ResultAsString(rc));
  } else {
    std::fprintf(stderr, "Vqx2AllocContext()=%x\n", rc);
  }
  return false;
}

// The server's RSA pair, the run's context for the TLS state, and the pre-master secret encrypted
// once under the public key.
bool set_up_rsa_server_full(RunSetup& r) {
  // From state 2 on the 1024-bit size is not offered; setup_test makes the same distinction for
  // the other RSA tests.
  if (fipsState < 2) {
    r.modlen = ask_number("Enter server Key size(1024/2048/3072/4096):",
                          [](unsigned v) { return v == 1024 || v == 2048 || v == 3072 || v == 4096; },
                          "ERROR: Key len should be 1024/2048/3072/4096\n");
  } else {
    r.modlen = ask_number("Enter server Key size(2048/3072/4096):",
                          [](unsigned v) { return v == 2048 || v == 3072 || v == 4096; },
                          "ERROR: Key len should be 2048/3072/4096\n");
  }
  const uint32_t rc = Vqx2GenerateKeyPair2(session_handle, KEY_TYPE_RSA, r.modlen, 65537, 0, 0, nullptr, 0, nullptr,
                                           nullptr, 0, nullptr, 0, 1, nullptr, 0, u8("PublicKey"), 9, u8("PrivateKey"),
                                           10, token_flag, 0, &Public, &Private);
  // An incomplete cluster operation is accepted like success here and in the other key creation
  // steps, and the run goes on with the handles returned.
  if (rc != 0 && rc != RET_CLUSTER_OPERATION_INCOMPLETE) {
    std::fprintf(stderr, "Can not generate Key Pair\n");
    return false;
  }
  if (!make_run_context(true)) return false;
  // A TLS 1.2 pre-master secret has 48 bytes and begins with the protocol version, written as the
  // two bytes 3 and 3. Filling it with 0x03 gives that start, in line with the version passed by
  // op_server_full.
  uint8_t pre_master[48];
  std::memset(pre_master, kPreMasterByte, sizeof pre_master);
  // Blocking and done once: the workers all decrypt this same ciphertext, so the cost of the
  // client's encryption does not enter the measurement.
  if (const uint32_t e = Vqx2Pkcs1v15Enc(session_handle, 0, Public, kBT2, static_cast<uint16_t>(r.modlen / 8),
                                         sizeof pre_master, pre_master, enc_pre_master, nullptr)) {
    std::fprintf(stderr, "Pre Master Secret Encryption failed: %d %s\n", static_cast<int>(e), Vqx2ResultAsString(e));
    return false;
  }
  return true;
}

// The curve, a generic secret of its prime length as the private scalar, and the run's context.
bool set_up_ecdh_server_full(RunSetup& r) {
  const bool fips = fipsState >= 2;
  for (;;) {
    std::printf("%s", fips ? "Enter Curve Name(P256/P384):" : "Enter Curve Name(P192/P256/P384):");
    std::fflush(stdout);
    const std::string name = read_word();
    // Checks the shape first, a P followed by digits, which separates a malformed name such as
    // "p256" from a well-formed but unsupported one such as "P521"; each has its own message.
    if (name.size() < 2 || name[0] != 'P' || name.find_first_not_of("0123456789", 1) != std::string::npos) {
      std::printf("ERROR: Invalid curve name \n");
    } else if (name == "P256" || name == "P384" || (name == "P192" && !fips)) {
      r.curve_id = name == "P192" ? kCurveP192 : name == "P256" ? kCurveP256 : kCurveP384;
      break;
    } else {
      std::printf("%s", fips ? "ERROR: Curve Name should be P256/P384\n" : "ERROR: Curve Name should be P192/P256/P384\n");
    }
  }
  // The secret must have the full prime length because it is used as the private scalar: 48 bytes
  // for P384. If the context cannot be allocated the key already exists, and delete_run_keys
  // removes it.
  return make_symmetric_key(KEY_TYPE_GENERIC_SECRET, prime_length(r.curve_id), "ec private key", token_flag) &&
         make_run_context(false);
}

// The record's cipher (and for AES its key size) and the packet size.
void set_up_enc_record(RunSetup& r) {
  std::printf("Enter Cipher Type: \n\t\t0 - AES\n\t\t1 - 3DES\n\t\t2 - AES-GCM\n");
  std::fflush(stdout);
  unsigned type = 0;
  // Input that is not a number selects AES, the same as typing 0.
  if (!read_unsigned(type)) type = 0;
  // Stays in force for 1 and for any number other than 0 and 2, and then no key size is asked.
  r.cipher = VORLIN_SSL_DES3_192;
  if (type == 0 || type == 2) {
    r.keylen = ask_number("Enter the key size(128/256):", [](unsigned v) { return v == 128 || v == 256; },
                          "ERROR: Key len should be 128/256\n");
    if (type == 0) {
      r.cipher = r.keylen == 128 ? VORLIN_SSL_AES_128 : VORLIN_SSL_AES_256;
    } else {
      r.cipher = r.keylen == 128 ? VORLIN_SSL_AES_GCM_128 : VORLIN_SSL_AES_GCM_256;
    }
  }
  r.msglen = ask_packet_size();
}

// The DSA pair and, for the verification, one signature of "abcde".
bool set_up_dsa(int test, RunSetup& r) {
  r.modlen = ask_number("Enter mod size(1024/2048/3072):",
                        [](unsigned v) { return v == 1024 || v == 2048 || v == 3072; },
                        "ERROR: Mod len should be 1024/2048/3072\n");
  uint32_t rc = Vqx2DSAGenKeyPair(session_handle, r.modlen, nullptr, 0, u8("PublicKey"), 9, u8("PrivateKey"), 10,
                                  token_flag, &Public, &Private);
  if (rc != 0 && rc != RET_CLUSTER_OPERATION_INCOMPLETE) {
    std::fprintf(stderr, "Can not generate DSA Key Pair\n");
    return false;
  }
  if (test != TEST_DSA_VERIFY) return true;
  // Passed by address: it tells the call how much room signature has and can take back the actual
  // length.
  uint32_t sig_len = sizeof signature;
  rc = Vqx2DsaSign(session_handle, u8(message), msglen, signature, &sig_len, Private);
  if (rc) {
    std::fprintf(stderr, "Vqx2DsaSign is failed %s \n", Vqx2ResultAsString(rc));
    return false;
  }
  return true;
}

}  // namespace

int select_test(bool non_blocking) {
  for (;;) {
    std::printf("\n\nPlease select the test you want to run\n\n");
    std::printf("RSA non-CRT------------------->A\nRSA CRT----------------------->B\nBasic 3DES CBC---------------->C\n"
                "Basic AES--------------------->D\n");
    if (!non_blocking) std::printf("FIPS Random--------------->H\n");
    std::printf(
        "Random------------------------>I\nAES GCM --------------------->K\nRSA PSS Sign------------------>L\n"
        "RSA PSS Verify---------------->M\nEcdsa Sign-------------------->N\nEcdsa Verify------------------>O\n"
        "RSA OAEP Enc------------------>P\nRSA OAEP Dec------------------>Q\nModExp------------------------>R\n"
        "Digest------------------------>S\nHMAC-------------------------->T\nRSA Public Key Enc------------>U\n"
        "RSA Private Key Dec non-CRT--->V\nRSA Private Key Dec CRT------->W\nEC Point Mul------------------>Y\n"
        "\neXit------------------------>X\n");
    std::fflush(stdout);
    const int c = std::toupper(read_menu_char());
    switch (c) {
      case 'A': return process_rsa_input(false);
      case 'B': return process_rsa_input(true);
      case 'C': return TEST_3DES;
      case 'D': return TEST_AES;
      case 'H':
        // The entry is hidden from the menu in this mode, and a typed H is refused as well. The
        // break leaves only the switch, so the loop shows the menu again; the same holds for
        // unknown letters and for the refusal below.
        if (non_blocking) break;
        return TEST_FIPS_RANDOM;
      case 'I':
        if (fipsState > 1) {
          std::fprintf(stderr, "HSM is in FIPS mode. Cannot use Quasel RNG\n");
          break;
        }
        return TEST_RANDOM;
      case 'K': return TEST_AES_GCM;
      case 'L': return TEST_RSA_PSS_SIGN;
      case 'M': return TEST_RSA_PSS_VERIFY;
      case 'N': return TEST_ECDSA_SIGN;
      case 'O': return TEST_ECDSA_VERIFY;
      case 'P': return TEST_RSA_OAEP_ENC;
      case 'Q': return TEST_RSA_OAEP_DEC;
      case 'R': return TEST_MODEXP;
      case 'S': return TEST_DIGEST;
      case 'T': return TEST_HMAC;
      case 'U': return TEST_RSA_V15_ENC_NCRT;
      case 'V': return TEST_RSA_V15_DEC_NCRT;
      case 'W': return TEST_RSA_V15_DEC;
      case 'X': return TEST_EXIT;
      case 'Y': return TEST_EC_POINT_MUL;
      default: break;
    }
  }
}

RunSetup setup_test(int test) {
  RunSetup r;
  // Clears the handles first. After a failure part-way, delete_run_keys then finds only what this
  // set-up created and does not delete a key of an earlier run again.
  Public = Private = SymKey = 0;
  // 1. Key storage.
  if (test != TEST_FIPS_RANDOM && test != TEST_RANDOM)
    token_flag = read_yes_no("Do you want to use Token key[y/n]") == 'y' ? 1 : 0;
  // 2, 3. AES key size and mode.
  if (test == TEST_AES || test == TEST_AES_GCM) {
    r.keylen = ask_number("Enter the key size(128/192/256):", [](unsigned v) { return v == 128 || v == 192 || v == 256; },
                          "ERROR: Key len should be 128/192/256\n");
    r.cipher = r.keylen == 128 ? 5 : r.keylen == 192 ? 6 : 7;
  }
  if (test == TEST_AES) {
    for (;;) {
      std::printf("Select the Mode:\n\tCBC: 1\n\tECB: 2\n");
      std::fflush(stdout);
      unsigned v = 0;
      read_unsigned(v);
      if (v == 1 || v == 2) {
        r.cipher_mode = v == 1 ? CBC : ECB;
        break;
      }
      std::printf("ERROR: Cipher mode should either CBC or ECB \n");
    }
  }
  // 4. RSA keys.
  if (is_rsa_test(test)) {
    if (fipsState < 2)
      r.modlen = ask_number("Enter mod size(1024/2048/3072/4096):",
                            [](unsigned v) { return v == 1024 || v == 2048 || v == 3072 || v == 4096; },
                            "ERROR: Mod len should be 1024/2048/3072/4096\n");
    else
      r.modlen = ask_number("Enter server Key size(2048/3072/4096):",
                            [](unsigned v) { return v == 2048 || v == 3072 || v == 4096; },
                            "ERROR: Key len should be 2048/3072/4096\n");
    if (read_yes_no("Do you want to use static key[y/n] (Make sure that KEK is available)?  ") == 'y') {
      // Maps 1024, 2048, 3072 and 4096 to 0 to 3, for example 3072 / 1024 - 1 = 2. The size
      // question above admits no other values, which keeps the table accesses in range.
      const unsigned i = r.modlen / 1024 - 1;
      uint32_t rc = Vqx2CreatePublicKey(session_handle, KEY_TYPE_RSA, st_ulModLen[i], 65537, 0, 0, nullptr, 0, nullptr,
                                        st_key[i], st_ulModLen[i], nullptr, 0, nullptr, 0, nullptr, 0, u8("rsa"), 3,
                                        token_flag, &Public);
      if (rc != 0 && rc != RET_CLUSTER_OPERATION_INCOMPLETE) {
        std::fprintf(stderr, "\nVqx2CreatePublicKey returned: 0x%02x : %s\n", rc, Vqx2ResultAsString(rc));
        return r;
      }
      std::printf("\nPublic Key Handle: %llu \n", static_cast<unsigned long long>(Public));
      // The plain private key goes to the HSM wrapped under its key-encryption key (handle 4): the
      // HSM wraps it, then unwraps it into the new key.
      const uint8_t iv[16] = {};
      // Wrapping makes the data longer, so the buffer has 16 bytes to spare: 1215 bytes of key get
      // 1231.
      std::vector<uint8_t> wrapped(st_ulKeyLen[i] + 16);
      uint32_t wrapped_len = static_cast<uint32_t>(wrapped.size());
      rc = Vqx2ImportWrapKey(session_handle, st_key[4 + i], st_ulKeyLen[i], wrapped.data(), &wrapped_len, kKekHandle,
                             kKeyWrapPad, iv, 0);
      // The length comes back from the call and is used as the length to read in the next one. A
      // value of zero or beyond the buffer is turned into an error, so the import does not read
      // past the end of wrapped.
      if (rc == 0 && (wrapped_len == 0 || wrapped_len > wrapped.size())) rc = ERR_INVALID_INPUT;
      if (rc == 0)
        rc = Vqx2ImportKey(session_handle, KEY_TYPE_RSA, 0, wrapped.data(), wrapped_len, st_ulCrtSize[i], 65537,
                           r.modlen, 0, nullptr, 0, nullptr, 0, nullptr, 0, u8("rsa"), 3, iv, kKeyWrapPad, token_flag,
                           kKekHandle, &Private);
      if (rc != 0 && rc != RET_CLUSTER_OPERATION_INCOMPLETE) {
        std::fprintf(stderr, "\nVqx2ImportKey returned: 0x%02x : %s\n", rc, Vqx2ResultAsString(rc));
        return r;
      }
      std::printf("\nPrivate Key Unwrapped.  Key Handle: %llu \n", static_cast<unsigned long long>(Private));
    }
    // A non-zero Private means the static pair is already in place. The conditional then yields 0
    // without generating anything, which would overwrite both handles and leave the imported keys
    // without a way to delete them.
    const uint32_t rc = Private ? 0u : Vqx2GenerateKeyPair2(session_handle, KEY_TYPE_RSA, r.modlen, 65537, 0, 0, nullptr, 0, nullptr,
                                             nullptr, 0, nullptr, 0, 1, nullptr, 0, u8("Vqx2 Public key"), 15,
                                             u8("Vqx2 Private Key"), 16, token_flag, 0, &Public, &Private);
    if (rc != 0 && rc != RET_CLUSTER_OPERATION_INCOMPLETE) {
      std::fprintf(stderr, "Can not generate Key Pair\n");
      return r;
    }
    const uint16_t mb = static_cast<uint16_t>(r.modlen / 8);
    uint8_t digest[80];
    // This and the decryption cases below prepare, blocking and once, the data in signature that
    // the workers will consume. They need the key pair, so they have to follow its creation.
    if (test == TEST_RSA_PSS_VERIFY) {
      msg_digest(digest);
      const uint32_t e = Vqx2Pkcs1v22Sign(session_handle, 0, Private, kPss, static_cast<uint32_t>(hash_type), 1, mb,
                                          static_cast<uint16_t>(hash_size(hash_type)), digest, signature, nullptr);
      if (e) {
        std::fprintf(stderr, "Vqx2Pkcs1v22Sign is failed %s \n", Vqx2ResultAsString(e));
        return r;
      }
    }
    // For the encryption only the block type has to be set; each worker encrypts its own copy of
    // the digest bytes.
    if (test == TEST_RSA_V15_ENC_NCRT) block_type = kBT2;
    if (test == TEST_RSA_V15_DEC_NCRT || test == TEST_RSA_V15_DEC) {
      block_type = kBT2;
      msg_digest(digest);
      // Both decryption tests, CRT and non-CRT, start from the same public-key encryption, since
      // the form matters only to the private key.
      const uint32_t e = Vqx2Pkcs1v15Enc(session_handle, 0, Public, kBT2, mb,
                                         static_cast<uint16_t>(hash_size(hash_type)), digest, signature, nullptr);
      if (e) {
        std::fprintf(stderr, "Vqx2Pkcs1v15Enc is failed %s \n", Vqx2ResultAsString(e));
        return r;
      }
    }
    if (test == TEST_RSA_OAEP_DEC) {
      msg_digest(digest);
      const uint32_t e = Vqx2Pkcs1v22Enc(session_handle, 0, Public, kOaep, static_cast<uint32_t>(hash_type), 1, mb,
                                         static_cast<uint16_t>(hash_size(hash_type)), digest, signature, nullptr);
      if (e) {
        std::fprintf(stderr, "Vqx2Pkcs1v22Enc is failed %s \n", Vqx2ResultAsString(e));
        return r;
      }
    }
  }
  // 5. Digest and HMAC.
  if (test == TEST_DIGEST || test == TEST_HMAC) {
    for (;;) {
      std::printf("Enter the hash type (1-6)\n    MD5_TYPE = 1\n    SHA1_TYPE = 2\n    SHA256_TYPE = 3 \n"
                  "    SHA384_TYPE = 4 \n    SHA512_TYPE = 5 \n    SHA224_TYPE = 6 \n");
      std::fflush(stdout);
      unsigned v = 0;
      read_unsigned(v);
      if (v >= 1 && v <= 6) {
        // Kept in the global and not in the returned set-up, because the worker functions read the
        // hash type from there.
        hash_type = static_cast<int>(v);
        break;
      }
      std::printf("Error: Hash_type should be between 1 and 6\n");
    }
    if (test == TEST_HMAC) {
      const uint32_t rc = Vqx2GenerateSymmetricKey(session_handle, KEY_TYPE_GENERIC_SECRET, 32, nullptr, 0, nullptr, 0,
                                                   0, nullptr, 0, u8("rc4"), 3, 0, &SymKey);
      if (rc) {
        std::fprintf(stderr, "Vqx2GenerateSymmetricKey is failed %s \n", Vqx2ResultAsString(rc));
        return r;
      }
    }
  }
  // 6. Modular exponentiation.
  if (test == TEST_MODEXP)
    modexp_len = ask_number("Enter size (17 to 512):", [](unsigned v) { return v >= 17 && v <= 512; },
                            "ERROR:  modexp should be in the range of 17 to 512");
  // 7. EC keys.
  if (is_ec_test(test)) {
    curve_typed = static_cast<int>(ask_number("Enter ECC CurveId (P256 - 1, P384 - 2, P256k1 - 3):",
                                              [](unsigned v) { return v >= 1 && v <= 3; },
                                              "ERROR: CurveId should be in the range of 1 to 3\n"));
    // Both tables are indexed by the number typed, 1 to 3, so entry 0 is just a filler. Typing 2
    // gives identifier 14 for the OpenSSL lookup and curve number 3 for the client calls.
    static constexpr int kUtilIds[4] = {0, 2, 14, 16};
    static constexpr uint32_t kCurves[4] = {0, kCurveP256, kCurveP384, kCurveSecp256k1};
    r.curve_id = kCurves[curve_typed];
    const int nid = get_openssl_curve_id(kUtilIds[curve_typed]);
    // Key generation identifies the curve by its OpenSSL number, whereas the signing calls take
    // r.curve_id. Both come from the same typed value and must name the same curve.
    const uint32_t rc = Vqx2GenerateKeyPair2(session_handle, KEY_TYPE_EC, 0, 0, static_cast<uint32_t>(nid), 0, nullptr,
                                             0, nullptr, nullptr, 0, nullptr, 0, 0, nullptr, 0, u8("PublicKey"), 9,
                                             u8("PrivateKey"), 10, token_flag, 0, &Public, &Private);
    if (rc != 0 && rc != RET_CLUSTER_OPERATION_INCOMPLETE) {
      std::fprintf(stderr, "Can not generate ECC Key Pair\n");
      return r;
    }
    if (test == TEST_ECDSA_VERIFY) {
      uint8_t k[80] = {}, digest[80];
      const uint32_t L = prime_length(r.curve_id);
      std::memcpy(k, rand_per_message, L);
      // Clears what an earlier run left, as shorter curves do not use all 80 bytes.
      std::memset(sig_r, 0, sizeof sig_r);
      std::memset(sig_s, 0, sizeof sig_s);
      msg_digest(digest);
      // Signs the same digest bytes that init_ecdsa_common gives the workers, under the private
      // key from which init_ecdsa_verify derives the public point. All three have to match for the
      // verification to succeed.
      const uint32_t e = Vqx2ECDSASign(session_handle, 0, r.curve_id, Private, k, L, digest, hash_size(hash_type),
                                       sig_r, sig_s, nullptr);
      if (e) {
        std::fprintf(stderr, "Vqx2ECDSASign is failed for curveid %d %s\n", curve_typed, Vqx2ResultAsString(e));
        return r;
      }
    }
  }
  // 8, 9. Packet size and symmetric key (the record test asks its packet size after its cipher).
  if (test == TEST_AES || test == TEST_AES_GCM || test == TEST_3DES) {
    r.msglen = ask_packet_size();
    // The AES key size was asked in bits and is needed in bytes, 256 / 8 = 32. A triple DES key
    // has a fixed 24 bytes, so that test asks for no size.
    const bool made = test == TEST_3DES ? make_symmetric_key(KEY_TYPE_DES3, 24, "KEY_TYPE_DES3", token_flag)
                                        : make_symmetric_key(KEY_TYPE_AES, r.keylen / 8, "KEY_TYPE_AES", token_flag);
    if (!made) return r;
  }
  // The entries without a menu letter.
  if (test == TEST_RC4 && !make_symmetric_key(KEY_TYPE_RC4, 40, "KEY_TYPE_RC4", token_flag)) return r;
  if (test == TEST_RSA_SERVER_FULL && !set_up_rsa_server_full(r)) return r;
  if (test == TEST_ECDH_SERVER_FULL && !set_up_ecdh_server_full(r)) return r;
  if (test == TEST_ENC_RECORD) set_up_enc_record(r);
  if ((test == TEST_DSA_SIGN || test == TEST_DSA_VERIFY) && !set_up_dsa(test, r)) return r;
  // Reached only if no step has failed. An earlier return leaves start unset, and the caller still
  // has to call delete_run_keys, since some of the keys may exist by then.
  r.start = true;
  return r;
}

// The argument is ignored. Call it after the workers have finished: they use these handles, and
// those of the RSA handshake test also work in run_context.
void delete_run_keys(int) {
  // Whatever this run's set-up created, also after a set-up step that failed part-way.
  if (Public) Vqx2DeleteKey(session_handle, Public);
  if (Private) Vqx2DeleteKey(session_handle, Private);
  if (SymKey) Vqx2DeleteKey(session_handle, SymKey);
  if (run_context) Vqx2FreeContext(session_handle, 0, run_context);
  // Clearing the handles makes a repeated call do nothing and stops a later run from using a
  // deleted key.
  Public = Private = SymKey = 0;
  run_context = 0;
}

// The only place that ties a test to its three functions. They must share one spec type, since
// spec and free_spec cast without checking. A test without an entry gets three null pointers, so
// the caller has to look at the operation before using it.
void get_test_func(int test, func_t* f) {
  *f = func_t{};
  switch (test) {
    case TEST_AES: *f = {init_aes, op_aes, fin_sym}; break;
    case TEST_AES_GCM: *f = {init_aes, op_aes_gcm, fin_sym}; break;
    case TEST_3DES: *f = {init_3des, op_3des, fin_sym}; break;
    case TEST_RANDOM: *f = {init_random, op_random, fin_sym}; break;
    // Shows that the initialiser and the finaliser may be null for a working test too; the caller
    // has to skip them.
    case TEST_FIPS_RANDOM: *f = {nullptr, op_fips_random, nullptr}; break;
    case TEST_RSA_PRI_ENC: *f = {init_pri_enc, op_pri_enc, fin_pkcs}; break;
    case TEST_RSA_CRT_PRI_ENC: *f = {init_crt_pri_enc, op_crt_pri_enc, fin_pkcs}; break;
    case TEST_RSA_PUB_DEC: *f = {init_pub_dec, op_pub_dec, fin_pkcs}; break;
    case TEST_RSA_CRT_PUB_DEC: *f = {init_crt_pub_dec, op_crt_pub_dec, fin_pkcs}; break;
    case TEST_RSA_PSS_SIGN: *f = {init_rsa, op_pss_sign, fin_rsa}; break;
    case TEST_RSA_PSS_VERIFY: *f = {init_rsa, op_pss_verify, fin_rsa}; break;
    case TEST_RSA_OAEP_ENC: *f = {init_rsa, op_oaep_enc, fin_rsa}; break;
    case TEST_RSA_OAEP_DEC: *f = {init_rsa, op_oaep_dec, fin_rsa}; break;
    case TEST_RSA_V15_ENC_NCRT: *f = {init_rsa, op_v15_enc, fin_rsa}; break;
    case TEST_RSA_V15_DEC_NCRT: *f = {init_rsa, op_v15_dec, fin_rsa}; break;
    case TEST_RSA_V15_DEC: *f = {init_rsa, op_v15_crt_dec, fin_rsa}; break;
    case TEST_ECDSA_SIGN: *f = {init_ecdsa_sign, op_ecdsa_sign, fin_ecdsa}; break;
    case TEST_ECDSA_VERIFY: *f = {init_ecdsa_verify, op_ecdsa_verify, fin_ecdsa}; break;
    // Shares the signing initialiser, which provides the prime and the base point. pub_x and pub_y
    // are still zero after it and receive the product.
    case TEST_EC_POINT_MUL: *f = {init_ecdsa_sign, op_point_mul, fin_ecdsa}; break;
    case TEST_MODEXP: *f = {init_modexp, op_modexp, fin_modexp}; break;
    case TEST_DIGEST: *f = {init_hash, op_digest, fin_hash}; break;
    case TEST_HMAC: *f = {init_hash, op_hmac, fin_hash}; break;
    case TEST_RC4: *f = {init_rc4, op_rc4, fin_rc4}; break;
    case TEST_RSA_PUB_ENC: *f = {init_pub_enc, op_pub_enc, fin_pkcs}; break;
    case TEST_RSA_CRT_PUB_ENC: *f = {init_crt_pub_enc, op_crt_pub_enc, fin_pkcs}; break;
    case TEST_RSA_PRI_DEC: *f = {init_pri_dec, op_pri_dec, fin_pkcs}; break;
    case TEST_RSA_CRT_PRI_DEC: *f = {init_crt_pri_dec, op_crt_pri_dec, fin_pkcs}; break;
    case TEST_RSA_SERVER_FULL: *f = {init_server_full, op_server_full, fin_tls}; break;
    case TEST_ECDH_SERVER_FULL: *f = {init_ecdh_full, op_ecdh_full, fin_tls}; break;
    case TEST_ENC_RECORD: *f = {init_enc_record, op_enc_record, fin_tls}; break;
    // Prints the message and leaves f empty, although setup_test can create a DSA pair for these
    // two.
    case TEST_DSA_SIGN:
    case TEST_DSA_VERIFY: std::fprintf(stderr, "currently not supported\n"); break;
    default: break;
  }
}

}  // namespace qtbench
