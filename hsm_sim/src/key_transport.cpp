/*
 * Moves keys in and out of a node: it wraps and unwraps key bytes with RSA and AES mechanisms,
 * turns objects and users into byte strings, and seals such strings under a 32-byte key. Cipher
 * work goes through run_cipher, gcm and rsa_crypt, which answer nullopt on failure; their callers
 * turn that into a status code or an empty result. TransportState holds a node's masking,
 * key-backup and import keys and fills them on first access through of. For an incoming key,
 * unwrap_bytes yields the material that object_from_material can combine with a template.
 * serialize_object and seal have their inverses in deserialize_object and open_sealed, and each
 * pair must keep to one layout.
 */
#include "key_transport.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "hsm_sim/codes.h"
#include "key_commands.h"

namespace hsm_sim::keys {

namespace {

// Deleters for unique_ptr, so that an early return in the functions below frees its OpenSSL
// object.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

constexpr size_t kGcmTag = 16;
// Length of the random part of a sealed blob's nonce. Only these 8 bytes are stored; seal and
// open_sealed both fill the nonce up to 12 bytes with four zeros, and must agree on that.
constexpr size_t kSealNonce = 8;
constexpr uint32_t kObjectFormat = 0x4B4F0001;  // "KO", version 1

// Cleanses before clearing, since clear alone leaves the old bytes in the vector's memory. A plain
// memset could be optimised away here, which OPENSSL_cleanse prevents.
void wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

// Returns nullptr for a key length other than 16, 24 or 32 bytes and for an unknown mode.
// run_cipher and gcm turn that null into nullopt, so a bad key length ends as an ordinary failure.
const EVP_CIPHER* aes_cipher(size_t key_len, const char* mode) {
  // Held as a std::string so that == compares the text and not the pointers.
  const std::string m = mode;
  if (m == "wrap") {
    return key_len == 16 ? EVP_aes_128_wrap() : key_len == 24 ? EVP_aes_192_wrap() : key_len == 32 ? EVP_aes_256_wrap() : nullptr;
  }
  if (m == "wrap-pad") {
    return key_len == 16 ? EVP_aes_128_wrap_pad() : key_len == 24 ? EVP_aes_192_wrap_pad() : key_len == 32 ? EVP_aes_256_wrap_pad() : nullptr;
  }
  if (m == "ecb") return key_len == 16 ? EVP_aes_128_ecb() : key_len == 24 ? EVP_aes_192_ecb() : key_len == 32 ? EVP_aes_256_ecb() : nullptr;
  if (m == "cbc") return key_len == 16 ? EVP_aes_128_cbc() : key_len == 24 ? EVP_aes_192_cbc() : key_len == 32 ? EVP_aes_256_cbc() : nullptr;
  if (m == "gcm") return key_len == 16 ? EVP_aes_128_gcm() : key_len == 24 ? EVP_aes_192_gcm() : key_len == 32 ? EVP_aes_256_gcm() : nullptr;
  return nullptr;
}

// One whole encryption or decryption with a block or wrap cipher.
std::optional<std::vector<uint8_t>> run_cipher(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                                               std::span<const uint8_t> iv, bool encrypt, bool padding,
                                               std::span<const uint8_t> in) {
  if (!cipher) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // EVP refuses the AES key-wrap ciphers unless this flag is set on the context first.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // The cipher is set first without a key, so that its IV length can be compared with iv before
  // any IV bytes are read. With a short iv OpenSSL would otherwise read past its end.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) return std::nullopt;
  if (!iv.empty() && static_cast<size_t>(EVP_CIPHER_CTX_get_iv_length(ctx.get())) != iv.size()) return std::nullopt;
  // A null IV leaves a wrap cipher on its default IV; ECB takes none.
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                        encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // With padding off, ECB and CBC fail in the final step unless the input is a multiple of 16
  // bytes.
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
  // Leaves room for the largest growth: block padding adds up to 16 bytes and key wrap up to 15,
  // as when a single byte becomes 16.
  std::vector<uint8_t> out(in.size() + 2 * 16 + 8);
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 || n1 < 0 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    wipe(out);
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// tag works in both directions: when encrypting, its size on entry selects the tag length and the
// computed tag is written into it; when decrypting, it holds the expected tag. An empty tag, one
// over 16 bytes or an empty IV is refused. Decrypted bytes are returned only after the final step
// has verified the tag.
std::optional<std::vector<uint8_t>> gcm(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                        std::span<const uint8_t> aad, bool encrypt,
                                        std::span<const uint8_t> in, std::vector<uint8_t>& tag) {
  const EVP_CIPHER* cipher = aes_cipher(key.size(), "gcm");
  if (!cipher || iv.empty() || tag.empty() || tag.size() > 16) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order is cipher, IV length, then key and IV, because the length has to be known when the
  // IV is read.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // A null output buffer marks the bytes as additional data, which is authenticated but not
  // encrypted and has to come before the text.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> out(in.size() + 16);
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1) return std::nullopt;
  // The expected tag has to be in place before the final step, which does the comparison. When
  // encrypting, the tag can be fetched only after that step.
  if (!encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
    wipe(out);
    return std::nullopt;
  }
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    wipe(out);
    return std::nullopt;
  }
  if (encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// The OAEP digest of a hash selector (none: SHA-1); nullptr for a selector OAEP cannot use.
const EVP_MD* oaep_md(uint8_t selector) {
  // Selectors 2 to 6 name the same digests as in handle_digest, which accepts further ones.
  switch (selector) {
    case kOaepHashNone:
    case 2: return EVP_sha1();
    case 3: return EVP_sha256();
    case 4: return EVP_sha384();
    case 5: return EVP_sha512();
    case 6: return EVP_sha224();
    default: return nullptr;
  }
}

// RSA encryption with PKCS#1 v1.5 or OAEP (the selector's hash for OAEP and MGF1, no label).
std::optional<std::vector<uint8_t>> rsa_crypt(EVP_PKEY* k, bool oaep, bool encrypt, std::span<const uint8_t> in,
                                              uint8_t oaep_hash = kOaepHashNone) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  if (!ctx) return std::nullopt;
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) != 1) {
    return std::nullopt;
  }
  // Looked up for both paddings but tested only with OAEP, so an unusable selector does not
  // disturb PKCS#1 v1.5.
  const EVP_MD* md = oaep_md(oaep_hash);
  if (oaep && (md == nullptr || EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 ||
               EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1)) {
    return std::nullopt;
  }
  // The call with a null buffer gives an upper bound for the size. A decrypted message is usually
  // shorter, so out is cut to the real length at the end.
  size_t n = 0;
  if ((encrypt ? EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in.data(), in.size())
               : EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in.data(), in.size())) != 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> out(n);
  if ((encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size())
               : EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size())) != 1) {
    wipe(out);
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

bool all_zero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The IV a key-wrap mechanism uses: empty (the default) for none or all zeros.
std::vector<uint8_t> kw_iv(std::span<const uint8_t> iv) {
  if (iv.empty() || all_zero(iv)) return {};
  return {iv.begin(), iv.end()};
}

bool is_rsa(const KeyObject& k) { return k.key_type() == kKeyRsa && k.pkey; }

std::array<uint8_t, 32> process_default(int which) {
  // Drawn once per process: every node of the simulated cluster shares it.
  static std::once_flag once;
  static std::array<std::array<uint8_t, 32>, 2> keys{};
  // A concurrent first caller waits here until the draw is done, so it does not read half-filled
  // keys.
  std::call_once(once, [] {
    for (auto& k : keys) RAND_bytes(k.data(), static_cast<int>(k.size()));
  });
  return keys[static_cast<size_t>(which)];
}

// Takes a setting of exactly 32 bytes as the key; any other length, an empty setting included,
// gives the process default and no error. The argument which picks the default, 0 for the masking
// key and 1 for the import key, so that each has its own.
std::array<uint8_t, 32> from_setting(const std::vector<uint8_t>& setting, int which) {
  std::array<uint8_t, 32> k{};
  if (setting.size() == k.size()) {
    std::copy(setting.begin(), setting.end(), k.begin());
  } else {
    k = process_default(which);
  }
  return k;
}

}  // namespace

