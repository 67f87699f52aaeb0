// One accepted TLS connection of a node: its thread reads messages, answers them (the node's
// commands, the start-up messages, the end-to-end channel) and writes the queued replies.
#pragma once

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "hsm_sim/e2e_channel.h"
#include "hsm_sim/frame.h"
#include "sim_internal.h"

namespace hsm_sim {

inline constexpr size_t kMaxQueuedBytes = 64u << 20;  // replies queued on one connection

// Message types a client sends about its cluster operations (cluster_notices.cpp): taken
// silently, except a key addition or tombstone that carries a request id.
extern const std::array<uint8_t, 6> kClusterNoticeTypes;
inline constexpr uint8_t kKeyAdditionNotice = 4;
inline constexpr uint8_t kKeyTombstoneNotice = 7;
// A daemon's request to refresh a triple-DES key (20), answered by message 108.
inline constexpr uint8_t kDes3MitigationRequest = 20;
inline constexpr uint8_t kDes3MitigationDone = 108;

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
  // Messages answered by the connection itself, one handler per message type.
  using MessageHandler = std::optional<std::vector<uint8_t>> (Connection::*)(
      const Header&, std::span<const uint8_t>, TraceEntry&, const std::optional<Fault>&);
  using MessageTable = std::array<MessageHandler, 256>;
  static const MessageTable& messages();
#define HSM_SIM_MESSAGE_HANDLER(name)                                                      \
  std::optional<std::vector<uint8_t>> name(const Header& h, std::span<const uint8_t> payload, \
                                           TraceEntry& t, const std::optional<Fault>& f);
  HSM_SIM_MESSAGE_HANDLER(on_empty_ok)
  HSM_SIM_MESSAGE_HANDLER(on_version)
  HSM_SIM_MESSAGE_HANDLER(on_component_version)
  HSM_SIM_MESSAGE_HANDLER(on_pek_handover)
  HSM_SIM_MESSAGE_HANDLER(on_server_info)
  HSM_SIM_MESSAGE_HANDLER(on_cluster_info)
  HSM_SIM_MESSAGE_HANDLER(on_e2e_init)
  HSM_SIM_MESSAGE_HANDLER(on_e2e_handshake)
  HSM_SIM_MESSAGE_HANDLER(on_cluster_notice)  // cluster_notices.cpp
  HSM_SIM_MESSAGE_HANDLER(on_3des_mitigation)  // cluster_notices.cpp
#undef HSM_SIM_MESSAGE_HANDLER
  // `cut`: the command's own reply data is cut to that many bytes before it is sealed (the
  // `short` fault with `inner`).
  std::vector<uint8_t> encrypted(const Header& h, std::span<const uint8_t> payload,
                                 TraceEntry& t, std::optional<uint32_t> forced = std::nullopt,
                                 std::optional<uint32_t> cut = std::nullopt);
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

}  // namespace hsm_sim
