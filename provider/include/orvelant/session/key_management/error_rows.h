// Error conversions written as tables: a row names a refusal of the HSM and the error it becomes
// in the operation's own error type E. The wrap and unwrap paths each keep one table per error
// type instead of a hand-written switch per mechanism.
#pragma once

#include <span>
#include <string_view>
#include <type_traits>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/objects.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/firmware_error.h"

namespace orvelant::session::key_management {

// E carrying the error of kind K: one of E's own kinds, or a common error in E's variant of its
// family. Attribute errors other than InvalidTemplate name no attribute.
template <typename E, auto K>
E make_error() {
  using KindT = decltype(K);
  if constexpr (std::is_same_v<KindT, typename E::Kind>) {
    return E(K);
  } else if constexpr (std::is_same_v<KindT, core::CommonAttributeError::Kind>) {
    if constexpr (K == core::CommonAttributeError::Kind::InvalidTemplate) {
      return E(core::CommonAttributeError(K));
    } else {
      return E(core::CommonAttributeError(K, {core::ErrorAttribute::unknown()}));
    }
  } else if constexpr (std::is_same_v<KindT, core::CommonProviderError::Kind>) {
    return E(core::CommonProviderError(K));
  } else if constexpr (std::is_same_v<KindT, core::CommonKeyUsageError::Kind>) {
    return E(core::CommonKeyUsageError(K));
  } else if constexpr (std::is_same_v<KindT, core::CommonDeviceError::Kind>) {
    return E(core::CommonDeviceError(K));
  } else if constexpr (std::is_same_v<KindT, core::CommonAuthenticationError::Kind>) {
    return E(core::CommonAuthenticationError(K));
  } else if constexpr (std::is_same_v<KindT, core::CommonDataError::Kind>) {
    return E(core::CommonDataError(K));
  } else {
    static_assert(std::is_same_v<KindT, core::CommonSessionError::Kind>);
    return E(core::CommonSessionError(K));
  }
}

template <typename E>
struct FirmwareErrorRow {
  zeph1::FirmwareError::Kind firmware;
  E (*make)();
};

template <typename E>
E internal_error_of(core::Error inner) {
  return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, std::move(inner)));
}

// The row's error for a refusal the table lists (its text logged at error level under `target`);
// any other refusal is Provider(InternalError) carrying it, logged only when `log_unlisted`.
template <typename E>
E firmware_error_as(std::span<const FirmwareErrorRow<E>> rows, const zeph1::FirmwareError& e,
                    std::string_view target, bool log_unlisted) {
  for (const auto& row : rows) {
    if (row.firmware == e.kind()) {
      ORV_ERROR(target, "{}", e.display());
      return row.make();
    }
  }
  if (log_unlisted) ORV_ERROR(target, "{}", e.display());
  return internal_error_of<E>(core::Error(e));
}

}  // namespace orvelant::session::key_management
