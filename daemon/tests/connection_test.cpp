// The event layer with real sockets, in process: an application-side listener on an abstract
// Unix socket, event threads, and the callbacks a daemon installs. Reads of a connection run on
// its own thread only (also when another thread asks for one), a closed connection's close
// callback runs on that thread and its socket is closed at once, and ids of freed records
// resolve to nothing.
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "libevmultithread.h"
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

TEST(EventLayer, ReadsStayOnTheirThreadAndClosesAreImmediate) {
  qyvtest::LogCapture quiet;
  Seen seen;
  g_seen = &seen;
  const std::string name = "/orv/evmt_test" + std::to_string(getpid());
  initConfiguration cfg{};
  cfg.type = INIT_AS_CLIENT_SERVER;
  cfg.workers = 2;
  cfg.nwCfg.clientserver.server.lcount = 1;
  listenon& l = cfg.nwCfg.clientserver.server.listen[0];
  std::strcpy(l.uid, "app");
  l.fam = AF_UNIX;
  l.type = LISTEN_CONN_ONMAIN_CHN;
  l.addr.un.sun_family = AF_UNIX;
  std::memcpy(l.addr.un.sun_path + 1, name.data(), name.size());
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

  // The client closes: the close callback runs on the connection's thread and the record is kept
  // (its socket released) without waiting for a timer pass.
  const size_t retained = evmt_retained_count();
  close(fd);
  ASSERT_TRUE(qyvtest::wait_for([&] { return seen.closes.load() == 1; }));
  EXPECT_TRUE(pthread_equal(seen.close_thread, reader));
  EXPECT_TRUE(qyvtest::wait_for([&] { return evmt_retained_count() == retained + 1; }));
  EXPECT_EQ(connection_getstatus(id), CONN_FINISH);
  EXPECT_EQ(conn_getbev(id), nullptr);

  libevmulti_exit();
  layer.join();
  // Every record was freed at exit: the id names nothing any more.
  EXPECT_EQ(conn_of(id), nullptr);
  EXPECT_EQ(connection_getstatus(id), -1);
  EXPECT_EQ(conn_of(0), nullptr);
  EXPECT_EQ(conn_of(~connid{0}), nullptr);
  g_seen = nullptr;
}

}  // namespace
