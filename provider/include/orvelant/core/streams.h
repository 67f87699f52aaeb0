// Message streams: how a streaming operation of the session takes its input and gives its output.
//
// A streaming operation returns a MessageStreams: the sending end of an unbounded input channel,
// the receiving end of an unbounded output channel and the operation's expected-output-length
// calculator. A task of the provider serves the two channels. The protocol:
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
// The provider's side is the loop task of orvelant/ops/engine/loop.h.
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

// The input and output ends of a stream, shared by MessageStreams and the digest's streams.
template <typename In, typename Out>
class StreamEnds {
 public:
  using InputStream = util::async::UnboundedSender<In>;
  using OutputStream = util::async::Receiver<Out>;

  StreamEnds(InputStream input, OutputStream output)
      : input_(std::move(input)), output_(std::move(output)) {}

  // Hands both ends over (the input end is empty once the input was ended).
  std::pair<std::optional<InputStream>, OutputStream> streams() && {
    return {std::exchange(input_, std::nullopt), std::move(output_)};
  }
  // The input end; empty once the input was ended.
  const InputStream* input_stream() const { return input_ ? &*input_ : nullptr; }
  OutputStream& output_stream_mut() { return output_; }

  // The caller's side of the protocol.
  // Sends one input item; fails (the item is dropped) when the input was ended or the operation
  // no longer takes input.
  std::expected<void, StreamClosedError> send(In item) const {
    if (!input_ || !input_->send(std::move(item))) {
      return std::unexpected(StreamClosedError(StreamClosedError::Kind::InputClosed));
    }
    return {};
  }
  // Ends the input; the operation then runs its final step. Irreversible.
  void close_input() { input_.reset(); }
  bool input_closed() const { return !input_.has_value(); }
  // The next output item; the output ending (or the wait being cancelled) without one is an
  // error.
  asio::awaitable<std::expected<Out, StreamClosedError>> receive() {
    std::error_code ec;
    auto item = co_await output_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !item) co_return std::unexpected(StreamClosedError(StreamClosedError::Kind::OutputClosed));
    co_return std::move(*item);
  }
  // One exchange of step 1: send the item, receive its answer.
  asio::awaitable<std::expected<Out, StreamClosedError>> exchange(In item) {
    if (auto sent = send(std::move(item)); !sent) co_return std::unexpected(sent.error());
    co_return co_await receive();
  }
  // Step 2: end the input and receive the final item.
  asio::awaitable<std::expected<Out, StreamClosedError>> finish() {
    close_input();
    co_return co_await receive();
  }

 private:
  std::optional<InputStream> input_;
  OutputStream output_;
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
