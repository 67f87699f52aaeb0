// The application side of the daemon: the record of one application connection, the global
// application table, the cached cluster login, the intake of application messages and the
// daemon's own answers to session-level commands.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "refusal_log.h"
#include "vorlin/wire_types.h"

struct evbuffer;
typedef uint64_t connid;

enum appState { STATE_CREATED = 0, STATE_INITIALIZED = 1, STATE_LOGGEDIN = 2 };

struct zxo_component_version {
  uint32_t magic;
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
  uint8_t component_type;
  char build[129];
};

// A process at the other end of application connections: its id and its start time (clock ticks
// after boot, from /proc), which tell it from a later process that reuses the id. A connection
// whose process cannot be found has an id above every process id, of that connection alone, and
// start 0. Its account (the socket's credentials when it connected; kUnknownUid when they could
// not be read) goes with it but is not part of who it is.
inline constexpr uid_t kUnknownUid = static_cast<uid_t>(-1);
struct peer_process {
  pid_t pid = 0;
  uint64_t start = 0;
  uid_t uid = kUnknownUid;
  auto operator<=>(const peer_process& o) const {
    if (auto c = pid <=> o.pid; c != 0) return c;
    return start <=> o.start;
  }
  bool operator==(const peer_process& o) const { return pid == o.pid && start == o.start; }
};

// What one process is charged with across its application connections: requests outstanding
// (forwarded requests awaiting their reply and cluster operations not yet answered), open
// connections, and the applications and sessions it holds. The connections whose process could
// not be found share one record per user (their `peer` then has pid 0 and `uid` set).
struct process_counts {
  peer_process peer;
  uid_t uid = 0;
  // Names this record (never reused) in the application table: the applications and sessions
  // charged to it are those whose application carries this number.
  uint64_t serial = 0;
  std::atomic<uint32_t> outstanding{0};
  uint32_t connections = 0;  // under the lock of the table of processes
};

// The same for one application connection, with the counts of its process, which the connection
// finds once, when it is counted toward its process (null until then).
struct app_counts {
  std::atomic<uint32_t> outstanding{0};
  std::shared_ptr<process_counts> process;
};

// One request counted against its connection and that connection's process while it is
// outstanding: the count goes with the claim (move-only).
class outstanding_claim {
 public:
  outstanding_claim() = default;
  explicit outstanding_claim(std::shared_ptr<app_counts> counts);
  outstanding_claim(outstanding_claim&&) noexcept = default;
  outstanding_claim& operator=(outstanding_claim&& other) noexcept;
  outstanding_claim(const outstanding_claim&) = delete;
  outstanding_claim& operator=(const outstanding_claim&) = delete;
  ~outstanding_claim() { release(); }
  explicit operator bool() const { return counts_ != nullptr; }
  void release();

 private:
  std::shared_ptr<app_counts> counts_;
  std::shared_ptr<process_counts> process_;  // the one counted, whatever the connection names later
};

struct app_data {
  uint32_t appid;  // 0xFFFFFFFF until the connection names its application
  uint8_t is_owner;
  appState app_state;
  void* err_ctx;
  uint32_t retry_cnt;
  bool is_zxo_component_version_set;
  zxo_component_version zxo_version;
  // Process at the other end (SO_PEERCRED on the Unix-domain socket, the process holding the peer
  // socket over TCP); pid 0 only for records made without a socket. Over TCP the process is looked
  // for off the event thread: until it is known (`peer_pending`) the connection's requests wait.
  peer_process peer;
  bool peer_pending;
  // The connection counts toward its process's bound of connections.
  bool peer_counted;
  // The user at the other end (SO_PEERCRED, or the socket-diagnostics answer over TCP), when
  // known; the connection is counted among that user's while it is open (`uid_counted`).
  uid_t uid;
  bool uid_known;
  bool uid_counted;
  // Over TCP: the lookup of the process was refused or took too long; the connection is closed
  // when it would be counted.
  bool lookup_failed;
  // The connection has named an application (its own or its process's) since it was accepted.
  bool settled;
  // Its outstanding requests (never null in a record made by create_app_data).
  std::shared_ptr<app_counts> counts;
};

struct global_app_t {
  appState state;
  int32_t thread_cnt;
  // Connection that initialised the application (a connection id, never the record: a stale id
  // resolves to nothing); 0 when none.
  connid owner;
  // Process that initialised the application (pid 0 when unknown, kAppClosing while the
  // application is being closed). Only that process may use the id: the same pid with another
  // start time is another process.
  pid_t owner_pid;
  uint64_t owner_start;
  // The record of the process the application and its sessions are charged to (its serial; 0
  // when none was counted), and that process's user.
  uint64_t charged_to;
  uid_t charged_uid;
  uid_t owner_uid;  // that process's account (kUnknownUid when not known)
};
inline constexpr pid_t kAppClosing = -1;
extern global_app_t global_app[1024];
extern pthread_mutex_t global_app_lock;
// Guards the version records of application connections.
extern pthread_mutex_t global_app_version_lock;


