// Handshake framing, the running transcript hashes, the HelloRetryRequest transcript rewrite, the
// handshake-type flags and the server's certificate choice by the name the client sent.
#include <cstring>

#include "crypto/q8z_tls13_key_schedule.h"
#include "internal/macros.h"
#include "q8z/containers.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_tls13_secrets.h"

extern "C" {

// Keeps the handshake's shared record in conn->handshake consistent while messages pass through
// it. A message is framed by writing a header with an empty length, appending the body, and then
// filling the length in. Its bytes are fed to each running hash that is flagged as required, and
// the flags are recomputed as negotiation narrows the choice. For TLS 1.3 the hash is also
// snapshotted at two messages, and rewritten after a retry request. Handshake-type bits are shared
// between protocol families, so their accessors depend on the negotiated version. The name lookup
// fills the connection's exact or wildcard certificate matches.
const char *const tls12_handshake_type_names[7] = {
    "NEGOTIATED|",          "FULL_HANDSHAKE|",     "CLIENT_AUTH|", "NO_CLIENT_CERT|", "TLS12_PERFECT_FORWARD_SECRECY|",
    "OCSP_STATUS|",         "WITH_SESSION_TICKET|",
};
// Entry i names the flag 1 << i, so the order must follow the flag values: index 4 is 0x10, which
// reads HELLO_RETRY_REQUEST here but TLS12_PERFECT_FORWARD_SECRECY in the table above.
const char *const tls13_handshake_type_names[8] = {
    "NEGOTIATED|",          "FULL_HANDSHAKE|",   "CLIENT_AUTH|",     "NO_CLIENT_CERT|",
    "HELLO_RETRY_REQUEST|", "MIDDLEBOX_COMPAT|", "WITH_EARLY_DATA|", "EARLY_CLIENT_CCS|",
};

// ---- Framing. ----

int q8z_handshake_write_header(q8z_stuffer *out, uint8_t message_type) {
    Q8Z_ENSURE_REF(out);
    // The header has to be the first unread data, because q8z_handshake_finish_header takes
    // everything available as one message and patches the length at its start.
    Q8Z_ENSURE(q8z_stuffer_data_available(out) == 0, Q8Z_ERR_HANDSHAKE_STATE);
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, message_type));
    // Three zero bytes hold the place of the length until the body size is known.
    Q8Z_GUARD(q8z_stuffer_write_uint24(out, 0));
    return 0;
}

int q8z_handshake_finish_header(q8z_stuffer *out) {
    Q8Z_ENSURE_REF(out);
    // Counts header and body together. A 100-byte body gives total 104 and payload 100, stored as
    // 00 00 64; a message without a body has total 4 and length 0.
    const uint32_t total = q8z_stuffer_data_available(out);
    Q8Z_ENSURE(total >= Q8Z_TLS_HANDSHAKE_HEADER_LENGTH, Q8Z_ERR_SIZE_MISMATCH);
    Q8Z_ENSURE(total <= Q8Z_MAX_WRITTEN_HANDSHAKE_MESSAGE_LENGTH, Q8Z_ERR_SIZE_MISMATCH);
    const uint32_t payload = total - Q8Z_TLS_HANDSHAKE_HEADER_LENGTH;
    // Moves the write cursor back to the start, steps over the type byte, overwrites the
    // placeholder, and then steps over the body. Without the last skip the cursor would stay
    // behind the header and the body would no longer count as written.
    Q8Z_GUARD(q8z_stuffer_rewrite(out));
    Q8Z_GUARD(q8z_stuffer_skip_write(out, 1));
    Q8Z_GUARD(q8z_stuffer_write_uint24(out, payload));
    Q8Z_GUARD(q8z_stuffer_skip_write(out, payload));
    return 0;
}

