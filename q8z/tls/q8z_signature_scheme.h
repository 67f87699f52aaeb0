// Signature schemes: the scheme rows (hash, signature algorithm, protocol versions, certificate
// signature NID, TLS 1.3 curve), the policies' preference lists, which schemes a connection may
// offer or accept, the scheme a side signs with, the validation of the peer's scheme, and the
// signature_algorithms list on the wire. Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/ecc.h"
#include "q8z/hash.h"
#include "q8z/pkey.h"
#include "q8z/stuffer.h"

// Sizes the receive array and is the limit the parser enforces, so a peer's list may hold at most
// 128 bytes of values. It has to stay within 255 because len is a uint8_t.
#define Q8Z_MAX_NUM_SIGNATURE_SCHEMES 64
#define Q8Z_TLS_SIGNATURE_SCHEME_LEN 2

extern "C" {

struct q8z_connection;

// Rows are constants handed around by address. Choice and validation return pointers to them, so a
// caller has nothing to free.
struct q8z_signature_scheme {
    // Not a unique key: the ECDSA rows before and from TLS 1.3 share values. A lookup must test
    // the version as well.
    uint16_t iana_value;
    q8z_hash_algorithm hash_alg;
    q8z_signature_algorithm sig_alg;
    // Checked for both offering and accepting; 0 lets any version pass.
    uint8_t minimum_protocol_version;
    // Checked only for accepting; 0 means no upper limit, not version zero.
    uint8_t maximum_protocol_version;
    uint16_t libcrypto_nid;
    // Set only on the ECDSA rows that start at TLS 1.3, where the scheme fixes the curve; null
    // elsewhere.
    const struct q8z_ecc_named_curve *signature_curve;
};

// Holds a borrowed array in order of preference. An empty list has count 0 and may have a null
// pointer, so check the count before reading.
struct q8z_signature_preferences {
    uint8_t count;
    const struct q8z_signature_scheme *const *signature_schemes;
};

// The peer's signature_algorithms list as received.
struct q8z_sig_scheme_list {
    uint16_t iana_list[Q8Z_MAX_NUM_SIGNATURE_SCHEMES];
    // Number of valid entries in iana_list. Zero means no list was received, and the choice then
    // keeps its default.
    uint8_t len;
};

// In none of the preference lists: it is reached only as the RSA default before TLS 1.2. Its value
// 0xFFFF is not among the offered ones.
extern const struct q8z_signature_scheme q8z_rsa_pkcs1_md5_sha1;
extern const struct q8z_signature_scheme q8z_rsa_pkcs1_sha1;
extern const struct q8z_signature_scheme q8z_rsa_pkcs1_sha224;
extern const struct q8z_signature_scheme q8z_rsa_pkcs1_sha256;
extern const struct q8z_signature_scheme q8z_rsa_pkcs1_sha384;
extern const struct q8z_signature_scheme q8z_rsa_pkcs1_sha512;
extern const struct q8z_signature_scheme q8z_ecdsa_sha1;
extern const struct q8z_signature_scheme q8z_ecdsa_sha224;
extern const struct q8z_signature_scheme q8z_ecdsa_sha256;
extern const struct q8z_signature_scheme q8z_ecdsa_sha384;
extern const struct q8z_signature_scheme q8z_ecdsa_sha512;
extern const struct q8z_signature_scheme q8z_ecdsa_secp256r1_sha256;
extern const struct q8z_signature_scheme q8z_ecdsa_secp384r1_sha384;
extern const struct q8z_signature_scheme q8z_ecdsa_secp521r1_sha512;
extern const struct q8z_signature_scheme q8z_rsa_pss_rsae_sha256;
extern const struct q8z_signature_scheme q8z_rsa_pss_rsae_sha384;
extern const struct q8z_signature_scheme q8z_rsa_pss_rsae_sha512;
extern const struct q8z_signature_scheme q8z_rsa_pss_pss_sha256;
extern const struct q8z_signature_scheme q8z_rsa_pss_pss_sha384;
extern const struct q8z_signature_scheme q8z_rsa_pss_pss_sha512;

extern const struct q8z_signature_preferences q8z_signature_preferences_20140601;
extern const struct q8z_signature_preferences q8z_signature_preferences_20200207;
extern const struct q8z_signature_preferences q8z_signature_preferences_20201021;
extern const struct q8z_signature_preferences q8z_certificate_signature_preferences_20201110;
extern const struct q8z_signature_preferences q8z_signature_preferences_null;

// The three checks build on one another: accept includes offer, and usable includes accept. Each
// returns 0 for yes and a negative value for no.
int q8z_signature_scheme_valid_to_offer(struct q8z_connection *conn, const struct q8z_signature_scheme *scheme);
int q8z_signature_scheme_valid_to_accept(struct q8z_connection *conn, const struct q8z_signature_scheme *scheme);
int q8z_is_signature_scheme_usable(struct q8z_connection *conn, const struct q8z_signature_scheme *candidate);
int q8z_choose_default_sig_scheme(struct q8z_connection *conn, const struct q8z_signature_scheme **sig_scheme_out);
int q8z_tls13_default_sig_scheme(struct q8z_connection *conn, const struct q8z_signature_scheme **sig_scheme_out);
// A null or empty peer list is allowed and yields the default for the version.
int q8z_choose_sig_scheme_from_peer_preference_list(struct q8z_connection *conn,
                                                    struct q8z_sig_scheme_list *peer_wire_prefs,
                                                    const struct q8z_signature_scheme **sig_scheme_out);
int q8z_get_and_validate_negotiated_signature_scheme(struct q8z_connection *conn, struct q8z_stuffer *in,
                                                     const struct q8z_signature_scheme **chosen_sig_scheme);
// The list this writes takes two bytes more than q8z_supported_sig_scheme_list_size reports. Both
// depend on the connection's version and policy, so neither may change between sizing and writing.
int q8z_send_supported_sig_scheme_list(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_supported_sig_scheme_list_size(struct q8z_connection *conn);
int q8z_supported_sig_schemes_count(struct q8z_connection *conn);
int q8z_recv_supported_sig_scheme_list(struct q8z_stuffer *in, struct q8z_sig_scheme_list *sig_hash_algs);

}  // extern "C"
