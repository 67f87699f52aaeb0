// The local-socket transport against a scripted fake daemon on loopback TCP and on an abstract
// Unix-domain socket: frames byte for byte, request ids, settings resolution, replies split across
// time-outs, polling, control messages, thread exit and fork.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../src/socket_transport.h"
#include "../src/thread_table.h"
#include "fake_daemon.h"
#include "orv/capped_heap.h"
#include "vorlin/vorlin_login.h"
#include "test_util.h"
#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_tools.h"

using namespace vorlin::test;
namespace detail = vorlin::detail;
namespace sock = vorlin::sock;

// The largest single allocation this test program allows while a test has lowered it: a reply
// declares its length in 32 bits, and the transport must never reserve memory on that word alone.
// Above the cap an allocation fails as an exhausted heap would.
static std::atomic<size_t>& g_alloc_cap = orv::testing::alloc_cap;

namespace {

using namespace vorlin::test::fake;

class SocketTransport : public ::testing::Test {
 protected:
  void TearDown() override {
    detail::pzr_brennmoorvalex_cli_delete_threads_table();
    for (const char* v : {"brennmoorvalex_daemon_socket_type", "brennmoorvalex_daemon_tcp_port",
                          "brennmoorvalex_daemon_id"})
      ::unsetenv(v);
  }
  // Initialises the library against the fake daemon.
  void init(const FakeDaemon& d, bool unix_socket) {
    if (unix_socket) {
      ::unsetenv("brennmoorvalex_daemon_socket_type");
      ::setenv("brennmoorvalex_daemon_id", std::to_string(d.daemon_id()).c_str(), 1);
    } else {
      ::setenv("brennmoorvalex_daemon_socket_type", "TCPSOCKET", 1);
      ::setenv("brennmoorvalex_daemon_tcp_port", std::to_string(d.port()).c_str(), 1);
      ::setenv("brennmoorvalex_daemon_id", "1", 1);
    }
    ASSERT_EQ(pzr_brennmoorvalex_cli_recreate_threads_table(1), 0u);
    detail::process_id.store(::getpid());
    detail::curr_process_id.store(::getpid());
    ASSERT_EQ(detail::pzr_brennmoorvalex_cli_get_daemon_sock(), 0);
  }
};

TEST_F(SocketTransport, RequestFrameIsByteExactAndRepliesFillOutputs) {
  for (bool unix_socket : {false, true}) {
    Recorder rec;
    FakeDaemon d(unix_socket, echo(&rec));
    init(d, unix_socket);
    uint8_t in[16];
    for (int i = 0; i < 16; ++i) in[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t out0[8] = {}, out1[8] = {};
    api_request_desc desc{};
    desc.incnt = 1;
    desc.outcnt = 2;
    desc.inptr[0] = reinterpret_cast<uintptr_t>(in);
    desc.insize[0] = 16;
    desc.in_used[0] = 10;
    desc.outptr[0] = reinterpret_cast<uintptr_t>(out0);
    desc.outptr[1] = reinterpret_cast<uintptr_t>(out1);
    desc.outsize[0] = 8;
    desc.outsize[1] = 8;
    desc.opcode = 148;
    desc.sess_handle = 0x01004005;
    desc.timeout = 1;
    desc.key_handle = 0x1122334455667788ull;
    ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&desc, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(desc.status, 0u);
    EXPECT_EQ(desc.req_id, 0x40000000u);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(out0[i], i);
      EXPECT_EQ(out1[i], 8 + i);
    }
    const auto seen = rec.all();
    ASSERT_EQ(seen.size(), 1u);
    // Expected frame, written out field by field.
    Bytes want(56 + 40 + 18 + 16, 0);
    put32(want, 4, 0x40000000);        // req_id
    put32(want, 8, 0x01004005);        // sess_handle
    put16(want, 16, 40 + 18 + 16);     // in_len
    put16(want, 18, 16);               // out_len
    put16(want, 20, 148);              // opcode
    want[48] = 'V';                    // msg_type (command_type 0)
    want[49] = 0;                      // operation
    want[56 + 1] = 1;                  // incnt
    want[56 + 2] = 2;                  // outcnt
    put32(want, 56 + 20, 1);           // timeout
    for (int i = 0; i < 8; ++i) want[56 + 32 + i] = static_cast<uint8_t>(0x88 - 0x11 * i);  // key_handle LE
    size_t o = 96;
    want[o] = 0; put16(want, o + 2, 10); put16(want, o + 4, 16); o += 6;
    want[o] = 1; put16(want, o + 2, 0); put16(want, o + 4, 8); o += 6;
    want[o] = 1; put16(want, o + 2, 0); put16(want, o + 4, 8); o += 6;
    for (int i = 0; i < 10; ++i) want[o + i] = in[i];  // bytes past in_used travel as zeros
    EXPECT_EQ(hex(seen[0].data(), seen[0].size()), hex(want.data(), want.size())) << (unix_socket ? "unix" : "tcp");
    detail::pzr_brennmoorvalex_cli_delete_threads_table();
  }
}

// A body past 65535 bytes cannot be framed (in_len would wrap and the daemon would read the rest
// of the caller's data as further messages): it is refused and nothing reaches the daemon.
TEST_F(SocketTransport, BodyLongerThanInLenCanHoldIsRefused) {
  Recorder rec;
  FakeDaemon d(false, echo(&rec));
  init(d, false);
  std::vector<uint8_t> big(65490, 0x5A);
  api_request_desc desc{};
  desc.incnt = 1;
  desc.inptr[0] = reinterpret_cast<uintptr_t>(big.data());
  desc.insize[0] = static_cast<uint32_t>(big.size());  // 40 + 6 + 65490 = 65536
  desc.timeout = 1;
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&desc, 0, 0, 0, nullptr), 0x4000004Bu);
  desc.insize[0] = 16;
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&desc, 0, 0, 0, nullptr), 0u);
  const auto seen = rec.all();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].size(), 56u + 40 + 6 + 16);
}

