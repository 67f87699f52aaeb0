// ClientHello and ServerHello (with the TLS 1.3 HelloRetryRequest): writing and parsing the fixed
// fields, the server's version and suite choice, the client's version, resumption and downgrade
// checks, the SSLv2-format ClientHello, the ClientHello callback and accessors, and the server's
// ClientHello handler.
#include <algorithm>
#include <cstring>

#include "internal/macros.h"
#include "q8z/mem.h"
#include "q8z/random.h"
#include "utils/q8z_safety.h"
#include "tls/q8z_alerts.h"
#include "tls/q8z_auth_selection.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_config.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake_transitions.h"
#include "tls/q8z_hello_messages.h"
#include "tls/extensions/q8z_extension_type.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/extensions/q8z_key_share.h"
#include "pq-crypto/q8z_pq.h"
#include "tls/q8z_prf.h"
#include "tls/q8z_security_policies.h"
#include "tls/q8z_signature_scheme.h"
#include "tls/q8z_tls13.h"

// On a server, q8z_establish_session drives receiving: the hello is copied from handshake.io into
// client_hello.raw_message, parsed into views of that copy, shown to the application's callback
// and then turned into a version, suite, signature scheme and certificate. Repeated or suspended
// calls find their place by the flags parsed, callback_async_blocked, callback_async_done and
// client_hello_received, so the order in which these are set matters. On a client, the ServerHello
// is checked against what the connection holds from sending its own hello: version, session id,
// suite and key shares. A HelloRetryRequest leads both sides to a second ClientHello, after the
// transcript is recreated.
#define Q8Z_TLS_PROTOCOL_VERSION_LEN 2
#define Q8Z_TLS_COMPRESSION_NULL 0

extern "C" {

// A HelloRetryRequest has the layout of a ServerHello and is told apart by this random alone:
// q8z_server_hello_retry_send writes it and server_hello_parse compares all of it.
const uint8_t q8z_hello_retry_req_random[Q8Z_TLS_RANDOM_DATA_LEN] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
// A server able to speak TLS 1.3 writes this over the last eight bytes of its random when it
// settles on TLS 1.2, and the client looks for it there. The two markers differ in their last
// byte: 0x01 here, 0x00 for TLS 1.1 and below.
const uint8_t q8z_tls12_downgrade_protection_bytes[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};
const uint8_t q8z_tls11_downgrade_protection_bytes[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00};

namespace {

// Versions are held as major times ten plus minor, so 33 goes out as the bytes 3 and 3, the wire
// form of TLS 1.2. Both callers cap the value at TLS 1.2 first, because TLS 1.3 is negotiated in
// an extension and not in this field.
int write_version(q8z_stuffer *out, uint8_t version) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(version / 10), static_cast<uint8_t>(version % 10)};
    return q8z_stuffer_write_bytes(out, bytes, 2);
}

// Turns the random source's result type into the 0 or -1 that Q8Z_GUARD expects. It serves values
// that travel in clear (the hello randoms and the session id); the RSA premaster draws from the
// private generator instead.
int public_random(uint8_t *data, uint32_t size) {
    q8z_blob b{};
    Q8Z_GUARD(q8z_blob_init(&b, data, size));
    if (q8z_result_is_error(q8z_get_public_random_data(&b))) {
        return -1;
    }
    return 0;
}

// An id already in place is kept. It may belong to a loaded session, or to the hello sent before a
// retry, and the server's echo is later compared with it.
int generate_client_session_id(q8z_connection *conn) {
    if (conn->session_id_len > 0) {
        return 0;
    }
    // TLS 1.3 clients send a random id for middlebox compatibility, and a client using tickets
    // needs one so that an echo can tell it the ticket was taken. QUIC does not allow the
    // compatibility mode, so there the id stays empty.
    if ((conn->client_protocol_version >= Q8Z_TLS13 || conn->config->use_tickets) && !conn->config->quic_enabled) {
        Q8Z_GUARD(public_random(conn->session_id, Q8Z_TLS_SESSION_ID_MAX_LEN));
        conn->session_id_len = Q8Z_TLS_SESSION_ID_MAX_LEN;
    }
    return 0;
}


// Puts a curve in place before any extension is processed, so that an ECDHE suite has one even if
// the client names no groups. An empty preference list is an error.
int set_default_curve(q8z_connection *conn) {
    const q8z_ecc_preferences *ecc = nullptr;
    Q8Z_GUARD(q8z_connection_get_ecc_preferences(conn, &ecc));
    Q8Z_ENSURE_REF(ecc);
    Q8Z_ENSURE(ecc->count > 0, Q8Z_ERR_SAFETY);
    conn->server_ecc_evp_params.negotiated_curve = ecc->ecc_curves[0];
    // The first preference is the fallback; the curve with IANA id 23 replaces it wherever it
    // stands in the list. With ids 29, 23, 24 the result is 23, with 29, 24 it is 29.
    for (uint8_t i = 0; i < ecc->count; ++i) {
        if (ecc->ecc_curves[i]->iana_id == 23) {
            conn->server_ecc_evp_params.negotiated_curve = ecc->ecc_curves[i];
        }
    }
    return 0;
}

