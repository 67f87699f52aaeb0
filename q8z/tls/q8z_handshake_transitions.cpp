// The handshake state machine: message and sequence tables, handshake types, q8z_negotiate and
// its read, write and retry steps.
#include "tls/q8z_handshake_transitions.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/macros.h"
#include "q8z/application_protocols.h"
#include "q8z/connection.h"
#include "q8z/random.h"
#include "utils/q8z_safety.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_alerts.h"
#include "tls/q8z_config.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_kex.h"
#include "tls/q8z_record.h"
#include "tls/q8z_resume.h"
#include "tls/q8z_ticket.h"
#include "tls/q8z_tls13.h"
#include "tls/q8z_tls13_secrets.h"
#include "utils/q8z_socket.h"

#define TLS_HANDSHAKE 22
#define TLS_CHANGE_CIPHER_SPEC 20
#define TLS_ALERT 21
#define TLS_APPLICATION_DATA 23


extern "C" {

namespace {

int always_fail(q8z_connection * /*conn*/) { Q8Z_BAIL(Q8Z_ERR_HANDSHAKE_UNREACHABLE); }

constexpr q8z_handshake_action none_action{0, 0, 0, {nullptr, nullptr}};

}  // namespace

// clang-format off
const q8z_handshake_action q8z_state_machine[APPLICATION_DATA + 1] = {
    /* CLIENT_HELLO */              {TLS_HANDSHAKE, TLS_CLIENT_HELLO, 'C', {q8z_establish_session, q8z_client_hello_send}},
    /* SERVER_HELLO */              {TLS_HANDSHAKE, TLS_SERVER_HELLO, 'S', {q8z_server_hello_send, q8z_server_hello_recv}},
    /* SERVER_CERT */               {TLS_HANDSHAKE, TLS_CERTIFICATE, 'S', {q8z_server_cert_send, q8z_server_cert_recv}},
    /* SERVER_NEW_SESSION_TICKET */ {TLS_HANDSHAKE, TLS_SERVER_NEW_SESSION_TICKET, 'S', {q8z_server_nst_send, q8z_server_nst_recv}},
    /* SERVER_CERT_STATUS */        {TLS_HANDSHAKE, TLS_SERVER_CERT_STATUS, 'S', {q8z_server_status_send, q8z_server_status_recv}},
    /* SERVER_KEY */                {TLS_HANDSHAKE, TLS_SERVER_KEY, 'S', {q8z_server_key_send, q8z_server_key_recv}},
    /* SERVER_CERT_REQ */           {TLS_HANDSHAKE, TLS_CERT_REQ, 'S', {q8z_cert_req_send, q8z_cert_req_recv}},
    /* SERVER_HELLO_DONE */         {TLS_HANDSHAKE, TLS_SERVER_HELLO_DONE, 'S', {q8z_server_done_send, q8z_server_done_recv}},
    /* CLIENT_CERT */               {TLS_HANDSHAKE, TLS_CERTIFICATE, 'C', {q8z_client_cert_recv, q8z_client_cert_send}},
    /* CLIENT_KEY */                {TLS_HANDSHAKE, TLS_CLIENT_KEY, 'C', {q8z_client_key_recv, q8z_client_key_send}},
    /* CLIENT_CERT_VERIFY */        {TLS_HANDSHAKE, TLS_CERT_VERIFY, 'C', {q8z_client_cert_verify_recv, q8z_client_cert_verify_send}},
    /* CLIENT_CHANGE_CIPHER_SPEC */ {TLS_CHANGE_CIPHER_SPEC, 0, 'C', {q8z_client_ccs_recv, q8z_ccs_send}},
    /* CLIENT_FINISHED */           {TLS_HANDSHAKE, TLS_FINISHED, 'C', {q8z_client_finished_recv, q8z_client_finished_send}},
    /* SERVER_CHANGE_CIPHER_SPEC */ {TLS_CHANGE_CIPHER_SPEC, 0, 'S', {q8z_ccs_send, q8z_server_ccs_recv}},
    /* SERVER_FINISHED */           {TLS_HANDSHAKE, TLS_FINISHED, 'S', {q8z_server_finished_send, q8z_server_finished_recv}},
    /* ENCRYPTED_EXTENSIONS */      none_action,
    /* SERVER_CERT_VERIFY */        none_action,
    /* HELLO_RETRY_MSG */           none_action,
    /* END_OF_EARLY_DATA */         none_action,
    /* APPLICATION_DATA */          {TLS_APPLICATION_DATA, 0, 'B', {always_fail, always_fail}},
};

const q8z_handshake_action q8z_tls13_state_machine[APPLICATION_DATA + 1] = {
    /* CLIENT_HELLO */              {TLS_HANDSHAKE, TLS_CLIENT_HELLO, 'C', {q8z_establish_session, q8z_client_hello_send}},
    /* SERVER_HELLO */              {TLS_HANDSHAKE, TLS_SERVER_HELLO, 'S', {q8z_server_hello_send, q8z_server_hello_recv}},
    /* SERVER_CERT */               {TLS_HANDSHAKE, TLS_CERTIFICATE, 'S', {q8z_server_cert_send, q8z_server_cert_recv}},
    /* SERVER_NEW_SESSION_TICKET */ none_action,
    /* SERVER_CERT_STATUS */        none_action,
    /* SERVER_KEY */                none_action,
    /* SERVER_CERT_REQ */           {TLS_HANDSHAKE, TLS_CERT_REQ, 'S', {q8z_tls13_cert_req_send, q8z_tls13_cert_req_recv}},
    /* SERVER_HELLO_DONE */         none_action,
    /* CLIENT_CERT */               {TLS_HANDSHAKE, TLS_CERTIFICATE, 'C', {q8z_client_cert_recv, q8z_client_cert_send}},
    /* CLIENT_KEY */                none_action,
    /* CLIENT_CERT_VERIFY */        {TLS_HANDSHAKE, TLS_CERT_VERIFY, 'C', {q8z_tls13_cert_verify_recv, q8z_tls13_cert_verify_send}},
    /* CLIENT_CHANGE_CIPHER_SPEC */ {TLS_CHANGE_CIPHER_SPEC, 0, 'C', {q8z_basic_ccs_recv, q8z_ccs_send}},
    /* CLIENT_FINISHED */           {TLS_HANDSHAKE, TLS_FINISHED, 'C', {q8z_tls13_client_finished_recv, q8z_tls13_client_finished_send}},
    /* SERVER_CHANGE_CIPHER_SPEC */ {TLS_CHANGE_CIPHER_SPEC, 0, 'S', {q8z_ccs_send, q8z_basic_ccs_recv}},
    /* SERVER_FINISHED */           {TLS_HANDSHAKE, TLS_FINISHED, 'S', {q8z_tls13_server_finished_send, q8z_tls13_server_finished_recv}},
    /* ENCRYPTED_EXTENSIONS */      {TLS_HANDSHAKE, TLS_ENCRYPTED_EXTENSIONS, 'S', {q8z_encrypted_extensions_send, q8z_encrypted_extensions_recv}},
    /* SERVER_CERT_VERIFY */        {TLS_HANDSHAKE, TLS_CERT_VERIFY, 'S', {q8z_tls13_cert_verify_send, q8z_tls13_cert_verify_recv}},
    /* HELLO_RETRY_MSG */           {TLS_HANDSHAKE, TLS_SERVER_HELLO, 'S', {q8z_server_hello_retry_send, q8z_server_hello_retry_recv}},
    /* END_OF_EARLY_DATA */         {TLS_HANDSHAKE, TLS_END_OF_EARLY_DATA, 'C', {q8z_end_of_early_data_recv, q8z_end_of_early_data_send}},
    /* APPLICATION_DATA */          {TLS_APPLICATION_DATA, 0, 'B', {always_fail, always_fail}},
};
// clang-format on

const char *const q8z_message_names[APPLICATION_DATA + 1] = {
    "CLIENT_HELLO",
    "SERVER_HELLO",
    "SERVER_CERT",
    "SERVER_NEW_SESSION_TICKET",
    "SERVER_CERT_STATUS",
    "SERVER_KEY",
    "SERVER_CERT_REQ",
    "SERVER_HELLO_DONE",
    "CLIENT_CERT",
    "CLIENT_KEY",
    "CLIENT_CERT_VERIFY",
    "CLIENT_CHANGE_CIPHER_SPEC",
    "CLIENT_FINISHED",
    "SERVER_CHANGE_CIPHER_SPEC",
    "SERVER_FINISHED",
    "ENCRYPTED_EXTENSIONS",
    "SERVER_CERT_VERIFY",
    "HELLO_RETRY_MSG",
    "END_OF_EARLY_DATA",
    "APPLICATION_DATA",
};

}  // extern "C"

