/* The protocol engine's side of the post-quantum KEMs: the TLS 1.3 hybrid groups (a KEM paired
 * with an elliptic curve), the KEMs each TLS 1.2 hybrid cipher suite may use, the KEM preference
 * lists of the security policies, KEM choice, and the wire encoding of KEM public keys and
 * ciphertexts (a u16 length, then the bytes). The KEM descriptors themselves are q8z/kem.h.
 * Functions return 0 on success and -1 with the thread's error set. */
#ifndef Q8Z_TLS_KEM_H
#define Q8Z_TLS_KEM_H

#include <stdbool.h>
#include <stdint.h>

#include "q8z/blob.h"
#include "q8z/ecc.h"
#include "q8z/kem.h"
#include "q8z/stuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

struct q8z_kem_group {
    const char *name;
    uint16_t iana_id;
    uint16_t client_share_size; /* 2 + curve share + 2 + public key */
    uint16_t server_share_size; /* 2 + curve share + 2 + ciphertext */
    const struct q8z_ecc_named_curve *curve;
    const struct q8z_kem_params *kem;
};

#define Q8Z_KEM_GROUPS_COUNT 10

extern const struct q8z_kem_group q8z_secp256r1_kyber_512_r3;
extern const struct q8z_kem_group q8z_x25519_kyber_512_r3;
extern const struct q8z_kem_group q8z_secp256r1_bike_l1_r3;
extern const struct q8z_kem_group q8z_x25519_bike_l1_r3;
extern const struct q8z_kem_group q8z_secp256r1_kyber_512_r2;
extern const struct q8z_kem_group q8z_x25519_kyber_512_r2;
extern const struct q8z_kem_group q8z_secp256r1_bike1_l1_r2;
extern const struct q8z_kem_group q8z_x25519_bike1_l1_r2;
extern const struct q8z_kem_group q8z_secp256r1_sike_p434_r3;
extern const struct q8z_kem_group q8z_x25519_sike_p434_r3;

/* Every hybrid group: the secp256r1 groups, then the x25519 ones, each in the order BIKE round 3,
 * SIKE p434 round 3, Kyber512 round 3, BIKE1 round 2, Kyber512 round 2. */
extern const struct q8z_kem_group *const ALL_SUPPORTED_KEM_GROUPS[Q8Z_KEM_GROUPS_COUNT];

/* The KEMs a TLS 1.2 hybrid cipher suite may use. */
struct q8z_iana_to_kem {
    uint8_t iana_value[2];
    const struct q8z_kem_params *const *kems;
    uint8_t kem_count;
};

#define Q8Z_KEM_MAPPING_COUNT 3
extern const struct q8z_iana_to_kem kem_mapping[Q8Z_KEM_MAPPING_COUNT];

struct q8z_kem_preferences {
    uint8_t kem_count;
    const struct q8z_kem_params *const *kems; /* most preferred first (TLS 1.2) */
    uint8_t tls13_kem_group_count;
    const struct q8z_kem_group *const *tls13_kem_groups; /* most preferred first */
};

/* The preference lists of the security policies. */
extern const struct q8z_kem_preferences q8z_kem_preferences_null;
extern const struct q8z_kem_preferences q8z_kem_preferences_pq_tls_1_0_2019_06;
extern const struct q8z_kem_preferences q8z_kem_preferences_pq_tls_1_0_2020_02;
extern const struct q8z_kem_preferences q8z_kem_preferences_pq_tls_1_0_2020_07;
extern const struct q8z_kem_preferences q8z_kem_preferences_pq_sike_test_tls_1_0_2019_11;
extern const struct q8z_kem_preferences q8z_kem_preferences_pq_sike_test_tls_1_0_2020_02;
extern const struct q8z_kem_preferences q8z_kem_preferences_pq_tls_1_0_2020_12;
extern const struct q8z_kem_preferences q8z_kem_preferences_pq_tls_1_0_2021_05;

/* One side's KEM keys and secret (owned blobs; the public key may be a view into an outgoing
 * message while it is generated). */
struct q8z_kem_state {
    const struct q8z_kem_params *kem;
    struct q8z_blob public_key;
    struct q8z_blob private_key;
    struct q8z_blob shared_secret;
};

struct q8z_kem_group_state {
    const struct q8z_kem_group *kem_group;
    struct q8z_kem_state kem_keys;
    struct q8z_ecc_evp_params ecc_params;
};

int q8z_kem_generate_keypair(struct q8z_kem_state *kem_params);
int q8z_kem_encapsulate(struct q8z_kem_state *kem_params, struct q8z_blob *ciphertext);
int q8z_kem_decapsulate(struct q8z_kem_state *kem_params, const struct q8z_blob *ciphertext);
int q8z_kem_send_public_key(struct q8z_stuffer *out, struct q8z_kem_state *kem_params);
int q8z_kem_recv_public_key(struct q8z_stuffer *in, struct q8z_kem_state *kem_params);
int q8z_kem_send_ciphertext(struct q8z_stuffer *out, struct q8z_kem_state *kem_params);
int q8z_kem_recv_ciphertext(struct q8z_stuffer *in, struct q8z_kem_state *kem_params);

int q8z_cipher_suite_to_kem(const uint8_t iana_value[2], const struct q8z_iana_to_kem **supported_params);
int q8z_kem_check_kem_compatibility(const uint8_t iana_value[2], const struct q8z_kem_params *candidate_kem,
                                    bool *kem_is_compatible);
/* The server's order decides; the peer's list (u16 ids) only filters. */
int q8z_choose_kem_with_peer_pref_list(const uint8_t iana_value[2], struct q8z_blob *client_kem_ids,
                                       const struct q8z_kem_params *const *server_kem_pref_list,
                                       uint8_t num_server_supported_kems, const struct q8z_kem_params **chosen_kem);
int q8z_choose_kem_without_peer_pref_list(const uint8_t iana_value[2],
                                          const struct q8z_kem_params *const *server_kem_pref_list,
                                          uint8_t num_server_supported_kems, const struct q8z_kem_params **chosen_kem);
int q8z_get_kem_from_extension_id(uint16_t kem_id, const struct q8z_kem_params **kem);
bool q8z_kem_preferences_includes_tls13_kem_group(const struct q8z_kem_preferences *kem_preferences,
                                                  uint16_t query_iana_id);

/* Zero and free the state's blobs (a null state is accepted). */
int q8z_kem_free(struct q8z_kem_state *state);
int q8z_kem_group_free(struct q8z_kem_group_state *kem_group_params);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_TLS_KEM_H */
