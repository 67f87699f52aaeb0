// Session resumption state: the session state in its two formats, the client session blob, the
// server's session-id cache and the public questions about resumption.
#include "tls/q8z_resume.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "internal/macros.h"
#include "tls/q8z_early_data.h"
#include "q8z/mem.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_ticket.h"

namespace {

// A blob of the library's allocator holding a copy of len bytes (nothing allocated for 0).
int copy_into_blob(q8z_blob *to, const uint8_t *data, uint32_t len) {
    // A blob that already owns memory is freed first, so filling it twice does not leak. A blob
    // with allocated at 0 is not owned here and is simply overwritten.
    if (to->allocated != 0) {
        Q8Z_GUARD(q8z_free(to));
    }
    *to = q8z_blob{};
    // An empty source leaves the blob zeroed and counts as success, so data may be null when len
    // is 0 and memcpy is not reached with it.
    if (len == 0) {
        return 0;
    }
    Q8Z_GUARD(q8z_alloc(to, len));
    std::memcpy(to->data, data, len);
    return 0;
}

// Decides between the two kinds of client blob. The length calculation and the writer both ask it,
// so they pick the same kind for the same connection state.
bool holds_ticket(const q8z_connection *conn) {
    return conn->config != nullptr && conn->config->use_tickets && conn->client_ticket.size > 0;
}

// Shared by the store and the lookup in the session-id cache: an id of 1 to
// Q8Z_TLS_SESSION_ID_MAX_LEN bytes passes, and an empty one is refused before any callback sees
// it.
int check_session_id(const q8z_connection *conn) {
    Q8Z_ENSURE(conn->session_id_len != 0, Q8Z_ERR_SESSION_ID_TOO_SHORT);
    Q8Z_ENSURE(conn->session_id_len <= Q8Z_TLS_SESSION_ID_MAX_LEN, Q8Z_ERR_SESSION_ID_TOO_LONG);
    return 0;
}

// Removes (wiped) the PSK of this identity from the connection's list, if it holds one.
int drop_psk_of_identity(q8z_connection *conn, const q8z_blob *identity) {
    // Returns at the first match, so the loop does not go on over a list whose entries have
    // changed. One match is enough, because a client drops the old entry before it adds one with
    // the same identity.
    q8z_array *list = &conn->psk_params.psk_list;
    for (uint32_t i = 0; i < list->len; ++i) {
        void *element = nullptr;
        Q8Z_GUARD(q8z_array_get(list, i, &element));
        auto *existing = static_cast<q8z_psk *>(element);
        // Sizes are compared first, which keeps memcmp inside both buffers. Two empty identities
        // match without memcmp, as their data pointers may be null.
        if (existing->identity.size == identity->size &&
            (identity->size == 0 || std::memcmp(existing->identity.data, identity->data, identity->size) == 0)) {
            // Wiping comes before the removal because existing points into the list and must not
            // be used once its slot is gone.
            Q8Z_GUARD(q8z_psk_wipe(existing));
            return q8z_array_remove(list, i);
        }
    }
    return 0;
}

}  // namespace

extern "C" {

// Reads the configured clock in nanoseconds. Callers pass conn->config unchecked and rely on the
// null checks here, also for their own later use of the config.
int q8z_session_wall_clock(q8z_config *config, uint64_t *now) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE_REF(now);
    Q8Z_ENSURE_REF(config->wall_clock);
    Q8Z_ENSURE(config->wall_clock(config->sys_clock_ctx, now) >= 0, Q8Z_ERR_SAFETY);
    return 0;
}

// ---- Session state. ----

int q8z_tls12_serialize_resumption_state(q8z_connection *conn, q8z_stuffer *to) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(to);
    Q8Z_ENSURE_REF(conn->secure.cipher_suite);
    // Checked up front so that a buffer that is too small is refused before any byte is written.
    // The layout is format, version, suite, issue time and master secret: with TLS's 2-byte suite
    // and 48-byte secret, 1 + 1 + 2 + 8 + 48 = 60 bytes.
    Q8Z_ENSURE(q8z_stuffer_space_remaining(to) >= Q8Z_TLS12_STATE_SIZE_IN_BYTES, Q8Z_ERR_STUFFER_IS_FULL);
    uint64_t now = 0;
    Q8Z_GUARD(q8z_session_wall_clock(conn->config, &now));
    Q8Z_GUARD(q8z_stuffer_write_uint8(to, Q8Z_STATE_FORMAT_TLS12));
    Q8Z_GUARD(q8z_stuffer_write_uint8(to, conn->actual_protocol_version));
    Q8Z_GUARD(q8z_stuffer_write_bytes(to, conn->secure.cipher_suite->iana_value, Q8Z_TLS_CIPHER_SUITE_LEN));
    Q8Z_GUARD(q8z_stuffer_write_uint64(to, now));
    Q8Z_GUARD(q8z_stuffer_write_bytes(to, conn->secrets.tls12.master_secret, Q8Z_TLS_SECRET_LEN));
    return 0;
}

