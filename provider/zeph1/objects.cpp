/*
 * Builds request packets for HSM object commands (attribute access, searches, deletion,
 * masked-object transfer, public key export) and decodes their replies. A create function runs a
 * Vqx2 library call inside from_vqx2_fn, which turns the packet the library fills into an
 * HsmRequest; sending it is left to the caller. The matching reply function tests the status in
 * the frame header first, and those that need the body then take the payload out of the response,
 * check its size and read big-endian fields. Nothing is kept between the two halves, so a limit
 * such as the handle count of a search must be passed along by the caller.
 */
#include "orvelant/zeph1/objects.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <limits>

#include "orv/bytes.h"
#include "orvelant/util/log.h"
#include "vorlin/vorlin_backup.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_wrap.h"

namespace orvelant::zeph1 {

namespace {

// Upper bound tested before a size_t is narrowed to the uint32_t lengths the library calls take.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr std::string_view kFfiLogLine = "HsmRequestFfiError: {}";

// The logging conversion every command of this file uses: the bridge error is logged, an unknown
// result code becomes `unhandled`, anything else `wrap`.
template <typename E>
E logged_ffi_error(HsmRequestFfiError e, std::string_view target, typename E::Kind wrap,
                   typename E::Kind unhandled) {
  // The error is consumed here: callers pass std::move(req.error()) and must not read it
  // afterwards.
  return convert_ffi_error(std::move(e), FfiConversion<E>::logging(target, kFfiLogLine, wrap, unhandled));
}

}  // namespace

// --- Get attribute ---------------------------------------------------------------------------

namespace get_attribute {

namespace {

constexpr std::string_view kTarget = "zeph1_marshaling::get_attribute";
// The largest value a reply can carry after its 20-byte head.
constexpr uint32_t kMaxValueBuffer = 0xFFFF - kGetAttributeResponseSize;

using core::AttributeType;
// The attribute types a returned template may hold; their numbers are the attribute table's.
constexpr AttributeType kTemplateTypes[] = {
    AttributeType::ObjectClass,   AttributeType::Token,           AttributeType::Private,
    AttributeType::Label,         AttributeType::Trusted,         AttributeType::KeyType,
    AttributeType::Id,            AttributeType::Sensitive,       AttributeType::Encrypt,
    AttributeType::Decrypt,       AttributeType::Wrap,            AttributeType::Unwrap,
    AttributeType::Sign,          AttributeType::SignRecover,     AttributeType::Verify,
    AttributeType::VerifyRecover, AttributeType::Derive,          AttributeType::Modulus,
    AttributeType::ModulusBits,   AttributeType::PublicExponent,  AttributeType::PrivateExponent,
    AttributeType::Prime1,        AttributeType::Prime2,          AttributeType::Exponent1,
    AttributeType::Exponent2,     AttributeType::Coefficient,     AttributeType::Size,
    AttributeType::Local,         AttributeType::NeverExtractable, AttributeType::AlwaysSensitive,
    AttributeType::Modifiable,    AttributeType::Destroyable,     AttributeType::KeyCheckValue,
    AttributeType::EcParams,      AttributeType::WrapWithTrusted,
};

// Common tail of the two create functions below: packs a read of one attribute number with a reply
// buffer of `size` bytes. The buffer is allocated with whatever size comes in, so callers have to
// bound it first.
std::expected<HsmRequest, CreateGetAttributeRequestError> get_attribute_request(uint32_t session_handle,
                                                                                uint64_t object_handle,
                                                                                uint32_t number, uint32_t size) {
  using E = CreateGetAttributeRequestError;
  // The value buffer only sizes the reply; the library does not fill it when it packs.
  std::vector<uint8_t> value(size, 0);
  // The library takes the buffer size through a pointer, hence a variable of its own; it is not
  // read again after the call.
  uint32_t value_len = size;
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2GetAttributeCommon(session_handle, object_handle, number, 0, value.data(), &value_len, nullptr,
                                  nullptr, out, 0);
  });
  if (!req) return std::unexpected(logged_ffi_error<E>(std::move(req.error()), kTarget, E::Kind::Internal,
                                                       E::Kind::FfiUnhandledRc));
  // *req is an lvalue, so without the move this would ask for a copy of the whole request.
  return std::move(*req);
}

// Returning std::unexpected instead of the bare error lets build_template_from hand the result
// straight back.
std::unexpected<BuildTemplateError> malformed(std::string text) {
  return std::unexpected(BuildTemplateError(BuildTemplateError::Kind::DataMalformed, {std::move(text)}));
}

}  // namespace

