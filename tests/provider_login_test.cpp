// Login and logout of a provider connection on a three-node hsm_sim cluster, through the
// factory's entry point and the core session interface: session states, a node that refuses the
// password, a dropped node that comes back logged in, logins the nodes refuse as a whole, logout
// everywhere, and the second factor with an RSA key the simulator checks.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "provider_cluster_block.h"
#include "async_test_util.h"
#include "crypto_oracle.h"
#include "log_capture.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/factory/provider_factory.h"
#include "orvelant/session/authentication.h"
#include "orvelant/session/session.h"
#include "provider_session_support.h"
#include "provider_sim_link.h"
#include "rsa_mfa_strategy.h"

namespace {

using namespace orvelant;
using nlohmann::json;
using provider_test::eventually;
using provider_test::kHangGuard;
using provider_test::PasswordStrategy;
using util::async::testing::Pool;
using State = connection::HsmConnectionState;
using LK = core::LoginError::Kind;

const std::string kPki = ORV_TEST_PKI_DIR;
constexpr auto kMonitorPeriod = std::chrono::milliseconds(200);

const std::string kOfficer = "officer1";
const std::string kOfficerPassword = "officer-pw-1";
const std::string kUser = "cu1";
const std::string kUserPassword = "cu1-password";
const std::string kMfaUser = "mfa_user";
const std::string kMfaPassword = "mfa-password";

class ProviderLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mfa_ = std::make_shared<orvelant::testing::RsaMfaStrategy>();
    std::ofstream(dir_.file("mfa.pem")) << mfa_->public_key_pem();
    json users = json::array({
        {{"name", kOfficer}, {"password", kOfficerPassword}, {"type", "CO"}},
        {{"name", kUser}, {"password", kUserPassword}, {"type", "CU"}},
        {{"name", kMfaUser}, {"password", kMfaPassword}, {"type", "CU"}, {"public_key", dir_.file("mfa.pem")}},
    });
    sim_ = std::make_unique<hsm_sim::test::SimProcess>(dir_, json{{"users", users}});
    ASSERT_TRUE(sim_->alive());
    ASSERT_EQ(sim_->nodes.size(), 3u);
    port_ = sim_->nodes[0].port;
    conn_ = connect();
    ASSERT_TRUE(conn_);
    ASSERT_TRUE(eventually([&] { return ready_count() == 3; }));
    rw_ = open(core::SessionType::ReadWrite);
    ro_ = open(core::SessionType::ReadOnly);
    ASSERT_TRUE(rw_ && ro_);
    for (int n = 0; n < 3; ++n) sim_->control({{"cmd", "clear_trace"}, {"node", n}});
  }
  void TearDown() override {
    rw_.reset();
    ro_.reset();
    if (conn_) pool_.run(conn_->close());
  }

  // Through the factory's entry point, which installs the session layer's session maker and
  // re-login; a short monitor period; start-up and keep-alive time-outs only guard against a hang
  // (the keep-alive keeps its period: the dropped-node tests wait for one keep-alive).
  std::shared_ptr<cluster::VorlinConnection> connect() {
    json cluster = qyvtest::provider_cluster_block(kPki, port_);
    cluster["options"] = {{"client_execution_timeout_in_seconds", 120}};
    cluster::VorlinConnectionOptions o;
    o.pool.monitor_period = kMonitorPeriod;
    o.pool.connection.server_connect.base_delay = std::chrono::milliseconds(10);
    o.pool.connection.server_connect.max_delay = std::chrono::milliseconds(80);
    o.pool.connection.server_connect.attempt_timeout = kHangGuard;
    o.pool.connection.keep_alive_timeout = kHangGuard;
    o.pool.connection.startup_timeout = kHangGuard;
    o.pool.executor = pool_.ctx().get_executor();
    const json element = {{"type", "zeph1"}, {"cluster", cluster}};
    auto conn = pool_.run(factory::zeph1::create_vorlin_connection(element, sdk_, false, std::move(o)));
    if (!conn) {
      ADD_FAILURE() << conn.error().display();
      return nullptr;
    }
    return *conn;
  }
  std::shared_ptr<core::Session> open(core::SessionType type) {
    auto s = pool_.run(conn_->open_session(type));
    return s ? *s : nullptr;
  }

  std::string host(int node) const { return fmt::format("127.0.0.{}:{}", node + 1, port_); }
  std::map<std::string, State> states() {
    std::map<std::string, State> out;
    for (const auto& h : pool_.run(conn_->get_all_hsm_connections())) out[h->display()] = pool_.run(h->state());
    return out;
  }
  size_t ready_count() {
    size_t n = 0;
    for (const auto& [name, st] : states()) n += st == State::Ready ? 1 : 0;
    return n;
  }
  cluster::HsmConnectionPtr hsm(int node) {
    for (const auto& h : pool_.run(conn_->get_all_hsm_connections())) {
      if (h->display() == host(node)) return h;
    }
    return nullptr;
  }
  // Messages of `node` with this command opcode, or this message type.
  size_t opcode_count(int node, int opcode) const {
    json t = sim_->control({{"cmd", "trace"}, {"node", node}, {"opcode", opcode}, {"count", true}});
    return t.value("count", 0);
  }
  size_t startups(int node) const {
    json t = sim_->control({{"cmd", "trace"}, {"node", node}, {"msg_type", 10}, {"count", true}});
    return t.value("count", 0);
  }
  std::expected<core::SessionInfo, core::Error> info(const std::shared_ptr<core::Session>& s) {
    return pool_.run(s->get_session_info());
  }
  uint32_t state_of(const std::shared_ptr<core::Session>& s) {
    auto i = info(s);
    EXPECT_TRUE(i) << i.error().display();
    return i ? i->state : 99u;
  }
  std::expected<void, core::LoginError> login(const std::string& user, const std::string& pw,
                                              core::Role role = core::Role::crypto_user()) {
    const PasswordStrategy strategy(std::move(role), user, pw);
    return pool_.run(rw_->login(strategy));
  }
  std::expected<void, core::LoginHsmError> login_any(const std::string& user, const std::string& pw) {
    const PasswordStrategy strategy(core::Role::crypto_user(), user, pw);
    return pool_.run(rw_->login_get_any_error(strategy));
  }
  std::expected<void, core::LoginHsmError> login_mfa_any(std::shared_ptr<core::MfaStrategy> mfa) {
    const PasswordStrategy strategy(core::Role::crypto_user(), kMfaUser, kMfaPassword);
    return pool_.run([](std::shared_ptr<core::Session> s, const core::AuthenticationStrategy& st,
                        std::shared_ptr<core::MfaStrategy> m)
                         -> asio::awaitable<std::expected<void, core::LoginHsmError>> {
      co_return co_await s->login_with_mfa_get_any_error(st, std::make_unique<Shared>(std::move(m)));
    }(rw_, strategy, std::move(mfa)));
  }
  std::expected<void, core::LogoutError> logout() { return pool_.run(rw_->logout()); }
  size_t total(int opcode) const {
    size_t n = 0;
    for (int node = 0; node < 3; ++node) n += opcode_count(node, opcode);
    return n;
  }

  // Hands the shared test signer over as the owned strategy a login takes.
  class Shared : public core::MfaStrategy {
   public:
    explicit Shared(std::shared_ptr<core::MfaStrategy> s) : s_(std::move(s)) {}
    std::string name() const override { return s_->name(); }
    core::AsyncResult<std::vector<core::SignedToken>, core::TokenSignError> sign_tokens(
        std::vector<core::UnsignedToken> tokens) override {
      return s_->sign_tokens(std::move(tokens));
    }

   private:
    std::shared_ptr<core::MfaStrategy> s_;
  };

  hsm_sim::test::TempDir dir_;
  std::shared_ptr<orvelant::testing::RsaMfaStrategy> mfa_;
  std::unique_ptr<hsm_sim::test::SimProcess> sim_;
  int port_ = 0;
  Pool pool_{4};
  core::SdkVersion sdk_{1, 0, 0, core::SdkType::Jce, "linux", "tests"};
  std::shared_ptr<cluster::VorlinConnection> conn_;
  std::shared_ptr<core::Session> rw_;
  std::shared_ptr<core::Session> ro_;
};

