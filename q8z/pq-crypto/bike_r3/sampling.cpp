// BIKE round 3: the secret halves and error vectors drawn from the AES-CTR PRF, with the portable
// members of sampling_ctx.
#include "pq-crypto/bike_r3/bike_r3_core.h"

namespace q8z::pq::bike_r3 {

// Turns PRF output into sparse bit polynomials: distinct positions are drawn first, then written
// into padded arrays. sampling_ctx_init picks the pair of functions for the duplicate test and the
// bit setting, generate_indices_mod_z fills a list through that context, and the secret and error
// routines hand the list to set_bits. Draws share one PRF state, so their order decides the
// result.
void secure_set_bits_port(pad_r_t *r, uint32_t first_pos, const uint32_t *wlist, uint32_t w_size) {
    Cleaned<std::array<uint32_t, kMaxWlistSize>> qw_pos;
    Cleaned<std::array<uint64_t, kMaxWlistSize>> bit_mask;
    const uint32_t n = w_size < kMaxWlistSize ? w_size : kMaxWlistSize;  // set_bits<> checks at compile time
    for (uint32_t j = 0; j < n; ++j) {
        const auto w = static_cast<int32_t>(wlist[j] - first_pos);
        // Position 130 with first_pos 0 gives word 2, bit 2; position 5 with first_pos 10 gives
        // -5, which shifts to -1 and is stored as 0xFFFFFFFF.
        qw_pos[j] = static_cast<uint32_t>(w >> 6);  // below first: negative, matches no word
        bit_mask[j] = uint64_t{1} << (static_cast<uint32_t>(w) & 63);
    }
    for (uint32_t k = 0; k < kPadQw; ++k) {
        uint64_t acc = 0;
        for (uint32_t j = 0; j < n; ++j) {
            // A match of 1 becomes an all-ones mask and 0 an empty one, so every word scans the
            // whole list without branching on a position.
            acc |= bit_mask[j] & (0 - static_cast<uint64_t>(bike::secure_cmp32(qw_pos[j], k)));
        }
        r->qw[k] = acc;
    }
}

int is_new_port(const uint32_t *wlist, uint32_t ctr) { return static_cast<int>(Core::is_new(wlist, ctr)); }

void sampling_ctx_init(sampling_ctx *ctx, member_choice choice) {
    if (choice.avx512) {
        ctx->secure_set_bits = secure_set_bits_avx512;
        ctx->is_new = is_new_avx512;
    } else if (choice.avx2) {
        ctx->secure_set_bits = secure_set_bits_avx2;
        ctx->is_new = is_new_avx2;
    } else {
        ctx->secure_set_bits = secure_set_bits_port;
        ctx->is_new = is_new_port;
    }
}

int get_rand_mod_len(uint32_t *out, uint32_t len, aes_ctr_prf_state *prf) { return Core::get_rand_mod_len(out, len, prf); }

int generate_indices_mod_z(uint32_t *list, uint32_t n, uint32_t z, aes_ctr_prf_state *prf, const sampling_ctx *ctx) {
    uint32_t ctr = 0;
    do {
        if (get_rand_mod_len(&list[ctr], z, prf) != 0) return -1;
        // A repeated index leaves ctr alone and the next draw overwrites its slot, so z must offer
        // at least n distinct values for the loop to end.
        ctr += static_cast<uint32_t>(ctx->is_new(list, ctr));
    } while (ctr < n);
    return 0;
}

int generate_sparse_rep(pad_r_t *p, uint32_t *list, aes_ctr_prf_state *prf) {
    sampling_ctx ctx;
    sampling_ctx_init(&ctx);
    Cleaned<std::array<uint32_t, kSecretListEntries>> tmp;
    if (generate_indices_mod_z(tmp.data(), kD, kR, prf, &ctx) != 0) return -1;
    std::memcpy(list, tmp.data(), sizeof(uint32_t) * kD);
    set_bits<kD>(ctx, p, 0, list);
    return 0;
}

int generate_error_vector(pad_e_t *e, const uint8_t seed[kSeedBytes]) {
    aes_ctr_prf_state prf;  // cleaned up on every exit
    if (init_aes_ctr_prf_state(&prf, kMaxAesInvocations, seed) != 0) return -1;
    sampling_ctx ctx;
    sampling_ctx_init(&ctx);
    Cleaned<std::array<uint32_t, kErrorListEntries>> list;
    if (generate_indices_mod_z(list.data(), kT, kN, &prf, &ctx) != 0) return -1;
    set_bits<kT>(ctx, &e->val[0], 0, list.data());
    // Index kR + 5 becomes bit 5 of this half, while an index below kR goes negative and sets
    // nothing.
    set_bits<kT>(ctx, &e->val[1], kR, list.data());
    for (pad_r_t &half : e->val) {
        // Half 0 was filled with no upper limit at kR, so indices meant for half 1 can land in its
        // spare bits; the mask and memset remove them.
        half.bytes()[kRBytes - 1] &= kLastByteMask;
        std::memset(half.bytes() + kRBytes, 0, kPadBytes - kRBytes);
    }
    return 0;
}

int sample_uniform_r_bits_with_fixed_prf_context(pad_r_t *r, aes_ctr_prf_state *prf, bool odd) {
    return Core::sample_uniform_r_bits_with_fixed_prf_context(r->bytes(), prf, odd);
}

int sample_uniform_r_bits(pad_r_t *r, const uint8_t seed[kSeedBytes], bool odd) {
    return Core::sample_uniform_r_bits(r->bytes(), seed, odd);
}

}  // namespace q8z::pq::bike_r3
