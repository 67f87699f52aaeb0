// KEM selection and KEM messages: the TLS 1.3 hybrid groups, the KEMs of the TLS 1.2 hybrid
// suites, the policies' KEM preference lists, the choice of a KEM, and the wire form of KEM
// public keys and ciphertexts. The KEMs themselves are reached only through their descriptor
// rows.
#include "q8z/tls_kem.h"

#include <cstring>

#include "internal/macros.h"
#include "q8z/mem.h"

namespace {

// Zeroes and frees an owned blob; a view is only forgotten.
int release(q8z_blob *b) {
    // A nonzero allocated marks a blob that owns its memory. After either path the blob is reset
    // to empty, so releasing it a second time does nothing, and callers can release before every
    // refill without tracking what was there.
    if (b->allocated != 0) {
        Q8Z_GUARD(q8z_blob_zeroize_free(b));
    }
    *b = q8z_blob{};
    return 0;
}

// The kind of KEM operation a call needs (for the slot check).
template <class Op>
int ensure_operation(const q8z_kem_state *state, Op q8z_kem_params::*op) {
    // The slot is passed as a pointer to member, so one template serves generate_keypair,
    // encapsulate and decapsulate, whose function types differ. Once this returns 0, callers may
    // dereference state->kem and call that slot without further null checks.
    Q8Z_ENSURE_REF(state);
    Q8Z_ENSURE_REF(state->kem);
    Q8Z_ENSURE_REF(state->kem->*op);
    return 0;
}

// A fresh owned blob of the given size for the state's shared secret.
int new_shared_secret(q8z_kem_state *state) {
    // Releasing first wipes the secret of an earlier run and keeps its buffer from leaking when
    // the same state is used again. state->kem must already have been checked.
    Q8Z_GUARD(release(&state->shared_secret));
    Q8Z_GUARD(q8z_alloc(&state->shared_secret, state->kem->shared_secret_length));
    return 0;
}

// These three lists say which KEMs belong to a TLS 1.2 suite. Their order carries no preference:
// the compatibility check only asks whether an id occurs, and the ranking comes from the policy
// lists below.
const q8z_kem_params *const bike_kems[] = {&q8z_bike1_l1_r1, &q8z_bike1_l1_r2, &q8z_bike_l1_r3};
const q8z_kem_params *const sike_kems[] = {&q8z_sike_p503_r1, &q8z_sike_p434_r3};
// q8z_kyber_512_90s_r2 is in none of the policy lists below. It can be found by its extension id,
// but no selection that uses those lists picks it.
const q8z_kem_params *const kyber_kems[] = {&q8z_kyber_512_r2, &q8z_kyber_512_90s_r2, &q8z_kyber_512_r3};

// The array length is taken at compile time, so a count cannot drift from its list. The assertion
// stops a list of 256 entries from compiling; without it the cast would turn 256 into 0 and the
// list would look empty.
template <class T, size_t N>
constexpr uint8_t count_of(T (&)[N]) {
    static_assert(N <= UINT8_MAX);
    return static_cast<uint8_t>(N);
}

// KEM preference lists of the security policies.
const q8z_kem_params *const pq_kems_2019_06[] = {&q8z_bike1_l1_r1, &q8z_sike_p503_r1};
// Order is preference, because selection walks the server's list from the front. For suite {0xFF,
// 0x08} the two BIKE entries are skipped as incompatible, and a client that offers both SIKE KEMs
// gets q8z_sike_p434_r3 since it stands before q8z_sike_p503_r1.
const q8z_kem_params *const pq_kems_2020_02[] = {&q8z_bike1_l1_r2, &q8z_sike_p434_r3, &q8z_bike1_l1_r1,
                                                 &q8z_sike_p503_r1};
const q8z_kem_params *const pq_kems_2020_07[] = {&q8z_kyber_512_r2, &q8z_bike1_l1_r2, &q8z_sike_p434_r3,
                                                 &q8z_bike1_l1_r1, &q8z_sike_p503_r1};
const q8z_kem_params *const pq_sike_test_kems_2019_11[] = {&q8z_sike_p503_r1};
const q8z_kem_params *const pq_sike_test_kems_2020_02[] = {&q8z_sike_p434_r3, &q8z_sike_p503_r1};
// Two round 3 KEMs are placed ahead of the unchanged 2020_07 order, so a peer that knows only the
// older KEMs still gets the same choice as under that list.
const q8z_kem_params *const pq_kems_2021_05[] = {&q8z_kyber_512_r3,  &q8z_bike_l1_r3,   &q8z_kyber_512_r2,
                                                 &q8z_bike1_l1_r2,   &q8z_sike_p434_r3, &q8z_bike1_l1_r1,
                                                 &q8z_sike_p503_r1};
// Each KEM appears twice, with x25519 ahead of secp256r1.
const q8z_kem_group *const pq_kem_groups_2020_12[] = {
    &q8z_x25519_kyber_512_r2,  &q8z_secp256r1_kyber_512_r2,  &q8z_x25519_bike1_l1_r2,
    &q8z_secp256r1_bike1_l1_r2, &q8z_x25519_sike_p434_r3,    &q8z_secp256r1_sike_p434_r3,
};
// Four round 3 groups come first, followed by the six groups of the 2020_12 list in the same
// order.
const q8z_kem_group *const pq_kem_groups_2021_05[] = {
    &q8z_x25519_kyber_512_r3,   &q8z_secp256r1_kyber_512_r3, &q8z_x25519_bike_l1_r3,
    &q8z_secp256r1_bike_l1_r3,  &q8z_x25519_kyber_512_r2,    &q8z_secp256r1_kyber_512_r2,
    &q8z_x25519_bike1_l1_r2,    &q8z_secp256r1_bike1_l1_r2,  &q8z_x25519_sike_p434_r3,
    &q8z_secp256r1_sike_p434_r3,
};

}  // namespace

