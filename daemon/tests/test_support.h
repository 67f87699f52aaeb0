// Helpers shared by the daemon tests: log capture, temporary directories, files and processes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orv/child_process.h"
#include "qyvd/daemon_log.h"

namespace qyvtest {

// Collects every log line while alive.
class LogCapture {
 public:
  LogCapture() {
    log_level = 7;
    qyv_log_set_writer(&LogCapture::write, this);
  }
  ~LogCapture() { qyv_log_set_writer(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  // True when some line's text (after "<function>: ") is exactly `text`.
  bool has_text(const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& l : lines_) {
      size_t p = l.find(": ", l.find("brennmoorValex") + 20);
      if (p != std::string::npos && l.compare(p + 2, std::string::npos, text) == 0) return true;
    }
    return false;
  }
  bool contains(const std::string& part) {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() {
    std::lock_guard<std::mutex> g(m_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
  }

 private:
  static void write(const char* line, void* ctx) {
    auto* self = static_cast<LogCapture*>(ctx);
    self->lines_.emplace_back(line);  // the logger serialises writers
  }
  std::mutex m_;
  std::vector<std::string> lines_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qyvd_test_XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (p != nullptr) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// How long a test waits for an event before it gives up: a guard against hangs that a passing
// test never comes near, however loaded the machine.
inline constexpr std::chrono::milliseconds kHangGuard{60000};

// Polls `pred` every 10 ms until it holds, for at most `limit` (a hang guard, not a deadline).
template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = kHangGuard) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A child process with standard output and error going to a file.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::string& out_file, const std::vector<std::string>& env_add = {})
      : pid_(orv::testing::spawn(args,
                                 {orv::testing::io_file(1, out_file), orv::testing::io_dup(2, 1),
                                  orv::testing::io_file(0, "/dev/null", O_RDONLY)},
                                 env_add)),
        out_file_(out_file) {}
  ~Process() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Waits at most `limit` (a hang guard) for the exit; the exit status, or -1 (killed, signalled
  // or timed out).
  int wait(std::chrono::milliseconds limit = kHangGuard) {
    if (pid_ <= 0) return -1;
    if (reaped_) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        reaped_ = true;
        status_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // False once the process has ended (it is reaped then; wait() gives its status).
  bool running() {
    if (pid_ <= 0) return false;
    if (reaped_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  void signal(int sig) const {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
  }
  std::string output() const { return read_file(out_file_); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_file_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace qyvtest

namespace qyvtest {
// Creates "<name>.pem" and "<name>.key" (P-256) in `dir` with the openssl command line: a
// self-signed CA when `ca` is empty, else a certificate signed by "<ca>.pem"/"<ca>.key".
bool make_cert(const std::string& dir, const std::string& name, const std::string& ca = "");
}  // namespace qyvtest