namespace {

// The sequence tables, generated at compile time from the rules of each protocol family. Rows
// with no sequence hold CLIENT_HELLO only (all zero).
using SequenceTable = q8z_handshake_sequence_table;

struct RowBuilder {
    std::array<uint8_t, Q8Z_MAX_HANDSHAKE_MESSAGES> row{};
    int n = 0;
    constexpr RowBuilder &add(q8z_message_id m) {
        row[n++] = static_cast<uint8_t>(m);
        return *this;
    }
};

constexpr SequenceTable make_tls12_handshakes() {
    SequenceTable t{};
    t[INITIAL] = RowBuilder{}.add(CLIENT_HELLO).add(SERVER_HELLO).row;
    RowBuilder abbreviated;
    abbreviated.add(CLIENT_HELLO).add(SERVER_HELLO).add(SERVER_CHANGE_CIPHER_SPEC).add(SERVER_FINISHED);
    abbreviated.add(CLIENT_CHANGE_CIPHER_SPEC).add(CLIENT_FINISHED).add(APPLICATION_DATA);
    t[NEGOTIATED] = abbreviated.row;
    RowBuilder abbreviated_ticket;
    abbreviated_ticket.add(CLIENT_HELLO).add(SERVER_HELLO).add(SERVER_NEW_SESSION_TICKET);
    abbreviated_ticket.add(SERVER_CHANGE_CIPHER_SPEC).add(SERVER_FINISHED).add(CLIENT_CHANGE_CIPHER_SPEC);
    abbreviated_ticket.add(CLIENT_FINISHED).add(APPLICATION_DATA);
    t[static_cast<uint32_t>(NEGOTIATED) | WITH_SESSION_TICKET] = abbreviated_ticket.row;

    const uint32_t auth_variants[] = {0, CLIENT_AUTH, CLIENT_AUTH | NO_CLIENT_CERT};
    for (uint32_t auth : auth_variants) {
        for (uint32_t pfs : {0u, static_cast<uint32_t>(TLS12_PERFECT_FORWARD_SECRECY)}) {
            for (uint32_t ocsp : {0u, static_cast<uint32_t>(OCSP_STATUS)}) {
                for (uint32_t ticket : {0u, static_cast<uint32_t>(WITH_SESSION_TICKET)}) {
                    const uint32_t type = NEGOTIATED | FULL_HANDSHAKE | auth | pfs | ocsp | ticket;
                    RowBuilder r;
                    r.add(CLIENT_HELLO).add(SERVER_HELLO).add(SERVER_CERT);
                    if (ocsp) r.add(SERVER_CERT_STATUS);
                    if (pfs) r.add(SERVER_KEY);
                    if (auth) r.add(SERVER_CERT_REQ);
                    r.add(SERVER_HELLO_DONE);
                    if (auth) r.add(CLIENT_CERT);
                    r.add(CLIENT_KEY);
                    if (auth && !(auth & NO_CLIENT_CERT)) r.add(CLIENT_CERT_VERIFY);
                    r.add(CLIENT_CHANGE_CIPHER_SPEC).add(CLIENT_FINISHED);
                    if (ticket) r.add(SERVER_NEW_SESSION_TICKET);
                    r.add(SERVER_CHANGE_CIPHER_SPEC).add(SERVER_FINISHED).add(APPLICATION_DATA);
                    t[type] = r.row;
                }
            }
        }
    }
    return t;
}

constexpr void tls13_opening(RowBuilder &r, uint32_t flags) {
    const bool h = flags & HELLO_RETRY_REQUEST;
    const bool m = flags & MIDDLEBOX_COMPAT;
    const bool e = flags & EARLY_CLIENT_CCS;
    if (!h && !m) {
        r.add(CLIENT_HELLO).add(SERVER_HELLO);
    } else if (h && !m) {
        r.add(CLIENT_HELLO).add(HELLO_RETRY_MSG).add(CLIENT_HELLO).add(SERVER_HELLO);
    } else if (!h && !e) {
        r.add(CLIENT_HELLO).add(SERVER_HELLO).add(SERVER_CHANGE_CIPHER_SPEC);
    } else if (h && !e) {
        r.add(CLIENT_HELLO).add(HELLO_RETRY_MSG).add(SERVER_CHANGE_CIPHER_SPEC).add(CLIENT_CHANGE_CIPHER_SPEC);
        r.add(CLIENT_HELLO).add(SERVER_HELLO);
    } else if (!h) {
        r.add(CLIENT_HELLO).add(CLIENT_CHANGE_CIPHER_SPEC).add(SERVER_HELLO).add(SERVER_CHANGE_CIPHER_SPEC);
    } else {
        r.add(CLIENT_HELLO).add(CLIENT_CHANGE_CIPHER_SPEC).add(HELLO_RETRY_MSG).add(SERVER_CHANGE_CIPHER_SPEC);
        r.add(CLIENT_HELLO).add(SERVER_HELLO);
    }
}

constexpr void tls13_negotiated_row(SequenceTable &t, uint32_t type) {
    RowBuilder r;
    tls13_opening(r, type);
    const bool h = type & HELLO_RETRY_REQUEST;
    const bool m = type & MIDDLEBOX_COMPAT;
    const bool e = type & EARLY_CLIENT_CCS;
    const bool auth = type & CLIENT_AUTH;
    r.add(ENCRYPTED_EXTENSIONS);
    if (auth) r.add(SERVER_CERT_REQ);
    if (type & FULL_HANDSHAKE) r.add(SERVER_CERT).add(SERVER_CERT_VERIFY);
    r.add(SERVER_FINISHED);
    if (m && !h && !e) r.add(CLIENT_CHANGE_CIPHER_SPEC);
    if (type & WITH_EARLY_DATA) r.add(END_OF_EARLY_DATA);
    if (auth) r.add(CLIENT_CERT);
    if (auth && !(type & NO_CLIENT_CERT)) r.add(CLIENT_CERT_VERIFY);
    r.add(CLIENT_FINISHED).add(APPLICATION_DATA);
    t[type] = r.row;
}

constexpr SequenceTable make_tls13_handshakes() {
    SequenceTable t{};
    t[INITIAL] = RowBuilder{}.add(CLIENT_HELLO).add(SERVER_HELLO).row;
    t[HELLO_RETRY_REQUEST] = RowBuilder{}.add(CLIENT_HELLO).add(HELLO_RETRY_MSG).row;
    t[static_cast<uint32_t>(MIDDLEBOX_COMPAT) | EARLY_CLIENT_CCS] =
        RowBuilder{}.add(CLIENT_HELLO).add(CLIENT_CHANGE_CIPHER_SPEC).add(SERVER_HELLO).row;
    t[HELLO_RETRY_REQUEST | MIDDLEBOX_COMPAT | EARLY_CLIENT_CCS] =
        RowBuilder{}.add(CLIENT_HELLO).add(CLIENT_CHANGE_CIPHER_SPEC).add(HELLO_RETRY_MSG).row;
    const uint32_t openings[] = {0,
                                 HELLO_RETRY_REQUEST,
                                 MIDDLEBOX_COMPAT,
                                 HELLO_RETRY_REQUEST | MIDDLEBOX_COMPAT,
                                 MIDDLEBOX_COMPAT | EARLY_CLIENT_CCS,
                                 HELLO_RETRY_REQUEST | MIDDLEBOX_COMPAT | EARLY_CLIENT_CCS};
    for (uint32_t opening : openings) {
        tls13_negotiated_row(t, NEGOTIATED | opening);
        for (uint32_t auth : {0u, static_cast<uint32_t>(CLIENT_AUTH), static_cast<uint32_t>(CLIENT_AUTH | NO_CLIENT_CERT)}) {
            tls13_negotiated_row(t, NEGOTIATED | FULL_HANDSHAKE | opening | auth);
        }
    }
    for (uint32_t opening : {0u, static_cast<uint32_t>(MIDDLEBOX_COMPAT),
                             static_cast<uint32_t>(MIDDLEBOX_COMPAT | EARLY_CLIENT_CCS)}) {
        tls13_negotiated_row(t, static_cast<uint32_t>(NEGOTIATED) | WITH_EARLY_DATA | opening);
    }
    return t;
}

}  // namespace

