// What the certificate and key-exchange code needs of a connection (private to q8z). The
// connection module defines these; until it is linked in, a program that calls
// q8z_send_cert_chain provides them itself (the unit tests do).
#pragma once

#include <cstdint>

#include "q8z/stuffer.h"

#define Q8Z_SSLv3 30
#define Q8Z_TLS10 31
#define Q8Z_TLS11 32
#define Q8Z_TLS12 33
#define Q8Z_TLS13 34

extern "C" {

struct q8z_connection;

// The extension lists written and read by the handshake messages, indexed by id.
typedef enum {
    Q8Z_EXTENSION_LIST_CLIENT_HELLO = 0,
    Q8Z_EXTENSION_LIST_HELLO_RETRY_REQUEST = 1,
    Q8Z_EXTENSION_LIST_SERVER_HELLO_DEFAULT = 2,
    Q8Z_EXTENSION_LIST_SERVER_HELLO_TLS13 = 3,
    Q8Z_EXTENSION_LIST_ENCRYPTED_EXTENSIONS = 4,
    Q8Z_EXTENSION_LIST_CERT_REQ = 5,
    Q8Z_EXTENSION_LIST_CERTIFICATE = 6,
    Q8Z_EXTENSION_LIST_NST = 7,
    Q8Z_EXTENSION_LIST_EMPTY = 8,
    Q8Z_EXTENSION_LIST_IDS_COUNT = 9,
} q8z_extension_list_id;

// The negotiated version if known, else the one this side proposes (major x 10 + minor);
// 0 for an absent connection.
int q8z_connection_get_protocol_version(const struct q8z_connection *conn);

// Writes a u16 total length and every extension of the list that the connection sends.
int q8z_extension_list_send(q8z_extension_list_id list_type, struct q8z_connection *conn, struct q8z_stuffer *out);

}  // extern "C"
