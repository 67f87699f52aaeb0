/*
 * Exercises the bounds rules of WireReader and WireWriter on small byte arrays. A reader call that
 * would pass the end returns false and leaves the position alone, so a shorter read can still
 * follow. A writer instead records failure for the whole chain, and callers check ok() once at the
 * end.
 */
#include <gtest/gtest.h>

#include "orv/wire.h"

using orv::WireReader;
using orv::WireWriter;

TEST(Wire, ReadsBothByteOrdersAndRefusesShortReadsWithoutMoving) {
  const uint8_t buf[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  WireReader r(buf, sizeof buf);
  uint32_t le = 0, be = 0;
  ASSERT_TRUE(r.u32le(le));
  ASSERT_TRUE(r.u32be(be));
  EXPECT_EQ(le, 0x04030201u);
  EXPECT_EQ(be, 0x05060708u);
  uint64_t big = 0;
  // Eight of nine bytes are consumed, so the failed wider reads must leave the last one for u8.
  EXPECT_FALSE(r.u64le(big));
  EXPECT_EQ(r.position(), 8u);
  uint16_t s = 0;
  EXPECT_FALSE(r.u16be(s));
  uint8_t b = 0;
  ASSERT_TRUE(r.u8(b));
  EXPECT_EQ(b, 9);
  EXPECT_TRUE(r.done());
}

TEST(Wire, SubReaderIsBoundedBySectionLength) {
  const uint8_t buf[] = {0, 3, 'a', 'b', 'c', 'z'};
  WireReader r(buf, sizeof buf);
  uint16_t n = 0;
  ASSERT_TRUE(r.u16be(n));
  WireReader sec;
  ASSERT_TRUE(r.sub(n, sec));
  std::span<const uint8_t> v;
  EXPECT_FALSE(sec.bytes(4, v));
  ASSERT_TRUE(sec.bytes(3, v));
  EXPECT_TRUE(sec.done());
  // The section took 'a' to 'c'; 'z' still belongs to the outer reader.
  EXPECT_FALSE(r.done());
  WireReader r2(buf, sizeof buf);
  WireReader too_long;
  EXPECT_FALSE(r2.sub(7, too_long));
}

TEST(Wire, FixedWriterFailsStickilyAndVectorWriterFillsSections) {
  uint8_t fixed[6] = {};
  WireWriter w{std::span<uint8_t>(fixed)};
  // The second value would need bytes 4 to 7 of a 6-byte span; the final u8 would fit but must not
  // clear the failure.
  w.u32be(0x11223344).u32le(1).u8(7);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(fixed[0], 0x11);

  std::vector<uint8_t> out{0xAA};
  WireWriter v(out);
  auto mark = v.begin_u16be();
  v.u16le(0x0102).raw("xyz", 3);
  v.end_section(mark);
  ASSERT_TRUE(v.ok());
  // The section length 5 counts 2 + 3 payload bytes, not its own two.
  EXPECT_EQ(out, (std::vector<uint8_t>{0xAA, 0x00, 0x05, 0x02, 0x01, 'x', 'y', 'z'}));
  // Excludes the 0xAA already in the vector: 2 + 5.
  EXPECT_EQ(v.size(), 7u);
}

TEST(Wire, VectorWriterRefusesALengthThatWouldWrapTheVectorSize) {
  // A length computed from bad input (an underflowed subtraction) must fail the writer, not
  // shrink the vector and write past its end.
  std::vector<uint8_t> out{1, 2, 3, 4};
  WireWriter w(out);
  const uint8_t src[1] = {9};
  // 4 + (SIZE_MAX - 1) wraps to 2, below the current size.
  w.raw(src, SIZE_MAX - 1);
  EXPECT_FALSE(w.ok());
  // The u8 after the failure must append nothing either.
  w.zeros(SIZE_MAX - 2).u8(5);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4}));

  std::vector<uint8_t> other{1, 2, 3};
  WireWriter z(other);
  z.zeros(SIZE_MAX);
  EXPECT_FALSE(z.ok());
  EXPECT_EQ(other.size(), 3u);
}