bool is_oaep_hash(uint8_t selector) { return oaep_md(selector) != nullptr; }

// The length of the stored value is checked along with the type, so that aes_cipher gets a length
// it knows.
bool is_aes_key(const KeyObject& k) {
  return k.key_type() == kKeyAes && (k.value.size() == 16 || k.value.size() == 24 || k.value.size() == 32);
}

// --- wrap ciphers -------------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> aes_kw(std::span<const uint8_t> key, std::span<const uint8_t> in, bool pad,
                                           bool wrap, std::span<const uint8_t> iv) {
  std::vector<uint8_t> use_iv = kw_iv(iv);
  if (pad && !use_iv.empty()) {
    // RFC 5649 takes a 4-byte IV: only its default is used here.
    return std::nullopt;
  }
  // Key wrap without padding works on whole 8-byte blocks and needs at least two of them. The
  // padded form takes other lengths.
  if (!pad && wrap && (in.size() < 16 || in.size() % 8 != 0)) return std::nullopt;
  // Wrapped data is made of whole 8-byte blocks in both forms, and 16 bytes is the shortest output
  // of the padded one. The cipher checks the integrity value inside, so a wrong key or altered
  // data fails in run_cipher.
  if (!wrap && (in.size() < 16 || in.size() % 8 != 0)) return std::nullopt;
  return run_cipher(aes_cipher(key.size(), pad ? "wrap-pad" : "wrap"), key, use_iv, wrap, false, in);
}

