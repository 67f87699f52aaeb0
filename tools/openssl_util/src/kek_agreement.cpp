// Key-encryption-key agreement on the host: key pairs into PEM files, keys from files, and the
// master-key derivation.
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvtools/openssl_util.h"
#include "diag.h"

namespace {

// Closes the file opened through the BIO as well as freeing it, so buffered PEM text is written
// out when the owning BioPtr goes out of scope.
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A failure message as one line (the OpenSSL errors of the step are dropped).
uint32_t fail(const char* what) {
  orv_openssl_util::diag("%s\n", what);
  ERR_clear_error();
  return kOpensslUtilError;
}

// Both key files opened for writing (truncated), or a message and null.
bool open_key_files(const char* priv_key_file, const char* pub_key_file, BioPtr& priv, BioPtr& pub) {
  // A null path takes the same branch as a file that cannot be created. The message prints a
  // literal for it because a null pointer for %s is undefined.
  priv.reset(priv_key_file != nullptr ? BIO_new_file(priv_key_file, "w") : nullptr);
  if (!priv) {
    orv_openssl_util::diag("unable to open private key file: %s\n", priv_key_file != nullptr ? priv_key_file : "(null)");
    ERR_clear_error();
    return false;
  }
  pub.reset(pub_key_file != nullptr ? BIO_new_file(pub_key_file, "w") : nullptr);
  if (!pub) {
    orv_openssl_util::diag("unable to open public key file: %s\n", pub_key_file != nullptr ? pub_key_file : "(null)");
    ERR_clear_error();
    return false;
  }
  return true;
}

// The private key in its traditional PEM form (EC PRIVATE KEY, RSA PRIVATE KEY) and the public key
// as a SubjectPublicKeyInfo.
uint32_t write_pair(BIO* priv, BIO* pub, EVP_PKEY* key) {
  // No cipher or pass phrase is passed, so the key is written unencrypted and load_pkey can read
  // it back without one.
  if (PEM_write_bio_PrivateKey_traditional(priv, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("failed to write private key");
  }
  if (PEM_write_bio_PUBKEY(pub, key) != 1) return fail("failed to write public key");
  return 0;
}

// No pass phrase: an encrypted key file fails to load instead of prompting on the terminal.
int no_passphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return 0; }

}  // namespace

uint32_t generate_kek_ecc_key_pair(const char* curve_name, const char* priv_key_file, const char* pub_key_file) {
  // OBJ_sn2nid looks up OpenSSL short names: prime256v1 and secp384r1 are found, while the NIST
  // name P-256 is not and ends in the unknown-curve message.
  const int nid = curve_name != nullptr ? OBJ_sn2nid(curve_name) : NID_undef;
  if (nid == NID_undef) {
    orv_openssl_util::diag("unknown curve name: %s\n", curve_name != nullptr ? curve_name : "(null)");
    return kOpensslUtilError;
  }
  // A known short name need not be a curve: SHA256 has a NID but no group. The test runs before
  // open_key_files, so a refused name leaves existing key files untouched.
  if (!std::unique_ptr<EC_GROUP, GroupFree>(EC_GROUP_new_by_curve_name(nid))) {
    orv_openssl_util::diag("unable to create curve: %s\n", curve_name);
    ERR_clear_error();
    return kOpensslUtilError;
  }
  BioPtr priv, pub;
  if (!open_key_files(priv_key_file, pub_key_file, priv, pub)) return kOpensslUtilError;

  // The curve's parameters first, then the key made from them.
  PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // Starts null so that paramgen allocates the object; params takes ownership once the chain below
  // has succeeded.
  EVP_PKEY* raw_params = nullptr;
  if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(pctx.get(), OBJ_nid2sn(nid)) != 1 ||
      EVP_PKEY_paramgen(pctx.get(), &raw_params) != 1) {
    return fail("unable to write curve parameters");
  }
  PkeyPtr params(raw_params);
  // Puts a parameters block ahead of the key in the private file. The PEM reader in load_pkey
  // skips blocks of other types, so the file still loads as a private key.
  if (PEM_write_bio_Parameters(priv.get(), params.get()) != 1) return fail("unable to write curve parameters");

  // The context is built from the parameters, so the new key inherits their curve and no group
  // name is set again.
  PkeyCtxPtr kctx(EVP_PKEY_CTX_new(params.get(), nullptr));
  if (!kctx) return fail("failed to create key");
  if (EVP_PKEY_keygen_init(kctx.get()) != 1) return fail("failed to set EC key group");
  EVP_PKEY* raw_key = nullptr;
  if (EVP_PKEY_keygen(kctx.get(), &raw_key) != 1) return fail("failed to generate key");
  PkeyPtr key(raw_key);
  return write_pair(priv.get(), pub.get(), key.get());
}

