/*
 * Checks the error layer from the caller's side: how codes are numbered and turned into text, and
 * what a failure leaves behind on its thread. The error table is expanded into an array of rows,
 * which the first tests walk to compare lookups with the table itself, while a short list of
 * literal values pins codes that callers may depend on. The later tests cause real failures,
 * mostly through stuffer calls, then read back the error number, the text naming the failing site
 * and the stack trace. That state outlives later successful calls, so a test must provoke its own
 * failure before reading it.
 */
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "internal/macros.h"
#include "q8z/stuffer.h"
#include "tests/q8z_test_util.h"

namespace {

// One table entry: the numeric code next to its identifier spelled as a string, so lookups by code
// can be compared with the source spelling.
struct Row {
    int type;
    int code;
    const char *name;
    const char *text;
};

// The same one table the library is built from, seen from the outside.
#define ROW_(type, name, text) Row{Q8Z_ERR_T_##type, name, #name, text},
// The table takes two row macros; passing the same one twice turns both kinds of entry into
// identical rows in table order, which the numbering test relies on.
const Row kRows[] = {Q8Z_ERROR_TABLE(ROW_, ROW_)};
#undef ROW_

class ErrorTest : public Q8zTest {};

// A code is its type shifted left by 26 plus its index within that type: Q8Z_ERR_NULL is
// 0x18000009, type 6 and index 9. Adding or removing a row means changing the 217 here.
TEST_F(ErrorTest, TableHas217CodesNumberedByTypeAndIndex) {
    EXPECT_EQ(std::size(kRows), 217u);
    int expected_type = -1;
    int index = 0;
    for (const Row &r : kRows) {
        // Starting from -1 forces the first row to be type 0. A type change must go up by exactly
        // one, and the index restarts at 0.
        if (r.type != expected_type) {
            EXPECT_EQ(r.type, expected_type + 1) << r.name << ": types in order, none skipped";
            expected_type = r.type;
            index = 0;
        }
        EXPECT_EQ(r.code, (r.type << 26) + index) << r.name;
        EXPECT_EQ(q8z_error_get_type(r.code), r.type) << r.name;
        // Types stop at 7, since 7 << 26 is 0x1C000000 and stays below 1 << 29; an eighth type
        // above that would set bit 29.
        EXPECT_EQ(r.code >> 29, 0) << r.name;
        ++index;
    }
    EXPECT_EQ(expected_type, Q8Z_ERR_T_USAGE);
}

TEST_F(ErrorTest, EveryCodeHasItsOwnNameAndText) {
    std::set<std::string> names;
    std::set<std::string> texts;
    for (const Row &r : kRows) {
        EXPECT_STREQ(q8z_strerror_name(r.code), r.name);
        EXPECT_STREQ(q8z_strerror(r.code, "EN"), r.text);
        // This is the answer for unknown codes, so a real row using it could not be told from a
        // failed lookup.
        EXPECT_STRNE(r.text, "Internal q8z error") << r.name;
        EXPECT_GT(std::strlen(r.text), 0u) << r.name;
        EXPECT_TRUE(names.insert(r.name).second) << "duplicate name " << r.name;
        EXPECT_TRUE(texts.insert(r.text).second) << "duplicate text of " << r.name;
        const std::string n = r.name;
        EXPECT_TRUE(n.rfind("Q8Z_ERR_", 0) == 0 || n == "Q8Z_RSA_PSS_NOT_SUPPORTED") << n;
    }
}

// Literal values catch what the table walk cannot: a row inserted mid-type shifts the codes after
// it, yet the table stays consistent with itself.
TEST_F(ErrorTest, FixedCodesAndTexts) {
    struct {
        int code;
        int value;
        const char *text;
    } cases[] = {
        {Q8Z_ERR_OK, 0x00000000, "no error"},
        {Q8Z_ERR_IO_BLOCKED, 0x0C000000, "underlying I/O operation would block"},
        {Q8Z_ERR_EARLY_DATA_BLOCKED, 0x0C000002, "Blocked on early data"},
        {Q8Z_ERR_CBC_VERIFY, 0x1400001A, "Failed CBC verification"},
        {Q8Z_ERR_DUPLICATE_EXTENSION, 0x14000037, "Extension block contains two or more extensions of the same type"},
        {Q8Z_ERR_NULL, 0x18000009, "NULL pointer encountered"},
        {Q8Z_ERR_STUFFER_NOT_FOUND, 0x18000013, "stuffer expected bytes were not found"},
        {Q8Z_ERR_SET_DUPLICATE_VALUE, 0x18000047, "Set already contains the provided value"},
        {Q8Z_ERR_NO_ALERT, 0x1C000000, "No Alert present"},
        {Q8Z_ERR_INVALID_BASE64, 0x1C000007, "invalid base64 encountered"},
        {Q8Z_ERR_INSUFFICIENT_MEM_SIZE, 0x1C000046,
         "The provided buffer size is not large enough to contain the output data. Try increasing the allocation size."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.code, c.value) << c.text;
        EXPECT_STREQ(q8z_strerror(c.code, "EN"), c.text);
    }
    EXPECT_EQ(Q8Z_ERR_KEYING_MATERIAL_EXPIRED, 0x1C000047);
}

TEST_F(ErrorTest, StrerrorLanguageAndUnknownRules) {
    EXPECT_STREQ(q8z_strerror(Q8Z_ERR_NULL, nullptr), "NULL pointer encountered");
    EXPECT_STREQ(q8z_strerror(Q8Z_ERR_NULL, "en"), "NULL pointer encountered");
    EXPECT_STREQ(q8z_strerror(Q8Z_ERR_NULL, "EN"), "NULL pointer encountered");
    EXPECT_STREQ(q8z_strerror(Q8Z_ERR_NULL, "FR"), "Language is not supported for error translation");
    // Unknown codes include gaps just past a type's last entry: Q8Z_ERR_EARLY_DATA_BLOCKED + 1 is
    // 0x0C000003, a valid type with no such index.
    for (int v : {1, 0x7FFFFFFF, -1, 0x04000001, Q8Z_ERR_EARLY_DATA_BLOCKED + 1, Q8Z_ERR_KEYING_MATERIAL_EXPIRED + 1}) {
        EXPECT_STREQ(q8z_strerror(v, "EN"), "Internal q8z error") << v;
        EXPECT_STREQ(q8z_strerror_name(v), "Internal q8z error") << v;
    }
    EXPECT_EQ(q8z_error_get_type(Q8Z_ERR_NULL), Q8Z_ERR_T_INTERNAL);
    EXPECT_EQ(q8z_error_get_type(Q8Z_ERR_IO_BLOCKED), Q8Z_ERR_T_BLOCKED);
    EXPECT_EQ(q8z_error_get_type(Q8Z_ERR_KEYING_MATERIAL_EXPIRED), Q8Z_ERR_T_USAGE);
    EXPECT_EQ(q8z_error_get_type(-1), -1);
}

TEST_F(ErrorTest, ErrnoAndSiteSurviveLaterSuccesses) {
    q8z_stuffer s{};
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&s, 0));
    uint8_t b = 0;
    // Nothing has been written yet, so the read fails and records both the error number and the
    // site.
    EXPECT_Q8Z_FAIL(q8z_stuffer_read_uint8(&s, &b), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    const char *site = q8z_strerror_debug(q8z_errno, "EN");
    ASSERT_NE(site, nullptr);
    EXPECT_EQ(std::string(site).rfind("Error encountered in ", 0), 0u) << site;
    EXPECT_NE(std::string(site).find("q8z_stuffer.cpp:"), std::string::npos) << site;
    // Compares pointers, not text: the lookup hands back the thread's stored site string itself.
    EXPECT_EQ(q8z_debug_str, site);

    // Both calls succeed, and neither may reset the recorded error.
    ASSERT_Q8Z_OK(q8z_stuffer_write_uint32(&s, 7));
    ASSERT_Q8Z_OK(q8z_stuffer_read_uint8(&s, &b));
    EXPECT_EQ(q8z_errno, Q8Z_ERR_STUFFER_OUT_OF_DATA);
    EXPECT_EQ(*q8z_errno_addr(), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    EXPECT_EQ(q8z_errno_location(), q8z_errno_addr());
    // Any nonzero code gets the stored site, even one that was not raised; code 0 and an
    // unsupported language are answered before the site is considered.
    EXPECT_STREQ(q8z_strerror_debug(Q8Z_ERR_NULL, nullptr), site) << "site text whatever the code";
    EXPECT_STREQ(q8z_strerror_debug(0, nullptr), "no error");
    EXPECT_STREQ(q8z_strerror_debug(Q8Z_ERR_NULL, "DE"), "Language is not supported for error translation");
    ASSERT_Q8Z_OK(q8z_stuffer_free(&s));
}

TEST_F(ErrorTest, DistinctSitesHaveDistinctTexts) {
    q8z_stuffer s{};
    ASSERT_Q8Z_OK(q8z_stuffer_alloc(&s, 1));
    uint16_t v = 0;
    EXPECT_Q8Z_FAIL(q8z_stuffer_read_uint16(&s, nullptr), Q8Z_ERR_NULL);
    // Copied into a string so that the comparison after the second failure is by text. Both
    // failures come from the same function, so only the position within it can differ.
    const std::string first = q8z_strerror_debug(q8z_errno, nullptr);
    EXPECT_Q8Z_FAIL(q8z_stuffer_read_uint16(&s, &v), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    EXPECT_NE(first, q8z_strerror_debug(q8z_errno, nullptr));
    ASSERT_Q8Z_OK(q8z_stuffer_free(&s));
}

TEST_F(ErrorTest, StateIsPerThread) {
    q8z_error_raise(Q8Z_ERR_SAFETY, "Error encountered in here:1");
    // Starting values that a fresh thread would not report, so the checks below fail if the lambda
    // never stores its results.
    int other_errno = 123;
    const char *other_site = "unset";
    std::thread t([&] {
        other_errno = q8z_errno;
        other_site = q8z_strerror_debug(Q8Z_ERR_SAFETY, "EN");
        // Raised after the reads, to show that a failure here leaves the main thread's number and
        // site alone.
        q8z_error_raise(Q8Z_ERR_NULL, "Error encountered in there:2");
    });
    // The lambda writes to these locals by reference, so they may be read only after the join.
    t.join();
    EXPECT_EQ(other_errno, Q8Z_ERR_OK);
    EXPECT_EQ(other_site, nullptr);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_SAFETY);
    EXPECT_STREQ(q8z_strerror_debug(1, "EN"), "Error encountered in here:1");
}

TEST_F(ErrorTest, NeverFailedThreadHasNullSite) {
    const char *site = "unset";
    const char *state = "unset";
    std::thread t([&] {
        site = q8z_strerror_debug(Q8Z_ERR_NULL, "EN");
        state = q8z_debug_str;
    });
    t.join();
    EXPECT_EQ(site, nullptr);
    EXPECT_EQ(state, nullptr);
}

TEST_F(ErrorTest, StackTracesFollowTheSwitchAndKeepSystemErrno) {
    q8z_stacktrace st{};
    // Switching capture off and dropping any stored trace first means the null trace below
    // reflects the switch and not an earlier failure.
    q8z_stack_traces_enabled_set(false);
    q8z_free_stacktrace();
    EXPECT_Q8Z_FAIL(q8z_stuffer_skip_read(nullptr, 1), Q8Z_ERR_NULL);
    ASSERT_Q8Z_OK(q8z_get_stacktrace(&st));
    EXPECT_EQ(st.trace, nullptr);
    EXPECT_EQ(st.trace_size, 0);

    q8z_stack_traces_enabled_set(true);
    EXPECT_TRUE(q8z_stack_traces_enabled());
    // Capturing a trace may call into the system library, so a marker value shows that errno comes
    // out unchanged.
    errno = ENOSPC;
    EXPECT_Q8Z_FAIL(q8z_stuffer_skip_read(nullptr, 1), Q8Z_ERR_NULL);
    EXPECT_EQ(errno, ENOSPC);
    ASSERT_Q8Z_OK(q8z_get_stacktrace(&st));
    EXPECT_NE(st.trace, nullptr);
    EXPECT_GT(st.trace_size, 0);
    EXPECT_LE(st.trace_size, 20);

    char *buf = nullptr;
    size_t len = 0;
    // The memory stream sets buf and len when it is flushed or closed, so buf is read only after
    // fclose and must then be freed here.
    FILE *mem = open_memstream(&buf, &len);
    ASSERT_Q8Z_OK(q8z_print_stacktrace(mem));
    std::fclose(mem);
    EXPECT_EQ(std::string(buf).rfind("\nStacktrace is:\n", 0), 0u);
    std::free(buf);

    q8z_free_stacktrace();
    ASSERT_Q8Z_OK(q8z_get_stacktrace(&st));
    EXPECT_EQ(st.trace, nullptr);
    q8z_stack_traces_enabled_set(false);

    // With the trace freed and the switch off, printing still succeeds but writes a note in place
    // of the trace.
    mem = open_memstream(&buf, &len);
    ASSERT_Q8Z_OK(q8z_print_stacktrace(mem));
    std::fclose(mem);
    EXPECT_EQ(std::string(buf).rfind("NOTE: Some details are omitted, run with Q8Z_PRINT_STACKTRACE=1 for a verbose "
                                      "backtrace.\n",
                                      0),
              0u);
    std::free(buf);
}

TEST_F(ErrorTest, ResultConversions) {
    const q8z_result ok{Q8Z_RESULT_OK_VALUE};
    const q8z_result bad{Q8Z_RESULT_ERROR_VALUE};
    EXPECT_TRUE(q8z_result_is_ok(ok));
    EXPECT_FALSE(q8z_result_is_error(ok));
    EXPECT_TRUE(q8z_result_is_error(bad));
    EXPECT_FALSE(q8z_result_is_ok(bad));
    q8z_result_ignore(bad);
}

}  // namespace
