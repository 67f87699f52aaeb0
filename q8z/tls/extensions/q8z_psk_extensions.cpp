// The TLS 1.3 extensions of pre-shared keys, early data, HelloRetryRequest cookies and QUIC:
// pre_shared_key (ClientHello and ServerHello), psk_key_exchange_modes, early_data (ClientHello,
// EncryptedExtensions, NewSessionTicket), cookie and the QUIC transport parameters.
#include <cstring>

#include "internal/macros.h"
#include "q8z/mem.h"
#include "utils/q8z_safety.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_application_protocols.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_config.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_early_data.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_handshake_transitions.h"
#include "tls/q8z_psk.h"
#include "tls/q8z_tls13.h"

namespace {

// These are type numbers as they appear on the wire. They have to pass through
// q8z_extension_iana_value_to_id before they can index the parsed extension array or the
// received-extension bitmap.
constexpr uint16_t kPreSharedKeyIana = 41;
constexpr uint16_t kPskKeyExchangeModesIana = 45;
constexpr uint16_t kKeyShareIana = 51;
constexpr uint8_t kPskDheKeWire = 1;
// Bounds the work one ClientHello can cause: however many tickets it lists,
// q8z_select_resumption_psk stops after this many.
constexpr int kMaxTicketsTried = 3;
constexpr uint64_t kNanosPerMilli = 1000000ULL;

// Each extension owns one bit, eight to a byte: internal id 10 is bit 2 of byte 1 (10 / 8 = 1, 10
// % 8 = 2). A type without an internal id has no bit at all, so it counts as not received rather
// than indexing outside the bitmap.
bool extension_received(const q8z_connection *conn, uint16_t iana) {
    const q8z_extension_type_id id = q8z_extension_iana_value_to_id(iana);
    if (id == q8z_unsupported_extension) {
        return false;
    }
    return (conn->extension_requests_received[id / 8] & (1U << (id % 8))) != 0;
}

// After a HelloRetryRequest only PSKs of the chosen suite's hash are offered again.
bool psk_offered_now(q8z_connection *conn, const q8z_psk *psk) {
    // Sending the identities, reserving the binders and mapping the server's index back in
    // q8z_server_psk_recv all depend on this one filter. If one of them used a different test, the
    // index would point at the wrong PSK.
    if (!q8z_handshake_type_check_tls13_flag(conn, HELLO_RETRY_REQUEST)) {
        return true;
    }
    return conn->secure.cipher_suite != nullptr && psk->hmac_alg == conn->secure.cipher_suite->prf_alg;
}

}  // namespace

