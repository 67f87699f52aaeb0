// selfcheck's tests: the ten of the chain and three that no path of the program calls, each over
// one logged-in session, with the progress texts, failure lines and hex dumps they print.
#include "selfcheck.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_ec.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_rsa.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_sym.h"
#include "vorlin/vorlin_template.h"
#include "vorlin/vorlin_wrap.h"

namespace selfcheck {

// Exercises the HSM through an open client session and judges it by call results, by encrypting
// and decrypting back, or by comparing with OpenSSL on the host. The CALL macros and step print a
// progress text and turn a result code into a bool, so conditions joined by && or early returns
// stop at the first failure. Tests that hold keys over several steps usually run those steps in a
// lambda, whose early returns still lead to the deletion code after it. Progress texts depend on
// verbose, whereas hex dumps are written regardless of it.
int verbose = 0;
// Not read by the tests themselves: start-up stores the partition's value here and the chain's
// loop consults it.
int8_t fipsState = 0;

void progress(const char* fmt, ...) {
  if (!verbose) return;
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
}

// A length of 20 gives a line "0000" with 16 bytes and a line "0010" with 4. A length of zero
// prints the title and a line end.
void hexdump(const char* title, const uint8_t* data, size_t len) {
  std::fprintf(stderr, "%s", title);
  for (size_t n = 0; n < len; ++n) {
    if (n % 16 == 0) std::fprintf(stderr, "\n%04zx", n);
    std::fprintf(stderr, " %02x", data[n]);
  }
  std::fprintf(stderr, "\n");
}

namespace {

constexpr uint32_t kResHost = 0;
// The callers of v15_pair use this value when the private key encrypts and kBT2 when the public
// key does. Both halves of a pair must get the same value, as it selects the padding that
// decryption looks for.
constexpr uint32_t kBT1 = 0;
constexpr uint32_t kBT2 = 1;
constexpr uint32_t kOaep = 2;
constexpr uint32_t kPss = 3;
// In bytes: 256 * 8 = 2048, the key size that rsa_pair asks for. The two have to change together.
constexpr uint16_t kModulusLen = 256;

// Curves of the ECDSA test: the client API's curve identifiers (its table numbers secp256k1 34).
enum CurveId : uint32_t { P192 = 0, P224 = 1, P256 = 2, P384 = 3, P521 = 4, Secp256k1 = 34 };

// The curve's number in the test's own report: P-192 to P-521 0 to 4, secp256k1 5.
int curve_number(uint32_t curve) { return curve == Secp256k1 ? 5 : static_cast<int>(curve); }

// do_ecdsa takes the digest length for signing and verifying from here. An unknown type gives 0.
uint32_t get_hash_size(int hash_type) {
  switch (hash_type) {
    case MD5_TYPE: return 16;
    case SHA1_TYPE: return 20;
    case SHA256_TYPE: return 32;
    case SHA384_TYPE: return 48;
    case SHA512_TYPE: return 64;
    case SHA224_TYPE: return 28;
    default: return 0;
  }
}

// The field prime's length in bytes, rounded up: 521 bits need 66 bytes, since 65 hold just 520.
// The 0 for an unknown curve makes curve_params fail.
uint32_t get_prime_length(uint32_t curve) {
  switch (curve) {
    case P192: return 24;
    case P224: return 28;
    case P256: return 32;
    case P384: return 48;
    case P521: return 66;
    case Secp256k1: return 32;
    default: return 0;
  }
}

// The client API names a curve in two ways: do_ecdsa passes this OpenSSL number when it generates
// the key pair, but the CurveId value for point multiplication, signing and verification.
int get_curve_nid(uint32_t curve) {
  switch (curve) {
    case P192: return NID_X9_62_prime192v1;
    case P224: return NID_secp224r1;
    case P256: return NID_X9_62_prime256v1;
    case P384: return NID_secp384r1;
    case P521: return NID_secp521r1;
    case Secp256k1: return NID_secp256k1;
    default: return -1;
  }
}

// The published domain parameters the test needs (field prime and base point), each as a
// big-endian string of the curve's prime length, taken from OpenSSL's built-in curves.
struct ec_curve {
  std::vector<uint8_t> p, x, y;
};
bool curve_params(uint32_t curve, ec_curve& out) {
  const uint32_t L = get_prime_length(curve);
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> g(EC_GROUP_new_by_curve_name(get_curve_nid(curve)),
                                                        EC_GROUP_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_new(), BN_free), x(BN_new(), BN_free), y(BN_new(), BN_free);
  // Tested before the generator is fetched, because an unknown curve number or a failed allocation
  // leaves a null pointer here. The smart pointers release whatever was created on each return
  // path.
  if (!g || !p || !x || !y || L == 0) return false;
  // The generator belongs to the group and must not be freed separately; it stays valid as long as
  // g does.
  const EC_POINT* gen = EC_GROUP_get0_generator(g.get());
  if (!EC_GROUP_get_curve(g.get(), p.get(), nullptr, nullptr, nullptr) ||
      !EC_POINT_get_affine_coordinates(g.get(), gen, x.get(), y.get(), nullptr))
    return false;
  out.p.assign(L, 0);
  out.x.assign(L, 0);
  out.y.assign(L, 0);
  // BN_bn2binpad fills with zeros on the left, so a value whose top byte is zero still takes
  // exactly L bytes. It returns L on success and -1 when the number does not fit, which turns the
  // result into false.
  return BN_bn2binpad(p.get(), out.p.data(), static_cast<int>(L)) == static_cast<int>(L) &&
         BN_bn2binpad(x.get(), out.x.data(), static_cast<int>(L)) == static_cast<int>(L) &&
         BN_bn2binpad(y.get(), out.y.data(), static_cast<int>(L)) == static_cast<int>(L);
}

// One client-API call behind its progress text: "Done" or the failure line (the code in decimal,
// or in hexadecimal where `hex`). True on success.
bool step(const char* label, uint32_t rc, bool hex = false) {
  (void)label;
  // The client call has already been made when step is entered; what arrives here is its result
  // code, where 0 means success.
  if (rc == 0) {
    progress("Done\n");
    return true;
  }
  if (hex)
    progress("Failed with error %x:%s\n", rc, Vqx2ResultAsString(rc));
  else
    progress("Failed with error %d:%s\n", static_cast<int>(rc), Vqx2ResultAsString(rc));
  return false;
}
// The comma operator prints the label before the expression is evaluated, so a call that hangs is
// the last one named in the verbose output. The expression runs with or without verbose.
#define CALL(label, expr) (progress("%s", label), step(label, (expr)))
// Differs from CALL in the failure line alone: a code of 177 is shown as b1.
#define CALL_HEX(label, expr) (progress("%s", label), step(label, (expr), true))

// The result is printed but not returned, so a failed deletion does not alter a test's verdict.
void delete_key(uint32_t session, uint64_t key) {
  progress("\nVqx2DeleteKey:");
  step("", Vqx2DeleteKey(session, key));
}

// Compares exactly n bytes, so both buffers must hold at least that many. Callers join it to the
// decryption with ||, which keeps it from running after a failed call.
bool compare(const uint8_t* a, const uint8_t* b, size_t n) {
  progress("\n>>>Comparing Encrypted and Decrypted messages:");
  if (std::memcmp(a, b, n) == 0) {
    progress("Done\n");
    return true;
  }
  progress("Failed\n");
  return false;
}

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Makes a 2048-bit pair with exponent 65537. The label lengths 7 and 8 count the characters
// without the terminating zero and must follow the texts. On success the caller owns both handles
// and has to delete them.
bool rsa_pair(uint32_t session, uint64_t& pub, uint64_t& priv) {
  return CALL("\nVqx2RSAGenKeyPair:",
              Vqx2GenerateKeyPair2(session, KEY_TYPE_RSA, 2048, 65537, 0, 0, nullptr, 0, nullptr, nullptr, 0, nullptr,
                                   0, 1, nullptr, 0, u8("pub key"), 7, u8("priv key"), 8, 0, 0, &pub, &priv));
}

// A v1.5 encryption with `enc_key` then decryption with `dec_key` of the data; prints the
// decrypted text.
bool v15_pair(uint32_t session, uint64_t enc_key, uint64_t dec_key, uint32_t bt, bool crt_enc, bool crt_dec,
              const uint8_t* data, uint16_t len) {
  // Both buffers exceed the 256-byte modulus. The zero fill of dec also supplies the terminator
  // for the "%s" below, because the callers encrypt their text without its terminating zero.
  uint8_t enc[1024] = {}, dec[1024] = {};
  uint16_t out_len = 0;
  // The two flags choose the CRT form for each half separately. A flag may be set just for the
  // half that uses the private key, since CRT works with the primes and a public key does not have
  // them.
  if (crt_enc) {
    if (!CALL("\nVqx2Pkcs1v15CrtEnc:",
              Vqx2Pkcs1v15CrtEnc(session, VORLIN_BLOCKING, enc_key, bt, kModulusLen, len, data, enc, nullptr)))
      return false;
  } else if (!CALL("\nVqx2Pkcs1v15Enc:",
                   Vqx2Pkcs1v15Enc(session, VORLIN_BLOCKING, enc_key, bt, kModulusLen, len, data, enc, nullptr))) {
    return false;
  }
  if (crt_dec) {
    if (!CALL("\nVqx2Pkcs1v15CrtDec:", Vqx2Pkcs1v15CrtDec(session, VORLIN_BLOCKING, dec_key, bt, kModulusLen, enc,
                                                           dec, kResHost, &out_len, nullptr)))
      return false;
  } else if (!CALL("\nVqx2Pkcs1v15Dec:", Vqx2Pkcs1v15Dec(session, VORLIN_BLOCKING, dec_key, bt, kModulusLen, enc, dec,
                                                         kResHost, &out_len, nullptr))) {
    return false;
  }
  out_len = ntohs(out_len);
  progress("Decrypted: %s\n", reinterpret_cast<const char*>(dec));
  return true;
}

// OAEP encryption with the public key and decryption with the private key; `compare_len` > 0
// compares that many bytes with the data.
bool oaep_pair(uint32_t session, uint64_t pub, uint64_t priv, uint8_t dec_flag, const uint8_t* data, uint16_t len,
               bool check) {
  // OAEP with SHA-512 and a 256-byte modulus has room for 256 - 2 * 64 - 2 = 126 bytes of data, so
  // len must not exceed that. The same hash has to be named in both calls.
  uint8_t enc[1024] = {}, dec[1024] = {};
  uint32_t out_len = 0;
  progress("With OAEP padding:\n");
  if (!CALL("\nVqx2Pkcs1v22Enc:", Vqx2Pkcs1v22Enc(session, VORLIN_BLOCKING, pub, kOaep, SHA512_TYPE, 0, kModulusLen,
                                                  len, data, enc, nullptr)))
    return false;
  if (!CALL("\nVqx2Pkcs1v22Dec:", Vqx2Pkcs1v22Dec(session, VORLIN_BLOCKING, priv, kOaep, SHA512_TYPE, dec_flag,
                                                  kModulusLen, enc, dec, &out_len, kResHost, nullptr)))
    return false;
  progress("Decrypted: %s\n", reinterpret_cast<const char*>(dec));
  // With check false the results of the two calls decide; with true the first len decrypted bytes
  // must also equal the data, and a mismatch dumps all three buffers.
  if (!check) return true;
  if (std::memcmp(dec, data, len) == 0) return true;
  progress("Failed\n");
  hexdump("data", data, len);
  hexdump("enc data", enc, kModulusLen);
  // The reported length is capped at the buffer size so that the dump cannot read past dec.
  hexdump("dec data", dec, std::min<size_t>(out_len, sizeof dec));
  return false;
}

}  // namespace

int do_pkcs(uint32_t session) {
  static const char kData[] = "PKCS test";
  // Leaves out the terminating zero: "PKCS test" gives 9.
  const uint16_t len = sizeof kData - 1;
  uint64_t pub = 0, priv = 0;
  if (!rsa_pair(session, pub, priv)) return -1;
  // A return inside the lambda leaves just the lambda, so both keys are deleted below whichever
  // step failed.
  bool ok = [&] {
    progress("\nPrivate Encryption - Public Decryption to Host");
    if (!v15_pair(session, priv, pub, kBT1, false, false, u8(kData), len)) return false;
    // The public key encrypts here too, although the section is about private-key encryption: OAEP
    // is a padding for encrypting to the holder of the private key. The flag 1 goes to the
    // decryption call; the later OAEP pair passes 0.
    if (!oaep_pair(session, pub, priv, 1, u8(kData), len, true)) return false;
    progress("With PSS padding:\n");
    uint8_t digest[64] = {}, sig[1024] = {};
    // The PSS calls take a digest rather than the message, so it is computed first. The 64 in both
    // of them is the length of a SHA-512 digest and would have to change with the hash type.
    if (!CALL("\nVqx2Hash:", Vqx2Hash(session, VORLIN_BLOCKING, SHA512_TYPE, len, u8(kData), digest, nullptr)))
      return false;
    if (!CALL("\nVqx2Pkcs1v22Sign:", Vqx2Pkcs1v22Sign(session, VORLIN_BLOCKING, priv, kPss, SHA512_TYPE, 1,
                                                      kModulusLen, 64, digest, sig, nullptr)))
      return false;
    if (!CALL("\nVqx2Pkcs1v22Verify:", Vqx2Pkcs1v22Verify(session, VORLIN_BLOCKING, pub, kPss, SHA512_TYPE,
                                                          kModulusLen, 64, digest, sig, sig, nullptr)))
      return false;
    progress("\nPublic Encryption - Private Decryption to Host");
    if (!v15_pair(session, pub, priv, kBT2, false, false, u8(kData), len)) return false;
    if (!oaep_pair(session, pub, priv, 0, u8(kData), len, false)) return false;
    progress("\nPublic Encryption - Private Decryption to Context");
    return v15_pair(session, pub, priv, kBT2, false, false, u8(kData), len);
  }();
  delete_key(session, pub);
  delete_key(session, priv);
  return ok ? 0 : -1;
}

int do_pkcs_crt(uint32_t session) {
  static const char kData[] = "PKCS CRT test";
  const uint16_t len = sizeof kData - 1;
  uint64_t pub = 0, priv = 0;
  if (!rsa_pair(session, pub, priv)) return -1;
  // The CRT flag follows the private key: it is set for encryption in the first pair, where that
  // key encrypts, and for decryption in the other two.
  const bool ok = [&] {
    progress("\nPrivate Encryption(CRT) - Public Decryption to Host");
    if (!v15_pair(session, priv, pub, kBT1, true, false, u8(kData), len)) return false;
    progress("\nPublic Encryption - Private Decryption(CRT) to Host");
    if (!v15_pair(session, pub, priv, kBT2, false, true, u8(kData), len)) return false;
    progress("\nPublic Encryption - Private Decryption(CRT) to Context");
    return v15_pair(session, pub, priv, kBT2, false, true, u8(kData), len);
  }();
  delete_key(session, pub);
  delete_key(session, priv);
  return ok ? 0 : -1;
}

namespace {

// A key length of 32 bytes makes this AES-256. The caller passes the progress text and, on
// success, must delete the key.
bool aes_key(uint32_t session, const char* label_text, uint64_t& key) {
  return CALL(label_text, Vqx2GenerateSymmetricKey(session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                   u8("aes"), 3, 0, &key));
}

}  // namespace

int do_aes_encrypt_decrypt(uint32_t session) {
  // The text has 24 characters and the other 8 bytes stay zero, which makes two whole 16-byte
  // blocks. The calls below work without padding being added by the test, so the length must
  // remain a multiple of 16.
  uint8_t msg[32] = {};
  std::memcpy(msg, "AES Encrypt-Decrypt Test", 24);
  uint64_t key = 0;
  if (!aes_key(session, "\nVqx2GenerateSymmetricKey2:", key)) return -1;
  const bool ok = [&] {
    uint8_t iv[16] = {}, enc[1024] = {}, dec[1024] = {};
    if (!CALL("\nVqx2EncryptAes:", Vqx2EncryptAes(session, VORLIN_BLOCKING, 32, msg, enc, iv, key, nullptr)))
      return false;
    // A failed call and a mismatch share the dump below; the || makes sure the comparison is made
    // after a successful decryption alone.
    if (!CALL("\nVqx2DecryptAes:", Vqx2DecryptAes(session, VORLIN_BLOCKING, 32, enc, dec, iv, key, nullptr)) ||
        !compare(dec, msg, 32)) {
      hexdump("dec msg", dec, 32);
      hexdump("msg", msg, 32);
      return false;
    }
    // Without this clearing, dec would still hold the message from the CBC round, and the ECB
    // comparison would succeed even if the decryption had written nothing.
    std::memset(enc, 0, sizeof enc);
    std::memset(dec, 0, sizeof dec);
    if (!CALL("\nVqx2EncryptAesECB:",
              Vqx2EncryptAesECB(session, VORLIN_BLOCKING, 32, msg, enc, key, nullptr, nullptr)))
      return false;
    if (!CALL("\nVqx2DecryptAesECB:",
              Vqx2DecryptAesECB(session, VORLIN_BLOCKING, 32, enc, dec, key, nullptr, nullptr)) ||
        !compare(dec, msg, 32)) {
      hexdump("dec msg", dec, 32);
      hexdump("msg", msg, 32);
      return false;
    }
    return true;
  }();
  delete_key(session, key);
  return ok ? 0 : -1;
}

namespace {

// The AES-256 key of the software cross-check (any fixed value serves).
constexpr uint8_t kSwKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
// Wrapping and unwrapping in import_plain_key must use the same key handle, mechanism and IV, or
// the second call could not recover the key.
constexpr uint64_t kWrappingKeyHandle = 4;
constexpr uint32_t kKeyWrapPad = 0x1091;  // AES key wrap with padding

// Imports plain AES key bytes: the HSM wraps them under its wrapping key (AES key wrap with
// padding), then unwraps the result into a new session key.
uint32_t import_plain_key(uint32_t session, const uint8_t* value, uint32_t len, const uint8_t* iv, uint64_t& key) {
  // Key wrap with padding rounds the key up to a multiple of 8 bytes and adds 8, so a 32-byte key
  // becomes 40 bytes and fits.
  uint8_t wrapped[64] = {};
  // Carries the buffer's capacity into the call and the wrapped length out of it.
  uint32_t wrapped_len = sizeof wrapped;
  if (const uint32_t rc = Vqx2ImportWrapKey(session, value, len, wrapped, &wrapped_len, kWrappingKeyHandle,
                                            kKeyWrapPad, iv, 0))
    return rc;
  // The length comes from the client call, so it is checked against the buffer before it tells the
  // import how many bytes to read.
  if (wrapped_len == 0 || wrapped_len > sizeof wrapped) return ERR_INVALID_INPUT;
  return Vqx2ImportKey(session, KEY_TYPE_AES, 0, wrapped, wrapped_len, 0, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                       u8("aes"), 3, iv, kKeyWrapPad, 0, kWrappingKeyHandle, &key);
}

// AES-256 without padding over `len` bytes (CBC with a zero IV, or ECB). The OpenSSL result on
// failure (negative), else 0.
int sw_aes(const EVP_CIPHER* cipher, const uint8_t* in, int len, uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Must equal the all-zero IV that the HSM decryption is given; otherwise the first CBC block
  // would not match. ECB ignores it.
  const uint8_t iv[16] = {};
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, kSwKey, iv) != 1) {
    std::printf("\tAES_set_encrypt_key falied \n");
    return -1;
  }
  // With padding left on, 32 bytes of input would become 48 bytes of output. With it off, a length
  // that is no multiple of 16 makes the final call fail and the function return -1.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int n = 0, m = 0;
  // The final call writes behind the n bytes already produced, hence out + n.
  if (EVP_EncryptUpdate(ctx.get(), out, &n, in, len) != 1 || EVP_EncryptFinal_ex(ctx.get(), out + n, &m) != 1)
    return -1;
  return 0;
}

}  // namespace

