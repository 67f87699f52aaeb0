// The commands a node runs, by command number. Each family of commands lives in a file of its own
// (cmd_<family>.cpp) with a function that registers its handlers; command_families.def lists the
// families. See README.md, "Adding a command family".
#pragma once

#include <array>
#include <cstdint>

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
};

class CommandTable {
 public:
  // Adds a command; a number registered twice stops the program (a build mistake).
  void add(const CommandSpec& spec);
  const CommandSpec* find(uint16_t opcode) const {
    const CommandSpec& s = table_[opcode];
    return s.run != nullptr ? &s : nullptr;
  }

 private:
  std::array<CommandSpec, 65536> table_{};
};

// The table of every registered family, built once.
const CommandTable& command_table();

#define HSM_SIM_COMMAND_FAMILY(family) void register_##family##_commands(CommandTable& t);
#include "command_families.def"
#undef HSM_SIM_COMMAND_FAMILY

}  // namespace hsm_sim
