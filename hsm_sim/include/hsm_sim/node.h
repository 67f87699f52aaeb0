// One simulated HSM node: its partition, applications, sessions, end-to-end sessions, users and
// logins, and the commands that act on them. No networking here: a connection hands commands in
// and gets the reply bytes back, which keeps the logic testable on its own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hsm_sim/config.h"
#include "hsm_sim/frame.h"

namespace hsm_sim {

struct NodeState;

// Where a command came from: the connection and, for a command carried through an end-to-end
// channel, that channel's session handle (0 for a plain command).
struct Origin {
  uint64_t conn = 0;
  uint32_t e2e_session = 0;
};

struct Reply {
  uint32_t code = 0;
  std::vector<uint8_t> data;  // begins with the ResponseHeader
  // The reply header's op_flags byte (the creating node's index on replies that carry new
  // object handles); absent: the request's byte is echoed.
  std::optional<uint8_t> op_flags;
  // Work that must run without the node's lock (the cryptography of a command): when set, the
  // node releases its lock, runs it, and answers with the reply it gives instead.
  std::function<Reply()> outside_lock;
  // The handles of the key objects the command looked up, as the node holds them (set by the node
  // for every command it runs).
  std::vector<uint64_t> keys;
  // The HSM contexts it looked up, allocated or freed (their handles).
  std::vector<uint64_t> contexts;
};

// Blanks what must not reach the message trace in a command's input bytes (passwords sent in the
// clear); other commands are left as they are.
void redact_for_trace(uint16_t opcode, std::vector<uint8_t>& data);

// Result of decrypting a password block: the password, or why it was refused.
struct PasswordCheck {
  bool ok = false;
  std::vector<uint8_t> password;  // wiped by the owner
};

// Decrypts a host-encrypted password block (IV, then AES-256-CBC of password, session handle,
// login nonce and padding) and checks handle and nonce. The nonce is accepted in either byte order.
PasswordCheck decrypt_password_block(std::span<const uint8_t, 32> pek,
                                     std::span<const uint8_t> block, uint32_t session_handle,
                                     uint32_t nonce);

class NodeCore {
 public:
  // `index` is the node's place in the simulated cluster (0-31); it goes into bits 27-31 of the
  // handles of the objects the node creates.
  NodeCore(NodeConfig cfg, const Settings& settings, uint32_t index = 0);
  ~NodeCore();
  NodeCore(const NodeCore&) = delete;
  NodeCore& operator=(const NodeCore&) = delete;

  const NodeConfig& config() const;
  std::span<const uint8_t, 32> pek() const;

  uint64_t new_connection();
  // Ends everything the connection owned: its applications (with their sessions and logins) and
  // its end-to-end sessions.
  void connection_closed(uint64_t conn);

  // Server information (messages 244 and 245): the 64-byte record, or a status. For 245,
  // `linked_conn` receives the management connection the link value belongs to.
  Reply server_info(uint64_t conn, bool management, uint64_t link_value,
                    uint64_t* linked_conn = nullptr);
  // End-to-end initialisation (message 75): the application id as it arrived (either byte order)
  // and the management flag; gives the new session handle. An application of this connection or
  // of the management connection it is linked to is preferred when both byte orders name one.
  uint32_t e2e_init(uint64_t conn, std::span<const uint8_t, 4> app_id_bytes, bool management,
                    uint32_t& session_handle, uint64_t linked_conn = 0);
  // Ends the end-to-end session `session_handle` of connection `conn`. A handle is only unique
  // while its application lives: once the application is gone, a new one in the same slot hands
  // out the same handles, so a session that now belongs to another connection is left alone.
  void e2e_closed(uint64_t conn, uint32_t session_handle);

  // Runs one command (the handlers are registered by command family, see commands.h).
  Reply run(const Command& cmd, const Origin& origin);

  // Counters for the partition information.
  size_t session_count() const;
  size_t user_count() const;

  // Runs `f` on the node's state with the node's lock held (the control socket's views).
  void inspect(const std::function<void(NodeState&)>& f);

 private:
  std::unique_ptr<NodeState> st_;
  mutable std::mutex mu_;
};

}  // namespace hsm_sim
