// Process-wide values of the client library: per-device state, application ids, the DMA mode and
// the login-nonce table. They are shared by every thread of the process, so each is an atomic or
// sits behind a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "vorlin/vorlin_session.h"

namespace vorlin::detail {

// -1: library not initialised for the device; 0: initialised.
extern std::atomic<int32_t> VQX1_driver_handle[VORLIN_MAX_DEVICES];
// Application id per device (0xFFFFFFFF for device 0 and 0 for the others at load).
extern std::atomic<uint32_t> global_application_id[VORLIN_MAX_DEVICES];
// DMA mode of the application, fixed when it is initialised.
extern std::atomic<uint32_t> global_dma_mode;

struct login_nonce_entry {
  uint16_t len = 0;
  uint8_t bytes[VORLIN_MAX_NONCE] = {};
};

// Copy of the login-nonce entry of a device and application slot. When make_four is set and the
// entry is empty, its length becomes 4 (its bytes stay zero) before it is copied.
login_nonce_entry login_nonce_get(uint32_t device, uint32_t slot, bool make_four);

}  // namespace vorlin::detail
