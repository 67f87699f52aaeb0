// The simulator: its node servers (TLS listeners, one acceptor thread each) and start and stop.
// Connections are in connection.cpp, the control socket in control.cpp.
#include "hsm_sim/sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "connection.h"
#include "hsm_sim/codes.h"
#include "orv/wire.h"
#include "sim_internal.h"

namespace hsm_sim {

using nlohmann::json;

// Threshold for the whole process: log() drops messages whose level is above it. The constructor
// of Simulator overwrites it, so the simulator created last decides for all of them.
std::atomic<Level> g_level{Level::kInfo};

// Joins the queued errors oldest first with "; ". OpenSSL keeps this queue per thread, so call it
// on the thread where the failure happened, before other TLS work there.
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

// The reply has a fixed size: 32 slots of 136 bytes, then a 64-bit count, 4360 bytes in total.
// With three enabled nodes the asked one leaves itself out, so two slots (272 bytes) are filled,
// 30 * 136 = 4080 zero bytes follow and the count is 2.
std::vector<uint8_t> Simulator::NodeServer::cluster_info_reply() const {
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  uint64_t n = 0;
  {
    std::lock_guard l(cluster_.m);
    for (size_t i = 0; i < cluster_.nodes.size() && n < 32; ++i) {
      const NodeConfig& nc = cluster_.nodes[i];
      if (i == index_ || !nc.enabled) continue;
      // Cutting at 127 leaves at least one zero byte at the end of the 128-byte field, so the
      // address stays terminated.
      const size_t len = std::min<size_t>(nc.address.size(), 127);
      w.raw(nc.address.data(), len).zeros(128 - len);
      // Zone, node id and port as the server stores them: host byte order.
      const uint16_t fields[3] = {static_cast<uint16_t>(nc.zone_id), static_cast<uint16_t>(nc.node_id),
                                  cluster_.ports[i]};
      // Three 16-bit fields and two bytes of padding bring the slot to 128 + 6 + 2 = 136 bytes,
      // the size the zero fill below counts with.
      w.raw(fields, sizeof fields).zeros(2);
      ++n;
    }
  }
  w.zeros((32 - n) * 136).u64le(n);
  return out;
}

// Builds the unsolicited form of the cluster view: 24 bytes of version, count and zeros, then 148
// bytes per entry, so two entries give a body of 320 bytes. Unlike the reply above it has no empty
// slots, and disabled nodes are listed with their flag at 0.
std::vector<uint8_t> Simulator::NodeServer::cluster_push_message() const {
  std::vector<uint8_t> body;
  orv::WireWriter w(body);
  std::lock_guard l(cluster_.m);
  int32_t count = 0;
  // The count stands before the entries but is known only after the loop, so the entries are
  // gathered in a buffer of their own and appended afterwards.
  std::vector<uint8_t> entries;
  orv::WireWriter e(entries);
  for (size_t i = 0; i < cluster_.nodes.size(); ++i) {
    const NodeConfig& nc = cluster_.nodes[i];
    // The other nodes; the node's own record only once it is disabled (a client then drops its
    // connection to this node and connects it anew).
    if (i == index_ && nc.enabled) continue;
    const size_t len = std::min<size_t>(nc.address.size(), 127);
    e.raw(nc.address.data(), len).zeros(128 - len);
    // The layout differs from the reply's slots: port first, node id before zone id, both ids 32
    // bits wide and the byte order fixed as little-endian.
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

// The map holds weak pointers, so registering does not keep a connection alive; the push methods
// skip entries that have expired.
void Simulator::NodeServer::register_management(const std::shared_ptr<Connection>& c) {
  std::lock_guard l(conns_m_);
  mgmt_conns_[c->id()] = c;
}

// The targets are copied under conns_m_ and served after it is released, so a slow send does not
// block registration, and conns_m_ is not held while the message builder takes the cluster lock.
// The result counts the connections addressed, not confirmed deliveries.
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

size_t Simulator::NodeServer::push_management(uint8_t msg_type, uint32_t status,
                                              std::span<const uint8_t> payload) {
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard l(conns_m_);
    for (auto& [id, w] : mgmt_conns_) {
      if (auto c = w.lock()) targets.push_back(c);
    }
  }
  Header h;
  h.msg_type = msg_type;
  h.status = status;
  h.in_len = static_cast<uint16_t>(payload.size());
  h.out_len = static_cast<uint16_t>(payload.size());
  const auto msg = build_message(h, payload);
  for (auto& c : targets) c->send(msg);
  return targets.size();
}

size_t Simulator::NodeServer::notify_management(uint8_t msg_type, uint8_t operation) {
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard l(conns_m_);
    for (auto& [id, w] : mgmt_conns_) {
      if (auto c = w.lock()) targets.push_back(c);
    }
  }
  Header h;
  h.msg_type = msg_type;
  h.operation = operation;
  const auto msg = build_message(h, {});
  for (auto& c : targets) c->send(msg);
  return targets.size();
}

// Returns nothing on success, else the error text. The TLS context is complete before the socket
// listens, and the port is known on return, though accepting waits for the whole cluster. After a
// failure, what was already stored in the members is released by stop(), which the destructor
// calls.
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
  // The server demands a client certificate that verifies against the CA loaded above. The second
  // flag has an effect only together with SSL_VERIFY_PEER.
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
  // Gives a listening descriptor or -1, closing the socket itself on failure so that the caller
  // can simply try another port. SO_REUSEADDR lets a restarted simulator bind again while old
  // connections linger in TIME_WAIT.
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
  // With port 0 the real number exists only after the bind, so it is read back from the socket.
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  listen_fd_ = fd;
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return "cannot create a pipe";
  // Counted before the thread exists; otherwise wait_zero() could see zero while the acceptor is
  // just starting.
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
  // Clients wait in the listen backlog until every node listens: the cluster information a node
  // hands out names every node's port.
  {
    std::unique_lock l(cluster_.m);
    // Stopping ends the wait too, since a failed start of another node means that `listening` may
    // not be set.
    cluster_.listening_cv.wait(l, [&] { return cluster_.listening || stopping_; });
  }
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listening socket, so waiting clients cannot delay a stop. The byte is not
    // read, which leaves the pipe readable.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: give the connections time to end instead of spinning.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Replies leave at once: a reply of more than one TLS record must not wait for the peer's
    // delayed acknowledgement.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A stop may have begun between poll and accept. No Connection has been made for the
    // descriptor yet, so it is closed here.
    if (stopping_) {
      close(fd);
      return;
    }
    auto c = std::make_shared<Connection>(*this, fd, ctx_.get(), core_.new_connection());
    {
      std::lock_guard l(conns_m_);
      // Entered before its thread starts, so that stop(), having joined the acceptor, finds each
      // live connection in the map.
      conns_[c->id()] = c;
    }
    threads_.add();
    // The thread is detached and its copy of `c` keeps the connection alive while it runs; the
    // maps hold weak pointers. Shutdown waits for it through the counter instead of a join.
    std::thread([this, c] {
      c->run();
      threads_.done();
    }).detach();
  }
}

