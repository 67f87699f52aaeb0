// Kyber512-90s round 2: SHA-256 (H and KDF), SHA-512 (G), AES-256-CTR as PRF and as matrix XOF
// (9 blocks of 64 bytes, then 1), noise width 2, v compressed to 3 bits, 16-bit rejection
// sampling.
#include "pq-crypto/kyber_90s_r2/kyber51290sr2.h"

#include "pq-crypto/kyber_90s_r2/aes.h"
#include "pq-crypto/kyber_90s_r2/sha2.h"

namespace q8z::pq {

namespace {
constexpr kyber::ZetaTables kTables = kyber::make_zeta_tables();
}  // namespace

const std::array<int16_t, 128> KYBER51290S_zetas = kTables.zetas;
const std::array<int16_t, 128> KYBER51290S_zetas_inv = kTables.zetas_inv;

uint8_t KYBER51290S_verify(const uint8_t *a, const uint8_t *b, size_t len) { return kyber::verify(a, b, len); }

void KYBER51290S_cmov(uint8_t *r, const uint8_t *x, size_t len, uint8_t b) { kyber::cmov(r, x, len, b); }

namespace {

struct Round2With90s {
    static constexpr int kEta1 = 2;
    static constexpr int kEta2 = 2;
    static constexpr int kDv = 3;
    static constexpr size_t kRejGroup = 2;

    static const int16_t *zetas() { return KYBER51290S_zetas.data(); }
    static const int16_t *zetas_inv() { return KYBER51290S_zetas_inv.data(); }

    static void hash_h(uint8_t *out, const uint8_t *in, size_t len) { PQX_SHA2_sha256(out, in, len); }
    static void hash_g(uint8_t *out, const uint8_t *in, size_t len) { PQX_SHA2_sha512(out, in, len); }
    static void kdf(uint8_t *out, const uint8_t *in, size_t len) { PQX_SHA2_sha256(out, in, len); }
    static int prf(uint8_t *out, size_t len, const uint8_t *key, uint8_t nonce) {
        return KYBER51290S_aes256_prf(out, len, key, nonce);
    }

    struct Xof {
        static constexpr size_t kBlockBytes = 64;
        static constexpr size_t kFirstBlocks = 9;
        aes256xof_ctx ctx{};
        ~Xof() { KYBER51290S_aes256xof_ctx_release(&ctx); }
        int absorb(const uint8_t *seed, uint8_t x, uint8_t y) { return KYBER51290S_aes256xof_absorb(&ctx, seed, x, y); }
        int squeezeblocks(uint8_t *out, size_t n) { return KYBER51290S_aes256xof_squeezeblocks(out, n, &ctx); }
    };
    static unsigned rej_uniform(int16_t *r, unsigned len, const uint8_t *buf, size_t buflen) {
        return kyber::rej_uniform_16(r, len, buf, buflen);
    }

    static uint8_t differs(const uint8_t *a, const uint8_t *b, size_t len) { return KYBER51290S_verify(a, b, len); }
    static int cmov(uint8_t *dst, const uint8_t *src, size_t len, uint8_t fail) {
        KYBER51290S_cmov(dst, src, len, fail);
        return 0;
    }
};

using Kem = kyber::KyberKem<Round2With90s>;
static_assert(Kem::kCiphertextBytes == 736);

}  // namespace

int KYBER51290S_indcpa_keypair(uint8_t pk[800], uint8_t sk[768], kyber::random_source rng) {
    return Kem::indcpa_keypair(pk, sk, rng);
}

int KYBER51290S_indcpa_enc(uint8_t c[736], const uint8_t m[32], const uint8_t pk[800], const uint8_t coins[32]) {
    return Kem::indcpa_enc(c, m, pk, coins);
}

void KYBER51290S_indcpa_dec(uint8_t m[32], const uint8_t c[736], const uint8_t sk[768]) { Kem::indcpa_dec(m, c, sk); }

namespace kyber_90s_r2 {

int crypto_kem_keypair(uint8_t pk[800], uint8_t sk[1632], kyber::random_source rng) {
    return Kem::crypto_kem_keypair(pk, sk, rng);
}

int crypto_kem_enc(uint8_t ct[736], uint8_t ss[32], const uint8_t pk[800], kyber::random_source rng) {
    return Kem::crypto_kem_enc(ct, ss, pk, rng);
}

int crypto_kem_dec(uint8_t ss[32], const uint8_t ct[736], const uint8_t sk[1632]) { return Kem::crypto_kem_dec(ss, ct, sk); }

int gen_matrix(kyber::polyvec a[2], const uint8_t seed[32], bool transposed) { return Kem::gen_matrix(a, seed, transposed); }

}  // namespace kyber_90s_r2

}  // namespace q8z::pq
