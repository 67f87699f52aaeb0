// supported_versions, supported_groups, ec_point_formats, signature_algorithms and the TLS 1.2
// post-quantum KEM list: what each side writes, and what a server or client makes of the peer's.
#include <algorithm>

#include "internal/macros.h"
#include "pq-crypto/q8z_pq.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_alerts.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_kex.h"
#include "tls/q8z_security_policies.h"
#include "tls/q8z_signature_scheme.h"
#include "tls/q8z_tls13.h"

namespace {

// The list filled the extension: bytes after it are malformed.
int body_done(q8z_stuffer *in) {
    // view_of_list accepts a list shorter than the body, so this check after the last entry is
    // what turns leftover bytes into Q8Z_ERR_BAD_MESSAGE.
    Q8Z_ENSURE(q8z_stuffer_data_available(in) == 0, Q8Z_ERR_BAD_MESSAGE);
    return 0;
}

}  // namespace

namespace {

constexpr uint8_t kVersionMajor = 3;

// Versions are held as a two-digit number, major times ten plus minor, and split into two bytes
// here: 34 goes out as 3 then 4.
int write_version(q8z_stuffer *out, uint8_t version) {
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, static_cast<uint8_t>(version / 10)));
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, static_cast<uint8_t>(version % 10)));
    return 0;
}

// Reads the server's single selected version and stores it only after it has passed all three
// range checks, so a refused value leaves server_protocol_version as it was.
int read_server_version(q8z_connection *conn, q8z_stuffer *in) {
    uint8_t min_version = 0;
    Q8Z_GUARD(q8z_connection_get_minimum_supported_version(conn, &min_version));
    uint8_t major = 0;
    uint8_t minor = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &major));
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &minor));
    // The bytes name the version (2.14 is no TLS 1.3).
    const uint8_t wire[2] = {major, minor};
    const int version = q8z_protocol_version_from_wire(wire);
    // This extension may only select something above TLS 1.2; the same comparison also turns away
    // a negative conversion result.
    Q8Z_ENSURE(version > Q8Z_TLS12, Q8Z_ERR_SAFETY);
    // The server may not pick a version above the one this client offered, nor, by the next check,
    // one below the policy's minimum.
    Q8Z_ENSURE(version <= conn->client_protocol_version, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(version >= min_version, Q8Z_ERR_SAFETY);
    conn->server_protocol_version = static_cast<uint8_t>(version);
    return 0;
}

// Reads a u16 byte length and checks that it fits in what is left and is even, since the entries
// are two bytes each. It returns false rather than an error so that callers can ignore a bad list.
// A length of 0 is accepted and gives an empty list; the length bytes are consumed even when the
// result is false.
bool view_of_list(q8z_stuffer *in, uint16_t *length) {
    if (q8z_stuffer_read_uint16(in, length) < 0) {
        return false;
    }
    return *length <= q8z_stuffer_data_available(in) && *length % 2 == 0;
}

}  // namespace

extern "C" {

// The floor comes from the connection's security policy, so it moves when the policy does. Both
// supported_versions writers and readers that need a lower bound take it from here.
int q8z_connection_get_minimum_supported_version(q8z_connection *conn, uint8_t *min_version) {
    Q8Z_ENSURE_REF(min_version);
    const q8z_security_policy *policy = nullptr;
    Q8Z_GUARD(q8z_connection_get_security_policy(conn, &policy));
    Q8Z_ENSURE_REF(policy);
    *min_version = policy->minimum_protocol_version;
    return 0;
}

// A bool has no room for an error, so a failed or empty policy lookup counts as "do not send".
bool q8z_extension_should_send_if_ecc_enabled(q8z_connection *conn) {
    const q8z_security_policy *policy = nullptr;
    if (q8z_connection_get_security_policy(conn, &policy) < 0 || policy == nullptr) {
        return false;
    }
    return q8z_ecc_is_extension_required(policy);
}

// supported_versions.

int q8z_client_supported_versions_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    uint8_t min_version = 0;
    Q8Z_GUARD(q8z_connection_get_minimum_supported_version(conn, &min_version));
    // Without this check a maximum below the minimum would give a zero or negative count, and the
    // cast below would turn a negative one into a wrong length byte.
    Q8Z_ENSURE(conn->client_protocol_version >= min_version, Q8Z_ERR_SAFETY);
    // Both ends are included: a maximum of 34 and a minimum of 32 give 3 versions, a length byte
    // of 6, and then 34, 33 and 32, highest first.
    const int count = conn->client_protocol_version - min_version + 1;
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, static_cast<uint8_t>(count * 2)));
    for (int version = conn->client_protocol_version; version >= min_version; --version) {
        Q8Z_GUARD(write_version(out, static_cast<uint8_t>(version)));
    }
    return 0;
}

