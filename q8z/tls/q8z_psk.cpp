// PSK records and a connection's PSK parameters: initialisation, wiping and the PSK mode.
#include "tls/q8z_psk.h"

#include "internal/macros.h"
#include "q8z/mem.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_resume.h"

#include <cstring>

namespace {

// Keeps the blobs a PSK record owns and the one type a connection's PSK list may hold. Record
// blobs are released through q8z_psk_blob_free, which leaves an empty blob behind, so a second
// wipe finds nothing to free. The list stores its records by value, so wiping the parameters has
// to walk the elements before the array memory is released. Setting a mode goes through the type
// setter, which refuses a different type while the list has entries.
int free_if_owned(q8z_blob *b) { return q8z_psk_blob_free(b); }

}  // namespace

extern "C" {

int q8z_psk_blob_free(q8z_blob *b) {
    Q8Z_ENSURE_REF(b);
    if (b->allocated != 0) {
        // A blob with allocated 0 is empty or a view of foreign memory, so it is only reset.
        Q8Z_GUARD(q8z_free(b));
    }
    *b = q8z_blob{};
    return 0;
}

int q8z_psk_blob_set(q8z_blob *dest, const uint8_t *data, uint32_t size) {
    // The old bytes go first, so data must not point into dest.
    Q8Z_GUARD(q8z_psk_blob_free(dest));
    if (size == 0) {
        return 0;
    }
    Q8Z_ENSURE_REF(data);
    Q8Z_GUARD(q8z_alloc(dest, size));
    std::memcpy(dest->data, data, size);
    return 0;
}

int q8z_psk_wipe(q8z_psk *psk) {
    if (psk == nullptr) {
        return 0;
    }
    Q8Z_GUARD(free_if_owned(&psk->early_secret));
    Q8Z_GUARD(free_if_owned(&psk->identity));
    Q8Z_GUARD(free_if_owned(&psk->secret));
    Q8Z_GUARD(free_if_owned(&psk->early_data_config.application_protocol));
    Q8Z_GUARD(free_if_owned(&psk->early_data_config.context));
    return 0;
}

int q8z_psk_parameters_init(q8z_psk_parameters *params) {
    Q8Z_ENSURE_REF(params);
    *params = q8z_psk_parameters{};
    Q8Z_GUARD(q8z_array_init(&params->psk_list, sizeof(q8z_psk)));
    return 0;
}

int q8z_psk_parameters_wipe(q8z_psk_parameters *params) {
    Q8Z_ENSURE_REF(params);
    for (uint32_t i = 0; i < params->psk_list.len; ++i) {
        void *element = nullptr;
        Q8Z_GUARD(q8z_array_get(&params->psk_list, i, &element));
        Q8Z_GUARD(q8z_psk_wipe(static_cast<q8z_psk *>(element)));
    }
    Q8Z_GUARD(q8z_free(&params->psk_list.mem));
    // Clears chosen_psk, which points into the array just freed, and prepares the list for reuse.
    Q8Z_GUARD(q8z_psk_parameters_init(params));
    return 0;
}

int q8z_psk_parameters_wipe_secrets(q8z_psk_parameters *params) {
    Q8Z_ENSURE_REF(params);
    for (uint32_t i = 0; i < params->psk_list.len; ++i) {
        void *element = nullptr;
        Q8Z_GUARD(q8z_array_get(&params->psk_list, i, &element));
        auto *psk = static_cast<q8z_psk *>(element);
        // The identity stays, so the negotiated identity can still be read afterwards.
        Q8Z_GUARD(free_if_owned(&psk->early_secret));
        Q8Z_GUARD(free_if_owned(&psk->secret));
    }
    return 0;
}

int q8z_connection_set_psk_type(q8z_connection *conn, q8z_psk_type type) {
    Q8Z_ENSURE_REF(conn);
    if (conn->psk_params.psk_list.len != 0) {
        Q8Z_ENSURE(conn->psk_params.type == type, Q8Z_ERR_PSK_MODE);
    }
    conn->psk_params.type = type;
    return 0;
}

int q8z_connection_set_psk_mode(q8z_connection *conn, q8z_psk_mode mode) {
    Q8Z_ENSURE_REF(conn);
    q8z_psk_type type = Q8Z_PSK_TYPE_RESUMPTION;
    switch (mode) {
        case Q8Z_PSK_MODE_RESUMPTION: type = Q8Z_PSK_TYPE_RESUMPTION; break;
        case Q8Z_PSK_MODE_EXTERNAL: type = Q8Z_PSK_TYPE_EXTERNAL; break;
        default: Q8Z_BAIL(Q8Z_ERR_INVALID_ARGUMENT);
    }
    Q8Z_GUARD(q8z_connection_set_psk_type(conn, type));
    // Reached only when the type was accepted.
    conn->psk_mode_overridden = 1;
    return 0;
}

int q8z_psk_validate_keying_material(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    const q8z_psk *chosen = conn->psk_params.chosen_psk;
    if (chosen == nullptr || chosen->type != Q8Z_PSK_TYPE_RESUMPTION) {
        return 0;
    }
    uint64_t now = 0;
    Q8Z_GUARD(q8z_session_wall_clock(conn->config, &now));
    // With expiration at 10 s, a clock of 8.9 s passes and 9 s fails, because the sum must stay
    // strictly below it.
    Q8Z_ENSURE(now + Q8Z_NANOS_PER_SECOND < chosen->keying_material_expiration, Q8Z_ERR_KEYING_MATERIAL_EXPIRED);
    return 0;
}

}  // extern "C"
