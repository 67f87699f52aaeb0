// Key exchange methods: the five rows, whether a method can run on a connection, and what it
// records on the connection once its suite is chosen.
#include "tls/q8z_kex.h"
#include "tls/q8z_key_exchange.h"

#include "internal/macros.h"
#include "pq-crypto/q8z_pq.h"
#include "tls/q8z_auth_selection.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_prf.h"

namespace {

// In all these checks the answer goes to *is_supported and the return value reports only errors,
// so a connection without a compatible RSA certificate yields 0 with false.
int check_rsa_key(const q8z_cipher_suite *cipher_suite, q8z_connection *conn, bool *is_supported) {
    Q8Z_ENSURE_REF(cipher_suite);
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(is_supported);
    *is_supported = q8z_get_compatible_cert_chain_and_key(conn, Q8Z_PKEY_TYPE_RSA) != nullptr;
    return 0;
}

int check_dhe(const q8z_cipher_suite *cipher_suite, q8z_connection *conn, bool *is_supported) {
    Q8Z_ENSURE_REF(cipher_suite);
    Q8Z_ENSURE_REF(conn);
    // A missing config is an error, whereas a config without DH parameters is just a "no" for this
    // method.
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_ENSURE_REF(is_supported);
    *is_supported = conn->config->dhparams != nullptr;
    return 0;
}

// The curve must have been negotiated before this runs; until then every suite that needs ECDHE is
// reported as unsupported.
int check_ecdhe(const q8z_cipher_suite *cipher_suite, q8z_connection *conn, bool *is_supported) {
    Q8Z_ENSURE_REF(cipher_suite);
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(is_supported);
    *is_supported = conn->server_ecc_evp_params.negotiated_curve != nullptr;
    return 0;
}

// The KEM this connection would use with the suite: the server's order, filtered by the client's
// KEM list when it sent one.
int choose_kem(const q8z_cipher_suite *cipher_suite, q8z_connection *conn, const q8z_kem_preferences *preferences,
               const q8z_kem_params **chosen) {
    // A null data pointer is taken to mean that the client sent no KEM list. A list that was sent
    // but shares no KEM with the server makes the choice fail; it does not fall back to the
    // server's order alone.
    if (conn->client_pq_kem_extension.data != nullptr) {
        return q8z_choose_kem_with_peer_pref_list(cipher_suite->iana_value, &conn->client_pq_kem_extension,
                                                  preferences->kems, preferences->kem_count, chosen);
    }
    return q8z_choose_kem_without_peer_pref_list(cipher_suite->iana_value, preferences->kems,
                                                 preferences->kem_count, chosen);
}

int check_kem(const q8z_cipher_suite *cipher_suite, q8z_connection *conn, bool *is_supported) {
    Q8Z_ENSURE_REF(cipher_suite);
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(is_supported);
    *is_supported = false;
    const q8z_kem_preferences *preferences = nullptr;
    Q8Z_GUARD(q8z_connection_get_kem_preferences(conn, &preferences));
    Q8Z_ENSURE_REF(preferences);
    // KEM support that is switched off and a policy without TLS 1.2 KEMs are both normal
    // situations. They leave the answer at false, which was set beforehand so that each early
    // return reports it.
    if (!q8z_pq_is_enabled() || preferences->kem_count == 0) {
        return 0;
    }
    const q8z_iana_to_kem *mapping = nullptr;
    // The lookup fails for any suite outside the KEM mapping. Here that failure becomes a plain
    // "no" rather than an error, so the search for a suite can go on.
    if (q8z_cipher_suite_to_kem(cipher_suite->iana_value, &mapping) < 0) {
        return 0; // no KEM for this suite
    }
    Q8Z_ENSURE_REF(mapping);
    if (mapping->kem_count == 0) {
        return 0;
    }
    // The chosen KEM is only a probe and is not stored. configure_kem repeats the choice once the
    // suite is settled, so checking several suites leaves no trace on the connection.
    const q8z_kem_params *chosen = nullptr;
    *is_supported = choose_kem(cipher_suite, conn, preferences, &chosen) == 0 && chosen != nullptr;
    return 0;
}

int check_hybrid_ecdhe_kem(const q8z_cipher_suite *cipher_suite, q8z_connection *conn, bool *is_supported) {
    Q8Z_ENSURE_REF(is_supported);
    bool ecdhe = false;
    bool kem = false;
    // Both checks run even when the first answers false, so an error in the KEM check is reported
    // in either case. They also do the null checks on the suite and the connection.
    Q8Z_GUARD(check_ecdhe(cipher_suite, conn, &ecdhe));
    Q8Z_GUARD(check_kem(cipher_suite, conn, &kem));
    *is_supported = ecdhe && kem;
    return 0;
}

// RSA, DHE and ECDHE have nothing to record at this point. Their rows carry this function rather
// than null because q8z_configure_kex rejects an empty slot.
int no_op_configure(const q8z_cipher_suite * /*cipher_suite*/, q8z_connection * /*conn*/) { return 0; }

int configure_kem(const q8z_cipher_suite *cipher_suite, q8z_connection *conn) {
    Q8Z_ENSURE_REF(cipher_suite);
    Q8Z_ENSURE_REF(conn);
    // Unlike in check_kem, disabled KEM support is an error here: the suite has already been
    // chosen and cannot be carried out without it.
    Q8Z_ENSURE(q8z_pq_is_enabled(), Q8Z_ERR_PQ_DISABLED);
    const q8z_kem_preferences *preferences = nullptr;
    Q8Z_GUARD(q8z_connection_get_kem_preferences(conn, &preferences));
    Q8Z_ENSURE_REF(preferences);
    const q8z_kem_params *chosen = nullptr;
    Q8Z_GUARD(choose_kem(cipher_suite, conn, preferences, &chosen));
    // The KEM key and ciphertext functions refuse a state without this pointer, so it must be set
    // before the key exchange messages are handled. The same inputs as in check_kem give the same
    // KEM, provided the preferences and the client's list have not changed in between.
    conn->kem_params.kem = chosen;
    return 0;
}


int tls_prf_master_secret(q8z_connection *conn, q8z_blob *premaster_secret) {
    return q8z_tls_prf_master_secret(conn, premaster_secret);
}
int hybrid_prf_master_secret(q8z_connection *conn, q8z_blob *premaster_secret) {
    return q8z_hybrid_prf_master_secret(conn, premaster_secret);
}

}  // namespace

