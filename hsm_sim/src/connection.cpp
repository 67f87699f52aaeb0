/*
 * Serves one TLS connection from handshake to close. run() loops over writing queued replies,
 * reading bytes and waiting; process_input() cuts the bytes into messages, and handle() applies
 * any injected fault, gets a reply from answer() or encrypted() and passes it on for sending.
 * Delayed replies go through the Scheduler, whose own loop sends them, so the outgoing queue is
 * shared between threads and guarded by out_m_. Encrypted commands are accepted only after
 * on_e2e_init() and both handshake messages have moved hs_step_ from 1 to 3.
 */
#include "connection.h"
#include "orv/bytes.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "hsm_sim/codes.h"
#include "orv/wire.h"

namespace hsm_sim {

namespace {

constexpr int kTlsHandshakeMs = 10000;

// The read loop in run() goes on until OpenSSL reports that it would block; on a blocking socket
// it would hang there instead.
bool set_nonblocking(int fd) {
  const int fl = fcntl(fd, F_GETFL, 0);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Messages of these types carry a plain command. handle() leaves their content out of the first
// trace step, and answer() fills it in after parsing.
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
    case Fault::Kind::kHold: return "hold";
    case Fault::Kind::kDefer: return "defer";
  }
  return "?";
}

}  // namespace

// Waking the loop is needed even when it is already waiting for a later entry, since the new one
// may be due sooner. Only a weak reference is kept: a reply whose connection is gone by then is
// dropped.
void Scheduler::at(Clock::time_point when, size_t node, std::weak_ptr<Connection> c,
                   std::vector<uint8_t> bytes) {
  {
    std::lock_guard l(m_);
    q_.emplace(when, Item{node, std::move(c), std::move(bytes)});
  }
  cv_.notify_all();
}

// Moves the node's waiting replies to the front of the queue; they are still sent by loop(), not
// by the caller. The earliest possible time is always in the past, so they are due at once.
void Scheduler::release(size_t node) {
  {
    std::lock_guard l(m_);
    std::vector<Item> due;
    for (auto it = q_.begin(); it != q_.end();) {
      if (it->second.node == node) {
        due.push_back(std::move(it->second));
        it = q_.erase(it);
      } else {
        ++it;
      }
    }
    // Due now, before everything else, in the order they would have gone.
    for (Item& item : due) q_.emplace(Clock::time_point::min(), std::move(item));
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
    // Copied, not referenced: the wait below gives up the lock, and release() may erase this entry
    // meanwhile. After any wake-up the loop starts over, because the front of the queue may have
    // changed.
    auto when = q_.begin()->first;
    if (Clock::now() < when) {
      cv_.wait_until(l, when);
      continue;
    }
    Item item = std::move(q_.begin()->second);
    q_.erase(q_.begin());
    // Sending happens without the lock, so at() and release() are not held up by a connection's
    // own locking. The item has been taken out of the queue first and belongs to this thread
    // alone.
    l.unlock();
    if (auto c = item.c.lock()) c->send(std::move(item.bytes));
    l.lock();
  }
}

// Takes the whole list under the lock and sends outside it, so answers deferred meanwhile wait for
// the next call. The returned count includes answers whose connection has closed.
size_t Simulator::NodeServer::send_deferred() {
  std::vector<std::pair<std::weak_ptr<Connection>, std::vector<uint8_t>>> out;
  {
    std::lock_guard l(defer_m_);
    out.swap(deferred_);
  }
  for (auto& [weak, reply] : out)
    if (auto c = weak.lock()) c->send(std::move(reply));
  return out.size();
}