// Writes the time after which a server stops accepting the keying material in this state. A client
// writes nothing and still succeeds; the reader tests the mode in the same way, so the two must
// change together.
int q8z_tls13_serialize_keying_material_expiration(q8z_connection *conn, uint64_t now, q8z_stuffer *to) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(to);
    if (conn->mode != Q8Z_SERVER) {
        return 0;
    }
    // The lifetime is in seconds and the clock in nanoseconds, hence the factor.
    uint64_t expiration = now + conn->server_keying_material_lifetime * Q8Z_NANOS_PER_SECOND;
    const q8z_psk *chosen = conn->psk_params.chosen_psk;
    if (chosen != nullptr && chosen->type == Q8Z_PSK_TYPE_RESUMPTION) {
        // A resumed session inherits the earlier deadline, so a chain of resumptions cannot
        // stretch it. With a lifetime of 3600 seconds and a chosen PSK that expires in 600, the
        // new state expires in 600.
        expiration = std::min(expiration, chosen->keying_material_expiration);
    }
    return q8z_stuffer_write_uint64(to, expiration);
}

// The order and widths of these writes are the format that q8z_tls13_deserialize_session_state
// reads back, and q8z_connection_get_session_state_size must count the same bytes. A field added
// here has to be added in both.
int q8z_tls13_serialize_resumption_state(q8z_connection *conn, q8z_stuffer *to) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(to);
    Q8Z_ENSURE_REF(conn->secure.cipher_suite);
    uint64_t now = 0;
    Q8Z_GUARD(q8z_session_wall_clock(conn->config, &now));
    const q8z_ticket_fields &fields = conn->tls13_ticket_fields;
    Q8Z_GUARD(q8z_stuffer_write_uint8(to, Q8Z_STATE_FORMAT_TLS13));
    Q8Z_GUARD(q8z_stuffer_write_uint8(to, conn->actual_protocol_version));
    Q8Z_GUARD(q8z_stuffer_write_bytes(to, conn->secure.cipher_suite->iana_value, Q8Z_TLS_CIPHER_SUITE_LEN));
    Q8Z_GUARD(q8z_stuffer_write_uint64(to, now));
    Q8Z_GUARD(q8z_stuffer_write_uint32(to, fields.ticket_age_add));
    // The length goes into a single byte, so a secret of 256 bytes would be written as length 0
    // without this check.
    Q8Z_ENSURE(fields.session_secret.size < 256, Q8Z_ERR_SAFETY);
    Q8Z_GUARD(q8z_stuffer_write_uint8(to, static_cast<uint8_t>(fields.session_secret.size)));
    Q8Z_GUARD(q8z_stuffer_write_bytes(to, fields.session_secret.data, fields.session_secret.size));
    Q8Z_GUARD(q8z_tls13_serialize_keying_material_expiration(conn, now, to));
    // This value doubles as a presence flag: at 0 the protocol and the context are left out
    // altogether, and the reader expects nothing after it.
    uint32_t max_early_data = 0;
    Q8Z_GUARD(q8z_early_data_get_server_max_size(conn, &max_early_data));
    Q8Z_GUARD(q8z_stuffer_write_uint32(to, max_early_data));
    if (max_early_data > 0) {
        const auto protocol_len = static_cast<uint8_t>(strnlen(conn->application_protocol, Q8Z_APPLICATION_PROTOCOL_MAX_LEN));
        Q8Z_GUARD(q8z_stuffer_write_uint8(to, protocol_len));
        Q8Z_GUARD(q8z_stuffer_write_bytes(to, reinterpret_cast<const uint8_t *>(conn->application_protocol), protocol_len));
        Q8Z_ENSURE(conn->server_early_data_context.size <= UINT16_MAX, Q8Z_ERR_SAFETY);
        Q8Z_GUARD(q8z_stuffer_write_uint16(to, static_cast<uint16_t>(conn->server_early_data_context.size)));
        Q8Z_GUARD(q8z_stuffer_write_bytes(to, conn->server_early_data_context.data, conn->server_early_data_context.size));
    }
    return 0;
}