constexpr q8z_handshake_sequence_table q8z_handshakes = make_tls12_handshakes();
constexpr q8z_handshake_sequence_table q8z_tls13_handshakes = make_tls13_handshakes();


extern "C" {

namespace {

bool is_tls13(const q8z_connection *conn) { return conn->actual_protocol_version >= Q8Z_TLS13; }

const q8z_handshake_action *state_table(const q8z_connection *conn) {
    return is_tls13(conn) ? q8z_tls13_state_machine : q8z_state_machine;
}

q8z_message_id current_message(const q8z_connection *conn) {
    const q8z_handshake_sequence_table &table = is_tls13(conn) ? q8z_tls13_handshakes : q8z_handshakes;
    return static_cast<q8z_message_id>(table[conn->handshake.handshake_type][conn->handshake.message_number]);
}

char our_letter(const q8z_connection *conn) { return conn->mode == Q8Z_CLIENT ? 'C' : 'S'; }

bool error_is_blocking(int error) { return q8z_error_get_type(error) == Q8Z_ERR_T_BLOCKED; }

// The handler of the current state for our role; a state without one is never reachable.
int run_handler(q8z_connection *conn, const q8z_handshake_action *state) {
    q8z_handshake_handler handler = state->handler[conn->mode == Q8Z_CLIENT ? 1 : 0];
    Q8Z_ENSURE(handler != nullptr, Q8Z_ERR_HANDSHAKE_UNREACHABLE);
    return handler(conn);
}

int blind_and_fail(q8z_connection *conn) {
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    q8z_connection_apply_error_blinding(&conn);
    q8z_error_set_without_trace(error, site);
    return -1;
}

// A handler reads its whole message: bytes left after it are trailing garbage.
int check_message_consumed(q8z_connection *conn) {
    Q8Z_ENSURE(q8z_stuffer_data_available(&conn->handshake.io) == 0, Q8Z_ERR_BAD_MESSAGE);
    return 0;
}

// The peer's record parameters and sequence number: installing new keys for the peer's direction
// switches the parameters or starts the sequence again at 0, while a message read without a key
// change leaves both as they were.
struct ReadKeys {
    const q8z_crypto_parameters *params;
    uint8_t sequence_number[Q8Z_TLS_SEQUENCE_NUM_LEN];
};

ReadKeys read_keys(q8z_connection *conn) {
    ReadKeys keys{};
    keys.params = conn->mode == Q8Z_SERVER ? conn->client : conn->server;
    if (keys.params != nullptr) {
        const uint8_t *seq =
            conn->mode == Q8Z_SERVER ? keys.params->client_sequence_number : keys.params->server_sequence_number;
        std::memcpy(keys.sequence_number, seq, Q8Z_TLS_SEQUENCE_NUM_LEN);
    }
    return keys;
}

bool read_keys_changed(q8z_connection *conn, const ReadKeys &before) {
    const ReadKeys after = read_keys(conn);
    return after.params != before.params ||
           std::memcmp(after.sequence_number, before.sequence_number, Q8Z_TLS_SEQUENCE_NUM_LEN) != 0;
}

// Hashes the whole assembled message, wipes io, runs the TLS 1.3 secret step and advances.
int finish_read(q8z_connection *conn) {
    q8z_stuffer *io = &conn->handshake.io;
    q8z_blob message{};
    Q8Z_GUARD(q8z_blob_init(&message, io->blob.data, io->write_cursor));
    Q8Z_GUARD(q8z_conn_update_handshake_hashes(conn, &message));
    Q8Z_GUARD(q8z_stuffer_wipe(io));
    Q8Z_GUARD(q8z_tls13_handle_secrets(conn));
    return q8z_advance_message(conn);
}

int handle_sslv2(q8z_connection *conn) {
    Q8Z_ENSURE(current_message(conn) == CLIENT_HELLO, Q8Z_ERR_BAD_MESSAGE);
    // An SSLv2 hello is only ever the first bytes of the connection (RFC 5246 Appendix E.2): after
    // any TLS record, or part of a hello already held, the two forms would be mixed.
    const uint64_t record_bytes = Q8Z_TLS_RECORD_HEADER_LENGTH + uint64_t{conn->in.write_cursor};
    Q8Z_ENSURE(conn->mode == Q8Z_SERVER && conn->wire_bytes_in == record_bytes &&
                   q8z_stuffer_data_available(&conn->handshake.io) == 0,
               Q8Z_ERR_BAD_MESSAGE);
    q8z_blob header_bytes{};
    Q8Z_GUARD(q8z_blob_init(&header_bytes, conn->header_in_data + 2, 3));
    Q8Z_GUARD(q8z_conn_update_handshake_hashes(conn, &header_bytes));
    q8z_blob body{};
    Q8Z_GUARD(q8z_blob_init(&body, conn->in.blob.data, conn->in.write_cursor));
    Q8Z_GUARD(q8z_conn_update_handshake_hashes(conn, &body));
    Q8Z_GUARD(q8z_stuffer_copy(&conn->in, &conn->handshake.io, q8z_stuffer_data_available(&conn->in)));
    conn->client_hello_version = Q8Z_SSLv2;
    conn->client_hello.sslv2 = 1;
    const int rc = run_handler(conn, &state_table(conn)[CLIENT_HELLO]);
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    Q8Z_GUARD(q8z_stuffer_wipe(&conn->handshake.io));
    Q8Z_GUARD(q8z_wipe_record(conn));
    if (rc < 0) {
        q8z_error_set_without_trace(error, site);
        return blind_and_fail(conn);
    }
    return q8z_advance_message(conn);
}

int handle_retry_state(q8z_connection *conn) {
    q8z_errno = Q8Z_ERR_OK;
    const q8z_handshake_action *state = q8z_conn_current_state(conn);
    Q8Z_ENSURE_REF(state);
    const bool writer = state->writer == our_letter(conn);
    int rc = run_handler(conn, state);
    if (rc < 0 && error_is_blocking(q8z_errno)) {
        return -1;
    }
    if (rc == 0 && !writer) {
        rc = check_message_consumed(conn);
    }
    conn->handshake.paused = 0;
    if (!writer) {
        // The message was read before the handler blocked.
        const int error = q8z_errno;
        const char *site = q8z_debug_str_get();
        Q8Z_GUARD(q8z_wipe_record(conn));
        if (rc < 0) {
            q8z_error_set_without_trace(error, site);
        }
    }
    if (writer) {
        Q8Z_GUARD(rc);
        if (state->record_type == TLS_HANDSHAKE) {
            Q8Z_GUARD(q8z_handshake_finish_header(&conn->handshake.io));
        }
        return 0;
    }
    if (rc < 0) {
        if (conn->session_id_len > 0) {
            const int error = q8z_errno;
            const char *site = q8z_debug_str_get();
            q8z_try_delete_session_cache(conn);
            q8z_error_set_without_trace(error, site);
        }
        return blind_and_fail(conn);
    }
    return finish_read(conn);
}

// QUIC ends 0-RTT in the transport and never carries an EndOfEarlyData message (RFC 9001 8.3):
// both sides take the step, with its handler and key change, without writing or reading one.
bool quic_end_of_early_data(q8z_connection *conn) {
    return conn->config->quic_enabled && current_message(conn) == END_OF_EARLY_DATA;
}

int quic_take_end_of_early_data(q8z_connection *conn, const q8z_handshake_action *state) {
    Q8Z_GUARD(run_handler(conn, state));
    Q8Z_GUARD(q8z_stuffer_wipe(&conn->handshake.io));
    Q8Z_GUARD(q8z_tls13_handle_secrets(conn));
    return q8z_advance_message(conn);
}

}  // namespace

const q8z_handshake_action *q8z_conn_current_state(q8z_connection *conn) {
    if (conn == nullptr || q8z_handshake_validate(&conn->handshake) < 0) {
        return nullptr;
    }
    return &state_table(conn)[current_message(conn)];
}

int q8z_conn_get_current_message_type(q8z_connection *conn, q8z_message_id *message) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(message);
    Q8Z_GUARD(q8z_handshake_validate(&conn->handshake));
    *message = current_message(conn);
    return 0;
}

