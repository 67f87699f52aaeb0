// The TLS 1.3 secrets of a handshake: after each handshake message the state machine calls
// q8z_tls13_handle_secrets, which, by role, message and early-data state, runs the key schedule's
// next steps, installs record keys for one direction, switches that direction to the secure
// parameters and reports each traffic secret to the key log (and to the QUIC secret callback).
#include <cstring>

#include <openssl/crypto.h>

#include "internal/macros.h"
#include "q8z/mem.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/extensions/q8z_key_share.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_config.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_key_log.h"
#include "tls/q8z_security_policies.h"
#include "tls/q8z_tls13_secrets.h"

namespace {

// A key record over the connection's rolling secrets, freed on every path of the step.
struct Keys {
    q8z_tls13_keys keys{};
    // Set only once the key record has been built, so that the destructor does not free one that
    // never was.
    bool ready = false;
    ~Keys() {
        if (ready) {
            q8z_tls13_keys_free(&keys);
        }
    }
    int init(q8z_connection *conn) {
        Q8Z_GUARD(q8z_tls13_keys_from_conn(&keys, conn));
        ready = true;
        return 0;
    }
};

// Secret bytes on the stack, wiped when the step ends.
struct SecretBuffer {
    uint8_t bytes[Q8Z_TLS13_SECRET_MAX_LEN] = {};
    // OPENSSL_cleanse, because a plain memset on an object about to die may be optimised away.
    ~SecretBuffer() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

// Called before the keys of the same secret are installed, so a callback that refuses the secret
// stops the step with the new keys not yet in use.
int report_secret(q8z_connection *conn, const q8z_blob *secret, q8z_secret_type type) {
    if (conn->secret_cb != nullptr && conn->config->quic_enabled) {
        if (conn->secret_cb(conn->secret_cb_context, conn, type, secret->data, static_cast<uint8_t>(secret->size)) <
            0) {
            // The callback's own error stands; one that left none still fails the step.
            if (q8z_errno == Q8Z_ERR_OK) {
                q8z_error_raise(Q8Z_ERR_CANCELLED, Q8Z_SITE);
            }
            return -1;
        }
    }
    // The key log is best effort.
    q8z_key_log_tls13_secret(conn, secret, type);
    return 0;
}

// Key and IV from a traffic secret; the key goes into the session key for sending or receiving.
int install_traffic_keys(q8z_connection *conn, q8z_tls13_keys *keys, const q8z_blob *secret, q8z_mode direction,
                         bool init_key) {
    // The cipher suite must be set before any traffic key is installed. For a client's early data,
    // q8z_tls13_handle_early_secret sets it.
    const q8z_cipher *cipher = conn->secure.cipher_suite->record_alg->cipher;
    // direction names the sender, not the local role: client_key covers client-to-server records
    // on both peers.
    q8z_session_key *session_key = direction == Q8Z_CLIENT ? &conn->secure.client_key : &conn->secure.server_key;
    uint8_t *implicit_iv = direction == Q8Z_CLIENT ? conn->secure.client_implicit_iv : conn->secure.server_implicit_iv;
    SecretBuffer key_bytes;
    Q8Z_ENSURE(cipher->key_material_size <= sizeof(key_bytes.bytes), Q8Z_ERR_SAFETY);
    q8z_blob key{};
    q8z_blob iv{};
    Q8Z_GUARD(q8z_blob_init(&key, key_bytes.bytes, cipher->key_material_size));
    Q8Z_GUARD(q8z_blob_init(&iv, implicit_iv, Q8Z_TLS13_FIXED_IV_LEN));
    Q8Z_GUARD(q8z_tls13_derive_traffic_keys(keys, secret, &key, &iv));
    // True for early and handshake keys. Application keys pass false, as they go into a session
    // key that the handshake step has already initialised.
    if (init_key) {
        Q8Z_GUARD(cipher->init(session_key));
    }
    // Our own direction encrypts and the peer's decrypts: on a server, Q8Z_SERVER sets an
    // encryption key and Q8Z_CLIENT a decryption key.
    if (direction == conn->mode) {
        Q8Z_GUARD(cipher->set_encryption_key(session_key, &key));
    } else {
        Q8Z_GUARD(cipher->set_decryption_key(session_key, &key));
    }
    // TLS 1.3 counts records from zero again under each new key, and the record nonce is built
    // from that count.
    return q8z_zero_sequence_number(conn, direction);
}

}  // namespace

extern "C" {

// A KEM group set on the server's side is what makes q8z_tls13_compute_shared_secret take the
// hybrid path. A null connection gives false.
bool q8z_tls13_pq_hybrid_supported(q8z_connection *conn) {
    return conn != nullptr && conn->server_kem_group_params.kem_group != nullptr;
}

int q8z_tls13_compute_ecc_shared_secret(q8z_connection *conn, q8z_blob *shared_secret) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(shared_secret);
    const q8z_ecc_named_curve *curve = conn->server_ecc_evp_params.negotiated_curve;
    Q8Z_ENSURE_REF(curve);
    // The client can hold shares for several curves, so the entry that matches the server's curve
    // has to be found. A negative index is refused before it reaches the array.
    const int index = q8z_key_share_curve_index(conn, curve->iana_id);
    Q8Z_ENSURE(index >= 0, Q8Z_ERR_BAD_KEY_SHARE);
    q8z_ecc_evp_params *client = &conn->client_ecc_evp_params[index];
    // Our own parameters, which hold the private key, go first and the peer's second.
    if (conn->mode == Q8Z_CLIENT) {
        return q8z_ecc_evp_compute_shared_secret_from_params(client, &conn->server_ecc_evp_params, shared_secret);
    }
    return q8z_ecc_evp_compute_shared_secret_from_params(&conn->server_ecc_evp_params, client, shared_secret);
}

int q8z_tls13_compute_pq_hybrid_shared_secret(q8z_connection *conn, q8z_blob *shared_secret) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(shared_secret);
    // A hybrid exchange keeps its curve share inside the KEM group state, so the plain ECDHE
    // parameters must be empty here.
    Q8Z_ENSURE(conn->server_ecc_evp_params.negotiated_curve == nullptr && conn->server_ecc_evp_params.evp_pkey == nullptr,
               Q8Z_ERR_SAFETY);
    q8z_kem_group_state *server = &conn->server_kem_group_params;
    q8z_kem_group_state *client = conn->chosen_client_kem_group_params;
    Q8Z_ENSURE_REF(client);
    Q8Z_ENSURE_REF(server->kem_group);
    // On both peers the KEM secret must already be in the client's group state; this function only
    // checks and combines it.
    const q8z_blob *kem_secret = &client->kem_keys.shared_secret;
    Q8Z_ENSURE_REF(kem_secret->data);
    Q8Z_ENSURE(kem_secret->size == server->kem_group->kem->shared_secret_length, Q8Z_ERR_SAFETY);

