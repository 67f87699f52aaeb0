// Pre-shared keys: the application's PSK records, appending them to a connection, the reader over
// the identities a client offered, the server's match and choice, binders (computed, checked and
// written into the ClientHello) and the negotiated-identity getters.
#include <cstring>
#include <limits>

#include <openssl/crypto.h>

#include "crypto/q8z_tls13_key_schedule.h"
#include "internal/macros.h"
#include "q8z/hkdf.h"
#include "q8z/mem.h"
#include "q8z/psk.h"
#include "utils/q8z_safety.h"
#include "tls/q8z_config.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_early_data.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_psk.h"
#include "tls/q8z_ticket.h"
#include "tls/q8z_tls13_secrets.h"

namespace {

// Takes a PSK from the application's record to a chosen key with a checked binder. Records filled
// by the setters are deep-copied into the connection's list, which holds one type and no duplicate
// identities. On the server, the reader walks the wire identities; choosing one matches it against
// the list, after opening it as a ticket where resumption uses tickets, and keeps a pointer into
// that list. Binders come from a copy of the running handshake hash extended by the partial
// ClientHello. The client writes them last, once the header length is final. Computing a binder
// also fills the PSK's early secret.
constexpr uint32_t kOfferedPsksMax = 65535;
constexpr uint64_t kNanosPerMilli = 1000000ULL;


bool identities_equal(const q8z_blob *a, const q8z_blob *b) {
    // Constant time over the shorter length; lengths compared separately.
    const uint32_t shorter = a->size < b->size ? a->size : b->size;
    const bool bytes = q8z_constant_time_equals(a->data, b->data, shorter);
    // Without the size test, a 2-byte identity would equal any longer one that starts with the
    // same two bytes.
    return bytes && a->size == b->size;
}

}  // namespace