uint32_t generate_kek_rsa_key_pair(uint32_t mod_size, const char* priv_key_file, const char* pub_key_file) {
  BioPtr priv, pub;
  if (!open_key_files(priv_key_file, pub_key_file, priv, pub)) return kOpensslUtilError;
  PkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1) return fail("failed to create key");
  unsigned int e = 65537;
  // The array keeps a pointer to e, not its value, so e has to stay alive until
  // EVP_PKEY_CTX_set_params has returned.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &e), OSSL_PARAM_END};
  if (EVP_PKEY_CTX_set_params(kctx.get(), params) != 1) return fail("failed to create big number");
  EVP_PKEY* raw_key = nullptr;
  // mod_size counts bits, for example 2048, and has to be set between the init and keygen calls to
  // take effect.
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(kctx.get(), static_cast<int>(mod_size)) != 1 ||
      EVP_PKEY_keygen(kctx.get(), &raw_key) != 1) {
    return fail("failed to generate key");
  }
  PkeyPtr key(raw_key);
  return write_pair(priv.get(), pub.get(), key.get());
}

// Reads one key through a file BIO; format chooses DER or PEM, key_type public or private. A DER
// public key must be a SubjectPublicKeyInfo, the same structure write_pair puts into PEM. The
// caller owns the result and frees it with EVP_PKEY_free; every failure returns null.
EVP_PKEY* load_pkey(const char* file, int format, int key_type) {
  if (file == nullptr) {
    orv_openssl_util::diag("no keyfile specified\n");
    return nullptr;
  }
  BioPtr in(BIO_new(BIO_s_file()));
  if (!in) {
    orv_openssl_util::diag("BIO_new failed\n");
    return nullptr;
  }
  if (BIO_read_filename(in.get(), file) <= 0) {
    orv_openssl_util::diag("Error opening %s \n", file);
    ERR_clear_error();
    return nullptr;
  }
  EVP_PKEY* key = nullptr;
  if (format == kKeyFormatDer) {
    if (key_type == kKeyPublic) {
      key = d2i_PUBKEY_bio(in.get(), nullptr);
    } else if (key_type == kKeyPrivate) {
      key = d2i_PrivateKey_bio(in.get(), nullptr);
    } else {
      return nullptr;
    }
  } else if (format == kKeyFormatPem) {
    if (key_type == kKeyPublic) {
      key = PEM_read_bio_PUBKEY(in.get(), nullptr, no_passphrase, nullptr);
    } else if (key_type == kKeyPrivate) {
      key = PEM_read_bio_PrivateKey(in.get(), nullptr, no_passphrase, nullptr);
    } else {
      return nullptr;
    }
  } else {
    orv_openssl_util::diag("bad input format specified for key file\n");
    return nullptr;
  }
  // Shared by the four readers above, DER as well as PEM.
  if (key == nullptr) {
    orv_openssl_util::diag("PEM_read_bio_Key failed\n");
    ERR_clear_error();
  }
  return key;
}

// Derives the master key as one SHA-512 over the inputs in this order: counter, pre-master key,
// label, host nonce, target nonce, serial number. With a 32-byte pmk, a 6-character label, 32-byte
// nonces and a 10-character serial, 4 + 32 + 6 + 32 + 32 + 10 = 116 bytes are hashed. Changing the
// order changes the key. mk must have room for 64 bytes.
uint32_t KDF(const uint8_t* pmk, uint32_t pmk_len, const char* label, uint32_t host_nonce_len, const uint8_t* s_nonce,
             uint32_t tgt_nonce_len, const uint8_t* t_nonce, const void* /*g_id*/, const void* /*g_pswd*/,
             const char* serial_number, uint8_t* mk) {
  if (mk == nullptr) return 0;
  static constexpr uint8_t kCounter[4] = {0, 0, 0, 0};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // A null or empty input adds nothing to the hash. Strings are added without their NUL.
  const auto add = [&](const void* p, size_t n) {
    if (p != nullptr && n != 0) EVP_DigestUpdate(ctx.get(), p, n);
  };
  unsigned int len = 0;
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1) {
    add(kCounter, sizeof kCounter);
    add(pmk, pmk_len);
    add(label, label != nullptr ? std::strlen(label) : 0);
    add(s_nonce, host_nonce_len);
    add(t_nonce, tgt_nonce_len);
    add(serial_number, serial_number != nullptr ? std::strlen(serial_number) : 0);
    EVP_DigestFinal_ex(ctx.get(), mk, &len);
  }
  return 0;
}

