// The ClientHello key_share: the client writes its default shares (or the one share a
// HelloRetryRequest asked for); the server reads the list, keeping the first usable share per
// group and ignoring the rest, and later chooses one.
#include <cstring>

#include "internal/macros.h"
#include "pq-crypto/q8z_pq.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/extensions/q8z_key_share.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_handshake_transitions.h"
#include "tls/q8z_security_policies.h"

extern "C" {

namespace {

// One hybrid share: u16 group, u16 length, u16 ECDHE size, point, u16 KEM key size, KEM key.
int generate_pq_hybrid_key_share(q8z_stuffer *out, q8z_kem_group_state *state) {
    // A failed Q8Z_ENSURE or Q8Z_GUARD leaves the function at once, so bytes may already be in out
    // when an error is returned, and the caller must drop the message.
    Q8Z_ENSURE(q8z_pq_is_enabled(), Q8Z_ERR_PQ_DISABLED);
    Q8Z_ENSURE_REF(state);
    const q8z_kem_group *group = state->kem_group;
    Q8Z_ENSURE_REF(group);
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, group->iana_id));
    // The length is known only once both halves are written, so its two bytes are reserved here
    // and filled in by the last call. With a 32-byte point and a 1184-byte KEM key it becomes 2 +
    // 32 + 2 + 1184 = 1220.
    q8z_stuffer_reservation length{};
    Q8Z_GUARD(q8z_stuffer_reserve_uint16(out, &length));
    state->ecc_params.negotiated_curve = group->curve;
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, group->curve->share_size));
    // An ECDHE key already in the slot is kept, so a retry for the same group repeats the point
    // while the KEM key below is new.
    if (state->ecc_params.evp_pkey == nullptr) {
        Q8Z_GUARD(q8z_ecc_evp_generate_ephemeral_key(&state->ecc_params));
    }
    Q8Z_GUARD(q8z_ecc_evp_write_params_point(&state->ecc_params, out));
    // A fresh KEM key pair; an earlier one of this slot is wiped first.
    Q8Z_GUARD(q8z_kem_free(&state->kem_keys));
    // The KEM is set after the wipe and before the send, because q8z_kem_send_public_key is handed
    // nothing but this key pair and has to learn the algorithm from it.
    state->kem_keys.kem = group->kem;
    Q8Z_GUARD(q8z_kem_send_public_key(out, &state->kem_keys));
    return q8z_stuffer_write_vector_size(&length);
}

// Offers a hybrid share for the most preferred KEM group. With PQ disabled or no KEM groups
// configured it writes nothing and still succeeds, so the ClientHello then carries just the ECC
// share.
int generate_default_pq_hybrid_key_share(q8z_connection *conn, q8z_stuffer *out) {
    if (!q8z_pq_is_enabled()) {
        return 0;
    }
    const q8z_kem_preferences *kems = nullptr;
    Q8Z_GUARD(q8z_connection_get_kem_preferences(conn, &kems));
    Q8Z_ENSURE_REF(kems);
    if (kems->tls13_kem_group_count == 0) {
        return 0;
    }
    // Slot i belongs to entry i of the preference list, here and in the retry, receive and select
    // code, so the first group must use slot 0.
    q8z_kem_group_state *slot = &conn->client_kem_group_params[0];
    slot->kem_group = kems->tls13_kem_groups[0];
    return generate_pq_hybrid_key_share(out, slot);
}

// Offers a share for the most preferred curve. Unlike the hybrid case, an empty curve list is an
// error here.
int generate_default_ecc_key_share(q8z_connection *conn, q8z_stuffer *out) {
    const q8z_ecc_preferences *ecc = nullptr;
    Q8Z_GUARD(q8z_connection_get_ecc_preferences(conn, &ecc));
    Q8Z_ENSURE_REF(ecc);
    Q8Z_ENSURE(ecc->count > 0, Q8Z_ERR_SAFETY);
    q8z_ecc_evp_params *slot = &conn->client_ecc_evp_params[0];
    // A key left over from another curve must go before the slot is relabelled, or it would be
    // paired with the wrong curve. A key of the same curve stays.
    if (slot->negotiated_curve != ecc->ecc_curves[0]) {
        Q8Z_GUARD(q8z_ecc_evp_params_free(slot));
    }
    slot->negotiated_curve = ecc->ecc_curves[0];
    return q8z_ecdhe_parameters_send(slot, out);
}

