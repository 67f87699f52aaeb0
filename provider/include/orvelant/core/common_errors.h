// The common error families that per-operation errors embed.
//
// A per-operation error wraps a common error in a kind named after the family (Provider, Session,
// Device, KeyUsage, Attribute, Authentication, Data, Mechanism, Signature, KeyCreation). Such a kind
// uses `wraps_common(name)` as its table row: it displays the common error's text unchanged and
// forwards cause, retry flag and source (so a wrapped CommonProviderError::InternalError reports
// its inner error as source, and every other common error reports none).
#pragma once

#include <string>

#include "orvelant/core/error.h"

namespace orvelant::core {

// The row of a kind that wraps a common error.
constexpr KindRow wraps_common(std::string_view name) {
  // The text, cause and source set here are what detail::wrap_kind_index compares, along with the
  // name, when it looks for a family's wrapping row. Changing one of the three makes that search
  // return -1, and the implicit conversion from a common error into the operation's error stops
  // compiling.
  return {name, "{inner}", CauseRule::Inner, RetryRule::Inner, SourceRule::InnerSource};
}
// The row of a kind that wraps an arbitrary error (`Internal`, `InternalError`).
constexpr KindRow wraps_error(std::string_view name, std::string_view text = "{inner}") {
  // Unlike wraps_common, source() on such a kind yields the wrapped error itself, not that error's
  // source. Because of this rule wrap_kind_index passes over the row whatever its name, so an
  // error gets into it by naming the kind or through a kind_for overload.
  return {name, text, CauseRule::Inner, RetryRule::Inner, SourceRule::Inner};
}
// The row of an operation-specific kind: a caller error that is not retryable unless stated.
constexpr KindRow caller_row(std::string_view name, std::string_view text) {
  // The source rule is left at its KindRow default, None, so a kind built from this row reports no
  // underlying error.
  return {name, text, CauseRule::Caller, RetryRule::No};
}
// Retry has to be asked for: a system fault counts as not retryable unless the row passes true, as
// KeyAvailabilityCheckFailed and CommonKeyCreationError do below.
constexpr KindRow system_row(std::string_view name, std::string_view text, bool retry = false) {
  return {name, text, CauseRule::System, retry ? RetryRule::Yes : RetryRule::No};
}

struct CommonProviderErrorKinds {
  static constexpr std::string_view kTypeName = "CommonProviderError";
  // This is the lookup key for implicit conversion. An operation's table accepts this family when
  // it holds a wraps_common row with exactly this name, and without one the converting constructor
  // drops out at compile time.
  static constexpr std::string_view kWrapName = "Provider";
  // ErrorFamily casts the kind straight to an index into kVariants, so HostMemory, value 1, reads
  // the second row. The enumerators must therefore keep their implicit numbering from 0 and the
  // order of the rows.
  enum class Kind : uint8_t { InternalError, HostMemory, FunctionFailed, OperationNotImplemented };
  // ErrorFamily asserts that the table has kLast + 1 rows, here 3 + 1 = 4. A kind added at the end
  // must become kLast too. The assertion checks the count alone, so two swapped rows compile and
  // give the wrong text and cause.
  static constexpr Kind kLast = Kind::OperationNotImplemented;
  // InternalError needs a wrapped error to fill {inner}, so it is built from a kind and an Error.
  // OperationNotImplemented takes one argument, the operation to show in its {}.
  static constexpr KindRow kVariants[] = {
      wraps_error("InternalError"),
      system_row("HostMemory",
             "The host does not have sufficient memory to perform the requested function."),
      system_row("FunctionFailed", "The requested function could not be performed."),
      caller_row("OperationNotImplemented", "The following operation is not implemented: {}."),
  };
};
using CommonProviderError = ErrorFamily<CommonProviderErrorKinds>;

struct CommonSessionErrorKinds {
  static constexpr std::string_view kTypeName = "CommonSessionError";
  static constexpr std::string_view kWrapName = "Session";
  enum class Kind : uint8_t { SessionHandleInvalid, SessionClosed, SessionReadOnly };
  static constexpr Kind kLast = Kind::SessionReadOnly;
  // The session kinds all count as caller errors and are not retryable, including SessionClosed,
  // where the session ended while the call was running.
  static constexpr KindRow kVariants[] = {
      caller_row("SessionHandleInvalid",
             "The specified session handle was invalid at the time that the function was "
             "invoked."),
      caller_row("SessionClosed", "The session was closed during the execution of the function."),
      caller_row("SessionReadOnly", "A write operation was attempted on a read-only session"),
  };
};
using CommonSessionError = ErrorFamily<CommonSessionErrorKinds>;

struct CommonDeviceErrorKinds {
  static constexpr std::string_view kTypeName = "CommonDeviceError";
  static constexpr std::string_view kWrapName = "Device";
  enum class Kind : uint8_t { Disconnected, DeviceMemory, DeviceError };
  static constexpr Kind kLast = Kind::DeviceError;
  // Device faults are system errors, yet none is marked retryable, not even Disconnected. Row
  // names also matter to convert_by_name: converting to OpenSessionError maps Disconnected to the
  // kind of that name with its own text, while DeviceMemory has no counterpart there and gives
  // nothing.
  static constexpr KindRow kVariants[] = {
      system_row("Disconnected",
             "Communication with the device was lost during the execution of the function."),
      system_row("DeviceMemory",
             "The device does not have sufficient memory to perform the requested function."),
      system_row("DeviceError", "A problem has occurred with the device."),
  };
};
using CommonDeviceError = ErrorFamily<CommonDeviceErrorKinds>;

struct CommonKeyUsageErrorKinds {
  static constexpr std::string_view kTypeName = "CommonKeyUsageError";
  static constexpr std::string_view kWrapName = "KeyUsage";
  enum class Kind : uint8_t {
    KeyAvailabilityCheckFailed,  // payload: key text, required number of HSMs
    KeyFunctionNotPermitted,
    KeyHandleInvalid,
    KeySizeRange,
    KeyTypeInconsistent,
    UnsupportedKeyType,
  };
  static constexpr Kind kLast = Kind::UnsupportedKeyType;
  // The first row differs from the rest of the table: it is a system error and retryable, since
  // the key may reach enough HSMs later. Its two {} are filled in payload order, so the key text
  // must come before the number.
  static constexpr KindRow kVariants[] = {
      system_row("KeyAvailabilityCheckFailed",
             "Key {} does not meet the availability requirements - The key must be available on "
             "at least {} HSMs before being used.",
             true),
      caller_row("KeyFunctionNotPermitted",
             "An attempt has been made to use a key for a cryptographic purpose that the key's "
             "attributes are not set to allow it to do."),
      caller_row("KeyHandleInvalid", "The specified key handle is not valid."),
      caller_row("KeySizeRange",
             "The supplied key's size is outside the range of key sizes that it can handle."),
      caller_row("KeyTypeInconsistent",
             "The specified key is not the correct type of key to use with the specified "
             "mechanism."),
      caller_row("UnsupportedKeyType", "Key type is not supported by provider"),
  };
};
using CommonKeyUsageError = ErrorFamily<CommonKeyUsageErrorKinds>;

// Payloads: an ErrorAttribute (attribute_name() / Arg::name("Unknown")) or a SubTemplateAttribute.
struct CommonAttributeErrorKinds {
  static constexpr std::string_view kTypeName = "CommonAttributeError";
  static constexpr std::string_view kWrapName = "Attribute";
  // The first four kinds show one argument in their parentheses, and the two template kinds take
  // none. An argument made with Arg::name appears unquoted in debug output, whereas one made from
  // a plain string appears quoted.
  enum class Kind : uint8_t {
    AttributeReadOnly,
    InvalidAttribute,
    InvalidAttributeValue,
    InvalidSubTemplate,
    IncompleteTemplate,
    InvalidTemplate,
  };
  static constexpr Kind kLast = Kind::InvalidTemplate;
  static constexpr KindRow kVariants[] = {
      caller_row("AttributeReadOnly", "Read only attribute ({}) cannot be set"),
      caller_row("InvalidAttribute", "Attribute ({}) is invalid"),
      caller_row("InvalidAttributeValue", "Attribute Value for ({}) is invalid"),
      caller_row("InvalidSubTemplate", "SubTemplate ({}) is invalid"),
      caller_row("IncompleteTemplate", "Incomplete template"),
      caller_row("InvalidTemplate", "Invalid template"),
  };
};
using CommonAttributeError = ErrorFamily<CommonAttributeErrorKinds>;

struct CommonAuthenticationErrorKinds {
  static constexpr std::string_view kTypeName = "CommonAuthenticationError";
  static constexpr std::string_view kWrapName = "Authentication";
  enum class Kind : uint8_t { PinExpired, UserNotLoggedIn };
  static constexpr Kind kLast = Kind::UserNotLoggedIn;
  // Both kinds are caller errors without retry, so an expired PIN or a missing login is reported
  // as something to put right before the request is repeated.
  static constexpr KindRow kVariants[] = {
      caller_row("PinExpired", "The specified PIN has expired."),
      caller_row("UserNotLoggedIn",
             "The desired action cannot be performed because an appropriate user is not logged "
             "in."),
  };
};
using CommonAuthenticationError = ErrorFamily<CommonAuthenticationErrorKinds>;

struct CommonDataErrorKinds {
  static constexpr std::string_view kTypeName = "CommonDataError";
  static constexpr std::string_view kWrapName = "Data";
  enum class Kind : uint8_t { DataInvalid, DataLenRange };
  static constexpr Kind kLast = Kind::DataLenRange;
  static constexpr KindRow kVariants[] = {
      caller_row("DataInvalid", "The input data to the cryptographic operation was invalid."),
      caller_row("DataLenRange", "The input data to a cryptographic operation has a bad length."),
  };
};
using CommonDataError = ErrorFamily<CommonDataErrorKinds>;

struct CommonMechanismUsageErrorKinds {
  static constexpr std::string_view kTypeName = "CommonMechanismUsageError";
  // The wrapping name is shorter than the family name: an operation's row must be called
  // "Mechanism", not "MechanismUsage". The key family differs here, as its row keeps the suffix
  // and is called "KeyUsage".
  static constexpr std::string_view kWrapName = "Mechanism";
  enum class Kind : uint8_t { MechanismInvalid, MechanismParamInvalid };
  static constexpr Kind kLast = Kind::MechanismParamInvalid;
  static constexpr KindRow kVariants[] = {
      caller_row("MechanismInvalid",
             "An invalid mechanism was specified to the cryptographic operation."),
      caller_row("MechanismParamInvalid",
             "Invalid parameters were supplied to the mechanism specified to the cryptographic "
             "operation."),
  };
};
using CommonMechanismUsageError = ErrorFamily<CommonMechanismUsageErrorKinds>;

// Messages of failed verifications; the Java boundary builds these from the verify streams' own
// kinds to obtain the message.
struct CommonSignatureVerificationErrorKinds {
  static constexpr std::string_view kTypeName = "CommonSignatureVerificationError";
  // An operation's table takes this family in through a row named "Signature", without the
  // "Verification" of the type name.
  static constexpr std::string_view kWrapName = "Signature";
  enum class Kind : uint8_t { SignatureMissing, SignatureInvalid, SignatureDataLenRange };
  static constexpr Kind kLast = Kind::SignatureDataLenRange;
  static constexpr KindRow kVariants[] = {
      caller_row("SignatureMissing", "The signature was not provided for verification."),
      caller_row("SignatureInvalid", "The supplied signature is invalid."),
      caller_row("SignatureDataLenRange", "Length of signature provided is invalid."),
  };
};
using CommonSignatureVerificationError = ErrorFamily<CommonSignatureVerificationErrorKinds>;

// A new key that did not reach enough HSMs; creating it again may succeed.
// Payload: the key's identifying text, the required number of HSMs.
struct CommonKeyCreationErrorKinds {
  static constexpr std::string_view kTypeName = "CommonKeyCreationError";
  static constexpr std::string_view kWrapName = "KeyCreation";
  // The single kind repeats the family's name, so debug output and convert_by_name see
  // "CommonKeyCreationError" as the variant. Its value is 0, which matches the one-row table.
  enum class Kind : uint8_t { CommonKeyCreationError };
  static constexpr Kind kLast = Kind::CommonKeyCreationError;
  // The text differs from KeyAvailabilityCheckFailed just in its ending, "during creation" against
  // "before being used", so the two are better told apart by type than by message.
  static constexpr KindRow kVariants[] = {
      system_row("CommonKeyCreationError",
             "Key {} does not meet the availability requirements - The key must be available on "
             "at least {} HSMs during creation.",
             true),
  };
};
using CommonKeyCreationError = ErrorFamily<CommonKeyCreationErrorKinds>;

// The braces build the payload vector in template order. With key "k1" and 2 required HSMs,
// display() gives "Key k1 does not meet the availability requirements - The key must be available
// on at least 2 HSMs during creation."
inline CommonKeyCreationError key_creation_error(std::string key, uint64_t required_hsms) {
  return CommonKeyCreationError(CommonKeyCreationError::Kind::CommonKeyCreationError,
                                {Arg(std::move(key)), required_hsms});
}
// Takes the same payload as key_creation_error but returns the key usage family, so it converts
// into an operation's "KeyUsage" row rather than its "KeyCreation" row.
inline CommonKeyUsageError key_availability_error(std::string key, uint64_t required_hsms) {
  return CommonKeyUsageError(CommonKeyUsageError::Kind::KeyAvailabilityCheckFailed,
                             {Arg(std::move(key)), required_hsms});
}

}  // namespace orvelant::core
