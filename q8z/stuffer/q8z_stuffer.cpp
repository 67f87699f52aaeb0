// The stuffer: a blob with read and write cursors, optional ownership and growth.
#include <cstring>

#include "internal/macros.h"
#include "q8z/mem.h"
#include "utils/q8z_safety.h"
#include "q8z/stuffer.h"

extern "C" {

// Manages a byte buffer through offsets that keep read_cursor <= write_cursor <= high_water_mark
// <= blob.size. Consuming reads advance through q8z_stuffer_skip_read and writes through
// q8z_stuffer_skip_write, which makes room first; the bytes are then found at the cursor minus the
// length. Growth may move the storage, so addresses are formed only after space is reserved.
// Handing out a raw pointer taints the stuffer, which blocks resizing until it is wiped or set up
// afresh. Reservations remember an offset to be filled in later, typically with a length.
q8z_result q8z_stuffer_validate(const q8z_stuffer *stuffer) {
    Q8Z_ENSURE_REF(stuffer);
    Q8Z_GUARD(q8z_blob_validate(&stuffer->blob));
    // Growing reallocates the blob, which is only allowed on storage the stuffer owns.
    Q8Z_ENSURE(!stuffer->growable || stuffer->alloced, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(stuffer->high_water_mark <= stuffer->blob.size, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(stuffer->write_cursor <= stuffer->high_water_mark, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(stuffer->read_cursor <= stuffer->write_cursor, Q8Z_ERR_SAFETY);
    return Q8Z_OK_RESULT;
}

// Ties a reservation to the current state of its stuffer, since the stuffer may have changed after
// the space was reserved.
q8z_result q8z_stuffer_reservation_validate(const q8z_stuffer_reservation *reservation) {
    Q8Z_ENSURE_REF(reservation);
    const q8z_stuffer *stuffer = reservation->stuffer;
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    Q8Z_ENSURE(reservation->length <= stuffer->blob.size, Q8Z_ERR_SAFETY);
    if (reservation->length > 0) {
        // A nonempty reservation has to start before the write cursor. After a rewrite or wipe the
        // cursor is 0, so an old reservation is refused until enough has been written again.
        Q8Z_ENSURE(reservation->write_cursor < stuffer->write_cursor, Q8Z_ERR_SAFETY);
        Q8Z_ENSURE(stuffer->blob.data != nullptr, Q8Z_ERR_SAFETY);
    }
    return Q8Z_OK_RESULT;
}

// Copies the blob descriptor, not the bytes, so the memory must outlive the stuffer. The write
// cursor starts at 0, which means that content already in the blob is not readable until
// q8z_stuffer_skip_write moves past it. The alloced flag stays 0, so q8z_stuffer_free will not
// release this memory.
int q8z_stuffer_init(q8z_stuffer *stuffer, q8z_blob *in) {
    Q8Z_ENSURE_REF(stuffer);
    Q8Z_GUARD(q8z_blob_validate(in));
    *stuffer = q8z_stuffer{};
    stuffer->blob = *in;
    return 0;
}

// The stuffer is reset before allocating, so a failed allocation leaves it empty instead of
// holding old pointers.
int q8z_stuffer_alloc(q8z_stuffer *stuffer, uint32_t size) {
    Q8Z_ENSURE_REF(stuffer);
    *stuffer = q8z_stuffer{};
    q8z_blob mem{};
    Q8Z_GUARD(q8z_alloc(&mem, size));
    Q8Z_GUARD(q8z_stuffer_init(stuffer, &mem));
    // Has to follow q8z_stuffer_init, which clears the whole struct including this flag.
    stuffer->alloced = 1;
    return 0;
}

int q8z_stuffer_growable_alloc(q8z_stuffer *stuffer, uint32_t size) {
    Q8Z_GUARD(q8z_stuffer_alloc(stuffer, size));
    stuffer->growable = 1;
    return 0;
}

int q8z_stuffer_free(q8z_stuffer *stuffer) {
    Q8Z_ENSURE_REF(stuffer);
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    // Storage supplied by the caller is only detached here; it is neither released nor wiped.
    if (stuffer->alloced) {
        Q8Z_GUARD(q8z_free(&stuffer->blob));
    }
    *stuffer = q8z_stuffer{};
    return 0;
}

// Clears the content but keeps the storage and the alloced and growable flags, so the stuffer can
// be reused at once.
int q8z_stuffer_wipe(q8z_stuffer *stuffer) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    // The wipe runs to the high water mark rather than the write cursor, because
    // q8z_stuffer_rewrite moves the cursor back and leaves old bytes behind it.
    if (stuffer->high_water_mark > 0) {
        std::memset(stuffer->blob.data, Q8Z_STUFFER_WIPE_BYTE, stuffer->high_water_mark);
    }
    // Resizing is possible again from here on, so pointers from earlier raw reads or writes must
    // no longer be used.
    stuffer->tainted = 0;
    stuffer->read_cursor = 0;
    stuffer->write_cursor = 0;
    stuffer->high_water_mark = 0;
    return 0;
}

// Drops the last n written bytes. With write_cursor 10, read_cursor 9 and n = 4, bytes 6 to 9 are
// wiped and both cursors end at 6. The high water mark stays where it was.
int q8z_stuffer_wipe_n(q8z_stuffer *stuffer, uint32_t n) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    // Going to the full wipe here also keeps the subtraction below from wrapping.
    if (n >= stuffer->write_cursor) {
        return q8z_stuffer_wipe(stuffer);
    }
    stuffer->write_cursor -= n;
    std::memset(stuffer->blob.data + stuffer->write_cursor, Q8Z_STUFFER_WIPE_BYTE, n);
    if (stuffer->read_cursor > stuffer->write_cursor) {
        stuffer->read_cursor = stuffer->write_cursor;
    }
    return 0;
}

int q8z_stuffer_resize(q8z_stuffer *stuffer, uint32_t size) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    // A raw pointer may still be in use, and reallocating could leave it dangling.
    Q8Z_ENSURE(!stuffer->tainted, Q8Z_ERR_RESIZE_TAINTED_STUFFER);
    Q8Z_ENSURE(stuffer->growable, Q8Z_ERR_RESIZE_STATIC_STUFFER);
    if (size == stuffer->blob.size) {
        return 0;
    }
    // The wipe comes first because it needs the data pointer and resets the cursors to match an
    // empty blob. The growable flag survives, so later writes can allocate again.
    if (size == 0) {
        (void)q8z_stuffer_wipe(stuffer);
        return q8z_free(&stuffer->blob);
    }
    // Shrinking happens in place without reallocation. Going from 100 to 60 with cursors 20 and 80
    // and a mark of 90 wipes bytes 60 to 99 and leaves 20, 60 and 60. The tail must be wiped
    // before blob.size is lowered, since the old size gives its length.
    if (size < stuffer->blob.size) {
        std::memset(stuffer->blob.data + size, Q8Z_STUFFER_WIPE_BYTE, stuffer->blob.size - size);
        if (stuffer->read_cursor > size) {
            stuffer->read_cursor = size;
        }
        if (stuffer->write_cursor > size) {
            stuffer->write_cursor = size;
        }
        if (stuffer->high_water_mark > size) {
            stuffer->high_water_mark = size;
        }
        stuffer->blob.size = size;
        return 0;
    }
    // The cursors are offsets, so they stay correct even if the data moves.
    Q8Z_GUARD(q8z_realloc(&stuffer->blob, size));
    return 0;
}

// Empty means that there is no storage at all, not that nothing is unread. If storage exists, the
// call succeeds without looking at size.
int q8z_stuffer_resize_if_empty(q8z_stuffer *stuffer, uint32_t size) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    if (stuffer->blob.data == nullptr) {
        Q8Z_ENSURE(!stuffer->tainted, Q8Z_ERR_RESIZE_TAINTED_STUFFER);
        Q8Z_ENSURE(stuffer->growable, Q8Z_ERR_RESIZE_STATIC_STUFFER);
        Q8Z_GUARD(q8z_realloc(&stuffer->blob, size));
    }
    return 0;
}

