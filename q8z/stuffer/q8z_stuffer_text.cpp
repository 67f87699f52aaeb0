// Text reading on stuffers: expected strings and characters, tokens, lines.
#include <cstring>

#include "internal/macros.h"
#include "q8z/mem.h"
#include "q8z/stuffer.h"

extern "C" {

// Matches, skips and copies text at a stuffer's read cursor, treating the bytes up to the write
// cursor as the input. Failure does not always restore the cursor: a string that does not match
// leaves it in place, while too short a run of an expected character has already been consumed.
// The last two functions go the other way and make a string or a byte range readable as a stuffer.
int q8z_stuffer_read_expected_str(q8z_stuffer *stuffer, const char *expected) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    Q8Z_ENSURE_REF(expected);
    const size_t len = std::strlen(expected);
    // An empty string matches anywhere, even when no data is left.
    if (len == 0) {
        return 0;
    }
    Q8Z_ENSURE(q8z_stuffer_data_available(stuffer) >= len, Q8Z_ERR_STUFFER_OUT_OF_DATA);
    const uint8_t *actual = stuffer->blob.data + stuffer->read_cursor;
    Q8Z_ENSURE(std::memcmp(actual, expected, len) == 0, Q8Z_ERR_STUFFER_NOT_FOUND);
    stuffer->read_cursor += static_cast<uint32_t>(len);
    return 0;
}

int q8z_stuffer_peek_check_for_str(q8z_stuffer *stuffer, const char *expected) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    const uint32_t orig = stuffer->read_cursor;
    const int rc = q8z_stuffer_read_expected_str(stuffer, expected);
    // Restored on success and on failure alike, so the caller learns the result without consuming
    // anything.
    stuffer->read_cursor = orig;
    return rc;
}

int q8z_stuffer_peek_char(q8z_stuffer *stuffer, char *c) {
    Q8Z_ENSURE_REF(c);
    uint8_t b = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(stuffer, &b));
    // Takes back the one byte just read. With no data the read has already failed, and c stays
    // unwritten.
    stuffer->read_cursor--;
    *c = static_cast<char>(b);
    return 0;
}

// A missing target is not an error: the cursor then rests at the end of the data, and the next
// read has to notice.
int q8z_stuffer_skip_to_char(q8z_stuffer *stuffer, char target) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    while (q8z_stuffer_data_available(stuffer) > 0) {
        if (stuffer->blob.data[stuffer->read_cursor] == static_cast<uint8_t>(target)) {
            break;
        }
        stuffer->read_cursor++;
    }
    return 0;
}

int q8z_stuffer_skip_expected_char(q8z_stuffer *stuffer, char expected, uint32_t min, uint32_t max,
                                   uint32_t *skipped) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    Q8Z_ENSURE(min <= max, Q8Z_ERR_SAFETY);
    uint32_t count = 0;
    while (q8z_stuffer_data_available(stuffer) > 0 && count < max &&
           stuffer->blob.data[stuffer->read_cursor] == static_cast<uint8_t>(expected)) {
        stuffer->read_cursor++;
        count++;
    }
    // Reaching max ends the run without an error. With max 64, a run of 70 leaves 6 characters
    // unread.
    Q8Z_ENSURE(count >= min, Q8Z_ERR_STUFFER_NOT_FOUND);
    if (skipped != nullptr) {
        *skipped = count;
    }
    return 0;
}

// Succeeds with a count of 0 when the next byte is not whitespace or no data is left.
int q8z_stuffer_skip_whitespace(q8z_stuffer *stuffer, uint32_t *skipped) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    uint32_t count = 0;
    while (q8z_stuffer_data_available(stuffer) > 0) {
        const uint8_t c = stuffer->blob.data[stuffer->read_cursor];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            break;
        }
        stuffer->read_cursor++;
        count++;
    }
    if (skipped != nullptr) {
        *skipped = count;
    }
    return 0;
}

