/*
 * Builds the requests that open and describe a connection and checks their replies: protocol
 * version, client version report, server information, application initialisation and session
 * authorisation. The first three lay out the payload bytes here and wrap them with
 * control_request, while the last two let a Vqx2 call produce the packet. Replies are first judged
 * by the header status and then by size. Initialisation and authorisation replies hold a second
 * result code inside the payload, which must be zero as well.
 */
#include "orvelant/zeph1/startup.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "orv/wire.h"
#include "orvelant/util/log.h"
#include "vorlin/vorlin_session.h"

namespace orvelant::zeph1 {

namespace {

constexpr std::string_view kVersionTarget = "zeph1_marshaling::server_version_info";
constexpr std::string_view kZxoTarget = "zeph1_marshaling::zxo_version_info";
constexpr std::string_view kServerInfoTarget = "zeph1_marshaling::server_information";
constexpr std::string_view kAppInitTarget = "zeph1_marshaling::app_initialize";
constexpr std::string_view kAuthorizeTarget = "zeph1_marshaling::authorize_session";

// Message types for control_request. Those for initialisation and authorisation are not listed,
// because their packets come from the Vqx2 calls.
constexpr uint8_t kMsgVersion = 10;
constexpr uint8_t kMsgComponentVersion = 170;
constexpr uint8_t kMsgServerInfoManagement = 244;
constexpr uint8_t kMsgServerInfoCryptographic = 245;
// Covers the ResponseHeader and the 32-bit application id that is read right after it.
constexpr size_t kAppInitReplySize = 20;
constexpr uint32_t kInvalidInputCode = 0x4000021C;

zxo_component_type component_type(core::SdkType t) {
  switch (t) {
    case core::SdkType::Pkcs11: return zxo_component_type::COMPONENT_SDK_PKCS11;
    case core::SdkType::OpenSSL: return zxo_component_type::COMPONENT_SDK_OPENSSL;
    case core::SdkType::Jce: return zxo_component_type::COMPONENT_SDK_JCE;
    case core::SdkType::CLI: return zxo_component_type::COMPONENT_MGMT;
  }
  // Reached only when t holds a value outside the cases above. Such a client is reported as JCE
  // and not refused.
  return zxo_component_type::COMPONENT_SDK_JCE;
}

// Wraps a nonzero code found inside a reply payload, together with a text that names the failed
// step.
HsmResponseProcessingError general_hsm_error(std::string_view text, uint32_t code) {
  return HsmResponseProcessingError(HsmResponseProcessingError::Kind::GeneralHsmError,
                                    {text, code});
}

}  // namespace

// The doubled braces print as single ones, as in "ComponentVersion { major: 3, minor: 4 }".
std::string debug(const ComponentVersion& v) {
  return fmt::format("ComponentVersion {{ major: {}, minor: {} }}", v.major, v.minor);
}

// --- Protocol version ---------------------------------------------------------------------------

std::expected<HsmRequest, ServerVersionInfoRequestError>
ServerVersionInfoCommandBuilder::create_daemon_version_packet() const {
  using K = ServerVersionInfoRequestError::Kind;
  // The major number is tested first, so a builder with neither value set reports the major one.
  if (!major_) return std::unexpected(ServerVersionInfoRequestError(K::InvalidMajorVersionParameter));
  if (!minor_) return std::unexpected(ServerVersionInfoRequestError(K::InvalidMinorVersionParameter));
  ByteBuf payload = ByteBuf::zeroed(2);
  // One byte each, major first. The reply uses the same order, so version 3.4 travels as 03 04.
  payload.data()[0] = *major_;
  payload.data()[1] = *minor_;
  return control_request(kMsgVersion, std::move(payload));
}

std::expected<ComponentVersion, ServerVersionInfoResponseError> process_component_version_response(
    HsmResponse response) {
  using K = ServerVersionInfoResponseError::Kind;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(ServerVersionInfoResponseError(K::HsmOperationFailed, std::move(status.error())));
  }
  const ByteBuf payload = std::move(response).into_payload();
  // Must come before the two bytes are read below, since those reads do no bounds check of their
  // own.
  if (!check_reply_record(kVersionTarget, "server version info", payload.span(), 2)) {
    return std::unexpected(ServerVersionInfoResponseError(K::HsmResponseProcessingFailed));
  }
  const ComponentVersion v{payload.data()[0], payload.data()[1]};
  ORV_TRACE(kVersionTarget, "Received server version: {}", debug(v));
  return v;
}

// --- Client version report ----------------------------------------------------------------------

