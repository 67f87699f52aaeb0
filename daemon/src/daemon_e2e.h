// The end-to-end channel of one server connection to the HSM firmware, and the firmware command
// packets carried inside it.
//
// The channel runs the TLS 1.2 handshake through HSM messages (K/J, C/D, E/G) and then protects
// each command as one record with explicit sequence numbers, on the shared record layer. The
// command packet rewrites a request body (request buffer, descriptors, input data) into the
// firmware's layout: a 56-byte packet header and command, the input in one or two fragments.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "orv/e2e.h"
#include "orv/e2e_packet.h"
#include "vorlin/wire_types.h"

typedef struct ssl_ctx_st SSL_CTX;

enum e2e_msg_type { E2E_ENCRYPTION_HS_MSG = 1, E2E_ENCRYPTED_MSG = 2, E2E_ENCRYPTED_MSG_ERR = 3 };

struct e2e_encryption {
  std::optional<orv::E2eChannel> channel;  // client side, in handshake state until established
  SSL_CTX* ssl_ctx = nullptr;              // the channel's own context
  int handshake_done = 0;
  int hs_init_done = 0;
  uint8_t id = 0;
  uint64_t write_seq_no = 0;  // captured before the last encryption
  uint64_t read_seq_no = 0;
  uint8_t master = 0;
  uint32_t session_handle = 0;
};

// The channel trusts the owner certificate named by the configuration's e2e_owner_crt_path.
e2e_encryption* setup_e2e_encryption(uint8_t id);
int create_new_ssl_ctx(e2e_encryption* channel, bool is_server);
void e2e_encryption_cleanup_resources(e2e_encryption* channel);
int e2e_ssl_cert_verify_cb(int preverify_ok, X509_STORE_CTX* store_ctx);
int is_bio_handshake_done(const e2e_encryption* channel);

// Handshake steps of the client. Each fills `out` with the bytes to carry to the firmware.
// client_handshake with an empty payload before the first call yields the ClientHello; with the
// firmware's first flight it yields the second flight. 0 or -1.
int client_handshake(e2e_encryption* channel, const uint8_t* payload, size_t len, std::vector<uint8_t>& out);
// The firmware's ChangeCipherSpec (6 bytes) and Finished (45 bytes); bytes beyond 51 are ignored.
// 0 when the handshake completed, -1 otherwise.
int e2e_server_finish_msg(e2e_encryption* channel, const uint8_t* payload, size_t len);

// Record framing (caller holds the connection's e2e lock). The outgoing record is the 28-byte
// prefix and the record body. The first form writes the prefix into `prefix` and leaves the body in
// `sealed` (sealed.body()); the second returns both in one buffer, which the caller frees with
// free(). 0 or -1.
int e2e_encrypt_record_from_buffer(e2e_encryption* channel, const uint8_t* plaintext, uint32_t len,
                                   uint32_t reply_frag0_len, uint32_t reply_frag1_len,
                                   uint8_t (&prefix)[orv::E2eEncRecord::kPrefixSize], orv::E2eSealed& sealed);
int e2e_encrypt_record_from_buffer(e2e_encryption* channel, const uint8_t* plaintext, uint32_t len, uint8_t** record,
                                   uint32_t* record_len, uint32_t reply_frag0_len, uint32_t reply_frag1_len);
// The incoming record is a record body followed by the firmware's 8-byte sequence number.
// 0 with the plaintext (caller frees), 0 with no output before the handshake is done, -1 on
// failure.
int e2e_decrypt_record_from_buffer(e2e_encryption* channel, const uint8_t* record, uint32_t len, uint8_t** plaintext,
                                   uint32_t* plaintext_len);
// The same into `plaintext` (which the caller wipes): 0 opened, 1 the handshake is not done, -1
// failure.
int e2e_open_record(e2e_encryption* channel, const uint8_t* record, uint32_t len, std::vector<uint8_t>& plaintext);

// ---------------------------------------------------------------------------------------------
// Command packets

// The packet layout is the shared one of orv/e2e_packet.h.
constexpr uint32_t E2E_PACKET_HDR_SIZE = orv::kE2ePacketHeaderSize;
constexpr uint32_t E2E_FRAG_HDR_SIZE = orv::kE2eFragmentHeaderSize;
constexpr uint32_t E2E_FRAG_MAX_DATA = orv::kE2eFragmentMaxData;
constexpr uint32_t E2E_FRAG1_OFFSET = orv::kE2eSecondFragmentOffset;
constexpr uint32_t E2E_MAX_PACKET = orv::kE2eMaxPacket;
constexpr uint32_t E2E_MAX_RECORD_DATA = orv::kE2eMaxPacketData;
constexpr uint32_t E2E_CAPPED_RLEN = orv::kE2eCappedReplyLength;

constexpr uint32_t E2E_ERR_PACKET_TOO_BIG = orv::kE2ePacketTooBig;
constexpr uint32_t E2E_ERR_INVALID_INPUT = orv::kE2ePacketInvalidInput;
constexpr uint32_t E2E_ERR_NO_MEMORY = 0x40000101;
constexpr uint32_t E2E_ERR_ENCRYPT = 0x44400080;
constexpr uint32_t E2E_ERR_DECRYPT = 0x44400081;
constexpr uint32_t E2E_ERR_NOT_READY = 0x44400083;

// The shared packet functions of orv/e2e_packet.h with the daemon's log.
// Builds the command packet from a request body. The body's rlen is lowered in place when it is
// capped; the header's req_type becomes 1. 0, E2E_ERR_PACKET_TOO_BIG for the size limits, or
// E2E_ERR_INVALID_INPUT for a body that does not hold what it announces.
uint32_t prepare_packet_data(uint8_t* body, uint32_t body_len, qyv_msg_fixed* header, uint8_t* packet,
                             uint32_t* total_len, uint32_t* reply_frag0_len, uint32_t* reply_frag1_len,
                             uint32_t session_handle);

// Extracts the response bytes of a decrypted reply packet. 0 (data may be null when empty), 1 on
// bad arguments or a short packet, or the trace reader's result.
int get_response_buffer(const uint8_t* plaintext, uint32_t len, uint8_t** data, uint32_t* data_len,
                        uint32_t* response_code);
// The same gathered in the decrypted packet itself: `data` points into `plaintext` (null when
// empty), whose wiping covers it.
int take_response_in_place(std::vector<uint8_t>& plaintext, uint8_t** data, uint32_t* data_len, uint32_t* response_code);
int dump_error_info(uint32_t len, uint32_t frag0_len, const uint8_t* packet, uint32_t response_code);

// Lines the packet functions write on this thread while holding is on are kept back (a server's
// trace of an error reply, read before it is known whom the reply answers) until
// e2e_trace_release writes them: as the lines of a refusal of the thread's requester when the
// reply turns out to refuse it (a failed login, say), else as they came.
void e2e_trace_hold(bool on);
void e2e_trace_release(bool refused);

// Ids of pending requests as carried in the header's pending_req field: a process-wide 64-bit
// counter (never 0), so no heap address leaves the process and a stale reply cannot match a
// record that was freed and reused, times kPendingIdSlots plus the slot of the thread that made
// it (id % kPendingIdSlots; the pending table is split by it).
inline constexpr uint64_t kPendingIdSlots = 16;
uint64_t next_pending_req_id();
