// User management of a provider session on a three-node hsm_sim cluster, logged in as a crypto
// officer: creation, the merged listing, password change, MFA registration, deletion and cluster
// activation. What the nodes hold is read back over a direct link to each node (its own user
// list and logins), not through the provider.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "provider_cluster_block.h"
#include "async_test_util.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/factory/provider_factory.h"
#include "orvelant/session/session.h"
#include "orvelant/session/user_management.h"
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
using core::Role;
using core::UserAttribute;
using zeph1::list_users::UserInfo;

const std::string kPki = ORV_TEST_PKI_DIR;
const std::string kOfficer = "officer1";
const std::string kOfficerPassword = "officer-pw-1";
// These opcodes filter a node's request trace and aim an injected fault. They are the numbers the
// simulator's parser reads from the requests, for example 3 from create_user and 253 from
// list_users.
constexpr int kListUsers = 253, kCreateUser = 3, kChangePassword = 9, kDeleteUser = 161, kLogin = 13;

// The signer of an MFA registration, over the test's RSA key; it can also answer the ways a
// signer goes wrong.
class TestSigner : public core::MfaSigner {
 public:
  // Each value but None spoils one part of an otherwise good answer, so the error a test sees can
  // be put down to that part alone.
  enum class Fault { None, ExtraToken, ShortSignature, ShortToken, NotRsa };
  TestSigner(std::shared_ptr<orvelant::testing::RsaMfaStrategy> key, Fault fault = Fault::None)
      : key_(std::move(key)), fault_(fault) {}
  // Signs every token properly first and applies the fault afterwards. ShortSignature and
  // ShortToken touch the last and the first entry, so they need at least one token to sign.
  core::AsyncResult<core::MfaSignedData, core::TokenSignError> sign_tokens(
      std::vector<core::UnsignedToken> tokens) override {
    core::MfaSignedData out;
    out.public_key_pem = key_->public_key_pem();
    for (const auto& t : tokens) out.tokens.push_back({t.token, key_->sign(t.token)});
    switch (fault_) {
      case Fault::None: break;
      // The additional token carries a valid signature of its own, so only its presence among the
      // answers is wrong.
      case Fault::ExtraToken: out.tokens.push_back({std::vector<uint8_t>(32, 7), key_->sign(std::vector<uint8_t>(32, 7))}); break;
      // Leaves 255 of the 256 bytes of an RSA-2048 signature, the two numbers that MfaRegistration
      // expects in the error.
      case Fault::ShortSignature: out.tokens.back().signature.pop_back(); break;
      // The token is cut after signing, so its signature still belongs to the full token.
      case Fault::ShortToken: out.tokens.front().token.pop_back(); break;
      // The PEM is well formed but holds an elliptic-curve key, while the signatures stay RSA. The
      // refusal must therefore come from the kind of key.
      case Fault::NotRsa: out.public_key_pem = ec_public_pem(); break;
    }
    co_return out;
  }

 private:
  // Makes a fresh P-256 key on each call and returns just its public half as PEM.
  static std::string ec_public_pem() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, k);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data points into the BIO's own buffer, so the text has to be copied into the
    // string before BIO_free.
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(k);
    return pem;
  }
  // Shared with the test, which later logs in with the same key it registered.
  std::shared_ptr<orvelant::testing::RsaMfaStrategy> key_;
  Fault fault_;
};

// A direct link to one node: its own user list and logins, the oracle of these tests.
struct Direct {
  std::unique_ptr<zeph1::SimLink> link;
  // The state of this link's session: the handle the requests are sent with and the pek bytes. It
  // stays default-constructed if the constructor returns early.
  zeph1::Started s;

