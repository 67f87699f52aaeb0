// The TLS extensions the library understands: their internal ids (positions in
// q8z_supported_extensions), the id lookup, the extension record type, parsed extension blocks
// and the extension lists of the handshake messages. The extension bodies and the list framework
// come with the extension work; what they need of a connection is declared here. Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/blob.h"
#include "q8z/stuffer.h"

#define Q8Z_SUPPORTED_EXTENSIONS_COUNT 18
#define Q8Z_UNSUPPORTED_EXTENSION Q8Z_SUPPORTED_EXTENSIONS_COUNT
#define Q8Z_EXTENSION_IANA_TABLE_SIZE 60
#define Q8Z_EXTENSION_BITFIELD_LEN ((Q8Z_SUPPORTED_EXTENSIONS_COUNT + 7) / 8)

extern "C" {

struct q8z_connection;

typedef uint8_t q8z_extension_type_id;
typedef uint8_t q8z_extension_bitfield[Q8Z_EXTENSION_BITFIELD_LEN];

extern const q8z_extension_type_id q8z_unsupported_extension;
extern const uint16_t q8z_supported_extensions[Q8Z_SUPPORTED_EXTENSIONS_COUNT];
extern q8z_extension_type_id q8z_extension_ianas_to_ids[Q8Z_EXTENSION_IANA_TABLE_SIZE];

struct q8z_extension_type {
    uint16_t iana_value;
    unsigned is_response : 1;
    uint16_t minimum_version;
    int (*send)(struct q8z_connection *conn, struct q8z_stuffer *out);
    int (*recv)(struct q8z_connection *conn, struct q8z_stuffer *in);
    bool (*should_send)(struct q8z_connection *conn);
    int (*if_missing)(struct q8z_connection *conn);
};

struct q8z_parsed_extension {
    uint16_t extension_type;
    struct q8z_blob extension; // a view into the received message; null data: not present
    uint16_t wire_index;
};

struct q8z_parsed_extensions_list {
    struct q8z_parsed_extension parsed_extensions[Q8Z_SUPPORTED_EXTENSIONS_COUNT];
    struct q8z_blob raw;
    uint16_t count;
};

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

// Fills the IANA-to-id table (library start-up).
int q8z_extension_type_init(void);
// The id of a supported value, else q8z_unsupported_extension.
q8z_extension_type_id q8z_extension_iana_value_to_id(uint16_t iana_value);
// Stores the id; Q8Z_ERR_UNRECOGNIZED_EXTENSION for an unsupported value (the id is still stored).
int q8z_extension_supported_iana_value_to_id(uint16_t iana_value, q8z_extension_type_id *internal_id);

struct q8z_extension_type_list {
    const struct q8z_extension_type *const *extension_types;
    uint8_t count;
};

// Operations shared by several records.
int q8z_extension_send_noop(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_extension_recv_noop(struct q8z_connection *conn, struct q8z_stuffer *in);
int q8z_extension_send_unimplemented(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_extension_recv_unimplemented(struct q8z_connection *conn, struct q8z_stuffer *in);
bool q8z_extension_always_send(struct q8z_connection *conn);
bool q8z_extension_never_send(struct q8z_connection *conn);
bool q8z_extension_send_if_tls13_connection(struct q8z_connection *conn);
int q8z_extension_error_if_missing(struct q8z_connection *conn);
int q8z_extension_noop_if_missing(struct q8z_connection *conn);

// One extension: type, length and body when the record is to be sent / the body handed to the
// record (request bookkeeping in the connection's two bit sets) / the record's absence.
int q8z_extension_send(const struct q8z_extension_type *extension_type, struct q8z_connection *conn,
                       struct q8z_stuffer *out);
int q8z_extension_recv(const struct q8z_extension_type *extension_type, struct q8z_connection *conn,
                       struct q8z_stuffer *in);
int q8z_extension_is_missing(const struct q8z_extension_type *extension_type, struct q8z_connection *conn);

// The ordered record list of a message (Q8Z_ERR_SAFETY for an id of 9 or more).
int q8z_extension_type_list_get(q8z_extension_list_id list_type, const struct q8z_extension_type_list **extension_list);
// Writes a u16 total length and every extension of the list that the connection sends.
int q8z_extension_list_send(q8z_extension_list_id list_type, struct q8z_connection *conn, struct q8z_stuffer *out);
// Parses an extension block into the per-id slots (views into the input; no block is an empty one).
int q8z_extension_list_parse(struct q8z_stuffer *in, struct q8z_parsed_extensions_list *parsed_extension_list);
// Hands the record's parsed extension to it (or reports its absence), then empties the slot.
int q8z_extension_process(const struct q8z_extension_type *extension_type, struct q8z_connection *conn,
                          struct q8z_parsed_extensions_list *parsed_extension_list);
// Processes every record of the list in list order, stopping at the first failure.
int q8z_extension_list_process(q8z_extension_list_id list_type, struct q8z_connection *conn,
                               struct q8z_parsed_extensions_list *parsed_extension_list);
// Parses a block into a local list and processes it.
int q8z_extension_list_recv(q8z_extension_list_id list_type, struct q8z_connection *conn, struct q8z_stuffer *in);

// The ServerHello / HelloRetryRequest block: written (nothing at all when no extension is sent)
// and read on the client (supported_versions first).
int q8z_server_extensions_send(struct q8z_connection *conn, struct q8z_stuffer *out);
int q8z_server_extensions_recv(struct q8z_connection *conn, struct q8z_stuffer *in);

}  // extern "C"
