// The key exchange messages of TLS 1.2 and earlier: ServerKeyExchange (parameters and their
// signature), ClientKeyExchange for each method (RSA, DHE, ECDHE, KEM, hybrid), and the keys
// that follow from the premaster secret.
#include <cstring>

#include "internal/macros.h"
#include "q8z/mem.h"
#include "q8z/random.h"
#include "utils/q8z_safety.h"
#include "tls/q8z_alerts.h"
#include "tls/q8z_async_pkey.h"
#include "tls/q8z_config.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake_transitions.h"
#include "tls/q8z_key_exchange.h"
#include "tls/q8z_resume.h"
#include "tls/q8z_kex.h"
#include "tls/q8z_key_log.h"
#include "tls/q8z_prf.h"
#include "tls/q8z_signature_scheme.h"
#include "tls/q8z_tls13.h"

extern "C" {

namespace {

// Both key exchange messages are handled through the operation table of the negotiated suite's
// method. For ServerKeyExchange the method writes or views its parameters in handshake.io, and
// common code signs or verifies them together with both hello randoms. For ClientKeyExchange the
// method yields a shared key, which q8z_calculate_keys turns into the master secret and traffic
// keys and then wipes. The hybrid steps run ECDHE and then KEM over one span of the message.
// Signing and RSA decryption can finish outside the first call, so their entry points ask
// q8z_async_pkey_guard whether the work is already done.
const q8z_kex *negotiated_kex(q8z_connection *conn) {
    if (conn->secure.cipher_suite == nullptr) {
        return nullptr;
    }
    return conn->secure.cipher_suite->key_exchange_alg;
}

// The version the ClientHello announced, as the first two premaster bytes. A server takes the two
// bytes the client sent, before any clamping to the versions this library speaks.
void announced_version(q8z_connection *conn, uint8_t out[2]) {
    const q8z_stuffer *raw = &conn->client_hello.raw_message;
    // The first two stored bytes are the version only in the TLS format; an SSLv2-format body
    // starts with a length. A client that sent 3 and 4 is matched on 3 and 4 here, although
    // client_hello_version was capped at TLS 1.2.
    if (conn->mode == Q8Z_SERVER && !conn->client_hello.sslv2 && raw->blob.data != nullptr &&
        raw->write_cursor >= 2) {
        out[0] = raw->blob.data[0];
        out[1] = raw->blob.data[1];
        return;
    }
    // The SSLv2 path does not set client_hello_version, so the version from the connection is
    // used. Splitting 33 gives the bytes 3 and 3.
    const uint8_t version =
        conn->client_hello.sslv2 ? conn->client_protocol_version : conn->client_hello_version;
    out[0] = version / 10;
    out[1] = version % 10;
}

// The order is fixed by the protocol: client random, server random, then the parameters exactly as
// sent. The randoms tie the signature to this handshake, so that it cannot be replayed in another.
int hash_signed_params(q8z_connection *conn, q8z_hash_state *state, q8z_hash_algorithm alg, q8z_blob *params) {
    Q8Z_GUARD(q8z_hash_init(state, alg));
    Q8Z_GUARD(q8z_hash_update(state, conn->client_random, Q8Z_TLS_RANDOM_DATA_LEN));
    Q8Z_GUARD(q8z_hash_update(state, conn->server_random, Q8Z_TLS_RANDOM_DATA_LEN));
    Q8Z_GUARD(q8z_hash_update(state, params->data, params->size));
    return 0;
}

}  // namespace

// ---- ServerKeyExchange. ----

int q8z_server_key_send_write_signature(q8z_connection *conn, q8z_blob *signature) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(signature);
    q8z_stuffer *out = &conn->handshake.io;
    // The length field has two bytes, so a larger signature would be cut off silently by the cast.
    Q8Z_ENSURE(signature->size <= UINT16_MAX, Q8Z_ERR_SIZE_MISMATCH);
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, static_cast<uint16_t>(signature->size)));
    return q8z_stuffer_write_bytes(out, signature->data, signature->size);
}