  // Asks for the server information first, then starts a session. A constructor cannot use the
  // ASSERT macros, so each step records a failure with EXPECT and returns by hand.
  Direct(const hsm_sim::test::SimProcess& sim, int node)
      : link(std::make_unique<zeph1::SimLink>(sim, static_cast<size_t>(node))) {
    auto info = link->call(zeph1::ManagementConnectionServerInfo::create_request());
    EXPECT_TRUE(info);
    if (!info) return;
    auto details = zeph1::ManagementConnectionServerInfo::process_response(std::move(*info));
    EXPECT_TRUE(details);
    if (!details) return;
    s = zeph1::initialise(*link);
    // Takes 32 bytes, offsets 24 to 55 of the server information. This must follow initialise,
    // whose result replaces the whole of s.
    s.pek.assign(details->bytes().begin() + 24, details->bytes().begin() + 56);
  }
  // Reads the node's list page by page without logging in. A failed call ends the loop with what
  // was gathered so far, and an unreadable response also fails the test. The ten-page bound keeps
  // a node that never reports a last page from looping forever.
  std::vector<UserInfo> users() {
    std::vector<UserInfo> out;
    uint32_t cursor = 0;
    for (int page = 0; page < 10; ++page) {
      auto r = link->call(*zeph1::list_users::create_request(s.session, cursor));
      if (!r) break;
      auto listed = zeph1::list_users::process_response(std::move(*r));
      EXPECT_TRUE(listed);
      if (!listed) break;
      for (auto& u : listed->users) {
        // The next page is asked for by the largest id seen so far, so the cursor must not fall
        // back when a page is not sorted by id.
        cursor = std::max(cursor, u.user_id);
        out.push_back(u);
      }
      // The page is the last one when it holds as many users as the count that came with it.
      if (listed->users.size() == listed->user_count) break;
    }
    return out;
  }
  // Compares names exactly, so "Alice" and "alice" are different users here. That is how a test
  // can tell which spelling a node stored.
  std::optional<UserInfo> user(const std::string& name) {
    for (auto& u : users()) {
      if (u.user_name == name) return u;
    }
    return std::nullopt;
  }
  // The type is the number sent on the wire: the tests use 1 for crypto users, 2 for officers and
  // 6 for the initial admin. After a success the session stays logged in until logout().
  bool login(uint32_t type, const std::string& name, const std::string& pw) {
    return zeph1::log_in(*link, s, type, name, pw);
  }
  // True only if the call went through and the node's answer was a success.
  bool logout() {
    auto out = link->call(*zeph1::logout::create_request(s.session));
    return out && zeph1::logout::process_response(std::move(*out)).has_value();
  }
  // Logs in and straight out again.
  bool can_log_in(uint32_t type, const std::string& name, const std::string& pw) {
    return login(type, name, pw) && logout();
  }
  // Creates the user on this node alone. The paging test logs the link in as an officer before it
  // calls this.
  bool create(uint32_t type, const std::string& name, const std::string& pw) {
    auto made = link->call(*zeph1::create_user::create_request(s.session, type, name, zeph1::password_block(s, pw)));
    return made && zeph1::create_user::process_response(std::move(*made)).has_value();
  }
};

// Fixture in which start() has to come first, as it builds the cluster, the connection and the
// session that the other helpers use. The helpers drive the provider through rw_, and the tests
// then check the outcome with a Direct link or with the request traces the simulator keeps for
// each node.
class ProviderUsersTest : public ::testing::Test {
 protected:
  // The session is released before its connection is closed. conn_ is null when start() stopped
  // before connecting, and closing needs the pool, which is still alive here because members are
  // destroyed after TearDown.
  void TearDown() override {
    rw_.reset();
    if (conn_) pool_.run(conn_->close());
  }

