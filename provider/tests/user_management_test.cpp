// The user operation builders' attribute rules and the checks their commits make before any HSM
// is asked, the merge of several HSMs' user lists, the aggregation of per-HSM results and the
// user lookup; over a fake provider connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "fake_session_registry.h"
#include "orvelant/session/session.h"
#include "orvelant/session/user_management.h"
#include "../session/user_management/internal.h"

namespace orvelant::session {
namespace {

using cluster::ProviderSessionId;
using cluster::VorlinSessionInternal;
using cluster::testing::FakeConnection;
using core::Role;
using core::UserAttribute;
using Kind = core::UserAttributeDiscriminants;
using util::async::testing::Pool;

// Runs the user operation builders and their helper functions without a real HSM. Sessions are
// made over a FakeConnection whose `usable` count stands for the HSMs that can be asked;
// attributes go into a builder, and a Pool runs its commit to the end. Most expectations are
// compared as rendered text, so a changed message fails too. The cases where the provider is gone
// drop the test's own pointer to the connection, which works only while session and builder do not
// keep it alive. The listing, lookup and aggregation tests call the helpers directly on literal
// data.
std::shared_ptr<VorlinSession> session_on(const std::shared_ptr<FakeConnection>& conn,
                                          core::SessionType type = core::SessionType::ReadWrite) {
  return make_vorlin_session(type, std::make_unique<VorlinSessionInternal>(conn, ProviderSessionId{1}));
}

// A valid attribute of each kind; `empty_password` for the credential of length zero.
UserAttribute attribute_of(Kind k, bool empty_password = false) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point at a
  // kind added later.
  switch (k) {
    case Kind::Role: return UserAttribute::role(Role::admin());
    case Kind::Credential:
      return UserAttribute::password(util::SecretString(empty_password ? "" : "Pw-12345678"));
    case Kind::Username: return UserAttribute::username("Alice");
    // No signer is given here; the commit cases call this "MFA off". The registration test builds
    // its own update with a signer.
    case Kind::Mfa: return UserAttribute::mfa(core::MfaUserUpdate{});
  }
  // Reached only for a value outside the enumerators above; it gives that path a return value.
  return UserAttribute::username("x");
}

// What add_attribute answered, as text: "ok", "dup(Kind)" or "refused(Kind, text)".
std::string outcome(const std::expected<void, core::AddUserAttributeError>& r) {
  if (r) return "ok";
  const auto& e = r.error();
  if (e.kind() == core::AddUserAttributeError::Kind::DuplicateAttribute) {
    // A duplicate is rendered from its first argument alone, the kind.
    return "dup(" + e.args()[0].display() + ")";
  }
  // Any error other than a duplicate is taken as a refusal with two arguments, the kind and the
  // explaining text.
  return "refused(" + e.args()[0].display() + ", " + e.args()[1].display() + ")";
}

using MakeBuilder = std::function<std::function<std::expected<void, core::AddUserAttributeError>(UserAttribute)>(
    std::shared_ptr<VorlinSession>)>;

// Hides the builder's type. The factories return different builder classes, and the table needs
// one type for all of them; B is deduced from the factory's return type.
template <typename B>
MakeBuilder adder(std::unique_ptr<B> (*make)(std::shared_ptr<VorlinSession>)) {
  return [make](std::shared_ptr<VorlinSession> s) {
    // Held by shared_ptr because std::function needs a copyable target; a lambda that captured the
    // unique_ptr could not be stored in one.
    std::shared_ptr<B> b = make(std::move(s));
    // The returned function shares ownership of the builder, so values given in one call are still
    // there in the next.
    return [b](UserAttribute a) { return b->add_attribute(std::move(a)); };
  };
}

// Every builder x attribute x (slot empty / slot set), with the exact texts. For a refused kind
// the "set" column is the same attribute given a second time.
TEST(UserOperationBuilders, AttributeTables) {
  struct Row {
    const char* builder;
    // A factory and not a finished builder, so that each row starts with empty slots.
    MakeBuilder make;
    Kind kind;
    std::string empty_slot;
    std::string set_slot;
  };
  const std::string list_refused = "List Users does not take any parameters";
  const std::string zero = "refused(Credential, Password has length zero)";
  // Five builders times four kinds, 20 rows. A refused kind has the same text in both columns
  // because a refusal leaves nothing in the slot: Role given twice to "activate" is refused twice
  // and never reported as a duplicate.
  const std::vector<Row> rows = {
      {"modify", adder(modify_user_operation_builder), Kind::Username, "ok", "dup(Username)"},
      {"modify", adder(modify_user_operation_builder), Kind::Credential, "ok", "dup(Credential)"},
      {"modify", adder(modify_user_operation_builder), Kind::Role, "ok", "dup(Role)"},
      {"modify", adder(modify_user_operation_builder), Kind::Mfa, "ok", "dup(Mfa)"},
      {"activate", adder(activate_cluster_operation_builder), Kind::Role,
       "refused(Role, Activate Cluster does not take a role)",
       "refused(Role, Activate Cluster does not take a role)"},
      {"activate", adder(activate_cluster_operation_builder), Kind::Credential, "ok", "dup(Credential)"},
      {"activate", adder(activate_cluster_operation_builder), Kind::Username,
       "refused(Username, Activate Cluster does not take a username)",
       "refused(Username, Activate Cluster does not take a username)"},
      {"activate", adder(activate_cluster_operation_builder), Kind::Mfa,
       "refused(Mfa, Activate Cluster does not take an Mfa Strategy)",
       "refused(Mfa, Activate Cluster does not take an Mfa Strategy)"},
      {"create", adder(create_user_operation_builder), Kind::Username, "ok", "dup(Username)"},
      {"create", adder(create_user_operation_builder), Kind::Credential, "ok", "dup(Credential)"},
      {"create", adder(create_user_operation_builder), Kind::Role, "ok", "dup(Role)"},
      {"create", adder(create_user_operation_builder), Kind::Mfa,
       "refused(Mfa, Create User does not take an Mfa Strategy)",
       "refused(Mfa, Create User does not take an Mfa Strategy)"},
      {"delete", adder(delete_user_operation_builder), Kind::Username, "ok", "dup(Username)"},
      {"delete", adder(delete_user_operation_builder), Kind::Role, "ok", "dup(Role)"},
      {"delete", adder(delete_user_operation_builder), Kind::Credential,
       "refused(Credential, Delete User does not take any credentials)",
       "refused(Credential, Delete User does not take any credentials)"},
      {"delete", adder(delete_user_operation_builder), Kind::Mfa,
       "refused(Mfa, Delete User does not take an Mfa Strategy)",
       "refused(Mfa, Delete User does not take an Mfa Strategy)"},
      {"list", adder(list_users_operation_builder), Kind::Role, "refused(Role, " + list_refused + ")",
       "refused(Role, " + list_refused + ")"},
      {"list", adder(list_users_operation_builder), Kind::Credential,
       "refused(Credential, " + list_refused + ")", "refused(Credential, " + list_refused + ")"},
      {"list", adder(list_users_operation_builder), Kind::Username,
       "refused(Username, " + list_refused + ")", "refused(Username, " + list_refused + ")"},
      {"list", adder(list_users_operation_builder), Kind::Mfa, "refused(Mfa, " + list_refused + ")",
       "refused(Mfa, " + list_refused + ")"},
  };
  // One connection serves all the rows, since they only add attributes and never commit.
  auto conn = std::make_shared<FakeConnection>();
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.builder) + " " + std::string(core::to_string(r.kind)));
    auto add = r.make(session_on(conn));
    // This call and the next go to the same builder, and their order matters: the first finds the
    // slot empty, the second finds what the first left there.
    EXPECT_EQ(outcome(add(attribute_of(r.kind))), r.empty_slot);
    EXPECT_EQ(outcome(add(attribute_of(r.kind))), r.set_slot);
  }
  // An empty password: refused while no password is set, a duplicate once one is.
  for (auto make : {adder(modify_user_operation_builder), adder(activate_cluster_operation_builder)}) {
    auto add = make(session_on(conn));
    // The order of the three calls is the test. The "ok" in the middle shows that the refused
    // empty password did not take the slot, and the last answer shows that the duplicate check
    // comes before the length check.
    EXPECT_EQ(outcome(add(attribute_of(Kind::Credential, true))), zero);
    EXPECT_EQ(outcome(add(attribute_of(Kind::Credential))), "ok");
    EXPECT_EQ(outcome(add(attribute_of(Kind::Credential, true))), "dup(Credential)");
  }
  // The rendered error as callers see it.
  auto add = adder(list_users_operation_builder)(session_on(conn));
  // The full display puts the text in quotes, which the pieces joined by outcome() do not show.
  EXPECT_EQ(add(attribute_of(Kind::Role)).error().display(),
            "UnsupportedAttribute(Role, \"List Users does not take any parameters\")");
}