    q8z_blob ecdhe_secret{};
    int rc = conn->mode == Q8Z_CLIENT
                 ? q8z_ecc_evp_compute_shared_secret_from_params(&client->ecc_params, &server->ecc_params, &ecdhe_secret)
                 : q8z_ecc_evp_compute_shared_secret_from_params(&server->ecc_params, &client->ecc_params, &ecdhe_secret);
    if (rc == 0) {
        rc = q8z_alloc(shared_secret, ecdhe_secret.size + kem_secret->size);
    }
    if (rc == 0) {
        // The order is fixed, ECDHE first and KEM second, and both peers must use the same one.
        // Two 32-byte secrets give 64 bytes, with the KEM part at offset 32.
        std::memcpy(shared_secret->data, ecdhe_secret.data, ecdhe_secret.size);
        std::memcpy(shared_secret->data + ecdhe_secret.size, kem_secret->data, kem_secret->size);
    }
    if (ecdhe_secret.data != nullptr) {
        OPENSSL_cleanse(ecdhe_secret.data, ecdhe_secret.size);
        q8z_free(&ecdhe_secret);
    }
    return rc;
}

int q8z_tls13_compute_shared_secret(q8z_connection *conn, q8z_blob *shared_secret) {
    Q8Z_ENSURE_REF(conn);
    if (q8z_tls13_pq_hybrid_supported(conn)) {
        Q8Z_GUARD(q8z_tls13_compute_pq_hybrid_shared_secret(conn, shared_secret));
    } else {
        Q8Z_GUARD(q8z_tls13_compute_ecc_shared_secret(conn, shared_secret));
    }
    // The shares have done their work: every private key and KEM secret goes now.
    Q8Z_GUARD(q8z_ecc_evp_params_free(&conn->server_ecc_evp_params));
    for (q8z_ecc_evp_params &params : conn->client_ecc_evp_params) {
        Q8Z_GUARD(q8z_ecc_evp_params_free(&params));
    }
    Q8Z_GUARD(q8z_kem_group_free(&conn->server_kem_group_params));
    for (q8z_kem_group_state &state : conn->client_kem_group_params) {
        Q8Z_GUARD(q8z_kem_group_free(&state));
    }
    // The PSK secrets go too, so the early secret has to be derived from them before this function
    // runs.
    return q8z_psk_parameters_wipe_secrets(&conn->psk_params);
}

