// Security policies: curve lists, the suite lists and components of every policy, the selection
// table of the 80 names, the start-up check and the derived facts.
#include "tls/q8z_security_policies.h"

#include <strings.h>

#include <cstring>

#include "internal/macros.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_kex.h"

namespace {

// Taking the array by reference lets the compiler deduce N, so the stored count can't drift from
// the list when suites are added or removed. The result keeps a pointer to the array and copies
// nothing, so the array must live as long as the preferences; the arrays passed here are all
// namespace-scope constants.
template <size_t N>
constexpr q8z_cipher_preferences suites(q8z_cipher_suite *const (&list)[N]) {
    // The count is stored in a uint8_t. Without this check a list of 256 suites would be cast to a
    // count of 0 and look empty to every loop over it.
    static_assert(N <= UINT8_MAX);
    return q8z_cipher_preferences{static_cast<uint8_t>(N), list};
}

// Curve counterpart of suites(): the count comes from the array type and the array itself is
// referenced, not copied. It can't build an empty list, since C++ has no zero-length arrays, which
// is why q8z_ecc_preferences_null is written out by hand.
template <size_t N>
constexpr q8z_ecc_preferences curves(const q8z_ecc_named_curve *const (&list)[N]) {
    // Same limit as for suites: 255 entries fit the uint8_t count, and 256 would become 0.
    static_assert(N <= UINT8_MAX);
    return q8z_ecc_preferences{static_cast<uint8_t>(N), list};
}

// Curve lists.
const q8z_ecc_named_curve *const curves_20140601[] = {&q8z_ecc_curve_secp256r1, &q8z_ecc_curve_secp384r1};
// The two NIST curves of the 2014 list with x25519 put ahead of them. The array order is the order
// in which the preferences list the curves.
const q8z_ecc_named_curve *const curves_20200310[] = {&q8z_ecc_curve_x25519, &q8z_ecc_curve_secp256r1,
                                                      &q8z_ecc_curve_secp384r1};
// Adds secp521r1 to the 2014 list and leaves out x25519, so a policy with these curves doesn't
// include the curve that leads the 2020 list.
const q8z_ecc_named_curve *const curves_20201021[] = {&q8z_ecc_curve_secp256r1, &q8z_ecc_curve_secp384r1,
                                                      &q8z_ecc_curve_secp521r1};
// Union of the curves in the three lists above, used by test rows and by the TLS 1.3 row
// "20200207".
const q8z_ecc_named_curve *const curves_test_all[] = {&q8z_ecc_curve_x25519, &q8z_ecc_curve_secp256r1,
                                                      &q8z_ecc_curve_secp384r1, &q8z_ecc_curve_secp521r1};

// Short names for the suite rows in the lists below.
#define TLS13_AES128_GCM &q8z_tls13_aes_128_gcm_sha256
// Each short name carries its own &, so it expands to a pointer and goes straight into an array of
// q8z_cipher_suite pointers. Writing another & before one of them would not compile.
#define TLS13_AES256_GCM &q8z_tls13_aes_256_gcm_sha384
#define TLS13_CHACHA20 &q8z_tls13_chacha20_poly1305_sha256
// Group macros like this one expand to several array elements. An initializer of TLS13_SUITES plus
// one more suite therefore holds 4 entries, and suites() counts those, not the macro names.
#define TLS13_SUITES TLS13_AES128_GCM, TLS13_AES256_GCM, TLS13_CHACHA20
// Same three suites with AES-256 moved ahead of AES-128. default_tls13_suites is the one list that
// uses this order; the other lists with TLS 1.3 suites take TLS13_SUITES.
#define TLS13_SUITES_256_FIRST TLS13_AES256_GCM, TLS13_AES128_GCM, TLS13_CHACHA20
#define RC4_MD5 &q8z_rsa_with_rc4_128_md5
#define RC4_SHA &q8z_rsa_with_rc4_128_sha
#define DES_CBC3_SHA &q8z_rsa_with_3des_ede_cbc_sha
#define EDH_RSA_DES_CBC3_SHA &q8z_dhe_rsa_with_3des_ede_cbc_sha
// A plain _SHA ending means CBC with HMAC-SHA1, which TLS versions below 1.2 can negotiate. The
// _SHA256, _SHA384, _GCM and _CHACHA20 suites need TLS 1.2, so a policy that starts lower needs
// some _SHA suites to serve older peers.
#define AES128_SHA &q8z_rsa_with_aes_128_cbc_sha
#define AES256_SHA &q8z_rsa_with_aes_256_cbc_sha
#define AES128_SHA256 &q8z_rsa_with_aes_128_cbc_sha256
#define AES256_SHA256 &q8z_rsa_with_aes_256_cbc_sha256
// Names without a DHE or ECDHE prefix use RSA key transport, so they give no forward secrecy.
#define AES128_GCM &q8z_rsa_with_aes_128_gcm_sha256
#define AES256_GCM &q8z_rsa_with_aes_256_gcm_sha384
#define DHE_AES128_SHA &q8z_dhe_rsa_with_aes_128_cbc_sha
#define DHE_AES256_SHA &q8z_dhe_rsa_with_aes_256_cbc_sha
#define DHE_AES128_SHA256 &q8z_dhe_rsa_with_aes_128_cbc_sha256
#define DHE_AES256_SHA256 &q8z_dhe_rsa_with_aes_256_cbc_sha256
#define DHE_AES128_GCM &q8z_dhe_rsa_with_aes_128_gcm_sha256
#define DHE_AES256_GCM &q8z_dhe_rsa_with_aes_256_gcm_sha384
#define DHE_CHACHA20 &q8z_dhe_rsa_with_chacha20_poly1305_sha256
#define ECDHE_RSA_RC4_SHA &q8z_ecdhe_rsa_with_rc4_128_sha
#define ECDHE_RSA_DES_CBC3_SHA &q8z_ecdhe_rsa_with_3des_ede_cbc_sha
#define ECDHE_RSA_AES128_SHA &q8z_ecdhe_rsa_with_aes_128_cbc_sha
#define ECDHE_RSA_AES256_SHA &q8z_ecdhe_rsa_with_aes_256_cbc_sha
#define ECDHE_RSA_AES128_SHA256 &q8z_ecdhe_rsa_with_aes_128_cbc_sha256
#define ECDHE_RSA_AES256_SHA384 &q8z_ecdhe_rsa_with_aes_256_cbc_sha384
#define ECDHE_RSA_AES128_GCM &q8z_ecdhe_rsa_with_aes_128_gcm_sha256
#define ECDHE_RSA_AES256_GCM &q8z_ecdhe_rsa_with_aes_256_gcm_sha384
#define ECDHE_RSA_CHACHA20 &q8z_ecdhe_rsa_with_chacha20_poly1305_sha256
#define ECDHE_ECDSA_AES128_SHA &q8z_ecdhe_ecdsa_with_aes_128_cbc_sha
#define ECDHE_ECDSA_AES256_SHA &q8z_ecdhe_ecdsa_with_aes_256_cbc_sha
#define ECDHE_ECDSA_AES128_SHA256 &q8z_ecdhe_ecdsa_with_aes_128_cbc_sha256
#define ECDHE_ECDSA_AES256_SHA384 &q8z_ecdhe_ecdsa_with_aes_256_cbc_sha384
#define ECDHE_ECDSA_AES128_GCM &q8z_ecdhe_ecdsa_with_aes_128_gcm_sha256
#define ECDHE_ECDSA_AES256_GCM &q8z_ecdhe_ecdsa_with_aes_256_gcm_sha384
#define ECDHE_ECDSA_CHACHA20 &q8z_ecdhe_ecdsa_with_chacha20_poly1305_sha256
// The three hybrid suites join ECDHE with a post-quantum KEM. A list that contains one of them
// obliges its policy to name a KEM list with at least one KEM, or check_policy rejects the row.
#define ECDHE_KYBER &q8z_ecdhe_kyber_rsa_with_aes_256_gcm_sha384
#define ECDHE_BIKE &q8z_ecdhe_bike_rsa_with_aes_256_gcm_sha384
#define ECDHE_SIKE &q8z_ecdhe_sike_rsa_with_aes_256_gcm_sha384
#define HYBRID_SUITES ECDHE_KYBER, ECDHE_BIKE, ECDHE_SIKE

// The suites of "default" (and "20170210").
#define DEFAULT_SUITES                                                                                          \
    ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES256_GCM, ECDHE_RSA_CHACHA20, ECDHE_RSA_AES128_SHA, ECDHE_RSA_AES128_SHA256, \
        ECDHE_RSA_AES256_SHA, AES128_GCM, AES128_SHA256, AES128_SHA
// The non-hybrid suites of the RSA key-management rows.
#define OMBRIK_SUITES                                                                                           \
    ECDHE_RSA_AES256_GCM, ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES256_SHA384, ECDHE_RSA_AES256_SHA,                 \
        ECDHE_RSA_AES128_SHA256, ECDHE_RSA_DES_CBC3_SHA, DHE_AES256_SHA256, DHE_AES128_SHA256, DHE_AES256_SHA,  \
        DHE_AES128_SHA
// ECDSA and RSA certificates, AES-GCM and AES-CBC, TLS 1.0 and later.
#define TARVASSE_SUITES                                                                                          \
    ECDHE_ECDSA_AES128_GCM, ECDHE_RSA_AES128_GCM, ECDHE_ECDSA_AES128_SHA256, ECDHE_RSA_AES128_SHA256,           \
        ECDHE_ECDSA_AES128_SHA, ECDHE_RSA_AES128_SHA, ECDHE_ECDSA_AES256_GCM, ECDHE_RSA_AES256_GCM,              \
        ECDHE_ECDSA_AES256_SHA384, ECDHE_RSA_AES256_SHA384, ECDHE_RSA_AES256_SHA, ECDHE_ECDSA_AES256_SHA,         \
        AES128_GCM, AES128_SHA256, AES128_SHA, AES256_GCM, AES256_SHA256, AES256_SHA
// TARVASSE_SUITES without its six CBC-SHA1 entries, in the same order: 18 suites become 12. What
// remains needs TLS 1.2, so it is paired with a TLS 1.2 minimum.
#define TARVASSE_TLS12_SUITES                                                                                    \
    ECDHE_ECDSA_AES128_GCM, ECDHE_RSA_AES128_GCM, ECDHE_ECDSA_AES128_SHA256, ECDHE_RSA_AES128_SHA256,           \
        ECDHE_ECDSA_AES256_GCM, ECDHE_RSA_AES256_GCM, ECDHE_ECDSA_AES256_SHA384, ECDHE_RSA_AES256_SHA384,        \
        AES128_GCM, AES128_SHA256, AES256_GCM, AES256_SHA256
// The 12 ECDHE suites of TARVASSE_SUITES in their original order. The six RSA key transport suites
// at its end are dropped, which leaves forward secrecy in every entry.
#define TARVASSE_FS_SUITES                                                                                       \
    ECDHE_ECDSA_AES128_GCM, ECDHE_RSA_AES128_GCM, ECDHE_ECDSA_AES128_SHA256, ECDHE_RSA_AES128_SHA256,           \
        ECDHE_ECDSA_AES128_SHA, ECDHE_RSA_AES128_SHA, ECDHE_ECDSA_AES256_GCM, ECDHE_RSA_AES256_GCM,              \
        ECDHE_ECDSA_AES256_SHA384, ECDHE_RSA_AES256_SHA384, ECDHE_RSA_AES256_SHA, ECDHE_ECDSA_AES256_SHA
// Both reductions together: ECDHE key exchange and no CBC-SHA1, which leaves 8 of the 18 suites.
#define TARVASSE_FS_TLS12_SUITES                                                                                 \
    ECDHE_ECDSA_AES128_GCM, ECDHE_RSA_AES128_GCM, ECDHE_ECDSA_AES128_SHA256, ECDHE_RSA_AES128_SHA256,           \
        ECDHE_ECDSA_AES256_GCM, ECDHE_RSA_AES256_GCM, ECDHE_ECDSA_AES256_SHA384, ECDHE_RSA_AES256_SHA384
// Content-delivery rows (ECDSA and RSA certificates).
#define QUINTREL_2014_SUITES                                                                                     \
    ECDHE_ECDSA_AES128_GCM, ECDHE_RSA_AES128_GCM, ECDHE_ECDSA_AES128_SHA256, ECDHE_RSA_AES128_SHA256,           \
        ECDHE_ECDSA_AES128_SHA, ECDHE_RSA_AES128_SHA, ECDHE_ECDSA_AES256_GCM, ECDHE_RSA_AES256_GCM,              \
        ECDHE_ECDSA_AES256_SHA384, ECDHE_RSA_AES256_SHA384, ECDHE_ECDSA_AES256_SHA, ECDHE_RSA_AES256_SHA,         \
        AES128_GCM, AES256_GCM, AES128_SHA256, AES256_SHA, AES128_SHA
// The 17 suites of 2014 with the two ECDHE ChaCha20 suites inserted after the AES-128-GCM pair, 19
// in all. The order of the others is unchanged.
#define QUINTREL_2016_SUITES                                                                                     \
    ECDHE_ECDSA_AES128_GCM, ECDHE_RSA_AES128_GCM, ECDHE_ECDSA_CHACHA20, ECDHE_RSA_CHACHA20,                     \
        ECDHE_ECDSA_AES128_SHA256, ECDHE_RSA_AES128_SHA256, ECDHE_ECDSA_AES128_SHA, ECDHE_RSA_AES128_SHA,         \
        ECDHE_ECDSA_AES256_GCM, ECDHE_RSA_AES256_GCM, ECDHE_ECDSA_AES256_SHA384, ECDHE_RSA_AES256_SHA384,        \
        ECDHE_ECDSA_AES256_SHA, ECDHE_RSA_AES256_SHA, AES128_GCM, AES256_GCM, AES128_SHA256, AES256_SHA,          \
        AES128_SHA
// The 2016 list without its six CBC-SHA1 suites, leaving 13. Three RSA key transport suites stay
// at the end.
#define QUINTREL_2018_SUITES                                                                                     \
    ECDHE_ECDSA_AES128_GCM, ECDHE_RSA_AES128_GCM, ECDHE_ECDSA_CHACHA20, ECDHE_RSA_CHACHA20,                     \
        ECDHE_ECDSA_AES128_SHA256, ECDHE_RSA_AES128_SHA256, ECDHE_ECDSA_AES256_GCM, ECDHE_RSA_AES256_GCM,        \
        ECDHE_ECDSA_AES256_SHA384, ECDHE_RSA_AES256_SHA384, AES128_GCM, AES256_GCM, AES128_SHA256
// Narrowed to ECDHE with an AEAD cipher: no CBC and no RSA key transport, six suites in all.
#define QUINTREL_2019_SUITES                                                                                     \
    ECDHE_ECDSA_AES128_GCM, ECDHE_RSA_AES128_GCM, ECDHE_ECDSA_CHACHA20, ECDHE_RSA_CHACHA20,                     \
        ECDHE_ECDSA_AES256_GCM, ECDHE_RSA_AES256_GCM
// Placed at the end of a list, so 3DES and RC4 come after every other suite of the row they
// extend.
#define LEGACY_ADDITIONS DES_CBC3_SHA, RC4_MD5
#define QUINTREL_UPSTREAM_SUITES                                                                                 \
    ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES256_GCM, ECDHE_RSA_AES128_SHA256, ECDHE_RSA_AES256_SHA384,               \
        ECDHE_RSA_AES128_SHA, ECDHE_RSA_AES256_SHA, AES128_GCM, AES256_GCM, AES128_SHA256, AES256_SHA256,        \
        AES128_SHA, AES256_SHA, DES_CBC3_SHA
// The upstream list without its five SHA-1 suites, 3DES among them: 13 entries become 8, all of
// them needing TLS 1.2.
#define QUINTREL_UPSTREAM_TLS12_SUITES                                                                           \
    ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES256_GCM, ECDHE_RSA_AES128_SHA256, ECDHE_RSA_AES256_SHA384, AES128_GCM,   \
        AES256_GCM, AES128_SHA256, AES256_SHA256
// ECDSA and RSA certificates with AES-GCM and ChaCha20 first (the dated 2019 rows).
#define SUITES_20190120                                                                                          \
    ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES256_GCM, ECDHE_ECDSA_AES128_GCM, ECDHE_ECDSA_AES256_GCM,                 \
        ECDHE_RSA_CHACHA20, ECDHE_ECDSA_CHACHA20, ECDHE_RSA_AES128_SHA, ECDHE_ECDSA_AES128_SHA, AES128_GCM,      \
        AES128_SHA

// The null list holds one entry, the null suite, so its count is 1. Loops over it do visit a
// suite, and that suite has to pass the per-suite checks of check_policy too.
q8z_cipher_suite *const null_suites[] = {&q8z_null_cipher_suite};
// Nine suites, shared through the macro with several TLS 1.3 and hybrid lists. Editing
// DEFAULT_SUITES changes all of those lists at once.
q8z_cipher_suite *const default_suites[] = {DEFAULT_SUITES};
// The three TLS 1.3 suites go before the nine default ones, 12 entries in all. Their presence is
// what makes check_policy mark the row as supporting TLS 1.3.
q8z_cipher_suite *const default_tls13_suites[] = {TLS13_SUITES_256_FIRST, DEFAULT_SUITES};
// CBC suites with SHA-256 and SHA-384 lead here, ahead of AES-GCM, unlike in the default list. The
// list has no ChaCha20, RC4 or MD5 suite.
q8z_cipher_suite *const default_fips_suites[] = {
    ECDHE_RSA_AES128_SHA256, ECDHE_RSA_AES256_SHA384, ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES256_GCM, AES128_SHA,
    AES128_GCM, AES256_GCM, AES128_SHA256, AES256_SHA, AES256_SHA256, DES_CBC3_SHA};
// Has 3DES twice, once with ECDHE in the middle of the list and once with RSA key transport at the
// end.
q8z_cipher_suite *const suites_20150306[] = {ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES256_GCM, ECDHE_RSA_AES128_SHA,
                                             ECDHE_RSA_AES128_SHA256, ECDHE_RSA_DES_CBC3_SHA, ECDHE_RSA_AES256_SHA,
                                             AES128_GCM, AES128_SHA256, AES128_SHA, DES_CBC3_SHA};

// The 18 common suites plus 3DES in last place. The 2016 list that follows differs by that one
// entry.
q8z_cipher_suite *const tarvasse_2015_04_suites[] = {TARVASSE_SUITES, DES_CBC3_SHA};
q8z_cipher_suite *const tarvasse_2016_08_suites[] = {TARVASSE_SUITES};
q8z_cipher_suite *const tarvasse_tls12_2017_01_suites[] = {TARVASSE_TLS12_SUITES};
// ChaCha20 is appended after the 12 TLS 1.2 suites, so it comes behind even the RSA key transport
// entries.
q8z_cipher_suite *const tarvasse_tls12_ext_2018_06_suites[] = {TARVASSE_TLS12_SUITES, ECDHE_ECDSA_CHACHA20,
                                                               ECDHE_RSA_CHACHA20};
q8z_cipher_suite *const tarvasse_fs_suites[] = {TARVASSE_FS_SUITES};
q8z_cipher_suite *const tarvasse_fs_tls12_suites[] = {TARVASSE_FS_TLS12_SUITES};
// Restricted to ECDHE with AES-GCM, one suite for each pairing of ECDSA or RSA with AES-128 or
// AES-256.
q8z_cipher_suite *const tarvasse_fs_tls12_res_suites[] = {ECDHE_ECDSA_AES128_GCM, ECDHE_RSA_AES128_GCM,
                                                          ECDHE_ECDSA_AES256_GCM, ECDHE_RSA_AES256_GCM};

q8z_cipher_suite *const quintrel_upstream_suites[] = {QUINTREL_UPSTREAM_SUITES};
q8z_cipher_suite *const quintrel_upstream_tls12_suites[] = {QUINTREL_UPSTREAM_TLS12_SUITES};
q8z_cipher_suite *const quintrel_2014_suites[] = {QUINTREL_2014_SUITES};
q8z_cipher_suite *const quintrel_2016_suites[] = {QUINTREL_2016_SUITES};
q8z_cipher_suite *const quintrel_2018_suites[] = {QUINTREL_2018_SUITES};
q8z_cipher_suite *const quintrel_2019_suites[] = {QUINTREL_2019_SUITES};
// The six AEAD suites of 2019 behind the three of TLS 1.3. This is the one Quintrel list with TLS
// 1.3 suites, so its policy is built with with_tls13.
q8z_cipher_suite *const quintrel_2021_suites[] = {TLS13_SUITES, QUINTREL_2019_SUITES};
// Each legacy list is the list of the same year plus two suites at the end: 17 become 19 here, and
// 19, 13 and 6 become 21, 15 and 8 below.
q8z_cipher_suite *const quintrel_2014_legacy_suites[] = {QUINTREL_2014_SUITES, LEGACY_ADDITIONS};
q8z_cipher_suite *const quintrel_2016_legacy_suites[] = {QUINTREL_2016_SUITES, LEGACY_ADDITIONS};
q8z_cipher_suite *const quintrel_2018_legacy_suites[] = {QUINTREL_2018_SUITES, LEGACY_ADDITIONS};
q8z_cipher_suite *const quintrel_2019_legacy_suites[] = {QUINTREL_2019_SUITES, LEGACY_ADDITIONS};

q8z_cipher_suite *const ombrik_2018_10_suites[] = {OMBRIK_SUITES};
// BIKE and SIKE ahead of the ten classic suites, without Kyber. A peer that knows no hybrid suite
// can still agree on one of the classic ones.
q8z_cipher_suite *const ombrik_pq_2019_06_suites[] = {ECDHE_BIKE, ECDHE_SIKE, OMBRIK_SUITES};
// Spelled out in full, yet equal to HYBRID_SUITES followed by OMBRIK_SUITES. A change to
// OMBRIK_SUITES does not reach this list, so it has to be edited separately if the two are to stay
// equal.
q8z_cipher_suite *const ombrik_pq_2020_07_suites[] = {
    ECDHE_KYBER,          ECDHE_BIKE,           ECDHE_SIKE,           ECDHE_RSA_AES256_GCM,    ECDHE_RSA_AES128_GCM,
    ECDHE_RSA_AES256_SHA384, ECDHE_RSA_AES256_SHA, ECDHE_RSA_AES128_SHA256, ECDHE_RSA_DES_CBC3_SHA, DHE_AES256_SHA256,
    DHE_AES128_SHA256,    DHE_AES256_SHA,       DHE_AES128_SHA};
// One hybrid suite only, so a handshake that picks a hybrid suite under this list has to pick
// SIKE.
q8z_cipher_suite *const pq_sike_test_suites[] = {ECDHE_SIKE, OMBRIK_SUITES};
// 3 TLS 1.3, 3 hybrid and 10 classic suites. pq_2021_05_18_suites has the same 16 entries; the two
// policies differ in their KEM list.
q8z_cipher_suite *const pq_2020_12_suites[] = {TLS13_SUITES, HYBRID_SUITES, OMBRIK_SUITES};
// The ECDHE and DHE suites of OMBRIK_SUITES that need TLS 1.2: the CBC-SHA1 and 3DES entries are
// gone and 6 of the 10 remain.
q8z_cipher_suite *const ombrik_fips_tls12_suites[] = {ECDHE_RSA_AES256_GCM,    ECDHE_RSA_AES128_GCM,
                                                      ECDHE_RSA_AES256_SHA384, ECDHE_RSA_AES128_SHA256,
                                                      DHE_AES256_SHA256,       DHE_AES128_SHA256};
// The 2021-05 rows: TLS 1.3 first (their KEM list carries TLS 1.3 KEM groups), then the hybrid
// suites, then each row's classic suites.
q8z_cipher_suite *const pq_2021_05_17_suites[] = {TLS13_SUITES, HYBRID_SUITES, ECDHE_RSA_AES256_GCM, ECDHE_RSA_AES128_GCM,
                                                  ECDHE_RSA_AES256_SHA384, ECDHE_RSA_AES128_SHA256,
                                                  ECDHE_RSA_AES256_SHA, ECDHE_RSA_AES128_SHA};
q8z_cipher_suite *const pq_2021_05_18_suites[] = {TLS13_SUITES, HYBRID_SUITES, OMBRIK_SUITES};
// The classic part has no SHA-1 suite, so a peer below TLS 1.2 finds no classic suite here
// although the policy's minimum is TLS 1.0.
q8z_cipher_suite *const pq_2021_05_19_suites[] = {TLS13_SUITES, HYBRID_SUITES, ECDHE_RSA_AES256_GCM, ECDHE_RSA_AES128_GCM,
                                                  ECDHE_RSA_AES256_SHA384, ECDHE_RSA_AES128_SHA256};
// Ends with four RSA key transport suites, for peers that offer neither ECDHE nor a hybrid suite.
q8z_cipher_suite *const pq_2021_05_21_suites[] = {TLS13_SUITES, HYBRID_SUITES, ECDHE_RSA_AES256_GCM, ECDHE_RSA_AES128_GCM,
                                                  ECDHE_RSA_AES256_SHA384, ECDHE_RSA_AES128_SHA256, AES256_GCM,
                                                  AES128_GCM, AES256_SHA, AES128_SHA};
// Every classic suite here is ECDHE with an AEAD cipher; there is no CBC suite.
q8z_cipher_suite *const pq_2021_05_22_suites[] = {TLS13_SUITES, HYBRID_SUITES, ECDHE_RSA_AES256_GCM, ECDHE_RSA_AES128_GCM,
                                                  ECDHE_RSA_CHACHA20};
q8z_cipher_suite *const pq_2021_05_23_suites[] = {TLS13_SUITES, HYBRID_SUITES, DEFAULT_SUITES};
// Has ECDSA suites next to the RSA ones, so a server can use either kind of certificate with the
// classic part.
q8z_cipher_suite *const pq_2021_05_24_suites[] = {TLS13_SUITES, HYBRID_SUITES, ECDHE_ECDSA_AES256_GCM, ECDHE_RSA_AES256_GCM,
                                                  ECDHE_ECDSA_AES128_GCM, ECDHE_RSA_AES128_GCM};
// The entries of the 05-18 list plus two RSA key transport suites with AES-GCM, 18 in all.
q8z_cipher_suite *const pq_2021_05_25_suites[] = {TLS13_SUITES, HYBRID_SUITES, OMBRIK_SUITES, AES256_GCM, AES128_GCM};
q8z_cipher_suite *const pq_2021_05_26_suites[] = {TLS13_SUITES, HYBRID_SUITES, ECDHE_ECDSA_AES256_GCM, ECDHE_RSA_AES256_GCM,
                                                  ECDHE_ECDSA_CHACHA20, ECDHE_RSA_CHACHA20, ECDHE_ECDSA_AES128_GCM,
                                                  ECDHE_RSA_AES128_GCM};

// Ten suites, none with GCM or a SHA-2 MAC, so all of them work below TLS 1.2. That fits the SSLv3
// minimum of the policy that uses the list.
q8z_cipher_suite *const suites_20140601[] = {ECDHE_RSA_AES128_SHA, ECDHE_RSA_AES256_SHA, AES128_SHA,
                                             AES256_SHA, DHE_AES128_SHA, DHE_AES256_SHA, DES_CBC3_SHA,
                                             EDH_RSA_DES_CBC3_SHA, RC4_SHA, RC4_MD5};
// The 2014-06 list without RC4_MD5. RC4 with SHA-1 stays in last place.
q8z_cipher_suite *const suites_20141001[] = {ECDHE_RSA_AES128_SHA, ECDHE_RSA_AES256_SHA, AES128_SHA,
                                             AES256_SHA, DHE_AES128_SHA, DHE_AES256_SHA, DES_CBC3_SHA,
                                             EDH_RSA_DES_CBC3_SHA, RC4_SHA};
// Drops the remaining RC4 suite, so the list of eight has AES and 3DES only.
q8z_cipher_suite *const suites_20150202[] = {ECDHE_RSA_AES128_SHA, ECDHE_RSA_AES256_SHA, AES128_SHA,
                                             AES256_SHA, DHE_AES128_SHA, DHE_AES256_SHA, DES_CBC3_SHA,
                                             EDH_RSA_DES_CBC3_SHA};
// First of the dated lists above to bring in AES-GCM. The DHE variant of 3DES is gone, while RSA
// with 3DES remains last.
q8z_cipher_suite *const suites_20150214[] = {ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES128_SHA, ECDHE_RSA_AES256_SHA,
                                             AES128_GCM, AES128_SHA, AES256_SHA, DHE_AES128_GCM,
                                             DHE_AES128_SHA, DHE_AES256_SHA, DES_CBC3_SHA};
q8z_cipher_suite *const suites_20160411[] = {ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES256_GCM, ECDHE_RSA_AES128_SHA,
                                             ECDHE_RSA_AES128_SHA256, ECDHE_RSA_AES256_SHA, AES128_GCM,
                                             AES128_SHA256, AES128_SHA, DES_CBC3_SHA};
// The 20160411 list with ECDHE ChaCha20 inserted behind the two GCM suites: 9 entries become 10.
q8z_cipher_suite *const suites_20160804[] = {ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES256_GCM, ECDHE_RSA_CHACHA20,
                                             ECDHE_RSA_AES128_SHA, ECDHE_RSA_AES128_SHA256, ECDHE_RSA_AES256_SHA,
                                             AES128_GCM, AES128_SHA256, AES128_SHA, DES_CBC3_SHA};
// Without 3DES the list equals DEFAULT_SUITES entry by entry. "20160824" and "default" therefore
// offer the same suites through two separate policy objects.
q8z_cipher_suite *const suites_20160824[] = {ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES256_GCM, ECDHE_RSA_CHACHA20,
                                             ECDHE_RSA_AES128_SHA, ECDHE_RSA_AES128_SHA256, ECDHE_RSA_AES256_SHA,
                                             AES128_GCM, AES128_SHA256, AES128_SHA};
q8z_cipher_suite *const suites_20170328[] = {ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES256_GCM, ECDHE_RSA_AES128_SHA,
                                             ECDHE_RSA_AES128_SHA256, ECDHE_RSA_AES256_SHA, ECDHE_RSA_AES256_SHA384,
                                             DHE_AES128_GCM, DHE_AES128_SHA, DHE_AES128_SHA256, DHE_AES256_SHA,
                                             AES128_GCM, AES128_SHA256, AES128_SHA, DES_CBC3_SHA};
// The GCM entries of 20170328 in their original order, 4 of 14.
q8z_cipher_suite *const suites_20170328_gcm[] = {ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES256_GCM, DHE_AES128_GCM,
                                                 AES128_GCM};
// The longest list here with 22 suites. It goes from ECDHE over DHE to RSA key transport and ends
// with 3DES.
q8z_cipher_suite *const suites_20190214[] = {
    ECDHE_ECDSA_AES128_GCM, ECDHE_RSA_AES128_GCM, ECDHE_ECDSA_AES256_GCM, ECDHE_RSA_AES256_GCM,
    ECDHE_ECDSA_AES128_SHA256, ECDHE_RSA_AES128_SHA256, ECDHE_ECDSA_AES128_SHA, ECDHE_RSA_AES128_SHA,
    ECDHE_ECDSA_AES256_SHA384, ECDHE_RSA_AES256_SHA384, ECDHE_ECDSA_AES256_SHA, ECDHE_RSA_AES256_SHA,
    DHE_AES128_GCM, DHE_AES128_SHA256, DHE_AES128_SHA, AES128_GCM, AES128_SHA256, AES128_SHA,
    AES256_GCM, AES256_SHA256, AES256_SHA, DES_CBC3_SHA};
// The seven GCM entries of 20190214 in the same order, covering ECDHE, DHE and RSA key transport.
q8z_cipher_suite *const suites_20190214_gcm[] = {ECDHE_ECDSA_AES128_GCM, ECDHE_RSA_AES128_GCM,
                                                 ECDHE_ECDSA_AES256_GCM, ECDHE_RSA_AES256_GCM,
                                                 DHE_AES128_GCM, AES128_GCM, AES256_GCM};
// The four GCM suites of default_fips_suites, which is the list behind "20170405".
q8z_cipher_suite *const suites_20170405_gcm[] = {ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES256_GCM, AES128_GCM, AES256_GCM};
q8z_cipher_suite *const suites_20170718[] = {ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES256_GCM, ECDHE_RSA_AES128_SHA256,
                                             ECDHE_RSA_AES128_SHA, ECDHE_RSA_AES256_SHA, AES128_GCM,
                                             AES128_SHA256, AES128_SHA};
q8z_cipher_suite *const suites_20170718_gcm[] = {ECDHE_RSA_AES128_GCM, ECDHE_RSA_AES256_GCM, AES128_GCM};
q8z_cipher_suite *const suites_20190120[] = {SUITES_20190120};
q8z_cipher_suite *const suites_20190121[] = {SUITES_20190120, DES_CBC3_SHA};
// The DHE suites come after the RSA key transport suites of the shared part, and 3DES stays last.
q8z_cipher_suite *const suites_20190122[] = {SUITES_20190120, DHE_AES128_GCM, DHE_CHACHA20, DES_CBC3_SHA};
q8z_cipher_suite *const suites_20190801[] = {TLS13_SUITES, SUITES_20190120};
// Same 12 suites as default_tls13_suites, but with TLS 1.3 AES-128 ahead of AES-256. The order is
// the whole difference.
q8z_cipher_suite *const suites_20190802[] = {TLS13_SUITES, DEFAULT_SUITES};
// Behind TLS 1.3 stand ten ECDHE suites, all of which need TLS 1.2. Neither CBC-SHA1 nor RSA key
// transport is left.
q8z_cipher_suite *const suites_20201021[] = {TLS13_SUITES, ECDHE_ECDSA_AES128_GCM, ECDHE_RSA_AES128_GCM,
                                             ECDHE_ECDSA_AES256_GCM, ECDHE_RSA_AES256_GCM, ECDHE_ECDSA_CHACHA20,
                                             ECDHE_RSA_CHACHA20, ECDHE_ECDSA_AES128_SHA256, ECDHE_RSA_AES128_SHA256,
                                             ECDHE_ECDSA_AES256_SHA384, ECDHE_RSA_AES256_SHA384};

// Suite lists.
const q8z_cipher_preferences cp_null = suites(null_suites);
// suites() is constexpr and the arrays have static storage, so these constants are initialized
// before any dynamic initialization runs. The policies and the selection table, which hold their
// addresses, depend on no order of start-up code.
const q8z_cipher_preferences cp_default = suites(default_suites);
const q8z_cipher_preferences cp_default_tls13 = suites(default_tls13_suites);
const q8z_cipher_preferences cp_default_fips = suites(default_fips_suites);
const q8z_cipher_preferences cp_20150306 = suites(suites_20150306);
const q8z_cipher_preferences cp_tarvasse_2015_04 = suites(tarvasse_2015_04_suites);
// Shared by the policies with a TLS 1.0 and a TLS 1.1 minimum. A change to the list changes both.
const q8z_cipher_preferences cp_tarvasse_2016_08 = suites(tarvasse_2016_08_suites);
const q8z_cipher_preferences cp_tarvasse_tls12_2017_01 = suites(tarvasse_tls12_2017_01_suites);
const q8z_cipher_preferences cp_tarvasse_tls12_ext_2018_06 = suites(tarvasse_tls12_ext_2018_06_suites);
// Serves the forward secrecy rows with TLS 1.0 and TLS 1.1 minimums; the TLS 1.2 rows have
// narrower lists of their own.
const q8z_cipher_preferences cp_tarvasse_fs = suites(tarvasse_fs_suites);
const q8z_cipher_preferences cp_tarvasse_fs_tls12 = suites(tarvasse_fs_tls12_suites);
const q8z_cipher_preferences cp_tarvasse_fs_tls12_res = suites(tarvasse_fs_tls12_res_suites);
// Three policies point here and differ only in their minimum version: SSLv3, TLS 1.0 and TLS 1.1.
const q8z_cipher_preferences cp_quintrel_upstream = suites(quintrel_upstream_suites);
const q8z_cipher_preferences cp_quintrel_upstream_tls12 = suites(quintrel_upstream_tls12_suites);
const q8z_cipher_preferences cp_quintrel_2014 = suites(quintrel_2014_suites);
const q8z_cipher_preferences cp_quintrel_2016 = suites(quintrel_2016_suites);
const q8z_cipher_preferences cp_quintrel_2018 = suites(quintrel_2018_suites);
const q8z_cipher_preferences cp_quintrel_2019 = suites(quintrel_2019_suites);
const q8z_cipher_preferences cp_quintrel_2021 = suites(quintrel_2021_suites);
const q8z_cipher_preferences cp_quintrel_2014_legacy = suites(quintrel_2014_legacy_suites);
const q8z_cipher_preferences cp_quintrel_2016_legacy = suites(quintrel_2016_legacy_suites);
const q8z_cipher_preferences cp_quintrel_2018_legacy = suites(quintrel_2018_legacy_suites);
const q8z_cipher_preferences cp_quintrel_2019_legacy = suites(quintrel_2019_legacy_suites);
const q8z_cipher_preferences cp_ombrik_2018_10 = suites(ombrik_2018_10_suites);
// Used by the 2019-06 and 2020-02 policies, which differ only in the KEM list they put beside it.
const q8z_cipher_preferences cp_ombrik_pq_2019_06 = suites(ombrik_pq_2019_06_suites);
// Used by the 2020-07 policy and by the 2021-05-20 one, which gives it another KEM list and other
// curves.
const q8z_cipher_preferences cp_ombrik_pq_2020_07 = suites(ombrik_pq_2020_07_suites);
const q8z_cipher_preferences cp_pq_sike_test = suites(pq_sike_test_suites);
const q8z_cipher_preferences cp_pq_2020_12 = suites(pq_2020_12_suites);
const q8z_cipher_preferences cp_ombrik_fips_tls12 = suites(ombrik_fips_tls12_suites);
const q8z_cipher_preferences cp_pq_2021_05_17 = suites(pq_2021_05_17_suites);
const q8z_cipher_preferences cp_pq_2021_05_18 = suites(pq_2021_05_18_suites);
const q8z_cipher_preferences cp_pq_2021_05_19 = suites(pq_2021_05_19_suites);
const q8z_cipher_preferences cp_pq_2021_05_21 = suites(pq_2021_05_21_suites);
const q8z_cipher_preferences cp_pq_2021_05_22 = suites(pq_2021_05_22_suites);
const q8z_cipher_preferences cp_pq_2021_05_23 = suites(pq_2021_05_23_suites);
const q8z_cipher_preferences cp_pq_2021_05_24 = suites(pq_2021_05_24_suites);
const q8z_cipher_preferences cp_pq_2021_05_25 = suites(pq_2021_05_25_suites);
const q8z_cipher_preferences cp_pq_2021_05_26 = suites(pq_2021_05_26_suites);
const q8z_cipher_preferences cp_20140601 = suites(suites_20140601);
const q8z_cipher_preferences cp_20141001 = suites(suites_20141001);
const q8z_cipher_preferences cp_20150202 = suites(suites_20150202);
const q8z_cipher_preferences cp_20150214 = suites(suites_20150214);
const q8z_cipher_preferences cp_20160411 = suites(suites_20160411);
const q8z_cipher_preferences cp_20160804 = suites(suites_20160804);
const q8z_cipher_preferences cp_20160824 = suites(suites_20160824);
const q8z_cipher_preferences cp_20170328 = suites(suites_20170328);
const q8z_cipher_preferences cp_20170328_gcm = suites(suites_20170328_gcm);
const q8z_cipher_preferences cp_20190214 = suites(suites_20190214);
const q8z_cipher_preferences cp_20190214_gcm = suites(suites_20190214_gcm);
const q8z_cipher_preferences cp_20170405_gcm = suites(suites_20170405_gcm);
const q8z_cipher_preferences cp_20170718 = suites(suites_20170718);
const q8z_cipher_preferences cp_20170718_gcm = suites(suites_20170718_gcm);
const q8z_cipher_preferences cp_20190120 = suites(suites_20190120);
const q8z_cipher_preferences cp_20190121 = suites(suites_20190121);
const q8z_cipher_preferences cp_20190122 = suites(suites_20190122);
const q8z_cipher_preferences cp_20190801 = suites(suites_20190801);
const q8z_cipher_preferences cp_20190802 = suites(suites_20190802);
const q8z_cipher_preferences cp_20201021 = suites(suites_20201021);

// These names include the &, like the suite names, and stand for the address of a preference
// table. A policy row can use them bare.
#define SIG_20140601 &q8z_signature_preferences_20140601
#define SIG_20200207 &q8z_signature_preferences_20200207
#define SIG_20201021 &q8z_signature_preferences_20201021
// Separate list of signature schemes for certificates. One policy names it,
// security_policy_20201110; the others have nullptr in that place.
#define CERT_SIG_20201110 &q8z_certificate_signature_preferences_20201110
#define ECC_20140601 &q8z_ecc_preferences_20140601
#define ECC_20200310 &q8z_ecc_preferences_20200310
#define ECC_20201021 &q8z_ecc_preferences_20201021
#define ECC_TEST_ALL &q8z_ecc_preferences_test_all
// A policy without KEMs still points at a table, because check_policy rejects a null pointer. To
// pass, that table must have a count of 0 and a null list of KEMs.
#define KEM_NULL &q8z_kem_preferences_null

// A classic row: suites, lowest version, signature schemes and curves of the 2014 lists.
constexpr q8z_security_policy classic(uint8_t minimum, const q8z_cipher_preferences *cipher_preferences) {
    // The initializer is positional: minimum version, suites, KEMs, signatures, certificate
    // signatures, curves. With KEM_NULL a hybrid suite must not appear in the list given here,
    // since q8z_validate_kem_preferences would fail the start-up check.
    return {minimum, cipher_preferences, KEM_NULL, SIG_20140601, nullptr, ECC_20140601};
}

// A row that may negotiate TLS 1.3 (RSA-PSS schemes, x25519 first).
constexpr q8z_security_policy with_tls13(uint8_t minimum, const q8z_cipher_preferences *cipher_preferences) {
    // Choosing this helper does not itself turn TLS 1.3 on. The supports_tls13 flag comes from the
    // suites in the list, while the helper supplies matching signature schemes and curves.
    return {minimum, cipher_preferences, KEM_NULL, SIG_20200207, nullptr, ECC_20200310};
}

}  // namespace

