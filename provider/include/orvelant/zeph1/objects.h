// Commands on objects that already exist on an HSM: reading one attribute (opcode 19) or a wrap or
// unwrap template and parsing a returned template, setting Token (21), template searches (205) and
// handle probes (191), deletion (17) and tombstones (45), masked-object extraction (240) and
// insertion (241), and public-key export (31).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelant/core/objects.h"
#include "orvelant/zeph1/attribute.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/key_template.h"
#include "orvelant/zeph1/marshal.h"

namespace orvelant::zeph1 {

// --- Get attribute ---------------------------------------------------------------------------

namespace get_attribute {

// The record before a returned value: a response header and the value's length.
inline constexpr size_t kGetAttributeResponseSize = 20;

struct CreateGetAttributeRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateGetAttributeRequestError";
  enum class Kind : uint8_t {
    UnsupportedAttribute,  // attribute (debug)
    TypeCastFailed,
    DataBufferTooLarge,
    Internal,
    DataBufferTooSmall,
    FfiUnhandledRc,  // code
  };
  static constexpr Kind kLast = Kind::FfiUnhandledRc;
  static constexpr KindRow kVariants[] = {
      core::caller_row("UnsupportedAttribute", "Provider does not support Attribute: {}"),
      core::system_row("TypeCastFailed", "try_into failure, could not cast to required type"),
      core::system_row("DataBufferTooLarge", "Could not convert data_buffer length to u16"),
      {"Internal", "Internal error when creating request: {inner}", CauseRule::System, RetryRule::No,
       core::SourceRule::Inner},
      core::system_row("DataBufferTooSmall", "Data buffer provided is too small"),
      ffi_unhandled_code_row(),
  };
};
using CreateGetAttributeRequestError = ErrorFamily<CreateGetAttributeRequestErrorKinds>;

struct GetAttributeResponseErrorKinds {
  static constexpr std::string_view kTypeName = "GetAttributeResponseError";
  enum class Kind : uint8_t {
    TypeCastFailed,
    HeaderMalformed,         // text
    HsmOperationFailed,      // code
    ResponseLengthMismatch,  // expected, available
    DataBufferTooSmall,
    FirmwareError,  // inner
  };
  static constexpr Kind kLast = Kind::FirmwareError;
  static constexpr KindRow kVariants[] = {
      core::system_row("TypeCastFailed", "try_into failure, could not cast to required type"),
      core::system_row("HeaderMalformed", "Response header could not be parsed due to {}", true),
      core::system_row("HsmOperationFailed", "Response header has a non-zero response code of {}."),
      core::system_row("ResponseLengthMismatch", "Expected attribute data to be {} bytes, but was {} bytes."),
      core::system_row("DataBufferTooSmall", "Data buffer provided is too small"),
      {"FirmwareError", "{inner}", CauseRule::Inner, RetryRule::Inner},
  };
};
using GetAttributeResponseError = ErrorFamily<GetAttributeResponseErrorKinds>;

struct BuildTemplateErrorKinds {
  static constexpr std::string_view kTypeName = "BuildTemplateError";
  enum class Kind : uint8_t { DataMalformed, UnexpectedHsmAttribute, ConversionError, Overflow };
  static constexpr Kind kLast = Kind::Overflow;
  static constexpr KindRow kVariants[] = {
      core::system_row("DataMalformed", "HSM response could not be interpreted due to {}"),
      core::system_row("UnexpectedHsmAttribute", "HSM response included an unknown attribute ID {}"),
      core::system_row("ConversionError", "Type conversion failed"),
      core::system_row("Overflow", "An overflow was encountered while processing the returned data"),
  };
};
using BuildTemplateError = ErrorFamily<BuildTemplateErrorKinds>;

// One attribute's value; the value size comes from the attribute table. Attributes without a
// number or a value size (KeyReference, SignRecover, VerifyRecover, the two templates) are
// refused.
std::expected<HsmRequest, CreateGetAttributeRequestError> create_get_attribute_request(
    uint32_t session_handle, uint64_t object_handle, const core::Attribute& attribute);
// The wrap or unwrap template, with room for `buffer_size` bytes of value (at most what a reply
// can carry: 65515 bytes).
std::expected<HsmRequest, CreateGetAttributeRequestError> create_get_attribute_request_for_template(
    uint32_t session_handle, uint64_t object_handle, core::SubTemplateAttribute sub_template,
    uint32_t buffer_size);
// The value bytes. They can be key material (the value of an extractable key): a wiping buffer.
std::expected<SecureBytes, GetAttributeResponseError> process_get_attribute_response(HsmResponse response);

// One entry of a returned template: the attribute, or why its value could not be read.
using TemplateEntry = std::expected<core::Attribute, CopyAttributeError>;
// The attribute types a returned template may name, with the numbers of the attribute table.
std::optional<core::AttributeType> template_attribute_type(uint32_t number);
std::expected<std::vector<TemplateEntry>, BuildTemplateError> build_template_from(SecureBytes value);

}  // namespace get_attribute