// Old bytes stay in place, and the high water mark is deliberately not lowered, so a later wipe
// still covers them.
int q8z_stuffer_rewrite(q8z_stuffer *stuffer) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    stuffer->write_cursor = 0;
    stuffer->read_cursor = 0;
    return 0;
}

int q8z_stuffer_reread(q8z_stuffer *stuffer) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    stuffer->read_cursor = 0;
    return 0;
}

int q8z_stuffer_rewind_read(q8z_stuffer *stuffer, uint32_t size) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    // The cursor is unsigned, so rewinding past the start would wrap to a huge offset.
    Q8Z_ENSURE(stuffer->read_cursor >= size, Q8Z_ERR_STUFFER_OUT_OF_DATA);
    stuffer->read_cursor -= size;
    return 0;
}

// Compares the cursors without validating. Null gives false, while a fresh stuffer with both
// cursors at 0 counts as consumed.
bool q8z_stuffer_is_consumed(const q8z_stuffer *stuffer) {
    return stuffer != nullptr && stuffer->read_cursor == stuffer->write_cursor;
}

/* Reading */

int q8z_stuffer_skip_read(q8z_stuffer *stuffer, uint32_t n) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    // Comparing against the unread amount avoids adding n to the cursor, a sum that could
    // overflow.
    Q8Z_ENSURE(q8z_stuffer_data_available(stuffer) >= n, Q8Z_ERR_STUFFER_OUT_OF_DATA);
    stuffer->read_cursor += n;
    return 0;
}

