// Texts and rows shared by the errors of the cipher, RSA, signature and wrap operations.
//
// Conventions: a wrapping kind (Device, Provider, KeyUsage, KeyCreation, Session, Data,
// Authentication, Mechanism, Attribute, Signature) carries the like-named common error, prints
// exactly its message and takes its cause and retry flag; InternalError carries any provider
// error and does the same; every other kind is a caller error that is never retried.
#pragma once

#include <string_view>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/objects.h"

namespace orvelant::core {

inline constexpr std::string_view kArgumentsBadText =
    "The argument(s) supplied to the function were in some way not appropriate.";
inline constexpr std::string_view kOperationActiveText =
    "There is already an active operation (or combination of active operations) which prevents "
    "the device from activating the specified operation.";
// The wording of the wrap and HMAC operations.
inline constexpr std::string_view kOperationActiveShortText =
    "There is already an active operation (or combination of active operations) which prevents "
    "activating the specified operation.";
inline constexpr std::string_view kTypeConversionFailureText =
    "An attempt to convert data from one type to another has failed.";

constexpr KindRow arguments_bad_row() { return caller_row("ArgumentsBad", kArgumentsBadText); }
constexpr KindRow operation_active_row() {
  return caller_row("OperationActive", kOperationActiveText);
}
constexpr KindRow type_conversion_failure_row() {
  return caller_row("TypeConversionFailure", kTypeConversionFailureText);
}
constexpr KindRow internal_error_row() { return wraps_error("InternalError"); }

// Payload helpers: a hash algorithm by its name.
inline Arg hash_arg(HashAlgorithm h) { return Arg::name(std::string(to_string(h))); }
inline Arg key_type_arg(KeyType k) { return Arg::name(std::string(to_string(k))); }
inline Arg object_class_arg(ObjectClass c) { return Arg::name(std::string(to_string(c))); }

}  // namespace orvelant::core
