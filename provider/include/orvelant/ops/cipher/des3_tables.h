// The firmware-error maps of the triple-DES stream operations, one table per module and direction.
#pragma once

#include <array>

#include "orvelant/ops/cipher/firmware_map.h"

namespace orvelant::ops::cipher::des3_tables {

using FK = zeph1::FirmwareError::Kind;

// The TooManyRecords row counts only while key reuse is off: with it on, run_des3_request renews
// the key and retries before it consults the map, and returns its exhaustion error once every
// attempt is refused. The table names repeat those of aes_tables, so code that uses both needs the
// namespace.
inline constexpr std::array<FirmwareMapRow, 8> kEcbEncrypt = {{
    {FK::FunctionFailed, Outcome::FunctionFailed},
    {FK::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FK::DeviceFailure, Outcome::DeviceError},
    {FK::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FK::InvalidKey, Outcome::KeyHandleInvalid},
    {FK::KeyNotFound, Outcome::KeyHandleInvalid},
    {FK::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
    {FK::TooManyRecords, Outcome::DataLenRange, true},  // no log line
}};

// TooManyRecords is not mapped: it is carried whole as an internal error.
inline constexpr std::array<FirmwareMapRow, 8> kEcbDecrypt = {{
    {FK::FunctionFailed, Outcome::FunctionFailed},
    {FK::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FK::DeviceFailure, Outcome::DeviceError},
    {FK::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FK::InvalidKey, Outcome::KeyHandleInvalid},
    {FK::KeyNotFound, Outcome::KeyHandleInvalid},
    {FK::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
    {FK::InvalidInputData, Outcome::DataInvalid},
}};

// Adds BadArguments to the ECB encryption rows. TooManyRecords becomes DataLenRange as in ECB, but
// without the flag that keeps the log line away.
inline constexpr std::array<FirmwareMapRow, 9> kCbcEncrypt = {{
    {FK::FunctionFailed, Outcome::FunctionFailed},
    {FK::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FK::DeviceFailure, Outcome::DeviceError},
    {FK::BadArguments, Outcome::ArgumentsBad},
    {FK::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FK::InvalidKey, Outcome::KeyHandleInvalid},
    {FK::KeyNotFound, Outcome::KeyHandleInvalid},
    {FK::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
    {FK::TooManyRecords, Outcome::DataLenRange},
}};

// TooManyRecords has no row, as in ECB decryption. When the response processor reports that kind,
// run_des3_request does not retry a decryption, so the error goes straight to the map, even with
// key reuse on.
inline constexpr std::array<FirmwareMapRow, 9> kCbcDecrypt = {{
    {FK::FunctionFailed, Outcome::FunctionFailed},
    {FK::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FK::DeviceFailure, Outcome::DeviceError},
    {FK::BadArguments, Outcome::ArgumentsBad},
    {FK::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FK::InvalidKey, Outcome::KeyHandleInvalid},
    {FK::KeyNotFound, Outcome::KeyHandleInvalid},
    {FK::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
    {FK::InvalidInputData, Outcome::DataInvalid},
}};

inline constexpr FirmwareMap kEcbEncryptMap{kEcbEncrypt};
inline constexpr FirmwareMap kEcbDecryptMap{kEcbDecrypt};
// Shared by both CBC maps so that the two directions log the same words; the one {} takes the
// error.
inline constexpr std::string_view kCbcEveryText = "Received FirmwareError error. Error: {}";
// The true makes the map log each firmware error first, mapped or not, so a TooManyRecords that
// reaches it is logged here, while the ECB encryption row stays silent.
inline constexpr FirmwareMap kCbcEncryptMap{kCbcEncrypt, true, kCbcEveryText, ""};
inline constexpr FirmwareMap kCbcDecryptMap{kCbcDecrypt, true, kCbcEveryText, ""};

}  // namespace orvelant::ops::cipher::des3_tables
