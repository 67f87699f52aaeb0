/*
 * Turns a request body into a firmware command packet and takes a decrypted reply packet apart
 * again. prepare_packet_data reads the body through a WireReader, works out the fragment lengths
 * of both directions, and changes the body and the packet only once the size checks have passed.
 * On the reply side, get_response_buffer and take_response_in_place both get the response code and
 * data length from locate_response and differ in where the joined data ends up. locate_response
 * hands failed replies to dump_error_info, and a nonzero result from there ends the extraction. No
 * state is kept between calls.
 */
#include "orv/e2e_packet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "orv/bytes.h"
#include "orv/wire.h"

namespace orv {

namespace {

using Level = E2ePacketLogLevel;

// The text is formatted only when a sink is present and wants the level, but the arguments are
// evaluated on every call, so they must be valid to compute even with logging off.
template <typename... A>
void log_line(E2ePacketLog* log, Level level, const char* func, fmt::format_string<A...> f,
              A&&... args) {
  if (log != nullptr && log->enabled(level)) {
    log->write(level, func, fmt::format(f, std::forward<A>(args)...));
  }
}

constexpr uint32_t kRespTooSmall = 183;
constexpr uint32_t kTraceOffset = 184;
// The trace offset plus one entry of two 32-bit words: 184 + 8.
constexpr uint32_t kTraceMinFrag = 192;
constexpr uint32_t kTraceMaxEntries = 100;
// Four single bytes and three 16-bit fields come before rlen: 4 + 3 * 2 = 10. This has to follow
// any change to the order in RequestBuffer::read.
constexpr size_t kRlenOffset = 10;  // of the request buffer

// The fields of the request buffer the packet carries (little-endian on the wire).
struct RequestBuffer {
  uint8_t incnt = 0;
  uint8_t outcnt = 0;
  uint8_t attest = 0;
  uint16_t param1 = 0;
  uint16_t param2 = 0;
  uint16_t dlen = 0;
  uint16_t rlen = 0;
  uint16_t command_type = 0;
  uint64_t ctx_ptr = 0;

