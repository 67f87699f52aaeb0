// Terminal input: lines, secrets read with echo off, and secrets read twice for confirmation.
// Every buffer that held typed input is wiped before it is released or grown.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorlin/vorlin_files.h"
#include "diag.h"

namespace {

std::atomic<int> g_prompt_interrupt{-1};

void wipe_free(char* p, size_t n) {
  if (!p) return;
  OPENSSL_cleanse(p, n);
  std::free(p);
}

// Compares two NUL-terminated strings over n positions, examining every position whatever the
// outcome; within a string the position stops advancing at its NUL.
bool same_secret(const char* a, const char* b, size_t n) {
  unsigned diff = 0;
  size_t i = 0;
  size_t j = 0;
  for (size_t k = 0; k < n; ++k) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[j]);
    if (a[i]) ++i;
    if (b[j]) ++j;
  }
  return diff == 0;
}

// Reads one line, byte by byte from `next` (a byte, or EOF), into a growing buffer that is wiped
// whenever it is released or grown. The byte count read (newline included), or -1 when the input
// ended (or failed) before any byte came.
template <typename Next>
ssize_t read_line_from(Next next, char** line, size_t* size) {
  if (!line || !size) return -1;
  if (!*line) *size = 0;
  size_t cap = *line ? *size : 0;
  size_t len = 0;
  bool any = false;
  for (;;) {
    const int c = next();
    if (c == EOF) break;
    any = true;
    if (len + 2 > cap) {
      // Grow by copying into a new buffer so the old one can be wiped.
      const size_t ncap = cap ? cap * 2 : 128;
      char* n = static_cast<char*>(std::calloc(1, ncap));
      if (!n) return -1;
      if (*line) {
        std::memcpy(n, *line, len);
        wipe_free(*line, cap);
      }
      *line = n;
      cap = ncap;
      *size = cap;
    }
    (*line)[len++] = static_cast<char>(c);
    (*line)[len] = '\0';
    if (c == '\n') break;
  }
  if (!any) return -1;
  const ssize_t read_count = static_cast<ssize_t>(len);
  if ((*line)[len - 1] == '\n') (*line)[--len] = '\0';
  *size = len;
  return read_count;
}

// While input is hidden, a stop (Ctrl-Z) gives the terminal back as it was before the process
// stops, and hides input again (showing the prompt again) when the process goes on. The handler
// only writes to a pipe that the read waits on too, whichever thread it runs on.
std::atomic<int> g_stop_pipe_write{-1};

void note_stop(int) {
  const int fd = g_stop_pipe_write.load();
  const char c = 1;
  if (fd >= 0) (void)!::write(fd, &c, 1);
}

class HiddenTerminal {
 public:
  HiddenTerminal(const termios& saved, const termios& quiet, const char* prompt)
      : saved_(saved), quiet_(quiet), prompt_(prompt) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    g_stop_pipe_write.store(pipe_[1]);
    struct sigaction on_stop {};
    on_stop.sa_handler = note_stop;
    sigemptyset(&on_stop.sa_mask);
    installed_ = ::sigaction(SIGTSTP, &on_stop, &previous_) == 0;
  }
  ~HiddenTerminal() {
    if (installed_) ::sigaction(SIGTSTP, &previous_, nullptr);
    g_stop_pipe_write.store(-1);
    for (int fd : pipe_)
      if (fd >= 0) ::close(fd);
  }
  HiddenTerminal(const HiddenTerminal&) = delete;
  HiddenTerminal& operator=(const HiddenTerminal&) = delete;

  int stop_fd() const { return pipe_[0]; }

  // A stop was asked for: the terminal as it was, the stop itself (the default action), and
  // input hidden again once the process goes on.
  void stop_and_go_on() {
    char drain[16];
    while (::read(pipe_[0], drain, sizeof drain) > 0) {
    }
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, nullptr);
    ::raise(SIGTSTP);
    struct sigaction on_stop {};
    on_stop.sa_handler = note_stop;
    sigemptyset(&on_stop.sa_mask);
    ::sigaction(SIGTSTP, &on_stop, nullptr);
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &quiet_);
    if (prompt_ != nullptr) {
      std::printf("\n%s", prompt_);
      std::fflush(stdout);
    }
  }

 private:
  termios saved_, quiet_;
  const char* prompt_;
  int pipe_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction previous_ {};
};

