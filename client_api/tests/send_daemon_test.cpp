// The daemon build's send function: message layout, delivery to a buffered event, hand-back and
// the refusals.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "vorlin/vorlin_daemon_send.h"
#include "vorlin/vorlin_local.h"
#include "vorlin/wire.hpp"

namespace {

// Copies out the message that a RET_PTR send hands back. The buffer belongs to the caller and
// comes from malloc, so it is released here with std::free. Its length is read from the message
// itself, so bufptr must be non-null, and each message can be taken only once.
std::vector<uint8_t> take(qyv_inf& inf) {
  auto* msg = static_cast<uint8_t*>(inf.bufptr);
  std::vector<uint8_t> v(msg, msg + vorlin_daemon_msg_len(msg));
  std::free(msg);
  return v;
}

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only be used in a function returning
// void. After a failed read the test goes on with the zero-initialised header, so its field checks
// fail as well.
qyv_msg_fixed header_of(const std::vector<uint8_t>& m) {
  orv::WireReader r(m);
  qyv_msg_fixed h{};
  EXPECT_TRUE(vorlin::wire::read(r, h));
  return h;
}

TEST(SendDaemon, EmptyDescriptorGivesA96ByteMessageHandedBack) {
  api_request_desc d{};
  d.opcode = 148;
  d.sess_handle = 0x1234;
  qyv_inf inf{RET_PTR, nullptr};
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 3, &inf), 0u);
  ASSERT_NE(inf.bufptr, nullptr);
  auto m = take(inf);
  // 96 is the 56-byte fixed header plus the 40 bytes counted by in_len. An empty descriptor adds
  // no buffer descriptors and no data.
  ASSERT_EQ(m.size(), 96u);
  auto h = header_of(m);
  EXPECT_EQ(h.in_len, 40);
  EXPECT_EQ(h.opcode, 148);
  EXPECT_EQ(h.sess_handle, 0x1234u);
  EXPECT_EQ(h.inconnid, ~uint64_t{0});
  EXPECT_EQ(h.msg_type, 86);
  EXPECT_EQ(h.srv.serveridx, 3);
}

TEST(SendDaemon, MessageTypeFollowsTheCommandType) {
  struct Case {
    uint16_t command_type;
    uint8_t msg_type;
  } cases[] = {{0, 86}, {2, 86}, {9, 88}, {1, 87}, {5, 87}};
  // Each round starts from a fresh descriptor, so only command_type differs. Types 0 and 2 share
  // 86, 9 alone gives 88, and 1 and 5 give 87.
  for (const auto& c : cases) {
    api_request_desc d{};
    d.command_type = c.command_type;
    qyv_inf inf{RET_PTR, nullptr};
    ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, &inf), 0u);
    EXPECT_EQ(header_of(take(inf)).msg_type, c.msg_type) << "command type " << c.command_type;
  }
}

TEST(SendDaemon, BuffersDescriptorsAndDataAreLaidOutInOrder) {
  uint8_t in0[5] = {1, 2, 3, 4, 5};
  uint8_t in1[3] = {6, 7, 8};
  uint8_t out0[16];
  api_request_desc d{};
  d.incnt = 2;
  d.inptr[0] = reinterpret_cast<uintptr_t>(in0);
  d.insize[0] = 5;
  d.inptr[1] = reinterpret_cast<uintptr_t>(in1);
  d.insize[1] = 3;
  d.outcnt = 1;
  d.outptr[0] = reinterpret_cast<uintptr_t>(out0);
  d.outsize[0] = 16;
  d.dlen = 8;
  d.rlen = 16;
  qyv_inf inf{RET_PTR, nullptr};
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, &inf), 0u);
  auto m = take(inf);
  // The two inputs and the one output each take a six-byte descriptor, followed by the 5 + 3 input
  // bytes: 96 + 18 + 8 = 122. The output buffer adds a descriptor but none of its contents.
  ASSERT_EQ(m.size(), 96u + 3 * 6 + 8);
  auto parsed = vorlin::wire::parse_request(m);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->header.out_len, 16);
  ASSERT_EQ(parsed->inputs.size(), 2u);
  // The last byte of the second input comes out right only if the parser splits the 8 data bytes
  // at the 5-byte boundary given by the first descriptor.
  EXPECT_EQ(parsed->inputs[1][2], 8);
}

