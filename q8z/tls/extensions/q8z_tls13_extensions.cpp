// The TLS 1.3 key_share extension as far as a TLS 1.2 handshake reaches it; its bodies come with
// the TLS 1.3 handshake and until then fail with Q8Z_ERR_UNIMPLEMENTED rather than pretend.
#include "internal/macros.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_connection.h"

extern "C" {

// key_share.

int q8z_client_key_share_send(q8z_connection *, q8z_stuffer *) { Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED); }
int q8z_client_key_share_recv(q8z_connection *, q8z_stuffer *) { Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED); }
int q8z_server_key_share_send(q8z_connection *, q8z_stuffer *) { Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED); }
int q8z_server_key_share_recv(q8z_connection *, q8z_stuffer *) { Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED); }

}  // extern "C"
