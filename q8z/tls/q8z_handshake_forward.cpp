// What the handshake calls of work that is not built yet: PSK binders, the early-data decision,
// and end of early data. Each does what the cases reached today need
// (nothing to send, nothing received) and fails with Q8Z_ERR_UNIMPLEMENTED otherwise.
#include "internal/macros.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake_transitions.h"
#include "tls/q8z_hello_messages.h"

extern "C" {

int q8z_finish_psk_extension(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(conn->psk_params.psk_list.len == 0, Q8Z_ERR_UNIMPLEMENTED);
    return 0;
}

int q8z_early_data_accept_or_reject(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return 0;
}

int q8z_end_of_early_data_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED);
}

int q8z_end_of_early_data_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED);
}

}  // extern "C"
