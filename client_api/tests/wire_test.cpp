// Wire records and the request parser.
#include <gtest/gtest.h>

#include <functional>

#include "test_util.h"
#include "vorlin/vorlin_api.h"
#include "vorlin/wire.hpp"

using namespace vorlin::test;
using vorlin::wire::ParseError;

namespace {

// Builds a request with the client's own packing function and joins header and payload into one
// buffer, the form parse_request() takes. The copies have to be made before the packet is
// released. EXPECT is used because ASSERT cannot return from a function with a result.
std::vector<uint8_t> packed_message(api_request_desc& d) {
  packet_info pkt{};
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, &pkt), 0u);
  std::vector<uint8_t> m(QYV_MSG_FIXED_SIZE + pkt.payload_len);
  std::memcpy(m.data(), pkt.header_buf, QYV_MSG_FIXED_SIZE);
  std::memcpy(m.data() + QYV_MSG_FIXED_SIZE, pkt.payload_buf, pkt.payload_len);
  pzr_brennmoorvalex_cli_release_packet(&pkt);
  return m;
}

TEST(WireRecords, HeaderRoundTripsEveryField) {
  // Nearly every field gets a value of its own, so two swapped fields or a wrong width change the
  // expected bytes.
  qyv_msg_fixed h{};
  h.status = 0x11223344;
  h.req_id = 0x40000001;
  h.sess_handle = 0xC0000005;
  h.app_sess_handle = 9;
  h.in_len = 0x1234;
  h.out_len = 0x5678;
  h.opcode = 0x9ABC;
  h.serv_pending_req = 0xDEF0;
  h.pending_req.data = 0x0102030405060708;
  h.inconnid = 0x1112131415161718;
  h.op_ctx = 0x2122232425262728;
  h.msg_type = 'V';
  h.operation = 1;
  h.srv.serveridx = 3;
  h.req_type = 1;
  h.e2e_msg = 1;
  h.srv_flag = 0x10;
  h.out_len2 = 2;
  std::vector<uint8_t> buf;
  orv::WireWriter w(buf);
  vorlin::wire::write(w, h);
  ASSERT_EQ(buf.size(), 56u);
  // The header travels little-endian: status 0x11223344 becomes 44 33 22 11.
  EXPECT_EQ(hex(buf), hex(unhex("44332211 01000040 050000c0 09000000 3412 7856 bc9a f0de"
                                 " 0807060504030201 1817161514131211 2827262524232221"
                                 " 56 01 03 01 01 10 0200")));
  orv::WireReader r(buf);
  qyv_msg_fixed back{};
  ASSERT_TRUE(vorlin::wire::read(r, back));
  EXPECT_TRUE(r.done());
  EXPECT_EQ(std::memcmp(&h, &back, sizeof h), 0);
  // The high half 2 and the low half 0x5678 join to 0x25678.
  EXPECT_EQ(vorlin::wire::reply_length(back), 0x25678u);
}

TEST(WireRecords, ShortReadsFailAndLeaveTheTargetAlone) {
  // One byte less than the 56 of a full header. The 0xFF filling would show in status if a failed
  // read had stored anything, and the position must stay at 0 so that the caller can still use the
  // data.
  const std::vector<uint8_t> short_buf(55, 0xFF);
  orv::WireReader r(short_buf);
  qyv_msg_fixed h{};
  EXPECT_FALSE(vorlin::wire::read(r, h));
  EXPECT_EQ(r.position(), 0u);
  EXPECT_EQ(h.status, 0u);
  ResponseHeader rh{};
  orv::WireReader r2(short_buf.data(), 15);
  EXPECT_FALSE(vorlin::wire::read(r2, rh));
}

// Unlike the message header, the response header has its most significant byte first. Reading and
// writing the same 16 bytes checks both directions against one fixed text.
TEST(WireRecords, ResponseHeaderIsBigEndian) {
  const auto bytes = unhex("00000095 00000001 00000010 00000020");
  orv::WireReader r(bytes);
  ResponseHeader rh{};
  ASSERT_TRUE(vorlin::wire::read(r, rh));
  EXPECT_EQ(rh.ulResponseCode, 0x95u);
  EXPECT_EQ(rh.ulFlags, 1u);
  EXPECT_EQ(rh.ulTotalSize, 0x10u);
  EXPECT_EQ(rh.ulBufferSize, 0x20u);
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  vorlin::wire::write(w, rh);
  EXPECT_EQ(out, bytes);
}

