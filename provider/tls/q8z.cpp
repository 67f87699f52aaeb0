#include "orvelant/tls/q8z.h"

// g++ 12 reports asio's coroutine frames that await `a || b` or a nested awaitable as freed by a
// mismatched operator delete (a false positive: asio allocates and frees them itself).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "orvelant/core/error.h"
#include "orvelant/util/slice.h"
#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/error.h"
#include "q8z/init.h"

namespace orvelant::tls {

using connection::IoError;
using connection::IoKind;
using connection::IoResult;

// --- errors --------------------------------------------------------------------------------------

std::optional<Error> Error::from_code(int code, int os_errno) {
  const int type = q8z_error_get_type(code);
  // The library's text, only for the kinds that carry it: a read that drains the socket ends in
  // Blocked, and that must not cost a string.
  auto desc = [code] {
    const char* text = q8z_strerror(code, "EN");
    return std::string(text ? text : "");
  };
  switch (type) {
    case Q8Z_ERR_T_OK: return std::nullopt;
    case Q8Z_ERR_T_IO: return os_errno == EAGAIN ? blocked() : io(IoError::from_errno(os_errno));
    case Q8Z_ERR_T_CLOSED: return closed();
    case Q8Z_ERR_T_BLOCKED: return blocked();
    case Q8Z_ERR_T_ALERT: return alert(0);  // the alert's own code is not asked for
    case Q8Z_ERR_T_PROTO: return protocol(desc());
    case Q8Z_ERR_T_INTERNAL: return internal(desc());
    case Q8Z_ERR_T_USAGE: return usage(desc());
    default: return internal(fmt::format("unknown q8z error: {}", type));
  }
}

std::optional<Error> Error::last_error() {
  const int os = errno;
  const int code = q8z_errno;
  q8z_errno = 0;
  return from_code(code, os);
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::IoError: return "i/o error: " + io_->display();
    case Kind::Closed: return "file closed";
    case Kind::Blocked: return "i/o would block";
    case Kind::Alert: return fmt::format("incoming alert: {}", code_);
    case Kind::Protocol: return "protocol error: " + desc_;
    case Kind::Internal: return "internal error: " + desc_;
    case Kind::Usage: return "usage error: " + desc_;
    case Kind::MissingNo: return "error without errno: " + desc_;
  }
  return desc_;
}

std::string Error::debug() const {
  auto q = [](const std::string& s) { return core::Arg(s).debug(); };
  switch (kind_) {
    case Kind::IoError: return "IoError(" + io_->debug() + ")";
    case Kind::Closed: return "Closed";
    case Kind::Blocked: return "Blocked";
    case Kind::Alert: return fmt::format("Alert {{ code: {} }}", code_);
    case Kind::Protocol: return "Protocol { desc: " + q(desc_) + " }";
    case Kind::Internal: return "Internal { desc: " + q(desc_) + " }";
    case Kind::Usage: return "Usage { desc: " + q(desc_) + " }";
    case Kind::MissingNo: return "MissingNo { desc: " + q(desc_) + " }";
  }
  return desc_;
}

IoError Error::into_io_error() const {
  if (kind_ == Kind::IoError) return *io_;
  const IoKind k = kind_ == Kind::Blocked ? IoKind::WouldBlock : IoKind::Other;
  return IoError(k, display(), "ErrorWrapper(" + debug() + ")");
}

// --- library set-up ------------------------------------------------------------------------------

namespace {
std::once_flag g_init_once;
std::optional<Error> g_init_error;
std::atomic<int> g_init_calls{0};
std::atomic<bool> g_keep_state_at_exit{false};
}  // namespace

void keep_state_at_exit() { g_keep_state_at_exit.store(true); }

