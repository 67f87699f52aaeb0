// BIKE-1 Level 1 round 2: key generation, encapsulation, decapsulation with implicit rejection.
#include "pq-crypto/bike_r2/bike1_l1_r2.h"

#include <cstring>

#include "pq-crypto/bike_common/bike1_core_impl.h"
#include "pq-crypto/pq_common.h"
#include "pq-crypto/q8z_pq_random.h"
#include "q8z/kem.h"

namespace q8z::pq {

// The header declares this instantiation extern, so the template's members for these parameters
// are emitted here, once for the program.
template struct bike::Bike1<bike_r2::Params>;

namespace bike_r2 {

using bike::Cleaned;
using bike::dbl_padded_r_t;
using bike::padded_r_t;

namespace {

using seeds_t = std::array<uint8_t, kSeeds * bike::kSeedBytes>;
using sk_t = std::array<uint8_t, kSkBytes>;
using ss_t = std::array<uint8_t, bike::kSsBytes>;
// With r = 11779 a half takes 1473 bytes (11779 / 8 rounded up), so the public key and the
// ciphertext are two adjacent halves, 2 * 1473 = 2946.
static_assert(kSkBytes == 6460 && Bike::kPkBytes == 2946 && Bike::kCtBytes == 2946);

int get_seeds(uint8_t *seeds) { return q8z_get_random_bytes(seeds, kSeeds * bike::kSeedBytes) == 0 ? 0 : -1; }

// The first 32 bytes of a hash (the seed of the PRF, or the shared secret).
void translate_hash_to_seed(uint8_t *seed, const uint8_t *hash) { std::memcpy(seed, hash, bike::kSeedBytes); }
void translate_hash_to_ss(uint8_t *ss, const uint8_t *hash) { std::memcpy(ss, hash, bike::kSsBytes); }

}  // namespace

int function_h(uint8_t *e_out, const uint8_t *x0, const uint8_t *x1) {
    Cleaned<std::array<uint8_t, 2 * Bike::kRSize>> in;
    Cleaned<std::array<uint8_t, bike::kShaBytes>> hash;
    Cleaned<std::array<uint8_t, bike::kSeedBytes>> seed;
    Cleaned<std::array<uint32_t, bike::kT1>> wlist;
    Cleaned<dbl_padded_r_t> e;
    aes_ctr_prf_state prf;
    std::memcpy(in.data(), x0, Bike::kRSize);
    std::memcpy(in.data() + Bike::kRSize, x1, Bike::kRSize);
    // The digest depends only on x0 and x1, so decapsulation can draw the same error vector again
    // from recovered products. Swapping the halves would give another vector.
    if (Bike::sha384(hash.data(), in.data(), in.size()) != 0) return -1;
    translate_hash_to_seed(seed.data(), hash.data());
    if (init_aes_ctr_prf_state(&prf, kMaxAesInvocations, seed.data()) != 0) return -1;
    if (BIKE1_L1_R2_generate_sparse_rep<bike::kT1, Bike::kN, 2 * bike::kPaddedBytes>(e.data(), wlist.data(), &prf) !=
        0) {
        return -1;
    }
    // The draw is one run of bits, and 11779 = 8 * 1472 + 3, so the second half starts inside a
    // byte and cannot simply be copied out. e_out is first written here, so an earlier failure
    // leaves it untouched.
    BIKE1_L1_R2_split_e(e_out, reinterpret_cast<const uint8_t *>(e.data()));
    return 0;
}

// Hashing ct along with the two halves ties the secret to the exact ciphertext. Decapsulation also
// calls this with the sigma values in place of the products.
int get_ss(uint8_t *ss, const uint8_t *x0, const uint8_t *x1, const uint8_t *ct) {
    Cleaned<std::array<uint8_t, 2 * Bike::kRSize + Bike::kCtBytes>> in;
    Cleaned<std::array<uint8_t, bike::kShaBytes>> hash;
    std::memcpy(in.data(), x0, Bike::kRSize);
    std::memcpy(in.data() + Bike::kRSize, x1, Bike::kRSize);
    std::memcpy(in.data() + 2 * Bike::kRSize, ct, Bike::kCtBytes);
    if (Bike::sha384(hash.data(), in.data(), in.size()) != 0) return -1;
    translate_hash_to_ss(ss, hash.data());
    return 0;
}

namespace {

int keypair(uint8_t *pk, uint8_t *sk) {
    Cleaned<sk_t> l_sk;
    Cleaned<seeds_t> seeds;
    aes_ctr_prf_state h_prf, s_prf;
    Cleaned<padded_r_t> h0, h1;
    if (get_seeds(seeds.data()) != 0) return -1;
    // The first seed drives the secret polynomials and the third the sigma values; the second is
    // kept for calc_pk.
    if (init_aes_ctr_prf_state(&h_prf, kMaxAesInvocations, seeds.data()) != 0 ||
        init_aes_ctr_prf_state(&s_prf, kMaxAesInvocations, seeds.data() + 2 * bike::kSeedBytes) != 0) {
        return -1;
    }
    // Each PRF state continues its stream from call to call, so h0 must be drawn before h1 and
    // sigma0 before sigma1 for the same seeds to give the same key.
    if (Bike::sample_secret_poly(l_sk.data(), 0, h0.data(), &h_prf) != 0 ||
        BIKE1_L1_R2_sample_uniform_r_bits_with_fixed_prf_context(l_sk.data() + Bike::kSkSigma0, &s_prf, false) != 0 ||
        BIKE1_L1_R2_sample_uniform_r_bits_with_fixed_prf_context(l_sk.data() + Bike::kSkSigma1, &s_prf, false) != 0 ||
        Bike::sample_secret_poly(l_sk.data(), 1, h1.data(), &h_prf) != 0) {
        return -1;
    }
    if (Bike::calc_pk(pk, seeds.data() + bike::kSeedBytes, h0.data(), h1.data()) != 0) return -1;
    // The private key is built locally and copied out last, so sk is unchanged if a step fails.
    std::memcpy(sk, l_sk.data(), kSkBytes);
    return 0;
}

// x = (m*f0, m*f1) into mf, e = H(x), ct = x + e.
int encrypt(uint8_t *ct, uint8_t *mf, const uint8_t *pk, const uint8_t *seed) {
    Cleaned<Bike::split_e_t> e;
    if (Bike::encrypt_products(mf, mf + Bike::kRSize, pk, seed) != 0) return -1;
    if (function_h(e.data(), mf, mf + Bike::kRSize) != 0) return -1;
    Bike::gf2x_add(ct, mf, e.data(), Bike::kCtBytes);
    return 0;
}

int encaps(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    Cleaned<seeds_t> seeds;
    Cleaned<Bike::split_e_t> mf;
    if (get_seeds(seeds.data()) != 0) return -1;
    if (encrypt(ct, mf.data(), pk, seeds.data() + bike::kSeedBytes) != 0) return -1;
    // ct must be complete by now because it is hashed. If this fails, ct has been written but ss
    // has not.
    return get_ss(ss, mf.data(), mf.data() + Bike::kRSize, ct);
}

// x = c + e_in, e_out = H(x).
int reencrypt(uint8_t *mf_out, uint8_t *e_out, const uint8_t *e_in, const uint8_t *ct) {
    // Addition is XOR, so adding the right error vector to the ciphertext cancels it and leaves
    // the products.
    Bike::gf2x_add(mf_out, ct, e_in, Bike::kCtBytes);
    return function_h(e_out, mf_out, mf_out + Bike::kRSize);
}

int decaps(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    Cleaned<sk_t> l_sk;
    Cleaned<Bike::syndrome_t> syndrome;
    Cleaned<Bike::split_e_t> e, e2, x;
    Cleaned<ss_t> k1, k2;
    std::memcpy(l_sk.data(), sk, kSkBytes);
    if (Bike::compute_syndrome(syndrome.data(), ct, l_sk.data()) != 0) return -1;
    // A decoding failure does not stop the operation; e is used as the decoder left it.
    uint32_t ok = static_cast<uint32_t>(Bike::decode(e.data(), syndrome.data(), ct, l_sk.data()) + 1);
    // This runs even when decoding failed. A decoder result of 0 made ok 1, and -1 made it 0.
    if (reencrypt(x.data(), e2.data(), e.data(), ct) != 0) return -1;
    const auto weight =
        static_cast<uint32_t>(Bike::r_bits_vector_weight(e.data()) + Bike::r_bits_vector_weight(e.data() + Bike::kRSize));
    // The bitwise operators evaluate both tests whatever the outcome, where && would branch on
    // secret data.
    ok &= bike::secure_cmp32(bike::kT1, weight) & secure_cmp(e.data(), e2.data(), Bike::kSplitEBytes);
    // Both candidates are computed every time. k2 depends only on the stored sigma values and ct,
    // so a rejected ciphertext gives the same secret each time it is presented.
    if (get_ss(k1.data(), x.data(), x.data() + Bike::kRSize, ct) != 0 ||
        get_ss(k2.data(), l_sk.data() + Bike::kSkSigma0, l_sk.data() + Bike::kSkSigma1, ct) != 0) {
        return -1;
    }
    // For ok = 1 the mask is 0xFF and the loop takes k1; for ok = 0 it is 0x00 and the loop takes
    // k2.
    const auto mask = static_cast<uint8_t>(~bike::secure_l32_mask(0, ok));
    for (uint32_t i = 0; i < bike::kSsBytes; ++i) {
        ss[i] = static_cast<uint8_t>((k1[i] & mask) | (k2[i] & static_cast<uint8_t>(~mask)));
    }
    // A rejected ciphertext also ends here with 0, so the return value does not tell the caller
    // about it.
    return 0;
}

}  // namespace
}  // namespace bike_r2
}  // namespace q8z::pq

extern "C" {

int BIKE1_L1_R2_crypto_kem_keypair(uint8_t *pk, uint8_t *sk) {
    Q8Z_PQ_ENSURE_ENABLED();
    // The pointers are checked at this layer because keypair, encaps and decaps use them without a
    // test.
    Q8Z_ENSURE_REF(sk);
    Q8Z_ENSURE_REF(pk);
    return q8z::pq::bike_r2::keypair(pk, sk);
}

int BIKE1_L1_R2_crypto_kem_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    Q8Z_PQ_ENSURE_ENABLED();
    Q8Z_ENSURE_REF(pk);
    Q8Z_ENSURE_REF(ct);
    Q8Z_ENSURE_REF(ss);
    return q8z::pq::bike_r2::encaps(ct, ss, pk);
}

int BIKE1_L1_R2_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    Q8Z_PQ_ENSURE_ENABLED();
    Q8Z_ENSURE_REF(sk);
    Q8Z_ENSURE_REF(ct);
    Q8Z_ENSURE_REF(ss);
    return q8z::pq::bike_r2::decaps(ss, ct, sk);
}

}  // extern "C"
