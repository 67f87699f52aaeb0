// SIKE p503 round 1 KEM (row "SIKEp503r1-KEM"): cSHAKE256 with customisation 0 (ephemeral
// secret), 2 (mask of m from j) and 1 (shared secret); m and s of 24 bytes, a 32-byte ephemeral
// secret with its last byte masked to 2 bits, Bob's 32-byte scalar.
#include "pq-crypto/fips202/fips202.h"
#include "pq-crypto/sike_common/sike_kem.h"
#include "pq-crypto/sike_r1/sike_r1.h"
#include "q8z/kem.h"

namespace q8z::pq::sike_p503_r1 {

namespace {

// Binds the SIKE KEM template to the p503 round 1 hashes, random source and SIDH routines and
// exports the result as three C functions. KemParams holds no state: it hands Kem sizes and static
// functions, and the KEM flow itself lives in the template. Each exported function runs the
// enabled check first, then passes its arguments and Kem's return value straight through.
constexpr uint16_t kG = 0, kH = 1, kF = 2;  // customisations

struct KemParams {
    static constexpr size_t kMsgBytes = 24;
    static constexpr size_t kPublicKeyBytes = Sidh::kPublicKeyBytes;
    static constexpr size_t kFp2Bytes = Sidh::kFp2Bytes;
    static constexpr size_t kSecretBytesAlice = Params::kSecretBytesAlice;
    static constexpr size_t kSecretBytesBob = Params::kSecretBytesBob;
    // Keeps 31 * 8 + 2 = 250 bits of the 32-byte secret, matching p + 1 = 2^250 * 3^159, so the
    // scalar stays below 2^250.
    static constexpr uint8_t kEphemeralLastByteMask = 0x03;

    static void hash_ephemeral(uint8_t *out, const uint8_t *in, size_t len) {
        cshake256_simple_r1(out, kSecretBytesAlice, kG, in, len);
    }
    static void hash_j(uint8_t *out, size_t outlen, const uint8_t *in, size_t len) {
        cshake256_simple_r1(out, outlen, kF, in, len);
    }
    // The output length is fixed here, so ss needs room for 16 bytes.
    static void hash_secret(uint8_t *out, const uint8_t *in, size_t len) { cshake256_simple_r1(out, 16, kH, in, len); }
    static int random_mod_order_B(uint8_t *out) { return random_mod_order_B_r1(out); }
    static int EphemeralKeyGeneration_A(const uint8_t *a, uint8_t *pk) { return EphemeralKeyGeneration_A_r1(a, pk); }
    static int EphemeralKeyGeneration_B(const uint8_t *b, uint8_t *pk) { return EphemeralKeyGeneration_B_r1(b, pk); }
    static int EphemeralSecretAgreement_A(const uint8_t *a, const uint8_t *pk, uint8_t *j) {
        return EphemeralSecretAgreement_A_r1(a, pk, j);
    }
    static int EphemeralSecretAgreement_B(const uint8_t *b, const uint8_t *pk, uint8_t *j) {
        return EphemeralSecretAgreement_B_r1(b, pk, j);
    }
};

using Kem = sike::SikeKem<KemParams>;
// The secret key is 24 + 32 + 378 = 434 bytes and the ciphertext 378 + 24 = 402; callers' buffers
// must hold these lengths.
static_assert(Kem::kPk == 378 && Kem::kSk == 434 && Kem::kCt == 402);

}  // namespace

}  // namespace q8z::pq::sike_p503_r1

extern "C" {

int SIKE_P503_r1_crypto_kem_keypair(uint8_t *pk, uint8_t *sk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::sike_p503_r1::Kem::keypair(pk, sk);
}

int SIKE_P503_r1_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::sike_p503_r1::Kem::enc(ct, ss, pk);
}

int SIKE_P503_r1_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::sike_p503_r1::Kem::dec(ss, ct, sk);
}

}  // extern "C"
