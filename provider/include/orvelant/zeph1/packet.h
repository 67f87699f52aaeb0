// HSM messages as value objects: the 56-byte message header, requests (header, optional extended
// header, payload), responses (header, payload) and the 16-byte response header. All wire data
// is copied out through bounds-checked readers; nothing is cast over a buffer. Payloads may hold
// passwords and key material, so they live in wiped buffers and are never printed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "orv/wire.h"
#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/util/byte_buf.h"
#include "orvelant/util/slice.h"
#include "orvelant/zeph1/binding.h"

namespace orvelant::zeph1 {

using util::ByteBuf;

// The message header (little-endian on the wire).
struct qyv_msg_fixed {
  static constexpr size_t kSize = 56;
  static constexpr uint8_t kSrvFlagExtendedHeader = 0x10;

  uint32_t status = 0;
  uint32_t req_id = 0;
  uint32_t sess_handle = 0;
  uint32_t app_sess_handle = 0;
  uint16_t in_len = 0;
  uint16_t out_len = 0;
  uint16_t opcode = 0;
  uint16_t serv_pending_req = 0;
  uint64_t pending_req = 0;
  uint64_t inconnid = 0;
  uint64_t op_ctx = 0;
  uint8_t msg_type = 0;
  uint8_t operation = 0;
  uint8_t serveridx = 0;  // op_flags on key-creating commands
  uint8_t req_type = 0;
  uint8_t e2e_msg = 0;
  uint8_t srv_flag = 0;
  uint16_t out_len2 = 0;

  // Reads the first 56 bytes of `bytes`; any alignment is fine.
  static std::expected<qyv_msg_fixed, HsmHeaderProcessingError> from_slice(
      std::span<const uint8_t> bytes);
  // Reads a header that the client library allocated (56 bytes at `address`).
  static std::expected<qyv_msg_fixed, HsmHeaderProcessingError> try_from_fixed_ptr(
      const void* address);
  // Reads exactly the 56 header bytes.
  [[nodiscard]] bool parse(orv::WireReader& r);
  void write(orv::WireWriter& w) const;
  std::array<uint8_t, kSize> to_bytes() const;
  std::string debug() const;
  bool operator==(const qyv_msg_fixed&) const = default;
};

// The text of a result code, as the client library prints it.
std::string_view result_text(uint32_t code);

// The 16-byte header at the start of most reply payloads (big-endian on the wire).
struct ResponseHeader {
  static constexpr size_t kSize = 16;
  uint32_t ulResponseCode = 0;
  uint32_t ulFlags = 0;
  uint32_t ulTotalSize = 0;
  uint32_t ulBufferSize = 0;

