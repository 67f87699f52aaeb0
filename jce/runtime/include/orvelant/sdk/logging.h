// The provider's logger: `LOGGER`, its records, the line format and the log writer task.
//
// Every part of the provider emits through the ORV_* front end (orvelant/util/log.h). bootstrap()
// installs LOGGER as the front end's sink: each record that passes the level is stamped with the
// time and the thread's identity on the emitting thread and put into one bounded queue of 1000
// records; one writer task on the runtime takes them out in order, formats each line and writes
// it to standard error or to a rolling log file. Until the writer runs, records wait in the
// queue; when the queue stays full for 12 attempts 1 ms apart, the record goes to standard error
// as "OrvelantLogger is full. " followed by its line.
//
// initialize_logging(block) reads the `logging` block, sets the level and starts the writer, or,
// when the writer runs already, hands it the new output (taken before its next line). LOGGER is
// never destroyed, and the writer is never stopped by a later start-up.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "orvelant/util/log.h"

namespace orvelant::sdk::logging {

using Level = util::log::Level;

inline constexpr size_t kLogQueueCapacity = 1000;

// One record, built on the emitting thread.
struct OrvelantLogMessage {
  std::chrono::system_clock::time_point timestamp;
  Level level = Level::Info;
  std::optional<std::string> message;
  std::optional<std::string> target;
  std::optional<std::string> module_path;
  std::optional<std::string> file;
  std::optional<std::string> line;
  std::optional<std::string> threadid;

  // "OrvelantLogMessage { timestamp: ..., level: ..., message: Some(\"...\"), ... }"
  std::string debug() const;
};

// The calling thread's identity, "ThreadId(N)": N from a process-wide counter starting at 1,
// given when the library creates the thread or, for other threads, on first use.
const std::string& thread_identity();

// The local time of `t` in RFC 3339 form with milliseconds (truncated): 2026-03-05T14:07:09.042
// followed by +HH:MM, -HH:MM or Z.
std::string rfc3339_local_millis(std::chrono::system_clock::time_point t);

// The record's line, ending in a line feed; nothing when target, message or threadid is absent.
// `pid` defaults to this process's id, read now.
std::optional<std::string> format_orvelant_log_message(const OrvelantLogMessage& record,
                                                       std::optional<pid_t> pid = std::nullopt);

// Writes `text` to standard error in one write (the logger's own reports and fallbacks).
void write_stderr(std::string_view text);

// Installs LOGGER (level info, a new queue of 1000) as the sink of the logging front end. Runs
// once per process; later calls do nothing.
void bootstrap();

// Reads the `logging` block (absent: standard error at level error), sets LOGGER's level and
// starts the writer task on RUNTIME, or gives the running writer the new output.
void initialize_logging(const nlohmann::json* block);

// LOGGER's level (the front end's filter).
Level logger_level();

}  // namespace orvelant::sdk::logging
