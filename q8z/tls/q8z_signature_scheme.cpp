// Signature schemes: rows, preference lists, offer/accept rules, choice and the wire list.
#include "tls/q8z_signature_scheme.h"

#include <openssl/obj_mac.h>

#include "internal/macros.h"
#include "tls/q8z_auth_selection.h"
#include "tls/q8z_connection.h"

extern "C" {

// Rows: IANA value, hash, signature algorithm, lowest and highest version (0: none), libcrypto NID
// of the matching certificate signature, TLS 1.3 curve.
const q8z_signature_scheme q8z_rsa_pkcs1_md5_sha1 = {0xFFFF, Q8Z_HASH_MD5_SHA1, Q8Z_SIGNATURE_RSA, 0, Q8Z_TLS12,
                                                     NID_md5_sha1, nullptr};
const q8z_signature_scheme q8z_rsa_pkcs1_sha1 = {0x0201, Q8Z_HASH_SHA1, Q8Z_SIGNATURE_RSA, 0, Q8Z_TLS12,
                                                 NID_sha1WithRSAEncryption, nullptr};
const q8z_signature_scheme q8z_rsa_pkcs1_sha224 = {0x0301, Q8Z_HASH_SHA224, Q8Z_SIGNATURE_RSA, 0, Q8Z_TLS12,
                                                   NID_sha224WithRSAEncryption, nullptr};
const q8z_signature_scheme q8z_rsa_pkcs1_sha256 = {0x0401, Q8Z_HASH_SHA256, Q8Z_SIGNATURE_RSA, 0, Q8Z_TLS12,
                                                   NID_sha256WithRSAEncryption, nullptr};
const q8z_signature_scheme q8z_rsa_pkcs1_sha384 = {0x0501, Q8Z_HASH_SHA384, Q8Z_SIGNATURE_RSA, 0, Q8Z_TLS12,
                                                   NID_sha384WithRSAEncryption, nullptr};
const q8z_signature_scheme q8z_rsa_pkcs1_sha512 = {0x0601, Q8Z_HASH_SHA512, Q8Z_SIGNATURE_RSA, 0, Q8Z_TLS12,
                                                   NID_sha512WithRSAEncryption, nullptr};
const q8z_signature_scheme q8z_ecdsa_sha1 = {0x0203, Q8Z_HASH_SHA1, Q8Z_SIGNATURE_ECDSA, 0, Q8Z_TLS12,
                                             NID_ecdsa_with_SHA1, nullptr};
const q8z_signature_scheme q8z_ecdsa_sha224 = {0x0303, Q8Z_HASH_SHA224, Q8Z_SIGNATURE_ECDSA, 0, Q8Z_TLS12,
                                               NID_ecdsa_with_SHA224, nullptr};
const q8z_signature_scheme q8z_ecdsa_sha256 = {0x0403, Q8Z_HASH_SHA256, Q8Z_SIGNATURE_ECDSA, 0, Q8Z_TLS12,
                                               NID_ecdsa_with_SHA256, nullptr};
const q8z_signature_scheme q8z_ecdsa_sha384 = {0x0503, Q8Z_HASH_SHA384, Q8Z_SIGNATURE_ECDSA, 0, Q8Z_TLS12,
                                               NID_ecdsa_with_SHA384, nullptr};
const q8z_signature_scheme q8z_ecdsa_sha512 = {0x0603, Q8Z_HASH_SHA512, Q8Z_SIGNATURE_ECDSA, 0, Q8Z_TLS12,
                                               NID_ecdsa_with_SHA512, nullptr};
// Shares 0x0403 with q8z_ecdsa_sha256. The version ranges do not overlap, so the accept test lets
// one of the two through: the row without a curve up to TLS 1.2, this one, tied to secp256r1, from
// TLS 1.3.
const q8z_signature_scheme q8z_ecdsa_secp256r1_sha256 = {0x0403, Q8Z_HASH_SHA256, Q8Z_SIGNATURE_ECDSA, Q8Z_TLS13, 0,
                                                         NID_ecdsa_with_SHA256, &q8z_ecc_curve_secp256r1};
const q8z_signature_scheme q8z_ecdsa_secp384r1_sha384 = {0x0503, Q8Z_HASH_SHA384, Q8Z_SIGNATURE_ECDSA, Q8Z_TLS13, 0,
                                                         NID_ecdsa_with_SHA384, &q8z_ecc_curve_secp384r1};
const q8z_signature_scheme q8z_ecdsa_secp521r1_sha512 = {0x0603, Q8Z_HASH_SHA512, Q8Z_SIGNATURE_ECDSA, Q8Z_TLS13, 0,
                                                         0, &q8z_ecc_curve_secp521r1};
// No version bounds, so it is available before TLS 1.3 as well, provided the libcrypto supports
// RSA-PSS signing. The six PSS rows share one NID; it tells neither the hash nor RSAE from
// PSS_PSS.
const q8z_signature_scheme q8z_rsa_pss_rsae_sha256 = {0x0804, Q8Z_HASH_SHA256, Q8Z_SIGNATURE_RSA_PSS_RSAE, 0, 0,
                                                      NID_rsassaPss, nullptr};
const q8z_signature_scheme q8z_rsa_pss_rsae_sha384 = {0x0805, Q8Z_HASH_SHA384, Q8Z_SIGNATURE_RSA_PSS_RSAE, 0, 0,
                                                      NID_rsassaPss, nullptr};
const q8z_signature_scheme q8z_rsa_pss_rsae_sha512 = {0x0806, Q8Z_HASH_SHA512, Q8Z_SIGNATURE_RSA_PSS_RSAE, 0, 0,
                                                      NID_rsassaPss, nullptr};
// Unlike the RSAE rows these start at TLS 1.3 and depend on the separate RSA-PSS certificate
// support check.
const q8z_signature_scheme q8z_rsa_pss_pss_sha256 = {0x0809, Q8Z_HASH_SHA256, Q8Z_SIGNATURE_RSA_PSS_PSS, Q8Z_TLS13, 0,
                                                     NID_rsassaPss, nullptr};
const q8z_signature_scheme q8z_rsa_pss_pss_sha384 = {0x080A, Q8Z_HASH_SHA384, Q8Z_SIGNATURE_RSA_PSS_PSS, Q8Z_TLS13, 0,
                                                     NID_rsassaPss, nullptr};
const q8z_signature_scheme q8z_rsa_pss_pss_sha512 = {0x080B, Q8Z_HASH_SHA512, Q8Z_SIGNATURE_RSA_PSS_PSS, Q8Z_TLS13, 0,
                                                     NID_rsassaPss, nullptr};

}  // extern "C"

