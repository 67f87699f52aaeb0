// The descriptor rows of the eight KEMs (names, TLS extension ids and sizes as the protocol
// engine's tables expect them).
#include "q8z/kem.h"

extern "C" {

// Values are positional: name, extension id, public key, private key, shared secret and ciphertext
// bytes, then keypair, encapsulate, decapsulate; two swapped sizes would still compile.
const struct q8z_kem_params q8z_bike1_l1_r1 = {
    "BIKE1r1-Level1", 0x01, 2542, 3110, 32, 2542,
    BIKE1_L1_R1_crypto_kem_keypair, BIKE1_L1_R1_crypto_kem_enc, BIKE1_L1_R1_crypto_kem_dec,
};

const struct q8z_kem_params q8z_bike1_l1_r2 = {
    "BIKE1r2-Level1", 0x0D, 2946, 6460, 32, 2946,
    BIKE1_L1_R2_crypto_kem_keypair, BIKE1_L1_R2_crypto_kem_enc, BIKE1_L1_R2_crypto_kem_dec,
};

// Unlike the two rows above, the ciphertext is longer than the public key: 1541 + 32 = 1573.
const struct q8z_kem_params q8z_bike_l1_r3 = {
    "BIKEr3-Level1", 0x19, 1541, 5223, 32, 1573,
    BIKE_L1_R3_crypto_kem_keypair, BIKE_L1_R3_crypto_kem_enc, BIKE_L1_R3_crypto_kem_dec,
};

const struct q8z_kem_params q8z_sike_p503_r1 = {
    "SIKEp503r1-KEM", 0x0A, 378, 434, 16, 402,
    SIKE_P503_r1_crypto_kem_keypair, SIKE_P503_r1_crypto_kem_enc, SIKE_P503_r1_crypto_kem_dec,
};

// Round 2 packs v to 3 bits per coefficient, so the ciphertext is 640 + 96 = 736.
const struct q8z_kem_params q8z_kyber_512_r2 = {
    "kyber512r2", 0x17, 800, 1632, 32, 736,
    kyber_512_r2_crypto_kem_keypair, kyber_512_r2_crypto_kem_enc, kyber_512_r2_crypto_kem_dec,
};

const struct q8z_kem_params q8z_kyber_512_90s_r2 = {
    "kyber51290sr2", 0x18, 800, 1632, 32, 736,
    kyber_512_90s_r2_crypto_kem_keypair, kyber_512_90s_r2_crypto_kem_enc, kyber_512_90s_r2_crypto_kem_dec,
};

// Private key: 768 + 800 (public key) + 32 (its hash) + 32 (rejection secret) = 1632; ciphertext:
// 640 + 128 = 768.
const struct q8z_kem_params q8z_kyber_512_r3 = {
    "kyber512r3", 0x1C, 800, 1632, 32, 768,
    q8z_kyber_512_r3_crypto_kem_keypair, q8z_kyber_512_r3_crypto_kem_enc, q8z_kyber_512_r3_crypto_kem_dec,
};

// Ciphertext: public key plus 16-byte masked message, 330 + 16 = 346.
const struct q8z_kem_params q8z_sike_p434_r3 = {
    "SIKEp434r3-KEM", 0x13, 330, 374, 16, 346,
    q8z_sike_p434_r3_crypto_kem_keypair, q8z_sike_p434_r3_crypto_kem_enc, q8z_sike_p434_r3_crypto_kem_dec,
};

}  // extern "C"