// Writes the parameters, then the scheme if the version has one, then the signature. The last part
// is written by q8z_server_key_send_write_signature once the signing is done.
int q8z_server_key_send(q8z_connection *conn) {
    const int guard = q8z_async_pkey_guard(conn);
    Q8Z_GUARD(guard);
    // The signature is already in the message. Going on would make a second ephemeral key and
    // write the parameters again.
    if (guard == 1) {
        return 0;
    }
    const q8z_kex *kex = negotiated_kex(conn);
    Q8Z_ENSURE_REF(conn->conn_sig_scheme);
    q8z_blob data_to_sign{};
    Q8Z_GUARD(q8z_kex_server_key_send(kex, conn, &data_to_sign));
    // Only TLS 1.2 names the scheme in the message, between the parameters and the signature.
    // Older versions use the default that the connection already holds.
    if (conn->actual_protocol_version == Q8Z_TLS12) {
        Q8Z_GUARD(q8z_stuffer_write_uint16(&conn->handshake.io, conn->conn_sig_scheme->iana_value));
    }
    q8z_hash_state digest{};
    Q8Z_GUARD(q8z_hash_new(&digest));
    int rc = hash_signed_params(conn, &digest, conn->conn_sig_scheme->hash_alg, &data_to_sign);
    if (rc == 0) {
        rc = q8z_async_pkey_sign(conn, conn->conn_sig_scheme->sig_alg, &digest, q8z_server_key_send_write_signature);
    }
    // The error is saved before the cleanup and put back afterwards, so that freeing the digest
    // cannot replace the cause the caller sees.
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    q8z_hash_free(&digest);
    if (rc < 0) {
        q8z_error_set_without_trace(error, site);
    }
    return rc;
}

// Works in two phases: the method first marks out its parameters as raw views, and validates them
// against this client's preferences only after the signature over them has been verified.
int q8z_server_key_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    const q8z_kex *kex = negotiated_kex(conn);
    q8z_stuffer *in = &conn->handshake.io;
    q8z_blob signed_params{};
    q8z_kex_raw_server_data raw{};
    Q8Z_GUARD(q8z_kex_server_key_recv_read_data(kex, conn, &signed_params, &raw));

    // Before TLS 1.2 the message carries no scheme, so the default set when the ServerHello
    // arrived applies.
    const q8z_signature_scheme *scheme = conn->conn_sig_scheme;
    if (conn->actual_protocol_version == Q8Z_TLS12) {
        Q8Z_GUARD(q8z_get_and_validate_negotiated_signature_scheme(conn, in, &conn->conn_sig_scheme));
        scheme = conn->conn_sig_scheme;
    }
    Q8Z_ENSURE_REF(scheme);
    uint16_t signature_length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &signature_length));
    uint8_t *signature_bytes = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, signature_length));
    Q8Z_ENSURE_REF(signature_bytes);
    Q8Z_ENSURE(signature_length > 0, Q8Z_ERR_SAFETY);
    q8z_blob signature{};
    Q8Z_GUARD(q8z_blob_init(&signature, signature_bytes, signature_length));

    q8z_hash_state digest{};
    Q8Z_GUARD(q8z_hash_new(&digest));
    int rc = hash_signed_params(conn, &digest, scheme->hash_alg, &signed_params);
    // Whatever makes the verification fail, the caller sees a bad message.
    if (rc == 0 && q8z_pkey_verify(&conn->server_public_key, scheme->sig_alg, &digest, &signature) < 0) {
        q8z_error_raise(Q8Z_ERR_BAD_MESSAGE, Q8Z_SITE);
        rc = -1;
    }
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    q8z_hash_free(&digest);
    if (rc < 0) {
        q8z_error_set_without_trace(error, site);
        return -1;
    }
    // The methods that send this message take the key for the secret from its parameters, so the
    // certificate's key has done its work. RSA key transport, which still needs it, has no
    // ServerKeyExchange.
    Q8Z_GUARD(q8z_pkey_free(&conn->server_public_key));
    // The raw views still point into handshake.io, which must not be written or wiped before this
    // returns.
    return q8z_kex_server_key_recv_parse_data(kex, conn, &raw);
}

