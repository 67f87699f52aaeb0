// The ServerHello key_share (one share) and the HelloRetryRequest key_share (the group alone):
// the server writes its share for the group it chose; the client checks it against what it sent.
#include <algorithm>

#include "internal/macros.h"
#include "pq-crypto/q8z_pq.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/extensions/q8z_key_share.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_handshake_transitions.h"

extern "C" {

namespace {

// The curve's position in the ECC preferences is also the slot of the client's share for it. That
// slot must hold a parsed key for the same curve, or the server would answer with a share the
// client cannot combine with its own. The caller has made sure that a curve is chosen.
int server_key_share_send_check_ecdhe(q8z_connection *conn) {
    const q8z_ecc_named_curve *curve = conn->server_ecc_evp_params.negotiated_curve;
    const int index = q8z_key_share_curve_index(conn, curve->iana_id);
    Q8Z_ENSURE(index >= 0, Q8Z_ERR_NULL);
    const q8z_ecc_evp_params *client = &conn->client_ecc_evp_params[index];
    Q8Z_ENSURE(client->negotiated_curve == curve && client->evp_pkey != nullptr, Q8Z_ERR_BAD_KEY_SHARE);
    return 0;
}

// Covers every pointer that server_key_share_generate_pq_hybrid follows without a check of its
// own, so it has to run first. The client's share must be complete, with both the EC key and a KEM
// public key of the exact length, and must belong to the chosen group.
int server_key_share_send_check_pq_hybrid(q8z_connection *conn) {
    Q8Z_ENSURE(q8z_pq_is_enabled(), Q8Z_ERR_PQ_DISABLED);
    const q8z_kem_group_state *server = &conn->server_kem_group_params;
    const q8z_kem_group *group = server->kem_group;
    Q8Z_ENSURE_REF(group);
    Q8Z_ENSURE_REF(server->kem_keys.kem);
    Q8Z_ENSURE_REF(server->ecc_params.negotiated_curve);
    Q8Z_ENSURE(q8z_key_share_kem_group_index(conn, group->iana_id) >= 0, Q8Z_ERR_KEM_UNSUPPORTED_PARAMS);
    const q8z_kem_group_state *client = conn->chosen_client_kem_group_params;
    Q8Z_ENSURE_REF(client);
    Q8Z_ENSURE(client->kem_group == group && client->ecc_params.negotiated_curve == group->curve &&
                   client->ecc_params.evp_pkey != nullptr && client->kem_keys.kem == group->kem &&
                   client->kem_keys.public_key.data != nullptr &&
                   client->kem_keys.public_key.size == group->kem->public_key_length,
               Q8Z_ERR_BAD_KEY_SHARE);
    return 0;
}

// u16 group, u16 length, u16 ECDHE size, a fresh point, u16 ciphertext size, the ciphertext (the
// KEM secret stays in the chosen client slot).
int server_key_share_generate_pq_hybrid(q8z_connection *conn, q8z_stuffer *out) {
    q8z_kem_group_state *server = &conn->server_kem_group_params;
    const q8z_kem_group *group = server->kem_group;
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, group->iana_id));
    q8z_stuffer_reservation length{};
    // Covers everything after itself, inner size fields included: a 32-byte point and a 1088-byte
    // ciphertext give 2 + 32 + 2 + 1088 = 1124. It is filled in at the end.
    Q8Z_GUARD(q8z_stuffer_reserve_uint16(out, &length));
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, group->curve->share_size));
    server->ecc_params.negotiated_curve = group->curve;
    // Releases any key left from before, so that the point written below comes from a newly
    // generated one.
    Q8Z_GUARD(q8z_ecc_evp_params_free(&server->ecc_params));
    Q8Z_GUARD(q8z_ecc_evp_generate_ephemeral_key(&server->ecc_params));
    Q8Z_GUARD(q8z_ecc_evp_write_params_point(&server->ecc_params, out));
    Q8Z_GUARD(q8z_kem_send_ciphertext(out, &conn->chosen_client_kem_group_params->kem_keys));
    return q8z_stuffer_write_vector_size(&length);
}

// Reads a u16 size and then the point. Each failure is reported as Q8Z_ERR_BAD_KEY_SHARE, whatever
// the inner call had set, so callers see one error for any unusable point. Success guarantees a
// parsed key in params.
int read_point(q8z_stuffer *in, q8z_ecc_evp_params *params) {
    uint16_t size = 0;
    Q8Z_ENSURE(q8z_stuffer_read_uint16(in, &size) == 0, Q8Z_ERR_BAD_KEY_SHARE);
    Q8Z_ENSURE(size <= q8z_stuffer_data_available(in), Q8Z_ERR_BAD_KEY_SHARE);
    q8z_ecdhe_raw_server_params raw{};
    Q8Z_ENSURE(q8z_ecc_evp_read_params_point(in, size, &raw.point_blob) == 0, Q8Z_ERR_BAD_KEY_SHARE);
    Q8Z_ENSURE(q8z_ecc_evp_parse_params_point(&raw, params) == 0, Q8Z_ERR_BAD_KEY_SHARE);
    Q8Z_ENSURE(params->evp_pkey != nullptr, Q8Z_ERR_BAD_KEY_SHARE);
    return 0;
}

