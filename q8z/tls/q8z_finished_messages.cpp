// CertificateVerify and Finished: the client's proof of its key in TLS 1.2 and earlier, the
// labelled signatures of TLS 1.3, and the Finished values of both protocol families.
#include <cstring>

#include "internal/macros.h"
#include "q8z/mem.h"
#include "utils/q8z_safety.h"
#include "tls/q8z_async_pkey.h"
#include "tls/q8z_config.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake_transitions.h"
#include "tls/q8z_prf.h"
#include "tls/q8z_signature_scheme.h"
#include "tls/q8z_tls13.h"
#include "tls/q8z_tls13_secrets.h"

// Writes message bodies into conn->handshake.io on the send side and consumes them from the same
// stuffer on the receive side. Signatures cover a digest taken from the running transcript; TLS
// 1.3 first wraps that digest in a padded, side-specific content. Both sides build the signed
// input through shared helpers, so sender and receiver must agree on mode, scheme and hash.
// Finished in the older versions is a stored value that is compared or sent, while in TLS 1.3 it
// is a MAC computed on demand from a finished key and the transcript. The transcript must
// therefore stop just before the message being handled.
#define Q8Z_CERT_VERIFY_PREFIX_LEN 64
#define Q8Z_CERT_VERIFY_CONTEXT_LEN 34
#define Q8Z_TLS_FINISHED_LEN 12
#define Q8Z_SSL_FINISHED_LEN 36

extern "C" {

namespace {

// The array size counts the terminating 0, which doubles as the separator byte of the signed
// content: 33 characters plus 0 is 34. Both strings need that same length, because one constant is
// used to write either of them.
const char server_cert_verify_context[] = "TLS 1.3, server CertificateVerify";
const char client_cert_verify_context[] = "TLS 1.3, client CertificateVerify";
static_assert(sizeof(server_cert_verify_context) == Q8Z_CERT_VERIFY_CONTEXT_LEN);

// SSLv3 sends an MD5 digest followed by a SHA-1 digest, 16 + 20 = 36 bytes; the later versions up
// to TLS 1.2 send 12 bytes of PRF output. TLS 1.3 does not use this length, since its MAC is as
// long as the suite's hash.
uint8_t finished_length(q8z_connection *conn) {
    return conn->actual_protocol_version == Q8Z_SSLv3 ? Q8Z_SSL_FINISHED_LEN : Q8Z_TLS_FINISHED_LEN;
}

// Copies the running transcript of alg into a fresh state the caller frees.
int copy_transcript(q8z_connection *conn, q8z_hash_algorithm alg, q8z_hash_state *out) {
    Q8Z_GUARD(q8z_hash_new(out));
    return q8z_handshake_get_hash_state(conn, alg, out);
}

// Completion callback handed to q8z_async_pkey_sign by the pre-1.3 sender. It appends the 16-bit
// length and the signature after whatever the sender already put into io, so the scheme value of
// TLS 1.2 must be written before signing starts.
int client_cert_verify_send_complete(q8z_connection *conn, q8z_blob *signature) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(signature);
    Q8Z_ENSURE(signature->size <= UINT16_MAX, Q8Z_ERR_SIZE_MISMATCH);
    Q8Z_GUARD(q8z_stuffer_write_uint16(&conn->handshake.io, static_cast<uint16_t>(signature->size)));
    Q8Z_GUARD(q8z_stuffer_write_bytes(&conn->handshake.io, signature->data, signature->size));
    // Until the client's signature exists, every transcript hash may be kept because its algorithm
    // was unknown. Once it is written, the required set can shrink to what the Finished
    // computation needs.
    return q8z_conn_update_required_handshake_hashes(conn);
}

// 64 spaces, the side's context string with its 0 byte, the transcript digest.
int tls13_cert_verify_content(q8z_connection *conn, q8z_stuffer *out, q8z_mode mode) {
    // With a 32-byte digest the content is 64 + 34 + 32 = 130 bytes, with a 48-byte one 146. The
    // digest uses the cipher suite's hash, which may differ from the hash of the signature scheme
    // applied to this content later.
    q8z_tls13_keys keys{};
    Q8Z_GUARD(q8z_tls13_keys_from_conn(&keys, conn));
    uint8_t digest[Q8Z_TLS13_SECRET_MAX_LEN];
    q8z_hash_state transcript{};
    int rc = copy_transcript(conn, keys.hash_algorithm, &transcript);
    if (rc == 0) {
        rc = q8z_hash_digest(&transcript, digest, keys.size);
    }
    // The copy and the keys are released before rc is checked, so a failed digest does not skip
    // the cleanup. The size is saved first because it is still needed after the keys are freed.
    q8z_hash_free(&transcript);
    const uint8_t size = keys.size;
    q8z_tls13_keys_free(&keys);
    Q8Z_GUARD(rc);
    Q8Z_GUARD(q8z_stuffer_alloc(out, Q8Z_CERT_VERIFY_PREFIX_LEN + Q8Z_CERT_VERIFY_CONTEXT_LEN + size));
    uint8_t spaces[Q8Z_CERT_VERIFY_PREFIX_LEN];
    std::memset(spaces, 0x20, sizeof(spaces));
    Q8Z_GUARD(q8z_stuffer_write_bytes(out, spaces, sizeof(spaces)));
    // The mode names the side that signs, not the side running this code: a sender passes its own
    // mode, a receiver its peer's. Mixing them up would make every verification fail, and the
    // distinct strings stop a signature of one role from passing as the other's.
    const char *context = mode == Q8Z_CLIENT ? client_cert_verify_context : server_cert_verify_context;
    Q8Z_GUARD(q8z_stuffer_write_bytes(out, reinterpret_cast<const uint8_t *>(context), Q8Z_CERT_VERIFY_CONTEXT_LEN));
    return q8z_stuffer_write_bytes(out, digest, size);
}

// Starts a new hash with the scheme's algorithm and feeds it the written bytes from the start of
// the buffer up to write_cursor. The state is left unfinalised for the sign or verify call, and
// the caller frees it even when a step here fails.
int hash_content(q8z_stuffer *content, q8z_hash_algorithm alg, q8z_hash_state *state) {
    Q8Z_GUARD(q8z_hash_new(state));
    Q8Z_GUARD(q8z_hash_init(state, alg));
    return q8z_hash_update(state, content->blob.data, content->write_cursor);
}

// Completion callback for the TLS 1.3 signature. Unlike its older counterpart it leaves the set of
// required hashes alone, because the 1.3 key schedule goes on using the suite's hash.
int tls13_write_signature(q8z_connection *conn, q8z_blob *signature) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(signature);
    Q8Z_ENSURE(signature->size <= UINT16_MAX, Q8Z_ERR_SIZE_MISMATCH);
    Q8Z_GUARD(q8z_stuffer_write_uint16(&conn->handshake.io, static_cast<uint16_t>(signature->size)));
    return q8z_stuffer_write_bytes(&conn->handshake.io, signature->data, signature->size);
}

