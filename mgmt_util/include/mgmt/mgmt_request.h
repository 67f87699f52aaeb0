// The shell's request path: the client API library's handler hook, one request-response
// exchange per server under the server mutex, the wire message built from a request descriptor
// (plain, or as an end-to-end packet inside one record), reply matching by message type and
// opcode, and the two control requests (cluster information, server status).
#pragma once

#include <cstdint>
#include <span>

#include "mgmt/mgmt_server.h"
#include "mgmt/mgmt_types.h"
#include "vorlin/vorlin_api.h"

// The target of the next library request: the server, and whether it goes end to end.
struct cmd_context {
  mgmt_server* server = nullptr;
  uint32_t use_e2e = 0;
};
extern cmd_context cmd_ctx;

// The end-to-end rule: the configuration enables the channel and the server's channel has
// finished its handshake.
bool server_uses_e2e(const mgmt_server* server);
// Whether the server's configuration puts it in unencrypted mode ("unencrypted_mode": "yes"):
// only then may a password-bearing request go to it without the end-to-end channel.
bool password_may_go_in_clear(const mgmt_server* server);
// Sets cmd_ctx to the server and its end-to-end state.
void set_cmd_ctx(mgmt_server* server);

// Modes of server_do_op: a ready message, or an api_request_desc to build the message from.
constexpr int32_t kMgmtReadyMessage = -1;
constexpr int32_t kMgmtDescriptor = 0;

// Packet and reply limits of the end-to-end form.
constexpr uint32_t kE2ePacketHeader = 56;
constexpr uint32_t kE2eOneFragmentMax = 8856;
constexpr uint32_t kE2eFragmentData = 8872;
constexpr uint32_t kE2eSecondFragmentAt = 8928;
constexpr uint32_t kE2eSecondFragmentData = 8960;
constexpr uint32_t kE2eTwoFragmentMax = 17776;
constexpr uint32_t kE2eMaxRecord = 16384;
constexpr uint32_t kClusterInfoSize = 4360;

uint32_t qyv_mgmt_common_request_handler(int32_t device, uint32_t mode, api_request_desc* desc);

// One exchange under the server mutex. mode kMgmtReadyMessage sends `length` bytes of `request`
// as they are (never end to end); kMgmtDescriptor builds the message from the descriptor.
// The reply data goes to *reply (nothing on failure); hdr_out (optional) receives its header.
// 0 (HSM status 0 or 183), a negative transport code, or the HSM's status.
int32_t server_do_op(mgmt_server* server, const void* request, int32_t mode, bool use_e2e, uint32_t length,
                     WipedBytes* reply, uint8_t msg_type, uint16_t opcode, int32_t timeout_ms, qyv_msg_fixed* hdr_out);
int32_t server_send_request(mgmt_server* server, const void* request, int32_t mode, bool use_e2e, uint32_t length);
int32_t server_read_response(mgmt_server* server, WipedBytes* reply, uint8_t msg_type, uint16_t opcode, bool use_e2e,
                             int32_t timeout_ms, qyv_msg_fixed* hdr_out);

// The plain message of a descriptor: header, request buffer, descriptors, input bytes. 0, -1 for
// a descriptor that cannot be sent, -3 when memory runs out.
int32_t build_request_message(const api_request_desc& desc, uint32_t mode, WipedBytes* msg);
int32_t e2e_encrypt_send(mgmt_server* server, qyv_msg_fixed* header, std::span<const uint8_t> message);
// The end-to-end packet of a plain message. 0 or -1 (after printing why).
int32_t prepare_packet_data(std::span<const uint8_t> message, qyv_msg_fixed* header, WipedBytes* packet,
                            uint32_t* reply0_len, uint32_t* reply1_len, uint32_t session);
int32_t e2e_decrypt_response(mgmt_server* server, qyv_msg_fixed* header, std::span<const uint8_t> payload,
                             WipedBytes* reply);
// The reply data of a decrypted reply packet; the header's status becomes its response code.
int32_t get_response_buffer(std::span<const uint8_t> plain, WipedBytes* reply, qyv_msg_fixed* header,
                            bool is_error_msg);
void srv_key_reload_needed_op(qyv_msg_fixed* header);

int32_t getClusterInfo(mgmt_server* server, uint8_t out[kClusterInfoSize]);
int32_t getServerStatus(mgmt_server* server);
