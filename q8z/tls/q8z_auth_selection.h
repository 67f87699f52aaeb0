// Certificate and authentication selection: the mappings between certificate (key) types, suite
// authentication methods and signature algorithms, the checks built on them that the suite and
// signature-scheme choices call, and the choice of the server's certificate. Private to q8z.
#pragma once

#include "q8z/pkey.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_signature_scheme.h"

extern "C" {

struct q8z_connection;
struct q8z_cert_chain_and_key;

int q8z_get_auth_method_for_cert_type(q8z_pkey_type cert_type, q8z_authentication_method *auth_method);
int q8z_get_cert_type_for_sig_alg(q8z_signature_algorithm sig_alg, q8z_pkey_type *cert_type);
int q8z_is_sig_alg_valid_for_cipher_suite(q8z_signature_algorithm sig_alg, const struct q8z_cipher_suite *cipher_suite);
int q8z_certs_exist_for_sig_scheme(struct q8z_connection *conn, const struct q8z_signature_scheme *sig_scheme);
int q8z_certs_exist_for_auth_method(struct q8z_connection *conn, q8z_authentication_method auth_method);
int q8z_is_cipher_suite_valid_for_auth(struct q8z_connection *conn, const struct q8z_cipher_suite *cipher_suite);
int q8z_is_sig_scheme_valid_for_auth(struct q8z_connection *conn, const struct q8z_signature_scheme *sig_scheme);
int q8z_is_cert_type_valid_for_auth(struct q8z_connection *conn, q8z_pkey_type cert_type);
int q8z_select_certs_for_server_auth(struct q8z_connection *conn, struct q8z_cert_chain_and_key **chosen_certs);
// The chain of a key type for this handshake: the exact server-name match if any name matched
// exactly, else the wildcard match, else the configuration's default.
struct q8z_cert_chain_and_key *q8z_get_compatible_cert_chain_and_key(struct q8z_connection *conn,
                                                                     q8z_pkey_type cert_type);

}  // extern "C"