TEST(WireRecords, ReplyLengthSplitsAt16Bits) {
  // The rows sit on both sides of the 16-bit border: 0xFFFF leaves the high half at 0, 0x10000
  // moves entirely into it, and 0x12345 splits into 0x2345 and 1.
  const std::tuple<uint32_t, uint16_t, uint16_t> rows[] = {
      {0, 0, 0}, {0xFFFF, 0xFFFF, 0}, {0x10000, 0, 1}, {0x12345, 0x2345, 1}, {0xFFFFFFFF, 0xFFFF, 0xFFFF}};
  for (auto [len, lo, hi] : rows) {
    qyv_msg_fixed h{};
    vorlin::wire::set_reply_length(h, len);
    EXPECT_EQ(h.out_len, lo);
    EXPECT_EQ(h.out_len2, hi);
    EXPECT_EQ(vorlin::wire::reply_length(h), len);
  }
}

TEST(RequestParser, TakesAPackedRequestApart) {
  const std::vector<uint8_t> a = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> b(16, 0x42);
  uint8_t o1[32], o2[100];
  api_request_desc d = zero_desc();
  d.opcode = 0x0201;
  d.command_type = 11;
  d.key_handle = 77;
  d.timeout = 10;
  add_input(d, a.data(), 8);
  // The input is declared with 16 bytes, but the last argument limits the filled part to 4. The
  // parser then sees four bytes of 0x42 followed by twelve zeros, and 4 as the descriptor's
  // offset.
  add_input(d, b.data(), 16, 4);
  add_output(d, o1, 32, 32);
  add_output(d, o2, 100);
  const auto m = packed_message(d);
  auto p = vorlin::wire::parse_request(m);
  ASSERT_TRUE(p.has_value()) << vorlin::wire::to_string(p.error());
  EXPECT_EQ(p->header.opcode, 0x0201);
  EXPECT_EQ(p->header.msg_type, 's');
  EXPECT_FALSE(p->extended.has_value());
  EXPECT_EQ(p->buffer.incnt, 2);
  EXPECT_EQ(p->buffer.outcnt, 2);
  EXPECT_EQ(p->buffer.key_handle, 77u);
  EXPECT_EQ(p->buffer.timeout, 10u);
  ASSERT_EQ(p->inputs.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(p->inputs[0].begin(), p->inputs[0].end()), a);
  EXPECT_EQ(hex(std::vector<uint8_t>(p->inputs[1].begin(), p->inputs[1].end())),
            "42424242000000000000000000000000");
  EXPECT_EQ(p->in_desc[1].offset, 4);
  EXPECT_EQ(p->out_desc[0].offset, 32);
  EXPECT_EQ(p->out_desc[1].size, 100);
  // The declared reply length is the sum of the output sizes, 32 + 100.
  EXPECT_EQ(p->declared_reply_len, 132u);
}

// A request with the Triple-DES extended header: 20 bytes more, srv_flag 0x10, in_len counts them.
std::vector<uint8_t> with_3des_extension(std::vector<uint8_t> m, uint64_t key) {
  // The message is taken apart and rebuilt, because the extension sits between the fixed header
  // and the body. The flag and in_len must change together: without the flag the parser would take
  // the extension for the request buffer, and without the longer in_len the body length would not
  // match.
  orv::WireReader r(m);
  qyv_msg_fixed h{};
  EXPECT_TRUE(vorlin::wire::read(r, h));
  std::vector<uint8_t> body(r.rest().begin(), r.rest().end());
  h.srv_flag |= QYV_SRV_FLAG_EXTENDED;
  h.in_len = static_cast<uint16_t>(h.in_len + vorlin::wire::kTripleDesExtensionSize);
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  vorlin::wire::write(w, h);
  vorlin::wire::write_3des_key_extension(w, key);
  w.bytes(body);
  return out;
}

TEST(RequestParser, ReadsTheTripleDesExtendedHeader) {
  const std::vector<uint8_t> a(8, 9);
  api_request_desc d = zero_desc();
  add_input(d, a.data(), 8);
  const auto plain = packed_message(d);
  const auto m = with_3des_extension(plain, 0x0102030405060708);
  EXPECT_EQ(m.size(), plain.size() + 20);
  // These 20 bytes are a 12-byte extension header, with type 1 and message size 8 in little-endian
  // form, followed by the 8-byte key handle, also little-endian.
  EXPECT_EQ(hex(std::vector<uint8_t>(m.begin() + 56, m.begin() + 76)),
            "010000000800000000000000" "0807060504030201");
  auto p = vorlin::wire::parse_request(m);
  ASSERT_TRUE(p.has_value()) << vorlin::wire::to_string(p.error());
  ASSERT_TRUE(p->extended.has_value());
  EXPECT_EQ(p->extended->hdr.msg_type, EXTENDED_MSG_TYPE_3DES_KEY_HANDLE);
  EXPECT_EQ(hex(std::vector<uint8_t>(p->extended->msg.begin(), p->extended->msg.end())), "0807060504030201");
  // The ordinary request behind the extension must still parse as before.
  ASSERT_EQ(p->inputs.size(), 1u);
}

struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> apply;
  ParseError expect;
};

