// TLS-offload requests through the recording test transport: argument checks, opcodes, suite
// words, the order and sizes of inputs and outputs, record sizes, context offsets and the host-side
// padding check of decrypted records.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "orv/bytes.h"
#include "test_util.h"
#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_ssl.h"

namespace {

namespace ts = vorlin::testsend;
using orv::get_be16;
using Bytes = std::vector<uint8_t>;
using vorlin::test::addr;

// SslTest expects the part below the top two bits back as desc.sess_handle, which is 7 here.
constexpr uint32_t kHandle = 0xC0000007;  // device 3, session 7
// A non-zero multiple of 8, so it passes the context handle check. The record tests expect their
// offsets to be added to this value in desc.ctx_ptr.
constexpr uint64_t kCtx = 0x1000;

// Default arguments shared by the requests. Most input buffers start with a different byte, so a
// swapped pointer changes the recorded bytes. The output buffers start zeroed, and their addresses
// are compared with the descriptor's output pointers.
struct Bufs {
  uint8_t cdtls[8] = {1, 1, 1, 1, 1, 1, 1, 1}, cseq[8] = {2, 2, 2, 2, 2, 2, 2, 2}, civ[16] = {3},
          sdtls[8] = {4}, sseq[8] = {5}, siv[16] = {6};
  uint8_t cr[32] = {7}, sr[32] = {8}, hs[100] = {9};
  uint8_t ec[128] = {}, es[128] = {}, c[64] = {}, s[64] = {}, ms[48] = {};
  uint8_t pm[600] = {};
  uint8_t digest[64] = {};
  Bufs() {
    // A ramp that repeats after 256 bytes. It makes each slice recognisable: the second half of a
    // split 47-byte secret has to start with the value 23. At 600 bytes the array also covers the
    // refused length of 513.
    for (int i = 0; i < 600; ++i) pm[i] = static_cast<uint8_t>(i);
  }
};

// Each test queues a reply, makes one call and then inspects the request the transport recorded.
// The wrappers below fill in the arguments a test does not vary, so an expected size list can be
// read against the fields of Bufs.
class SslTest : public ::testing::Test {
 protected:
  // The reply queue and the recording live in the transport, not in the fixture, so they are
  // cleared on both sides of a test. A reply left over from a refused call would otherwise reach
  // the next test.
  void SetUp() override { ts::reset(); }
  void TearDown() override { ts::reset(); }
  // Queues a reply without output data. The status becomes the return code of the call that
  // consumes it, and req_id is what the call stores through its id pointer.
  static void ok(uint32_t status = 0, uint32_t id = 0x55) {
    ts::ScriptedReply r;
    r.status = status;
    r.req_id = id;
    ts::queue_reply(r);
  }
  // Returns a copy of the newest request. EXPECT does not stop the function, so the empty case
  // needs its own return value; calling back() on an empty vector would be undefined.
  static ts::RecordedRequest last() {
    auto rec = ts::recorded();
    EXPECT_FALSE(rec.empty());
    return rec.empty() ? ts::RecordedRequest{} : rec.back();
  }
  // Input sizes in order.
  static std::vector<uint32_t> in_sizes(const ts::RecordedRequest& r) {
    // Only the first incnt entries are in use, so comparing the whole vector checks the number of
    // inputs as well as their sizes and order.
    return {r.desc.insize, r.desc.insize + r.desc.incnt};
  }
  static std::vector<uint32_t> out_sizes(const ts::RecordedRequest& r) {
    return {r.desc.outsize, r.desc.outsize + r.desc.outcnt};
  }
  Bufs b;

