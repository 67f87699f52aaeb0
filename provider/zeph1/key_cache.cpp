/*
 * Builds the control requests that add a symmetric key to the server key cache or tombstone it on
 * a list of nodes, and the persistent key mitigation request with its reply. Cache additions and
 * tombstones share one payload layout and differ only in message type and opcode. Payload integers
 * are written and read in little-endian order. No state is kept, so each request is made from its
 * arguments alone.
 */
#include "orvelant/zeph1/key_cache.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <vector>

#include "orv/bytes.h"
#include "orvelant/util/log.h"

namespace orvelant::zeph1 {

namespace server_key_cache {

namespace {

constexpr std::string_view kTarget = "zeph1_marshaling::key_mgmt::server_key_cache";
constexpr uint32_t kNoNode = 0xFFFFFFFF;
constexpr uint8_t kKeyStateActive = 1;

// Only a list longer than kMaxSyncNodes is refused here. Single ids that are out of range are
// handled later, in new_symmetric_key_info, and do not fail the request.
std::expected<HsmRequest, ServerKeyCacheRequestError> create_request(uint64_t key_handle,
                                                                     std::span<const uint32_t> node_ids,
                                                                     uint8_t msg_type, uint16_t opcode) {
  if (node_ids.size() > kMaxSyncNodes) {
    ORV_ERROR(kTarget, "Invalid node ID list provided for key handle: {}. node_id_list: [{}]", key_handle,
              fmt::join(node_ids, ", "));
    return std::unexpected(ServerKeyCacheRequestError(ServerKeyCacheRequestError::Kind::InvalidNodeIdListParameter));
  }
  ORV_TRACE(kTarget, "Successfully created the header for server key cache insertion.");
  ByteBuf payload = new_symmetric_key_info(key_handle, node_ids);
  ORV_TRACE(kTarget, "Successfully created the payload for symmetric key cache operation.");
  HsmRequest req = control_request(msg_type, std::move(payload));
  req.header().opcode = opcode;
  return req;
}

}  // namespace

// Lays out the key handle at byte 0, one 32-bit slot per possible node from byte 16, and the key
// state at byte 144.
ByteBuf new_symmetric_key_info(uint64_t key_handle, std::span<const uint32_t> node_ids) {
  // A slot's index is the node id itself. The list 2, 0, 2 puts 0 in slot 0 and 2 in slot 2 and
  // leaves kNoNode in the rest, so order and duplicates do not matter.
  std::array<uint32_t, kMaxSyncNodes> slots;
  slots.fill(kNoNode);
  for (uint32_t id : node_ids) {
    // The id is used as an index below, so one beyond the array must be skipped. The remaining
    // nodes still get their slots.
    if (id >= kMaxSyncNodes) {
      ORV_WARN(kTarget, "KS001 Unrecognized node ID: {}. Skipping key sync for this node.", id);
      continue;
    }
    slots[id] = id;
  }
  ORV_TRACE(kTarget, "Key handle: {}, Sync info: [{}]", key_handle, fmt::join(slots, ", "));
  // The buffer starts zeroed, so bytes that are not written below, such as 8 to 15, go out as
  // zero.
  std::vector<uint8_t> out(kKeyInfoSize, 0);
  orv::put_le64(out.data(), key_handle);
  // Slot 3 lands at 16 + 4 * 3 = 28. The slots must end by byte 144, where the state byte goes, so
  // this layout has room for at most 32 nodes.
  for (size_t i = 0; i < kMaxSyncNodes; ++i) orv::put_le32(out.data() + 16 + 4 * i, slots[i]);
  out[144] = kKeyStateActive;
  return ByteBuf::take(std::move(out));
}

std::expected<HsmRequest, ServerKeyCacheRequestError> ServerKeyCache::create_request_for_addition(
    uint64_t key_handle, std::span<const uint32_t> node_ids) {
  return create_request(key_handle, node_ids, kKeyCacheAddMsg, kGenerateKeyOpcode);
}

std::expected<HsmRequest, ServerKeyCacheRequestError> ServerKeyCache::create_request_for_tombstone(
    uint64_t key_handle, std::span<const uint32_t> node_ids) {
  return create_request(key_handle, node_ids, kKeyCacheTombstoneMsg, kTombstoneOpcode);
}

// This message is sent without a payload and names no key handle.
HsmRequest ServerKeyCache::create_request_for_key_op_done() { return control_request(kKeyOpDoneMsg); }

}  // namespace server_key_cache

namespace persistent_key_mitigation {

namespace {
constexpr std::string_view kTarget = "zeph1_marshaling::key_mgmt::persistent_key_mitigation";
}

// The handle is sent twice, at the start of the payload and in the header's pending_req field.
HsmRequest PersistentKeyMitigation::create_request(uint64_t key_handle) {
  std::vector<uint8_t> payload(kMitigationPayloadSize, 0);
  orv::put_le64(payload.data(), key_handle);
  HsmRequest req = control_request(kMitigationMsg, ByteBuf::take(std::move(payload)));
  req.header().pending_req = key_handle;
  return req;
}

// Judges the packet status only and consumes the response. If the handle is wanted from the same
// response, call read_key_handle_from_response before this.
std::expected<void, PersistentKeyMitigationResponseError> PersistentKeyMitigation::process_response(
    HsmResponse response) {
  using R = PersistentKeyMitigationResponseError;
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(R(R::Kind::Internal, std::move(status.error())));
  }
  return {};
}

std::expected<uint64_t, PersistentKeyMitigationResponseError> PersistentKeyMitigation::read_key_handle_from_response(
    const HsmResponse& response) {
  const auto payload = response.payload();
  ORV_TRACE(kTarget, "Byte slice length: {}, expect element size {}", payload.size(), kMitigationPayloadSize);
  // The size check guards the 8-byte read below.
  if (auto ok = util::check_element(payload, kMitigationPayloadSize); !ok) {
    ORV_ERROR(kTarget, "Failed to process response of persistent key mitigation. Response: <{} bytes>. Error: {}",
              payload.size(), ok.error().display());
    return std::unexpected(PersistentKeyMitigationResponseError(PersistentKeyMitigationResponseError::Kind::ResponseProcessing));
  }
  ORV_TRACE(kTarget, "Successfully deserialized response of persistent key mitigation.");
  // The handle is at offset 0, the same place and byte order that create_request uses.
  return orv::get_le64(payload.data());
}

}  // namespace persistent_key_mitigation

}  // namespace orvelant::zeph1
