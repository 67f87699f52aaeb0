// Command line and exit statuses of qyv_client_daemon, run as a real program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <functional>
#include <string>
#include <vector>

#include "orv/child_process.h"
#include "process_config.h"
#include "test_support.h"

namespace {

const std::string kDaemon = QYV_DAEMON_PATH;
const std::string kUsage = "Usage: " + kDaemon +
                           " <arg>\nwhere <arg> can be one of following:\n\tconf file\t:\tqyv-client configuration "
                           "file\n\t-v\t\t:\tdisplays version and exit\n\t--version\t:\tdisplays version and exit\n"
                           "\t-h, --help\t:\tdisplays this text and exit\n";
const std::string kVersions = "Brennmoor Client Version\t:\t2.03-15.12.03\nDual Factor Server Version\t:\t2.04\n";

// One command line: what the daemon must print on each output and the status it must end with.
// A failure is told on standard error, by a line that names the file or key and the cause; what
// was asked for (versions, help) comes on standard output.
struct CliCase {
  const char* name;
  // Builds the argument list (after the program) in the given directory; may write files.
  std::function<std::vector<std::string>(qyvtest::TempDir&)> args;
  std::function<std::vector<std::string>(qyvtest::TempDir&)> env;
  int status;
  std::vector<std::string> err;  // texts standard error must hold; "%D" stands for the temporary directory
  std::string out;               // standard output, exactly
  bool err_exact = false;        // standard error is exactly the one text of `err`
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> with_config(qyvtest::TempDir& d, const std::function<void(nlohmann::json&)>& mutate) {
  nlohmann::json j = qyvtest::process_config(qyvtest::free_port(), 5);
  mutate(j);
  qyvtest::write_file(d.file("daemon.cfg"), j.dump());
  return {d.file("daemon.cfg")};
}

std::vector<std::string> root_in(qyvtest::TempDir& d) { return {"ORVELANT_ROOT=" + d.file("root")}; }

std::vector<std::string> words(std::vector<std::string> w) { return w; }

std::vector<CliCase> cases() {
  auto none = [](qyvtest::TempDir&) { return std::vector<std::string>{}; };
  auto arg = [](const char* a) { return [a](qyvtest::TempDir&) { return words({a}); }; };
  return {
      {"no argument", none, root_in, 255, {kUsage}, "", true},
      {"two arguments", [](qyvtest::TempDir&) { return words({"a", "b"}); }, root_in, 255, {kUsage}, "", true},
      {"-v", arg("-v"), root_in, 0, {}, kVersions},
      {"-version", arg("-version"), root_in, 0, {}, kVersions},
      {"--version", arg("--version"), root_in, 0, {}, kVersions},
      {"--help", arg("--help"), root_in, 0, {}, kUsage},
      {"-h", arg("-h"), root_in, 0, {}, kUsage},
      // -v is a whole word: a longer one is a mistyped option, not a version request nor a file.
      {"-vx", arg("-vx"), root_in, 255, {"Unknown option -vx\n" + kUsage}, "", true},
      {"unknown option", arg("--config"), root_in, 255, {"Unknown option --config\n" + kUsage}, "", true},
      {"missing configuration", [](qyvtest::TempDir& d) { return words({d.file("none.cfg")}); }, root_in, 255,
       {"Cannot access the config file %D/none.cfg: No such file or directory\n"}, "", true},
      {"configuration below a file", [](qyvtest::TempDir& d) {
         qyvtest::write_file(d.file("plain"), "x");
         return words({d.file("plain") + "/daemon.cfg"});
       },
       root_in, 255, {"Cannot access the config file %D/plain/daemon.cfg: Not a directory\n"}, "", true},
      {"over-long configuration path", [](qyvtest::TempDir& d) { return words({d.path() + "/" + std::string(600, 'c')}); },
       root_in, 255, {"should be less than 500 characters\n", "Client Configuration file error !\n"}},
      // What is not a regular file is refused before it is read: a directory names its cause, a
      // FIFO would hold the start-up.
      {"configuration is a directory", [](qyvtest::TempDir& d) { return words({d.path()}); }, root_in, 255,
       {"Cannot access the config file %D: Is a directory\n"}, "", true},
      {"configuration is a FIFO",
       [](qyvtest::TempDir& d) {
         mkfifo(d.file("fifo.cfg").c_str(), 0600);
         return words({d.file("fifo.cfg")});
       },
       root_in, 255, {"Cannot access the config file %D/fifo.cfg: not a regular file\n"}, "", true},
      // A document the JSON reader refuses: the Part's line with the place and the reader's reason.
      {"empty configuration",
       [](qyvtest::TempDir& d) {
         qyvtest::write_file(d.file("daemon.cfg"), "");
         return words({d.file("daemon.cfg")});
       },
       root_in, 255,
       {"The JSON format of the file %D/daemon.cfg is got corrupted. Line 1, column 1: the file is empty\n",
        "Client Configuration file error !\n"}},
      {"truncated configuration",
       [](qyvtest::TempDir& d) {
         qyvtest::write_file(d.file("daemon.cfg"), "{\n  \"ssl\": {");
         return words({d.file("daemon.cfg")});
       },
       root_in, 255,
       {"The JSON format of the file %D/daemon.cfg is got corrupted. Line 2, column 11: unexpected end of data\n"}},
      {"text after the configuration",
       [](qyvtest::TempDir& d) {
         qyvtest::write_file(d.file("daemon.cfg"), "{}\n{}\n");
         return words({d.file("daemon.cfg")});
       },
       root_in, 255,
       {"The JSON format of the file %D/daemon.cfg is got corrupted. Line 2, column 1: text follows the JSON value\n"}},
      {"invalid configuration",
       [](qyvtest::TempDir& d) { return with_config(d, [](nlohmann::json& j) { j["client"]["workers"] = 0; }); },
       root_in, 255,
       {" ERR: cfg_readint_optional: Invalid value provided for \" workers in  client \" (range 1 - 32) \n",
        "Client Configuration file error !\n"}},
      {"missing key",
       [](qyvtest::TempDir& d) { return with_config(d, [](nlohmann::json& j) { j["client"].erase("daemon_id"); }); },
       root_in, 255,
       {"The key tag  \"daemon_id\" in \"client\" is missing from %D/daemon.cfg\n", "Client Configuration file error !\n"}},
      {"server TLS context fails",
       [](qyvtest::TempDir& d) { return with_config(d, [](nlohmann::json& j) { j["ssl"]["server_ssl"] = "yes"; }); },
       root_in, 255, {" ERR: create_ssl_ctx: Could not load the certificate/key: certificate "}},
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
       root_in, 255, {"Could not load the certificate trust chain: "}},
      {"state directory cannot be made",
       [](qyvtest::TempDir& d) {
         qyvtest::write_file(d.file("rootfile"), "x");
         return with_config(d, [](nlohmann::json&) {});
       },
       [](qyvtest::TempDir& d) { return words({"ORVELANT_ROOT=" + d.file("rootfile")}); }, 255,
       {"Failed to create state directory %D/rootfile/daemon/5: Not a directory\n"}},
      {"state directory name too long", [](qyvtest::TempDir& d) { return with_config(d, [](nlohmann::json&) {}); },
       [](qyvtest::TempDir& d) { return words({"ORVELANT_ROOT=" + d.path() + "/" + std::string(300, 'r')}); },
       255, {"Failed to get cluster_info file name\n"}},
      // The configuration check names the key; nothing of the event layer's assertions shows.
      {"unsupported socket type",
       [](qyvtest::TempDir& d) {
         return with_config(d, [](nlohmann::json& j) { j["client"]["socket_type"] = "PIPE"; });
       },
       root_in, 255,
       {"Unsupported Listen socket type \"PIPE\": socket_type in client of %D/daemon.cfg is TCPSOCKET or UNIXSOCKET\n",
        "Client Configuration file error !\n"}},
      {"socket type UNIX",
       [](qyvtest::TempDir& d) {
         return with_config(d, [](nlohmann::json& j) { j["client"]["socket_type"] = "UNIX"; });
       },
       root_in, 255,
       {"Unsupported Listen socket type \"UNIX\": socket_type in client of %D/daemon.cfg is TCPSOCKET or UNIXSOCKET\n",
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
        "Could not load the certificate/key: "}},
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
        "Could not load the certificate/key: "}},
      {"end-to-end owner certificate that is no certificate",
       [](qyvtest::TempDir& d) {
         qyvtest::write_file(d.file("owner.crt"), "not a certificate\n");
         return with_config(d, [&](nlohmann::json& j) { j["client"]["e2e_owner_crt_path"] = d.file("owner.crt"); });
       },
       root_in, 255, {"The client e2e_owner_crt_path %D/owner.crt holds no PEM certificate\n"}},
      {"missing alert script",
       [](qyvtest::TempDir& d) {
         return with_config(d, [&](nlohmann::json& j) { j["client"]["CriticalAlertScript"] = d.file("alert.sh"); });
       },
       root_in, 255, {"Failed to access critical alert script %D/alert.sh: No such file or directory\n"}},
  };
}

