// Host cryptography of the shell: a user's password encrypted under the partition's password-
// encryption key (PEK) before it goes to an HSM, the password check of a zeroised HSM, the master
// key of a key-encryption-key (KEK) exchange, AES-256 key wrap with the KEK, the TLS server side
// of the smart-card listener, a file-backed RSA signing key, the 512-byte RSA public-key block and
// signature checks of the two-factor commands, and two small tables.
//
// Key files live below the client API's key-file directory (vorlin_key_file_dir(), "/opt/orvelant"
// unless the configuration's "key_file_dir" says otherwise), as "<dir>/kzbe<dev>/<name>_<part>" or,
// for the PEK of partition 0, "<dir>/kzbe<dev>/pek.key_master".
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "mgmt/mgmt_conf.h"
#include "orvtools/openssl_util.h"

constexpr uint32_t kRsaKeyBlockSize = 512;
constexpr uint32_t kRsaSignatureSize = 256;

// IV (16 random bytes) || AES-CBC(PEK, password || handle & 0x3FFFFFFF (big-endian) || nonce (its
// four bytes as held) || n bytes of value n). out must hold pswd_len + 40 bytes (64 at most);
// *out_len receives the length. Without a PEK (null or pek_len 0) the key file's PEK is used.
// 0, 0x40000206 (bad password or arguments), 0x4000022B (key file unreadable), -1 (path too long),
// 0x40000101 (no memory).
uint32_t encrypt_pswd2(uint32_t handle, const char* pswd, uint32_t pswd_len, uint8_t* out, uint32_t* out_len,
                       const uint8_t* pek, uint32_t pek_len, uint32_t nonce);
uint32_t encrypt_pswd(uint32_t handle, const char* pswd, uint32_t pswd_len, uint8_t* out, uint32_t* out_len,
                      uint32_t nonce);
// The zeroised HSM's password check (encrypt_pswd_in_zeroize, set_zeroize_default_password), the
// master key of a KEK exchange (compute_master_key, whose key files follow the key-file directory
// above) and the key-wrap rounds are the shared host helpers of orvtools/openssl_util.h.

// AES-256 key wrap (RFC 3394) with the 8-byte IV: the input padded with n bytes of value n
// (n = 8 - in_len % 8, so 1 to 8) in a buffer of its own; out holds in_len + 16 bytes. 0 or 1.
int KEK_key_wrap(const uint8_t* key, const uint8_t* in, uint32_t in_len, const uint8_t* iv, uint8_t* out,
                 uint32_t* out_len);
// The unwrapped bytes, padding included (in_len - 8). 0 or 1.
int KEK_key_unwrap(const uint8_t* key, const uint8_t* in, uint32_t in_len, const uint8_t* iv, uint8_t* out,
                   uint32_t* out_len);
// The wrap itself, without padding (in_len a multiple of 8, at least 16). 0 or 1.
int aes256_key_wrap_raw(const uint8_t* key, const uint8_t* in, uint32_t in_len, const uint8_t* iv, uint8_t* out,
                        uint32_t* out_len);
void add_padding_util(uint8_t* buf, uint32_t n);

int get_openssl_curve_id(int id);
int64_t get_wrap_mechanism(int index);

// The smart-card listener's TLS 1.2 server context (P-256 ephemeral keys, the configured ciphers);
// null after printing why.
SSL_CTX* init_server_CTX(const tls_file_config& tls);
int load_certificates(SSL_CTX* ctx, const char* certificate, const char* pkey);

// An RSA-2048 key (exponent 65537) written to the key file `name` of the handle's partition, and
// the PKCS#1 v1.5 SHA-256 signature of data made with it (sig: 256 bytes). 0 or -1.
int generate_key_pair_on_file_token(uint32_t handle, const char* name);
int get_signature_from_file_token(uint32_t handle, const char* name, const uint8_t* data, uint32_t data_len,
                                  uint8_t* sig);

// The 512-byte public-key block of an RSA key (modulus big-endian from byte 0, the exponent
// big-endian ending at byte 2k-1, k the modulus length), from a PEM file or PEM text; *key
// receives the key (caller frees). 0, -1 or -3.
int convert_rsa_pem_to_bytes(const char* path, uint8_t* block, EVP_PKEY** key);
int convert_rsa_pem_string_to_bytes(const std::string& pem, uint8_t* block, EVP_PKEY** key);
int convert_rsa_pem_to_bytes_inner(EVP_PKEY* key, uint8_t* block);

// 1 when sig (256 bytes) is a valid RSA PKCS#1 v1.5 signature over SHA-256(data) under key.
int verify_sc_signature(const uint8_t* data, uint32_t len, const uint8_t* sig, EVP_PKEY* key);

// "<key dir>/kzbe<dev>/<name>_<part>" (or "..._master" when master is set and part is 0);
// false when it does not fit `limit` characters.
bool key_file_path(uint32_t handle, const char* name, bool master, size_t limit, std::string& out);
