// Control messages about keys sent to the HSM server, composed from the zeroed 56-byte header
// without the client library (every field little-endian): a key added to the server's key cache
// with the nodes that hold it (message 4), a key tombstoned in that cache (7), a key operation done
// (19), and the request to repair a persistent key missing on an HSM (20), whose answer arrives
// later out of band and names the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/marshal.h"

namespace orvelant::zeph1 {

namespace server_key_cache {

inline constexpr uint8_t kKeyCacheAddMsg = 4;
inline constexpr uint8_t kKeyCacheTombstoneMsg = 7;
inline constexpr uint8_t kKeyOpDoneMsg = 19;
inline constexpr uint16_t kGenerateKeyOpcode = 23;   // QD_GENERATE_KEY
inline constexpr uint16_t kTombstoneOpcode = 45;     // QD_TOMBSTONE_OBJECT
inline constexpr size_t kMaxSyncNodes = 32;
inline constexpr size_t kKeyInfoSize = 152;          // qyv_d2s_key_info

struct ServerKeyCacheRequestErrorKinds {
  static constexpr std::string_view kTypeName = "ServerKeyCacheRequestError";
  enum class Kind : uint8_t { InvalidNodeIdListParameter, TypeConversionError };
  static constexpr Kind kLast = Kind::TypeConversionError;
  static constexpr KindRow kVariants[] = {
      core::caller_row("InvalidNodeIdListParameter", "Invalid parameters supplied to the key cache request."),
      core::system_row("TypeConversionError", "Type conversion failed during request generation."),
  };
};
using ServerKeyCacheRequestError = ErrorFamily<ServerKeyCacheRequestErrorKinds>;

// The 152-byte key record: the handle, 0, 32 node slots (slot n holds n when node n is listed,
// else 0xFFFFFFFF), key state 1, seven zero bytes. Node ids of 32 or more are skipped (warning).
ByteBuf new_symmetric_key_info(uint64_t key_handle, std::span<const uint32_t> node_ids);

struct ServerKeyCache {
  // At most 32 node ids.
  static std::expected<HsmRequest, ServerKeyCacheRequestError> create_request_for_addition(
      uint64_t key_handle, std::span<const uint32_t> node_ids);
  static std::expected<HsmRequest, ServerKeyCacheRequestError> create_request_for_tombstone(
      uint64_t key_handle, std::span<const uint32_t> node_ids);
  static HsmRequest create_request_for_key_op_done();
};

}  // namespace server_key_cache

namespace persistent_key_mitigation {

inline constexpr uint8_t kMitigationMsg = 20;
inline constexpr size_t kMitigationPayloadSize = 24;

struct PersistentKeyMitigationResponseErrorKinds {
  static constexpr std::string_view kTypeName = "PersistentKeyMitigationResponseError";
  enum class Kind : uint8_t { ResponseProcessing, Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr KindRow kVariants[] = {
      core::system_row("ResponseProcessing", "Failed to process the response received."),
      {"Internal", "Persistent key mitigation failed. Reason: {inner}", CauseRule::System, RetryRule::No,
       core::SourceRule::Inner},
  };
};
using PersistentKeyMitigationResponseError = ErrorFamily<PersistentKeyMitigationResponseErrorKinds>;

// Declared for the callers; building the request cannot fail.
struct PersistentKeyMitigationRequestErrorKinds {
  static constexpr std::string_view kTypeName = "PersistentKeyMitigationRequestError";
  enum class Kind : uint8_t { PayloadSliceCreation, PayloadLengthConversion };
  static constexpr Kind kLast = Kind::PayloadLengthConversion;
  static constexpr KindRow kVariants[] = {
      core::system_row("PayloadSliceCreation", "Failed to convert mitigation request payload into byte slice."),
      core::system_row("PayloadLengthConversion", "Failed to convert mitigation request payload length {} to u16."),
  };
};
using PersistentKeyMitigationRequestError = ErrorFamily<PersistentKeyMitigationRequestErrorKinds>;

struct PersistentKeyMitigation {
  // Header pending_req and payload bytes 0-7: the handle; payload bytes 8-23: a zero time value.
  static HsmRequest create_request(uint64_t key_handle);
  static std::expected<void, PersistentKeyMitigationResponseError> process_response(HsmResponse response);
  // The key the (out-of-band) answer is about: its first 8 payload bytes.
  static std::expected<uint64_t, PersistentKeyMitigationResponseError> read_key_handle_from_response(
      const HsmResponse& response);
};

}  // namespace persistent_key_mitigation

}  // namespace orvelant::zeph1