  // The cluster with these users (beside "officer1", an officer on every node), the provider
  // connected to it with `options`, and a read-write session.
  // (A vector, not a json: a braced list of one object would be that object to some compilers.)
  void start(std::vector<json> configured, json extra = json::object(), json options = json::object()) {
    json users = json::array();
    for (auto& u : configured) users.push_back(std::move(u));
    // Has no "nodes" entry, which puts the officer on every node.
    users.push_back({{"name", kOfficer}, {"password", kOfficerPassword}, {"type", "CO"}});
    extra["users"] = users;
    // The default lies above the five failed logins that the listing test makes for one user. A
    // caller can set its own limit through extra.
    if (!extra.contains("login_fail_limit")) extra["login_fail_limit"] = 10;
    sim_ = std::make_unique<hsm_sim::test::SimProcess>(dir_, extra);
    ASSERT_TRUE(sim_->alive());
    port_ = sim_->nodes[0].port;
    // Written after the caller's options are taken, so this value wins over one passed in.
    options["client_execution_timeout_in_seconds"] = 120;
    json cluster = qyvtest::provider_cluster_block(kPki, port_);
    cluster["options"] = options;
    cluster::VorlinConnectionOptions o = provider_test::sim_connection_options(pool_.ctx().get_executor());
    const json element = {{"type", "zeph1"}, {"cluster", cluster}};
    auto conn = pool_.run(factory::zeph1::create_vorlin_connection(element, sdk_, false, std::move(o)));
    ASSERT_TRUE(conn) << conn.error().display();
    conn_ = *conn;
    // A test that counts requests per node or merges three lists needs all three connections, so
    // the session is opened only once the provider reports them usable.
    ASSERT_TRUE(eventually([&] { return usable() == 3; }));
    auto s = pool_.run(conn_->open_session(core::SessionType::ReadWrite));
    ASSERT_TRUE(s);
    rw_ = *s;
  }
  // Asks the provider anew on each call, so it can be polled both while nodes come up and while
  // they go away.
  size_t usable() { return pool_.run(conn_->get_hsm_connections()).size(); }
  void login_officer() {
    const PasswordStrategy strategy(Role::admin(), kOfficer, kOfficerPassword);
    auto r = pool_.run(rw_->login(strategy));
    ASSERT_TRUE(r) << r.error().display();
  }
  // Makes later counts cover only the requests sent after this point, not those of the setup or of
  // earlier steps.
  void clear_traces() {
    for (int n = 0; n < 3; ++n) sim_->control({{"cmd", "clear_trace"}, {"node", n}});
  }
  // Has the simulator do the counting instead of sending the entries. A reply without a count
  // reads as 0.
  size_t opcode_count(int node, int opcode) const {
    json t = sim_->control({{"cmd", "trace"}, {"node", node}, {"opcode", opcode}, {"count", true}});
    return t.value("count", 0);
  }
  size_t total(int opcode) const {
    return opcode_count(0, opcode) + opcode_count(1, opcode) + opcode_count(2, opcode);
  }
  // The data of the node's requests with this opcode.
  std::vector<std::vector<uint8_t>> request_data(int node, int opcode) const {
    json t = sim_->control({{"cmd", "trace"}, {"node", node}, {"opcode", opcode}});
    std::vector<std::vector<uint8_t>> out;
    for (const auto& e : t["trace"]) {
      const std::string hex = e.value("data", "");
      std::vector<uint8_t> b;
      // Two hex digits make one byte, so "0a1f" becomes 0x0A, 0x1F. The bound i + 1 < size leaves
      // out a lone last digit.
      for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      out.push_back(std::move(b));
    }
    return out;
  }
  // Reads four bytes, highest first: 0, 0, 0, 200 gives 200. A request too short for the field
  // gives 0xFFFFFFFF, so a comparison fails instead of reading past the end.
  static uint32_t be32_at(const std::vector<uint8_t>& b, size_t at) {
    return at + 4 <= b.size() ? (uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3])
                              : 0xFFFFFFFFu;
  }

  // The user operations through the core session interface.
  template <typename B>
  auto commit(std::unique_ptr<B> builder, std::vector<UserAttribute> attributes) {
    // A refused attribute marks the test as failed, but the commit still runs, so the caller
    // always gets a result to look at.
    for (auto& a : attributes) EXPECT_TRUE(builder->add_attribute(std::move(a)));
    // Waits for the operation to finish. The result type differs from builder to builder, which is
    // why the return type is deduced.
    return pool_.run(builder->commit());
  }
  // The name goes to the builder as given, so any change of case seen on the nodes was made by the
  // provider.
  std::expected<void, core::CreateUserError> create(const std::string& name, Role role,
                                                    const std::string& pw = "new-user-pw1") {
    std::vector<UserAttribute> a;
    a.push_back(UserAttribute::username(name));
    a.push_back(UserAttribute::password(util::SecretString(pw)));
    a.push_back(UserAttribute::role(std::move(role)));
    return commit(rw_->create_user_operation_builder(), std::move(a));
  }
  // Without mfa this is a plain password change. With a signer in the update it also registers
  // that signer's key, and an empty update only says that the caller knows the user has a second
  // factor.
  std::expected<void, core::ModifyUserError> modify(const std::string& name, Role role, const std::string& pw,
                                                    std::optional<core::MfaUserUpdate> mfa = std::nullopt) {
    std::vector<UserAttribute> a;
    a.push_back(UserAttribute::username(name));
    a.push_back(UserAttribute::password(util::SecretString(pw)));
    a.push_back(UserAttribute::role(std::move(role)));
    if (mfa) a.push_back(UserAttribute::mfa(std::move(*mfa)));
    return commit(rw_->modify_user_operation_builder(), std::move(a));
  }
  // Deletion is asked for by name and role, and the role matters: nodes where the user has another
  // role keep it.
  std::expected<void, core::DeleteUserError> remove(const std::string& name, Role role) {
    std::vector<UserAttribute> a;
    a.push_back(UserAttribute::username(name));
    a.push_back(UserAttribute::role(std::move(role)));
    return commit(rw_->delete_user_operation_builder(), std::move(a));
  }
  std::expected<std::vector<core::User>, core::ListUsersError> list() {
    return commit(rw_->list_users_operation_builder(), {});
  }
  // With nullopt the password attribute is left out altogether, not sent empty, to reach the
  // missing-credential error.
  std::expected<void, core::Error> activate(std::optional<std::string> pw) {
    std::vector<UserAttribute> a;
    if (pw) a.push_back(UserAttribute::password(util::SecretString(*pw)));
    return commit(rw_->activate_cluster_operation_builder(), std::move(a));
  }

  // Members are destroyed in reverse order, so the simulator process goes before the directory it
  // was started in.
  hsm_sim::test::TempDir dir_;
  std::unique_ptr<hsm_sim::test::SimProcess> sim_;
  int port_ = 0;
  // Declared before the connection and the session, so it outlives both of them.
  Pool pool_{4};
  core::SdkVersion sdk_{1, 0, 0, core::SdkType::Jce, "linux", "tests"};
  std::shared_ptr<cluster::VorlinConnection> conn_;
  std::shared_ptr<core::Session> rw_;
};

