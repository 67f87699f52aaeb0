// Exporting a key in wrapped form: the HSM that holds both keys encrypts the payload key under the
// wrapping key and returns the bytes. Two paths lead there:
//  - the wrap contexts (AES key wrap in three paddings, RSA-AES, and the RSA contexts), which all
//    end in `wrap` and report WrapError;
//  - the session's one-shot operations (`wrap_key`), with their own IV rules, their own class
//    rule for private keys, their own error (WrapKeyError) and a join that ends at the first
//    failure.
// Both choose the HSM that holds both keys, check the payload key's class and send one wrap
// request (225) concurrently with that check.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/core/key_wrap.h"
#include "orvelant/session/session.h"
#include "orvelant/zeph1/firmware_error.h"

namespace orvelant::session::key_management {

inline constexpr std::string_view kWrapTarget = "orvelant_provider::zeph1::session::key_management::wrap";
inline constexpr std::string_view kWrapErrorTarget = "orvelant_provider::zeph1::session::key_management::wrap::error";
inline constexpr std::string_view kWrapKeyTarget = "orvelant_provider::zeph1::session::wrap_key::wrap_key";
inline constexpr std::string_view kAesWrapUnwrapTarget = "orvelant_provider::zeph1::session::aes_wrap_unwrap";

// Every wrap request declares room for this many bytes of wrapped key.
inline constexpr uint32_t kMaxWrappedKeyLength = 8192;

using Iv8 = std::array<uint8_t, 8>;
// The fixed IV of AES key wrap without padding and with PKCS#5 padding, and that of zero padding.
inline constexpr Iv8 kDefaultKeyWrapIv = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
inline constexpr Iv8 kZeroPaddingIv = {};

// An IV as the error and log texts write it: "[166, 166, 166, 166, 166, 166, 166, 166]".
std::string iv_text(std::span<const uint8_t> iv);

// ---- the wrap of the contexts ----

// Wraps the payload key under the wrapping key with `mechanism`. The IV (8 bytes for the AES
// mechanisms, none for the RSA ones) and the OAEP hash go to the request builder unchanged. The
// class check's error takes precedence over the wrap request's outcome.
asio::awaitable<std::expected<core::Bytes, core::wrap_key_context::WrapError>> wrap(
    std::shared_ptr<VorlinSession> session, const core::Key& wrapping_key, const core::Key& payload_key,
    std::optional<core::Bytes> iv, std::optional<core::HashAlgorithm> hash, core::WrapMechanism mechanism);

// The class rule of the contexts: a secret key with every mechanism, a private key with the AES
// mechanisms and RSA-AES, never a public key or a certificate.
std::expected<void, core::wrap_key_context::WrapError> payload_class_rule(core::ObjectClass object_class,
                                                                           core::WrapMechanism mechanism);

// A refusal of the wrap request: the HSM not finding a key is KeyHandleInvalid here.
core::wrap_key_context::WrapError map_firmware_error_to_wrap_error(const zeph1::FirmwareError& e);

// ---- the one-shot operations ----

// A refusal of the one-shot wrap request: the HSM not finding a key is WrappingKeyInvalid here.
core::WrapKeyError map_firmware_error_to_wrap_key_error(const zeph1::FirmwareError& e);

// The IV a one-shot AES wrap sends: the mechanism's default when none is given, the given IV when
// it is one of the accepted values, else InvalidIV. Nothing for the RSA mechanisms.
std::expected<std::optional<core::Bytes>, core::WrapKeyError> one_shot_wrap_iv(core::WrapMechanism mechanism,
                                                                                std::optional<core::Bytes> iv);
// The class rule of the one-shot operations: as the contexts', but a private key is refused only
// by RSA-OAEP.
std::expected<void, core::WrapKeyError> one_shot_payload_class_rule(core::ObjectClass object_class,
                                                                     core::WrapMechanism mechanism);

// The one-shot wrap: the class check and the wrap request run together and the first to fail
// decides, the other being abandoned.
asio::awaitable<std::expected<core::Bytes, core::WrapKeyError>> wrap_key(
    std::shared_ptr<VorlinSession> session, const core::Key& wrapping_key, const core::Key& payload_key,
    std::optional<core::Bytes> iv, std::optional<core::HashAlgorithm> hash, core::WrapMechanism mechanism);

// The parameter checks of the two parameterised RSA operations.
std::expected<void, core::WrapKeyError> check_rsa_aes_wrap_params(const core::RsaAesParams& params);
std::expected<void, core::WrapKeyError> check_rsa_oaep_wrap_params(const core::RsaPkcsOaepParams& params);
// The two parameterised RSA operations: their check, then wrap_key with the OAEP hash.
asio::awaitable<std::expected<core::Bytes, core::WrapKeyError>> wrap_key_rsa_aes(std::shared_ptr<VorlinSession> session,
                                                                                const core::Key& wrapping_key,
                                                                                const core::Key& payload_key,
                                                                                core::RsaAesParams params);
asio::awaitable<std::expected<core::Bytes, core::WrapKeyError>> wrap_key_rsa_oaep(std::shared_ptr<VorlinSession> session,
                                                                                 const core::Key& wrapping_key,
                                                                                 const core::Key& payload_key,
                                                                                 core::RsaPkcsOaepParams params);

// ---- the wrap contexts ----

// AES key wrap in one padding; the IV is always the padding's fixed IV.
class AesWrapKeyContext final : public core::WrapKeyContext {
 public:
  AesWrapKeyContext(std::shared_ptr<VorlinSession> session, Iv8 iv, core::WrapMechanism mechanism)
      : session_(std::move(session)), iv_(iv), mechanism_(mechanism) {}
  core::AsyncResult<core::Bytes, core::wrap_key_context::WrapError> wrap(const core::Key& wrapping_key,
                                                                        const core::Key& key_to_wrap) override;
  std::optional<core::Bytes> iv() const override { return core::Bytes(iv_.begin(), iv_.end()); }
  std::optional<uint8_t> block_size() const override { return 16; }

