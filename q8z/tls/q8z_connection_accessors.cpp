// Connection accessors: the effective policy and its lists, settings, and the results of the
// handshake an application reads.
#include <cstring>

#include <openssl/x509.h>

#include "internal/macros.h"
#include "q8z/mem.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_kex.h"
#include "tls/q8z_record.h"

namespace {

// The TLS max_fragment_length extension defines codes 1 to 4 (512 to 4096 bytes).
// q8z_connection_set_max_fragment_length checks against this bound before it converts a code to a
// length.
constexpr uint8_t kMaxMflCode = 4;

// TLS hash and signature codes of a signature scheme.
uint8_t tls_hash_code(q8z_hash_algorithm alg) {
    // Codes 0 to 6 are the TLS 1.2 HashAlgorithm numbers. The switch has no default case, so a
    // compiler can warn when an enumerator is added without a code here.
    switch (alg) {
        case Q8Z_HASH_NONE: return 0;
        case Q8Z_HASH_MD5: return 1;
        case Q8Z_HASH_SHA1: return 2;
        case Q8Z_HASH_SHA224: return 3;
        case Q8Z_HASH_SHA256: return 4;
        case Q8Z_HASH_SHA384: return 5;
        case Q8Z_HASH_SHA512: return 6;
        // The MD5 and SHA-1 pair has no number of its own in TLS; 224 lies in the range left for
        // private use, so it cannot be mistaken for a real hash code.
        case Q8Z_HASH_MD5_SHA1: return 224;
    }
    // A value outside the enumerators gets 0, the same code as Q8Z_HASH_NONE.
    return 0;
}

// 0, 1 and 3 are the TLS 1.2 SignatureAlgorithm numbers. The two RSA-PSS variants have none in
// that numbering, so they get distinct private-use values, 224 and 225, which keep them apart from
// plain RSA.
uint8_t tls_signature_code(q8z_signature_algorithm alg) {
    switch (alg) {
        case Q8Z_SIGNATURE_RSA: return 1;
        case Q8Z_SIGNATURE_ECDSA: return 3;
        case Q8Z_SIGNATURE_RSA_PSS_RSAE: return 224;
        case Q8Z_SIGNATURE_RSA_PSS_PSS: return 225;
        case Q8Z_SIGNATURE_ANONYMOUS: return 0;
    }
    return 0;
}

// A null scheme is not an error: it writes 0 and succeeds, so a caller cannot tell "no scheme
// chosen" from a scheme whose hash is Q8Z_HASH_NONE.
int hash_code_of(const q8z_signature_scheme *scheme, uint8_t *out) {
    Q8Z_ENSURE_REF(out);
    *out = scheme == nullptr ? 0 : tls_hash_code(scheme->hash_alg);
    return 0;
}

// Follows the same rule as hash_code_of: no scheme yields 0, which is also the code of an
// anonymous signature.
int signature_code_of(const q8z_signature_scheme *scheme, uint8_t *out) {
    Q8Z_ENSURE_REF(out);
    *out = scheme == nullptr ? 0 : tls_signature_code(scheme->sig_alg);
    return 0;
}

// Finds the policy behind all the preference getters. The connection's override wins outright, and
// the configuration is then not looked at, so it may even be null. missing_error is raised only
// when a configuration exists but carries no policy, which lets each getter report the failure in
// its own terms.
int policy_of(q8z_connection *conn, const q8z_security_policy **policy, int missing_error) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(policy);
    if (conn->security_policy_override != nullptr) {
        *policy = conn->security_policy_override;
        return 0;
    }
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_ENSURE(conn->config->security_policy != nullptr, missing_error);
    *policy = conn->config->security_policy;
    return 0;
}

// The connection's own field counts when it was set explicitly or when there is no configuration
// to fall back on. conn is not checked here; the callers do that first.
q8z_cert_auth_type effective_auth_type(const q8z_connection *conn) {
    if (conn->client_cert_auth_type_overridden || conn->config == nullptr) {
        return conn->client_cert_auth_type;
    }
    return conn->config->client_cert_auth_type;
}

}  // namespace