// The legacy_version of a ClientHello in a TLS record, as this library holds versions. Anything
// below 3.0 is no version this library speaks, whatever its digits (2.0, 1.10 and 0.20 are not an
// SSLv2 hello: that form is told by its record header): unknown, which every policy's minimum
// refuses with protocol_version. Anything above TLS 1.2 counts as TLS 1.2 (RFC 5246 Appendix E.1).
uint8_t legacy_version_of(const uint8_t version[2]) { return q8z_legacy_version_from_wire(version); }

// The copy has to outlive handshake.io, which later messages reuse: the cipher suite and extension
// views point into it, and the RSA key exchange reads the announced version from its first two
// bytes.
int collect_client_hello(q8z_connection *conn) {
    q8z_stuffer *in = &conn->handshake.io;
    const uint32_t size = q8z_stuffer_data_available(in);
    Q8Z_ENSURE(size > 0, Q8Z_ERR_BAD_MESSAGE);
    q8z_stuffer *raw = &conn->client_hello.raw_message;
    // Wiping first resets the cursors, so the copy starts at offset zero and write_cursor ends up
    // as the exact message length that the accessors report.
    Q8Z_GUARD(q8z_stuffer_wipe(raw));
    Q8Z_GUARD(q8z_stuffer_resize(raw, size));
    return q8z_stuffer_copy(in, raw, size);
}

// Does the whole negotiation for the old format in one pass, since that format has no extensions
// to process. q8z_client_hello_recv therefore skips process_client_hello for it, and the callback
// runs after the suite and certificate are chosen.
int sslv2_client_hello_recv(q8z_connection *conn) {
    const q8z_security_policy *policy = nullptr;
    Q8Z_GUARD(q8z_connection_get_security_policy(conn, &policy));
    // The SSLv2-format body read here holds no version, so client_protocol_version must have been
    // set before this call.
    if (conn->client_protocol_version < policy->minimum_protocol_version) {
        Q8Z_GUARD(q8z_queue_reader_unsupported_protocol_version_alert(conn));
        Q8Z_BAIL(Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED);
    }
    conn->actual_protocol_version = std::min(conn->client_protocol_version, conn->server_protocol_version);
    q8z_stuffer *in = &conn->client_hello.raw_message;
    uint16_t specs_length = 0, session_id_length = 0, challenge_length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &specs_length));
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &session_id_length));
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &challenge_length));
    // The list must hold at least one entry and only whole ones, because the count passed on below
    // is this length divided by the entry size.
    Q8Z_ENSURE(specs_length > 0 && specs_length % Q8Z_SSLv2_CIPHER_SUITE_LEN == 0, Q8Z_ERR_BAD_MESSAGE);
    // The challenge is copied into the fixed-size client random, and the offset computed at the
    // end would go below its start if the challenge were longer.
    Q8Z_ENSURE(challenge_length <= Q8Z_TLS_RANDOM_DATA_LEN, Q8Z_ERR_BAD_MESSAGE);
    uint8_t *specs = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, specs_length));
    Q8Z_ENSURE_REF(specs);
    // The blob is a view into raw_message, so it is valid only until that stuffer is resized or
    // freed.
    Q8Z_GUARD(q8z_blob_init(&conn->client_hello.cipher_suites, specs, specs_length));
    Q8Z_GUARD(q8z_conn_find_name_matching_certs(conn));
    Q8Z_GUARD(q8z_set_cipher_as_sslv2_server(conn, specs, specs_length / Q8Z_SSLv2_CIPHER_SUITE_LEN));
    Q8Z_GUARD(q8z_choose_default_sig_scheme(conn, &conn->conn_sig_scheme));
    Q8Z_GUARD(q8z_select_certs_for_server_auth(conn, &conn->our_chain_and_key));
    Q8Z_ENSURE(session_id_length <= q8z_stuffer_data_available(in), Q8Z_ERR_BAD_MESSAGE);
    // An id longer than the connection can hold is skipped and not refused; the connection then
    // keeps the session id it had. The length was checked against the remaining bytes just above.
    if (session_id_length > 0 && session_id_length <= Q8Z_TLS_SESSION_ID_MAX_LEN) {
        Q8Z_GUARD(q8z_stuffer_read_bytes(in, conn->session_id, session_id_length));
        conn->session_id_len = static_cast<uint8_t>(session_id_length);
    } else {
        Q8Z_GUARD(q8z_stuffer_skip_read(in, session_id_length));
    }
    // The challenge is right-aligned in the client random.
    return q8z_stuffer_read_bytes(in, conn->client_random + Q8Z_TLS_RANDOM_DATA_LEN - challenge_length,
                                  challenge_length);
}

