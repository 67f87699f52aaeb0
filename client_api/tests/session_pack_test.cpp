// Packing forms of application and session requests: golden bytes, nonce placement, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "session_test_util.h"
#include "vorlin/vorlin_session.h"

using namespace vorlin::test;

namespace {

TEST(AppInitPack, Initialize5GoldenBytes) {
  const Packed p = pack_with([](packet_info* pi) {
    return Vqx2Initialize5(0, 0xFFFFFFFFu, 0, "PARTITION_1", 0, pi);
  });
  ASSERT_EQ(p.rc, 0u);
  // Fields of more than one byte are little-endian: 5400 is an in_len of 84, 1400 an out_len of 20
  // and 9200 opcode 146. The groups add up to the 56-byte header.
  EXPECT_EQ(hex(p.header),
            "00000000" "00000000" "00000000" "00000000"
            "5400" "1400" "9200" "0000"
            "0000000000000000" "ffffffffffffffff" "0000000000000000"
            "56" "00" "00" "00" "00" "00" "0000");
  // A 40-byte request block comes first, with 2000 and 1400 as the 32 input and 20 output bytes.
  // Then come two six-byte descriptors, and last the 32 input bytes, ending in the name as ASCII
  // padded with zeros to 16: 40 + 12 + 32 = 84.
  EXPECT_EQ(hex(p.body),
            "00" "01" "01" "00" "2000" "1400" "2000" "1400" "0000" "0000" "00000000" "78000000"
            "0000000000000000" "0000000000000000"
            "000000002000" "010000001400"
            "00000000000000000000000000000000"
            "504152544954494f4e5f310000000000");
}

TEST(AppInitPack, ArgumentChecks) {
  // Varies three arguments over an otherwise valid request, so each refusal has one cause. Copying
  // four bytes of "APP" includes the terminating zero.
  auto run = [](uint32_t device, uint32_t dma, uint16_t nonce_len) {
    app_init_args a{};
    a.device = device;
    a.dma_mode = dma;
    std::memcpy(a.name, "APP", 4);
    a.nonce_len = nonce_len;
    app_init_result r{};
    return pack_with([&](packet_info* pi) { return Vqx2AppInitWithExtNonce(&a, &r, pi); }).rc;
  };
  EXPECT_EQ(run(4, 0, 4), 0x40000235u);
  EXPECT_EQ(run(0, 2, 4), 0x4000021Cu);
  // A nonce may be left out with length 0, but 3 is too short and 129 too long. 128 is the longest
  // that passes, checked below together with the highest device.
  EXPECT_EQ(run(0, 0, 3), 0x4000021Cu);
  EXPECT_EQ(run(0, 0, 129), 0x4000021Cu);
  EXPECT_EQ(run(0, 0, 0), 0u);
  EXPECT_EQ(run(3, 1, 128), 0u);
  app_init_result r{};
  EXPECT_EQ(Vqx2AppInitWithExtNonce(nullptr, &r, nullptr), 0x4000021Cu);
  EXPECT_EQ(Vqx2Initialize5(0, 0, 0, nullptr, 0, nullptr), 0x4000021Cu);
}

TEST(AppInitPack, LongNameIsCut) {
  const Packed p = pack_with([](packet_info* pi) {
    return Vqx2Initialize5(0, 0xFFFFFFFFu, 0, "ABCDEFGHIJKLMNOPQRST", 0, pi);
  });
  ASSERT_EQ(p.rc, 0u);
  // substr(32) skips the 16 bytes before the name. Of the 20 letters, A to O are kept, 15 in all,
  // and the sixteenth byte is the terminating zero.
  EXPECT_EQ(hex(p.input(0)).substr(32), "4142434445464748494a4b4c4d4e4f00");
}

TEST(AppInitPack, DirectFormsEndAtThePackingPath) {
  // Compared with its earlier value rather than a constant, because this global is shared by the
  // whole process.
  const uint32_t before = vorlin_global_application_id(0);
  EXPECT_EQ(Vqx2Initialize(0, 0), 0x4000004Bu);
  EXPECT_EQ(vorlin_global_application_id(0), before);
  uint32_t id = 7;
  EXPECT_EQ(Vqx2Initialize2(0, 0, &id), 0x4000004Bu);
  // These forms have no packet to fill, so they fail without touching the global or the caller's
  // id.
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(Vqx2Initialize2(0, 0, nullptr), 0x4000021Cu);
}

TEST(SessionPack, OpenSessionOutputs) {
  uint8_t random[32];
  Packed p = pack_with([&](packet_info* pi) {
    return Vqx2OpenSession5(1, 0x8000C000u | 0x1234, 2, nullptr, 1, random, 0xA1B2C3D4u, pi);
  });
  ASSERT_EQ(p.rc, 0u);
  // Asking for the random bytes adds a second output: 20 + 32 = 52, the rlen checked next. The
  // call further down without them keeps only the 20-byte reply.
  EXPECT_EQ(p.out_sizes(), (std::vector<uint32_t>{20, 32}));
  EXPECT_EQ(p.req.buffer.rlen, 52);
  // The application id is cut down to its slot bits: 0x8000C000 | 0x1234 = 0x8000D234 loses its
  // device bits and its low 14 bits, leaving 0xC000.
  EXPECT_EQ(p.req.header.sess_handle, 0x0000C000u);
  EXPECT_EQ(hex(p.input(0)),
            "000000000000000000000000" "a1b2c3d4" "00000002" "0001" "0000" "00000000" "0000c000"
            "01000000");
  p = pack_with([&](packet_info* pi) { return Vqx2OpenSession5(1, 0x4000, 2, nullptr, 0, nullptr, 0, pi); });
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(p.out_sizes(), (std::vector<uint32_t>{20}));
  EXPECT_EQ(p.req.buffer.rlen, 20);
}

TEST(SessionPack, AuthorizeFreeContextAndVersion) {
  Packed p = pack_with([](packet_info* pi) { return Vqx2AuthorizeSessionCommon(0xC0004001u, 0x80004002u, pi); });
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(p.req.header.opcode, 221);
  // Only the first handle is masked. The second goes into the command as given, with its device
  // bits still in 80004002.
  EXPECT_EQ(hex(p.input(0)), "0000000000000000" "00000000" "00004001" "00000000" "80004002");

  p = pack_with([](packet_info* pi) { return Vqx2FreeContextCli(0xC0004001u, 0x1122334455667788ull, pi); });
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(p.req.header.opcode, 2);
  EXPECT_EQ(p.req.buffer.command_type, 2);
  // Command type 2 is framed as 'Y' here, unlike in the daemon build, where the same type gives
  // 86.
  EXPECT_EQ(p.req.header.msg_type, 'Y');
  EXPECT_EQ(p.req.buffer.ctx_ptr, 0x1122334455667788ull);

  std::vector<uint8_t> version(164, 0x42);
  p = pack_with([&](packet_info* pi) { return OrvelantSendVersion(version.data(), pi); });
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(p.req.header.opcode, 170);
  EXPECT_EQ(p.req.header.req_type, 1);
  // The version message is sent with request type 1 and has no output buffer to receive a reply.
  EXPECT_EQ(p.req.buffer.outcnt, 0);
  EXPECT_EQ(p.input(0), version);
}

TEST(SessionPack, ClusterStatusOnThePackingPath) {
  uint8_t out[256] = {};
  EXPECT_EQ(Vqx2GetReqClusterStatus(0, out, 77), 0u);
  // The buffer starts as zeros, so the 0xFF bytes show that the call fills all 256 entries
  // although no request is sent.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 256), std::vector<uint8_t>(256, 0xFF));
  EXPECT_EQ(Vqx2GetAllResults(0, out, 13, nullptr), 0x40000180u);
  EXPECT_EQ(Vqx2GetDriverState(1), 0xFFFFFFFFu);
  // An out-of-range device reads the same as device 1, whose state is also not initialised.
  EXPECT_EQ(Vqx2GetDriverState(9), 0xFFFFFFFFu);
}

// The application is registered so that finalising is allowed; its nonce placement is read from
// the packing form of the finaliser.
class FinalizePack : public ::testing::Test {
 protected:
  void SetUp() override {
    install_fake_daemon();
    Vqx2SDKCleanup();
    ASSERT_EQ(Vqx2SDKInit(0, -1), 0u);
  }
  void TearDown() override { Vqx2SDKCleanup(); }

