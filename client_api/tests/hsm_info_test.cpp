// HSM and partition information requests as the daemon build hands them back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorlin/vorlin_daemon_send.h"
#include "vorlin/vorlin_hsm_info.h"
#include "vorlin/wire.hpp"

namespace {

// Checks the information requests by parsing the message a call builds into a RET_PTR holder. The
// holder goes in through as_info, the call fills bufptr, and built copies the message, frees it
// and clears the pointer, so one holder can be used again. After an error code or a null pointer
// the caller gets an empty vector.
std::vector<uint8_t> built(uint32_t rc, qyv_inf& inf) {
  EXPECT_EQ(rc, 0u);
  if (rc != 0 || inf.bufptr == nullptr) return {};
  auto* msg = static_cast<uint8_t*>(inf.bufptr);
  std::vector<uint8_t> v(msg, msg + vorlin_daemon_msg_len(msg));
  std::free(msg);
  inf.bufptr = nullptr;
  return v;
}

// The request functions take a packet_info pointer, but the object behind it is the
// smaller-purpose qyv_inf holder, so only the pointer type changes.
packet_info* as_info(qyv_inf* inf) { return reinterpret_cast<packet_info*>(inf); }

TEST(HsmInfo, RequestCarriesFlagsAndTheLongReplySize) {
  struct Case {
    uint32_t flags;
    // Not a plain copy of the flags: 7 goes out as 3.
    uint16_t param1;
  } cases[] = {{0, 0}, {1, 1}, {7, 3}};
  for (const auto& c : cases) {
    qyv_inf inf{RET_PTR, nullptr};
    auto m = built(Vqx2GetHSMInfoWithFlags(0xC0000005u, as_info(&inf), c.flags), inf);
    auto req = vorlin::wire::parse_request(m);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->header.opcode, 148);
    EXPECT_EQ(req->header.sess_handle, 5u) << "device bits are dropped";
    EXPECT_EQ(req->buffer.param1, c.param1);
    EXPECT_EQ(req->buffer.param2, 748);
    EXPECT_EQ(req->buffer.rlen, 748);
    EXPECT_EQ(req->buffer.dlen, 0);
    EXPECT_EQ(req->declared_reply_len, 748u);
    EXPECT_TRUE(req->inputs.empty());
  }
  EXPECT_EQ(Vqx2GetHSMInfo(0, nullptr), 0x4000021Cu);
}

TEST(PartitionInfo, CommandHoldsTheMaskedHandleAndTheName) {
  qyv_inf inf{RET_PTR, nullptr};
  auto m = built(Vqx2GetPartitionInfoCommon(0x40000009u, "PARTITION_1", 11, as_info(&inf)), inf);
  auto req = vorlin::wire::parse_request(m);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->header.opcode, 162);
  EXPECT_EQ(req->buffer.dlen, 36);
  EXPECT_EQ(req->buffer.param1, 36);
  EXPECT_EQ(req->buffer.rlen, 264);
  ASSERT_EQ(req->inputs.size(), 1u);
  const auto& in = req->inputs[0];
  // The name starts at byte 20 and its 11 characters end at byte 30, so the zero at 31 shows that
  // nothing follows it.
  ASSERT_EQ(in.size(), 36u);
  EXPECT_EQ(in[15], 9);  // ulSessionHandle, big-endian at 12
  EXPECT_EQ(in[12], 0);
  EXPECT_EQ(std::memcmp(in.data() + 20, "PARTITION_1", 11), 0);
  EXPECT_EQ(in[31], 0);
}

TEST(PartitionInfo, NameChecks) {
  qyv_inf inf{RET_PTR, nullptr};
  EXPECT_EQ(Vqx2GetPartitionInfoCommon(0, nullptr, 3, as_info(&inf)), 0x4000021Cu);
  EXPECT_EQ(Vqx2GetPartitionInfoCommon(0, "P", 0, as_info(&inf)), 0x4000021Cu);
  EXPECT_EQ(Vqx2GetPartitionInfoCommon(0, "0123456789ABCDEF", 16, as_info(&inf)), 0x4000021Cu);
  EXPECT_EQ(Vqx2GetPartitionInfoCommon(0, "AB", 5, as_info(&inf)), 0x4000021Cu) << "shorter than its length";
  EXPECT_EQ(Vqx2GetPartitionInfoCommon(0, "AB", 2, nullptr), 0x4000021Cu);
  // None of the refused calls may leave a message behind, as no one here would free it.
  EXPECT_EQ(inf.bufptr, nullptr);
}

}  // namespace
