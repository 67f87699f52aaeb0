// Certificate, CertificateRequest and ServerHelloDone: each side's chain out, the peer's chain in
// and through the X.509 validator, the server's request for a client certificate and the
// client's choice of the chain it answers with.
#include <openssl/x509v3.h>

#include <cstring>

#include "internal/macros.h"
#include "q8z/cert_chain.h"
#include "q8z/config.h"
#include "q8z/mem.h"
#include "tls/q8z_auth_selection.h"
#include "tls/q8z_config.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake_transitions.h"
#include "tls/q8z_kex.h"
#include "tls/q8z_signature_scheme.h"
#include "tls/q8z_tls13.h"
#include "tls/q8z_x509_validator.h"

#define Q8Z_CERT_TYPE_RSA_SIGN 1
#define Q8Z_CERT_TYPE_DSS_SIGN 2
#define Q8Z_CERT_TYPE_ECDSA_SIGN 64

extern "C" {

namespace {

const uint8_t cert_type_preference_list[] = {Q8Z_CERT_TYPE_RSA_SIGN, Q8Z_CERT_TYPE_ECDSA_SIGN};
// Sent when cert_req_dss_legacy_compat_enabled is set. It just widens what a server lists:
// cert_type_to_pkey_type has no case for the DSS value.
const uint8_t cert_type_preference_list_legacy_dss[] = {Q8Z_CERT_TYPE_RSA_SIGN, Q8Z_CERT_TYPE_DSS_SIGN,
                                                        Q8Z_CERT_TYPE_ECDSA_SIGN};

bool tls13(q8z_connection *conn) { return conn->actual_protocol_version >= Q8Z_TLS13; }

int read_empty_context(q8z_connection *conn) {
    uint8_t context_length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(&conn->handshake.io, &context_length));
    // A context with a length other than zero is refused, so there are no context bytes to skip
    // before the rest of the message.
    Q8Z_ENSURE(context_length == 0, Q8Z_ERR_BAD_MESSAGE);
    return 0;
}

// The leaf's key usage, where it has one, must allow what this handshake does with its key: an
// RSA key exchange encrypts the premaster secret to it (keyEncipherment, RFC 5246 section 7.4.2);
// every other use signs with it, a TLS 1.3 CertificateVerify, a TLS 1.2 ServerKeyExchange or
// client CertificateVerify (digitalSignature, RFC 8446 section 4.4.2.2, RFC 8422 section 5.3).
int check_leaf_key_usage(q8z_connection *conn) {
    const q8z_x509_validator *validator = &conn->x509_validator;
    if (validator->skip_cert_validation || validator->cert_chain_from_wire == nullptr ||
        sk_X509_num(validator->cert_chain_from_wire) < 1) {
        return 0;
    }
    X509 *leaf = sk_X509_value(validator->cert_chain_from_wire, 0);
    Q8Z_ENSURE_REF(leaf);
    // All bits when the certificate has no key usage extension.
    const uint32_t usage = X509_get_key_usage(leaf);
    const q8z_cipher_suite *suite = conn->secure.cipher_suite;
    const bool rsa_key_exchange = conn->mode == Q8Z_CLIENT && !tls13(conn) && suite != nullptr &&
                                  q8z_kex_includes(suite->key_exchange_alg, &q8z_rsa);
    const uint32_t needed = rsa_key_exchange ? KU_KEY_ENCIPHERMENT : KU_DIGITAL_SIGNATURE;
    Q8Z_ENSURE((usage & needed) != 0, Q8Z_ERR_CERT_INVALID_PURPOSE);
    return 0;
}

// Validates a received certificate_list; any validator verdict but success is untrusted, except
// a certificate issued for another role (extended key usage, key usage), whose refusal keeps the
// error that says so.
int validate_chain(q8z_connection *conn, uint8_t *list, uint32_t size, q8z_pkey_type *type, q8z_pkey *public_key) {
    if (q8z_x509_validator_validate_cert_chain(&conn->x509_validator, conn, list, size, type, public_key) != 0) {
        Q8Z_ENSURE(q8z_errno != Q8Z_ERR_CERT_INVALID_PURPOSE, Q8Z_ERR_CERT_INVALID_PURPOSE);
        Q8Z_BAIL(Q8Z_ERR_CERT_UNTRUSTED);
    }
    return check_leaf_key_usage(conn);
}

int cert_type_to_pkey_type(uint8_t cert_type, q8z_pkey_type *pkey_type) {
    switch (cert_type) {
        case Q8Z_CERT_TYPE_RSA_SIGN: *pkey_type = Q8Z_PKEY_TYPE_RSA; return 0;
        case Q8Z_CERT_TYPE_ECDSA_SIGN: *pkey_type = Q8Z_PKEY_TYPE_ECDSA; return 0;
        default: Q8Z_BAIL(Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
    }
}

// The first type of our plain preference list that the server offers anywhere in its list.
int recv_client_cert_preferences(q8z_stuffer *in, uint8_t *chosen) {
    uint8_t count = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &count));
    const uint8_t *types = static_cast<const uint8_t *>(q8z_stuffer_raw_read(in, count));
    Q8Z_ENSURE_REF(types);
    // Our list drives the outer loop, so our order decides and not the server's. If the server
    // sends 64 and then 1, the first pass looks for 1, finds it in second place and chooses RSA.
    for (uint8_t ours : cert_type_preference_list) {
        for (uint8_t i = 0; i < count; ++i) {
            if (types[i] == ours) {
                *chosen = ours;
                return 0;
            }
        }
    }
    Q8Z_BAIL(Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
}

int set_cert_chain_as_client(q8z_connection *conn) {
    bool has_default = false;
    for (const q8z_cert_chain_and_key *chain : conn->config->default_certs_by_type.certs) {
        has_default = has_default || chain != nullptr;
    }
    // Having no certificate is not an error. The chain is left as it was, and if it is null
    // q8z_client_cert_send answers with an empty list.
    if (!has_default) {
        return 0;
    }
    // Reads the server's list of signature schemes, so the request's scheme list or extensions
    // must have been processed before this function is called.
    Q8Z_GUARD(q8z_choose_sig_scheme_from_peer_preference_list(conn, &conn->server_sig_hash_algs,
                                                              &conn->client_cert_sig_scheme));
    conn->our_chain_and_key = q8z_config_get_single_default_cert(conn->config);
    Q8Z_ENSURE_REF(conn->our_chain_and_key);
    return 0;
}

}  // namespace

