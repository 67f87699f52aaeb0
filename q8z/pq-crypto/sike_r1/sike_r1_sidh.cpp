// SIKE p503 round 1 field constants, published generators (Montgomery form), strategies and the
// SIDH operations.
#include "pq-crypto/q8z_pq_random.h"
#include "pq-crypto/sike_r1/sike_r1.h"

namespace q8z::pq {

// Supplies the p503 numbers and curve set-up that the generic SIDH code is built on, and exposes
// that code under plain function names. Key generation and agreement pick a side by template
// argument; the generators enter through init_basis, the starting curve through start_constants,
// and Alice's last curve leaves through alice_final. The tables are constant and the functions
// share no mutable state. Digits are stored least significant first, and field values are in
// Montgomery form with R = 2^512.
const digit_t p503[8] = {
    0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xABFFFFFFFFFFFFFF,
    0x13085BDA2211E7A0, 0x1B9BF6C87B7E7DAF, 0x6045C6BDDA77A4D0, 0x004066F541811E1E,
};
const digit_t p503x2[8] = {
    0xFFFFFFFFFFFFFFFE, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x57FFFFFFFFFFFFFF,
    0x2610B7B44423CF41, 0x3737ED90F6FCFB5E, 0xC08B8D7BB4EF49A0, 0x0080CDEA83023C3C,
};
// p + 1 is divisible by 2^250, so its three low digits are zero and p is -1 modulo 2^64. A
// Montgomery quotient digit is therefore the running low digit itself, and products with the zero
// digits can be skipped.
const digit_t p503p1[8] = {
    0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0xAC00000000000000,
    0x13085BDA2211E7A0, 0x1B9BF6C87B7E7DAF, 0x6045C6BDDA77A4D0, 0x004066F541811E1E,
};
// R^2 mod p: a Montgomery product with it takes a plain value x to x * R.
const digit_t Montgomery_R2_r1[8] = {
    0x5289A0CF641D011F, 0x9B88257189FED2B9, 0xA3B365D58DC8F17A, 0x5BC57AB6EFF168EC,
    0x9E51998BD84D4423, 0xBF8999CBAC3B5695, 0x46E9127BCE14CDB6, 0x003F6CFCE8B81771,
};
// R mod p, the Montgomery form of 1. It equals 2^512 - 1017 p, which is why the lowest digit is
// 0x3F9 = 1017.
const digit_t Montgomery_one_r1[8] = {
    0x00000000000003F9, 0x0000000000000000, 0x0000000000000000, 0xB400000000000000,
    0x63CB1A6EA6DED2B4, 0x51689D8D667EB37D, 0x8ACD77C71AB24142, 0x0026FBAEC60F5953,
};
// (p - 3) / 4, for inversion by Fermat: 4 * (p - 3) / 4 + 1 = p - 2, so two squarings and one
// multiplication by a after this power give a^(p - 2), the inverse of a.
const digit_t inv_exp_r1[8] = {
    0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x2AFFFFFFFFFFFFFF,
    0xC4C216F6888479E8, 0x06E6FDB21EDF9F6B, 0x981171AF769DE934, 0x001019BD50604787,
};

// The optimal strategies of the dynamic programme over the step counts, with cost weights 7 per
// multiplication step and 6 per evaluation for Alice, 6 and 5 for Bob: at most 7 and 8 points
// wait on the walk's stack.
const digit_t A_gen_r1[5][8] = {
    {  // xP.re
        0xE7EF4AA786D855AF, 0xED5758F03EB34D3B, 0x09AE172535A86AA9, 0x237B9CC07D622723,
        0xE3A284CBA4E7932D, 0x27481D9176C5E63F, 0x6A323FF55C6E71BF, 0x002ECC31A6FB8773,
    },
    {  // xP.im
        0x64D02E4E90A620B8, 0xDAB8128537D4B9F1, 0x4BADF77B8A228F98, 0x0F5DBDF9D1FB7D1B,
        0xBEC4DB288E1A0DCC, 0xE76A8665E80675DB, 0x6D6F252E12929463, 0x003188BD1463FACC,
    },
    {  // xQ.re
        0xB79D41025DE85D56, 0x0B867DA9DF169686, 0x740E5368021C827D, 0x20615D72157BF25C,
        0xFF1590013C9B9F5B, 0xC884DCADE8C16CEA, 0xEBD05E53BF724E01, 0x0032FEF8FDA5748C,
    },
    {  // xR.re
        0x12E2E849AA0A8006, 0x41CF47008635A1E8, 0x9CD720A70798AED7, 0x42A820B42FCF04CF,
        0x7BF9BAD32AAE88B1, 0xF619127A54090BBE, 0x1CB10D8F56408EAA, 0x001D6B54C3C0EDEB,
    },
    {  // xR.im
        0x34DB54931CBAAC36, 0x420A18CB8DD5F0C4, 0x32008C1A48C0F44D, 0x3B3BA772B1CFD44D,
        0xA74B058FDAF13515, 0x095FC9CA7EEC17B4, 0x448E829D28F120F8, 0x00261EC3ED16A489,
    },
};
const digit_t B_gen_r1[5][8] = {
    {  // xP.re
        0x7EDE37F4FA0BC727, 0xF7F8EC5C8598941C, 0xD15519B516B5F5C8, 0xF6D5AC9B87A36282,
        0x7B19F105B30E952E, 0x13BD8B2025B4EBEE, 0x7B96D27F4EC579A2, 0x00140850CAB7E5DE,
    },
    {  // xP.im
        0x7764909DAE7B7B2D, 0x578ABB16284911AB, 0x76E2BFD146A6BF4D, 0x4824044B23AA02F0,
        0x1105048912A321F3, 0xB8A2E482CF0F10C1, 0x42FF7D0BE2152085, 0x0018E599C5223352,
    },
    {  // xQ.re
        0x4256C520FB388820, 0x744FD7C3BAAF0A13, 0x4B6A2DDDB12CBCB8, 0xE46826E27F427DF8,
        0xFE4A663CD505A61B, 0xD6B3A1BAF025C695, 0x7C3BB62B8FCC00BD, 0x003AFDDE4A35746C,
    },
    {  // xR.re
        0x75601CD1E6C0DFCB, 0x1A9007239B58F93E, 0xC1F1BE80C62107AC, 0x7F513B898F29FF08,
        0xEA0BEDFF43E1F7B2, 0x2C6D94018CBAE6D0, 0x3A430D31BCD84672, 0x000D26892ECCFE83,
    },
    {  // xR.im
        0x1119D62AEA3007A1, 0xE3702AA4E04BAE1B, 0x9AB96F7D59F990E7, 0xF58440E8B43319C0,
        0xAF8134BEE1489775, 0xE7F7774E905192AA, 0xF54AE09308E98039, 0x001EF7A041A86112,
    },
};
// A splitting tree in preorder for 125 steps, hence 124 entries. The first entry, 61, splits 125
// into 64 and 61: the next 63 entries (from 32) serve the 64 part, the last 60 (from 29) the 61
// part. Changing one entry alone breaks this layout.
const uint32_t strat_Alice_r1[124] = {
    61, 32, 16, 8, 4, 2, 1, 1, 2, 1, 1, 4, 2, 1, 1, 2, 1, 1, 8, 4,
    2, 1, 1, 2, 1, 1, 4, 2, 1, 1, 2, 1, 1, 16, 8, 4, 2, 1, 1, 2,
    1, 1, 4, 2, 1, 1, 2, 1, 1, 8, 4, 2, 1, 1, 2, 1, 1, 4, 2, 1,
    1, 2, 1, 1, 29, 16, 8, 4, 2, 1, 1, 2, 1, 1, 4, 2, 1, 1, 2, 1,
    1, 8, 4, 2, 1, 1, 2, 1, 1, 4, 2, 1, 1, 2, 1, 1, 13, 8, 4, 2,
    1, 1, 2, 1, 1, 4, 2, 1, 1, 2, 1, 1, 5, 4, 2, 1, 1, 2, 1, 1,
    2, 1, 1, 1,
};
// Same layout for 159 steps: 71 splits them into 88, served by the 87 entries from 38, and 71,
// served by the 70 entries from 33.
const uint32_t strat_Bob_r1[158] = {
    71, 38, 21, 13, 8, 4, 2, 1, 1, 2, 1, 1, 4, 2, 1, 1, 2, 1, 1, 5,
    4, 2, 1, 1, 2, 1, 1, 2, 1, 1, 1, 9, 5, 3, 2, 1, 1, 1, 1, 2,
    1, 1, 1, 4, 2, 1, 1, 1, 2, 1, 1, 17, 9, 5, 3, 2, 1, 1, 1, 1,
    2, 1, 1, 1, 4, 2, 1, 1, 1, 2, 1, 1, 8, 4, 2, 1, 1, 1, 2, 1,
    1, 4, 2, 1, 1, 2, 1, 1, 33, 17, 9, 5, 3, 2, 1, 1, 1, 1, 2, 1,
    1, 1, 4, 2, 1, 1, 1, 2, 1, 1, 8, 4, 2, 1, 1, 1, 2, 1, 1, 4,
    2, 1, 1, 2, 1, 1, 16, 8, 4, 2, 1, 1, 1, 2, 1, 1, 4, 2, 1, 1,
    2, 1, 1, 8, 4, 2, 1, 1, 2, 1, 1, 4, 2, 1, 1, 2, 1, 1,
};

namespace sike_p503_r1 {

void Params::init_basis(const digit_t (*gen)[8], F::f2elm_t XP, F::f2elm_t XQ, F::f2elm_t XR) {
    F::fpcopy(gen[0], XP[0]);
    F::fpcopy(gen[1], XP[1]);
    F::fpcopy(gen[2], XQ[0]);
    // The generator tables have five rows, not six: xQ has no imaginary part, so it must be
    // cleared here or XQ would keep stale digits.
    F::fpzero(XQ[1]);
    F::fpcopy(gen[3], XR[0]);
    F::fpcopy(gen[4], XR[1]);
}

// Both sides start on the curve with A = 0, C = 1. Alice's pair (A + 2C : 4C) = (2 : 4) is stored
// scaled down as (1, 2), since only the ratio counts; Bob's pair (A - 2C, A + 2C) is (-2, 2), with
// -2 formed as 0 - 2 in the field.
template <unsigned side>
void Params::start_constants(F::f2elm_t c0, F::f2elm_t c1, F::f2elm_t A) {
    F::f2elm_t two;
    Sidh::fp2small(two, 2);
    if constexpr (side == sike::ALICE) {
        Sidh::fp2one(c0);
        F::fp2copy(two, c1);
    } else {
        F::fp2zero(c0);
        F::fp2sub(c0, two, c0);
        F::fp2copy(two, c1);
    }
    F::fp2zero(A);
}
// The template body is visible only in this source file, so both sides are instantiated here for
// other files to link against.
template void Params::start_constants<sike::ALICE>(F::f2elm_t, F::f2elm_t, F::f2elm_t);
template void Params::start_constants<sike::BOB>(F::f2elm_t, F::f2elm_t, F::f2elm_t);

// Undoes A24plus = A + 2C, C24 = 4C: half is 2C, so A24plus - half gives A and half of half gives
// C. For example (8, 4) gives half = 2, A = 6, C = 1. The halvings are modulo p, so odd values are
// fine.
void Params::alice_final(const F::f2elm_t A24plus, const F::f2elm_t C24, F::f2elm_t A, F::f2elm_t C) {
    F::f2elm_t half;
    F::fp2div2(C24, half);
    F::fp2sub(A24plus, half, A);
    F::fp2div2(half, C);
}

}  // namespace sike_p503_r1

using sike_p503_r1::Sidh;

void fp2_encode_r1(const digit_t x[2][8], uint8_t *enc) { Sidh::fp2_encode(x, enc); }
void fp2_decode_r1(const uint8_t *enc, digit_t x[2][8]) { Sidh::fp2_decode(enc, x); }

int EphemeralKeyGeneration_A_r1(const uint8_t *private_key_a, uint8_t *public_key_a) {
    return Sidh::EphemeralKeyGeneration<sike::ALICE>(private_key_a, public_key_a);
}
int EphemeralKeyGeneration_B_r1(const uint8_t *private_key_b, uint8_t *public_key_b) {
    return Sidh::EphemeralKeyGeneration<sike::BOB>(private_key_b, public_key_b);
}
int EphemeralSecretAgreement_A_r1(const uint8_t *private_key_a, const uint8_t *public_key_b, uint8_t *shared_secret_a) {
    return Sidh::EphemeralSecretAgreement<sike::ALICE>(private_key_a, public_key_b, shared_secret_a);
}
int EphemeralSecretAgreement_B_r1(const uint8_t *private_key_b, const uint8_t *public_key_a, uint8_t *shared_secret_b) {
    return Sidh::EphemeralSecretAgreement<sike::BOB>(private_key_b, public_key_a, shared_secret_b);
}

// The mask leaves 31 * 8 + 4 = 252 bits, and 2^252 is just below 3^159, so each result is already
// under Bob's order and no retry is needed. On failure it returns -1 before masking, and the
// buffer must not be used as a scalar.
int random_mod_order_B_r1(uint8_t *random_digits) {
    if (q8z_get_random_bytes(random_digits, 32) != 0) return -1;
    random_digits[31] &= 0x0F;
    return 0;
}

}  // namespace q8z::pq
