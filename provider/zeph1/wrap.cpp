/*
 * Builds wrap requests, decodes their replies and offers one unwrap builder per mechanism. Plain
 * wraps and AES-GCM wraps have different reply layouts but share wrap_reply_payload, which must
 * succeed before either decoder reads at its fixed offsets. The AES and RSA-AES unwrap builders
 * only select a mechanism, IV and hash and forward to the unwrap namespace, while AES-GCM has its
 * own builder because its tag and AAD travel in an extra parameter record. The GCM wrap decoder
 * appends the tag to the wrapped key, and the GCM unwrap builder expects it there.
 */
#include "orvelant/zeph1/wrap.h"

#include <fmt/format.h>

#include <limits>

#include "orv/bytes.h"
#include "orvelant/util/log.h"
#include "vorlin/vorlin_wrap.h"

namespace orvelant::zeph1 {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// The head both wrap replies share: the header status, at least `head_size` bytes, and the
// response code of the ResponseHeader. Gives the payload.
std::expected<ByteBuf, FirmwareError> wrap_reply_payload(std::string_view target, HsmResponse response,
                                                         size_t head_size) {
  // The status is read before the next line moves the response away.
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) return std::unexpected(status.error());
  ByteBuf payload = std::move(response).into_payload();
  ORV_TRACE(target, "WrapKey response: <{} bytes>", payload.size());
  // Callers rely on this check for their own fixed-offset reads, so head_size has to cover every
  // field they read from the head. It also protects the four-byte code read below.
  if (payload.size() < head_size) {
    ORV_ERROR(target, "Expect response from wrap key to be at least {} bytes", head_size);
    return std::unexpected(FirmwareError(FirmwareError::Kind::HsmResponseProcessing));
  }
  const uint32_t code = orv::get_be32(payload.data());
  if (auto ok = from_u32_to_firmware_error(code); !ok) {
    ORV_ERROR(target, "HSM failed to wrap key: {}.", code);
    return std::unexpected(std::move(ok.error()));
  }
  return payload;
}

}  // namespace

namespace wrap_key {

namespace {

constexpr std::string_view kTarget = "zeph1_marshaling::wrap_key";

// These are the mechanisms that take an 8-byte IV; create_wrap_key_request bases its IV length
// check on this answer.
bool is_aes_key_wrap(core::WrapMechanism m) {
  return m == core::WrapMechanism::AesKeyWrapZeroPad || m == core::WrapMechanism::AesKeyWrapPkcsPad ||
         m == core::WrapMechanism::AesKeyWrapNoPad;
}

}  // namespace

uint32_t wrap_mechanism_number(core::WrapMechanism m) {
  switch (m) {
    case core::WrapMechanism::AesKeyWrapZeroPad: return unwrap::kMechAesKeyWrapZeroPad;
    case core::WrapMechanism::AesKeyWrapPkcsPad: return unwrap::kMechAesKeyWrapPkcs5Pad;
    case core::WrapMechanism::AesKeyWrapNoPad: return unwrap::kMechAesKeyWrap;
    case core::WrapMechanism::RsaAesKeyWrap: return unwrap::kMechRsaAes;
    case core::WrapMechanism::RsaOaepKeyWrap: return unwrap::kMechRsaOaep;
    case core::WrapMechanism::RsaPkcs: return unwrap::kMechRsaPkcs1;
  }
  // Reached only when m holds none of the enumerators listed above.
  return 0xFFFFFFFF;
}

// The IV length is checked against the mechanism, but a missing IV is accepted for all of them and
// reaches the library as a null pointer.
std::expected<HsmRequest, WrapKeyRequestError> create_wrap_key_request(
    uint32_t session_handle, uint64_t wrapping_key_handle, uint64_t key_handle, core::WrapMechanism mechanism,
    std::optional<core::HashAlgorithm> hash, uint32_t max_wrapped_length, std::optional<std::vector<uint8_t>> iv,
    bool with_template) {
  using E = WrapKeyRequestError;
  const HashType hash_type = to_hash_type(hash);
  const uint32_t number = wrap_mechanism_number(mechanism);
  // An AES key wrap with an IV needs exactly 8 bytes, an RSA wrap exactly 0. So 8 bytes with
  // RsaPkcs fail, as do 16 bytes with AesKeyWrapNoPad.
  if (iv && iv->size() != (is_aes_key_wrap(mechanism) ? 8u : 0u)) {
    return std::unexpected(E(E::Kind::InvalidIVLength, {uint64_t{iv->size()}}));
  }
  // The library reads the IV's length from the mechanism: 8 bytes for the AES key wraps, none for
  // the RSA ones (an accepted empty IV is passed as a pointer that is never read).
  std::vector<uint8_t> iv_copy;
  if (iv) iv_copy.assign(iv->begin(), iv->end());
  // data() of an empty vector may be null, which would look the same as no IV at all. Pointing at
  // this byte keeps an empty IV distinct from a missing one.
  uint8_t empty = 0;
  const uint8_t* iv_ptr = !iv ? nullptr : (iv_copy.empty() ? &empty : iv_copy.data());
  // The output buffer only sizes the reply.
  std::vector<uint8_t> output(max_wrapped_length, 0);
  // Handed over by address together with the buffer; neither is read after the call, since the
  // wrapped key is taken from the reply.
  uint32_t output_len = max_wrapped_length;
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2WrapKey5(session_handle, wrapping_key_handle, key_handle, iv_ptr, number,
                        static_cast<uint8_t>(static_cast<uint32_t>(hash_type)), 0, output.data(), &output_len,
                        with_template ? 0 : 1, 0, out);
  });
  if (!req) {
    return std::unexpected(convert_ffi_error(
        std::move(req.error()), FfiConversion<E>{.target = {}, .wrap = E::Kind::Internal, .unhandled = E::Kind::FfiUnhandledRc}));
  }
  return std::move(*req);
}

