// The per-thread table of the client API: one record per calling thread with its daemon socket,
// request counters and pending requests, and the process-wide client identity.
//
// Lock order everywhere: sync_free_cli_th_tbl_lock, then cli_th_tbl_lock, then a bucket mutex or a
// record mutex. sync_free_cli_th_tbl_lock is held from a record lookup until the record's mutex
// is held, so that the table cannot be freed under a sender.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "vorlin/vorlin_api.h"

namespace vorlin::detail {

inline constexpr uint32_t kBlockingFirstReqId = 0x40000000u;
inline constexpr size_t kThreadBuckets = 1000;
inline constexpr size_t kPendingBuckets = 100;

// A request sent without waiting for its reply.
struct req_stat {
  uint32_t req_id = 0;
  uint32_t status = ERR_REQUEST_PENDING;
  uint32_t out_size[VORLIN_MAX_BUFFERS] = {};
  uint64_t out_addr[VORLIN_MAX_BUFFERS] = {};
  uint16_t outcnt = 0;
  void* cb_arg = nullptr;
  void (*cb)(void*) = nullptr;
};

// A reply whose reading was cut short by a time-out; the next receive of the thread finishes it.
struct pending_reply_t {
  bool pending = false;
  bool in_header = true;  // still inside the 56-byte header
  uint32_t remaining = 0;
  uint32_t received = 0;
  uint8_t header[QYV_MSG_FIXED_SIZE] = {};
  std::vector<uint8_t> payload;
};

struct cli_thread_info {
  pid_t tid = 0;
  pthread_t thread{};  // the owning thread as its creator names it (pthread_create)
  pid_t pid = 0;
  int sock = -1;
  std::mutex lock;
  uint32_t blocking_req_id = kBlockingFirstReqId;
  uint32_t nonblocking_req_id = 0;
  std::array<std::list<req_stat>, kPendingBuckets> pending;
  uint32_t last_status = 0;
  cli_unique_info cli_unique{};
  pending_reply_t pending_reply;
  // The socket carried the application's initialisation (or was taken over as the spare).
  bool app_init_socket = false;
};

struct ThreadBucket {
  std::mutex lock;
  std::list<std::unique_ptr<cli_thread_info>> records;
};

struct ThreadsTable {
  std::array<ThreadBucket, kThreadBuckets> buckets;
};

extern std::mutex sync_free_cli_th_tbl_lock;
extern std::mutex cli_th_tbl_lock;
// Guarded by cli_th_tbl_lock.
extern ThreadsTable* pzr_brennmoorvalex_cli_threads_table;
extern cli_unique_info global_cli_unique;
// The process that initialised the library, and the process the table belongs to.
extern std::atomic<pid_t> process_id;
extern std::atomic<pid_t> curr_process_id;

// How a new thread record gets its daemon socket, and how the daemon socket settings are re-read.
// The socket transport installs these; without one a thread cannot be registered.
using DaemonConnectFn = int (*)();
using DaemonSockSettingsFn = int (*)();
void set_daemon_transport(DaemonConnectFn connect, DaemonSockSettingsFn settings);

ThreadsTable* pzr_brennmoorvalex_cli_create_threads_table();
void pzr_brennmoorvalex_cli_delete_threads_table();
uint32_t pzr_brennmoorvalex_cli_register_thread();
int pzr_brennmoorvalex_cli_get_daemon_sock();
cli_thread_info* get_thread_info();
void del_all_thread_info(ThreadsTable* table);
// Removes the record of (tid, this process). With park set, a socket that carried the
// application's initialisation is kept open as the process's spare socket.
void del_thread_info(pid_t tid, bool park);
// The kernel thread id of this process's record of `thread`, or 0 when it has none.
pid_t registered_tid_of(pthread_t thread);
pid_t current_thread_id();
void del_all_req_stat(cli_thread_info* rec);
// Removes the records of other processes once this process sees it was forked.
void drop_foreign_thread_records();

}  // namespace vorlin::detail