int q8z_tls13_handle_early_secret(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    const q8z_psk *psk = conn->psk_params.chosen_psk;
    // The client sends early data before the server has chosen a PSK, and TLS 1.3 ties early data
    // to the first one offered, so that one is used.
    if (conn->mode == Q8Z_CLIENT && conn->early_data_state == Q8Z_EARLY_DATA_REQUESTED) {
        q8z_psk *first = nullptr;
        Q8Z_ENSURE(conn->psk_params.psk_list.len > 0, Q8Z_ERR_NULL);
        Q8Z_GUARD(q8z_array_get(&conn->psk_params.psk_list, 0, reinterpret_cast<void **>(&first)));
        Q8Z_ENSURE_REF(first);
        Q8Z_ENSURE_REF(first->early_data_config.cipher_suite);
        // No suite has been negotiated yet, so the one bound to the PSK's early data stands in;
        // install_traffic_keys reads it in the next step.
        conn->secure.cipher_suite = const_cast<q8z_cipher_suite *>(first->early_data_config.cipher_suite);
        psk = first;
    }
    Keys keys;
    Q8Z_GUARD(keys.init(conn));
    return q8z_tls13_derive_early_secret(&keys.keys, psk);
}

int q8z_tls13_handle_early_traffic_secret(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Keys keys;
    Q8Z_GUARD(keys.init(conn));
    q8z_hash_state *transcript = nullptr;
    Q8Z_GUARD(q8z_handshake_get_hash_state_ptr(conn, keys.keys.hash_algorithm, &transcript));
    SecretBuffer secret_bytes;
    q8z_blob secret{};
    Q8Z_GUARD(q8z_blob_init(&secret, secret_bytes.bytes, keys.keys.size));
    Q8Z_GUARD(q8z_tls13_derive_early_traffic_secret(&keys.keys, transcript, &secret));
    Q8Z_GUARD(report_secret(conn, &secret, Q8Z_CLIENT_EARLY_TRAFFIC_SECRET));
    // The early traffic key is the client's sending key and the server's receiving key.
    Q8Z_GUARD(install_traffic_keys(conn, &keys.keys, &secret, Q8Z_CLIENT, true));
    // Switched last, so that a failure above leaves the client direction on its former parameters.
    // The server direction is not touched.
    conn->client = &conn->secure;
    return 0;
}

int q8z_tls13_handle_handshake_master_secret(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    const q8z_ecc_preferences *ecc = nullptr;
    Q8Z_GUARD(q8z_connection_get_ecc_preferences(conn, &ecc));
    Q8Z_ENSURE_REF(ecc);
    Keys keys;
    Q8Z_GUARD(keys.init(conn));
    q8z_blob shared_secret{};
    int rc = q8z_tls13_compute_shared_secret(conn, &shared_secret);
    if (rc == 0) {
        rc = q8z_tls13_extract_handshake_secret(&keys.keys, &shared_secret);
    }
    // Saved because freeing the secret may overwrite the error.
    const int error = q8z_errno;
    if (shared_secret.data != nullptr) {
        OPENSSL_cleanse(shared_secret.data, shared_secret.size);
        q8z_free(&shared_secret);
    }
    if (rc < 0) {
        q8z_errno = error;
    }
    return rc;
}

