// Kyber512 round 3: the variant's primitives and its KEM entry points.
#include "pq-crypto/kyber_r3/kyber512r3.h"

#include <cstring>

#include "pq-crypto/fips202/fips202.h"
#include "pq-crypto/q8z_pq_random.h"
#include "q8z/kem.h"
#include "utils/q8z_safety.h"

namespace q8z::pq {

namespace {
// The tables are built by the compiler, so no start-up code has to run before the first transform.
constexpr kyber::ZetaTables kTables = kyber::make_zeta_tables();
}  // namespace

const std::array<int16_t, 128> q8z_kyber_512_r3_zetas = kTables.zetas;
const std::array<int16_t, 128> q8z_kyber_512_r3_zetas_inv = kTables.zetas_inv;

void q8z_kyber_512_r3_kyber_shake128_absorb(keccak_state *state, const uint8_t rho[32], uint8_t x, uint8_t y) {
    // The seed rho is public in Kyber, so this copy is not wiped, unlike the PRF key below.
    uint8_t extseed[34];
    std::memcpy(extseed, rho, 32);
    extseed[32] = x;
    extseed[33] = y;
    q8z_kyber_512_r3_shake128_absorb(state, extseed, sizeof(extseed));
}

void q8z_kyber_512_r3_shake256_prf(uint8_t *out, size_t outlen, const uint8_t key[32], uint8_t nonce) {
    // Holds secret key material, hence the wiped buffer. outlen selects the noise width: 192 bytes
    // feed cbd3 and 128 bytes feed cbd2. A nonce must not be reused with the same key.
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
// Writes exactly 32 bytes; len is the input length only.
void Params::kdf(uint8_t *out, const uint8_t *in, size_t len) { q8z_kyber_512_r3_shake256(out, 32, in, len); }
int Params::prf(uint8_t *out, size_t len, const uint8_t *key, uint8_t nonce) {
    q8z_kyber_512_r3_shake256_prf(out, len, key, nonce);
    // SHAKE reports no errors, so the status is a constant 0; the Xof methods below do the same.
    return 0;
}
int Params::Xof::absorb(const uint8_t *seed, uint8_t x, uint8_t y) {
    q8z_kyber_512_r3_kyber_shake128_absorb(&st, seed, x, y);
    return 0;
}
// Continues the stream from where the last call stopped, so blocks must be squeezed after absorb
// and used in order.
int Params::Xof::squeezeblocks(uint8_t *out, size_t n) {
    q8z_kyber_512_r3_shake128_squeezeblocks(out, n, &st);
    return 0;
}
unsigned Params::rej_uniform(int16_t *r, unsigned len, const uint8_t *buf, size_t buflen) {
    // A 168-byte block holds 56 whole 3-byte groups, so none straddles two blocks. That is 112
    // candidates, of which about 91 fall below q.
    return kyber::rej_uniform_12(r, len, buf, buflen);
}
uint8_t Params::differs(const uint8_t *a, const uint8_t *b, size_t len) {
    // Turns equality into a difference flag: 0 for equal strings, 1 otherwise, the form that cmov
    // below takes as fail.
    return q8z_constant_time_equals(a, b, static_cast<uint32_t>(len)) ? 0 : 1;
}
// Copies z over the pre-key when the re-encryption differed.
int Params::cmov(uint8_t *dst, const uint8_t *src, size_t len, uint8_t fail) {
    // The helper's last argument means "do not copy", the reverse of fail, so the xor flips it:
    // fail 1 passes 0 and copies, fail 0 passes 1 and leaves dst. It works only for 0 and 1.
    return q8z_constant_time_copy_or_dont(dst, src, static_cast<uint32_t>(len), static_cast<uint8_t>(fail ^ 1));
}

// 640 bytes for the vector at 10 bits plus 256 * 4 / 8 = 128 for v.
static_assert(Kem::kCiphertextBytes == 768);

}  // namespace kyber_r3

// Emits the template's code here, once the Params members above are defined.
template struct kyber::KyberKem<kyber_r3::Params>;

namespace {
// These bind the round 3 tables, so the wrappers below need no table argument.
const int16_t *zetas() { return q8z_kyber_512_r3_zetas.data(); }
const int16_t *zetas_inv() { return q8z_kyber_512_r3_zetas_inv.data(); }
}  // namespace

int q8z_kyber_512_r3_indcpa_keypair(uint8_t pk[800], uint8_t sk[768]) {
    return kyber_r3::Kem::indcpa_keypair(pk, sk, q8z_get_random_bytes);
}
// Round 3's symmetric primitives cannot fail, so neither can the encryption.
void q8z_kyber_512_r3_indcpa_enc(uint8_t c[768], const uint8_t m[32], const uint8_t pk[800], const uint8_t coins[32]) {
    (void)kyber_r3::Kem::indcpa_enc(c, m, pk, coins);
}
void q8z_kyber_512_r3_indcpa_dec(uint8_t m[32], const uint8_t c[768], const uint8_t sk[768]) {
    // There is no failure result: a damaged ciphertext still gives 32 bytes, and only the KEM
    // layer's re-encryption can tell.
    kyber_r3::Kem::indcpa_dec(m, c, sk);
}

int16_t q8z_kyber_512_r3_montgomery_reduce(int32_t a) { return kyber::montgomery_reduce(a); }
int16_t q8z_kyber_512_r3_barrett_reduce(int16_t a) { return kyber::barrett_reduce(a); }
int16_t q8z_kyber_512_r3_csubq(int16_t a) { return kyber::csubq(a); }
// The bare transform leaves coefficients up to nearly 8q in size; the poly_ntt wrapper below also
// reduces them to 0..q.
void q8z_kyber_512_r3_ntt(int16_t r[256]) { kyber::ntt(r, zetas()); }
void q8z_kyber_512_r3_invntt(int16_t r[256]) { kyber::invntt(r, zetas_inv()); }
void q8z_kyber_512_r3_basemul(int16_t r[2], const int16_t a[2], const int16_t b[2], int16_t zeta) {
    kyber::basemul(r, a, b, zeta);
}
// Width 3 takes 64 * 3 = 192 bytes and gives -3..3; width 2 below takes 128 bytes and gives -2..2.
void q8z_kyber_512_r3_cbd_eta1(kyber::poly *r, const uint8_t buf[192]) { kyber::cbd3(r, buf); }
void q8z_kyber_512_r3_cbd_eta2(kyber::poly *r, const uint8_t buf[128]) { kyber::cbd2(r, buf); }

// The polynomial is not const because its coefficients are brought below q in place before
// packing. The compress and tomsg wrappers change their input in the same way.
void q8z_kyber_512_r3_poly_tobytes(uint8_t r[384], kyber::poly *a) { kyber::poly_tobytes(r, a); }
void q8z_kyber_512_r3_poly_frombytes(kyber::poly *r, const uint8_t a[384]) { kyber::poly_frombytes(r, a); }
// kDv must be 4 here to fill the 128 bytes; the vector part uses 10 bits instead.
void q8z_kyber_512_r3_poly_compress(uint8_t r[128], kyber::poly *a) { kyber::poly_compress(r, a, kyber_r3::Params::kDv); }
void q8z_kyber_512_r3_poly_decompress(kyber::poly *r, const uint8_t a[128]) {
    kyber::poly_decompress(r, a, kyber_r3::Params::kDv);
}
void q8z_kyber_512_r3_poly_frommsg(kyber::poly *r, const uint8_t msg[32]) { kyber::poly_frommsg(r, msg); }
void q8z_kyber_512_r3_poly_tomsg(uint8_t msg[32], kyber::poly *a) { kyber::poly_tomsg(msg, a); }
// The noise depends only on seed and nonce, so equal arguments give the same polynomial, which
// re-encryption relies on.
void q8z_kyber_512_r3_poly_getnoise_eta1(kyber::poly *r, const uint8_t seed[32], uint8_t nonce) {
    (void)kyber_r3::Kem::getnoise<kyber_r3::Params::kEta1>(r, seed, nonce);
}
void q8z_kyber_512_r3_poly_getnoise_eta2(kyber::poly *r, const uint8_t seed[32], uint8_t nonce) {
    (void)kyber_r3::Kem::getnoise<kyber_r3::Params::kEta2>(r, seed, nonce);
}
void q8z_kyber_512_r3_poly_ntt(kyber::poly *r) { kyber::poly_ntt(r, zetas()); }
// Leaves a factor 2^16, which turns a base multiplication result back into plain coefficients.
void q8z_kyber_512_r3_poly_invntt_tomont(kyber::poly *r) { kyber::poly_invntt_tomont(r, zetas_inv()); }
void q8z_kyber_512_r3_poly_basemul_montgomery(kyber::poly *r, const kyber::poly *a, const kyber::poly *b) {
    // The product carries 2^-16. Either the inverse transform above or poly_tomont below removes
    // it; applying both would leave an extra 2^16.
    kyber::poly_basemul_montgomery(r, a, b, zetas());
}
void q8z_kyber_512_r3_poly_tomont(kyber::poly *r) { kyber::poly_tomont(r); }
void q8z_kyber_512_r3_poly_reduce(kyber::poly *r) { kyber::poly_reduce(r); }
void q8z_kyber_512_r3_poly_csubq(kyber::poly *r) { kyber::poly_csubq(r); }
void q8z_kyber_512_r3_poly_add(kyber::poly *r, const kyber::poly *a, const kyber::poly *b) { kyber::poly_add(r, a, b); }
// Differences may be negative and are not reduced, so run poly_reduce before any encoding, since
// csubq does not lift negative values.
void q8z_kyber_512_r3_poly_sub(kyber::poly *r, const kyber::poly *a, const kyber::poly *b) { kyber::poly_sub(r, a, b); }

void q8z_kyber_512_r3_polyvec_tobytes(uint8_t r[768], kyber::polyvec *a) { kyber::polyvec_tobytes(r, a); }
void q8z_kyber_512_r3_polyvec_frombytes(kyber::polyvec *r, const uint8_t a[768]) { kyber::polyvec_frombytes(r, a); }
void q8z_kyber_512_r3_polyvec_compress(uint8_t r[640], kyber::polyvec *a) { kyber::polyvec_compress(r, a); }
void q8z_kyber_512_r3_polyvec_decompress(kyber::polyvec *r, const uint8_t a[640]) { kyber::polyvec_decompress(r, a); }
void q8z_kyber_512_r3_polyvec_ntt(kyber::polyvec *r) { kyber::polyvec_ntt(r, zetas()); }
void q8z_kyber_512_r3_polyvec_invntt_tomont(kyber::polyvec *r) { kyber::polyvec_invntt_tomont(r, zetas_inv()); }
void q8z_kyber_512_r3_polyvec_pointwise_acc_montgomery(kyber::poly *r, const kyber::polyvec *a,
                                                       const kyber::polyvec *b) {
    // The accumulated sum is Barrett-reduced to 0..q but still carries 2^-16. r must not overlap a
    // or b.
    kyber::polyvec_pointwise_acc_montgomery(r, a, b, zetas());
}
void q8z_kyber_512_r3_polyvec_reduce(kyber::polyvec *r) { kyber::polyvec_reduce(r); }
void q8z_kyber_512_r3_polyvec_csubq(kyber::polyvec *r) {
    // Looped here because the shared code has no vector form. Coefficients must already be in
    // 0..2q-1, as polyvec_reduce leaves them.
    for (kyber::poly &p : r->vec) kyber::poly_csubq(&p);
}
void q8z_kyber_512_r3_polyvec_add(kyber::polyvec *r, const kyber::polyvec *a, const kyber::polyvec *b) {
    // Adds without reducing, so repeated sums need a polyvec_reduce before they outgrow int16_t.
    kyber::polyvec_add(r, a, b);
}

}  // namespace q8z::pq

extern "C" {

int q8z_kyber_512_r3_crypto_kem_keypair(uint8_t *pk, uint8_t *sk) {
    // Checked before any key material is produced. pk takes 800 bytes and sk 1632, since sk also
    // holds a copy of pk and two 32-byte values.
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::kyber_r3::Kem::crypto_kem_keypair(pk, sk, q8z_get_random_bytes);
}

int q8z_kyber_512_r3_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    Q8Z_PQ_ENSURE_ENABLED();
    // q8z_get_random_bytes supplies the fresh randomness; ct receives 768 bytes.
    return q8z::pq::kyber_r3::Kem::crypto_kem_enc(ct, ss, pk, q8z_get_random_bytes);
}

int q8z_kyber_512_r3_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    Q8Z_PQ_ENSURE_ENABLED();
    // Kyber rejects implicitly: a ciphertext that fails re-encryption yields a secret derived from
    // z, not an error, so a zero return does not prove that both sides agree.
    return q8z::pq::kyber_r3::Kem::crypto_kem_dec(ss, ct, sk);
}

}  // extern "C"