// Computes the MAC over the transcript as it stands at the call, with finished_key_bytes holding
// keys.size bytes. The mac blob must have room for Q8Z_TLS_FINISHED_LEN_MAX bytes; its size is cut
// to the real MAC length, for example from 48 to 32 with SHA-256.
int tls13_finished_mac(q8z_connection *conn, const uint8_t *finished_key_bytes, q8z_blob *mac) {
    Q8Z_ENSURE(conn->actual_protocol_version >= Q8Z_TLS13, Q8Z_ERR_SAFETY);
    q8z_tls13_keys keys{};
    Q8Z_GUARD(q8z_tls13_keys_from_conn(&keys, conn));
    int rc = 0;
    // The callers' MAC buffers hold 48 bytes, so a larger hash has to be refused before mac->size
    // is set from it.
    if (keys.size > Q8Z_TLS_FINISHED_LEN_MAX) {
        q8z_error_raise(Q8Z_ERR_SAFETY, Q8Z_SITE);
        rc = -1;
    }
    q8z_hash_state *transcript = nullptr;
    if (rc == 0) {
        rc = q8z_handshake_get_hash_state_ptr(conn, keys.hash_algorithm, &transcript);
    }
    q8z_blob finished_key{};
    if (rc == 0) {
        rc = q8z_blob_init(&finished_key, const_cast<uint8_t *>(finished_key_bytes), keys.size);
    }
    if (rc == 0) {
        mac->size = keys.size;
        rc = q8z_tls13_calculate_finished_mac(&keys, &finished_key, transcript, mac);
    }
    // Freeing the keys could overwrite the error number, so it is saved before the cleanup and put
    // back if the computation failed. The same pattern recurs in the functions below.
    const int error = q8z_errno;
    q8z_tls13_keys_free(&keys);
    if (rc < 0) {
        q8z_errno = error;
    }
    return rc;
}

