// The `logging` block of the provider configuration.
//
//   {"log_type": "file", "log_file": "/var/log/provider/provider.log",
//    "log_interval": "daily", "log_level": "info"}
//   {"log_type": "term", "log_level": "warn"}
//
// `log_type` is "file" or "term" (case-sensitive); `log_file` must be an absolute path (its
// directory holds the files, its last component is their prefix); `log_interval` is "never",
// "hourly" or "daily" (default daily); `log_level` names a level in any case, or is "1" (error)
// to "5" (trace) (default info for files, error for the terminal). Other keys are ignored.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "orvelant/util/log.h"

namespace orvelant::sdk::logging {

inline constexpr std::string_view kOptionsTarget =
    "orvelant_sdk_common::logging::logging_options_deserializer";

enum class LogRotationInterval { Never, Hourly, Daily };

struct FileLogOptions {
  std::string log_file;
  LogRotationInterval log_interval = LogRotationInterval::Daily;
  util::log::Level log_level = util::log::Level::Info;
  bool operator==(const FileLogOptions&) const = default;
};

struct TermLogOptions {
  util::log::Level log_level = util::log::Level::Error;
  bool operator==(const TermLogOptions&) const = default;
};

using LoggingOptions = std::variant<FileLogOptions, TermLogOptions>;

// Used when the block is absent or cannot be read.
inline LoggingOptions default_logging_options() { return TermLogOptions{}; }
util::log::Level options_level(const LoggingOptions& o);

// A level text: a number 1-5 (read as an unsigned decimal: "03" and "+3" are info) or a level
// name in any case. The error is the level parser's own text.
std::expected<util::log::Level, std::string> parse_log_level(std::string_view text);

// Reads the block; the error is the reader's text (as it follows "Error: " in the report). A bad
// `log_file` or `log_level` text also logs an error record (target kOptionsTarget).
std::expected<LoggingOptions, std::string> parse_logging_options(const nlohmann::json& block);

}  // namespace orvelant::sdk::logging