// A key of the wrong type gives kWrappingKeyTypeInconsistent and an unknown mechanism
// kInvalidCryptoMechanism; a cipher failure leaves out empty and ends in kInvalidInput. With GCM
// the tag goes into tag_out and is not appended to the result.
std::expected<std::vector<uint8_t>, uint32_t> wrap_bytes(const KeyObject& key, const WrapParams& p,
                                                         std::span<const uint8_t> plain,
                                                         std::vector<uint8_t>* tag_out) {
  auto aes_only = [&]() -> bool { return is_aes_key(key); };
  std::optional<std::vector<uint8_t>> out;
  switch (p.mechanism) {
    case mech::kRsaPkcs:
    case mech::kRsaOaep:
      if (!is_rsa(key)) return std::unexpected(rc_kt::kWrappingKeyTypeInconsistent);
      out = rsa_crypt(key.pkey.get(), p.mechanism == mech::kRsaOaep, true, plain, p.oaep_hash);
      break;
    // Joins two parts: a fresh 32-byte AES key under RSA-OAEP, then plain under that AES key with
    // padded key wrap. With a 2048-bit RSA key and 32 bytes of plain this is 256 + 40 = 296 bytes.
    case mech::kRsaAes: {
      if (!is_rsa(key)) return std::unexpected(rc_kt::kWrappingKeyTypeInconsistent);
      auto aes = random_secret(32);
      if (!aes) return std::unexpected(rc::kFunctionFailed);
      auto head = rsa_crypt(key.pkey.get(), true, true, aes->span(), p.oaep_hash);
      auto body = aes_kw(aes->span(), plain, true, true);
      if (head && body) {
        head->insert(head->end(), body->begin(), body->end());
        out = std::move(head);
      }
      break;
    }
    case mech::kAesEcb:
      if (!aes_only()) return std::unexpected(rc_kt::kWrappingKeyTypeInconsistent);
      // A pad_type of 0 means no padding, so plain must then be a multiple of 16 bytes.
      out = run_cipher(aes_cipher(key.value.size(), "ecb"), key.value.span(), {}, true, p.pad_type != 0, plain);
      break;
    case mech::kAesCbc:
    case mech::kAesCbcPad:
      if (!aes_only()) return std::unexpected(rc_kt::kWrappingKeyTypeInconsistent);
      if (p.iv.size() != 16) return std::unexpected(rc::kInvalidInput);
      out = run_cipher(aes_cipher(key.value.size(), "cbc"), key.value.span(), p.iv, true,
                       p.mechanism == mech::kAesCbcPad, plain);
      break;
    case mech::kAesGcm: {
      if (!aes_only()) return std::unexpected(rc_kt::kWrappingKeyTypeInconsistent);
      // The vector's size tells gcm how long a tag to make; a tag_len of 0 or above 16 is refused
      // there.
      std::vector<uint8_t> tag(p.tag_len);
      out = gcm(key.value.span(), p.iv, p.aad, true, plain, tag);
      if (out && tag_out) *tag_out = std::move(tag);
      break;
    }
    case mech::kAesKw:
    case mech::kAesKwp:
      if (!aes_only()) return std::unexpected(rc_kt::kWrappingKeyTypeInconsistent);
      out = aes_kw(key.value.span(), plain, p.mechanism == mech::kAesKwp, true, p.iv);
      break;
    case mech::kAesKwPkcs7: {
      if (!aes_only()) return std::unexpected(rc_kt::kWrappingKeyTypeInconsistent);
      std::vector<uint8_t> padded(plain.begin(), plain.end());
      // PKCS#7 padding to 8-byte blocks adds 1 to 8 bytes: 21 bytes get three bytes of value 3,
      // and 32 bytes get a full block of eight. A plain under 8 bytes pads to only 8, which aes_kw
      // refuses.
      const size_t k = 8 - plain.size() % 8;
      padded.insert(padded.end(), k, static_cast<uint8_t>(k));
      out = aes_kw(key.value.span(), padded, false, true, p.iv);
      wipe(padded);
      break;
    }
    default:
      return std::unexpected(rc::kInvalidCryptoMechanism);
  }
  if (!out) return std::unexpected(rc::kInvalidInput);
  return std::move(*out);
}

// Undoes wrap_bytes with the same split of errors: a wrong key type, an unknown mechanism, and
// kInvalidInput for whatever the cipher rejects, a bad tag or bad padding included.
std::expected<SecretBytes, uint32_t> unwrap_bytes(const KeyObject& key, const WrapParams& p,
                                                  std::span<const uint8_t> wrapped) {
  std::optional<std::vector<uint8_t>> out;
  const bool aes = is_aes_key(key);
  // Unwrapping needs the private half, and a public key object has a pkey too, hence the extra
  // check of the class.
  const bool rsa = is_rsa(key) && key.object_class() == kClassPrivate;
  switch (p.mechanism) {
    case mech::kRsaPkcs:
    case mech::kRsaOaep:
      if (!rsa) return std::unexpected(rc_kt::kUnwrappingKeyTypeInconsistent);
      out = rsa_crypt(key.pkey.get(), p.mechanism == mech::kRsaOaep, false, wrapped, p.oaep_hash);
      break;
    case mech::kRsaAes: {
      if (!rsa) return std::unexpected(rc_kt::kUnwrappingKeyTypeInconsistent);
      // The RSA part is as long as the modulus, 256 bytes for a 2048-bit key. What follows is the
      // key-wrapped part, which must not be empty.
      const size_t head = static_cast<size_t>(EVP_PKEY_get_size(key.pkey.get()));
      if (wrapped.size() <= head) return std::unexpected(rc::kInvalidInput);
      auto aes_key = rsa_crypt(key.pkey.get(), true, false, wrapped.first(head), p.oaep_hash);
      // Any AES key length is accepted here, although wrap_bytes makes 32-byte keys. With another
      // length out stays empty and the call ends in kInvalidInput.
      if (aes_key && (aes_key->size() == 16 || aes_key->size() == 24 || aes_key->size() == 32)) {
        out = aes_kw(*aes_key, wrapped.subspan(head), true, false);
      }
      if (aes_key) wipe(*aes_key);
      break;
    }
    case mech::kAesEcb:
      if (!aes) return std::unexpected(rc_kt::kUnwrappingKeyTypeInconsistent);
      out = run_cipher(aes_cipher(key.value.size(), "ecb"), key.value.span(), {}, false, p.pad_type != 0, wrapped);
      break;
    case mech::kAesCbc:
    case mech::kAesCbcPad:
      if (!aes) return std::unexpected(rc_kt::kUnwrappingKeyTypeInconsistent);
      if (p.iv.size() != 16) return std::unexpected(rc::kInvalidInput);
      out = run_cipher(aes_cipher(key.value.size(), "cbc"), key.value.span(), p.iv, false,
                       p.mechanism == mech::kAesCbcPad, wrapped);
      break;
    case mech::kAesGcm: {
      if (!aes) return std::unexpected(rc_kt::kUnwrappingKeyTypeInconsistent);
      std::vector<uint8_t> tag = p.tag;
      std::span<const uint8_t> body = wrapped;
      if (tag.empty()) {
        // No tag of its own: it follows the ciphertext.
        if (wrapped.size() < kGcmTag) return std::unexpected(rc::kInvalidInput);
        // A trailing tag is taken to be the full 16 bytes; a shorter one has to come in p.tag. Of
        // 48 bytes, the first 32 are ciphertext and the last 16 the tag.
        tag.assign(wrapped.end() - kGcmTag, wrapped.end());
        body = wrapped.first(wrapped.size() - kGcmTag);
      }
      out = gcm(key.value.span(), p.iv, p.aad, false, body, tag);
      break;
    }
    case mech::kAesKw:
    case mech::kAesKwp:
      if (!aes) return std::unexpected(rc_kt::kUnwrappingKeyTypeInconsistent);
      out = aes_kw(key.value.span(), wrapped, p.mechanism == mech::kAesKwp, false, p.iv);
      break;
    case mech::kAesKwPkcs7: {
      if (!aes) return std::unexpected(rc_kt::kUnwrappingKeyTypeInconsistent);
      out = aes_kw(key.value.span(), wrapped, false, false, p.iv);
      if (out) {
        // PKCS#7 with 1 to 8 bytes of padding, every one checked.
        const size_t n = out->size();
        const uint8_t k = n ? (*out)[n - 1] : 0;
        // k is tested against n before the loop indexes back from the end. A 24-byte result ending
        // in 3, 3, 3 passes and leaves 21 bytes; one ending in 2, 3 fails at the second byte
        // checked.
        bool good = k >= 1 && k <= 8 && k <= n;
        for (size_t i = 0; good && i < k; ++i) good = (*out)[n - 1 - i] == k;
        if (!good) {
          wipe(*out);
          return std::unexpected(rc::kInvalidInput);
        }
        // resize does not clear the bytes it drops, so they are cleansed first.
        OPENSSL_cleanse(out->data() + n - k, k);
        out->resize(n - k);
      }
      break;
    }
    default:
      return std::unexpected(rc::kInvalidCryptoMechanism);
  }
  if (!out) return std::unexpected(rc::kInvalidInput);
  SecretBytes s(*out);
  wipe(*out);
  return s;
}

