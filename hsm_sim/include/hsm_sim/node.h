// One simulated HSM node: its partition, applications, sessions, end-to-end sessions, users and
// logins, and the commands that act on them. No networking here: a connection hands commands in
// and gets the reply bytes back, which keeps the logic testable on its own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hsm_sim/config.h"
#include "hsm_sim/frame.h"

namespace hsm_sim {

// Where a command came from: the connection and, for a command carried through an end-to-end
// channel, that channel's session handle (0 for a plain command).
struct Origin {
  uint64_t conn = 0;
  uint32_t e2e_session = 0;
};

struct Reply {
  uint32_t code = 0;
  std::vector<uint8_t> data;  // begins with the ResponseHeader
};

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
  NodeCore(NodeConfig cfg, const Settings& settings);
  ~NodeCore();
  NodeCore(const NodeCore&) = delete;
  NodeCore& operator=(const NodeCore&) = delete;

  const NodeConfig& config() const { return cfg_; }
  std::span<const uint8_t, 32> pek() const { return pek_; }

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
  void e2e_closed(uint32_t session_handle);

  // Runs one command.
  Reply run(const Command& cmd, const Origin& origin);

  // Counters for the partition information.
  size_t session_count() const;
  size_t user_count() const;

 private:
  struct App {
    uint32_t id = 0;
    uint32_t nonce = 0;
    uint64_t conn = 0;
    uint32_t next_session = 1;
    bool logged_in = false;
    uint32_t login_user = 0;
    uint32_t login_type = 0;
  };
  struct Session {
    uint32_t handle = 0;
    uint32_t app = 0;
    uint64_t conn = 0;
    bool e2e = false;
    bool management = false;
    bool authorised = false;
  };
  struct User {
    uint32_t id = 0;
    uint32_t type = 0;
    std::string name;
    std::array<uint8_t, 16> salt{};
    std::array<uint8_t, 32> hash{};
    uint32_t failures = 0;
  };

  Reply app_initialize(const Command& c, const Origin& o);
  Reply app_finalize(const Command& c);
  Reply open_session(const Command& c, const Origin& o);
  Reply close_session(const Command& c);
  Reply authorize_session(const Command& c, const Origin& o);
  Reply token_info(const Command& c);
  Reply partition_info(const Command& c);
  Reply login(const Command& c, const Origin& o);
  Reply logout(const Command& c);
  Reply create_user(const Command& c);
  Reply change_password(const Command& c);
  Reply delete_user(const Command& c);
  Reply list_users(const Command& c);

  App* app_of_session(uint32_t handle);
  // The application of a known session with a user logged in, else the status to answer.
  std::expected<App*, uint32_t> logged_in_app(uint32_t handle);
  User* find_user(const std::string& name);
  bool user_logged_in(uint32_t user_id) const;
  void set_password(User& u, std::span<const uint8_t> password);
  bool password_matches(const User& u, std::span<const uint8_t> password) const;
  void remove_app(uint32_t app_id);

  NodeConfig cfg_;
  Settings settings_;
  std::array<uint8_t, 32> pek_{};
  mutable std::mutex mu_;
  uint64_t next_conn_ = 1;
  uint32_t next_user_id_ = 1;
  std::map<uint32_t, App> apps_;          // by application id
  std::map<uint32_t, Session> sessions_;  // by masked session handle
  std::map<uint32_t, User> users_;        // by user id
  std::map<uint64_t, uint64_t> links_;    // link value -> owning connection
};

}  // namespace hsm_sim
