// The yardstick of the daemon's request path: a bare epoll relay, a local Unix socket in and a TCP
// connection out per client, on a few threads, which copies bytes both ways and does nothing else.
// What it costs per forwarded request is what any relay costs on this machine; the daemon's CPU
// per request is read against it.
// Given a TLS client context, the relay speaks TLS to the server itself (the daemon's job: plain
// requests in on the local socket, TLS out) instead of passing a TLS session of its client
// through: it reads each server record in one read where it can, and otherwise still only copies.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace relay_floor {

struct Pair;

class Relay {
 public:
  Relay() = default;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() { stop(); }

  // Listens on the abstract Unix socket `name` (without the leading zero byte) and relays every
  // accepted connection to 127.0.0.1:`port` on one of `threads` event threads (round robin), over
  // TLS with `tls` when it is given (the relay holds a reference to it until it stops).
  bool start(const std::string& name, uint16_t port, int threads = 4, SSL_CTX* tls = nullptr);
  void stop();
  // CPU seconds the relay's threads have run so far.
  double cpu_seconds() const;

 private:
  struct Loop {
    int ep = -1;
    std::thread thread;
  };
  void run(Loop* loop, bool acceptor);
  void accept_one(int listen_fd);
  void close_pair(int ep, Pair* p);

  std::vector<Loop> loops_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* tls_ = nullptr;
  unsigned next_ = 0;
  std::atomic<bool> stopping_{false};
  // This relay's connections and its threads' CPU clocks (the benchmark runs two relays side by
  // side: stopping one must not free the other's connections under its threads).
  std::mutex pairs_lock_;
  std::set<Pair*> pairs_;
  mutable std::mutex clocks_lock_;
  std::vector<clockid_t> clocks_;
};

}  // namespace relay_floor
