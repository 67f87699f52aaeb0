// Constant-time helpers, checked arithmetic and the unit-test flag.
#include "utils/q8z_safety.h"

#include "internal/macros.h"

namespace {
// Gathers small helpers that the other modules lean on: comparisons and copies whose timing does
// not depend on secret bytes, 32-bit arithmetic that reports overflow instead of wrapping, and a
// process-wide test flag. The arithmetic helpers write *out only on success. In the constant-time
// ones lengths are public and may be branched on, while byte values are only combined with bit
// operations.
bool g_in_unit_test = false;
}

extern "C" {

bool q8z_in_unit_test(void) { return g_in_unit_test; }

// The flag makes q8z_mem_init_impl choose the plain allocator and unlocks
// q8z_set_private_drbg_for_test.
int q8z_in_unit_test_set(bool newval) {
    g_in_unit_test = newval;
    return 0;
}

bool q8z_constant_time_equals(const uint8_t *a, const uint8_t *b, uint32_t len) {
    if (len == 0) {
        return true;
    }
    if (a == nullptr || b == nullptr) {
        return false;
    }
    // Differences are collected with OR and tested once after the loop, so the time taken does not
    // reveal where the first mismatch is.
    uint8_t acc = 0;
    for (uint32_t i = 0; i < len; ++i) {
        acc |= static_cast<uint8_t>(a[i] ^ b[i]);
    }
    return acc == 0;
}

int q8z_constant_time_copy_or_dont(uint8_t *dst, const uint8_t *src, uint32_t len, uint8_t dont) {
    // 0xFF when dont is 0, 0x00 for 1..255, without a branch on dont.
    const uint8_t mask = static_cast<uint8_t>((static_cast<int32_t>(dont) - 1) >> 8);
    // With mask 0xFF the two XORs cancel old and leave src[i]; with 0x00 old is written back. Both
    // cases touch the same bytes.
    for (uint32_t i = 0; i < len; ++i) {
        const uint8_t old = dst[i];
        dst[i] = static_cast<uint8_t>(old ^ ((old ^ src[i]) & mask));
    }
    return 0;
}

int q8z_constant_time_pkcs1_unpad_or_dont(uint8_t *dst, const uint8_t *src, uint32_t srclen, uint32_t expectlen) {
    // The lengths are public; only the block's contents must not steer the path taken.
    if (static_cast<uint64_t>(srclen) < static_cast<uint64_t>(expectlen) + 3) {
        return 0;
    }
    // The separator's place follows from the expected length: for a 256-byte block and a 48-byte
    // message it is index 207, with padding at 2 to 206 and the message from 208.
    const uint32_t sep = srclen - expectlen - 1;
    // Stays 0 only if the block starts 00 02 and has a zero separator. A bad block still returns 0
    // and leaves dst unchanged, so the caller must fill dst beforehand with what should be used in
    // that case.
    uint8_t dont = static_cast<uint8_t>(src[0] | (src[1] ^ 0x02) | src[sep]);
    for (uint32_t i = 2; i < sep; ++i) {
        // A zero padding byte gives -1 >> 8, which sets every bit of dont; values 1 to 255 give 0.
        dont |= static_cast<uint8_t>((static_cast<int32_t>(src[i]) - 1) >> 8);
    }
    return q8z_constant_time_copy_or_dont(dst, src + sep + 1, expectlen, dont);
}

int q8z_align_to(uint32_t initial, uint32_t alignment, uint32_t *out) {
    Q8Z_ENSURE_REF(out);
    Q8Z_ENSURE(alignment != 0, Q8Z_ERR_SAFETY);
    if (initial == 0) {
        *out = 0;
        return 0;
    }
    const uint64_t i = initial;
    const uint64_t a = alignment;
    // Computed in 64 bits so the addition cannot wrap: 4097 aligned to 4096 is (8192 / 4096) *
    // 4096 = 8192. The alignment need not be a power of two.
    const uint64_t result = ((i + a - 1) / a) * a;
    Q8Z_ENSURE(result <= UINT32_MAX, Q8Z_ERR_INTEGER_OVERFLOW);
    *out = static_cast<uint32_t>(result);
    return 0;
}

int q8z_mul_overflow(uint32_t a, uint32_t b, uint32_t *out) {
    Q8Z_ENSURE_REF(out);
    // The widened product is exact: 65536 * 65536 gives 4294967296, one more than fits, and is
    // refused.
    const uint64_t result = static_cast<uint64_t>(a) * b;
    Q8Z_ENSURE(result <= UINT32_MAX, Q8Z_ERR_INTEGER_OVERFLOW);
    *out = static_cast<uint32_t>(result);
    return 0;
}

int q8z_add_overflow(uint32_t a, uint32_t b, uint32_t *out) {
    Q8Z_ENSURE_REF(out);
    const uint64_t result = static_cast<uint64_t>(a) + b;
    Q8Z_ENSURE(result <= UINT32_MAX, Q8Z_ERR_INTEGER_OVERFLOW);
    *out = static_cast<uint32_t>(result);
    return 0;
}

int q8z_sub_overflow(uint32_t a, uint32_t b, uint32_t *out) {
    Q8Z_ENSURE_REF(out);
    Q8Z_ENSURE(a >= b, Q8Z_ERR_INTEGER_OVERFLOW);
    *out = a - b;
    return 0;
}

}  // extern "C"