// Encodes the key as PKCS#8 DER. The first i2d call only measures, and the second must write
// exactly that many bytes.
std::optional<SecretBytes> private_key_der(const EVP_PKEY* k) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(k));
  if (!p8) return std::nullopt;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (n <= 0) return std::nullopt;
  SecretBytes out(static_cast<size_t>(n));
  // i2d moves the pointer it is given past the bytes written, so it gets a separate one.
  unsigned char* p = out.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p) != n) return std::nullopt;
  return out;
}

PkeyPtr private_key_from_der(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // Bytes left over after the structure make the input invalid, so an accepted string holds
  // exactly one key.
  if (!p8 || p != der.data() + der.size()) return nullptr;
  return PkeyPtr(EVP_PKCS82PKEY(p8.get()));
}

namespace {

// BN_clear_free zeroes a number before freeing it, which matters for d, the primes and the values
// derived from them.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// Takes the number from OpenSSL's secure heap if the process has set one up, and from ordinary
// memory otherwise.
BnPtr bn() { return BnPtr(BN_secure_new()); }

// p and q of n from e and d: e * d - 1 = 2^s * t with t odd; for a base g, some g^(2^i * t) is a
// non-trivial square root of 1 mod n, whose gcd with n is a prime factor.
bool recover_primes(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, BIGNUM* p, BIGNUM* q, BN_CTX* ctx) {
  BnPtr k = bn(), t = bn(), x = bn(), y = bn(), g = bn(), n1 = bn(), rem = bn();
  if (!k || !t || !x || !y || !g || !n1 || !rem) return false;
  // For a valid key, k = e * d - 1 is a multiple of the order of every base that shares no factor
  // with n, so g^k is 1. With n = 33, e = 3 and d = 7, k is 20 = 2^2 * 5, which gives s = 2 and t
  // = 5.
  if (BN_mul(k.get(), e, d, ctx) != 1 || BN_sub_word(k.get(), 1) != 1 || BN_is_zero(k.get())) return false;
  if (BN_copy(t.get(), k.get()) == nullptr) return false;
  int s = 0;
  while (!BN_is_odd(t.get())) {
    if (BN_rshift1(t.get(), t.get()) != 1) return false;
    ++s;
  }
  // s is 0 when e * d is even, which no valid pair gives, as both exponents are odd.
  if (s == 0 || BN_copy(n1.get(), n) == nullptr || BN_sub_word(n1.get(), 1) != 1) return false;
  // Continuing with n = 33: base 2 gives 2^5 mod 33 = 32, which is -1 and reveals no factor. Base
  // 5 gives 5^5 mod 33 = 23, and 23^2 mod 33 = 1, so gcd(22, 33) = 11 is one prime and 33 / 11 = 3
  // the other. At least half of all bases work for a valid key, so running out of them points to
  // numbers that do not belong together.
  for (BN_ULONG base = 2; base < 200; ++base) {
    if (BN_set_word(g.get(), base) != 1 || BN_mod_exp(x.get(), g.get(), t.get(), n, ctx) != 1) return false;
    for (int i = 0; i < s; ++i) {
      if (BN_mod_sqr(y.get(), x.get(), n, ctx) != 1) return false;
      if (BN_is_one(y.get()) && !BN_is_one(x.get()) && BN_cmp(x.get(), n1.get()) != 0) {
        if (BN_sub_word(x.get(), 1) != 1 || BN_gcd(p, x.get(), n, ctx) != 1) return false;
        return BN_div(q, rem.get(), n, p, ctx) == 1 && BN_is_zero(rem.get()) && !BN_is_one(p) && !BN_is_one(q);
      }
      if (BN_copy(x.get(), y.get()) == nullptr) return false;
    }
  }
  return false;
}

}  // namespace