TEST(SendDaemon, RefusalsBuildNothing) {
  api_request_desc d{};
  qyv_inf inf{RET_PTR, nullptr};
  // An operation the send does not take and a missing inf have different codes. In the first case
  // bufptr stays null, so there is nothing to free.
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 2, 0, 0, &inf), 0x40000048u);
  EXPECT_EQ(inf.bufptr, nullptr);
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, nullptr), 0x4000004Bu);
}

// A body the packer builds past 65535 bytes cannot be framed: its in_len would wrap and the
// receiver would read the rest of the caller's data as further messages.
TEST(SendDaemon, BodyLongerThanInLenCanHoldIsRefused) {
  std::vector<uint8_t> big(65496, 0x5A);
  api_request_desc d{};
  d.incnt = 1;
  d.inptr[0] = reinterpret_cast<uintptr_t>(big.data());
  d.insize[0] = static_cast<uint32_t>(big.size() - 6);  // 40 + 6 + 65490 = 65536
  qyv_inf inf{RET_PTR, nullptr};
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, &inf), 0x4000004Bu);
  EXPECT_EQ(inf.bufptr, nullptr);
  d.insize[0] -= 1;  // 65535 bytes: the largest body that frames
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, &inf), 0u);
  auto m = take(inf);
  // in_len counts only the body, so the 56-byte header comes on top of the 65535 limit: the whole
  // message is 65591 bytes.
  EXPECT_EQ(m.size(), 56u + 65535u);
}

// Two bufferevents joined in memory stand in for a connection: what is written to pair_[0] turns
// up in the input buffer of pair_[1], with no socket involved.
class BufferEventSend : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = event_base_new();
    ASSERT_EQ(bufferevent_pair_new(base_, 0, pair_), 0);
    // Data crosses the pair only when the writing end has EV_WRITE and the reading end has
    // EV_READ, so both ends are enabled before any send.
    bufferevent_enable(pair_[0], EV_READ | EV_WRITE);
    bufferevent_enable(pair_[1], EV_READ | EV_WRITE);
  }
  void TearDown() override {
    // The bufferevents are attached to the base, so they go first and the base last.
    bufferevent_free(pair_[0]);
    bufferevent_free(pair_[1]);
    event_base_free(base_);
  }
  event_base* base_ = nullptr;
  bufferevent* pair_[2] = {nullptr, nullptr};
};

TEST_F(BufferEventSend, MessageIsWrittenToTheBufferedEvent) {
  api_request_desc d{};
  d.opcode = 221;
  qyv_inf inf{BUFFER_EV, pair_[0]};
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, &inf), 0u);
  // One non-blocking pass runs whatever is ready and returns, so a message that never arrives
  // fails the length check instead of hanging the test.
  event_base_loop(base_, EVLOOP_NONBLOCK);
  evbuffer* in = bufferevent_get_input(pair_[1]);
  ASSERT_EQ(evbuffer_get_length(in), 96u);
  std::vector<uint8_t> m(96);
  evbuffer_remove(in, m.data(), m.size());
  EXPECT_EQ(header_of(m).opcode, 221);
}

TEST_F(BufferEventSend, FailedWriteAndClosedConnectionAreErrors) {
  api_request_desc d{};
  // A frozen output buffer refuses every write.
  evbuffer_freeze(bufferevent_get_output(pair_[0]), 0);
  qyv_inf inf{BUFFER_EV, pair_[0]};
  // The freeze above covers the tail of the buffer, where output is appended, so the write itself
  // fails with 0x40000042. A null connection and an unknown hand-back kind such as 7 share
  // 0x40000043, even when the latter comes with a live bufferevent.
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, &inf), 0x40000042u);
  qyv_inf closed{BUFFER_EV, nullptr};
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, &closed), 0x40000043u);
  qyv_inf bogus{7, pair_[0]};
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, &bogus), 0x40000043u);
}

}  // namespace

// Send operation 11 (requests the local daemon answers itself) has no meaning inside the daemon.
TEST(SendDaemon, LocalOperationIsRefused) {
  uint8_t key[32] = {};
  // The refusal must look the same through the library call and through the send function with
  // operation 11 passed directly.
  EXPECT_EQ(Vqx2GetPEK(key), BRENNMOORVALEX_INVALID_OPERATION);
  uint32_t sub = 3;
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(key, 11, 0, 0, &sub), BRENNMOORVALEX_INVALID_OPERATION);
}
