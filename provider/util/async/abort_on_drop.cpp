#include "orvelant/util/async/abort_on_drop.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <exception>
#include <typeinfo>
#include <utility>

#include "orvelant/util/log.h"

namespace orvelant::util::async {

namespace {
constexpr std::string_view kTarget = "orvelant_utils::future_extensions";
}

struct AbortOnDropHandle::Shared {
  explicit Shared(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  // Touched only on the strand.
  asio::cancellation_signal signal;
  bool done_on_strand = false;
  // For finished(), from any thread.
  std::atomic<bool> done{false};
};

namespace {
using IoStrand = asio::strand<asio::io_context::executor_type>;

// The lane of a new task: `ex` itself when it is already a strand straight on an I/O context
// (own_strand's), since a strand over it would order nothing more and would only add a second
// queue (and its allocations and locks) to every resumption of the task; a new strand otherwise.
// (any_io_executor::target does not check the type it is asked for: compare the target type.)
asio::any_io_executor lane_of(const asio::any_io_executor& ex) {
  if (ex && ex.target_type() == typeid(IoStrand)) return ex;
  return asio::make_strand(ex);
}
}  // namespace

AbortOnDropHandle create_abort_on_drop_future(const asio::any_io_executor& ex,
                                              asio::awaitable<void> task) {
  auto shared = std::make_shared<AbortOnDropHandle::Shared>(lane_of(ex));
  // The completion runs on the strand too, so it and the cancellation below never overlap. It
  // holds the shared block (and so the signal) until the task has ended.
  asio::co_spawn(shared->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     shared->signal.slot(),
                     asio::bind_executor(shared->strand, [shared](std::exception_ptr e) {
                       if (e) report_task_exception("abort-on-drop", e);
                       shared->done_on_strand = true;
                       shared->done.store(true, std::memory_order_release);
                     })));
  return AbortOnDropHandle(std::move(shared));
}

namespace {
asio::io_context& io_context_of(const asio::any_io_executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}
}  // namespace

asio::any_io_executor own_strand(const asio::any_io_executor& ex) { return IoStrand(io_context_of(ex).get_executor()); }

asio::any_io_executor context_executor(const asio::any_io_executor& ex) { return io_context_of(ex).get_executor(); }

void report_task_exception(std::string_view task, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& x) {
    if (x.code() == asio::error::operation_aborted) {
      ORV_DEBUG(kTarget, "Background task {} was cancelled", task);
    } else {
      ORV_ERROR(kTarget, "IE000: Background task {} ended with an exception: {}", task, x.what());
    }
  } catch (const std::exception& x) {
    ORV_ERROR(kTarget, "IE000: Background task {} ended with an exception: {}", task, x.what());
  } catch (...) {
    ORV_ERROR(kTarget, "IE000: Background task {} ended with an exception of unknown type", task);
  }
}

AbortOnDropHandle& AbortOnDropHandle::operator=(AbortOnDropHandle&& o) noexcept {
  if (this != &o) {
    abort();
    shared_ = std::move(o.shared_);
    silent_ = o.silent_;
  }
  return *this;
}

bool AbortOnDropHandle::finished() const {
  return !shared_ || shared_->done.load(std::memory_order_acquire);
}

void AbortOnDropHandle::abort() {
  if (!shared_) return;
  if (!silent_) ORV_DEBUG(kTarget, "Aborting future on drop");
  auto s = std::move(shared_);
  auto strand = s->strand;
  asio::post(strand, [s = std::move(s)]() {
    if (!s->done_on_strand) s->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace orvelant::util::async
