// selfcheck's tests, each over one logged-in session: 0 for a pass, non-zero (-1, or a negative
// OpenSSL result) for a failure. Progress texts go to standard output in verbose mode, hex dumps
// to standard error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace selfcheck {

// 1: progress texts are printed.
extern int verbose;
// The partition's FIPS state, read at start-up.
extern int8_t fipsState;

void progress(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The title, then per byte " %02x", each 16 bytes on a line that starts with "\n%04x" (the
// offset); a line end. On standard error.
void hexdump(const char* title, const uint8_t* data, size_t len);

// The chain.
int do_pkcs(uint32_t session);
int do_pkcs_crt(uint32_t session);
int do_aes_encrypt_decrypt(uint32_t session);
int do_aes_encrypt_decrypt_sw_verify(uint32_t session);
int do_aes_gcm_encrypt_decrypt(uint32_t session);
int do_des_encrypt_decrypt(uint32_t session);
int do_hash(uint32_t session);
int do_hmac(uint32_t session);
int do_random(uint32_t session);
int do_ecdsa(uint32_t session);

// Outside the chain (no path of the program runs them).
// A hash in three parts ("Hash Test 1", "Hash Test 2", "Hash Test 3") in one context, for SHA-1
// to SHA-224, each digest dumped as "hash".
int do_multi_call_hash(uint32_t session);
// "RC4 Encrypt-Decrypt Test" encrypted with an RC4 key in one context and decrypted in another.
int do_rc4_encrypt_decrypt(uint32_t session);
// Modular exponentiation of random operands of 17 to 512 bytes on the HSM against the host, then
// with RSA public-key objects of 128 to 512-byte random moduli.
int do_mod_exp(uint32_t session);

}  // namespace selfcheck
