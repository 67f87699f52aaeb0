// Result codes used by the daemon core.
//
// The client API values below mirror the client API library's result-code table; they live here
// only until the daemon links that library, and must keep the same values.
#pragma once

#include <cstdint>

// Client API / library codes (mirror of the client API's code table).
constexpr uint32_t ERR_MEMORY_ALLOC_FAILURE = 0x40000101;
constexpr uint32_t ERR_ARGUMENTS_BAD = 0x40000206;
constexpr uint32_t RET_INVALID_INPUT = 129;

// Daemon's own codes of its bounded string and memory operations.
constexpr uint32_t ERR_INVALID_STRING_OP = 0x44400084;
constexpr uint32_t ERR_INVALID_MEMCPY_OP = 0x44400085;

// Version of the client API library built into the daemon, and the range the daemon supports
// (mirror of the client API's version record).
constexpr uint8_t QYV_SDK_VERSION_MAJOR = 2;
constexpr uint8_t QYV_SDK_VERSION_MINOR = 3;
