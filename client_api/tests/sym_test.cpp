// Symmetric, digest, MAC and random requests through the recording test transport: the
// descriptors and bytes each request carries, the argument refusals, and what the direct and
// tool-called packing forms read back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_sym.h"

namespace {

namespace ts = vorlin::testsend;
using Bytes = std::vector<uint8_t>;

// The two handles differ in their top two bits: 0xC1234567 with 0xC0000000 cleared is 0x01234567.
// Ordinary requests are expected to carry the cleared form; only the end-to-end record test
// expects kSession itself.
constexpr uint32_t kSession = 0xC1234567u;
constexpr uint32_t kMasked = 0x01234567u;
constexpr uint64_t kKey = 0x0000000008000123ull;

// The recorded requests and queued replies live in the transport, not in the fixture, so they are
// cleared both before and after each test. Otherwise a leftover reply would answer the next test's
// first request.
class SymTest : public ::testing::Test {
 protected:
  void SetUp() override { ts::reset(); }
  void TearDown() override { ts::reset(); }
  // Returns a copy of the newest request. With nothing recorded it marks the test failed and hands
  // back an empty request, so back() is not called on an empty vector.
  static ts::RecordedRequest last() {
    auto all = ts::recorded();
    EXPECT_FALSE(all.empty());
    return all.empty() ? ts::RecordedRequest{} : all.back();
  }
  // Queues one reply, so it has to run before the call it answers. The status is what the called
  // function returns, and outputs holds one byte string per output segment of the request. Calls
  // expected to be refused get no reply queued.
  static void answer(uint32_t status = 0, std::vector<Bytes> outputs = {}, uint32_t result = 0) {
    ts::ScriptedReply r;
    r.result = result;
    r.status = status;
    r.outputs = std::move(outputs);
    ts::queue_reply(r);
  }
};

// Reads just the first incnt or outcnt entries, so comparing the returned list checks the number
// of segments as well as their sizes.
std::vector<uint32_t> sizes(const api_request_desc& d, bool in) {
  std::vector<uint32_t> v;
  for (unsigned i = 0; i < (in ? d.incnt : d.outcnt); ++i) v.push_back(in ? d.insize[i] : d.outsize[i]);
  return v;
}

TEST_F(SymTest, AesRequestsCarryTheirLayouts) {
  Bytes in(32, 1), out(32), iv(16, 2);
  answer();
  ASSERT_EQ(Vqx2EncryptAesECB(kSession, 0, 32, in.data(), out.data(), kKey, nullptr, nullptr), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, AES_ENC << 8 | 0x0E);
  EXPECT_EQ(r.desc.param1, 16);
  // The 8-byte key handle plus 32 bytes of data; the reply holds the 32 ciphertext bytes alone.
  EXPECT_EQ(r.desc.dlen, 40);
  EXPECT_EQ(r.desc.rlen, 32);
  EXPECT_EQ(r.desc.timeout, 10u);
  EXPECT_EQ(r.desc.command_type, 4);
  EXPECT_EQ(r.desc.sess_handle, kMasked);
  EXPECT_EQ(sizes(r.desc, true), (std::vector<uint32_t>{8, 32}));
  // The key handle travels as eight big-endian bytes, whatever the byte order of the host.
  EXPECT_EQ(r.inputs[0], (Bytes{0, 0, 0, 0, 8, 0, 1, 0x23}));

  // CBC: the output is rounded up to the block, used length L.
  for (auto [L, rounded] : {std::pair{17, 32}, std::pair{16, 16}}) {
    answer();
    ASSERT_EQ(Vqx2EncryptAesByCipherMode(kSession, 0, static_cast<uint16_t>(L), in.data(), out.data(), VORLIN_CBC, iv.data(), kKey,
                                         nullptr, nullptr), 0u);
    r = last();
    // For L = 17 the output segment is two whole blocks, 32 bytes, while out_used keeps the
    // caller's 17. The request is 17 + 24 = 41 bytes, where 24 is the 16-byte IV plus the 8-byte
    // key handle.
    EXPECT_EQ(r.desc.outsize[0], static_cast<uint32_t>(rounded));
    EXPECT_EQ(r.desc.out_used[0], static_cast<uint32_t>(L));
    EXPECT_EQ(r.desc.rlen, rounded);
    EXPECT_EQ(r.desc.dlen, L + 24);
  }
  EXPECT_EQ(Vqx2EncryptAesByCipherMode(kSession, 0, 16, in.data(), out.data(), VORLIN_CFB, iv.data(), kKey, nullptr,
                                       nullptr), ERR_ARGUMENTS_BAD);
  // AES decryption needs whole blocks, so 20 bytes are refused, whereas CBC encryption above took
  // 17.
  EXPECT_EQ(Vqx2DecryptAes(kSession, 0, 20, in.data(), out.data(), iv.data(), kKey, nullptr), ERR_ILLEGAL_INPUT_LENGTH);
  // 0x7FF0 is 32752 bytes, or 2047 whole AES blocks, and is accepted; one byte more is refused.
  // The same buffer serves as input and output.
  Bytes big(0x7FF1);
  EXPECT_EQ(Vqx2EncryptAesECB(kSession, 0, 0x7FF1, big.data(), big.data(), kKey, nullptr, nullptr),
            ERR_UNSUPPORTED_INPUT_LENGTH);
  answer();
  EXPECT_EQ(Vqx2EncryptAesECB(kSession, 0, 0x7FF0, big.data(), big.data(), kKey, nullptr, nullptr), 0u);
  // Triple-DES decryption takes any length; by cipher mode it rounds for both directions.
  answer();
  EXPECT_EQ(Vqx2Decrypt3Des(kSession, 0, 20, in.data(), out.data(), iv.data(), kKey, nullptr), 0u);
  // The output stays at 20 bytes and is not rounded to 24, the next multiple of the 8-byte block.
  EXPECT_EQ(last().desc.outsize[0], 20u);
  answer();
  // 12 bytes round up to 16, with 12 recorded as used. ECB takes no IV, so a null one is accepted.
  EXPECT_EQ(Vqx2Decrypt3DesByCipherMode(kSession, 0, 12, in.data(), out.data(), VORLIN_ECB, nullptr, kKey, nullptr,
                                        nullptr), 0u);
  EXPECT_EQ(last().desc.outsize[0], 16u);
  EXPECT_EQ(last().desc.out_used[0], 12u);
  // Counter mode: no DMA bit, L in param1.
  answer();
  EXPECT_EQ(Vqx2EncryptAesCtr(kSession, 0, 32, in.data(), out.data(), iv.data(), kKey, nullptr, nullptr), 0u);
  EXPECT_EQ(last().desc.opcode, 0x0018);
  EXPECT_EQ(last().desc.param1, 32);
}

TEST_F(SymTest, PackingFormsWithoutPacketInfoReportTheStatus) {
  Bytes in(16), out(16), mac(32);
  // 0x12C does not fit in one byte, so this also shows that the status comes back at full width.
  answer(0x12C);
  EXPECT_EQ(Vqx2EncryptAesECB(kSession, 0, 16, in.data(), out.data(), kKey, nullptr, nullptr), 0x12Cu);
  answer(0x12);
  EXPECT_EQ(Vqx2Hmac(kSession, 0, SHA256_TYPE, kKey, 16, in.data(), mac.data(), nullptr, nullptr), 0x12u);
  ts::ScriptedReply r;
  // With 1 as the second argument the call hands back the request id from the reply through the
  // pointer, and returns 0 for the accepted request.
  r.req_id = 77;
  ts::queue_reply(r);
  uint32_t id = 0;
  EXPECT_EQ(Vqx2Hmac(kSession, 1, SHA256_TYPE, kKey, 16, in.data(), mac.data(), &id, nullptr), 0u);
  EXPECT_EQ(id, 77u);
}

TEST_F(SymTest, GcmLayouts) {
  Bytes iv(16), aad(13, 5), pt(32, 1), ct(32), tag(16);
  uint64_t cap = 10;
  answer();
  ASSERT_EQ(Vqx2EncryptAesGcmCommon(kSession, 0, iv.data(), 16, 0, kKey, 13, aad.data(), 32, pt.data(), ct.data(), &cap,
                                    tag.data(), nullptr, nullptr), 0u);
  auto r = last();
  // This call has a 16-byte IV and expects bit 0x4000; the later call with a 12-byte IV expects
  // 0x8000.
  EXPECT_EQ(r.desc.param2 & 0x4000, 0x4000);
  EXPECT_EQ(r.desc.param1, 32);
  // The 13 bytes of additional data occupy a 16-byte segment, and in_used[3] keeps the real 13.
  // The segments add up to 8 + 16 + 8 + 16 + 32 = 80, the dlen checked below.
  EXPECT_EQ(sizes(r.desc, true), (std::vector<uint32_t>{8, 16, 8, 16, 32}));
  EXPECT_EQ(r.desc.in_used[3], 13u);
  EXPECT_EQ(r.desc.dlen, 32 + 16 + 32);
  // The direct build reads the reply as the node sends it: IV . ciphertext (capacity 10) . tag.
  EXPECT_EQ(sizes(r.desc, false), (std::vector<uint32_t>{16, 10, 16}));
  answer();
  // An empty message without additional data is valid and yields just a tag, so the ciphertext
  // pointer may be null with a capacity of 0.
  cap = 0;
  ASSERT_EQ(Vqx2EncryptAesGcmCommon(kSession, 0, iv.data(), 12, 0, kKey, 0, nullptr, 0, nullptr, nullptr, &cap,
                                    tag.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(last().desc.param2 & 0x8000, 0x8000);
  // Decryption: tag length 12 gives 0x30 in the low bits; 0 and 6 are refused.
  uint64_t plen = 32;
  answer();
  ASSERT_EQ(Vqx2DecryptAesGcmCommon(kSession, 0, iv.data(), 12, kKey, 0, nullptr, 32, ct.data(), 12, tag.data(),
                                    pt.data(), &plen, nullptr, nullptr), 0u);
  // 0x30 is 48, four times the tag length of 12.
  EXPECT_EQ(last().desc.param2 & 0x3F, 0x30);
  for (uint16_t t : {0, 6}) {
    EXPECT_EQ(Vqx2DecryptAesGcmCommon(kSession, 0, iv.data(), 12, kKey, 0, nullptr, 32, ct.data(), t, tag.data(),
                                      pt.data(), &plen, nullptr, nullptr), ERR_INVALID_INPUT);
  }
  EXPECT_EQ(Vqx2EncryptAesGcmWithExternalIV(kSession, 1, iv.data(), 12, 1, kKey, 0, nullptr, 0, nullptr, nullptr, &cap,
                                            tag.data(), nullptr), ERR_ARGUMENTS_BAD);
}

TEST_F(SymTest, CcmBlocksAndLimits) {
  Bytes nonce(13, 0xAB), aad(4, 1), pt(300, 2), ct(300), tag(8);
  answer();
  ASSERT_EQ(Vqx2EncryptAesCCM(kSession, 0, kKey, 13, nonce.data(), 0, nullptr, 300, pt.data(), ct.data(), 8, tag.data(),
                              1, nullptr), 0u);
  auto r = last();
  // CCM's first block opens with a flags byte: (8 - 2) / 2 = 3 for the tag, shifted left three
  // gives 0x18, plus 1 because a 13-byte nonce leaves 2 bytes for the length, making 0x19. Those
  // last two bytes hold 300 as 0x012C.
  EXPECT_EQ(r.inputs[0][0], 0x19);
  EXPECT_EQ(r.inputs[0][14], 0x01);
  EXPECT_EQ(r.inputs[0][15], 0x2C);
  // The counter block's flags byte carries just the length-field size minus one, here 2 - 1 = 1.
  EXPECT_EQ(r.inputs[1][0], 0x01);
  EXPECT_EQ(r.desc.param2, 0x400);
  // The first three segments, 1 + 13 + 2 bytes, make up one 16-byte counter block split into
  // flags, nonce and counter; ciphertext and tag follow.
  EXPECT_EQ(sizes(r.desc, false), (std::vector<uint32_t>{1, 13, 2, 300, 8}));
  answer();
  ASSERT_EQ(Vqx2EncryptAesCCM(kSession, 0, kKey, 13, nonce.data(), 4, aad.data(), 300, pt.data(), ct.data(), 8,
                              tag.data(), 0, nullptr), 0u);
  // Additional data sets bit 0x40 in the flags byte: 0x19 becomes 0x59.
  EXPECT_EQ(last().inputs[0][0], 0x59);
  // CCM tags have an even length from 4 to 16, so these cover too short, too long and odd.
  for (uint16_t t : {3, 17, 5}) {
    EXPECT_EQ(Vqx2EncryptAesCCM(kSession, 0, kKey, 13, nonce.data(), 0, nullptr, 16, pt.data(), ct.data(), t,
                                tag.data(), 1, nullptr), ERR_ILLEGAL_INPUT_LENGTH);
  }
  // The nonce and the length field share 15 bytes and the length field takes 2 to 8 of them, so a
  // nonce has 7 to 13 bytes. The two values sit just outside.
  for (uint16_t n : {6, 14}) {
    EXPECT_EQ(Vqx2EncryptAesCCM(kSession, 0, kKey, n, nonce.data(), 0, nullptr, 16, pt.data(), ct.data(), 8,
                                tag.data(), 1, nullptr), ERR_ILLEGAL_INPUT_LENGTH);
  }
  uint32_t id = 0;
  // This form refuses 1 as its second argument even with a place for the request id.
  // Vqx2EncryptAesCCM2 accepts it below, with a 16-byte nonce buffer although the nonce length
  // passed is still 13.
  EXPECT_EQ(Vqx2EncryptAesCCM(kSession, 1, kKey, 13, nonce.data(), 0, nullptr, 16, pt.data(), ct.data(), 8, tag.data(),
                              1, &id), ERR_ARGUMENTS_BAD);
  Bytes whole(16);
  answer();
  EXPECT_EQ(Vqx2EncryptAesCCM2(kSession, 1, kKey, 13, whole.data(), 0, nullptr, 16, pt.data(), ct.data(), 8,
                               tag.data(), 1, &id), 0u);
}

TEST_F(SymTest, ContextsAndRecordsAreChecked) {
  Bytes b(8);
  answer();
  EXPECT_EQ(Vqx2InitializeRc4(kSession, 0, 16, kKey, nullptr), 0u);
  answer();
  // Setting the top bit of a context handle does not lift the alignment rule: with it, 16 passes
  // and 8 is refused, just as 16 passes and 12 is refused without it.
  EXPECT_EQ(Vqx2InitializeRc4(kSession, 0, (1ull << 63) + 16, kKey, nullptr), 0u);
  EXPECT_EQ(Vqx2InitializeRc4(kSession, 0, 12, kKey, nullptr), ERR_ILLEGAL_CONTEXT_HANDLE);
  EXPECT_EQ(Vqx2InitializeRc4(kSession, 0, (1ull << 63) + 8, kKey, nullptr), ERR_ILLEGAL_CONTEXT_HANDLE);
  // Handle 0 is a multiple of 16 yet is refused as no context. The next call has a good handle, so
  // its different error comes from the fourth argument, 2.
  EXPECT_EQ(Vqx2EncryptRc4(kSession, 0, 0, 1, 8, b.data(), b.data(), nullptr), ERR_ILLEGAL_CONTEXT_HANDLE);
  EXPECT_EQ(Vqx2EncryptRc4(kSession, 0, 16, 2, 8, b.data(), b.data(), nullptr), ERR_ARGUMENTS_BAD);
  // End-to-end records: the handle unmasked, lengths as laid out, a record under 8 bytes refused.
  Bytes prefix(8), rec(100), oprefix(8), orec(120);
  answer();
  ASSERT_EQ(Vqx2E2ESubmitRecord(kSession, 0, prefix.data(), rec.data(), 100, oprefix.data(), orec.data(), 120, 30,
                                nullptr), 0u);
  auto r = last();
  // param1 is the record length less 8, so 100 gives 92; a 7-byte record would take it below zero.
  // dlen is prefix plus record, 8 + 100, and rlen is prefix plus output capacity, 8 + 120.
  EXPECT_EQ(r.desc.param1, 92);
  EXPECT_EQ(r.desc.dlen, 108);
  EXPECT_EQ(r.desc.rlen, 128);
  EXPECT_EQ(r.desc.sess_handle, kSession);
  EXPECT_EQ(Vqx2E2ESubmitRecord(kSession, 0, prefix.data(), rec.data(), 7, oprefix.data(), orec.data(), 120, 30,
                                nullptr), ERR_ARGUMENTS_BAD);
  EXPECT_EQ(is_crypto_cmd('W'), 1);
  EXPECT_EQ(is_crypto_cmd('q'), 1);
  for (uint8_t t : {'V', 'X', 'Y', 's', 'r'}) EXPECT_EQ(is_crypto_cmd(t), 0);
}

TEST_F(SymTest, DigestAndMacLayouts) {
  Bytes data(100, 3), digest(64), mac(64);
  answer();
  ASSERT_EQ(Vqx2Hash(kSession, 0, SHA256_TYPE, 100, data.data(), digest.data(), nullptr), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.param2, 3);
  EXPECT_EQ(r.desc.rlen, 32);
  EXPECT_EQ(r.desc.out_used[0], 24u);
  EXPECT_EQ(r.desc.dlen, 100);
  answer();
  ASSERT_EQ(Vqx2Hash(kSession, 0, SHA512_TYPE, 100, data.data(), digest.data(), nullptr), 0u);
  // Copied, not bound by reference, because last() returns a temporary whose inputs are gone after
  // this statement.
  const Bytes first_in = last().inputs[0];
  ASSERT_EQ(first_in.size(), 64u);
  // The starting hash state is sent as the first input, so it begins with SHA-512's first initial
  // word in big-endian order.
  EXPECT_EQ(Bytes(first_in.begin(), first_in.begin() + 8), (Bytes{0x6A, 0x09, 0xE6, 0x67, 0xF3, 0xBC, 0xC9, 0x08}));
  answer();
  ASSERT_EQ(Vqx2Hash(kSession, 0, SHA3_256_TYPE, 100, data.data(), digest.data(), nullptr), 0u);
  // SHA-3 sends no starting state, but the empty segment keeps its place, so the data stays the
  // second input.
  EXPECT_EQ(sizes(last().desc, true), (std::vector<uint32_t>{0, 100}));
  EXPECT_EQ(Vqx2Hash(kSession, 0, MD5_TYPE, 100, data.data(), digest.data(), nullptr), ERR_ARGUMENTS_BAD);
  answer();
  // MD5 is refused by the one-call hash above but accepted when a hash is started on a context.
  EXPECT_EQ(Vqx2HashStart(kSession, 0, 16, MD5_TYPE, 0, nullptr, nullptr), 0u);
  // CMAC one call: 16000 accepted, 16001 refused; a key check carries only the key.
  Bytes big(16001);
  EXPECT_EQ(Vqx2Mac(kSession, 0, 1, 0, kKey, 16001, big.data(), mac.data(), nullptr, nullptr), ERR_DATA_LEN_RANGE);
  answer();
  EXPECT_EQ(Vqx2Mac(kSession, 0, 1, 0, kKey, 16000, big.data(), mac.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(last().desc.param2, 7);
  EXPECT_EQ(last().desc.outsize[0], 16u);
  answer();
  EXPECT_EQ(Vqx2Mac(kSession, 0, 0, SHA384_TYPE, kKey, 0, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(last().desc.param1, 10);
  EXPECT_EQ(sizes(last().desc, true), (std::vector<uint32_t>{64, 8}));
  // Verification: the CMAC length block and padded MAC; too long a MAC and data without MAC refused.
  answer();
  // A CMAC may be checked shortened: the 12 goes out as an eight-byte big-endian number ahead of
  // the rest. 17 is refused below because a CMAC is one 16-byte block at most.
  EXPECT_EQ(Vqx2MacVerify(kSession, 0, 1, 0, kKey, 16, data.data(), 12, mac.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(last().inputs[0], (Bytes{0, 0, 0, 0, 0, 0, 0, 12}));
  EXPECT_EQ(Vqx2MacVerify(kSession, 0, 1, 0, kKey, 16, data.data(), 17, mac.data(), nullptr, nullptr), ERR_ARGUMENTS_BAD);
  EXPECT_EQ(Vqx2MacVerify(kSession, 0, 0, SHA256_TYPE, kKey, 16, data.data(), 32, nullptr, nullptr, nullptr),
            ERR_ARGUMENTS_BAD);
  answer();
  // No data and no MAC together are accepted as a key check; it is data without a MAC that is
  // refused. param1 is 11 here, against 10 for the Vqx2Mac key check above.
  EXPECT_EQ(Vqx2MacVerify(kSession, 0, 0, SHA256_TYPE, kKey, 0, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(last().desc.param1, 11);
  // Finishing a SHA-256 HMAC check refuses a 20-byte MAC and takes the full 32 bytes, which travel
  // in a 64-byte segment.
  EXPECT_EQ(Vqx2HmacVerifyFinish(kSession, 0, 16, SHA256_TYPE, 0, nullptr, 20, mac.data(), nullptr), ERR_ARGUMENTS_BAD);
  answer();
  EXPECT_EQ(Vqx2HmacVerifyFinish(kSession, 0, 16, SHA256_TYPE, 0, nullptr, 32, mac.data(), nullptr), 0u);
  EXPECT_EQ(last().desc.insize[0], 64u);
  // Filled by position, so the values depend on the order of the structure's fields. The 8 is the
  // MAC length, which the final step refuses.
  aes_cmac_request q{16, kKey, kSession, 0, nullptr, mac.data(), 8};
  EXPECT_EQ(Vqx2AesCmacFinal(&q), ERR_ARGUMENTS_BAD);
  q.session = 0;
  EXPECT_EQ(Vqx2AesCmacUpdate(&q), ERR_ARGUMENTS_BAD);
  // SHA-3: a size query answers without sending; SHAKE has none.
  uint16_t n = 0;
  // A null digest pointer makes this a size query: n receives 384 / 8 = 48. SHAKE's output length
  // is the caller's choice, so there is no size to report.
  EXPECT_EQ(Vqx2SHA3(kSession, 0, SHA3_384_TYPE, 0, nullptr, &n, nullptr, nullptr), RET_RESULT_SIZE);
  EXPECT_EQ(n, 48);
  EXPECT_EQ(Vqx2SHA3(kSession, 0, SHAKE_128_TYPE, 0, nullptr, &n, nullptr, nullptr), ERR_ARGUMENTS_BAD);
  // n goes in as the buffer's capacity, 40, and comes back as the digest length, 32.
  n = 40;
  answer();
  EXPECT_EQ(Vqx2SHA3(kSession, 0, SHA3_256_TYPE, 0, nullptr, &n, digest.data(), nullptr), 0u);
  EXPECT_EQ(last().desc.rlen, 48);
  EXPECT_EQ(n, 32);
}

TEST_F(SymTest, FipsRandomChunksAndDrbgBlocks) {
  Bytes out(20000, 0xEE);
  // Replies are used in the order queued: 20000 bytes are fetched as 8000, 8000 and 4000, and the
  // third request fails.
  answer(0, {Bytes(8000, 1)});
  answer(0, {Bytes(8000, 2)});
  answer(0x81);
  EXPECT_EQ(Vqx2GenerateFipsRandom(kSession, out.data(), 20000), 0x81u);
  // A late failure wipes what earlier chunks delivered. The scripted bytes are 1 and 2 and the
  // buffer started as 0xEE, so zeros can come only from clearing.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16000), Bytes(16000, 0));
  auto all = ts::recorded();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].desc.param2, 8000);
  EXPECT_EQ(all[2].desc.param2, 4000);

  const Bytes extra(32, 1);
  // The reseed interval starts at its largest accepted value, 2 to the power 48; one more is
  // refused below.
  drbg_init_request i{16, 1ull << 48, nullptr, nullptr, extra.data(), kSession, 0, 0, 32, 0, 0};
  answer();
  EXPECT_EQ(Vqx2DrbgInit(&i), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.param2, 0x801A);
  // The first four bytes are the length of the extra input, 32, in big-endian order.
  EXPECT_EQ(r.inputs[0], (Bytes{0, 0, 0, 0x20, 0, 0, 0, 0}));
  EXPECT_EQ(r.desc.dlen, 120);
  i.reseed_interval = (1ull << 48) + 1;
  EXPECT_EQ(Vqx2DrbgInit(&i), ERR_ARGUMENTS_BAD);
  // Back in range, so that the next refusal cannot come from the interval.
  i.reseed_interval = 1;
  i.personalization_len = 201;
  EXPECT_EQ(Vqx2DrbgInit(&i), ERR_ARGUMENTS_BAD);
}

TEST_F(SymTest, StreamRequestsAreChecked) {
  Bytes iv(16), tag(16), in(32), out(32);
  // The request keeps a pointer to this block, so later changes to blk take effect in the
  // following calls without setting q.block again.
  gcm_iv_aad_tag blk{iv.data(), 12, nullptr, 0, tag.data(), 16};
  gcm_stream_request q{};
  q.session = kSession;
  q.context = 16;
  q.block = &blk;
  q.input = in.data();
  // A stream start takes whole blocks, and 24 bytes are one and a half. With no input, below, the
  // IV is the sole output.
  q.input_len = 24;
  q.output = out.data();
  EXPECT_EQ(Vqx2EncryptAesGcmInit(&q), ERR_UNSUPPORTED_INPUT_LENGTH);
  q.input_len = 0;
  answer();
  EXPECT_EQ(Vqx2EncryptAesGcmInit(&q), 0u);
  EXPECT_EQ(sizes(last().desc, false), (std::vector<uint32_t>{16}));
  Bytes aad(15993 + 16);
  blk.aad = aad.data();
  // 15993 bytes of additional data pad to 16000 in steps of 8 and are accepted alone. Adding 16
  // input bytes is refused, so the limit covers both together.
  blk.aad_len = 15993;
  answer();
  EXPECT_EQ(Vqx2EncryptAesGcmInit(&q), 0u);
  q.input_len = 16;
  EXPECT_EQ(Vqx2EncryptAesGcmInit(&q), ERR_UNSUPPORTED_INPUT_LENGTH);
  blk.aad_len = 5;
  q.input_len = 0;
  answer();
  EXPECT_EQ(Vqx2EncryptAesGcmInit(&q), 0u);
  // Five bytes of additional data are padded to 8, with the true length kept in in_used.
  EXPECT_EQ(last().desc.insize[3], 8u);
  EXPECT_EQ(last().desc.in_used[3], 5u);
  EXPECT_EQ(Vqx2EncryptAesGcmUpdate(&q), ERR_ARGUMENTS_BAD);
  // The stream end refuses a 12-byte tag. The length returns to 16 before the next call, leaving
  // mode as the cause of that different error.
  blk.tag_len = 12;
  EXPECT_EQ(Vqx2EncryptAesGcmFinal(&q), ERR_INVALID_INPUT);
  q.mode = 1;
  blk.tag_len = 16;
  EXPECT_EQ(Vqx2EncryptAesGcmFinal(&q), ERR_ARGUMENTS_BAD);
  q.mode = 0;
  // A decryption start re-encrypts nothing: the IV of a re-encryption has no field to come back
  // in. Mode 3 is refused like any other mode, also with every other argument in order, and
  // nothing is sent.
  const size_t before = ts::recorded().size();
  q.input_len = 16;
  q.reenc_key = 0x2002;
  for (uint16_t mode : {2, 3}) {
    q.reenc_mode = mode;
    EXPECT_EQ(Vqx2DecryptAesGcmInit(&q), ERR_INVALID_INPUT) << mode;
  }
  EXPECT_EQ(ts::recorded().size(), before);
  // With the re-encryption fields cleared the same request goes through, which shows that they
  // caused the refusals.
  q.reenc_mode = 0;
  q.reenc_key = 0;
  answer();
  EXPECT_EQ(Vqx2DecryptAesGcmInit(&q), 0u);
  q.input_len = 0;

  // The end of a plain decryption stream with 20 bytes: a 32-byte work buffer, 20 bytes copied.
  q.reenc_mode = 0;
  q.input = in.data();
  q.input_len = 20;
  // Both results share one buffer and one length, since the test does not look at them.
  Bytes res(8);
  uint32_t rl = 8;
  q.result_a = res.data();
  q.result_b = res.data();
  q.result_a_len = &rl;
  q.result_b_len = &rl;
  answer(0, {Bytes(32, 0x77)});
  // Exactly as long as the input, so the copy has to stop at 20 bytes and not run on to the 32 of
  // the work buffer.
  Bytes dst(20);
  q.output = dst.data();
  EXPECT_EQ(Vqx2DecryptAesGcmFinal(&q), 0u);
  EXPECT_EQ(last().desc.outsize[0], 32u);
  EXPECT_EQ(dst, Bytes(20, 0x77));

  // One call, AES CBC to Triple-DES ECB.
  Bytes siv(16);
  uint16_t cap = 20;
  decrypt_encrypt_request d{};
  d.src_type = 2;
  d.src_mode = VORLIN_CBC;
  d.src_iv = siv.data();
  d.src_iv_len = 16;
  d.src_key = kKey;
  d.dst_type = 1;
  d.dst_mode = VORLIN_ECB;
  d.dst_key = 9;
  d.session = kSession;
  d.input = in.data();
  d.input_len = 32;
  Bytes o(20);
  d.output = o.data();
  d.output_len = &cap;
  // The first reply segment is a two-byte big-endian length word, here 20.
  answer(0, {Bytes{0, 20}});
  ASSERT_EQ(Vqx2DecryptAndEncrypt(&d), 0u);
  auto r = last();
  EXPECT_EQ(r.inputs[0][4], 16);
  EXPECT_EQ(r.inputs[0][5], 0);
  EXPECT_EQ(sizes(r.desc, true), (std::vector<uint32_t>{64, 16, 8, 32, 8}));
  // 96 is the fixed block, the source IV and two 8-byte segments, 64 + 16 + 8 + 8; the 32 is the
  // data.
  EXPECT_EQ(r.desc.dlen, 96 + 32);
  // The output capacity of 20 is rounded up to 24, whole 8-byte Triple-DES blocks, behind the
  // two-byte length word.
  EXPECT_EQ(sizes(r.desc, false), (std::vector<uint32_t>{2, 24}));
  EXPECT_EQ(r.desc.opcode, 0x0101);
  EXPECT_EQ(r.desc.command_type, 15);
  EXPECT_EQ(r.desc.attest, 1);
  // The descriptor names the source key; the destination key, 9, does not appear here.
  EXPECT_EQ(r.desc.key_handle, kKey);
  EXPECT_EQ(cap, 20);
  // A length word that cannot be is no length.
  cap = 20;
  // 40 exceeds the 24 bytes of output room. The call fails and sets the caller's length to 0, so
  // no stale length is left to be used.
  answer(0, {Bytes{0, 40}});
  EXPECT_EQ(Vqx2DecryptAndEncrypt(&d), ERR_INVALID_LENGTH);
  EXPECT_EQ(cap, 0);
  d.src_type = 3;
  cap = 20;
  answer(0, {Bytes{0, 20}});
  EXPECT_EQ(Vqx2DecryptAndEncrypt(&d), 0u);
  // For source type 3 the call overwrites the mode in the caller's structure, so a structure used
  // again needs src_mode set anew, as happens next.
  EXPECT_EQ(d.src_mode, 0xFFFFFFFFu);
  d.src_type = 2;
  d.src_mode = VORLIN_GCM;
  d.src_tag = tag.data();
  d.src_tag_len = 6;
  EXPECT_EQ(Vqx2DecryptAndEncrypt(&d), ERR_ARGUMENTS_BAD);
  Bytes nonce(13);
  d.src_mode = VORLIN_CCM;
  d.src_nonce = nonce.data();
  d.src_nonce_len = 13;
  // An odd CCM tag length gets the length error, while the bad GCM tag length above gets the
  // general argument error.
  d.src_tag_len = 5;
  EXPECT_EQ(Vqx2DecryptAndEncrypt(&d), ERR_ILLEGAL_INPUT_LENGTH);
}

}  // namespace