void *q8z_stuffer_raw_read(q8z_stuffer *stuffer, uint32_t data_len) {
    Q8Z_GUARD(q8z_stuffer_skip_read(stuffer, data_len));
    stuffer->tainted = 1;
    Q8Z_ENSURE_REF(stuffer->blob.data);
    // The cursor has already moved past the data, so the length is subtracted to get back to its
    // start.
    return stuffer->blob.data + stuffer->read_cursor - data_len;
}

// out->size is the exact amount wanted: with fewer unread bytes the call fails rather than filling
// the blob partly.
int q8z_stuffer_read(q8z_stuffer *stuffer, q8z_blob *out) {
    Q8Z_ENSURE_REF(out);
    return q8z_stuffer_read_bytes(stuffer, out->data, out->size);
}

int q8z_stuffer_read_bytes(q8z_stuffer *stuffer, uint8_t *out, uint32_t n) {
    Q8Z_ENSURE_REF(out);
    Q8Z_GUARD(q8z_stuffer_skip_read(stuffer, n));
    // Applies to a zero-length read as well, so reading 0 bytes from a stuffer without storage is
    // an error.
    Q8Z_ENSURE_REF(stuffer->blob.data);
    const uint8_t *src = stuffer->blob.data + stuffer->read_cursor - n;
    Q8Z_CHECKED_MEMCPY(out, src, n);
    return 0;
}

// Zeroes the source bytes once they are copied, so rewinding the read cursor afterwards yields
// zeros instead of the data.
int q8z_stuffer_erase_and_read_bytes(q8z_stuffer *stuffer, uint8_t *out, uint32_t n) {
    Q8Z_GUARD(q8z_stuffer_read_bytes(stuffer, out, n));
    if (n > 0) {
        std::memset(stuffer->blob.data + stuffer->read_cursor - n, 0, n);
    }
    return 0;
}

int q8z_stuffer_erase_and_read(q8z_stuffer *stuffer, q8z_blob *out) {
    Q8Z_ENSURE_REF(out);
    return q8z_stuffer_erase_and_read_bytes(stuffer, out->data, out->size);
}

int q8z_stuffer_read_uint8(q8z_stuffer *stuffer, uint8_t *u) { return q8z_stuffer_read_bytes(stuffer, u, 1); }

// Reads a big-endian integer by shifting in one byte at a time: 01 02 03 becomes 0x010203 = 66051.
// The length must not exceed the 8 bytes of buf, and u is left untouched if the read fails.
static int read_network_order(q8z_stuffer *stuffer, uint64_t *u, uint32_t length) {
    uint8_t buf[8];
    Q8Z_GUARD(q8z_stuffer_read_bytes(stuffer, buf, length));
    uint64_t v = 0;
    for (uint32_t i = 0; i < length; ++i) {
        v = (v << 8) | buf[i];
    }
    *u = v;
    return 0;
}

int q8z_stuffer_read_uint16(q8z_stuffer *stuffer, uint16_t *u) {
    Q8Z_ENSURE_REF(u);
    uint64_t v = 0;
    Q8Z_GUARD(read_network_order(stuffer, &v, 2));
    *u = static_cast<uint16_t>(v);
    return 0;
}