int q8z_handshake_parse_header(q8z_connection *conn, uint8_t *message_type, uint32_t *length) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(message_type);
    Q8Z_ENSURE_REF(length);
    q8z_stuffer *io = &conn->handshake.io;
    // Needs the full 4 bytes up front, so a partial header is refused without consuming its type
    // byte. On success the read cursor stands at the first body byte, and length can be anything a
    // 24-bit field holds.
    Q8Z_ENSURE(q8z_stuffer_data_available(io) >= Q8Z_TLS_HANDSHAKE_HEADER_LENGTH, Q8Z_ERR_SIZE_MISMATCH);
    Q8Z_GUARD(q8z_stuffer_read_uint8(io, message_type));
    Q8Z_GUARD(q8z_stuffer_read_uint24(io, length));
    return 0;
}

// ---- Transcript. ----

int q8z_handshake_get_hash_state_ptr(q8z_connection *conn, q8z_hash_algorithm hash_alg, q8z_hash_state **hash_state) {
    // Hands out the live state inside the connection, so whatever is done through the pointer
    // changes the transcript itself. An algorithm without a running state, such as Q8Z_HASH_NONE,
    // is an error.
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(hash_state);
    q8z_handshake *h = &conn->handshake;
    switch (hash_alg) {
        case Q8Z_HASH_MD5: *hash_state = &h->md5; break;
        case Q8Z_HASH_SHA1: *hash_state = &h->sha1; break;
        case Q8Z_HASH_SHA224: *hash_state = &h->sha224; break;
        case Q8Z_HASH_SHA256: *hash_state = &h->sha256; break;
        case Q8Z_HASH_SHA384: *hash_state = &h->sha384; break;
        case Q8Z_HASH_SHA512: *hash_state = &h->sha512; break;
        case Q8Z_HASH_MD5_SHA1: *hash_state = &h->md5_sha1; break;
        default: Q8Z_BAIL(Q8Z_ERR_HASH_INVALID_ALGORITHM);
    }
    return 0;
}

int q8z_handshake_get_hash_state(q8z_connection *conn, q8z_hash_algorithm hash_alg, q8z_hash_state *hash_state) {
    Q8Z_ENSURE_REF(hash_state);
    q8z_hash_state *running = nullptr;
    Q8Z_GUARD(q8z_handshake_get_hash_state_ptr(conn, hash_alg, &running));
    *hash_state = *running;
    return 0;
}

int q8z_handshake_reset_hash_state(q8z_connection *conn, q8z_hash_algorithm hash_alg) {
    q8z_hash_state *running = nullptr;
    Q8Z_GUARD(q8z_handshake_get_hash_state_ptr(conn, hash_alg, &running));
    return q8z_hash_reset(running);
}

int q8z_handshake_require_all_hashes(q8z_handshake *handshake) {
    Q8Z_ENSURE_REF(handshake);
    // The flags are bytes indexed by the algorithm value, so filling the array with 1 marks each
    // algorithm as required.
    std::memset(handshake->required_hash_algs, 1, sizeof(handshake->required_hash_algs));
    return 0;
}

int q8z_handshake_require_hash(q8z_handshake *handshake, q8z_hash_algorithm hash_alg) {
    Q8Z_ENSURE_REF(handshake);
    Q8Z_ENSURE(static_cast<uint32_t>(hash_alg) < sizeof(handshake->required_hash_algs), Q8Z_ERR_HASH_INVALID_ALGORITHM);
    handshake->required_hash_algs[hash_alg] = 1;
    return 0;
}

uint8_t q8z_handshake_is_hash_required(q8z_handshake *handshake, q8z_hash_algorithm hash_alg) {
    // Null and out-of-range input read as not required, which lets callers use the answer as a
    // plain condition.
    if (handshake == nullptr || static_cast<uint32_t>(hash_alg) >= sizeof(handshake->required_hash_algs)) {
        return 0;
    }
    return handshake->required_hash_algs[hash_alg];
}

