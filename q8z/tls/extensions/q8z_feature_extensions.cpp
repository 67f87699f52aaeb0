// server_name, application_layer_protocol_negotiation, max_fragment_length, status_request (and
// the certificate status body), signed_certificate_timestamp, renegotiation_info and
// session_ticket, both halves of each.
#include <cstring>

#include "internal/macros.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_application_protocols.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_record.h"
#include "tls/q8z_tls13.h"
#include "tls/q8z_x509_validator.h"

namespace {

// Writes and parses the bodies of TLS hello extensions, plus one handshake message body, for
// client and server. A should_send function decides from connection and config state whether a
// body goes out, send writes it, and recv parses the peer's body. The two directions meet only in
// fields of the connection: what a client_..._recv function stores on the server, such as
// application_protocol, mfl_code, status_type or session_ticket_status, is what the matching
// server should_send tests later. The client's extensions must therefore be received before the
// reply is built. Several recv functions return 0 without storing anything, which drops the
// request and leaves the handshake running.
constexpr uint8_t kHostName = 0;
constexpr uint8_t kMaxMflCode = 4;

// A view of n bytes at the read position, which moves past them.
int read_view(q8z_stuffer *in, uint32_t n, q8z_blob *view) {
    // The view points into the stuffer's own memory and nothing is copied, so it must be used or
    // copied before that buffer is changed or released.
    uint8_t *data = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, n));
    Q8Z_ENSURE_REF(data);
    *view = q8z_blob{};
    view->data = data;
    view->size = n;
    return 0;
}

// The chain this server answers with carries the given non-empty blob.
bool chosen_chain_has(const q8z_connection *conn, const q8z_blob q8z_cert_chain_and_key::*member) {
    // The mode test keeps a client that has its own chain from answering as a server. The member
    // pointer lets one test serve both ocsp_status and sct_list.
    return conn->mode == Q8Z_SERVER && conn->our_chain_and_key != nullptr &&
           (conn->our_chain_and_key->*member).size > 0;
}

// Used by both directions. The body must be exactly one zero byte: 00 passes, while 01 followed by
// a byte fails on the length, and 00 followed by anything fails on the leftover data. The flag is
// set only after that check.
int renegotiation_info_check(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    uint8_t length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &length));
    Q8Z_ENSURE(length == 0 && q8z_stuffer_data_available(in) == 0, Q8Z_ERR_NON_EMPTY_RENEGOTIATION_INFO);
    conn->secure_renegotiation = 1;
    return 0;
}

}  // namespace

extern "C" {

// server_name.

bool q8z_client_server_name_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->server_name[0] != '\0';
}

// The list length is reserved first and filled in at the end, once the entry is written. A 9-byte
// name gives an entry of 1 + 2 + 9 = 12 bytes, so the list length becomes 12.
int q8z_client_server_name_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    const uint16_t length = static_cast<uint16_t>(strnlen(conn->server_name, Q8Z_MAX_SERVER_NAME));
    q8z_stuffer_reservation list{};
    Q8Z_GUARD(q8z_stuffer_reserve_uint16(out, &list));
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, kHostName));
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, length));
    Q8Z_GUARD(q8z_stuffer_write_bytes(out, reinterpret_cast<const uint8_t *>(conn->server_name), length));
    Q8Z_GUARD(q8z_stuffer_write_vector_size(&list));
    return 0;
}

// Parses without changing the connection, so the caller can discard a failure with no state to
// undo. On success server_name is a view into the input, not a copy. Only the first list entry is
// read, and it must be a host name.
int q8z_client_server_name_check(q8z_connection *conn, q8z_stuffer *in, q8z_blob *server_name) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    Q8Z_ENSURE_REF(server_name);
    uint16_t list_length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &list_length));
    Q8Z_ENSURE(list_length <= q8z_stuffer_data_available(in), Q8Z_ERR_SAFETY);
    uint8_t type = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &type));
    Q8Z_ENSURE(type == kHostName, Q8Z_ERR_SAFETY);
    uint16_t length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &length));
    // This bound is what limits the later memcpy into conn->server_name, so it must stay in step
    // with that buffer.
    Q8Z_ENSURE(length <= Q8Z_MAX_SERVER_NAME, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(length <= q8z_stuffer_data_available(in), Q8Z_ERR_SAFETY);
    Q8Z_GUARD(read_view(in, length, server_name));
    return 0;
}

