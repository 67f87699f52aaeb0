// Cipher suites: record algorithms, the suite table, start-up availability, and the suite choice
// of clients and servers.
#include "tls/q8z_cipher_suites.h"

#include <openssl/crypto.h>

#include <cstring>

#include "internal/macros.h"
#include "pq-crypto/q8z_pq.h"
#include "q8z/mem.h"
#include "utils/q8z_safety.h"
#include "tls/q8z_auth_selection.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_kex.h"

namespace {

// Counts the record algorithms of a suite row at compile time, so num_record_algs can't drift from
// the list beside it. Two pointers give 2.
template <class... T>
constexpr uint8_t count_of(T...) {
    // A row with more candidates than all_record_algs can hold stops the build here.
    static_assert(sizeof...(T) <= Q8Z_MAX_RECORD_ALGS);
    return sizeof...(T);
}

}  // namespace

extern "C" {

// Record algorithms: cipher, MAC, nonce rule, encryption limit.
const q8z_record_algorithm q8z_record_alg_null = {&q8z_null_cipher, Q8Z_HMAC_NONE, 0, Q8Z_NO_ENCRYPTION_LIMIT};
// The stream and CBC entries name a separate MAC, have no AEAD nonce flags and set no encryption
// limit.
const q8z_record_algorithm q8z_record_alg_rc4_md5 = {&q8z_rc4, Q8Z_HMAC_MD5, 0, Q8Z_NO_ENCRYPTION_LIMIT};
// SSLv3 computes its MAC differently from the HMAC of TLS, so a cipher usable in both needs a
// second entry. These SSLv3 entries are reached through sslv3_record_alg, not through the
// candidate list of a row.
const q8z_record_algorithm q8z_record_alg_rc4_sslv3_md5 = {&q8z_rc4, Q8Z_HMAC_SSLv3_MD5, 0, Q8Z_NO_ENCRYPTION_LIMIT};
const q8z_record_algorithm q8z_record_alg_rc4_sha = {&q8z_rc4, Q8Z_HMAC_SHA1, 0, Q8Z_NO_ENCRYPTION_LIMIT};
const q8z_record_algorithm q8z_record_alg_rc4_sslv3_sha = {&q8z_rc4, Q8Z_HMAC_SSLv3_SHA1, 0, Q8Z_NO_ENCRYPTION_LIMIT};
const q8z_record_algorithm q8z_record_alg_3des_sha = {&q8z_3des, Q8Z_HMAC_SHA1, 0, Q8Z_NO_ENCRYPTION_LIMIT};
const q8z_record_algorithm q8z_record_alg_3des_sslv3_sha = {&q8z_3des, Q8Z_HMAC_SSLv3_SHA1, 0, Q8Z_NO_ENCRYPTION_LIMIT};
const q8z_record_algorithm q8z_record_alg_aes128_sha = {&q8z_aes128, Q8Z_HMAC_SHA1, 0, Q8Z_NO_ENCRYPTION_LIMIT};
const q8z_record_algorithm q8z_record_alg_aes128_sslv3_sha = {&q8z_aes128, Q8Z_HMAC_SSLv3_SHA1, 0,
                                                              Q8Z_NO_ENCRYPTION_LIMIT};
// In the composite entries one cipher object does both encryption and MAC, so the MAC slot is
// Q8Z_HMAC_NONE. Naming a MAC here as well would authenticate the record twice.
const q8z_record_algorithm q8z_record_alg_aes128_sha_composite = {&q8z_aes128_sha, Q8Z_HMAC_NONE, 0,
                                                                  Q8Z_NO_ENCRYPTION_LIMIT};
const q8z_record_algorithm q8z_record_alg_aes128_sha256 = {&q8z_aes128, Q8Z_HMAC_SHA256, 0, Q8Z_NO_ENCRYPTION_LIMIT};
const q8z_record_algorithm q8z_record_alg_aes128_sha256_composite = {&q8z_aes128_sha256, Q8Z_HMAC_NONE, 0,
                                                                     Q8Z_NO_ENCRYPTION_LIMIT};
const q8z_record_algorithm q8z_record_alg_aes256_sha = {&q8z_aes256, Q8Z_HMAC_SHA1, 0, Q8Z_NO_ENCRYPTION_LIMIT};
const q8z_record_algorithm q8z_record_alg_aes256_sslv3_sha = {&q8z_aes256, Q8Z_HMAC_SSLv3_SHA1, 0,
                                                              Q8Z_NO_ENCRYPTION_LIMIT};
const q8z_record_algorithm q8z_record_alg_aes256_sha_composite = {&q8z_aes256_sha, Q8Z_HMAC_NONE, 0,
                                                                  Q8Z_NO_ENCRYPTION_LIMIT};
const q8z_record_algorithm q8z_record_alg_aes256_sha256 = {&q8z_aes256, Q8Z_HMAC_SHA256, 0, Q8Z_NO_ENCRYPTION_LIMIT};
const q8z_record_algorithm q8z_record_alg_aes256_sha256_composite = {&q8z_aes256_sha256, Q8Z_HMAC_NONE, 0,
                                                                     Q8Z_NO_ENCRYPTION_LIMIT};
// This pairing has no composite twin, so the SHA-384 CBC suites below list a single candidate.
const q8z_record_algorithm q8z_record_alg_aes256_sha384 = {&q8z_aes256, Q8Z_HMAC_SHA384, 0, Q8Z_NO_ENCRYPTION_LIMIT};
// AEAD ciphers authenticate the record themselves, hence no MAC. The nonce flag selects the TLS
// 1.2 GCM rule, which differs from the rule ChaCha20-Poly1305 uses in the same version.
const q8z_record_algorithm q8z_record_alg_aes128_gcm = {&q8z_aes128_gcm, Q8Z_HMAC_NONE, Q8Z_TLS12_AES_GCM_AEAD_NONCE,
                                                        Q8Z_NO_ENCRYPTION_LIMIT};
const q8z_record_algorithm q8z_record_alg_aes256_gcm = {&q8z_aes256_gcm, Q8Z_HMAC_NONE, Q8Z_TLS12_AES_GCM_AEAD_NONCE,
                                                        Q8Z_NO_ENCRYPTION_LIMIT};
const q8z_record_algorithm q8z_record_alg_chacha20_poly1305 = {&q8z_chacha20_poly1305, Q8Z_HMAC_NONE,
                                                               Q8Z_TLS12_CHACHA_POLY_AEAD_NONCE,
                                                               Q8Z_NO_ENCRYPTION_LIMIT};
// TLS 1.3 GCM has its own cipher objects, nonce rule and record number ceiling. AES-GCM may
// protect only a bounded number of records under one key, so the limit here must not be swapped
// for Q8Z_NO_ENCRYPTION_LIMIT.
const q8z_record_algorithm q8z_tls13_record_alg_aes128_gcm = {&q8z_tls13_aes128_gcm, Q8Z_HMAC_NONE,
                                                              Q8Z_TLS13_RECORD_AEAD_NONCE,
                                                              Q8Z_TLS13_AES_GCM_MAXIMUM_RECORD_NUMBER};
const q8z_record_algorithm q8z_tls13_record_alg_aes256_gcm = {&q8z_tls13_aes256_gcm, Q8Z_HMAC_NONE,
                                                              Q8Z_TLS13_RECORD_AEAD_NONCE,
                                                              Q8Z_TLS13_AES_GCM_MAXIMUM_RECORD_NUMBER};
// The cipher object is the same one the TLS 1.2 entry uses; only the nonce flag differs. There is
// no limit because the 64-bit record sequence number would run out before the cipher's own bound
// is reached.
const q8z_record_algorithm q8z_tls13_record_alg_chacha20_poly1305 = {&q8z_chacha20_poly1305, Q8Z_HMAC_NONE,
                                                                     Q8Z_TLS13_RECORD_AEAD_NONCE,
                                                                     Q8Z_NO_ENCRYPTION_LIMIT};

// The suite that means no protection. It isn't in q8z_all_cipher_suites, so neither start-up nor
// clean-up touches it, which is why available, record_alg and the SSLv3 pointer to itself are
// filled in here rather than left for q8z_cipher_suites_init.
q8z_cipher_suite q8z_null_cipher_suite = {
    .available = 1,
    .name = "TLS_NULL_WITH_NULL_NULL",
    .iana_value = {0x00, 0x00},
    .key_exchange_alg = &q8z_rsa,
    .auth_method = Q8Z_AUTHENTICATION_RSA,
    .record_alg = &q8z_record_alg_null,
    .all_record_algs = {},
    .num_record_algs = 0,
    .sslv3_record_alg = nullptr,
    .sslv3_cipher_suite = &q8z_null_cipher_suite,
    .prf_alg = Q8Z_HMAC_NONE,
    .minimum_required_tls_version = Q8Z_SSLv3,
};

// One suite row: name, IANA bytes, key exchange, authentication, record algorithm candidates
// (preference order), SSLv3 record algorithm, PRF hash, lowest version.
#define Q8Z_SUITE(var, text, b0, b1, kex, auth, sslv3_alg, prf, min_version, ...)                   \
    q8z_cipher_suite var = {                                                                      \
        .available = 0,                                                                           \
        .name = text,                                                                             \
        .iana_value = {b0, b1},                                                                   \
        .key_exchange_alg = kex,                                                                  \
        .auth_method = auth,                                                                      \
        .record_alg = nullptr,                                                                    \
        .all_record_algs = {__VA_ARGS__},                                                         \
        .num_record_algs = count_of(__VA_ARGS__),                                                 \
        .sslv3_record_alg = sslv3_alg,                                                            \
        .sslv3_cipher_suite = nullptr,                                                            \
        .prf_alg = prf,                                                                           \
        .minimum_required_tls_version = min_version,                                              \
    }

// Short names for the rows below. ANY_AUTH is for the TLS 1.3 rows, since a 1.3 suite doesn't say
// which kind of certificate is used.
#define RSA_AUTH Q8Z_AUTHENTICATION_RSA
#define ECDSA_AUTH Q8Z_AUTHENTICATION_ECDSA
#define ANY_AUTH Q8Z_AUTHENTICATION_ANY
// The PRF hash is separate from the record MAC: RC4-MD5 still carries SHA-256 here. The value also
// decides which pre-shared keys a suite can be used with.
#define SHA256_PRF Q8Z_HMAC_SHA256
#define SHA384_PRF Q8Z_HMAC_SHA384

// Rows start unavailable, with no record algorithm and no SSLv3 suite; nothing can be chosen from
// them until q8z_cipher_suites_init has run.
Q8Z_SUITE(q8z_rsa_with_rc4_128_md5, "RC4-MD5", 0x00, 0x04, &q8z_rsa, RSA_AUTH, &q8z_record_alg_rc4_sslv3_md5,
          SHA256_PRF, Q8Z_SSLv3, &q8z_record_alg_rc4_md5);
Q8Z_SUITE(q8z_rsa_with_rc4_128_sha, "RC4-SHA", 0x00, 0x05, &q8z_rsa, RSA_AUTH, &q8z_record_alg_rc4_sslv3_sha,
          SHA256_PRF, Q8Z_SSLv3, &q8z_record_alg_rc4_sha);
Q8Z_SUITE(q8z_rsa_with_3des_ede_cbc_sha, "DES-CBC3-SHA", 0x00, 0x0A, &q8z_rsa, RSA_AUTH,
          &q8z_record_alg_3des_sslv3_sha, SHA256_PRF, Q8Z_SSLv3, &q8z_record_alg_3des_sha);
Q8Z_SUITE(q8z_dhe_rsa_with_3des_ede_cbc_sha, "EDH-RSA-DES-CBC3-SHA", 0x00, 0x16, &q8z_dhe, RSA_AUTH,
          &q8z_record_alg_3des_sslv3_sha, SHA256_PRF, Q8Z_SSLv3, &q8z_record_alg_3des_sha);
// The composite algorithm stands before the separate cipher and MAC, and start-up takes the first
// one that is available. The plain pair is therefore used only when the composite is missing.
Q8Z_SUITE(q8z_rsa_with_aes_128_cbc_sha, "AES128-SHA", 0x00, 0x2F, &q8z_rsa, RSA_AUTH, &q8z_record_alg_aes128_sslv3_sha,
          SHA256_PRF, Q8Z_SSLv3, &q8z_record_alg_aes128_sha_composite, &q8z_record_alg_aes128_sha);
Q8Z_SUITE(q8z_dhe_rsa_with_aes_128_cbc_sha, "DHE-RSA-AES128-SHA", 0x00, 0x33, &q8z_dhe, RSA_AUTH,
          &q8z_record_alg_aes128_sslv3_sha, SHA256_PRF, Q8Z_SSLv3, &q8z_record_alg_aes128_sha_composite,
          &q8z_record_alg_aes128_sha);
Q8Z_SUITE(q8z_rsa_with_aes_256_cbc_sha, "AES256-SHA", 0x00, 0x35, &q8z_rsa, RSA_AUTH, &q8z_record_alg_aes256_sslv3_sha,
          SHA256_PRF, Q8Z_SSLv3, &q8z_record_alg_aes256_sha_composite, &q8z_record_alg_aes256_sha);
Q8Z_SUITE(q8z_dhe_rsa_with_aes_256_cbc_sha, "DHE-RSA-AES256-SHA", 0x00, 0x39, &q8z_dhe, RSA_AUTH,
          &q8z_record_alg_aes256_sslv3_sha, SHA256_PRF, Q8Z_SSLv3, &q8z_record_alg_aes256_sha_composite,
          &q8z_record_alg_aes256_sha);
// With nullptr for the SSLv3 record algorithm, start-up makes no SSLv3 copy and points the row's
// sslv3_cipher_suite at the row itself.
Q8Z_SUITE(q8z_rsa_with_aes_128_cbc_sha256, "AES128-SHA256", 0x00, 0x3C, &q8z_rsa, RSA_AUTH, nullptr, SHA256_PRF,
          Q8Z_TLS12, &q8z_record_alg_aes128_sha256_composite, &q8z_record_alg_aes128_sha256);
Q8Z_SUITE(q8z_rsa_with_aes_256_cbc_sha256, "AES256-SHA256", 0x00, 0x3D, &q8z_rsa, RSA_AUTH, nullptr, SHA256_PRF,
          Q8Z_TLS12, &q8z_record_alg_aes256_sha256_composite, &q8z_record_alg_aes256_sha256);
Q8Z_SUITE(q8z_dhe_rsa_with_aes_128_cbc_sha256, "DHE-RSA-AES128-SHA256", 0x00, 0x67, &q8z_dhe, RSA_AUTH, nullptr,
          SHA256_PRF, Q8Z_TLS12, &q8z_record_alg_aes128_sha256_composite, &q8z_record_alg_aes128_sha256);
Q8Z_SUITE(q8z_dhe_rsa_with_aes_256_cbc_sha256, "DHE-RSA-AES256-SHA256", 0x00, 0x6B, &q8z_dhe, RSA_AUTH, nullptr,
          SHA256_PRF, Q8Z_TLS12, &q8z_record_alg_aes256_sha256_composite, &q8z_record_alg_aes256_sha256);
Q8Z_SUITE(q8z_rsa_with_aes_128_gcm_sha256, "AES128-GCM-SHA256", 0x00, 0x9C, &q8z_rsa, RSA_AUTH, nullptr, SHA256_PRF,
          Q8Z_TLS12, &q8z_record_alg_aes128_gcm);
Q8Z_SUITE(q8z_rsa_with_aes_256_gcm_sha384, "AES256-GCM-SHA384", 0x00, 0x9D, &q8z_rsa, RSA_AUTH, nullptr, SHA384_PRF,
          Q8Z_TLS12, &q8z_record_alg_aes256_gcm);
Q8Z_SUITE(q8z_dhe_rsa_with_aes_128_gcm_sha256, "DHE-RSA-AES128-GCM-SHA256", 0x00, 0x9E, &q8z_dhe, RSA_AUTH, nullptr,
          SHA256_PRF, Q8Z_TLS12, &q8z_record_alg_aes128_gcm);
Q8Z_SUITE(q8z_dhe_rsa_with_aes_256_gcm_sha384, "DHE-RSA-AES256-GCM-SHA384", 0x00, 0x9F, &q8z_dhe, RSA_AUTH, nullptr,
          SHA384_PRF, Q8Z_TLS12, &q8z_record_alg_aes256_gcm);
// TLS 1.3 negotiates key exchange outside the suite, so the pointer is null. Code that reads
// key_exchange_alg has to allow for that; the server choice skips its key exchange step for these
// rows.
Q8Z_SUITE(q8z_tls13_aes_128_gcm_sha256, "TLS_AES_128_GCM_SHA256", 0x13, 0x01, nullptr, ANY_AUTH, nullptr, SHA256_PRF,
          Q8Z_TLS13, &q8z_tls13_record_alg_aes128_gcm);
Q8Z_SUITE(q8z_tls13_aes_256_gcm_sha384, "TLS_AES_256_GCM_SHA384", 0x13, 0x02, nullptr, ANY_AUTH, nullptr, SHA384_PRF,
          Q8Z_TLS13, &q8z_tls13_record_alg_aes256_gcm);
Q8Z_SUITE(q8z_tls13_chacha20_poly1305_sha256, "TLS_CHACHA20_POLY1305_SHA256", 0x13, 0x03, nullptr, ANY_AUTH, nullptr,
          SHA256_PRF, Q8Z_TLS13, &q8z_tls13_record_alg_chacha20_poly1305);
Q8Z_SUITE(q8z_ecdhe_ecdsa_with_aes_128_cbc_sha, "ECDHE-ECDSA-AES128-SHA", 0xC0, 0x09, &q8z_ecdhe, ECDSA_AUTH,
          &q8z_record_alg_aes128_sslv3_sha, SHA256_PRF, Q8Z_SSLv3, &q8z_record_alg_aes128_sha_composite,
          &q8z_record_alg_aes128_sha);
Q8Z_SUITE(q8z_ecdhe_ecdsa_with_aes_256_cbc_sha, "ECDHE-ECDSA-AES256-SHA", 0xC0, 0x0A, &q8z_ecdhe, ECDSA_AUTH,
          &q8z_record_alg_aes256_sslv3_sha, SHA256_PRF, Q8Z_SSLv3, &q8z_record_alg_aes256_sha_composite,
          &q8z_record_alg_aes256_sha);
Q8Z_SUITE(q8z_ecdhe_rsa_with_rc4_128_sha, "ECDHE-RSA-RC4-SHA", 0xC0, 0x11, &q8z_ecdhe, RSA_AUTH,
          &q8z_record_alg_rc4_sslv3_sha, SHA256_PRF, Q8Z_SSLv3, &q8z_record_alg_rc4_sha);
Q8Z_SUITE(q8z_ecdhe_rsa_with_3des_ede_cbc_sha, "ECDHE-RSA-DES-CBC3-SHA", 0xC0, 0x12, &q8z_ecdhe, RSA_AUTH,
          &q8z_record_alg_3des_sslv3_sha, SHA256_PRF, Q8Z_SSLv3, &q8z_record_alg_3des_sha);
Q8Z_SUITE(q8z_ecdhe_rsa_with_aes_128_cbc_sha, "ECDHE-RSA-AES128-SHA", 0xC0, 0x13, &q8z_ecdhe, RSA_AUTH,
          &q8z_record_alg_aes128_sslv3_sha, SHA256_PRF, Q8Z_SSLv3, &q8z_record_alg_aes128_sha_composite,
          &q8z_record_alg_aes128_sha);
Q8Z_SUITE(q8z_ecdhe_rsa_with_aes_256_cbc_sha, "ECDHE-RSA-AES256-SHA", 0xC0, 0x14, &q8z_ecdhe, RSA_AUTH,
          &q8z_record_alg_aes256_sslv3_sha, SHA256_PRF, Q8Z_SSLv3, &q8z_record_alg_aes256_sha_composite,
          &q8z_record_alg_aes256_sha);
Q8Z_SUITE(q8z_ecdhe_ecdsa_with_aes_128_cbc_sha256, "ECDHE-ECDSA-AES128-SHA256", 0xC0, 0x23, &q8z_ecdhe, ECDSA_AUTH,
          nullptr, SHA256_PRF, Q8Z_TLS12, &q8z_record_alg_aes128_sha256_composite, &q8z_record_alg_aes128_sha256);
// The name's SHA384 covers both the record MAC and the PRF here, unlike the GCM rows, where the
// hash in the name is the PRF alone.
Q8Z_SUITE(q8z_ecdhe_ecdsa_with_aes_256_cbc_sha384, "ECDHE-ECDSA-AES256-SHA384", 0xC0, 0x24, &q8z_ecdhe, ECDSA_AUTH,
          nullptr, SHA384_PRF, Q8Z_TLS12, &q8z_record_alg_aes256_sha384);
Q8Z_SUITE(q8z_ecdhe_rsa_with_aes_128_cbc_sha256, "ECDHE-RSA-AES128-SHA256", 0xC0, 0x27, &q8z_ecdhe, RSA_AUTH, nullptr,
          SHA256_PRF, Q8Z_TLS12, &q8z_record_alg_aes128_sha256_composite, &q8z_record_alg_aes128_sha256);
Q8Z_SUITE(q8z_ecdhe_rsa_with_aes_256_cbc_sha384, "ECDHE-RSA-AES256-SHA384", 0xC0, 0x28, &q8z_ecdhe, RSA_AUTH, nullptr,
          SHA384_PRF, Q8Z_TLS12, &q8z_record_alg_aes256_sha384);
Q8Z_SUITE(q8z_ecdhe_ecdsa_with_aes_128_gcm_sha256, "ECDHE-ECDSA-AES128-GCM-SHA256", 0xC0, 0x2B, &q8z_ecdhe,
          ECDSA_AUTH, nullptr, SHA256_PRF, Q8Z_TLS12, &q8z_record_alg_aes128_gcm);
Q8Z_SUITE(q8z_ecdhe_ecdsa_with_aes_256_gcm_sha384, "ECDHE-ECDSA-AES256-GCM-SHA384", 0xC0, 0x2C, &q8z_ecdhe,
          ECDSA_AUTH, nullptr, SHA384_PRF, Q8Z_TLS12, &q8z_record_alg_aes256_gcm);
Q8Z_SUITE(q8z_ecdhe_rsa_with_aes_128_gcm_sha256, "ECDHE-RSA-AES128-GCM-SHA256", 0xC0, 0x2F, &q8z_ecdhe, RSA_AUTH,
          nullptr, SHA256_PRF, Q8Z_TLS12, &q8z_record_alg_aes128_gcm);
Q8Z_SUITE(q8z_ecdhe_rsa_with_aes_256_gcm_sha384, "ECDHE-RSA-AES256-GCM-SHA384", 0xC0, 0x30, &q8z_ecdhe, RSA_AUTH,
          nullptr, SHA384_PRF, Q8Z_TLS12, &q8z_record_alg_aes256_gcm);
Q8Z_SUITE(q8z_ecdhe_rsa_with_chacha20_poly1305_sha256, "ECDHE-RSA-CHACHA20-POLY1305", 0xCC, 0xA8, &q8z_ecdhe,
          RSA_AUTH, nullptr, SHA256_PRF, Q8Z_TLS12, &q8z_record_alg_chacha20_poly1305);
Q8Z_SUITE(q8z_ecdhe_ecdsa_with_chacha20_poly1305_sha256, "ECDHE-ECDSA-CHACHA20-POLY1305", 0xCC, 0xA9, &q8z_ecdhe,
          ECDSA_AUTH, nullptr, SHA256_PRF, Q8Z_TLS12, &q8z_record_alg_chacha20_poly1305);
Q8Z_SUITE(q8z_dhe_rsa_with_chacha20_poly1305_sha256, "DHE-RSA-CHACHA20-POLY1305", 0xCC, 0xAA, &q8z_dhe, RSA_AUTH,
          nullptr, SHA256_PRF, Q8Z_TLS12, &q8z_record_alg_chacha20_poly1305);
// The first byte 0xFF lies in the range reserved for private use. The three KEM rows share key
// exchange, PRF and record algorithm, and differ just in name and IANA bytes.
Q8Z_SUITE(q8z_ecdhe_bike_rsa_with_aes_256_gcm_sha384, "ECDHE-BIKE-RSA-AES256-GCM-SHA384", 0xFF, 0x04,
          &q8z_hybrid_ecdhe_kem, RSA_AUTH, nullptr, SHA384_PRF, Q8Z_TLS12, &q8z_record_alg_aes256_gcm);
Q8Z_SUITE(q8z_ecdhe_sike_rsa_with_aes_256_gcm_sha384, "ECDHE-SIKE-RSA-AES256-GCM-SHA384", 0xFF, 0x08,
          &q8z_hybrid_ecdhe_kem, RSA_AUTH, nullptr, SHA384_PRF, Q8Z_TLS12, &q8z_record_alg_aes256_gcm);
Q8Z_SUITE(q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384, "ECDHE-KYBER-RSA-AES256-GCM-SHA384", 0xFF, 0x0C,
          &q8z_hybrid_ecdhe_kem, RSA_AUTH, nullptr, SHA384_PRF, Q8Z_TLS12, &q8z_record_alg_aes256_gcm);

#undef Q8Z_SUITE

// Rows must stay in ascending order of their two IANA bytes, because q8z_cipher_suite_from_iana
// does a binary search over them. A new suite goes at its sorted place, such as 0xC0,0x2D between
// 0xC0,0x2C and 0xC0,0x2F, and Q8Z_CIPHER_SUITE_COUNT has to grow with it. An entry left null
// would be dereferenced at start-up.
q8z_cipher_suite *const q8z_all_cipher_suites[Q8Z_CIPHER_SUITE_COUNT] = {
    &q8z_rsa_with_rc4_128_md5,                      // 0x00,0x04
    &q8z_rsa_with_rc4_128_sha,                      // 0x00,0x05
    &q8z_rsa_with_3des_ede_cbc_sha,                 // 0x00,0x0A
    &q8z_dhe_rsa_with_3des_ede_cbc_sha,             // 0x00,0x16
    &q8z_rsa_with_aes_128_cbc_sha,                  // 0x00,0x2F
    &q8z_dhe_rsa_with_aes_128_cbc_sha,              // 0x00,0x33
    &q8z_rsa_with_aes_256_cbc_sha,                  // 0x00,0x35
    &q8z_dhe_rsa_with_aes_256_cbc_sha,              // 0x00,0x39
    &q8z_rsa_with_aes_128_cbc_sha256,               // 0x00,0x3C
    &q8z_rsa_with_aes_256_cbc_sha256,               // 0x00,0x3D
    &q8z_dhe_rsa_with_aes_128_cbc_sha256,           // 0x00,0x67
    &q8z_dhe_rsa_with_aes_256_cbc_sha256,           // 0x00,0x6B
    &q8z_rsa_with_aes_128_gcm_sha256,               // 0x00,0x9C
    &q8z_rsa_with_aes_256_gcm_sha384,               // 0x00,0x9D
    &q8z_dhe_rsa_with_aes_128_gcm_sha256,           // 0x00,0x9E
    &q8z_dhe_rsa_with_aes_256_gcm_sha384,           // 0x00,0x9F
    &q8z_tls13_aes_128_gcm_sha256,                  // 0x13,0x01
    &q8z_tls13_aes_256_gcm_sha384,                  // 0x13,0x02
    &q8z_tls13_chacha20_poly1305_sha256,            // 0x13,0x03
    &q8z_ecdhe_ecdsa_with_aes_128_cbc_sha,          // 0xC0,0x09
    &q8z_ecdhe_ecdsa_with_aes_256_cbc_sha,          // 0xC0,0x0A
    &q8z_ecdhe_rsa_with_rc4_128_sha,                // 0xC0,0x11
    &q8z_ecdhe_rsa_with_3des_ede_cbc_sha,           // 0xC0,0x12
    &q8z_ecdhe_rsa_with_aes_128_cbc_sha,            // 0xC0,0x13
    &q8z_ecdhe_rsa_with_aes_256_cbc_sha,            // 0xC0,0x14
    &q8z_ecdhe_ecdsa_with_aes_128_cbc_sha256,       // 0xC0,0x23
    &q8z_ecdhe_ecdsa_with_aes_256_cbc_sha384,       // 0xC0,0x24
    &q8z_ecdhe_rsa_with_aes_128_cbc_sha256,         // 0xC0,0x27
    &q8z_ecdhe_rsa_with_aes_256_cbc_sha384,         // 0xC0,0x28
    &q8z_ecdhe_ecdsa_with_aes_128_gcm_sha256,       // 0xC0,0x2B
    &q8z_ecdhe_ecdsa_with_aes_256_gcm_sha384,       // 0xC0,0x2C
    &q8z_ecdhe_rsa_with_aes_128_gcm_sha256,         // 0xC0,0x2F
    &q8z_ecdhe_rsa_with_aes_256_gcm_sha384,         // 0xC0,0x30
    &q8z_ecdhe_rsa_with_chacha20_poly1305_sha256,   // 0xCC,0xA8
    &q8z_ecdhe_ecdsa_with_chacha20_poly1305_sha256, // 0xCC,0xA9
    &q8z_dhe_rsa_with_chacha20_poly1305_sha256,     // 0xCC,0xAA
    &q8z_ecdhe_bike_rsa_with_aes_256_gcm_sha384,    // 0xFF,0x04
    &q8z_ecdhe_sike_rsa_with_aes_256_gcm_sha384,    // 0xFF,0x08
    &q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384,   // 0xFF,0x0C
};

}  // extern "C"