int q8z_tls13_handle_handshake_traffic_secret(q8z_connection *conn, q8z_mode mode) {
    Q8Z_ENSURE_REF(conn);
    Keys keys;
    Q8Z_GUARD(keys.init(conn));
    uint8_t *finished_key = nullptr;
    q8z_secret_type type;
    if (mode == Q8Z_CLIENT) {
        finished_key = conn->handshake.client_finished;
        type = Q8Z_CLIENT_HANDSHAKE_TRAFFIC_SECRET;
        conn->client = &conn->secure;
        // Whatever key the client direction held (the early traffic key) is done with.
        Q8Z_GUARD(conn->secure.cipher_suite->record_alg->cipher->destroy_key(&conn->secure.client_key));
    } else {
        finished_key = conn->handshake.server_finished;
        type = Q8Z_SERVER_HANDSHAKE_TRAFFIC_SECRET;
        conn->server = &conn->secure;
    }
    SecretBuffer secret_bytes;
    q8z_blob secret{};
    Q8Z_GUARD(q8z_blob_init(&secret, secret_bytes.bytes, keys.keys.size));
    // Uses the transcript kept at ServerHello, not the running one. With early data the client's
    // secret is derived only after later messages, when the running hash has moved on.
    Q8Z_GUARD(q8z_tls13_derive_handshake_traffic_secret(&keys.keys, &conn->handshake.server_hello_copy, &secret,
                                                        mode == Q8Z_CLIENT ? 1 : 0));
    Q8Z_GUARD(report_secret(conn, &secret, type));
    Q8Z_GUARD(install_traffic_keys(conn, &keys.keys, &secret, mode, true));
    q8z_blob finished{};
    Q8Z_GUARD(q8z_blob_init(&finished, finished_key, keys.keys.size));
    // The Finished key comes from the same traffic secret, so it is derived before the stack
    // buffer is wiped. It later serves that side's Finished message.
    return q8z_tls13_derive_finished_key(&keys.keys, &secret, &finished);
}

// Moves the key schedule past the handshake secret, so both handshake traffic secrets must have
// been derived before this is called.
int q8z_tls13_handle_master_secret(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Keys keys;
    Q8Z_GUARD(keys.init(conn));
    return q8z_tls13_extract_master_secret(&keys.keys);
}

int q8z_tls13_handle_application_secret(q8z_connection *conn, q8z_mode mode) {
    Q8Z_ENSURE_REF(conn);
    Keys keys;
    Q8Z_GUARD(keys.init(conn));
    // Kept on the connection rather than in a wiped buffer, since a TLS 1.3 key update derives the
    // next secret from the current one.
    uint8_t *store = mode == Q8Z_CLIENT ? conn->secrets.tls13.client_app_secret : conn->secrets.tls13.server_app_secret;
    q8z_blob secret{};
    Q8Z_GUARD(q8z_blob_init(&secret, store, keys.keys.size));
    // Uses the transcript kept at the server's Finished. The client's secret is derived after
    // further messages, which must not enter into it.
    Q8Z_GUARD(q8z_tls13_derive_application_secret(&keys.keys, &conn->handshake.server_finished_copy, &secret,
                                                  mode == Q8Z_CLIENT ? 1 : 0));
    Q8Z_GUARD(report_secret(conn, &secret,
                            mode == Q8Z_CLIENT ? Q8Z_CLIENT_APPLICATION_TRAFFIC_SECRET
                                               : Q8Z_SERVER_APPLICATION_TRAFFIC_SECRET));
    return install_traffic_keys(conn, &keys.keys, &secret, mode, false);
}

// This one takes the running transcript, which must include the client's Finished. Both roles
// therefore call it last, at CLIENT_FINISHED; q8z_generate_session_secret later builds ticket
// secrets from the result.
int q8z_tls13_handle_resumption_master_secret(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Keys keys;
    Q8Z_GUARD(keys.init(conn));
    q8z_hash_state *transcript = nullptr;
    Q8Z_GUARD(q8z_handshake_get_hash_state_ptr(conn, keys.keys.hash_algorithm, &transcript));
    q8z_blob secret{};
    Q8Z_GUARD(q8z_blob_init(&secret, conn->secrets.tls13.resumption_master_secret, keys.keys.size));
    return q8z_tls13_derive_resumption_master_secret(&keys.keys, transcript, &secret);
}

