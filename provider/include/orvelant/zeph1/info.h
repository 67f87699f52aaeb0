// Keep-alive (message 3), cluster information (33), partition information (opcode 162) and HSM
// information (opcode 148). Keep-alive and cluster information are composed from the zeroed
// header; the other two are built by the library.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/marshal.h"

namespace orvelant::zeph1 {

// --- Errors ------------------------------------------------------------------------------------

struct KeepAliveResponseErrorKinds {
  static constexpr std::string_view kTypeName = "KeepAliveResponseError";
  enum class Kind : uint8_t { InvalidResponseError /* text */ };
  static constexpr Kind kLast = Kind::InvalidResponseError;
  static constexpr KindRow kVariants[] = {
      core::caller_row("InvalidResponseError", "Invalid {} in Keep Alive response header"),
  };
};
using KeepAliveResponseError = ErrorFamily<KeepAliveResponseErrorKinds>;

struct ClusterInfoResponseProcessErrorKinds {
  static constexpr std::string_view kTypeName = "ClusterInfoResponseProcessError";
  enum class Kind : uint8_t { Response, Internal, ResponseProcessing /* text */ };
  static constexpr Kind kLast = Kind::ResponseProcessing;
  static constexpr KindRow kVariants[] = {
      firmware_error_row("Response", "Cluster Info failed. Error: {inner}", core::SourceRule::Inner),
      core::wraps_error("Internal", "UX000: Failed to process cluster info response. Error {inner}"),
      core::system_row("ResponseProcessing",
                       "UX000: Failed to process cluster info response. Error {}"),
  };
};
using ClusterInfoResponseProcessError = ErrorFamily<ClusterInfoResponseProcessErrorKinds>;

struct CreateGetPartitionInfoRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateGetPartitionInfoRequestError";
  enum class Kind : uint8_t {
    FfiUnhandledRc,  // code
    InternalError,
    InvalidPartitionNameSlice,  // (not produced)
  };
  static constexpr Kind kLast = Kind::InvalidPartitionNameSlice;
  static constexpr KindRow kVariants[] = {
      ffi_unhandled_code_row(),
      core::wraps_error("InternalError", "Failed to create GetPartitionInfo request. Error: {inner}"),
      core::caller_row("InvalidPartitionNameSlice", "An invalid partition name was passed."),
  };
};
using CreateGetPartitionInfoRequestError = ErrorFamily<CreateGetPartitionInfoRequestErrorKinds>;

struct PartitionInfoVerificationErrorKinds {
  static constexpr std::string_view kTypeName = "PartitionInfoVerificationError";
  enum class Kind : uint8_t { InvalidFipsState /* state */ };
  static constexpr Kind kLast = Kind::InvalidFipsState;
  static constexpr KindRow kVariants[] = {
      core::caller_row("InvalidFipsState",
                       "Invalid FIPS state {}. Must be greater than or equal to 2"),
  };
};
using PartitionInfoVerificationError = ErrorFamily<PartitionInfoVerificationErrorKinds>;

struct CreateGetHSMInfoRequestErrorKinds {
  static constexpr std::string_view kTypeName = "CreateGetHSMInfoRequestError";
  enum class Kind : uint8_t {
    FfiUnhandledRc,  // text
    InternalError,
    InvalidArgument,  // value (not produced)
  };
  static constexpr Kind kLast = Kind::InvalidArgument;
  static constexpr KindRow kVariants[] = {
      ffi_unhandled_text_row(),
      core::wraps_error("InternalError", "Failed to create GetHSMInfo request. Error: {inner}"),
      core::caller_row("InvalidArgument", "An invalid argument was passed: {}"),
  };
};
using CreateGetHSMInfoRequestError = ErrorFamily<CreateGetHSMInfoRequestErrorKinds>;

struct ProcessGetHSMInfoResponseErrorKinds {
  static constexpr std::string_view kTypeName = "ProcessGetHSMInfoResponseError";
  enum class Kind : uint8_t { HsmOperationFailed, HsmResponseProcessingFailed };
  static constexpr Kind kLast = Kind::HsmResponseProcessingFailed;
  static constexpr KindRow kVariants[] = {hsm_operation_failed_row(),
                                          response_processing_failed_row()};
};
using ProcessGetHSMInfoResponseError = ErrorFamily<ProcessGetHSMInfoResponseErrorKinds>;

template <>
CreateGetPartitionInfoRequestError from_ffi_error<CreateGetPartitionInfoRequestError>(
    HsmRequestFfiError e);
template <>
CreateGetHSMInfoRequestError from_ffi_error<CreateGetHSMInfoRequestError>(HsmRequestFfiError e);

// --- Keep-alive ----------------------------------------------------------------------------------

// Message 3 without payload.
HsmRequest create_keepalive_request();
// Valid exactly when the reply's msg_type is 3; status and payload are not looked at.
std::expected<void, KeepAliveResponseError> is_keepalive_response_valid(const HsmResponse& response);

// --- Cluster information -------------------------------------------------------------------------

inline constexpr uint16_t kClusterInfoReplySize = 4360;  // 32 entries of 136 bytes, then num_nodes
inline constexpr size_t kClusterNodeEntrySize = 136;
inline constexpr uint64_t kMaxClusterNodes = 32;

struct NodeInfo {
  std::string hostname;
  uint16_t zone_id = 0;
  uint16_t node_id = 0;
  std::string debug() const;
  bool operator==(const NodeInfo&) const = default;
};

// Message 33, out_len 4360.
HsmRequest create_cluster_info_request();
// The other nodes of the cluster, in entry order.
std::expected<std::vector<NodeInfo>, ClusterInfoResponseProcessError> process_cluster_response(
    HsmResponse response);

// --- Partition information -----------------------------------------------------------------------

inline constexpr size_t kPartitionInfoSize = 248;

// The library's partition record as it arrived (big-endian numbers).
struct PartitionInfo {
  static constexpr size_t kFipsStateOffset = 48;
  std::array<uint8_t, kPartitionInfoSize> bytes{};
  uint8_t fips_state() const { return bytes[kFipsStateOffset]; }
  // The partition name (up to its first NUL).
  std::string name() const;
};

// The name is sent as at most its first 15 bytes.
std::expected<HsmRequest, CreateGetPartitionInfoRequestError> create_get_partition_info_request(
    uint32_t session_handle, std::span<const uint8_t> partition_name);
std::expected<PartitionInfo, FirmwareError> process_get_partition_info_response(HsmResponse response);
// The partition must run in FIPS state 2 or above.
std::expected<void, PartitionInfoVerificationError> verify_partition_info(const PartitionInfo& info);

// --- HSM information -----------------------------------------------------------------------------

inline constexpr size_t kHsmInfoSize = 728;

// The library's HSM record as it arrived (big-endian numbers).
struct HSMInfo {
  std::array<uint8_t, kHsmInfoSize> bytes{};
  std::string label() const;          // 50 bytes at 0
  std::string model() const;          // 32 bytes at 50
  std::string serial_number() const;  // 32 bytes at 82
  uint32_t fips_state() const;        // uiFipsState at 168
  ComponentVersion firmware_version() const;  // at 214
};

std::expected<HsmRequest, CreateGetHSMInfoRequestError> create_get_hsm_info_request(
    uint32_t session_handle);
// The header status of the reply (call before extract_hsm_info_from_response).
std::expected<void, FirmwareError> verify_get_hsm_info_response(const HsmResponse& response);
std::expected<HSMInfo, ProcessGetHSMInfoResponseError> extract_hsm_info_from_response(
    HsmResponse response);

}  // namespace orvelant::zeph1
