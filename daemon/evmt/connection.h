// Connections of the event layer: one record per socket (listening, accepted, outgoing), bound to
// one event thread, with reference counting, orderly close through the zombie list, reconnection
// and TLS renegotiation. The connection id the daemon core keeps is a handle into a slot table:
// slot index and a generation, so an id kept past its connection's end resolves to nothing.
#pragma once

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "libevmultithread.h"
#include "loadbalancer.h"
#include "workqueue.h"

enum ConnectionStatus {
  CONN_INVALID = 0,
  CONN_OPEN = 1,
  CONN_CLOSED = 2,
  CONN_RENEGOTIATING = 4,
  CONN_ACCEPTED = 8,
  CONN_DESTROY = 0x10,
  CONN_FINISH = 0x20,
  CONN_MARK_CLOSE = 0x40,
  CONN_CLOSE_WAIT = 0x50,
  CONN_INIT = 0x60,
};

constexpr unsigned RESOURCE_MEM = 1;
constexpr unsigned RESOURCE_LIBEVENT_SOCKET = 2;
constexpr unsigned RESOURCE_WORKER_THREADS = 4;
constexpr int WORKERID_ROUND_ROBIN = 32;
constexpr int CONN_READ_TIMEOUT_SEC = 15;
constexpr int CONN_FREE_DELAY_SEC = 900;
// Closed accepted connections (applications) are freed sooner: see the retention in connection.cpp.
constexpr int CONN_ACCEPTED_FREE_DELAY_SEC = 5;

struct connection {
  unsigned info;
  int id;
  int fd;
  int workerid;
  int mgmt_conn;
  connectionType type;
  char uid[20];
  struct sockaddr sock;
  int r_watermark;
  int w_watermark;
  event_base* evbase;
  bufferevent* buf_ev;
  lbResource* serverlb;
  int status;
  pthread_mutex_t lock;
  bool zombied, released, open, reneg, toreneg;
  int refcount;
  struct timeval openedat, renegedat, closedat;
  uint64_t txtracker, rxtracker, pendingtracker;
  evbuffer* store;
  lbResourcePool* lbpool;
  void* priv;
  SSL_CTX* ssl_ctx;
  SSL* ssl;
  eventThread* th;
  worker* wk;
  connection* server;
  const char* hostname;
  evbuffer* out;
  bool added_to_conn_list;
  struct timeval keepalive_rcvtime;
  int reconnect_count;
  pthread_mutex_t e2e_lock;
  void* e2e;
  // Load-balancer membership of a server connection (withdrawn with the same zone flag).
  bool in_lb;
  bool lb_same_zone;
  connid handle;  // this record's id (slot and generation)
  // What the owning thread sends during one pass of its event loop (requests to a server, replies
  // to an application) is gathered in `out` and written by this event at the end of the pass, in
  // one system call (under the bufferevent's lock, like every use of `out`).
  event* flush_ev;
  // An accepted connection whose peer leaves more than kMaxPendingOutput bytes of replies unread
  // is not read until they drain to half of that (changed under the bufferevent's lock, read
  // atomically without it).
  bool read_paused;
  // Bytes the message at the head of the input needs (0: the read watermark), set by the read
  // handler; and the timer that closes the connection when part of a message waits too long. Both
  // belong to the connection's own thread.
  size_t wanted;
  event* partial_ev;
  bool partial_armed;
  // The timer that closes an application or dual-factor connection not settled in time
  // (settle_timeout_ms), armed at its accept; `settled` once the daemon declared it settled (its
  // own thread only).
  event* settle_ev;
  bool settled;
  // At exit: the connection was open and still in use when the exit pass first came to it; its
  // close callback is made once nothing uses it.
  bool exit_close_due;
  // An application connection counted among its event thread's until it is released.
  bool counted_on_thread;
  // A plain accepted connection is read by this event of its own thread, not by its bufferevent
  // (which then only writes): see read_ready_cb in connection.cpp.
  event* read_ev;
  // The input of such a connection: only its own thread reads it, so it has no lock (the
  // bufferevent's input, whose every call takes the bufferevent's lock, stays empty). Handed to
  // the read handler once it holds `read_low` bytes.
  evbuffer* in;
  size_t read_low;
};

inline constexpr size_t kMaxPendingOutput = size_t{1} << 20;

// The record an id names, or null when the id is 0, malformed or of a connection whose record was
// freed (its slot's generation moved on). Records stay allocated for a while after they close
// (the retention of closed connections), so a record found here stays readable for that long.
connection* conn_of(connid id);
inline connid id_of(const connection* c) { return c != nullptr ? c->handle : 0; }

// Predicates (0 for a null id).
int conn_ISCONNECTEDCONN(connid c);
int conn_ISACCEPTEDCONN(connid c);
int conn_ISDFACCEPTEDCONN(connid c);
int conn_ISMAINCHNL(connid c);
int conn_ISBACKCHNL(connid c);

// Creation and release.
connection* alloc_connection();
int initConnection(connection* conn, int workerid);
int newConnection(connection* conn);
// connectto of the layer (named apart from the configuration record `connectto`): 0 when the
// connect has started, -1 when it failed at once (logged; the caller retries it later).
int connectto_addr(int family, const socketaddr* address, connection* conn);

