/*
 * Exercises the growable array, the sorted set and the key/value map through their C API, checking
 * contents, capacities and exact error codes. Array and set tests reach elements through pointers
 * into the container's storage, while map tests wrap strings in blobs through small fixture
 * helpers. A map has two states: entries go in while it is mutable, and lookups work once
 * q8z_map_complete has run, until q8z_map_unlock reopens it. Two tests make an allocation fail
 * during growth and then check that the old contents survived.
 */
#include <cstring>
#include <string>

#include "q8z/containers.h"
#include "q8z/mem.h"
#include "tests/q8z_test_util.h"

namespace {

class ArrayTest : public Q8zTest {};

TEST_F(ArrayTest, NewHasCapacity16AndDoubles) {
    q8z_array *a = q8z_array_new(sizeof(uint32_t));
    ASSERT_NE(a, nullptr);
    uint32_t cap = 0;
    ASSERT_Q8Z_OK(q8z_array_capacity(a, &cap));
    EXPECT_EQ(cap, 16u);
    for (uint32_t i = 0; i < 17; ++i) {
        void *slot = nullptr;
        // The 17th pushback finds 16 slots in use and must grow the storage, so the zero check
        // below also covers memory gained by growth, not just the first allocation.
        ASSERT_Q8Z_OK(q8z_array_pushback(a, &slot));
        EXPECT_EQ(*static_cast<uint32_t *>(slot), 0u) << "appended slots are zero";
        *static_cast<uint32_t *>(slot) = i * 10;
    }
    ASSERT_Q8Z_OK(q8z_array_capacity(a, &cap));
    EXPECT_EQ(cap, 32u);
    for (uint32_t i = 0; i < 17; ++i) {
        void *e = nullptr;
        ASSERT_Q8Z_OK(q8z_array_get(a, i, &e));
        EXPECT_EQ(*static_cast<uint32_t *>(e), i * 10);
    }
    ASSERT_Q8Z_OK(q8z_array_free_p(&a));
    EXPECT_EQ(a, nullptr);
}

TEST_F(ArrayTest, InsertRemoveAndBounds) {
    q8z_array a{};
    // Unlike q8z_array_new, init on a caller's record reserves nothing: capacity stays 0 until the
    // first insert brings it to 16.
    ASSERT_Q8Z_OK(q8z_array_init(&a, sizeof(uint16_t)));
    uint32_t cap = 0;
    ASSERT_Q8Z_OK(q8z_array_capacity(&a, &cap));
    EXPECT_EQ(cap, 0u);
    uint16_t v = 1;
    ASSERT_Q8Z_OK(q8z_array_insert_and_copy(&a, 0, &v));
    ASSERT_Q8Z_OK(q8z_array_capacity(&a, &cap));
    EXPECT_EQ(cap, 16u);
    v = 3;
    ASSERT_Q8Z_OK(q8z_array_insert_and_copy(&a, 1, &v));
    v = 2;
    // Inserting in the middle shifts the tail: {1, 3} with 2 put at index 1 becomes {1, 2, 3}.
    ASSERT_Q8Z_OK(q8z_array_insert_and_copy(&a, 1, &v));
    // An index equal to the length appends, as the insert of 3 at index 1 did. With three
    // elements, 3 would still be accepted and 4 is the first index refused.
    EXPECT_Q8Z_FAIL(q8z_array_insert_and_copy(&a, 4, &v), Q8Z_ERR_ARRAY_INDEX_OOB);
    const uint16_t *elems = reinterpret_cast<const uint16_t *>(a.mem.data);
    EXPECT_EQ(elems[0], 1);
    EXPECT_EQ(elems[1], 2);
    EXPECT_EQ(elems[2], 3);
    ASSERT_Q8Z_OK(q8z_array_remove(&a, 2));
    // This reads past the new length of 2 but inside the 16 reserved slots, through the pointer
    // taken before the removal.
    EXPECT_EQ(elems[2], 0) << "freed last slot zeroed";
    uint32_t len = 0;
    ASSERT_Q8Z_OK(q8z_array_num_elements(&a, &len));
    EXPECT_EQ(len, 2u);
    void *e = nullptr;
    EXPECT_Q8Z_FAIL(q8z_array_get(&a, 2, &e), Q8Z_ERR_ARRAY_INDEX_OOB);
    EXPECT_Q8Z_FAIL(q8z_array_remove(&a, 2), Q8Z_ERR_ARRAY_INDEX_OOB);
    // The record lives on the stack, so only its storage is released here.
    ASSERT_Q8Z_OK(q8z_free(&a.mem));

    q8z_array zero{};
    EXPECT_Q8Z_FAIL(q8z_array_init(&zero, 0), Q8Z_ERR_SAFETY);
    EXPECT_Q8Z_NULL_FAIL(q8z_array_new(0), Q8Z_ERR_SAFETY);
}

// Returns -1, 0 or 1 from two comparisons, so 3 against 5 gives 0 - 1 = -1. Plain subtraction
// could overflow for operands far apart, such as INT_MIN and 1.
int compare_ints(const void *a, const void *b) {
    const int x = *static_cast<const int *>(a);
    const int y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

TEST_F(ArrayTest, SetKeepsOrderAndRefusesDuplicates) {
    q8z_set *set = q8z_set_new(sizeof(int), compare_ints);
    ASSERT_NE(set, nullptr);
    for (int v : {5, 1, 3, 9, -2}) {
        ASSERT_Q8Z_OK(q8z_set_add(set, &v));
    }
    int dup = 3;
    // The comparator returning 0 is what makes a value a duplicate; the length check below shows
    // the refused add left five elements.
    EXPECT_Q8Z_FAIL(q8z_set_add(set, &dup), Q8Z_ERR_SET_DUPLICATE_VALUE);
    uint32_t len = 0;
    ASSERT_Q8Z_OK(q8z_set_len(set, &len));
    ASSERT_EQ(len, 5u);
    const int expected[] = {-2, 1, 3, 5, 9};
    for (uint32_t i = 0; i < len; ++i) {
        void *e = nullptr;
        ASSERT_Q8Z_OK(q8z_set_get(set, i, &e));
        EXPECT_EQ(*static_cast<int *>(e), expected[i]);
    }
    ASSERT_Q8Z_OK(q8z_set_remove(set, 0));
    ASSERT_Q8Z_OK(q8z_set_len(set, &len));
    EXPECT_EQ(len, 4u);
    EXPECT_Q8Z_NULL_FAIL(q8z_set_new(sizeof(int), nullptr), Q8Z_ERR_NULL);
    ASSERT_Q8Z_OK(q8z_set_free_p(&set));
    EXPECT_EQ(set, nullptr);
}

class MapTest : public Q8zTest {
  protected:
    // The blob borrows the string's buffer, so the string must outlive it and must not be resized
    // meanwhile. The non-const reference keeps temporaries from being passed.
    static q8z_blob blob_of(std::string &s) {
        q8z_blob b{};
        q8z_blob_init(&b, reinterpret_cast<uint8_t *>(s.data()), static_cast<uint32_t>(s.size()));
        return b;
    }
    // The by-value strings die on return, so a later successful lookup also shows that the map
    // holds its own copies of key and value.
    static int add(q8z_map *m, std::string k, std::string v) {
        q8z_blob kb = blob_of(k);
        q8z_blob vb = blob_of(v);
        return q8z_map_add(m, &kb, &vb);
    }
    static int put(q8z_map *m, std::string k, std::string v) {
        q8z_blob kb = blob_of(k);
        q8z_blob vb = blob_of(v);
        return q8z_map_put(m, &kb, &vb);
    }
    // Uses EXPECT because ASSERT cannot return from a non-void function. The output string is left
    // untouched when the key is missing.
    static bool lookup(q8z_map *m, std::string k, std::string *v) {
        q8z_blob kb = blob_of(k);
        q8z_blob vb{};
        bool found = false;
        EXPECT_EQ(q8z_map_lookup(m, &kb, &vb, &found), 0);
        if (found) *v = std::string(reinterpret_cast<char *>(vb.data), vb.size);
        return found;
    }
};

TEST_F(MapTest, GrowthKeepsEntriesFindable) {
    // Starting at 1 makes the growth rule visible: before an add, capacity doubles if it is below
    // twice the current size. Sizes 1, 2 and 3 at capacities 1, 2 and 4 each trigger it.
    q8z_map *m = q8z_map_new_with_initial_capacity(1);
    ASSERT_NE(m, nullptr);
    ASSERT_Q8Z_OK(add(m, "k0", "v0"));
    EXPECT_EQ(m->capacity, 1u);
    ASSERT_Q8Z_OK(add(m, "k1", "v1"));
    EXPECT_EQ(m->capacity, 2u);
    ASSERT_Q8Z_OK(add(m, "k2", "v2"));
    EXPECT_EQ(m->capacity, 4u);
    ASSERT_Q8Z_OK(add(m, "k3", "v3"));
    EXPECT_EQ(m->capacity, 8u) << "more than half full before the fourth: doubled";
    for (int i = 4; i < 200; ++i) ASSERT_Q8Z_OK(add(m, "k" + std::to_string(i), "v" + std::to_string(i)));
    EXPECT_EQ(m->size, 200u);
    // The last add saw 199 entries, so the rule demands at least 398 slots then, not 400.
    EXPECT_GE(m->capacity, 2u * 199);
    ASSERT_Q8Z_OK(q8z_map_complete(m));
    for (int i = 0; i < 200; ++i) {
        std::string v;
        ASSERT_TRUE(lookup(m, "k" + std::to_string(i), &v)) << i;
        EXPECT_EQ(v, "v" + std::to_string(i));
    }
    std::string v;
    EXPECT_FALSE(lookup(m, "missing", &v));
    ASSERT_Q8Z_OK(q8z_map_free(m));
}

TEST_F(MapTest, CapacityFourTakesThirdWithoutGrowing) {
    q8z_map *m = q8z_map_new_with_initial_capacity(4);
    ASSERT_NE(m, nullptr);
    ASSERT_Q8Z_OK(add(m, "a", "1"));
    ASSERT_Q8Z_OK(add(m, "b", "2"));
    // Two entries in four slots is exactly half full, and 4 < 2 * 2 is false, so no growth. The
    // fourth add sees three entries, 4 < 6, and doubles.
    ASSERT_Q8Z_OK(add(m, "c", "3"));
    EXPECT_EQ(m->capacity, 4u);
    ASSERT_Q8Z_OK(add(m, "d", "4"));
    EXPECT_EQ(m->capacity, 8u);
    ASSERT_Q8Z_OK(q8z_map_free(m));
}

TEST_F(MapTest, StatesDuplicatesAndReplacement) {
    q8z_map *m = q8z_map_new();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->capacity, 1024u);
    ASSERT_Q8Z_OK(add(m, "host", "cert-a"));
    EXPECT_Q8Z_FAIL(add(m, "host", "cert-b"), Q8Z_ERR_MAP_DUPLICATE);
    std::string key = "host";
    q8z_blob kb = blob_of(key);
    q8z_blob vb{};
    bool found = true;
    EXPECT_Q8Z_FAIL(q8z_map_lookup(m, &kb, &vb, &found), Q8Z_ERR_MAP_MUTABLE);
    ASSERT_Q8Z_OK(put(m, "host", "cert-c"));
    EXPECT_EQ(m->size, 1u);
    ASSERT_Q8Z_OK(q8z_map_complete(m));
    EXPECT_Q8Z_FAIL(add(m, "other", "x"), Q8Z_ERR_MAP_IMMUTABLE);
    EXPECT_Q8Z_FAIL(put(m, "other", "x"), Q8Z_ERR_MAP_IMMUTABLE);
    std::string v;
    ASSERT_TRUE(lookup(m, "host", &v));
    EXPECT_EQ(v, "cert-c");
    ASSERT_Q8Z_OK(q8z_map_unlock(m));
    // The unlock matters here: on a completed map this add would report Q8Z_ERR_MAP_IMMUTABLE
    // instead of the error for the empty value.
    EXPECT_Q8Z_FAIL(add(m, "empty", ""), Q8Z_ERR_SAFETY);
    ASSERT_Q8Z_OK(q8z_map_free(m));
    EXPECT_Q8Z_NULL_FAIL(q8z_map_new_with_initial_capacity(0), Q8Z_ERR_MAP_INVALID_MAP_SIZE);
}

TEST_F(MapTest, FailedGrowthLeavesMapOnItsOldTable) {
    q8z_map *m = q8z_map_new_with_initial_capacity(2);
    ASSERT_NE(m, nullptr);
    ASSERT_Q8Z_OK(add(m, "a", "1"));
    ASSERT_Q8Z_OK(add(m, "b", "2"));
    {
        // Growth to capacity 4: the new table and the key and value copies of the first entry
        // are allocated, then the copy of the second entry's key fails. The first entry's old
        // key and value must still be there.
        q8z_test::FailingAllocator fail(3);
        EXPECT_Q8Z_FAIL(add(m, "c", "3"), Q8Z_ERR_ALLOC);
        EXPECT_EQ(m->capacity, 2u);
        EXPECT_EQ(m->size, 2u);
        ASSERT_Q8Z_OK(q8z_map_complete(m));
        std::string v;
        ASSERT_TRUE(lookup(m, "a", &v));
        EXPECT_EQ(v, "1");
        ASSERT_TRUE(lookup(m, "b", &v));
        EXPECT_EQ(v, "2");
        ASSERT_Q8Z_OK(q8z_map_unlock(m));
        // The same add now succeeds with the allocator still installed, so the failure was a
        // single one and left the map able to grow.
        ASSERT_Q8Z_OK(add(m, "c", "3"));
        EXPECT_EQ(m->capacity, 4u);
        ASSERT_Q8Z_OK(q8z_map_free(m));
    }
}

TEST_F(ArrayTest, FailedGrowthKeepsElements) {
    q8z_array *a = q8z_array_new(sizeof(uint64_t));
    ASSERT_NE(a, nullptr);
    // Filling exactly 16 slots means the next insert has to allocate, which the allocator below
    // refuses at once.
    for (uint64_t i = 0; i < 16; ++i) {
        ASSERT_Q8Z_OK(q8z_array_insert_and_copy(a, static_cast<uint32_t>(i), &i));
    }
    {
        q8z_test::FailingAllocator fail(0);
        uint64_t v = 99;
        EXPECT_Q8Z_FAIL(q8z_array_insert_and_copy(a, 16, &v), Q8Z_ERR_ALLOC);
        uint32_t len = 0;
        ASSERT_Q8Z_OK(q8z_array_num_elements(a, &len));
        EXPECT_EQ(len, 16u);
        void *e = nullptr;
        ASSERT_Q8Z_OK(q8z_array_get(a, 15, &e));
        EXPECT_EQ(*static_cast<uint64_t *>(e), 15u);
        ASSERT_Q8Z_OK(q8z_array_free(a));
    }
}

}  // namespace
