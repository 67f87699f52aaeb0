// HSM result codes as the provider reports them: FirmwareError, the classification of every
// named result code, and the standard check of a response whose payload is one response header.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "orvelant/core/error.h"
#include "orvelant/util/slice.h"
#include "orvelant/zeph1/binding.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::zeph1 {

// Turns the numeric result codes of HSM replies into FirmwareError values with a message, a cause
// and a retry rule. Callers start from a whole response, a parsed header or a bare code, and get
// either success or one error. The ResultCodeInfo rows tie each named code to success or to a
// Kind, and the Kind selects the kVariants row that holds the text and the rules. The code itself
// travels inside the error only for kinds whose text shows it, which carries_code decides and
// firmware_error_code reads back.
struct FirmwareErrorKinds {
  static constexpr std::string_view kTypeName = "FirmwareError";
  // The numeric value of a kind is its row number in kVariants, because carries_code indexes the
  // table with it, so a kind and its row must be inserted or moved together. DeviceFailure, for
  // example, has value 5 and its text stands in the sixth row. A kind out of step with its row
  // would be judged by a neighbour's text.
  enum class Kind : uint8_t {
    UnMappedErrorCode, InternalError, OfficerNotLoggedIn, FunctionFailed, KeyNotPermitted,
    DeviceFailure, BadArguments, InvalidLength, InvalidSession, InvalidUserType,
    AnotherUserAlreadyLoggedIn, UserAlreadyLoggedIn, LoginPending, UserNotLoggedIn, LoginFailure,
    UserLocked, InvalidObject, InvalidKey, InvalidKeyLength, KeyTypeInconsistent, KeyNotFound,
    UnextractableKey, MaxObjects, KeySize, InProgress, AttributeValueInvalid,
    AttributeTypeInvalid, AttributeReadOnly, PinIncorrect, PinNotSet, TemplateInconsistent,
    ReadWriteSoAlreadyExists, TokenNotPresent, HsmResponseProcessing, UseDifferentNode,
    ObjectNotSynced, ObjectNotInAllServers, Certificate, Policy, InvalidQuorumUser,
    InvalidQuorumMValue, InvalidQuorumService, QuorumFailed, DuplicateQuorumUser,
    UnwrappingKeyInvalid, UnwrappingKeyInconsistent, WrappingKeyInvalid, WrappingKeyInconsistent,
    TooManyRecords, InvalidInputData,
  };
  // Has value 49, matching the fifty rows of kVariants; a kind appended later needs its own row
  // and becomes the new kLast. Five rows permit a retry: FunctionFailed, DeviceFailure,
  // LoginPending, ObjectNotSynced and ObjectNotInAllServers. Of these, LoginPending is the only
  // one whose cause is the caller. InProgress and UseDifferentNode, whatever their wording
  // suggests, are RetryRule::No.
  static constexpr Kind kLast = Kind::InvalidInputData;
  // Kinds whose text shows a code carry the result code that produced them.
  static constexpr KindRow kVariants[] = {
      {"UnMappedErrorCode", "An unmapped error code, {:code}, was returned while processing the request.", CauseRule::System, RetryRule::No},
      {"InternalError", "An unexpected error has occurred while processing the request. Internal error code: {:code}", CauseRule::System, RetryRule::No},
      {"OfficerNotLoggedIn", "An authenticated CO is required for this action.", CauseRule::Caller, RetryRule::No},
      {"FunctionFailed", "An expected error has occurred while processing the request. Internal error code: {:code}", CauseRule::System, RetryRule::Yes},
      {"KeyNotPermitted", "The key used does not support the requested operation.", CauseRule::Caller, RetryRule::No},
      {"DeviceFailure", "The device failed to handle the request. Internal error code: {:code}", CauseRule::System, RetryRule::Yes},
      {"BadArguments", "Invalid arguments were passed to this operation. Internal error code: {:code}", CauseRule::Caller, RetryRule::No},
      {"InvalidLength", "Response buffer size is too small or length argument is too large. Internal error code: {:code}", CauseRule::Caller, RetryRule::No},
      {"InvalidSession", "Invalid session handle passed in the command. Internal error code: {:code}", CauseRule::Caller, RetryRule::No},
      {"InvalidUserType", "User type should be CO or CU. Internal error code: {:code}", CauseRule::Caller, RetryRule::No},
      {"AnotherUserAlreadyLoggedIn", "Other type of user has already logged in.", CauseRule::Caller, RetryRule::No},
      {"UserAlreadyLoggedIn", "This type of user has already logged in.", CauseRule::Caller, RetryRule::No},
      {"LoginPending", "Multi-factor authentication in progress. Login Authentication is still pending.", CauseRule::Caller, RetryRule::Yes},
      {"UserNotLoggedIn", "No user is logged in to do this operation", CauseRule::Caller, RetryRule::No},
      {"LoginFailure", "Failed to login, check authentication credentials. Internal error code: {:code}", CauseRule::Caller, RetryRule::No},
      {"UserLocked", "User login fail count has reached configured maximum value, This user is locked. Get the password reset by CO.", CauseRule::Caller, RetryRule::No},
      {"InvalidObject", "Key/Token not found or Invalid key-handle/token is passed to this operation. Internal error code: {:code}", CauseRule::Caller, RetryRule::No},
      {"InvalidKey", "Key not valid for operation.", CauseRule::Caller, RetryRule::No},
      {"InvalidKeyLength", "Key length not valid.", CauseRule::Caller, RetryRule::No},
      {"KeyTypeInconsistent", "Key type is inconsistent with this operation. Internal error code: {:code}", CauseRule::Caller, RetryRule::No},
      {"KeyNotFound", "Key not found, or you don't have permission to key. Internal error code: {:code}", CauseRule::Caller, RetryRule::No},
      {"UnextractableKey", "Specified key can not be extracted.", CauseRule::Caller, RetryRule::No},
      {"MaxObjects", "Reached the limit of Max number of supported objects.", CauseRule::Caller, RetryRule::No},
      {"KeySize", "Incorrect key length.", CauseRule::Caller, RetryRule::No},
      {"InProgress", "This operation is already in progress. Internal error code: {:code}", CauseRule::Caller, RetryRule::No},
      {"AttributeValueInvalid", "Invalid value for the given object attribute.", CauseRule::Caller, RetryRule::No},
      {"AttributeTypeInvalid", "Invalid attribute type in the object template.", CauseRule::Caller, RetryRule::No},
      {"AttributeReadOnly", "Can not modify a read only attribute.", CauseRule::Caller, RetryRule::No},
      {"PinIncorrect", "Provided Pin is incorrect.", CauseRule::Caller, RetryRule::No},
      {"PinNotSet", "User isn't initialized or user with this name doesn't exist.", CauseRule::Caller, RetryRule::No},
      {"TemplateInconsistent", "Type or value of a attribute is not correct.", CauseRule::Caller, RetryRule::No},
      {"ReadWriteSoAlreadyExists", "Cannot open read only session, because CO is already logged in.", CauseRule::Caller, RetryRule::No},
      {"TokenNotPresent", "The token was not present in its slot at the time that the function was invoked.", CauseRule::Caller, RetryRule::No},
      {"HsmResponseProcessing", "Failed to process the response received from HSM.", CauseRule::System, RetryRule::No},
      {"UseDifferentNode", "Object not available on current HSM. Please use different HSM.", CauseRule::System, RetryRule::No},
      {"ObjectNotSynced", "Object is not yet synced across nodes.", CauseRule::System, RetryRule::Yes},
      {"ObjectNotInAllServers", "Object is not yet available across all nodes.", CauseRule::System, RetryRule::Yes},
      {"Certificate", "Client or customer certificates not configured correctly. Internal error code: {:code}", CauseRule::System, RetryRule::No},
      {"Policy", "Policy is invalid or in violation. Internal error code: {:code}", CauseRule::Caller, RetryRule::No},
      {"InvalidQuorumUser", "This user is not configured for Quorum.", CauseRule::Caller, RetryRule::No},
      {"InvalidQuorumMValue", "Invalid M value for Quorum.", CauseRule::Caller, RetryRule::No},
      {"InvalidQuorumService", "Invalid Quorum service.", CauseRule::Caller, RetryRule::No},
      {"QuorumFailed", "Quorum Failed", CauseRule::Caller, RetryRule::No},
      {"DuplicateQuorumUser", "Duplicate Quorum user detected.", CauseRule::Caller, RetryRule::No},
      {"UnwrappingKeyInvalid", "Key can not be used for unwrapping.", CauseRule::Caller, RetryRule::No},
      {"UnwrappingKeyInconsistent", "Unwrapping key is not compatible for this operation.", CauseRule::Caller, RetryRule::No},
      {"WrappingKeyInvalid", "Key can not be used for wrapping.", CauseRule::Caller, RetryRule::No},
      {"WrappingKeyInconsistent", "Wrapping key is not valid for this operation.", CauseRule::Caller, RetryRule::No},
      {"TooManyRecords", "Too many operations requested for the current key.", CauseRule::Caller, RetryRule::No},
      {"InvalidInputData", "Input data or parameter is not valid for this operation. Internal error code: {:code}", CauseRule::Caller, RetryRule::No},
  };
  // The message text is the single source for this answer, so there is no separate flag to
  // maintain, but adding or removing {:code} in a text also changes whether errors of that kind
  // keep their code. BadArguments (6) has the slot and gives true; KeyNotPermitted (4) has none
  // and gives false. The kind must not lie beyond kLast, since the index is not checked.
  static constexpr bool carries_code(Kind k) {
    return kVariants[static_cast<size_t>(k)].text.find("{:code}") != std::string_view::npos;
  }
};
using FirmwareError = ErrorFamily<FirmwareErrorKinds>;

