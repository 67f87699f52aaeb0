// Reading one record: whole header and body through the receive callback, header checks (the
// record size limit included), and removal of the protection of each cipher kind with the
// constant-time CBC check and the TLS 1.3 inner content type.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/macros.h"
#include "q8z/hkdf.h"
#include "utils/q8z_safety.h"
#include "tls/q8z_alerts.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_record.h"
#include "tls/q8z_tls13.h"

namespace {

constexpr uint32_t kMaxMacSize = 64;

// The parameters the peer's records are read with.
struct Direction {
    q8z_crypto_parameters *params;
    q8z_session_key *key;
    q8z_hmac_state *mac;
    uint8_t *implicit_iv;
    uint8_t *sequence_number;
};

Direction reader_direction(q8z_connection *conn, q8z_crypto_parameters *params) {
    if (conn->mode == Q8Z_SERVER) {
        return {params, &params->client_key, &params->client_record_mac, params->client_implicit_iv,
                params->client_sequence_number};
    }
    return {params, &params->server_key, &params->server_record_mac, params->server_implicit_iv,
            params->server_sequence_number};
}

int increment(uint8_t *sequence_number) {
    q8z_blob seq{};
    Q8Z_GUARD(q8z_blob_init(&seq, sequence_number, Q8Z_TLS_SEQUENCE_NUM_LEN));
    return q8z_increment_sequence_number(&seq);
}

int write_payload_length(uint8_t *header, uint32_t payload) {
    Q8Z_ENSURE(payload <= UINT16_MAX, Q8Z_ERR_SAFETY);
    header[3] = static_cast<uint8_t>(payload >> 8);
    header[4] = static_cast<uint8_t>(payload & 0xff);
    return 0;
}

int mac_header(q8z_connection *conn, q8z_hmac_state *mac, const uint8_t *sequence_number, const uint8_t *header) {
    Q8Z_GUARD(q8z_hmac_reset(mac));
    Q8Z_GUARD(q8z_hmac_update(mac, sequence_number, Q8Z_TLS_SEQUENCE_NUM_LEN));
    if (conn->actual_protocol_version == Q8Z_SSLv3) {
        Q8Z_GUARD(q8z_hmac_update(mac, header, 1));
        Q8Z_GUARD(q8z_hmac_update(mac, header + 3, 2));
    } else {
        Q8Z_GUARD(q8z_hmac_update(mac, header, Q8Z_TLS_RECORD_HEADER_LENGTH));
    }
    return 0;
}

// The body of the record in in (which holds exactly the body).
int record_body(q8z_connection *conn, uint16_t encrypted_length, q8z_blob *body) {
    Q8Z_ENSURE(q8z_stuffer_data_available(&conn->in) == encrypted_length, Q8Z_ERR_SAFETY);
    auto *data = conn->in.blob.data + conn->in.read_cursor;
    Q8Z_ENSURE(data != nullptr || encrypted_length == 0, Q8Z_ERR_NULL);
    return q8z_blob_init(body, data, encrypted_length);
}

// Common end of a successful parse: in holds the payload (after explicit_iv bytes, trailing bytes
// wiped) and is marked plaintext.
int finish_parse(q8z_connection *conn, uint32_t explicit_iv, uint32_t trailing) {
    Q8Z_GUARD(q8z_stuffer_reread(&conn->in));
    Q8Z_GUARD(q8z_stuffer_reread(&conn->header_in));
    Q8Z_GUARD(q8z_stuffer_skip_read(&conn->in, explicit_iv));
    Q8Z_GUARD(q8z_stuffer_wipe_n(&conn->in, trailing));
    conn->in_decrypted = 1;
    return 0;
}

int fail_wiping(q8z_connection *conn) {
    (void)q8z_stuffer_wipe(&conn->in);
    Q8Z_BAIL(Q8Z_ERR_BAD_MESSAGE);
}

bool is_protected(const q8z_crypto_parameters *params) {
    return params->cipher_suite != nullptr && params->cipher_suite->record_alg != nullptr &&
           params->cipher_suite->record_alg->cipher != &q8z_null_cipher;
}

bool handshake_complete(q8z_connection *conn) {
    q8z_message_id message = CLIENT_HELLO;
    return q8z_conn_get_current_message_type(conn, &message) == 0 && message == APPLICATION_DATA;
}

// The parameters a record of this type is read with. In TLS 1.3, once the peer's direction is
// protected, only application_data records may carry it: the compatibility ChangeCipherSpec of
// the handshake is the one record still read in the clear; any other outer type is unexpected.
// Alerts and ChangeCipherSpec that arrive before the keys are in use are read in the clear.
int reading_params(q8z_connection *conn, uint8_t content_type, q8z_crypto_parameters **out) {
    q8z_crypto_parameters *params = conn->mode == Q8Z_SERVER ? conn->client : conn->server;
    Q8Z_ENSURE_REF(params);
    if (conn->actual_protocol_version == Q8Z_TLS13 && content_type != TLS_APPLICATION_DATA && is_protected(params)) {
        Q8Z_ENSURE(content_type == TLS_CHANGE_CIPHER_SPEC && !handshake_complete(conn), Q8Z_ERR_BAD_MESSAGE);
    }
    if (q8z_is_tls13_plaintext_content(conn, content_type)) {
        params = &conn->initial;
    }
    *out = params;
    return 0;
}

// All ones when a < b, else 0, without a branch.
uint32_t ct_less_mask(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>(0) - static_cast<uint32_t>((static_cast<uint64_t>(a) - b) >> 63);
}

}  // namespace

