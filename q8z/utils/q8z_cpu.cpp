// CPUID, XGETBV and RDRAND, the only inline assembly of q8z, behind the replaceable seam of
// q8z_cpu.h.
#include "utils/q8z_cpu.h"

#include "internal/macros.h"
#include "utils/q8z_safety.h"

namespace {

// Runs three processor instructions through function pointers that start at the hardware versions
// and can be swapped in unit-test mode. q8z_get_cpuid_count goes through the same pointer, so it
// sees a swapped CPUID too. Off x86-64 the hardware versions return false. The pointers are plain
// process-wide variables, so a swap must not run beside calls in other threads.
bool hardware_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
#if defined(__x86_64__)
    uint32_t a = 0, b = 0, c = 0, d = 0;
    // Some leaves also select by ECX, so the sub-leaf is loaded there along with the leaf in EAX.
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
    return true;
#else
    (void)leaf;
    (void)subleaf;
    (void)regs;
    return false;
#endif
}

bool hardware_rdrand(uint64_t *out) {
#if defined(__x86_64__)
    uint64_t value = 0;
    unsigned char carry = 0;
    // RDRAND clears the carry flag when it has no random word to give. The flag is captured in the
    // same assembly block, before other instructions can change it. This is a single attempt;
    // retrying is up to the caller.
    __asm__ volatile("rdrand %0\n\tsetc %1" : "=r"(value), "=qm"(carry) : : "cc");
    *out = value;
    return carry != 0;
#else
    *out = 0;
    return false;
#endif
}

// Faults unless the operating system has enabled XSAVE (CPUID.1:ECX.OSXSAVE): the caller checks.
bool hardware_xgetbv(uint32_t index, uint64_t *out) {
#if defined(__x86_64__)
    uint32_t low = 0, high = 0;
    // The 64-bit result comes split over EDX and EAX: EDX 1 and EAX 2 give 0x100000002.
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
    *out = (static_cast<uint64_t>(high) << 32) | low;
    return true;
#else
    (void)index;
    (void)out;
    return false;
#endif
}

// Never null, because the setters turn null into the hardware version; the wrappers therefore call
// without a check.
q8z_cpuid_instruction_fn g_cpuid = hardware_cpuid;
q8z_rdrand_instruction_fn g_rdrand = hardware_rdrand;
q8z_xgetbv_instruction_fn g_xgetbv = hardware_xgetbv;

}  // namespace

extern "C" {

bool q8z_cpuid_instruction(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) { return g_cpuid(leaf, subleaf, regs); }

bool q8z_rdrand_instruction(uint64_t *out) { return g_rdrand(out); }

bool q8z_xgetbv_instruction(uint32_t index, uint64_t *out) { return g_xgetbv(index, out); }

int q8z_cpu_set_cpuid_for_testing(q8z_cpuid_instruction_fn fn) {
    Q8Z_ENSURE(q8z_in_unit_test(), Q8Z_ERR_NOT_IN_UNIT_TEST);
    g_cpuid = fn != nullptr ? fn : hardware_cpuid;
    return 0;
}

int q8z_cpu_set_xgetbv_for_testing(q8z_xgetbv_instruction_fn fn) {
    Q8Z_ENSURE(q8z_in_unit_test(), Q8Z_ERR_NOT_IN_UNIT_TEST);
    g_xgetbv = fn != nullptr ? fn : hardware_xgetbv;
    return 0;
}

int q8z_cpu_set_rdrand_for_testing(q8z_rdrand_instruction_fn fn) {
    Q8Z_ENSURE(q8z_in_unit_test(), Q8Z_ERR_NOT_IN_UNIT_TEST);
    g_rdrand = fn != nullptr ? fn : hardware_rdrand;
    return 0;
}

bool q8z_get_cpuid_count(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                         uint32_t *edx) {
    // The outputs are written only after both queries succeed, so on false they keep their old
    // values.
    if (eax == nullptr || ebx == nullptr || ecx == nullptr || edx == nullptr) {
        return false;
    }
    uint32_t regs[4] = {0, 0, 0, 0};
    // The first leaf of a range reports in EAX the highest leaf of that range.
    if (!q8z_cpuid_instruction(leaf & 0x80000000u, 0, regs)) {
        return false;
    }
    // For leaf 7 the query above asked leaf 0: an answer of 0x16 lets it through, 5 refuses it.
    // Some processors answer a leaf beyond the highest with another leaf's data, which would be
    // misread as features.
    const uint32_t highest = regs[0];
    if (highest == 0 || highest < leaf) {
        return false;
    }
    if (!q8z_cpuid_instruction(leaf, subleaf, regs)) {
        return false;
    }
    *eax = regs[0];
    *ebx = regs[1];
    *ecx = regs[2];
    *edx = regs[3];
    return true;
}

}  // extern "C"
