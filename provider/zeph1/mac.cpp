/*
 * Builds MAC requests for the HSM and interprets its answers, for HMAC generation and for CMAC
 * signing and verification. Each request builder runs a vendor call through from_vqx2_fn, which
 * yields either a request or an error that is converted to the operation's own type. The MAC
 * itself comes from the response, not from the build step. The two Init types send an empty
 * operation instead, to learn whether a key may sign or verify.
 */
#include "orvelant/zeph1/mac.h"

#include <array>
#include <limits>
#include <vector>

#include "crypto_cmds.h"
#include "vorlin/vorlin_sym.h"

namespace orvelant::zeph1 {

namespace {
constexpr std::string_view kHmac = "zeph1_marshaling::hmac";
constexpr std::string_view kCmac = "zeph1_marshaling::cmac::sign_verify";
constexpr uint32_t kKindCmac = 1;
constexpr auto kAesCmac = static_cast<int32_t>(HashType::AESCMAC_TYPE);
}  // namespace

namespace hmac {

// The hash determines both the described output size and the selector given to the vendor call.
// Failures are logged here, unlike in the CMAC builders.
std::expected<HsmRequest, CreateHmacRequestError> create_hmac_request(uint32_t session_handle, uint64_t key_handle,
                                                                      std::span<const uint8_t> message,
                                                                      core::HashAlgorithm hash) {
  using E = CreateHmacRequestError;
  uint8_t* mac = detail::output_description(core::hash_size(hash));
  // The vendor call takes a 16-bit length. 65535 bytes still pass, whereas 65536 would wrap to 0
  // in the cast below and describe an empty message.
  if (message.size() > std::numeric_limits<uint16_t>::max()) return std::unexpected(E(E::Kind::DataBufferTooLarge));
  const auto selector = static_cast<int32_t>(to_hash_type(hash));
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2Hmac(session_handle, 0, selector, key_handle, static_cast<uint16_t>(message.size()), message.data(),
                    mac, nullptr, info);
  });
  if (req) return std::move(*req);
  ORV_ERROR(kHmac, "HsmRequestFfiError: {}", req.error().debug());
  return std::unexpected(detail::code_or_wrap<E>(std::move(req.error()), E::Kind::FfiUnhandledRc, E::Kind::Internal));
}

std::expected<ByteBuf, FirmwareError> get_hmac_result(HsmResponse response) {
  return detail::output_on_success(std::move(response), kHmac, {});
}

}  // namespace hmac

namespace cmac::sign_verify {

namespace {

// The CMAC probes: 0x123 proves the key; success and every other answer, InvalidLength included,
// are errors.
template <typename E>
std::expected<void, E> sanity_probe(HsmResponse response, typename E::Kind unexpected, std::string_view usable_line) {
  // The raw status is compared with the sanity code first, so the expected answer never enters the
  // firmware error mapping.
  const uint32_t status = response.header().status;
  if (status == detail::kRetKeyOperationSanityOk) {
    // fmt::runtime is needed because the text arrives as a parameter rather than a compile-time
    // constant. It is still parsed as a format string, so braces in it would be read as fields.
    ORV_TRACE(kCmac, fmt::runtime(usable_line));
    return {};
  }
  auto mapped = from_u32_to_firmware_error(status);
  // A mapped success means the device reported the operation itself as done instead of giving the
  // sanity answer, so the caller's own kind is returned.
  if (mapped) return std::unexpected(E(unexpected));
  return std::unexpected(E(E::Kind::FirmwareError, std::move(mapped.error())));
}

}  // namespace

std::expected<HsmRequest, CreateCmacSignRequestError> create_cmac_sign_request(uint32_t session_handle,
                                                                               uint64_t key_handle,
                                                                               std::span<const uint8_t> message) {
  using E = CreateCmacSignRequestError;
  // Output space for the vendor call only. Nothing reads it afterwards; the signature arrives
  // later and is taken from the payload by process_cmac_sign_response.
  std::array<uint8_t, kCmacLength> mac{};
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2Mac(session_handle, 0, kKindCmac, kAesCmac, key_handle, message.size(), message.data(), mac.data(),
                   nullptr, info);
  });
  if (req) return std::move(*req);
  return std::unexpected(detail::code_or_wrap<E>(std::move(req.error()), E::Kind::FfiUnhandledRc, E::Kind::Internal));
}

