// The loop task of a streaming operation: the provider's side of the message-stream protocol
// whose caller side is core::StreamEnds / core::MessageStreams (orvelant/core/streams.h).
//
// An operation's entry point makes its preparations, creates the two channels and hands the
// receiving end of the input, the sending end of the output and its two steps to
// set_up_async_loop_task; it then returns the other two ends to the caller. The loop task
//   - takes the input items in order and answers each with the update step's item, whatever it
//     holds (an update error does not stop the loop: whether to go on is the caller's choice);
//   - once the input has ended (every sender dropped, every queued item taken) runs the final step
//     once and sends its item;
//   - ends at once when an item cannot be delivered because the caller dropped the output
//     receiver: the item is dropped, queued input is not processed and the final step does not run
//     (after an update);
//   - handles one item at a time: the next item is not taken before the previous answer was sent,
//     so an operation has at most one HSM request in flight and answers come in input order.
// When it ends it drops the input receiver (later sends fail), then both steps with everything
// they captured, then the output sender (the caller's next receive reports the end).
//
// The steps carry the operation's own state: what they captured when the operation built them
// (references to the pending buffer, limits, the connection and key handle; a failure that later
// items must repeat). The loop itself never looks into an item or into the pending buffer.
//   update: callable as `update(In) -> asio::awaitable<Out>`, once per input item;
//   final:  callable as `final() -> asio::awaitable<Out>`, at most once.
// Both are owned by the loop task and called from it only, one call at a time, possibly on
// different worker threads; whatever they share with the length calculator needs its lock.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <concepts>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvelant/util/async/abort_on_drop.h"
#include "orvelant/util/async/channel.h"

namespace orvelant::ops::engine {

inline constexpr std::string_view kEngineTarget = "orvelant_provider::zeph1::session::utils";

template <typename F, typename In, typename Out>
concept UpdateStep = std::invocable<F&, In&&> &&
                     std::same_as<std::invoke_result_t<F&, In&&>, asio::awaitable<Out>>;
template <typename F, typename Out>
concept FinalStep = std::invocable<F&> && std::same_as<std::invoke_result_t<F&>, asio::awaitable<Out>>;

namespace detail {

// The loop's log lines, written in one place.
enum class LoopEvent : uint8_t { MessageReceived, NoMoreMessages, UpdateUndeliverable, FinalUndeliverable };
void log_loop_event(LoopEvent event);
// The text of a send to an output whose receiver is gone.
inline constexpr std::string_view kChannelClosed = "channel closed";

template <typename In, typename Out, typename Update, typename Final>
asio::awaitable<void> run_loop(util::async::Receiver<In> input, util::async::UnboundedSender<Out> output,
                               Update update, Final final) {
  // Held in optionals so that the end can release them in the order the protocol states.
  std::optional<util::async::Receiver<In>> in(std::move(input));
  std::optional<Update> on_update(std::move(update));
  std::optional<Final> on_final(std::move(final));
  std::optional<util::async::UnboundedSender<Out>> out(std::move(output));
  bool run_final = true;
  for (;;) {
    std::error_code ec;
    auto item = co_await in->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !item) break;
    log_loop_event(LoopEvent::MessageReceived);
    auto answer = co_await (*on_update)(std::move(*item));
    item.reset();
    if (!out->send(std::move(answer))) {
      log_loop_event(LoopEvent::UpdateUndeliverable);
      run_final = false;
      break;
    }
  }
  in.reset();
  if (run_final) {
    log_loop_event(LoopEvent::NoMoreMessages);
    auto last = co_await (*on_final)();
    if (!out->send(std::move(last))) log_loop_event(LoopEvent::FinalUndeliverable);
  }
  on_update.reset();
  on_final.reset();
  out.reset();
}

}  // namespace detail

// Starts the loop task of one streaming operation on `executor` and lets it go: nothing keeps a
// handle to it; it ends only as described above. An exception that escapes a step ends the task
// (the caller then sees the output end without its item) and is logged.
template <typename In, typename Out, typename Update, typename Final>
  requires UpdateStep<Update, In, Out> && FinalStep<Final, Out>
void set_up_async_loop_task(const asio::any_io_executor& executor, util::async::Receiver<In> input,
                            util::async::UnboundedSender<Out> output, Update update, Final final) {
  asio::co_spawn(executor,
                 detail::run_loop<In, Out, Update, Final>(std::move(input), std::move(output),
                                                          std::move(update), std::move(final)),
                 [](std::exception_ptr e) {
                   if (e) util::async::report_task_exception("operation loop", e);
                 });
}

}  // namespace orvelant::ops::engine