// Finds two maxima in one pass over the client's list: the highest known version the client
// offers, and the highest one that also lies between the policy minimum and
// server_protocol_version. With a server range of 32 to 34, a client offering 33 and 32 leaves
// both at 33. The order of the client's list does not matter.
int q8z_extensions_client_supported_versions_process(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    uint8_t min_version = 0;
    Q8Z_GUARD(q8z_connection_get_minimum_supported_version(conn, &min_version));
    uint8_t length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &length));
    Q8Z_ENSURE(length == q8z_stuffer_data_available(in) && length % 2 == 0, Q8Z_ERR_BAD_MESSAGE);

    // Zero lies below any version built in the loop, so it is a neutral start for the maxima, and
    // it marks "nothing in common" if it is still there at the end. The values held before are
    // lost even when the list is then refused.
    conn->client_protocol_version = 0;
    conn->actual_protocol_version = 0;
    for (uint8_t i = 0; i < length / 2; ++i) {
        uint8_t major = 0;
        uint8_t minor = 0;
        Q8Z_GUARD(q8z_stuffer_read_uint8(in, &major));
        Q8Z_GUARD(q8z_stuffer_read_uint8(in, &minor));
        if (major != kVersionMajor || minor > 4) {
            continue; // GREASE and versions this library does not know
        }
        const uint8_t version = static_cast<uint8_t>(major * 10 + minor);
        conn->client_protocol_version = std::max(conn->client_protocol_version, version);
        // client_protocol_version above records what the client can do, even out of range; this
        // test admits to the negotiated version only what both sides accept.
        if (version <= conn->server_protocol_version && version >= min_version) {
            conn->actual_protocol_version = std::max(conn->actual_protocol_version, version);
        }
    }
    // A client offering just 31 against a minimum of 32 gets here with client_protocol_version 31
    // and nothing negotiated, which fails.
    Q8Z_ENSURE(conn->actual_protocol_version != 0, Q8Z_ERR_UNKNOWN_PROTOCOL_VERSION);
    return 0;
}

// Below TLS 1.3 the body is left unread and the extension has no effect.
int q8z_client_supported_versions_recv(q8z_connection *conn, q8z_stuffer *in) {
    if (q8z_connection_get_protocol_version(conn) < Q8Z_TLS13) {
        return 0;
    }
    // A malformed list and a list without a common version are answered alike: a protocol_version
    // alert is queued and the caller sees Q8Z_ERR_BAD_MESSAGE.
    if (q8z_extensions_client_supported_versions_process(conn, in) < 0) {
        (void)q8z_queue_reader_unsupported_protocol_version_alert(conn);
        Q8Z_BAIL(Q8Z_ERR_BAD_MESSAGE);
    }
    return 0;
}

int q8z_server_supported_versions_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    return write_version(out, conn->server_protocol_version);
}

int q8z_extensions_server_supported_versions_process(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    // Whatever made the reader fail, including a version out of range, is reported as a bad
    // message from the peer.
    Q8Z_ENSURE(read_server_version(conn, in) == 0, Q8Z_ERR_BAD_MESSAGE);
    return 0;
}

int q8z_server_supported_versions_recv(q8z_connection *conn, q8z_stuffer *in) {
    if (q8z_connection_get_protocol_version(conn) < Q8Z_TLS13) {
        return 0;
    }
    return q8z_extensions_server_supported_versions_process(conn, in);
}

// supported_groups.

int q8z_client_supported_groups_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    const q8z_ecc_preferences *ecc = nullptr;
    Q8Z_GUARD(q8z_connection_get_ecc_preferences(conn, &ecc));
    Q8Z_ENSURE_REF(ecc);
    const q8z_kem_preferences *kems = nullptr;
    Q8Z_GUARD(q8z_connection_get_kem_preferences(conn, &kems));
    Q8Z_ENSURE_REF(kems);

    q8z_stuffer_reservation length{};
    // The byte length is not known until both loops have run, so its two bytes are reserved here
    // and filled in by q8z_stuffer_write_vector_size at the end.
    Q8Z_GUARD(q8z_stuffer_reserve_uint16(out, &length));
    // Hybrid groups go ahead of the plain curves, matching the preference in
    // q8z_choose_supported_group. They are offered only when the connection may reach TLS 1.3 and
    // post-quantum code is enabled.
    if (q8z_connection_get_protocol_version(conn) >= Q8Z_TLS13 && q8z_pq_is_enabled()) {
        for (uint8_t i = 0; i < kems->tls13_kem_group_count; ++i) {
            Q8Z_GUARD(q8z_stuffer_write_uint16(out, kems->tls13_kem_groups[i]->iana_id));
        }
    }
    for (uint8_t i = 0; i < ecc->count; ++i) {
        Q8Z_GUARD(q8z_stuffer_write_uint16(out, ecc->ecc_curves[i]->iana_id));
    }
    Q8Z_GUARD(q8z_stuffer_write_vector_size(&length));
    return 0;
}