// Returns a copy of just the wrapped key, without the reply's head.
std::expected<std::vector<uint8_t>, FirmwareError> process_wrap_key_response_blob(HsmResponse response) {
  auto reply = wrap_reply_payload(kTarget, std::move(response), kWrapResponseHeadSize);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const ByteBuf& payload = *reply;
  // The key length is a big-endian word at offset 16, so kWrapResponseHeadSize must be at least 20
  // for this read to stay inside the checked head.
  const uint32_t len = orv::get_be32(payload.data() + 16);
  // Cannot wrap below zero, because wrap_reply_payload has already refused anything shorter than
  // the head.
  const size_t available = payload.size() - kWrapResponseHeadSize;
  if (available < len) {
    ORV_ERROR(kTarget,
              "Expect variable-sized section of response from wrap key to be at least {} bytes; it's actually {} bytes",
              len, available);
    return std::unexpected(FirmwareError(FirmwareError::Kind::HsmResponseProcessing));
  }
  // Bytes beyond the stated length are ignored: with len = 24 and 40 bytes available, the first 24
  // are returned.
  const auto wrapped = payload.span().subspan(kWrapResponseHeadSize, len);
  ORV_TRACE(kTarget, "Successfully processed wrap key response.");
  return std::vector<uint8_t>(wrapped.begin(), wrapped.end());
}

}  // namespace wrap_key

// --- Unwrap bindings -------------------------------------------------------------------------

namespace {

// Common path of the unwraps that carry an IV but no hash choice, which is why the hash is fixed
// to UNSUPPORTED_HASH. The IV is only viewed, so the caller's array must live until this returns;
// the builders below hold it as a parameter or are given a view themselves.
std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError> unwrap_with_iv(
    uint32_t session_handle, SecureBytes wrapped_key, uint64_t unwrapping_key_handle, uint32_t mechanism,
    std::span<const uint8_t> iv, core::AttributeTemplate attributes, SubTemplates sub_templates) {
  return unwrap::create_request_inner(session_handle, std::move(wrapped_key), unwrapping_key_handle,
                                      HashType::UNSUPPORTED_HASH, mechanism, iv, std::move(attributes),
                                      std::move(sub_templates));
}

}  // namespace

// The three AES key wrap builders take the same 8-byte IV and differ only in the mechanism number.
// The array type fixes the length at compile time, so no run-time check is needed.
std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError>
aes_wrap_unwrap::no_padding::AesNoPaddingUnwrapKey::create_request(uint32_t session_handle, SecureBytes wrapped_key,
                                                                    uint64_t unwrapping_key_handle,
                                                                    std::array<uint8_t, 8> iv,
                                                                    core::AttributeTemplate attributes,
                                                                    SubTemplates sub_templates) {
  return unwrap_with_iv(session_handle, std::move(wrapped_key), unwrapping_key_handle, unwrap::kMechAesKeyWrap, iv,
                        std::move(attributes), std::move(sub_templates));
}

