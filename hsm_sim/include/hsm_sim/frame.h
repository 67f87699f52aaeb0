// The simulator's reading and writing of wire messages: the 56-byte message header, the body of a
// plain command (parameter block, buffer descriptors, input buffers), the end-to-end record prefix
// and the firmware command packet carried inside an end-to-end record. Every length is checked
// against the bytes actually present before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hsm_sim {

inline constexpr size_t kHeaderSize = 56;
inline constexpr size_t kRequestBufferSize = 40;
inline constexpr size_t kDescriptorSize = 6;
inline constexpr size_t kMaxBuffers = 32;
inline constexpr size_t kExtendedHeaderSize = 12;
inline constexpr size_t kRecordPrefixSize = 28;
inline constexpr size_t kPacketHeaderSize = 56;   // packet header (32) + command (24)
inline constexpr size_t kFragmentData = 8872;     // data bytes of one fragment
inline constexpr size_t kSecondFragmentAt = 8928; // offset of the second fragment's header
inline constexpr size_t kMaxPacket = 17776;
inline constexpr size_t kMaxRecordPlaintext = 16384;

struct Header {
  uint32_t status = 0;
  uint32_t req_id = 0;
  uint32_t sess_handle = 0;
  uint32_t app_sess_handle = 0;
  uint16_t in_len = 0;
  uint16_t out_len = 0;
  uint16_t opcode = 0;
  uint16_t serv_pending_req = 0;
  uint64_t pending_req = 0;
  uint64_t inconnid = 0;
  uint64_t op_ctx = 0;
  uint8_t msg_type = 0;
  uint8_t operation = 0;
  uint8_t serveridx = 0;
  uint8_t req_type = 0;
  uint8_t e2e_msg = 0;
  uint8_t srv_flag = 0;
  uint16_t out_len2 = 0;

  static std::optional<Header> parse(std::span<const uint8_t> bytes);  // needs >= 56 bytes
  void write(std::vector<uint8_t>& out) const;
};

// The reply header for a request: a copy that keeps every field a client matches on (req_id,
// session handles, opcode, pending_req, inconnid, op_ctx, msg_type, operation, req_type) with the
// given status and payload length (in_len, out_len, out_len2).
Header reply_header(const Header& request, uint32_t status, size_t payload_len);

// A whole reply message: header then payload.
std::vector<uint8_t> build_message(const Header& h, std::span<const uint8_t> payload);

// One command, the same shape whether it came plain or through the end-to-end channel.
struct Command {
  uint16_t opcode = 0;
  uint16_t command_type = 0;
  uint16_t param1 = 0;
  uint16_t param2 = 0;
  uint16_t dlen = 0;
  uint32_t rlen = 0;        // reply bytes the sender expects
  uint64_t ctx = 0;
  uint64_t key_handle = 0;
  uint32_t sess_handle = 0; // header session handle
  // The sender asks for an attestation after the normal output (the request buffer's attest
  // byte, or bit 1 of the command packet's flag byte).
  bool attest = false;
  std::vector<uint8_t> data;  // the input buffers, one after the other
  // The sizes of the input and output buffers of a plain command (an end-to-end packet carries
  // none: both are empty then).
  std::vector<uint16_t> in_sizes;
  std::vector<uint16_t> out_sizes;
};

struct ParseError {
  uint32_t code;
  std::string what;
};

// Parses the body of a plain command message (everything after the 56-byte header).
// `srv_flag` tells whether an extended header comes first.
std::optional<Command> parse_plain_command(const Header& h, std::span<const uint8_t> body,
                                           ParseError& err);

// The 28-byte prefix of an end-to-end request record.
struct RecordPrefix {
  uint64_t write_seq = 0;
  uint64_t read_seq = 0;
  uint32_t length = 0;
  uint32_t rlength = 0;
  uint32_t frag1_rlen = 0;
};
// Splits an encrypted request body (after the header and any extended header) into prefix and
// record body; the record body must be exactly `length` bytes.
std::optional<RecordPrefix> parse_record_prefix(std::span<const uint8_t> body,
                                                std::span<const uint8_t>& record,
                                                ParseError& err);
// Skips the extended header when srv_flag bit 0x10 is set; returns the rest.
std::optional<std::span<const uint8_t>> skip_extended_header(const Header& h,
                                                             std::span<const uint8_t> body,
                                                             ParseError& err);

// The firmware command packet (plaintext of an end-to-end record).
struct Packet {
  uint32_t req_id = 0;
  uint32_t session_handle = 0;
  Command cmd;
};
// Accepts one fragment, two fragments with a 32-byte header before the second, or a first
// fragment whose data simply continues past 8872 bytes.
std::optional<Packet> parse_packet(std::span<const uint8_t> plain, ParseError& err);

// Builds a reply packet: response code and data, split into two fragments when the data does not
// fit one. Data longer than 16296 bytes is cut (the caller keeps replies below that).
std::vector<uint8_t> build_reply_packet(const Packet& request, uint32_t response_code,
                                        std::span<const uint8_t> data);

// Reads a reply packet back (used by tests and tools): response code and data.
bool parse_reply_packet(std::span<const uint8_t> plain, uint32_t& code, std::vector<uint8_t>& data);

// The 16-byte ResponseHeader, big-endian.
std::vector<uint8_t> response_header(uint32_t code, uint32_t flags = 0, uint32_t total = 0,
                                     uint32_t buffer = 0);

}  // namespace hsm_sim
