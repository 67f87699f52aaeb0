// Assertion convention of the event layer: log the condition, print the line, end with status 255.
#pragma once

#include "qyvd/daemon_log.h"

[[noreturn]] void evmt_fatal(const char* cond, int line);

#define EVMT_ASSERT(cond)                 \
  do {                                    \
    if (cond) evmt_fatal(#cond, __LINE__); \
  } while (0)