// Chooses the format by protocol version. Each writer puts its own format byte first, and
// q8z_deserialize_resumption_state dispatches on that byte.
int q8z_serialize_resumption_state(q8z_connection *conn, q8z_stuffer *to) {
    Q8Z_ENSURE_REF(conn);
    if (conn->actual_protocol_version > Q8Z_TLS12) {
        return q8z_tls13_serialize_resumption_state(conn, to);
    }
    return q8z_tls12_serialize_resumption_state(conn, to);
}

int q8z_validate_ticket_age(uint64_t current_time, uint64_t ticket_issue_time) {
    // An issue time in the future is refused. This must precede the subtraction, which is unsigned
    // and would wrap to a huge age.
    Q8Z_ENSURE(current_time >= ticket_issue_time, Q8Z_ERR_INVALID_SESSION_TICKET);
    // The division drops the fraction, so an age of 10.9 seconds counts as 10, and a ticket passes
    // until a whole second beyond the maximum has gone by.
    const uint64_t age_in_seconds = (current_time - ticket_issue_time) / Q8Z_NANOS_PER_SECOND;
    Q8Z_ENSURE(age_in_seconds <= Q8Z_TICKET_MAX_AGE_SECONDS, Q8Z_ERR_INVALID_SESSION_TICKET);
    return 0;
}

// Server side of the TLS 1.2 format. The version and suite are already set on the connection, and
// the stored ones must equal them; the master secret is only replaced once these and the age have
// been checked.
int q8z_tls12_deserialize_resumption_state(q8z_connection *conn, q8z_stuffer *from) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(from);
    Q8Z_ENSURE_REF(conn->secure.cipher_suite);
    // One byte less than the full state, because q8z_deserialize_resumption_state has already
    // consumed the format byte.
    Q8Z_ENSURE(q8z_stuffer_data_available(from) >= Q8Z_TLS12_STATE_SIZE_IN_BYTES - 1, Q8Z_ERR_STUFFER_OUT_OF_DATA);
    uint8_t version = 0;
    uint8_t suite[Q8Z_TLS_CIPHER_SUITE_LEN] = {};
    uint64_t issue_time = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(from, &version));
    Q8Z_ENSURE(version == conn->actual_protocol_version, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE);
    Q8Z_GUARD(q8z_stuffer_read_bytes(from, suite, Q8Z_TLS_CIPHER_SUITE_LEN));
    Q8Z_ENSURE(std::memcmp(suite, conn->secure.cipher_suite->iana_value, Q8Z_TLS_CIPHER_SUITE_LEN) == 0,
               Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE);
    uint64_t now = 0;
    Q8Z_GUARD(q8z_session_wall_clock(conn->config, &now));
    Q8Z_GUARD(q8z_stuffer_read_uint64(from, &issue_time));
    // The first test keeps the unsigned subtraction from wrapping. The limit is the config's own,
    // in nanoseconds, unlike the fixed limit in seconds for TLS 1.3 tickets. An age equal to the
    // limit still passes.
    Q8Z_ENSURE(now >= issue_time && now - issue_time <= conn->config->session_state_lifetime_in_nanos,
               Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE);
    return q8z_stuffer_read_bytes(from, conn->secrets.tls12.master_secret, Q8Z_TLS_SECRET_LEN);
}

// Client side of the TLS 1.2 format. Unlike the server's reader it takes the version and suite
// from the state onto the connection instead of comparing them, and it demands the exact length,
// so trailing bytes are refused.
int q8z_tls12_client_deserialize_session_state(q8z_connection *conn, q8z_stuffer *from) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(from);
    Q8Z_ENSURE(q8z_stuffer_data_available(from) == Q8Z_TLS12_STATE_SIZE_IN_BYTES - 1,
               Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE);
    uint8_t version = 0;
    uint8_t suite[Q8Z_TLS_CIPHER_SUITE_LEN] = {};
    uint64_t issue_time = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(from, &version));
    conn->actual_protocol_version = version;
    Q8Z_GUARD(q8z_stuffer_read_bytes(from, suite, Q8Z_TLS_CIPHER_SUITE_LEN));
    Q8Z_GUARD(q8z_set_cipher_as_client(conn, suite));
    // Read only to move past the field to the master secret; the client does not judge the age
    // here.
    Q8Z_GUARD(q8z_stuffer_read_uint64(from, &issue_time));
    return q8z_stuffer_read_bytes(from, conn->secrets.tls12.master_secret, Q8Z_TLS_SECRET_LEN);
}

