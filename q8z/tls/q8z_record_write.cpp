// Building and protecting one record: sizes, the header and record version, the MAC, CBC padding,
// explicit IVs and AEAD nonces, and encryption in place in the connection's out buffer.
#include <algorithm>
#include <cstring>

#include "internal/macros.h"
#include "q8z/hkdf.h"
#include "q8z/random.h"
#include "utils/q8z_safety.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_record.h"

namespace {

// Both overheads include the record header, since build_record compares the record length plus the
// header with the same maxima.
constexpr uint16_t kTls13MaxRecordOverhead = Q8Z_TLS13_MAX_RECORD_LEN_FOR_WRITE - Q8Z_TLS_MAXIMUM_FRAGMENT_LENGTH;
constexpr uint16_t kTls12MaxRecordOverhead = Q8Z_TLS12_MAX_RECORD_LEN_FOR_WRITE - Q8Z_TLS_MAXIMUM_FRAGMENT_LENGTH;
constexpr uint16_t kEthernetMtu = 1500;
constexpr uint16_t kIpv4HeaderLength = 20;
constexpr uint16_t kIpv6HeaderLength = 40;
constexpr uint16_t kTcpHeaderLength = 20;
// The most that TCP options can take. Reserving it lets a minimum-size record fit into one segment
// whatever options are in use.
constexpr uint16_t kTcpOptionsLength = 40;

// The parameters the writing side uses for its own records.
struct Direction {
    q8z_crypto_parameters *params;
    q8z_session_key *key;
    q8z_hmac_state *mac;
    uint8_t *implicit_iv;
    uint8_t *sequence_number;
};

// Picks the side's own sending state: a client writes with the client fields, a server with the
// server fields. The pointers lead into the connection's current parameter set, so exchanging that
// set, as q8z_record_writev does, changes what is used here.
Direction writer_direction(q8z_connection *conn) {
    if (conn->mode == Q8Z_CLIENT) {
        q8z_crypto_parameters *p = conn->client;
        return {p, &p->client_key, &p->client_record_mac, p->client_implicit_iv, p->client_sequence_number};
    }
    q8z_crypto_parameters *p = conn->server;
    return {p, &p->server_key, &p->server_record_mac, p->server_implicit_iv, p->server_sequence_number};
}

int mac_size_of(const q8z_record_algorithm *record_alg, uint8_t *size) {
    return q8z_hmac_digest_size(record_alg->hmac_alg, size);
}

// The 12-byte AEAD nonce of a record.
int aead_nonce(const q8z_record_algorithm *record_alg, const uint8_t *implicit_iv, const uint8_t *sequence_number,
               uint8_t nonce[Q8Z_TLS_AEAD_NONCE_LEN]) {
    const q8z_aead_cipher &aead = record_alg->cipher->io.aead;
    // The nonce is the fixed IV part followed by the eight-byte sequence number. build_record
    // sends the same number as the explicit part, and that is where the reader takes it from.
    if (record_alg->flags & Q8Z_TLS12_AES_GCM_AEAD_NONCE) {
        Q8Z_ENSURE(aead.fixed_iv_size + Q8Z_TLS_SEQUENCE_NUM_LEN == Q8Z_TLS_AEAD_NONCE_LEN, Q8Z_ERR_SAFETY);
        std::memcpy(nonce, implicit_iv, aead.fixed_iv_size);
        std::memcpy(nonce + aead.fixed_iv_size, sequence_number, Q8Z_TLS_SEQUENCE_NUM_LEN);
        return 0;
    }
    // The sequence number is padded on the left to 12 bytes and combined with the IV by XOR.
    // Sequence number 1 thus differs from the bare IV just in the last byte. Neither side has to
    // send any part of this nonce.
    if (record_alg->flags & (Q8Z_TLS12_CHACHA_POLY_AEAD_NONCE | Q8Z_TLS13_RECORD_AEAD_NONCE)) {
        Q8Z_ENSURE(aead.fixed_iv_size == Q8Z_TLS_AEAD_NONCE_LEN, Q8Z_ERR_SAFETY);
        std::memset(nonce, 0, Q8Z_TLS_AEAD_NONCE_LEN - Q8Z_TLS_SEQUENCE_NUM_LEN);
        std::memcpy(nonce + Q8Z_TLS_AEAD_NONCE_LEN - Q8Z_TLS_SEQUENCE_NUM_LEN, sequence_number,
                    Q8Z_TLS_SEQUENCE_NUM_LEN);
        for (uint32_t i = 0; i < aead.fixed_iv_size; ++i) {
            nonce[i] ^= implicit_iv[i];
        }
        return 0;
    }
    Q8Z_BAIL(Q8Z_ERR_INVALID_NONCE_TYPE);
}

uint8_t record_version(const q8z_connection *conn) {
    uint8_t version = conn->actual_protocol_version;
    // Older servers may reject a first record with a newer number, so it is held down until the
    // server's version is known.
    if (conn->server_protocol_version == Q8Z_UNKNOWN_PROTOCOL_VERSION && conn->early_data_state != 1) {
        version = std::min<uint8_t>(version, Q8Z_TLS10);
    }
    return std::min<uint8_t>(version, Q8Z_TLS12);
}

// Copies n bytes of the vectors, starting offs bytes in, to dst. The vectors must supply every
// byte asked for (a short supply would leave whatever the buffer held before in the record).
int gather(uint8_t *dst, const iovec *iov, size_t iov_count, size_t offs, uint32_t n) {
    uint64_t supplied = 0;
    // Adds up the lengths before anything is copied, and stops as soon as enough is found.
    for (size_t i = 0; i < iov_count && supplied < static_cast<uint64_t>(offs) + n; ++i) {
        supplied += iov[i].iov_len;
    }
    Q8Z_ENSURE(supplied >= static_cast<uint64_t>(offs) + n, Q8Z_ERR_SAFETY);
    size_t skip = offs;
    for (size_t i = 0; i < iov_count && n > 0; ++i) {
        // Passes over vectors that lie wholly before the offset, and over empty ones. With vectors
        // of 10 and 20 bytes, an offset of 12 and n = 5, the first is skipped and copying starts 2
        // bytes into the second.
        if (skip >= iov[i].iov_len) {
            skip -= iov[i].iov_len;
            continue;
        }
        const size_t here = std::min<size_t>(iov[i].iov_len - skip, n);
        Q8Z_ENSURE_REF(iov[i].iov_base);
        std::memcpy(dst, static_cast<const uint8_t *>(iov[i].iov_base) + skip, here);
        dst += here;
        n -= static_cast<uint32_t>(here);
        // The offset applies to the first vector that is used; the following ones are read from
        // their beginning.
        skip = 0;
    }
    return 0;
}

}  // namespace

