/*
 * Moves bytes over a TCP socket or an in-memory pipe, optionally through a buffering wrapper,
 * behind one stream interface. Reads and writes may be partial, and read_exact and write_all loop
 * over them until the whole span is done. A read into a non-empty span that yields zero means end
 * of stream. Failures travel as IoError values, except that a cancelled socket read or write
 * throws. The non-waiting write_now answers nullopt when it took nothing, and the caller then
 * falls back to write_some. Bytes held by BufferedStream may stay there until flush, so a writer
 * must flush before it waits for an answer to them.
 */
#include "orvelant/connection/byte_stream.h"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/connect.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include <sys/socket.h>

#include "orvelant/util/async/notifier.h"

namespace orvelant::connection {

namespace {

// The kind decides whether the connection survives: the dispatcher turns Os into Disconnected,
// which forces a reconnect, but not the other three. EPIPE and ECONNRESET, for example, land in
// the default.
IoKind kind_of_errno(int e) {
  switch (e) {
    case EAGAIN: return IoKind::WouldBlock;
    case EINTR: return IoKind::Interrupted;
    case ETIMEDOUT: return IoKind::TimedOut;
    default: return IoKind::Os;
  }
}

std::string_view kind_name(IoKind k) {
  switch (k) {
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::Other: return "Other";
    case IoKind::Os: return "Os";
  }
  return "Os";
}

}  // namespace

IoError IoError::from_errno(int e) {
  char buf[256];
  // This is the GNU strerror_r, which may return a static string and leave buf untouched, so only
  // the returned pointer may be used.
  const char* s = strerror_r(e, buf, sizeof buf);
  return IoError(kind_of_errno(e), fmt::format("{} (os error {})", s, e), {}, e);
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // Checked first because asio's eof is not a system error: further down it would become Other and
  // lose its meaning as a closed connection.
  if (ec == asio::error::eof) return unexpected_eof();
  if (ec.category() == std::system_category() || ec.category() == asio::system_category()) {
    return from_errno(ec.value());
  }
  return IoError(IoKind::Other, ec.message());
}

IoError IoError::unexpected_eof() { return IoError(IoKind::UnexpectedEof, "failed to fill whole buffer"); }

std::string IoError::debug() const {
  if (!debug_.empty()) return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(kind_), debug_);
  if (os_error_ != 0) {
    // Cuts off the suffix that from_errno appended, since the code is printed apart: "Broken pipe
    // (os error 32)" gives the message "Broken pipe". Without the suffix rfind returns npos and
    // the whole text stays.
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", os_error_, kind_name(kind_),
                       text_.substr(0, text_.rfind(" (os error")));
  }
  return fmt::format("Kind({}: \"{}\")", kind_name(kind_), text_);
}

// An empty span succeeds without touching the stream. On failure the bytes read so far are gone
// from the stream, so the caller cannot simply retry.
asio::awaitable<IoResult<void>> read_exact(ByteStream& s, std::span<uint8_t> buf) {
  size_t have = 0;
  while (have < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(have));
    if (!n) co_return std::unexpected(std::move(n).error());
    // Going on after a zero read would loop forever, as have would no longer grow.
    if (*n == 0) co_return std::unexpected(IoError::unexpected_eof());
    have += *n;
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> write_all(ByteStream& s, std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await s.write_some(buf.subspan(done));
    if (!n) co_return std::unexpected(std::move(n).error());
    // No progress counts as a failure. Its kind is Os, so the dispatcher treats the stream as
    // lost.
    if (*n == 0) co_return std::unexpected(IoError(IoKind::Os, "failed to write whole buffer"));
    done += *n;
  }
  co_return IoResult<void>{};
}

// --- BufferedStream ------------------------------------------------------------------------------

BufferedStream::BufferedStream(std::unique_ptr<ByteStream> inner, size_t read_capacity,
                               size_t write_capacity)
    : inner_(std::move(inner)), rbuf_(read_capacity), wcap_(write_capacity) {
  // write_some never lets the buffer grow past this capacity, so appending to it does not
  // reallocate.
  wbuf_.reserve(write_capacity);
}

asio::awaitable<IoResult<size_t>> BufferedStream::read_some(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  // The unread bytes are those from rpos_ to rend_, and they are used up before the inner stream
  // is asked again. With a capacity of 16 and 12 bytes arriving, a read of 10 leaves 2, and the
  // next read returns just those 2.
  if (rpos_ == rend_) {
    // A large read skips the copy through rbuf_. This keeps the byte order only because nothing is
    // left unread here.
    if (buf.size() >= rbuf_.size()) co_return co_await inner_->read_some(buf);
    auto n = co_await inner_->read_some(rbuf_);
    if (!n) co_return n;
    rpos_ = 0;
    rend_ = *n;
    if (*n == 0) co_return size_t{0};
  }
  const size_t take = std::min(buf.size(), rend_ - rpos_);
  std::memcpy(buf.data(), rbuf_.data() + rpos_, take);
  rpos_ += take;
  co_return take;
}