// The order matters: the acceptor is woken and joined first, so no connection can be added any
// more; then the existing ones are asked to close and waited for; the descriptors are closed last,
// when no counted thread uses them.
void Simulator::NodeServer::stop() {
  // A later call, such as the destructor's after an explicit stop, does nothing.
  if (stopping_.exchange(true)) return;
  {
    // Without taking the lock, the notification could fall between the acceptor's check of the
    // condition and its sleep, and be lost.
    std::lock_guard l(cluster_.m);  // an acceptor still waiting for the other nodes sees it
  }
  cluster_.listening_cv.notify_all();
  // (The scheduler may be gone already: a node whose start failed is stopped after the others.)
  release_holds();
  // The pipe and the acceptor are missing when start() failed early, hence the checks here and at
  // the join.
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

Simulator::Simulator(Config cfg, std::shared_ptr<E2eServerFactory> e2e)
    : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(cfg);
  impl_->e2e = std::move(e2e);
  const std::string& lv = impl_->cfg.log_level;
  // An unknown level name falls back to info.
  g_level = lv == "quiet" ? Level::kQuiet
            : lv == "error" ? Level::kError
            : lv == "debug" ? Level::kDebug
                            : Level::kInfo;
}

Simulator::~Simulator() { stop(); }

// Starts the nodes one by one, then lets them accept together. On an error, stop() ends the nodes
// started so far; the failed one is not in the list yet and is stopped by its own destructor on
// return.
std::optional<std::string> Simulator::start() {
  Impl& m = *impl_;
  m.sched = std::make_unique<Scheduler>();
  m.cluster.version = m.cfg.settings.cluster_version;
  m.cluster.nodes = m.cfg.nodes;
  m.cluster.ports.assign(m.cfg.nodes.size(), 0);
  m.cluster.listening = false;
  uint16_t shared_port = 0;
  for (size_t i = 0; i < m.cfg.nodes.size(); ++i) {
    const NodeConfig& nc = m.cfg.nodes[i];
    // A factory given to the constructor takes precedence over the nodes' firmware certificates.
    // With neither, the node gets a null factory.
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
  {
    std::lock_guard l(m.cluster.m);
    // Set under the lock the acceptors wait with, after the ports are filled in, so the first
    // client served already sees the complete port list.
    m.cluster.listening = true;
  }
  m.cluster.listening_cv.notify_all();
  // Wiped only now because each NodeServer is built from these settings. The bytes are zeroed but
  // the strings keep their length, so this configuration no longer holds usable passwords.
  OPENSSL_cleanse(m.cfg.settings.admin_password.data(), m.cfg.settings.admin_password.size());
  for (CryptoUserConfig& u : m.cfg.settings.users) OPENSSL_cleanse(u.password.data(), u.password.size());
  if (auto err = m.open_control(*this)) {
    stop();
    return err;
  }
  m.started = true;
  if (!m.cfg.ready_file.empty()) {
    // Written under a temporary name and renamed once the stream is closed, so a process watching
    // for the ready file does not read half-written JSON.
    const std::string tmp = m.cfg.ready_file + ".tmp";
    {
      std::ofstream out(tmp);
      out << ready_json() << "\n";
    }
    std::rename(tmp.c_str(), m.cfg.ready_file.c_str());
  }
  return std::nullopt;
}

// The control socket closes first, then the nodes end. The scheduler goes last because the nodes
// hold a reference to it.
void Simulator::stop() {
  Impl& m = *impl_;
  m.close_control();
  for (auto& n : m.nodes) n->stop();
  m.nodes.clear();
  m.sched.reset();
}

// Gives the port really bound, which differs from the configuration when that says 0. The order is
// that of the configured nodes.
std::vector<NodeAddress> Simulator::addresses() const {
  std::vector<NodeAddress> out;
  for (const auto& n : impl_->nodes) {
    const NodeConfig& c = n->core().config();
    out.push_back({c.node_id, c.zone_id, c.address, n->port()});
  }
  return out;
}

// The "index" of a node is its position in the list, the same number that arm_fault() and trace()
// take.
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

// An index beyond the running nodes is ignored without notice, as is any call before start() or
// after stop().
void Simulator::arm_fault(size_t node, Fault f) {
  if (node < impl_->nodes.size()) impl_->nodes[node]->arm(f);
}

// Returns a copy taken under the node's trace lock. An unknown index gives an empty list, just
// like a node that has recorded nothing.
std::vector<TraceEntry> Simulator::trace(size_t node) const {
  if (node >= impl_->nodes.size()) return {};
  return impl_->nodes[node]->trace();
}


}  // namespace hsm_sim
