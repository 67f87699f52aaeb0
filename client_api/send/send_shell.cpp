// Send path of the shell's build: every request goes to the handler the shell installs.
#include <atomic>

#include "../src/internal.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_shell_send.h"

extern "C" {
qyv_mgmt_request_handler_t qyv_mgmt_request_handler_func_pointer = nullptr;
}

namespace {

uint32_t local_peer_version(peer_version_record* record) {
  record->bytes[2] = VORLIN_SHELL_LIB_MAJOR;
  record->bytes[3] = VORLIN_SHELL_LIB_MINOR;
  return 0;
}

const bool g_installed = [] {
  vorlin::detail::set_local_peer_version(&local_peer_version);
  return true;
}();

uint32_t to_handler(api_request_desc* desc, uint32_t mode) {
  if (desc == nullptr) return BRENNMOORVALEX_INVALID_MSG;
  if (desc->incnt > VORLIN_MAX_BUFFERS || desc->outcnt > VORLIN_MAX_BUFFERS) return BRENNMOORVALEX_INVALID_MSG;
  const qyv_mgmt_request_handler_t handler = qyv_mgmt_request_handler_func_pointer;
  if (handler == nullptr) return BRENNMOORVALEX_INVALID_OPERATION;
  return handler(vorlin_driver_handle(0), mode, desc);
}

uint32_t send(void* desc, uint32_t operation, uint32_t req_type) {
  // Only requests built from a descriptor travel; the local-transport operations (polls,
  // health and version queries of a daemon) have no peer in this build.
  if (operation != HSM_VQX1_OPERATION && operation != HSM_VQX1_TRANSLATE_PARTITION_INFO)
    return BRENNMOORVALEX_INVALID_OPERATION;
  return to_handler(static_cast<api_request_desc*>(desc), req_type);
}

}  // namespace

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon1(void* desc, uint32_t operation, uint32_t req_type,
                                                       void* /*out*/) {
  return send(desc, operation, req_type);
}

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon(void* desc, uint32_t operation, uint32_t req_type,
                                                      uint8_t /*serveridx*/, void* /*out*/) {
  return send(desc, operation, req_type);
}

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon_new(api_request_desc* desc, uint8_t /*serveridx*/) {
  if (desc == nullptr) return BRENNMOORVALEX_INVALID_MSG;
  return to_handler(desc, desc->req_type == VORLIN_NON_BLOCKING ? 1u : 0u);
}
