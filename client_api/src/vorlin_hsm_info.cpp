// HSM information (QD_TOKEN_INFO) and partition information (QD_PARTITION_INFO) requests.
#include "vorlin/vorlin_hsm_info.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "orv/bytes.h"
#include "orv/wire.h"
#include "diag.h"

namespace {

// Clears bits 30 and 31 of a handle, so 0x80001234 travels as 0x00001234; both request builders
// below put only this masked form in the descriptor.
constexpr uint32_t kHandleMask = 0x3FFFFFFFu;
constexpr uint32_t kDefaultTimeout = 120;

uint64_t addr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// One attempt at the request with a given reply length. Only rlen and the output size follow
// out_size, and the result is the send function's own; the descriptor's status is not consulted.
uint32_t send_hsm_info(uint32_t handle, packet_info* info, uint32_t flags, uint32_t out_size) {
  // The reply buffer is only described: with the packing rule nothing is written into it here.
  uint8_t reply[GET_HSM_INFO_RESPONSE_SIZE] = {};
  api_request_desc d{};
  d.opcode = QD_TOKEN_INFO;
  d.sess_handle = handle & kHandleMask;
  // Just the two low flag bits travel: flags 5 is sent as 1.
  d.param1 = static_cast<uint16_t>(flags & 3u);
  // Stays at the long size even on the retry with the short one.
  d.param2 = GET_HSM_INFO_RESPONSE_SIZE;
  d.rlen = static_cast<uint16_t>(out_size);
  d.dlen = 0;
  d.timeout = kDefaultTimeout;
  d.outcnt = 1;
  d.outptr[0] = addr(reply);
  d.outsize[0] = out_size;
  return pzr_brennmoorvalex_cli_send_daemon(&d, HSM_VQX1_OPERATION, VORLIN_BLOCKING, 0, info);
}

// Builds the partition-information request (name checked by the caller) and hands it to the
// send function: its result; the reply lands in `reply` and the transport status in *status.
uint32_t send_partition_info(uint32_t handle, const char* name, uint32_t name_len,
                             uint8_t (&reply)[GET_PARTITION_INFO_RESPONSE_SIZE], packet_info* info,
                             uint32_t* status) {
  // Zero-filled, so a name shorter than its field is followed by zeros.
  uint8_t cmd[GET_PARTITION_INFO_COMMAND_SIZE] = {};
  const uint32_t masked = handle & kHandleMask;
  // CommandHeaderWithSession: reserved[2], ulFlags, ulSessionHandle (BE), reserved1; name at 20.
  orv::WireWriter w(std::span<uint8_t>(cmd, sizeof cmd));
  // 12 zero bytes, the 4-byte handle at 12 and 4 more zeros put the name at byte 20.
  w.zeros(12).u32be(masked).zeros(4).raw(name, name_len);
  if (!w.ok()) return ERR_INVALID_INPUT;

  api_request_desc d{};
  d.opcode = QD_PARTITION_INFO;
  d.sess_handle = masked;
  d.param1 = d.dlen = GET_PARTITION_INFO_COMMAND_SIZE;
  d.param2 = d.rlen = GET_PARTITION_INFO_RESPONSE_SIZE;
  d.timeout = kDefaultTimeout;
  d.incnt = 1;
  d.inptr[0] = addr(cmd);
  d.insize[0] = sizeof cmd;
  d.outcnt = 1;
  d.outptr[0] = addr(reply);
  d.outsize[0] = sizeof reply;
  const uint32_t rc = pzr_brennmoorvalex_cli_send_daemon(&d, HSM_VQX1_OPERATION, VORLIN_BLOCKING, 0, info);
  *status = d.status;
  return rc;
}

}  // namespace

