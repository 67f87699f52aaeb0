/*
 * Checks the text-parsing calls of q8z_stuffer: matching, skipping, searching, and splitting into
 * lines and tokens. The text sits in a stuffer and parsing advances its read cursor, so the tests
 * follow that cursor to see what each call consumed. Whether a failed call puts the cursor back
 * differs between calls, and callers that retry depend on it.
 */
#include <cstring>
#include <string>

#include "q8z/stuffer.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z_test::TextStuffer;

class StufferTextTest : public Q8zTest {};

// Returns the unread part without moving a cursor. The length comes from the cursors, so no
// terminator is needed.
std::string written(const q8z_stuffer &s) {
    return std::string(reinterpret_cast<const char *>(s.blob.data) + s.read_cursor, s.write_cursor - s.read_cursor);
}

// "help" differs from "hello" only in its last letter, so a mismatch found midway must still
// restore the cursor. A string longer than the text reports missing data instead of a mismatch,
// and an empty one matches without consuming anything.
TEST_F(StufferTextTest, ExpectedStringAndPeek) {
    TextStuffer t("hello world");
    EXPECT_Q8Z_FAIL(q8z_stuffer_read_expected_str(&t.s, "help"), Q8Z_ERR_STUFFER_NOT_FOUND);
    EXPECT_EQ(t.s.read_cursor, 0u);
    EXPECT_Q8Z_FAIL(q8z_stuffer_read_expected_str(&t.s, "hello world and more"), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    EXPECT_Q8Z_FAIL(q8z_stuffer_read_expected_str(&t.s, nullptr), Q8Z_ERR_NULL);
    ASSERT_Q8Z_OK(q8z_stuffer_read_expected_str(&t.s, ""));
    ASSERT_Q8Z_OK(q8z_stuffer_peek_check_for_str(&t.s, "hello"));
    EXPECT_EQ(t.s.read_cursor, 0u);
    EXPECT_Q8Z_FAIL(q8z_stuffer_peek_check_for_str(&t.s, "world"), Q8Z_ERR_STUFFER_NOT_FOUND);
    EXPECT_EQ(t.s.read_cursor, 0u);
    ASSERT_Q8Z_OK(q8z_stuffer_read_expected_str(&t.s, "hello"));
    char c = 0;
    ASSERT_Q8Z_OK(q8z_stuffer_peek_char(&t.s, &c));
    EXPECT_EQ(c, ' ');
    EXPECT_EQ(t.s.read_cursor, 5u);
}

TEST_F(StufferTextTest, SkipCharsAndWhitespace) {
    TextStuffer dashes(std::string(70, '-') + "x");
    uint32_t n = 0;
    // The maximum of 64 stops the skip with 6 of the 70 dashes left, too few for the minimum of 7
    // asked next.
    ASSERT_Q8Z_OK(q8z_stuffer_skip_expected_char(&dashes.s, '-', 1, 64, &n));
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(dashes.s.read_cursor, 64u);
    EXPECT_Q8Z_FAIL(q8z_stuffer_skip_expected_char(&dashes.s, '-', 7, 64, &n), Q8Z_ERR_STUFFER_NOT_FOUND);
    EXPECT_EQ(dashes.s.read_cursor, 70u) << "the dashes consumed stay consumed";
    EXPECT_Q8Z_FAIL(q8z_stuffer_skip_expected_char(&dashes.s, '-', 2, 1, nullptr), Q8Z_ERR_SAFETY);

    TextStuffer ws(" \t\r\n  x");
    ASSERT_Q8Z_OK(q8z_stuffer_skip_whitespace(&ws.s, &n));
    EXPECT_EQ(n, 6u);
    // A missing target character is no error here: the skip succeeds with everything consumed.
    ASSERT_Q8Z_OK(q8z_stuffer_skip_to_char(&ws.s, 'q'));
    EXPECT_TRUE(q8z_stuffer_is_consumed(&ws.s));
}

// The text holds the false starts "ab" and "abc" before "abcd" begins at index 6. The match itself
// is consumed too.
TEST_F(StufferTextTest, SkipReadUntil) {
    TextStuffer t("aababcabcd tail");
    ASSERT_Q8Z_OK(q8z_stuffer_skip_read_until(&t.s, "abcd"));
    EXPECT_EQ(written(t.s), " tail");
    // Without the target the search runs off the end of the text.
    TextStuffer none("no marker here");
    EXPECT_Q8Z_FAIL(q8z_stuffer_skip_read_until(&none.s, "zz"), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    // Fewer bytes left than the target is long: success, nothing found.
    TextStuffer shorter("a");
    // Success therefore does not prove that the target was found.
    ASSERT_Q8Z_OK(q8z_stuffer_skip_read_until(&shorter.s, "ab"));
    EXPECT_Q8Z_FAIL(q8z_stuffer_skip_read_until(&none.s, nullptr), Q8Z_ERR_NULL);
}

// The last line has no newline and is still returned. The wipe between reads is needed because a
// line is appended to what the output already holds.
TEST_F(StufferTextTest, ReadLineDropsCarriageReturn) {
    TextStuffer t("abc\r\ndef");
    q8z_stuffer line{};
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&line, 0));
    ASSERT_Q8Z_OK(q8z_stuffer_read_line(&t.s, &line));
    EXPECT_EQ(written(line), "abc");
    ASSERT_Q8Z_OK(q8z_stuffer_wipe(&line));
    ASSERT_Q8Z_OK(q8z_stuffer_read_line(&t.s, &line));
    EXPECT_EQ(written(line), "def");
    EXPECT_TRUE(q8z_stuffer_is_consumed(&t.s));
    ASSERT_Q8Z_OK(q8z_stuffer_free(&line));
}

// The nine-byte token cannot fit in 4 bytes. As both cursors return to 0, the same text can be
// read again into a larger stuffer, and the comma is consumed but not stored.
TEST_F(StufferTextTest, ReadTokenIntoFullFixedStufferPutsCursorsBack) {
    TextStuffer t("longtoken,rest");
    q8z_stuffer token{};
    ASSERT_Q8Z_OK(q8z_stuffer_alloc(&token, 4));
    EXPECT_Q8Z_FAIL(q8z_stuffer_read_token(&t.s, &token, ','), Q8Z_ERR_STUFFER_IS_FULL);
    EXPECT_EQ(t.s.read_cursor, 0u);
    EXPECT_EQ(token.write_cursor, 0u);
    ASSERT_Q8Z_OK(q8z_stuffer_free(&token));
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&token, 0));
    ASSERT_Q8Z_OK(q8z_stuffer_read_token(&t.s, &token, ','));
    EXPECT_EQ(written(token), "longtoken");
    EXPECT_EQ(written(t.s), "rest");
    ASSERT_Q8Z_OK(q8z_stuffer_free(&token));
}

TEST_F(StufferTextTest, AllocFromString) {
    q8z_stuffer s{};
    ASSERT_Q8Z_OK(q8z_stuffer_alloc_ro_from_string(&s, "text"));
    // The four characters and their terminator are allocated, but the write cursor leaves the
    // terminator out of the readable text.
    EXPECT_EQ(s.blob.size, 5u);
    EXPECT_EQ(s.write_cursor, 4u);
    EXPECT_EQ(written(s), "text");
    ASSERT_Q8Z_OK(q8z_stuffer_free(&s));
    EXPECT_Q8Z_FAIL(q8z_stuffer_alloc_ro_from_string(&s, nullptr), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_stuffer_init_ro_from_string(&s, nullptr, 1), Q8Z_ERR_NULL);
}

}  // namespace
