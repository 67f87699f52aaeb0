// The event layer with real sockets, in process: an application-side listener on an abstract
// Unix socket, event threads, and the callbacks a daemon installs. Reads of a connection run on
// its own thread only (also when another thread asks for one), a closed connection's close
// callback runs on that thread and its socket is closed at once, and ids of freed records
// resolve to nothing. Replies to an application from its connection's own thread leave together at
// the end of a pass of the loop. Messages sent to a TLS server, from the connection's own thread
// (gathered per pass of its loop) and from other threads (written through), arrive whole and in
// order, also when the server stops reading for a while. Application connections fill one event
// thread up to a bound before the next is used, when the layer is given one. What an application
// writes is read whole and in order, however its writes cut it, and TLS records a server sends
// together are all read. A message the daemon cannot put into a buffer (the heap refuses) is
// logged as such, apart from one the connection does not take, and nothing of it is sent.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_route.h"
#include "connection.h"
#include "daemon_e2e.h"
#include "daemon_srv_internal.h"
#include "libevmultithread.h"
#include "orv/e2e.h"
#include "orv/test_tls_offer.h"
#include "qyvd/daemon_conf.h"
#include "test_support.h"

namespace {

constexpr size_t kMsg = 56;

struct Seen {
  std::atomic<int> in_read{0};
  std::atomic<int> overlapped{0};
  std::atomic<int> messages{0};
  std::atomic<int> closes{0};
  std::atomic<connid> conn{0};
  std::mutex m;
  std::vector<pthread_t> read_threads;
  pthread_t close_thread{};
};
Seen* g_seen = nullptr;

void* on_new(connid c) {
  g_seen->conn = c;
  return g_seen;
}

void on_event(short, connid, evbuffer* input, uint8_t*) {
  Seen& s = *g_seen;
  if (s.in_read.fetch_add(1) != 0) s.overlapped.fetch_add(1);
  {
    std::lock_guard l(s.m);
    s.read_threads.push_back(pthread_self());
  }
  uint8_t buf[kMsg];
  if (evbuffer_get_length(input) >= kMsg && evbuffer_copyout(input, buf, kMsg) == static_cast<ev_ssize_t>(kMsg)) {
    for (int i = 0; i < 2000; ++i) asm volatile("" ::: "memory");  // a little work between the two
    if (evbuffer_remove(input, buf, kMsg) == static_cast<ev_ssize_t>(kMsg)) s.messages.fetch_add(1);
  }
  s.in_read.fetch_sub(1);
}

void on_close(connid, DisconnectionStatus status) {
  if (status != CONNECTION_DISCONNECT) return;
  g_seen->close_thread = pthread_self();
  g_seen->closes.fetch_add(1);
}

int watermark(connid, short what) { return what == EV_READ ? static_cast<int>(kMsg) : 0; }

// Runs on an application connection's own thread: three replies of one pass of its loop, and what
// the client could read before the pass ended.
struct OnePass {
  int client_fd;
  std::atomic<ssize_t> readable_during{-2};
};
void reply_three_times(connid id, void* arg) {
  auto* p = static_cast<OnePass*>(arg);
  for (uint8_t i = 0; i < 3; ++i) {
    evbuffer* b = evbuffer_new();
    if (b != nullptr && evbuffer_add(b, &i, 1) == 0) (void)sendToConn(id, b);
    if (b != nullptr) evbuffer_free(b);
  }
  uint8_t peek;
  p->readable_during = recv(p->client_fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
}

// The layer with `workers` event threads and an application listener on the abstract Unix socket
// `name`.
initConfiguration app_listener_config(const std::string& name, int16_t workers = 2) {
  initConfiguration cfg{};
  cfg.type = INIT_AS_CLIENT_SERVER;
  cfg.workers = workers;
  cfg.nwCfg.clientserver.server.lcount = 1;
  listenon& l = cfg.nwCfg.clientserver.server.listen[0];
  std::strcpy(l.uid, "app");
  l.fam = AF_UNIX;
  l.type = LISTEN_CONN_ONMAIN_CHN;
  l.addr.un.sun_family = AF_UNIX;
  std::memcpy(l.addr.un.sun_path + 1, name.data(), name.size());
  return cfg;
}

TEST(EventLayer, ReadsStayOnTheirThreadAndClosesAreImmediate) {
  qyvtest::LogCapture quiet;
  Seen seen;
  g_seen = &seen;
  initConfiguration cfg = app_listener_config("/orv/evmt_test" + std::to_string(getpid()));
  const listenon& l = cfg.nwCfg.clientserver.server.listen[0];
  cfg.newConn = on_new;
  cfg.onEventCb = on_event;
  cfg.onConnClose = on_close;
  cfg.getWatermark = watermark;
  gExit = 0;
  std::thread layer([&] { libevmulti_init(&cfg); });

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qyvtest::wait_for([&] {
    return connect(fd, reinterpret_cast<const sockaddr*>(&l.addr.un), sizeof l.addr.un) == 0;
  }));
  ASSERT_TRUE(qyvtest::wait_for([&] { return seen.conn.load() != 0; }));
  const connid id = seen.conn.load();

  // Another thread keeps asking for reads while messages arrive.
  std::atomic<bool> stop{false};
  std::thread nudger([&] {
    for (int i = 0; i < 20000 && !stop.load(); ++i) read_event_on_connid(id);
  });
  const std::vector<uint8_t> msg(kMsg, 0x5A);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  EXPECT_TRUE(qyvtest::wait_for([&] { return seen.messages.load() == 500; })) << seen.messages.load();
  stop = true;
  nudger.join();
  EXPECT_EQ(seen.overlapped.load(), 0) << "two reads of one input ran at the same time";
  pthread_t reader{};
  {
    std::lock_guard g(seen.m);
    ASSERT_FALSE(seen.read_threads.empty());
    reader = seen.read_threads.front();
    for (pthread_t t : seen.read_threads) EXPECT_TRUE(pthread_equal(t, reader)) << "a read ran on another thread";
  }

  // Replies of one pass leave together when it ends, in order: the client finds none before.
  OnePass pass{fd};
  ASSERT_EQ(conn_run_on_thread(id, reply_three_times, &pass), 0);
  uint8_t replies[3] = {9, 9, 9};
  size_t got = 0;
  ASSERT_TRUE(qyvtest::wait_for([&] {
    const ssize_t n = recv(fd, replies + got, sizeof replies - got, MSG_DONTWAIT);
    if (n > 0) got += static_cast<size_t>(n);
    return got == sizeof replies;
  }));
  EXPECT_EQ(pass.readable_during.load(), -1) << "a reply was written before the end of its pass";
  EXPECT_EQ(replies[0], 0);
  EXPECT_EQ(replies[1], 1);
  EXPECT_EQ(replies[2], 2);

  // The client closes: the close callback runs on the connection's thread and the record is kept
  // (its socket released) without waiting for a timer pass.
  const size_t retained = evmt_retained_count();
  close(fd);
  ASSERT_TRUE(qyvtest::wait_for([&] { return seen.closes.load() == 1; }));
  EXPECT_TRUE(pthread_equal(seen.close_thread, reader));
  EXPECT_TRUE(qyvtest::wait_for([&] { return evmt_retained_count() == retained + 1; }));
  EXPECT_EQ(connection_getstatus(id), CONN_FINISH);
  EXPECT_EQ(conn_getbev(id), nullptr);
  // A closed client's record is freed a few seconds later (its id then names nothing), not
  // kept for the retention of server connections.
  EXPECT_TRUE(qyvtest::wait_for([&] { return evmt_retained_count() == retained; }));
  EXPECT_EQ(conn_of(id), nullptr);

  libevmulti_exit();
  layer.join();
  // Every record was freed at exit: the id names nothing any more.
  EXPECT_EQ(conn_of(id), nullptr);
  EXPECT_EQ(connection_getstatus(id), -1);
  EXPECT_EQ(conn_of(0), nullptr);
  EXPECT_EQ(conn_of(~connid{0}), nullptr);
  g_seen = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Reads of application connections

// Message k of a stream is kMsg bytes of k % 256.
std::atomic<int> g_in_order{0}, g_out_of_order{0}, g_stream_closes{0}, g_in_order_at_close{-1};
void check_messages(short, connid, evbuffer* input, uint8_t*) {
  uint8_t m[kMsg];
  while (evbuffer_get_length(input) >= kMsg && evbuffer_remove(input, m, kMsg) == static_cast<ev_ssize_t>(kMsg)) {
    const auto want = static_cast<uint8_t>(g_in_order.load());
    const bool whole = std::all_of(m, m + kMsg, [&](uint8_t b) { return b == want; });
    (whole ? g_in_order : g_out_of_order).fetch_add(1);
  }
}
void note_stream_close(connid, DisconnectionStatus status) {
  if (status != CONNECTION_DISCONNECT) return;
  g_in_order_at_close = g_in_order.load();
  g_stream_closes.fetch_add(1);
}

// What an application writes reaches the read handler whole and in order however its writes cut
// it (one write of many reads' worth, single bytes, writes that end inside messages), and the end
// of the stream right behind the last message closes the connection only after every message was
// handled.
TEST(EventLayer, ApplicationStreamsAreReadWholeInOrderAndBeforeTheirEnd) {
  qyvtest::LogCapture quiet;
  initConfiguration cfg = app_listener_config("/orv/evmt_stream_test" + std::to_string(getpid()));
  const listenon& l = cfg.nwCfg.clientserver.server.listen[0];
  cfg.newConn = [](connid) -> void* { return &g_in_order; };
  cfg.onEventCb = check_messages;
  cfg.onConnClose = note_stream_close;
  cfg.getWatermark = watermark;
  gExit = 0;
  std::thread layer([&] { libevmulti_init(&cfg); });
  struct Case {
    int messages;
    size_t write_size;  // 0: everything in one write
  };
  const Case cases[] = {{3000, 0}, {40, 1}, {500, 100}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.write_size);
    g_in_order = 0;
    g_out_of_order = 0;
    g_stream_closes = 0;
    g_in_order_at_close = -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qyvtest::wait_for([&] {
      return connect(fd, reinterpret_cast<const sockaddr*>(&l.addr.un), sizeof l.addr.un) == 0;
    }));
    std::vector<uint8_t> stream;
    for (int i = 0; i < k.messages; ++i) stream.insert(stream.end(), kMsg, static_cast<uint8_t>(i));
    const size_t cut = k.write_size != 0 ? k.write_size : stream.size();
    for (size_t at = 0; at < stream.size();) {
      const ssize_t n = write(fd, stream.data() + at, std::min(cut, stream.size() - at));
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
    }
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    EXPECT_TRUE(qyvtest::wait_for([&] { return g_stream_closes.load() == 1; }));
    EXPECT_EQ(g_in_order_at_close.load(), k.messages);
    EXPECT_EQ(g_out_of_order.load(), 0);
    close(fd);
  }
  libevmulti_exit();
  layer.join();
}

