// SIKE p434 round 3 KEM (row "SIKEp434r3-KEM"): SHAKE256 throughout, m and s of 16 bytes, a
// 27-byte ephemeral secret used whole, Bob's 28-byte scalar.
#include "pq-crypto/fips202/fips202.h"
#include "pq-crypto/sike_common/sike_kem.h"
#include "pq-crypto/sike_r3/sikep434r3.h"
#include "q8z/kem.h"

namespace q8z::pq::sike_p434_r3 {

namespace {

// Instantiates the shared SikeKem template for p434 round 3 and exports its keypair, encapsulation
// and decapsulation as C functions. KemParams holds no state: it supplies sizes and thin static
// wrappers that route hashing, scalar generation and the isogeny operations to the p434 functions.
// Each exported function runs Q8Z_PQ_ENSURE_ENABLED before the template and returns the template's
// result unchanged.
struct KemParams {
    static constexpr size_t kMsgBytes = 16;
    static constexpr size_t kPublicKeyBytes = Sidh::kPublicKeyBytes;
    static constexpr size_t kFp2Bytes = Sidh::kFp2Bytes;
    static constexpr size_t kSecretBytesAlice = Params::kSecretBytesAlice;
    static constexpr size_t kSecretBytesBob = Params::kSecretBytesBob;
    // As an AND mask 0xFF clears no bit, so the last byte of the ephemeral secret keeps its full
    // range.
    static constexpr uint8_t kEphemeralLastByteMask = 0xFF;

    static void hash_ephemeral(uint8_t *out, const uint8_t *in, size_t len) {
        q8z_sike_p434_r3_shake256(out, kSecretBytesAlice, in, len);
    }
    static void hash_j(uint8_t *out, size_t outlen, const uint8_t *in, size_t len) {
        q8z_sike_p434_r3_shake256(out, outlen, in, len);
    }
    // The output length is the literal 16, so it does not follow a change to kMsgBytes.
    static void hash_secret(uint8_t *out, const uint8_t *in, size_t len) {
        q8z_sike_p434_r3_shake256(out, 16, in, len);
    }
    static int random_mod_order_B(uint8_t *out) { return q8z_sike_p434_r3_random_mod_order_B(out); }
    static int EphemeralKeyGeneration_A(const uint8_t *a, uint8_t *pk) {
        return q8z_sike_p434_r3_EphemeralKeyGeneration_A(a, pk);
    }
    static int EphemeralKeyGeneration_B(const uint8_t *b, uint8_t *pk) {
        return q8z_sike_p434_r3_EphemeralKeyGeneration_B(b, pk);
    }
    static int EphemeralSecretAgreement_A(const uint8_t *a, const uint8_t *pk, uint8_t *j) {
        return q8z_sike_p434_r3_EphemeralSecretAgreement_A(a, pk, j);
    }
    static int EphemeralSecretAgreement_B(const uint8_t *b, const uint8_t *pk, uint8_t *j) {
        return q8z_sike_p434_r3_EphemeralSecretAgreement_B(b, pk, j);
    }
};

using Kem = sike::SikeKem<KemParams>;
// Pins the wire sizes at compile time: 374 = 16 (s) + 28 (Bob's scalar) + 330 (public key), and
// 346 = 330 + 16 (masked m).
static_assert(Kem::kPk == 330 && Kem::kSk == 374 && Kem::kCt == 346);

}  // namespace

}  // namespace q8z::pq::sike_p434_r3

extern "C" {

int q8z_sike_p434_r3_crypto_kem_keypair(uint8_t *pk, uint8_t *sk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::sike_p434_r3::Kem::keypair(pk, sk);
}

int q8z_sike_p434_r3_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::sike_p434_r3::Kem::enc(ct, ss, pk);
}

int q8z_sike_p434_r3_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::sike_p434_r3::Kem::dec(ss, ct, sk);
}

}  // extern "C"
