// The five user operation builders. Each takes its properties by one table (what it does with
// each kind of attribute) and hands what it collected to its operation at commit. A refused
// attribute is dropped at once (a password with its wiping buffer); the builder keeps what it
// held.
#include <array>
#include <utility>

#include "internal.h"
#include "orvelant/session/user_management.h"

namespace orvelant::session {

namespace user_management {

namespace {

using core::AddUserAttributeError;
using core::UserAttribute;
using Kind = core::UserAttributeDiscriminants;

// What a builder does with one kind of attribute.
enum class Take : uint8_t {
  Store,          // stored when the slot is empty; DuplicateAttribute when it is set
  StoreNonEmpty,  // the same, and an empty password is refused with the rule's text
  Refuse,         // refused with the rule's text, set or not
};
// The text stays empty for plain Store, which never reports it. It is a view, so it must refer to
// storage that lasts, as the string literals in the tables do.
struct Rule {
  Take take;
  std::string_view text = {};
};
// One rule per kind, in the order of UserAttributeDiscriminants: Role, Credential, Username, Mfa.
using AttributeTable = std::array<Rule, 4>;

constexpr std::string_view kPasswordLengthZero = "Password has length zero";

// The credential uses plain Store, so a password of length zero fills the slot here and counts as
// present at commit. The modify and activate tables refuse it when it is added.
constexpr AttributeTable kCreateUserAttributes = {{
    {Take::Store},
    {Take::Store},
    {Take::Store},
    {Take::Refuse, "Create User does not take an Mfa Strategy"},
}};
// The one table that accepts all four kinds; the Mfa entry later decides which operation commit
// runs.
constexpr AttributeTable kModifyUserAttributes = {{
    {Take::Store},
    {Take::StoreNonEmpty, kPasswordLengthZero},
    {Take::Store},
    {Take::Store},
}};
constexpr AttributeTable kDeleteUserAttributes = {{
    {Take::Store},
    {Take::Refuse, "Delete User does not take any credentials"},
    {Take::Store},
    {Take::Refuse, "Delete User does not take an Mfa Strategy"},
}};
// Every kind needs its own entry even though all are refused alike, since add_by_table indexes the
// table directly.
constexpr AttributeTable kListUsersAttributes = {{
    {Take::Refuse, "List Users does not take any parameters"},
    {Take::Refuse, "List Users does not take any parameters"},
    {Take::Refuse, "List Users does not take any parameters"},
    {Take::Refuse, "List Users does not take any parameters"},
}};
constexpr AttributeTable kActivateClusterAttributes = {{
    {Take::Refuse, "Activate Cluster does not take a role"},
    {Take::StoreNonEmpty, kPasswordLengthZero},
    {Take::Refuse, "Activate Cluster does not take a username"},
    {Take::Refuse, "Activate Cluster does not take an Mfa Strategy"},
}};

// What a builder collected.
struct Slots {
  // An optional separates "not given" from "given but empty": an empty username still counts as
  // set, both for the duplicate check and for the required check.
  std::optional<core::Role> role;
  std::optional<util::SecretString> credential;
  std::optional<std::string> username;
  std::optional<core::MfaUserUpdate> mfa;