// Answers a retry that named a hybrid group. The group pointer is used unchecked, because
// send_hrr_keyshare comes here only when it is set.
int send_hrr_pq_hybrid_keyshare(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE(q8z_pq_is_enabled(), Q8Z_ERR_PQ_DISABLED);
    const q8z_kem_group *group = conn->server_kem_group_params.kem_group;
    const int index = q8z_key_share_kem_group_index(conn, group->iana_id);
    // A negative index means the server asked for a group outside this client's own preferences,
    // which makes the retry invalid.
    Q8Z_ENSURE(index >= 0, Q8Z_ERR_INVALID_HELLO_RETRY);
    q8z_kem_group_state *slot = &conn->client_kem_group_params[index];
    // A slot that last served another group, or none, is released first. If the group is the same,
    // its ECDHE key survives for generate_pq_hybrid_key_share to reuse.
    if (slot->kem_group != group) {
        Q8Z_GUARD(q8z_kem_group_free(slot));
    }
    slot->kem_group = group;
    return generate_pq_hybrid_key_share(out, slot);
}

// The ECC counterpart: the curve named by the server must be set and must be among the client's
// preferences, otherwise the handshake fails.
int send_hrr_ecc_keyshare(q8z_connection *conn, q8z_stuffer *out) {
    const q8z_ecc_named_curve *curve = conn->server_ecc_evp_params.negotiated_curve;
    Q8Z_ENSURE(curve != nullptr, Q8Z_ERR_BAD_KEY_SHARE);
    const int index = q8z_key_share_curve_index(conn, curve->iana_id);
    Q8Z_ENSURE(index >= 0, Q8Z_ERR_INVALID_HELLO_RETRY);
    q8z_ecc_evp_params *slot = &conn->client_ecc_evp_params[index];
    if (slot->negotiated_curve != curve) {
        Q8Z_GUARD(q8z_ecc_evp_params_free(slot));
    }
    // A key this slot already holds is sent again.
    slot->negotiated_curve = curve;
    return q8z_ecdhe_parameters_send(slot, out);
}

// A retry gets exactly one share. The KEM group is tested first, and a retry that set neither a
// group nor a curve is rejected by the null check in send_hrr_ecc_keyshare.
int send_hrr_keyshare(q8z_connection *conn, q8z_stuffer *out) {
    if (conn->server_kem_group_params.kem_group != nullptr) {
        return send_hrr_pq_hybrid_keyshare(conn, out);
    }
    return send_hrr_ecc_keyshare(conn, out);
}

// Parses a point of the slot's curve; a point the ECC layer refuses leaves the slot empty.
void parse_ecc_point(q8z_stuffer *in, uint16_t size, q8z_ecc_evp_params *slot) {
    // raw merely describes the point inside the share's bytes, and the parse runs only if the read
    // succeeded. Failure is reported through a null negotiated_curve, which both callers test, so
    // a bad point does not end the handshake.
    q8z_ecdhe_raw_server_params raw{};
    if (q8z_ecc_evp_read_params_point(in, size, &raw.point_blob) < 0 ||
        q8z_ecc_evp_parse_params_point(&raw, slot) < 0) {
        q8z_ecc_evp_params_free(slot);
        slot->negotiated_curve = nullptr;
    }
}

// Returns 0 for a share it ignores as well as for one it keeps; accepted is what tells them apart.
// It is set to true but never reset, since the flag covers the whole list.
int client_key_share_recv_ecc(q8z_connection *conn, uint16_t group, q8z_stuffer *share, bool *accepted) {
    const int index = q8z_key_share_curve_index(conn, group);
    if (index < 0) {
        return 0;
    }
    const q8z_ecc_preferences *ecc = nullptr;
    Q8Z_GUARD(q8z_connection_get_ecc_preferences(conn, &ecc));
    const q8z_ecc_named_curve *curve = ecc->ecc_curves[index];
    q8z_ecc_evp_params *slot = &conn->client_ecc_evp_params[index];
    // Only the first share of a curve counts; a share of the wrong size is ignored.
    if (slot->negotiated_curve != nullptr || q8z_stuffer_data_available(share) != curve->share_size) {
        return 0;
    }
    // The curve has to be in place before parsing, because the parser gets its curve from the
    // slot.
    slot->negotiated_curve = curve;
    parse_ecc_point(share, curve->share_size, slot);
    if (slot->negotiated_curve != nullptr) {
        *accepted = true;
    }
    return 0;
}

