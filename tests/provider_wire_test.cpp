// The provider's library-built requests read back field by field by the simulated HSM's own request
// parser (hsm_sim_core, written apart from the client code), plainly and as end-to-end packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hsm_sim/frame.h"
#include "provider_wire_decode.h"
#include "orv/wire.h"
#include "orvelant/zeph1/e2e_records.h"
#include "orvelant/zeph1/info.h"
#include "orvelant/zeph1/login.h"
#include "orvelant/zeph1/startup.h"
#include "orvelant/zeph1/users.h"

namespace orvelant::zeph1 {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads four bytes, highest first. subspan does not check its range, so b must reach at least to
// at + 4.
uint32_t be32(const Bytes& b, size_t at) {
  orv::WireReader r(std::span<const uint8_t>(b).subspan(at, 4));
  uint32_t v = 0;
  EXPECT_TRUE(r.u32be(v));
  return v;
}

// Cuts a fixed-width field at its first zero byte: 32 bytes holding "admin" and padding give
// "admin". A field without a zero byte comes back whole.
std::string text(const Bytes& b, size_t at, size_t n) {
  std::string s(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
  return s.substr(0, s.find('\0'));
}

// Passes the characters without a terminator, so "encrypted-block" counts as 15 bytes in the
// length fields checked below.
util::SecretVec secret(std::string_view s) {
  return util::SecretVec::from(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The sizes are asserted before the fields are read, so a short request stops the test instead of
// being read past its end.
TEST(ProviderRequestsAsTheSimulatorReadsThem, StartUpAndInformation) {
  auto init = decode(ApplInitializeCommand::create_initialize_request());
  EXPECT_EQ(init.cmd.opcode, 146);
  EXPECT_EQ(init.cmd.rlen, 20u);
  ASSERT_EQ(init.cmd.data.size(), 32u);
  EXPECT_EQ(Bytes(init.cmd.data.begin(), init.cmd.data.begin() + 16), Bytes(16, 0));
  EXPECT_EQ(text(init.cmd.data, 16, 16), "PARTITION_1");

  auto auth = decode(AuthorizeSessionCommandBuilder().session_handle(0xC0004001).target_session_handle(0x4002)
                         .create_authorize_request());
  EXPECT_EQ(auth.cmd.opcode, 221);
  ASSERT_EQ(auth.cmd.data.size(), 24u);
  // 0xC0004001 without its two highest bits is 0x4001. The target handle has neither bit set and
  // shows no change.
  EXPECT_EQ(be32(auth.cmd.data, 12), 0x4001u) << "the top two bits of a session handle are cleared";
  EXPECT_EQ(be32(auth.cmd.data, 20), 0x4002u);

  // Twenty characters for a 16-byte field, to see where the name is cut.
  const std::string name20 = "ABCDEFGHIJKLMNOPQRST";
  auto part = decode(create_get_partition_info_request(
      0x4003, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name20.data()), name20.size())));
  EXPECT_EQ(part.cmd.opcode, 162);
  EXPECT_EQ(part.cmd.rlen, 264u);
  ASSERT_EQ(part.cmd.data.size(), 36u);
  EXPECT_EQ(be32(part.cmd.data, 12), 0x4003u);
  // Fifteen characters are kept, and byte 35, the last of the field that starts at 20, stays zero
  // as the terminator.
  EXPECT_EQ(text(part.cmd.data, 20, 16), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(part.cmd.data[35], 0);

  auto info = decode(create_get_hsm_info_request(0x4004));
  EXPECT_EQ(info.cmd.opcode, 148);
  EXPECT_EQ(info.cmd.param1, 1) << "the kind of information asked for";
  EXPECT_EQ(info.cmd.rlen, 748u);
  EXPECT_TRUE(info.cmd.data.empty());
  // This command has no data, so the session handle travels in the frame header instead.
  EXPECT_EQ(info.header.sess_handle, 0x4004u);
}

TEST(ProviderRequestsAsTheSimulatorReadsThem, LoginAndLogout) {
  auto sig = crypto::Sha256Rsa2048Signature::from_vec_u8(Bytes(256, 0x5A));
  ASSERT_TRUE(sig);
  for (bool with_signature : {false, true}) {
    SCOPED_TRACE(with_signature);
    auto login = decode(login::create_request(0x4001, 2, "admin", secret("encrypted-block"),
                                              with_signature ? std::optional(*sig) : std::nullopt));
    EXPECT_EQ(login.cmd.opcode, 13);
    const Bytes& d = login.cmd.data;
    // 64 bytes of fixed fields, 484 of padded space and one more make 549, with or without a
    // signature, so the length does not tell which it is.
    ASSERT_EQ(d.size(), 64u + 484u + 1u);
    EXPECT_EQ(be32(d, 12), 0x4001u);
    EXPECT_EQ(be32(d, 20), 2u);
    EXPECT_EQ(be32(d, 24), 5u);
    EXPECT_EQ(text(d, 28, 32), "admin");
    // The length counts the password block only, also when a signature follows it.
    EXPECT_EQ(be32(d, 60), 15u);
    EXPECT_EQ(text(d, 64, 15), "encrypted-block");
    size_t pad_from = 64 + 15;
    if (with_signature) {
      // The signature starts right behind the block, at 64 + 15 = 79, not at a fixed offset.
      EXPECT_EQ(Bytes(d.begin() + 79, d.begin() + 79 + 256), Bytes(256, 0x5A));
      pad_from += 256;
    }
    // All that is left must be zero: from byte 79 without a signature, from 79 + 256 = 335 with
    // one.
    for (size_t i = pad_from; i < d.size(); ++i) EXPECT_EQ(d[i], 0) << i;
  }
  auto logout = decode(logout::create_request(0x4001));
  EXPECT_EQ(logout.cmd.opcode, 14);
  ASSERT_EQ(logout.cmd.data.size(), 20u);
  EXPECT_EQ(be32(logout.cmd.data, 12), 0x4001u);
}

TEST(ProviderRequestsAsTheSimulatorReadsThem, UserCommands) {
  auto create = decode(create_user::create_request(0x4001, 1, "alice_1", secret("pwblock")));
  EXPECT_EQ(create.cmd.opcode, 3);
  EXPECT_EQ(be32(create.cmd.data, 20), 1u);
  EXPECT_EQ(text(create.cmd.data, 28, 32), "alice_1");
  EXPECT_EQ(be32(create.cmd.data, 60), 7u);
  EXPECT_EQ(text(create.cmd.data, 64, 7), "pwblock");
  // The data ends with the block, 71 bytes in all, and is not padded as a login is.
  EXPECT_EQ(create.cmd.data.size(), 64u + 7u);

  auto del = decode(delete_user::create_request(0x4001, 1, "alice_1"));
  EXPECT_EQ(del.cmd.opcode, 161);
  EXPECT_EQ(be32(del.cmd.data, 12), 0x4001u);
  EXPECT_EQ(be32(del.cmd.data, 20), 1u);
  EXPECT_EQ(be32(del.cmd.data, 24), 7u);
  EXPECT_EQ(text(del.cmd.data, 28, 32), "alice_1");

  auto plain = decode(change_password::create_request(0x4001, 1, "alice_1", secret("new"), std::nullopt));
  EXPECT_EQ(plain.cmd.opcode, 9);
  EXPECT_EQ(plain.cmd.data.size(), 64u + 3u);
  // Without a key, this bit of the word at offset 8 must be clear; the request with a key below
  // sets it.
  EXPECT_EQ(be32(plain.cmd.data, 8) & 0x40000000u, 0u);

  auto sig = crypto::Sha256Rsa2048Signature::from_vec_u8(Bytes(256, 0x77));
  ASSERT_TRUE(sig);
  auto keyed = decode(change_password::create_request(
      0x4001, 1, "alice_1", secret("new"),
      change_password::PublicKeyWithSignature{Bytes(256, 0xC1), {0x01, 0x00, 0x01}, *sig}));
  const Bytes& d = keyed.cmd.data;
  // 67 bytes as in the plain change, then two key fields of 256 bytes and the signature of 256,
  // together 835.
  ASSERT_EQ(d.size(), 64u + 3u + 512u + 256u);
  EXPECT_EQ(be32(d, 8) & 0x40000000u, 0x40000000u) << "the key flag";
  const size_t block = 64 + 3;
  EXPECT_EQ(Bytes(d.begin() + block, d.begin() + block + 256), Bytes(256, 0xC1));
  // The second key field is right-aligned: its three bytes are preceded by 253 zeros.
  EXPECT_EQ(Bytes(d.begin() + block + 256, d.begin() + block + 509), Bytes(253, 0));
  EXPECT_EQ(Bytes(d.begin() + block + 509, d.begin() + block + 512), (Bytes{1, 0, 1}));
  EXPECT_EQ(Bytes(d.begin() + block + 512, d.end()), Bytes(256, 0x77));

  auto list = decode(list_users::create_request(0x4001, 17));
  EXPECT_EQ(list.cmd.opcode, 253);
  ASSERT_EQ(list.cmd.data.size(), 28u);
  EXPECT_EQ(be32(list.cmd.data, 12), 0x4001u);
  EXPECT_EQ(be32(list.cmd.data, 20), 17u);
  // The page size. The paging test of the user management relies on it: 452 users take pages of
  // 200, 200 and 52.
  EXPECT_EQ(be32(list.cmd.data, 24), 200u);
  // Room for a full page: 24 bytes and 200 records of 44 make 8824.
  EXPECT_EQ(list.cmd.rlen, 24u + 44u * 200u);
}

// The packet request carries the same command the plain request does.
TEST(ProviderRequestsAsTheSimulatorReadsThem, EndToEndPackets) {
  // Takes a function that makes the request, not the request itself, because both decode and the
  // wrapper consume theirs.
  const auto check = [](auto make) {
    const Decoded plain = decode(make());
    auto req = make();
    ASSERT_TRUE(req);
    // This handle differs from those inside the commands, so the check below shows that the packet
    // uses the one given here.
    auto packet = prepare_packet_data_wrapper(std::move(*req), 0x4005);
    ASSERT_TRUE(packet);
    hsm_sim::ParseError err;
    auto p = hsm_sim::parse_packet(packet->request.payload(), err);
    ASSERT_TRUE(p) << err.what;
    EXPECT_EQ(p->session_handle, 0x4005u);
    EXPECT_EQ(p->cmd.opcode, plain.cmd.opcode);
    EXPECT_EQ(p->cmd.param1, plain.cmd.param1);
    EXPECT_EQ(p->cmd.param2, plain.cmd.param2);
    EXPECT_EQ(p->cmd.rlen, plain.cmd.rlen);
    EXPECT_EQ(p->cmd.data, plain.cmd.data);
    // The reply to a packet needs 56 bytes more than the plain one, so 748 for the HSM information
    // becomes 804.
    EXPECT_EQ(static_cast<uint32_t>(packet->frag0_rlen), plain.cmd.rlen + 56);
  };
  check([] { return create_get_hsm_info_request(0x4001); });
  check([] { return login::create_request(0x4001, 2, "admin", secret("block"), std::nullopt); });
  check([] { return list_users::create_request(0x4001, 0); });
  check([] { return AuthorizeSessionCommandBuilder().session_handle(1).target_session_handle(1).create_authorize_request(); });
}

}  // namespace
}  // namespace orvelant::zeph1