// A FirmwareError of kind k; code-carrying kinds carry `code`.
FirmwareError make_firmware_error(FirmwareError::Kind k, uint32_t code = 0);
// The carried result code of a code-carrying kind.
std::optional<uint32_t> firmware_error_code(const FirmwareError& e);

// --- The named result codes and their classification -----------------------------------------

struct ResultCodeOutcome {
  // Test this instead of comparing the code with 0: RET_AUTH_SUCCESS and RET_USER_LOGGED_IN also
  // count as success. When it is true, kind says nothing and must not be read.
  bool success;
  FirmwareError::Kind kind;  // when !success
};
struct ResultCodeInfo {
  // The table is ascending by this field, so a new row goes in at its value's place and not simply
  // at the end.
  uint32_t code;
  // A view that owns no characters; the text it points to has to outlive the row, as a string
  // literal does.
  std::string_view name;
  ResultCodeClass cls;
  // Holds only a Kind, not a finished error, so the code has to be added from this row's code
  // field when a code-carrying error is built, as with the second argument of make_firmware_error.
  ResultCodeOutcome outcome;
};
// Every named code of the four result-code enumerations, in ascending order.
std::span<const ResultCodeInfo> result_code_table();
// The pointer leaves room for a code that has no row, so test it before reading through it. Such
// codes still have a defined classification, UnMappedErrorCode.
const ResultCodeInfo* find_result_code(uint32_t code);