std::expected<HsmRequest, CreateGetAttributeRequestError> create_get_attribute_request(
    uint32_t session_handle, uint64_t object_handle, const core::Attribute& attribute) {
  using E = CreateGetAttributeRequestError;
  const AttributeWireInfo& info = attribute_wire_info(attribute.type());
  // An attribute can be asked for here only if the table gives it both a write_number and a
  // nonzero size. That size becomes the reply buffer, so values without one are refused before any
  // library call.
  if (!info.write_number || info.value_size == 0) {
    return std::unexpected(E(E::Kind::UnsupportedAttribute, {attribute_debug_arg(attribute)}));
  }
  return get_attribute_request(session_handle, object_handle, *info.write_number, info.value_size);
}

std::expected<HsmRequest, CreateGetAttributeRequestError> create_get_attribute_request_for_template(
    uint32_t session_handle, uint64_t object_handle, core::SubTemplateAttribute sub_template, uint32_t buffer_size) {
  using E = CreateGetAttributeRequestError;
  // No reply can carry more; refusing here keeps a wild size from becoming a huge allocation.
  if (buffer_size > kMaxValueBuffer) return std::unexpected(E(E::Kind::DataBufferTooLarge));
  // A two-way choice: a sub-template other than WrapTemplate is requested as the unwrap template.
  const uint32_t number = sub_template == core::SubTemplateAttribute::WrapTemplate ? kWrapTemplateNumber
                                                                                   : kUnwrapTemplateNumber;
  return get_attribute_request(session_handle, object_handle, number, buffer_size);
}

// Expects a 16-byte ResponseHeader, a big-endian value length, then the value itself. Failures are
// reported in a fixed order: frame status, truncated head, the command's own code, and last a
// length that does not fit the payload.
std::expected<SecureBytes, GetAttributeResponseError> process_get_attribute_response(HsmResponse response) {
  using R = GetAttributeResponseError;
  using RK = R::Kind;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    // The one status with its own kind, so a caller can tell a reply buffer that was too small
    // from other firmware failures and ask again with a larger one.
    if (status.error().kind() == FirmwareError::Kind::InvalidLength) return std::unexpected(R(RK::DataBufferTooSmall));
    return std::unexpected(R(RK::FirmwareError, std::move(status.error())));
  }
  // into_payload consumes the response, so the status has to be read before this line.
  const ByteBuf payload = std::move(response).into_payload();
  ORV_TRACE(kTarget, "Successfully verified attribute response packet. Payload length: {}", payload.size());
  if (payload.size() < kGetAttributeResponseSize) {
    return std::unexpected(R(RK::HeaderMalformed, {fmt::format("Response is {} bytes, but expected at least {} bytes.",
                                                               payload.size(), kGetAttributeResponseSize)}));
  }
  // The reader is limited to the head, so neither read can run into the value.
  // ResponseHeader::read takes its 16 bytes and leaves the reader on the length word.
  orv::WireReader r(payload.span().first(kGetAttributeResponseSize));
  auto header = ResponseHeader::read(r);
  uint32_t attr_len = 0;
  if (!header || !r.u32be(attr_len)) {
    return std::unexpected(R(RK::HeaderMalformed, {"Failed to create header from slice due to undersized slice"}));
  }
  ORV_TRACE(kTarget, "Got header from response GetAttributeResponse {{ header: {}, ulAttrLen: {} }}",
            header->ulResponseCode, attr_len);
  // The frame status can be good while the command itself failed. Testing this code before
  // attr_len keeps a failed command from being reported as a length mismatch.
  if (header->ulResponseCode != 0) return std::unexpected(R(RK::HsmOperationFailed, {header->ulResponseCode}));
  ORV_TRACE(kTarget, "Attribute length = {}", attr_len);
  const size_t available = payload.size() - kGetAttributeResponseSize;
  // With a 24-byte payload, 4 bytes follow the head: attr_len 4 passes, while 5 gives
  // ResponseLengthMismatch with 5 and 4. A shorter attr_len is accepted too.
  if (attr_len > available) {
    return std::unexpected(R(RK::ResponseLengthMismatch, {uint64_t{attr_len}, uint64_t{available}}));
  }
  // Copies just the attr_len value bytes; the head and any bytes after the value are left out.
  return util::secure_copy(payload.span().subspan(kGetAttributeResponseSize, attr_len));
}

