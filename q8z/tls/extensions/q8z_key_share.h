// The TLS 1.3 key_share extension: shares of elliptic curves and of the hybrid post-quantum groups
// (an ECDHE share followed by a KEM public key or ciphertext). The record operations are declared
// with the other records in q8z_extensions.h. Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/ecc.h"
#include "q8z/stuffer.h"
#include "q8z/tls_kem.h"

extern "C" {

struct q8z_connection;

// u16 curve id, u16 share size, the point; the params' key is generated first only if it has none.
int q8z_ecdhe_parameters_send(struct q8z_ecc_evp_params *ecc_evp_params, struct q8z_stuffer *out);
// The server's choice among the client's shares, once the whole ClientHello is processed; asks
// for a HelloRetryRequest when no usable share came.
int q8z_extensions_server_key_share_select(struct q8z_connection *conn);

// Position of a curve in the connection's ECC preferences / of a group among the TLS 1.3 groups
// of its KEM preferences; -1 when absent.
int q8z_key_share_curve_index(struct q8z_connection *conn, uint16_t iana_id);
int q8z_key_share_kem_group_index(struct q8z_connection *conn, uint16_t iana_id);

}  // extern "C"
