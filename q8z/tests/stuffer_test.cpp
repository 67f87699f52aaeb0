/*
 * Exercises the byte buffer behind q8z_stuffer: allocation, growth, cursor movement, wiping,
 * reservations, copying and validation. Data is written at write_cursor, read back at read_cursor,
 * and the tests look straight into blob.data and the cursors to see what a call left behind.
 * Failure cases check both the error code and that the state is unchanged, because callers may
 * carry on with the same stuffer afterwards. Fixed, growable and caller-backed stuffers are
 * covered separately, since they differ in what happens when a write does not fit.
 */
#include <sys/uio.h>

#include <cstring>
#include <vector>

#include "q8z/mem.h"
#include "q8z/stuffer.h"
#include "tests/q8z_test_util.h"

namespace {

// Holds the stuffer shared by the steps of one test. GoogleTest builds a new fixture object for
// each test, so no cursor or taint state carries over.
class StufferTest : public Q8zTest {
  protected:
    q8z_stuffer s{};
    // Some tests free s themselves and GrowthRule never allocates it, so freeing an already freed
    // or zeroed stuffer has to return 0. Extra stuffers declared inside a test are not covered
    // here and must be freed there.
    void TearDown() override { EXPECT_EQ(q8z_stuffer_free(&s), 0); }
};

// The four-byte integer fills the capacity exactly, so one more byte has no room. Neither the
// write nor an explicit resize may enlarge a stuffer made with q8z_stuffer_alloc, and the stored
// value must still read back.
TEST_F(StufferTest, FixedStufferFullFailsWithoutWriting) {
    ASSERT_Q8Z_OK(q8z_stuffer_alloc(&s, 4));
    ASSERT_Q8Z_OK(q8z_stuffer_write_uint32(&s, 0x01020304));
    EXPECT_Q8Z_FAIL(q8z_stuffer_write_uint8(&s, 5), Q8Z_ERR_STUFFER_IS_FULL);
    EXPECT_EQ(s.write_cursor, 4u);
    EXPECT_Q8Z_FAIL(q8z_stuffer_resize(&s, 8), Q8Z_ERR_RESIZE_STATIC_STUFFER);
    uint32_t v = 0;
    ASSERT_Q8Z_OK(q8z_stuffer_read_uint32(&s, &v));
    EXPECT_EQ(v, 0x01020304u);
}

// One byte is available and every sized read asks for at least two, so each must fail without
// consuming the byte. Rewinding by one fails too, as the read cursor is already at 0.
TEST_F(StufferTest, FailedReadLeavesCursor) {
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&s, 0));
    ASSERT_Q8Z_OK(q8z_stuffer_write_uint8(&s, 0xAB));
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    uint8_t buf[4];
    EXPECT_Q8Z_FAIL(q8z_stuffer_read_uint16(&s, &v16), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    EXPECT_Q8Z_FAIL(q8z_stuffer_read_uint24(&s, &v32), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    EXPECT_Q8Z_FAIL(q8z_stuffer_read_uint64(&s, &v64), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    EXPECT_Q8Z_FAIL(q8z_stuffer_read_bytes(&s, buf, 2), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    EXPECT_Q8Z_FAIL(q8z_stuffer_skip_read(&s, 2), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    EXPECT_Q8Z_NULL_FAIL(q8z_stuffer_raw_read(&s, 2), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    EXPECT_Q8Z_FAIL(q8z_stuffer_rewind_read(&s, 1), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    EXPECT_Q8Z_FAIL(q8z_stuffer_read_uint16(&s, nullptr), Q8Z_ERR_NULL);
    EXPECT_EQ(s.read_cursor, 0u);
    // The failed q8z_stuffer_raw_read handed out no pointer, so it must not set the flag that
    // blocks growth.
    EXPECT_FALSE(s.tainted);
    uint8_t b = 0;
    ASSERT_Q8Z_OK(q8z_stuffer_read_uint8(&s, &b));
    EXPECT_EQ(b, 0xAB);
    EXPECT_TRUE(q8z_stuffer_is_consumed(&s));
}

// The values take 3 + 3 + 2 + 8 = 16 bytes, which gives the 32 hex digits compared below. Checking
// the raw bytes matters because a round trip alone would also pass with the wrong byte order.
TEST_F(StufferTest, IntegersAreBigEndian) {
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&s, 0));
    ASSERT_Q8Z_OK(q8z_stuffer_write_uint24(&s, 0x010203));
    ASSERT_Q8Z_OK(q8z_stuffer_write_uint24(&s, 0xAA010203));  // top byte dropped
    ASSERT_Q8Z_OK(q8z_stuffer_write_uint16(&s, 0xBEEF));
    ASSERT_Q8Z_OK(q8z_stuffer_write_uint64(&s, 0x0102030405060708ULL));
    EXPECT_EQ(q8z_test::to_hex(s.blob.data, s.write_cursor), "010203010203beef0102030405060708");
    uint32_t v24 = 0;
    uint16_t v16 = 0;
    uint64_t v64 = 0;
    ASSERT_Q8Z_OK(q8z_stuffer_read_uint24(&s, &v24));
    EXPECT_EQ(v24, 0x010203u);
    ASSERT_Q8Z_OK(q8z_stuffer_skip_read(&s, 3));
    ASSERT_Q8Z_OK(q8z_stuffer_read_uint16(&s, &v16));
    EXPECT_EQ(v16, 0xBEEF);
    ASSERT_Q8Z_OK(q8z_stuffer_read_uint64(&s, &v64));
    EXPECT_EQ(v64, 0x0102030405060708ULL);
    // A width of nine bytes is more than a 64-bit value can supply, so it is refused.
    EXPECT_Q8Z_FAIL(q8z_stuffer_write_network_order(&s, 1, 9), Q8Z_ERR_SAFETY);
}

// Growth adds the larger of the shortfall and 1024 bytes to the current capacity. With 10 bytes
// full and one more needed, the shortfall is 1, so the capacity becomes 10 + 1024 = 1034. With
// 1024 full and 3000 needed, it becomes 1024 + 3000 = 4024.
TEST_F(StufferTest, GrowthRule) {
    struct {
        uint32_t initial;
        uint32_t first_write;
        uint32_t second_write;
        uint32_t expected_capacity;
    } cases[] = {
        {0, 5, 0, 1024},         // shortfall below the minimum growth
        {0, 1024, 3000, 4024},   // full, then a shortfall larger than the minimum
        {10, 10, 1, 1034},       // exact fit, then one more byte
        {0, 2000, 0, 2000},      // shortfall above the minimum from empty
    };
    for (const auto &c : cases) {
        q8z_stuffer g{};
        ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&g, c.initial));
        std::vector<uint8_t> data(c.first_write + c.second_write, 0x11);
        ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&g, data.data(), c.first_write));
        if (c.second_write) {
            ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&g, data.data(), c.second_write));
        }
        EXPECT_EQ(g.blob.size, c.expected_capacity) << c.initial << "+" << c.first_write << "+" << c.second_write;
        EXPECT_EQ(g.write_cursor, c.first_write + c.second_write);
        ASSERT_Q8Z_OK(q8z_stuffer_free(&g));
    }
}

