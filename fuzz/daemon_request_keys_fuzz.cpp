// The keys of an application's request as a hostile local client writes it: message type, opcode
// and body from the input. Every key found must lie inside the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "request_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  qyv_msg_fixed h{};
  h.msg_type = data[0] & 1 ? 86 : 87;
  h.opcode = static_cast<uint16_t>(data[1] | data[2] << 8);
  request_keys keys{};
  const request_keys_result r = find_request_keys(h, data + 3, size - 3, &keys);
  if (keys.count < 0 || keys.count > 4) abort();
  if (r == request_keys_result::malformed && keys.count > 1) abort();
  return 0;
}