// OpenSSL encrypts and the HSM decrypts, so a mistake that the HSM made alike in both directions
// would show here, unlike in a round trip on the HSM alone. Both sides need the same known key,
// which is why it is imported and not generated.
int do_aes_encrypt_decrypt_sw_verify(uint32_t session) {
  uint8_t msg[32] = {};
  // The 31 characters and one zero byte fill two AES blocks exactly.
  std::memcpy(msg, "AES Verify Encrypt-Decrypt Test", 31);
  uint64_t key = 0;
  uint8_t iv[16] = {};
  if (!CALL("\nVqx2ImportKey:", import_plain_key(session, kSwKey, sizeof kSwKey, iv, key))) return -1;
  // Lives outside the lambda so that a negative OpenSSL result survives it.
  int result = 0;
  const bool ok = [&] {
    uint8_t enc[1024] = {}, dec[1024] = {};
    progress("\nAES_cbc_encrypt:");
    if ((result = sw_aes(EVP_aes_256_cbc(), msg, 32, enc)) < 0) return false;
    progress("Done\n");
    if (!CALL("\nVqx2DecryptAes:", Vqx2DecryptAes(session, VORLIN_BLOCKING, 32, enc, dec, iv, key, nullptr)) ||
        !compare(dec, msg, 32)) {
      hexdump("dec msg", dec, 32);
      hexdump("msg", msg, 32);
      return false;
    }
    // Cleared for the same reason as in the round-trip test: old plain text in dec could hide a
    // decryption that wrote nothing.
    std::memset(enc, 0, sizeof enc);
    std::memset(dec, 0, sizeof dec);
    progress("\nAES_ecb_encrypt:");
    if ((result = sw_aes(EVP_aes_256_ecb(), msg, 32, enc)) < 0) return false;
    progress("Done\n");
    if (!CALL("\nVqx2DecryptAesECB:",
              Vqx2DecryptAesECB(session, VORLIN_BLOCKING, 32, enc, dec, key, nullptr, nullptr)) ||
        !compare(dec, msg, 32)) {
      hexdump("dec msg", dec, 32);
      hexdump("msg", msg, 32);
      return false;
    }
    return true;
  }();
  delete_key(session, key);
  if (ok) return 0;
  // A failed HSM call or a mismatch leaves result at 0, and returning that would count as a pass,
  // so -1 takes its place.
  return result < 0 ? result : -1;
}

