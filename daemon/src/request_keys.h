// The keys an application's request names. The server finds a command's keys in the command
// itself (big-endian handles at places fixed by the command and its mode), not in the request
// buffer's key field, which the application fills as it likes: so the daemon reads them where the
// server will, to apply the session-key rule to each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorlin/wire_types.h"

struct request_keys {
  // The command's own keys, in the command's order (a wrap: the wrapping key, then the key to
  // wrap), then the request buffer's key field when it names another one. Zero handles are left
  // out.
  uint64_t handle[4];
  int count;
};

enum class request_keys_result {
  found,      // `handle` holds what the request names (possibly nothing)
  malformed,  // the command is too short for a key it must carry, or of a mode that names none
};

request_keys_result find_request_keys(const qyv_msg_fixed& h, const uint8_t* body, size_t body_len,
                                      request_keys* out);
