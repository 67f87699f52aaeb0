// The connection start-up messages: protocol version exchange (message 10), client version report
// (170, no reply), server information (244 on the management connection, 245 on the
// cryptographic one), application initialisation (146) and session authorisation (221).
// The first three are composed from the zeroed header; the last two are built by the library.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvelant/core/connection.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/marshal.h"

namespace orvelant::zeph1 {

// --- Errors ------------------------------------------------------------------------------------

struct ServerVersionInfoRequestErrorKinds {
  static constexpr std::string_view kTypeName = "ServerVersionInfoRequestError";
  // The first two kinds correspond to the two fields of ServerVersionInfoCommandBuilder and are
  // caller errors; the third is a system error. The rows below follow the same order.
  enum class Kind : uint8_t {
    InvalidMajorVersionParameter,
    InvalidMinorVersionParameter,
    UnexpectedHeaderGenerationError,  // text (not produced)
  };
  static constexpr Kind kLast = Kind::UnexpectedHeaderGenerationError;
  static constexpr KindRow kVariants[] = {
      core::caller_row("InvalidMajorVersionParameter", "Invalid major version parameter value."),
      core::caller_row("InvalidMinorVersionParameter", "Invalid minor version parameter value."),
      core::system_row("UnexpectedHeaderGenerationError", "Unexpected error. Error: {:?}"),
  };
};
using ServerVersionInfoRequestError = ErrorFamily<ServerVersionInfoRequestErrorKinds>;

struct ServerVersionInfoResponseErrorKinds {
  static constexpr std::string_view kTypeName = "ServerVersionInfoResponseError";
  // Separates a failure reported by the HSM from a reply that arrived but could not be
  // interpreted. AuthorizeSessionResponseErrorKinds has the same two kinds in the same order, but
  // is a distinct type.
  enum class Kind : uint8_t { HsmOperationFailed, HsmResponseProcessingFailed };
  static constexpr Kind kLast = Kind::HsmResponseProcessingFailed;
  static constexpr KindRow kVariants[] = {hsm_operation_failed_row(),
                                          response_processing_failed_row()};
};
using ServerVersionInfoResponseError = ErrorFamily<ServerVersionInfoResponseErrorKinds>;

struct ZxoVersionInfoRequestErrorKinds {
  static constexpr std::string_view kTypeName = "ZxoVersionInfoRequestError";
  // Every row of this family is a system error, so callers are not told to correct an argument,
  // even when the build ID is too long.
  enum class Kind : uint8_t {
    ComponentTypeConversion,  // value (not produced)
    BuildIdLength,            // text length
    BuildIdConversion,        // (not produced)
    PayloadLengthConversion,  // length (not produced)
    SliceGenerationFailed,    // (not produced)
  };
  static constexpr Kind kLast = Kind::SliceGenerationFailed;
  static constexpr KindRow kVariants[] = {
      core::system_row("ComponentTypeConversion", "Failed to convert component type {:?} to u8."),
      core::system_row("BuildIdLength", "UX001: Length of Build ID is too large for reporting {}."),
      core::system_row("BuildIdConversion", "Failed to convert Build ID to array."),
      core::system_row("PayloadLengthConversion",
                       "Failed to convert ZXO version payload length {} to u16."),
      core::system_row("SliceGenerationFailed", "Failed to create a slice for the final packet."),
  };
};
using ZxoVersionInfoRequestError = ErrorFamily<ZxoVersionInfoRequestErrorKinds>;

struct ProcessServerInformationResponseErrorKinds {
  static constexpr std::string_view kTypeName = "ProcessServerInformationResponseError";
  // (Firmware: the variant FirmwareError, holding a FirmwareError value.)
  enum class Kind : uint8_t { Firmware, PayloadProcessing /* text */ };
  static constexpr Kind kLast = Kind::PayloadProcessing;
  // The first row is named "FirmwareError" while its enumerator is Firmware, so the printed name
  // and the name used in code differ.
  static constexpr KindRow kVariants[] = {
      firmware_error_row("FirmwareError"),
      core::system_row("PayloadProcessing", "Failed to process HSM response with reason {}"),
  };
};
using ProcessServerInformationResponseError = ErrorFamily<ProcessServerInformationResponseErrorKinds>;

struct AppInitializeErrorKinds {
  static constexpr std::string_view kTypeName = "AppInitializeError";
  // One family serves both halves of the exchange: ApplInitializeCommand returns it when building
  // the request and InitializationProps when reading the reply. That is why request kinds and
  // response kinds stand side by side.
  enum class Kind : uint8_t {
    HsmResponseProcessingFailed,
    FfiUnhandledRc,  // text
    CApiInvalidParameterSpecified,
    UnexpectedRequestGenerationError,
    HsmOperationFailed,
  };
  static constexpr Kind kLast = Kind::HsmOperationFailed;
  static constexpr KindRow kVariants[] = {
      response_processing_failed_row(),
      ffi_unhandled_text_row(),
      core::system_row("CApiInvalidParameterSpecified", "Invalid parameter specified to zeph1_api."),
      unexpected_request_generation_row(),
      hsm_operation_failed_row(),
  };
};
using AppInitializeError = ErrorFamily<AppInitializeErrorKinds>;

struct AuthorizeSessionErrorKinds {
  static constexpr std::string_view kTypeName = "AuthorizeSessionError";
  // Covers building the request only; reading the reply uses AuthorizeSessionResponseError. Each
  // handle has its own caller kind, so the message shows which of the two was wrong.
  enum class Kind : uint8_t {
    InvalidSessionHandle,
    InvalidTargetSessionHandle,
    FfiUnhandledRc,               // text
    UnexpectedHsmResponseLength,  // (not produced)
    UnexpectedRequestGenerationError,
  };
  static constexpr Kind kLast = Kind::UnexpectedRequestGenerationError;
  static constexpr KindRow kVariants[] = {
      core::caller_row("InvalidSessionHandle", "Invalid session handle specified."),
      core::caller_row("InvalidTargetSessionHandle", "Invalid target session handle specified."),
      ffi_unhandled_text_row(),
      core::system_row("UnexpectedHsmResponseLength", "Unexpected response received from the HSM."),
      unexpected_request_generation_row(),
  };
};
using AuthorizeSessionError = ErrorFamily<AuthorizeSessionErrorKinds>;

struct AuthorizeSessionResponseErrorKinds {
  static constexpr std::string_view kTypeName = "AuthorizeSessionResponseError";
  enum class Kind : uint8_t { HsmOperationFailed, HsmResponseProcessingFailed };
  static constexpr Kind kLast = Kind::HsmResponseProcessingFailed;
  static constexpr KindRow kVariants[] = {hsm_operation_failed_row(),
                                          response_processing_failed_row()};
};
using AuthorizeSessionResponseError = ErrorFamily<AuthorizeSessionResponseErrorKinds>;

// These specialisations turn a bridge error into the command's own error type. C++ requires an
// explicit specialisation to be declared before the first use that would instantiate the template,
// so keep them in this header, after the error types they name.
template <>
AppInitializeError from_ffi_error<AppInitializeError>(HsmRequestFfiError e);
template <>
AuthorizeSessionError from_ffi_error<AuthorizeSessionError>(HsmRequestFfiError e);

// --- Protocol version (message 10) ---------------------------------------------------------------

// "ComponentVersion { major: 2, minor: 8 }"
std::string debug(const ComponentVersion& v);

// Collects the two version bytes through setters that return the builder, so calls can be chained,
// and then builds the packet. The setters may come in either order, and a second call to one
// replaces its earlier value.
class ServerVersionInfoCommandBuilder {
 public:
  ServerVersionInfoCommandBuilder& major_version(uint8_t v) {
    major_ = v;
    return *this;
  }
  ServerVersionInfoCommandBuilder& minor_version(uint8_t v) {
    minor_ = v;
    return *this;
  }
  // Message 10 with the two version bytes.
  std::expected<HsmRequest, ServerVersionInfoRequestError> create_daemon_version_packet() const;

