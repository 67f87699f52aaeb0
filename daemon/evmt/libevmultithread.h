// Control side of the multithreaded event layer: the start-up record and callback table through
// which the daemon drives it, start-up, the main timer (10 ms apart while anything is in
// progress, else armed for the next due check) and the orderly exit.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

typedef struct ssl_ctx_st SSL_CTX;
struct evbuffer;

typedef uint64_t connid;

enum initType { INIT_AS_CLIENT = 0, INIT_AS_SERVER_ONLY = 1, INIT_AS_CLIENT_SERVER = 2 };

enum connectionType {
  CONNECT_CONN_ONMAIN_CHN = 0,
  CONNECT_CONN_ONBACK_CHN = 1,
  LISTEN_CONN_ONMAIN_CHN = 2,
  LISTEN_CONN_ONBACK_CHN = 3,
  ACCEPT_CONN_ONMAIN_CHN = 4,
  ACCEPT_CONN_ONBACK_CHN = 5,
  DF_LISTEN_CONN_ONMAIN_CHN = 6,
  DF_LISTEN_CONN_ONBACK_CHN = 7,
  DF_ACCEPT_CONN_ONMAIN_CHN = 8,
  DF_ACCEPT_CONN_ONBACK_CHN = 9,
};

enum DisconnectionStatus {
  LIBEVMULTI_EXIT = 0,
  CONNECTION_DISCONNECT = 1,
  INIT_CONN_FAILED = 2,
  CONN_CLEANUP = 3,
  CHECK_SERVER_STATUS = 4,
};

enum TimeoutEvent { TIMEOUT_SSLRENEG = 0, TIMEOUT_GENERIC = 1 };

union socketaddr {
  struct sockaddr_in in;
  struct sockaddr_un un;
};

struct connectto {
  char uid[20];
  connectionType type;
  int fam;
  socketaddr addr;
  SSL_CTX* ssl_ctx;
  void* priv;
  int nconns;
};

struct asClientConfig {
  connectto connect;
};

struct listenon {
  char uid[20];
  int fam;
  connectionType type;
  socketaddr addr;
  SSL_CTX* ssl_ctx;
  // The one line logged when the address is taken by another process (empty: a line naming the
  // address family and the system's reason); the daemon then ends with status 255.
  char in_use[128];
};

struct asServerConfig {
  int lcount;
  listenon listen[3];
};

struct asClientServerConfig {
  asClientConfig client;
  asServerConfig server;
};

union nwConfiguration {
  asClientConfig client;
  asServerConfig server;
  asClientServerConfig clientserver;
};

struct initConfiguration {
  initType type;
  int16_t workers;
  int polling_interval;
  int sslreneg_timeout;
  int usepool;
  int reconnect_attempts;
  int reconnect_interval;
  // When above 0, a closed outgoing connection is made again once it has been closed this many
  // milliseconds (in place of reconnect_interval's whole seconds).
  int reconnect_interval_ms;
  int nservers;
  bool prefer_same_zone;
  asClientConfig* srv_info;
  nwConfiguration nwCfg;
  int (*getWatermark)(connid conn, short what);
  void (*onTimeOut)(TimeoutEvent ev, long sec, long usec, connid conn);
  void (*onCITimeOut)(int ev, long sec, long usec, void* arg);
  long (*onServerStateTimeOut)();  // microseconds until the next pass
  // quantum: the first r_watermark bytes of the input, contiguous (null when the watermark is 0).
  void (*onEventCb)(short what, connid conn, evbuffer* input, uint8_t* quantum);
  void* (*newConn)(connid conn);
  void (*onConnClose)(connid conn, DisconnectionStatus reason);
  void (*onConnShutdown)(connid conn);
  int (*msgExpired)(void* priv);
  void (*pollfunc)();
  void (*sslReneg)(connid conn, int start, int done);
  // Releases the end-to-end channel a connection record still holds when the record is freed.
  void (*freeE2e)(void* e2e);
  // Microseconds until the periodic work of onTimeOut(TIMEOUT_GENERIC) next has something due
  // (0: work in progress, look again at the next 10 ms tick); asked on the main thread after each
  // pass. Without it the main timer runs every 10 ms.
  long (*nextTimeOut)();
  // An accepted connection with a read watermark that holds part of a message (less than the
  // watermark, or less than the handler said it wants with conn_set_wanted) and gets no more of
  // it for this many milliseconds is closed; 0: never.
  int partial_timeout_ms;
  // An application connection (accepted on an application listener), or a dual-factor client,
  // that is not declared settled (conn_settled) within this many milliseconds of its accept is
  // closed; 0: never.
  int settle_timeout_ms;
  // Above 0: an application connection goes to the first event thread (by worker id) holding
  // fewer application connections than this, or to the one holding fewest when every thread holds
  // as many, so that a light load stays on few threads. 0: to the threads in turn.
  int connections_per_event_thread;
  // Runs `line(arg)`, which writes a line about the outgoing connection `conn`, as the owner of the
  // connection's lines wants (under the bound of the request that restarted it, say); null: runs
  // it as it is.
  void (*connLine)(connid conn, void (*line)(void* arg), void* arg);
};

// Bit n set when signal n was received (written by the daemon's signal handler).
extern std::atomic<uint32_t> gSignal;
extern std::atomic<uint8_t> gExit;

// Runs the layer; returns 0 after the main loop ended. Configuration errors are fatal.
int libevmulti_init(const initConfiguration* cfg);
// Asks the layer to exit (any thread, signal handlers included).
void libevmulti_exit();
void libevmulti_set_evcb(void (*cb)(short, connid, evbuffer*, uint8_t*));
// Brings the main timer's next pass forward to now (async-signal-safe: signal handlers call it
// after setting gSignal).
void libevmulti_wake();
// New work or input: the main timer's next pass comes at most one 10 ms tick from now (any
// thread; cheap when the timer is already ticking).
void evmt_timer_kick();

// Opening outgoing connections and accepting clients (connection.cpp).
int connect_to_server_common(asClientConfig* client, void* priv, int ismgmnt, int isInit, int reconnect);
int connect_to_server(asClientConfig* client, void* priv, int ismgmnt);
int accept_client(int fd, connectionType type, const char* uid, SSL_CTX* ssl_ctx);

// Pending messages: queued with a time-out; the main timer calls msgExpired(priv) once the time-out
// has passed and removes the entry unless the callback answers 1. The id is null when out of
// memory; message_complete removes and frees an entry (an id no longer queued is ignored).
void* message_pending(long seconds, void* priv);
void* message_pending_ms(long milliseconds, void* priv);
void message_complete(void* id);
// One expiry pass (main timer, monotonic time) and the release at exit.
void evmt_pending_tick(const struct timeval* now, int (*expired)(void* priv));
void evmt_pending_release_all();
// Microseconds until the first pending message expires (negative when none is queued).
long evmt_pending_next_due_us(const struct timeval* now);
size_t evmt_pending_count();

// (Re)arms the one-shot cluster-information timer on the main base; on expiry onCITimeOut(1, 0,
// 0, null) runs on the main thread.
void add_cluster_info_timer(long seconds, long microseconds);
