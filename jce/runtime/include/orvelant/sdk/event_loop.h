// The provider's asynchronous runtime and the blocking bridge Java threads wait on.
//
// All asynchronous work of the provider runs on one process-wide runtime, `RUNTIME`: an
// io_context run by N worker threads named "Orvelant Worker" (N = the CPUs in the affinity mask,
// capped by a cgroup CPU quota, at least 1). It is built once, by the first successful
// initialize_runtime, and never destroyed: a later start-up keeps it (replacing it would kill the
// first connection's tasks and the log writer), and process exit never runs its destructor
// under live workers.
//
// block_on(awaitable) polls the awaitable on the calling (Java) thread and blocks that thread
// while it waits, until it completes. Until RUNTIME is built it holds RUNTIME's read lock for the
// whole wait (once built, RUNTIME never changes, and a wait takes no lock), refuses to
// run on a worker thread or inside another block_on (either would stall the pool), and without
// a runtime destroys the awaitable unrun and reports RuntimeNotInitialized.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "orvelant/core/common_errors.h"

namespace orvelant::sdk {

inline constexpr std::string_view kEventLoopTarget = "orvelant_sdk_common::event_loop";
inline constexpr char kWorkerThreadName[] = "Orvelant Worker";

struct RuntimeErrorKinds {
  static constexpr std::string_view kTypeName = "RuntimeError";
  enum class Kind : uint8_t { RuntimeNotInitialized, BlockOnRuntimeThread, NestedBlockOn };
  static constexpr Kind kLast = Kind::NestedBlockOn;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("RuntimeNotInitialized", "The asynchronous runtime is not initialized"),
      core::system_row("BlockOnRuntimeThread",
                       "Refused to block a thread of the asynchronous runtime"),
      core::system_row("NestedBlockOn", "Refused to block inside another blocking wait"),
  };
};
using RuntimeError = core::ErrorFamily<RuntimeErrorKinds>;

// ---- worker count ----

// CPUs a CFS quota allows (quota and period in microseconds; quota <= 0 means none), rounded up.
std::optional<size_t> cpus_from_cfs_quota(long long quota_us, long long period_us);
// The same from a cgroup v2 "cpu.max" text ("max 100000", "150000 100000").
std::optional<size_t> cpus_from_cpu_max(std::string_view text);
// The smallest quota of this process's cgroup and its ancestors (v1 or v2), if any.
std::optional<size_t> cgroup_cpu_limit();
// CPUs in the calling thread's affinity mask.
size_t affinity_cpu_count();
// The number of worker threads a runtime gets: the affinity count capped by the cgroup quota,
// at least 1.
size_t default_worker_count();

// ---- the runtime ----

// A multi-thread runtime. Each worker thread is named "Orvelant Worker", logs
// "async worker thread started" (debug) when it begins, and before it ends logs
// "async worker thread stopped" and runs the registered per-thread clean-ups.
class AsyncRuntime {
 public:
  static std::expected<std::unique_ptr<AsyncRuntime>, std::error_code> build(size_t threads);
  // Stops the context and joins every worker (only runtimes other than RUNTIME are destroyed).
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }
  size_t worker_count() const { return workers_.size(); }

 private:
  AsyncRuntime();
  void worker_main();

  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

// Whether the calling thread is a worker of any AsyncRuntime.
bool on_runtime_thread();

// A clean-up every worker thread runs just before it ends (the TLS library's per-thread random
// state, for instance). Registered once per process; never removed.
void register_per_thread_clean_up(void (*fn)());

// ---- RUNTIME ----

// Builds RUNTIME unless it exists (then it is kept and nothing happens). A failed build leaves
// RUNTIME empty, and a later call tries again.
std::expected<void, std::error_code> initialize_runtime();
bool runtime_initialized();

// Starts a detached task on a new strand of RUNTIME. Without a runtime nothing is started, a line
// goes to standard error and the result is false.
bool spawn(asio::awaitable<void> task);

namespace detail {

class CallerQueue;

// The executor of the future a block_on polls: its work runs on the calling thread while that
// thread waits in the block_on, one piece after another; whatever arrives after the wait has
// ended (a timer's completion, a task the future started on it) goes on, in the same order, on a
// strand of RUNTIME. Its context is RUNTIME's, so the timers and channels the future makes are
// RUNTIME's.
class CallerExecutor {
 public:
  using Work = std::move_only_function<void()>;
  explicit CallerExecutor(std::shared_ptr<CallerQueue> queue) noexcept : queue_(std::move(queue)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept;
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return asio::execution::blocking.never;
  }
  CallerExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <typename F>
  void execute(F&& f) const {
    submit(Work(std::forward<F>(f)));
  }
  friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.queue_ == b.queue_; }
  friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.queue_ != b.queue_; }

 private:
  void submit(Work work) const;
  std::shared_ptr<CallerQueue> queue_;
};