// The stuffer is full, so the extra byte needs new memory, which the failing allocator denies. The
// old block, its size and the write cursor must survive that, or data already written would be
// lost.
TEST_F(StufferTest, FailedGrowthIsAnErrorAndKeepsContents) {
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&s, 4));
    ASSERT_Q8Z_OK(q8z_stuffer_write_uint32(&s, 0xCAFEF00D));
    {
        q8z_test::FailingAllocator fail(0);
        EXPECT_Q8Z_FAIL(q8z_stuffer_write_uint8(&s, 1), Q8Z_ERR_ALLOC);
        EXPECT_EQ(s.write_cursor, 4u);
        EXPECT_EQ(s.blob.size, 4u);
        uint32_t v = 0;
        ASSERT_Q8Z_OK(q8z_stuffer_read_uint32(&s, &v));
        EXPECT_EQ(v, 0xCAFEF00Du);
        ASSERT_Q8Z_OK(q8z_stuffer_free(&s));
    }
}

// A raw pointer into the stuffer's memory would dangle if growth moved the block, so handing one
// out sets tainted and growth is refused while it is set.
TEST_F(StufferTest, TaintedStufferRefusesToGrowUntilWiped) {
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&s, 4));
    uint8_t *p = static_cast<uint8_t *>(q8z_stuffer_raw_write(&s, 4));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abcd", 4);
    EXPECT_TRUE(s.tainted);
    EXPECT_Q8Z_FAIL(q8z_stuffer_write_uint8(&s, 1), Q8Z_ERR_RESIZE_TAINTED_STUFFER);
    EXPECT_EQ(s.write_cursor, 4u);
    EXPECT_EQ(s.blob.data, p) << "memory did not move under the raw pointer";
    // Wiping ends the use of p: the ten-byte write that follows exceeds the capacity of 4 and may
    // move the memory.
    ASSERT_Q8Z_OK(q8z_stuffer_wipe(&s));
    EXPECT_FALSE(s.tainted);
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&s, reinterpret_cast<const uint8_t *>("0123456789"), 10));

    // A raw read taints the same way.
    ASSERT_NE(q8z_stuffer_raw_read(&s, 2), nullptr);
    EXPECT_TRUE(s.tainted);
}

