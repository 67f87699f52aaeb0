// The request path of the shell (see mgmt_request.h).
#include "mgmt/mgmt_request.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "mgmt/mgmt_e2e.h"
#include "mgmt/mgmt_main.h"
#include "mgmt/mgmt_server.h"
#include "mgmt_internal.h"
#include "orv/bytes.h"
#include "orv/wire.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/wire.hpp"
#include "mgmt/mgmt_report.h"

// Turns an API request descriptor into one wire message, sends it to a server in clear or as an
// encrypted end-to-end record, and copies the reply back into the caller's buffers. set_cmd_ctx
// must run before qyv_mgmt_common_request_handler, which takes both the server and the channel
// choice from cmd_ctx. server_do_op holds the connection's lock from the send to the reply,
// because replies are matched by message type and opcode alone. The cluster and status queries
// take the same path with a ready-made header in place of a descriptor.
cmd_context cmd_ctx;

namespace {

// Capacity that e2e_encrypt_send reserves for a packet. It is a starting size, not a limit:
// prepare_packet_data sets the real size and refuses a packet above kE2eMaxRecord.
constexpr uint32_t kPacketBuffer = 17000;
constexpr uint8_t kSrvFlagKeyReload = 0x01;

// The handler uses this mapping twice, for the header it sends and for the reply type it waits
// for, so both sides of an exchange carry the same value. A command type of 0 gives 0x56, 9 gives
// 0x58 and 5, for example, gives 0x57.
uint8_t msg_type_for(uint16_t command_type) {
  if (command_type == 0) return 0x56;
  if (command_type == 9) return 0x58;
  return 0x57;
}

// Descriptors hold buffer addresses as integers, hence the step through uintptr_t. The index is
// not checked here; callers keep it below VORLIN_MAX_BUFFERS.
uint8_t* out_ptr(const api_request_desc& d, unsigned i) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(d.outptr[i]));
}
const uint8_t* in_ptr(const api_request_desc& d, unsigned i) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(d.inptr[i]));
}

// Writes the whole message with one write call: 0, -1 for a short write, or the write's code.
int32_t write_message(mgmt_server* server, std::span<const uint8_t> msg) {
  // The write call takes and returns a signed 32-bit count, so a larger size would turn negative
  // in the cast and be mistaken for an error code.
  if (msg.size() > static_cast<size_t>(INT32_MAX)) return MGMT_ERR_INVALID;
  const int32_t n = server_write(server, msg.data(), static_cast<int32_t>(msg.size()));
  if (n == static_cast<int32_t>(msg.size())) return 0;
  return n < 0 ? n : MGMT_ERR_INVALID;
}