// Builds a complete RSA private key from modulus and private exponent. material is n, as long as
// the template's kModulusBits says, followed by d in all the remaining bytes: with 2048 bits n
// takes 256 bytes, and at least one more must follow. The public exponent comes from the template.
// The result is PKCS#8 DER, the form object_from_material takes for a private key.
std::expected<SecretBytes, uint32_t> rsa_private_key_der_without_crt(const ParsedTemplate& t,
                                                                     std::span<const uint8_t> material) {
  auto bits = t.number(attr::kModulusBits);
  auto e_value = t.number(attr::kPublicExponent);
  // Each value is either an error or an optional number, hence the two levels of tests. An error,
  // a missing attribute and a bit count that is not a multiple of 8 all give the same status.
  if (!bits || !e_value || !*bits || !*e_value || **bits % 8 != 0) return std::unexpected(rc::kTemplateInconsistent);
  const size_t n_len = **bits / 8;
  if (n_len == 0 || material.size() <= n_len) return std::unexpected(rc::kInvalidInput);
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  BnPtr n(BN_bin2bn(material.data(), static_cast<int>(n_len), nullptr));
  BnPtr d(BN_secure_new());
  BnPtr e = bn(), p = bn(), q = bn(), p1 = bn(), q1 = bn(), dp = bn(), dq = bn(), qinv = bn();
  if (!ctx || !n || !d || !e || !p || !q || !p1 || !q1 || !dp || !dq || !qinv) return std::unexpected(rc::kFunctionFailed);
  if (BN_bin2bn(material.data() + n_len, static_cast<int>(material.size() - n_len), d.get()) == nullptr ||
      BN_set_word(e.get(), **e_value) != 1) {
    return std::unexpected(rc::kFunctionFailed);
  }
  if (!recover_primes(n.get(), e.get(), d.get(), p.get(), q.get(), ctx.get())) return std::unexpected(rc::kInvalidInput);
  // Puts the larger prime first, as is customary. This has to happen before the next step, because
  // dp, dq and qinv depend on which prime is p.
  if (BN_cmp(p.get(), q.get()) < 0) BN_swap(p.get(), q.get());
  // Computes dp = d mod (p - 1), dq = d mod (q - 1) and qinv, the inverse of q mod p. For p = 11,
  // q = 3 and d = 7 they are 7, 1 and 4.
  if (BN_copy(p1.get(), p.get()) == nullptr || BN_sub_word(p1.get(), 1) != 1 || BN_copy(q1.get(), q.get()) == nullptr ||
      BN_sub_word(q1.get(), 1) != 1 || BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) != 1 ||
      BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) != 1 ||
      BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) == nullptr) {
    return std::unexpected(rc::kInvalidInput);
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1) {
    return std::unexpected(rc::kFunctionFailed);
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return std::unexpected(rc::kInvalidInput);
  }
  PkeyPtr key(made);
  auto der = private_key_der(key.get());
  if (!der) return std::unexpected(rc::kFunctionFailed);
  return std::move(*der);
}

// An EC key is exported as its bare public point and other types as SubjectPublicKeyInfo DER. Both
// hold only the public half, so a private key object can be passed too.
std::optional<std::vector<uint8_t>> public_key_export(const KeyObject& o) {
  if (!o.pkey) return std::nullopt;
  if (o.key_type() == kKeyEc) {
    auto point = ec_point(o.pkey.get());
    if (point.empty()) return std::nullopt;
    return point;
  }
  const int n = i2d_PUBKEY(o.pkey.get(), nullptr);
  if (n <= 0) return std::nullopt;
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_PUBKEY(o.pkey.get(), &p) != n) return std::nullopt;
  return out;
}

// --- the node's transport state ---------------------------------------------------------------

TransportState& TransportState::of(NodeState& st) {
  TransportState& t = st.ext<TransportState>();
  // Once ready_ is set, init does not run again, so later changes to the settings do not reach the
  // keys.
  if (!t.ready_) t.init(st);
  return t;
}

