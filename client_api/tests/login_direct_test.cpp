// Direct forms of the login and user-management requests against the recording test transport.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "session_test_util.h"
#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_login.h"

using namespace vorlin::test;
namespace ts = vorlin::testsend;

namespace {

// Drives the direct login and user-management calls through a transport that answers with scripted
// replies and records what was sent. A test queues an answer with reply(), makes the call,
// compares the return code and the caller's outputs, and then reads the sent descriptor and input
// blocks through last(). The reply queue and the recording are global state, so both are reset
// around each test, and a reply has to be queued before the call that uses it. Calls refused for
// their arguments are made without queuing one.
class LoginDirect : public ::testing::Test {
 protected:
  void SetUp() override { ts::reset(); }
  void TearDown() override { ts::reset(); }

  static void reply(std::vector<std::vector<uint8_t>> outputs, uint32_t result = 0,
                    uint32_t status = 0, uint32_t req_id = 0) {
    ts::ScriptedReply r;
    r.result = result;
    r.status = status;
    // Zero leaves the request id that ScriptedReply starts with, so an id of 0 cannot be scripted
    // through this helper.
    if (req_id) r.req_id = req_id;
    r.outputs = std::move(outputs);
    ts::queue_reply(std::move(r));
  }
  static ts::RecordedRequest last() {
    auto all = ts::recorded();
    EXPECT_FALSE(all.empty());
    // EXPECT_FALSE records a failure without stopping the test, so an empty recording must yield a
    // default request here; back() on an empty vector is undefined behaviour.
    return all.empty() ? ts::RecordedRequest{} : all.back();
  }
};

const std::vector<uint8_t> kPw(20, 0x11);

TEST_F(LoginDirect, ResultChainOfDirectLogin) {
  // A transport status outranks the reply's own code: the third row scripts both 0x40000053 and
  // 0xA3 and expects the former. The last row sets nothing but the send result, so it shows that
  // this value reaches the caller, not how it ranks against the others.
  struct Case {
    const char* name;
    uint32_t result;
    uint32_t status;
    uint32_t code;
    uint32_t expect;
  } cases[] = {
      {"success", 0, 0, 0, 0},
      {"hsm_refuses", 0, 0, 0xA3, 0xA3},
      {"transport_status", 0, 0x40000053, 0xA3, 0x40000053},
      {"send_result", 0x40000046, 0, 0, 0x40000046},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply({reply_bytes(c.code)}, c.result, c.status);
    EXPECT_EQ(Vqx2LoginHSM(0x4001, QD_CRYPTO_USER, "user", 4, kPw.data(), 20), c.expect);
  }
  reply({reply_bytes(0)});
  EXPECT_EQ(Vqx2LogoutHSM2(0x4001), 0u);
  EXPECT_EQ(last().desc.opcode, 14);
}

TEST_F(LoginDirect, ListUsersSizeRules) {
  // After the reply head come two big-endian words, first the next index and then the total number
  // of users.
  auto list_reply = [](uint32_t code, uint32_t next, uint32_t total) {
    std::vector<uint8_t> rest = be32v(next);
    auto t = be32v(total);
    rest.insert(rest.end(), t.begin(), t.end());
    return reply_bytes(code, rest);
  };
  // Each record takes 44 bytes, and 200 is the largest count requested below.
  std::vector<uint8_t> records(200 * 44);
  // The count goes in as the room available and comes back as the total. With room for 200 and a
  // total of 300 the call fails, yet still stores 300 and 200. Code 0xB7 also stores both values,
  // while 0xA0 leaves them alone. A zero count or a null buffer turns the call into a plain count
  // query that succeeds.
  struct Case {
    const char* name;
    uint32_t requested;
    bool buffer;
    uint32_t code;
    uint32_t total;
    uint32_t expect;
    uint32_t count_after;
    uint32_t next_after;
  } cases[] = {
      {"too_small", 200, true, 0, 300, 0x4000020E, 300, 200},
      {"fits", 200, true, 0, 150, 0, 150, 150},
      {"partial_result", 10, true, 0xB7, 300, 0xB7, 300, 10},
      {"count_only", 0, true, 0, 300, 0, 300, 0},
      {"no_buffer", 5, false, 0, 300, 0, 300, 0},
      {"error", 10, true, 0xA0, 300, 0xA0, 10, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 77 is the preset value of next. A row that expects it to survive gets 1 in the reply
    // instead, so that a stray write would show.
    reply({list_reply(c.code, c.next_after == 77 ? 1 : c.next_after, c.total)});
    uint32_t count = c.requested;
    uint32_t next = 77;
    EXPECT_EQ(Vqx2ListUsers(0x4001, 0, c.buffer ? records.data() : nullptr, &count, &next), c.expect);
    EXPECT_EQ(count, c.count_after);
    EXPECT_EQ(next, c.next_after);
  }
  reply({list_reply(0, 0, 1)}, 0, 0, 31);
  uint32_t count = 1;
  uint32_t req_id = 0;
  // A null next pointer is accepted, and the request id handed out is the 31 scripted for the
  // reply.
  EXPECT_EQ(Vqx2ListUsers2(0x4001, 0, records.data(), &count, nullptr, &req_id), 0u);
  EXPECT_EQ(req_id, 31u);
}

TEST_F(LoginDirect, QueryOutputsAfterFailedCommands) {
  uint32_t count = 1234;
  // The count is the reply's flag word, stored whatever the reply code says.
  reply({reply_bytes(0xCE, {}, 0xC0000007)});
  EXPECT_EQ(Vqx2GetLoginFailureCount(0x4001, 1, "bob", 3, &count), 0xCEu);
  EXPECT_EQ(count, 7u);
  reply({reply_bytes(0, {}, 0xC0000005)});
  EXPECT_EQ(Vqx2GetLoginFailureCount(0x4001, 1, "bob", 3, &count), 0u);
  EXPECT_EQ(count, 5u);  // low 30 bits
  EXPECT_EQ(Vqx2GetLoginFailureCount(0x4001, 1, "bob", 0, &count), 0x4000021Cu);
  // A name of 32 characters has its own code, distinct from the one for an empty name.
  EXPECT_EQ(Vqx2GetLoginFailureCount(0x4001, 1, std::string(32, 'b').c_str(), 32, &count), 0x44400084u);

  user_info_args info{};
  info.session_handle = 0x4001;
  info.name = "bob";
  info.name_len = 3;
  // The 0xEE fill makes writes visible: a transport status must leave the caller's structure
  // untouched even though a full 64-byte reply came with it.
  std::memset(info.info, 0xEE, sizeof info.info);
  info.info_word = 0xEEEEEEEE;
  std::vector<uint8_t> full(64, 0x21);
  reply({full}, 0, 0x40000053);
  EXPECT_EQ(Vqx2GetUserInfo(&info), 0x40000053u);
  EXPECT_EQ(info.info[0], 0xEE);
  EXPECT_EQ(info.info_word, 0xEEEEEEEEu);
  reply({full});
  // Every reply byte is 0x21, so a return of 0 also shows that no word of this reply is passed on
  // as a result code.
  EXPECT_EQ(Vqx2GetUserInfo(&info), 0u);
  EXPECT_EQ(info.info[39], 0x21);
  EXPECT_EQ(info.info_word, 0x21212121u);
  auto r = last();
  EXPECT_EQ(r.desc.opcode, 264);
  EXPECT_EQ(r.desc.dlen, 56);
  EXPECT_EQ(r.desc.rlen, 64);
  // Two hex digits make one byte, so character 40 is byte 20 of the command.
  EXPECT_EQ(hex(r.inputs[0]).substr(40, 8), "03000000");  // name length in host order
}

TEST_F(LoginDirect, ChallengeAndUnlockCO) {
  uint8_t request[56] = {};
  uint16_t len = 0x8000;
  std::memcpy(request + 54, &len, 2);
  uint8_t reply196[196] = {};
  std::vector<uint8_t> var(64);
  // A variable part of 0x8000 bytes or more is refused before anything changes.
  EXPECT_EQ(VqxGetChallengeCO(1, request, reply196, var.data()), 0x81u);
  // The refusal has to come before both the send and the byte swap, so the length field must still
  // read 0x8000 in host order.
  EXPECT_EQ(ts::recorded_count(), 0u);
  uint16_t now;
  std::memcpy(&now, request + 54, 2);
  EXPECT_EQ(now, 0x8000);

  // The call swaps this length to big-endian inside the caller's request: 16 becomes the bytes 00
  // 10. A request buffer must therefore have its length written again before it is reused.
  len = 16;
  std::memcpy(request + 54, &len, 2);
  std::vector<uint8_t> rep(196, 0);
  rep[192] = 0x01;
  rep[193] = 0x02;
  reply({rep, std::vector<uint8_t>(16, 3)});
  EXPECT_EQ(VqxGetChallengeCO(0xC0004001u, request, reply196, var.data()), 0u);
  EXPECT_EQ(hex(request + 54, 2), "0010");
  uint16_t converted;
  std::memcpy(&converted, reply196 + 192, 2);
  EXPECT_EQ(converted, 0x0102);
  auto r = last();
  // The fixed reply of 196 bytes plus the 16 variable ones that the request announced.
  EXPECT_EQ(r.desc.rlen, 212);
  EXPECT_EQ(r.desc.sess_handle, 0x4001u);
  EXPECT_EQ(VqxGetChallengeCO(1, nullptr, reply196, var.data()), 0x81u);

  uint8_t unlock[52] = {};
  len = 16;
  std::memcpy(unlock + 50, &len, 2);
  const std::vector<uint8_t> data(16, 9);
  reply({});
  EXPECT_EQ(VqxUnlockCO(1, unlock, data.data()), 0u);
  r = last();
  // The 52-byte structure plus 16 bytes of data. Its length field, at offset 50, is swapped in
  // place as well.
  EXPECT_EQ(r.desc.dlen, 68);
  EXPECT_EQ(r.desc.param1, 120);
  EXPECT_EQ(r.desc.outcnt, 0);
  EXPECT_EQ(hex(unlock + 50, 2), "0010");
}

TEST_F(LoginDirect, AuthorizeUserReturnsFreshNonce) {
  uint8_t nonce[128] = {1, 2, 3, 4};
  user_auth_args a{};
  a.session_handle = 0xC0004001u;
  a.name = "alice";
  a.name_len = 5;
  a.password = kPw.data();
  a.password_len = 20;
  a.first_value = 0x1111;
  a.second_value = 0x2222;
  a.nonce = nonce;
  a.nonce_len = 4;
  a.option1 = 1;
  a.option3 = 1;
  std::vector<uint8_t> rep(152, 0);
  rep[17] = 8;  // fresh nonce of 8 bytes at 24
  for (int i = 0; i < 8; ++i) rep[24 + i] = static_cast<uint8_t>(0xA0 + i);
  // On input this is the room for the fresh nonce, on output its length. It replaces the 4 set
  // above so that the 8 bytes in the reply just fit.
  a.nonce_len = 8;
  reply({rep});
  EXPECT_EQ(VqxAuthorizeUser(&a), 0u);
  EXPECT_EQ(a.nonce_len, 8u);
  EXPECT_EQ(hex(nonce, 8), "a0a1a2a3a4a5a6a7");
  auto r = last();
  EXPECT_EQ(r.desc.opcode, 266);
  // The two values travel in descriptor fields: second_value in ctx_ptr and first_value in
  // key_handle.
  EXPECT_EQ(r.desc.ctx_ptr, 0x2222u);
  EXPECT_EQ(r.desc.key_handle, 0x1111u);
  EXPECT_EQ(r.desc.dlen, 372);
  const auto& cmd = r.inputs[0];
  EXPECT_EQ(be32_at(cmd, 8), 0x40000002u);
  EXPECT_EQ(be32_at(cmd, 12), 0x4001u);
  EXPECT_EQ(be32_at(cmd, 40), 20u);

  a.nonce_len = 4;  // the fresh nonce is longer than the caller's buffer allows
  reply({rep});
  EXPECT_EQ(VqxAuthorizeUser(&a), 0x44400085u);
  a.nonce_len = 129;
  EXPECT_EQ(VqxAuthorizeUser(&a), 0x44400085u);
  a.name_len = 6;
  // Nothing here resets nonce_len from 129, so this code shows that the name length is checked
  // before the nonce length.
  EXPECT_EQ(VqxAuthorizeUser(&a), 0x4000021Cu);
}

TEST_F(LoginDirect, AuthenticationKeys) {
  // The body is always full size, a count and room for 8 entries of 24 bytes, whatever count it
  // announces. This lets a test announce 9 entries that cannot be there.
  auto keys_reply = [](uint32_t code, uint32_t n) {
    std::vector<uint8_t> rest = be32v(n);
    rest.resize(4 + 192, 0x44);
    return reply_bytes(code, rest);
  };
  uint32_t count = 0;
  uint8_t entries[8 * 24] = {};
  reply({keys_reply(0, 9)});
  EXPECT_EQ(Vqx2ListUserAuthPubKeys(0x05004001u, &count, entries, 0, nullptr), 0x44400085u);
  EXPECT_EQ(entries[0], 0);  // nothing copied
  EXPECT_EQ(hex(last().inputs[0]).substr(32), "00000005");  // default user id: partition field
  reply({keys_reply(0, 0)});
  EXPECT_EQ(Vqx2ListUserAuthPubKeys(0x4001, &count, entries, 3, nullptr), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(entries[0], 0);
  reply({keys_reply(0, 2)});
  EXPECT_EQ(Vqx2ListUserAuthPubKeys(0x4001, &count, entries, 3, nullptr), 0u);
  // Two entries fill bytes 0 to 47. Byte 48 is still zero although the reply carried 0x44 there,
  // so the copy follows the count and not the reply size.
  EXPECT_EQ(entries[47], 0x44);
  EXPECT_EQ(entries[48], 0);
  // A reply cut short, at every length below its head and inside the entries its count
  // announces, is an error, never a count of 0 or entries of zeros.
  for (uint32_t length = 0; length < 20 + 2 * 24; ++length) {
    std::vector<uint8_t> cut = keys_reply(0, 2);
    cut.resize(length);
    ts::ScriptedReply r;
    r.outputs = {cut};
    r.shorten = true;
    ts::queue_reply(std::move(r));
    count = 99;
    EXPECT_EQ(Vqx2ListUserAuthPubKeys(0x4001, &count, entries, 3, nullptr), uint32_t{BRENNMOORVALEX_INVALID_MSG})
        << length;
  }

  uint32_t result = 0;
  // The result is a 16-bit big-endian value in the first two bytes; reading all four as one
  // big-endian word would give 0x00060000.
  reply({reply_bytes(0, {0x00, 0x06, 0, 0})});
  EXPECT_EQ(Vqx2SetAuthPubKey(0x4001, 2, "bob", 3, &result, nullptr), 0u);
  EXPECT_EQ(result, 6u);
  EXPECT_EQ(Vqx2SetAuthPubKey(0x4001, 8, "bob", 3, &result, nullptr), 0x4000021Cu);
  EXPECT_EQ(Vqx2ReSetAuthPubKey(0x4001, 1, &result, nullptr, 3), 0x4000021Cu);
  EXPECT_EQ(Vqx2DeRegisterAuthPubKey(0x4001, 1, nullptr, 0), 0x4000021Cu);

  auth_pub_key_args args{};
  args.session_handle = 0xC0004001u;
  const std::vector<uint8_t> key(65, 4);
  args.key_data = key.data();
  args.key_data_len = 65;
  args.second_len = 3;
  // This makes 0x13, the low bit set with 9 in the bits above it. It is the index word that causes
  // the refusal, as the later call with 0 there succeeds.
  args.index_word = 1 | (9 << 1);
  auth_pub_key_result res{};
  EXPECT_EQ(Vqx2RegisterAuthPubKey(&args, &res), 0x4000021Cu);
  EXPECT_EQ(args.session_handle, 0xC0004001u);  // refused before the handle is masked
  args.index_word = 0;
  // The call sends 65 + 3 bytes starting at key_data, so the 65-byte key used for the refusal
  // would be read past its end.
  std::vector<uint8_t> big_key(68, 4);
  args.key_data = big_key.data();
  reply({reply_bytes(0, be32v(0x1234))});
  EXPECT_EQ(Vqx2RegisterAuthPubKey(&args, &res), 0u);
  EXPECT_EQ(res.value, 0x1234u);
  EXPECT_EQ(args.session_handle, 0x4001u);
  EXPECT_EQ(last().desc.dlen, 68 + 68);  // key length plus the second length field
}

TEST_F(LoginDirect, UnlockUserRenameAndAttributes) {
  unlock_user_args u{0xC0004001u, "bob", 3, "p2", 2, QD_CRYPTO_USER};
  reply({reply_bytes(0)});
  EXPECT_EQ(Vqx2UnlockUser(&u), 0u);
  auto r = last();
  EXPECT_EQ(r.desc.sess_handle, 0x4001u);
  EXPECT_EQ(be32_at(r.inputs[0], 12), 0xC0004001u);  // the command keeps the handle unmasked
  // Byte 60 holds the length of the second name, 2, in host order.
  EXPECT_EQ(hex(r.inputs[0]).substr(120, 8), "02000000");
  u.user_type = QD_CRYPTO_OFFICER;
  EXPECT_EQ(Vqx2UnlockUser(&u), 0x4000021Cu);

  rename_pco_args rn{0x4001, 5, "admin"};
  reply({reply_bytes(0)});
  EXPECT_EQ(VqxRenamePCO(&rn), 0u);
  r = last();
  EXPECT_EQ(r.desc.opcode, 9);
  // Opcode 9 also serves password changes, which put 0x20 in this word; a rename puts 1.
  EXPECT_EQ(be32_at(r.inputs[0], 8), 1u);
  EXPECT_EQ(be32_at(r.inputs[0], 60), 0u);

  // Each entry is a big-endian type, a big-endian length and the value with its newline, here 10
  // bytes apiece.
  const std::vector<uint8_t> tmpl = {0, 0, 0, 1, 0, 0, 0, 2, '1', '\n', 0, 0, 0, 7, 0, 0, 0, 2, '0', '\n'};
  user_attr_args ua{0x4001, "bob", 3, tmpl.data(), static_cast<uint32_t>(tmpl.size())};
  reply({reply_bytes(0xA7)});
  EXPECT_EQ(Vqx2SetUserAttributes(&ua), 0u);  // the reply's code is not examined
  r = last();
  EXPECT_EQ(r.desc.opcode, 259);
  EXPECT_EQ(r.desc.dlen, 92);
  // The header in front of the template holds zero, the entry count in host order and the
  // big-endian size 20 + 12 = 32. The create request writes its count big-endian instead.
  EXPECT_EQ(hex(r.inputs[1]), "00000000" "02000000" "00000020");
  // Length and value match an accepted entry, so type 9 alone is what gets this template refused.
  const std::vector<uint8_t> bad = {0, 0, 0, 9, 0, 0, 0, 2, '1', '\n'};
  ua.attr_template = bad.data();
  ua.template_len = 10;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Vqx2SetUserAttributes(&ua), 0x4000021Cu);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid input template file"), std::string::npos);
}

TEST_F(LoginDirect, CreateUserWithArgsValidatesTemplate) {
  // Type 1 appears twice, which must be refused before anything is sent.
  const std::vector<uint8_t> dup = {0, 0, 0, 1, 0, 0, 0, 2, '1', '\n', 0, 0, 0, 1, 0, 0, 0, 2, '0', '\n'};
  create_user_args a{};
  a.session_handle = 0x4001;
  a.user_type = QD_CRYPTO_USER;
  a.name = "carol";
  a.name_len = 5;
  a.password = kPw.data();
  a.password_len = 20;
  a.attr_template = dup.data();
  a.template_len = static_cast<uint32_t>(dup.size());
  EXPECT_EQ(Vqx2CreateUserWithArgs(&a), 0x4000021Cu);
  EXPECT_EQ(ts::recorded_count(), 0u);
  // Cutting the length to 10 leaves just the first entry, which makes the same buffer valid. The
  // header size is then 10 + 12 = 0x16.
  a.template_len = 10;
  reply({reply_bytes(0xA6)});
  EXPECT_EQ(Vqx2CreateUserWithArgs(&a), 0xA6u);
  EXPECT_EQ(hex(last().inputs[2]), "00000000" "00000001" "00000016");
}

}  // namespace