// Maps a number from a reply back to a type by scanning kTemplateTypes, so a type missing from
// that list is unknown here even if the attribute table has it. The match is on read_number, a
// separate table field from the write_number used for requests.
std::optional<core::AttributeType> template_attribute_type(uint32_t number) {
  for (AttributeType t : kTemplateTypes) {
    if (attribute_wire_info(t).read_number == number) return t;
  }
  return std::nullopt;
}

// Parses a template value: a record header with the entry count in bytes 4 to 7, then that many
// entries of number, length and value bytes. `rest` is the unread tail, and its size is checked
// before each cut because subspan and first have undefined behaviour past the end. One bad entry
// fails the whole template; no partial list is returned.
std::expected<std::vector<TemplateEntry>, BuildTemplateError> build_template_from(SecureBytes value) {
  std::span<const uint8_t> rest(value);
  if (rest.size() < kObjectRecordHeader) {
    return malformed(fmt::format("Expected {} bytes for Zeph1AttributeList, but got {} from the HSM",
                                 kObjectRecordHeader, rest.size()));
  }
  const uint32_t count = orv::get_be32(rest.data() + 4);
  ORV_TRACE(kTarget, "num_attributes = {}", count);
  rest = rest.subspan(kObjectRecordHeader);
  std::vector<TemplateEntry> out;
  // The count comes from the reply, so no memory is reserved from it. A count of 1000 with bytes
  // for two entries stops at the third header with DataMalformed.
  for (uint32_t i = 0; i < count; ++i) {
    if (rest.size() < kAttributeEntryHeader) {
      return malformed(fmt::format("Wanted to consume {} bytes to get attribute header, but was only {} bytes left.",
                                   kAttributeEntryHeader, rest.size()));
    }
    const uint32_t number = orv::get_be32(rest.data());
    const uint32_t len = orv::get_be32(rest.data() + 4);
    ORV_TRACE(kTarget, "Attribute header = Zeph1Attribute {{ type: {}, len: {} }}", number, len);
    rest = rest.subspan(kAttributeEntryHeader);
    // The entry header is already cut off, so `rest` starts at the value. A length equal to what
    // is left is fine, and a length of 0 yields an empty value.
    if (rest.size() < len) {
      return malformed(fmt::format("Wanted to consume {} bytes to get attribute value, but were only {} bytes left.",
                                   len, rest.size()));
    }
    const auto entry_value = rest.first(len);
    rest = rest.subspan(len);
    const auto type = template_attribute_type(number);
    // An unknown number is not skipped, although its length is known: it ends the parse, and the
    // error carries the number.
    if (!type) {
      return std::unexpected(BuildTemplateError(BuildTemplateError::Kind::UnexpectedHsmAttribute, {number}));
    }
    // entry_value is a view into `value`, which this function owns, so it is valid only until the
    // return.
    out.push_back(build_attribute_with_value(*type, entry_value));
  }
  // Count and bytes have to agree both ways: too few bytes fail in the loop, leftover bytes fail
  // here. With a count of 0, the value must end right after the record header.
  if (!rest.empty()) return malformed(fmt::format("After processing results, {} bytes were not consumed.", rest.size()));
  return out;
}

}  // namespace get_attribute

// --- Set attribute ---------------------------------------------------------------------------