extern "C" {

// Checked entry to the nonce construction above, shared with the reader so that both directions
// derive nonces by the same rule.
int q8z_aead_nonce_for_record(const q8z_record_algorithm *record_alg, const uint8_t *implicit_iv,
                              const uint8_t *sequence_number, uint8_t *nonce) {
    Q8Z_ENSURE_REF(record_alg);
    Q8Z_ENSURE_REF(implicit_iv);
    Q8Z_ENSURE_REF(sequence_number);
    Q8Z_ENSURE_REF(nonce);
    return aead_nonce(record_alg, implicit_iv, sequence_number, nonce);
}

// Limits the configured fragment length to the protocol maximum. Zero is refused because records
// could then carry no payload.
int q8z_record_max_write_payload_size(q8z_connection *conn, uint16_t *max_fragment_size) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(max_fragment_size);
    Q8Z_ENSURE(conn->max_outgoing_fragment_length > 0, Q8Z_ERR_FRAGMENT_LENGTH_TOO_SMALL);
    *max_fragment_size = std::min<uint16_t>(conn->max_outgoing_fragment_length, Q8Z_TLS_MAXIMUM_FRAGMENT_LENGTH);
    return 0;
}

int q8z_record_max_write_size(q8z_connection *conn, uint16_t max_fragment, uint16_t *max_record_size) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(max_record_size);
    const bool tls13 = (conn->handshake.handshake_type & NEGOTIATED) && conn->actual_protocol_version >= Q8Z_TLS13;
    const uint32_t size =
        static_cast<uint32_t>(max_fragment) + (tls13 ? kTls13MaxRecordOverhead : kTls12MaxRecordOverhead);
    Q8Z_ENSURE(size <= UINT16_MAX, Q8Z_ERR_INTEGER_OVERFLOW);
    *max_record_size = static_cast<uint16_t>(size);
    return 0;
}