// The wrapped key must have been made with the matching padding variant, because the mechanism
// number is the only thing in the request that tells the variants apart.
std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError>
aes_wrap_unwrap::pkcs5_padding::AesPkcs5PaddingUnwrapKey::create_request(uint32_t session_handle,
                                                                          SecureBytes wrapped_key,
                                                                          uint64_t unwrapping_key_handle,
                                                                          std::array<uint8_t, 8> iv,
                                                                          core::AttributeTemplate attributes,
                                                                          SubTemplates sub_templates) {
  return unwrap_with_iv(session_handle, std::move(wrapped_key), unwrapping_key_handle, unwrap::kMechAesKeyWrapPkcs5Pad,
                        iv, std::move(attributes), std::move(sub_templates));
}

// Returns the handle of the unwrapped key, or the HSM's error, by way of the common reply check.
std::expected<uint64_t, FirmwareError> aes_wrap_unwrap::pkcs5_padding::AesPkcs5PaddingUnwrapKey::process_response(
    HsmResponse response) {
  return unwrap::process_unwrap_key_response_common(std::move(response));
}

std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError>
aes_wrap_unwrap::zero_padding::AesZeroPaddingUnwrapKey::create_request(uint32_t session_handle,
                                                                        SecureBytes wrapped_key,
                                                                        uint64_t unwrapping_key_handle,
                                                                        std::array<uint8_t, 8> iv,
                                                                        core::AttributeTemplate attributes,
                                                                        SubTemplates sub_templates) {
  return unwrap_with_iv(session_handle, std::move(wrapped_key), unwrapping_key_handle, unwrap::kMechAesKeyWrapZeroPad,
                        iv, std::move(attributes), std::move(sub_templates));
}

// CBC needs an IV of one AES block, 16 bytes, where the key wraps above take 8; the fixed-extent
// span enforces that at compile time.
std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError>
aes_cbc_wrap_unwrap::AesCbcNoPaddingUnwrapKey::create_request(uint32_t session_handle, SecureBytes wrapped_key,
                                                               uint64_t unwrapping_key_handle,
                                                               std::span<const uint8_t, 16> iv,
                                                               core::AttributeTemplate attributes,
                                                               SubTemplates sub_templates) {
  return unwrap_with_iv(session_handle, std::move(wrapped_key), unwrapping_key_handle, unwrap::kMechAesCbcNoPad, iv,
                        std::move(attributes), std::move(sub_templates));
}

// Takes a hash where the AES builders take an IV, and therefore goes through the helper that
// converts the hash and sends no IV.
std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError>
rsa::rsa_aes::wrap_unwrap::RsaAesUnwrapKey::create_request(uint32_t session_handle, SecureBytes wrapped_key,
                                                            uint64_t unwrapping_key_handle, core::HashAlgorithm hash,
                                                            core::AttributeTemplate attributes,
                                                            SubTemplates sub_templates) {
  return unwrap::create_request_with_hash_algorithm_and_mechanism_type(session_handle, std::move(wrapped_key),
                                                                       unwrapping_key_handle, hash, unwrap::kMechRsaAes,
                                                                       std::move(attributes), std::move(sub_templates));
}

// --- AES-GCM ---------------------------------------------------------------------------------