extern "C" {

// The age in milliseconds plus the ticket's own addend, modulo 2^32. A ticket issued 2,500,000,000
// ns ago has an age of 2500; with an addend of 4294967000 the sum wraps to 2204. External PSKs
// have no ticket, so their age is zero.
int q8z_generate_obfuscated_ticket_age(const q8z_psk *psk, uint64_t current_time, uint32_t *output) {
    Q8Z_ENSURE_REF(psk);
    Q8Z_ENSURE_REF(output);
    if (psk->type == Q8Z_PSK_TYPE_EXTERNAL) {
        *output = 0;
        return 0;
    }
    // The subtraction is unsigned: a clock that stands before the issue time would give a huge
    // age, so it is an error instead.
    Q8Z_ENSURE(current_time >= psk->ticket_issue_time, Q8Z_ERR_SAFETY);
    const uint64_t age_in_millis = (current_time - psk->ticket_issue_time) / kNanosPerMilli;
    // Only the final addition may wrap. An age that does not fit 32 bits, a little over 49 days,
    // is refused rather than cut off.
    Q8Z_ENSURE(age_in_millis <= UINT32_MAX, Q8Z_ERR_SAFETY);
    *output = psk->ticket_age_add + static_cast<uint32_t>(age_in_millis);
    return 0;
}

// pre_shared_key, ClientHello.

bool q8z_client_psk_should_send(q8z_connection *conn) {
    if (conn == nullptr || conn->psk_params.psk_list.len == 0) {
        return false;
    }
    // A list that is not empty may still have nothing to offer: after a HelloRetryRequest every
    // PSK in it can have the wrong hash. A PSK that cannot be fetched counts as not offered.
    for (uint32_t i = 0; i < conn->psk_params.psk_list.len; ++i) {
        q8z_psk *psk = nullptr;
        if (q8z_connection_get_psk(conn, i, &psk) == 0 && psk_offered_now(conn, psk)) {
            return true;
        }
    }
    return false;
}

int q8z_client_psk_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(out);
    Q8Z_ENSURE_REF(conn->config);
    // The size of the identity list is known only after the filter has run over every PSK, so its
    // two bytes are reserved here and filled in after the loop.
    q8z_stuffer_reservation identities_size{};
    Q8Z_GUARD(q8z_stuffer_reserve_uint16(out, &identities_size));
    // Starts at two for the list's own size field; every offered PSK then adds one length byte and
    // its digest size. One PSK with a 32-byte digest and one with a 48-byte digest give 2 + 33 +
    // 49 = 84.
    uint32_t binder_list_size = sizeof(uint16_t);
    for (uint32_t i = 0; i < conn->psk_params.psk_list.len; ++i) {
        q8z_psk *psk = nullptr;
        Q8Z_GUARD(q8z_connection_get_psk(conn, i, &psk));
        if (!psk_offered_now(conn, psk)) {
            continue;
        }
        Q8Z_GUARD(q8z_stuffer_write_uint16(out, static_cast<uint16_t>(psk->identity.size)));
        Q8Z_GUARD(q8z_stuffer_write(out, &psk->identity));
        // The clock is read for every offered PSK, external ones included although their age is
        // zero, so a config without a wall clock cannot offer any PSK.
        Q8Z_ENSURE_REF(conn->config->wall_clock);
        uint64_t now = 0;
        Q8Z_ENSURE(conn->config->wall_clock(conn->config->sys_clock_ctx, &now) >= 0, Q8Z_ERR_SAFETY);
        uint32_t age = 0;
        Q8Z_GUARD(q8z_generate_obfuscated_ticket_age(psk, now, &age));
        Q8Z_GUARD(q8z_stuffer_write_uint32(out, age));
        uint8_t size = 0;
        Q8Z_GUARD(q8z_hmac_digest_size(psk->hmac_alg, &size));
        binder_list_size += size + 1U;
    }
    Q8Z_ENSURE(binder_list_size <= UINT16_MAX, Q8Z_ERR_SIZE_MISMATCH);
    Q8Z_GUARD(q8z_stuffer_write_vector_size(&identities_size));
    // The stored size includes the two-byte list prefix and equals the gap skipped below. Nothing
    // may be written to the ClientHello after that gap, because the receiver takes the binders to
    // be its last bytes.
    conn->psk_params.binder_list_size = static_cast<uint16_t>(binder_list_size);
    // The binders need the whole ClientHello: room now, written when the message is finished.
    return q8z_stuffer_skip_write(out, binder_list_size);
}

// The outer loop runs over the server's own list, so the server's order decides, not the client's.
// With A, B configured and B, A offered, A is chosen with wire index 1. The wire index is kept
// because both the binder lookup and the ServerHello need the client's numbering.
int q8z_select_external_psk(q8z_connection *conn, q8z_offered_psk_list *psk_list) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(psk_list);
    conn->psk_params.chosen_psk = nullptr;
    // Every pair is compared, whatever matched first, so the time does not tell where.
    for (uint32_t i = 0; i < conn->psk_params.psk_list.len; ++i) {
        q8z_psk *psk = nullptr;
        Q8Z_GUARD(q8z_connection_get_psk(conn, i, &psk));
        // The inner loop has consumed the offered list by the end of each round, so it must be
        // rewound before the next configured PSK is compared.
        Q8Z_GUARD(q8z_offered_psk_list_reread(psk_list));
        while (q8z_offered_psk_list_has_next(psk_list)) {
            q8z_offered_psk offered{};
            Q8Z_GUARD(q8z_offered_psk_list_next(psk_list, &offered));
            // Only the length both identities share is compared, so neither buffer is read past
            // its end. The size test then rejects a mere prefix: "ab" against "abc" agrees on two
            // bytes but is no match.
            const uint32_t shorter = psk->identity.size < offered.identity.size ? psk->identity.size : offered.identity.size;
            const bool equal = q8z_constant_time_equals(psk->identity.data, offered.identity.data, shorter) &&
                               psk->identity.size == offered.identity.size;
            if (equal && conn->psk_params.chosen_psk == nullptr) {
                conn->psk_params.chosen_psk = psk;
                conn->psk_params.chosen_psk_wire_index = offered.wire_index;
            }
        }
    }
    // No match is reported as an error, which client_psk_recv turns into a full handshake.
    Q8Z_ENSURE_REF(conn->psk_params.chosen_psk);
    return 0;
}

