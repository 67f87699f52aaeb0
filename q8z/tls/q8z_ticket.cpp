// Session tickets: ticket-key choice by weight, sealing and opening tickets and cache entries,
// the TLS 1.2 and TLS 1.3 NewSessionTicket messages, and the ticket handle of the client's
// session-ticket callback.
#include "tls/q8z_ticket.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "internal/macros.h"
#include "q8z/cipher.h"
#include "q8z/mem.h"
#include "q8z/random.h"
#include "q8z/session.h"
#include "tls/extensions/q8z_extension_type.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_config.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_record.h"
#include "tls/q8z_resume.h"
#include "tls/q8z_tls13_secrets.h"

namespace {

uint64_t encrypt_decrypt_lifetime(const q8z_config *config) { return config->encrypt_decrypt_key_lifetime_in_nanos; }
uint64_t decrypt_lifetime(const q8z_config *config) { return config->decrypt_key_lifetime_in_nanos; }

// Both ends are exclusive: with intro 100 and a lifetime of 50 the key seals from 101 to 149, not
// at 100 or 150.
bool is_encrypt_decrypt(const q8z_config *config, const q8z_ticket_key *key, uint64_t now) {
    return key->intro_timestamp < now && now < key->intro_timestamp + encrypt_decrypt_lifetime(config);
}

// The two lifetimes add up and the end itself counts as expired: intro 100 with lifetimes 50 and
// 30 expires at 180.
bool is_expired(const q8z_config *config, const q8z_ticket_key *key, uint64_t now) {
    return now >= key->intro_timestamp + encrypt_decrypt_lifetime(config) + decrypt_lifetime(config);
}

// One AES-256-GCM operation under a ticket key; the cipher context is freed on every path.
class TicketCipher {
  public:
    ~TicketCipher() {
        if (allocated_) {
            (void)q8z_aes256_gcm.destroy_key(&key_);
            (void)q8z_session_key_free(&key_);
        }
    }
    // Call once, before run, with the same encrypt value that run will get, since the key is set
    // for one direction only.
    int init(q8z_ticket_key *ticket_key, bool encrypt) {
        Q8Z_GUARD(q8z_session_key_alloc(&key_));
        // Set before the cipher's own init, so that a failure in any later step still frees the
        // allocated key.
        allocated_ = true;
        Q8Z_GUARD(q8z_aes256_gcm.init(&key_));
        q8z_blob aes_key{};
        Q8Z_GUARD(q8z_blob_init(&aes_key, ticket_key->aes_key, Q8Z_AES256_GCM_KEY_LEN));
        if (encrypt) {
            Q8Z_GUARD(q8z_aes256_gcm.set_encryption_key(&key_, &aes_key));
        } else {
            Q8Z_GUARD(q8z_aes256_gcm.set_decryption_key(&key_, &aes_key));
        }
        // The 12 implicit bytes go to offset 0 and the 16-byte key name to offset 12. Covering the
        // name makes a changed name fail the tag check.
        std::memcpy(aad_, ticket_key->implicit_aad, Q8Z_TICKET_AAD_IMPLICIT_LEN);
        std::memcpy(aad_ + Q8Z_TICKET_AAD_IMPLICIT_LEN, ticket_key->key_name, Q8Z_TICKET_KEY_NAME_LEN);
        return 0;
    }
    // in holds the data followed by the tag (or room for it); processed in place.
    int run(uint8_t *iv_bytes, uint8_t *data, uint32_t size, bool encrypt) {
        q8z_blob iv{}, aad{}, in{};
        Q8Z_GUARD(q8z_blob_init(&iv, iv_bytes, Q8Z_TICKET_IV_LEN));
        Q8Z_GUARD(q8z_blob_init(&aad, aad_, sizeof(aad_)));
        Q8Z_GUARD(q8z_blob_init(&in, data, size));
        // Input and output are the same blob, so decrypting overwrites the ciphertext; open_state
        // therefore works on a copy.
        if (encrypt) {
            return q8z_aes256_gcm.io.aead.encrypt(&key_, &iv, &aad, &in, &in);
        }
        return q8z_aes256_gcm.io.aead.decrypt(&key_, &iv, &aad, &in, &in);
    }

