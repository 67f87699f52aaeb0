// The handshake record of a connection (the message being written or assembled, the running
// transcript hashes, the Finished values, the handshake type and position) and the message ids
// and handshake-type flags of the state machine. The framing, transcript and state machine
// themselves come with the handshake. Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/hash.h"
#include "q8z/stuffer.h"

#define Q8Z_TLS_HANDSHAKE_HEADER_LENGTH 4
#define Q8Z_TLS_FINISHED_LEN_MAX 48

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
};

}  // extern "C"
