// Test transport of the client API (library client_api_testsend).
//
// Its send function records every request it is given and answers from a queue of scripted
// replies, as the daemon would: output bytes go into the descriptor's output buffers, and the
// descriptor's status and request number are set. Requests of operations 0 and 1 and of the
// second entry are also packed with the library's packer, so tests can read the wire bytes.
// With no reply queued a request is recorded and answered with BRENNMOORVALEX_SOCKET_RCV_TIMEOUT.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vorlin/vorlin_api.h"

namespace vorlin::testsend {

struct ScriptedReply {
  uint32_t result = 0;                        // what the send function returns
  uint32_t status = 0;                        // written to the descriptor's status
  std::optional<uint32_t> req_id;             // written to the descriptor's req_id when set
  std::vector<std::vector<uint8_t>> outputs;  // output j goes to outptr[j], at most outsize[j] bytes
  // Operations other than 0 and 1 name another record in place of a descriptor: these bytes are
  // written at its start (the test sizes them to the record of that operation).
  std::vector<uint8_t> record;
  // An output given fewer bytes than its size is shortened to them, as the socket transport does
  // for a reply cut short (and one given no bytes, past the last output given, to 0).
  bool shorten = false;
};

struct RecordedRequest {
  bool second_entry = false;  // sent through pzr_brennmoorvalex_cli_send_daemon_new
  uint32_t operation = 0;
  uint32_t req_type = 0;
  uint8_t serveridx = 0;
  bool has_desc = false;                      // desc holds a copy of the descriptor
  api_request_desc desc{};                    // as the API function filled it
  std::vector<std::vector<uint8_t>> inputs;   // copies of the input buffers (insize bytes each)
  uint32_t pack_result = 0;                   // result of packing the descriptor
  std::vector<uint8_t> header;                // packed 56-byte header (empty when packing failed)
  std::vector<uint8_t> body;                  // packed request body
  uint8_t op_flags = 0;                       // token bits the request carried
};

// Queues a reply for the next request.
void queue_reply(ScriptedReply reply);
// Copies of every request recorded since the last reset, oldest first.
std::vector<RecordedRequest> recorded();
size_t recorded_count();
// Number of queued replies not yet used.
size_t pending_replies();
// Forgets recorded requests and queued replies.
void reset();

}  // namespace vorlin::testsend
