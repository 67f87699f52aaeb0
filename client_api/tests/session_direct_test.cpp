// Direct forms of the application and session requests against the recording test transport.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "session_test_util.h"
#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_session.h"

using namespace vorlin::test;
namespace ts = vorlin::testsend;

namespace {

// The transport is reset on both sides of each test, so scripted replies and recorded requests do
// not carry over. The library's own thread table is not reset here; tests that depend on it call
// Vqx2SDKCleanup and Vqx2SDKInit themselves.
class Direct : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::reset();
    install_fake_daemon();
  }
  void TearDown() override { ts::reset(); }

  // Queues one reply for the next request. The first vector fills the request's first output
  // buffer and the entries of more fill the following ones. result and status are separate: a test
  // can leave result at 0 and still make the call fail through status.
  static void reply(std::vector<uint8_t> first, std::vector<std::vector<uint8_t>> more = {},
                    uint32_t result = 0, uint32_t status = 0) {
    ts::ScriptedReply r;
    r.result = result;
    r.status = status;
    r.outputs.push_back(std::move(first));
    for (auto& m : more) r.outputs.push_back(std::move(m));
    ts::queue_reply(std::move(r));
  }
  // Returns a copy of the newest recorded request. With nothing recorded it reports a failure and
  // returns an empty request, because back() on an empty vector is undefined.
  static ts::RecordedRequest last() {
    auto all = ts::recorded();
    EXPECT_FALSE(all.empty());
    return all.empty() ? ts::RecordedRequest{} : all.back();
  }
  // Reads a word in host byte order, whatever its alignment. Tests use it where the library has
  // converted a word, and hex() where the bytes must still be in wire order.
  static uint32_t host32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
};

TEST_F(Direct, OpenSessionV2RewritesHandleWithDeviceBits) {
  open_session_v2_request req{0x80004000u, 1};  // device 2, slot 1
  uint8_t out[24] = {};
  reply(reply_bytes(0, {0x00, 0x00, 0x40, 0x01, 0, 0, 0, 0}));
  EXPECT_EQ(Vqx2OpenSessionV2(0, nullptr, &req, out), 0u);
  // The reply carries the handle big-endian after a 16-byte head. The library converts it to host
  // order and puts back the device bits taken from app_id: 0x00004001 | 0x80000000 = 0x80004001.
  EXPECT_EQ(host32(out + 16), 0x80004001u);
  EXPECT_EQ(req.app_id, 0x00004000u);  // written back without the device bits
  const auto r = last();
  EXPECT_EQ(r.desc.opcode, 261);
  EXPECT_EQ(r.desc.sess_handle, 0x4000u);
  // 36 command bytes plus the 16-byte nonce record, which is three words of head and four nonce
  // bytes.
  EXPECT_EQ(r.desc.dlen, 52);
  EXPECT_EQ(r.desc.rlen, 24);
  ASSERT_EQ(r.inputs.size(), 2u);
  EXPECT_EQ(r.inputs[0][32], 1);  // make-master
  // The slot's empty login-nonce entry became a four-byte zero nonce in the record.
  EXPECT_EQ(hex(r.inputs[1]), "00000001" "00000001" "00000004" "00000000");
  EXPECT_EQ(vorlin_login_nonce_len(2, 1), 4u);

  // A failed blocking open leaves the reply as the HSM sent it.
  req.app_id = 0x80004000u;
  reply(reply_bytes(0x8B, {0x00, 0x00, 0x40, 0x01, 0, 0, 0, 0}));
  // app_id was set again just before this because the first call had stripped its device bits in
  // place; without that, this call would name device 0.
  EXPECT_EQ(Vqx2OpenSessionV2(0, nullptr, &req, out), 0x8Bu);
  EXPECT_EQ(hex(out + 16, 4), "00004001");

  // A non-blocking open rewrites the word and hands back the request number.
  req.app_id = 0x40004000u;
  ts::ScriptedReply nb;
  nb.req_id = 9;
  nb.outputs.push_back(reply_bytes(0, {0x00, 0x00, 0x40, 0x07, 0, 0, 0, 0}));
  ts::queue_reply(nb);
  uint32_t req_id = 0;
  EXPECT_EQ(Vqx2OpenSessionV2(1, &req_id, &req, out), 0u);
  EXPECT_EQ(req_id, 9u);
  // Device 1 this time: 0x00004007 | 0x40000000. The word is converted although the call does not
  // wait for completion.
  EXPECT_EQ(host32(out + 16), 0x40004007u);
  EXPECT_EQ(last().req_type, 1u);

  // A non-blocking call needs somewhere to put the request number, so a null req_id is refused. A
  // null request and a zero app_id each have their own code.
  EXPECT_EQ(Vqx2OpenSessionV2(1, nullptr, &req, out), 0x40000206u);
  EXPECT_EQ(Vqx2OpenSessionV2(0, nullptr, nullptr, out), 0x4000021Cu);
  open_session_v2_request zero{0, 0};
  EXPECT_EQ(Vqx2OpenSessionV2(0, nullptr, &zero, out), 0x4000021Bu);
}

