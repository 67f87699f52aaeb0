// A scripted fake of the client daemon for transport tests: listens on loopback TCP or on the
// daemon's abstract Unix-domain socket and serves each accepted connection with a script.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorlin::test::fake {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
inline uint32_t get32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}
inline uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// A reply header: status, req_id, payload length, req_type, msg_type/opcode as given.
inline Bytes reply(uint32_t req_id, uint32_t status, const Bytes& payload, uint8_t req_type = 0, uint8_t msg_type = 'V',
            uint16_t opcode = 0) {
  Bytes b(56, 0);
  put32(b, 0, status);
  put32(b, 4, req_id);
  put16(b, 18, static_cast<uint16_t>(payload.size() & 0xFFFF));
  put16(b, 54, static_cast<uint16_t>(payload.size() >> 16));
  put16(b, 20, opcode);
  b[48] = msg_type;
  b[51] = req_type;
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline bool read_all(int fd, uint8_t* p, size_t n, int ms = 5000) {
  size_t got = 0;
  while (got < n) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, ms) <= 0) return false;
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

inline void write_all(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// One message from the client: header and in_len bytes; nullopt on close or after `ms` without
// a byte (-1: no limit, for a connection that stays open until the client or the test ends it).
inline std::optional<Bytes> read_message(int fd, int ms = 5000) {
  Bytes m(56);
  if (!read_all(fd, m.data(), 56, ms)) return std::nullopt;
  const uint16_t in_len = get16(m, 16);
  m.resize(56 + in_len);
  if (in_len && !read_all(fd, m.data() + 56, in_len, ms)) return std::nullopt;
  return m;
}

// Returns once what was written to `fd` has reached the other end: a TCP socket's send queue holds
// no unacknowledged byte (on a Unix-domain socket a write is already in the peer's queue when it
// returns). False only when the hang guard of 60 s ran out.
inline bool delivered(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family == AF_UNIX) return true;
  for (int i = 0; i < 60000; ++i) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Fake daemon: accepts connections; each one is served by `script` on its own thread.
class FakeDaemon {
 public:
  using Script = std::function<void(int fd)>;
  explicit FakeDaemon(bool unix_socket, Script script) : script_(std::move(script)) {
    if (unix_socket) {
      daemon_id_ = 700000 + static_cast<uint32_t>(::getpid() % 100000);
      lfd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const std::string name = "#/etc/vorlin/daemon_socket" + std::to_string(daemon_id_);
      std::memcpy(a.sun_path, name.data(), name.size());
      a.sun_path[0] = '\0';
      EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    } else {
      lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    EXPECT_EQ(::listen(lfd_, 16), 0);
    acceptor_ = std::thread([this] {
      for (int i = 0; i < 16 && !stop_; ++i) {
        pollfd pf{lfd_, POLLIN, 0};
        if (::poll(&pf, 1, 100) <= 0) {
          --i;
          continue;
        }
        const int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) continue;
        ++accepted_;
        std::lock_guard<std::mutex> g(m_);
        fds_.push_back(fd);
        if (script_) workers_.emplace_back([this, fd] { script_(fd); });
      }
    });
  }
  ~FakeDaemon() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard<std::mutex> g(m_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }
  uint16_t port() const { return port_; }
  uint32_t daemon_id() const { return daemon_id_; }
  int accepted() const { return accepted_; }
  // The n-th accepted connection (a hang guard of 60 s).
  int fd(size_t n) {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (fds_.size() > n) return fds_[n];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  Script script_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  uint32_t daemon_id_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex m_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Echo script: answers every request with status 0 and the bytes 0x00, 0x01, ... of its declared
// output length; records every message.
struct Recorder {
  std::mutex m;
  std::vector<Bytes> seen;
  void add(const Bytes& b) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(b);
  }
  std::vector<Bytes> all() {
    std::lock_guard<std::mutex> g(m);
    return seen;
  }
};

inline FakeDaemon::Script echo(Recorder* rec) {
  return [rec](int fd) {
    while (auto m = read_message(fd)) {
      rec->add(*m);
      const uint32_t len = get16(*m, 18) | static_cast<uint32_t>(get16(*m, 54)) << 16;
      Bytes p(len);
      for (uint32_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(i);
      if ((*m)[48] == 'U' && (*m)[49] == 8) p = {2, 3};
      if ((*m)[48] == 'U' && (*m)[49] == 10) p.clear();
      write_all(fd, reply(get32(*m, 4), 0, p, (*m)[51], (*m)[48], get16(*m, 20)));
    }
  };
}


}  // namespace vorlin::test::fake
