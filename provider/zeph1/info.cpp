/*
 * Builds the requests for keep-alive, cluster, partition and HSM information and turns their
 * replies into plain structures. Keep-alive and cluster requests are control packets made here,
 * while the partition and HSM ones are filled in by Vqx2 library calls. Reply parsers check the
 * payload size before they read from it, and partition and HSM replies also carry a response code
 * inside the payload. For HSM information the packet status is a separate step: call
 * verify_get_hsm_info_response first, then extract_hsm_info_from_response, which consumes the
 * response.
 */
#include "orvelant/zeph1/info.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "orv/bytes.h"
#include "orv/wire.h"
#include "orvelant/util/log.h"
#include "vorlin/vorlin_hsm_info.h"

namespace orvelant::zeph1 {

namespace {

constexpr std::string_view kClusterTarget = "zeph1_marshaling::cluster_info";
constexpr std::string_view kPartitionTarget = "zeph1_marshaling::partition_info";
constexpr std::string_view kHsmInfoTarget = "zeph1_marshaling::hsm_info";

constexpr uint8_t kMsgKeepAlive = 3;
constexpr uint8_t kMsgClusterInfo = 33;
constexpr size_t kHostNameSize = 128;
constexpr size_t kPartitionReplySize = ResponseHeader::kSize + kPartitionInfoSize;  // 264
// The extra 4 bytes lie between the response header and the HSM record;
// extract_hsm_info_from_response skips them.
constexpr size_t kHsmInfoReplySize = ResponseHeader::kSize + 4 + kHsmInfoSize;      // 748
constexpr size_t kMaxPartitionNameLength = 15;
constexpr uint32_t kHsmInfoKind = 1;

// A text field: its bytes up to the first NUL.
std::string text_field(std::span<const uint8_t> field) {
  // If the field has no NUL, find returns the end and the whole field becomes the text.
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return std::string(field.begin(), end);
}

}  // namespace

// --- Keep-alive ---------------------------------------------------------------------------------

HsmRequest create_keepalive_request() { return control_request(kMsgKeepAlive); }

// The message type alone decides. A reply of any other type is refused, and its type number goes
// into the error text.
std::expected<void, KeepAliveResponseError> is_keepalive_response_valid(const HsmResponse& response) {
  if (response.header().msg_type == kMsgKeepAlive) return {};
  return std::unexpected(KeepAliveResponseError(
      KeepAliveResponseError::Kind::InvalidResponseError,
      {fmt::format("message type {}", response.header().msg_type)}));
}

// --- Cluster information ------------------------------------------------------------------------

std::string NodeInfo::debug() const {
  return fmt::format("NodeInfo {{ hostname: {:?}, zone_id: {}, node_id: {} }}", hostname, zone_id,
                     node_id);
}

// out_len is set to the same size that process_cluster_response checks the reply against, so the
// two must change together.
HsmRequest create_cluster_info_request() {
  HsmRequest req = control_request(kMsgClusterInfo);
  req.header().out_len = kClusterInfoReplySize;
  return req;
}

// The reply is a table of kMaxClusterNodes fixed-size entries followed by a 64-bit little-endian
// count of those in use. One bad entry fails the whole reply; no partial list is returned.
std::expected<std::vector<NodeInfo>, ClusterInfoResponseProcessError> process_cluster_response(
    HsmResponse response) {
  using K = ClusterInfoResponseProcessError::Kind;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(ClusterInfoResponseProcessError(K::Response, std::move(status.error())));
  }
  const ByteBuf payload = std::move(response).into_payload();
  if (auto ok = util::check_element(payload.span(), kClusterInfoReplySize); !ok) {
    return std::unexpected(ClusterInfoResponseProcessError(K::Internal, std::move(ok.error())));
  }
  const std::span<const uint8_t> p = payload.span();
  // The count follows the full table, so its offset does not depend on how many entries are
  // filled.
  orv::WireReader count_reader(p.subspan(kMaxClusterNodes * kClusterNodeEntrySize));
  uint64_t num_nodes = 0;
  (void)count_reader.u64le(num_nodes);  // the size was checked above
  // This bound must come before the reserve and the loop. A larger count would ask for a huge
  // allocation and take subspans beyond the table.
  if (num_nodes > kMaxClusterNodes) {
    return std::unexpected(ClusterInfoResponseProcessError(
        K::ResponseProcessing,
        {fmt::format("Invalid 'num_nodes' in response. Expected <= {}, Found {}", kMaxClusterNodes,
                     num_nodes)}));
  }
  ORV_TRACE(kClusterTarget, "Processing {} other HSM nodes", num_nodes);
  std::vector<NodeInfo> nodes;
  nodes.reserve(num_nodes);
  for (size_t i = 0; i < num_nodes; ++i) {
    // Entry i starts at i times the entry size: 128 bytes of hostname, then zone_id and node_id as
    // 16-bit little-endian values.
    const auto entry = p.subspan(i * kClusterNodeEntrySize, kClusterNodeEntrySize);
    const auto field = entry.first(kHostNameSize);
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    const auto name = field.first(static_cast<size_t>(end - field.begin()));
    // The name is checked as raw bytes before a string is made of it, so a NodeInfo from here
    // holds valid UTF-8.
    if (!util::is_valid_utf8(name)) {
      return std::unexpected(ClusterInfoResponseProcessError(
          K::ResponseProcessing, {"Error converting hostname CStr to str."}));
    }
    // The ids are read after the full 128-byte field, however short the name in it is.
    orv::WireReader r(entry.subspan(kHostNameSize));
    NodeInfo n{std::string(name.begin(), name.end()), 0, 0};
    (void)(r.u16le(n.zone_id) && r.u16le(n.node_id));
    ORV_TRACE(kClusterTarget, "Processed Node Info : {}", n.debug());
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// --- Partition information ----------------------------------------------------------------------

std::string PartitionInfo::name() const { return text_field(std::span(bytes).first(16)); }

template <>
CreateGetPartitionInfoRequestError from_ffi_error<CreateGetPartitionInfoRequestError>(
    HsmRequestFfiError e) {
  using K = CreateGetPartitionInfoRequestError::Kind;
  // Both failure kinds are logged under the partition target. InternalError wraps the underlying
  // error, and FfiUnhandledRc is the kind for library return codes.
  return convert_ffi_error(std::move(e),
                           FfiConversion<CreateGetPartitionInfoRequestError>::logging(
                               kPartitionTarget, "HsmRequestFfiError: {}", K::InternalError,
                               K::FfiUnhandledRc));
}

std::expected<HsmRequest, CreateGetPartitionInfoRequestError> create_get_partition_info_request(
    uint32_t session_handle, std::span<const uint8_t> partition_name) {
  ORV_TRACE(kPartitionTarget, "Creating GetPartitionInfo request packet");
  // A NUL-terminated copy of at most 15 bytes; a raw name (the server details' 16 bytes) ends at
  // its first NUL.
  char name[kMaxPartitionNameLength + 1] = {};
  // The limit of 15 leaves the last byte of the zeroed 16-byte array untouched, so the name stays
  // terminated at any input length.
  const size_t limit = std::min(partition_name.size(), kMaxPartitionNameLength);
  // A 16-byte field holding a 6-letter name and NULs gives len 6; 20 bytes without a NUL give 15,
  // and the rest is cut off. An empty span gives 0.
  const auto nul = std::find(partition_name.begin(), partition_name.begin() + static_cast<std::ptrdiff_t>(limit), 0);
  const size_t len = static_cast<size_t>(nul - partition_name.begin());
  // An empty span may have a null data pointer, which must not be passed to memcpy even for zero
  // bytes.
  if (len > 0) std::memcpy(name, partition_name.data(), len);
  return request_from_vqx2<CreateGetPartitionInfoRequestError>([&](packet_info* out) {
    return Vqx2GetPartitionInfoCommon(session_handle, name, static_cast<uint32_t>(len), out);
  });
}

// Failure can show up in three places, tested in this order: the packet status, the payload size
// and the response code inside the payload. The first two must pass before the header is read.
std::expected<PartitionInfo, FirmwareError> process_get_partition_info_response(HsmResponse response) {
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) return std::unexpected(std::move(status.error()));
  const ByteBuf payload = std::move(response).into_payload();
  if (!check_reply_record(kPartitionTarget, "getting partition info", payload.span(),
                          kPartitionReplySize)) {
    return std::unexpected(FirmwareError(FirmwareError::Kind::HsmResponseProcessing));
  }
  ORV_TRACE(kPartitionTarget, "Successfully processed response of getting partition info.");
  orv::WireReader r(payload.span());
  const auto header = ResponseHeader::read(r);
  const uint32_t code = header ? header->ulResponseCode : 0;
  // The packet can arrive with a good status while the operation itself failed, so the inner code
  // is mapped as well.
  if (auto ok = from_u32_to_firmware_error(code); !ok) {
    ORV_ERROR(kPartitionTarget, "HSM failed to get partition info: {}.", code);
    return std::unexpected(std::move(ok.error()));
  }
  ORV_TRACE(kPartitionTarget, "GetPartitionInfo response successful.");
  // The reader now stands just past the header, so this copy takes the record as raw bytes, which
  // the accessors decode when asked.
  PartitionInfo info;
  (void)r.copy(info.bytes.data(), info.bytes.size());
  return info;
}

// States 0 and 1 are refused and 2 is the lowest accepted. A state of 1 gives InvalidFipsState
// with 1 as its argument.
std::expected<void, PartitionInfoVerificationError> verify_partition_info(const PartitionInfo& info) {
  const uint8_t state = info.fips_state();
  if (state < 2) {
    ORV_ERROR(kPartitionTarget, "Invalid FIPS state: {}. Must be greater than or equal to 2", state);
    return std::unexpected(PartitionInfoVerificationError(
        PartitionInfoVerificationError::Kind::InvalidFipsState, {state}));
  }
  return {};
}

// --- HSM information ----------------------------------------------------------------------------

std::string HSMInfo::label() const { return text_field(std::span(bytes).first(50)); }
// The text fields lie back to back: label in bytes 0 to 49, model in 50 to 81, serial number in 82
// to 113. Changing one width moves the fields after it.
std::string HSMInfo::model() const { return text_field(std::span(bytes).subspan(50, 32)); }
std::string HSMInfo::serial_number() const { return text_field(std::span(bytes).subspan(82, 32)); }
// This record is big-endian, unlike the little-endian fields of the cluster reply.
uint32_t HSMInfo::fips_state() const { return orv::get_be32(bytes.data() + 168); }
ComponentVersion HSMInfo::firmware_version() const { return {bytes[214], bytes[215]}; }

template <>
CreateGetHSMInfoRequestError from_ffi_error<CreateGetHSMInfoRequestError>(HsmRequestFfiError e) {
  using K = CreateGetHSMInfoRequestError::Kind;
  // Unlike the partition conversion, this one supplies its own text for a library return code.
  return convert_ffi_error(std::move(e), FfiConversion<CreateGetHSMInfoRequestError>::logging(
                                             kHsmInfoTarget, "HsmRequestFfiError: {}",
                                             K::InternalError, K::FfiUnhandledRc,
                                             "zeph1_api Return Code: {}"));
}

std::expected<HsmRequest, CreateGetHSMInfoRequestError> create_get_hsm_info_request(
    uint32_t session_handle) {
  ORV_TRACE(kHsmInfoTarget, "Creating GetHSMInfo request packet");
  return request_from_vqx2<CreateGetHSMInfoRequestError>(
      [&](packet_info* out) { return Vqx2GetHSMInfoCommon(session_handle, out, kHsmInfoKind); });
}

// Borrows the response and checks only the packet status, so the caller can still move the
// response into extract_hsm_info_from_response afterwards.
std::expected<void, FirmwareError> verify_get_hsm_info_response(const HsmResponse& response) {
  return from_u32_to_firmware_error(response.header().status);
}

std::expected<HSMInfo, ProcessGetHSMInfoResponseError> extract_hsm_info_from_response(
    HsmResponse response) {
  using K = ProcessGetHSMInfoResponseError::Kind;
  const ByteBuf payload = std::move(response).into_payload();
  if (!check_reply_record(kHsmInfoTarget, "getting HSM info", payload.span(), kHsmInfoReplySize)) {
    return std::unexpected(ProcessGetHSMInfoResponseError(K::HsmResponseProcessingFailed));
  }
  ORV_TRACE(kHsmInfoTarget, "Successfully processed response of getting HSM info.");
  orv::WireReader r(payload.span());
  const auto header = ResponseHeader::read(r);
  const uint32_t code = header ? header->ulResponseCode : 0;
  // Any nonzero code is a failure here. It is not passed through the result code table; the raw
  // number travels in the error.
  if (code != 0) {
    ORV_ERROR(kHsmInfoTarget, "HSM failed to get HSM info: {}.", code);
    return std::unexpected(ProcessGetHSMInfoResponseError(
        K::HsmOperationFailed,
        HsmResponseProcessingError(HsmResponseProcessingError::Kind::GeneralHsmError,
                                   {"GetHSMInfo Failed", code})));
  }
  ORV_TRACE(kHsmInfoTarget, "GetHSMInfo response successful.");
  // The reader is past the header, so skipping 4 more bytes brings it to the record.
  HSMInfo info;
  (void)(r.skip(4) && r.copy(info.bytes.data(), info.bytes.size()));
  return info;
}

}  // namespace orvelant::zeph1