bool Connection::tls_accept() {
  if (!ssl_ || !set_nonblocking(fd_) || SSL_set_fd(ssl_.get(), fd_) != 1) return false;
  // run() may append to out_ between two tries of the same write, which can move the buffer.
  // Without the moving-buffer mode OpenSSL would refuse the retry; partial writes let out_pos_
  // advance step by step.
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One deadline covers the whole handshake; a peer that sends a few bytes at a time does not
  // extend it.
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
    // The second descriptor lets another thread end the wait early, after which close_requested_
    // is looked at again.
    pollfd p[2] = {{fd_, ev, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    if (p[1].revents & POLLIN) {
      char buf[64];
      // Empties the wake-up pipe so that old bytes do not end the next poll at once. This needs a
      // non-blocking read end, or the last read would hang.
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
  }
}

// The thread body of a connection. A failed handshake skips the loop but not the clean-up at the
// end, so every "connect" in the trace gets its "close".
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
          // The buffer is reset only when fully sent; otherwise new replies are appended behind
          // the unsent rest, which keeps their order.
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
        // After a would-block result the next try starts at the same out_pos_ with at least as
        // many bytes, as OpenSSL requires. The 1 MiB limit keeps the length within an int.
        const int n = SSL_write(ssl_.get(), out_.data() + out_pos_, static_cast<int>(chunk));
        if (n > 0) {
          out_pos_ += static_cast<size_t>(n);
          continue;
        }
        const int err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_WANT_WRITE) {
          want_write = true;
        } else if (err == SSL_ERROR_WANT_READ) {
          // TLS can need incoming data before it can write. The poll below always waits for input,
          // so no extra event is requested.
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
          // Handles complete messages during the read once this much is buffered, so a peer that
          // sends without pause still gets its requests run.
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
        // Handling the input may have queued replies; they are written before the thread goes to
        // sleep.
        if (!out_q_.empty()) continue;
      }
      if (out_pos_ < out_.size() && !want_write && !want_read_for_write) continue;
      // Without a half-received message the wait has no limit; otherwise it ends at that message's
      // deadline.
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
        // The cast above rounds down, so one millisecond is added: with 12.7 ms left the wait is
        // 13 ms and ends past the deadline, not just before it.
        timeout = static_cast<int>(left.count()) + 1;
      }
      // Room for writing is asked for only when a write is stuck. A socket is writable most of the
      // time, and the poll would otherwise return at once and spin.
      pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                     {wake_[0], POLLIN, 0}};
      if (poll(p, 2, timeout) < 0 && errno != EINTR) break;
      if (p[1].revents & POLLIN) {
        char b[64];
        while (read(wake_[0], b, sizeof b) > 0) {
        }
      }
      // A plain hang-up is not tested here: the next read takes what the peer still sent and then
      // sees the end itself.
      if (p[0].revents & (POLLERR | POLLNVAL)) break;
    }
  }
  if (e2e_session_ != 0) node_.core().e2e_closed(id_, e2e_session_);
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

// Handles every complete message in in_ and keeps an unfinished rest for the next read. With a
// header announcing 100 bytes and 60 of them here, nothing is consumed. Returns false when the
// connection must end.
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
  // Consumed bytes are removed once, after the loop, because handle() gets views into in_ that an
  // earlier erase would make invalid.
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
  if (!in_.empty()) {
    // Set only if not running yet, so further pieces of the same message do not extend its time.
    // handle() clears it, which gives the next message a fresh limit.
    if (!payload_deadline_) {
      payload_deadline_ = Clock::now() + std::chrono::milliseconds(node_.settings().payload_timeout_ms);
    }
  } else {
    payload_deadline_.reset();
  }
  return ok;
}