int do_aes_gcm_encrypt_decrypt(uint32_t session) {
  static const char kData[] = "AES GCM Encrypt-Decrypt Test";
  static const char kAad[] = "additional auth dataaaaa";
  // 28 bytes of data and 24 of additional data. Neither has to be a multiple of the block size,
  // because GCM encrypts as a stream.
  const uint16_t len = sizeof kData - 1, aad_len = sizeof kAad - 1;
  uint64_t key = 0;
  if (!aes_key(session, "\nVqx2GenerateSymmetricKey:", key)) return -1;
  const bool ok = [&] {
    uint8_t iv[16] = {}, tag[16] = {}, enc[1024] = {}, dec[1024] = {};
    // Fills 12 of the 16 bytes, the usual GCM nonce length of 96 bits; the last four stay zero. A
    // failure returns from the lambda, so the key is still deleted.
    if (RAND_bytes(iv, 12) != 1) return false;
    if (!CALL("\nVqx2EncryptAesGcm:", Vqx2EncryptAesGcm(session, VORLIN_BLOCKING, iv, key, aad_len, u8(kAad), len,
                                                        u8(kData), enc, tag, nullptr)))
      return false;
    // Needs the IV, additional data and tag of the encryption unchanged, since GCM rejects the
    // data when one of them differs. The 16 is the tag length in bytes.
    if (!CALL("\nVqx2DecryptAesGcm:", Vqx2DecryptAesGcm(session, VORLIN_BLOCKING, iv, key, aad_len, u8(kAad), len,
                                                        enc, 16, tag, dec, nullptr))) {
      hexdump("msg", u8(kData), len);
      hexdump("dec msg", dec, len);
      return false;
    }
    if (!compare(dec, u8(kData), len)) {
      hexdump("msg", u8(kData), len);
      hexdump("dec msg", dec, len);
      return false;
    }
    return true;
  }();
  delete_key(session, key);
  return ok ? 0 : -1;
}