int tls13_finished_send(q8z_connection *conn, const uint8_t *finished_key) {
    Q8Z_ENSURE_REF(conn);
    uint8_t mac_bytes[Q8Z_TLS_FINISHED_LEN_MAX];
    q8z_blob mac{};
    Q8Z_GUARD(q8z_blob_init(&mac, mac_bytes, sizeof(mac_bytes)));
    Q8Z_GUARD(tls13_finished_mac(conn, finished_key, &mac));
    return q8z_stuffer_write_bytes(&conn->handshake.io, mac.data, mac.size);
}

// Compares the peer's MAC with one computed locally over the transcript before this message. The
// received blob points into io and is not copied, so io must stay unchanged until the comparison
// is done.
int tls13_finished_recv(q8z_connection *conn, const uint8_t *finished_key) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(conn->actual_protocol_version >= Q8Z_TLS13, Q8Z_ERR_SAFETY);
    q8z_stuffer *in = &conn->handshake.io;
    // The whole rest of the message is the MAC (a length of 256 or more is not cut to 8 bits).
    const uint32_t length = q8z_stuffer_data_available(in);
    Q8Z_ENSURE(length > 0, Q8Z_ERR_BAD_MESSAGE);
    uint8_t *received_bytes = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, length));
    Q8Z_ENSURE_REF(received_bytes);
    q8z_blob received{};
    Q8Z_GUARD(q8z_blob_init(&received, received_bytes, length));
    uint8_t mac_bytes[Q8Z_TLS_FINISHED_LEN_MAX];
    q8z_blob expected{};
    Q8Z_GUARD(q8z_blob_init(&expected, mac_bytes, sizeof(mac_bytes)));
    Q8Z_GUARD(tls13_finished_mac(conn, finished_key, &expected));
    // Lengths must match before the bytes are compared: with a 32-byte hash, a body of 31 or 33
    // bytes is rejected here. Because the whole body was taken as the MAC, this also rules out
    // trailing data.
    Q8Z_ENSURE(length == expected.size, Q8Z_ERR_BAD_MESSAGE);
    q8z_tls13_keys keys{};
    Q8Z_GUARD(q8z_tls13_keys_from_conn(&keys, conn));
    const int rc = q8z_tls13_mac_verify(&keys, &expected, &received);
    const int error = q8z_errno;
    q8z_tls13_keys_free(&keys);
    if (rc < 0) {
        q8z_errno = error;
    }
    return rc;
}

// The expected value must already be in place, as nothing is computed here. The comparison takes
// constant time so that its duration does not tell how many leading bytes were right.
int read_finished(q8z_connection *conn, const uint8_t *expected) {
    const uint8_t length = finished_length(conn);
    const uint8_t *received = static_cast<const uint8_t *>(q8z_stuffer_raw_read(&conn->handshake.io, length));
    Q8Z_ENSURE_REF(received);
    Q8Z_ENSURE(q8z_constant_time_equals(received, expected, length), Q8Z_ERR_BAD_MESSAGE);
    // verify_data is the whole message.
    Q8Z_ENSURE(q8z_stuffer_data_available(&conn->handshake.io) == 0, Q8Z_ERR_BAD_MESSAGE);
    return 0;
}

}  // namespace

// ---- CertificateVerify, TLS 1.2 and earlier. ----

