/*
 * Builds ECDSA sign and verify requests for the HSM, probes whether a key can be used for either,
 * and reads the replies. The sign probe also yields the prime length, in bytes per signature half,
 * a value the real requests take as an argument. A sign reply becomes a Zeph1EcdsaSignature, whose
 * padded halves are cut to the prime length when it is turned into raw, DER or separate r and s
 * bytes. Both probes treat a plain success status as an error.
 */
#include "orvelant/zeph1/ecdsa.h"

#include <array>

#include "crypto_cmds.h"
#include "orvelant/crypto/ecdsa_signature.h"
#include "vorlin/vorlin_ec.h"

namespace orvelant::zeph1::ecdsa::sign_verify {

namespace {

constexpr std::string_view kTarget = "zeph1_marshaling::ecdsa::sign_verify";
// Library code that both request builders turn into DataBufferLengthInvalid instead of Internal.
constexpr uint32_t kUnsupportedInputLength = 0x40000188;

// n must not exceed half.size(); Zeph1EcdsaSignature::create checks that for both halves.
core::Bytes first(const core::Bytes& half, uint16_t n) { return core::Bytes(half.begin(), half.begin() + n); }

}  // namespace

// --- the signature ---------------------------------------------------------------------------

std::expected<Zeph1EcdsaSignature, Zeph1EcdsaSignatureCreationError> Zeph1EcdsaSignature::create(
    core::Bytes r, core::Bytes s, uint16_t prime_length) {
  using E = Zeph1EcdsaSignatureCreationError;
  if (r.size() != s.size()) return std::unexpected(E(E::Kind::DifferentLengths, {uint64_t{r.size()}, uint64_t{s.size()}}));
  if (r.size() < prime_length) return std::unexpected(E(E::Kind::RTooShort, {uint64_t{r.size()}, prime_length}));
  if (s.size() < prime_length) return std::unexpected(E(E::Kind::STooShort, {uint64_t{s.size()}, prime_length}));
  // Longer halves are accepted and passed on with their padding: a P-521 value has 66 bytes but
  // comes in a 72-byte half.
  return Zeph1EcdsaSignature(std::move(r), std::move(s), prime_length);
}

// Leaves r and s out of the text and shows only the length.
std::string Zeph1EcdsaSignature::debug() const {
  return fmt::format("Zeph1EcdsaSignature {{ prime_length: {} }}", prime_length_);
}

// Both halves have the same fixed width, so the result can be split in the middle. For P-224, 28
// bytes of each 32-byte half are kept, which gives 56.
std::expected<core::Bytes, core::EcdsaSignatureConversionError>
Zeph1EcdsaSignature::into_concatenated_non_der_encoded_byte_array() && {
  core::Bytes out = first(r_, prime_length_);
  out.insert(out.end(), s_.begin(), s_.begin() + prime_length_);
  return out;
}

// The halves carry trailing padding to a multiple of 8 bytes (P-224, P-521); only the first
// prime_length bytes are the value, as in the other two forms.
std::expected<core::Bytes, core::EcdsaSignatureConversionError>
Zeph1EcdsaSignature::into_concatenated_der_encoded_byte_array() && {
  auto der = crypto::EcdsaDecodedSignature::from_r_and_s(first(r_, prime_length_), first(s_, prime_length_))
                 .into_der_encoded_signature();
  if (!der) {
    return std::unexpected(
        core::EcdsaSignatureConversionError(core::EcdsaSignatureConversionError::Kind::Conversion, std::move(der.error())));
  }
  return std::move(*der);
}

// Returns an expected like the other two forms, though it has no failure of its own.
std::expected<std::pair<core::Bytes, core::Bytes>, core::EcdsaSignatureConversionError>
Zeph1EcdsaSignature::into_r_and_s() && {
  return std::pair{first(r_, prime_length_), first(s_, prime_length_)};
}

// --- sign ------------------------------------------------------------------------------------

std::expected<HsmRequest, CreateEcdsaSignRequestError> EcdsaSign::create_request(uint32_t session_handle,
                                                                                 uint64_t key_handle,
                                                                                 std::span<const uint8_t> digest,
                                                                                 uint16_t prime_length) {
  using E = CreateEcdsaSignRequestError;
  if (digest.size() > kMaxDigest) return std::unexpected(E(E::Kind::DataBufferTooLarge));
  const std::array<uint8_t, kMaxPrimeLength> zeros{};
  // r and s only describe where the signature would go and end with this call; process_response
  // takes the real halves from the reply.
  std::array<uint8_t, kMaxPrimeLength> r{}, s{};
  uint16_t prime = prime_length;
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2ECDSASign2(session_handle, 0, key_handle, zeros.data(), &prime, digest.data(),
                          static_cast<uint16_t>(digest.size()), r.data(), s.data(), nullptr, info);
  });
  if (req) return std::move(*req);
  if (req.error().kind() == HsmRequestFfiError::Kind::FfiUnhandledRc &&
      ffi_unhandled_code(req.error()) == kUnsupportedInputLength) {
    return std::unexpected(E(E::Kind::DataBufferLengthInvalid));
  }
  return std::unexpected(E(E::Kind::Internal, std::move(req.error())));
}

