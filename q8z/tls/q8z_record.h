// The record layer: record sizes, building and protecting one record (stream, CBC, AEAD and
// composite ciphers, SSLv3 to TLS 1.3), reading and unprotecting one record, and the AEAD
// additional data. Private to q8z; q8z_send/q8z_recv are in q8z/connection.h.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "q8z/blob.h"
#include "q8z/stuffer.h"

#define TLS_CHANGE_CIPHER_SPEC 20
#define TLS_ALERT 21
#define TLS_HANDSHAKE 22
#define TLS_APPLICATION_DATA 23

#define Q8Z_TLS_MAXIMUM_FRAGMENT_LENGTH 16384
#define Q8Z_TLS12_MAX_RECORD_LEN_FOR_WRITE (Q8Z_TLS_MAXIMUM_FRAGMENT_LENGTH + 1029)
#define Q8Z_TLS13_MAX_RECORD_LEN_FOR_WRITE (Q8Z_TLS_MAXIMUM_FRAGMENT_LENGTH + 261)
// The longest body a peer may send (RFC 5246 section 6.2.3, RFC 8446 section 5.2); longer
// records are refused before their body is read.
#define Q8Z_TLS12_MAXIMUM_RECORD_BODY (Q8Z_TLS_MAXIMUM_FRAGMENT_LENGTH + 2048)
#define Q8Z_TLS13_MAXIMUM_RECORD_BODY (Q8Z_TLS_MAXIMUM_FRAGMENT_LENGTH + 256)
#define Q8Z_TLS13_MAXIMUM_INNER_PLAINTEXT_LENGTH (Q8Z_TLS_MAXIMUM_FRAGMENT_LENGTH + 1)
#define Q8Z_TLS13_AAD_LEN 5
#define Q8Z_TLS_AAD_LEN 13
#define Q8Z_TLS_AEAD_NONCE_LEN 12
#define Q8Z_TLS13_MAX_AAD_RECORD_LENGTH 16640

extern "C" {

struct q8z_connection;
struct q8z_cipher_suite;
struct q8z_session_key;
struct q8z_hmac_state;

// ---- Sizes. ----
int q8z_record_max_write_payload_size(struct q8z_connection *conn, uint16_t *max_fragment_size);
// The largest record a fragment of max_fragment bytes can produce (header, explicit IV, MAC,
// padding or tag included).
int q8z_record_max_write_size(struct q8z_connection *conn, uint16_t max_fragment, uint16_t *max_record_size);
int q8z_record_min_write_payload_size(struct q8z_connection *conn, uint16_t *payload_size);
int q8z_tls_record_overhead(struct q8z_connection *conn, uint16_t *out);

// ---- Additional data of AEAD records. ----
int q8z_aead_aad_init(const struct q8z_connection *conn, const uint8_t *sequence_number, uint8_t content_type,
                      uint16_t record_length, struct q8z_blob *ad);
int q8z_tls13_aead_aad_init(uint16_t record_length, uint8_t tag_length, struct q8z_blob *ad);

// The 12-byte nonce of an AEAD record from the direction's implicit IV and sequence number.
struct q8z_record_algorithm;
int q8z_aead_nonce_for_record(const struct q8z_record_algorithm *record_alg, const uint8_t *implicit_iv,
                              const uint8_t *sequence_number, uint8_t *nonce);

// ---- Writing. ----
int q8z_record_write_protocol_version(struct q8z_connection *conn);
// Builds exactly one record of at most the maximum payload in out; returns the payload bytes
// taken from the buffers (starting offs bytes in), or -1.
int q8z_record_writev(struct q8z_connection *conn, uint8_t content_type, const struct iovec *in, int in_count,
                      size_t offs, size_t to_write);
int q8z_record_write(struct q8z_connection *conn, uint8_t content_type, struct q8z_blob *in);

// ---- Reading. ----
int q8z_read_in_bytes(struct q8z_connection *conn, struct q8z_stuffer *output, uint32_t length);
int q8z_read_full_record(struct q8z_connection *conn, uint8_t *record_type, int *is_sslv2);
int q8z_record_header_parse(struct q8z_connection *conn, uint8_t *content_type, uint16_t *fragment_length);
int q8z_sslv2_record_header_parse(struct q8z_connection *conn, uint8_t *record_type, uint8_t *client_protocol_version,
                                  uint16_t *fragment_length);
bool q8z_is_tls13_plaintext_content(struct q8z_connection *conn, uint8_t content_type);
int q8z_record_parse(struct q8z_connection *conn);
int q8z_record_parse_stream(const struct q8z_cipher_suite *cipher_suite, struct q8z_connection *conn,
                            uint8_t content_type, uint16_t encrypted_length, uint8_t *implicit_iv,
                            struct q8z_hmac_state *mac, uint8_t *sequence_number, struct q8z_session_key *session_key);
int q8z_record_parse_cbc(const struct q8z_cipher_suite *cipher_suite, struct q8z_connection *conn,
                         uint8_t content_type, uint16_t encrypted_length, uint8_t *implicit_iv,
                         struct q8z_hmac_state *mac, uint8_t *sequence_number, struct q8z_session_key *session_key);
int q8z_record_parse_composite(const struct q8z_cipher_suite *cipher_suite, struct q8z_connection *conn,
                               uint8_t content_type, uint16_t encrypted_length, uint8_t *implicit_iv,
                               struct q8z_hmac_state *mac, uint8_t *sequence_number,
                               struct q8z_session_key *session_key);
int q8z_record_parse_aead(const struct q8z_cipher_suite *cipher_suite, struct q8z_connection *conn,
                          uint8_t content_type, uint16_t encrypted_length, uint8_t *implicit_iv,
                          struct q8z_hmac_state *mac, uint8_t *sequence_number, struct q8z_session_key *session_key);
// Constant-time MAC and padding check of a decrypted CBC record.
int q8z_verify_cbc(struct q8z_connection *conn, struct q8z_hmac_state *hmac, struct q8z_blob *decrypted);
// Strips TLS 1.3 padding and the inner content type from the plaintext in stuffer.
int q8z_tls13_parse_record_type(struct q8z_stuffer *stuffer, uint8_t *record_type);

}  // extern "C"