  private:
    q8z_session_key key_{};
    bool allocated_ = false;
    uint8_t aad_[Q8Z_TICKET_AAD_LEN] = {};
};

// Seals the connection's session state into to: name, IV, encrypted state, tag.
int seal_state(q8z_connection *conn, q8z_stuffer *to) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(to);
    q8z_ticket_key *key = nullptr;
    Q8Z_GUARD(q8z_get_ticket_encrypt_decrypt_key(conn->config, &key));
    Q8Z_GUARD(q8z_stuffer_write_bytes(to, key->key_name, Q8Z_TICKET_KEY_NAME_LEN));
    uint8_t iv[Q8Z_TICKET_IV_LEN] = {};
    q8z_blob iv_blob{};
    Q8Z_GUARD(q8z_blob_init(&iv_blob, iv, sizeof(iv)));
    // AES-GCM must not meet the same IV twice under one key, so every sealing draws a new one. It
    // is written in the clear because the opener needs it.
    Q8Z_GUARD(q8z_get_public_random_data(&iv_blob));
    Q8Z_GUARD(q8z_stuffer_write_bytes(to, iv, sizeof(iv)));
    TicketCipher cipher;
    Q8Z_GUARD(cipher.init(key, true));
    // An offset stays right even if the writes below move the buffer. The state is first written
    // in plain and then encrypted in place.
    const uint32_t state_start = to->write_cursor;
    Q8Z_GUARD(q8z_serialize_resumption_state(conn, to));
    Q8Z_GUARD(q8z_stuffer_skip_write(to, Q8Z_TICKET_TAG_LEN));
    return cipher.run(iv, to->blob.data + state_start, to->write_cursor - state_start, true);
}

// Opens a sealed state into a wiped buffer of our own (the ticket itself stays as received: it is
// the PSK identity) and reads it. exact_state_size: 0 for tickets, 60 for cache entries.
int open_state(q8z_connection *conn, q8z_stuffer *from, bool ticket, q8z_ticket_key **used_key) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_ENSURE_REF(from);
    const uint32_t ticket_start = from->read_cursor;
    uint8_t name[Q8Z_TICKET_KEY_NAME_LEN] = {};
    Q8Z_GUARD(q8z_stuffer_read_bytes(from, name, sizeof(name)));
    q8z_ticket_key *key = nullptr;
    Q8Z_GUARD(q8z_find_ticket_key(conn->config, name, &key));
    Q8Z_ENSURE(key != nullptr, Q8Z_ERR_KEY_USED_IN_SESSION_TICKET_NOT_FOUND);
    uint8_t iv[Q8Z_TICKET_IV_LEN] = {};
    Q8Z_GUARD(q8z_stuffer_read_bytes(from, iv, sizeof(iv)));
    const uint32_t sealed_len = q8z_stuffer_data_available(from);
    if (ticket) {
        // Strictly more than the tag, so that at least one state byte remains and the subtraction
        // further down cannot wrap: 16 is refused, 17 passes.
        Q8Z_ENSURE(sealed_len > Q8Z_TICKET_TAG_LEN, Q8Z_ERR_STUFFER_OUT_OF_DATA);
    } else {
        Q8Z_ENSURE(sealed_len == Q8Z_TLS12_STATE_SIZE_IN_BYTES + Q8Z_TICKET_TAG_LEN, Q8Z_ERR_STUFFER_OUT_OF_DATA);
    }
    q8z_blob plain{};
    Q8Z_GUARD(q8z_alloc(&plain, sealed_len));
    std::memcpy(plain.data, from->blob.data + from->read_cursor, sealed_len);
    // From here on errors are collected in rc instead of returned at once, because plain has to be
    // wiped and freed on every path.
    int rc = q8z_stuffer_skip_read(from, sealed_len);
    if (rc == 0) {
        TicketCipher cipher;
        rc = cipher.init(key, false);
        if (rc == 0) {
            rc = cipher.run(iv, plain.data, sealed_len, false);
        }
    }
    // Reached only after the tag has been verified, so no unauthenticated byte gets to the
    // deserializer.
    if (rc == 0) {
        q8z_blob state_blob{};
        q8z_stuffer state{};
        rc = q8z_blob_init(&state_blob, plain.data, sealed_len - Q8Z_TICKET_TAG_LEN);
        if (rc == 0) rc = q8z_stuffer_init(&state, &state_blob);
        if (rc == 0) rc = q8z_stuffer_skip_write(&state, sealed_len - Q8Z_TICKET_TAG_LEN);
        if (rc == 0) {
            q8z_blob identity{};
            // The identity spans the whole sealed ticket. For 60 bytes of state that is 16 + 12 +
            // 60 + 16 = 104 bytes. Cache entries pass null instead.
            rc = q8z_blob_init(&identity, from->blob.data + ticket_start, from->read_cursor - ticket_start);
            if (rc == 0) rc = q8z_deserialize_resumption_state(conn, ticket ? &identity : nullptr, &state);
        }
    }
    // Saved because freeing plain may overwrite the error, which is put back below.
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    (void)q8z_blob_zeroize_free(&plain);
    if (rc < 0) {
        q8z_error_set_without_trace(error, site);
        return -1;
    }
    *used_key = key;
    return 0;
}