// Three bytes go into a 32-bit value, so the result never exceeds 0xFFFFFF.
int q8z_stuffer_read_uint24(q8z_stuffer *stuffer, uint32_t *u) {
    Q8Z_ENSURE_REF(u);
    uint64_t v = 0;
    Q8Z_GUARD(read_network_order(stuffer, &v, 3));
    *u = static_cast<uint32_t>(v);
    return 0;
}

int q8z_stuffer_read_uint32(q8z_stuffer *stuffer, uint32_t *u) {
    Q8Z_ENSURE_REF(u);
    uint64_t v = 0;
    Q8Z_GUARD(read_network_order(stuffer, &v, 4));
    *u = static_cast<uint32_t>(v);
    return 0;
}

int q8z_stuffer_read_uint64(q8z_stuffer *stuffer, uint64_t *u) {
    Q8Z_ENSURE_REF(u);
    return read_network_order(stuffer, u, 8);
}

/* Writing */

int q8z_stuffer_reserve_space(q8z_stuffer *stuffer, uint32_t n) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    const uint32_t room = q8z_stuffer_space_remaining(stuffer);
    if (room >= n) {
        return 0;
    }
    Q8Z_ENSURE(stuffer->growable, Q8Z_ERR_STUFFER_IS_FULL);
    // Only the missing part counts: with 3 bytes free and n = 10 the shortfall is 7. Growth is
    // then raised to the minimum step, so that a run of small writes does not reallocate each
    // time.
    const uint32_t shortfall = n - room;
    const uint32_t growth = shortfall > Q8Z_MIN_STUFFER_GROWTH_IN_BYTES ? shortfall : Q8Z_MIN_STUFFER_GROWTH_IN_BYTES;
    uint32_t new_size = 0;
    // A sum beyond 32 bits would wrap to a small size and turn the growth into a shrink.
    Q8Z_GUARD(q8z_add_overflow(stuffer->blob.size, growth, &new_size));
    Q8Z_GUARD(q8z_stuffer_resize(stuffer, new_size));
    return 0;
}

// Makes n bytes readable without setting them, so the caller must fill the range or it exposes
// whatever the buffer held.
int q8z_stuffer_skip_write(q8z_stuffer *stuffer, uint32_t n) {
    Q8Z_GUARD(q8z_stuffer_reserve_space(stuffer, n));
    stuffer->write_cursor += n;
    // The mark only rises here: overwriting earlier bytes after a rewrite leaves it alone.
    if (stuffer->high_water_mark < stuffer->write_cursor) {
        stuffer->high_water_mark = stuffer->write_cursor;
    }
    return 0;
}

void *q8z_stuffer_raw_write(q8z_stuffer *stuffer, uint32_t data_len) {
    Q8Z_GUARD(q8z_stuffer_skip_write(stuffer, data_len));
    // Set after the space is reserved, because a tainted stuffer cannot be resized. For the same
    // reason a second raw write succeeds only if the room is already there.
    stuffer->tainted = 1;
    Q8Z_ENSURE_REF(stuffer->blob.data);
    return stuffer->blob.data + stuffer->write_cursor - data_len;
}

int q8z_stuffer_write(q8z_stuffer *stuffer, const q8z_blob *in) {
    Q8Z_GUARD(q8z_blob_validate(in));
    return q8z_stuffer_write_bytes(stuffer, in->data, in->size);
}

int q8z_stuffer_write_bytes(q8z_stuffer *stuffer, const uint8_t *data, uint32_t size) {
    Q8Z_ENSURE(size == 0 || data != nullptr, Q8Z_ERR_SAFETY);
    Q8Z_GUARD(q8z_stuffer_skip_write(stuffer, size));
    if (size == 0) {
        return 0;
    }
    // Computed after the space is reserved, since growth may have moved the blob.
    uint8_t *dst = stuffer->blob.data + stuffer->write_cursor - size;
    Q8Z_ENSURE_REF(stuffer->blob.data);
    // The bytes may already be in their place, and then there is nothing to copy.
    if (dst != data) {
        Q8Z_CHECKED_MEMCPY(dst, data, size);
    }
    return 0;
}

