// The shell's request path, start-up exchange and end-to-end records against a fake server on a
// socket pair. The fake server reads and writes messages with the simulator's own frame code and
// holds the firmware end of the channel on the shared record layer, so the bytes the shell sends
// are checked by an implementation it does not share.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_peer.h"
#include "mgmt/mgmt_quorum.h"
#include "mgmt/mgmt_e2e.h"
#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_request.h"
#include "orv/bytes.h"
#include "orv/wire.h"
#include "shell_test_util.h"
#include "vorlin/vorlin_cert.h"
#include "vorlin/vorlin_hsm_info.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_shell_send.h"

namespace shelltest {
namespace {

Bytes be32(uint32_t v) {
  Bytes b(4);
  orv::put_be32(b.data(), v);
  return b;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Each byte is 7 more than the one before, modulo 256: seed 1 gives 1, 8, 15. As 7 is odd, no
// value comes back within 256 bytes, so data copied from a slightly wrong offset does not compare
// equal.
Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// A descriptor of one input and the given outputs.
struct Desc {
  api_request_desc d{};
  Bytes in;
  std::vector<Bytes> outs;
  // The descriptor holds the addresses of this object's own buffers as integers. A copy of a Desc
  // would still point into the first one, so the tests build it in place and pass a pointer to d.
  Desc(uint16_t opcode, Bytes input, std::vector<size_t> out_sizes, uint16_t command_type = 0) : in(std::move(input)) {
    d.opcode = opcode;
    d.command_type = command_type;
    d.timeout = 5;
    if (!in.empty()) {
      d.incnt = 1;
      d.inptr[0] = reinterpret_cast<uintptr_t>(in.data());
      d.insize[0] = static_cast<uint32_t>(in.size());
    }
    // Both lengths are 16-bit fields, so a test can ask for at most 65535 bytes each way.
    d.param1 = d.dlen = static_cast<uint16_t>(in.size());
    size_t total = 0;
    // Filled with 0xEE so that a test can tell bytes the handler wrote from bytes it left alone.
    for (size_t n : out_sizes) outs.emplace_back(n, 0xEE);
    for (size_t i = 0; i < outs.size(); ++i) {
      d.outptr[i] = reinterpret_cast<uintptr_t>(outs[i].data());
      d.outsize[i] = static_cast<uint32_t>(outs[i].size());
      total += outs[i].size();
    }
    d.outcnt = static_cast<uint16_t>(outs.size());
    d.param2 = d.rlen = static_cast<uint16_t>(total);
  }
};

class RequestPath : public ::testing::Test {
 protected:
  // Library calls such as Vqx2GetCert get to the handler through this global pointer, so it is set
  // before each test.
  void SetUp() override { qyv_mgmt_request_handler_func_pointer = qyv_mgmt_common_request_handler; }
  // The context points at a server record that is local to the test body and already gone by now.
  // Clearing it keeps the next test from starting with a stale pointer.
  void TearDown() override { cmd_ctx = {}; }
};

// ---------------------------------------------------------------------------------------------
// Plain requests through the handler hook

TEST_F(RequestPath, PlainRequestIsFramedFieldByFieldAndTheMatchingReplyIsScattered) {
  FakePeer peer([](const Received& r) -> std::vector<Out> {
    // Messages the reader must pass over first: a keep-alive reply, an unsolicited push, a reply
    // of another opcode; then the reply, 10 data bytes.
    return {{FakePeer::message(3, 0, {})},
            {FakePeer::message(85, 0, Bytes(24, 1))},
            {FakePeer::message(0x56, 99, Bytes(16, 2))},
            {FakePeer::reply(r.h, 0, pattern(10))}};
  });
  PeerServer ps(peer.shell_fd());
  set_cmd_ctx(&ps.s);
  Desc q(161, pattern(24, 9), {4, 8});
  q.d.sess_handle = 0x00004001;
  q.d.queue_id = 7;
  q.d.ctx_ptr = 0x1122334455667788ull;
  // Input 0 declares 3 bytes as used though 24 are given. The checks below show that the 3 goes
  // only into the descriptor bytes and all 24 data bytes are still sent.
  q.d.in_used[0] = 3;
  EXPECT_EQ(qyv_mgmt_common_request_handler(0, 0, &q.d), 0u);
  EXPECT_EQ(q.d.status, 0u);
  const Bytes p = pattern(10);
  EXPECT_EQ(q.outs[0], Bytes(p.begin(), p.begin() + 4));
  // The outputs are filled in order: 10 reply bytes put 4 in the first and 6 in the second, whose
  // last 2 of 8 bytes keep their filling.
  EXPECT_EQ(Bytes(q.outs[1].begin(), q.outs[1].begin() + 6), Bytes(p.begin() + 4, p.end()));
  EXPECT_EQ(Bytes(q.outs[1].begin() + 6, q.outs[1].end()), Bytes(2, 0xEE)) << "the rest is left untouched";

  const auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  const hsm_sim::Header& h = got[0].h;
  EXPECT_EQ(h.msg_type, 0x56);
  EXPECT_EQ(h.opcode, 161);
  EXPECT_EQ(h.srv_flag & 1, 1) << "a user deletion asks the server to reload its keys";
  EXPECT_EQ(h.inconnid, ~0ull);
  EXPECT_EQ(h.sess_handle, 0x4001u);
  EXPECT_EQ(h.req_id, 0u);
  EXPECT_EQ(h.out_len, 12);
  EXPECT_EQ(h.e2e_msg, 0);
  // 40 fixed bytes, three descriptors of 6 bytes each for one input and two outputs, and 24 bytes
  // of data: 82.
  EXPECT_EQ(h.in_len, 40 + 6 * 3 + 24);
  hsm_sim::ParseError err{};
  hsm_sim::Header plain = h;
  plain.srv_flag = 0;  // bit 0 is not the extended-header bit
  auto cmd = hsm_sim::parse_plain_command(plain, got[0].payload, err);
  ASSERT_TRUE(cmd) << err.what;
  EXPECT_EQ(cmd->data, pattern(24, 9));
  EXPECT_EQ(cmd->param1, 24);
  EXPECT_EQ(cmd->rlen, 12u);
  EXPECT_EQ(cmd->ctx, 0x1122334455667788ull);
  // Descriptor bytes: input 0 declares its used size, outputs follow.
  EXPECT_EQ(got[0].payload[40], 0);
  EXPECT_EQ(orv::get_le32(got[0].payload.data() + 16) & 0xFFFFFFFFu, 7u) << "queue id";
  EXPECT_EQ(got[0].payload[42] | got[0].payload[43] << 8, 3) << "used size of input 0";
  EXPECT_EQ(got[0].payload[46], 1) << "first output descriptor";
}

TEST_F(RequestPath, StatusTableOfTheReply) {
  struct Case {
    uint32_t status;
    size_t reply_bytes;
    uint32_t result;
    bool delivered;
  };
  const Case cases[] = {
      {0, 20, 0, true},                  // success
      {RET_RESULT_SIZE, 20, 183, true},  // "did not fit" counts as success and its data comes
      {0xA3, 16, 0xA3, false},           // an HSM failure: its code, nothing delivered
      {0, 30, 0, true},                  // a longer reply fills the outputs, the rest is dropped
  };
  for (const Case& c : cases) {
    FakePeer peer([&](const Received& r) -> std::vector<Out> {
      return {{FakePeer::reply(r.h, c.status, pattern(c.reply_bytes))}};
    });
    PeerServer ps(peer.shell_fd());
    set_cmd_ctx(&ps.s);
    Desc q(148, {}, {20});
    EXPECT_EQ(qyv_mgmt_common_request_handler(0, 0, &q.d), c.result) << c.status;
    const Bytes p = pattern(c.reply_bytes);
    // When the status is a failure the outputs must keep their filling, though the reply did carry
    // data.
    if (c.delivered) {
      EXPECT_EQ(q.outs[0], Bytes(p.begin(), p.begin() + 20)) << c.status;
      EXPECT_EQ(q.d.status, c.status);
    } else {
      EXPECT_EQ(q.outs[0], Bytes(20, 0xEE)) << c.status;
    }
  }
}

TEST_F(RequestPath, RefusalsBeforeAnyTraffic) {
  FakePeer peer([](const Received&) -> std::vector<Out> { return {}; });
  PeerServer ps(peer.shell_fd());
  set_cmd_ctx(&ps.s);
  Desc q(148, {}, {20});
  OutputCapture out;
  EXPECT_EQ(qyv_mgmt_common_request_handler(0, 1, &q.d), ERR_UNSUPPORTED_OPCODE) << "non-blocking mode";
  EXPECT_EQ(qyv_mgmt_common_request_handler(0, 0, nullptr), ERR_INVALID_INPUT);
  // A library call in non-blocking mode reaches the handler in mode 1.
  uint8_t reply[32] = {};
  uint32_t req_id = 0;
  // Goes through the hook that SetUp installed, so it shows that the library passes the
  // non-blocking mode on to the handler.
  EXPECT_EQ(Vqx2GetSessionInfo2(0x4001, reply, 1, &req_id), ERR_UNSUPPORTED_OPCODE);
  // A server that is not connected.
  ps.s.connected.store(0);
  // The error codes of the shell are signed while the handler returns an unsigned value, hence the
  // casts in this and the following tests.
  EXPECT_EQ(qyv_mgmt_common_request_handler(0, 0, &q.d), static_cast<uint32_t>(MGMT_ERR_CONN_LOST));
  cmd_ctx.server = nullptr;
  EXPECT_EQ(qyv_mgmt_common_request_handler(0, 0, &q.d), ERR_INVALID_INPUT);
  const std::string text = out.text();
  EXPECT_NE(text.find("Invalid inputs, data is NULL "), std::string::npos);
  // The peer reads on a thread of its own, so it is synchronised before the count. Otherwise a
  // message sent by mistake might not be counted yet.
  ASSERT_TRUE(peer.sync());
  EXPECT_EQ(peer.count(), 0u);
}

TEST_F(RequestPath, ReplyTimeOutAndLostConnection) {
  {
    FakePeer peer([](const Received&) -> std::vector<Out> { return {}; });
    PeerServer ps(peer.shell_fd());
    set_cmd_ctx(&ps.s);
    Desc q(148, {}, {20});
    q.d.timeout = 1;
    EXPECT_EQ(static_cast<int32_t>(qyv_mgmt_common_request_handler(0, 0, &q.d)), MGMT_ERR_TIMEOUT);
    EXPECT_EQ(ps.s.connected.load(), 1) << "a time-out leaves the connection as it is";
  }
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // With the far end closed, the request meets a dead connection and not a silent one.
  close(fds[1]);
  mgmt_server s;
  server_config cfg{};
  s.config = &cfg;
  attach_plain_socket(&s.conn, fds[0]);
  std::snprintf(s.conn.hostname, sizeof s.conn.hostname, "127.0.0.9");
  s.conn.port = 4242;
  s.connected.store(1);
  // These fields start out non-zero so that the checks below can see the handler clear them when
  // the connection is lost.
  s.logged_in.store(1);
  s.app_id.store(5);
  s.session_handle.store(6);
  set_cmd_ctx(&s);
  Desc q(148, {}, {20});
  OutputCapture out;
  EXPECT_EQ(static_cast<int32_t>(qyv_mgmt_common_request_handler(0, 0, &q.d)), MGMT_ERR_CONN_LOST);
  EXPECT_TRUE(has_line(out.text(), "Connection terminated for server 127.0.0.9 on port 4242"));
  EXPECT_EQ(s.connected.load(), 0);
  EXPECT_EQ(s.logged_in.load(), 0);
  EXPECT_EQ(s.app_id.load(), 0u);
  EXPECT_EQ(s.session_handle.load(), 0u);
  close(fds[0]);
  // The test owns this descriptor and has closed it, so the record must not keep its number, which
  // the system may hand out again.
  s.conn.fd = -1;
}

// A server answering the token requests with replies that lie about their sizes or come short:
// nothing is copied past what arrived, no size it claims is allocated beyond what a reply carries.
TEST_F(RequestPath, HostileTokenReplies) {
  const Bytes token = pattern(80, 9);
  struct Case {
    const char* name;
    Bytes reply;
  };
  // getToken: a header claiming 2560 bytes of token data with 80 sent, and a reply of 95 bytes.
  for (const Case& c : {Case{"claims more", concat({be32(0), be32(0), be32(2560), be32(80), token})},
                        Case{"short", concat({be32(0), be32(0), be32(80), be32(80), Bytes(79, 1)})}}) {
    FakePeer peer([&](const Received& r) -> std::vector<Out> { return {{FakePeer::reply(r.h, 0, c.reply)}}; });
    PeerServer ps(peer.shell_fd());
    Bytes out(kTokenBuffer, 0xEE);
    uint32_t size = kTokenBuffer;
    OutputCapture so;
    const int32_t rc = getToken(&ps.s, 3, 0, "co1", out.data(), &size, 0);
    // A 16-byte header and 80 token bytes make 96. The first case reaches that and is judged by
    // its claimed size, which is handed back with 183; the second has 95 bytes and is refused as
    // malformed. The output buffer stays untouched in both.
    if (c.reply.size() >= 96) {
      EXPECT_EQ(rc, 183) << c.name;
      EXPECT_EQ(size, 2560u);
    } else {
      EXPECT_EQ(rc, MGMT_ERR_INVALID) << c.name;
      EXPECT_TRUE(has_line(so.text(), "Invalid response from server forgetToken"));
    }
    EXPECT_EQ(out, Bytes(kTokenBuffer, 0xEE)) << c.name;
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].h.opcode, 218);
  }
  // A token list whose needed size is far beyond any reply: refused, not allocated, not asked for.
  {
    FakePeer peer([&](const Received& r) -> std::vector<Out> {
      // The fourth word is the needed size: 0xFFFFFF00 is the 4294967040 in the message expected
      // below.
      return {{FakePeer::reply(r.h, 183, concat({be32(183), be32(0), be32(0), be32(0xFFFFFF00u), be32(3)}))}};
    });
    PeerServer ps(peer.shell_fd());
    OutputCapture so;
    EXPECT_EQ(listtoken_on_node(&ps.s), -12);
    EXPECT_TRUE(has_line(so.text(), "listtoken_on_node(): Unable to allocate memory of size 4294967040"));
    // One request only: the shell did not ask again with a larger buffer.
    EXPECT_EQ(peer.received().size(), 1u);
  }
  // Approval and time-out replies too short to hold their fields.
  {
    FakePeer peer([&](const Received& r) -> std::vector<Out> { return {{FakePeer::reply(r.h, 0, Bytes(20, 0))}}; });
    PeerServer ps(peer.shell_fd());
    const Bytes approval(289, 0);
    // The reply is all zeros, so a 7 that is still there shows that nothing was stored from the
    // short reply.
    uint32_t a = 7, b = 7;
    OutputCapture so;
    EXPECT_EQ(approveToken(&ps.s, nullptr, 1, token.data(), 1, approval.data()), MGMT_ERR_INVALID);
    EXPECT_EQ(getTokenTimeout(&ps.s, &a, &b), MGMT_ERR_INVALID);
    EXPECT_EQ(a, 7u);
    const std::string text = so.text();
    EXPECT_TRUE(has_line(text, "Invalid response from server forapproveToken"));
    EXPECT_TRUE(has_line(text, "Invalid response from server for getTokenTimeout"));
  }
}

TEST_F(RequestPath, ClusterInformationMustBeWhole) {
  // The full size and one byte less, so the check is for the exact size and not for a reply that
  // merely has data.
  for (size_t n : {size_t{4360}, size_t{4359}}) {
    FakePeer peer([&](const Received& r) -> std::vector<Out> { return {{FakePeer::reply(r.h, 0, pattern(n))}}; });
    PeerServer ps(peer.shell_fd());
    std::vector<uint8_t> info(kClusterInfoSize, 0);
    OutputCapture out;
    const int32_t rc = getClusterInfo(&ps.s, info.data());
    if (n == kClusterInfoSize) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(info, pattern(n));
    } else {
      EXPECT_EQ(rc, MGMT_ERR_INVALID);
      EXPECT_TRUE(has_line(out.text(), "getClusterInfo failed"));
    }
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].h.msg_type, 33);
    EXPECT_EQ(got[0].h.out_len, 4360);
    EXPECT_EQ(got[0].h.in_len, 0);
  }
}