extern "C" {

int q8z_connection_get_protocol_version(const q8z_connection *conn) {
    if (conn == nullptr) {
        return 0;
    }
    // Once a version is settled it hides the proposal in both modes: a client that proposed 34 and
    // settled on 33 gets 33.
    if (conn->actual_protocol_version != Q8Z_UNKNOWN_PROTOCOL_VERSION) {
        return conn->actual_protocol_version;
    }
    return conn->mode == Q8Z_CLIENT ? conn->client_protocol_version : conn->server_protocol_version;
}

int q8z_connection_get_security_policy(q8z_connection *conn, const q8z_security_policy **security_policy) {
    return policy_of(conn, security_policy, Q8Z_ERR_INVALID_SECURITY_POLICY);
}

// This getter and the three after it work alike: policy_of picks the policy, then one list is
// taken from it. A missing policy gives the getter's own error, while a policy that lacks the list
// fails the reference check. The output is written only after both checks, so a failure leaves the
// caller's pointer as it was. The list still belongs to the policy.
int q8z_connection_get_cipher_preferences(q8z_connection *conn, const q8z_cipher_preferences **cipher_preferences) {
    Q8Z_ENSURE_REF(cipher_preferences);
    const q8z_security_policy *policy = nullptr;
    Q8Z_GUARD(policy_of(conn, &policy, Q8Z_ERR_INVALID_CIPHER_PREFERENCES));
    Q8Z_ENSURE_REF(policy->cipher_preferences);
    *cipher_preferences = policy->cipher_preferences;
    return 0;
}

int q8z_connection_get_kem_preferences(q8z_connection *conn, const q8z_kem_preferences **kem_preferences) {
    Q8Z_ENSURE_REF(kem_preferences);
    const q8z_security_policy *policy = nullptr;
    Q8Z_GUARD(policy_of(conn, &policy, Q8Z_ERR_INVALID_KEM_PREFERENCES));
    Q8Z_ENSURE_REF(policy->kem_preferences);
    *kem_preferences = policy->kem_preferences;
    return 0;
}

int q8z_connection_get_signature_preferences(q8z_connection *conn,
                                             const q8z_signature_preferences **signature_preferences) {
    Q8Z_ENSURE_REF(signature_preferences);
    const q8z_security_policy *policy = nullptr;
    Q8Z_GUARD(policy_of(conn, &policy, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHMS_PREFERENCES));
    Q8Z_ENSURE_REF(policy->signature_preferences);
    *signature_preferences = policy->signature_preferences;
    return 0;
}

int q8z_connection_get_ecc_preferences(q8z_connection *conn, const q8z_ecc_preferences **ecc_preferences) {
    Q8Z_ENSURE_REF(ecc_preferences);
    const q8z_security_policy *policy = nullptr;
    Q8Z_GUARD(policy_of(conn, &policy, Q8Z_ERR_INVALID_ECC_PREFERENCES));
    Q8Z_ENSURE_REF(policy->ecc_preferences);
    *ecc_preferences = policy->ecc_preferences;
    return 0;
}

int q8z_connection_get_protocol_preferences(q8z_connection *conn, q8z_blob **protocol_preferences) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(protocol_preferences);
    // Only a non-empty override counts, so an empty one cannot switch off the configuration's
    // list. The result points at the connection's or the configuration's own blob, not at a copy,
    // so writing through it changes that owner.
    if (conn->application_protocols_overridden.size > 0) {
        *protocol_preferences = &conn->application_protocols_overridden;
        return 0;
    }
    Q8Z_ENSURE_REF(conn->config);
    *protocol_preferences = &conn->config->application_protocols;
    return 0;
}

int q8z_connection_set_ctx(q8z_connection *conn, void *ctx) {
    Q8Z_ENSURE_REF(conn);
    conn->context = ctx;
    return 0;
}

void *q8z_connection_get_ctx(q8z_connection *conn) { return conn == nullptr ? nullptr : conn->context; }

int q8z_connection_set_client_auth_type(q8z_connection *conn, q8z_cert_auth_type client_cert_auth_type) {
    Q8Z_ENSURE_REF(conn);
    // The flag pins the choice: from here on effective_auth_type ignores the configuration, even
    // if the value set equals the configured one or the configuration changes later.
    conn->client_cert_auth_type_overridden = 1;
    conn->client_cert_auth_type = client_cert_auth_type;
    return 0;
}