  // Leaves open the pre-master, the output buffers and the suite. The randoms, state block and 100
  // handshake bytes come from b. The parameters ec, es, c, s and ms are separate from the members
  // of b, so a test can pass null for each of them.
  uint32_t other_full(uint32_t cipher, uint32_t hash, uint32_t version, uint32_t role, uint16_t pm_len,
                      const uint8_t* pm, uint8_t* ec, uint8_t* es, uint8_t* c, uint8_t* s, uint8_t* ms,
                      uint32_t req_type = 0, uint32_t* id = nullptr, uint64_t ctx = kCtx) {
    return Vqx2OtherFull(kHandle, req_type, ctx, cipher, hash, version, role, pm_len, pm, b.cr, b.sr, b.cdtls,
                         b.cseq, b.civ, b.sdtls, b.sseq, b.siv, sizeof b.hs, b.hs, ec, es, c, s, ms, id);
  }
  // The modulus length also decides how much of b.pm is sent: a mod of 256 gives a 256-byte
  // pre-master input.
  uint32_t rsa_full(uint16_t mod, uint32_t cipher, uint32_t hash, uint32_t version, uint8_t* ec, uint8_t* es,
                    uint8_t* c, uint8_t* s, uint8_t* ms) {
    static const uint64_t key = 0x11;
    return Vqx2RsaServerFull(kHandle, 0, kCtx, &key, cipher, hash, version, mod, b.pm, b.cr, b.sr, b.cdtls, b.cseq,
                             b.civ, b.sdtls, b.sseq, b.siv, sizeof b.hs, b.hs, ec, es, c, s, ms, nullptr);
  }
  // Passes null for the first two output buffers, so results go to b.c and b.s. With req_type 1 an
  // id pointer is required.
  uint32_t finished(uint32_t cipher, uint32_t hash, uint32_t version, uint64_t ctx = kCtx, uint32_t req_type = 0,
                    uint32_t* id = nullptr) {
    return Vqx2FinishedFinish(kHandle, req_type, ctx, cipher, hash, version, 0, b.cdtls, b.cseq, b.civ, b.sdtls,
                              b.sseq, b.siv, sizeof b.hs, b.hs, nullptr, nullptr, b.c, b.s, id);
  }
};

TEST_F(SslTest, RequestIdAndContextHandleChecks) {
  // Non-blocking without a place for the id: refused unsent.
  EXPECT_EQ(finished(7, 3, 2049, kCtx, 1, nullptr), ERR_ARGUMENTS_BAD);
  EXPECT_EQ(ts::recorded_count(), 0u);
  struct Row {
    uint64_t ctx;
    bool accepted;
  };
  // With the top bit clear, the accepted value is a non-zero multiple of 8: 8 passes, 12 and 0 do
  // not. With the top bit set, the rows ask for a multiple of 16, so ...08 is refused, while ...10
  // and even a zero remainder pass.
  const Row rows[] = {{8, true},
                      {12, false},
                      {0, false},
                      {0x8000000000000008ull, false},
                      {0x8000000000000010ull, true},
                      {0x8000000000000000ull, true}};
  for (const Row& r : rows) {
    // A refused row leaves its reply in the queue, so each row starts from a clean transport. That
    // also lets the count below be exactly 0 or 1.
    ts::reset();
    ok();
    const uint32_t rc = finished(7, 3, 2049, r.ctx);
    EXPECT_EQ(rc, r.accepted ? 0u : static_cast<uint32_t>(ERR_ILLEGAL_CONTEXT_HANDLE)) << std::hex << r.ctx;
    EXPECT_EQ(ts::recorded_count(), r.accepted ? 1u : 0u);
    if (r.accepted) {
      EXPECT_EQ(last().desc.ctx_ptr, r.ctx);
    }
  }
  // Non-blocking: the pending code and the id; blocking also writes the id.
  ts::reset();
  // The scripted status stands for a request that was accepted but is not finished. The call has
  // to pass this code through and still store the id, because the caller needs it to ask for the
  // result later.
  ok(ERR_REQUEST_PENDING, 0x77);
  uint32_t id = 0;
  EXPECT_EQ(finished(7, 3, 2049, kCtx, 1, &id), ERR_REQUEST_PENDING);
  EXPECT_EQ(id, 0x77u);
  EXPECT_EQ(last().req_type, 1u);
  EXPECT_EQ(last().desc.req_type, 1u);
  ok(0, 0x78);
  EXPECT_EQ(finished(7, 3, 2049, kCtx, 0, &id), 0u);
  EXPECT_EQ(id, 0x78u);
  EXPECT_EQ(last().desc.sess_handle, 7u);
  EXPECT_EQ(last().desc.timeout, 10u);
  EXPECT_EQ(last().desc.command_type, 1u);
}

TEST_F(SslTest, RsaServerFullModulusClasses) {
  struct Row {
    uint16_t mod;
    uint32_t cipher;
    // One field serves both outcomes: opcodes fit in 16 bits, and a value above 0xFFFF is read as
    // an error code.
    uint32_t expect;  // opcode, or the refusal
  };
  // Moduli of 64 to 128 bytes use opcode 0x2005, those of 136 to 512 use 0x2003. Cipher 10 is
  // unsupported: with length 63 the length error wins, with the valid length 64 the cipher error
  // appears, which fixes the order of the two checks.
  const Row rows[] = {{63, 10, ERR_ILLEGAL_INPUT_LENGTH},  // before the cipher is looked at
                      {64, 7, 0x2005},
                      {128, 7, 0x2005},
                      {136, 7, 0x2003},
                      {512, 7, 0x2003},
                      {520, 7, ERR_ILLEGAL_INPUT_LENGTH},
                      {56, 7, ERR_ILLEGAL_INPUT_LENGTH},
                      {64, 10, ERR_BAD_CIPHER_OR_MAC}};
  for (const Row& r : rows) {
    ts::reset();
    ok();
    const uint32_t rc = rsa_full(r.mod, r.cipher, 3, 2049, nullptr, nullptr, b.c, b.s, nullptr);
    if (r.expect > 0xFFFF) {
      EXPECT_EQ(rc, r.expect) << r.mod;
      EXPECT_EQ(ts::recorded_count(), 0u);
      continue;
    }
    ASSERT_EQ(rc, 0u) << r.mod;
    const auto q = last();
    EXPECT_EQ(q.desc.opcode, r.expect);
    EXPECT_EQ(q.desc.param1, r.mod);
    EXPECT_EQ(q.desc.command_type, 3u);
  }
}

TEST_F(SslTest, Tls12SuiteWordStateBlockAndClearFinished) {
  ok();
  ASSERT_EQ(rsa_full(256, 7, 3, 2049, nullptr, nullptr, b.c, b.s, nullptr), 0u);
  auto q = last();
  // The word is built up as 2049 * 4 = 0x2004, the hash 3, 0x38 for the cipher, 0x80, and 0x300
  // because both c and s are requested. Together these give 0x23BF.
  EXPECT_EQ(q.desc.param2, 0x23BF);
  // client seq, client IV, server seq, server IV, key, pre-master, randoms, handshake
  EXPECT_EQ(in_sizes(q), (std::vector<uint32_t>{8, 16, 8, 16, 8, 256, 32, 32, 100}));
  EXPECT_EQ(out_sizes(q), (std::vector<uint32_t>{16, 16}));
  EXPECT_EQ(q.desc.outptr[0], addr(b.c));
  EXPECT_EQ(q.desc.outptr[1], addr(b.s));
  EXPECT_EQ(q.inputs[4], vorlin::test::unhex("0002000000000011"));
  // dlen is the sum of all input sizes, here 476. rlen is the same for the outputs, 16 + 16.
  EXPECT_EQ(q.desc.dlen, 8 + 16 + 8 + 16 + 8 + 256 + 64 + 100);
  EXPECT_EQ(q.desc.rlen, 32);

  // SHA-384: bit 14 of the suite word and its initial value after the pre-master; master secret
  // first among the outputs and bit 14 of the opcode.
  ts::reset();
  ok();
  // Compared with the first call, only the hash changes and b.ms is now passed. So 0x2003 becomes
  // 0x6003, and a 48-byte output moves in front of the two Finished values.
  ASSERT_EQ(rsa_full(256, 7, 4, 2049, nullptr, nullptr, b.c, b.s, b.ms), 0u);
  q = last();
  EXPECT_EQ(q.desc.opcode, 0x6003);
  EXPECT_EQ(q.desc.param2 & 0x4000, 0x4000);
  EXPECT_EQ(in_sizes(q), (std::vector<uint32_t>{8, 16, 8, 16, 8, 256, 64, 32, 32, 100}));
  // SHA-384 keeps eight 8-byte state words although its digest has 48 bytes, so the input is 64
  // bytes. Checking the first word and the last, at offset 56, catches a truncated or reordered
  // table.
  EXPECT_EQ(vorlin::test::hex(q.inputs[6].data(), 8), "cbbb9d5dc1059ed8");
  EXPECT_EQ(vorlin::test::hex(q.inputs[6].data() + 56, 8), "47b5481dbefa4fa4");
  EXPECT_EQ(out_sizes(q), (std::vector<uint32_t>{48, 16, 16}));

  // TLS 1.0 takes no state block at all.
  ts::reset();
  ok();
  // The wrapper still passes the sequence numbers and IVs, but they do not appear among the
  // inputs. The key therefore comes first, ahead of a pre-master as long as the 128-byte modulus.
  ASSERT_EQ(rsa_full(128, 7, 2, 0, nullptr, nullptr, b.c, b.s, nullptr), 0u);
  EXPECT_EQ(in_sizes(last()), (std::vector<uint32_t>{8, 128, 32, 32, 100}));
}

TEST_F(SslTest, FinishedOutputForms) {
  // AES-256 with SHA-1: Finished record 16+20 -> 32+16 = 48, plus a 16-byte IV after TLS 1.0.
  struct Row {
    // outs lists the expected output sizes, and null_outs marks which of them have a null pointer,
    // meaning the bytes are dropped. ins holds only the inputs before the randoms and the
    // handshake, which are the same for every row and are added in the loop.
    uint32_t version;
    bool ec, es, c, s;
    std::vector<uint32_t> outs;
    std::vector<bool> null_outs;
    uint16_t flags;
    std::vector<uint32_t> ins;
  };
  // With one buffer per side, the client's output precedes the server's: for 2048, c gives 24,
  // then es gives the discarded 8 and its 64. With all four, the two encrypted records come before
  // c and s. Flag 0x100 follows c and 0x200 follows s; the row with both on version 1024 also
  // carries 0x400.
  const Row rows[] = {
      // DTLS: the client half of the state block only; 8 discarded bytes before each record.
      {1024, true, true, false, false, {8, 64, 8, 64}, {true, false, true, false}, 0, {8, 8, 16}},
      {1024, true, true, true, true, {8, 64, 8, 64, 24, 24}, {true, false, true, false, false, false}, 0x700,
       {8, 8, 16}},
      {2048, false, true, true, false, {24, 8, 64}, {false, true, false}, 0x100, {8, 8, 16, 8, 8, 16}},
      {1025, true, false, false, true, {64, 16}, {false, false}, 0x200, {8, 16, 8, 16}},
      {0, true, true, false, false, {48, 48}, {false, false}, 0, {}},
  };
  for (const Row& r : rows) {
    ts::reset();
    ok();
    // No pre-master is passed, so the recorded inputs go straight from the state block to the
    // randoms.
    ASSERT_EQ(other_full(7, 2, r.version, 0, 0, nullptr, r.ec ? b.ec : nullptr, r.es ? b.es : nullptr,
                         r.c ? b.c : nullptr, r.s ? b.s : nullptr, nullptr),
              0u)
        << r.version;
    const auto q = last();
    EXPECT_EQ(out_sizes(q), r.outs) << r.version;
    for (size_t i = 0; i < r.null_outs.size(); ++i) EXPECT_EQ(q.desc.outptr[i] == 0, r.null_outs[i]) << i;
    EXPECT_EQ(q.desc.param2 & 0x700, r.flags) << r.version;
    auto ins = r.ins;
    for (uint32_t n : {32u, 32u, 100u}) ins.push_back(n);
    EXPECT_EQ(in_sizes(q), ins) << r.version;
  }
  // A side with neither of its buffers has nowhere to receive its Finished: refused unsent.
  EXPECT_EQ(other_full(7, 2, 2049, 0, 0, nullptr, b.ec, nullptr, b.c, nullptr, nullptr), ERR_ARGUMENTS_BAD);
  // The mirrored case: here the client side has neither ec nor c. The check applies to each side
  // separately, so one buffer in total is not enough.
  EXPECT_EQ(other_full(7, 2, 2049, 0, 0, nullptr, nullptr, nullptr, nullptr, b.s, nullptr), ERR_ARGUMENTS_BAD);
}

TEST_F(SslTest, OtherFullPreMasterFormsAndRole) {
  ok();
  ASSERT_EQ(other_full(7, 2, 0, 1, 48, b.pm, nullptr, nullptr, b.c, b.s, b.ms), 0u);
  auto q = last();
  // Bit 0x1000 marks a pre-master in the request and 0x4000 the master secret output. The later
  // calls show each bit disappearing when its pointer is null.
  EXPECT_EQ(q.desc.opcode, 0x200A | 0x1000 | 0x4000);
  EXPECT_EQ(q.desc.param1, 48);  // no role bits under TLS 1.0
  EXPECT_EQ(in_sizes(q), (std::vector<uint32_t>{48, 32, 32, 100}));
  EXPECT_EQ(q.inputs[0], Bytes(b.pm, b.pm + 48));

  // 47 bytes: two halves of 24; the second starts with byte 23 of the secret.
  ts::reset();
  ok();
  ASSERT_EQ(other_full(7, 2, 1025, 1, 47, b.pm, nullptr, nullptr, b.c, b.s, nullptr), 0u);
  q = last();
  // Role 1 adds 0x4000 to the length and role 0 adds 0x8000. The length is the original 47, not
  // the 48 bytes actually sent.
  EXPECT_EQ(q.desc.param1, 47 | 0x4000);
  // Index 4 follows the four state block inputs that version 1025 sends: sequence and IV for each
  // side.
  const auto& split = q.inputs[4];
  ASSERT_EQ(split.size(), 48u);
  EXPECT_EQ(Bytes(split.begin(), split.begin() + 24), Bytes(b.pm, b.pm + 24));
  // With an odd length the middle byte belongs to both halves. Bytes 0 to 23 and 23 to 46 make 24
  // + 24 = 48 bytes, as the TLS 1.0 and 1.1 key derivation requires.
  EXPECT_EQ(Bytes(split.begin() + 24, split.end()), Bytes(b.pm + 23, b.pm + 47));

  // TLS 1.2: the caller's bytes, size rounded to 8, used length as given; server role bit.
  ts::reset();
  ok();
  ASSERT_EQ(other_full(7, 2, 2049, 0, 47, b.pm, nullptr, nullptr, b.c, b.s, nullptr), 0u);
  q = last();
  EXPECT_EQ(q.desc.param1, 47 | 0x8000);
  // insize is padded to a multiple of 8, while in_used keeps the true length. Mixing the two up
  // would feed a padding byte into the key derivation.
  EXPECT_EQ(q.desc.insize[4], 48u);
  EXPECT_EQ(q.desc.in_used[4], 47u);
  EXPECT_EQ(q.desc.opcode, 0x200A | 0x1000);

  // The split area holds 512 bytes: 512 fits, 513 is refused unsent. No pre-master: the context's.
  ts::reset();
  ok();
  EXPECT_EQ(other_full(7, 2, 0, 0, 512, b.pm, nullptr, nullptr, b.c, b.s, nullptr), 0u);
  EXPECT_EQ(last().desc.insize[0], 512u);
  // 513 is odd, so its halves would be 257 bytes each, 514 in total and two more than the area
  // holds.
  EXPECT_EQ(other_full(7, 2, 0, 0, 513, b.pm, nullptr, nullptr, b.c, b.s, nullptr), ERR_ILLEGAL_INPUT_LENGTH);
  EXPECT_EQ(ts::recorded_count(), 1u);
  ok();
  // The pointer decides, not the length: pm_len is still 48, yet no secret is sent and 0x1000
  // stays clear.
  EXPECT_EQ(other_full(7, 2, 0, 0, 48, nullptr, nullptr, nullptr, b.c, b.s, nullptr), 0u);
  EXPECT_EQ(last().desc.opcode, 0x200A);
  EXPECT_EQ(in_sizes(last()), (std::vector<uint32_t>{32, 32, 100}));
}

TEST_F(SslTest, EcdhFullP521AndEphemeral) {
  // P-521 coordinates take 66 bytes, which are padded to 72 on the wire, hence the larger ex and
  // ey. The different first bytes show which point was sent in which position.
  uint8_t prime[66] = {1}, px[66] = {2}, py[66] = {3}, bx[66] = {4}, by[66] = {5};
  uint8_t ex[72] = {}, ey[72] = {};
  ok();
  ASSERT_EQ(Vqx2ECDHFull(kHandle, 0, kCtx, 7, 4, 2049, 1, VORLIN_SSL_P521, prime, 0x1234, px, py, nullptr, nullptr,
                         b.cr, b.sr, b.cdtls, b.cseq, b.civ, b.sdtls, b.sseq, b.siv, sizeof b.hs, b.hs, nullptr,
                         nullptr, nullptr, nullptr, b.c, b.s, b.ms, nullptr),
            0u);
  auto q = last();
  EXPECT_EQ(q.desc.opcode, 0x2015);
  EXPECT_EQ(q.desc.param1, 4 | 0x4800);
  EXPECT_EQ(q.desc.param2, 0);
  EXPECT_EQ(q.desc.command_type, 3u);
  // embedded command, peer x, y, key, prime, state block, SHA-384 IV, randoms, handshake
  EXPECT_EQ(in_sizes(q), (std::vector<uint32_t>{8, 72, 72, 8, 72, 8, 16, 8, 16, 64, 32, 32, 100}));
  EXPECT_EQ(q.desc.in_used[1], 66u);
  EXPECT_EQ(q.desc.in_used[4], 66u);
  // The private key handle 0x1234 travels as eight big-endian bytes.
  EXPECT_EQ(q.inputs[3], vorlin::test::unhex("0000000000001234"));
  // The first input is itself a request header of four big-endian 16-bit words: opcode, first
  // parameter, suite word and data length. The first word is the opcode of the Other form plus the
  // master secret bit; 0x1000 stays clear.
  const Bytes& cmd = q.inputs[0];
  EXPECT_EQ(get_be16(cmd.data()), 0x200A | 0x4000);
  EXPECT_EQ(get_be16(cmd.data() + 2), 66 | 0x4000);
  EXPECT_EQ(get_be16(cmd.data() + 4), ((2049 * 4) | 4 | 56 | 0x80 | 0x4000 | 0x300) & 0xFFFF);
  // Counts only the inputs from the state block onwards, 276 bytes. The point, key and prime
  // belong to the outer request and are not included.
  EXPECT_EQ(get_be16(cmd.data() + 6), 8 + 16 + 8 + 16 + 64 + 32 + 32 + 100);
  EXPECT_EQ(out_sizes(q), (std::vector<uint32_t>{48, 16, 16}));

  ts::reset();
  ok();
  // Passing a base point and the ex and ey buffers selects the ephemeral form, which adds 0x0800
  // to the opcode. Under TLS 1.0 the state block pointers may be null, since none of it is sent.
  ASSERT_EQ(Vqx2ECDHFull(kHandle, 0, kCtx, 7, 3, 0, 0, VORLIN_SSL_P521, prime, 0x1234, px, py, bx, by, b.cr, b.sr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, ex, ey, nullptr, nullptr,
                         b.c, b.s, nullptr, nullptr),
            0u);
  q = last();
  EXPECT_EQ(q.desc.opcode, 0x2015 | 0x0800);
  // Base point and peer point are each followed by an 8 and a 72, the sizes of the key and the
  // prime. A handshake of length 0 still occupies an entry, so the number of inputs does not
  // depend on it.
  EXPECT_EQ(in_sizes(q), (std::vector<uint32_t>{8, 72, 72, 8, 72, 72, 72, 8, 72, 32, 32, 0}));
  EXPECT_EQ(q.inputs[1][0], 4);  // base point first
  EXPECT_EQ(get_be16(q.inputs[0].data() + 2), 66);  // no role bit under TLS 1.0
  EXPECT_EQ(out_sizes(q), (std::vector<uint32_t>{72, 72, 16, 16}));
}

TEST_F(SslTest, VerifyDigestsAndInitialValues) {
  const uint64_t key = 0x22;
  auto rsa_verify = [&](uint32_t cipher, uint32_t hash, uint32_t hh, uint32_t version) {
    return Vqx2RsaServerVerify(kHandle, 0, kCtx, &key, cipher, hash, hh, version, 128, b.pm, b.cr, b.sr,
                               sizeof b.hs, b.hs, b.digest, nullptr, nullptr);
  };
  struct Row {
    uint32_t hash, hh, version;
    std::vector<uint32_t> ins;
    uint32_t digest;
    uint16_t p2_high;  // param2 & 0xFF00
  };
  // Version 1025 ignores hh and returns 36 bytes, MD5 plus SHA-1. For 2049 the digest length
  // follows hh: 48 for 4, 28 for 6. Hash 3 needs no initial value, and when both hashes are 4 the
  // value is sent once. In param2, hh sits at bit 8 and hashes 4 and 5 set 0x4000, so hash 5 with
  // hh 6 gives 0x2000 + 0x4000 + 0x600.
  const Row rows[] = {
      {3, 4, 1025, {8, 128, 32, 32, 100}, 36, 0x1000},
      {3, 4, 2049, {8, 128, 64, 32, 32, 100}, 48, 0x2400},
      {5, 6, 2049, {8, 128, 32, 64, 32, 32, 100}, 28, 0x6600},
      {4, 4, 2049, {8, 128, 64, 32, 32, 100}, 48, 0x6400},
  };
  for (const Row& r : rows) {
    ts::reset();
    ok();
    ASSERT_EQ(rsa_verify(7, r.hash, r.hh, r.version), 0u);
    const auto q = last();
    EXPECT_EQ(in_sizes(q), r.ins) << r.hash << r.hh;
    EXPECT_EQ(out_sizes(q), (std::vector<uint32_t>{r.digest}));
    EXPECT_EQ(q.desc.param2 & 0xFF00, r.p2_high) << r.hash << r.hh;
    EXPECT_EQ(q.desc.opcode, 0x0005);
  }
  // SHA-224's initial value first, then SHA-512's.
  ts::reset();
  ok();
  ASSERT_EQ(rsa_verify(7, 5, 6, 2049), 0u);
  // Index 2 comes after the key and the pre-master. Both values are checked because hashes 5 and 6
  // need different ones, and the sizes alone would not show a wrong table.
  EXPECT_EQ(vorlin::test::hex(last().inputs[2].data(), 4), "c1059ed8");
  EXPECT_EQ(vorlin::test::hex(last().inputs[3].data(), 8), "6a09e667f3bcc908");
  // An unsupported cipher is sent by the verify operation, refused by the Finished operation.
  ok();
  EXPECT_EQ(rsa_verify(10, 3, 3, 2049), 0u);
  EXPECT_EQ(finished(10, 3, 2049), ERR_BAD_CIPHER_OR_MAC);
  // The verify for hash 5 and the one with cipher 10 were sent; the refused Finished call added
  // nothing.
  EXPECT_EQ(ts::recorded_count(), 2u);

  // Other and ECDH verify: pre-master forms and the embedded command without role bits.
  ts::reset();
  ok();
  ASSERT_EQ(Vqx2OtherVerify(kHandle, 0, kCtx, 7, 3, 3, 0, 47, b.pm, b.cr, b.sr, sizeof b.hs, b.hs, b.digest, b.ms,
                            nullptr),
            0u);
  EXPECT_EQ(last().desc.opcode, 0x000A | 0x1000 | 0x4000);
  EXPECT_EQ(in_sizes(last()), (std::vector<uint32_t>{48, 32, 32, 100}));
  // The master secret precedes the digest, although the call takes b.digest before b.ms.
  EXPECT_EQ(out_sizes(last()), (std::vector<uint32_t>{48, 36}));
  uint8_t prime[32] = {}, px[32] = {}, py[32] = {};
  ts::reset();
  ok();
  ASSERT_EQ(Vqx2ECDHVerify(kHandle, 0, kCtx, 7, 3, 4, 2049, VORLIN_SSL_P256, prime, 5, px, py, nullptr, nullptr,
                           b.cr, b.sr, sizeof b.hs, b.hs, nullptr, nullptr, b.digest, nullptr, nullptr),
            0u);
  // last() returns a temporary, so the request is kept in a variable. A reference taken directly
  // into last().inputs would dangle after the statement.
  const auto lq = last();
  const Bytes& cmd = lq.inputs[0];
  EXPECT_EQ(get_be16(cmd.data()), 0x000A);
  EXPECT_EQ(get_be16(cmd.data() + 2), 32);
  // The first 64 is the initial value for hh 4, the second the two randoms. Hash 3 adds nothing.
  EXPECT_EQ(get_be16(cmd.data() + 6), 64 + 64 + 100);
  EXPECT_EQ(last().desc.param1, 2 | 0x2000);
  EXPECT_EQ(out_sizes(last()), (std::vector<uint32_t>{48}));
}

TEST_F(SslTest, FinishedFinishAndResume) {
  ok();
  ASSERT_EQ(finished(7, 2, 0), 0u);
  auto q = last();
  EXPECT_EQ(q.desc.opcode, 0x000B);
  EXPECT_EQ(q.desc.param1, 0);
  // The randoms are absent: this operation sends only the handshake, preceded by the state block
  // and initial value where the version and hash need them.
  EXPECT_EQ(in_sizes(q), (std::vector<uint32_t>{100}));
  ts::reset();
  ok();
  ASSERT_EQ(finished(7, 5, 2049), 0u);
  q = last();
  EXPECT_EQ(q.desc.param1, 0x8000);
  EXPECT_EQ(in_sizes(q), (std::vector<uint32_t>{8, 16, 8, 16, 64, 100}));

  // Role is fixed at 1, so under TLS 1.2 the expected param1 is 0x4000, where finished() with its
  // 0 gives 0x8000.
  auto resume = [&](const uint8_t* ms, uint32_t version, uint32_t hash) {
    return Vqx2Resume(kHandle, 0, kCtx, 7, hash, version, 1, b.cr, b.sr, ms, b.cdtls, b.cseq, b.civ, b.sdtls, b.sseq,
                      b.siv, sizeof b.hs, b.hs, nullptr, nullptr, b.c, b.s, nullptr);
  };
  ts::reset();
  ok();
  ASSERT_EQ(resume(nullptr, 2049, 3), 0u);
  q = last();
  EXPECT_EQ(q.desc.opcode, 0x000C);
  EXPECT_EQ(q.desc.param1, 0x4000);
  EXPECT_EQ(in_sizes(q), (std::vector<uint32_t>{8, 16, 8, 16, 32, 32, 100}));
  ts::reset();
  ok();
  // Passing a master secret puts 48 bytes in front and sets 0x4000 in the opcode. Version 0 drops
  // the state block, but the 32-byte initial value for hash 6 stays.
  ASSERT_EQ(resume(b.ms, 0, 6), 0u);  // the SHA-2 initial value goes with every version
  q = last();
  EXPECT_EQ(q.desc.opcode, 0x400C);
  EXPECT_EQ(in_sizes(q), (std::vector<uint32_t>{48, 32, 32, 32, 100}));
}

TEST_F(SslTest, EncryptRecordSizesAndOffsets) {
  // One byte longer than the largest accepted record length, 0x4400, so the refused call below
  // still has a buffer that matches its length.
  uint8_t payload[0x4401] = {};
  static uint8_t out[0x4500];
  uint8_t seq[8] = {}, iv[16] = {};
  struct Row {
    uint32_t cipher, hash, version;
    uint16_t extra, len, protected_len;
    std::vector<uint32_t> ins;
    std::vector<uint32_t> outs;
  };
  // Worked sizes: cipher 7 has 100 + 32 bytes of MAC, padded to 144, plus a 16-byte IV, so 160.
  // Cipher 4 adds an 8-byte IV and a 16-byte tag, so 124. Cipher 8 adds only the 20-byte MAC.
  // Cipher 14 pads 50 to 56, adds 2 extra blocks of 8 and an 8-byte IV, so 80.
  const Row rows[] = {
      {7, 3, 2049, 0, 100, 160, {8, 16, 100}, {160}},
      {4, 3, 2049, 0, 100, 124, {8, 8, 100}, {124}},
      {8, 2, 0, 0, 100, 120, {100}, {120}},
      {14, 2, 1025, 2, 30, 80, {8, 8, 30}, {80}},
      {5, 2, 2048, 0, 30, 80, {8, 16, 30}, {8, 80}},
  };
  for (const Row& r : rows) {
    ts::reset();
    ok();
    uint16_t plen = 0;
    ASSERT_EQ(Vqx2EncryptRecord(kHandle, 0, kCtx, r.cipher, r.hash, r.version, 0, VORLIN_SSL_APP_DATA, r.extra, seq,
                                iv, r.len, payload, &plen, out, nullptr),
              0u);
    // The scripted reply holds no output, so this length is calculated on the host. For DTLS it
    // leaves out the 8 discarded bytes, which appear only in outs.
    EXPECT_EQ(plen, r.protected_len) << r.cipher;
    const auto q = last();
    EXPECT_EQ(in_sizes(q), r.ins) << r.cipher;
    EXPECT_EQ(out_sizes(q), r.outs) << r.cipher;
    EXPECT_EQ(q.desc.opcode, 0x300D);
    EXPECT_EQ(q.desc.param2 & 0x80, 0);
  }
  ts::reset();
  ok();
  uint16_t plen = 0;
  ASSERT_EQ(Vqx2EncryptRecord(kHandle, 0, kCtx, 7, 3, 2049, 0, 3, 0, seq, iv, 100, payload, &plen, out, nullptr), 0u);
  // The same word as in the TLS 1.2 handshake test, 0x23BF, without 0x300 and without 0x80.
  // Records set 0x80 only for decryption.
  EXPECT_EQ(last().desc.param2, 0x203F);
  // Length limit before the cipher check.
  ok();
  EXPECT_EQ(Vqx2EncryptRecord(kHandle, 0, kCtx, 7, 3, 2049, 0, 3, 0, seq, iv, 0x4400, payload, &plen, out, nullptr),
            0u);
  // Cipher 10 and the length are both unacceptable here. Getting the length error proves which
  // check runs first; the next call repeats the cipher with a valid length.
  EXPECT_EQ(Vqx2EncryptRecord(kHandle, 0, kCtx, 10, 3, 2049, 0, 3, 0, seq, iv, 0x4401, payload, &plen, out, nullptr),
            ERR_ILLEGAL_INPUT_LENGTH);
  EXPECT_EQ(Vqx2EncryptRecord(kHandle, 0, kCtx, 10, 3, 2049, 0, 3, 0, seq, iv, 100, payload, &plen, out, nullptr),
            ERR_BAD_CIPHER_OR_MAC);
  EXPECT_EQ(ts::recorded_count(), 2u);

  // Context offsets: direction and role pick the half; the version the layout.
  struct Off {
    bool encrypt;
    uint32_t role, version, cipher;
    uint64_t offset;
  };
  // One side's write state is the other's read state, so encrypting as role 0 and decrypting as
  // role 1 both give 456, and the opposite pair gives 256. Under version 0 the cipher matters too:
  // 304 for cipher 7, 496 for cipher 8.
  const Off offs[] = {{true, 0, 2049, 7, 456}, {true, 1, 2049, 7, 256}, {false, 1, 2049, 7, 456},
                      {false, 0, 2049, 7, 256}, {true, 0, 0, 7, 304},   {true, 0, 0, 8, 496},
                      {true, 0, 1025, 14, 272}, {false, 0, 0, 14, 176}};
  uint8_t rec[64] = {};
  for (const Off& o : offs) {
    ts::reset();
    ok();
    if (o.encrypt) {
      ASSERT_EQ(Vqx2EncryptRecord(kHandle, 0, kCtx, o.cipher, 2, o.version, o.role, 3, 0, seq, iv, 10, payload, &plen,
                                  out, nullptr),
                0u);
    } else {
      ts::ScriptedReply rep;
      rep.outputs.push_back(Bytes(64, 63));  // pad 63 of a 64-byte record is refused, still sent
      ts::queue_reply(rep);
      Vqx2DecryptRecord(kHandle, 0, kCtx, o.cipher, 2, o.version, o.role, 3, seq, iv, sizeof rec, rec, &plen, out,
                        nullptr);
    }
    EXPECT_EQ(last().desc.ctx_ptr, kCtx + o.offset) << o.encrypt << o.role << o.version << o.cipher;
  }
}

TEST_F(SslTest, DecryptRecordPaddingCheck) {
  uint8_t seq[8] = {}, iv[16] = {};
  uint8_t rec[64];
  for (int i = 0; i < 64; ++i) rec[i] = static_cast<uint8_t>(i);
  uint8_t out[64];
  // plain is scripted as the decrypted record. The DTLS versions get a 24-byte output in front of
  // it, matching the null output those requests carry. plen starts at 0xAAAA, so a call that fails
  // without writing the length is noticed.
  auto decrypt = [&](uint32_t cipher, uint32_t version, Bytes plain, uint16_t& plen, uint16_t len = 64) {
    ts::reset();
    ts::ScriptedReply rep;
    if (version == 1024 || version == 2048 || version == 3072) rep.outputs.push_back(Bytes(8 + 16, 0xEE));
    rep.outputs.push_back(std::move(plain));
    ts::queue_reply(rep);
    plen = 0xAAAA;
    return Vqx2DecryptRecord(kHandle, 0, kCtx, cipher, 2, version, 0, 3, seq, iv, len, rec, &plen, out, nullptr);
  };
  Bytes good(64, 0x41);
  // A valid CBC tail: three padding bytes of value 3 and the length byte 3. With the 20-byte MAC
  // this leaves 64 - 20 - 3 - 1 = 40 bytes of data.
  for (int i = 60; i < 64; ++i) good[i] = 3;
  Bytes bad = good;
  // Changes a padding byte but not the length byte at index 63. The calculated length is still 40,
  // so only the comparison of the padding can reject the record.
  bad[61] = 4;
  uint16_t plen = 0;
  EXPECT_EQ(decrypt(7, 2049, good, plen), 0u);
  EXPECT_EQ(plen, 64 - 20 - 3 - 1);
  // Inputs: sequence, IV, the last two blocks, the record.
  EXPECT_EQ(in_sizes(last()), (std::vector<uint32_t>{8, 16, 32, 64}));
  // The last two 16-byte blocks are sent ahead of the whole record, so the same bytes appear twice
  // in the request.
  EXPECT_EQ(last().inputs[2], Bytes(rec + 32, rec + 64));
  EXPECT_EQ(last().desc.param2 & 0x80, 0x80);
  EXPECT_EQ(decrypt(7, 2049, bad, plen), ERR_BAD_RECORD);
  // The length is written even though the record is refused, so a caller has to look at the return
  // code first.
  EXPECT_EQ(plen, 64 - 20 - 3 - 1);
  EXPECT_EQ(decrypt(7, 1, bad, plen), 0u);  // SSL 3.0 does not compare its padding
  // A pad that with the MAC does not fit the record: length 0, nothing read before the output.
  Bytes huge(64, 0x41);
  // 60 padding bytes, the length byte and a 20-byte MAC need 81 bytes, more than the 64 available.
  // Without this check the subtraction would fall below zero.
  huge[63] = 60;
  EXPECT_EQ(decrypt(7, 2049, huge, plen), ERR_BAD_RECORD);
  EXPECT_EQ(plen, 0);
  // Shorter than two blocks: refused before anything is sent.
  EXPECT_EQ(decrypt(7, 2049, good, plen, 31), ERR_BAD_RECORD);
  EXPECT_EQ(plen, 0);
  EXPECT_EQ(ts::recorded_count(), 0u);
  // DTLS: IV + 8 discarded bytes before the plaintext, as a null output; none with GCM.
  EXPECT_EQ(decrypt(5, 2048, good, plen), 0u);
  EXPECT_EQ(out_sizes(last()), (std::vector<uint32_t>{24, 64}));
  EXPECT_EQ(last().desc.outptr[0], 0u);
  EXPECT_EQ(decrypt(4, 2048, good, plen), 0u);
  EXPECT_EQ(out_sizes(last()), (std::vector<uint32_t>{64}));
  // GCM has no padding to remove, only the 16-byte tag. The inputs accordingly lack the last two
  // blocks.
  EXPECT_EQ(plen, 64 - 16);
  EXPECT_EQ(in_sizes(last()), (std::vector<uint32_t>{8, 8, 64}));
}

TEST(SslHelpers, DerivedSizes) {
  using namespace vorlin::ssl;
  // The helper leaves out the explicit IV: 100 + 32 is padded to 144, and the 160 from the
  // encryption table includes 16 bytes more.
  EXPECT_EQ(get_record_size(7, 100, 32, 0), 160 - 16);
  // Each helper signals an unsupported value in its own way: 0xFFFF here, 0 for the Finished size
  // and prime length, -1 for the IV length and 0xFFFFFFFF for the context offset. A caller has to
  // test for the right one.
  EXPECT_EQ(get_record_size(10, 1, 1, 0), 0xFFFF);
  EXPECT_EQ(get_record_size(14, 30, 20, 2), 72);
  // SSL 3.0 sends MD5 and SHA-1 values, 36 bytes, after a 4-byte handshake header. TLS uses 12 + 4
  // = 16 instead, the size of c and s elsewhere.
  EXPECT_EQ(get_finished_size(1), 40u);
  EXPECT_EQ(get_finished_size(5), 0u);
  EXPECT_EQ(get_prime_length(4), 66u);
  EXPECT_EQ(get_prime_length(9), 0u);
  EXPECT_EQ(get_ssl_explicit_iv_length(10), -1);
  EXPECT_EQ(get_sha2_iv(6).size(), 32u);
  EXPECT_TRUE(get_sha2_iv(3).empty());
  EXPECT_EQ(get_context_offset(1, 0, 0, 10), 0xFFFFFFFFu);
}

}  // namespace
