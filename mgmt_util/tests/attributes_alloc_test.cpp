// setAttribute's value encoding when the heap cannot give what it asks for: the template buffer of
// a wrap template, and the value of a boolean or a label.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "mgmt/mgmt_keys.h"
#include "orv/capped_heap.h"
#include "test_support.h"

using orv::testing::alloc_cap;

namespace {

constexpr uint32_t kWrapTemplate = 0x40000211;

// getAttributeValue with allocations above `cap` failing: its result, the value and what it printed.
struct Encoded {
  int32_t rc;
  std::vector<uint8_t> value;
  std::string printed;
};
Encoded encode_under_cap(size_t cap, uint32_t type, const std::string& text) {
  Encoded e{};
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  alloc_cap = cap;
  e.rc = getAttributeValue(type, text.c_str(), &e.value);
  alloc_cap = SIZE_MAX;
  std::fflush(stdout);
  std::fflush(stderr);
  // Refusals are failure reports: on standard error, nothing on standard output.
  e.printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  return e;
}

// The template buffer that cannot be allocated is said so, and the template is refused as one that
// cannot be prepared; with the memory there, the same file gives its template.
TEST(AttributeValueAllocation, TemplateBufferThatCannotBeAllocated) {
  qyvtest::TempDir dir;
  const std::string file = dir.file("wrap.txt");
  qyvtest::write_file(file, "OBJ_ATTR_ENCRYPT 1\nOBJ_ATTR_KEY_TYPE 0x1f\n");
  const Encoded refused = encode_under_cap(kTemplateBuffer - 1, kWrapTemplate, file);
  EXPECT_EQ(refused.rc, 0x40000206);
  EXPECT_TRUE(refused.value.empty());
  EXPECT_EQ(refused.printed, "Failed to allocate memory for template\nCouldn't prepare acceptable template from file \"" +
                                 file + "\"\n");
  const Encoded built = encode_under_cap(kTemplateBuffer, kWrapTemplate, file);
  EXPECT_EQ(built.rc, 0);
  EXPECT_EQ(built.printed, "");
  ASSERT_GE(built.value.size(), 12u);
  EXPECT_EQ(built.value.size(), (uint32_t{built.value[8]} << 24 | uint32_t{built.value[9]} << 16 |
                                 uint32_t{built.value[10]} << 8 | built.value[11]));
}

// A boolean or a label whose value cannot be allocated: 0x40000101, nothing printed.
TEST(AttributeValueAllocation, ValueThatCannotBeAllocated) {
  const struct {
    uint32_t type;
    std::string text;
  } cases[] = {{262, "1"}, {3, "a-label"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const Encoded refused = encode_under_cap(1, c.type, c.text);
    EXPECT_EQ(refused.rc, 0x40000101);
    EXPECT_TRUE(refused.value.empty());
    EXPECT_EQ(refused.printed, "");
    EXPECT_EQ(encode_under_cap(SIZE_MAX, c.type, c.text).rc, 0);
  }
}

}  // namespace
