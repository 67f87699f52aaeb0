/*
 * Converts the messages of the simulated HSM between bytes and structs. A request is a Header and
 * a body: a plain body goes through parse_plain_command, while an encrypted one is split by
 * parse_record_prefix and, once decrypted, read by parse_packet; both ways end in a Command.
 * Replies are built from the request's own fields, so that the peer can match them. The outer
 * layers are mostly little-endian and the inner packet mostly big-endian, so the reader call
 * chosen for a field is part of the format.
 */
#include "hsm_sim/frame.h"

#include <algorithm>

#include "hsm_sim/codes.h"
#include "orv/wire.h"

namespace hsm_sim {

std::optional<Header> Header::parse(std::span<const uint8_t> bytes) {
  orv::WireReader r(bytes);
  Header h;
  // The order of the reads is the layout, 56 bytes in all, and the first read that runs short ends
  // the chain. write() must keep the same order and widths.
  if (!r.u32le(h.status) || !r.u32le(h.req_id) || !r.u32le(h.sess_handle) ||
      !r.u32le(h.app_sess_handle) || !r.u16le(h.in_len) || !r.u16le(h.out_len) ||
      !r.u16le(h.opcode) || !r.u16le(h.serv_pending_req) || !r.u64le(h.pending_req) ||
      !r.u64le(h.inconnid) || !r.u64le(h.op_ctx) || !r.u8(h.msg_type) || !r.u8(h.operation) ||
      !r.u8(h.serveridx) || !r.u8(h.req_type) || !r.u8(h.e2e_msg) || !r.u8(h.srv_flag) ||
      !r.u16le(h.out_len2)) {
    return std::nullopt;
  }
  return h;
}

void Header::write(std::vector<uint8_t>& out) const {
  orv::WireWriter w(out);
  w.u32le(status).u32le(req_id).u32le(sess_handle).u32le(app_sess_handle);
  w.u16le(in_len).u16le(out_len).u16le(opcode).u16le(serv_pending_req);
  w.u64le(pending_req).u64le(inconnid).u64le(op_ctx);
  w.u8(msg_type).u8(operation).u8(serveridx).u8(req_type).u8(e2e_msg).u8(srv_flag);
  w.u16le(out_len2);
}

Header reply_header(const Header& request, uint32_t status, size_t payload_len) {
  Header h = request;
  h.status = status;
  // The length is split over two 16-bit fields: 70000 is 0x11170, so in_len and out_len get 0x1170
  // (4464) and out_len2 gets 1.
  h.in_len = static_cast<uint16_t>(payload_len & 0xFFFF);
  h.out_len = static_cast<uint16_t>(payload_len & 0xFFFF);
  h.out_len2 = static_cast<uint16_t>((payload_len >> 16) & 0xFFFF);
  // Bit 0x10 announces an extended header. The reply carries none, so a bit copied from the
  // request would make a reader skip payload.
  h.srv_flag = static_cast<uint8_t>(h.srv_flag & ~0x10);
  h.serv_pending_req = 0;
  return h;
}

std::vector<uint8_t> build_message(const Header& h, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + payload.size());
  h.write(out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<std::span<const uint8_t>> skip_extended_header(const Header& h,
                                                             std::span<const uint8_t> body,
                                                             ParseError& err) {
  // Without the bit the body is returned unchanged. With it, 12 fixed bytes and then `size` more
  // are passed over: a size of 20 removes 32 bytes. The result is a view into `body`, not a copy.
  if ((h.srv_flag & 0x10) == 0) return body;
  orv::WireReader r(body);
  uint16_t type = 0, pad = 0;
  uint32_t size = 0, reserved = 0;
  if (!r.u16le(type) || !r.u16le(pad) || !r.u32le(size) || !r.u32le(reserved) || !r.skip(size)) {
    err = {rc::kInvalidLength, "extended header longer than the message"};
    return std::nullopt;
  }
  return r.rest();
}

std::optional<Command> parse_plain_command(const Header& h, std::span<const uint8_t> body,
                                           ParseError& err) {
  auto rest = skip_extended_header(h, body, err);
  if (!rest) return std::nullopt;
  orv::WireReader r(*rest);
  Command c;
  uint8_t dma = 0, incnt = 0, outcnt = 0, attest = 0;
  uint16_t rlen16 = 0, pad = 0;
  uint32_t queue = 0, timeout = 0;
  // These fields add up to the 40 bytes named in the error. Several, such as the queue and the
  // timeout, are read only to reach the next one.
  if (!r.u8(dma) || !r.u8(incnt) || !r.u8(outcnt) || !r.u8(attest) || !r.u16le(c.param1) ||
      !r.u16le(c.param2) || !r.u16le(c.dlen) || !r.u16le(rlen16) || !r.u16le(c.command_type) ||
      !r.u16le(pad) || !r.u32le(queue) || !r.u32le(timeout) || !r.u64le(c.ctx) ||
      !r.u64le(c.key_handle)) {
    err = {rc::kInvalidLength, "command shorter than its 40-byte parameter block"};
    return std::nullopt;
  }
  // Checked before the loop, which bounds the sums too: 32 sizes of at most 65535 stay near 2
  // million, far from overflowing 32 bits.
  if (incnt > kMaxBuffers || outcnt > kMaxBuffers) {
    err = {rc::kInvalidInput, "more than 32 input or output buffers"};
    return std::nullopt;
  }
  size_t in_total = 0;
  uint32_t out_total = 0;
  // Descriptors take 6 bytes each, those of the inputs first, so the index alone tells the
  // direction.
  for (size_t i = 0; i < size_t{incnt} + outcnt; ++i) {
    uint8_t inout = 0, pad8 = 0;
    uint16_t used = 0, size = 0;
    if (!r.u8(inout) || !r.u8(pad8) || !r.u16le(used) || !r.u16le(size)) {
      err = {rc::kInvalidLength, "buffer descriptors run past the message"};
      return std::nullopt;
    }
    if (i < incnt) {
      in_total += size;
      c.in_sizes.push_back(size);
    } else {
      out_total += size;
      c.out_sizes.push_back(size);
    }
  }
  // The input buffers follow the descriptors back to back and must fill the rest exactly: sizes 16
  // and 8 need 24 bytes, and 23 or 25 are refused.
  if (in_total != r.remaining()) {
    err = {rc::kInvalidLength, "input buffers do not match the message length"};
    return std::nullopt;
  }
  c.data.assign(r.rest().begin(), r.rest().end());
  c.attest = attest != 0;
  c.opcode = h.opcode;
  c.sess_handle = h.sess_handle;
  // The reply length is the sum of the output buffers; the 16-bit length in the parameter block is
  // not used.
  c.rlen = out_total;
  return c;
}

std::optional<RecordPrefix> parse_record_prefix(std::span<const uint8_t> body,
                                                std::span<const uint8_t>& record,
                                                ParseError& err) {
  orv::WireReader r(body);
  RecordPrefix p;
  // A prefix of 28 bytes with mixed byte order: the two sequence numbers are big-endian, the three
  // lengths little-endian.
  if (!r.u64be(p.write_seq) || !r.u64be(p.read_seq) || !r.u32le(p.length) ||
      !r.u32le(p.rlength) || !r.u32le(p.frag1_rlen)) {
    err = {rc::kInvalidLength, "encrypted request shorter than its record prefix"};
    return std::nullopt;
  }
  if (p.length != r.remaining()) {
    err = {rc::kInvalidLength, "record length field does not match the record"};
    return std::nullopt;
  }
  // A view into `body`, so the caller must keep those bytes alive while it uses the record.
  record = r.rest();
  return p;
}

namespace {

// The part of the 32-byte fragment header that is used here; the skipped bytes are not kept.
struct FragHeader {
  uint32_t req_id = 0;
  uint16_t frag_id = 0;
  uint16_t frag_len = 0;
  uint32_t response_code = 0;
  uint8_t flag = 0;  // bit 1: attestation requested
};

constexpr uint8_t kPacketAttestFlag = 0x02;

bool read_frag_header(orv::WireReader& r, FragHeader& f) {
  // The fragment id is little-endian between big-endian neighbours. Read the other way, id 1 would
  // become 256 and the second fragment would be refused.
  return r.skip(16) && r.u32be(f.req_id) && r.u16le(f.frag_id) && r.u16be(f.frag_len) &&
         r.u32be(f.response_code) && r.skip(3) && r.u8(f.flag);
}

}  // namespace

// Accepts three layouts: all data in the first fragment, all data in one piece behind the header
// although the fragment announces less, or two fragments with the second at a fixed offset. They
// are tried in that order.
std::optional<Packet> parse_packet(std::span<const uint8_t> plain, ParseError& err) {
  orv::WireReader r(plain);
  FragHeader f0;
  Packet p;
  uint16_t ctype = 0, rlen = 0;
  // The 32 bytes of the fragment header and these 24 make up the 56-byte packet header.
  if (!read_frag_header(r, f0) || !r.u32be(p.session_handle) || !r.u16be(ctype) ||
      !r.u16be(rlen) || !r.u16be(p.cmd.opcode) || !r.u16be(p.cmd.param1) ||
      !r.u16be(p.cmd.param2) || !r.u16be(p.cmd.dlen) || !r.u64be(p.cmd.ctx)) {
    err = {rc::kInvalidLength, "command packet shorter than its 56-byte header"};
    return std::nullopt;
  }
  p.req_id = f0.req_id;
  p.cmd.attest = (f0.flag & kPacketAttestFlag) != 0;
  p.cmd.command_type = ctype;
  p.cmd.rlen = rlen;
  p.cmd.sess_handle = p.session_handle;
  const size_t dlen = p.cmd.dlen;
  // No fragment may claim more than the whole command or more than one fragment can hold.
  if (f0.frag_len > dlen || f0.frag_len > kFragmentData) {
    err = {rc::kInvalidLength, "fragment length above the data length"};
    return std::nullopt;
  }
  if (f0.frag_len == dlen) {
    std::span<const uint8_t> d;
    if (!r.bytes(dlen, d)) {
      err = {rc::kInvalidLength, "fragment data runs past the packet"};
      return std::nullopt;
    }
    p.cmd.data.assign(d.begin(), d.end());
    return p;
  }
  // More data than the first fragment announces.
  if (plain.size() == kPacketHeaderSize + dlen) {
    p.cmd.data.assign(plain.begin() + kPacketHeaderSize, plain.end());
    return p;
  }
  // A second fragment is allowed only behind a full first one, and the 32 bytes are room for its
  // header.
  if (f0.frag_len != kFragmentData || plain.size() < kSecondFragmentAt + 32) {
    err = {rc::kInvalidLength, "first fragment incomplete"};
    return std::nullopt;
  }
  orv::WireReader r1(plain.subspan(kSecondFragmentAt));
  FragHeader f1;
  std::span<const uint8_t> d1;
  // The two lengths must add up to dlen: for kFragmentData + 100 bytes of data, the second
  // fragment has to hold exactly 100.
  if (!read_frag_header(r1, f1) || f1.frag_id != 1 ||
      size_t{f0.frag_len} + f1.frag_len != dlen || !r1.bytes(f1.frag_len, d1)) {
    err = {rc::kInvalidLength, "second fragment does not match the data length"};
    return std::nullopt;
  }
  p.cmd.data.assign(plain.begin() + kPacketHeaderSize,
                    plain.begin() + kPacketHeaderSize + kFragmentData);
  p.cmd.data.insert(p.cmd.data.end(), d1.begin(), d1.end());
  return p;
}

std::vector<uint8_t> build_reply_packet(const Packet& request, uint32_t response_code,
                                        std::span<const uint8_t> data) {
  // The room left in a record behind the second fragment's header, plus what the first fragment
  // holds. Longer data is cut to this size.
  constexpr size_t kMaxData = kMaxRecordPlaintext - (kSecondFragmentAt + 32) + kFragmentData;
  if (data.size() > kMaxData) data = data.first(kMaxData);
  const size_t n0 = std::min(data.size(), kFragmentData);
  const size_t n1 = data.size() - n0;
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  auto frag_header = [&](uint16_t id, size_t len) {
    w.zeros(16).u32be(request.req_id).u16le(id).u16be(static_cast<uint16_t>(len));
    w.u32be(response_code).zeros(4);
  };
  frag_header(0, n0);
  w.u32be(request.session_handle).u16be(request.cmd.command_type);
  w.u16be(static_cast<uint16_t>(request.cmd.rlen)).u16be(request.cmd.opcode);
  // The data length is echoed from the request; the size of the reply data stands in the fragment
  // lengths.
  w.u16be(request.cmd.param1).u16be(request.cmd.param2).u16be(request.cmd.dlen);
  w.u64be(request.cmd.ctx);
  w.bytes(data.first(n0));
  if (n1 > 0) {
    // Zeros fill the gap up to the fixed offset where parse_reply_packet looks for the second
    // fragment. The new writer then appends from there.
    out.resize(kSecondFragmentAt, 0);
    orv::WireWriter w1(out);
    w1.zeros(16).u32be(request.req_id).u16le(1).u16be(static_cast<uint16_t>(n1));
    w1.u32be(response_code).zeros(4);
    w1.bytes(data.subspan(n0));
  }
  return out;
}

bool parse_reply_packet(std::span<const uint8_t> plain, uint32_t& code,
                        std::vector<uint8_t>& data) {
  orv::WireReader r(plain);
  FragHeader f0;
  std::span<const uint8_t> d0;
  // The 24 skipped bytes are the echoed fields from the session handle to the context.
  if (!read_frag_header(r, f0) || !r.skip(24) || !r.bytes(f0.frag_len, d0)) return false;
  // The outputs are set before the second fragment is read, so after a false result they may hold
  // the first part and must not be used.
  code = f0.response_code;
  data.assign(d0.begin(), d0.end());
  // A second fragment is recognised by length alone, so a reply that fits into one must not be
  // padded beyond this offset.
  if (plain.size() > kSecondFragmentAt) {
    orv::WireReader r1(plain.subspan(kSecondFragmentAt));
    FragHeader f1;
    std::span<const uint8_t> d1;
    if (!read_frag_header(r1, f1) || !r1.bytes(f1.frag_len, d1)) return false;
    data.insert(data.end(), d1.begin(), d1.end());
  }
  return true;
}

std::vector<uint8_t> response_header(uint32_t code, uint32_t flags, uint32_t total,
                                     uint32_t buffer) {
  std::vector<uint8_t> out;
  // Four big-endian 32-bit words, 16 bytes in all.
  orv::WireWriter(out).u32be(code).u32be(flags).u32be(total).u32be(buffer);
  return out;
}

}  // namespace hsm_sim
