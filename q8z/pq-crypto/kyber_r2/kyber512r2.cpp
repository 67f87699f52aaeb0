// Kyber512 round 2: the variant's primitives and its KEM entry points.
#include "pq-crypto/kyber_r2/kyber512r2.h"

#include <cstring>

#include "pq-crypto/q8z_pq_random.h"
#include "q8z/kem.h"

namespace q8z::pq {

namespace {
// Computed at compile time, so the copies below are constant-initialized and other static
// initializers can read them.
constexpr kyber::ZetaTables kTables = kyber::make_zeta_tables();
}  // namespace

// The extern declarations in the header give these const arrays external linkage.
const std::array<int16_t, 128> KYBER512_zetas = kTables.zetas;
const std::array<int16_t, 128> KYBER512_zetas_inv = kTables.zetas_inv;

void KYBER512_kyber_shake128_absorb(fips202_kyber_r2::shake128ctx *s, const uint8_t seed[32], uint8_t x, uint8_t y) {
    // A plain array is enough here because Kyber publishes the matrix seed; x and y give each
    // matrix entry its own stream.
    uint8_t extseed[34];
    std::memcpy(extseed, seed, 32);
    extseed[32] = x;
    extseed[33] = y;
    fips202_kyber_r2::shake128_absorb(s, extseed, sizeof(extseed));
}

void KYBER512_kyber_shake128_squeezeblocks(uint8_t *out, size_t nblocks, fips202_kyber_r2::shake128ctx *s) {
    fips202_kyber_r2::shake128_squeezeblocks(out, nblocks, s);
}

void KYBER512_shake256_prf(uint8_t *out, size_t outlen, const uint8_t key[32], uint8_t nonce) {
    // The key is secret, so its copy lives in a wiped buffer. The nonce must differ between calls
    // with one key, or the same noise would come out twice.
    WipedBytes<33> extkey;
    std::memcpy(extkey.data(), key, 32);
    extkey[32] = nonce;
    fips202_kyber_r2::shake256_kyber(out, outlen, extkey.data(), extkey.size());
}

namespace kyber_r2 {

const int16_t *Params::zetas() { return KYBER512_zetas.data(); }
const int16_t *Params::zetas_inv() { return KYBER512_zetas_inv.data(); }
void Params::hash_h(uint8_t *out, const uint8_t *in, size_t len) { fips202_kyber_r2::sha3_256(out, in, len); }
void Params::hash_g(uint8_t *out, const uint8_t *in, size_t len) { fips202_kyber_r2::sha3_512(out, in, len); }
// The output length is fixed at 32 bytes, whatever len is, so out must have that room.
void Params::kdf(uint8_t *out, const uint8_t *in, size_t len) { fips202_kyber_r2::shake256_kyber(out, 32, in, len); }
int Params::prf(uint8_t *out, size_t len, const uint8_t *key, uint8_t nonce) {
    KYBER512_shake256_prf(out, len, key, nonce);
    return 0;
}
// Releasing in the destructor covers early returns from the sampling code too.
Params::Xof::~Xof() { fips202_kyber_r2::shake128_ctx_release(&ctx); }
int Params::Xof::absorb(const uint8_t *seed, uint8_t x, uint8_t y) {
    KYBER512_kyber_shake128_absorb(&ctx, seed, x, y);
    return 0;
}
// Successive calls continue one stream. The first 4 blocks hold 672 bytes, or 336 candidates of 16
// bits, of which about 324 pass the 63251 limit, so 256 coefficients rarely need another block.
int Params::Xof::squeezeblocks(uint8_t *out, size_t n) {
    KYBER512_kyber_shake128_squeezeblocks(out, n, &ctx);
    return 0;
}
// 640 bytes for the vector at 10 bits plus 256 * 3 / 8 = 96 for v.
static_assert(Kem::kCiphertextBytes == 736);

}  // namespace kyber_r2

// The one instantiation that the header's extern template refers to.
template struct kyber::KyberKem<kyber_r2::Params>;

int KYBER512_indcpa_keypair(uint8_t pk[800], uint8_t sk[768]) {
    return kyber_r2::Kem::indcpa_keypair(pk, sk, q8z_get_random_bytes);
}
// SHAKE cannot fail, so neither can the encryption.
void KYBER512_indcpa_enc(uint8_t c[736], const uint8_t m[32], const uint8_t pk[800], const uint8_t coins[32]) {
    (void)kyber_r2::Kem::indcpa_enc(c, m, pk, coins);
}
void KYBER512_indcpa_dec(uint8_t m[32], const uint8_t c[736], const uint8_t sk[768]) { kyber_r2::Kem::indcpa_dec(m, c, sk); }
void KYBER512_poly_getnoise(kyber::poly *r, const uint8_t seed[32], uint8_t nonce) {
    (void)kyber_r2::Kem::getnoise<kyber_r2::Params::kEta1>(r, seed, nonce);
}
int KYBER512_verify(const uint8_t *a, const uint8_t *b, size_t len) { return kyber_r2::Params::differs(a, b, len); }
void KYBER512_cmov(uint8_t *r, const uint8_t *x, size_t len, uint8_t b) { kyber::cmov(r, x, len, b); }

}  // namespace q8z::pq

extern "C" {

int kyber_512_r2_crypto_kem_keypair(uint8_t *pk, uint8_t *sk) {
    // The enable check precedes any use of the buffers or the random source.
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::kyber_r2::Kem::crypto_kem_keypair(pk, sk, q8z_get_random_bytes);
}

int kyber_512_r2_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::kyber_r2::Kem::crypto_kem_enc(ct, ss, pk, q8z_get_random_bytes);
}

int kyber_512_r2_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    // No random source is passed: Kyber derives the re-encryption coins from the decrypted
    // message.
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::kyber_r2::Kem::crypto_kem_dec(ss, ct, sk);
}

}  // extern "C"