// Tickets are tried in the client's order and the first one that can be chosen wins. A ticket that
// cannot be chosen only moves the loop on, while a list that cannot be read ends it with an error.
// If only the fourth ticket is good, the result is still an error.
int q8z_select_resumption_psk(q8z_connection *conn, q8z_offered_psk_list *psk_list) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(psk_list);
    conn->psk_params.chosen_psk = nullptr;
    for (int tried = 0; tried < kMaxTicketsTried && q8z_offered_psk_list_has_next(psk_list); ++tried) {
        q8z_offered_psk offered{};
        Q8Z_GUARD(q8z_offered_psk_list_next(psk_list, &offered));
        if (q8z_offered_psk_list_choose_psk(psk_list, &offered) == 0) {
            return 0;
        }
    }
    Q8Z_BAIL(Q8Z_ERR_INVALID_SESSION_TICKET);
}

int q8z_client_psk_recv_identity_list(q8z_connection *conn, q8z_stuffer *wire_identities_in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_ENSURE_REF(wire_identities_in);
    // Clears a choice left from an earlier ClientHello, so that the check at the end sees only
    // what this selection made.
    conn->psk_params.chosen_psk = nullptr;
    q8z_offered_psk_list psk_list{};
    psk_list.conn = conn;
    // A copy of the stuffer, with cursors of its own: walking the list leaves the caller's stuffer
    // where it was.
    psk_list.wire_data = *wire_identities_in;
    // A selection callback replaces both built-in strategies, whatever the type of the PSKs.
    if (conn->config->psk_selection_cb != nullptr) {
        Q8Z_ENSURE(conn->config->psk_selection_cb(conn, conn->config->psk_selection_ctx, &psk_list) >= 0,
                   Q8Z_ERR_CANCELLED);
    } else if (conn->psk_params.type == Q8Z_PSK_TYPE_EXTERNAL) {
        Q8Z_GUARD(q8z_select_external_psk(conn, &psk_list));
    } else {
        Q8Z_GUARD(q8z_select_resumption_psk(conn, &psk_list));
    }
    // A callback can return success without having chosen anything; that ends as an error here and
    // so as a full handshake in client_psk_recv.
    Q8Z_ENSURE_REF(conn->psk_params.chosen_psk);
    return 0;
}

int q8z_client_psk_recv_identities(q8z_connection *conn, q8z_stuffer *extension) {
    Q8Z_ENSURE_REF(conn);
    uint16_t identity_list_size = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(extension, &identity_list_size));
    // The identities are not copied: the view below points into the extension's own memory. The
    // read also moves the extension to the binder list, which q8z_client_psk_recv_binders expects
    // to find next.
    uint8_t *identities = static_cast<uint8_t *>(q8z_stuffer_raw_read(extension, identity_list_size));
    Q8Z_ENSURE_REF(identities);
    q8z_blob view{};
    Q8Z_GUARD(q8z_blob_init(&view, identities, identity_list_size));
    q8z_stuffer identities_in{};
    Q8Z_GUARD(q8z_stuffer_init(&identities_in, &view));
    // A newly initialised stuffer counts as empty. Moving the write cursor over the bytes already
    // in place makes them readable.
    Q8Z_GUARD(q8z_stuffer_skip_write(&identities_in, identity_list_size));
    return q8z_client_psk_recv_identity_list(conn, &identities_in);
}