// The ticket handle given to the client's callback: the client session and the lifetime.
int report_ticket(q8z_connection *conn, uint32_t lifetime) {
    if (conn->config->session_ticket_cb == nullptr) {
        return 0;
    }
    size_t length = 0;
    Q8Z_GUARD(q8z_connection_get_session_length_impl(conn, &length));
    Q8Z_ENSURE(length > 0, Q8Z_ERR_SAFETY);
    q8z_session_ticket ticket{};
    Q8Z_GUARD(q8z_alloc(&ticket.ticket_data, static_cast<uint32_t>(length)));
    int rc = q8z_connection_get_session(conn, ticket.ticket_data.data, length) < 0 ? -1 : 0;
    if (rc == 0) {
        ticket.session_lifetime = lifetime;
        // The handle is only lent: it lives in this stack frame and its data is wiped afterwards,
        // so the callback must copy what it wants to keep. A negative result becomes
        // Q8Z_ERR_CANCELLED and fails the receive.
        if (conn->config->session_ticket_cb(conn, conn->config->session_ticket_ctx, &ticket) < 0) {
            q8z_error_set_without_trace(Q8Z_ERR_CANCELLED, Q8Z_SITE);
            rc = -1;
        }
    }
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    (void)q8z_blob_zeroize_free(&ticket.ticket_data);
    if (rc < 0) {
        q8z_error_set_without_trace(error, site);
    }
    return rc;
}

}  // namespace

extern "C" {

// ---- Ticket keys. ----

int q8z_compute_weight_of_encrypt_decrypt_keys(q8z_config *config, const uint8_t *indexes, uint8_t count,
                                               uint64_t now, double r, uint8_t *chosen_index) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE_REF(indexes);
    Q8Z_ENSURE_REF(chosen_index);
    // The weight forms a triangle over the sealing phase: near zero at its start, highest in the
    // middle, near zero at its end. Keys that overlap are thus phased in and out gradually.
    const uint64_t half_life = encrypt_decrypt_lifetime(config) / 2;
    double weights[Q8Z_MAX_TICKET_KEYS] = {};
    double total = 0;
    Q8Z_ENSURE(count <= Q8Z_MAX_TICKET_KEYS, Q8Z_ERR_SAFETY);
    for (uint8_t i = 0; i < count; ++i) {
        void *element = nullptr;
        Q8Z_GUARD(q8z_set_get(config->ticket_keys, indexes[i], &element));
        const uint64_t intro = static_cast<const q8z_ticket_key *>(element)->intro_timestamp;
        uint64_t weight = 0;
        // With intro 0 and a lifetime of 100, half_life is 50: now 30 weighs 30, now 50 weighs 50,
        // now 80 weighs 20. Keys must be past their intro time, as
        // q8z_get_ticket_encrypt_decrypt_key ensures, or the subtraction would wrap.
        if (now < intro + half_life) {
            weight = now - intro;
        } else if (intro + 2 * half_life > now) {
            weight = intro + 2 * half_life - now;
        }
        weights[i] = static_cast<double>(weight);
        total += weights[i];
    }
    double running = 0;
    // Adds up the shares until the sum exceeds r. Weights 30 and 20 give 0.6 and 1.0, so r = 0.5
    // picks the first key and r = 0.7 the second. The strict comparison passes over keys of weight
    // zero, and a total of zero skips the loop and ends in the error.
    for (uint8_t i = 0; i < count && total > 0; ++i) {
        running += weights[i] / total;
        if (running > r) {
            *chosen_index = indexes[i];
            return 0;
        }
    }
    Q8Z_BAIL(Q8Z_ERR_ENCRYPT_DECRYPT_KEY_SELECTION_FAILED);
}