int q8z_server_cert_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(conn->our_chain_and_key != nullptr, Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
    if (tls13(conn)) {
        Q8Z_GUARD(q8z_stuffer_write_uint8(&conn->handshake.io, 0));
    }
    return q8z_send_cert_chain(conn, &conn->handshake.io, conn->our_chain_and_key);
}

int q8z_server_cert_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_stuffer *in = &conn->handshake.io;
    if (tls13(conn)) {
        Q8Z_GUARD(read_empty_context(conn));
    }
    uint32_t size = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint24(in, &size));
    // The declared size must fit in the message. At least 3 bytes are needed because a u24 length
    // precedes a certificate in the list, so an empty list from a server is refused, unlike one
    // from a client.
    Q8Z_ENSURE(size <= q8z_stuffer_data_available(in) && size >= 3, Q8Z_ERR_BAD_MESSAGE);
    uint8_t *list = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, size));
    Q8Z_ENSURE_REF(list);
    q8z_pkey public_key{};
    Q8Z_GUARD(q8z_pkey_zero_init(&public_key));
    q8z_pkey_type type = Q8Z_PKEY_TYPE_UNKNOWN;
    int rc = validate_chain(conn, list, size, &type, &public_key);
    if (rc == 0) {
        // The chain may be valid and still be of the wrong kind: an ECDSA certificate fails here
        // when the negotiated suite authenticates with RSA.
        rc = q8z_is_cert_type_valid_for_auth(conn, type);
    }
    if (rc == 0) {
        rc = q8z_pkey_setup_for_type(&public_key, type);
    }
    if (rc < 0) {
        // The cause of the failure is kept across the cleanup, so the caller sees it and not an
        // error set by q8z_pkey_free.
        const int error = q8z_errno;
        q8z_pkey_free(&public_key);
        q8z_errno = error;
        return -1;
    }
    Q8Z_GUARD(q8z_pkey_free(&conn->server_public_key));
    // The struct assignment hands the key's resources to the connection, so the local must not be
    // freed after it. The old key is released first, as its handle would otherwise be lost.
    conn->server_public_key = public_key;
    return 0;
}

int q8z_client_cert_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_stuffer *out = &conn->handshake.io;
    if (tls13(conn)) {
        Q8Z_GUARD(q8z_stuffer_write_uint8(out, 0));
    }
    if (conn->our_chain_and_key != nullptr) {
        return q8z_send_cert_chain(conn, out, conn->our_chain_and_key);
    }
    // The handshake is told that no certificate follows before the empty list is written; the
    // server makes the same call when it reads a list of size 0.
    Q8Z_GUARD(q8z_conn_set_handshake_no_client_cert(conn));
    return q8z_send_empty_cert_chain(out);
}

