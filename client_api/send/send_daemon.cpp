// Send path of the daemon build: the request is packed into one wire message that is written to
// a server connection's buffered event or handed back to the caller.
#include <event2/bufferevent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../src/internal.h"
#include "../src/send_new.h"
#include "vorlin/vorlin_daemon_send.h"
#include "vorlin/wire.hpp"
#include "../src/diag.h"

namespace {

uint32_t send_daemon1(void* descp, uint32_t operation, uint32_t req_type, uint8_t serveridx, void* out) {
  if (operation > 1) return BRENNMOORVALEX_INVALID_OPERATION;
  auto* inf = static_cast<qyv_inf*>(out);
  if (inf == nullptr) {
    vorlin::diag("Error: Passed in a NULL buffer_ev\n");
    return BRENNMOORVALEX_INVALID_MSG;
  }
  auto* desc = static_cast<const api_request_desc*>(descp);
  if (desc == nullptr) return BRENNMOORVALEX_INVALID_MSG;

  packet_info pkt{};
  const uint32_t rc = vorlin::detail::pack_request(desc, operation, req_type, &pkt, false, nullptr);
  if (rc == BRENNMOORVALEX_MALLOC_FAIL) {
    vorlin::diag("t7fips_calloc failed: size %d :while sending message to Daemon socket\n",
                static_cast<int>(QYV_MSG_FIXED_SIZE + HSM_REQUEST_BUFFER_SIZE));
    return rc;
  }
  if (rc != 0) return rc;
  // in_len holds 16 bits: a longer body would be read by the server as further messages.
  if (pkt.payload_len > 0xFFFF) {
    pzr_brennmoorvalex_cli_release_packet(&pkt);
    return BRENNMOORVALEX_INVALID_MSG;
  }

  // One contiguous message: header then body. The header's serveridx is the caller's.
  const size_t size = QYV_MSG_FIXED_SIZE + pkt.payload_len;
  auto* msg = static_cast<uint8_t*>(std::calloc(1, size));
  if (msg == nullptr) {
    vorlin::diag("t7fips_calloc failed: size %d :while sending message to Daemon socket\n", static_cast<int>(size));
    pzr_brennmoorvalex_cli_release_packet(&pkt);
    return BRENNMOORVALEX_MALLOC_FAIL;
  }
  std::memcpy(msg, pkt.header_buf, QYV_MSG_FIXED_SIZE);
  std::memcpy(msg + QYV_MSG_FIXED_SIZE, pkt.payload_buf, pkt.payload_len);
  msg[offsetof(qyv_msg_fixed, srv)] = serveridx;
  // The daemon forwards commands as 'V' (command types 0 and 2), 'X' (9) or 'W' (the others).
  msg[offsetof(qyv_msg_fixed, msg_type)] =
      (desc->command_type == 0 || desc->command_type == 2) ? 86 : desc->command_type == 9 ? 88 : 87;
  pzr_brennmoorvalex_cli_release_packet(&pkt);

  uint32_t result = 0;
  if (inf->buf_type == BUFFER_EV && inf->bufptr != nullptr) {
    // A failed write is an error: the caller must not wait for a reply that cannot come.
    if (bufferevent_write(static_cast<bufferevent*>(inf->bufptr), msg, size) != 0) {
      vorlin::diag("bufferevent to server failed\n");
      result = BRENNMOORVALEX_SOCKET_SND_ERROR;
    }
  } else if (inf->buf_type == RET_PTR) {
    inf->bufptr = msg;
    return 0;
  } else {
    vorlin::diag("Connection already closed\n");
    result = BRENNMOORVALEX_SOCKET_SND_PEER_DOWN;
  }
  vorlin::detail::cleanse_free(msg, size);
  return result;
}

uint32_t refuse_numbered(api_request_desc* desc, vorlin::detail::cli_thread_info& rec) {
  desc->req_id = vorlin::detail::next_request_number(rec, desc->req_type == VORLIN_NON_BLOCKING);
  desc->status = BRENNMOORVALEX_INVALID_OPERATION;
  return BRENNMOORVALEX_INVALID_OPERATION;
}

}  // namespace

extern "C" uint32_t vorlin_daemon_msg_len(const uint8_t* msg) {
  if (msg == nullptr) return 0;
  const uint32_t in_len = static_cast<uint32_t>(msg[offsetof(qyv_msg_fixed, in_len)]) |
                          (static_cast<uint32_t>(msg[offsetof(qyv_msg_fixed, in_len) + 1]) << 8);
  return QYV_MSG_FIXED_SIZE + in_len;
}

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon1(void* desc, uint32_t operation, uint32_t req_type,
                                                       void* out) {
  return send_daemon1(desc, operation, req_type, 0, out);
}

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon(void* desc, uint32_t operation, uint32_t req_type,
                                                      uint8_t serveridx, void* out) {
  return send_daemon1(desc, operation, req_type, serveridx, out);
}

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon_new(api_request_desc* desc, uint8_t serveridx) {
  return vorlin::detail::send_new_locked(desc, serveridx, &refuse_numbered);
}
