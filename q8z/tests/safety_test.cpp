/*
 * Checks constant-time comparison, conditional copying and PKCS #1 unpadding, then
 * overflow-checked 32-bit arithmetic and the unit-test flag. The conditional copies return 0
 * whether or not they copied, so their tests fill the destination with a marker byte and read the
 * outcome from it. The flag is held by the library and not by the fixture, so its test puts the
 * earlier value back.
 */
#include <cstring>

#include "utils/q8z_safety.h"
#include "tests/q8z_test_util.h"

namespace {

class SafetyTest : public Q8zTest {};

TEST_F(SafetyTest, ConstantTimeEquals) {
    uint8_t a[32];
    uint8_t b[32];
    std::memset(a, 0x42, 32);
    std::memset(b, 0x42, 32);
    EXPECT_TRUE(q8z_constant_time_equals(a, b, 32));
    // The difference is first the lowest bit of the last byte, then the highest bit of the first
    // byte, so skipping either end would show.
    b[31] ^= 1;
    EXPECT_FALSE(q8z_constant_time_equals(a, b, 32));
    b[31] ^= 1;
    b[0] ^= 0x80;
    EXPECT_FALSE(q8z_constant_time_equals(a, b, 32));
    // Length 0 makes two null pointers equal; with length 1, a single null pointer gives false.
    EXPECT_TRUE(q8z_constant_time_equals(nullptr, nullptr, 0));
    EXPECT_FALSE(q8z_constant_time_equals(a, nullptr, 1));
    EXPECT_FALSE(q8z_constant_time_equals(nullptr, b, 1));
}

TEST_F(SafetyTest, ConstantTimeCopyOrDont) {
    const uint8_t src[4] = {1, 2, 3, 4};
    // 2 and 0x80 have a clear low bit, so a mask built from bit 0 alone would wrongly copy.
    for (int dont : {0, 1, 2, 0x80, 255}) {
        uint8_t dst[4] = {9, 9, 9, 9};
        ASSERT_EQ(q8z_constant_time_copy_or_dont(dst, src, 4, static_cast<uint8_t>(dont)), 0);
        if (dont == 0) {
            EXPECT_EQ(std::memcmp(dst, src, 4), 0);
        } else {
            EXPECT_EQ(dst[0], 9) << dont;
            EXPECT_EQ(dst[3], 9) << dont;
        }
    }
}

TEST_F(SafetyTest, Pkcs1UnpadAcceptsOnlyWellFormedBlocks) {
    constexpr uint32_t kLen = 256;
    constexpr uint32_t kMsg = 48;
    auto good_block = [] {
        std::vector<uint8_t> b(kLen, 0xA5);
        b[0] = 0x00;
        b[1] = 0x02;
        b[kLen - kMsg - 1] = 0x00;  // byte 207
        // The message starts with 208 (0xD0), so a copied dst[0] cannot be mistaken for the 0xEE
        // fill.
        for (uint32_t i = kLen - kMsg; i < kLen; ++i) b[i] = static_cast<uint8_t>(i);
        return b;
    };
    struct {
        const char *what;
        int index;
        uint8_t value;
        bool accepted;
    } cases[] = {
        {"well formed", -1, 0, true},
        {"first byte not zero", 0, 0x01, false},
        {"block type not 2", 1, 0x01, false},
        {"zero in padding", 100, 0x00, false},
        {"zero at last padding byte", 206, 0x00, false},
        {"non-zero separator", 207, 0x01, false},
    };
    for (const auto &c : cases) {
        auto block = good_block();
        if (c.index >= 0) block[c.index] = c.value;
        std::vector<uint8_t> dst(kMsg, 0xEE);
        ASSERT_EQ(q8z_constant_time_pkcs1_unpad_or_dont(dst.data(), block.data(), kLen, kMsg), 0);
        const bool copied = std::memcmp(dst.data(), block.data() + kLen - kMsg, kMsg) == 0;
        EXPECT_EQ(copied, c.accepted) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(dst[0], 0xEE) << c.what;
        }
    }
    // 50 - 48 leaves two bytes, no room for 0x00, 0x02 and a separator.
    std::vector<uint8_t> short_src(50, 2);
    std::vector<uint8_t> dst(48, 0xEE);
    ASSERT_EQ(q8z_constant_time_pkcs1_unpad_or_dont(dst.data(), short_src.data(), 50, 48), 0);
    EXPECT_EQ(dst[0], 0xEE);
}

TEST_F(SafetyTest, AlignAndCheckedArithmetic) {
    uint32_t out = 0;
    ASSERT_Q8Z_OK(q8z_align_to(1, 4096, &out));
    EXPECT_EQ(out, 4096u);
    ASSERT_Q8Z_OK(q8z_align_to(4096, 4096, &out));
    EXPECT_EQ(out, 4096u);
    ASSERT_Q8Z_OK(q8z_align_to(0, 4096, &out));
    EXPECT_EQ(out, 0u);
    // Rounding up would give 4294967296, one more than 32 bits hold.
    EXPECT_Q8Z_FAIL(q8z_align_to(4294967295u, 4096, &out), Q8Z_ERR_INTEGER_OVERFLOW);
    EXPECT_Q8Z_FAIL(q8z_align_to(1, 0, &out), Q8Z_ERR_SAFETY);
    EXPECT_Q8Z_FAIL(q8z_align_to(1, 1, nullptr), Q8Z_ERR_NULL);

    // The 7 shows that a failed addition leaves the output as it was.
    out = 7;
    EXPECT_Q8Z_FAIL(q8z_add_overflow(4294967295u, 1, &out), Q8Z_ERR_INTEGER_OVERFLOW);
    EXPECT_EQ(out, 7u);
    EXPECT_Q8Z_FAIL(q8z_sub_overflow(1, 2, &out), Q8Z_ERR_INTEGER_OVERFLOW);
    EXPECT_Q8Z_FAIL(q8z_mul_overflow(65536, 65536, &out), Q8Z_ERR_INTEGER_OVERFLOW);
    ASSERT_Q8Z_OK(q8z_mul_overflow(65536, 65535, &out));
    EXPECT_EQ(out, 4294901760u);
    ASSERT_Q8Z_OK(q8z_add_overflow(4294967294u, 1, &out));
    EXPECT_EQ(out, 4294967295u);
}

TEST_F(SafetyTest, UnitTestFlag) {
    const bool before = q8z_in_unit_test();
    ASSERT_EQ(q8z_in_unit_test_set(!before), 0);
    EXPECT_EQ(q8z_in_unit_test(), !before);
    q8z_in_unit_test_set(before);
}

}  // namespace