// Classifies a result code: success (0, RET_AUTH_SUCCESS, RET_USER_LOGGED_IN) or the error.
// Codes without a name become UnMappedErrorCode (logged at error level).
std::expected<void, FirmwareError> from_u32_to_firmware_error(uint32_t code);

// The error of treating a success code as an error.
struct ResponseCodeToFirmwareErrorConversionErrorKinds {
  static constexpr std::string_view kTypeName = "ResponseCodeToFirmwareErrorConversionError";
  // Arises only in the direction of firmware_error_try_from: code 0 passes
  // from_u32_to_firmware_error as success, but there is no FirmwareError to make from it, so the
  // conversion to an error fails with this kind and shows the code.
  enum class Kind : uint8_t { ResponseCodeToFirmwareErrorConversionError };
  static constexpr Kind kLast = Kind::ResponseCodeToFirmwareErrorConversionError;
  static constexpr KindRow kVariants[] = {
      {"ResponseCodeToFirmwareErrorConversionError",
       "Failed to map response code firmware error. Internal error code: {:code}",
       CauseRule::System, RetryRule::No},
  };
};
using ResponseCodeToFirmwareErrorConversionError =
    ErrorFamily<ResponseCodeToFirmwareErrorConversionErrorKinds>;

// The classification seen from the error side: a success code is itself an error here.
std::expected<FirmwareError, ResponseCodeToFirmwareErrorConversionError> firmware_error_try_from(
    uint32_t code);
// A reply that could not be read: logged, and HsmResponseProcessing.
FirmwareError firmware_error_from(const util::ConversionError& e);

// Checks a response whose payload is exactly one response header: its header status, then the
// response code inside the payload.
std::expected<void, FirmwareError> verify_response_headers(HsmResponse response,
                                                           std::string_view operation);
// For a caller that already holds a parsed header: it sees no payload, so a response code inside
// the payload is not covered, unlike in verify_response_headers. None of the FirmwareError texts
// has a slot for the operation name, so the returned message does not tell which operation failed.
std::expected<void, FirmwareError> verify_l3_header(const ResponseHeader& header,
                                                    std::string_view operation);

struct OpenSessionRequestErrorKinds {
  static constexpr std::string_view kTypeName = "OpenSessionRequestError";
  // Separates an error met while generating the request, which is wrapped and shown through
  // {inner}, from a return code of the zeph1_api library that has no handling of its own.
  enum class Kind : uint8_t { UnexpectedRequestGenerationError, FfiUnhandledRc };
  static constexpr Kind kLast = Kind::FfiUnhandledRc;
  // The library's return code is printed through {:X8}, not through the {:code} slot that marks
  // HSM result codes in FirmwareError; keep the two kinds of number apart when reading logs.
  static constexpr KindRow kVariants[] = {
      core::wraps_error("UnexpectedRequestGenerationError",
                        "Failed to generated HSM request. Error: {inner}"),
      {"FfiUnhandledRc", "Unhandled return code received from zeph1_api. Error: {:X8}.",
       CauseRule::System, RetryRule::No},
  };
};
using OpenSessionRequestError = ErrorFamily<OpenSessionRequestErrorKinds>;

}  // namespace orvelant::zeph1
