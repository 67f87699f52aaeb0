/*
 * Turns a key unwrap into an HSM request and, in a separate call, turns the HSM's reply into the
 * 64-bit handle of the new key. Requests funnel into create_request_inner, which checks sizes
 * against 32 bits, encodes the attributes as a template and has the library fill the packet.
 * Replies funnel into process_new_handle_response, which checks two status codes before it reads
 * the handle. The two halves share no state, so the caller has to match a reply to its request.
 */
#include "orvelant/zeph1/unwrap.h"

#include <limits>

#include "orv/bytes.h"
#include "orvelant/util/log.h"
#include "vorlin/vorlin_wrap.h"

namespace orvelant::zeph1 {

// Checks the reply from the outside in: the status in the response header, the payload size, then
// the big-endian code at the start of the payload. The handle is read only when all three pass.
// The format strings in log are resolved at run time; record_failure is given two arguments and
// code_failure one.
std::expected<uint64_t, FirmwareError> process_new_handle_response(HsmResponse response,
                                                                   const NewHandleReplyLog& log) {
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(std::move(status.error()));
  }
  // This moves the response away, so its header status has to be read before this line.
  const ByteBuf payload = std::move(response).into_payload();
  // The size must be checked before the raw reads below, which get a bare pointer and so cannot
  // check bounds themselves: four bytes at offset 0 and eight at ResponseHeader::kSize.
  if (auto ok = util::check_element(payload.span(), kNewKeyReplySize); !ok) {
    ORV_ERROR(log.target, fmt::runtime(log.record_failure), fmt::format("<{} bytes>", payload.size()),
              ok.error().display());
    return std::unexpected(FirmwareError(FirmwareError::Kind::HsmResponseProcessing));
  }
  if (!log.processed.empty()) ORV_TRACE(log.target, fmt::runtime(log.processed));
  const uint32_t code = orv::get_be32(payload.data());
  if (auto status = from_u32_to_firmware_error(code); !status) {
    ORV_ERROR(log.target, fmt::runtime(log.code_failure), code);
    return std::unexpected(std::move(status.error()));
  }
  if (!log.success.empty()) ORV_TRACE(log.target, fmt::runtime(log.success));
  return orv::get_be64(payload.data() + ResponseHeader::kSize);
}

namespace unwrap {

namespace {

using K = CreateUnwrapKeyRequestError::Kind;

// Leaves processed and success at their defaults; when those are empty, no trace line is written
// for the two steps.
std::expected<uint64_t, FirmwareError> process(HsmResponse response, std::string_view target) {
  return process_new_handle_response(
      std::move(response), {.target = target,
                            .record_failure = "Failed to process unwrap key response. Response: {}. Error: {}",
                            .code_failure = "HSM failed to unwrap key: {}."});
}

}  // namespace

std::expected<HsmRequest, CreateUnwrapKeyRequestError> create_request_inner(
    uint32_t session_handle, SecureBytes wrapped_key, uint64_t unwrapping_key_handle,
    HashType hash_type, uint32_t mechanism, std::optional<std::span<const uint8_t>> iv,
    core::AttributeTemplate attributes, SubTemplates sub_templates) {
  constexpr std::string_view kTarget = "zeph1_marshaling::key_mgmt::unwrap_key";
  constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
  // The library call takes 32-bit lengths, so a larger size is refused here instead of being cut
  // by the casts below: 0x100000010 would otherwise go out as 16.
  if (wrapped_key.size() > kU32Max) {
    return std::unexpected(
        CreateUnwrapKeyRequestError(K::WrappedKeyLengthConversion, {uint64_t{wrapped_key.size()}}));
  }
  ORV_TRACE(kTarget, "Wrapped key length is {}", wrapped_key.size());
  auto tmpl = from_attributes_to_template(std::move(attributes), std::move(sub_templates));
  if (!tmpl) {
    // The inner error is cloned because e is a const reference into tmpl. The two encoding
    // failures keep their kind, while an AttributeRequest failure is reported as Internal.
    const auto& e = tmpl.error();
    switch (e.kind()) {
      case TemplateCreationError::Kind::AttributesToBuffer:
        return std::unexpected(CreateUnwrapKeyRequestError(K::AttributesToBuffer, core::Error(e.inner()->clone())));
      case TemplateCreationError::Kind::SubTemplateToBuffer:
        return std::unexpected(CreateUnwrapKeyRequestError(K::SubTemplateToBuffer, core::Error(e.inner()->clone())));
      case TemplateCreationError::Kind::AttributeRequest:
        return std::unexpected(CreateUnwrapKeyRequestError(K::Internal, core::Error(e.inner()->clone())));
    }
  }
  if (tmpl->buffer.size() > kU32Max) {
    return std::unexpected(
        CreateUnwrapKeyRequestError(K::TemplateLengthConversion, {uint64_t{tmpl->buffer.size()}}));
  }
  ORV_TRACE(kTarget, "Template length is {}", tmpl->buffer.size());
  if (tmpl->count > kU32Max) {
    return std::unexpected(CreateUnwrapKeyRequestError(K::AttributeCountConversion, {uint64_t{tmpl->count}}));
  }
  ORV_TRACE(kTarget, "Attribute count is {}", tmpl->count);
  // A missing IV goes to the library as a null pointer with length 0.
  const uint8_t* iv_ptr = iv ? iv->data() : nullptr;
  const uint32_t iv_len = iv ? static_cast<uint32_t>(iv->size()) : 0;
  // Only gives the library somewhere to write and is not read after the call. The handle the
  // caller gets comes from the reply.
  uint64_t new_handle = 0;
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2UnWrapWithTemplate2(session_handle, wrapped_key.data(),
                                   static_cast<uint32_t>(wrapped_key.size()), unwrapping_key_handle,
                                   iv_ptr, iv_len, mechanism, static_cast<uint8_t>(hash_type),
                                   tmpl->buffer.data(), static_cast<uint32_t>(tmpl->buffer.size()),
                                   static_cast<uint32_t>(tmpl->count), &new_handle, nullptr, nullptr,
                                   nullptr, out, 0);
  });
  if (!req) return std::unexpected(CreateUnwrapKeyRequestError(K::Internal, std::move(req.error())));
  return std::move(*req);
}

// For mechanisms that need a hash but no IV: it passes std::nullopt on, so a mechanism that needs
// an IV has to go through create_request_inner directly.
std::expected<HsmRequest, CreateUnwrapKeyRequestError>
create_request_with_hash_algorithm_and_mechanism_type(
    uint32_t session_handle, SecureBytes wrapped_key, uint64_t unwrapping_key_handle,
    core::HashAlgorithm hash, uint32_t mechanism, core::AttributeTemplate attributes,
    SubTemplates sub_templates) {
  const HashType hash_type = to_hash_type(hash);
  ORV_TRACE("zeph1_marshaling::key_mgmt::unwrap_key", "Hash type is {}", to_string(hash_type));
  return create_request_inner(session_handle, std::move(wrapped_key), unwrapping_key_handle,
                              hash_type, mechanism, std::nullopt, std::move(attributes),
                              std::move(sub_templates));
}

// Differs from process_unwrap_key_response only in the log target; both return the same handle or
// error.
std::expected<uint64_t, FirmwareError> process_unwrap_key_response_common(HsmResponse response) {
  return process(std::move(response), "zeph1_marshaling::key_mgmt::unwrap");
}

std::expected<uint64_t, FirmwareError> process_unwrap_key_response(HsmResponse response) {
  return process(std::move(response), "zeph1_marshaling::key_mgmt::unwrap_key");
}

}  // namespace unwrap
}  // namespace orvelant::zeph1
