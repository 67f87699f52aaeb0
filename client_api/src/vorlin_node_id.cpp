// Setting the HSM's node id.
#include "vorlin/vorlin_node_id.h"

#include "orv/bytes.h"
#include "orv/wire.h"
#include "vorlin/vorlin_api.h"

namespace {

constexpr uint32_t kHandleMask = 0x3FFFFFFFu;
constexpr uint32_t kRequestSize = 24;
constexpr uint32_t kTimeout = 120;

uint64_t addr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

extern "C" uint32_t Vqx2SetNodeId(uint32_t handle, uint32_t node_id) {
  const uint32_t masked = handle & kHandleMask;
  uint8_t cmd[kRequestSize] = {};
  // CommandHeaderWithSession: reserved[2], ulFlags, ulSessionHandle (BE), reserved1; node id at 20.
  orv::WireWriter w(std::span<uint8_t>(cmd, sizeof cmd));
  w.zeros(12).u32be(masked).zeros(4).u32be(node_id);
  uint8_t reply[RESPONSE_HEADER_SIZE] = {};

  api_request_desc d{};
  d.opcode = QD_SET_NODEID_OPCODE;
  d.sess_handle = masked;
  d.param1 = d.dlen = kRequestSize;
  d.param2 = d.rlen = RESPONSE_HEADER_SIZE;
  d.timeout = kTimeout;
  d.incnt = 1;
  d.inptr[0] = addr(cmd);
  d.insize[0] = sizeof cmd;
  d.outcnt = 1;
  d.outptr[0] = addr(reply);
  d.outsize[0] = sizeof reply;
  uint32_t rc = pzr_brennmoorvalex_cli_send_daemon(&d, HSM_VQX1_OPERATION, VORLIN_BLOCKING, 0, nullptr);
  if (rc == 0) rc = d.status;
  if (rc == 0) rc = orv::get_be32(reply);
  return rc;
}
