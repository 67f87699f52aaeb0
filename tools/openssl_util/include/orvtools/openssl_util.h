// Host cryptography around the HSM's key-encryption-key (KEK) exchange: the host's key pair
// written to PEM files, keys read back from files, and the derivation of the 64-byte master key
// from the pre-master secret and both nonces. Nothing here talks to an HSM; every function runs in
// the calling thread and keeps no state.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

// Result codes (the client API's code space).
constexpr uint32_t kOpensslUtilError = 128;  // RET_ERROR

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
