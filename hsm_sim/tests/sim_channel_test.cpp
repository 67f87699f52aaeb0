// The end-to-end channel of the hsm_sim program, driven with the shared record layer as the client:
// channel set-up on management and data connections, session authorisation in both forms,
// commands and logins through the channel, replies out of order, and refused records.
#include <gtest/gtest.h>

#include "e2e_client.h"

namespace hsm_sim::test {
namespace {


Bytes le32(uint32_t v) {
  Bytes b;
  orv::WireWriter(b).u32le(v);
  return b;
}
Bytes be32b(uint32_t v) {
  Bytes b;
  orv::WireWriter(b).u32be(v);
  return b;
}

Bytes partition_name() {
  Bytes name(16, 0);
  std::memcpy(name.data(), "PARTITION_1", 11);
  return name;
}

TEST(SimChannel, DaemonFormAuthorisesEachChannelThroughItself) {
  TempDir dir;
  SimProcess sim(dir);
  ASSERT_EQ(sim.nodes.size(), 3u);
  E2eClient mgmt(sim, 0);
  Started s = start_up(mgmt.tls());
  ASSERT_NE(s.app, 0u);
  // The daemon writes the application id in the byte order it received it in.
  Bytes app = be32b(s.app);
  mgmt.set_up(std::span<const uint8_t, 4>(app.data(), 4), true);
  const uint32_t master = mgmt.handle();
  // Nothing but the authorisation is served before the channel is authorised.
  EXPECT_EQ(mgmt.call(op::kTokenInfo, master, 748, {}).code, rc::kE2eAppSessionsInvalid);
  Inner a = mgmt.authorise(master, master);
  EXPECT_EQ(a.code, 0u);
  EXPECT_EQ(a.data.size(), 16u);
  Inner info = mgmt.call(op::kTokenInfo, master, 748, {});
  EXPECT_EQ(info.code, 0u);
  EXPECT_EQ(info.data.size(), 748u);
  Inner part = mgmt.call(op::kPartitionInfo, master, 264, {session_header(master), partition_name()});
  EXPECT_EQ(part.code, 0u);
  ASSERT_EQ(part.data.size(), 264u);
  EXPECT_EQ(part.data[64], 2);

  // A data connection: message 245 with the link, its own channel, authorised through itself.
  E2eClient data(sim, 0);
  Bytes link;
  orv::WireWriter(link).u64le(s.link).zeros(40);
  auto r = data.tls().call(control_header(msg::kServerInfoData), link);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->h.status, 0u);
  data.set_up(std::span<const uint8_t, 4>(app.data(), 4), false);
  EXPECT_EQ(data.authorise(master, data.handle()).code, 0u);
  EXPECT_EQ(data.call(op::kPartitionInfo, master, 264, {session_header(master), partition_name()}).code, 0u);
  // Login of the application through the data channel, with the management session's handle.
  Bytes block = encrypt_password(s.pek, "quillfen", master, s.nonce);
  Inner login = data.call(op::kLogin, master, 16, login_inputs(master, user_type::kPreOfficer, "admin", block));
  EXPECT_EQ(login.code, 0u);
  Inner again = data.call(op::kLogin, master, 16, login_inputs(master, user_type::kPreOfficer, "admin", block));
  EXPECT_EQ(again.code, rc::kUserAlreadyLoggedIn);
}

TEST(SimChannel, ProviderFormAuthorisesTheCryptographicChannelThroughTheManagementOne) {
  TempDir dir;
  SimProcess sim(dir);
  ASSERT_EQ(sim.nodes.size(), 3u);
  E2eClient mgmt(sim, 1);
  Started s = start_up(mgmt.tls());
  Bytes app = le32(s.app);  // the provider writes the decoded id little-endian
  mgmt.set_up(std::span<const uint8_t, 4>(app.data(), 4), true);
  EXPECT_EQ(mgmt.authorise(mgmt.handle(), mgmt.handle()).code, 0u);
  E2eClient crypto(sim, 1);
  Bytes link;
  orv::WireWriter(link).u64le(s.link).zeros(40);
  ASSERT_EQ(crypto.tls().call(control_header(msg::kServerInfoData), link)->h.status, 0u);
  crypto.set_up(std::span<const uint8_t, 4>(app.data(), 4), false);
  EXPECT_EQ(crypto.call(op::kTokenInfo, crypto.handle(), 748, {}).code, rc::kE2eAppSessionsInvalid);
  EXPECT_EQ(mgmt.authorise(mgmt.handle(), crypto.handle()).code, 0u);
  EXPECT_EQ(crypto.call(op::kTokenInfo, crypto.handle(), 748, {}).code, 0u);
  // The provider logs in through the cryptographic channel naming the management session.
  Bytes block = encrypt_password(s.pek, "quillfen", mgmt.handle(), s.nonce);
  EXPECT_EQ(crypto.call(op::kLogin, mgmt.handle(), 16,
                        login_inputs(mgmt.handle(), user_type::kPreOfficer, "admin", block)).code,
            0u);
  // Users through the channel: activate the administrator, create a user, list.
  Bytes pw = encrypt_password(s.pek, "activated-1", mgmt.handle(), s.nonce);
  Bytes cmd = user_command(0x20, mgmt.handle(), user_type::kPreOfficer, "admin", static_cast<uint32_t>(pw.size()));
  EXPECT_EQ(crypto.call(op::kChangePassword, mgmt.handle(), 16, {cmd, pw}).code, 0u);
  Bytes upw = encrypt_password(s.pek, "user-pass-1", mgmt.handle(), s.nonce);
  Bytes ucmd = user_command(0, mgmt.handle(), user_type::kCryptoUser, "app_user", static_cast<uint32_t>(upw.size()));
  EXPECT_EQ(mgmt.call(op::kCreateUser, mgmt.handle(), 16, {ucmd, upw}).code, 0u);
  Bytes lc = session_header(mgmt.handle());
  orv::WireWriter(lc).u32be(0).u32be(200);
  Inner list = mgmt.call(op::kListUsers, mgmt.handle(), 24 + 44 * 200, {lc});
  ASSERT_EQ(list.code, 0u);
  ASSERT_EQ(list.data.size(), 24u + 2 * 44);
  EXPECT_EQ(be32(list.data, 16), 2u);
  EXPECT_EQ(be32(list.data, 20), 2u);
  EXPECT_EQ(be32(list.data, 24 + 4), user_type::kCryptoOfficer);  // the activated administrator
}

// A login whose data runs past one fragment (the trailing bytes are zero), in the two forms the
// clients send: a second fragment with its own 32-byte header, or data continuing directly.
Bytes two_fragment_login(uint32_t e2e_handle, uint32_t session, const Bytes& block, bool second_header) {
  Bytes data;
  for (const auto& i : login_inputs(session, user_type::kPreOfficer, "admin", block)) {
    data.insert(data.end(), i.begin(), i.end());
  }
  data.resize(10000, 0);
  Bytes p;
  orv::WireWriter w(p);
  w.zeros(16).u32be(0xFFFFFFFF).u16le(0).u16be(static_cast<uint16_t>(kFragmentData)).u32be(0).zeros(4);
  w.u32be(e2e_handle).u16be(0).u16be(16).u16be(op::kLogin).u16be(0).u16be(0);
  w.u16be(static_cast<uint16_t>(data.size())).u64be(0);
  if (!second_header) {
    w.bytes(data);
    return p;
  }
  w.bytes(std::span<const uint8_t>(data).first(kFragmentData));
  Bytes head(p.begin(), p.begin() + 32);
  head[20] = 1;
  head[22] = static_cast<uint8_t>((data.size() - kFragmentData) >> 8);
  head[23] = static_cast<uint8_t>(data.size() - kFragmentData);
  p.insert(p.end(), head.begin(), head.end());
  p.insert(p.end(), data.begin() + kFragmentData, data.end());
  return p;
}

TEST(SimChannel, RequestsOfTwoFragments) {
  TempDir dir;
  SimProcess sim(dir);
  ASSERT_EQ(sim.nodes.size(), 3u);
  E2eClient mgmt(sim, 0);
  Started s = start_up(mgmt.tls());
  Bytes app = le32(s.app);
  mgmt.set_up(std::span<const uint8_t, 4>(app.data(), 4), true);
  ASSERT_EQ(mgmt.authorise(mgmt.handle(), mgmt.handle()).code, 0u);
  const uint32_t h = mgmt.handle();
  Bytes block = encrypt_password(s.pek, "quillfen", h, s.nonce);
  EXPECT_EQ(mgmt.call_packet(op::kLogin, h, 16, two_fragment_login(h, h, block, true)).code, 0u);
  EXPECT_EQ(mgmt.call(op::kLogout, h, 16, {session_header(h)}).code, 0u);
  EXPECT_EQ(mgmt.call_packet(op::kLogin, h, 16, two_fragment_login(h, h, block, false)).code, 0u);
  // A second fragment whose length does not add up is refused inside the channel.
  Bytes bad = two_fragment_login(h, h, block, true);
  bad[kSecondFragmentAt + 23] ^= 1;
  EXPECT_EQ(mgmt.call_packet(op::kLogin, h, 16, bad).code, rc::kInvalidLength);
}

TEST(SimChannel, RepliesMayComeOutOfOrder) {
  TempDir dir;
  SimProcess sim(dir);
  ASSERT_EQ(sim.nodes.size(), 3u);
  E2eClient mgmt(sim, 2);
  Started s = start_up(mgmt.tls());
  Bytes app = le32(s.app);
  mgmt.set_up(std::span<const uint8_t, 4>(app.data(), 4), true);
  ASSERT_EQ(mgmt.authorise(mgmt.handle(), mgmt.handle()).code, 0u);
  // The first request's reply is held back (far longer than the test waits) until the second
  // one's reply came; then the simulator is told to send it.
  ASSERT_TRUE(sim.control({{"cmd", "fault"}, {"node", 2}, {"opcode", op::kTokenInfo},
                           {"action", "delay"}, {"delay_ms", 600000}, {"count", 1}})["ok"].get<bool>());
  ASSERT_TRUE(mgmt.tls().send_raw(mgmt.encrypted_message(op::kTokenInfo, mgmt.handle(), 748, {})));
  ASSERT_TRUE(mgmt.tls().send_raw(mgmt.encrypted_message(
      op::kPartitionInfo, mgmt.handle(), 264, {session_header(mgmt.handle()), partition_name()})));
  std::vector<Msg> got;
  while (got.size() < 2) {
    auto m = mgmt.tls().recv();
    ASSERT_TRUE(m);
    if (m->h.msg_type == msg::kClusterInfoPush) continue;
    got.push_back(*m);
    if (got.size() == 1) {
      ASSERT_TRUE(sim.control({{"cmd", "release"}, {"node", 2}})["ok"].get<bool>());
    }
  }
  EXPECT_EQ(got[0].h.opcode, op::kPartitionInfo);
  EXPECT_EQ(got[1].h.opcode, op::kTokenInfo);
  Inner first = mgmt.decode(got[0]);
  Inner second = mgmt.decode(got[1]);
  EXPECT_EQ(first.data.size(), 264u);
  EXPECT_EQ(second.data.size(), 748u);
}

TEST(SimChannel, RefusedRecordsAndChannelFaults) {
  TempDir dir;
  SimProcess sim(dir);
  ASSERT_EQ(sim.nodes.size(), 3u);
  E2eClient mgmt(sim, 0);
  Started s = start_up(mgmt.tls());
  // An application the node does not know, and a hello before any initialisation.
  Bytes unknown = le32(s.app + (1u << 14));
  Header k = control_header(msg::kE2eInit);
  k.e2e_msg = 1;
  Bytes init(unknown);
  init.resize(8, 0);
  auto j = mgmt.tls().call(k, init);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->h.msg_type, msg::kE2eInitReply);
  EXPECT_EQ(j->h.status, rc::kAppNotInitialized);
  Header c = control_header(msg::kHandshakeHello);
  c.e2e_msg = 1;
  auto d = mgmt.tls().call(c, Bytes(10, 1));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->h.status, rc::kE2eHandshake);

  Bytes app = le32(s.app);
  mgmt.set_up(std::span<const uint8_t, 4>(app.data(), 4), true);
  ASSERT_EQ(mgmt.authorise(mgmt.handle(), mgmt.handle()).code, 0u);
  // A record whose tag is broken is answered with the decryption error, and the channel goes on.
  Bytes bad = mgmt.encrypted_message(op::kTokenInfo, mgmt.handle(), 748, {});
  bad.back() ^= 1;
  ASSERT_TRUE(mgmt.tls().send_raw(bad));
  auto refused = mgmt.tls().recv();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->h.status, rc::kE2eSslDec);
  // A record prefix whose length lies.
  Bytes lie = mgmt.encrypted_message(op::kTokenInfo, mgmt.handle(), 748, {});
  lie[kHeaderSize + 16] ^= 0x01;
  ASSERT_TRUE(mgmt.tls().send_raw(lie));
  auto refused2 = mgmt.tls().recv();
  ASSERT_TRUE(refused2);
  EXPECT_EQ(refused2->h.status, rc::kInvalidLength);
  EXPECT_EQ(mgmt.call(op::kTokenInfo, mgmt.handle(), 748, {}).code, 0u);
  // A forced status on an encrypted request comes back as the outer status.
  ASSERT_TRUE(sim.control({{"cmd", "fault"}, {"node", 0}, {"opcode", op::kLogin}, {"action", "status"},
                           {"status", 0x44400080}, {"count", 1}})["ok"].get<bool>());
  Bytes block = encrypt_password(s.pek, "quillfen", mgmt.handle(), s.nonce);
  Inner forced = mgmt.call(op::kLogin, mgmt.handle(), 16, login_inputs(mgmt.handle(), 6, "admin", block));
  EXPECT_EQ(forced.outer_status, 0x44400080u);
  // ... or, with "inner", as the command's result inside the channel.
  ASSERT_TRUE(sim.control({{"cmd", "fault"}, {"node", 0}, {"opcode", op::kLogin}, {"action", "status"},
                           {"status", rc::kUserLoginFailure}, {"inner", true}, {"count", 1}})["ok"].get<bool>());
  Inner inner = mgmt.call(op::kLogin, mgmt.handle(), 16, login_inputs(mgmt.handle(), 6, "admin", block));
  EXPECT_EQ(inner.outer_status, 0u);
  EXPECT_EQ(inner.code, rc::kUserLoginFailure);
  ASSERT_EQ(inner.data.size(), 16u);
  EXPECT_EQ(be32(inner.data, 0), rc::kUserLoginFailure);
  EXPECT_EQ(mgmt.call(op::kLogin, mgmt.handle(), 16, login_inputs(mgmt.handle(), 6, "admin", block)).code, 0u);
}

}  // namespace
}  // namespace hsm_sim::test