// Reads the fields in wire order and leaves views in client_hello. Nothing is negotiated here for
// a TLS-format hello, so the application's callback can still influence the choices made in
// process_client_hello.
int parse_client_hello(q8z_connection *conn) {
    Q8Z_GUARD(collect_client_hello(conn));
    if (conn->client_hello.sslv2) {
        return sslv2_client_hello_recv(conn);
    }
    q8z_stuffer *in = &conn->client_hello.raw_message;
    uint8_t version[2];
    Q8Z_GUARD(q8z_stuffer_read_bytes(in, version, 2));
    uint8_t *random = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, Q8Z_TLS_RANDOM_DATA_LEN));
    Q8Z_ENSURE_REF(random);
    std::memcpy(conn->client_random, random, Q8Z_TLS_RANDOM_DATA_LEN);
    // The random is blanked in the stored copy once the connection has it, so the raw message
    // given to the application shows zeros in its place. The version bytes in front of it stay as
    // the client sent them.
    std::memset(random, 0, Q8Z_TLS_RANDOM_DATA_LEN);
    conn->client_protocol_version = legacy_version_of(version);
    // Two fields start from the same value: client_hello_version goes on recording what
    // legacy_version said, while client_protocol_version is the one compared with the policy after
    // extension processing.
    conn->client_hello_version = conn->client_protocol_version;
    uint8_t session_id_length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &session_id_length));
    // Both limits are needed: the first protects the fixed session_id array, the second refuses a
    // length that runs past the message.
    Q8Z_ENSURE(session_id_length <= Q8Z_TLS_SESSION_ID_MAX_LEN && session_id_length <= q8z_stuffer_data_available(in),
               Q8Z_ERR_BAD_MESSAGE);
    Q8Z_GUARD(q8z_stuffer_read_bytes(in, conn->session_id, session_id_length));
    conn->session_id_len = session_id_length;
    uint16_t suites_length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &suites_length));
    // Suites are two bytes each. An odd length would leave half a suite, and an empty list leaves
    // nothing to choose from.
    Q8Z_ENSURE(suites_length > 0 && suites_length % 2 == 0, Q8Z_ERR_BAD_MESSAGE);
    uint8_t *suites = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, suites_length));
    Q8Z_ENSURE_REF(suites);
    Q8Z_GUARD(q8z_blob_init(&conn->client_hello.cipher_suites, suites, suites_length));
    uint8_t compression_count = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &compression_count));
    Q8Z_GUARD(q8z_stuffer_skip_read(in, compression_count));
    // Has to come before process_client_hello, so that the default does not overwrite a curve
    // picked from the extensions.
    Q8Z_GUARD(set_default_curve(conn));
    Q8Z_GUARD(q8z_extension_list_parse(in, &conn->client_hello.extensions));
    // The extension block ends the message.
    Q8Z_ENSURE(q8z_stuffer_data_available(in) == 0, Q8Z_ERR_BAD_MESSAGE);
    return 0;
}

// Order matters throughout: the extensions settle the version, the version and certificates bear
// on the suite, and the suite comes before the signature scheme and the certificate.
int process_client_hello(q8z_connection *conn) {
    const q8z_security_policy *policy = nullptr;
    Q8Z_GUARD(q8z_connection_get_security_policy(conn, &policy));
    // A policy without TLS 1.3 lowers the server's own maximum before extension processing, so
    // that the version is not negotiated above what the policy allows.
    if (!q8z_security_policy_supports_tls13(policy)) {
        conn->server_protocol_version = std::min(conn->server_protocol_version, uint8_t{Q8Z_TLS12});
        conn->actual_protocol_version = conn->server_protocol_version;
    }
    // Processing consumes the list it is given: the client hello's own stays whole.
    q8z_parsed_extensions_list copy = conn->client_hello.extensions;
    Q8Z_GUARD(q8z_extension_list_process(Q8Z_EXTENSION_LIST_CLIENT_HELLO, conn, &copy));
    // TLS 1.3 is decided during extension processing, and a key share can be chosen only once that
    // is known.
    if (conn->actual_protocol_version >= Q8Z_TLS13) {
        Q8Z_GUARD(q8z_extensions_server_key_share_select(conn));
    } else {
        // Below TLS 1.3 the lower of the two maximums wins: a server at 33 and a client at 32
        // settle on 32.
        conn->actual_protocol_version = std::min(conn->server_protocol_version, conn->client_protocol_version);
    }
    // A TLS 1.3 hello still carries a legacy_version of TLS 1.0 or later: SSLv3 and below there
    // are refused (RFC 8446 Appendix D.5), as is any client that offers nothing the policy allows.
    const bool legacy_too_old = conn->actual_protocol_version >= Q8Z_TLS13 && conn->client_hello_version < Q8Z_TLS10;
    if (conn->client_protocol_version < policy->minimum_protocol_version || legacy_too_old) {
        Q8Z_GUARD(q8z_queue_reader_unsupported_protocol_version_alert(conn));
        Q8Z_BAIL(Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED);
    }
    // QUIC requires TLS 1.3, so a lower result ends the handshake even where the policy would
    // accept it.
    Q8Z_ENSURE(!(conn->config->quic_enabled && conn->actual_protocol_version < Q8Z_TLS13),
               Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED);
    Q8Z_GUARD(q8z_conn_find_name_matching_certs(conn));
    // The callee takes a count of suites and not of bytes: a 10-byte list is passed as 5.
    Q8Z_GUARD(q8z_set_cipher_as_tls_server(conn, conn->client_hello.cipher_suites.data,
                                           static_cast<uint16_t>(conn->client_hello.cipher_suites.size / 2)));
    // A chosen PSK authenticates the handshake by itself, so no signature scheme or certificate is
    // selected.
    if (conn->psk_params.chosen_psk != nullptr) {
        return 0;
    }
    Q8Z_GUARD(q8z_choose_sig_scheme_from_peer_preference_list(conn, &conn->client_sig_hash_algs,
                                                              &conn->conn_sig_scheme));
    return q8z_select_certs_for_server_auth(conn, &conn->our_chain_and_key);
}