// --- Set attribute ---------------------------------------------------------------------------

namespace set_attribute {

struct CreateSetAttributeRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateSetAttributeRequestError";
  enum class Kind : uint8_t { UnsupportedAttribute, AttributeValueTooLarge, Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {
      core::caller_row("UnsupportedAttribute", "Attribute {} is not supported in SetAttribute of ZEPH1"),
      core::caller_row("AttributeValueTooLarge", "Value of attribute {} is too large for SetAttribute of ZEPH1"),
      core::wraps_error("Internal", "SetAttribute request creation failed with internal error: {inner}"),
  };
};
using CreateSetAttributeRequestError = ErrorFamily<CreateSetAttributeRequestErrorKinds>;

// Only Token can be set; its value travels as 31 00 (true) or 30 00 (false).
struct SetAttribute {
  static std::expected<HsmRequest, CreateSetAttributeRequestError> create_request(
      uint32_t session_handle, uint64_t object_handle, core::Attribute attribute);
  static std::expected<void, FirmwareError> process_response(HsmResponse response);
};

}  // namespace set_attribute

// --- Find objects ----------------------------------------------------------------------------

namespace find_objects {

inline constexpr size_t kDefaultMaxHandles = 1100;
inline constexpr size_t kFindResponseHeadSize = 24;

struct CreateFindObjectsRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateFindObjectsRequestError";
  enum class Kind : uint8_t {
    FfiUnhandledRc,
    UnsupportedAttribute,
    InvalidAttribute,
    InvalidSubTemplate,
    InternalError,
    TypeConversionTou32,
    TypeConversionTousize,
  };
  static constexpr Kind kLast = Kind::TypeConversionTousize;
  static constexpr KindRow kVariants[] = {
      ffi_unhandled_code_row(),
      core::caller_row("UnsupportedAttribute", "Unsupported attribute provided to FindObjects. Attribute: {}."),
      core::wraps_error("InvalidAttribute", "Invalid attribute for Zeph1. Attribute: {}, Error: {inner}"),
      core::wraps_error("InvalidSubTemplate", "Invalid sub template {} for Zeph1. Error: {inner}"),
      core::wraps_error("InternalError", "Failed to create FindObjects request. Error: {inner}"),
      core::caller_row("TypeConversionTou32", "UX000: Failed to convert {} to u32"),
      core::caller_row("TypeConversionTousize", "UX000: Failed to convert {} to usize"),
  };
};
using CreateFindObjectsRequestError = ErrorFamily<CreateFindObjectsRequestErrorKinds>;

// The template search from `search_index`: the request and the number of handles it asks for
// (`max_handles`, 1100 when absent).
std::expected<std::pair<HsmRequest, size_t>, CreateFindObjectsRequestError> create_find_objects_from_index_request(
    uint32_t session_handle, uint32_t search_index, core::AttributeTemplate attributes, SubTemplates sub_templates,
    std::optional<size_t> max_handles = std::nullopt);
// Whether the HSM holds `object_handle`: an unrestricted search from that handle for one handle.
std::expected<HsmRequest, CreateFindObjectsRequestError> create_find_key_by_handle_request(uint32_t session_handle,
                                                                                          uint64_t object_handle);