// ---- Method steps of the ServerKeyExchange. ----

int q8z_dhe_server_key_send(q8z_connection *conn, q8z_blob *data_to_sign) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_ENSURE_REF(conn->config->dhparams);
    // The configured parameters may serve many connections. The ephemeral key is made in the
    // connection's own copy, so the shared ones stay unchanged.
    Q8Z_GUARD(q8z_dh_params_copy(conn->config->dhparams, &conn->server_dh_params));
    Q8Z_GUARD(q8z_dh_generate_ephemeral_key(&conn->server_dh_params));
    return q8z_dh_params_to_p_g_Ys(&conn->server_dh_params, &conn->handshake.io, data_to_sign);
}

int q8z_ecdhe_server_key_send(q8z_connection *conn, q8z_blob *data_to_sign) {
    Q8Z_ENSURE_REF(conn);
    // The curve must have been negotiated by now: either the default set while parsing the hello
    // or the one chosen from the extensions.
    Q8Z_GUARD(q8z_ecc_evp_generate_ephemeral_key(&conn->server_ecc_evp_params));
    return q8z_ecc_evp_write_params(&conn->server_ecc_evp_params, &conn->handshake.io, data_to_sign);
}

int q8z_kem_server_key_send(q8z_connection *conn, q8z_blob *data_to_sign) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(data_to_sign);
    Q8Z_ENSURE_REF(conn->kem_params.kem);
    q8z_stuffer *out = &conn->handshake.io;
    // Offsets and not pointers mark the span, since writing can move the buffer. The signed data
    // covers the KEM id as well as the public key.
    const uint32_t start = out->write_cursor;
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, conn->kem_params.kem->extension_id));
    Q8Z_GUARD(q8z_kem_send_public_key(out, &conn->kem_params));
    return q8z_blob_init(data_to_sign, out->blob.data + start, out->write_cursor - start);
}

int q8z_hybrid_server_key_send(q8z_connection *conn, q8z_blob *data_to_sign) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(data_to_sign);
    q8z_stuffer *out = &conn->handshake.io;
    const uint32_t start = out->write_cursor;
    // Each step reports only its own part, which is dropped here: the signature has to cover both
    // halves as one span.
    q8z_blob part{};
    Q8Z_GUARD(q8z_ecdhe_server_key_send(conn, &part));
    Q8Z_GUARD(q8z_kem_server_key_send(conn, &part));
    // The stuffer may have moved while growing: view the whole span only now.
    return q8z_blob_init(data_to_sign, out->blob.data + start, out->write_cursor - start);
}

int q8z_dhe_server_key_recv_read_data(q8z_connection *conn, q8z_blob *data_to_verify,
                                      q8z_kex_raw_server_data *raw_server_data) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(data_to_verify);
    Q8Z_ENSURE_REF(raw_server_data);
    q8z_stuffer *in = &conn->handshake.io;
    // The span to verify includes the three length prefixes. With p of 256 bytes, g of 1 and Ys of
    // 256 it is 2+256+2+1+2+256, or 519 bytes.
    const uint32_t start = in->read_cursor;
    q8z_blob *parts[] = {&raw_server_data->dhe_p, &raw_server_data->dhe_g, &raw_server_data->dhe_Ys};
    for (q8z_blob *part : parts) {
        uint16_t length = 0;
        Q8Z_GUARD(q8z_stuffer_read_uint16(in, &length));
        uint8_t *bytes = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, length));
        Q8Z_ENSURE_REF(bytes);
        Q8Z_GUARD(q8z_blob_init(part, bytes, length));
    }
    return q8z_blob_init(data_to_verify, in->blob.data + start, in->read_cursor - start);
}

