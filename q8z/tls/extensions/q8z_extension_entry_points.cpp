// One record sent or received directly, and the size an extension takes on the wire (type,
// length and body). For applications and tests; the handshake goes through the lists.
#include "internal/macros.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_security_policies.h"
#include "tls/q8z_tls13.h"
#include "tls/q8z_signature_scheme.h"

// Each macro expands to a whole function that passes one fixed record to the generic send or
// receive routine, so these entry points hold no logic of their own. The size functions further
// down compute byte counts by hand from the wire layout, and must be changed together with the
// matching send code. Every count starts from the four bytes of extension type and body length.
#define Q8Z_EXTENSION_SEND_ENTRY(fn, record) \
    int fn(q8z_connection *conn, q8z_stuffer *out) { return q8z_extension_send(&(record), conn, out); }
// The receiving twin takes the stuffer to read from; record is a name, and the macro takes its
// address.
#define Q8Z_EXTENSION_RECV_ENTRY(fn, record) \
    int fn(q8z_connection *conn, q8z_stuffer *in) { return q8z_extension_recv(&(record), conn, in); }

namespace {

// Two bytes of extension type and two bytes of body length.
constexpr int kExtensionHeaderLength = 4;

// Asks the record's own should_send, so the size and the decision to send cannot disagree. A null
// connection gives 0, and is tested first because should_send would be called with it.
int size_if_sent(const q8z_extension_type &record, q8z_connection *conn, int size) {
    return conn != nullptr && record.should_send(conn) ? size : 0;
}

}  // namespace

