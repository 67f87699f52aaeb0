// Message streams: how a streaming operation of the session takes its input and gives its output.
//
// A streaming operation returns a MessageStreams: its input and output ends and the operation's
// expected-output-length calculator. The ends are either the sending end of an unbounded input
// channel and the receiving end of an unbounded output channel, which a task of the provider
// serves, or a driver whose steps the caller's own calls run (StreamEnds says when it turns into
// the channel form). Both forms keep one protocol:
//   1. the caller sends one input item and receives exactly one output item, the answer to it
//      (for ciphers the bytes produced so far, possibly none; for signatures and verifications an
//      in-progress status), or an error item; after an error item the stream still takes input
//      (whether to go on is the caller's choice; the operation decides what later items say);
//   2. the caller ends the input (close_input, or dropping the object); the operation runs its
//      final step and sends exactly one more item, the final output or an error;
//   3. a verification sends its signature as the last input item before ending the input; the
//      answer to it is still in progress, the outcome comes after the end of input;
//   4. after the final item the task ends and drops its sender (it also ends at once when the
//      caller has dropped the output); a receive that finds the output ended without its item is
//      an error (StreamClosedError::OutputClosed).
// The provider's side is the loop task or the driver of orvelant/ops/engine/loop.h.
// The channels deliver every queued item before they report the end, so no answer is lost when
// the task ends right after sending it.
#pragma once

#include <asio/redirect_error.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/util/async/channel.h"
#include "orvelant/util/secure_bytes.h"

namespace orvelant::core {

// The result of an asynchronous operation of the core interfaces.
template <typename T, typename E>
using AsyncResult = asio::awaitable<std::expected<T, E>>;

using Bytes = std::vector<uint8_t>;
// The data a stream carries (plain text in, decrypted text out, data to sign or verify): wiping
// storage, so that no item leaves its bytes behind in freed memory.
using StreamBytes = util::SecureBytes;

// A send on a stream whose operation is gone, or an output that ended without the item the caller
// waits for.
struct StreamClosedErrorKinds {
  static constexpr std::string_view kTypeName = "StreamClosedError";
  enum class Kind : uint8_t { InputClosed, OutputClosed };
  static constexpr Kind kLast = Kind::OutputClosed;
  static constexpr KindRow kVariants[] = {
      system_row("InputClosed",
                 "Channel unexpectedly closed while trying to send data on input stream."),
      system_row("OutputClosed", "Unexpected closure of stream"),
  };
};
using StreamClosedError = ErrorFamily<StreamClosedErrorKinds>;

// The per-operation calculator of the output length. It reads the operation's pending input
// (shared with the operation's task, under that buffer's lock) and never changes it.
template <typename E>
class GetExpectedOutputLength {
 public:
  using TExpectedError = E;
  virtual ~GetExpectedOutputLength() = default;
  virtual std::string debug() const = 0;
  // The most bytes the next output item (with is_final, the final item) carries when the caller
  // sends `input_length` more bytes, or the stream error when that total cannot be accepted.
  virtual AsyncResult<uint64_t, E> get_expected_output_length(uint64_t input_length,
                                                              bool is_final) = 0;
};

// The provider's side of a stream whose operation runs its steps in the caller's own calls (the
// operation engine makes it, orvelant/ops/engine/loop.h): no task and no channel is needed while
// the caller sends an item, receives its answer and at last ends the input, which is how callers
// use a stream. The answers, their order and the final step are those the loop task would give.
template <typename In, typename Out>
class StreamDriver {
 public:
  virtual ~StreamDriver() = default;
  // The update step's answer to `item` when the step can give it at once (one that only keeps
  // the data); otherwise nothing, and `item` is left as it was.
  virtual std::optional<Out> answer_now(In& item) = 0;
  // The update step's answer to `item`. The caller holds the driver until the answer came.
  virtual asio::awaitable<Out> answer(In item) = 0;
  // The final step's item (called once, after the end of input); the caller holds the driver
  // until the item came.
  virtual asio::awaitable<Out> finish() = 0;
  // Hands the operation over to a loop task of its own that serves these channel ends from now
  // on, as it serves every channel stream (items already in the input channel come first).
  virtual void serve(util::async::Receiver<In> input, util::async::UnboundedSender<Out> output) = 0;
};

// The input and output ends of a stream, shared by MessageStreams and the digest's streams. Two
// forms: channels served by the operation's loop task, or a driver whose steps the stream's own
// calls run (`send` answers an item at once when its step can, `receive` runs the step of the
// next item, or the final step once the input has ended). A driven stream turns into the channel
// form - its operation handed to a loop task - when its ends are handed over or looked at, when a
// receive finds nothing to answer while the input is open, and when it is dropped unfinished, so
// that an abandoned operation ends exactly as a loop task ends it.
template <typename In, typename Out>
class StreamEnds {
 public:
  using InputStream = util::async::UnboundedSender<In>;
  using OutputStream = util::async::Receiver<Out>;
  using Driver = StreamDriver<In, Out>;