extern "C" {

int q8z_read_in_bytes(q8z_connection *conn, q8z_stuffer *output, uint32_t length) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(output);
    // Each pass either moves at least one byte or leaves.
    while (q8z_stuffer_data_available(output) < length) {
        const uint32_t missing = length - q8z_stuffer_data_available(output);
        errno = 0;
        const int r = q8z_connection_recv_stuffer(output, conn, missing);
        if (r < 0) {
            const int saved_errno = errno;
            Q8Z_ENSURE(saved_errno != EAGAIN && saved_errno != EWOULDBLOCK, Q8Z_ERR_IO_BLOCKED);
            Q8Z_BAIL(Q8Z_ERR_IO);
        }
        if (r == 0) {
            conn->closed = 1;
            Q8Z_BAIL(Q8Z_ERR_CLOSED);
        }
        conn->wire_bytes_in += static_cast<uint64_t>(r);
    }
    return 0;
}

int q8z_record_header_parse(q8z_connection *conn, uint8_t *content_type, uint16_t *fragment_length) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(content_type);
    Q8Z_ENSURE_REF(fragment_length);
    q8z_stuffer *in = &conn->header_in;
    Q8Z_ENSURE(q8z_stuffer_data_available(in) >= Q8Z_TLS_RECORD_HEADER_LENGTH, Q8Z_ERR_BAD_MESSAGE);
    uint8_t version[2];
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, content_type));
    Q8Z_GUARD(q8z_stuffer_read_bytes(in, version, sizeof(version)));
    if (conn->version_established) {
        // The bytes must name the version itself (2.13 or 0.33 is no TLS 1.2).
        const uint8_t expected = std::min<uint8_t>(conn->actual_protocol_version, Q8Z_TLS12);
        Q8Z_ENSURE(q8z_protocol_version_from_wire(version) == expected, Q8Z_ERR_BAD_MESSAGE);
    }
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, fragment_length));
    // Longer records are a record_overflow in every version (RFC 5246 section 6.2, RFC 8446
    // section 5.2): refused with that alert before the body is read. A record that travels
    // unprotected holds at most 2^14 bytes of plaintext.
    q8z_crypto_parameters *params = nullptr;
    Q8Z_GUARD(reading_params(conn, *content_type, &params));
    const bool tls13 = conn->version_established && conn->actual_protocol_version >= Q8Z_TLS13;
    uint32_t limit = tls13 ? Q8Z_TLS13_MAXIMUM_RECORD_BODY : Q8Z_TLS12_MAXIMUM_RECORD_BODY;
    if (!is_protected(params)) {
        limit = Q8Z_TLS_MAXIMUM_FRAGMENT_LENGTH;
    }
    if (*fragment_length > limit) {
        Q8Z_GUARD(q8z_queue_reader_record_overflow_alert(conn));
        Q8Z_BAIL(Q8Z_ERR_BAD_MESSAGE);
    }
    Q8Z_GUARD(q8z_stuffer_reread(in));
    return 0;
}