  // Reads 16 bytes; fewer left is UndersizedSlice and the reader does not move.
  static std::expected<ResponseHeader, util::ConversionError> read(orv::WireReader& r);
  void write(orv::WireWriter& w) const;
  const ResponseHeader& header() const { return *this; }
  bool operator==(const ResponseHeader&) const = default;
};

// --- Error families ----------------------------------------------------------------------------

struct HsmResponseProcessingErrorKinds {
  static constexpr std::string_view kTypeName = "HsmResponseProcessingError";
  enum class Kind : uint8_t {
    GeneralHsmError,  // text, code
    HeaderProcessingFailed,
    PayloadProcessingFailed,  // text
    InvalidResponsePayloadReceived,
    ResponseCodeProcessingFailed,  // text
  };
  static constexpr Kind kLast = Kind::ResponseCodeProcessingFailed;
  static constexpr KindRow kVariants[] = {
      core::system_row("GeneralHsmError", "General HSM Error: {:?}. Response Code: {}"),
      core::system_row("HeaderProcessingFailed", "Failed to process header."),
      core::system_row("PayloadProcessingFailed", "Failed to process payload: {:?}."),
      core::system_row("InvalidResponsePayloadReceived", "Invalid Hsm response payload received."),
      core::system_row("ResponseCodeProcessingFailed", "Failed to process the response code: {:?}."),
  };
};
using HsmResponseProcessingError = ErrorFamily<HsmResponseProcessingErrorKinds>;

struct RequestPayloadLengthCalculationErrorKinds {
  static constexpr std::string_view kTypeName = "RequestPayloadLengthCalculationError";
  enum class Kind : uint8_t {
    PayloadLengthCalculation,  // extended header length, payload length
    PayloadLengthConversion,   // total
  };
  static constexpr Kind kLast = Kind::PayloadLengthConversion;
  static constexpr KindRow kVariants[] = {
      core::caller_row("PayloadLengthCalculation",
                       "Failed to compute the total payload length for the request. Extended "
                       "header len: {}, payload len: {}."),
      core::caller_row("PayloadLengthConversion",
                       "Failed to convert the total payload length {} to u16."),
  };
};
using RequestPayloadLengthCalculationError = ErrorFamily<RequestPayloadLengthCalculationErrorKinds>;

struct RequestUpdateLengthErrorKinds {
  static constexpr std::string_view kTypeName = "RequestUpdateLengthError";
  enum class Kind : uint8_t { Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {core::wraps_error("Internal")};
};
using RequestUpdateLengthError = ErrorFamily<RequestUpdateLengthErrorKinds>;

struct ExtendedHeaderErrorKinds {
  static constexpr std::string_view kTypeName = "ExtendedHeaderError";
  enum class Kind : uint8_t { ExtendedHeaderCreation, HeaderUpdateWithPayloadLengthFailed };
  static constexpr Kind kLast = Kind::HeaderUpdateWithPayloadLengthFailed;
  static constexpr KindRow kVariants[] = {
      core::wraps_error("ExtendedHeaderCreation", "Extended header creation failed. Reason: {inner}"),
      core::wraps_error("HeaderUpdateWithPayloadLengthFailed",
                        "Extended header creation failed. Reason: {inner}"),
  };
};
using ExtendedHeaderError = ErrorFamily<ExtendedHeaderErrorKinds>;

struct HsmRequestCreationErrorKinds {
  static constexpr std::string_view kTypeName = "HsmRequestCreationError";
  enum class Kind : uint8_t { HeaderUpdateWithPayloadLengthFailed };
  static constexpr Kind kLast = Kind::HeaderUpdateWithPayloadLengthFailed;
  static constexpr KindRow kVariants[] = {
      core::wraps_error("HeaderUpdateWithPayloadLengthFailed",
                        "Extended header creation failed. Reason: {inner}"),
  };
};
using HsmRequestCreationError = ErrorFamily<HsmRequestCreationErrorKinds>;

struct RequestVerificationErrorKinds {
  static constexpr std::string_view kTypeName = "RequestVerificationError";
  enum class Kind : uint8_t {
    InputLengthMismatch,       // header in_len, expected
    PayloadLengthCalculation,  // inner
  };
  static constexpr Kind kLast = Kind::PayloadLengthCalculation;
  static constexpr KindRow kVariants[] = {
      core::system_row("InputLengthMismatch",
                       "The input length in header {} doesn't match the expected payload length "
                       "{}.."),
      core::wraps_error("PayloadLengthCalculation"),
  };
};
using RequestVerificationError = ErrorFamily<RequestVerificationErrorKinds>;

struct ReadValueFromArrayErrorKinds {
  static constexpr std::string_view kTypeName = "ReadValueFromArrayError";
  enum class Kind : uint8_t { PayloadLength, UnexpectedLengthConversionError };
  static constexpr Kind kLast = Kind::UnexpectedLengthConversionError;
  static constexpr KindRow kVariants[] = {
      core::caller_row("PayloadLength", "Payload length {} is smaller than expected {}."),
      core::caller_row("UnexpectedLengthConversionError",
                       "Unexpected conversion when converting length bytes to int type."),
  };
};
using ReadValueFromArrayError = ErrorFamily<ReadValueFromArrayErrorKinds>;

struct EcParamsAttributeHandlingErrorKinds {
  static constexpr std::string_view kTypeName = "EcParamsAttributeHandlingError";
  enum class Kind : uint8_t { NidToU32Conversion, InvalidEcParamAttributeValue };
  static constexpr Kind kLast = Kind::InvalidEcParamAttributeValue;
  static constexpr KindRow kVariants[] = {
      core::system_row("NidToU32Conversion", "Failed to convert NID {} to u32."),
      core::wraps_error("InvalidEcParamAttributeValue",
                        "Invalid Ec Params attribute value specified. Reason: {inner}"),
  };
};
using EcParamsAttributeHandlingError = ErrorFamily<EcParamsAttributeHandlingErrorKinds>;

// --- Requests and responses --------------------------------------------------------------------

// A request ready to be sent. After a successful constructor or update, the header's in_len is the
// extended header's length plus the payload's, below 0x10000.
class HsmRequest {
 public:
  static std::expected<HsmRequest, RequestUpdateLengthError> create(qyv_msg_fixed header,
                                                                    ByteBuf extended_header,
                                                                    ByteBuf payload);
  // A request without extended header; the header is taken as given.
  static HsmRequest from_header_and_payload(qyv_msg_fixed header, ByteBuf payload);