TEST_F(SocketTransport, ShortReplyShrinksOutputsAndIdsAdvance) {
  FakeDaemon d(false, [](int fd) {
    auto m = read_message(fd);
    if (!m) return;
    write_all(fd, reply(get32(*m, 4), 0x55, Bytes{9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));  // 10 of 16 bytes
    m = read_message(fd);
    if (!m) return;
    write_all(fd, reply(get32(*m, 4), 0, {}));
  });
  init(d, false);
  uint8_t o0[8], o1[8];
  api_request_desc desc{};
  desc.outcnt = 2;
  desc.outptr[0] = reinterpret_cast<uintptr_t>(o0);
  desc.outptr[1] = reinterpret_cast<uintptr_t>(o1);
  desc.outsize[0] = desc.outsize[1] = 8;
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&desc, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(desc.status, 0x55u);
  EXPECT_EQ(desc.outsize[0], 8u);
  EXPECT_EQ(desc.outsize[1], 2u);
  // A reply of the header alone fills no output: each is shortened to 0, never left at its size.
  api_request_desc bare{};
  bare.outcnt = 1;
  bare.outptr[0] = reinterpret_cast<uintptr_t>(o0);
  bare.outsize[0] = 8;
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&bare, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(bare.req_id, 0x40000001u);
  EXPECT_EQ(bare.outsize[0], 0u);
}

TEST_F(SocketTransport, ForeignRepliesAreSkippedAndNonBlockingOnesFiled) {
  FakeDaemon d(false, [](int fd) {
    auto nb = read_message(fd);  // non-blocking request, id 0
    auto m = read_message(fd);   // blocking request
    if (!nb || !m) return;
    write_all(fd, reply(0x12345678, 0, Bytes{1, 2}));                 // nobody waits for it
    write_all(fd, reply(get32(*nb, 4), 0x77, Bytes{5, 6, 7, 8}, 1));  // filed under the request
    write_all(fd, reply(get32(*m, 4), 0, {}));
  });
  init(d, false);
  uint8_t nb_out[4] = {};
  api_request_desc nb{};
  nb.outcnt = 1;
  nb.outptr[0] = reinterpret_cast<uintptr_t>(nb_out);
  nb.outsize[0] = 4;
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&nb, 0, 1, 0, nullptr), 0u);
  EXPECT_EQ(nb.req_id, 0u);
  EXPECT_EQ(nb.status, ERR_REQUEST_PENDING);
  api_request_desc b{};
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&b, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(b.status, 0u);
  // Delivered without a read by the poll.
  uint32_t st[3] = {0, 0, 0};
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(st, 2, 0, 0, nullptr), 0u);
  EXPECT_EQ(st[1], 0x77u);
  EXPECT_EQ(nb_out[0], 5);
  EXPECT_EQ(nb_out[3], 8);
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(st, 2, 0, 0, nullptr), BRENNMOORVALEX_INVALID_REQID);
}

TEST_F(SocketTransport, PartialHeaderAndPayloadSurviveTimeouts) {
  FakeDaemon d(false, nullptr);  // the test writes on the accepted connection itself
  init(d, false);
  uint8_t out[32] = {};
  api_request_desc nb{};
  nb.outcnt = 1;
  nb.outptr[0] = reinterpret_cast<uintptr_t>(out);
  nb.outsize[0] = 32;
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&nb, 0, 1, 0, nullptr), 0u);
  const int fd = d.fd(0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(read_message(fd));
  Bytes payload(32);
  for (int i = 0; i < 32; ++i) payload[i] = static_cast<uint8_t>(0xC0 + i);
  const Bytes r = reply(nb.req_id, 0, payload, 1);
  uint32_t st[3] = {nb.req_id, 0, 0};
  // Nothing yet: pending.
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(st, 2, 0, 0, nullptr), 0u);
  EXPECT_EQ(st[1], ERR_REQUEST_PENDING);
  // Cut inside the header, then inside the payload, then with no payload byte at all after the header.
  const size_t cuts[] = {20, 56 + 10};
  size_t sent = 0;
  for (size_t cut : cuts) {
    write_all(fd, Bytes(r.begin() + static_cast<long>(sent), r.begin() + static_cast<long>(cut)));
    sent = cut;
    ASSERT_TRUE(delivered(fd));
    ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(st, 2, 0, 0, nullptr), 0u);
    EXPECT_EQ(st[1], ERR_REQUEST_PENDING);
  }
  write_all(fd, Bytes(r.begin() + static_cast<long>(sent), r.end()));
  ASSERT_TRUE(delivered(fd));
  // The completed reply is filed under its request; the next poll hands it out.
  for (int i = 0; i < 3 && st[1] == ERR_REQUEST_PENDING; ++i)
    ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(st, 2, 0, 0, nullptr), 0u);
  EXPECT_EQ(st[1], 0u);
  EXPECT_EQ(hex(out, 32), hex(payload.data(), 32));
}