int q8z_sslv2_record_header_parse(q8z_connection *conn, uint8_t *record_type, uint8_t *client_protocol_version,
                                  uint16_t *fragment_length) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(record_type);
    Q8Z_ENSURE_REF(client_protocol_version);
    Q8Z_ENSURE_REF(fragment_length);
    q8z_stuffer *in = &conn->header_in;
    Q8Z_ENSURE(q8z_stuffer_data_available(in) >= Q8Z_TLS_RECORD_HEADER_LENGTH, Q8Z_ERR_BAD_MESSAGE);
    uint16_t length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &length));
    length &= 0x7fff;
    // Too short to hold the message type and version: the peer's malformed input.
    Q8Z_ENSURE(length >= 3, Q8Z_ERR_BAD_MESSAGE);
    uint8_t version[2];
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, record_type));
    Q8Z_GUARD(q8z_stuffer_read_bytes(in, version, sizeof(version)));
    // An SSLv2 hello has no extensions and so cannot ask for TLS 1.3: at most TLS 1.2, and a
    // version below 3.0 (0.2 is SSL 2.0 itself) is unknown, refused with protocol_version.
    *client_protocol_version = q8z_legacy_version_from_wire(version);
    *fragment_length = static_cast<uint16_t>(length - 3);
    return 0;
}

bool q8z_is_tls13_plaintext_content(q8z_connection *conn, uint8_t content_type) {
    return conn != nullptr && conn->actual_protocol_version == Q8Z_TLS13 &&
           (content_type == TLS_ALERT || content_type == TLS_CHANGE_CIPHER_SPEC);
}

int q8z_record_parse_stream(const q8z_cipher_suite *cipher_suite, q8z_connection *conn, uint8_t content_type,
                            uint16_t encrypted_length, uint8_t *implicit_iv, q8z_hmac_state *mac,
                            uint8_t *sequence_number, q8z_session_key *session_key) {
    (void)content_type;
    (void)implicit_iv;
    Q8Z_ENSURE_REF(cipher_suite);
    Q8Z_ENSURE_REF(conn);
    uint8_t *header = conn->header_in.blob.data;
    Q8Z_ENSURE_REF(header);
    q8z_blob body{};
    Q8Z_GUARD(record_body(conn, encrypted_length, &body));
    uint8_t mac_size = 0;
    Q8Z_GUARD(q8z_hmac_digest_size(cipher_suite->record_alg->hmac_alg, &mac_size));
    Q8Z_ENSURE(body.size >= mac_size, Q8Z_ERR_SAFETY);
    const uint32_t payload = body.size - mac_size;
    Q8Z_GUARD(cipher_suite->record_alg->cipher->io.stream.decrypt(session_key, &body, &body));
    Q8Z_GUARD(write_payload_length(header, payload));
    Q8Z_ENSURE(mac_size <= kMaxMacSize, Q8Z_ERR_SAFETY);
    if (mac_size > 0) {
        Q8Z_GUARD(mac_header(conn, mac, sequence_number, header));
    }
    Q8Z_GUARD(increment(sequence_number));
    if (mac_size > 0) {
        uint8_t check[kMaxMacSize];
        Q8Z_GUARD(q8z_hmac_update(mac, body.data, payload));
        Q8Z_GUARD(q8z_hmac_digest(mac, check, mac_size));
        if (q8z_hmac_digest_verify(body.data + payload, check, mac_size) < 0) {
            return fail_wiping(conn);
        }
    }
    return finish_parse(conn, 0, mac_size);
}

