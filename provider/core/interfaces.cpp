// Default bodies, conversions and texts of the core interfaces.
#include <fmt/format.h>

#include "orvelant/core/authentication.h"
#include "orvelant/core/device.h"
#include "orvelant/core/key_management.h"
#include "orvelant/core/key_wrap.h"
#include "orvelant/core/session.h"
#include "orvelant/core/sign_verify.h"
#include "orvelant/core/streams.h"
#include "orvelant/core/symmetric.h"
#include "orvelant/util/log.h"

namespace orvelant::core {

namespace {
constexpr std::string_view kAddAttributeTarget = "orvelant_core::session::attribute::add_attribute";
constexpr std::string_view kAesGcmTarget = "orvelant_core::session::aes_gcm";
}  // namespace

// ---- streams ----

std::string_view to_string(VerifyStatus s) {
  switch (s) {
    case VerifyStatus::Valid:
      return "Valid";
    case VerifyStatus::Invalid:
      return "Invalid";
    case VerifyStatus::InProgress:
      return "InProgress";
  }
  // A value outside the enumerators reads as InProgress, so it can't be mistaken for a finished,
  // valid verification.
  return "InProgress";
}

// ---- authentication ----

UserCredential UserCredential::create(Role role, std::string username,
                                      std::optional<std::span<const uint8_t>> password) {
  // An absent password stays nullopt while an empty one still fills the optional, so the two
  // remain distinguishable.
  std::optional<util::SecretVec> secret;
  if (password) secret.emplace(util::SecretVec::from(*password));
  return UserCredential(std::move(role), std::move(username), std::move(secret));
}

// Shows whether a password is set but not its content; the username goes through Arg::debug like
// other text arguments.
std::string UserCredential::debug() const {
  return fmt::format("UserCredential {{ role: {}, username: {}, password: {} }}", role_.debug(),
                     Arg(username_).debug(), password_ ? "<redacted>" : "None");
}

// Keeps the number beside the message because message wording varies by platform; on Linux, error
// 2 reads "No such file or directory (os error 2)".
Arg os_error_arg(std::error_code ec) {
  return Arg::name(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

std::string_view to_string(MfaTokenSignStatus s) {
  return s == MfaTokenSignStatus::Enabled ? "Enabled" : "Disabled";
}

// The kind's numeric value is the index, so kTerminal must hold an entry for each LoginError kind,
// in enum order.
bool is_terminal(const LoginError& e) {
  return LoginErrorKinds::kTerminal[static_cast<size_t>(e.kind())];
}

LoginError invalid_role_error(const Role& role) {
  return LoginError(LoginError::Kind::InvalidRole, {Arg::name(role.debug())});
}

// Wraps twice, first as an MfaError and then as a LoginError, so the token signing failure stays
// reachable inside the login error.
LoginError login_error_from(TokenSignError e) { return LoginError(MfaError(std::move(e))); }

// The argument order, failures first and HSM total second, is a contract with
// hsm_login_failures_of, which reads them back by position.
LoginHsmError hsm_login_failures(LoginError first_error, uint64_t failed_count, uint64_t hsm_count) {
  return LoginHsmError(LoginHsmError::Kind::HsmLoginFailures, {failed_count, hsm_count},
                       Error(std::move(first_error)));
}

// Undoes hsm_login_failures: an error built from 1 failure on 3 HSMs gives back the first
// LoginError with 1 and 3. A different kind, argument count or inner type gives nullopt, and the
// inner error is copied, so the result doesn't depend on e's lifetime.
std::optional<HsmLoginFailures> hsm_login_failures_of(const LoginHsmError& e) {
  if (e.kind() != LoginHsmError::Kind::HsmLoginFailures || e.args().size() != 2) return std::nullopt;
  // A pointer dynamic_cast yields null both for a missing inner error and for one of another type,
  // so the single test below covers both.
  const auto* first = dynamic_cast<const LoginError*>(e.inner());
  if (!first) return std::nullopt;
  return HsmLoginFailures{*first, e.args()[0].as_u64().value_or(0), e.args()[1].as_u64().value_or(0)};
}

std::optional<LoginError> login_error_of(const LoginHsmError& e) {
  if (e.kind() != LoginHsmError::Kind::Login) return std::nullopt;
  const auto* inner = dynamic_cast<const LoginError*>(e.inner());
  if (!inner) return std::nullopt;
  return *inner;
}

std::string_view to_string(SessionType t) {
  return t == SessionType::ReadOnly ? "ReadOnly" : "ReadWrite";
}

std::string_view to_string(UserAttributeDiscriminants k) {
  switch (k) {
    case UserAttributeDiscriminants::Role:
      return "Role";
    case UserAttributeDiscriminants::Credential:
      return "Credential";
    case UserAttributeDiscriminants::Username:
      return "Username";
    case UserAttributeDiscriminants::Mfa:
      return "Mfa";
  }
  return "Role";
}

// A credential attribute adds the nested credential's name in parentheses; other attributes give
// just their kind.
std::string UserAttribute::name() const {
  if (const auto* c = std::get_if<Credential>(&value_)) {
    return fmt::format("Credential({})", c->name());
  }
  return std::string(to_string(kind()));
}

namespace {
// The conversion result is dereferenced without a test, so a kind added to ListUsersError needs a
// kind of the same name in the create, modify and delete errors.
template <typename To>
To from_list_users_error(const ListUsersError& e) {
  // Both kinds of a listing error exist, under the same names, in every user operation's error.
  return *convert_by_name<To>(e);
}
}  // namespace

CreateUserError create_user_error_from(const ListUsersError& e) {
  return from_list_users_error<CreateUserError>(e);
}
ModifyUserError modify_user_error_from(const ListUsersError& e) {
  return from_list_users_error<ModifyUserError>(e);
}
DeleteUserError delete_user_error_from(const ListUsersError& e) {
  return from_list_users_error<DeleteUserError>(e);
}
ModifyUserError modify_user_error_from(TokenSignError e) {
  return ModifyUserError(MfaError(std::move(e)));
}

// ---- key management ----

AddAttributeError attribute_read_only_error(const Attribute& a) {
  // Uses the attribute's debug text, which includes the value except where the attribute is
  // secret.
  return AddAttributeError(AddAttributeError::Kind::AttributeReadOnly, {Arg::name(a.debug())});
}

// Uses display() here, so the error names the attribute and the reason but leaves the rejected
// value out.
AddAttributeError invalid_attribute_value_error(const Attribute& a, ErrorString reason) {
  return AddAttributeError(AddAttributeError::Kind::InvalidAttributeValue,
                           {Arg::name(a.display()), Arg(reason)});
}

// Tries the add first and treats DuplicateAttribute as success, which avoids a separate lookup. An
// existing value is left to add_attribute's duplicate handling; other errors go back to the
// caller.
std::expected<void, AddAttributeError> AddAttribute::add_attribute_if_not_set(Attribute attribute) {
  // The text is made before the attribute is moved into add_attribute, because both log lines
  // below still need it; debug() hides secret values.
  const std::string rendered = attribute.debug();
  auto added = add_attribute(std::move(attribute));
  if (added) {
    ORV_DEBUG(kAddAttributeTarget, "Setting {} since it's not set", rendered);
    return {};
  }
  if (added.error().kind() == AddAttributeError::Kind::DuplicateAttribute) {
    ORV_DEBUG(kAddAttributeTarget, "Not setting {} since it's already set", rendered);
    return {};
  }
  return added;
}

// Reports OperationNotImplemented instead of a null builder, so callers can tell an unsupported
// operation from a real failure by the error kind.
std::expected<std::unique_ptr<AttributeTemplateBuilder>, CommonProviderError>
SetAttributes::create_set_attributes_builder() {
  return std::unexpected(CommonProviderError(CommonProviderError::Kind::OperationNotImplemented,
                                             {Arg::name("Set Attributes")}));
}

// ---- symmetric ciphers and AES-GCM wrapping ----

namespace {
des3_dukpt::OperationError dukpt_not_implemented(std::string_view what) {
  return CommonProviderError(CommonProviderError::Kind::OperationNotImplemented,
                             {Arg::name(std::string(what))});
}
}  // namespace

Des3Dukpt::Result Des3Dukpt::des3_cbc_dukpt_decrypt_for_bdk_ipek(const Key&, Iv8, uint8_t, Ksn,
                                                                 uint8_t) {
  // The co_return makes this body a coroutine, so the error reaches the caller through the awaited
  // result like that of a working implementation.
  co_return std::unexpected(dukpt_not_implemented("DES3 CBC DUKPT for BDK IPEK"));
}

Des3Dukpt::Result Des3Dukpt::des3_ecb_dukpt_decrypt_for_bdk_ipek(const Key&, uint8_t, Ksn,
                                                                 uint8_t) {
  co_return std::unexpected(dukpt_not_implemented("DES3 ECB DUKPT for BDK IPEK"));
}

// Produces one buffer with the IV in front and the wrapped key after it, the layout that
// unwrap_key_orvelant_aes_gcm splits again. No IV is passed in; the one returned by
// wrap_key_aes_gcm is used. Both keys are held by reference and must outlive the awaited
// operation.
AsyncResult<Bytes, aes_gcm::WrapError> AesGcm::wrap_key_orvelant_aes_gcm(
    const Key& wrapping_key, const Key& key, Bytes aad, std::optional<uint64_t> tag_len_bits) {
  auto wrapped = co_await wrap_key_aes_gcm(wrapping_key, key, std::nullopt, std::move(aad),
                                           tag_len_bits);
  if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
  // The IV length isn't stored in the output, so unwrapping cuts at a fixed offset. An IV of
  // another length would shift that cut and mix IV bytes with key bytes.
  if (wrapped->iv.size() != kOrvelantAesGcmIvLength) {
    ORV_ERROR(kAesGcmTarget, "AES GCM IV unexpected byte length: {}", wrapped->iv.size());
    co_return std::unexpected(
        aes_gcm::WrapError(CommonProviderError(CommonProviderError::Kind::FunctionFailed)));
  }
  // The IV buffer becomes the start of the result, so appending the wrapped bytes gives the right
  // order without inserting at the front.
  Bytes out = std::move(wrapped->iv);
  out.insert(out.end(), wrapped->wrapped.begin(), wrapped->wrapped.end());
  co_return out;
}

// Splits the buffer into IV and wrapped key, runs the general AES-GCM unwrap, and translates its
// errors into the narrower set that fits an embedded IV. The key is a reference and must stay
// valid until the result is ready.
AsyncResult<std::unique_ptr<Key>, OrvelantAesGcmUnwrapKeyError>
AesGcmUnwrapKeyBuilder::unwrap_key_orvelant_aes_gcm(const Key& unwrapping_key, Bytes wrapped,
                                                    Bytes aad,
                                                    std::optional<uint64_t> tag_len_bits) {
  using Out = OrvelantAesGcmUnwrapKeyError;
  // This test must come before the iterator arithmetic below, which would run past the end of a
  // shorter buffer. A buffer of exactly the IV length passes and leaves key_bytes empty for the
  // unwrap call to judge.
  if (wrapped.size() < kOrvelantAesGcmIvLength) {
    ORV_ERROR(kAesGcmTarget, "Expect length of wrapped key data to be at least {} bytes",
              kOrvelantAesGcmIvLength);
    co_return std::unexpected(Out(CommonDataError(CommonDataError::Kind::DataInvalid)));
  }
  Bytes iv(wrapped.begin(), wrapped.begin() + kOrvelantAesGcmIvLength);
  Bytes key_bytes(wrapped.begin() + kOrvelantAesGcmIvLength, wrapped.end());
  auto key = co_await unwrap_key_aes_gcm(unwrapping_key, std::move(key_bytes), std::move(iv),
                                         std::move(aad), tag_len_bits);
  if (key) co_return std::move(*key);
  const AesGcmUnwrapKeyError& e = key.error();
  switch (e.kind()) {
    // An IV was passed above, so this kind points to a failure in the provider and not in the
    // caller's data.
    case AesGcmUnwrapKeyError::Kind::IvRequired:
      ORV_ERROR(kAesGcmTarget, "Unexpected failure. IV is not provided for Orvelant AES GCM Unwrap");
      co_return std::unexpected(Out(CommonProviderError(CommonProviderError::Kind::FunctionFailed)));
    // The IV was cut from the caller's buffer, so an invalid one is reported as invalid data.
    case AesGcmUnwrapKeyError::Kind::IvInvalid:
      ORV_ERROR(kAesGcmTarget, "{}", e.display());
      co_return std::unexpected(Out(CommonDataError(CommonDataError::Kind::DataInvalid)));
    default:
      // Every other kind exists under the same name.
      co_return std::unexpected(*convert_by_name<Out>(e));
  }
}

// ---- key wrapping ----

std::string_view to_string(WrapMechanism m) {
  switch (m) {
// The list macro expands this into one case per mechanism, so a new list entry gets its text
// without a change here.
#define ORV_X(name, value, text) \
  case WrapMechanism::name:      \
    return text;
    ORV_WRAP_MECHANISMS(ORV_X)
#undef ORV_X
  }
  return "";
}

// Returns the enumerator's own spelling through the stringizing operator, where to_string returns
// the text given in the list.
std::string_view debug_name(WrapMechanism m) {
  switch (m) {
#define ORV_X(name, value, text) \
  case WrapMechanism::name:      \
    return #name;
    ORV_WRAP_MECHANISMS(ORV_X)
#undef ORV_X
  }
  return "";
}

// ---- device ----

std::string Version::debug() const {
  return fmt::format("Version {{ major: {}, minor: {} }}", major, minor);
}

// Text fields go through Arg::debug and utcTime prints as a list of byte numbers.
std::string DeviceInfo::debug() const {
  return fmt::format(
      "DeviceInfo {{ deviceLabel: {}, deviceManufacturerID: {}, deviceModel: {}, maxPinLen: {}, "
      "minPinLen: {}, hardwareVersion: {}, firmwareVersion: {}, isHardware: {}, utcTime: {} }}",
      Arg(deviceLabel).debug(), Arg(deviceManufacturerID).debug(), Arg(deviceModel).debug(),
      maxPinLen, minPinLen, hardwareVersion.debug(), firmwareVersion.debug(), isHardware,
      debug_bytes(utcTime));
}

}  // namespace orvelant::core
