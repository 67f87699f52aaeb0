// The extension records: for each extension and direction, its IANA value, whether it only
// answers a request, the lowest version it is used in, and its four operations.
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_signature_scheme.h"

extern "C" {

// The request and answer records of an extension share an iana_value and differ in is_response. A
// minimum_version of 0 sets no lower limit, and the no-op in if_missing makes absence acceptable.
const q8z_extension_type q8z_client_server_name_extension = {
    .iana_value = 0,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_client_server_name_send,
    .recv = q8z_client_server_name_recv,
    .should_send = q8z_client_server_name_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// As a response, it is valid only after the client has sent its own server_name.
const q8z_extension_type q8z_server_server_name_extension = {
    .iana_value = 0,
    .is_response = 1,
    .minimum_version = 0,
    .send = q8z_server_name_send,
    .recv = q8z_server_name_recv,
    .should_send = q8z_server_name_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// The client asks for smaller records; whether it asks at all is left to should_send.
const q8z_extension_type q8z_client_max_frag_len_extension = {
    .iana_value = 1,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_client_max_frag_len_send,
    .recv = q8z_client_max_frag_len_recv,
    .should_send = q8z_client_max_frag_len_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// The server's agreement to the requested length. If it is absent, nothing runs and no error is
// raised.
const q8z_extension_type q8z_server_max_fragment_length_extension = {
    .iana_value = 1,
    .is_response = 1,
    .minimum_version = 0,
    .send = q8z_max_fragment_length_send,
    .recv = q8z_max_fragment_length_recv,
    .should_send = q8z_max_fragment_length_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// Asks the server to staple an OCSP response to its certificate.
const q8z_extension_type q8z_client_status_request_extension = {
    .iana_value = 5,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_client_status_request_send,
    .recv = q8z_client_status_request_recv,
    .should_send = q8z_client_status_request_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

const q8z_extension_type q8z_server_status_request_extension = {
    .iana_value = 5,
    .is_response = 1,
    .minimum_version = 0,
    .send = q8z_extension_send_noop,
    .recv = q8z_server_status_request_recv,
    .should_send = q8z_server_status_request_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// In TLS 1.3 the OCSP response itself is the extension body, next to the certificate, so this
// record has a real send function. It shares value 5 and is_response with the record above, and
// its minimum_version is 0 too, so the fields do not separate them: the caller must name the right
// record.
const q8z_extension_type q8z_tls13_server_status_request_extension = {
    .iana_value = 5,
    .is_response = 1,
    .minimum_version = 0,
    .send = q8z_server_certificate_status_send,
    .recv = q8z_server_certificate_status_recv,
    .should_send = q8z_tls13_server_status_request_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// The list of groups the client can use. It shares its should_send with the point format record
// below, so the two are sent under the same condition.
const q8z_extension_type q8z_client_supported_groups_extension = {
    .iana_value = 10,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_client_supported_groups_send,
    .recv = q8z_client_supported_groups_recv,
    .should_send = q8z_extension_should_send_if_ecc_enabled,
    .if_missing = q8z_extension_noop_if_missing,
};

// The send function is also used by the server's record, so a change to it alters both directions.
const q8z_extension_type q8z_client_ec_point_format_extension = {
    .iana_value = 11,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_ec_point_format_send,
    .recv = q8z_ec_point_format_recv,
    .should_send = q8z_extension_should_send_if_ecc_enabled,
    .if_missing = q8z_extension_noop_if_missing,
};

// The client discards the server's list through the no-op receive, so its content has no effect on
// the handshake.
const q8z_extension_type q8z_server_ec_point_format_extension = {
    .iana_value = 11,
    .is_response = 1,
    .minimum_version = 0,
    .send = q8z_ec_point_format_send,
    .recv = q8z_extension_recv_noop,
    .should_send = q8z_server_ec_point_format_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// Optional in this direction: if the client leaves it out, no error is raised here.
const q8z_extension_type q8z_client_signature_algorithms_extension = {
    .iana_value = 13,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_send_supported_sig_scheme_list,
    .recv = q8z_client_signature_algorithms_recv,
    .should_send = q8z_client_signature_algorithms_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// Here the server states which signatures it accepts from the client. It opens a request of its
// own, so is_response is 0 even though the server sends it. It is always sent, and its absence is
// an error, because a TLS 1.3 CertificateRequest has to carry it.
const q8z_extension_type q8z_server_signature_algorithms_extension = {
    .iana_value = 13,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_send_supported_sig_scheme_list,
    .recv = q8z_signature_algorithms_recv,
    .should_send = q8z_extension_always_send,
    .if_missing = q8z_extension_error_if_missing,
};

// The client's list of application protocols, sent only when its should_send agrees.
const q8z_extension_type q8z_client_alpn_extension = {
    .iana_value = 16,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_client_alpn_send,
    .recv = q8z_client_alpn_recv,
    .should_send = q8z_client_alpn_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// Carries the protocol the server picked from that list. With no answer the handshake goes on
// without an agreed protocol, as far as this record is concerned.
const q8z_extension_type q8z_server_alpn_extension = {
    .iana_value = 16,
    .is_response = 1,
    .minimum_version = 0,
    .send = q8z_alpn_send,
    .recv = q8z_alpn_recv,
    .should_send = q8z_alpn_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// The request has no body, so send is a no-op: the header alone asks for certificate timestamps,
// and should_send decides whether it appears.
const q8z_extension_type q8z_client_sct_list_extension = {
    .iana_value = 18,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_extension_send_noop,
    .recv = q8z_client_sct_list_recv,
    .should_send = q8z_client_sct_list_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// The answer carries the actual timestamp list, so unlike the request it needs a real send
// function.
const q8z_extension_type q8z_server_sct_list_extension = {
    .iana_value = 18,
    .is_response = 1,
    .minimum_version = 0,
    .send = q8z_server_sct_list_send,
    .recv = q8z_server_sct_list_recv,
    .should_send = q8z_server_sct_list_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// The body is either a ticket to resume with or empty, which tells the server that the client
// supports tickets.
const q8z_extension_type q8z_client_session_ticket_extension = {
    .iana_value = 35,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_client_session_ticket_send,
    .recv = q8z_client_session_ticket_recv,
    .should_send = q8z_client_session_ticket_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// An empty answer announcing that a new ticket will follow. The client's handler acts on its
// presence, so receive must not become a no-op like send.
const q8z_extension_type q8z_server_session_ticket_extension = {
    .iana_value = 35,
    .is_response = 1,
    .minimum_version = 0,
    .send = q8z_extension_send_noop,
    .recv = q8z_session_ticket_recv,
    .should_send = q8z_session_ticket_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// TLS 1.3 requires this to be the last extension of the ClientHello, because its binders cover
// everything before it. The record cannot express that order, so whoever lists the extensions must
// keep it. Its absence runs a handler of its own instead of the usual no-op.
const q8z_extension_type q8z_client_psk_extension = {
    .iana_value = 41,
    .is_response = 0,
    .minimum_version = 34,
    .send = q8z_client_psk_send,
    .recv = q8z_client_psk_recv,
    .should_send = q8z_client_psk_should_send,
    .if_missing = q8z_client_psk_is_missing,
};

// Tells the client which offered key was accepted. Absence is normal and means a full handshake,
// hence the no-op.
const q8z_extension_type q8z_server_psk_extension = {
    .iana_value = 41,
    .is_response = 1,
    .minimum_version = 34,
    .send = q8z_server_psk_send,
    .recv = q8z_server_psk_recv,
    .should_send = q8z_server_psk_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// The first of three records with value 42, one for each message that can carry early data. In all
// three, absence carries meaning, so each has its own if_missing handler instead of the no-op.
const q8z_extension_type q8z_client_early_data_indication_extension = {
    .iana_value = 42,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_client_early_data_indication_send,
    .recv = q8z_client_early_data_indiction_recv,
    .should_send = q8z_client_early_data_indication_should_send,
    .if_missing = q8z_client_early_data_indication_is_missing,
};

// The server's acceptance of early data. If it is missing, the client has to learn that its early
// data was not accepted.
const q8z_extension_type q8z_server_early_data_indication_extension = {
    .iana_value = 42,
    .is_response = 1,
    .minimum_version = 0,
    .send = q8z_server_early_data_indication_send,
    .recv = q8z_server_early_data_indication_recv,
    .should_send = q8z_server_early_data_indication_should_send,
    .if_missing = q8z_server_early_data_indication_is_missing,
};

// Belongs to the NewSessionTicket message, where the body is a limit on early data. The server
// sends tickets unasked, so this is not a response; marked as one, it would depend on an earlier
// request.
const q8z_extension_type q8z_nst_early_data_indication_extension = {
    .iana_value = 42,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_nst_early_data_indication_send,
    .recv = q8z_nst_early_data_indiction_recv,
    .should_send = q8z_nst_early_data_indication_should_send,
    .if_missing = q8z_nst_early_data_indication_missing,
};

// This extension is what negotiates TLS 1.3, so it must be read before the version is settled; a
// minimum_version of 34 would get in the way of that.
const q8z_extension_type q8z_client_supported_versions_extension = {
    .iana_value = 43,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_client_supported_versions_send,
    .recv = q8z_client_supported_versions_recv,
    .should_send = q8z_extension_send_if_tls13_connection,
    .if_missing = q8z_extension_noop_if_missing,
};

// The same holds for the answer: the client learns from it that TLS 1.3 was selected.
const q8z_extension_type q8z_server_supported_versions_extension = {
    .iana_value = 43,
    .is_response = 1,
    .minimum_version = 0,
    .send = q8z_server_supported_versions_send,
    .recv = q8z_server_supported_versions_recv,
    .should_send = q8z_extension_send_if_tls13_connection,
    .if_missing = q8z_extension_noop_if_missing,
};

// The client returns the cookie of a HelloRetryRequest in its second ClientHello; a server that
// sent none refuses one (a response), and the body of one it did send is not read again.
const q8z_extension_type q8z_client_cookie_extension = {
    .iana_value = 44,
    .is_response = 1,
    .minimum_version = 34,
    .send = q8z_cookie_send,
    .recv = q8z_extension_recv_noop,
    .should_send = q8z_cookie_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// The server starts the cookie exchange in its HelloRetryRequest, so this is not a response. The
// client must store the body here in order to return it, which is why receive is real. Both cookie
// records share their send and should_send functions.
const q8z_extension_type q8z_server_cookie_extension = {
    .iana_value = 44,
    .is_response = 0,
    .minimum_version = 34,
    .send = q8z_cookie_send,
    .recv = q8z_cookie_recv,
    .should_send = q8z_cookie_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// TLS 1.3 requires this alongside any pre_shared_key offer, so its should_send has to agree with
// that of the client PSK record.
const q8z_extension_type q8z_psk_key_exchange_modes_extension = {
    .iana_value = 45,
    .is_response = 0,
    .minimum_version = 34,
    .send = q8z_psk_key_exchange_modes_send,
    .recv = q8z_psk_key_exchange_modes_recv,
    .should_send = q8z_psk_key_exchange_modes_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// Sending is unconditional apart from the version limit of 34. If the extension is missing,
// q8z_client_key_share_recv does not run and no client slot is filled;
// q8z_extensions_server_key_share_select then finds no share and asks for a retry.
const q8z_extension_type q8z_client_key_share_extension = {
    .iana_value = 51,
    .is_response = 0,
    .minimum_version = 34,
    .send = q8z_client_key_share_send,
    .recv = q8z_client_key_share_recv,
    .should_send = q8z_extension_always_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// Although it follows the client's key_share, is_response is 0, so the record does not tie it to
// an earlier request. The same extension also appears in a HelloRetryRequest, where it names a
// group without a key.
const q8z_extension_type q8z_server_key_share_extension = {
    .iana_value = 51,
    .is_response = 0,
    .minimum_version = 34,
    .send = q8z_server_key_share_send,
    .recv = q8z_server_key_share_recv,
    .should_send = q8z_extension_always_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// Unlike the hybrid shares in key_share, which need version 34, this one has no version limit, and
// should_send alone decides whether it is offered.
const q8z_extension_type q8z_client_pq_kem_extension = {
    .iana_value = 0xfe01,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_client_pq_kem_send,
    .recv = q8z_client_pq_kem_recv,
    .should_send = q8z_client_pq_kem_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// This client never sends the extension, so the unimplemented send is a placeholder that
// should_send keeps from being used. Receiving is real, because other clients do send it.
const q8z_extension_type q8z_client_renegotiation_info_extension = {
    .iana_value = 0xff01,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_extension_send_unimplemented,
    .recv = q8z_client_renegotiation_recv,
    .should_send = q8z_extension_never_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// Not marked as a response, because a client may signal support with a cipher suite value instead
// of the extension. The client record above never sends one, so a response here would have no
// request to match.
const q8z_extension_type q8z_server_renegotiation_info_extension = {
    .iana_value = 0xff01,
    .is_response = 0,
    .minimum_version = 0,
    .send = q8z_renegotiation_info_send,
    .recv = q8z_renegotiation_info_recv,
    .should_send = q8z_renegotiation_info_should_send,
    .if_missing = q8z_extension_noop_if_missing,
};

// Each endpoint states its own parameters, so this is not a response and one record serves both
// directions. QUIC depends on these parameters, so absence goes to a dedicated handler and not to
// the no-op.
const q8z_extension_type q8z_quic_transport_parameters_extension = {
    .iana_value = 0xffa5,
    .is_response = 0,
    .minimum_version = 34,
    .send = q8z_quic_transport_params_send,
    .recv = q8z_quic_transport_params_recv,
    .should_send = q8z_quic_transport_params_should_send,
    .if_missing = q8z_quic_transport_params_if_missing,
};

}  // extern "C"