// Maps the callback's return value to the handshake: negative cancels it with a handshake_failure
// alert in either mode. Otherwise the mode decides whether to go on at once or to suspend.
int client_hello_process_cb_response(q8z_connection *conn, int rc) {
    if (rc < 0) {
        Q8Z_GUARD(q8z_queue_reader_handshake_failure_alert(conn));
        Q8Z_BAIL(Q8Z_ERR_CANCELLED);
    }
    if (conn->config->client_hello_cb_mode == Q8Z_CLIENT_HELLO_CB_BLOCKING) {
        // A positive return in blocking mode says that the application made use of the server
        // name.
        if (rc != 0) {
            conn->server_name_used = 1;
        }
        return 0;
    }
    if (conn->client_hello.callback_async_done) {
        return 0;
    }
    // From here each call of q8z_client_hello_recv fails with the same blocked error until
    // q8z_client_hello_cb_done clears the flag.
    conn->client_hello.callback_async_blocked = 1;
    Q8Z_BAIL(Q8Z_ERR_ASYNC_BLOCKED);
}

}  // namespace

// ---- ClientHello. ----

int q8z_client_hello_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    const q8z_security_policy *policy = nullptr;
    Q8Z_GUARD(q8z_connection_get_security_policy(conn, &policy));
    const q8z_cipher_preferences *ciphers = policy->cipher_preferences;
    Q8Z_ENSURE_REF(ciphers);
    // Both versions are lowered before anything is written, because the session id, the suite
    // filter and the extensions below depend on them.
    if (!q8z_security_policy_supports_tls13(policy)) {
        conn->client_protocol_version = std::min(conn->client_protocol_version, uint8_t{Q8Z_TLS12});
        conn->actual_protocol_version = std::min(conn->actual_protocol_version, uint8_t{Q8Z_TLS12});
    }
    q8z_stuffer *out = &conn->handshake.io;
    Q8Z_GUARD(public_random(conn->client_random, Q8Z_TLS_RANDOM_DATA_LEN));
    // The field stops at TLS 1.2 even when TLS 1.3 is offered. The value is also kept in
    // client_hello_version, which the RSA key exchange puts at the front of the premaster for the
    // server to compare.
    const uint8_t legacy_version = std::min(conn->client_protocol_version, uint8_t{Q8Z_TLS12});
    conn->client_hello_version = legacy_version;
    Q8Z_GUARD(write_version(out, legacy_version));
    Q8Z_GUARD(q8z_stuffer_write_bytes(out, conn->client_random, Q8Z_TLS_RANDOM_DATA_LEN));
    Q8Z_GUARD(generate_client_session_id(conn));
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, conn->session_id_len));
    Q8Z_GUARD(q8z_stuffer_write_bytes(out, conn->session_id, conn->session_id_len));
    q8z_stuffer_reservation suites_length{};
    // The size is not known until the suites are filtered, so two bytes are reserved and filled in
    // afterwards. Three usable suites plus the signalling value give a length of 8.
    Q8Z_GUARD(q8z_stuffer_reserve_uint16(out, &suites_length));
    for (uint8_t i = 0; i < ciphers->count; ++i) {
        const q8z_cipher_suite *suite = ciphers->suites[i];
        // Skips suites that the linked crypto cannot provide and those needing a newer version
        // than this client offers, since the server could otherwise pick one that cannot be used.
        if (suite->available && suite->minimum_required_tls_version <= conn->client_protocol_version) {
            Q8Z_GUARD(q8z_stuffer_write_bytes(out, suite->iana_value, Q8Z_TLS_CIPHER_SUITE_LEN));
        }
    }
    // A signalling value, not a real suite: it announces secure renegotiation support without an
    // extension. It is written inside the reserved length, so it must come before the size is
    // filled in.
    const uint8_t renegotiation_scsv[2] = {0x00, 0xFF};
    Q8Z_GUARD(q8z_stuffer_write_bytes(out, renegotiation_scsv, 2));
    Q8Z_GUARD(q8z_stuffer_write_vector_size(&suites_length));
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, 1));
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, Q8Z_TLS_COMPRESSION_NULL));
    Q8Z_GUARD(q8z_extension_list_send(Q8Z_EXTENSION_LIST_CLIENT_HELLO, conn, out));
    // The binders cover the hello as written, so this must follow the last extension; any byte
    // changed later would invalidate them.
    Q8Z_GUARD(q8z_finish_psk_extension(conn));
    // Writing the extensions may already have moved this state on. If it is still unknown, no
    // early data was asked for, and server_hello_parse can tell the two cases apart.
    if (conn->early_data_state == Q8Z_UNKNOWN_EARLY_DATA_STATE) {
        conn->early_data_state = Q8Z_EARLY_DATA_NOT_REQUESTED;
    }
    return 0;
}

