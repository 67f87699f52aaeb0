// The client library's per-thread sockets against the daemon: a thread whose socket the daemon
// closed at its idle time-out (it named no application) gets a new one for its next request.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "../client_api/src/thread_table.h"
#include "daemon_app_support.h"
#include "vorlin/vorlin_firmware.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_version.h"

namespace {

using namespace qyvtest;

const std::string kUser = "crypto_user";
const std::string kPassword = "cu-pass-1234";

// Whether the calling thread's socket to the daemon has been closed at the daemon's end.
bool own_socket_closed() {
  const vorlin::detail::cli_thread_info* rec = vorlin::detail::get_thread_info();
  if (rec == nullptr || rec->sock < 0) return false;
  pollfd p{rec->sock, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// The application is initialised on the main thread's socket. A second thread asks the daemon
// its version only (its socket names no application) and idles: the daemon closes that socket at
// its idle time-out. The thread's next requests, a session opened and closed on the
// application, still succeed: the library saw the close before writing and connected again.
TEST(ClientSocket, AThreadSocketTheDaemonClosedWhileIdleIsOpenedAgain) {
  ToolCluster rig(0, kUser, kPassword, json{{"client", {{"idle_connection_timeout_ms", 1000}}}});
  ASSERT_TRUE(rig.ready) << rig.d.proc->output();
  for (const std::string& e : rig.d.client_env) {
    const size_t eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  uint32_t app = 0;
  ASSERT_EQ(Vqx2Initialize3(0, 0, "PARTITION_1", &app), 0u) << rig.d.proc->output();
  uint32_t version_rc = 0xFFFFFFFFu, open_rc = 0xFFFFFFFFu, close_rc = 0xFFFFFFFFu;
  bool closed = false;
  std::thread worker([&] {
    uint8_t version[4] = {};
    version_rc = get_version(version);
    closed = wait_for(own_socket_closed);
    uint32_t session = 0;
    open_rc = Vqx2OpenSession2(app, &session);
    if (open_rc == 0) close_rc = Vqx2CloseSession(session);
  });
  worker.join();
  EXPECT_EQ(version_rc, 0u);
  ASSERT_TRUE(closed) << "the daemon did not close the idle thread's socket\n" << rig.d.proc->output();
  EXPECT_EQ(open_rc, 0u) << rig.d.proc->output();
  EXPECT_EQ(close_rc, 0u);
  // The main thread's socket carried the initialisation: it is kept, and serves.
  uint32_t session = 0;
  EXPECT_EQ(Vqx2OpenSession2(app, &session), 0u);
  EXPECT_EQ(Vqx2CloseSession(session), 0u);
  EXPECT_EQ(Vqx2Shutdown2(app), 0u);
}

// Diagnostics through the daemon: a dump block carries no command at all, and the daemon forwards
// it: the server answers (only an officer may dump, so the application's crypto user gets the
// server's RET_CO_NOT_LOGGED_IN, not a refusal of the daemon's); a health dump is a control
// message the daemon has no answer of its own for: it is answered at once with an error header
// and the caller's record comes back as the library sent it.
TEST(ClientSocket, DiagnosticDumpsThroughTheDaemon) {
  ToolCluster rig(0, kUser, kPassword);
  ASSERT_TRUE(rig.ready) << rig.d.proc->output();
  for (const std::string& e : rig.d.client_env) {
    const size_t eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  uint32_t app = 0, session = 0;
  ASSERT_EQ(Vqx2Initialize3(0, 0, "PARTITION_1", &app), 0u) << rig.d.proc->output();
  ASSERT_EQ(Vqx2OpenSession2(app, &session), 0u);
  const std::string user = kUser;
  ASSERT_EQ(Vqx2LoginHSM(session, QD_CRYPTO_USER, user.c_str(), static_cast<uint32_t>(user.size()),
                         reinterpret_cast<const uint8_t*>(kPassword.data()), static_cast<uint32_t>(kPassword.size())),
            0u)
      << rig.d.proc->output();
  EXPECT_EQ(Vqx2DumpIt(session, rig.dir.file("dump.bin").c_str()), RET_CO_NOT_LOGGED_IN) << rig.d.proc->output();
  uint8_t health[72];
  std::memset(health, 0x5a, sizeof health);
  EXPECT_EQ(Vqx2HealthDump(0, health), 0u);
  for (const uint8_t b : health) ASSERT_EQ(b, 0) << "the record is not the zeroed one the library sent";
  EXPECT_EQ(Vqx2CloseSession(session), 0u);
  EXPECT_EQ(Vqx2Shutdown2(app), 0u);
}

}  // namespace