int q8z_ecdhe_server_key_recv_read_data(q8z_connection *conn, q8z_blob *data_to_verify,
                                        q8z_kex_raw_server_data *raw_server_data) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(raw_server_data);
    return q8z_ecc_evp_read_params(&conn->handshake.io, data_to_verify, &raw_server_data->ecdhe_data);
}

// Unlike the other readers, this one already stores the KEM and its public key in the connection.
// Whether the KEM is acceptable is decided later, in the parse step.
int q8z_kem_server_key_recv_read_data(q8z_connection *conn, q8z_blob *data_to_verify,
                                      q8z_kex_raw_server_data *raw_server_data) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(data_to_verify);
    Q8Z_ENSURE_REF(raw_server_data);
    q8z_stuffer *in = &conn->handshake.io;
    const uint32_t start = in->read_cursor;
    uint8_t *id = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, 2));
    Q8Z_ENSURE_REF(id);
    Q8Z_GUARD(q8z_blob_init(&raw_server_data->kem_id, id, 2));
    // The id is big-endian: the bytes 0x00 and 0x02 give 2.
    const uint16_t kem_id = static_cast<uint16_t>((id[0] << 8) | id[1]);
    const q8z_kem_params *kem = nullptr;
    if (q8z_get_kem_from_extension_id(kem_id, &kem) < 0) {
        Q8Z_BAIL(Q8Z_ERR_KEM_UNSUPPORTED_PARAMS);
    }
    // Has to be set before the public key is read, because that step works from the KEM in
    // kem_params.
    conn->kem_params.kem = kem;
    // Steps over the two-byte length in front of the key. With the cursor at 100 the key starts at
    // 102, and the view ends where the cursor stands after reading.
    const uint32_t key_start = in->read_cursor + 2;
    Q8Z_GUARD(q8z_kem_recv_public_key(in, &conn->kem_params));
    Q8Z_GUARD(q8z_blob_init(&raw_server_data->kem_public_key, in->blob.data + key_start, in->read_cursor - key_start));
    return q8z_blob_init(data_to_verify, in->blob.data + start, in->read_cursor - start);
}

// ECDHE comes first, as on the sending side. Both steps fill different fields of raw_server_data,
// so one structure serves for both.
int q8z_hybrid_server_key_recv_read_data(q8z_connection *conn, q8z_blob *data_to_verify,
                                         q8z_kex_raw_server_data *raw_server_data) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(data_to_verify);
    q8z_stuffer *in = &conn->handshake.io;
    const uint32_t start = in->read_cursor;
    q8z_blob part{};
    Q8Z_GUARD(q8z_ecdhe_server_key_recv_read_data(conn, &part, raw_server_data));
    Q8Z_GUARD(q8z_kem_server_key_recv_read_data(conn, &part, raw_server_data));
    return q8z_blob_init(data_to_verify, in->blob.data + start, in->read_cursor - start);
}

int q8z_dhe_server_key_recv_parse_data(q8z_connection *conn, q8z_kex_raw_server_data *raw_server_data) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(raw_server_data);
    return q8z_dh_p_g_Ys_to_dh_params(&conn->server_dh_params, &raw_server_data->dhe_p, &raw_server_data->dhe_g,
                                      &raw_server_data->dhe_Ys);
}

int q8z_ecdhe_server_key_recv_parse_data(q8z_connection *conn, q8z_kex_raw_server_data *raw_server_data) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(raw_server_data);
    Q8Z_GUARD(q8z_ecc_evp_parse_params(&raw_server_data->ecdhe_data, &conn->server_ecc_evp_params));
    // Only a curve this client offered in its supported_groups.
    const q8z_ecc_preferences *offered = nullptr;
    Q8Z_GUARD(q8z_connection_get_ecc_preferences(conn, &offered));
    Q8Z_ENSURE_REF(offered);
    for (uint8_t i = 0; i < offered->count; ++i) {
        // Curves are compared by address, which works as long as the parser and the preferences
        // refer to the same curve objects.
        if (offered->ecc_curves[i] == conn->server_ecc_evp_params.negotiated_curve) {
            return 0;
        }
    }
    Q8Z_BAIL(Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE);
}

