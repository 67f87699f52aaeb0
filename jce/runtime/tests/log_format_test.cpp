// The provider log line, the `logging` block's texts and the rolling file's UTC names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "log_capture.h"
#include "test_files.h"
#include "orvelant/sdk/logging.h"
#include "orvelant/sdk/logging_options.h"
#include "orvelant/sdk/rolling_file.h"

namespace orvelant::sdk::logging {
namespace {

using std::chrono::system_clock;
using util::log::Level;

// Sets TZ for one test and restores it.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied into a string at once, because setenv below may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps its own parsed form of TZ; tzset makes it read the new value before a
    // test formats local time.
    tzset();
  }
  ~ScopedTz() {
    // An absent variable is restored by unsetting it, since an empty TZ is not the same as none.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2026-03-05T13:07:09.042 UTC, plus `extra_us` microseconds.
system_clock::time_point march_5_13_07_09_042(int extra_us = 0) {
  // tm counts years from 1900 and months from 0, so 2 is March. timegm reads the fields as UTC
  // whatever TZ says, so the instant is the same under each ScopedTz and only its printed form
  // changes.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 13;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  return system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(42) +
         std::chrono::microseconds(extra_us);
}

OrvelantLogMessage worked_record(Level level) {
  OrvelantLogMessage r;
  // The instant is 42.999 ms past the second. Rounding would print .043, and the expected lines
  // have .042.
  r.timestamp = march_5_13_07_09_042(999);  // milliseconds are truncated, not rounded
  r.level = level;
  r.target = std::string(kOptionsTarget);
  r.message = "log file must be an absolute path. Found logs/provider.log";
  r.threadid = "ThreadId(1)";
  return r;
}

TEST(LogLine, WorkedExampleByteForByte) {
  {
    // POSIX offsets have the opposite sign to the printed one: -1 is one hour ahead of UTC, so
    // 13:07 UTC prints as 14:07 with +01:00.
    ScopedTz tz("<+01>-1");
    EXPECT_EQ(format_orvelant_log_message(worked_record(Level::Error), 4711),
              "2026-03-05T14:07:09.042+01:00 ERROR [4711] ThreadId(1) "
              "[orvelant_sdk_common::logging::logging_options_deserializer] log file must be an "
              "absolute path. Found logs/provider.log\n");
  }
  {
    // A zero offset prints as "Z" and not "+00:00". The first 38 characters are the 24 of the
    // timestamp, 6 for a space and the padded level, and 8 for " [4711] ". INFO is padded to five,
    // so the same length fits both lines.
    ScopedTz tz("UTC0");
    EXPECT_EQ(format_orvelant_log_message(worked_record(Level::Error), 4711)->substr(0, 38),
              "2026-03-05T13:07:09.042Z ERROR [4711] ");
    EXPECT_EQ(format_orvelant_log_message(worked_record(Level::Info), 4711)->substr(0, 38),
              "2026-03-05T13:07:09.042Z INFO  [4711] ");
  }
  {
    // An offset that is not a whole hour, west of UTC: 13:07 less 3:30 is 09:37, and the minutes
    // must appear in the suffix too.
    ScopedTz tz("<-0330>3:30");
    EXPECT_EQ(rfc3339_local_millis(march_5_13_07_09_042()), "2026-03-05T09:37:09.042-03:30");
  }
}

TEST(LogLine, LevelsPadToFiveAndMessagesStayAsTheyAre) {
  ScopedTz tz("UTC0");
  struct Row {
    Level level;
    const char* text;
  };
  for (const auto& row : {Row{Level::Trace, "TRACE"}, Row{Level::Debug, "DEBUG"},
                          Row{Level::Info, "INFO "}, Row{Level::Warn, "WARN "},
                          Row{Level::Error, "ERROR"}}) {
    auto r = worked_record(row.level);
    // A line break in the message is written as it is, so one record can cover two lines of the
    // log; whatever reads the file cannot assume one record per line.
    r.message = "first\nsecond";
    EXPECT_EQ(format_orvelant_log_message(r, 7),
              fmt::format("2026-03-05T13:07:09.042Z {} [7] ThreadId(1) [{}] first\nsecond\n",
                          row.text, kOptionsTarget));
  }
  // The process id is read when the line is formatted.
  EXPECT_NE(format_orvelant_log_message(worked_record(Level::Info))->find(fmt::format("[{}]", getpid())),
            std::string::npos);
}

TEST(LogLine, RecordWithoutTargetMessageOrThreadHasNoLine) {
  // Leaves out the target, the message and the thread id in turn. Each alone is enough for no line
  // at all, rather than a line with a gap, while the debug form still works and shows the missing
  // field as None.
  for (int missing = 0; missing < 3; ++missing) {
    auto r = worked_record(Level::Warn);
    (missing == 0 ? r.target : missing == 1 ? r.message : r.threadid).reset();
    EXPECT_EQ(format_orvelant_log_message(r), std::nullopt);
    EXPECT_NE(r.debug().find("OrvelantLogMessage { timestamp: "), std::string::npos);
    EXPECT_NE(r.debug().find("None"), std::string::npos);
  }
}

TEST(LogLine, ThreadIdentityIsStablePerThreadAndDistinct) {
  std::string here = thread_identity();
  EXPECT_EQ(here, thread_identity());
  EXPECT_TRUE(here.starts_with("ThreadId(")) << here;
  std::string there;
  // The join comes before `there` is read, so the comparison does not race with the thread that
  // writes it. The calling thread is still alive, so the two identities belong to threads that
  // existed together.
  std::thread([&] { there = thread_identity(); }).join();
  EXPECT_NE(here, there);
}

// ---- the `logging` block ----

struct OptionsRow {
  const char* json;
  // The type held decides the check: options mean that parsing must succeed, a string is the exact
  // error text.
  std::variant<LoggingOptions, std::string> expected;  // the options, or the error text
  const char* record = nullptr;                         // the error record logged, if any
};

TEST(LoggingOptions, TextsAndDefaultsAsOneTable) {
  using I = LogRotationInterval;
  // The second half of the record for a bad level. It is checked as an ending, after the beginning
  // from the table, which names the rejected value.
  const std::string level_error =
      "error parsing level: expected one of \"error\", \"warn\", \"info\", \"debug\", \"trace\", or "
      "a number 1-5";
  // The defaults differ by type: term logs at Error, file at Info with daily rotation. Level names
  // ignore case, and numbers run from 1 for Error to 5 for Trace but only as strings: "03" is Info
  // and "+5" is Trace, while the JSON number 3 is a type error. A term block ignores the file
  // keys, even with values that a file block would refuse. Variant names do respect case, so
  // "File" is unknown.
  const OptionsRow rows[] = {
      {R"({"log_type":"term"})", TermLogOptions{Level::Error}},
      {R"({"log_type":"file","log_file":"/var/log/provider/provider.log"})",
       FileLogOptions{"/var/log/provider/provider.log", I::Daily, Level::Info}},
      {R"({"log_type":"file","log_file":"/l/p.log","log_interval":"hourly","log_level":"debug","other":1})",
       FileLogOptions{"/l/p.log", I::Hourly, Level::Debug}},
      {R"({"log_type":"file","log_file":"/l/p.log","log_interval":"never"})",
       FileLogOptions{"/l/p.log", I::Never, Level::Info}},
      {R"({"log_type":"term","log_file":"relative","log_interval":"weekly"})", TermLogOptions{}},
      {R"({"log_type":"term","log_level":"WARN"})", TermLogOptions{Level::Warn}},
      {R"({"log_type":"term","log_level":"4"})", TermLogOptions{Level::Debug}},
      {R"({"log_type":"term","log_level":"03"})", TermLogOptions{Level::Info}},
      {R"({"log_type":"term","log_level":"+5"})", TermLogOptions{Level::Trace}},
      {R"({"log_type":"term","log_level":"1"})", TermLogOptions{Level::Error}},
      {R"({"log_type":"term","log_level":"Trace"})", TermLogOptions{Level::Trace}},
      {R"({"log_type":"term","log_level":"0"})",
       std::string(R"(invalid value: string "0", expected Log level - trace, debug, info, warn, error)"),
       "Invalid value 0. Error "},
      {R"({"log_type":"term","log_level":"6"})",
       std::string(R"(invalid value: string "6", expected Log level - trace, debug, info, warn, error)"),
       "Invalid value 6. Error "},
      {R"({"log_type":"term","log_level":"verbose"})",
       std::string(
           R"(invalid value: string "verbose", expected Log level - trace, debug, info, warn, error)"),
       "Invalid value verbose. Error "},
      {R"({"log_type":"term","log_level":3})",
       std::string("invalid type: integer `3`, expected Log level - trace, debug, info, warn, error")},
      {R"({"log_type":"term","log_level":true})",
       std::string("invalid type: boolean `true`, expected Log level - trace, debug, info, warn, error")},
      {R"({"log_level":"info"})", std::string("missing field `log_type`")},
      {R"({"log_type":"File","log_file":"/l/p.log"})",
       std::string("unknown variant `File`, expected `file` or `term`")},
      {R"({"log_type":"file"})", std::string("missing field `log_file`")},
      {R"({"log_type":"file","log_file":"logs/provider.log"})",
       std::string(
           R"(invalid value: string "logs/provider.log", expected An absolute path string)"),
       "log file must be an absolute path. Found logs/provider.log"},
      {R"({"log_type":"file","log_file":7})",
       std::string("invalid type: integer `7`, expected An absolute path string")},
      {R"({"log_type":"file","log_file":"/l/p.log","log_interval":"weekly"})",
       std::string("unknown variant `weekly`, expected one of `never`, `hourly`, `daily`")},
      // Keys are read in order: a bad log_file ends the read before log_level is looked at.
      {R"({"log_type":"file","log_file":"rel","log_level":"verbose"})",
       std::string(R"(invalid value: string "rel", expected An absolute path string)"),
       "log file must be an absolute path. Found rel"},
      {R"("file")", std::string(R"(invalid type: string "file", expected internally tagged enum LoggingOptions)")},
      {R"([1])", std::string("invalid type: sequence, expected internally tagged enum LoggingOptions")},
      {R"(null)", std::string("invalid type: unit value, expected internally tagged enum LoggingOptions")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    orvelant::testing::LogCapture logs(Level::Trace);
    auto got = parse_logging_options(nlohmann::json::parse(row.json));
    if (const auto* text = std::get_if<std::string>(&row.expected)) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *text);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, std::get<LoggingOptions>(row.expected));
    }
    auto errors = logs.messages(Level::Error);
    // A failed parse does not always log: wrong types, unknown variants and missing fields only
    // return their text. Rows without a record therefore demand that no error was logged, not just
    // that none was expected.
    if (row.record == nullptr) {
      EXPECT_TRUE(errors.empty()) << logs.all();
    } else {
      ASSERT_EQ(errors.size(), 1u) << logs.all();
      EXPECT_TRUE(errors[0].starts_with(row.record)) << errors[0];
      // The level record has the rejected value in front and the parser's explanation behind, so
      // its two ends are checked separately.
      if (std::string(row.record).starts_with("Invalid value")) {
        EXPECT_TRUE(errors[0].ends_with(level_error)) << errors[0];
      }
      EXPECT_EQ(logs.records()[0].target, kOptionsTarget);
    }
  }
}

