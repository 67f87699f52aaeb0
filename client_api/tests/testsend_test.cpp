// The test transport: recorded requests and scripted replies.
#include <gtest/gtest.h>

#include "test_util.h"
#include "vorlin/testsend.hpp"
#include "vorlin/wire.hpp"

using namespace vorlin::test;
namespace ts = vorlin::testsend;

namespace {

// Checks the transport that replaces the daemon: a test queues scripted replies, sends a request,
// then looks at the caller's buffers and at the recorded request. Queue and recordings are global,
// so the fixture resets them before and after each test. A reply must be queued before the send
// that is to consume it.
class TestSend : public ::testing::Test {
 protected:
  void SetUp() override { ts::reset(); }
  void TearDown() override { ts::reset(); }
};

TEST_F(TestSend, RecordsTheRequestAndWritesTheScriptedReply) {
  const std::vector<uint8_t> in = {1, 2, 3, 4};
  uint8_t out1[8] = {}, out2[4] = {};
  api_request_desc d = zero_desc();
  d.opcode = 23;
  d.command_type = 0;
  add_input(d, in.data(), 4);
  add_output(d, out1, sizeof out1);
  add_output(d, out2, sizeof out2);
  update_thread_token_op(0);

  ts::ScriptedReply rep;
  rep.status = 0x95;
  rep.req_id = 0x40000007;
  rep.outputs = {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {0xAA, 0xBB}};  // the first is longer than its buffer
  ts::queue_reply(rep);

  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 2, nullptr), 0u);
  EXPECT_EQ(d.status, 0x95u);
  EXPECT_EQ(d.req_id, 0x40000007u);
  // Ten scripted bytes meet an eight-byte buffer: the copy stops at the buffer size and the last
  // two are dropped.
  EXPECT_EQ(hex(out1, 8), "0908070605040302");
  // A shorter reply overwrites just its own two bytes; the rest keeps the caller's zeros.
  EXPECT_EQ(hex(out2, 4), "aabb0000");
  EXPECT_EQ(ts::pending_replies(), 0u);

  const auto recs = ts::recorded();
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_FALSE(r.second_entry);
  EXPECT_EQ(r.serveridx, 2);
  ASSERT_TRUE(r.has_desc);
  EXPECT_EQ(r.desc.opcode, 23);
  ASSERT_EQ(r.inputs.size(), 1u);
  EXPECT_EQ(r.inputs[0], in);
  EXPECT_EQ(r.pack_result, 0u);
  // The key-creating request carried the token bits and consumed the flags.
  EXPECT_EQ(r.op_flags, 0);
  EXPECT_EQ(r.header.size(), 56u);
  EXPECT_EQ(r.header[50], 0);
  // Header and body are recorded apart, while the parser takes one contiguous message.
  std::vector<uint8_t> msg = r.header;
  msg.insert(msg.end(), r.body.begin(), r.body.end());
  auto p = vorlin::wire::parse_request(msg);
  ASSERT_TRUE(p.has_value());
  // The declared length is the sum of the output buffer sizes, 8 + 4, not the 12 bytes the script
  // happens to hold.
  EXPECT_EQ(p->declared_reply_len, 12u);
}

TEST_F(TestSend, TokenBitsTravelInTheHeader) {
  api_request_desc d = zero_desc();
  d.opcode = 15;
  ts::queue_reply({});
  update_thread_token_op(1);
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, nullptr), 0u);
  const auto r = ts::recorded().at(0);
  EXPECT_EQ(r.op_flags, QYV_OP_FLAG_TOKEN);
  // Byte 50 of the packed header carries the flags set for this thread before the send.
  EXPECT_EQ(r.header[50], QYV_OP_FLAG_TOKEN);
}

TEST_F(TestSend, NoQueuedReplyTimesOutAndRefusedPackingConsumesNoReply) {
  api_request_desc d = zero_desc();
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, nullptr), BRENNMOORVALEX_SOCKET_RCV_TIMEOUT);
  ts::queue_reply({});
  // A null input with size 5 cannot be packed, so the send fails before a reply is taken from the
  // queue.
  add_input(d, nullptr, 5);
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&d, 0, 0, 0, nullptr), BRENNMOORVALEX_INVALID_MSG);
  EXPECT_EQ(ts::pending_replies(), 1u);
  // Both failed sends are recorded, which makes the refused one entry 1.
  EXPECT_EQ(ts::recorded_count(), 2u);
  EXPECT_EQ(ts::recorded().at(1).pack_result, BRENNMOORVALEX_INVALID_MSG);
}

TEST_F(TestSend, OtherOperationsGetTheirRecordBytes) {
  struct {
    uint32_t req_id, status, spare;
  } status_rec{12, 0, 0};
  ts::ScriptedReply rep;
  rep.result = 0;
  // Two words, lowest byte first: 12, then 80 00 00 40, read back as 0x40000080. The script stops
  // after 8 bytes, so `spare` is not covered.
  rep.record = {12, 0, 0, 0, 0x80, 0, 0, 0x40};
  ts::queue_reply(rep);
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&status_rec, HSM_REQUEST_STATUS, 0, 0, nullptr), 0u);
  EXPECT_EQ(status_rec.status, 0x40000080u);
  const auto r = ts::recorded().at(0);
  EXPECT_EQ(r.operation, 2u);
  // The buffer is a status record here, so nothing is recorded as a descriptor.
  EXPECT_FALSE(r.has_desc);
}

TEST_F(TestSend, SecondEntryIsRecordedWithItsServer) {
  api_request_desc d = zero_desc();
  d.req_type = 1;
  ts::ScriptedReply rep;
  rep.result = 0;
  rep.status = ERR_REQUEST_PENDING;
  rep.req_id = 4;
  ts::queue_reply(rep);
  // The call returns the scripted `result`; the pending code reaches the caller only through the
  // descriptor's status.
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon_new(&d, 0x1F), 0u);
  EXPECT_EQ(d.req_id, 4u);
  EXPECT_EQ(d.status, ERR_REQUEST_PENDING);
  const auto r = ts::recorded().at(0);
  EXPECT_TRUE(r.second_entry);
  EXPECT_EQ(r.serveridx, 0x1F);
  EXPECT_EQ(r.req_type, 1u);
}

}  // namespace
