// The daemon started as a real process from a configuration in a temporary directory, then
// stopped by a signal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "process_config.h"
#include "test_support.h"

namespace {

// Runs the daemon binary as a child process and judges it from outside: by its output, its exit
// status and the sockets it opens. Each test writes a configuration and waits for the Ready line
// before it looks at a socket, since a listener is not known to be up earlier. It then stops the
// daemon with a signal and expects exit status 0.
const std::string kDaemon = QYV_DAEMON_PATH;

bool tcp_connects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The local address ("0100007F" for 127.0.0.1) of the TCP listener on `port`, from /proc.
std::string listener_address(int port) {
  FILE* f = fopen("/proc/net/tcp", "r");
  if (f == nullptr) return "";
  char line[512];
  std::string found;
  char want[8];
  // The kernel prints a port as four upper-case hex digits, so 8080 is looked up as 1F90.
  snprintf(want, sizeof want, "%04X", port);
  while (fgets(line, sizeof line, f) != nullptr) {
    char local[64] = "", remote[64] = "", state[8] = "";
    if (sscanf(line, "%*d: %63s %63s %7s", local, remote, state) != 3) continue;
    std::string l(local);
    // An IPv4 entry has 13 characters, 8 for the address, a colon and 4 for the port, so substr(9)
    // is the port. State 0A is a listening socket; without that test a connection on the same port
    // would match too.
    if (l.size() == 13 && l.substr(9) == want && std::string(state) == "0A") found = l.substr(0, 8);
  }
  fclose(f);
  return found;
}

bool has(const qyvtest::Process& p, const std::string& text) { return p.output().find(text) != std::string::npos; }

TEST(DaemonProcess, StartsFromConfigurationAndStopsOnSigterm) {
  qyvtest::TempDir dir;
  int port = qyvtest::free_port();
  ASSERT_GT(port, 0);
  qyvtest::write_file(dir.file("daemon.cfg"), qyvtest::process_config(port, 11).dump());
  qyvtest::Process p({kDaemon, dir.file("daemon.cfg")}, dir.file("out.txt"), {"ORVELANT_ROOT=" + dir.file("root")});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(qyvtest::wait_for([&] { return has(p, "Ready !"); })) << p.output();
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("root/daemon/11")));
  EXPECT_EQ(listener_address(port), "0100007F");
  EXPECT_TRUE(tcp_connects(port));
  // The reload request is refused but must not stop the daemon. Waiting for its line keeps the two
  // signals from overlapping.
  p.signal(SIGUSR1);
  ASSERT_TRUE(qyvtest::wait_for([&] { return has(p, "Config reload is not allowed in qyv-client\n"); }));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.output();
  std::string out = p.output();
  EXPECT_NE(out.find("Recieved signal SIGTERM\n"), std::string::npos);
  EXPECT_NE(out.find("Freeing Daemon Resources\n"), std::string::npos);
  // First and last occurrence are the same, so the line was written exactly once.
  EXPECT_EQ(out.find("Config reload is not allowed in qyv-client\n"), out.rfind("Config reload is not allowed in qyv-client\n"));
}

TEST(DaemonProcess, UnixSocketListenerIsAbstractAndSigintStops) {
  qyvtest::TempDir dir;
  // Abstract socket names are not confined to the temporary directory, so the id is taken from the
  // process id to keep parallel runs apart.
  int id = 900 + static_cast<int>(getpid() % 100);
  nlohmann::json j = qyvtest::process_config(qyvtest::free_port(), id);
  j["client"]["socket_type"] = "UNIXSOCKET";
  qyvtest::write_file(dir.file("daemon.cfg"), j.dump());
  qyvtest::Process p({kDaemon, dir.file("daemon.cfg")}, dir.file("out.txt"), {"ORVELANT_ROOT=" + dir.file("root")});
  ASSERT_TRUE(qyvtest::wait_for([&] { return has(p, "Ready !"); })) << p.output();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "#/etc/vorlin/daemon_socket%d", id);
  // The # only holds the place, since a leading zero byte would end the format string. The zero
  // makes the name abstract, and passing the full structure size makes the trailing zero bytes
  // part of it, so the daemon must bind with the same length.
  a.sun_path[0] = '\0';
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.output();
  EXPECT_TRUE(has(p, "Recieved signal SIGINT\n"));
}

TEST(DaemonProcess, DualFactorListenerStaysOnLoopbackByDefault) {
  qyvtest::TempDir dir;
  // The df certificate is made from ca, so ca has to come first, and && keeps that order.
  ASSERT_TRUE(qyvtest::make_cert(dir.path(), "ca") && qyvtest::make_cert(dir.path(), "df", "ca"));
  int df_port = qyvtest::free_port();
  nlohmann::json j = qyvtest::process_config(qyvtest::free_port(), 12);
  j["dualfactor"]["enable"] = "yes";
  j["dualfactor"]["dualfactor_ssl"] = "yes";
  j["dualfactor"]["port"] = df_port;
  j["dualfactor"]["certificate"] = dir.file("df.pem");
  j["dualfactor"]["pkey"] = dir.file("df.key");
  j["dualfactor"]["CApath"] = dir.file("ca.pem");
  qyvtest::write_file(dir.file("daemon.cfg"), j.dump());
  qyvtest::Process p({kDaemon, dir.file("daemon.cfg")}, dir.file("out.txt"), {"ORVELANT_ROOT=" + dir.file("root")});
  ASSERT_TRUE(qyvtest::wait_for([&] { return has(p, "Ready !"); })) << p.output();
  EXPECT_EQ(listener_address(df_port), "0100007F");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.output();
}

}  // namespace
