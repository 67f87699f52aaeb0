// How a provider error becomes the Java exception a native throws.
//
// One rule for every error family: a kind with a row of its own in the operation's mapping table
// gets that row; a kind that wraps one of the common errors (the kind named after the common
// family) is converted by that common error; every other kind becomes InternalException
// UNEXPECTED_ERROR with the error's text. A row may be narrowed to one kind of the wrapped common
// error (the deletion's authentication rows are).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "orvelant/core/authentication.h"
#include "orvelant/core/connection.h"
#include "orvelant/core/error.h"
#include "orvelant/core/key_management.h"
#include "orvelant/core/sign_verify.h"
#include "orvelant/jni/exceptions.h"
#include "orvelant/sdk/session_pool.h"

namespace orvelant::jni {

template <typename Family>
struct MappingRow {
  typename Family::Kind kind;
  std::string_view wrapped_kind;  // empty: any; else the wrapped common error's kind name
  Cause cause;  // its message shows the detail, or is the cause's fixed text
  // The detail, when it is not the error's text.
  std::string (*detail)(const core::TableError&) = nullptr;
  // The whole exception, for causes that hold typed data (sizes, names) rather than one text.
  ThrowJavaException (*make)(const core::TableError&) = nullptr;
};

// The common error a kind named after its family wraps, converted; nothing for any other kind.
std::optional<ThrowJavaException> convert_wrapped_common(const core::TableError& e);

// The exception of `cause` for the error `e`: with the detail (the error's text unless `detail`
// says otherwise) when the cause's message shows one, or holds one without showing it.
ThrowJavaException exception_of(Cause cause, const core::TableError& e,
                                std::string (*detail)(const core::TableError&) = nullptr);

// The name of the common error's kind that `e` wraps ("" when it wraps none).
std::string_view wrapped_common_kind(const core::TableError& e);

template <typename Family>
ThrowJavaException map_error(const Family& e, std::span<const MappingRow<Family>> rows) {
  const std::string_view wrapped = wrapped_common_kind(e);
  for (const auto& row : rows) {
    if (row.kind == e.kind() && (row.wrapped_kind.empty() || row.wrapped_kind == wrapped)) {
      if (row.make != nullptr) return row.make(e);
      return exception_of(row.cause, e, row.detail);
    }
  }
  if (auto common = convert_wrapped_common(e)) return std::move(*common);
  return exc::InternalException::UNEXPECTED_ERROR(e.display());
}

// The tables of the connection and session operations.
namespace mapping {

using LK = core::LoginError::Kind;
inline constexpr MappingRow<core::LoginError> kLogin[] = {
    {LK::AlreadyLoggedIn, {}, Cause::AccountAlreadyLoggedInException_ACCOUNT_ALREADY_LOGGED_IN},
    {LK::AnotherUserAlreadyLoggedIn, {}, Cause::AccountAlreadyLoggedInException_ACCOUNT_ALREADY_LOGGED_IN},
    {LK::IncorrectAuthenticationCredentials, {}, Cause::FailedLoginException_INCORRECT_CREDENTIALS},
    {LK::InvalidRole, {}, Cause::FailedLoginException_INCORRECT_CREDENTIALS},
    {LK::UserLocked, {}, Cause::AccountLockedException_ACCOUNT_LOCKED},
    {LK::Disconnected, {}, Cause::ProviderException_DISCONNECTED},
};

using LOK = core::LogoutError::Kind;
inline constexpr MappingRow<core::LogoutError> kLogout[] = {
    {LOK::UserNotLoggedIn, {}, Cause::LogoutException_UNAUTHENTICATED},
    {LOK::Disconnected, {}, Cause::ProviderException_DISCONNECTED},
};

// A lost device is an unexpected error here, not a lost provider connection.
using RK = core::RandomGenerationError::Kind;
inline constexpr MappingRow<core::RandomGenerationError> kRandom[] = {
    {RK::UserNotLoggedIn, {}, Cause::AuthenticationException_UNAUTHENTICATED},
    {RK::RandomLengthTooLarge, {}, Cause::DataException_DATA_LEN_RANGE},
    {RK::Device, {}, Cause::InternalException_UNEXPECTED_ERROR},
};

using DK = core::DeleteObjectError::Kind;
inline constexpr MappingRow<core::DeleteObjectError> kDelete[] = {
    {DK::Authentication, "PinExpired", Cause::CredentialExpiredException_CREDENTIAL_EXPIRED},
    {DK::Authentication, "UserNotLoggedIn", Cause::FailedLoginException_INCORRECT_CREDENTIALS},
    {DK::Device, {}, Cause::InternalException_UNEXPECTED_ERROR},
};

// A mechanism the HSM does not offer is named by its debug name; a missing login has a short text.
std::string unsupported_digest_detail(const core::TableError& e);
std::string digest_not_logged_in_detail(const core::TableError& e);
using DGK = core::DigestError::Kind;
inline constexpr MappingRow<core::DigestError> kDigest[] = {
    {DGK::InvalidMechanismError, {}, Cause::InternalException_INTERNAL_ERROR},
    {DGK::InvalidSessionError, {}, Cause::InternalException_INTERNAL_ERROR},
    {DGK::UnsupportedMechanismError, {}, Cause::InternalException_INTERNAL_ERROR, unsupported_digest_detail},
    {DGK::UserNotLoggedIn, {}, Cause::AuthenticationException_UNAUTHENTICATED, digest_not_logged_in_detail},
};

using PK = sdk::SessionPoolError::Kind;
inline constexpr MappingRow<sdk::SessionPoolError> kBorrow[] = {
    {PK::LimitReached, {}, Cause::ProviderException_PROVIDER_BUSY},
    {PK::ConnectionLost, {}, Cause::ProviderException_DISCONNECTED},
};

}  // namespace mapping

}  // namespace orvelant::jni
