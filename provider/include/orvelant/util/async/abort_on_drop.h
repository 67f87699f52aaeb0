// Background tasks bound to the lifetime of the object that holds their handle.
//
//   class Dispatcher {
//     AbortOnDropHandle reader_ = create_abort_on_drop_future(ex, read_loop(weak_from_this()));
//   };
//
// Dropping the handle logs "Aborting future on drop" (debug) and cancels the task on its own
// strand: a waiting task is woken with operation_aborted at its current suspension point, every
// later co_await in it throws, and its frame (everything it owns) is released as it unwinds. A
// task that has already finished is not affected; cancelling never fails and never waits.
//
// The task must not own (a strong reference to) the object that holds its handle: that object
// would then never be dropped and the task never cancelled. Give it a weak reference.
#pragma once

#include <exception>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>

namespace orvelant::util::async {

class AbortOnDropHandle {
 public:
  AbortOnDropHandle() = default;
  AbortOnDropHandle(AbortOnDropHandle&& o) noexcept
      : shared_(std::move(o.shared_)), silent_(o.silent_) {}
  AbortOnDropHandle& operator=(AbortOnDropHandle&& o) noexcept;
  AbortOnDropHandle(const AbortOnDropHandle&) = delete;
  AbortOnDropHandle& operator=(const AbortOnDropHandle&) = delete;
  ~AbortOnDropHandle() { abort(); }

  // Whether the task has ended (normally, with an exception or by cancellation).
  bool finished() const;
  // The drop cancels the task without the line: for a helper task that the holder runs beside
  // the tasks it accounts for (a dispatcher's deadline sweeper beside its reader and writer).
  void drop_silently() { silent_ = true; }

  struct Shared;

 private:
  friend AbortOnDropHandle create_abort_on_drop_future(const asio::any_io_executor& ex,
                                                       asio::awaitable<void> task);
  explicit AbortOnDropHandle(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  void abort();
  std::shared_ptr<Shared> shared_;
  bool silent_ = false;
};

// Starts `task` detached on a new strand of `ex` and returns the handle that cancels it. An
// exception that escapes the task is logged (report_task_exception). When `ex` is already a
// strand straight on an I/O context (own_strand's), the task runs on that strand itself: it is
// serialised with the strand's other work just the same, without a second queue in front of it.
AbortOnDropHandle create_abort_on_drop_future(const asio::any_io_executor& ex,
                                              asio::awaitable<void> task);

// A new strand straight on the I/O context that `ex` runs on (not through `ex`, which may itself
// be a strand or the executor of a Java thread's wait): the lane of tasks that outlive the code
// that starts them, such as a connection's reader and writer. Every executor of the provider runs
// on an io_context (RUNTIME's, or a test's own).
asio::any_io_executor own_strand(const asio::any_io_executor& ex);

// The I/O context that `ex` runs on, without `ex`'s own ordering: the executor of a detached task
// that must not queue behind the code that starts it.
asio::any_io_executor context_executor(const asio::any_io_executor& ex);

// The completion of every detached task: an exception that escaped `task` is logged at error
// level ("IE000: Background task <task> ended with an exception: <what>"); the cancellation of
// an aborted task (operation_aborted) is no failure and is logged at debug level only.
void report_task_exception(std::string_view task, std::exception_ptr e);

}  // namespace orvelant::util::async