// Without nodes the user exists on the whole cluster; with a list, only on the nodes it names.
// That is how the tests set up users that are missing somewhere or differ between nodes.
json user(const std::string& name, const std::string& type, std::optional<std::vector<int>> nodes = std::nullopt,
          const std::string& pw = "user-pw-123") {
  json u = {{"name", name}, {"password", pw}, {"type", type}};
  if (nodes) u["nodes"] = *nodes;
  return u;
}

// Gives just the name of the outer variant. Tests that also care about the nested cause compare
// debug() instead.
std::string kind_of(const core::TableError& e) { return std::string(e.variant_name()); }

// A user found on some nodes with the same role is created on the rest. One found with another
// role, or already on every node, is a conflict.
TEST_F(ProviderUsersTest, CreationCompletesTheClusterAndReportsConflicts) {
  start({user("alice", "CU", std::vector{0, 1}), user("carol", "CO", std::vector{1}), user("dave", "CU")});
  login_officer();
  clear_traces();
  ASSERT_TRUE(create("Alice", Role::crypto_user()));
  EXPECT_EQ(opcode_count(0, kCreateUser) + opcode_count(1, kCreateUser), 0u) << "the two that hold it";
  EXPECT_EQ(opcode_count(2, kCreateUser), 1u);
  for (int n = 0; n < 3; ++n) {
    Direct d(*sim_, n);
    auto alice = d.user("alice");
    ASSERT_TRUE(alice) << n;
    EXPECT_EQ(alice->user_type, zeph1::UserType::QD_CRYPTO_USER);
    EXPECT_FALSE(d.user("Alice")) << "sent lower-cased";
  }
  // carol is an officer on node 1 only, and that one record is enough to refuse a crypto user of
  // the same name.
  auto mismatch = create("carol", Role::crypto_user());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(kind_of(mismatch.error()), "RoleMismatch");
  // dave is on all three nodes with the role asked for, so there is nothing left to create. The
  // upper-case spelling shows that the lookup also uses the lower-cased name.
  auto duplicate = create("DAVE", Role::crypto_user());
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(kind_of(duplicate.error()), "DuplicateUser");
  // One node answers that the user exists: tolerated, the others create it.
  ASSERT_EQ(sim_->control({{"cmd", "fault"}, {"node", 0}, {"opcode", kCreateUser}, {"action", "status"},
                           {"status", 166}, {"inner", true}, {"count", 1}})["ok"], true);
  EXPECT_TRUE(create("erin", Role::admin()));
  // Node 0 only claimed to have the user. The creation still counts as a success, although erin
  // exists on the other nodes alone.
  EXPECT_FALSE(Direct(*sim_, 0).user("erin"));
  EXPECT_TRUE(Direct(*sim_, 1).can_log_in(2, "erin", "new-user-pw1"));
}

// What the test expects of the merge, from the nodes' own lists.
std::map<std::string, core::User> expected_merge(const std::vector<std::vector<UserInfo>>& lists) {
  // Points into the caller's lists, which outlive this map, and keeps the records of a name in
  // node order.
  std::map<std::string, std::vector<const UserInfo*>> seen;
  for (const auto& l : lists)
    for (const auto& u : l) seen[u.user_name].push_back(&u);
  std::map<std::string, core::User> out;
  for (const auto& [name, records] : seen) {
    // The first record supplies the starting values. A name with fewer records than there are
    // lists is missing somewhere: Bob, with one record for three lists, is.
    core::User u{name, zeph1::role_from_user_type(records[0]->user_type), records[0]->login_failure_cnt >= 5,
                 records.size() != lists.size(), core::MfaStatus::create(core::mfa_token_sign_status_from(records[0]->two_factor))};
    for (const UserInfo* r : records) {
      if (zeph1::role_from_user_type(r->user_type) != *u.role) u.role.reset();
      // Compares the side of the threshold, not the counts themselves. Failures of 5, 4 and 5 give
      // locked, not locked, locked, so the value is left empty, while 5 and 7 would agree.
      if ((r->login_failure_cnt >= 5) != (records[0]->login_failure_cnt >= 5)) u.locked.reset();
      if (r->two_factor != records[0]->two_factor) u.mfa.status.reset();
    }
    out.emplace(name, std::move(u));
  }
  return out;
}