// Writes little-endian, as the message header and the descriptors expect.
void set_u16(std::vector<uint8_t>& m, size_t at, uint16_t v) {
  m[at] = static_cast<uint8_t>(v);
  m[at + 1] = static_cast<uint8_t>(v >> 8);
}
uint16_t get_u16(const std::vector<uint8_t>& m, size_t at) {
  return static_cast<uint16_t>(m[at] | m[at + 1] << 8);
}

// The offsets fit the request built in RefusesDamagedRequests: a 56-byte header, a 40-byte request
// buffer, then descriptors of 6 bytes. With two inputs the output descriptor starts 12 bytes after
// the first one, and a descriptor's size field is at its offset 4. Changing that request means
// recomputing these entries.
const Damage kDamage[] = {
    {"header cut short", [](auto& m) { m.resize(40); }, ParseError::kShortHeader},
    {"body one byte short", [](auto& m) { m.pop_back(); }, ParseError::kBodyLengthMismatch},
    {"body one byte long", [](auto& m) { m.push_back(0); }, ParseError::kBodyLengthMismatch},
    {"in_len below the request buffer",
     [](auto& m) {
       // in_len is lowered along with the body, since otherwise the length comparison would refuse
       // the message before the request buffer is looked at.
       m.resize(56 + 20);
       set_u16(m, 16, 20);
     },
     ParseError::kShortRequestBuffer},
    {"33 inputs", [](auto& m) { m[56 + 1] = 33; }, ParseError::kTooManyBuffers},
    {"33 outputs", [](auto& m) { m[56 + 2] = 33; }, ParseError::kTooManyBuffers},
    {"more descriptors than bytes",
     [](auto& m) {
       // 32 is still an allowed count, so the refusal comes from the missing descriptor bytes and
       // not from the limit.
       m[56 + 1] = 32;
       std::fill(m.begin() + 56 + 40, m.end(), 0);
     },
     ParseError::kShortDescriptors},
    {"input descriptor marked output", [](auto& m) { m[56 + 40] = 1; }, ParseError::kDescriptorDirection},
    {"output descriptor marked input", [](auto& m) { m[56 + 40 + 12] = 0; }, ParseError::kDescriptorDirection},
    {"input larger than the data",
     [](auto& m) { set_u16(m, 56 + 40 + 4, static_cast<uint16_t>(get_u16(m, 56 + 40 + 4) + 1)); },
     ParseError::kInputLengthMismatch},
    {"input smaller than the data",
     [](auto& m) { set_u16(m, 56 + 40 + 4, static_cast<uint16_t>(get_u16(m, 56 + 40 + 4) - 1)); },
     ParseError::kInputLengthMismatch},
    {"extended flag without room for the extended header",
     [](auto& m) {
       m[53] |= QYV_SRV_FLAG_EXTENDED;
       m[56 + 6] = 0xFF;  // read as the extended message size
     },
     ParseError::kBadExtendedHeader},
};

class ParserRefusal : public ::testing::TestWithParam<Damage> {};

TEST_P(ParserRefusal, RefusesDamagedRequests) {
  const std::vector<uint8_t> a(8, 1), b(4, 2);
  uint8_t o[16];
  api_request_desc d = zero_desc();
  add_input(d, a.data(), 8);
  add_input(d, b.data(), 4);
  add_output(d, o, 16);
  auto m = packed_message(d);
  // The undamaged message has to parse first; only then does the refusal below prove anything
  // about the damage.
  ASSERT_TRUE(vorlin::wire::parse_request(m).has_value());
  GetParam().apply(m);
  auto p = vorlin::wire::parse_request(m);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), GetParam().expect) << vorlin::wire::to_string(p.error());
}

// The cases are named by index because GoogleTest allows only letters, digits and underscores in
// these names, and the texts in the table contain spaces.
INSTANTIATE_TEST_SUITE_P(Table, ParserRefusal, ::testing::ValuesIn(kDamage),
                         [](const auto& tp) { return "case" + std::to_string(tp.index); });

TEST(RequestParser, RefusesBadExtendedHeaders) {
  const std::vector<uint8_t> a(8, 9);
  api_request_desc d = zero_desc();
  add_input(d, a.data(), 8);
  const auto good = with_3des_extension(packed_message(d), 1);
  ASSERT_TRUE(vorlin::wire::parse_request(good).has_value());
  // Triple-DES key message of 7 bytes.
  auto m = good;
  m[56 + 4] = 7;
  EXPECT_EQ(vorlin::wire::parse_request(m).error(), ParseError::kBadExtendedHeader);
  // A message size running past the body.
  m = good;
  // Byte 6 of the extension belongs to the little-endian size, so setting it adds 0x10000 to the 8
  // already there.
  m[56 + 6] = 0x01;  // msg_size 0x10008
  EXPECT_EQ(vorlin::wire::parse_request(m).error(), ParseError::kBadExtendedHeader);
}

}  // namespace