// A refused second value leaves the first in place: the Internal role given first still decides
// the commit.
TEST(UserOperationBuilders, TheFirstValueStays) {
  Pool pool(2);
  auto conn = std::make_shared<FakeConnection>();
  auto create = create_user_operation_builder(session_on(conn));
  ASSERT_TRUE(create->add_attribute(UserAttribute::username("alice")));
  ASSERT_TRUE(create->add_attribute(attribute_of(Kind::Credential)));
  // An internal role is accepted here; it is the commit that turns it down.
  ASSERT_TRUE(create->add_attribute(UserAttribute::role(Role::internal("2FA_CRYPTO_USER"))));
  EXPECT_FALSE(create->add_attribute(UserAttribute::role(Role::admin())));
  auto r = pool.run(create->commit());
  ASSERT_FALSE(r);
  // The message names the first role. Had the refused admin role replaced it, the commit would
  // have had no internal role to complain about.
  EXPECT_EQ(r.error().display(), "Invalid attribute value: Internal(2FA_CRYPTO_USER)");
}

// What the commits check before any HSM is asked: missing attributes in their order, the role's
// HSM user type, a read-only session, and whether any HSM can be asked at all.
TEST(UserOperationBuilders, CommitChecksBeforeAnyHsm) {
  struct Case {
    const char* name;
    // Added in this order. Apart from the role, the values come from attribute_of.
    std::vector<Kind> given;
    // Used only when `given` contains Kind::Role; in the other cases it has no effect.
    Role role;
    core::SessionType type;
    int usable;  // -1: the provider connection is gone
    std::string error_debug;
  };
  using core::SessionType;
  const auto RW = SessionType::ReadWrite, RO = SessionType::ReadOnly;
  const Role internal = Role::internal("2FA_CRYPTO_USER");
  const std::string disconnected = "Device(Disconnected)";
  // Some cases hold two faults at once to fix the order of the checks. "no role, read-only"
  // reports the missing role, and "internal role" runs on a read-only session yet reports the
  // role, so both checks come before the session type.
  const std::vector<Case> create_cases = {
      {"nothing", {}, Role::admin(), RW, 1, "Attribute(MissingRequiredAttribute(Username))"},
      {"role only", {Kind::Role}, Role::admin(), RW, 1, "Attribute(MissingRequiredAttribute(Username))"},
      {"no password", {Kind::Username, Kind::Role}, Role::admin(), RW, 1,
       "Attribute(MissingRequiredAttribute(Credential))"},
      {"no role", {Kind::Username, Kind::Credential}, Role::admin(), RW, 1,
       "Attribute(MissingRequiredAttribute(Role))"},
      {"no role, read-only", {Kind::Username, Kind::Credential}, Role::admin(), RO, 1,
       "Attribute(MissingRequiredAttribute(Role))"},
      {"internal role", {Kind::Username, Kind::Credential, Kind::Role}, internal, RO, 1,
       "Attribute(InvalidAttributeValue(\"Internal(2FA_CRYPTO_USER)\"))"},
      {"read-only", {Kind::Username, Kind::Credential, Kind::Role}, Role::admin(), RO, 1,
       "Session(SessionReadOnly)"},
      {"no usable HSM", {Kind::Username, Kind::Credential, Kind::Role}, Role::crypto_user(), RW, 0,
       disconnected},
      {"provider gone", {Kind::Username, Kind::Credential, Kind::Role}, Role::crypto_user(), RW, -1,
       disconnected},
  };
  // Delete needs a username and a role but no password. Again the missing or internal role is
  // reported ahead of the read-only session.
  const std::vector<Case> delete_cases = {
      {"nothing", {}, Role::admin(), RW, 1, "Attribute(MissingRequiredAttribute(Username))"},
      {"no role", {Kind::Username}, Role::admin(), RO, 1, "Attribute(MissingRequiredAttribute(Role))"},
      {"no name", {Kind::Role}, Role::admin(), RW, 1, "Attribute(MissingRequiredAttribute(Username))"},
      {"internal role", {Kind::Username, Kind::Role}, Role::internal("APPLIANCE_USER"), RO, 1,
       "Attribute(InvalidAttributeValue(\"Internal(APPLIANCE_USER)\"))"},
      {"read-only", {Kind::Username, Kind::Role}, Role::crypto_user(), RO, 1, "Session(SessionReadOnly)"},
      {"no usable HSM", {Kind::Username, Kind::Role}, Role::admin(), RW, 0, disconnected},
      {"provider gone", {Kind::Username, Kind::Role}, Role::admin(), RW, -1, disconnected},
  };
  // As for create, a password is required, and an MFA change does not lift that: "no password"
  // gives Mfa and still fails on Credential. The two "MFA off" cases expect the same errors as
  // their neighbours without Mfa.
  const std::vector<Case> modify_cases = {
      {"nothing", {}, Role::admin(), RW, 1, "Attribute(MissingRequiredAttribute(Username))"},
      {"no password", {Kind::Username, Kind::Role, Kind::Mfa}, Role::admin(), RW, 1,
       "Attribute(MissingRequiredAttribute(Credential))"},
      {"no role, read-only", {Kind::Username, Kind::Credential}, Role::admin(), RO, 1,
       "Attribute(MissingRequiredAttribute(Role))"},
      {"internal role", {Kind::Username, Kind::Credential, Kind::Role}, internal, RO, 1,
       "Attribute(InvalidAttributeValue(\"Internal(2FA_CRYPTO_USER)\"))"},
      {"read-only", {Kind::Username, Kind::Credential, Kind::Role}, Role::admin(), RO, 1,
       "Session(SessionReadOnly)"},
      {"read-only, MFA off", {Kind::Username, Kind::Credential, Kind::Role, Kind::Mfa}, Role::admin(), RO, 1,
       "Session(SessionReadOnly)"},
      {"no usable HSM", {Kind::Username, Kind::Credential, Kind::Role}, Role::crypto_user(), RW, 0,
       disconnected},
      {"no usable HSM, MFA off", {Kind::Username, Kind::Credential, Kind::Role, Kind::Mfa},
       Role::crypto_user(), RW, 0, disconnected},
      {"provider gone", {Kind::Username, Kind::Credential, Kind::Role}, Role::admin(), RW, -1, disconnected},
  };
  Pool pool(2);
  // `make` is a generic parameter because the three factories return different types. The ASSERT
  // macros return from this lambda only, so a failed case does not stop the ones after it.
  auto run = [&](const Case& c, auto make) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<FakeConnection>();
    // The -1 marker becomes 0 here; it takes effect later, when the connection is dropped.
    conn->usable = std::max(c.usable, 0);
    auto builder = make(session_on(conn, c.type));
    for (Kind k : c.given) {
      // The role comes from the case, because attribute_of would always give admin.
      UserAttribute a = k == Kind::Role ? UserAttribute::role(c.role) : attribute_of(k);
      ASSERT_TRUE(builder->add_attribute(std::move(a)));
    }
    // Dropped after the builder is complete and before the commit, so it is the commit that must
    // notice the loss. Dropped earlier, there would be no connection to build the session on.
    if (c.usable < 0) conn.reset();
    auto r = pool.run(builder->commit());
    ASSERT_FALSE(r);
    // debug() shows the nesting of the error, such as Session(SessionReadOnly), so a case also
    // checks which group the error belongs to.
    EXPECT_EQ(r.error().debug(), c.error_debug);
  };
  for (const auto& c : create_cases) run(c, create_user_operation_builder);
  for (const auto& c : delete_cases) run(c, delete_user_operation_builder);
  for (const auto& c : modify_cases) run(c, modify_user_operation_builder);
}