int q8z_client_cert_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_stuffer *in = &conn->handshake.io;
    if (tls13(conn)) {
        Q8Z_GUARD(read_empty_context(conn));
    }
    uint32_t size = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint24(in, &size));
    Q8Z_ENSURE(size <= q8z_stuffer_data_available(in), Q8Z_ERR_BAD_MESSAGE);
    // An empty list is how a client declines. Whether that is acceptable is left to the result of
    // q8z_conn_set_handshake_no_client_cert, and no key or chain is stored.
    if (size == 0) {
        return q8z_conn_set_handshake_no_client_cert(conn);
    }
    uint8_t *list = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, size));
    Q8Z_ENSURE_REF(list);
    q8z_pkey public_key{};
    Q8Z_GUARD(q8z_pkey_zero_init(&public_key));
    q8z_pkey_type type = Q8Z_PKEY_TYPE_UNKNOWN;
    int rc = validate_chain(conn, list, size, &type, &public_key);
    if (rc == 0) {
        rc = q8z_pkey_setup_for_type(&public_key, type);
    }
    if (rc == 0) {
        rc = q8z_pkey_check_key_exists(&public_key);
    }
    q8z_blob copy{};
    if (rc == 0) {
        q8z_blob received{};
        rc = q8z_blob_init(&received, list, size);
        if (rc == 0) {
            // The list points into the handshake buffer, which is reused for other messages, so
            // the connection needs its own copy of the chain.
            rc = q8z_dup(&received, &copy);
        }
    }
    if (rc < 0) {
        const int error = q8z_errno;
        q8z_pkey_free(&public_key);
        q8z_errno = error;
        return -1;
    }
    // The connection's client fields change from here on, after validation, key setup and the copy
    // have succeeded, so a rejected certificate leaves the earlier values in place.
    conn->client_cert_pkey_type = type;
    Q8Z_GUARD(q8z_free(&conn->client_cert_chain));
    conn->client_cert_chain = copy;
    Q8Z_GUARD(q8z_pkey_free(&conn->client_public_key));
    conn->client_public_key = public_key;
    return 0;
}

int q8z_cert_req_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    q8z_stuffer *out = &conn->handshake.io;
    if (conn->config->cert_req_dss_legacy_compat_enabled) {
        Q8Z_GUARD(q8z_stuffer_write_uint8(out, sizeof(cert_type_preference_list_legacy_dss)));
        Q8Z_GUARD(q8z_stuffer_write_bytes(out, cert_type_preference_list_legacy_dss,
                                          sizeof(cert_type_preference_list_legacy_dss)));
    } else {
        Q8Z_GUARD(q8z_stuffer_write_uint8(out, sizeof(cert_type_preference_list)));
        Q8Z_GUARD(q8z_stuffer_write_bytes(out, cert_type_preference_list, sizeof(cert_type_preference_list)));
    }
    // The scheme list is a field of the TLS 1.2 message. Earlier versions do not have it, and the
    // receiver makes the same version test, without which the two sides would read the following
    // bytes differently.
    if (conn->actual_protocol_version == Q8Z_TLS12) {
        Q8Z_GUARD(q8z_send_supported_sig_scheme_list(conn, out));
    }
    // No certificate authority names are sent.
    return q8z_stuffer_write_uint16(out, 0);
}

int q8z_cert_req_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_stuffer *in = &conn->handshake.io;
    uint8_t chosen = 0;
    Q8Z_GUARD(recv_client_cert_preferences(in, &chosen));
    Q8Z_GUARD(cert_type_to_pkey_type(chosen, &conn->client_cert_pkey_type));
    if (conn->actual_protocol_version == Q8Z_TLS12) {
        Q8Z_GUARD(q8z_recv_supported_sig_scheme_list(in, &conn->server_sig_hash_algs));
    }
    uint16_t authorities = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &authorities));
    // The authority names are passed over unread and play no part in choosing our certificate.
    Q8Z_GUARD(q8z_stuffer_skip_read(in, authorities));
    return set_cert_chain_as_client(conn);
}

int q8z_tls13_cert_req_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_GUARD(q8z_stuffer_write_uint8(&conn->handshake.io, 0));
    return q8z_extension_list_send(Q8Z_EXTENSION_LIST_CERT_REQ, conn, &conn->handshake.io);
}

int q8z_tls13_cert_req_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_GUARD(read_empty_context(conn));
    q8z_parsed_extensions_list parsed{};
    Q8Z_GUARD(q8z_extension_list_parse(&conn->handshake.io, &parsed));
    // The extensions are processed before the chain is chosen, because in TLS 1.3 the server's
    // signature schemes arrive in them.
    Q8Z_GUARD(q8z_extension_list_process(Q8Z_EXTENSION_LIST_CERT_REQ, conn, &parsed));
    return set_cert_chain_as_client(conn);
}

// ServerHelloDone has an empty body, so nothing is written, and the receiver treats leftover bytes
// as a bad message.
int q8z_server_done_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return 0;
}

int q8z_server_done_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(q8z_stuffer_data_available(&conn->handshake.io) == 0, Q8Z_ERR_BAD_MESSAGE);
    return 0;
}

}  // extern "C"
