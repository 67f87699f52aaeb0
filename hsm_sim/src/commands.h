// The commands a node runs, by command number. Each family of commands lives in a file of its own
// (cmd_<family>.cpp) with a function that registers its handlers; command_families.def lists the
// families. See README.md, "Adding a command family".
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "hsm_sim/frame.h"
#include "hsm_sim/node.h"
#include "node_state.h"

namespace hsm_sim {

// Runs one command with the node's lock held. The reply data begins with the ResponseHeader.
using CommandHandler = Reply (*)(NodeState& st, const Command& c, const Origin& o);

struct CommandSpec {
  uint16_t opcode = 0;
  const char* name = "";
  CommandHandler run = nullptr;
  // The handler fits its reply to the requested length itself (otherwise a reply longer than
  // the sender's buffer is answered with kResultSize).
  bool sizes_own_reply = false;
  // 0: a command of the management numbering, which only requests of command type 0 find.
  // Another value: a class with numbers of its own (9, certificate authentication); its commands
  // answer only requests of that command_type, and such requests find only them.
  uint16_t command_class = 0;
  // The command's input carries key material or key shares in the clear: the trace blanks it.
  bool secret_input = false;
};

class CommandTable {
 public:
  // Adds a command; a number registered twice stops the program (a build mistake).
  void add(const CommandSpec& spec);
  // A command of the management numbering.
  const CommandSpec* find(uint16_t opcode) const {
    const CommandSpec& s = table_[opcode];
    return s.run != nullptr ? &s : nullptr;
  }
  // The command a request of this command class and opcode runs: a command type no family
  // registered names no command (it is not taken for the management numbering).
  const CommandSpec* find(uint16_t command_type, uint16_t opcode) const {
    if (command_type == 0) return find(opcode);
    auto it = classed_.find(key(command_type, opcode));
    return it != classed_.end() ? &it->second : nullptr;
  }

 private:
  static uint32_t key(uint16_t command_class, uint16_t opcode) {
    return static_cast<uint32_t>(command_class) << 16 | opcode;
  }
  std::array<CommandSpec, 65536> table_{};
  std::map<uint32_t, CommandSpec> classed_;
};

// The table of every registered family, built once.
const CommandTable& command_table();

// Blanks a traced command's input when its command is marked secret_input.
void redact_secret_input(uint16_t command_type, uint16_t opcode, std::vector<uint8_t>& data);

#define HSM_SIM_COMMAND_FAMILY(family) void register_##family##_commands(CommandTable& t);
#include "command_families.def"
#undef HSM_SIM_COMMAND_FAMILY

}  // namespace hsm_sim
