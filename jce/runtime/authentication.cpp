/*
 * Turns stored login data into either a single secret pin or a user credential made of role, name
 * and password. One strategy starts from a pin and splits it at a separator; the other starts from
 * a name and a password and joins them with a colon. Both do their work synchronously and pass the
 * finished result to ready_answer, so the awaitable only delivers it. The conversions leave the
 * strategy unchanged and can be called in any order.
 */
#include "orvelant/sdk/authentication.h"

#include <span>
#include <vector>

#include "orvelant/util/log.h"

namespace orvelant::sdk {

namespace {

using ConversionError = core::AuthenticationMechanismConversionError;

// An answer that is ready: the strategy's work is done before the awaitable is handed out, so
// the awaitable holds no reference to the strategy.
template <typename T>
core::AsyncResult<T, ConversionError> ready_answer(std::expected<T, ConversionError> answer) {
  // `answer` is a by-value parameter so that it lives in the coroutine frame; a reference could
  // dangle by the time the caller awaits.
  co_return answer;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The parts of `text` between occurrences of `separator`, empty ones kept; views into `text`.
std::vector<std::string_view> split_views(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  // find matches an empty separator at `start` without advancing, so the loop below would never
  // end.
  if (separator.empty()) {
    parts.push_back(text);
    return parts;
  }
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

std::expected<core::UserCredential, ConversionError> pin_credential(
    const core::Role& role, const std::optional<util::SecretString>& pin,
    std::string_view separator) {
  if (!pin) {
    ORV_TRACE(kPinAuthenticationTarget, "Pin is not set.");
    return core::UserCredential::create(role, std::string(), std::nullopt);
  }
  const auto parts = split_views(pin->inner_secret(), separator);
  // With ":" as separator, "bob" gives a name and no password, "bob:" a name and an empty
  // password, and "a:b:c" makes three parts and is refused.
  if (parts.size() > 2) {
    return std::unexpected(ConversionError(
        ConversionError::Kind::InternalError,
        core::Error(PinBasedAuthenticationToUserCredentialConversionError(
            PinBasedAuthenticationToUserCredentialConversionError::Kind::InvalidNumberOfPartsAfterSplit,
            {parts.size()}))));
  }
  std::optional<std::span<const uint8_t>> password;
  if (parts.size() == 2) password = bytes_of(parts[1]);
  return core::UserCredential::create(role, std::string(parts[0]), password);
}

}  // namespace

core::AsyncResult<util::SecretString, ConversionError> PinBasedAuthentication::to_user_pin() const {
  std::expected<util::SecretString, ConversionError> pin(pin_ ? *pin_ : util::SecretString());
  return ready_answer(std::move(pin));
}

core::AsyncResult<core::UserCredential, ConversionError> PinBasedAuthentication::to_user_credential()
    const {
  auto credential = pin_credential(role_, pin_, separator_);
  return ready_answer(std::move(credential));
}

core::AsyncResult<util::SecretString, ConversionError>
UsernamePasswordBasedAuthentication::to_user_pin() const {
  std::expected<util::SecretString, ConversionError> pin{util::SecretString()};
  // One half alone still gets the colon, as in "bob:" or ":pw"; with neither, the pin stays empty.
  if (username_ || password_) {
    if (username_) pin->push_str(*username_);
    pin->push_str(":");
    if (password_) pin->push_str(password_->inner_secret());
  }
  return ready_answer(std::move(pin));
}

core::AsyncResult<core::UserCredential, ConversionError>
UsernamePasswordBasedAuthentication::to_user_credential() const {
  std::optional<std::span<const uint8_t>> password;
  // A missing password stays absent in the credential, whereas a missing name becomes an empty
  // string.
  if (password_) password = password_->bytes();
  std::expected<core::UserCredential, ConversionError> credential(
      core::UserCredential::create(role_, username_.value_or(std::string()), password));
  return ready_answer(std::move(credential));
}

}  // namespace orvelant::sdk