TEST_F(Direct, InitFinaliseStateMachine) {
  // Tests in one process share the library's state, so the test first forces the state with no
  // table, which reads as 0xFFFFFFFF.
  Vqx2SDKCleanup();
  EXPECT_EQ(Vqx2GetDriverState(0), 0xFFFFFFFFu);
  ASSERT_EQ(Vqx2SDKInit(0, -1), 0u);
  EXPECT_EQ(Vqx2GetDriverState(0), 0u);
  EXPECT_EQ(vorlin_process_id(), getpid());
  EXPECT_EQ(Vqx2SDKInit(0, -1), 0x4000021Au);  // this process already holds the table
  EXPECT_EQ(Vqx2SDKInit(0, 0), 0u);            // already initialised here
  // The device number occupies the top two bits of an application id, so 0 to 3 are valid and 4 is
  // the first one refused.
  EXPECT_EQ(Vqx2SDKInit(4, 0), 0x40000235u);

  // Application initialisation: the id gains the device bits, the nonce comes from ulFlags.
  reply(reply_bytes(0, be32v(0x00014000), 0xCAFEBABE));
  EXPECT_EQ(Vqx2Initialize(1, 1), 0u);
  // The HSM's id 0x00014000 gains device 1 in its top two bits: 0x00014000 | 1 << 30 = 0x40014000.
  EXPECT_EQ(vorlin_global_application_id(1), 0x40014000u);
  EXPECT_EQ(vorlin_global_dma_mode(), 1u);
  EXPECT_EQ(last().desc.opcode, 146);
  reply(reply_bytes(0, be32v(0x00014000), 0xCAFEBABE));
  uint32_t id = 0;
  uint8_t nonce[4] = {};
  EXPECT_EQ(Vqx2Initialize6(2, 0, "APP", &id, nonce), 0u);
  EXPECT_EQ(id, 0x80014000u);
  // The reply word 0xCAFEBABE reaches the caller's nonce bytes in big-endian order.
  EXPECT_EQ(hex(nonce, 4), "cafebabe");
  reply(reply_bytes(0xD9));  // the HSM refuses: nothing is stored
  id = 5;
  EXPECT_EQ(Vqx2Initialize2(0, 0, &id), 0xD9u);
  EXPECT_EQ(id, 5u);

  // A finalise the HSM refuses keeps the library's state.
  reply(reply_bytes(0x8A));
  // 0x8A can only come from the scripted reply, so the request did go out. The driver state is
  // still 0 afterwards, so the finalise can be tried again.
  EXPECT_EQ(Vqx2Shutdown2(0x40014000u), 0x8Au);
  EXPECT_EQ(Vqx2GetDriverState(0), 0u);

  // Finalise with release: the nonce goes in host byte order, then the state is released.
  reply(reply_bytes(0));
  EXPECT_EQ(Vqx2Shutdown3(0x40014000u, 0x01020304u, 1), 0u);
  const auto r = last();
  EXPECT_EQ(r.desc.opcode, 147);
  EXPECT_EQ(r.desc.sess_handle, 0x00014000u);
  // substr(32) skips 16 bytes, at two hex digits each. The application id follows big-endian
  // without its device bits, while the nonce 0x01020304 shows as 04030201 on a little-endian host.
  EXPECT_EQ(hex(r.inputs[0]).substr(32), "00014000" "04030201");
  EXPECT_EQ(Vqx2GetDriverState(0), 0xFFFFFFFFu);
  // Releasing goes further than Vqx2SDKCleanup: it also sets the process id back to -1 and the DMA
  // mode to 0.
  EXPECT_EQ(vorlin_process_id(), -1);
  EXPECT_EQ(vorlin_global_dma_mode(), 0u);
  EXPECT_EQ(Vqx2Shutdown2(0x40014000u), 0x4000021Bu);  // no table any more
}

