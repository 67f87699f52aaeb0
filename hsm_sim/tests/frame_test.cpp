/*
 * Checks the parsing and building of message frames: the outer header, plain command bodies, the
 * prefix of sealed records, and the packets carried inside them. Valid inputs are built field by
 * field or by the shared helpers, parsed, and compared with what went in. Damaged copies, often a
 * single byte away from a valid one, must be refused. Packets with more data than one fragment
 * holds are tried with and without a second fragment header, and replies are built and read back.
 */
#include "hsm_sim/frame.h"

#include <gtest/gtest.h>

#include "hsm_sim/codes.h"
#include "orv/wire.h"
#include "test_support.h"

namespace hsm_sim {
namespace {

using test::Bytes;

// Most fields get different values, so that two swapped fields show up. The byte checks fix the
// wire layout itself, which a round trip alone could not: write and parse could agree on a wrong
// offset.
TEST(Header, FieldsSitAtTheirOffsetsAndRoundTrip) {
  Header h;
  h.status = 0x01020304;
  h.req_id = 0x40000001;
  h.sess_handle = 0x4001;
  h.in_len = 0x1234;
  h.out_len = 0x5678;
  h.opcode = 146;
  h.pending_req = 0x0102030405060708ull;
  h.inconnid = 0xFFFFFFFFFFFFFFFFull;
  h.op_ctx = 0x99;
  h.msg_type = 0x56;
  h.req_type = 1;
  h.e2e_msg = 2;
  h.srv_flag = 0x10;
  h.out_len2 = 3;
  Bytes b;
  h.write(b);
  ASSERT_EQ(b.size(), kHeaderSize);
  EXPECT_EQ(b[0], 0x04);                     // status, little-endian
  EXPECT_EQ(b[16], 0x34);                    // in_len
  EXPECT_EQ(b[20], 146);                     // opcode
  EXPECT_EQ(b[24], 0x08);                    // pending_req
  EXPECT_EQ(b[48], 0x56);                    // msg_type
  EXPECT_EQ(b[52], 2);                       // e2e_msg
  EXPECT_EQ(b[54], 3);                       // out_len2
  auto back = Header::parse(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pending_req, h.pending_req);
  EXPECT_EQ(back->op_ctx, h.op_ctx);
  // 55 bytes are fewer than a whole header, so parsing must fail instead of reading past the end.
  EXPECT_FALSE(Header::parse(std::span<const uint8_t>(b).first(55)));
}

// The length 0x12345 does not fit 16 bits: the low part 0x2345 goes into in_len and out_len, and
// the remaining 1 into out_len2.
TEST(Header, ReplyKeepsWhatClientsMatchOn) {
  Header h = test::command_header(13, 0x4001, 16);
  h.srv_flag = 0x11;
  const Header r = reply_header(h, 0xA3, 0x12345);
  EXPECT_EQ(r.req_id, h.req_id);
  EXPECT_EQ(r.inconnid, h.inconnid);
  EXPECT_EQ(r.op_ctx, h.op_ctx);
  EXPECT_EQ(r.pending_req, h.pending_req);
  EXPECT_EQ(r.opcode, 13);
  EXPECT_EQ(r.msg_type, 0x56);
  EXPECT_EQ(r.status, 0xA3u);
  EXPECT_EQ(r.in_len, 0x2345);
  EXPECT_EQ(r.out_len, 0x2345);
  EXPECT_EQ(r.out_len2, 1);
  EXPECT_EQ(r.srv_flag, 0x01);  // no extended header in a reply
}

// The parsed data is the input buffer alone, with the parameter block and descriptors in front of
// it stripped.
TEST(PlainCommand, ParsesBuffersAndExpectedReplyLength) {
  Header h = test::command_header(146, 0, 20);
  Bytes in(32, 7);
  Bytes body = test::command_body(32, 20, {in}, {20});
  ParseError err;
  auto c = parse_plain_command(h, body, err);
  ASSERT_TRUE(c) << err.what;
  EXPECT_EQ(c->opcode, 146);
  EXPECT_EQ(c->param1, 32);
  EXPECT_EQ(c->rlen, 20u);
  EXPECT_EQ(c->data, in);
}

TEST(PlainCommand, ExtendedHeaderIsSkipped) {
  Header h = test::command_header(20, 0, 16);
  h.srv_flag = 0x10;
  Bytes body;
  // Twelve fixed bytes, whose third field says that 8 more follow; the u64 supplies those. The
  // parser must step over all 20 to find the command.
  orv::WireWriter(body).u16le(1).u16le(0).u32le(8).u32le(0).u64le(0x1234);
  Bytes cmd = test::command_body(4, 16, {Bytes{1, 2, 3, 4}}, {16});
  body.insert(body.end(), cmd.begin(), cmd.end());
  ParseError err;
  auto c = parse_plain_command(h, body, err);
  ASSERT_TRUE(c) << err.what;
  EXPECT_EQ(c->data, (Bytes{1, 2, 3, 4}));
}

// The name appears only in failure messages; extended sets the header flag 0x10, which makes the
// parser expect an extended header first.
struct BadBody {
  const char* name;
  Bytes body;
  bool extended;
  uint32_t code;
};

// Lengths must match exactly, so one byte too few and one too many are both refused. The error
// code is checked as well, which tells a bad length from a bad count.
TEST(PlainCommand, EveryLengthIsChecked) {
  Bytes good = test::command_body(4, 16, {Bytes{1, 2, 3, 4}}, {16});
  Bytes many = good;
  // Only the count changes and no descriptors are added. The expected code is still the one for
  // invalid input, so the count has to be judged before the lengths that follow from it.
  many[1] = 33;  // incnt
  Bytes huge = good;
  huge[2] = 200;  // outcnt
  Bytes short_inputs(good.begin(), good.end() - 1);
  Bytes long_inputs = good;
  long_inputs.push_back(0);
  Bytes cut_descriptors(good.begin(), good.begin() + 43);
  Bytes ext;
  orv::WireWriter(ext).u16le(1).u16le(0).u32le(0xFFFFFFF0).u32le(0);
  const BadBody cases[] = {
      {"empty", {}, false, rc::kInvalidLength},
      {"parameter block cut", Bytes(good.begin(), good.begin() + 39), false, rc::kInvalidLength},
      {"33 inputs", many, false, rc::kInvalidInput},
      {"200 outputs", huge, false, rc::kInvalidInput},
      {"inputs shorter than declared", short_inputs, false, rc::kInvalidLength},
      {"bytes beyond the inputs", long_inputs, false, rc::kInvalidLength},
      {"descriptors cut", cut_descriptors, false, rc::kInvalidLength},
      {"extended header too long", ext, true, rc::kInvalidLength},
  };
  for (const auto& c : cases) {
    Header h = test::command_header(20, 0, 16);
    if (c.extended) h.srv_flag = 0x10;
    ParseError err{};
    EXPECT_FALSE(parse_plain_command(h, c.body, err)) << c.name;
    EXPECT_EQ(err.code, c.code) << c.name;
  }
}

// The prefix takes 8 + 8 + 4 + 4 + 4 = 28 bytes and declares a record of 40. Dropping the last
// byte leaves 39, and a span of 27 ends inside the prefix; both must fail.
TEST(RecordPrefix, LengthMustMatchTheRecord) {
  Bytes body;
  orv::WireWriter(body).u64be(7).u64be(3).u32le(40).u32le(100).u32le(0).zeros(40);
  std::span<const uint8_t> rec;
  ParseError err;
  auto p = parse_record_prefix(body, rec, err);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->write_seq, 7u);
  EXPECT_EQ(rec.size(), 40u);
  body.pop_back();
  EXPECT_FALSE(parse_record_prefix(body, rec, err));
  EXPECT_FALSE(parse_record_prefix(std::span<const uint8_t>(body).first(27), rec, err));
}

// Builds a two-fragment packet by hand: a 32-byte fragment header, then 24 bytes of command header
// with the total data length at offsets 46 and 47, then data from offset 56. The length must be
// above kFragmentData and fit 16 bits.
Bytes long_packet(size_t dlen, bool with_second_header) {
  Bytes data(dlen);
  // Stepping by 7 repeats only every 256 bytes, so data shifted by a wrongly kept 32-byte header
  // does not compare equal.
  for (size_t i = 0; i < dlen; ++i) data[i] = static_cast<uint8_t>(i * 7);
  Bytes p;
  orv::WireWriter w(p);
  w.zeros(16).u32be(0xFFFFFFFF).u16le(0).u16be(static_cast<uint16_t>(kFragmentData)).zeros(8);
  w.u32be(0x4001).u16be(0).u16be(100).u16be(87).u16be(0).u16be(0);
  w.u16be(static_cast<uint16_t>(dlen)).u64be(0);
  // In this form the data simply runs on, although the fragment length in the header still covers
  // only the first part.
  if (!with_second_header) {
    w.bytes(data);
    return p;
  }
  w.bytes(std::span<const uint8_t>(data).first(kFragmentData));
  // The second header is a copy of the first with two changes: fragment number 1, little-endian at
  // offset 20, and the length of the remainder, big-endian at 22 and 23.
  Bytes head(p.begin(), p.begin() + 32);
  head[20] = 1;
  head[22] = static_cast<uint8_t>((dlen - kFragmentData) >> 8);
  head[23] = static_cast<uint8_t>(dlen - kFragmentData);
  p.insert(p.end(), head.begin(), head.end());
  p.insert(p.end(), data.begin() + kFragmentData, data.end());
  return p;
}

TEST(Packet, OneFragment) {
  Bytes p = test::packet(0x4001, 13, 16, {Bytes{9, 8, 7}});
  ParseError err;
  auto pk = parse_packet(p, err);
  ASSERT_TRUE(pk) << err.what;
  EXPECT_EQ(pk->session_handle, 0x4001u);
  EXPECT_EQ(pk->cmd.opcode, 13);
  EXPECT_EQ(pk->cmd.rlen, 16u);
  EXPECT_EQ(pk->cmd.data, (Bytes{9, 8, 7}));
}

// Both forms must yield the same 10000 bytes. The last one, index 9999, is right only if the tail
// was joined in the correct place: 9999 * 7 = 69993, which is 105 as a byte.
TEST(Packet, TwoFragmentsInEitherForm) {
  for (bool second_header : {true, false}) {
    Bytes p = long_packet(10000, second_header);
    ParseError err;
    auto pk = parse_packet(p, err);
    ASSERT_TRUE(pk) << err.what;
    ASSERT_EQ(pk->cmd.data.size(), 10000u);
    EXPECT_EQ(pk->cmd.data[9999], static_cast<uint8_t>(9999 * 7));
    EXPECT_EQ(pk->cmd.data[8872], static_cast<uint8_t>(8872 * 7));
  }
}

TEST(Packet, LiesAreRefused) {
  ParseError err;
  Bytes p = test::packet(1, 13, 16, {Bytes(10, 1)});
  Bytes cut(p.begin(), p.end() - 1);
  EXPECT_FALSE(parse_packet(cut, err));
  Bytes frag_above_dlen = p;
  // Offset 47 is the low byte of the total data length, whose high byte is already 0 here.
  frag_above_dlen[47] = 5;  // dlen 5 < frag_len 10
  EXPECT_FALSE(parse_packet(frag_above_dlen, err));
  Bytes second = long_packet(10000, true);
  second[kSecondFragmentAt + 23] ^= 1;  // second fragment length off by one
  EXPECT_FALSE(parse_packet(second, err));
  EXPECT_FALSE(parse_packet(std::span<const uint8_t>(p).first(55), err));
}

// 9000 bytes exceed one fragment, so the reply gains a second 32-byte header, which the reader
// must remove again. A 16-byte reply stays whole: 56 + 16 = 72.
TEST(Packet, ReplyOfMoreThanOneFragment) {
  Packet req;
  req.req_id = 0xFFFFFFFF;
  req.session_handle = 0x4002;
  req.cmd.opcode = 87;
  Bytes data(9000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Bytes r = build_reply_packet(req, 0xB7, data);
  ASSERT_EQ(r.size(), kSecondFragmentAt + 32 + (9000 - kFragmentData));
  EXPECT_EQ(r[kSecondFragmentAt + 20], 1);  // frag_id 1, little-endian
  uint32_t code = 0;
  Bytes back;
  ASSERT_TRUE(parse_reply_packet(r, code, back));
  EXPECT_EQ(code, 0xB7u);
  EXPECT_EQ(back, data);
  Bytes small = build_reply_packet(req, 0, Bytes(16, 3));
  EXPECT_EQ(small.size(), 72u);
}

}  // namespace
}  // namespace hsm_sim