int do_des_encrypt_decrypt(uint32_t session) {
  static const char kData[] = "DES Encrypt-Decrypt Test";
  // 24 characters are three 8-byte DES blocks, so no padding is needed. A changed text must keep a
  // multiple of 8.
  const uint16_t len = sizeof kData - 1;
  uint64_t key = 0;
  // The 24 bytes are three DES keys of 8 bytes each.
  if (!CALL("\nVqx2GenerateSymmetricKey2:", Vqx2GenerateSymmetricKey(session, KEY_TYPE_DES3, 24, nullptr, 0, nullptr,
                                                                     0, 0, nullptr, 0, u8("3des"), 4, 0, &key)))
    return -1;
  const bool ok = [&] {
    uint8_t iv[8] = {}, enc[1024] = {}, dec[1024] = {};
    if (!CALL("\nVqx2Encrypt3Des:", Vqx2Encrypt3Des(session, VORLIN_BLOCKING, len, u8(kData), enc, iv, key, nullptr)))
      return false;
    if (!CALL("\nVqx2Decrypt3Des:", Vqx2Decrypt3Des(session, VORLIN_BLOCKING, len, enc, dec, iv, key, nullptr)) ||
        !compare(dec, u8(kData), len)) {
      hexdump("dec msg", dec, len);
      hexdump("msg", u8(kData), len);
      return false;
    }
    return true;
  }();
  delete_key(session, key);
  return ok ? 0 : -1;
}