void TransportState::init(const NodeState& st) {
  // shared follows the cluster setting alone, while masking_ prefers the node's own key when one
  // is configured. The backup key below is built from shared, so a node's own masking key does not
  // change it.
  auto shared = from_setting(st.settings.masking_key, 0);
  masking_ = from_setting(st.cfg.masking_key.empty() ? st.settings.masking_key : st.cfg.masking_key, 0);
  const auto import_value = from_setting(st.settings.import_key, 1);
  // The key-backup key starts as one derived from the cluster's masking key setting, so that every
  // node of a cluster (also one with a masking key of its own) restores what another backed up.
  std::vector<uint8_t> kbk(32);
  unsigned int n = 0;
  static constexpr char kLabel[] = "key backup";
  // sizeof counts the terminating zero, so one is subtracted and the digest covers the 10
  // characters of the label. Its 32 bytes match the length of kbk_, and the loop below combines
  // the two keys byte by byte.
  EVP_Digest(kLabel, sizeof kLabel - 1, kbk.data(), &n, EVP_sha256(), nullptr);
  std::array<uint8_t, 32> mk = shared;
  OPENSSL_cleanse(shared.data(), shared.size());
  for (size_t i = 0; i < 32; ++i) kbk_[i] = static_cast<uint8_t>(kbk[i] ^ mk[i]);
  OPENSSL_cleanse(mk.data(), mk.size());
  wipe(kbk);
  // The import key is held here and not in the KeyStore, so it does not go through insert;
  // wrap_key recognises it by this number.
  import_.handle = kImportKeyNumber;
  import_.attrs.set_code(attr::kClass, kClassSecret);
  import_.attrs.set_code(attr::kKeyType, kKeyAes);
  import_.attrs.set_bool(attr::kToken, true);
  import_.attrs.set_number(attr::kValueLen, 32);
  for (uint32_t t : {attr::kEncrypt, attr::kDecrypt, attr::kWrap, attr::kUnwrap, attr::kSensitive, attr::kPrivate}) {
    import_.attrs.set_bool(t, true);
  }
  import_.attrs.set_bool(attr::kExtractable, false);
  import_.value = SecretBytes(import_value);
  std::array<uint8_t, 32> wipe_me = import_value;
  OPENSSL_cleanse(wipe_me.data(), wipe_me.size());
  ready_ = true;
}

void TransportState::set_masking_key(std::span<const uint8_t, 32> k) { std::copy(k.begin(), k.end(), masking_.begin()); }
void TransportState::set_kbk(std::span<const uint8_t, 32> k) { std::copy(k.begin(), k.end(), kbk_.begin()); }

// Resetting the optional would drop the value without clearing its bytes, so they are cleansed
// first. Calling it with no value present does no harm.
void CertAuthState::wipe_agreed() {
  if (agreed) OPENSSL_cleanse(agreed->data(), agreed->size());
  agreed.reset();
}

// With preshared_kbk set, kbk_ wins over session_kbk; the result is null when neither applies. The
// pointer refers to a member, so it must not be used after session_kbk has been reset.
const std::array<uint8_t, 32>* TransportState::active_kbk() const {
  if (preshared_kbk) return &kbk_;
  return session_kbk ? &*session_kbk : nullptr;
}

// Plain arrays would leave their contents in the freed memory, so they are cleansed by hand. A new
// member that holds a key needs a line here as well.
TransportState::~TransportState() {
  certauth.wipe_agreed();
  if (session_kbk) OPENSSL_cleanse(session_kbk->data(), session_kbk->size());
  OPENSSL_cleanse(masking_.data(), masking_.size());
  OPENSSL_cleanse(kbk_.data(), kbk_.size());
  for (auto& s : kbk_shares) wipe(s);
}

// The import key is matched on the lookup bits, so the node index in the handle does not matter,
// and it is tested first because the store does not hold it. Any other key has to pass
// KeyStore::use for this caller. The pointer refers to the stored object and must not outlive it.
std::expected<const KeyObject*, uint32_t> wrap_key(NodeState& st, uint64_t handle, const Caller& c) {
  if ((handle & kHandleLookupMask) == kImportKeyNumber) return &TransportState::of(st).import_key();
  auto o = KeyStore::of(st).use(handle, c);
  if (!o) return std::unexpected(o.error());
  return *o;
}

Reply fit_reply(const Command& c, Reply r) {
  // A reply longer than rlen is replaced by a bare status and not cut short. An rlen below the
  // header size counts as the header size, so a reply of just a header still passes.
  if (r.data.size() > std::max<size_t>(c.rlen, kReplyHeaderSize)) return status_only(rc::kResultSize);
  return r;
}

// --- sealing ---------------------------------------------------------------------------------------

