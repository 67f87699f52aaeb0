/*
 * Appends text to a file named after the current UTC period and changes files when the clock
 * reaches a stored boundary. create() opens the first file and sets the boundary; each write()
 * compares the clock with it before writing. A new file is opened before the old one is closed, so
 * a failed open leaves a usable descriptor. There is no locking, so calls of write() on one object
 * must not overlap.
 */
#include "orvelant/sdk/rolling_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <utility>

#include "orvelant/sdk/logging.h"

namespace orvelant::sdk::logging {

namespace {

using std::chrono::system_clock;

std::tm utc_tm(system_clock::time_point t) {
  // Rounded down explicitly, so a time before 1970 with a fraction falls in the second that
  // contains it.
  std::time_t secs = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

}  // namespace

// For prefix "p.log" at 2026-03-06 01:30 UTC, hourly gives "p.log.2026-03-06-01" and daily
// "p.log.2026-03-06". Zero padding makes the names sort by time.
std::string RollingFileAppender::file_name(std::string_view prefix, LogRotationInterval interval,
                                           system_clock::time_point t) {
  std::tm tm = utc_tm(t);
  switch (interval) {
    case LogRotationInterval::Never: return std::string(prefix);
    case LogRotationInterval::Hourly:
      return fmt::format("{}.{:04}-{:02}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour);
    case LogRotationInterval::Daily:
      return fmt::format("{}.{:04}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday);
  }
  return std::string(prefix);
}

RollingFileAppender::RollingFileAppender(std::string directory, std::string prefix,
                                         LogRotationInterval interval, Clock clock)
    : directory_(std::move(directory)),
      prefix_(std::move(prefix)),
      interval_(interval),
      clock_(std::move(clock)) {}

RollingFileAppender::~RollingFileAppender() {
  // The descriptor is still -1 when create() failed to open the first file.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<RollingFileAppender>, std::error_code> RollingFileAppender::create(
    std::string directory, std::string prefix, LogRotationInterval interval, Clock clock) {
  std::unique_ptr<RollingFileAppender> a(
      new RollingFileAppender(std::move(directory), std::move(prefix), interval, std::move(clock)));
  // One clock reading serves both name and boundary. With two readings around midnight,
  // yesterday's file could get tomorrow's boundary and be used a day too long.
  auto now = a->clock_();
  if (auto ec = a->open_for(now, a->fd_, a->path_)) return std::unexpected(ec);
  a->set_next_boundary(now);
  return a;
}

// Sets fd and path only on success, so the caller's values survive a failure.
std::error_code RollingFileAppender::open_for(system_clock::time_point t, int& fd,
                                              std::string& path) {
  std::string p = directory_ + "/" + file_name(prefix_, interval_, t);
  // Log lines can tell much about the system: the file is for its owner only.
  auto open_it = [&] { return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); };
  int f = open_it();
  if (f < 0) {
    std::error_code dir_ec;
    // Its error is ignored because the second open decides, and that open's errno is what gets
    // returned.
    std::filesystem::create_directories(directory_, dir_ec);
    f = open_it();
  }
  if (f < 0) return {errno, std::generic_category()};
  fd = f;
  path = std::move(p);
  return {};
}

void RollingFileAppender::set_next_boundary(system_clock::time_point t) {
  switch (interval_) {
    case LogRotationInterval::Never: next_boundary_ = system_clock::time_point::max(); return;
    case LogRotationInterval::Hourly:
      // 14:07 gives 15:00, and exactly 15:00 gives 16:00. Counting from the epoch makes whole
      // hours and days match the UTC names of file_name.
      next_boundary_ = std::chrono::floor<std::chrono::hours>(t) + std::chrono::hours(1);
      return;
    case LogRotationInterval::Daily:
      next_boundary_ = std::chrono::floor<std::chrono::days>(t) + std::chrono::days(1);
      return;
  }
}

std::error_code RollingFileAppender::write(std::string_view text) {
  auto now = clock_();
  if (now >= next_boundary_) {
    int fd = -1;
    std::string path;
    if (auto ec = open_for(now, fd, path)) {
      write_stderr(fmt::format("Couldn't create writer for logs: {}\n", ec.message()));
    } else {
      if (::close(fd_) != 0) {
        write_stderr(fmt::format("Couldn't flush previous writer: {}\n",
                                 std::error_code(errno, std::generic_category()).message()));
      }
      fd_ = fd;
      path_ = std::move(path);
    }
    // Runs after a failed open too, so the next try comes in the next period and not at each
    // write. Starting from now skips periods without writes.
    set_next_boundary(now);
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Whatever earlier rounds of the loop wrote stays in the file, so a failed text can be there
      // in part.
      return {errno, std::generic_category()};
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace orvelant::sdk::logging