int q8z_advance_message(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    const char previous_writer = q8z_conn_current_state(conn)->writer;
    conn->handshake.message_number++;
    Q8Z_GUARD(q8z_handshake_validate(&conn->handshake));
    const q8z_handshake_action *state = q8z_conn_current_state(conn);
    if (is_tls13(conn) && state->writer != our_letter(conn) && state->record_type == TLS_CHANGE_CIPHER_SPEC) {
        // An expected peer ChangeCipherSpec is skipped in TLS 1.3 (the read side absorbs one).
        conn->handshake.message_number++;
        Q8Z_GUARD(q8z_handshake_validate(&conn->handshake));
        state = q8z_conn_current_state(conn);
    }
    Q8Z_GUARD(q8z_socket_quickack(conn));
    if (!conn->corked_io || q8z_socket_was_corked(conn)) {
        return 0;
    }
    if (state->writer == previous_writer) {
        return 0;
    }
    if (!q8z_connection_is_managed_corked(conn)) {
        return 0;
    }
    if (state->writer == our_letter(conn)) {
        return q8z_socket_write_cork(conn);
    }
    return q8z_socket_write_uncork(conn);
}

int q8z_conn_set_handshake_type(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    if (is_tls13(conn)) {
        return q8z_conn_set_tls13_handshake_type(conn);
    }
    q8z_handshake *h = &conn->handshake;
    h->handshake_type = NEGOTIATED;
    q8z_cert_auth_type auth = Q8Z_CERT_AUTH_NONE;
    Q8Z_GUARD(q8z_connection_get_client_auth_type(conn, &auth));
    // Client authentication belongs to a full handshake only: it is set below, once resumption is
    // ruled out (an abbreviated handshake never authenticates the client again).
    bool client_auth = (conn->mode == Q8Z_CLIENT && auth == Q8Z_CERT_AUTH_REQUIRED) ||
                       (conn->mode == Q8Z_SERVER && auth != Q8Z_CERT_AUTH_NONE);
    bool skip_cache = false;
    if (conn->config->use_tickets) {
        if (conn->session_ticket_status == Q8Z_DECRYPT_TICKET) {
            if (q8z_decrypt_session_ticket(conn, &conn->client_ticket_to_decrypt) == 0) {
                return 0;
            }
            if (q8z_config_is_encrypt_decrypt_key_available(conn->config) == 1) {
                conn->session_ticket_status = Q8Z_NEW_TICKET;
                h->handshake_type |= WITH_SESSION_TICKET;
            }
            skip_cache = true;
        } else if (conn->session_ticket_status == Q8Z_NEW_TICKET) {
            h->handshake_type |= WITH_SESSION_TICKET;
        }
    }
    if (!skip_cache && conn->mode == Q8Z_SERVER && conn->actual_protocol_version <= Q8Z_TLS12 &&
        q8z_allowed_to_cache_connection(conn)) {
        if (q8z_resume_from_cache(conn) == 0) {
            return 0;
        }
        Q8Z_ENSURE(q8z_error_get_type(q8z_errno) != Q8Z_ERR_T_BLOCKED, q8z_errno);
    }
    if (conn->mode == Q8Z_CLIENT && conn->client_session_resumed) {
        return 0;
    }
    Q8Z_GUARD(q8z_generate_new_client_session_id(conn));
    h->handshake_type |= FULL_HANDSHAKE;
    if (client_auth) {
        h->handshake_type |= CLIENT_AUTH;
    }
    Q8Z_ENSURE_REF(conn->secure.cipher_suite);
    bool ephemeral = false;
    Q8Z_GUARD(q8z_kex_is_ephemeral(conn->secure.cipher_suite->key_exchange_alg, &ephemeral));
    if (ephemeral) {
        h->handshake_type |= TLS12_PERFECT_FORWARD_SECRECY;
    }
    if (conn->status_type == Q8Z_STATUS_REQUEST_OCSP) {
        if (conn->mode == Q8Z_CLIENT) {
            h->handshake_type |= OCSP_STATUS;
        } else if (conn->our_chain_and_key != nullptr && conn->our_chain_and_key->ocsp_status.size > 0) {
            h->handshake_type |= OCSP_STATUS;
        }
    }
    return 0;
}