int server_key_share_recv_ecc(q8z_connection *conn, int index, q8z_stuffer *in) {
    const q8z_ecc_preferences *ecc = nullptr;
    Q8Z_GUARD(q8z_connection_get_ecc_preferences(conn, &ecc));
    q8z_ecc_evp_params *server = &conn->server_ecc_evp_params;
    Q8Z_GUARD(q8z_ecc_evp_params_free(server));
    server->negotiated_curve = ecc->ecc_curves[index];
    // Curve and KEM group exclude each other. A HelloRetryRequest may have named a hybrid group
    // before, so the KEM side is cleared whenever a curve is taken.
    conn->server_kem_group_params.kem_group = nullptr;
    conn->server_kem_group_params.kem_keys.kem = nullptr;
    conn->server_kem_group_params.ecc_params.negotiated_curve = nullptr;
    // A HelloRetryRequest names only the group; there is no point to read, and the client may not
    // have a key for it yet.
    if (q8z_is_hello_retry_message(conn)) {
        return 0;
    }
    // In a ServerHello the server may only pick a curve for which this client holds a key.
    Q8Z_ENSURE(conn->client_ecc_evp_params[index].evp_pkey != nullptr, Q8Z_ERR_BAD_KEY_SHARE);
    Q8Z_ENSURE(q8z_stuffer_data_available(in) >= 2, Q8Z_ERR_BAD_KEY_SHARE);
    return read_point(in, server);
}

int server_key_share_recv_pq_hybrid(q8z_connection *conn, int index, q8z_stuffer *in) {
    Q8Z_ENSURE(q8z_pq_is_enabled(), Q8Z_ERR_PQ_DISABLED);
    const q8z_kem_preferences *kems = nullptr;
    Q8Z_GUARD(q8z_connection_get_kem_preferences(conn, &kems));
    const q8z_kem_group *group = kems->tls13_kem_groups[index];
    q8z_kem_group_state *server = &conn->server_kem_group_params;
    server->kem_group = group;
    server->kem_keys.kem = group->kem;
    server->ecc_params.negotiated_curve = group->curve;
    // The counterpart of the clearing in server_key_share_recv_ecc: only the hybrid group stays
    // selected.
    conn->server_ecc_evp_params.negotiated_curve = nullptr;
    if (q8z_is_hello_retry_message(conn)) {
        return 0;
    }
    q8z_kem_group_state *client = &conn->client_kem_group_params[index];
    Q8Z_ENSURE(client->kem_keys.private_key.data != nullptr && client->ecc_params.evp_pkey != nullptr,
               Q8Z_ERR_BAD_KEY_SHARE);
    Q8Z_ENSURE_REF(client->kem_group);
    Q8Z_ENSURE(client->kem_group->iana_id == group->iana_id, Q8Z_ERR_SAFETY);
    // Later steps find the client's half of the exchange through this pointer; the ciphertext read
    // below is processed with the keys in the same slot.
    conn->chosen_client_kem_group_params = client;
    uint16_t share_size = 0;
    Q8Z_ENSURE(q8z_stuffer_read_uint16(in, &share_size) == 0, Q8Z_ERR_BAD_KEY_SHARE);
    // The size must match both the group's fixed share size and what is left of the body, so a
    // truncated share and trailing bytes are refused alike.
    Q8Z_ENSURE(share_size == group->server_share_size && share_size == q8z_stuffer_data_available(in),
               Q8Z_ERR_BAD_KEY_SHARE);
    Q8Z_GUARD(q8z_ecc_evp_params_free(&server->ecc_params));
    // The point comes before the ciphertext on the wire, and both reads advance the same stuffer,
    // so their order cannot be swapped.
    Q8Z_GUARD(read_point(in, &server->ecc_params));
    Q8Z_ENSURE(q8z_kem_recv_ciphertext(in, &client->kem_keys) == 0, Q8Z_ERR_BAD_KEY_SHARE);
    return 0;
}

}  // namespace

int q8z_server_key_share_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(out);
    const q8z_ecc_named_curve *curve = conn->server_ecc_evp_params.negotiated_curve;
    const q8z_kem_group *group = conn->server_kem_group_params.kem_group;
    // Exactly one of the two must be set; both or neither is an error. The lines below depend on
    // it when they take a null curve to mean that the group is valid.
    Q8Z_ENSURE((curve != nullptr) != (group != nullptr), Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE);
    // This returns before the share checks because a HelloRetryRequest is sent precisely when the
    // client has no usable share for the group.
    if (q8z_is_hello_retry_message(conn)) {
        return q8z_stuffer_write_uint16(out, curve != nullptr ? curve->iana_id : group->iana_id);
    }
    if (curve != nullptr) {
        Q8Z_GUARD(server_key_share_send_check_ecdhe(conn));
        return q8z_ecdhe_parameters_send(&conn->server_ecc_evp_params, out);
    }
    Q8Z_GUARD(server_key_share_send_check_pq_hybrid(conn));
    return server_key_share_generate_pq_hybrid(conn, out);
}

int q8z_server_key_share_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    Q8Z_ENSURE(q8z_stuffer_data_available(in) >= 2, Q8Z_ERR_BAD_KEY_SHARE);
    uint16_t group = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &group));
    // Curves are looked up first and hybrid groups second. A group found in neither preference
    // list was never offered by this client, so the server's choice is refused.
    const int curve_index = q8z_key_share_curve_index(conn, group);
    if (curve_index >= 0) {
        return server_key_share_recv_ecc(conn, curve_index, in);
    }
    const int group_index = q8z_key_share_kem_group_index(conn, group);
    Q8Z_ENSURE(group_index >= 0, Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE);
    return server_key_share_recv_pq_hybrid(conn, group_index, in);
}

}  // extern "C"
