// Packing forms of the login and user-management requests: golden bytes, layouts, refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_test_util.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_token.h"

using namespace vorlin::test;

namespace {

// Pins the bytes that the login, user and token calls build when they are given a packet_info, in
// which case they fill a request instead of sending it. pack_with runs one call and returns a
// Packed with the return code, the header, the body and accessors for the separate input and
// output blocks. Tests check the return code first, then block sizes, then single words or whole
// blocks. They share nothing but the constant inputs, so their order does not matter.
const std::vector<uint8_t> kPassword20(20, 0x11);
const std::vector<uint8_t> kSignature(256, 0x5A);
const std::vector<uint8_t> kKeyBlock(512, 0x6B);

// The name length is passed separately from the name so that a test can make the two disagree.
Packed login(uint32_t handle, uint32_t type, const std::string& name, uint32_t name_len,
             const std::vector<uint8_t>& pw, const uint8_t* sig, uint8_t flag = 0,
             uint16_t* nonce_len = nullptr) {
  // data() of an empty vector may be null, so an empty password is sent as a valid pointer with
  // length 0, which keeps it distinct from a null password.
  static const uint8_t kEmpty = 0;
  return pack_with([&](packet_info* pi) {
    return Vqx2LoginHSMCommon(handle, type, name.c_str(), name_len, pw.empty() ? &kEmpty : pw.data(),
                              static_cast<uint32_t>(pw.size()), sig, flag, nullptr, nullptr,
                              nonce_len, nullptr, pi);
  });
}

TEST(LoginPack, GoldenBytes) {
  const Packed p = login(0xC0004001u, QD_CRYPTO_USER, "crypto_user", 11, kPassword20, nullptr);
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(hex(p.header),
            "00000000" "00000000" "01400000" "00000000"  // status, req_id, masked session, app session
            "6b02" "1000" "0d00" "0000"                  // in_len 619, out_len 16, opcode 13
            "0000000000000000" "ffffffffffffffff" "0000000000000000"
            "56" "00" "00" "00" "00" "00" "0000");
  // The wrapper fields are little-endian: 04 and 01 count the input and output blocks, and 2502 is
  // 549, the sum of the input sizes 64 + 20 + 464 + 1.
  const std::string request_buffer =
      "00" "04" "01" "00" "2502" "1000" "2502" "1000" "0000" "0000" "00000000" "78000000"
      "0000000000000000" "0000000000000000";
  // Each descriptor is 6 bytes, a word that is 0 for an input and 1 for the output, then a 16-bit
  // length. The bytes d001 read as 464.
  const std::string descriptors =
      "000000004000" "000000001400" "00000000d001" "000000000100" "010000001000";
  // Unlike the wrapper, the command is big-endian. The name starts at byte 28 in a 32-byte field,
  // 11 characters and 21 zero bytes, which puts the password length at byte 60.
  const std::string command =
      "0000000000000000" "10000010" "00004001" "00000000" "00000001" "0000000b"
      "63727970746f5f75736572" + std::string(42, '0') + "00000014";
  // This must be an ASSERT, since the next check reads 134 bytes through a raw pointer and a
  // shorter body would be overrun.
  ASSERT_EQ(p.body.size(), 40u + 30u + 549u);
  EXPECT_EQ(hex(p.body.data(), 40 + 30 + 64), request_buffer + descriptors + command);
  EXPECT_EQ(p.input(1), kPassword20);
  // Zero padding fills the 484-byte password area: 484 - 20 = 464.
  EXPECT_EQ(p.input(2), std::vector<uint8_t>(464, 0));
  EXPECT_EQ(p.input(3), std::vector<uint8_t>{0});
}

// Password, optional signature and padding always add up to 484, so the data length stays at 549;
// for example 20 + 256 + 208. An empty password drops its block, but padding of zero length keeps
// one. Bit 0x40000000 is set in the rows with a signature and in the two-factor row, whose user
// type goes out as 1.
TEST(LoginPack, LayoutAndFlagTable) {
  struct Case {
    const char* name;
    uint32_t type;
    size_t pw_len;
    bool sig;
    uint8_t flag;
    std::vector<uint32_t> inputs;
    uint32_t flags;
    uint32_t sent_type;
  } cases[] = {
      {"cu_20", QD_CRYPTO_USER, 20, false, 0, {64, 20, 464, 1}, 0x10000010, 1},
      {"cu_20_sig", QD_CRYPTO_USER, 20, true, 0, {64, 20, 256, 208, 1}, 0x50000010, 1},
      {"empty_password", QD_CRYPTO_OFFICER, 0, false, 0, {64, 484, 1}, 0x10000010, 2},
      {"two_factor", QD_2FA_CRYPTO_USER, 8, false, 1, {64, 8, 476, 1}, 0x50000010, 1},
      {"officer_sig", QD_CRYPTO_OFFICER, 16, true, 0, {64, 16, 256, 212, 1}, 0x50000010, 2},
      {"full_area", QD_CRYPTO_USER, 484, false, 0, {64, 484, 0, 1}, 0x10000010, 1},
      {"full_area_sig", QD_CRYPTO_USER, 228, true, 0, {64, 228, 256, 0, 1}, 0x50000010, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> pw(c.pw_len, 0x33);
    const Packed p = login(0x4001, c.type, "officer", 7, pw, c.sig ? kSignature.data() : nullptr, c.flag);
    ASSERT_EQ(p.rc, 0u);
    EXPECT_EQ(p.in_sizes(), c.inputs);
    EXPECT_EQ(p.out_sizes(), std::vector<uint32_t>{16});
    EXPECT_EQ(p.req.buffer.dlen, 549);
    EXPECT_EQ(p.req.buffer.param1, 549);
    const auto cmd = p.input(0);
    EXPECT_EQ(be32_at(cmd, 8), c.flags);
    EXPECT_EQ(be32_at(cmd, 20), c.sent_type);
    EXPECT_EQ(be32_at(cmd, 60), c.pw_len);
    // The number of blocks varies from row to row, so the flag byte is found as the last input.
    EXPECT_EQ(p.input(p.in_sizes().size() - 1), std::vector<uint8_t>{c.flag});
  }
}

TEST(LoginPack, Refusals) {
  const std::string name32(32, 'a');
  // The rows below run their calls while the table is being built, so both lengths must exist
  // before it.
  uint16_t big_nonce = 129;
  uint16_t ok_nonce = 128;
  struct Case {
    const char* name;
    Packed p;
    uint32_t rc;
  } cases[] = {
      {"length_mismatch", login(1, 1, "abcde", 6, kPassword20, nullptr), 0x4000021C},
      {"name_32", login(1, 1, name32, 32, kPassword20, nullptr), 0x44400084},
      {"nonce_129", login(1, 1, "abc", 3, kPassword20, nullptr, 0, &big_nonce), 0x4000021C},
      {"nonce_128", login(1, 1, "abc", 3, kPassword20, nullptr, 0, &ok_nonce), 0},
      // The password area holds 484 bytes, 228 beside a signature: longer passwords are refused.
      {"password_485", login(1, 1, "abc", 3, std::vector<uint8_t>(485, 1), nullptr), 0x40000232},
      {"password_229_sig", login(1, 1, "abc", 3, std::vector<uint8_t>(229, 1), kSignature.data()),
       0x40000232},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.p.rc, c.rc);
  }
  // The packet_info is null too, so the name is refused before the lack of somewhere to pack
  // matters.
  EXPECT_EQ(Vqx2LoginHSMCommon(1, 1, nullptr, 3, kPassword20.data(), 20, nullptr, 0, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
            0x4000021Cu);
  // The direct forms end at the packing send path.
  EXPECT_EQ(Vqx2LoginHSM(1, 1, "abc", 3, kPassword20.data(), 20), 0x4000004Bu);
}

TEST(LogoutPack, CommandAndMaskedHandle) {
  // Masking drops bit 31 but keeps bits 14 and 15, so 0x8000C002 becomes 0xC002 in both the header
  // and the command.
  const Packed p = pack_with([](packet_info* pi) { return Vqx2LogoutHSMCommon(0x8000C002u, 0, nullptr, pi); });
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(p.req.header.opcode, 14);
  EXPECT_EQ(p.req.header.sess_handle, 0xC002u);
  EXPECT_EQ(hex(p.input(0)), "0000000000000000" "00000000" "0000c002" "00000000");
  EXPECT_EQ(p.req.buffer.param1, 20);
  EXPECT_EQ(p.req.buffer.rlen, 16);
  EXPECT_EQ(Vqx2LogoutHSM(1, 3), 0x4000021Cu);
}

TEST(CreateUserPack, BlockOrderAndFlags) {
  Packed p = pack_with([](packet_info* pi) {
    return Vqx2CreateUserCommon(0x4001, QD_CRYPTO_USER, "new_user", 8, kPassword20.data(), 20,
                                kKeyBlock.data(), nullptr, nullptr, 0, 0, "part_b", 6, pi);
  });
  ASSERT_EQ(p.rc, 0u);
  // Command, password, key block and second name, in that order; 64 + 20 + 512 + 84 gives the 680
  // checked next.
  EXPECT_EQ(p.in_sizes(), (std::vector<uint32_t>{64, 20, 512, 84}));
  EXPECT_EQ(p.req.buffer.dlen, 680);
  EXPECT_EQ(p.req.header.opcode, 3);
  EXPECT_EQ(be32_at(p.input(0), 8), 0x40000040u);
  const auto second = p.input(3);
  EXPECT_EQ(hex(second.data(), 24), "00000006" "706172745f62" "00000000000000000000" "00000000");
  // The whole block is compared so that stray bytes after the name are caught as well. It holds a
  // big-endian length, the name from byte 4, and zeros up to byte 84.
  EXPECT_EQ(second, [] {
    std::vector<uint8_t> r(84, 0);
    r[3] = 6;
    std::memcpy(r.data() + 4, "part_b", 6);
    return r;
  }());

  // A user-attribute template follows the signature with its header {0, BE count, BE len + 12}.
  const std::vector<uint8_t> tmpl = {0, 0, 0, 1, 0, 0, 0, 2, '1', '\n'};
  p = pack_with([&](packet_info* pi) {
    // Here the caller supplies both the template length, 10, and the entry count, 1. The null key
    // block and second name leave no empty blocks behind.
    return Vqx2CreateUserCommon(0x4001, QD_CRYPTO_OFFICER, "co", 2, kPassword20.data(), 20,
                                nullptr, kSignature.data(), tmpl.data(), 10, 1, nullptr, 0, pi);
  });
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(p.in_sizes(), (std::vector<uint32_t>{64, 20, 256, 12, 10}));
  EXPECT_EQ(hex(p.input(3)), "00000000" "00000001" "00000016");
  // The template sets bit 0. The signature does not bring 0x40000000 with it, as it does in a
  // login.
  EXPECT_EQ(be32_at(p.input(0), 8), 0x00000001u);
}

TEST(CreateUserPack, NameCharacterSetAndLimits) {
  auto create = [](const char* name, uint32_t len, const uint8_t* pw, uint32_t pw_len) {
    return pack_with([=](packet_info* pi) {
      return Vqx2CreateUser2(1, QD_CRYPTO_USER, name, len, pw, pw_len, nullptr, nullptr, pi);
    }).rc;
  };
  // Hyphen and dot are refused with 0x81 while underscore passes; a wrong length or a null
  // password gives the general argument code instead.
  EXPECT_EQ(create("user-1", 6, kPassword20.data(), 20), 0x81u);
  EXPECT_EQ(create("user_1", 6, kPassword20.data(), 20), 0u);
  EXPECT_EQ(create("user.1", 6, kPassword20.data(), 20), 0x81u);
  EXPECT_EQ(create("abc", 4, kPassword20.data(), 20), 0x4000021Cu);
  EXPECT_EQ(create("abc", 3, nullptr, 20), 0x4000021Cu);
  const std::vector<uint8_t> huge(8192, 1);
  EXPECT_EQ(create("abc", 3, huge.data(), 8192), 0x40000232u);
  // A second name of 16 characters is refused.
  EXPECT_EQ(pack_with([](packet_info* pi) {
              return Vqx2CreateUserCommon(1, 1, "abc", 3, kPassword20.data(), 20, nullptr, nullptr,
                                          nullptr, 0, 0, "0123456789abcdef", 16, pi);
            }).rc,
            0x4000021Cu);
}

TEST(UserPack, DeleteChangeRename) {
  Packed p = pack_with([](packet_info* pi) {
    return Vqx2DeleteUserCommon(0x4001, QD_CRYPTO_USER, "bob", 3, "p2", 2, pi);
  });
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(p.in_sizes(), (std::vector<uint32_t>{64, 84}));
  EXPECT_EQ(p.req.buffer.dlen, 148);
  EXPECT_EQ(p.req.header.opcode, 161);
  // The second name is the sole addition to this command, and it is marked by 0x40, the same bit
  // that appears in the create request.
  EXPECT_EQ(be32_at(p.input(0), 8), 0x40u);

  p = pack_with([](packet_info* pi) {
    return Vqx2ChangeUserPswd2(0x4001, QD_CRYPTO_USER, "bob", 3, kPassword20.data(), 20, nullptr,
                               nullptr, pi);
  });
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(be32_at(p.input(0), 8), 0x20u);
  EXPECT_EQ(p.req.header.opcode, 9);
  EXPECT_EQ(p.in_sizes(), (std::vector<uint32_t>{64, 20}));
  // A password change refuses length 0 even with a valid pointer, whereas a login accepts an empty
  // password.
  EXPECT_EQ(pack_with([](packet_info* pi) {
              return Vqx2ChangeUserPswd2(1, 1, "bob", 3, kPassword20.data(), 0, nullptr, nullptr, pi);
            }).rc,
            0x4000021Cu);
}

TEST(ListUsersPack, RequestLayoutAndLimits) {
  std::vector<uint8_t> records(10 * 44);
  uint32_t count = 10;
  Packed p = pack_with([&](packet_info* pi) {
    return Vqx2ListUsersCommon(0xC0004001u, 5, records.data(), &count, nullptr, nullptr, pi);
  });
  ASSERT_EQ(p.rc, 0u);
  // The reply needs a 24-byte head and 10 records of 44 bytes, so the requested count decides how
  // large the output is.
  EXPECT_EQ(p.req.buffer.rlen, 464);
  EXPECT_EQ(p.out_sizes(), (std::vector<uint32_t>{24, 440}));
  EXPECT_EQ(hex(p.input(0)), "0000000000000000" "00000000" "00004001" "00000000" "00000005" "0000000a");
  // One above the limit: 200 users is the most a single request may ask for.
  count = 201;
  EXPECT_EQ(Vqx2ListUsersCommon(1, 0, nullptr, &count, nullptr, nullptr, nullptr), 0x4000021Cu);
  count = 1;
  EXPECT_EQ(Vqx2ListUsersCommon(1, 1025, nullptr, &count, nullptr, nullptr, nullptr), 0x4000021Cu);
}

TEST(TokenPack, PackingFormsReturnAtOnce) {
  uint8_t token[200];
  // The length is the caller's room for the token and sizes the second output block: 16 + 200 =
  // 216.
  uint32_t len = 200;
  Packed p = pack_with([&](packet_info* pi) {
    return Vqx2GetToken2(0xC0000001u, 3, 0x0102, std::string(31, 'u').c_str(), token, &len, 0, pi,
                         nullptr);
  });
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(len, 200u);  // untouched: no reply in the packing form
  EXPECT_EQ(p.out_sizes(), (std::vector<uint32_t>{16, 200}));
  EXPECT_EQ(p.req.buffer.rlen, 216);
  EXPECT_EQ(p.req.header.sess_handle, 0xC0000001u);  // token requests keep the device bits
  EXPECT_EQ(p.req.buffer.key_handle, 0x0102u);

  uint32_t size = 64;
  uint32_t count = 0;
  // The null buffer is accepted because packing copies nothing into it; its size of 64 still
  // reserves an output block, giving 20 + 64 = 84.
  p = pack_with([&](packet_info* pi) { return Vqx2ListTokens2(1, nullptr, &size, &count, pi, nullptr); });
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(p.out_sizes(), (std::vector<uint32_t>{20, 64}));
  EXPECT_EQ(p.req.buffer.rlen, 84);
}

}  // namespace