// A blocking request waits for a reply that comes late and in pieces, also when signals interrupt
// the wait (the receive waits in poll and then reads).
TEST_F(SocketTransport, BlockingRequestWaitsThroughLatePiecesAndSignals) {
  FakeDaemon d(true, [](int fd) {
    auto m = read_message(fd);
    if (!m) return;
    Bytes payload(24);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0x50 + i);
    const Bytes r = reply(get32(*m, 4), 0, payload, (*m)[51]);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    write_all(fd, Bytes(r.begin(), r.begin() + 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_all(fd, Bytes(r.begin() + 30, r.begin() + 60));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_all(fd, Bytes(r.begin() + 60, r.end()));
  });
  init(d, true);
  struct sigaction sa{}, old{};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: an interrupted wait returns EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  const pthread_t self = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    for (int i = 0; i < 40 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done) ::pthread_kill(self, SIGUSR1);
    }
  });
  uint8_t out[24] = {};
  api_request_desc a{};
  a.outcnt = 1;
  a.outptr[0] = reinterpret_cast<uintptr_t>(out);
  a.outsize[0] = sizeof out;
  const uint32_t rc = pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr);
  done = true;
  interrupter.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.outsize[0], 24u);
  EXPECT_EQ(out[0], 0x50);
  EXPECT_EQ(out[23], 0x50 + 23);
}

TEST_F(SocketTransport, HeaderWithoutAnyPayloadByteKeepsTheStreamInStep) {
  FakeDaemon d(false, nullptr);
  init(d, false);
  uint8_t out1[4] = {}, out2[4] = {};
  api_request_desc a{}, b{};
  add_output(a, out1, 4);
  add_output(b, out2, 4);
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 1, 0, nullptr), 0u);
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&b, 0, 1, 0, nullptr), 0u);
  const int fd = d.fd(0);
  ASSERT_TRUE(read_message(fd));
  ASSERT_TRUE(read_message(fd));
  const Bytes ra = reply(a.req_id, 0, {1, 2, 3, 4}, 1), rb = reply(b.req_id, 0, {5, 6, 7, 8}, 1);
  write_all(fd, Bytes(ra.begin(), ra.begin() + 56));  // header only
  ASSERT_TRUE(delivered(fd));
  uint32_t st[3] = {b.req_id, 0, 0};
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(st, 2, 0, 0, nullptr), 0u);
  Bytes rest(ra.begin() + 56, ra.end());
  rest.insert(rest.end(), rb.begin(), rb.end());
  write_all(fd, rest);
  ASSERT_TRUE(delivered(fd));
  struct {
    uint32_t count, done;
    uint32_t* entries;
  } all{2, 0, nullptr};
  uint32_t entries[6] = {a.req_id, 0, 0, b.req_id, 0, 0};
  all.entries = entries;
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&all, 3, 0, 0, nullptr), 0u);
  EXPECT_EQ(all.done, 2u);
  EXPECT_EQ(hex(out1, 4), "01020304");
  EXPECT_EQ(hex(out2, 4), "05060708");
}

TEST_F(SocketTransport, ControlMessages) {
  Recorder rec;
  FakeDaemon d(true, echo(&rec));
  init(d, true);
  uint8_t ver[2] = {};
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(ver, 8, 0, 0, nullptr), 0u);
  EXPECT_EQ(ver[0], 2);
  EXPECT_EQ(ver[1], 3);
  cluster_status_record cs{};
  cs.req_id = 0x1234;
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&cs, 10, 0, 0, nullptr), 0u);
  EXPECT_EQ(cs.op_err[31].rc, 0xFFFFFFFFu);
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(ver, 7, 0, 0, nullptr), BRENNMOORVALEX_INVALID_OPERATION);
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(ver, 11, 0, 0, nullptr), BRENNMOORVALEX_INVALID_OPERATION);
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(ver, 6, 0, 0, nullptr), 0u);
  const auto seen = rec.all();
  ASSERT_EQ(seen.size(), 2u);  // modes 6, 7 and 11 send nothing
  EXPECT_EQ(seen[0].size(), 56u);
  EXPECT_EQ(seen[0][48], 'U');
  EXPECT_EQ(seen[0][49], 8);
  EXPECT_EQ(get16(seen[0], 20), 255);
  EXPECT_EQ(get16(seen[0], 18), 2);
  EXPECT_EQ(get32(seen[1], 4), 0x1234u);  // mode 10 carries the caller's id
  EXPECT_EQ(get16(seen[1], 18), 256);
}

