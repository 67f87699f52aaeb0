// Quorum ("M of N") state of one node: the tokens it issued with their approvals, the token
// time-outs and the users' registered M-of-N public keys. The command family is cmd_quorum.cpp;
// the user listing reads the key registrations, the control socket the tokens.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "key_crypto.h"
#include "node_state.h"

namespace hsm_sim::quorum {

inline constexpr size_t kTokenSize = 80;
inline constexpr size_t kMaxTokens = 32;
// ulFlags of a key registration sent with the change-password opcode.
inline constexpr uint32_t kRegisterKeyFlag = 0x10;

struct Token {
  std::array<uint8_t, kTokenSize> bytes{};
  uint8_t required = 0;                 // approvals the service needs
  std::vector<std::string> approvers;   // names of the users that approved it, in order
  uint64_t issued = 0;                  // seconds (steady clock)
  uint16_t id() const { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }
};

class QuorumState : public NodeExtension {
 public:
  static QuorumState& of(NodeState& st);
  std::vector<Token> tokens;
  uint32_t creation_timeout = 1200;
  uint32_t approval_timeout = 1200;
  uint16_t next_token_id = 1;
  std::map<uint32_t, keys::PkeyPtr> keys;  // registered M-of-N public keys by user id
};

// Whether the user registered an M-of-N public key on the node (user listing, flag bit 31).
bool has_registered_key(NodeState& st, uint32_t user_id);
// Whether a change-password command is a key registration (ulFlags 0x10), and its handling.
bool is_key_registration(std::span<const uint8_t> data);
Reply register_key(NodeState& st, const Command& c);

}  // namespace hsm_sim::quorum