// Counts the fixed bytes a record adds to its payload. Variable CBC padding and the TLS 1.3 inner
// type byte are not included, and callers add them. CBC with a 20-byte MAC and a 16-byte IV gives
// 20 + 1 + 16 = 37, the 1 being the padding-length byte.
int q8z_tls_record_overhead(q8z_connection *conn, uint16_t *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(out);
    const Direction w = writer_direction(conn);
    Q8Z_ENSURE_REF(w.params->cipher_suite);
    const q8z_record_algorithm *record_alg = w.params->cipher_suite->record_alg;
    Q8Z_ENSURE_REF(record_alg);
    const q8z_cipher *cipher = record_alg->cipher;
    uint8_t extra = 0;
    Q8Z_GUARD(mac_size_of(record_alg, &extra));
    switch (cipher->type) {
        case Q8Z_CBC:
            extra += 1;
            if (conn->actual_protocol_version > Q8Z_TLS10) {
                extra += cipher->io.cbc.record_iv_size;
            }
            break;
        case Q8Z_AEAD: extra += cipher->io.aead.tag_size + cipher->io.aead.record_iv_size; break;
        // MAC and padding of a composite cipher are left out here. build_record learns their size
        // from initial_hmac.
        case Q8Z_COMPOSITE:
            if (conn->actual_protocol_version > Q8Z_TLS10) {
                extra += cipher->io.comp.record_iv_size;
            }
            break;
        default: break;
    }
    *out = extra;
    return 0;
}

// Works out a payload whose record fits into a single Ethernet packet. Over IPv4 the start is 1500
// - 20 - 20 - 40 - 5 = 1415 bytes. For CBC with 16-byte blocks this is rounded down to 1408, and
// an overhead of 37 leaves 1371.
int q8z_record_min_write_payload_size(q8z_connection *conn, uint16_t *payload_size) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(payload_size);
    const uint16_t ip_header = conn->ipv6 ? kIpv6HeaderLength : kIpv4HeaderLength;
    uint16_t size =
        kEthernetMtu - ip_header - kTcpHeaderLength - kTcpOptionsLength - Q8Z_TLS_RECORD_HEADER_LENGTH;
    Q8Z_ENSURE(size <= Q8Z_TLS_MAXIMUM_FRAGMENT_LENGTH, Q8Z_ERR_FRAGMENT_LENGTH_TOO_LARGE);
    const Direction w = writer_direction(conn);
    Q8Z_ENSURE_REF(w.params->cipher_suite);
    const q8z_cipher *cipher = w.params->cipher_suite->record_alg->cipher;
    if (cipher->type == Q8Z_CBC) {
        size -= size % cipher->io.cbc.block_size;
    } else if (cipher->type == Q8Z_COMPOSITE) {
        // Besides whole blocks, room is kept for the MAC and the padding-length byte, which
        // q8z_tls_record_overhead does not count for this cipher type.
        size -= size % cipher->io.comp.block_size;
        size -= cipher->io.comp.mac_key_size + 1;
    }
    if (conn->actual_protocol_version >= Q8Z_TLS13) {
        Q8Z_ENSURE(size >= 2, Q8Z_ERR_FRAGMENT_LENGTH_TOO_SMALL);
        // Leaves room for the inner content type byte.
        size -= 1;
    }
    uint16_t overhead = 0;
    Q8Z_GUARD(q8z_tls_record_overhead(conn, &overhead));
    // Must come before the subtraction, which would otherwise wrap in 16 bits.
    Q8Z_ENSURE(overhead < size, Q8Z_ERR_FRAGMENT_LENGTH_TOO_SMALL);
    size -= overhead;
    Q8Z_ENSURE(size > 0, Q8Z_ERR_FRAGMENT_LENGTH_TOO_SMALL);
    Q8Z_ENSURE(size <= kEthernetMtu, Q8Z_ERR_FRAGMENT_LENGTH_TOO_LARGE);
    *payload_size = size;
    return 0;
}

