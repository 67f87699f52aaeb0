// The provider's marshalers against the simulated HSM cluster: a connection's start-up,
// information queries, the end-to-end channel, login and user management, each request built by
// the provider's own builders and each reply read by its own processors. The test link sends
// requests over the simulator tests' TLS client; its end-to-end mode runs every request through
// the four record conversions around the shared record layer.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orv/e2e.h"
#include "orvelant/zeph1/e2e_records.h"
#include "orvelant/zeph1/info.h"
#include "orvelant/zeph1/login.h"
#include "orvelant/zeph1/startup.h"
#include "orvelant/zeph1/users.h"
#include "process_support.h"
#include "provider_sim_link.h"
#include "vorlin/vorlin_session.h"

namespace orvelant::zeph1 {
namespace {

// Runs the provider's request builders and reply processors against a three-node simulator that
// the tests of the suite share. A test opens its own link to one node and calls `initialise` for a
// session handle and login nonce, which later requests and password blocks are built from. The
// long test is one ordered scenario on node 0: users, passwords and failure counts set by one step
// are what later steps expect, so its blocks can't be reordered freely. The other test uses node 2
// and needs none of that state.
class ProviderAgainstSimulator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Node 2 differs on purpose: its FIPS state of 1 makes the partition check of the second test
    // fail, and its zone 2 shows up in the cluster information. Node 0 sets no FIPS state and is
    // expected to report 2.
    const json nodes = {
        {{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}},
        {{"address", "127.0.0.2"}, {"port", 0}, {"node_id", 1}, {"zone_id", 1}},
        {{"address", "127.0.0.3"}, {"port", 0}, {"node_id", 2}, {"zone_id", 2}, {"fips_state", 1}}};
    sim_ = new SimProcess(*dir_, json{{"nodes", nodes}});
  }
  static void TearDownTestSuite() {
    // The process goes before the directory it was started with.
    delete sim_;
    delete dir_;
    sim_ = nullptr;
    dir_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so the bodies can use node indexes 0
  // and 2 without checking.
  void SetUp() override { ASSERT_EQ(sim_->nodes.size(), 3u) << "the simulator did not start"; }

  // Static because googletest builds a new fixture object for each test, while the simulator has
  // to outlive them all.
  static TempDir* dir_;
  static SimProcess* sim_;
};
TempDir* ProviderAgainstSimulator::dir_ = nullptr;
SimProcess* ProviderAgainstSimulator::sim_ = nullptr;

template <typename T, typename E>
void expect_firmware(const std::expected<T, E>& r, FK kind, const char* what) {
  // The fatal check leaves only this helper, before `error()` is read from a result that holds a
  // value; the calling test goes on.
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().kind(), kind) << what << ": " << r.error().display();
}

