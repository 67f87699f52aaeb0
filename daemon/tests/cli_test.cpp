// Command line and exit statuses of qyv_client_daemon, run as a real program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <functional>
#include <string>
#include <vector>

#include "process_config.h"
#include "test_support.h"

namespace {

const std::string kDaemon = QYV_DAEMON_PATH;
const std::string kUsage = "Usage: " + kDaemon +
                           " <arg>\nwhere <arg> can be one of following:\n\tconf file\t:\tqyv-client configuration "
                           "file\n\t-v\t\t:\tdisplays version and exit\n";
const std::string kVersions = "Brennmoor Client Version\t:\t2.03-15.12.03\nDual Factor Server Version\t:\t2.04\n";

struct CliCase {
  const char* name;
  // Builds the argument list (after the program) in the given directory; may write files.
  std::function<std::vector<std::string>(qyvtest::TempDir&)> args;
  std::function<std::vector<std::string>(qyvtest::TempDir&)> env;
  int status;
  std::vector<std::string> output;  // "%D" stands for the temporary directory
  bool exact = false;
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> with_config(qyvtest::TempDir& d, const std::function<void(nlohmann::json&)>& mutate) {
  nlohmann::json j = qyvtest::process_config(qyvtest::free_port(), 5);
  mutate(j);
  qyvtest::write_file(d.file("daemon.cfg"), j.dump());
  return {d.file("daemon.cfg")};
}

std::vector<std::string> root_in(qyvtest::TempDir& d) { return {"ORVELANT_ROOT=" + d.file("root")}; }

std::vector<CliCase> cases() {
  auto none = [](qyvtest::TempDir&) { return std::vector<std::string>{}; };
  return {
      {"no argument", none, root_in, 255, {kUsage}, true},
      {"two arguments", [](qyvtest::TempDir&) { return std::vector<std::string>{"a", "b"}; }, root_in, 255, {kUsage}, true},
      {"-v", [](qyvtest::TempDir&) { return std::vector<std::string>{"-v"}; }, root_in, 0, {kVersions}, true},
      {"-version", [](qyvtest::TempDir&) { return std::vector<std::string>{"-version"}; }, root_in, 0, {kVersions}, true},
      {"missing configuration", [](qyvtest::TempDir& d) { return std::vector<std::string>{d.file("none.cfg")}; },
       root_in, 255, {"Cannot access the config file %D/none.cfg\n"}, true},
      {"over-long configuration path",
       [](qyvtest::TempDir& d) { return std::vector<std::string>{d.path() + "/" + std::string(600, 'c')}; },
       root_in, 255, {"should be less than 500 characters\n", "Client Configuration file error !\n"}},
      {"configuration is a directory", [](qyvtest::TempDir& d) { return std::vector<std::string>{d.path()}; },
       root_in, 255, {"is got corrupted.\n", "Client Configuration file error !\n"}},
      {"invalid configuration",
       [](qyvtest::TempDir& d) { return with_config(d, [](nlohmann::json& j) { j["client"]["workers"] = 0; }); },
       root_in, 255,
       {"Invalid value provided for \" workers in  client \" (range 1 - 32) \n", "Client Configuration file error !\n"}},
      {"server TLS context fails",
       [](qyvtest::TempDir& d) { return with_config(d, [](nlohmann::json& j) { j["ssl"]["server_ssl"] = "yes"; }); },
       root_in, 255, {"Could not load the certificate/key\n"}},
      {"dual-factor TLS without CA",
       [](qyvtest::TempDir& d) {
         qyvtest::make_cert(d.path(), "df");
         return with_config(d, [&](nlohmann::json& j) {
           j["dualfactor"]["enable"] = "yes";
           j["dualfactor"]["dualfactor_ssl"] = "yes";
           j["dualfactor"]["port"] = qyvtest::free_port();
           j["dualfactor"]["certificate"] = d.file("df.pem");
           j["dualfactor"]["pkey"] = d.file("df.key");
         });
       },
       root_in, 255, {"Could not load the certificate trust chain\n"}},
      {"state directory cannot be made",
       [](qyvtest::TempDir& d) {
         qyvtest::write_file(d.file("rootfile"), "x");
         return with_config(d, [](nlohmann::json&) {});
       },
       [](qyvtest::TempDir& d) { return std::vector<std::string>{"ORVELANT_ROOT=" + d.file("rootfile")}; }, 255,
       {"Failed to create state directory %D/rootfile/daemon/5: Not a directory\n"}},
      {"state directory name too long", [](qyvtest::TempDir& d) { return with_config(d, [](nlohmann::json&) {}); },
       [](qyvtest::TempDir& d) { return std::vector<std::string>{"ORVELANT_ROOT=" + d.path() + "/" + std::string(300, 'r')}; },
       255, {"Failed to get cluster_info file name\n"}},
      // The configuration check names the key; nothing of the event layer's assertions shows.
      {"unsupported socket type",
       [](qyvtest::TempDir& d) {
         return with_config(d, [](nlohmann::json& j) { j["client"]["socket_type"] = "PIPE"; });
       },
       root_in, 255,
       {"Invalid value provided for \" socket_type in  client \" (TCPSOCKET or UNIXSOCKET) \n",
        "Client Configuration file error !\n"}},
      {"socket type UNIX",
       [](qyvtest::TempDir& d) {
         return with_config(d, [](nlohmann::json& j) { j["client"]["socket_type"] = "UNIX"; });
       },
       root_in, 255,
       {"Invalid value provided for \" socket_type in  client \" (TCPSOCKET or UNIXSOCKET) \n",
        "Client Configuration file error !\n"}},
      // Files the configuration names are looked at before the daemon starts: a missing one is
      // named with its key and the reason, and the daemon does not start.
      {"missing end-to-end owner certificate",
       [](qyvtest::TempDir& d) {
         return with_config(d, [&](nlohmann::json& j) { j["client"]["e2e_owner_crt_path"] = d.file("owner.crt"); });
       },
       root_in, 255,
       {"Cannot access the client e2e_owner_crt_path %D/owner.crt: No such file or directory\n"}},
      // The TLS set-up refuses a TLS file it cannot load; the file that cannot be read is named.
      {"missing TLS key",
       [](qyvtest::TempDir& d) {
         qyvtest::write_file(d.file("client.crt"), "");
         return with_config(d, [&](nlohmann::json& j) {
           j["ssl"]["server_ssl"] = "yes";
           j["ssl"]["certificate"] = d.file("client.crt");
           j["ssl"]["pkey"] = d.file("absent.key");
           j["ssl"]["CApath"] = d.path();
         });
       },
       root_in, 255,
       {"Cannot access the ssl pkey %D/absent.key: No such file or directory\n",
        "Could not load the certificate/key\n"}},
      {"dual-factor certificate that is a directory",
       [](qyvtest::TempDir& d) {
         return with_config(d, [&](nlohmann::json& j) {
           j["dualfactor"]["enable"] = "yes";
           j["dualfactor"]["port"] = qyvtest::free_port();
           j["dualfactor"]["dualfactor_ssl"] = "yes";
           j["dualfactor"]["certificate"] = d.path();
           j["dualfactor"]["pkey"] = d.file("absent.key");
         });
       },
       root_in, 255,
       {"Cannot access the dualfactor certificate %D: a directory, not a file\n",
        "Cannot access the dualfactor pkey %D/absent.key: No such file or directory\n",
        "Could not load the certificate/key\n"}},
      {"end-to-end owner certificate that is no certificate",
       [](qyvtest::TempDir& d) {
         qyvtest::write_file(d.file("owner.crt"), "not a certificate\n");
         return with_config(d, [&](nlohmann::json& j) { j["client"]["e2e_owner_crt_path"] = d.file("owner.crt"); });
       },
       root_in, 255, {"The client e2e_owner_crt_path %D/owner.crt holds no PEM certificate\n"}},
  };
}

std::string subst(std::string s, const std::string& dir) {
  for (size_t p; (p = s.find("%D")) != std::string::npos;) s.replace(p, 2, dir);
  return s;
}

class CliTable : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTable, ExitStatusAndOutput) {
  const CliCase& c = GetParam();
  qyvtest::TempDir dir;
  std::vector<std::string> argv{kDaemon};
  for (auto& a : c.args(dir)) argv.push_back(a);
  qyvtest::Process p(argv, dir.file("out.txt"), c.env(dir));
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.wait(), c.status);
  std::string out = p.output();
  for (const auto& o : c.output) {
    if (c.exact) {
      EXPECT_EQ(out, subst(o, dir.path()));
    } else {
      EXPECT_NE(out.find(subst(o, dir.path())), std::string::npos) << "missing: " << subst(o, dir.path()) << "\n" << out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Daemon, CliTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<CliCase>& pinfo) {
                           std::string n = pinfo.param.name;
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// What a user sees when the daemon cannot listen: one line naming the cause, status 255, and
// none of the event layer's assertion lines.
void expect_one_line_cause(const std::string& out, const std::string& line) {
  EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Assert"), std::string::npos) << out;
  EXPECT_EQ(out.find("listen failed"), std::string::npos) << out;
  // The cause is the last thing said.
  const size_t at = out.rfind(line + "\n");
  EXPECT_TRUE(at != std::string::npos && at + line.size() + 1 == out.size()) << out;
}

TEST(Cli, ListenerPortInUseEndsWithFailure) {
  qyvtest::TempDir dir;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  nlohmann::json j = qyvtest::process_config(port, 6);
  qyvtest::write_file(dir.file("daemon.cfg"), j.dump());
  qyvtest::Process p({kDaemon, dir.file("daemon.cfg")}, dir.file("out.txt"), {"ORVELANT_ROOT=" + dir.file("root")});
  EXPECT_EQ(p.wait(), 255);
  expect_one_line_cause(p.output(), "daemon id 6 is in use: TCP port " + std::to_string(port) + " is taken");
  close(fd);
}

// A second daemon on a daemon id whose local socket another process holds.
TEST(Cli, DaemonIdInUseEndsWithFailure) {
  qyvtest::TempDir dir;
  int fd = -1, id = -1;
  // An id no other process of the machine holds now: the test takes its socket name itself.
  for (int tries = 0; tries < 200 && fd < 0; ++tries) {
    id = 900 + static_cast<int>((getpid() + tries) % 120);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string name = "/etc/vorlin/daemon_socket" + std::to_string(id);
    memcpy(sa.sun_path + 1, name.data(), name.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ASSERT_GE(fd, 0);
  nlohmann::json j = qyvtest::process_config(qyvtest::free_port(), id);
  j["client"]["socket_type"] = "UNIXSOCKET";
  qyvtest::write_file(dir.file("daemon.cfg"), j.dump());
  qyvtest::Process p({kDaemon, dir.file("daemon.cfg")}, dir.file("out.txt"), {"ORVELANT_ROOT=" + dir.file("root")});
  EXPECT_EQ(p.wait(), 255);
  expect_one_line_cause(p.output(), "daemon id " + std::to_string(id) + " is in use");
  close(fd);
}

}  // namespace