namespace set_attribute {

namespace {
constexpr std::string_view kTarget = "zeph1_marshaling::attribute::set_attribute";
}

// Only Token gets through: a type without a number fails the first check, and numbered types other
// than Token fail the second. Both report UnsupportedAttribute with the attribute as argument.
std::expected<HsmRequest, CreateSetAttributeRequestError> SetAttribute::create_request(uint32_t session_handle,
                                                                                       uint64_t object_handle,
                                                                                       core::Attribute attribute) {
  using E = CreateSetAttributeRequestError;
  const auto number = attribute_number(attribute.type());
  if (!number) return std::unexpected(E(E::Kind::UnsupportedAttribute, {attribute_debug_arg(attribute)}));
  ORV_DEBUG(kTarget, "ZEPH1 attribute type is {}", *number);
  // A null `token` stands for every type but Token, so the one test below covers them; to support
  // another attribute, this line and the value encoding must change together.
  const bool* token = attribute.type() == core::AttributeType::Token ? attribute.get<bool>() : nullptr;
  if (!token) return std::unexpected(E(E::Kind::UnsupportedAttribute, {attribute_debug_arg(attribute)}));
  // The digit and a zero byte (not the line-feed form of templates).
  const std::array<uint8_t, 2> value = {static_cast<uint8_t>(*token ? '1' : '0'), 0};
  ORV_DEBUG(kTarget, "Length of attribute value is {}", value.size());
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2SetAttribute(session_handle, object_handle, *number, value.data(), static_cast<uint32_t>(value.size()),
                            out);
  });
  // Wraps the bridge error directly rather than through logged_ffi_error, so an unknown result
  // code gets no separate kind here.
  if (!req) return std::unexpected(E(E::Kind::Internal, std::move(req.error())));
  ORV_TRACE(kTarget, "Created request for SetAttribute");
  return std::move(*req);
}

// Two levels must both succeed: the status in the frame header, then the response code at the
// start of the payload.
std::expected<void, FirmwareError> SetAttribute::process_response(HsmResponse response) {
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) return status;
  const ByteBuf payload = std::move(response).into_payload();
  // Must come before get_be32 below, which is given a bare pointer and cannot know how many bytes
  // follow it.
  if (auto ok = util::check_element(payload.span(), ResponseHeader::kSize); !ok) {
    ORV_ERROR(kTarget, "Failed to process response of SetAttribute. Response: <{} bytes>. Error: {}", payload.size(),
              ok.error().display());
    return std::unexpected(FirmwareError(FirmwareError::Kind::HsmResponseProcessing));
  }
  const uint32_t code = orv::get_be32(payload.data());
  if (code != 0) {
    ORV_ERROR(kTarget, "Received failure for SetAttribute with response code {}", code);
    // The raw code travels as the error's argument; unlike the frame status, it is not mapped to a
    // firmware error kind.
    return std::unexpected(FirmwareError(FirmwareError::Kind::InternalError, {code}));
  }
  ORV_TRACE(kTarget, "Processed response of SetAttribute");
  return {};
}

}  // namespace set_attribute

// --- Find objects ----------------------------------------------------------------------------