int q8z_client_server_name_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    // A name that is already set wins; the one in this message is then not even parsed.
    if (conn->server_name[0] != '\0') {
        return 0;
    }
    q8z_blob name{};
    if (q8z_client_server_name_check(conn, in, &name) < 0) {
        return 0; // a malformed name is ignored
    }
    if (name.size > 0) {
        std::memcpy(conn->server_name, name.data, name.size);
    }
    conn->server_name[name.size] = '\0';
    return 0;
}

// server_name_used has to be set first. The acknowledgement then goes out in a full handshake, or
// while the handshake type is not yet negotiated, but not once a non-full handshake has been
// negotiated.
bool q8z_server_name_should_send(q8z_connection *conn) {
    if (conn == nullptr || !conn->server_name_used) {
        return false;
    }
    const uint32_t type = conn->handshake.handshake_type;
    return (type & FULL_HANDSHAKE) != 0 || (type & NEGOTIATED) == 0;
}

// The server's acknowledgement has an empty body; its presence alone carries the meaning.
int q8z_server_name_send(q8z_connection * /*conn*/, q8z_stuffer * /*out*/) { return 0; }

int q8z_server_name_recv(q8z_connection *conn, q8z_stuffer * /*in*/) {
    Q8Z_ENSURE_REF(conn);
    conn->server_name_used = 1;
    return 0;
}

// application_layer_protocol_negotiation.

bool q8z_client_alpn_should_send(q8z_connection *conn) {
    q8z_blob *preferences = nullptr;
    // A failed lookup counts as having nothing to offer, so the extension is left out instead of
    // failing the handshake.
    return q8z_connection_get_protocol_preferences(conn, &preferences) == 0 && preferences != nullptr &&
           preferences->size > 0;
}

// The preferences are stored in wire form, as names that each follow a one-byte length, so only
// the total length has to be put in front.
int q8z_client_alpn_send(q8z_connection *conn, q8z_stuffer *out) {
    q8z_blob *preferences = nullptr;
    Q8Z_GUARD(q8z_connection_get_protocol_preferences(conn, &preferences));
    Q8Z_ENSURE_REF(preferences);
    Q8Z_ENSURE(preferences->size <= UINT16_MAX, Q8Z_ERR_SAFETY);
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, static_cast<uint16_t>(preferences->size)));
    Q8Z_GUARD(q8z_stuffer_write(out, preferences));
    return 0;
}

// Server side selection, in which the server's order decides. With h2 then http/1.1 configured
// here and a client listing http/1.1 then h2, the outer loop tries h2 first, finds it in the
// client's list and stops.
int q8z_client_alpn_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    q8z_blob *server_list = nullptr;
    Q8Z_GUARD(q8z_connection_get_protocol_preferences(conn, &server_list));
    Q8Z_ENSURE_REF(server_list);
    // With no protocols configured the client's list is skipped unparsed, and application_protocol
    // stays as it was.
    if (server_list->size == 0) {
        return 0;
    }
    uint16_t length = 0;
    if (q8z_stuffer_read_uint16(in, &length) < 0 || length > q8z_stuffer_data_available(in) || length < 3) {
        return 0; // malformed list: ignored
    }
    q8z_blob client_list{};
    Q8Z_GUARD(read_view(in, length, &client_list));
    Q8Z_ENSURE(q8z_stuffer_data_available(in) == 0, Q8Z_ERR_BAD_MESSAGE);  // the list ends the body

    q8z_stuffer server_in{};
    Q8Z_GUARD(q8z_stuffer_init(&server_in, server_list));
    // The blob already holds the names, so advancing the write position is what makes them
    // readable; without it the loop would see no data and never match.
    Q8Z_GUARD(q8z_stuffer_skip_write(&server_in, server_list->size));
    while (q8z_stuffer_data_available(&server_in) > 0) {
        q8z_blob name{};
        Q8Z_ENSURE(q8z_protocol_preferences_read(&server_in, &name) == 0, Q8Z_ERR_BAD_MESSAGE);
        uint8_t found = 0;
        // A failure while walking the names is fatal here, unlike the bad outer length above,
        // which is ignored.
        Q8Z_ENSURE(q8z_protocol_preferences_contain(&client_list, &name, &found) == 0, Q8Z_ERR_BAD_MESSAGE);
        if (found) {
            std::memcpy(conn->application_protocol, name.data, name.size);
            conn->application_protocol[name.size] = '\0';
            return 0;
        }
    }
    return 0; // nothing in common: no protocol, no alert
}

