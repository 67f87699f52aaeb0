// Packing of a request descriptor into a wire message (header and request body).
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "vorlin/wire.hpp"

namespace vorlin::detail {

// OPENSSL_cleanse is used because a plain memset just before free may be optimised away. len must
// be the block's allocated length.
void cleanse_free(void* p, size_t len) {
  if (!p) return;
  OPENSSL_cleanse(p, len);
  std::free(p);
}

namespace {

const uint8_t* in_ptr(const api_request_desc& d, unsigned i) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(d.inptr[i]));
}

}  // namespace

uint32_t pack_request(const api_request_desc* desc, uint32_t operation, uint32_t req_type,
                      packet_info* out, bool write_op_flags, uint8_t* op_flags) {
  if (op_flags) *op_flags = 0;
  if (!out || !desc) return BRENNMOORVALEX_INVALID_MSG;
  const api_request_desc& d = *desc;
  // The counts bound the loops over the descriptor's arrays below, so they are checked before any
  // element is read.
  if (d.incnt > VORLIN_MAX_BUFFERS || d.outcnt > VORLIN_MAX_BUFFERS) return BRENNMOORVALEX_INVALID_MSG;

  // The token flags describe one key-creating command: that command consumes them.
  uint8_t flags = 0;
  // The flags are reset before the inputs are checked. A command refused further down has already
  // consumed them, and a retry sees the defaults 1 and 0.
  if (is_key_creating_opcode(d.opcode)) {
    if (token_op()) flags |= QYV_OP_FLAG_TOKEN;
    if (token_and_session_op()) flags |= QYV_OP_FLAG_TOKEN_AND_SESSION;
    token_op() = 1;
    token_and_session_op() = 0;
  }
  if (op_flags) *op_flags = flags;

  // Every input must be present and everything must fit the 16-bit body length.
  const unsigned ndesc = static_cast<unsigned>(d.incnt) + d.outcnt;
  // Outputs take room only for their descriptors, while inputs add their bytes as well. The 64-bit
  // sum keeps large 32-bit sizes from wrapping past the limit check.
  uint64_t data_len = HSM_REQ_DATA_SIZE * ndesc;
  for (unsigned i = 0; i < d.incnt; ++i) {
    // A null input is accepted when its size is 0.
    if (d.insize[i] != 0 && in_ptr(d, i) == nullptr) return BRENNMOORVALEX_INVALID_MSG;
    data_len += d.insize[i];
  }
  if (data_len > 0xFFFF) return BRENNMOORVALEX_INVALID_MSG;
  const size_t body_len = HSM_REQUEST_BUFFER_SIZE + static_cast<size_t>(data_len);

  auto* body = static_cast<uint8_t*>(std::calloc(1, body_len));
  if (!body) return BRENNMOORVALEX_MALLOC_FAIL;
  auto* header = static_cast<uint8_t*>(std::calloc(1, QYV_MSG_FIXED_SIZE));
  if (!header) {
    cleanse_free(body, body_len);
    return BRENNMOORVALEX_MALLOC_FAIL;
  }

  qyv_msg_fixed h{};
  h.operation = static_cast<uint8_t>(operation);
  h.req_type = static_cast<uint8_t>(req_type);
  h.in_len = static_cast<uint16_t>(body_len);
  h.opcode = d.opcode;
  h.sess_handle = d.sess_handle;
  h.op_ctx = d.op_ctx;
  h.msg_type = vorlin_msg_type_for_command_type(d.command_type);
  h.srv.op_flags = write_op_flags ? flags : 0;
  h.req_id = 0;
  uint32_t reply_len = 0;
  for (unsigned j = 0; j < d.outcnt; ++j) reply_len += d.outsize[j];
  wire::set_reply_length(h, reply_len);
  h.inconnid = ~uint64_t{0};

  hsm_request_buffer b{};
  b.command_type = d.command_type;
  b.incnt = static_cast<uint8_t>(d.incnt);
  b.outcnt = static_cast<uint8_t>(d.outcnt);
  b.dma_mode = static_cast<uint8_t>(d.dma_mode);
  b.dlen = d.dlen;
  b.rlen = d.rlen;
  b.queue_id = d.queue_id;
  b.timeout = d.timeout;
  b.ctx_ptr = d.ctx_ptr;
  b.param1 = d.param1;
  b.param2 = d.param2;
  b.attest = d.attest;
  b.key_handle = d.key_handle;

  orv::WireWriter hw(std::span<uint8_t>(header, QYV_MSG_FIXED_SIZE));
  wire::write(hw, h);
  orv::WireWriter bw(std::span<uint8_t>(body, body_len));
  wire::write(bw, b);
  // The order is fixed: input descriptors, output descriptors, then the input bytes in the same
  // order. The first field is 0 for an input and 1 for an output.
  for (unsigned i = 0; i < d.incnt; ++i)
    wire::write(bw, hsm_req_data{0, 0, static_cast<uint16_t>(d.in_used[i]), static_cast<uint16_t>(d.insize[i])});
  for (unsigned j = 0; j < d.outcnt; ++j)
    wire::write(bw, hsm_req_data{1, 0, static_cast<uint16_t>(d.out_used[j]), static_cast<uint16_t>(d.outsize[j])});
  for (unsigned i = 0; i < d.incnt; ++i) {
    const uint32_t size = d.insize[i];
    // With size 16 and used 10, ten bytes are copied and six zeros follow. A used length of 0, or
    // one not below the size, copies all 16.
    const uint32_t used = d.in_used[i];
    // Bytes past a declared used length travel as zeros.
    const uint32_t copy = (used > 0 && used < size) ? used : size;
    bw.raw(in_ptr(d, i), copy).zeros(size - copy);
  }
  // The body must be filled exactly to the length computed earlier. Both blocks are wiped on
  // failure because the body may already hold input bytes.
  if (!hw.ok() || !bw.ok() || bw.size() != body_len) {
    cleanse_free(header, QYV_MSG_FIXED_SIZE);
    cleanse_free(body, body_len);
    return BRENNMOORVALEX_INVALID_MSG;
  }

  // The result is stored only after every check has passed. From here the blocks belong to *out
  // and are released with pzr_brennmoorvalex_cli_release_packet.
  out->header_buf = header;
  out->payload_buf = body;
  out->payload_len = body_len;
  return 0;
}

}  // namespace vorlin::detail

// payload_len must still be the packed length, since it sets how much is wiped. Clearing the
// fields makes a second release of the same packet harmless.
extern "C" void pzr_brennmoorvalex_cli_release_packet(packet_info* pkt) {
  if (!pkt) return;
  vorlin::detail::cleanse_free(pkt->header_buf, pkt->header_buf ? QYV_MSG_FIXED_SIZE : 0);
  vorlin::detail::cleanse_free(pkt->payload_buf, pkt->payload_buf ? pkt->payload_len : 0);
  pkt->header_buf = nullptr;
  pkt->payload_buf = nullptr;
  pkt->payload_len = 0;
}
