// Generic sign and verify commands and the attestation appendix, through the recording test
// transport.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_util.h"
#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_sign.h"

namespace {

using vorlin::test::add_output;
using vorlin::test::hex;
using vorlin::test::zero_desc;
namespace ts = vorlin::testsend;

// Splits the value with shifts, so the byte order is big-endian on every host: 0x00000100 becomes
// 00 00 01 00. It serves both the scripted reply headers and the expected mechanism text in
// MembersFixMechanismAndFlags.
std::vector<uint8_t> be32v(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// A ResponseHeader: code, flags, total, buffer size.
std::vector<uint8_t> response(uint32_t code, uint32_t buffer_size = 0) {
  std::vector<uint8_t> r;
  // Four words of four bytes give the 16 bytes that the requests below offer as their first
  // output. With response(0, 256) the last word is 00 00 01 00, and that word is where the
  // signature length is taken from.
  for (uint32_t w : {code, 0u, 0u, buffer_size}) {
    auto b = be32v(w);
    r.insert(r.end(), b.begin(), b.end());
  }
  return r;
}

// The recorded requests and queued replies live outside the fixture, in the test transport. They
// are cleared on both sides of a test, so a reply that was queued but not consumed cannot answer a
// later test's request.
class SignTest : public ::testing::Test {
 protected:
  void SetUp() override { ts::reset(); }
  void TearDown() override { ts::reset(); }
};

TEST_F(SignTest, SignRequestAndReply) {
  const std::vector<uint8_t> msg(100, 0x4D);
  std::vector<uint8_t> sig(300, 0);
  uint32_t sig_len = static_cast<uint32_t>(sig.size());
  ts::ScriptedReply rep;
  // The header announces 256 bytes and the second output carries them. The caller's buffer has
  // 300, so sig_len must drop to 256 and the byte at index 256 must keep its zero.
  rep.outputs = {response(0, 256), std::vector<uint8_t>(256, 0x5A)};
  ts::queue_reply(rep);
  // Both halves of the key handle are nonzero and different, so swapped words would show in the
  // packed request, where the handle has to read 00000001 00000022.
  const uint64_t key = 0x0000000100000022ull;
  // The top two bits of the session handle are not sent: 0xC0000123 reaches both the descriptor
  // and the packed header as 0x123.
  ASSERT_EQ(Vqx2Sign2(0xC0000123u, msg.data(), 100, sig.data(), &sig_len, key, 0x40, 0x77), 0u);
  EXPECT_EQ(sig_len, 256u);
  EXPECT_EQ(sig[0], 0x5A);
  EXPECT_EQ(sig[256], 0);

  const auto rec = ts::recorded();
  ASSERT_EQ(rec.size(), 1u);
  const api_request_desc& d = rec[0].desc;
  EXPECT_EQ(rec[0].operation, 0u);
  EXPECT_EQ(rec[0].req_type, 0u);
  EXPECT_EQ(d.opcode, QD_SIGN);
  EXPECT_EQ(d.command_type, 0);
  EXPECT_EQ(d.timeout, 120u);
  EXPECT_EQ(d.sess_handle, 0x123u);
  EXPECT_EQ(d.key_handle, key);
  ASSERT_EQ(d.incnt, 2);
  EXPECT_EQ(d.insize[0], 40u);
  EXPECT_EQ(d.insize[1], 100u);
  // The input length is the 40-byte request header plus the message, 40 + 100 = 140. The reply
  // length below counts the whole buffer offered, 16 + 300 = 316, not the 256 bytes that come
  // back.
  EXPECT_EQ(d.dlen, 140);
  EXPECT_EQ(d.param1, 140);
  ASSERT_EQ(d.outcnt, 2);
  EXPECT_EQ(d.outsize[0], 16u);
  EXPECT_EQ(d.outsize[1], 300u);
  EXPECT_EQ(d.rlen, 316);
  EXPECT_EQ(d.param2, 316);
  // reserved 8 | flags | session | reserved | message length | reserved | mechanism | key handle
  EXPECT_EQ(hex(rec[0].inputs[0]),
            "0000000000000000" "00000077" "00000123" "00000000" "00000064" "00000000" "00000040"
            "0000000100000022");
  EXPECT_EQ(rec[0].inputs[1], msg);
}

TEST_F(SignTest, MessageLengthLimits) {
  std::vector<uint8_t> msg(8193, 1);
  uint8_t sig[64];
  uint32_t sig_len = sizeof sig;
  ts::ScriptedReply ok;
  // The scripted reply has a header and no signature output. The call still succeeds, which is
  // enough here because the test looks at the request size.
  ok.outputs = {response(0, 8)};
  ts::queue_reply(ok);
  // The longest message that fits: 8152 + 40 header bytes = 8192. One byte more makes 8193 and is
  // refused before anything is sent.
  ASSERT_EQ(Vqx2Sign(1, msg.data(), 8152, sig, &sig_len, 5, 6), 0u);
  ASSERT_EQ(ts::recorded_count(), 1u);
  EXPECT_EQ(ts::recorded()[0].desc.dlen, 8192);
  EXPECT_EQ(Vqx2Sign(1, msg.data(), 8153, sig, &sig_len, 5, 6), ERR_BUFFER_TOO_BIG);
  EXPECT_EQ(Vqx2Sign(1, msg.data(), 8193, sig, &sig_len, 5, 6), ERR_BUFFER_TOO_BIG);
  // Added to the 40 header bytes in 32 bits, this length would wrap round to 24 and look small. It
  // has to be refused as too big all the same, and without the message being read that far.
  EXPECT_EQ(Vqx2Sign(1, msg.data(), 0xFFFFFFF0u, sig, &sig_len, 5, 6), ERR_BUFFER_TOO_BIG);
  EXPECT_EQ(Vqx2Sign(1, nullptr, 1, sig, &sig_len, 5, 6), ERR_INVALID_INPUT);
  EXPECT_EQ(Vqx2Sign(1, msg.data(), 1, nullptr, &sig_len, 5, 6), ERR_INVALID_INPUT);
  EXPECT_EQ(Vqx2Sign(1, msg.data(), 1, sig, nullptr, 5, 6), ERR_INVALID_INPUT);
  EXPECT_EQ(ts::recorded_count(), 1u);  // refusals send nothing
}

TEST_F(SignTest, ResultRuleAndLength) {
  const uint8_t msg[4] = {1, 2, 3, 4};
  uint8_t sig[32];
  struct Row {
    const char* name;
    uint32_t send_rc, status, code, buffer_size;
    uint32_t expect;
    uint32_t len_after;
  };
  // Each row sets one source of failure: the code in the reply header, the descriptor's status or
  // the result of the send. Whichever is nonzero is returned. The length changes to the announced
  // 512 for RET_RESULT_SIZE, telling the caller what size is needed; the other failures leave it
  // at the 32 passed in.
  const Row rows[] = {
      {"result_size", 0, 0, RET_RESULT_SIZE, 512, RET_RESULT_SIZE, 512},
      {"reply_code", 0, 0, 0xA3, 512, 0xA3, 32},
      {"status", 0, 0x4000004D, 0, 512, 0x4000004D, 32},
      {"send_result", 0x40000090, 0, 0, 512, 0x40000090, 32},
  };
  for (const Row& r : rows) {
    // The loop runs inside one test, so the fixture's reset does not separate the rows and each
    // has to clear the transport itself.
    ts::reset();
    ts::ScriptedReply rep;
    rep.result = r.send_rc;
    rep.status = r.status;
    rep.outputs = {response(r.code, r.buffer_size)};
    ts::queue_reply(rep);
    uint32_t len = sizeof sig;
    EXPECT_EQ(Vqx2Sign(1, msg, 4, sig, &len, 9, 6), r.expect) << r.name;
    EXPECT_EQ(len, r.len_after) << r.name;
  }
}

TEST_F(SignTest, MembersFixMechanismAndFlags) {
  const uint8_t msg[1] = {7};
  const uint8_t sig_in[2] = {8, 9};
  uint8_t sig[16];
  uint32_t len = sizeof sig;
  using SignFn = uint32_t (*)(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint64_t);
  using VerifyFn = uint32_t (*)(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint64_t);
  struct Row {
    SignFn sign;
    VerifyFn verify;
    uint32_t mech;
  };
  for (const Row& r : {Row{Vqx2RsaSign, Vqx2RsaVerify, 6}, Row{Vqx2DsaSign, Vqx2DsaVerify, 0x12},
                       Row{Vqx2EcdsaSign, Vqx2EcdsaVerify, 0x1042}}) {
    // No replies are queued for these calls, so their results are dropped. The transport records a
    // request even when it has no answer for it, and the recorded requests are what is checked.
    ts::reset();
    (void)r.sign(1, msg, 1, sig, &len, 2);
    (void)r.verify(1, msg, 1, sig_in, 2, 2);
    const auto rec = ts::recorded();
    ASSERT_EQ(rec.size(), 2u);
    for (const auto& q : rec) {
      // Two hex digits stand for one byte, so position 16 is byte 8, the flags, and position 56 is
      // byte 28, the mechanism. Both fields sit at the same place in sign and verify requests,
      // which lets one loop check the two.
      EXPECT_EQ(hex(q.inputs[0]).substr(16, 8), "00000001");
      EXPECT_EQ(hex(q.inputs[0]).substr(56, 8), hex(be32v(r.mech).data(), 4));
    }
  }
  ts::reset();
  (void)Vqx2Sign(1, msg, 1, sig, &len, 2, 0x40);
  (void)Vqx2Verify(1, msg, 1, sig_in, 2, 2, 0x40);
  (void)Vqx2Verify2(1, msg, 1, sig_in, 2, 2, 0x41, 3);
  const auto rec = ts::recorded();
  ASSERT_EQ(rec.size(), 3u);
  // The general calls send flags of 0 and the caller's mechanism, unlike the algorithm-specific
  // ones above, which send 1. Vqx2Verify2 passes on the flags it is given, here 3.
  EXPECT_EQ(hex(rec[0].inputs[0]).substr(16, 8), "00000000");
  EXPECT_EQ(hex(rec[0].inputs[0]).substr(56, 8), "00000040");
  EXPECT_EQ(hex(rec[1].inputs[0]).substr(16, 8), "00000000");
  EXPECT_EQ(hex(rec[2].inputs[0]).substr(16, 8), "00000003");
  EXPECT_EQ(hex(rec[2].inputs[0]).substr(56, 8), "00000041");
}

TEST_F(SignTest, VerifyRequest) {
  // One byte longer than fits beside a 256-byte signature: 40 + 256 + 7896 = 8192 is sent, while
  // 7897 makes 8193 and is refused. The single recorded request below confirms that the refused
  // call sent nothing.
  std::vector<uint8_t> msg(7897, 0x33);
  const std::vector<uint8_t> sig(256, 0x44);
  ts::ScriptedReply rep;
  rep.outputs = {response(0)};
  ts::queue_reply(rep);
  const uint64_t key = (uint64_t{1} << 32) + 5;
  ASSERT_EQ(Vqx2Verify2(0x40000009u, msg.data(), 7896, sig.data(), 256, key, 0x1042, 1), 0u);
  EXPECT_EQ(Vqx2Verify(9, msg.data(), 7897, sig.data(), 256, key, 0x1042), ERR_BUFFER_TOO_BIG);
  const auto rec = ts::recorded();
  ASSERT_EQ(rec.size(), 1u);
  const api_request_desc& d = rec[0].desc;
  EXPECT_EQ(d.opcode, QD_VERIFY);
  EXPECT_EQ(d.sess_handle, 9u);
  EXPECT_EQ(d.key_handle, key);
  EXPECT_EQ(d.dlen, 8192);
  EXPECT_EQ(d.param1, 8192);
  ASSERT_EQ(d.incnt, 3);
  // The signature goes ahead of the message, although the function takes the message first.
  EXPECT_EQ(d.insize[1], 256u);
  EXPECT_EQ(d.insize[2], 7896u);
  ASSERT_EQ(d.outcnt, 1);
  EXPECT_EQ(d.outsize[0], 16u);
  EXPECT_EQ(d.rlen, 16);
  // header | signature length | message length | mechanism | key handle high 0, low 5
  EXPECT_EQ(hex(rec[0].inputs[0]), "0000000000000000" "00000001" "00000009" "00000000" "00000100" "00001ed8"
                                   "00001042" "00000000" "00000005");
  EXPECT_EQ(rec[0].inputs[1], sig);
  // Reply code says whether it verified.
  ts::ScriptedReply bad;
  // The send itself succeeds here. A signature that does not verify is reported through the
  // header's code, which becomes the return value, so callers must compare the result with 0.
  bad.outputs = {response(0xC0)};
  ts::queue_reply(bad);
  EXPECT_EQ(Vqx2Verify(9, msg.data(), 10, sig.data(), 256, key, 0x1042), 0xC0u);
}

TEST_F(SignTest, VerifyLengthLimits) {
  const std::vector<uint8_t> buf(8200, 1);
  struct Row {
    uint32_t msg, sig, rc;
  };
  // The limit covers header, message and signature together: 40 + 8000 + 152 = 8192 passes and a
  // signature of 153 does not. In the last row the two lengths would add up to 1 in 32 bits, so a
  // wrapped sum would let it through.
  for (const Row& r : {Row{8193, 0, ERR_BUFFER_TOO_BIG}, Row{0, 8193, ERR_BUFFER_TOO_BIG},
                       Row{4096, 4097, ERR_BUFFER_TOO_BIG}, Row{8000, 153, ERR_BUFFER_TOO_BIG},
                       Row{0, 8153, ERR_BUFFER_TOO_BIG}, Row{8000, 152, 0}, Row{0xFFFFFFFFu, 2, ERR_BUFFER_TOO_BIG}}) {
    ts::reset();
    ts::ScriptedReply rep;
    rep.outputs = {response(0)};
    ts::queue_reply(rep);
    EXPECT_EQ(Vqx2Verify(1, buf.data(), r.msg, buf.data(), r.sig, 2, 6), r.rc) << r.msg << " " << r.sig;
    EXPECT_EQ(ts::recorded_count(), r.rc ? 0u : 1u);
  }
  EXPECT_EQ(Vqx2Verify(1, nullptr, 1, buf.data(), 1, 2, 6), ERR_INVALID_INPUT);
  EXPECT_EQ(Vqx2Verify(1, buf.data(), 1, nullptr, 1, 2, 6), ERR_INVALID_INPUT);
}

// A request with two outputs (16 + 20 bytes, rlen 36) as a calling request would fill it.
struct TwoOutputs {
  api_request_desc d = zero_desc();
  uint8_t head[16] = {};
  uint8_t data[20] = {};
  TwoOutputs() {
    d.opcode = 0x55;
    // The descriptor keeps the addresses of this object's own arrays, so a copy of the object
    // would still deliver replies into the first one.
    add_output(d, head, sizeof head);
    add_output(d, data, sizeof data);
    d.rlen = d.param2 = 36;
  }
};

TEST_F(SignTest, AttestationAppended) {
  TwoOutputs r;
  std::vector<uint8_t> att(400, 0xEE);
  // Exactly enough: 36 bytes of ordinary outputs plus 256 of attestation. The attestation is
  // received straight into the caller's buffer at offset 36, and the outputs are copied in front
  // of it.
  uint32_t len = 292;
  ts::ScriptedReply rep;
  rep.outputs = {std::vector<uint8_t>(16, 0x11), std::vector<uint8_t>(20, 0x22), std::vector<uint8_t>(256, 0xA7)};
  ts::queue_reply(rep);
  ASSERT_EQ(appendAttestation(&r.d, att.data(), &len), 0u);
  EXPECT_EQ(len, 292u);
  const auto rec = ts::recorded();
  ASSERT_EQ(rec.size(), 1u);
  const api_request_desc& d = rec[0].desc;
  EXPECT_EQ(rec[0].req_type, 0u);
  ASSERT_EQ(d.outcnt, 3);
  EXPECT_EQ(d.outsize[2], 256u);
  EXPECT_EQ(d.outptr[2], vorlin::test::addr(att.data() + 36));
  EXPECT_EQ(d.rlen, 292);
  EXPECT_EQ(d.param2, 292);
  EXPECT_EQ(d.attest, 1);
  // The outputs in front of the attestation, then nothing touched past it.
  const std::vector<uint8_t> want = [] {
    std::vector<uint8_t> w(16, 0x11);
    w.insert(w.end(), 20, 0x22);
    w.insert(w.end(), 256, 0xA7);
    return w;
  }();
  EXPECT_EQ(std::vector<uint8_t>(att.begin(), att.begin() + 292), want);
  EXPECT_EQ(att[292], 0xEE);
  // The caller's own output buffers hold the reply as well.
  EXPECT_EQ(r.head[0], 0x11);
  EXPECT_EQ(r.data[19], 0x22);
}

TEST_F(SignTest, AttestationRefusals) {
  std::vector<uint8_t> att(9100, 0);
  TwoOutputs r;
  // One byte short of 36 + 256 = 292. The refusal must leave both the length and the descriptor's
  // output count as they were.
  uint32_t len = 291;
  EXPECT_EQ(appendAttestation(&r.d, att.data(), &len), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 291u);
  EXPECT_EQ(r.d.outcnt, 2);
  // The total may reach 9000: 8745 + 256 = 9001 is refused and 8744 + 256 = 9000 is accepted. The
  // buffer given is large enough both times, so the limit alone decides.
  r.d.rlen = 8745;
  len = 9001;
  EXPECT_EQ(appendAttestation(&r.d, att.data(), &len), ERR_BUFFER_TOO_BIG);
  r.d.rlen = 8744;
  len = 9000;
  ts::queue_reply({});
  EXPECT_EQ(appendAttestation(&r.d, att.data(), &len), 0u);
  EXPECT_EQ(len, 9000u);
  // No room for one more output.
  api_request_desc full = zero_desc();
  uint8_t one[1];
  for (uint32_t i = 0; i < VORLIN_MAX_BUFFERS; ++i) add_output(full, one, 1);
  // With 32 + 256 = 288 the lengths would fit into the 400 offered, which leaves the used-up
  // output slots as the reason for the refusal.
  full.rlen = 32;
  len = 400;
  EXPECT_EQ(appendAttestation(&full, att.data(), &len), ERR_INVALID_INPUT);
  EXPECT_EQ(appendAttestation(nullptr, att.data(), &len), ERR_INVALID_INPUT);
  EXPECT_EQ(appendAttestation(&r.d, nullptr, &len), ERR_INVALID_INPUT);
  EXPECT_EQ(appendAttestation(&r.d, att.data(), nullptr), ERR_INVALID_INPUT);
  EXPECT_EQ(ts::recorded_count(), 1u);
}

TEST_F(SignTest, AttestationAfterFailedSendAndNonBlocking) {
  // No reply queued: the send fails, the outputs (as the caller initialised them) are still
  // copied, the length is still set, and the send's code is returned.
  TwoOutputs r;
  // The filled head can be told from the zeroed data after the copy: sixteen bytes of 01, then
  // twenty of 00. The 0xEE at index 36 shows that no attestation was written.
  std::memset(r.head, 0x01, sizeof r.head);
  std::vector<uint8_t> att(300, 0xEE);
  uint32_t len = 300;
  r.d.req_type = VORLIN_NON_BLOCKING;
  EXPECT_EQ(appendAttestation(&r.d, att.data(), &len), BRENNMOORVALEX_SOCKET_RCV_TIMEOUT);
  EXPECT_EQ(len, 292u);
  std::string want;
  for (int i = 0; i < 16; ++i) want += "01";
  EXPECT_EQ(hex(att.data(), 36), want + std::string(40, '0'));
  EXPECT_EQ(att[36], 0xEE);
  const auto rec = ts::recorded();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].req_type, 1u);
  // Outputs larger than rlen claims are cut at rlen: nothing lands on the attestation's place.
  TwoOutputs big;
  // The outputs hold 36 bytes but rlen allows 20, so the copy takes all 16 of head and 4 of data.
  // The attestation's place then begins at 20, and 20 + 256 = 276 is the length needed.
  big.d.rlen = 20;
  std::memset(big.data, 0x22, sizeof big.data);
  std::vector<uint8_t> att2(276, 0xEE);
  len = 276;
  (void)appendAttestation(&big.d, att2.data(), &len);
  EXPECT_EQ(hex(att2.data(), 20), std::string(32, '0') + "22222222");
  EXPECT_EQ(att2[20], 0xEE);
}

}  // namespace