namespace {

// Takes the array by reference so that its length is deduced and can't disagree with the list. The
// result keeps a pointer to the array, so the array must live as long as the preferences do; the
// ones used here have static storage.
template <size_t N>
constexpr q8z_cipher_preferences preferences_of(q8z_cipher_suite *const (&suites)[N]) {
    // The length is narrowed to uint8_t below, and the loops that walk a list count in uint8_t
    // too. With 256 entries the cast would give 0 and the list would look empty.
    static_assert(N <= UINT8_MAX);
    return q8z_cipher_preferences{static_cast<uint8_t>(N), suites};
}

// The whole table without its three TLS 1.3 rows, in IANA order. For a server, order is
// preference: if a client offers both 0x00,0x2F and 0xC0,0x2F, and both are usable, 0x00,0x2F is
// picked because it comes first.
q8z_cipher_suite *const all_tls12_suites[] = {
    &q8z_rsa_with_rc4_128_md5, &q8z_rsa_with_rc4_128_sha, &q8z_rsa_with_3des_ede_cbc_sha,
    &q8z_dhe_rsa_with_3des_ede_cbc_sha, &q8z_rsa_with_aes_128_cbc_sha, &q8z_dhe_rsa_with_aes_128_cbc_sha,
    &q8z_rsa_with_aes_256_cbc_sha, &q8z_dhe_rsa_with_aes_256_cbc_sha, &q8z_rsa_with_aes_128_cbc_sha256,
    &q8z_rsa_with_aes_256_cbc_sha256, &q8z_dhe_rsa_with_aes_128_cbc_sha256, &q8z_dhe_rsa_with_aes_256_cbc_sha256,
    &q8z_rsa_with_aes_128_gcm_sha256, &q8z_rsa_with_aes_256_gcm_sha384, &q8z_dhe_rsa_with_aes_128_gcm_sha256,
    &q8z_dhe_rsa_with_aes_256_gcm_sha384, &q8z_ecdhe_ecdsa_with_aes_128_cbc_sha, &q8z_ecdhe_ecdsa_with_aes_256_cbc_sha,
    &q8z_ecdhe_rsa_with_rc4_128_sha, &q8z_ecdhe_rsa_with_3des_ede_cbc_sha, &q8z_ecdhe_rsa_with_aes_128_cbc_sha,
    &q8z_ecdhe_rsa_with_aes_256_cbc_sha, &q8z_ecdhe_ecdsa_with_aes_128_cbc_sha256,
    &q8z_ecdhe_ecdsa_with_aes_256_cbc_sha384, &q8z_ecdhe_rsa_with_aes_128_cbc_sha256,
    &q8z_ecdhe_rsa_with_aes_256_cbc_sha384, &q8z_ecdhe_ecdsa_with_aes_128_gcm_sha256,
    &q8z_ecdhe_ecdsa_with_aes_256_gcm_sha384, &q8z_ecdhe_rsa_with_aes_128_gcm_sha256,
    &q8z_ecdhe_rsa_with_aes_256_gcm_sha384, &q8z_ecdhe_rsa_with_chacha20_poly1305_sha256,
    &q8z_ecdhe_ecdsa_with_chacha20_poly1305_sha256, &q8z_dhe_rsa_with_chacha20_poly1305_sha256,
    &q8z_ecdhe_bike_rsa_with_aes_256_gcm_sha384, &q8z_ecdhe_sike_rsa_with_aes_256_gcm_sha384,
    &q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384,
};

// AES and 3DES suites with RSA, DHE and ECDHE key exchange (no RC4, ChaCha20 or KEM).
q8z_cipher_suite *const all_fips_suites[] = {
    &q8z_rsa_with_3des_ede_cbc_sha, &q8z_rsa_with_aes_128_cbc_sha, &q8z_dhe_rsa_with_aes_128_cbc_sha,
    &q8z_rsa_with_aes_256_cbc_sha, &q8z_dhe_rsa_with_aes_256_cbc_sha, &q8z_rsa_with_aes_128_cbc_sha256,
    &q8z_rsa_with_aes_256_cbc_sha256, &q8z_dhe_rsa_with_aes_128_cbc_sha256, &q8z_dhe_rsa_with_aes_256_cbc_sha256,
    &q8z_rsa_with_aes_128_gcm_sha256, &q8z_rsa_with_aes_256_gcm_sha384, &q8z_dhe_rsa_with_aes_128_gcm_sha256,
    &q8z_dhe_rsa_with_aes_256_gcm_sha384, &q8z_ecdhe_ecdsa_with_aes_128_cbc_sha, &q8z_ecdhe_ecdsa_with_aes_256_cbc_sha,
    &q8z_ecdhe_rsa_with_3des_ede_cbc_sha, &q8z_ecdhe_rsa_with_aes_128_cbc_sha, &q8z_ecdhe_rsa_with_aes_256_cbc_sha,
    &q8z_ecdhe_ecdsa_with_aes_128_cbc_sha256, &q8z_ecdhe_ecdsa_with_aes_256_cbc_sha384,
    &q8z_ecdhe_rsa_with_aes_128_cbc_sha256, &q8z_ecdhe_rsa_with_aes_256_cbc_sha384,
    &q8z_ecdhe_ecdsa_with_aes_128_gcm_sha256, &q8z_ecdhe_ecdsa_with_aes_256_gcm_sha384,
    &q8z_ecdhe_rsa_with_aes_128_gcm_sha256, &q8z_ecdhe_rsa_with_aes_256_gcm_sha384,
};

// The TLS 1.3 rows belong here too, as they work with any kind of certificate. Version decides
// which part of the list is used, since the server choice never mixes 1.3 suites with older ones.
q8z_cipher_suite *const all_ecdsa_suites[] = {
    &q8z_tls13_aes_128_gcm_sha256, &q8z_tls13_aes_256_gcm_sha384, &q8z_tls13_chacha20_poly1305_sha256,
    &q8z_ecdhe_ecdsa_with_aes_128_cbc_sha, &q8z_ecdhe_ecdsa_with_aes_256_cbc_sha,
    &q8z_ecdhe_ecdsa_with_aes_128_cbc_sha256, &q8z_ecdhe_ecdsa_with_aes_256_cbc_sha384,
    &q8z_ecdhe_ecdsa_with_aes_128_gcm_sha256, &q8z_ecdhe_ecdsa_with_aes_256_gcm_sha384,
    &q8z_ecdhe_ecdsa_with_chacha20_poly1305_sha256,
};

// The rows whose key exchange is plain RSA; DHE and ECDHE suites that merely authenticate with RSA
// are left out.
q8z_cipher_suite *const all_rsa_kex_suites[] = {
    &q8z_rsa_with_rc4_128_md5,        &q8z_rsa_with_rc4_128_sha,        &q8z_rsa_with_3des_ede_cbc_sha,
    &q8z_rsa_with_aes_128_cbc_sha,    &q8z_rsa_with_aes_256_cbc_sha,    &q8z_rsa_with_aes_128_cbc_sha256,
    &q8z_rsa_with_aes_256_cbc_sha256, &q8z_rsa_with_aes_128_gcm_sha256, &q8z_rsa_with_aes_256_gcm_sha384,
};

// ECDSA authentication first, then RSA.
q8z_cipher_suite *const ecdsa_priority_suites[] = {
    &q8z_ecdhe_ecdsa_with_aes_128_cbc_sha,          &q8z_ecdhe_ecdsa_with_aes_256_cbc_sha,
    &q8z_ecdhe_ecdsa_with_aes_128_cbc_sha256,       &q8z_ecdhe_ecdsa_with_aes_256_cbc_sha384,
    &q8z_ecdhe_ecdsa_with_aes_128_gcm_sha256,       &q8z_ecdhe_ecdsa_with_aes_256_gcm_sha384,
    &q8z_ecdhe_ecdsa_with_chacha20_poly1305_sha256, &q8z_rsa_with_rc4_128_md5,
    &q8z_rsa_with_rc4_128_sha,                      &q8z_rsa_with_3des_ede_cbc_sha,
    &q8z_dhe_rsa_with_3des_ede_cbc_sha,             &q8z_rsa_with_aes_128_cbc_sha,
    &q8z_dhe_rsa_with_aes_128_cbc_sha,              &q8z_rsa_with_aes_256_cbc_sha,
    &q8z_dhe_rsa_with_aes_256_cbc_sha,              &q8z_rsa_with_aes_128_cbc_sha256,
    &q8z_rsa_with_aes_256_cbc_sha256,               &q8z_dhe_rsa_with_aes_128_cbc_sha256,
    &q8z_dhe_rsa_with_aes_256_cbc_sha256,           &q8z_rsa_with_aes_128_gcm_sha256,
    &q8z_rsa_with_aes_256_gcm_sha384,               &q8z_dhe_rsa_with_aes_128_gcm_sha256,
    &q8z_dhe_rsa_with_aes_256_gcm_sha384,           &q8z_ecdhe_rsa_with_rc4_128_sha,
    &q8z_ecdhe_rsa_with_3des_ede_cbc_sha,           &q8z_ecdhe_rsa_with_aes_128_cbc_sha,
    &q8z_ecdhe_rsa_with_aes_256_cbc_sha,            &q8z_ecdhe_rsa_with_aes_128_cbc_sha256,
    &q8z_ecdhe_rsa_with_aes_256_cbc_sha384,         &q8z_ecdhe_rsa_with_aes_128_gcm_sha256,
    &q8z_ecdhe_rsa_with_aes_256_gcm_sha384,         &q8z_ecdhe_rsa_with_chacha20_poly1305_sha256,
    &q8z_dhe_rsa_with_chacha20_poly1305_sha256,
};

// A connection limited to this list finds no suite if an older version is negotiated, as both the
// client and the server choice reject 1.3 suites there.
q8z_cipher_suite *const all_tls13_suites[] = {
    &q8z_tls13_aes_128_gcm_sha256,
    &q8z_tls13_aes_256_gcm_sha384,
    &q8z_tls13_chacha20_poly1305_sha256,
};

// Puts the bytes in network order, so numeric order equals table order: {0x13, 0x01} becomes
// 0x1301. The shift happens in int, hence the cast back.
uint16_t iana_number(const uint8_t iana[2]) { return static_cast<uint16_t>((iana[0] << 8) | iana[1]); }

// Separates the two families of suites, which can't be used in each other's versions.
bool requires_version_13(const q8z_cipher_suite *suite) { return suite->minimum_required_tls_version >= Q8Z_TLS13; }

// A copy of a suite row for SSLv3: the SSLv3 record algorithm, owned by the row (released by
// cipher-suite clean-up).
int make_sslv3_copy(q8z_cipher_suite *suite) {
    // On failure the row is left as it was, since its pointer is written only after the copy is
    // complete.
    q8z_blob block{};
    Q8Z_GUARD(q8z_alloc(&block, sizeof(q8z_cipher_suite)));
    // The copy takes over name, IANA bytes, key exchange, authentication and PRF from the row, so
    // the choice code can treat it like a normal suite.
    auto *copy = reinterpret_cast<q8z_cipher_suite *>(block.data);
    *copy = *suite;
    // Set explicitly, because the row's own flag describes its TLS record algorithms. The caller
    // has already checked that the SSLv3 cipher is available.
    copy->available = 1;
    copy->record_alg = suite->sslv3_record_alg;
    // The copy is its own SSLv3 suite. The assignment above brought over the row's pointer, and
    // following that from the copy would not lead back here.
    copy->sslv3_cipher_suite = copy;
    suite->sslv3_cipher_suite = copy;
    return 0;
}

// The pointer has three states: null before start-up or after clean-up, the row itself when there
// is no separate SSLv3 form, or a heap copy. Only the last is freed. A connection that chose SSLv3
// holds a pointer to the copy, so this must not run while such a connection is in use.
int free_sslv3_copy(q8z_cipher_suite *suite) {
    if (suite->sslv3_cipher_suite != nullptr && suite->sslv3_cipher_suite != suite) {
        auto *data = reinterpret_cast<uint8_t *>(suite->sslv3_cipher_suite);
        // Cleared before the release, so that a failing q8z_free_object can't leave the row
        // pointing at the block.
        suite->sslv3_cipher_suite = nullptr;
        Q8Z_GUARD(q8z_free_object(&data, sizeof(q8z_cipher_suite)));
    }
    // Also drops a pointer to the row itself, which brings each row back to its state before
    // start-up.
    suite->sslv3_cipher_suite = nullptr;
    return 0;
}

// Turns the 0 or 1 of the public function into a bool; anything other than 1 counts as absent.
bool list_contains(const uint8_t *wire, uint32_t count, uint32_t entry_size, const uint8_t iana[2]) {
    return q8z_wire_ciphers_contain(iana, wire, count, entry_size) == 1;
}

// The server's choice over the client's list of 2- or 3-byte entries (server preference order).
int set_cipher_as_server(q8z_connection *conn, const uint8_t *wire, uint32_t count, uint32_t entry_size) {
    // Walks the server's list in order and takes the first suite that the client offers and that
    // passes the checks on version, availability, authentication, key exchange and pre-shared key.
    // A suite that fails one is skipped, so a later one still gets its turn.
    Q8Z_ENSURE_REF(conn);
    // An empty list may come with a null pointer. Nothing matches then, and the call ends with
    // Q8Z_ERR_CIPHER_NOT_SUPPORTED.
    Q8Z_ENSURE(wire != nullptr || count == 0, Q8Z_ERR_NULL);
    uint32_t total = 0;
    // Only the overflow check matters; the product isn't read again. Both callers pass a uint16_t
    // count, so with 3-byte entries the largest product is 65535 * 3 = 196605.
    Q8Z_GUARD(q8z_mul_overflow(count, entry_size, &total));

    // This and the next value are signals that clients place in the suite list, not real suites.
    // They have no row in the table, so they have to be looked for separately.
    static constexpr uint8_t fallback_scsv[] = {0x56, 0x00};
    static constexpr uint8_t renegotiation_info_scsv[] = {0x00, 0xFF};
    // The signal says that the client is retrying with a lower version than it supports. A client
    // at TLS 1.1 that sends it to a server supporting TLS 1.2 is refused, as the two could have
    // agreed on more. If the client's version isn't below the server's, the signal has no effect.
    if (conn->client_protocol_version < conn->server_protocol_version &&
        list_contains(wire, count, entry_size, fallback_scsv)) {
        // Marked before the error return, so the connection is already closed when the caller sees
        // the failure.
        conn->closed = 1;
        Q8Z_BAIL(Q8Z_ERR_FALLBACK_DETECTED);
    }
    // Sending this value is equivalent to sending an empty renegotiation_info extension. The flag
    // is only ever set here, so a value stored earlier by other code is not cleared when the
    // signal is absent.
    if (list_contains(wire, count, entry_size, renegotiation_info_scsv)) {
        conn->secure_renegotiation = 1;
    }

    const q8z_cipher_preferences *preferences = nullptr;
    Q8Z_GUARD(q8z_connection_get_cipher_preferences(conn, &preferences));
    // Fixed once for the loop. The negotiated version has to be settled before this function is
    // called.
    const bool tls13 = conn->actual_protocol_version == Q8Z_TLS13;
    q8z_cipher_suite *fallback = nullptr;
    // The outer loop runs over the server's list, so the order in which the client listed its
    // suites has no influence.
    for (uint8_t i = 0; i < preferences->count; ++i) {
        q8z_cipher_suite *suite = preferences->suites[i];
        // Matching uses the IANA bytes of the table row; the SSLv3 copy carries the same bytes and
        // needs no second lookup.
        if (!list_contains(wire, count, entry_size, suite->iana_value)) {
            continue;
        }
        // Skips a 1.3 suite on an older connection and an older suite on a 1.3 connection, even
        // when both sides list it.
        if (requires_version_13(suite) != tls13) {
            continue;
        }
        q8z_cipher_suite *candidate = suite;
        // For an SSLv3 client the later checks apply to the SSLv3 form, whose record algorithm and
        // available flag can differ from the row's. The copy is also what the connection stores.
        if (conn->client_protocol_version == Q8Z_SSLv3) {
            candidate = suite->sslv3_cipher_suite;
            // Null means that start-up hasn't filled the row, or that clean-up has emptied it.
            if (candidate == nullptr) {
                continue;
            }
        }
        // A negative result for authentication just rules out this suite. A server without an
        // ECDSA certificate can so move on to an RSA suite instead of failing.
        if (!candidate->available || q8z_is_cipher_suite_valid_for_auth(conn, candidate) < 0) {
            continue;
        }
        // TLS 1.3 rows have a null key_exchange_alg, so they must not reach the key exchange
        // functions.
        if (candidate->minimum_required_tls_version <= Q8Z_TLS12) {
            bool supported = false;
            // An error from this check ends the whole choice, whereas a clean answer of
            // unsupported, or a failed q8z_configure_kex, merely moves on to the next suite.
            Q8Z_GUARD(q8z_kex_supported(candidate, conn, &supported));
            if (!supported || q8z_configure_kex(candidate, conn) < 0) {
                continue;
            }
        }
        // A pre-shared key is bound to one hash. With a SHA-384 key, TLS_AES_128_GCM_SHA256 is
        // passed over and TLS_AES_256_GCM_SHA384 can still be chosen.
        if (conn->psk_params.chosen_psk != nullptr && conn->psk_params.chosen_psk->hmac_alg != candidate->prf_alg) {
            continue;
        }
        // The first suite that the negotiated version is high enough for ends the search. On TLS
        // 1.1, AES128-SHA (lowest version SSLv3) qualifies, while AES128-GCM-SHA256 (lowest
        // version TLS 1.2) doesn't.
        if (conn->actual_protocol_version >= candidate->minimum_required_tls_version) {
            conn->secure.cipher_suite = candidate;
            return 0;
        }
        // Remembers just the first suite that passed everything but the version check. It is used
        // if the rest of the list brings no full match.
        if (fallback == nullptr) {
            fallback = candidate;
        }
    }
    // Reached when no suite met the version. Without a remembered candidate the two sides have
    // nothing in common and the connection's suite stays unchanged.
    Q8Z_ENSURE(fallback != nullptr, Q8Z_ERR_CIPHER_NOT_SUPPORTED);
    conn->secure.cipher_suite = fallback;
    return 0;
}

}  // namespace

