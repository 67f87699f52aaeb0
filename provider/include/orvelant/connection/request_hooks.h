// What a request may ask of the link that carries it besides carrying it:
//   on_queue  makes the request's final form as it is queued, under the lock that orders the
//             link's queue, so that requests leave in the order it ran for them (the end-to-end
//             channel seals its records here: the HSM receives them in sequence, however its
//             callers are scheduled). A refusal (the hook keeps its reason) fails the send.
//   on_reply  runs on the reply on the link's reader before the reply is handed to the caller,
//             so that replies pass it in the order they arrive, however late their callers resume
//             (the channel opens its records here, within its replay window).
// Either may be empty. They run on the link's own tasks: they do only their step, briefly.
#pragma once

#include <expected>
#include <functional>

#include "orvelant/core/error.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::connection {

struct RequestHooks {
  std::function<std::expected<zeph1::HsmRequest, core::Error>(zeph1::HsmRequest request)> on_queue;
  std::function<void(zeph1::HsmResponse& reply)> on_reply;
};

}  // namespace orvelant::connection
