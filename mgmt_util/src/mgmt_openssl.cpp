// Host cryptography of the shell.
#include "mgmt/mgmt_openssl.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "mgmt/mgmt_types.h"
#include "orvtools/openssl_util.h"
#include "vorlin/vorlin_files.h"
#include "vorlin/vorlin_keys.h"
#include "mgmt/mgmt_report.h"

namespace {

constexpr uint32_t kErrKeyFile = 0x4000022Bu;
constexpr int kIvLen = 16;

// Frees a whole chain of BIOs, not just the first one.
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;


// Also serves as the test for a valid key length: null means that the length is not 16, 24 or 32.
// encrypt_pswd2 relies on this before it copies a key into its 32-byte buffer.
const EVP_CIPHER* cbc_for(uint32_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// Files of the KEK exchange follow the client API's key-file directory.
const bool g_kek_root = [] {
  // Runs during static initialisation, and the bool exists only to give the call a place to run.
  // The function's address is handed over, not its result, so the directory need not be known yet.
  set_kek_file_root_source(&vorlin_key_file_dir);
  return true;
}();

PkeyPtr read_pem_public(BIO* bio) {
  PkeyPtr k(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  // A failed parse leaves entries in OpenSSL's per-thread error queue, where a later TLS call
  // could mistake them for its own. Callers learn of the failure from the null pointer.
  ERR_clear_error();
  return k;
}

}  // namespace

// The top two bits of the handle give dev and the next six give part: 0x43000001 yields 1 and 3,
// so the path ends in kzbe1/<name>_3. The _master ending is used only when master is set and part
// is 0.
bool key_file_path(uint32_t handle, const char* name, bool master, size_t limit, std::string& out) {
  const int dev = static_cast<int>(handle >> 30);
  const int part = static_cast<int>((handle >> 24) & 0x3F);
  char path[1024];
  int n = 0;
  if (master && part == 0) {
    n = std::snprintf(path, sizeof path, "%s/kzbe%d/%s_master", vorlin_key_file_dir(), dev, name);
  } else {
    n = std::snprintf(path, sizeof path, "%s/kzbe%d/%s_%d", vorlin_key_file_dir(), dev, name, part);
  }
  // snprintf returns the full length even when it had to cut the text, so truncation shows up
  // here. The terminator is not counted: a limit of 255 allows 254 characters. On failure out
  // keeps its old content.
  if (n < 0 || static_cast<size_t>(n) >= limit || static_cast<size_t>(n) >= sizeof path) return false;
  out.assign(path, static_cast<size_t>(n));
  return true;
}

// Writes a 16-byte IV followed by the AES-CBC ciphertext of password, handle, nonce and padding. A
// 7-byte password gives 16 + 16 = 32 bytes and an 8-byte one 16 + 32 = 48; the caller must provide
// that room, as out_len is not read as a capacity.
uint32_t encrypt_pswd2(uint32_t handle, const char* pswd, uint32_t pswd_len, uint8_t* out, uint32_t* out_len,
                       const uint8_t* pek, uint32_t pek_len, uint32_t nonce) {
  if (!check_password_length(pswd, pswd_len)) return kErrArgumentsBad;
  if (out == nullptr || out_len == nullptr) return kErrArgumentsBad;
  uint8_t key[32];
  uint32_t key_len = 0;
  if (pek != nullptr && pek_len != 0) {
    // The length is tested before the copy, which keeps it within the 32 bytes of key.
    if (cbc_for(pek_len) == nullptr) return kErrArgumentsBad;
    std::memcpy(key, pek, pek_len);
    key_len = pek_len;
  } else {
    std::string path;
    if (!key_file_path(handle, "pek.key", true, 255, path)) {
      shell_error("encrypt_pswd2 failed. Invalid file length\n");
      return static_cast<uint32_t>(-1);
    }
    const uint32_t rc = read_file(path.c_str(), key, sizeof key, &key_len);
    if (rc != 0 || cbc_for(key_len) == nullptr) {
      shell_error("failed to read password encryption key from the file %s, error %x\n", path.c_str(),
                  rc != 0 ? rc : kErrArgumentsBad);
      // The read may have put key bytes in the buffer even though the length was wrong, so this
      // exit wipes them as well.
      OPENSSL_cleanse(key, sizeof key);
      return kErrKeyFile;
    }
  }
  // Ranges from 1 to 16 and is never 0: 7 + 8 = 15 gives 1, while 8 + 8 = 16 gives a whole block
  // of 16. The 24 spare bytes in the buffer below cover the 8 fixed bytes plus the largest
  // padding.
  const uint32_t pad = 16 - ((pswd_len + 8) % 16);
  const uint32_t plain_len = pswd_len + 8 + pad;
  WipedBytes plain(pswd_len + 24, 0);
  std::memcpy(plain.data(), pswd, pswd_len);
  // The two top bits are dropped before the handle is stored, high byte first. The nonce after it
  // is copied in the byte order of the host.
  const uint32_t h = handle & 0x3FFFFFFFu;
  plain[pswd_len + 0] = static_cast<uint8_t>(h >> 24);
  plain[pswd_len + 1] = static_cast<uint8_t>(h >> 16);
  plain[pswd_len + 2] = static_cast<uint8_t>(h >> 8);
  plain[pswd_len + 3] = static_cast<uint8_t>(h);
  std::memcpy(plain.data() + pswd_len + 4, &nonce, 4);
  std::memset(plain.data() + pswd_len + 8, static_cast<int>(pad), pad);

  // Starts as an error and becomes 0 only after the last step, so a failure anywhere in the chain
  // reaches the common cleanup with the right code.
  uint32_t rc = kErrArgumentsBad;
  uint8_t iv[kIvLen];
  int n = 0, fin = 0;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The IV is random for each call, so equal passwords give different output. OpenSSL's own
  // padding is switched off because the plaintext is already padded to whole blocks; otherwise it
  // would add another 16 bytes.
  if (RAND_bytes(iv, kIvLen) == 1 && ctx &&
      EVP_EncryptInit_ex(ctx.get(), cbc_for(key_len), nullptr, key, iv) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out + kIvLen, &n, plain.data(), static_cast<int>(plain_len)) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + kIvLen + n, &fin) == 1) {
    std::memcpy(out, iv, kIvLen);
    *out_len = kIvLen + plain_len;
    rc = 0;
  }
  ERR_clear_error();
  OPENSSL_cleanse(key, sizeof key);
  return rc;
}