// Checks the provider's merge twice: against a merge computed here from each node's own list, and
// against fixed expectations for the users set up to disagree.
TEST_F(ProviderUsersTest, ListingMergesTheNodesAnswers) {
  start({user("rolf", "CU", std::vector{0}), user("rolf", "CO", std::vector{1, 2}), user("lou", "CU"),
         user("liz", "CU"), user("Bob", "CU", std::vector{0}), user("bob", "CU", std::vector{1}),
         user("pat", "PCO", std::vector{0}), user("pat", "CO", std::vector{1, 2})});
  // Failed logins: lou 5, 4 and 5 times; liz 5 times everywhere.
  for (int n = 0; n < 3; ++n) {
    Direct d(*sim_, n);
    // Only node 1 stops at four failures, one short of the threshold, so the nodes disagree about
    // lou.
    for (int i = 0; i < (n == 1 ? 4 : 5); ++i) EXPECT_FALSE(d.login(1, "lou", "wrong-pw-1"));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(d.login(1, "liz", "wrong-pw-1"));
  }
  login_officer();
  auto merged = list();
  ASSERT_TRUE(merged) << merged.error().display();
  std::vector<std::vector<UserInfo>> lists;
  for (int n = 0; n < 3; ++n) lists.push_back(Direct(*sim_, n).users());
  const auto expected = expected_merge(lists);
  std::map<std::string, core::User> got;
  for (auto& u : *merged) got.emplace(u.username, u);
  // The loop below visits only expected names, so this size check is what would catch a user the
  // provider added.
  ASSERT_EQ(got.size(), expected.size());
  for (const auto& [name, e] : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.contains(name));
    EXPECT_EQ(got[name].role, e.role);
    EXPECT_EQ(got[name].locked, e.locked);
    EXPECT_EQ(got[name].missing_on_some_hsms, e.missing_on_some_hsms);
    EXPECT_EQ(got[name].mfa, e.mfa);
  }
  // The cases the cluster was set up for.
  EXPECT_EQ(got["rolf"].role, std::nullopt);
  EXPECT_EQ(got["lou"].locked, std::nullopt);
  EXPECT_EQ(got["liz"].locked, true);
  // The listing keeps names that differ only in case as two users, each present on one node of
  // three.
  EXPECT_TRUE(got["Bob"].missing_on_some_hsms && got["bob"].missing_on_some_hsms);
  // PCO on node 0 and CO on the others map to the same role, so this is agreement, unlike rolf.
  EXPECT_EQ(got["pat"].role, Role::admin());
  EXPECT_FALSE(got["pat"].missing_on_some_hsms);
  // A node that fails the listing fails it all.
  ASSERT_EQ(sim_->control({{"cmd", "fault"}, {"node", 1}, {"opcode", kListUsers}, {"action", "status"},
                           {"status", 0x98}, {"inner", true}, {"count", 1}})["ok"], true);
  // The other two nodes could still answer, but a list without node 1 would show wrong roles and
  // gaps, so the expected result is an error and no partial list.
  auto failed = list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().debug(), "Device(DeviceError)");
}

// More users than two pages hold are put on node 0 alone, and the provider's page requests are
// compared with the ids the node reports.
TEST_F(ProviderUsersTest, ANodeWithManyUsersIsReadInPages) {
  start({});
  {
    Direct d(*sim_, 0);
    // Creating users needs an officer's session on this direct link; the provider's session is not
    // logged in yet.
    ASSERT_TRUE(d.login(2, kOfficer, kOfficerPassword));
    for (int i = 0; i < 450; ++i) ASSERT_TRUE(d.create(1, fmt::format("user_{:03}", i), "user-pw-123")) << i;
    ASSERT_TRUE(d.logout());
  }
  const auto direct = Direct(*sim_, 0).users();
  // The 450 new users, officer1 and the initial admin account.
  ASSERT_EQ(direct.size(), 452u);
  login_officer();
  // Comes after the direct read, which sends list requests to node 0 as well and would disturb the
  // page count below.
  clear_traces();
  auto merged = list();
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(merged->size(), 452u);
  // Three pages: from 0, then after the largest id of the first 200, then of the first 400.
  const auto pages = request_data(0, kListUsers);
  ASSERT_EQ(pages.size(), 3u);
  // Takes the largest id among the first n users in the order the node listed them, so it holds
  // even if a page is not sorted by id.
  auto largest = [&](size_t n) {
    uint32_t m = 0;
    for (size_t i = 0; i < n; ++i) m = std::max(m, direct[i].user_id);
    return m;
  };
  // Offset 20 of a list request holds the id to continue after, and 0 starts from the beginning.
  EXPECT_EQ(be32_at(pages[0], 20), 0u);
  EXPECT_EQ(be32_at(pages[1], 20), largest(200));
  EXPECT_EQ(be32_at(pages[2], 20), largest(400));
  // Node 1 has only the users of the setup, which fit in one page. Each node is paged on its own.
  EXPECT_EQ(request_data(1, kListUsers).size(), 1u);
}