// Rewriting moves the write cursor back but keeps high_water_mark at 10, which is how the wipe
// still knows how many old bytes to overwrite.
TEST_F(StufferTest, WipeOverwritesWith0x77) {
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&s, 16));
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&s, reinterpret_cast<const uint8_t *>("0123456789"), 10));
    ASSERT_Q8Z_OK(q8z_stuffer_rewrite(&s));
    EXPECT_EQ(s.high_water_mark, 10u);
    ASSERT_Q8Z_OK(q8z_stuffer_wipe(&s));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(s.blob.data[i], 0x77) << i;
    EXPECT_EQ(s.read_cursor, 0u);
    EXPECT_EQ(s.write_cursor, 0u);
    EXPECT_EQ(s.high_water_mark, 0u);

    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&s, reinterpret_cast<const uint8_t *>("abcdef"), 6));
    ASSERT_Q8Z_OK(q8z_stuffer_skip_read(&s, 5));
    // Wiping the last 2 of 6 bytes moves the write cursor to 4. The read cursor was at 5 and is
    // pulled back to 4, since it may not pass the write cursor.
    ASSERT_Q8Z_OK(q8z_stuffer_wipe_n(&s, 2));
    EXPECT_EQ(s.write_cursor, 4u);
    EXPECT_EQ(s.read_cursor, 4u);
    EXPECT_EQ(s.blob.data[4], 0x77);
    EXPECT_EQ(s.blob.data[5], 0x77);
    EXPECT_EQ(s.blob.data[3], 'd');
}

// Bytes read this way are cleared to 0, not to the 0x77 used by a wipe, and the unread remainder
// stays intact.
TEST_F(StufferTest, EraseAndReadZeroesConsumedBytes) {
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&s, 0));
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&s, reinterpret_cast<const uint8_t *>("secret!!"), 8));
    uint8_t out[4];
    ASSERT_Q8Z_OK(q8z_stuffer_erase_and_read_bytes(&s, out, 4));
    EXPECT_EQ(std::memcmp(out, "secr", 4), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.blob.data[i], 0);
    EXPECT_EQ(s.blob.data[4], 'e');
}

// Shrinking from 32 to 16 pulls back the read cursor from 18 and the write cursor from 20, both to
// 16.
TEST_F(StufferTest, ResizeShrinksClampsAndFrees) {
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&s, 32));
    std::vector<uint8_t> data(20, 0x42);
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&s, data.data(), 20));
    ASSERT_Q8Z_OK(q8z_stuffer_skip_read(&s, 18));
    const uint32_t allocated = s.blob.allocated;
    ASSERT_Q8Z_OK(q8z_stuffer_resize(&s, 16));
    EXPECT_EQ(s.blob.size, 16u);
    EXPECT_EQ(s.blob.allocated, allocated);
    EXPECT_EQ(s.read_cursor, 16u);
    EXPECT_EQ(s.write_cursor, 16u);
    EXPECT_EQ(s.high_water_mark, 16u);
    // Reading past the new size is valid here because the allocation itself did not shrink. The
    // cut-off tail must be overwritten so that old content does not linger in it.
    for (uint32_t i = 16; i < 32; ++i) EXPECT_EQ(s.blob.data[i], 0x77) << i;
    ASSERT_Q8Z_OK(q8z_stuffer_resize(&s, 0));
    EXPECT_EQ(s.blob.data, nullptr);
    EXPECT_EQ(s.write_cursor, 0u);
    ASSERT_Q8Z_OK(q8z_stuffer_resize_if_empty(&s, 64));
    EXPECT_EQ(s.blob.size, 64u);
    ASSERT_Q8Z_OK(q8z_stuffer_resize_if_empty(&s, 8));
    EXPECT_EQ(s.blob.size, 64u) << "a stuffer with memory is left alone";
}

// A reservation leaves room for a length that is known only once the body is written. The 300 body
// bytes are 0x012C, stored in the first two bytes, while the write cursor stays at 2 + 300 = 302.
// The final call receives only r, so s must still exist at that point.
TEST_F(StufferTest, ReservationFilledWithVectorSize) {
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&s, 0));
    q8z_stuffer_reservation r{};
    ASSERT_Q8Z_OK(q8z_stuffer_reserve_uint16(&s, &r));
    EXPECT_EQ(s.blob.data[0], 0x77);
    EXPECT_EQ(s.blob.data[1], 0x77);
    std::vector<uint8_t> body(300, 0xCC);
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&s, body.data(), 300));
    ASSERT_Q8Z_OK(q8z_stuffer_write_vector_size(&r));
    EXPECT_EQ(s.blob.data[0], 0x01);
    EXPECT_EQ(s.blob.data[1], 0x2C);
    EXPECT_EQ(s.write_cursor, 302u);
}