extern "C" {

// With RSA key exchange the server sends no key exchange message, so the three server slots are
// null and the wrappers below return an error if called for it. is_ephemeral is false for this row
// alone.
const q8z_kex q8z_rsa = {
    .is_ephemeral = false,
    .hybrid = {nullptr, nullptr},
    .connection_supported = check_rsa_key,
    .configure_connection = no_op_configure,
    .server_key_recv_read_data = nullptr,
    .server_key_recv_parse_data = nullptr,
    .server_key_send = nullptr,
    .client_key_recv = q8z_rsa_client_key_recv,
    .client_key_send = q8z_rsa_client_key_send,
    .prf = tls_prf_master_secret,
};

const q8z_kex q8z_dhe = {
    .is_ephemeral = true,
    .hybrid = {nullptr, nullptr},
    .connection_supported = check_dhe,
    .configure_connection = no_op_configure,
    .server_key_recv_read_data = q8z_dhe_server_key_recv_read_data,
    .server_key_recv_parse_data = q8z_dhe_server_key_recv_parse_data,
    .server_key_send = q8z_dhe_server_key_send,
    .client_key_recv = q8z_dhe_client_key_recv,
    .client_key_send = q8z_dhe_client_key_send,
    .prf = tls_prf_master_secret,
};

const q8z_kex q8z_ecdhe = {
    .is_ephemeral = true,
    .hybrid = {nullptr, nullptr},
    .connection_supported = check_ecdhe,
    .configure_connection = no_op_configure,
    .server_key_recv_read_data = q8z_ecdhe_server_key_recv_read_data,
    .server_key_recv_parse_data = q8z_ecdhe_server_key_recv_parse_data,
    .server_key_send = q8z_ecdhe_server_key_send,
    .client_key_recv = q8z_ecdhe_client_key_recv,
    .client_key_send = q8z_ecdhe_client_key_send,
    .prf = tls_prf_master_secret,
};

// This row has no prf, so q8z_kex_tls_prf fails for it. In this table it serves as one half of the
// hybrid method, which brings its own.
const q8z_kex q8z_kem = {
    .is_ephemeral = true,
    .hybrid = {nullptr, nullptr},
    .connection_supported = check_kem,
    .configure_connection = configure_kem,
    .server_key_recv_read_data = q8z_kem_server_key_recv_read_data,
    .server_key_recv_parse_data = q8z_kem_server_key_recv_parse_data,
    .server_key_send = q8z_kem_server_key_send,
    .client_key_recv = q8z_kem_client_key_recv,
    .client_key_send = q8z_kem_client_key_send,
    .prf = nullptr,
};

// The hybrid entries name the two component methods, which q8z_kex_includes relies on.
// configure_kem is enough for both, since the ECDHE half records nothing.
const q8z_kex q8z_hybrid_ecdhe_kem = {
    .is_ephemeral = true,
    .hybrid = {&q8z_ecdhe, &q8z_kem},
    .connection_supported = check_hybrid_ecdhe_kem,
    .configure_connection = configure_kem,
    .server_key_recv_read_data = q8z_hybrid_server_key_recv_read_data,
    .server_key_recv_parse_data = q8z_hybrid_server_key_recv_parse_data,
    .server_key_send = q8z_hybrid_server_key_send,
    .client_key_recv = q8z_hybrid_client_key_recv,
    .client_key_send = q8z_hybrid_client_key_send,
    .prf = hybrid_prf_master_secret,
};

// Suite selection asks here without knowing the method. Every row fills connection_supported, so
// the slot check matters only for a row added without it.
int q8z_kex_supported(const q8z_cipher_suite *cipher_suite, q8z_connection *conn, bool *is_supported) {
    Q8Z_ENSURE_REF(cipher_suite);
    Q8Z_ENSURE_REF(cipher_suite->key_exchange_alg);
    Q8Z_ENSURE_REF(cipher_suite->key_exchange_alg->connection_supported);
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(is_supported);
    return cipher_suite->key_exchange_alg->connection_supported(cipher_suite, conn, is_supported);
}

// Meant for the suite finally chosen: for KEM methods it writes the selected KEM into the
// connection, which the check above does not do.
int q8z_configure_kex(const q8z_cipher_suite *cipher_suite, q8z_connection *conn) {
    Q8Z_ENSURE_REF(cipher_suite);
    Q8Z_ENSURE_REF(cipher_suite->key_exchange_alg);
    Q8Z_ENSURE_REF(cipher_suite->key_exchange_alg->configure_connection);
    Q8Z_ENSURE_REF(conn);
    return cipher_suite->key_exchange_alg->configure_connection(cipher_suite, conn);
}

int q8z_kex_is_ephemeral(const q8z_kex *kex, bool *is_ephemeral) {
    Q8Z_ENSURE_REF(kex);
    Q8Z_ENSURE_REF(is_ephemeral);
    *is_ephemeral = kex->is_ephemeral;
    return 0;
}

// The read step comes before the parse step and is the only one of the two that takes
// data_to_verify. The raw_server_data it receives is what q8z_kex_server_key_recv_parse_data later
// takes.
int q8z_kex_server_key_recv_read_data(const q8z_kex *kex, q8z_connection *conn, q8z_blob *data_to_verify,
                                      q8z_kex_raw_server_data *raw_server_data) {
    Q8Z_ENSURE_REF(kex);
    Q8Z_ENSURE_REF(kex->server_key_recv_read_data);
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(data_to_verify);
    return kex->server_key_recv_read_data(conn, data_to_verify, raw_server_data);
}

int q8z_kex_server_key_recv_parse_data(const q8z_kex *kex, q8z_connection *conn,
                                       q8z_kex_raw_server_data *raw_server_data) {
    Q8Z_ENSURE_REF(kex);
    Q8Z_ENSURE_REF(kex->server_key_recv_parse_data);
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(raw_server_data);
    return kex->server_key_recv_parse_data(conn, raw_server_data);
}

// Fails for q8z_rsa, whose slot is null, so a caller should first find out through
// q8z_kex_is_ephemeral whether the method has a server key message.
int q8z_kex_server_key_send(const q8z_kex *kex, q8z_connection *conn, q8z_blob *data_to_sign) {
    Q8Z_ENSURE_REF(kex);
    Q8Z_ENSURE_REF(kex->server_key_send);
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(data_to_sign);
    return kex->server_key_send(conn, data_to_sign);
}

// All five rows fill both client slots, so unlike the server calls this works for every method.
// The result is handed back through shared_key.
int q8z_kex_client_key_recv(const q8z_kex *kex, q8z_connection *conn, q8z_blob *shared_key) {
    Q8Z_ENSURE_REF(kex);
    Q8Z_ENSURE_REF(kex->client_key_recv);
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(shared_key);
    return kex->client_key_recv(conn, shared_key);
}

int q8z_kex_client_key_send(const q8z_kex *kex, q8z_connection *conn, q8z_blob *shared_key) {
    Q8Z_ENSURE_REF(kex);
    Q8Z_ENSURE_REF(kex->client_key_send);
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(shared_key);
    return kex->client_key_send(conn, shared_key);
}

// The blob is the premaster secret for the row's own derivation: the plain TLS one for RSA, DHE
// and ECDHE, the hybrid one for the combined method.
int q8z_kex_tls_prf(const q8z_kex *kex, q8z_connection *conn, q8z_blob *premaster_secret) {
    Q8Z_ENSURE_REF(kex);
    Q8Z_ENSURE_REF(kex->prf);
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(premaster_secret);
    return kex->prf(conn, premaster_secret);
}

int q8z_server_status_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // Having no status to send is a success and writes nothing to the handshake buffer, so the
    // caller cannot tell from the return value whether a status was written.
    if (!q8z_server_status_request_should_send(conn)) {
        return 0;
    }
    return q8z_server_certificate_status_send(conn, &conn->handshake.io);
}

int q8z_server_status_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return q8z_server_certificate_status_recv(conn, &conn->handshake.io);
}

bool q8z_kex_includes(const q8z_kex *kex, const q8z_kex *query) {
    // Equality is tested before null, so two null pointers count as a match while a single null
    // does not.
    if (kex == query) {
        return true;
    }
    // A null query has to stop here: methods that are not hybrid hold null in both hybrid entries,
    // so the comparison below would match it against them.
    if (kex == nullptr || query == nullptr) {
        return false;
    }
    // The relation goes one way and one level deep. The hybrid method includes q8z_ecdhe, but
    // q8z_ecdhe does not include the hybrid; one level is enough because neither component is
    // itself a hybrid.
    return kex->hybrid[0] == query || kex->hybrid[1] == query;
}

}  // extern "C"
