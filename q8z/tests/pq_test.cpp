#include <cstring>

#include "pq-crypto/q8z_pq.h"
#include "pq-crypto/q8z_pq_random.h"
#include "q8z/random.h"
#include "utils/q8z_safety.h"
#include "tests/q8z_rand_test_util.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z_test::Bytes;

class PqTest : public Q8zTest {
  protected:
    void TearDown() override {
        ASSERT_Q8Z_OK(q8z_cpu_set_cpuid_for_testing(nullptr));
        ASSERT_Q8Z_OK(q8z_cpu_set_xgetbv_for_testing(nullptr));
        ASSERT_Q8Z_OK(q8z_pq_init());
    }
};

// A processor described by its register values: the highest standard and extended leaves,
// leaf 1 ECX, leaf 7 (sub-leaf 0) EBX and ECX, and XCR0 as XGETBV reads it.
struct FakeCpu {
    uint32_t max_leaf = 0;
    uint32_t max_extended_leaf = 0;
    uint32_t leaf1_ecx = 0;
    uint32_t leaf7_ebx = 0;
    uint32_t leaf7_ecx = 0;
    uint64_t xcr0 = 0;
};
FakeCpu g_cpu;
int g_xgetbv_calls = 0;

// XGETBV faults without OSXSAVE: a probe that runs it then is a bug.
bool fake_xgetbv(uint32_t index, uint64_t *out) {
    ++g_xgetbv_calls;
    EXPECT_NE(g_cpu.leaf1_ecx & (1u << 27), 0u) << "XGETBV without OSXSAVE";
    *out = index == 0 ? g_cpu.xcr0 : 0;
    return true;
}

bool fake_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    switch (leaf) {
        case 0:
            regs[0] = g_cpu.max_leaf;
            break;
        case 1:
            regs[2] = g_cpu.leaf1_ecx;
            break;
        case 7:
            if (subleaf == 0) {
                regs[1] = g_cpu.leaf7_ebx;
                regs[2] = g_cpu.leaf7_ecx;
            }
            break;
        case 0x80000000u:
            regs[0] = g_cpu.max_extended_leaf;
            break;
        default:
            regs[0] = regs[1] = regs[2] = regs[3] = 0xFFFFFFFFu;  // a leaf the probe must not trust
            break;
    }
    return true;
}

constexpr uint32_t bit(unsigned n) { return 1u << n; }

struct Flags {
    bool sike, pclmul, avx2, avx512, vpclmul;
    bool operator==(const Flags &) const = default;
};

Flags current_flags() {
    return {q8z_sikep434r3_asm_is_enabled(), q8z_bike_r3_is_pclmul_enabled(), q8z_bike_r3_is_avx2_enabled(),
            q8z_bike_r3_is_avx512_enabled(), q8z_bike_r3_is_vpclmul_enabled()};
}