namespace find_objects {

namespace {
constexpr std::string_view kTarget = "zeph1_marshaling::find_objects";
// The library refuses a reply above 16 bits (24 + 8 per handle) before it looks at the buffer; no
// larger buffer is ever needed.
constexpr size_t kMaxHandleBuffer = (0xFFFF - kFindResponseHeadSize) / 8 + 1;
}  // namespace

// Packs a search for objects matching a template, starting at search_index. The second half of the
// pair is the handle limit that was applied, either max_handles or the default; pass it to
// process_find_objects_response so that the reply is cut at the same number.
std::expected<std::pair<HsmRequest, size_t>, CreateFindObjectsRequestError> create_find_objects_from_index_request(
    uint32_t session_handle, uint32_t search_index, core::AttributeTemplate attributes, SubTemplates sub_templates,
    std::optional<size_t> max_handles) {
  using E = CreateFindObjectsRequestError;
  using K = E::Kind;
  auto tmpl = from_attributes_to_template(std::move(attributes), std::move(sub_templates));
  if (!tmpl) {
    return std::unexpected(
        template_error<E>(tmpl.error(), K::InvalidAttribute, K::UnsupportedAttribute, K::InvalidSubTemplate,
                          K::InternalError));
  }
  // The library takes the template length as 32 bits, so a longer buffer has to be refused before
  // the cast inside the lambda.
  if (tmpl->buffer.size() > kU32Max) return std::unexpected(E(K::TypeConversionTou32, {uint64_t{tmpl->buffer.size()}}));
  const size_t wanted = max_handles.value_or(kDefaultMaxHandles);
  if (wanted > kU32Max) return std::unexpected(E(K::TypeConversionTou32, {uint64_t{wanted}}));
  // The buffer is capped, but `count` below still carries the full number. For wanted = 10000 the
  // vector holds (65535 - 24) / 8 + 1 = 8189 entries while 10000 is passed on. 8189 is the first
  // count whose reply, 24 + 8 * 8189 = 65536 bytes, no longer fits 16 bits, so smaller requests
  // get a full-size buffer.
  std::vector<uint64_t> handles(std::min(wanted, kMaxHandleBuffer));
  uint32_t count = static_cast<uint32_t>(wanted);
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2FindKeyFromIndexAsCountPkcs(session_handle, 0, search_index, static_cast<uint32_t>(tmpl->buffer.size()),
                                           tmpl->buffer.data(), handles.data(), &count, nullptr, out, nullptr);
  });
  if (!req) return std::unexpected(logged_ffi_error<E>(std::move(req.error()), kTarget, K::InternalError, K::FfiUnhandledRc));
  // Returns `wanted` rather than `count`, because the library holds a pointer to `count` and may
  // have changed it.
  return std::pair{std::move(*req), wanted};
}

// Looks up a single object: the handle is the only criterion with a real value. Class, type and
// token get all-ones values, and the other criteria are passed as null with length 0.
std::expected<HsmRequest, CreateFindObjectsRequestError> create_find_key_by_handle_request(uint32_t session_handle,
                                                                                          uint64_t object_handle) {
  using E = CreateFindObjectsRequestError;
  constexpr uint32_t kAnyClass = 0xFFFFFFFF, kAnyType = 0xFFFFFFFF;
  constexpr uint8_t kAnyToken = 255;
  uint64_t handle = 0;
  // Room for one handle, matching the single variable whose address is passed as the output
  // buffer.
  uint32_t count = 1;
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2FindKeyFromIndex3(session_handle, 0, object_handle, kAnyClass, kAnyType, kAnyToken, nullptr, 0,
                                 nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, &handle, &count, out, nullptr);
  });
  if (!req) {
    return std::unexpected(
        logged_ffi_error<E>(std::move(req.error()), kTarget, E::Kind::InternalError, E::Kind::FfiUnhandledRc));
  }
  return std::move(*req);
}

// Reads a 24-byte head with the number of matches at offset 16, then 8-byte big-endian handles.
// Returns at most max_handles of them; no match gives an empty vector, not an error.
std::expected<std::vector<uint64_t>, FirmwareError> process_find_objects_response(HsmResponse response,
                                                                                  size_t max_handles) {
  // InvalidLength does not end the parse: such a reply is still read for the handles it carries,
  // under the same size checks as a good one. Other failures return at once.
  if (auto status = from_u32_to_firmware_error(response.header().status);
      !status && status.error().kind() != FirmwareError::Kind::InvalidLength) {
    return std::unexpected(std::move(status.error()));
  }
  const ByteBuf payload = std::move(response).into_payload();
  if (payload.size() < kFindResponseHeadSize) {
    ORV_ERROR(kTarget, "Expect response of find objects to be at least {} bytes", kFindResponseHeadSize);
    return std::unexpected(FirmwareError(FirmwareError::Kind::HsmResponseProcessing));
  }
  const uint32_t found = orv::get_be32(payload.data() + 16);
  ORV_TRACE(kTarget, "Found HSM {} handles", found);
  // The HSM may report more matches than were asked for. With max_handles 3 and 5 found, n is 3,
  // and the payload needs only 24 bytes of handles after the head.
  const size_t n = std::min<size_t>(max_handles, found);
  ORV_TRACE(kTarget, "Found Payload {} handles", n);
  const size_t available = payload.size() - kFindResponseHeadSize;
  // Dividing the bytes instead of multiplying n cannot overflow, and it ignores an incomplete
  // handle at the end: 23 bytes count as 2 handles, so n = 3 fails.
  if (available / 8 < n) {
    ORV_ERROR(kTarget, "Expected {} bytes of data. Found {}", n * 8, available);
    return std::unexpected(FirmwareError(FirmwareError::Kind::HsmResponseProcessing));
  }
  // Allocated only after the check above, so the size is bounded by the bytes received and not by
  // the reported count.
  std::vector<uint64_t> handles(n);
  for (size_t i = 0; i < n; ++i) handles[i] = orv::get_be64(payload.data() + kFindResponseHeadSize + 8 * i);
  return handles;
}

}  // namespace find_objects

