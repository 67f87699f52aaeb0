// What both sides of the key_share extension share: one ECDHE share on the wire and the lookup of
// a group in the connection's preferences.
#include "tls/extensions/q8z_key_share.h"

#include <algorithm>

#include "internal/macros.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_security_policies.h"

extern "C" {

// Writes one ECDHE key share and finds a group's position in the connection's preference lists. A
// share is the group id, the share size and the public point, and negotiated_curve must be set
// beforehand. The key pair is generated only if none exists, so a repeated send reuses it. Both
// lookups return an index into their own list, or -1 if the group is absent or the preferences
// cannot be had.
int q8z_ecdhe_parameters_send(q8z_ecc_evp_params *ecc_evp_params, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(out);
    Q8Z_ENSURE_REF(ecc_evp_params);
    const q8z_ecc_named_curve *curve = ecc_evp_params->negotiated_curve;
    Q8Z_ENSURE_REF(curve);
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, curve->iana_id));
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, curve->share_size));
    if (ecc_evp_params->evp_pkey == nullptr) {
        Q8Z_GUARD(q8z_ecc_evp_generate_ephemeral_key(ecc_evp_params));
    }
    return q8z_ecc_evp_write_params_point(ecc_evp_params, out);
}

int q8z_key_share_curve_index(q8z_connection *conn, uint16_t iana_id) {
    const q8z_ecc_preferences *ecc = nullptr;
    if (conn == nullptr || q8z_connection_get_ecc_preferences(conn, &ecc) < 0 || ecc == nullptr) {
        return -1;
    }
    // The count is capped so that the index stays below the number of supported curves, and
    // entries past the cap are not found.
    const uint8_t count = std::min<uint8_t>(ecc->count, Q8Z_ECC_EVP_SUPPORTED_CURVES_COUNT);
    for (uint8_t i = 0; i < count; ++i) {
        if (ecc->ecc_curves[i]->iana_id == iana_id) {
            return i;
        }
    }
    return -1;
}

int q8z_key_share_kem_group_index(q8z_connection *conn, uint16_t iana_id) {
    const q8z_kem_preferences *kems = nullptr;
    if (conn == nullptr || q8z_connection_get_kem_preferences(conn, &kems) < 0 || kems == nullptr) {
        return -1;
    }
    // The same cap for KEM groups; the index refers to tls13_kem_groups, not to the curve list.
    const uint8_t count = std::min<uint8_t>(kems->tls13_kem_group_count, Q8Z_SUPPORTED_KEM_GROUPS_COUNT);
    for (uint8_t i = 0; i < count; ++i) {
        if (kems->tls13_kem_groups[i]->iana_id == iana_id) {
            return i;
        }
    }
    return -1;
}

}  // extern "C"