// Asks for the long reply first and repeats the request once with the short length, only for
// RET_RESULT_SIZE. Any other result, and whatever the second attempt gives, goes back unchanged.
extern "C" uint32_t Vqx2GetHSMInfoCommon(uint32_t handle, packet_info* info, uint32_t flags) {
  if (info == nullptr) return ERR_INVALID_INPUT;
  uint32_t rc = send_hsm_info(handle, info, flags, GET_HSM_INFO_RESPONSE_SIZE);
  // HSMs that return the short form answer the long request with RET_RESULT_SIZE.
  if (rc == RET_RESULT_SIZE) rc = send_hsm_info(handle, info, flags, GET_HSM_INFO_SHORT_RESPONSE_SIZE);
  return rc;
}

// The device number becomes the handle's top two bits: device 2 gives 0x80000000.
extern "C" uint32_t Vqx2GetHSMInfo(uint32_t device, packet_info* info) {
  return Vqx2GetHSMInfoCommon(device << 30, info, 0);
}
extern "C" uint32_t Vqx2GetHSMInfo2(uint32_t handle, packet_info* info) { return Vqx2GetHSMInfoCommon(handle, info, 0); }
extern "C" uint32_t Vqx2GetHSMInfoNew(uint32_t handle, packet_info* info) { return Vqx2GetHSMInfoCommon(handle, info, 0); }
// Differs from the plain forms by request flag bit 0.
extern "C" uint32_t Vqx2GetHSMInfoWithoutTempRead(uint32_t handle, packet_info* info) {
  return Vqx2GetHSMInfoCommon(handle, info, 1);
}
extern "C" uint32_t Vqx2GetHSMInfoWithFlags(uint32_t handle, packet_info* info, uint32_t flags) {
  return Vqx2GetHSMInfoCommon(handle, info, flags);
}

extern "C" uint32_t Vqx2GetPartitionInfoCommon(uint32_t handle, const char* name, uint32_t name_len,
                                               packet_info* info) {
  if (info == nullptr || name == nullptr || name_len < 1 || name_len > 15) return ERR_INVALID_INPUT;
  // Refuses a zero byte inside the announced length: "ab", zero, "d" with length 4 measures 2. The
  // name needs no terminator after its last byte.
  if (strnlen(name, name_len) != name_len) return ERR_INVALID_INPUT;
  uint8_t reply[GET_PARTITION_INFO_RESPONSE_SIZE] = {};  // described only: the packing rule
  uint32_t status = 0;
  // The transport status is dropped here; this form reports only the send result.
  return send_partition_info(handle, name, name_len, reply, info, &status);
}

// Waits for the answer and copies the partition data out itself, where the common form leaves the
// answer to the packet_info.
extern "C" uint32_t Vqx2GetPartitionInfoDirect(uint32_t handle, const char* name, uint32_t name_len,
                                               PartitionInfo* out) {
  if (name_len == 0 || name_len > 15) {
    vorlin::diag("\nInvalid partition name len [%d] and Max len [%d]", static_cast<int>(name_len), 15);
    return ERR_INVALID_INPUT;
  }
  if (name == nullptr || out == nullptr || strnlen(name, name_len) != name_len) return ERR_INVALID_INPUT;
  uint8_t reply[GET_PARTITION_INFO_RESPONSE_SIZE] = {};
  uint32_t status = 0;
  uint32_t rc = send_partition_info(handle, name, name_len, reply, nullptr, &status);
  // The first failure wins: send result, then transport status, then the code in the reply's first
  // four bytes. The reply is looked at only once the two earlier ones are zero.
  if (rc == 0) rc = status;
  if (rc == 0) rc = orv::get_be32(reply);
  // The data starts behind the response header; on any failure *out keeps its old contents.
  if (rc == 0) std::memcpy(out, reply + RESPONSE_HEADER_SIZE, sizeof *out);
  return rc;
}

extern "C" uint32_t Vqx2GetPartitionInfo(uint32_t handle, const char* name, uint32_t name_len, packet_info* info) {
  return Vqx2GetPartitionInfoCommon(handle, name, name_len, info);
}
extern "C" uint32_t Vqx2GetPartitionInfo2(uint32_t handle, const char* name, uint32_t name_len, packet_info* info) {
  return Vqx2GetPartitionInfoCommon(handle, name, name_len, info);
}