// The payload is a big-endian u16 with twice the prime length, then r and s with their padding.
// For P-521 the u16 is 132, so the prime length is 66, and 144 signature bytes split into halves
// of 72.
std::expected<Zeph1EcdsaSignature, ProcessEcdsaSignResponseError> EcdsaSign::process_response(HsmResponse response) {
  using E = ProcessEcdsaSignResponseError;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(E(E::Kind::FirmwareError, std::move(status.error())));
  }
  const ByteBuf payload = std::move(response).into_payload();
  auto d = detail::leading_length(payload.span(), kTarget);
  if (!d) return std::unexpected(E(E::Kind::PayloadProcessing, {d.error().display()}));
  if (*d % 2 != 0) {
    return std::unexpected(
        E(E::Kind::UnexpectedFailure, {fmt::format("HSM returned double prime length {} which is not divided by 2", *d)}));
  }
  const auto prime_length = static_cast<uint16_t>(*d / 2);
  ORV_TRACE(kTarget, "Prime length is {}", prime_length);
  const auto signature = payload.span().subspan(2);
  ORV_TRACE(kTarget, "Signature length is {}", signature.size());
  if (signature.size() % 2 != 0) {
    return std::unexpected(E(E::Kind::UnexpectedFailure,
                             {fmt::format("Expected length of HSM response signatures without prime length {} to be even",
                                          signature.size())}));
  }
  // Split by the bytes received, not by prime_length: padding follows each half, so for P-521 s
  // starts at 72, not at 66.
  const size_t half = signature.size() / 2;
  auto sig = Zeph1EcdsaSignature::create(core::Bytes(signature.begin(), signature.begin() + half),
                                         core::Bytes(signature.begin() + half, signature.end()), prime_length);
  // create refuses halves shorter than the stated prime length, which catches a reply whose u16
  // and data disagree.
  if (!sig) return std::unexpected(E(E::Kind::UnexpectedFailure, {sig.error().display()}));
  return std::move(*sig);
}

// Passes no digest, no signature areas and a prime length of 0. The expected answer is an
// InvalidLength refusal, whose payload carries the prime length.
std::expected<HsmRequest, core::Error> EcdsaSignInit::create_request(uint32_t session_handle, uint64_t key_handle) {
  uint16_t prime = 0;
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2ECDSASign2(session_handle, 0, key_handle, nullptr, &prime, nullptr, 0, nullptr, nullptr, nullptr, info);
  });
  if (!req) return std::unexpected(core::Error(std::move(req.error())));
  return std::move(*req);
}

// Reads the refusal of the sign probe. InvalidLength is the good answer and brings twice the prime
// length, so 64 gives 32; an odd number cannot be halved and is an error.
std::expected<uint16_t, ProcessEcdsaSignInitResponseError> EcdsaSignInit::process_response_and_get_prime_length(
    HsmResponse response) {
  using E = ProcessEcdsaSignInitResponseError;
  auto mapped = from_u32_to_firmware_error(response.header().status);
  if (mapped) return std::unexpected(E(E::Kind::UnexpectedSignInitSuccess));
  switch (mapped.error().kind()) {
    case FirmwareError::Kind::InvalidLength: {
      ORV_TRACE(kTarget, "Received invalid length error from firmware. Key can be used for sign.");
      auto d = detail::leading_length(response.payload(), kTarget);
      if (!d) return std::unexpected(E(E::Kind::PayloadProcessing, {}, core::Error(std::move(d.error()))));
      if (*d % 2 != 0) return std::unexpected(E(E::Kind::OddDoublePrimeLength, {*d}));
      return static_cast<uint16_t>(*d / 2);
    }
    // For this probe, invalid input data is reported to the caller as a key size error.
    case FirmwareError::Kind::InvalidInputData:
      return std::unexpected(E(E::Kind::FirmwareError, {}, core::Error(FirmwareError(FirmwareError::Kind::KeySize))));
    default:
      return std::unexpected(E(E::Kind::FirmwareError, {}, core::Error(std::move(mapped.error()))));
  }
}