// Covers a plain change, a user missing on one node, users with a second factor or a quorum key,
// and an officer who changes its own password.
TEST_F(ProviderUsersTest, PasswordChange) {
  auto key = std::make_shared<orvelant::testing::RsaMfaStrategy>();
  std::ofstream(dir_.file("mfa.pem")) << key->public_key_pem();
  // Nothing in the test signs with this key, so the strategy that made it need not be kept.
  std::ofstream(dir_.file("quorum.pem")) << orvelant::testing::RsaMfaStrategy().public_key_pem();
  json mfa_user = user("mfa_user", "CU");
  mfa_user["public_key"] = dir_.file("mfa.pem");
  json quorum_user = user("quo", "CU");
  quorum_user["quorum_key"] = dir_.file("quorum.pem");
  start({user("cu1", "CU"), user("gap", "CU", std::vector{0, 2}), mfa_user, quorum_user, user("pat", "PCO")});
  login_officer();
  // The user was configured as "cu1", so this also shows that the name is lower-cased for a
  // password change.
  ASSERT_TRUE(modify("CU1", Role::crypto_user(), "cu1-new-pw-1"));
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(Direct(*sim_, n).can_log_in(1, "cu1", "cu1-new-pw-1")) << n;
  // Node 1 lacks the user, and the error reports that. The change on nodes 0 and 2 is not taken
  // back, as the two logins below prove.
  auto gap = modify("gap", Role::crypto_user(), "gap-new-pw-1");
  ASSERT_FALSE(gap);
  EXPECT_EQ(kind_of(gap.error()), "UserDoesNotExist");
  EXPECT_TRUE(Direct(*sim_, 0).can_log_in(1, "gap", "gap-new-pw-1"));
  EXPECT_TRUE(Direct(*sim_, 2).can_log_in(1, "gap", "gap-new-pw-1"));
  // Without the mfa attribute the provider refuses to change a user that has a registered key.
  auto mfa = modify("mfa_user", Role::crypto_user(), "mfa-new-pw-1");
  ASSERT_FALSE(mfa);
  EXPECT_EQ(kind_of(mfa.error()), "MfaEnabled");
  clear_traces();
  // An update with no signer is enough to let the change through, with one request for each of the
  // three nodes.
  EXPECT_TRUE(modify("mfa_user", Role::crypto_user(), "mfa-new-pw-1", core::MfaUserUpdate{}));
  EXPECT_EQ(total(kChangePassword), 3u);
  auto quorum = modify("quo", Role::crypto_user(), "quo-new-pw-1");
  ASSERT_FALSE(quorum);
  EXPECT_EQ(kind_of(quorum.error()), "QuorumEnabled");
  // The primary officer (who alone may change its own password) is changed as an officer: the
  // request names type 2.
  ASSERT_TRUE(pool_.run(rw_->logout()));
  const PasswordStrategy pat(Role::admin(), "pat", "user-pw-123");
  ASSERT_TRUE(pool_.run(rw_->login(pat)));
  clear_traces();
  ASSERT_TRUE(modify("pat", Role::admin(), "pat-new-pw-1"));
  ASSERT_TRUE(pool_.run(rw_->logout()));
  for (int n = 0; n < 3; ++n) {
    const auto sent = request_data(n, kChangePassword);
    ASSERT_EQ(sent.size(), 1u);
    // Offset 20 of the request is the user type. pat is listed as a PCO, yet both the change and
    // the login below use 2.
    EXPECT_EQ(be32_at(sent[0], 20), 2u);
    EXPECT_TRUE(Direct(*sim_, n).can_log_in(2, "pat", "pat-new-pw-1"));
  }
}

// First the signers that answer wrongly, then a good one, and last a login that needs the
// registered key.
TEST_F(ProviderUsersTest, MfaRegistration) {
  start({user("reg", "CU")});
  login_officer();
  auto key = std::make_shared<orvelant::testing::RsaMfaStrategy>();
  using F = TestSigner::Fault;
  // Pairs each fault with the full nested error, because the outer variant is the same for all of
  // them.
  const struct {
    F fault;
    std::string error;
  } bad[] = {
      {F::ExtraToken, "Mfa(TokenSign(MissingSignedToken))"},
      {F::ShortSignature, "Mfa(TokenSign(InvalidSignatureLength(255, 256)))"},
      {F::ShortToken, "Mfa(TokenSign(UnsignedTokenLength(32)))"},
      {F::NotRsa, "Mfa(TokenSign(InvalidPublicKey))"},
  };
  clear_traces();
  for (const auto& b : bad) {
    auto r = modify("reg", Role::crypto_user(), "reg-new-pw-1", core::MfaUserUpdate{std::make_shared<TestSigner>(key, b.fault)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), b.error);
  }
  // The signer's answer is checked before anything is sent, so a bad one cannot leave some nodes
  // changed and others not.
  EXPECT_EQ(total(kChangePassword), 0u) << "no node was asked";
  ASSERT_TRUE(modify("reg", Role::crypto_user(), "reg-new-pw-1", core::MfaUserUpdate{std::make_shared<TestSigner>(key)}));
  for (int n = 0; n < 3; ++n) {
    auto reg = Direct(*sim_, n).user("reg");
    ASSERT_TRUE(reg);
    EXPECT_TRUE(reg->two_factor) << n;
  }
  ASSERT_TRUE(pool_.run(rw_->logout()));
  // A login with the second factor: the registered key signs, another does not.
  auto login_mfa = [&](std::shared_ptr<orvelant::testing::RsaMfaStrategy> k) {
    const PasswordStrategy strategy(Role::crypto_user(), "reg", "reg-new-pw-1");
    // login_with_mfa takes sole ownership of its strategy, while the test goes on using the key.
    // This wrapper is handed over and passes the calls on to the shared one.
    struct Shared : core::MfaStrategy {
      std::shared_ptr<orvelant::testing::RsaMfaStrategy> s;
      std::string name() const override { return s->name(); }
      core::AsyncResult<std::vector<core::SignedToken>, core::TokenSignError> sign_tokens(
          std::vector<core::UnsignedToken> t) override {
        return s->sign_tokens(std::move(t));
      }
    };
    auto mfa = std::make_unique<Shared>();
    mfa->s = std::move(k);
    return pool_.run(rw_->login_with_mfa(strategy, std::move(mfa)));
  };
  // A new strategy brings a key of its own, which is not the registered one, so the password alone
  // does not suffice.
  EXPECT_FALSE(login_mfa(std::make_shared<orvelant::testing::RsaMfaStrategy>()));
  EXPECT_TRUE(login_mfa(key));
}