// On the server, application_protocol is non-empty after q8z_client_alpn_recv has found a match,
// so no match means no reply.
bool q8z_alpn_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->application_protocol[0] != '\0';
}

// Writes a list holding one name. For h2 the name length is 2 and the list length 3, giving the
// bytes 00 03 02 68 32.
int q8z_alpn_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    const uint8_t length = static_cast<uint8_t>(strnlen(conn->application_protocol, Q8Z_APPLICATION_PROTOCOL_MAX_LEN));
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, static_cast<uint16_t>(length + 1)));
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, length));
    Q8Z_GUARD(q8z_stuffer_write_bytes(out, reinterpret_cast<const uint8_t *>(conn->application_protocol), length));
    return 0;
}

int q8z_alpn_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    uint16_t length = 0;
    if (q8z_stuffer_read_uint16(in, &length) < 0 || length > q8z_stuffer_data_available(in) || length < 3) {
        return 0;
    }
    // A reply naming h2 has list length 3 and name length 2, which meets the length == name_length
    // + 1 test below; a second name would make the list longer and fail it.
    uint8_t name_length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &name_length));
    q8z_blob name{};
    Q8Z_ENSURE(name_length <= q8z_stuffer_data_available(in), Q8Z_ERR_NULL);
    Q8Z_GUARD(read_view(in, name_length, &name));
    // Exactly one name, and nothing after the list.
    Q8Z_ENSURE(length == name_length + 1u && q8z_stuffer_data_available(in) == 0, Q8Z_ERR_BAD_MESSAGE);
    // RFC 7301: the server may only select a protocol this client offered.
    q8z_blob *offered = nullptr;
    Q8Z_GUARD(q8z_connection_get_protocol_preferences(conn, &offered));
    Q8Z_ENSURE_REF(offered);
    uint8_t found = 0;
    Q8Z_GUARD(q8z_protocol_preferences_contain(offered, &name, &found));
    // Unlike the server, which carries on without a common protocol, the client fails here,
    // because the peer chose something outside its offer.
    Q8Z_ENSURE(found, Q8Z_ERR_NO_APPLICATION_PROTOCOL);
    if (name.size > 0) {
        std::memcpy(conn->application_protocol, name.data, name.size);
    }
    conn->application_protocol[name.size] = '\0';
    return 0;
}

// max_fragment_length.

bool q8z_client_max_frag_len_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->config != nullptr && conn->config->mfl_code != 0;
}

int q8z_client_max_frag_len_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    return q8z_stuffer_write_uint8(out, conn->config->mfl_code);
}

// Maps the one-byte code to a fragment length: 0 is the default, 1 is 512, 3 is 2048 and 4 is
// 4096. Codes above 4 give 0, so callers must check the range before using the result as a length.
uint16_t q8z_mfl_code_to_length(uint8_t code) {
    static constexpr uint16_t kLengths[kMaxMflCode + 1] = {Q8Z_DEFAULT_FRAGMENT_LENGTH, 512, 1024, 2048, 4096};
    return code <= kMaxMflCode ? kLengths[code] : 0;
}

// Honoured only if the config opts in. An unknown code, or one whose length exceeds the record
// maximum, is ignored with mfl_code untouched, so the request does not cause a reply.
int q8z_client_max_frag_len_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    if (!conn->config->accept_mfl) {
        return 0;
    }
    uint8_t code = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &code));
    // The range test comes first because an out-of-range code maps to 0, which would pass the size
    // comparison.
    if (code > kMaxMflCode || q8z_mfl_code_to_length(code) > Q8Z_TLS_MAXIMUM_FRAGMENT_LENGTH) {
        return 0;
    }
    conn->mfl_code = code;
    return q8z_connection_set_max_fragment_length(conn, q8z_mfl_code_to_length(code));
}

bool q8z_max_fragment_length_should_send(q8z_connection *conn) { return conn != nullptr && conn->mfl_code != 0; }

// Echoes the code that was accepted, since the client rejects a reply that differs from its
// request.
int q8z_max_fragment_length_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    return q8z_stuffer_write_uint8(out, conn->mfl_code);
}

int q8z_max_fragment_length_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    uint8_t code = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &code));
    // The server may only confirm the requested code; it cannot pick another, even a smaller one.
    Q8Z_ENSURE(code == conn->config->mfl_code, Q8Z_ERR_MAX_FRAG_LEN_MISMATCH);
    conn->mfl_code = code;
    return q8z_connection_set_max_fragment_length(conn, conn->max_outgoing_fragment_length);
}