extern "C" {

// The ECC_ macros above already use the addresses of these tables. That needs a declaration before
// the use but not the definition, so the definitions can stand here.
const q8z_ecc_preferences q8z_ecc_preferences_20140601 = curves(curves_20140601);
const q8z_ecc_preferences q8z_ecc_preferences_20200310 = curves(curves_20200310);
const q8z_ecc_preferences q8z_ecc_preferences_20201021 = curves(curves_20201021);
const q8z_ecc_preferences q8z_ecc_preferences_test_all = curves(curves_test_all);
// Count 0 with a null pointer, so loops never touch the pointer. check_policy accepts an empty
// curve list for security_policy_null and for no other policy.
const q8z_ecc_preferences q8z_ecc_preferences_null = {0, nullptr};

// The fully given rows.
const q8z_security_policy security_policy_20170210 = classic(Q8Z_TLS10, &cp_default);
// Written out because neither helper sets a certificate signature list. As that pointer is not
// null, check_policy also runs the RSA-PSS count over it.
const q8z_security_policy security_policy_20201110 = {Q8Z_TLS10,    &cp_default_tls13, KEM_NULL,
                                                      SIG_20200207, CERT_SIG_20201110, ECC_20200310};
// Selected by two names, "default_fips" and "20170405".
const q8z_security_policy security_policy_20170405 = classic(Q8Z_TLS10, &cp_default_fips);
const q8z_security_policy security_policy_20150306 = classic(Q8Z_TLS10, &cp_20150306);
// Its address is what exempts it from the curve rule in check_policy. A copy of this policy under
// another name would fail that check.
const q8z_security_policy security_policy_null = {Q8Z_TLS10, &cp_null, KEM_NULL, &q8z_signature_preferences_null,
                                                  nullptr, &q8z_ecc_preferences_null};

}  // extern "C"

