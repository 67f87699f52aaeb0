// The gate between key creations and requests that name a number the daemon does not know.
//
// The daemon learns that a new session key is an application's only from the answer to the
// command that made it, and numbers are handed out in order: while a creation is outstanding on a
// server, another application could name the number the server just gave the new key, and the
// daemon, not knowing it, would let the request through. So while a creation of another
// application is outstanding on a server, a request that names (in any key position) a number the
// tracker does not know waits here until the creations outstanding on that server when it came
// are answered; it is then judged again from the start, when a key made meanwhile is known as its
// application's and refused. A creation that comes to a server where such a request waits goes
// after it, so that a waiting request only ever waits for the creations it found: none starves.
//
// A creation that ends without its server's answer (it timed out, its connection closed) may have
// left an untracked key on the server: that server keeps every such request waiting and is made
// anew (its connections closed, which ends its sessions and the keys in them); the requests are
// judged again once its management connection has closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app_conn.h"
#include "connection.h"

namespace creation_gate {

// Bounds on what waits: per process and in all.
inline constexpr uint32_t kMaxHeldPerProcess = 64;
inline constexpr uint32_t kMaxHeld = 1024;

enum class verdict {
  pass,  // go on: the request may be sent now (the gate's order is kept until `ticket` ends)
  held,  // the request waits in the gate; it will be routed again on its connection's thread
  busy,  // the gate is full for this process or in all: refuse as overloaded
};

// What a request is to the gate: the servers it reaches (a bit per node id), whether it makes a
// key or object there, whether it names a number the tracker does not know, and whose it is.
struct request_kind {
  uint32_t nodes = 0;
  bool creation = false;
  bool names_unknown = false;
  uint32_t app = 0;
};

// Holds the gate's order while a passed request is sent (a creation alone, others side by side).
class ticket {
 public:
  ticket() = default;
  ticket(ticket&& o) noexcept : mode_(o.mode_), nodes_(o.nodes_) { o.mode_ = 0; }
  ticket& operator=(ticket&&) = delete;
  ~ticket();
  void end();

 private:
  friend verdict judge(const request_kind&, connid, const peer_process&, const uint8_t*, size_t, uint64_t, ticket*);
  int mode_ = 0;        // 0 none, 1 shared, 2 exclusive
  uint32_t nodes_ = 0;  // the servers whose order it holds
};

// Judges a request before it is sent. `again`: the gate's number of a request routed again after
// it waited (0 for a new one). A held request's bytes are kept; a request that passes or is
// refused after it waited leaves the gate.
verdict judge(const request_kind& k, connid client, const peer_process& proc, const uint8_t* msg, size_t len,
              uint64_t again, ticket* t);
// The one server a waiting request was judged for (routed again, it goes there when it can), or -1.
int waited_on(uint64_t again);
// A request routed again that is answered without being sent (refused, failed) leaves the gate.
void forget(uint64_t again);

// A creation was sent to server `node` as cluster operation `ctx` of application `app` (called
// between judge and the end of its ticket), and it was answered by that server (its reply read),
// or not sent after all.
void creation_sent(uint32_t node, uint64_t ctx, uint32_t app);
void creation_answered(uint32_t node, uint64_t ctx);
// The cluster operation is gone: a creation of it still outstanding was never answered.
void operation_gone(uint64_t ctx);
// Servers whose creations went unanswered are made anew (called where no lock is held).
void reset_unanswered_servers();
// The server's management connection closed: its sessions, and every key made in them, are gone.
void server_closed(uint32_t node);
// A connection closed: what it had waiting is dropped.
void connection_closed(connid conn);

// For tests and logs.
size_t held_count();
size_t outstanding_creations(uint32_t node);

}  // namespace creation_gate
