// Key exchange methods of TLS 1.2 and earlier: RSA key transport, DHE, ECDHE, the KEM exchange
// and the hybrid of ECDHE and KEM, each a constant table of operations. The support checks and
// configuration of each method are here; the ServerKeyExchange and ClientKeyExchange steps and
// the master-secret functions belong to the handshake messages and the PRF. Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/blob.h"
#include "q8z/dhe.h"
#include "q8z/ecc.h"

extern "C" {

struct q8z_connection;
struct q8z_cipher_suite;

// Views into a received ServerKeyExchange (none owns its bytes).
struct q8z_kex_raw_server_data {
    struct q8z_ecdhe_raw_server_params ecdhe_data;
    struct q8z_blob dhe_p, dhe_g, dhe_Ys;
    struct q8z_blob kem_id, kem_public_key;
};

struct q8z_kex {
    bool is_ephemeral;
    const struct q8z_kex *hybrid[2];
    int (*connection_supported)(const struct q8z_cipher_suite *cipher_suite, struct q8z_connection *conn,
                                bool *is_supported);
    int (*configure_connection)(const struct q8z_cipher_suite *cipher_suite, struct q8z_connection *conn);
    int (*server_key_recv_read_data)(struct q8z_connection *conn, struct q8z_blob *data_to_verify,
                                     struct q8z_kex_raw_server_data *raw_server_data);
    int (*server_key_recv_parse_data)(struct q8z_connection *conn, struct q8z_kex_raw_server_data *raw_server_data);
    int (*server_key_send)(struct q8z_connection *conn, struct q8z_blob *data_to_sign);
    int (*client_key_recv)(struct q8z_connection *conn, struct q8z_blob *shared_key);
    int (*client_key_send)(struct q8z_connection *conn, struct q8z_blob *shared_key);
    int (*prf)(struct q8z_connection *conn, struct q8z_blob *premaster_secret);
};

extern const struct q8z_kex q8z_rsa;
extern const struct q8z_kex q8z_dhe;
extern const struct q8z_kex q8z_ecdhe;
extern const struct q8z_kex q8z_kem;
extern const struct q8z_kex q8z_hybrid_ecdhe_kem;

int q8z_kex_supported(const struct q8z_cipher_suite *cipher_suite, struct q8z_connection *conn, bool *is_supported);
int q8z_configure_kex(const struct q8z_cipher_suite *cipher_suite, struct q8z_connection *conn);
int q8z_kex_is_ephemeral(const struct q8z_kex *kex, bool *is_ephemeral);
// The message steps and the master-secret function of a method (Q8Z_ERR_NULL for a slot the
// method does not have).
int q8z_kex_server_key_recv_read_data(const struct q8z_kex *kex, struct q8z_connection *conn,
                                      struct q8z_blob *data_to_verify, struct q8z_kex_raw_server_data *raw_server_data);
int q8z_kex_server_key_recv_parse_data(const struct q8z_kex *kex, struct q8z_connection *conn,
                                       struct q8z_kex_raw_server_data *raw_server_data);
int q8z_kex_server_key_send(const struct q8z_kex *kex, struct q8z_connection *conn, struct q8z_blob *data_to_sign);
int q8z_kex_client_key_recv(const struct q8z_kex *kex, struct q8z_connection *conn, struct q8z_blob *shared_key);
int q8z_kex_client_key_send(const struct q8z_kex *kex, struct q8z_connection *conn, struct q8z_blob *shared_key);
int q8z_kex_tls_prf(const struct q8z_kex *kex, struct q8z_connection *conn, struct q8z_blob *premaster_secret);
// The CertificateStatus message body: written by a server stapling an OCSP response (nothing
// otherwise), read and validated by a client.
int q8z_server_status_send(struct q8z_connection *conn);
int q8z_server_status_recv(struct q8z_connection *conn);
// kex equals query, or query is one of kex's hybrid components (two nulls are equal).
bool q8z_kex_includes(const struct q8z_kex *kex, const struct q8z_kex *query);

}  // extern "C"