int q8z_verify_cbc(q8z_connection *conn, q8z_hmac_state *hmac, q8z_blob *decrypted) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(hmac);
    Q8Z_ENSURE_REF(decrypted);
    const uint8_t *d = decrypted->data;
    const uint32_t n = decrypted->size;
    const uint32_t m = hmac->digest_size;
    Q8Z_ENSURE(n > m, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(m <= kMaxMacSize, Q8Z_ERR_SAFETY);
    const uint32_t pp = n - m;
    const uint8_t pad = d[n - 1];
    // A padding length that runs past the payload is a mismatch like any other: the work below
    // does not depend on it.
    const uint32_t too_long = ct_less_mask(pp, static_cast<uint32_t>(pad) + 1);
    const uint32_t payload = (pp - pad - 1) & ~too_long;

    Q8Z_GUARD(q8z_hmac_update(hmac, d, payload));
    const uint32_t in_block = hmac->currently_in_hash_block;
    uint8_t check[kMaxMacSize];
    Q8Z_GUARD(q8z_hmac_digest_two_compression_rounds(hmac, check, m));
    uint32_t mismatches = (q8z_constant_time_equals(d + payload, check, m) ? 0 : 1) | (too_long & 1);
    // Dummy hashing so that the total work does not depend on the padding length.
    Q8Z_GUARD(q8z_hmac_reset(hmac));
    Q8Z_GUARD(q8z_hmac_update(hmac, d, in_block));
    Q8Z_GUARD(q8z_hmac_update(hmac, d + payload + m, n - payload - m - 1));
    if (conn->actual_protocol_version == Q8Z_SSLv3) {
        return mismatches ? -1 : 0;
    }
    // Visit the same bytes whatever the padding length says; only the pad bytes just before the
    // padding-length byte must equal it.
    const uint32_t check_len = std::min<uint32_t>(255, pp - 1);
    const uint32_t cutoff = check_len - pad;
    for (uint32_t i = 0, j = n - 1 - check_len; i < check_len && j < n; ++i, ++j) {
        const uint8_t mask = static_cast<uint8_t>((static_cast<uint64_t>(i) - cutoff) >> 63) - 1;
        mismatches |= static_cast<uint32_t>(d[j] ^ pad) & mask;
    }
    Q8Z_ENSURE(mismatches == 0, Q8Z_ERR_CBC_VERIFY);
    return 0;
}