extern "C" {

// The two sizes in a row depend on both the curve and the KEM. For the same KEM, each secp256r1
// size is 33 more than its x25519 counterpart: 869 against 836 and 837 against 804 here. The same
// difference holds for the other pairs below, which gives a quick check when a row is added.
const q8z_kem_group q8z_secp256r1_kyber_512_r3 = {
    "secp256r1_kyber-512-r3", 0x2F3A, 869, 837, &q8z_ecc_curve_secp256r1, &q8z_kyber_512_r3};
const q8z_kem_group q8z_x25519_kyber_512_r3 = {
    "x25519_kyber-512-r3", 0x2F39, 836, 804, &q8z_ecc_curve_x25519, &q8z_kyber_512_r3};
const q8z_kem_group q8z_secp256r1_bike_l1_r3 = {
    "secp256r1_bike-l1-r3", 0x2F38, 1610, 1642, &q8z_ecc_curve_secp256r1, &q8z_bike_l1_r3};
const q8z_kem_group q8z_x25519_bike_l1_r3 = {
    "x25519_bike-l1-r3", 0x2F37, 1577, 1609, &q8z_ecc_curve_x25519, &q8z_bike_l1_r3};
const q8z_kem_group q8z_secp256r1_kyber_512_r2 = {
    "secp256r1_kyber-512-r2", 0x2F0F, 869, 805, &q8z_ecc_curve_secp256r1, &q8z_kyber_512_r2};
const q8z_kem_group q8z_x25519_kyber_512_r2 = {
    "x25519_kyber-512-r2", 0x2F26, 836, 772, &q8z_ecc_curve_x25519, &q8z_kyber_512_r2};
const q8z_kem_group q8z_secp256r1_bike1_l1_r2 = {
    "secp256r1_bike-1l1fo-r2", 0x2F23, 3015, 3015, &q8z_ecc_curve_secp256r1, &q8z_bike1_l1_r2};
const q8z_kem_group q8z_x25519_bike1_l1_r2 = {
    "x25519_bike-1l1fo-r2", 0x2F28, 2982, 2982, &q8z_ecc_curve_x25519, &q8z_bike1_l1_r2};
const q8z_kem_group q8z_secp256r1_sike_p434_r3 = {
    "secp256r1_sike-p434-r3", 0x2F1F, 399, 415, &q8z_ecc_curve_secp256r1, &q8z_sike_p434_r3};
const q8z_kem_group q8z_x25519_sike_p434_r3 = {
    "x25519_sike-p434-r3", 0x2F27, 366, 382, &q8z_ecc_curve_x25519, &q8z_sike_p434_r3};

// The bound is a constant declared elsewhere and must match the ten rows. Too small a constant
// fails to compile, but one that is too large compiles and leaves null pointers at the end for any
// loop that dereferences each entry.
const q8z_kem_group *const ALL_SUPPORTED_KEM_GROUPS[Q8Z_KEM_GROUPS_COUNT] = {
    &q8z_secp256r1_bike_l1_r3,  &q8z_secp256r1_sike_p434_r3, &q8z_secp256r1_kyber_512_r3,
    &q8z_secp256r1_bike1_l1_r2, &q8z_secp256r1_kyber_512_r2, &q8z_x25519_bike_l1_r3,
    &q8z_x25519_sike_p434_r3,   &q8z_x25519_kyber_512_r3,    &q8z_x25519_bike1_l1_r2,
    &q8z_x25519_kyber_512_r2,
};

// The key is the suite's two IANA bytes in wire order. The table is read in two directions, from
// suite to KEM list and from extension id to KEM, so a KEM left out of its row here can neither be
// negotiated nor looked up. As above, the constant must equal the number of rows.
const q8z_iana_to_kem kem_mapping[Q8Z_KEM_MAPPING_COUNT] = {
    {{0xFF, 0x04}, bike_kems, count_of(bike_kems)},
    {{0xFF, 0x08}, sike_kems, count_of(sike_kems)},
    {{0xFF, 0x0C}, kyber_kems, count_of(kyber_kems)},
};

// Zero counts keep the loops below from ever touching the null lists, so a policy without KEMs can
// point here instead of needing a null check.
const q8z_kem_preferences q8z_kem_preferences_null = {0, nullptr, 0, nullptr};
const q8z_kem_preferences q8z_kem_preferences_pq_tls_1_0_2019_06 = {count_of(pq_kems_2019_06), pq_kems_2019_06, 0,
                                                                    nullptr};
const q8z_kem_preferences q8z_kem_preferences_pq_tls_1_0_2020_02 = {count_of(pq_kems_2020_02), pq_kems_2020_02, 0,
                                                                    nullptr};
const q8z_kem_preferences q8z_kem_preferences_pq_tls_1_0_2020_07 = {count_of(pq_kems_2020_07), pq_kems_2020_07, 0,
                                                                    nullptr};
const q8z_kem_preferences q8z_kem_preferences_pq_sike_test_tls_1_0_2019_11 = {
    count_of(pq_sike_test_kems_2019_11), pq_sike_test_kems_2019_11, 0, nullptr};
const q8z_kem_preferences q8z_kem_preferences_pq_sike_test_tls_1_0_2020_02 = {
    count_of(pq_sike_test_kems_2020_02), pq_sike_test_kems_2020_02, 0, nullptr};
// The TLS 1.2 KEM list is shared with the 2020_07 policy; the difference is the TLS 1.3 groups,
// which the earlier policies leave at count 0.
const q8z_kem_preferences q8z_kem_preferences_pq_tls_1_0_2020_12 = {
    count_of(pq_kems_2020_07), pq_kems_2020_07, count_of(pq_kem_groups_2020_12), pq_kem_groups_2020_12};
const q8z_kem_preferences q8z_kem_preferences_pq_tls_1_0_2021_05 = {
    count_of(pq_kems_2021_05), pq_kems_2021_05, count_of(pq_kem_groups_2021_05), pq_kem_groups_2021_05};

// The caller must first point public_key at a buffer of exactly public_key_length bytes, either
// owned or a view into a message. Only the private key is allocated here.
int q8z_kem_generate_keypair(q8z_kem_state *kem_params) {
    Q8Z_GUARD(ensure_operation(kem_params, &q8z_kem_params::generate_keypair));
    const q8z_kem_params *kem = kem_params->kem;
    Q8Z_ENSURE_REF(kem_params->public_key.data);
    // The KEM functions take bare pointers without lengths, so an exact size match here is what
    // keeps them within the buffers.
    Q8Z_ENSURE(kem_params->public_key.size == kem->public_key_length, Q8Z_ERR_SAFETY);
    // The private key stays in the state for decapsulation.
    Q8Z_GUARD(release(&kem_params->private_key));
    Q8Z_GUARD(q8z_alloc(&kem_params->private_key, kem->private_key_length));
    // If generation fails, the private key buffer stays in the state until the next key generation
    // or q8z_kem_free releases it.
    Q8Z_ENSURE(kem->generate_keypair(kem_params->public_key.data, kem_params->private_key.data) == 0,
               Q8Z_ERR_PQ_CRYPTO);
    return 0;
}

// Needs the peer's public key in the state and a ciphertext buffer of the exact size from the
// caller. The shared secret is the only thing allocated, and it stays in the state for the caller
// to use.
int q8z_kem_encapsulate(q8z_kem_state *kem_params, q8z_blob *ciphertext) {
    Q8Z_GUARD(ensure_operation(kem_params, &q8z_kem_params::encapsulate));
    const q8z_kem_params *kem = kem_params->kem;
    Q8Z_ENSURE(kem_params->public_key.size == kem->public_key_length, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE_REF(kem_params->public_key.data);
    Q8Z_ENSURE_REF(ciphertext);
    Q8Z_ENSURE_REF(ciphertext->data);
    Q8Z_ENSURE(ciphertext->size == kem->ciphertext_length, Q8Z_ERR_SAFETY);
    Q8Z_GUARD(new_shared_secret(kem_params));
    // On failure the new secret is wiped and dropped, so a nonempty shared_secret is not left
    // behind to be mistaken for an agreed one.
    if (kem->encapsulate(ciphertext->data, kem_params->shared_secret.data, kem_params->public_key.data) != 0) {
        (void)release(&kem_params->shared_secret);
        Q8Z_BAIL(Q8Z_ERR_PQ_CRYPTO);
    }
    return 0;
}

// The counterpart of encapsulation: it needs the private key that q8z_kem_generate_keypair left in
// the state, and it replaces any shared secret already there.
int q8z_kem_decapsulate(q8z_kem_state *kem_params, const q8z_blob *ciphertext) {
    Q8Z_GUARD(ensure_operation(kem_params, &q8z_kem_params::decapsulate));
    const q8z_kem_params *kem = kem_params->kem;
    Q8Z_ENSURE(kem_params->private_key.size == kem->private_key_length, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE_REF(kem_params->private_key.data);
    Q8Z_ENSURE_REF(ciphertext);
    Q8Z_ENSURE_REF(ciphertext->data);
    Q8Z_ENSURE(ciphertext->size == kem->ciphertext_length, Q8Z_ERR_SAFETY);
    Q8Z_GUARD(new_shared_secret(kem_params));
    // The argument order differs from encapsulate: here the shared secret comes first and the
    // ciphertext second. Both are plain byte pointers, so the compiler may not notice a swap.
    if (kem->decapsulate(kem_params->shared_secret.data, ciphertext->data, kem_params->private_key.data) != 0) {
        (void)release(&kem_params->shared_secret);
        Q8Z_BAIL(Q8Z_ERR_PQ_CRYPTO);
    }
    return 0;
}

// Writes a two-byte length and then the key. The space for the key is reserved inside the message,
// which avoids a separate copy.
int q8z_kem_send_public_key(q8z_stuffer *out, q8z_kem_state *kem_params) {
    Q8Z_ENSURE_REF(out);
    Q8Z_ENSURE_REF(kem_params);
    Q8Z_ENSURE_REF(kem_params->kem);
    const uint16_t length = kem_params->kem->public_key_length;
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, length));
    auto *key = static_cast<uint8_t *>(q8z_stuffer_raw_write(out, length));
    Q8Z_ENSURE(key != nullptr, Q8Z_ERR_NULL);
    // The key pair is generated straight into the message; the state then forgets the view, so
    // that it keeps only the private key and never frees the message's bytes.
    Q8Z_GUARD(release(&kem_params->public_key));
    Q8Z_GUARD(q8z_blob_init(&kem_params->public_key, key, length));
    // The result is held rather than guarded, because the view must be cleared on failure too. By
    // then the length and the reserved bytes are already in the message, so a caller that gets an
    // error must not send it.
    const int rc = q8z_kem_generate_keypair(kem_params);
    kem_params->public_key = q8z_blob{};
    return rc;
}

int q8z_kem_recv_public_key(q8z_stuffer *in, q8z_kem_state *kem_params) {
    Q8Z_ENSURE_REF(in);
    Q8Z_ENSURE_REF(kem_params);
    Q8Z_ENSURE_REF(kem_params->kem);
    uint16_t length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &length));
    // The length is compared before the old key is released or anything is allocated. A wrong
    // length from the peer therefore neither sets an allocation size nor disturbs the state.
    Q8Z_ENSURE(length == kem_params->kem->public_key_length, Q8Z_ERR_BAD_MESSAGE);
    Q8Z_GUARD(release(&kem_params->public_key));
    // The key is copied into an owned blob, so it outlives the incoming message and is still there
    // when q8z_kem_send_ciphertext encapsulates to it.
    Q8Z_GUARD(q8z_alloc(&kem_params->public_key, length));
    Q8Z_GUARD(q8z_stuffer_read_bytes(in, kem_params->public_key.data, length));
    return 0;
}