// May run more than once for the same hello when the callback is non-blocking. The first pass
// parses and suspends; the pass after q8z_client_hello_cb_done goes straight on to the
// negotiation.
int q8z_client_hello_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_ENSURE(!conn->client_hello.callback_async_blocked, Q8Z_ERR_ASYNC_BLOCKED);
    const bool nonblocking = conn->config->client_hello_cb_mode == Q8Z_CLIENT_HELLO_CB_NONBLOCKING;
    // After an asynchronous callback the bytes in handshake.io are already consumed, and parsing
    // again would find an empty message.
    if (!(nonblocking && conn->client_hello.callback_async_done)) {
        Q8Z_GUARD(parse_client_hello(conn));
    }
    if (!conn->client_hello.parsed) {
        // Set before the callback runs for two reasons: q8z_connection_get_client_hello returns
        // null without it, and a resumed call must not run the callback again.
        conn->client_hello.parsed = 1;
        if (conn->config->client_hello_cb != nullptr) {
            const int rc = conn->config->client_hello_cb(conn, conn->config->client_hello_cb_ctx);
            Q8Z_GUARD(client_hello_process_cb_response(conn, rc));
        }
    }
    if (!conn->client_hello.sslv2) {
        Q8Z_GUARD(process_client_hello(conn));
    }
    return 0;
}

// client_hello_received is set only after the hello has been handled completely. A call suspended
// in the callback therefore enters q8z_client_hello_recv again, while a later one goes past it.
int q8z_establish_session(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    if (!conn->handshake.client_hello_received) {
        Q8Z_GUARD(q8z_client_hello_recv(conn));
        conn->handshake.client_hello_received = 1;
    }
    Q8Z_GUARD(q8z_early_data_accept_or_reject(conn));
    Q8Z_GUARD(q8z_conn_set_handshake_type(conn));
    if (conn->client_hello.sslv2) {
        return 0;
    }
    return q8z_conn_update_required_handshake_hashes(conn);
}

// Called by the application when its asynchronous work is finished. It only changes the flags; the
// handshake moves on when it is next driven.
int q8z_client_hello_cb_done(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_ENSURE(conn->config->client_hello_cb_mode == Q8Z_CLIENT_HELLO_CB_NONBLOCKING, Q8Z_ERR_INVALID_STATE);
    // The blocked flag is set after the callback has returned, so calling this from inside the
    // callback fails with this error.
    Q8Z_ENSURE(conn->client_hello.callback_async_blocked, Q8Z_ERR_ASYNC_NOT_PERFORMED);
    conn->client_hello.callback_async_blocked = 0;
    conn->client_hello.callback_async_done = 1;
    return 0;
}

// ---- The ClientHello for the application. ----

namespace {

// The parsed list is indexed by internal id, so the IANA type is mapped first; a type the library
// does not know fails there.
int get_parsed_extension(uint16_t extension_type, q8z_parsed_extensions_list *list, q8z_parsed_extension **out) {
    Q8Z_ENSURE_REF(list);
    Q8Z_ENSURE_REF(out);
    q8z_extension_type_id id = 0;
    Q8Z_GUARD(q8z_extension_supported_iana_value_to_id(extension_type, &id));
    q8z_parsed_extension *found = &list->parsed_extensions[id];
    // A slot without data means that the client did not send the extension.
    Q8Z_ENSURE_REF(found->extension.data);
    Q8Z_ENSURE(found->extension_type == extension_type, Q8Z_ERR_INVALID_PARSED_EXTENSIONS);
    *out = found;
    return 0;
}

// Copies at most max_length bytes and returns the number copied: with 40 bytes stored and room for
// 16, the caller gets the first 16 and the result 16. The length accessors tell the full size.
ssize_t copy_out(const q8z_blob &from, uint8_t *out, uint32_t max_length) {
    Q8Z_ENSURE_REF(out);
    Q8Z_ENSURE_REF(from.data);
    const uint32_t n = std::min(from.size, max_length);
    std::memcpy(out, from.data, n);
    return n;
}

}  // namespace

// Null until parsing has succeeded. The pointer refers to the connection's own storage, so the
// caller must not free it or use it after the connection is gone.
q8z_client_hello *q8z_connection_get_client_hello(q8z_connection *conn) {
    if (conn == nullptr || !conn->client_hello.parsed) {
        return nullptr;
    }
    return &conn->client_hello;
}

// The write cursor counts the whole stored message, however far parsing or an earlier accessor has
// read.
ssize_t q8z_client_hello_get_raw_message_length(q8z_client_hello *ch) {
    Q8Z_ENSURE_REF(ch);
    return ch->raw_message.write_cursor;
}

ssize_t q8z_client_hello_get_raw_message(q8z_client_hello *ch, uint8_t *out, uint32_t max_length) {
    Q8Z_ENSURE_REF(ch);
    Q8Z_ENSURE_REF(out);
    // Parsing left the read cursor at the end. Rewinding first lets each call copy from the start
    // of the message.
    Q8Z_GUARD(q8z_stuffer_reread(&ch->raw_message));
    const uint32_t n = std::min(ch->raw_message.write_cursor, max_length);
    Q8Z_GUARD(q8z_stuffer_read_bytes(&ch->raw_message, out, n));
    return n;
}

ssize_t q8z_client_hello_get_cipher_suites_length(q8z_client_hello *ch) {
    Q8Z_ENSURE_REF(ch);
    return ch->cipher_suites.size;
}