int do_hash(uint32_t session) {
  static const char kData[] = "Hash Test";
  // Walks the hash types by number, so it relies on the constants from SHA1_TYPE to SHA224_TYPE
  // following one another. No key or context is held, so a failure can return directly.
  for (int ht = SHA1_TYPE; ht <= SHA224_TYPE; ++ht) {
    uint8_t digest[64] = {};
    if (!CALL("\nVqx2Hash:", Vqx2Hash(session, VORLIN_BLOCKING, ht, sizeof kData - 1, u8(kData), digest, nullptr)))
      return -1;
    // Dumps the whole 64-byte buffer, the size of the longest digest, for each type. For SHA-1 the
    // digest is the first 20 bytes.
    hexdump("hash", digest, sizeof digest);
  }
  return 0;
}

int do_hmac(uint32_t session) {
  static const char kData[] = "HMAC Test";
  uint64_t key = 0;
  if (!CALL("\nVqx2GenerateSymmetricKey2:", Vqx2GenerateSymmetricKey(session, KEY_TYPE_GENERIC_SECRET, 32, nullptr, 0,
                                                                     nullptr, 0, 0, nullptr, 0, u8("rc4"), 3, 0, &key)))
    return -1;
  bool ok = true;
  // One 32-byte generic secret serves all hash types. The ok in the condition ends the loop at the
  // first failure and still lets the key be deleted, which a return in the body would skip.
  for (int ht = SHA1_TYPE; ht <= SHA224_TYPE && ok; ++ht) {
    uint8_t mac[64] = {};
    ok = CALL("\nVqx2Hmac:",
              Vqx2Hmac(session, VORLIN_BLOCKING, ht, key, sizeof kData - 1, u8(kData), mac, nullptr, nullptr));
    if (ok) hexdump("hmac", mac, sizeof mac);
  }
  delete_key(session, key);
  return ok ? 0 : -1;
}