int q8z_conn_update_required_handshake_hashes(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_handshake *h = &conn->handshake;
    // The set is rebuilt from nothing on each call, so hashes needed earlier but not now stop
    // being updated. A dropped hash misses the following messages and cannot be picked up again
    // later.
    std::memset(h->required_hash_algs, 0, sizeof(h->required_hash_algs));
    q8z_message_id message = CLIENT_HELLO;
    Q8Z_GUARD(q8z_conn_get_current_message_type(conn, &message));
    q8z_cert_auth_type auth = Q8Z_CERT_AUTH_NONE;
    Q8Z_GUARD(q8z_connection_get_client_auth_type(conn, &auth));
    // Compares positions in the message enum, so this holds for ids below CLIENT_CERT_VERIFY. From
    // that message on the signature's hash is settled and the version alone decides.
    if (auth != Q8Z_CERT_AUTH_NONE && message < CLIENT_CERT_VERIFY) {
        // The hash a client certificate signature will need is not known yet.
        return q8z_handshake_require_all_hashes(h);
    }
    switch (conn->actual_protocol_version) {
        case Q8Z_SSLv3:
        case Q8Z_TLS10:
        case Q8Z_TLS11:
            // Requiring both also keeps the combined MD5+SHA-1 state running, since the update
            // function advances it when these two flags are set.
            Q8Z_GUARD(q8z_handshake_require_hash(h, Q8Z_HASH_MD5));
            Q8Z_GUARD(q8z_handshake_require_hash(h, Q8Z_HASH_SHA1));
            break;
        case Q8Z_TLS12:
        case Q8Z_TLS13: {
            // The PRF hash comes from the negotiated suite, so the suite must be set before this
            // is called. A suite whose PRF uses SHA-384, for example, leaves SHA-384 as the one
            // hash still updated.
            Q8Z_ENSURE_REF(conn->secure.cipher_suite);
            q8z_hash_algorithm alg = Q8Z_HASH_NONE;
            Q8Z_GUARD(q8z_hmac_hash_alg(conn->secure.cipher_suite->prf_alg, &alg));
            Q8Z_GUARD(q8z_handshake_require_hash(h, alg));
            break;
        }
        default: break;
    }
    return 0;
}

int q8z_conn_update_handshake_hashes(q8z_connection *conn, q8z_blob *data) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(data);
    q8z_handshake *h = &conn->handshake;
    const bool md5 = q8z_handshake_is_hash_required(h, Q8Z_HASH_MD5);
    const bool sha1 = q8z_handshake_is_hash_required(h, Q8Z_HASH_SHA1);
    if (md5) {
        Q8Z_GUARD(q8z_hash_update(&h->md5, data->data, data->size));
    }
    if (sha1) {
        Q8Z_GUARD(q8z_hash_update(&h->sha1, data->data, data->size));
    }
    // The combined state has no flag check of its own: it follows MD5 and SHA-1 together, and it
    // would lack data if one of them were dropped.
    if (md5 && sha1) {
        Q8Z_GUARD(q8z_hash_update(&h->md5_sha1, data->data, data->size));
    }
    struct Running {
        q8z_hash_algorithm alg;
        q8z_hash_state *state;
    };
    const Running sha2[] = {{Q8Z_HASH_SHA224, &h->sha224},
                            {Q8Z_HASH_SHA256, &h->sha256},
                            {Q8Z_HASH_SHA384, &h->sha384},
                            {Q8Z_HASH_SHA512, &h->sha512}};
    for (const Running &r : sha2) {
        if (q8z_handshake_is_hash_required(h, r.alg)) {
            Q8Z_GUARD(q8z_hash_update(r.state, data->data, data->size));
        }
    }
    // The snapshots are taken after the updates above, so they include the bytes of the message
    // itself. When a message arrives in several calls each one overwrites the snapshot, and the
    // last leaves it complete.
    if (q8z_connection_get_protocol_version(conn) >= Q8Z_TLS13) {
        q8z_message_id message = CLIENT_HELLO;
        Q8Z_GUARD(q8z_conn_get_current_message_type(conn, &message));
        if (message == SERVER_HELLO) {
            Q8Z_GUARD(q8z_tls13_conn_copy_hash(conn, &h->server_hello_copy));
        } else if (message == SERVER_FINISHED) {
            Q8Z_GUARD(q8z_tls13_conn_copy_hash(conn, &h->server_finished_copy));
        }
    }
    return 0;
}