int q8z_get_ticket_encrypt_decrypt_key(q8z_config *config, q8z_ticket_key **key) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE_REF(key);
    Q8Z_ENSURE(config->ticket_keys != nullptr, Q8Z_ERR_NO_TICKET_ENCRYPT_DECRYPT_KEY);
    uint64_t now = 0;
    Q8Z_GUARD(q8z_session_wall_clock(config, &now));
    uint32_t len = 0;
    Q8Z_GUARD(q8z_set_len(config->ticket_keys, &len));
    uint8_t candidates[Q8Z_MAX_TICKET_KEYS] = {};
    uint8_t count = 0;
    // Runs from the last element to the first, with i one above the index so that the unsigned
    // counter can stop at zero.
    for (uint32_t i = len; i > 0 && count < Q8Z_MAX_TICKET_KEYS; --i) {
        void *element = nullptr;
        Q8Z_GUARD(q8z_set_get(config->ticket_keys, i - 1, &element));
        if (is_encrypt_decrypt(config, static_cast<q8z_ticket_key *>(element), now)) {
            candidates[count++] = static_cast<uint8_t>(i - 1);
        }
    }
    Q8Z_ENSURE(count > 0, Q8Z_ERR_NO_TICKET_ENCRYPT_DECRYPT_KEY);
    uint8_t chosen = candidates[0];
    if (count > 1) {
        // A double holds every integer up to 2^53 exactly, so the draw converts without rounding.
        // A draw of 2^52 gives r = 0.5.
        constexpr uint64_t kTwoTo53 = 1ULL << 53;
        uint64_t draw = 0;
        Q8Z_GUARD(q8z_public_random(static_cast<int64_t>(kTwoTo53), &draw));
        const double r = static_cast<double>(draw) / static_cast<double>(kTwoTo53);
        Q8Z_GUARD(q8z_compute_weight_of_encrypt_decrypt_keys(config, candidates, count, now, r, &chosen));
    }
    void *element = nullptr;
    Q8Z_GUARD(q8z_set_get(config->ticket_keys, chosen, &element));
    *key = static_cast<q8z_ticket_key *>(element);
    return 0;
}

// A missing key set, an unknown name and an expired key all return success with a null key, so
// callers must test the pointer as well as the return value.
int q8z_find_ticket_key(q8z_config *config, const uint8_t name[16], q8z_ticket_key **key) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE_REF(name);
    Q8Z_ENSURE_REF(key);
    *key = nullptr;
    if (config->ticket_keys == nullptr) {
        return 0;
    }
    uint64_t now = 0;
    Q8Z_GUARD(q8z_session_wall_clock(config, &now));
    uint32_t len = 0;
    Q8Z_GUARD(q8z_set_len(config->ticket_keys, &len));
    for (uint32_t i = 0; i < len; ++i) {
        void *element = nullptr;
        Q8Z_GUARD(q8z_set_get(config->ticket_keys, i, &element));
        auto *candidate = static_cast<q8z_ticket_key *>(element);
        if (std::memcmp(candidate->key_name, name, Q8Z_TICKET_KEY_NAME_LEN) != 0) {
            continue;
        }
        // Expiry is checked only for the key that matches. Returning right after the wipe avoids
        // going on with a length and indexes taken before it.
        if (is_expired(config, candidate, now)) {
            Q8Z_GUARD(q8z_config_wipe_expired_ticket_crypto_keys(config, static_cast<int8_t>(i)));
            return 0;
        }
        *key = candidate;
        return 0;
    }
    return 0;
}

// ---- Sealing and opening. ----

int q8z_encrypt_session_ticket(q8z_connection *conn, q8z_stuffer *to) { return seal_state(conn, to); }

