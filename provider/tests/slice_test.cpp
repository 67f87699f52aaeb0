/*
 * Checks the helpers that turn a raw pointer and length into slices and vectors, the size checks
 * around them, and the byte buffer that can take over malloc'd memory. The tests pin the boundary
 * values and the exact error and log texts, so a change of wording in the helpers fails here too.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "log_capture.h"
#include "orvelant/util/byte_buf.h"
#include "orvelant/util/slice.h"

namespace orvelant::util {
namespace {

TEST(Slice, NullAndLengths) {
  // A null pointer with length 0 is accepted and means no data at all, which differs from the
  // empty slice that a real pointer with length 0 gives below.
  EXPECT_EQ(get_slice(nullptr, 0).value(), std::nullopt);
  EXPECT_EQ(get_vec(nullptr, 0).value(), std::nullopt);
  testing::LogCapture logs;
  auto bad = get_slice(nullptr, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Length for null pointer is expected to be 0. Found `5`");
  EXPECT_EQ(logs.messages(log::Level::Debug).back(), "Null pointer but length is 5.");
  EXPECT_FALSE(get_vec(nullptr, 5));
  const uint8_t b[] = {1, 2, 3};
  EXPECT_EQ(get_slice(b, 0).value()->size(), 0u);
  EXPECT_EQ(get_vec(b, 3).value()->size(), 3u);
  // One past the limit of 2^63 - 1. The array has only three bytes, so the count must be refused
  // before anything is read.
  auto many = get_slice(b, kMaxItems + 1);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().display(),
            "Expected number of items to be less than `9223372036854775807`. Found `9223372036854775808`");
  EXPECT_EQ(to_byte_buffer_error(many.error()).kind(), ByteBufferExtractionError::Kind::TooManyItems);
}

TEST(Slice, RecordCounts) {
  // 296 is 2 * 148, while 300 leaves a remainder of 4.
  EXPECT_EQ(record_count(296, 148), 2u);
  auto bad = record_count(300, 148);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Expected pointer to be integral multiples of 148. Found `300`");
}

TEST(Slice, ElementChecks) {
  const std::vector<uint8_t> b(16);
  EXPECT_TRUE(check_element(b, 16));
  EXPECT_EQ(check_element({}, 16).error().kind(), ConversionError::Kind::EmptySlice);
  EXPECT_EQ(check_element(std::span(b).first(15), 16).error().display(),
            "Invalid length of slice. Expect 16 bytes, but got 15 bytes.");
}

TEST(Slice, FreeRefusesNull) {
  auto r = free_malloced_pointer(nullptr, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Null pointer cannot be specified for free.");
  // The pointer must come from malloc and must not be used again after this call.
  EXPECT_TRUE(free_malloced_pointer(std::malloc(4), 4));
}

TEST(DataLength, LimitIsInclusive) {
  testing::LogCapture logs;
  EXPECT_TRUE(ensure_data_size_u64_doesnt_exceed_limit(100, 100));
  auto over = ensure_data_size_u64_doesnt_exceed_limit(101, 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), core::CommonDataError::Kind::DataLenRange);
  EXPECT_EQ(logs.messages(log::Level::Error),
            std::vector<std::string>{"Data length 101 for this operation is larger than expected 100"});
}

TEST(ByteBuf, AdoptCopyAndTake) {
  // Allocated with malloc because the buffer takes ownership in adopt; the test must not free it.
  auto* block = static_cast<uint8_t*>(std::malloc(3));
  block[0] = 1;
  block[1] = 2;
  block[2] = 3;
  ByteBuf a = ByteBuf::adopt(block, 3);
  EXPECT_EQ(a.data(), block);
  ByteBuf b = a.clone();
  EXPECT_NE(b.data(), a.data());
  // Equality compares contents, since the line above has shown that the storage differs.
  EXPECT_EQ(a, b);
  ByteBuf moved = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.size(), 3u);
  std::vector<uint8_t> v{9, 9};
  ByteBuf t = ByteBuf::take(std::move(v));
  EXPECT_EQ(t.to_vector(), (std::vector<uint8_t>{9, 9}));
}

}  // namespace
}  // namespace orvelant::util
