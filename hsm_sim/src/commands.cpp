/*
 * Builds the process-wide command table on first use by calling the registration function of every
 * listed family, then serves lookups from it; the blanking of secret request data relies on those
 * lookups.
 */
#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace hsm_sim {

void CommandTable::add(const CommandSpec& spec) {
  CommandSpec& slot = spec.command_class != 0 ? classed_[key(spec.command_class, spec.opcode)] : table_[spec.opcode];
  // Indexing classed_ creates an empty slot, so the handler, not the slot's existence, shows
  // whether the number is taken.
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

void redact_secret_input(uint16_t command_type, uint16_t opcode, std::vector<uint8_t>& data) {
  const CommandSpec* s = command_table().find(command_type, opcode);
  if (s != nullptr && s->secret_input) std::fill(data.begin(), data.end(), uint8_t{0});
}

}  // namespace hsm_sim