ssize_t q8z_client_hello_get_cipher_suites(q8z_client_hello *ch, uint8_t *out, uint32_t max_length) {
    Q8Z_ENSURE_REF(ch);
    return copy_out(ch->cipher_suites, out, max_length);
}

ssize_t q8z_client_hello_get_extensions_length(q8z_client_hello *ch) {
    Q8Z_ENSURE_REF(ch);
    return ch->extensions.raw.size;
}

ssize_t q8z_client_hello_get_extensions(q8z_client_hello *ch, uint8_t *out, uint32_t max_length) {
    Q8Z_ENSURE_REF(ch);
    return copy_out(ch->extensions.raw, out, max_length);
}

// Zero is also the result for an extension that was sent with an empty body, so the value alone
// does not show absence.
ssize_t q8z_client_hello_get_extension_length(q8z_client_hello *ch, uint16_t extension_type) {
    Q8Z_ENSURE_REF(ch);
    q8z_parsed_extension *found = nullptr;
    if (get_parsed_extension(extension_type, &ch->extensions, &found) < 0) {
        return 0;  // absent or unknown; the thread's error stays set
    }
    return found->extension.size;
}

ssize_t q8z_client_hello_get_extension_by_id(q8z_client_hello *ch, uint16_t extension_type, uint8_t *out,
                                             uint32_t max_length) {
    Q8Z_ENSURE_REF(ch);
    Q8Z_ENSURE_REF(out);
    q8z_parsed_extension *found = nullptr;
    if (get_parsed_extension(extension_type, &ch->extensions, &found) < 0) {
        return 0;
    }
    return copy_out(found->extension, out, max_length);
}

// ---- ServerHello. ----

namespace {

// Shared by the ServerHello and the HelloRetryRequest. The caller must have filled server_random,
// which is what makes the message one or the other, and the suite must already be chosen.
int server_hello_write_message(q8z_connection *conn) {
    q8z_stuffer *out = &conn->handshake.io;
    Q8Z_ENSURE_REF(conn->secure.cipher_suite);
    Q8Z_GUARD(write_version(out, std::min(conn->actual_protocol_version, uint8_t{Q8Z_TLS12})));
    Q8Z_GUARD(q8z_stuffer_write_bytes(out, conn->server_random, Q8Z_TLS_RANDOM_DATA_LEN));
    // On a full handshake this is the client's own id, stored while parsing. A TLS 1.3 client
    // refuses the ServerHello if the echo differs.
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, conn->session_id_len));
    Q8Z_GUARD(q8z_stuffer_write_bytes(out, conn->session_id, conn->session_id_len));
    Q8Z_GUARD(q8z_stuffer_write_bytes(out, conn->secure.cipher_suite->iana_value, Q8Z_TLS_CIPHER_SUITE_LEN));
    return q8z_stuffer_write_uint8(out, Q8Z_TLS_COMPRESSION_NULL);
}

// Matters only to a client that offered TLS 1.3. A marker in the random then shows that the server
// could speak TLS 1.3 too, so the lower version was not its real choice.
int client_detect_downgrade_mechanism(q8z_connection *conn) {
    if (conn->client_protocol_version < Q8Z_TLS13) {
        return 0;
    }
    // The marker occupies the last eight of the 32 random bytes, at offsets 24 to 31.
    const uint8_t *tail = conn->server_random + Q8Z_TLS_RANDOM_DATA_LEN - 8;
    if (conn->server_protocol_version == Q8Z_TLS12) {
        Q8Z_ENSURE(!q8z_constant_time_equals(tail, q8z_tls12_downgrade_protection_bytes, 8),
                   Q8Z_ERR_PROTOCOL_DOWNGRADE_DETECTED);
    } else if (conn->server_protocol_version <= Q8Z_TLS11) {
        Q8Z_ENSURE(!q8z_constant_time_equals(tail, q8z_tls11_downgrade_protection_bytes, 8),
                   Q8Z_ERR_PROTOCOL_DOWNGRADE_DETECTED);
    }
    return 0;
}

