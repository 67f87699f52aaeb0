// q8z_set: an array kept sorted by a comparator, without duplicates.
#include "internal/macros.h"
#include "q8z/containers.h"
#include "q8z/mem.h"

extern "C" {

// Keeps elements in comparator order inside a q8z_array, so lookup by index yields them sorted.
// q8z_set_add asks q8z_set_binary_search for the position and inserts there, which preserves the
// order; an equal element is refused during that search. The operations on an existing set, other
// than freeing, first pass through this check.
q8z_result q8z_set_validate(const q8z_set *set) {
    Q8Z_ENSURE_REF(set);
    Q8Z_GUARD(q8z_array_validate(set->data));
    return Q8Z_OK_RESULT;
}

// Finds where a new element belongs, not where an existing one is: a match ends in
// Q8Z_ERR_SET_DUPLICATE_VALUE and *out is not written.
int q8z_set_binary_search(q8z_set *set, void *element, uint32_t *out) {
    Q8Z_GUARD(q8z_set_validate(set));
    Q8Z_ENSURE(element != nullptr || set->data->element_size == 0, Q8Z_ERR_NULL);
    Q8Z_ENSURE_REF(out);
    Q8Z_ENSURE_REF(set->comparator);
    const uint32_t n = set->data->len;
    if (n == 0) {
        *out = 0;
        return 0;
    }
    // Signed and wider than the index, because high reaches -1 when the element sorts before all
    // others.
    int64_t low = 0;
    int64_t high = static_cast<int64_t>(n) - 1;
    // low ends on the first stored element greater than the new one, or on n. For 25 in {10, 20,
    // 30}: mid 1 holds 20, so low becomes 2; mid 2 holds 30, so high becomes 1, and the result is
    // 2.
    while (low <= high) {
        const int64_t mid = low + (high - low) / 2;
        void *stored = nullptr;
        Q8Z_GUARD(q8z_array_get(set->data, static_cast<uint32_t>(mid), &stored));
        const int c = set->comparator(stored, element);
        Q8Z_ENSURE(c != 0, Q8Z_ERR_SET_DUPLICATE_VALUE);
        if (c < 0) {
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    *out = static_cast<uint32_t>(low);
    return 0;
}

q8z_set *q8z_set_new(uint32_t element_size, int (*comparator)(const void *, const void *)) {
    Q8Z_ENSURE_REF(comparator);
    q8z_blob record{};
    Q8Z_GUARD(q8z_alloc(&record, sizeof(q8z_set)));
    auto *set = reinterpret_cast<q8z_set *>(record.data);
    *set = q8z_set{};
    set->data = q8z_array_new(element_size);
    // The record is released here because no caller has a pointer to it yet.
    if (set->data == nullptr) {
        (void)q8z_free(&record);
        return nullptr;
    }
    set->comparator = comparator;
    return set;
}

int q8z_set_add(q8z_set *set, void *element) {
    Q8Z_GUARD(q8z_set_validate(set));
    uint32_t idx = 0;
    Q8Z_GUARD(q8z_set_binary_search(set, element, &idx));
    Q8Z_GUARD(q8z_array_insert_and_copy(set->data, idx, element));
    return 0;
}

int q8z_set_get(q8z_set *set, uint32_t idx, void **element) {
    Q8Z_GUARD(q8z_set_validate(set));
    Q8Z_ENSURE_REF(element);
    return q8z_array_get(set->data, idx, element);
}

int q8z_set_remove(q8z_set *set, uint32_t idx) {
    Q8Z_GUARD(q8z_set_validate(set));
    return q8z_array_remove(set->data, idx);
}

int q8z_set_len(q8z_set *set, uint32_t *len) {
    Q8Z_GUARD(q8z_set_validate(set));
    return q8z_array_num_elements(set->data, len);
}

// The array goes first, since its only pointer lives in the record. If freeing it fails, the
// record and the caller's pointer stay; on success the pointer is set to null.
int q8z_set_free_p(q8z_set **pset) {
    Q8Z_ENSURE_REF(pset);
    q8z_set *set = *pset;
    Q8Z_ENSURE_REF(set);
    Q8Z_GUARD(q8z_array_free(set->data));
    set->data = nullptr;
    Q8Z_GUARD(q8z_free_object(reinterpret_cast<uint8_t **>(pset), sizeof(q8z_set)));
    return 0;
}

// Clears only its own copy of the pointer, so the caller's still holds the old address and must
// not be used again.
int q8z_set_free(q8z_set *set) {
    Q8Z_ENSURE_REF(set);
    return q8z_set_free_p(&set);
}

}  // extern "C"