int q8z_connection_get_client_auth_type(q8z_connection *conn, q8z_cert_auth_type *client_cert_auth_type) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(client_cert_auth_type);
    *client_cert_auth_type = effective_auth_type(conn);
    return 0;
}

int q8z_connection_is_client_auth_enabled(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // Every type other than Q8Z_CERT_AUTH_NONE counts as enabled, not just one that makes a
    // certificate mandatory.
    return effective_auth_type(conn) != Q8Z_CERT_AUTH_NONE ? 1 : 0;
}

int q8z_connection_set_verify_host_callback(q8z_connection *conn, q8z_verify_host_fn host_fn, void *data) {
    Q8Z_ENSURE_REF(conn);
    conn->verify_host_fn = host_fn;
    conn->data_for_verify_host = data;
    // Raised even when host_fn is null, so it records that the application made this call, not
    // that a function is present. The data pointer is stored as given and is not copied.
    conn->verify_host_fn_overridden = 1;
    return 0;
}

int q8z_set_server_name(q8z_connection *conn, const char *server_name) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(server_name);
    Q8Z_ENSURE(conn->mode == Q8Z_CLIENT, Q8Z_ERR_CLIENT_MODE);
    // The scan stops at the field's 256 bytes, so an unterminated or huge input is not read
    // further. A 255-byte name fits with its terminator; a result of 256 means no terminator was
    // found in range and is refused.
    const size_t len = strnlen(server_name, sizeof(conn->server_name));
    Q8Z_ENSURE(len < sizeof(conn->server_name), Q8Z_ERR_SERVER_NAME_TOO_LONG);
    // Clearing the whole field first removes the tail of a longer earlier name and supplies the
    // terminator, which the memcpy below does not copy.
    std::memset(conn->server_name, 0, sizeof(conn->server_name));
    std::memcpy(conn->server_name, server_name, len);
    return 0;
}

int q8z_connection_server_name_extension_used(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // Only a server may call this, and only until handshake.client_hello_received is set.
    Q8Z_ENSURE(conn->mode == Q8Z_SERVER && !conn->handshake.client_hello_received, Q8Z_ERR_INVALID_STATE);
    conn->server_name_used = 1;
    return 0;
}

int q8z_connection_set_dynamic_record_threshold(q8z_connection *conn, uint32_t resize_threshold,
                                                uint16_t timeout_threshold) {
    Q8Z_ENSURE_REF(conn);
    // The limit is inclusive: 8388608 is accepted and 8388609 refused, in which case neither
    // threshold changes.
    Q8Z_ENSURE(resize_threshold <= Q8Z_TLS_MAX_RESIZE_THRESHOLD, Q8Z_ERR_INVALID_DYNAMIC_THRESHOLD);
    conn->dynamic_record_resize_threshold = resize_threshold;
    conn->dynamic_record_timeout_threshold = timeout_threshold;
    return 0;
}

// Sets the outgoing fragment limit, capped by a negotiated maximum if there is one, and then makes
// sure the output buffer can hold a record of that size.
int q8z_connection_set_max_fragment_length(q8z_connection *conn, uint16_t length) {
    Q8Z_ENSURE_REF(conn);
    if (conn->mfl_code != 0) {
        Q8Z_ENSURE(conn->mfl_code <= kMaxMflCode, Q8Z_ERR_SAFETY);
        const uint16_t negotiated = q8z_mfl_code_to_length(conn->mfl_code);
        // The smaller value wins, so a local preference can lower the negotiated limit but not
        // exceed it. With 4096 negotiated, asking for 16384 stores 4096, while asking for 1435
        // stores 1435.
        conn->max_outgoing_fragment_length = negotiated < length ? negotiated : length;
    } else {
        conn->max_outgoing_fragment_length = length;
    }
    // An output buffer that has no memory yet is left alone. An existing one is only ever grown:
    // its size is compared with a full record, which needs more room than the fragment alone, and
    // a lower limit does not shrink it.
    if (conn->out.blob.size > 0) {
        uint16_t record_size = 0;
        Q8Z_GUARD(q8z_record_max_write_size(conn, conn->max_outgoing_fragment_length, &record_size));
        if (conn->out.blob.size < record_size) {
            Q8Z_GUARD(q8z_stuffer_resize(&conn->out, record_size));
        }
    }
    return 0;
}

