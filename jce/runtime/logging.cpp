// LOGGER, its queue, the line format and the log writer task.
#include "orvelant/sdk/logging.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <variant>

#include "orvelant/sdk/event_loop.h"
#include "orvelant/sdk/logging_options.h"
#include "orvelant/sdk/rolling_file.h"
#include "orvelant/util/async/channel.h"
#include "orvelant/util/async/sync_rwlock.h"

namespace orvelant::sdk::logging {

namespace {

using std::chrono::system_clock;
using Queue = util::async::Sender<OrvelantLogMessage>;
using QueueReceiver = util::async::Receiver<OrvelantLogMessage>;

constexpr int kFullAttempts = 12;
constexpr std::string_view kLoggerTarget = "orvelant_jce::logging";

std::string debug_opt(const std::optional<std::string>& s) {
  if (!s) return "None";
  std::string out = "Some(\"";
  for (char c : *s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\")";
}

// ---- LOGGER ----

// The logger's state under its writer-preferring lock: the queue's ends. The level is the front
// end's (util::log), changed only under the write lock.
struct OrvelantLoggerWrapper {
  util::async::WriterPreferringRwLock lock;
  std::optional<Queue> sender;
  std::optional<QueueReceiver> receiver;
  // Records a runtime worker found no room for: dropped, not waited for (the writer may need that
  // very worker); the writer reports the count once it has emptied the queue.
  std::atomic<uint64_t> dropped_on_workers{0};

  // The old ends are swapped out under the lock but destroyed after its release, since they are
  // declared outside the inner block; their destructors keep no emitter waiting.
  void set_channel(QueueReceiver rx, Queue tx) {
    std::optional<QueueReceiver> old_rx;
    std::optional<Queue> old_tx;
    {
      std::unique_lock w(lock);
      old_rx = std::exchange(receiver, std::move(rx));
      old_tx = std::exchange(sender, std::move(tx));
    }
  }
  // The write lock waits for every event() in progress, so once this returns, records judged by
  // the old level have been queued or given up.
  void set_level(Level l) {
    std::unique_lock w(lock);
    util::log::set_level(l);
  }
  // Gives the receiving end out once; a later caller gets nothing until set_channel installs a new
  // pair.
  std::optional<QueueReceiver> take_receiver() {
    std::unique_lock w(lock);
    return std::exchange(receiver, std::nullopt);
  }
  void event(Level level, std::string_view target, std::string_view message);
};

OrvelantLoggerWrapper& LOGGER() {
  static auto* l = new OrvelantLoggerWrapper();  // never destroyed
  return *l;
}

// Bypasses the ORV_* front end, which would come back into event() while this thread still holds
// the lock.
void fallback(std::string_view prefix, const OrvelantLogMessage& rec) {
  if (auto line = format_orvelant_log_message(rec)) write_stderr(std::string(prefix) + *line);
}

// Runs on the emitting thread: filters, stamps, then offers the record to the queue. The shared
// lock is held to the end, retries included, so set_level and set_channel can be kept waiting
// while the queue is full.
void OrvelantLoggerWrapper::event(Level level, std::string_view target, std::string_view message) {
  auto now = system_clock::now();
  std::shared_lock r(lock);
  if (level < util::log::level() || level == Level::Off) return;
  OrvelantLogMessage rec;
  rec.timestamp = now;
  rec.level = level;
  rec.threadid = thread_identity();
  rec.message.emplace(message);
  rec.target.emplace(target);
  if (!sender) {
    fallback("OrvelantLogger is unavailable. ", rec);
    return;
  }
  const bool worker = on_runtime_thread();
  // Twelve attempts have 11 sleeps between them, since the loop leaves before sleeping once the
  // last attempt has failed.
  for (int attempt = 1;; ++attempt) {
    auto sent = sender->try_send(std::move(rec));
    if (sent) return;
    // A refused try_send hands the record back in its error; without this move the next attempt
    // would send an emptied record.
    rec = std::move(sent.error().value);
    if (sent.error().kind == util::async::TrySendError<OrvelantLogMessage>::Kind::Closed) {
      fallback("OrvelantLogger is unavailable. ", rec);
      return;
    }
    if (worker) {
      dropped_on_workers.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (attempt == kFullAttempts) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fallback("OrvelantLogger is full. ", rec);
}

// ---- the writer ----

// What initialize_logging hands the writer task.
struct WriterControl {
  // Guards the fields below. initialize_logging changes options and raises generation together;
  // the writer compares generation with the value it last saw to notice new options.
  std::mutex mu;
  // Set explicitly, because a default-constructed LoggingOptions holds its first alternative,
  // FileLogOptions with an empty path.
  LoggingOptions options = default_logging_options();
  uint64_t generation = 0;
  // Set from the result of spawn and cleared by writer_stopped(); while true, no second writer is
  // started.
  bool running = false;
};
WriterControl& writer_control() {
  static auto* c = new WriterControl();
  return *c;
}

class Output {
 public:
  virtual ~Output() = default;
  virtual std::error_code write(std::string_view line) = 0;
};

class StderrOutput final : public Output {
 public:
  std::error_code write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return {errno, std::generic_category()};
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
};

class FileOutput final : public Output {
 public:
  explicit FileOutput(std::unique_ptr<RollingFileAppender> a) : appender_(std::move(a)) {}
  std::error_code write(std::string_view line) override { return appender_->write(line); }

 private:
  std::unique_ptr<RollingFileAppender> appender_;
};

// The path's parent and last component, as the path library of the original reads them:
// "." components are skipped, the root has no parent, and a path ending in ".." has no name.
struct PathParts {
  std::optional<std::string> parent;
  std::optional<std::string> name;
};
// Cuts the path at each slash and drops empty and "." pieces: "/var//log/./p.log" leaves var, log
// and p.log, hence parent "/var/log" and name "p.log". "/p.log" has the parent "/", and a bare
// "p.log" has ".".
PathParts split_path(const std::string& path) {
  std::vector<std::string> comps;
  bool absolute = !path.empty() && path.front() == '/';
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string c = path.substr(i, j - i);
    if (!c.empty() && c != ".") comps.push_back(c);
    i = j + 1;
  }
  PathParts out;
  if (comps.empty()) return out;  // the root (or nothing): no parent, no name
  if (comps.back() != "..") out.name = comps.back();
  std::string parent = absolute ? "/" : "";
  for (size_t k = 0; k + 1 < comps.size(); ++k) {
    // No slash is added after the root's own, so "/" and "var" give "/var", not "//var"; a
    // relative parent needs one as soon as it has a first piece.
    if (parent.size() > 1 || (!absolute && !parent.empty())) parent += "/";
    parent += comps[k];
  }
  out.parent = parent.empty() ? "." : parent;
  return out;
}

// The output for `options`, or nothing when the writer must stop (reported here).
std::unique_ptr<Output> get_stream(const LoggingOptions& options) {
  const auto* file = std::get_if<FileLogOptions>(&options);
  if (file == nullptr) return std::make_unique<StderrOutput>();
  auto parts = split_path(file->log_file);
  if (!parts.parent) {
    write_stderr(fmt::format("filename parent returned None! \"{}\"\n", file->log_file));
    return nullptr;
  }
  if (!parts.name) {
    write_stderr(fmt::format("filename returned None! \"{}\"\n", file->log_file));
    return nullptr;
  }
  auto appender = RollingFileAppender::create(*parts.parent, *parts.name, file->log_interval);
  // Unlike the two cases above, this keeps the writer running, on standard error, until new
  // options arrive.
  if (!appender) {
    write_stderr("Error writing to log file. Falling back to standard error.\n");
    return std::make_unique<StderrOutput>();
  }
  return std::make_unique<FileOutput>(std::move(*appender));
}

void writer_stopped() {
  std::lock_guard lock(writer_control().mu);
  writer_control().running = false;
}

void write_line(Output& out, const OrvelantLogMessage& rec) {
  if (auto line = format_orvelant_log_message(rec)) {
    // A failed write costs this record only; the writer goes on with the next one.
    if (auto ec = out.write(*line)) {
      write_stderr(
          fmt::format("Error occurred while writing log message to appender: {}\n", ec.message()));
    }
  } else {
    write_stderr(fmt::format("Received message that was missing critical fields: {}\n", rec.debug()));
  }
}

// The records runtime workers dropped since the last report, as one warning of the writer's own.
void report_dropped(Output& out) {
  // Reading and zeroing in one atomic step leaves drops counted meanwhile to the next report.
  const uint64_t n = LOGGER().dropped_on_workers.exchange(0, std::memory_order_relaxed);
  if (n == 0) return;
  OrvelantLogMessage rec;
  rec.timestamp = system_clock::now();
  rec.level = Level::Warn;
  rec.threadid = thread_identity();
  rec.target.emplace(kLoggerTarget);
  rec.message.emplace(fmt::format("UX000: {} log records were dropped while the log queue was full", n));
  write_line(out, rec);
}

// Owns the receiver while it runs and writes records one at a time in queue order. Each co_return
// and the end of the loop are preceded or followed by writer_stopped(), so that running does not
// stay set after the task has ended.
asio::awaitable<void> logging_task() {
  auto rx = LOGGER().take_receiver();
  if (!rx) {
    write_stderr("Failed to receive message receiver.\n");
    writer_stopped();
    co_return;
  }
  auto& ctl = writer_control();
  uint64_t generation = 0;
  LoggingOptions options;
  {
    // Both values are copied under one lock, so the noted generation belongs to these options and
    // a later change shows up in the loop as a different number.
    std::lock_guard lock(ctl.mu);
    generation = ctl.generation;
    options = ctl.options;
  }
  auto out = get_stream(options);
  if (!out) {
    writer_stopped();
    co_return;  // the receiver goes: the queue is closed for its senders
  }
  for (;;) {
    // Waiting records are taken without suspending; only when none is left are drops reported and
    // the task suspended.
    auto rec = rx->try_receive();
    if (!rec) {
      report_dropped(*out);  // the queue is empty
      rec = co_await rx->async_receive(asio::use_awaitable);
      if (!rec) break;
    }
    {
      std::unique_lock lock(ctl.mu);
      // Compared after a record has arrived, so a change made while the task was waiting already
      // applies to that record.
      if (ctl.generation != generation) {
        generation = ctl.generation;
        options = ctl.options;
        // Released before get_stream, which may open files, and before writer_stopped(), which
        // locks the same mutex and would block for ever.
        lock.unlock();
        out = get_stream(options);
        if (!out) {
          writer_stopped();
          co_return;
        }
      }
    }
    write_line(*out, *rec);
  }
  writer_stopped();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string OrvelantLogMessage::debug() const {
  return fmt::format(
      "OrvelantLogMessage {{ timestamp: {}, level: {}, message: {}, target: {}, module_path: {}, "
      "file: {}, line: {}, threadid: {} }}",
      rfc3339_local_millis(timestamp), util::log::to_string(level), debug_opt(message),
      debug_opt(target), debug_opt(module_path), debug_opt(file), debug_opt(line),
      debug_opt(threadid));
}

const std::string& thread_identity() {
  static std::atomic<uint64_t> next{1};
  // Evaluated once in each thread; the counter only goes up, so the number of an ended thread is
  // not given to a new one.
  thread_local const std::string id = fmt::format("ThreadId({})", next.fetch_add(1));
  return id;
}

std::string rfc3339_local_millis(system_clock::time_point t) {
  // Rounded down, not towards zero, so the milliseconds stay within 0-999 even before 1970: -0.5 s
  // gives second -1 and 500 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  // An offset of -12600 seconds gives a = 12600 and so "-03:30"; the sign is split off first to
  // keep both parts positive.
  return out + fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

std::optional<std::string> format_orvelant_log_message(const OrvelantLogMessage& r,
                                                       std::optional<pid_t> pid) {
  if (!r.target || !r.message || !r.threadid) return std::nullopt;
  // The level is padded to five characters so that what follows lines up; module_path, file and
  // line appear only in debug().
  return fmt::format("{} {:<5} [{}] {} [{}] {}\n", rfc3339_local_millis(r.timestamp),
                     util::log::to_string(r.level), pid.value_or(::getpid()), *r.threadid,
                     *r.target, *r.message);
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error other than EINTR is dropped, as standard error is itself the last place to report
      // to.
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void bootstrap() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto [tx, rx] = util::async::bounded_channel<OrvelantLogMessage>(kLogQueueCapacity);
    LOGGER().set_channel(std::move(rx), std::move(tx));
    LOGGER().set_level(Level::Info);
    // Installed last, so the first record to reach event() already finds a sender and a level.
    util::log::set_sink([](Level l, std::string_view target, std::string_view message) {
      LOGGER().event(l, target, message);
    });
  });
}

Level logger_level() { return util::log::level(); }

void initialize_logging(const nlohmann::json* block) {
  LoggingOptions options = default_logging_options();
  if (block != nullptr) {
    auto parsed = parse_logging_options(*block);
    if (parsed) {
      options = std::move(*parsed);
    } else {
      write_stderr(fmt::format(
          "Error parsing logging options. Using default options. Error: {}\n", parsed.error()));
    }
  }
  // Taken from options before they are moved into the control block below. Parsing is already
  // over, so its own error record was judged by the previous level.
  LOGGER().set_level(options_level(options));
  auto& ctl = writer_control();
  std::lock_guard lock(ctl.mu);
  ctl.options = std::move(options);
  ++ctl.generation;
  // Assigned under the lock, so a writer that stops at once can clear running only afterwards, and
  // its false is not overwritten.
  if (!ctl.running) ctl.running = spawn(logging_task());
}

}  // namespace orvelant::sdk::logging
