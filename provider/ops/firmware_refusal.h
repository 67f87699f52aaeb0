// What an HSM status that refused an operation says, in the terms of the common errors: the one
// classification behind the operations' firmware-error tables. Each table chooses which of these
// reasons it names (and how it logs them); the reasons it does not name it carries whole as an
// internal error.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/core/common_errors.h"
#include "orvelant/zeph1/firmware_error.h"

namespace orvelant::ops::detail {

enum class FirmwareRefusal : uint8_t {
  FunctionFailed,      // Provider(FunctionFailed)
  KeyNotPermitted,     // KeyUsage(KeyFunctionNotPermitted)
  DeviceFailure,       // Device(DeviceError)
  InvalidLength,       // Data(DataLenRange)
  UserNotLoggedIn,     // Authentication(UserNotLoggedIn)
  KeyHandleInvalid,    // KeyUsage(KeyHandleInvalid): InvalidObject, InvalidKey, KeyNotFound
  KeySizeRange,        // KeyUsage(KeySizeRange): InvalidKeyLength, KeySize
  KeyTypeInconsistent, // KeyUsage(KeyTypeInconsistent)
  InvalidInputData,    // the tables differ
  Other,               // no common error
};

inline FirmwareRefusal refusal_of(zeph1::FirmwareError::Kind k) {
  using K = zeph1::FirmwareError::Kind;
  switch (k) {
    case K::FunctionFailed: return FirmwareRefusal::FunctionFailed;
    case K::KeyNotPermitted: return FirmwareRefusal::KeyNotPermitted;
    case K::DeviceFailure: return FirmwareRefusal::DeviceFailure;
    case K::InvalidLength: return FirmwareRefusal::InvalidLength;
    case K::UserNotLoggedIn: return FirmwareRefusal::UserNotLoggedIn;
    case K::InvalidObject:
    case K::InvalidKey:
    case K::KeyNotFound: return FirmwareRefusal::KeyHandleInvalid;
    case K::InvalidKeyLength:
    case K::KeySize: return FirmwareRefusal::KeySizeRange;
    case K::KeyTypeInconsistent: return FirmwareRefusal::KeyTypeInconsistent;
    case K::InvalidInputData: return FirmwareRefusal::InvalidInputData;
    default: return FirmwareRefusal::Other;
  }
}

using RefusalError = std::variant<core::CommonProviderError, core::CommonKeyUsageError, core::CommonDeviceError,
                                  core::CommonDataError, core::CommonAuthenticationError>;

// The common error of a reason that has one.
inline std::optional<RefusalError> common_error_of(FirmwareRefusal r) {
  using KU = core::CommonKeyUsageError;
  switch (r) {
    case FirmwareRefusal::FunctionFailed:
      return core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed);
    case FirmwareRefusal::KeyNotPermitted: return KU(KU::Kind::KeyFunctionNotPermitted);
    case FirmwareRefusal::DeviceFailure: return core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError);
    case FirmwareRefusal::InvalidLength: return core::CommonDataError(core::CommonDataError::Kind::DataLenRange);
    case FirmwareRefusal::UserNotLoggedIn:
      return core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn);
    case FirmwareRefusal::KeyHandleInvalid: return KU(KU::Kind::KeyHandleInvalid);
    case FirmwareRefusal::KeySizeRange: return KU(KU::Kind::KeySizeRange);
    case FirmwareRefusal::KeyTypeInconsistent: return KU(KU::Kind::KeyTypeInconsistent);
    case FirmwareRefusal::InvalidInputData:
    case FirmwareRefusal::Other: return std::nullopt;
  }
  return std::nullopt;
}

// The error E for the reason, when the reason has a common error that E wraps.
template <typename E>
std::optional<E> refusal_as(FirmwareRefusal r) {
  auto common = common_error_of(r);
  if (!common) return std::nullopt;
  return std::visit(
      [](auto e) -> std::optional<E> {
        if constexpr (std::is_constructible_v<E, decltype(e)>) {
          return E(std::move(e));
        } else {
          return std::nullopt;
        }
      },
      std::move(*common));
}

// A request that found the connection down, still connecting or failing its login: the device
// error Disconnected (every other connection error is internal).
inline bool is_lost_connection(const connection::HsmConnectionError& e) {
  using K = connection::HsmConnectionError::Kind;
  return e.kind() == K::ConnectingInProgress || e.kind() == K::Disconnected || e.kind() == K::Login;
}

// Provider(InternalError) carrying `e`.
template <typename E>
E internal_error(core::Error e) {
  return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, std::move(e)));
}

}  // namespace orvelant::ops::detail
