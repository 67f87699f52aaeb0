#include "relay_floor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

namespace relay_floor {

// Both directions of one relayed connection; both descriptors live on one event thread.
struct Side {
  int from;
  int to;
  Pair* pair;
};
struct Pair {
  Side in;   // client -> server
  Side out;  // server -> client
  SSL* ssl;  // the TLS session with the server, or null when the client's own passes through
};

namespace {

// Waits (bounded) until the descriptor can be written or read.
bool wait_for(int fd, short events) {
  pollfd pf{fd, events, 0};
  return ::poll(&pf, 1, 5000) > 0;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN && wait_for(fd, POLLOUT)) continue;
    return false;
  }
  return true;
}

// A TLS write of the whole buffer (the session's socket is non-blocking).
bool tls_write_all(SSL* ssl, int fd, const char* p, size_t n) {
  while (n > 0) {
    const int k = SSL_write(ssl, p, static_cast<int>(n));
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
      continue;
    }
    const int err = SSL_get_error(ssl, k);
    if ((err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) ||
        !wait_for(fd, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN))
      return false;
  }
  return true;
}

// Whatever the server's TLS session holds for the client goes to it: false when the session or
// the client ended. Read ahead, a record usually comes in one read; the loop ends when nothing
// more is buffered (the socket's next readiness brings the rest).
bool tls_to_client(SSL* ssl, int client, char* buf, size_t size) {
  for (;;) {
    const int k = SSL_read(ssl, buf, static_cast<int>(size));
    if (k > 0) {
      if (!write_all(client, buf, static_cast<size_t>(k))) return false;
      if (SSL_has_pending(ssl) == 0) return true;
      continue;
    }
    const int err = SSL_get_error(ssl, k);
    ERR_clear_error();
    return err == SSL_ERROR_WANT_READ;
  }
}

void free_pair(Pair* p) {
  if (p->ssl != nullptr) SSL_free(p->ssl);
  close(p->in.from);
  close(p->out.from);
  delete p;
}

}  // namespace

void Relay::close_pair(int ep, Pair* p) {
  epoll_ctl(ep, EPOLL_CTL_DEL, p->in.from, nullptr);
  epoll_ctl(ep, EPOLL_CTL_DEL, p->out.from, nullptr);
  {
    std::lock_guard g(pairs_lock_);
    pairs_.erase(p);
  }
  free_pair(p);
}

bool Relay::start(const std::string& name, uint16_t port, int threads, SSL_CTX* tls) {
  port_ = port;
  if (tls != nullptr && SSL_CTX_up_ref(tls) != 1) return false;
  tls_ = tls;
  stopping_ = false;
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof a.sun_path) return false;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_fd_, 128) != 0)
    return false;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  loops_ = std::vector<Loop>(static_cast<size_t>(threads < 1 ? 1 : threads));
  for (Loop& l : loops_) {
    l.ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = nullptr;  // the wake descriptor
    epoll_ctl(l.ep, EPOLL_CTL_ADD, wake_fd_, &e);
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = &listen_fd_;
  epoll_ctl(loops_[0].ep, EPOLL_CTL_ADD, listen_fd_, &e);
  for (size_t i = 0; i < loops_.size(); ++i) loops_[i].thread = std::thread(&Relay::run, this, &loops_[i], i == 0);
  return true;
}

void Relay::accept_one(int listen_fd) {
  const int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c < 0) return;
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(c);
    if (s >= 0) close(s);
    return;
  }
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The TLS handshake runs here, on the blocking socket, before the pair is served.
  SSL* ssl = tls_ != nullptr ? SSL_new(tls_) : nullptr;
  if (ssl != nullptr) SSL_set_read_ahead(ssl, 1);
  if (tls_ != nullptr && (ssl == nullptr || SSL_set_fd(ssl, s) != 1 || SSL_connect(ssl) != 1)) {
    ERR_clear_error();
    if (ssl != nullptr) SSL_free(ssl);
    close(c);
    close(s);
    return;
  }
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  auto* p = new Pair{{c, s, nullptr}, {s, c, nullptr}, ssl};
  p->in.pair = p->out.pair = p;
  {
    std::lock_guard g(pairs_lock_);
    pairs_.insert(p);
  }
  const int ep = loops_[next_++ % loops_.size()].ep;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = &p->in;
  epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
  e.data.ptr = &p->out;
  epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
}

void Relay::run(Loop* loop, bool acceptor) {
  pthread_setname_np(pthread_self(), "relay_floor");  // apart from the clients in a profile
  {
    clockid_t id;
    if (pthread_getcpuclockid(pthread_self(), &id) == 0) {
      std::lock_guard g(clocks_lock_);
      clocks_.push_back(id);
    }
  }
  static thread_local char buf[1 << 16];
  epoll_event ev[64];
  while (!stopping_.load(std::memory_order_relaxed)) {
    const int n = epoll_wait(loop->ep, ev, 64, -1);
    for (int i = 0; i < n; ++i) {
      void* tag = ev[i].data.ptr;
      if (tag == nullptr) continue;  // woken to stop
      if (acceptor && tag == &listen_fd_) {
        accept_one(listen_fd_);
        continue;
      }
      auto* side = static_cast<Side*>(tag);
      SSL* ssl = side->pair->ssl;
      if (ssl != nullptr && side == &side->pair->out) {
        if (tls_to_client(ssl, side->to, buf, sizeof buf)) continue;
      } else {
        const ssize_t k = ::recv(side->from, buf, sizeof buf, 0);
        if (k > 0 && (ssl != nullptr ? tls_write_all(ssl, side->to, buf, static_cast<size_t>(k))
                                     : write_all(side->to, buf, static_cast<size_t>(k))))
          continue;
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      }
      // End of either side: both go; the other side's event of this batch, if any, is skipped.
      Pair* p = side->pair;
      for (int j = i + 1; j < n; ++j)
        if (ev[j].data.ptr == &p->in || ev[j].data.ptr == &p->out) ev[j].data.ptr = nullptr;
      close_pair(loop->ep, p);
    }
  }
}

void Relay::stop() {
  if (loops_.empty()) return;
  stopping_ = true;
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  for (Loop& l : loops_)
    if (l.thread.joinable()) l.thread.join();
  for (Loop& l : loops_) close(l.ep);
  loops_.clear();
  {
    std::lock_guard g(pairs_lock_);
    for (Pair* p : pairs_) free_pair(p);
    pairs_.clear();
  }
  {
    std::lock_guard g(clocks_lock_);
    clocks_.clear();
  }
  close(listen_fd_);
  close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
  if (tls_ != nullptr) SSL_CTX_free(tls_);
  tls_ = nullptr;
}

double Relay::cpu_seconds() const {
  std::lock_guard g(clocks_lock_);
  double s = 0;
  for (clockid_t id : clocks_) {
    timespec t{};
    if (clock_gettime(id, &t) == 0) s += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }
  return s;
}

}  // namespace relay_floor