extern "C" {

// Uses the sorted table itself as the preference list, so preference follows IANA number and the
// TLS 1.3 rows sit in the middle. The other lists are separate arrays that point at the same rows,
// so availability found at start-up applies to them all.
const q8z_cipher_preferences q8z_all_cipher_suites_list = {Q8Z_CIPHER_SUITE_COUNT, q8z_all_cipher_suites};
const q8z_cipher_preferences q8z_all_tls12_cipher_suites = preferences_of(all_tls12_suites);
const q8z_cipher_preferences q8z_all_fips_cipher_suites = preferences_of(all_fips_suites);
const q8z_cipher_preferences q8z_all_ecdsa_cipher_suites = preferences_of(all_ecdsa_suites);
const q8z_cipher_preferences q8z_all_rsa_kex_cipher_suites = preferences_of(all_rsa_kex_suites);
const q8z_cipher_preferences q8z_ecdsa_priority_cipher_suites = preferences_of(ecdsa_priority_suites);
const q8z_cipher_preferences q8z_all_tls13_cipher_suites = preferences_of(all_tls13_suites);

// Decides for each row which record algorithm it uses and which suite stands in for it under
// SSLv3. It writes to the shared rows without a lock, so it has to finish before connections
// choose suites.
int q8z_cipher_suites_init(void) {
    for (q8z_cipher_suite *suite : q8z_all_cipher_suites) {
        // Reset first, so that a repeated start-up can't keep an algorithm which is no longer
        // available.
        suite->available = 0;
        suite->record_alg = nullptr;
        for (uint8_t j = 0; j < suite->num_record_algs; ++j) {
            const q8z_record_algorithm *alg = suite->all_record_algs[j];
            // The first available candidate wins. If none is, the row keeps available at 0 and is
            // refused by both the client and the server choice.
            if (alg->cipher->is_available()) {
                suite->record_alg = alg;
                suite->available = 1;
                break;
            }
        }
        // Comes after the search because it overrules it: a KEM suite stays off without
        // post-quantum support, although its AES-256-GCM cipher may work.
        if (q8z_kex_includes(suite->key_exchange_alg, &q8z_kem) && !q8z_pq_is_enabled()) {
            suite->available = 0;
            suite->record_alg = nullptr;
        }
        // A second start-up (or a change of what libcrypto offers) replaces the SSLv3 copy
        // rather than leaking the first one.
        Q8Z_GUARD(free_sslv3_copy(suite));
        // Looks at the SSLv3 cipher on its own, independently of whether a TLS candidate was found
        // above.
        if (suite->sslv3_record_alg != nullptr && suite->sslv3_record_alg->cipher->is_available()) {
            Q8Z_GUARD(make_sslv3_copy(suite));
        } else {
            // After a successful start-up sslv3_cipher_suite is thus never null, and choosing a
            // suite under SSLv3 can follow it without a special case for rows that have no copy.
            suite->sslv3_cipher_suite = suite;
        }
    }
    // Loads error strings and registers ciphers and digests by name. OpenSSL does each of these
    // steps once per process, so calling this again on a second start-up does no harm.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
    return 0;
}

// Undoes q8z_cipher_suites_init and frees the SSLv3 copies. Running it twice is fine, since the
// second pass finds null pointers. Afterwards no row can be chosen until start-up runs again.
int q8z_cipher_suites_cleanup(void) {
    for (q8z_cipher_suite *suite : q8z_all_cipher_suites) {
        suite->available = 0;
        suite->record_alg = nullptr;
        Q8Z_GUARD(free_sslv3_copy(suite));
    }
    return 0;
}

// Finds the row by binary search. It doesn't look at the available flag, so a caller may receive a
// suite that can't be used and has to check that itself. On any error after the first check the
// output is null.
int q8z_cipher_suite_from_iana(const uint8_t iana[Q8Z_TLS_CIPHER_SUITE_LEN], q8z_cipher_suite **cipher_suite) {
    Q8Z_ENSURE_REF(cipher_suite);
    *cipher_suite = nullptr;
    Q8Z_ENSURE_REF(iana);
    const uint16_t wanted = iana_number(iana);
    // Signed on purpose: for a number below the first row, such as 0x0000, high ends at -1 and
    // stops the loop. An unsigned value would wrap round.
    int low = 0;
    int high = Q8Z_CIPHER_SUITE_COUNT - 1;
    while (low <= high) {
        // With the 39 rows above, 0x1301 is found in four steps: row 19 (0xC009) is too high, row
        // 9 (0x003D) and row 14 (0x009E) are too low, and row 16 matches.
        const int mid = low + (high - low) / 2;
        const uint16_t value = iana_number(q8z_all_cipher_suites[mid]->iana_value);
        if (value == wanted) {
            *cipher_suite = q8z_all_cipher_suites[mid];
            return 0;
        }
        if (value < wanted) {
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    Q8Z_BAIL(Q8Z_ERR_CIPHER_NOT_SUPPORTED);
}

// Checks the suite the server picked against the client's own list and the state of the handshake,
// and stores it only when it passes. On an error the connection keeps its previous suite.
int q8z_set_cipher_as_client(q8z_connection *conn, const uint8_t wire[Q8Z_TLS_CIPHER_SUITE_LEN]) {
    Q8Z_ENSURE_REF(conn);
    // The stored suite is read further down, for the comparison after a HelloRetryRequest, so it
    // has to exist already.
    Q8Z_ENSURE_REF(conn->secure.cipher_suite);
    Q8Z_ENSURE_REF(wire);
    const q8z_cipher_preferences *preferences = nullptr;
    Q8Z_GUARD(q8z_connection_get_cipher_preferences(conn, &preferences));
    q8z_cipher_suite *chosen = nullptr;
    for (uint8_t i = 0; i < preferences->count; ++i) {
        // Searching the client's preferences rather than the full table means that a suite the
        // client isn't configured for is refused, even if this library knows it.
        if (std::memcmp(preferences->suites[i]->iana_value, wire, Q8Z_TLS_CIPHER_SUITE_LEN) == 0) {
            chosen = preferences->suites[i];
            break;
        }
    }
    // A row can be in the list and still be unavailable, for want of a record algorithm or of
    // post-quantum support.
    Q8Z_ENSURE(chosen != nullptr && chosen->available, Q8Z_ERR_CIPHER_NOT_SUPPORTED);
    // The suite must belong to the negotiated version: TLS 1.3 suites only in TLS 1.3, and none
    // newer than the version.
    const bool tls13_suite = chosen->minimum_required_tls_version >= Q8Z_TLS13;
    // Two conditions: the suite and the version must agree on being TLS 1.3 or not, and the
    // version must reach the suite's lowest. AES128-SHA passes on TLS 1.1, AES128-GCM-SHA256 fails
    // there on the second, and AES128-SHA fails on TLS 1.3 on the first.
    Q8Z_ENSURE(tls13_suite == (conn->actual_protocol_version >= Q8Z_TLS13) &&
                   chosen->minimum_required_tls_version <= conn->actual_protocol_version,
               Q8Z_ERR_CIPHER_NOT_SUPPORTED);
    // The server has to keep to the hash of the pre-shared key it accepted, because the key
    // schedule depends on it.
    if (conn->psk_params.chosen_psk != nullptr) {
        Q8Z_ENSURE(conn->psk_params.chosen_psk->hmac_alg == chosen->prf_alg, Q8Z_ERR_CIPHER_NOT_SUPPORTED);
    }
    // The ServerHello after a HelloRetryRequest must repeat the suite the retry chose.
    q8z_message_id message = CLIENT_HELLO;
    // The message type tells the real ServerHello from the retry message itself. During the retry
    // the condition is false, so the suite is stored below and becomes the one to compare with
    // later.
    if ((conn->handshake.handshake_type & HELLO_RETRY_REQUEST) != 0 && conn->actual_protocol_version >= Q8Z_TLS13 &&
        q8z_conn_get_current_message_type(conn, &message) == 0 && message == SERVER_HELLO) {
        // Comparing pointers is enough, as both come from the same table rows. The SSLv3 copies
        // can't get in the way, since this branch needs TLS 1.3.
        Q8Z_ENSURE(chosen == conn->secure.cipher_suite, Q8Z_ERR_CIPHER_NOT_SUPPORTED);
        return 0;
    }
    // The swap comes last, since the checks above concern the table row. From here on the
    // connection uses the copy with the SSLv3 record algorithm, if the row has one.
    if (conn->actual_protocol_version == Q8Z_SSLv3) {
        Q8Z_ENSURE_REF(chosen->sslv3_cipher_suite);
        chosen = chosen->sslv3_cipher_suite;
    }
    conn->secure.cipher_suite = chosen;
    return 0;
}

// The count is the number of entries, not of bytes: a list of 6 bytes has a count of 3.
int q8z_set_cipher_as_tls_server(q8z_connection *conn, const uint8_t *wire, uint16_t count) {
    return set_cipher_as_server(conn, wire, count, Q8Z_TLS_CIPHER_SUITE_LEN);
}

// An SSLv2-style hello uses 3-byte entries, in which a TLS suite is written as a leading byte
// followed by its two IANA bytes.
int q8z_set_cipher_as_sslv2_server(q8z_connection *conn, const uint8_t *wire, uint16_t count) {
    return set_cipher_as_server(conn, wire, count, Q8Z_SSLv2_CIPHER_SUITE_LEN);
}

// True for each TLS 1.3 suite, which can rely on elliptic curve groups though its key exchange is
// null, and for older suites whose key exchange includes ECDHE. The version test comes first, so
// the null pointer isn't passed on.
bool q8z_cipher_suite_requires_ecc_extension(const q8z_cipher_suite *cipher) {
    if (cipher == nullptr) {
        return false;
    }
    return requires_version_13(cipher) || q8z_kex_includes(cipher->key_exchange_alg, &q8z_ecdhe);
}

// Depends on the key exchange alone and doesn't ask whether post-quantum support is enabled;
// start-up handles that through the available flag.
bool q8z_cipher_suite_requires_pq_extension(const q8z_cipher_suite *cipher) {
    if (cipher == nullptr) {
        return false;
    }
    return q8z_kex_includes(cipher->key_exchange_alg, &q8z_kem);
}

// Returns 1 for a match and 0 otherwise. Bad arguments also give 0, so a caller can't tell them
// from a suite that isn't listed. The buffer must hold count * cipher_suite_len bytes, which can't
// be checked here.
int q8z_wire_ciphers_contain(const uint8_t *match, const uint8_t *wire, uint32_t count, uint32_t cipher_suite_len) {
    // An entry shorter than a suite would make the subtraction below wrap round and point outside
    // the list.
    if (match == nullptr || wire == nullptr || cipher_suite_len < Q8Z_TLS_CIPHER_SUITE_LEN) {
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Compares the last two bytes of an entry and ignores what precedes them. For i = 1, a
        // 3-byte entry starts at 3 and its suite at 3 + 1 = 4; a 2-byte entry has its suite right
        // at offset 2. The product is formed in size_t, so on 64-bit platforms it can't overflow.
        const uint8_t *entry = wire + static_cast<size_t>(i) * cipher_suite_len + (cipher_suite_len - Q8Z_TLS_CIPHER_SUITE_LEN);
        if (std::memcmp(entry, match, Q8Z_TLS_CIPHER_SUITE_LEN) == 0) {
            return 1;
        }
    }
    return 0;
}

}  // extern "C"
