// The HSM users of a whole cluster, managed through a provider session as if the cluster were one
// HSM: the five user operation builders, the listing merged across HSMs, creation, password
// change (with or without the registration of an MFA key), deletion and cluster activation.
//
// Every cluster-wide operation takes the usable HSM connections once, runs one step per HSM, all
// concurrently inside the operation's task, keeps the results in connection order and never rolls
// back an HSM that succeeded. Requested user names are lower-cased (ASCII letters only) before
// they are looked up in an HSM's user list and before they are sent.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/core/authentication.h"
#include "orvelant/core/common_errors.h"
#include "orvelant/util/secret.h"
#include "orvelant/zeph1/binding.h"
#include "orvelant/zeph1/users.h"

namespace orvelant::session {

using cluster::HsmConnectionPtr;
using cluster::VorlinSession;
using zeph1::list_users::UserInfo;

inline constexpr std::string_view kUserManagementTarget =
    "orvelant_provider::zeph1::session::user_management";

// ---- cluster activation's error ----

struct ActivateClusterErrorKinds {
  static constexpr std::string_view kTypeName = "ActivateClusterError";
  enum class Kind : uint8_t { Provider, InitialAdminUnavailable, Attribute, Other };
  static constexpr Kind kLast = Kind::Other;
  static constexpr core::KindRow kVariants[] = {
      core::wraps_common("Provider"),
      core::caller_row("InitialAdminUnavailable",
                       "The initial administrator of the cluster cannot be used: the cluster is "
                       "already activated or another user is logged in"),
      core::detail::kUserAttributeRow,
      core::wraps_error("Other"),
  };
  static constexpr Kind kind_for(std::type_identity<core::UserAttributeError>) {
    return Kind::Attribute;
  }
};
using ActivateClusterError = core::ErrorFamily<ActivateClusterErrorKinds>;

// ---- the builders ----

std::unique_ptr<core::CreateUserOperationBuilder> create_user_operation_builder(
    std::shared_ptr<VorlinSession> session);
std::unique_ptr<core::ModifyUserOperationBuilder> modify_user_operation_builder(
    std::shared_ptr<VorlinSession> session);
std::unique_ptr<core::DeleteUserOperationBuilder> delete_user_operation_builder(
    std::shared_ptr<VorlinSession> session);
std::unique_ptr<core::ListUsersOperationBuilder> list_users_operation_builder(
    std::shared_ptr<VorlinSession> session);
std::unique_ptr<core::ActivateClusterOperationBuilder> activate_cluster_operation_builder(
    std::shared_ptr<VorlinSession> session);

// ---- looking a user up ----

// ASCII letters A to Z lower-cased; every other byte as it is.
std::string ascii_lowercase(std::string_view name);
// The first listed user whose name equals `lowered` byte for byte; null when none does.
const UserInfo* find_listed_user(std::span<const UserInfo> users, std::string_view lowered);

// ---- listing ----

// One HSM's whole user table, page after page (up to 200 records after the largest user id seen
// so far), in the order the HSM gave them.
asio::awaitable<std::expected<std::vector<UserInfo>, core::ListUsersError>> list_users(
    HsmConnectionPtr connection, uint32_t session_handle);
// The same with the HSM session handle of the connection.
asio::awaitable<std::expected<std::vector<UserInfo>, core::ListUsersError>> list_users_wrapper(
    HsmConnectionPtr connection);
// The merge of the answers of several HSMs: one user per name (names compared byte for byte);
// role, locked and MFA status absent where two answers disagree; missing_on_some_hsms when a name
// is not in every answer. In no particular order.
std::vector<core::User> fold_users(std::span<const std::vector<UserInfo>> answers);
// Every usable HSM listed concurrently and merged; the first failing HSM (in connection order)
// fails the whole listing. No usable HSM: an empty list.
asio::awaitable<std::expected<std::vector<core::User>, core::ListUsersError>> list_cluster_users(
    std::shared_ptr<VorlinSession> session);

// ---- the operations behind the commits ----

// Creates the user on every usable HSM that lacks it; one that holds it with the same type
// counts as done (DuplicateUser only when every HSM holds it).
asio::awaitable<std::expected<void, core::CreateUserError>> create_user(
    std::shared_ptr<VorlinSession> session, std::string user_name, util::SecretString password,
    zeph1::UserType user_type);
// Sets a new password for the user on every usable HSM. With `check_mfa_and_quorum`, a user with
// MFA enabled or a quorum key registered is refused (MfaEnabled, QuorumEnabled). A listed primary
// officer is changed for the officer type.
asio::awaitable<std::expected<void, core::ModifyUserError>> change_user_password(
    std::shared_ptr<VorlinSession> session, std::string user_name, util::SecretString new_password,
    zeph1::UserType user_type, bool check_mfa_and_quorum);
// The same, registering the user's MFA public key: the signer signs every HSM's token (the
// SHA-256 of its encrypted password) and supplies the RSA public key; every HSM gets the key and
// its own signature. A malformed or unmatched signed token fails before any HSM is asked.
asio::awaitable<std::expected<void, core::ModifyUserError>> token_sign_user_update(
    std::shared_ptr<VorlinSession> session, std::string user_name, util::SecretString new_password,
    zeph1::UserType user_type, std::shared_ptr<core::MfaSigner> signer);
// Gives the initial administrator ("admin", a pre-officer with the cluster's initial password)
// the new password: a login as that administrator, the password change, a logout.
asio::awaitable<std::expected<void, ActivateClusterError>> activate_cluster(
    std::shared_ptr<VorlinSession> session, std::optional<util::SecretString> new_password);
// Deletes the user from every usable HSM that holds it (UserDoesNotExist only when none does).
asio::awaitable<std::expected<void, core::DeleteUserError>> delete_user(
    std::shared_ptr<VorlinSession> session, std::string user_name, zeph1::UserType user_type);

}  // namespace orvelant::session