// ---------------------------------------------------------------------------------------------
// Event threads of application connections

std::mutex g_accepted_m;
std::vector<connid> g_accepted;
std::atomic<int> g_accepted_closes{0};
void* note_accepted(connid c) {
  std::lock_guard l(g_accepted_m);
  g_accepted.push_back(c);
  return &g_accepted;
}
void drain_input(short, connid, evbuffer* input, uint8_t*) { evbuffer_drain(input, evbuffer_get_length(input)); }
void note_close(connid, DisconnectionStatus) { ++g_accepted_closes; }

// The event thread (worker id) each application connection was put on, in the order the
// connections were opened, for each fill bound: with one, a thread takes connections up to the
// bound before the next thread is used, all threads full take the next one on the thread holding
// fewest, and a closed connection's place on its thread is taken again; without one (0, the
// default), the threads take them in turn.
TEST(EventLayer, ApplicationConnectionsFillOneEventThreadBeforeTheNext) {
  qyvtest::LogCapture quiet;
  struct Case {
    int bound;
    std::vector<int> workers;  // of connections 0..n-1, each opened once the one before is placed
    int after_close;           // of one more, opened after connection 0 closed
  };
  // Without a bound, the threads in turn from wherever the turn stands: -1 there.
  // Three event threads, worker ids 0 to 2.
  const Case cases[] = {
      {2, {0, 0, 1, 1, 2, 2, 0}, 0},
      {3, {0, 0, 0, 1}, 0},
      {0, {-1, -1, -1, -1}, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bound);
    {
      std::lock_guard g(g_accepted_m);
      g_accepted.clear();
    }
    g_accepted_closes = 0;
    initConfiguration cfg =
        app_listener_config("/orv/evmt_fill_test" + std::to_string(getpid()) + "." + std::to_string(k.bound), 3);
    const listenon& l = cfg.nwCfg.clientserver.server.listen[0];
    cfg.connections_per_event_thread = k.bound;
    cfg.newConn = note_accepted;
    cfg.onEventCb = drain_input;
    cfg.onConnClose = note_close;
    gExit = 0;
    std::thread layer([&] { libevmulti_init(&cfg); });

    std::vector<int> fds;
    // Opens one more connection; the worker id of its event thread once it is accepted.
    auto open_one = [&] {
      const size_t n = fds.size();
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      fds.push_back(fd);
      EXPECT_TRUE(qyvtest::wait_for([&] {
        return connect(fd, reinterpret_cast<const sockaddr*>(&l.addr.un), sizeof l.addr.un) == 0;
      }));
      EXPECT_TRUE(qyvtest::wait_for([&] {
        std::lock_guard g(g_accepted_m);
        return g_accepted.size() > n;
      }));
      std::lock_guard g(g_accepted_m);
      return g_accepted.size() > n ? conn_getWorkerid(g_accepted[n]) : -2;
    };
    std::vector<int> placed;
    for (size_t i = 0; i < k.workers.size(); ++i) placed.push_back(open_one());
    close(fds[0]);
    fds[0] = -1;
    EXPECT_TRUE(qyvtest::wait_for([&] { return g_accepted_closes.load() == 1; }));
    placed.push_back(open_one());
    std::vector<int> want = k.workers;
    want.push_back(k.after_close);
    for (size_t i = 0; i < want.size(); ++i)
      if (want[i] < 0) want[i] = (placed[0] + static_cast<int>(i)) % 3;
    EXPECT_EQ(placed, want);
    for (const int fd : fds)
      if (fd >= 0) close(fd);
    libevmulti_exit();
    layer.join();
  }
}