// Binders stand in the same order as the identities, so the one to verify is found by counting.
// For wire index 1 the first binder is read and passed over, and the second is verified. Later
// binders are not looked at.
int q8z_client_psk_recv_binder_list(q8z_connection *conn, const q8z_blob *partial_client_hello,
                                    q8z_stuffer *binder_list) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->psk_params.chosen_psk);
    for (uint32_t index = 0; q8z_stuffer_data_available(binder_list) > 0; ++index) {
        uint8_t binder_size = 0;
        Q8Z_GUARD(q8z_stuffer_read_uint8(binder_list, &binder_size));
        uint8_t *binder_data = static_cast<uint8_t *>(q8z_stuffer_raw_read(binder_list, binder_size));
        Q8Z_ENSURE_REF(binder_data);
        if (index == conn->psk_params.chosen_psk_wire_index) {
            q8z_blob binder{};
            Q8Z_GUARD(q8z_blob_init(&binder, binder_data, binder_size));
            return q8z_psk_verify_binder(conn, conn->psk_params.chosen_psk, partial_client_hello, &binder);
        }
    }
    // The list ended before it reached the chosen identity's position, so there is nothing that
    // proves possession of the key.
    Q8Z_BAIL(Q8Z_ERR_BAD_MESSAGE);
}

int q8z_client_psk_recv_binders(q8z_connection *conn, q8z_stuffer *extension) {
    Q8Z_ENSURE_REF(conn);
    uint16_t binders_size = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(extension, &binders_size));
    uint8_t *binders = static_cast<uint8_t *>(q8z_stuffer_raw_read(extension, binders_size));
    Q8Z_ENSURE_REF(binders);
    // The ClientHello up to the binders: the handshake buffer holds the whole message, and the
    // binders are its last bytes.
    const q8z_stuffer *io = &conn->handshake.io;
    // The list's own size field is cut off together with the binders. With 300 bytes in the
    // handshake buffer and a binder list of 33, 35 bytes are dropped and the binder is checked
    // over the first 265. The check that follows keeps this subtraction from wrapping.
    const uint32_t binders_wire_size = static_cast<uint32_t>(binders_size) + sizeof(uint16_t);
    Q8Z_ENSURE(io->write_cursor >= binders_wire_size, Q8Z_ERR_SAFETY);
    q8z_blob partial{};
    Q8Z_GUARD(q8z_blob_init(&partial, io->blob.data, io->write_cursor - binders_wire_size));
    q8z_blob view{};
    Q8Z_GUARD(q8z_blob_init(&view, binders, binders_size));
    q8z_stuffer binder_list{};
    Q8Z_GUARD(q8z_stuffer_init(&binder_list, &view));
    Q8Z_GUARD(q8z_stuffer_skip_write(&binder_list, binders_size));
    return q8z_client_psk_recv_binder_list(conn, &partial, &binder_list);
}

namespace {

// The whole body, read from a copy: a list of identities, then a list of exactly as many binders,
// then nothing.
int check_psk_body(const q8z_stuffer *extension) {
    // Only the copy's cursor moves, so client_psk_recv still starts at the first identity. A
    // minimal body has size 9 (2 length bytes, a 3-byte identity, 4 age bytes), then size 33 (1
    // length byte, a 32-byte binder), which counts one of each.
    q8z_stuffer in = *extension;
    uint16_t size = 0;
    Q8Z_ENSURE(q8z_stuffer_read_uint16(&in, &size) == 0 && size <= q8z_stuffer_data_available(&in),
               Q8Z_ERR_BAD_MESSAGE);
    uint32_t identities = 0;
    for (const uint32_t end = in.read_cursor + size; in.read_cursor < end; ++identities) {
        uint16_t length = 0;
        Q8Z_ENSURE(q8z_stuffer_read_uint16(&in, &length) == 0 && length > 0 &&
                       static_cast<uint32_t>(length) + 4 <= end - in.read_cursor,
                   Q8Z_ERR_BAD_MESSAGE);
        Q8Z_GUARD(q8z_stuffer_skip_read(&in, length + 4u));  // identity and obfuscated age
    }
    // The binder list has to fill the rest of the body exactly; a smaller size would leave bytes
    // that belong to neither list.
    Q8Z_ENSURE(q8z_stuffer_read_uint16(&in, &size) == 0 && size == q8z_stuffer_data_available(&in),
               Q8Z_ERR_BAD_MESSAGE);
    uint32_t binders = 0;
    for (; q8z_stuffer_data_available(&in) > 0; ++binders) {
        uint8_t length = 0;
        Q8Z_ENSURE(q8z_stuffer_read_uint8(&in, &length) == 0 && length > 0 &&
                       length <= q8z_stuffer_data_available(&in),
                   Q8Z_ERR_BAD_MESSAGE);
        Q8Z_GUARD(q8z_stuffer_skip_read(&in, length));
    }
    // Equal counts matter because an identity and its binder are tied together by position alone.
    Q8Z_ENSURE(identities > 0 && binders == identities, Q8Z_ERR_BAD_MESSAGE);
    return 0;
}

int client_psk_recv(q8z_connection *conn, q8z_stuffer *extension);

}  // namespace