std::expected<HsmRequest, ZxoVersionInfoRequestError> ZxoClientVersionInfo::create_request(
    const core::SdkVersion& version) {
  const zxo_component_type type = component_type(version.sdk_type);
  ORV_INFO(kZxoTarget, "Reporting sdk version {}", version.display());
  const std::string build = version.platform + ":" + version.build;
  // Platform "linux" and build "123" give "linux:123", 9 bytes. This check also keeps the padding
  // length kZxoBuildIdSize - build.size() further down from wrapping around. An id that exactly
  // fills the field is accepted.
  if (build.size() > kZxoBuildIdSize) {
    return std::unexpected(
        ZxoVersionInfoRequestError(ZxoVersionInfoRequestError::Kind::BuildIdLength, {build.size()}));
  }
  ORV_TRACE(kZxoTarget, "Component type = {}", to_string(type));
  ByteBuf record = ByteBuf::zeroed(kZxoVersionRecordSize);
  orv::WireWriter w(record.mutable_span());
  // Little-endian, unlike the big-endian application id in the initialisation reply. These four
  // words take 16 bytes, and the type byte with its 15 zeros takes 16 more.
  w.u32le(kZxoVersionMagic).u32le(version.major).u32le(version.minor).u32le(version.revision);
  w.u8(static_cast<uint8_t>(type)).zeros(15);
  // The id field is padded to its full width and followed by 3 zero bytes. The whole record is 35
  // + kZxoBuildIdSize bytes, and kZxoVersionRecordSize has to agree with that if a field changes.
  w.raw(build.data(), build.size()).zeros(kZxoBuildIdSize - build.size()).zeros(3);
  ORV_TRACE(kZxoTarget, "Successfully created request for version reporting: {}", version.display());
  return control_request(kMsgComponentVersion, std::move(record));
}

// --- Server information -------------------------------------------------------------------------

HsmRequest create_server_information_request(uint8_t msg_type, uint64_t value) {
  ByteBuf payload = ByteBuf::zeroed(kServerInfoRequestSize);
  // The value fills the first 8 bytes, little-endian. Bytes after that, if the record has more,
  // stay zero from the allocation.
  orv::WireWriter(payload.mutable_span()).u64le(value);
  ORV_TRACE(kServerInfoTarget, "Successfully created the server information request.");
  HsmRequest req = control_request(msg_type, std::move(payload));
  // The flag is set on the finished request because control_request takes no argument for it. Both
  // kinds of server information request need it, so build them through this function.
  req.header().srv_flag = 1;
  return req;
}

// The management form has no value to pass and sends 0, while the cryptographic form sends the one
// given by its caller.
HsmRequest ManagementConnectionServerInfo::create_request() {
  return create_server_information_request(kMsgServerInfoManagement, 0);
}

HsmRequest CryptographicConnectionServerInfo::create_request(uint64_t value) {
  return create_server_information_request(kMsgServerInfoCryptographic, value);
}

std::expected<ServerDetails, ProcessServerInformationResponseError>
ManagementConnectionServerInfo::process_response(HsmResponse response) {
  using K = ProcessServerInformationResponseError::Kind;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(ProcessServerInformationResponseError(K::Firmware, std::move(status.error())));
  }
  ByteBuf payload = std::move(response).into_payload();
  // Only a payload that is too short is refused. A longer one is accepted and cut down to the
  // record below, so a reply with extra fields at its end still works.
  if (payload.size() < kServerDetailsSize) {
    return std::unexpected(ProcessServerInformationResponseError(
        K::PayloadProcessing,
        {fmt::format("Server details response has invalid payload length. Length: {}. Expected: {}",
                     payload.size(), kServerDetailsSize)}));
  }
  // Bytes beyond the record are ignored (and wiped with the payload).
  payload.truncate(kServerDetailsSize);
  ORV_TRACE(kServerInfoTarget, "Successfully parsed server details response.");
  // The bytes are not decoded here. ServerDetails takes over the buffer, which is why payload is
  // not const as in the other functions.
  return ServerDetails(std::move(payload));
}

// --- Application initialisation -----------------------------------------------------------------

template <>
AppInitializeError from_ffi_error<AppInitializeError>(HsmRequestFfiError e) {
  using K = AppInitializeError::Kind;
  // The settings give the log text and the two general kinds for a bridge error. The next
  // statement adds a kind of its own for one return code.
  auto how = FfiConversion<AppInitializeError>::logging(
      kAppInitTarget, "HsmRequestFfiError received during app initialization: {}",
      K::UnexpectedRequestGenerationError, K::FfiUnhandledRc, "C API Return Code: {}");
  // Gives this one code its own kind, so that callers can tell a rejected parameter from an
  // unhandled return code.
  how.own_code = std::pair{kInvalidInputCode, K::CApiInvalidParameterSpecified};
  return convert_ffi_error(std::move(e), how);
}

std::expected<HsmRequest, AppInitializeError> ApplInitializeCommand::create_initialize_request() {
  // Static storage keeps the name valid for the whole run, so the lambda can pass its address
  // without capturing it.
  static constexpr char kName[] = "PARTITION_1";
  return request_from_vqx2<AppInitializeError>(
      [&](packet_info* out) { return Vqx2Initialize5(0, 0xFFFFFFFFu, 0, kName, 0, out); });
}

