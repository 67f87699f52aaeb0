// The errors of key mitigation (renewing a key on the HSM that refused it for triple-DES with too
// many records) and of the operation tracking that keeps triple-DES requests off a session key
// while it is renewed.
#pragma once

#include <cstdint>
#include <string_view>

#include "orvelant/core/common_errors.h"

namespace orvelant::keys {

// KeyUnavailable: the handle; MitigationInProgress: the handle; GetProviderConnection: the text.
struct OperationTrackerErrorKinds {
  static constexpr std::string_view kTypeName = "OperationTrackerError";
  enum class Kind : uint8_t { KeyUnavailable, MitigationInProgress, GetProviderConnection };
  static constexpr Kind kLast = Kind::GetProviderConnection;
  static constexpr core::KindRow kVariants[] = {
      core::caller_row("KeyUnavailable", "Key with hsm-handle {} is not available on any HSMs."),
      core::system_row("MitigationInProgress", "Mitigation is in progress for key with handle {}."),
      core::system_row("GetProviderConnection", "Unable to get underlying provider connection: {}", true),
  };
};
using OperationTrackerError = core::ErrorFamily<OperationTrackerErrorKinds>;

// RequestCreation, Internal, ProcessResponse: the handle and the wrapped error; NodeIdNotFound:
// the node id.
struct MitigatePersistentKeyErrorKinds {
  static constexpr std::string_view kTypeName = "MitigatePersistentKeyError";
  enum class Kind : uint8_t {
    RequestCreation,
    Internal,
    ProcessResponse,
    NodeIdNotFound,
    HsmConnectionNodeIdUnavailable,
  };
  static constexpr Kind kLast = Kind::HsmConnectionNodeIdUnavailable;
  static constexpr core::KindRow kVariants[] = {
      core::wraps_error("RequestCreation",
                        "Failed to create mitigation request for persistent key with handle: {}. Reason: {inner}"),
      core::wraps_error("Internal", "Persistent key (hsm_handle: {}) mitigation failed. {inner}"),
      core::wraps_error("ProcessResponse", "Mitigation failed for persistent key with handle {}. Reason: {inner}"),
      core::system_row("NodeIdNotFound", "Node ID {} of hsm connection not found in persistent key's list."),
      core::system_row("HsmConnectionNodeIdUnavailable", "Node ID is not available from Hsm connection."),
  };
};
using MitigatePersistentKeyError = core::ErrorFamily<MitigatePersistentKeyErrorKinds>;

// Every kind carries the text of the error it stands for (MitigateFutureUnavailable none).
struct MitigateEphemeralKeyErrorKinds {
  static constexpr std::string_view kTypeName = "MitigateEphemeralKeyError";
  enum class Kind : uint8_t {
    SessionHandleRetrieval,
    ExtractMaskedObject,
    InsertMaskedObject,
    OperationTrackerUnavailable,
    MitigateFutureUnavailable,
    GetProviderConnection,
  };
  static constexpr Kind kLast = Kind::GetProviderConnection;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("SessionHandleRetrieval", "Session handle retrieval failed. Reason: {}"),
      core::system_row("ExtractMaskedObject", "Extract masked object failed. Reason: {}"),
      core::system_row("InsertMaskedObject", "Insert masked object failed. Reason: {}"),
      core::system_row("OperationTrackerUnavailable", "Operation tracker is unavailable. Reason: {}"),
      core::system_row("MitigateFutureUnavailable",
                       "UX001: Mitigation future is unavailable after mitigation is complete."),
      core::system_row("GetProviderConnection", "Unable to get underlying provider connection: {}", true),
  };
};
using MitigateEphemeralKeyError = core::ErrorFamily<MitigateEphemeralKeyErrorKinds>;

// The result of HsmKey mitigation: the kind-specific error inside.
struct MitigateKeyErrorKinds {
  static constexpr std::string_view kTypeName = "MitigateKeyError";
  enum class Kind : uint8_t { Internal };
  static constexpr Kind kLast = Kind::Internal;
  static constexpr core::KindRow kVariants[] = {
      core::wraps_error("Internal", "Key mitigation failed. Reason: {inner}"),
  };
};
using MitigateKeyError = core::ErrorFamily<MitigateKeyErrorKinds>;

}  // namespace orvelant::keys
