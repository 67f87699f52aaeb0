/*
 * Releases the calling thread's TLS library state; a failure is only logged, so the caller gets no
 * result to check.
 */
#include "orvelant/connection/thread_clean_up.h"

#include "orvelant/connection/server_connection.h"
#include "orvelant/tls/q8z.h"
#include "orvelant/util/log.h"

namespace orvelant::connection {

void per_thread_clean_up() {
  if (auto r = tls::cleanup(); !r) {
    ORV_WARN(kServerConnectionTarget, "Failed to clean up the TLS library state of this thread: {}",
             r.error().display());
  }
}

}  // namespace orvelant::connection