// Records one group offered by the client in the slot of its position in this side's own
// preferences. The client's order is thereby dropped, and a repeated id just rewrites the same
// slot. An id found in neither list is no error: it leaves the slots alone and returns 0.
int q8z_client_supported_groups_recv_iana_id(q8z_connection *conn, uint16_t iana_id) {
    Q8Z_ENSURE_REF(conn);
    const q8z_ecc_preferences *ecc = nullptr;
    Q8Z_GUARD(q8z_connection_get_ecc_preferences(conn, &ecc));
    Q8Z_ENSURE_REF(ecc);
    // The clamp keeps the slot index below the supported-curve count even if the preferences list
    // more entries.
    const uint8_t curves = std::min<uint8_t>(ecc->count, Q8Z_ECC_EVP_SUPPORTED_CURVES_COUNT);
    for (uint8_t i = 0; i < curves; ++i) {
        if (ecc->ecc_curves[i]->iana_id == iana_id) {
            conn->mutually_supported_curves[i] = ecc->ecc_curves[i];
            return 0;
        }
    }
    if (!q8z_pq_is_enabled() || q8z_connection_get_protocol_version(conn) < Q8Z_TLS13) {
        return 0;
    }
    const q8z_kem_preferences *kems = nullptr;
    Q8Z_GUARD(q8z_connection_get_kem_preferences(conn, &kems));
    Q8Z_ENSURE_REF(kems);
    const uint8_t groups = std::min<uint8_t>(kems->tls13_kem_group_count, Q8Z_SUPPORTED_KEM_GROUPS_COUNT);
    for (uint8_t j = 0; j < groups; ++j) {
        if (kems->tls13_kem_groups[j]->iana_id == iana_id) {
            conn->mutually_supported_kem_groups[j] = kems->tls13_kem_groups[j];
            return 0;
        }
    }
    return 0;
}

// Picks the first filled slot, hybrid groups before curves, so this side's preference decides. If
// the own curves are A, B and the client sent B, A, the result is A. At most one of the two
// parameter sets ends up chosen; with nothing in common both stay null and the call still
// succeeds, so callers must test for null.
int q8z_choose_supported_group(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    const q8z_ecc_preferences *ecc = nullptr;
    Q8Z_GUARD(q8z_connection_get_ecc_preferences(conn, &ecc));
    Q8Z_ENSURE_REF(ecc);
    const q8z_kem_preferences *kems = nullptr;
    Q8Z_GUARD(q8z_connection_get_kem_preferences(conn, &kems));
    Q8Z_ENSURE_REF(kems);

    // An earlier choice is cleared first, so that a group and a curve are never both selected and
    // no old pick survives when nothing matches.
    conn->server_kem_group_params.kem_group = nullptr;
    conn->server_kem_group_params.ecc_params.negotiated_curve = nullptr;
    conn->server_kem_group_params.kem_keys.kem = nullptr;
    conn->server_ecc_evp_params.negotiated_curve = nullptr;

    const uint8_t groups = std::min<uint8_t>(kems->tls13_kem_group_count, Q8Z_SUPPORTED_KEM_GROUPS_COUNT);
    for (uint8_t j = 0; j < groups; ++j) {
        const q8z_kem_group *group = conn->mutually_supported_kem_groups[j];
        if (group != nullptr) {
            conn->server_kem_group_params.kem_group = group;
            // A hybrid group needs both halves set together: its curve for the ECDHE share and its
            // KEM for the other.
            conn->server_kem_group_params.ecc_params.negotiated_curve = group->curve;
            conn->server_kem_group_params.kem_keys.kem = group->kem;
            return 0;
        }
    }
    const uint8_t curves = std::min<uint8_t>(ecc->count, Q8Z_ECC_EVP_SUPPORTED_CURVES_COUNT);
    for (uint8_t i = 0; i < curves; ++i) {
        if (conn->mutually_supported_curves[i] != nullptr) {
            conn->server_ecc_evp_params.negotiated_curve = conn->mutually_supported_curves[i];
            return 0;
        }
    }
    return 0;
}