int q8z_client_cert_verify_send(q8z_connection *conn) {
    // A guard result of 1 ends the call successfully before anything is written, so a repeated
    // call in that state does not append the scheme value to io a second time.
    const int guard = q8z_async_pkey_guard(conn);
    Q8Z_GUARD(guard);
    if (guard == 1) {
        return 0;
    }
    // The scheme is carried on the wire from TLS 1.2 onwards. Earlier versions have no such field,
    // so the fixed MD5+SHA-1 scheme is used and the body starts directly with the signature
    // length.
    const q8z_signature_scheme *scheme = &q8z_rsa_pkcs1_md5_sha1;
    if (conn->actual_protocol_version == Q8Z_TLS12) {
        scheme = conn->client_cert_sig_scheme;
        Q8Z_ENSURE_REF(scheme);
        Q8Z_GUARD(q8z_stuffer_write_uint16(&conn->handshake.io, scheme->iana_value));
    }
    q8z_hash_state digest{};
    int rc = copy_transcript(conn, scheme->hash_alg, &digest);
    if (rc == 0) {
        rc = q8z_async_pkey_sign(conn, scheme->sig_alg, &digest, client_cert_verify_send_complete);
    }
    // Both the error number and its location text are kept across the hash cleanup, then restored
    // without recording a new trace, so the caller sees where the signing failed.
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    q8z_hash_free(&digest);
    if (rc < 0) {
        q8z_error_set_without_trace(error, site);
    }
    return rc;
}

int q8z_client_cert_verify_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_stuffer *in = &conn->handshake.io;
    const q8z_signature_scheme *scheme = &q8z_rsa_pkcs1_md5_sha1;
    if (conn->actual_protocol_version == Q8Z_TLS12) {
        // The scheme the peer names is validated and stored on the connection before it selects
        // the transcript hash. That hash must have been kept running since the first message,
        // which is why all hashes stay required until this point when client authentication is on.
        Q8Z_GUARD(q8z_get_and_validate_negotiated_signature_scheme(conn, in, &conn->client_cert_sig_scheme));
        scheme = conn->client_cert_sig_scheme;
    }
    uint16_t length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &length));
    uint8_t *bytes = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, length));
    Q8Z_ENSURE_REF(bytes);
    q8z_blob signature{};
    Q8Z_GUARD(q8z_blob_init(&signature, bytes, length));
    q8z_hash_state digest{};
    int rc = copy_transcript(conn, scheme->hash_alg, &digest);
    if (rc == 0) {
        rc = q8z_pkey_verify(&conn->client_public_key, scheme->sig_alg, &digest, &signature);
    }
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    q8z_hash_free(&digest);
    if (rc < 0) {
        q8z_error_set_without_trace(error, site);
        return -1;
    }
    // Reached only after a successful verification; from here the hashes kept solely for the
    // client's signature are dropped.
    return q8z_conn_update_required_handshake_hashes(conn);
}

// ---- CertificateVerify, TLS 1.3. ----

int q8z_tls13_cert_verify_send(q8z_connection *conn) {
    const int guard = q8z_async_pkey_guard(conn);
    Q8Z_GUARD(guard);
    if (guard == 1) {
        return 0;
    }
    // A server signs with the connection's scheme, a client with the one chosen for its
    // certificate. The receiver below mirrors this choice, storing the peer's scheme in the
    // corresponding field.
    const q8z_signature_scheme *scheme = conn->mode == Q8Z_SERVER ? conn->conn_sig_scheme : conn->client_cert_sig_scheme;
    Q8Z_ENSURE_REF(scheme);
    Q8Z_ENSURE_REF(conn->our_chain_and_key);
    Q8Z_GUARD(q8z_stuffer_write_uint16(&conn->handshake.io, scheme->iana_value));
    q8z_stuffer content{};
    q8z_hash_state digest{};
    int rc = tls13_cert_verify_content(conn, &content, conn->mode);
    if (rc == 0) {
        rc = hash_content(&content, scheme->hash_alg, &digest);
    }
    if (rc == 0) {
        rc = q8z_async_pkey_sign(conn, scheme->sig_alg, &digest, tls13_write_signature);
    }
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    q8z_hash_free(&digest);
    q8z_stuffer_free(&content);
    if (rc < 0) {
        q8z_error_set_without_trace(error, site);
    }
    return rc;
}