uint32_t encrypt_pswd(uint32_t handle, const char* pswd, uint32_t pswd_len, uint8_t* out, uint32_t* out_len,
                      uint32_t nonce) {
  // A null key with length 0 makes encrypt_pswd2 read the key from its file.
  return encrypt_pswd2(handle, pswd, pswd_len, out, out_len, nullptr, 0, nonce);
}

void add_padding_util(uint8_t* buf, uint32_t n) {
  if (buf != nullptr) std::memset(buf, static_cast<int>(n), n);
}

int aes256_key_wrap_raw(const uint8_t* key, const uint8_t* in, uint32_t in_len, const uint8_t* iv, uint8_t* out,
                        uint32_t* out_len) {
  if (key == nullptr || in == nullptr || iv == nullptr || out == nullptr || out_len == nullptr || in_len < 16 ||
      in_len % 8 != 0 || in_len > 0x7FFFFFF0u) {
    return 1;
  }
  // A result of 0 means failure, and out_len then stays unchanged. The key must hold 32 bytes, as
  // its length is not passed in.
  const size_t n = KW_AE(key, 32, iv, in, in_len, out, 0);
  if (n == 0) return 1;
  *out_len = static_cast<uint32_t>(n);
  return 0;
}

// Pads to a multiple of 8 before wrapping, by 1 to 8 bytes that each hold the count: 20 bytes get
// 4 and become 24, and 16 get 8 and also become 24. Inputs under 8 bytes reach only 8 and are
// refused. The upper limit leaves room for the padding below the limit of aes256_key_wrap_raw.
int KEK_key_wrap(const uint8_t* key, const uint8_t* in, uint32_t in_len, const uint8_t* iv, uint8_t* out,
                 uint32_t* out_len) {
  if (key == nullptr || in == nullptr || iv == nullptr || out == nullptr || out_len == nullptr ||
      in_len > 0x7FFFFF00u) {
    shell_error("%s:Invalid arguments\n", "KEK_key_wrap");
    return 1;
  }
  // The padding goes into a copy: the caller's buffer holds only in_len bytes.
  const uint32_t pad = 8 - (in_len % 8);
  WipedBytes padded(in_len + pad);
  if (in_len != 0) std::memcpy(padded.data(), in, in_len);
  add_padding_util(padded.data() + in_len, pad);
  if (padded.size() < 16) {
    // A single 8-byte block cannot be wrapped.
    return 1;
  }
  return aes256_key_wrap_raw(key, padded.data(), static_cast<uint32_t>(padded.size()), iv, out, out_len);
}