int q8z_conn_set_tls13_handshake_type(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_handshake *h = &conn->handshake;
    h->handshake_type &= (HELLO_RETRY_REQUEST | MIDDLEBOX_COMPAT | EARLY_CLIENT_CCS);
    h->handshake_type |= NEGOTIATED;
    if (conn->psk_params.chosen_psk == nullptr) {
        h->handshake_type |= FULL_HANDSHAKE;
    }
    if (conn->early_data_state == Q8Z_EARLY_DATA_ACCEPTED) {
        h->handshake_type |= WITH_EARLY_DATA;
    }
    if (h->handshake_type & FULL_HANDSHAKE) {
        q8z_cert_auth_type auth = Q8Z_CERT_AUTH_NONE;
        Q8Z_GUARD(q8z_connection_get_client_auth_type(conn, &auth));
        if ((conn->mode == Q8Z_CLIENT && auth == Q8Z_CERT_AUTH_REQUIRED) ||
            (conn->mode == Q8Z_SERVER && auth != Q8Z_CERT_AUTH_NONE)) {
            h->handshake_type |= CLIENT_AUTH;
        }
    }
    if (q8z_is_middlebox_compat_enabled(conn)) {
        h->handshake_type |= MIDDLEBOX_COMPAT;
    }
    return 0;
}

int q8z_conn_set_handshake_no_client_cert(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_cert_auth_type auth = Q8Z_CERT_AUTH_NONE;
    Q8Z_GUARD(q8z_connection_get_client_auth_type(conn, &auth));
    Q8Z_ENSURE(auth == Q8Z_CERT_AUTH_OPTIONAL, Q8Z_ERR_BAD_MESSAGE);
    conn->handshake.handshake_type |= NO_CLIENT_CERT;
    return 0;
}

