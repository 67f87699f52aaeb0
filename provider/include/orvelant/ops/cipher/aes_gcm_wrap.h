// AES-GCM key wrap on the HSM: one key exported under an AES key, the HSM choosing the IV. One
// request, no stream.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// A reusable wrap context of a fixed AAD (empty: none) and tag length that remembers the IV of its
// latest successful wrap; a failed wrap leaves that IV as it was. It keeps its session alive.
class AesGcmWrapContext final : public core::AesGcmWrapKeyContext {
 public:
  AesGcmWrapContext(std::shared_ptr<cluster::VorlinSession> session, core::Bytes aad, uint64_t tag_len_bits);
  std::string debug() const override;
  // The keys are borrowed until the returned task completes.
  core::AsyncResult<core::Bytes, core::aes_gcm::WrapError> wrap(const core::Key& wrapping_key,
                                                               const core::Key& key_to_wrap) override;
  std::optional<core::Bytes> iv() const override;
  core::Bytes aad() const override { return aad_; }
  std::optional<uint64_t> tag_len_bits() const override { return tag_len_bits_; }
  uint8_t block_size() const override { return 16; }

  // The IV of the latest successful wrap, shared with the wraps still running so that one that
  // completes after the context is gone writes nowhere harmful.
  struct LatestIv {
    mutable std::mutex mutex;
    std::optional<core::Bytes> iv;
  };

 private:
  std::shared_ptr<cluster::VorlinSession> session_;
  std::shared_ptr<LatestIv> latest_iv_;
  core::Bytes aad_;
  uint64_t tag_len_bits_;
};

// Sends nothing: the tag length must be 64, 96 or 128 bits.
std::expected<std::unique_ptr<core::AesGcmWrapKeyContext>, core::CreateAesGcmWrapKeyContextError>
create_aes_gcm_wrap_key_context(std::shared_ptr<cluster::VorlinSession> session, core::Bytes aad,
                                std::optional<uint64_t> tag_len_bits);

}  // namespace orvelant::ops::cipher