std::expected<void, Error> initialize() {
  std::call_once(g_init_once, [] {
    // Once, before the library reads it, and never again: setting it on every call from any
    // thread would race getenv in other threads of the process.
    if (std::getenv("Q8Z_DONT_MLOCK") == nullptr) setenv("Q8Z_DONT_MLOCK", "1", 0);
    ++g_init_calls;
    const int rc = g_keep_state_at_exit.load() ? q8z_init_without_exit_cleanup() : q8z_init();
    if (rc != 0) g_init_error = Error::internal("could not initialize q8z library");
  });
  if (g_init_error) return std::unexpected(*g_init_error);
  return {};
}

int q8z_init_calls() { return g_init_calls.load(); }

std::expected<void, Error> cleanup() {
  if (q8z_cleanup() != 0) return std::unexpected(Error::internal("could not cleanup q8z resources"));
  return {};
}

// --- configuration -------------------------------------------------------------------------------

class RawConfig {
 public:
  explicit RawConfig(q8z_config* c) : c_(c) {}
  ~RawConfig() { q8z_config_free(c_); }
  RawConfig(const RawConfig&) = delete;
  RawConfig& operator=(const RawConfig&) = delete;
  q8z_config* get() const { return c_; }

 private:
  q8z_config* c_;
};

namespace {
std::expected<void, Error> check(int rc) {
  if (rc == 0) return {};
  auto e = Error::last_error();
  return std::unexpected(e ? *e : Error::internal("the library failed without an error number"));
}
bool has_zero(std::string_view s) { return s.find('\0') != std::string_view::npos; }
}  // namespace

std::expected<ConfigBuilder, Error> ConfigBuilder::create() {
  if (auto i = initialize(); !i) return std::unexpected(i.error());
  q8z_config* c = q8z_config_new();
  if (!c) {
    auto e = Error::last_error();
    return std::unexpected(
        Error::internal(fmt::format("could not allocate new q8z config: {}", e ? "Some(" + e->debug() + ")" : "None")));
  }
  return ConfigBuilder(std::make_shared<RawConfig>(c));
}

ConfigBuilder::ConfigBuilder(ConfigBuilder&&) noexcept = default;
ConfigBuilder& ConfigBuilder::operator=(ConfigBuilder&&) noexcept = default;
ConfigBuilder::~ConfigBuilder() = default;

std::expected<void, Error> ConfigBuilder::add_cert_chain_and_key(std::string_view cert_chain_pem,
                                                                 const util::SecretString& private_key_pem) {
  if (has_zero(cert_chain_pem) || has_zero(private_key_pem.inner_secret())) {
    return std::unexpected(Error::usage("texts given must not contain zero bytes"));
  }
  const std::string chain(cert_chain_pem);
  util::SecretString key(private_key_pem.inner_secret());
  key.push_str(std::string_view("\0", 1));  // zero-terminated, in wiped memory
  return check(q8z_config_add_cert_chain_and_key(raw_->get(), chain.c_str(), key.inner_secret().data()));
}

std::expected<void, Error> ConfigBuilder::set_verification_ca_location(
    const std::optional<std::filesystem::path>& pem_file, const std::optional<std::filesystem::path>& ca_dir) {
  for (const auto* p : {&pem_file, &ca_dir}) {
    if (!*p) continue;
    const std::string& s = (*p)->native();
    if (has_zero(s) || !util::is_valid_utf8(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()))) {
      return std::unexpected(Error::usage("paths given must be valid unicode strings"));
    }
  }
  if (auto w = check(q8z_config_wipe_trust_store(raw_->get())); !w) return w;
  const int rc = q8z_config_set_verification_ca_location(raw_->get(), pem_file ? pem_file->c_str() : nullptr,
                                                         ca_dir ? ca_dir->c_str() : nullptr);
  if (rc == 0) return {};
  if (auto e = Error::last_error()) return std::unexpected(*e);
  return std::unexpected(Error::missing_no(fmt::format("Return {} from q8z_config_set_verification_ca_location", rc)));
}