int q8z_connection_prefer_throughput(q8z_connection *conn) {
    // This goes through the common setter, so a negotiated maximum still applies and the result
    // may be below 16384.
    return q8z_connection_set_max_fragment_length(conn, Q8Z_LARGE_FRAGMENT_LENGTH);
}

int q8z_connection_prefer_low_latency(q8z_connection *conn) {
    return q8z_connection_set_max_fragment_length(conn, Q8Z_SMALL_FRAGMENT_LENGTH);
}

const char *q8z_connection_get_cipher(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->secure.cipher_suite);
    return conn->secure.cipher_suite->name;
}

int q8z_connection_get_cipher_iana_value(q8z_connection *conn, uint8_t *first, uint8_t *second) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(first);
    Q8Z_ENSURE_REF(second);
    Q8Z_ENSURE_REF(conn->secure.cipher_suite);
    const uint8_t *iana = conn->secure.cipher_suite->iana_value;
    // 0x0000 is the TLS null suite, which stands for no real cipher. It is refused before either
    // output byte is written.
    Q8Z_ENSURE(iana[0] != 0 || iana[1] != 0, Q8Z_ERR_INVALID_STATE);
    *first = iana[0];
    *second = iana[1];
    return 0;
}

const char *q8z_connection_get_curve(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // A recorded curve does not prove that it was used, hence the test below.
    const q8z_ecc_named_curve *curve = conn->server_ecc_evp_params.negotiated_curve;
    if (curve == nullptr) {
        return "NONE";
    }
    const q8z_cipher_suite *suite = conn->secure.cipher_suite;
    // TLS 1.3 suites do not name a key exchange, so there the recorded curve is enough. In earlier
    // versions the suite's key exchange must include ECDHE; a plain RSA suite gives "NONE" even if
    // a curve is set.
    if (conn->actual_protocol_version == Q8Z_TLS13 ||
        (suite != nullptr && q8z_kex_includes(suite->key_exchange_alg, &q8z_ecdhe))) {
        return curve->name;
    }
    return "NONE";
}

const char *q8z_connection_get_kem_name(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return conn->kem_params.kem != nullptr ? conn->kem_params.kem->name : "NONE";
}

const char *q8z_connection_get_kem_group_name(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    const q8z_kem_group *group = conn->server_kem_group_params.kem_group;
    return group != nullptr ? group->name : "NONE";
}

int q8z_connection_get_client_protocol_version(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return conn->client_protocol_version;
}

int q8z_connection_get_server_protocol_version(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return conn->server_protocol_version;
}

int q8z_connection_get_actual_protocol_version(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // Unlike q8z_connection_get_protocol_version, this does not fall back to the proposed version:
    // before negotiation it returns Q8Z_UNKNOWN_PROTOCOL_VERSION.
    return conn->actual_protocol_version;
}

int q8z_connection_get_client_hello_version(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return conn->client_hello_version;
}

int q8z_connection_client_cert_used(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    const uint32_t type = conn->handshake.handshake_type;
    // Both flags matter: CLIENT_AUTH says that client authentication was part of the handshake,
    // and NO_CLIENT_CERT that the client sent no certificate in it.
    if ((type & CLIENT_AUTH) == 0 || (type & NO_CLIENT_CERT) != 0) {
        return 0;
    }
    q8z_message_id message = CLIENT_HELLO;
    Q8Z_GUARD(q8z_conn_get_current_message_type(conn, &message));
    // The answer stays 0 until the handshake has reached application data, even if a certificate
    // has already arrived.
    return message == APPLICATION_DATA ? 1 : 0;
}