namespace {

// Takes the count from the array's type, so a list and its length cannot drift apart. Only the
// address is kept: the array must outlive the preferences, as the static ones below do.
template <size_t N>
constexpr q8z_signature_preferences preferences_of(const q8z_signature_scheme *const (&schemes)[N]) {
    // The count field is a uint8_t; a 256th entry would wrap it to 0 and make the list look empty.
    static_assert(N <= UINT8_MAX);
    return q8z_signature_preferences{static_cast<uint8_t>(N), schemes};
}

// The order matters, because the choice of a scheme walks this list and takes the first one the
// peer also has. Both ECDSA rows for one IANA value are listed so that a match exists on either
// side of the TLS 1.3 boundary.
const q8z_signature_scheme *const schemes_20140601[] = {
    &q8z_rsa_pkcs1_sha256, &q8z_rsa_pkcs1_sha384,       &q8z_rsa_pkcs1_sha512, &q8z_rsa_pkcs1_sha224,
    &q8z_ecdsa_sha256,     &q8z_ecdsa_secp256r1_sha256, &q8z_ecdsa_sha384,     &q8z_ecdsa_secp384r1_sha384,
    &q8z_ecdsa_sha512,     &q8z_ecdsa_sha224,           &q8z_rsa_pkcs1_sha1,   &q8z_ecdsa_sha1,
};

// The six PSS schemes placed ahead of the twelve of schemes_20140601, so RSA keys prefer PSS
// wherever it is usable.
const q8z_signature_scheme *const schemes_20200207[] = {
    &q8z_rsa_pss_pss_sha256,  &q8z_rsa_pss_pss_sha384,  &q8z_rsa_pss_pss_sha512, &q8z_rsa_pss_rsae_sha256,
    &q8z_rsa_pss_rsae_sha384, &q8z_rsa_pss_rsae_sha512, &q8z_rsa_pkcs1_sha256,   &q8z_rsa_pkcs1_sha384,
    &q8z_rsa_pkcs1_sha512,    &q8z_rsa_pkcs1_sha224,    &q8z_ecdsa_sha256,       &q8z_ecdsa_secp256r1_sha256,
    &q8z_ecdsa_sha384,        &q8z_ecdsa_secp384r1_sha384, &q8z_ecdsa_sha512,    &q8z_ecdsa_sha224,
    &q8z_rsa_pkcs1_sha1,      &q8z_ecdsa_sha1,
};

// schemes_20200207 plus the secp521r1 row. Without that row 0x0603 has no match at TLS 1.3, since
// q8z_ecdsa_sha512 ends at TLS 1.2.
const q8z_signature_scheme *const schemes_20201021[] = {
    &q8z_rsa_pss_pss_sha256,  &q8z_rsa_pss_pss_sha384,  &q8z_rsa_pss_pss_sha512,     &q8z_rsa_pss_rsae_sha256,
    &q8z_rsa_pss_rsae_sha384, &q8z_rsa_pss_rsae_sha512, &q8z_rsa_pkcs1_sha256,       &q8z_rsa_pkcs1_sha384,
    &q8z_rsa_pkcs1_sha512,    &q8z_rsa_pkcs1_sha224,    &q8z_ecdsa_sha256,           &q8z_ecdsa_secp256r1_sha256,
    &q8z_ecdsa_sha384,        &q8z_ecdsa_secp384r1_sha384, &q8z_ecdsa_sha512,        &q8z_ecdsa_secp521r1_sha512,
    &q8z_ecdsa_sha224,        &q8z_rsa_pkcs1_sha1,      &q8z_ecdsa_sha1,
};

// schemes_20200207 without its two SHA-1 entries, 16 in all.
const q8z_signature_scheme *const certificate_schemes_20201110[] = {
    &q8z_rsa_pss_pss_sha256,  &q8z_rsa_pss_pss_sha384,  &q8z_rsa_pss_pss_sha512, &q8z_rsa_pss_rsae_sha256,
    &q8z_rsa_pss_rsae_sha384, &q8z_rsa_pss_rsae_sha512, &q8z_rsa_pkcs1_sha256,   &q8z_rsa_pkcs1_sha384,
    &q8z_rsa_pkcs1_sha512,    &q8z_rsa_pkcs1_sha224,    &q8z_ecdsa_sha256,       &q8z_ecdsa_secp256r1_sha256,
    &q8z_ecdsa_sha384,        &q8z_ecdsa_secp384r1_sha384, &q8z_ecdsa_sha512,    &q8z_ecdsa_sha224,
};

bool is_rsa_scheme(const q8z_signature_scheme *scheme) {
    return scheme->sig_alg == Q8Z_SIGNATURE_RSA || scheme->sig_alg == Q8Z_SIGNATURE_RSA_PSS_RSAE ||
           scheme->sig_alg == Q8Z_SIGNATURE_RSA_PSS_PSS;
}

}  // namespace

