// The firmware command packet shared by the daemon and the provider: size limits, header fields,
// fragments, and reading replies back.
#include "orv/e2e_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "orv/bytes.h"
#include "orv/wire.h"

namespace {

// A request body: request buffer, descriptors for the given input sizes and one output, data.
std::vector<uint8_t> make_body(uint32_t dlen, uint32_t rlen, const std::vector<uint32_t>& sizes, uint8_t attest = 0,
                               size_t drop = 0) {
  // The layout is a 40-byte request buffer, then one 6-byte descriptor per input and one for the
  // output, then the data. Tests that index into a body rely on these sizes.
  std::vector<uint8_t> b;
  orv::WireWriter w(b);
  // Byte 1 is the number of input buffers. dlen lands at bytes 8-9 and rlen at bytes 10-11, low
  // byte first.
  w.u8(0).u8(static_cast<uint8_t>(sizes.size())).u8(1).u8(attest);
  w.u16le(0x1111).u16le(0x2222).u16le(static_cast<uint16_t>(dlen)).u16le(static_cast<uint16_t>(rlen));
  w.u16le(3).u16le(0).u32le(0).u32le(120).u64le(0x0102030405060708ull).u64le(0);
  // A descriptor's size is its last two bytes, so a declared size must fit in 16 bits.
  for (uint32_t s : sizes) w.u8(0).u8(0).u16le(0).u16le(static_cast<uint16_t>(s));
  w.u8(1).u8(0).u16le(0).u16le(static_cast<uint16_t>(rlen));
  uint32_t total = 0;
  for (uint32_t s : sizes) total += s;
  // The pattern repeats only every 256 bytes, so data copied from a slightly wrong offset does not
  // compare equal.
  for (uint32_t i = 0; i < total; ++i) b.push_back(static_cast<uint8_t>(i * 7));
  // Cuts bytes off the end of the data while dlen and the descriptors keep announcing the full
  // amount.
  b.resize(b.size() - drop);
  return b;
}

// Reads rlen back from where make_body put it, because prepare_packet_data may rewrite it in the
// body.
uint16_t body_rlen(const std::vector<uint8_t>& body) { return static_cast<uint16_t>(body[10] | body[11] << 8); }

// Collects log lines.
class CaptureLog final : public orv::E2ePacketLog {
 public:
  // Every level is accepted, so a test sees all that is logged, whatever its level.
  bool enabled(orv::E2ePacketLogLevel) const override { return true; }
  void write(orv::E2ePacketLogLevel, const char* func, std::string_view text) override {
    // The text is a view that need not outlive the call, so it is copied. The function name goes
    // in front, which lets a test match both as one string.
    lines.push_back(std::string(func) + ": " + std::string(text));
  }
  bool contains(const std::string& part) const {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// A first fragment is a 56-byte header and up to 8872 data bytes, 8928 in all; a second one has a
// 32-byte header. For dlen 10000 the second fragment is 32 + 1128 = 1160 bytes, and for 16296 it
// is 32 + 7424 = 7456, which brings the packet to exactly 16384.
TEST(CommandPacket, SizeLimits) {
  struct Case {
    uint8_t msg_type;
    uint32_t dlen;
    uint32_t rlen;
    uint32_t result;
    uint32_t total;       // packet length when built
    uint32_t rf0, rf1;    // expected reply fragment lengths
    uint32_t rlen_after;  // rlen in the body afterwards
  } cases[] = {
      {86, 8872, 16, 0, 8928, 72, 0, 16},
      {86, 8873, 16, 0x40000117, 0, 0, 0, 16},
      {87, 10000, 16, 0, 8928 + 1160, 72, 0, 16},
      {87, 16296, 16, 0, 16384, 72, 0, 16},
      {87, 16297, 16, 0x40000117, 0, 0, 0, 16},
      {87, 17777, 16, 0x40000117, 0, 0, 0, 16},
      {86, 10, 8872, 0, 66, 8928, 0, 8872},
      {86, 10, 8873, 0x40000117, 0, 0, 0, 8873},
      {87, 10, 20000, 0, 66, 8928, 7456, 16296},
      {87, 10, 17000, 0x40000117, 0, 0, 0, 17000},
      {87, 10, 16296, 0, 66, 8928, 7456, 16296},
  };
  std::vector<uint8_t> packet(orv::kE2eMaxPacket);
  for (const auto& c : cases) {
    SCOPED_TRACE("msg_type " + std::to_string(c.msg_type) + " dlen " + std::to_string(c.dlen) + " rlen " +
                 std::to_string(c.rlen));
    // Input in three buffers so that a split falls inside one of them.
    const uint32_t a = c.dlen / 3, bsz = c.dlen / 3, last = c.dlen - a - bsz;
    // The last buffer takes the remainder of the division, so the sizes always add up to dlen.
    // With 10000 they are 3333, 3333 and 3334, and the split at 8872 falls 2206 bytes into the
    // third.
    auto body = make_body(c.dlen, c.rlen, {a, bsz, last});
    orv::E2ePacketSizes sizes;
    const uint32_t rc = orv::prepare_packet_data(body, c.msg_type, 0x1F, packet, 0xABCD0001, sizes);
    EXPECT_EQ(rc, c.result);
    // Checked for refused requests too: 17000 is refused and stays as it was, while 20000 is
    // accepted and lowered to 16296 in the body itself, which gives reply fragments of 8928 and
    // 7456.
    EXPECT_EQ(body_rlen(body), c.rlen_after);
    if (rc != 0) continue;
    EXPECT_EQ(sizes.total_len, c.total);
    EXPECT_EQ(sizes.reply_frag0_len, c.rf0);
    EXPECT_EQ(sizes.reply_frag1_len, c.rf1);
    // Fragment 0 holds the first min(dlen, 8872) input bytes, fragment 1 the rest.
    const uint8_t* data = body.data() + 40 + 4 * 6;
    const uint32_t f0 = std::min<uint32_t>(c.dlen, 8872);
    EXPECT_EQ(orv::get_be16(packet.data() + 22), f0);
    EXPECT_EQ(std::memcmp(packet.data() + 56, data, f0), 0);
    if (c.dlen > 8872) {
      const uint8_t* f1 = packet.data() + 8928;
      EXPECT_EQ(f1[20], 1);
      EXPECT_EQ(f1[21], 0);
      EXPECT_EQ(orv::get_be16(f1 + 22), c.dlen - 8872);
      // Only the first 20 bytes are common to both headers; the bytes after them describe the
      // individual fragment.
      EXPECT_EQ(std::memcmp(f1, packet.data(), 20), 0);
      EXPECT_EQ(std::memcmp(f1 + 32, data + 8872, c.dlen - 8872), 0);
    }
  }
}

TEST(CommandPacket, HeaderFields) {
  auto body = make_body(5, 16, {2, 3}, /*attest=*/1);
  // The filler is not zero, so a header field expected to be 0 must really have been written, and
  // a write past the end shows.
  std::vector<uint8_t> packet(orv::kE2eMaxPacket, 0xEE);
  orv::E2ePacketSizes sizes;
  ASSERT_EQ(orv::prepare_packet_data(body, 86, 0x0102, packet, 0xCAFE0001, sizes), 0u);
  const uint8_t* p = packet.data();
  EXPECT_EQ(sizes.total_len, 61u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(orv::get_be32(p + 16), 0xFFFFFFFFu);  // req_id
  EXPECT_EQ(p[20], 0);
  EXPECT_EQ(p[21], 0);                            // frag_id
  EXPECT_EQ(orv::get_be16(p + 22), 5);            // frag_len
  EXPECT_EQ(orv::get_be32(p + 24), 0u);           // response_code
  EXPECT_EQ(p[31], 0x02);                         // attestation flag
  EXPECT_EQ(orv::get_be32(p + 32), 0xCAFE0001u);  // session handle
  EXPECT_EQ(orv::get_be16(p + 36), 3);            // command_type
  EXPECT_EQ(orv::get_be16(p + 38), 16);           // rlen
  // The opcode comes from the call's argument, not from the body.
  EXPECT_EQ(orv::get_be16(p + 40), 0x0102);       // opcode
  EXPECT_EQ(orv::get_be16(p + 42), 0x1111);
  EXPECT_EQ(orv::get_be16(p + 44), 0x2222);
  EXPECT_EQ(orv::get_be16(p + 46), 5);            // dlen
  // The body holds this value low byte first, so it has to be swapped on its way into the packet.
  EXPECT_EQ(orv::get_be64(p + 48), 0x0102030405060708ull);  // cptr, big-endian
  EXPECT_EQ(p[61], 0xEE) << "nothing is written past the packet";
  EXPECT_EQ(sizes.reply_frag0_len, 16u + 56u);
}

TEST(CommandPacket, BodiesThatDoNotHoldWhatTheyAnnounceAreRefused) {
  std::vector<uint8_t> packet(orv::kE2eMaxPacket);
  orv::E2ePacketSizes sizes;
  // 99 data bytes are present where dlen and the descriptor both say 100.
  auto short_data = make_body(100, 16, {100}, 0, /*drop=*/1);
  EXPECT_EQ(orv::prepare_packet_data(short_data, 86, 1, packet, 1, sizes), orv::kE2ePacketInvalidInput);
  auto small_desc = make_body(100, 16, {50});  // descriptors declare fewer bytes than dlen
  // The added bytes bring the data up to dlen, which leaves the descriptor's 50 as the only
  // mismatch.
  small_desc.resize(small_desc.size() + 50, 0);
  EXPECT_EQ(orv::prepare_packet_data(small_desc, 86, 1, packet, 1, sizes), orv::kE2ePacketInvalidInput);
  std::vector<uint8_t> truncated(30, 0);  // shorter than a request buffer
  EXPECT_EQ(orv::prepare_packet_data(truncated, 86, 1, packet, 1, sizes), orv::kE2ePacketInvalidInput);
  auto too_many = make_body(0, 16, {});
  too_many[1] = 33;  // more than 32 input buffers
  EXPECT_EQ(orv::prepare_packet_data(too_many, 86, 1, packet, 1, sizes), orv::kE2ePacketInvalidInput);
  auto fine = make_body(4, 16, {4});
  // This request needs just 56 + 4 = 60 bytes, yet the buffer must have room for the largest
  // packet.
  std::vector<uint8_t> small_packet(orv::kE2eMaxPacket - 1);
  EXPECT_EQ(orv::prepare_packet_data(fine, 86, 1, small_packet, 1, sizes), orv::kE2ePacketInvalidInput);
  EXPECT_EQ(sizes.total_len, 0u) << "a refused request reports no sizes";
}

TEST(CommandPacket, LogsOnlyThroughAGivenSink) {
  std::vector<uint8_t> packet(orv::kE2eMaxPacket);
  orv::E2ePacketSizes sizes;
  auto big = make_body(10, 8873, {10});
  CaptureLog log;
  // One byte over the 8872 limit for this message type.
  EXPECT_EQ(orv::prepare_packet_data(big, 86, 0x1F, packet, 1, sizes, &log), orv::kE2ePacketTooBig);
  EXPECT_TRUE(log.contains("prepare_packet_data: Rlen (8873) too big for opcode:0x1f and msg_type:0x56"));
  auto ok = make_body(10, 16, {10});
  EXPECT_EQ(orv::prepare_packet_data(ok, 86, 0x1F, packet, 0xAB, sizes, &log), 0u);
  // The handle and the opcode are logged in hexadecimal without a prefix.
  EXPECT_TRUE(log.contains("prepare_packet_data: session handle ab opcode 1f"));
  EXPECT_TRUE(log.contains("prepare_packet_data: Total length 66"));
}

// Builds a reply whose data bytes each hold the low byte of their own offset in the packet, so a
// test can tell where a delivered byte came from.
std::vector<uint8_t> reply_packet(uint32_t len, uint32_t code, uint16_t frag0_len, uint16_t frag1_len = 0) {
  std::vector<uint8_t> p(len, 0);
  orv::put_be16(p.data() + 22, frag0_len);
  orv::put_be32(p.data() + 24, code);
  for (uint32_t i = 56; i < len; ++i) p[i] = static_cast<uint8_t>(i);
  // Offset 8950 is byte 22 of the second fragment's header, which starts at 8928. A shorter packet
  // has no room for this length.
  if (len >= 8952) orv::put_be16(p.data() + 8950, frag1_len);
  return p;
}

TEST(ReplyPacket, ResponseBytesByFragmentLayout) {
  struct Case {
    uint32_t len;
    uint32_t code;
    uint16_t frag0_len, frag1_len;
    int rc;
    uint32_t data_len;
  } cases[] = {
      {156, 0, 100, 0, 0, 100},
      {156, 183, 100, 0, 0, 100},      // response buffer too small: data still delivered
      {100, 0, 500, 0, 0, 44},         // a fragment length beyond the packet is capped
      {56, 0, 0, 0, 0, 0},             // a header alone: no data, no buffer
      {8940, 0, 8872, 0, 0, 8872},     // 8929..8959: fragment 1 unreadable, 8872 bytes
      {9000, 0, 8872, 40, 0, 8912},    // two fragments
      {9000, 0, 8872, 9000, 0, 8912},  // fragment 1 length capped at the packet
      {40, 0, 0, 0, 1, 0},             // shorter than a packet header
      {55, 0, 0, 0, 1, 0},
      {150, 5, 300, 0, 1, 0},          // a failed reply claiming more bytes than arrived
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("len " + std::to_string(c.len));
    auto p = reply_packet(c.len, c.code, c.frag0_len, c.frag1_len);
    uint8_t* data = nullptr;
    // Starts at 7 so that a failing call has to set the length to 0 itself.
    uint32_t data_len = 7, code = 0;
    EXPECT_EQ(orv::get_response_buffer(p, &data, &data_len, &code), c.rc);
    EXPECT_EQ(data_len, c.data_len);
    if (c.rc == 0) {
      EXPECT_EQ(code, c.code);
    }
    if (data_len == 0) {
      EXPECT_EQ(data, nullptr);
    } else {
      EXPECT_EQ(data[0], 56);
      if (data_len > 8872) {
        // The second fragment's data starts at 8928 + 32 = 8960, whose low byte is 0. Had its
        // header been left in, this byte would be 224.
        EXPECT_EQ(data[8872], static_cast<uint8_t>(8960));
      }
    }
    // Gathered in the packet itself: the same result and the same bytes.
    auto q = p;
    std::span<uint8_t> in_place;
    uint32_t code2 = 0;
    EXPECT_EQ(orv::take_response_in_place(q, in_place, &code2), c.rc);
    EXPECT_EQ(in_place.size(), c.rc == 0 ? data_len : 0u);
    if (c.rc == 0) {
      EXPECT_EQ(code2, c.code);
      // The data stays where the first fragment's data begins, at 56. With two fragments the
      // second one's data must move from 8960 down to 8928 for the span to be contiguous.
      EXPECT_EQ(in_place.data() == nullptr ? -1 : in_place.data() - q.data(), data_len == 0 ? -1 : 56);
      EXPECT_TRUE(data_len == 0 || std::equal(in_place.begin(), in_place.end(), data));
    }
    // The gathered copy belongs to the caller; it is null when there was no data, which free
    // accepts.
    std::free(data);
  }
}

TEST(ReplyPacket, ErrorTraceAndMissingOutParameters) {
  auto p = reply_packet(400, 5, 200);
  const uint32_t entries[][2] = {{0x11, 0x22}, {0x33, 0x44}, {0, 0}};
  for (size_t i = 0; i < 3; ++i) {
    // The trace starts 128 bytes into the data, at 56 + 128 = 184, as pairs of big-endian 32-bit
    // words.
    orv::put_be32(p.data() + 184 + i * 8, entries[i][0]);
    orv::put_be32(p.data() + 188 + i * 8, entries[i][1]);
  }
  CaptureLog log;
  uint8_t* data = nullptr;
  uint32_t data_len = 0, code = 0;
  EXPECT_EQ(orv::get_response_buffer(p, &data, &data_len, &code, &log), 0);
  std::free(data);
  EXPECT_TRUE(log.contains("dump_error_info: Trace start for err 5"));
  EXPECT_TRUE(log.contains("dump_error_info: 00000033 : 00000044"));
  // The all-zero pair is not logged as an entry.
  EXPECT_FALSE(log.contains("00000000 : 00000000"));
  // 150 bytes leave 94 after the header, fewer than the 100 announced. That is logged, but the
  // call still returns 0.
  EXPECT_EQ(orv::dump_error_info(std::span<const uint8_t>(p).first(150), 100, 5, &log), 0);
  EXPECT_TRUE(log.contains("Received corrupted error info."));
  // A failed reply that carries nothing (a wrong password) holds no trace, and is not called
  // corrupted.
  CaptureLog empty;
  EXPECT_EQ(orv::dump_error_info(std::span<const uint8_t>(p).first(32), 0, 0xA3, &empty), 0);
  EXPECT_FALSE(empty.contains("corrupted"));
  EXPECT_TRUE(empty.contains("No Error info found"));
  // Each of the three out parameters is required, unlike the log.
  EXPECT_EQ(orv::get_response_buffer(p, nullptr, &data_len, &code), 1);
  EXPECT_EQ(orv::get_response_buffer(p, &data, nullptr, &code), 1);
  EXPECT_EQ(orv::get_response_buffer(p, &data, &data_len, nullptr), 1);
}

}  // namespace