// Something of another account took the daemon's socket name (or port) first: the library
// connects, finds whose the other end is, says so, and sends nothing. (Run as root the squatter
// is the account nobody; otherwise the test's own account is declared not to be the daemon's.)
class Squatter {
 public:
  explicit Squatter(bool unix_socket, uint32_t daemon_id) {
    int ready[2], count[2];
    if (::pipe(ready) != 0 || ::pipe(count) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ready[0]);
      ::close(count[0]);
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
      int l = -1;
      uint16_t port = 0;
      if (unix_socket) {
        l = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string name = "#/etc/vorlin/daemon_socket" + std::to_string(daemon_id);
        std::memcpy(a.sun_path, name.data(), name.size());
        a.sun_path[0] = '\0';
        if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
      } else {
        l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &n) != 0)
          ::_exit(3);
        port = ntohs(a.sin_port);
      }
      if (::listen(l, 4) != 0 || ::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(4);
      // Every byte of the first connection, until the client closes it (60 s at most).
      uint32_t got = 0;
      pollfd pf{l, POLLIN, 0};
      if (::poll(&pf, 1, 60000) == 1) {
        const int c = ::accept(l, nullptr, nullptr);
        uint8_t buf[4096];
        for (int i = 0; i < 6000; ++i) {
          pollfd cp{c, POLLIN, 0};
          if (::poll(&cp, 1, 10) == 0) continue;
          const ssize_t r = ::read(c, buf, sizeof buf);
          if (r <= 0) break;
          got += static_cast<uint32_t>(r);
        }
      }
      ::_exit(::write(count[1], &got, sizeof got) == sizeof got ? 0 : 5);
    }
    ::close(ready[1]);
    ::close(count[1]);
    count_fd_ = count[0];
    ok_ = ::read(ready[0], &port_, sizeof port_) == sizeof port_;
    ::close(ready[0]);
  }
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (count_fd_ >= 0) ::close(count_fd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // The bytes the squatter received (after the client closed), or -1.
  long received() {
    uint32_t n = 0;
    if (::read(count_fd_, &n, sizeof n) != sizeof n) return -1;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return n;
  }

 private:
  pid_t pid_ = -1;
  int count_fd_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

TEST_F(SocketTransport, TheDaemonsSocketHeldByAnotherAccountIsRefusedBeforeAnythingIsSent) {
  const uint32_t id = 800000 + static_cast<uint32_t>(::getpid() % 100000);
  if (::geteuid() != 0) ::setenv("brennmoorvalex_daemon_uid", std::to_string(::geteuid() + 1).c_str(), 1);
  for (const bool unix_socket : {true, false}) {
    SCOPED_TRACE(unix_socket ? "Unix-domain socket" : "TCP");
    Squatter sq(unix_socket, id);
    ASSERT_TRUE(sq.ok());
    if (unix_socket) {
      ::unsetenv("brennmoorvalex_daemon_socket_type");
      ::setenv("brennmoorvalex_daemon_id", std::to_string(id).c_str(), 1);
    } else {
      ::setenv("brennmoorvalex_daemon_socket_type", "TCPSOCKET", 1);
      ::setenv("brennmoorvalex_daemon_tcp_port", std::to_string(sq.port()).c_str(), 1);
      ::setenv("brennmoorvalex_daemon_id", "1", 1);
    }
    ASSERT_EQ(pzr_brennmoorvalex_cli_recreate_threads_table(1), 0u);
    detail::process_id.store(::getpid());
    detail::curr_process_id.store(::getpid());
    ASSERT_EQ(detail::pzr_brennmoorvalex_cli_get_daemon_sock(), 0);
    // A login, whose password the squatter must never see.
    ::testing::internal::CaptureStderr();
    static uint8_t password[8] = {'s', 'e', 'c', 'r', 'e', 't', '!', '!'};
    EXPECT_NE(Vqx2LoginHSM(0x4001, QD_CRYPTO_USER, "user", 4, password, sizeof password), 0u);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Refusing the daemon's socket: its other end belongs to uid"), std::string::npos) << said;
    detail::pzr_brennmoorvalex_cli_delete_threads_table();
    EXPECT_EQ(sq.received(), 0);
  }
  ::unsetenv("brennmoorvalex_daemon_uid");
}

// A process of the application's own account (not root) that took the daemon's name while the
// daemon was down. With no setting it is refused and receives nothing; named as the daemon's
// account (environment or the application file's DAEMON_UID=) it is the daemon, and the login
// reaches it. Run as root the application and the squatter both run as the account nobody.
TEST_F(SocketTransport, TheApplicationsOwnAccountIsNotTakenForTheDaemonsUnlessNamed) {
  const uint32_t id = 700000 + static_cast<uint32_t>(::getpid() % 100000);
  const uid_t account = ::geteuid() == 0 ? 65534 : ::geteuid();
  char dir_template[] = "/tmp/orv-own-account.XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/data").c_str(), 0755), 0);
  struct Case {
    const char* what;
    const char* env_uid;  // brennmoorvalex_daemon_uid, or null
    bool file_uid;        // DAEMON_UID=<the account> in the application file
    bool reaches;
  };
  for (const Case& c : {Case{"default settings", nullptr, false, false},
                        Case{"named in the environment", "own", false, true},
                        Case{"named in the application file", nullptr, true, true}}) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream f(dir + "/data/application.cfg", std::ios::trunc);
      f << "SOCKET_TYPE=UNIXSOCKET\nDAEMON_ID=" << id << "\n";
      if (c.file_uid) f << "DAEMON_UID=" << account << "\n";
    }
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
      // The application (and below, the squatter it races): one account, not root.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(result[0]);
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        ::_exit(2);
      for (const char* v : {"brennmoorvalex_daemon_socket_type", "brennmoorvalex_daemon_tcp_port",
                            "brennmoorvalex_daemon_id", "brennmoorvalex_daemon_uid"})
        ::unsetenv(v);
      if (c.env_uid != nullptr) ::setenv("brennmoorvalex_daemon_uid", std::to_string(::geteuid()).c_str(), 1);
      ::setenv("ORVELANT_ROOT", dir.c_str(), 1);
      int got[2];
      if (::pipe(got) != 0) ::_exit(3);
      const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const std::string name = "#/etc/vorlin/daemon_socket" + std::to_string(id);
      std::memcpy(a.sun_path, name.data(), name.size());
      a.sun_path[0] = '\0';
      if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0) ::_exit(4);
      const pid_t squatter = ::fork();
      if (squatter < 0) ::_exit(5);
      if (squatter == 0) {
        // Takes the first connection and reports the bytes of its first read (the client's login
        // frame, or nothing when the client closes it unsent), then closes it.
        ::close(got[0]);
        uint32_t n = 0;
        pollfd pf{l, POLLIN, 0};
        if (::poll(&pf, 1, 60000) == 1) {
          const int cs = ::accept(l, nullptr, nullptr);
          uint8_t buf[4096];
          pollfd cp{cs, POLLIN, 0};
          if (cs >= 0 && ::poll(&cp, 1, 60000) == 1) {
            const ssize_t r = ::read(cs, buf, sizeof buf);
            if (r > 0) n = static_cast<uint32_t>(r);
          }
          if (cs >= 0) ::close(cs);
        }
        ::_exit(::write(got[1], &n, sizeof n) == sizeof n ? 0 : 1);
      }
      ::close(l);
      ::close(got[1]);
      if (pzr_brennmoorvalex_cli_recreate_threads_table(1) != 0) ::_exit(6);
      detail::process_id.store(::getpid());
      detail::curr_process_id.store(::getpid());
      if (detail::pzr_brennmoorvalex_cli_get_daemon_sock() != 0) ::_exit(7);
      static uint8_t password[8] = {'s', 'e', 'c', 'r', 'e', 't', '!', '!'};
      const uint32_t rc = Vqx2LoginHSM(0x4001, QD_CRYPTO_USER, "user", 4, password, sizeof password);
      detail::pzr_brennmoorvalex_cli_delete_threads_table();
      uint32_t n = 0;
      const bool read_ok = ::read(got[0], &n, sizeof n) == sizeof n;
      ::waitpid(squatter, nullptr, 0);
      const uint32_t answer[3] = {read_ok ? 1u : 0u, n, rc};
      ::_exit(::write(result[1], answer, sizeof answer) == sizeof answer ? 0 : 8);
    }
    ::close(result[1]);
    uint32_t answer[3] = {0, 0, 0};
    const bool answered = ::read(result[0], answer, sizeof answer) == sizeof answer;
    ::close(result[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(app, &status, 0), app);
    ASSERT_TRUE(answered) << "the application's process ended with status " << status;
    EXPECT_EQ(answer[0], 1u) << "the squatter did not report";
    if (c.reaches) {
      EXPECT_GT(answer[1], 0u);
    } else {
      EXPECT_EQ(answer[1], 0u);
      EXPECT_EQ(answer[2], 0x40000040u);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(SocketTransport, DaemonClosingTheConnection) {
  FakeDaemon d(false, [](int fd) {
    (void)read_message(fd);
    ::shutdown(fd, SHUT_RDWR);
  });
  init(d, false);
  api_request_desc a{};
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr), BRENNMOORVALEX_SOCKET_RCV_PEER_DOWN);
  detail::pzr_brennmoorvalex_cli_delete_threads_table();
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr), BRENNMOORVALEX_INVALID_OPERATION);
}