// Treats the vectors as one continuous byte sequence and writes size bytes of it, starting offs
// bytes in. The destination comes from q8z_stuffer_raw_write, so the stuffer is tainted afterwards
// and cannot grow until wiped.
int q8z_stuffer_writev_bytes(q8z_stuffer *stuffer, const struct iovec *iov, size_t iov_count, uint32_t offs,
                             uint32_t size) {
    Q8Z_ENSURE_REF(iov);
    // The vectors must supply every byte asked for: a short supply would otherwise leave
    // whatever the stuffer held before in the written range.
    uint64_t supplied = 0;
    // The sum is made in 64 bits so that offs + size cannot wrap, and counting stops once enough
    // bytes are found.
    for (size_t i = 0; i < iov_count && supplied < static_cast<uint64_t>(offs) + size; ++i) {
        supplied += iov[i].iov_len;
    }
    Q8Z_ENSURE(supplied >= static_cast<uint64_t>(offs) + size, Q8Z_ERR_SAFETY);

    uint8_t *dst = static_cast<uint8_t *>(q8z_stuffer_raw_write(stuffer, size));
    if (size > 0) {
        Q8Z_ENSURE_REF(dst);
    }
    size_t skip = offs;
    uint32_t left = size;
    for (size_t i = 0; i < iov_count && left > 0; ++i) {
        // Vectors lying wholly before the offset are passed over. With lengths 4 and 5, offs = 6
        // and size = 3, the first is skipped, skip drops to 2, and the last 3 bytes of the second
        // are copied.
        if (skip >= iov[i].iov_len) {
            skip -= iov[i].iov_len;
            continue;
        }
        const size_t here = iov[i].iov_len - skip;
        // A vector whose remaining length does not fit in 32 bits: -1, not a table code.
        Q8Z_ENSURE(here <= UINT32_MAX, -1);
        const uint32_t take = left < here ? left : static_cast<uint32_t>(here);
        Q8Z_ENSURE_REF(iov[i].iov_base);
        Q8Z_CHECKED_MEMCPY(dst, static_cast<const uint8_t *>(iov[i].iov_base) + skip, take);
        dst += take;
        left -= take;
        // The offset falls inside one vector at most; those after it are read from their start.
        skip = 0;
    }
    return 0;
}

// Writes the low length bytes of input, most significant first, and drops higher bits silently:
// 0x010203 with length 2 gives 02 03. The limit of 8 keeps the largest shift at 56, within the
// 64-bit type.
int q8z_stuffer_write_network_order(q8z_stuffer *stuffer, uint64_t input, uint8_t length) {
    Q8Z_ENSURE(length <= 8, Q8Z_ERR_SAFETY);
    Q8Z_GUARD(q8z_stuffer_skip_write(stuffer, length));
    if (length == 0) {
        return 0;
    }
    uint8_t *data = stuffer->blob.data + stuffer->write_cursor - length;
    for (uint32_t i = 0; i < length; ++i) {
        data[i] = static_cast<uint8_t>(input >> (8 * (length - 1 - i)));
    }
    return 0;
}

int q8z_stuffer_write_uint8(q8z_stuffer *stuffer, uint8_t u) { return q8z_stuffer_write_network_order(stuffer, u, 1); }
int q8z_stuffer_write_uint16(q8z_stuffer *stuffer, uint16_t u) { return q8z_stuffer_write_network_order(stuffer, u, 2); }
int q8z_stuffer_write_uint24(q8z_stuffer *stuffer, uint32_t u) { return q8z_stuffer_write_network_order(stuffer, u, 3); }
int q8z_stuffer_write_uint32(q8z_stuffer *stuffer, uint32_t u) { return q8z_stuffer_write_network_order(stuffer, u, 4); }
int q8z_stuffer_write_uint64(q8z_stuffer *stuffer, uint64_t u) { return q8z_stuffer_write_network_order(stuffer, u, 8); }

/* Copying out */

int q8z_stuffer_copy(q8z_stuffer *from, q8z_stuffer *to, uint32_t len) {
    Q8Z_GUARD(q8z_stuffer_validate(from));
    Q8Z_GUARD(q8z_stuffer_validate(to));
    // Saved both for undoing a failed copy and for locating the two ranges once the cursors have
    // moved.
    const uint32_t orig_read = from->read_cursor;
    const uint32_t orig_write = to->write_cursor;
    Q8Z_GUARD(q8z_stuffer_skip_read(from, len));
    // A failed reservation leaves the write cursor of the target unmoved, so only the source has
    // to be put back.
    if (q8z_stuffer_skip_write(to, len) < 0) {
        from->read_cursor = orig_read;
        return ::q8z::failure{};
    }
    if (len == 0) {
        return 0;
    }
    if (q8z_ensure_memcpy_trace(to->blob.data + orig_write, from->blob.data + orig_read, len, Q8Z_SITE) == nullptr) {
        from->read_cursor = orig_read;
        to->write_cursor = orig_write;
        return ::q8z::failure{};
    }
    return 0;
}