  // Packs a finalise with a nonce of the given length. At most 8 bytes are copied because the
  // caller's array holds no more, yet nonce_len is passed on unchanged, so a length of 129 reaches
  // the library's own check without reading past the array.
  static Packed finalize(uint32_t app_id, uint16_t nonce_len, const uint8_t* nonce) {
    return pack_with([&](packet_info* pi) {
      ext_nonce_args a{};
      a.handle = app_id;
      a.nonce_len = nonce_len;
      if (nonce_len) std::memcpy(a.nonce, nonce, std::min<size_t>(nonce_len, 8));
      a.info = pi;
      return Vqx2AppFinalizeWithExtNonce(&a, nullptr);
    });
  }
};

TEST_F(FinalizePack, NonceInlineOrExtendedRecord) {
  const uint32_t app = 0x00018000u;  // slot 6 of device 0
  // An empty login-nonce entry travels as a 12-byte record of length 0.
  Packed p = finalize(app, 0, nullptr);
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(p.req.header.opcode, 147);
  EXPECT_EQ(p.in_sizes(), (std::vector<uint32_t>{24, 12}));
  // The 24-byte command plus the 12-byte empty record.
  EXPECT_EQ(p.req.buffer.dlen, 36);
  EXPECT_EQ(hex(p.input(1)), "00000001" "00000001" "00000000");
  EXPECT_EQ(hex(p.input(0)), "00000000000000000000000000000000" "00018000" "00000000");

  // Opening an encrypted session on the slot makes its entry four zero bytes, which then go
  // inline into the command.
  uint8_t reply[20];
  // The call fails for want of a packet, but it has already set the slot's login nonce by then.
  // Only that side effect matters here.
  EXPECT_EQ(Vqx2OpenEncryptSession2(app, 0, reply, 0, nullptr, nullptr), 0x4000004Bu);
  EXPECT_EQ(vorlin_login_nonce_len(0, 6), 4u);
  p = finalize(app, 0, nullptr);
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(p.in_sizes(), (std::vector<uint32_t>{24}));
  EXPECT_EQ(p.req.buffer.dlen, 24);

  // A caller's nonce of 4 bytes goes inline as given, any other length as a record.
  const uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  p = finalize(app, 4, nonce);
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(hex(p.input(0)).substr(40), "01020304");
  p = finalize(app, 8, nonce);
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(hex(p.input(1)), "00000001" "00000001" "00000008" "0102030405060708");
  // 24 command bytes plus a record of 12 + 8.
  EXPECT_EQ(p.req.buffer.dlen, 44);

  // 0x3FFF lies wholly below the slot bits, which start at 0x4000, so it names no application.
  EXPECT_EQ(finalize(0x00003FFFu, 0, nullptr).rc, 0x4000021Bu);
  EXPECT_EQ(finalize(app, 129, nonce).rc, 0x4000021Cu);
}

TEST(ClosePartitionPack, NothingDeletedOnThePackingPath) {
  install_fake_daemon();
  Vqx2SDKCleanup();
  ASSERT_EQ(Vqx2SDKInit(0, -1), 0u);
  // The packing path returns an error before any partition is closed, so the thread table must
  // stay.
  EXPECT_EQ(Vqx2ClosePartitionSessions(0x01004001u, "PARTITION_0", 11), 0x4000004Bu);
  EXPECT_EQ(Vqx2SDKInit(0, -1), 0x4000021Au);  // the table is still there
  // "PARTITION_0" has 11 characters; a stated length of 10 is refused as an argument error.
  EXPECT_EQ(Vqx2ClosePartitionSessions(1, "PARTITION_0", 10), 0x4000021Cu);
  Vqx2SDKCleanup();
}

}  // namespace