int q8z_client_psk_recv(q8z_connection *conn, q8z_stuffer *extension) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(extension);
    // This has to come before the choice: a body refused here fails the handshake, whereas
    // client_psk_recv answers a failure to read or match identities with a full handshake and
    // would hide the error.
    Q8Z_GUARD(check_psk_body(extension));
    Q8Z_GUARD(client_psk_recv(conn, extension));
    // What the choice did not need to read was checked above.
    return q8z_stuffer_skip_read(extension, q8z_stuffer_data_available(extension));
}

namespace {

int client_psk_recv(q8z_connection *conn, q8z_stuffer *extension) {
    const q8z_parsed_extensions_list *parsed = &conn->client_hello.extensions;
    // Keeps the count - 1 below from wrapping on an empty list.
    Q8Z_ENSURE(parsed->count > 0, Q8Z_ERR_SAFETY);
    const q8z_extension_type_id psk_id = q8z_extension_iana_value_to_id(kPreSharedKeyIana);
    Q8Z_ENSURE(psk_id != q8z_unsupported_extension, Q8Z_ERR_SAFETY);
    // pre_shared_key must be the last extension: the binders cover everything before them, and
    // q8z_client_psk_recv_binders finds them by counting back from the end of the message.
    Q8Z_ENSURE(parsed->parsed_extensions[psk_id].wire_index == parsed->count - 1, Q8Z_ERR_UNSUPPORTED_EXTENSION);
    Q8Z_ENSURE(extension_received(conn, kPskKeyExchangeModesIana), Q8Z_ERR_MISSING_EXTENSION);
    // The mode is set by q8z_psk_key_exchange_modes_recv, so that extension has to be processed
    // before this one. Otherwise every PSK would be passed over here.
    if (conn->psk_params.psk_ke_mode != Q8Z_PSK_DHE_KE) {
        // No mode we support: a full handshake.
        return 0;
    }
    Q8Z_ENSURE(extension_received(conn, kKeyShareIana), Q8Z_ERR_MISSING_EXTENSION);
    if (q8z_client_psk_recv_identities(conn, extension) < 0) {
        // Identities that match nothing, tickets that do not open: a full handshake.
        conn->psk_params.chosen_psk = nullptr;
        // The failure is tolerated, so its error code must not remain for a later caller to
        // mistake for a real one.
        q8z_errno = Q8Z_ERR_OK;
        return 0;
    }
    if (conn->psk_params.chosen_psk != nullptr) {
        // Unlike an unknown identity, a wrong binder is not forgiven: once a PSK has been chosen,
        // a failed check ends the handshake.
        Q8Z_GUARD(q8z_client_psk_recv_binders(conn, extension));
    }
    return 0;
}

}  // namespace

int q8z_client_psk_is_missing(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // Early data needs a pre-shared key.
    Q8Z_ENSURE(conn->early_data_state != Q8Z_EARLY_DATA_STATE_REQUESTED, Q8Z_ERR_UNSUPPORTED_EXTENSION);
    return 0;
}

// pre_shared_key, ServerHello.

bool q8z_server_psk_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->psk_params.chosen_psk != nullptr;
}

