// The Kyber512 IND-CPA scheme and its Fujisaki-Okamoto KEM with implicit rejection, written once
// over a variant policy V (round 3, round 2, round-2 90s) that supplies:
//   kEta1, kEta2, kDv                      noise widths and the bits of a compressed v coefficient
//   zetas(), zetas_inv()                   the variant's own twiddle tables
//   hash_h(out32, in, len), hash_g(out64, in, len), kdf(out32, in, len)
//   prf(out, len, key32, nonce) -> int     0, or -1 with the error state set
//   Xof: absorb(seed, x, y), squeezeblocks(out, n) -> int; kBlockBytes, kFirstBlocks; its
//        destructor releases it
//   rej_uniform(coeffs, wanted, buf, buflen), kRejGroup (bytes per sampling group)
//   differs(a, b, len) -> 0/1, cmov(dst, src, len, differs) -> int   constant time
// Included only by the three variant sources. Every secret temporary is wiped before return.
#pragma once

#include <cstring>

#include "pq-crypto/kyber_common/kyber_poly.h"
#include "pq-crypto/pq_common.h"

namespace q8z::pq::kyber {

// A source of random bytes: 0, or -1 with the error state set. The KEM entry points pass
// q8z_get_random_bytes.
using random_source = int (*)(void *buf, uint32_t len);

// The symmetric hooks each variant defines in its own source (declared in its Params).
#define Q8Z_KYBER_SYMMETRIC_HOOKS                                                 \
    static const int16_t *zetas();                                                \
    static const int16_t *zetas_inv();                                            \
    static void hash_h(uint8_t *out, const uint8_t *in, size_t len);              \
    static void hash_g(uint8_t *out, const uint8_t *in, size_t len);              \
    static void kdf(uint8_t *out, const uint8_t *in, size_t len);                 \
    static int prf(uint8_t *out, size_t len, const uint8_t *key, uint8_t nonce);

// What both round-2 variants share: noise width 2 throughout, v compressed to 3 bits, 16-bit
// rejection sampling, their own constant-time compare and move.
struct Round2Shape {
    static constexpr int kEta1 = 2;
    static constexpr int kEta2 = 2;
    static constexpr int kDv = 3;
    static constexpr size_t kRejGroup = 2;
    static unsigned rej_uniform(int16_t *r, unsigned len, const uint8_t *buf, size_t buflen) {
        return rej_uniform_16(r, len, buf, buflen);
    }
    static uint8_t differs(const uint8_t *a, const uint8_t *b, size_t len) { return verify(a, b, len); }
    static int cmov(uint8_t *dst, const uint8_t *src, size_t len, uint8_t fail) {
        kyber::cmov(dst, src, len, fail);
        return 0;
    }
};

// The IND-CPA layer of a round-2 variant under its prefix P (KYBER512, KYBER51290S): the key pair
// draws d from q8z_get_random_bytes (0, or -1 when the draw fails, nothing written); R is the
// result of encryption and noise sampling (int where the variant's primitives can fail: 0 or -1);
// verify gives 0 for equal strings, else 1; cmov copies x over r when b is 1. All constant time.
#define Q8Z_KYBER_ROUND2_LAYER(P, R)                                                                          \
    int P##_indcpa_keypair(uint8_t pk[800], uint8_t sk[768]);                                               \
    R P##_indcpa_enc(uint8_t c[736], const uint8_t m[32], const uint8_t pk[800], const uint8_t coins[32]); \
    void P##_indcpa_dec(uint8_t m[32], const uint8_t c[736], const uint8_t sk[768]);                       \
    R P##_poly_getnoise(kyber::poly *r, const uint8_t seed[32], uint8_t nonce);                             \
    int P##_verify(const uint8_t *a, const uint8_t *b, size_t len);                                         \
    void P##_cmov(uint8_t *r, const uint8_t *x, size_t len, uint8_t b);

template <class V>
struct KyberKem {
    static constexpr size_t kPolyCompressedBytes = static_cast<size_t>(V::kDv) * KYBER_N / 8;
    static constexpr size_t kCiphertextBytes = KYBER_POLYVECCOMPRESSEDBYTES + kPolyCompressedBytes;

    // A[i][j] from XOF(seed, j, i), or XOF(seed, i, j) when transposed; sampling continues block
    // by block (keeping any incomplete group) until all 256 coefficients are taken.
    static int gen_matrix(polyvec a[KYBER_K], const uint8_t seed[KYBER_SYMBYTES], bool transposed) {
        constexpr size_t first = V::Xof::kFirstBlocks * V::Xof::kBlockBytes;
        static_assert(first >= V::Xof::kBlockBytes + V::kRejGroup);
        uint8_t buf[first];
        for (int i = 0; i < KYBER_K; ++i) {
            for (int j = 0; j < KYBER_K; ++j) {
                typename V::Xof xof;
                const auto x = static_cast<uint8_t>(transposed ? i : j);
                const auto y = static_cast<uint8_t>(transposed ? j : i);
                Q8Z_GUARD(xof.absorb(seed, x, y));
                Q8Z_GUARD(xof.squeezeblocks(buf, V::Xof::kFirstBlocks));
                size_t buflen = first;
                int16_t *coeffs = a[i].vec[j].coeffs;
                unsigned ctr = V::rej_uniform(coeffs, KYBER_N, buf, buflen);
                while (ctr < KYBER_N) {
                    const size_t off = buflen % V::kRejGroup;
                    std::memmove(buf, buf + buflen - off, off);
                    Q8Z_GUARD(xof.squeezeblocks(buf + off, 1));
                    buflen = off + V::Xof::kBlockBytes;
                    ctr += V::rej_uniform(coeffs + ctr, KYBER_N - ctr, buf, buflen);
                }
            }
        }
        return 0;
    }