// ---------------------------------------------------------------------------------------------
// Sends to a TLS server

// A message: sender, sequence number, payload length (u32 each, host order), then the payload,
// whose bytes follow from the three.
std::vector<uint8_t> frame(uint32_t sender, uint32_t seq) {
  const uint32_t len = (seq * 7919u + sender * 104729u) % 40000u + 1;  // up to 40 000 bytes
  std::vector<uint8_t> m(12 + len);
  std::memcpy(m.data(), &sender, 4);
  std::memcpy(m.data() + 4, &seq, 4);
  std::memcpy(m.data() + 8, &len, 4);
  for (uint32_t i = 0; i < len; ++i) m[12 + i] = static_cast<uint8_t>(sender * 131 + seq * 7 + i);
  return m;
}

// Every other message goes as two parts (its first 12 bytes and the rest) through
// sendPartsToConn, the others in one buffer through sendToConn.
bool send_frame(connid id, uint32_t sender, uint32_t seq) {
  const std::vector<uint8_t> m = frame(sender, seq);
  if (seq % 2 == 1) {
    const struct iovec parts[2] = {{const_cast<uint8_t*>(m.data()), 12},
                                   {const_cast<uint8_t*>(m.data()) + 12, m.size() - 12}};
    return sendPartsToConn(id, parts, 2) == 1;
  }
  evbuffer* b = evbuffer_new();
  const bool ok = b != nullptr && evbuffer_add(b, m.data(), m.size()) == 0 && sendToConn(id, b) == 1;
  if (b != nullptr) evbuffer_free(b);
  return ok;
}