// A clean-up keeps process_id; an initialisation afterwards that names a live state must still
// build the thread table again, not report success over none (later requests would all fail as
// not initialised).
TEST_F(Direct, InitialisationAfterACleanUpBuildsTheTableAgain) {
  Vqx2SDKCleanup();
  ASSERT_EQ(Vqx2SDKInit(0, -1), 0u);
  Vqx2SDKCleanup();
  EXPECT_EQ(vorlin_process_id(), getpid());
  EXPECT_EQ(Vqx2GetDriverState(0), 0xFFFFFFFFu);
  ASSERT_EQ(Vqx2SDKInit(0, 0), 0u);
  EXPECT_EQ(Vqx2GetDriverState(0), 0u);
  EXPECT_EQ(Vqx2SDKInit(0, -1), 0x4000021Au);  // the table is there again
  reply(reply_bytes(0x8A));
  // The scripted 0x8A proves that the table was rebuilt. Without a table the library answers
  // 0x4000021B itself and the request never reaches the transport.
  EXPECT_EQ(Vqx2Shutdown2(0x40014000u), 0x8Au);  // the request reached the transport
  Vqx2SDKCleanup();
}

TEST_F(Direct, ForkedChildSkipsParentsFinaliseAndMayInitialise) {
  Vqx2SDKCleanup();
  ASSERT_EQ(Vqx2SDKInit(0, -1), 0u);
  const pid_t parent = getpid();
  // The child compares against this count to show that its finalise sent nothing.
  const size_t before = ts::recorded_count();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // gtest failures recorded in the child would not reach the parent, so each check sets its own
  // bit in the exit status: 10, for example, means that a request was recorded (2) and that
  // initialising failed (8). _exit leaves without running the exit handlers and stdio flushes
  // inherited from the parent.
  if (pid == 0) {
    int bad = 0;
    // The child inherits a copy of a table that belongs to the parent. Its finalise reports
    // success without sending, so the parent's application stays open on the HSM.
    if (Vqx2Shutdown2(0x4000) != 0) bad |= 1;
    if (ts::recorded_count() != before) bad |= 2;
    if (vorlin_process_id() != parent) bad |= 4;
    if (Vqx2SDKInit(0, 0) != 0) bad |= 8;  // a different process initialises again
    if (vorlin_process_id() != getpid()) bad |= 16;
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child stored its own pid in its own copy of memory, so the parent's value must be
  // unchanged.
  EXPECT_EQ(vorlin_process_id(), parent);
  Vqx2SDKCleanup();
}

TEST_F(Direct, CloseSessionNonceIsBigEndian) {
  reply(reply_bytes(0));
  EXPECT_EQ(Vqx2CloseSession2(0xC0008001u, 0x01020304u, nullptr), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, 38);
  EXPECT_EQ(r.desc.sess_handle, 0x8001u);
  // Eight zero bytes, the nonce, the handle without its device bits and a zero word. The nonce
  // keeps its written order here, whereas Vqx2Shutdown3 sends its nonce in host order.
  EXPECT_EQ(hex(r.inputs[0]), "0000000000000000" "01020304" "00008001" "00000000");

  // Without a nonce, slot 2's empty entry of device 0 travels as a record of length 0.
  reply(reply_bytes(0x90));
  EXPECT_EQ(Vqx2CloseSession(0x00008001u), 0x90u);
  r = last();
  ASSERT_EQ(r.inputs.size(), 2u);
  EXPECT_EQ(hex(r.inputs[1]), "000000010000000100000000");
  // The 20-byte command plus the 12-byte record, which is present even though its nonce length is
  // 0.
  EXPECT_EQ(r.desc.dlen, 32);

  ext_nonce_args a{};
  a.handle = 0xC0008001u;
  a.non_blocking = 1;
  reply(reply_bytes(0));
  EXPECT_EQ(Vqx2CloseSessionWithExtNonce(&a, nullptr), 0u);
  EXPECT_EQ(a.handle, 0x8001u);  // masked in place
  // non_blocking is carried in the descriptor only; the transport itself is still called with
  // request type 0.
  EXPECT_EQ(last().desc.req_type, 1u);
  EXPECT_EQ(last().req_type, 0u);
}

TEST_F(Direct, ClosePartitionSessionsTearsDownOwnPartition) {
  // The partition number sits above bit 24 of the handle: 0x01004001 >> 24 = 1, so PARTITION_1 is
  // that session's own partition, while 0x00004001 belongs to PARTITION_0. The table is dropped
  // only when the name matches the handle's own partition.
  struct Case {
    const char* name;
    uint32_t handle;
    const char* partition;
    bool deleted;
  } cases[] = {
      {"partition_0", 0x00004001u, "PARTITION_0", true},
      {"partition_1", 0x00004001u, "PARTITION_1", false},
      {"partition_field", 0x01004001u, "PARTITION_1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round may have left a table or not, depending on its case, so each round builds
    // a new one.
    Vqx2SDKCleanup();
    ASSERT_EQ(Vqx2SDKInit(0, -1), 0u);
    reply(reply_bytes(0));
    EXPECT_EQ(Vqx2ClosePartitionSessions(c.handle, c.partition, 11), 0u);
    EXPECT_EQ(last().desc.opcode, 43);
    // With the table gone, initialising again succeeds; with it, the process already holds one.
    EXPECT_EQ(Vqx2SDKInit(0, -1), c.deleted ? 0u : 0x4000021Au);
  }
  // The last round dropped the table, but its closing Vqx2SDKInit built a new one, so this part
  // starts with a table in place.
  reply(reply_bytes(0));
  EXPECT_EQ(Vqx2ClosePartitionSessions2(0x01004001u, "PARTITION_1", 11, 0), 0u);
  EXPECT_EQ(Vqx2SDKInit(0, -1), 0x4000021Au);  // release flag 0 keeps the table
  reply(reply_bytes(0xA0));
  EXPECT_EQ(Vqx2ClosePartitionSessions(0x01004001u, "PARTITION_1", 11), 0xA0u);
  Vqx2SDKCleanup();
}

TEST_F(Direct, SessionInfoLoginStatusAndContexts) {
  SessionInfo info{};
  // The reply body is four big-endian words, built in a lambda: slot 1, state 4, flags 6 and a
  // last word of 0.
  reply(reply_bytes(0, [] {
    std::vector<uint8_t> v;
    for (uint32_t w : {1u, 4u, 6u, 0u}) {
      auto b = be32v(w);
      v.insert(v.end(), b.begin(), b.end());
    }
    return v;
  }()));
  EXPECT_EQ(Vqx2GetSessionInfo(0xC0004001u, &info), 0u);
  EXPECT_EQ(info.slotID, 1u);
  EXPECT_EQ(info.state, static_cast<uint32_t>(STATE_RW_CO_FUNCTIONS));
  EXPECT_EQ(info.flags, 6u);
  EXPECT_EQ(last().desc.sess_handle, 0x4001u);

  uint32_t state = 99;
  // The second word of the body, 3, is the state. The 99 set beforehand shows that the call really
  // writes it.
  reply(reply_bytes(0, {0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Vqx2GetLoginStatus(0x4001, &state), 0u);
  EXPECT_EQ(state, 3u);
  reply(reply_bytes(0x8B));
  EXPECT_EQ(Vqx2GetLoginStatus(0x4001, &state), 0x8Bu);
  // A failed request must not touch the caller's variable, so the 3 from the earlier call is still
  // there.
  EXPECT_EQ(state, 3u);

  uint8_t raw[32];
  // Both 0 and 0xFFFFFFFF are refused as handles. The third call has a usable handle but asks for
  // non-blocking without a place for the request number.
  EXPECT_EQ(Vqx2GetSessionInfo2(0, raw, 0, nullptr), 0x4000021Cu);
  EXPECT_EQ(Vqx2GetSessionInfo2(0xFFFFFFFFu, raw, 0, nullptr), 0x4000021Cu);
  EXPECT_EQ(Vqx2GetSessionInfo2(1, raw, 1, nullptr), 0x40000206u);

  uint64_t ctx = 0;
  reply(reply_bytes(0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  EXPECT_EQ(Vqx2AllocContextWithContext(0x40004001u, &ctx, 0xAB, 0xCD), 0u);
  // The eight reply bytes are read as one big-endian number.
  EXPECT_EQ(ctx, 0x1122334455667788ull);
  auto r = last();
  EXPECT_EQ(r.desc.command_type, 2);
  EXPECT_EQ(r.desc.ctx_ptr, 0xABu);
  EXPECT_EQ(r.desc.key_handle, 0xCDu);
  // 16 bytes of reply head plus the 8-byte context.
  EXPECT_EQ(r.desc.rlen, 24);
  EXPECT_EQ(Vqx2AllocContext3(1, nullptr), 0x4000021Cu);
  reply(reply_bytes(0xA8));
  EXPECT_EQ(Vqx2FreeContextNew(1, 5), 0xA8u);
}

TEST_F(Direct, OpenSessionFillsHandleAndAuthorizeChecksReply) {
  uint32_t handle = 0;
  uint8_t random[32] = {};
  // The second output buffer carries the 32 random bytes. Checking random[31] further down shows
  // that the copy reaches the last byte.
  reply(reply_bytes(0, be32v(0x00004005)), {std::vector<uint8_t>(32, 0x77)});
  EXPECT_EQ(Vqx2OpenEncryptSession(0xC0004000u, &handle, 1, random), 0u);
  EXPECT_EQ(handle, 0xC0004005u);
  EXPECT_EQ(random[31], 0x77);
  // 20 bytes for the first output (16-byte head and handle) plus 32 random bytes.
  EXPECT_EQ(last().desc.rlen, 52);
  reply(reply_bytes(0x9C));
  EXPECT_EQ(Vqx2AuthorizeSession(0x4001, 0x4002), 0x9Cu);
  reply(reply_bytes(0));
  EXPECT_EQ(Vqx2CloseAllSessions(0x80004001u), 0u);
  EXPECT_EQ(last().desc.opcode, 37);
  // This request has no input buffers at all; the session is named only in the descriptor.
  EXPECT_EQ(last().desc.incnt, 0);
}

TEST_F(Direct, EncryptedSessionRequests) {
  uint8_t record[308 + 16] = {};
  const uint32_t handle = 0xC0004001u;
  std::memcpy(record, &handle, 4);
  // The length is a four-byte big-endian field at 304 to 307, so setting its last byte alone gives
  // 16, matching the 16 bytes after the 308-byte head. That makes dlen 308 + 16 = 324.
  record[307] = 16;  // BE length at 304
  uint8_t out[80];
  ts::ScriptedReply rep;
  rep.req_id = 4;
  rep.outputs.push_back(std::vector<uint8_t>(80, 1));
  ts::queue_reply(rep);
  uint32_t req_id = 0;
  EXPECT_EQ(Vqx2EncryptSessionV2(1, &req_id, record, out), 0u);
  EXPECT_EQ(req_id, 4u);
  EXPECT_EQ(hex(record, 4), "00004001");  // masked and written big-endian
  auto r = last();
  EXPECT_EQ(r.desc.opcode, 263);
  EXPECT_EQ(r.desc.dlen, 324);
  EXPECT_EQ(r.req_type, 1u);
  EXPECT_EQ(Vqx2EncryptSessionV2(1, nullptr, record, out), 0x40000206u);

  uint8_t params[52] = {};
  std::memcpy(params, &handle, 4);
  std::vector<uint8_t> big(4664);
  reply(reply_bytes(0x97));
  EXPECT_EQ(Vqx2GetServerParams(0, nullptr, params, big.data()), 0x97u);
  // The same masking as in Vqx2EncryptSessionV2, but here the word stays in host order instead of
  // being written big-endian.
  EXPECT_EQ(host32(params), 0x4001u);  // masked, host order

  const uint8_t a[256] = {}, b[32] = {}, c[8] = {}, d[5] = {};
  uint8_t o1[40], o2[40];
  // result is 0 and only status carries an error, and it is status that the call returns.
  reply({std::vector<uint8_t>(40, 2)}, {}, 0, 0x40000080);
  EXPECT_EQ(Vqx2EncryptSession(0xC0004001u, 0, a, b, c, d, 5, o1, o2, nullptr), 0x40000080u);
  r = last();
  EXPECT_EQ(r.desc.timeout, 1080u);
  // The four inputs add up to 256 + 32 + 8 + 5 = 301.
  EXPECT_EQ(r.desc.dlen, 301);
  EXPECT_EQ(r.desc.sess_handle, 0xC0004001u);  // as given
  EXPECT_EQ(Vqx2EncryptSession(1, 1, a, b, c, d, 5, o1, o2, nullptr), 0x40000206u);
}

TEST_F(Direct, LocalTransportRequests) {
  ts::ScriptedReply rep;
  // Two little-endian words: request number 7, then its status. The bytes 80 00 00 40 read as
  // 0x40000080, which is what the call returns.
  rep.record = {7, 0, 0, 0, 0x80, 0, 0, 0x40};  // request 7 still pending
  ts::queue_reply(rep);
  EXPECT_EQ(Vqx2CheckForCompletion(7), 0x40000080u);
  EXPECT_EQ(last().operation, 2u);

  uint8_t results[24];
  uint32_t returned = 0;
  rep.record = {2, 0, 0, 0, 1, 0, 0, 0};
  ts::queue_reply(rep);
  EXPECT_EQ(Vqx2GetAllResults(0, results, 24, &returned), 0u);
  EXPECT_EQ(returned, 1u);
  EXPECT_EQ(last().operation, 3u);
  EXPECT_EQ(Vqx2GetAllResults(0, results, 0, &returned), 0x40000180u);

  uint8_t status[256] = {};
  // A record of only eight bytes has no status table, so the call returns its second word: 81 00
  // 00 30 reads as 0x30000081.
  rep.record = {5, 0, 0, 0, 0x81, 0, 0, 0x30};
  ts::queue_reply(rep);
  EXPECT_EQ(Vqx2GetReqClusterStatus(0, status, 5), 0x30000081u);
  // Eight bytes of head with status 0, then the 256 bytes that are copied to the caller. Index 8
  // of the record therefore becomes status[0].
  rep.record.assign(8 + 256, 0);
  rep.record[8] = 3;  // node of the first entry
  ts::queue_reply(rep);
  EXPECT_EQ(Vqx2GetReqClusterStatus(0, status, 5), 0u);
  EXPECT_EQ(status[0], 3);
  // No reply is queued for the two flushes, and both must still succeed.
  EXPECT_EQ(Vqx2FlushRequest(), 0u);
  EXPECT_EQ(Vqx2FlushAllRequests(), 0u);
}

TEST_F(Direct, Versions) {
  Vqx2SDKCleanup();
  ASSERT_EQ(Vqx2SDKInit(0, -1), 0u);
  sdk_version_record rec{};
  ts::ScriptedReply rep;
  rep.record = {3, 1, 0, 2, 0};
  ts::queue_reply(rep);
  EXPECT_EQ(get_peer_version_new(&rec), 0u);
  EXPECT_EQ(last().operation, 16u);
  // The peer's five bytes are padded to eight, followed by the SDK's own version padded the same
  // way.
  EXPECT_EQ(hex(rec.bytes, 16), "0301000200000000" "0208010600000000");
  // The fifth byte differs from the SDK's 0 in same and is ignored, while other differs in the
  // fourth byte and is rejected. So the first four bytes decide.
  const uint8_t same[5] = {2, 8, 1, 6, 9};
  const uint8_t other[5] = {2, 8, 1, 7, 0};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(is_sdk_version_compatible(&rec, same));
  EXPECT_FALSE(is_sdk_version_compatible(&rec, other));
  const std::string out = testing::internal::GetCapturedStderr();
  // The first number is printed plainly and the rest as two digits, so 3, 1, 0, 2 becomes
  // 3.01.00.02. The two calls together must write exactly these two lines.
  EXPECT_EQ(out,
            "Version info, Client Version: 3.01.00.02, SDK API Version: 2.08.01.06\n"
            "Version Mismatch with sdk api, component version: 2.08.01.07 SDK API Version: 2.08.01.06\n");
  peer_version_record peer{};
  EXPECT_EQ(get_peer_version(&peer), 0x40000045u);  // no reply queued: the test transport times out
  // Even when the peer does not answer, the SDK's own version is filled in from byte 2.
  EXPECT_EQ(peer.bytes[2], 2);
  EXPECT_EQ(peer.bytes[3], 8);
  EXPECT_EQ(get_peer_version(nullptr), 0x4000021Cu);
  Vqx2SDKCleanup();
}

}  // namespace