    template <int eta>
    static int getnoise(poly *r, const uint8_t seed[KYBER_SYMBYTES], uint8_t nonce) {
        static_assert(eta == 2 || eta == 3);
        WipedBytes<eta * KYBER_N / 4> buf;
        Q8Z_GUARD(V::prf(buf.data(), buf.size(), seed, nonce));
        if constexpr (eta == 2) {
            cbd2(r, buf.data());
        } else {
            cbd3(r, buf.data());
        }
        return 0;
    }

    // IND-CPA key pair from the 32-byte seed d. Writes pk and sk only on success.
    static int indcpa_keypair_from_seed(uint8_t pk[KYBER_PUBLICKEYBYTES], uint8_t sk[KYBER_INDCPA_SECRETKEYBYTES],
                                        const uint8_t d[KYBER_SYMBYTES]) {
        WipedBytes<2 * KYBER_SYMBYTES> rho_sigma;
        V::hash_g(rho_sigma.data(), d, KYBER_SYMBYTES);
        const uint8_t *rho = rho_sigma.data();
        const uint8_t *sigma = rho_sigma.data() + KYBER_SYMBYTES;

        polyvec a[KYBER_K];
        Wiped<polyvec> skpv;
        Wiped<polyvec> e;
        polyvec pkpv;
        Q8Z_GUARD(gen_matrix(a, rho, false));
        uint8_t nonce = 0;
        for (auto &p : skpv.vec) Q8Z_GUARD(getnoise<V::kEta1>(&p, sigma, nonce++));
        for (auto &p : e.vec) Q8Z_GUARD(getnoise<V::kEta1>(&p, sigma, nonce++));
        polyvec_ntt(&skpv, V::zetas());
        polyvec_ntt(&e, V::zetas());
        for (int i = 0; i < KYBER_K; ++i) {
            polyvec_pointwise_acc_montgomery(&pkpv.vec[i], &a[i], &skpv, V::zetas());
            poly_tomont(&pkpv.vec[i]);
        }
        polyvec_add(&pkpv, &pkpv, &e);
        polyvec_reduce(&pkpv);

        polyvec_tobytes(sk, &skpv);
        polyvec_tobytes(pk, &pkpv);
        std::memcpy(pk + KYBER_POLYVECBYTES, rho, KYBER_SYMBYTES);
        return 0;
    }

    static int indcpa_keypair(uint8_t pk[KYBER_PUBLICKEYBYTES], uint8_t sk[KYBER_INDCPA_SECRETKEYBYTES],
                              random_source rng) {
        WipedBytes<KYBER_SYMBYTES> d;
        Q8Z_GUARD(rng(d.data(), KYBER_SYMBYTES));
        return indcpa_keypair_from_seed(pk, sk, d.data());
    }

    // Encrypts the 32-byte message m under pk with the coins; writes c only on success.
    static int indcpa_enc(uint8_t *c, const uint8_t m[KYBER_SYMBYTES], const uint8_t pk[KYBER_PUBLICKEYBYTES],
                          const uint8_t coins[KYBER_SYMBYTES]) {
        polyvec pkpv;
        polyvec at[KYBER_K];
        polyvec bp;
        poly v;
        Wiped<polyvec> sp;
        Wiped<polyvec> ep;
        Wiped<poly> epp;
        Wiped<poly> k;
        const uint8_t *seed = pk + KYBER_POLYVECBYTES;

        polyvec_frombytes(&pkpv, pk);
        poly_frommsg(&k, m);
        Q8Z_GUARD(gen_matrix(at, seed, true));
        uint8_t nonce = 0;
        for (auto &p : sp.vec) Q8Z_GUARD(getnoise<V::kEta1>(&p, coins, nonce++));
        for (auto &p : ep.vec) Q8Z_GUARD(getnoise<V::kEta2>(&p, coins, nonce++));
        Q8Z_GUARD(getnoise<V::kEta2>(&epp, coins, nonce++));

        polyvec_ntt(&sp, V::zetas());
        for (int i = 0; i < KYBER_K; ++i) polyvec_pointwise_acc_montgomery(&bp.vec[i], &at[i], &sp, V::zetas());
        polyvec_pointwise_acc_montgomery(&v, &pkpv, &sp, V::zetas());
        polyvec_invntt_tomont(&bp, V::zetas_inv());
        poly_invntt_tomont(&v, V::zetas_inv());

        polyvec_add(&bp, &bp, &ep);
        poly_add(&v, &v, &epp);
        poly_add(&v, &v, &k);
        polyvec_reduce(&bp);
        poly_reduce(&v);

        polyvec_compress(c, &bp);
        poly_compress(c + KYBER_POLYVECCOMPRESSEDBYTES, &v, V::kDv);
        OPENSSL_cleanse(&v, sizeof(v));  // v - (t r + e2) is the message
        return 0;
    }

