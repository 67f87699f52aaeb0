// The firmware-error maps of the cipher operations: each operation module has a fixed table from
// FirmwareError variants to its own error variants (one table per direction). A mapped case logs
// the firmware error's text at error level; an unmapped variant is carried whole inside an
// internal error without a log line (the error's own InternalError kind where it has one, else
// Provider(InternalError)). One generic routine applies every table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/firmware_error.h"

namespace orvelant::ops::cipher {

// What a mapped firmware error becomes.
enum class Outcome : uint8_t {
  ArgumentsBad,             // the error's own ArgumentsBad
  FunctionFailed,           // Provider(FunctionFailed)
  KeyFunctionNotPermitted,  // KeyUsage(...)
  KeyHandleInvalid,
  KeySizeRange,
  KeyTypeInconsistent,
  DeviceError,              // Device(DeviceError)
  SessionHandleInvalid,     // Session(SessionHandleInvalid)
  UserNotLoggedIn,          // Authentication(UserNotLoggedIn)
  DataInvalid,              // Data(DataInvalid)
  DataLenRange,             // Data(DataLenRange)
};

struct FirmwareMapRow {
  zeph1::FirmwareError::Kind firmware;
  Outcome outcome;
  bool quiet = false;  // a mapped case that logs nothing (where the map logs mapped cases)
};

// A firmware map with how it logs. `log_every_error`: every firmware error is logged at error
// level in its debug form first, with `every_text` ("{}" the debug form), and the unmapped ones
// once more with `unmapped_text` (when there is one); otherwise only mapped cases log (rows not
// marked quiet), with the firmware error's text.
struct FirmwareMap {
  std::span<const FirmwareMapRow> rows;
  bool log_every_error = false;
  std::string_view every_text = {};
  std::string_view unmapped_text = {};
};

namespace detail {
template <typename E>
constexpr std::optional<typename E::Kind> kind_named(std::string_view name) {
  using Kinds = typename E::kinds_type;
  for (size_t i = 0; i < std::size(Kinds::kVariants); ++i) {
    if (Kinds::kVariants[i].name == name) return static_cast<typename E::Kind>(i);
  }
  return std::nullopt;
}
}  // namespace detail

// The error E for an outcome; E must have the kind the outcome names.
template <typename E>
E make_error(Outcome o) {
  using KU = core::CommonKeyUsageError;
  switch (o) {
    case Outcome::ArgumentsBad:
      if constexpr (detail::kind_named<E>("ArgumentsBad").has_value()) {
        return E(*detail::kind_named<E>("ArgumentsBad"));
      } else {
        break;
      }
    case Outcome::FunctionFailed:
      return E(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed));
    case Outcome::KeyFunctionNotPermitted: return E(KU(KU::Kind::KeyFunctionNotPermitted));
    case Outcome::KeyHandleInvalid: return E(KU(KU::Kind::KeyHandleInvalid));
    case Outcome::KeySizeRange: return E(KU(KU::Kind::KeySizeRange));
    case Outcome::KeyTypeInconsistent: return E(KU(KU::Kind::KeyTypeInconsistent));
    case Outcome::DeviceError:
      return E(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError));
    case Outcome::UserNotLoggedIn:
      return E(core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn));
    case Outcome::SessionHandleInvalid:
      if constexpr (detail::kind_named<E>("Session").has_value()) {
        return E(core::CommonSessionError(core::CommonSessionError::Kind::SessionHandleInvalid));
      } else {
        break;
      }
    case Outcome::DataInvalid:
    case Outcome::DataLenRange:
      if constexpr (detail::kind_named<E>("Data").has_value()) {
        return E(core::CommonDataError(o == Outcome::DataInvalid ? core::CommonDataError::Kind::DataInvalid
                                                                  : core::CommonDataError::Kind::DataLenRange));
      } else {
        break;
      }
  }
  // A table that names an outcome its error cannot carry is a programming error; it reads as
  // an internal failure rather than a wrong variant.
  return E(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed));
}

// `inner` carried whole as an internal error of E.
template <typename E>
E internal_error(core::Error inner) {
  if constexpr (detail::kind_named<E>("InternalError").has_value()) {
    return E(*detail::kind_named<E>("InternalError"), std::move(inner));
  } else {
    return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, std::move(inner)));
  }
}

// The row for a firmware kind, if the map has one.
std::optional<Outcome> find_outcome(const FirmwareMap& map, zeph1::FirmwareError::Kind kind);
// Logs as the map says; the outcome when the kind is mapped.
std::optional<Outcome> log_and_find(const FirmwareMap& map, const zeph1::FirmwareError& error,
                                    std::string_view target);

template <typename E>
E map_firmware_error(const FirmwareMap& map, const zeph1::FirmwareError& error, std::string_view target) {
  if (auto o = log_and_find(map, error, target)) return make_error<E>(*o);
  return internal_error<E>(core::Error(error));
}

}  // namespace orvelant::ops::cipher