// An officer logs in on every node: the sessions' states follow; logout starts every node again
// and forgets the login; a second logout finds nobody and sends nothing.
TEST_F(ProviderLoginTest, OfficerLoginSessionStatesAndLogoutEverywhere) {
  EXPECT_EQ(state_of(rw_), 2u);
  EXPECT_EQ(state_of(ro_), 0u);
  auto in = login(kOfficer, kOfficerPassword, core::Role::admin());
  ASSERT_TRUE(in) << in.error().display();
  for (int n = 0; n < 3; ++n) EXPECT_EQ(opcode_count(n, 13), 1u) << n;
  EXPECT_EQ(state_of(rw_), 4u);
  auto ro = info(ro_);
  ASSERT_FALSE(ro);
  EXPECT_NE(ro.error().debug().find("CryptoOfficerInReadOnlySession"), std::string::npos) << ro.error().debug();

  std::vector<size_t> before;
  for (int n = 0; n < 3; ++n) before.push_back(startups(n));
  auto out = logout();
  ASSERT_TRUE(out) << out.error().display();
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(opcode_count(n, 14), 1u) << n;
    EXPECT_GT(startups(n), before[static_cast<size_t>(n)]) << "node " << n << " starts up again";
  }
  ASSERT_TRUE(eventually([&] { return ready_count() == 3; }));
  EXPECT_EQ(state_of(rw_), 2u);
  EXPECT_EQ(state_of(ro_), 0u);

  auto again = logout();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), core::LogoutError::Kind::UserNotLoggedIn);
  EXPECT_EQ(again.error().display(), "No valid login found to logout");
  EXPECT_EQ(total(14), 3u) << "the second logout sent nothing";
}