int q8z_tls13_client_handle_secrets(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_message_id message = CLIENT_HELLO;
    Q8Z_GUARD(q8z_conn_get_current_message_type(conn, &message));
    switch (message) {
        case CLIENT_HELLO:
            if (conn->early_data_state == Q8Z_EARLY_DATA_REQUESTED) {
                Q8Z_GUARD(q8z_tls13_handle_early_secret(conn));
                Q8Z_GUARD(q8z_tls13_handle_early_traffic_secret(conn));
            }
            return 0;
        case SERVER_HELLO:
            // The order matters: the early secret feeds the handshake secret, and computing the
            // shared secret wipes the PSK secrets that the early secret needs.
            Q8Z_GUARD(q8z_tls13_handle_early_secret(conn));
            Q8Z_GUARD(q8z_tls13_handle_handshake_master_secret(conn));
            Q8Z_GUARD(q8z_tls13_handle_handshake_traffic_secret(conn, Q8Z_SERVER));
            // If early data was requested, the client's handshake key waits until the outcome is
            // known: ENCRYPTED_EXTENSIONS installs it after a rejection, END_OF_EARLY_DATA after
            // early data was accepted.
            if (conn->early_data_state == Q8Z_EARLY_DATA_NOT_REQUESTED) {
                Q8Z_GUARD(q8z_tls13_handle_handshake_traffic_secret(conn, Q8Z_CLIENT));
            }
            return 0;
        case ENCRYPTED_EXTENSIONS:
            if (conn->early_data_state == Q8Z_EARLY_DATA_REJECTED) {
                Q8Z_GUARD(q8z_tls13_handle_handshake_traffic_secret(conn, Q8Z_CLIENT));
            }
            return 0;
        case END_OF_EARLY_DATA:
            // EndOfEarlyData itself is protected by the early traffic key, so the change comes
            // only after it.
            return q8z_tls13_handle_handshake_traffic_secret(conn, Q8Z_CLIENT);
        case CLIENT_FINISHED:
            // The client's Finished still goes out under its handshake key, so the application
            // keys of both directions wait until here.
            Q8Z_GUARD(q8z_tls13_handle_master_secret(conn));
            Q8Z_GUARD(q8z_tls13_handle_application_secret(conn, Q8Z_SERVER));
            Q8Z_GUARD(q8z_tls13_handle_application_secret(conn, Q8Z_CLIENT));
            return q8z_tls13_handle_resumption_master_secret(conn);
        case HELLO_RETRY_MSG:
            // The second ClientHello goes out in the clear.
            conn->client = &conn->initial;
            return 0;
        default:
            return 0;
    }
}

int q8z_tls13_server_handle_secrets(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_message_id message = CLIENT_HELLO;
    Q8Z_GUARD(q8z_conn_get_current_message_type(conn, &message));
    const bool early_data_accepted = conn->early_data_state == Q8Z_EARLY_DATA_ACCEPTED;
    switch (message) {
        case CLIENT_HELLO:
            Q8Z_GUARD(q8z_tls13_handle_early_secret(conn));
            if (early_data_accepted) {
                Q8Z_GUARD(q8z_tls13_handle_early_traffic_secret(conn));
            }
            return 0;
        case SERVER_HELLO:
            Q8Z_GUARD(q8z_tls13_handle_handshake_master_secret(conn));
            Q8Z_GUARD(q8z_tls13_handle_handshake_traffic_secret(conn, Q8Z_SERVER));
            // While accepted early data is still arriving, the server must go on reading with the
            // early traffic key.
            if (!early_data_accepted) {
                Q8Z_GUARD(q8z_tls13_handle_handshake_traffic_secret(conn, Q8Z_CLIENT));
            }
            return 0;
        case SERVER_FINISHED:
            if (early_data_accepted) {
                // Postponed to END_OF_EARLY_DATA: the client's handshake secret comes first.
                return 0;
            }
            // A server may send application data right after its Finished, so its own key changes
            // now. The client direction keeps the handshake key until the client's Finished has
            // been read.
            Q8Z_GUARD(q8z_tls13_handle_master_secret(conn));
            return q8z_tls13_handle_application_secret(conn, Q8Z_SERVER);
        case END_OF_EARLY_DATA:
            // Catches up on what SERVER_HELLO and SERVER_FINISHED left out. The client's handshake
            // secret must come before the master secret replaces the one it is derived from.
            Q8Z_GUARD(q8z_tls13_handle_handshake_traffic_secret(conn, Q8Z_CLIENT));
            Q8Z_GUARD(q8z_tls13_handle_master_secret(conn));
            return q8z_tls13_handle_application_secret(conn, Q8Z_SERVER);
        case CLIENT_FINISHED:
            Q8Z_GUARD(q8z_tls13_handle_application_secret(conn, Q8Z_CLIENT));
            return q8z_tls13_handle_resumption_master_secret(conn);
        case HELLO_RETRY_MSG:
            conn->client = &conn->initial;
            return 0;
        default:
            return 0;
    }
}

// Must run while the handshake's current message is still the one just processed, because the role
// handlers choose their steps by it. Up to TLS 1.2 it does nothing and succeeds.
int q8z_tls13_handle_secrets(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    if (conn->actual_protocol_version <= Q8Z_TLS12) {
        return 0;
    }
    return conn->mode == Q8Z_CLIENT ? q8z_tls13_client_handle_secrets(conn) : q8z_tls13_server_handle_secrets(conn);
}

}  // extern "C"