// Fills the slot in stages and sets kem_group last, so a non-null kem_group marks a slot whose
// point and KEM key were both read.
int client_key_share_recv_pq_hybrid(q8z_connection *conn, uint16_t group_id, q8z_stuffer *share, bool *accepted) {
    if (!q8z_pq_is_enabled()) {
        return 0;
    }
    const int index = q8z_key_share_kem_group_index(conn, group_id);
    if (index < 0) {
        return 0;
    }
    const q8z_kem_preferences *kems = nullptr;
    Q8Z_GUARD(q8z_connection_get_kem_preferences(conn, &kems));
    const q8z_kem_group *group = kems->tls13_kem_groups[index];
    q8z_kem_group_state *slot = &conn->client_kem_group_params[index];
    // Checking the total size first means a share that is cut short or has extra bytes is ignored
    // before any of it is parsed.
    if (slot->kem_group != nullptr || q8z_stuffer_data_available(share) != group->client_share_size) {
        return 0;
    }
    uint16_t ecdhe_size = 0;
    // A share can have the right total and still declare a wrong inner split, so the ECDHE size is
    // checked on its own.
    if (q8z_stuffer_read_uint16(share, &ecdhe_size) < 0 || ecdhe_size != group->curve->share_size) {
        return 0;
    }
    slot->ecc_params.negotiated_curve = group->curve;
    parse_ecc_point(share, ecdhe_size, &slot->ecc_params);
    // kem_group is still null here, so a later share of the same group can still fill the slot.
    if (slot->ecc_params.negotiated_curve == nullptr) {
        return 0;
    }
    slot->kem_keys.kem = group->kem;
    if (q8z_kem_recv_public_key(share, &slot->kem_keys) < 0) {
        // The point was already stored, so the whole slot is undone; otherwise half a share would
        // stay behind.
        q8z_kem_group_free(slot);
        slot->kem_group = nullptr;
        slot->kem_keys.kem = nullptr;
        slot->ecc_params.negotiated_curve = nullptr;
        return 0;
    }
    slot->kem_group = group;
    *accepted = true;
    return 0;
}

}  // namespace

// Writes the share list behind a two-byte length. After a HelloRetryRequest the list holds the one
// requested share; otherwise the hybrid share, if there is one, comes before the ECC share.
int q8z_client_key_share_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(out);
    q8z_stuffer_reservation length{};
    Q8Z_GUARD(q8z_stuffer_reserve_uint16(out, &length));
    if (q8z_handshake_type_check_tls13_flag(conn, HELLO_RETRY_REQUEST)) {
        Q8Z_GUARD(send_hrr_keyshare(conn, out));
    } else {
        Q8Z_GUARD(generate_default_pq_hybrid_key_share(conn, out));
        Q8Z_GUARD(generate_default_ecc_key_share(conn, out));
    }
    return q8z_stuffer_write_vector_size(&length);
}

// Malformed framing is an error, while an unknown or unusable share is skipped. An empty list is
// legal: the loop does not run, nothing is accepted and a retry is requested.
int q8z_client_key_share_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    uint16_t list_length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &list_length));
    Q8Z_ENSURE(list_length <= q8z_stuffer_data_available(in), Q8Z_ERR_BAD_MESSAGE);
    bool accepted = false;
    uint32_t left = list_length;
    while (left > 0) {
        uint16_t group = 0;
        uint16_t share_length = 0;
        // Four bytes are the group and length of one entry. A lone 32-byte share gives a list of
        // 36: left drops to 32 after the header and to 0 after the share.
        Q8Z_ENSURE(left >= 4, Q8Z_ERR_BAD_MESSAGE);
        Q8Z_GUARD(q8z_stuffer_read_uint16(in, &group));
        Q8Z_GUARD(q8z_stuffer_read_uint16(in, &share_length));
        left -= 4;
        Q8Z_ENSURE(share_length <= left, Q8Z_ERR_BAD_MESSAGE);
        uint8_t *bytes = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, share_length));
        Q8Z_ENSURE(bytes != nullptr || share_length == 0, Q8Z_ERR_BAD_MESSAGE);
        left -= share_length;
        // Each reader looks at the share through its own view and ignores groups not its own.
        for (auto reader : {client_key_share_recv_ecc, client_key_share_recv_pq_hybrid}) {
            q8z_blob view{bytes, share_length, 0, 0};
            q8z_stuffer share{};
            Q8Z_GUARD(q8z_stuffer_init(&share, &view));
            // Moving the write position makes the bytes count as available; without it the readers
            // would see an empty share and ignore it as the wrong size.
            Q8Z_GUARD(q8z_stuffer_skip_write(&share, share_length));
            Q8Z_GUARD(reader(conn, group, &share, &accepted));
        }
    }
    if (!accepted) {
        Q8Z_GUARD(q8z_set_hello_retry_required(conn));
    }
    return 0;
}