// Builds a complete PSK in a local variable and moves it into the connection's list as the last
// step. Input that is malformed, too old or expired therefore fails before the list is touched.
int q8z_tls13_deserialize_session_state(q8z_connection *conn, q8z_blob *psk_identity, q8z_stuffer *from) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(psk_identity);
    Q8Z_ENSURE_REF(from);
    q8z_psk psk{};
    psk.type = Q8Z_PSK_TYPE_RESUMPTION;
    // Every path wipes the local PSK; on success its blobs have moved into the connection's list.
    struct Wipe {
        q8z_psk *psk;
        ~Wipe() { (void)q8z_psk_wipe(psk); }
    } wipe{&psk};

    uint8_t version = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(from, &version));
    Q8Z_ENSURE(version > Q8Z_TLS12, Q8Z_ERR_SAFETY);
    uint8_t iana[Q8Z_TLS_CIPHER_SUITE_LEN] = {};
    Q8Z_GUARD(q8z_stuffer_read_bytes(from, iana, Q8Z_TLS_CIPHER_SUITE_LEN));
    q8z_cipher_suite *suite = nullptr;
    Q8Z_GUARD(q8z_cipher_suite_from_iana(iana, &suite));
    // The PSK keeps only the hash of the original suite, which is what the TLS 1.3 binder and key
    // schedule depend on.
    psk.hmac_alg = suite->prf_alg;

    uint64_t now = 0;
    Q8Z_GUARD(q8z_session_wall_clock(conn->config, &now));
    Q8Z_GUARD(q8z_stuffer_read_uint64(from, &psk.ticket_issue_time));
    Q8Z_GUARD(q8z_validate_ticket_age(now, psk.ticket_issue_time));
    Q8Z_GUARD(q8z_stuffer_read_uint32(from, &psk.ticket_age_add));

    uint8_t secret_len = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(from, &secret_len));
    // The length comes from the input, so it is bounded before that many bytes are taken.
    Q8Z_ENSURE(secret_len <= Q8Z_TLS13_RESUMPTION_SECRET_MAX_LEN, Q8Z_ERR_SAFETY);
    // The pointer refers to the stuffer's own memory, which the caller may free after the load, so
    // the secret is copied into a blob that the PSK owns.
    const uint8_t *secret = static_cast<const uint8_t *>(q8z_stuffer_raw_read(from, secret_len));
    Q8Z_ENSURE_REF(secret);
    Q8Z_GUARD(copy_into_blob(&psk.secret, secret, secret_len));

    if (conn->mode == Q8Z_SERVER) {
        Q8Z_GUARD(q8z_stuffer_read_uint64(from, &psk.keying_material_expiration));
        // A deadline equal to the present time already counts as expired.
        Q8Z_ENSURE(now < psk.keying_material_expiration, Q8Z_ERR_KEYING_MATERIAL_EXPIRED);
    }

    uint32_t max_early_data = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint32(from, &max_early_data));
    if (max_early_data > 0) {
        // Early data is tied to the session's parameters, so the suite, protocol and context are
        // kept beside the size limit. When the limit is 0 these fields are absent from the input
        // and the PSK's early data settings stay zeroed.
        psk.early_data_config.max_early_data_size = max_early_data;
        psk.early_data_config.protocol_version = Q8Z_TLS13;
        psk.early_data_config.cipher_suite = suite;
        uint8_t protocol_len = 0;
        Q8Z_GUARD(q8z_stuffer_read_uint8(from, &protocol_len));
        const auto *protocol = static_cast<const uint8_t *>(q8z_stuffer_raw_read(from, protocol_len));
        Q8Z_ENSURE_REF(protocol);
        Q8Z_GUARD(copy_into_blob(&psk.early_data_config.application_protocol, protocol, protocol_len));
        uint16_t context_len = 0;
        Q8Z_GUARD(q8z_stuffer_read_uint16(from, &context_len));
        const auto *context = static_cast<const uint8_t *>(q8z_stuffer_raw_read(from, context_len));
        Q8Z_ENSURE_REF(context);
        Q8Z_GUARD(copy_into_blob(&psk.early_data_config.context, context, context_len));
    }
    // The identity needs its own copy: on a client, psk_identity shares the memory of
    // client_ticket, which is freed as soon as this function succeeds.
    Q8Z_GUARD(copy_into_blob(&psk.identity, psk_identity->data, psk_identity->size));

    // Only now does the connection's PSK list change. A server holds the one ticket it is reading.
    // A client keeps the sessions it read before beside this one and offers them all, so that a
    // server that cannot open one ticket (a key it no longer has) may still open another; the same
    // session read again replaces its earlier copy.
    Q8Z_GUARD(q8z_connection_set_psk_type(conn, Q8Z_PSK_TYPE_RESUMPTION));
    if (conn->mode == Q8Z_SERVER) {
        Q8Z_GUARD(q8z_psk_parameters_wipe(&conn->psk_params));
    } else {
        // The old copy goes before the sizes are added up, otherwise reloading a session would
        // count it twice.
        Q8Z_GUARD(drop_psk_of_identity(conn, &psk.identity));
        uint32_t offered = 0;
        uint32_t one = 0;
        Q8Z_GUARD(q8z_psk_parameters_offered_psks_size(&conn->psk_params, &offered));
        Q8Z_GUARD(q8z_psk_offered_psk_size(&psk, &one));
        // Everything offered must fit a 16-bit length, with 4 bytes added on top. If 65000 bytes
        // are offered already, a PSK of 531 gives 65535 and passes, while one of 532 fails. The
        // cast makes the sum 64-bit so that it cannot wrap.
        Q8Z_ENSURE(static_cast<uint64_t>(offered) + one + 4 <= UINT16_MAX, Q8Z_ERR_OFFERED_PSKS_TOO_LONG);
        // A choice made from the earlier list does not carry over to the changed one.
        conn->psk_params.chosen_psk = nullptr;
    }
    conn->psk_params.type = Q8Z_PSK_TYPE_RESUMPTION;
    void *element = nullptr;
    Q8Z_GUARD(q8z_array_pushback(&conn->psk_params.psk_list, &element));
    // A plain byte copy hands the blobs' memory to the list entry without duplicating it.
    std::memcpy(element, &psk, sizeof(psk));
    // Clears the local PSK so that Wipe finds nothing to release. Without this the destructor
    // would wipe and free the memory that the list entry now owns.
    psk = q8z_psk{};
    return 0;
}