// ---- key files and the master key ----------------------------------------------------------

namespace {

// Guards both g_root and g_root_source, so a setter cannot change them while kek_root reads them.
std::mutex g_root_lock;
std::string g_root = kDefaultKekFileRoot;
KekFileRootSource g_root_source = nullptr;

// The source's answer wins over g_root, and a null answer falls back to it. The text is copied
// into a string while the lock is held. The source also runs under that lock, so it must not call
// either setter: std::mutex is not recursive.
std::string kek_root() {
  std::lock_guard<std::mutex> g(g_root_lock);
  if (g_root_source != nullptr) {
    const char* r = g_root_source();
    if (r != nullptr) return r;
  }
  return g_root;
}

// "<root>/kzbe<dev>/<name>_<(handle >> 24) & 0x3F>", or false when longer than 255 characters.
bool kek_file_path(int dev_id, uint32_t handle, const char* name, std::string& out) {
  // The buffer is far larger than the 255-character limit, so an accepted path is never a
  // truncated one. snprintf returns the full length it needed, so the test below catches longer
  // results too.
  char path[1024];
  // Bits 24 to 29 of the handle pick the file: 0x45000012 >> 24 is 0x45, and masking with 0x3F
  // leaves 5, so on device 0 the path ends in kzbe0/kek_pri_key.pem_5.
  const int n = std::snprintf(path, sizeof path, "%s/kzbe%d/%s_%d", kek_root().c_str(), dev_id, name,
                              static_cast<int>((handle >> 24) & 0x3F));
  if (n < 0 || n >= 256) return false;
  out.assign(path, static_cast<size_t>(n));
  return true;
}

}  // namespace

// The root is stored even while a source is installed, but takes effect only when there is no
// source or it returns null.
void set_kek_file_root(const char* root) {
  std::lock_guard<std::mutex> g(g_root_lock);
  g_root = root != nullptr ? root : kDefaultKekFileRoot;
}

// A null source removes the current one, and g_root applies again.
void set_kek_file_root_source(KekFileRootSource source) {
  std::lock_guard<std::mutex> g(g_root_lock);
  g_root_source = source;
}