extern "C" {

// Overwrites the record without freeing anything, so a record that already owns blobs has to be
// wiped first.
int q8z_psk_init(q8z_psk *psk, q8z_psk_type type) {
    Q8Z_ENSURE_REF(psk);
    *psk = q8z_psk{};
    psk->type = type;
    psk->hmac_alg = Q8Z_HMAC_SHA256;
    return 0;
}

q8z_psk *q8z_external_psk_new(void) {
    q8z_blob mem{};
    if (q8z_alloc(&mem, sizeof(q8z_psk)) < 0) {
        return nullptr;
    }
    // The record is the allocation itself and the blob describing it is dropped on return, so
    // q8z_psk_free has to rebuild that description.
    auto *psk = reinterpret_cast<q8z_psk *>(mem.data);
    if (q8z_psk_init(psk, Q8Z_PSK_TYPE_EXTERNAL) < 0) {
        (void)q8z_free(&mem);
        return nullptr;
    }
    return psk;
}

int q8z_psk_free(q8z_psk **psk) {
    if (psk == nullptr || *psk == nullptr) {
        return 0;
    }
    // Must come before the record's own memory is released, since the pointers to its owned blobs
    // live inside it.
    Q8Z_GUARD(q8z_psk_wipe(*psk));
    q8z_blob mem{};
    Q8Z_GUARD(q8z_blob_init(&mem, reinterpret_cast<uint8_t *>(*psk), sizeof(q8z_psk)));
    // Marks the rebuilt blob as heap memory of the record's size, matching what
    // q8z_external_psk_new allocated.
    mem.allocated = sizeof(q8z_psk);
    mem.growable = 1;
    *psk = nullptr;
    return q8z_free(&mem);
}

int q8z_psk_set_identity(q8z_psk *psk, const uint8_t *identity, uint16_t identity_size) {
    Q8Z_ENSURE_REF(psk);
    Q8Z_ENSURE_REF(identity);
    Q8Z_ENSURE(identity_size != 0, Q8Z_ERR_INVALID_ARGUMENT);
    // The bytes are copied and replace any earlier identity, so the caller keeps ownership of its
    // buffer.
    return q8z_psk_blob_set(&psk->identity, identity, identity_size);
}

int q8z_psk_set_secret(q8z_psk *psk, const uint8_t *secret, uint16_t secret_size) {
    Q8Z_ENSURE_REF(psk);
    Q8Z_ENSURE_REF(secret);
    Q8Z_ENSURE(secret_size != 0, Q8Z_ERR_INVALID_ARGUMENT);
    return q8z_psk_blob_set(&psk->secret, secret, secret_size);
}

int q8z_psk_set_hmac(q8z_psk *psk, q8z_psk_hmac hmac) {
    Q8Z_ENSURE_REF(psk);
    switch (hmac) {
        case Q8Z_PSK_HMAC_SHA256: psk->hmac_alg = Q8Z_HMAC_SHA256; break;
        case Q8Z_PSK_HMAC_SHA384: psk->hmac_alg = Q8Z_HMAC_SHA384; break;
        // An unknown value leaves the algorithm set before in place.
        default: Q8Z_BAIL(Q8Z_ERR_HMAC_INVALID_ALGORITHM);
    }
    return 0;
}

int q8z_psk_clone(q8z_psk *new_psk, const q8z_psk *original_psk) {
    if (original_psk == nullptr) {
        return 0;
    }
    Q8Z_ENSURE_REF(new_psk);
    // Plain fields first; owned blobs are copied below into fresh memory.
    *new_psk = *original_psk;
    // The struct copy left these blobs pointing at the original's memory. They are emptied before
    // the setters run, because q8z_psk_blob_set frees what the destination holds and would
    // otherwise free the original's bytes.
    new_psk->identity = q8z_blob{};
    new_psk->secret = q8z_blob{};
    new_psk->early_secret = q8z_blob{};
    new_psk->early_data_config.application_protocol = q8z_blob{};
    new_psk->early_data_config.context = q8z_blob{};
    // Identity and secret go through the public setters, which refuse empty input, so a record
    // lacking either cannot be cloned. A failure from here on leaves new_psk with the copies made
    // so far, and the caller has to wipe it.
    Q8Z_GUARD(q8z_psk_set_identity(new_psk, original_psk->identity.data,
                                   static_cast<uint16_t>(original_psk->identity.size)));
    Q8Z_GUARD(q8z_psk_set_secret(new_psk, original_psk->secret.data, static_cast<uint16_t>(original_psk->secret.size)));
    // Unlike the two above, the early secret may be empty: size 0 returns success and leaves the
    // blob empty.
    Q8Z_GUARD(q8z_psk_blob_set(&new_psk->early_secret, original_psk->early_secret.data, original_psk->early_secret.size));
    Q8Z_GUARD(q8z_early_data_config_clone(new_psk, &original_psk->early_data_config));
    return 0;
}

// Hands out a pointer into the list's own storage, not a copy, so it must not be freed or used
// after the list is wiped.
int q8z_connection_get_psk(q8z_connection *conn, uint32_t index, q8z_psk **psk) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(psk);
    *psk = nullptr;
    void *element = nullptr;
    Q8Z_ENSURE(index < conn->psk_params.psk_list.len, Q8Z_ERR_NULL);
    Q8Z_GUARD(q8z_array_get(&conn->psk_params.psk_list, index, &element));
    Q8Z_ENSURE_REF(element);
    *psk = static_cast<q8z_psk *>(element);
    return 0;
}

int q8z_psk_offered_psk_size(const q8z_psk *psk, uint32_t *size) {
    Q8Z_ENSURE_REF(psk);
    Q8Z_ENSURE_REF(size);
    uint8_t hash_size = 0;
    // The binder is one digest long. A 10-byte identity with SHA-256 gives 2 + 10 + 4 + 1 + 32 =
    // 49 bytes.
    Q8Z_GUARD(q8z_hmac_digest_size(psk->hmac_alg, &hash_size));
    // u16 identity length, identity, u32 age, u8 binder length, binder.
    *size = 2 + psk->identity.size + 4 + 1 + hash_size;
    return 0;
}