int q8z_stuffer_skip_read_until(q8z_stuffer *stuffer, const char *target) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    Q8Z_ENSURE_REF(target);
    const size_t len = std::strlen(target);
    if (len == 0) {
        return 0;
    }
    // Each pass moves the read cursor forward by at least one byte, so the loop ends.
    while (q8z_stuffer_data_available(stuffer) >= len) {
        Q8Z_GUARD(q8z_stuffer_skip_to_char(stuffer, target[0]));
        Q8Z_GUARD(q8z_stuffer_skip_read(stuffer, static_cast<uint32_t>(len)));
        const uint8_t *actual = stuffer->blob.data + stuffer->read_cursor - len;
        if (std::memcmp(actual, target, len) == 0) {
            return 0;
        }
        // Resume one byte after the failed candidate, so overlapping matches are found: for "aab"
        // in "aaab" the try at offset 0 fails and the one at offset 1 matches.
        Q8Z_GUARD(q8z_stuffer_rewind_read(stuffer, static_cast<uint32_t>(len - 1)));
    }
    return 0;
}

int q8z_stuffer_read_token(q8z_stuffer *stuffer, q8z_stuffer *token, char delim) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    Q8Z_GUARD(q8z_stuffer_validate(token));
    // Searches with a separate index, because the copy below must still start at the read cursor.
    uint32_t end = stuffer->read_cursor;
    while (end < stuffer->write_cursor && stuffer->blob.data[end] != static_cast<uint8_t>(delim)) {
        end++;
    }
    // Without a delimiter the rest of the data becomes the token, and there is nothing more to
    // skip.
    const bool found = end < stuffer->write_cursor;
    Q8Z_GUARD(q8z_stuffer_copy(stuffer, token, end - stuffer->read_cursor));
    if (found) {
        // The delimiter is consumed but not copied: "a;b" split at ';' yields "a" and leaves the
        // cursor on "b".
        Q8Z_GUARD(q8z_stuffer_skip_read(stuffer, 1));
    }
    return 0;
}

int q8z_stuffer_read_line(q8z_stuffer *stuffer, q8z_stuffer *token) {
    Q8Z_GUARD(q8z_stuffer_read_token(stuffer, token, '\n'));
    // Strips a single carriage return, so "abc\r\n" gives "abc". The length test keeps an empty
    // token from being indexed before its start.
    if (token->write_cursor > token->read_cursor && token->blob.data[token->write_cursor - 1] == '\r') {
        token->write_cursor--;
    }
    return 0;
}

int q8z_stuffer_alloc_ro_from_string(q8z_stuffer *stuffer, const char *str) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    Q8Z_ENSURE_REF(str);
    const size_t len = std::strlen(str);
    // Keeps the length plus one below from wrapping to zero in 32 bits.
    Q8Z_ENSURE(len < UINT32_MAX, Q8Z_ERR_INTEGER_OVERFLOW);
    // One byte more than the text, so an empty string still asks for a nonzero size. The spare
    // byte is not written and does not count as readable data.
    Q8Z_GUARD(q8z_stuffer_alloc(stuffer, static_cast<uint32_t>(len) + 1));
    Q8Z_GUARD(q8z_stuffer_write_bytes(stuffer, reinterpret_cast<const uint8_t *>(str), static_cast<uint32_t>(len)));
    return 0;
}

int q8z_stuffer_init_ro_from_string(q8z_stuffer *stuffer, uint8_t *data, uint32_t length) {
    Q8Z_ENSURE_REF(data);
    q8z_blob view{};
    Q8Z_GUARD(q8z_blob_init(&view, data, length));
    Q8Z_GUARD(q8z_stuffer_init(stuffer, &view));
    // Marks the given bytes as already written; otherwise the stuffer would have no data to read.
    Q8Z_GUARD(q8z_stuffer_skip_write(stuffer, length));
    return 0;
}

}  // extern "C"
