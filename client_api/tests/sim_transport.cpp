// Test send path: requests go packed, over TLS 1.2, to one simulated HSM node (see sim_transport.h).
#include "sim_transport.h"

#include "vorlin/vorlin_api.h"

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon1(void* desc, uint32_t operation,
                                                       uint32_t req_type, void* out) {
  return vorlin::simsend::send_request(desc, operation, req_type, out);
}

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon(void* desc, uint32_t operation,
                                                      uint32_t req_type, uint8_t /*serveridx*/,
                                                      void* out) {
  return vorlin::simsend::send_request(desc, operation, req_type, out);
}

// The second entry (key information, sharing, deleting tombstoned objects): blocking, with the
// caller's selector in the header's serveridx byte.
extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon_new(api_request_desc* desc, uint8_t selector) {
  if (!desc) return BRENNMOORVALEX_INVALID_MSG;
  if (desc->incnt > VORLIN_MAX_BUFFERS || desc->outcnt > VORLIN_MAX_BUFFERS) return BRENNMOORVALEX_INVALID_MSG;
  if (desc->req_type != VORLIN_BLOCKING) return BRENNMOORVALEX_INVALID_OPERATION;
  return vorlin::simsend::send_packed(desc, VORLIN_BLOCKING, selector);
}
