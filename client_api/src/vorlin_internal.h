// Private helpers shared by the request builders of sessions, login, tokens and the file readers.
#pragma once

#include <cstdint>
#include <cstring>

#include "orv/bytes.h"
#include "vorlin/vorlin_api.h"

namespace vorlin::detail {

using orv::get_be16;
using orv::get_be32;
using orv::get_be64;
using orv::get_le32;
using orv::put_be16;
using orv::put_be32;
using orv::put_be64;
using orv::put_le32;

// Handles: bits 30-31 name the device; most commands carry the masked handle.
constexpr uint32_t kHandleMask = 0x3FFFFFFFu;
constexpr uint32_t kAppBits = 0x3FFFC000u;
inline uint32_t masked(uint32_t h) { return h & kHandleMask; }

// One request descriptor on the stack, zero-filled, with the default time-out of 120 seconds.
class Request {
 public:
  // Fills the caller's descriptor when one is given (non-blocking calls whose descriptor must
  // outlive the call), else one of its own.
  explicit Request(uint16_t opcode, api_request_desc* external = nullptr)
      : d_(external ? *external : own_) {
    std::memset(&d_, 0, sizeof d_);
    d_.opcode = opcode;
    d_.timeout = 120;
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  api_request_desc& desc() { return d_; }
  const api_request_desc& desc() const { return d_; }

  void in(const void* p, uint32_t size) {
    d_.inptr[d_.incnt] = reinterpret_cast<uintptr_t>(p);
    d_.insize[d_.incnt] = size;
    ++d_.incnt;
  }
  void out(void* p, uint32_t size) {
    d_.outptr[d_.outcnt] = reinterpret_cast<uintptr_t>(p);
    d_.outsize[d_.outcnt] = size;
    ++d_.outcnt;
  }
  // Sets dlen and param1 together, and rlen and param2 together.
  void data_len(uint32_t n) { d_.dlen = d_.param1 = static_cast<uint16_t>(n); }
  void reply_len(uint32_t n) { d_.rlen = d_.param2 = static_cast<uint16_t>(n); }

  // Hands the descriptor to the send function. `req_type` is the request type passed to the send
  // function; the descriptor's own req_type is set by the caller where it differs.
  uint32_t send(void* info, uint32_t req_type = 0, uint32_t operation = 0) {
    return pzr_brennmoorvalex_cli_send_daemon(&d_, operation, req_type, 0, info);
  }

  uint32_t status() const { return d_.status; }
  uint32_t req_id() const { return d_.req_id; }

 private:
  api_request_desc own_;
  api_request_desc& d_;
};

// The full result rule: send result, else the descriptor's status, else the reply's code.
inline uint32_t full_chain(uint32_t rc, const Request& r, const uint8_t* reply) {
  if (rc) return rc;
  if (r.status()) return r.status();
  return get_be32(reply);
}
// The transport rule: send result, else the descriptor's status.
inline uint32_t transport_chain(uint32_t rc, const Request& r) { return rc ? rc : r.status(); }

// The cluster result rule: as the full rule, but an incomplete cluster operation on an opcode
// that allows it lets the reply's code count.
inline uint32_t cluster_chain(uint32_t rc, const Request& r, const uint8_t* reply) {
  const uint16_t op = r.desc().opcode;
  if (rc && !is_valid_cluster_ha_op_response(op, rc)) return rc;
  if (r.status() && !is_valid_cluster_ha_op_response(op, r.status())) return r.status();
  return get_be32(reply);
}

// A reply that did not fill the fixed head of its first output (the transports shorten an output
// to the bytes the reply filled) holds no count to read: it is an error, never a count of 0.
constexpr uint32_t kShortReply = BRENNMOORVALEX_INVALID_MSG;
inline bool head_short(const Request& r, uint32_t head) {
  return r.desc().outcnt == 0 || r.desc().outsize[0] < head;
}

inline void copy_req_id(const Request& r, uint32_t* out) {
  if (out) *out = r.req_id();
}

// A user name in a fixed field: the name's bytes, a zero, zero fill (the field is zero-filled
// beforehand by the caller).
inline void put_name(uint8_t* field, size_t field_size, const char* name, size_t len) {
  if (len >= field_size) len = field_size - 1;
  len = strnlen(name, len);  // never read past the caller's string
  std::memcpy(field, name, len);
  field[len] = 0;
}

}  // namespace vorlin::detail