// The checks and the read lock of one block_on.
class BlockOnScope {
 public:
  BlockOnScope();
  ~BlockOnScope();
  BlockOnScope(const BlockOnScope&) = delete;
  BlockOnScope& operator=(const BlockOnScope&) = delete;
  // The executor of this wait (the calling thread's queue), or why none may be used (already
  // logged).
  std::expected<CallerExecutor, RuntimeError> executor();
  // Runs the wait's work on the calling thread until `done` is set (by that work), then hands
  // what comes later to RUNTIME.
  void run_until(const bool& done);

 private:
  bool entered_ = false;  // the checks passed: this thread is inside a block_on
  bool locked_ = false;   // RUNTIME's read lock is held (only while no runtime was built yet)
  AsyncRuntime* runtime_ = nullptr;
  std::optional<RuntimeError> refused_;
  std::shared_ptr<CallerQueue> queue_;
};

// The output of `a` as an optional (always present once `a` completed).
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> a) {
  co_return std::optional<T>(co_await std::move(a));
}

// Test seam: the next `count` runtime builds fail with resource_unavailable_try_again.
void fail_next_runtime_builds(int count);

// Test seam: the task of each of the next `count` block_on calls throws std::runtime_error as
// soon as it runs (its own work is dropped unrun), so that the exception comes back to the caller
// of block_on as any task's exception does.
void fail_next_block_on_tasks(int count);
extern std::atomic<int> g_failing_tasks;
// Takes one of the failures asked for; false when none is left.
bool take_failing_task();
template <typename T>
asio::awaitable<T> failing_task(asio::awaitable<T> a, bool fail) {
  if (fail) throw std::runtime_error("the task failed (test seam of block_on)");
  co_return co_await std::move(a);
}

// What the completion of a block_on's task leaves: its output or exception. The completion runs
// as work of the wait, so on the waiting thread itself.
template <typename Out>
struct BlockOnOutput {
  bool done = false;
  std::optional<Out> output;
  std::exception_ptr error;

  void complete(std::exception_ptr e, Out out) {
    if (e) {
      error = std::move(e);
    } else {
      output.emplace(std::move(out));
    }
    done = true;
  }
};

}  // namespace detail

// Runs `a` to completion and returns its output; exceptions it throws are rethrown here, on the
// calling thread, once the wait is over (the natives' guard turns them into Java exceptions). Call
// it only from threads that are not runtime workers.
//
// `a` is polled on the calling thread: its steps run there, and between them the thread sleeps
// until a completion (an HSM's answer, a channel's item, a timer) hands it the next one. Tasks
// that `a` waits on run on RUNTIME's workers. The completion hands the output over on the calling
// thread's stack. (asio::use_future would hand it to asio's process-wide system context, whose
// threads and state exit handlers destroy while RUNTIME's workers, never stopped, may still be
// signalling it.)
template <typename T>
std::expected<T, RuntimeError> block_on(asio::awaitable<T> task) {
  const bool fail = detail::g_failing_tasks.load(std::memory_order_relaxed) > 0 && detail::take_failing_task();
  asio::awaitable<T> a = fail ? detail::failing_task(std::move(task), true) : std::move(task);
  detail::BlockOnScope scope;
  auto ex = scope.executor();
  if (!ex) return std::unexpected(std::move(ex).error());  // `a` is destroyed unrun
  if constexpr (std::is_void_v<T>) {
    detail::BlockOnOutput<bool> wait;
    asio::co_spawn(asio::any_io_executor(*ex), std::move(a),
                   [w = &wait](std::exception_ptr e) { w->complete(std::move(e), true); });
    scope.run_until(wait.done);
    if (wait.error) std::rethrow_exception(wait.error);
    return {};
  } else {
    // co_spawn hands a failed task's handler a default value; an output without one (a stream
    // object, for instance) travels as an optional.
    using Out = std::conditional_t<std::is_default_constructible_v<T>, T, std::optional<T>>;
    detail::BlockOnOutput<Out> wait;
    auto handler = [w = &wait](std::exception_ptr e, Out out) { w->complete(std::move(e), std::move(out)); };
    if constexpr (std::is_default_constructible_v<T>) {
      asio::co_spawn(asio::any_io_executor(*ex), std::move(a), std::move(handler));
    } else {
      asio::co_spawn(asio::any_io_executor(*ex), detail::as_optional(std::move(a)), std::move(handler));
    }
    scope.run_until(wait.done);
    if (wait.error) std::rethrow_exception(wait.error);
    if constexpr (std::is_default_constructible_v<T>) {
      return std::move(*wait.output);
    } else {
      return std::move(**wait.output);
    }
  }
}

}  // namespace orvelant::sdk