extern "C" {

const q8z_signature_preferences q8z_signature_preferences_20140601 = preferences_of(schemes_20140601);
const q8z_signature_preferences q8z_signature_preferences_20200207 = preferences_of(schemes_20200207);
const q8z_signature_preferences q8z_signature_preferences_20201021 = preferences_of(schemes_20201021);
const q8z_signature_preferences q8z_certificate_signature_preferences_20201110 =
    preferences_of(certificate_schemes_20201110);
// The null array is not dereferenced because loops stop at count 0. At TLS 1.3 choosing from this
// list fails with Q8Z_ERR_INVALID_SIGNATURE_SCHEME.
const q8z_signature_preferences q8z_signature_preferences_null = {0, nullptr};

// Checks the lower version bound but not the upper. The offered list also covers signatures in
// certificates, and TLS 1.3 still permits PKCS#1 values there, so 0x0401 may be offered at TLS
// 1.3. Loops here read a failure as "skip this scheme", not as a connection error.
int q8z_signature_scheme_valid_to_offer(q8z_connection *conn, const q8z_signature_scheme *scheme) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(scheme);
    Q8Z_ENSURE(conn->actual_protocol_version >= scheme->minimum_protocol_version, Q8Z_ERR_SAFETY);
    if (scheme->sig_alg == Q8Z_SIGNATURE_RSA_PSS_RSAE) {
        Q8Z_ENSURE(q8z_is_rsa_pss_signing_supported(), Q8Z_ERR_SAFETY);
    }
    if (scheme->sig_alg == Q8Z_SIGNATURE_RSA_PSS_PSS) {
        Q8Z_ENSURE(q8z_is_rsa_pss_certs_supported(), Q8Z_ERR_SAFETY);
    }
    return 0;
}