// Loads the private key chosen by the handle, obtains the pre-master key by raw RSA decryption
// (kek_method nonzero) or by key agreement with the HSM's public key (zero), and passes it with
// both nonces to KDF. An over-long path gives -1, the other failures kOpensslUtilError. nonce_in
// has no length parameter and must hold 32 bytes.
int32_t compute_master_key(int dev_id, uint32_t session_handle, uint32_t kek_method, const uint8_t* nonce_in,
                           const uint8_t* nonce_out, uint32_t nonce_out_len, const char* label,
                           const char* serial_number, uint8_t* mk) {
  std::string priv_path;
  if (!kek_file_path(dev_id, session_handle, "kek_pri_key.pem", priv_path)) {
    orv_openssl_util::diag("compute_master_key failed. Invalid file length\n");
    return -1;
  }
  PkeyPtr priv(load_pkey(priv_path.c_str(), kKeyFormatPem, kKeyPrivate));
  if (!priv) {
    orv_openssl_util::diag("Failed loading the key from the file %s\n", priv_path.c_str());
    return kOpensslUtilError;
  }
  if (nonce_in == nullptr || nonce_out == nullptr || mk == nullptr) return kOpensslUtilError;
  // The pre-master key: at most 1024 bytes (an RSA key above 8192 bits is refused), wiped after.
  std::vector<uint8_t> pmk(1024, 0);
  // Covers the whole buffer, not just pmk_len bytes, and runs on each exit after a step that may
  // have written to pmk.
  const auto wipe = [&] { OPENSSL_cleanse(pmk.data(), pmk.size()); };
  size_t pmk_len = 0;
  uint32_t tgt_len = 0;
  // In this branch nonce_out is the RSA ciphertext of the pre-master key, and KDF hashes that same
  // ciphertext as the target nonce.
  if (kek_method != 0) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    size_t len = pmk.size();
    if (!ctx || EVP_PKEY_get_size(priv.get()) > static_cast<int>(pmk.size()) ||
        EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), pmk.data(), &len, nonce_out, nonce_out_len) != 1) {
      ERR_clear_error();
      wipe();
      return kOpensslUtilError;
    }
    pmk_len = len;
    tgt_len = static_cast<uint32_t>(len);
    // Without padding the decryption yields the full modulus size, 256 bytes for a 2048-bit key.
    // KDF will read that many bytes from nonce_out, so a nonce_out of 128 bytes is refused here.
    if (tgt_len > nonce_out_len) {
      wipe();
      return kOpensslUtilError;
    }
  } else {
    std::string pub_path;
    if (!kek_file_path(dev_id, session_handle, "kek_hsm_pub_key.pem", pub_path)) {
      orv_openssl_util::diag("compute_master_key failed. Invalid file length\n");
      return -1;
    }
    PkeyPtr pub(load_pkey(pub_path.c_str(), kKeyFormatPem, kKeyPublic));
    // The HSM's nonce is 32 bytes: a shorter answer is refused rather than read past.
    if (!pub || nonce_out_len < 32) return kOpensslUtilError;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    size_t len = 0;
    // The first derive call has a null buffer and only reports the size, so a secret too large for
    // pmk is refused before anything is written. For prime256v1 the size is 32.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1 || len > pmk.size() ||
        EVP_PKEY_derive(ctx.get(), pmk.data(), &len) != 1) {
      ERR_clear_error();
      wipe();
      return kOpensslUtilError;
    }
    pmk_len = len;
    tgt_len = 32;
  }
  KDF(pmk.data(), static_cast<uint32_t>(pmk_len), label, 32, nonce_in, tgt_len, nonce_out, nullptr, nullptr,
      serial_number, mk);
  wipe();
  return 0;
}

// ---- passwords of a zeroised HSM ---------------------------------------------------------------

namespace {

std::mutex g_zeroize_lock;
// One byte longer than the longest password, so a NUL always follows the text.
char g_zeroize_password[kMaxPswdLen + 1] = "mirthal";

}  // namespace

// A null or empty password is refused silently, one of a wrong length with the limits in a
// message.
bool check_password_length(const char* pswd, uint32_t pswd_len) {
  if (pswd == nullptr || pswd_len == 0) return false;
  if (pswd_len < kMinPswdLen || pswd_len > kMaxPswdLen) {
    orv_openssl_util::diag("min pswd len %d and max pswd len %d\n", kMinPswdLen, kMaxPswdLen);
    return false;
  }
  return true;
}

bool set_zeroize_default_password(const char* password) {
  const char* value = password != nullptr ? password : "mirthal";
  if (std::strlen(value) > kMaxPswdLen) return false;
  std::lock_guard<std::mutex> g(g_zeroize_lock);
  // Clearing the whole array first removes the tail of a longer earlier password and supplies the
  // NUL that memcpy does not copy.
  OPENSSL_cleanse(g_zeroize_password, sizeof g_zeroize_password);
  std::memcpy(g_zeroize_password, value, std::strlen(value));
  return true;
}

uint32_t encrypt_pswd_in_zeroize(uint32_t /*session_handle*/, const char* pswd, uint32_t pswd_len, uint8_t* enc_pswd,
                                 uint32_t* enc_pswd_len) {
  if (!check_password_length(pswd, pswd_len)) return kErrArgumentsBad;
  if (enc_pswd == nullptr || enc_pswd_len == nullptr) return kErrArgumentsBad;
  {
    std::lock_guard<std::mutex> g(g_zeroize_lock);
    // Compared over pswd_len characters as strings: the default password and a NUL after it match.
    if (std::strncmp(pswd, g_zeroize_password, pswd_len) != 0) return kRetUserLoginFailure;
  }
  // Copied as a login password is (into the caller's 256-byte buffer): up to its first NUL, the
  // rest of the length NUL-filled, then a terminating NUL.
  std::strncpy(reinterpret_cast<char*>(enc_pswd), pswd, pswd_len);
  // strncpy adds no NUL when the password fills all pswd_len bytes, so enc_pswd needs room for
  // pswd_len + 1.
  enc_pswd[pswd_len] = '\0';
  *enc_pswd_len = pswd_len;
  return 0;
}
