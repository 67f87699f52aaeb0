// Post-quantum switch and processor feature flags: whether the KEMs may run at all (not in FIPS
// mode), and which processor-specific code paths they may take. q8z_pq_init sets the flags once
// during library initialisation; the KEMs read them on every call.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "q8z/error.h"
#include "utils/q8z_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

int q8z_pq_init(void);
bool q8z_pq_is_enabled(void);

/* Processor features (CPUID leaf 7 is asked with sub-leaf 0). */
bool q8z_cpu_supports_bmi2(void);
bool q8z_cpu_supports_adx(void);
bool q8z_cpu_supports_sikep434r3_asm(void);
bool q8z_cpu_supports_bike_r3_avx2(void);
bool q8z_cpu_supports_bike_r3_avx512(void);
bool q8z_cpu_supports_bike_r3_pclmul(void);
bool q8z_cpu_supports_bike_r3_vpclmul(void);
/* Whether the operating system saves the AVX registers (OSXSAVE and XCR0 bits 1, 2) and, for
 * AVX-512, also the opmask and 512-bit registers (XCR0 bits 5 to 7): the AVX2 flag needs the
 * first, the AVX-512 and VPCLMUL flags the second, beside the processor feature. */
bool q8z_os_saves_avx_state(void);
bool q8z_os_saves_avx512_state(void);

/* The flags set by q8z_pq_init (false before it ran). */
bool q8z_sikep434r3_asm_is_enabled(void);
bool q8z_bike_r3_is_pclmul_enabled(void);
bool q8z_bike_r3_is_avx2_enabled(void);
bool q8z_bike_r3_is_avx512_enabled(void);
bool q8z_bike_r3_is_vpclmul_enabled(void);

q8z_result q8z_disable_sikep434r3_asm(void);
q8z_result q8z_disable_bike_r3_opt_all(void);

/* Unit tests only (else Q8Z_ERR_NOT_IN_UNIT_TEST): sets the BIKE round 3 PCLMUL, AVX2 and
 * AVX-512 flags to the requested values, each only where the processor (and for the AVX flags the
 * operating system) has the feature and the KEMs are enabled, so every combination of members
 * can be run on one machine. */
q8z_result q8z_bike_r3_choose_opt_for_testing(bool pclmul, bool avx2, bool avx512);

#ifdef __cplusplus
}
#endif