int q8z_record_parse_cbc(const q8z_cipher_suite *cipher_suite, q8z_connection *conn, uint8_t content_type,
                         uint16_t encrypted_length, uint8_t *implicit_iv, q8z_hmac_state *mac, uint8_t *sequence_number,
                         q8z_session_key *session_key) {
    (void)content_type;
    Q8Z_ENSURE_REF(cipher_suite);
    Q8Z_ENSURE_REF(conn);
    uint8_t *header = conn->header_in.blob.data;
    Q8Z_ENSURE_REF(header);
    const q8z_cipher *cipher = cipher_suite->record_alg->cipher;
    const uint32_t iv_size = cipher->io.cbc.record_iv_size;
    Q8Z_ENSURE(iv_size > 0 && iv_size <= Q8Z_TLS_MAX_IV_LEN, Q8Z_ERR_SAFETY);
    q8z_blob iv{};
    Q8Z_GUARD(q8z_blob_init(&iv, implicit_iv, iv_size));
    q8z_blob body{};
    Q8Z_GUARD(record_body(conn, encrypted_length, &body));
    uint32_t explicit_iv = 0;
    if (conn->actual_protocol_version > Q8Z_TLS10) {
        Q8Z_ENSURE(body.size >= iv_size, Q8Z_ERR_SAFETY);
        std::memcpy(implicit_iv, body.data, iv_size);
        explicit_iv = iv_size;
    }
    q8z_blob en{};
    Q8Z_GUARD(q8z_blob_init(&en, body.data + explicit_iv, body.size - explicit_iv));
    uint8_t mac_size = 0;
    Q8Z_GUARD(q8z_hmac_digest_size(cipher_suite->record_alg->hmac_alg, &mac_size));
    Q8Z_ENSURE(en.size >= mac_size, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(en.size > 0 && en.size % iv_size == 0, Q8Z_ERR_SAFETY);
    uint32_t payload = en.size - mac_size;
    if (conn->actual_protocol_version <= Q8Z_TLS10) {
        uint8_t next_iv[Q8Z_TLS_MAX_IV_LEN];
        std::memcpy(next_iv, en.data + en.size - iv_size, iv_size);
        Q8Z_GUARD(cipher->io.cbc.decrypt(session_key, &iv, &en, &en));
        std::memcpy(implicit_iv, next_iv, iv_size);
    } else {
        Q8Z_GUARD(cipher->io.cbc.decrypt(session_key, &iv, &en, &en));
    }
    // The payload length for the MAC; a padding length beyond the payload leaves 0, and the
    // check below fails that record with the same error and work as a bad MAC.
    const uint32_t pad_and_length = en.data[en.size - 1] + 1u;
    payload = (payload - pad_and_length) & ~ct_less_mask(payload, pad_and_length);
    Q8Z_GUARD(write_payload_length(header, payload));
    Q8Z_GUARD(mac_header(conn, mac, sequence_number, header));
    Q8Z_GUARD(increment(sequence_number));
    if (q8z_verify_cbc(conn, mac, &en) < 0) {
        return fail_wiping(conn);
    }
    return finish_parse(conn, explicit_iv, en.size - payload);
}

int q8z_record_parse_composite(const q8z_cipher_suite *cipher_suite, q8z_connection *conn, uint8_t content_type,
                               uint16_t encrypted_length, uint8_t *implicit_iv, q8z_hmac_state *mac,
                               uint8_t *sequence_number, q8z_session_key *session_key) {
    (void)mac;
    Q8Z_ENSURE_REF(cipher_suite);
    Q8Z_ENSURE_REF(conn);
    const q8z_cipher *cipher = cipher_suite->record_alg->cipher;
    const uint32_t iv_size = cipher->io.comp.record_iv_size;
    Q8Z_ENSURE(iv_size > 0 && iv_size <= Q8Z_TLS_MAX_IV_LEN, Q8Z_ERR_SAFETY);
    q8z_blob body{};
    Q8Z_GUARD(record_body(conn, encrypted_length, &body));
    uint8_t mac_size = 0;
    Q8Z_GUARD(q8z_hmac_digest_size(cipher_suite->record_alg->hmac_alg, &mac_size));
    Q8Z_ENSURE(body.size >= mac_size, Q8Z_ERR_SAFETY);
    uint32_t payload = body.size - mac_size;
    int extra = 0;
    Q8Z_GUARD(cipher->io.comp.initial_hmac(session_key, sequence_number, content_type, conn->actual_protocol_version,
                                           static_cast<uint16_t>(payload), &extra));
    Q8Z_ENSURE(extra >= 0 && static_cast<uint32_t>(extra) <= payload, Q8Z_ERR_SAFETY);
    payload -= static_cast<uint32_t>(extra);
    const uint32_t explicit_iv = conn->actual_protocol_version > Q8Z_TLS10 ? iv_size : 0;
    Q8Z_GUARD(q8z_sub_overflow(payload, explicit_iv, &payload));
    Q8Z_ENSURE(body.size > 0 && body.size % iv_size == 0, Q8Z_ERR_SAFETY);
    q8z_blob iv{};
    Q8Z_GUARD(q8z_blob_init(&iv, implicit_iv, iv_size));
    uint8_t next_iv[Q8Z_TLS_MAX_IV_LEN];
    std::memcpy(next_iv, body.data + body.size - iv_size, iv_size);
    Q8Z_GUARD(cipher->io.comp.decrypt(session_key, &iv, &body, &body));
    std::memcpy(implicit_iv, next_iv, iv_size);
    Q8Z_GUARD(q8z_sub_overflow(payload, body.data[body.size - 1] + 1u, &payload));
    Q8Z_GUARD(increment(sequence_number));
    return finish_parse(conn, explicit_iv, body.size - explicit_iv - payload);
}

int q8z_record_parse_aead(const q8z_cipher_suite *cipher_suite, q8z_connection *conn, uint8_t content_type,
                          uint16_t encrypted_length, uint8_t *implicit_iv, q8z_hmac_state *mac, uint8_t *sequence_number,
                          q8z_session_key *session_key) {
    (void)mac;
    Q8Z_ENSURE_REF(cipher_suite);
    Q8Z_ENSURE_REF(conn);
    const q8z_record_algorithm *record_alg = cipher_suite->record_alg;
    const q8z_aead_cipher &aead = record_alg->cipher->io.aead;
    const bool tls13_record = (record_alg->flags & Q8Z_TLS13_RECORD_AEAD_NONCE) != 0;
    q8z_blob body{};
    Q8Z_GUARD(record_body(conn, encrypted_length, &body));
    Q8Z_ENSURE(body.size >= aead.record_iv_size, Q8Z_ERR_SAFETY);

    uint8_t nonce_bytes[Q8Z_TLS_AEAD_NONCE_LEN];
    if (record_alg->flags & Q8Z_TLS12_AES_GCM_AEAD_NONCE) {
        Q8Z_ENSURE(aead.fixed_iv_size + aead.record_iv_size == Q8Z_TLS_AEAD_NONCE_LEN, Q8Z_ERR_SAFETY);
        std::memcpy(nonce_bytes, implicit_iv, aead.fixed_iv_size);
        std::memcpy(nonce_bytes + aead.fixed_iv_size, body.data, aead.record_iv_size);
    } else {
        Q8Z_GUARD(q8z_aead_nonce_for_record(record_alg, implicit_iv, sequence_number, nonce_bytes));
    }
    q8z_blob nonce{};
    Q8Z_GUARD(q8z_blob_init(&nonce, nonce_bytes, sizeof(nonce_bytes)));
    Q8Z_ENSURE(body.size >= static_cast<uint32_t>(aead.record_iv_size) + aead.tag_size, Q8Z_ERR_SAFETY);
    const uint32_t payload = body.size - aead.record_iv_size - aead.tag_size;

    uint8_t aad_bytes[Q8Z_TLS_AAD_LEN];
    q8z_blob aad{};
    if (tls13_record) {
        // The outer header as received is the additional data: a changed type, version or
        // length fails authentication.
        Q8Z_ENSURE(encrypted_length <= Q8Z_TLS13_MAX_AAD_RECORD_LENGTH, Q8Z_ERR_RECORD_LIMIT);
        Q8Z_ENSURE_REF(conn->header_in.blob.data);
        std::memcpy(aad_bytes, conn->header_in.blob.data, Q8Z_TLS13_AAD_LEN);
        Q8Z_GUARD(q8z_blob_init(&aad, aad_bytes, Q8Z_TLS13_AAD_LEN));
    } else {
        Q8Z_GUARD(q8z_blob_init(&aad, aad_bytes, Q8Z_TLS_AAD_LEN));
        Q8Z_GUARD(q8z_aead_aad_init(conn, sequence_number, content_type, static_cast<uint16_t>(payload), &aad));
    }
    q8z_blob en{};
    Q8Z_GUARD(q8z_blob_init(&en, body.data + aead.record_iv_size, body.size - aead.record_iv_size));
    Q8Z_ENSURE(en.size > 0, Q8Z_ERR_SAFETY);
    Q8Z_GUARD(record_alg->cipher->io.aead.decrypt(session_key, &nonce, &aad, &en, &en));
    Q8Z_GUARD(increment(sequence_number));
    return finish_parse(conn, aead.record_iv_size, aead.tag_size);
}

}  // extern "C"