// A two-byte length holds at most 65535, so 70000 must be refused rather than truncated, leaving
// the 0x77 placeholder in place.
TEST_F(StufferTest, ReservationThatDoesNotFitFailsAndKeepsPlaceholder) {
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&s, 0));
    q8z_stuffer_reservation r{};
    ASSERT_Q8Z_OK(q8z_stuffer_reserve_uint16(&s, &r));
    std::vector<uint8_t> body(70000, 0xCC);
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&s, body.data(), 70000));
    EXPECT_Q8Z_FAIL(q8z_stuffer_write_vector_size(&r), Q8Z_ERR_SIZE_MISMATCH);
    EXPECT_EQ(s.blob.data[0], 0x77);
    EXPECT_EQ(s.blob.data[1], 0x77);
    EXPECT_EQ(s.write_cursor, 70002u);

    // Each pair probes the edge of a width: n bytes hold up to 2^(8n) - 1, so 16777215 fits in
    // three bytes and 16777216 does not.
    struct {
        uint8_t length;
        uint32_t value;
        bool fits;
    } cases[] = {{2, 65535, true}, {2, 65536, false}, {3, 16777215, true}, {3, 16777216, false},
                 {4, 0xFFFFFFFF, true}, {1, 255, true}, {1, 256, false}};
    for (const auto &c : cases) {
        q8z_stuffer_reservation rr{};
        ASSERT_Q8Z_OK(q8z_stuffer_reserve(&s, &rr, c.length));
        const uint32_t after = s.write_cursor;
        if (c.fits) {
            EXPECT_Q8Z_OK(q8z_stuffer_write_reservation(&rr, c.value));
        } else {
            EXPECT_Q8Z_FAIL(q8z_stuffer_write_reservation(&rr, c.value), Q8Z_ERR_SIZE_MISMATCH);
        }
        EXPECT_EQ(s.write_cursor, after) << "write cursor restored";
    }
    // Five bytes can be reserved but not filled, even with a value as small as 1.
    q8z_stuffer_reservation five{};
    ASSERT_Q8Z_OK(q8z_stuffer_reserve(&s, &five, 5));
    EXPECT_Q8Z_FAIL(q8z_stuffer_write_reservation(&five, 1), Q8Z_ERR_SIZE_MISMATCH);
}

TEST_F(StufferTest, ReservationInFixedStufferWithoutRoom) {
    ASSERT_Q8Z_OK(q8z_stuffer_alloc(&s, 1));
    q8z_stuffer_reservation r{};
    EXPECT_Q8Z_FAIL(q8z_stuffer_reserve_uint16(&s, &r), Q8Z_ERR_STUFFER_IS_FULL);
    EXPECT_EQ(s.write_cursor, 0u);
}

// A copy involves two cursors, and a failure on the writing side must also undo the reading side.
// Otherwise ten bytes of s would be skipped without having arrived anywhere.
TEST_F(StufferTest, CopyRestoresCursorsOnFailure) {
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&s, 0));
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&s, reinterpret_cast<const uint8_t *>("0123456789abcdef"), 16));
    ASSERT_Q8Z_OK(q8z_stuffer_skip_read(&s, 2));
    q8z_stuffer full{};
    ASSERT_Q8Z_OK(q8z_stuffer_alloc(&full, 4));
    ASSERT_Q8Z_OK(q8z_stuffer_write_uint32(&full, 1));
    EXPECT_Q8Z_FAIL(q8z_stuffer_copy(&s, &full, 10), Q8Z_ERR_STUFFER_IS_FULL);
    EXPECT_EQ(s.read_cursor, 2u);
    EXPECT_EQ(full.write_cursor, 4u);
    ASSERT_Q8Z_OK(q8z_stuffer_free(&full));

    q8z_stuffer to{};
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&to, 0));
    ASSERT_Q8Z_OK(q8z_stuffer_copy(&s, &to, 10));
    EXPECT_EQ(std::memcmp(to.blob.data, "23456789ab", 10), 0);
    EXPECT_EQ(s.read_cursor, 12u);
    ASSERT_Q8Z_OK(q8z_stuffer_free(&to));
}