// Reads the fixed fields into locals first, because how the session id and suite are judged
// depends on the version, which is known only after the extensions.
int server_hello_parse(q8z_connection *conn) {
    q8z_stuffer *in = &conn->handshake.io;
    uint8_t version[2];
    Q8Z_GUARD(q8z_stuffer_read_bytes(in, version, 2));
    Q8Z_GUARD(q8z_stuffer_read_bytes(in, conn->server_random, Q8Z_TLS_RANDOM_DATA_LEN));
    if (std::memcmp(conn->server_random, q8z_hello_retry_req_random, Q8Z_TLS_RANDOM_DATA_LEN) == 0) {
        // A handshake allows one retry. The check comes before the retry is recorded, because the
        // recorded state would make the first one look like a second.
        Q8Z_ENSURE(!q8z_is_hello_retry_handshake(conn), Q8Z_ERR_INVALID_HELLO_RETRY);
        Q8Z_GUARD(q8z_set_hello_retry_required(conn));
    }
    uint8_t session_id_length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &session_id_length));
    Q8Z_ENSURE(session_id_length <= Q8Z_TLS_SESSION_ID_MAX_LEN, Q8Z_ERR_BAD_MESSAGE);
    // Kept apart from the connection's own id, which is still needed for the comparison with what
    // was sent.
    uint8_t session_id[Q8Z_TLS_SESSION_ID_MAX_LEN];
    Q8Z_GUARD(q8z_stuffer_read_bytes(in, session_id, session_id_length));
    const uint8_t *suite = static_cast<const uint8_t *>(q8z_stuffer_raw_read(in, Q8Z_TLS_CIPHER_SUITE_LEN));
    Q8Z_ENSURE_REF(suite);
    uint8_t compression = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &compression));
    Q8Z_ENSURE(compression == Q8Z_TLS_COMPRESSION_NULL, Q8Z_ERR_BAD_MESSAGE);
    Q8Z_GUARD(q8z_server_extensions_recv(conn, in));

    if (conn->server_protocol_version >= Q8Z_TLS13) {
        // supported_versions chose TLS 1.3; legacy_version is still TLS 1.2 (RFC 8446 section
        // 4.1.3), and anything else is refused with protocol_version (Appendix D.5).
        if (q8z_protocol_version_from_wire(version) != Q8Z_TLS12) {
            Q8Z_GUARD(q8z_queue_reader_unsupported_protocol_version_alert(conn));
            Q8Z_BAIL(Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED);
        }
        // In TLS 1.3 the echo carries no meaning of resumption; it just has to repeat the client's
        // id exactly, an empty one included.
        Q8Z_ENSURE(session_id_length == conn->session_id_len &&
                       std::memcmp(session_id, conn->session_id, session_id_length) == 0,
                   Q8Z_ERR_BAD_MESSAGE);
        conn->actual_protocol_version = conn->server_protocol_version;
        Q8Z_GUARD(q8z_set_cipher_as_client(conn, suite));
    } else {
        // Without supported_versions the server chose TLS 1.2 or below (RFC 8446 section
        // 4.2.1), named by the bytes themselves: 2.13 or 0.33 is no version, refused below.
        conn->server_protocol_version = q8z_protocol_version_from_wire(version);
        if (conn->server_protocol_version > Q8Z_TLS12) {
            conn->server_protocol_version = Q8Z_UNKNOWN_PROTOCOL_VERSION;
        }
        // Must follow the assignment above, since the marker to look for depends on the version
        // the server chose.
        Q8Z_GUARD(client_detect_downgrade_mechanism(conn));
        Q8Z_ENSURE(!conn->config->quic_enabled, Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED);
        // A client that has asked to send early data assumed TLS 1.3, so an older version in the
        // answer ends the handshake.
        Q8Z_ENSURE(conn->early_data_state != Q8Z_EARLY_DATA_REQUESTED, Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED);
        const q8z_security_policy *policy = nullptr;
        Q8Z_GUARD(q8z_connection_get_security_policy(conn, &policy));
        // The server may choose neither below the policy's minimum nor above what this client
        // offered: with an offer of 32, an answer of 33 is refused.
        if (conn->server_protocol_version < policy->minimum_protocol_version ||
            conn->server_protocol_version > conn->client_protocol_version) {
            Q8Z_GUARD(q8z_queue_reader_unsupported_protocol_version_alert(conn));
            Q8Z_BAIL(Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED);
        }
        const uint8_t candidate = std::min(conn->server_protocol_version, conn->client_protocol_version);
        // An echoed session id means resumption only when a session was actually offered (a
        // session loaded into the connection, with its suite set): the random id a client sends
        // for ticket compatibility is never a session.
        const bool session_offered = conn->secure.cipher_suite != nullptr &&
                                     conn->secure.cipher_suite != &q8z_null_cipher_suite;
        if (session_id_length > 0 && session_offered && session_id_length == conn->session_id_len &&
            std::memcmp(session_id, conn->session_id, session_id_length) == 0) {
            // A resumed session has to continue with its own version and suite, because its master
            // secret was made under them.
            Q8Z_ENSURE(conn->actual_protocol_version == candidate, Q8Z_ERR_BAD_MESSAGE);
            Q8Z_ENSURE(std::memcmp(conn->secure.cipher_suite->iana_value, suite, Q8Z_TLS_CIPHER_SUITE_LEN) == 0,
                       Q8Z_ERR_BAD_MESSAGE);
            conn->client_session_resumed = 1;
        } else {
            std::memcpy(conn->session_id, session_id, session_id_length);
            conn->session_id_len = session_id_length;
            conn->actual_protocol_version = candidate;
            Q8Z_GUARD(q8z_set_cipher_as_client(conn, suite));
            // The server declined the offered session, so its master secret and ticket are dropped
            // and cannot leak into the full handshake that follows.
            std::memset(conn->secrets.tls12.master_secret, 0, Q8Z_TLS_SECRET_LEN);
            Q8Z_GUARD(q8z_free(&conn->client_ticket));
        }
    }
    return q8z_early_data_accept_or_reject(conn);
}

}  // namespace