// Entry point for both formats, which consumes the format byte before it hands over. psk_identity
// is used for TLS 1.3 only and may be null for TLS 1.2.
int q8z_deserialize_resumption_state(q8z_connection *conn, q8z_blob *psk_identity, q8z_stuffer *from) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(from);
    uint8_t format = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(from, &format));
    if (format == Q8Z_STATE_FORMAT_TLS12) {
        if (conn->mode == Q8Z_CLIENT) {
            return q8z_tls12_client_deserialize_session_state(conn, from);
        }
        return q8z_tls12_deserialize_resumption_state(conn, from);
    }
    if (format == Q8Z_STATE_FORMAT_TLS13) {
        Q8Z_GUARD(q8z_tls13_deserialize_session_state(conn, psk_identity, from));
        if (conn->mode == Q8Z_CLIENT) {
            // The ticket lives on as the PSK's identity.
            Q8Z_GUARD(q8z_free(&conn->client_ticket));
        }
        return 0;
    }
    Q8Z_BAIL(Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE);
}

// ---- Client session blob. ----

int q8z_connection_get_session_state_size(q8z_connection *conn, size_t *state_size) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(state_size);
    if (conn->actual_protocol_version < Q8Z_TLS13) {
        *state_size = Q8Z_TLS12_STATE_SIZE_IN_BYTES;
        return 0;
    }
    *state_size = Q8Z_TLS13_CLIENT_STATE_FIXED_SIZE + conn->tls13_ticket_fields.session_secret.size;
    uint32_t max_early_data = 0;
    Q8Z_GUARD(q8z_early_data_get_server_max_size(conn, &max_early_data));
    // The extra 3 are the one-byte protocol length and the two-byte context length. With protocol
    // "h2" and a context of 10 bytes this adds 3 + 2 + 10 = 15.
    if (max_early_data > 0) {
        *state_size += 3 + strnlen(conn->application_protocol, Q8Z_APPLICATION_PROTOCOL_MAX_LEN) +
                       conn->server_early_data_context.size;
    }
    return 0;
}