// --- Delete and tombstone --------------------------------------------------------------------

namespace delete_object {

namespace {
constexpr std::string_view kTarget = "zeph1_marshaling::key_mgmt::delete_object";
}

std::expected<HsmRequest, CreateDeleteObjectRequestError> create_delete_object_request(uint32_t session_handle,
                                                                                      uint64_t object_handle) {
  using E = CreateDeleteObjectRequestError;
  ORV_TRACE(kTarget, "Creating delete object request packet");
  // Checked before the library is called; kMaxDeletableHandle itself is still accepted. The
  // tombstone request applies the same limit.
  if (object_handle > kMaxDeletableHandle) return std::unexpected(E(E::Kind::InvalidObjectHandle, {object_handle}));
  auto req = from_vqx2_fn(
      [&](packet_info* out) { return Vqx2DeleteKeyCommon(session_handle, object_handle, 0, out, 0); });
  if (!req) {
    return std::unexpected(
        logged_ffi_error<E>(std::move(req.error()), kTarget, E::Kind::InternalError, E::Kind::FfiUnhandledRc));
  }
  return std::move(*req);
}

// The result rests on the frame status alone. The payload is not taken out, which is why a const
// reference is enough here.
std::expected<void, FirmwareError> get_delete_object_response(const HsmResponse& response) {
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) return status;
  ORV_TRACE(kTarget, "Delete object successful");
  return {};
}

}  // namespace delete_object

namespace tombstone_object {

namespace {
constexpr std::string_view kTarget = "zeph1_marshaling::tombstone_object";
}

std::expected<HsmRequest, CreateTombstoneObjectRequestError> create_tombstone_object_request(
    uint32_t session_handle, uint64_t object_handle) {
  using E = CreateTombstoneObjectRequestError;
  ORV_TRACE(kTarget, "Creating tombstone object request packet");
  // This command passes the handle on as 32 bits, so the range check has to stay ahead of the cast
  // below, and kMaxDeletableHandle must never be raised beyond what a uint32_t can hold.
  if (object_handle > kMaxDeletableHandle) return std::unexpected(E(E::Kind::InvalidObjectHandle, {object_handle}));
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2TombstoneKeyCommon(session_handle, static_cast<uint32_t>(object_handle), 0, out);
  });
  if (!req) {
    return std::unexpected(
        logged_ffi_error<E>(std::move(req.error()), kTarget, E::Kind::InternalError, E::Kind::FfiUnhandledRc));
  }
  return std::move(*req);
}

// Success or failure is the mapped frame status, returned unchanged.
std::expected<void, FirmwareError> process_tombstone_object_response(const HsmResponse& response) {
  ORV_TRACE(kTarget, "Processing delete object response");
  return from_u32_to_firmware_error(response.header().status);
}

}  // namespace tombstone_object

// --- Masked objects --------------------------------------------------------------------------

namespace object_extraction {

namespace {
constexpr std::string_view kTarget = "zeph1_marshaling::object_extraction";
constexpr uint16_t kExtractOpcode = 240;
}  // namespace

// Only the session, opcode and object handle carry information. The remaining inputs are zero or
// null, and the packet is the single output asked for.
std::expected<HsmRequest, ExtractMaskedObjectRequestError> create_extract_masked_object_request(
    uint32_t session_handle, uint64_t object_handle) {
  using E = ExtractMaskedObjectRequestError;
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2ExtractMaskedObjectCommon(session_handle, kExtractOpcode, object_handle, 0, 0, nullptr, nullptr,
                                         nullptr, out, nullptr, 0);
  });
  if (!req) {
    return std::unexpected(
        logged_ffi_error<E>(std::move(req.error()), kTarget, E::Kind::InternalError, E::Kind::FfiUnhandledRc));
  }
  return std::move(*req);
}