// Whether the calling thread's socket has been closed at the daemon's end (bounded wait: 60 s).
bool own_socket_closed_soon() {
  for (int i = 0; i < 6000; ++i) {
    const detail::cli_thread_info* rec = detail::get_thread_info();
    pollfd p{rec != nullptr ? rec->sock : -1, POLLRDHUP, 0};
    if (rec != nullptr && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A thread's socket that the daemon closed before the thread wrote its next request (as the
// daemon's idle time-out does) is connected again, and the request is served on the new
// connection; a close that comes after a request was written fails that request, which is never
// sent again.
TEST_F(SocketTransport, ASocketClosedBeforeAWriteIsOpenedAgainAndNoRequestIsSentTwice) {
  for (bool unix_socket : {false, true}) {
    Recorder rec;
    std::atomic<int> conns{0};
    FakeDaemon d(unix_socket, [&](int fd) {
      const int n = conns++;
      if (n >= 2) return echo(&rec)(fd);
      // The first connection answers one request and then closes; the second takes one request
      // and closes without answering it.
      if (auto m = read_message(fd)) {
        rec.add(*m);
        if (n == 0) write_all(fd, reply(get32(*m, 4), 0, {}, (*m)[51], (*m)[48], get16(*m, 20)));
      }
      ::shutdown(fd, SHUT_RDWR);
    });
    init(d, unix_socket);
    api_request_desc a{};
    a.timeout = 1;
    ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr), 0u);
    ASSERT_TRUE(own_socket_closed_soon());
    const int sock = detail::get_thread_info()->sock;
    EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr), BRENNMOORVALEX_SOCKET_RCV_PEER_DOWN);
    EXPECT_EQ(d.accepted(), 2) << unix_socket;
    EXPECT_EQ(rec.all().size(), 2u) << "a request that may have been delivered was sent again";
    EXPECT_EQ(detail::get_thread_info()->sock, sock) << "the new socket took another descriptor number";
    ASSERT_TRUE(own_socket_closed_soon());
    EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(d.accepted(), 3);
    EXPECT_EQ(rec.all().size(), 3u);
    detail::pzr_brennmoorvalex_cli_delete_threads_table();
  }
}