// Node 2 alone has another password: the login succeeds on the others, node 2 is taken out of
// service, and the login that reports every failure says so.
TEST_F(ProviderLoginTest, ANodeThatRefusesThePasswordIsTakenOutOfService) {
  {
    zeph1::SimLink link(*sim_, 1);
    ASSERT_TRUE(link.ok());
    auto info = link.call(zeph1::ManagementConnectionServerInfo::create_request());
    ASSERT_TRUE(info);
    auto details = zeph1::ManagementConnectionServerInfo::process_response(std::move(*info));
    ASSERT_TRUE(details);
    zeph1::Started s = zeph1::initialise(link);
    s.pek.assign(details->bytes().begin() + 24, details->bytes().begin() + 56);
    ASSERT_TRUE(zeph1::log_in(link, s, 1, kUser, kUserPassword));
    auto changed = link.call(*zeph1::change_password::create_request(
        s.session, 1, kUser, zeph1::password_block(s, "cu1-other-pw"), std::nullopt));
    ASSERT_TRUE(changed && zeph1::change_password::process_response(std::move(*changed)));
  }
  orvelant::testing::LogCapture logs(util::log::Level::Warn);
  auto any = login_any(kUser, kUserPassword);
  ASSERT_FALSE(any);
  auto failures = core::hsm_login_failures_of(any.error());
  ASSERT_TRUE(failures) << any.error().debug();
  EXPECT_EQ(failures->first_error.kind(), LK::IncorrectAuthenticationCredentials);
  EXPECT_EQ(failures->failed_count, 1u);
  EXPECT_EQ(failures->hsm_count, 3u);
  const std::string node2 = fmt::format("HSM {{ IP: \"127.0.0.2\", Port: {} }}", port_);
  EXPECT_NE(logs.all().find("Failed to login to HSM. 1 connections failed, out of 3. Returning first error from " +
                            node2 + ", Incorrect authentication credentials."),
            std::string::npos)
      << logs.all();
  EXPECT_NE(logs.all().find("CC001: Login unsuccessful on connection: " + node2 +
                            " due to: Incorrect authentication credentials"),
            std::string::npos);
  EXPECT_EQ(pool_.run(hsm(1)->state()), State::FailedAuthentication);
  EXPECT_EQ(state_of(rw_), 3u) << "the credential is stored";

  // After a logout (every node starts again, node 2 included), `login` succeeds with two of three.
  ASSERT_TRUE(logout());
  ASSERT_TRUE(eventually([&] { return ready_count() == 3; }));
  auto in = login(kUser, kUserPassword);
  EXPECT_TRUE(in) << in.error().display();
  EXPECT_EQ(pool_.run(hsm(1)->state()), State::FailedAuthentication);
  EXPECT_EQ(pool_.run(conn_->get_hsm_connections()).size(), 2u);
  // The monitor leaves it out of service: several passes later it is still there, unstarted.
  const size_t starts = startups(1);
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(state_of(rw_), 3u);
  EXPECT_EQ(pool_.run(hsm(1)->state()), State::FailedAuthentication);
  EXPECT_EQ(startups(1), starts);
}