// Lays out the 13 bytes of additional data used before TLS 1.3: sequence number, type, version and
// plaintext length. The reader calls it with the length it derived from the body, so both ends
// arrive at the same bytes for an unaltered record.
int q8z_aead_aad_init(const q8z_connection *conn, const uint8_t *sequence_number, uint8_t content_type,
                      uint16_t record_length, q8z_blob *ad) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(sequence_number);
    Q8Z_ENSURE_REF(ad);
    Q8Z_ENSURE(ad->data != nullptr && ad->size >= Q8Z_TLS_AAD_LEN, Q8Z_ERR_SAFETY);
    uint8_t *p = ad->data;
    std::memcpy(p, sequence_number, Q8Z_TLS_SEQUENCE_NUM_LEN);
    p[8] = content_type;
    p[9] = conn->actual_protocol_version / 10;
    p[10] = conn->actual_protocol_version % 10;
    p[11] = static_cast<uint8_t>(record_length >> 8);
    p[12] = static_cast<uint8_t>(record_length & 0xff);
    return 0;
}

// Rebuilds the outer record header as additional data, so record_length must include the inner
// type byte. For a payload of 100 and a 16-byte tag the caller passes 101 and the length becomes
// 117, the same as in the header that is sent. If the two differed, the peer could not
// authenticate the record.
int q8z_tls13_aead_aad_init(uint16_t record_length, uint8_t tag_length, q8z_blob *ad) {
    Q8Z_ENSURE_REF(ad);
    Q8Z_ENSURE(tag_length > 0, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(ad->data != nullptr && ad->size >= Q8Z_TLS13_AAD_LEN, Q8Z_ERR_SAFETY);
    const uint32_t length = static_cast<uint32_t>(record_length) + tag_length;
    Q8Z_ENSURE(length <= Q8Z_TLS13_MAX_AAD_RECORD_LENGTH, Q8Z_ERR_RECORD_LIMIT);
    uint8_t *p = ad->data;
    p[0] = TLS_APPLICATION_DATA;
    p[1] = 3;
    p[2] = 3;
    p[3] = static_cast<uint8_t>(length >> 8);
    p[4] = static_cast<uint8_t>(length & 0xff);
    return 0;
}

// The record version: TLS 1.0 until the server has answered (unless early data was requested),
// never above TLS 1.2.
int q8z_record_write_protocol_version(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    const uint8_t version = record_version(conn);
    Q8Z_GUARD(q8z_stuffer_write_uint8(&conn->out, version / 10));
    Q8Z_GUARD(q8z_stuffer_write_uint8(&conn->out, version % 10));
    return 0;
}

}  // extern "C"