// Only unread bytes are extracted and the read cursor does not move. The result is released with
// q8z_free, separately from s.
TEST_F(StufferTest, ExtractBlob) {
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&s, 0));
    q8z_blob out{};
    ASSERT_Q8Z_OK(q8z_stuffer_extract_blob(&s, &out));
    EXPECT_EQ(out.size, 0u);
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&s, reinterpret_cast<const uint8_t *>("hello"), 5));
    ASSERT_Q8Z_OK(q8z_stuffer_skip_read(&s, 1));
    ASSERT_Q8Z_OK(q8z_stuffer_extract_blob(&s, &out));
    EXPECT_EQ(out.size, 4u);
    EXPECT_EQ(std::memcmp(out.data, "ello", 4), 0);
    EXPECT_EQ(s.read_cursor, 1u);
    ASSERT_Q8Z_OK(q8z_free(&out));
}

TEST_F(StufferTest, GatheredWrite) {
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&s, 0));
    char a[] = "abc";
    char b[] = "defgh";
    char c[] = "ij";
    struct iovec iov[3] = {{a, 3}, {b, 5}, {c, 2}};
    // Offset 2 and size 7 apply to the vectors joined as "abcdefghij": "ab" is skipped, then "c",
    // "defgh" and "i" are taken from the three pieces.
    ASSERT_Q8Z_OK(q8z_stuffer_writev_bytes(&s, iov, 3, 2, 7));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s.blob.data), s.write_cursor), "cdefghi");
    EXPECT_TRUE(s.tainted);
    ASSERT_Q8Z_OK(q8z_stuffer_wipe(&s));

    // Vectors that cannot supply the asked bytes: refused before anything is written.
    EXPECT_Q8Z_FAIL(q8z_stuffer_writev_bytes(&s, iov, 3, 4, 7), Q8Z_ERR_SAFETY);
    EXPECT_EQ(s.write_cursor, 0u);
    EXPECT_Q8Z_FAIL(q8z_stuffer_writev_bytes(&s, nullptr, 0, 0, 0), Q8Z_ERR_NULL);
}

// A null source is accepted only when the size is 0.
TEST_F(StufferTest, WriteBytesChecks) {
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&s, 0));
    EXPECT_Q8Z_FAIL(q8z_stuffer_write_bytes(&s, nullptr, 1), Q8Z_ERR_SAFETY);
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&s, nullptr, 0));
    EXPECT_Q8Z_FAIL(q8z_stuffer_write_bytes(nullptr, reinterpret_cast<const uint8_t *>("x"), 1), Q8Z_ERR_NULL);
}

// Each broken copy violates one rule: read cursor 5 beyond write cursor 4, growable without
// alloced, and high_water_mark 9 beyond size 8. The copies share the memory of s, so only s is
// freed.
TEST_F(StufferTest, ValidationCatchesBrokenInvariants) {
    ASSERT_Q8Z_OK(q8z_stuffer_alloc(&s, 8));
    ASSERT_Q8Z_OK(q8z_stuffer_write_uint32(&s, 1));
    q8z_stuffer broken = s;
    broken.read_cursor = 5;
    EXPECT_Q8Z_RESULT_FAIL(q8z_stuffer_validate(&broken), Q8Z_ERR_SAFETY);
    broken = s;
    broken.growable = 1;
    broken.alloced = 0;
    EXPECT_Q8Z_RESULT_FAIL(q8z_stuffer_validate(&broken), Q8Z_ERR_SAFETY);
    broken = s;
    broken.high_water_mark = 9;
    uint8_t b = 0;
    // Reading checks the invariants itself, without a prior call to q8z_stuffer_validate.
    EXPECT_Q8Z_FAIL(q8z_stuffer_read_uint8(&broken, &b), Q8Z_ERR_SAFETY);
}

// The stuffer works directly on the caller's array. After two bytes are written, three more do not
// fit in the remaining two, and freeing the stuffer leaves the array's contents alone.
TEST_F(StufferTest, ViewIsNeverFreedOrResized) {
    uint8_t mem[4] = {1, 2, 3, 4};
    q8z_blob view{};
    ASSERT_Q8Z_OK(q8z_blob_init(&view, mem, 4));
    ASSERT_Q8Z_OK(q8z_stuffer_init(&s, &view));
    ASSERT_Q8Z_OK(q8z_stuffer_write_uint16(&s, 0x0909));
    EXPECT_Q8Z_FAIL(q8z_stuffer_write_bytes(&s, mem, 3), Q8Z_ERR_STUFFER_IS_FULL);
    ASSERT_Q8Z_OK(q8z_stuffer_free(&s));
    EXPECT_EQ(mem[0], 9);
    EXPECT_EQ(mem[3], 4);
}

}  // namespace
