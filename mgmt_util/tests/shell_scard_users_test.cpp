// User creation, password change and login with the smart card as second factor, against the
// simulated cluster and scard_util_sim: the card's signature is checked before anything is sent,
// a partition in FIPS state 3 demands the card, and two-factor user types are refused up front.
#include <gtest/gtest.h>

#include <cstring>

#include "mgmt/mgmt_scard_users.h"
#include "scard_util_proc.h"
#include "shell_inproc.h"
#include "sim_login.h"

namespace shelltest {
namespace {

// An RSA-2048 card key and its public key (PEM files in dir): the public key's path, or "". The
// card "card" and any other one have different keys.
std::string make_card_key(const TempDir& dir, const std::string& name) {
  const std::string fixed = name == "card" ? "rsa2048-a" : "rsa2048-b";
  if (copy_test_key(fixed, "pem", dir.file(name + ".key")).empty()) return "";
  return copy_test_key(fixed, "pub", dir.file(name + ".pub"));
}

// The shell's plain listener on a free port while alive.
struct Listener {
  Listener() : port(free_port()), link(plain_config(port)), ok(link.ok) {}
  int port;
  Link link;
  bool ok;
};

void with_officer(hsm_sim::Config& cfg, const std::string& public_key_pem = "") {
  hsm_sim::CryptoUserConfig u;
  u.name = "officer";
  u.password = "officerpw1";
  u.type = 2;
  u.public_key_pem = public_key_pem;
  cfg.settings.users.push_back(u);
}

size_t creations(const Cluster& c) {
  size_t n = 0;
  for (const auto& t : c.tokens(0)) n += (t == "c3" || t == "e3") ? 1 : 0;
  return n;
}

// Runs f with standard output captured, as a one-operation smart-card batch (its shutdown closes
// the link): its result and the text.
template <typename F>
std::pair<int32_t, std::string> captured(F&& f) {
  OutputCapture out;
  scard_first_command();
  scard_end_commands();
  const int32_t rc = f();
  return {rc, out.text()};
}

TEST(ShellCardUsers, TwoFactorUserIsCreatedWithTheMatchingCardAndLogsIn) {
  TempDir dir;
  const std::string pub = make_card_key(dir, "card");
  ASSERT_FALSE(pub.empty());
  Cluster c(1, [](hsm_sim::Config& cfg) { with_officer(cfg); });
  ASSERT_TRUE(c.up());
  Shell sh(c);
  ASSERT_TRUE(sh.ok) << sh.text;
  mgmt_server& s = sh.server(0);
  ASSERT_EQ(login_server(s, 2, "officer", "officerpw1"), 0u);
  Listener listener;
  ASSERT_TRUE(listener.ok);
  {
    Utility util(listener.port, {"--card-key", dir.file("card.key")}, dir);
    auto [rc, out] = captured([&] { return createUserCommand(&s, "CU", "carduser", "cardpass1", "2fa", pub.c_str()); });
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(creations(c), 1u);
    const auto log = util.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[2], "command 2") << "the card signed";
  }
  // The user has a second factor: a login without the card is refused, with it accepted.
  set_cmd_ctx(&s);
  ASSERT_EQ(Vqx2LogoutHSM2(s.api_session), 0u);
  {
    auto [rc, out] = captured([&] { return loginHSMCommand(&s, "CU", "carduser", "cardpass1", true, "1fa"); });
    EXPECT_NE(rc, 0) << out;
  }
  Utility util(listener.port, {"--card-key", dir.file("card.key")}, dir);
  auto [rc, out] = captured([&] { return loginHSMCommand(&s, "CU", "carduser", "cardpass1", true, "2fa"); });
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(s.logged_in.load(), 1);
  EXPECT_STREQ(s.user_name, "carduser");
}

TEST(ShellCardUsers, AnotherCardKeyFailsBeforeAnythingIsSent) {
  TempDir dir;
  const std::string pub = make_card_key(dir, "card");
  ASSERT_FALSE(make_card_key(dir, "other").empty());
  ASSERT_FALSE(pub.empty());
  Cluster c(1, [](hsm_sim::Config& cfg) { with_officer(cfg); });
  ASSERT_TRUE(c.up());
  Shell sh(c);
  ASSERT_TRUE(sh.ok) << sh.text;
  mgmt_server& s = sh.server(0);
  ASSERT_EQ(login_server(s, 2, "officer", "officerpw1"), 0u);
  Listener listener;
  Utility util(listener.port, {"--card-key", dir.file("other.key")}, dir);
  auto [rc, out] = captured([&] { return createUserCommand(&s, "CU", "carduser", "cardpass1", "2fa", pub.c_str()); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out.find("createUser failed: SmartCard signature verification failed\n") != std::string::npos, true) << out;
  EXPECT_EQ(creations(c), 0u);
  auto [rc2, out2] = captured(
      [&] { return change_passwd(&s, "PO", "nobody", 6, "newpass12", 9, "2fa", nullptr); });
  EXPECT_EQ(rc2, -1);
  EXPECT_EQ(out2, "changePswd failed: smartcard public key file is missing\n");
}

// In FIPS state 3 the officer too logs in with the card (its key is the card's).
TEST(ShellCardUsers, FipsState3DemandsTheCardAndTwoFactorTypesAreRefused) {
  TempDir dir;
  const std::string pub = make_card_key(dir, "card");
  ASSERT_FALSE(pub.empty());
  const std::string pem = read_file(pub);
  Cluster c(1, [&](hsm_sim::Config& cfg) {
    with_officer(cfg, pem);
    cfg.nodes[0].fips_state = 3;
  });
  ASSERT_TRUE(c.up());
  Shell sh(c);
  ASSERT_TRUE(sh.ok) << sh.text;
  mgmt_server& s = sh.server(0);
  EXPECT_NE(login_server(s, 2, "officer", "officerpw1"), 0u) << "no login without the card";
  Listener listener;
  ASSERT_TRUE(listener.ok);
  {
    Utility util(listener.port, {"--card-key", dir.file("card.key")}, dir);
    auto [rc, out] = captured([&] { return loginHSMCommand(&s, "CO", "officer", "officerpw1", true, "1fa"); });
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("Warning: Ignoring the option '1fa' as the partition is in fips state 3\n"), 0u) << out;
  }
  auto [rc, out] = captured([&] { return createUserCommand(&s, "CU", "plainuser", "plainpass1", "1fa", nullptr); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out,
            "Warning: Ignoring the option '1fa' as the partition is in fips state 3\n"
            "createUser failed: smartcard public key file is missing\n");
  EXPECT_EQ(creations(c), 0u);
  // The node itself refuses a creation without the second factor in FIPS state 3.
  const std::vector<uint8_t> block = encrypt_password(s.pek, "plainpass1", s.api_session, wire_u32(s.login_nonce));
  set_cmd_ctx(&s);
  EXPECT_NE(Vqx2CreateUser(s.api_session, 1, "plainuser", 9, block.data(), static_cast<uint32_t>(block.size())), 0u);
  struct Case {
    const char* type;
    const char* factor;
    const char* printed;
  };
  const Case cases[] = {
      {"PRECO", "2fa", "createUser failed: 2FA is not supported for this usertype\n"},
      {"AU", "2fa", "createUser failed: 2FA is not supported for this usertype\n"},
      {"XX", "1fa", "createUser failed: invalid user type specified\n"},
      {"CU", "3fa", "createUser failed: invalid dual factor type specified\n"},
  };
  const size_t before = c.tokens(0).size();
  for (const Case& k : cases) {
    auto [r, text] = captured([&] { return createUserCommand(&s, k.type, "someone", "somepass1", k.factor, nullptr); });
    EXPECT_EQ(r, -1) << k.type;
    EXPECT_EQ(text, k.printed) << k.type;
  }
  EXPECT_EQ(c.tokens(0).size(), before) << "refused before anything was sent";
  // An appliance user with "1fa" needs neither card nor partition information.
  auto [r, text] = captured([&] { return createUserCommand(&s, "AU", "appuser1", "apppass12", "1fa", nullptr); });
  EXPECT_EQ(r, 0) << text;
  const auto tokens = c.tokens(0);
  EXPECT_EQ(std::count(tokens.begin() + static_cast<long>(before), tokens.end(), "e162"), 0);
}

}  // namespace
}  // namespace shelltest
