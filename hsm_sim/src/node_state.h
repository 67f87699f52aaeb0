// What one simulated node holds (applications, sessions, users, links) and the helpers that the
// command families share. Only the node's own sources include this; a command family gets the
// state handed in with the node's lock held.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <typeindex>
#include <vector>

#include "hsm_sim/config.h"
#include "hsm_sim/frame.h"
#include "hsm_sim/node.h"
#include "orv/wire.h"

namespace hsm_sim {

inline constexpr uint32_t kHandleMask = 0x3FFFFFFF;
inline constexpr uint32_t kAppMask = 0x3FFFC000;
inline constexpr uint32_t kMaxAppSlots = 1023;
inline constexpr uint32_t kMaxSessionsPerApp = 0x3FFF;
inline constexpr size_t kMaxSessionsPerNode = 16384;

struct NodeState;

// State a command family keeps of its own (a key store, say). It is made on first use with
// NodeState::ext<T>() and told when applications, sessions and connections end, so that what it
// holds for them can go too. Every call comes with the node's lock held.
class NodeExtension {
 public:
  virtual ~NodeExtension() = default;
  virtual void session_closed(NodeState& /*st*/, uint32_t /*handle*/) {}
  virtual void app_removed(NodeState& /*st*/, uint32_t /*app_id*/) {}
  virtual void connection_closed(NodeState& /*st*/, uint64_t /*conn*/) {}
};

struct NodeState {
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

  NodeState(NodeConfig c, const Settings& s) : cfg(std::move(c)), settings(s) {}
  ~NodeState();
  NodeState(const NodeState&) = delete;
  NodeState& operator=(const NodeState&) = delete;

  NodeConfig cfg;
  Settings settings;
  uint32_t node_index = 0;  // place in the cluster: bits 27-31 of the handles this node makes
  std::array<uint8_t, 32> pek{};
  uint64_t next_conn = 1;
  uint32_t next_user_id = 1;
  std::map<uint32_t, App> apps;          // by application id
  std::map<uint32_t, Session> sessions;  // by masked session handle
  std::map<uint32_t, User> users;        // by user id
  std::map<uint64_t, uint64_t> links;    // link value -> owning connection
  // A connection that closes leaves its applications, their sessions and session objects in
  // place (a server that keeps them while its client restarts); set by the control command.
  bool keep_sessions_on_close = false;
  User initial_admin;                    // as configured: what zeroisation brings back

  // The family state of type T (made on first use).
  template <typename T>
  T& ext() {
    auto& slot = extensions_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_unique<T>();
    return static_cast<T&>(*slot);
  }

  App* app_of_session(uint32_t handle);
  // The application of a known session with a user logged in, else the status to answer.
  std::expected<App*, uint32_t> logged_in_app(uint32_t handle);
  User* find_user(const std::string& name);
  bool user_logged_in(uint32_t user_id) const;
  void set_password(User& u, std::span<const uint8_t> password);
  bool password_matches(const User& u, std::span<const uint8_t> password) const;
  // Ends one session, or an application with all its sessions; family state is told.
  void remove_session(uint32_t handle);
  void remove_app(uint32_t app_id);
  void connection_closed(uint64_t conn);

 private:
  std::map<std::type_index, std::unique_ptr<NodeExtension>> extensions_;
};

// Helpers for command handlers.
Reply status_only(uint32_t code);
uint32_t random_u32();
uint64_t random_u64();
// Fixed-size text field: the bytes up to the first NUL (at most the field).
std::string text_field(std::span<const uint8_t> field);
void put_text(orv::WireWriter& w, std::string_view s, size_t field);

// Wipes a byte vector when it goes out of scope.
struct Wipe {
  std::vector<uint8_t>& v;
  ~Wipe();
};

}  // namespace hsm_sim
