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

// One command record (none when cmd_len is 0) and a reply of out_len bytes (at most 32) that
// begins with a ResponseHeader: the full rule when `full`, else the transport rule.
inline uint32_t record_request(uint16_t opcode, uint32_t handle, const uint8_t* cmd, uint32_t cmd_len, bool full,
                               uint32_t out_len = kStdResponse) {
  uint8_t reply[32] = {};
  if (out_len > sizeof reply) return ERR_BUFFER_TOO_BIG;
  Request r(opcode);
  r.desc().sess_handle = masked(handle);
  if (cmd_len) r.in(cmd, cmd_len);
  r.data_len(cmd_len);
  if (out_len) r.out(reply, out_len);
  r.reply_len(out_len);
  const uint32_t rc = r.send(nullptr);
  return full ? full_chain(rc, r, reply) : transport_chain(rc, r);
}

}  // namespace vorlin::detail
