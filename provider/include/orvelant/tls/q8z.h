// The layer between the TLS library q8z and the provider's asynchronous streams: one-time
// library start-up, configurations, and TLS client streams whose records travel over any byte
// stream. q8z is entered under a short per-connection mutex that is never held across a
// suspension; its I/O callbacks only move bytes between the library and two buffers, and the
// stream moves those buffers to and from the transport with co_await.
//
// A stream that is closed or dropped ends with a close_notify alert, written to the transport
// before the transport closes (bounded by kCloseNotifyWait). A connector given a task tracker
// counts each of its streams there from the handshake until that last write has ended, so the
// tracker's owner can wait until nothing of its streams is left running.
//
// A connection the library killed after an error carries a blinding delay (10 to 30 s). It is
// never slept away on a thread: a failed handshake completes after waiting the delay on a timer,
// and a stream dropped with a delay pending goes to a reaper that frees it once the delay passed.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/connection/byte_stream.h"
#include "orvelant/util/async/task_tracker.h"
#include "orvelant/util/secret.h"

struct q8z_config;
struct q8z_connection;

namespace orvelant::tls {

// The wrapper's error: the library's thread-local error number as a typed value.
class Error {
 public:
  enum class Kind : uint8_t { IoError, Closed, Blocked, Alert, Protocol, Internal, Usage, MissingNo };
  static Error io(connection::IoError e) { return Error(Kind::IoError, {}, 0, std::move(e)); }
  static Error closed() { return Error(Kind::Closed); }
  static Error blocked() { return Error(Kind::Blocked); }
  static Error alert(uint32_t code) { return Error(Kind::Alert, {}, code); }
  static Error protocol(std::string desc) { return Error(Kind::Protocol, std::move(desc)); }
  static Error internal(std::string desc) { return Error(Kind::Internal, std::move(desc)); }
  static Error usage(std::string desc) { return Error(Kind::Usage, std::move(desc)); }
  static Error missing_no(std::string desc) { return Error(Kind::MissingNo, std::move(desc)); }

  // The calling thread's q8z_errno as an Error (nothing for class OK); resets q8z_errno to 0.
  // Class IO reads errno: EAGAIN is Blocked, anything else an IoError of that number.
  static std::optional<Error> last_error();
  // The same from a given code and errno (tests).
  static std::optional<Error> from_code(int code, int os_errno);

  Kind kind() const { return kind_; }
  const std::optional<connection::IoError>& io_error() const { return io_; }
  std::string display() const;
  std::string debug() const;
  // IoError gives its I/O error back; Blocked becomes a would-block I/O error; every other kind
  // an I/O error of the catch-all kind that carries this error ("ErrorWrapper(...)").
  connection::IoError into_io_error() const;

 private:
  explicit Error(Kind k, std::string desc = {}, uint32_t code = 0, std::optional<connection::IoError> io = {})
      : kind_(k), desc_(std::move(desc)), code_(code), io_(std::move(io)) {}
  Kind kind_;
  std::string desc_;
  uint32_t code_;
  std::optional<connection::IoError> io_;
};

// What one library read or write came to: done with a byte count (0 from a read with no blocked
// status is end of stream), not ready (wait for the transport), or failed.
struct IoStep {
  enum class Kind : uint8_t { Done, NotReady, Failed } kind;
  size_t n = 0;
  std::optional<connection::IoError> error;
};
// `result` and `blocked` of q8z_recv/q8z_send, with the error taken after a negative result.
IoStep translate_io_result(long result, int blocked, const std::optional<Error>& error);

// errno value the I/O callbacks set when the real transport error is kept in the connection.
inline constexpr int kPendingIoErrorMarker = 48879;
// How long a closed or dropped stream tries to write its close_notify before it closes the
// transport anyway.
inline constexpr std::chrono::seconds kCloseNotifyWait{5};

// Starts the library once per process: sets Q8Z_DONT_MLOCK to 1 when it is absent (once, before
// q8z_init; a value already there is kept), then q8z_init. Any thread, any number of times.
std::expected<void, Error> initialize();
// For a library inside a process whose exit it does not own (the JVM runs the atexit handlers in
// System.exit while other threads still use q8z): initialize then starts q8z without its clean-up
// at exit, so that its state lives until the process ends. Call it before the first initialize.
void keep_state_at_exit();
// How many times initialize has called q8z_init (tests).
int q8z_init_calls();
// Releases the calling thread's library state (q8z_cleanup). Call it only on a thread that is done
// with libcrypto as well: the library serves that thread's libcrypto randomness.
std::expected<void, Error> cleanup();

class RawConfig;
using Config = std::shared_ptr<const RawConfig>;

enum class ClientAuthType : uint8_t { None, Optional, Required };

class ConfigBuilder {
 public:
  // initialize(), then a new library configuration.
  static std::expected<ConfigBuilder, Error> create();
  ConfigBuilder(ConfigBuilder&&) noexcept;
  ConfigBuilder& operator=(ConfigBuilder&&) noexcept;
  ~ConfigBuilder();

