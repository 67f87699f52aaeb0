// Requests the daemon builds for itself that belong to the client API's session family
// (application initialisation, session authorisation). Until that family is part of the client
// API library, the daemon builds them here, through the library's daemon send path.
#pragma once

#include <cstdint>

#include "vorlin/vorlin_daemon_send.h"

// QD_APP_INITIALIZE for device 0 with DMA mode 0 and the partition name.
uint32_t daemon_build_app_initialize(const char* partition_name, qyv_inf* inf);
// QD_AUTHORIZE_SESSION of `target` under `session_handle`.
uint32_t daemon_build_authorize_session(uint32_t session_handle, uint32_t target, qyv_inf* inf);