 private:
  // Empty until the setter runs. An optional keeps "not set" apart from 0, which is a possible
  // version number.
  std::optional<uint8_t> major_;
  std::optional<uint8_t> minor_;
};

// Reads the reply to message 10 into a ComponentVersion. It is a free function and needs nothing
// from the builder that made the request.
std::expected<ComponentVersion, ServerVersionInfoResponseError> process_component_version_response(
    HsmResponse response);

// --- Client version report (message 170) ---------------------------------------------------------

inline constexpr uint32_t kZxoVersionMagic = 0x0F00D1E0;
// The build ID takes 129 of these bytes, which leaves 164 - 129 = 35 for the other fields.
// Changing either size alters the layout that the receiver expects.
inline constexpr size_t kZxoVersionRecordSize = 164;
// Fixed width of the build ID field. A longer text cannot fit, and the BuildIdLength kind exists
// for that case.
inline constexpr size_t kZxoBuildIdSize = 129;

// Declares a request builder and no response reader, because message 170 gets no reply. Code that
// waited for one after sending it would block or time out.
struct ZxoClientVersionInfo {
  // The 164-byte client version record (little-endian numbers) as message 170.
  static std::expected<HsmRequest, ZxoVersionInfoRequestError> create_request(
      const core::SdkVersion& version);
};

// --- Server information (messages 244 and 245) ----------------------------------------------------

inline constexpr size_t kServerInfoRequestSize = 48;
// The reply may be longer than this; what lies beyond the first 64 bytes is not kept.
inline constexpr size_t kServerDetailsSize = 64;

// The first 64 bytes of the server information reply, as they arrived. They hold the partition's
// password-encryption key, so they live in wiped memory and are never printed.
class ServerDetails {
 public:
  // Takes over the buffer by moving it and does not check its length, so whoever constructs a
  // ServerDetails must pass exactly kServerDetailsSize bytes.
  explicit ServerDetails(ByteBuf bytes) : bytes_(std::move(bytes)) {}
  // Gives a view, not a copy: it is valid only while this object lives and is not moved from.
  // Copying the bytes elsewhere takes the key out of the wiped memory, so keep any copy in memory
  // that is wiped too.
  std::span<const uint8_t> bytes() const { return bytes_.span(); }