namespace {

// Hybrid suites with a KEM list to match. KEM_NULL here would make q8z_security_policies_init
// fail, because the suites set the KEM extension flag.
const q8z_security_policy policy_ombrik_pq_2020_07 = {Q8Z_TLS10,    &cp_ombrik_pq_2020_07,
                                                      &q8z_kem_preferences_pq_tls_1_0_2020_07,
                                                      SIG_20140601, nullptr, ECC_20140601};
// Takes the suites of the 2020-07 row, which contain none for TLS 1.3, so the row does not count
// as supporting TLS 1.3 despite the KEM list it shares with the other 2021-05 rows.
const q8z_security_policy policy_pq_2021_05_20 = {Q8Z_TLS10,    &cp_ombrik_pq_2020_07,
                                                  &q8z_kem_preferences_pq_tls_1_0_2021_05,
                                                  SIG_20140601, nullptr, ECC_20200310};
// Minimum of SSLv3, the 2020-07 KEM list and all four curves, so the version and curve limits shut
// out as little as the lists here allow.
const q8z_security_policy policy_test_all = {Q8Z_SSLv3,    &q8z_all_cipher_suites_list,
                                             &q8z_kem_preferences_pq_tls_1_0_2020_07,
                                             SIG_20201021, nullptr, ECC_TEST_ALL};

// The rows filled in the style of the given ones.
const q8z_security_policy policy_tarvasse_tls10_2015_04 = classic(Q8Z_TLS10, &cp_tarvasse_2015_04);
// Two rows of the table point to this policy, "Tarvasse-TLS-1-0-2015-05" and "Tarvasse-2016-08".
const q8z_security_policy policy_tarvasse_2016_08 = classic(Q8Z_TLS10, &cp_tarvasse_2016_08);
// Same suites as the row above with the floor raised to TLS 1.1. A TLS 1.0 connection fails the
// version test although its suite may be on the list.
const q8z_security_policy policy_tarvasse_tls11_2017_01 = classic(Q8Z_TLS11, &cp_tarvasse_2016_08);
const q8z_security_policy policy_tarvasse_tls12_2017_01 = classic(Q8Z_TLS12, &cp_tarvasse_tls12_2017_01);
const q8z_security_policy policy_tarvasse_tls12_ext_2018_06 = classic(Q8Z_TLS12, &cp_tarvasse_tls12_ext_2018_06);
const q8z_security_policy policy_tarvasse_fs_2018_06 = classic(Q8Z_TLS10, &cp_tarvasse_fs);
const q8z_security_policy policy_tarvasse_fs_tls12_2019_08 = classic(Q8Z_TLS12, &cp_tarvasse_fs_tls12);
// Uses the list that still has CBC-SHA1 suites. The TLS 1.2 list would leave a TLS 1.1 peer
// without a suite to agree on.
const q8z_security_policy policy_tarvasse_fs_tls11_2019_08 = classic(Q8Z_TLS11, &cp_tarvasse_fs);
const q8z_security_policy policy_tarvasse_fs_tls12_res_2019_08 = classic(Q8Z_TLS12, &cp_tarvasse_fs_tls12_res);

const q8z_security_policy policy_quintrel_upstream = classic(Q8Z_SSLv3, &cp_quintrel_upstream);
const q8z_security_policy policy_quintrel_upstream_tls10 = classic(Q8Z_TLS10, &cp_quintrel_upstream);
const q8z_security_policy policy_quintrel_upstream_tls11 = classic(Q8Z_TLS11, &cp_quintrel_upstream);
const q8z_security_policy policy_quintrel_upstream_tls12 = classic(Q8Z_TLS12, &cp_quintrel_upstream_tls12);
// Shares its suites with the TLS 1.0 row of 2014; only the minimum version differs.
const q8z_security_policy policy_quintrel_ssl_v_3 = classic(Q8Z_SSLv3, &cp_quintrel_2014);
const q8z_security_policy policy_quintrel_tls10_2014 = classic(Q8Z_TLS10, &cp_quintrel_2014);
const q8z_security_policy policy_quintrel_tls10_2016 = classic(Q8Z_TLS10, &cp_quintrel_2016);
const q8z_security_policy policy_quintrel_tls11_2016 = classic(Q8Z_TLS11, &cp_quintrel_2016);
const q8z_security_policy policy_quintrel_tls12_2018 = classic(Q8Z_TLS12, &cp_quintrel_2018);
const q8z_security_policy policy_quintrel_tls12_2019 = classic(Q8Z_TLS12, &cp_quintrel_2019);
// The suites begin with TLS 1.3, hence the newer signature schemes and x25519. The minimum stays
// at TLS 1.2 for peers without TLS 1.3.
const q8z_security_policy policy_quintrel_tls12_2021 = with_tls13(Q8Z_TLS12, &cp_quintrel_2021);
const q8z_security_policy policy_quintrel_ssl_v_3_legacy = classic(Q8Z_SSLv3, &cp_quintrel_2014_legacy);
const q8z_security_policy policy_quintrel_tls10_2014_legacy = classic(Q8Z_TLS10, &cp_quintrel_2014_legacy);
const q8z_security_policy policy_quintrel_tls10_2016_legacy = classic(Q8Z_TLS10, &cp_quintrel_2016_legacy);
const q8z_security_policy policy_quintrel_tls11_2016_legacy = classic(Q8Z_TLS11, &cp_quintrel_2016_legacy);
const q8z_security_policy policy_quintrel_tls12_2018_legacy = classic(Q8Z_TLS12, &cp_quintrel_2018_legacy);
const q8z_security_policy policy_quintrel_tls12_2019_legacy = classic(Q8Z_TLS12, &cp_quintrel_2019_legacy);

const q8z_security_policy policy_ombrik_tls10_2018_10 = classic(Q8Z_TLS10, &cp_ombrik_2018_10);
// Hybrid suites with the signature schemes and curves of the 2014 lists. No helper covers this
// mix, so the rows with older KEM lists are written out.
const q8z_security_policy policy_ombrik_pq_2019_06 = {Q8Z_TLS10,    &cp_ombrik_pq_2019_06,
                                                      &q8z_kem_preferences_pq_tls_1_0_2019_06,
                                                      SIG_20140601, nullptr, ECC_20140601};
// Repeats the 2019-06 row with a newer KEM list; suites, signatures and curves are the same.
const q8z_security_policy policy_ombrik_pq_2020_02 = {Q8Z_TLS10,    &cp_ombrik_pq_2019_06,
                                                      &q8z_kem_preferences_pq_tls_1_0_2020_02,
                                                      SIG_20140601, nullptr, ECC_20140601};
// This and the next row share the SIKE-only hybrid list and differ in their KEM list.
const q8z_security_policy policy_pq_sike_test_2019_11 = {Q8Z_TLS10,    &cp_pq_sike_test,
                                                         &q8z_kem_preferences_pq_sike_test_tls_1_0_2019_11,
                                                         SIG_20140601, nullptr, ECC_20140601};
const q8z_security_policy policy_pq_sike_test_2020_02 = {Q8Z_TLS10,    &cp_pq_sike_test,
                                                         &q8z_kem_preferences_pq_sike_test_tls_1_0_2020_02,
                                                         SIG_20140601, nullptr, ECC_20140601};
// TLS 1.3, hybrid and classic suites in one policy, so check_policy sets all three flags of its
// row.
const q8z_security_policy policy_pq_2020_12 = {Q8Z_TLS10,    &cp_pq_2020_12, &q8z_kem_preferences_pq_tls_1_0_2020_12,
                                               SIG_20200207, nullptr,        ECC_20200310};
// The KEM list is fixed here, so each suite list passed in has to contain a hybrid suite; KEMs
// without one are rejected at start-up. The minimum is a parameter because the 05-17 and 05-21
// rows begin at TLS 1.1 and the others at TLS 1.0.
constexpr q8z_security_policy pq_2021_05(uint8_t minimum, const q8z_cipher_preferences *cipher_preferences) {
    return {minimum, cipher_preferences, &q8z_kem_preferences_pq_tls_1_0_2021_05, SIG_20200207, nullptr, ECC_20200310};
}
const q8z_security_policy policy_pq_2021_05_17 = pq_2021_05(Q8Z_TLS11, &cp_pq_2021_05_17);
const q8z_security_policy policy_pq_2021_05_18 = pq_2021_05(Q8Z_TLS10, &cp_pq_2021_05_18);
const q8z_security_policy policy_pq_2021_05_19 = pq_2021_05(Q8Z_TLS10, &cp_pq_2021_05_19);
const q8z_security_policy policy_pq_2021_05_21 = pq_2021_05(Q8Z_TLS11, &cp_pq_2021_05_21);
const q8z_security_policy policy_pq_2021_05_22 = pq_2021_05(Q8Z_TLS10, &cp_pq_2021_05_22);
const q8z_security_policy policy_pq_2021_05_23 = pq_2021_05(Q8Z_TLS10, &cp_pq_2021_05_23);
const q8z_security_policy policy_pq_2021_05_24 = pq_2021_05(Q8Z_TLS10, &cp_pq_2021_05_24);
const q8z_security_policy policy_pq_2021_05_25 = pq_2021_05(Q8Z_TLS10, &cp_pq_2021_05_25);
const q8z_security_policy policy_pq_2021_05_26 = pq_2021_05(Q8Z_TLS10, &cp_pq_2021_05_26);
// No hybrid suites in this Ombrik row, so the classic helper with its empty KEM list fits.
const q8z_security_policy policy_ombrik_fips_tls12_2018_10 = classic(Q8Z_TLS12, &cp_ombrik_fips_tls12);

// The one classic policy among the dated rows that admits SSLv3. The later classic ones start at
// TLS 1.0.
const q8z_security_policy policy_20140601 = classic(Q8Z_SSLv3, &cp_20140601);
const q8z_security_policy policy_20141001 = classic(Q8Z_TLS10, &cp_20141001);
const q8z_security_policy policy_20150202 = classic(Q8Z_TLS10, &cp_20150202);
const q8z_security_policy policy_20150214 = classic(Q8Z_TLS10, &cp_20150214);
const q8z_security_policy policy_20160411 = classic(Q8Z_TLS10, &cp_20160411);
const q8z_security_policy policy_20160804 = classic(Q8Z_TLS10, &cp_20160804);
const q8z_security_policy policy_20160824 = classic(Q8Z_TLS10, &cp_20160824);
const q8z_security_policy policy_20170328 = classic(Q8Z_TLS10, &cp_20170328);
const q8z_security_policy policy_20170328_gcm = classic(Q8Z_TLS10, &cp_20170328_gcm);
const q8z_security_policy policy_20190214 = classic(Q8Z_TLS10, &cp_20190214);
const q8z_security_policy policy_20190214_gcm = classic(Q8Z_TLS10, &cp_20190214_gcm);
const q8z_security_policy policy_20170405_gcm = classic(Q8Z_TLS10, &cp_20170405_gcm);
const q8z_security_policy policy_20170718 = classic(Q8Z_TLS10, &cp_20170718);
const q8z_security_policy policy_20170718_gcm = classic(Q8Z_TLS10, &cp_20170718_gcm);
// Older signature schemes with the x25519 curve list, a pairing that neither classic() nor
// with_tls13() gives. The two rows below do the same.
const q8z_security_policy policy_20190120 = {Q8Z_TLS10, &cp_20190120, KEM_NULL, SIG_20140601, nullptr, ECC_20200310};
const q8z_security_policy policy_20190121 = {Q8Z_TLS10, &cp_20190121, KEM_NULL, SIG_20140601, nullptr, ECC_20200310};
const q8z_security_policy policy_20190122 = {Q8Z_TLS10, &cp_20190122, KEM_NULL, SIG_20140601, nullptr, ECC_20200310};
const q8z_security_policy policy_20190801 = with_tls13(Q8Z_TLS10, &cp_20190801);
const q8z_security_policy policy_20190802 = with_tls13(Q8Z_TLS10, &cp_20190802);
// Reached by two names, "20200207" and "test_all_tls13". An edit made for the test name also
// changes the dated policy.
const q8z_security_policy policy_20200207 = {Q8Z_SSLv3,    &q8z_all_tls13_cipher_suites, KEM_NULL,
                                             SIG_20200207, nullptr, ECC_TEST_ALL};
// Takes the 2020-10 curves, so secp521r1 is included and x25519 is not, unlike in the rows built
// with with_tls13.
const q8z_security_policy policy_20201021 = {Q8Z_TLS10, &cp_20201021, KEM_NULL, SIG_20201021, nullptr, ECC_20201021};
const q8z_security_policy policy_test_all_fips = {Q8Z_TLS10,    &q8z_all_fips_cipher_suites, KEM_NULL,
                                                  SIG_20201021, nullptr, ECC_20201021};
const q8z_security_policy policy_test_all_ecdsa = {Q8Z_TLS10,    &q8z_all_ecdsa_cipher_suites, KEM_NULL,
                                                   SIG_20201021, nullptr, ECC_TEST_ALL};
const q8z_security_policy policy_test_all_rsa_kex = {Q8Z_TLS10,    &q8z_all_rsa_kex_cipher_suites, KEM_NULL,
                                                     SIG_20201021, nullptr, ECC_TEST_ALL};
const q8z_security_policy policy_test_ecdsa_priority = {Q8Z_SSLv3,    &q8z_ecdsa_priority_cipher_suites, KEM_NULL,
                                                        SIG_20201021, nullptr, ECC_TEST_ALL};
// Names a KEM list, so its suite list must contain at least one hybrid suite for the start-up
// check to pass.
const q8z_security_policy policy_test_all_tls12 = {Q8Z_SSLv3,    &q8z_all_tls12_cipher_suites,
                                                   &q8z_kem_preferences_pq_tls_1_0_2020_07,
                                                   SIG_20201021, nullptr, ECC_TEST_ALL};

bool suite_is_tls13(const q8z_cipher_suite *suite) { return suite->minimum_required_tls_version >= Q8Z_TLS13; }

// TLS 1.3 suites have the code points 0x1301 to 0x1305. For example {0x13, 0x02} gives true, while
// {0x13, 0x06} and {0xC0, 0x2F} give false.
bool is_tls13_iana(const uint8_t iana[2]) { return iana[0] == 0x13 && iana[1] >= 1 && iana[1] <= 5; }

// The policy's suites in a form a test or an unlisted policy can be examined with.
template <class Pred>
bool any_suite(const q8z_security_policy *policy, Pred pred) {
    // A policy outside the table has not been through check_policy, so its list may be null. It
    // then counts as having no suites.
    if (policy->cipher_preferences == nullptr) {
        return false;
    }
    // The uint8_t index is enough because count has the same type: with a count of 255 the loop
    // ends when i reaches 255, before it could wrap.
    for (uint8_t i = 0; i < policy->cipher_preferences->count; ++i) {
        if (pred(policy->cipher_preferences->suites[i])) {
            return true;
        }
    }
    return false;
}

// Finds the row by the address of the policy, not by its contents, so a copy of a listed policy is
// treated as unlisted. When several names share a policy the first row is returned, for instance
// "default" for the policy of "20170210". That is fine because check_policy derives the same flags
// for each of them.
const q8z_security_policy_selection *selection_of(const q8z_security_policy *policy) {
    // Ends at the row with a null version. The table has no separate length, so without that last
    // row the loop would run past its end.
    for (const q8z_security_policy_selection *row = security_policy_selection; row->version != nullptr; ++row) {
        if (row->security_policy == policy) {
            return row;
        }
    }
    return nullptr;
}

// Checks one row and fills its three flags from the suites. The flags are only ever raised,
// starting from the zeros in the table, so a second run gives the same result. A failure part way
// returns at once and may leave some flags set.
int check_policy(q8z_security_policy_selection *row) {
    const q8z_security_policy *policy = row->security_policy;
    Q8Z_ENSURE_REF(policy);
    Q8Z_ENSURE_REF(policy->cipher_preferences);
    Q8Z_ENSURE_REF(policy->kem_preferences);
    Q8Z_ENSURE_REF(policy->ecc_preferences);
    // Runs before the count test below because an empty list passes it; the two checks cover
    // different mistakes.
    Q8Z_GUARD(q8z_check_ecc_preferences_curves_list(policy->ecc_preferences));
    // A null pointer is legal here and means the policy has no separate list for certificates,
    // which holds for nearly all rows.
    if (policy->certificate_signature_preferences != nullptr) {
        Q8Z_GUARD(q8z_validate_certificate_signature_preferences(policy->certificate_signature_preferences));
    }
    // Every real policy must offer at least one curve, even when none of its suites uses ECDHE.
    // The null policy is recognized by address.
    if (policy != &security_policy_null) {
        Q8Z_ENSURE(policy->ecc_preferences->count > 0, Q8Z_ERR_INVALID_SECURITY_POLICY);
    }
    for (uint8_t i = 0; i < policy->cipher_preferences->count; ++i) {
        const q8z_cipher_suite *suite = policy->cipher_preferences->suites[i];
        Q8Z_ENSURE_REF(suite);
        // One TLS 1.3 suite is enough to raise the flag, wherever it stands in the list.
        if (suite_is_tls13(suite)) {
            row->supports_tls13 = 1;
        }
        // Code point and minimum version must agree in both directions. A suite with 0x1301 marked
        // as TLS 1.2 fails, and so does one with 0xC02F marked as TLS 1.3.
        Q8Z_ENSURE(is_tls13_iana(suite->iana_value) == suite_is_tls13(suite), Q8Z_ERR_INVALID_SECURITY_POLICY);
        if (q8z_cipher_suite_requires_ecc_extension(suite)) {
            row->ecc_extension_required = 1;
        }
        if (q8z_cipher_suite_requires_pq_extension(suite)) {
            row->pq_kem_extension_required = 1;
        }
    }
    // Has to come after the loop, since the KEM flag is not final until the last suite has been
    // seen. Called earlier, it would judge a list whose hybrid suites come late as if it had none.
    Q8Z_GUARD(q8z_validate_kem_preferences(policy->kem_preferences, row->pq_kem_extension_required));
    return 0;
}

// Walks the table and hands out the policy of the first matching name. When no name matches, the
// caller's pointer is left untouched and the call fails with Q8Z_ERR_INVALID_SECURITY_POLICY.
int find_policy(const char *version, const q8z_security_policy **security_policy) {
    Q8Z_ENSURE_REF(version);
    Q8Z_ENSURE_REF(security_policy);
    for (const q8z_security_policy_selection *row = security_policy_selection; row->version != nullptr; ++row) {
        // Case does not matter, so "DEFAULT_TLS13" finds "default_tls13". Two names that differ
        // only in case would make the later row unreachable.
        if (strcasecmp(version, row->version) == 0) {
            *security_policy = row->security_policy;
            return 0;
        }
    }
    Q8Z_BAIL(Q8Z_ERR_INVALID_SECURITY_POLICY);
}

// A selectable policy has every list the engine reads.
int policy_is_complete(const q8z_security_policy *policy) {
    // certificate_signature_preferences is not tested, because null is a valid value there.
    Q8Z_ENSURE_REF(policy->cipher_preferences);
    Q8Z_ENSURE_REF(policy->kem_preferences);
    Q8Z_ENSURE_REF(policy->signature_preferences);
    Q8Z_ENSURE_REF(policy->ecc_preferences);
    return 0;
}

}  // namespace