int q8z_connection_get_session_length_impl(q8z_connection *conn, size_t *length) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(length);
    *length = 0;
    size_t state_size = 0;
    if (holds_ticket(conn)) {
        Q8Z_GUARD(q8z_connection_get_session_state_size(conn, &state_size));
        *length = 3 + conn->client_ticket.size + state_size;
    } else if (conn->session_id_len > 0 && conn->actual_protocol_version < Q8Z_TLS13) {
        // The 2 are the kind byte and the one-byte id length, so a 32-byte id with a 60-byte state
        // makes 94. The ticket form takes 3, as its length field has two bytes.
        Q8Z_GUARD(q8z_connection_get_session_state_size(conn, &state_size));
        *length = 2 + conn->session_id_len + state_size;
    }
    return 0;
}

int q8z_client_serialize_resumption_state(q8z_connection *conn, q8z_stuffer *to) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(to);
    if (holds_ticket(conn)) {
        Q8Z_ENSURE(conn->client_ticket.size <= UINT16_MAX, Q8Z_ERR_SAFETY);
        Q8Z_GUARD(q8z_stuffer_write_uint8(to, Q8Z_CLIENT_SESSION_KIND_TICKET));
        Q8Z_GUARD(q8z_stuffer_write_uint16(to, static_cast<uint16_t>(conn->client_ticket.size)));
        Q8Z_GUARD(q8z_stuffer_write(to, &conn->client_ticket));
    } else {
        // A session id can only go with the TLS 1.2 state format; the reader refuses any other
        // combination.
        Q8Z_ENSURE(conn->actual_protocol_version < Q8Z_TLS13, Q8Z_ERR_SAFETY);
        Q8Z_GUARD(q8z_stuffer_write_uint8(to, Q8Z_CLIENT_SESSION_KIND_SESSION_ID));
        Q8Z_GUARD(q8z_stuffer_write_uint8(to, conn->session_id_len));
        Q8Z_GUARD(q8z_stuffer_write_bytes(to, conn->session_id, conn->session_id_len));
    }
    return q8z_serialize_resumption_state(conn, to);
}

int q8z_client_deserialize_with_session_id(q8z_connection *conn, q8z_stuffer *from) {
    Q8Z_ENSURE_REF(conn);
    uint8_t id_len = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(from, &id_len));
    // The upper bound protects the fixed array below, and the last test keeps a truncated blob
    // from being read past its end.
    Q8Z_ENSURE(id_len >= 1 && id_len <= Q8Z_TLS_SESSION_ID_MAX_LEN && id_len <= q8z_stuffer_data_available(from),
               Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE);
    uint8_t id[Q8Z_TLS_SESSION_ID_MAX_LEN] = {};
    Q8Z_GUARD(q8z_stuffer_read_bytes(from, id, id_len));
    // The state is checked before anything is taken over.
    Q8Z_ENSURE(q8z_stuffer_data_available(from) >= 1 && from->blob.data[from->read_cursor] == Q8Z_STATE_FORMAT_TLS12,
               Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE);
    // A null identity is acceptable because the format byte was just seen to be TLS 1.2, whose
    // readers do not use it.
    Q8Z_GUARD(q8z_deserialize_resumption_state(conn, nullptr, from));
    // The id was held in a local array until now, so a state that fails to load leaves the
    // connection's session id as it was.
    std::memcpy(conn->session_id, id, id_len);
    conn->session_id_len = id_len;
    return 0;
}

int q8z_client_deserialize_with_session_ticket(q8z_connection *conn, q8z_stuffer *from) {
    Q8Z_ENSURE_REF(conn);
    uint16_t ticket_len = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(from, &ticket_len));
    Q8Z_ENSURE(ticket_len != 0 && ticket_len <= q8z_stuffer_data_available(from),
               Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE);
    // The connection's ticket buffer is reused for the new ticket, so one that was loaded earlier
    // is overwritten.
    Q8Z_GUARD(q8z_realloc(&conn->client_ticket, ticket_len));
    Q8Z_GUARD(q8z_stuffer_read_bytes(from, conn->client_ticket.data, ticket_len));
    // A shallow copy that shares the ticket's memory and must not be freed. After a TLS 1.3 load
    // client_ticket has been released and this copy dangles; after a TLS 1.2 load the ticket stays
    // on the connection.
    q8z_blob identity = conn->client_ticket;
    const int rc = q8z_deserialize_resumption_state(conn, &identity, from);
    if (rc < 0) {
        // A session that does not load leaves no ticket behind to be offered.
        const int error = q8z_errno;
        // The error and its site are saved before the cleanup and put back after it, so that the
        // caller sees why the load failed and not a result of the free.
        const char *site = q8z_debug_str_get();
        (void)q8z_free(&conn->client_ticket);
        q8z_error_set_without_trace(error, site);
        return -1;
    }
    return 0;
}