int q8z_server_psk_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->psk_params.chosen_psk);
    // The client's numbering, not the position in the server's own list, which the client does not
    // know.
    return q8z_stuffer_write_uint16(out, conn->psk_params.chosen_psk_wire_index);
}

int q8z_server_psk_recv(q8z_connection *conn, q8z_stuffer *extension) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(extension);
    // Only PSK with (EC)DHE is offered, so the ServerHello must carry a key share too.
    Q8Z_ENSURE(extension_received(conn, kKeyShareIana), Q8Z_ERR_MISSING_EXTENSION);
    conn->psk_params.psk_ke_mode = Q8Z_PSK_DHE_KE;
    uint16_t chosen_index = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(extension, &chosen_index));
    // A first bound only. After a HelloRetryRequest fewer PSKs may have been offered than the list
    // holds, so an index can pass here and still match nothing in the loop.
    Q8Z_ENSURE(chosen_index < conn->psk_params.psk_list.len, Q8Z_ERR_INVALID_ARGUMENT);
    // The index counts the identities this ClientHello offered; after a HelloRetryRequest those
    // of another hash were left out, so the list position can differ from the wire position.
    q8z_psk *chosen = nullptr;
    uint32_t offered = 0;
    for (uint32_t i = 0; i < conn->psk_params.psk_list.len && chosen == nullptr; ++i) {
        q8z_psk *psk = nullptr;
        Q8Z_GUARD(q8z_connection_get_psk(conn, i, &psk));
        // The counter advances only for PSKs that pass the filter. With A, B, C in the list and B
        // left out for its hash, index 1 skips B and selects C, at list position 2.
        if (psk_offered_now(conn, psk) && offered++ == chosen_index) {
            chosen = psk;
        }
    }
    Q8Z_ENSURE(chosen != nullptr, Q8Z_ERR_INVALID_ARGUMENT);
    conn->psk_params.chosen_psk_wire_index = chosen_index;
    conn->psk_params.chosen_psk = chosen;
    return 0;
}

// psk_key_exchange_modes.

bool q8z_psk_key_exchange_modes_should_send(q8z_connection *conn) { return q8z_client_psk_should_send(conn); }

int q8z_psk_key_exchange_modes_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    // A list of one byte: PSK with (EC)DHE is the only mode offered, which is why
    // q8z_server_psk_recv can insist on a key share.
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, 1));
    return q8z_stuffer_write_uint8(out, kPskDheKeWire);
}

int q8z_psk_key_exchange_modes_recv(q8z_connection *conn, q8z_stuffer *extension) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(extension);
    uint8_t size = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(extension, &size));
    // A list that claims more bytes than the body has is not an error here. The mode stays as it
    // was, and unless it is already Q8Z_PSK_DHE_KE, client_psk_recv goes on to a full handshake.
    if (size > q8z_stuffer_data_available(extension)) {
        return 0;
    }
    Q8Z_ENSURE(size == q8z_stuffer_data_available(extension), Q8Z_ERR_BAD_MESSAGE);  // the list ends the body
    for (uint8_t i = 0; i < size; ++i) {
        uint8_t mode = 0;
        Q8Z_GUARD(q8z_stuffer_read_uint8(extension, &mode));
        // Other modes are passed over without an error, so a client may list modes this server
        // does not know.
        if (mode == kPskDheKeWire) {
            conn->psk_params.psk_ke_mode = Q8Z_PSK_DHE_KE;
            break;
        }
    }
    return 0;
}

// early_data.

