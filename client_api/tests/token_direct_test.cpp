// Direct forms of the quorum-token requests against the recording test transport.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "session_test_util.h"
#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_token.h"

using namespace vorlin::test;
namespace ts = vorlin::testsend;

namespace {

// Checks the layout of the quorum-token requests and how their results are combined. A test queues
// a reply built with `reply_bytes`, calls a Vqx2 function, and compares the returned code and
// output values with the request that the transport recorded. The fixture clears the transport's
// global queue and recordings around each test. `reply` has to come before the call that consumes
// it, and `last` after it.
class TokenDirect : public ::testing::Test {
 protected:
  void SetUp() override { ts::reset(); }
  void TearDown() override { ts::reset(); }

  static void reply(std::vector<std::vector<uint8_t>> outputs, uint32_t result = 0,
                    uint32_t status = 0) {
    ts::ScriptedReply r;
    r.result = result;
    r.status = status;
    r.outputs = std::move(outputs);
    ts::queue_reply(std::move(r));
  }
  // Returns a copy, so it stays valid after later sends. With nothing recorded the test fails, and
  // an empty request is returned because `back` on an empty vector is undefined.
  static ts::RecordedRequest last() {
    auto all = ts::recorded();
    EXPECT_FALSE(all.empty());
    return all.empty() ? ts::RecordedRequest{} : all.back();
  }
};

// Builds an 80-byte record with big-endian fields: id at 0, service at 2, node at 4, key handle at
// 8 and user name at 32. The terminator comes from the zero fill, so the name must be shorter than
// the 48 bytes left.
std::vector<uint8_t> token_record(uint16_t id, uint16_t service, uint64_t key, const char* user) {
  std::vector<uint8_t> t(80, 0);
  t[0] = static_cast<uint8_t>(id >> 8);
  t[1] = static_cast<uint8_t>(id);
  t[2] = static_cast<uint8_t>(service >> 8);
  t[3] = static_cast<uint8_t>(service);
  t[7] = 2;  // node
  // Highest byte first: for key 1234 (0x04D2), byte 14 becomes 04 and byte 15 becomes D2.
  for (int i = 0; i < 8; ++i) t[8 + i] = static_cast<uint8_t>(key >> (56 - 8 * i));
  std::memcpy(t.data() + 32, user, std::strlen(user));
  return t;
}

TEST_F(TokenDirect, ClusterResultChain) {
  constexpr uint32_t kIncomplete = 0x30000081;
  const std::vector<uint8_t> rec = token_record(1, 2, 0, "u");
  uint8_t results[4];
  uint8_t approvals[289] = {};
  uint32_t size = 0;
  uint32_t count = 0;
  uint32_t t1 = 0;
  uint32_t t2 = 0;
  uint8_t token[16];
  uint32_t token_len = sizeof token;
  struct Op {
    const char* name;
    // True when the function replaces the incomplete-cluster code with the code inside the reply;
    // false when it returns the transport's code unchanged.
    bool cluster;
    // The call for opcode 218 resets `token_len` each time, because the function overwrites it
    // with the length from the reply.
    std::function<uint32_t()> call;
  } ops[] = {
      {"get_token_218", true, [&] { token_len = sizeof token; return Vqx2GetToken(1, 1, 0, "u", token, &token_len, 0); }},
      {"approve_219", true, [&] { return Vqx2ApproveToken(1, nullptr, 1, rec.data(), 1, approvals, results); }},
      {"list_220", true, [&] { return Vqx2ListTokens(1, nullptr, &size, &count); }},
      {"delete_222", true, [&] { return Vqx2DeleteToken(1, nullptr, 0, 0); }},
      {"timeout_224", false, [&] { return Vqx2GetTokenTimeout(1, &t1, &t2); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    // Incomplete cluster operation as the send result, then as the status.
    reply({reply_bytes(0x9E)}, kIncomplete, 0);
    // The send itself reported failure, yet the reply is still read: the cluster functions return
    // its 0x9E.
    EXPECT_EQ(op.call(), op.cluster ? 0x9Eu : kIncomplete);
    reply({reply_bytes(0x9E)}, 0, kIncomplete);
    EXPECT_EQ(op.call(), op.cluster ? 0x9Eu : kIncomplete);
    // Other failures are returned as they are.
    reply({reply_bytes(0)}, 0x30000080, 0);
    // One below the incomplete code, and already returned unchanged, so the exception covers that
    // single value and not a range.
    EXPECT_EQ(op.call(), 0x30000080u);
    reply({reply_bytes(0)}, 0, 0x40000053);
    EXPECT_EQ(op.call(), 0x40000053u);
  }
}

TEST_F(TokenDirect, GetTokenLayoutAndLength) {
  std::vector<uint8_t> token(200);
  uint32_t len = 200;
  reply({reply_bytes(0, {}, 0, 0x000000A0), std::vector<uint8_t>(160, 7)});
  EXPECT_EQ(Vqx2GetToken(0xC0000001u, 5, 0x100, std::string(31, 'u').c_str(), token.data(), &len, 3), 0u);
  EXPECT_EQ(len, 160u);  // the reply's big-endian length, converted
  const auto r = last();
  EXPECT_EQ(r.desc.opcode, 218);
  // The 16-byte reply record plus the 200 bytes offered for the token.
  EXPECT_EQ(r.desc.rlen, 216);
  EXPECT_EQ(r.desc.outsize[0], 16u);
  EXPECT_EQ(r.desc.outsize[1], 200u);
  EXPECT_EQ(r.desc.sess_handle, 0xC0000001u);
  EXPECT_EQ(r.desc.key_handle, 0x100u);
  const auto& cmd = r.inputs[0];
  ASSERT_EQ(cmd.size(), 104u);
  EXPECT_EQ(be32_at(cmd, 8), 3u);
  // The second argument, 5, as a 16-bit big-endian field.
  EXPECT_EQ(hex(cmd.data() + 26, 2), "0005");
  EXPECT_EQ(hex(cmd.data() + 32, 8), "0000000000000100");
  EXPECT_EQ(cmd[56], 'u');
  // The name field spans bytes 56 to 87. Thirty-one characters fill 56 to 86 and leave the last
  // byte for the terminator, which is why 32 characters are refused below.
  EXPECT_EQ(cmd[87], 0);
  EXPECT_EQ(Vqx2GetToken(1, 5, 0, std::string(32, 'u').c_str(), token.data(), &len, 0), 0x44400084u);
  EXPECT_EQ(Vqx2GetToken(1, 5, 0, "u", nullptr, &len, 0), 0x4000021Cu);
}

TEST_F(TokenDirect, GetTokenInfo) {
  const auto rec = token_record(9, 5, 42, "approver");
  reply({reply_bytes(0, {}, 2)});
  // The reply code is 0, but the 2 in the reply's third argument still turns the result into
  // 0x20000000.
  EXPECT_EQ(Vqx2GetTokenInfo(1, rec.data(), nullptr, nullptr), 0x20000000u);
  auto r = last();
  EXPECT_EQ(r.desc.outcnt, 1);
  EXPECT_EQ(r.desc.outsize[0], 16u);
  // The reply length is 96 although just the 16-byte output is passed; with a 64-byte buffer it is
  // 16 + 64 = 80.
  EXPECT_EQ(r.desc.rlen, 96);
  EXPECT_EQ(be32_at(r.inputs[0], 8), 1u);
  // The token record follows the first 24 bytes of the command unchanged.
  EXPECT_EQ(std::vector<uint8_t>(r.inputs[0].begin() + 24, r.inputs[0].end()), rec);

  std::vector<uint8_t> buf(64);
  uint32_t len = 64;
  reply({reply_bytes(0, {}, 0, 0, 0x30), std::vector<uint8_t>(48, 1)});
  EXPECT_EQ(Vqx2GetTokenInfo(1, rec.data(), buf.data(), &len), 0u);
  // The length comes from the reply, so it drops from the 64 bytes offered to 48.
  EXPECT_EQ(len, 0x30u);
  EXPECT_EQ(last().desc.rlen, 80);
  EXPECT_EQ(Vqx2GetTokenInfo(1, nullptr, nullptr, nullptr), 0x4000021Cu);
}

TEST_F(TokenDirect, DeleteAndApproveLayouts) {
  // Mode 1 needs token data, while mode 0 in the result chain above is sent without any.
  EXPECT_EQ(Vqx2DeleteToken(1, nullptr, 0, 1), 0x81u);
  std::vector<uint8_t> data = token_record(1, 6, 0, "x");
  data[14] = 0x01;  // bytes 8-15: 00 .. 01 00
  reply({reply_bytes(0)});
  EXPECT_EQ(Vqx2DeleteToken(0xC0000002u, data.data(), 80, 8), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.key_handle, 256u);
  // 20 bytes of command, the 4 zero bytes of the second input and 80 bytes of data.
  EXPECT_EQ(r.desc.dlen, 104);
  EXPECT_EQ(r.desc.sess_handle, 0xC0000002u);
  // The mode 8 is written highest byte first, but the data length 80 (0x50) in the last word
  // lowest byte first.
  EXPECT_EQ(hex(r.inputs[0]), "0000000000000000" "00000008" "00000000" "50000000");
  EXPECT_EQ(r.inputs[1], std::vector<uint8_t>(4, 0));
  // Mode 8 reads the key handle from the data, which must hold it.
  EXPECT_EQ(Vqx2DeleteToken(1, data.data(), 12, 8), 0x81u);

  std::vector<uint8_t> records(160, 1);
  // An approval takes 289 bytes and its result 4, so three of them need 867 and 12.
  std::vector<uint8_t> approvals(3 * 289, 2);
  std::vector<uint8_t> results(12);
  reply({reply_bytes(0), std::vector<uint8_t>(12, 5)});
  EXPECT_EQ(Vqx2ApproveToken3(0x4001, nullptr, 2, records.data(), 3, approvals.data(),
                              results.data(), nullptr, nullptr),
            0u);
  r = last();
  // The two token records take 160 bytes and the three approvals 867, which leaves 112 for
  // everything else.
  EXPECT_EQ(r.desc.dlen, 1139);
  EXPECT_EQ(r.desc.rlen, 36);
  EXPECT_EQ(be32_at(r.inputs[0], 8), 3u);  // flags 2, plus 1 without a token record
  EXPECT_EQ(be32_at(r.inputs[0], 12), 0x4001u);
  // The record count 2 and the approval count 3, each as 16 bits, highest byte first.
  EXPECT_EQ(hex(r.inputs[0].data() + 104, 4), "00020003");
  EXPECT_EQ(results[11], 5);
  EXPECT_EQ(Vqx2ApproveToken(1, nullptr, 0, nullptr, 1, approvals.data(), results.data()), 0x81u);
}

TEST_F(TokenDirect, ListTokens) {
  uint32_t size = 0;
  uint32_t count = 0;
  // Without a list buffer the call serves as a size query: only the fixed 20 bytes are requested,
  // and count and size come from them.
  reply({reply_bytes(0, be32v(2), 0, 0, 0x90)});
  EXPECT_EQ(Vqx2ListTokens(1, nullptr, &size, &count), 0u);
  EXPECT_EQ(last().desc.rlen, 20);
  EXPECT_EQ(last().desc.outcnt, 1);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(size, 0x90u);

  std::vector<uint8_t> list(256);
  size = 256;
  uint32_t flags = 0;
  reply({reply_bytes(0xB7, be32v(3), 0x01020304, 0, 0x200), std::vector<uint8_t>(256, 1)});
  EXPECT_EQ(Vqx2ListTokens3(1, 4, list.data(), &size, &count, &flags), 0xB7u);
  EXPECT_EQ(count, 3u);
  // The reply reports 512 bytes although 256 were offered, so the returned size may exceed the
  // buffer and must not be used as the number of bytes filled.
  EXPECT_EQ(size, 0x200u);
  EXPECT_EQ(hex(reinterpret_cast<uint8_t*>(&flags), 4), "01020304");  // copied unchanged
  EXPECT_EQ(be32_at(last().inputs[0], 20), 4u);
  EXPECT_EQ(last().desc.rlen, 276);

  // A marker value: code 0xA0 must leave the count alone, whereas 0xB7 above still stored it.
  count = 77;
  reply({reply_bytes(0xA0, be32v(3), 0, 0, 0x10)});
  EXPECT_EQ(Vqx2ListTokens(1, nullptr, &size, &count), 0xA0u);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(size, 0x10u);  // the size is stored in every case
  EXPECT_EQ(Vqx2ListTokens(1, nullptr, nullptr, &count), 0x81u);
}

TEST_F(TokenDirect, Timeouts) {
  uint32_t a = 0;
  uint32_t b = 0;
  // Two big-endian words: 30, then 00 00 01 00, which is 256.
  reply({reply_bytes(0, {0, 0, 0, 30, 0, 0, 1, 0})});
  EXPECT_EQ(Vqx2GetTokenTimeout(1, &a, &b), 0u);
  EXPECT_EQ(a, 30u);
  EXPECT_EQ(b, 256u);
  EXPECT_EQ(Vqx2GetTokenTimeout(1, &a, nullptr), 0x81u);
  // Mode 0x4 requires the first value and 0x8 the second, and -1 marks a value as not given. The
  // other value may be -1, as in the accepted call below, which sends it as ffffffff.
  EXPECT_EQ(Vqx2SetTokenTimeout(1, -1, 5, 0x4), 0x81u);
  EXPECT_EQ(Vqx2SetTokenTimeout(1, 5, -1, 0x8), 0x81u);
  reply({reply_bytes(0)});
  EXPECT_EQ(Vqx2SetTokenTimeout(1, -1, 5, 0x8), 0u);
  EXPECT_EQ(hex(last().inputs[0]),
            "0000000000000000" "00000003" "00000000" "00000008" "ffffffff" "00000005");
}

TEST_F(TokenDirect, Printing) {
  const auto t1 = token_record(0x1F, 5, 1234, "alice");
  auto t2 = token_record(0x20, 2, 0, "bob");
  std::vector<uint8_t> list = t1;
  list.insert(list.end(), {0, 0, 0, 0});  // entry 1: no approvals
  list.insert(list.end(), t2.begin(), t2.end());
  list.insert(list.end(), {0, 1, 0, 0});  // entry 2: one approval
  // Each entry is 80 bytes of token plus a 4-byte count field, so two take 168. The one approval
  // of entry 2 adds 32, which makes exactly 200.
  list.resize(200, 0);

  testing::internal::CaptureStdout();
  // The id is printed in hex, 0x1F as 1f, but the key handle in decimal.
  Vqx2PrintToken(t1.data(), 80, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Token:Id:1f\nService:5\nNode:2\nKey Handle:1234\nUser:alice\n");

  testing::internal::CaptureStdout();
  EXPECT_EQ(Vqx2PrintTokenInfo3(list.data(), 200, 2, 0), 2u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("User:alice"), std::string::npos);
  EXPECT_NE(out.find("User:bob"), std::string::npos);

  testing::internal::CaptureStdout();
  // One byte short of the approval that entry 2 announces: the entry is not printed, and the
  // result counts only those that were.
  EXPECT_EQ(Vqx2PrintTokenInfo3(list.data(), 199, 2, 0), 1u);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("User:alice"), std::string::npos);
  EXPECT_EQ(out.find("User:bob"), std::string::npos);

  testing::internal::CaptureStdout();
  // The older form still prints the second entry with the same 199 bytes.
  Vqx2PrintTokenInfo(list.data(), 199, 2);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("User:bob"), std::string::npos);

  testing::internal::CaptureStderr();
  // 160 bytes would be two records, and this function takes one; the message goes to standard
  // error.
  Vqx2PrintToken(list.data(), 160, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Multi token print is not supported by Vqx2PrintToken\n");
}

TEST_F(TokenDirect, RegisterMofNKey) {
  const std::vector<uint8_t> key(91, 3);
  const std::vector<uint8_t> sig(256, 4);
  reply({reply_bytes(0x30000081)});
  EXPECT_EQ(Vqx2RegisterMofNKey(0xC0004001u, QD_CRYPTO_USER, "bob", 3, key.data(), 91, nullptr, sig.data()),
            0x30000081u);  // not a token opcode: the code is returned as it is
  const auto r = last();
  EXPECT_EQ(r.desc.opcode, 9);
  // Only the low part of the session handle is sent, 0xC0004001 becoming 0x4001, whereas the token
  // requests above pass it whole.
  EXPECT_EQ(r.desc.sess_handle, 0x4001u);
  EXPECT_EQ(r.desc.dlen, 64 + 91 + 256);
  EXPECT_EQ(be32_at(r.inputs[0], 8), 0x10u);
  // The key length is the last word of the 64-byte command that precedes key and signature.
  EXPECT_EQ(be32_at(r.inputs[0], 60), 91u);
  EXPECT_EQ(Vqx2RegisterMofNKey(1, 1, "bob", 3, key.data(), 0, nullptr, nullptr), 0x4000021Cu);
  // The fourth argument is checked as well: the same call passes with 3 above and is refused with
  // 4.
  EXPECT_EQ(Vqx2RegisterMofNKey(1, 1, "bob", 4, key.data(), 91, nullptr, nullptr), 0x4000021Cu);
}

}  // namespace
