// A fake HSM server on one end of a socket pair, for the request-path tests: it reads whole
// messages (56-byte header and payload, read with the simulator's own header parser) and answers
// each with the replies a test function returns. Optionally it holds the firmware end of an
// end-to-end channel.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hsm_sim/frame.h"
#include "mgmt/mgmt_e2e.h"
#include "mgmt/mgmt_server.h"
#include "orv/e2e.h"

namespace shelltest {

using Bytes = std::vector<uint8_t>;

struct Received {
  hsm_sim::Header h;
  Bytes payload;
};

// What the peer writes back: whole messages, each optionally after a pause and split into pieces
// written apart (to test readers that must wait for the rest).
struct Out {
  Bytes bytes;
  std::vector<size_t> cuts;  // offsets where the message is split, in order
  int pause_ms = 0;          // before each piece after the first
};

class FakePeer {
 public:
  using Handler = std::function<std::vector<Out>(const Received&)>;

  // fds[0] is for the shell, fds[1] for the peer.
  explicit FakePeer(Handler h) : handler_(std::move(h)) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~FakePeer() {
    stop_ = true;
    if (fds_[1] >= 0) shutdown(fds_[1], SHUT_RDWR);
    thread_.join();
    if (fds_[1] >= 0) close(fds_[1]);
    if (fds_[0] >= 0) close(fds_[0]);
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  int shell_fd() const { return fds_[0]; }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> g(m_);
    return received_;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m_);
    return received_.size();
  }
  // Writes bytes to the shell outside any exchange.
  void push(const Bytes& b) { write_all(b.data(), b.size()); }

  // Returns once the peer has read everything the shell wrote before the call (false only when
  // the hang guard ran out): a marker message goes down the shell's end behind it, and the peer
  // neither records nor answers the marker. Only while the shell is not writing.
  bool sync() {
    uint64_t n = 0;
    {
      std::lock_guard<std::mutex> g(m_);
      n = ++sync_sent_;
    }
    hsm_sim::Header h;
    h.msg_type = kSyncType;
    h.op_ctx = kSyncMark;
    h.pending_req = n;
    const Bytes marker = hsm_sim::build_message(h, {});
    for (size_t at = 0; at < marker.size();) {
      const ssize_t w = ::send(fds_[0], marker.data() + at, marker.size() - at, MSG_NOSIGNAL);
      if (w <= 0) return false;
      at += static_cast<size_t>(w);
    }
    std::unique_lock<std::mutex> g(m_);
    return synced_cv_.wait_for(g, std::chrono::seconds(60), [&] { return sync_seen_ >= n; });
  }

  // A reply header for a request, as the simulator builds one.
  static Bytes reply(const hsm_sim::Header& req, uint32_t status, const Bytes& payload) {
    return hsm_sim::build_message(hsm_sim::reply_header(req, status, payload.size()), payload);
  }
  static Bytes message(uint8_t msg_type, uint16_t opcode, const Bytes& payload, uint32_t status = 0) {
    hsm_sim::Header h;
    h.msg_type = msg_type;
    h.opcode = opcode;
    h.status = status;
    h.in_len = static_cast<uint16_t>(payload.size());
    return hsm_sim::build_message(h, payload);
  }

 private:
  bool read_exact(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd pf{fds_[1], POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) {
        if (stop_) return false;
        continue;
      }
      const ssize_t r = ::read(fds_[1], p + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void write_all(const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fds_[1], p, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void run() {
    for (;;) {
      uint8_t raw[hsm_sim::kHeaderSize];
      if (!read_exact(raw, sizeof raw)) return;
      auto h = hsm_sim::Header::parse(raw);
      if (!h) return;
      Received r{*h, Bytes(h->in_len)};
      if (h->in_len != 0 && !read_exact(r.payload.data(), r.payload.size())) return;
      if (h->msg_type == kSyncType && h->op_ctx == kSyncMark) {
        std::lock_guard<std::mutex> g(m_);
        sync_seen_ = h->pending_req;
        synced_cv_.notify_all();
        continue;
      }
      {
        std::lock_guard<std::mutex> g(m_);
        received_.push_back(r);
      }
      for (const Out& o : handler_(r)) {
        size_t at = 0;
        std::vector<size_t> cuts = o.cuts;
        cuts.push_back(o.bytes.size());
        for (size_t cut : cuts) {
          if (at != 0 && o.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.pause_ms));
          write_all(o.bytes.data() + at, cut - at);
          at = cut;
        }
      }
    }
  }

  static constexpr uint8_t kSyncType = 0xEE;
  static constexpr uint64_t kSyncMark = 0x53594E43464B5052u;

  Handler handler_;
  int fds_[2] = {-1, -1};
  std::condition_variable synced_cv_;
  uint64_t sync_sent_ = 0;
  uint64_t sync_seen_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<Received> received_;
  std::atomic<bool> stop_{false};
};

// A server record of the shell attached to the shell's end of a peer (plain, connected).
struct PeerServer {
  server_config cfg{};
  mgmt_server s;
  explicit PeerServer(int fd, const char* name = "peer") {
    std::snprintf(cfg.name, sizeof cfg.name, "%s", name);
    std::snprintf(cfg.hostname, sizeof cfg.hostname, "127.0.0.1");
    std::snprintf(cfg.owner_cert_path, sizeof cfg.owner_cert_path, "%s/owner.crt", ORV_TEST_PKI_DIR);
    cfg.e2e = 1;
    cfg.enable = 1;
    s.config = &cfg;
    attach_plain_socket(&s.conn, fd);
    std::snprintf(s.conn.hostname, sizeof s.conn.hostname, "127.0.0.1");
    s.connected.store(1);
  }
  ~PeerServer() {
    s.conn.fd = -1;  // the peer owns the socket pair
    e2e_encryption_cleanup_resources(s.e2e);
    s.e2e = nullptr;
    free(s.key_list);
    s.key_list = nullptr;
  }
};

}  // namespace shelltest
