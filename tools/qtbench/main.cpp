// qtbench: the program frame: command line, start-up, session, login, dialogue, the run of one
// test (workers, reporting, stopping, key removal) and the closing steps.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qtbench.h"
#include "vorlin/vorlin_hsm_info.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_tools.h"

namespace qtbench {

namespace {

// Parses the command line, logs in on one session, then runs the tests chosen in the dialogue
// until exit or the end of input. local_spawn_thread starts the workers; each takes its functions
// from get_test_func and loops, either blocking or with requests in flight, adding to its own
// counter, which the spawning thread samples once per second. A worker can end the run early
// through global_shutdown, and run_failed carries a failure to the exit status. Keys are removed
// once the workers are joined, and the session closes after the last run.
constexpr const char* kFormat =
    ": The format is ./qtbench [-d <device id>] [-pname <partition_name>] -s <username> -p <password>\n";
constexpr unsigned kMaxBlockingThreads = 400;
constexpr unsigned kMaxNonBlockingThreads = 10;
constexpr unsigned kMaxRunTime = 600;
// Upper bound of requests one non-blocking worker has in flight; it sizes both the slot array and
// the status array.
constexpr int kSlots = 30;
// How long a stopping non-blocking worker keeps polling for requests that never complete.
constexpr auto kDrainLimit = std::chrono::seconds(30);

// Filled in by Vqx2Initialize3; opening the session and the final shutdown both need it.
uint32_t application_id = 0;
unsigned RunThreads = 1;
unsigned RunTime = 50;

// The length of one of a run's seconds, after which the operations of that second are reported:
// QTBENCH_SECOND_MS (1 to 1000 milliseconds; a second when absent or not in that range). Tests
// run the dialogue with short seconds.
std::chrono::milliseconds run_second() {
  // A static local, so the environment is read once and later calls return the same length.
  static const std::chrono::milliseconds value = [] {
    const char* v = std::getenv("QTBENCH_SECOND_MS");
    char* end = nullptr;
    const long ms = v != nullptr ? std::strtol(v, &end, 10) : 0;
    // The whole text must be a number: "250" gives 250 ms, while "250ms", "" and "0" fall back to
    // 1000.
    return v != nullptr && *v != '\0' && *end == '\0' && ms >= 1 && ms <= 1000 ? std::chrono::milliseconds(ms)
                                                                            : std::chrono::milliseconds(1000);
  }();
  return value;
}

void usage(const char* what) {
  std::fprintf(stderr, "\n%s%s\n", what, kFormat);
  std::exit(1);
}

// Set when something that was asked for failed: a run's set-up, a worker's start, or an operation
// that stopped its run. The program then ends with status 255 after its closing steps.
std::atomic<bool> run_failed{false};

// --help and --version, each the only argument: the answer on standard output, status 0.
void answer_option(int argc, char** argv) {
  if (argc != 2) return;
  const std::string a = argv[1];
  if (a == "--help" || a == "-h") {
    std::printf("Usage: ./qtbench [-d <device id>] [-pname <partition_name>] -s <username> -p <password>\n"
                "Runs the HSM operations chosen from its menu on a number of threads through the client\n"
                "daemon and prints the operations of every second, as the crypto user given.\n"
                "The daemon is found through brennmoorvalex_daemon_socket_type, brennmoorvalex_daemon_id\n"
                "and brennmoorvalex_daemon_tcp_port, else the application file %s.\n"
                "Exit status: 0 when everything asked for ran, 1 for a wrong command line, 255 otherwise.\n",
                vorlin_application_file());
    std::exit(0);
  }
  if (a == "--version") {
    std::printf("qtbench: Brennmoor Client Version %s\n", VORLIN_CLIENT_RELEASE);
    std::exit(0);
  }
}

// Fills the buffer from the system random source.
void fill_random(uint8_t* buf, size_t len) {
  const int fd = ::open("/dev/urandom", O_RDONLY);
  if (fd < 0) {
    std::printf("Error in open random file\n");
    return;
  }
  size_t got = 0;
  while (got < len) {
    // read may deliver fewer bytes than asked for, so the loop continues from what has arrived.
    const ssize_t n = ::read(fd, buf + got, len - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Splits return codes into those a worker carries on after (0) and those that end the run (1). A
// busy HSM, a full log and a pending request belong to the first group.
int check_return_value(uint32_t rc) {
  return (rc == 0 || rc == RET_HSM_BUSY || rc == RET_LOG_FULL || rc == ERR_REQUEST_PENDING) ? 0 : 1;
}

bool stopping(const apiThreadData_t* t) { return global_shutdown.load(std::memory_order_relaxed) || t->control.shutdown; }

// Runs one operation at a time: init once, test_func until told to stop, then finalize. Only calls
// that return 0 are counted.
void blocking_thread(apiThreadData_t* t, const func_t& f) {
  if (f.test_init_func && f.test_init_func(t) != 0) {
    std::fprintf(stderr, "unable to initialize operation \n");
    run_failed.store(true);
    return;
  }
  uint32_t rc = 0;
  while (rc == 0 && !stopping(t)) {
    rc = f.test_func(t, 0, nullptr);
    if (rc == 0) {
      t->stat.loop.fetch_add(1, std::memory_order_relaxed);
    } else if (check_return_value(rc)) {
      // The flag is process-wide, so one worker's fatal code stops the others and the reporting
      // loop too.
      global_shutdown.store(1, std::memory_order_relaxed);
      run_failed.store(true);
      break;
    } else {
      // A tolerated code is cleared so that the loop condition lets the same operation be tried
      // again; it does not count as an operation.
      rc = 0;
    }
  }
  if (f.test_finalize_func) f.test_finalize_func(t);
  t->terminated.store(1);
}

// A slot for one request. The single next link serves both the free list and the in-flight queue,
// so a slot must leave one before it joins the other.
struct poll_req {
  uint32_t request_id = 0;
  poll_req* next = nullptr;
};

struct request_status_rec {
  uint32_t request_id, status, queue_no;
};
// The records go to Vqx2GetAllResults as raw bytes with a byte length, so the three 4-byte fields
// must lie without padding: 30 slots make 360 bytes.
static_assert(sizeof(request_status_rec) == 12);

// Keeps up to kSlots requests in flight from one thread. Each pass submits until a request goes
// pending, then polls the whole queue once and returns finished slots to the free list. When
// stopping, it submits nothing more and only drains the queue.
void non_blocking_thread(apiThreadData_t* t, const func_t& f) {
  poll_req slots[kSlots];
  for (int i = 0; i + 1 < kSlots; ++i) slots[i].next = &slots[i + 1];
  poll_req* free_list = &slots[0];
  poll_req *head = nullptr, *tail = nullptr;
  request_status_rec st[kSlots];
  if (f.test_init_func && f.test_init_func(t) != 0) {
    std::fprintf(stderr, "unable to initialize operation \n");
    run_failed.store(true);
    return;
  }
  uint32_t rc = 0;
  std::chrono::steady_clock::time_point drain_start{};
  bool draining = false;
  for (;;) {
    // Submit.
    while (free_list && rc == 0 && !stopping(t)) {
      poll_req* s = free_list;
      rc = f.test_func(t, 1, &s->request_id);
      if (rc == 0) {
        // Completed at once: the slot was never taken off the free list, so the next submission
        // uses it again.
        s->request_id = 0;
        t->stat.loop.fetch_add(1, std::memory_order_relaxed);
      } else if (rc == ERR_REQUEST_PENDING) {
        // The slot moves from the front of the free list to the tail of the queue, which keeps the
        // queue in submission order.
        free_list = s->next;
        s->next = nullptr;
        if (tail) tail->next = s;
        else head = s;
        tail = s;
        // Leaves with rc still pending; the poll below resets it, so each pass adds at most one
        // request to the queue.
        break;
      } else if (check_return_value(rc)) {
        global_shutdown.store(1, std::memory_order_relaxed);
        run_failed.store(true);
        break;
      } else {
        rc = 0;
      }
    }
    // Poll.
    if (head) {
      std::memset(st, 0, sizeof st);
      int n = 0;
      // Records are filled in queue order, because the walk below pairs st[i] with the i-th queued
      // slot.
      for (poll_req* p = head; p && n < kSlots; p = p->next, ++n) st[n] = {p->request_id, ERR_REQUEST_PENDING, 0};
      uint32_t done = 0;
      // When this call fails the queue stays as it is, and the next pass asks again.
      if (Vqx2GetAllResults(static_cast<uint32_t>(dev_id), reinterpret_cast<uint8_t*>(st),
                            static_cast<uint32_t>(n * sizeof(request_status_rec)), &done) == 0) {
        poll_req* prev = nullptr;
        poll_req* p = head;
        for (int i = 0; i < n && p; ++i) {
          // Saved first, since freeing the slot overwrites p->next with the free-list link.
          poll_req* next = p->next;
          const uint32_t s = st[i].status;
          // Status 11 is treated like pending: the slot stays queued and becomes the predecessor
          // for any later unlinking.
          if (s == ERR_REQUEST_PENDING || s == 11) {
            prev = p;
          } else {
            // A request that finishes with an error is printed and its slot reused, but unlike a
            // failed submission it does not end the run.
            if (s == 0) t->stat.loop.fetch_add(1, std::memory_order_relaxed);
            else std::fprintf(stderr, "current operation return %s\n", Vqx2ResultAsString(s));
            // prev stays put when a slot is removed. With A, B, C queued and B and C finished, A
            // is first linked to C, then to null, and tail moves back to A.
            if (prev) prev->next = next;
            else head = next;
            if (tail == p) tail = prev;
            p->request_id = 0;
            p->next = free_list;
            free_list = p;
          }
          p = next;
        }
      }
      // This also clears a fatal submission code, but global_shutdown is already set by then, so
      // no further request is submitted.
      rc = 0;
    }
    // While running, the loop goes straight round without a pause; the sleep at its end is reached
    // only when stopping.
    if (rc == 0 && !stopping(t)) continue;
    if (!head) break;
    // Stopping with requests in flight: collect them, but not for ever.
    if (!draining) {
      // The first stopping pass starts the clock; later passes compare against it, so the limit
      // covers the whole drain and not each request.
      draining = true;
      drain_start = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - drain_start > kDrainLimit) {
      for (poll_req* p = head; p; p = p->next)
        std::fprintf(stderr, "request %u did not complete; giving up\n", p->request_id);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (f.test_finalize_func) f.test_finalize_func(t);
  t->terminated.store(1);
}

void* test_thread(void* arg) {
  auto* t = static_cast<apiThreadData_t*>(arg);
  func_t f{};
  get_test_func(t->test_type, &f);
  if (f.test_func) {
    if (t->op_type == 0) blocking_thread(t, f);
    else non_blocking_thread(t, f);
  }
  // The worker's last act: its daemon socket is released at once.
  pzr_brennmoorvalex_cli_unregister_thread();
  return nullptr;
}

// Carries out one run: set-up, start of the workers, a report per second, stop, join and key
// removal. The thread count and RunTime must already be within their limits.
void local_spawn_thread(unsigned threads, int test_type, uint32_t req_type) {
  std::printf("\nRunning %d threads for %d sec\n\n", static_cast<int>(threads), static_cast<int>(RunTime));
  // The previous run left this at 1; without the reset new workers would stop at once.
  global_shutdown.store(0);
  // Value-initialised, so counters and flags start at zero. The workers hold pointers into this
  // array, which is why they are joined before it goes out of scope.
  std::unique_ptr<apiThreadData_t[]> data(new (std::nothrow) apiThreadData_t[threads]());
  if (!data) {
    std::fprintf(stderr, "Memory allocation failed\n");
    run_failed.store(true);
    return;
  }
  RunSetup s;
  try {
    s = setup_test(test_type);
  } catch (const InputEnded&) {
    // Input can end in the middle of the set-up questions. The run's keys are removed here, while
    // the session is still open, before main's handler takes over.
    delete_run_keys(test_type);
    throw;
  }
  if (!s.start) run_failed.store(true);
  if (s.start) {
    // Remembers which threads exist, since joining a tid that pthread_create did not set is
    // undefined.
    std::vector<bool> started(threads, false);
    for (unsigned i = 0; i < threads; ++i) {
      apiThreadData_t& t = data[i];
      t.msglen = s.msglen;
      t.keylen = s.keylen;
      t.modlen = s.modlen;
      t.hPublic = Public;
      t.hPrivate = Private;
      t.hSymKey = SymKey;
      t.cipher = s.cipher;
      t.curve_id = s.curve_id;
      t.cipher_mode = s.cipher_mode;
      t.idx = static_cast<int>(i);
      t.op_type = req_type;
      t.test_type = test_type;
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
      started[i] = pthread_create(&t.attributes.tid, &attr, test_thread, &t) == 0;
      pthread_attr_destroy(&attr);
    }
    uint64_t previous = 0;
    for (unsigned second = 0; !global_shutdown.load() && second < RunTime; ++second) {
      std::this_thread::sleep_for(run_second());
      uint64_t sum = 0;
      // Counters are running totals, so a second's figure is the difference from the last sum:
      // 1200 and then 2500 prints 1300.
      for (unsigned i = 0; i < threads; ++i)
        if (!data[i].terminated.load()) sum += data[i].stat.loop.load(std::memory_order_relaxed);
      // If a worker stopped the run during this second, the incomplete figure is not printed.
      if (!global_shutdown.load()) {
        std::printf("OPERATIONS/second\t\t %u/%u\n", static_cast<uint32_t>(sum - previous), 1u);
        std::fflush(stdout);
      }
      previous = sum;
    }
    // Needed when the time simply ran out: the workers loop until they see this flag, and the
    // joins would otherwise never return.
    global_shutdown.store(1);
    for (unsigned i = 0; i < threads; ++i)
      if (started[i]) pthread_join(data[i].attributes.tid, nullptr);
  }
  // Comes after the joins, so no worker still uses a key; it also runs when set-up refused to
  // start.
  delete_run_keys(test_type);
}

int PkpInit(int device, const char* partition) {
  const uint32_t rc = Vqx2Initialize3(static_cast<uint32_t>(device), 0, partition, &application_id);
  if (rc) {
    std::fprintf(stderr, "\n\tVqx2Initialize() returned 0x%x : %s\n", rc, Vqx2ResultAsString(rc));
    return -1;
  }
  return 0;
}

void PkpShutdown() { Vqx2Shutdown2(application_id); }

}  // namespace

}  // namespace qtbench

using namespace qtbench;

int main(int argc, char** argv) {
  answer_option(argc, argv);
  std::printf("\nlogin as USER\n");
  // The two required options with values make argc 5, and -d and -pname raise it to 9, so only 5
  // to 9 can be right.
  if (argc <= 4) usage("Missing arguments");
  if (argc >= 10) usage("Too many arguments");
  // seen_*: the option came (a second one is refused); have_*: its value was taken.
  bool have_d = false, seen_s = false, have_s = false, seen_p = false, have_p = false, have_pname = false;
  std::string user, password, partition;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    // A repeated option fails its flag test, falls through to the last branch and is refused.
    if (a == "-d" && has_value && !have_d) {
      // A decimal integer: a word that is none ("x", "1x") is refused, not taken as device 0.
      char* end = nullptr;
      errno = 0;
      const long v = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) usage("Wrong arguments");
      dev_id = static_cast<int>(v);
      have_d = true;
    } else if (a == "-s" && has_value && !seen_s) {
      seen_s = true;
      const std::string v = argv[++i];
      // A 32-character name only prints this message here; have_s stays false, and the check after
      // the loop ends the program.
      if (v.size() > 31) {
        std::fprintf(stderr, "invalid user name length\n");
      } else {
        user = v;
        have_s = true;
      }
    } else if (a == "-p" && has_value && !seen_p) {
      seen_p = true;
      std::string v = argv[++i];
      if (v.size() > 31) {
        std::fprintf(stderr, "invalid password length\n");
      } else {
        password = v;
        have_p = true;
      }
      OPENSSL_cleanse(v.data(), v.size());
    } else if (a == "-pname" && has_value && !have_pname) {
      partition = argv[++i];
      have_pname = true;
    } else {
      usage("Wrong arguments");
    }
  }
  if (!have_s || !have_p) usage("Wrong arguments");

  fill_random(Msg, sizeof Msg);
  std::printf("Initializing Vqx2 library\n");
  if (have_pname) {
    std::printf("#########################################################\n\n");
    std::printf("Note : [-pname] argument not required in Qyv-Client model\nIgnoring the argument\n\n");
    std::printf("#########################################################\n");
  } else {
    partition = "PARTITION_1";
  }
  // No session exists yet, so failure returns directly, wiping the password itself instead of
  // passing through the closing steps.
  if (PkpInit(dev_id, partition.c_str()) != 0) {
    std::fprintf(stderr, "Error while initializing Vqx2 library\n");
    OPENSSL_cleanse(password.data(), password.size());
    return 255;
  }
  // OpenSSL 3 is thread-safe by itself: no locking callbacks are installed.

  bool have_session = false;
  // A failed session open, partition read or login ends the program with status 255 after the
  // closing steps; the login comes before the dialogue, so a wrong password is told before any
  // question is asked.
  bool failed = false;
  try {
    uint8_t server_random[32] = {};  // received, not used further
    uint32_t rc = Vqx2OpenEncryptSession(application_id, &session_handle, 1, server_random);
    if (rc) {
      std::fprintf(stderr, "Error opening a session\n");
      // Caught by the int handler below, which marks the failure and lets the closing steps run.
      throw 0;
    }
    // Set only after a successful open, so the closing steps do not log out of or close a session
    // that never existed.
    have_session = true;
    PartitionInfo info{};
    rc = Vqx2GetPartitionInfoDirect(session_handle, partition.c_str(), static_cast<uint32_t>(partition.size()), &info);
    if (rc) {
      std::fprintf(stderr, "\nVqx2GetPartitionInfo failed with error %s\n", Vqx2ResultAsString(rc));
      throw 0;
    }
    fipsState = info.FipsState;
    std::printf("\n Current FIPS mode is: %08x\n", static_cast<int>(fipsState));
    rc = Vqx2LoginHSM2(session_handle, QD_CRYPTO_USER, user.c_str(), static_cast<uint32_t>(user.size()),
                       reinterpret_cast<const uint8_t*>(password.c_str()), static_cast<uint32_t>(password.size()),
                       nullptr);
    // The password has served its purpose once login returns, whatever the result; the later wipe
    // covers the paths that never get here.
    OPENSSL_cleanse(password.data(), password.size());
    // A user who is already logged in counts as success.
    if (rc != 0 && rc != RET_USER_ALREADY_LOGGED_IN) {
      std::fprintf(stderr, "Unable to login to kzb board %d %s \n", static_cast<int>(rc), Vqx2ResultAsString(rc));
      throw 0;
    }

    uint32_t req_type = 0;
    unsigned max_threads = kMaxBlockingThreads;
    for (;;) {
      std::printf("Please enter the test type \nBLOCKING---------------------->B\nNON BLOCKING------------------>N\n");
      std::fflush(stdout);
      const int c = read_char();
      if (c == 'B' || c == 'b') break;
      if (c == 'N' || c == 'n') {
        req_type = 1;
        max_threads = kMaxNonBlockingThreads;
        break;
      }
    }
    for (;;) {
      std::printf("Please enter the number of threads [MAX=%d] : ", static_cast<int>(max_threads));
      std::fflush(stdout);
      // The limit depends on the mode chosen above: 400 blocking or 10 non-blocking. Text that is
      // no number and values out of range ask again.
      if (read_unsigned(RunThreads) && RunThreads >= 1 && RunThreads <= max_threads) break;
      std::printf("\nERROR:  number of threads should be 1 to %d\n", static_cast<int>(max_threads));
      RunThreads = 1;
    }
    for (;;) {
      std::printf("Please enter the time in seconds to run the test [MAX=%d]: ", static_cast<int>(kMaxRunTime));
      std::fflush(stdout);
      if (read_unsigned(RunTime) && RunTime >= 1 && RunTime <= kMaxRunTime) break;
      std::printf("\nERROR:  time should be 1 to %d\n", static_cast<int>(kMaxRunTime));
      RunTime = 0;
    }
    // Thread count, time and mode are asked once and hold for each test picked here.
    for (;;) {
      const int test = select_test(req_type != 0);
      if (test == TEST_EXIT) break;
      local_spawn_thread(RunThreads, test, req_type);
    }
  } catch (const InputEnded&) {
    // The end of input closes the program as eXit does.
  } catch (int) {
    failed = true;
  }
  OPENSSL_cleanse(password.data(), password.size());
  // Order matters: log out while the session is open, close it, then shut the library down, and
  // leave OpenSSL's cleanup to the end because OpenSSL cannot be used after it.
  if (have_session) {
    Vqx2LogoutHSM2(session_handle);
    Vqx2CloseSession(session_handle);
  }
  PkpShutdown();
  OPENSSL_cleanup();
  std::fflush(stdout);
  // run_failed is not reset between runs, so one failed run gives 255 even if later ones succeed.
  return failed || run_failed.load() ? 255 : 0;
}
