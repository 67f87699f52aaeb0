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
//
// An operation may instead build its streams over a driver (make_driver): its caller's calls then
// run the same steps - a send answers at once when the operation's immediate step can (an update
// that only keeps its data, with the lock of what it shares taken without waiting), a receive
// runs the next item's update step or, after the end of input, the final step - with the same log
// lines, the same answers in the same order and one item at a time, and without the hops of a task
// and two channels. Such streams turn into the channel form (a loop task as above serving them)
// when their caller hands the ends over or drops them unfinished, so an abandoned operation ends
// as described above.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvelant/core/streams.h"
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

// `announced`: the first item's line was written already (by the driven stream that hands it over).
template <typename In, typename Out, typename Update, typename Final>
asio::awaitable<void> run_loop(util::async::Receiver<In> input, util::async::UnboundedSender<Out> output,
                               Update update, Final final, bool announced) {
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
    if (!std::exchange(announced, false)) log_loop_event(LoopEvent::MessageReceived);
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

template <typename In, typename Out, typename Update, typename Final>
void spawn_loop(const asio::any_io_executor& executor, util::async::Receiver<In> input,
                util::async::UnboundedSender<Out> output, Update update, Final final, bool announced) {
  asio::co_spawn(executor,
                 run_loop<In, Out, Update, Final>(std::move(input), std::move(output), std::move(update),
                                                  std::move(final), announced),
                 [](std::exception_ptr e) {
                   if (e) util::async::report_task_exception("operation loop", e);
                 });
}

}  // namespace detail

// An operation without a step that answers at once: every update waits for its step.
struct NoImmediateAnswer {};

template <typename F, typename In, typename Out>
concept ImmediateStep =
    std::same_as<F, NoImmediateAnswer> ||
    (std::invocable<F&, In&> && std::same_as<std::invoke_result_t<F&, In&>, std::optional<Out>>);

namespace detail {

// The driver of a driven stream (core::StreamDriver): the operation's steps, run by the stream's
// own calls, with the loop's log lines; handed to a loop task (the same steps, from channels) when
// the stream turns into its channel form.
template <typename In, typename Out, typename Update, typename Final, typename Now>
class Driver final : public core::StreamDriver<In, Out>,
                     public std::enable_shared_from_this<Driver<In, Out, Update, Final, Now>> {
 public:
  Driver(asio::any_io_executor executor, Update update, Final final, Now now)
      : executor_(std::move(executor)), update_(std::move(update)), final_(std::move(final)), now_(std::move(now)) {}

  // The item is taken as the loop takes it: its line comes before whatever the step writes. When
  // the step cannot answer at once, the item waits as the next one to answer, its line written.
  std::optional<Out> answer_now(In& item) override {
    if constexpr (std::same_as<Now, NoImmediateAnswer>) {
      (void)item;
      return std::nullopt;
    } else {
      if (!announced_) log_loop_event(LoopEvent::MessageReceived);
      std::optional<Out> answer = now_(item);
      announced_ = !answer;
      return answer;
    }
  }
  // The step's own awaitable, without a frame of the driver's around it: the stream that awaits it
  // holds the driver until it completes (core::StreamDriver).
  asio::awaitable<Out> answer(In item) override {
    if (!std::exchange(announced_, false)) log_loop_event(LoopEvent::MessageReceived);
    return update_(std::move(item));
  }
  asio::awaitable<Out> finish() override {
    log_loop_event(LoopEvent::NoMoreMessages);
    return final_();
  }
  void serve(util::async::Receiver<In> input, util::async::UnboundedSender<Out> output) override;

 private:
  asio::any_io_executor executor_;
  Update update_;
  Final final_;
  [[no_unique_address]] Now now_;
  bool announced_ = false;  // the next item to answer was taken (its line written) already
};

}  // namespace detail

// Starts the loop task of one streaming operation on `executor` and lets it go: nothing keeps a
// handle to it; it ends only as described above. An exception that escapes a step ends the task
// (the caller then sees the output end without its item) and is logged.
template <typename In, typename Out, typename Update, typename Final>
  requires UpdateStep<Update, In, Out> && FinalStep<Final, Out>
void set_up_async_loop_task(const asio::any_io_executor& executor, util::async::Receiver<In> input,
                            util::async::UnboundedSender<Out> output, Update update, Final final) {
  detail::spawn_loop<In, Out>(executor, std::move(input), std::move(output), std::move(update), std::move(final),
                              false);
}

namespace detail {

template <typename In, typename Out, typename Update, typename Final, typename Now>
void Driver<In, Out, Update, Final, Now>::serve(util::async::Receiver<In> input,
                                                util::async::UnboundedSender<Out> output) {
  // The loop task holds the driver through its steps and lets it go when it ends.
  auto self = this->shared_from_this();
  auto update = [self](In&& item) { return self->update_(std::move(item)); };
  auto final = [self]() { return self->final_(); };
  spawn_loop<In, Out>(executor_, std::move(input), std::move(output), std::move(update), std::move(final),
                      std::exchange(announced_, false));
}

}  // namespace detail

// The driver of one streaming operation whose steps its stream's calls run (the operation's
// entry point builds its streams over it instead of channels and a loop task): `update` and
// `final` as for set_up_async_loop_task, and `now`, for an update that only keeps its data, the
// step that answers at once (`now(In&) -> std::optional<Out>`: the answer, or nothing with the item
// untouched when it has to wait). The driver's loop task, if the stream turns into its channel
// form, runs on `executor`.
template <typename In, typename Out, typename Update, typename Final, typename Now = NoImmediateAnswer>
  requires UpdateStep<Update, In, Out> && FinalStep<Final, Out> && ImmediateStep<Now, In, Out>
std::shared_ptr<core::StreamDriver<In, Out>> make_driver(const asio::any_io_executor& executor, Update update,
                                                         Final final, Now now = {}) {
  return std::make_shared<detail::Driver<In, Out, Update, Final, Now>>(executor, std::move(update), std::move(final),
                                                                       std::move(now));
}

}  // namespace orvelant::ops::engine
