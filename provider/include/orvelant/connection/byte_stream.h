// Asynchronous byte streams for the connections to the HSM servers: one interface, with a TCP
// socket, an in-memory duplex pipe (tests) and TLS streams behind it, and the buffered stream
// that wraps any of them.
//
// A stream carries at most one read and one write at a time; the read and the write may be in
// flight together (the dispatcher's reader and writer tasks share one stream that way).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace orvelant::connection {

// What kind of failure an I/O error is; the dispatcher decides by it.
enum class IoKind : uint8_t {
  WouldBlock,     // EAGAIN, EWOULDBLOCK
  InvalidData,
  TimedOut,       // ETIMEDOUT
  Interrupted,    // EINTR
  UnexpectedEof,  // the stream ended inside a read that needed more
  Other,          // the catch-all of errors made by a layer (a TLS error, say)
  Os,             // every other system error (reset, broken pipe, refused, ...)
};

// An I/O error: its kind, the system error number when it has one, its text and its
// structural form for logs.
class IoError {
 public:
  IoError(IoKind kind, std::string text, std::string debug = {}, int os_error = 0)
      : kind_(kind), os_error_(os_error), text_(std::move(text)), debug_(std::move(debug)) {}
  // A system error number: "<strerror> (os error N)".
  static IoError from_errno(int e);
  static IoError from_error_code(const std::error_code& ec);
  static IoError unexpected_eof();

  IoKind kind() const { return kind_; }
  int raw_os_error() const { return os_error_; }
  const std::string& display() const { return text_; }
  std::string debug() const;

 private:
  IoKind kind_;
  int os_error_;
  std::string text_;
  std::string debug_;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at most buf.size() bytes; 0 bytes means the peer ended the stream.
  virtual asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buf) = 0;
  // Writes at least one byte of a non-empty buffer.
  virtual asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> buf) = 0;
  // Writes what the stream takes without waiting, on the calling thread: the bytes taken (at
  // least one), the write's error, or nothing when it would have to wait or the stream cannot
  // write this way (then nothing was taken, and write_some writes the same bytes). It counts as
  // the stream's one write: it never overlaps write_some or flush. A stream that takes the bytes
  // writes them out by itself, with no flush() needed.
  virtual std::optional<IoResult<size_t>> write_now(std::span<const uint8_t> buf) {
    (void)buf;
    return std::nullopt;
  }
  // Writes out whatever the stream holds back.
  virtual asio::awaitable<IoResult<void>> flush() = 0;
  // Ends both directions; a read or write in flight completes with an error or end of stream.
  virtual void close() = 0;
  // Bytes the stream holds already, which reads hand out without waiting.
  virtual size_t buffered() const { return 0; }
};

// Fills the whole buffer; an end of stream before it is full is UnexpectedEof.
asio::awaitable<IoResult<void>> read_exact(ByteStream& s, std::span<uint8_t> buf);
// Writes every byte (partial writes are repeated).
asio::awaitable<IoResult<void>> write_all(ByteStream& s, std::span<const uint8_t> buf);

// A stream with a read buffer and a write buffer over another stream. Reads are served from the
// read buffer, which is refilled with one read of the inner stream of up to its capacity; a read
// at least as large as the capacity with an empty buffer goes to the inner stream directly.
// Writes shorter than the write buffer's free room are held back until it fills or flush();
// longer ones first write out what is held and then go through directly.
class BufferedStream final : public ByteStream {
 public:
  static constexpr size_t kReadCapacity = 512000;
  static constexpr size_t kWriteCapacity = 56;

  explicit BufferedStream(std::unique_ptr<ByteStream> inner, size_t read_capacity = kReadCapacity,
                          size_t write_capacity = kWriteCapacity);
  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> buf) override;
  asio::awaitable<IoResult<void>> flush() override;
  // Straight to the inner stream when nothing is held back.
  std::optional<IoResult<size_t>> write_now(std::span<const uint8_t> buf) override;
  void close() override { inner_->close(); }
  // Bytes read from the inner stream and not yet handed out.
  size_t buffered() const override { return rend_ - rpos_; }
  ByteStream& inner() { return *inner_; }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;
  std::vector<uint8_t> wbuf_;
  size_t wcap_;
};

// A connected TCP socket.
class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> buf) override;
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  // One send the socket takes at once.
  std::optional<IoResult<size_t>> write_now(std::span<const uint8_t> buf) override;
  void close() override;
  asio::ip::tcp::socket& socket() { return socket_; }

 private:

  asio::ip::tcp::socket socket_;
  // A write done here and close() exclude each other: a descriptor closed (and perhaps reused)
  // under a write is never written to.
  std::mutex close_mu_;
};

// Connects to `host` when it is an address literal; otherwise resolves it (the system resolver,
// off the calling executor's threads), tries its addresses in order and connects to the first
// that answers. No address: "could not resolve to any
// address"; every address failing: the last one's error.
asio::awaitable<IoResult<asio::ip::tcp::socket>> tcp_connect(const std::string& host,
                                                              uint16_t port);

// An in-memory duplex pipe for tests: two ends, each reading what the other writes. Each
// direction holds up to `capacity` bytes; a writer waits for room. A test can make the next read
// of an end fail once the bytes written before it were read (inject_read_error) or fail every
// write of an end (fail_writes).
class PipeEnd final : public ByteStream {
 public:
  struct Direction;
  PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override;
  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> buf) override;
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  // What fits in the direction's free room.
  std::optional<IoResult<size_t>> write_now(std::span<const uint8_t> buf) override;
  // Ends this end's writing direction (the peer reads end of stream) and its reading direction.
  void close() override;
  // The peer's next read, after the bytes written before this call, fails with `e`.
  void inject_read_error_for_peer(IoError e);
  // Every later write of this end fails with `e`.
  void fail_writes(IoError e);

 private:
  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
};

std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> duplex_pipe(size_t capacity = 1 << 20);

}  // namespace orvelant::connection