// --- verify ----------------------------------------------------------------------------------

std::expected<HsmRequest, CreateEcdsaVerifyRequestError> EcdsaVerify::create_request(
    uint32_t session_handle, uint64_t key_handle, std::span<const uint8_t> digest, std::span<const uint8_t> r,
    std::span<const uint8_t> s, uint16_t prime_length) {
  using E = CreateEcdsaVerifyRequestError;
  // Must precede the cast of the length to uint16_t further down.
  if (digest.size() > kMaxDigest) return std::unexpected(E(E::Kind::DataBufferTooLarge, {uint64_t{digest.size()}}));
  // The library copies prime_length bytes of each half into its own 80-byte areas.
  std::array<uint8_t, kMaxPrimeLength> r_area{}, s_area{};
  // A shorter half leaves zeros after it, and a longer one is cut at the area's size. The library
  // reads prime_length bytes from each area whatever was copied, so prime_length must not exceed
  // kMaxPrimeLength.
  std::copy_n(r.begin(), std::min(r.size(), r_area.size()), r_area.begin());
  std::copy_n(s.begin(), std::min(s.size(), s_area.size()), s_area.begin());
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2ECDSAVerify2(session_handle, 0, prime_length, key_handle, digest.data(),
                            static_cast<uint16_t>(digest.size()), r_area.data(), s_area.data(), 0, nullptr, info);
  });
  if (req) return std::move(*req);
  if (req.error().kind() == HsmRequestFfiError::Kind::FfiUnhandledRc &&
      ffi_unhandled_code(req.error()) == kUnsupportedInputLength) {
    return std::unexpected(E(E::Kind::DataBufferLengthInvalid));
  }
  return std::unexpected(E(E::Kind::Internal, std::move(req.error())));
}

// The verdict is taken from the status alone; the payload is not read.
std::expected<void, FirmwareError> EcdsaVerify::process_response(HsmResponse response) {
  return from_u32_to_firmware_error(response.header().status);
}

// Null digest and halves, zero lengths, and a 1 where EcdsaVerify::create_request passes 0 set
// this apart from a real verification.
std::expected<HsmRequest, core::Error> EcdsaVerifyInit::create_request(uint32_t session_handle, uint64_t key_handle) {
  auto req = from_vqx2_fn([&](packet_info* info) {
    return Vqx2ECDSAVerify2(session_handle, 0, 0, key_handle, nullptr, 0, nullptr, nullptr, 1, nullptr, info);
  });
  if (!req) return std::unexpected(core::Error(std::move(req.error())));
  return std::move(*req);
}

std::expected<void, ProcessEcdsaVerifyInitResponseError> EcdsaVerifyInit::process_response(HsmResponse response) {
  using E = ProcessEcdsaVerifyInitResponseError;
  const uint32_t status = response.header().status;
  // Tested before the mapping, because this non-zero status is a good answer.
  if (status == detail::kRetKeyOperationSanityOk) {
    ORV_TRACE(kTarget, "Received RET_KEY_OPERATION_SANITY_OK. Key can be used for EC verify");
    return {};
  }
  auto mapped = from_u32_to_firmware_error(status);
  // The probe gave nothing to verify, so a plain success is not accepted as proof of a usable key.
  if (mapped) return std::unexpected(E(E::Kind::UnexpectedVerifySuccess));
  switch (mapped.error().kind()) {
    case FirmwareError::Kind::InvalidLength:
      ORV_TRACE(kTarget, "Received invalid length error from firmware. Key can be used for EC verify");
      return {};
    case FirmwareError::Kind::InvalidInputData:
      return std::unexpected(E(E::Kind::FirmwareError, FirmwareError(FirmwareError::Kind::KeySize)));
    default:
      return std::unexpected(E(E::Kind::FirmwareError, std::move(mapped.error())));
  }
}

}  // namespace orvelant::zeph1::ecdsa::sign_verify