int q8z_kem_send_ciphertext(q8z_stuffer *out, q8z_kem_state *kem_params) {
    Q8Z_ENSURE_REF(out);
    Q8Z_ENSURE_REF(kem_params);
    Q8Z_ENSURE_REF(kem_params->kem);
    // The peer's key must have been received first. Checking it before the first write leaves the
    // message untouched when it is missing.
    Q8Z_ENSURE_REF(kem_params->public_key.data);
    const uint16_t length = kem_params->kem->ciphertext_length;
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, length));
    auto *bytes = static_cast<uint8_t *>(q8z_stuffer_raw_write(out, length));
    Q8Z_ENSURE(bytes != nullptr, Q8Z_ERR_NULL);
    q8z_blob ciphertext{};
    Q8Z_GUARD(q8z_blob_init(&ciphertext, bytes, length));
    // The ciphertext blob is a local view of the reserved message bytes, so nothing needs freeing
    // here. The shared secret is left in kem_params.
    return q8z_kem_encapsulate(kem_params, &ciphertext);
}

int q8z_kem_recv_ciphertext(q8z_stuffer *in, q8z_kem_state *kem_params) {
    Q8Z_ENSURE_REF(in);
    Q8Z_ENSURE_REF(kem_params);
    Q8Z_ENSURE_REF(kem_params->kem);
    // Without a private key from an earlier q8z_kem_send_public_key there is nothing to
    // decapsulate with, so this fails before any input is consumed.
    Q8Z_ENSURE_REF(kem_params->private_key.data);
    uint16_t length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &length));
    // A wrong length is refused before any decapsulation.
    Q8Z_ENSURE(length == kem_params->kem->ciphertext_length, Q8Z_ERR_BAD_MESSAGE);
    // The ciphertext is used where it lies in the message; only the shared secret gets memory of
    // its own.
    auto *bytes = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, length));
    Q8Z_ENSURE(bytes != nullptr, Q8Z_ERR_NULL);
    q8z_blob ciphertext{};
    Q8Z_GUARD(q8z_blob_init(&ciphertext, bytes, length));
    return q8z_kem_decapsulate(kem_params, &ciphertext);
}

