// The extension records (one constant q8z_extension_type per extension and direction) and the
// operations of the version, group, point-format, signature-algorithm, KEM, name, ALPN, status,
// SCT, fragment-length, renegotiation and ticket extensions. Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/blob.h"
#include "q8z/stuffer.h"
#include "tls/extensions/q8z_extension_type.h"

extern "C" {

// Declares the constant records that describe how each TLS extension is sent, received and judged
// missing, together with the functions that do this work on a connection. The handshake lists
// refer to the records, and the list framework calls their callbacks: should_send decides, send
// writes the body, recv reads it, if_missing handles absence. Such a send function writes only the
// body, because q8z_extension_send adds type and length around it. All state passes through the
// connection, so what one extension negotiates is visible to those processed after it.
struct q8z_connection;

extern const struct q8z_extension_type q8z_client_server_name_extension;
// Listed for both the TLS 1.2 ServerHello and EncryptedExtensions, so its callbacks have to suit
// either message.
extern const struct q8z_extension_type q8z_server_server_name_extension;
extern const struct q8z_extension_type q8z_client_max_frag_len_extension;
// Used in the same two lists as the server name record; the version decides which message carries
// it.
extern const struct q8z_extension_type q8z_server_max_fragment_length_extension;
extern const struct q8z_extension_type q8z_client_status_request_extension;
// The TLS 1.2 form: in the ServerHello it only announces that a CertificateStatus message may
// follow with the OCSP response.
extern const struct q8z_extension_type q8z_server_status_request_extension;
// The TLS 1.3 form, listed for the Certificate message, where the extension body holds the OCSP
// response itself.
extern const struct q8z_extension_type q8z_tls13_server_status_request_extension;
extern const struct q8z_extension_type q8z_client_supported_groups_extension;
extern const struct q8z_extension_type q8z_client_ec_point_format_extension;
extern const struct q8z_extension_type q8z_server_ec_point_format_extension;
extern const struct q8z_extension_type q8z_client_signature_algorithms_extension;
// Belongs to the CertificateRequest list, and is the only record there: the server states which
// signatures it accepts from a client certificate.
extern const struct q8z_extension_type q8z_server_signature_algorithms_extension;
extern const struct q8z_extension_type q8z_client_alpn_extension;
extern const struct q8z_extension_type q8z_server_alpn_extension;
extern const struct q8z_extension_type q8z_client_sct_list_extension;
// Serves the TLS 1.2 ServerHello and the TLS 1.3 certificate entry alike.
extern const struct q8z_extension_type q8z_server_sct_list_extension;
extern const struct q8z_extension_type q8z_client_session_ticket_extension;
extern const struct q8z_extension_type q8z_server_session_ticket_extension;
// Has to remain the last entry of the ClientHello list; see the order rule there.
extern const struct q8z_extension_type q8z_client_psk_extension;
extern const struct q8z_extension_type q8z_server_psk_extension;
// Early data has three records because the extension appears in three messages with different
// meanings: the request in ClientHello, the acceptance in EncryptedExtensions, and the permitted
// amount in NewSessionTicket.
extern const struct q8z_extension_type q8z_client_early_data_indication_extension;
extern const struct q8z_extension_type q8z_server_early_data_indication_extension;
extern const struct q8z_extension_type q8z_nst_early_data_indication_extension;
extern const struct q8z_extension_type q8z_client_supported_versions_extension;
// Stands first in the HelloRetryRequest list and in both ServerHello lists, and is also processed
// by name in q8z_server_extensions_recv before any of them is chosen. Its absence callback
// therefore has to accept a second visit that finds the slot empty.
extern const struct q8z_extension_type q8z_server_supported_versions_extension;
extern const struct q8z_extension_type q8z_client_cookie_extension;
// Sent by the server in a HelloRetryRequest; the client returns the same bytes in its second
// ClientHello through the client record.
extern const struct q8z_extension_type q8z_server_cookie_extension;
// One record is enough, as only the client sends this extension.
extern const struct q8z_extension_type q8z_psk_key_exchange_modes_extension;
extern const struct q8z_extension_type q8z_client_key_share_extension;
// Listed for HelloRetryRequest as well as the TLS 1.3 ServerHello, although the two bodies differ:
// the former names only a group, the latter carries a key share.
extern const struct q8z_extension_type q8z_server_key_share_extension;
extern const struct q8z_extension_type q8z_client_pq_kem_extension;
extern const struct q8z_extension_type q8z_client_renegotiation_info_extension;
extern const struct q8z_extension_type q8z_server_renegotiation_info_extension;
// The same record serves ClientHello and EncryptedExtensions, so both peers run the same
// callbacks, and its single is_response flag applies in both directions.
extern const struct q8z_extension_type q8z_quic_transport_parameters_extension;

// The early data states (requested, not requested, accepted, rejected).
enum {
    // Zero, so zero-filled storage reads as undecided and not as one of the real outcomes.
    Q8Z_UNKNOWN_EARLY_DATA_STATE = 0,
    Q8Z_EARLY_DATA_REQUESTED = 1,
    // Kept apart from rejected: here no early data was asked for, whereas a rejection turns down a
    // request that was made.
    Q8Z_EARLY_DATA_NOT_REQUESTED = 2,
    Q8Z_EARLY_DATA_ACCEPTED = 3,
    Q8Z_EARLY_DATA_REJECTED = 4,
};

// The session-ticket status of a TLS 1.2 server.
enum {
    // Zero, so zero-filled storage reads as having no ticket to handle.
    Q8Z_NO_TICKET = 0,
    Q8Z_DECRYPT_TICKET = 1,
    Q8Z_NEW_TICKET = 2,
};

// Versions, groups, point formats, signature algorithms, the TLS 1.2 KEM list.
int q8z_connection_get_minimum_supported_version(struct q8z_connection *conn, uint8_t *min_version);
// Has the shape of the should_send field and is not tied to one extension by name, so more than
// one record can use it.
bool q8z_extension_should_send_if_ecc_enabled(struct q8z_connection *conn);
int q8z_client_supported_versions_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_client_supported_versions_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_extensions_client_supported_versions_process(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_server_supported_versions_send(struct q8z_connection *conn, struct q8z_stuffer *out);
// The client chooses between the TLS 1.2 and TLS 1.3 lists after this extension has been
// processed, so the server's version has to be settled in the connection by then.
int q8z_server_supported_versions_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_extensions_server_supported_versions_process(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_client_supported_groups_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_client_supported_groups_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
// Takes a single group value instead of a stuffer, so one list entry can be handled without
// building an extension body.
int q8z_client_supported_groups_recv_iana_id(struct q8z_connection *conn, uint16_t iana_id);
// Has no stuffer argument: the choice rests on what the connection already holds, so the peer's
// groups must have been read first.
int q8z_choose_supported_group(struct q8z_connection *conn);
// Named without a role, and the only point-format writer declared, next to two records; the body
// has the same format from either side.
int q8z_ec_point_format_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_ec_point_format_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_server_ec_point_format_should_send(struct q8z_connection *conn);
bool q8z_client_signature_algorithms_should_send(struct q8z_connection *conn);
int q8z_client_signature_algorithms_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_signature_algorithms_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_client_pq_kem_should_send(struct q8z_connection *conn);
int q8z_client_pq_kem_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_client_pq_kem_recv(struct q8z_connection *conn, struct q8z_stuffer *in);

// Server name, ALPN, fragment length, status request, SCT, renegotiation, session ticket.
bool q8z_client_server_name_should_send(struct q8z_connection *conn);
// Runs only after the predicate has returned true, since q8z_extension_send asks that first.
int q8z_client_server_name_send(struct q8z_connection *conn, struct q8z_stuffer *out);
// Unlike the plain recv function, this one hands the name back through its third argument, so the
// caller can look at it before deciding what to do with it.
int q8z_client_server_name_check(struct q8z_connection *conn, struct q8z_stuffer *in, struct q8z_blob *server_name);
int q8z_client_server_name_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_server_name_should_send(struct q8z_connection *conn);
// In the protocol the server's acknowledgement has an empty body, so it takes four bytes on the
// wire.
int q8z_server_name_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_server_name_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_client_alpn_should_send(struct q8z_connection *conn);
int q8z_client_alpn_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_client_alpn_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
// For a record flagged as a response, q8z_extension_send has already checked that the client sent
// the request, so the predicate only has to settle whether there is an answer to give.
bool q8z_alpn_should_send(struct q8z_connection *conn);
int q8z_alpn_send(struct q8z_connection *conn, struct q8z_stuffer *out);
// Reads the server's answer, which names one chosen protocol, although the format is the same list
// as in the client's offer.
int q8z_alpn_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_client_max_frag_len_should_send(struct q8z_connection *conn);
// The body is a single code byte, so the framed extension is five bytes. Codes 1 to 4 stand for
// 512, 1024, 2048 and 4096 bytes.
int q8z_client_max_frag_len_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_client_max_frag_len_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_max_fragment_length_should_send(struct q8z_connection *conn);
// The fragment length of a maximum_fragment_length code (0, none negotiated: the default
// length; 0 for a code above 4).
uint16_t q8z_mfl_code_to_length(uint8_t code);
int q8z_max_fragment_length_send(struct q8z_connection *conn, struct q8z_stuffer *out);
// In the protocol the server may only echo the code the client asked for; a different code is an
// error, not a counter-offer.
int q8z_max_fragment_length_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_client_status_request_should_send(struct q8z_connection *conn);
int q8z_client_status_request_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_client_status_request_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_server_status_request_should_send(struct q8z_connection *conn);
int q8z_server_status_request_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
// Separate from the TLS 1.2 predicate because a true result here puts the whole OCSP response into
// the certificate entry, not just an empty announcement.
bool q8z_tls13_server_status_request_should_send(struct q8z_connection *conn);
// The certificate status body (u8 type 1, u24 length, OCSP response), shared by the TLS 1.2
// CertificateStatus message and the TLS 1.3 certificate entry.
int q8z_server_certificate_status_send(struct q8z_connection *conn, struct q8z_stuffer *out);
// The 24-bit length allows responses beyond 64 KB in the TLS 1.2 message; inside an extension the
// 16-bit framing is the tighter limit. A 1000-byte response has length bytes 00 03 e8 and a body
// of 1004 bytes.
int q8z_server_certificate_status_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_client_sct_list_should_send(struct q8z_connection *conn);
// In the protocol the request has an empty body; its arrival is the whole message, and the request
// bit is what later allows the server's list.
int q8z_client_sct_list_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_server_sct_list_should_send(struct q8z_connection *conn);
int q8z_server_sct_list_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_server_sct_list_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_client_renegotiation_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_renegotiation_info_should_send(struct q8z_connection *conn);
// On an initial handshake the protocol body is one zero byte, the length of an empty value, which
// makes five bytes with type and length.
int q8z_renegotiation_info_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_renegotiation_info_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_client_session_ticket_should_send(struct q8z_connection *conn);
// In the protocol an empty body asks for a new ticket, while a non-empty one is a ticket offered
// for resumption.
int q8z_client_session_ticket_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_client_session_ticket_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_session_ticket_should_send(struct q8z_connection *conn);
// The server's extension is empty and only promises a ticket; the ticket itself arrives later in a
// NewSessionTicket message.
int q8z_session_ticket_recv(struct q8z_connection *conn, struct q8z_stuffer *in);

// The TLS 1.3 extensions (key shares, pre-shared keys, early data, cookie, QUIC transport
// parameters).
bool q8z_client_psk_should_send(struct q8z_connection *conn);
// The binders at the end depend on all the ClientHello bytes before them, so nothing written
// earlier may change once they are computed.
int q8z_client_psk_send(struct q8z_connection *conn, struct q8z_stuffer *out);
// The parsed wire_index lets a receiver tell whether this was the last extension; it equals count
// minus 1 then, since unsupported extensions are counted as well.
int q8z_client_psk_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_client_psk_is_missing(struct q8z_connection *conn);
bool q8z_server_psk_should_send(struct q8z_connection *conn);
// In the protocol the answer is the 16-bit index of the chosen identity in the client's list,
// starting at 0, so the body is two bytes.
int q8z_server_psk_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_server_psk_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_psk_key_exchange_modes_should_send(struct q8z_connection *conn);
int q8z_psk_key_exchange_modes_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_psk_key_exchange_modes_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_client_early_data_indication_should_send(struct q8z_connection *conn);
int q8z_client_early_data_indication_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_client_early_data_indiction_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
// Absence carries meaning for this extension: it says that the client is not asking for early
// data.
int q8z_client_early_data_indication_is_missing(struct q8z_connection *conn);
bool q8z_server_early_data_indication_should_send(struct q8z_connection *conn);
int q8z_server_early_data_indication_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_server_early_data_indication_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
// Silence from the server is how a request is turned down in TLS 1.3, so this outcome is normal
// and need not be an error.
int q8z_server_early_data_indication_is_missing(struct q8z_connection *conn);
bool q8z_nst_early_data_indication_should_send(struct q8z_connection *conn);
// In NewSessionTicket, unlike the other two messages, the body is not empty: it is a 32-bit limit
// on early data, giving eight bytes with type and length.
int q8z_nst_early_data_indication_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_nst_early_data_indiction_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_nst_early_data_indication_missing(struct q8z_connection *conn);
bool q8z_cookie_should_send(struct q8z_connection *conn);
// The value is opaque to the client, which has to return it unchanged.
int q8z_cookie_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_cookie_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_quic_transport_params_should_send(struct q8z_connection *conn);
int q8z_quic_transport_params_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_quic_transport_params_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
// Returns a status, so absence can fail the handshake: QUIC requires both peers to send their
// parameters.
int q8z_quic_transport_params_if_missing(struct q8z_connection *conn);
// Named steps of the PSK and early-data extensions.
struct q8z_psk;
struct q8z_offered_psk_list;
// In TLS 1.3 the ticket's age in milliseconds is added to a per-ticket value modulo 2^32, hence
// the 64-bit time and the 32-bit result. With 4294967000 as that value and an age of 5000 the sum
// wraps to 4704.
int q8z_generate_obfuscated_ticket_age(const struct q8z_psk *psk, uint64_t current_time, uint32_t *output);
int q8z_select_external_psk(struct q8z_connection *conn, struct q8z_offered_psk_list *psk_list);
int q8z_select_resumption_psk(struct q8z_connection *conn, struct q8z_offered_psk_list *psk_list);
// Takes the whole extension body, while the list variant below takes only the inner identity list.
// Identities come before binders on the wire, so they are read first.
int q8z_client_psk_recv_identities(struct q8z_connection *conn, struct q8z_stuffer *extension);
int q8z_client_psk_recv_identity_list(struct q8z_connection *conn, struct q8z_stuffer *wire_identities_in);
int q8z_client_psk_recv_binders(struct q8z_connection *conn, struct q8z_stuffer *extension);
// The truncated ClientHello is passed separately because a binder covers the message up to, but
// not including, the binder list; hashing the full message would never match.
int q8z_client_psk_recv_binder_list(struct q8z_connection *conn, const struct q8z_blob *partial_client_hello,
                                    struct q8z_stuffer *binder_list);
int q8z_setup_middlebox_compat_for_early_data(struct q8z_connection *conn);
int q8z_early_data_config_is_possible(struct q8z_connection *conn);
int q8z_client_key_share_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_client_key_share_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
// For an X25519 share the ServerHello body is 36 bytes: group 2, length 2, key 32. In a
// HelloRetryRequest it is only the two-byte group.
int q8z_server_key_share_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_server_key_share_recv(struct q8z_connection *conn, struct q8z_stuffer *in);

// Direct per-extension entry points (one record sent or received; sizes in bytes on the wire).
int q8z_extensions_client_server_name_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_parse_client_hello_server_name(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_extensions_client_alpn_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_recv_client_alpn(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_extensions_client_key_share_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_extensions_client_key_share_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
// Sees only the connection, so the result holds for its state at the time of the call. Size and
// send belong together, with no change to the key shares between them.
int q8z_extensions_client_key_share_size(struct q8z_connection *conn);
int q8z_extensions_cookie_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_extensions_cookie_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_extensions_cookie_size(struct q8z_connection *conn);
int q8z_extensions_server_key_share_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_extensions_server_key_share_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_extensions_server_key_share_send_size(struct q8z_connection *conn);
int q8z_extensions_client_max_frag_len_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_recv_client_max_frag_len(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_extensions_client_pq_kem_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_recv_pq_kem_extension(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_recv_client_renegotiation_info(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_extensions_client_sct_list_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_recv_client_sct_list(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_extensions_client_session_ticket_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_recv_client_session_ticket_ext(struct q8z_connection *conn, struct q8z_stuffer *in);
// The list is a 16-bit byte length followed by two bytes per scheme, so three schemes give a body
// of 8 bytes.
int q8z_extensions_client_signature_algorithms_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_extensions_client_signature_algorithms_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_extensions_client_signature_algorithms_size(struct q8z_connection *conn);
int q8z_extensions_client_status_request_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_recv_client_status_request(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_extensions_client_supported_groups_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_recv_client_supported_groups(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_recv_client_ec_point_formats(struct q8z_connection *conn, struct q8z_stuffer *in);
// The client's list has an 8-bit length and two bytes per version: offering two versions makes a
// 5-byte body.
int q8z_extensions_client_supported_versions_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_extensions_client_supported_versions_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_extensions_client_supported_versions_size(struct q8z_connection *conn);
int q8z_send_server_renegotiation_info_ext(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_recv_server_renegotiation_info_ext(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_server_renegotiation_info_ext_size(struct q8z_connection *conn);
int q8z_send_server_session_ticket_ext(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_recv_server_session_ticket_ext(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_server_session_ticket_ext_size(struct q8z_connection *conn);
int q8z_server_extensions_status_request_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_recv_server_status_request(struct q8z_connection *conn, struct q8z_stuffer *in);
// As with the other size functions, call it in the same connection state as the matching send, or
// the reported size and the bytes written can differ.
int q8z_server_extensions_status_request_send_size(struct q8z_connection *conn);
// The server answers with one version and no list length, so the body is always two bytes in the
// protocol and cannot be read with the client-side format.
int q8z_extensions_server_supported_versions_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_extensions_server_supported_versions_recv(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_extensions_server_supported_versions_size(struct q8z_connection *conn);
int q8z_server_ecc_point_format_extension_size(struct q8z_connection *conn);

}  // extern "C"
