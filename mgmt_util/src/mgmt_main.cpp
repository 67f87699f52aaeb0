// Start-up and end of the shell, its signals, the keep-alive thread and the read loop.
#include "mgmt/mgmt_main.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_conf.h"
#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_init.h"
#include "mgmt/mgmt_openssl.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_scard.h"
#include "mgmt/mgmt_server.h"
#include "vorlin/vorlin_shell_send.h"
#include "vorlin/vorlin_files.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_version.h"
#include "mgmt/mgmt_report.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Signals: the handler records the first SIGINT or SIGTERM and wakes the waiting thread.

std::atomic<int> g_signalled{0};
int g_signal_pipe[2] = {-1, -1};
// Readable (one byte in it) while the interrupt is armed.
int g_interrupt_pipe[2] = {-1, -1};
std::atomic<bool> g_interrupted{false};

void sighandler(int sig) {
  if (sig == SIGPIPE) return;
  int expected = 0;
  if (!g_signalled.compare_exchange_strong(expected, sig)) return;  // the other one during shutdown
  const unsigned char b = static_cast<unsigned char>(sig);
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

void signal_waiter() {
  unsigned char b = 0;
  for (;;) {
    const ssize_t n = read(g_signal_pipe[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  const int sig = g_signalled.load();
  // The running command's waits end first, so that the shutdown need not wait for them.
  mgmt_set_interrupted(true);
  std::printf("\nReceived signal %d: %s.  Shutting down.\n", sig, strsignal(sig));
  mgmt_shutdown(0);
}

// ---------------------------------------------------------------------------------------------
// Keep-alive thread.

struct Keepalive {
  std::mutex m;
  std::condition_variable cv;
  bool running = false;
  std::atomic<bool> stop{false};
  event_base* base = nullptr;
};
Keepalive g_keepalive;

void on_timeout(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  // A break asked for before the loop ran is cleared when the loop starts: the timer looks too.
  if (g_keepalive.stop.load()) {
    event_base_loopbreak(static_cast<event_base*>(arg));
    return;
  }
  ping_servers();
  check_server_status();
}

void* keepalive_timeout(void* /*arg*/) {
  event_base* base = nullptr;
  event* timer = nullptr;
  {
    std::lock_guard<std::mutex> g(g_keepalive.m);
    if (!g_keepalive.stop) {
      base = event_base_new();
      g_keepalive.base = base;
    }
  }
  if (base != nullptr) {
    timer = event_new(base, -1, EV_PERSIST, on_timeout, base);
    const timeval every{0, 100000};
    if (timer != nullptr && event_add(timer, &every) == 0) event_base_dispatch(base);
  }
  std::lock_guard<std::mutex> g(g_keepalive.m);
  if (timer != nullptr) event_free(timer);
  if (base != nullptr) event_base_free(base);
  g_keepalive.base = nullptr;
  g_keepalive.running = false;
  g_keepalive.cv.notify_all();
  return nullptr;
}

bool make_pipes() {
  if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
  if (g_interrupt_pipe[0] < 0 && pipe2(g_interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // The library's hidden prompts end on the same interrupt.
  vorlin_set_prompt_interrupt_fd(g_interrupt_pipe[0]);
  return true;
}

}  // namespace

int mgmt_interrupt_fd() { return g_interrupt_pipe[0]; }

bool mgmt_interrupted() { return g_interrupted.load(); }

void mgmt_set_interrupted(bool on) {
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  if (g_interrupted.load() == on) return;
  g_interrupted.store(on);
  if (g_interrupt_pipe[0] < 0) return;
  unsigned char b = 1;
  if (on) {
    [[maybe_unused]] const ssize_t n = write(g_interrupt_pipe[1], &b, 1);
  } else {
    while (read(g_interrupt_pipe[0], &b, 1) == 1) {
    }
  }
}

std::mutex& mgmt_command_lock() {
  static std::mutex m;
  return m;
}

void print_help(const char* prog) { print_usage(stderr, prog); }

void print_usage(FILE* out, const char* prog) {
  std::fprintf(out, "Usage: %s <arg>\n", prog != nullptr ? prog : "brennmoor_mgmt_util");
  std::fprintf(out, "where <arg> can be one of following:\n");
  std::fprintf(out, "\tconf file\t:\tbrennmoor_mgmt_util configuration file\n");
  std::fprintf(out, "\t-v\t\t:\tdisplay version and exit\n");
  std::fprintf(out, "\t--version\t:\tdisplay version and exit\n");
  std::fprintf(out, "\t-h, --help\t:\tdisplay this text and exit\n");
}

int set_signal_handlers() {
  if (!make_pipes()) return -1;
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) {
    shell_error("Couldn't set SIGPIPE handling: Exiting\n");
    return -1;
  }
  // A repeat of the same signal during the shutdown takes its default action: it ends the
  // program at once.
  sa.sa_handler = sighandler;
  sa.sa_flags = SA_RESTART | SA_NODEFER | SA_RESETHAND;
  if (sigaction(SIGINT, &sa, nullptr) != 0) {
    shell_error("Couldn't set SIGINT handling: Exiting\n");
    return -1;
  }
  if (sigaction(SIGTERM, &sa, nullptr) != 0) {
    shell_error("Couldn't set SIGTERM handling: Exiting\n");
    return -1;
  }
  try {
    std::thread(signal_waiter).detach();
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

int keepalive_start() {
  static const int threads = evthread_use_pthreads();
  if (threads != 0) return -1;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
    pthread_attr_destroy(&attr);
    return -1;
  }
  {
    // Once stopped (the shell is ending) it does not start again.
    std::lock_guard<std::mutex> g(g_keepalive.m);
    if (g_keepalive.stop) return -1;
    g_keepalive.running = true;
  }
  pthread_t t;
  const int rc = pthread_create(&t, &attr, keepalive_timeout, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::lock_guard<std::mutex> g(g_keepalive.m);
    g_keepalive.running = false;
    shell_error("Failed to create keepalive thread\n");
    return -1;
  }
  return 0;
}

void keepalive_stop() {
  std::unique_lock<std::mutex> g(g_keepalive.m);
  g_keepalive.stop = true;
  if (g_keepalive.base != nullptr) event_base_loopbreak(g_keepalive.base);
  g_keepalive.cv.wait(g, [] { return !g_keepalive.running; });
}

void mgmt_shutdown(int status) {
  static std::mutex once;
  once.lock();  // never released: the process ends here
  cli_stop();
  mgmt_command_lock().lock();
  // The command has returned (its waits were interrupted, if a signal brought us here): the
  // terminal is restored and the servers are logged out with waits of their own.
  mgmt_set_interrupted(false);
  cli_restore_terminal();
  disconnect_servers();
  scard_destroy();
  ssl_library_exit();
  std::fflush(stdout);
  std::exit(status);
}

int mgmt_main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 2) {
    print_help(argc > 0 ? argv[0] : nullptr);
    return 1;
  }
  if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    print_usage(stdout, argv[0]);
    return 0;
  }
  // Any other word that begins with '-' is a mistyped option, never a file name (-v and any word
  // that begins with it ask for the versions).
  if (argv[1][0] == '-' && std::strncmp(argv[1], "-v", 2) != 0 && std::strcmp(argv[1], "--version") != 0) {
    shell_error("Unknown option %s\n", argv[1]);
    print_help(argv[0]);
    return 1;
  }
  uint8_t version[4] = {};
  if (const uint32_t rc = get_version(version)) {
    shell_error("\n\tget_peer_version() returned 0x%02x : %s\n", rc, Vqx2ResultAsString(rc));
  }
  // Any argument that begins with -v asks for the versions, and so does --version.
  if (std::strncmp(argv[1], "-v", 2) == 0 || std::strcmp(argv[1], "--version") == 0) {
    std::printf("Brennmoor MGMT Util Version\t\t:\t%d.%02d\n", kMgmtShellMajor, kMgmtShellMinor);
    std::printf("SDK API Version\t\t\t\t:\t%d.%02d\n", version[2], version[3]);
    std::printf("Dual Factor Server Version\t\t:\t%d.%02d\n", 2, 4);
    return 0;
  }
  const VersionNumber lib{version[2], version[3]};
  const VersionNumber range{kMgmtShellMajor, kMgmtShellMinor};
  if (version_compatible(lib, range, range) != 0) {
    shell_error("Version Mismatch with sdk api, SDK API Version: %d.%d, supported range: %d.%d to %d.%d\n", lib.major,
                lib.minor, range.major, range.minor, range.major, range.minor);
    return 1;
  }
  qyv_mgmt_request_handler_func_pointer = qyv_mgmt_common_request_handler;
  if (access(argv[1], R_OK) != 0) {
    const int err = errno;
    shell_error("Cannot access the config file %s: %s\n", argv[1], std::strerror(err));
    return 1;
  }
  // A directory has nothing to read, and a FIFO or a device would hold the start-up.
  if (struct stat st {}; stat(argv[1], &st) != 0 || !S_ISREG(st.st_mode)) {
    shell_error("Cannot access the config file %s: %s\n", argv[1],
                S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    return 1;
  }
  if (parse_config(argv[1]) != 0) return 1;
  if (conf.key_file_dir[0] != '\0') vorlin_set_key_file_dir(conf.key_file_dir);
  if (conf.zeroize_password[0] != '\0') set_zeroize_default_password(conf.zeroize_password);
  OPENSSL_cleanse(conf.zeroize_password, sizeof conf.zeroize_password);
  if (conf.init_group_password[0] != '\0') set_init_group_password(conf.init_group_password);
  if (conf.appliance_user_password[0] != '\0') set_appliance_user_password(conf.appliance_user_password);
  OPENSSL_cleanse(conf.init_group_password, sizeof conf.init_group_password);
  OPENSSL_cleanse(conf.appliance_user_password, sizeof conf.appliance_user_password);

  // From here until the read loop waits for input, a signal's shutdown waits for the start-up.
  std::mutex& cmd = mgmt_command_lock();
  cmd.lock();
  set_signal_handlers();
  ssl_library_init();
  if (connect_to_servers(&conf) != 0) {
    shell_error("Connection to one of servers failed, exiting...\n");
    std::fflush(stdout);
    std::exit(1);
  }
  if (set_servers_encrypted_state() != 0) {
    shell_error("unable to set encrypted/unencrypted state to one of connections, exiting...\n");
    std::fflush(stdout);
    std::exit(1);
  }
  // The exit status tells whether everything asked for worked: 1 when the keep-alive thread could
  // not be started (no command then runs) or some command of the session failed.
  const bool started = keepalive_start() == 0;
  if (started) cli_start();
  cmd.unlock();
  mgmt_shutdown(started && cli_failed_commands() == 0 ? 0 : 1);
}
