// AES-GCM key wrap on the HSM: one key exported under an AES key, the HSM choosing the IV. One
// request, no stream.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/core/key_wrap.h"
#include "orvelant/core/symmetric.h"

namespace orvelant::ops::cipher {

inline constexpr std::string_view kAesGcmWrapTarget = "orvelant_provider::zeph1::session::aes_gcm::wrap";
// The most wrapped bytes a wrap asks the HSM for.
inline constexpr uint32_t kAesGcmMaxWrappedLength = 8192;

// What an ArgumentsBad of the wrap says.
struct AesGcmWrapArgumentErrorKinds {
  static constexpr std::string_view kTypeName = "AesGcmWrapArgumentError";
  enum class Kind : uint8_t { IvSize /* given, expected */, IvNotZero, Firmware, Request /* text */ };
  static constexpr Kind kLast = Kind::Request;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("IvSize", "Invalid size specified for aes gcm. IV size: {}, Expected: {}"),
      core::caller_row("IvNotZero", "Expect IV to be all 0"),
      core::caller_row("Firmware", "Arguments passed to firmware were in some way invalid"),
      core::caller_row("Request", "{}"),
  };
};
using AesGcmWrapArgumentError = core::ErrorFamily<AesGcmWrapArgumentErrorKinds>;

// Wraps `key` under `wrapping_key` (both must be the provider's keys). An IV, when given, must be
// 12 zero bytes (a placeholder: the HSM chooses the IV, which comes back with the blob); the tag
// length is 64, 96 or 128 bits. A token key known on fewer HSMs than required is refused with
// KeyUsage(KeyAvailabilityCheckFailed) before anything is sent. The IV and tag-length refusals
// send nothing either.
asio::awaitable<std::expected<core::AesGcm::WrappedWithIv, core::aes_gcm::WrapError>> wrap_key_aes_gcm(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& wrapping_key, const core::Key& key,
    std::optional<core::Bytes> iv, std::optional<core::Bytes> aad, std::optional<uint64_t> tag_len_bits);

}  // namespace orvelant::ops::cipher