// Expects a head of kExtractResponseHeadSize bytes with the response code at offset 0 and the
// object length at offset 16, followed by the object. A failed command gives HsmOperationFailed; a
// size that does not fit gives InvalidObjectLen, and the log line tells which check refused it.
std::expected<std::vector<uint8_t>, ProcessExtractMaskedObjectResponseError>
process_hsm_response_to_extract_masked_object(HsmResponse response) {
  using R = ProcessExtractMaskedObjectResponseError;
  using RK = R::Kind;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(R(RK::HsmOperationFailed, std::move(status.error())));
  }
  const ByteBuf payload = std::move(response).into_payload();
  if (payload.size() < kExtractResponseHeadSize) {
    ORV_ERROR(kTarget, "HsmResponse payload length {} is less than ExtractMaskedObjectResponse size {}",
              payload.size(), kExtractResponseHeadSize);
    return std::unexpected(R(RK::InvalidObjectLen));
  }
  const uint32_t code = orv::get_be32(payload.data());
  if (code != 0) {
    ORV_ERROR(kTarget, "HSM failed to extract masked object: {}.", code);
    // Same outer kind as a bad frame status, but wrapped around a GeneralHsmError that holds the
    // code from the payload.
    return std::unexpected(R(RK::HsmOperationFailed,
                             HsmResponseProcessingError(HsmResponseProcessingError::Kind::GeneralHsmError,
                                                        {"ExtractMaskedObject Failed", code})));
  }
  const uint32_t len = orv::get_be32(payload.data() + 16);
  // The absolute limit is tested before the bytes at hand, so an oversized length is refused even
  // when the payload really is that long.
  if (len > kMaxMaskedObjectLen) {
    ORV_ERROR(kTarget, "Extracted masked object length {} is greater than the maximum allowed object length {}", len,
              kMaxMaskedObjectLen);
    return std::unexpected(R(RK::InvalidObjectLen));
  }
  ORV_TRACE(kTarget, "Extract masked object length is {}", len);
  const size_t available = payload.size() - kExtractResponseHeadSize;
  // Equality passes, and extra bytes after the object are ignored. Without this test the subspan
  // below could reach past the payload.
  if (available < len) {
    ORV_ERROR(kTarget, "Invalid masked object length. Expected minimum length from response {}, actual length {}", len,
              available);
    return std::unexpected(R(RK::InvalidObjectLen));
  }
  const auto object = payload.span().subspan(kExtractResponseHeadSize, len);
  // `object` only views the payload, which is destroyed on return, so the bytes have to be copied
  // out.
  return std::vector<uint8_t>(object.begin(), object.end());
}

}  // namespace object_extraction

namespace insert_masked_key {

namespace {
constexpr std::string_view kTarget = "zeph1_marshaling::insert_masked_key";
constexpr uint16_t kInsertOpcode = 241;
constexpr uint32_t kInsertMode = 1;
}  // namespace

std::expected<HsmRequest, InsertMaskedObjectRequestError> create_insert_masked_object_request(
    uint32_t session_handle, uint64_t object_handle, std::span<const uint8_t> masked_object) {
  using E = InsertMaskedObjectRequestError;
  // The error carries the actual size and the accepted range, 0 to 0xFFFFFFFF. An empty object is
  // therefore not refused here.
  if (masked_object.size() > kU32Max) {
    return std::unexpected(E(E::Kind::InvalidObjectDataSize, {uint64_t{masked_object.size()}, 0u, uint32_t{0xFFFFFFFF}}));
  }
  // The library takes the handle by address. Anything written back to this local is dropped, so
  // the request is the only result the caller sees.
  uint64_t handle = object_handle;
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2InsertMaskedObjectCommon(session_handle, kInsertOpcode, &handle, masked_object.data(),
                                        static_cast<uint32_t>(masked_object.size()), kInsertMode, 0, 0, out, nullptr,
                                        0);
  });
  if (!req) {
    return std::unexpected(
        logged_ffi_error<E>(std::move(req.error()), kTarget, E::Kind::InternalError, E::Kind::FfiUnhandledRc));
  }
  return std::move(*req);
}