int q8z_early_data_config_is_possible(q8z_connection *conn) {
    // The answer is the return code: an error means no early data, and the should_send test reads
    // it that way. Only the first PSK counts, because early data is protected under the first
    // identity offered. Its version, cipher suite and application protocol must all still be
    // available on this connection, since the data is sent before the server can negotiate
    // anything.
    Q8Z_ENSURE_REF(conn);
    q8z_psk *first = nullptr;
    Q8Z_GUARD(q8z_connection_get_psk(conn, 0, &first));
    const q8z_early_data_config *config = &first->early_data_config;
    Q8Z_ENSURE(config->max_early_data_size > 0, Q8Z_ERR_SAFETY);
    const int version = q8z_connection_get_protocol_version(conn);
    Q8Z_ENSURE(version >= config->protocol_version, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(version == Q8Z_TLS13, Q8Z_ERR_SAFETY);
    const q8z_cipher_preferences *preferences = nullptr;
    Q8Z_GUARD(q8z_connection_get_cipher_preferences(conn, &preferences));
    Q8Z_ENSURE_REF(preferences);
    bool suite_offered = false;
    for (uint8_t i = 0; i < preferences->count; ++i) {
        suite_offered = suite_offered || preferences->suites[i] == config->cipher_suite;
    }
    Q8Z_ENSURE(suite_offered, Q8Z_ERR_SAFETY);
    // An empty protocol means that the early data is not bound to one, so the connection's
    // preferences do not matter.
    if (config->application_protocol.size > 0) {
        q8z_blob *protocols = nullptr;
        Q8Z_GUARD(q8z_connection_get_protocol_preferences(conn, &protocols));
        Q8Z_ENSURE_REF(protocols);
        q8z_blob wanted = config->application_protocol;
        uint8_t contains = 0;
        Q8Z_GUARD(q8z_protocol_preferences_contain(protocols, &wanted, &contains));
        Q8Z_ENSURE(contains, Q8Z_ERR_SAFETY);
    }
    return 0;
}

int q8z_setup_middlebox_compat_for_early_data(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // With early data the client's ChangeCipherSpec has to go out before that data, not later in
    // the handshake; the second flag selects that order. Both sides call this so that they follow
    // the same message sequence.
    if (q8z_is_middlebox_compat_enabled(conn)) {
        Q8Z_GUARD(q8z_handshake_type_set_tls13_flag(conn, MIDDLEBOX_COMPAT));
        Q8Z_GUARD(q8z_handshake_type_set_tls13_flag(conn, EARLY_CLIENT_CCS));
    }
    return 0;
}

bool q8z_client_early_data_indication_should_send(q8z_connection *conn) {
    // The list length is tested first because q8z_early_data_config_is_possible fetches PSK 0. A
    // ClientHello that follows a HelloRetryRequest never carries early data.
    return conn != nullptr && conn->psk_params.psk_list.len > 0 && q8z_early_data_config_is_possible(conn) == 0 &&
           conn->early_data_expected && !q8z_handshake_type_check_tls13_flag(conn, HELLO_RETRY_REQUEST) &&
           q8z_client_psk_should_send(conn);
}

int q8z_client_early_data_indication_send(q8z_connection *conn, q8z_stuffer * /*out*/) {
    // The extension has no body, so its effect lies in the handshake flags and in the state, which
    // the later steps on both sides test.
    Q8Z_GUARD(q8z_setup_middlebox_compat_for_early_data(conn));
    return q8z_connection_set_early_data_state(conn, Q8Z_EARLY_DATA_STATE_REQUESTED);
}

int q8z_client_early_data_indiction_recv(q8z_connection *conn, q8z_stuffer * /*in*/) {
    Q8Z_ENSURE_REF(conn);
    // Only the first ClientHello may carry it.
    Q8Z_ENSURE(conn->handshake.message_number == 0, Q8Z_ERR_UNSUPPORTED_EXTENSION);
    Q8Z_GUARD(q8z_setup_middlebox_compat_for_early_data(conn));
    return q8z_connection_set_early_data_state(conn, Q8Z_EARLY_DATA_STATE_REQUESTED);
}

int q8z_client_early_data_indication_is_missing(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // A rejection stands: the ClientHello after a HelloRetryRequest comes without the extension,
    // and that must not turn REJECTED into NOT_REQUESTED.
    if (conn->early_data_state != Q8Z_EARLY_DATA_STATE_REJECTED) {
        Q8Z_GUARD(q8z_connection_set_early_data_state(conn, Q8Z_EARLY_DATA_STATE_NOT_REQUESTED));
    }
    return 0;
}

bool q8z_server_early_data_indication_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->early_data_state == Q8Z_EARLY_DATA_STATE_ACCEPTED;
}

int q8z_server_early_data_indication_send(q8z_connection *, q8z_stuffer *) { return 0; }