// A signer that counts its calls and answers nothing useful.
class CountingSigner : public core::MfaSigner {
 public:
  core::AsyncResult<core::MfaSignedData, core::TokenSignError> sign_tokens(
      std::vector<core::UnsignedToken>) override {
    // Counted inside the coroutine body, so the number says how often signing really ran and not
    // how often a task was made.
    ++calls;
    co_return std::unexpected(core::TokenSignError(core::TokenSignError::Kind::MissingSignedToken));
  }
  int calls = 0;
};

// MFA registration refuses a read-only session, and finds no HSM to ask, before the signer runs.
TEST(UserOperationBuilders, RegistrationChecksBeforeTheSigner) {
  Pool pool(2);
  // Each case has one obstacle: the read-only session has a usable HSM, and the read-write session
  // has none, so the expected error can have only one source.
  for (auto [type, usable, expect] :
       {std::tuple{core::SessionType::ReadOnly, 1, "Session(SessionReadOnly)"},
        std::tuple{core::SessionType::ReadWrite, 0, "Device(Disconnected)"}}) {
    auto conn = std::make_shared<FakeConnection>();
    conn->usable = usable;
    auto signer = std::make_shared<CountingSigner>();
    auto modify = modify_user_operation_builder(session_on(conn, type));
    ASSERT_TRUE(modify->add_attribute(UserAttribute::username("alice")));
    ASSERT_TRUE(modify->add_attribute(attribute_of(Kind::Credential)));
    ASSERT_TRUE(modify->add_attribute(UserAttribute::role(Role::crypto_user())));
    // The signer is shared with the builder, so the test can still read its count after the
    // commit.
    ASSERT_TRUE(modify->add_attribute(UserAttribute::mfa(core::MfaUserUpdate{signer})));
    auto r = pool.run(modify->commit());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), expect);
    // The error alone would not show when the check ran; a count of zero proves that the signer
    // was not asked first.
    EXPECT_EQ(signer->calls, 0);
  }
}

