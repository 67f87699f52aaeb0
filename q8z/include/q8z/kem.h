/* Post-quantum key encapsulation mechanisms (KEMs) of q8z: one constant descriptor row per KEM
 * with its name, TLS extension id, the sizes of its four byte strings and its three operations.
 * The protocol engine reaches the KEMs only through these rows.
 *
 * Every operation returns 0 on success and -1 on failure (thread error state set). The buffers
 * belong to the caller and have exactly the row's sizes; the KEM reads and writes exactly that
 * many bytes. In FIPS mode every operation fails with Q8Z_ERR_PQ_DISABLED before touching a
 * buffer. All randomness comes from q8z_get_random_bytes. */
#ifndef Q8Z_KEM_H
#define Q8Z_KEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct q8z_kem_params {
    const char *name;
    uint16_t extension_id;
    uint16_t public_key_length;
    uint16_t private_key_length;
    uint16_t shared_secret_length;
    uint16_t ciphertext_length;
    int (*generate_keypair)(uint8_t *public_key, uint8_t *private_key);
    int (*encapsulate)(uint8_t *ciphertext, uint8_t *shared_secret, const uint8_t *public_key);
    int (*decapsulate)(uint8_t *shared_secret, const uint8_t *ciphertext, const uint8_t *private_key);
};

extern const struct q8z_kem_params q8z_bike1_l1_r1;
extern const struct q8z_kem_params q8z_bike1_l1_r2;
extern const struct q8z_kem_params q8z_bike_l1_r3;
extern const struct q8z_kem_params q8z_sike_p503_r1;
extern const struct q8z_kem_params q8z_kyber_512_r2;
extern const struct q8z_kem_params q8z_kyber_512_90s_r2;
extern const struct q8z_kem_params q8z_kyber_512_r3;
extern const struct q8z_kem_params q8z_sike_p434_r3;

/* Kyber512 round 3: public key 800, private key 1632, shared secret 32, ciphertext 768. */
int q8z_kyber_512_r3_crypto_kem_keypair(uint8_t *pk, uint8_t *sk);
int q8z_kyber_512_r3_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk);
int q8z_kyber_512_r3_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk);

/* Kyber512 round 2 and Kyber512-90s round 2: 800, 1632, 32, ciphertext 736. */
int kyber_512_r2_crypto_kem_keypair(uint8_t *pk, uint8_t *sk);
int kyber_512_r2_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk);
int kyber_512_r2_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk);
int kyber_512_90s_r2_crypto_kem_keypair(uint8_t *pk, uint8_t *sk);
int kyber_512_90s_r2_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk);
int kyber_512_90s_r2_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk);

/* BIKE-1 Level 1 round 1: public key 2542, private key 3110, shared secret 32, ciphertext 2542.
 * Decapsulation fails (-1, shared secret unwritten) when the ciphertext does not decode to an
 * error vector of weight 134. No pointer checks. */
int BIKE1_L1_R1_crypto_kem_keypair(uint8_t *pk, uint8_t *sk);
int BIKE1_L1_R1_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk);
int BIKE1_L1_R1_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk);
/* BIKE-1 Level 1 round 2: 2946, 6460, 32, ciphertext 2946. Implicit rejection: decapsulation of
 * a bad ciphertext succeeds with a secret derived from the private key's rejection values. A null
 * argument fails with Q8Z_ERR_NULL (key pair: sk, pk; enc: pk, ct, ss; dec: sk, ct, ss). */
int BIKE1_L1_R2_crypto_kem_keypair(uint8_t *pk, uint8_t *sk);
int BIKE1_L1_R2_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk);
int BIKE1_L1_R2_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk);

/* BIKE Level 1 round 3: public key 1541, private key 5223, shared secret 32, ciphertext 1573.
 * Implicit rejection, as round 2. The processor paths (PCLMUL, AVX2, AVX-512, VPCLMUL) follow the
 * flags of the post-quantum processor probe. A null argument fails with Q8Z_ERR_NULL. */
int BIKE_L1_R3_crypto_kem_keypair(uint8_t *pk, uint8_t *sk);
int BIKE_L1_R3_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk);
int BIKE_L1_R3_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk);
/* SIKE p503 round 1: public key 378, private key 434, shared secret 16, ciphertext 402. SIKE p434
 * round 3: 330, 374, 16, ciphertext 346 (BMI2/ADX field arithmetic when the processor probe
 * allows it). Implicit rejection: decapsulation of a bad ciphertext succeeds with a secret derived
 * from the private key's rejection value. */
int SIKE_P503_r1_crypto_kem_keypair(uint8_t *pk, uint8_t *sk);
int SIKE_P503_r1_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk);
int SIKE_P503_r1_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk);
int q8z_sike_p434_r3_crypto_kem_keypair(uint8_t *pk, uint8_t *sk);
int q8z_sike_p434_r3_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk);
int q8z_sike_p434_r3_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_KEM_H */