int q8z_encrypt_session_cache(q8z_connection *conn, q8z_stuffer *to) { return seal_state(conn, to); }

int q8z_decrypt_session_ticket(q8z_connection *conn, q8z_stuffer *from) {
    q8z_ticket_key *key = nullptr;
    Q8Z_GUARD(open_state(conn, from, true, &key));
    uint64_t now = 0;
    Q8Z_GUARD(q8z_session_wall_clock(conn->config, &now));
    // A ticket of a key past its encrypt-decrypt phase is replaced by a fresh one (TLS 1.2; a
    // TLS 1.3 server issues new tickets after every handshake anyway).
    if (q8z_connection_get_protocol_version(conn) < Q8Z_TLS13 && now >= key->intro_timestamp + encrypt_decrypt_lifetime(conn->config) &&
        q8z_config_is_encrypt_decrypt_key_available(conn->config) == 1) {
        // Both settings are needed: q8z_server_nst_send refuses to send a ticket without this
        // status, and the flag changes the handshake type.
        conn->session_ticket_status = Q8Z_NEW_TICKET;
        Q8Z_GUARD(q8z_handshake_type_set_tls12_flag(conn, WITH_SESSION_TICKET));
    }
    return 0;
}

int q8z_decrypt_session_cache(q8z_connection *conn, q8z_stuffer *from) {
    q8z_ticket_key *key = nullptr;
    return open_state(conn, from, false, &key);
}

// ---- TLS 1.2 NewSessionTicket. ----

int q8z_server_nst_send(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    q8z_stuffer *out = &conn->handshake.io;
    // Both phases together are the longest time a key can open a ticket: 2 hours and 13 hours give
    // 54000 seconds.
    const uint64_t hint = (encrypt_decrypt_lifetime(conn->config) + decrypt_lifetime(conn->config)) / Q8Z_NANOS_PER_SECOND;
    if (!conn->config->use_tickets) {
        // The message is still sent when tickets are off: lifetime 0 and length 0 make a 6-byte
        // body, which q8z_server_nst_recv takes as no ticket.
        Q8Z_GUARD(q8z_stuffer_write_uint32(out, 0));
        return q8z_stuffer_write_uint16(out, 0);
    }
    Q8Z_ENSURE(conn->session_ticket_status == Q8Z_NEW_TICKET, Q8Z_ERR_SENDING_NST);
    Q8Z_GUARD(q8z_stuffer_write_uint32(out, static_cast<uint32_t>(std::min<uint64_t>(hint, UINT32_MAX))));
    // Written before the ticket exists, so the sealed output must come to exactly this many bytes.
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, Q8Z_TLS12_TICKET_SIZE_IN_BYTES));
    return q8z_encrypt_session_ticket(conn, out);
}

int q8z_server_nst_recv(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    q8z_stuffer *in = &conn->handshake.io;
    Q8Z_GUARD(q8z_stuffer_read_uint32(in, &conn->ticket_lifetime_hint));
    uint16_t length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &length));
    Q8Z_ENSURE(length == q8z_stuffer_data_available(in), Q8Z_ERR_BAD_MESSAGE);
    if (length == 0) {
        return 0;
    }
    Q8Z_GUARD(q8z_realloc(&conn->client_ticket, length));
    Q8Z_GUARD(q8z_stuffer_read_bytes(in, conn->client_ticket.data, length));
    return report_ticket(conn, conn->ticket_lifetime_hint);
}

// ---- TLS 1.3 NewSessionTicket. ----

int q8z_generate_ticket_lifetime(q8z_connection *conn, uint32_t *ticket_lifetime) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_ENSURE_REF(ticket_lifetime);
    // Only the decrypt phase counts, because a ticket may be sealed in the last moment of the
    // key's sealing phase. With 13 hours of it and a 15-hour session limit this is 46800 seconds,
    // before the cap below.
    const uint64_t lifetime = std::min(decrypt_lifetime(conn->config) / Q8Z_NANOS_PER_SECOND,
                                       conn->config->session_state_lifetime_in_nanos / Q8Z_NANOS_PER_SECOND);
    *ticket_lifetime = static_cast<uint32_t>(std::min<uint64_t>(lifetime, Q8Z_TICKET_MAX_AGE_SECONDS));
    return 0;
}