// Activation without a password fails before anything is asked; its errors travel type-erased.
TEST(UserOperationBuilders, ActivationNeedsAPassword) {
  Pool pool(2);
  auto conn = std::make_shared<FakeConnection>();
  auto activate = activate_cluster_operation_builder(session_on(conn));
  // The refused empty password must leave the slot empty, or the commit below would not report the
  // credential as missing.
  EXPECT_FALSE(activate->add_attribute(attribute_of(Kind::Credential, true)));
  auto r = pool.run(activate->commit());
  ASSERT_FALSE(r);
  // Looks for the concrete error inside the general Error; the null check that follows has to stop
  // the test before `e` is used.
  const auto* e = r.error().as<ActivateClusterError>();
  ASSERT_NE(e, nullptr) << r.error().debug();
  EXPECT_EQ(e->debug(), "Attribute(MissingRequiredAttribute(Credential))");
  // The general error's display is the plain sentence, without the type names that debug() gives.
  EXPECT_EQ(r.error().display(), "Missing required attribute: Credential");
  EXPECT_EQ(r.error().error_cause(), core::ErrorCause::CallerError);
  // Made by hand, so this checks the cause and retry flag of the kind itself and not a path
  // through the commit.
  const ActivateClusterError unavailable(ActivateClusterError::Kind::InitialAdminUnavailable);
  EXPECT_EQ(unavailable.error_cause(), core::ErrorCause::CallerError);
  EXPECT_FALSE(unavailable.retryable());
}

