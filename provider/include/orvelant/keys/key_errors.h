// How the key operations report what an HSM or a connection answered: the error of a lookup of
// one handle on one HSM (FindSingleKeyError) and the conversions into it and into the deletion's
// error. The conversions are tables, so a reader sees every mapped case in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "orvelant/connection/hsm_connection_error.h"
#include "orvelant/core/common_errors.h"
#include "orvelant/core/key_management.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/objects.h"

namespace orvelant::keys {

// Payloads: TooManyKeysFound the number of handles; UnsupportedAttribute the attribute;
// InvalidAttribute the attribute and the wrapped error; InvalidSubTemplate the sub-template kind
// and the wrapped error.
struct FindSingleKeyErrorKinds {
  static constexpr std::string_view kTypeName = "FindSingleKeyError";
  enum class Kind : uint8_t {
    Disconnected,
    KeyNotFound,
    Internal,
    TooManyKeysFound,
    UnsupportedAttribute,
    InvalidAttribute,
    InvalidSubTemplate,
  };
  static constexpr Kind kLast = Kind::InvalidSubTemplate;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("Disconnected", "Underlying connection to provider was lost"),
      {"KeyNotFound", "Key not found", core::CauseRule::Caller, core::RetryRule::Yes},
      core::wraps_common("Internal"),
      core::system_row("TooManyKeysFound", "UX000: Expected to find utmost 1 key. Found {} keys"),
      core::caller_row("UnsupportedAttribute", "Unsupported attribute provided to FindObjects. Attribute: {}."),
      core::wraps_error("InvalidAttribute", "Invalid attribute for Zeph1. Attribute: {}, Error: {inner}"),
      core::wraps_error("InvalidSubTemplate", "Invalid sub template {} for Zeph1. Error: {inner}"),
  };
};
using FindSingleKeyError = core::ErrorFamily<FindSingleKeyErrorKinds>;

// ---- Connection errors ------------------------------------------------------------------------

// The connection errors that stand for a lost or not (yet) usable HSM: connecting, disconnected,
// or refused by the rest of the fleet at login. Every other connection error is an internal one.
inline constexpr connection::HsmConnectionError::Kind kLostHsmConnectionKinds[] = {
    connection::HsmConnectionError::Kind::ConnectingInProgress,
    connection::HsmConnectionError::Kind::Disconnected,
    connection::HsmConnectionError::Kind::Login,
};
bool is_lost_hsm_connection(const connection::HsmConnectionError& error);

// Lost HSM: Disconnected; otherwise Internal holding the connection error.
FindSingleKeyError find_single_key_error_from(const connection::HsmConnectionError& error);
// A session key of an ended HSM session (HsmSessionEnded): the key-usage error KeyHandleInvalid;
// lost HSM: the device error Disconnected; otherwise the provider error InternalError holding it.
core::DeleteObjectError delete_object_error_from(const connection::HsmConnectionError& error);

// ---- Firmware errors --------------------------------------------------------------------------

// The firmware errors by which an HSM says it holds no object under the handle asked for.
inline constexpr zeph1::FirmwareError::Kind kNoSuchObjectKinds[] = {
    zeph1::FirmwareError::Kind::InvalidObject,
    zeph1::FirmwareError::Kind::InvalidKey,
    zeph1::FirmwareError::Kind::KeyNotFound,
};
bool is_no_such_object(const zeph1::FirmwareError& error);

// No such object: KeyNotFound (a caller error that may be retried); otherwise Internal holding
// the firmware error.
FindSingleKeyError find_single_key_error_from(const zeph1::FirmwareError& error);

// What a refused deletion or tombstone becomes; a firmware error without a row becomes the
// provider error InternalError holding it.
enum class DeleteRefusal : uint8_t {
  ProviderFunctionFailed,
  KeyFunctionNotPermitted,
  DeviceError,
  UserNotLoggedIn,
  KeyHandleInvalid,
  DeviceDisconnected,
};
struct DeleteRefusalRow {
  zeph1::FirmwareError::Kind firmware;
  DeleteRefusal refusal;
};
inline constexpr DeleteRefusalRow kDeleteRefusalRows[] = {
    {zeph1::FirmwareError::Kind::FunctionFailed, DeleteRefusal::ProviderFunctionFailed},
    {zeph1::FirmwareError::Kind::KeyNotPermitted, DeleteRefusal::KeyFunctionNotPermitted},
    {zeph1::FirmwareError::Kind::DeviceFailure, DeleteRefusal::DeviceError},
    {zeph1::FirmwareError::Kind::UserNotLoggedIn, DeleteRefusal::UserNotLoggedIn},
    {zeph1::FirmwareError::Kind::InvalidObject, DeleteRefusal::KeyHandleInvalid},
    {zeph1::FirmwareError::Kind::InvalidKey, DeleteRefusal::KeyHandleInvalid},
    {zeph1::FirmwareError::Kind::KeyNotFound, DeleteRefusal::KeyHandleInvalid},
    {zeph1::FirmwareError::Kind::TokenNotPresent, DeleteRefusal::DeviceDisconnected},
};
core::DeleteObjectError delete_object_error_from(DeleteRefusal refusal);
core::DeleteObjectError map_firmware_error_to_delete_object_error(const zeph1::FirmwareError& error);

// ---- Request errors ---------------------------------------------------------------------------

// The attribute errors keep their kind (UnsupportedAttribute, InvalidAttribute,
// InvalidSubTemplate, with their payloads); every other kind becomes Internal holding it.
FindSingleKeyError find_single_key_error_from(const zeph1::find_objects::CreateFindObjectsRequestError& error);

}  // namespace orvelant::keys