asio::awaitable<IoResult<size_t>> BufferedStream::write_some(std::span<const uint8_t> buf) {
  // With a capacity of 16 and 10 bytes held, 8 more make 18, so the 10 are flushed first and the 8
  // are then buffered.
  if (wbuf_.size() + buf.size() > wcap_) {
    auto f = co_await flush();
    if (!f) co_return std::unexpected(std::move(f).error());
  }
  // wbuf_ is empty here: a span this large on top of held bytes exceeds the capacity and was
  // flushed above. The direct write therefore cannot overtake older bytes.
  if (buf.size() >= wcap_) co_return co_await inner_->write_some(buf);
  wbuf_.insert(wbuf_.end(), buf.begin(), buf.end());
  co_return buf.size();
}

asio::awaitable<IoResult<void>> BufferedStream::flush() {
  while (!wbuf_.empty()) {
    auto n = co_await inner_->write_some(wbuf_);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return std::unexpected(IoError(IoKind::Os, "failed to write the buffered data"));
    // Only accepted bytes are dropped, so after a failure wbuf_ begins with the first byte not
    // reported as written. Nothing else may change wbuf_ while the inner write is suspended,
    // because that write views it.
    wbuf_.erase(wbuf_.begin(), wbuf_.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return co_await inner_->flush();
}

std::optional<IoResult<size_t>> BufferedStream::write_now(std::span<const uint8_t> buf) {
  // Writing past held bytes would reorder the stream; nullopt sends the caller to write_some
  // instead.
  if (!wbuf_.empty()) return std::nullopt;
  return inner_->write_now(buf);
}

// --- TcpStream -----------------------------------------------------------------------------------

asio::awaitable<IoResult<size_t>> TcpStream::read_some(std::span<uint8_t> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);  // the task is cancelled
  // End of stream becomes a zero count here, which read_exact turns into UnexpectedEof when it
  // still needs bytes.
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  co_return n;
}

asio::awaitable<IoResult<size_t>> TcpStream::write_some(std::span<const uint8_t> buf) {
  // A socket takes almost every write at once. Written here, the writer goes on on this thread;
  // through asio such a write completes as posted work, which wakes another worker to resume the
  // writer. Only a full send buffer (or an empty write) waits through asio.
  if (auto now = write_now(buf)) co_return std::move(*now);
  auto [ec, n] = co_await socket_.async_write_some(asio::buffer(buf.data(), buf.size()),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  co_return n;
}

std::optional<IoResult<size_t>> TcpStream::write_now(std::span<const uint8_t> buf) {
  if (buf.empty()) return std::nullopt;
  // Keeps close() from running between the is_open check and the send, when the descriptor number
  // could already belong to another file.
  std::lock_guard lock(close_mu_);
  if (!socket_.is_open()) return std::nullopt;  // asio reports the closed socket
  ssize_t n = 0;
  do {
    // MSG_DONTWAIT avoids blocking whatever mode the socket is in, and MSG_NOSIGNAL makes a broken
    // connection return EPIPE instead of raising SIGPIPE.
    n = ::send(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return IoResult<size_t>(static_cast<size_t>(n));
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
  return IoResult<size_t>(std::unexpected(IoError::from_errno(e)));
}

// Can be called again, since errors on a socket already closed or disconnected are ignored.
// Asynchronous operations still pending end with operation_aborted, which read_some and write_some
// throw.
void TcpStream::close() {
  std::lock_guard lock(close_mu_);
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

asio::awaitable<IoResult<asio::ip::tcp::socket>> tcp_connect(const std::string& host,
                                                              uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // An address literal (every configured HSM address in practice) is connected to directly. The
  // resolver runs getaddrinfo on one private thread per runtime and ignores cancellation: a
  // lookup stuck there would keep an aborted connect attempt, and whoever waits for it (a pool
  // closing), waiting with no bound.
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::error_code literal_ec;
  const auto literal = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) {
    endpoints.emplace_back(literal, port);
  } else {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                          asio::experimental::as_tuple(asio::use_awaitable));
    // A name without addresses is let through with empty results and ends in the "could not
    // resolve" error at the bottom; other resolver failures are returned as they are.
    if (rec && rec != asio::error::host_not_found && rec != asio::error::host_not_found_try_again &&
        rec != asio::error::no_data) {
      co_return std::unexpected(IoError::from_error_code(rec));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  std::optional<IoError> last;
  for (const auto& endpoint : endpoints) {
    // Each endpoint gets a new socket, as one whose connect failed is not reusable. Endpoints are
    // tried in order and only the last error is kept.
    asio::ip::tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) {
      std::error_code ignored;
      // Turns off Nagle's algorithm so that small packets leave without delay. A failure here
      // costs only latency, so the connection is still used.
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
    last = IoError::from_error_code(ec);
  }
  if (last) co_return std::unexpected(std::move(*last));
  co_return std::unexpected(IoError(IoKind::Other, "could not resolve to any address"));
}

// --- the pipe ------------------------------------------------------------------------------------

struct PipeEnd::Direction {
  explicit Direction(size_t cap) : capacity(cap) {}
  // Guards the state of this direction. Whenever it is free, written - read equals data.size().
  std::mutex mu;
  std::deque<uint8_t> data;
  size_t capacity;
  uint64_t written = 0;  // bytes ever written
  uint64_t read = 0;     // bytes ever read
  std::deque<std::pair<uint64_t, IoError>> errors;  // a read error due once `read` reaches the mark
  // Stays set once given and fails each later write, unlike the entries of errors, which are
  // delivered once.
  std::optional<IoError> write_error;
  bool writer_done = false;
  bool reader_done = false;
  util::async::Notifier readable;
  util::async::Notifier writable;
};

PipeEnd::~PipeEnd() { close(); }

void PipeEnd::close() {
  {
    std::lock_guard lock(out_->mu);
    out_->writer_done = true;
  }
  out_->readable.notify_one();
  {
    std::lock_guard lock(in_->mu);
    in_->reader_done = true;
  }
  in_->writable.notify_one();
  // A read pending on this same end must wake too, and finds reader_done set.
  in_->readable.notify_one();
}

asio::awaitable<IoResult<size_t>> PipeEnd::read_some(std::span<uint8_t> buf) {
  // This copy keeps the direction alive across the wait, even if the PipeEnd is destroyed
  // meanwhile.
  auto in = in_;
  for (;;) {
    {
      std::lock_guard lock(in->mu);
      if (!in->errors.empty() && in->errors.front().first == in->read) {
        IoError e = std::move(in->errors.front().second);
        in->errors.pop_front();
        co_return std::unexpected(std::move(e));
      }
      if (!in->data.empty() && !buf.empty()) {
        size_t n = std::min(buf.size(), in->data.size());
        // Stops the read at the next error's mark. If 5 bytes were written before the error and 3
        // after, a large read returns 5, the next one the error, and the one after that the 3.
        if (!in->errors.empty()) n = std::min<uint64_t>(n, in->errors.front().first - in->read);
        std::copy_n(in->data.begin(), n, buf.begin());
        in->data.erase(in->data.begin(), in->data.begin() + static_cast<std::ptrdiff_t>(n));
        in->read += n;
        in->writable.notify_one();
        co_return n;
      }
      // Tested after the data, so bytes written before the close are still delivered.
      if (in->writer_done || in->reader_done || buf.empty()) co_return size_t{0};
    }
    co_await in->readable.async_wait(asio::use_awaitable);
  }
}

std::optional<IoResult<size_t>> PipeEnd::write_now(std::span<const uint8_t> buf) {
  std::lock_guard lock(out_->mu);
  if (out_->write_error) return IoResult<size_t>(std::unexpected(*out_->write_error));
  if (out_->reader_done || out_->writer_done) return IoResult<size_t>(std::unexpected(IoError::from_errno(EPIPE)));
  if (buf.empty() || out_->data.size() >= out_->capacity) return std::nullopt;
  // Takes what fits: with a capacity of 8 and 6 bytes held, a write of 5 accepts 2.
  const size_t n = std::min(buf.size(), out_->capacity - out_->data.size());
  out_->data.insert(out_->data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  out_->written += n;
  out_->readable.notify_one();
  return IoResult<size_t>(n);
}

asio::awaitable<IoResult<size_t>> PipeEnd::write_some(std::span<const uint8_t> buf) {
  auto out = out_;
  for (;;) {
    // Handled apart because write_now answers nullopt for an empty span, which the loop would take
    // for a full pipe and wait on.
    if (buf.empty()) {
      std::lock_guard lock(out->mu);
      if (out->write_error) co_return std::unexpected(*out->write_error);
      if (out->reader_done || out->writer_done) co_return std::unexpected(IoError::from_errno(EPIPE));
      co_return size_t{0};
    }
    if (auto n = write_now(buf)) co_return std::move(*n);
    co_await out->writable.async_wait(asio::use_awaitable);
  }
}

void PipeEnd::inject_read_error_for_peer(IoError e) {
  {
    std::lock_guard lock(out_->mu);
    // The mark is the count written so far, so marks never decrease and the front entry is always
    // the next one due.
    out_->errors.emplace_back(out_->written, std::move(e));
  }
  out_->readable.notify_one();
}

void PipeEnd::fail_writes(IoError e) {
  std::lock_guard lock(out_->mu);
  out_->write_error = std::move(e);
}

std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> duplex_pipe(size_t capacity) {
  auto a_to_b = std::make_shared<PipeEnd::Direction>(capacity);
  auto b_to_a = std::make_shared<PipeEnd::Direction>(capacity);
  // The constructor takes the incoming direction first, so the two are passed crossed. Both ends
  // share ownership of each direction and can be destroyed in either order.
  return {std::make_unique<PipeEnd>(b_to_a, a_to_b), std::make_unique<PipeEnd>(a_to_b, b_to_a)};
}

}  // namespace orvelant::connection