// Copies the running hash of the negotiated suite into dest, which must already be a usable hash
// state. The keys are set up merely to learn the algorithm and are freed on both outcomes; a copy
// error takes precedence over a cleanup error.
int q8z_tls13_conn_copy_hash(q8z_connection *conn, q8z_hash_state *dest) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(dest);
    q8z_tls13_keys keys{};
    Q8Z_GUARD(q8z_tls13_keys_from_conn(&keys, conn));
    q8z_hash_state *running = nullptr;
    int rc = q8z_handshake_get_hash_state_ptr(conn, keys.hash_algorithm, &running);
    if (rc == 0) {
        rc = q8z_hash_copy(dest, running);
    }
    const int free_rc = q8z_tls13_keys_free(&keys);
    return rc < 0 ? rc : free_rc;
}

namespace {

// Replaces the first ClientHello in the suite's transcript with a synthetic message carrying its
// digest, as TLS 1.3 requires after a HelloRetryRequest. It must run while the transcript holds
// just that ClientHello, before the retry request is added.
int recreate_transcript(q8z_connection *conn, q8z_tls13_keys *keys) {
    q8z_hash_state *running = nullptr;
    Q8Z_GUARD(q8z_handshake_get_hash_state_ptr(conn, keys->hash_algorithm, &running));
    uint8_t client_hello_digest[Q8Z_TLS13_SECRET_MAX_LEN];
    q8z_hash_state copy{};
    Q8Z_GUARD(q8z_hash_new(&copy));
    // The digest is taken from a copy and stored in a local buffer, so it survives the reset of
    // the running state that follows.
    int rc = q8z_hash_copy(&copy, running);
    if (rc == 0) {
        rc = q8z_hash_digest(&copy, client_hello_digest, keys->size);
    }
    const int free_rc = q8z_hash_free(&copy);
    Q8Z_GUARD(rc);
    Q8Z_GUARD(free_rc);
    Q8Z_GUARD(q8z_hash_reset(running));
    // A message_hash message: type 254, 24-bit length, then Hash(ClientHello1).
    uint8_t header[Q8Z_TLS_HANDSHAKE_HEADER_LENGTH] = {TLS_MESSAGE_HASH, 0, 0, keys->size};
    q8z_blob header_blob{};
    Q8Z_GUARD(q8z_blob_init(&header_blob, header, sizeof(header)));
    // For a 32-byte hash the header is FE 00 00 20, so with the digest 36 bytes enter the fresh
    // transcript. They go through the normal update path, which means the suite's hash must be
    // flagged as required or nothing would be added.
    Q8Z_GUARD(q8z_conn_update_handshake_hashes(conn, &header_blob));
    q8z_blob digest_blob{};
    Q8Z_GUARD(q8z_blob_init(&digest_blob, client_hello_digest, keys->size));
    return q8z_conn_update_handshake_hashes(conn, &digest_blob);
}

}  // namespace

int q8z_server_hello_retry_recreate_transcript(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_tls13_keys keys{};
    Q8Z_GUARD(q8z_tls13_keys_from_conn(&keys, conn));
    const int rc = recreate_transcript(conn, &keys);
    const int free_rc = q8z_tls13_keys_free(&keys);
    return rc < 0 ? rc : free_rc;
}