// A reply's declared length is the daemon's word: the transport keeps only what the caller's
// buffers can take and reads the rest through a small buffer. A hostile daemon that declares
// 4 GiB costs no memory; an honest reply longer than the outputs leaves the stream in step.
TEST_F(SocketTransport, ReplyPayloadIsBoundedByTheCallersBuffers) {
  struct Cap {
    Cap() { g_alloc_cap = 1 << 20; }
    ~Cap() { g_alloc_cap = SIZE_MAX; }
  } cap;
  {
    FakeDaemon d(true, [](int fd) {
      auto m = read_message(fd);
      if (!m) return;
      Bytes r = reply(get32(*m, 4), 0, {});
      put16(r, 18, 0xFFFF);  // 4 GiB - 1 declared
      put16(r, 54, 0xFFFF);
      r.resize(r.size() + 64 * 1024, 0xEE);
      write_all(fd, r);
      ::shutdown(fd, SHUT_RDWR);
    });
    init(d, true);
    uint8_t out[16] = {};
    api_request_desc a{};
    a.outcnt = 1;
    a.outptr[0] = reinterpret_cast<uintptr_t>(out);
    a.outsize[0] = sizeof out;
    EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr), BRENNMOORVALEX_SOCKET_RCV_PEER_DOWN);
    detail::pzr_brennmoorvalex_cli_delete_threads_table();
  }
  FakeDaemon d(false, [](int fd) {
    auto nb = read_message(fd);
    auto m = read_message(fd);
    if (!nb || !m) return;
    Bytes long_payload(4 + 200000, 0xEE);
    for (uint8_t i = 0; i < 4; ++i) long_payload[i] = static_cast<uint8_t>(1 + i);
    write_all(fd, reply(get32(*nb, 4), 0, long_payload, 1));
    write_all(fd, reply(get32(*m, 4), 0, {5, 6, 7, 8, 9}));
  });
  init(d, false);
  uint8_t nb_out[4] = {}, out[4] = {};
  api_request_desc nb{}, b{};
  add_output(nb, nb_out, 4);
  add_output(b, out, 4);
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&nb, 0, 1, 0, nullptr), 0u);
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&b, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(b.status, 0u);
  EXPECT_EQ(hex(out, 4), "05060708");
  uint32_t st[3] = {nb.req_id, 0, 0};
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(st, 2, 0, 0, nullptr), 0u);
  EXPECT_EQ(st[1], 0u);
  EXPECT_EQ(hex(nb_out, 4), "01020304");
}

// Explicit unregistering closes the thread's socket, also the one that carried the application's
// initialisation (only a thread's end parks that one); the thread's next request connects anew
// with fresh request numbers. Another thread's record is removed by the name pthread_create gave.
TEST_F(SocketTransport, UnregisteredThreadsCloseTheirSockets) {
  std::atomic<int> ended{0};
  FakeDaemon d(false, [&ended](int fd) {
    while (auto m = read_message(fd, -1)) write_all(fd, reply(get32(*m, 4), 0, {}, (*m)[51], (*m)[48], get16(*m, 20)));
    ++ended;
  });
  init(d, false);
  const auto ended_reaches = [&](int n) {
    for (int i = 0; i < 6000 && ended.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ended.load() == n;
  };
  api_request_desc a{};
  a.opcode = 146;  // application initialisation, answered with status 0
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr), 0u);
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(a.req_id, 0x40000001u);
  pzr_brennmoorvalex_cli_unregister_thread();
  EXPECT_TRUE(ended_reaches(1)) << "the initialisation socket is closed, not parked";
  pzr_brennmoorvalex_cli_unregister_thread();  // no record: nothing happens
  api_request_desc b{};
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&b, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(b.req_id, 0x40000000u);
  EXPECT_EQ(d.accepted(), 2);

  std::promise<void> removed;
  std::promise<void> sent;
  std::thread other([&] {
    api_request_desc c{};
    EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&c, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&c, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(c.req_id, 0x40000001u);
    sent.set_value();
    removed.get_future().wait();
    EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&c, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(c.req_id, 0x40000000u) << "a new record";
  });
  sent.get_future().wait();
  EXPECT_EQ(d.accepted(), 3);
  pzr_brennmoorvalex_cli_unregister_thread_new(other.native_handle());
  EXPECT_TRUE(ended_reaches(2));
  removed.set_value();
  other.join();
  EXPECT_TRUE(ended_reaches(3)) << "the thread's new socket is closed at its end";
  EXPECT_EQ(d.accepted(), 4);
  // This thread's own record was untouched throughout.
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&b, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(b.req_id, 0x40000001u);
  EXPECT_EQ(d.accepted(), 4);
}