int do_random(uint32_t session) {
  uint8_t buf[1024] = {};
  if (!CALL("\nVqx2Random:", Vqx2Random(session, VORLIN_BLOCKING, sizeof buf, buf, nullptr))) return -1;
  // 1024 bytes make 64 lines, with offsets from 0000 to 03f0.
  hexdump("random", buf, sizeof buf);
  return 0;
}

int do_ecdsa(uint32_t session) {
  static const char kMsg[] = "ECDSA Sign-Verify Test";
  for (uint32_t curve : {P256, P384, Secp256k1}) {
    ec_curve c;
    // Done before a key pair exists, so there is nothing to delete when it fails.
    if (!curve_params(curve, c)) return -1;
    const uint32_t L = get_prime_length(curve);
    uint64_t pub = 0, priv = 0;
    // The curve goes in as OpenSSL's number here, whereas the calls further down take the CurveId
    // value.
    if (!CALL("\nVqx2GenerateKeyPair:",
              Vqx2GenerateKeyPair2(session, KEY_TYPE_EC, 0, 0, static_cast<uint32_t>(get_curve_nid(curve)), 0, nullptr,
                                   0, nullptr, nullptr, 0, nullptr, 0, 0, nullptr, 0, u8("ec pub"), 6, u8("ec priv"), 7,
                                   0, 0, &pub, &priv)))
      return -1;
    // The verification takes the public point as coordinates, not as a key handle. The point is
    // obtained by multiplying the curve's base point with the private key on the HSM, which keeps
    // the private value there. 80 bytes leave room for the longest coordinate, 66 bytes for P-521.
    uint8_t px[80] = {}, py[80] = {};
    if (!CALL_HEX("\nVqx2PointMulWithScalarOnHSM:",
                  Vqx2PointMulWithScalarOnHSM(session, VORLIN_BLOCKING, curve, c.p.data(), priv, c.x.data(),
                                              c.y.data(), px, py, nullptr, nullptr)))
      return -1;
    for (int ht = SHA1_TYPE; ht <= SHA224_TYPE; ++ht) {
      progress("\nECDSA sign/verify test for curve %d, hash_type %d\n", curve_number(curve), ht);
      // Declared inside the loop so that each hash type starts from zeroed buffers and a signature
      // of the previous round cannot be verified again by mistake.
      uint8_t r[80] = {}, s[80] = {}, k[80] = {}, digest[80] = {};
      // The digest length depends on the hash, not on the curve: with P-256, SHA-1 passes 20 bytes
      // and SHA-512 passes 64. Signing and verifying must be given the same length.
      const uint32_t hlen = get_hash_size(ht);
      if (!CALL("\nVqx2Hash:",
                Vqx2Hash(session, VORLIN_BLOCKING, ht, sizeof kMsg - 1, u8(kMsg), digest, nullptr)))
        return -1;
      if (!CALL_HEX("\nVqx2ECDSASign:",
                    Vqx2ECDSASign(session, VORLIN_BLOCKING, curve, priv, k, L, digest, hlen, r, s, nullptr)))
        return -1;
      if (!CALL_HEX("\nVqx2ECDSAVerify:",
                    Vqx2ECDSAVerify(session, VORLIN_BLOCKING, curve, px, py, digest, hlen, r, s, nullptr)))
        return -1;
    }
    progress("Done\n");
    // Each curve has its own pair, deleted before the next one is generated. The calls are made
    // directly, so they add no progress text.
    Vqx2DeleteKey(session, priv);
    Vqx2DeleteKey(session, pub);
  }
  return 0;
}