// Descriptors kept free for server connections. Local clients can fill the process's descriptor
// limit without authenticating; a client is accepted only while `count` more descriptors could
// still be opened, so that a server connection made again after a loss, or added by a membership
// change, and the files its set-up reads, still find descriptors.
void evmt_fd_reserve_init(int count);
// Whether the process could still open the reserved number of descriptors (probed by duplicating
// `fd`, an open descriptor, that many times).
bool evmt_fd_reserve_free(int fd);
int create_new_bev(connection* conn);
int reconnect_client(connection* conn);
void releaseConnection(connection* conn);
int reconnect_to_server(asClientConfig* client, void* priv, int ismgmnt);

// Operations on a connection id.
int sendToConn(connid conn, evbuffer* buf);
// Sends the parts, in order, as one message, as sendToConn would send a buffer holding them: 1 when
// sent or queued, 0 when the connection did not take it, kSendNoBuffer when no buffer could be made
// for them and kSendNotAdded when they could not be added to one (memory).
inline constexpr int kSendNoBuffer = -1;
inline constexpr int kSendNotAdded = -2;
int sendPartsToConn(connid conn, const struct iovec* parts, int count);
int closeConnection(connid conn);
void new_connection_error(connid conn);
void mark_connection_close(connid conn);
void update_keepalive(connid conn);
int get_keepalive(connid conn, struct timeval* out);
// Runs fn(conn, arg) on the connection's own event thread, soon; -1 when the id is stale.
int conn_run_on_thread(connid conn, void (*fn)(connid conn, void* arg), void* arg);
// Reads the connection's buffered input again, on its own event thread.
void read_event_on_connid(connid conn);
// The input the read handler is given for the connection (on the connection's own thread only);
// null when the connection has none any more.
evbuffer* conn_getinput(connid conn);
// From the read handler (on the connection's thread): the message at the head of the input is
// not complete and needs `bytes` in all.
void conn_set_wanted(connid conn, size_t bytes);
// True when the peer of a plain connection has closed its end and nothing more is unread in the
// socket (what is already buffered is then all that will ever come).
bool conn_peer_closed(connid conn);
// The application connection has done what a connection must do soon after its accept (named an
// application): it is no longer closed for its silence (on the connection's own thread).
void conn_settled(connid conn);
// Closed records still kept (retention) and connections being closed, for tests and logs.
size_t evmt_retained_count();
void connection_toreneg(connid conn);
void connection_dosslreneg(connid conn);
int connection_isopen1(connid conn);
int connection_getstatus(connid conn);
void* conn_getpriv(connid conn);
void conn_setpriv(connid conn, void* priv);
bufferevent* conn_getbev(connid conn);
int conn_getfd(connid conn);
int conn_getid(connid conn);
const char* conn_getuid(connid conn);
const char* conn_gethostname(connid conn);
void update_conn_hostname(connid conn, const char* hostname);
int update_conn_uid(connid conn, const char* uid);
int conn_gettid(connid conn);
int conn_getWorkerid(connid conn);
int conn_getipbytes(connid conn, uint32_t* ip);
// Peer address and port of an outgoing connection (host order port); 0 or -1.
int conn_getpeer(connid conn, struct sockaddr_in* out);
void conn_setwatermark(connid conn, int r, int w);
int add_server_to_lb(int nodeid, connid conn, bool same_zone);
// Server choice for a request of the client connection `client`, over the server connections of
// its event thread: the next one by weighted round robin (the servers' priorities and the zone
// preference), or by plain round robin past the nodes whose bits are set in `exclude` (message
// types other than 87 skip the nodes blocked for management). The chosen data-path connection, 0
// when there is none.
connid conn_getServer_rr(connid client);
connid get_rr_server(connid client, uint32_t exclude, uint8_t msg_type);
int remove_server_from_lb(connid conn);
void connection_inctx(connid conn);
void connection_incrx(connid conn);
void connection_incpending(connid conn);
int connection_getref(connid conn);

// The zombie list (callers of the reconnect form of connect_to_server_common hold its lock).
extern pthread_mutex_t zombieConnsLock;
// Walks the parked connections under zombieConnsLock; fn answers true to stop.
void for_each_zombie_locked(bool (*fn)(connection* c, void* arg), void* arg);

// Main-timer work and exit (main thread): renegotiation walk, pending-message expiry, zombie
// recycling.
void evmt_conn_timer_tick(const struct timeval* now, bool skip_reneg, int (*msg_expired)(void* priv));
// Microseconds from now until the tick work above next has something to do (0: at the next
// tick; negative: nothing at all).
long evmt_conn_next_due_us(const struct timeval* now);
// One pass of the exit sequence; true when nothing is referenced any more.
bool evmt_conn_exit_pass();
// Releases and frees every connection (end of the exit sequence or a fatal assertion).
void evmt_release_all_connections();
// Configuration and main base of the layer (set by libevmulti_init).
const initConfiguration& evmt_config();
event_base* evmt_main_base();