  // Header, extended header and payload, in that order.
  ByteBuf into_vec() &&;
  struct Parts {
    qyv_msg_fixed header;
    ByteBuf extended_header;
    ByteBuf payload;
  };
  // The request taken apart, without copies.
  Parts into_parts() && { return {header_, std::move(extended_header_), std::move(payload_)}; }
  void set_header_inconnid(uint64_t inconnid) { header_.inconnid = inconnid; }
  // Adds the triple-DES key-handle extended header and flags it in srv_flag. When the length no
  // longer fits, the header and flag stay and in_len keeps its old value.
  std::expected<void, ExtendedHeaderError> set_extended_header_from_key_handle(uint64_t key_handle);
  std::expected<void, RequestVerificationError> verify_request() const;

  const qyv_msg_fixed& header() const { return header_; }
  qyv_msg_fixed& header() { return header_; }
  std::span<const uint8_t> extended_header() const { return extended_header_.span(); }
  std::span<const uint8_t> payload() const { return payload_.span(); }
  // Header in full; extended header and payload by length only.
  std::string debug() const;

 private:
  HsmRequest(qyv_msg_fixed h, ByteBuf ext, ByteBuf payload)
      : header_(h), extended_header_(std::move(ext)), payload_(std::move(payload)) {}
  std::expected<void, RequestUpdateLengthError> update_in_len();

  qyv_msg_fixed header_;
  ByteBuf extended_header_;
  ByteBuf payload_;
};

// A message as received: header and everything after it.
class HsmResponse {
 public:
  HsmResponse(qyv_msg_fixed header, ByteBuf payload)
      : header_(header), payload_(std::move(payload)) {}
  // Parses a received message; the payload must be in_len or out_len bytes long.
  static std::expected<HsmResponse, HsmResponseProcessingError> from_slice(
      std::span<const uint8_t> bytes);

  void set_payload(ByteBuf payload) { payload_ = std::move(payload); }
  ByteBuf into_payload() && { return std::move(payload_); }
  const qyv_msg_fixed& header() const { return header_; }
  qyv_msg_fixed& header() { return header_; }
  std::span<const uint8_t> payload() const { return payload_.span(); }
  // Header in full; payload by length only.
  std::string debug() const;

 private:
  qyv_msg_fixed header_;
  ByteBuf payload_;
};

// The value of a length-value array: a big-endian u16 length L, then L bytes (anything after them
// is dropped).
std::expected<ByteBuf, ReadValueFromArrayError> get_value_from_length_value_array(ByteBuf payload);

}  // namespace orvelant::zeph1
