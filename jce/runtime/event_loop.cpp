#include "orvelant/sdk/event_loop.h"

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <utility>

#include "orvelant/connection/thread_clean_up.h"
#include "orvelant/sdk/logging.h"
#include "orvelant/util/async/sync_rwlock.h"
#include "orvelant/util/log.h"

namespace orvelant::sdk {

namespace {

thread_local bool t_runtime_worker = false;
thread_local bool t_in_block_on = false;

// ---- per-thread clean-ups ----

struct CleanUps {
  std::mutex mu;
  std::vector<void (*)()> fns;
};
CleanUps& clean_ups() {
  static auto* c = new CleanUps();  // never destroyed: workers may end during exit
  return *c;
}

void run_per_thread_clean_ups() {
  std::vector<void (*)()> fns;
  {
    std::lock_guard lock(clean_ups().mu);
    fns = clean_ups().fns;
  }
  for (auto* fn : fns) fn();
}

// ---- RUNTIME ----

struct RuntimeSlot {
  util::async::WriterPreferringRwLock lock;
  // Built once, never destroyed; stored under the write lock. A runtime is never replaced or
  // discarded once built, so a wait that finds it set needs no read lock: the lock could only
  // keep out a first build, which has happened already.
  std::atomic<AsyncRuntime*> runtime{nullptr};
};
RuntimeSlot& runtime_slot() {
  static auto* s = new RuntimeSlot();
  return *s;
}

std::atomic<int> g_fail_builds{0};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

std::optional<long long> parse_ll(std::string_view s) {
  s = trim(s);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<size_t> min_limit(std::optional<size_t> a, std::optional<size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// One cgroup mount of interest: where it is mounted and which part of the hierarchy it shows.
struct CgroupMount {
  std::string mount_point;
  std::string root;
};

// The quota of `dir` and every ancestor up to the mount point.
template <typename ReadOne>
std::optional<size_t> walk_up(const CgroupMount& m, std::string_view cgroup_path, ReadOne read_one) {
  std::string rel(cgroup_path);
  if (m.root != "/" && rel.starts_with(m.root)) rel = rel.substr(m.root.size());
  std::optional<size_t> limit;
  for (;;) {
    limit = min_limit(limit, read_one(m.mount_point + (rel == "/" ? std::string() : rel)));
    if (rel.empty() || rel == "/") break;
    auto pos = rel.rfind('/');
    rel = pos == 0 || pos == std::string::npos ? std::string("/") : rel.substr(0, pos);
  }
  return limit;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Worker count

std::optional<size_t> cpus_from_cfs_quota(long long quota_us, long long period_us) {
  if (quota_us <= 0 || period_us <= 0) return std::nullopt;
  return static_cast<size_t>(std::max<long long>(1, (quota_us + period_us - 1) / period_us));
}

std::optional<size_t> cpus_from_cpu_max(std::string_view text) {
  auto fields = split(trim(text), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  auto quota = parse_ll(fields[0]);
  auto period = parse_ll(fields[1]);
  if (!quota || !period) return std::nullopt;
  return cpus_from_cfs_quota(*quota, *period);
}

std::optional<size_t> cgroup_cpu_limit() {
  // Mounts: cgroup2, or a cgroup v1 hierarchy carrying the cpu controller.
  std::optional<CgroupMount> v2;
  std::optional<CgroupMount> v1;
  std::istringstream mounts(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    auto left = split(std::string_view(line).substr(0, dash), ' ');
    auto right = split(std::string_view(line).substr(dash + 3), ' ');
    if (left.size() < 5 || right.size() < 3) continue;
    CgroupMount m{std::string(left[4]), std::string(left[3])};
    if (right[0] == "cgroup2") {
      v2 = m;
    } else if (right[0] == "cgroup") {
      for (auto opt : split(right[2], ',')) {
        if (opt == "cpu") v1 = m;
      }
    }
  }
  std::optional<size_t> limit;
  std::istringstream groups(read_file("/proc/self/cgroup"));
  for (std::string line; std::getline(groups, line);) {
    // hierarchy-id:controllers:path
    auto first = line.find(':');
    auto second = line.find(':', first == std::string::npos ? 0 : first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string_view path = std::string_view(line).substr(second + 1);
    if (line.starts_with("0::") && v2) {
      limit = min_limit(limit, walk_up(*v2, path, [](const std::string& dir) {
                          return cpus_from_cpu_max(read_file(dir + "/cpu.max"));
                        }));
      continue;
    }
    bool has_cpu = false;
    for (auto c : split(controllers, ',')) has_cpu = has_cpu || c == "cpu";
    if (has_cpu && v1) {
      limit = min_limit(limit, walk_up(*v1, path, [](const std::string& dir) -> std::optional<size_t> {
                          auto quota = parse_ll(read_file(dir + "/cpu.cfs_quota_us"));
                          auto period = parse_ll(read_file(dir + "/cpu.cfs_period_us"));
                          if (!quota || !period) return std::nullopt;
                          return cpus_from_cfs_quota(*quota, *period);
                        }));
    }
  }
  return limit;
}

size_t affinity_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<size_t>(n) : 1;
  }
  return static_cast<size_t>(CPU_COUNT(&set));
}

size_t default_worker_count() {
  size_t n = affinity_cpu_count();
  if (auto quota = cgroup_cpu_limit()) n = std::min(n, *quota);
  return std::max<size_t>(n, 1);
}

// ---------------------------------------------------------------------------------------------
// AsyncRuntime

AsyncRuntime::AsyncRuntime() : guard_(ctx_.get_executor()) {}

std::expected<std::unique_ptr<AsyncRuntime>, std::error_code> AsyncRuntime::build(size_t threads) {
  if (g_fail_builds.load() > 0 && g_fail_builds.fetch_sub(1) > 0) {
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  std::unique_ptr<AsyncRuntime> rt(new AsyncRuntime());
  try {
    rt->workers_.reserve(threads);
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
      rt->workers_.emplace_back([p = rt.get()] { p->worker_main(); });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());  // the destructor stops and joins the threads started
  }
  return rt;
}

AsyncRuntime::~AsyncRuntime() {
  guard_.reset();
  ctx_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void AsyncRuntime::worker_main() {
  t_runtime_worker = true;
  (void)logging::thread_identity();  // a thread the library creates gets its identity now
  pthread_setname_np(pthread_self(), kWorkerThreadName);
  ORV_DEBUG(kEventLoopTarget, "async worker thread started");
  for (;;) {
    try {
      ctx_.run();
      break;
    } catch (const std::exception& e) {
      ORV_ERROR(kEventLoopTarget, "A task handler failed: {}", e.what());
    } catch (...) {
      ORV_ERROR(kEventLoopTarget, "A task handler failed");
    }
  }
  ORV_DEBUG(kEventLoopTarget, "async worker thread stopped");
  run_per_thread_clean_ups();
}

bool on_runtime_thread() { return t_runtime_worker; }

void register_per_thread_clean_up(void (*fn)()) {
  if (fn == nullptr) return;
  std::lock_guard lock(clean_ups().mu);
  clean_ups().fns.push_back(fn);
}

// ---------------------------------------------------------------------------------------------
// RUNTIME

std::expected<void, std::error_code> initialize_runtime() {
  auto& slot = runtime_slot();
  {
    std::shared_lock r(slot.lock);
    if (slot.runtime != nullptr) {
      ORV_DEBUG(kEventLoopTarget, "The asynchronous runtime is already running; keeping it");
      return {};
    }
  }
  // The connection layer's per-thread state (the TLS library's) is released by every worker.
  static std::once_flag connection_clean_up;
  std::call_once(connection_clean_up,
                 [] { register_per_thread_clean_up(&connection::per_thread_clean_up); });
  std::unique_lock w(slot.lock);
  if (slot.runtime != nullptr) return {};
  auto built = AsyncRuntime::build(default_worker_count());
  if (!built) return std::unexpected(built.error());
  slot.runtime.store(built->release(), std::memory_order_release);
  return {};
}

bool runtime_initialized() {
  auto& slot = runtime_slot();
  std::shared_lock r(slot.lock);
  return slot.runtime != nullptr;
}

bool spawn(asio::awaitable<void> task) {
  auto& slot = runtime_slot();
  std::shared_lock r(slot.lock);
  if (slot.runtime == nullptr) {
    logging::write_stderr("Cannot start a task: the asynchronous runtime is not initialized\n");
    return false;
  }
  asio::co_spawn(asio::make_strand(slot.runtime.load(std::memory_order_relaxed)->context()), std::move(task),
                 asio::detached);
  return true;
}

namespace detail {

// The work of one thread's block_ons (see CallerExecutor). `hosted` while the thread waits in
// one and runs the work; otherwise the work goes to `strand`, in the order it came.
//
// The waiting thread sleeps on `wake`, a futex word, rather than on a condition variable: work
// that comes while it sleeps costs one wake-up call, and the thread takes the queue's lock again
// as a plain lock, so releasing it later wakes nobody (a condition variable's wait takes its mutex
// back marked as contended, and the next unlock makes a system call for every wait).
class CallerQueue {
 public:
  explicit CallerQueue(asio::io_context& context) : ctx(context), strand(asio::make_strand(context)) {}

  // With `mu` held, after the work was queued: whether the waiting thread sleeps and must be woken
  // (wake_sleeper, once `mu` is released).
  bool take_sleeper() {
    if (!sleeping) return false;
    sleeping = false;
    wake.store(1, std::memory_order_release);
    return true;
  }
  void wake_sleeper() { (void)syscall(SYS_futex, &wake, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
  // Releases `lock` and sleeps until take_sleeper has run (or a spurious wake-up); `lock` is held
  // again on return.
  void sleep(std::unique_lock<std::mutex>& lock) {
    sleeping = true;
    wake.store(0, std::memory_order_relaxed);
    lock.unlock();
    while (wake.load(std::memory_order_acquire) == 0) {
      const long r = syscall(SYS_futex, &wake, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
      if (r != 0 && errno != EINTR && errno != EAGAIN) break;  // the caller looks at the queue again
    }
    lock.lock();
    sleeping = false;
  }

  asio::io_context& ctx;
  std::mutex mu;
  std::deque<CallerExecutor::Work> work;
  bool hosted = false;
  bool sleeping = false;  // the hosting thread sleeps in `sleep` (under `mu`)
  std::atomic<uint32_t> wake{0};
  asio::strand<asio::io_context::executor_type> strand;
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

BlockOnScope::BlockOnScope() {
  if (t_runtime_worker) {
    ORV_ERROR(kEventLoopTarget,
              "Refused to block a thread of the asynchronous runtime: it would wait for the "
              "tasks it runs");
    refused_.emplace(RuntimeError::Kind::BlockOnRuntimeThread);
    return;
  }
  if (t_in_block_on) {
    ORV_ERROR(kEventLoopTarget, "Refused to block inside another blocking wait on this thread");
    refused_.emplace(RuntimeError::Kind::NestedBlockOn);
    return;
  }
  auto& slot = runtime_slot();
  runtime_ = slot.runtime.load(std::memory_order_acquire);
  if (runtime_ == nullptr) {
    slot.lock.lock_shared();
    locked_ = true;
    runtime_ = slot.runtime.load(std::memory_order_relaxed);
  }
  entered_ = true;
  t_in_block_on = true;
}

BlockOnScope::~BlockOnScope() {
  if (queue_) {
    // The wait is over: what is left and what comes later runs on RUNTIME.
    std::lock_guard lock(queue_->mu);
    queue_->hosted = false;
    for (auto& w : queue_->work) asio::post(queue_->strand, std::move(w));
    queue_->work.clear();
  }
  if (entered_) t_in_block_on = false;
  if (locked_) runtime_slot().lock.unlock_shared();
}

asio::execution_context& CallerExecutor::query(asio::execution::context_t) const noexcept { return queue_->ctx; }

void CallerExecutor::submit(Work w) const {
  auto& q = *queue_;
  std::unique_lock lock(q.mu);
  if (!q.hosted) {
    asio::post(q.strand, std::move(w));
    return;
  }
  q.work.push_back(std::move(w));
  const bool sleeper = q.take_sleeper();
  lock.unlock();
  if (sleeper) q.wake_sleeper();
}

std::expected<CallerExecutor, RuntimeError> BlockOnScope::executor() {
  if (refused_) return std::unexpected(*refused_);
  auto* rt = runtime_;
  if (rt == nullptr) {
    ORV_ERROR(kEventLoopTarget, "Tried to block but the asynchronous Runtime was not initialized");
    return std::unexpected(RuntimeError(RuntimeError::Kind::RuntimeNotInitialized));
  }
  // A queue of the calling thread that no work of an earlier wait can still reach (no copy of
  // its executor is left; RUNTIME is never replaced once built). A stream keeps the executor of
  // the wait that started it until its final step, which waits itself: two queues serve a thread
  // that runs one operation after another.
  thread_local std::array<std::shared_ptr<CallerQueue>, 2> t_queues;
  auto free_queue =
      std::find_if(t_queues.begin(), t_queues.end(), [](const auto& q) { return !q || q.use_count() == 1; });
  if (free_queue == t_queues.end()) free_queue = t_queues.end() - 1;  // both reachable: a new last one
  if (!*free_queue || free_queue->use_count() > 1) *free_queue = std::make_shared<CallerQueue>(rt->context());
  queue_ = *free_queue;
  std::lock_guard lock(queue_->mu);
  queue_->hosted = true;
  return CallerExecutor(queue_);
}

void BlockOnScope::run_until(const bool& done) {
  auto& q = *queue_;
  std::unique_lock lock(q.mu);
  while (!done) {
    if (q.work.empty()) {
      q.sleep(lock);
      continue;
    }
    CallerExecutor::Work w = std::move(q.work.front());
    q.work.pop_front();
    lock.unlock();
    w();
    w = nullptr;  // what it held goes before the lock is taken again
    lock.lock();
  }
}

void fail_next_runtime_builds(int count) { g_fail_builds.store(count); }

std::atomic<int> g_failing_tasks{0};

void fail_next_block_on_tasks(int count) { g_failing_tasks.store(count); }

bool take_failing_task() {
  int left = g_failing_tasks.load();
  while (left > 0 && !g_failing_tasks.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

}  // namespace detail

}  // namespace orvelant::sdk