std::expected<void, Error> ConfigBuilder::set_client_auth_type(ClientAuthType type) {
  q8z_cert_auth_type t = Q8Z_CERT_AUTH_NONE;
  switch (type) {
    case ClientAuthType::None: t = Q8Z_CERT_AUTH_NONE; break;
    case ClientAuthType::Optional: t = Q8Z_CERT_AUTH_OPTIONAL; break;
    case ClientAuthType::Required: t = Q8Z_CERT_AUTH_REQUIRED; break;
  }
  return check(q8z_config_set_client_auth_type(raw_->get(), t));
}

std::expected<void, Error> ConfigBuilder::set_cipher_preferences(std::string_view version) {
  if (has_zero(version)) return std::unexpected(Error::usage("texts given must not contain zero bytes"));
  return check(q8z_config_set_cipher_preferences(raw_->get(), std::string(version).c_str()));
}

std::expected<void, Error> ConfigBuilder::set_status_request_type(int type) {
  return check(q8z_config_set_status_request_type(raw_->get(), static_cast<q8z_status_request_type>(type)));
}

Config ConfigBuilder::build() && { return std::move(raw_); }

// --- blinding and the reaper ---------------------------------------------------------------------

namespace {
std::atomic<int64_t> g_wait_cap_ns{-1};
std::atomic<size_t> g_reaper_pending{0};

std::chrono::nanoseconds capped(std::chrono::nanoseconds d) {
  const int64_t cap = g_wait_cap_ns.load();
  return cap >= 0 ? std::min(d, std::chrono::nanoseconds(cap)) : d;
}
}  // namespace

void set_blinding_wait_cap(std::optional<std::chrono::nanoseconds> cap) { g_wait_cap_ns = cap ? cap->count() : -1; }
size_t reaper_pending() { return g_reaper_pending.load(); }

namespace {
// A killed connection and its transport, freed and closed once the blinding delay has passed.
struct Reaped {
  q8z_connection* raw;
  Config config;
  std::unique_ptr<connection::ByteStream> io;
  Reaped(q8z_connection* r, Config c, std::unique_ptr<connection::ByteStream> t)
      : raw(r), config(std::move(c)), io(std::move(t)) {
    ++g_reaper_pending;
  }
  Reaped(const Reaped&) = delete;
  Reaped& operator=(const Reaped&) = delete;
  ~Reaped() {
    q8z_connection_free(raw);
    if (io) io->close();
    --g_reaper_pending;
  }
};

asio::awaitable<void> reap(std::unique_ptr<Reaped> r, std::chrono::nanoseconds delay) {
  (void)r;  // held until the delay has passed
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  co_await t.async_wait(asio::use_awaitable);
}

uint8_t reject_every_host(const char*, size_t, void*) { return 0; }
}  // namespace

// --- the connection ------------------------------------------------------------------------------

