/*
 * Checks how requests and responses are laid out, measured and reported: a 56-byte little-endian
 * header, an optional extended header, then the payload. Requests are built from a header and
 * buffers, may gain an extended header, and are finally consumed into one byte vector; responses
 * go the other way, from a slice to a header and payload. The 16-bit length fields tie the parts
 * together, so many cases sit just at or past 65535. The structures read from inside a payload,
 * ResponseHeader and the length-value array, are big-endian, unlike the outer header. Error texts
 * and logs are pinned as well, including that payload bytes stay out of them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "log_capture.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::zeph1 {
namespace {

using util::log::Level;

ByteBuf bytes(size_t n, uint8_t fill = 0xAB) { return ByteBuf::take(std::vector<uint8_t>(n, fill)); }

// The wider fields mostly hold values whose bytes differ, so a swapped byte order or a field read
// from the wrong place shows up in a comparison.
qyv_msg_fixed sample_header() {
  qyv_msg_fixed h;
  h.status = 0x01020304;
  h.req_id = 7;
  h.sess_handle = 0x1234;
  h.app_sess_handle = 9;
  h.in_len = 40;
  h.out_len = 16;
  h.opcode = 13;
  h.serv_pending_req = 0xBEEF;
  h.pending_req = 0x1122334455667788;
  h.inconnid = 0xFFFFFFFFFFFFFFFF;
  h.op_ctx = 0x0102030405060708;
  h.msg_type = 'W';
  h.operation = 1;
  h.serveridx = 2;
  h.req_type = 1;
  h.e2e_msg = 2;
  h.srv_flag = 0x10;
  h.out_len2 = 3;
  return h;
}

TEST(QyvMsgFixed, LayoutIsLittleEndianAtTheDocumentedOffsets) {
  // The low byte comes first: status 0x01020304 puts 0x04 at offset 0, and sess_handle 0x1234 puts
  // 0x34 at offset 8. For fields wider than a byte just this first byte is checked.
  const auto b = sample_header().to_bytes();
  EXPECT_EQ(b[0], 0x04);   // status
  EXPECT_EQ(b[8], 0x34);   // sess_handle
  EXPECT_EQ(b[16], 40);    // in_len
  EXPECT_EQ(b[20], 13);    // opcode
  EXPECT_EQ(b[22], 0xEF);  // serv_pending_req
  EXPECT_EQ(b[24], 0x88);  // pending_req
  EXPECT_EQ(b[32], 0xFF);  // inconnid
  EXPECT_EQ(b[40], 0x08);  // op_ctx
  EXPECT_EQ(b[48], 'W');
  EXPECT_EQ(b[49], 1);
  EXPECT_EQ(b[53], 0x10);
  EXPECT_EQ(b[54], 3);  // out_len2
}

TEST(QyvMsgFixed, ParsesAtEveryAlignment) {
  const auto b = sample_header().to_bytes();
  // Eight spare bytes leave room for the offsets 0 to 7, which cover every alignment of a 64-bit
  // field. At offset 7 the 56-byte header ends at byte 63 of 64.
  std::vector<uint8_t> buf(b.size() + 8);
  for (size_t off = 0; off < 8; ++off) {
    std::memcpy(buf.data() + off, b.data(), b.size());
    auto h = qyv_msg_fixed::from_slice(std::span<const uint8_t>(buf).subspan(off, b.size()));
    ASSERT_TRUE(h) << off;
    EXPECT_EQ(*h, sample_header()) << off;
    // This overload gets no length, so the caller must guarantee that a whole header is readable
    // at the pointer; null is the one bad input it is shown to report.
    auto p = qyv_msg_fixed::try_from_fixed_ptr(buf.data() + off);
    ASSERT_TRUE(p) << off;
    EXPECT_EQ(*p, sample_header()) << off;
  }
}

TEST(QyvMsgFixed, ShortAndNullInputs) {
  std::vector<uint8_t> b(55);
  auto h = qyv_msg_fixed::from_slice(b);
  ASSERT_FALSE(h);
  // The two full stops at the end are expected: the inner message ends with one and the outer text
  // adds its own.
  EXPECT_EQ(h.error().display(), "Failed to process the header: Invalid response size: 55. Minimum expected: 56..");
  EXPECT_FALSE(qyv_msg_fixed::try_from_fixed_ptr(nullptr));
}

TEST(QyvMsgFixed, DebugForm) {
  qyv_msg_fixed h;
  h.sess_handle = 0x2a;
  h.opcode = 13;
  // The text is not a dump of the struct: it has its own order and labels, leaves out fields such
  // as op_ctx, and shows the session handle in hex. An opcode without a name falls back to its
  // number.
  EXPECT_EQ(h.debug(),
            "qyv_msg_fixed { req_id: 0, inconnid: 0, session_handle: \"0x2a\", in_len: 0, "
            "out_len: 0, operation: 0, opcode: \"QD_LOGIN\", msg_type: 0, status: \"HSM Return: "
            "SUCCESS\", e2e_msg: 0, srv_flag: 0 }");
  h.opcode = 2;  // no name
  EXPECT_NE(h.debug().find("opcode: \"2\""), std::string::npos);
}

TEST(HsmRequest, CreateSetsInLenUpToTheSixteenBitLimit) {
  // create() overwrites in_len with the combined length of extended header and payload. 65535 is
  // the largest value the field can hold.
  auto ok = HsmRequest::create(qyv_msg_fixed{}, ByteBuf(), bytes(65535));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->header().in_len, 0xFFFF);
  auto too_long = HsmRequest::create(qyv_msg_fixed{}, ByteBuf(), bytes(65536));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "Failed to convert the total payload length 65536 to u16.");
  EXPECT_EQ(too_long.error().error_cause(), core::ErrorCause::CallerError);
  EXPECT_EQ(too_long.error().debug(), "Internal(PayloadLengthConversion(65536))");
  // Each part fits on its own, but 20 + 65516 = 65536 is one too many, so the limit applies to the
  // sum.
  auto split = HsmRequest::create(qyv_msg_fixed{}, bytes(20), bytes(65516));
  EXPECT_FALSE(split);
}

TEST(HsmRequest, TripleDesExtendedHeader) {
  auto req = HsmRequest::create(qyv_msg_fixed{}, ByteBuf(), bytes(100, 0x5A));
  ASSERT_TRUE(req);
  // Adding the extended header also sets flag 0x10 and recomputes in_len, here 100 + 20 = 120;
  // verify_request() depends on that update.
  ASSERT_TRUE(req->set_extended_header_from_key_handle(0x0102030405060708));
  EXPECT_EQ(req->extended_header().size(), 20u);
  EXPECT_EQ(req->header().srv_flag & 0x10, 0x10);
  EXPECT_EQ(req->header().in_len, 120);
  EXPECT_TRUE(req->verify_request());
  // into_vec() consumes the request, so the checks on its header have to come first. The extended
  // header then occupies bytes 56 to 75 and the payload starts at 76.
  const ByteBuf wire = std::move(*req).into_vec();
  ASSERT_EQ(wire.size(), 56u + 20 + 100);
  const std::vector<uint8_t> ext(wire.data() + 56, wire.data() + 76);
  // The key handle fills the last eight of the twenty bytes, low byte first.
  EXPECT_EQ(ext, (std::vector<uint8_t>{1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0,  //
                                       8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(wire.data()[16], 120);  // in_len on the wire
  EXPECT_EQ(wire.data()[76], 0x5A);
}

TEST(HsmRequest, ExtendedHeaderThatNoLongerFitsKeepsTheOldLength) {
  auto req = HsmRequest::create(qyv_msg_fixed{}, ByteBuf(), bytes(65516));
  ASSERT_TRUE(req);
  // 65516 + 20 = 65536 no longer fits. The flag and the extended header are already in place when
  // the length conversion fails, so a failed call does not leave the request as it was; in_len
  // alone keeps its old value.
  auto r = req->set_extended_header_from_key_handle(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Extended header creation failed. Reason: Failed to convert the total payload length "
            "65536 to u16.");
  EXPECT_EQ(req->header().in_len, 65516);
  EXPECT_EQ(req->header().srv_flag & 0x10, 0x10);
  EXPECT_EQ(req->extended_header().size(), 20u);
}

TEST(HsmRequest, VerifyRequestReportsMismatch) {
  qyv_msg_fixed h;
  h.in_len = 10;
  // Unlike create(), this constructor takes in_len from the header as given, which is what makes a
  // mismatch of 10 against 12 possible.
  auto req = HsmRequest::from_header_and_payload(h, bytes(12));
  auto r = req.verify_request();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "The input length in header 10 doesn't match the expected payload length 12..");
  req.set_header_inconnid(0xAABB);
  EXPECT_EQ(req.header().inconnid, 0xAABBu);
  EXPECT_EQ(req.header().in_len, 10);
}

TEST(HsmRequest, DebugNeverShowsThePayload) {
  // The filler 0x77 is 119 in decimal, the form in which a byte dump would print it.
  auto req = HsmRequest::from_header_and_payload(qyv_msg_fixed{}, bytes(3, 0x77));
  const std::string d = req.debug();
  EXPECT_NE(d.find("payload: <3 bytes>"), std::string::npos);
  EXPECT_EQ(d.find("119"), std::string::npos);
}

// Writes the header exactly as passed and does not adjust its lengths, so the caller decides
// whether they match the payload.
std::vector<uint8_t> message(qyv_msg_fixed h, size_t payload, uint8_t fill = 0x42) {
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  h.write(w);
  w.bytes(std::vector<uint8_t>(payload, fill));
  return out;
}

TEST(HsmResponse, FromSliceCases) {
  std::vector<uint8_t> short_msg(55);
  auto r = HsmResponse::from_slice(short_msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HsmResponseProcessingError::Kind::HeaderProcessingFailed);

  auto empty = HsmResponse::from_slice(message(qyv_msg_fixed{}, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload().empty());

  // in_len stays 0 here and the payload is accepted because it matches out_len.
  // FromSliceAcceptsUnalignedBuffers does the reverse with in_len = 5, so a match with either
  // field is enough.
  qyv_msg_fixed h;
  h.out_len = 16;
  auto by_out_len = HsmResponse::from_slice(message(h, 16));
  ASSERT_TRUE(by_out_len);
  EXPECT_EQ(std::move(*by_out_len).into_payload().size(), 16u);

  // 70000 bytes exceed what a 16-bit length can state, and both length fields are 0 here.
  auto huge = HsmResponse::from_slice(message(qyv_msg_fixed{}, 70000));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), HsmResponseProcessingError::Kind::InvalidResponsePayloadReceived);
}

TEST(HsmResponse, FromSliceAcceptsUnalignedBuffers) {
  qyv_msg_fixed h;
  h.in_len = 5;
  const auto m = message(h, 5);
  // One extra byte in front shifts the whole message to an odd offset within the buffer.
  std::vector<uint8_t> buf(m.size() + 1);
  std::memcpy(buf.data() + 1, m.data(), m.size());
  auto r = HsmResponse::from_slice(std::span<const uint8_t>(buf).subspan(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header().in_len, 5);
}

TEST(HsmResponse, FailuresLogHeaderAndLengthsButNoPayloadBytes) {
  // Must exist before the calls below, since it has to catch what they log.
  testing::LogCapture logs;
  qyv_msg_fixed h;
  h.in_len = 4;
  // A payload that carries a recognisable secret and has the wrong length.
  (void)HsmResponse::from_slice(message(h, 9, 0xC7));
  // A message too short to hold a header.
  (void)HsmResponse::from_slice(std::vector<uint8_t>(40, 0xC7));
  const auto errors = logs.messages(Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  // rfind with position 0 tests for a prefix; the rest of the header text is left open.
  EXPECT_EQ(errors[0].rfind("Invalid response received from the HSM. Response payload length: 9. "
                            "Response header: qyv_msg_fixed {",
                            0),
            0u);
  EXPECT_EQ(errors[1],
            "Failed to process the header. Error: ProcessingFailed(\"Invalid response size: 40. "
            "Minimum expected: 56.\")");
  for (const auto& e : errors) {
    EXPECT_EQ(e.find("199"), std::string::npos) << e;   // 0xC7 in decimal
    EXPECT_EQ(e.find("0xc7"), std::string::npos) << e;
  }
}

TEST(ResponseHeader, ReadsBigEndianAndNeedsSixteenBytes) {
  // Four 32-bit words, high byte first ({0, 0, 1, 0} is 0x100), and one byte left over. The second
  // read finds too little and must leave that byte unconsumed.
  const std::vector<uint8_t> b = {0, 0, 0, 0x96, 0, 0, 1, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0xFF};
  orv::WireReader r(b);
  auto h = ResponseHeader::read(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ulResponseCode, 0x96u);
  EXPECT_EQ(h->ulFlags, 0x100u);
  EXPECT_EQ(h->ulTotalSize, 16u);
  EXPECT_EQ(r.remaining(), 1u);
  auto again = ResponseHeader::read(r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), util::ConversionError::Kind::UndersizedSlice);
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(LengthValueArray, Cases) {
  auto take = [](std::vector<uint8_t> v) { return get_value_from_length_value_array(ByteBuf::take(std::move(v))); };
  // The first two bytes are the length, high byte first: {0, 3} selects three bytes and the
  // trailing 0x44 is ignored.
  auto abc = take({0, 3, 0x41, 0x42, 0x43, 0x44});
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->to_vector(), (std::vector<uint8_t>{0x41, 0x42, 0x43}));
  auto short_value = take({0, 5, 0x41, 0x42});
  ASSERT_FALSE(short_value);
  // The reported length counts the bytes after the prefix, 2 of the promised 5. For {7} even the
  // prefix is incomplete, so there the text compares 1 with 2.
  EXPECT_EQ(short_value.error().display(), "Payload length 2 is smaller than expected 5.");
  auto one = take({7});
  EXPECT_EQ(one.error().display(), "Payload length 1 is smaller than expected 2.");
  auto empty = take({0, 0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace orvelant::zeph1