// Listing: with no usable HSM the list is empty; without the provider connection it fails.
TEST(UserOperationBuilders, ListingWithoutHsms) {
  Pool pool(2);
  auto conn = std::make_shared<FakeConnection>();
  conn->usable = 0;
  // The temporary builder lives until the end of this full expression, so it outlasts the run of
  // its commit.
  auto empty = pool.run(list_users_operation_builder(session_on(conn))->commit());
  // Success with no users, where a create commit with no usable HSM answers Device(Disconnected).
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_TRUE(empty->empty());
  auto builder = list_users_operation_builder(session_on(conn));
  // The session was made while the connection existed; only the commit meets its absence.
  conn.reset();
  auto gone = pool.run(builder->commit());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().debug(), "Device(Disconnected)");
}

// The defaults describe a user who is not locked and has no MFA: zero failures and no second
// factor.
UserInfo info(uint32_t id, zeph1::UserType type, std::string name, uint32_t failures = 0,
              bool two_factor = false) {
  UserInfo u;
  u.user_id = id;
  u.user_type = type;
  u.user_name = std::move(name);
  u.login_failure_cnt = failures;
  u.two_factor = two_factor;
  return u;
}

std::map<std::string, core::User> by_name(std::vector<core::User> users) {
  std::map<std::string, core::User> out;
  // The pair copies its key before it moves the user, so reading u.username and moving u in one
  // call is fine here. If a name came twice, the first entry would stay.
  for (auto& u : users) out.emplace(u.username, std::move(u));
  return out;
}