  std::expected<void, Error> add_cert_chain_and_key(std::string_view cert_chain_pem,
                                                    const util::SecretString& private_key_pem);
  // The configuration trusts exactly these anchors: the store is wiped first, so the system's
  // default CAs are not trusted beside them.
  std::expected<void, Error> set_verification_ca_location(const std::optional<std::filesystem::path>& pem_file,
                                                          const std::optional<std::filesystem::path>& ca_dir);
  std::expected<void, Error> set_client_auth_type(ClientAuthType type);
  std::expected<void, Error> set_cipher_preferences(std::string_view version);
  std::expected<void, Error> set_status_request_type(int type);
  Config build() &&;

 private:
  explicit ConfigBuilder(std::shared_ptr<RawConfig> raw) : raw_(std::move(raw)) {}
  std::shared_ptr<RawConfig> raw_;
};

// Tests only: caps how long a blinding delay is waited (nothing: the library's delay).
void set_blinding_wait_cap(std::optional<std::chrono::nanoseconds> cap);
// Connections with a delay pending that the reaper has not freed yet.
size_t reaper_pending();

// A TLS client stream. Reads hand the caller's buffer to q8z_recv, writes to q8z_send.
class TlsStream final : public connection::ByteStream {
 public:
  struct State;
  explicit TlsStream(std::shared_ptr<State> s);
  ~TlsStream() override;
  asio::awaitable<connection::IoResult<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<connection::IoResult<size_t>> write_some(std::span<const uint8_t> buf) override;
  asio::awaitable<connection::IoResult<void>> flush() override;
  // Seals the whole buffer and hands the records to the transport's write_now; whatever the
  // transport does not take at once goes out in a task of the stream's executor. Nothing when
  // records of an earlier write are still on their way (their order comes first) or the library
  // would block.
  std::optional<connection::IoResult<size_t>> write_now(std::span<const uint8_t> buf) override;
  // Queues the close_notify alert, writes it out and then closes the transport (in a task of the
  // stream's executor); a connection the library ended closes the transport at once.
  void close() override;
  // The library's remaining blinding delay for this connection (0: none).
  std::chrono::nanoseconds blinding_delay() const;

 private:
  std::shared_ptr<State> s_;
};

// A handshake that failed, with its connection and transport still held: the failure may be
// answered only once the blinding delay the library drew for it has passed.
class FailedHandshake {
 public:
  FailedHandshake(Error error, std::shared_ptr<TlsStream::State> s) : error_(std::move(error)), s_(std::move(s)) {}
  const Error& error() const { return error_; }
  // Waits what remains of the blinding delay on a timer (no wait when the library drew none),
  // then frees the connection and closes its transport. Dropped before that, the connection
  // goes to the reaper.
  asio::awaitable<void> wait_out_delay();

 private:
  Error error_;
  std::shared_ptr<TlsStream::State> s_;
};

class TlsConnector {
 public:
  explicit TlsConnector(Config config, std::optional<util::async::TaskTracker> tasks = std::nullopt)
      : config_(std::move(config)), tasks_(std::move(tasks)) {}
  // Negotiates a client connection over `io`; the server certificate must carry `domain` exactly
  // (same bytes, same letter case, no wildcard). No server name is sent. A failed handshake
  // completes after the blinding delay, waited on a timer.
  asio::awaitable<std::expected<std::unique_ptr<TlsStream>, Error>> connect(
      std::string domain, std::unique_ptr<connection::ByteStream> io) const;
  // The handshake alone: connect without the blinding wait, which is left to the caller.
  asio::awaitable<std::expected<std::unique_ptr<TlsStream>, FailedHandshake>> negotiate(
      std::string domain, std::unique_ptr<connection::ByteStream> io) const;

 private:
  Config config_;
  std::optional<util::async::TaskTracker> tasks_;
};

}  // namespace orvelant::tls