namespace {

// Encrypts en in place and updates the chaining IV where one is kept. For AEAD, en ends with the
// room for the tag, which the cipher fills in.
int record_encrypt(q8z_connection *conn, const q8z_cipher *cipher, const Direction &w, q8z_blob *iv, q8z_blob *nonce,
                   q8z_blob *aad, q8z_blob *en) {
    switch (cipher->type) {
        case Q8Z_STREAM: Q8Z_GUARD(cipher->io.stream.encrypt(w.key, en, en)); break;
        case Q8Z_CBC:
            Q8Z_GUARD(cipher->io.cbc.encrypt(w.key, iv, en, en));
            // From TLS 1.1 on build_record draws a new IV for the next record, so nothing needs to
            // be carried over.
            if (conn->actual_protocol_version <= Q8Z_TLS10) {
                // The last ciphertext block chains into the next record.
                Q8Z_ENSURE(en->size >= cipher->io.cbc.block_size, Q8Z_ERR_SAFETY);
                std::memcpy(w.implicit_iv, en->data + en->size - cipher->io.cbc.block_size, cipher->io.cbc.block_size);
            }
            break;
        case Q8Z_AEAD: Q8Z_GUARD(cipher->io.aead.encrypt(w.key, nonce, aad, en, en)); break;
        case Q8Z_COMPOSITE:
            Q8Z_GUARD(cipher->io.comp.encrypt(w.key, iv, en, en));
            Q8Z_ENSURE(en->size >= cipher->io.comp.block_size, Q8Z_ERR_SAFETY);
            std::memcpy(w.implicit_iv, en->data + en->size - cipher->io.comp.block_size, cipher->io.comp.block_size);
            break;
        default: Q8Z_BAIL(Q8Z_ERR_CIPHER_TYPE);
    }
    return 0;
}

// Lays out and protects one record behind what out already holds (at most to_write bytes of the
// vectors from offs on); returns the payload bytes taken.
int build_record(q8z_connection *conn, uint8_t content_type, const iovec *in, int in_count, size_t offs,
                 size_t to_write) {
    // Sizes are settled first, because the header and the MAC need them before any byte is placed.
    // Then the space is reserved, the parts are written in order and the body is encrypted last.
    // Failures may return midway, and write_record undoes the partial work.
    const Direction w = writer_direction(conn);
    Q8Z_ENSURE_REF(w.params->cipher_suite);
    const q8z_record_algorithm *record_alg = w.params->cipher_suite->record_alg;
    Q8Z_ENSURE_REF(record_alg);
    const q8z_cipher *cipher = record_alg->cipher;
    Q8Z_ENSURE_REF(cipher);
    // Application data never leaves unprotected.
    Q8Z_ENSURE(!(cipher == &q8z_null_cipher && content_type == TLS_APPLICATION_DATA), Q8Z_ERR_ENCRYPT);
    const bool tls13_record = (record_alg->flags & Q8Z_TLS13_RECORD_AEAD_NONCE) != 0;
    const uint8_t version = conn->actual_protocol_version;

    q8z_stuffer *out = &conn->out;

    uint16_t max_payload = 0;
    Q8Z_GUARD(q8z_record_max_write_payload_size(conn, &max_payload));
    // A payload larger than one record is cut here. The return value tells the caller how much was
    // taken.
    const uint16_t take = static_cast<uint16_t>(std::min<size_t>(max_payload, to_write));

    uint8_t mac_size = 0;
    Q8Z_GUARD(mac_size_of(record_alg, &mac_size));
    uint16_t extra = 0;
    Q8Z_GUARD(q8z_tls_record_overhead(conn, &extra));
    uint16_t padding = 0;
    if (cipher->type == Q8Z_CBC) {
        const uint16_t block = cipher->io.cbc.block_size;
        // The padding-length byte is already part of extra. With extra = 37, a payload of 38 and
        // 16-byte blocks, 75 leaves a remainder of 11, so 5 padding bytes are added and the body
        // becomes 80.
        const uint16_t rem = static_cast<uint16_t>((extra + take) % block);
        padding = rem == 0 ? 0 : static_cast<uint16_t>(block - rem);
    }
    if (mac_size > 0) {
        // The MAC input begins with the sequence number before it is incremented. There is no
        // reset here: the state has to be fresh already, which the reset after the digest and the
        // one in write_record provide.
        Q8Z_GUARD(q8z_hmac_update(w.mac, w.sequence_number, Q8Z_TLS_SEQUENCE_NUM_LEN));
    }
    if (out->blob.size == 0) {
        uint16_t max_record = 0;
        Q8Z_GUARD(q8z_record_max_write_size(conn, max_payload, &max_record));
        Q8Z_GUARD(q8z_stuffer_resize(out, max_record));
    }

    // The header, with the plaintext length for the MAC.
    const uint8_t record_v = record_version(conn);
    uint8_t header[Q8Z_TLS_RECORD_HEADER_LENGTH] = {
        tls13_record ? static_cast<uint8_t>(TLS_APPLICATION_DATA) : content_type, static_cast<uint8_t>(record_v / 10),
        static_cast<uint8_t>(record_v % 10), static_cast<uint8_t>(take >> 8), static_cast<uint8_t>(take & 0xff)};
    if (mac_size > 0) {
        if (version == Q8Z_SSLv3) {
            Q8Z_GUARD(q8z_hmac_update(w.mac, header, 1));
            Q8Z_GUARD(q8z_hmac_update(w.mac, header + 3, 2));
        } else {
            Q8Z_GUARD(q8z_hmac_update(w.mac, header, Q8Z_TLS_RECORD_HEADER_LENGTH));
        }
    }

    uint16_t composite_tail = 0;
    if (cipher->type == Q8Z_COMPOSITE) {
        const uint16_t block = cipher->io.comp.block_size;
        // From TLS 1.1 on the random first block goes through the cipher as well, so it is counted
        // in the length announced to it.
        const uint16_t mac_input = static_cast<uint16_t>(take + (version > Q8Z_TLS10 ? block : 0));
        int cipher_extra = 0;
        Q8Z_GUARD(cipher->io.comp.initial_hmac(w.key, w.sequence_number, content_type, version, mac_input,
                                               &cipher_extra));
        Q8Z_ENSURE(cipher_extra > 0 && cipher_extra <= UINT8_MAX + 64, Q8Z_ERR_SAFETY);
        // Room behind the payload that the cipher fills itself. It is not known until now, so it
        // is added to extra here.
        composite_tail = static_cast<uint16_t>(cipher_extra);
        extra += composite_tail;
    }
    if (tls13_record) {
        extra += 1;
    }
    const uint32_t record_length = static_cast<uint32_t>(padding) + take + extra;
    const uint32_t max_record_length =
        tls13_record ? Q8Z_TLS13_MAX_RECORD_LEN_FOR_WRITE : Q8Z_TLS12_MAX_RECORD_LEN_FOR_WRITE;
    Q8Z_ENSURE(record_length + Q8Z_TLS_RECORD_HEADER_LENGTH <= max_record_length, Q8Z_ERR_RECORD_LENGTH_TOO_LARGE);
    // The MAC has taken in the plaintext length by now, so the field can change to the length of
    // the protected body.
    header[3] = static_cast<uint8_t>(record_length >> 8);
    header[4] = static_cast<uint8_t>(record_length & 0xff);

    // The whole record is laid out in place: header, explicit IV or nonce, payload, MAC, inner
    // type, padding, and room for the tag.
    const uint32_t header_start = out->write_cursor;
    // Reserves the whole record at once. The pointer is taken after this, so it stays right should
    // the reservation move the buffer.
    Q8Z_GUARD(q8z_stuffer_skip_write(out, Q8Z_TLS_RECORD_HEADER_LENGTH + record_length));
    Q8Z_ENSURE_REF(out->blob.data);
    uint8_t *const record = out->blob.data + header_start;
    uint8_t *p = record;
    std::memcpy(p, header, sizeof(header));
    p += sizeof(header);

    // IV, nonce and additional data.
    uint8_t nonce_bytes[Q8Z_TLS_AEAD_NONCE_LEN];
    uint8_t aad_bytes[Q8Z_TLS_AAD_LEN];
    q8z_blob nonce{};
    q8z_blob aad{};
    q8z_blob iv{};
    // Number of bytes at the start of the body that stay unencrypted: the explicit nonce or the
    // CBC IV.
    uint32_t clear_prefix = 0;
    if (cipher->type == Q8Z_AEAD) {
        Q8Z_GUARD(aead_nonce(record_alg, w.implicit_iv, w.sequence_number, nonce_bytes));
        Q8Z_GUARD(q8z_blob_init(&nonce, nonce_bytes, sizeof(nonce_bytes)));
        if (record_alg->flags & Q8Z_TLS12_AES_GCM_AEAD_NONCE) {
            // Must be the same number that went into the nonce, so it is written before the
            // counter is incremented.
            std::memcpy(p, w.sequence_number, Q8Z_TLS_SEQUENCE_NUM_LEN);
            p += Q8Z_TLS_SEQUENCE_NUM_LEN;
        }
        clear_prefix = cipher->io.aead.record_iv_size;
        if (tls13_record) {
            Q8Z_GUARD(q8z_blob_init(&aad, aad_bytes, Q8Z_TLS13_AAD_LEN));
            Q8Z_GUARD(q8z_tls13_aead_aad_init(static_cast<uint16_t>(take + 1), cipher->io.aead.tag_size, &aad));
        } else {
            Q8Z_GUARD(q8z_blob_init(&aad, aad_bytes, Q8Z_TLS_AAD_LEN));
            Q8Z_GUARD(q8z_aead_aad_init(conn, w.sequence_number, content_type, take, &aad));
        }
    } else if (cipher->type == Q8Z_CBC || cipher->type == Q8Z_COMPOSITE) {
        const uint8_t block = cipher->type == Q8Z_CBC ? cipher->io.cbc.block_size : cipher->io.comp.block_size;
        // Keeps the IV copies and the two-block random buffer below within their arrays.
        Q8Z_ENSURE(block <= Q8Z_TLS_MAX_IV_LEN, Q8Z_ERR_SAFETY);
        Q8Z_GUARD(q8z_blob_init(&iv, w.implicit_iv, block));
        if (version > Q8Z_TLS10) {
            if (cipher->type == Q8Z_CBC) {
                // The blob points at the implicit IV, so the draw lands there for the encryption,
                // and the copy in the record tells the peer which IV was used.
                Q8Z_GUARD(q8z_get_public_random_data(&iv));
                std::memcpy(p, w.implicit_iv, block);
                clear_prefix = block;
            } else {
                // The fresh implicit IV and the random first block, from one draw.
                uint8_t fresh[2 * Q8Z_TLS_MAX_IV_LEN];
                q8z_blob fresh_blob{};
                Q8Z_GUARD(q8z_blob_init(&fresh_blob, fresh, 2u * block));
                Q8Z_GUARD(q8z_get_public_random_data(&fresh_blob));
                std::memcpy(w.implicit_iv, fresh, block);
                // This block is encrypted with the rest, so clear_prefix stays 0. Its ciphertext
                // then serves the peer as the explicit IV, and the peer drops the block after
                // decryption.
                std::memcpy(p, fresh + block, block);
            }
            p += block;
        }
    }

    q8z_blob sequence_number{};
    Q8Z_GUARD(q8z_blob_init(&sequence_number, w.sequence_number, Q8Z_TLS_SEQUENCE_NUM_LEN));
    // By now the MAC state, the nonce and the additional data have taken in the old number.
    Q8Z_GUARD(q8z_increment_sequence_number(&sequence_number));

    // Payload, MAC, inner type, padding.
    Q8Z_GUARD(gather(p, in, static_cast<size_t>(in_count), offs, take));
    if (mac_size > 0) {
        Q8Z_GUARD(q8z_hmac_update(w.mac, p, take));
        p += take;
        // The digest goes directly behind the payload and is encrypted with it. The reset then
        // prepares the state for the next record.
        Q8Z_GUARD(q8z_hmac_digest(w.mac, p, mac_size));
        Q8Z_GUARD(q8z_hmac_reset(w.mac));
        p += mac_size;
    } else {
        p += take;
    }
    if (tls13_record) {
        *p++ = content_type;
    }
    if (cipher->type == Q8Z_CBC) {
        // Writes the padding and its length byte in one go, as they share the same value: a
        // padding of 5 gives six bytes of 5.
        std::memset(p, static_cast<uint8_t>(padding), padding + 1u);
        p += padding + 1u;
    } else if (cipher->type == Q8Z_AEAD) {
        p += cipher->io.aead.tag_size;
    } else if (cipher->type == Q8Z_COMPOSITE) {
        p += composite_tail;
    }
    // Compares the bytes laid out with the length announced in the header, so a mistake in the
    // size calculation stops the record before encryption.
    Q8Z_ENSURE(static_cast<uint32_t>(p - record) == Q8Z_TLS_RECORD_HEADER_LENGTH + record_length,
               Q8Z_ERR_RECORD_STUFFER_SIZE);

    q8z_blob en{};
    Q8Z_GUARD(q8z_blob_init(&en, record + Q8Z_TLS_RECORD_HEADER_LENGTH + clear_prefix, record_length - clear_prefix));
    Q8Z_GUARD(record_encrypt(conn, cipher, w, &iv, &nonce, &aad, &en));
    return take;
}

// One record into out. A record that cannot be finished (a random draw, the MAC or the cipher
// failing once its room in out is taken) leaves the connection as it was: none of its bytes stay
// in out, where the next flush would send them, its sequence number is not used up, and the MAC
// starts afresh.
int write_record(q8z_connection *conn, uint8_t content_type, const iovec *in, int in_count, size_t offs,
                 size_t to_write) {
    q8z_stuffer *out = &conn->out;
    // Records may pile up in out while a handshake flight is open, so that they are sent together.
    // Otherwise out must be drained first, and it is then rewound to be filled from the start.
    if (!conn->handshake_flight_open || q8z_stuffer_data_available(out) == 0) {
        Q8Z_ENSURE(q8z_stuffer_data_available(out) == 0, Q8Z_ERR_RECORD_STUFFER_NEEDS_DRAINING);
        Q8Z_GUARD(q8z_stuffer_rewrite(out));
    }
    const Direction w = writer_direction(conn);
    const uint32_t start = out->write_cursor;
    uint8_t sequence_number[Q8Z_TLS_SEQUENCE_NUM_LEN];
    // A copy of the bytes is needed because w points at the live counter, which build_record
    // advances.
    std::memcpy(sequence_number, w.sequence_number, sizeof(sequence_number));
    const int rc = build_record(conn, content_type, in, in_count, offs, to_write);
    if (rc >= 0) {
        return rc;
    }
    // The cleanup below calls functions that may set an error themselves, so the original error
    // and its location are kept and put back at the end.
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    if (out->write_cursor > start) {
        (void)q8z_stuffer_wipe_n(out, out->write_cursor - start);
    }
    std::memcpy(w.sequence_number, sequence_number, sizeof(sequence_number));
    uint8_t mac_size = 0;
    // build_record may have failed with the sequence number or header already hashed. Without the
    // reset they would become part of the next record's MAC.
    if (w.params->cipher_suite != nullptr && w.params->cipher_suite->record_alg != nullptr &&
        mac_size_of(w.params->cipher_suite->record_alg, &mac_size) == 0 && mac_size > 0) {
        (void)q8z_hmac_reset(w.mac);
    }
    q8z_error_set_without_trace(error, site);
    return -1;
}

}  // namespace

