// What a request may ask of the link that carries it besides carrying it:
//   on_write  runs on the link's writer just before the request's packet is written, over the
//             packet's bytes, which it may rewrite in place: packets pass it in the order they
//             leave (the end-to-end channel seals its record into the packet's tail here: the
//             HSM receives the records in sequence, however their callers are scheduled). A
//             refusal (the hook keeps its reason) fails the request; nothing of it is written.
//   on_reply  runs on the reply on the link's reader before the reply is handed to the caller,
//             so that replies pass it in the order they arrive, however late their callers resume
//             (the channel opens its records here, within its replay window).
// Either may be empty. They run on the link's own tasks (on_write also on a caller that writes
// the packet itself, while the reader may run on_reply of another request): they do only their
// step, briefly, and whatever they share is safe across threads.
#pragma once

#include <expected>
#include <cstdint>
#include <functional>
#include <span>

#include "orvelant/core/error.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::connection {

struct RequestHooks {
  std::move_only_function<std::expected<void, core::Error>(std::span<uint8_t> packet)> on_write;
  std::move_only_function<void(zeph1::HsmResponse& reply)> on_reply;
};

}  // namespace orvelant::connection