  // The chain runs left to right, so its order is the wire layout, 40 bytes in all. Fields the
  // packet does not carry go into locals just to advance the cursor. On a short body it returns
  // false with the earlier members already filled.
  bool read(WireReader& r) {
    uint8_t dma = 0;
    uint16_t pad = 0;
    uint32_t queue = 0, timeout = 0;
    uint64_t key = 0;
    return r.u8(dma) && r.u8(incnt) && r.u8(outcnt) && r.u8(attest) && r.u16le(param1) &&
           r.u16le(param2) && r.u16le(dlen) && r.u16le(rlen) && r.u16le(command_type) &&
           r.u16le(pad) && r.u32le(queue) && r.u32le(timeout) && r.u64le(ctx_ptr) && r.u64le(key);
  }
};

}  // namespace

uint32_t prepare_packet_data(std::span<uint8_t> body, uint8_t msg_type, uint16_t opcode,
                             std::span<uint8_t> packet, uint32_t session_handle,
                             E2ePacketSizes& sizes, E2ePacketLog* log) {
  static constexpr const char* kFunc = "prepare_packet_data";
  if (packet.size() < kE2eMaxPacket) return kE2ePacketInvalidInput;
  WireReader r(body);
  RequestBuffer rb;
  if (!rb.read(r) || rb.incnt > kE2eMaxBuffers || rb.outcnt > kE2eMaxBuffers) {
    log_line(log, Level::error, kFunc, "Invalid request buffer");
    return kE2ePacketInvalidInput;
  }
  // At most 32 sizes of up to 65535 are added, so the sum cannot overflow. It is compared with
  // dlen further down.
  uint64_t declared = 0;
  for (unsigned i = 0; i < rb.incnt; ++i) {
    uint8_t inout = 0, pad = 0;
    uint16_t offset = 0, size = 0;
    if (!r.u8(inout) || !r.u8(pad) || !r.u16le(offset) || !r.u16le(size)) {
      return kE2ePacketInvalidInput;
    }
    declared += size;
  }
  // The output descriptors are not interpreted, but they must be present because the input bytes
  // start right after them.
  if (!r.skip(static_cast<size_t>(rb.outcnt) * kE2eDescriptorSize)) return kE2ePacketInvalidInput;
  const std::span<const uint8_t> data = r.rest();

  const uint32_t dlen = rb.dlen;
  uint32_t rlen = rb.rlen;
  if (dlen > kE2eFragmentMaxData && (msg_type != kE2eLongMessageType || dlen > kE2eMaxPacket)) {
    log_line(log, Level::error, kFunc, "Failed packet too big");
    return kE2ePacketTooBig;
  }
  // The first fragment is filled before a second one is used. With dlen 10000 the data splits into
  // 8872 and 1128 bytes, the fragment lengths become 8928 and 1160, and the packet is 10088 bytes
  // long.
  const uint32_t frag0_data = std::min(dlen, kE2eFragmentMaxData);
  const uint32_t frag1_data = dlen - frag0_data;
  const uint32_t frag0_len = kE2ePacketHeaderSize + frag0_data;
  const uint32_t frag1_len = frag1_data > 0 ? kE2eFragmentHeaderSize + frag1_data : 0;

  uint32_t rfrag0 = 0, rfrag1 = 0;
  bool lowered = false;
  if (rlen > kE2eFragmentMaxData) {
    if (msg_type != kE2eLongMessageType) {
      log_line(log, Level::error, kFunc, "Rlen ({}) too big for opcode:0x{:x} and msg_type:0x{:x}",
               rlen, opcode, msg_type);
      return kE2ePacketTooBig;
    }
    if (rlen > kE2eMaxPacket) {
      // The cap is the largest reply that passes the total check below: 8928 for fragment 0 plus
      // 16296 - 8872 + 32 = 7456 for fragment 1 gives exactly 16384.
      rlen = kE2eCappedReplyLength;
      lowered = true;
    }
    rfrag0 = kE2eSecondFragmentOffset;
    rfrag1 = rlen - kE2eFragmentMaxData + kE2eFragmentHeaderSize;
  } else {
    rfrag0 = rlen + kE2ePacketHeaderSize;
  }
  // These sums include the fragment headers, so 16384 leaves room for 16296 data bytes when two
  // fragments are used (16384 - 56 - 32).
  if (frag0_len + frag1_len > kE2eMaxPacketData || rfrag0 + rfrag1 > kE2eMaxPacketData) {
    log_line(log, Level::error, kFunc, "Exceeding max size for input or output. Can't do E2E");
    return kE2ePacketTooBig;
  }
  // The input: the first incnt buffers, each `size` bytes one after the other, dlen bytes in all.
  if (declared < dlen || data.size() < dlen) {
    log_line(log, Level::error, kFunc,
             "Request holds fewer input bytes ({}, declared {}) than dlen {}", data.size(),
             declared, dlen);
    return kE2ePacketInvalidInput;
  }
  // Written back only after the checks above, so a refused request keeps the reply length it came
  // with.
  if (lowered) put_le16(body.data() + kRlenOffset, static_cast<uint16_t>(rlen));

  std::memset(packet.data(), 0, kE2ePacketHeaderSize);
  WireWriter w(packet.first(kE2ePacketHeaderSize));
  // The order of these writes sets the offsets: fragment number at 20, fragment data length at 22,
  // response code (zero in a request) at 24, and the session handle at 32. Together they fill the
  // 56 bytes exactly, so adding or widening a field makes the writer fail.
  w.zeros(16).u32be(0xFFFFFFFFu).u16le(0).u16be(static_cast<uint16_t>(frag0_data)).u32be(0);
  w.u8(0).u16be(0).u8(rb.attest != 0 ? 0x02 : 0x00);
  log_line(log, Level::debug, kFunc, "session handle in header{:x}", session_handle);
  w.u32be(session_handle).u16be(rb.command_type).u16be(static_cast<uint16_t>(rlen));
  w.u16be(opcode).u16be(rb.param1).u16be(rb.param2).u16be(static_cast<uint16_t>(dlen));
  w.u64be(rb.ctx_ptr);
  if (!w.ok()) return kE2ePacketInvalidInput;
  log_line(log, Level::debug, kFunc, "session handle {:x} opcode {:x}", session_handle, opcode);
  log_line(log, Level::debug, kFunc, "frag0_datalen = {} frag1_datalen = {}", frag0_data,
           frag1_data);

  std::memcpy(packet.data() + kE2ePacketHeaderSize, data.data(), frag0_data);
  if (frag1_data > 0) {
    uint8_t* f1 = packet.data() + kE2eSecondFragmentOffset;
    std::memcpy(f1, packet.data(), kE2eFragmentHeaderSize);
    // Only the fragment number and the data length differ from the copied header, so the copy has
    // to come first. The number is little-endian, as in the first header, while the length is
    // big-endian.
    put_le16(f1 + 20, 1);  // frag_id, host order
    put_be16(f1 + 22, static_cast<uint16_t>(frag1_data));
    std::memcpy(f1 + kE2eFragmentHeaderSize, data.data() + frag0_data, frag1_data);
  }
  sizes.total_len = frag0_len + frag1_len;
  sizes.reply_frag0_len = rfrag0;
  sizes.reply_frag1_len = rfrag1;
  log_line(log, Level::debug, kFunc, "Total length {}", sizes.total_len);
  log_line(log, Level::debug, kFunc, "Total rlength {}", rfrag0 + rfrag1);
  return 0;
}

int dump_error_info(std::span<const uint8_t> packet, uint32_t frag0_len, uint32_t response_code,
                    E2ePacketLog* log) {
  static constexpr const char* kFunc = "dump_error_info";
  log_line(log, Level::info, kFunc, "Response code: {}", static_cast<int>(response_code));
  const size_t len = packet.size();
  if (len < frag0_len) {
    log_line(log, Level::error, kFunc,
             "Invalid outbuf length {}. Expected length: {}. Skipping error info print.", len,
             frag0_len);
    return 1;
  }
  // A reply that carries no bytes at all (a refused login, say) holds no trace: nothing is
  // corrupted. A fragment too short for the trace area is.
  if (frag0_len == 0) {
    log_line(log, Level::debug, kFunc, "No Error info found");
    return 0;
  }
  if (frag0_len < kTraceMinFrag) {
    log_line(log, Level::error, kFunc, "Received corrupted error info.");
    // Returning 0 lets locate_response go on, so a missing or damaged trace does not stop the
    // caller from getting the response code and data.
    return 0;
  }
  // The entries lie inside both the received bytes and the fragment.
  const size_t end = std::min<size_t>(len, size_t{frag0_len} + kE2ePacketHeaderSize);
  if (end < kTraceOffset + 8 || get_be32(packet.data() + kTraceOffset) == 0) {
    log_line(log, Level::debug, kFunc, "No Error info found");
    return 0;
  }
  log_line(log, Level::info, kFunc, "Trace start for err {}", static_cast<int>(response_code));
  // The list ends at a zero file word, after 100 entries, or where a whole 8-byte entry no longer
  // fits. With a fragment length of 200 and at least 256 bytes received, end is 256 and at most
  // (256 - 184) / 8 = 9 entries are printed.
  for (size_t k = 0, off = kTraceOffset; k < kTraceMaxEntries && off + 8 <= end; ++k, off += 8) {
    const uint32_t file = get_be32(packet.data() + off);
    if (file == 0) break;
    log_line(log, Level::info, kFunc, "{:08x} : {:08x}", file, get_be32(packet.data() + off + 4));
  }
  log_line(log, Level::info, kFunc, "Trace end");
  return 0;
}

namespace {

// The response code of a decrypted reply packet and the length of its data, which lies after the
// packet header (at most kE2eFragmentMaxData bytes) and continues after the second fragment's
// header. 0, or 1 for a packet too short or a failed reply whose first fragment claims more bytes
// than arrived (logged).
int locate_response(std::span<const uint8_t> packet, uint32_t* response_code, size_t& n, E2ePacketLog* log) {
  static constexpr const char* kFunc = "get_response_buffer";
  n = 0;
  const size_t len = packet.size();
  if (len < kE2ePacketHeaderSize) {
    log_line(log, Level::error, kFunc, "Invalid outbuf length {}", len);
    return 1;
  }
  const uint8_t* p = packet.data();
  const uint32_t code = get_be32(p + 24);
  const uint32_t frag0_len = get_be16(p + 22);
  *response_code = code;
  // The code is stored before this point, so the caller has it even when the trace check refuses
  // the packet. If that check passes, a failed reply still has its data located below.
  if (code != 0 && code != kRespTooSmall) {
    const int rc = dump_error_info(packet, frag0_len, code, log);
    if (rc != 0) return rc;
  }
  // Up to 8928 bytes there is only a first fragment, and its claimed length is cut to what
  // arrived: a 100-byte packet claiming 60 data bytes yields 100 - 56 = 44.
  if (len < kE2eSecondFragmentOffset + 1) {
    n = std::min<size_t>({frag0_len, kE2eFragmentMaxData, len - kE2ePacketHeaderSize});
  } else if (len > kE2eSecondFragmentOffset + kE2eFragmentHeaderSize - 1) {
    const uint32_t frag1_len = get_be16(p + kE2eSecondFragmentOffset + 22);
    // With a second fragment the first counts as full, and its own length field is not used here.
    // For a 9000-byte packet whose second fragment claims 100 bytes, the result is min(8972, 8912)
    // = 8912, that is 8872 + 40.
    n = std::min<size_t>(size_t{kE2eFragmentMaxData} + frag1_len,
                         len - kE2ePacketHeaderSize - kE2eFragmentHeaderSize);
  } else {
    log_line(log, Level::error, kFunc, "Invalid frag1 received. Received data len: {},frag0_len: {}",
             len, frag0_len);
    // With 8929 to 8959 bytes the second header is incomplete, so just the full first fragment is
    // delivered and the call still succeeds.
    n = kE2eFragmentMaxData;
  }
  log_line(log, Level::debug, kFunc, "frag0 {} frag1 {}", std::min<size_t>(n, kE2eFragmentMaxData),
           n > kE2eFragmentMaxData ? n - kE2eFragmentMaxData : 0);
  return 0;
}

constexpr size_t kSecondFragmentData = size_t{kE2eSecondFragmentOffset} + kE2eFragmentHeaderSize;

}  // namespace

int get_response_buffer(std::span<const uint8_t> packet, uint8_t** data, uint32_t* data_len,
                        uint32_t* response_code, E2ePacketLog* log) {
  static constexpr const char* kFunc = "get_response_buffer";
  if (data == nullptr || data_len == nullptr || response_code == nullptr ||
      (packet.data() == nullptr && !packet.empty())) {
    log_line(log, Level::error, kFunc, "Invalid arguments, output buffer/length is NULL");
    return 1;
  }
  *data = nullptr;
  *data_len = 0;
  size_t n = 0;
  // A reply without data returns 0 here with the pointer still null and the length 0, so callers
  // must not take a null pointer for a failure.
  if (const int rc = locate_response(packet, response_code, n, log); rc != 0 || n == 0) return rc;
  auto* out = static_cast<uint8_t*>(std::malloc(n));
  if (out == nullptr) {
    log_line(log, Level::error, kFunc, "Failed to allocate memory");
    return 1;
  }
  const uint8_t* p = packet.data();
  const size_t first = std::min<size_t>(n, kE2eFragmentMaxData);
  std::memcpy(out, p + kE2ePacketHeaderSize, first);
  if (n > first) std::memcpy(out + first, p + kSecondFragmentData, n - first);
  *data = out;
  *data_len = static_cast<uint32_t>(n);
  return 0;
}

int take_response_in_place(std::span<uint8_t> packet, std::span<uint8_t>& data, uint32_t* response_code,
                           E2ePacketLog* log) {
  data = {};
  if (response_code == nullptr || (packet.data() == nullptr && !packet.empty())) {
    log_line(log, Level::error, "get_response_buffer", "Invalid arguments, output buffer/length is NULL");
    return 1;
  }
  size_t n = 0;
  if (const int rc = locate_response(packet, response_code, n, log); rc != 0 || n == 0) return rc;
  uint8_t* p = packet.data();
  // Moving the second part down by 32 bytes overwrites the second fragment's header, which
  // locate_response has read by then. A two-fragment packet therefore cannot be parsed again
  // afterwards.
  const size_t first = std::min<size_t>(n, kE2eFragmentMaxData);
  // The second fragment's data moves down to follow the first's (the two ranges may overlap).
  if (n > first) std::memmove(p + kE2ePacketHeaderSize + first, p + kSecondFragmentData, n - first);
  // This is a view into the caller's packet, so it is valid only as long as that buffer is.
  data = packet.subspan(kE2ePacketHeaderSize, n);
  return 0;
}

}  // namespace orv