int q8z_client_deserialize_resumption_state(q8z_connection *conn, q8z_stuffer *from) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(from);
    uint8_t kind = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(from, &kind));
    switch (kind) {
        case Q8Z_CLIENT_SESSION_KIND_SESSION_ID: return q8z_client_deserialize_with_session_id(conn, from);
        case Q8Z_CLIENT_SESSION_KIND_TICKET: return q8z_client_deserialize_with_session_ticket(conn, from);
        default: Q8Z_BAIL(Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE);
    }
}

// ---- Public functions. ----

int q8z_connection_get_session_length(q8z_connection *conn) {
    size_t length = 0;
    // Failure and a missing session both come out as 0 here. q8z_connection_get_session keeps them
    // apart, with -1 for failure.
    if (conn == nullptr || q8z_connection_get_session_length_impl(conn, &length) < 0) {
        return 0;
    }
    return static_cast<int>(length);
}

// Computes the exact length first, then lets the writer fill a stuffer laid over the caller's
// buffer. It returns the number of bytes written, or 0 with the buffer untouched if there is no
// session.
int q8z_connection_get_session(q8z_connection *conn, uint8_t *session, size_t max_length) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(session);
    size_t length = 0;
    Q8Z_GUARD(q8z_connection_get_session_length_impl(conn, &length));
    if (length == 0) {
        return 0;
    }
    Q8Z_ENSURE(length <= max_length, Q8Z_ERR_SERIALIZED_SESSION_STATE_TOO_LONG);
    std::memset(session, 0, length);
    q8z_blob out{};
    Q8Z_GUARD(q8z_blob_init(&out, session, static_cast<uint32_t>(length)));
    q8z_stuffer to{};
    Q8Z_GUARD(q8z_stuffer_init(&to, &out));
    if (q8z_client_serialize_resumption_state(conn, &to) < 0) {
        // The writer may fail after the secret has gone out, so the partial blob is erased from
        // the caller's memory.
        OPENSSL_cleanse(session, length);
        return -1;
    }
    // Holds the length calculation and the writer to each other: a field counted in one but not in
    // the other shows up here.
    Q8Z_ENSURE(q8z_stuffer_data_available(&to) == length, Q8Z_ERR_SIZE_MISMATCH);
    return static_cast<int>(length);
}

int q8z_connection_set_session(q8z_connection *conn, const uint8_t *session, size_t length) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(session);
    Q8Z_ENSURE(length > 0 && length <= Q8Z_CLIENT_SESSION_MAX_LEN, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE);
    q8z_blob copy{};
    // The loader works on a private copy, because the stuffer needs a writable blob and the
    // caller's session is const.
    Q8Z_GUARD(q8z_alloc(&copy, static_cast<uint32_t>(length)));
    std::memcpy(copy.data, session, length);
    q8z_stuffer from{};
    // From here on errors are carried in rc instead of returning at once, so that every path
    // reaches the zeroizing free; the copy contains session secrets.
    int rc = q8z_stuffer_init(&from, &copy);
    if (rc == 0) {
        // A freshly initialised stuffer counts as empty. Moving the write position makes the
        // copied bytes available for reading.
        rc = q8z_stuffer_skip_write(&from, static_cast<uint32_t>(length));
    }
    if (rc == 0) {
        rc = q8z_client_deserialize_resumption_state(conn, &from);
    }
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    (void)q8z_blob_zeroize_free(&copy);
    if (rc < 0) {
        q8z_error_set_without_trace(error, site);
        return -1;
    }
    return 0;
}

int q8z_connection_get_session_ticket_lifetime_hint(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(holds_ticket(conn), Q8Z_ERR_SESSION_TICKET_NOT_SUPPORTED);
    return static_cast<int>(conn->ticket_lifetime_hint);
}