// Returns a pointer into the static table, which the caller must not free. For {0xFF, 0x0C} it
// yields the Kyber row; a suite with no row is an error and leaves *supported_params unchanged.
int q8z_cipher_suite_to_kem(const uint8_t iana_value[2], const q8z_iana_to_kem **supported_params) {
    Q8Z_ENSURE_REF(iana_value);
    Q8Z_ENSURE_REF(supported_params);
    for (const q8z_iana_to_kem &row : kem_mapping) {
        if (std::memcmp(row.iana_value, iana_value, 2) == 0) {
            *supported_params = &row;
            return 0;
        }
    }
    Q8Z_BAIL(Q8Z_ERR_KEM_UNSUPPORTED_PARAMS);
}

int q8z_kem_check_kem_compatibility(const uint8_t iana_value[2], const q8z_kem_params *candidate_kem,
                                    bool *kem_is_compatible) {
    Q8Z_ENSURE_REF(candidate_kem);
    Q8Z_ENSURE_REF(kem_is_compatible);
    const q8z_iana_to_kem *row = nullptr;
    // A suite without a row makes the whole call fail and leaves the flag unset, while a known
    // suite that lacks the KEM succeeds with false. Callers must check the return value before
    // reading the flag.
    Q8Z_GUARD(q8z_cipher_suite_to_kem(iana_value, &row));
    *kem_is_compatible = false;
    for (uint8_t i = 0; i < row->kem_count; ++i) {
        if (row->kems[i]->extension_id == candidate_kem->extension_id) {
            *kem_is_compatible = true;
            break;
        }
    }
    return 0;
}

