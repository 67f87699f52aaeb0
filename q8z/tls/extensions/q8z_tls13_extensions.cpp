// early_data in a NewSessionTicket: the server's maximum early data for the ticket (u32). The
// other TLS 1.3 extensions live in q8z_client_key_share.cpp, q8z_server_key_share.cpp and
// q8z_psk_extensions.cpp.
#include "internal/macros.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_early_data.h"

extern "C" {

bool q8z_nst_early_data_indication_should_send(q8z_connection *conn) {
    uint32_t max_early_data = 0;
    return q8z_early_data_get_server_max_size(conn, &max_early_data) == 0 && max_early_data > 0;
}
int q8z_nst_early_data_indication_send(q8z_connection *conn, q8z_stuffer *out) {
    uint32_t max_early_data = 0;
    Q8Z_GUARD(q8z_early_data_get_server_max_size(conn, &max_early_data));
    return q8z_stuffer_write_uint32(out, max_early_data);
}
int q8z_nst_early_data_indiction_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    uint32_t max_early_data = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint32(in, &max_early_data));
    conn->server_max_early_data_size = max_early_data;
    conn->server_max_early_data_size_overridden = 1;
    return 0;
}
int q8z_nst_early_data_indication_missing(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    conn->server_max_early_data_size = 0;
    conn->server_max_early_data_size_overridden = 1;
    return 0;
}

}  // extern "C"
