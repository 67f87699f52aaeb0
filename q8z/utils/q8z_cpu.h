// The processor seam: the CPUID, XGETBV and RDRAND instructions behind replaceable functions, so
// that unit tests can feed register values and random words. Everything in q8z that asks the processor
// (the RDRAND source of the random generators, the post-quantum feature probe) goes through here.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs CPUID with leaf and sub-leaf; regs receives EAX, EBX, ECX, EDX. False when the processor
 * has no CPUID instruction (not x86-64). */
typedef bool (*q8z_cpuid_instruction_fn)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
/* One RDRAND attempt: true when the processor set the carry flag, with the word in *out. */
typedef bool (*q8z_rdrand_instruction_fn)(uint64_t *out);

/* XGETBV: the extended control register `index` (0: XCR0, the register state the operating
 * system saves and restores). Faults unless CPUID.1:ECX.OSXSAVE is set; false when not x86-64. */
typedef bool (*q8z_xgetbv_instruction_fn)(uint32_t index, uint64_t *out);

bool q8z_cpuid_instruction(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
bool q8z_rdrand_instruction(uint64_t *out);
bool q8z_xgetbv_instruction(uint32_t index, uint64_t *out);

/* Replace the instructions (NULL restores the processor's own); unit-test mode only, else
 * Q8Z_ERR_NOT_IN_UNIT_TEST. */
int q8z_cpu_set_cpuid_for_testing(q8z_cpuid_instruction_fn fn);
int q8z_cpu_set_rdrand_for_testing(q8z_rdrand_instruction_fn fn);
int q8z_cpu_set_xgetbv_for_testing(q8z_xgetbv_instruction_fn fn);

/* CPUID with a range check: false when the highest leaf of the leaf's range (standard, or
 * extended when bit 31 of leaf is set) is 0 or below leaf; else the four registers. */
bool q8z_get_cpuid_count(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                         uint32_t *edx);

#ifdef __cplusplus
}
#endif