int q8z_choose_kem_with_peer_pref_list(const uint8_t iana_value[2], q8z_blob *client_kem_ids,
                                       const q8z_kem_params *const *server_kem_pref_list,
                                       uint8_t num_server_supported_kems, const q8z_kem_params **chosen_kem) {
    Q8Z_GUARD(q8z_blob_validate(client_kem_ids));
    Q8Z_ENSURE(server_kem_pref_list != nullptr || num_server_supported_kems == 0, Q8Z_ERR_NULL);
    Q8Z_ENSURE_REF(chosen_kem);
    // Every id of the peer's list counts, however long the list.
    const uint32_t num_client_kems = client_kem_ids->size / 2;
    // The server's list is the outer loop, so its order decides and the client's order has no
    // effect. With server order A, B and client order B, A, the result is A if the suite allows
    // it.
    for (uint8_t i = 0; i < num_server_supported_kems; ++i) {
        const q8z_kem_params *candidate = server_kem_pref_list[i];
        bool compatible = false;
        Q8Z_GUARD(q8z_kem_check_kem_compatibility(iana_value, candidate, &compatible));
        if (!compatible) {
            continue;
        }
        for (uint32_t j = 0; j < num_client_kems; ++j) {
            // Ids are two bytes, high byte first: 0x01 0x02 reads as 0x0102. The count above is
            // rounded down, so a 5-byte list holds two ids, its last byte is ignored, and the
            // index 2 * j + 1 stays within the blob.
            const uint16_t id =
                static_cast<uint16_t>(client_kem_ids->data[2 * j] << 8 | client_kem_ids->data[2 * j + 1]);
            if (id == candidate->extension_id) {
                *chosen_kem = candidate;
                return 0;
            }
        }
    }
    // Reached when no KEM is shared, and also when either list is empty. *chosen_kem keeps the
    // caller's value.
    Q8Z_BAIL(Q8Z_ERR_KEM_UNSUPPORTED_PARAMS);
}