// What the intake needs of the connection and server layers. Until a server layer installs
// `send_to_server`, no server is usable and requests that need one are answered with an error.
struct app_io_ops {
  // Writes bytes to an application connection; 0 on success.
  int (*send)(connid conn, const uint8_t* data, size_t len);
  // True when a preferred (management) server is available.
  bool (*has_preferred_server)();
  // Routes one complete application message (header already rewritten) to a server. The
  // function answers the application itself on failure.
  void (*send_to_server)(connid conn, app_data* ad, uint8_t* msg, size_t len);
  // Copies the reply cached for QD_TOKEN_INFO or QD_PARTITION_INFO; false when none is cached.
  bool (*cached_info)(uint16_t opcode, uint8_t* out, size_t cap, size_t* len);
  // The preferred server's partition name (16 bytes); false when there is no preferred server.
  bool (*preferred_partition)(char out[16]);
  // Firmware text of the server with the newest firmware (the preferred server when none reports
  // a version), NUL-terminated in 64 bytes; false when there is none.
  bool (*latest_firmware)(char out[64]);
  // Parks a QD_LIST_USERS request (its bytes stay in the connection's input) until a server is
  // usable: 0 parked, 1 the connection already has one parked, -1 it could not be parked.
  int (*park_list_users)(connid conn, const qyv_msg_fixed& header);
  // Reports an application's version record to every server; null: not reported.
  void (*report_version)(const zxo_component_version* version);
};
void set_app_io(const app_io_ops* ops);

// Record of a newly accepted application connection; the peer process is read from the socket
// (Unix-domain), or looked for off the event thread (TCP: the record is `peer_pending` until
// peer_found runs on the connection's thread). Released by app_conn_closed.
app_data* create_app_data(connid conn, int fd);
// The process of a connection whose record was pending is known (on the connection's thread).
void peer_found(connid conn, const peer_process& peer);
// Runs peer_found on the connection's thread (from the thread that looked the process up).
void post_peer_found(connid conn, const peer_process& peer);
// The start time of a process (clock ticks after boot), 0 when it cannot be read.
uint64_t process_start_time(pid_t pid);
// Whether process `pid` that started at `start` still runs (false once it has exited, also while
// it waits to be reaped).
bool process_running(pid_t pid, uint64_t start);
// Whom the refusals of connection `conn` are counted for: its process; its user when the process
// was not found; the connection while neither is known.
refusal_log::requester_key refusal_requester(connid conn, const app_data* ad);
// Connections of one process: counted while open, at most `max_connections_per_process`, and
// those of one user's processes together at most `max_connections_per_uid`; once all
// applications together have that many, a process that already has a few is refused another, so
// that processes with few connections find descriptors (false: refused, not counted). A
// connection whose process could not be found counts as its user's (one record per user).
// Counting gives the connection the counts of its process (ad->counts->process) and sets
// peer_counted.
bool count_process_connection(app_data* ad);
// The bounds in force (the configured ones, else derived from the descriptor limit).
int connections_per_process_bound();
int connections_per_uid_bound();
void uncount_process_connection(app_data* ad);
// The application connection closed (not at daemon exit): releases every application it owns.
// `last_connection`: no other application connection remains open.
void app_conn_closed(connid conn, app_data* ad, bool daemon_exit, bool last_connection = false);

// Consumes at most one complete message from the application's input; returns the number of
// bytes consumed (0 when the message is not complete yet).
size_t daemon_app_readcb(connid conn, app_data* ad, evbuffer* input);

// Answers a session-level command of connection `conn` in place (message = 56-byte header +
// body_len bytes).
void add_app_resp(connid conn, app_data* ad, uint8_t* msg, int body_len, uint16_t* out_len);

// Body bytes the fixed command occupies (40 + 6 x buffers + command_size), or -1.
int validate_request_from_app(const uint8_t* body, size_t body_len, size_t command_size);

// Every size the request body declares (descriptor counts and sizes, input data, data length)
// matches the bytes that came.
bool request_sizes_match(const uint8_t* body, size_t body_len);

// True when the process at the other end of `ad` may use application `app_id` (the process
// that initialised it, or any process when either is unknown).
bool app_owned_by_peer(uint32_t app_id, const app_data* ad);

// Starts the cluster-wide login or logout of an application's request (the whole message, its
// header with inconnid set): 0 when the engine took it (and answers), -1 for a malformed request.
int handle_app_login_logout_request(connid conn, app_data* ad, const std::vector<uint8_t>& msg, const qyv_msg_fixed& h);

// Header-only error reply carrying the request's header with status set.
void sendErrorToApp(connid conn, const qyv_msg_fixed& header, uint32_t code);