// Requests that carry a password (the partition's initialisation carries the group password and
// makes the officer; logins, user creation, password changes and per-operation authorisation
// carry the user's): command type 0.
bool carries_password(const api_request_desc& d) {
  // Opcodes are compared only under command type 0, so the same number under another command type
  // is not taken for a password request.
  if (d.command_type != 0) return false;
  switch (d.opcode) {
    case 1:  // initialisation of the partition
    case QD_CREATE_USER:
    case QD_CHANGE_PSWD:
    case QD_LOGIN:
    case QD_GENERATE_PBE_KEY:
    case QD_ALWAYS_AUTHORIZE_USER:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A null server or one without a configuration gives false, so server_send_request refuses the
// password unless the setting is present and nonzero.
bool password_may_go_in_clear(const mgmt_server* server) {
  return server != nullptr && server->config != nullptr && server->config->unencrypted_mode != 0;
}

// An existing e2e object is not enough: until its handshake is done there are no keys to encrypt
// with, and the server counts as having no channel.
bool server_uses_e2e(const mgmt_server* server) {
  return server != nullptr && server->config != nullptr && server->config->e2e != 0 && server->e2e != nullptr &&
         server->e2e->handshake_done != 0;
}

// The channel choice is a snapshot taken at this call. If the handshake completes or the channel
// goes away later, use_e2e keeps its old value until this method runs again. A null server is
// stored too, and the handler then fails with ERR_INVALID_INPUT.
void set_cmd_ctx(mgmt_server* server) {
  cmd_ctx.server = server;
  cmd_ctx.use_e2e = server_uses_e2e(server) ? 1 : 0;
}

// Sets its bit with an OR, so other flags in srv_flag survive. It changes only the struct, so it
// has to run before the header is serialised.
void srv_key_reload_needed_op(qyv_msg_fixed* header) {
  if (header != nullptr && header->opcode == QD_DELETE_USER) header->srv_flag |= kSrvFlagKeyReload;
}

// Works in two passes: the first checks every buffer and adds up the sizes, the second writes into
// a buffer of exactly that size. On the early failures msg is left untouched. The input bytes are
// copied, so the caller's input buffers are no longer needed once this returns.
int32_t build_request_message(const api_request_desc& d, uint32_t mode, WipedBytes* msg) {
  // The counts index fixed arrays in the descriptor, so they are checked before either loop reads
  // an entry.
  if (d.incnt > VORLIN_MAX_BUFFERS || d.outcnt > VORLIN_MAX_BUFFERS) return MGMT_ERR_INVALID;
  uint64_t in_total = 0, out_total = 0;
  for (unsigned i = 0; i < d.incnt; ++i) {
    // A descriptor entry stores its size in 16 bits, so 65536 would be written as 0. A null
    // pointer is accepted only for an input of zero bytes, which the copy loop skips.
    if (d.insize[i] > 0xFFFF || (d.insize[i] != 0 && in_ptr(d, i) == nullptr)) return MGMT_ERR_INVALID;
    in_total += d.insize[i];
  }
  for (unsigned i = 0; i < d.outcnt; ++i) {
    if (d.outsize[i] > 0xFFFF) return MGMT_ERR_INVALID;
    out_total += d.outsize[i];
  }
  // Outputs cost a descriptor entry each but no data bytes. With inputs of 100 and 20 bytes and
  // one output of 64, the body is the request buffer, three entries and 120 bytes of data.
  const uint64_t total =
      QYV_MSG_FIXED_SIZE + HSM_REQUEST_BUFFER_SIZE + uint64_t{HSM_REQ_DATA_SIZE} * (d.incnt + d.outcnt) + in_total;
  // in_len holds 16 bits: a longer body would be read as further messages by the server.
  if (total - QYV_MSG_FIXED_SIZE > 0xFFFF) return MGMT_ERR_INVALID;

  qyv_msg_fixed h{};
  h.sess_handle = d.sess_handle;
  h.in_len = static_cast<uint16_t>(total - QYV_MSG_FIXED_SIZE);
  h.out_len = static_cast<uint16_t>(out_total);
  h.opcode = d.opcode;
  h.inconnid = ~uint64_t{0};
  h.msg_type = msg_type_for(d.command_type);
  h.operation = static_cast<uint8_t>(mode);
  srv_key_reload_needed_op(&h);

  hsm_request_buffer rb{};
  rb.dma_mode = static_cast<uint8_t>(d.dma_mode);
  rb.incnt = static_cast<uint8_t>(d.incnt);
  rb.outcnt = static_cast<uint8_t>(d.outcnt);
  rb.param1 = d.param1;
  rb.param2 = d.param2;
  rb.dlen = d.dlen;
  rb.rlen = d.rlen;
  rb.command_type = d.command_type;
  rb.queue_id = d.queue_id;
  rb.timeout = d.timeout;
  rb.ctx_ptr = d.ctx_ptr;

  // One buffer for the whole message: header, request buffer and descriptors, then the inputs.
  msg->assign(total, 0);
  orv::WireWriter w(std::span<uint8_t>(msg->data(), msg->size()));
  vorlin::wire::write(w, h);
  vorlin::wire::write(w, rb);
  // Entries go out with the inputs first and the outputs after them, told apart by the leading 0
  // or 1. prepare_packet_data relies on the data starting right after the last entry.
  for (unsigned i = 0; i < d.incnt; ++i) {
    vorlin::wire::write(w, hsm_req_data{0, 0, static_cast<uint16_t>(d.in_used[i]), static_cast<uint16_t>(d.insize[i])});
  }
  for (unsigned i = 0; i < d.outcnt; ++i) {
    vorlin::wire::write(w,
                        hsm_req_data{1, 0, static_cast<uint16_t>(d.out_used[i]), static_cast<uint16_t>(d.outsize[i])});
  }
  for (unsigned i = 0; i < d.incnt; ++i) {
    if (d.insize[i] != 0) w.raw(in_ptr(d, i), d.insize[i]);
  }
  // Compares the bytes written with the size computed earlier. If a structure's serialised size
  // and its size constant ever differ, the message is refused here, before in_len can mislead the
  // server.
  if (!w.ok() || w.size() != total) return MGMT_ERR_INVALID;
  return 0;
}

// Rebuilds a clear message from build_request_message as the plaintext of an end-to-end record. It
// parses the header and request buffer again, skips the descriptor entries, which the packet does
// not carry, and puts its own packet header before the data. It also works out how long the one or
// two reply records may be. The outputs are set only on success.
int32_t prepare_packet_data(std::span<const uint8_t> message, qyv_msg_fixed* header, WipedBytes* packet,
                            uint32_t* reply0_len, uint32_t* reply1_len, uint32_t session) {
  if (header == nullptr || packet == nullptr || reply0_len == nullptr || reply1_len == nullptr) return MGMT_ERR_INVALID;
  orv::WireReader r(message);
  qyv_msg_fixed h{};
  hsm_request_buffer rb{};
  if (!vorlin::wire::read(r, h) || !vorlin::wire::read(r, rb) ||
      !r.skip(size_t{HSM_REQ_DATA_SIZE} * (rb.incnt + rb.outcnt))) {
    return MGMT_ERR_INVALID;
  }
  const std::span<const uint8_t> data = r.rest();
  const uint32_t dlen = rb.dlen;
  const uint32_t rlen = rb.rlen;
  // Sizes first, before anything is copied. Data beyond 8856 bytes makes a first fragment of
  // 8872 bytes whose rest follows directly; a first fragment never announces more bytes than
  // there are.
  if (dlen > kE2eTwoFragmentMax) {
    shell_error("Packet is too big\n");
    return MGMT_ERR_INVALID;
  }
  // With dlen 100 the fragment length is 100. With dlen 8860 it is 8860, still one fragment's
  // worth, and with dlen 9000 it is 8872, leaving 128 bytes to follow.
  const uint32_t frag_len = dlen > kE2eOneFragmentMax ? std::min(dlen, kE2eFragmentData) : dlen;
  const uint32_t packet_size = dlen + kE2ePacketHeader;
  uint32_t r0 = 0, r1 = 0;
  if (rlen > kE2eTwoFragmentMax) {
    shell_error("Response data is too big\n");
    return MGMT_ERR_INVALID;
  }
  // A short reply needs one record of packet header plus data. A longer one fills the first record
  // up to where the second fragment starts, and the second holds the remainder behind a 32-byte
  // header: for rlen 9000 that is 9000 - 8872 + 32 = 160 bytes.
  if (rlen <= kE2eOneFragmentMax) {
    r0 = rlen + kE2ePacketHeader;
  } else {
    r0 = kE2eSecondFragmentAt;
    r1 = rlen - kE2eFragmentData + 32;
  }
  if (packet_size > kE2eMaxRecord || r0 + r1 > kE2eMaxRecord) {
    shell_error("Exceeding max size for input or output. Can't do E2E\n");
    return MGMT_ERR_INVALID;
  }
  if (data.size() < dlen) return MGMT_ERR_INVALID;  // the descriptor announces more than it holds

  packet->assign(packet_size, 0);
  orv::WireWriter w(std::span<uint8_t>(packet->data(), packet->size()));
  // The fields are big-endian and fill 56 bytes up to and including ctx_ptr; the data follows. The
  // fragment length lands at offset 22 (16 + 4 + 2), the same offset at which get_response_buffer
  // looks for it in a reply.
  w.zeros(16).u32be(0xFFFFFFFFu).u16be(0).u16be(static_cast<uint16_t>(frag_len)).zeros(8);
  w.u32be(session).u16be(rb.command_type).u16be(rb.rlen).u16be(h.opcode);
  w.u16be(rb.param1).u16be(rb.param2).u16be(rb.dlen).u64be(rb.ctx_ptr);
  w.bytes(data.first(dlen));
  if (!w.ok()) return MGMT_ERR_INVALID;
  header->req_type = 1;
  *reply0_len = r0;
  *reply1_len = r1;
  return 0;
}

// Sends the fixed header in clear, followed by the encrypted record. The caller must pass a server
// whose e2e object is set up, and a header parsed from the same message, because this method
// changes that header to describe the record.
int32_t e2e_encrypt_send(mgmt_server* server, qyv_msg_fixed* header, std::span<const uint8_t> message) {
  WipedBytes packet;
  packet.reserve(kPacketBuffer);
  uint32_t r0 = 0, r1 = 0;
  if (prepare_packet_data(message, header, &packet, &r0, &r1, server->api_session) != 0) return MGMT_ERR_INVALID;
  WipedBytes record;
  const int32_t rc = e2e_encrypt_record_from_buffer(server->e2e, packet, &record, r0, r1);
  if (rc != 0) {
    shell_error("E2E encryption failed\n");
    return rc;
  }
  if (record.size() > 0xFFFF) return MGMT_ERR_INVALID;
  // The header still holds the length of the clear body. It must give the record's length instead,
  // or the server would read too few or too many bytes and lose the start of the next message.
  header->in_len = static_cast<uint16_t>(record.size());
  header->e2e_msg = orv::kE2eEncryptedMsg;
  WipedBytes out;
  // The space for header and record is reserved together, so appending the record does not move
  // the buffer. write_message then gets both in one piece.
  out.reserve(QYV_MSG_FIXED_SIZE + record.size());
  out.resize(QYV_MSG_FIXED_SIZE);
  orv::WireWriter w(std::span<uint8_t>(out.data(), QYV_MSG_FIXED_SIZE));
  vorlin::wire::write(w, *header);
  out.insert(out.end(), record.begin(), record.end());
  return write_message(server, out);
}

// Accepts two kinds of request. A ready message is length bytes sent as they stand, and use_e2e
// has no effect on it; a descriptor is serialised here and length is ignored. server_do_op calls
// this with the connection's lock held.
int32_t server_send_request(mgmt_server* server, const void* request, int32_t mode, bool use_e2e, uint32_t length) {
  if (server == nullptr || request == nullptr) {
    shell_error("Invalid inputs, data is NULL ");
    return static_cast<int32_t>(ERR_INVALID_INPUT);
  }
  if (server->connected.load() == 0) return MGMT_ERR_CONN_LOST;
  if (mode == kMgmtReadyMessage) {
    return write_message(server, std::span<const uint8_t>(static_cast<const uint8_t*>(request), length));
  }
  if (mode != kMgmtDescriptor) return MGMT_ERR_INVALID;

  const auto* desc = static_cast<const api_request_desc*>(request);
  // A password goes to a server only through its end-to-end channel, unless the configuration
  // puts that server in unencrypted mode: the peer the channel guards against must not be able to
  // choose the outer TLS alone by claiming that it holds no certificate.
  if (!use_e2e && carries_password(*desc) && !password_may_go_in_clear(server)) {
    shell_error("Server %d(%s) has no end-to-end channel: no password is sent to it (\"unencrypted_mode\": \"yes\" "
                "in its configuration allows that)\n",
                server->index, mgmt::detail::server_name(server));
    return MGMT_ERR_NO_CHANNEL;
  }
  WipedBytes msg;
  const int32_t built = build_request_message(*desc, 0, &msg);
  if (built != 0) {
    if (built == MGMT_ERR_NOMEM) shell_error("Cannot alloc memory for request message\n");
    return built;
  }
  if (use_e2e) {
    // The header is read back from the finished message, so the encrypted path starts from the
    // same values, including the key-reload flag, that the clear path sends.
    orv::WireReader r(msg);
    qyv_msg_fixed h{};
    if (!vorlin::wire::read(r, h)) return MGMT_ERR_INVALID;
    const int32_t rc = e2e_encrypt_send(server, &h, msg);
    if (rc != 0) shell_error("failed to send e2e request\n");
    return rc;
  }
  const int32_t rc = write_message(server, msg);
  if (rc != 0) shell_error("failed to send the request\n");
  return rc;
}

// Extracts the status and the data from a decrypted reply, joining two fragments if there are two.
// The lengths come from the packet itself, so each is compared with the plaintext's size before it
// is used.
int32_t get_response_buffer(std::span<const uint8_t> plain, WipedBytes* reply, qyv_msg_fixed* header,
                            bool is_error_msg) {
  if (plain.empty() || reply == nullptr || header == nullptr) {
    shell_error("Invalid arguments\n");
    return MGMT_ERR_INVALID;
  }
  // The packet header must be there, and every fragment length must lie inside the plaintext.
  if (plain.size() < kE2ePacketHeader) return MGMT_ERR_INVALID;
  header->status = orv::get_be32(plain.data() + 24);
  // A message marked as an error but carrying status 0 would pass for success further up, so it is
  // given a nonzero status.
  if (header->status == 0 && is_error_msg) header->status = 0x44000088u;
  const size_t f0 = orv::get_be16(plain.data() + 22);
  reply->clear();
  // A plaintext that ends at or before the second fragment's position holds one fragment only. The
  // data may be shorter than the plaintext; the bytes after it are dropped.
  if (plain.size() <= kE2eSecondFragmentAt) {
    if (kE2ePacketHeader + f0 > plain.size()) return MGMT_ERR_INVALID;
    reply->assign(plain.begin() + kE2ePacketHeader, plain.begin() + kE2ePacketHeader + f0);
    return 0;
  }
  // The first fragment may not reach into the second, and the second's header must be complete
  // before its length is read. For a 9000-byte reply with a full first fragment, f0 is 8872 and f1
  // is 128.
  if (kE2ePacketHeader + f0 > kE2eSecondFragmentAt || plain.size() < kE2eSecondFragmentData) return MGMT_ERR_INVALID;
  const size_t f1 = orv::get_be16(plain.data() + kE2eSecondFragmentAt + 22);
  if (kE2eSecondFragmentData + f1 > plain.size()) return MGMT_ERR_INVALID;
  reply->reserve(f0 + f1);
  reply->assign(plain.begin() + kE2ePacketHeader, plain.begin() + kE2ePacketHeader + f0);
  reply->insert(reply->end(), plain.begin() + kE2eSecondFragmentData, plain.begin() + kE2eSecondFragmentData + f1);
  return 0;
}

// Decrypts the payload and replaces header->status with the status found inside it. Every failure,
// in decryption or in the layout, is reported as MGMT_ERR_INVALID.
int32_t e2e_decrypt_response(mgmt_server* server, qyv_msg_fixed* header, std::span<const uint8_t> payload,
                             WipedBytes* reply) {
  WipedBytes plain;
  if (e2e_decrypt_record_from_buffer(server->e2e, payload, &plain) != 0) return MGMT_ERR_INVALID;
  if (get_response_buffer(plain, reply, header, header->e2e_msg == orv::kE2eEncryptedMsgErr) != 0) {
    shell_error("Failed to get response buffer\n");
    return MGMT_ERR_INVALID;
  }
  return 0;
}

// Reads messages until one matches msg_type and opcode. The time-out applies to each read call and
// starts anew for each message passed over, so the total wait can exceed timeout_ms. hdr_out may
// be null; otherwise it is overwritten by each header read, skipped ones included.
int32_t server_read_response(mgmt_server* server, WipedBytes* reply, uint8_t msg_type, uint16_t opcode, bool use_e2e,
                             int32_t timeout_ms, qyv_msg_fixed* hdr_out) {
  if (server == nullptr || reply == nullptr) return static_cast<int32_t>(ERR_INVALID_INPUT);
  reply->clear();
  for (;;) {
    uint8_t raw[QYV_MSG_FIXED_SIZE];
    const int32_t n = server_read_full(server, raw, sizeof raw, timeout_ms);
    if (n <= 0) return n;
    if (n < static_cast<int32_t>(sizeof raw)) {
      shell_error("Invalid response from the server\n");
      return MGMT_ERR_INVALID;
    }
    qyv_msg_fixed h{};
    orv::WireReader hr(raw, sizeof raw);
    if (!vorlin::wire::read(hr, h)) return MGMT_ERR_INVALID;
    if (hdr_out != nullptr) *hdr_out = h;
    WipedBytes payload;
    // The body is read in full even for a message that is then skipped; bytes left in the stream
    // would be taken for the next header.
    if (h.in_len != 0) {
      payload.resize(h.in_len);
      int32_t got = 0;
      while (got < h.in_len) {
        const int32_t m = server_read_timeout(server, payload.data() + got, h.in_len - got, timeout_ms);
        if (m <= 0) return m < 0 ? m : MGMT_ERR_INVALID;
        got += m;
      }
    }
    // Keep-alive replies and unsolicited messages are passed over: one exchange at a time per
    // server makes type and opcode enough to find the reply.
    if (h.msg_type != msg_type || h.opcode != opcode) continue;
    if (use_e2e) {
      const int32_t rc = e2e_decrypt_response(server, &h, payload, reply);
      if (rc != 0) return rc;
      // Copied a second time because decryption has replaced the status that the clear header
      // carried.
      if (hdr_out != nullptr) *hdr_out = h;
    } else {
      reply->swap(payload);
    }
    // RET_RESULT_SIZE counts as an answer here: the reply is kept and the caller finds the code in
    // hdr_out. With other nonzero statuses the reply is emptied and the status itself is returned.
    if (h.status == 0 || h.status == RET_RESULT_SIZE) return 0;
    reply->clear();
    return static_cast<int32_t>(h.status);
  }
}

int32_t server_do_op(mgmt_server* server, const void* request, int32_t mode, bool use_e2e, uint32_t length,
                     WipedBytes* reply, uint8_t msg_type, uint16_t opcode, int32_t timeout_ms, qyv_msg_fixed* hdr_out) {
  if (server == nullptr || request == nullptr || reply == nullptr) {
    shell_error("Invalid inputs, data is NULL ");
    return static_cast<int32_t>(ERR_INVALID_INPUT);
  }
  // A signal is ending the shell: nothing more is sent for the command that is running.
  if (mgmt_interrupted()) return MGMT_ERR_WAIT;
  // Held until the reply has been read. Without it a second thread could send in between, and each
  // might read and discard the other's reply.
  std::lock_guard<std::mutex> g(server->conn.lock);
  int32_t rc = server_send_request(server, request, mode, use_e2e, length);
  if (rc == 0) rc = server_read_response(server, reply, msg_type, opcode, use_e2e, timeout_ms, hdr_out);
  else shell_error("sending request failed: %s\n", result_to_string(rc));
  if (rc == MGMT_ERR_WAIT && mgmt_interrupted()) {
    // The exchange was cut short: the connection is out of step (a reply or part of a record may
    // still come), so the shutdown closes it without a logout of its own.
    set_server_state_disconnected(server);
  }
  return rc;
}

// Runs one descriptor against the server chosen by set_cmd_ctx. If the exchange fails, the
// descriptor comes back unchanged; otherwise its status and its output sizes are rewritten, so
// outsize must be set again before the descriptor is reused.
uint32_t qyv_mgmt_common_request_handler(int32_t /*device*/, uint32_t mode, api_request_desc* desc) {
  if (desc == nullptr) {
    shell_error("Invalid inputs, data is NULL ");
    return ERR_INVALID_INPUT;
  }
  if (mode != 0) return ERR_UNSUPPORTED_OPCODE;
  // Widened to 64 bits before the multiplication: 30 s becomes 30000 ms, while 3000000 s would
  // exceed a signed 32-bit value and is held at INT32_MAX.
  const int32_t timeout_ms = static_cast<int32_t>(std::min<uint64_t>(uint64_t{desc->timeout} * 1000, INT32_MAX));
  WipedBytes reply;
  qyv_msg_fixed h{};
  const int32_t rc = server_do_op(cmd_ctx.server, desc, kMgmtDescriptor, cmd_ctx.use_e2e != 0, 0, &reply,
                                  msg_type_for(desc->command_type), desc->opcode, timeout_ms, &h);
  if (rc != 0) return static_cast<uint32_t>(rc);
  desc->status = h.status;
  // Output buffers receive the reply in order; one the reply did not fill is shortened to the
  // bytes it received, as in the client API's socket transport, so that a reply cut short is
  // never read as zeros.
  size_t off = 0;
  for (unsigned i = 0; i < desc->outcnt && i < VORLIN_MAX_BUFFERS; ++i) {
    // For a 100-byte reply and three outputs of 64 bytes, the sizes become 64, 36 and 0.
    const size_t n = off < reply.size() ? std::min<size_t>(desc->outsize[i], reply.size() - off) : 0;
    uint8_t* dst = out_ptr(*desc, i);
    // A null output pointer skips the copy but still uses up its share of the reply, so the
    // following buffers get the bytes meant for them.
    if (dst != nullptr && n != 0) std::memcpy(dst, reply.data() + off, n);
    desc->outsize[i] = static_cast<uint32_t>(n);
    off += n;
  }
  return h.status;
}

// Sends a bare header of type 33 in clear and waits for a reply of the same type with opcode 0.
// out is written only when the reply has exactly kClusterInfoSize bytes.
int32_t getClusterInfo(mgmt_server* server, uint8_t out[kClusterInfoSize]) {
  if (server == nullptr) {
    shell_error("getClusterInfo failed : invalid server\n");
    return MGMT_ERR_INVALID;
  }
  qyv_msg_fixed h{};
  h.msg_type = 33;
  h.out_len = static_cast<uint16_t>(kClusterInfoSize);
  uint8_t msg[QYV_MSG_FIXED_SIZE] = {};
  orv::WireWriter w(std::span<uint8_t>(msg, sizeof msg));
  vorlin::wire::write(w, h);
  WipedBytes reply;
  const int32_t rc = server_do_op(server, msg, kMgmtReadyMessage, false, sizeof msg, &reply, 33, 0, 5000, nullptr);
  if (rc != 0) {
    shell_error("getClusterInfo failed:%s\n", result_to_string(rc));
    return rc;
  }
  if (reply.size() != kClusterInfoSize) {
    shell_error("getClusterInfo failed\n");
    return MGMT_ERR_INVALID;
  }
  std::memcpy(out, reply.data(), kClusterInfoSize);
  return 0;
}

// Works like getClusterInfo with type 35, but the reply's data is dropped and only the result code
// is returned.
int32_t getServerStatus(mgmt_server* server) {
  if (server == nullptr) {
    shell_error("getServerStatus failed : invalid server\n");
    return MGMT_ERR_INVALID;
  }
  qyv_msg_fixed h{};
  h.msg_type = 35;
  uint8_t msg[QYV_MSG_FIXED_SIZE] = {};
  orv::WireWriter w(std::span<uint8_t>(msg, sizeof msg));
  vorlin::wire::write(w, h);
  WipedBytes reply;
  const int32_t rc = server_do_op(server, msg, kMgmtReadyMessage, false, sizeof msg, &reply, 35, 0, 5000, nullptr);
  if (rc != 0) shell_error("getServerStatus failed: %s\n", result_to_string(rc));
  return rc;
}