TEST(UserListing, MergeMarksDisagreementAndAbsence) {
  using T = zeph1::UserType;
  // One inner list per HSM. Users are matched by name and not by id: alice has id 9 on the second
  // HSM and 2 on the others, yet becomes one user.
  const std::vector<std::vector<UserInfo>> answers = {
      {info(1, T::QD_CRYPTO_OFFICER, "admin"), info(2, T::QD_CRYPTO_USER, "alice", 5, true),
       info(3, T::QD_CRYPTO_USER, "carol", 5), info(4, T::QD_CRYPTO_PCO, "pat"),
       info(5, T::QD_CRYPTO_USER, "Bob"), info(6, T::QD_2FA_CRYPTO_USER, "two")},
      {info(1, T::QD_CRYPTO_OFFICER, "admin"), info(9, T::QD_CRYPTO_OFFICER, "alice", 5, true),
       info(3, T::QD_CRYPTO_USER, "carol", 4), info(4, T::QD_CRYPTO_OFFICER, "pat"),
       info(5, T::QD_CRYPTO_USER, "bob"), info(6, T::QD_2FA_CRYPTO_USER, "two")},
      {info(1, T::QD_CRYPTO_OFFICER, "admin"), info(2, T::QD_CRYPTO_USER, "alice", 6, false),
       info(3, T::QD_CRYPTO_USER, "carol", 5), info(4, T::QD_CRYPTO_PCO, "pat"),
       info(6, T::QD_2FA_CRYPTO_USER, "two")},
  };
  auto users = by_name(fold_users(answers));
  // The seven are admin, alice, carol, pat, Bob, bob and two. Bob and bob share id 5 but count as
  // two users, because names are compared with their case.
  ASSERT_EQ(users.size(), 7u);
  const auto& admin = users.at("admin");
  EXPECT_EQ(admin.role, Role::admin());
  EXPECT_EQ(admin.locked, false);
  EXPECT_FALSE(admin.missing_on_some_hsms);
  EXPECT_EQ(admin.mfa.status, core::MfaTokenSignStatus::Disabled);
  // Crypto user on one HSM, officer on another; locked on all three; MFA on two of three.
  const auto& alice = users.at("alice");
  EXPECT_EQ(alice.role, std::nullopt);
  // 5, 5 and 6 failures differ as numbers but all mean locked. The merge compares the lock state,
  // so this is agreement.
  EXPECT_EQ(alice.locked, true);
  // On, on and off disagree, so the status is left empty instead of following the majority.
  EXPECT_EQ(alice.mfa.status, std::nullopt);
  EXPECT_FALSE(alice.missing_on_some_hsms);
  EXPECT_EQ(users.at("carol").locked, std::nullopt) << "5 and 4 failures disagree";
  EXPECT_EQ(users.at("carol").role, Role::crypto_user());
  // PCO, OFFICER and PCO are different HSM types but the same role. The comparison is made on
  // roles, so the result is admin and not an empty value.
  EXPECT_EQ(users.at("pat").role, Role::admin()) << "a primary officer is an administrator";
  // Bob is only in the first list and bob only in the second, so both are marked as missing
  // somewhere.
  EXPECT_TRUE(users.at("Bob").missing_on_some_hsms);
  EXPECT_TRUE(users.at("bob").missing_on_some_hsms);
  EXPECT_EQ(users.at("two").role, Role::internal("2FA_CRYPTO_USER"));
  // Three answers that all agree.
  auto same = fold_users(std::vector<std::vector<UserInfo>>(3, {info(7, T::QD_CRYPTO_USER, "dan", 5)}));
  // Three copies of one entry must fold into one user and not three.
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].locked, true);
  EXPECT_FALSE(same[0].missing_on_some_hsms);
  // No answers at all give an empty list, which fits the listing test with no usable HSM.
  EXPECT_TRUE(fold_users({}).empty());
}