// Fills the random, adds a downgrade marker if one is due, and then writes the message. The marker
// has to come after the random bytes, which would overwrite it, and before writing.
int q8z_server_hello_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_GUARD(public_random(conn->server_random, Q8Z_TLS_RANDOM_DATA_LEN));
    uint8_t *tail = conn->server_random + Q8Z_TLS_RANDOM_DATA_LEN - 8;
    // With a server maximum of 34 and a result of 33 the first marker is used; a result of 32 or
    // less takes the second. A TLS 1.3 result leaves the random untouched.
    if (conn->server_protocol_version >= Q8Z_TLS13 && conn->actual_protocol_version == Q8Z_TLS12) {
        std::memcpy(tail, q8z_tls12_downgrade_protection_bytes, 8);
    } else if (conn->server_protocol_version >= Q8Z_TLS13 && conn->actual_protocol_version <= Q8Z_TLS11) {
        std::memcpy(tail, q8z_tls11_downgrade_protection_bytes, 8);
    }
    Q8Z_GUARD(server_hello_write_message(conn));
    Q8Z_GUARD(q8z_server_extensions_send(conn, &conn->handshake.io));
    conn->version_established = 1;
    return 0;
}

int q8z_server_hello_retry_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    std::memcpy(conn->server_random, q8z_hello_retry_req_random, Q8Z_TLS_RANDOM_DATA_LEN);
    Q8Z_GUARD(server_hello_write_message(conn));
    Q8Z_GUARD(q8z_server_extensions_send(conn, &conn->handshake.io));
    Q8Z_GUARD(q8z_server_hello_retry_recreate_transcript(conn));
    // Makes q8z_establish_session read the client's second hello. The first one's storage is
    // released and a fresh growable buffer allocated, so views or pointers taken from the first
    // hello end here.
    conn->handshake.client_hello_received = 0;
    Q8Z_GUARD(q8z_stuffer_wipe(&conn->client_hello.raw_message));
    Q8Z_GUARD(q8z_stuffer_resize(&conn->client_hello.raw_message, 0));
    Q8Z_GUARD(q8z_client_hello_free(&conn->client_hello));
    return q8z_stuffer_growable_alloc(&conn->client_hello.raw_message, 0);
}

int q8z_server_hello_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_GUARD(server_hello_parse(conn));
    conn->version_established = 1;
    Q8Z_GUARD(q8z_conn_set_handshake_type(conn));
    // A retry ends here: no signature scheme or hash set is settled until the real ServerHello
    // arrives.
    if (q8z_is_hello_retry_message(conn)) {
        return q8z_server_hello_retry_recv(conn);
    }
    // A resumed handshake has no key exchange messages, so q8z_calculate_keys does not run. The
    // traffic keys are expanded here from the session's stored master secret.
    if (conn->actual_protocol_version < Q8Z_TLS13 && conn->client_session_resumed) {
        Q8Z_GUARD(q8z_prf_key_expansion(conn));
    }
    // Gives versions before TLS 1.2 their scheme, since their ServerKeyExchange names none;
    // q8z_server_key_recv then uses this one.
    Q8Z_GUARD(q8z_choose_default_sig_scheme(conn, &conn->conn_sig_scheme));
    return q8z_conn_update_required_handshake_hashes(conn);
}

int q8z_server_hello_retry_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(conn->actual_protocol_version >= Q8Z_TLS13, Q8Z_ERR_INVALID_HELLO_RETRY);
    const q8z_ecc_preferences *ecc = nullptr;
    Q8Z_GUARD(q8z_connection_get_ecc_preferences(conn, &ecc));
    Q8Z_ENSURE_REF(ecc);
    const q8z_kem_preferences *kems = nullptr;
    Q8Z_GUARD(q8z_connection_get_kem_preferences(conn, &kems));
    Q8Z_ENSURE_REF(kems);
    const q8z_ecc_named_curve *curve = conn->server_ecc_evp_params.negotiated_curve;
    const q8z_kem_group *group = conn->server_kem_group_params.kem_group;
    // The server selects exactly one group, either a plain curve or a hybrid KEM group. Neither or
    // both means there is no usable request.
    Q8Z_ENSURE((curve != nullptr) != (group != nullptr), Q8Z_ERR_INVALID_HELLO_RETRY);
    bool new_key_share_requested = false;
    if (curve != nullptr) {
        const int index = q8z_key_share_curve_index(conn, curve->iana_id);
        // A negative index means that this client did not offer the curve, and a server may ask
        // only for offered groups.
        Q8Z_ENSURE(index >= 0, Q8Z_ERR_INVALID_HELLO_RETRY);
        // A key already present means that its share went out in the first hello, so asking for it
        // again changes nothing.
        new_key_share_requested = conn->client_ecc_evp_params[index].evp_pkey == nullptr;
    } else {
        Q8Z_ENSURE(q8z_pq_is_enabled(), Q8Z_ERR_PQ_DISABLED);
        const int index = q8z_key_share_kem_group_index(conn, group->iana_id);
        Q8Z_ENSURE(index >= 0, Q8Z_ERR_INVALID_HELLO_RETRY);
        const q8z_kem_group_state *sent = &conn->client_kem_group_params[index];
        new_key_share_requested = sent->kem_keys.private_key.data == nullptr && sent->ecc_params.evp_pkey == nullptr;
    }
    // A retry that asks for nothing new is refused.
    Q8Z_ENSURE(new_key_share_requested || conn->early_data_state == Q8Z_EARLY_DATA_REJECTED,
               Q8Z_ERR_INVALID_HELLO_RETRY);
    return q8z_server_hello_retry_recreate_transcript(conn);
}

}  // extern "C"