TEST_F(ProviderAgainstSimulator, StartUpInformationLoginAndUsers) {
  SimLink link(*sim_, 0);
  ASSERT_TRUE(link.ok());

  // Version exchange, client version report, server information.
  auto version = link.call(*ServerVersionInfoCommandBuilder().major_version(2).minor_version(8).create_daemon_version_packet());
  ASSERT_TRUE(version);
  auto peer = process_component_version_response(std::move(*version));
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->major, 2);
  core::SdkVersion sdk;
  sdk.major = 1;
  sdk.minor = 2;
  sdk.revision = 3;
  sdk.platform = "linux-x86_64";
  sdk.build = "test";
  auto report = ZxoClientVersionInfo::create_request(sdk);
  ASSERT_TRUE(report);
  // Copied now because the request is moved into `send`; the end of the test compares these bytes
  // with the simulator's trace.
  const Bytes report_payload(report->payload().begin(), report->payload().end());
  // Uses `send`, not `call`, because no reply is awaited. The next `call` takes a new request id
  // and expects the first reply it reads, cluster pushes aside, to carry that id.
  ASSERT_TRUE(link.send(std::move(*report)));
  auto info = link.call(ManagementConnectionServerInfo::create_request());
  ASSERT_TRUE(info);
  auto details = ManagementConnectionServerInfo::process_response(std::move(*info));
  ASSERT_TRUE(details);

  Started s = initialise(link);
  ASSERT_NE(s.session, 0u);
  // `initialise` leaves `pek` empty. Bytes 24 to 55 of the server information are the 32-byte key
  // that `password_block` encrypts with, so this must come before the first login.
  s.pek.assign(details->bytes().begin() + 24, details->bytes().begin() + 56);

  // The end-to-end channel, and its session authorised through it.
  link.set_up_channel(s.app);
  // The assertions in `set_up_channel` return only from that method, so its failure has to be
  // caught here, before `call_e2e` uses a channel that may not exist.
  ASSERT_FALSE(HasFatalFailure());
  const uint32_t e2e = link.e2e_session();
  auto auth = link.call_e2e(*AuthorizeSessionCommandBuilder().session_handle(e2e).target_session_handle(e2e).create_authorize_request());
  ASSERT_TRUE(auth);
  EXPECT_TRUE(AuthorizeSessionCommandBuilder::process_authorize_response(std::move(*auth)));

  // HSM and partition information, keep-alive, cluster information.
  auto hsm = link.call(*create_get_hsm_info_request(s.session));
  ASSERT_TRUE(hsm);
  EXPECT_TRUE(verify_get_hsm_info_response(*hsm));
  auto hsm_info = extract_hsm_info_from_response(std::move(*hsm));
  ASSERT_TRUE(hsm_info) << hsm_info.error().display();
  EXPECT_EQ(hsm_info->model(), "SIM-HSM");
  EXPECT_EQ(hsm_info->fips_state(), 2u);
  const std::string partition = "PARTITION_1";
  auto part = link.call(*create_get_partition_info_request(
      s.session, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(partition.data()), partition.size())));
  ASSERT_TRUE(part);
  auto part_info = process_get_partition_info_response(std::move(*part));
  ASSERT_TRUE(part_info) << part_info.error().display();
  EXPECT_EQ(part_info->name(), partition);
  EXPECT_TRUE(verify_partition_info(*part_info));
  auto alive = link.call(create_keepalive_request());
  ASSERT_TRUE(alive);
  EXPECT_TRUE(is_keepalive_response_valid(*alive));
  auto cluster = link.call(create_cluster_info_request());
  ASSERT_TRUE(cluster);
  auto nodes = process_cluster_response(std::move(*cluster));
  ASSERT_TRUE(nodes) << nodes.error().display();
  // The node that answers is not in its own list: asked through node 0, the reply names the other
  // two.
  EXPECT_EQ(*nodes, (std::vector<NodeInfo>{{"127.0.0.2", 1, 1}, {"127.0.0.3", 2, 2}}));

  // The initial administrator: a wrong password first, then its own; it sets a new password.
  const auto login_as = [&](uint32_t type, const std::string& name,
                            const std::string& pw) -> std::expected<void, FirmwareError> {
    auto r = link.call(*login::create_request(s.session, type, name, password_block(s, pw), std::nullopt));
    EXPECT_TRUE(r);
    // A lost reply gets a kind of its own, so it can't pass for the `LoginFailure` or `UserLocked`
    // that callers expect.
    if (!r) return std::unexpected(FirmwareError(FK::HsmResponseProcessing));
    return login::process_response(std::move(*r));
  };
  const auto logout_now = [&] {
    auto r = link.call(*logout::create_request(s.session));
    EXPECT_TRUE(r);
    EXPECT_TRUE(logout::process_response(std::move(*r)));
  };
  expect_firmware(login_as(6, kAdmin, "not-the-password"), FK::LoginFailure, "wrong password");
  ASSERT_TRUE(login_as(6, kAdmin, kAdminPassword));
  auto changed = link.call(*change_password::create_request(s.session, 6, kAdmin, password_block(s, "quillfen-2"), std::nullopt));
  ASSERT_TRUE(changed);
  ASSERT_TRUE(change_password::process_response(std::move(*changed)));

  // Users: create, list (also from a last user id past the first ones).
  for (const auto& [name, type] : std::vector<std::pair<std::string, uint32_t>>{{"alice", 1}, {"bob", 1}, {"carol", 2}}) {
    // The password is derived from the name, such as "alice-pw-1", which the lock-out step below
    // relies on.
    auto r = link.call(*create_user::create_request(s.session, type, name, password_block(s, name + "-pw-1")));
    ASSERT_TRUE(r);
    EXPECT_TRUE(create_user::process_response(std::move(*r))) << name;
  }
  const auto list_from = [&](uint32_t last_user_id) {
    auto r = link.call(*list_users::create_request(s.session, last_user_id));
    EXPECT_TRUE(r);
    auto out = list_users::process_response(std::move(*r));
    EXPECT_TRUE(out) << (out ? "" : out.error().display());
    std::vector<std::string> names;
    if (out) {
      for (const auto& u : out->users) names.push_back(u.user_name);
    }
    return names;
  };
  EXPECT_EQ(list_from(0), (std::vector<std::string>{"admin", "alice", "bob", "carol"}));
  // Listing starts after the given id. With admin as 1 and alice as 2, a last id of 2 leaves bob
  // and carol.
  EXPECT_EQ(list_from(2), (std::vector<std::string>{"bob", "carol"}));
  logout_now();

  // A user locked by wrong passwords stays locked with the right one.
  expect_firmware(login_as(1, "alice", "wrong"), FK::LoginFailure, "first failure");
  expect_firmware(login_as(1, "alice", "wrong"), FK::LoginFailure, "second failure");
  // The third wrong password in a row already reports the lock, not another plain login failure.
  expect_firmware(login_as(1, "alice", "wrong"), FK::UserLocked, "third failure");
  expect_firmware(login_as(1, "alice", "alice-pw-1"), FK::UserLocked, "locked");

  // The officer resets the password and deletes a user.
  ASSERT_TRUE(login_as(2, kAdmin, "quillfen-2"));
  auto reset = link.call(*change_password::create_request(s.session, 1, "alice", password_block(s, "alice-pw-2"), std::nullopt));
  ASSERT_TRUE(reset);
  EXPECT_TRUE(change_password::process_response(std::move(*reset)));
  auto removed = link.call(*delete_user::create_request(s.session, 1, "bob"));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(delete_user::process_response(std::move(*removed)));
  logout_now();

  // Through the end-to-end channel: login, HSM information, list users, logout.
  auto e2e_login = link.call_e2e(*login::create_request(s.session, 2, kAdmin, password_block(s, "quillfen-2"), std::nullopt));
  ASSERT_TRUE(e2e_login);
  // `call_e2e` returns the reply with its payload already decrypted, so the same processors serve
  // both paths.
  EXPECT_TRUE(login::process_response(std::move(*e2e_login)));
  auto e2e_hsm = link.call_e2e(*create_get_hsm_info_request(s.session));
  ASSERT_TRUE(e2e_hsm);
  EXPECT_TRUE(verify_get_hsm_info_response(*e2e_hsm));
  auto e2e_info = extract_hsm_info_from_response(std::move(*e2e_hsm));
  ASSERT_TRUE(e2e_info) << e2e_info.error().display();
  // The plain and the encrypted path must yield the same serial number for the same node.
  EXPECT_EQ(e2e_info->serial_number(), hsm_info->serial_number());
  auto e2e_list = link.call_e2e(*list_users::create_request(s.session, 0));
  ASSERT_TRUE(e2e_list);
  auto listed = list_users::process_response(std::move(*e2e_list));
  ASSERT_TRUE(listed) << listed.error().display();
  // Admin, alice and carol remain, in that order, since bob was deleted.
  ASSERT_EQ(listed->users.size(), 3u);
  EXPECT_EQ(listed->users[1].user_name, "alice");
  // Alice had three failures; the password reset is expected to bring the count back to zero.
  EXPECT_EQ(listed->users[1].login_failure_cnt, 0u);
  EXPECT_EQ(listed->users[2].user_type, UserType::QD_CRYPTO_OFFICER);

  // A status injected through the control socket reaches the processor as its firmware error:
  // in the header of a plain reply, and as the inner result of an end-to-end reply.
  auto fault = sim_->control({{"cmd", "fault"}, {"node", 0}, {"opcode", 148}, {"action", "status"},
                              {"status", 0x90}, {"count", 1}});
  ASSERT_TRUE(fault.value("ok", false)) << fault.dump();
  auto faulted = link.call(*create_get_hsm_info_request(s.session));
  // An injected status still arrives as a normal reply, so the call succeeds and only the
  // processor turns 0x90 into an error.
  ASSERT_TRUE(faulted);
  expect_firmware(verify_get_hsm_info_response(*faulted), FK::InvalidSession, "injected status");
  auto inner = sim_->control({{"cmd", "fault"}, {"node", 0}, {"opcode", 253}, {"action", "status"},
                              {"status", 0xA1}, {"inner", true}, {"count", 1}});
  ASSERT_TRUE(inner.value("ok", false)) << inner.dump();
  auto inner_reply = link.call_e2e(*list_users::create_request(s.session, 0));
  ASSERT_TRUE(inner_reply);
  // After decryption the reply's header carries the inner result, which is where the processor
  // finds it.
  EXPECT_EQ(inner_reply->header().status, 0xA1u);
  expect_firmware(list_users::process_response(std::move(*inner_reply)), FK::OfficerNotLoggedIn, "injected inner status");

  auto e2e_logout = link.call_e2e(*logout::create_request(s.session));
  ASSERT_TRUE(e2e_logout);
  // The injected "officer not logged in" status did not end the login, so this logout still
  // succeeds.
  EXPECT_TRUE(logout::process_response(std::move(*e2e_logout)));

  // The simulator saw the 164-byte client version report as built.
  bool seen = false;
  for (const auto& t : sim_->trace(0)) {
    if (t.value("msg_type", 0) == 170) {
      EXPECT_EQ(t.value("data", std::string()), hsm_sim::test::hex(report_payload));
      // Without this flag, a trace with no such message would skip the comparison and pass.
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(ProviderAgainstSimulator, PartitionOutsideFipsStateTwoFailsVerification) {
  SimLink link(*sim_, 2);
  ASSERT_TRUE(link.ok());
  // Partition information needs an open session but no login, so `pek` stays empty here.
  const Started s = initialise(link);
  ASSERT_NE(s.session, 0u);
  const std::string partition = "PARTITION_1";
  auto part = link.call(*create_get_partition_info_request(
      s.session, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(partition.data()), partition.size())));
  ASSERT_TRUE(part);
  auto info = process_get_partition_info_response(std::move(*part));
  // The reply itself is well formed and parses; only the separate verification step rejects its
  // FIPS state.
  ASSERT_TRUE(info) << info.error().display();
  auto verified = verify_partition_info(*info);
  ASSERT_FALSE(verified);
  // The 1 in the text is the state configured for node 2, and 2 is the lowest state accepted.
  EXPECT_EQ(verified.error().display(), "Invalid FIPS state 1. Must be greater than or equal to 2");
}

}  // namespace
}  // namespace orvelant::zeph1