namespace {

int parse_record(q8z_connection *conn) {
    uint8_t content_type = 0;
    uint16_t encrypted_length = 0;
    Q8Z_GUARD(q8z_record_header_parse(conn, &content_type, &encrypted_length));
    q8z_crypto_parameters *params = nullptr;
    Q8Z_GUARD(reading_params(conn, content_type, &params));
    const Direction r = reader_direction(conn, params);
    const q8z_cipher_suite *suite = params->cipher_suite;
    Q8Z_ENSURE(suite != nullptr && suite->record_alg != nullptr && suite->record_alg->cipher != nullptr, Q8Z_ERR_NULL);
    const q8z_cipher *cipher = suite->record_alg->cipher;
    // Unprotected application data is refused.
    Q8Z_ENSURE(!(cipher == &q8z_null_cipher && content_type == TLS_APPLICATION_DATA), Q8Z_ERR_DECRYPT);
    switch (cipher->type) {
        case Q8Z_STREAM:
            return q8z_record_parse_stream(suite, conn, content_type, encrypted_length, r.implicit_iv, r.mac,
                                           r.sequence_number, r.key);
        case Q8Z_CBC:
            return q8z_record_parse_cbc(suite, conn, content_type, encrypted_length, r.implicit_iv, r.mac,
                                        r.sequence_number, r.key);
        case Q8Z_AEAD:
            return q8z_record_parse_aead(suite, conn, content_type, encrypted_length, r.implicit_iv, r.mac,
                                         r.sequence_number, r.key);
        case Q8Z_COMPOSITE:
            return q8z_record_parse_composite(suite, conn, content_type, encrypted_length, r.implicit_iv, r.mac,
                                              r.sequence_number, r.key);
        default: Q8Z_BAIL(Q8Z_ERR_CIPHER_TYPE);
    }
}

}  // namespace