// Copies the unread bytes into a blob resized to fit, without consuming them. Because out is
// reallocated, it must be a blob that q8z_realloc may manage, not a view of memory owned
// elsewhere.
int q8z_stuffer_extract_blob(q8z_stuffer *stuffer, q8z_blob *out) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    Q8Z_ENSURE_REF(out);
    const uint32_t available = q8z_stuffer_data_available(stuffer);
    Q8Z_GUARD(q8z_realloc(out, available));
    if (available > 0) {
        Q8Z_CHECKED_MEMCPY(out->data, stuffer->blob.data + stuffer->read_cursor, available);
    }
    Q8Z_GUARD(q8z_blob_validate(out));
    return 0;
}

/* Reservations */

int q8z_stuffer_reserve(q8z_stuffer *stuffer, q8z_stuffer_reservation *reservation, uint8_t length) {
    Q8Z_ENSURE_REF(reservation);
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    *reservation = q8z_stuffer_reservation{stuffer, stuffer->write_cursor, length};
    // The start offset was recorded before this call moves the cursor past the space. As an
    // offset, it stays correct if the blob moves.
    Q8Z_GUARD(q8z_stuffer_skip_write(stuffer, length));
    if (length > 0) {
        // Replaces leftover bytes, so the space has a known content until it is filled in.
        std::memset(stuffer->blob.data + reservation->write_cursor, Q8Z_STUFFER_WIPE_BYTE, length);
    }
    Q8Z_GUARD(q8z_stuffer_reservation_validate(reservation));
    return 0;
}

int q8z_stuffer_reserve_uint16(q8z_stuffer *stuffer, q8z_stuffer_reservation *reservation) {
    return q8z_stuffer_reserve(stuffer, reservation, 2);
}

int q8z_stuffer_reserve_uint24(q8z_stuffer *stuffer, q8z_stuffer_reservation *reservation) {
    return q8z_stuffer_reserve(stuffer, reservation, 3);
}

// Checks that u can be written in length bytes without losing bits. Two bytes accept up to 65535;
// four accept any uint32_t, so no limit is tested; a length of 0 accepts only u = 0.
static int reservation_fits(uint32_t u, uint8_t length) {
    Q8Z_ENSURE(length <= 4, Q8Z_ERR_SIZE_MISMATCH);
    if (length < 4) {
        Q8Z_ENSURE(static_cast<uint64_t>(u) < (1ULL << (8 * length)), Q8Z_ERR_SIZE_MISMATCH);
    }
    return 0;
}

int q8z_stuffer_write_reservation(q8z_stuffer_reservation *reservation, uint32_t u) {
    Q8Z_GUARD(q8z_stuffer_reservation_validate(reservation));
    q8z_stuffer *stuffer = reservation->stuffer;
    const uint32_t saved = stuffer->write_cursor;
    // Steps back temporarily so that the normal write path lands on the reserved bytes. That path
    // validates the stuffer, so the write fails if the read cursor has already passed the start of
    // the reservation.
    stuffer->write_cursor = reservation->write_cursor;
    // The result is kept rather than returned at once, because the write cursor must be restored
    // on failure too.
    int rc = reservation_fits(u, reservation->length);
    if (rc == 0) {
        rc = q8z_stuffer_write_network_order(stuffer, u, reservation->length);
    }
    stuffer->write_cursor = saved;
    return rc;
}

// Fills the reservation with the number of bytes written after it, so call it once the body is
// complete. With a start of 10, length 2 and the write cursor at 17, the value is 17 - 10 - 2 = 5.
int q8z_stuffer_write_vector_size(q8z_stuffer_reservation *reservation) {
    Q8Z_GUARD(q8z_stuffer_reservation_validate(reservation));
    uint32_t size = 0;
    Q8Z_GUARD(q8z_sub_overflow(reservation->stuffer->write_cursor, reservation->write_cursor, &size));
    Q8Z_GUARD(q8z_sub_overflow(size, reservation->length, &size));
    return q8z_stuffer_write_reservation(reservation, size);
}

}  // extern "C"
