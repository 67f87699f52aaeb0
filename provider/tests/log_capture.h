// Captures provider log records for the duration of a test.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvelant/util/log.h"

namespace orvelant::testing {

class LogCapture {
 public:
  struct Record {
    util::log::Level level;
    std::string target;
    std::string message;
    std::chrono::steady_clock::time_point at;  // when it was logged
  };
  explicit LogCapture(util::log::Level level = util::log::Level::Trace) : prev_level_(util::log::level()) {
    util::log::set_level(level);
    // The sink owns what it writes to: a record being written on another thread when the
    // capture ends still lands in live memory.
    prev_sink_ = util::log::set_sink([s = s_](util::log::Level l, std::string_view t, std::string_view m) {
      std::lock_guard lock(s->mu);
      s->records.push_back({l, std::string(t), std::string(m), std::chrono::steady_clock::now()});
    });
  }
  ~LogCapture() {
    util::log::set_sink(prev_sink_);
    util::log::set_level(prev_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::lock_guard lock(s_->mu);
    return s_->records;
  }
  std::vector<std::string> messages(util::log::Level l) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == l) out.push_back(r.message);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(s_->mu);
    s_->records.clear();
  }
  // Everything that was logged, one record per line.
  std::string all() const {
    std::string out;
    for (const auto& r : records()) out += r.message + "\n";
    return out;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<Record> records;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
  util::log::Sink prev_sink_;
  util::log::Level prev_level_;
};

}  // namespace orvelant::testing