// The terminal's next byte: EOF at its end of input, on a failure, or once the interrupt
// descriptor is readable. Read one byte at a time, so nothing past the line is consumed.
int next_terminal_byte(HiddenTerminal& term) {
  for (;;) {
    const int stop = g_prompt_interrupt.load();
    pollfd p[3] = {{STDIN_FILENO, POLLIN, 0}, {term.stop_fd(), POLLIN, 0}, {stop, POLLIN, 0}};
    const int r = ::poll(p, stop >= 0 ? 3 : 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return EOF;
    }
    if ((p[1].revents & POLLIN) != 0) {
      term.stop_and_go_on();
      continue;
    }
    if (stop >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return EOF;
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    unsigned char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return EOF;
  }
}

// A line read (`got` as read_line_from gives it) handed to the caller: copied into *out when that
// names a buffer of max_len bytes, else the line's own buffer handed over (*handed set). The line
// is wiped unless handed over.
int hand_over(ssize_t got, char* line, size_t size, char** out, size_t max_len, bool* handed, size_t* cap) {
  *handed = false;
  *cap = line ? std::strlen(line) + 1 : 0;
  int rc = HIDE_STRING_READ_RET_SUCCESS;
  if (got < 0) {
    rc = HIDE_STRING_READ_RET_FAILURE;
  } else if (*out) {
    if (size >= max_len) {
      rc = HIDE_STRING_READ_RET_MAX_LEN_ERR;
    } else {
      std::memcpy(*out, line, size);
      (*out)[size] = '\0';
    }
  } else {
    *out = line;
    line = nullptr;
    *handed = true;
  }
  if (line) wipe_free(line, *cap);
  return rc;
}

// Reads one line with echo off. A prompt, if given, is printed only once echo is off: input typed
// after it appears is neither echoed nor discarded by the switch (which drops typed-ahead input).
int read_hidden_line(char** out, size_t max_len, const char* prompt) {
  if (!out) return HIDE_STRING_READ_RET_INVALID_INPUT;
  const auto show_prompt = [prompt] {
    if (!prompt) return;
    std::printf("%s", prompt);
    std::fflush(stdout);
  };
  // Not a terminal (a pipe, a file): there is no echo to switch off. The line is read from the
  // standard input stream as the other line reads take it, never shown, and wiped; left unread it
  // would be the next reader's, which may show it (as a command it does not know, say).
  struct termios saved {};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) {
    show_prompt();
    char* line = nullptr;
    size_t size = 0;
    const ssize_t got = read_line_from([] { return std::fgetc(stdin); }, &line, &size);
    bool handed = false;
    size_t cap = 0;
    const int rc = hand_over(got, line, size, out, max_len, &handed, &cap);
    std::printf("\n");
    std::fflush(stdout);
    return rc;
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
    show_prompt();
    return HIDE_STRING_READ_RET_FAILURE;
  }
  char* line = nullptr;
  size_t size = 0;
  int rc = HIDE_STRING_READ_RET_SUCCESS;
  bool handed = false;
  ssize_t got = -1;
  {
    // The stop handler is in place before the prompt shows: a Ctrl-Z typed as soon as the prompt
    // appears already gives the terminal back and hides input again afterwards.
    HiddenTerminal term(saved, quiet, prompt);
    show_prompt();
    got = read_line_from([&term] { return next_terminal_byte(term); }, &line, &size);
  }
  // Whatever was read, the line buffer's capacity is what must be wiped.
  size_t cap = 0;
  rc = hand_over(got, line, size, out, max_len, &handed, &cap);

  std::printf("\n");
  std::fflush(stdout);
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved) != 0) {
    vorlin::diag("Error: Failed to set echo console mode");
    // The call failed: nothing that was typed stays with the caller.
    if (handed) {
      wipe_free(*out, cap);
      *out = nullptr;
    } else if (got >= 0 && rc == HIDE_STRING_READ_RET_SUCCESS) {
      OPENSSL_cleanse(*out, size + 1);
    }
    return HIDE_STRING_READ_RET_FAILURE;
  }
  return rc;
}

}  // namespace

