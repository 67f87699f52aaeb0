// BIKE-1 Level 1 round 1: key generation, encapsulation, decapsulation and the parallel hash.
#include "pq-crypto/bike_r1/bike1_l1_r1.h"

#include <cstring>

#include "pq-crypto/bike_common/bike1_core_impl.h"
#include "pq-crypto/pq_common.h"
#include "pq-crypto/q8z_pq_random.h"
#include "q8z/kem.h"

namespace q8z::pq {

// Emits the members of Bike1 for these parameters here. The header declares this instantiation
// extern, so other sources link to it.
template struct bike::Bike1<bike_r1::Params>;

int BIKE1_L1_R1_sha(uint8_t out48[48], uint32_t len, const uint8_t *m) { return bike_r1::Bike::sha384(out48, m, len); }

// Digest i goes to out + 48 * i. The first failure stops the loop and leaves the digests already
// written.
int BIKE1_L1_R1_sha_mb(uint8_t *out, const uint8_t *m, uint32_t slice_len, uint32_t num) {
    for (uint32_t i = 0; i < num; ++i) {
        if (BIKE1_L1_R1_sha(out + i * bike::kShaBytes, slice_len, m + i * slice_len) != 0) return -1;
    }
    return 0;
}

namespace bike_r1 {

using bike::Cleaned;
using bike::dbl_padded_r_t;
using bike::padded_r_t;

// Inverse of split_e. With lo = 3, byte n - 1 takes 3 bits from e0 and 5 from e1, and every later
// byte joins two neighbours of e1. The result must match the packed vector of encapsulation bit
// for bit, since the shared secret is its hash.
void merge_e(uint8_t *packed, const uint8_t *split) {
    constexpr uint32_t n = Bike::kRSize;
    constexpr uint32_t lo = Bike::kR % 8;
    const uint8_t *e0 = split;
    const uint8_t *e1 = split + n;
    std::memcpy(packed, e0, n - 1);
    packed[n - 1] = static_cast<uint8_t>((e0[n - 1] & Bike::kLastByteMask) | (e1[0] << lo));
    for (uint32_t i = 1; i < n; ++i) packed[n - 1 + i] = static_cast<uint8_t>((e1[i - 1] >> (8 - lo)) | (e1[i] << lo));
}

namespace {

using seeds_t = std::array<uint8_t, kSeeds * bike::kSeedBytes>;
using sk_t = std::array<uint8_t, kSkBytes>;
// 10163 bits take 1271 bytes, so two separate halves take 2542, while the packed 20326 bits fit in
// 2541.
static_assert(kSkBytes == 3110 && Bike::kPkBytes == 2542 && Bike::kCtBytes == 2542 && Bike::kNSize == 2541);

// Any nonzero result of the random source becomes -1.
int get_seeds(uint8_t *seeds) { return q8z_get_random_bytes(seeds, kSeeds * bike::kSeedBytes) == 0 ? 0 : -1; }

// The first 32 bytes of the parallel hash of the packed error vector.
int get_ss(uint8_t *ss, const uint8_t *packed_e) {
    Cleaned<std::array<uint8_t, bike::kShaBytes>> h;
    if (BIKE1_L1_R1_parallel_hash<Bike::kNSize>(h.data(), packed_e) != 0) return -1;
    std::memcpy(ss, h.data(), bike::kSsBytes);
    return 0;
}

// The first seed drives the secret polynomials and the second g. On failure neither pk nor sk has
// been written: calc_pk stores its result only after its last check, and sk is copied at the end.
int keypair(uint8_t *pk, uint8_t *sk) {
    Cleaned<sk_t> l_sk;
    Cleaned<seeds_t> seeds;
    aes_ctr_prf_state h_prf;
    Cleaned<padded_r_t> h0, h1;
    if (get_seeds(seeds.data()) != 0) return -1;
    if (init_aes_ctr_prf_state(&h_prf, kMaxAesInvocations, seeds.data()) != 0) return -1;
    // Both polynomials come from one stream, so h0 must be drawn before h1; swapping them would
    // give other keys for the same seed.
    if (Bike::sample_secret_poly(l_sk.data(), 0, h0.data(), &h_prf) != 0 ||
        Bike::sample_secret_poly(l_sk.data(), 1, h1.data(), &h_prf) != 0) {
        return -1;
    }
    if (Bike::calc_pk(pk, seeds.data() + bike::kSeedBytes, h0.data(), h1.data()) != 0) return -1;
    std::memcpy(sk, l_sk.data(), kSkBytes);
    return 0;
}

// ct = (m*f0 + e0, m*f1 + e1) with m sampled from seed.
int encrypt(uint8_t *ct, const uint8_t *pk, const uint8_t *seed, const uint8_t *split_e) {
    // The products without the error stay in this wiped buffer; adding one to ct would reveal the
    // error.
    Cleaned<std::array<uint8_t, Bike::kCtBytes>> x;
    if (Bike::encrypt_products(x.data(), x.data() + Bike::kRSize, pk, seed) != 0) return -1;
    Bike::gf2x_add(ct, x.data(), split_e, Bike::kRSize);
    Bike::gf2x_add(ct + Bike::kRSize, x.data() + Bike::kRSize, split_e + Bike::kRSize, Bike::kRSize);
    return 0;
}

// The first seed drives the error vector and the second m. The kT1 set bits are drawn over all 2r
// positions, so their split between the halves varies.
int encaps(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    Cleaned<dbl_padded_r_t> e;
    Cleaned<seeds_t> seeds;
    aes_ctr_prf_state e_prf;
    Cleaned<std::array<uint32_t, bike::kT1>> wlist;
    Cleaned<Bike::split_e_t> split;
    if (get_seeds(seeds.data()) != 0) return -1;
    if (init_aes_ctr_prf_state(&e_prf, kMaxAesInvocations, seeds.data()) != 0) return -1;
    if (BIKE1_L1_R1_generate_sparse_rep<bike::kT1, Bike::kN, 2 * bike::kPaddedBytes>(e.data(), wlist.data(),
                                                                                     &e_prf) != 0) {
        return -1;
    }
    const auto *packed = reinterpret_cast<const uint8_t *>(e.data());
    // The error is added half by half, but the hash takes the packed form, so both are kept.
    BIKE1_L1_R1_split_e(split.data(), packed);
    if (encrypt(ct, pk, seeds.data() + bike::kSeedBytes, split.data()) != 0) return -1;
    return get_ss(ss, packed);
}

// Recovers the error from the ciphertext and hashes it as encaps did. ss is written only in the
// last step, after the decoder and the weight check have passed.
int decaps(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    Cleaned<sk_t> l_sk;
    Cleaned<Bike::syndrome_t> syndrome;
    Cleaned<Bike::split_e_t> e;
    Cleaned<std::array<uint8_t, Bike::kNSize>> packed;
    std::memcpy(l_sk.data(), sk, kSkBytes);
    if (Bike::compute_syndrome(syndrome.data(), ct, l_sk.data()) != 0) return -1;
    if (Bike::decode(e.data(), syndrome.data(), ct, l_sk.data()) != 0) return -1;
    // A zero syndrome shows only that e explains the ciphertext. Encapsulation sets exactly kT1
    // bits, so an e of another total weight is refused.
    if (Bike::r_bits_vector_weight(e.data()) + Bike::r_bits_vector_weight(e.data() + Bike::kRSize) != bike::kT1) {
        return -1;
    }
    merge_e(packed.data(), e.data());
    return get_ss(ss, packed.data());
}

}  // namespace
}  // namespace bike_r1
}  // namespace q8z::pq

extern "C" {

int BIKE1_L1_R1_crypto_kem_keypair(uint8_t *pk, uint8_t *sk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::bike_r1::keypair(pk, sk);
}

// ct is written before the hash runs, so it can hold data even when the result is nonzero.
int BIKE1_L1_R1_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::bike_r1::encaps(ct, ss, pk);
}

// A ciphertext that does not decode gives a nonzero result and no secret, so callers must check
// the result before using ss.
int BIKE1_L1_R1_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    Q8Z_PQ_ENSURE_ENABLED();
    return q8z::pq::bike_r1::decaps(ss, ct, sk);
}

}  // extern "C"
