// What the handshake calls of work that is not built yet: the extension blocks of the hellos,
// PSK binders, the early-data decision, TLS 1.2 ticket issuing, certificate status, encrypted
// extensions, end of early data and the key log. Each does what the cases reached today need
// (nothing to send, nothing received) and fails with Q8Z_ERR_UNIMPLEMENTED otherwise.
#include "internal/macros.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake_transitions.h"
#include "tls/q8z_hello_messages.h"
#include "tls/q8z_key_exchange.h"

extern "C" {

int q8z_server_extensions_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(out);
    return 0;
}

int q8z_server_extensions_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    if (q8z_stuffer_data_available(in) == 0) {
        return 0;
    }
    q8z_parsed_extensions_list parsed{};
    Q8Z_GUARD(q8z_extension_list_parse(in, &parsed));
    return q8z_extension_list_process(Q8Z_EXTENSION_LIST_SERVER_HELLO_DEFAULT, conn, &parsed);
}

int q8z_finish_psk_extension(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(conn->psk_params.psk_list.len == 0, Q8Z_ERR_UNIMPLEMENTED);
    return 0;
}

int q8z_early_data_accept_or_reject(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return 0;
}

int q8z_server_nst_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED);
}

int q8z_server_status_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED);
}

int q8z_server_status_recv(q8z_connection *conn) {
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

int q8z_end_of_early_data_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED);
}

int q8z_end_of_early_data_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED);
}

int q8z_key_log_tls12_secret(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return 0;
}

}  // extern "C"
