// The simulated HSM cluster: one TLS server per node on loopback, each with an acceptor thread and
// a thread per connection, a shared timer thread for delayed replies, fault injection and a
// message trace per node, and the control socket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hsm_sim/config.h"
#include "hsm_sim/e2e_channel.h"

namespace hsm_sim {

// A fault armed on one node for the messages that match it (absent fields match anything).
struct Fault {
  // kHold: the connection stops reading at that message until the node's holds are released
  // (control command `release`), as a node busy with a long command does; then it goes on.
  // kDefer: the answer is kept back until `release` while the connection goes on, as a reply that
  // takes its time.
  enum class Kind { kStatus, kDelay, kDrop, kSilence, kVersion, kShort, kMalformed, kHold, kDefer };
  std::optional<uint8_t> msg_type;
  std::optional<uint16_t> opcode;
  Kind kind = Kind::kStatus;
  uint32_t status = 0;
  // kStatus: answer as the command's own result (inside the end-to-end reply, with a
  // ResponseHeader) instead of as the message status with no payload.
  bool inner = false;
  uint32_t delay_ms = 0;
  uint8_t version_major = 0;
  uint8_t version_minor = 0;
  std::optional<uint32_t> length;  // kShort: payload bytes kept (default: half)
  int64_t count = -1;              // times it applies; -1 = until cleared
  uint32_t skip = 0;               // matching messages let through before it applies
};

// One message a node received, in arrival order.
struct TraceEntry {
  uint64_t seq = 0;
  uint64_t conn = 0;
  std::string event;  // "message", "connect", "close", "bad_frame", "payload_timeout", "fault"
  uint8_t msg_type = 0;
  uint16_t opcode = 0;
  uint8_t e2e_msg = 0;
  uint16_t command_type = 0;     // of a command: its command class
  uint16_t param1 = 0;           // of a command: its first parameter (a mode, a length)
  uint16_t param2 = 0;           // of a command: its second parameter (a type, a length)
  uint32_t status = 0;           // status or response code answered (0 when none)
  bool replied = false;
  uint64_t key_extension = 0;    // the key handle an end-to-end command carried beside it (0: none)
  std::vector<uint64_t> keys;    // of a command: the handles of the key objects it looked up
  std::vector<uint64_t> contexts;  // of a command: the HSM contexts it looked up, made or freed
  std::string note;
  std::vector<uint8_t> data;     // a command's input bytes, or another message's payload
                                 // (end-to-end set-up included), first 1024
  uint64_t in_len = 0;           // the length of those bytes before the cut to 1024
};

struct NodeAddress {
  uint32_t node_id = 0;
  uint32_t zone_id = 0;
  std::string address;
  uint16_t port = 0;
};

class Simulator {
 public:
  // `e2e` makes the end-to-end channel of every connection; null uses the firmware record layer
  // built from each node's firmware certificate (or answers the channel set-up with an error when
  // this build has none).
  explicit Simulator(Config cfg, std::shared_ptr<E2eServerFactory> e2e = nullptr);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds and starts every node and the control socket; an error text on failure.
  std::optional<std::string> start();
  void stop();

  std::vector<NodeAddress> addresses() const;
  std::string ready_json() const;
  // Handles one control request line; returns the one-line JSON answer.
  std::string control(const std::string& line);
  // True once a control "shutdown" was received.
  bool shutdown_requested() const;

  // Direct access for tests.
  void arm_fault(size_t node, Fault f);
  std::vector<TraceEntry> trace(size_t node) const;

  class NodeServer;

 private:
  std::string control_request(const std::string& line);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hsm_sim
