// Host cryptography shared by the tools and the management shell: AES key wrap and unwrap (RFC 3394
// and RFC 5649, and the client API's padding mechanisms 4241 and 4242), the HSM's key-encryption-key
// (KEK) exchange (the host's key pair written to PEM files, keys read back from files, the master
// key from the pre-master secret and both nonces), the password check of a zeroised HSM, and
// RSA-PSS encoding of a bare hash. Nothing here talks to an HSM; every function runs in the calling
// thread. The only state is two settings: the root of the KEK files and the zeroised HSM's
// password.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

// Result codes (the client API's code space).
constexpr uint32_t kOpensslUtilError = 128;  // RET_ERROR
constexpr uint32_t kRetUserLoginFailure = 163;
constexpr uint32_t kErrArgumentsBad = 0x40000206u;
constexpr uint32_t kErrMemoryAllocFailure = 0x40000101u;
constexpr uint32_t kErrDataLenRange = 0x4000020Fu;
constexpr uint32_t kErrInvalidInput = 0x4000021Cu;

// Key-wrap mechanisms with padding: RFC 5649, and PKCS #5 padding then RFC 3394.
constexpr uint32_t kMechAesKeyWrapPad = 4241;
constexpr uint32_t kMechAesKeyWrapPkcsPad = 4242;

// ---- AES key wrap (all sizes in bytes; 0 is a rejected input or a failed check) ----
// KW-AE: out receives inlen + 8 bytes (in and out may overlap); iv null: A6 x 8. inverse != 0
// runs the rounds with AES decryption (the inverse-cipher variant).
size_t KW_AE(const uint8_t* key, size_t keylen, const uint8_t* iv, const uint8_t* in, size_t inlen, uint8_t* out,
             int inverse);
// KW-AD: out receives inlen - 8 bytes; on any failure out is wiped.
size_t KW_AD(const uint8_t* key, size_t keylen, const uint8_t* iv, const uint8_t* in, size_t inlen, uint8_t* out);
// KWP-AE: iv names the 4-byte prefix (null: A6 59 59 A6); out receives the padded length + 8.
size_t KWP_AE(const uint8_t* key, size_t keylen, const uint8_t* iv, const uint8_t* in, size_t inlen, uint8_t* out,
              int inverse);
// KWP-AD: the plaintext length; out (inlen bytes of room) is wiped on any failure.
size_t KWP_AD(const uint8_t* key, size_t keylen, const uint8_t* iv, const uint8_t* in, size_t inlen, uint8_t* out);
// Mechanism 4241 or 4242 under a clear AES key. 0, kOpensslUtilError (4241 failed),
// kErrDataLenRange (4242 padded above 8192), 0xFFFFFFFF (4242 step failed, or a padding byte that
// names no valid padding), kErrInvalidInput (another mechanism). sess_handle is not used.
uint32_t wrap_key_on_host(uint32_t sess_handle, uint32_t ulKeyLen, const uint8_t* pKey, uint32_t wrappingKeyLen,
                          const uint8_t* pWrappingKey, uint32_t* wrappedKeyLen, uint8_t* pWrappedKey,
                          const uint8_t* pIV, uint32_t mech);
uint32_t unwrap_key_on_host(uint32_t sess_handle, uint32_t wrappedKeyLen, const uint8_t* pWrappedKey,
                            uint32_t wrappingKeyLen, const uint8_t* pWrappingKey, uint32_t* ulKeyLen, uint8_t* pKey,
                            const uint8_t* pIV, uint32_t mech);

// ---- RSA-PSS of a bare hash (hash types 2 SHA-1, 3 SHA-256, 4 SHA-384, 5 SHA-512, 6 SHA-224) ----
const EVP_MD* getHashMD(uint32_t type);  // also 1 MD5; null for anything else
bool is_valid_hash_for_pss(uint32_t type);
uint32_t get_hash_size(uint32_t hash_type);  // 16, 20, 32, 48, 64, 28 for 1..6, else 0
// EM (modSize bytes, 128 to 512) = EMSA-PSS(mHash) with a random salt of sLen bytes, for a modulus
// of 8 * modSize bits. 0, kErrArgumentsBad, kErrMemoryAllocFailure or kOpensslUtilError.
uint32_t ls_add_rsa_pss_padding(uint8_t* EM, const uint8_t* mHash, uint32_t hType, int modSize, int sLen);
// 0 when EM is a valid encoding of mHash with that salt length.
uint32_t ls_verify_rsa_pss_padding(const uint8_t* EM, const uint8_t* mHash, uint32_t hType, int modSize, int sLen);

