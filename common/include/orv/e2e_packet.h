// The firmware command packet: what a request becomes inside an end-to-end record, and what a
// decrypted reply record holds. The daemon and the provider share this one implementation.
//
// A packet is a 56-byte packet header (32 bytes of routing fields, then the 24-byte command:
// session handle, command type, reply length, opcode, two parameters, data length, context),
// followed by the request's input bytes. At most 8872 data bytes fit one fragment; longer input
// (message type 87 only) continues in a second fragment at offset 8928, after a copy of the first
// 32 header bytes carrying fragment number 1 and its own length. Replies have the same layout;
// the firmware's result is the response code at offset 24.
//
// The functions log nothing unless the caller passes a log sink (the daemon does; the provider's
// calls log nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orv {

inline constexpr uint32_t kE2ePacketHeaderSize = 56;      // packet header (32) and command (24)
inline constexpr uint32_t kE2eFragmentHeaderSize = 32;    // header copied before fragment 1
inline constexpr uint32_t kE2eFragmentMaxData = 8872;     // data bytes of one fragment
inline constexpr uint32_t kE2eSecondFragmentOffset = 8928;  // 56 + 8872
inline constexpr uint32_t kE2eMaxPacket = 17776;          // buffer of the largest packet
inline constexpr uint32_t kE2eMaxPacketData = 16384;      // both fragments, each direction
inline constexpr uint32_t kE2eCappedReplyLength = 16296;  // reply length a larger one is cut to
inline constexpr uint8_t kE2eLongMessageType = 87;        // the only type that may use fragment 1

// Sizes of the request body the packet is built from: a 40-byte request buffer, then one 6-byte
// descriptor per input and output buffer (at most 32 of each), then the input bytes.
inline constexpr size_t kE2eRequestBufferSize = 40;
inline constexpr size_t kE2eDescriptorSize = 6;
inline constexpr unsigned kE2eMaxBuffers = 32;

// Result codes of prepare_packet_data.
inline constexpr uint32_t kE2ePacketTooBig = 0x40000117;
inline constexpr uint32_t kE2ePacketInvalidInput = 0x4000021C;

// Where the packet functions' log lines go. Levels carry the daemon's level bits.
enum class E2ePacketLogLevel : uint16_t { error = 1, info = 2, debug = 4 };
class E2ePacketLog {
 public:
  virtual bool enabled(E2ePacketLogLevel level) const = 0;
  // `func` names the function that logs; `text` has no line break.
  virtual void write(E2ePacketLogLevel level, const char* func, std::string_view text) = 0;

 protected:
  ~E2ePacketLog() = default;
};

struct E2ePacketSizes {
  uint32_t total_len = 0;        // packet bytes written: 56 + data, or 88 + data with two fragments
  uint32_t reply_frag0_len = 0;  // expected reply fragment 0: reply length + 56, at most 8928
  uint32_t reply_frag1_len = 0;  // expected reply fragment 1, or 0
};

// Builds the command packet for the request `body` of a message of type `msg_type` with
// `opcode` into `packet` (at least kE2eMaxPacket bytes; only the first sizes.total_len bytes are
// written). A reply length above 17776 is first lowered to 16296 in the body itself. The caller
// sets its header's req_type to 1 on success. Returns 0, kE2ePacketTooBig when the input or the
// expected reply exceeds what the packet can carry, or kE2ePacketInvalidInput for a body that does
// not hold what it announces or a packet buffer that is too small.
uint32_t prepare_packet_data(std::span<uint8_t> body, uint8_t msg_type, uint16_t opcode,
                             std::span<uint8_t> packet, uint32_t session_handle,
                             E2ePacketSizes& sizes, E2ePacketLog* log = nullptr);

// Extracts the response bytes of a decrypted reply packet: the response code (big-endian at
// offset 24) and a newly malloc'ed copy of the data of both fragments (null when there is none;
// the caller frees it). Returns 0, or 1 for a packet shorter than 56 bytes, a failed reply whose
// first fragment claims more bytes than arrived, missing out-parameters or an allocation failure.
// Status 183 (result buffer too small) is not a failure here: its data is delivered.
int get_response_buffer(std::span<const uint8_t> packet, uint8_t** data, uint32_t* data_len,
                        uint32_t* response_code, E2ePacketLog* log = nullptr);
// The same without a copy: the data of both fragments is gathered in the packet itself, after its
// header, and `data` is set to it (empty when there is none).
int take_response_in_place(std::span<uint8_t> packet, std::span<uint8_t>& data, uint32_t* response_code,
                           E2ePacketLog* log = nullptr);

// Logs the firmware's error trace of a failed reply (entries of file and line numbers from
// offset 184). 1 when the packet is shorter than its first fragment claims, else 0.
int dump_error_info(std::span<const uint8_t> packet, uint32_t frag0_len, uint32_t response_code,
                    E2ePacketLog* log = nullptr);

}  // namespace orv
