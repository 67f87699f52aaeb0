#include "hsm_sim/sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "hsm_sim/codes.h"
#include "hsm_sim/frame.h"
#include "hsm_sim/node.h"
#include "orv/wire.h"

namespace hsm_sim {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr size_t kTraceLimit = 10000;
constexpr size_t kTraceDataLimit = 1024;
constexpr size_t kMaxQueuedBytes = 64u << 20;
constexpr int kTlsHandshakeMs = 10000;

enum class Level { kQuiet, kError, kInfo, kDebug };
std::atomic<Level> g_level{Level::kInfo};

template <typename... A>
void log(Level lvl, fmt::format_string<A...> f, A&&... a) {
  if (lvl > g_level.load()) return;
  std::string line = fmt::format(f, std::forward<A>(a)...);
  std::fprintf(stderr, "hsm_sim: %s\n", line.c_str());
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

std::string ssl_errors() {
  std::string out;
  unsigned long e = 0;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

bool set_nonblocking(int fd) {
  const int fl = fcntl(fd, F_GETFL, 0);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

bool is_command_type(uint8_t t) {
  switch (t) {
    case 0x56: case 0x57: case 0x58: case 0x59: case 0x71: case 0x72: case 0x73:
      return true;
    default:
      return false;
  }
}

const char* kind_name(Fault::Kind k) {
  switch (k) {
    case Fault::Kind::kStatus: return "status";
    case Fault::Kind::kDelay: return "delay";
    case Fault::Kind::kDrop: return "drop";
    case Fault::Kind::kSilence: return "silence";
    case Fault::Kind::kVersion: return "version";
    case Fault::Kind::kShort: return "short";
    case Fault::Kind::kMalformed: return "malformed";
  }
  return "?";
}

// Keeps count of running threads so that shutdown can wait for them.
class ThreadCounter {
 public:
  void add() {
    std::lock_guard l(m_);
    ++n_;
  }
  void done() {
    std::lock_guard l(m_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait_zero() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  size_t n_ = 0;
};

class Connection;

// Sends replies whose delivery a fault has delayed.
class Scheduler {
 public:
  Scheduler() : t_([this] { loop(); }) {}
  ~Scheduler() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  void at(Clock::time_point when, std::weak_ptr<Connection> c, std::vector<uint8_t> bytes);

 private:
  void loop();
  std::mutex m_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::pair<std::weak_ptr<Connection>, std::vector<uint8_t>>> q_;
  bool stop_ = false;
  std::thread t_;
};

// What every node shares: the cluster's membership as the nodes announce it.
struct ClusterView {
  mutable std::mutex m;
  int32_t version = 1;
  std::vector<NodeConfig> nodes;  // enabled flag may change at run time
  std::vector<uint16_t> ports;
};

}  // namespace

class Simulator::NodeServer {
 public:
  NodeServer(size_t index, NodeConfig cfg, const Settings& s, ClusterView& cluster,
             Scheduler& sched, std::shared_ptr<E2eServerFactory> e2e)
      : index_(index), core_(cfg, s), settings_(s), cluster_(cluster), sched_(sched),
        e2e_(std::move(e2e)) {
    // The node's users hold the administrator's password only as a salted hash.
    OPENSSL_cleanse(settings_.admin_password.data(), settings_.admin_password.size());
    settings_.admin_password.clear();
  }
  ~NodeServer() { stop(); }

  std::optional<std::string> start(uint16_t preferred_port);
  void stop();
  uint16_t port() const { return port_; }
  NodeCore& core() { return core_; }
  const Settings& settings() const { return settings_; }
  Scheduler& scheduler() { return sched_; }
  E2eServerFactory* e2e() { return e2e_.get(); }
  size_t index() const { return index_; }

  void record(TraceEntry e) {
    std::lock_guard l(trace_m_);
    e.seq = next_seq_++;
    if (e.data.size() > kTraceDataLimit) e.data.resize(kTraceDataLimit);
    if (trace_.size() >= kTraceLimit) trace_.pop_front();
    trace_.push_back(std::move(e));
  }
  std::vector<TraceEntry> trace() const {
    std::lock_guard l(trace_m_);
    return {trace_.begin(), trace_.end()};
  }
  void clear_trace() {
    std::lock_guard l(trace_m_);
    trace_.clear();
  }
  void arm(Fault f) {
    std::lock_guard l(fault_m_);
    faults_.push_back(f);
  }
  void clear_faults() {
    std::lock_guard l(fault_m_);
    faults_.clear();
  }
  std::optional<Fault> take_fault(uint8_t msg_type, uint16_t opcode) {
    std::lock_guard l(fault_m_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->msg_type && *it->msg_type != msg_type) continue;
      if (it->opcode && *it->opcode != opcode) continue;
      Fault f = *it;
      if (it->count > 0 && --it->count == 0) faults_.erase(it);
      return f;
    }
    return std::nullopt;
  }

  std::vector<uint8_t> cluster_info_reply() const;
  std::vector<uint8_t> cluster_push_message() const;
  // Sends the cluster information to every connection that ran the management handshake.
  size_t push_cluster_info();
  void register_management(const std::shared_ptr<Connection>& c);

 private:
  void accept_loop();

  size_t index_;
  NodeCore core_;
  Settings settings_;
  ClusterView& cluster_;
  Scheduler& sched_;
  std::shared_ptr<E2eServerFactory> e2e_;
  SslCtxPtr ctx_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptor_;
  ThreadCounter threads_;
  std::atomic<bool> stopping_{false};

 public:
  // Connection bookkeeping, used by the connections themselves.
  mutable std::mutex conns_m_;
  std::map<uint64_t, std::weak_ptr<Connection>> conns_;
  std::map<uint64_t, std::weak_ptr<Connection>> mgmt_conns_;


 private:
  mutable std::mutex trace_m_;
  std::deque<TraceEntry> trace_;
  uint64_t next_seq_ = 1;

  std::mutex fault_m_;
  std::vector<Fault> faults_;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Simulator::NodeServer& node, int fd, SSL_CTX* ctx, uint64_t id)
      : node_(node), fd_(fd), ssl_(SSL_new(ctx)), id_(id) {
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
    for (int p : wake_) {
      if (p >= 0) close(p);
    }
  }
  uint64_t id() const { return id_; }

  void send(std::vector<uint8_t> bytes) {
    {
      std::lock_guard l(out_m_);
      if (queued_ + bytes.size() > kMaxQueuedBytes) {
        close_requested_ = true;
      } else {
        queued_ += bytes.size();
        out_q_.push_back(std::move(bytes));
      }
    }
    wake();
  }
  void request_close() {
    close_requested_ = true;
    wake();
  }
  void run();

 private:
  void wake() {
    if (wake_[1] >= 0) {
      const char c = 1;
      [[maybe_unused]] ssize_t n = write(wake_[1], &c, 1);
    }
  }
  bool tls_accept();
  bool process_input();
  // Handles one complete message; false closes the connection.
  bool handle(const Header& h, std::span<const uint8_t> payload);
  std::optional<std::vector<uint8_t>> answer(const Header& h, std::span<const uint8_t> payload,
                                             TraceEntry& t, const std::optional<Fault>& f);
  std::vector<uint8_t> encrypted(const Header& h, std::span<const uint8_t> payload,
                                 TraceEntry& t, std::optional<uint32_t> forced = std::nullopt);
  std::vector<uint8_t> error_reply(const Header& h, uint32_t status, TraceEntry& t) {
    t.status = status;
    return build_message(reply_header(h, status, 0), {});
  }

  Simulator::NodeServer& node_;
  int fd_;
  SslPtr ssl_;
  uint64_t id_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> close_requested_{false};

  std::mutex out_m_;
  std::deque<std::vector<uint8_t>> out_q_;
  size_t queued_ = 0;
  std::vector<uint8_t> out_;  // being written, owned by the connection thread
  size_t out_pos_ = 0;
  std::vector<uint8_t> in_;
  std::optional<Clock::time_point> payload_deadline_;

  std::unique_ptr<E2eServerChannel> channel_;
  uint64_t linked_conn_ = 0;  // management connection named by message 245
  uint32_t e2e_session_ = 0;
  int hs_step_ = 0;  // 0 none, 1 initialised, 2 hello answered, 3 established
};

void Scheduler::at(Clock::time_point when, std::weak_ptr<Connection> c,
                   std::vector<uint8_t> bytes) {
  {
    std::lock_guard l(m_);
    q_.emplace(when, std::make_pair(std::move(c), std::move(bytes)));
  }
  cv_.notify_all();
}

void Scheduler::loop() {
  std::unique_lock l(m_);
  while (!stop_) {
    if (q_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto when = q_.begin()->first;
    if (Clock::now() < when) {
      cv_.wait_until(l, when);
      continue;
    }
    auto item = std::move(q_.begin()->second);
    q_.erase(q_.begin());
    l.unlock();
    if (auto c = item.first.lock()) c->send(std::move(item.second));
    l.lock();
  }
}

bool Connection::tls_accept() {
  if (!ssl_ || !set_nonblocking(fd_) || SSL_set_fd(ssl_.get(), fd_) != 1) return false;
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kTlsHandshakeMs);
  for (;;) {
    const int r = SSL_accept(ssl_.get());
    if (r == 1) return true;
    const int err = SSL_get_error(ssl_.get(), r);
    short ev = 0;
    if (err == SSL_ERROR_WANT_READ) {
      ev = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      ev = POLLOUT;
    } else {
      log(Level::kInfo, "node {}: TLS handshake failed: {}", node_.index(), ssl_errors());
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || close_requested_) return false;
    pollfd p[2] = {{fd_, ev, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    if (p[1].revents & POLLIN) {
      char buf[64];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
  }
}

void Connection::run() {
  TraceEntry t;
  t.conn = id_;
  t.event = "connect";
  node_.record(t);
  if (tls_accept()) {
    bool alive = true;
    while (alive && !close_requested_) {
      // Move queued replies into the write buffer.
      {
        std::lock_guard l(out_m_);
        while (!out_q_.empty()) {
          auto& b = out_q_.front();
          queued_ -= b.size();
          if (out_pos_ == out_.size()) {
            out_.clear();
            out_pos_ = 0;
          }
          out_.insert(out_.end(), b.begin(), b.end());
          out_q_.pop_front();
        }
      }
      bool want_write = false, want_read_for_write = false;
      while (out_pos_ < out_.size()) {
        const size_t chunk = std::min<size_t>(out_.size() - out_pos_, 1 << 20);
        const int n = SSL_write(ssl_.get(), out_.data() + out_pos_, static_cast<int>(chunk));
        if (n > 0) {
          out_pos_ += static_cast<size_t>(n);
          continue;
        }
        const int err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_WANT_WRITE) {
          want_write = true;
        } else if (err == SSL_ERROR_WANT_READ) {
          want_read_for_write = true;
        } else {
          alive = false;
        }
        break;
      }
      if (!alive) break;
      // Read what is there.
      bool got = false;
      for (;;) {
        uint8_t buf[16384];
        const int n = SSL_read(ssl_.get(), buf, sizeof buf);
        if (n > 0) {
          in_.insert(in_.end(), buf, buf + n);
          got = true;
          if (in_.size() > (kHeaderSize + 65535) * 4) {
            if (!process_input()) {
              alive = false;
              break;
            }
          }
          continue;
        }
        const int err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
        ERR_clear_error();  // closed by the peer, or a TLS or socket error
        alive = false;
        break;
      }
      // Messages that arrived before the peer closed still take effect.
      if (got && !process_input()) alive = false;
      if (!alive || close_requested_) break;
      {
        std::lock_guard l(out_m_);
        if (!out_q_.empty()) continue;
      }
      if (out_pos_ < out_.size() && !want_write && !want_read_for_write) continue;
      int timeout = -1;
      if (payload_deadline_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*payload_deadline_ - Clock::now());
        if (left.count() <= 0) {
          TraceEntry te;
          te.conn = id_;
          te.event = "payload_timeout";
          node_.record(te);
          break;
        }
        timeout = static_cast<int>(left.count()) + 1;
      }
      pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                     {wake_[0], POLLIN, 0}};
      if (poll(p, 2, timeout) < 0 && errno != EINTR) break;
      if (p[1].revents & POLLIN) {
        char b[64];
        while (read(wake_[0], b, sizeof b) > 0) {
        }
      }
      if (p[0].revents & (POLLERR | POLLNVAL)) break;
    }
  }
  if (e2e_session_ != 0) node_.core().e2e_closed(e2e_session_);
  node_.core().connection_closed(id_);
  TraceEntry te;
  te.conn = id_;
  te.event = "close";
  node_.record(te);
  {
    std::lock_guard l(node_.conns_m_);
    node_.conns_.erase(id_);
    node_.mgmt_conns_.erase(id_);
  }
}

bool Connection::process_input() {
  size_t pos = 0;
  bool ok = true;
  while (ok && in_.size() - pos >= kHeaderSize) {
    auto h = Header::parse(std::span<const uint8_t>(in_).subspan(pos, kHeaderSize));
    if (!h) break;
    const size_t total = kHeaderSize + h->in_len;
    if (in_.size() - pos < total) break;
    ok = handle(*h, std::span<const uint8_t>(in_).subspan(pos + kHeaderSize, h->in_len));
    pos += total;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
  if (!in_.empty()) {
    if (!payload_deadline_) {
      payload_deadline_ = Clock::now() + std::chrono::milliseconds(node_.settings().payload_timeout_ms);
    }
  } else {
    payload_deadline_.reset();
  }
  return ok;
}

bool Connection::handle(const Header& h, std::span<const uint8_t> payload) {
  payload_deadline_.reset();
  TraceEntry t;
  t.conn = id_;
  t.event = "message";
  t.msg_type = h.msg_type;
  t.opcode = h.opcode;
  t.e2e_msg = h.e2e_msg;
  std::optional<Fault> f = node_.take_fault(h.msg_type, h.opcode);
  if (f) t.note = fmt::format("fault:{}", kind_name(f->kind));
  if (f && f->kind == Fault::Kind::kDrop) {
    node_.record(std::move(t));
    return false;
  }
  if (f && f->kind == Fault::Kind::kSilence) {
    node_.record(std::move(t));
    return true;
  }
  std::optional<std::vector<uint8_t>> reply;
  if (f && f->kind == Fault::Kind::kStatus && f->inner && h.e2e_msg == e2e_kind::kEncrypted) {
    reply = encrypted(h, payload, t, f->status);
  } else if (f && f->kind == Fault::Kind::kStatus && f->inner && is_command_type(h.msg_type)) {
    t.status = f->status;
    const auto rh = response_header(f->status);
    reply = build_message(reply_header(h, f->status, rh.size()), rh);
  } else if (f && f->kind == Fault::Kind::kStatus) {
    reply = error_reply(h, f->status, t);
  } else {
    reply = answer(h, payload, t, f);
  }
  bool push_after = false;
  if (reply && h.msg_type == msg::kServerInfoMgmt && t.status == 0 &&
      node_.settings().push_cluster_info) {
    push_after = true;
  }
  if (reply && f && reply->size() >= kHeaderSize) {
    if (f->kind == Fault::Kind::kShort) {
      const size_t have = reply->size() - kHeaderSize;
      const size_t keep = std::min<size_t>(have, f->length.value_or(static_cast<uint32_t>(have / 2)));
      reply->resize(kHeaderSize + keep);
      auto rh = Header::parse(*reply);
      std::vector<uint8_t> fixed;
      reply_header(*rh, rh->status, keep).write(fixed);
      std::copy(fixed.begin(), fixed.end(), reply->begin());
    } else if (f->kind == Fault::Kind::kMalformed) {
      for (size_t i = kHeaderSize; i < reply->size(); ++i) (*reply)[i] ^= 0xA5;
    }
  }
  t.replied = reply.has_value();
  node_.record(std::move(t));
  if (reply) {
    if (f && f->kind == Fault::Kind::kDelay) {
      node_.scheduler().at(Clock::now() + std::chrono::milliseconds(f->delay_ms), weak_from_this(),
                           std::move(*reply));
    } else {
      send(std::move(*reply));
    }
  }
  if (push_after) {
    node_.register_management(shared_from_this());
    send(node_.cluster_push_message());
  }
  return true;
}

std::optional<std::vector<uint8_t>> Connection::answer(const Header& h,
                                                       std::span<const uint8_t> payload,
                                                       TraceEntry& t,
                                                       const std::optional<Fault>& f) {
  if (h.e2e_msg == e2e_kind::kEncrypted) return encrypted(h, payload, t);
  switch (h.msg_type) {
    case msg::kKeepAlive:
      return build_message(reply_header(h, 0, 0), {});
    case msg::kVersion: {
      if (payload.size() != 2) return error_reply(h, rc::kInvalidInput, t);
      uint8_t v[2] = {node_.settings().version_major, node_.settings().version_minor};
      if (f && f->kind == Fault::Kind::kVersion) {
        v[0] = f->version_major;
        v[1] = f->version_minor;
      }
      return build_message(reply_header(h, 0, 2), v);
    }
    case msg::kComponentVersion:
      t.data.assign(payload.begin(), payload.end());
      if (payload.size() != 148 && payload.size() != 164) t.note = "unexpected length";
      return std::nullopt;
    case msg::kServerInfoMgmt:
    case msg::kServerInfoData: {
      orv::WireReader r(payload);
      uint64_t link = 0;
      if (payload.size() != 48 || !r.u64le(link)) return error_reply(h, rc::kInvalidInput, t);
      const bool mgmt = h.msg_type == msg::kServerInfoMgmt;
      Reply rep = node_.core().server_info(id_, mgmt, link, &linked_conn_);
      if (rep.code != 0) return error_reply(h, rep.code, t);
      return build_message(reply_header(h, 0, rep.data.size()), rep.data);
    }
    case msg::kClusterInfoRequest: {
      auto body = node_.cluster_info_reply();
      return build_message(reply_header(h, 0, body.size()), body);
    }
    case msg::kServerStatus:
      return build_message(reply_header(h, 0, 0), {});
    case msg::kE2eInit: {
      Header rh = h;
      rh.msg_type = msg::kE2eInitReply;
      rh.e2e_msg = e2e_kind::kHandshake;
      if (payload.size() != 8) return error_reply(rh, rc::kInvalidInput, t);
      if (node_.e2e() == nullptr) return error_reply(rh, rc::kE2eHandshake, t);
      auto ch = node_.e2e()->create();
      if (!ch) {
        log(Level::kError, "node {}: end-to-end channel unavailable: {}", node_.index(), ch.error());
        return error_reply(rh, rc::kE2eHandshake, t);
      }
      uint32_t handle = 0;
      const uint32_t code = node_.core().e2e_init(
          id_, std::span<const uint8_t, 4>(payload.data(), 4), payload[4] == 1, handle, linked_conn_);
      if (code != 0) return error_reply(rh, code, t);
      if (e2e_session_ != 0) node_.core().e2e_closed(e2e_session_);
      channel_ = std::move(*ch);
      e2e_session_ = handle;
      hs_step_ = 1;
      std::vector<uint8_t> body;
      orv::WireWriter(body).u32le(handle);
      return build_message(reply_header(rh, 0, body.size()), body);
    }
    case msg::kHandshakeHello:
    case msg::kHandshakeKeyEx: {
      const bool hello = h.msg_type == msg::kHandshakeHello;
      Header rh = h;
      rh.msg_type = hello ? msg::kHandshakeHelloReply : msg::kHandshakeKeyExReply;
      rh.e2e_msg = e2e_kind::kHandshake;
      if (!channel_ || hs_step_ != (hello ? 1 : 2)) return error_reply(rh, rc::kE2eHandshake, t);
      auto out = channel_->handshake(payload);
      if (!out) {
        log(Level::kInfo, "node {}: end-to-end handshake failed: {}", node_.index(), out.error());
        hs_step_ = 0;
        return error_reply(rh, rc::kE2eHandshake, t);
      }
      hs_step_ = hello ? 2 : (channel_->established() ? 3 : 0);
      if (!hello && hs_step_ != 3) return error_reply(rh, rc::kE2eHandshake, t);
      return build_message(reply_header(rh, 0, out->size()), *out);
    }
    default:
      break;
  }
  if (!is_command_type(h.msg_type)) return error_reply(h, rc::kInvalidCommand, t);
  ParseError err;
  auto cmd = parse_plain_command(h, payload, err);
  if (!cmd) {
    t.note = err.what;
    return error_reply(h, err.code, t);
  }
  t.data = cmd->data;
  Reply rep = node_.core().run(*cmd, Origin{id_, 0});
  t.status = rep.code;
  return build_message(reply_header(h, rep.code, rep.data.size()), rep.data);
}

std::vector<uint8_t> Connection::encrypted(const Header& h, std::span<const uint8_t> payload,
                                           TraceEntry& t, std::optional<uint32_t> forced) {
  if (!channel_ || hs_step_ != 3) return error_reply(h, rc::kE2eHandshakeNotDone, t);
  ParseError err;
  auto rest = skip_extended_header(h, payload, err);
  std::span<const uint8_t> record;
  std::optional<RecordPrefix> prefix;
  if (rest) prefix = parse_record_prefix(*rest, record, err);
  if (!prefix) {
    t.note = err.what;
    return error_reply(h, err.code, t);
  }
  auto plain = channel_->open(prefix->write_seq, record);
  if (!plain) {
    t.note = plain.error();
    return error_reply(h, rc::kE2eSslDec, t);
  }
  Packet req;
  Reply rep;
  auto packet = parse_packet(*plain, err);
  if (!packet) {
    t.note = err.what;
    rep = Reply{err.code, response_header(err.code)};
  } else {
    req = *packet;
    t.opcode = req.cmd.opcode;
    t.data = req.cmd.data;
    rep = forced ? Reply{*forced, response_header(*forced)}
                 : node_.core().run(req.cmd, Origin{id_, e2e_session_});
  }
  t.status = rep.code;
  auto reply_packet = build_reply_packet(req, rep.code, rep.data);
  auto sealed = channel_->seal(reply_packet);
  if (!sealed) {
    t.note = sealed.error();
    return error_reply(h, rc::kE2eSslDec, t);
  }
  std::vector<uint8_t> body = std::move(sealed->body);
  orv::WireWriter(body).u64be(sealed->seq);
  Header rh = reply_header(h, 0, body.size());
  rh.e2e_msg = e2e_kind::kEncrypted;
  return build_message(rh, body);
}

}  // namespace

std::vector<uint8_t> Simulator::NodeServer::cluster_info_reply() const {
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  uint64_t n = 0;
  {
    std::lock_guard l(cluster_.m);
    for (size_t i = 0; i < cluster_.nodes.size() && n < 32; ++i) {
      const NodeConfig& nc = cluster_.nodes[i];
      if (i == index_ || !nc.enabled) continue;
      const size_t len = std::min<size_t>(nc.address.size(), 127);
      w.raw(nc.address.data(), len).zeros(128 - len);
      w.u16le(static_cast<uint16_t>(nc.zone_id)).u16le(static_cast<uint16_t>(nc.node_id)).zeros(4);
      ++n;
    }
  }
  w.zeros((32 - n) * 136).u64le(n);
  return out;
}

std::vector<uint8_t> Simulator::NodeServer::cluster_push_message() const {
  std::vector<uint8_t> body;
  orv::WireWriter w(body);
  std::lock_guard l(cluster_.m);
  int32_t count = 0;
  std::vector<uint8_t> entries;
  orv::WireWriter e(entries);
  for (size_t i = 0; i < cluster_.nodes.size(); ++i) {
    if (i == index_) continue;
    const NodeConfig& nc = cluster_.nodes[i];
    const size_t len = std::min<size_t>(nc.address.size(), 127);
    e.raw(nc.address.data(), len).zeros(128 - len);
    e.u16le(cluster_.ports[i]).zeros(2).u32le(nc.node_id).u32le(nc.zone_id);
    e.u8(nc.enabled ? 1 : 0).zeros(3).u32le(static_cast<uint32_t>(i));
    ++count;
  }
  w.u32le(static_cast<uint32_t>(cluster_.version)).u32le(static_cast<uint32_t>(count)).zeros(16);
  w.bytes(entries);
  Header h;
  h.msg_type = msg::kClusterInfoPush;
  h.in_len = static_cast<uint16_t>(body.size());
  h.out_len = h.in_len;
  return build_message(h, body);
}

void Simulator::NodeServer::register_management(const std::shared_ptr<Connection>& c) {
  std::lock_guard l(conns_m_);
  mgmt_conns_[c->id()] = c;
}

size_t Simulator::NodeServer::push_cluster_info() {
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard l(conns_m_);
    for (auto& [id, w] : mgmt_conns_) {
      if (auto c = w.lock()) targets.push_back(c);
    }
  }
  const auto msg = cluster_push_message();
  for (auto& c : targets) c->send(msg);
  return targets.size();
}

std::optional<std::string> Simulator::NodeServer::start(uint16_t preferred_port) {
  const NodeConfig& cfg = core_.config();
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx_) return "cannot create TLS context: " + ssl_errors();
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx_.get(), cfg.tls.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_.get(), cfg.tls.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_.get()) != 1) {
    return fmt::format("node {}: cannot load TLS certificate {} or key {}: {}", index_,
                       cfg.tls.cert, cfg.tls.key, ssl_errors());
  }
  if (SSL_CTX_load_verify_locations(ctx_.get(), cfg.tls.ca.c_str(), nullptr) != 1) {
    return fmt::format("node {}: cannot load CA file {}: {}", index_, cfg.tls.ca, ssl_errors());
  }
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, cfg.address.c_str(), &sa.sin_addr) != 1) {
    return fmt::format("node {}: \"{}\" is not an IPv4 address", index_, cfg.address);
  }
  const uint32_t host = ntohl(sa.sin_addr.s_addr);
  if ((host >> 24) != 127) {
    return fmt::format("node {}: {} is not a loopback address", index_, cfg.address);
  }
  auto try_bind = [&](uint16_t port) -> int {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 128) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  int fd = -1;
  if (cfg.port == 0 && preferred_port != 0) fd = try_bind(preferred_port);
  if (fd < 0) fd = try_bind(cfg.port);
  if (fd < 0) {
    return fmt::format("node {}: cannot listen on {}:{}: {}", index_, cfg.address, cfg.port,
                       std::strerror(errno));
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  listen_fd_ = fd;
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return "cannot create a pipe";
  threads_.add();
  acceptor_ = std::thread([this] {
    accept_loop();
    threads_.done();
  });
  log(Level::kInfo, "node {} (id {}, zone {}) listening on {}:{}", index_, cfg.node_id, cfg.zone_id,
      cfg.address, port_);
  return std::nullopt;
}

