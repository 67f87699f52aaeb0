// BIKE Level 1 round 3 (row "BIKEr3-Level1"): key generation, encapsulation, and decapsulation
// with implicit rejection. The KEM entry points are declared in q8z/kem.h.
// Records: public key h = h1 * h0^-1 (kRBytes); private key = the position lists of h0 and h1
// (71 little-endian 32-bit entries each), h0, h1, h, sigma; ciphertext = c0 = e0 + e1 * h, then
// c1 = m ^ L(e0, e1). Secret temporaries are wiped on every exit; the outputs are written only at
// the end, so a failing call leaves them untouched.
#include "pq-crypto/bike_r3/bike_r3.h"

#include "orv/bytes.h"
#include "pq-crypto/pq_common.h"
#include "pq-crypto/pq_evp.h"
#include "pq-crypto/q8z_pq_random.h"
#include "q8z/kem.h"

namespace q8z::pq::bike_r3 {

namespace {

constexpr uint32_t kSeedsBytes = 2 * kSeedBytes;
using seeds_t = std::array<uint8_t, kSeedsBytes>;
using m_t = std::array<uint8_t, kMBytes>;
using sk_t = std::array<uint8_t, kSkBytes>;
using ct_t = std::array<uint8_t, kCtBytes>;
using dgst_t = std::array<uint8_t, kShaBytes>;

int get_seeds(uint8_t *seeds) { return q8z_get_random_bytes(seeds, kSeedsBytes) == 0 ? 0 : -1; }

int sha(uint8_t *dgst, size_t len, const uint8_t *msg) {
    const EVP_MD *md = sha384_md();
    unsigned int n = 0;
    if (md == nullptr || EVP_Digest(msg, len, dgst, &n, md, nullptr) != 1 || n != kShaBytes) return -1;
    return 0;
}

// The first kRBytes bytes of each half, one after the other.
void pack_e(e_t *out, const pad_e_t *e) {
    std::memcpy(out->val[0], e->val[0].qw, kRBytes);
    std::memcpy(out->val[1], e->val[1].qw, kRBytes);
}

}  // namespace

int function_h(pad_e_t *e, const uint8_t m[kMBytes]) {
    Cleaned<std::array<uint8_t, kSeedBytes>> seed;
    std::memcpy(seed.data(), m, kSeedBytes);  // convert_m_to_seed_type
    return generate_error_vector(e, seed.data());
}

int function_l(uint8_t out[kMBytes], const pad_e_t *e) {
    Cleaned<e_t> packed;
    Cleaned<dgst_t> dgst;
    pack_e(&packed, e);
    if (sha(dgst.data(), kErrorBytes, packed.val[0]) != 0) return -1;
    std::memcpy(out, dgst.data(), kMBytes);
    return 0;
}

int function_k(uint8_t out[kSsBytes], const uint8_t m[kMBytes], const uint8_t ct[kCtBytes]) {
    Cleaned<std::array<uint8_t, kMBytes + kCtBytes>> in;
    Cleaned<dgst_t> dgst;
    std::memcpy(in.data(), m, kMBytes);
    std::memcpy(in.data() + kMBytes, ct, kCtBytes);
    if (sha(dgst.data(), in.size(), in.data()) != 0) return -1;
    std::memcpy(out, dgst.data(), kSsBytes);
    return 0;
}

namespace {

// ct = (e0 + e1 * pk, m ^ L(e)).
int encrypt(uint8_t *ct, const pad_e_t *e, const uint8_t *pk, const uint8_t *m) {
    pad_r_t p_pk{};  // public
    Cleaned<pad_r_t> p_ct;
    std::memcpy(p_pk.qw, pk, kRBytes);
    gf2x_mod_mul(&p_ct, &e->val[1], &p_pk);
    gf2x_mod_add(&p_ct, &p_ct, &e->val[0]);
    std::memcpy(ct, p_ct.qw, kRBytes);
    uint8_t *c1 = ct + kRBytes;
    if (function_l(c1, e) != 0) return -1;
    for (uint32_t i = 0; i < kMBytes; ++i) c1[i] ^= m[i];
    return 0;
}

// m = c1 ^ L(e).
int reencrypt(uint8_t *m, const pad_e_t *e, const uint8_t *ct) {
    Cleaned<m_t> tmp;
    if (function_l(tmp.data(), e) != 0) return -1;
    for (uint32_t i = 0; i < kMBytes; ++i) m[i] = tmp[i] ^ ct[kRBytes + i];
    return 0;
}

void write_wlist(uint8_t *out, const uint32_t *wlist) {
    for (uint32_t j = 0; j < kD; ++j) orv::put_le32(out + 4 * j, wlist[j]);
}

int keypair(uint8_t *pk, uint8_t *sk) {
    Cleaned<sk_t> l_sk;
    Cleaned<pad_r_t> h0, h1, h0inv, h;
    Cleaned<seeds_t> seeds;
    Cleaned<std::array<uint32_t, kD>> wlist0, wlist1;
    aes_ctr_prf_state prf;  // cleaned up on every exit
    if (get_seeds(seeds.data()) != 0) return -1;
    if (init_aes_ctr_prf_state(&prf, kMaxAesInvocations, seeds.data()) != 0) return -1;
    if (generate_sparse_rep(&h0, wlist0.data(), &prf) != 0 || generate_sparse_rep(&h1, wlist1.data(), &prf) != 0) {
        return -1;
    }
    std::memcpy(l_sk.data() + kSkSigma, seeds.data() + kSeedBytes, kMBytes);
    // r is prime and 2 has order r - 1 modulo r, so every odd-weight h0 is invertible.
    gf2x_mod_inv(&h0inv, &h0);
    gf2x_mod_mul(&h, &h1, &h0inv);
    write_wlist(l_sk.data() + kSkWlist0, wlist0.data());
    write_wlist(l_sk.data() + kSkWlist1, wlist1.data());
    std::memcpy(l_sk.data() + kSkH0, h0.qw, kRBytes);
    std::memcpy(l_sk.data() + kSkH1, h1.qw, kRBytes);
    std::memcpy(l_sk.data() + kSkPk, h.qw, kRBytes);
    std::memcpy(sk, l_sk.data(), kSkBytes);
    std::memcpy(pk, l_sk.data() + kSkPk, kPkBytes);
    return 0;
}

int encaps(uint8_t *ct, uint8_t *ss, const uint8_t *pk);
}  // namespace
}  // namespace q8z::pq::bike_r3