int q8z_kem_server_key_recv_parse_data(q8z_connection *conn, q8z_kex_raw_server_data *raw_server_data) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(raw_server_data);
    Q8Z_ENSURE_REF(conn->secure.cipher_suite);
    const q8z_kem_preferences *preferences = nullptr;
    Q8Z_GUARD(q8z_connection_get_kem_preferences(conn, &preferences));
    Q8Z_ENSURE_REF(preferences);
    const q8z_kem_params *chosen = nullptr;
    // The server's two-byte id is passed as a peer list with one entry. Reading accepted any KEM
    // the library knows; this allows only one in the client's own preferences that fits the
    // negotiated suite.
    if (q8z_choose_kem_with_peer_pref_list(conn->secure.cipher_suite->iana_value, &raw_server_data->kem_id,
                                           preferences->kems, preferences->kem_count, &chosen) < 0) {
        Q8Z_BAIL(Q8Z_ERR_KEM_UNSUPPORTED_PARAMS);
    }
    conn->kem_params.kem = chosen;
    // The key length comes from the peer, so it is held against the fixed size of the chosen KEM
    // before the key is used.
    Q8Z_ENSURE(raw_server_data->kem_public_key.size == chosen->public_key_length, Q8Z_ERR_BAD_MESSAGE);
    return 0;
}

int q8z_hybrid_server_key_recv_parse_data(q8z_connection *conn, q8z_kex_raw_server_data *raw_server_data) {
    // Both halves must be acceptable. A failure in either one ends the exchange and does not fall
    // back to the other.
    Q8Z_GUARD(q8z_ecdhe_server_key_recv_parse_data(conn, raw_server_data));
    return q8z_kem_server_key_recv_parse_data(conn, raw_server_data);
}

// ---- ClientKeyExchange. ----

int q8z_calculate_keys(q8z_connection *conn, q8z_blob *shared_key) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(shared_key);
    // Derives the master secret into the connection. The shared key is not needed after that and
    // is destroyed below whether this succeeds or not.
    const int rc = q8z_kex_tls_prf(negotiated_kex(conn), conn, shared_key);
    // Every shared key that owns memory is wiped and freed (the DHE, ECDHE and hybrid secrets are
    // allocated; the RSA premaster lives in the connection and is only wiped).
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    if (shared_key->allocated > 0) {
        q8z_blob_zeroize_free(shared_key);
    } else if (shared_key->data != nullptr) {
        q8z_blob_zero(shared_key);
    }
    if (rc < 0) {
        q8z_error_set_without_trace(error, site);
        return -1;
    }
    // Needs the master secret just derived, so it cannot run earlier.
    Q8Z_GUARD(q8z_prf_key_expansion(conn));
    // Only a server keeps sessions in the cache, and only at this point is there a master secret
    // worth storing.
    if (conn->mode == Q8Z_SERVER && q8z_allowed_to_cache_connection(conn)) {
        Q8Z_GUARD(q8z_store_to_cache(conn));
    }
    q8z_key_log_tls12_secret(conn);
    return 0;
}

namespace {

// The method's ClientKeyExchange step (writing or reading) into an empty shared key, then the keys.
int client_key_exchange(q8z_connection *conn, bool sending) {
    Q8Z_ENSURE_REF(conn);
    const q8z_kex *kex = negotiated_kex(conn);
    // Starts empty and stays owned here until q8z_calculate_keys takes over wiping it. A method
    // either allocates it or points it at memory in the connection.
    q8z_blob shared_key{};
    const int rc = sending ? q8z_kex_client_key_send(kex, conn, &shared_key)
                           : q8z_kex_client_key_recv(kex, conn, &shared_key);
    if (rc < 0) {
        const int error = q8z_errno;
        const char *site = q8z_debug_str_get();
        // A secret that is not allocated is left as it is. For RSA that is the premaster in the
        // connection, which a decryption finishing after this call still relies on.
        if (shared_key.allocated > 0) {
            q8z_blob_zeroize_free(&shared_key);
        }
        q8z_error_set_without_trace(error, site);
        return -1;
    }
    return q8z_calculate_keys(conn, &shared_key);
}

}  // namespace