int q8z_generate_ticket_nonce(uint16_t value, q8z_blob *output) {
    Q8Z_ENSURE_REF(output);
    Q8Z_ENSURE(output->data != nullptr && output->size == Q8Z_TLS13_NST_NONCE_LEN, Q8Z_ERR_SAFETY);
    // Big-endian: ticket number 258 becomes 01 02.
    output->data[0] = static_cast<uint8_t>(value >> 8);
    output->data[1] = static_cast<uint8_t>(value);
    return 0;
}

int q8z_generate_ticket_age_add(q8z_blob *random_data, uint32_t *ticket_age_add) {
    Q8Z_ENSURE_REF(random_data);
    Q8Z_ENSURE_REF(ticket_age_add);
    Q8Z_ENSURE(random_data->data != nullptr && random_data->size == sizeof(uint32_t), Q8Z_ERR_SAFETY);
    // Put together byte by byte, so the result does not depend on the host's byte order: 01 02 03
    // 04 gives 0x01020304.
    const uint8_t *b = random_data->data;
    *ticket_age_add = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    return 0;
}

// Server and client both call this with the ticket's nonce and so arrive at the same secret. The
// resumption master secret must already be in place, which
// q8z_tls13_handle_resumption_master_secret sees to at the client's Finished message.
int q8z_generate_session_secret(q8z_connection *conn, q8z_blob *nonce, q8z_blob *output) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(nonce);
    Q8Z_ENSURE_REF(output);
    q8z_tls13_keys keys{};
    Q8Z_GUARD(q8z_tls13_keys_from_conn(&keys, conn));
    int rc = 0;
    if (output->size != keys.size) {
        rc = q8z_realloc(output, keys.size);
    }
    q8z_blob resumption{};
    if (rc == 0) rc = q8z_blob_init(&resumption, conn->secrets.tls13.resumption_master_secret, keys.size);
    if (rc == 0) rc = q8z_tls13_derive_session_ticket_secret(&keys, &resumption, nonce, output);
    const int error = q8z_errno;
    const char *site = q8z_debug_str_get();
    (void)q8z_tls13_keys_free(&keys);
    if (rc < 0) {
        q8z_error_set_without_trace(error, site);
        return -1;
    }
    return 0;
}

int q8z_tls13_server_nst_write(q8z_connection *conn, q8z_stuffer *output) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(output);
    // tickets_sent is also the 16-bit nonce, so it must not wrap, or a nonce would repeat on this
    // connection.
    Q8Z_ENSURE(conn->tickets_sent < UINT16_MAX, Q8Z_ERR_INTEGER_OVERFLOW);
    Q8Z_GUARD(q8z_stuffer_write_uint8(output, TLS_SERVER_NEW_SESSION_TICKET));
    q8z_stuffer_reservation message_size{};
    Q8Z_GUARD(q8z_stuffer_reserve_uint24(output, &message_size));

    uint32_t lifetime = 0;
    Q8Z_GUARD(q8z_generate_ticket_lifetime(conn, &lifetime));
    Q8Z_GUARD(q8z_stuffer_write_uint32(output, lifetime));

    uint8_t random[sizeof(uint32_t)] = {};
    q8z_blob random_blob{};
    Q8Z_GUARD(q8z_blob_init(&random_blob, random, sizeof(random)));
    Q8Z_GUARD(q8z_get_private_random_data(&random_blob));
    // The age add and the session secret are stored on the connection before sealing:
    // q8z_encrypt_session_ticket is given only conn, so they can reach the sealed state only
    // through it.
    Q8Z_GUARD(q8z_generate_ticket_age_add(&random_blob, &conn->tls13_ticket_fields.ticket_age_add));
    Q8Z_GUARD(q8z_stuffer_write_uint32(output, conn->tls13_ticket_fields.ticket_age_add));

    uint8_t nonce_bytes[Q8Z_TLS13_NST_NONCE_LEN] = {};
    q8z_blob nonce{};
    Q8Z_GUARD(q8z_blob_init(&nonce, nonce_bytes, sizeof(nonce_bytes)));
    Q8Z_GUARD(q8z_generate_ticket_nonce(conn->tickets_sent, &nonce));
    Q8Z_GUARD(q8z_stuffer_write_uint8(output, Q8Z_TLS13_NST_NONCE_LEN));
    Q8Z_GUARD(q8z_stuffer_write_bytes(output, nonce_bytes, sizeof(nonce_bytes)));

    Q8Z_GUARD(q8z_generate_session_secret(conn, &nonce, &conn->tls13_ticket_fields.session_secret));

    q8z_stuffer_reservation ticket_size{};
    Q8Z_GUARD(q8z_stuffer_reserve_uint16(output, &ticket_size));
    Q8Z_GUARD(q8z_encrypt_session_ticket(conn, output));
    Q8Z_GUARD(q8z_stuffer_write_vector_size(&ticket_size));

    Q8Z_GUARD(q8z_extension_list_send(Q8Z_EXTENSION_LIST_NST, conn, output));
    Q8Z_GUARD(q8z_stuffer_write_vector_size(&message_size));
    // Counted last, so that a failed attempt leaves its nonce number to the next one.
    conn->tickets_sent++;
    return 0;
}