namespace aes_gcm_wrap_unwrap {

namespace {

constexpr std::string_view kTarget = "zeph1_marshaling::aes_gcm_wrap_unwrap";
constexpr uint32_t kAllOnes = 0xFFFFFFFF;

// The extended parameter record both builders fill: AAD, the 16-byte IV field, the tag buffer,
// the IV and tag lengths; the rest zero except the last field, all ones.
key_wrap_params gcm_params(const std::optional<std::vector<uint8_t>>& aad, uint8_t* iv, uint8_t* tag,
                           uint8_t tag_len) {
  key_wrap_params p{};
  // An empty AAD is treated like a missing one: null pointer and length 0. The record only borrows
  // the aad, iv and tag pointers, so their owners must outlive the library call that uses it.
  const bool with_aad = aad && !aad->empty();
  p.aad = with_aad ? aad->data() : nullptr;
  p.aad_len = with_aad ? static_cast<uint32_t>(aad->size()) : 0;
  p.iv = iv;
  p.tag = tag;
  // States the width of the whole 16-byte field, not the shorter kGcmIvSize that the reply decoder
  // returns.
  p.iv_len = static_cast<uint8_t>(kGcmIvFieldSize);
  p.tag_len = tag_len;
  p.reserved = kAllOnes;
  return p;
}

// AAD longer than a u32 can say: the TypeConversion text.
template <typename E>
std::optional<E> aad_too_long(const std::optional<std::vector<uint8_t>>& aad) {
  // Has to run before gcm_params, which casts the AAD size to 32 bits without checking. A missing
  // AAD passes.
  if (aad && aad->size() > kU32Max) {
    return E(E::Kind::TypeConversion, {fmt::format("Failed to convert AAD length {} into u32", aad->size())});
  }
  return std::nullopt;
}

}  // namespace

// The IV and tag buffers are locals that params points into, so they have to stay in scope until
// the library call is done.
std::expected<HsmRequest, AesGcmWrapRequestError> create_aes_gcm_wrap_key_request(
    uint32_t session_handle, uint64_t wrapping_key_handle, uint64_t key_handle, uint32_t max_wrapped_length,
    std::span<const uint8_t, kGcmIvFieldSize> iv, std::optional<std::vector<uint8_t>> aad) {
  using E = AesGcmWrapRequestError;
  if (auto e = aad_too_long<E>(aad)) return std::unexpected(std::move(*e));
  ORV_TRACE(kTarget, "AAD length {}", aad ? aad->size() : 0);
  // The record takes a writable pointer, so the caller's const IV is copied first.
  std::array<uint8_t, kGcmIvFieldSize> iv_field;
  std::copy(iv.begin(), iv.end(), iv_field.begin());
  // Starts as zeros and is not read after the call. The tag is taken from the reply by
  // process_aes_gcm_wrap_response_blob.
  std::array<uint8_t, kGcmTagSize> tag{};
  key_wrap_params params = gcm_params(aad, iv_field.data(), tag.data(), static_cast<uint8_t>(kGcmTagSize));
  std::vector<uint8_t> output(max_wrapped_length, 0);
  uint32_t output_len = max_wrapped_length;
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2WrapWithTemplateExtended(session_handle, 1, 1, kMechAesGcm, wrapping_key_handle, key_handle,
                                        output.data(), &output_len, &params, 0, out);
  });
  if (!req) {
    return std::unexpected(convert_ffi_error(
        std::move(req.error()), FfiConversion<E>{.target = {}, .wrap = E::Kind::Internal, .unhandled = E::Kind::FfiUnhandledRc}));
  }
  return std::move(*req);
}

// Returns the IV first, then the wrapped key followed by its tag. The payload is laid out as a
// head with the key length at 16, the IV field at 20, the tag at 36 and the wrapped key at
// kGcmWrapResponseHeadSize.
std::expected<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>, FirmwareError>
process_aes_gcm_wrap_response_blob(HsmResponse response, size_t tag_length) {
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) return std::unexpected(status.error());
  if (tag_length > kGcmTagSize) {
    // The tag has 16 bytes; more cannot be returned without reading into the wrapped key.
    ORV_ERROR(kTarget, "Tag length {} is above the {} bytes of the tag.", tag_length, kGcmTagSize);
    return std::unexpected(FirmwareError(FirmwareError::Kind::HsmResponseProcessing));
  }
  auto reply = wrap_reply_payload(kTarget, std::move(response), kGcmWrapResponseHeadSize);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const ByteBuf& payload = *reply;
  // Held in 64 bits so that adding the tag size below cannot overflow, even for a length of
  // 0xFFFFFFFF.
  const uint64_t len = orv::get_be32(payload.data() + 16);
  const auto p = payload.span();
  // The IV field spans offsets 20 to 36, but only its first kGcmIvSize bytes are returned.
  std::vector<uint8_t> iv(p.begin() + 20, p.begin() + 20 + kGcmIvSize);
  // What follows the IV field must hold the full tag and the key. With a 16-byte tag and len = 32,
  // that means 48 bytes here, or a payload of at least 84.
  const size_t after_iv = payload.size() - 36;
  if (after_iv < len + kGcmTagSize) {
    ORV_ERROR(kTarget, "Expect variable-sized section of response from wrap key to be {} bytes; it's actually {} bytes",
              len + kGcmTagSize, after_iv);
    return std::unexpected(FirmwareError(FirmwareError::Kind::HsmResponseProcessing));
  }
  // Stays within the checked range because the key starts right behind the tag, at 36 +
  // kGcmTagSize; the head size constant has to keep that value.
  std::vector<uint8_t> out(p.begin() + kGcmWrapResponseHeadSize, p.begin() + kGcmWrapResponseHeadSize + len);
  // The tag goes last although it comes before the key in the reply. A tag_length below 16 keeps
  // only its leading bytes, so len = 32 with tag_length = 12 returns 44 bytes.
  out.insert(out.end(), p.begin() + 36, p.begin() + 36 + tag_length);
  ORV_TRACE(kTarget, "Successfully processed wrap key response.");
  return std::pair{std::move(iv), std::move(out)};
}