std::atomic<connid> g_server_conn{0};
void* on_new_server(connid c) {
  g_server_conn = c;
  return &g_server_conn;
}

constexpr uint32_t kPerPass = 60, kPasses = 3, kOtherThread = 180;
std::atomic<uint32_t> g_own_seq{0};
std::atomic<int> g_own_failures{0};

// Runs on the connection's own thread: one pass's worth of messages, gathered and written at the
// end of the pass.
void send_on_own_thread(connid id, void*) {
  for (uint32_t i = 0; i < kPerPass; ++i)
    if (!send_frame(id, 0, g_own_seq.fetch_add(1))) g_own_failures.fetch_add(1);
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// A TLS server of the tests (its context with the test PKI's certificate, a listener on loopback)
// and the context and configuration of the layer's connection to it.
struct TlsServer {
  std::unique_ptr<SSL_CTX, SslCtxFree> server_ctx{SSL_CTX_new(TLS_server_method())};
  std::unique_ptr<SSL_CTX, SslCtxFree> client_ctx{SSL_CTX_new(TLS_client_method())};
  int lfd = -1;
  sockaddr_in addr{};
  asClientConfig srv{};

  ~TlsServer() {
    if (lfd >= 0) close(lfd);
  }
  // False when any of it fails. A receive buffer size > 0 is set on the listener. Both contexts
  // state their whole offer (the test PKI's keys are RSA), whatever the configuration the test
  // runs under.
  bool open(int rcvbuf = 0) {
    const std::string pki = ORV_TEST_PKI_DIR;
    const orv::testing::TlsOffer offer{TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "P-256", "RSA-PSS+SHA256", ""};
    if (!server_ctx || !client_ctx || !orv::testing::apply_offer(server_ctx.get(), offer).empty() ||
        !orv::testing::apply_offer(client_ctx.get(), offer).empty() ||
        SSL_CTX_use_certificate_chain_file(server_ctx.get(), (pki + "/server.crt").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(server_ctx.get(), (pki + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
      return false;
    lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) return false;
    if (rcvbuf > 0) setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof addr;
    return bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(lfd, 4) == 0 &&
           getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0;
  }
  // The layer with `workers` event threads and one connection to this server.
  initConfiguration layer_config(int16_t workers) {
    std::strcpy(srv.connect.uid, "server");
    srv.connect.type = CONNECT_CONN_ONMAIN_CHN;
    srv.connect.fam = AF_INET;
    srv.connect.addr.in = addr;
    srv.connect.ssl_ctx = client_ctx.get();
    srv.connect.nconns = 1;
    initConfiguration cfg{};
    cfg.type = INIT_AS_CLIENT_SERVER;
    cfg.workers = workers;
    cfg.nservers = 1;
    cfg.srv_info = &srv;
    cfg.newConn = on_new_server;
    g_server_conn = 0;
    return cfg;
  }
};

TEST(EventLayer, SendsFromEveryThreadReachATlsServerWholeAndInOrder) {
  qyvtest::LogCapture quiet;
  // The server: a small receive buffer, so that the client's socket fills while it does not read.
  TlsServer tls;
  ASSERT_TRUE(tls.open(4096));
  const int lfd = tls.lfd;
  SSL_CTX* const server_ctx = tls.server_ctx.get();

  size_t expected = 0;
  for (uint32_t q = 0; q < kPerPass * kPasses; ++q) expected += frame(0, q).size();
  for (uint32_t q = 0; q < kOtherThread; ++q) expected += frame(1, q).size();
  std::atomic<bool> reading{false};
  std::atomic<bool> server_done{false};
  std::string server_error;
  std::map<uint32_t, uint32_t> next_seq;  // per sender
  std::thread server([&] {
    const int fd = accept(lfd, nullptr, nullptr);
    SSL* ssl = fd >= 0 ? SSL_new(server_ctx) : nullptr;
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      server_error = "TLS accept failed";
    } else {
      while (!reading.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::vector<uint8_t> in;
      size_t total = 0;
      uint8_t buf[16384];
      while (total < expected && server_error.empty()) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          server_error = "connection ended after " + std::to_string(total) + " bytes";
          break;
        }
        total += static_cast<size_t>(n);
        in.insert(in.end(), buf, buf + n);
        size_t pos = 0;
        while (in.size() - pos >= 12) {
          uint32_t sender, seq, len;
          std::memcpy(&sender, in.data() + pos, 4);
          std::memcpy(&seq, in.data() + pos + 4, 4);
          std::memcpy(&len, in.data() + pos + 8, 4);
          if (in.size() - pos < 12 + static_cast<size_t>(len)) break;
          const std::vector<uint8_t> want = frame(sender, seq);
          if (sender > 1 || want.size() != 12 + static_cast<size_t>(len) ||
              std::memcmp(want.data(), in.data() + pos, want.size()) != 0) {
            server_error = "a message arrived damaged";
            break;
          }
          if (seq != next_seq[sender]++) {
            server_error = "sender " + std::to_string(sender) + ": message " + std::to_string(seq) + " out of order";
            break;
          }
          pos += want.size();
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
      }
      if (server_error.empty() && !in.empty()) server_error = "trailing bytes";
    }
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) close(fd);
    server_done = true;
  });

  initConfiguration cfg = tls.layer_config(2);
  gExit = 0;
  std::thread layer([&] { libevmulti_init(&cfg); });
  ASSERT_TRUE(qyvtest::wait_for([&] { return g_server_conn.load() != 0; }));
  const connid id = g_server_conn.load();

  // The connection's own thread sends in three passes while another thread sends too; the
  // server reads nothing yet, so the socket fills and the rest waits in the bufferevent.
  for (uint32_t p = 0; p < kPasses; ++p) ASSERT_EQ(conn_run_on_thread(id, send_on_own_thread, nullptr), 0);
  std::thread other([&] {
    for (uint32_t q = 0; q < kOtherThread; ++q) EXPECT_TRUE(send_frame(id, 1, q));
  });
  other.join();
  EXPECT_TRUE(qyvtest::wait_for([&] { return g_own_seq.load() == kPerPass * kPasses; }));
  reading = true;
  EXPECT_TRUE(qyvtest::wait_for([&] { return server_done.load(); }, std::chrono::seconds(60)));
  EXPECT_EQ(server_error, "");
  EXPECT_EQ(next_seq[0], kPerPass * kPasses);
  EXPECT_EQ(next_seq[1], kOtherThread);
  EXPECT_EQ(g_own_failures.load(), 0);

  libevmulti_exit();
  layer.join();
  if (!server_done.load()) shutdown(lfd, SHUT_RDWR);
  server.join();
}

// A server's replies that arrive as many TLS records in one segment are all handled, although the
// socket then has nothing more to say: the server sends nothing after them and keeps its end open.
TEST(EventLayer, RecordsThatArriveTogetherFromATlsServerAreAllRead) {
  qyvtest::LogCapture quiet;
  TlsServer tls;
  ASSERT_TRUE(tls.open());
  const int lfd = tls.lfd;
  constexpr int kRecords = 50;
  g_in_order = 0;
  g_out_of_order = 0;
  // The server keeps its end open until the test has read what it sent.
  std::promise<void> done;
  const std::future<void> released = done.get_future();
  std::string server_error;
  std::thread server([&] {
    const int fd = accept(lfd, nullptr, nullptr);
    SSL* ssl = fd >= 0 ? SSL_new(tls.server_ctx.get()) : nullptr;
    BIO* gathered = BIO_new(BIO_s_mem());
    if (ssl == nullptr || gathered == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      server_error = "TLS accept failed";
      BIO_free(gathered);
    } else {
      // Each message one record, all gathered and sent in one write.
      SSL_set0_wbio(ssl, gathered);
      for (int i = 0; i < kRecords && server_error.empty(); ++i) {
        const std::vector<uint8_t> m(kMsg, static_cast<uint8_t>(i));
        if (SSL_write(ssl, m.data(), static_cast<int>(m.size())) != static_cast<int>(m.size())) server_error = "write failed";
      }
      char* bytes = nullptr;
      const long n = BIO_get_mem_data(gathered, &bytes);
      if (server_error.empty() && (n <= 0 || send(fd, bytes, static_cast<size_t>(n), MSG_NOSIGNAL) != n))
        server_error = "send failed";
    }
    released.wait();
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) close(fd);
  });

  initConfiguration cfg = tls.layer_config(1);
  cfg.onEventCb = check_messages;
  cfg.getWatermark = watermark;
  gExit = 0;
  std::thread layer([&] { libevmulti_init(&cfg); });
  EXPECT_TRUE(qyvtest::wait_for([&] { return g_in_order.load() == kRecords; })) << g_in_order.load();
  EXPECT_EQ(g_out_of_order.load(), 0);
  EXPECT_EQ(server_error, "");
  done.set_value();
  libevmulti_exit();
  layer.join();
  shutdown(lfd, SHUT_RDWR);  // a server still waiting for the connection gives up
  server.join();
}

// ---------------------------------------------------------------------------------------------
// Messages that cannot be buffered

// libevent's allocations on a thread fail once that thread has let `t_allocs_left` more succeed
// (-1: all succeed). Installed before main, so that libevent allocates through them throughout.
thread_local int t_allocs_left = -1;
bool allocation_allowed() {
  if (t_allocs_left == 0) return false;
  if (t_allocs_left > 0) --t_allocs_left;
  return true;
}
void* counted_malloc(size_t n) { return allocation_allowed() ? std::malloc(n) : nullptr; }
void* counted_realloc(void* p, size_t n) { return allocation_allowed() ? std::realloc(p, n) : nullptr; }
void counted_free(void* p) { std::free(p); }
struct CountedAllocations {
  CountedAllocations() { event_set_mem_functions(counted_malloc, counted_realloc, counted_free); }
} g_counted_allocations;

// Within its scope the calling thread's libevent allocations fail after `succeeding` more.
struct FailingAllocations {
  explicit FailingAllocations(int succeeding) { t_allocs_left = succeeding; }
  ~FailingAllocations() { t_allocs_left = -1; }
};

// A reply too large for the output its connection gathers, delivered on the connection's own
// thread with its allocations failing.
struct OwnThreadReply {
  std::vector<uint8_t> data = std::vector<uint8_t>(256 * 1024, 0x33);
  std::promise<void> done;
};
void deliver_without_memory(connid id, void* arg) {
  auto* r = static_cast<OwnThreadReply*>(arg);
  qyv_msg_fixed h{};
  h.inconnid = id;
  {
    FailingAllocations none(0);
    daemon_deliver_ha_reply(h, r->data.data(), static_cast<uint32_t>(r->data.size()));
  }
  r->done.set_value();
}

// The firmware end of an end-to-end channel, driven through the daemon's handshake steps to the
// end; null when a step failed.
e2e_encryption* completed_e2e_channel() {
  const std::string pki = ORV_TEST_PKI_DIR;
  snprintf(conf.c_gen.owner_cert_path, sizeof conf.c_gen.owner_cert_path, "%s/owner.crt", pki.c_str());
  auto ctx = orv::e2e_server_context(pki + "/firmware.crt", pki + "/firmware.key");
  if (!ctx) return nullptr;
  auto fw = orv::E2eChannel::create(ctx->get(), orv::E2eRole::server);
  e2e_encryption* ch = setup_e2e_encryption(1);
  std::vector<uint8_t> c, e;
  bool ok = fw && ch != nullptr && client_handshake(ch, nullptr, 0, c) == 0;
  auto d = ok ? fw->handshake(c) : orv::E2eResult<std::vector<uint8_t>>(std::vector<uint8_t>{});
  ok = ok && d && client_handshake(ch, d->data(), d->size(), e) == 0;
  auto g = ok ? fw->handshake(e) : orv::E2eResult<std::vector<uint8_t>>(std::vector<uint8_t>{});
  ok = ok && g && e2e_server_finish_msg(ch, g->data(), g->size()) == 0;
  if (!ok && ch != nullptr) e2e_encryption_cleanup_resources(ch);
  return ok ? ch : nullptr;
}

// Replies to an application, messages to a server and encrypted requests: a buffer that cannot
// be made and bytes that cannot be added to one are each logged with their own line, a
// connection that is gone with its own; the peer receives none of them, and the next message
// arrives whole.
TEST(EventLayer, MessagesThatCannotBeBufferedAreLoggedAndNotSent) {
  qyvtest::LogCapture log;
  Seen seen;
  g_seen = &seen;
  initConfiguration cfg = app_listener_config("/orv/evmt_nomem" + std::to_string(getpid()));
  const listenon& l = cfg.nwCfg.clientserver.server.listen[0];
  cfg.newConn = on_new;
  cfg.onEventCb = on_event;
  cfg.onConnClose = on_close;
  cfg.getWatermark = watermark;
  gExit = 0;
  std::thread layer([&] { libevmulti_init(&cfg); });
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qyvtest::wait_for([&] {
    return connect(fd, reinterpret_cast<const sockaddr*>(&l.addr.un), sizeof l.addr.un) == 0;
  }));
  ASSERT_TRUE(qyvtest::wait_for([&] { return seen.conn.load() != 0; }));
  const connid id = seen.conn.load();
  e2e_encryption* ch = completed_e2e_channel();
  ASSERT_NE(ch, nullptr);
  connection* c = conn_of(id);
  ASSERT_NE(c, nullptr);
  pthread_mutex_lock(&c->e2e_lock);
  c->e2e = ch;
  pthread_mutex_unlock(&c->e2e_lock);

  const std::vector<uint8_t> data(100, 0x42);
  qyv_msg_fixed h{};
  h.inconnid = id;
  const uint8_t request[40] = {};  // a request buffer with no buffers and no data
  qyv_msg_fixed request_header{};
  request_header.msg_type = 86;
  request_header.inconnid = ~connid{0};  // the daemon's own request: no reply to an application
  // From another thread than the connection's: first the buffer fails, then the bytes in it.
  struct Case {
    int succeeding;
    const char* reply_line;
    const char* server_line;
    const char* request_line;
  } cases[] = {
      {0, "evbuffer_add failed\n", "unable to allocate memory for out buffer\n", "Failed to allocate evbuffer\n"},
      {1, "evbuffer_add failed\n", "evbuffer_add failed \n", "evbuffer_add failed \n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.succeeding);
    log.clear();
    int server_rc = 1, request_rc = 0;
    {
      FailingAllocations failing(k.succeeding);
      daemon_deliver_ha_reply(h, data.data(), static_cast<uint32_t>(data.size()));
    }
    {
      FailingAllocations failing(k.succeeding);
      server_rc = srv_detail::send_msg(id, h, data.data(), data.size());
    }
    {
      FailingAllocations failing(k.succeeding);
      request_rc = e2e_encrypt_msg(id, &request_header, request, sizeof request, 1);
    }
    EXPECT_TRUE(log.has_text(k.reply_line)) << log.all();
    EXPECT_EQ(server_rc, 0);
    EXPECT_TRUE(log.has_text(k.server_line)) << log.all();
    EXPECT_NE(request_rc, 0);
    EXPECT_TRUE(log.has_text(k.request_line)) << log.all();
    EXPECT_FALSE(log.has_text("Failed to send to connection \n")) << log.all();
  }
  // On the connection's own thread, into the output it gathers.
  log.clear();
  OwnThreadReply own;
  ASSERT_EQ(conn_run_on_thread(id, deliver_without_memory, &own), 0);
  own.done.get_future().wait();
  EXPECT_TRUE(log.has_text("evbuffer_add failed\n")) << log.all();
  // A connection that is gone (its id's next generation names nothing): refused, not a buffer.
  log.clear();
  qyv_msg_fixed gone = h;
  gone.inconnid = id + (connid{1} << 32);
  daemon_deliver_ha_reply(gone, data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_EQ(srv_detail::send_msg(gone.inconnid, h, data.data(), data.size()), 0);
  EXPECT_TRUE(log.has_text("Failed to send to connection \n")) << log.all();
  EXPECT_FALSE(log.has_text("evbuffer_add failed\n")) << log.all();
  EXPECT_FALSE(log.has_text("unable to allocate memory for out buffer\n")) << log.all();

  // The first bytes the application receives are the next reply, whole.
  daemon_deliver_ha_reply(h, data.data(), static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> got(QYV_MSG_FIXED_SIZE + data.size());
  size_t n = 0;
  ASSERT_TRUE(qyvtest::wait_for([&] {
    const ssize_t r = recv(fd, got.data() + n, got.size() - n, MSG_DONTWAIT);
    if (r > 0) n += static_cast<size_t>(r);
    return n == got.size();
  }));
  const qyv_msg_fixed first = vorlin::wire::parse_header(got.data());
  EXPECT_EQ(first.out_len, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + QYV_MSG_FIXED_SIZE));

  close(fd);
  libevmulti_exit();
  layer.join();
  e2e_encryption_cleanup_resources(ch);
  g_seen = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The exit

// The exit's close callbacks run on the main thread and release what the daemon's work uses, so
// they run only once nothing runs on the layer's other threads: work posted to a connection's
// thread that is still running when the exit is asked for ends before any connection is closed,
// and what the close callbacks post to a connection's thread never runs on an event thread.
// Was a fault: the close callbacks ran while the event threads still ran posted work (a request
// routed again after its wait in the creation gate), which went on using its application's
// record after the close callback had freed it (the daemon crashed at exit, or never exited).
struct ExitRun {
  std::atomic<size_t> ended_jobs{0};  // role jobs that have ended, as the layer logs them
  std::atomic<connid> conn{0};
  std::atomic<bool> held{false};
  std::atomic<int> exit_closes{0};
  std::atomic<int> closes_while_held{-1};
  std::atomic<bool> posted_on_event_thread{false};
  std::atomic<pthread_t> layer{};
};
ExitRun* g_exit = nullptr;

// Role threads of a layer with two event threads: the connection handler, the server-state thread
// and the two event threads.
constexpr size_t kRoleThreads = 4;

void* exit_new(connid c) {
  g_exit->conn = c;
  return g_exit;
}

void exit_drain(short, connid, evbuffer* input, uint8_t*) { evbuffer_drain(input, evbuffer_get_length(input)); }

void posted_at_exit(connid, void*) {
  if (!pthread_equal(pthread_self(), g_exit->layer.load())) g_exit->posted_on_event_thread = true;
}

void exit_close(connid id, DisconnectionStatus status) {
  if (status != LIBEVMULTI_EXIT) return;
  g_exit->exit_closes.fetch_add(1);
  (void)conn_run_on_thread(id, posted_at_exit, nullptr);
}

// The layer's log, read as it is written: the role jobs that end.
void count_ended_jobs(const char* line, void* ctx) {
  if (std::strstr(line, "role_job: Server Job function exiting") != nullptr)
    static_cast<ExitRun*>(ctx)->ended_jobs.fetch_add(1);
}

// Posted to the connection's thread: runs on until the exit is asked for, then until the layer
// has ended every other role thread or a close callback of the exit has run, whichever is first.
void hold_through_exit(connid, void*) {
  ExitRun& r = *g_exit;
  r.held = true;
  (void)qyvtest::wait_for([] { return gExit.load() != 0; });
  (void)qyvtest::wait_for([&] { return r.exit_closes.load() > 0 || r.ended_jobs.load() >= kRoleThreads - 1; });
  r.closes_while_held = r.exit_closes.load();
}

TEST(EventLayer, TheExitClosesConnectionsOnlyOnceTheEventThreadsHaveStopped) {
  ExitRun run;
  log_level = 7;
  qyv_log_set_writer(count_ended_jobs, &run);
  struct Unhook {
    ~Unhook() { qyv_log_set_writer(nullptr, nullptr); }
  } unhook;
  g_exit = &run;
  initConfiguration cfg = app_listener_config("/orv/evmt_exit_test" + std::to_string(getpid()));
  const listenon& l = cfg.nwCfg.clientserver.server.listen[0];
  cfg.newConn = exit_new;
  cfg.onEventCb = exit_drain;
  cfg.onConnClose = exit_close;
  gExit = 0;
  std::atomic<bool> ended{false};
  std::thread layer([&] {
    run.layer = pthread_self();
    libevmulti_init(&cfg);
    ended = true;
  });

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qyvtest::wait_for([&] {
    return connect(fd, reinterpret_cast<const sockaddr*>(&l.addr.un), sizeof l.addr.un) == 0;
  }));
  ASSERT_TRUE(qyvtest::wait_for([&] { return run.conn.load() != 0; }));
  ASSERT_EQ(conn_run_on_thread(run.conn.load(), hold_through_exit, nullptr), 0);
  ASSERT_TRUE(qyvtest::wait_for([&] { return run.held.load(); }));

  libevmulti_exit();
  ASSERT_TRUE(qyvtest::wait_for([&] { return ended.load(); }));
  layer.join();
  close(fd);
  EXPECT_EQ(run.closes_while_held.load(), 0) << "the exit closed a connection while an event thread still ran posted work";
  EXPECT_EQ(run.exit_closes.load(), 1);
  EXPECT_FALSE(run.posted_on_event_thread.load()) << "work a close callback of the exit posted ran on an event thread";
  g_exit = nullptr;
}

}  // namespace
