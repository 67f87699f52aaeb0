// The processes a test starts end with it: killed by the kernel when the test process dies, and
// stopped by the hang guard before it aborts.
#include "orv/child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// Whether `pid` is gone within the hang guard (the kernel reaps it: its parent is gone too).
bool ends(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ChildProcess, EndsWhenItsParentIsKilled) {
  // A stand-in for a test process: it starts a long-running child, reports its pid and waits to
  // be killed (as ctest kills a test that ran out of time).
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t test_process = ::fork();
  ASSERT_GE(test_process, 0);
  if (test_process == 0) {
    const pid_t child = orv::testing::spawn({"/bin/sleep", "600"});
    [[maybe_unused]] const ssize_t n = ::write(report[1], &child, sizeof child);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t child = -1;
  pollfd p{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ASSERT_GT(child, 0);
  EXPECT_EQ(::kill(child, 0), 0) << "the child runs while its parent does";
  ::kill(test_process, SIGKILL);
  ASSERT_EQ(::waitpid(test_process, nullptr, 0), test_process);
  EXPECT_TRUE(ends(child)) << "the child outlived the test process";
  if (::kill(child, 0) == 0) ::kill(child, SIGKILL);
}

TEST(ChildProcess, StopChildrenKillsAndReapsEveryChild) {
  const pid_t a = orv::testing::spawn({"/bin/sleep", "600"});
  const pid_t b = orv::testing::spawn({"/bin/sleep", "600"});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  orv::testing::stop_children();
  // Reaped already: neither is a child any more.
  EXPECT_EQ(::waitpid(a, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::waitpid(b, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, RedirectsAndEnvironment) {
  char dir_template[] = "/tmp/orv_child_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string out = dir + "/out.txt";
  const pid_t pid = orv::testing::spawn({"/bin/sh", "-c", "echo \"$ORV_CHILD_TEST\"; echo to-stderr >&2"},
                                        {orv::testing::io_file(1, out), orv::testing::io_dup(2, 1)},
                                        {"ORV_CHILD_TEST=from-the-test"});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  FILE* f = std::fopen(out.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char text[128] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(text, n), "from-the-test\nto-stderr\n");
  std::remove(out.c_str());
  ::rmdir(dir.c_str());
  // A program that is not there: the child ends with 127.
  const pid_t missing = orv::testing::spawn({"/nonexistent/program"});
  ASSERT_GT(missing, 0);
  ASSERT_EQ(::waitpid(missing, &status, 0), missing);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

}  // namespace