// status_request and the certificate status body.

bool q8z_client_status_request_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->config != nullptr && conn->config->status_request_type != Q8Z_STATUS_REQUEST_NONE;
}

// The body is 5 bytes: the type and two empty 16-bit length-prefixed lists. The receiver's cut-off
// of 4 bytes or fewer matches this minimum.
int q8z_client_status_request_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, static_cast<uint8_t>(conn->config->status_request_type)));
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, 0)); // responder ids
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, 0)); // request extensions
    return 0;
}

// Records the request in status_type only after both lists have been stepped over, so a malformed
// request fails without being noted. Their contents are not used.
int q8z_client_status_request_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    if (q8z_stuffer_data_available(in) <= 4) {
        // Too short to be a request: ignored.
        return q8z_stuffer_skip_read(in, q8z_stuffer_data_available(in));
    }
    uint8_t type = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &type));
    if (type != Q8Z_STATUS_REQUEST_OCSP) {
        // Another status type: its body means nothing here.
        return q8z_stuffer_skip_read(in, q8z_stuffer_data_available(in));
    }
    // An OCSP request is a responder id list and a request extensions block, nothing more.
    for (int list = 0; list < 2; ++list) {
        uint16_t length = 0;
        Q8Z_GUARD(q8z_stuffer_read_uint16(in, &length));
        Q8Z_ENSURE(length <= q8z_stuffer_data_available(in), Q8Z_ERR_BAD_MESSAGE);
        Q8Z_GUARD(q8z_stuffer_skip_read(in, length));
    }
    conn->status_type = Q8Z_STATUS_REQUEST_OCSP;
    return 0;
}

// Needs both a client request and a stapled response in the chosen chain, so the chain must be
// selected before this is asked.
bool q8z_server_status_request_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->status_type == Q8Z_STATUS_REQUEST_OCSP &&
           chosen_chain_has(conn, &q8z_cert_chain_and_key::ocsp_status);
}

bool q8z_tls13_server_status_request_should_send(q8z_connection *conn) {
    return q8z_server_status_request_should_send(conn);
}

// The extension only announces the response; the response itself is read by
// q8z_server_certificate_status_recv.
int q8z_server_status_request_recv(q8z_connection *conn, q8z_stuffer * /*in*/) {
    Q8Z_ENSURE_REF(conn);
    conn->status_type = Q8Z_STATUS_REQUEST_OCSP;
    return 0;
}

// Writes the type, a 24-bit length and the stored response. our_chain_and_key must be set, which
// q8z_server_status_request_should_send has already tested.
int q8z_server_certificate_status_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->our_chain_and_key);
    const q8z_blob *response = &conn->our_chain_and_key->ocsp_status;
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, Q8Z_STATUS_REQUEST_OCSP));
    Q8Z_GUARD(q8z_stuffer_write_uint24(out, response->size));
    Q8Z_GUARD(q8z_stuffer_write(out, response));
    return 0;
}

int q8z_server_certificate_status_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    uint8_t type = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &type));
    // A status of another type is left unread and unvalidated, and the call still succeeds.
    if (type != Q8Z_STATUS_REQUEST_OCSP) {
        return 0;
    }
    uint32_t length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint24(in, &length));
    // Checked before the realloc so that a false 24-bit length, which can claim up to 16777215
    // bytes, cannot size the allocation beyond what has arrived.
    Q8Z_ENSURE(length <= q8z_stuffer_data_available(in), Q8Z_ERR_SAFETY);
    Q8Z_GUARD(q8z_realloc(&conn->status_response, length));
    Q8Z_GUARD(q8z_stuffer_read_bytes(in, conn->status_response.data, length));
    // Validation runs on the connection's own copy of the response. Every result other than
    // Q8Z_CERT_OK is reported as an untrusted certificate, so the specific code is lost here.
    const q8z_cert_validation_code result = q8z_x509_validator_validate_cert_stapled_ocsp_response(
        &conn->x509_validator, conn, conn->status_response.data, conn->status_response.size);
    Q8Z_ENSURE(result == Q8Z_CERT_OK, Q8Z_ERR_CERT_UNTRUSTED);
    return 0;
}

// signed_certificate_timestamp.

bool q8z_client_sct_list_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->config != nullptr && conn->config->ct_type != Q8Z_CT_SUPPORT_NONE;
}