int q8z_server_early_data_indication_recv(q8z_connection *conn, q8z_stuffer * /*in*/) {
    Q8Z_ENSURE_REF(conn);
    // The server's acceptance is not taken at its word. The check comes before the state and the
    // flag change, so a refused acceptance leaves both untouched.
    Q8Z_ENSURE(q8z_early_data_is_valid_for_connection(conn), Q8Z_ERR_EARLY_DATA_NOT_ALLOWED);
    Q8Z_GUARD(q8z_connection_set_early_data_state(conn, Q8Z_EARLY_DATA_STATE_ACCEPTED));
    return q8z_handshake_type_set_tls13_flag(conn, WITH_EARLY_DATA);
}

int q8z_server_early_data_indication_is_missing(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // Silence from the server means refusal, but only when early data was asked for; in other
    // states there is nothing to reject.
    if (conn->early_data_state == Q8Z_EARLY_DATA_STATE_REQUESTED) {
        Q8Z_GUARD(q8z_connection_set_early_data_state(conn, Q8Z_EARLY_DATA_STATE_REJECTED));
    }
    return 0;
}

// cookie. The server's record carries it in a HelloRetryRequest; the client keeps it and returns
// it in its second ClientHello.

bool q8z_cookie_should_send(q8z_connection *conn) {
    return conn != nullptr && q8z_stuffer_data_available(&conn->cookie_stuffer) > 0;
}

int q8z_cookie_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(out);
    const uint32_t size = q8z_stuffer_data_available(&conn->cookie_stuffer);
    Q8Z_ENSURE(size <= UINT16_MAX, Q8Z_ERR_SIZE_MISMATCH);
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, static_cast<uint16_t>(size)));
    // Reads from the cursor without moving it, so the cookie stays in the connection and
    // q8z_cookie_should_send keeps returning true.
    return q8z_stuffer_write_bytes(out, conn->cookie_stuffer.blob.data + conn->cookie_stuffer.read_cursor, size);
}

int q8z_cookie_recv(q8z_connection *conn, q8z_stuffer *extension) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(extension);
    uint16_t size = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(extension, &size));
    // The inner size must account for the whole body, so neither a short cookie nor trailing bytes
    // get through.
    Q8Z_ENSURE(size == q8z_stuffer_data_available(extension), Q8Z_ERR_BAD_MESSAGE);
    // Wiping first makes a new cookie replace the old one instead of being appended to it.
    Q8Z_GUARD(q8z_stuffer_wipe(&conn->cookie_stuffer));
    Q8Z_GUARD(q8z_stuffer_resize(&conn->cookie_stuffer, size));
    return q8z_stuffer_copy(extension, &conn->cookie_stuffer, size);
}

// QUIC transport parameters (TLS 1.3 only: never reached on an earlier version).

bool q8z_quic_transport_params_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->config != nullptr && conn->config->quic_enabled;
}

int q8z_quic_transport_params_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(out);
    // The parameters go out as they are, with no inner length; the receiver takes the rest of the
    // body as their size.
    return q8z_stuffer_write(out, &conn->our_quic_transport_parameters);
}

int q8z_quic_transport_params_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_ENSURE(conn->config->quic_enabled, Q8Z_ERR_UNSUPPORTED_EXTENSION);
    const uint32_t length = q8z_stuffer_data_available(in);
    // An empty body is accepted and leaves any stored peer parameters unchanged.
    if (length == 0) {
        return 0;
    }
    // Releases parameters from an earlier message before the blob is allocated again; without this
    // the old memory would leak.
    if (conn->peer_quic_transport_parameters.allocated > 0) {
        Q8Z_GUARD(q8z_free(&conn->peer_quic_transport_parameters));
    }
    Q8Z_GUARD(q8z_alloc(&conn->peer_quic_transport_parameters, length));
    Q8Z_GUARD(q8z_stuffer_read_bytes(in, conn->peer_quic_transport_parameters.data, length));
    return 0;
}

int q8z_quic_transport_params_if_missing(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    // With QUIC enabled the peer has to send its parameters; without QUIC their absence is normal.
    Q8Z_ENSURE(!conn->config->quic_enabled, Q8Z_ERR_MISSING_EXTENSION);
    return 0;
}

}  // extern "C"