std::expected<InitializationProps, AppInitializeError> InitializationProps::from_hsm_response(
    HsmResponse response) {
  using K = AppInitializeError::Kind;
  // First of two result checks. This one covers the status in the message header, and
  // ulResponseCode further down covers the result inside the payload. A reply must pass both.
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    ORV_ERROR(kAppInitTarget, "Hsm returned failure for Application Initialize request. Error: {}",
              status.error().debug());
    return std::unexpected(AppInitializeError(K::HsmOperationFailed, std::move(status.error())));
  }
  ORV_TRACE(kAppInitTarget, "Successfully verified hsm response for app initialize.");
  const ByteBuf payload = std::move(response).into_payload();
  if (!check_reply_record(kAppInitTarget, "application initialization", payload.span(),
                          kAppInitReplySize)) {
    return std::unexpected(AppInitializeError(K::HsmResponseProcessingFailed));
  }
  ORV_TRACE(kAppInitTarget, "Successfully processed response of application initialization.");
  orv::WireReader r(payload.span());
  ResponseHeader header;
  uint32_t app_id = 0;
  // The header must be read before the application id, since the reader moves forward through the
  // payload and the id follows directly after it.
  if (auto h = ResponseHeader::read(r); h) header = *h;
  (void)r.u32be(app_id);  // the size was checked above
  // Checked only after the size, and before app_id is handed out, so a failed initialisation never
  // yields an id.
  if (header.ulResponseCode != 0) {
    ORV_ERROR(kAppInitTarget, "HSM failed to process initialize request: {}.", header.ulResponseCode);
    return std::unexpected(AppInitializeError(
        K::HsmOperationFailed, general_hsm_error("Initialize Failed", header.ulResponseCode)));
  }
  return InitializationProps{app_id, header.ulFlags};
}

// --- Session authorisation ----------------------------------------------------------------------

template <>
AuthorizeSessionError from_ffi_error<AuthorizeSessionError>(HsmRequestFfiError e) {
  using K = AuthorizeSessionError::Kind;
  // Has no special code, unlike the conversion for initialisation, so return codes share the kind
  // FfiUnhandledRc.
  return convert_ffi_error(
      std::move(e), FfiConversion<AuthorizeSessionError>::logging(
                        kAuthorizeTarget, "HsmRequestFfiError received during authorize session: {}",
                        K::UnexpectedRequestGenerationError, K::FfiUnhandledRc,
                        "C API Return Code: {}"));
}

// Needs two handles: the session itself and the target session. The session handle is tested
// first, so with both unset the error names that one.
std::expected<HsmRequest, AuthorizeSessionError>
AuthorizeSessionCommandBuilder::create_authorize_request() const {
  using K = AuthorizeSessionError::Kind;
  if (!session_handle_) return std::unexpected(AuthorizeSessionError(K::InvalidSessionHandle));
  if (!target_session_handle_) {
    return std::unexpected(AuthorizeSessionError(K::InvalidTargetSessionHandle));
  }
  // Copied out of the optionals after the checks above, so the lambda works with plain values that
  // are known to be set.
  const uint32_t session = *session_handle_, target = *target_session_handle_;
  return request_from_vqx2<AuthorizeSessionError>(
      [&](packet_info* out) { return Vqx2AuthorizeSessionCommon(session, target, out); });
}

std::expected<void, AuthorizeSessionResponseError>
AuthorizeSessionCommandBuilder::process_authorize_response(HsmResponse response) {
  using K = AuthorizeSessionResponseError::Kind;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(AuthorizeSessionResponseError(K::HsmOperationFailed, std::move(status.error())));
  }
  ORV_TRACE(kAuthorizeTarget, "HSM returned SUCCESS response code for authorize session.");
  const ByteBuf payload = std::move(response).into_payload();
  // This reply is a bare ResponseHeader with nothing after it, so the header size is the size to
  // check. Keep this in front of the read below, where a header that could not be read would count
  // as code 0.
  if (!check_reply_record(kAuthorizeTarget, "session authorization", payload.span(),
                          ResponseHeader::kSize)) {
    return std::unexpected(AuthorizeSessionResponseError(K::HsmResponseProcessingFailed));
  }
  ORV_TRACE(kAuthorizeTarget, "Successfully processed response of session authorization.");
  orv::WireReader r(payload.span());
  const auto header = ResponseHeader::read(r);
  const uint32_t code = header ? header->ulResponseCode : 0;
  // Any nonzero code fails here, also the codes that count as success in a header status.
  if (code != 0) {
    ORV_ERROR(kAuthorizeTarget, "HSM failed to authorize session: {}.", code);
    return std::unexpected(AuthorizeSessionResponseError(
        K::HsmOperationFailed, general_hsm_error("Authorize Session Failed", code)));
  }
  ORV_TRACE(kAuthorizeTarget, "Authorize session response successful.");
  return {};
}

}  // namespace orvelant::zeph1
