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
  uint64_t handle[8];
  int count;
};

// Command classes (the request buffer's command type) with numberings of their own; a command of
// any other type is a management command, named by its opcode, whatever message type carries it.
bool has_own_numbering(uint16_t command_type);
// Whether an application's command of this type travels in this message type: 'V' for management
// commands, 'X' for certificate authentication (class 9), 'W' for the other classes
// (decrypt-and-re-encrypt, class 15, among them: the daemon refuses 'q'); contexts and random
// numbers (class 2) as 'Y', or as 'V' as the daemon's own build of the client library sends them.
bool travels_in(uint16_t command_type, uint8_t msg_type);

enum class request_keys_result {
  found,      // `handle` holds what the request names (possibly nothing)
  malformed,  // the command is too short for a key it must carry, or of a mode that names none
};

request_keys_result find_request_keys(const qyv_msg_fixed& h, const uint8_t* body, size_t body_len,
                                      request_keys* out);
