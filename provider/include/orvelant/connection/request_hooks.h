// What a request may ask of the link that carries it besides carrying it:
//   on_write  runs on the link's writer just before the request's packet is written, over the
//             packet's bytes, which it may rewrite in place: packets pass it in the order they
//             leave (the end-to-end channel seals its record into the packet's tail here: the
//             HSM receives the records in sequence, however their callers are scheduled). A
//             refusal (the hook keeps its reason) fails the request; nothing of it is written.
//   on_reply  runs on the reply on the link's reader before the reply is handed to the caller,
//             so that replies pass it in the order they arrive, however late their callers resume
//             (the channel opens its records here, within its replay window).
//   on_late_reply  runs on the reader, after on_reply, on the reply of a request whose caller was
//             told it timed out, when that reply comes after all: what the request did on the
//             HSM (a key it made) is the hook's to undo. A link remembers at most
//             kLateReplyLimit such requests (the oldest is forgotten first), and forgets them
//             when it ends; a request that failed in any other way, or was cancelled, is not
//             remembered.
// Any may be empty. They run on the link's own tasks (on_write also on a caller that writes
// the packet itself, while the reader may run on_reply of another request): they do only their
// step, briefly, and whatever they share is safe across threads.
#pragma once

#include <expected>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "orvelant/core/error.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::connection {

// How many requests that timed out one link keeps listening for (on_late_reply).
inline constexpr size_t kLateReplyLimit = 256;

struct RequestHooks {
  std::move_only_function<std::expected<void, core::Error>(std::span<uint8_t> packet)> on_write;
  std::move_only_function<void(zeph1::HsmResponse& reply)> on_reply;
  std::move_only_function<void(zeph1::HsmResponse reply)> on_late_reply;
};

}  // namespace orvelant::connection
