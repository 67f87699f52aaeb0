// The post-quantum switch and the processor feature probe behind the KEMs' optimised code paths.
#include "pq-crypto/q8z_pq.h"

#include "internal/macros.h"
#include "q8z/hash.h"
#include "utils/q8z_safety.h"

namespace {

// Written by q8z_pq_init (and the disable functions) before any KEM runs; read afterwards.
bool sikep434r3_asm_enabled = false;
bool bike_r3_pclmul_enabled = false;
bool bike_r3_avx2_enabled = false;
bool bike_r3_avx512_enabled = false;
bool bike_r3_vpclmul_enabled = false;

enum class reg { ebx, ecx };

bool cpu_feature(uint32_t leaf, reg r, unsigned bit) {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!q8z_get_cpuid_count(leaf, 0, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    const uint32_t value = r == reg::ebx ? ebx : ecx;
    return ((value >> bit) & 1u) != 0;
}

// XCR0 bits the operating system must have enabled before the wide registers may be used: SSE
// and AVX state (XMM, YMM) for AVX2; and the opmask, ZMM_Hi256 and Hi16_ZMM state for AVX-512
// and the 512-bit carry-less multiply. A processor may have the instructions while the system
// does not save their registers (an old kernel, a hypervisor that hides them): they then fault.
constexpr uint64_t kXcr0AvxState = 0x6;
constexpr uint64_t kXcr0Avx512State = 0xE6;

bool os_saves(uint64_t state) {
    if (!cpu_feature(1, reg::ecx, 27)) {  // OSXSAVE: without it XGETBV itself faults
        return false;
    }
    uint64_t xcr0 = 0;
    return q8z_xgetbv_instruction(0, &xcr0) && (xcr0 & state) == state;
}

void q8z_try_enable_sikep434r3_asm() {
    sikep434r3_asm_enabled = q8z_pq_is_enabled() && q8z_cpu_supports_sikep434r3_asm();
}

void q8z_try_enable_bike_r3_opt_pclmul() {
    bike_r3_pclmul_enabled = q8z_pq_is_enabled() && q8z_cpu_supports_bike_r3_pclmul();
}

void q8z_try_enable_bike_r3_opt_avx2() {
    q8z_try_enable_bike_r3_opt_pclmul();
    bike_r3_avx2_enabled = q8z_pq_is_enabled() && q8z_cpu_supports_bike_r3_avx2() && q8z_os_saves_avx_state();
}

void q8z_try_enable_bike_r3_opt_avx512() {
    q8z_try_enable_bike_r3_opt_avx2();
    bike_r3_avx512_enabled =
        q8z_pq_is_enabled() && q8z_cpu_supports_bike_r3_avx512() && q8z_os_saves_avx512_state();
}

void q8z_try_enable_bike_r3_opt_vpclmul() {
    q8z_try_enable_bike_r3_opt_avx512();
    bike_r3_vpclmul_enabled =
        q8z_pq_is_enabled() && q8z_cpu_supports_bike_r3_vpclmul() && q8z_os_saves_avx512_state();
}

void q8z_bike_r3_x86_64_opt_init() { q8z_try_enable_bike_r3_opt_vpclmul(); }

}  // namespace

extern "C" {

bool q8z_pq_is_enabled(void) { return !q8z_is_in_fips_mode(); }

bool q8z_cpu_supports_bmi2(void) { return cpu_feature(7, reg::ebx, 8); }
bool q8z_cpu_supports_adx(void) { return cpu_feature(7, reg::ebx, 19); }
bool q8z_cpu_supports_sikep434r3_asm(void) { return q8z_cpu_supports_bmi2() && q8z_cpu_supports_adx(); }
bool q8z_cpu_supports_bike_r3_avx2(void) { return cpu_feature(7, reg::ebx, 5); }
bool q8z_cpu_supports_bike_r3_avx512(void) { return cpu_feature(7, reg::ebx, 16); }
bool q8z_cpu_supports_bike_r3_pclmul(void) { return cpu_feature(1, reg::ecx, 1); }
bool q8z_cpu_supports_bike_r3_vpclmul(void) { return cpu_feature(7, reg::ecx, 10); }
bool q8z_os_saves_avx_state(void) { return os_saves(kXcr0AvxState); }
bool q8z_os_saves_avx512_state(void) { return os_saves(kXcr0Avx512State); }

int q8z_pq_init(void) {
    q8z_try_enable_sikep434r3_asm();
    q8z_bike_r3_x86_64_opt_init();
    return 0;
}

bool q8z_sikep434r3_asm_is_enabled(void) { return sikep434r3_asm_enabled; }
bool q8z_bike_r3_is_pclmul_enabled(void) { return bike_r3_pclmul_enabled; }
bool q8z_bike_r3_is_avx2_enabled(void) { return bike_r3_avx2_enabled; }
bool q8z_bike_r3_is_avx512_enabled(void) { return bike_r3_avx512_enabled; }
bool q8z_bike_r3_is_vpclmul_enabled(void) { return bike_r3_vpclmul_enabled; }

q8z_result q8z_disable_sikep434r3_asm(void) {
    sikep434r3_asm_enabled = false;
    return Q8Z_OK_RESULT;
}

q8z_result q8z_disable_bike_r3_opt_all(void) {
    bike_r3_pclmul_enabled = false;
    bike_r3_avx2_enabled = false;
    bike_r3_avx512_enabled = false;
    bike_r3_vpclmul_enabled = false;
    return Q8Z_OK_RESULT;
}

q8z_result q8z_bike_r3_choose_opt_for_testing(bool pclmul, bool avx2, bool avx512) {
    Q8Z_ENSURE(q8z_in_unit_test(), Q8Z_ERR_NOT_IN_UNIT_TEST);
    const bool on = q8z_pq_is_enabled();
    bike_r3_pclmul_enabled = pclmul && on && q8z_cpu_supports_bike_r3_pclmul();
    bike_r3_avx2_enabled = avx2 && on && q8z_cpu_supports_bike_r3_avx2() && q8z_os_saves_avx_state();
    bike_r3_avx512_enabled = avx512 && on && q8z_cpu_supports_bike_r3_avx512() && q8z_os_saves_avx512_state();
    return Q8Z_OK_RESULT;
}

}  // extern "C"