int q8z_set_hello_retry_required(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(conn->actual_protocol_version >= Q8Z_TLS13, Q8Z_ERR_INVALID_HELLO_RETRY);
    conn->handshake.handshake_type |= HELLO_RETRY_REQUEST;
    if (conn->early_data_state == Q8Z_EARLY_DATA_REQUESTED) {
        conn->early_data_state = Q8Z_EARLY_DATA_REJECTED;
    }
    return 0;
}

bool q8z_is_hello_retry_message(q8z_connection *conn) {
    return conn != nullptr && q8z_handshake_validate(&conn->handshake) == 0 &&
           current_message(conn) == HELLO_RETRY_MSG;
}

bool q8z_is_hello_retry_handshake(q8z_connection *conn) {
    return conn != nullptr && (conn->handshake.handshake_type & HELLO_RETRY_REQUEST);
}

int q8z_generate_new_client_session_id(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    if (conn->mode == Q8Z_SERVER) {
        q8z_blob id{};
        Q8Z_GUARD(q8z_blob_init(&id, conn->session_id, Q8Z_TLS_SESSION_ID_MAX_LEN));
        Q8Z_GUARD(q8z_get_public_random_data(&id));
        conn->session_id_len = Q8Z_TLS_SESSION_ID_MAX_LEN;
    }
    return 0;
}

int q8z_try_delete_session_cache(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    if (q8z_allowed_to_cache_connection(conn) && conn->config->cache_delete != nullptr) {
        conn->config->cache_delete(conn, conn->config->cache_delete_data, conn->session_id, conn->session_id_len);
    }
    return 0;
}

int q8z_wipe_record(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_GUARD(q8z_stuffer_wipe(&conn->header_in));
    Q8Z_GUARD(q8z_stuffer_wipe(&conn->in));
    conn->in_decrypted = 0;
    return 0;
}

int q8z_handshake_write_io(q8z_connection *conn) {
    const q8z_handshake_action *state = q8z_conn_current_state(conn);
    Q8Z_ENSURE_REF(state);
    if (quic_end_of_early_data(conn)) {
        return quic_take_end_of_early_data(conn, state);
    }
    q8z_stuffer *io = &conn->handshake.io;
    if (io->high_water_mark == 0) {
        if (state->record_type == TLS_HANDSHAKE) {
            Q8Z_GUARD(q8z_handshake_write_header(io, state->message_type));
        }
        Q8Z_GUARD(run_handler(conn, state));
        if (state->record_type == TLS_HANDSHAKE) {
            Q8Z_GUARD(q8z_handshake_finish_header(io));
        }
    }
    while (q8z_stuffer_data_available(io) > 0) {
        uint16_t max_payload = 0;
        Q8Z_GUARD(q8z_record_max_write_payload_size(conn, &max_payload));
        const uint32_t n = std::min<uint32_t>(q8z_stuffer_data_available(io), max_payload);
        q8z_blob chunk{};
        uint8_t *bytes = static_cast<uint8_t *>(q8z_stuffer_raw_read(io, n));
        Q8Z_ENSURE_REF(bytes);
        Q8Z_GUARD(q8z_blob_init(&chunk, bytes, n));
        if (conn->config->quic_enabled) {
            // QUIC carries whole handshake messages itself, without TLS records.
            Q8Z_GUARD(q8z_quic_write_handshake_message(conn, &chunk));
        } else {
            // The records of a flight gather in out (each protected as it is written) and leave
            // together once the flight is complete: one write instead of one per message.
            conn->handshake_flight_open = 1;
            const int rc = q8z_record_write(conn, state->record_type, &chunk);
            conn->handshake_flight_open = 0;
            Q8Z_GUARD(rc);
        }
        if (state->record_type == TLS_HANDSHAKE) {
            Q8Z_GUARD(q8z_conn_update_handshake_hashes(conn, &chunk));
        }
    }
    Q8Z_GUARD(q8z_stuffer_wipe(io));
    Q8Z_GUARD(q8z_tls13_handle_secrets(conn));
    Q8Z_GUARD(q8z_advance_message(conn));
    if (q8z_conn_current_state(conn)->writer == our_letter(conn)) {
        return 0;
    }
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    Q8Z_GUARD(q8z_flush(conn, &blocked));
    Q8Z_GUARD(q8z_stuffer_wipe(&conn->out));
    return 0;
}

int q8z_read_full_handshake_message(q8z_connection *conn, uint8_t *message_type) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(message_type);
    q8z_stuffer *io = &conn->handshake.io;
    q8z_stuffer *in = &conn->in;
    const uint32_t held = q8z_stuffer_data_available(io);
    if (held < Q8Z_TLS_HANDSHAKE_HEADER_LENGTH) {
        const uint32_t missing = Q8Z_TLS_HANDSHAKE_HEADER_LENGTH - held;
        if (q8z_stuffer_data_available(in) < missing) {
            Q8Z_GUARD(q8z_stuffer_copy(in, io, q8z_stuffer_data_available(in)));
            return 1;
        }
        Q8Z_GUARD(q8z_stuffer_copy(in, io, missing));
    }
    uint32_t length = 0;
    Q8Z_GUARD(q8z_handshake_parse_header(conn, message_type, &length));
    Q8Z_ENSURE(length <= Q8Z_MAXIMUM_HANDSHAKE_MESSAGE_LENGTH, Q8Z_ERR_BAD_MESSAGE);
    const uint32_t body_held = q8z_stuffer_data_available(io);
    const uint32_t take = std::min(length - std::min(length, body_held), q8z_stuffer_data_available(in));
    Q8Z_GUARD(q8z_stuffer_copy(in, io, take));
    if (q8z_stuffer_data_available(io) == length) {
        return 0;
    }
    Q8Z_GUARD(q8z_stuffer_reread(io));
    return 1;
}

