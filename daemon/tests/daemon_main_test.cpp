// Start-up helpers: listener entries, state directory, version range and the signal handler.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "libevmultithread.h"
#include "qyvd/daemon_main.h"
#include "test_support.h"

namespace {

TEST(Listeners, UnixSocketNameIsAbstractAndNulPadded) {
  general_cfg g{};
  strcpy(g.socket_type, "UNIXSOCKET");
  g.daemon_id = 7;
  listenon l{};
  ASSERT_EQ(build_main_listener(&l, &g), 0);
  EXPECT_STREQ(l.uid, "listenmain");
  EXPECT_EQ(l.type, LISTEN_CONN_ONMAIN_CHN);
  EXPECT_EQ(l.fam, AF_UNIX);
  // Linux compares an abstract name over its full bound length, so the trailing NULs are part of
  // it. The check therefore covers all 108 bytes: a leading NUL, the 26 characters ending in
  // daemon id 7, then zeros.
  char want[108] = {};
  memcpy(want + 1, "/etc/vorlin/daemon_socket7", 26);
  EXPECT_EQ(memcmp(l.addr.un.sun_path, want, sizeof want), 0);
  // 2 bytes of family plus 108 of path.
  EXPECT_EQ(sizeof(struct sockaddr_un), 110u);  // the length the listener binds with
}

TEST(Listeners, TcpListensOnLoopbackOnly) {
  general_cfg g{};
  strcpy(g.socket_type, "TCPSOCKET");
  g.tcp_port = 1234;
  listenon l{};
  ASSERT_EQ(build_main_listener(&l, &g), 0);
  EXPECT_EQ(l.fam, AF_INET);
  EXPECT_EQ(ntohl(l.addr.in.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(l.addr.in.sin_port), 1234);
}

TEST(Listeners, UnsupportedSocketTypeLeavesNoFamily) {
  qyvtest::LogCapture log;
  general_cfg g{};
  strcpy(g.socket_type, "PIPE");
  listenon l{};
  EXPECT_EQ(build_main_listener(&l, &g), -1);
  // The entry started zeroed, so 0 (AF_UNSPEC) shows that the failed call set no family.
  EXPECT_EQ(l.fam, 0);
  EXPECT_TRUE(log.has_text("Unsupported Listen socket type\n"));
}

TEST(Listeners, DualFactorListenerDefaultsToLoopback) {
  dualfactor_cfg d{};
  d.port = 2225;
  listenon l{};
  ASSERT_EQ(build_df_listener(&l, &d), 0);
  EXPECT_STREQ(l.uid, "listendf");
  EXPECT_EQ(l.type, DF_LISTEN_CONN_ONMAIN_CHN);
  EXPECT_EQ(ntohl(l.addr.in.sin_addr.s_addr), INADDR_LOOPBACK);
  strcpy(d.listen_address, "0.0.0.0");
  // The entry is reused without clearing, so the builder has to overwrite the loopback address
  // from the first call.
  ASSERT_EQ(build_df_listener(&l, &d), 0);
  EXPECT_EQ(l.addr.in.sin_addr.s_addr, htonl(INADDR_ANY));
}

TEST(StateDir, RootFromEnvironmentOrDefault) {
  char dir[300];
  // Drops any value inherited from the caller's environment, which would hide the default root.
  unsetenv(QYV_ROOT_ENV);
  ASSERT_EQ(form_state_dir(dir, sizeof dir, 5), 0);
  EXPECT_STREQ(dir, "/opt/orvelant/daemon/5");
  setenv(QYV_ROOT_ENV, "/tmp/x", 1);
  ASSERT_EQ(form_state_dir(dir, sizeof dir, 1024), 0);
  EXPECT_STREQ(dir, "/tmp/x/daemon/1024");
  // "/tmp/x/daemon/1" needs 16 bytes with its terminator, so a size of 10 must give an error.
  EXPECT_EQ(form_state_dir(dir, 10, 1), -1);
  unsetenv(QYV_ROOT_ENV);
}

TEST(Version, OnlyClientApi23IsSupported) {
  // Both numbers must match exactly; a newer minor version is refused just like an older one.
  EXPECT_TRUE(sdk_version_supported(2, 3));
  EXPECT_FALSE(sdk_version_supported(2, 2));
  EXPECT_FALSE(sdk_version_supported(2, 4));
  EXPECT_FALSE(sdk_version_supported(1, 3));
  EXPECT_FALSE(sdk_version_supported(3, 3));
}

TEST(Signals, HandlerSetsBitsAndAsksForExitExceptOnSigusr1) {
  // These globals outlive a single test, so they are cleared before and after.
  gSignal = 0;
  gExit = 0;
  sighandler(SIGUSR1);
  // The bit index is the signal number itself: SIGUSR1 is 10 here and SIGTERM 15.
  EXPECT_EQ(gSignal.load(), 1u << 10);
  EXPECT_EQ(gExit.load(), 0);
  sighandler(SIGTERM);
  // Bits accumulate, so the earlier SIGUSR1 is still recorded.
  EXPECT_EQ(gSignal.load(), (1u << 10) | (1u << 15));
  EXPECT_EQ(gExit.load(), 1);
  gSignal = 0;
  gExit = 0;
}

}  // namespace
