// Shared by the fuzz targets that feed arbitrary HSM replies to the provider's processors: the
// input is a selector byte, a header status (four bytes, little-endian) and the payload; the log
// is silenced once; a broken invariant ends the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "orv/wire.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/packet.h"

namespace provider_fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

struct ReplyInput {
  uint8_t which = 0;
  uint32_t status = 0;
  std::vector<uint8_t> payload;
};

// The selector, the status and the payload; none when the input is shorter than five bytes.
inline std::optional<ReplyInput> read_reply_input(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    orvelant::util::log::set_level(orvelant::util::log::Level::Off);
    return true;
  }();
  (void)quiet;
  orv::WireReader r(data, size);
  ReplyInput in;
  if (!r.u8(in.which) || !r.u32le(in.status)) return std::nullopt;
  in.payload.assign(r.rest().begin(), r.rest().end());
  return in;
}

// A reply with this header status and payload (its length in the header).
inline orvelant::zeph1::HsmResponse reply_of(uint32_t status, std::span<const uint8_t> payload) {
  orvelant::zeph1::qyv_msg_fixed h{};
  h.status = status;
  h.in_len = static_cast<uint16_t>(payload.size());
  return orvelant::zeph1::HsmResponse(h, orvelant::util::ByteBuf::copy_of(payload));
}

}  // namespace provider_fuzz
