// The client's socket transport as a hostile or broken daemon drives it. Each input is a script
// played on one real connection to the daemon's abstract Unix-domain socket (the client is pointed
// at it by its daemon id, as the transport tests do): the daemon side queues reply frames built
// from the input (any request id, status, request type and declared length, a body that may be
// shorter or longer than declared) and raw bytes, writes them in pieces of any size, and may close
// mid-reply; the client side sends blocking and non-blocking requests, control messages and polls
// in between.
//
// Nothing ever waits on a clock: every byte the daemon side writes is in the client's receive
// queue before the client's next call, a poll waits only for bytes already there, and before a
// blocking call the daemon side closes its writing half (and takes no new connection, so the
// client's reconnect of a closed socket is refused) unless the complete reply of that call is
// already queued behind what the client has read. The blocking call is then checked against the
// daemon side's own framing of what it wrote: it succeeds exactly when such a reply is there,
// takes that reply's status, and its outputs hold that reply's payload within their sizes.
#include <fuzzer/FuzzedDataProvider.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "socket_transport.h"
#include "thread_table.h"
#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_tools.h"

namespace {

namespace detail = vorlin::detail;
using Bytes = std::vector<uint8_t>;

constexpr size_t kHeader = QYV_MSG_FIXED_SIZE;
// Bytes the daemon side writes per input: well below a Unix socket's receive queue, so that a
// write never waits for the client.
constexpr size_t kMaxWritten = 96 * 1024;
constexpr int kMaxSteps = 48;
constexpr int kMaxOutputs = 4;
constexpr uint8_t kCanary = 0xA5;

void check(bool ok) {
  if (!ok) std::abort();
}

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t declared_length(const uint8_t* h) { return get16(h + 18) | static_cast<uint32_t>(get16(h + 54)) << 16; }

int g_listen = -1;

// Hang guard of every client call: a poll reads only what is queued, and a blocking call has its
// reply whole in the queue or finds the daemon side closed, so none waits; one still inside after
// this long is stuck (the transport's own waits for a blocking reply are 30 s and more).
constexpr int kStallSeconds = 10;
timer_t g_stall_timer{};

[[noreturn]] void stalled(int) {
  static const char m[] = "a client call waited though its reply was whole in its queue or the daemon had closed\n";
  (void)!::write(2, m, sizeof m - 1);
  std::abort();
}

// libFuzzer keeps SIGALRM for its own time-out: the guard fires a real-time signal.
void arm_stall_guard() {
  struct sigaction sa{};
  sa.sa_handler = stalled;
  sigemptyset(&sa.sa_mask);
  check(::sigaction(SIGRTMIN + 5, &sa, nullptr) == 0);
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGRTMIN + 5;
  check(::timer_create(CLOCK_MONOTONIC, &ev, &g_stall_timer) == 0);
}

void guard(bool on) {
  itimerspec t{};
  t.it_value.tv_sec = on ? kStallSeconds : 0;
  check(::timer_settime(g_stall_timer, 0, &t, nullptr) == 0);
}

// Every client call runs under the hang guard.
uint32_t send_guarded(void* desc, uint32_t operation, uint32_t req_type, void* out) {
  guard(true);
  const uint32_t rc = pzr_brennmoorvalex_cli_send_daemon(desc, operation, req_type, 0, out);
  guard(false);
  return rc;
}

// Binds the daemon's abstract name for a daemon id of this process alone (fuzzers run side by side).
void listen_as_daemon() {
  for (uint32_t k = 0; k < 64 && g_listen < 0; ++k) {
    const uint32_t id = 1000000u + static_cast<uint32_t>(::getpid()) + k * 5000000u;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    check(fd >= 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = "#/etc/vorlin/daemon_socket" + std::to_string(id);
    std::memcpy(a.sun_path, name.data(), name.size());
    a.sun_path[0] = '\0';
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0) {
      g_listen = fd;
      ::setenv("brennmoorvalex_daemon_id", std::to_string(id).c_str(), 1);
    } else {
      ::close(fd);
    }
  }
  check(g_listen >= 0);
  ::unsetenv("brennmoorvalex_daemon_socket_type");
}

// Caller's output buffers, each its own allocation, filled with a canary.
struct Outputs {
  std::vector<std::unique_ptr<uint8_t[]>> bufs;
  uint32_t sizes[kMaxOutputs] = {};
  int count = 0;
};

void make_outputs(FuzzedDataProvider& in, Outputs& o, api_request_desc& d) {
  o.count = in.ConsumeIntegralInRange<int>(0, kMaxOutputs);
  for (int i = 0; i < o.count; ++i) {
    // Mostly small; now and then larger than a reply's discard chunk.
    const uint32_t n = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 64)
                                        : in.ConsumeIntegralInRange<uint32_t>(0, 20000);
    o.bufs.emplace_back(new uint8_t[n ? n : 1]);
    std::memset(o.bufs.back().get(), kCanary, n ? n : 1);
    o.sizes[i] = n;
    d.outptr[i] = reinterpret_cast<uintptr_t>(o.bufs.back().get());
    d.outsize[i] = n;
  }
  d.outcnt = static_cast<uint16_t>(o.count);
}