// Fills the slots for the whole list first and chooses afterwards, because the best match may be
// the client's last entry.
int q8z_client_supported_groups_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    uint16_t length = 0;
    if (!view_of_list(in, &length)) {
        return 0; // malformed: ignored, nothing chosen
    }
    for (uint16_t i = 0; i < length / 2; ++i) {
        uint16_t iana_id = 0;
        Q8Z_GUARD(q8z_stuffer_read_uint16(in, &iana_id));
        Q8Z_GUARD(q8z_client_supported_groups_recv_iana_id(conn, iana_id));
    }
    Q8Z_GUARD(body_done(in));
    return q8z_choose_supported_group(conn);
}

// ec_point_formats: one format, uncompressed.

int q8z_ec_point_format_send(q8z_connection * /*conn*/, q8z_stuffer *out) {
    // One byte for the number of formats, then the format itself, 0 for uncompressed.
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, 1));
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, 0));
    return 0;
}

int q8z_ec_point_format_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    // A non-empty list of formats that fills the body.
    uint8_t length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &length));
    Q8Z_ENSURE(length > 0 && length == q8z_stuffer_data_available(in), Q8Z_ERR_BAD_MESSAGE);
    // The formats are not examined: a well-formed list of whatever content sets the flag.
    Q8Z_GUARD(q8z_stuffer_skip_read(in, length));
    conn->ec_point_formats = 1;
    return 0;
}

// The answer depends on the negotiated suite, so it is false until a cipher suite has been set.
bool q8z_server_ec_point_format_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->secure.cipher_suite != nullptr &&
           q8z_kex_includes(conn->secure.cipher_suite->key_exchange_alg, &q8z_ecdhe);
}

// signature_algorithms.

bool q8z_client_signature_algorithms_should_send(q8z_connection *conn) {
    return q8z_connection_get_protocol_version(conn) >= Q8Z_TLS12;
}

// The peer's schemes are kept apart by side: this one fills client_sig_hash_algs and
// q8z_signature_algorithms_recv fills server_sig_hash_algs. Both insist that the list ends the
// body.
int q8z_client_signature_algorithms_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_GUARD(q8z_recv_supported_sig_scheme_list(in, &conn->client_sig_hash_algs));
    return body_done(in);
}

int q8z_signature_algorithms_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_GUARD(q8z_recv_supported_sig_scheme_list(in, &conn->server_sig_hash_algs));
    return body_done(in);
}

// The TLS 1.2 post-quantum KEM list.

bool q8z_client_pq_kem_should_send(q8z_connection *conn) {
    const q8z_security_policy *policy = nullptr;
    if (q8z_connection_get_security_policy(conn, &policy) < 0 || policy == nullptr) {
        return false;
    }
    return q8z_pq_kem_is_extension_required(policy) && q8z_pq_is_enabled();
}

int q8z_client_pq_kem_send(q8z_connection *conn, q8z_stuffer *out) {
    const q8z_kem_preferences *kems = nullptr;
    Q8Z_GUARD(q8z_connection_get_kem_preferences(conn, &kems));
    Q8Z_ENSURE_REF(kems);
    // The length is in bytes and known in advance, two per KEM, so no reservation is needed: 3
    // KEMs give 6.
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, static_cast<uint16_t>(kems->kem_count * 2)));
    for (uint8_t i = 0; i < kems->kem_count; ++i) {
        Q8Z_GUARD(q8z_stuffer_write_uint16(out, kems->kems[i]->extension_id));
    }
    return 0;
}

// Keeps the client's KEM list as raw two-byte ids for later use instead of matching it here. When
// post-quantum code is off or the list is malformed, it succeeds and leaves the stored list
// untouched.
int q8z_client_pq_kem_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    if (!q8z_pq_is_enabled()) {
        return 0;
    }
    uint16_t length = 0;
    if (!view_of_list(in, &length)) {
        return 0;
    }
    // The address is taken before the skip moves the read cursor past the list. The blob is a view
    // into the stuffer's memory, not a copy, so it is valid only while that memory is kept
    // unchanged.
    uint8_t *ids = in->blob.data + in->read_cursor;
    Q8Z_GUARD(q8z_stuffer_skip_read(in, length));
    conn->client_pq_kem_extension = q8z_blob{};
    conn->client_pq_kem_extension.data = ids;
    conn->client_pq_kem_extension.size = length;
    return 0;
}

}  // extern "C"