int q8z_client_key_send(q8z_connection *conn) { return client_key_exchange(conn, true); }

int q8z_client_key_recv(q8z_connection *conn) { return client_key_exchange(conn, false); }

int q8z_dhe_client_key_send(q8z_connection *conn, q8z_blob *shared_key) {
    Q8Z_ENSURE_REF(conn);
    const int rc = q8z_dh_compute_shared_secret_as_client(&conn->server_dh_params, &conn->handshake.io, shared_key);
    // The parameters are freed on success and failure alike, because an ephemeral key serves one
    // exchange. The result is kept in rc first.
    q8z_dh_params_free(&conn->server_dh_params);
    return rc;
}

// The private key used here is the one made by q8z_dhe_server_key_send, so the parameters must
// survive between the two messages.
int q8z_dhe_client_key_recv(q8z_connection *conn, q8z_blob *shared_key) {
    Q8Z_ENSURE_REF(conn);
    const int rc = q8z_dh_compute_shared_secret_as_server(&conn->server_dh_params, &conn->handshake.io, shared_key);
    q8z_dh_params_free(&conn->server_dh_params);
    return rc;
}

int q8z_ecdhe_client_key_send(q8z_connection *conn, q8z_blob *shared_key) {
    Q8Z_ENSURE_REF(conn);
    const int rc =
        q8z_ecc_evp_compute_shared_secret_as_client(&conn->server_ecc_evp_params, &conn->handshake.io, shared_key);
    // Drops the ephemeral keys on both paths. The secret itself is in shared_key, which the caller
    // owns.
    q8z_ecc_evp_params_free(&conn->server_ecc_evp_params);
    return rc;
}

int q8z_ecdhe_client_key_recv(q8z_connection *conn, q8z_blob *shared_key) {
    Q8Z_ENSURE_REF(conn);
    const int rc =
        q8z_ecc_evp_compute_shared_secret_as_server(&conn->server_ecc_evp_params, &conn->handshake.io, shared_key);
    q8z_ecc_evp_params_free(&conn->server_ecc_evp_params);
    return rc;
}

int q8z_kem_client_key_send(q8z_connection *conn, q8z_blob *shared_key) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(shared_key);
    // The secret is written into kem_params and not through shared_key, so the caller has to pass
    // that very blob. The hybrid step does so; any other blob would silently stay empty.
    Q8Z_ENSURE(shared_key == &conn->kem_params.shared_secret, Q8Z_ERR_SAFETY);
    return q8z_kem_send_ciphertext(&conn->handshake.io, &conn->kem_params);
}

int q8z_kem_client_key_recv(q8z_connection *conn, q8z_blob *shared_key) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(shared_key);
    // Same rule as on the sending side: decapsulation leaves its secret in kem_params.
    Q8Z_ENSURE(shared_key == &conn->kem_params.shared_secret, Q8Z_ERR_SAFETY);
    return q8z_kem_recv_ciphertext(&conn->handshake.io, &conn->kem_params);
}