void Simulator::NodeServer::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: give the connections time to end instead of spinning.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (stopping_) {
      close(fd);
      return;
    }
    auto c = std::make_shared<Connection>(*this, fd, ctx_.get(), core_.new_connection());
    {
      std::lock_guard l(conns_m_);
      conns_[c->id()] = c;
    }
    threads_.add();
    std::thread([this, c] {
      c->run();
      threads_.done();
    }).detach();
  }
}

void Simulator::NodeServer::stop() {
  if (stopping_.exchange(true)) return;
  if (stop_pipe_[1] >= 0) {
    const char x = 1;
    [[maybe_unused]] ssize_t n = write(stop_pipe_[1], &x, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard l(conns_m_);
    for (auto& [id, w] : conns_) {
      if (auto c = w.lock()) c->request_close();
    }
  }
  threads_.wait_zero();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int& p : stop_pipe_) {
    if (p >= 0) close(p);
    p = -1;
  }
  listen_fd_ = -1;
}

// ---------------------------------------------------------------------------------------------

struct Simulator::Impl {
  Config cfg;
  std::shared_ptr<E2eServerFactory> e2e;
  std::unique_ptr<Scheduler> sched;
  ClusterView cluster;
  std::vector<std::unique_ptr<NodeServer>> nodes;
  int control_fd = -1;
  int control_stop[2] = {-1, -1};
  std::thread control_thread;
  ThreadCounter control_clients;
  std::atomic<bool> shutdown{false};
  bool started = false;