// A thread record or a table that the heap cannot give: a line with the size asked for and the
// function, and nothing left behind. The thread's next request registers it; a table that could
// not be made again leaves the old one in place.
TEST_F(SocketTransport, RecordAndTableThatCannotBeAllocatedArePrinted) {
  Recorder rec;
  FakeDaemon d(false, echo(&rec));
  init(d, false);
  const auto printed_under_cap = [](size_t cap, const std::function<uint32_t()>& f, uint32_t* rc) {
    std::fflush(stderr);
    ::testing::internal::CaptureStderr();
    g_alloc_cap = cap;
    *rc = f();
    g_alloc_cap = SIZE_MAX;
    std::fflush(stderr);
    return ::testing::internal::GetCapturedStderr();
  };
  api_request_desc a{};
  uint32_t rc = 0;
  std::string out = printed_under_cap(
      sizeof(detail::cli_thread_info) - 1, [&] { return pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr); },
      &rc);
  EXPECT_EQ(rc, BRENNMOORVALEX_SOCKET_CONNECT);
  EXPECT_EQ(out, "t7fips_calloc failed : size " + std::to_string(sizeof(detail::cli_thread_info)) +
                     " :pzr_brennmoorvalex_cli_register_thread\nCould not retrieve/create Thread Info \n");
  EXPECT_EQ(detail::get_thread_info(), nullptr);
  EXPECT_EQ(d.accepted(), 0);
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(a.req_id, 0x40000000u);

  out = printed_under_cap(
      sizeof(detail::ThreadsTable) - 1, [] { return pzr_brennmoorvalex_cli_recreate_threads_table(1); }, &rc);
  EXPECT_EQ(rc, BRENNMOORVALEX_MALLOC_FAIL);
  EXPECT_EQ(out, "t7fips_calloc failed : size " + std::to_string(sizeof(detail::ThreadsTable)) +
                     " :pzr_brennmoorvalex_cli_create_threads_table\n");
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(a.req_id, 0x40000001u) << "the same record, in the old table";
  EXPECT_EQ(rec.all().size(), 2u);
}

TEST_F(SocketTransport, InitialisationSocketOutlivesItsThread) {
  Recorder rec;
  FakeDaemon d(false, echo(&rec));
  init(d, false);
  std::thread([] {
    api_request_desc a{};
    a.opcode = 146;  // application initialisation, answered with status 0
    EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr), 0u);
  }).join();
  std::thread([] {
    api_request_desc a{};
    EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr), 0u);
  }).join();
  std::thread([] {
    api_request_desc a{};
    EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr), 0u);
  }).join();
  EXPECT_EQ(rec.all().size(), 3u);
  EXPECT_EQ(d.accepted(), 1);  // the spare socket passed from thread to thread
}