struct Session {
  int daemon = -1;  // the daemon's end of the connection
  int client = -1;  // the client's end (its thread record's socket)
  Bytes queued;     // reply bytes not yet written
  Bytes written;    // every reply byte written, in order
  bool closed = false;
  std::vector<uint32_t> nb_ids;
  std::vector<Outputs> nb_outputs;  // live until the session ends: replies may be filed into them
};

detail::cli_thread_info& record() {
  detail::cli_thread_info* rec = detail::get_thread_info();
  check(rec != nullptr);
  return *rec;
}

void open_session(Session& s) {
  if (g_listen < 0) listen_as_daemon();
  check(pzr_brennmoorvalex_cli_recreate_threads_table(1) == 0);
  detail::process_id.store(::getpid());
  detail::curr_process_id.store(::getpid());
  check(detail::pzr_brennmoorvalex_cli_get_daemon_sock() == 0);
  check(detail::pzr_brennmoorvalex_cli_register_thread() == 0);
  s.daemon = ::accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
  check(s.daemon >= 0);
  s.client = record().sock;
}

void close_session(Session& s) {
  detail::pzr_brennmoorvalex_cli_delete_threads_table();
  ::close(s.daemon);
}

// Reads and drops what the client sent, so that its sends never wait.
void drain(Session& s) {
  uint8_t buf[4096];
  for (int i = 0; i < 64 && ::recv(s.daemon, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
}

void flush(Session& s, size_t n) {
  if (s.closed) return;
  n = std::min({n, s.queued.size(), kMaxWritten - s.written.size()});
  if (n == 0) return;
  const ssize_t w = ::send(s.daemon, s.queued.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (w <= 0) return;
  s.written.insert(s.written.end(), s.queued.begin(), s.queued.begin() + w);
  s.queued.erase(s.queued.begin(), s.queued.begin() + w);
}

// The daemon goes: it writes no more on the connection and takes no new one, so a client that
// finds the connection closed before it writes and connects again is refused.
void close_writing(Session& s) {
  if (s.closed) return;
  ::shutdown(s.daemon, SHUT_WR);
  s.closed = true;
  if (g_listen >= 0) {
    ::close(g_listen);
    g_listen = -1;
  }
}

// Where the client stands in the written stream: what it has not read is still in its queue.
size_t client_position(const Session& s) {
  int unread = 0;
  check(::ioctl(s.client, FIONREAD, &unread) == 0);
  check(static_cast<size_t>(unread) <= s.written.size());
  return s.written.size() - static_cast<size_t>(unread);
}

// The first complete reply frame to `id` that starts at or after `from`, by the framing of the
// written stream.
std::optional<size_t> complete_reply(const Session& s, uint32_t id, size_t from) {
  size_t off = 0;
  while (off + kHeader <= s.written.size()) {
    const uint8_t* h = s.written.data() + off;
    const size_t end = off + kHeader + declared_length(h);
    if (end > s.written.size()) return std::nullopt;
    if (off >= from && get32(h + 4) == id) return off;
    off = end;
  }
  return std::nullopt;
}

// Before a blocking call answered under `id`: the reply it will take, if one is queued complete;
// otherwise the daemon side closes its writing half so that the call ends at the close.
std::optional<size_t> before_blocking(Session& s, uint32_t id) {
  const auto at = complete_reply(s, id, client_position(s));
  if (!at) close_writing(s);
  return at;
}

// A blocking call ends with the queued reply it answers, or at the close when there is none.
// With `status`, the status handed back is the reply's.
void check_blocking(const Session& s, std::optional<size_t> at, uint32_t rc, const uint32_t* status) {
  if (at) {
    check(rc == 0);
    check(status == nullptr || *status == get32(s.written.data() + *at));
  } else {
    check(rc != 0);
  }
}

void queue_frame(FuzzedDataProvider& in, Session& s) {
  // Any header bytes now and then; otherwise a zero header with a chosen status.
  Bytes h = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeBytes<uint8_t>(kHeader) : Bytes{};
  h.resize(kHeader, 0);
  if (in.ConsumeBool()) put32(h.data(), in.ConsumeIntegral<uint32_t>());
  detail::cli_thread_info& rec = record();
  uint32_t id = 0;
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      id = rec.blocking_req_id;  // the next blocking call
      break;
    case 1:
      id = rec.blocking_req_id - 1;  // the last one
      break;
    case 2:
      id = s.nb_ids.empty() ? 0 : s.nb_ids[in.ConsumeIntegralInRange<size_t>(0, s.nb_ids.size() - 1)];
      break;
    case 3:
      id = rec.nonblocking_req_id;
      break;
    default:
      id = in.ConsumeIntegral<uint32_t>();
      break;
  }
  put32(h.data() + 4, id);
  const int type = in.ConsumeIntegralInRange<int>(0, 2);
  if (type < 2) h[51] = static_cast<uint8_t>(type);
  // The body as sent: a few input bytes, then a pattern up to its length.
  const size_t n =
      in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 96) : in.ConsumeIntegralInRange<size_t>(0, 9000);
  Bytes body = in.ConsumeBytes<uint8_t>(std::min<size_t>(n, 64));
  for (size_t i = body.size(); i < n; ++i) body.push_back(static_cast<uint8_t>(i * 7 + 3));
  // The length as declared: true, a little off, or any 32-bit word.
  uint32_t declared = static_cast<uint32_t>(n);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 1:
      declared = static_cast<uint32_t>(
          std::max<int64_t>(0, static_cast<int64_t>(n) + in.ConsumeIntegralInRange<int>(-8, 8)));
      break;
    case 2:
      declared = in.ConsumeIntegral<uint32_t>();
      break;
    default:
      break;
  }
  put16(h.data() + 18, static_cast<uint16_t>(declared & 0xFFFF));
  put16(h.data() + 54, static_cast<uint16_t>(declared >> 16));
  s.queued.insert(s.queued.end(), h.begin(), h.end());
  s.queued.insert(s.queued.end(), body.begin(), body.end());
}

