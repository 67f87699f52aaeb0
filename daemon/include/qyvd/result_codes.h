// Result codes used by the daemon core: the client API's code table (one list for every program),
// and the client API version built into the daemon.
#pragma once

#include <cstdint>

#include "vorlin/vorlin_result.h"

// Version of the client API library built into the daemon, and the range the daemon supports
// (mirror of the client API's version record).
constexpr uint8_t QYV_SDK_VERSION_MAJOR = 2;
constexpr uint8_t QYV_SDK_VERSION_MINOR = 3;