  bool is_set(Kind k) const {
    switch (k) {
      case Kind::Role: return role.has_value();
      case Kind::Credential: return credential.has_value();
      case Kind::Username: return username.has_value();
      case Kind::Mfa: return mfa.has_value();
    }
    return false;
  }
  // Overwrites whatever the slot holds, so add_by_table checks is_set first. The kind and the
  // variant's content must agree, because std::get throws std::bad_variant_access on a mismatch.
  void store(UserAttribute attribute) {
    auto& v = attribute.value_mut();
    switch (attribute.kind()) {
      case Kind::Role: role = std::move(std::get<core::Role>(v)); return;
      case Kind::Credential: credential = std::move(std::get<core::Credential>(v).password); return;
      case Kind::Username: username = std::move(std::get<std::string>(v)); return;
      case Kind::Mfa: mfa = std::move(std::get<core::MfaUserUpdate>(v)); return;
    }
  }
};

// False for any attribute that is not a credential, since get_if then gives null. A StoreNonEmpty
// rule therefore affects only passwords.
bool empty_password(const UserAttribute& a) {
  const auto* c = std::get_if<core::Credential>(&a.value());
  return c != nullptr && c->password.len() == 0;
}

// The attribute by the table's rule. A refused attribute goes out of scope here: a password is
// wiped with its buffer.
std::expected<void, AddUserAttributeError> add_by_table(const AttributeTable& table, Slots& slots,
                                                        UserAttribute attribute) {
  // Read before the attribute is moved into its slot, as the error paths and the slot check both
  // need it.
  const Kind kind = attribute.kind();
  // The enumerator's value is the index, so table order must follow the enum. For example, an Mfa
  // attribute uses the fourth entry, index 3, which for user creation is a refusal.
  const Rule& rule = table[static_cast<size_t>(kind)];
  // Shared by the outright refusal and the empty password, so both give UnsupportedAttribute with
  // the kind and the table's text.
  auto refuse = [&] {
    return std::unexpected(AddUserAttributeError(AddUserAttributeError::Kind::UnsupportedAttribute,
                                                 {core::user_attribute_arg(kind), rule.text}));
  };
  switch (rule.take) {
    case Take::Refuse:
      return refuse();
    case Take::Store:
    case Take::StoreNonEmpty:
      // The duplicate check comes before the length check. With a password already stored, adding
      // an empty one gives DuplicateAttribute; with the slot free, the same empty one gives
      // UnsupportedAttribute. In both cases the slot keeps its earlier state.
      if (slots.is_set(kind)) {
        return std::unexpected(AddUserAttributeError(AddUserAttributeError::Kind::DuplicateAttribute,
                                                     {core::user_attribute_arg(kind)}));
      }
      if (rule.take == Take::StoreNonEmpty && empty_password(attribute)) return refuse();
      slots.store(std::move(attribute));
      return {};
  }
  // Reached only if take holds a value outside the enumerators; such a rule counts as a refusal.
  return refuse();
}

core::UserAttributeError missing(Kind kind) {
  return core::UserAttributeError(core::UserAttributeError::Kind::MissingRequiredAttribute,
                                  {core::user_attribute_arg(kind)});
}

// Required attributes, checked in the order given; the first missing one is reported.
std::optional<core::UserAttributeError> first_missing(const Slots& slots,
                                                      std::initializer_list<Kind> required) {
  // With required {Username, Credential, Role} and only a role set, the loop stops at Username and
  // never mentions the credential.
  for (Kind k : required) {
    if (!slots.is_set(k)) return missing(k);
  }
  return std::nullopt;
}

// Shared by the commits that check for a read-only session themselves: creation and deletion.
core::CommonSessionError read_only_session() {
  return core::CommonSessionError(core::CommonSessionError::Kind::SessionReadOnly);
}

// Attributes may arrive in any order and are judged one at a time. Whether the set is complete is
// decided only at commit, which then hands the values to create_user.
class CreateUserBuilder final : public core::CreateUserOperationBuilder {
 public:
  explicit CreateUserBuilder(std::shared_ptr<VorlinSession> s) : session_(std::move(s)) {}
  std::expected<void, AddUserAttributeError> add_attribute(UserAttribute a) override {
    return add_by_table(kCreateUserAttributes, slots_, std::move(a));
  }
  core::AsyncResult<void, core::CreateUserError> commit() override {
    using Result = std::expected<void, core::CreateUserError>;
    // The session pointer and the collected values become locals of the coroutine, so the steps
    // after this point no longer read the builder's members.
    auto session = session_;
    Slots slots = std::move(slots_);
    ORV_TRACE(kUserManagementTarget, "Verifying required attributes are present");
    // Must come before the dereferences below: once it passes, username, credential and role are
    // known to hold values.
    if (auto m = first_missing(slots, {Kind::Username, Kind::Credential, Kind::Role})) {
      co_return Result(std::unexpected(core::CreateUserError(std::move(*m))));
    }
    // The role is translated before the session type is tested, so a role without a user type is
    // reported as InvalidAttributeValue even in a read-only session.
    auto type = user_type_of(*slots.role);
    if (!type) co_return Result(std::unexpected(core::CreateUserError(std::move(type).error())));
    // Stops here with SessionReadOnly, before create_user looks for any HSM connection.
    if (session->session_type() == core::SessionType::ReadOnly) {
      co_return Result(std::unexpected(core::CreateUserError(read_only_session())));
    }
    co_return co_await create_user(std::move(session), std::move(*slots.username),
                                   std::move(*slots.credential), *type);
  }

