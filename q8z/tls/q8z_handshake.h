// The handshake record of a connection (the message being written or assembled, the running
// transcript hashes, the Finished values, the handshake type and position), the message ids and
// handshake-type flags of the state machine, the 4-byte message framing, the transcript and the
// handshake-type flags. Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/blob.h"
#include "q8z/hash.h"
#include "q8z/stuffer.h"

#define Q8Z_TLS_HANDSHAKE_HEADER_LENGTH 4
#define Q8Z_TLS_FINISHED_LEN_MAX 48
// A received message body may be up to 64 KiB; a written message (header included) fits 16 bits.
#define Q8Z_MAXIMUM_HANDSHAKE_MESSAGE_LENGTH 65536
#define Q8Z_MAX_WRITTEN_HANDSHAKE_MESSAGE_LENGTH 65535

// Handshake message types (RFC numbering).
#define TLS_HELLO_REQUEST 0
#define TLS_CLIENT_HELLO 1
#define TLS_SERVER_HELLO 2
#define TLS_SERVER_NEW_SESSION_TICKET 4
#define TLS_END_OF_EARLY_DATA 5
#define TLS_ENCRYPTED_EXTENSIONS 8
#define TLS_CERTIFICATE 11
#define TLS_SERVER_KEY 12
#define TLS_CERT_REQ 13
#define TLS_SERVER_HELLO_DONE 14
#define TLS_CERT_VERIFY 15
#define TLS_CLIENT_KEY 16
#define TLS_FINISHED 20
#define TLS_SERVER_CERT_STATUS 22
#define TLS_KEY_UPDATE 24
#define TLS_MESSAGE_HASH 254