SecretBytes serialize_user(const NodeState::User& u) {
  // The record has fixed widths: 4 + 4 + 32 + 16 + 32 = 88 bytes. deserialize_user accepts exactly
  // this length, so the two have to change together.
  std::vector<uint8_t> plain;
  orv::WireWriter w(plain);
  w.u32be(u.id).u32be(u.type);
  put_text(w, u.name, 32);
  w.bytes(u.salt).bytes(u.hash);
  SecretBytes out(plain.size());
  std::copy(plain.begin(), plain.end(), out.data());
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

std::optional<NodeState::User> deserialize_user(std::span<const uint8_t> bytes) {
  orv::WireReader r(bytes);
  NodeState::User u;
  std::span<const uint8_t> name, salt, hash;
  if (!r.u32be(u.id) || !r.u32be(u.type) || !r.bytes(32, name) || !r.bytes(16, salt) || !r.bytes(32, hash) ||
      !r.done()) {
    return std::nullopt;
  }
  u.name = text_field(name);
  std::copy(salt.begin(), salt.end(), u.salt.begin());
  std::copy(hash.begin(), hash.end(), u.hash.begin());
  return u;
}

// The result is 8 nonce bytes, the ciphertext and a 16-byte tag, or empty when encryption fails.
// purpose is authenticated as additional data, so a blob opens only with the purpose it was sealed
// for. Twenty bytes of content are padded to 32 and give 8 + 32 + 16 = 56 bytes.
std::vector<uint8_t> seal(std::span<const uint8_t, 32> key, std::string_view purpose,
                          std::span<const uint8_t> content) {
  std::vector<uint8_t> padded(content.begin(), content.end());
  // Content that already ends on a 16-byte boundary gets a whole extra block, so that the last
  // byte is a padding length in every case.
  const size_t k = 16 - padded.size() % 16;
  padded.insert(padded.end(), k, static_cast<uint8_t>(k));
  std::vector<uint8_t> nonce(12, 0);
  RAND_bytes(nonce.data(), static_cast<int>(kSealNonce));
  std::vector<uint8_t> tag(kGcmTag);
  const auto aad = std::span(reinterpret_cast<const uint8_t*>(purpose.data()), purpose.size());
  auto ct = gcm(key, nonce, aad, true, padded, tag);
  wipe(padded);
  if (!ct) return {};
  std::vector<uint8_t> out(nonce.begin(), nonce.begin() + kSealNonce);
  out.insert(out.end(), ct->begin(), ct->end());
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

std::optional<SecretBytes> open_sealed(std::span<const uint8_t, 32> key, std::string_view purpose,
                                       std::span<const uint8_t> blob) {
  // The shortest blob has one padded block: 8 + 16 + 16 = 40 bytes. After the nonce the length is
  // a multiple of 16, since the tag is as long as a block.
  if (blob.size() < kSealNonce + 16 + kGcmTag || (blob.size() - kSealNonce) % 16 != 0) return std::nullopt;
  std::vector<uint8_t> nonce(blob.begin(), blob.begin() + kSealNonce);
  nonce.resize(12, 0);
  std::vector<uint8_t> tag(blob.end() - kGcmTag, blob.end());
  const auto aad = std::span(reinterpret_cast<const uint8_t*>(purpose.data()), purpose.size());
  auto plain = gcm(key, nonce, aad, false, blob.subspan(kSealNonce, blob.size() - kSealNonce - kGcmTag), tag);
  if (!plain || plain->empty()) return std::nullopt;
  const uint8_t k = plain->back();
  // The tag has already been verified at this point, so only the length byte is tested, which
  // keeps the subtraction below from wrapping around.
  if (k == 0 || k > 16 || k > plain->size()) {
    wipe(*plain);
    return std::nullopt;
  }
  plain->resize(plain->size() - k);
  SecretBytes s(*plain);
  wipe(*plain);
  return s;
}

// --- objects as bytes --------------------------------------------------------------------------------

SecretBytes serialize_object(const KeyObject& o) {
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  // The sessions, application and connection are not written, so an object read back has them at
  // their defaults. The order and widths here must match deserialize_object.
  w.u32be(kObjectFormat).u32be(o.handle).u32be(o.owner).u16be(static_cast<uint16_t>(o.shared.size()));
  for (uint16_t u : o.shared) w.u16be(u);
  w.u8(o.m_value).u8(o.use_m_value).u8(o.tombstoned ? 1 : 0);
  w.u32be(static_cast<uint32_t>(o.attrs.all().size()));
  for (const auto& [type, v] : o.attrs.all()) {
    w.u32be(type).u8(static_cast<uint8_t>(v.kind)).u32be(v.number).u32be(static_cast<uint32_t>(v.bytes.size()));
    w.bytes(v.bytes);
  }
  // The leading byte says what follows: 0 nothing, 1 a secret value, 2 a PKCS#8 private key, 3 a
  // public key. The class decides between 2 and 3, because the presence of pkey does not tell
  // whether it holds the private half.
  if (!o.value.empty()) {
    w.u8(1).u32be(static_cast<uint32_t>(o.value.size())).bytes(o.value.span());
  } else if (o.pkey && o.object_class() == kClassPrivate) {
    auto der = private_key_der(o.pkey.get());
    w.u8(2).u32be(der ? static_cast<uint32_t>(der->size()) : 0);
    if (der) w.bytes(der->span());
  } else if (o.pkey) {
    const int n = i2d_PUBKEY(o.pkey.get(), nullptr);
    std::vector<uint8_t> der(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char* p = der.data();
    if (n > 0) i2d_PUBKEY(o.pkey.get(), &p);
    w.u8(3).u32be(static_cast<uint32_t>(der.size())).bytes(der);
  } else {
    w.u8(0).u32be(0);
  }
  SecretBytes s(out);
  wipe(out);
  return s;
}

// Returns nullopt for another format number, a field that cannot be read, an unknown kind or bytes
// left over at the end. The object carries the handle it was written with, but KeyStore::insert
// overwrites that field, so a caller who wants to keep the handle must pass it as wanted.
std::optional<KeyObject> deserialize_object(std::span<const uint8_t> bytes) {
  orv::WireReader r(bytes);
  KeyObject o;
  uint32_t format = 0, attr_count = 0, material_len = 0;
  uint16_t shared = 0;
  uint8_t tomb = 0, material = 0;
  if (!r.u32be(format) || format != kObjectFormat || !r.u32be(o.handle) || !r.u32be(o.owner) || !r.u16be(shared) ||
      shared > kMaxOwners) {
    return std::nullopt;
  }
  for (uint16_t i = 0; i < shared; ++i) {
    uint16_t u = 0;
    if (!r.u16be(u)) return std::nullopt;
    o.shared.push_back(u);
  }
  // The counts are capped before the loops that use them, at 8 shared users and 256 attributes, so
  // a damaged count is refused at once.
  if (!r.u8(o.m_value) || !r.u8(o.use_m_value) || !r.u8(tomb) || !r.u32be(attr_count) || attr_count > 256) {
    return std::nullopt;
  }
  o.tombstoned = tomb != 0;
  for (uint32_t i = 0; i < attr_count; ++i) {
    uint32_t type = 0, number = 0, len = 0;
    uint8_t kind = 0;
    std::span<const uint8_t> value;
    if (!r.u32be(type) || !r.u8(kind) || !r.u32be(number) || !r.u32be(len) || !r.bytes(len, value) ||
        kind > static_cast<uint8_t>(Kind::Owners)) {
      return std::nullopt;
    }
    // The first three kinds take their value from number and ignore the bytes; the others take the
    // bytes and ignore number. The cast is covered by the range test above, which relies on Owners
    // being the highest kind.
    switch (static_cast<Kind>(kind)) {
      case Kind::Code: o.attrs.set_code(type, number); break;
      case Kind::Bool: o.attrs.set_bool(type, number != 0); break;
      case Kind::Number: o.attrs.set_number(type, number); break;
      case Kind::Bytes:
      case Kind::Label:
      case Kind::Exponent:
      case Kind::Template:
      case Kind::Vendor:
      case Kind::Owners:
        o.attrs.set_bytes(type, value, static_cast<Kind>(kind));
        break;
    }
  }
  std::span<const uint8_t> m;
  if (!r.u8(material) || !r.u32be(material_len) || !r.bytes(material_len, m) || !r.done()) return std::nullopt;
  switch (material) {
    case 0: break;
    case 1: o.value = SecretBytes(m); break;
    case 2:
      o.pkey = private_key_from_der(m);
      if (!o.pkey) return std::nullopt;
      break;
    case 3: {
      const unsigned char* p = m.data();
      o.pkey.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(m.size())));
      if (!o.pkey) return std::nullopt;
      break;
    }
    default: return std::nullopt;
  }
  return o;
}

// Returns nullopt for a type outside this list, 7 included. The length of the result follows from
// the hash, for instance 20 bytes for SHA-1 and 64 for SHA-512.
std::optional<std::vector<uint8_t>> handle_digest(uint32_t hash_type, std::span<const uint8_t> data) {
  const EVP_MD* md = nullptr;
  switch (hash_type) {
    case 1: md = EVP_md5(); break;
    case 2: md = EVP_sha1(); break;
    case 3: md = EVP_sha256(); break;
    case 4: md = EVP_sha384(); break;
    case 5: md = EVP_sha512(); break;
    case 6: md = EVP_sha224(); break;
    case 8: md = EVP_sha3_256(); break;
    case 9: md = EVP_sha3_384(); break;
    case 10: md = EVP_sha3_512(); break;
    case 11: md = EVP_sha3_224(); break;
    default: return std::nullopt;
  }
  std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) return std::nullopt;
  out.resize(n);
  return out;
}

