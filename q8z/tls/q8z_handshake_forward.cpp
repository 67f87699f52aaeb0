// What the handshake calls of work that is not built yet: TLS 1.2 ticket issuing and encrypted
// extensions. Each fails with Q8Z_ERR_UNIMPLEMENTED.
#include "internal/macros.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake_transitions.h"
#include "tls/q8z_hello_messages.h"

extern "C" {

int q8z_server_nst_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED);
}

int q8z_encrypted_extensions_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED);
}

int q8z_encrypted_extensions_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED);
}

}  // extern "C"

extern "C" {

// Opening an offered identity as a TLS 1.3 session ticket belongs to the ticket code.
int q8z_resumption_psk_from_ticket(q8z_connection *conn, const q8z_blob *ticket) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(ticket);
    Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED);
}

}  // extern "C"