int q8z_psk_parameters_offered_psks_size(q8z_psk_parameters *params, uint32_t *size) {
    Q8Z_ENSURE_REF(params);
    Q8Z_ENSURE_REF(size);
    // The identities list and the binders list each carry a u16 length.
    uint64_t total = 4;
    // Two PSKs of 49 bytes each give 4 + 98 = 102. An empty list still counts the two length
    // fields.
    for (uint32_t i = 0; i < params->psk_list.len; ++i) {
        void *element = nullptr;
        Q8Z_GUARD(q8z_array_get(&params->psk_list, i, &element));
        uint32_t one = 0;
        Q8Z_GUARD(q8z_psk_offered_psk_size(static_cast<q8z_psk *>(element), &one));
        total += one;
    }
    // The sum is kept in 64 bits so that an overflow shows here instead of wrapping in the cast.
    Q8Z_ENSURE(total <= std::numeric_limits<uint32_t>::max(), Q8Z_ERR_INTEGER_OVERFLOW);
    *size = static_cast<uint32_t>(total);
    return 0;
}

int q8z_connection_append_psk(q8z_connection *conn, q8z_psk *input_psk) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(input_psk);
    // The first PSK fixes the type of the list; a later one of the other type fails here with
    // Q8Z_ERR_PSK_MODE.
    Q8Z_GUARD(q8z_connection_set_psk_type(conn, input_psk->type));
    q8z_array *list = &conn->psk_params.psk_list;
    for (uint32_t i = 0; i < list->len; ++i) {
        void *element = nullptr;
        Q8Z_GUARD(q8z_array_get(list, i, &element));
        const auto *existing = static_cast<q8z_psk *>(element);
        // Identities have to be unique because q8z_match_psk_identity returns only the first equal
        // one, so a second PSK under the same name could never be chosen.
        Q8Z_ENSURE(!(existing->identity.size == input_psk->identity.size &&
                     (existing->identity.size == 0 ||
                      std::memcmp(existing->identity.data, input_psk->identity.data, existing->identity.size) == 0)),
                   Q8Z_ERR_DUPLICATE_PSK_IDENTITIES);
    }
    // Only a client sends its list in a ClientHello, so a server's list is not held to this limit.
    // With 65000 bytes already listed, a PSK of 531 bytes just fits (65000 + 531 + 4 = 65535) and
    // one of 532 is refused.
    if (conn->mode == Q8Z_CLIENT) {
        uint32_t list_size = 0;
        Q8Z_GUARD(q8z_psk_parameters_offered_psks_size(&conn->psk_params, &list_size));
        uint32_t new_size = 0;
        Q8Z_GUARD(q8z_psk_offered_psk_size(input_psk, &new_size));
        // The whole extension, with its 4-byte type and length, has to fit a u16 length.
        Q8Z_ENSURE(static_cast<uint64_t>(list_size) + new_size + 4 <= kOfferedPsksMax, Q8Z_ERR_OFFERED_PSKS_TOO_LONG);
    }
    // The copy is completed in a local record before the list grows, so a failed clone never
    // leaves a half-filled element in the list.
    q8z_psk clone{};
    if (q8z_psk_clone(&clone, input_psk) < 0) {
        (void)q8z_psk_wipe(&clone);
        Q8Z_BAIL(Q8Z_ERR_INVALID_ARGUMENT);
    }
    void *slot = nullptr;
    if (q8z_array_pushback(list, &slot) < 0) {
        (void)q8z_psk_wipe(&clone);
        return -1;
    }
    // This byte copy moves ownership of the blobs to the list element. The local clone must not be
    // wiped after it, or the element would point at freed memory.
    std::memcpy(slot, &clone, sizeof(clone));
    return 0;
}