extern "C" {

// Writes at most one record and returns the payload bytes taken, so a caller with more data calls
// again with a larger offs.
int q8z_record_writev(q8z_connection *conn, uint8_t content_type, const iovec *in, int in_count, size_t offs,
                      size_t to_write) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(in_count >= 0, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(in != nullptr || to_write == 0, Q8Z_ERR_NULL);
    // A TLS 1.3 ChangeCipherSpec goes out in clear.
    q8z_crypto_parameters *saved_client = conn->client;
    q8z_crypto_parameters *saved_server = conn->server;
    const bool clear_ccs = conn->actual_protocol_version >= Q8Z_TLS13 && content_type == TLS_CHANGE_CIPHER_SPEC;
    // Both sides are exchanged, as writer_direction picks one of them by mode. The record then
    // uses the initial set's sequence number, and the counter of the protected set does not move.
    if (clear_ccs) {
        conn->client = &conn->initial;
        conn->server = &conn->initial;
    }
    const int rc = write_record(conn, content_type, in, in_count, offs, to_write);
    // Restored before the result is looked at, so a failed write does not leave the connection on
    // the initial parameters.
    conn->client = saved_client;
    conn->server = saved_server;
    return rc;
}

// Wraps the blob in a single vector. If the blob exceeds one record, the return value is smaller
// than its size and the rest is still to be written.
int q8z_record_write(q8z_connection *conn, uint8_t content_type, q8z_blob *in) {
    Q8Z_ENSURE_REF(in);
    iovec iov{in->data, in->size};
    return q8z_record_writev(conn, content_type, &iov, 1, 0, in->size);
}

}  // extern "C"