// Goes through a user on only some nodes, then the refusals: unknown user, primary officer, owned
// keys, open login and differing roles.
TEST_F(ProviderUsersTest, Deletion) {
  start({user("two", "CU", std::vector{0, 1}), user("pat", "PCO", std::vector{0}), user("keyowner", "CU"),
         user("busy", "CU"), user("mix", "CU", std::vector{0}), user("mix", "CO", std::vector{1, 2})});
  login_officer();
  // Node 2 never had the user, and that does not make the deletion fail as long as another node
  // holds it.
  ASSERT_TRUE(remove("TWO", Role::crypto_user()));
  for (int n = 0; n < 3; ++n) EXPECT_FALSE(Direct(*sim_, n).user("two")) << n;
  auto none = remove("two", Role::crypto_user());
  ASSERT_FALSE(none);
  EXPECT_EQ(kind_of(none.error()), "UserDoesNotExist");
  clear_traces();
  // pat is a PCO on node 0, the one node that has it, so the refusal must come from the provider
  // before any delete request.
  auto pco = remove("pat", Role::admin());
  ASSERT_FALSE(pco);
  EXPECT_EQ(kind_of(pco.error()), "UserCannotBeDeleted");
  EXPECT_EQ(opcode_count(0, kDeleteUser), 0u) << "nothing sent";
  // A key owned by the user on node 1.
  const auto owner = Direct(*sim_, 1).user("keyowner");
  ASSERT_TRUE(owner);
  // Only node 1 gets a key for this user, so a single node's refusal decides the overall error,
  // and the user stays there.
  ASSERT_EQ(sim_->control({{"cmd", "seed_keys"}, {"nodes", {1}}, {"owner", owner->user_id}})["ok"], true);
  auto keys = remove("keyowner", Role::crypto_user());
  ASSERT_FALSE(keys);
  EXPECT_EQ(kind_of(keys.error()), "UserHasMappedKeys");
  EXPECT_TRUE(Direct(*sim_, 1).user("keyowner"));
  // Kept as a named object so that its login stays open during the removal; can_log_in would have
  // logged out again.
  Direct busy(*sim_, 2);
  ASSERT_TRUE(busy.login(1, "busy", "user-pw-123"));
  auto logged_in = remove("busy", Role::crypto_user());
  ASSERT_FALSE(logged_in);
  EXPECT_EQ(kind_of(logged_in.error()), "UserLoggedIn");
  clear_traces();
  // mix is a crypto user on node 0 and an officer on the other two. Node 0 deletes it, nodes 1 and
  // 2 get no request, and the overall result is still an error.
  auto mismatch = remove("mix", Role::crypto_user());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(kind_of(mismatch.error()), "RoleMismatch");
  EXPECT_EQ(opcode_count(1, kDeleteUser) + opcode_count(2, kDeleteUser), 0u);
  EXPECT_FALSE(Direct(*sim_, 0).user("mix")) << "deleted where the role matched";
}

// Runs with nobody logged in, which activation needs.
TEST_F(ProviderUsersTest, ActivationOfAFreshCluster) {
  start({});
  clear_traces();
  auto without = activate(std::nullopt);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().debug(), "Attribute(MissingRequiredAttribute(Credential))");
  // The missing password is noticed before a login is tried on any node.
  EXPECT_EQ(total(kLogin), 0u);
  auto done = activate("admin-new-pw-1");
  ASSERT_TRUE(done) << done.error().display();
  auto info = pool_.run(rw_->get_session_info());
  ASSERT_TRUE(info);
  // Activation logs in as the admin on the way, so this makes sure the caller's session is not
  // left in that login.
  EXPECT_EQ(info->state, 2u) << "nobody logged in";
  // The admin now logs in as type 2, an ordinary officer, on every node and no longer as the
  // initial type 6.
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(Direct(*sim_, n).can_log_in(2, "admin", "admin-new-pw-1")) << n;
  auto again = activate("admin-new-pw-2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().debug(), "InitialAdminUnavailable");
  // The refused second activation must not have replaced the first password.
  EXPECT_TRUE(Direct(*sim_, 0).can_log_in(2, "admin", "admin-new-pw-1"));
}