// ---- the rolling file ----

using testing::slurp;
using testing::TempDir;

// Takes the month as 1 to 12 and the full year, converting both to what tm wants. The result is a
// UTC instant in whatever zone the test has set.
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

TEST(RollingFile, NamesAreUtcPeriods) {
  // At 23:30 UTC this zone already has 00:30 on 6 March, so a name built from local time would
  // show the wrong day and hour.
  ScopedTz tz("<+01>-1");  // the local zone does not matter
  auto t = utc(2026, 3, 5, 23, 30, 0, 0);
  EXPECT_EQ(RollingFileAppender::file_name("provider.log", LogRotationInterval::Daily, t),
            "provider.log.2026-03-05");
  EXPECT_EQ(RollingFileAppender::file_name("provider.log", LogRotationInterval::Hourly, t),
            "provider.log.2026-03-05-23");
  EXPECT_EQ(RollingFileAppender::file_name("provider.log", LogRotationInterval::Never, t),
            "provider.log");
}

TEST(RollingFile, HourBoundaryAndDirectoryCreation) {
  TempDir dir;
  std::string logs = dir.path() + "/a/b";  // created on first open
  // The appender's clock is a lambda that holds `now` by reference, so assigning to `now` moves
  // its time without waiting. This is the last millisecond of the 14 o'clock period.
  auto now = utc(2026, 3, 5, 14, 59, 59, 999);
  auto a = RollingFileAppender::create(logs, "p.log", LogRotationInterval::Hourly, [&] { return now; });
  ASSERT_TRUE(a) << a.error().message();
  // write gives back a value that is false on success, hence ASSERT_FALSE on a write that should
  // work.
  ASSERT_FALSE((*a)->write("one\n"));
  now = utc(2026, 3, 5, 15, 0, 0, 0);
  // One millisecond later a new hour has begun, so this write must switch files before it puts
  // down its text. The next one stays in the same hour and is appended.
  ASSERT_FALSE((*a)->write("two\n"));
  ASSERT_FALSE((*a)->write("three\n"));
  EXPECT_EQ(slurp(logs + "/p.log.2026-03-05-14"), "one\n");
  EXPECT_EQ(slurp(logs + "/p.log.2026-03-05-15"), "two\nthree\n");
  // Days: the first write of the next UTC day opens its file; the day's own file is appended.
  auto d = RollingFileAppender::create(logs, "d.log", LogRotationInterval::Daily, [&] { return now; });
  ASSERT_TRUE(d);
  ASSERT_FALSE((*d)->write("x\n"));
  // Midnight exactly belongs to the new day. The clock stood at 15:00 on 5 March before, so hours
  // passing within the day had not changed the file.
  now = utc(2026, 3, 6, 0, 0, 0, 0);
  ASSERT_FALSE((*d)->write("y\n"));
  EXPECT_EQ(slurp(logs + "/d.log.2026-03-05"), "x\n");
  EXPECT_EQ(slurp(logs + "/d.log.2026-03-06"), "y\n");
  // path() follows the rotation and names the file now being written, not the one opened at
  // creation.
  EXPECT_EQ((*d)->path(), logs + "/d.log.2026-03-06");
}