// ---- outside the chain ----

int do_multi_call_hash(uint32_t session) {
  // Each row holds 11 characters and the terminating zero. The single len below is taken from the
  // first row and used for all three, so the parts must stay equally long.
  static const char kParts[3][12] = {"Hash Test 1", "Hash Test 2", "Hash Test 3"};
  const uint16_t len = sizeof kParts[0] - 1;
  uint64_t ctx = 0;
  if (!CALL("\nVqx2AllocContext3:", Vqx2AllocContext3(session, &ctx))) return -1;
  bool ok = true;
  for (int ht = SHA1_TYPE; ht <= SHA224_TYPE && ok; ++ht) {
    uint8_t digest[64] = {};
    // The && keeps the order start, update, finish and drops the remaining calls after a failure.
    // The digest covers the 33 bytes of the three parts joined together.
    ok = CALL("\nVqx2HashStart:", Vqx2HashStart(session, VORLIN_BLOCKING, ctx, ht, len, u8(kParts[0]), nullptr)) &&
         CALL("\nVqx2HashUpdate:", Vqx2HashUpdate(session, VORLIN_BLOCKING, ctx, ht, len, u8(kParts[1]), nullptr)) &&
         CALL("\nVqx2HashFinish:",
              Vqx2HashFinish(session, VORLIN_BLOCKING, ctx, ht, len, u8(kParts[2]), digest, nullptr));
    if (ok) hexdump("hash", digest, sizeof digest);
  }
  // Reached after success and failure alike, because the loop ends through ok and not by
  // returning. The one context serves all hash types, each begun by a new start call.
  progress("\nVqx2FreeContext3:");
  step("", Vqx2FreeContext3(session, ctx));
  return ok ? 0 : -1;
}

int do_rc4_encrypt_decrypt(uint32_t session) {
  static const char kData[] = "RC4 Encrypt-Decrypt Test";
  const uint16_t len = sizeof kData - 1;
  uint64_t key = 0;
  if (!CALL("\nVqx2GenerateSymmetricKey2:", Vqx2GenerateSymmetricKey(session, KEY_TYPE_RC4, 255, nullptr, 0, nullptr,
                                                                     0, 0, nullptr, 0, u8("rc4"), 3, 0, &key)))
    return -1;
  // Two contexts are needed because RC4 advances its key stream with each byte. Decrypting in the
  // first context would go on at byte 24 of the stream, while the second one starts at byte 0 as
  // the encryption did. The zeros mark handles that have not been allocated yet.
  uint64_t ctx[2] = {};
  const bool ok = [&] {
    for (uint64_t& c : ctx) {
      if (!CALL("\nVqx2AllocContext3:", Vqx2AllocContext3(session, &c)) ||
          !CALL("\nVqx2InitializeRc4:", Vqx2InitializeRc4(session, VORLIN_BLOCKING, c, key, nullptr)))
        return false;
    }
    uint8_t enc[1024] = {}, dec[1024] = {};
    if (!CALL("\nVqx2EncryptRc4:", Vqx2EncryptRc4(session, VORLIN_BLOCKING, ctx[0], 1, len, u8(kData), enc, nullptr)))
      return false;
    // The encrypt call also decrypts: RC4 combines data with the key stream by XOR, so applying
    // the same stream twice gives the data back.
    if (!CALL("\nVqx2EncryptRc4:", Vqx2EncryptRc4(session, VORLIN_BLOCKING, ctx[1], 1, len, enc, dec, nullptr)) ||
        !compare(dec, u8(kData), len)) {
      hexdump("dec msg", dec, len);
      hexdump("msg", u8(kData), len);
      return false;
    }
    return true;
  }();
  for (uint64_t c : ctx) {
    // Still zero when an earlier allocation or initialisation failed and the loop stopped before
    // this entry.
    if (c == 0) continue;
    progress("\nVqx2FreeContext3:");
    step("", Vqx2FreeContext3(session, c));
  }
  delete_key(session, key);
  return ok ? 0 : -1;
}