// The rule for a scheme that signs a handshake message: everything the offer needs plus the upper
// bound, where 0 means no limit. q8z_rsa_pkcs1_sha256 at TLS 1.3 passes the first part and fails
// the second.
int q8z_signature_scheme_valid_to_accept(q8z_connection *conn, const q8z_signature_scheme *scheme) {
    Q8Z_ENSURE_REF(scheme);
    Q8Z_GUARD(q8z_signature_scheme_valid_to_offer(conn, scheme));
    Q8Z_ENSURE(scheme->maximum_protocol_version == 0 || scheme->maximum_protocol_version >= conn->actual_protocol_version,
               Q8Z_ERR_SAFETY);
    return 0;
}

// The strictest test, for a scheme this side would sign with: it must also pass the authentication
// check. Validation of the peer's scheme stops at valid_to_accept.
int q8z_is_signature_scheme_usable(q8z_connection *conn, const q8z_signature_scheme *candidate) {
    Q8Z_GUARD(q8z_signature_scheme_valid_to_accept(conn, candidate));
    Q8Z_GUARD(q8z_is_sig_scheme_valid_for_auth(conn, candidate));
    return 0;
}

// Works from suite and version alone, without the policy's list. TLS 1.2 defaults to SHA-1 for
// both key types; earlier versions use the MD5 and SHA-1 pair for RSA. It is meant for versions
// before TLS 1.3, and callers check for that.
int q8z_choose_default_sig_scheme(q8z_connection *conn, const q8z_signature_scheme **sig_scheme_out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(sig_scheme_out);
    const q8z_cipher_suite *suite = conn->secure.cipher_suite;
    Q8Z_ENSURE_REF(suite);
    const q8z_signature_scheme *scheme = &q8z_rsa_pkcs1_md5_sha1;
    if (suite->auth_method == Q8Z_AUTHENTICATION_ECDSA) {
        scheme = &q8z_ecdsa_sha1;
    }
    // ECDSA is left alone since its default is SHA-1 already. FIPS mode moves RSA off the MD5 pair
    // at earlier versions too.
    if ((conn->actual_protocol_version == Q8Z_TLS12 || q8z_is_in_fips_mode()) && is_rsa_scheme(scheme)) {
        scheme = &q8z_rsa_pkcs1_sha1;
    }
    *sig_scheme_out = scheme;
    return 0;
}

