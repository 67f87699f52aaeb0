/*
 * Checks the daemon's small helpers: bounded string and memory calls, an intrusive circular list,
 * name tables, address comparison, directory creation, the clock and the shape of log records. The
 * tests share no state of their own; each builds its inputs locally, and those that need files or
 * log output hold a TempDir or LogCapture for the length of the test. The copy and parse tests
 * check the destination as well as the return code, because a rejected call must leave the
 * caller's data as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "qyvd/daemon_log.h"
#include "qyvd/daemon_utils.h"
#include "qyvd/result_codes.h"
#include "test_support.h"

namespace {

TEST(Bounded, StrncpyFitsOnlyWithRoomForTheTerminator) {
  char dst[20];
  // The non-zero fill makes the terminator after the 19 characters the call's own work; a zeroed
  // buffer would hide a missing one.
  memset(dst, 'Z', sizeof dst);
  std::string s19(19, 'a'), s20(20, 'b');
  EXPECT_EQ(t7fips_strncpy(dst, s19.c_str(), sizeof dst, s19.size()), 0u);
  EXPECT_EQ(std::string(dst), s19);
  EXPECT_EQ(t7fips_strncpy(dst, s20.c_str(), sizeof dst, s20.size()), ERR_INVALID_STRING_OP);
  EXPECT_EQ(std::string(dst), s19);  // untouched on failure
}

// The limit is the size of the whole buffer, not the room left in it. With 3 characters in place,
// 5 more need 3 + 5 + 1 = 9 bytes and are refused, while 4 more need exactly 8. The second call
// also relies on the first having left "abc" intact.
TEST(Bounded, StrncatCountsTheExistingText) {
  char dst[8] = "abc";
  EXPECT_EQ(t7fips_strncat(dst, "defgh", sizeof dst, 5), ERR_INVALID_STRING_OP);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(t7fips_strncat(dst, "defg", sizeof dst, 4), 0u);
  EXPECT_STREQ(dst, "abcdefg");
}

TEST(Bounded, StrToUint8) {
  struct {
    const char* text;
    bool ok;
    uint8_t value;
  } table[] = {{"255", true, 255}, {"007", true, 7}, {"0", true, 0}, {"256", false, 0},
               {"", false, 0},     {"12a", false, 0}, {"-1", false, 0}, {"99999999999999999999", false, 0}};
  for (const auto& t : table) {
    // 42 is not an expected value of any row, so finding it afterwards proves that a failed parse
    // stored nothing.
    uint8_t v = 42;
    uint32_t rc = t7fips_str_to_uint8(&v, t.text);
    EXPECT_EQ(rc == 0, t.ok) << t.text;
    EXPECT_EQ(v, t.ok ? t.value : 42) << t.text;
  }
}

TEST(Bounded, MemcpyAndCalloc) {
  uint8_t dst[4] = {9, 9, 9, 9};
  const uint8_t src[5] = {1, 2, 3, 4, 5};
  // A source larger than the destination is refused as a whole; it is not cut to the 4 bytes that
  // would fit.
  EXPECT_EQ(t7fips_memcpy(dst, src, sizeof dst, sizeof src), ERR_INVALID_MEMCPY_OP);
  EXPECT_EQ(dst[0], 9);
  EXPECT_EQ(t7fips_memcpy(dst, src, sizeof dst, 4), 0u);
  EXPECT_EQ(dst[3], 4);
  EXPECT_EQ(t7fips_calloc(0), nullptr);
  void* p = t7fips_calloc(16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(p)[15], 0);
  free(p);
}

// The result is 1 for equal and 0 for different, the reverse of strncmp. The last argument bounds
// the comparison: within 3 characters "abcX" equals "abcY", but within 6 a mere prefix does not
// match. A null string counts as different.
TEST(Bounded, ConstTimeCompare) {
  EXPECT_EQ(t7fips_const_time_strncmp("abc", "abc", 6), 1);
  EXPECT_EQ(t7fips_const_time_strncmp("abc", "abcdef", 6), 0);
  EXPECT_EQ(t7fips_const_time_strncmp("abcX", "abcY", 3), 1);
  EXPECT_EQ(t7fips_const_time_strncmp("abc", nullptr, 3), 0);
}

TEST(List, AddTailDeleteAndPoison) {
  vorlin_list_head head;
  vorlin_list_init(&head);
  EXPECT_TRUE(list_empty(&head));
  vorlin_list_head a, b, c;
  // Adding b and then a at the front, and c at the tail, gives the order a, b, c.
  list_add(&b, &head);
  list_add(&a, &head);
  list_add_tail(&c, &head);
  EXPECT_EQ(vorlin_list_first(&head), &a);
  EXPECT_EQ(list_next(&a), &b);
  EXPECT_EQ(list_next(&b), &c);
  // The list is circular, so a walk ends on reaching the head, not on null.
  EXPECT_EQ(list_next(&c), &head);
  list_del(&b);
  EXPECT_EQ(list_next(&a), &c);
  // A removed node's links are overwritten with fixed patterns, so a loop that deletes as it walks
  // must fetch the next node before list_del.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.next), 0x55555555u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.prev), 0xAAAAAAAAu);
}

TEST(Names, OperationsAndComponents) {
  EXPECT_STREQ(optype_to_str(15), "Import Public Key");
  EXPECT_STREQ(optype_to_str(155), "Key Generation");
  EXPECT_STREQ(optype_to_str(226), "Import Private/Secret Key");
  EXPECT_STREQ(optype_to_str(241), "Insert Masked Object");
  EXPECT_STREQ(optype_to_str(14), "Invalid Optype");
  std::set<std::string> names;
  // A name shared by two types would leave fewer than nine entries in the set.
  for (uint32_t t = 0; t <= 8; ++t) names.insert(get_component_name(t));
  EXPECT_EQ(names.size(), 9u);  // distinct
  EXPECT_STREQ(get_component_name(9), "UNKNOWN");
}

TEST(Addresses, CompareIp) {
  EXPECT_TRUE(compare_ip("10.0.0.1", "10.0.0.1"));
  EXPECT_FALSE(compare_ip("10.0.0.1", "10.0.0.2"));
  EXPECT_FALSE(compare_ip("10.0.0.1", "host"));
}

TEST(Directories, MakeDirsCreatesParentsAndReportsFailure) {
  qyvtest::TempDir dir;
  std::string deep = dir.file("a/b/c");
  EXPECT_EQ(make_dirs(deep.c_str()), 0);
  EXPECT_TRUE(is_accessable_directory(deep.c_str()));
  EXPECT_EQ(make_dirs(deep.c_str()), 0);  // existing directory is fine
  qyvtest::write_file(dir.file("plain"), "x");
  // The parent here is a regular file, so no directory can be made below it.
  std::string under_file = dir.file("plain/sub");
  EXPECT_EQ(make_dirs(under_file.c_str()), -1);
  EXPECT_FALSE(is_accessable_directory(dir.file("plain").c_str()));
  EXPECT_FALSE(is_accessable_directory(dir.file("missing").c_str()));
}

TEST(Clock, MonotonicTime) {
  timespec a{}, b{};
  EXPECT_EQ(get_monotonic_time(&a), 0);
  EXPECT_EQ(get_monotonic_time(&b), 0);
  // Nanoseconds decide only when the seconds tie, and equal readings pass because the clock may
  // not advance between two calls.
  EXPECT_TRUE(b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec >= a.tv_nsec));
  qyvtest::LogCapture log;
  EXPECT_EQ(get_monotonic_time(nullptr), 1);
  EXPECT_TRUE(log.has_text("Failed to get monotonic time\n"));
}

}  // namespace

// Every log record is one line with its prefix, whatever line breaks its text holds.
TEST(LogLines, EveryRecordIsOneLineWithItsPrefix) {
  qyvtest::LogCapture log;
  // Leading breaks vanish, and the record's text begins at "mgmt".
  DLOG_INF("\n\n mgmt conn %lu\n", 5ul);
  // The break inside the text is dropped while the space before it stays, which gives "] Please"
  // on one line.
  DLOG_ERR("Certificate ERROR: [ %s ] \nPlease check certificate [ %s ] depth : [ %d ] \n", "expired", "/CN=x", 0);
  DLOG_ERR("Invalid value provided for \" %s in  %s \" (range %d - %d) \n", "workers", "client", 1, 32);
  DLOG_DBG("no line break at all");
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 4u) << log.all();
  // regex_match must cover the whole record, and the text part excludes line breaks, so the only
  // one allowed is the last character.
  const std::regex prefix(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ brennmoorValex (ERR|INF|DBG): [A-Za-z_0-9]+: [^\n]*\n$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, prefix)) << l;
  EXPECT_TRUE(log.has_text("mgmt conn 5\n"));
  EXPECT_TRUE(log.has_text("Certificate ERROR: [ expired ] Please check certificate [ /CN=x ] depth : [ 0 ] \n"));
  EXPECT_TRUE(log.has_text("Invalid value provided for \" workers in  client \" (range 1 - 32) \n"));
  EXPECT_TRUE(log.has_text("no line break at all\n"));
}