std::string subst(std::string s, const std::string& dir) {
  for (size_t p; (p = s.find("%D")) != std::string::npos;) s.replace(p, 2, dir);
  return s;
}

class CliTable : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTable, ExitStatusAndOutputs) {
  const CliCase& c = GetParam();
  qyvtest::TempDir dir;
  std::vector<std::string> argv{kDaemon};
  for (auto& a : c.args(dir)) argv.push_back(a);
  const orv::testing::ProgramRun r = orv::testing::run_program(argv, dir.path(), c.env(dir));
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_EQ(r.out, c.out);
  // A mistake is told as such, never as a failed assertion of the program.
  EXPECT_EQ(r.err.find("Assert"), std::string::npos) << r.err;
  if (c.err_exact) {
    ASSERT_EQ(c.err.size(), 1u);
    EXPECT_EQ(r.err, subst(c.err[0], dir.path()));
  }
  for (const auto& e : c.err) {
    EXPECT_NE(r.err.find(subst(e, dir.path())), std::string::npos) << "missing: " << subst(e, dir.path()) << "\n" << r.err;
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
// A listener that cannot be opened: "Server listen failed" (after the TCP listener's
// "Socket error, Port [<port>] is in use " when its port is taken), then the one-line cause.
void expect_one_line_cause(const std::string& out, const std::string& line, int tcp_port = -1) {
  EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Assert"), std::string::npos) << out;
  const size_t failed = out.find("ERR: listen_failed: Server listen failed\n");
  EXPECT_NE(failed, std::string::npos) << out;
  EXPECT_LT(failed, out.rfind(line + "\n")) << out;
  if (tcp_port >= 0) {
    const size_t in_use = out.find("Socket error, Port [" + std::to_string(tcp_port) + "] is in use \n");
    EXPECT_NE(in_use, std::string::npos) << out;
    EXPECT_LT(in_use, failed) << out;
  }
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
  expect_one_line_cause(p.output(), "daemon id 6 is in use: TCP port " + std::to_string(port) + " is taken", port);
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