struct TlsStream::State {
  // Counts the stream with its connector's tracker until this state (and so any close_notify
  // task, which holds it) is gone. First member, last released: the library objects and the
  // transport below are freed while it still counts.
  util::async::TaskTracker::Token counted;
  std::mutex mu;  // held only around a library call or a buffer change, never across a co_await
  q8z_connection* raw = nullptr;
  Config config;
  std::unique_ptr<connection::ByteStream> io;
  asio::any_io_executor ex;
  std::vector<uint8_t> rx;  // transport bytes the library has not taken yet
  size_t rx_pos = 0;
  bool rx_eof = false;
  std::optional<IoError> rx_error;
  std::vector<uint8_t> tx;  // records the library wrote, not yet on the transport
  // The flusher's records on their way to the transport: swapped with `tx`, so that both keep
  // their capacity and a record costs no allocation. Only the flusher touches it.
  std::vector<uint8_t> tx_out;
  std::optional<IoError> tx_error;
  std::optional<IoError> pending;  // the transport error behind the marker errno
  bool flushing = false;
  std::vector<uint8_t> scratch = std::vector<uint8_t>(18432);
  std::string host;
  bool checking_host = false;
  bool closing = false;  // this side's close_notify was queued

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!raw) return;
    const uint64_t delay = q8z_connection_get_delay(raw);
    if (delay > 0 && ex) {
      asio::co_spawn(ex, reap(std::make_unique<Reaped>(raw, std::move(config), std::move(io)),
                              capped(std::chrono::nanoseconds(delay))),
                     asio::detached);
    } else {
      q8z_connection_free(raw);
    }
  }

  // The calling thread's error, with the transport error behind the marker put back.
  std::optional<Error> last_error() {
    auto e = Error::last_error();
    if (e && e->kind() == Error::Kind::IoError && e->io_error()->raw_os_error() == kPendingIoErrorMarker) {
      if (pending) {
        e = Error::io(std::move(*pending));
        pending.reset();
      } else {
        e = Error::internal("the transport error of a callback was not kept");
      }
    }
    return e;
  }

  // Queues this side's close_notify (once) behind what the library still holds; true when there
  // are bytes for the transport. Nothing is sent on a connection the library ended (an error, a
  // fatal alert).
  bool queue_close_notify() {
    std::lock_guard lock(mu);
    if (!raw || closing) return false;
    closing = true;
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    if (q8z_shutdown(raw, &blocked) != 0) {
      q8z_errno = 0;
      return false;
    }
    return !tx.empty();
  }

  static int recv_cb(void* ctx, uint8_t* buf, uint32_t len) {
    auto* s = static_cast<State*>(ctx);
    if (s->rx_pos < s->rx.size()) {
      const size_t n = std::min<size_t>(len, s->rx.size() - s->rx_pos);
      std::memcpy(buf, s->rx.data() + s->rx_pos, n);
      s->rx_pos += n;
      if (s->rx_pos == s->rx.size()) {
        s->rx.clear();
        s->rx_pos = 0;
      }
      return static_cast<int>(n);
    }
    if (s->rx_error) {
      s->pending = std::move(*s->rx_error);
      s->rx_error.reset();
      errno = kPendingIoErrorMarker;
      return -1;
    }
    if (s->rx_eof) return 0;
    errno = EAGAIN;
    return -1;
  }

  static int send_cb(void* ctx, const uint8_t* buf, uint32_t len) {
    auto* s = static_cast<State*>(ctx);
    if (s->tx_error) {
      s->pending = *s->tx_error;
      errno = kPendingIoErrorMarker;
      return -1;
    }
    s->tx.insert(s->tx.end(), buf, buf + len);
    return static_cast<int>(len);
  }

  static uint8_t verify_host(const char* name, size_t len, void* ctx) {
    auto* s = static_cast<State*>(ctx);
    if (!s || !s->checking_host) return 0;
    if (!util::is_valid_utf8(std::span(reinterpret_cast<const uint8_t*>(name), len))) return 0;
    return len == s->host.size() && std::memcmp(name, s->host.data(), len) == 0 ? 1 : 0;
  }
};

namespace {

using State = TlsStream::State;

// Moves what the library wrote to the transport. One flusher at a time: a second caller returns
// at once, its bytes go out with the first one's loop.
asio::awaitable<IoResult<void>> flush_tx(std::shared_ptr<State> s) {
  {
    std::lock_guard lock(s->mu);
    if (s->flushing || s->tx.empty()) co_return IoResult<void>{};
    s->flushing = true;
  }
  struct Reset {
    State& s;
    explicit Reset(State& st) : s(st) {}
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;
    ~Reset() {
      std::lock_guard lock(s.mu);
      s.flushing = false;
    }
  } reset(*s);
  std::vector<uint8_t>& out = s->tx_out;
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (s->tx.empty()) break;
      out.clear();
      out.swap(s->tx);
    }
    auto w = co_await connection::write_all(*s->io, out);
    if (w) w = co_await s->io->flush();
    if (!w) {
      std::lock_guard lock(s->mu);
      s->tx_error = w.error();
      co_return std::unexpected(w.error());
    }
  }
  co_return IoResult<void>{};
}

