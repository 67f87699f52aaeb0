// Command line and exit statuses of qyv_client_daemon, run as a real program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
      {"unsupported socket type",
       [](qyvtest::TempDir& d) {
         return with_config(d, [](nlohmann::json& j) { j["client"]["socket_type"] = "PIPE"; });
       },
       root_in, 255, {"Unsupported Listen socket type\n", "Wrong socket address family\n"}},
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
  EXPECT_NE(p.output().find("Socket error, Port [" + std::to_string(port) + "] is in use \n"), std::string::npos)
      << p.output();
  close(fd);
}

}  // namespace