  void control_loop(Simulator& sim);
};

Simulator::Simulator(Config cfg, std::shared_ptr<E2eServerFactory> e2e)
    : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(cfg);
  impl_->e2e = std::move(e2e);
  const std::string& lv = impl_->cfg.log_level;
  g_level = lv == "quiet" ? Level::kQuiet
            : lv == "error" ? Level::kError
            : lv == "debug" ? Level::kDebug
                            : Level::kInfo;
}

Simulator::~Simulator() { stop(); }

std::optional<std::string> Simulator::start() {
  Impl& m = *impl_;
  m.sched = std::make_unique<Scheduler>();
  m.cluster.version = m.cfg.settings.cluster_version;
  m.cluster.nodes = m.cfg.nodes;
  m.cluster.ports.assign(m.cfg.nodes.size(), 0);
  uint16_t shared_port = 0;
  for (size_t i = 0; i < m.cfg.nodes.size(); ++i) {
    const NodeConfig& nc = m.cfg.nodes[i];
    std::shared_ptr<E2eServerFactory> factory = m.e2e;
    if (!factory && !nc.firmware.cert.empty()) {
      auto made = make_firmware_e2e_factory(nc.firmware.cert, nc.firmware.key);
      if (!made) {
        stop();
        return fmt::format("node {}: firmware certificate {} or key {}: {}", i, nc.firmware.cert,
                           nc.firmware.key, made.error());
      }
      factory = std::move(*made);
    }
    auto node = std::make_unique<NodeServer>(i, nc, m.cfg.settings, m.cluster, *m.sched, factory);
    if (auto err = node->start(shared_port)) {
      stop();
      return err;
    }
    if (nc.port == 0 && shared_port == 0) shared_port = node->port();
    {
      std::lock_guard l(m.cluster.m);
      m.cluster.ports[i] = node->port();
    }
    m.nodes.push_back(std::move(node));
  }
  OPENSSL_cleanse(m.cfg.settings.admin_password.data(), m.cfg.settings.admin_password.size());
  if (!m.cfg.control_socket.empty()) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (m.cfg.control_socket.size() >= sizeof sa.sun_path) {
      stop();
      return "control socket path too long";
    }
    std::memcpy(sa.sun_path, m.cfg.control_socket.c_str(), m.cfg.control_socket.size());
    unlink(m.cfg.control_socket.c_str());
    m.control_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m.control_fd < 0 || bind(m.control_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        chmod(m.cfg.control_socket.c_str(), 0600) != 0 || listen(m.control_fd, 16) != 0 ||
        pipe2(m.control_stop, O_CLOEXEC) != 0) {
      const std::string e = std::strerror(errno);
      stop();
      return "cannot open control socket " + m.cfg.control_socket + ": " + e;
    }
    m.control_thread = std::thread([this] { impl_->control_loop(*this); });
  }
  m.started = true;
  if (!m.cfg.ready_file.empty()) {
    const std::string tmp = m.cfg.ready_file + ".tmp";
    {
      std::ofstream out(tmp);
      out << ready_json() << "\n";
    }
    std::rename(tmp.c_str(), m.cfg.ready_file.c_str());
  }
  return std::nullopt;
}