  StreamEnds(InputStream input, OutputStream output)
      : input_(std::move(input)), output_(std::move(output)) {}
  explicit StreamEnds(std::shared_ptr<Driver> driver) : driver_(std::move(driver)), driven_(true) {}
  StreamEnds(StreamEnds&&) noexcept = default;
  StreamEnds& operator=(StreamEnds&& other) noexcept {
    if (this != &other) {
      abandon();
      input_ = std::move(other.input_);
      output_ = std::move(other.output_);
      driver_ = std::move(other.driver_);
      queued_ = std::move(other.queued_);
      ready_ = std::move(other.ready_);
      driven_ = other.driven_;
      input_ended_ = other.input_ended_;
    }
    return *this;
  }
  StreamEnds(const StreamEnds&) = delete;
  StreamEnds& operator=(const StreamEnds&) = delete;
  ~StreamEnds() { abandon(); }

  // Hands both ends over (the input end is empty once the input was ended).
  std::pair<std::optional<InputStream>, OutputStream> streams() && {
    to_channels();
    return {std::exchange(input_, std::nullopt), std::move(*output_)};
  }
  // The input end; empty once the input was ended.
  const InputStream* input_stream() const {
    to_channels();
    return input_ ? &*input_ : nullptr;
  }
  OutputStream& output_stream_mut() {
    to_channels();
    return *output_;
  }

  // The caller's side of the protocol.
  // Sends one input item; fails (the item is dropped) when the input was ended or the operation
  // no longer takes input.
  std::expected<void, StreamClosedError> send(In item) const {
    if (driven_) {
      if (input_ended_ || !driver_) return std::unexpected(StreamClosedError(StreamClosedError::Kind::InputClosed));
      if (queued_.empty()) {
        if (auto answer = driver_->answer_now(item)) {
          ready_.push_back(std::move(*answer));
          return {};
        }
      }
      queued_.push_back(std::move(item));
      return {};
    }
    if (!input_ || !input_->send(std::move(item))) {
      return std::unexpected(StreamClosedError(StreamClosedError::Kind::InputClosed));
    }
    return {};
  }
  // Ends the input; the operation then runs its final step. Irreversible.
  void close_input() {
    input_ended_ = true;
    input_.reset();
  }
  bool input_closed() const { return driven_ ? input_ended_ : !input_.has_value(); }
  // Whether the stream is in the driven form (its calls run the operation's steps).
  bool driven() const { return driven_; }
  // The next output item when one is there now (a driven stream's answer given at send, or an
  // item in the output channel); nothing otherwise.
  std::optional<Out> try_receive() {
    if (driven_) {
      if (ready_.empty()) return std::nullopt;
      Out item = std::move(ready_.front());
      ready_.erase(ready_.begin());
      return item;
    }
    return output_->try_receive();
  }
  // The next output item; the output ending (or the wait being cancelled) without one is an
  // error. A driven stream lets its operation go with the final item, as the loop task ends then.
  asio::awaitable<std::expected<Out, StreamClosedError>> receive() {
    if (driven_) {
      if (auto ready = try_receive()) co_return std::move(*ready);
      if (!queued_.empty() && driver_) {
        In item = std::move(queued_.front());
        queued_.erase(queued_.begin());
        auto driver = driver_;
        co_return co_await driver->answer(std::move(item));
      }
      if (!driver_) co_return std::unexpected(StreamClosedError(StreamClosedError::Kind::OutputClosed));
      if (input_ended_) {
        auto driver = std::exchange(driver_, nullptr);
        co_return co_await driver->finish();
      }
      to_channels();  // nothing to answer: wait as a channel stream waits
    }
    std::error_code ec;
    auto item = co_await output_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !item) co_return std::unexpected(StreamClosedError(StreamClosedError::Kind::OutputClosed));
    co_return std::move(*item);
  }
  // One exchange of step 1: send the item, receive its answer. The item is sent when the call is
  // made; an answer the operation gives at once is handed back without a wait.
  asio::awaitable<std::expected<Out, StreamClosedError>> exchange(In item) {
    if (answers_in_turn()) {
      // As send does, with the answer handed back rather than queued.
      if (auto now = driver_->answer_now(item)) return delivered(std::move(*now));
      queued_.push_back(std::move(item));
      return receive();
    }
    if (auto sent = send(std::move(item)); !sent) return delivered(std::unexpected(sent.error()));
    return receive();
  }
  // Step 2: end the input (when the call is made) and receive the final item.
  asio::awaitable<std::expected<Out, StreamClosedError>> finish() {
    close_input();
    return receive();
  }

