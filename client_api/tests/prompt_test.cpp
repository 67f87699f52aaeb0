// Hidden prompts driven over a pseudo-terminal: the child reads from the terminal, the test types.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vorlin/vorlin_files.h"

namespace {

struct Step {
  std::string wait_for;  // text the child prints before the input is typed
  std::string type;      // what is typed
};

struct PtyRun {
  std::string output;
  int status = -1;
};

// Reads from the master side until `needle` appears after position `from`, EOF or time-out.
bool read_until(int fd, std::string& out, const std::string& needle, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard
  while (needle.empty() || out.find(needle, from) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return needle.empty();
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Runs `child` on a fresh pseudo-terminal; its return text is printed after a "RESULT" marker.
PtyRun run_in_pty(const std::function<std::string()>& child, const std::vector<Step>& steps) {
  PtyRun run;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    const std::string r = child();
    termios now{};
    const bool echo = tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ECHO);
    std::printf("\nRESULT %s echo=%d END\n", r.c_str(), echo ? 1 : 0);
    std::fflush(stdout);
    _exit(0);
  }
  size_t from = 0;
  for (const auto& s : steps) {
    if (!read_until(master, run.output, s.wait_for, from)) break;
    from = run.output.size();
    // Type as soon as the prompt shows: echo must already be off, and nothing typed from
    // then on may be discarded by the switch.
    if (write(master, s.type.data(), s.type.size()) != static_cast<ssize_t>(s.type.size())) break;
  }
  read_until(master, run.output, "END", 0);
  close(master);
  // Bounded wait for the child (60 s); kill it if it hangs.
  for (int i = 0; i < 6000; ++i) {
    if (waitpid(pid, &run.status, WNOHANG) == pid) return run;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &run.status, 0);
  return run;
}

std::string passwd_child(const char* confirm) {
  char buf[VORLIN_HIDDEN_PASSWD_BUF] = {};
  uint32_t len = 99;
  const int rc = read_and_verify_hidden_passwd(buf, &len, "Enter password:", confirm);
  return "rc=" + std::to_string(rc) + " len=" + std::to_string(len) + " pw=" +
         (rc == 0 ? std::string(buf) == "Secret_77" || std::string(buf) == "short6" ? "expected"
                                                                                    : "other"
                  : "none");
}

TEST(HiddenPrompt, PasswordConfirmedWithoutEcho) {
  const auto run = run_in_pty([] { return passwd_child("Re-enter password:"); },
                              {{"Enter password:", "Secret_77\n"}, {"Re-enter password:", "Secret_77\n"}});
  EXPECT_NE(run.output.find("RESULT rc=0 len=9 pw=expected echo=1 END"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Secret_77"), std::string::npos) << "typed password was echoed";
}

TEST(HiddenPrompt, MismatchTooLongShortAndEof) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* expect;
  } cases[] = {
      {"mismatch", {{"Enter password:", "Secret_77\n"}, {"Re-enter password:", "Secret_78\n"}},
       "RESULT rc=4 len=0 pw=none echo=1 END"},
      {"six_not_confirmed", {{"Enter password:", "short6\n"}}, "RESULT rc=0 len=6 pw=expected echo=1 END"},
      {"too_long", {{"Enter password:", std::string(33, 'a') + "\n"}},
       "RESULT rc=3 len=0 pw=none echo=1 END"},
      {"end_of_input", {{"Enter password:", "\x04"}}, "RESULT rc=1 len=0 pw=none echo=1 END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_in_pty([] { return passwd_child("Re-enter password:"); }, c.steps);
    EXPECT_NE(run.output.find(c.expect), std::string::npos) << run.output;
  }
}

// End of input typed at a hidden prompt (Ctrl-D) fails that prompt only: the next prompt waits
// for its line and reads it hidden.
TEST(HiddenPrompt, EndOfInputEndsOnlyThatPrompt) {
  auto child = [] {
    const std::string first = passwd_child(nullptr);
    return first + " | " + passwd_child(nullptr);
  };
  const auto run = run_in_pty(child, {{"Enter password:", "\x04"}, {"Enter password:", "Secret_77\n"}});
  EXPECT_NE(run.output.find("RESULT rc=1 len=0 pw=none | rc=0 len=9 pw=expected echo=1 END"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("Secret_77"), std::string::npos) << "typed password was echoed";
}

TEST(HiddenPrompt, SecretStringWithConfirmation) {
  auto child = [] {
    char* s = nullptr;
    uint32_t len = 0;
    const int rc = read_and_verify_hidden_string(&s, &len, "PIN", "PIN:", "Again:");
    std::string r = "rc=" + std::to_string(rc) + " len=" + std::to_string(len) +
                    " s=" + (s ? (std::strcmp(s, "a long secret") == 0 ? "expected" : "other") : "none");
    std::free(s);
    return r;
  };
  auto run = run_in_pty(child, {{"PIN:", "a long secret\n"}, {"Again:", "a long secret\n"}});
  EXPECT_NE(run.output.find("RESULT rc=0 len=13 s=expected echo=1 END"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("a long secret"), std::string::npos);

  run = run_in_pty(child, {{"PIN:", "a long secret\n"}, {"Again:", "a long secreT\n"}});
  EXPECT_NE(run.output.find("PIN Mismatch"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("RESULT rc=4 len=0 s=none echo=1 END"), std::string::npos) << run.output;

  run = run_in_pty(child, {{"PIN:", "\n"}});
  EXPECT_NE(run.output.find("Entered invalid PIN"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("RESULT rc=2 len=0 s=none echo=1 END"), std::string::npos) << run.output;
}

// Ctrl-Z at a hidden prompt, then fg, as a job-control shell does it: the prompt runs in a process
// group of its own in the foreground; when it stops the shell looks at the terminal (the prompt
// must have put echo back as it was), sets it as a shell does (echo on), and continues the job in
// the foreground. The prompt hides input again and shows itself again; what is typed then is not
// echoed and is read.
TEST(HiddenPrompt, StopAndContinueKeepInputHidden) {
  auto shell = [] {
    int go[2];
    if (pipe(go) != 0) return std::string("no pipe");
    const pid_t job = fork();
    if (job < 0) return std::string("no fork");
    if (job == 0) {
      setpgid(0, 0);
      char c = 0;
      if (read(go[0], &c, 1) != 1) _exit(1);
      const std::string r = passwd_child(nullptr);
      std::printf("\nJOB %s\n", r.c_str());
      std::fflush(stdout);
      _exit(0);
    }
    signal(SIGTTOU, SIG_IGN);
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    (void)!write(go[1], "g", 1);
    int st = 0;
    if (waitpid(job, &st, WUNTRACED) != job || !WIFSTOPPED(st)) return std::string("job did not stop");
    tcsetpgrp(STDIN_FILENO, getpgrp());
    termios t{};
    tcgetattr(STDIN_FILENO, &t);
    const bool echo_when_stopped = (t.c_lflag & ECHO) != 0;
    t.c_lflag |= ECHO;
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    tcsetpgrp(STDIN_FILENO, job);
    kill(-job, SIGCONT);
    if (waitpid(job, &st, 0) != job) return std::string("job lost");
    tcsetpgrp(STDIN_FILENO, getpgrp());
    return std::string("stopped_echo=") + (echo_when_stopped ? "1" : "0");
  };
  const auto run = run_in_pty(shell, {{"Enter password:", "Sec\x1a"}, {"Enter password:", "Secret_77\n"}});
  EXPECT_NE(run.output.find("JOB rc=0 len=9 pw=expected"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("RESULT stopped_echo=1 echo=1 END"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Secret_77"), std::string::npos) << "typed password was echoed";
}

TEST(HiddenPrompt, RefusesMissingArguments) {
  uint32_t len = 0;
  EXPECT_EQ(read_and_verify_hidden_passwd(nullptr, &len, "p", nullptr), HIDE_STRING_READ_RET_INVALID_INPUT);
  char buf[VORLIN_HIDDEN_PASSWD_BUF];
  EXPECT_EQ(read_and_verify_hidden_passwd(buf, &len, nullptr, nullptr), HIDE_STRING_READ_RET_INVALID_INPUT);
  char* set = buf;
  EXPECT_EQ(read_and_verify_hidden_string(&set, &len, "x", "p", nullptr), HIDE_STRING_READ_RET_INVALID_INPUT);
  char* none = nullptr;
  EXPECT_EQ(read_and_verify_hidden_string(&none, &len, nullptr, "p", nullptr), HIDE_STRING_READ_RET_INVALID_INPUT);
}

TEST(HiddenPrompt, NotATerminalFails) {
  // Standard input of the test runner is redirected from /dev/null inside a child.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FILE* f = std::freopen("/dev/null", "r", stdin);
    char* out = nullptr;
    const int rc = f ? readhiddenstring(&out, 0) : -1;
    _exit(rc == HIDE_STRING_READ_RET_FAILURE && out == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Standard input from a pipe: the password and its confirmation are the next two lines, read and
// never shown; the line after them is left for the next reader. A password too long for the
// buffer is refused, its line read all the same.
TEST(HiddenPrompt, NotATerminalReadsTheLinesWithoutShowingThem) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const std::string typed = "Secret_77\nSecret_77\n" + std::string(40, 'x') + "\nnext\n";
  ASSERT_EQ(write(in[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  close(in[1]);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(out[0]);
    char buf[VORLIN_HIDDEN_PASSWD_BUF] = {};
    uint32_t len = 0;
    const int rc = read_and_verify_hidden_passwd(buf, &len, "Enter password:", "Re-enter password:");
    const bool first = rc == HIDE_STRING_READ_RET_SUCCESS && len == 9 && std::strcmp(buf, "Secret_77") == 0;
    const int too_long = read_and_verify_hidden_passwd(buf, &len, "Enter password:", nullptr);
    char rest[16] = {};
    const bool left = std::fgets(rest, sizeof rest, stdin) != nullptr && std::strcmp(rest, "next\n") == 0;
    std::printf("RESULT first=%d too_long=%d left=%d\n", first ? 1 : 0, too_long, left ? 1 : 0);
    std::fflush(stdout);
    _exit(0);
  }
  close(in[0]);
  close(out[1]);
  std::string said;
  char b[256];
  for (ssize_t n; (n = read(out[0], b, sizeof b)) > 0;) said.append(b, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_NE(said.find("RESULT first=1 too_long=" + std::to_string(HIDE_STRING_READ_RET_MAX_LEN_ERR) + " left=1"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("Enter password:"), std::string::npos) << said;
  EXPECT_NE(said.find("Re-enter password:"), std::string::npos) << said;
  EXPECT_EQ(said.find("Secret_77"), std::string::npos) << said;
  EXPECT_EQ(said.find("xxxx"), std::string::npos) << said;
}

}  // namespace