// Runs one message and returns false only for a drop fault, which closes the connection.
bool Connection::handle(const Header& h, std::span<const uint8_t> payload) {
  payload_deadline_.reset();
  TraceEntry t;
  t.conn = id_;
  t.event = "message";
  t.msg_type = h.msg_type;
  t.opcode = h.opcode;
  t.e2e_msg = h.e2e_msg;
  // Messages other than commands are traced with their payload.
  if (h.e2e_msg != e2e_kind::kEncrypted && !is_command_type(h.msg_type)) {
    // The trace keeps at most kTraceDataLimit bytes, while in_len records the full size.
    const auto traced = payload.first(std::min(payload.size(), kTraceDataLimit));
    t.data.assign(traced.begin(), traced.end());
    t.in_len = payload.size();
  }
  std::optional<Fault> f = node_.take_fault(h.msg_type, h.opcode);
  // A hold only stops the node for a time, kMaxHoldMs if no delay is given. The fault is then
  // cleared and the message is answered as usual.
  if (f && f->kind == Fault::Kind::kHold) {
    TraceEntry held;
    held.conn = id_;
    held.event = "hold";
    node_.record(std::move(held));
    node_.hold(std::chrono::milliseconds(f->delay_ms != 0 ? f->delay_ms : kMaxHoldMs));
    f.reset();
  }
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
  // A status fault has three forms, none of which runs the command: sealed inside the encrypted
  // reply, as a response header in a plain command's reply, or, without inner, as an error of the
  // outer message.
  if (f && f->kind == Fault::Kind::kStatus && f->inner && h.e2e_msg == e2e_kind::kEncrypted) {
    reply = encrypted(h, payload, t, f->status);
  } else if (f && f->kind == Fault::Kind::kStatus && f->inner && is_command_type(h.msg_type)) {
    t.status = f->status;
    const auto rh = response_header(f->status);
    reply = build_message(reply_header(h, f->status, rh.size()), rh);
  } else if (f && f->kind == Fault::Kind::kStatus) {
    reply = error_reply(h, f->status, t);
  } else if (f && f->kind == Fault::Kind::kShort && f->inner && h.e2e_msg == e2e_kind::kEncrypted) {
    // The command's own reply is cut inside the end-to-end record, which stays whole.
    reply = encrypted(h, payload, t, std::nullopt, f->length.value_or(0));
    // Cleared so that the cut of the outer reply further down is not applied as well.
    f.reset();
  } else {
    reply = answer(h, payload, t, f);
  }
  // A connection that ran the management server-information exchange is a management
  // connection (unsolicited messages go there); cluster information follows when configured.
  const bool management = reply && h.msg_type == msg::kServerInfoMgmt && t.status == 0;
  const bool push_after = management && node_.settings().push_cluster_info;
  if (reply && f && reply->size() >= kHeaderSize) {
    if (f->kind == Fault::Kind::kShort) {
      const size_t have = reply->size() - kHeaderSize;
      // Half of the payload is kept unless a length is given, and never more than there is: of 40
      // bytes, 20 stay by default and 40 with a length of 64.
      const size_t keep = std::min<size_t>(have, f->length.value_or(static_cast<uint32_t>(have / 2)));
      reply->resize(kHeaderSize + keep);
      auto rh = Header::parse(*reply);
      std::vector<uint8_t> fixed;
      // The header is written again with the shortened length. With the old one the peer would
      // wait for bytes that never come, instead of seeing a complete message with too little in
      // it.
      reply_header(*rh, rh->status, keep).write(fixed);
      std::copy(fixed.begin(), fixed.end(), reply->begin());
    } else if (f->kind == Fault::Kind::kMalformed) {
      // Only the payload is changed (0x00 becomes 0xA5), so the header still frames the message
      // correctly.
      for (size_t i = kHeaderSize; i < reply->size(); ++i) (*reply)[i] ^= 0xA5;
    }
  }
  // A command's own failed cryptography leaves errors on this thread's OpenSSL queue, where the
  // next TLS read or write would take them for its own and end the connection.
  ERR_clear_error();
  t.replied = reply.has_value();
  // A deferred answer is kept before the message shows in the trace: whoever sees it there and
  // releases the node's deferred answers releases this one too.
  if (reply && f && f->kind == Fault::Kind::kDefer) {
    node_.defer(weak_from_this(), std::move(*reply));
    reply.reset();
  }
  node_.record(std::move(t));
  if (reply) {
    if (f && f->kind == Fault::Kind::kDelay) {
      // The connection keeps reading during the delay, so a later request can be answered before
      // this one.
      node_.scheduler().at(Clock::now() + std::chrono::milliseconds(f->delay_ms), node_.index(), weak_from_this(),
                           std::move(*reply));
    } else {
      send(std::move(*reply));
    }
  }
  // Decided before a deferral took the reply away, so the connection is registered even when its
  // answer is held back. An answer sent directly is handed over first, ahead of the cluster
  // information.
  if (management) node_.register_management(shared_from_this());
  if (push_after) send(node_.cluster_push_message());
  return true;
}

