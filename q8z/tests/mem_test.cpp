/*
 * Exercises the memory layer: allocating, growing, shrinking and releasing blobs, the validity
 * rules for blobs, and small helpers for slices, hex and guarded copies. One fixture routes
 * allocation through callbacks that record every release and can fail on demand, sharing their
 * state with the tests through two globals; the other works with the callbacks already installed.
 * Callbacks can be exchanged only while the library is cleaned up, so each swap runs cleanup, set,
 * init in that order. Tests that take the library down bring it up again before they end.
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "q8z/mem.h"
#include "utils/q8z_safety.h"
#include <openssl/opensslv.h>
#include <unistd.h>
#include "tests/q8z_test_util.h"

namespace {

// Allocator callbacks that check what the library hands back: every block must arrive zeroed.
struct FreedBlock {
    // Kept for comparing addresses only. The block has been released by the time a test looks at
    // it, so it must not be dereferenced.
    void *ptr;
    uint32_t size;
    bool was_zero;
};
// Releases in the order they happened, so a test can tell the block dropped by a growth from the
// one dropped by the final free.
std::vector<FreedBlock> g_freed;
int g_fail_malloc_after = -1;  // fail the n-th malloc (0 = next); -1 = never

// Counts down to a single failure. With the counter at 2, two calls succeed and the third fails;
// the counter then goes back to -1, so a test must set it again for another failure.
int checking_malloc(void **ptr, uint32_t requested, uint32_t *allocated) {
    if (g_fail_malloc_after == 0) {
        g_fail_malloc_after = -1;
        *ptr = nullptr;
        // The callback raises the error itself, and this is the code the tests expect to see come
        // out of q8z_realloc and q8z_stuffer_alloc.
        q8z_error_raise(Q8Z_ERR_ALLOC, "Error encountered in test allocator:1");
        return -1;
    }
    if (g_fail_malloc_after > 0) {
        --g_fail_malloc_after;
    }
    return q8z_mem_malloc_mlock_impl(ptr, requested, allocated);
}

// The scan has to come before the real release, since the memory may not be read afterwards. It
// covers the full size the library passes in, so one leftover byte anywhere clears the flag.
int checking_free(void *ptr, uint32_t size) {
    bool zero = true;
    const auto *p = static_cast<const uint8_t *>(ptr);
    for (uint32_t i = 0; i < size; ++i) {
        zero = zero && p[i] == 0;
    }
    g_freed.push_back({ptr, size, zero});
    return q8z_mem_free_mlock_impl(ptr, size);
}

int plain_init() { return 0; }
int plain_cleanup() { return 0; }

// Swaps in the checking (page-locking) allocator for one test and restores the default after.
class LockingMemTest : public Q8zTest {
  protected:
    void SetUp() override {
        Q8zTest::SetUp();
        // The library refuses new callbacks while it is initialised, so it is cleaned up first and
        // started again after the swap.
        ASSERT_EQ(q8z_mem_cleanup(), 0);
        ASSERT_EQ(q8z_mem_set_callbacks(plain_init, plain_cleanup, checking_malloc, checking_free), 0);
        ASSERT_EQ(q8z_mem_init(), 0);
        g_freed.clear();
        g_fail_malloc_after = -1;
    }
    // Puts back the pair without page locking. Other tests rely on it: they expect a 10-byte
    // request to allocate exactly 10 bytes, not a page.
    void TearDown() override {
        ASSERT_EQ(q8z_mem_cleanup(), 0);
        ASSERT_EQ(q8z_mem_set_callbacks(q8z_mem_init_impl, q8z_mem_cleanup_impl, q8z_mem_malloc_no_mlock_impl,
                                        q8z_mem_free_no_mlock_impl),
                  0);
        ASSERT_EQ(q8z_mem_init(), 0);
    }
};

class MemTest : public Q8zTest {};

TEST_F(LockingMemTest, PageRoundingAndGrowthMovesAndZeroesOldBlock) {
    const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    q8z_blob b{};
    ASSERT_Q8Z_OK(q8z_alloc(&b, 1));
    EXPECT_EQ(b.size, 1u);
    EXPECT_EQ(b.allocated, page);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data) % page, 0u);
    // Filled with something other than zero, so that finding the old block zeroed later proves a
    // wipe took place.
    std::memset(b.data, 0xAB, 1);

    uint8_t *first = b.data;
    // Exactly one page is the largest size the first block can hold, so this is the last growth
    // that needs no new memory.
    ASSERT_Q8Z_OK(q8z_realloc(&b, page));
    EXPECT_EQ(b.data, first) << "fits in the block: no move";
    std::memset(b.data, 0xCD, page);
    EXPECT_TRUE(g_freed.empty());

    // One byte more forces a move and rounds up to two pages: with 4096-byte pages, 4097 requested
    // gives 8192 allocated.
    ASSERT_Q8Z_OK(q8z_realloc(&b, page + 1));
    EXPECT_NE(b.data, first);
    EXPECT_EQ(b.allocated, 2 * page);
    EXPECT_EQ(b.data[0], 0xCD) << "contents moved";
    EXPECT_EQ(b.data[page - 1], 0xCD);
    ASSERT_EQ(g_freed.size(), 1u);
    EXPECT_EQ(g_freed[0].ptr, first);
    EXPECT_TRUE(g_freed[0].was_zero) << "old block zeroed before release";

    ASSERT_Q8Z_OK(q8z_free(&b));
    ASSERT_EQ(g_freed.size(), 2u);
    EXPECT_TRUE(g_freed[1].was_zero);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.allocated, 0u);
    EXPECT_EQ(b.growable, 0u);
}

TEST_F(LockingMemTest, AllocationFailureIsAnErrorAndKeepsTheBlob) {
    q8z_blob b{};
    ASSERT_Q8Z_OK(q8z_alloc(&b, 10));
    std::memcpy(b.data, "0123456789", 10);
    // The blob already owns a page, so the request has to be far larger than that to reach malloc
    // at all. The failure must leave the old block, size and contents in place, and the blob is
    // still freed normally.
    g_fail_malloc_after = 0;
    EXPECT_Q8Z_FAIL(q8z_realloc(&b, 100000), Q8Z_ERR_ALLOC);
    EXPECT_EQ(b.size, 10u);
    EXPECT_EQ(std::memcmp(b.data, "0123456789", 10), 0);
    ASSERT_Q8Z_OK(q8z_free(&b));

    g_fail_malloc_after = 0;
    q8z_stuffer s{};
    EXPECT_Q8Z_FAIL(q8z_stuffer_alloc(&s, 10), Q8Z_ERR_ALLOC);
}

// The fixture has initialised the library already, so even setting the very same callbacks again
// is an error.
TEST_F(LockingMemTest, CallbacksCannotBeReplacedWhileInitialised) {
    EXPECT_Q8Z_FAIL(q8z_mem_set_callbacks(plain_init, plain_cleanup, checking_malloc, checking_free),
                    Q8Z_ERR_INITIALIZED);
}

TEST_F(MemTest, NullCallbackRefused) {
    // Cleaned up first, so that the null callback is what gets reported and not the initialised
    // state.
    ASSERT_Q8Z_OK(q8z_mem_cleanup());
    EXPECT_Q8Z_FAIL(q8z_mem_set_callbacks(plain_init, plain_cleanup, nullptr, checking_free), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_mem_cleanup(), Q8Z_ERR_NOT_INITIALIZED);
    q8z_blob b{};
    EXPECT_Q8Z_FAIL(q8z_alloc(&b, 1), Q8Z_ERR_NOT_INITIALIZED);
    ASSERT_Q8Z_OK(q8z_mem_init());
    EXPECT_TRUE(q8z_mem_is_init());
}

// Shrinking from 10 to 4 wipes bytes 4 to 9 at once but keeps allocated at 10, so growing back to
// 10 reuses the block and exposes only zeros.
TEST_F(MemTest, ShrinkZeroesTheTailAndKeepsTheBlock) {
    q8z_blob b{};
    ASSERT_Q8Z_OK(q8z_alloc(&b, 10));
    std::memset(b.data, 0xFF, 10);
    uint8_t *block = b.data;
    ASSERT_Q8Z_OK(q8z_realloc(&b, 4));
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(b.size, 4u);
    EXPECT_EQ(b.allocated, 10u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(block[i], 0xFF);
    for (int i = 4; i < 10; ++i) EXPECT_EQ(block[i], 0) << i;
    ASSERT_Q8Z_OK(q8z_realloc(&b, 10));
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(b.data[9], 0) << "regrown bytes stay zero";
    ASSERT_Q8Z_OK(q8z_free(&b));
}

TEST_F(MemTest, AllocZeroLeavesEmptyBlob) {
    q8z_blob b{};
    ASSERT_Q8Z_OK(q8z_alloc(&b, 0));
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    EXPECT_TRUE(q8z_result_is_ok(q8z_blob_validate(&b)));
}

// A blob made by q8z_blob_init borrows the caller's memory. Freeing or resizing it is refused, and
// the refusal must come before any byte is wiped.
TEST_F(MemTest, FreeOfViewFailsWithoutTouchingCallerBytes) {
    uint8_t caller[8];
    std::memset(caller, 0x5A, sizeof(caller));
    q8z_blob view{};
    ASSERT_Q8Z_OK(q8z_blob_init(&view, caller, sizeof(caller)));
    EXPECT_Q8Z_FAIL(q8z_free(&view), Q8Z_ERR_FREE_STATIC_BLOB);
    for (uint8_t c : caller) EXPECT_EQ(c, 0x5A);
    EXPECT_EQ(view.data, caller);
    EXPECT_EQ(view.size, 8u);
    EXPECT_Q8Z_FAIL(q8z_realloc(&view, 16), Q8Z_ERR_RESIZE_STATIC_BLOB);
    EXPECT_EQ(view.size, 8u);

    // The explicit wipe of a view does zero it and leaves it a view.
    ASSERT_Q8Z_OK(q8z_blob_zeroize_free(&view));
    for (uint8_t c : caller) EXPECT_EQ(c, 0);
    EXPECT_EQ(view.data, caller);
}

TEST_F(MemTest, FreeObjectAndDup) {
    uint8_t *obj = nullptr;
    // A pointer that is already null is accepted as nothing to free; a null address of the pointer
    // is an error.
    ASSERT_Q8Z_OK(q8z_free_object(&obj, 16));
    EXPECT_Q8Z_FAIL(q8z_free_object(nullptr, 16), Q8Z_ERR_NULL);

    q8z_blob from{};
    ASSERT_Q8Z_OK(q8z_alloc(&from, 3));
    std::memcpy(from.data, "abc", 3);
    q8z_blob to{};
    ASSERT_Q8Z_OK(q8z_dup(&from, &to));
    EXPECT_EQ(std::memcmp(to.data, "abc", 3), 0);
    EXPECT_NE(to.data, from.data);
    uint8_t *to_data = to.data;
    // A target that already holds data is refused, since overwriting it would lose its block. An
    // empty source is refused below as well.
    EXPECT_Q8Z_FAIL(q8z_dup(&from, &to), Q8Z_ERR_SAFETY);
    EXPECT_EQ(to.data, to_data);
    q8z_blob empty{};
    q8z_blob target{};
    EXPECT_Q8Z_FAIL(q8z_dup(&empty, &target), Q8Z_ERR_SAFETY);
    // Ownership passes from the blob to the raw pointer. Clearing the blob leaves a single owner,
    // so the block is freed once, with the size it was allocated with.
    obj = to.data;
    to = q8z_blob{};
    ASSERT_Q8Z_OK(q8z_free_object(&obj, 3));
    EXPECT_EQ(obj, nullptr);
    ASSERT_Q8Z_OK(q8z_free(&from));
}

// The rules behind the table: a null blob has no size and no allocation, allocated is nonzero only
// together with growable, and an owned blob's size may not exceed allocated. Data with a size but
// no allocation is a valid view.
TEST_F(MemTest, BlobInvariants) {
    uint8_t x = 0;
    struct {
        q8z_blob b;
        bool valid;
    } cases[] = {
        {{nullptr, 0, 0, 0}, true},
        {{nullptr, 1, 0, 0}, false},
        {{nullptr, 0, 1, 1}, false},
        {{&x, 1, 1, 0}, false},
        {{&x, 2, 1, 1}, false},
        {{&x, 1, 0, 0}, true},
        {{&x, 1, 1, 1}, true},
    };
    for (auto &c : cases) {
        EXPECT_EQ(q8z_result_is_ok(q8z_blob_validate(&c.b)), c.valid) << c.b.size << " " << c.b.allocated;
    }
    EXPECT_Q8Z_RESULT_FAIL(q8z_blob_validate(nullptr), Q8Z_ERR_NULL);
    EXPECT_Q8Z_RESULT_FAIL(q8z_blob_validate(&cases[1].b), Q8Z_ERR_SAFETY);
}

TEST_F(MemTest, SliceBounds) {
    uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    q8z_blob b{};
    q8z_blob slice{};
    ASSERT_Q8Z_OK(q8z_blob_init(&b, data, 10));
    ASSERT_Q8Z_OK(q8z_blob_slice(&b, &slice, 4, 6));
    EXPECT_EQ(slice.data, data + 4);
    EXPECT_EQ(slice.size, 6u);
    // In 32 bits 4294967295 + 2 wraps to 1, which would pass a check against the size of 10, so
    // the overflow has to be caught first. The next case adds up to 11, just past the end, while 4
    // + 6 above ends exactly on it.
    EXPECT_Q8Z_FAIL(q8z_blob_slice(&b, &slice, 4294967295u, 2), Q8Z_ERR_INTEGER_OVERFLOW);
    EXPECT_Q8Z_FAIL(q8z_blob_slice(&b, &slice, 5, 6), Q8Z_ERR_SIZE_MISMATCH);
}

TEST_F(MemTest, HexStringToBytes) {
    uint8_t out[3] = {};
    q8z_blob b{};
    ASSERT_Q8Z_OK(q8z_blob_init(&b, out, 3));
    ASSERT_Q8Z_OK(q8z_hex_string_to_bytes("0a 0B ff", &b));
    EXPECT_EQ(b.size, 3u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0x0B);
    EXPECT_EQ(out[2], 0xFF);

    // In order: an odd number of digits, a blank splitting a pair, a character that is not hex,
    // and two bytes for room of one. A failure must leave the blob's size as it was.
    struct {
        const char *text;
        uint32_t capacity;
    } bad[] = {{"abc", 3}, {"a b", 3}, {"0g", 3}, {"0a0b", 1}};
    for (auto &c : bad) {
        ASSERT_Q8Z_OK(q8z_blob_init(&b, out, c.capacity));
        EXPECT_Q8Z_FAIL(q8z_hex_string_to_bytes(c.text, &b), Q8Z_ERR_INVALID_HEX);
        EXPECT_EQ(b.size, c.capacity) << c.text;
    }
}

TEST_F(MemTest, CharToLower) {
    char text[] = "MiXeD-123";
    q8z_blob b{};
    ASSERT_Q8Z_OK(q8z_blob_init(&b, reinterpret_cast<uint8_t *>(text), 9));
    ASSERT_Q8Z_OK(q8z_blob_char_to_lower(&b));
    EXPECT_STREQ(text, "mixed-123");
}

TEST_F(MemTest, GuardedCopy) {
    uint8_t a[4] = {1, 2, 3, 4};
    uint8_t b[4] = {};
    EXPECT_EQ(q8z_ensure_memcpy_trace(b, a, 4, "Error encountered in x:1"), b);
    EXPECT_EQ(b[3], 4);
    q8z_test::clear_errno();
    EXPECT_EQ(q8z_ensure_memcpy_trace(nullptr, a, 4, "Error encountered in x:2"), nullptr);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_NULL);
    EXPECT_STREQ(q8z_strerror_debug(q8z_errno, "EN"), "Error encountered in x:2");
}

TEST_F(MemTest, DontMlockEnvSelectsPlainAllocator) {
    ASSERT_Q8Z_OK(q8z_mem_cleanup());
    q8z_in_unit_test_set(false);
    ASSERT_EQ(setenv("Q8Z_DONT_MLOCK", "", 1), 0);
    // The page-locking pair is installed on purpose: an allocation of 1 byte instead of a page
    // then shows that it was not used.
    ASSERT_Q8Z_OK(q8z_mem_set_callbacks(q8z_mem_init_impl, q8z_mem_cleanup_impl, q8z_mem_malloc_mlock_impl,
                                        q8z_mem_free_mlock_impl));
    ASSERT_Q8Z_OK(q8z_mem_init());
    q8z_blob b{};
    ASSERT_Q8Z_OK(q8z_alloc(&b, 1));
    EXPECT_EQ(b.allocated, 1u) << "plain allocator: no page rounding";
    ASSERT_Q8Z_OK(q8z_free(&b));
    unsetenv("Q8Z_DONT_MLOCK");
    q8z_in_unit_test_set(true);
    EXPECT_EQ(q8z_mem_get_page_size(), static_cast<uint32_t>(sysconf(_SC_PAGESIZE)));
}

// The macro comes from the headers this test was compiled with, so a library reporting another
// version number fails here.
TEST_F(MemTest, OpensslVersionIsTheBuildOne) { EXPECT_EQ(q8z_get_openssl_version(), OPENSSL_VERSION_NUMBER); }

}  // namespace