namespace {

struct BnFree {
  // Overwrites the number's memory before releasing it.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A random number of `bytes` bytes, big-endian in out (bytes long): `top` sets its top bit (so it
// has that length), `odd` its lowest.
bool random_operand(size_t bytes, bool top, bool odd, std::vector<uint8_t>& out) {
  // For 17 bytes a number of 136 bits is drawn. Unless top is set its leading bytes may be zero,
  // and the padded conversion keeps them, so out has the requested length in each successful case.
  Bn n(BN_new());
  out.assign(bytes, 0);
  return n && BN_rand(n.get(), static_cast<int>(bytes * 8), top ? BN_RAND_TOP_ONE : BN_RAND_TOP_ANY,
                      odd ? BN_RAND_BOTTOM_ODD : BN_RAND_BOTTOM_ANY) == 1 &&
         BN_bn2binpad(n.get(), out.data(), static_cast<int>(bytes)) == static_cast<int>(bytes);
}

// base^exponent mod modulus on the host, modulus-long; false when OpenSSL failed.
bool host_mod_exp(const std::vector<uint8_t>& base, const std::vector<uint8_t>& exponent,
                  const std::vector<uint8_t>& modulus, std::vector<uint8_t>& out) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn b(BN_bin2bn(base.data(), static_cast<int>(base.size()), nullptr));
  Bn e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  Bn m(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  Bn r(BN_new());
  out.assign(modulus.size(), 0);
  // The && chain tests each pointer before BN_mod_exp uses it. The result is padded to the modulus
  // length because the caller compares whole vectors: a result of 5 with a 17-byte modulus becomes
  // 16 zero bytes and 05.
  return ctx && b && e && m && r && BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx.get()) == 1 &&
         BN_bn2binpad(r.get(), out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
}

// The HSM's result against the host's.
bool same_as_host(const std::vector<uint8_t>& hw, const std::vector<uint8_t>& base,
                  const std::vector<uint8_t>& exponent, const std::vector<uint8_t>& modulus) {
  std::vector<uint8_t> sw;
  if (!host_mod_exp(base, exponent, modulus, sw)) {
    std::printf("software mod exp failed\n");
    return false;
  }
  // Vector equality includes the size, so the caller must size hw to the modulus length before the
  // HSM call.
  if (hw == sw) return true;
  std::printf("software/hw mod exp comparision failed for mod length %d\n", static_cast<int>(modulus.size()));
  hexdump("h/w result", hw.data(), hw.size());
  hexdump("s/w result", sw.data(), sw.size());
  return false;
}

}  // namespace

int do_mod_exp(uint32_t session) {
  std::vector<uint8_t> a, e, m, r;
  // The lengths are 17, 42, 67 and so on up to 492; the next, 517, is past the limit. Many of them
  // are no multiple of 8 or 16, which tests operands of uneven size.
  for (size_t n = 17; n <= 512; n += 25) {
    // The modulus gets its top bit, so that it really has n bytes, and is odd. The base is
    // unrestricted and may exceed the modulus, in which case both sides must reduce it to agree.
    if (!random_operand(n, false, false, a) || !random_operand(n, false, false, e) ||
        !random_operand(n, true, true, m))
      return -1;
    r.assign(n, 0);
    const auto len = static_cast<uint16_t>(n);
    // Printed separately and followed by step, because CALL takes a fixed label and this text
    // includes the length.
    progress("\nVqx2ModExp (%d):", static_cast<int>(n));
    if (!step("", Vqx2ModExp(session, VORLIN_BLOCKING, len, a.data(), len, e.data(), len, m.data(), r.data(), nullptr)))
      return -1;
    if (!same_as_host(r, a, e, m)) return -1;
  }
  // The public key's own operation: base^65537 mod n, with a base below the modulus.
  const std::vector<uint8_t> kExponent = {0x01, 0x00, 0x01};
  // Moduli of 128, 256, 384 and 512 bytes, which is 1024 to 4096 bits. They are random odd numbers
  // and not products of two primes; that is enough here, since the public operation uses just the
  // modulus and the exponent.
  for (size_t n = 128; n <= 512; n += 128) {
    // The base is drawn one byte shorter and then given a leading zero byte. As the modulus has
    // its top bit set, the base is always smaller, and it still fills the n bytes passed to the
    // HSM.
    if (!random_operand(n, true, true, m) || !random_operand(n - 1, false, false, a)) return -1;
    a.insert(a.begin(), 0);
    uint64_t key = 0;
    const auto len = static_cast<uint16_t>(n);
    progress("\nVqx2CreatePublicKey (%d):", static_cast<int>(n));
    // The exponent is given as a number here and as the bytes 01 00 01 in kExponent for the host.
    // Both mean 65536 + 1 and have to change together.
    if (!step("", Vqx2CreateRSAPublicKey(session, m.data(), len, 65537, nullptr, 0, u8("rsa pub"), 7, 0, &key)))
      return -1;
    r.assign(n, 0);
    progress("\nVqx2ModExpWithKeyOnHSM (%d):", static_cast<int>(n));
    const bool ok =
        step("", Vqx2ModExpWithKeyOnHSM(session, VORLIN_BLOCKING, key, 0, len, a.data(), len, r.data(), nullptr,
                                        nullptr)) &&
        same_as_host(r, a, kExponent, m);
    // Deleted before ok is looked at, so the key object goes away after a mismatch as well.
    delete_key(session, key);
    if (!ok) return -1;
  }
  return 0;
}

}  // namespace selfcheck