int q8z_tls13_cert_verify_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_stuffer *in = &conn->handshake.io;
    const q8z_signature_scheme **peer_scheme =
        conn->mode == Q8Z_CLIENT ? &conn->conn_sig_scheme : &conn->client_cert_sig_scheme;
    Q8Z_GUARD(q8z_get_and_validate_negotiated_signature_scheme(conn, in, peer_scheme));
    const q8z_signature_scheme *scheme = *peer_scheme;
    uint16_t length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &length));
    Q8Z_ENSURE(length <= q8z_stuffer_data_available(in), Q8Z_ERR_BAD_MESSAGE);
    q8z_blob received{};
    Q8Z_GUARD(q8z_blob_init(&received, static_cast<uint8_t *>(q8z_stuffer_raw_read(in, length)), length));
    q8z_blob signature{};
    // The signature gets its own allocation instead of pointing into io; it is released with the
    // other temporaries whatever the result of the verification.
    Q8Z_GUARD(q8z_dup(&received, &signature));
    q8z_stuffer content{};
    q8z_hash_state digest{};
    const q8z_mode peer = conn->mode == Q8Z_CLIENT ? Q8Z_SERVER : Q8Z_CLIENT;
    int rc = tls13_cert_verify_content(conn, &content, peer);
    if (rc == 0) {
        rc = hash_content(&content, scheme->hash_alg, &digest);
    }
    if (rc == 0) {
        // The key belongs to the peer, so a client verifies with the server's public key and a
        // server with the client's. It must have been stored from the peer's certificate before
        // this message is handled.
        const q8z_pkey *key = conn->mode == Q8Z_CLIENT ? &conn->server_public_key : &conn->client_public_key;
        rc = q8z_pkey_verify(key, scheme->sig_alg, &digest, &signature);
    }
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    q8z_hash_free(&digest);
    q8z_stuffer_free(&content);
    q8z_free(&signature);
    if (rc < 0) {
        q8z_error_set_without_trace(error, site);
    }
    return rc;
}

// ---- Finished, TLS 1.2 and earlier. ----

int q8z_client_finished_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_GUARD(q8z_prf_client_finished(conn));
    // New keys start with record sequence number 0. Pointing conn->client at the secure parameters
    // makes the client direction use them from here on, so the Finished body written next belongs
    // under the new keys.
    std::memset(conn->secure.client_sequence_number, 0, Q8Z_TLS_SEQUENCE_NUM_LEN);
    conn->client = &conn->secure;
    return q8z_stuffer_write_bytes(&conn->handshake.io, conn->handshake.client_finished, finished_length(conn));
}

int q8z_server_finished_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_GUARD(q8z_prf_server_finished(conn));
    Q8Z_GUARD(q8z_stuffer_write_bytes(&conn->handshake.io, conn->handshake.server_finished, finished_length(conn)));
    std::memset(conn->secure.server_sequence_number, 0, Q8Z_TLS_SEQUENCE_NUM_LEN);
    conn->server = &conn->secure;
    // Either sign of resumption is enough: the resumed flag or a handshake type without
    // FULL_HANDSHAKE.
    if (conn->client_session_resumed || !(conn->handshake.handshake_type & FULL_HANDSHAKE)) {
        // In an abbreviated handshake the server's Finished comes first.
        Q8Z_GUARD(q8z_prf_key_expansion(conn));
    }
    return 0;
}

int q8z_server_finished_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return read_finished(conn, conn->handshake.server_finished);
}

int q8z_client_finished_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_GUARD(read_finished(conn, conn->handshake.client_finished));
    // The only place a failed RSA premaster decryption or version check surfaces.
    Q8Z_ENSURE(!conn->handshake.rsa_failed, Q8Z_ERR_BAD_MESSAGE);
    return 0;
}

// ---- Finished, TLS 1.3 (each side's finished key is held in its Finished value). ----

int q8z_tls13_client_finished_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return tls13_finished_send(conn, conn->handshake.client_finished);
}

int q8z_tls13_server_finished_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return tls13_finished_send(conn, conn->handshake.server_finished);
}

int q8z_tls13_client_finished_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return tls13_finished_recv(conn, conn->handshake.client_finished);
}

int q8z_tls13_server_finished_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return tls13_finished_recv(conn, conn->handshake.server_finished);
}

// A missing connection or configuration counts as disabled instead of raising an error. QUIC turns
// it off because it does not carry the TLS compatibility records.
bool q8z_is_middlebox_compat_enabled(q8z_connection *conn) {
    return conn != nullptr && conn->config != nullptr && q8z_connection_get_protocol_version(conn) >= Q8Z_TLS13 &&
           !conn->config->quic_enabled;
}

}  // extern "C"
