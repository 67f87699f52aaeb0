// TLS 1.3 secrets of a live connection (the parts the record layer reaches).
#include "tls/q8z_tls13_secrets.h"

#include <cstring>

#include <openssl/crypto.h>

#include "internal/macros.h"
#include "utils/q8z_safety.h"
#include "tls/q8z_connection.h"

extern "C" {

// Moves a connection's TLS 1.3 application traffic keys one generation on, resets record sequence
// numbers and compares a received MAC with the expected one. A key update builds a temporary
// key-schedule record from the suite's PRF and the connection's two secret stores, derives the
// next secret, key and IV for one direction, and frees the record whether or not that worked. The
// stored secret is replaced last, so a failed step leaves the old one in place.
int q8z_tls13_keys_from_conn(q8z_tls13_keys *keys, q8z_connection *conn) {
    Q8Z_ENSURE_REF(keys);
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->secure.cipher_suite);
    return q8z_tls13_keys_init_with_ref(keys, conn->secure.cipher_suite->prf_alg, conn->secrets.tls13.extract_secret,
                                        conn->secrets.tls13.derive_secret);
}

int q8z_zero_sequence_number(q8z_connection *conn, q8z_mode mode) {
    Q8Z_ENSURE_REF(conn);
    uint8_t *sequence_number =
        mode == Q8Z_CLIENT ? conn->secure.client_sequence_number : conn->secure.server_sequence_number;
    std::memset(sequence_number, 0, Q8Z_TLS_SEQUENCE_NUM_LEN);
    return 0;
}

// Both sizes must equal keys->size before any byte is compared, because the comparison reads that
// many from each side. A wrong size gives Q8Z_ERR_SAFETY, differing bytes give
// Q8Z_ERR_BAD_MESSAGE.
int q8z_tls13_mac_verify(q8z_tls13_keys *keys, const q8z_blob *expected, const q8z_blob *received) {
    Q8Z_ENSURE_REF(keys);
    Q8Z_ENSURE_REF(expected);
    Q8Z_ENSURE_REF(received);
    Q8Z_ENSURE_REF(received->data);
    Q8Z_ENSURE(received->size == keys->size && expected->size == keys->size, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(q8z_constant_time_equals(expected->data, received->data, keys->size), Q8Z_ERR_BAD_MESSAGE);
    return 0;
}

}  // extern "C"

namespace {

int update_keys(q8z_connection *conn, q8z_tls13_keys *keys, q8z_mode mode, q8z_key_update_status status) {
    const q8z_cipher *cipher = conn->secure.cipher_suite->record_alg->cipher;
    uint8_t *app_secret =
        mode == Q8Z_CLIENT ? conn->secrets.tls13.client_app_secret : conn->secrets.tls13.server_app_secret;
    q8z_session_key *session_key = mode == Q8Z_CLIENT ? &conn->secure.client_key : &conn->secure.server_key;
    uint8_t *implicit_iv = mode == Q8Z_CLIENT ? conn->secure.client_implicit_iv : conn->secure.server_implicit_iv;

    uint8_t new_secret_bytes[Q8Z_TLS13_SECRET_MAX_LEN];
    uint8_t key_bytes[Q8Z_TLS13_SECRET_MAX_LEN];
    Q8Z_ENSURE(cipher->key_material_size <= sizeof(key_bytes), Q8Z_ERR_SAFETY);
    q8z_blob old_secret{};
    q8z_blob new_secret{};
    q8z_blob key{};
    q8z_blob iv{};
    // Returning early is fine up to here: the local buffers hold no secret until the derivation
    // below.
    Q8Z_GUARD(q8z_blob_init(&old_secret, app_secret, keys->size));
    Q8Z_GUARD(q8z_blob_init(&new_secret, new_secret_bytes, keys->size));
    Q8Z_GUARD(q8z_blob_init(&key, key_bytes, cipher->key_material_size));
    // iv wraps the connection's own array, so the derivation writes the new IV straight into
    // place.
    Q8Z_GUARD(q8z_blob_init(&iv, implicit_iv, Q8Z_TLS13_FIXED_IV_LEN));
    int rc = q8z_tls13_update_application_traffic_secret(keys, &old_secret, &new_secret);
    if (rc == 0) {
        rc = q8z_tls13_derive_traffic_keys(keys, &new_secret, &key, &iv);
    }
    if (rc == 0) {
        // mode has already picked whose key this is; status alone decides whether it is set up to
        // open or to seal records.
        rc = status == Q8Z_KEY_UPDATE_RECEIVING ? cipher->set_decryption_key(session_key, &key)
                                                : cipher->set_encryption_key(session_key, &key);
    }
    if (rc == 0) {
        rc = q8z_zero_sequence_number(conn, mode);
    }
    if (rc == 0) {
        std::memcpy(app_secret, new_secret_bytes, keys->size);
    }
    // Reached on success and failure alike, which is why the steps above chain on rc instead of
    // returning.
    OPENSSL_cleanse(new_secret_bytes, sizeof(new_secret_bytes));
    OPENSSL_cleanse(key_bytes, sizeof(key_bytes));
    return rc;
}

}  // namespace

extern "C" {

int q8z_update_application_traffic_keys(q8z_connection *conn, q8z_mode mode, q8z_key_update_status status) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->secure.cipher_suite);
    Q8Z_ENSURE_REF(conn->secure.cipher_suite->record_alg);
    q8z_tls13_keys keys{};
    Q8Z_GUARD(q8z_tls13_keys_from_conn(&keys, conn));
    const int rc = update_keys(conn, &keys, mode, status);
    const int free_rc = q8z_tls13_keys_free(&keys);
    // An error of the update takes precedence over one from freeing the record.
    return rc < 0 ? rc : free_rc;
}

}  // extern "C"
