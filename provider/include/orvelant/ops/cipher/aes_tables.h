// The firmware-error maps of the AES stream operations, one table per module and direction.
#pragma once

#include <array>

#include "orvelant/ops/cipher/firmware_map.h"

namespace orvelant::ops::cipher::aes_tables {

using FK = zeph1::FirmwareError::Kind;

// Turns the firmware error kind an HSM answers with into the outcome an ECB encryption reports.
// InvalidKey and KeyNotFound share KeyHandleInvalid, so the outcome alone does not tell the two
// apart. Each kind has a single row, so the order of the rows decides nothing. The array size must
// grow with each added row, or the initialiser does not compile. No other table in this header has
// a row for InvalidSession.
inline constexpr std::array<FirmwareMapRow, 8> kEcbEncrypt = {{
    {FK::FunctionFailed, Outcome::FunctionFailed},
    {FK::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FK::DeviceFailure, Outcome::DeviceError},
    {FK::InvalidSession, Outcome::SessionHandleInvalid},
    {FK::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FK::InvalidKey, Outcome::KeyHandleInvalid},
    {FK::KeyNotFound, Outcome::KeyHandleInvalid},
    {FK::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
}};

// InvalidKeyLength and KeySize both end in KeySizeRange, and no other AES table has a row for
// either: a KeySize error during ECB encryption matches nothing in kEcbEncrypt. InvalidInputData
// becomes DataInvalid, a row that the decryption tables have and the encryption tables lack.
inline constexpr std::array<FirmwareMapRow, 10> kEcbDecrypt = {{
    {FK::FunctionFailed, Outcome::FunctionFailed},
    {FK::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FK::DeviceFailure, Outcome::DeviceError},
    {FK::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FK::InvalidKey, Outcome::KeyHandleInvalid},
    {FK::KeyNotFound, Outcome::KeyHandleInvalid},
    {FK::InvalidKeyLength, Outcome::KeySizeRange},
    {FK::KeySize, Outcome::KeySizeRange},
    {FK::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
    {FK::InvalidInputData, Outcome::DataInvalid},
}};

// BadArguments has a row here and in the GCM tables, but not in the ECB and CTR ones, so only CBC
// and GCM turn that kind into ArgumentsBad.
inline constexpr std::array<FirmwareMapRow, 8> kCbcEncrypt = {{
    {FK::FunctionFailed, Outcome::FunctionFailed},
    {FK::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FK::DeviceFailure, Outcome::DeviceError},
    {FK::BadArguments, Outcome::ArgumentsBad},
    {FK::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FK::InvalidKey, Outcome::KeyHandleInvalid},
    {FK::KeyNotFound, Outcome::KeyHandleInvalid},
    {FK::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
}};

// The rows of kCbcEncrypt plus InvalidInputData. Neither table is derived from the other, so a
// change meant for both directions has to be made twice.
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

// The rows of kCbcEncrypt without BadArguments.
inline constexpr std::array<FirmwareMapRow, 7> kCtrEncrypt = {{
    {FK::FunctionFailed, Outcome::FunctionFailed},
    {FK::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FK::DeviceFailure, Outcome::DeviceError},
    {FK::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FK::InvalidKey, Outcome::KeyHandleInvalid},
    {FK::KeyNotFound, Outcome::KeyHandleInvalid},
    {FK::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
}};

// The rows of kCtrEncrypt plus InvalidInputData, which becomes DataInvalid.
inline constexpr std::array<FirmwareMapRow, 8> kCtrDecrypt = {{
    {FK::FunctionFailed, Outcome::FunctionFailed},
    {FK::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FK::DeviceFailure, Outcome::DeviceError},
    {FK::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FK::InvalidKey, Outcome::KeyHandleInvalid},
    {FK::KeyNotFound, Outcome::KeyHandleInvalid},
    {FK::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
    {FK::InvalidInputData, Outcome::DataInvalid},
}};

// Holds the same eight rows as kCbcEncrypt, but as its own table, so a change to one mode leaves
// the other as it was.
inline constexpr std::array<FirmwareMapRow, 8> kGcmEncrypt = {{
    {FK::FunctionFailed, Outcome::FunctionFailed},
    {FK::KeyNotPermitted, Outcome::KeyFunctionNotPermitted},
    {FK::DeviceFailure, Outcome::DeviceError},
    {FK::BadArguments, Outcome::ArgumentsBad},
    {FK::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FK::InvalidKey, Outcome::KeyHandleInvalid},
    {FK::KeyNotFound, Outcome::KeyHandleInvalid},
    {FK::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
}};

// KeyNotPermitted, InvalidKey and KeyNotFound have no row here. InvalidKey, for example, becomes
// KeyHandleInvalid in a GCM encryption but matches nothing in this table.
inline constexpr std::array<FirmwareMapRow, 6> kGcmDecrypt = {{
    {FK::FunctionFailed, Outcome::FunctionFailed},
    {FK::DeviceFailure, Outcome::DeviceError},
    {FK::BadArguments, Outcome::ArgumentsBad},
    {FK::UserNotLoggedIn, Outcome::UserNotLoggedIn},
    {FK::KeyTypeInconsistent, Outcome::KeyTypeInconsistent},
    {FK::InvalidInputData, Outcome::DataInvalid},
}};

// The maps with their logging: the CBC maps log every firmware error first.
inline constexpr FirmwareMap kEcbEncryptMap{kEcbEncrypt};
inline constexpr FirmwareMap kEcbDecryptMap{kEcbDecrypt};
// Both texts hold one {} placeholder, for the error; a reworded text has to keep exactly that one.
inline constexpr FirmwareMap kCbcEncryptMap{kCbcEncrypt, true, "Received FirmwareError error. Error: {}",
                                            "Unexpected FirmwareError, {} received."};
inline constexpr FirmwareMap kCbcDecryptMap{kCbcDecrypt, true, "Received FirmwareError error. Error: {}",
                                            "Unexpected FirmwareError, {} received."};
// Given the table alone, so its logging follows the defaults of FirmwareMap, as with the ECB and
// GCM maps.
inline constexpr FirmwareMap kCtrEncryptMap{kCtrEncrypt};
inline constexpr FirmwareMap kCtrDecryptMap{kCtrDecrypt};
inline constexpr FirmwareMap kGcmEncryptMap{kGcmEncrypt};
inline constexpr FirmwareMap kGcmDecryptMap{kGcmDecrypt};

}  // namespace orvelant::ops::cipher::aes_tables