int q8z_handshake_read_io(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    uint8_t record_type = 0;
    int is_sslv2 = 0;
    // QUIC: the header stays in the handshake buffer and the body (possibly empty) arrives in
    // `in`; the message reader below joins them as it does for a message split over records.
    bool quic_message = false;
    if (quic_end_of_early_data(conn)) {
        return quic_take_end_of_early_data(conn, q8z_conn_current_state(conn));
    }
    if (conn->config->quic_enabled) {
        uint8_t quic_message_type = 0;
        Q8Z_GUARD(q8z_quic_read_handshake_message(conn, &quic_message_type));
        record_type = TLS_HANDSHAKE;
        quic_message = true;
    } else if (q8z_read_full_record(conn, &record_type, &is_sslv2) < 0) {
        if (q8z_errno == Q8Z_ERR_EARLY_DATA_TRIAL_DECRYPT) {
            Q8Z_GUARD(q8z_stuffer_reread(&conn->in));
            Q8Z_GUARD(q8z_early_data_record_bytes(conn, q8z_stuffer_data_available(&conn->in)));
            return q8z_wipe_record(conn);
        }
        return -1;
    }
    if (is_sslv2) {
        Q8Z_ENSURE(record_type == TLS_CLIENT_HELLO, Q8Z_ERR_BAD_MESSAGE);
        return handle_sslv2(conn);
    }
    const q8z_handshake_action *state = q8z_conn_current_state(conn);
    Q8Z_ENSURE_REF(state);
    if (record_type == TLS_APPLICATION_DATA) {
        Q8Z_ENSURE(conn->early_data_expected, Q8Z_ERR_BAD_MESSAGE);
        Q8Z_GUARD(q8z_early_data_validate_recv(conn));
        Q8Z_BAIL(Q8Z_ERR_EARLY_DATA_BLOCKED);
    }
    if (record_type == TLS_CHANGE_CIPHER_SPEC) {
        const bool peer_ccs_state = state->record_type == TLS_CHANGE_CIPHER_SPEC && state->writer != our_letter(conn);
        if (!is_tls13(conn) || conn->config->quic_enabled) {
            Q8Z_ENSURE(peer_ccs_state, Q8Z_ERR_BAD_MESSAGE);
        }
        Q8Z_ENSURE(q8z_stuffer_data_available(&conn->in) == 1, Q8Z_ERR_BAD_MESSAGE);
        Q8Z_GUARD(q8z_stuffer_copy(&conn->in, &conn->handshake.io, 1));
        const q8z_handshake_action *ccs_row = conn->mode == Q8Z_SERVER
                                                  ? &state_table(conn)[CLIENT_CHANGE_CIPHER_SPEC]
                                                  : &state_table(conn)[SERVER_CHANGE_CIPHER_SPEC];
        Q8Z_GUARD(run_handler(conn, ccs_row));
        Q8Z_GUARD(q8z_stuffer_wipe(&conn->handshake.io));
        Q8Z_GUARD(q8z_wipe_record(conn));
        if (peer_ccs_state) {
            Q8Z_GUARD(q8z_advance_message(conn));
        }
        return 0;
    }
    if (record_type == TLS_ALERT) {
        Q8Z_GUARD(q8z_process_alert_fragment(conn));
        return q8z_wipe_record(conn);
    }
    // A record of a content type this protocol does not define is unexpected.
    Q8Z_ENSURE(record_type == TLS_HANDSHAKE, Q8Z_ERR_BAD_MESSAGE);
    Q8Z_ENSURE(quic_message || q8z_stuffer_data_available(&conn->in) > 0, Q8Z_ERR_BAD_MESSAGE);
    q8z_cert_auth_type auth = Q8Z_CERT_AUTH_NONE;
    Q8Z_GUARD(q8z_connection_get_client_auth_type(conn, &auth));
    while (q8z_stuffer_data_available(&conn->in) > 0 || quic_message) {
        quic_message = false;
        state = q8z_conn_current_state(conn);
        Q8Z_ENSURE_REF(state);
        Q8Z_ENSURE(state->record_type != TLS_APPLICATION_DATA, Q8Z_ERR_BAD_MESSAGE);
        uint8_t message_type = 0;
        const int r = q8z_read_full_handshake_message(conn, &message_type);
        Q8Z_GUARD(r);
        if (r == 1) {
            return q8z_wipe_record(conn);
        }
        if (conn->mode == Q8Z_CLIENT && auth == Q8Z_CERT_AUTH_OPTIONAL && message_type == TLS_CERT_REQ) {
            Q8Z_ENSURE(conn->handshake.handshake_type & FULL_HANDSHAKE, Q8Z_ERR_HANDSHAKE_STATE);
            conn->handshake.handshake_type |= CLIENT_AUTH;
        }
        if (conn->mode == Q8Z_CLIENT && state_table(conn)[current_message(conn)].message_type == TLS_SERVER_CERT_STATUS &&
            message_type != TLS_SERVER_CERT_STATUS && !is_tls13(conn)) {
            conn->handshake.handshake_type &= ~static_cast<uint32_t>(OCSP_STATUS);
        }
        state = q8z_conn_current_state(conn);
        Q8Z_ENSURE(state->record_type == TLS_HANDSHAKE, Q8Z_ERR_BAD_MESSAGE);
        Q8Z_ENSURE(state->message_type == message_type, Q8Z_ERR_BAD_MESSAGE);
        Q8Z_ENSURE(state->writer != our_letter(conn), Q8Z_ERR_BAD_MESSAGE);
        if (run_handler(conn, state) < 0 || check_message_consumed(conn) < 0) {
            if (q8z_errno == Q8Z_ERR_ASYNC_BLOCKED) {
                // The retry step finishes this message once the application has answered.
                return -1;
            }
            return blind_and_fail(conn);
        }
        const ReadKeys before = read_keys(conn);
        Q8Z_GUARD(finish_read(conn));
        // A handshake message never spans a TLS 1.3 key change: the bytes after the message that
        // changed the peer's keys were protected (or not) under the old ones.
        if (is_tls13(conn) && !conn->config->quic_enabled && read_keys_changed(conn, before)) {
            Q8Z_ENSURE(q8z_stuffer_data_available(&conn->in) == 0, Q8Z_ERR_BAD_MESSAGE);
        }
    }
    return q8z_wipe_record(conn);
}

