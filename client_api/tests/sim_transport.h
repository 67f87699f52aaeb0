// A test send path that takes requests straight to one simulated HSM node: each request is packed
// by the library's own packer, sent over TLS 1.2 (client certificate) and answered by the node;
// the reply's bytes go into the descriptor's output buffers in output order and its header status
// into the descriptor. No daemon is involved. Library client_api_simsend.
//
// The path holds one connection per slot (a test numbers the nodes it talks to) and sends every
// request to the current slot (use_node); requests are serialised. Only blocking requests
// of send operation 0 travel; a request given a packet_info is packed and handed back unsent, as
// in the packing build. The second send entry travels too (blocking), with its selector in the
// header's serveridx byte. As in the socket transport, an output the reply does not fill is
// shortened in the descriptor to the bytes it received.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlin/vorlin_api.h"
#include "vorlin/wire_types.h"

namespace vorlin::simsend {

struct Endpoint {
  std::string address;  // numeric IPv4 address; the node's certificate must name it
  uint16_t port = 0;
  std::string ca_file;    // trusted CA of the node's certificate
  std::string cert_file;  // client certificate and key
  std::string key_file;
  // Bound of the handshake and of every send and receive: a guard against a node that hangs, long
  // enough for what a node does slowly on a loaded machine (an RSA key pair under the sanitizers).
  int timeout_ms = 60000;
};

struct Reply {
  qyv_msg_fixed header{};
  std::vector<uint8_t> payload;
};

// Opens the connection of slot 0 (closing any open one). On failure returns false with a reason in
// *why.
bool connect(const Endpoint& ep, std::string* why);
// Opens the connection of a slot (closing any open one of that slot).
bool connect_node(size_t slot, const Endpoint& ep, std::string* why);
// Opens a connection of the calling thread's own: until disconnect_thread, that thread's requests
// go there (in parallel with other threads' requests), whatever the current slot.
bool connect_thread(const Endpoint& ep, std::string* why);
void disconnect_thread();
// Later requests go to this slot's connection (slot 0 at first).
void use_node(size_t slot);
size_t current_node();
// Closes every connection; the current slot becomes 0.
void disconnect();
bool connected();

// Sends one whole message (56-byte header, then the body) as it is and returns the first reply
// with the same req_id and msg_type; other messages on the way (cluster pushes) are skipped.
// On failure returns nothing and stores the transport result code in *rc.
std::optional<Reply> exchange(std::span<const uint8_t> message, uint32_t* rc);

// The send function of this path (the build's pzr_brennmoorvalex_cli_send_daemon calls it). It is
// linkable on its own (library client_api_simlink) next to another build of the library, whose
// send path can hand descriptors to it.
uint32_t send_request(void* desc, uint32_t operation, uint32_t req_type, void* out);

// Packs and sends one descriptor (blocking); `selector` goes to the header's serveridx byte.
uint32_t send_packed(api_request_desc* desc, uint32_t req_type, std::optional<uint8_t> selector);

}  // namespace vorlin::simsend