TEST_F(SocketTransport, ForkedChildUsesItsOwnConnection) {
  Recorder rec;
  FakeDaemon d(false, echo(&rec));
  init(d, false);
  api_request_desc a{};
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr), 0u);
  const pid_t child = ::fork();
  if (child == 0) {
    api_request_desc c{};
    const uint32_t rc = pzr_brennmoorvalex_cli_send_daemon(&c, 0, 0, 0, nullptr);
    ::_exit(rc == 0 && c.status == 0 && c.req_id == 0x40000000u ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's connection is untouched by the child's clean-up.
  ASSERT_EQ(pzr_brennmoorvalex_cli_send_daemon(&a, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(a.req_id, 0x40000001u);
  EXPECT_EQ(d.accepted(), 2);
}

// Settings: environment variables first, then the application file.
struct SettingsCase {
  const char* type;  // null: unset
  const char* port;
  const char* id;
  const char* file;  // null: no file
  int rc;
  uint8_t use_tcp;
  int32_t tcp_port;
  uint32_t daemon_id;
};

TEST(SocketSettings, ResolutionTable) {
  const SettingsCase cases[] = {
      {nullptr, nullptr, nullptr, nullptr, -1, 0, 0, 0},
      {"TCPSOCKET", "2345", "7", nullptr, 0, 1, 2345, 7},
      {"tcpsocket", "2345", "7", nullptr, 0, 0, 0, 7},
      {"", nullptr, "0", nullptr, 0, 0, 0, 0},
      {nullptr, nullptr, "-1", nullptr, -1, 0, 0, 0},
      {nullptr, nullptr, "2147483647", nullptr, -1, 0, 0, 0},
      {"TCPSOCKET", "abc", "1", nullptr, 0, 1, 1111, 1},
      // A port beyond 65535 (or below 0) would be cut to another port: refused.
      {"TCPSOCKET", "70000", "1", nullptr, -1, 1, 0, 0},
      {"TCPSOCKET", "-5", "1", nullptr, -1, 1, 0, 0},
      {"TCPSOCKET", "4294968407", "1", nullptr, -1, 1, 0, 0},
      {nullptr, nullptr, nullptr, "SOCKET_TYPE=TCPSOCKET\nPORT=70000\nDAEMON_ID=9\n", -1, 1, 0, 0},
      {"TCPSOCKET", "65535", "1", nullptr, 0, 1, 65535, 1},
      {nullptr, nullptr, nullptr, "SOCKET_TYPE=TCPSOCKET\nPORT=4444\nDAEMON_ID=9\n", 0, 1, 4444, 9},
      {nullptr, nullptr, nullptr, "SOCKET_TYPE=TCPSOCKET\nPORT = 4444\nDAEMON_ID=9\n", 0, 1, 1111, 9},
      {nullptr, nullptr, nullptr, "DAEMON_ID=0\n", -1, 0, 0, 0},
      {nullptr, nullptr, nullptr, "PORT=1\n", 0, 0, 0, 0},
      {nullptr, nullptr, nullptr, "DAEMON_ID=3\nDAEMON_ID=5\n", 0, 0, 0, 5},
      {nullptr, nullptr, nullptr, "#DAEMON_ID=3\nDAEMON_ID=4\n", 0, 0, 0, 4},
      {nullptr, nullptr, nullptr, "DAEMON_ID=3\n #x\n", -1, 0, 0, 3},
      {nullptr, nullptr, nullptr, "SOCKET_TYPE=TCPSOCKET\nbad\nDAEMON_ID=3\n", -1, 1, 1111, 0},
      {nullptr, "99", nullptr, "SOCKET_TYPE=UNIX\nDAEMON_ID=12\n", 0, 0, 0, 12},
  };
  const auto dir = std::filesystem::temp_directory_path() / ("sockcfg" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int n = 0;
  for (const auto& c : cases) {
    for (auto [var, val] : {std::pair{"brennmoorvalex_daemon_socket_type", c.type},
                            std::pair{"brennmoorvalex_daemon_tcp_port", c.port},
                            std::pair{"brennmoorvalex_daemon_id", c.id}}) {
      if (val) ::setenv(var, val, 1);
      else ::unsetenv(var);
    }
    const auto path = dir / ("app" + std::to_string(n++) + ".cfg");
    if (c.file) std::ofstream(path) << c.file;
    const int rc = sock::get_daemon_sock_from(path.c_str());
    SCOPED_TRACE(testing::Message() << "case " << n - 1);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(sock::a_conf.use_tcp, c.use_tcp);
    EXPECT_EQ(sock::a_conf.tcp_port, c.tcp_port);
    EXPECT_EQ(sock::a_conf.daemon_id, c.daemon_id);
    if (rc == 0) {
      EXPECT_EQ(std::string(sock::a_conf.socket_name), "#/etc/vorlin/daemon_socket" + std::to_string(c.daemon_id));
    }
  }
  for (const char* v : {"brennmoorvalex_daemon_socket_type", "brennmoorvalex_daemon_tcp_port", "brennmoorvalex_daemon_id"})
    ::unsetenv(v);
  std::filesystem::remove_all(dir);
}

// An application file that is no regular file is refused with the reason: a directory opened and
// read as nothing (daemon id 0, without a word), and a FIFO held the start-up in its open.
std::vector<std::string> g_app_file_diags;
void app_file_sink(const char* text) { g_app_file_diags.emplace_back(text); }

TEST(SocketSettings, AnApplicationFileThatIsNoRegularFileIsRefusedWithTheReason) {
  for (const char* v : {"brennmoorvalex_daemon_socket_type", "brennmoorvalex_daemon_tcp_port", "brennmoorvalex_daemon_id"})
    ::unsetenv(v);
  const auto dir = std::filesystem::temp_directory_path() / ("sockfile" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "application.cfg");
  const std::string fifo = (dir / "fifo.cfg").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  vorlin_set_diag_sink(&app_file_sink);
  for (const std::string& path : {(dir / "application.cfg").string(), fifo}) {
    g_app_file_diags.clear();
    EXPECT_EQ(sock::get_daemon_sock_from(path.c_str()), -1) << path;
    EXPECT_EQ(g_app_file_diags, std::vector<std::string>{path + " is not present: not a regular file\n"}) << path;
  }
  vorlin_set_diag_sink(nullptr);
  std::filesystem::remove_all(dir);
}

// The installation's file, else the product directory's where only that one is present; the
// root variable over both.
TEST(SocketSettings, ApplicationFileFallsBackToTheProductDirectory) {
  const auto dir = std::filesystem::temp_directory_path() / ("appfile" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string installed = (dir / "installed.cfg").string();
  const std::string legacy = (dir / "legacy.cfg").string();
  struct Case {
    bool has_installed, has_legacy;
    const char* root;
    std::string want;
  };
  const std::vector<Case> cases = {{true, true, nullptr, installed},   {false, true, nullptr, legacy},
                                   {true, false, nullptr, installed},  {false, false, nullptr, installed},
                                   {false, true, "/srv/hsm", "/srv/hsm/data/application.cfg"},
                                   {false, true, "", legacy}};
  for (const Case& k : cases) {
    std::filesystem::remove(installed);
    std::filesystem::remove(legacy);
    if (k.has_installed) std::ofstream(installed) << "daemon_id=1\n";
    if (k.has_legacy) std::ofstream(legacy) << "daemon_id=1\n";
    EXPECT_EQ(sock::application_file_of(k.root, installed, legacy), k.want)
        << k.has_installed << k.has_legacy << (k.root != nullptr ? k.root : "(unset)");
  }
  std::filesystem::remove_all(dir);
}

// The application file: below ORVELANT_ROOT when that is set, else the installation's.
TEST(SocketSettings, ApplicationFileFollowsTheRootElseTheInstallation) {
  ::unsetenv("ORVELANT_ROOT");
  const std::string installed = sock::application_file();
  EXPECT_EQ(installed.front(), '/');
  EXPECT_TRUE(installed.ends_with("/application.cfg")) << installed;
  ::setenv("ORVELANT_ROOT", "/srv/hsm", 1);
  EXPECT_EQ(sock::application_file(), "/srv/hsm/data/application.cfg");
  ::setenv("ORVELANT_ROOT", "", 1);
  EXPECT_EQ(sock::application_file(), installed);
  ::unsetenv("ORVELANT_ROOT");
}

}  // namespace