// Log files are for their owner only, whatever the umask lets through; a new period's file too.
TEST(RollingFile, FilesAreCreatedForTheOwnerOnly) {
  TempDir dir;
  // With a mask of 0 no permission bit is taken away, so a file opened during create shows the
  // mode the appender itself asked for. The mask belongs to the whole process and is put back
  // straight after.
  const mode_t old_mask = ::umask(0);
  auto now = utc(2026, 3, 5, 14, 59, 59, 999);
  auto a = RollingFileAppender::create(dir.path(), "p.log", LogRotationInterval::Hourly, [&] { return now; });
  ::umask(old_mask);
  // Checked after the mask is restored, because a failing ASSERT leaves the test at once and would
  // otherwise leave 0 in force for later tests.
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_FALSE((*a)->write("one\n"));
  now = utc(2026, 3, 5, 15, 0, 0, 0);
  ASSERT_FALSE((*a)->write("two\n"));
  for (const char* name : {"/p.log.2026-03-05-14", "/p.log.2026-03-05-15"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + name).c_str(), &st), 0) << name;
    // The mask 0777 drops the file type bits that st_mode also carries, leaving read and write for
    // the owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(RollingFile, UncreatableDirectoryFails) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so creating "sub" beneath it fails
  // even for root, which a directory without write permission would not ensure.
  std::string blocker = dir.path() + "/file";
  std::ofstream(blocker) << "x";
  auto a = RollingFileAppender::create(blocker + "/sub", "p.log", LogRotationInterval::Never);
  // The failure comes from create itself, so a caller learns of an unusable directory before the
  // first write.
  EXPECT_FALSE(a);
}

}  // namespace
}  // namespace orvelant::sdk::logging
