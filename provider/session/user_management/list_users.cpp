// Listing users: one HSM's table page by page, and the merge of every usable HSM's table into one
// list with one entry per user name.
#include <algorithm>
#include <unordered_map>

#include "internal.h"
#include "orvelant/zeph1/users.h"

namespace orvelant::session {

namespace {

using user_management::from_connection_error;
using user_management::internal_error;
using ListError = core::ListUsersError;

constexpr std::string_view kListTarget = "orvelant_provider::zeph1::session::user_management::list_users";
// Page requests of one listing: numbered 0 to 1024.
constexpr int kMaxPageRequests = 1025;
// A user is locked from this many failed logins on.
constexpr uint32_t kLockedLoginFailures = 5;

// FunctionFailed and DeviceFailure have counterparts in the listing's error type and are converted
// without a log line here. What remains is logged in its debug form and kept as the inner error of
// an InternalError, so the firmware detail is not lost to the caller.
ListError from_firmware_error(const zeph1::FirmwareError& error) {
  using FK = zeph1::FirmwareError::Kind;
  if (error.kind() == FK::FunctionFailed) {
    return ListError(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed));
  }
  if (error.kind() == FK::DeviceFailure) {
    return ListError(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError));
  }
  ORV_ERROR(kListTarget, "Received unexpected FirmwareError {}", error.debug());
  return internal_error<ListError>(core::Error(error));
}

// The merge state of one user name.
struct UserData {
  // Role, locked and mfa become empty once two rows of the name disagree on them; hsm_count counts
  // the rows merged under the name.
  std::optional<core::Role> role;
  size_t hsm_count = 0;
  std::optional<bool> locked;
  std::optional<core::MfaTokenSignStatus> mfa;
};

template <typename T>
void keep_if_same(std::optional<T>& merged, const T& value) {
  // An emptied value stays empty, since the test needs a present one: locked read as true, false,
  // true ends empty, not true. The merged value therefore does not depend on the order of the
  // HSMs.
  if (merged && !(*merged == value)) merged.reset();
}

}  // namespace

// Asks one HSM for page after page until a response lists as many users as its own user_count,
// carrying the highest user id seen so far as the cursor of the next request. A failure on a later
// page discards the users gathered before it.
asio::awaitable<std::expected<std::vector<UserInfo>, core::ListUsersError>> list_users(
    HsmConnectionPtr connection, uint32_t session_handle) {
  using Result = std::expected<std::vector<UserInfo>, ListError>;
  std::vector<UserInfo> users;
  uint32_t cursor = 0;
  for (int page = 0; page < kMaxPageRequests; ++page) {
    ORV_TRACE(kListTarget, "Generating a list users request packet to send over e2e");
    auto request = zeph1::list_users::create_request(session_handle, cursor);
    if (!request) co_return Result(std::unexpected(internal_error<ListError>(std::move(request).error())));
    ORV_TRACE(kListTarget, "Sending a list users request over e2e");
    auto response = co_await connection->send_to_cryptographic_e2e(std::move(*request), session_handle);
    if (!response) {
      co_return Result(std::unexpected(from_connection_error<ListError>(response.error(), "list users")));
    }
    ORV_TRACE(kListTarget, "Processing a list users response");
    auto listed = zeph1::list_users::process_response(std::move(*response));
    if (!listed) {
      ListError error = from_firmware_error(listed.error());
      ORV_ERROR(kListTarget, "Received error on connection {}:{}", connection->debug(), error.display());
      // The metrics are updated while the error still holds its value; it is moved into the result
      // afterwards.
      co_await user_management::update_connection_metrics_from_orvelant_inner_error(connection, error);
      co_return Result(std::unexpected(std::move(error)));
    }
    ORV_DEBUG(kListTarget, "Successfully listed users on connection {}", connection->debug());
    // The count is compared with this page alone, not with the users gathered so far: a page of 3
    // users with a count of 10 goes on, one of 3 users with a count of 3 ends the listing. An
    // empty page with a count of 0 ends it too, with success.
    const bool last_page = listed->users.size() == listed->user_count;
    for (UserInfo& u : listed->users) {
      // The id is read before the entry is moved, and the maximum keeps the cursor from falling
      // when a page is not sorted by id.
      cursor = std::max(cursor, u.user_id);
      users.push_back(std::move(u));
    }
    if (last_page) co_return Result(std::move(users));
  }
  ORV_ERROR(kListTarget, "Unable to list all users, reached user retrieval limit");
  co_return Result(std::unexpected(
      ListError(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed))));
}

asio::awaitable<std::expected<std::vector<UserInfo>, core::ListUsersError>> list_users_wrapper(
    HsmConnectionPtr connection) {
  using Result = std::expected<std::vector<UserInfo>, ListError>;
  auto handle = co_await connection->get_hsm_session_handle();
  if (!handle) {
    co_return Result(std::unexpected(from_connection_error<ListError>(handle.error(), "list users")));
  }
  co_return co_await list_users(std::move(connection), *handle);
}

std::vector<core::User> fold_users(std::span<const std::vector<UserInfo>> answers) {
  std::unordered_map<std::string, UserData> merged;
  for (const auto& answer : answers) {
    for (const UserInfo& u : answer) {
      const core::Role role = zeph1::role_from_user_type(u.user_type);
      const bool locked = u.login_failure_cnt >= kLockedLoginFailures;
      const auto mfa = core::mfa_token_sign_status_from(u.two_factor);
      auto [it, fresh] = merged.try_emplace(u.user_name);
      UserData& d = it->second;
      ++d.hsm_count;
      // The first row must be stored directly: the fields start out empty, and keep_if_same would
      // take that for an earlier disagreement and leave them so.
      if (fresh) {
        d.role = role;
        d.locked = locked;
        d.mfa = mfa;
        continue;
      }
      keep_if_same(d.role, role);
      keep_if_same(d.locked, locked);
      keep_if_same(d.mfa, mfa);
    }
  }
  std::vector<core::User> out;
  out.reserve(merged.size());
  for (auto& [name, d] : merged) {
    // A name found in 2 of 3 tables gives true for the fourth field, one found in all 3 gives
    // false. The entries come out in the map's unspecified order.
    out.push_back(core::User{name, std::move(d.role), d.locked, d.hsm_count != answers.size(),
                             core::MfaStatus::create(d.mfa)});
  }
  return out;
}

asio::awaitable<std::expected<std::vector<core::User>, core::ListUsersError>> list_cluster_users(
    std::shared_ptr<VorlinSession> session) {
  using Result = std::expected<std::vector<core::User>, ListError>;
  auto connections = co_await get_hsm_connections(std::move(session));
  if (!connections) {
    if (connections.error().kind() == GetHsmConnectionError::Kind::NoMatchingHsmFound) {
      co_return Result(std::unexpected(internal_error<ListError>(std::move(connections).error())));
    }
    co_return Result(std::unexpected(user_management::disconnected<ListError>()));
  }
  auto step = [](const HsmConnectionPtr& c) { return list_users_wrapper(c); };
  auto answers = co_await user_management::run_on_each<std::expected<std::vector<UserInfo>, ListError>>(
      *connections, step);
  std::vector<std::vector<UserInfo>> tables;
  tables.reserve(answers.size());
  for (auto& a : answers) {
    // One HSM's failure fails the whole listing, so fold_users never merges a partial set of
    // tables.
    if (!a) co_return Result(std::unexpected(std::move(a).error()));
    tables.push_back(std::move(*a));
  }
  co_return Result(fold_users(tables));
}

}  // namespace orvelant::session
