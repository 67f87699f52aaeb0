// Reply packets and request bodies of arbitrary content and length: unpacking never reads past
// the packet, in place (as the server reader does) it gives what the copying form gives, and
// packet building never reads past the body or writes past the packet buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon_e2e.h"
#include "qyvd/daemon_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log_level = 0;
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::vector<uint8_t> in(data + 1, data + size);  // exact-size copy: overreads are caught
  if ((selector & 1) == 0) {
    uint8_t* out = nullptr;
    uint32_t out_len = 0, code = 0;
    const int rc = get_response_buffer(in.data(), static_cast<uint32_t>(in.size()), &out, &out_len, &code);
    if (rc == 0 && out_len > 0) {
      volatile uint8_t sink = out[out_len - 1];
      (void)sink;
    }
    std::vector<uint8_t> packet = in;
    uint8_t* in_place = nullptr;
    uint32_t in_place_len = 0, in_place_code = 0;
    if (take_response_in_place(packet, &in_place, &in_place_len, &in_place_code) != rc) abort();
    if (rc == 0 && (in_place_code != code || in_place_len != out_len ||
                    (out_len > 0 && std::memcmp(in_place, out, out_len) != 0)))
      abort();
    free(out);
  } else {
    qyv_msg_fixed h{};
    h.msg_type = (selector & 2) != 0 ? 87 : 86;
    h.opcode = 0x20;
    std::vector<uint8_t> packet(E2E_MAX_PACKET);
    uint32_t total = 0, rf0 = 0, rf1 = 0;
    if (prepare_packet_data(in.data(), static_cast<uint32_t>(in.size()), &h, packet.data(), &total, &rf0, &rf1, 1) ==
        0) {
      if (total > E2E_MAX_PACKET || rf0 + rf1 > E2E_MAX_RECORD_DATA) abort();
    }
  }
  return 0;
}
