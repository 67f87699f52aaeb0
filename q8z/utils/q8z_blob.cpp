// Blob views and byte operations (no allocation here).
#include <cctype>
#include <cstring>

#include "internal/macros.h"
#include "q8z/blob.h"
#include "utils/q8z_safety.h"

extern "C" {

// Describes bytes either as growable memory or as a borrowed view, and works on them in place. A
// growable blob's size stays within allocated, while a view has allocated 0 and relies on the size
// its creator gave. The byte operations validate before they touch data. q8z_blob_init and
// q8z_blob_slice build views, which are usable only as long as the memory behind them.
q8z_result q8z_blob_validate(const q8z_blob *b) {
    Q8Z_ENSURE_REF(b);
    Q8Z_ENSURE(b->data != nullptr || b->size == 0, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(b->data != nullptr || b->allocated == 0, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(b->growable || b->allocated == 0, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(!b->growable || b->size <= b->allocated, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(b->allocated == 0 || b->data != nullptr, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(b->size == 0 || b->data != nullptr, Q8Z_ERR_SAFETY);
    return Q8Z_OK_RESULT;
}

bool q8z_blob_is_growable(const q8z_blob *b) {
    // An all-zero blob counts as growable although its flag is unset, since it borrows no memory.
    return b != nullptr && (b->growable || (b->data == nullptr && b->size == 0 && b->allocated == 0));
}

int q8z_blob_init(q8z_blob *b, uint8_t *data, uint32_t size) {
    Q8Z_ENSURE_REF(b);
    Q8Z_ENSURE(size == 0 || data != nullptr, Q8Z_ERR_SAFETY);
    b->data = data;
    b->size = size;
    b->allocated = 0;
    b->growable = 0;
    Q8Z_GUARD(q8z_blob_validate(b));
    return 0;
}

int q8z_blob_zero(q8z_blob *b) {
    Q8Z_GUARD(q8z_blob_validate(b));
    // A 20-byte view has allocated 0, so 20 bytes are cleared; a growable blob with size 10 and
    // allocated 64 has all 64 cleared.
    const uint32_t m = b->size > b->allocated ? b->size : b->allocated;
    if (m > 0) {
        Q8Z_ENSURE_REF(b->data);
        std::memset(b->data, 0, m);
    }
    Q8Z_GUARD(q8z_blob_validate(b));
    return 0;
}

int q8z_blob_slice(const q8z_blob *b, q8z_blob *slice, uint32_t offset, uint32_t size) {
    Q8Z_GUARD(q8z_blob_validate(b));
    Q8Z_GUARD(q8z_blob_validate(slice));
    uint32_t end = 0;
    // Unchecked, offset 0xFFFFFFFF with size 2 would wrap to end 1 and pass the bound below.
    Q8Z_GUARD(q8z_add_overflow(offset, size, &end));
    Q8Z_ENSURE(end <= b->size, Q8Z_ERR_SIZE_MISMATCH);
    // The slice's old pointer is overwritten, not freed, so it must not own memory.
    slice->data = b->data != nullptr ? b->data + offset : nullptr;
    slice->size = size;
    slice->allocated = 0;
    slice->growable = 0;
    Q8Z_GUARD(q8z_blob_validate(slice));
    return 0;
}

int q8z_blob_char_to_lower(q8z_blob *b) {
    Q8Z_GUARD(q8z_blob_validate(b));
    for (uint32_t i = 0; i < b->size; ++i) {
        b->data[i] = static_cast<uint8_t>(std::tolower(b->data[i]));
    }
    return 0;
}

static int hex_nibble(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// blob->size is the available room on entry and the number of bytes written on success; on failure
// it is unchanged, though some bytes may have been written. "4f 0A" gives 0x4f and 0x0a, while a
// space inside a pair is an error.
int q8z_hex_string_to_bytes(const char *str, q8z_blob *blob) {
    Q8Z_ENSURE_REF(str);
    Q8Z_GUARD(q8z_blob_validate(blob));
    const size_t len = std::strlen(str);
    uint32_t out = 0;
    for (size_t i = 0; i < len;) {
        if (str[i] == ' ') {
            ++i;
            continue;
        }
        const int hi = hex_nibble(str[i]);
        Q8Z_ENSURE(hi >= 0, Q8Z_ERR_INVALID_HEX);
        const int lo = hex_nibble(str[i + 1]);  // the terminating zero makes an odd count fail here
        Q8Z_ENSURE(lo >= 0, Q8Z_ERR_INVALID_HEX);
        Q8Z_ENSURE(out < blob->size, Q8Z_ERR_INVALID_HEX);
        blob->data[out++] = static_cast<uint8_t>((hi << 4) | lo);
        i += 2;
    }
    blob->size = out;
    Q8Z_GUARD(q8z_blob_validate(blob));
    return 0;
}

}  // extern "C"