extern "C" {

struct q8z_connection;

typedef enum {
    CLIENT_HELLO = 0,
    SERVER_HELLO,
    SERVER_CERT,
    SERVER_NEW_SESSION_TICKET,
    SERVER_CERT_STATUS,
    SERVER_KEY,
    SERVER_CERT_REQ,
    SERVER_HELLO_DONE,
    CLIENT_CERT,
    CLIENT_KEY,
    CLIENT_CERT_VERIFY,
    CLIENT_CHANGE_CIPHER_SPEC,
    CLIENT_FINISHED,
    SERVER_CHANGE_CIPHER_SPEC,
    SERVER_FINISHED,
    ENCRYPTED_EXTENSIONS,
    SERVER_CERT_VERIFY,
    HELLO_RETRY_MSG,
    END_OF_EARLY_DATA,
    APPLICATION_DATA,
} q8z_message_id;

// Handshake-type flags (bits 4 to 7 mean different things in TLS 1.2 and TLS 1.3).
typedef enum {
    INITIAL = 0,
    NEGOTIATED = 0x01,
    FULL_HANDSHAKE = 0x02,
    CLIENT_AUTH = 0x04,
    NO_CLIENT_CERT = 0x08,
} q8z_handshake_type_flag;

typedef enum {
    TLS12_PERFECT_FORWARD_SECRECY = 0x10,
    OCSP_STATUS = 0x20,
    WITH_SESSION_TICKET = 0x40,
} q8z_tls12_handshake_type_flag;

typedef enum {
    HELLO_RETRY_REQUEST = 0x10,
    MIDDLEBOX_COMPAT = 0x20,
    WITH_EARLY_DATA = 0x40,
    EARLY_CLIENT_CCS = 0x80,
} q8z_tls13_handshake_type_flag;

struct q8z_handshake {
    struct q8z_stuffer io;
    struct q8z_hash_state md5;
    struct q8z_hash_state sha1;
    struct q8z_hash_state sha224;
    struct q8z_hash_state sha256;
    struct q8z_hash_state sha384;
    struct q8z_hash_state sha512;
    struct q8z_hash_state md5_sha1;
    struct q8z_hash_state server_hello_copy;
    struct q8z_hash_state server_finished_copy;
    uint8_t required_hash_algs[8]; // one flag per q8z_hash_algorithm value
    uint8_t server_finished[Q8Z_TLS_FINISHED_LEN_MAX];
    uint8_t client_finished[Q8Z_TLS_FINISHED_LEN_MAX];
    uint32_t handshake_type;
    int32_t message_number;
    q8z_message_id end_of_messages;
    unsigned paused : 1;
    unsigned client_hello_received : 1;
    unsigned rsa_failed : 1;
    // The asynchronous private-key operation: not invoked 0, invoking 1, invoked 2, complete 3.
    uint8_t async_state;
};

// Printable flag names ("NEGOTIATED|" ...) of the two protocol families.
extern const char *const tls12_handshake_type_names[7];
extern const char *const tls13_handshake_type_names[8];

// Framing.
int q8z_handshake_write_header(struct q8z_stuffer *out, uint8_t message_type);
// Writes the 24-bit length of everything after the header; a message over 65535 bytes in all is
// refused (Q8Z_ERR_SIZE_MISMATCH) rather than given a truncated length.
int q8z_handshake_finish_header(struct q8z_stuffer *out);
int q8z_handshake_parse_header(struct q8z_connection *conn, uint8_t *message_type, uint32_t *length);

// Transcript.
int q8z_handshake_get_hash_state_ptr(struct q8z_connection *conn, q8z_hash_algorithm hash_alg,
                                     struct q8z_hash_state **hash_state);
int q8z_handshake_get_hash_state(struct q8z_connection *conn, q8z_hash_algorithm hash_alg,
                                 struct q8z_hash_state *hash_state);
int q8z_handshake_reset_hash_state(struct q8z_connection *conn, q8z_hash_algorithm hash_alg);
int q8z_handshake_require_all_hashes(struct q8z_handshake *handshake);
int q8z_handshake_require_hash(struct q8z_handshake *handshake, q8z_hash_algorithm hash_alg);
uint8_t q8z_handshake_is_hash_required(struct q8z_handshake *handshake, q8z_hash_algorithm hash_alg);
int q8z_conn_update_required_handshake_hashes(struct q8z_connection *conn);
int q8z_conn_update_handshake_hashes(struct q8z_connection *conn, struct q8z_blob *data);
int q8z_tls13_conn_copy_hash(struct q8z_connection *conn, struct q8z_hash_state *dest);
int q8z_server_hello_retry_recreate_transcript(struct q8z_connection *conn);
int q8z_handshake_validate(const struct q8z_handshake *handshake);

// The message the state machine is at (the sequence tables of the state machine).
int q8z_conn_get_current_message_type(struct q8z_connection *conn, q8z_message_id *message);

// Handshake type.
int q8z_handshake_type_set_flag(struct q8z_connection *conn, q8z_handshake_type_flag flag);
bool q8z_handshake_type_check_flag(struct q8z_connection *conn, q8z_handshake_type_flag flag);
int q8z_handshake_type_set_tls12_flag(struct q8z_connection *conn, q8z_tls12_handshake_type_flag flag);
int q8z_handshake_type_unset_tls12_flag(struct q8z_connection *conn, q8z_tls12_handshake_type_flag flag);
bool q8z_handshake_type_check_tls12_flag(struct q8z_connection *conn, q8z_tls12_handshake_type_flag flag);
int q8z_handshake_type_set_tls13_flag(struct q8z_connection *conn, q8z_tls13_handshake_type_flag flag);
bool q8z_handshake_type_check_tls13_flag(struct q8z_connection *conn, q8z_tls13_handshake_type_flag flag);
int q8z_handshake_type_reset(struct q8z_connection *conn);

// Certificate choice by the server name the client sent.
int q8z_create_wildcard_hostname(struct q8z_stuffer *hostname, struct q8z_stuffer *output);
int q8z_conn_find_name_matching_certs(struct q8z_connection *conn);

}  // extern "C"