TEST_F(PqTest, FlagsFollowTheProcessorFeatures) {
    ASSERT_Q8Z_OK(q8z_cpu_set_cpuid_for_testing(fake_cpuid));
    ASSERT_Q8Z_OK(q8z_cpu_set_xgetbv_for_testing(fake_xgetbv));
    const uint32_t all = 0xFFFFFFFFu;
    const uint32_t osxsave = bit(27);
    const uint64_t ymm = 0x7;     // x87, SSE and AVX state
    const uint64_t zmm = 0xE7;    // and the opmask and 512-bit state
    const uint32_t avx2 = bit(5), avx512 = bit(16), bmi2 = bit(8), adx = bit(19);
    const struct {
        const char *name;
        FakeCpu cpu;
        Flags expected;
    } cases[] = {
        {"no CPUID leaves", {0, 0, all, all, all, zmm}, {false, false, false, false, false}},
        // Highest standard leaf below 7: every leaf-7 probe says no, only PCLMUL can be on.
        {"no leaf 7", {6, 0, bit(1) | osxsave, all, all, zmm}, {false, true, false, false, false}},
        {"AVX-512F without AVX2", {7, 0, osxsave, avx512, 0, zmm}, {false, false, false, true, false}},
        {"AVX2 only", {7, 0, osxsave, avx2, 0, ymm}, {false, false, true, false, false}},
        {"BMI2 without ADX", {7, 0, 0, bmi2, 0, 0}, {false, false, false, false, false}},
        {"BMI2 and ADX", {7, 0, 0, bmi2 | adx, 0, 0}, {true, false, false, false, false}},
        {"VPCLMUL only", {7, 0, osxsave, 0, bit(10), zmm}, {false, false, false, false, true}},
        {"everything", {13, 0, bit(1) | osxsave, avx2 | bmi2 | avx512 | adx, bit(10), zmm}, {true, true, true, true, true}},
        // The instructions are there but the operating system does not save their registers.
        {"AVX2 without OSXSAVE", {7, 0, 0, avx2 | avx512, bit(10), zmm}, {false, false, false, false, false}},
        {"AVX2, system saves SSE state only", {7, 0, osxsave, avx2, 0, 0x3}, {false, false, false, false, false}},
        {"AVX-512, system saves AVX but not ZMM state", {7, 0, osxsave, avx2 | avx512, bit(10), ymm},
         {false, false, true, false, false}},
        {"AVX-512, system lacks the opmask state", {7, 0, osxsave, avx512, bit(10), zmm & ~uint64_t{0x20}},
         {false, false, false, false, false}},
        {"AVX-512, system saves nothing wide", {13, 0, bit(1) | osxsave, avx2 | avx512, bit(10), 0x1},
         {false, true, false, false, false}},
    };
    for (const auto &c : cases) {
        g_cpu = c.cpu;
        ASSERT_Q8Z_OK(q8z_pq_init());
        EXPECT_TRUE(current_flags() == c.expected) << c.name;
        // The test-only chooser keeps to what the processor and the system allow as well.
        EXPECT_TRUE(q8z_result_is_ok(q8z_bike_r3_choose_opt_for_testing(true, true, true)));
        EXPECT_EQ(q8z_bike_r3_is_avx2_enabled(), c.expected.avx2) << c.name;
        EXPECT_EQ(q8z_bike_r3_is_avx512_enabled(), c.expected.avx512) << c.name;
    }
    EXPECT_GT(g_xgetbv_calls, 0);
    g_cpu = cases[7].cpu;  // everything
    ASSERT_Q8Z_OK(q8z_pq_init());
    // The disable functions clear their flags.
    EXPECT_TRUE(q8z_result_is_ok(q8z_disable_bike_r3_opt_all()));
    EXPECT_TRUE(current_flags() == (Flags{true, false, false, false, false}));
    EXPECT_TRUE(q8z_result_is_ok(q8z_disable_sikep434r3_asm()));
    EXPECT_TRUE(current_flags() == (Flags{false, false, false, false, false}));
}

TEST_F(PqTest, CpuidRangeCheck) {
    ASSERT_Q8Z_OK(q8z_cpu_set_cpuid_for_testing(fake_cpuid));
    g_cpu = FakeCpu{7, 0x80000008u, 0, 0, 0};
    uint32_t a, b, c, d;
    EXPECT_TRUE(q8z_get_cpuid_count(7, 0, &a, &b, &c, &d));
    EXPECT_FALSE(q8z_get_cpuid_count(8, 0, &a, &b, &c, &d));
    EXPECT_TRUE(q8z_get_cpuid_count(0x80000001u, 0, &a, &b, &c, &d));
    EXPECT_FALSE(q8z_get_cpuid_count(0x80000009u, 0, &a, &b, &c, &d));
    g_cpu.max_extended_leaf = 0;
    EXPECT_FALSE(q8z_get_cpuid_count(0x80000000u, 0, &a, &b, &c, &d));
}