extern "C" {

// Not const, because q8z_security_policies_init writes the flags. The three zeros in each row are
// those flags, for the curve extension, the KEM extension and TLS 1.3. Several names may share one
// policy. The null row must stay last, as every search stops there, and a new row has to go before
// it.
q8z_security_policy_selection security_policy_selection[] = {
    {"default", &security_policy_20170210, 0, 0, 0},
    {"default_tls13", &security_policy_20201110, 0, 0, 0},
    {"default_fips", &security_policy_20170405, 0, 0, 0},
    {"Tarvasse-TLS-1-0-2015-04", &policy_tarvasse_tls10_2015_04, 0, 0, 0},
    {"Tarvasse-TLS-1-0-2015-05", &policy_tarvasse_2016_08, 0, 0, 0},
    {"Tarvasse-2016-08", &policy_tarvasse_2016_08, 0, 0, 0},
    {"Tarvasse-TLS-1-1-2017-01", &policy_tarvasse_tls11_2017_01, 0, 0, 0},
    {"Tarvasse-TLS-1-2-2017-01", &policy_tarvasse_tls12_2017_01, 0, 0, 0},
    {"Tarvasse-TLS-1-2-Ext-2018-06", &policy_tarvasse_tls12_ext_2018_06, 0, 0, 0},
    {"Tarvasse-FS-2018-06", &policy_tarvasse_fs_2018_06, 0, 0, 0},
    {"Tarvasse-FS-1-2-2019-08", &policy_tarvasse_fs_tls12_2019_08, 0, 0, 0},
    {"Tarvasse-FS-1-1-2019-08", &policy_tarvasse_fs_tls11_2019_08, 0, 0, 0},
    {"Tarvasse-FS-1-2-Res-2019-08", &policy_tarvasse_fs_tls12_res_2019_08, 0, 0, 0},
    {"Quintrel-Upstream", &policy_quintrel_upstream, 0, 0, 0},
    {"Quintrel-Upstream-TLS-1-0", &policy_quintrel_upstream_tls10, 0, 0, 0},
    {"Quintrel-Upstream-TLS-1-1", &policy_quintrel_upstream_tls11, 0, 0, 0},
    {"Quintrel-Upstream-TLS-1-2", &policy_quintrel_upstream_tls12, 0, 0, 0},
    {"Quintrel-SSL-v-3", &policy_quintrel_ssl_v_3, 0, 0, 0},
    {"Quintrel-TLS-1-0-2014", &policy_quintrel_tls10_2014, 0, 0, 0},
    {"Quintrel-TLS-1-0-2016", &policy_quintrel_tls10_2016, 0, 0, 0},
    {"Quintrel-TLS-1-1-2016", &policy_quintrel_tls11_2016, 0, 0, 0},
    {"Quintrel-TLS-1-2-2018", &policy_quintrel_tls12_2018, 0, 0, 0},
    {"Quintrel-TLS-1-2-2019", &policy_quintrel_tls12_2019, 0, 0, 0},
    {"Quintrel-TLS-1-2-2021", &policy_quintrel_tls12_2021, 0, 0, 0},
    {"Quintrel-SSL-v-3-Legacy", &policy_quintrel_ssl_v_3_legacy, 0, 0, 0},
    {"Quintrel-TLS-1-0-2014-Legacy", &policy_quintrel_tls10_2014_legacy, 0, 0, 0},
    {"Quintrel-TLS-1-0-2016-Legacy", &policy_quintrel_tls10_2016_legacy, 0, 0, 0},
    {"Quintrel-TLS-1-1-2016-Legacy", &policy_quintrel_tls11_2016_legacy, 0, 0, 0},
    {"Quintrel-TLS-1-2-2018-Legacy", &policy_quintrel_tls12_2018_legacy, 0, 0, 0},
    {"Quintrel-TLS-1-2-2019-Legacy", &policy_quintrel_tls12_2019_legacy, 0, 0, 0},
    {"Ombrik-TLS-1-0-2018-10", &policy_ombrik_tls10_2018_10, 0, 0, 0},
    {"Ombrik-PQ-TLS-1-0-2019-06", &policy_ombrik_pq_2019_06, 0, 0, 0},
    {"Ombrik-PQ-TLS-1-0-2020-02", &policy_ombrik_pq_2020_02, 0, 0, 0},
    {"Ombrik-PQ-TLS-1-0-2020-07", &policy_ombrik_pq_2020_07, 0, 0, 0},
    {"PQ-SIKE-TEST-TLS-1-0-2019-11", &policy_pq_sike_test_2019_11, 0, 0, 0},
    {"PQ-SIKE-TEST-TLS-1-0-2020-02", &policy_pq_sike_test_2020_02, 0, 0, 0},
    {"PQ-TLS-1-0-2020-12", &policy_pq_2020_12, 0, 0, 0},
    {"PQ-TLS-1-1-2021-05-17", &policy_pq_2021_05_17, 0, 0, 0},
    {"PQ-TLS-1-0-2021-05-18", &policy_pq_2021_05_18, 0, 0, 0},
    {"PQ-TLS-1-0-2021-05-19", &policy_pq_2021_05_19, 0, 0, 0},
    {"PQ-TLS-1-0-2021-05-20", &policy_pq_2021_05_20, 0, 0, 0},
    {"PQ-TLS-1-1-2021-05-21", &policy_pq_2021_05_21, 0, 0, 0},
    {"PQ-TLS-1-0-2021-05-22", &policy_pq_2021_05_22, 0, 0, 0},
    {"PQ-TLS-1-0-2021-05-23", &policy_pq_2021_05_23, 0, 0, 0},
    {"PQ-TLS-1-0-2021-05-24", &policy_pq_2021_05_24, 0, 0, 0},
    {"PQ-TLS-1-0-2021-05-25", &policy_pq_2021_05_25, 0, 0, 0},
    {"PQ-TLS-1-0-2021-05-26", &policy_pq_2021_05_26, 0, 0, 0},
    {"Ombrik-FIPS-TLS-1-2-2018-10", &policy_ombrik_fips_tls12_2018_10, 0, 0, 0},
    {"20140601", &policy_20140601, 0, 0, 0},
    {"20141001", &policy_20141001, 0, 0, 0},
    {"20150202", &policy_20150202, 0, 0, 0},
    {"20150214", &policy_20150214, 0, 0, 0},
    {"20150306", &security_policy_20150306, 0, 0, 0},
    {"20160411", &policy_20160411, 0, 0, 0},
    {"20160804", &policy_20160804, 0, 0, 0},
    {"20160824", &policy_20160824, 0, 0, 0},
    {"20170210", &security_policy_20170210, 0, 0, 0},
    {"20170328", &policy_20170328, 0, 0, 0},
    {"20170328_gcm", &policy_20170328_gcm, 0, 0, 0},
    {"20190214", &policy_20190214, 0, 0, 0},
    {"20190214_gcm", &policy_20190214_gcm, 0, 0, 0},
    {"20170405", &security_policy_20170405, 0, 0, 0},
    {"20170405_gcm", &policy_20170405_gcm, 0, 0, 0},
    {"20170718", &policy_20170718, 0, 0, 0},
    {"20170718_gcm", &policy_20170718_gcm, 0, 0, 0},
    {"20190120", &policy_20190120, 0, 0, 0},
    {"20190121", &policy_20190121, 0, 0, 0},
    {"20190122", &policy_20190122, 0, 0, 0},
    {"20190801", &policy_20190801, 0, 0, 0},
    {"20190802", &policy_20190802, 0, 0, 0},
    {"20200207", &policy_20200207, 0, 0, 0},
    {"20201021", &policy_20201021, 0, 0, 0},
    {"test_all", &policy_test_all, 0, 0, 0},
    {"test_all_fips", &policy_test_all_fips, 0, 0, 0},
    {"test_all_ecdsa", &policy_test_all_ecdsa, 0, 0, 0},
    {"test_all_rsa_kex", &policy_test_all_rsa_kex, 0, 0, 0},
    {"test_ecdsa_priority", &policy_test_ecdsa_priority, 0, 0, 0},
    {"test_all_tls12", &policy_test_all_tls12, 0, 0, 0},
    {"test_all_tls13", &policy_20200207, 0, 0, 0},
    {"null", &security_policy_null, 0, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

// Gives other code access to the lookup in the unnamed namespace. The policy returned is a static
// object, so the caller must not free it.
int q8z_find_security_policy_from_version(const char *version, const q8z_security_policy **security_policy) {
    return find_policy(version, security_policy);
}

// Looks the name up and checks the policy before it touches the config, so an unknown name leaves
// the previous policy in force.
int q8z_config_set_cipher_preferences(q8z_config *config, const char *version) {
    Q8Z_ENSURE_REF(config);
    const q8z_security_policy *policy = nullptr;
    Q8Z_GUARD(find_policy(version, &policy));
    Q8Z_GUARD(policy_is_complete(policy));
    // Stores a pointer to a static policy. The config doesn't own it and has nothing to release
    // when it is replaced.
    config->security_policy = policy;
    return 0;
}

// Same steps as for a config, but the result goes into the connection's override. The config,
// which other connections may share, is not changed.
int q8z_connection_set_cipher_preferences(q8z_connection *conn, const char *version) {
    Q8Z_ENSURE_REF(conn);
    const q8z_security_policy *policy = nullptr;
    Q8Z_GUARD(find_policy(version, &policy));
    Q8Z_GUARD(policy_is_complete(policy));
    conn->security_policy_override = policy;
    return 0;
}

// Must succeed before the three flag queries below are used on listed policies: until then their
// rows hold zeros and the answers are false. It stops at the first bad row and leaves the rows
// behind it without flags. The writes take no lock, so it belongs before other threads read the
// table.
int q8z_security_policies_init(void) {
    for (q8z_security_policy_selection *row = security_policy_selection; row->version != nullptr; ++row) {
        Q8Z_GUARD(check_policy(row));
    }
    return 0;
}

// Listed policies are answered from the flag computed at start-up, others by a scan of their
// suites. Both ways use q8z_cipher_suite_requires_ecc_extension, so they agree once the table is
// initialized.
bool q8z_ecc_is_extension_required(const q8z_security_policy *security_policy) {
    if (security_policy == nullptr) {
        return false;
    }
    if (const q8z_security_policy_selection *row = selection_of(security_policy)) {
        return row->ecc_extension_required;
    }
    // Reached for a policy built outside the table, such as one made by a test. There is no row to
    // keep the answer in, so it is worked out on each call.
    return any_suite(security_policy, q8z_cipher_suite_requires_ecc_extension);
}

// Same two ways as the curve query. The flag is true when at least one suite is hybrid, and for
// listed policies check_policy has then also made sure that KEMs are present.
bool q8z_pq_kem_is_extension_required(const q8z_security_policy *security_policy) {
    if (security_policy == nullptr) {
        return false;
    }
    if (const q8z_security_policy_selection *row = selection_of(security_policy)) {
        return row->pq_kem_extension_required;
    }
    return any_suite(security_policy, q8z_cipher_suite_requires_pq_extension);
}

// Says whether the policy has a TLS 1.3 suite; its minimum version plays no part.
// "Quintrel-TLS-1-2-2021" gives true with a minimum of TLS 1.2, "default" gives false.
bool q8z_security_policy_supports_tls13(const q8z_security_policy *security_policy) {
    if (security_policy == nullptr) {
        return false;
    }
    if (const q8z_security_policy_selection *row = selection_of(security_policy)) {
        return row->supports_tls13;
    }
    return any_suite(security_policy, suite_is_tls13);
}

// Three outcomes: 1 when the negotiated version and suite fit the named policy, 0 when they don't,
// and a failure code for a null argument or an unknown name. A caller that tests only for non-zero
// would take a failure for a match. Curves, KEMs and signature schemes are not compared.
int q8z_connection_is_valid_for_cipher_preferences(q8z_connection *conn, const char *version) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(version);
    Q8Z_ENSURE_REF(conn->secure.cipher_suite);
    const q8z_security_policy *policy = nullptr;
    Q8Z_GUARD(find_policy(version, &policy));
    Q8Z_ENSURE_REF(policy->cipher_preferences);
    // A TLS 1.1 connection tested against "Tarvasse-TLS-1-2-2017-01" gets 0 here, before any suite
    // is looked at. This is a normal answer, not an error.
    if (conn->actual_protocol_version < policy->minimum_protocol_version) {
        return 0;
    }
    const uint8_t *negotiated = conn->secure.cipher_suite->iana_value;
    for (uint8_t i = 0; i < policy->cipher_preferences->count; ++i) {
        // Compares the code point bytes rather than the pointers, so two suite objects with the
        // same IANA value count as the same suite.
        if (std::memcmp(policy->cipher_preferences->suites[i]->iana_value, negotiated, Q8Z_TLS_CIPHER_SUITE_LEN) == 0) {
            return 1;
        }
    }
    return 0;
}

// Ties the KEM list to the suites in both directions: hybrid suites need KEMs, and KEMs need a
// hybrid suite. KEM_NULL therefore passes with a flag of 0 and fails with 1.
int q8z_validate_kem_preferences(const q8z_kem_preferences *kem_preferences, uint8_t pq_kem_extension_required) {
    Q8Z_ENSURE_REF(kem_preferences);
    // Count and pointer must be empty together, so later code may test either one. A count of 2
    // with a null list would otherwise be dereferenced, and a list with count 0 silently ignored.
    Q8Z_ENSURE((kem_preferences->tls13_kem_group_count == 0) == (kem_preferences->tls13_kem_groups == nullptr),
               Q8Z_ERR_INVALID_SECURITY_POLICY);
    Q8Z_ENSURE((kem_preferences->kem_count == 0) == (kem_preferences->kems == nullptr), Q8Z_ERR_INVALID_SECURITY_POLICY);
    // Keeps the number of groups within Q8Z_KEM_GROUPS_COUNT, and is the one check here that
    // reports an index error instead of an invalid policy.
    Q8Z_ENSURE(kem_preferences->tls13_kem_group_count <= Q8Z_KEM_GROUPS_COUNT, Q8Z_ERR_ARRAY_INDEX_OOB);
    if (pq_kem_extension_required) {
        Q8Z_ENSURE(kem_preferences->kems != nullptr && kem_preferences->kem_count > 0, Q8Z_ERR_INVALID_SECURITY_POLICY);
    } else {
        // Without a hybrid suite the KEMs could never be used, so naming them is treated as a
        // mistake in the row. TLS 1.3 KEM groups are not part of this test, since no TLS 1.2 suite
        // selects them.
        Q8Z_ENSURE(kem_preferences->kems == nullptr && kem_preferences->kem_count == 0, Q8Z_ERR_INVALID_SECURITY_POLICY);
    }
    return 0;
}

// Counts the schemes that libcrypto identifies as RSA-PSS. An empty list passes with a count of 0.
int q8z_validate_certificate_signature_preferences(const q8z_signature_preferences *certificate_signature_preferences) {
    Q8Z_ENSURE_REF(certificate_signature_preferences);
    size_t rsa_pss = 0;
    for (uint8_t i = 0; i < certificate_signature_preferences->count; ++i) {
        // The identifier is the same for every hash and for both RSA-PSS key types, so a list with
        // just three of the schemes could not be told from a full one by it. Such a list gives a
        // count of 3 and is rejected.
        if (certificate_signature_preferences->signature_schemes[i]->libcrypto_nid == NID_rsassaPss) {
            ++rsa_pss;
        }
    }
    // None or all six RSA-PSS schemes: libcrypto names them all with one identifier.
    Q8Z_ENSURE(rsa_pss == 0 || rsa_pss == 6, Q8Z_ERR_INVALID_SECURITY_POLICY);
    return 0;
}

// Each curve has to appear in the library's list of supported curves. An empty list passes, which
// the null policy needs; check_policy tests for emptiness separately.
int q8z_check_ecc_preferences_curves_list(const q8z_ecc_preferences *ecc_preferences) {
    Q8Z_ENSURE_REF(ecc_preferences);
    for (uint8_t i = 0; i < ecc_preferences->count; ++i) {
        const q8z_ecc_named_curve *curve = ecc_preferences->ecc_curves[i];
        bool supported = false;
        for (size_t j = 0; j < q8z_all_supported_curves_list_len; ++j) {
            // Matches by IANA id, not by address, so a separate curve object with the same id is
            // accepted.
            if (q8z_all_supported_curves_list[j]->iana_id == curve->iana_id) {
                supported = true;
                break;
            }
        }
        // One unsupported curve fails the whole list, and with it the start-up check of a policy
        // that uses the list.
        Q8Z_ENSURE(supported, Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE);
    }
    return 0;
}

// Membership test by IANA id; a null or empty list gives false, not an error. x25519 has id 29, so
// asking for 29 gives false with the 20140601 list and true with the 20200310 one.
bool q8z_ecc_preferences_includes_curve(const q8z_ecc_preferences *ecc_preferences, uint16_t query_iana_id) {
    if (ecc_preferences == nullptr) {
        return false;
    }
    for (uint8_t i = 0; i < ecc_preferences->count; ++i) {
        if (ecc_preferences->ecc_curves[i]->iana_id == query_iana_id) {
            return true;
        }
    }
    return false;
}

}  // extern "C"
