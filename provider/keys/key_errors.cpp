/*
 * Translates errors of the connection, firmware and request-building layers into the error types
 * for finding and deleting a key. The translations are table lookups and switches without state.
 * An error object that matches no rule becomes an internal error that wraps the original, so that
 * its cause is kept.
 */
#include "orvelant/keys/key_errors.h"

#include <algorithm>

namespace orvelant::keys {

using connection::HsmConnectionError;
using core::DeleteObjectError;
using zeph1::FirmwareError;
using FK = FindSingleKeyError::Kind;

bool is_lost_hsm_connection(const HsmConnectionError& error) {
  return std::ranges::find(kLostHsmConnectionKinds, error.kind()) != std::end(kLostHsmConnectionKinds);
}

FindSingleKeyError find_single_key_error_from(const HsmConnectionError& error) {
  // The Disconnected result does not carry the original error; the Internal one below does.
  if (is_lost_hsm_connection(error)) return FindSingleKeyError(FK::Disconnected);
  return FindSingleKeyError(FK::Internal, core::Error(error));
}

DeleteObjectError delete_object_error_from(const HsmConnectionError& error) {
  // Tested before the lost-connection table, so an ended session reports an invalid handle whether
  // or not that table lists this kind: the key went with its session.
  if (error.kind() == HsmConnectionError::Kind::HsmSessionEnded) {
    return core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid);
  }
  if (is_lost_hsm_connection(error)) return core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected);
  return core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(error));
}

bool is_no_such_object(const FirmwareError& error) {
  return std::ranges::find(kNoSuchObjectKinds, error.kind()) != std::end(kNoSuchObjectKinds);
}

FindSingleKeyError find_single_key_error_from(const FirmwareError& error) {
  // KeyNotFound lets a caller tell an absent object from a failed search.
  if (is_no_such_object(error)) return FindSingleKeyError(FK::KeyNotFound);
  return FindSingleKeyError(FK::Internal, core::Error(error));
}

DeleteObjectError delete_object_error_from(DeleteRefusal refusal) {
  // No default label, so a compiler that checks enum switches can point out a new refusal without
  // a case; the return after the switch serves values outside the enumerators.
  switch (refusal) {
    case DeleteRefusal::ProviderFunctionFailed:
      return core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed);
    case DeleteRefusal::KeyFunctionNotPermitted:
      return core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyFunctionNotPermitted);
    case DeleteRefusal::DeviceError:
      return core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError);
    case DeleteRefusal::UserNotLoggedIn:
      return core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn);
    case DeleteRefusal::KeyHandleInvalid:
      return core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid);
    case DeleteRefusal::DeviceDisconnected:
      return core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected);
  }
  return core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed);
}

DeleteObjectError map_firmware_error_to_delete_object_error(const FirmwareError& error) {
  // The projection compares each row's firmware field with the kind, and the first matching row
  // decides. Its refusal then goes through the switch above, so a refusal reads the same whether
  // it came from the firmware or was passed in directly.
  const auto row = std::ranges::find(kDeleteRefusalRows, error.kind(), &DeleteRefusalRow::firmware);
  if (row != std::end(kDeleteRefusalRows)) return delete_object_error_from(row->refusal);
  return core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(error));
}

FindSingleKeyError find_single_key_error_from(const zeph1::find_objects::CreateFindObjectsRequestError& error) {
  using RK = zeph1::find_objects::CreateFindObjectsRequestError::Kind;
  switch (error.kind()) {
    case RK::UnsupportedAttribute:
    case RK::InvalidAttribute:
    case RK::InvalidSubTemplate:
      // An empty result of the conversion by name is not a failure: the break leads to the
      // Internal wrapper, as for the kinds below.
      if (auto same = core::convert_by_name<FindSingleKeyError>(error)) return std::move(*same);
      break;
    case RK::FfiUnhandledRc:
    case RK::InternalError:
    case RK::TypeConversionTou32:
    case RK::TypeConversionTousize:
      break;
  }
  return FindSingleKeyError(FK::Internal, core::Error(error));
}

}  // namespace orvelant::keys