namespace {

using blob_step = int (*)(q8z_connection *, q8z_blob *);

// Serves both directions: the two operations do the work, and writing only selects which cursor
// marks the span. On success combined holds a newly allocated secret that the caller must wipe and
// free.
int hybrid_client_action(q8z_connection *conn, q8z_blob *combined, blob_step ecdhe_op, blob_step kem_op,
                         bool writing) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(combined);
    Q8Z_ENSURE(ecdhe_op != nullptr && kem_op != nullptr, Q8Z_ERR_NULL);
    q8z_stuffer *io = &conn->handshake.io;
    Q8Z_ENSURE_REF(io->blob.data);
    // Kept as an offset because the buffer may move while the two halves are written.
    const uint32_t start = writing ? io->write_cursor : io->read_cursor;
    q8z_blob ecdhe_secret{};
    int rc = ecdhe_op(conn, &ecdhe_secret);
    if (rc == 0) {
        // Runs only if ECDHE succeeded, so the ECDHE part is first in the message.
        rc = kem_op(conn, &conn->kem_params.shared_secret);
    }
    const uint32_t end = writing ? io->write_cursor : io->read_cursor;
    if (rc == 0 && end < start) {
        q8z_error_raise(Q8Z_ERR_SAFETY, Q8Z_SITE);
        rc = -1;
    }
    if (rc == 0) {
        // The ClientKeyExchange body, the hybrid master secret's extra seed.
        rc = q8z_blob_init(&conn->client_key_exchange_message, io->blob.data + start, end - start);
    }
    if (rc == 0) {
        // The two secrets are joined with ECDHE first, in the same order on both sides. Secrets of
        // 32 bytes each give 64, with the KEM part starting at offset 32.
        rc = q8z_alloc(combined, ecdhe_secret.size + conn->kem_params.shared_secret.size);
    }
    if (rc == 0) {
        std::memcpy(combined->data, ecdhe_secret.data, ecdhe_secret.size);
        std::memcpy(combined->data + ecdhe_secret.size, conn->kem_params.shared_secret.data,
                    conn->kem_params.shared_secret.size);
    }
    // Saved before the cleanup, which could otherwise hide which step failed.
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    // The separate ECDHE secret is destroyed on failure too; after the copy only the combined one
    // is needed.
    q8z_blob_zeroize_free(&ecdhe_secret);
    if (rc == 0) {
        rc = q8z_kem_free(&conn->kem_params);
    }
    if (rc < 0) {
        q8z_error_set_without_trace(error, site);
    }
    return rc;
}

}  // namespace

int q8z_hybrid_client_key_send(q8z_connection *conn, q8z_blob *combined_shared_key) {
    return hybrid_client_action(conn, combined_shared_key, q8z_ecdhe_client_key_send, q8z_kem_client_key_send, true);
}

int q8z_hybrid_client_key_recv(q8z_connection *conn, q8z_blob *combined_shared_key) {
    return hybrid_client_action(conn, combined_shared_key, q8z_ecdhe_client_key_recv, q8z_kem_client_key_recv, false);
}

// The client chooses the whole premaster and encrypts it to the certificate's key. The shared key
// is a view of the connection's own buffer, so later code wipes it but does not free it.
int q8z_rsa_client_key_send(q8z_connection *conn, q8z_blob *shared_key) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(shared_key);
    uint8_t *premaster = conn->secrets.tls12.rsa_premaster_secret;
    Q8Z_GUARD(q8z_blob_init(shared_key, premaster, Q8Z_TLS_SECRET_LEN));
    if (q8z_result_is_error(q8z_get_private_random_data(shared_key))) {
        return -1;
    }
    // Must follow the random fill, which covers the whole buffer. The first two bytes become the
    // version from the ClientHello, and the server compares them to notice a changed hello.
    announced_version(conn, premaster);
    uint32_t size = 0;
    if (q8z_result_is_error(q8z_pkey_size(&conn->server_public_key, &size))) {
        return -1;
    }
    Q8Z_ENSURE(size <= UINT16_MAX, Q8Z_ERR_SIZE_MISMATCH);
    q8z_stuffer *out = &conn->handshake.io;
    // SSLv3 sends the ciphertext bare; TLS puts a two-byte length in front of it.
    if (conn->actual_protocol_version > Q8Z_SSLv3) {
        Q8Z_GUARD(q8z_stuffer_write_uint16(out, static_cast<uint16_t>(size)));
    }
    // Reserves room in the message, so that the encryption writes straight into it. The size is
    // that of the RSA key and not of the premaster.
    uint8_t *encrypted = static_cast<uint8_t *>(q8z_stuffer_raw_write(out, size));
    Q8Z_ENSURE_REF(encrypted);
    q8z_blob encrypted_blob{};
    Q8Z_GUARD(q8z_blob_init(&encrypted_blob, encrypted, size));
    Q8Z_GUARD(q8z_pkey_encrypt(&conn->server_public_key, shared_key, &encrypted_blob));
    // Nothing after this step needs the server's key.
    return q8z_pkey_free(&conn->server_public_key);
}