// A node whose connection drops comes back with the stored login replayed before it is Ready.
TEST_F(ProviderLoginTest, ADroppedNodeReturnsLoggedIn) {
  ASSERT_TRUE(login(kUser, kUserPassword));
  sim_->control({{"cmd", "clear_trace"}, {"node", 0}});
  ASSERT_TRUE(sim_->control({{"cmd", "fault"}, {"node", 0}, {"msg_type", 3}, {"action", "drop"}, {"count", 1}}).value("ok", false));
  ASSERT_TRUE(eventually([&] { return startups(0) >= 1 && ready_count() == 3; }));
  json t = sim_->control({{"cmd", "trace"}, {"node", 0}, {"data", false}});
  int64_t restart = -1;
  int64_t relogin = -1;
  for (const auto& e : t["trace"]) {
    if (e.value("event", "") != "message") continue;
    if (restart < 0 && e.value("msg_type", -1) == 10) restart = e.value("seq", -1);
    if (restart >= 0 && relogin < 0 && e.value("opcode", -1) == 13) {
      relogin = e.value("seq", -1);
      EXPECT_EQ(e.value("status", -1), 0) << e.dump();
    }
  }
  EXPECT_GE(restart, 0);
  EXPECT_GT(relogin, restart) << "the login was replayed on the new connection";
  EXPECT_EQ(state_of(rw_), 3u);
  // Logged in there: a logout is accepted by every node.
  auto out = logout();
  EXPECT_TRUE(out) << out.error().display();
}

// Every node already has a user logged in: the login fails as a whole, nothing is stored and no
// connection changes state.
TEST_F(ProviderLoginTest, EveryNodeAlreadyLoggedIn) {
  ASSERT_TRUE(sim_->control({{"cmd", "fault"}, {"opcode", 13}, {"action", "status"}, {"status", 0x9F}, {"inner", true}})
                  .value("ok", false));
  auto in = login(kUser, kUserPassword);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().kind(), LK::AlreadyLoggedIn);
  EXPECT_EQ(state_of(rw_), 2u) << "nothing stored";
  EXPECT_EQ(ready_count(), 3u);
  auto out = logout();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), core::LogoutError::Kind::UserNotLoggedIn);
}

// No usable node: Disconnected, and nothing is sent.
TEST_F(ProviderLoginTest, NoHealthyNodeSendsNothing) {
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(pool_.run(hsm(n)->to_failed_authentication_after_login()));
  orvelant::testing::LogCapture logs(util::log::Level::Info);
  auto in = login(kUser, kUserPassword);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().kind(), LK::Disconnected);
  EXPECT_NE(logs.all().find("No connected HSMs found to perform login operation."), std::string::npos);
  EXPECT_EQ(total(13), 0u);
}

// One node answers the logout with "not logged in": the logout still succeeds and forgets the
// credential.
TEST_F(ProviderLoginTest, OneNodeNotLoggedInStillClearsTheCredential) {
  ASSERT_TRUE(login(kUser, kUserPassword));
  ASSERT_TRUE(sim_->control({{"cmd", "fault"}, {"node", 2}, {"opcode", 14}, {"action", "status"}, {"status", 0xA0},
                             {"inner", true}})
                  .value("ok", false));
  orvelant::testing::LogCapture logs(util::log::Level::Info);
  auto out = logout();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_NE(logs.all().find(fmt::format("Failed to logout of HSM {{ IP: \"127.0.0.3\", Port: {} }}. Error: No valid "
                                        "login found to logout",
                                        port_)),
            std::string::npos)
      << logs.all();
  ASSERT_TRUE(eventually([&] { return ready_count() == 3; }));
  EXPECT_EQ(state_of(rw_), 2u);
}

