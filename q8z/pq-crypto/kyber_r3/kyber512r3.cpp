// Kyber512 round 3: the variant's primitives and its KEM entry points.
#include "pq-crypto/kyber_r3/kyber512r3.h"

#include <cstring>

#include "pq-crypto/fips202/fips202.h"
#include "pq-crypto/q8z_pq_random.h"
#include "q8z/kem.h"
#include "utils/q8z_safety.h"

namespace q8z::pq {

namespace {
constexpr kyber::ZetaTables kTables = kyber::make_zeta_tables();
}  // namespace

const std::array<int16_t, 128> q8z_kyber_512_r3_zetas = kTables.zetas;
const std::array<int16_t, 128> q8z_kyber_512_r3_zetas_inv = kTables.zetas_inv;

void q8z_kyber_512_r3_kyber_shake128_absorb(keccak_state *state, const uint8_t rho[32], uint8_t x, uint8_t y) {
    uint8_t extseed[34];
    std::memcpy(extseed, rho, 32);
    extseed[32] = x;
    extseed[33] = y;
    q8z_kyber_512_r3_shake128_absorb(state, extseed, sizeof(extseed));
}

void q8z_kyber_512_r3_shake256_prf(uint8_t *out, size_t outlen, const uint8_t key[32], uint8_t nonce) {
    WipedBytes<33> extkey;
    std::memcpy(extkey.data(), key, 32);
    extkey[32] = nonce;
    q8z_kyber_512_r3_shake256(out, outlen, extkey.data(), extkey.size());
}

namespace kyber_r3 {

const int16_t *Params::zetas() { return q8z_kyber_512_r3_zetas.data(); }
const int16_t *Params::zetas_inv() { return q8z_kyber_512_r3_zetas_inv.data(); }
void Params::hash_h(uint8_t *out, const uint8_t *in, size_t len) { q8z_kyber_512_r3_sha3_256(out, in, len); }
void Params::hash_g(uint8_t *out, const uint8_t *in, size_t len) { q8z_kyber_512_r3_sha3_512(out, in, len); }
void Params::kdf(uint8_t *out, const uint8_t *in, size_t len) { q8z_kyber_512_r3_shake256(out, 32, in, len); }
int Params::prf(uint8_t *out, size_t len, const uint8_t *key, uint8_t nonce) {
    q8z_kyber_512_r3_shake256_prf(out, len, key, nonce);
    return 0;
}
int Params::Xof::absorb(const uint8_t *seed, uint8_t x, uint8_t y) {
    q8z_kyber_512_r3_kyber_shake128_absorb(&st, seed, x, y);
    return 0;
}
int Params::Xof::squeezeblocks(uint8_t *out, size_t n) {
    q8z_kyber_512_r3_shake128_squeezeblocks(out, n, &st);
    return 0;
}
unsigned Params::rej_uniform(int16_t *r, unsigned len, const uint8_t *buf, size_t buflen) {
    return kyber::rej_uniform_12(r, len, buf, buflen);
}
uint8_t Params::differs(const uint8_t *a, const uint8_t *b, size_t len) {
    return q8z_constant_time_equals(a, b, static_cast<uint32_t>(len)) ? 0 : 1;
}
// Copies z over the pre-key when the re-encryption differed.
int Params::cmov(uint8_t *dst, const uint8_t *src, size_t len, uint8_t fail) {
    return q8z_constant_time_copy_or_dont(dst, src, static_cast<uint32_t>(len), static_cast<uint8_t>(fail ^ 1));
}

static_assert(Kem::kCiphertextBytes == 768);

}  // namespace kyber_r3

template struct kyber::KyberKem<kyber_r3::Params>;

}  // namespace q8z::pq

extern "C" {

int q8z_kyber_512_r3_crypto_kem_keypair(uint8_t *pk, uint8_t *sk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::kyber_r3::Kem::crypto_kem_keypair(pk, sk, q8z_get_random_bytes);
}

int q8z_kyber_512_r3_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::kyber_r3::Kem::crypto_kem_enc(ct, ss, pk, q8z_get_random_bytes);
}

int q8z_kyber_512_r3_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::kyber_r3::Kem::crypto_kem_dec(ss, ct, sk);
}

}  // extern "C"