// Finishes the decryption, whether it ran at once or asynchronously. A bad ciphertext is not
// reported here: the result is still 0 and the failure is only recorded in handshake.rsa_failed.
int q8z_rsa_client_key_recv_complete(q8z_connection *conn, bool rsa_failed, q8z_blob *decrypted) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(decrypted);
    uint8_t *premaster = conn->secrets.tls12.rsa_premaster_secret;
    // A decryption of another size (an asynchronous key may report anything) is a failed one:
    // the random premaster set aside before the operation stays, and the handshake fails at
    // the client's Finished like every other failure, not here.
    const bool size_ok = decrypted->size == Q8Z_TLS_SECRET_LEN && decrypted->data != nullptr;
    // If the decryption wrote straight into the premaster, source and target are the same buffer
    // and there is nothing to copy.
    if (size_ok && decrypted->data != premaster) {
        std::memcpy(premaster, decrypted->data, Q8Z_TLS_SECRET_LEN);
    }
    rsa_failed = rsa_failed || !size_ok;
    uint8_t expected[2];
    announced_version(conn, expected);
    const bool version_ok = q8z_constant_time_equals(premaster, expected, 2);
    // A wrong version counts like a failed decryption. Both conditions are joined with | and not
    // ||, so there is no short circuit that depends on the first.
    conn->handshake.rsa_failed = rsa_failed | !version_ok;
    return 0;
}

int q8z_rsa_client_key_recv(q8z_connection *conn, q8z_blob *shared_key) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(shared_key);
    uint8_t *premaster = conn->secrets.tls12.rsa_premaster_secret;
    // Set before the guard on purpose: a repeated call returns early below, and its caller still
    // needs shared_key to point at the finished premaster.
    Q8Z_GUARD(q8z_blob_init(shared_key, premaster, Q8Z_TLS_SECRET_LEN));
    const int guard = q8z_async_pkey_guard(conn);
    Q8Z_GUARD(guard);
    // The completion has already filled the premaster, and the message must not be read a second
    // time.
    if (guard == 1) {
        return 0;
    }
    q8z_stuffer *in = &conn->handshake.io;
    // For SSLv3 the ciphertext is all that remains of the message. Later versions replace this
    // with the length they declare.
    uint32_t length = q8z_stuffer_data_available(in);
    if (conn->actual_protocol_version > Q8Z_SSLv3) {
        uint16_t declared = 0;
        Q8Z_GUARD(q8z_stuffer_read_uint16(in, &declared));
        length = declared;
    }
    // The declared length comes from the peer and may be larger than what was received.
    Q8Z_ENSURE(length <= q8z_stuffer_data_available(in), Q8Z_ERR_BAD_MESSAGE);
    uint8_t *encrypted_bytes = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, length));
    Q8Z_ENSURE_REF(encrypted_bytes);
    Q8Z_ENSURE(length > 0, Q8Z_ERR_SAFETY);
    q8z_blob encrypted{};
    Q8Z_GUARD(q8z_blob_init(&encrypted, encrypted_bytes, length));
    // The fallback premaster: a failed decryption goes on with random bytes.
    if (q8z_result_is_error(q8z_get_private_random_data(shared_key))) {
        return -1;
    }
    // The fallback gets the expected version too, so it has the shape of a genuine premaster.
    // Whether the decryption failed is then told by the flag and not by these bytes.
    announced_version(conn, premaster);
    // Decrypts into shared_key, and so over the fallback in the connection's premaster, and hands
    // the outcome to the completion above.
    return q8z_async_pkey_decrypt(conn, &encrypted, shared_key, q8z_rsa_client_key_recv_complete);
}

}  // extern "C"