// The messages a connection answers itself, by message type. Command messages (plain commands
// of the command message types, and every end-to-end record) go to the node's command table.
const Connection::MessageTable& Connection::messages() {
  static const MessageTable table = [] {
    // The empty initializer makes all slots null, which answer() takes to mean that the connection
    // has no handler of its own.
    MessageTable t{};
    t[msg::kKeepAlive] = &Connection::on_empty_ok;
    t[msg::kServerStatus] = &Connection::on_empty_ok;
    t[msg::kVersion] = &Connection::on_version;
    t[msg::kComponentVersion] = &Connection::on_component_version;
    t[msg::kPekHandover] = &Connection::on_pek_handover;
    t[msg::kServerInfoMgmt] = &Connection::on_server_info;
    t[msg::kServerInfoData] = &Connection::on_server_info;
    t[msg::kClusterInfoRequest] = &Connection::on_cluster_info;
    t[msg::kE2eInit] = &Connection::on_e2e_init;
    t[msg::kHandshakeHello] = &Connection::on_e2e_handshake;
    t[msg::kHandshakeKeyEx] = &Connection::on_e2e_handshake;
    for (uint8_t type : kClusterNoticeTypes) t[type] = &Connection::on_cluster_notice;
    t[kDes3MitigationRequest] = &Connection::on_3des_mitigation;
    return t;
  }();
  return table;
}

std::optional<std::vector<uint8_t>> Connection::answer(const Header& h,
                                                       std::span<const uint8_t> payload,
                                                       TraceEntry& t,
                                                       const std::optional<Fault>& f) {
  // Tested before the message type is looked at: an end-to-end record is taken as one whatever
  // type its header gives.
  if (h.e2e_msg == e2e_kind::kEncrypted) return encrypted(h, payload, t);
  if (MessageHandler m = messages()[h.msg_type]) return (this->*m)(h, payload, t, f);
  if (!is_command_type(h.msg_type)) return error_reply(h, rc::kInvalidCommand, t);
  ParseError err;
  auto cmd = parse_plain_command(h, payload, err);
  if (!cmd) {
    t.note = err.what;
    return error_reply(h, err.code, t);
  }
  t.data = cmd->data;
  t.in_len = cmd->data.size();
  t.command_type = cmd->command_type;
  t.param1 = cmd->param1;
  t.param2 = cmd->param2;
  // Session 0 marks a command that came in plain; encrypted() passes the session handle instead.
  Reply rep = node_.core().run(*cmd, Origin{id_, 0});
  t.status = rep.code;
  t.keys = rep.keys;
  t.contexts = rep.contexts;
  Header rh = reply_header(h, rep.code, rep.data.size());
  if (rep.op_flags) rh.serveridx = *rep.op_flags;
  return build_message(rh, rep.data);
}

std::optional<std::vector<uint8_t>> Connection::on_empty_ok(const Header& h,
                                                            std::span<const uint8_t>, TraceEntry&,
                                                            const std::optional<Fault>&) {
  return build_message(reply_header(h, 0, 0), {});
}

