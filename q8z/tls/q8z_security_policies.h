// Security policies: under one version string, the lowest protocol version, the cipher suites in
// preference order, the KEMs and TLS 1.3 KEM groups, the signature schemes (handshake and
// certificate) and the curves a connection may negotiate. Static tables; library start-up checks
// every row and records three derived facts per name. Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/ecc.h"
#include "q8z/tls_kem.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_signature_scheme.h"

extern "C" {

struct q8z_connection;

struct q8z_ecc_preferences {
    uint8_t count;
    const struct q8z_ecc_named_curve *const *ecc_curves;
};

struct q8z_security_policy {
    uint8_t minimum_protocol_version;
    const struct q8z_cipher_preferences *cipher_preferences;
    const struct q8z_kem_preferences *kem_preferences;
    const struct q8z_signature_preferences *signature_preferences;
    const struct q8z_signature_preferences *certificate_signature_preferences; // may be absent
    const struct q8z_ecc_preferences *ecc_preferences;
};

struct q8z_security_policy_selection {
    const char *version;
    const struct q8z_security_policy *security_policy;
    unsigned ecc_extension_required : 1;
    unsigned pq_kem_extension_required : 1;
    unsigned supports_tls13 : 1;
};

// The selection table: every name, ended by a row without a version.
extern struct q8z_security_policy_selection security_policy_selection[];

extern const struct q8z_ecc_preferences q8z_ecc_preferences_20140601;
extern const struct q8z_ecc_preferences q8z_ecc_preferences_20200310;
extern const struct q8z_ecc_preferences q8z_ecc_preferences_20201021;
extern const struct q8z_ecc_preferences q8z_ecc_preferences_test_all;
extern const struct q8z_ecc_preferences q8z_ecc_preferences_null;

extern const struct q8z_security_policy security_policy_20170210; // "default"
extern const struct q8z_security_policy security_policy_20201110; // "default_tls13"
extern const struct q8z_security_policy security_policy_20170405; // "default_fips"
extern const struct q8z_security_policy security_policy_20150306;
extern const struct q8z_security_policy security_policy_null;

int q8z_find_security_policy_from_version(const char *version, const struct q8z_security_policy **security_policy);
int q8z_security_policies_init(void);
bool q8z_ecc_is_extension_required(const struct q8z_security_policy *security_policy);
bool q8z_pq_kem_is_extension_required(const struct q8z_security_policy *security_policy);
bool q8z_security_policy_supports_tls13(const struct q8z_security_policy *security_policy);
int q8z_validate_kem_preferences(const struct q8z_kem_preferences *kem_preferences, uint8_t pq_kem_extension_required);
int q8z_validate_certificate_signature_preferences(const struct q8z_signature_preferences *certificate_signature_preferences);
int q8z_check_ecc_preferences_curves_list(const struct q8z_ecc_preferences *ecc_preferences);
bool q8z_ecc_preferences_includes_curve(const struct q8z_ecc_preferences *ecc_preferences, uint16_t query_iana_id);

}  // extern "C"