int q8z_tls13_server_nst_send(q8z_connection *conn, q8z_blocked_status *blocked) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(blocked);
    if (conn->mode == Q8Z_CLIENT || conn->actual_protocol_version < Q8Z_TLS13 || conn->config == nullptr ||
        !conn->config->use_tickets) {
        return 0;
    }
    if (conn->tickets_sent == conn->tickets_to_send) {
        return 0;
    }
    // Once the keying material fails validation no more tickets are made. Lowering the target to
    // the number sent makes later calls stop at the check above.
    if (q8z_psk_validate_keying_material(conn) < 0) {
        conn->tickets_to_send = conn->tickets_sent;
        return 0;
    }
    Q8Z_ENSURE(conn->tickets_sent <= conn->tickets_to_send, Q8Z_ERR_INTEGER_OVERFLOW);

    size_t state_size = 0;
    Q8Z_GUARD(q8z_connection_get_session_state_size(conn, &state_size));
    q8z_stuffer *io = &conn->handshake.io;
    Q8Z_GUARD(q8z_stuffer_resize_if_empty(io, static_cast<uint32_t>(state_size) + Q8Z_TLS13_NST_EXTRA_SIZE));
    while (conn->tickets_to_send > conn->tickets_sent) {
        if (q8z_tls13_server_nst_write(conn, io) < 0) {
            // A ticket that cannot be made ends ticket sending, not the connection.
            (void)q8z_stuffer_wipe(io);
            break;
        }
        q8z_blob message{};
        Q8Z_GUARD(q8z_blob_init(&message, io->blob.data, q8z_stuffer_data_available(io)));
        const int rc = q8z_record_write(conn, TLS_HANDSHAKE, &message);
        (void)q8z_stuffer_wipe(io);
        Q8Z_GUARD(rc);
        // If the flush blocks, this returns early. The ticket is already counted, so a later call
        // goes on with the following one.
        Q8Z_GUARD(q8z_flush(conn, blocked));
    }
    return q8z_stuffer_resize(io, 0);
}

