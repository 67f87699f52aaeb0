// The key exchange messages of TLS 1.2 and earlier and the step functions of each key-exchange
// method (the slots of the q8z_kex rows). Private to q8z.
#pragma once

#include "q8z/blob.h"
#include "tls/q8z_kex.h"

extern "C" {

// Gives DHE, ECDHE, KEM, hybrid and RSA key exchange matching signatures, so that a method can be
// picked through a table. A server send step hands out the data to sign, and the signature is
// written by a separate call. The client takes in the server message in two steps, raw data first
// and parsing after. The client key steps work on a shared secret blob, the type
// q8z_calculate_keys takes. RSA has no server key steps here, since its premaster travels
// encrypted under the certificate's key.
struct q8z_connection;

int q8z_server_key_send_write_signature(struct q8z_connection *conn, struct q8z_blob *signature);
// rsa_failed brings a failed decryption in as a flag instead of an error return, so this step can
// run in both cases; TLS wants a server to go on after a bad premaster without telling the peer.
int q8z_rsa_client_key_recv_complete(struct q8z_connection *conn, bool rsa_failed, struct q8z_blob *decrypted);
// Master secret from the premaster, the premaster wiped (and freed when it owns memory), record
// keys, key log.
int q8z_calculate_keys(struct q8z_connection *conn, struct q8z_blob *shared_key);

int q8z_dhe_server_key_send(struct q8z_connection *conn, struct q8z_blob *data_to_sign);
int q8z_ecdhe_server_key_send(struct q8z_connection *conn, struct q8z_blob *data_to_sign);
int q8z_kem_server_key_send(struct q8z_connection *conn, struct q8z_blob *data_to_sign);
int q8z_hybrid_server_key_send(struct q8z_connection *conn, struct q8z_blob *data_to_sign);
int q8z_dhe_server_key_recv_read_data(struct q8z_connection *conn, struct q8z_blob *data_to_verify,
                                      struct q8z_kex_raw_server_data *raw_server_data);
int q8z_ecdhe_server_key_recv_read_data(struct q8z_connection *conn, struct q8z_blob *data_to_verify,
                                        struct q8z_kex_raw_server_data *raw_server_data);
int q8z_kem_server_key_recv_read_data(struct q8z_connection *conn, struct q8z_blob *data_to_verify,
                                      struct q8z_kex_raw_server_data *raw_server_data);
int q8z_hybrid_server_key_recv_read_data(struct q8z_connection *conn, struct q8z_blob *data_to_verify,
                                         struct q8z_kex_raw_server_data *raw_server_data);
// Works from raw_server_data alone, so the matching read_data step has to fill it first.
int q8z_dhe_server_key_recv_parse_data(struct q8z_connection *conn, struct q8z_kex_raw_server_data *raw_server_data);
int q8z_ecdhe_server_key_recv_parse_data(struct q8z_connection *conn, struct q8z_kex_raw_server_data *raw_server_data);
int q8z_kem_server_key_recv_parse_data(struct q8z_connection *conn, struct q8z_kex_raw_server_data *raw_server_data);
int q8z_hybrid_server_key_recv_parse_data(struct q8z_connection *conn, struct q8z_kex_raw_server_data *raw_server_data);
int q8z_dhe_client_key_send(struct q8z_connection *conn, struct q8z_blob *shared_key);
int q8z_dhe_client_key_recv(struct q8z_connection *conn, struct q8z_blob *shared_key);
int q8z_ecdhe_client_key_send(struct q8z_connection *conn, struct q8z_blob *shared_key);
int q8z_ecdhe_client_key_recv(struct q8z_connection *conn, struct q8z_blob *shared_key);
int q8z_kem_client_key_send(struct q8z_connection *conn, struct q8z_blob *shared_key);
int q8z_kem_client_key_recv(struct q8z_connection *conn, struct q8z_blob *shared_key);
int q8z_hybrid_client_key_send(struct q8z_connection *conn, struct q8z_blob *combined_shared_key);
int q8z_hybrid_client_key_recv(struct q8z_connection *conn, struct q8z_blob *combined_shared_key);
int q8z_rsa_client_key_send(struct q8z_connection *conn, struct q8z_blob *shared_key);
int q8z_rsa_client_key_recv(struct q8z_connection *conn, struct q8z_blob *shared_key);

}  // extern "C"