int BIKE_L1_R3_crypto_kem_keypair(uint8_t *pk, uint8_t *sk) {
    Q8Z_PQ_ENSURE_ENABLED();
    Q8Z_ENSURE_REF(sk);
    Q8Z_ENSURE_REF(pk);
    return q8z::pq::bike_r3::keypair(pk, sk);
}

namespace q8z::pq::bike_r3 {
namespace {

int decaps(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    ct_t l_ct;  // public
    Cleaned<sk_t> l_sk;
    Cleaned<seeds_t> seeds;
    Cleaned<pad_e_t> e_prime, e_twoprime;
    Cleaned<e_t> e;
    Cleaned<m_t> m_prime, l_ss;
    std::memcpy(l_ct.data(), ct, kCtBytes);
    std::memcpy(l_sk.data(), sk, kSkBytes);
    if (get_seeds(seeds.data()) != 0) return -1;
    // A random error vector that stands in when decoding fails.
    if (generate_error_vector(&e_prime, seeds.data()) != 0) return -1;

    uint32_t ok = bike::secure_cmp32(static_cast<uint32_t>(decode(&e, l_ct.data(), l_sk.data())), 0);
    const auto weight = static_cast<uint32_t>(r_bits_vector_weight(e.val[0]) + r_bits_vector_weight(e.val[1]));
    ok &= bike::secure_cmp32(kT, weight);
    // Take the decoded error when ok, the random one otherwise, without a branch.
    const auto mask = static_cast<uint8_t>(~bike::secure_l32_mask(0, ok));  // 0xFF when ok is 1
    for (uint32_t half = 0; half < 2; ++half) {
        uint8_t *dst = e_prime.val[half].bytes();
        for (uint32_t i = 0; i < kRBytes; ++i) {
            dst[i] = static_cast<uint8_t>((dst[i] & u8_barrier(static_cast<uint8_t>(~mask))) |
                                          (e.val[half][i] & u8_barrier(mask)));
        }
    }

    if (reencrypt(m_prime.data(), &e_prime, l_ct.data()) != 0) return -1;
    if (function_h(&e_twoprime, m_prime.data()) != 0) return -1;
    const uint32_t ok2 = bike::secure_cmp(e_prime.val[0].bytes(), e_twoprime.val[0].bytes(), kRBytes) &
                         bike::secure_cmp(e_prime.val[1].bytes(), e_twoprime.val[1].bytes(), kRBytes);
    // m' when the re-encryption matched, sigma otherwise, without a branch.
    const auto mask2 = static_cast<uint8_t>(bike::secure_l32_mask(0, ok2));  // 0 when ok2 is 1
    const uint8_t *sigma = l_sk.data() + kSkSigma;
    for (uint32_t i = 0; i < kMBytes; ++i) {
        m_prime[i] = static_cast<uint8_t>((m_prime[i] & u8_barrier(static_cast<uint8_t>(~mask2))) |
                                          (sigma[i] & u8_barrier(mask2)));
    }
    if (function_k(l_ss.data(), m_prime.data(), l_ct.data()) != 0) return -1;
    std::memcpy(ss, l_ss.data(), kSsBytes);
    return 0;
}
}  // namespace
}  // namespace q8z::pq::bike_r3