// The connection's PEK is the node's own, and every encryption draws a fresh IV: two
// encryptions of one password differ, and both open under the node's key to password, session
// handle and login nonce (the openssl command line as the oracle).
TEST_F(ProviderLoginTest, PasswordEncryptionUsesTheNodesKeyAndAFreshIv) {
  auto h = hsm(0);
  ASSERT_TRUE(h);
  auto parameters = pool_.run(h->password_encryption_parameters());
  ASSERT_TRUE(parameters);
  json secrets = sim_->control({{"cmd", "secrets"}, {"node", 0}});
  ASSERT_TRUE(secrets.value("ok", false)) << secrets.dump();
  const std::string pek = secrets["nodes"][0]["pek"].get<std::string>();
  EXPECT_EQ(orvelant::testing::hex(parameters->pek.inner_secret()), pek);
  auto handle = pool_.run(h->get_hsm_session_handle());
  ASSERT_TRUE(handle);
  const util::SecretString password("password");
  auto a = pool_.run(session::encrypt_password(h, password, *handle));
  auto b = pool_.run(session::encrypt_password(h, password, *handle));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 48u);
  EXPECT_NE(*a, *b);
  const auto be = [](uint32_t v) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  };
  const std::string want = orvelant::testing::hex(std::vector<uint8_t>{'p', 'a', 's', 's', 'w', 'o', 'r', 'd'}) +
                           be(*handle) + be(parameters->login_nonce) + "10101010101010101010101010101010";
  for (const auto* out : {&*a, &*b}) {
    const std::vector<uint8_t> iv(out->begin(), out->begin() + 16);
    orvelant::testing::write_file(dir_.file("ct.bin"), std::span<const uint8_t>(*out).subspan(16));
    orvelant::testing::run_output("openssl enc -d -aes-256-cbc -nopad -K " + pek + " -iv " +
                                  orvelant::testing::hex(iv) + " -in " + dir_.file("ct.bin") + " -out " +
                                  dir_.file("pt.bin"));
    EXPECT_EQ(orvelant::testing::hex(orvelant::testing::read_file(dir_.file("pt.bin"))), want);
  }
}

// ---- the second factor ----

TEST_F(ProviderLoginTest, MfaSignaturesInAnyOrderLogInEverywhere) {
  mfa_->reverse = true;
  auto in = login_mfa_any(mfa_);
  ASSERT_TRUE(in) << in.error().display();
  for (int n = 0; n < 3; ++n) EXPECT_EQ(opcode_count(n, 13), 1u);
  EXPECT_EQ(state_of(rw_), 3u);
  EXPECT_EQ(ready_count(), 3u);
}

TEST_F(ProviderLoginTest, MfaShortSignatureFailsOnlyItsNode) {
  mfa_->short_signature_for = 0;
  orvelant::testing::LogCapture logs(util::log::Level::Error);
  auto in = login_mfa_any(mfa_);
  ASSERT_FALSE(in);
  auto failures = core::hsm_login_failures_of(in.error());
  ASSERT_TRUE(failures) << in.error().debug();
  EXPECT_EQ(failures->first_error.kind(), LK::Mfa);
  EXPECT_EQ(failures->first_error.display(), "One or more required tokens missing from signed token file");
  EXPECT_EQ(failures->failed_count, 1u);
  EXPECT_EQ(failures->hsm_count, 3u);
  EXPECT_NE(logs.all().find("Error with signature for signed token 1: Invalid signature length: 255. The "
                            "valid size is: 256"),
            std::string::npos)
      << logs.all();
  // Token 1 is the first usable connection's; that node got no login request and is out of
  // service, the two others are logged in.
  size_t failed_nodes = 0;
  for (int n = 0; n < 3; ++n) {
    const auto st = pool_.run(hsm(n)->state());
    if (st == State::FailedAuthentication) {
      ++failed_nodes;
      EXPECT_EQ(opcode_count(n, 13), 0u) << n;
    } else {
      EXPECT_EQ(st, State::Ready);
      EXPECT_EQ(opcode_count(n, 13), 1u) << n;
    }
  }
  EXPECT_EQ(failed_nodes, 1u);
  EXPECT_EQ(state_of(rw_), 3u);
}

TEST_F(ProviderLoginTest, MfaStrategyErrorSendsNothing) {
  mfa_->fail = true;
  auto in = login_mfa_any(mfa_);
  ASSERT_FALSE(in);
  auto inner = core::login_error_of(in.error());
  ASSERT_TRUE(inner) << in.error().debug();
  EXPECT_EQ(inner->kind(), LK::Mfa);
  EXPECT_EQ(total(13), 0u);
  EXPECT_EQ(state_of(rw_), 2u);
}

TEST_F(ProviderLoginTest, AReconnectingNodeWithAnMfaCredentialStoredFailsAuthentication) {
  ASSERT_TRUE(login_mfa_any(mfa_));
  ASSERT_TRUE(sim_->control({{"cmd", "fault"}, {"node", 1}, {"msg_type", 3}, {"action", "drop"}, {"count", 1}}).value("ok", false));
  ASSERT_TRUE(eventually([&] { return pool_.run(hsm(1)->state()) == State::FailedAuthentication; }));
  EXPECT_EQ(ready_count(), 2u);
}

}  // namespace
