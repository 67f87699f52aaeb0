// Kyber512-90s round 2: the variant's primitives and its KEM entry points.
#include "pq-crypto/kyber_90s_r2/kyber51290sr2.h"

#include "pq-crypto/kyber_90s_r2/sha2.h"
#include "pq-crypto/q8z_pq_random.h"
#include "q8z/kem.h"

namespace q8z::pq {

namespace {
// Binds SHA-2 and AES-256 to the hooks that the shared KEM template calls, then exposes the
// resulting KEM. A C entry point passes its feature check and enters the template, which comes
// back through Params for each hash, noise stream and matrix block. The hash hooks return nothing,
// while a failure in the PRF or XOF travels up as a return code. Both twiddle tables are computed
// at compile time.
constexpr kyber::ZetaTables kTables = kyber::make_zeta_tables();
}  // namespace

const std::array<int16_t, 128> KYBER51290S_zetas = kTables.zetas;
const std::array<int16_t, 128> KYBER51290S_zetas_inv = kTables.zetas_inv;

namespace kyber_90s_r2 {

const int16_t *Params::zetas() { return KYBER51290S_zetas.data(); }
const int16_t *Params::zetas_inv() { return KYBER51290S_zetas_inv.data(); }
void Params::hash_h(uint8_t *out, const uint8_t *in, size_t len) { PQX_SHA2_sha256(out, in, len); }
void Params::hash_g(uint8_t *out, const uint8_t *in, size_t len) { PQX_SHA2_sha512(out, in, len); }
void Params::kdf(uint8_t *out, const uint8_t *in, size_t len) { PQX_SHA2_sha256(out, in, len); }
int Params::prf(uint8_t *out, size_t len, const uint8_t *key, uint8_t nonce) {
    return KYBER51290S_aes256_prf(out, len, key, nonce);
}
// The matrix loop builds one Xof per entry, so this runs for each entry and also when a guard
// returns early after a failed absorb or squeeze.
Params::Xof::~Xof() { KYBER51290S_aes256xof_ctx_release(&ctx); }
int Params::Xof::absorb(const uint8_t *seed, uint8_t x, uint8_t y) { return KYBER51290S_aes256xof_absorb(&ctx, seed, x, y); }
int Params::Xof::squeezeblocks(uint8_t *out, size_t n) { return KYBER51290S_aes256xof_squeezeblocks(out, n, &ctx); }
// Three bits for each of 256 coefficients take 96 bytes, and the compressed vector takes 640. This
// ties the template's size to the literal 736 in the layer's signatures.
static_assert(Kem::kCiphertextBytes == 736);

}  // namespace kyber_90s_r2

// Pairs with the extern template declaration in the header, so the template's members are emitted
// here.
template struct kyber::KyberKem<kyber_90s_r2::Params>;

int KYBER51290S_indcpa_keypair(uint8_t pk[800], uint8_t sk[768]) {
    return kyber_90s_r2::Kem::indcpa_keypair(pk, sk, q8z_get_random_bytes);
}
int KYBER51290S_indcpa_enc(uint8_t c[736], const uint8_t m[32], const uint8_t pk[800], const uint8_t coins[32]) {
    return kyber_90s_r2::Kem::indcpa_enc(c, m, pk, coins);
}
void KYBER51290S_indcpa_dec(uint8_t m[32], const uint8_t c[736], const uint8_t sk[768]) { kyber_90s_r2::Kem::indcpa_dec(m, c, sk); }
int KYBER51290S_poly_getnoise(kyber::poly *r, const uint8_t seed[32], uint8_t nonce) {
    return kyber_90s_r2::Kem::getnoise<kyber_90s_r2::Params::kEta1>(r, seed, nonce);
}
int KYBER51290S_verify(const uint8_t *a, const uint8_t *b, size_t len) { return kyber_90s_r2::Params::differs(a, b, len); }
void KYBER51290S_cmov(uint8_t *r, const uint8_t *x, size_t len, uint8_t b) { kyber::cmov(r, x, len, b); }

}  // namespace q8z::pq

extern "C" {

int kyber_512_90s_r2_crypto_kem_keypair(uint8_t *pk, uint8_t *sk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::kyber_90s_r2::Kem::crypto_kem_keypair(pk, sk, q8z_get_random_bytes);
}

int kyber_512_90s_r2_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::kyber_90s_r2::Kem::crypto_kem_enc(ct, ss, pk, q8z_get_random_bytes);
}

// A result of 0 does not show that ct was genuine: a mismatch also returns 0, with ss derived from
// the z stored in sk.
int kyber_512_90s_r2_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::kyber_90s_r2::Kem::crypto_kem_dec(ss, ct, sk);
}

}  // extern "C"
