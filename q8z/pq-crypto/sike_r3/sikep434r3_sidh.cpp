// SIKE p434 round 3 curve, isogeny and SIDH layer: the published generators (Montgomery form),
// the strategies and the SIDH operations.
#include <openssl/crypto.h>

#include "pq-crypto/q8z_pq_random.h"
#include "pq-crypto/sike_r3/sikep434r3.h"

namespace q8z::pq {

// The optimal strategies of the dynamic programme over the step counts, with cost weights 6 per
// multiplication step and 5 per evaluation (ties to the shorter first move for Alice, the longer
// for Bob): at most 7 and 8 points wait on the walk's stack.
const digit_t q8z_sike_p434_r3_A_gen[6][7] = {
    {  // xP.re
        0x05ADF455C5C345BF, 0x91935C5CC767AC2B, 0xAFE4E879951F0257, 0x70E792DC89FA27B1,
        0xF797F526BB48C8CD, 0x2181DB6131AF621F, 0x00000A1C08B1ECC4,
    },
    {  // xP.im
        0x74840EB87CDA7788, 0x2971AA0ECF9F9D0B, 0xCB5732BDF41715D5, 0x8CD8E51F7AACFFAA,
        0xA7F424730D7E419F, 0xD671EB919A179E8C, 0x0000FFA26C5A924A,
    },
    {  // xQ.re
        0xFEC6E64588B7273B, 0xD2A626D74CBBF1C6, 0xF8F58F07A78098C7, 0xE23941F470841B03,
        0x1B63EDA2045538DD, 0x735CFEB0FFD49215, 0x0001C4CB77542876,
    },
    {  // xQ.im
        0xADB0F733C17FFDD6, 0x6AFFBD037DA0A050, 0x680EC43DB144E02F, 0x1E2E5D5FF524E374,
        0xE2DDA115260E2995, 0xA6E4B552E2EDE508, 0x00018ECCDDF4B53E,
    },
    {  // xR.re
        0x01BA4DB518CD6C7D, 0x2CB0251FE3CC0611, 0x259B0C6949A9121B, 0x60E17AC16D2F82AD,
        0x3AA41F1CE175D92D, 0x413FBE6A9B9BC4F3, 0x00022A81D8D55643,
    },
    {  // xR.im
        0xB8ADBC70FC82E54A, 0xEF9CDDB0D5FADDED, 0x5820C734C80096A0, 0x7799994BAA96E0E4,
        0x044961599E379AF8, 0xDB2B94FBF09F27E2, 0x0000B87FC716C0C6,
    },
};
// Rows follow the order of Alice's table, and each row holds seven 64-bit limbs, least significant
// first. The imaginary rows of xP and xQ are zero, so those two coordinates lie in the base field;
// only xR needs both parts.
const digit_t q8z_sike_p434_r3_B_gen[6][7] = {
    {  // xP.re
        0x6E5497556EDD48A3, 0x2A61B501546F1C05, 0xEB919446D049887D, 0x5864A4A69D450C4F,
        0xB883F276A6490D2B, 0x22CC287022D5F5B9, 0x0001BED4772E551F,
    },
    {  // xP.im
        0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000,
        0x0000000000000000, 0x0000000000000000, 0x0000000000000000,
    },
    {  // xQ.re
        0xFAE2A3F93D8B6B8E, 0x494871F51700FE1C, 0xEF1A94228413C27C, 0x498FF4A4AF60BD62,
        0xB00AD2A708267E8A, 0xF4328294E017837F, 0x000034080181D8AE,
    },
    {  // xQ.im
        0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000,
        0x0000000000000000, 0x0000000000000000, 0x0000000000000000,
    },
    {  // xR.re
        0x283B34FAFEFDC8E4, 0x9208F44977C3E647, 0x7DEAE962816F4E9A, 0x68A2BA8AA262EC9D,
        0x8176F112EA43F45B, 0x02106D022634F504, 0x00007E8A50F02E37,
    },
    {  // xR.im
        0xB378B7C1DA22CCB1, 0x6D089C99AD1D9230, 0xEBE15711813E2369, 0x2B35A68239D48A53,
        0x445F6FD138407C93, 0xBEF93B29A3F6B54B, 0x000173FA910377D3,
    },
};
// A walk with 108 leaves has 107 splits, stored in preorder. The first entry, 48, splits the 108
// leaves into 60 and 48: the next 59 entries, starting at 28, describe the part with 60, and the
// last 47, starting at 21, the part with 48. Changing one entry therefore shifts the meaning of
// those after it.
const uint32_t q8z_sike_p434_r3_strat_Alice[107] = {
    48, 28, 16, 8, 4, 2, 1, 1, 2, 1, 1, 4, 2, 1, 1, 2, 1, 1, 8, 4,
    2, 1, 1, 2, 1, 1, 4, 2, 1, 1, 2, 1, 1, 12, 8, 4, 2, 1, 1, 2,
    1, 1, 4, 2, 1, 1, 2, 1, 1, 5, 3, 2, 1, 1, 1, 1, 2, 1, 1, 1,
    21, 12, 7, 4, 2, 1, 1, 2, 1, 1, 3, 2, 1, 1, 1, 1, 5, 3, 2, 1,
    1, 1, 1, 2, 1, 1, 1, 9, 5, 3, 2, 1, 1, 1, 1, 2, 1, 1, 1, 4,
    2, 1, 1, 1, 2, 1, 1,
};
// The same preorder layout for 137 leaves and 136 splits. The first entry, 66, leaves 71,
// described by the next 70 entries from the first 33 on; the remaining 65 entries, from the second
// 33 on, describe the part with 66.
const uint32_t q8z_sike_p434_r3_strat_Bob[136] = {
    66, 33, 17, 9, 5, 3, 2, 1, 1, 1, 1, 2, 1, 1, 1, 4, 2, 1, 1, 1,
    2, 1, 1, 8, 4, 2, 1, 1, 1, 2, 1, 1, 4, 2, 1, 1, 2, 1, 1, 16,
    8, 4, 2, 1, 1, 1, 2, 1, 1, 4, 2, 1, 1, 2, 1, 1, 8, 4, 2, 1,
    1, 2, 1, 1, 4, 2, 1, 1, 2, 1, 1, 33, 16, 8, 4, 2, 1, 1, 1, 2,
    1, 1, 4, 2, 1, 1, 2, 1, 1, 8, 4, 2, 1, 1, 2, 1, 1, 4, 2, 1,
    1, 2, 1, 1, 16, 8, 4, 2, 1, 1, 1, 2, 1, 1, 4, 2, 1, 1, 2, 1,
    1, 8, 4, 2, 1, 1, 2, 1, 1, 4, 2, 1, 1, 2, 1, 1,
};

namespace sike_p434_r3 {

// Plain copies are enough because the tables are already in Montgomery form. The parameter type
// does not carry the row count, so gen must point to six rows in the order P, Q, R, with the real
// part before the imaginary one.
void Params::init_basis(const digit_t (*gen)[7], F::f2elm_t XP, F::f2elm_t XQ, F::f2elm_t XR) {
    F::fpcopy(gen[0], XP[0]);
    F::fpcopy(gen[1], XP[1]);
    F::fpcopy(gen[2], XQ[0]);
    F::fpcopy(gen[3], XQ[1]);
    F::fpcopy(gen[4], XR[0]);
    F::fpcopy(gen[5], XR[1]);
}

// Sets up the starting curve with A = 6 and C = 1 in the projective form each side's walk uses.
// Alice gets (A + 2C, 4C) = (8, 4), while Bob gets (A - 2C, A + 2C) = (4, 8). The same two
// constants thus serve both sides, only in swapped places.
template <unsigned side>
void Params::start_constants(F::f2elm_t c0, F::f2elm_t c1, F::f2elm_t A) {
    F::f2elm_t four, eight;
    Sidh::fp2small(four, 4);
    F::fp2add(four, four, eight);
    if constexpr (side == sike::ALICE) {
        F::fp2copy(eight, c0);
        F::fp2copy(four, c1);
    } else {
        F::fp2copy(four, c0);
        F::fp2copy(eight, c1);
    }
    Sidh::fp2small(A, 6);
}
// The template body lives in this source file, so other translation units can link only against
// the two sides instantiated here.
template void Params::start_constants<sike::ALICE>(F::f2elm_t, F::f2elm_t, F::f2elm_t);
template void Params::start_constants<sike::BOB>(F::f2elm_t, F::f2elm_t, F::f2elm_t);

// Uses the multi-precision addition instead of F::fp2add, so a caller has to cope with the range
// that q8z_sike_p434_r3_mp_addfast leaves.
void Params::fp2add_lazy(const F::f2elm_t a, const F::f2elm_t b, F::f2elm_t c) { q8z_sike_p434_r3_mp2_add(a, b, c); }
void Params::fp2sub_lazy(const F::f2elm_t a, const F::f2elm_t b, F::f2elm_t c) {
    q8z_sike_p434_r3_mp2_sub_p2(a, b, c);
}

// Recovers the curve coefficient from Alice's form. With A24plus = A + 2C and C24 = 4C, the steps
// give 2 * (2 * A24plus - C24) = 4A, which is paired with 4C, so the ratio A/C is unchanged. For
// the starting curve (8, 4) this is 16 - 4 = 12, doubled to 24, and 24/4 = 6. The output A must
// not share storage with C24, which is still read after A is first written.
void Params::alice_final(const F::f2elm_t A24plus, const F::f2elm_t C24, F::f2elm_t A, F::f2elm_t C) {
    F::fp2add(A24plus, A24plus, A);
    F::fp2sub(A, C24, A);
    F::fp2add(A, A, A);
    F::fp2copy(C24, C);
}

}  // namespace sike_p434_r3

using sike_p434_r3::Sidh;

void q8z_sike_p434_r3_decode_to_digits(const uint8_t *x, digit_t *dec, size_t nbytes, size_t ndigits) {
    Sidh::decode_to_digits(x, dec, nbytes, ndigits);
}
void q8z_sike_p434_r3_fp2_encode(const digit_t x[2][7], uint8_t *enc) { Sidh::fp2_encode(x, enc); }
void q8z_sike_p434_r3_fp2_decode(const uint8_t *enc, digit_t x[2][7]) { Sidh::fp2_decode(enc, x); }

// Addition in the quadratic extension works on each component, so the real and imaginary halves
// are independent and no carry passes between them.
void q8z_sike_p434_r3_mp2_add(const digit_t a[2][7], const digit_t b[2][7], digit_t c[2][7]) {
    q8z_sike_p434_r3_mp_addfast(a[0], b[0], c[0]);
    q8z_sike_p434_r3_mp_addfast(a[1], b[1], c[1]);
}
void q8z_sike_p434_r3_mp2_sub_p2(const digit_t a[2][7], const digit_t b[2][7], digit_t c[2][7]) {
    q8z_sike_p434_r3_mp_sub434_p2(a[0], b[0], c[0]);
    q8z_sike_p434_r3_mp_sub434_p2(a[1], b[1], c[1]);
}

// The side is a template argument, so the choice between Alice's and Bob's walk is made at compile
// time. The status of the template is passed through, and callers have to check it.
int q8z_sike_p434_r3_EphemeralKeyGeneration_A(const uint8_t *private_key_a, uint8_t *public_key_a) {
    return Sidh::EphemeralKeyGeneration<sike::ALICE>(private_key_a, public_key_a);
}
int q8z_sike_p434_r3_EphemeralKeyGeneration_B(const uint8_t *private_key_b, uint8_t *public_key_b) {
    return Sidh::EphemeralKeyGeneration<sike::BOB>(private_key_b, public_key_b);
}
int q8z_sike_p434_r3_EphemeralSecretAgreement_A(const uint8_t *private_key_a, const uint8_t *public_key_b,
                                                uint8_t *shared_secret_a) {
    return Sidh::EphemeralSecretAgreement<sike::ALICE>(private_key_a, public_key_b, shared_secret_a);
}
int q8z_sike_p434_r3_EphemeralSecretAgreement_B(const uint8_t *private_key_b, const uint8_t *public_key_a,
                                                uint8_t *shared_secret_b) {
    return Sidh::EphemeralSecretAgreement<sike::BOB>(private_key_b, public_key_a, shared_secret_b);
}

// Samples Bob's scalar by masking rather than by reduction or rejection. 28 bytes hold 224 bits,
// and the mask leaves 217, so results lie in 0 to 2^217 - 1, which is below 3^137. On a random
// source failure it returns -1 before masking, and the buffer must not be used as a key.
int q8z_sike_p434_r3_random_mod_order_B(uint8_t *random_digits) {
    if (q8z_get_random_bytes(random_digits, 28) != 0) return -1;
    // Byte 27 is the most significant one and starts at bit 216, so keeping its lowest bit caps
    // the scalar at 217 bits.
    random_digits[27] &= 0x01;
    return 0;
}

}  // namespace q8z::pq