extern "C" {

// Each line is a complete definition, so no semicolon follows. The function name does not always
// reveal the record: both cookie functions use the server cookie record, not the client one. The
// client renegotiation record has just a receive entry, since its should_send is
// q8z_extension_never_send.
Q8Z_EXTENSION_SEND_ENTRY(q8z_extensions_client_server_name_send, q8z_client_server_name_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_parse_client_hello_server_name, q8z_client_server_name_extension)
Q8Z_EXTENSION_SEND_ENTRY(q8z_extensions_client_alpn_send, q8z_client_alpn_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_recv_client_alpn, q8z_client_alpn_extension)
Q8Z_EXTENSION_SEND_ENTRY(q8z_extensions_client_key_share_send, q8z_client_key_share_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_extensions_client_key_share_recv, q8z_client_key_share_extension)
Q8Z_EXTENSION_SEND_ENTRY(q8z_extensions_cookie_send, q8z_server_cookie_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_extensions_cookie_recv, q8z_server_cookie_extension)
Q8Z_EXTENSION_SEND_ENTRY(q8z_extensions_server_key_share_send, q8z_server_key_share_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_extensions_server_key_share_recv, q8z_server_key_share_extension)
Q8Z_EXTENSION_SEND_ENTRY(q8z_extensions_client_max_frag_len_send, q8z_client_max_frag_len_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_recv_client_max_frag_len, q8z_client_max_frag_len_extension)
Q8Z_EXTENSION_SEND_ENTRY(q8z_extensions_client_pq_kem_send, q8z_client_pq_kem_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_recv_pq_kem_extension, q8z_client_pq_kem_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_recv_client_renegotiation_info, q8z_client_renegotiation_info_extension)
Q8Z_EXTENSION_SEND_ENTRY(q8z_extensions_client_sct_list_send, q8z_client_sct_list_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_recv_client_sct_list, q8z_client_sct_list_extension)
Q8Z_EXTENSION_SEND_ENTRY(q8z_extensions_client_session_ticket_send, q8z_client_session_ticket_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_recv_client_session_ticket_ext, q8z_client_session_ticket_extension)
Q8Z_EXTENSION_SEND_ENTRY(q8z_extensions_client_signature_algorithms_send, q8z_client_signature_algorithms_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_extensions_client_signature_algorithms_recv, q8z_client_signature_algorithms_extension)
Q8Z_EXTENSION_SEND_ENTRY(q8z_extensions_client_status_request_send, q8z_client_status_request_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_recv_client_status_request, q8z_client_status_request_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_recv_client_supported_groups, q8z_client_supported_groups_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_recv_client_ec_point_formats, q8z_client_ec_point_format_extension)
Q8Z_EXTENSION_SEND_ENTRY(q8z_extensions_client_supported_versions_send, q8z_client_supported_versions_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_extensions_client_supported_versions_recv, q8z_client_supported_versions_extension)
Q8Z_EXTENSION_SEND_ENTRY(q8z_send_server_renegotiation_info_ext, q8z_server_renegotiation_info_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_recv_server_renegotiation_info_ext, q8z_server_renegotiation_info_extension)
Q8Z_EXTENSION_SEND_ENTRY(q8z_send_server_session_ticket_ext, q8z_server_session_ticket_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_recv_server_session_ticket_ext, q8z_server_session_ticket_extension)
Q8Z_EXTENSION_SEND_ENTRY(q8z_server_extensions_status_request_send, q8z_server_status_request_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_recv_server_status_request, q8z_server_status_request_extension)
Q8Z_EXTENSION_SEND_ENTRY(q8z_extensions_server_supported_versions_send, q8z_server_supported_versions_extension)
Q8Z_EXTENSION_RECV_ENTRY(q8z_extensions_server_supported_versions_recv, q8z_server_supported_versions_extension)

int q8z_extensions_client_supported_groups_send(q8z_connection *conn, q8z_stuffer *out) {
    // One call covers two extensions, groups first and then point formats, while receiving has a
    // separate entry for each. If the first send fails, the second is not attempted.
    Q8Z_GUARD(q8z_extension_send(&q8z_client_supported_groups_extension, conn, out));
    Q8Z_GUARD(q8z_extension_send(&q8z_client_ec_point_format_extension, conn, out));
    return 0;
}

// Size with a single share of the most preferred curve.
int q8z_extensions_client_key_share_size(q8z_connection *conn) {
    const q8z_ecc_preferences *ecc = nullptr;
    Q8Z_GUARD(q8z_connection_get_ecc_preferences(conn, &ecc));
    Q8Z_ENSURE_REF(ecc);
    Q8Z_ENSURE(ecc->count > 0, Q8Z_ERR_SAFETY);
    // The 10 is the 4-byte header, 2 for the list length, 2 for the group and 2 for the share
    // length. A 32-byte share gives 42, a 65-byte one 75.
    return 10 + ecc->ecc_curves[0]->share_size;
}

int q8z_extensions_cookie_size(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // Rewinding makes the whole cookie count as available again, even if it has been read before.
    Q8Z_GUARD(q8z_stuffer_reread(&conn->cookie_stuffer));
    const uint32_t length = q8z_stuffer_data_available(&conn->cookie_stuffer);
    // The 6 is the header plus the cookie's own two-byte length; a 32-byte cookie takes 38. With
    // no cookie the extension is left out altogether, hence 0 and not 6.
    return length == 0 ? 0 : static_cast<int>(6 + length);
}

int q8z_extensions_server_key_share_send_size(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_message_id message = CLIENT_HELLO;
    // The message type is looked up only from TLS 1.3 on, and a failed lookup is treated as not
    // being a retry.
    if (conn->actual_protocol_version >= Q8Z_TLS13 && q8z_conn_get_current_message_type(conn, &message) == 0 &&
        message == HELLO_RETRY_MSG) {
        // A HelloRetryRequest names just the group: 4 bytes of header and 2 of group, without a
        // key.
        return 6;
    }
    const q8z_ecc_named_curve *curve = conn->server_ecc_evp_params.negotiated_curve;
    // The 8 is the header, the group and the share length, with no list length because the server
    // sends a single share. A 32-byte share gives 40.
    return curve == nullptr ? 0 : 8 + curve->share_size;
}

int q8z_extensions_client_signature_algorithms_size(q8z_connection *conn) {
    const int list = q8z_supported_sig_scheme_list_size(conn);
    // A negative size is an error code and must be returned before it is added to.
    Q8Z_GUARD(list);
    // The list has its own two-byte length after the header, so a 16-byte list gives 22.
    return 6 + list;
}

int q8z_extensions_client_supported_versions_size(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    uint8_t min_version = 0;
    Q8Z_GUARD(q8z_connection_get_minimum_supported_version(conn, &min_version));
    // The 5 is the header plus a one-byte list length, and each version takes two bytes. Both ends
    // of the range count: versions 34 down to 33 give 5 + 2 * 2 = 9. This relies on version
    // numbers being consecutive.
    return 5 + 2 * (conn->client_protocol_version - min_version + 1);
}

int q8z_server_renegotiation_info_ext_size(q8z_connection *conn) {
    // The extra byte is the length of the renegotiated_connection field, which is zero in an
    // initial handshake.
    return size_if_sent(q8z_server_renegotiation_info_extension, conn, kExtensionHeaderLength + 1);
}

int q8z_server_session_ticket_ext_size(q8z_connection *conn) {
    // Just the header: the record sends through q8z_extension_send_noop, so the body is empty.
    return size_if_sent(q8z_server_session_ticket_extension, conn, kExtensionHeaderLength);
}

int q8z_server_extensions_status_request_send_size(q8z_connection *conn) {
    // Also an empty body, for the same reason.
    return size_if_sent(q8z_server_status_request_extension, conn, kExtensionHeaderLength);
}

// The body is the one selected version. The size does not depend on the connection, so it is
// returned even when the extension would not be sent.
int q8z_extensions_server_supported_versions_size(q8z_connection * /*conn*/) { return kExtensionHeaderLength + 2; }

// The two body bytes are a one-byte list length and one format. Besides should_send, the
// connection must have ec_point_formats set.
int q8z_server_ecc_point_format_extension_size(q8z_connection *conn) {
    return conn != nullptr && q8z_server_ec_point_format_should_send(conn) && conn->ec_point_formats
               ? kExtensionHeaderLength + 2
               : 0;
}

}  // extern "C"