int q8z_tls13_server_nst_recv(q8z_connection *conn, q8z_stuffer *input) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(input);
    Q8Z_ENSURE(conn->mode == Q8Z_CLIENT, Q8Z_ERR_BAD_MESSAGE);
    if (conn->config == nullptr || !conn->config->use_tickets) {
        return 0;
    }
    uint32_t lifetime = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint32(input, &lifetime));
    Q8Z_ENSURE(lifetime <= Q8Z_TICKET_MAX_AGE_SECONDS, Q8Z_ERR_BAD_MESSAGE);
    // In TLS 1.3 a lifetime of zero tells the client to discard the ticket at once, so the rest
    // stays unread and the stored ticket is kept.
    if (lifetime == 0) {
        return 0;
    }
    conn->ticket_lifetime_hint = lifetime;
    Q8Z_GUARD(q8z_stuffer_read_uint32(input, &conn->tls13_ticket_fields.ticket_age_add));
    uint8_t nonce_len = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(input, &nonce_len));
    q8z_blob nonce{};
    // Points into input's own memory, so the nonce must be used up before input changes. A nonce
    // of length zero is accepted.
    auto *nonce_bytes = static_cast<uint8_t *>(q8z_stuffer_raw_read(input, nonce_len));
    Q8Z_ENSURE(nonce_len == 0 || nonce_bytes != nullptr, Q8Z_ERR_STUFFER_OUT_OF_DATA);
    Q8Z_GUARD(q8z_blob_init(&nonce, nonce_bytes, nonce_len));
    Q8Z_GUARD(q8z_generate_session_secret(conn, &nonce, &conn->tls13_ticket_fields.session_secret));
    uint16_t ticket_len = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(input, &ticket_len));
    Q8Z_ENSURE(ticket_len > 0, Q8Z_ERR_SAFETY);
    const auto *ticket = static_cast<const uint8_t *>(q8z_stuffer_raw_read(input, ticket_len));
    Q8Z_ENSURE(ticket != nullptr, Q8Z_ERR_STUFFER_OUT_OF_DATA);
    // Replaces any earlier ticket. A client that wants to keep several must save each one in its
    // callback.
    Q8Z_GUARD(q8z_realloc(&conn->client_ticket, ticket_len));
    std::memcpy(conn->client_ticket.data, ticket, ticket_len);
    Q8Z_GUARD(q8z_extension_list_recv(Q8Z_EXTENSION_LIST_NST, conn, input));
    Q8Z_ENSURE(q8z_stuffer_data_available(input) == 0, Q8Z_ERR_BAD_MESSAGE);
    return report_ticket(conn, lifetime);
}

// ---- Public functions. ----

int q8z_config_set_initial_ticket_count(q8z_config *config, uint8_t num) {
    Q8Z_ENSURE_REF(config);
    Q8Z_GUARD(q8z_config_set_session_tickets_onoff(config, 1));
    config->initial_tickets_to_send = num;
    return 0;
}

int q8z_config_set_session_ticket_cb(q8z_config *config, q8z_session_ticket_fn callback, void *ctx) {
    Q8Z_ENSURE_REF(config);
    // A null callback switches reporting off in report_ticket. ctx is kept as a bare pointer and
    // must stay valid as long as the callback can run.
    config->session_ticket_cb = callback;
    config->session_ticket_ctx = ctx;
    return 0;
}

int q8z_connection_add_new_tickets_to_send(q8z_connection *conn, uint8_t num) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_GUARD(q8z_psk_validate_keying_material(conn));
    // Added in 32 bits so that the sum cannot wrap before the check: 65530 + 10 gives 65540 and is
    // refused.
    const uint32_t total = uint32_t{conn->tickets_to_send} + num;
    Q8Z_ENSURE(total <= UINT16_MAX, Q8Z_ERR_INTEGER_OVERFLOW);
    conn->tickets_to_send = static_cast<uint16_t>(total);
    return 0;
}

int q8z_connection_set_server_keying_material_lifetime(q8z_connection *conn, uint32_t lifetime_in_secs) {
    Q8Z_ENSURE_REF(conn);
    conn->server_keying_material_lifetime = lifetime_in_secs;
    return 0;
}

int q8z_session_ticket_get_data_len(q8z_session_ticket *ticket, size_t *data_len) {
    Q8Z_ENSURE_REF(ticket);
    Q8Z_ENSURE_REF(data_len);
    *data_len = ticket->ticket_data.size;
    return 0;
}

int q8z_session_ticket_get_data(q8z_session_ticket *ticket, size_t max_data_len, uint8_t *data) {
    Q8Z_ENSURE_REF(ticket);
    Q8Z_ENSURE_REF(data);
    // A buffer that is too small is refused before anything is copied;
    // q8z_session_ticket_get_data_len tells the size needed.
    Q8Z_ENSURE(ticket->ticket_data.size <= max_data_len, Q8Z_ERR_SERIALIZED_SESSION_STATE_TOO_LONG);
    std::memcpy(data, ticket->ticket_data.data, ticket->ticket_data.size);
    return 0;
}

int q8z_session_ticket_get_lifetime(q8z_session_ticket *ticket, uint32_t *session_lifetime) {
    Q8Z_ENSURE_REF(ticket);
    Q8Z_ENSURE_REF(session_lifetime);
    *session_lifetime = ticket->session_lifetime;
    return 0;
}

}  // extern "C"
