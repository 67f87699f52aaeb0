#include "commands.h"

#include <cstdio>
#include <cstdlib>

namespace hsm_sim {

void CommandTable::add(const CommandSpec& spec) {
  CommandSpec& slot = table_[spec.opcode];
  if (slot.run != nullptr || spec.run == nullptr) {
    std::fprintf(stderr, "hsm_sim: command %u (%s) registered twice or without a handler\n",
                 static_cast<unsigned>(spec.opcode), spec.name);
    std::abort();
  }
  slot = spec;
}

const CommandTable& command_table() {
  static const CommandTable* table = [] {
    auto* t = new CommandTable();
#define HSM_SIM_COMMAND_FAMILY(family) register_##family##_commands(*t);
#include "command_families.def"
#undef HSM_SIM_COMMAND_FAMILY
    return t;
  }();
  return *table;
}

}  // namespace hsm_sim
