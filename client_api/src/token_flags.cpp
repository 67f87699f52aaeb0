// Per-thread token flags that describe the next key-creating command.
#include <algorithm>
#include <array>

#include "internal.h"

namespace vorlin::detail {

namespace {
thread_local uint8_t bIsToken_op = 1;
thread_local uint8_t bIsTokenAndSession_op = 0;
// The size is fixed at 10: an eleventh opcode in the macro would fail to compile, while a missing
// one would leave a 0 entry that matches opcode 0.
constexpr std::array<uint16_t, 10> kKeyCreatingOpcodes = {VORLIN_KEY_CREATING_OPCODES};
}  // namespace

uint8_t& token_op() { return bIsToken_op; }
uint8_t& token_and_session_op() { return bIsTokenAndSession_op; }

bool is_key_creating_opcode(uint16_t opcode) {
  return std::find(kKeyCreatingOpcodes.begin(), kKeyCreatingOpcodes.end(), opcode) !=
         kKeyCreatingOpcodes.end();
}

}  // namespace vorlin::detail

extern "C" void update_thread_token_op(uint8_t is_token) {
  // Any nonzero argument is stored as 1, and the flag changes for the calling thread alone.
  vorlin::detail::token_op() = is_token ? 1 : 0;
}
