// RSA, EC and EdDSA requests through the recording test transport: argument checks, size classes,
// byte layouts and the result rules.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "orv/bytes.h"
#include "test_util.h"
#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_ec.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_rsa.h"

namespace {

using vorlin::test::hex;
namespace ts = vorlin::testsend;
using Bytes = std::vector<uint8_t>;

// Each test scripts replies, calls the RSA and elliptic-curve functions with filler buffers, and
// compares the return code, the recorded request and the caller's results with fixed values. A
// reply has to be queued before the call that consumes it, and the request is fetched after that
// call. Refused calls need no reply, because argument errors are found before anything is sent.
// The queue and the recording belong to the transport and not to the fixture object, so they are
// cleared before and after each test.
constexpr uint32_t kSha256 = 3, kShake128 = 12;

class PkTest : public ::testing::Test {
 protected:
  void SetUp() override { ts::reset(); }
  void TearDown() override { ts::reset(); }
  // Queues a successful reply and gives the request that the call made.
  static void ok(Bytes out0 = {}, uint32_t status = 0) {
    ts::ScriptedReply r;
    r.status = status;
    if (!out0.empty()) r.outputs.push_back(out0);
    ts::queue_reply(r);
  }
  static ts::RecordedRequest last() {
    // Works on a copy of the recording. ASSERT can only return from void functions, so an empty
    // recording marks the test failed with EXPECT and yields a default request instead of calling
    // back() on nothing.
    auto rec = ts::recorded();
    EXPECT_FALSE(rec.empty());
    return rec.empty() ? ts::RecordedRequest{} : rec.back();
  }
};

TEST_F(PkTest, Pkcs1v15SizeClassesAndMessageBounds) {
  const Bytes data(300, 1);
  Bytes out(600);
  struct Row {
    uint16_t mod_len;
    bool crt;
    uint32_t expect;  // opcode, or the refusal
  };
  // The rows sit on the edges. The plain form passes at 17 and 512, fails at 16 and 513, and
  // changes opcode between 128 and 129. The CRT form takes 34 and 130 but refuses 33, 129 and 255,
  // although the plain form takes the odd length 129.
  const Row rows[] = {{16, false, ERR_ILLEGAL_INPUT_LENGTH}, {17, false, 0x0304}, {128, false, 0x0304},
                      {129, false, 0x0302}, {512, false, 0x0302}, {513, false, ERR_ILLEGAL_INPUT_LENGTH},
                      {33, true, ERR_ILLEGAL_INPUT_LENGTH}, {129, true, ERR_ILLEGAL_INPUT_LENGTH},
                      {255, true, ERR_ILLEGAL_INPUT_LENGTH}, {34, true, 0x0404}, {130, true, 0x0402}};
  for (const Row& r : rows) {
    // A fresh start per row makes recorded_count() refer to this row alone and drops the reply
    // that a refused row left unused.
    ts::reset();
    ok();
    const uint32_t rc = r.crt ? Vqx2Pkcs1v15CrtEnc(7, 0, 9, 1, r.mod_len, 1, data.data(), out.data(), nullptr)
                              : Vqx2Pkcs1v15Enc(7, 0, 9, 1, r.mod_len, 1, data.data(), out.data(), nullptr);
    if (r.expect > 0xFFFF) {
      EXPECT_EQ(rc, r.expect) << r.mod_len;
      EXPECT_EQ(ts::recorded_count(), 0u);
    } else {
      ASSERT_EQ(rc, 0u) << r.mod_len;
      const auto q = last();
      EXPECT_EQ(q.desc.opcode, r.expect) << r.mod_len;
      EXPECT_EQ(q.desc.command_type, 4u);
      EXPECT_EQ(q.desc.timeout, 10u);
      EXPECT_EQ(q.desc.param1, r.mod_len);
      // Eight bytes for inputs[0] plus one message byte. The 9 passed as third argument is a
      // different one: it is the big-endian value inside inputs[0].
      EXPECT_EQ(q.desc.dlen, 9u);
      EXPECT_EQ(hex(q.inputs[0]), "0000000000000009");
    }
  }
  ok();
  // The padding takes 11 bytes, so a 256-byte modulus leaves 256 - 11 = 245 for the message, and
  // 246 is one too many.
  EXPECT_EQ(Vqx2Pkcs1v15Enc(7, 0, 9, 1, 256, 245, data.data(), out.data(), nullptr), 0u);
  EXPECT_EQ(Vqx2Pkcs1v15Enc(7, 0, 9, 1, 256, 246, data.data(), out.data(), nullptr),
            static_cast<uint32_t>(ERR_DATA_LEN_RANGE));
  // Both lengths are out of range: 600 exceeds 512, and 700 exceeds 600 - 11. The message error is
  // the one returned, which fixes the order of the checks. data holds only 300 bytes, so the
  // refusal must come before any read.
  EXPECT_EQ(Vqx2Pkcs1v15Enc(7, 0, 9, 1, 600, 700, data.data(), out.data(), nullptr),
            static_cast<uint32_t>(ERR_DATA_LEN_RANGE));
  EXPECT_EQ(Vqx2Pkcs1v15Enc(7, 0, 9, 2, 256, 1, data.data(), out.data(), nullptr),
            static_cast<uint32_t>(ERR_ILLEGAL_BLOCK_TYPE));
  // OAEP: L - 2 hLen - 2 with SHA-256; hLen 0 for SHAKE-128.
  ok();
  EXPECT_EQ(Vqx2Pkcs1v22Enc(7, 0, 9, VORLIN_RSA_OAEP, kSha256, 0, 256, 190, data.data(), out.data(), nullptr), 0u);
  EXPECT_EQ(Vqx2Pkcs1v22Enc(7, 0, 9, VORLIN_RSA_OAEP, kSha256, 0, 256, 191, data.data(), out.data(), nullptr),
            static_cast<uint32_t>(ERR_DATA_LEN_RANGE));
  ok();
  EXPECT_EQ(Vqx2Pkcs1v22Enc(7, 0, 9, VORLIN_RSA_OAEP, kShake128, 0, 256, 254, data.data(), out.data(), nullptr), 0u);
  // 12 << 2 is 0x30, so the expected word is 0x8032: the hash number sits just above the two
  // lowest bits.
  EXPECT_EQ(last().desc.param2, 0x8002u | kShake128 << 2);
  // Non-blocking without a request-id pointer: refused by the plain decryption only.
  uint16_t len = 0;
  EXPECT_EQ(Vqx2Pkcs1v15Dec(7, 1, 9, 1, 256, data.data(), out.data(), 0, &len, nullptr),
            static_cast<uint32_t>(ERR_ARGUMENTS_BAD));
  ok();
  EXPECT_EQ(Vqx2Pkcs1v15CrtDec(7, 1, 9, 1, 256, data.data(), out.data(), 0, &len, nullptr), 0u);
  EXPECT_EQ(last().req_type, 1u);
  ok();
  // Non-blocking with a null request id passes here too. The command type is 1, where the padded
  // calls above had 4.
  EXPECT_EQ(Vqx2ModExp(7, 1, 4, data.data(), 3, data.data(), 256, data.data(), out.data(), nullptr), 0u);
  EXPECT_EQ(last().desc.command_type, 1u);
  EXPECT_EQ(last().desc.opcode, 0x0002u);
}

TEST_F(PkTest, PssRequestsAndTheirChecks) {
  const Bytes hash(32, 0xAB);
  Bytes sig(256);
  ok();
  ASSERT_EQ(Vqx2Pkcs1v22Sign(7, 0, 9, VORLIN_RSA_PSS, kSha256, 0, 256, 32, hash.data(), sig.data(), nullptr), 0u);
  // 0x800F is made of 0x8000, the hash number 3 << 2 = 0x0C, and 3 in the low bits, where the OAEP
  // request had 2.
  EXPECT_EQ(last().desc.param2, 0x800Fu);
  EXPECT_EQ(Vqx2Pkcs1v22Sign(7, 0, 9, VORLIN_RSA_PSS, kSha256, 0, 256, 20, hash.data(), sig.data(), nullptr),
            static_cast<uint32_t>(ERR_ARGUMENTS_BAD));
  ok();
  EXPECT_EQ(Vqx2Pkcs1v22Sign(7, 0, 9, VORLIN_RSA_PSS, 0, 0, 256, 0, hash.data(), sig.data(), nullptr), 0u);
  // Explicit salt: the salt-length buffer first, param1 bit 15.
  ts::reset();
  ts::ScriptedReply rep;
  rep.outputs = {Bytes{0x01, 0x00}, Bytes(256, 0x5A)};
  ts::queue_reply(rep);
  uint64_t len = 256;
  ASSERT_EQ(Vqx2Pkcs1v22SignWithSalt(7, 0, 9, VORLIN_RSA_PSS, kSha256, 0, 32, hash.data(), 1, 32, sig.data(), &len,
                                     nullptr),
            0u);
  const auto q = last();
  ASSERT_EQ(q.inputs.size(), 3u);
  EXPECT_EQ(hex(q.inputs[0]), "0000000000000020");
  EXPECT_EQ(q.desc.param1, 0x8000u);
  EXPECT_EQ(q.desc.dlen, 48u);
  EXPECT_EQ(q.desc.attest, 1u);
  EXPECT_EQ(len, 256u);  // the reply's big-endian length
  // A failed blocking call gets the length back at its entry value.
  ts::ScriptedReply bad;
  bad.status = 0x81;
  ts::queue_reply(bad);
  len = 99;
  EXPECT_EQ(Vqx2Pkcs1v22Sign2(7, 0, 9, VORLIN_RSA_PSS, kSha256, 0, 32, hash.data(), sig.data(), &len, nullptr), 0x81u);
  EXPECT_EQ(len, 99u);
  // The members with an area of their own: blocking only, and no signature beyond the area.
  EXPECT_EQ(Vqx2Pkcs1v22VerifyWithSalt(7, 1, 9, 99, 99, 0, 0, nullptr, 0, 0, nullptr, nullptr),
            static_cast<uint32_t>(ERR_ARGUMENTS_BAD));
  const Bytes long_sig(521, 1);
  EXPECT_EQ(Vqx2Pkcs1v22VerifyWithSalt(7, 0, 9, VORLIN_RSA_PSS, kSha256, 521, 32, hash.data(), 0, 0, long_sig.data(),
                                       nullptr),
            static_cast<uint32_t>(ERR_ARGUMENTS_BAD));
  // Two requests since the last reset: the salted signature and the failed Sign2. The refused
  // verifications were not sent.
  EXPECT_EQ(ts::recorded_count(), 2u);
}

TEST_F(PkTest, PaddingRemovalLayoutsAndTheStatusWithoutAPacket) {
  const Bytes data(35, 0x44), sig(256, 0x55);
  ok();
  ASSERT_EQ(Vqx2Pkcs1v15Verify(7, 0, 0, 9, 256, 35, data.data(), sig.data(), nullptr), 0u);
  auto q = last();
  ASSERT_EQ(q.inputs.size(), 4u);
  EXPECT_EQ(q.inputs[1], data);
  EXPECT_EQ(q.inputs[2], sig);
  EXPECT_EQ(hex(q.inputs[3]), "0000");
  // 8 + 35 + 256 + 2 = 301, so the odd-sized data is not padded before the signature.
  EXPECT_EQ(q.desc.dlen, 301u);
  EXPECT_EQ(q.desc.param1, 0x8100u);
  EXPECT_EQ(q.desc.outcnt, 0u);
  EXPECT_EQ(q.desc.opcode, 0x0102u);
  // A signature that does not verify is reported (the bare send result would read as success).
  ok({}, 0x12);
  EXPECT_EQ(Vqx2Pkcs1v15Verify(7, 0, 0, 9, 256, 35, data.data(), sig.data(), nullptr), 0x12u);
  // Context mode of the packet form.
  ok();
  // The output argument points to a 64-bit context value instead of a result buffer. The request
  // must carry the value 0xC0FFEE0, not the address of this variable, and lists no output buffers.
  uint64_t ctx = 0xC0FFEE0;
  uint16_t len = 48;
  ASSERT_EQ(Vqx2Pkcs1v15Dec2(7, 0, 9, 1, 256, sig.data(), reinterpret_cast<uint8_t*>(&ctx), 1, &len, nullptr, nullptr),
            0u);
  q = last();
  EXPECT_EQ(q.desc.outcnt, 0u);
  EXPECT_EQ(q.desc.ctx_ptr, 0xC0FFEE0u);
  EXPECT_EQ(q.desc.rlen, 48u);
  EXPECT_EQ(q.desc.command_type, 7u);
  // Raw operation modes.
  uint16_t out_len = 16;
  Bytes out(16);
  EXPECT_EQ(Vqx2ModExpWithKeyOnHSMCommon(7, 0, 9, 0, 0x8001, 1, data.data(), &out_len, out.data(), nullptr),
            static_cast<uint32_t>(ERR_ARGUMENTS_BAD));
  testing::internal::CaptureStderr();
  EXPECT_EQ(Vqx2ModExpWithKeyOnHSMCommon(7, 0, 9, 0, 0x8000, 1, data.data(), nullptr, out.data(), nullptr),
            static_cast<uint32_t>(ERR_ARGUMENTS_BAD));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mod lenth can't be NULL.\n");
  // 0x0010 = 16 is the length that ends up in out_len. rlen is 18 because it counts these two
  // bytes as well as the 16 of the result.
  ok(Bytes{0x00, 0x10});
  ASSERT_EQ(Vqx2RawRSAPrivOpWithKeyOnHSM(7, 0, 9, 1, 1, 16, data.data(), &out_len, out.data(), nullptr), 0u);
  q = last();
  EXPECT_EQ(q.desc.param1, 0xC000u);
  EXPECT_EQ(q.desc.opcode, 0x0804u);
  EXPECT_EQ(q.desc.rlen, 18u);
  EXPECT_EQ(out_len, 16u);
}

TEST_F(PkTest, PointRequestsPadValuesAndCopyResultsBack) {
  // 66 bytes hold a 521-bit coordinate. Each is sent in a slot of 72, the next multiple of eight:
  // five inputs make 5 * 72 = 360 and two results 2 * 72 = 144, while in_used keeps the true 66.
  Bytes v(66, 0x11), rx(66, 0), ry(66, 0);
  ts::ScriptedReply rep;
  // Different fill bytes tell the two results apart. The slots are full, so copying more than 66
  // bytes would overrun rx and ry.
  rep.outputs = {Bytes(72, 0x21), Bytes(72, 0x22)};
  ts::queue_reply(rep);
  ASSERT_EQ(Vqx2PointAdd(7, 0, 4, v.data(), v.data(), v.data(), v.data(), v.data(), rx.data(), ry.data(), nullptr), 0u);
  auto q = last();
  EXPECT_EQ(q.desc.dlen, 360u);
  EXPECT_EQ(q.desc.rlen, 144u);
  EXPECT_EQ(q.desc.insize[0], 72u);
  EXPECT_EQ(q.desc.in_used[0], 66u);
  EXPECT_EQ(q.desc.opcode, 0x001Eu);
  EXPECT_EQ(rx, Bytes(66, 0x21));
  EXPECT_EQ(ry, Bytes(66, 0x22));
  EXPECT_EQ(Vqx2PointAddWithLen(7, 0, 1, v.data(), 28, v.data(), 28, v.data(), 28, v.data(), 28, v.data(), 28,
                                rx.data(), 28, ry.data(), 28, nullptr),
            static_cast<uint32_t>(ERR_ARGUMENTS_BAD));
  // Single-coordinate multiplication without y.
  ok();
  ASSERT_EQ(Vqx2PointMul(7, 0, 130, v.data(), v.data(), 0, v.data(), nullptr, rx.data(), nullptr, nullptr), 0u);
  q = last();
  EXPECT_EQ(q.desc.opcode, 0x241Eu);
  EXPECT_EQ(q.desc.param1, 0x42u);
  EXPECT_EQ(q.inputs[1][0], 1u);
  // A one-byte value 1 is padded to a 32-byte slot with the zeros after it; in_used still records
  // one byte.
  EXPECT_EQ(q.inputs[1], [] { Bytes b(32, 0); b[0] = 1; return b; }());
  EXPECT_EQ(q.desc.in_used[1], 1u);
  EXPECT_EQ(q.desc.outcnt, 1u);
  EXPECT_EQ(q.desc.rlen, 64u);
  ok();
  // The curve number is not passed on as it stands: 19 becomes 3 in param1 and 0x2000 in param2.
  ASSERT_EQ(Vqx2PointDouble(7, 0, 19, v.data(), v.data(), v.data(), rx.data(), ry.data(), nullptr), 0u);
  EXPECT_EQ(last().desc.param1, 3u);
  EXPECT_EQ(last().desc.param2, 0x2000u);
  EXPECT_EQ(Vqx2PointDouble(7, 1, 19, v.data(), v.data(), v.data(), rx.data(), ry.data(), nullptr),
            static_cast<uint32_t>(ERR_ARGUMENTS_BAD));
  uint32_t id = 0;
  ok();
  EXPECT_EQ(Vqx2PointDoubleCommon(7, 1, 2, v.data(), 32, v.data(), 32, v.data(), 32, rx.data(), 32, ry.data(), 32, &id),
            0u);
  EXPECT_EQ(Vqx2PointAdd(7, 0, 0xFFFFFFFFu, v.data(), v.data(), v.data(), v.data(), v.data(), rx.data(), ry.data(),
                         nullptr),
            static_cast<uint32_t>(ERR_ARGUMENTS_BAD));
}

TEST_F(PkTest, EcdsaRequests) {
  uint16_t plen = 81;
  Bytes k(32, 0), hash(32, 0x33), r(32), s(32);
  EXPECT_EQ(Vqx2ECDSASign2(7, 0, 9, k.data(), &plen, hash.data(), 32, r.data(), s.data(), nullptr, nullptr),
            static_cast<uint32_t>(ERR_ARGUMENTS_BAD));
  plen = 32;
  EXPECT_EQ(Vqx2ECDSASign2(7, 0, 9, k.data(), &plen, hash.data(), 24, r.data(), s.data(), nullptr, nullptr),
            static_cast<uint32_t>(ERR_UNSUPPORTED_INPUT_LENGTH));
  ok();
  ASSERT_EQ(Vqx2ECDSASign2(7, 0, 9, k.data(), &plen, hash.data(), 32, r.data(), s.data(), nullptr, nullptr), 0u);
  auto q = last();
  // Two 16-bit lengths share the last four bytes. Both are 32 here, so this value cannot show
  // which comes first; the EdDSA requests below use unequal ones.
  EXPECT_EQ(hex(q.inputs[0]), "0000000000200020");
  EXPECT_EQ(q.desc.param1, 0x2000u);
  // 80 is 16 fixed bytes plus two 32-byte values. rlen 66 is a 2-byte length followed by r and s
  // at 32 each.
  EXPECT_EQ(q.desc.dlen, 80u);
  EXPECT_EQ(q.desc.rlen, 66u);
  EXPECT_EQ(q.desc.opcode, 0x601Eu);
  EXPECT_EQ(q.desc.attest, 1u);
  // r is needed like s.
  EXPECT_EQ(Vqx2ECDSASign(7, 0, 2, 9, k.data(), 32, hash.data(), 32, nullptr, s.data(), nullptr),
            static_cast<uint32_t>(ERR_ARGUMENTS_BAD));
  // This call and the next differ only in the argument after s: with 0 the non-blocking call
  // without a request id is refused, with 1 it is sent.
  EXPECT_EQ(Vqx2ECDSAVerify2(7, 1, 32, 9, hash.data(), 32, r.data(), s.data(), 0, nullptr, nullptr),
            static_cast<uint32_t>(ERR_ARGUMENTS_BAD));
  ok();
  EXPECT_EQ(Vqx2ECDSAVerify2(7, 1, 32, 9, hash.data(), 32, r.data(), s.data(), 1, nullptr, nullptr), 0u);
  q = last();
  EXPECT_EQ(q.desc.dlen, 2 * 32u + 32 + 16);
  EXPECT_EQ(q.desc.outcnt, 0u);
  Bytes big(90, 1);
  plen = 81;
  EXPECT_EQ(Vqx2EcdsaVerifyCommon(7, 0, &plen, 9, hash.data(), 32, big.data(), big.data(), 1, 0, nullptr, nullptr),
            static_cast<uint32_t>(ERR_INVALID_MEMCPY_OP));
}

TEST_F(PkTest, EddsaRequests) {
  // One byte over the limit of 16000, which covers context and message together: 10 + 15991 is
  // refused, 10 + 15990 = 16000 is sent.
  Bytes msg(16001, 0x61), R(64);
  uint16_t plen = 32;
  const auto ctx = reinterpret_cast<const uint8_t*>("0123456789");
  EXPECT_EQ(Vqx2EdDSASign(7, 0, &plen, 9, VORLIN_EDDSA_PURE, nullptr, 0, msg.data(), 16001, R.data(), nullptr, nullptr),
            static_cast<uint32_t>(ERR_ILLEGAL_INPUT_LENGTH));
  EXPECT_EQ(Vqx2EdDSASign(7, 0, &plen, 9, VORLIN_EDDSA_CONTEXT, ctx, 10, msg.data(), 15991, R.data(), nullptr, nullptr),
            static_cast<uint32_t>(ERR_ILLEGAL_INPUT_LENGTH));
  ok();
  EXPECT_EQ(Vqx2EdDSASign(7, 0, &plen, 9, VORLIN_EDDSA_CONTEXT, ctx, 10, msg.data(), 15990, R.data(), nullptr, nullptr),
            0u);
  plen = 32;
  EXPECT_EQ(Vqx2EdDSASign(7, 0, &plen, 9, VORLIN_EDDSA_PREHASH, nullptr, 0, msg.data(), 63, R.data(), nullptr, nullptr),
            static_cast<uint32_t>(ERR_ARGUMENTS_BAD));
  // Context of three bytes: dom2 length 37, three padding bytes.
  ts::reset();
  ok(Bytes{0x00, 0x40});
  plen = 32;
  ASSERT_EQ(Vqx2EdDSASign(7, 0, &plen, 9, VORLIN_EDDSA_CONTEXT, ctx, 3, msg.data(), 5, R.data(), nullptr, nullptr), 0u);
  auto q = last();
  // The upper field 0x25 = 37 is 32 bytes of prefix, the flag, the context length and 3 context
  // bytes; the lower field is the 5 message bytes. The padding up to 40 counts only in dlen.
  EXPECT_EQ(hex(q.inputs[0]), "0000000000250005");
  EXPECT_EQ(q.desc.dlen, 136u + 40 + 5);
  ASSERT_EQ(q.inputs.size(), 9u);
  EXPECT_EQ(std::string(q.inputs[3].begin(), q.inputs[3].end()), "SigEd25519 no Ed25519 collisions");
  EXPECT_EQ(hex(q.inputs[4]), "00");
  EXPECT_EQ(hex(q.inputs[5]), "03");
  EXPECT_EQ(hex(q.inputs[7]), "000000");
  EXPECT_EQ(q.desc.outcnt, 2u);
  EXPECT_EQ(q.desc.outsize[1], 64u);
  EXPECT_EQ(plen, 32u);  // 64 halved
  // No context pointer: length byte 0, six padding bytes, upper field 34.
  ok();
  plen = 32;
  // The length 7 is ignored because the pointer is null. No context buffer is listed then, so the
  // padding moves from index 7 to index 6.
  ASSERT_EQ(Vqx2EdDSASign(7, 0, &plen, 9, VORLIN_EDDSA_CONTEXT, nullptr, 7, msg.data(), 5, R.data(), nullptr, nullptr),
            0u);
  q = last();
  EXPECT_EQ(hex(q.inputs[0]), "0000000000220005");
  EXPECT_EQ(hex(q.inputs[5]), "00");
  EXPECT_EQ(hex(q.inputs[6]), "000000000000");
  // The verification probe.
  ts::ScriptedReply probe;
  // For a probe the size status counts as success: it is turned into RET_KEY_OPERATION_SANITY_OK,
  // and the length 0x0020 reaches vlen as it is, without the halving seen in signing.
  probe.status = RET_RESULT_SIZE;
  probe.outputs = {Bytes{0x00, 0x20}};
  ts::queue_reply(probe);
  uint32_t vlen = 0;
  EXPECT_EQ(Vqx2EdDSAGetPrimeLenAndVerify(7, 0, &vlen, 9, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr),
            static_cast<uint32_t>(RET_KEY_OPERATION_SANITY_OK));
  EXPECT_EQ(vlen, 32u);
  EXPECT_EQ(last().desc.outcnt, 1u);
  EXPECT_EQ(last().desc.outsize[0], 2u);
  const Bytes pub(32, 1), sig(64, 2);
  EXPECT_EQ(Vqx2EdDSAVerify(7, 0, 2, pub.data(), 0, nullptr, 0, msg.data(), 3, sig.data(), nullptr, nullptr),
            static_cast<uint32_t>(ERR_ARGUMENTS_BAD));
  ok();
  // 258 is accepted where 2 was refused. It is 256 + 2, and the 2 returns in the low bits of
  // param1.
  ASSERT_EQ(Vqx2EdDSAVerify(7, 0, 258, pub.data(), 0, nullptr, 0, msg.data(), 3, sig.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(last().desc.param1, 0x2002u);
  EXPECT_EQ(last().desc.param2, 0u);
  EXPECT_EQ(last().desc.command_type, 1u);
}

}  // namespace