// The request's presence is all that counts; its body is not read.
int q8z_client_sct_list_recv(q8z_connection *conn, q8z_stuffer * /*in*/) {
    Q8Z_ENSURE_REF(conn);
    conn->ct_level_requested = Q8Z_CT_SUPPORT_REQUEST;
    return 0;
}

bool q8z_server_sct_list_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->ct_level_requested == Q8Z_CT_SUPPORT_REQUEST &&
           chosen_chain_has(conn, &q8z_cert_chain_and_key::sct_list);
}

// The list is sent exactly as stored, with no length added, so sct_list must already be in wire
// form.
int q8z_server_sct_list_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->our_chain_and_key);
    return q8z_stuffer_write(out, &conn->our_chain_and_key->sct_list);
}

// Keeps the whole remaining body as an unparsed copy in ct_response, which no longer depends on
// the input buffer.
int q8z_server_sct_list_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    Q8Z_ENSURE_REF(in->blob.data);
    const uint32_t length = q8z_stuffer_data_available(in);
    Q8Z_GUARD(q8z_realloc(&conn->ct_response, length));
    Q8Z_GUARD(q8z_stuffer_read_bytes(in, conn->ct_response.data, length));
    return 0;
}

// renegotiation_info: always the empty renegotiated_connection of an initial handshake.

int q8z_client_renegotiation_recv(q8z_connection *conn, q8z_stuffer *in) { return renegotiation_info_check(conn, in); }

// TLS 1.3 has no renegotiation, so the reply is limited to earlier versions even when the flag is
// set.
bool q8z_renegotiation_info_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->secure_renegotiation && q8z_connection_get_protocol_version(conn) < Q8Z_TLS13;
}

int q8z_renegotiation_info_send(q8z_connection * /*conn*/, q8z_stuffer *out) { return q8z_stuffer_write_uint8(out, 0); }

int q8z_renegotiation_info_recv(q8z_connection *conn, q8z_stuffer *in) { return renegotiation_info_check(conn, in); }

// session_ticket.

bool q8z_client_session_ticket_should_send(q8z_connection *conn) {
    // The ticket extension gives way to a pre-shared key: when the client is going to send that
    // extension, this one stays out.
    return conn != nullptr && conn->config != nullptr && conn->config->use_tickets && !q8z_client_psk_should_send(conn);
}

// With no stored ticket the body is empty, which asks the server for a new one.
int q8z_client_session_ticket_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    return q8z_stuffer_write(out, &conn->client_ticket);
}

int q8z_client_session_ticket_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    q8z_cert_auth_type auth = Q8Z_CERT_AUTH_NONE;
    Q8Z_GUARD(q8z_connection_get_client_auth_type(conn, &auth));
    // Tickets are ignored in three cases: they are switched off, the version is TLS 1.3 or later,
    // or client authentication is in use. session_ticket_status then keeps its value.
    if (!conn->config->use_tickets || conn->actual_protocol_version >= Q8Z_TLS13 || auth != Q8Z_CERT_AUTH_NONE) {
        return 0;
    }
    const uint32_t size = q8z_stuffer_data_available(in);
    // The size alone tells a ticket from a request for one. A body of exactly the ticket size is
    // queued for decryption; another size, including empty, is treated as a request for a new
    // ticket.
    if (size == Q8Z_TLS12_TICKET_SIZE_IN_BYTES) {
        conn->session_ticket_status = Q8Z_DECRYPT_TICKET;
        Q8Z_GUARD(q8z_stuffer_rewrite(&conn->client_ticket_to_decrypt));
        Q8Z_GUARD(q8z_stuffer_copy(in, &conn->client_ticket_to_decrypt, size));
    } else if (q8z_config_is_encrypt_decrypt_key_available(conn->config) == 1) {
        conn->session_ticket_status = Q8Z_NEW_TICKET;
    }
    return 0;
}

bool q8z_session_ticket_should_send(q8z_connection *conn) {
    return conn != nullptr && conn->config != nullptr && conn->config->use_tickets &&
           conn->session_ticket_status == Q8Z_NEW_TICKET && q8z_connection_get_protocol_version(conn) < Q8Z_TLS13;
}

// The server's extension has no content to read; it tells the client to expect a new ticket later
// in the handshake.
int q8z_session_ticket_recv(q8z_connection *conn, q8z_stuffer * /*in*/) {
    Q8Z_ENSURE_REF(conn);
    conn->session_ticket_status = Q8Z_NEW_TICKET;
    return 0;
}

}  // extern "C"
