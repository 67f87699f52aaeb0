// The command table as a hostile local client meets it: message type, opcode and body from the
// input. A request the table lets through names every key where its row says, inside the bytes
// the server receives: the first dlen input bytes, which are all the input bytes there are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "command_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static constexpr uint8_t kTypes[] = {'V', 'W', 'X', 'Y', 'q', 'r', 's', 'U'};
  qyv_msg_fixed h{};
  h.msg_type = kTypes[data[0] % sizeof kTypes];
  h.opcode = static_cast<uint16_t>(data[1] | data[2] << 8);
  request_plan plan;
  const plan_status st = plan_request(h, data + 3, size - 3, &plan);
  if (st != plan_status::ok) return 0;
  if (plan.row == nullptr || plan.row->handling == command_handling::refuse) abort();
  if (plan.keys.count < 0 || plan.keys.count > kMaxKeyPositions) abort();
  const size_t len = size - 3 - plan.command_at;
  if (plan.rb.dlen != len) abort();
  for (int i = 0; i < plan.keys.count; ++i) {
    const key_position& p = plan.keys.at[i];
    if (p.offset == kRequestBufferKeyField) continue;
    if (p.offset > len || len - p.offset < p.width) abort();
  }
  return 0;
}