// Reports the frame status and nothing more; the payload stays untouched in the caller's response.
std::expected<void, ProcessInsertMaskedObjectResponseError> process_hsm_response_to_insert_masked_object(
    const HsmResponse& response) {
  using R = ProcessInsertMaskedObjectResponseError;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(R(R::Kind::HsmOperationFailed, std::move(status.error())));
  }
  return {};
}

}  // namespace insert_masked_key

// --- Public key export -----------------------------------------------------------------------

namespace export_public_key {

namespace {
constexpr std::string_view kTarget = "zeph1_marshaling::export_public_key";
}

// Takes the object handle first and the session second, the reverse of the other create functions.
// Both are integers, so swapped arguments would still compile.
std::expected<HsmRequest, ExportPublicKeyRequestError> create_export_public_key_request(uint64_t object_handle,
                                                                                       uint32_t session_handle) {
  using E = ExportPublicKeyRequestError;
  ORV_TRACE(kTarget, "Creating export public key request packet");
  std::vector<uint8_t> key(kExportBufferSize, 0);
  // Has to equal the size of `key`, since it is what tells the library how long the buffer is.
  uint32_t key_len = kExportBufferSize;
  auto req = from_vqx2_fn([&](packet_info* out) {
    return Vqx2ExportPublicKey2(session_handle, object_handle, key.data(), &key_len, 0, out);
  });
  // Wrapped directly, as in SetAttribute: the error is not logged here, and an unknown result code
  // is not split off.
  if (!req) return std::unexpected(E(E::Kind::InternalError, std::move(req.error())));
  return std::move(*req);
}

// The key follows a bare 16-byte ResponseHeader, whose ulBufferSize gives the key length; there is
// no separate length word as in the get-attribute reply.
std::expected<std::vector<uint8_t>, ExportPublicKeyResponseError> process_export_public_key_response(
    HsmResponse response) {
  using R = ExportPublicKeyResponseError;
  using RK = R::Kind;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(R(RK::Firmware, std::move(status.error())));
  }
  const ByteBuf payload = std::move(response).into_payload();
  if (payload.size() < ResponseHeader::kSize) {
    return std::unexpected(R(RK::ResponseMalformed, {fmt::format("IE000: Expected at least {} bytes, but only received {}.",
                                                                 ResponseHeader::kSize, payload.size())}));
  }
  orv::WireReader r(payload.span().first(ResponseHeader::kSize));
  auto header = ResponseHeader::read(r);
  if (!header) {
    return std::unexpected(R(RK::ResponseMalformed, {fmt::format("IE000: Failed to process response of export public "
                                                                 "key. Error: {}",
                                                                 header.error().display())}));
  }
  // The code in the payload goes through the same mapping as the frame status, so both levels of
  // failure reach the caller as RK::Firmware.
  if (auto code = from_u32_to_firmware_error(header->ulResponseCode); !code) {
    return std::unexpected(R(RK::Firmware, std::move(code.error())));
  }
  ORV_TRACE(kTarget, "Successfully verified export response packet. Payload length: {}", payload.size());
  const size_t available = payload.size() - ResponseHeader::kSize;
  // For a 310-byte payload, 294 bytes follow the header: ulBufferSize 294 passes and 295 is
  // malformed. If more bytes arrive than announced, the surplus is dropped.
  if (available < header->ulBufferSize) {
    return std::unexpected(R(RK::ResponseMalformed,
                             {fmt::format("IE000: HSM reported the response was {} bytes, but the response was only {} "
                                          "bytes long.",
                                          header->ulBufferSize, available)}));
  }
  const auto key = payload.span().subspan(ResponseHeader::kSize, header->ulBufferSize);
  // Copied because the view ends with the local payload.
  return std::vector<uint8_t>(key.begin(), key.end());
}

}  // namespace export_public_key

}  // namespace orvelant::zeph1