// The padding that KEK_key_wrap added is not stripped, so out_len counts it and the caller has to
// take it off.
int KEK_key_unwrap(const uint8_t* key, const uint8_t* in, uint32_t in_len, const uint8_t* iv, uint8_t* out,
                   uint32_t* out_len) {
  if (key == nullptr || in == nullptr || iv == nullptr || out == nullptr || out_len == nullptr ||
      in_len > 0x7FFFFFF0u) {
    shell_error("%s:Invalid arguments\n", "KEK_key_unwrap");
    return 1;
  }
  // 24 is the least that can be unwrapped: two 8-byte data blocks plus the check block that
  // wrapping adds.
  if (in_len < 24 || in_len % 8 != 0) return 1;
  const size_t n = KW_AD(key, 32, iv, in, in_len, out);
  if (n == 0) return 1;
  *out_len = static_cast<uint32_t>(n);
  return 0;
}

// An accepted id is returned unchanged. 0, OpenSSL's undefined identifier, marks a refusal, so
// callers must test for it.
int get_openssl_curve_id(int id) {
  switch (id) {
    case 409:
    case 415:
    case 713:
    case 715:
    case 716:
    case 721:
    case 723:
    case 726:
    case 727:
    case 729:
    case 730:
    case 731:
    case 732:
    case 733:
    case 734:
      return id;
    default:
      shell_error("Invalid EC Curve ID %d\n", id);
      return 0;
  }
}

int64_t get_wrap_mechanism(int index) {
  // The position is the index callers pass, so reordering the entries changes what an index
  // selects: 2 gives 0x135. Indexes outside 0 to 4 give -1.
  static constexpr int64_t kMechanisms[] = {0x1085, 0x1083, 0x135, 0x133, 0x1091};
  if (index < 0 || index >= static_cast<int>(std::size(kMechanisms))) return -1;
  return kMechanisms[index];
}

// Creates a context fixed to TLS 1.2, as minimum and maximum are the same. It holds no certificate
// yet: load_certificates adds that. The caller owns the result, and null means that a step failed
// and the context was already freed.
SSL_CTX* init_server_CTX(const tls_file_config& tls) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The test for null comes first, so the version calls never see a null context. SSL_CTX_free
  // accepts null, so one cleanup serves all three failures.
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
    shell_error("SSL context creation failed\n");
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  // Ephemeral ECDH on P-256 (OpenSSL 3 makes a fresh key for every handshake).
  if (SSL_CTX_set1_groups_list(ctx, "P-256") != 1) {
    shell_error("unable to create curve\n");
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_SINGLE_ECDH_USE);
  // Without a configured list OpenSSL's defaults stay in force. This call governs TLS 1.2 and
  // older, which fits the version fixed above.
  if (tls.ssl_ciphers_set != 0 && SSL_CTX_set_cipher_list(ctx, tls.ssl_ciphers) != 1) {
    shell_error("Failed to set ciphers\n");
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

// Returns 0 on success and -1 otherwise. The context remains the caller's to free even after a
// failure, when it may already hold the certificate.
int load_certificates(SSL_CTX* ctx, const char* certificate, const char* pkey) {
  if (ctx == nullptr || certificate == nullptr || pkey == nullptr) return -1;
  if (SSL_CTX_use_certificate_file(ctx, certificate, SSL_FILETYPE_PEM) != 1) {
    shell_error("SSL_CTX_use_certificate_file failed\n");
    ERR_print_errors_fp(stderr);
    return -1;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, pkey, SSL_FILETYPE_PEM) != 1) {
    shell_error("SSL_CTX_use_PrivateKey_file failed\n");
    ERR_print_errors_fp(stderr);
    return -1;
  }
  // Catches two files that each load well but do not belong together.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    shell_error("SSL_CTX_check_private_key failed\n");
    ERR_clear_error();
    return -1;
  }
  return 0;
}

// Passes the same limit and master setting to key_file_path as get_signature_from_file_token, so
// both reach the same file for the same handle and name.
int generate_key_pair_on_file_token(uint32_t handle, const char* name) {
  std::string path;
  if (name == nullptr || !key_file_path(handle, name, false, 256, path)) {
    shell_error("generate_key_pair_on_file_token failed. Invalid file length\n");
    return -1;
  }
  EVP_PKEY* raw = EVP_RSA_gen(2048);
  PkeyPtr key(raw);
  // The file is opened only once a key exists, because mode "w" empties an existing file and a
  // failed generation would otherwise destroy the old key.
  BioPtr out(key ? BIO_new_file(path.c_str(), "w") : nullptr);
  const bool ok = out && PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  ERR_clear_error();
  return ok ? 0 : -1;
}

