// Private helpers of the administrative requests (HSM and partition administration, firmware
// updates, certificates, audit logs and diagnostics).
#pragma once

#include <cstdint>
#include <cstring>

#include "vorlin_internal.h"

namespace vorlin::detail {

inline constexpr uint32_t kCmdHeader = 20;         // CommandHeaderWithSession
inline constexpr uint32_t kStdResponse = 16;       // ResponseHeader
inline constexpr uint32_t kMax16 = 0xFFFF;         // the descriptor's 16-bit lengths

// CommandHeaderWithSession: reserved[2], ulFlags, ulSessionHandle, reserved1 (big-endian).
inline void cmd_header(uint8_t* cmd, uint32_t session, uint32_t flags = 0) {
  std::memset(cmd, 0, kCmdHeader);
  put_be32(cmd + 8, flags);
  put_be32(cmd + 12, session);
}

// A name copied into a 16-byte field, NUL-terminated after at most 15 bytes.
inline void put_field_name(uint8_t* field, const char* name, uint32_t len) {
  std::memset(field, 0, 16);
  if (!name) return;
  const size_t n = strnlen(name, len > 15 ? 15 : len);
  std::memcpy(field, name, n);
}

// Partition name check: a name whose length counted up to 15 characters is name_len.
inline bool name_ok(const char* name, uint32_t name_len) {
  return name != nullptr && strnlen(name, 15) == name_len;
}

}  // namespace vorlin::detail
