/* Containers: a growable array of fixed-size elements, a sorted set, and a byte-string map. */
#ifndef Q8Z_CONTAINERS_H
#define Q8Z_CONTAINERS_H

#include <stdbool.h>
#include <stdint.h>

#include "q8z/blob.h"
#include "q8z/error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps data in three containers. The array packs untyped elements of one run-time size into a
   single blob, the set points to such an array and pairs it with the comparator that orders it,
   and the map has its own table of key and value blobs. A map also alternates between being filled
   and being searched. */
#define Q8Z_INITIAL_ARRAY_SIZE 16

struct q8z_array {
    struct q8z_blob mem;
    /* Counts elements, not bytes: with an element_size of 12, a len of 3 covers 36 bytes of mem. */
    uint32_t len;
    uint32_t element_size;
};

q8z_result q8z_array_validate(const struct q8z_array *array);
struct q8z_array *q8z_array_new(uint32_t element_size);
int q8z_array_init(struct q8z_array *array, uint32_t element_size);
int q8z_array_pushback(struct q8z_array *array, void **element);
int q8z_array_get(struct q8z_array *array, uint32_t idx, void **element);
int q8z_array_insert(struct q8z_array *array, uint32_t idx, void **element);
int q8z_array_insert_and_copy(struct q8z_array *array, uint32_t idx, void *element);
int q8z_array_remove(struct q8z_array *array, uint32_t idx);
int q8z_array_num_elements(struct q8z_array *array, uint32_t *len);
int q8z_array_capacity(struct q8z_array *array, uint32_t *capacity);
int q8z_array_free_p(struct q8z_array **parray);
int q8z_array_free(struct q8z_array *array);

struct q8z_set {
    struct q8z_array *data;
    /* Must order elements consistently, since the binary search depends on that order; changing a
       stored element so that it compares differently would break the search. */
    int (*comparator)(const void *, const void *);
};

q8z_result q8z_set_validate(const struct q8z_set *set);
struct q8z_set *q8z_set_new(uint32_t element_size, int (*comparator)(const void *, const void *));
int q8z_set_add(struct q8z_set *set, void *element);
int q8z_set_get(struct q8z_set *set, uint32_t idx, void **element);
int q8z_set_remove(struct q8z_set *set, uint32_t idx);
int q8z_set_free_p(struct q8z_set **pset);
int q8z_set_free(struct q8z_set *set);
int q8z_set_len(struct q8z_set *set, uint32_t *len);
int q8z_set_binary_search(struct q8z_set *set, void *element, uint32_t *out);

struct q8z_map_entry {
    struct q8z_blob key;
    struct q8z_blob value;
};

struct q8z_map {
    uint32_t capacity;
    uint32_t size;
    /* Separates filling from searching: the error table has one code for updating an immutable map
       and another for looking up in a mutable one. */
    bool immutable;
    struct q8z_map_entry *table;
};

struct q8z_map *q8z_map_new(void);
struct q8z_map *q8z_map_new_with_initial_capacity(uint32_t capacity);
int q8z_map_add(struct q8z_map *map, struct q8z_blob *key, struct q8z_blob *value);
int q8z_map_put(struct q8z_map *map, struct q8z_blob *key, struct q8z_blob *value);
int q8z_map_complete(struct q8z_map *map);
int q8z_map_unlock(struct q8z_map *map);
/* key_found is separate from the return value, so an absent key can be told from a failure. */
int q8z_map_lookup(const struct q8z_map *map, struct q8z_blob *key, struct q8z_blob *value, bool *key_found);
int q8z_map_free(struct q8z_map *map);

#ifdef __cplusplus
}
#endif

#endif /* Q8Z_CONTAINERS_H */