// With a user logged in, the session cannot be used for the admin's login, so activation is
// refused.
TEST_F(ProviderUsersTest, ActivationWithAUserLoggedIn) {
  start({user("cu1", "CU")});
  const PasswordStrategy strategy(Role::crypto_user(), "cu1", "user-pw-123");
  ASSERT_TRUE(pool_.run(rw_->login(strategy)));
  auto r = activate("admin-new-pw-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "InitialAdminUnavailable");
  // The account still has type 6 and its initial password, so the refused call changed nothing.
  EXPECT_TRUE(Direct(*sim_, 0).can_log_in(6, "admin", "quillfen"));
}

TEST_F(ProviderUsersTest, ActivationWithAnotherInitialPassword) {
  // The password is set on both sides: the first object configures the nodes, the second tells the
  // provider what to log in with. Activation works only when they agree.
  start({}, {{"initial_admin", {{"username", "admin"}, {"password", "first-pw-9"}}}},
        {{"initial_admin_password", "first-pw-9"}});
  auto r = activate("admin-new-pw-1");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(Direct(*sim_, 1).can_log_in(2, "admin", "admin-new-pw-1"));
}

// provider_probe activates a fresh cluster before it logs in; the passwords come from the
// environment only.
TEST_F(ProviderUsersTest, ProbeActivatesBeforeItLogsIn) {
  start({user("cu1", "CU")});
  json cluster = qyvtest::provider_cluster_block(kPki, port_);
  std::ofstream(dir_.file("provider.json")) << json{{"clusters", {{{"type", "zeph1"}, {"cluster", cluster}}}}}.dump();
  ::setenv("PROVIDER_PROBE_ADMIN_PASSWORD", "probe-admin-pw", 1);
  ::setenv("PROVIDER_PROBE_PASSWORD", "user-pw-123", 1);
  // The time limit kills a hanging probe. Its error output goes to a separate file, so out holds
  // standard output alone.
  const std::string cmd = fmt::format("timeout -s KILL 120 '{}' --activate --login CU:cu1 '{}' 2>'{}'",
                                      PROVIDER_PROBE_PATH, dir_.file("provider.json"), dir_.file("probe.err"));
  std::string out;
  // Stays -1 if the command cannot be started, which fails the status check below.
  int status = -1;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // pclose returns the wait status, which is 0 only for a normal exit with code 0, so a probe
    // killed by the time limit fails too.
    status = ::pclose(f);
  }
  ::unsetenv("PROVIDER_PROBE_ADMIN_PASSWORD");
  ::unsetenv("PROVIDER_PROBE_PASSWORD");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("activation: ok"), std::string::npos) << out;
  EXPECT_LT(out.find("activation: ok"), out.find("login as cu1: ok")) << out;
  EXPECT_EQ(out.find("probe-admin-pw"), std::string::npos);
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(Direct(*sim_, n).can_log_in(2, "admin", "probe-admin-pw")) << n;
}

// With no node to ask, nothing may be reported as done: Device(Disconnected). The listing of no
// node is empty.
TEST_F(ProviderUsersTest, NoUsableNode) {
  start({user("cu1", "CU")});
  // Done while the nodes still run, so the later errors come from the lost connections and not
  // from a missing login.
  login_officer();
  sim_.reset();
  // Waits until the provider itself has noticed the loss; before that, a request could still go
  // out on a connection it believes to be good.
  ASSERT_TRUE(eventually([&] { return usable() == 0; }));
  auto key = std::make_shared<orvelant::testing::RsaMfaStrategy>();
  EXPECT_EQ(create("newbie", Role::crypto_user()).error().debug(), "Device(Disconnected)");
  EXPECT_EQ(remove("cu1", Role::crypto_user()).error().debug(), "Device(Disconnected)");
  EXPECT_EQ(modify("cu1", Role::crypto_user(), "cu1-new-pw-1").error().debug(), "Device(Disconnected)");
  EXPECT_EQ(modify("cu1", Role::crypto_user(), "cu1-new-pw-1", core::MfaUserUpdate{std::make_shared<TestSigner>(key)})
                .error()
                .debug(),
            "Device(Disconnected)");
  // Unlike the operations that change something, a merge over no nodes is a success with an empty
  // list.
  auto listed = list();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

}  // namespace