TEST(UserListing, LookupLowerCasesAsciiOnlyAndTakesTheFirstExactName) {
  EXPECT_EQ(ascii_lowercase("Alice_01"), "alice_01");
  // The first two bytes are a UTF-8 capital letter with an umlaut and stay as they are. The
  // characters @ and [ sit directly before A and after Z in ASCII, so they test both ends of the
  // range.
  EXPECT_EQ(ascii_lowercase("\xC3\x84Z@["), "\xC3\x84z@[") << "only A to Z change";
  using T = zeph1::UserType;
  const std::vector<UserInfo> listed = {info(1, T::QD_CRYPTO_USER, "Alice"), info(2, T::QD_CRYPTO_OFFICER, "alice"),
                                        info(3, T::QD_CRYPTO_USER, "alice")};
  // Only the wanted name is lowered; the listed names are compared as they stand. For "ALICE" the
  // search is for "alice", so id 1 "Alice" is passed over, id 2 matches, and id 3 is not reached.
  const UserInfo* found = find_listed_user(listed, ascii_lowercase("ALICE"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->user_id, 2u);
  // A prefix of a listed name is no match.
  EXPECT_EQ(find_listed_user(listed, "alic"), nullptr);
  EXPECT_EQ(find_listed_user({}, "alice"), nullptr);
}

// The aggregation of a cluster-wide run: the first error other than the tolerated one, else the
// tolerated error when every HSM gave it, else success.
TEST(ClusterRun, Aggregation) {
  using E = core::CreateUserError;
  using K = E::Kind;
  auto err = [](K k) -> std::expected<void, E> { return std::unexpected(E(k)); };
  // A default-constructed expected<void, E> holds success.
  const std::expected<void, E> ok;
  struct Case {
    std::vector<std::expected<void, E>> results;
    // Empty means that no error is tolerated.
    std::optional<K> tolerated;
    // Empty means that the whole run counts as a success.
    std::optional<K> expect;
  };
  // With DuplicateUser tolerated, duplicate, RoleMismatch, AdminNotLoggedIn gives RoleMismatch:
  // the duplicate is skipped and the first other error wins. With nothing tolerated, ok,
  // duplicate, RoleMismatch gives DuplicateUser, which is then simply the first error.
  const std::vector<Case> cases = {
      {{ok, ok, ok}, K::DuplicateUser, std::nullopt},
      {{err(K::DuplicateUser), ok, err(K::DuplicateUser)}, K::DuplicateUser, std::nullopt},
      {{err(K::DuplicateUser), err(K::DuplicateUser), err(K::DuplicateUser)}, K::DuplicateUser,
       K::DuplicateUser},
      {{err(K::DuplicateUser), err(K::RoleMismatch), err(K::AdminNotLoggedIn)}, K::DuplicateUser,
       K::RoleMismatch},
      {{ok, err(K::DuplicateUser), err(K::AdminNotLoggedIn)}, K::DuplicateUser, K::AdminNotLoggedIn},
      {{ok, err(K::DuplicateUser), err(K::RoleMismatch)}, std::nullopt, K::DuplicateUser},
      {{ok, ok}, std::nullopt, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The cases have no names, so a failure is traced by its index, counted from 0.
    SCOPED_TRACE(i);
    auto r = user_management::aggregate(cases[i].results, cases[i].tolerated);
    if (!cases[i].expect) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *cases[i].expect);
    }
  }
}

}  // namespace
}  // namespace orvelant::session