void Simulator::stop() {
  Impl& m = *impl_;
  if (m.control_stop[1] >= 0) {
    const char x = 1;
    [[maybe_unused]] ssize_t n = write(m.control_stop[1], &x, 1);
  }
  if (m.control_thread.joinable()) m.control_thread.join();
  m.control_clients.wait_zero();
  if (m.control_fd >= 0) {
    close(m.control_fd);
    unlink(m.cfg.control_socket.c_str());
    m.control_fd = -1;
  }
  for (int& p : m.control_stop) {
    if (p >= 0) close(p);
    p = -1;
  }
  for (auto& n : m.nodes) n->stop();
  m.nodes.clear();
  m.sched.reset();
}

std::vector<NodeAddress> Simulator::addresses() const {
  std::vector<NodeAddress> out;
  for (const auto& n : impl_->nodes) {
    const NodeConfig& c = n->core().config();
    out.push_back({c.node_id, c.zone_id, c.address, n->port()});
  }
  return out;
}

std::string Simulator::ready_json() const {
  json j;
  j["event"] = "ready";
  j["pid"] = static_cast<int>(getpid());
  j["control_socket"] = impl_->cfg.control_socket;
  j["nodes"] = json::array();
  size_t i = 0;
  for (const auto& a : addresses()) {
    j["nodes"].push_back({{"index", i++}, {"node_id", a.node_id}, {"zone_id", a.zone_id},
                          {"address", a.address}, {"port", a.port}});
  }
  return j.dump();
}