int q8z_handshake_validate(const q8z_handshake *handshake) {
    Q8Z_ENSURE_REF(handshake);
    // The eight flag bits give types 0 to 255, and message numbers run from 0 to 31.
    Q8Z_ENSURE(handshake->handshake_type < 256, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(handshake->message_number >= 0 && handshake->message_number < 32, Q8Z_ERR_SAFETY);
    return 0;
}

// ---- Handshake type. ----

int q8z_handshake_type_set_flag(q8z_connection *conn, q8z_handshake_type_flag flag) {
    Q8Z_ENSURE_REF(conn);
    // These low four bits mean the same in both protocol families, so no version check is needed
    // and they can be set before a version is agreed.
    conn->handshake.handshake_type |= flag;
    return 0;
}

bool q8z_handshake_type_check_flag(q8z_connection *conn, q8z_handshake_type_flag flag) {
    return conn != nullptr && (conn->handshake.handshake_type & flag) != 0;
}

int q8z_handshake_type_set_tls12_flag(q8z_connection *conn, q8z_tls12_handshake_type_flag flag) {
    Q8Z_ENSURE_REF(conn);
    // Bits from 0x10 up are reused by TLS 1.3, so setting one under the wrong version would switch
    // on an unrelated feature: 0x40 is WITH_SESSION_TICKET here but WITH_EARLY_DATA there.
    Q8Z_ENSURE(q8z_connection_get_protocol_version(conn) < Q8Z_TLS13, Q8Z_ERR_HANDSHAKE_STATE);
    conn->handshake.handshake_type |= flag;
    return 0;
}

int q8z_handshake_type_unset_tls12_flag(q8z_connection *conn, q8z_tls12_handshake_type_flag flag) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(q8z_connection_get_protocol_version(conn) < Q8Z_TLS13, Q8Z_ERR_HANDSHAKE_STATE);
    conn->handshake.handshake_type &= ~static_cast<uint32_t>(flag);
    return 0;
}

bool q8z_handshake_type_check_tls12_flag(q8z_connection *conn, q8z_tls12_handshake_type_flag flag) {
    // Under TLS 1.3 the answer is false even if the bit is set, because the bit then belongs to
    // the other family. The check never raises an error, unlike the setter.
    return conn != nullptr && q8z_connection_get_protocol_version(conn) <= Q8Z_TLS12 &&
           (conn->handshake.handshake_type & flag) != 0;
}

int q8z_handshake_type_set_tls13_flag(q8z_connection *conn, q8z_tls13_handshake_type_flag flag) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(q8z_connection_get_protocol_version(conn) >= Q8Z_TLS13, Q8Z_ERR_HANDSHAKE_STATE);
    conn->handshake.handshake_type |= flag;
    return 0;
}

bool q8z_handshake_type_check_tls13_flag(q8z_connection *conn, q8z_tls13_handshake_type_flag flag) {
    return conn != nullptr && q8z_connection_get_protocol_version(conn) >= Q8Z_TLS13 &&
           (conn->handshake.handshake_type & flag) != 0;
}

int q8z_handshake_type_reset(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    conn->handshake.handshake_type = INITIAL;
    return 0;
}

// ---- Certificate choice by server name. ----

int q8z_create_wildcard_hostname(q8z_stuffer *hostname, q8z_stuffer *output) {
    Q8Z_ENSURE_REF(hostname);
    Q8Z_ENSURE_REF(output);
    // Advance to the first dot, leaving it unread.
    while (q8z_stuffer_data_available(hostname) > 0 && hostname->blob.data[hostname->read_cursor] != '.') {
        Q8Z_GUARD(q8z_stuffer_skip_read(hostname, 1));
    }
    const uint32_t rest = q8z_stuffer_data_available(hostname);
    // A name without a dot, such as localhost, leaves output empty, which the caller takes to mean
    // that no wildcard form exists.
    if (rest == 0) {
        return 0;
    }
    Q8Z_GUARD(q8z_stuffer_write_uint8(output, '*'));
    Q8Z_GUARD(q8z_stuffer_write_bytes(output, hostname->blob.data + hostname->read_cursor, rest));
    Q8Z_GUARD(q8z_stuffer_skip_read(hostname, rest));
    return 0;
}

}  // extern "C"