int q8z_connection_get_alert(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // An alert is exactly two bytes, level then description, so a partly received one counts as
    // none. The reads below consume it, so a second call fails with Q8Z_ERR_NO_ALERT unless
    // another alert has come in.
    Q8Z_ENSURE(q8z_stuffer_data_available(&conn->alert_in) == 2, Q8Z_ERR_NO_ALERT);
    uint8_t level = 0;
    uint8_t description = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(&conn->alert_in, &level));
    Q8Z_GUARD(q8z_stuffer_read_uint8(&conn->alert_in, &description));
    return description;
}

const char *q8z_get_server_name(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    if (conn->server_name[0] != '\0') {
        return conn->server_name;
    }
    // A server reads the name from the received ClientHello's server_name extension, processed on
    // a copy so that the ClientHello's own parsed list stays whole.
    if (conn->mode == Q8Z_SERVER && conn->client_hello.parsed) {
        q8z_parsed_extensions_list copy = conn->client_hello.extensions;
        Q8Z_GUARD(q8z_extension_process(&q8z_client_server_name_extension, conn, &copy));
        // The extension handler reports through conn->server_name rather than a return value, so
        // the field is tested again. Once filled, it also answers later calls at the first check
        // above.
        if (conn->server_name[0] != '\0') {
            return conn->server_name;
        }
    }
    return nullptr;
}

const char *q8z_get_application_protocol(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return conn->application_protocol[0] != '\0' ? conn->application_protocol : nullptr;
}

int q8z_connection_get_session_id_length(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // In TLS 1.3 the session id is only a compatibility field and identifies no session, so its
    // length is reported as 0 whatever is stored.
    return conn->actual_protocol_version < Q8Z_TLS13 ? conn->session_id_len : 0;
}

int q8z_connection_get_session_id(q8z_connection *conn, uint8_t *session_id, size_t max_length) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(session_id);
    const int length = q8z_connection_get_session_id_length(conn);
    Q8Z_GUARD(length);
    // Checked before the copy, so a 32-byte id with a max_length of 16 fails and leaves the
    // caller's buffer untouched. On success the return value is the number of bytes copied, which
    // may be 0.
    Q8Z_ENSURE(static_cast<size_t>(length) <= max_length, Q8Z_ERR_SESSION_ID_TOO_LONG);
    std::memcpy(session_id, conn->session_id, static_cast<size_t>(length));
    return length;
}

const uint8_t *q8z_connection_get_ocsp_response(q8z_connection *conn, uint32_t *length) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(length);
    *length = conn->status_response.size;
    // Points into the connection's own blob, so the caller must not free it or use it after the
    // connection has released it.
    return conn->status_response.data;
}

const uint8_t *q8z_connection_get_sct_list(q8z_connection *conn, uint32_t *length) {
    if (length == nullptr) {
        return nullptr;
    }
    *length = conn->ct_response.size;
    return conn->ct_response.data;
}

int q8z_connection_get_client_cert_chain(q8z_connection *conn, uint8_t **der_cert_chain_out,
                                         uint32_t *cert_chain_len) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(der_cert_chain_out);
    Q8Z_ENSURE_REF(cert_chain_len);
    // Having no stored chain is an error, not an empty result. On success the caller borrows the
    // connection's bytes and must not free them.
    Q8Z_ENSURE_REF(conn->client_cert_chain.data);
    *der_cert_chain_out = conn->client_cert_chain.data;
    *cert_chain_len = conn->client_cert_chain.size;
    return 0;
}

q8z_cert_chain_and_key *q8z_connection_get_selected_cert(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return conn->our_chain_and_key;
}

uint64_t q8z_connection_get_wire_bytes_in(q8z_connection *conn) { return conn->wire_bytes_in; }

uint64_t q8z_connection_get_wire_bytes_out(q8z_connection *conn) { return conn->wire_bytes_out; }

int q8z_connection_get_selected_digest_algorithm(q8z_connection *conn, uint8_t *chosen_alg) {
    Q8Z_ENSURE_REF(conn);
    return hash_code_of(conn->conn_sig_scheme, chosen_alg);
}

int q8z_connection_get_selected_client_cert_digest_algorithm(q8z_connection *conn, uint8_t *chosen_alg) {
    Q8Z_ENSURE_REF(conn);
    return hash_code_of(conn->client_cert_sig_scheme, chosen_alg);
}