int q8z_config_set_psk_mode(q8z_config *config, q8z_psk_mode mode) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE(mode == Q8Z_PSK_MODE_RESUMPTION || mode == Q8Z_PSK_MODE_EXTERNAL, Q8Z_ERR_INVALID_ARGUMENT);
    config->psk_mode = mode;
    return 0;
}

int q8z_connection_get_negotiated_psk_identity_length(q8z_connection *conn, uint16_t *identity_length) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(identity_length);
    // Without a chosen PSK the length is 0, which is how a caller tells that none was negotiated.
    const q8z_psk *chosen = conn->psk_params.chosen_psk;
    *identity_length = chosen != nullptr ? static_cast<uint16_t>(chosen->identity.size) : 0;
    return 0;
}

int q8z_connection_get_negotiated_psk_identity(q8z_connection *conn, uint8_t *identity, uint16_t max_identity_length) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(identity);
    const q8z_psk *chosen = conn->psk_params.chosen_psk;
    if (chosen == nullptr) {
        // Success with the buffer untouched; the length getter is what distinguishes this case
        // from a copied identity.
        return 0;
    }
    // A buffer that is too small is refused, so the identity is never cut short.
    Q8Z_ENSURE(chosen->identity.size <= max_identity_length, Q8Z_ERR_INSUFFICIENT_MEM_SIZE);
    if (chosen->identity.size > 0) {
        std::memcpy(identity, chosen->identity.data, chosen->identity.size);
    }
    return 0;
}

// Offered identities.

q8z_offered_psk *q8z_offered_psk_new(void) {
    q8z_blob mem{};
    if (q8z_alloc(&mem, sizeof(q8z_offered_psk)) < 0) {
        return nullptr;
    }
    auto *psk = reinterpret_cast<q8z_offered_psk *>(mem.data);
    *psk = q8z_offered_psk{};
    return psk;
}

int q8z_offered_psk_free(q8z_offered_psk **psk) {
    if (psk == nullptr || *psk == nullptr) {
        return 0;
    }
    // Only the record itself is released. Its identity is a view into the received ClientHello and
    // belongs to someone else.
    q8z_blob mem{};
    Q8Z_GUARD(q8z_blob_init(&mem, reinterpret_cast<uint8_t *>(*psk), sizeof(q8z_offered_psk)));
    mem.allocated = sizeof(q8z_offered_psk);
    mem.growable = 1;
    *psk = nullptr;
    return q8z_free(&mem);
}

// Returns the view without copying, so the bytes are valid only while the ClientHello buffer is,
// and the caller must not free them.
int q8z_offered_psk_get_identity(q8z_offered_psk *psk, uint8_t **identity, uint16_t *size) {
    Q8Z_ENSURE_REF(psk);
    Q8Z_ENSURE_REF(identity);
    Q8Z_ENSURE_REF(size);
    *identity = psk->identity.data;
    *size = static_cast<uint16_t>(psk->identity.size);
    return 0;
}

bool q8z_offered_psk_list_has_next(q8z_offered_psk_list *psk_list) {
    return psk_list != nullptr && q8z_stuffer_data_available(&psk_list->wire_data) > 0;
}