bool Simulator::shutdown_requested() const { return impl_->shutdown.load(); }

void Simulator::arm_fault(size_t node, Fault f) {
  if (node < impl_->nodes.size()) impl_->nodes[node]->arm(f);
}

std::vector<TraceEntry> Simulator::trace(size_t node) const {
  if (node >= impl_->nodes.size()) return {};
  return impl_->nodes[node]->trace();
}

namespace {

json trace_json(const TraceEntry& e) {
  json j = {{"seq", e.seq}, {"conn", e.conn}, {"event", e.event}};
  if (e.event == "message") {
    j["msg_type"] = e.msg_type;
    j["opcode"] = e.opcode;
    j["e2e_msg"] = e.e2e_msg;
    j["status"] = e.status;
    j["replied"] = e.replied;
    if (!e.data.empty()) j["data"] = hex(e.data);
  }
  if (!e.note.empty()) j["note"] = e.note;
  return j;
}

std::optional<Fault> fault_from_json(const json& j, std::string& err) {
  Fault f;
  const std::string kind = j.value("action", std::string());
  static const std::map<std::string, Fault::Kind> kinds = {
      {"status", Fault::Kind::kStatus},   {"delay", Fault::Kind::kDelay},
      {"drop", Fault::Kind::kDrop},       {"silence", Fault::Kind::kSilence},
      {"version", Fault::Kind::kVersion}, {"short", Fault::Kind::kShort},
      {"malformed", Fault::Kind::kMalformed}};
  auto it = kinds.find(kind);
  if (it == kinds.end()) {
    err = "unknown action \"" + kind + "\"";
    return std::nullopt;
  }
  f.kind = it->second;
  auto num = [&](const char* k, uint64_t max, uint64_t& out) {
    if (!j.contains(k)) return true;
    if (!j[k].is_number_unsigned() || j[k].get<uint64_t>() > max) {
      err = fmt::format("\"{}\" must be a number from 0 to {}", k, max);
      return false;
    }
    out = j[k].get<uint64_t>();
    return true;
  };
  uint64_t v = 0;
  if (j.contains("msg_type")) {
    if (!num("msg_type", 255, v)) return std::nullopt;
    f.msg_type = static_cast<uint8_t>(v);
  }
  if (j.contains("opcode")) {
    if (!num("opcode", 65535, v)) return std::nullopt;
    f.opcode = static_cast<uint16_t>(v);
  }
  v = 0;
  if (!num("status", 0xFFFFFFFF, v)) return std::nullopt;
  f.status = static_cast<uint32_t>(v);
  if (j.contains("inner")) {
    if (!j["inner"].is_boolean()) {
      err = "\"inner\" must be true or false";
      return std::nullopt;
    }
    f.inner = j["inner"].get<bool>();
  }
  v = 0;
  if (!num("delay_ms", 600000, v)) return std::nullopt;
  f.delay_ms = static_cast<uint32_t>(v);
  if (j.contains("length")) {
    if (!num("length", 65535, v)) return std::nullopt;
    f.length = static_cast<uint32_t>(v);
  }
  if (j.contains("version")) {
    const json& ver = j["version"];
    if (!ver.is_array() || ver.size() != 2 || !ver[0].is_number_unsigned() ||
        !ver[1].is_number_unsigned() || ver[0].get<unsigned>() > 255 ||
        ver[1].get<unsigned>() > 255) {
      err = "\"version\" must be [major, minor]";
      return std::nullopt;
    }
    f.version_major = static_cast<uint8_t>(ver[0].get<unsigned>());
    f.version_minor = static_cast<uint8_t>(ver[1].get<unsigned>());
  }
  if (j.contains("count")) {
    if (!j["count"].is_number_integer() || j["count"].get<int64_t>() == 0 ||
        j["count"].get<int64_t>() < -1) {
      err = "\"count\" must be a positive number or -1";
      return std::nullopt;
    }
    f.count = j["count"].get<int64_t>();
  }
  return f;
}

}  // namespace