// With no list from the client, the first KEM in the server's order that fits the suite is taken.
int q8z_choose_kem_without_peer_pref_list(const uint8_t iana_value[2], const q8z_kem_params *const *server_kem_pref_list,
                                          uint8_t num_server_supported_kems, const q8z_kem_params **chosen_kem) {
    Q8Z_ENSURE(server_kem_pref_list != nullptr || num_server_supported_kems == 0, Q8Z_ERR_NULL);
    Q8Z_ENSURE_REF(chosen_kem);
    for (uint8_t i = 0; i < num_server_supported_kems; ++i) {
        bool compatible = false;
        Q8Z_GUARD(q8z_kem_check_kem_compatibility(iana_value, server_kem_pref_list[i], &compatible));
        if (compatible) {
            *chosen_kem = server_kem_pref_list[i];
            return 0;
        }
    }
    Q8Z_BAIL(Q8Z_ERR_KEM_UNSUPPORTED_PARAMS);
}

// Searches the KEMs of all suites, so the result does not show whether a KEM fits the suite in use
// or is allowed by the policy.
int q8z_get_kem_from_extension_id(uint16_t kem_id, const q8z_kem_params **kem) {
    Q8Z_ENSURE_REF(kem);
    for (const q8z_iana_to_kem &row : kem_mapping) {
        for (uint8_t i = 0; i < row.kem_count; ++i) {
            if (row.kems[i]->extension_id == kem_id) {
                *kem = row.kems[i];
                return 0;
            }
        }
    }
    Q8Z_BAIL(Q8Z_ERR_KEM_UNSUPPORTED_PARAMS);
}

// A missing preference list counts as containing nothing, so callers can ask without checking it
// first.
bool q8z_kem_preferences_includes_tls13_kem_group(const q8z_kem_preferences *kem_preferences, uint16_t query_iana_id) {
    if (kem_preferences == nullptr) {
        return false;
    }
    for (uint8_t i = 0; i < kem_preferences->tls13_kem_group_count; ++i) {
        if (kem_preferences->tls13_kem_groups[i]->iana_id == query_iana_id) {
            return true;
        }
    }
    return false;
}

int q8z_kem_free(q8z_kem_state *state) {
    if (state == nullptr) {
        return 0;
    }
    // The kem pointer is left alone because it refers to a shared descriptor row that the state
    // does not own. Since release empties each blob, calling this again is harmless.
    Q8Z_GUARD(release(&state->private_key));
    Q8Z_GUARD(release(&state->public_key));
    Q8Z_GUARD(release(&state->shared_secret));
    return 0;
}

int q8z_kem_group_free(q8z_kem_group_state *kem_group_params) {
    if (kem_group_params == nullptr) {
        return 0;
    }
    // Both halves of the hybrid share are released here, the KEM keys by the function above and
    // the ECC part by its own.
    Q8Z_GUARD(q8z_kem_free(&kem_group_params->kem_keys));
    Q8Z_GUARD(q8z_ecc_evp_params_free(&kem_group_params->ecc_params));
    return 0;
}

}  // extern "C"
