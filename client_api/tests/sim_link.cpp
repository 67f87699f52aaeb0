// The connection to one simulated HSM node behind the test send path (see sim_transport.h).
#include "sim_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "../src/internal.h"
#include "orv/test_tls_offer.h"
#include "vorlin/vorlin_api.h"
#include "vorlin/wire.hpp"

namespace vorlin::simsend {
namespace {

using Clock = std::chrono::steady_clock;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

constexpr uint8_t kClusterPush = 85;
constexpr int kMaxSkipped = 16;  // messages skipped while waiting for one reply
constexpr uint32_t kFirstRequestNumber = 0x40000000u;

struct Connection {
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  int fd = -1;
  int timeout_ms = 60000;  // set from the endpoint's
  std::vector<uint8_t> in;  // bytes read past the last complete message
  uint32_t next_req_id = kFirstRequestNumber;

  // A clean close tells the node with close_notify; after a failure the socket is just closed.
  void close(bool clean = false) {
    if (ssl && clean) SSL_shutdown(ssl.get());
    ssl.reset();
    ctx.reset();
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!in.empty()) OPENSSL_cleanse(in.data(), in.size());
    in.clear();
  }
};

std::mutex g_lock;
// One connection per slot (a test numbers its nodes); requests go to the current slot.
std::map<size_t, Connection> g_conns;
size_t g_current = 0;

Connection& current() { return g_conns[g_current]; }
// A thread's own connection (connect_thread): its requests go there, without the shared lock.
thread_local std::unique_ptr<Connection> t_own;

void wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

std::string ssl_error(const char* what) {
  std::string s = what;
  char buf[256];
  while (const unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    s += ": ";
    s += buf;
  }
  return s;
}

int left_ms(Clock::time_point deadline) {
  const auto l = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return l.count() > 0 ? static_cast<int>(l.count()) : 0;
}

uint32_t write_all(Connection& c, std::span<const uint8_t> msg) {
  // The socket's send time-out bounds each write.
  size_t off = 0;
  while (off < msg.size()) {
    const int n = SSL_write(c.ssl.get(), msg.data() + off, static_cast<int>(msg.size() - off));
    if (n <= 0) {
      ERR_clear_error();
      return BRENNMOORVALEX_SOCKET_SND_ERROR;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

// Reads one whole message (header and reply_length bytes) before the deadline.
uint32_t read_message(Connection& c, Clock::time_point deadline, Reply& out) {
  for (;;) {
    if (c.in.size() >= QYV_MSG_FIXED_SIZE) {
      orv::WireReader r(std::span<const uint8_t>(c.in).first(QYV_MSG_FIXED_SIZE));
      qyv_msg_fixed h{};
      if (!wire::read(r, h)) return BRENNMOORVALEX_INVALID_MSG;
      const size_t total = QYV_MSG_FIXED_SIZE + wire::reply_length(h);
      if (c.in.size() >= total) {
        out.header = h;
        out.payload.assign(c.in.begin() + QYV_MSG_FIXED_SIZE, c.in.begin() + static_cast<long>(total));
        OPENSSL_cleanse(c.in.data(), total);
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(total));
        return 0;
      }
    }
    if (SSL_pending(c.ssl.get()) == 0) {
      const int wait = left_ms(deadline);
      if (wait == 0) return BRENNMOORVALEX_SOCKET_RCV_TIMEOUT;
      pollfd p{c.fd, POLLIN, 0};
      const int pr = ::poll(&p, 1, wait);
      if (pr == 0) return BRENNMOORVALEX_SOCKET_RCV_TIMEOUT;
      if (pr < 0 && errno != EINTR) return BRENNMOORVALEX_SOCKET_RCV_PEER_DOWN;
      if (pr < 0) continue;
    }
    uint8_t buf[16384];
    const int n = SSL_read(c.ssl.get(), buf, sizeof buf);
    if (n <= 0) {
      const int err = SSL_get_error(c.ssl.get(), n);
      ERR_clear_error();
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
      return BRENNMOORVALEX_SOCKET_RCV_PEER_DOWN;
    }
    c.in.insert(c.in.end(), buf, buf + n);
    OPENSSL_cleanse(buf, static_cast<size_t>(n));
  }
}

// Sends a message and waits for the reply with its req_id and msg_type (lock held).
uint32_t exchange_once(Connection& c, std::span<const uint8_t> message, Reply& out) {
  if (!c.ssl) return BRENNMOORVALEX_SOCKET_CONNECT;
  orv::WireReader r(message);
  qyv_msg_fixed sent{};
  if (!wire::read(r, sent)) return BRENNMOORVALEX_INVALID_MSG;
  if (const uint32_t rc = write_all(c, message)) return rc;
  const auto deadline = Clock::now() + std::chrono::milliseconds(c.timeout_ms);
  for (int i = 0; i < kMaxSkipped; ++i) {
    if (const uint32_t rc = read_message(c, deadline, out)) return rc;
    if (out.header.req_id == sent.req_id && out.header.msg_type == sent.msg_type) return 0;
    if (out.header.msg_type != kClusterPush) return BRENNMOORVALEX_INVALID_MSG;
    wipe(out.payload);
  }
  return BRENNMOORVALEX_SOCKET_RCV_TIMEOUT;
}

// As exchange_once; after a failure the stream position is unknown, so the connection is closed
// and later requests fail with BRENNMOORVALEX_SOCKET_CONNECT.
uint32_t exchange_locked(Connection& c, std::span<const uint8_t> message, Reply& out) {
  if (!c.ssl) return BRENNMOORVALEX_SOCKET_CONNECT;
  const uint32_t rc = exchange_once(c, message, out);
  if (rc) c.close();
  return rc;
}

// Output buffers receive the reply's bytes in order, each at most its size; as the socket
// transport does, an output the reply did not fill is shortened to what it received.
void fill_outputs(api_request_desc& d, const Reply& rep) {
  size_t off = 0;
  const size_t L = rep.payload.size();
  for (unsigned i = 0; i < d.outcnt && i < VORLIN_MAX_BUFFERS; ++i) {
    size_t n = d.outsize[i];
    if (off + n > L) {
      n = off < L ? L - off : 0;
      d.outsize[i] = static_cast<uint32_t>(n);
    }
    auto* dst = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(d.outptr[i]));
    if (dst && n) std::memcpy(dst, rep.payload.data() + off, n);
    off += n;
  }
}

// Packs the descriptor, numbers it and exchanges it with the node. `selector` is written to the
// header's serveridx byte (the second send entry's server selector).
uint32_t packed_exchange(api_request_desc* d, uint32_t req_type, std::optional<uint8_t> selector) {
  packet_info pkt{};
  if (const uint32_t rc = detail::pack_request(d, HSM_VQX1_OPERATION, req_type, &pkt, true, nullptr))
    return rc;
  std::vector<uint8_t> msg(pkt.header_buf, pkt.header_buf + QYV_MSG_FIXED_SIZE);
  msg.insert(msg.end(), pkt.payload_buf, pkt.payload_buf + pkt.payload_len);
  pzr_brennmoorvalex_cli_release_packet(&pkt);

  std::unique_lock<std::mutex> g(g_lock, std::defer_lock);
  if (!t_own) g.lock();
  Connection& conn = t_own ? *t_own : current();
  const uint32_t id = conn.next_req_id++;
  if (conn.next_req_id == 0xFFFFFFFFu) conn.next_req_id = kFirstRequestNumber;
  {
    orv::WireReader hr(std::span<const uint8_t>(msg).first(QYV_MSG_FIXED_SIZE));
    qyv_msg_fixed h{};
    if (!wire::read(hr, h)) {
      wipe(msg);
      return BRENNMOORVALEX_INVALID_MSG;
    }
    h.req_id = id;
    if (selector) h.srv.serveridx = *selector;
    orv::WireWriter hw(std::span<uint8_t>(msg.data(), QYV_MSG_FIXED_SIZE));
    wire::write(hw, h);
  }
  Reply rep;
  const uint32_t rc = exchange_locked(conn, msg, rep);
  wipe(msg);
  if (rc) {
    wipe(rep.payload);
    return rc;
  }
  fill_outputs(*d, rep);
  d->status = rep.header.status;
  d->req_id = id;
  wipe(rep.payload);
  return 0;
}

}  // namespace

uint32_t send_request(void* desc_ptr, uint32_t operation, uint32_t req_type, void* out) {
  if (operation != HSM_VQX1_OPERATION) return BRENNMOORVALEX_INVALID_OPERATION;
  auto* d = static_cast<api_request_desc*>(desc_ptr);
  if (!d) return BRENNMOORVALEX_INVALID_MSG;
  if (out) {
    // A packing form: hand the request back unsent.
    return detail::pack_request(d, operation, req_type, static_cast<packet_info*>(out), false,
                                nullptr);
  }
  if (req_type != VORLIN_BLOCKING) return BRENNMOORVALEX_INVALID_OPERATION;
  return packed_exchange(d, req_type, std::nullopt);
}

uint32_t send_packed(api_request_desc* desc, uint32_t req_type, std::optional<uint8_t> selector) {
  return packed_exchange(desc, req_type, selector);
}

bool connect(const Endpoint& ep, std::string* why) { return connect_node(0, ep, why); }

namespace {

// Opens a TLS connection to a node into `c`.
bool open_connection(const Endpoint& ep, Connection& c, std::string* why) {
  auto fail = [&](std::string s) {
    if (why) *why = std::move(s);
    return false;
  };
  // A node that goes away must not end the process with SIGPIPE on the next write.
  std::signal(SIGPIPE, SIG_IGN);
  c.timeout_ms = ep.timeout_ms;
  c.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!c.ctx) return fail(ssl_error("SSL_CTX_new"));
  // The link stands in for the daemon, and offers what the daemon's connection to a node
  // negotiates (P-256, the suite its default cipher list gets from the node's RSA key), stated in
  // full so that the configuration the process runs under cannot change it.
  if (const std::string refused = orv::testing::apply_offer(
          c.ctx.get(), {TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", "P-256", "RSA-PSS+SHA256", ""});
      !refused.empty())
    return fail("TLS offer: " + refused);
  if (SSL_CTX_use_certificate_file(c.ctx.get(), ep.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(c.ctx.get(), ep.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(c.ctx.get()) != 1)
    return fail(ssl_error("client certificate"));
  if (SSL_CTX_load_verify_locations(c.ctx.get(), ep.ca_file.c_str(), nullptr) != 1)
    return fail(ssl_error("CA file"));
  SSL_CTX_set_verify(c.ctx.get(), SSL_VERIFY_PEER, nullptr);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.port);
  if (inet_pton(AF_INET, ep.address.c_str(), &sa.sin_addr) != 1) return fail("bad address");
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return fail("socket");
  timeval tv{ep.timeout_ms / 1000, (ep.timeout_ms % 1000) * 1000};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    c.close();
    return fail("connect refused");
  }
  c.ssl.reset(SSL_new(c.ctx.get()));
  if (!c.ssl || SSL_set_fd(c.ssl.get(), c.fd) != 1) {
    c.close();
    return fail(ssl_error("SSL_new"));
  }
  // The node's certificate must name the address connected to.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl.get()), ep.address.c_str());
  if (SSL_connect(c.ssl.get()) != 1) {
    std::string e = ssl_error("TLS handshake");
    c.close();
    return fail(std::move(e));
  }
  return true;
}

}  // namespace

bool connect_node(size_t slot, const Endpoint& ep, std::string* why) {
  std::lock_guard<std::mutex> g(g_lock);
  g_conns[slot].close(true);
  Connection c;
  if (!open_connection(ep, c, why)) return false;
  g_conns[slot] = std::move(c);
  return true;
}

bool connect_thread(const Endpoint& ep, std::string* why) {
  disconnect_thread();
  auto c = std::make_unique<Connection>();
  if (!open_connection(ep, *c, why)) return false;
  t_own = std::move(c);
  return true;
}

void disconnect_thread() {
  if (t_own) t_own->close(true);
  t_own.reset();
}

void use_node(size_t slot) {
  std::lock_guard<std::mutex> g(g_lock);
  g_current = slot;
}

size_t current_node() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_current;
}

void disconnect() {
  std::lock_guard<std::mutex> g(g_lock);
  for (auto& [slot, c] : g_conns) c.close(true);
  g_conns.clear();
  g_current = 0;
}

bool connected() {
  std::lock_guard<std::mutex> g(g_lock);
  return static_cast<bool>(current().ssl);
}

std::optional<Reply> exchange(std::span<const uint8_t> message, uint32_t* rc) {
  std::lock_guard<std::mutex> g(g_lock);
  Reply rep;
  const uint32_t r = exchange_locked(current(), message, rep);
  if (rc) *rc = r;
  if (r) return std::nullopt;
  return rep;
}

}  // namespace vorlin::simsend