extern "C" {

ssize_t read_string_from_stdin(char** line, size_t* size) {
  return read_line_from(
      [] {
        const int c = std::fgetc(stdin);
        // A terminal's end of input (Ctrl-D) ends this line only: the next read waits again.
        if (c == EOF) std::clearerr(stdin);
        return c;
      },
      line, size);
}

void vorlin_set_prompt_interrupt_fd(int fd) { g_prompt_interrupt.store(fd); }

int readhiddenstring(char** out, size_t max_len) { return read_hidden_line(out, max_len, nullptr); }

int read_and_verify_hidden_passwd(char* buffer, uint32_t* out_len, const char* prompt,
                                  const char* confirm_prompt) {
  const auto hidden = [](void*, char* into, size_t capacity, const char* p) {
    return read_hidden_line(&into, capacity, p);
  };
  return read_and_verify_passwd_with(hidden, nullptr, buffer, out_len, prompt, confirm_prompt);
}

int read_and_verify_passwd_with(vorlin_password_line_fn read_line, void* ctx, char* buffer, uint32_t* out_len,
                                const char* prompt, const char* confirm_prompt) {
  if (!read_line || !buffer || !prompt || !out_len) {
    vorlin::diag("Invalid input");
    return HIDE_STRING_READ_RET_INVALID_INPUT;
  }
  *out_len = 0;
  OPENSSL_cleanse(buffer, VORLIN_HIDDEN_PASSWD_BUF);
  int rc = read_line(ctx, buffer, VORLIN_HIDDEN_PASSWD_BUF, prompt);
  if (rc != HIDE_STRING_READ_RET_SUCCESS) {
    if (rc == HIDE_STRING_READ_RET_FAILURE) vorlin::diag("Failed to read password");
    OPENSSL_cleanse(buffer, VORLIN_HIDDEN_PASSWD_BUF);
    return rc;
  }
  const size_t len = std::strlen(buffer);
  if (confirm_prompt && len > 6) {
    char confirm[VORLIN_HIDDEN_PASSWD_BUF] = {};
    rc = read_line(ctx, confirm, VORLIN_HIDDEN_PASSWD_BUF, confirm_prompt);
    if (rc != HIDE_STRING_READ_RET_SUCCESS) {
      if (rc == HIDE_STRING_READ_RET_FAILURE) vorlin::diag("Failed to read confirm password");
      OPENSSL_cleanse(confirm, sizeof confirm);
      OPENSSL_cleanse(buffer, VORLIN_HIDDEN_PASSWD_BUF);
      return rc;
    }
    const bool same = same_secret(buffer, confirm, VORLIN_HIDDEN_PASSWD_BUF);
    OPENSSL_cleanse(confirm, sizeof confirm);
    if (!same) {
      vorlin::diag("Password Mismatch");
      OPENSSL_cleanse(buffer, VORLIN_HIDDEN_PASSWD_BUF);
      return HIDE_STRING_READ_RET_STR_MISMATCH;
    }
  }
  *out_len = static_cast<uint32_t>(len);
  return HIDE_STRING_READ_RET_SUCCESS;
}

int read_and_verify_hidden_string(char** out, uint32_t* out_len, const char* what,
                                  const char* prompt, const char* confirm_prompt) {
  if (!out || *out || !what || !prompt || !out_len) {
    vorlin::diag("Invalid input");
    return HIDE_STRING_READ_RET_INVALID_INPUT;
  }
  *out = nullptr;
  *out_len = 0;
  char* first = nullptr;
  int rc = read_hidden_line(&first, 0, prompt);
  if (rc != HIDE_STRING_READ_RET_SUCCESS) {
    vorlin::diag("Failed to read %s\n", what);
    if (first) wipe_free(first, std::strlen(first) + 1);
    return rc;
  }
  const size_t len = std::strlen(first);
  if (len == 0) {
    vorlin::diag("Entered invalid %s\n", what);
    wipe_free(first, 1);
    return HIDE_STRING_READ_RET_INVALID_INPUT;
  }
  if (confirm_prompt) {
    char* second = nullptr;
    rc = read_hidden_line(&second, 0, confirm_prompt);
    if (rc != HIDE_STRING_READ_RET_SUCCESS) {
      vorlin::diag("Failed to read %s confirmation\n", what);
      if (second) wipe_free(second, std::strlen(second) + 1);
      wipe_free(first, len + 1);
      return rc;
    }
    const size_t len2 = std::strlen(second);
    if (len2 == 0) {
      vorlin::diag("Entered invalid %s confirmation\n", what);
      wipe_free(second, 1);
      wipe_free(first, len + 1);
      return HIDE_STRING_READ_RET_INVALID_INPUT;
    }
    // Compare over the first string's length plus its NUL; the second is read only up to
    // its own NUL.
    const bool same = same_secret(first, second, len + 1);
    wipe_free(second, len2 + 1);
    if (!same) {
      vorlin::diag("%s Mismatch\n", what);
      wipe_free(first, len + 1);
      return HIDE_STRING_READ_RET_STR_MISMATCH;
    }
  }
  *out = first;
  *out_len = static_cast<uint32_t>(len);
  return HIDE_STRING_READ_RET_SUCCESS;
}

}  // extern "C"