int q8z_connection_is_session_resumed(q8z_connection *conn) {
    if (conn == nullptr) {
        return 0;
    }
    const uint32_t type = conn->handshake.handshake_type;
    // Resumption needs a handshake that has been negotiated and is not a full one; before
    // negotiation the answer is 0.
    if (!(type & NEGOTIATED) || (type & FULL_HANDSHAKE)) {
        return 0;
    }
    // Before TLS 1.3 a handshake that is not full is a resumption in itself. In TLS 1.3 an
    // external PSK shortens the handshake too, so the PSK type must decide.
    return (conn->actual_protocol_version < Q8Z_TLS13 || conn->psk_params.type == Q8Z_PSK_TYPE_RESUMPTION) ? 1 : 0;
}

int q8z_connection_is_ocsp_stapled(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // TLS 1.2 sends the OCSP response in a handshake message of its own, which shows in the
    // handshake type. TLS 1.3 carries it in an extension of the Certificate message, so other
    // state has to be consulted.
    if (conn->actual_protocol_version < Q8Z_TLS13) {
        return (conn->handshake.handshake_type & OCSP_STATUS) ? 1 : 0;
    }
    // A request from the client is not enough on a server: the chosen chain must also have a
    // response to send.
    if (conn->mode == Q8Z_SERVER) {
        return (conn->status_type == Q8Z_STATUS_REQUEST_OCSP && conn->our_chain_and_key != nullptr &&
                conn->our_chain_and_key->ocsp_status.size > 0)
                   ? 1
                   : 0;
    }
    return conn->status_type == Q8Z_STATUS_REQUEST_OCSP ? 1 : 0;
}

// ---- Session-id cache. ----

int q8z_store_to_cache(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_GUARD(check_session_id(conn));
    Q8Z_ENSURE_REF(conn->config->cache_store);
    uint8_t data[Q8Z_TLS12_TICKET_SIZE_IN_BYTES] = {};
    q8z_blob entry{};
    Q8Z_GUARD(q8z_blob_init(&entry, data, sizeof(data)));
    q8z_stuffer to{};
    Q8Z_GUARD(q8z_stuffer_init(&to, &entry));
    // The state is encrypted before the callback receives it, so the application's cache does not
    // see the master secret.
    Q8Z_GUARD(q8z_encrypt_session_cache(conn, &to));
    (void)conn->config->cache_store(conn, conn->config->cache_store_data, Q8Z_SESSION_CACHE_ENTRY_TTL_SECONDS,
                                    conn->session_id, conn->session_id_len, data, q8z_stuffer_data_available(&to));
    return 0;
}

// Looks the session id up through the application's callback, then decrypts the entry and loads it
// into the connection. The callback can report that it has no answer yet, in which case the call
// fails with a blocked error.
int q8z_resume_from_cache(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_GUARD(check_session_id(conn));
    Q8Z_ENSURE_REF(conn->config->cache_retrieve);
    uint8_t data[Q8Z_TLS12_TICKET_SIZE_IN_BYTES] = {};
    // Passed in as the buffer's capacity and handed back as the entry's size, which must then
    // match exactly.
    uint64_t size = sizeof(data);
    const int rc = conn->config->cache_retrieve(conn, conn->config->cache_retrieve_data, conn->session_id,
                                                conn->session_id_len, data, &size);
    // Tested before the general check, since -2 is negative as well and would otherwise be
    // reported as a failed retrieval.
    Q8Z_ENSURE(rc != -2, Q8Z_ERR_ASYNC_BLOCKED);
    Q8Z_ENSURE(rc >= 0, Q8Z_ERR_FAILED_CACHE_RETRIEVAL);
    Q8Z_ENSURE(size == sizeof(data), Q8Z_ERR_SIZE_MISMATCH);
    q8z_blob entry{};
    Q8Z_GUARD(q8z_blob_init(&entry, data, sizeof(data)));
    q8z_stuffer from{};
    Q8Z_GUARD(q8z_stuffer_init(&from, &entry));
    Q8Z_GUARD(q8z_stuffer_skip_write(&from, sizeof(data)));
    // The result is held back so that the buffer is erased whether or not the decryption succeeds.
    const int result = q8z_decrypt_session_cache(conn, &from);
    OPENSSL_cleanse(data, sizeof(data));
    return result;
}

}  // extern "C"