    static void indcpa_dec(uint8_t m[KYBER_SYMBYTES], const uint8_t *c, const uint8_t sk[KYBER_INDCPA_SECRETKEYBYTES]) {
        polyvec bp;
        Wiped<polyvec> skpv;
        Wiped<poly> v;
        Wiped<poly> mp;
        polyvec_decompress(&bp, c);
        poly_decompress(&v, c + KYBER_POLYVECCOMPRESSEDBYTES, V::kDv);
        polyvec_frombytes(&skpv, sk);
        polyvec_ntt(&bp, V::zetas());
        polyvec_pointwise_acc_montgomery(&mp, &skpv, &bp, V::zetas());
        poly_invntt_tomont(&mp, V::zetas_inv());
        poly_sub(&mp, &v, &mp);
        poly_reduce(&mp);
        poly_tomsg(m, &mp);
    }

    // Draws d, then z. On a failed draw of z, pk and the first 1600 bytes of sk are written.
    static int crypto_kem_keypair(uint8_t pk[KYBER_PUBLICKEYBYTES], uint8_t sk[KYBER_SECRETKEYBYTES], random_source rng) {
        Q8Z_GUARD(indcpa_keypair(pk, sk, rng));
        std::memcpy(sk + KYBER_INDCPA_SECRETKEYBYTES, pk, KYBER_PUBLICKEYBYTES);
        V::hash_h(sk + KYBER_SECRETKEYBYTES - 2 * KYBER_SYMBYTES, pk, KYBER_PUBLICKEYBYTES);
        Q8Z_GUARD(rng(sk + KYBER_SECRETKEYBYTES - KYBER_SYMBYTES, KYBER_SYMBYTES));
        return 0;
    }

    // One draw, hashed before use; nothing is written when the draw fails.
    static int crypto_kem_enc(uint8_t *ct, uint8_t ss[KYBER_SYMBYTES], const uint8_t pk[KYBER_PUBLICKEYBYTES],
                              random_source rng) {
        WipedBytes<2 * KYBER_SYMBYTES> buf;
        WipedBytes<2 * KYBER_SYMBYTES> kr;  // pre-key, then coins / hash of the ciphertext
        Q8Z_GUARD(rng(buf.data(), KYBER_SYMBYTES));
        V::hash_h(buf.data(), buf.data(), KYBER_SYMBYTES);
        V::hash_h(buf.data() + KYBER_SYMBYTES, pk, KYBER_PUBLICKEYBYTES);
        V::hash_g(kr.data(), buf.data(), 2 * KYBER_SYMBYTES);
        Q8Z_GUARD(indcpa_enc(ct, buf.data(), pk, kr.data() + KYBER_SYMBYTES));
        V::hash_h(kr.data() + KYBER_SYMBYTES, ct, kCiphertextBytes);
        V::kdf(ss, kr.data(), 2 * KYBER_SYMBYTES);
        return 0;
    }

    // Implicit rejection: a ciphertext that does not re-encrypt yields KDF(z || H(ct)), chosen
    // without a branch on the comparison.
    static int crypto_kem_dec(uint8_t ss[KYBER_SYMBYTES], const uint8_t *ct, const uint8_t sk[KYBER_SECRETKEYBYTES]) {
        WipedBytes<2 * KYBER_SYMBYTES> buf;
        WipedBytes<2 * KYBER_SYMBYTES> kr;
        WipedBytes<kCiphertextBytes> cmp;
        const uint8_t *pk = sk + KYBER_INDCPA_SECRETKEYBYTES;
        const uint8_t *pk_hash = sk + KYBER_SECRETKEYBYTES - 2 * KYBER_SYMBYTES;
        const uint8_t *z = sk + KYBER_SECRETKEYBYTES - KYBER_SYMBYTES;

        indcpa_dec(buf.data(), ct, sk);
        std::memcpy(buf.data() + KYBER_SYMBYTES, pk_hash, KYBER_SYMBYTES);
        V::hash_g(kr.data(), buf.data(), 2 * KYBER_SYMBYTES);
        Q8Z_GUARD(indcpa_enc(cmp.data(), buf.data(), pk, kr.data() + KYBER_SYMBYTES));
        const uint8_t fail = V::differs(ct, cmp.data(), kCiphertextBytes);
        V::hash_h(kr.data() + KYBER_SYMBYTES, ct, kCiphertextBytes);
        Q8Z_GUARD(V::cmov(kr.data(), z, KYBER_SYMBYTES, fail));
        V::kdf(ss, kr.data(), 2 * KYBER_SYMBYTES);
        return 0;
    }
};

}  // namespace q8z::pq::kyber
