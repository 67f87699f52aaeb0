// q8z_array: a growable array of fixed-size elements in q8z memory.
#include <cstring>

#include "internal/macros.h"
#include "q8z/containers.h"
#include "q8z/mem.h"
#include "utils/q8z_safety.h"

namespace {

// Keeps its elements packed at the front of one growable blob and hands out pointers into it.
// Reads and changes start with the invariant check, and both appending and copying in go through
// q8z_array_insert, which enlarges full storage and shifts later elements up. Capacity is not
// stored but derived from the blob's size. Element pointers are borrowed: after an insert, a
// removal or a free they may point at other data or at none.
int array_capacity(const q8z_array *array, uint32_t *capacity) {
    *capacity = array->mem.size / array->element_size;
    return 0;
}

int array_enlarge(q8z_array *array, uint32_t capacity) {
    uint32_t mem_needed = 0;
    // The byte count must fit in 32 bits; an overflow fails here, before the old storage is
    // touched.
    Q8Z_GUARD(q8z_mul_overflow(capacity, array->element_size, &mem_needed));
    Q8Z_GUARD(q8z_realloc(&array->mem, mem_needed));
    // Callers have validated the array, so this product cannot wrap. Clearing everything behind it
    // makes an appended element start out as zero bytes.
    const uint32_t used = array->len * array->element_size;
    if (array->mem.size > used) {
        std::memset(array->mem.data + used, 0, array->mem.size - used);
    }
    return 0;
}

}  // namespace