void non_blocking_request(FuzzedDataProvider& in, Session& s) {
  api_request_desc d{};
  Outputs o;
  make_outputs(in, o, d);
  d.opcode = in.ConsumeIntegral<uint8_t>();
  if (send_guarded(&d, HSM_VQX1_OPERATION, VORLIN_NON_BLOCKING, nullptr) == 0) {
    s.nb_ids.push_back(d.req_id);
    s.nb_outputs.push_back(std::move(o));
  }
}

uint32_t pick_nb_id(FuzzedDataProvider& in, const Session& s) {
  if (s.nb_ids.empty() || in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeIntegral<uint32_t>();
  return s.nb_ids[in.ConsumeIntegralInRange<size_t>(0, s.nb_ids.size() - 1)];
}

void poll_one(FuzzedDataProvider& in, const Session& s) {
  uint32_t st[3] = {pick_nb_id(in, s), 0, 0};
  (void)send_guarded(st, HSM_REQUEST_STATUS, 0, nullptr);
}

void poll_all(FuzzedDataProvider& in, const Session& s) {
  struct {
    uint32_t count, done;
    uint32_t* entries;
  } all{0, 0, nullptr};
  uint32_t entries[3 * 4] = {};
  all.count = in.ConsumeIntegralInRange<uint32_t>(0, 4);
  for (uint32_t i = 0; i < all.count; ++i) entries[3 * i] = pick_nb_id(in, s);
  all.entries = entries;
  (void)send_guarded(&all, HSM_ALL_REQUEST_STATUS, 0, nullptr);
  check(all.done <= all.count);
}

// Opcodes of the second entry: those whose replies have their key handles marked with the reply's
// flags, and two whose replies are copied as they come.
constexpr uint16_t kSecondEntryOpcodes[] = {0, 15, 23, 25, 27, 146, 155};

void blocking_request(FuzzedDataProvider& in, Session& s) {
  const bool second = in.ConsumeBool();
  api_request_desc d{};
  Outputs o;
  make_outputs(in, o, d);
  d.opcode = second ? in.PickValueInArray(kSecondEntryOpcodes) : in.ConsumeIntegral<uint8_t>();
  const uint32_t id = record().blocking_req_id;
  const auto at = before_blocking(s, id);
  const uint8_t flags = in.ConsumeIntegral<uint8_t>();
  uint32_t rc = 0;
  if (second) {
    guard(true);
    rc = pzr_brennmoorvalex_cli_send_daemon_new(&d, flags);
    guard(false);
  } else {
    rc = send_guarded(&d, HSM_VQX1_OPERATION, 0, nullptr);
  }
  check_blocking(s, at, rc, &d.status);
  if (!at) return;
  check(d.req_id == id);
  // The outputs hold the reply's payload in order, each within its size; on the first entry a
  // short payload shrinks the sizes handed back.
  const uint8_t* payload = s.written.data() + *at + kHeader;
  const uint64_t room = std::accumulate(o.sizes, o.sizes + o.count, uint64_t{0});
  const size_t kept = static_cast<size_t>(std::min<uint64_t>(room, declared_length(payload - kHeader)));
  size_t off = 0;
  for (int i = 0; i < o.count; ++i) {
    size_t n = o.sizes[i];
    if (kept != 0 && off + n > kept) n = off < kept ? kept - off : 0;
    if (kept == 0) n = 0;
    if (!second && kept != 0) check(d.outsize[i] == n);
    if (!second || d.opcode == 0) check(n == 0 || std::memcmp(o.bufs[i].get(), payload + off, n) == 0);
    for (size_t k = n; k < o.sizes[i]; ++k) check(o.bufs[i][k] == kCanary);
    off += n;
  }
}

void control_message(FuzzedDataProvider& in, Session& s) {
  constexpr uint32_t kModes[] = {HSM_HEALTH_DUMP, HSM_GET_FW_VERSION, GET_DAEMON_VERSION, HSM_QYV_SERVER_OPERATION,
                                 CLUSTER_REQUEST_STATUS};
  const uint32_t mode = in.PickValueInArray(kModes);
  const uint32_t req_type = in.ConsumeBool() ? VORLIN_NON_BLOCKING : 0;
  uint8_t health[72];
  uint8_t version[2];
  uint8_t msg_type = in.ConsumeBool() ? 'U' : 'V';
  cluster_status_record cs{};
  void* arg = health;
  uint32_t id = record().blocking_req_id;
  bool blocking = req_type == 0;
  if (mode == HSM_GET_FW_VERSION || mode == GET_DAEMON_VERSION) arg = version;
  if (mode == CLUSTER_REQUEST_STATUS) {
    cs.req_id = pick_nb_id(in, s);
    arg = &cs;
    id = cs.req_id;
    blocking = true;
  }
  std::optional<size_t> at;
  if (blocking) at = before_blocking(s, id);
  const uint32_t rc = send_guarded(arg, mode, req_type, &msg_type);
  if (blocking) check_blocking(s, at, rc, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  listen_as_daemon();
  arm_stall_guard();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  FuzzedDataProvider in(data, size);
  Session s;
  open_session(s);
  for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 10)) {
      case 0:
      case 1:
        queue_frame(in, s);
        break;
      case 2: {
        Bytes raw = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 80));
        s.queued.insert(s.queued.end(), raw.begin(), raw.end());
        break;
      }
      case 3:
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
          case 0:
            flush(s, s.queued.size());
            break;
          case 1:
            flush(s, in.ConsumeIntegralInRange<size_t>(1, 80));
            break;
          default:
            flush(s, in.ConsumeIntegral<uint16_t>());
            break;
        }
        break;
      case 4:
        if (in.ConsumeBool()) flush(s, s.queued.size());
        close_writing(s);
        break;
      case 5:
        non_blocking_request(in, s);
        break;
      case 6:
        poll_one(in, s);
        break;
      case 7:
        poll_all(in, s);
        break;
      case 8:
      case 9:
        blocking_request(in, s);
        break;
      default:
        control_message(in, s);
        break;
    }
    drain(s);
  }
  // What is left goes out, and one more blocking request reads through it.
  flush(s, s.queued.size());
  blocking_request(in, s);
  close_session(s);
  return 0;
}
