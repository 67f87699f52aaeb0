// What the connection layer leaves behind on a thread that ran its work: the TLS library's
// per-thread state. The runtime that owns the threads registers per_thread_clean_up and runs it
// on each of its threads just before the thread ends; the connection layer knows no runtime.
#pragma once

namespace orvelant::connection {

// Releases the calling thread's TLS library state (a failure is logged at warn level). Call it
// only on a thread that is done with every server connection.
void per_thread_clean_up();

}  // namespace orvelant::connection
