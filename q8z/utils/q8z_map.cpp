// q8z_map: open-addressing map from byte strings to byte strings, filled then completed.
#include <cstring>

#include "internal/macros.h"
#include "q8z/containers.h"
#include "q8z/hash.h"
#include "q8z/mem.h"
#include "utils/q8z_safety.h"

namespace {

// Stores copies of keys and values in one table, each entry at its key's hash slot or the next
// empty one after it. A map is filled with add or put, then locked by q8z_map_complete, and only
// then can it be searched; q8z_map_unlock opens it for changes again. map_store and map_embiggen
// call each other: a store may first grow the table, and growing stores the old entries into a new
// one. A key size of 0 marks a slot as empty, which storing, searching and freeing rely on.
constexpr uint32_t kDefaultCapacity = 1024;

// The home slot: the first four bytes of SHA-256(key), little-endian, modulo the capacity.
int map_slot(const q8z_map *map, const q8z_blob *key, uint32_t *slot) {
    Q8Z_ENSURE(map->capacity != 0, Q8Z_ERR_SAFETY);
    uint8_t digest[32];
    q8z_hash_state sha256{};
    Q8Z_GUARD(q8z_hash_new(&sha256));
    // Errors are collected in rc rather than returned at once, so that the hash state is freed
    // even when a step fails.
    int rc = q8z_hash_init(&sha256, Q8Z_HASH_SHA256);
    if (rc == 0) {
        rc = q8z_hash_update(&sha256, key->data, key->size);
    }
    if (rc == 0) {
        rc = q8z_hash_digest(&sha256, digest, sizeof(digest));
    }
    q8z_hash_free(&sha256);
    Q8Z_GUARD(rc);
    // Digest bytes 01 02 00 00 give 0x0201, which is 513; with capacity 100 the slot is 13.
    // Building the number by shifts gives the same slot whatever the machine's byte order.
    const uint32_t h = static_cast<uint32_t>(digest[0]) | (static_cast<uint32_t>(digest[1]) << 8) |
                       (static_cast<uint32_t>(digest[2]) << 16) | (static_cast<uint32_t>(digest[3]) << 24);
    *slot = h % map->capacity;
    return 0;
}

bool same_key(const q8z_blob *a, const q8z_blob *b) {
    // Two empty keys match without calling memcmp, which must not be given null pointers even for
    // length 0.
    return a->size == b->size && (a->size == 0 || std::memcmp(a->data, b->data, a->size) == 0);
}

int alloc_table(uint32_t capacity, q8z_map_entry **table) {
    uint32_t bytes = 0;
    Q8Z_GUARD(q8z_mul_overflow(capacity, sizeof(q8z_map_entry), &bytes));
    q8z_blob mem{};
    Q8Z_GUARD(q8z_alloc(&mem, bytes));
    // Zeroed entries have key size 0, so the whole table starts out empty.
    std::memset(mem.data, 0, bytes);
    *table = reinterpret_cast<q8z_map_entry *>(mem.data);
    return 0;
}

// Frees every stored key and value of a table and then the table itself.
int free_table(q8z_map_entry **table, uint32_t capacity) {
    int rc = 0;
    if (*table == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < capacity; ++i) {
        if ((*table)[i].key.size != 0) {
            // Failures are gathered so that the remaining entries and the table itself are still
            // freed.
            rc |= q8z_free(&(*table)[i].key);
            rc |= q8z_free(&(*table)[i].value);
        }
    }
    rc |= q8z_free_object(reinterpret_cast<uint8_t **>(table), capacity * static_cast<uint32_t>(sizeof(q8z_map_entry)));
    Q8Z_GUARD(rc);
    return 0;
}

int map_store(q8z_map *map, q8z_blob *key, q8z_blob *value, bool replace);

// A slot depends on the capacity, so entries cannot keep their places: each is stored anew, with
// fresh copies of its key and value, before the old table is freed.
int map_embiggen(q8z_map *map, uint32_t capacity) {
    Q8Z_ENSURE(!map->immutable, Q8Z_ERR_MAP_IMMUTABLE);
    q8z_map bigger{};
    bigger.capacity = capacity;
    Q8Z_GUARD(alloc_table(capacity, &bigger.table));
    for (uint32_t i = 0; i < map->capacity; ++i) {
        q8z_map_entry *e = &map->table[i];
        if (e->key.size == 0) {
            continue;
        }
        if (map_store(&bigger, &e->key, &e->value, false) < 0) {
            // The old table is untouched until the new one is complete.
            (void)free_table(&bigger.table, bigger.capacity);
            return ::q8z::failure{};
        }
    }
    Q8Z_GUARD(free_table(&map->table, map->capacity));
    map->capacity = bigger.capacity;
    map->size = bigger.size;
    map->table = bigger.table;
    map->immutable = false;
    return 0;
}

int map_store(q8z_map *map, q8z_blob *key, q8z_blob *value, bool replace) {
    Q8Z_ENSURE(!map->immutable, Q8Z_ERR_MAP_IMMUTABLE);
    // Checked before the store: capacity 4 with 2 entries takes a third, and the next call sees 4
    // < 6 and grows to 8. The product is 64-bit so that it cannot wrap.
    if (map->capacity < 2 * static_cast<uint64_t>(map->size)) {
        uint32_t doubled = 0;
        Q8Z_GUARD(q8z_mul_overflow(map->capacity, 2, &doubled));
        Q8Z_GUARD(map_embiggen(map, doubled));
    }
    uint32_t slot = 0;
    // Computed after any growth, because a slot is only right for the current capacity.
    Q8Z_GUARD(map_slot(map, key, &slot));
    for (uint32_t probes = 0; probes < map->capacity; ++probes) {
        q8z_map_entry *e = &map->table[slot];
        if (e->key.size == 0) {
            q8z_blob k{};
            q8z_blob v{};
            // Both copies are made before the entry is written, so a failed copy leaves the slot
            // empty.
            Q8Z_GUARD(q8z_dup(key, &k));
            if (q8z_dup(value, &v) < 0) {
                (void)q8z_free(&k);
                return ::q8z::failure{};
            }
            e->key = k;
            e->value = v;
            map->size++;
            return 0;
        }
        if (same_key(&e->key, key)) {
            // q8z_map_add stops here on a known key and keeps the old value; q8z_map_put goes on
            // to replace it.
            Q8Z_ENSURE(replace, Q8Z_ERR_MAP_DUPLICATE);
            Q8Z_GUARD(q8z_free(&e->key));
            Q8Z_GUARD(q8z_free(&e->value));
            map->size--;
            continue;  // the slot is empty now: store here on the next pass
        }
        // Wraps at the end of the table: with capacity 8, slot 7 is followed by slot 0.
        slot = (slot + 1) % map->capacity;
    }
    Q8Z_BAIL(Q8Z_ERR_SAFETY);  // unreachable while the table is kept at most half full
}

}  // namespace

