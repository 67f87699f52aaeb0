/*
 * Builds two fixed-size commands in stack buffers, describes them by address and length, and
 * passes them to the library's daemon send call, whose result code is returned unchanged.
 */
#include "daemon_api_interim.h"

#include <cstring>

#include "orv/wire.h"

namespace {
// Keeps the low 30 bits of a handle: 0xC0000005 becomes 5.
constexpr uint32_t kHandleMask = 0x3FFFFFFFu;
uint64_t addr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

uint32_t daemon_build_app_initialize(const char* partition_name, qyv_inf* inf) {
  if (partition_name == nullptr || inf == nullptr) return ERR_INVALID_INPUT;
  // 16 zero bytes, then the name in a 16-byte field (at most 15 characters and a zero).
  uint8_t in[32] = {};
  // A 20-character name is cut to 15, so in[31] stays zero and ends the string.
  std::memcpy(in + 16, partition_name, strnlen(partition_name, 15));
  uint8_t out[20] = {};
  api_request_desc d{};
  d.opcode = 146;
  d.param1 = d.dlen = 32;
  d.param2 = d.rlen = 20;
  d.timeout = 120;
  d.incnt = 1;
  d.inptr[0] = addr(in);
  d.insize[0] = sizeof in;
  d.outcnt = 1;
  d.outptr[0] = addr(out);
  d.outsize[0] = sizeof out;
  return pzr_brennmoorvalex_cli_send_daemon(&d, HSM_VQX1_OPERATION, VORLIN_BLOCKING, 0, inf);
}

uint32_t daemon_build_authorize_session(uint32_t session_handle, uint32_t target, qyv_inf* inf) {
  if (inf == nullptr) return ERR_INVALID_INPUT;
  // The command bytes and the descriptor must carry the same masked handle.
  const uint32_t masked = session_handle & kHandleMask;
  uint8_t in[24] = {};
  orv::WireWriter w(std::span<uint8_t>(in, sizeof in));
  // 12 + 4 + 4 + 4 fills all 24 bytes: session at offset 12, unmasked target at 20.
  w.zeros(12).u32be(masked).zeros(4).u32be(target);
  uint8_t out[16] = {};
  api_request_desc d{};
  d.opcode = 221;
  d.sess_handle = masked;
  d.param1 = d.dlen = 24;
  d.param2 = d.rlen = 16;
  d.timeout = 120;
  d.incnt = 1;
  d.inptr[0] = addr(in);
  d.insize[0] = sizeof in;
  d.outcnt = 1;
  d.outptr[0] = addr(out);
  d.outsize[0] = sizeof out;
  return pzr_brennmoorvalex_cli_send_daemon(&d, HSM_VQX1_OPERATION, VORLIN_BLOCKING, 0, inf);
}