int q8z_offered_psk_list_read_next(q8z_offered_psk_list *psk_list, q8z_offered_psk *psk) {
    Q8Z_ENSURE_REF(psk_list);
    Q8Z_ENSURE_REF(psk_list->conn);
    Q8Z_ENSURE_REF(psk);
    q8z_stuffer *in = &psk_list->wire_data;
    uint16_t identity_size = 0;
    // Each entry is a u16 length, the identity and a u32 ticket age, so a 5-byte identity takes 2
    // + 5 + 4 = 11 bytes.
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &identity_size));
    Q8Z_ENSURE(identity_size > 0, Q8Z_ERR_SAFETY);
    uint8_t *identity = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, identity_size));
    Q8Z_ENSURE_REF(identity);
    if (psk_list->conn->psk_params.type == Q8Z_PSK_TYPE_RESUMPTION) {
        Q8Z_GUARD(q8z_stuffer_read_uint32(in, &psk->obfuscated_ticket_age));
    } else {
        // External PSKs make no use of the age, but the field is still on the wire. Leaving it
        // unread would make the next entry start four bytes too early.
        Q8Z_GUARD(q8z_stuffer_skip_read(in, sizeof(uint32_t)));
        psk->obfuscated_ticket_age = 0;
    }
    Q8Z_GUARD(q8z_blob_init(&psk->identity, identity, identity_size));
    Q8Z_ENSURE(psk_list->wire_index < UINT16_MAX, Q8Z_ERR_INTEGER_OVERFLOW);
    // Numbers the identities from 0 in wire order. The check above stops the counter at 65535, so
    // the highest index handed out is 65534.
    psk->wire_index = psk_list->wire_index++;
    return 0;
}

int q8z_offered_psk_list_next(q8z_offered_psk_list *psk_list, q8z_offered_psk *psk) {
    Q8Z_ENSURE_REF(psk_list);
    Q8Z_ENSURE_REF(psk);
    *psk = q8z_offered_psk{};
    Q8Z_ENSURE(q8z_offered_psk_list_has_next(psk_list), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    // Running out of entries is reported above with its own error; a malformed entry becomes
    // Q8Z_ERR_BAD_MESSAGE whatever the reader's own error was.
    Q8Z_ENSURE(q8z_offered_psk_list_read_next(psk_list, psk) == 0, Q8Z_ERR_BAD_MESSAGE);
    return 0;
}

int q8z_offered_psk_list_reread(q8z_offered_psk_list *psk_list) {
    Q8Z_ENSURE_REF(psk_list);
    // The index has to restart together with the read cursor, or identities read again would carry
    // wrong wire positions.
    psk_list->wire_index = 0;
    return q8z_stuffer_reread(&psk_list->wire_data);
}

int q8z_match_psk_identity(q8z_array *known_psks, const q8z_blob *wire_identity, q8z_psk **match) {
    Q8Z_ENSURE_REF(known_psks);
    Q8Z_ENSURE_REF(wire_identity);
    Q8Z_ENSURE_REF(match);
    Q8Z_ENSURE_REF(wire_identity->data);
    *match = nullptr;
    for (uint32_t i = 0; i < known_psks->len; ++i) {
        void *element = nullptr;
        Q8Z_GUARD(q8z_array_get(known_psks, i, &element));
        auto *psk = static_cast<q8z_psk *>(element);
        Q8Z_ENSURE_REF(psk);
        Q8Z_ENSURE_REF(psk->identity.data);
        // Every PSK is compared; the first equal one wins.
        const bool equal = identities_equal(&psk->identity, wire_identity);
        if (equal && *match == nullptr) {
            *match = psk;
        }
    }
    // Finding nothing is also success, with match left null, so callers have to test the pointer.
    return 0;
}

int q8z_validate_ticket_lifetime(q8z_connection *conn, uint32_t obfuscated_ticket_age, uint32_t ticket_age_add) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    if (conn->psk_params.type == Q8Z_PSK_TYPE_EXTERNAL) {
        return 0;
    }
    // The client added ticket_age_add modulo 2^32, and the unsigned subtraction undoes it even
    // after a wrap. With an add of 4294967000 and an age of 1000, the wire carries 704, and 704 -
    // 4294967000 wraps back to 1000.
    const uint32_t age_in_millis = obfuscated_ticket_age - ticket_age_add;
    const uint64_t lifetime_in_millis = conn->config->session_state_lifetime_in_nanos / kNanosPerMilli;
    // The bound is exclusive: with a lifetime of 1000 ms, an age of 999 passes and 1000 is
    // refused.
    Q8Z_ENSURE(age_in_millis < lifetime_in_millis, Q8Z_ERR_INVALID_SESSION_TICKET);
    return 0;
}