// Expects wrapped_data as the key followed by its tag, the order in which
// process_aes_gcm_wrap_response_blob returns them. tag_length has to be the value used there,
// since it alone decides where the data is split.
std::expected<HsmRequest, AesGcmUnwrapRequestError> create_aes_gcm_unwrap_key_request(
    uint32_t session_handle, SecureBytes wrapped_data, uint64_t unwrapping_key_handle,
    std::span<const uint8_t, kGcmIvFieldSize> iv, std::optional<std::vector<uint8_t>> aad, size_t tag_length,
    core::AttributeTemplate attributes, SubTemplates sub_templates) {
  using E = AesGcmUnwrapRequestError;
  using K = E::Kind;
  auto tmpl = from_attributes_to_template(std::move(attributes), std::move(sub_templates));
  if (!tmpl) {
    return std::unexpected(
        template_error<E>(tmpl.error(), K::InvalidAttribute, K::UnsupportedAttribute, K::InvalidSubTemplate, K::Internal));
  }
  if (tmpl->buffer.size() > kU32Max) {
    return std::unexpected(E(K::TypeConversion, {fmt::format("Failed to convert template length {} to u32", tmpl->buffer.size())}));
  }
  if (tmpl->count > kU32Max) {
    return std::unexpected(E(K::TypeConversion, {fmt::format("Failed to convert attribute_count {} to u32", tmpl->count)}));
  }
  if (auto e = aad_too_long<E>(aad)) return std::unexpected(std::move(*e));
  // Guards the subtraction below, which would wrap around if the data were shorter than the tag.
  // Data of exactly tag_length passes and gives a key length of 0.
  if (wrapped_data.size() < tag_length) {
    return std::unexpected(
        E(K::InvalidWrappedKeyLength, {fmt::format("Expect wrapped key data to be at least {} bytes", tag_length)}));
  }
  const size_t key_len = wrapped_data.size() - tag_length;
  if (key_len > kU32Max) {
    return std::unexpected(E(K::TypeConversion, {fmt::format("Failed to convert wrapped key length {} to u32", key_len)}));
  }
  // Must come before the copy below, which would otherwise run past the 16-byte tag array. It also
  // ensures that tag_length fits the one-byte field in the parameter record.
  if (tag_length > kGcmTagSize) {
    return std::unexpected(E(K::InvalidTagLength, {fmt::format("Expect tag length to be at maximum of {} bytes, but got {} bytes",
                                                               kGcmTagSize, tag_length)}));
  }
  std::array<uint8_t, kGcmTagSize> tag{};
  // With 40 bytes of data and tag_length = 12, key_len is 28, bytes 28 to 39 become the tag and
  // the last four bytes of the array stay zero. The record carries 12 as the length, so the
  // padding is not counted as tag.
  std::copy(wrapped_data.begin() + key_len, wrapped_data.end(), tag.begin());
  std::array<uint8_t, kGcmIvFieldSize> iv_field;
  std::copy(iv.begin(), iv.end(), iv_field.begin());
  key_wrap_params params = gcm_params(aad, iv_field.data(), tag.data(), static_cast<uint8_t>(tag_length));
  // Receives whatever the library writes and is then dropped; the new key's handle has to be read
  // from the HSM's reply.
  uint64_t new_handle = 0;
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2UnwrapWithTemplateExtended(session_handle, 1, kMechAesGcm, wrapped_data.data(),
                                          static_cast<uint32_t>(key_len), tmpl->buffer.data(),
                                          static_cast<uint32_t>(tmpl->buffer.size()), static_cast<uint32_t>(tmpl->count),
                                          unwrapping_key_handle, &new_handle, nullptr, nullptr, 0, 0, 0, &params, 0, out);
  });
  if (!req) {
    return std::unexpected(convert_ffi_error(
        std::move(req.error()), FfiConversion<E>{.target = {}, .wrap = K::Internal, .unhandled = K::FfiUnhandledRc}));
  }
  return std::move(*req);
}

}  // namespace aes_gcm_wrap_unwrap

}  // namespace orvelant::zeph1
