/*
 * Maps each loop event to one log line: ordinary progress goes out at debug level, an answer that
 * cannot be delivered as a warning ending in the closed-channel text.
 */
#include "orvelant/ops/engine/loop.h"

#include "orvelant/util/log.h"

namespace orvelant::ops::engine::detail {

void log_loop_event(LoopEvent event) {
  switch (event) {
    case LoopEvent::MessageReceived:
      ORV_DEBUG(kEngineTarget, "Message received, going to call update closure");
      return;
    case LoopEvent::NoMoreMessages:
      ORV_DEBUG(kEngineTarget, "No message anymore, going to call final closure");
      return;
    // The loop tests compare these messages word for word, so a changed text must be changed there
    // too.
    case LoopEvent::UpdateUndeliverable:
      ORV_WARN(kEngineTarget, "UX000: Unable to process update: {}", kChannelClosed);
      return;
    case LoopEvent::FinalUndeliverable:
      ORV_WARN(kEngineTarget, "UX000: Unable to finalize operation: {}", kChannelClosed);
      return;
  }
}

}  // namespace orvelant::ops::engine::detail
