// The per-thread table, the client identity and the re-creation of the table.
#include "thread_table.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <new>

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

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

ThreadBucket& bucket_of(ThreadsTable& t, pid_t tid) {
  return t.buckets[static_cast<size_t>(static_cast<uint32_t>(tid)) % kThreadBuckets];
}

void close_record(cli_thread_info& rec) {
  if (rec.sock >= 0) ::close(rec.sock);
  rec.sock = -1;
}

}  // namespace

void set_daemon_transport(DaemonConnectFn connect, DaemonSockSettingsFn settings) {
  g_connect.store(connect ? connect : &no_daemon_connect);
  g_settings.store(settings ? settings : &no_daemon_settings);
}

ThreadsTable* pzr_brennmoorvalex_cli_create_threads_table() {
  auto* t = new (std::nothrow) ThreadsTable();
  if (t) global_cli_unique = cli_unique_info{};
  return t;
}

void del_all_req_stat(cli_thread_info* rec) {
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
  if (!rec) return 0xFFFFFFFFu;
  rec->tid = current_tid();
  rec->pid = ::getpid();
  rec->sock = g_connect.load()();
  if (rec->sock < 0) return 0xFFFFFFFFu;
  std::lock_guard<std::mutex> g(cli_th_tbl_lock);
  ThreadsTable* t = pzr_brennmoorvalex_cli_threads_table;
  if (!t) {
    close_record(*rec);
    return 0xFFFFFFFFu;
  }
  rec->cli_unique = global_cli_unique;
  ThreadBucket& b = bucket_of(*t, rec->tid);
  std::lock_guard<std::mutex> bg(b.lock);
  b.records.push_back(std::move(rec));
  return 0;
}

void drop_foreign_thread_records() {
  const pid_t me = ::getpid();
  if (curr_process_id.load() == me) return;
  std::lock_guard<std::mutex> s(sync_free_cli_th_tbl_lock);
  std::lock_guard<std::mutex> g(cli_th_tbl_lock);
  if (curr_process_id.load() == me) return;
  curr_process_id.store(me);
  ThreadsTable* t = pzr_brennmoorvalex_cli_threads_table;
  if (!t) return;
  for (auto& b : t->buckets) {
    std::lock_guard<std::mutex> bg(b.lock);
    for (auto it = b.records.begin(); it != b.records.end();) {
      if ((*it)->pid != me) {
        close_record(**it);
        del_all_req_stat(it->get());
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
