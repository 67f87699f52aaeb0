// Helpers shared by the RSA and the EC/EdDSA request builders.
#pragma once

#include <cstdint>

#include "vorlin/vorlin_result.h"
#include "vorlin_internal.h"
#include "vorlin_state.h"

namespace vorlin::detail::pk {

constexpr uint32_t kTimeout = 10;
constexpr uint16_t kNamesKey = 4;     // command_type of a request that names a key
constexpr uint16_t kHostValues = 1;   // command_type of a request on host values only
constexpr uint16_t kContextMode = 7;  // command_type of a decryption into an HSM context

inline uint16_t dma_bit() { return static_cast<uint16_t>((global_dma_mode.load() & 1u) << 7); }

// The request fields every public-key request shares.
inline void setup(Request& r, uint32_t session_handle, uint32_t request_type, uint16_t command_type) {
  api_request_desc& d = r.desc();
  d.sess_handle = masked(session_handle);
  d.req_type = request_type;
  d.command_type = command_type;
  d.timeout = kTimeout;
  d.dma_mode = global_dma_mode.load();
}

// An 8-byte big-endian key handle buffer.
struct KeyBuffer {
  uint8_t b[8];
  explicit KeyBuffer(uint64_t h) { put_be64(b, h); }
};

inline void in_used(Request& r, const void* p, uint32_t size, uint32_t used) {
  r.in(p, size);
  r.desc().in_used[r.desc().incnt - 1] = used;
}
inline void out_used(Request& r, void* p, uint32_t size, uint32_t used) {
  r.out(p, size);
  r.desc().out_used[r.desc().outcnt - 1] = used;
}

// The status rule: request id stored, then the send result, else the descriptor's status.
inline uint32_t status_rule(uint32_t rc, const Request& r, uint32_t* req_id) {
  copy_req_id(r, req_id);
  return rc ? rc : r.status();
}

// The packing rule. Without a packet_info the reply came back here, so the status counts:
// a refused verification must not read as success.
inline uint32_t packing_rule(uint32_t rc, const Request& r, uint32_t* req_id, const packet_info* info) {
  if (info) return rc;
  return status_rule(rc, r, req_id);
}

// The big-endian 16-bit length the reply wrote over the first two bytes of a length variable.
inline uint16_t reply_length(const void* var) { return get_be16(static_cast<const uint8_t*>(var)); }

inline bool refused_nonblocking(uint32_t request_type, const uint32_t* req_id) {
  return request_type != 0 && req_id == nullptr;
}

// Digest size of a hash type (1 to 11), 0 for any other.
inline uint32_t hash_size(uint32_t hash) {
  static constexpr uint8_t kSizes[12] = {0, 16, 20, 32, 48, 64, 28, 16, 32, 48, 64, 28};
  return hash >= 1 && hash <= 11 ? kSizes[hash] : 0;
}

}  // namespace vorlin::detail::pk