int q8z_offered_psk_list_choose_psk(q8z_offered_psk_list *psk_list, q8z_offered_psk *psk) {
    Q8Z_ENSURE_REF(psk_list);
    Q8Z_ENSURE_REF(psk_list->conn);
    q8z_connection *conn = psk_list->conn;
    q8z_psk_parameters *params = &conn->psk_params;
    if (psk == nullptr) {
        // A null psk withdraws an earlier choice, leaving the connection without a PSK.
        params->chosen_psk = nullptr;
        return 0;
    }
    Q8Z_ENSURE_REF(conn->config);
    if (params->type == Q8Z_PSK_TYPE_RESUMPTION && conn->config->use_tickets) {
        // Has to run before the match, since the PSK that the match should find enters the list
        // only when the ticket is opened.
        Q8Z_GUARD(q8z_resumption_psk_from_ticket(conn, &psk->identity));
    }
    q8z_psk *match = nullptr;
    Q8Z_GUARD(q8z_match_psk_identity(&params->psk_list, &psk->identity, &match));
    // Here an identity without a match is an error, unlike in q8z_match_psk_identity.
    Q8Z_ENSURE_REF(match);
    Q8Z_GUARD(q8z_validate_ticket_lifetime(conn, psk->obfuscated_ticket_age, match->ticket_age_add));
    // Set only after the match and the lifetime check have passed. The wire index is the position
    // among the client's offers, which can differ from the PSK's position in the local list.
    params->chosen_psk = match;
    params->chosen_psk_wire_index = psk->wire_index;
    return 0;
}

// Binders.

int q8z_psk_calculate_binder_hash(q8z_connection *conn, q8z_hmac_algorithm hmac_alg,
                                  const q8z_blob *partial_client_hello, q8z_blob *output_binder_hash) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(partial_client_hello);
    Q8Z_ENSURE_REF(output_binder_hash);
    q8z_hash_algorithm hash_alg = Q8Z_HASH_NONE;
    Q8Z_GUARD(q8z_hmac_hash_alg(hmac_alg, &hash_alg));
    q8z_hash_state *running = nullptr;
    Q8Z_GUARD(q8z_handshake_get_hash_state_ptr(conn, hash_alg, &running));
    // Works on a copy so that the connection's running hash stays without the partial hello. The
    // copy uses the connection's shared workspace, so whatever that held before is overwritten.
    q8z_hash_state *copy = &conn->hash_workspace;
    Q8Z_GUARD(q8z_hash_copy(copy, running));
    Q8Z_GUARD(q8z_hash_update(copy, partial_client_hello->data, partial_client_hello->size));
    Q8Z_GUARD(q8z_hash_digest(copy, output_binder_hash->data, output_binder_hash->size));
    return 0;
}