// The handles of either search, at most `max_handles`. InvalidLength is read like success.
std::expected<std::vector<uint64_t>, FirmwareError> process_find_objects_response(HsmResponse response,
                                                                                  size_t max_handles);

}  // namespace find_objects

// --- Delete and tombstone --------------------------------------------------------------------

// The requests carry the low 27 bits of the handle, the object's number; bits 27-31 hold the
// index of the node that made the object, which the client library drops (the number alone names
// the object on every node). A handle with bits above those 32 is none an HSM gives out and would
// name another object: it is refused before anything is built.
inline constexpr uint64_t kMaxDeletableHandle = 0xFFFFFFFF;

namespace delete_object {

struct CreateDeleteObjectRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateDeleteObjectRequestError";
  enum class Kind : uint8_t { FfiUnhandledRc, InternalError, InvalidObjectHandle };
  static constexpr Kind kLast = Kind::InvalidObjectHandle;
  static constexpr KindRow kVariants[] = {
      ffi_unhandled_code_row(),
      core::wraps_error("InternalError", "Failed to create DeleteObject request. Error: {inner}"),
      core::caller_row("InvalidObjectHandle", "Object handle {:X8} is wider than the 32 bits of an HSM handle."),
  };
};
using CreateDeleteObjectRequestError = ErrorFamily<CreateDeleteObjectRequestErrorKinds>;

std::expected<HsmRequest, CreateDeleteObjectRequestError> create_delete_object_request(uint32_t session_handle,
                                                                                      uint64_t object_handle);
std::expected<void, FirmwareError> get_delete_object_response(const HsmResponse& response);

}  // namespace delete_object

namespace tombstone_object {

struct CreateTombstoneObjectRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateTombstoneObjectRequestError";
  enum class Kind : uint8_t { FfiUnhandledRc, InternalError, InvalidObjectHandle };
  static constexpr Kind kLast = Kind::InvalidObjectHandle;
  static constexpr KindRow kVariants[] = {
      ffi_unhandled_code_row(),
      core::wraps_error("InternalError", "Failed to create TombstoneObject request. Error: {inner}"),
      core::caller_row("InvalidObjectHandle", "Object handle {:X8} is wider than the 32 bits of an HSM handle."),
  };
};
using CreateTombstoneObjectRequestError = ErrorFamily<CreateTombstoneObjectRequestErrorKinds>;

std::expected<HsmRequest, CreateTombstoneObjectRequestError> create_tombstone_object_request(
    uint32_t session_handle, uint64_t object_handle);
std::expected<void, FirmwareError> process_tombstone_object_response(const HsmResponse& response);

}  // namespace tombstone_object

// --- Masked objects --------------------------------------------------------------------------

namespace object_extraction {

inline constexpr size_t kExtractResponseHeadSize = 20;
inline constexpr uint32_t kMaxMaskedObjectLen = 5120;

struct ExtractMaskedObjectRequestErrorKinds {
  static constexpr std::string_view kTypeName = "ExtractMaskedObjectRequestError";
  enum class Kind : uint8_t { FfiUnhandledRc, InternalError };
  static constexpr Kind kLast = Kind::InternalError;
  static constexpr KindRow kVariants[] = {
      ffi_unhandled_code_row(),
      core::wraps_error("InternalError", "Failed to create ExtractMaskedObject request. Error: {inner}"),
  };
};
using ExtractMaskedObjectRequestError = ErrorFamily<ExtractMaskedObjectRequestErrorKinds>;

struct ProcessExtractMaskedObjectResponseErrorKinds {
  static constexpr std::string_view kTypeName = "ProcessExtractMaskedObjectResponseError";
  enum class Kind : uint8_t { HsmResponseProcessingFailed, InvalidObjectLen, HsmOperationFailed };
  static constexpr Kind kLast = Kind::HsmOperationFailed;
  static constexpr KindRow kVariants[] = {
      response_processing_failed_row(),
      core::caller_row("InvalidObjectLen", "Length of the object is invalid"),
      hsm_operation_failed_row(),
  };
};
using ProcessExtractMaskedObjectResponseError = ErrorFamily<ProcessExtractMaskedObjectResponseErrorKinds>;

std::expected<HsmRequest, ExtractMaskedObjectRequestError> create_extract_masked_object_request(
    uint32_t session_handle, uint64_t object_handle);
// The masked object, opaque.
std::expected<std::vector<uint8_t>, ProcessExtractMaskedObjectResponseError>
process_hsm_response_to_extract_masked_object(HsmResponse response);

}  // namespace object_extraction