namespace {

// Looks the name up and copies one certificate pointer per certificate type into matches. On a
// miss neither matches nor found is touched, so found keeps whatever value it had before.
int find_cert_matches(q8z_map *map, q8z_blob *name, q8z_cert_chain_and_key *matches[Q8Z_CERT_TYPE_COUNT],
                      uint8_t *found) {
    Q8Z_ENSURE_REF(map);
    q8z_blob value{};
    bool key_found = false;
    Q8Z_GUARD(q8z_map_lookup(map, name, &value, &key_found));
    if (key_found) {
        // The map stores plain bytes, so their size is checked before they are copied into a typed
        // entry.
        Q8Z_ENSURE(value.size == sizeof(certs_by_type), Q8Z_ERR_SAFETY);
        certs_by_type entry{};
        std::memcpy(&entry, value.data, sizeof(entry));
        for (size_t i = 0; i < Q8Z_CERT_TYPE_COUNT; ++i) {
            matches[i] = entry.certs[i];
        }
        *found = 1;
    }
    return 0;
}

}  // namespace

extern "C" {

int q8z_conn_find_name_matching_certs(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    // strnlen stops at the end of the array even if no 0 byte is present. Without a name there is
    // nothing to match, and that counts as success.
    const size_t len = strnlen(conn->server_name, sizeof(conn->server_name));
    if (len == 0) {
        return 0;
    }
    Q8Z_ENSURE(len < 256, Q8Z_ERR_SAFETY);
    uint8_t normalized[256] = {};
    std::memcpy(normalized, conn->server_name, len);
    q8z_blob name{};
    Q8Z_GUARD(q8z_blob_init(&name, normalized, static_cast<uint32_t>(len)));
    // Lowercasing is done on a local copy, leaving conn->server_name as the client sent it. The
    // lookup then ignores the case of the request, provided the map's keys are lowercase.
    Q8Z_GUARD(q8z_blob_char_to_lower(&name));
    Q8Z_GUARD(find_cert_matches(conn->config->domain_name_to_cert_map, &name, conn->exact_sni_matches,
                                &conn->exact_sni_match_exists));
    // The wildcard form is tried only when no exact match exists, so an exact certificate takes
    // precedence. Its buffer suffices: a 255-byte name beginning with a dot grows by the asterisk
    // to 256 bytes.
    if (!conn->exact_sni_match_exists) {
        uint8_t wildcard[256] = {};
        q8z_blob wildcard_blob{};
        Q8Z_GUARD(q8z_blob_init(&wildcard_blob, wildcard, sizeof(wildcard)));
        q8z_stuffer in{};
        q8z_stuffer out{};
        Q8Z_GUARD(q8z_stuffer_init(&in, &name));
        // Initialising the stuffer over the name does not make its bytes readable; advancing the
        // write cursor by the name's size does.
        Q8Z_GUARD(q8z_stuffer_skip_write(&in, name.size));
        Q8Z_GUARD(q8z_stuffer_init(&out, &wildcard_blob));
        Q8Z_GUARD(q8z_create_wildcard_hostname(&in, &out));
        const uint32_t wildcard_len = q8z_stuffer_data_available(&out);
        if (wildcard_len == 0) {
            return 0;
        }
        // The blob was set up with the full 256 bytes for writing and is cut to the bytes
        // produced, since its size is part of the lookup key.
        wildcard_blob.size = wildcard_len;
        Q8Z_GUARD(find_cert_matches(conn->config->domain_name_to_cert_map, &wildcard_blob, conn->wc_sni_matches,
                                    &conn->wc_sni_match_exists));
    }
    // The flag is sticky: once a name has matched, a later lookup without a match does not clear
    // it.
    conn->server_name_used = conn->server_name_used || conn->exact_sni_match_exists || conn->wc_sni_match_exists;
    return 0;
}

}  // extern "C"