int q8z_psk_calculate_binder(q8z_psk *psk, const q8z_blob *binder_hash, q8z_blob *output_binder) {
    Q8Z_ENSURE_REF(psk);
    Q8Z_ENSURE_REF(binder_hash);
    Q8Z_ENSURE_REF(output_binder);
    uint8_t size = 0;
    Q8Z_GUARD(q8z_hmac_digest_size(psk->hmac_alg, &size));
    Q8Z_ENSURE(binder_hash->size == size && output_binder->size == size, Q8Z_ERR_SAFETY);
    // The extract secret lives in the PSK's early secret, which the handshake reuses later.
    if (psk->early_secret.size != size) {
        Q8Z_GUARD(q8z_psk_blob_free(&psk->early_secret));
        Q8Z_GUARD(q8z_alloc(&psk->early_secret, size));
    }
    uint8_t derive[Q8Z_TLS13_SECRET_MAX_LEN] = {};
    q8z_tls13_keys keys{};
    // The keys borrow both buffers instead of owning them: the extract secret lands directly in
    // the PSK and the derived secret in the local array, which is cleansed below.
    Q8Z_GUARD(q8z_tls13_keys_init_with_ref(&keys, psk->hmac_alg, psk->early_secret.data, derive));
    // From here on, errors are carried in rc instead of returning at once, so that the cleansing
    // below also runs after a failed step.
    int rc = q8z_tls13_derive_binder_key(&keys, psk);
    uint8_t finished_key_bytes[Q8Z_TLS13_SECRET_MAX_LEN] = {};
    q8z_blob finished_key{};
    if (rc == 0) {
        rc = q8z_blob_init(&finished_key, finished_key_bytes, size);
    }
    if (rc == 0) {
        rc = q8z_tls13_derive_finished_key(&keys, &keys.derive_secret, &finished_key);
    }
    if (rc == 0) {
        // HKDF-Extract is HMAC with the salt as its key, so passing the finished key as salt
        // yields HMAC(finished key, binder hash), the form TLS 1.3 gives a binder.
        rc = q8z_hkdf_extract(&keys.hmac, keys.hmac_algorithm, &finished_key, binder_hash, output_binder);
    }
    OPENSSL_cleanse(derive, sizeof(derive));
    OPENSSL_cleanse(finished_key_bytes, sizeof(finished_key_bytes));
    Q8Z_GUARD(q8z_tls13_keys_free(&keys));
    return rc;
}

int q8z_psk_verify_binder(q8z_connection *conn, q8z_psk *psk, const q8z_blob *partial_client_hello,
                          q8z_blob *binder_to_verify) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(psk);
    Q8Z_ENSURE_REF(binder_to_verify);
    uint8_t size = 0;
    Q8Z_GUARD(q8z_hmac_digest_size(psk->hmac_alg, &size));
    // A binder of the wrong length is refused before any hash or key is computed.
    Q8Z_ENSURE(binder_to_verify->size == size, Q8Z_ERR_SAFETY);
    uint8_t hash_bytes[Q8Z_TLS13_SECRET_MAX_LEN] = {};
    q8z_blob binder_hash{};
    Q8Z_GUARD(q8z_blob_init(&binder_hash, hash_bytes, size));
    Q8Z_GUARD(q8z_psk_calculate_binder_hash(conn, psk->hmac_alg, partial_client_hello, &binder_hash));
    uint8_t binder_bytes[Q8Z_TLS13_SECRET_MAX_LEN] = {};
    q8z_blob binder{};
    Q8Z_GUARD(q8z_blob_init(&binder, binder_bytes, size));
    // Fills the PSK's early secret as a side effect, even if the comparison below then fails.
    Q8Z_GUARD(q8z_psk_calculate_binder(psk, &binder_hash, &binder));
    q8z_tls13_keys keys{};
    Q8Z_GUARD(q8z_tls13_keys_init(&keys, psk->hmac_alg));
    // The result is held back so that the expected binder is cleansed before returning.
    const int rc = q8z_tls13_mac_verify(&keys, &binder, binder_to_verify);
    OPENSSL_cleanse(binder_bytes, sizeof(binder_bytes));
    Q8Z_GUARD(q8z_tls13_keys_free(&keys));
    return rc;
}