extern "C" {

q8z_map *q8z_map_new(void) { return q8z_map_new_with_initial_capacity(kDefaultCapacity); }

q8z_map *q8z_map_new_with_initial_capacity(uint32_t capacity) {
    Q8Z_ENSURE(capacity != 0, Q8Z_ERR_MAP_INVALID_MAP_SIZE);
    q8z_blob record{};
    Q8Z_GUARD(q8z_alloc(&record, sizeof(q8z_map)));
    auto *map = reinterpret_cast<q8z_map *>(record.data);
    *map = q8z_map{};
    // The fresh record has capacity 0 and no table, so growing it copies and frees nothing and
    // simply installs the first table.
    if (map_embiggen(map, capacity) < 0) {
        (void)q8z_free(&record);
        return nullptr;
    }
    return map;
}

int q8z_map_add(q8z_map *map, q8z_blob *key, q8z_blob *value) {
    Q8Z_ENSURE_REF(map);
    return map_store(map, key, value, false);
}

int q8z_map_put(q8z_map *map, q8z_blob *key, q8z_blob *value) {
    Q8Z_ENSURE_REF(map);
    return map_store(map, key, value, true);
}

int q8z_map_complete(q8z_map *map) {
    Q8Z_ENSURE_REF(map);
    map->immutable = true;
    return 0;
}

int q8z_map_unlock(q8z_map *map) {
    Q8Z_ENSURE_REF(map);
    map->immutable = false;
    return 0;
}

int q8z_map_lookup(const q8z_map *map, q8z_blob *key, q8z_blob *value, bool *key_found) {
    Q8Z_ENSURE_REF(map);
    Q8Z_ENSURE_REF(key);
    Q8Z_ENSURE_REF(value);
    Q8Z_ENSURE_REF(key_found);
    Q8Z_ENSURE(map->immutable, Q8Z_ERR_MAP_MUTABLE);
    uint32_t slot = 0;
    Q8Z_GUARD(map_slot(map, key, &slot));
    for (uint32_t probes = 0; probes < map->capacity; ++probes) {
        const q8z_map_entry *e = &map->table[slot];
        // A store takes the first empty slot from the home slot on, so the search can end at the
        // first gap.
        if (e->key.size == 0) {
            break;
        }
        if (same_key(&e->key, key)) {
            // The value is borrowed from the table, not copied: the caller must not free it, nor
            // use it after the entry is replaced, the table grows or the map is freed. When the
            // key is not found, value is left as it was.
            value->data = e->value.data;
            value->size = e->value.size;
            *key_found = true;
            return 0;
        }
        slot = (slot + 1) % map->capacity;
    }
    *key_found = false;
    return 0;
}

int q8z_map_free(q8z_map *map) {
    if (map == nullptr) {
        return 0;
    }
    // Works on a locked map as well; the table goes before the record that holds its address and
    // capacity.
    Q8Z_GUARD(free_table(&map->table, map->capacity));
    uint8_t *record = reinterpret_cast<uint8_t *>(map);
    Q8Z_GUARD(q8z_free_object(&record, sizeof(q8z_map)));
    return 0;
}

}  // extern "C"