int q8z_connection_get_selected_signature_algorithm(q8z_connection *conn, uint8_t *chosen_alg) {
    Q8Z_ENSURE_REF(conn);
    return signature_code_of(conn->conn_sig_scheme, chosen_alg);
}

int q8z_connection_get_selected_client_cert_signature_algorithm(q8z_connection *conn, uint8_t *chosen_alg) {
    Q8Z_ENSURE_REF(conn);
    return signature_code_of(conn->client_cert_sig_scheme, chosen_alg);
}

// Copies the validated peer chain into the caller's empty chain object, one list node per
// certificate holding its DER bytes. The copies belong to the caller and do not depend on the
// connection afterwards.
int q8z_connection_get_peer_cert_chain(const q8z_connection *conn, q8z_cert_chain_and_key *cert_chain_and_key) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(cert_chain_and_key);
    Q8Z_ENSURE_REF(cert_chain_and_key->cert_chain);
    // The list is built from head and a failure frees all of it, so certificates already present
    // would be lost.
    Q8Z_ENSURE(cert_chain_and_key->cert_chain->head == nullptr, Q8Z_ERR_INVALID_ARGUMENT);
    Q8Z_ENSURE(q8z_x509_validator_is_cert_chain_validated(&conn->x509_validator), Q8Z_ERR_CERT_NOT_VALIDATED);
    Q8Z_ENSURE_REF(conn->x509_validator.store_ctx);

    // The get1 form returns a new stack holding its own reference to each certificate, so every
    // path past this point must reach sk_X509_pop_free. That is why the loop breaks with rc set
    // instead of returning.
    STACK_OF(X509) *chain = X509_STORE_CTX_get1_chain(conn->x509_validator.store_ctx);
    Q8Z_ENSURE_REF(chain);
    q8z_cert_chain *out = cert_chain_and_key->cert_chain;
    // tail holds the address of the pointer to fill next: first head, then each node's next.
    // Certificates therefore keep the order of the OpenSSL chain, and the first one needs no
    // special case.
    q8z_cert **tail = &out->head;
    int rc = 0;
    for (int i = 0; i < sk_X509_num(chain) && rc == 0; ++i) {
        unsigned char *der = nullptr;
        // With der null, i2d_X509 allocates the buffer itself, so each path after a successful
        // call must release it with OPENSSL_free.
        const int len = i2d_X509(sk_X509_value(chain, i), &der);
        if (len <= 0) {
            q8z_error_raise(Q8Z_ERR_SAFETY, Q8Z_SITE);
            rc = -1;
            break;
        }
        q8z_blob node{};
        if (q8z_alloc(&node, sizeof(q8z_cert)) < 0) {
            OPENSSL_free(der);
            rc = -1;
            break;
        }
        // The node lives in the allocated memory, which outlasts the local blob.
        // Value-initialising it leaves next null, so the list is properly ended wherever the loop
        // stops.
        auto *cert = reinterpret_cast<q8z_cert *>(node.data);
        *cert = q8z_cert{};
        // The node is not linked yet, so the cleanup at the end cannot reach it, and a failure
        // here must free it directly.
        if (q8z_alloc(&cert->raw, static_cast<uint32_t>(len)) < 0) {
            OPENSSL_free(der);
            (void)q8z_free(&node);
            rc = -1;
            break;
        }
        std::memcpy(cert->raw.data, der, static_cast<size_t>(len));
        OPENSSL_free(der);
        *tail = cert;
        tail = &cert->next;
        // The extra 3 bytes are the length prefix that precedes each certificate in a TLS
        // Certificate message. Certificates of 1000 and 800 bytes add 1003 and 803, 1806 in all.
        out->chain_size += static_cast<uint32_t>(len) + 3;
    }
    sk_X509_pop_free(chain, X509_free);
    if (rc < 0) {
        // Nothing of a failed export stays with the caller.
        (void)q8z_cert_chain_free(out);
        // Resetting both fields leaves the object empty again, as the check on entry requires, so
        // the caller can pass it to another attempt.
        out->head = nullptr;
        out->chain_size = 0;
    }
    return rc;
}

}  // extern "C"