int q8z_psk_write_binder_list(q8z_connection *conn, const q8z_blob *partial_client_hello, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(partial_client_hello);
    Q8Z_ENSURE_REF(out);
    const bool after_retry = q8z_handshake_type_check_tls13_flag(conn, HELLO_RETRY_REQUEST);
    q8z_stuffer_reservation list_size{};
    // Holds the place of the list's length, which is known and filled in only after the loop.
    Q8Z_GUARD(q8z_stuffer_reserve_uint16(out, &list_size));
    // The binder hash is computed once per hash algorithm.
    q8z_hmac_algorithm cached_alg = Q8Z_HMAC_NONE;
    uint8_t hash_bytes[Q8Z_TLS13_SECRET_MAX_LEN] = {};
    q8z_blob binder_hash{};
    for (uint32_t i = 0; i < conn->psk_params.psk_list.len; ++i) {
        q8z_psk *psk = nullptr;
        Q8Z_GUARD(q8z_connection_get_psk(conn, i, &psk));
        // After a HelloRetryRequest the cipher suite is settled, so a PSK with another hash can no
        // longer be used and gets no binder.
        if (after_retry && psk->hmac_alg != conn->secure.cipher_suite->prf_alg) {
            continue;
        }
        uint8_t size = 0;
        Q8Z_GUARD(q8z_hmac_digest_size(psk->hmac_alg, &size));
        // The cache has a single entry. For PSKs using SHA-256, SHA-256 and SHA-384 in that order,
        // the hash is computed for the first and the third.
        if (binder_hash.data == nullptr || cached_alg != psk->hmac_alg) {
            Q8Z_GUARD(q8z_blob_init(&binder_hash, hash_bytes, size));
            Q8Z_GUARD(q8z_psk_calculate_binder_hash(conn, psk->hmac_alg, partial_client_hello, &binder_hash));
            cached_alg = psk->hmac_alg;
        }
        Q8Z_GUARD(q8z_stuffer_write_uint8(out, size));
        // The binder is computed straight into the output, with no copy in between.
        uint8_t *binder_bytes = static_cast<uint8_t *>(q8z_stuffer_raw_write(out, size));
        Q8Z_ENSURE_REF(binder_bytes);
        q8z_blob binder{};
        Q8Z_GUARD(q8z_blob_init(&binder, binder_bytes, size));
        Q8Z_GUARD(q8z_psk_calculate_binder(psk, &binder_hash, &binder));
    }
    Q8Z_GUARD(q8z_stuffer_write_vector_size(&list_size));
    return 0;
}

int q8z_finish_psk_extension(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    const uint16_t binder_list_size = conn->psk_params.binder_list_size;
    // Size 0 means there are no binders to fill in, so the message is left as it is.
    if (binder_list_size == 0) {
        return 0;
    }
    q8z_stuffer *io = &conn->handshake.io;
    // The header's length covers the binders that are still to be written.
    Q8Z_GUARD(q8z_handshake_finish_header(io));
    Q8Z_ENSURE(io->write_cursor >= binder_list_size, Q8Z_ERR_SAFETY);
    // Drops the bytes held for the binder list, so that the hash covers only what precedes it. One
    // SHA-256 binder takes 2 + 1 + 32 = 35 bytes, so a cursor at 300 moves back to 265.
    Q8Z_GUARD(q8z_stuffer_wipe_n(io, binder_list_size));
    q8z_blob partial{};
    Q8Z_GUARD(q8z_blob_init(&partial, io->blob.data, io->write_cursor));
    // The list written now has to be exactly as long as the one dropped, because the finished
    // header already counts it. The partial hello is a view of the same buffer, and the binders
    // land behind its end.
    return q8z_psk_write_binder_list(conn, &partial, io);
}

// The ticket code opens the ticket and makes its PSK the connection's only one.
int q8z_resumption_psk_from_ticket(q8z_connection *conn, const q8z_blob *ticket) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(ticket);
    Q8Z_ENSURE(ticket->size > 0, Q8Z_ERR_NULL);
    q8z_blob view{};
    Q8Z_GUARD(q8z_blob_init(&view, ticket->data, ticket->size));
    q8z_stuffer from{};
    Q8Z_GUARD(q8z_stuffer_init(&from, &view));
    // Marks the ticket bytes as already written; without this the stuffer would look empty to the
    // code that reads the ticket.
    Q8Z_GUARD(q8z_stuffer_skip_write(&from, ticket->size));
    return q8z_decrypt_session_ticket(conn, &from);
}

}  // extern "C"