extern "C" {

int q8z_record_parse(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    const int rc = parse_record(conn);
    if (rc < 0 && conn->in.blob.data != nullptr) {
        // A record that did not open leaves none of its bytes behind, whatever the cipher did with
        // them (libcrypto's stitched CBC ciphers leave their plaintext when the MAC fails). Its
        // length stays, for a server that counts the early data it skips.
        std::memset(conn->in.blob.data, 0, conn->in.write_cursor);
    }
    return rc;
}

int q8z_tls13_parse_record_type(q8z_stuffer *stuffer, uint8_t *record_type) {
    Q8Z_ENSURE_REF(stuffer);
    Q8Z_ENSURE_REF(record_type);
    // The whole inner plaintext, content type and padding included, is at most 2^14 + 1 bytes
    // (RFC 8446 section 5.4): checked before the padding is stripped.
    Q8Z_ENSURE(q8z_stuffer_data_available(stuffer) <= Q8Z_TLS13_MAXIMUM_INNER_PLAINTEXT_LENGTH,
               Q8Z_ERR_MAX_INNER_PLAINTEXT_SIZE);
    // Strip zero padding from the end; the first non-zero byte is the content type.
    while (true) {
        Q8Z_ENSURE(stuffer->write_cursor > stuffer->read_cursor, Q8Z_ERR_STUFFER_OUT_OF_DATA);
        const uint8_t last = stuffer->blob.data[stuffer->write_cursor - 1];
        Q8Z_GUARD(q8z_stuffer_wipe_n(stuffer, 1));
        if (last != 0) {
            *record_type = last;
            break;
        }
    }
    Q8Z_GUARD(q8z_stuffer_reread(stuffer));
    Q8Z_ENSURE(q8z_stuffer_data_available(stuffer) <= Q8Z_TLS_MAXIMUM_FRAGMENT_LENGTH,
               Q8Z_ERR_MAX_INNER_PLAINTEXT_SIZE);
    return 0;
}

}  // extern "C"

