// The conversions around the end-to-end channel's encryption and decryption:
//   1. a plain request becomes a firmware command packet request (prepare_packet_data_wrapper),
//      whose payload the channel then seals into one TLS record;
//   2. the sealed record becomes the request that is sent (create_e2e_encrypt_record; or in two
//      steps, the request with room for the record, create_e2e_encrypt_frame, and the record
//      written into that room once it is sealed, write_e2e_encrypt_record, or sealed straight
//      into it, e2e_encrypt_record_body and write_e2e_encrypt_prefix);
//   3. a reply carrying a sealed record becomes a complete TLS record and its sequence number
//      (prepare_e2e_response_for_decrypt; or the record body alone, take_e2e_response_body),
//      which the channel then opens;
//   4. the opened reply packet replaces the reply's status and payload by the inner reply
//      (create_e2e_decrypt_record), which the command's own processor then reads.
// The channel itself (orv/e2e.h) and the pairing of requests with replies belong to the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "orvelant/zeph1/marshal.h"

namespace orvelant::zeph1 {

inline constexpr uint8_t kE2eEncryptedMessage = 2;  // header e2e_msg of an encrypted message

struct PreparePacketDataErrorKinds {
  static constexpr std::string_view kTypeName = "PreparePacketDataError";
  enum class Kind : uint8_t {
    SliceGenerationFailed,
    InconsistentRequest,
    RequestMaxLengthExceeded,
    UnexpectedCApiFailed,  // code
    RequestCreationFailed,
  };
  static constexpr Kind kLast = Kind::RequestCreationFailed;
  static constexpr KindRow kVariants[] = {
      core::system_row("SliceGenerationFailed", "Failed to create a slice from raw pointers."),
      core::caller_row("InconsistentRequest", "Invalid request header fields specified."),
      core::caller_row("RequestMaxLengthExceeded", "Maximum request length for E2E is exceeded."),
      core::system_row("UnexpectedCApiFailed",
                       "Unexpected failure when invoking brennmoor_api. Response code: {}."),
      core::wraps_error("RequestCreationFailed", "Failed to create request. Reason: {inner}"),
  };
};
using PreparePacketDataError = ErrorFamily<PreparePacketDataErrorKinds>;

struct PrepareEncryptRecordErrorKinds {
  static constexpr std::string_view kTypeName = "PrepareEncryptRecordError";
  enum class Kind : uint8_t {
    RequestMaxLengthExceeded,
    RequestCreationFailed,
    EncryptedPacketLengthTooSmall,  // actual, minimum
    InvalidTlsRecordType,           // type byte
    TlsRecordLengthConversion,      // (not produced)
    TlsRecordLengthIsZero,
    InvalidTlsRecordLength,  // stated, actual
    InternalError,           // (not produced)
  };
  static constexpr Kind kLast = Kind::InternalError;
  static constexpr KindRow kVariants[] = {
      core::system_row("RequestMaxLengthExceeded", "RequestMaxLengthExceeded"),
      core::wraps_error("RequestCreationFailed", "RequestCreationFailed({inner})"),
      core::caller_row("EncryptedPacketLengthTooSmall", "EncryptedPacketLengthTooSmall({}, {})"),
      core::caller_row("InvalidTlsRecordType", "InvalidTlsRecordType({})"),
      core::system_row("TlsRecordLengthConversion", "TlsRecordLengthConversion"),
      core::caller_row("TlsRecordLengthIsZero", "TlsRecordLengthIsZero"),
      core::caller_row("InvalidTlsRecordLength", "InvalidTlsRecordLength({}, {})"),
      core::system_row("InternalError", "InternalError"),
  };
};
using PrepareEncryptRecordError = ErrorFamily<PrepareEncryptRecordErrorKinds>;

struct PrepareE2eResponseErrorKinds {
  static constexpr std::string_view kTypeName = "PrepareE2eResponseError";
  enum class Kind : uint8_t {
    HsmFailureResponse,  // text (not produced)
    InvalidResponseSize,  // length
    InvalidResponseBuffer,
    ErrorResponseCode,  // status
    FinalPacketSliceFailed,    // (not produced)
    SequenceNumberReadFailed,  // (not produced)
  };
  static constexpr Kind kLast = Kind::SequenceNumberReadFailed;
  static constexpr KindRow kVariants[] = {
      core::system_row("HsmFailureResponse", "Failure response received from the HSM. Error: {:?}"),
      core::system_row("InvalidResponseSize", "Invalid response size received from HSM. Response size: {}"),
      core::system_row("InvalidResponseBuffer", "Invalid response buffer received from HSM."),
      core::system_row("ErrorResponseCode",
                       "Received error response code from Server. Response Code: {}"),
      core::system_row("FinalPacketSliceFailed", "Failed to create a slice for the final packet."),
      core::system_row("SequenceNumberReadFailed", "Failed to read sequence number."),
  };
};
using PrepareE2eResponseError = ErrorFamily<PrepareE2eResponseErrorKinds>;

// One complete TLS record as the channel sealed it (5-byte header and body) and its write
// sequence number.
struct EncryptedRecordWithSequenceNumber {
  std::vector<uint8_t> record;
  uint64_t sequence_number = 0;
  static EncryptedRecordWithSequenceNumber create(std::vector<uint8_t> record, uint64_t seq) {
    return {std::move(record), seq};
  }
};

// The packet request and the reply lengths it expects per fragment.
struct PacketRequest {
  HsmRequest request;
  int32_t frag0_rlen = 0;
  int32_t frag1_rlen = 0;
};

// 1. The command packet of `request` (consumed) for the channel's session `session_handle`: the
// request's header (req_type 1) and extended header with the packet as payload.
std::expected<PacketRequest, PreparePacketDataError> prepare_packet_data_wrapper(
    HsmRequest request, uint32_t session_handle);

// 2. The request to send: the packet request's header with e2e_msg 2, its extended header, and
// the 28-byte e2e_enc_record header followed by the record body.
std::expected<HsmRequest, PrepareEncryptRecordError> create_e2e_encrypt_record(
    HsmRequest request, int32_t frag0_rlen, int32_t frag1_rlen,
    const EncryptedRecordWithSequenceNumber& record);

// The same in two steps, so that the record can be sealed as the packet leaves, in place:
// 2a. the request to send with its payload (the 28-byte header and the record body) still zeroed,
// of the size the record of `request`'s payload will fill, and that payload, the plaintext;
struct E2eEncryptFrame {
  HsmRequest request;
  ByteBuf plaintext;
};
std::expected<E2eEncryptFrame, PrepareEncryptRecordError> create_e2e_encrypt_frame(HsmRequest request);
// 2b. the 28-byte e2e_enc_record header and the body of the sealed `record` written over
// `payload`, which they must fill exactly.
std::expected<void, PrepareEncryptRecordError> write_e2e_encrypt_record(
    std::span<uint8_t> payload, int32_t frag0_rlen, int32_t frag1_rlen,
    const EncryptedRecordWithSequenceNumber& record);
// Or with the record sealed straight into the payload: the room its body of `body_size` bytes
// takes after the 28-byte header (refused unless the two fill the payload exactly), then, once the
// body is there, the header for the record sealed under `sequence_number`.
std::expected<std::span<uint8_t>, PrepareEncryptRecordError> e2e_encrypt_record_body(std::span<uint8_t> payload,
                                                                                 size_t body_size);
void write_e2e_encrypt_prefix(std::span<uint8_t> payload, int32_t frag0_rlen, int32_t frag1_rlen,
                              uint64_t sequence_number);

// 3. Turns the payload of a reply (record body, then its 8-byte big-endian sequence number) into
// a complete TLS application-data record, in place; returns the sequence number.
std::expected<uint64_t, PrepareE2eResponseError> prepare_e2e_response_for_decrypt(
    HsmResponse& response);
// The same checks, leaving only the record body as the payload (to be opened without a header).
std::expected<uint64_t, PrepareE2eResponseError> take_e2e_response_body(HsmResponse& response);

// 4. With the opened reply packet as the reply's payload: sets the reply's status to the inner
// response code, out_len to the inner data length and the payload to the inner data, which takes
// the packet's place in its block.
std::expected<void, PrepareE2eResponseError> create_e2e_decrypt_record(HsmResponse& response);
// The same for an opened reply packet that lies within `block`, the buffer the reply arrived in,
// which becomes the reply's payload (on failure too).
std::expected<void, PrepareE2eResponseError> create_e2e_decrypt_record(HsmResponse& response, ByteBuf block,
                                                                      std::span<uint8_t> packet);

}  // namespace orvelant::zeph1