std::expected<ByteBuf, ProcessCmacSignResponseError> process_cmac_sign_response(HsmResponse response) {
  using E = ProcessCmacSignResponseError;
  // The status is checked before the payload is moved out, so a firmware error takes precedence
  // over any complaint about length.
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(E(E::Kind::FirmwareError, std::move(status.error())));
  }
  ByteBuf payload = std::move(response).into_payload();
  // Only an upper bound is enforced: a payload of exactly kCmacLength bytes or fewer is returned
  // as it is.
  if (payload.size() > kCmacLength) {
    return std::unexpected(E(E::Kind::UnexpectedFailure,
                             {fmt::format("Expected signature to be at most {} bytes but got {} bytes", kCmacLength,
                                          payload.size())}));
  }
  return payload;
}

std::expected<HsmRequest, CreateCmacVerifyRequestError> CmacVerify::create_request(
    uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> message,
    std::span<const uint8_t> expected_mac) {
  using E = CreateCmacVerifyRequestError;
  // Guards the uint32_t cast of the MAC length below; the error reports the full 64-bit size.
  if (expected_mac.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(E(E::Kind::SignatureBufferTooLarge, {uint64_t{expected_mac.size()}}));
  }
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2MacVerify(session_handle, 0, kKindCmac, kAesCmac, key_handle, message.size(), message.data(),
                         static_cast<uint32_t>(expected_mac.size()), expected_mac.data(), nullptr, info);
  });
  if (req) return std::move(*req);
  return std::unexpected(detail::code_or_wrap<E>(std::move(req.error()), E::Kind::FfiUnhandledRc, E::Kind::Internal));
}

std::expected<void, ProcessCmacVerifyResponseError> CmacVerify::process_response(HsmResponse response) {
  using E = ProcessCmacVerifyResponseError;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(E(E::Kind::FirmwareError, std::move(status.error())));
  }
  // The verdict lies in the status alone, so a successful verification must come with no data, and
  // a single payload byte already makes it an error.
  if (!response.payload().empty()) {
    return std::unexpected(E(E::Kind::UnexpectedFailure,
                             {fmt::format("Expected verification payload to be 0 length, but found length: {}",
                                          response.payload().size())}));
  }
  return {};
}

// Same vendor call as a real signing request, but with length 0 and null message and output
// pointers, which makes it a probe of the key. The answer belongs in
// CmacSignInit::process_response, because process_cmac_sign_response does not look for the sanity
// code.
std::expected<HsmRequest, core::Error> CmacSignInit::create_request(uint32_t session_handle, uint64_t key_handle) {
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2Mac(session_handle, 0, kKindCmac, kAesCmac, key_handle, 0, nullptr, nullptr, nullptr, info);
  });
  if (!req) return std::unexpected(core::Error(std::move(req.error())));
  return std::move(*req);
}

std::expected<HsmRequest, core::Error> CmacVerifyInit::create_request(uint32_t session_handle, uint64_t key_handle) {
  // Unlike the sign probe, this one still states kCmacLength as the MAC length although the MAC
  // pointer is null. Message length and pointer are empty as before.
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2MacVerify(session_handle, 0, kKindCmac, kAesCmac, key_handle, 0, nullptr,
                         static_cast<uint32_t>(kCmacLength), nullptr, nullptr, info);
  });
  if (!req) return std::unexpected(core::Error(std::move(req.error())));
  return std::move(*req);
}

// Succeeds only on the sanity status; a plain success becomes UnexpectedSignSuccess, and other
// statuses carry the firmware error.
std::expected<void, ProcessCmacSignInitResponseError> CmacSignInit::process_response(HsmResponse response) {
  using E = ProcessCmacSignInitResponseError;
  return sanity_probe<E>(std::move(response), E::Kind::UnexpectedSignSuccess,
                         "Received RET_KEY_OPERATION_SANITY_OK. Key can be used for Cmac sign");
}

std::expected<void, ProcessCmacVerifyInitResponseError> CmacVerifyInit::process_response(HsmResponse response) {
  using E = ProcessCmacVerifyInitResponseError;
  return sanity_probe<E>(std::move(response), E::Kind::UnexpectedVerifySuccess,
                         "Received RET_KEY_OPERATION_SANITY_OK. Key can be used for Cmac verify");
}

}  // namespace cmac::sign_verify

}  // namespace orvelant::zeph1
