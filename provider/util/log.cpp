/*
 * Sends log messages to a replaceable sink, or to stderr when none is installed. The level is a
 * separate atomic that write() does not consult, so a message passed to write() is emitted
 * whatever the level is.
 */
#include "orvelant/util/log.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace orvelant::util::log {

namespace {

std::atomic<Level> g_level{Level::Info};

// The installed sink. Never destroyed: worker threads may still log while the process exits.
struct SinkSlot {
  std::mutex mu;
  std::shared_ptr<const Sink> sink;
};
SinkSlot& sink_slot() {
  static auto* slot = new SinkSlot();
  return *slot;
}

void stderr_sink(Level l, std::string_view target, std::string_view message) {
  fmt::print(stderr, "{:<5} [{}] {}\n", to_string(l), target, message);
}

}  // namespace

std::string_view to_string(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "?";
}

Sink set_sink(Sink sink) {
  // An empty Sink is stored as a null pointer, which brings the stderr output back.
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  auto& slot = sink_slot();
  std::lock_guard lock(slot.mu);
  auto prev = std::exchange(slot.sink, std::move(next));
  return prev ? *prev : Sink();
}

void set_level(Level l) { g_level.store(l, std::memory_order_relaxed); }
Level level() { return g_level.load(std::memory_order_relaxed); }

void write(Level l, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    auto& slot = sink_slot();
    std::lock_guard lock(slot.mu);
    // Only the pointer is copied under the lock. The sink then runs unlocked, so it may log or
    // call set_sink itself, and it stays alive if replaced meanwhile.
    sink = slot.sink;
  }
  if (sink) {
    (*sink)(l, target, message);
  } else {
    stderr_sink(l, target, message);
  }
}

}  // namespace orvelant::util::log