// Sends, in a task of the stream's executor, what a write on the calling thread left for the
// transport.
void flush_later(const std::shared_ptr<State>& s) {
  asio::co_spawn(
      s->ex, [](std::shared_ptr<State> st) -> asio::awaitable<void> { (void)co_await flush_tx(std::move(st)); }(s),
      asio::detached);
}

// Writes the queued close_notify to the transport (for at most kCloseNotifyWait: a peer that
// takes nothing does not hold the transport open), then closes the transport. The task keeps the
// state alive until then.
asio::awaitable<void> send_close_notify_and_close(std::shared_ptr<State> s) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(s->ex, kCloseNotifyWait);
  (void)co_await (flush_tx(s) || t.async_wait(asio::use_awaitable));
  s->io->close();
}

// One read of the transport into the library's receive buffer.
asio::awaitable<void> fill_rx(std::shared_ptr<State> s) {
  auto n = co_await s->io->read_some(s->scratch);
  std::lock_guard lock(s->mu);
  if (!n) {
    s->rx_error = n.error();
  } else if (*n == 0) {
    s->rx_eof = true;
  } else {
    s->rx.insert(s->rx.end(), s->scratch.begin(), s->scratch.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

bool not_ready(const Error& e) {
  return e.kind() == Error::Kind::Blocked ||
         (e.kind() == Error::Kind::IoError && e.io_error()->kind() == IoKind::WouldBlock);
}

}  // namespace

IoStep translate_io_result(long result, int blocked, const std::optional<Error>& error) {
  if (result < 0) {
    if (!error) return {IoStep::Kind::Failed, 0, Error::internal("the library failed without an error number").into_io_error()};
    if (not_ready(*error)) return {IoStep::Kind::NotReady, 0, std::nullopt};
    return {IoStep::Kind::Failed, 0, error->into_io_error()};
  }
  if (blocked == 0 || result != 0) return {IoStep::Kind::Done, static_cast<size_t>(result), std::nullopt};
  return {IoStep::Kind::NotReady, 0, std::nullopt};
}

TlsStream::TlsStream(std::shared_ptr<State> s) : s_(std::move(s)) {}

// A stream that ends sends its close_notify first (unless close() did): the peer sees a clean end,
// and a server keeps the session for resumption.
TlsStream::~TlsStream() {
  if (s_ && s_->ex && s_->queue_close_notify()) {
    asio::co_spawn(s_->ex, send_close_notify_and_close(s_), asio::detached);
  }
}

std::chrono::nanoseconds TlsStream::blinding_delay() const {
  std::lock_guard lock(s_->mu);
  return std::chrono::nanoseconds(s_->raw ? q8z_connection_get_delay(s_->raw) : 0);
}

void TlsStream::close() {
  if (s_->ex && s_->queue_close_notify()) {
    asio::co_spawn(s_->ex, send_close_notify_and_close(s_), asio::detached);
  } else {
    s_->io->close();
  }
}

asio::awaitable<IoResult<void>> TlsStream::flush() { co_return co_await flush_tx(s_); }

asio::awaitable<IoResult<size_t>> TlsStream::read_some(std::span<uint8_t> buf) {
  if (buf.size() > static_cast<size_t>(SSIZE_MAX)) {
    co_return std::unexpected(IoError(IoKind::Other, "buffer length does not fit the library's signed size type"));
  }
  auto s = s_;
  for (;;) {
    ssize_t n;
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    std::optional<Error> err;
    {
      std::lock_guard lock(s->mu);
      n = q8z_recv(s->raw, buf.data(), static_cast<ssize_t>(buf.size()), &blocked);
      if (n < 0 && q8z_errno == Q8Z_ERR_SHUTDOWN_CLOSED) {
        // The server's transport ended without its close_notify. The HSM protocol frames its own
        // messages (a cut inside one is found there), so this is the end of the stream.
        q8z_errno = 0;
        n = 0;
        blocked = Q8Z_NOT_BLOCKED;
      } else if (n < 0) {
        err = s->last_error();
      }
    }
    (void)co_await flush_tx(s);  // an alert the library queued while reading
    auto step = translate_io_result(n, blocked, err);
    if (step.kind == IoStep::Kind::Done) co_return step.n;
    if (step.kind == IoStep::Kind::Failed) co_return std::unexpected(std::move(*step.error));
    co_await fill_rx(s);
  }
}

asio::awaitable<IoResult<size_t>> TlsStream::write_some(std::span<const uint8_t> buf) {
  if (buf.size() > static_cast<size_t>(SSIZE_MAX)) {
    co_return std::unexpected(IoError(IoKind::Other, "buffer length does not fit the library's signed size type"));
  }
  auto s = s_;
  for (int round = 0;; ++round) {
    ssize_t n;
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    std::optional<Error> err;
    {
      std::lock_guard lock(s->mu);
      n = q8z_send(s->raw, buf.data(), static_cast<ssize_t>(buf.size()), &blocked);
      if (n < 0) err = s->last_error();
    }
    auto f = co_await flush_tx(s);
    if (n >= 0) {
      if (!f) co_return std::unexpected(f.error());
      co_return static_cast<size_t>(n);
    }
    if (!err) co_return std::unexpected(Error::internal("q8z_send failed without an error number").into_io_error());
    if (!not_ready(*err) || round > 64) co_return std::unexpected(err->into_io_error());
    if (!f) co_return std::unexpected(f.error());
  }
}

std::optional<connection::IoResult<size_t>> TlsStream::write_now(std::span<const uint8_t> buf) {
  if (buf.empty() || buf.size() > static_cast<size_t>(SSIZE_MAX)) return std::nullopt;
  State& s = *s_;
  std::unique_lock lock(s.mu);
  // Records still waiting for the transport go first; a flusher at work sends them.
  if (!s.raw || s.flushing || !s.tx.empty() || s.tx_error) return std::nullopt;
  q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
  const ssize_t n = q8z_send(s.raw, buf.data(), static_cast<ssize_t>(buf.size()), &blocked);
  if (n < 0) {
    auto err = s.last_error();
    // Blocked part way: the library keeps its place and write_some offers it the same bytes.
    if (!err) {
      return connection::IoResult<size_t>(
          std::unexpected(Error::internal("q8z_send failed without an error number").into_io_error()));
    }
    if (!not_ready(*err)) return connection::IoResult<size_t>(std::unexpected(err->into_io_error()));
    if (s.tx.empty()) return std::nullopt;
    lock.unlock();
    flush_later(s_);
    return std::nullopt;
  }
  // This thread is the flusher until the records are on the transport or it would wait; bytes
  // the reader queues meanwhile (an alert) go out in the same loop.
  s.flushing = true;
  std::optional<IoError> failed;
  std::vector<uint8_t>& out = s.tx_out;
  while (!s.tx.empty()) {
    out.clear();
    out.swap(s.tx);
    lock.unlock();
    size_t off = 0;
    while (off < out.size()) {
      auto w = s.io->write_now(std::span<const uint8_t>(out).subspan(off));
      if (!w) break;
      if (!*w) {
        failed = w->error();
        break;
      }
      off += **w;
    }
    lock.lock();
    if (failed) {
      s.tx_error = *failed;
      break;
    }
    if (off < out.size()) {
      s.tx.insert(s.tx.begin(), out.begin() + static_cast<std::ptrdiff_t>(off), out.end());
      break;
    }
  }
  s.flushing = false;
  const bool rest = !failed && !s.tx.empty();
  lock.unlock();
  if (failed) return connection::IoResult<size_t>(std::unexpected(std::move(*failed)));
  if (rest) {
    flush_later(s_);
  }
  return connection::IoResult<size_t>(static_cast<size_t>(n));
}

asio::awaitable<void> FailedHandshake::wait_out_delay() {
  const uint64_t delay = s_->raw ? q8z_connection_get_delay(s_->raw) : 0;
  if (delay == 0) co_return;
  asio::steady_timer t(s_->ex, capped(std::chrono::nanoseconds(delay)));
  co_await t.async_wait(asio::use_awaitable);
  q8z_connection_free(std::exchange(s_->raw, nullptr));
  if (s_->io) s_->io->close();
}

asio::awaitable<std::expected<std::unique_ptr<TlsStream>, Error>> TlsConnector::connect(
    std::string domain, std::unique_ptr<connection::ByteStream> io) const {
  auto r = co_await negotiate(std::move(domain), std::move(io));
  if (r) co_return std::move(*r);
  // The failed connection is answered only after the library's blinding delay: waited here on a
  // timer, with the transport still open, then both are released.
  co_await r.error().wait_out_delay();
  co_return std::unexpected(r.error().error());
}

asio::awaitable<std::expected<std::unique_ptr<TlsStream>, FailedHandshake>> TlsConnector::negotiate(
    std::string domain, std::unique_ptr<connection::ByteStream> io) const {
  auto s = std::make_shared<State>();
  auto failed = [&s](Error e) { return std::unexpected(FailedHandshake(std::move(e), s)); };
  if (tasks_) s->counted = util::async::TaskTracker(*tasks_).track();  // a handle: copies share the count
  s->ex = co_await asio::this_coro::executor;
  s->config = config_;
  s->io = std::move(io);
  s->raw = q8z_connection_new(Q8Z_CLIENT);
  if (!s->raw) {
    auto e = Error::last_error();
    co_return failed(Error::internal(
        fmt::format("could not allocate a new q8z connection: {}", e ? "Some(" + e->debug() + ")" : "None")));
  }
  {
    std::lock_guard lock(s->mu);
    for (int rc : {q8z_connection_set_config(s->raw, config_->get()), q8z_connection_set_recv_cb(s->raw, State::recv_cb),
                   q8z_connection_set_send_cb(s->raw, State::send_cb),
                   q8z_connection_set_blinding(s->raw, Q8Z_SELF_SERVICE_BLINDING),
                   q8z_connection_set_recv_ctx(s->raw, s.get()), q8z_connection_set_send_ctx(s->raw, s.get())}) {
      if (auto c = check(rc); !c) co_return failed(c.error());
    }
    s->host = std::move(domain);
    s->checking_host = true;
    if (auto c = check(q8z_connection_set_verify_host_callback(s->raw, State::verify_host, s.get())); !c) {
      co_return failed(c.error());
    }
  }
  std::optional<Error> failure;
  for (;;) {
    int rc;
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    std::optional<Error> err;
    {
      std::lock_guard lock(s->mu);
      rc = q8z_negotiate(s->raw, &blocked);
      if (rc != 0) err = s->last_error();
    }
    // Handshake records must reach the peer before it can answer them.
    auto f = co_await flush_tx(s);
    if (rc == 0) {
      if (!f) failure = Error::io(f.error());
      break;
    }
    if (!err) err = Error::internal("q8z_negotiate failed without an error number");
    if (!not_ready(*err)) {
      failure = std::move(err);
      break;
    }
    if (!f) {
      failure = Error::io(f.error());
      break;
    }
    co_await fill_rx(s);
  }
  {
    std::lock_guard lock(s->mu);
    s->checking_host = false;
    auto c = check(q8z_connection_set_verify_host_callback(s->raw, reject_every_host, nullptr));
    if (!c && !failure) failure = c.error();
  }
  if (failure) co_return failed(std::move(*failure));
  co_return std::make_unique<TlsStream>(std::move(s));
}

}  // namespace orvelant::tls