 private:
  ByteBuf bytes_;
};

// 48 bytes: `value` (little-endian) and zeros; srv_flag 1.
HsmRequest create_server_information_request(uint8_t msg_type, uint64_t value);

// Request and reply for the management connection. The request cannot fail, so it returns a plain
// HsmRequest; with value 0 all 48 bytes are zero.
struct ManagementConnectionServerInfo {
  static HsmRequest create_request();  // message 244, value 0
  // Cuts the reply down to a ServerDetails. A firmware failure and a payload that cannot be
  // processed come back as different kinds, the second with a text giving the reason.
  static std::expected<ServerDetails, ProcessServerInformationResponseError> process_response(
      HsmResponse response);
};
// The cryptographic connection sends a caller-chosen value in place of 0. Being little-endian,
// 0x0102 goes out as 02 01 followed by zeros up to 48 bytes.
struct CryptographicConnectionServerInfo {
  static HsmRequest create_request(uint64_t value);  // message 245
};

// --- Application initialisation (opcode 146) -----------------------------------------------------

struct ApplInitializeCommand {
  // Needs no session handle or other input. Its reply is read by
  // InitializationProps::from_hsm_response.
  static std::expected<HsmRequest, AppInitializeError> create_initialize_request();
};

// Values taken from the initialisation reply. Both start at 0 in a default-constructed object, so
// zeros may simply mean that no reply has been read yet.
struct InitializationProps {
  uint32_t app_id = 0;
  uint32_t login_nonce = 0;
  static std::expected<InitializationProps, AppInitializeError> from_hsm_response(
      HsmResponse response);
};

// --- Session authorisation (opcode 221) ----------------------------------------------------------

class AuthorizeSessionCommandBuilder {
 public:
  // The session on whose authority the target is authorised (the master session).
  AuthorizeSessionCommandBuilder& session_handle(uint32_t h) {
    session_handle_ = h;
    return *this;
  }
  // Both handles are uint32_t, so the compiler cannot notice a swap. The named setters make it
  // visible at the call which session grants the authority and which one receives it.
  AuthorizeSessionCommandBuilder& target_session_handle(uint32_t h) {
    target_session_handle_ = h;
    return *this;
  }
  // Being const, it leaves the builder unchanged, so the same master session can be kept and only
  // the target replaced for the next request.
  std::expected<HsmRequest, AuthorizeSessionError> create_authorize_request() const;
  // Success carries no data, so the expected<void> result must be tested: ignoring it would treat
  // a refused authorisation as granted.
  static std::expected<void, AuthorizeSessionResponseError> process_authorize_response(
      HsmResponse response);

 private:
  // An empty optional marks a handle that was not supplied, which a plain integer defaulting to 0
  // could not tell from a handle given as 0.
  std::optional<uint32_t> session_handle_;
  std::optional<uint32_t> target_session_handle_;
};

}  // namespace orvelant::zeph1