 private:
  std::shared_ptr<VorlinSession> session_;
  Iv8 iv_;
  core::WrapMechanism mechanism_;
};

// The fixed IV of an AES padding: the no-padding and PKCS#5 mechanisms A6 x 8, zero padding
// zeros.
Iv8 fixed_key_wrap_iv(core::WrapMechanism mechanism);

// A context for one of the three AES mechanisms: an IV, when given, must be the padding's fixed
// IV.
std::expected<std::unique_ptr<core::WrapKeyContext>, core::CreateAesWrapKeyContextError> create_aes_wrap_key_context(
    std::shared_ptr<VorlinSession> session, std::optional<core::Bytes> iv, core::WrapMechanism mechanism);

// The RSA wrap contexts: the session's wrap with one mechanism and, for OAEP and RSA-AES, the hash
// of OAEP and MGF1 (no label). RSA-AES: the HSM wraps under a fresh AES-256 key that it wraps with
// RSA-OAEP. No IV; block size 1.
template <core::WrapMechanism M>
class RsaWrapKeyContext final : public core::WrapKeyContext {
 public:
  explicit RsaWrapKeyContext(std::shared_ptr<VorlinSession> session,
                             std::optional<core::HashAlgorithm> hash = std::nullopt)
      : session_(std::move(session)), hash_(hash) {}
  // The keys are borrowed until the returned task completes.
  core::AsyncResult<core::Bytes, core::wrap_key_context::WrapError> wrap(const core::Key& wrapping_key,
                                                                        const core::Key& key_to_wrap) override {
    return key_management::wrap(session_, wrapping_key, key_to_wrap, std::nullopt, hash_, M);
  }
  std::optional<core::Bytes> iv() const override { return std::nullopt; }
  std::optional<uint8_t> block_size() const override { return 1; }
  std::optional<core::HashAlgorithm> hash() const { return hash_; }

 private:
  std::shared_ptr<VorlinSession> session_;
  std::optional<core::HashAlgorithm> hash_;
};
using RsaPkcsWrapKeyContext = RsaWrapKeyContext<core::WrapMechanism::RsaPkcs>;
using RsaPkcsOaepWrapKeyContext = RsaWrapKeyContext<core::WrapMechanism::RsaOaepKeyWrap>;
using RsaAesWrapKeyContext = RsaWrapKeyContext<core::WrapMechanism::RsaAesKeyWrap>;

// The AES key size must be 256 and the OAEP hash the MGF1 hash.
std::expected<std::unique_ptr<core::WrapKeyContext>, core::CreateRsaAesWrapKeyContextError>
create_rsa_aes_wrap_key_context(std::shared_ptr<VorlinSession> session, const core::RsaAesParams& params);

std::unique_ptr<core::WrapKeyContext> create_rsa_pkcs_wrap_key_context(std::shared_ptr<VorlinSession> session);
// The OAEP hash must be the MGF1 hash.
std::expected<std::unique_ptr<core::WrapKeyContext>, core::CreateRsaPkcsOaepWrapKeyContextError>
create_rsa_pcks_oaep_wrap_context(std::shared_ptr<VorlinSession> session, const core::RsaPkcsOaepParams& params);

}  // namespace orvelant::session::key_management