// Builds an object from a template and key bytes that came from outside. It does not insert the
// object into the KeyStore itself but returns it to the caller.
std::expected<NewObject, uint32_t> object_from_material(NodeState& st, const Caller& c, const ParsedTemplate& t,
                                                        std::span<const uint8_t> material) {
  auto cls = t.number(attr::kClass);
  auto type = t.number(attr::kKeyType);
  if (!cls) return std::unexpected(cls.error());
  if (!type) return std::unexpected(type.error());
  // An error from the template has been passed on above; here the value is merely absent, which
  // makes the template inconsistent.
  if (!*cls || !*type) return std::unexpected(rc::kTemplateInconsistent);
  auto n = object_from_template(st, c, t, **cls, **type);
  if (!n) return std::unexpected(n.error());
  // This is a reference into n, so the changes below end up in the returned object.
  KeyObject& o = n->obj;
  if (**cls == kClassSecret) {
    const size_t len = material.size();
    bool fits = false;
    switch (**type) {
      case kKeyAes: fits = len == 16 || len == 24 || len == 32; break;
      case kKeyDes3: fits = len == 24; break;
      case kKeyGeneric: fits = len >= 1 && len <= 4096; break;
      case kKeyRc4: fits = len >= 1 && len <= 256; break;
      default: return std::unexpected(rc::kTemplateInconsistent);
    }
    if (!fits) return std::unexpected(rc::kKeySizeRange);
    o.value = SecretBytes(material);
    // Taken from the material, so that the attribute agrees with the bytes stored.
    o.attrs.set_number(attr::kValueLen, static_cast<uint32_t>(len));
  } else if (**cls == kClassPrivate) {
    PkeyPtr k = private_key_from_der(material);
    if (!k) return std::unexpected(rc::kInvalidInput);
    const int id = EVP_PKEY_get_base_id(k.get());
    // The key type in the template must agree with the key found in the DER. Ed25519 counts as an
    // EC key here, although OpenSSL gives it an id of its own.
    const bool matches = (**type == kKeyRsa && id == EVP_PKEY_RSA) || (**type == kKeyEc && (id == EVP_PKEY_EC || id == EVP_PKEY_ED25519)) ||
                         (**type == kKeyDsa && id == EVP_PKEY_DSA);
    if (!matches) return std::unexpected(rc::kTemplateInconsistent);
    // Has to come before the move, which leaves k empty.
    set_public_values(o, k.get(), std::nullopt);
    o.pkey = std::move(k);
  } else {
    return std::unexpected(rc::kTemplateInconsistent);
  }
  mark_generated(o, 0, false);
  // The material existed outside this object before, so nothing can vouch that it was always
  // sensitive or never extractable. Setting both after mark_generated makes false the final value.
  if (**cls == kClassSecret || **cls == kClassPrivate) {
    o.attrs.set_bool(attr::kAlwaysSensitive, false);
    o.attrs.set_bool(attr::kNeverExtractable, false);
  }
  return n;
}

}  // namespace hsm_sim::keys