extern "C" {

q8z_result q8z_array_validate(const q8z_array *array) {
    Q8Z_ENSURE_REF(array);
    Q8Z_GUARD(q8z_blob_validate(&array->mem));
    Q8Z_ENSURE(array->element_size != 0, Q8Z_ERR_SAFETY);
    uint32_t used = 0;
    Q8Z_GUARD(q8z_mul_overflow(array->len, array->element_size, &used));
    Q8Z_ENSURE(used <= array->mem.size, Q8Z_ERR_SAFETY);
    // Growth reallocates the blob, so existing storage must be growable; size 0 passes because
    // q8z_array_init starts with none.
    Q8Z_ENSURE(array->mem.size == 0 || array->mem.growable, Q8Z_ERR_SAFETY);
    return Q8Z_OK_RESULT;
}

q8z_array *q8z_array_new(uint32_t element_size) {
    q8z_blob record{};
    Q8Z_GUARD(q8z_alloc(&record, sizeof(q8z_array)));
    auto *array = reinterpret_cast<q8z_array *>(record.data);
    *array = q8z_array{};
    array->element_size = element_size;
    // An element size of 0 fails validation. On failure the storage is freed before the record
    // that describes it.
    if (q8z_array_validate(array).error_signal != Q8Z_RESULT_OK_VALUE ||
        array_enlarge(array, Q8Z_INITIAL_ARRAY_SIZE) < 0) {
        (void)q8z_free(&array->mem);
        (void)q8z_free(&record);
        return nullptr;
    }
    return array;
}

// Takes no storage: the first insert finds capacity 0 and allocates. The record's old contents are
// overwritten, not freed.
int q8z_array_init(q8z_array *array, uint32_t element_size) {
    Q8Z_ENSURE_REF(array);
    *array = q8z_array{};
    array->element_size = element_size;
    Q8Z_GUARD(q8z_array_validate(array));
    return 0;
}

int q8z_array_pushback(q8z_array *array, void **element) {
    Q8Z_GUARD(q8z_array_validate(array));
    Q8Z_ENSURE_REF(element);
    return q8z_array_insert(array, array->len, element);
}

int q8z_array_get(q8z_array *array, uint32_t idx, void **element) {
    Q8Z_GUARD(q8z_array_validate(array));
    Q8Z_ENSURE_REF(element);
    Q8Z_ENSURE(idx < array->len, Q8Z_ERR_ARRAY_INDEX_OOB);
    *element = array->mem.data + static_cast<size_t>(array->element_size) * idx;
    return 0;
}

int q8z_array_insert(q8z_array *array, uint32_t idx, void **element) {
    Q8Z_GUARD(q8z_array_validate(array));
    Q8Z_ENSURE_REF(element);
    // idx may equal len, which appends; q8z_array_get and q8z_array_remove need an idx below len.
    Q8Z_ENSURE(idx <= array->len, Q8Z_ERR_ARRAY_INDEX_OOB);
    uint32_t capacity = 0;
    Q8Z_GUARD(array_capacity(array, &capacity));
    if (array->len >= capacity) {
        uint32_t new_capacity = 0;
        // Capacity 16 doubles to 32, unless the minimum below is larger. Capacity 0 stays 0 when
        // doubled, so only that minimum gets an empty array started.
        Q8Z_GUARD(q8z_mul_overflow(capacity, 2, &new_capacity));
        if (new_capacity < Q8Z_INITIAL_ARRAY_SIZE) {
            new_capacity = Q8Z_INITIAL_ARRAY_SIZE;
        }
        Q8Z_GUARD(array_enlarge(array, new_capacity));
    }
    const size_t es = array->element_size;
    // With 4-byte elements, len 5 and idx 2, 12 bytes move from offset 8 to offset 12. The opened
    // slot keeps its old bytes until the caller writes it.
    if (idx < array->len) {
        std::memmove(array->mem.data + es * (idx + 1), array->mem.data + es * idx, es * (array->len - idx));
    }
    *element = array->mem.data + es * idx;
    array->len++;
    return 0;
}

int q8z_array_insert_and_copy(q8z_array *array, uint32_t idx, void *element) {
    // Checked before the insert, so that a null element does not leave an unfilled slot behind.
    Q8Z_ENSURE_REF(element);
    void *slot = nullptr;
    Q8Z_GUARD(q8z_array_insert(array, idx, &slot));
    Q8Z_CHECKED_MEMCPY(slot, element, array->element_size);
    return 0;
}

int q8z_array_remove(q8z_array *array, uint32_t idx) {
    Q8Z_GUARD(q8z_array_validate(array));
    Q8Z_ENSURE(idx < array->len, Q8Z_ERR_ARRAY_INDEX_OOB);
    const size_t es = array->element_size;
    // With 4-byte elements, len 5 and idx 2, 8 bytes move from offset 12 to offset 8, and the
    // vacated slot at offset 16 is cleared below. Removing the last element moves nothing.
    std::memmove(array->mem.data + es * idx, array->mem.data + es * (idx + 1), es * (array->len - idx - 1));
    array->len--;
    std::memset(array->mem.data + es * array->len, 0, es);
    return 0;
}

int q8z_array_num_elements(q8z_array *array, uint32_t *len) {
    Q8Z_GUARD(q8z_array_validate(array));
    Q8Z_ENSURE_REF(len);
    *len = array->len;
    return 0;
}

int q8z_array_capacity(q8z_array *array, uint32_t *capacity) {
    Q8Z_GUARD(q8z_array_validate(array));
    Q8Z_ENSURE_REF(capacity);
    return array_capacity(array, capacity);
}

int q8z_array_free_p(q8z_array **parray) {
    Q8Z_ENSURE_REF(parray);
    q8z_array *array = *parray;
    Q8Z_ENSURE_REF(array);
    // The storage goes first, because the blob describing it lives inside the record freed next.
    Q8Z_GUARD(q8z_free(&array->mem));
    Q8Z_GUARD(q8z_free_object(reinterpret_cast<uint8_t **>(parray), sizeof(q8z_array)));
    return 0;
}

// Passes the address of its own parameter, so the caller's pointer is not changed and must not be
// used afterwards.
int q8z_array_free(q8z_array *array) {
    Q8Z_ENSURE_REF(array);
    return q8z_array_free_p(&array);
}

}  // extern "C"