// TLS 1.3 has no fixed default, so the first usable scheme of the own list stands in. Finding none
// is an error, and the output is then left untouched.
int q8z_tls13_default_sig_scheme(q8z_connection *conn, const q8z_signature_scheme **sig_scheme_out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(sig_scheme_out);
    const q8z_signature_preferences *preferences = nullptr;
    Q8Z_GUARD(q8z_connection_get_signature_preferences(conn, &preferences));
    for (uint8_t i = 0; i < preferences->count; ++i) {
        if (q8z_is_signature_scheme_usable(conn, preferences->signature_schemes[i]) == 0) {
            *sig_scheme_out = preferences->signature_schemes[i];
            return 0;
        }
    }
    Q8Z_BAIL(Q8Z_ERR_INVALID_SIGNATURE_SCHEME);
}

// The own list decides the order, the peer's only membership. At TLS 1.2 with an RSA key and
// schemes_20140601, a peer sending 0x0501, 0x0401 gets 0x0401 because it comes first here.
int q8z_choose_sig_scheme_from_peer_preference_list(q8z_connection *conn, q8z_sig_scheme_list *peer_wire_prefs,
                                                    const q8z_signature_scheme **sig_scheme_out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(sig_scheme_out);
    const q8z_signature_scheme *chosen = nullptr;
    // The fallback is settled first and stays if the peer sent no list or shares no scheme; having
    // nothing in common is not an error here. At TLS 1.3 this step already fails if no own scheme
    // is usable.
    if (conn->actual_protocol_version == Q8Z_TLS13) {
        Q8Z_GUARD(q8z_tls13_default_sig_scheme(conn, &chosen));
    } else {
        Q8Z_GUARD(q8z_choose_default_sig_scheme(conn, &chosen));
    }
    if (peer_wire_prefs != nullptr && peer_wire_prefs->len > 0) {
        const q8z_signature_preferences *preferences = nullptr;
        Q8Z_GUARD(q8z_connection_get_signature_preferences(conn, &preferences));
        bool found = false;
        for (uint8_t i = 0; i < preferences->count && !found; ++i) {
            const q8z_signature_scheme *candidate = preferences->signature_schemes[i];
            // Must come before the IANA comparison: at TLS 1.3 it drops q8z_ecdsa_sha256, so
            // 0x0403 resolves to the row with the curve.
            if (q8z_is_signature_scheme_usable(conn, candidate) < 0) {
                continue;
            }
            for (uint8_t j = 0; j < peer_wire_prefs->len && j < Q8Z_MAX_NUM_SIGNATURE_SCHEMES; ++j) {
                if (peer_wire_prefs->iana_list[j] == candidate->iana_value) {
                    chosen = candidate;
                    found = true;
                    break;
                }
            }
        }
    }
    *sig_scheme_out = chosen;
    return 0;
}

// Maps the two bytes the peer names to a row, on which the signature's hash, algorithm and curve
// then depend. The output is set only on success.
int q8z_get_and_validate_negotiated_signature_scheme(q8z_connection *conn, q8z_stuffer *in,
                                                     const q8z_signature_scheme **chosen_sig_scheme) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(chosen_sig_scheme);
    uint16_t actual = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &actual));
    const q8z_signature_preferences *preferences = nullptr;
    Q8Z_GUARD(q8z_connection_get_signature_preferences(conn, &preferences));
    for (uint8_t i = 0; i < preferences->count; ++i) {
        const q8z_signature_scheme *candidate = preferences->signature_schemes[i];
        // A matching value alone is not enough. For 0x0403 at TLS 1.3 the search passes over
        // q8z_ecdsa_sha256, whose upper bound is TLS 1.2, and goes on to
        // q8z_ecdsa_secp256r1_sha256.
        if (candidate->iana_value == actual && q8z_signature_scheme_valid_to_accept(conn, candidate) == 0) {
            *chosen_sig_scheme = candidate;
            return 0;
        }
    }
    const q8z_signature_scheme *fallback = nullptr;
    Q8Z_GUARD(q8z_choose_default_sig_scheme(conn, &fallback));
    // Up to TLS 1.2 the default scheme matches as well, since a signer that finds no common scheme
    // falls back to it, as the choice above does.
    if (conn->actual_protocol_version <= Q8Z_TLS12 && q8z_signature_scheme_valid_to_accept(conn, fallback) == 0 &&
        fallback->iana_value == actual) {
        *chosen_sig_scheme = fallback;
        return 0;
    }
    Q8Z_BAIL(Q8Z_ERR_INVALID_SIGNATURE_SCHEME);
}

