// The TLS 1.3 EncryptedExtensions message: one extension block of the server's answers that the
// handshake keys do not depend on (an empty block is the two bytes 00 00).
#include "internal/macros.h"
#include "tls/extensions/q8z_extension_type.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake_transitions.h"
#include "tls/q8z_tls13.h"

extern "C" {

int q8z_encrypted_extensions_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(conn->actual_protocol_version >= Q8Z_TLS13, Q8Z_ERR_BAD_MESSAGE);
    return q8z_extension_list_send(Q8Z_EXTENSION_LIST_ENCRYPTED_EXTENSIONS, conn, &conn->handshake.io);
}

int q8z_encrypted_extensions_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(conn->actual_protocol_version >= Q8Z_TLS13, Q8Z_ERR_BAD_MESSAGE);
    return q8z_extension_list_recv(Q8Z_EXTENSION_LIST_ENCRYPTED_EXTENSIONS, conn, &conn->handshake.io);
}

}  // extern "C"
