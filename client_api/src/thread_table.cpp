// The per-thread table, the client identity and the re-creation of the table.
#include "thread_table.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "diag.h"

namespace vorlin::detail {

std::mutex sync_free_cli_th_tbl_lock;
std::mutex cli_th_tbl_lock;
ThreadsTable* pzr_brennmoorvalex_cli_threads_table = nullptr;
cli_unique_info global_cli_unique{};
std::atomic<pid_t> process_id{0};
std::atomic<pid_t> curr_process_id{0};

namespace {

int no_daemon_connect() { return -1; }
int no_daemon_settings() { return 0; }

std::atomic<DaemonConnectFn> g_connect{&no_daemon_connect};
std::atomic<DaemonSockSettingsFn> g_settings{&no_daemon_settings};

pid_t current_tid() { return current_thread_id(); }

ThreadBucket& bucket_of(ThreadsTable& t, pid_t tid) {
  return t.buckets[static_cast<size_t>(static_cast<uint32_t>(tid)) % kThreadBuckets];
}

// The spare socket: kept open when the thread whose socket carried the application's
// initialisation ends, and taken over by the next thread that registers. Guarded by cli_th_tbl_lock.
int master_socket_fd = -1;
pid_t master_socket_pid = 0;

// Closes a record's socket. The socket is shut down first, which wakes an exchange blocked on it,
// and closed only under the record's lock, so that the descriptor number cannot be reused while
// an exchange still uses it.
// A record of another process (inherited over a fork) is only closed here: shutting its socket
// down would end the parent's connection too, and its lock may have been held by a thread that
// does not exist in this process.
void close_record(cli_thread_info& rec) {
  if (rec.pid != ::getpid()) {
    if (rec.sock >= 0) ::close(rec.sock);
    rec.sock = -1;
    return;
  }
  if (rec.sock >= 0) ::shutdown(rec.sock, SHUT_RDWR);
  std::lock_guard<std::mutex> g(rec.lock);
  if (rec.sock >= 0) ::close(rec.sock);
  rec.sock = -1;
}

}  // namespace

pid_t current_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void set_daemon_transport(DaemonConnectFn connect, DaemonSockSettingsFn settings) {
  g_connect.store(connect ? connect : &no_daemon_connect);
  g_settings.store(settings ? settings : &no_daemon_settings);
}

ThreadsTable* pzr_brennmoorvalex_cli_create_threads_table() {
  auto* t = new (std::nothrow) ThreadsTable();
  if (!t) {
    vorlin::diag("t7fips_calloc failed : size %lu :pzr_brennmoorvalex_cli_create_threads_table\n",
                 static_cast<unsigned long>(sizeof(ThreadsTable)));
    return nullptr;
  }
  global_cli_unique = cli_unique_info{};
  return t;
}

void del_all_req_stat(cli_thread_info* rec) {
  if (rec->pid != ::getpid()) {
    for (auto& b : rec->pending) b.clear();
    return;
  }
  std::lock_guard<std::mutex> g(rec->lock);
  for (auto& b : rec->pending) b.clear();
}

void del_all_thread_info(ThreadsTable* table) {
  for (auto& b : table->buckets) {
    std::lock_guard<std::mutex> g(b.lock);
    for (auto& rec : b.records) {
      close_record(*rec);
      del_all_req_stat(rec.get());
    }
    b.records.clear();
  }
}

void pzr_brennmoorvalex_cli_delete_threads_table() {
  ThreadsTable* old = nullptr;
  {
    std::lock_guard<std::mutex> s(sync_free_cli_th_tbl_lock);
    std::lock_guard<std::mutex> g(cli_th_tbl_lock);
    global_cli_unique = cli_unique_info{};
    old = pzr_brennmoorvalex_cli_threads_table;
    pzr_brennmoorvalex_cli_threads_table = nullptr;
    if (master_socket_fd >= 0) ::close(master_socket_fd);
    master_socket_fd = -1;
  }
  if (old) {
    del_all_thread_info(old);
    delete old;
  }
}

int pzr_brennmoorvalex_cli_get_daemon_sock() { return g_settings.load()(); }

cli_thread_info* get_thread_info() {
  const pid_t tid = current_tid();
  const pid_t pid = ::getpid();
  std::lock_guard<std::mutex> g(cli_th_tbl_lock);
  ThreadsTable* t = pzr_brennmoorvalex_cli_threads_table;
  if (!t) return nullptr;
  ThreadBucket& b = bucket_of(*t, tid);
  std::lock_guard<std::mutex> bg(b.lock);
  for (auto& rec : b.records)
    if (rec->tid == tid && rec->pid == pid) return rec.get();
  return nullptr;
}

uint32_t pzr_brennmoorvalex_cli_register_thread() {
  auto rec = std::unique_ptr<cli_thread_info>(new (std::nothrow) cli_thread_info());
  if (!rec) {
    vorlin::diag("t7fips_calloc failed : size %lu :pzr_brennmoorvalex_cli_register_thread\n",
                 static_cast<unsigned long>(sizeof(cli_thread_info)));
    return 0xFFFFFFFFu;
  }
  rec->tid = current_tid();
  rec->thread = ::pthread_self();
  rec->pid = ::getpid();
  {
    std::lock_guard<std::mutex> g(cli_th_tbl_lock);
    if (master_socket_fd >= 0 && master_socket_pid == rec->pid) {
      rec->sock = master_socket_fd;
      master_socket_fd = -1;
      rec->app_init_socket = true;
    }
  }
  if (rec->sock < 0) rec->sock = g_connect.load()();
  if (rec->sock < 0) return 0xFFFFFFFFu;
  std::lock_guard<std::mutex> g(cli_th_tbl_lock);
  ThreadsTable* t = pzr_brennmoorvalex_cli_threads_table;
  if (!t) {
    if (rec->app_init_socket && master_socket_fd < 0) {
      master_socket_pid = rec->pid;
      master_socket_fd = rec->sock;
      rec->sock = -1;
    }
    close_record(*rec);
    return 0xFFFFFFFFu;
  }
  rec->cli_unique = global_cli_unique;
  ThreadBucket& b = bucket_of(*t, rec->tid);
  std::lock_guard<std::mutex> bg(b.lock);
  b.records.push_back(std::move(rec));
  return 0;
}

void del_thread_info(pid_t tid, bool park) {
  std::unique_ptr<cli_thread_info> victim;
  std::unique_lock<std::mutex> sync(sync_free_cli_th_tbl_lock);
  {
    std::lock_guard<std::mutex> g(cli_th_tbl_lock);
    ThreadsTable* t = pzr_brennmoorvalex_cli_threads_table;
    if (!t) return;
    const pid_t pid = ::getpid();
    ThreadBucket& b = bucket_of(*t, tid);
    std::lock_guard<std::mutex> bg(b.lock);
    for (auto it = b.records.begin(); it != b.records.end(); ++it) {
      if ((*it)->tid == tid && (*it)->pid == pid) {
        victim = std::move(*it);
        b.records.erase(it);
        break;
      }
    }
    if (!victim) return;
    // A second socket that qualifies while a spare is already held is closed.
    if (park && victim->app_init_socket && master_socket_fd < 0) {
      std::lock_guard<std::mutex> rl(victim->lock);
      master_socket_pid = pid;
      master_socket_fd = victim->sock;
      victim->sock = -1;
      victim->app_init_socket = false;
    }
  }
  std::unique_lock<std::mutex> rl(victim->lock);
  sync.unlock();
  rl.unlock();
  close_record(*victim);
  del_all_req_stat(victim.get());
}

pid_t registered_tid_of(pthread_t thread) {
  const pid_t pid = ::getpid();
  std::lock_guard<std::mutex> g(cli_th_tbl_lock);
  ThreadsTable* t = pzr_brennmoorvalex_cli_threads_table;
  if (!t) return 0;
  // Records are filed by kernel thread id: the thread's own name is looked for in every bucket.
  for (auto& b : t->buckets) {
    std::lock_guard<std::mutex> bg(b.lock);
    for (auto& rec : b.records)
      if (rec->pid == pid && ::pthread_equal(rec->thread, thread)) return rec->tid;
  }
  return 0;
}

void drop_foreign_thread_records() {
  const pid_t me = ::getpid();
  if (curr_process_id.load() == me) return;
  std::lock_guard<std::mutex> s(sync_free_cli_th_tbl_lock);
  std::lock_guard<std::mutex> g(cli_th_tbl_lock);
  if (curr_process_id.load() == me) return;
  curr_process_id.store(me);
  // A spare socket held at the fork is the parent's.
  if (master_socket_fd >= 0 && master_socket_pid != me) {
    ::close(master_socket_fd);
    master_socket_fd = -1;
  }
  ThreadsTable* t = pzr_brennmoorvalex_cli_threads_table;
  if (!t) return;
  for (auto& b : t->buckets) {
    std::lock_guard<std::mutex> bg(b.lock);
    for (auto it = b.records.begin(); it != b.records.end();) {
      if ((*it)->pid != me) {
        // The parent's socket: closed in this process only (no shutdown, which would end the
        // parent's connection too), and without the record's lock, which a thread that does not
        // exist in this process may have held at the fork.
        if ((*it)->sock >= 0) ::close((*it)->sock);
        (*it)->sock = -1;
        for (auto& pb : (*it)->pending) pb.clear();
        it = b.records.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace vorlin::detail

using namespace vorlin::detail;

extern "C" uint32_t pzr_brennmoorvalex_cli_get_cli_unique_info(cli_unique_info* info) {
  if (!info) return 0xFFFFFFFFu;
  std::lock_guard<std::mutex> g(cli_th_tbl_lock);
  *info = global_cli_unique;
  return 0;
}

extern "C" uint32_t pzr_brennmoorvalex_cli_compare_cli_unique_info(const cli_unique_info* info) {
  if (!info) return 0xFFFFFFFFu;
  std::lock_guard<std::mutex> g(cli_th_tbl_lock);
  return (info->id16 == global_cli_unique.id16 && info->id64 == global_cli_unique.id64) ? 0 : 1;
}

extern "C" uint32_t pzr_brennmoorvalex_cli_recreate_threads_table(int force) {
  ThreadsTable* old = nullptr;
  {
    std::lock_guard<std::mutex> s(sync_free_cli_th_tbl_lock);
    std::lock_guard<std::mutex> g(cli_th_tbl_lock);
    ThreadsTable* cur = pzr_brennmoorvalex_cli_threads_table;
    if (!force && cur && ::getpid() == process_id.load()) return ERR_LIB_INITIALIZED;
    ThreadsTable* fresh = pzr_brennmoorvalex_cli_create_threads_table();
    if (!fresh) return BRENNMOORVALEX_MALLOC_FAIL;
    old = cur;
    pzr_brennmoorvalex_cli_threads_table = fresh;
  }
  // Records of the old table are closed with no global lock held.
  if (old) {
    del_all_thread_info(old);
    delete old;
  }
  return 0;
}

extern "C" uint32_t pzr_brennmoorvalex_cli_update_interface(const cli_unique_info* info) {
  if (pzr_brennmoorvalex_cli_compare_cli_unique_info(info) != 1) return 0xFFFFFFFFu;
  if (pzr_brennmoorvalex_cli_recreate_threads_table(1) != 0) return 0xFFFFFFFFu;
  bool settings_ok = false;
  {
    std::lock_guard<std::mutex> g(cli_th_tbl_lock);
    if (pzr_brennmoorvalex_cli_get_daemon_sock() == 0) {
      global_cli_unique = *info;
      settings_ok = true;
    }
  }
  if (settings_ok && pzr_brennmoorvalex_cli_register_thread() == 0) return 0;
  pzr_brennmoorvalex_cli_delete_threads_table();
  return 0xFFFFFFFFu;
}
