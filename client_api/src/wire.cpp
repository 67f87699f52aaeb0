// Field-by-field encoding and parsing of the wire message.
#include "vorlin/wire.hpp"

#include <bit>
#include <cstddef>

namespace vorlin::wire {

namespace {
// On a little-endian machine the header's fields lie in memory as on the wire (every field at its
// wire offset, no padding): the header is then read and written whole.
constexpr bool kHeaderInWireLayout =
    std::endian::native == std::endian::little && sizeof(qyv_msg_fixed) == QYV_MSG_FIXED_SIZE &&
    offsetof(qyv_msg_fixed, req_id) == 4 && offsetof(qyv_msg_fixed, sess_handle) == 8 &&
    offsetof(qyv_msg_fixed, app_sess_handle) == 12 && offsetof(qyv_msg_fixed, in_len) == 16 &&
    offsetof(qyv_msg_fixed, out_len) == 18 && offsetof(qyv_msg_fixed, opcode) == 20 &&
    offsetof(qyv_msg_fixed, serv_pending_req) == 22 && offsetof(qyv_msg_fixed, pending_req) == 24 &&
    sizeof(qyv_msg_fixed::pending_req) == 8 && offsetof(qyv_msg_fixed, inconnid) == 32 &&
    offsetof(qyv_msg_fixed, op_ctx) == 40 && offsetof(qyv_msg_fixed, msg_type) == 48 &&
    offsetof(qyv_msg_fixed, operation) == 49 && offsetof(qyv_msg_fixed, srv) == 50 && sizeof(qyv_msg_fixed::srv) == 1 &&
    offsetof(qyv_msg_fixed, req_type) == 51 && offsetof(qyv_msg_fixed, e2e_msg) == 52 &&
    offsetof(qyv_msg_fixed, srv_flag) == 53 && offsetof(qyv_msg_fixed, out_len2) == 54;
}  // namespace

// With kHeaderInWireLayout the struct is copied as it lies in memory; otherwise the fields go out
// one by one, little-endian. Both branches must yield the same 56 bytes: four 32-bit fields (16),
// four 16-bit (8), three 64-bit (24), six single bytes and out_len2 (8). A change to one branch
// needs the same change in the other.
void write(orv::WireWriter& w, const qyv_msg_fixed& h) {
  if constexpr (kHeaderInWireLayout) {
    w.raw(&h, QYV_MSG_FIXED_SIZE);
    return;
  }
  w.u32le(h.status).u32le(h.req_id).u32le(h.sess_handle).u32le(h.app_sess_handle);
  w.u16le(h.in_len).u16le(h.out_len).u16le(h.opcode).u16le(h.serv_pending_req);
  w.u64le(h.pending_req.data).u64le(h.inconnid).u64le(h.op_ctx);
  w.u8(h.msg_type).u8(h.operation).u8(h.srv.serveridx).u8(h.req_type);
  w.u8(h.e2e_msg).u8(h.srv_flag).u16le(h.out_len2);
}

// The length is checked before any field is taken, so a short input fails without using up part of
// the reader. The field-by-field branch parses into a local copy and assigns it at the end, so h
// keeps its old value on failure.
bool read(orv::WireReader& r, qyv_msg_fixed& h) {
  if (r.remaining() < QYV_MSG_FIXED_SIZE) return false;
  if constexpr (kHeaderInWireLayout) return r.copy(&h, QYV_MSG_FIXED_SIZE);
  qyv_msg_fixed t{};
  const bool ok = r.u32le(t.status) && r.u32le(t.req_id) && r.u32le(t.sess_handle) &&
                  r.u32le(t.app_sess_handle) && r.u16le(t.in_len) && r.u16le(t.out_len) &&
                  r.u16le(t.opcode) && r.u16le(t.serv_pending_req) && r.u64le(t.pending_req.data) &&
                  r.u64le(t.inconnid) && r.u64le(t.op_ctx) && r.u8(t.msg_type) &&
                  r.u8(t.operation) && r.u8(t.srv.serveridx) && r.u8(t.req_type) &&
                  r.u8(t.e2e_msg) && r.u8(t.srv_flag) && r.u16le(t.out_len2);
  if (ok) h = t;
  return ok;
}

// Writes 40 bytes: four single bytes, six 16-bit fields, two 32-bit and two 64-bit fields. The pad
// slot after command_type goes out as 0 whatever b.pad holds.
void write(orv::WireWriter& w, const hsm_request_buffer& b) {
  w.u8(b.dma_mode).u8(b.incnt).u8(b.outcnt).u8(b.attest);
  w.u16le(b.param1).u16le(b.param2).u16le(b.dlen).u16le(b.rlen).u16le(b.command_type).u16le(0);
  w.u32le(b.queue_id).u32le(b.timeout).u64le(b.ctx_ptr).u64le(b.key_handle);
}

// Unlike write, which sends 0 for the pad, this keeps the received pad value in b.pad without
// checking it.
bool read(orv::WireReader& r, hsm_request_buffer& b) {
  if (r.remaining() < HSM_REQUEST_BUFFER_SIZE) return false;
  hsm_request_buffer t{};
  const bool ok = r.u8(t.dma_mode) && r.u8(t.incnt) && r.u8(t.outcnt) && r.u8(t.attest) &&
                  r.u16le(t.param1) && r.u16le(t.param2) && r.u16le(t.dlen) && r.u16le(t.rlen) &&
                  r.u16le(t.command_type) && r.u16le(t.pad) && r.u32le(t.queue_id) &&
                  r.u32le(t.timeout) && r.u64le(t.ctx_ptr) && r.u64le(t.key_handle);
  if (ok) b = t;
  return ok;
}

// Six bytes per descriptor: direction, a zero pad byte, then offset and size as 16-bit values, so
// one descriptor covers at most 65535 bytes.
void write(orv::WireWriter& w, const hsm_req_data& d) {
  w.u8(d.inout).u8(0).u16le(d.offset).u16le(d.size);
}

bool read(orv::WireReader& r, hsm_req_data& d) {
  if (r.remaining() < HSM_REQ_DATA_SIZE) return false;
  hsm_req_data t{};
  const bool ok = r.u8(t.inout) && r.u8(t.pad) && r.u16le(t.offset) && r.u16le(t.size);
  if (ok) d = t;
  return ok;
}

void write(orv::WireWriter& w, const extended_msg_t& e) {
  w.u16le(e.msg_type).u16le(0).u32le(e.msg_size).u32le(e.reserved);
}

bool read(orv::WireReader& r, extended_msg_t& e) {
  if (r.remaining() < EXTENDED_MSG_HDR_SIZE) return false;
  extended_msg_t t{};
  const bool ok = r.u16le(t.msg_type) && r.u16le(t.pad) && r.u32le(t.msg_size) && r.u32le(t.reserved);
  if (ok) e = t;
  return ok;
}

// The response header is big-endian, unlike the other structures here, so the u32be calls must not
// be swapped for u32le.
void write(orv::WireWriter& w, const ResponseHeader& rh) {
  w.u32be(rh.ulResponseCode).u32be(rh.ulFlags).u32be(rh.ulTotalSize).u32be(rh.ulBufferSize);
}

bool read(orv::WireReader& r, ResponseHeader& rh) {
  if (r.remaining() < RESPONSE_HEADER_SIZE) return false;
  ResponseHeader t{};
  const bool ok = r.u32be(t.ulResponseCode) && r.u32be(t.ulFlags) && r.u32be(t.ulTotalSize) &&
                  r.u32be(t.ulBufferSize);
  if (ok) rh = t;
  return ok;
}

// msg_size counts only the 8-byte handle, not the 12-byte extended header before it.
// parse_request_body refuses this message type with any other size.
void write_3des_key_extension(orv::WireWriter& w, uint64_t key_handle) {
  extended_msg_t e{};
  e.msg_type = EXTENDED_MSG_TYPE_3DES_KEY_HANDLE;
  e.msg_size = 8;
  write(w, e);
  w.u64le(key_handle);
}

// The reader is limited to the header's size, so whatever follows in a longer buffer is ignored.
bool parse_header(const uint8_t* p, size_t len, qyv_msg_fixed& h) {
  if (p == nullptr || len < QYV_MSG_FIXED_SIZE) return false;
  orv::WireReader r(p, QYV_MSG_FIXED_SIZE);
  return read(r, h);
}

// Takes no length: the caller must guarantee QYV_MSG_FIXED_SIZE readable bytes. A null pointer
// gives an all-zero header, with nothing to tell it from a parsed one.
qyv_msg_fixed parse_header(const uint8_t* p) {
  qyv_msg_fixed h{};
  (void)parse_header(p, QYV_MSG_FIXED_SIZE, h);
  return h;
}

// out must have room for QYV_MSG_FIXED_SIZE bytes; the span is built from that constant, not from
// the real buffer size.
void write_header(const qyv_msg_fixed& h, uint8_t* out) {
  orv::WireWriter w(std::span<uint8_t>(out, QYV_MSG_FIXED_SIZE));
  write(w, h);
}

// The reply length is split over two 16-bit fields, the low half in out_len and the high half in
// out_len2.
uint32_t reply_length(const qyv_msg_fixed& h) {
  return static_cast<uint32_t>(h.out_len) | (static_cast<uint32_t>(h.out_len2) << 16);
}

// Inverse of reply_length. For 70000 (0x11170) out_len becomes 0x1170 and out_len2 becomes 1; up
// to 65535 out_len2 is 0.
void set_reply_length(qyv_msg_fixed& h, uint32_t len) {
  h.out_len = static_cast<uint16_t>(len & 0xFFFFu);
  h.out_len2 = len > 0xFFFFu ? static_cast<uint16_t>(len >> 16) : 0;
}

// The switch has no default, which lets a compiler warn about an enumerator without a text; a
// value outside the enum falls through to the final return.
const char* to_string(ParseError e) {
  switch (e) {
    case ParseError::kShortHeader:
      return "message shorter than its header";
    case ParseError::kBodyLengthMismatch:
      return "body length differs from the header's in_len";
    case ParseError::kBadExtendedHeader:
      return "malformed extended header";
    case ParseError::kShortRequestBuffer:
      return "body shorter than the request buffer";
    case ParseError::kTooManyBuffers:
      return "more than 32 input or output buffers";
    case ParseError::kShortDescriptors:
      return "body ends inside the buffer descriptors";
    case ParseError::kDescriptorDirection:
      return "buffer descriptor with the wrong direction";
    case ParseError::kInputLengthMismatch:
      return "input data length differs from the descriptors";
  }
  return "unknown parse error";
}

// Reads the body in its fixed order: optional extended header, request buffer, input descriptors,
// output descriptors, input data. The result holds spans instead of copies of the data, so the
// memory behind body must outlive the ParsedRequest.
std::expected<ParsedRequest, ParseError> parse_request_body(const qyv_msg_fixed& header,
                                                            std::span<const uint8_t> body) {
  // The size must match exactly: surplus bytes are refused just like missing ones.
  if (body.size() != header.in_len) return std::unexpected(ParseError::kBodyLengthMismatch);
  ParsedRequest p;
  p.header = header;
  orv::WireReader r(body);

  if (header.srv_flag & QYV_SRV_FLAG_EXTENDED) {
    ExtendedHeader ext;
    if (!read(r, ext.hdr) || !r.bytes(ext.hdr.msg_size, ext.msg))
      return std::unexpected(ParseError::kBadExtendedHeader);
    // Only the 3DES key type has its size fixed; another type passes with any msg_size that the
    // body can supply.
    if (ext.hdr.msg_type == EXTENDED_MSG_TYPE_3DES_KEY_HANDLE && ext.hdr.msg_size != 8)
      return std::unexpected(ParseError::kBadExtendedHeader);
    p.extended = ext;
  }

  if (!read(r, p.buffer)) return std::unexpected(ParseError::kShortRequestBuffer);
  // The counts are single bytes, up to 255, so they are bounded before the vectors are sized from
  // them.
  if (p.buffer.incnt > VORLIN_MAX_BUFFERS || p.buffer.outcnt > VORLIN_MAX_BUFFERS)
    return std::unexpected(ParseError::kTooManyBuffers);

  p.in_desc.resize(p.buffer.incnt);
  p.out_desc.resize(p.buffer.outcnt);
  for (auto& d : p.in_desc) {
    if (!read(r, d)) return std::unexpected(ParseError::kShortDescriptors);
    // Direction 0 marks an input and 1 an output. The descriptors carry no other separator, so a
    // wrong count shows up here.
    if (d.inout != 0) return std::unexpected(ParseError::kDescriptorDirection);
  }
  for (auto& d : p.out_desc) {
    if (!read(r, d)) return std::unexpected(ParseError::kShortDescriptors);
    if (d.inout != 1) return std::unexpected(ParseError::kDescriptorDirection);
    p.declared_reply_len += d.size;
  }

  p.inputs.reserve(p.in_desc.size());
  // Input data lies back to back in descriptor order; d.offset is not consulted. Sizes 20 and 5
  // take bytes 0 to 19 and 20 to 24 of what remains.
  for (const auto& d : p.in_desc) {
    std::span<const uint8_t> s;
    if (!r.bytes(d.size, s)) return std::unexpected(ParseError::kInputLengthMismatch);
    p.inputs.push_back(s);
  }
  // Bytes left over after the last input mean that the descriptors and in_len disagree.
  if (!r.done()) return std::unexpected(ParseError::kInputLengthMismatch);
  return p;
}

std::expected<ParsedRequest, ParseError> parse_request(std::span<const uint8_t> message) {
  orv::WireReader r(message);
  qyv_msg_fixed h{};
  if (!read(r, h)) return std::unexpected(ParseError::kShortHeader);
  return parse_request_body(h, r.rest());
}

}  // namespace vorlin::wire

// A command type not listed gets 'W', for example 1 or 8, so a new type needs its own case only if
// its letter differs.
extern "C" uint8_t vorlin_msg_type_for_command_type(uint32_t command_type) {
  switch (command_type) {
    case 0:
      return 'V';
    case 2:
      return 'Y';
    case 9:
      return 'X';
    case 11:
      return 's';
    case 15:
      return 'q';
    case 0xA001:
      return 'r';
    default:
      return 'W';
  }
}