std::string Simulator::control(const std::string& line) {
  try {
    return control_request(line);
  } catch (const std::exception& e) {
    return json{{"ok", false}, {"error", std::string("bad request: ") + e.what()}}.dump();
  }
}

std::string Simulator::control_request(const std::string& line) {
  Impl& m = *impl_;
  json req = json::parse(line, nullptr, false);
  auto fail = [](const std::string& e) { return json{{"ok", false}, {"error", e}}.dump(); };
  if (req.is_discarded() || !req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
    return fail("request must be a JSON object with \"cmd\"");
  }
  const std::string cmd = req["cmd"].get<std::string>();
  std::vector<size_t> targets;
  if (req.contains("node")) {
    if (!req["node"].is_number_unsigned() || req["node"].get<size_t>() >= m.nodes.size()) {
      return fail("\"node\" must be a node index");
    }
    targets.push_back(req["node"].get<size_t>());
  } else {
    for (size_t i = 0; i < m.nodes.size(); ++i) targets.push_back(i);
  }
  if (cmd == "ping") return json{{"ok", true}}.dump();
  if (cmd == "nodes") {
    json r = json::parse(ready_json());
    return json{{"ok", true}, {"nodes", r["nodes"]}}.dump();
  }
  if (cmd == "trace") {
    if (!req.contains("node")) return fail("\"trace\" needs \"node\"");
    json arr = json::array();
    for (const auto& e : m.nodes[targets[0]]->trace()) arr.push_back(trace_json(e));
    if (req.value("clear", false)) m.nodes[targets[0]]->clear_trace();
    return json{{"ok", true}, {"trace", arr}}.dump();
  }
  if (cmd == "clear_trace") {
    for (size_t i : targets) m.nodes[i]->clear_trace();
    return json{{"ok", true}}.dump();
  }
  if (cmd == "fault") {
    std::string err;
    auto f = fault_from_json(req, err);
    if (!f) return fail(err);
    for (size_t i : targets) m.nodes[i]->arm(*f);
    return json{{"ok", true}}.dump();
  }
  if (cmd == "clear_faults") {
    for (size_t i : targets) m.nodes[i]->clear_faults();
    return json{{"ok", true}}.dump();
  }
  if (cmd == "cluster") {
    // Changes the announced membership and pushes it.
    {
      std::lock_guard l(m.cluster.m);
      if (req.contains("version")) {
        if (!req["version"].is_number_integer()) return fail("\"version\" must be an integer");
        m.cluster.version = req["version"].get<int32_t>();
      } else {
        ++m.cluster.version;
      }
      if (req.contains("enabled")) {
        const json& en = req["enabled"];
        if (!en.is_object()) return fail("\"enabled\" must map node indexes to true or false");
        for (auto& [k, v] : en.items()) {
          size_t idx = 0;
          try {
            idx = std::stoul(k);
          } catch (...) {
            return fail("\"enabled\" keys must be node indexes");
          }
          if (idx >= m.cluster.nodes.size() || !v.is_boolean()) {
            return fail("\"enabled\" must map node indexes to true or false");
          }
          m.cluster.nodes[idx].enabled = v.get<bool>();
        }
      }
    }
    size_t sent = 0;
    for (size_t i : targets) sent += m.nodes[i]->push_cluster_info();
    return json{{"ok", true}, {"sent", sent}, {"version", m.cluster.version}}.dump();
  }
  if (cmd == "shutdown") {
    m.shutdown = true;
    return json{{"ok", true}}.dump();
  }
  return fail("unknown command \"" + cmd + "\"");
}

void Simulator::Impl::control_loop(Simulator& sim) {
  for (;;) {
    pollfd p[2] = {{control_fd, POLLIN, 0}, {control_stop[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    const int fd = accept4(control_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    control_clients.add();
    std::thread([this, &sim, fd] {
      std::string buf;
      char chunk[4096];
      for (;;) {
        pollfd q[2] = {{fd, POLLIN, 0}, {control_stop[0], POLLIN, 0}};
        if (poll(q, 2, -1) < 0 && errno != EINTR) break;
        if (q[1].revents) break;
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        if (buf.size() > (1u << 20)) break;
        size_t nl;
        bool ok = true;
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::string answer = sim.control(buf.substr(0, nl)) + "\n";
          buf.erase(0, nl + 1);
          size_t off = 0;
          while (off < answer.size()) {
            const ssize_t w = write(fd, answer.data() + off, answer.size() - off);
            if (w <= 0) {
              ok = false;
              break;
            }
            off += static_cast<size_t>(w);
          }
          if (!ok) break;
        }
        if (!ok) break;
      }
      close(fd);
      control_clients.done();
    }).detach();
  }
}

}  // namespace hsm_sim