 private:
  std::shared_ptr<VorlinSession> session_;
  Slots slots_;
};

// One builder serves three kinds of change. The Mfa slot, not a separate call, selects between
// them at commit.
class ModifyUserBuilder final : public core::ModifyUserOperationBuilder {
 public:
  explicit ModifyUserBuilder(std::shared_ptr<VorlinSession> s) : session_(std::move(s)) {}
  std::expected<void, AddUserAttributeError> add_attribute(UserAttribute a) override {
    return add_by_table(kModifyUserAttributes, slots_, std::move(a));
  }
  // No MFA attribute: a password change that refuses users with MFA or a quorum key; an MFA
  // attribute without a signer: the change without those checks; with a signer: the change
  // with the registration of the user's MFA key.
  core::AsyncResult<void, core::ModifyUserError> commit() override {
    using Result = std::expected<void, core::ModifyUserError>;
    auto session = session_;
    Slots slots = std::move(slots_);
    ORV_TRACE(kUserManagementTarget, "Verifying required attributes are present");
    // The Mfa attribute is not in this list because its absence is meaningful: it selects the
    // plain password change with checks.
    if (auto m = first_missing(slots, {Kind::Username, Kind::Credential, Kind::Role})) {
      co_return Result(std::unexpected(core::ModifyUserError(std::move(*m))));
    }
    auto type = user_type_of(*slots.role);
    if (!type) co_return Result(std::unexpected(core::ModifyUserError(std::move(type).error())));
    // Two levels are tested: whether an Mfa attribute was given, and whether it carries a signer.
    // Only when both hold does the signer move on to token_sign_user_update.
    if (slots.mfa && slots.mfa->signer) {
      co_return co_await token_sign_user_update(std::move(session), std::move(*slots.username),
                                                std::move(*slots.credential), *type,
                                                std::move(slots.mfa->signer));
    }
    // At this point a set Mfa slot means an attribute without a signer. No attribute gives true,
    // so the checks run; an attribute without a signer gives false, so they are skipped.
    const bool check_mfa_and_quorum = !slots.mfa.has_value();
    co_return co_await change_user_password(std::move(session), std::move(*slots.username),
                                            std::move(*slots.credential), *type, check_mfa_and_quorum);
  }

 private:
  std::shared_ptr<VorlinSession> session_;
  Slots slots_;
};

// Its error travels type-erased (the core interface's), as an ActivateClusterError.
class ActivateClusterBuilder final : public core::ActivateClusterOperationBuilder {
 public:
  explicit ActivateClusterBuilder(std::shared_ptr<VorlinSession> s) : session_(std::move(s)) {}
  std::expected<void, AddUserAttributeError> add_attribute(UserAttribute a) override {
    return add_by_table(kActivateClusterAttributes, slots_, std::move(a));
  }
  core::AsyncResult<void, core::Error> commit() override {
    using Result = std::expected<void, core::Error>;
    auto session = session_;
    // Passed on as an optional, without a first_missing call, because activate_cluster reports a
    // missing password itself.
    std::optional<util::SecretString> password = std::move(slots_.credential);
    // A moved-from optional still reports that it has a value. Without this reset, a password
    // added after commit would be refused as a duplicate, and a second commit would pass on the
    // emptied one.
    slots_ = Slots{};
    auto activated = co_await activate_cluster(std::move(session), std::move(password));
    // Wraps the concrete ActivateClusterError in core::Error, the error type this interface's
    // result requires.
    if (!activated) co_return Result(std::unexpected(core::Error(std::move(activated).error())));
    co_return Result();
  }

