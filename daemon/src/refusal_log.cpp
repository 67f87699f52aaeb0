#include "refusal_log.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "qyvd/daemon_log.h"

namespace refusal_log {

namespace {

using clock = std::chrono::steady_clock;

thread_local uint64_t t_conn = 0;
thread_local int t_pid = 0;

// Whom a count is for: a process (conn 0), a connection of an unknown process (pid 0), or, once
// kRequesters are followed, every other requester (both 0).
struct who {
  int pid;
  uint64_t conn;
  const char* reason;
  bool operator<(const who& o) const { return std::tie(pid, conn, reason) < std::tie(o.pid, o.conn, o.reason); }
};

struct count {
  uint64_t logged = 0;   // lines written in full
  uint64_t pending = 0;  // refusals counted since the last count line
  uint16_t level = QYV_LOG_ERR;
  const char* func = "";
  std::string text;  // the last refusal's text, one line
  clock::time_point last_line{};
};

std::mutex g_lock;
std::map<who, count> g_counts;
std::atomic<int> g_interval_ms{60000};

void write_count(const count& c) {
  qyv_log(c.level, c.func, "%llu more requests refused: %s", static_cast<unsigned long long>(c.pending),
          c.text.c_str());
}

// The counts due, taken out under the lock and written after it.
std::vector<count> due_counts(clock::time_point now) {
  std::vector<count> due;
  const auto interval = std::chrono::milliseconds(g_interval_ms.load(std::memory_order_relaxed));
  for (auto it = g_counts.begin(); it != g_counts.end();) {
    count& c = it->second;
    if (c.pending > 0 && now - c.last_line >= interval) {
      due.push_back(c);
      c.pending = 0;
      c.last_line = now;
    }
    // A requester quiet for an interval, with nothing to tell, is forgotten (its next refusal is
    // told in full again).
    if (c.pending == 0 && now - c.last_line >= interval && c.logged >= kFirstInFull)
      it = g_counts.erase(it);
    else
      ++it;
  }
  return due;
}

size_t requesters_followed() {
  size_t n = 0;
  const who* last = nullptr;
  for (const auto& [w, c] : g_counts) {
    if (last == nullptr || last->pid != w.pid || last->conn != w.conn) ++n;
    last = &w;
  }
  return n;
}

}  // namespace

requester::requester(uint64_t conn, int pid) : conn_(t_conn), pid_(t_pid) {
  t_conn = conn;
  t_pid = pid;
}

requester::~requester() {
  t_conn = conn_;
  t_pid = pid_;
}

void refused(uint16_t level, const char* func, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  one_line(text);
  const clock::time_point now = clock::now();
  bool in_full = false;
  std::vector<count> due;
  {
    std::lock_guard<std::mutex> g(g_lock);
    due = due_counts(now);
    who w{t_pid, t_pid > 0 ? 0 : t_conn, fmt};
    if (g_counts.find(w) == g_counts.end() && requesters_followed() >= static_cast<size_t>(kRequesters))
      w = who{0, 0, fmt};
    auto [it, added] = g_counts.try_emplace(w);
    count& c = it->second;
    if (added) c.last_line = now;
    c.level = level;
    c.func = func;
    if (c.logged < kFirstInFull) {
      ++c.logged;
      c.last_line = now;
      in_full = true;
    } else {
      c.text = text;
      ++c.pending;
      const auto interval = std::chrono::milliseconds(g_interval_ms.load(std::memory_order_relaxed));
      if (now - c.last_line >= interval) {
        due.push_back(c);
        c.pending = 0;
        c.last_line = now;
      }
    }
  }
  for (const count& c : due) write_count(c);
  if (in_full) qyv_log(level, func, "%s", text);
}

void flush() {
  std::vector<count> due;
  {
    std::lock_guard<std::mutex> g(g_lock);
    due = due_counts(clock::now());
  }
  for (const count& c : due) write_count(c);
}

void set_interval_ms(int ms) { g_interval_ms.store(ms > 0 ? ms : 1, std::memory_order_relaxed); }

void reset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_counts.clear();
}

}  // namespace refusal_log
