// The gate between key creations and requests that name a number the daemon does not know.
//
// The daemon learns that a new session key is an application's only from the answer to the
// command that made it, and numbers are handed out in order: while a creation is outstanding on a
// server, another application could name the number the server just gave the new key, and the
// daemon, not knowing it, would let the request through. Nothing is assumed about the order in
// which a server runs what it was sent: the daemon writes on several connections per server, each
// flushed by its own thread and read by its own server thread. So the two wait for each other's
// answers, not their writes:
// - a request that names (in any key position) a number the tracker does not know waits while a
//   creation of another application is outstanding on its server (sent and not answered), or waits
//   there to be sent; it is then judged again from the start, when a key made meanwhile is known as
//   its application's and refused;
// - a creation waits while such a request of another application is outstanding on its server
//   (sent and not answered), or waits there to be sent.
// Each waits only for what came before it, so neither kind starves the other.
//
// A token object's number is no new session key: a number a server answered as a token object
// (the token keys the daemon made, or inserted there) names no creation's key, and requests on it
// pass without waiting. Such a number is forgotten when a request deletes it.
//
// A request that runs on one server and names a number that is neither its application's session
// key there nor a token object the daemon knows there does not go to the gate: the daemon asks the
// server first whether the number is one of its token objects (a search for token objects only,
// from that number on, so another application's session object is neither listed nor touched),
// and keeps the request until the answer. A token object is then remembered for that server and
// the request routed again; any other number is refused as another application's session key is.
// What the servers hold thus decides, not the order in which connections deliver: the same holds
// after a restart of the daemon, which asks again. These waits are bounded per process, per account
// and in all like the gate's, and an account waits only for the answers to its own questions.
//
// What waits is bounded per process, per account and in all: an account always has its own
// share, so that another account's flood never refuses its requests.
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

// Bounds on what waits: per process, per account, and in all. An account's first
// kReservedPerAccount waiting requests are its own share and count against no bound in all; past
// it, an account holds at most kMaxHeldPerAccount and all accounts together kMaxHeld.
inline constexpr uint32_t kMaxHeldPerProcess = 64;
inline constexpr uint32_t kMaxHeldPerAccount = 256;
inline constexpr uint32_t kReservedPerAccount = 64;
inline constexpr uint32_t kMaxHeld = 1024;
// Object numbers below it are the servers' built-in keys (held for every session, never made as
// a session key): they count as token objects without a question.
inline constexpr uint64_t kBuiltInObjects = 16;
// Token-object numbers remembered (per server); past it, new ones are not remembered.
inline constexpr size_t kMaxTokenNumbers = 1u << 16;
// Requests waiting for a server's answer whether a number is a token object, with the same shape
// of bounds; and how long a server has to answer.
inline constexpr uint32_t kMaxAskingPerProcess = 128;
inline constexpr uint32_t kMaxAskingPerAccount = 512;
inline constexpr uint32_t kReservedAskingPerAccount = 128;
inline constexpr uint32_t kMaxAsking = 2048;
inline constexpr long kTokenQueryTimeoutMs = 20000;
// Applications a server gave the daemon before it lost the server, remembered per server.
inline constexpr size_t kRetiredApplications = 8;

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
// A passed request that names an unknown number is outstanding from its judgement until its
// answer is read: after it was sent, the ticket hands that over to the pending request or the
// cluster operation that carries it (the answer ends it there); a ticket that ends without doing
// so ends it (the request was not sent).
class ticket {
 public:
  ticket() = default;
  ticket(ticket&& o) noexcept : mode_(o.mode_), nodes_(o.nodes_), guess_(o.guess_) {
    o.mode_ = 0;
    o.guess_ = 0;
  }
  ticket& operator=(ticket&&) = delete;
  ~ticket();
  void end();
  // The request is outstanding until request_answered(pending_id) / the operation is gone.
  void answered_with_request(uint64_t pending_id);
  void answered_with_operation(uint64_t op_ctx);
  bool outstanding() const { return guess_ != 0; }

 private:
  friend verdict judge(const request_kind&, connid, const peer_process&, const uint8_t*, size_t, uint64_t, ticket*);
  int mode_ = 0;        // 0 none, 1 shared, 2 exclusive
  uint32_t nodes_ = 0;  // the servers whose order it holds
  uint64_t guess_ = 0;  // its entry among the outstanding requests naming unknown numbers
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

// The answer to pending request `pending_id` was read, or it will never come (its record is gone):
// a request naming unknown numbers that it carried is no longer outstanding.
void request_answered(uint64_t pending_id);

// Token objects: server `node` answered `handle` as a token object it holds (made or inserted
// there); a request deletes the object; whether a request's number is a known token object there.
void token_object_made(uint32_t node, uint64_t handle);
void token_object_gone(uint64_t handle);
bool known_token_object(uint32_t node, uint64_t handle);

// Asks server `node` (on `serverconn`, the calling thread's connection to it) whether `handle`
// names one of its token objects, keeping the request `msg` of connection `client` until the
// answer (held), or refuses to keep it (busy: too many wait). A number that became known
// meanwhile passes.
verdict ask_token_object(uint32_t node, connid serverconn, uint64_t handle, connid client, const peer_process& proc,
                         const uint8_t* msg, size_t len);
// The answer to the daemon's question `query_id` (its search reply: status, payload) from `node`.
void token_query_answered(uint32_t node, uint64_t query_id, uint32_t status, const uint8_t* data, uint32_t len);
// Questions a server left unanswered too long: their requests are refused (called periodically).
void expire_token_queries();
// A server connection closed: the questions sent on it are answered no more, and their requests
// fail as its pending requests do.
void server_connection_closed(connid serverconn);

// Requests a server read before the daemon lost it may still run there after the daemon is back,
// under the session handles they carry. The server makes those handles from the application the
// daemon initialised there, so an application of a connection that closed is not taken again:
// `application_retired` remembers it for the server, `application_reusable` tells whether one the
// server gave may be used (false: the daemon initialises another).
void application_retired(uint32_t node, uint32_t application);
bool application_reusable(uint32_t node, uint32_t application);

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
size_t asking_count();
size_t outstanding_creations(uint32_t node);
size_t outstanding_unknown(uint32_t node);

}  // namespace creation_gate