 private:
  std::shared_ptr<VorlinSession> session_;
  Slots slots_;
};

// Needs just a username and a role. The role is not used to find the user but is compared with the
// type each HSM lists, so a wrong role stops the deletion.
class DeleteUserBuilder final : public core::DeleteUserOperationBuilder {
 public:
  explicit DeleteUserBuilder(std::shared_ptr<VorlinSession> s) : session_(std::move(s)) {}
  std::expected<void, AddUserAttributeError> add_attribute(UserAttribute a) override {
    return add_by_table(kDeleteUserAttributes, slots_, std::move(a));
  }
  core::AsyncResult<void, core::DeleteUserError> commit() override {
    using Result = std::expected<void, core::DeleteUserError>;
    auto session = session_;
    Slots slots = std::move(slots_);
    ORV_TRACE(kUserManagementTarget, "Verifying required attributes are present");
    // No credential is asked for, as the table refuses one; requiring it here would make every
    // commit fail.
    if (auto m = first_missing(slots, {Kind::Username, Kind::Role})) {
      co_return Result(std::unexpected(core::DeleteUserError(std::move(*m))));
    }
    auto type = user_type_of(*slots.role);
    if (!type) co_return Result(std::unexpected(core::DeleteUserError(std::move(type).error())));
    // Checked after the attributes, so an incomplete request reports what is missing rather than
    // the read-only session.
    if (session->session_type() == core::SessionType::ReadOnly) {
      co_return Result(std::unexpected(core::DeleteUserError(read_only_session())));
    }
    co_return co_await delete_user(std::move(session), std::move(*slots.username), *type);
  }

 private:
  std::shared_ptr<VorlinSession> session_;
  Slots slots_;
};

// Has no slots, since nothing can be collected; commit needs only the session.
class ListUsersBuilder final : public core::ListUsersOperationBuilder {
 public:
  explicit ListUsersBuilder(std::shared_ptr<VorlinSession> s) : session_(std::move(s)) {}
  std::expected<void, AddUserAttributeError> add_attribute(UserAttribute a) override {
    Slots none;
    return add_by_table(kListUsersAttributes, none, std::move(a));
  }
  core::AsyncResult<std::vector<core::User>, core::ListUsersError> commit() override {
    auto session = session_;
    co_return co_await list_cluster_users(std::move(session));
  }

 private:
  std::shared_ptr<VorlinSession> session_;
};

}  // namespace

// Turns a role without a matching user type into an attribute error that shows the role's text.
// The commits call it before any HSM is contacted.
std::expected<zeph1::UserType, core::UserAttributeError> user_type_of(const core::Role& role) {
  auto type = zeph1::user_type_from_role(role);
  if (!type) {
    return std::unexpected(core::UserAttributeError(
        core::UserAttributeError::Kind::InvalidAttributeValue, {role.display()}));
  }
  return *type;
}

}  // namespace user_management

// Each call gives a fresh builder with empty slots that shares ownership of the session, so the
// session lives at least as long as the builder.
std::unique_ptr<core::CreateUserOperationBuilder> create_user_operation_builder(
    std::shared_ptr<VorlinSession> session) {
  return std::make_unique<user_management::CreateUserBuilder>(std::move(session));
}
std::unique_ptr<core::ModifyUserOperationBuilder> modify_user_operation_builder(
    std::shared_ptr<VorlinSession> session) {
  return std::make_unique<user_management::ModifyUserBuilder>(std::move(session));
}
std::unique_ptr<core::ActivateClusterOperationBuilder> activate_cluster_operation_builder(
    std::shared_ptr<VorlinSession> session) {
  return std::make_unique<user_management::ActivateClusterBuilder>(std::move(session));
}
std::unique_ptr<core::DeleteUserOperationBuilder> delete_user_operation_builder(
    std::shared_ptr<VorlinSession> session) {
  return std::make_unique<user_management::DeleteUserBuilder>(std::move(session));
}
std::unique_ptr<core::ListUsersOperationBuilder> list_users_operation_builder(
    std::shared_ptr<VorlinSession> session) {
  return std::make_unique<user_management::ListUsersBuilder>(std::move(session));
}

}  // namespace orvelant::session