namespace {

int read_full_record(q8z_connection *conn, uint8_t *record_type, int *is_sslv2) {
    *is_sslv2 = 0;
    if (conn->in_decrypted) {
        *record_type = TLS_APPLICATION_DATA;
        return 0;
    }
    Q8Z_GUARD(q8z_stuffer_resize_if_empty(&conn->in, Q8Z_TLS_MAXIMUM_FRAGMENT_LENGTH));
    Q8Z_GUARD(q8z_read_in_bytes(conn, &conn->header_in, Q8Z_TLS_RECORD_HEADER_LENGTH));

    uint16_t fragment_length = 0;
    int parsed = 0;
    if (conn->header_in.blob.data[0] & 0x80) {
        *is_sslv2 = 1;
        parsed = q8z_sslv2_record_header_parse(conn, record_type, &conn->client_protocol_version, &fragment_length);
    } else {
        parsed = q8z_record_header_parse(conn, record_type, &fragment_length);
    }
    if (parsed < 0) {
        q8z_connection *c = conn;
        Q8Z_GUARD(q8z_connection_apply_error_blinding(&c));
        return -1;
    }
    Q8Z_GUARD(q8z_read_in_bytes(conn, &conn->in, fragment_length));
    if (*is_sslv2) {
        return 0;
    }
    if (q8z_early_data_is_trial_decryption_allowed(conn, *record_type)) {
        Q8Z_ENSURE(q8z_record_parse(conn) == 0, Q8Z_ERR_EARLY_DATA_TRIAL_DECRYPT);
    } else if (q8z_record_parse(conn) < 0) {
        q8z_connection *c = conn;
        Q8Z_GUARD(q8z_connection_apply_error_blinding(&c));
        return -1;
    }
    if (conn->actual_protocol_version >= Q8Z_TLS13 && *record_type == TLS_APPLICATION_DATA) {
        if (q8z_tls13_parse_record_type(&conn->in, record_type) < 0) {
            // An inner plaintext over 2^14 + 1 bytes is a record_overflow (RFC 8446 section 5.4).
            if (q8z_errno == Q8Z_ERR_MAX_INNER_PLAINTEXT_SIZE) {
                Q8Z_GUARD(q8z_queue_reader_record_overflow_alert(conn));
                q8z_error_raise(Q8Z_ERR_MAX_INNER_PLAINTEXT_SIZE, Q8Z_SITE);
            }
            return -1;
        }
    } else if (q8z_stuffer_data_available(&conn->in) > Q8Z_TLS_MAXIMUM_FRAGMENT_LENGTH) {
        // The ciphertext limit leaves room for the MAC, the padding and the explicit IV; what it
        // held must still be at most 2^14 bytes of plaintext (RFC 5246 section 6.2.3). Checked
        // once the record has been authenticated, so that the answer depends on nothing secret.
        (void)q8z_stuffer_wipe(&conn->in);
        conn->in_decrypted = 0;
        Q8Z_GUARD(q8z_queue_reader_record_overflow_alert(conn));
        q8z_error_raise(Q8Z_ERR_MAX_INNER_PLAINTEXT_SIZE, Q8Z_SITE);
        q8z_connection *c = conn;
        Q8Z_GUARD(q8z_connection_apply_error_blinding(&c));
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int q8z_read_full_record(q8z_connection *conn, uint8_t *record_type, int *is_sslv2) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(record_type);
    Q8Z_ENSURE_REF(is_sslv2);
    return read_full_record(conn, record_type, is_sslv2);
}

}  // extern "C"