 private:
  // The channel form of a driven stream: the items answered and not received are in the output
  // channel, the items sent and not answered in the input channel, and a loop task serves the rest
  // (none once the final step ran).
  void to_channels() const {
    if (!driven_) return;
    driven_ = false;
    auto [in_tx, in_rx] = util::async::unbounded_channel<In>();
    auto [out_tx, out_rx] = util::async::unbounded_channel<Out>();
    for (auto& answer : ready_) (void)out_tx.send(std::move(answer));
    for (auto& item : queued_) (void)in_tx.send(std::move(item));
    ready_.clear();
    queued_.clear();
    if (std::shared_ptr<Driver> driver = std::move(driver_)) driver->serve(std::move(in_rx), std::move(out_tx));
    if (!input_ended_) input_.emplace(std::move(in_tx));
    output_.emplace(std::move(out_rx));
  }
  // Whether the next item sent is the next one answered: a driven stream that still takes input,
  // with nothing sent or answered before it still waiting.
  bool answers_in_turn() const {
    return driven_ && driver_ && !input_ended_ && queued_.empty() && ready_.empty();
  }
  // An item that is there already, as an awaitable (a small frame of its own, none of the stream's).
  static asio::awaitable<std::expected<Out, StreamClosedError>> delivered(std::expected<Out, StreamClosedError> item) {
    co_return std::move(item);
  }
  // An unfinished driven stream that goes: its operation ends as a loop task ends one whose
  // caller dropped both ends.
  void abandon() {
    if (driven_ && driver_) to_channels();
  }

  mutable std::optional<InputStream> input_;
  mutable std::optional<OutputStream> output_;
  mutable std::shared_ptr<Driver> driver_;  // driven form: until the final step has run
  mutable std::vector<In> queued_;          // sent, not answered yet
  mutable std::vector<Out> ready_;          // answered, not received yet
  mutable bool driven_ = false;
  bool input_ended_ = false;
};

// The streams of one streaming operation with its length calculator (E: the calculator's error,
// the operation's stream error).
template <typename In, typename Out, typename E>
class MessageStreams : public StreamEnds<In, Out> {
 public:
  using Calculator = GetExpectedOutputLength<E>;

  MessageStreams(typename StreamEnds<In, Out>::InputStream input,
                 typename StreamEnds<In, Out>::OutputStream output,
                 std::unique_ptr<Calculator> calculator)
      : StreamEnds<In, Out>(std::move(input), std::move(output)),
        calculator_(std::move(calculator)) {}
  MessageStreams(std::shared_ptr<typename StreamEnds<In, Out>::Driver> driver, std::unique_ptr<Calculator> calculator)
      : StreamEnds<In, Out>(std::move(driver)), calculator_(std::move(calculator)) {}