std::optional<std::vector<uint8_t>> Connection::on_version(const Header& h,
                                                           std::span<const uint8_t> payload,
                                                           TraceEntry& t,
                                                           const std::optional<Fault>& f) {
  // Only the size of the peer's version is checked. The numbers are not compared, and the reply
  // gives the configured version or the one from a version fault.
  if (payload.size() != 2) return error_reply(h, rc::kInvalidInput, t);
  uint8_t v[2] = {node_.settings().version_major, node_.settings().version_minor};
  if (f && f->kind == Fault::Kind::kVersion) {
    v[0] = f->version_major;
    v[1] = f->version_minor;
  }
  return build_message(reply_header(h, 0, 2), v);
}

std::optional<std::vector<uint8_t>> Connection::on_component_version(
    const Header&, std::span<const uint8_t> payload, TraceEntry& t, const std::optional<Fault>&) {
  // Replaces the copy from handle(), which may have been shortened. An odd length is only noted,
  // and the empty result means that no reply is sent.
  t.data.assign(payload.begin(), payload.end());
  if (payload.size() != 148 && payload.size() != 164) t.note = "unexpected length";
  return std::nullopt;
}

// The PEK hand-over: a 48-byte handshake record with the key at 13. The server reports it from
// then on; nothing is answered, and the key is not traced.
std::optional<std::vector<uint8_t>> Connection::on_pek_handover(const Header&, std::span<const uint8_t> payload,
                                                                TraceEntry& t, const std::optional<Fault>&) {
  constexpr size_t kPekAt = 13, kPekLen = 32;
  if (payload.size() != 48) {
    t.note = "unexpected length";
    return std::nullopt;
  }
  // The key takes bytes 13 to 44, which the length check above guarantees to exist.
  node_.core().inspect([&](NodeState& st) { std::copy_n(payload.begin() + kPekAt, kPekLen, st.pek.begin()); });
  std::fill(t.data.begin(), t.data.end(), uint8_t{0});
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> Connection::on_server_info(const Header& h,
                                                               std::span<const uint8_t> payload,
                                                               TraceEntry& t,
                                                               const std::optional<Fault>&) {
  orv::WireReader r(payload);
  uint64_t link = 0;
  if (payload.size() != 48 || !r.u64le(link)) return error_reply(h, rc::kInvalidInput, t);
  const bool mgmt = h.msg_type == msg::kServerInfoMgmt;
  // Also fills linked_conn_, which on_e2e_init() later passes on when it opens a session.
  Reply rep = node_.core().server_info(id_, mgmt, link, &linked_conn_);
  if (rep.code != 0) return error_reply(h, rep.code, t);
  return build_message(reply_header(h, 0, rep.data.size()), rep.data);
}

std::optional<std::vector<uint8_t>> Connection::on_cluster_info(const Header& h,
                                                                std::span<const uint8_t>,
                                                                TraceEntry&,
                                                                const std::optional<Fault>&) {
  auto body = node_.cluster_info_reply();
  return build_message(reply_header(h, 0, body.size()), body);
}

std::optional<std::vector<uint8_t>> Connection::on_e2e_init(const Header& h,
                                                            std::span<const uint8_t> payload,
                                                            TraceEntry& t,
                                                            const std::optional<Fault>&) {
  // Error replies carry the reply type and handshake marking too, so the header is prepared before
  // any check.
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
  // The old session is closed only now that the new one has been accepted; every failure above
  // leaves the current session and channel usable.
  if (e2e_session_ != 0) node_.core().e2e_closed(id_, e2e_session_);
  channel_ = std::move(*ch);
  e2e_session_ = handle;
  hs_step_ = 1;
  std::vector<uint8_t> body;
  orv::WireWriter(body).u32le(handle);
  return build_message(reply_header(rh, 0, body.size()), body);
}

std::optional<std::vector<uint8_t>> Connection::on_e2e_handshake(const Header& h,
                                                                 std::span<const uint8_t> payload,
                                                                 TraceEntry& t,
                                                                 const std::optional<Fault>&) {
  const bool hello = h.msg_type == msg::kHandshakeHello;
  Header rh = h;
  rh.msg_type = hello ? msg::kHandshakeHelloReply : msg::kHandshakeKeyExReply;
  rh.e2e_msg = e2e_kind::kHandshake;
  // Step 1 expects the hello and step 2 the key exchange. A message out of turn is refused without
  // changing the step, so the expected one can still follow.
  if (!channel_ || hs_step_ != (hello ? 1 : 2)) return error_reply(rh, rc::kE2eHandshake, t);
  auto out = channel_->handshake(payload);
  if (!out) {
    log(Level::kInfo, "node {}: end-to-end handshake failed: {}", node_.index(), out.error());
    // Step 0 accepts no handshake message, so the peer has to begin again with on_e2e_init().
    hs_step_ = 0;
    return error_reply(rh, rc::kE2eHandshake, t);
  }
  hs_step_ = hello ? 2 : (channel_->established() ? 3 : 0);
  if (!hello && hs_step_ != 3) return error_reply(rh, rc::kE2eHandshake, t);
  return build_message(reply_header(rh, 0, out->size()), *out);
}

// Opens a record, runs the command in it and seals the answer. A forced status replaces running
// the command; cut shortens the command's reply data before sealing, so the record itself still
// decrypts.
std::vector<uint8_t> Connection::encrypted(const Header& h, std::span<const uint8_t> payload,
                                           TraceEntry& t, std::optional<uint32_t> forced,
                                           std::optional<uint32_t> cut) {
  if (!channel_ || hs_step_ != 3) return error_reply(h, rc::kE2eHandshakeNotDone, t);
  ParseError err;
  auto rest = skip_extended_header(h, payload, err);
  // A triple-DES command names its key beside the record (type 1, 8 bytes).
  if (rest && payload.size() >= 20 && payload.size() - rest->size() == 20 && payload[0] == 1 && payload[1] == 0)
    t.key_extension = orv::get_le64(payload.data() + 12);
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
    // The channel itself works at this point, so a malformed packet is answered inside a sealed
    // record, unlike the failures above, which get a plain error reply.
    rep = Reply{err.code, response_header(err.code)};
  } else {
    req = *packet;
    // The trace now shows the command's real number from inside the record in place of the outer
    // header's opcode, which was the one used to pick a fault.
    t.opcode = req.cmd.opcode;
    t.data = req.cmd.data;
    t.in_len = req.cmd.data.size();
    t.command_type = req.cmd.command_type;
    t.param1 = req.cmd.param1;
    t.param2 = req.cmd.param2;
    rep = forced ? Reply{*forced, response_header(*forced)}
                 : node_.core().run(req.cmd, Origin{id_, e2e_session_});
  }
  t.status = rep.code;
  if (cut && rep.data.size() > *cut) rep.data.resize(*cut);
  t.keys = rep.keys;
  t.contexts = rep.contexts;
  auto reply_packet = build_reply_packet(req, rep.code, rep.data);
  auto sealed = channel_->seal(reply_packet);
  // The command has already run unless a status was forced, so its effects stay even though the
  // answer is lost.
  if (!sealed) {
    t.note = sealed.error();
    return error_reply(h, rc::kE2eSslDec, t);
  }
  std::vector<uint8_t> body = std::move(sealed->body);
  // The sequence number follows the sealed bytes as 8 bytes, high byte first, and is counted in
  // the length of the outer header.
  orv::WireWriter(body).u64be(sealed->seq);
  // The outer status is 0 even for a failed command; its code travels inside the sealed packet.
  Header rh = reply_header(h, 0, body.size());
  rh.e2e_msg = e2e_kind::kEncrypted;
  if (rep.op_flags) rh.serveridx = *rep.op_flags;
  return build_message(rh, body);
}


}  // namespace hsm_sim
