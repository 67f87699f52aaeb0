// Entry points of the KEMs whose algorithms are not built yet (SIKE p503 round 1 and p434
// round 3). They keep the common frame, so FIPS mode still reports
// Q8Z_ERR_PQ_DISABLED, and otherwise fail with Q8Z_ERR_PQ_CRYPTO, never success, writing nothing.
#include "pq-crypto/pq_common.h"
#include "q8z/kem.h"

namespace {

int unbuilt() {
    Q8Z_PQ_ENSURE_ENABLED();
    Q8Z_BAIL(Q8Z_ERR_PQ_CRYPTO);
}

}  // namespace

#define Q8Z_UNBUILT_KEM_(prefix)                                                                   \
    int prefix##_crypto_kem_keypair(uint8_t *, uint8_t *) { return unbuilt(); }                     \
    int prefix##_crypto_kem_enc(uint8_t *, uint8_t *, const uint8_t *) { return unbuilt(); }        \
    int prefix##_crypto_kem_dec(uint8_t *, const uint8_t *, const uint8_t *) { return unbuilt(); }

extern "C" {
Q8Z_UNBUILT_KEM_(SIKE_P503_r1)
Q8Z_UNBUILT_KEM_(q8z_sike_p434_r3)
}  // extern "C"
