// Send path of the packing build: requests are packed and handed back to the caller unsent.
#include <cstring>

#include "../src/internal.h"
#include "../src/send_new.h"

namespace {

uint32_t send_daemon1(void* desc, uint32_t operation, uint32_t req_type, void* out) {
  switch (operation) {
    case HSM_VQX1_OPERATION:
    case HSM_VQX1_TRANSLATE_PARTITION_INFO:
      return vorlin::detail::pack_request(static_cast<const api_request_desc*>(desc), operation,
                                          req_type, static_cast<packet_info*>(out),
                                          /*write_op_flags=*/false, nullptr);
    case CLUSTER_REQUEST_STATUS: {
      // No daemon recorded per-server results: every entry reads as unknown.
      auto* rec = static_cast<cluster_status_record*>(desc);
      if (!rec) return BRENNMOORVALEX_INVALID_MSG;
      std::memset(rec->op_err, 0xFF, sizeof rec->op_err);
      return 0;
    }
    case 11: {
      if (!out) return BRENNMOORVALEX_INVALID_MSG;
      // Sub-operations 0-3 need the daemon connection this build does not have.
      return BRENNMOORVALEX_INVALID_OPERATION;
    }
    default:
      // Status queries, health dumps, version and server operations need a daemon connection.
      return BRENNMOORVALEX_INVALID_OPERATION;
  }
}

// A request of the second entry is numbered but never sent by this build: report it as not done.
uint32_t refuse_numbered(api_request_desc* desc, vorlin::detail::cli_thread_info& rec) {
  desc->req_id = vorlin::detail::next_request_number(rec, desc->req_type == VORLIN_NON_BLOCKING);
  desc->status = BRENNMOORVALEX_INVALID_OPERATION;
  return BRENNMOORVALEX_INVALID_OPERATION;
}

}  // namespace

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon1(void* desc, uint32_t operation,
                                                       uint32_t req_type, void* out) {
  return send_daemon1(desc, operation, req_type, out);
}

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon(void* desc, uint32_t operation,
                                                      uint32_t req_type, uint8_t /*serveridx*/,
                                                      void* out) {
  return send_daemon1(desc, operation, req_type, out);
}

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon_new(api_request_desc* desc, uint8_t serveridx) {
  return vorlin::detail::send_new_locked(desc, serveridx, &refuse_numbered);
}
