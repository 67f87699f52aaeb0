// What the simulator's server side shares between its files: logging, the TLS helpers, the
// thread counter, the scheduler of delayed replies, the cluster view, the node server and the
// simulator's own state. Not part of the library's interface.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hsm_sim/node.h"
#include "hsm_sim/sim.h"
#include "commands.h"

namespace hsm_sim {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kTraceLimit = 10000;
inline constexpr size_t kTraceDataLimit = 1024;
// The longest a hold fault keeps a connection waiting without `delay_ms`.
inline constexpr uint32_t kMaxHoldMs = 60000;

enum class Level { kQuiet, kError, kInfo, kDebug };
extern std::atomic<Level> g_level;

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

// The queued TLS errors as one line (clears the queue).
std::string ssl_errors();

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
  // Sends `bytes` on the connection of node `node` at `when`.
  void at(Clock::time_point when, size_t node, std::weak_ptr<Connection> c, std::vector<uint8_t> bytes);
  // Sends at once, in their order, what waits for a connection of node `node`.
  void release(size_t node);

 private:
  struct Item {
    size_t node;
    std::weak_ptr<Connection> c;
    std::vector<uint8_t> bytes;
  };
  void loop();
  std::mutex m_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Item> q_;
  bool stop_ = false;
  std::thread t_;
};

// What every node shares: the cluster's membership as the nodes announce it.
struct ClusterView {
  mutable std::mutex m;
  int32_t version = 1;
  std::vector<NodeConfig> nodes;  // enabled flag may change at run time
  std::vector<uint16_t> ports;
  // Set once every node listens (its port known); the nodes accept connections from then on.
  bool listening = false;
  std::condition_variable listening_cv;
};

class Simulator::NodeServer {
 public:
  NodeServer(size_t index, NodeConfig cfg, const Settings& s, ClusterView& cluster,
             Scheduler& sched, std::shared_ptr<E2eServerFactory> e2e)
      : index_(index), core_(cfg, s, static_cast<uint32_t>(index)), settings_(s), cluster_(cluster), sched_(sched),
        e2e_(std::move(e2e)) {
    // The node's users hold the administrator's password only as a salted hash.
    OPENSSL_cleanse(settings_.admin_password.data(), settings_.admin_password.size());
    settings_.admin_password.clear();
    for (CryptoUserConfig& u : settings_.users) OPENSSL_cleanse(u.password.data(), u.password.size());
    settings_.users.clear();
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
    if (e.event == "message") {
      redact_for_trace(e.opcode, e.data);
      redact_secret_input(e.command_type, e.opcode, e.data);
    }
    if (e.in_len < e.data.size()) e.in_len = e.data.size();
    if (e.data.size() > kTraceDataLimit) e.data.resize(kTraceDataLimit);
    if (trace_.size() >= kTraceLimit) trace_.pop_front();
    trace_.push_back(std::move(e));
  }
  std::vector<TraceEntry> trace() const {
    std::lock_guard l(trace_m_);
    return {trace_.begin(), trace_.end()};
  }
  // Calls `f` on each entry from sequence number `since` on, in order, under the trace's lock
  // (nothing is copied); the sequence number the next entry will get.
  template <typename F>
  uint64_t visit_trace(uint64_t since, F&& f) const {
    std::lock_guard l(trace_m_);
    auto it = std::partition_point(trace_.begin(), trace_.end(), [&](const TraceEntry& e) { return e.seq < since; });
    for (; it != trace_.end(); ++it) f(*it);
    return next_seq_;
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
  // A connection held by a hold fault waits here until `release`, the node's stop or `max`.
  void hold(std::chrono::milliseconds max) {
    std::unique_lock l(hold_m_);
    const uint64_t gen = hold_gen_;
    ++holding_;
    hold_cv_.wait_for(l, max, [&] { return hold_gen_ != gen || stopping_; });
    --holding_;
  }
  // Lets the connections held by a hold fault go on; how many were held.
  size_t release_holds() {
    std::lock_guard l(hold_m_);
    ++hold_gen_;
    hold_cv_.notify_all();
    return holding_;
  }
  // The control command: the held connections go on and the replies a delay fault still holds
  // back are sent at once; how many connections were held.
  size_t release() {
    sched_.release(index_);
    return release_holds();
  }
  // A reply a defer fault keeps back until `send_deferred` (its connection goes on meanwhile).
  void defer(std::weak_ptr<Connection> c, std::vector<uint8_t> reply) {
    std::lock_guard l(defer_m_);
    deferred_.emplace_back(std::move(c), std::move(reply));
  }
  // Sends the replies kept back, in arrival order; how many there were.
  size_t send_deferred();
  std::optional<Fault> take_fault(uint8_t msg_type, uint16_t opcode) {
    std::lock_guard l(fault_m_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->msg_type && *it->msg_type != msg_type) continue;
      if (it->opcode && *it->opcode != opcode) continue;
      if (it->skip > 0) {
        --it->skip;
        return std::nullopt;
      }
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
  // Sends a header-only notice (a hang stage, say) to every connection that ran the management
  // handshake; how many it went to.
  size_t notify_management(uint8_t msg_type, uint8_t operation);
  // Sends an unsolicited message (msg_type, status, payload; inconnid 0) the same way.
  size_t push_management(uint8_t msg_type, uint32_t status, std::span<const uint8_t> payload);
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

  std::mutex defer_m_;
  std::vector<std::pair<std::weak_ptr<Connection>, std::vector<uint8_t>>> deferred_;

  std::mutex hold_m_;
  std::condition_variable hold_cv_;
  uint64_t hold_gen_ = 0;
  size_t holding_ = 0;
};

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

  // The control socket (control.cpp): opened by start, closed by stop; an error text on failure.
  std::optional<std::string> open_control(Simulator& sim);
  void close_control();
  void control_loop(Simulator& sim);
};

}  // namespace hsm_sim