namespace insert_masked_key {

struct InsertMaskedObjectRequestErrorKinds {
  static constexpr std::string_view kTypeName = "InsertMaskedObjectRequestError";
  enum class Kind : uint8_t { FfiUnhandledRc, InvalidObjectDataSize, InternalError };
  static constexpr Kind kLast = Kind::InternalError;
  static constexpr KindRow kVariants[] = {
      ffi_unhandled_code_row(),
      core::system_row("InvalidObjectDataSize", "Object Data Len {} not in range {}-{}"),
      core::wraps_error("InternalError", "Failed to create InsertMaskedObject request. Error: {inner}"),
  };
};
using InsertMaskedObjectRequestError = ErrorFamily<InsertMaskedObjectRequestErrorKinds>;

struct ProcessInsertMaskedObjectResponseErrorKinds {
  static constexpr std::string_view kTypeName = "ProcessInsertMaskedObjectResponseError";
  enum class Kind : uint8_t { HsmOperationFailed };
  static constexpr Kind kLast = Kind::HsmOperationFailed;
  static constexpr KindRow kVariants[] = {hsm_operation_failed_row()};
};
using ProcessInsertMaskedObjectResponseError = ErrorFamily<ProcessInsertMaskedObjectResponseErrorKinds>;

// Loads `masked_object` under `object_handle` (the handle the key has on the other HSMs).
std::expected<HsmRequest, InsertMaskedObjectRequestError> create_insert_masked_object_request(
    uint32_t session_handle, uint64_t object_handle, std::span<const uint8_t> masked_object);
std::expected<void, ProcessInsertMaskedObjectResponseError> process_hsm_response_to_insert_masked_object(
    const HsmResponse& response);

}  // namespace insert_masked_key

// --- Public key export -----------------------------------------------------------------------

namespace export_public_key {

inline constexpr uint32_t kExportBufferSize = 1024;

struct ExportPublicKeyRequestErrorKinds {
  static constexpr std::string_view kTypeName = "ExportPublicKeyRequestError";
  enum class Kind : uint8_t { InternalError, InvalidBufferLength };
  static constexpr Kind kLast = Kind::InvalidBufferLength;
  static constexpr KindRow kVariants[] = {
      core::wraps_error("InternalError", "Failed to create ExportPublicKey request. Error: {inner}"),
      core::caller_row("InvalidBufferLength", "{}"),
  };
};
using ExportPublicKeyRequestError = ErrorFamily<ExportPublicKeyRequestErrorKinds>;

struct ExportPublicKeyResponseErrorKinds {
  static constexpr std::string_view kTypeName = "ExportPublicKeyResponseError";
  enum class Kind : uint8_t { Firmware, ResponseMalformed };
  static constexpr Kind kLast = Kind::ResponseMalformed;
  static constexpr KindRow kVariants[] = {
      {"Firmware", "Failed to get ExportPublicKey response. Error: {inner}", CauseRule::Inner, RetryRule::Inner,
       core::SourceRule::Inner},
      core::system_row("ResponseMalformed", "{}", true),
  };
};
using ExportPublicKeyResponseError = ErrorFamily<ExportPublicKeyResponseErrorKinds>;

std::expected<HsmRequest, ExportPublicKeyRequestError> create_export_public_key_request(uint64_t object_handle,
                                                                                       uint32_t session_handle);
// The public key bytes as the HSM sent them.
std::expected<std::vector<uint8_t>, ExportPublicKeyResponseError> process_export_public_key_response(
    HsmResponse response);

}  // namespace export_public_key

}  // namespace orvelant::zeph1