// Picks the client share the server will answer, trying hybrid groups before curves and each in
// preference order. It must run after the client's shares and supported groups have been
// processed.
int q8z_extensions_server_key_share_select(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    const bool curve_set = conn->server_ecc_evp_params.negotiated_curve != nullptr;
    const bool group_set = conn->server_kem_group_params.kem_group != nullptr;
    // Exactly one of curve and KEM group must have been chosen beforehand; both or neither is an
    // error. The branches below keep that rule by clearing the side they do not pick.
    Q8Z_ENSURE(curve_set != group_set, Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE);
    const q8z_kem_preferences *kems = nullptr;
    Q8Z_GUARD(q8z_connection_get_kem_preferences(conn, &kems));
    Q8Z_ENSURE_REF(kems);
    const q8z_ecc_preferences *ecc = nullptr;
    Q8Z_GUARD(q8z_connection_get_ecc_preferences(conn, &ecc));
    Q8Z_ENSURE_REF(ecc);

    // The count is capped so that the index stays within the per-connection arrays, even if the
    // preference list is longer.
    const uint8_t groups = std::min<uint8_t>(kems->tls13_kem_group_count, Q8Z_SUPPORTED_KEM_GROUPS_COUNT);
    for (uint8_t i = 0; i < groups; ++i) {
        q8z_kem_group_state *slot = &conn->client_kem_group_params[i];
        if (conn->mutually_supported_kem_groups[i] == nullptr || slot->kem_group == nullptr) {
            continue;
        }
        // client_key_share_recv_pq_hybrid sets both of these before kem_group, so a null here
        // means the slot was filled some other way.
        Q8Z_ENSURE(slot->ecc_params.negotiated_curve != nullptr && slot->kem_keys.kem != nullptr, Q8Z_ERR_NULL);
        conn->server_kem_group_params.kem_group = slot->kem_group;
        conn->server_kem_group_params.ecc_params.negotiated_curve = slot->ecc_params.negotiated_curve;
        conn->server_kem_group_params.kem_keys.kem = slot->kem_keys.kem;
        // This points into the connection's own slot and copies no key, so the slot must not be
        // freed while the chosen share is in use.
        conn->chosen_client_kem_group_params = slot;
        conn->server_ecc_evp_params.negotiated_curve = nullptr;
        return 0;
    }
    const uint8_t curves = std::min<uint8_t>(ecc->count, Q8Z_ECC_EVP_SUPPORTED_CURVES_COUNT);
    for (uint8_t i = 0; i < curves; ++i) {
        if (conn->mutually_supported_curves[i] == nullptr || conn->client_ecc_evp_params[i].negotiated_curve == nullptr) {
            continue;
        }
        conn->server_ecc_evp_params.negotiated_curve = conn->client_ecc_evp_params[i].negotiated_curve;
        conn->server_kem_group_params.kem_group = nullptr;
        conn->server_kem_group_params.ecc_params.negotiated_curve = nullptr;
        conn->server_kem_group_params.kem_keys.kem = nullptr;
        conn->chosen_client_kem_group_params = nullptr;
        return 0;
    }
    // No usable share: the group supported_groups chose is the one the HelloRetryRequest names.
    return q8z_set_hello_retry_required(conn);
}

}  // extern "C"