TEST_F(RequestPath, CertificateRetrievalThroughTheHandler) {
  const Bytes pem = pattern(300, 4);
  uint32_t reported = 300;
  FakePeer peer([&](const Received& r) -> std::vector<Out> {
    if (r.h.opcode != 4) return {};
    // The reply is a four-byte big-endian length followed by the certificate. A request of another
    // message type gets an error, so success depends on the command class having chosen 0x58.
    return {{FakePeer::reply(r.h, r.h.msg_type == 0x58 ? 0u : 0x82u, concat({be32(reported), pem}))}};
  });
  PeerServer ps(peer.shell_fd());
  ps.s.api_session = 0x4003;
  uint8_t buf[4096];
  uint32_t len = sizeof buf;
  set_cmd_ctx(&ps.s);
  ASSERT_EQ(Vqx2GetCert(0x4003, 8, buf, &len), 0u);
  EXPECT_EQ(len, 300u);
  EXPECT_EQ(Bytes(buf, buf + 300), pem);
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].h.msg_type, 0x58) << "command class 9";
  EXPECT_EQ(got[0].h.opcode, 4);
  hsm_sim::ParseError err{};
  auto cmd = hsm_sim::parse_plain_command(got[0].h, got[0].payload, err);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->command_type, 9);
  EXPECT_EQ(cmd->param2, 8);
  // The caller's 4096 bytes and the four-byte length in front of the certificate.
  EXPECT_EQ(cmd->rlen, 4100u);
  EXPECT_TRUE(cmd->data.empty());
  // A length above the caller's buffer is refused, not copied; bad arguments are refused unsent.
  uint8_t small[100];
  len = sizeof small;
  // The reply says 300 bytes and the buffer has 100, so the call fails and leaves the length at
  // 100.
  EXPECT_EQ(Vqx2GetCert(0x4003, 8, small, &len), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 100u);
  EXPECT_EQ(Vqx2GetCert(0x4003, 3, buf, &len), RET_INVALID_INPUT);
  OutputCapture out;
  EXPECT_EQ(Vqx2GetCert(0x4003, 4, nullptr, &len), ERR_ARGUMENTS_BAD);
  EXPECT_EQ(out.text(), "Invalid certificate ");
  // The first call and the one with the small buffer. The calls with a wrong certificate number
  // and a null buffer sent nothing.
  EXPECT_EQ(peer.count(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Start-up exchange and session requests

// The server side of a start-up: version 2.3, server information, application and session.
std::vector<Out> startup_server(const Received& r) {
  // Start-up messages are told apart by message type and commands by opcode, so the types come
  // first. A command not listed gets error 0x82, which makes an unexpected request fail at once
  // and not by a time-out.
  switch (r.h.msg_type) {
    case 10:
      return {{FakePeer::reply(r.h, 0, Bytes{2, 3})}};
    case 170:
      // The component version gets no reply, so a shell that waited for one would not get through
      // its start-up.
      return {};
    case 244: {
      // The name is at 0, the node number at 16, another word at 20 and the 32-byte PEK from 24 to
      // 55. The shell therefore needs at least 56 of these 64 bytes.
      Bytes info(64, 0);
      std::memcpy(info.data(), "PARTITION_1", 11);
      orv::put_le32(info.data() + 16, 5);
      orv::put_le32(info.data() + 20, 1);
      for (int i = 0; i < 32; ++i) info[24 + i] = static_cast<uint8_t>(0xA0 + i);
      return {{FakePeer::reply(r.h, 0, info)}};
    }
    default:
      break;
  }
  switch (r.h.opcode) {
    case 146:
      // 20 bytes: the login nonce is at 4 and the application handle at 16. The open-session reply
      // below also has its handle at 16.
      return {{FakePeer::reply(r.h, 0, concat({be32(0), be32(0x01020304), Bytes(8, 0), be32(0x0000C000)}))}};
    case 36:
      return {{FakePeer::reply(r.h, 0, concat({be32(0), Bytes(12, 0), be32(0x0000C007)}))}};
    case 38:
      return {{FakePeer::reply(r.h, 0, be32(0))}};
    default:
      return {{FakePeer::reply(r.h, 0x82, {})}};
  }
}

TEST_F(RequestPath, StartUpSendsTheExactPayloadsAndKeepsWhatTheServerGave) {
  FakePeer peer(startup_server);
  PeerServer ps(peer.shell_fd(), "alpha");
  ASSERT_EQ(serverHandShakeCommand(&ps.s), 0);
  ASSERT_EQ(login_hsm(&ps.s), 0);
  EXPECT_STREQ(ps.s.partition_name, "PARTITION_1");
  EXPECT_EQ(ps.s.node_id, 5u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(ps.s.pek[i], 0xA0 + i);
  // The application handle and the nonce are kept in wire byte order and converted for the
  // comparison. The session handle of the API is kept as a plain number and compared directly.
  EXPECT_EQ(wire_u32(ps.s.app_id.load()), 0xC000u);
  EXPECT_EQ(wire_u32(ps.s.login_nonce), 0x01020304u);
  EXPECT_EQ(ps.s.api_session, 0xC007u);
  EXPECT_NE(ps.s.key_list, nullptr);

  const auto got = peer.received();
  // Version, component version, server handshake, application initialisation and open session, in
  // this order: the later ones use the name, nonce and handle that the earlier replies gave.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].h.msg_type, 10);
  EXPECT_EQ(got[0].payload, (Bytes{2, 2}));
  // Component version: 148 bytes, host byte order.
  EXPECT_EQ(got[1].h.msg_type, 170);
  ASSERT_EQ(got[1].payload.size(), 148u);
  EXPECT_EQ(orv::get_le32(got[1].payload.data()), 0x0F00D1E0u);
  EXPECT_EQ(orv::get_le32(got[1].payload.data() + 4), 3u);
  EXPECT_EQ(orv::get_le32(got[1].payload.data() + 8), 4u);
  EXPECT_EQ(orv::get_le32(got[1].payload.data() + 12), 4u);
  EXPECT_EQ(got[1].payload[16], 2) << "the management component";
  // Built from a pointer, so it ends at the first zero byte. The checks after it want every
  // remaining byte up to 148 to be zero as well, so no leftover memory is sent after the build
  // text.
  const std::string build(reinterpret_cast<const char*>(got[1].payload.data() + 17));
  EXPECT_FALSE(build.empty());
  EXPECT_LE(build.size(), 128u);
  EXPECT_EQ(Bytes(got[1].payload.begin() + 17 + static_cast<long>(build.size()), got[1].payload.end()),
            Bytes(148 - 17 - build.size(), 0));
  // Server handshake: the daemon id, halb and PEK zero.
  EXPECT_EQ(got[2].h.msg_type, 244);
  ASSERT_EQ(got[2].payload.size(), 48u);
  EXPECT_EQ(Bytes(got[2].payload.begin() + 8, got[2].payload.end()), Bytes(40, 0));
  EXPECT_NE(orv::get_le32(got[2].payload.data() + 4), 0u) << "the loopback address in the high word, mixed with time";
  // Application initialisation: the partition name at 16.
  hsm_sim::ParseError err{};
  auto init = hsm_sim::parse_plain_command(got[3].h, got[3].payload, err);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->opcode, 146);
  Bytes name(32, 0);
  std::memcpy(name.data() + 16, "PARTITION_1", 11);
  EXPECT_EQ(init->data, name);
  EXPECT_EQ(init->rlen, 20u);
  // No application exists yet, so the header carries 0. The open-session request after it carries
  // the application handle 0xC000.
  EXPECT_EQ(got[3].h.sess_handle, 0u);
  // Open session: nonce as received at 12, 2 at 16, 1 at 20, application handle at 28.
  auto open = hsm_sim::parse_plain_command(got[4].h, got[4].payload, err);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->opcode, 36);
  EXPECT_EQ(open->data,
            concat({Bytes(12, 0), be32(0x01020304), be32(2), Bytes{0, 1}, Bytes(6, 0), be32(0xC000), Bytes(4, 0)}));
  EXPECT_EQ(got[4].h.sess_handle, 0xC000u);
}

TEST_F(RequestPath, ServerVersionOutsideTheRangeFailsTheHandshake) {
  struct Case {
    Bytes reply;
    const char* text;
  };
  const Case cases[] = {
      {Bytes{2, 2}, "Version Mismatch with qyv-server, received: 2.2, supported range: 2.3 to 2.3"},
      {Bytes{2, 4}, "Version Mismatch with qyv-server, received: 2.4, supported range: 2.3 to 2.3"},
      {Bytes{}, "Version Mismatch with qyv-server, received: 0.0, supported range: 2.3 to 2.3"},
  };
  // Only 2.3 is accepted: one minor version below and one above are both refused, and an empty
  // reply is reported as 0.0.
  for (const Case& c : cases) {
    FakePeer peer([&](const Received& r) -> std::vector<Out> { return {{FakePeer::reply(r.h, 0, c.reply)}}; });
    PeerServer ps(peer.shell_fd());
    OutputCapture out;
    EXPECT_EQ(serverHandShakeCommand(&ps.s), MGMT_ERR_INVALID);
    EXPECT_TRUE(has_line(out.text(), c.text)) << out.text();
    EXPECT_EQ(peer.count(), 1u) << "nothing after the version";
  }
}

TEST_F(RequestPath, ServerInformationShorterThanItsPekFailsAndAnEmptyOneIsKeptOut) {
  // The PEK ends at 24 + 32 = 56, so 55 is the longest reply that is too short and 56 the shortest
  // that will do. 20 bytes would hold the name but not the key.
  for (size_t n : {size_t{0}, size_t{20}, size_t{55}, size_t{56}}) {
    FakePeer peer([&](const Received& r) -> std::vector<Out> {
      if (r.h.msg_type == 10) return {{FakePeer::reply(r.h, 0, Bytes{2, 3})}};
      if (r.h.msg_type == 244) return {{FakePeer::reply(r.h, 0, Bytes(n, 0x5A))}};
      return {};
    });
    PeerServer ps(peer.shell_fd(), "beta");
    // Four bytes take the terminating zero along. The old name shows whether a refused or empty
    // reply changed the record.
    std::memcpy(ps.s.partition_name, "OLD", 4);
    OutputCapture out;
    const int32_t rc = serverHandShakeCommand(&ps.s);
    if (n == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_STREQ(ps.s.partition_name, "OLD");
    } else if (n < 56) {
      EXPECT_EQ(rc, MGMT_ERR_INVALID) << n;
      EXPECT_TRUE(has_line(out.text(), "server handshake failed for beta(0): invalid data or context or response"));
      EXPECT_STREQ(ps.s.partition_name, "OLD");
      EXPECT_EQ(ps.s.pek[0], 0);
    } else {
      // No trailing fields are needed: the key's last byte is the last byte of this reply.
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(ps.s.pek[31], 0x5A);
    }
  }
}

TEST_F(RequestPath, SessionEdgeCases) {
  // A 16-character partition name fails application initialisation before anything is sent.
  {
    FakePeer peer(startup_server);
    PeerServer ps(peer.shell_fd());
    // The request gives the name 16 bytes, so 16 characters would leave no room for a terminating
    // zero.
    std::memcpy(ps.s.partition_name, "ABCDEFGHIJKLMNOP", 16);
    OutputCapture out;
    EXPECT_EQ(appInitCommand(&ps.s), MGMT_ERR_INVALID);
    EXPECT_TRUE(has_line(out.text(), "appInit failed: invalid partition"));
    EXPECT_EQ(appShutdownCommand(&ps.s), 0) << "no application: nothing is sent";
    ASSERT_TRUE(peer.sync());
    EXPECT_EQ(peer.count(), 0u);
  }
  // A rejected close leaves the handles as they were.
  {
    FakePeer peer([](const Received& r) -> std::vector<Out> { return {{FakePeer::reply(r.h, 0x90, {})}}; });
    PeerServer ps(peer.shell_fd());
    ps.s.api_session = 0x4005;
    // The same handle in both forms the record keeps: 0x00004005 with its bytes reversed is
    // 0x05400000.
    ps.s.session_handle.store(0x05400000);
    OutputCapture out;
    EXPECT_EQ(closeSessionCommand(&ps.s), 0x90);
    EXPECT_EQ(ps.s.api_session, 0x4005u);
    EXPECT_EQ(ps.s.session_handle.load(), 0x05400000u);
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    hsm_sim::ParseError err{};
    auto close = hsm_sim::parse_plain_command(got[0].h, got[0].payload, err);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->data.size(), 20u);
    EXPECT_EQ(orv::get_be32(close->data.data() + 12), 0x4005u);
  }
  // Logging out without a session only frees the key list and the channel.
  {
    FakePeer peer(startup_server);
    PeerServer ps(peer.shell_fd());
    // Allocated on the heap because logout_hsm frees the list.
    ps.s.key_list = static_cast<uint64_t*>(calloc(4, 8));
    ps.s.e2e = setup_e2e_encryption(&ps.s, -1);
    logout_hsm(&ps.s);
    EXPECT_EQ(ps.s.key_list, nullptr);
    EXPECT_EQ(ps.s.e2e, nullptr);
    ASSERT_TRUE(peer.sync());
    EXPECT_EQ(peer.count(), 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// The end-to-end form

// The firmware end of a channel, for the peer thread.
struct Firmware {
  // Declared before the channel that is created from it, so the channel is destroyed first.
  orv::SslCtxPtr ctx;
  std::optional<orv::E2eChannel> ch;
  // The certificates tried here all go with the same private key, so a test names only the
  // certificate.
  explicit Firmware(const std::string& cert = "firmware.crt") {
    auto c = orv::e2e_server_context(kPki + "/" + cert, kPki + "/firmware.key");
    EXPECT_TRUE(c);
    ctx = std::move(*c);
    auto e = orv::E2eChannel::create(ctx.get(), orv::E2eRole::server);
    EXPECT_TRUE(e);
    ch.emplace(std::move(*e));
  }
};

// Runs the TLS handshake between the shell's channel and the firmware in memory.
bool establish(mgmt_server& s, Firmware& fw) {
  // The flights alternate: the shell's first, the firmware's answer, the shell's second and the
  // firmware's last, which e2e_server_finish_msg takes. The handshake counts as done only after
  // that last one, so stopping at s2 would leave the shell unable to send requests.
  s.e2e = setup_e2e_encryption(&s, -1);
  if (s.e2e == nullptr) return false;
  WipedBytes c1, c2;
  if (client_handshake(s.e2e, {}, &c1, 16000) != 0) return false;
  auto s1 = fw.ch->handshake(c1);
  if (!s1 || client_handshake(s.e2e, *s1, &c2, 16000) != 0) return false;
  auto s2 = fw.ch->handshake(c2);
  return s2 && e2e_server_finish_msg(s.e2e, *s2) == 0 && s.e2e->handshake_done == 1;
}

struct Opened {
  hsm_sim::RecordPrefix prefix;
  hsm_sim::Packet packet;
};

// Opens the request record of an end-to-end message at the firmware.
std::optional<Opened> open_request(Firmware& fw, const Received& r) {
  hsm_sim::ParseError err{};
  std::span<const uint8_t> rec;
  // The prefix travels outside the encrypted record and carries the sequence number needed to open
  // it; rec is set to the part that follows. A failure at this or a later step gives nullopt.
  auto prefix = hsm_sim::parse_record_prefix(r.payload, rec, err);
  if (!prefix) return std::nullopt;
  auto opened = fw.ch->open_body(rec, prefix->write_seq);
  if (!opened) return std::nullopt;
  auto packet = hsm_sim::parse_packet(opened->plaintext, err);
  if (!packet) return std::nullopt;
  return Opened{*prefix, *packet};
}

// An end-to-end reply carrying `plain` as the firmware's packet.
Bytes sealed_reply(Firmware& fw, const Received& r, const Bytes& plain, uint8_t e2e_msg = 2) {
  auto sealed = fw.ch->seal(plain);
  EXPECT_TRUE(sealed);
  Bytes body(sealed->body().begin(), sealed->body().end());
  // The sequence number goes after the record body as eight big-endian bytes and counts towards
  // the length in the header.
  orv::WireWriter(body).u64be(sealed->seq);
  hsm_sim::Header h = hsm_sim::reply_header(r.h, 0, body.size());
  h.e2e_msg = e2e_msg;
  return hsm_sim::build_message(h, body);
}

TEST_F(RequestPath, EndToEndRequestsUpToTheLargestPacket) {
  Firmware fw;
  std::vector<Opened> seen;
  // The peer's thread adds to seen while the test thread reads it, so both take this lock.
  std::mutex m;
  FakePeer peer([&](const Received& r) -> std::vector<Out> {
    auto o = open_request(fw, r);
    // A request that does not open is answered with a plain error, so the test fails at once and
    // does not wait for the time-out.
    if (!o) return {{FakePeer::reply(r.h, 0x44400081, {})}};
    {
      std::lock_guard<std::mutex> g(m);
      seen.push_back(*o);
    }
    const uint32_t rlen = o->packet.cmd.rlen;
    // The 16-byte response header counts towards rlen, so the pattern fills the remaining rlen -
    // 16 bytes.
    Bytes data = concat({hsm_sim::response_header(0), pattern(rlen - 16, 3)});
    return {{sealed_reply(fw, r, hsm_sim::build_reply_packet(o->packet, 0, data))}};
  });
  PeerServer ps(peer.shell_fd());
  ps.s.api_session = 0x4009;
  ASSERT_TRUE(establish(ps.s, fw));
  set_cmd_ctx(&ps.s);
  ASSERT_EQ(cmd_ctx.use_e2e, 1u);

  struct Case {
    size_t dlen;
    size_t rlen;
  };
  // 8856 bytes is the most that fits one reply fragment, so the data lengths lie on either side of
  // it and at the upper limit of 16328. The last case has a reply in two fragments.
  for (const Case c : {Case{100, 16}, Case{8856, 40}, Case{8857, 16}, Case{16328, 16}, Case{200, 12000}}) {
    Desc q(77, pattern(c.dlen, 5), {c.rlen});
    q.d.sess_handle = 0x4009;
    ASSERT_EQ(qyv_mgmt_common_request_handler(0, 0, &q.d), 0u) << c.dlen << "/" << c.rlen;
    EXPECT_EQ(Bytes(q.outs[0].begin() + 16, q.outs[0].end()), pattern(c.rlen - 16, 3)) << c.rlen;
    std::lock_guard<std::mutex> g(m);
    ASSERT_FALSE(seen.empty());
    const Opened& o = seen.back();
    EXPECT_EQ(o.packet.cmd.data, pattern(c.dlen, 5)) << c.dlen;
    EXPECT_EQ(o.packet.cmd.opcode, 77);
    EXPECT_EQ(o.packet.session_handle, 0x4009u);
    EXPECT_EQ(o.packet.req_id, 0xFFFFFFFFu);
    // The expected reply: one fragment up to 8856 bytes, else 8928 and the rest with its header.
    const uint32_t r0 = c.rlen <= 8856 ? static_cast<uint32_t>(c.rlen + 56) : 8928u;
    const uint32_t r1 = c.rlen <= 8856 ? 0u : static_cast<uint32_t>(c.rlen - 8872 + 32);
    EXPECT_EQ(o.prefix.rlength, r0 + r1 + 24) << c.rlen;
    EXPECT_EQ(o.prefix.frag1_rlen, r1) << c.rlen;
    // Requests carry the same 80 extra bytes at each length tried, also above 8856, where a reply
    // would need a second fragment header.
    EXPECT_EQ(o.prefix.length, c.dlen + 56 + 24);
  }
  const auto got = peer.received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().h.e2e_msg, 2);
  EXPECT_EQ(got.back().h.req_type, 1);
  EXPECT_EQ(got.back().h.in_len, 28 + 200 + 56 + 24);

  // One byte more than the largest packet, or too much reply, is refused before anything is sent.
  const size_t before = peer.count();
  for (const Case c : {Case{16329, 16}, Case{16, 16329}, Case{17777, 16}, Case{16, 17777}}) {
    Desc q(77, pattern(c.dlen), {c.rlen});
    OutputCapture out;
    EXPECT_EQ(static_cast<int32_t>(qyv_mgmt_common_request_handler(0, 0, &q.d)), MGMT_ERR_INVALID);
    const std::string text = out.text();
    // The general limit of 17776 is tested before the end-to-end limit of 16328, so 17777 gets the
    // general message and 16329 the end-to-end one.
    const char* why = c.dlen > 17776   ? "Packet is too big"
                      : c.rlen > 17776 ? "Response data is too big"
                                       : "Exceeding max size for input or output. Can't do E2E";
    EXPECT_TRUE(has_line(text, why)) << text;
  }
  ASSERT_TRUE(peer.sync());
  EXPECT_EQ(peer.count(), before);
}

TEST_F(RequestPath, EndToEndReplyCodesAndForgedFragmentLengths) {
  Firmware fw;
  enum class Mode { kErrorMsgZero, kErrorMsgCode, kInnerCode, kFrag0Long, kFrag1Long, kShortPacket, kGarbled };
  // The peer's thread reads this through the reference it captured. The test changes it only after
  // the previous request has been answered.
  Mode mode = Mode::kErrorMsgZero;
  FakePeer peer([&](const Received& r) -> std::vector<Out> {
    auto o = open_request(fw, r);
    if (!o) return {};
    const Bytes data = hsm_sim::response_header(0);
    switch (mode) {
      case Mode::kErrorMsgZero:
        return {{sealed_reply(fw, r, hsm_sim::build_reply_packet(o->packet, 0, data), 3)}};
      case Mode::kErrorMsgCode:
        return {{sealed_reply(fw, r, hsm_sim::build_reply_packet(o->packet, 0xA1, data), 3)}};
      case Mode::kInnerCode:
        return {{sealed_reply(fw, r, hsm_sim::build_reply_packet(o->packet, 0xA1, data))}};
      case Mode::kFrag0Long: {
        Bytes p = hsm_sim::build_reply_packet(o->packet, 0, data);
        // The fragment's data length is a big-endian 16-bit field at offset 22. The true value is
        // 16.
        orv::put_be16(p.data() + 22, 17);  // one byte past the plaintext
        return {{sealed_reply(fw, r, p)}};
      }
      case Mode::kFrag1Long: {
        Bytes p = hsm_sim::build_reply_packet(o->packet, 0, pattern(9000));
        // The second fragment starts at 8928 and has its own length field. 9000 - 8872 leaves 128
        // bytes for it, and the packet claims 129.
        orv::put_be16(p.data() + 8928 + 22, static_cast<uint16_t>(9000 - 8872 + 1));
        return {{sealed_reply(fw, r, p)}};
      }
      case Mode::kShortPacket:
        // Shorter than the 56 bytes that precede the data of a first fragment, so the header
        // fields cannot all be there.
        return {{sealed_reply(fw, r, Bytes(40, 0))}};
      case Mode::kGarbled: {
        Bytes msg = sealed_reply(fw, r, hsm_sim::build_reply_packet(o->packet, 0, data));
        // The message header is 56 bytes, so this flips one bit in the fifth byte of the payload.
        msg[60] ^= 0x40;  // inside the record body
        return {{msg}};
      }
    }
    return {};
  });
  PeerServer ps(peer.shell_fd());
  ASSERT_TRUE(establish(ps.s, fw));
  set_cmd_ctx(&ps.s);
  struct Case {
    Mode mode;
    int64_t result;
  };
  const Case cases[] = {
      {Mode::kErrorMsgZero, 0x44000088},  // an error message whose inner code is 0
      {Mode::kErrorMsgCode, 0xA1},
      {Mode::kInnerCode, 0xA1},
      {Mode::kFrag0Long, MGMT_ERR_INVALID},
      {Mode::kFrag1Long, MGMT_ERR_INVALID},
      {Mode::kShortPacket, MGMT_ERR_INVALID},
      {Mode::kGarbled, MGMT_ERR_INVALID},
  };
  for (const Case& c : cases) {
    mode = c.mode;
    // The outputs have room for all 9000 bytes, so that refusal comes from the false fragment
    // length and not from a lack of space.
    Desc q(77, pattern(8), {c.mode == Mode::kFrag1Long ? size_t{9000} : size_t{16}});
    OutputCapture out;
    EXPECT_EQ(static_cast<int32_t>(qyv_mgmt_common_request_handler(0, 0, &q.d)), static_cast<int32_t>(c.result))
        << static_cast<int>(c.mode);
  }
  // The channel still works after the refused records.
  mode = Mode::kInnerCode;
  Desc q(77, pattern(8), {16});
  // This code is inside the sealed packet, so getting it shows that a new record was opened after
  // the garbled one.
  EXPECT_EQ(qyv_mgmt_common_request_handler(0, 0, &q.d), 0xA1u);
}

TEST_F(RequestPath, ReplyBeforeTheHandshakeYieldsNoPlaintext) {
  PeerServer ps(-1);
  ps.s.e2e = setup_e2e_encryption(&ps.s, -1);
  ASSERT_NE(ps.s.e2e, nullptr);
  WipedBytes plain{1, 2, 3};
  // The return value is 0 even though nothing was decrypted. A caller has to look at whether the
  // plaintext is empty, which is why it starts with three bytes here.
  EXPECT_EQ(e2e_decrypt_record_from_buffer(ps.s.e2e, pattern(64), &plain), 0);
  EXPECT_TRUE(plain.empty());
  qyv_msg_fixed h{};
  WipedBytes reply;
  OutputCapture out;
  EXPECT_EQ(e2e_decrypt_response(&ps.s, &h, pattern(64), &reply), MGMT_ERR_INVALID);
  EXPECT_TRUE(has_line(out.text(), "Failed to get response buffer"));
}

TEST_F(RequestPath, FirmwareCertificatesAcceptedAndRefused) {
  // The expected results show that the shell does not refuse firmware-expired.crt, while a
  // certificate whose issuer it cannot find ends the handshake.
  struct Case {
    const char* cert;
    bool ok;
  };
  for (const Case c :
       {Case{"firmware.crt", true}, Case{"firmware-expired.crt", true}, Case{"firmware-foreign.crt", false}}) {
    Firmware fw(c.cert);
    PeerServer ps(-1);
    OutputCapture out;
    EXPECT_EQ(establish(ps.s, fw), c.ok) << c.cert;
    if (!c.ok) {
      EXPECT_NE(out.text().find("Certificate ERROR: [ unable to get local issuer certificate ]"), std::string::npos)
          << out.text();
    }
  }
}

TEST_F(RequestPath, HandshakeFlightsSplitOverSeveralReadsArrive) {
  Firmware fw;
  FakePeer peer([&](const Received& r) -> std::vector<Out> {
    auto flight = fw.ch->handshake(r.payload);
    if (!flight) return {};
    hsm_sim::Header h = hsm_sim::reply_header(r.h, 0, flight->size());
    // The shell's first flight, type 67, is answered with 68 and its second, type 69, with 71. For
    // a flight of 300 bytes the cuts below fall at 30, 56, 156 and 256, so one read does not bring
    // a whole message.
    h.msg_type = r.h.msg_type == 67 ? 68 : 71;
    Bytes msg = hsm_sim::build_message(h, *flight);
    // Header in two pieces, the payload in three, 20 ms apart.
    return {{msg, {30, 56, 56 + flight->size() / 3, 56 + 2 * flight->size() / 3}, 20}};
  });
  PeerServer ps(peer.shell_fd());
  ps.s.e2e = setup_e2e_encryption(&ps.s, -1);
  ASSERT_NE(ps.s.e2e, nullptr);
  // Unlike establish(), this runs the exchange over the socket, so the shell's own framing and
  // reading are tested as well.
  EXPECT_EQ(do_e2e_encryption_handshake(&ps.s), 0);
  EXPECT_EQ(ps.s.e2e->handshake_done, 1);
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].h.msg_type, 67);
  // Handshake messages carry 1 in this field, where sealed requests carry 2 and plain ones 0.
  EXPECT_EQ(got[0].h.e2e_msg, 1);
  EXPECT_EQ(got[1].h.msg_type, 69);
}

}  // namespace
}  // namespace shelltest