int BIKE_L1_R3_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    Q8Z_PQ_ENSURE_ENABLED();
    Q8Z_ENSURE_REF(pk);
    Q8Z_ENSURE_REF(ct);
    Q8Z_ENSURE_REF(ss);
    return q8z::pq::bike_r3::encaps(ct, ss, pk);
}

namespace q8z::pq::bike_r3 {
namespace {

int encaps(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    std::array<uint8_t, kPkBytes> l_pk;  // public
    Cleaned<seeds_t> seeds;
    Cleaned<pad_e_t> e;
    Cleaned<ct_t> l_ct;
    Cleaned<m_t> m, l_ss;
    std::memcpy(l_pk.data(), pk, kPkBytes);
    if (get_seeds(seeds.data()) != 0) return -1;
    std::memcpy(m.data(), seeds.data(), kMBytes);  // convert_seed_to_m_type; seed 1 is not used
    if (function_h(&e, m.data()) != 0) return -1;
    if (encrypt(l_ct.data(), &e, l_pk.data(), m.data()) != 0) return -1;
    if (function_k(l_ss.data(), m.data(), l_ct.data()) != 0) return -1;
    std::memcpy(ct, l_ct.data(), kCtBytes);
    std::memcpy(ss, l_ss.data(), kSsBytes);
    return 0;
}

}  // namespace
}  // namespace q8z::pq::bike_r3

// Decapsulation returns 0 for every ciphertext once the guards and the random draw pass:
//   1. e' = a random error vector from seed 0, standing in for a failed decoding;
//   2. e = decode(c0, sk), taken over e' (through a byte mask) when decoding succeeded and its
//      weight is t;
//   3. m' = c1 ^ L(e'), e'' = H(m');
//   4. m' is replaced by sigma (again through a mask) unless e'' equals e';
//   5. ss = K(m', c0, c1).
// A ciphertext that does not decode, decodes to the wrong weight or fails the re-encryption
// check therefore gets K(sigma, c0, c1), and nothing in the timing tells the cases apart.
//
// The guards of the three entry points stay on their lines (126-128, 180-183 and 224-227): the
// failure site texts name them.

int BIKE_L1_R3_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    Q8Z_PQ_ENSURE_ENABLED();
    Q8Z_ENSURE_REF(sk);
    Q8Z_ENSURE_REF(ct);
    Q8Z_ENSURE_REF(ss);
    return q8z::pq::bike_r3::decaps(ss, ct, sk);
}
