// Shared by the fuzz targets that feed arbitrary replies to client requests through the
// recording test transport.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorlin/testsend.hpp"

namespace fuzz {

// Cuts the input into `replies` replies of up to `outputs` buffers each (a 16-bit length, then
// that many bytes) and queues them on the recording transport.
inline void queue_replies(const uint8_t* p, size_t n, int replies, int outputs) {
  for (int r = 0; r < replies; ++r) {
    vorlin::testsend::ScriptedReply rep;
    for (int o = 0; o < outputs && n >= 2; ++o) {
      size_t len = static_cast<size_t>(p[0]) << 8 | p[1];
      p += 2;
      n -= 2;
      if (len > n) len = n;
      rep.outputs.emplace_back(p, p + len);
      p += len;
      n -= len;
    }
    vorlin::testsend::queue_reply(std::move(rep));
  }
}

}  // namespace fuzz