namespace {

int negotiate_steps(q8z_connection *conn, q8z_blocked_status *blocked) {
    for (;;) {
        const q8z_handshake_action *state = q8z_conn_current_state(conn);
        Q8Z_ENSURE_REF(state);
        if (state->writer == 'B' || current_message(conn) == conn->handshake.end_of_messages) {
            Q8Z_GUARD(q8z_flush(conn, blocked));
            *blocked = Q8Z_NOT_BLOCKED;
            return 0;
        }
        errno = 0;
        q8z_errno = Q8Z_ERR_OK;
        // Pending records and queued alerts go first: a fatal alert queued by the step that
        // failed (protocol_version, handshake_failure) tells the peer why. Records of a flight
        // of ours still being written wait for the rest of it.
        if (state->writer != our_letter(conn) || q8z_stuffer_data_available(&conn->reader_alert_out) > 0 ||
            q8z_stuffer_data_available(&conn->writer_alert_out) > 0) {
            Q8Z_GUARD(q8z_flush(conn, blocked));
        }
        // A connection killed by an earlier failure is not driven again.
        Q8Z_ENSURE(!conn->closed, Q8Z_ERR_CLOSED);
        int rc = 0;
        if (conn->handshake.paused) {
            *blocked = Q8Z_BLOCKED_ON_APPLICATION_INPUT;
            Q8Z_GUARD(handle_retry_state(conn));
            continue;
        }
        if (state->writer == our_letter(conn)) {
            *blocked = Q8Z_BLOCKED_ON_WRITE;
            rc = q8z_handshake_write_io(conn);
            if (rc < 0 && !error_is_blocking(q8z_errno)) {
                // The peer may have said why with an alert: report that instead, if it did.
                const int saved_errno = errno;
                const int error = q8z_errno;
                const char *site = q8z_debug_str_get();
                if (q8z_handshake_read_io(conn) < 0 && q8z_errno == Q8Z_ERR_ALERT) {
                    return -1;
                }
                errno = saved_errno;
                q8z_error_set_without_trace(error, site);
                return -1;
            }
        } else {
            *blocked = Q8Z_BLOCKED_ON_READ;
            rc = q8z_handshake_read_io(conn);
            if (rc < 0 && !error_is_blocking(q8z_errno) && conn->session_id_len > 0) {
                const int error = q8z_errno;
                const char *site = q8z_debug_str_get();
                q8z_try_delete_session_cache(conn);
                q8z_error_set_without_trace(error, site);
            }
        }
        if (rc < 0) {
            if (q8z_errno == Q8Z_ERR_ASYNC_BLOCKED) {
                *blocked = Q8Z_BLOCKED_ON_APPLICATION_INPUT;
                conn->handshake.paused = 1;
            } else if (q8z_errno == Q8Z_ERR_EARLY_DATA_BLOCKED) {
                *blocked = Q8Z_BLOCKED_ON_EARLY_DATA;
            }
            return -1;
        }
        state = q8z_conn_current_state(conn);
        if (state->writer == 'B') {
            Q8Z_GUARD(q8z_post_handshake_send(conn, blocked));
            Q8Z_GUARD(q8z_stuffer_resize(&conn->handshake.io, 0));
        }
    }
}

}  // namespace

int q8z_negotiate(q8z_connection *conn, q8z_blocked_status *blocked) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(blocked);
    Q8Z_ENSURE_REF(conn->config);
    const int rc = negotiate_steps(conn, blocked);
    // Any failure but a wait ends the connection: nothing more is sent or read on it (a
    // close_notify included).
    if (rc < 0 && !error_is_blocking(q8z_errno)) {
        conn->closed = 1;
        // Nothing to wait for: the caller must not read or write again.
        *blocked = Q8Z_NOT_BLOCKED;
    }
    return rc;
}

int q8z_negotiate_until_message(q8z_connection *conn, q8z_blocked_status *blocked, q8z_message_id end_message) {
    Q8Z_ENSURE_REF(conn);
    conn->handshake.end_of_messages = end_message;
    const int rc = q8z_negotiate(conn, blocked);
    conn->handshake.end_of_messages = APPLICATION_DATA;
    return rc == 0 ? 0 : -1;
}

const char *q8z_connection_get_last_message_name(q8z_connection *conn) {
    if (conn == nullptr) {
        q8z_error_raise(Q8Z_ERR_NULL, Q8Z_SITE);
        return nullptr;
    }
    if (q8z_handshake_validate(&conn->handshake) < 0) {
        return nullptr;
    }
    return q8z_message_names[current_message(conn)];
}

namespace {

// Every handshake-type name of each family, built once; they live for the whole process.
struct TypeNames {
    char names[2][Q8Z_HANDSHAKE_TYPE_COUNT][Q8Z_MAX_HANDSHAKE_TYPE_NAME_LEN];
    TypeNames() {
        for (int family = 0; family < 2; ++family) {
            const char *const *flags = family == 0 ? tls12_handshake_type_names : tls13_handshake_type_names;
            const int count = family == 0 ? 7 : 8;
            for (int type = 0; type < Q8Z_HANDSHAKE_TYPE_COUNT; ++type) {
                char *out = names[family][type];
                out[0] = 0;
                if (type == 0) {
                    std::snprintf(out, Q8Z_MAX_HANDSHAKE_TYPE_NAME_LEN, "INITIAL");
                    continue;
                }
                size_t used = 0;
                for (int bit = 0; bit < count; ++bit) {
                    if (type & (1 << bit)) {
                        used += std::snprintf(out + used, Q8Z_MAX_HANDSHAKE_TYPE_NAME_LEN - used, "%s", flags[bit]);
                    }
                }
                if (used > 0) {
                    out[used - 1] = 0;
                }
            }
        }
    }
};

}  // namespace

const char *q8z_connection_get_handshake_type_name(q8z_connection *conn) {
    if (conn == nullptr) {
        q8z_error_raise(Q8Z_ERR_NULL, Q8Z_SITE);
        return nullptr;
    }
    if (q8z_handshake_validate(&conn->handshake) < 0) {
        return nullptr;
    }
    static const TypeNames names;
    const int family = q8z_connection_get_protocol_version(conn) < Q8Z_TLS13 ? 0 : 1;
    return names.names[family][conn->handshake.handshake_type];
}

}  // extern "C"