// Writes a two-byte length and then the values in preference order.
int q8z_send_supported_sig_scheme_list(q8z_connection *conn, q8z_stuffer *out) {
    const q8z_signature_preferences *preferences = nullptr;
    Q8Z_GUARD(q8z_connection_get_signature_preferences(conn, &preferences));
    Q8Z_ENSURE_REF(preferences);
    const int count = q8z_supported_sig_schemes_count(conn);
    Q8Z_GUARD(count);
    // The length precedes the values, so the count must come from the same offer test the loop
    // below applies; changing one without the other corrupts the message. With schemes_20200207 at
    // TLS 1.2 and RSA-PSS signing supported, the three PSS_PSS rows drop out and 15 schemes give
    // 30.
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, static_cast<uint16_t>(count * Q8Z_TLS_SIGNATURE_SCHEME_LEN)));
    for (uint8_t i = 0; i < preferences->count; ++i) {
        const q8z_signature_scheme *scheme = preferences->signature_schemes[i];
        if (q8z_signature_scheme_valid_to_offer(conn, scheme) == 0) {
            Q8Z_GUARD(q8z_stuffer_write_uint16(out, scheme->iana_value));
        }
    }
    return 0;
}

// Bytes of the values only: a caller sizing the extension adds two for the length that precedes
// them.
int q8z_supported_sig_scheme_list_size(q8z_connection *conn) {
    const int count = q8z_supported_sig_schemes_count(conn);
    Q8Z_GUARD(count);
    return count * Q8Z_TLS_SIGNATURE_SCHEME_LEN;
}

int q8z_supported_sig_schemes_count(q8z_connection *conn) {
    const q8z_signature_preferences *preferences = nullptr;
    Q8Z_GUARD(q8z_connection_get_signature_preferences(conn, &preferences));
    Q8Z_ENSURE_REF(preferences);
    // Cannot wrap, as it is at most the list's own uint8_t count.
    uint8_t count = 0;
    for (uint8_t i = 0; i < preferences->count; ++i) {
        if (q8z_signature_scheme_valid_to_offer(conn, preferences->signature_schemes[i]) == 0) {
            ++count;
        }
    }
    return count;
}

// Keeps values in the peer's order, known or not; unknown ones simply match no row later. A list
// rejected by the length checks leaves the previous contents in place.
int q8z_recv_supported_sig_scheme_list(q8z_stuffer *in, q8z_sig_scheme_list *sig_hash_algs) {
    Q8Z_ENSURE_REF(in);
    Q8Z_ENSURE_REF(sig_hash_algs);
    uint16_t length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &length));
    // An empty or odd list, or one that runs past its message, is malformed.
    Q8Z_ENSURE(length > 0 && length % 2 == 0 && length <= q8z_stuffer_data_available(in), Q8Z_ERR_BAD_MESSAGE);
    // Longer lists are refused, not cut short: 128 bytes fill the array exactly and 130 fail.
    Q8Z_ENSURE(length / 2 <= Q8Z_MAX_NUM_SIGNATURE_SCHEMES, Q8Z_ERR_TOO_MANY_SIGNATURE_SCHEMES);
    sig_hash_algs->len = 0;
    for (uint16_t i = 0; i < length / 2; ++i) {
        Q8Z_GUARD(q8z_stuffer_read_uint16(in, &sig_hash_algs->iana_list[i]));
        // Updated after each value, so if a read fails len covers just the entries really filled.
        sig_hash_algs->len = static_cast<uint8_t>(i + 1);
    }
    return 0;
}

}  // extern "C"
