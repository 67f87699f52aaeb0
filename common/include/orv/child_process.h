// Programs a test (or benchmark) starts: they end with the process that started them, however it
// ends. A child is started with PR_SET_PDEATHSIG, so the kernel kills it when its starting thread
// ends (start children from the test's own thread, not from a short-lived one); a hang guard that
// gives up on a test calls abort_hung(), which kills the children before it aborts, so that none
// is left holding ctest's output pipe or a port.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orv::testing {

// One standard descriptor of a child: a file opened with `flags` (path), or a descriptor of the
// parent (from). Descriptors without one are inherited.
struct ChildIo {
  int fd;
  std::string path;
  int flags = O_WRONLY | O_CREAT | O_TRUNC;
  int from = -1;
};

inline ChildIo io_file(int fd, std::string path, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  return {fd, std::move(path), flags, -1};
}
inline ChildIo io_dup(int fd, int from) { return {fd, {}, 0, from}; }

// Starts args[0] (a path) with args, this process's environment plus `env_add`, and `io` applied
// in order; the child's pid, or -1. The child is killed (SIGKILL) when the thread that started it
// ends.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<ChildIo>& io = {},
                   const std::vector<std::string>& env_add = {}) {
  if (args.empty()) return -1;
  // Everything the child needs is built before fork: after it only async-signal-safe calls run.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const auto& e : env_add) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid < 0 ? -1 : pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the line above.
  if (::getppid() != parent) ::_exit(126);
  for (const auto& d : io) {
    const int src = d.path.empty() ? d.from : ::open(d.path.c_str(), d.flags, 0600);
    if (src < 0 || (src != d.fd && ::dup2(src, d.fd) < 0)) ::_exit(127);
    if (!d.path.empty() && src != d.fd) ::close(src);
  }
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// Kills (SIGKILL) and reaps every child of this process that is not reaped yet (as listed in
// /proc/self/task/*/children), without allocating.
inline void stop_children() noexcept {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (const dirent* t = ::readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    char path[sizeof "/proc/self/task//children" + sizeof t->d_name];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/children", t->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    for (char* p = text; *p != '\0';) {
      char* end = nullptr;
      const long pid = std::strtol(p, &end, 10);
      if (end == p) break;
      if (pid > 0) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
      }
      p = end;
    }
  }
  ::closedir(tasks);
}

// What a program printed and how it ended.
struct ProgramRun {
  int status = -1;  // the exit status; -1 when it was killed by a signal or by the hang guard
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a program to its end with `input` as its standard input and its two outputs kept apart,
// in files below `dir` (an existing directory); past `limit` (a hang guard, never a wait that a
// test relies on) it is killed.
inline ProgramRun run_program(const std::vector<std::string>& args, const std::string& dir,
                              const std::vector<std::string>& env_add = {}, const std::string& input = {},
                              std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  const std::string in = dir + "/run.in", out = dir + "/run.out", err = dir + "/run.err";
  std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
  ProgramRun r;
  const pid_t pid =
      spawn(args, {io_file(0, in, O_RDONLY), io_file(1, out), io_file(2, err)}, env_add);
  if (pid < 0) return r;
  const auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0 || std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      st = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  const auto slurp = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
  };
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// A hang guard gives up: says so, stops the children, aborts.
[[noreturn]] inline void abort_hung(const char* what) noexcept {
  std::fprintf(stderr, "%s; stopping the test's child processes and aborting\n", what);
  stop_children();
  std::abort();
}

}  // namespace orv::testing
