// Encoders and parsers of the wire message: header, extended header, request buffer, buffer
// descriptors and response header, field by field with explicit byte order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "orv/wire.h"
#include "vorlin/wire_types.h"

namespace vorlin::wire {

// Little-endian records.
void write(orv::WireWriter& w, const qyv_msg_fixed& h);
void write(orv::WireWriter& w, const hsm_request_buffer& b);
void write(orv::WireWriter& w, const hsm_req_data& d);
void write(orv::WireWriter& w, const extended_msg_t& e);
[[nodiscard]] bool read(orv::WireReader& r, qyv_msg_fixed& h);
[[nodiscard]] bool read(orv::WireReader& r, hsm_request_buffer& b);
[[nodiscard]] bool read(orv::WireReader& r, hsm_req_data& d);
[[nodiscard]] bool read(orv::WireReader& r, extended_msg_t& e);

// Big-endian record at the start of most reply payloads.
void write(orv::WireWriter& w, const ResponseHeader& rh);
[[nodiscard]] bool read(orv::WireReader& r, ResponseHeader& rh);

// The extended header naming the Triple-DES key of a request (type 1, 8-byte key handle).
void write_3des_key_extension(orv::WireWriter& w, uint64_t key_handle);
inline constexpr size_t kTripleDesExtensionSize = EXTENDED_MSG_HDR_SIZE + 8;

// The 56-byte message header as bytes: the one codec of the client side (the daemon and the
// socket transport read and write headers with these). parse_header with a length refuses fewer
// than 56 bytes; the form without one expects 56 readable bytes.
[[nodiscard]] bool parse_header(const uint8_t* p, size_t len, qyv_msg_fixed& h);
qyv_msg_fixed parse_header(const uint8_t* p);
void write_header(const qyv_msg_fixed& h, uint8_t* out);  // writes 56 bytes

// Reply (or expected reply) length carried by a header: out_len | out_len2 << 16.
uint32_t reply_length(const qyv_msg_fixed& h);
// Stores a 32-bit length in out_len and, when it exceeds 0xFFFF, out_len2.
void set_reply_length(qyv_msg_fixed& h, uint32_t len);

enum class ParseError {
  kShortHeader,           // fewer than 56 bytes
  kBodyLengthMismatch,    // bytes after the header differ from in_len
  kBadExtendedHeader,     // extended header short, or its message does not fit / has the wrong size
  kShortRequestBuffer,    // body shorter than the 40-byte request buffer
  kTooManyBuffers,        // more than 32 input or output buffers
  kShortDescriptors,      // body ends inside the buffer descriptors
  kDescriptorDirection,   // an input descriptor marked output or the reverse
  kInputLengthMismatch,   // input data shorter or longer than the descriptors declare
};
const char* to_string(ParseError e);

struct ExtendedHeader {
  extended_msg_t hdr{};
  std::span<const uint8_t> msg;  // msg_size bytes
};

// A request taken apart. Spans point into the parsed message.
struct ParsedRequest {
  qyv_msg_fixed header{};
  std::optional<ExtendedHeader> extended;
  hsm_request_buffer buffer{};
  std::vector<hsm_req_data> in_desc;
  std::vector<hsm_req_data> out_desc;
  std::vector<std::span<const uint8_t>> inputs;  // one per input descriptor, its full size
  uint32_t declared_reply_len = 0;               // sum of the output descriptors' sizes
};

// Parses a request body (extended header, if srv_flag says so, then request buffer, descriptors
// and inputs) that arrived after the given header. body must be exactly in_len bytes.
std::expected<ParsedRequest, ParseError> parse_request_body(const qyv_msg_fixed& header,
                                                            std::span<const uint8_t> body);
// Parses a whole request message: the 56-byte header followed by exactly in_len bytes.
std::expected<ParsedRequest, ParseError> parse_request(std::span<const uint8_t> message);

}  // namespace vorlin::wire