int get_signature_from_file_token(uint32_t handle, const char* name, const uint8_t* data, uint32_t data_len,
                                  uint8_t* sig) {
  std::string path;
  if (name == nullptr || !key_file_path(handle, name, false, 256, path)) {
    shell_error("get_signature_from_file_token failed. Invalid file length\n");
    return -1;
  }
  if (sig == nullptr || data == nullptr) return -1;
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  PkeyPtr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  // The size limit ensures that the signature fits in kRsaSignatureSize bytes, the room the caller
  // must provide in sig.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA ||
      EVP_PKEY_get_size(key.get()) > static_cast<int>(kRsaSignatureSize)) {
    ERR_clear_error();
    return -1;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = kRsaSignatureSize;
  // No padding is set, so OpenSSL uses its RSA default, PKCS#1 v1.5, which is what
  // verify_sc_signature asks for.
  const bool ok = md && EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestSign(md.get(), sig, &len, data, data_len) == 1;
  ERR_clear_error();
  return ok ? 0 : -1;
}

// Fills the block with the modulus in its k bytes from offset 0 and the exponent right-aligned so
// that it ends at 2 * k. For a 2048-bit key with exponent 65537, k is 256 and the 3 exponent bytes
// start at 512 - 3 = 509.
int convert_rsa_pem_to_bytes_inner(EVP_PKEY* key, uint8_t* block) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    shell_error("EVP_PKEY_get1_RSA failed\n");
    return -1;
  }
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  // A null pointer passed in makes OpenSSL allocate the number, which then belongs to this method
  // and is freed through BnPtr. A failed call leaves null, so the test below replaces checking the
  // return values.
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw);
  BnPtr n(n_raw), e(e_raw);
  ERR_clear_error();
  if (!n || !e) {
    shell_error("Failed to convert bignumber to bin failed\n");
    return -1;
  }
  const int k = BN_num_bytes(n.get());
  if (k > static_cast<int>(kRsaSignatureSize)) {
    shell_error("Invalid modulus length\n");
    return -1;
  }
  const int elen = BN_num_bytes(e.get());
  // Keeps the exponent within the second k bytes, so it cannot overwrite the modulus.
  if (elen > k) {
    shell_error("Failed to copy exponent\n");
    return -1;
  }
  // The gap between modulus and exponent has to be zero, because the conversions write only the
  // significant bytes.
  std::memset(block, 0, kRsaKeyBlockSize);
  if (BN_bn2bin(n.get(), block) != k) {
    shell_error("Failed to copy modulus\n");
    return -1;
  }
  if (BN_bn2bin(e.get(), block + 2 * k - elen) != elen) {
    shell_error("Failed to copy exponent\n");
    return -1;
  }
  return 0;
}

namespace {

// The public key of a PEM source as a key block.
int rsa_block_from_bio(BIO* in, uint8_t* block, EVP_PKEY** key) {
  PkeyPtr k = read_pem_public(in);
  if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) {
    shell_error("Invalid RSA public key\n");
    return -1;
  }
  if (const int rc = convert_rsa_pem_to_bytes_inner(k.get(), block)) return rc;
  // Ownership passes to the caller, and only on success. If no key is asked for, it is freed here,
  // and after a failure the caller's pointer is unchanged.
  if (key != nullptr) *key = k.release();
  return 0;
}

}  // namespace

int convert_rsa_pem_to_bytes(const char* path, uint8_t* block, EVP_PKEY** key) {
  BioPtr in(path != nullptr ? BIO_new_file(path, "r") : nullptr);
  if (!in) {
    shell_error("Unable to open file %s\n\n", path != nullptr ? path : "");
    ERR_clear_error();
    return -1;
  }
  return rsa_block_from_bio(in.get(), block, key);
}

int convert_rsa_pem_string_to_bytes(const std::string& pem, uint8_t* block, EVP_PKEY** key) {
  // The BIO reads straight from the string without copying it, so pem must stay unchanged until
  // the block is built.
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) {
    shell_error("Cannot create memory buffer for public key\n");
    return -3;
  }
  return rsa_block_from_bio(in.get(), block, key);
}

// Returns 1 for a valid signature and 0 for anything else, the reverse of the other int methods
// here that report success as 0. The caller must supply kRsaSignatureSize bytes in sig, since no
// length is passed.
int verify_sc_signature(const uint8_t* data, uint32_t len, const uint8_t* sig, EVP_PKEY* key) {
  if (data == nullptr || sig == nullptr || key == nullptr) return 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // OpenSSL can return negative numbers for errors, so comparing with 1 keeps an error from
  // counting as a match.
  const int ok = md && EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
                 EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                 EVP_DigestVerify(md.get(), sig, kRsaSignatureSize, data, len) == 1;
  ERR_clear_error();
  return ok ? 1 : 0;
}