#if defined(__x86_64__)
// On the real processor the probes agree with the compiler's own CPU detection.
TEST_F(PqTest, RealProcessorAgreesWithCompilerDetection) {
    __builtin_cpu_init();
    // The compiler's detection also asks the operating system (OSXSAVE and XCR0), as the flags do.
    ASSERT_Q8Z_OK(q8z_pq_init());
    EXPECT_EQ(q8z_bike_r3_is_avx2_enabled(), __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(q8z_bike_r3_is_avx512_enabled(), __builtin_cpu_supports("avx512f") != 0);
    EXPECT_EQ(q8z_cpu_supports_bike_r3_avx2(), __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(q8z_cpu_supports_bike_r3_avx512(), __builtin_cpu_supports("avx512f") != 0);
    EXPECT_EQ(q8z_cpu_supports_bike_r3_pclmul(), __builtin_cpu_supports("pclmul") != 0);
    EXPECT_EQ(q8z_cpu_supports_bike_r3_vpclmul(), __builtin_cpu_supports("vpclmulqdq") != 0);
    EXPECT_EQ(q8z_cpu_supports_bmi2(), __builtin_cpu_supports("bmi2") != 0);
    ASSERT_Q8Z_OK(q8z_pq_init());
    EXPECT_TRUE(q8z_pq_is_enabled());
    EXPECT_EQ(q8z_bike_r3_is_avx2_enabled(), q8z_cpu_supports_bike_r3_avx2() && q8z_os_saves_avx_state());
    EXPECT_EQ(q8z_sikep434r3_asm_is_enabled(), q8z_cpu_supports_bmi2() && q8z_cpu_supports_adx());
}
#endif

// The KEMs' random source.
uint32_t g_calls = 0;
int counting_source(void *buffer, uint32_t n) {
    ++g_calls;
    std::memset(buffer, 0xA5, n);
    return 0;
}
int failing_source(void *, uint32_t) { return 1; }

TEST_F(PqTest, RandomBytesCallback) {
    uint8_t buf[40] = {};
    EXPECT_Q8Z_FAIL(q8z_get_random_bytes(nullptr, 16), Q8Z_ERR_NULL);

    // The default draws from the calling thread's private generator.
    q8z_test::on_new_thread([&] {
        uint64_t public_used = 0, private_used = 0;
        ASSERT_Q8Z_OK(q8z_get_random_bytes(buf, sizeof(buf)));
        ASSERT_Q8Z_OK(q8z_get_public_random_bytes_used(&public_used));
        ASSERT_Q8Z_OK(q8z_get_private_random_bytes_used(&private_used));
        EXPECT_EQ(public_used, 0u);
        EXPECT_EQ(private_used, 32u + 48 + 32);
    });

    ASSERT_Q8Z_OK(q8z_set_rand_bytes_callback_for_testing(counting_source));
    ASSERT_Q8Z_OK(q8z_get_random_bytes(buf, sizeof(buf)));
    EXPECT_EQ(g_calls, 1u);
    EXPECT_EQ(q8z_test::to_hex(buf, 4), "a5a5a5a5");
    ASSERT_Q8Z_OK(q8z_set_rand_bytes_callback_for_testing(failing_source));
    EXPECT_EQ(q8z_get_random_bytes(buf, sizeof(buf)), -1);
    EXPECT_Q8Z_FAIL(q8z_set_rand_bytes_callback_for_testing(nullptr), Q8Z_ERR_NULL);

    // Outside unit-test mode the callback cannot be replaced and the installed one stays.
    q8z_in_unit_test_set(false);
    EXPECT_Q8Z_FAIL(q8z_set_rand_bytes_callback_for_testing(counting_source), Q8Z_ERR_NOT_IN_UNIT_TEST);
    q8z_in_unit_test_set(true);
    EXPECT_EQ(q8z_get_random_bytes(buf, sizeof(buf)), -1);
    ASSERT_Q8Z_OK(q8z_set_rand_bytes_callback_for_testing(q8z_get_random_bytes_default));
    ASSERT_Q8Z_OK(q8z_get_random_bytes(buf, sizeof(buf)));
}

}  // namespace
