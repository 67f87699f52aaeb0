// The rolling log file: one file per UTC hour or day (or one file for ever), named
// <prefix>.YYYY-MM-DD-HH, <prefix>.YYYY-MM-DD or <prefix> in the log directory.
//
// Files are opened for appending and created when missing; when the first open fails, the
// directory and its parents are created and the open is tried once more. The first write at or
// after the next UTC hour or day opens the file of the write's own period; if that fails, writing
// goes on to the old file and "Couldn't create writer for logs: " is reported on standard error.
// Old files are never removed. The clock is injectable for tests.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "orvelant/sdk/logging_options.h"

namespace orvelant::sdk::logging {

class RollingFileAppender {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static std::expected<std::unique_ptr<RollingFileAppender>, std::error_code> create(
      std::string directory, std::string prefix, LogRotationInterval interval,
      Clock clock = [] { return std::chrono::system_clock::now(); });
  ~RollingFileAppender();
  RollingFileAppender(const RollingFileAppender&) = delete;
  RollingFileAppender& operator=(const RollingFileAppender&) = delete;

  // Writes the whole text (rotating first when a period has ended).
  std::error_code write(std::string_view text);
  // The file written to now.
  const std::string& path() const { return path_; }

  // The file name of the period containing `t` (UTC).
  static std::string file_name(std::string_view prefix, LogRotationInterval interval,
                               std::chrono::system_clock::time_point t);

 private:
  RollingFileAppender(std::string directory, std::string prefix, LogRotationInterval interval,
                      Clock clock);
  std::error_code open_for(std::chrono::system_clock::time_point t, int& fd, std::string& path);
  void set_next_boundary(std::chrono::system_clock::time_point t);

  std::string directory_;
  std::string prefix_;
  LogRotationInterval interval_;
  Clock clock_;
  int fd_ = -1;
  std::string path_;
  std::chrono::system_clock::time_point next_boundary_;
};

}  // namespace orvelant::sdk::logging
