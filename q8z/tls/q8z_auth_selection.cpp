// Certificate and authentication selection.
#include "tls/q8z_auth_selection.h"

#include <initializer_list>

#include "internal/macros.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_kex.h"

extern "C" {

// Maps signature algorithms to certificate types and those to authentication methods, and uses the
// two mappings to decide which suites, signature schemes and chains fit together. The checks
// return 0 for a fit and an error otherwise. Those that ask whether we hold a certificate go
// through one lookup, which reads the connection's server-name matches and then the
// configuration's defaults. For server authentication the suite and the signature scheme must be
// set on the connection before the certificate is selected.
int q8z_get_auth_method_for_cert_type(q8z_pkey_type cert_type, q8z_authentication_method *auth_method) {
    Q8Z_ENSURE_REF(auth_method);
    switch (cert_type) {
        case Q8Z_PKEY_TYPE_RSA:
        case Q8Z_PKEY_TYPE_RSA_PSS:
            *auth_method = Q8Z_AUTHENTICATION_RSA;
            return 0;
        case Q8Z_PKEY_TYPE_ECDSA:
            *auth_method = Q8Z_AUTHENTICATION_ECDSA;
            return 0;
        case Q8Z_PKEY_TYPE_UNKNOWN:
        case Q8Z_PKEY_TYPE_SENTINEL:
            break;
    }
    Q8Z_BAIL(Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
}

int q8z_get_cert_type_for_sig_alg(q8z_signature_algorithm sig_alg, q8z_pkey_type *cert_type) {
    Q8Z_ENSURE_REF(cert_type);
    switch (sig_alg) {
        case Q8Z_SIGNATURE_RSA:
        // PSS signatures made with an ordinary RSA key, hence the plain RSA certificate type.
        // Q8Z_SIGNATURE_RSA_PSS_PSS below asks for a key of the RSA-PSS type instead.
        case Q8Z_SIGNATURE_RSA_PSS_RSAE:
            *cert_type = Q8Z_PKEY_TYPE_RSA;
            return 0;
        case Q8Z_SIGNATURE_ECDSA:
            *cert_type = Q8Z_PKEY_TYPE_ECDSA;
            return 0;
        case Q8Z_SIGNATURE_RSA_PSS_PSS:
            *cert_type = Q8Z_PKEY_TYPE_RSA_PSS;
            return 0;
        case Q8Z_SIGNATURE_ANONYMOUS:
            break;
    }
    Q8Z_BAIL(Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM);
}

int q8z_is_sig_alg_valid_for_cipher_suite(q8z_signature_algorithm sig_alg, const q8z_cipher_suite *cipher_suite) {
    Q8Z_ENSURE_REF(cipher_suite);
    q8z_pkey_type cert_type = Q8Z_PKEY_TYPE_UNKNOWN;
    Q8Z_GUARD(q8z_get_cert_type_for_sig_alg(sig_alg, &cert_type));
    // The RSA key exchange encrypts the premaster secret to the certificate's key: an RSA-PSS key
    // cannot do that.
    if (cipher_suite->key_exchange_alg != nullptr && !cipher_suite->key_exchange_alg->is_ephemeral) {
        Q8Z_ENSURE(cert_type != Q8Z_PKEY_TYPE_RSA_PSS, Q8Z_ERR_SAFETY);
    }
    // A suite marked Q8Z_AUTHENTICATION_ANY leaves the method open, so nothing is compared. For a
    // suite with RSA authentication, Q8Z_SIGNATURE_ECDSA maps to an ECDSA certificate, then to the
    // ECDSA method, and fails.
    if (cipher_suite->auth_method != Q8Z_AUTHENTICATION_ANY) {
        q8z_authentication_method method = Q8Z_AUTHENTICATION_ANY;
        Q8Z_GUARD(q8z_get_auth_method_for_cert_type(cert_type, &method));
        Q8Z_ENSURE(method == cipher_suite->auth_method, Q8Z_ERR_SAFETY);
    }
    return 0;
}

q8z_cert_chain_and_key *q8z_get_compatible_cert_chain_and_key(q8z_connection *conn, q8z_pkey_type cert_type) {
    // The type is used as an array index below, so it must lie from Q8Z_PKEY_TYPE_RSA up to, but
    // not including, the sentinel.
    if (conn == nullptr || cert_type < Q8Z_PKEY_TYPE_RSA || cert_type >= Q8Z_PKEY_TYPE_SENTINEL) {
        return nullptr;
    }
    // The first level with a match decides, even when its entry is null. If the name matched
    // exactly but just an RSA chain is stored there, a request for ECDSA gives null, and neither
    // the wildcard matches nor the defaults are tried.
    if (conn->exact_sni_match_exists) {
        return conn->exact_sni_matches[cert_type];
    }
    if (conn->wc_sni_match_exists) {
        return conn->wc_sni_matches[cert_type];
    }
    if (conn->config == nullptr) {
        return nullptr;
    }
    return conn->config->default_certs_by_type.certs[cert_type];
}

int q8z_certs_exist_for_sig_scheme(q8z_connection *conn, const q8z_signature_scheme *sig_scheme) {
    Q8Z_ENSURE_REF(sig_scheme);
    q8z_pkey_type cert_type = Q8Z_PKEY_TYPE_UNKNOWN;
    Q8Z_GUARD(q8z_get_cert_type_for_sig_alg(sig_scheme->sig_alg, &cert_type));
    q8z_cert_chain_and_key *chain = q8z_get_compatible_cert_chain_and_key(conn, cert_type);
    Q8Z_ENSURE_REF(chain);
    // A scheme that names a curve needs a key on that same curve: one bound to P-256 refuses a
    // P-384 key, though both are ECDSA certificates.
    if (sig_scheme->signature_curve != nullptr) {
        Q8Z_ENSURE_REF(chain->private_key);
        Q8Z_ENSURE_REF(chain->cert_chain);
        Q8Z_ENSURE_REF(chain->cert_chain->head);
        Q8Z_ENSURE(chain->cert_chain->head->pkey_type == Q8Z_PKEY_TYPE_ECDSA, Q8Z_ERR_SAFETY);
        Q8Z_GUARD(q8z_ecdsa_pkey_matches_curve(chain->private_key, sig_scheme->signature_curve));
    }
    return 0;
}

int q8z_certs_exist_for_auth_method(q8z_connection *conn, q8z_authentication_method auth_method) {
    if (auth_method == Q8Z_AUTHENTICATION_ANY) {
        return 0;
    }
    // More than one key type can serve a method. For RSA authentication both RSA and RSA-PSS are
    // looked up, so holding an RSA-PSS chain alone is enough.
    for (q8z_pkey_type type : {Q8Z_PKEY_TYPE_RSA, Q8Z_PKEY_TYPE_ECDSA, Q8Z_PKEY_TYPE_RSA_PSS}) {
        q8z_authentication_method method = Q8Z_AUTHENTICATION_ANY;
        Q8Z_GUARD(q8z_get_auth_method_for_cert_type(type, &method));
        if (method == auth_method && q8z_get_compatible_cert_chain_and_key(conn, type) != nullptr) {
            return 0;
        }
    }
    Q8Z_BAIL(Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
}

int q8z_is_cipher_suite_valid_for_auth(q8z_connection *conn, const q8z_cipher_suite *cipher_suite) {
    Q8Z_ENSURE_REF(cipher_suite);
    return q8z_certs_exist_for_auth_method(conn, cipher_suite->auth_method);
}

int q8z_is_sig_scheme_valid_for_auth(q8z_connection *conn, const q8z_signature_scheme *sig_scheme) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(sig_scheme);
    Q8Z_ENSURE_REF(conn->secure.cipher_suite);
    Q8Z_GUARD(q8z_certs_exist_for_sig_scheme(conn, sig_scheme));
    // A client's signature need not fit the suite; a server's must.
    if (conn->mode == Q8Z_SERVER) {
        Q8Z_GUARD(q8z_is_sig_alg_valid_for_cipher_suite(sig_scheme->sig_alg, conn->secure.cipher_suite));
    }
    return 0;
}

// Looks at the suite's method and not at our own chains, because q8z_server_cert_recv calls it
// with the type of the certificate the server sent.
int q8z_is_cert_type_valid_for_auth(q8z_connection *conn, q8z_pkey_type cert_type) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->secure.cipher_suite);
    q8z_authentication_method method = Q8Z_AUTHENTICATION_ANY;
    Q8Z_GUARD(q8z_get_auth_method_for_cert_type(cert_type, &method));
    const q8z_authentication_method suite_method = conn->secure.cipher_suite->auth_method;
    Q8Z_ENSURE(suite_method == Q8Z_AUTHENTICATION_ANY || suite_method == method, Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
    return 0;
}

int q8z_select_certs_for_server_auth(q8z_connection *conn, q8z_cert_chain_and_key **chosen_certs) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(chosen_certs);
    // The signature scheme has to be chosen first, since the certificate type follows from its
    // algorithm.
    Q8Z_ENSURE_REF(conn->conn_sig_scheme);
    q8z_pkey_type cert_type = Q8Z_PKEY_TYPE_UNKNOWN;
    Q8Z_GUARD(q8z_get_cert_type_for_sig_alg(conn->conn_sig_scheme->sig_alg, &cert_type));
    *chosen_certs = q8z_get_compatible_cert_chain_and_key(conn, cert_type);
    Q8Z_ENSURE(*chosen_certs != nullptr, Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
    return 0;
}

}  // extern "C"