  // The calculator's answer for the same arguments, unchanged: pending while it is pending.
  AsyncResult<uint64_t, E> get_expected_output_length(uint64_t input_length, bool is_final) {
    co_return co_await calculator_->get_expected_output_length(input_length, is_final);
  }
  const Calculator& calculator() const { return *calculator_; }

 private:
  std::unique_ptr<Calculator> calculator_;
};

// An output item: the item or the operation's stream error.
template <typename T, typename E>
using StreamResult = std::expected<T, E>;

// ---- stream item types ----

// The answer of a signing stream: in progress (to an input chunk) or complete with the signature
// (after the end of input).
template <typename Signature = Bytes>
struct SignStatus {
  std::optional<Signature> signature;  // present when complete

  static SignStatus in_progress() { return {}; }
  static SignStatus complete(Signature s) { return {std::move(s)}; }
  bool is_complete() const { return signature.has_value(); }
};

// The answer of a verification stream.
enum class VerifyStatus : uint8_t { Valid, Invalid, InProgress };
std::string_view to_string(VerifyStatus s);

// One input item of a verification: a piece of the signed data or, last before the end of input,
// the signature.
struct VerifyInputData {
  enum class Kind : uint8_t { Data, Signature };
  Kind kind = Kind::Data;
  StreamBytes bytes;
  static VerifyInputData data(StreamBytes b) { return {Kind::Data, std::move(b)}; }
  static VerifyInputData signature(StreamBytes b) { return {Kind::Signature, std::move(b)}; }
  bool operator==(const VerifyInputData&) const = default;
};
// The same role for HMAC verification: a piece of the message or the expected MAC.
struct HmacVerifyInputData {
  enum class Kind : uint8_t { Data, Signature };
  Kind kind = Kind::Data;
  StreamBytes bytes;
  static HmacVerifyInputData data(StreamBytes b) { return {Kind::Data, std::move(b)}; }
  static HmacVerifyInputData signature(StreamBytes b) { return {Kind::Signature, std::move(b)}; }
  bool operator==(const HmacVerifyInputData&) const = default;
};

// RSA PKCS#1 sign-recover: in progress, or complete with the signature.
struct SignRecoverStatus {
  std::optional<Bytes> signature;
  static SignRecoverStatus in_progress() { return {}; }
  static SignRecoverStatus complete(Bytes s) { return {std::move(s)}; }
  bool is_complete() const { return signature.has_value(); }
};
// RSA PKCS#1 verify-recover: in progress, or complete with the recovered data.
struct VerifyRecoverStatus {
  std::optional<StreamBytes> data;
  static VerifyRecoverStatus in_progress() { return {}; }
  static VerifyRecoverStatus complete(StreamBytes d) { return {std::move(d)}; }
  bool is_complete() const { return data.has_value(); }
};

// ---- stream shapes ----

// Ciphers: byte chunks in, optional bytes out.
template <typename E>
using CipherStreams = MessageStreams<StreamBytes, StreamResult<std::optional<StreamBytes>, E>, E>;
// AES-GCM encryption: the output pairs the bytes with the IV, which only the final item carries.
template <typename E>
using GcmEncryptStreams =
    MessageStreams<StreamBytes,
                   StreamResult<std::pair<std::optional<StreamBytes>, std::optional<Bytes>>, E>, E>;
// Signing (HMAC, CMAC, RSA): byte chunks in, SignStatus out.
template <typename E, typename Signature = Bytes>
using SignStreams = MessageStreams<StreamBytes, StreamResult<SignStatus<Signature>, E>, E>;
// Verification (CMAC, ECDSA, RSA).
template <typename E>
using VerifyStreams = MessageStreams<VerifyInputData, StreamResult<VerifyStatus, E>, E>;
template <typename E>
using HmacVerifyStreams = MessageStreams<HmacVerifyInputData, StreamResult<VerifyStatus, E>, E>;
template <typename E>
using SignRecoverStreams = MessageStreams<StreamBytes, StreamResult<SignRecoverStatus, E>, E>;
template <typename E>
using VerifyRecoverStreams = MessageStreams<StreamBytes, StreamResult<VerifyRecoverStatus, E>, E>;

}  // namespace orvelant::core