// ---- passwords ----
constexpr uint32_t kMinPswdLen = 7;
constexpr uint32_t kMaxPswdLen = 32;
// Non-null, nonzero and within 7..32 (else the length message for a wrong length); false otherwise.
bool check_password_length(const char* pswd, uint32_t pswd_len);
// The zeroised HSM's default password that encrypt_pswd_in_zeroize accepts ("mirthal" unless
// set; null restores it; longer than 32 characters is refused with false).
bool set_zeroize_default_password(const char* password);
// The password must be the zeroised HSM's default one (compared over pswd_len characters as
// strings); it is copied unchanged. 0, kErrArgumentsBad or kRetUserLoginFailure.
uint32_t encrypt_pswd_in_zeroize(uint32_t session_handle, const char* pswd, uint32_t pswd_len, uint8_t* enc_pswd,
                                 uint32_t* enc_pswd_len);

// Formats and kinds of load_pkey.
constexpr int kKeyFormatDer = 1;
constexpr int kKeyFormatPem = 2;
constexpr int kKeyPublic = 1;
constexpr int kKeyPrivate = 2;

// Size of the master key KDF writes.
constexpr size_t kMasterKeyLen = 64;

// An EC key pair on the curve of that OpenSSL short name ("secp521r1"): the private key file gets
// the curve parameters (PEM EC PARAMETERS) followed by the key (PEM EC PRIVATE KEY, unencrypted),
// the public key file a PEM PUBLIC KEY. 0 or kOpensslUtilError (after printing why).
uint32_t generate_kek_ecc_key_pair(const char* curve_name, const char* priv_key_file, const char* pub_key_file);
// An RSA key pair of mod_size bits (exponent 65537): PEM RSA PRIVATE KEY and PEM PUBLIC KEY.
uint32_t generate_kek_rsa_key_pair(uint32_t mod_size, const char* priv_key_file, const char* pub_key_file);

// The key in a file (format kKeyFormatDer or kKeyFormatPem, key_type kKeyPublic or kKeyPrivate),
// owned by the caller; null after printing why.
EVP_PKEY* load_pkey(const char* file, int format, int key_type);

// mk[0..63] = SHA-512(0x00000000 || pmk || label || s_nonce || t_nonce || serial_number), the texts
// without their terminating NUL. g_id and g_pswd are accepted and not used. Always 0.
uint32_t KDF(const uint8_t* pmk, uint32_t pmk_len, const char* label, uint32_t host_nonce_len, const uint8_t* s_nonce,
             uint32_t tgt_nonce_len, const uint8_t* t_nonce, const void* g_id, const void* g_pswd,
             const char* serial_number, uint8_t* mk);

// ---- KEK files and the master key ----
// KEK files: "<root>/kzbe<dev>/<name>_<(handle >> 24) & 0x3F>", root "/opt/orvelant" unless set.
constexpr const char* kDefaultKekFileRoot = "/opt/orvelant";
void set_kek_file_root(const char* root);  // null restores the default
// A program with a key-file directory setting of its own names it here; it then wins over the
// root above (a null result falls back to it).
using KekFileRootSource = const char* (*)();
void set_kek_file_root_source(KekFileRootSource source);
// The 64-byte master key of a KEK exchange: kek_method 0 ECDH of the host key
// ("kek_pri_key.pem") with the HSM's ("kek_hsm_pub_key.pem"), 32 bytes of nonce_out; otherwise the
// raw RSA decryption of nonce_out with the host key (at most 8192 bits). 0, kOpensslUtilError, or
// -1 when the file path is too long.
int32_t compute_master_key(int dev_id, uint32_t session_handle, uint32_t kek_method, const uint8_t* nonce_in,
                           const uint8_t* nonce_out, uint32_t nonce_out_len, const char* label,
                           const char* serial_number, uint8_t* mk);
