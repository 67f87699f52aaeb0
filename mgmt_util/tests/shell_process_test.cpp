// The shell program as a child process against a simulated cluster in the test process: the
// start-up milestone with its message trace, the end at end of input and on SIGTERM, the tables of
// refused start-ups with their exact messages, the version banner, and keep-alive.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "orv/bytes.h"
#include "orv/child_process.h"
#include "shell_test_util.h"

namespace shelltest {
namespace {

using Tokens = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

const Tokens kMilestone = {"10",   "170", "244", "c146", "c36", "c162", "x4", "x4",
                           "c162", "c38", "75",  "67",   "69",  "e221", "c38"};

const std::string kPrompt = "zxo-orvelant>";

// A TCP port on 127.0.0.1 that nothing listens on.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

std::string quoted(const char* s) { return std::string("\"") + s + "\""; }

TEST(ShellProcess, StartsEncryptsEveryServerAndEndsAtEndOfInput) {
  Cluster c(3);
  ASSERT_TRUE(c.up());
  TempDir dir;
  write_file(dir.file("shell.cfg"), shell_config(c).dump());
  ShellProcess sh({dir.file("shell.cfg")}, dir.file("out.txt"));
  // A zero byte ends the text of its line: what follows it up to the newline is no command.
  const char typed[] = "hello world\nbar\0quit\nno foo\n\n";
  sh.input(std::string(typed, sizeof typed - 1));
  ASSERT_TRUE(wait_for([&] { return sh.output_has("Invalid command \"foo\""); }, std::chrono::seconds(60)))
      << sh.output();
  sh.close_input();
  // Three lines were no command: the status says that commands failed.
  EXPECT_EQ(sh.wait(), 1) << sh.output();
  const std::string out = sh.output();
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    const std::string host = c.nodes[i].address + "', port " + std::to_string(c.nodes[i].port);
    EXPECT_TRUE(has_line(out, "Connected to server 'node" + n + "': hostname '" + host + ".")) << out;
    EXPECT_TRUE(has_line(out, "E2E enabled on server " + n + "(node" + n + ")")) << out;
    EXPECT_EQ(c.tokens(i), kMilestone) << "node " << i;
  }
  EXPECT_NE(out.find(kPrompt + "Invalid command \"hello\". Use 'help' to see the supported commands."),
            std::string::npos);
  EXPECT_NE(out.find(kPrompt + "Invalid command \"foo\". Use 'help' to see the supported commands."),
            std::string::npos);
  EXPECT_NE(out.find(kPrompt + "Invalid command \"bar\". Use 'help' to see the supported commands."),
            std::string::npos);
  EXPECT_EQ(out.find("Enabling E2E failed"), std::string::npos) << "the command loop finds every server encrypted";
  EXPECT_TRUE(has_line(out, kPrompt + kPrompt + "disconnecting from servers, please wait..."))
      << "the empty line is not executed";

  // The exact payloads of the start-up, from the trace of node 1.
  std::map<std::string, Bytes> first;
  for (const auto& e : c.messages(1)) {
    const std::string key = e.msg_type == 0x56 ? "c" + std::to_string(e.opcode) : std::to_string(e.msg_type);
    first.emplace(key, e.data);
  }
  EXPECT_EQ(first["10"], (Bytes{2, 2}));
  const Bytes& zxo = first["170"];
  ASSERT_EQ(zxo.size(), 148u);
  EXPECT_EQ(orv::get_le32(zxo.data()), 0x0F00D1E0u);
  EXPECT_EQ(Bytes(zxo.begin() + 4, zxo.begin() + 17), (Bytes{3, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 2}));
  const Bytes& hs = first["244"];
  ASSERT_EQ(hs.size(), 48u);
  EXPECT_EQ(Bytes(hs.begin() + 8, hs.end()), Bytes(40, 0));
  Bytes init(32, 0);
  std::memcpy(init.data() + 16, "PARTITION_1", 11);
  EXPECT_EQ(first["c146"], init);
  const Bytes& open = first["c36"];
  ASSERT_EQ(open.size(), 36u);
  EXPECT_EQ(orv::get_be32(open.data() + 16), 2u);
  EXPECT_EQ(orv::get_be16(open.data() + 20), 1u);
  const uint32_t app = orv::get_be32(open.data() + 28);
  EXPECT_NE(app, 0u);
  const Bytes& e2e_init = first["75"];
  ASSERT_EQ(e2e_init.size(), 8u);
  EXPECT_EQ(orv::get_le32(e2e_init.data()), app) << "the application id in host byte order";
  EXPECT_EQ(Bytes(e2e_init.begin() + 4, e2e_init.end()), (Bytes{1, 0, 0, 0}));
}

TEST(ShellProcess, SigtermLogsOutAndExitsZeroAndARepeatEndsAtOnce) {
  Cluster c(2);
  ASSERT_TRUE(c.up());
  {
    TempDir dir;
    write_file(dir.file("shell.cfg"), shell_config(c).dump());
    ShellProcess sh({dir.file("shell.cfg")}, dir.file("out.txt"));
    ASSERT_TRUE(wait_for([&] { return sh.output_has(kPrompt); }, std::chrono::seconds(60))) << sh.output();
    sh.signal(SIGTERM);
    EXPECT_EQ(sh.wait(), 0) << sh.output();
    EXPECT_TRUE(has_line(sh.output(), "Received signal 15: Terminated.  Shutting down."));
    EXPECT_TRUE(has_line(sh.output(), "disconnecting from servers, please wait..."));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(c.tokens(i), kMilestone) << i;
  }
  // While the shutdown waits (an hour), the same signal again ends the program at once: killed by
  // that signal, long before the test's guard.
  TempDir dir;
  json cfg = shell_config(c);
  cfg["disconnect_wait"] = 3600;
  write_file(dir.file("shell.cfg"), cfg.dump());
  ShellProcess sh({dir.file("shell.cfg")}, dir.file("out.txt"));
  ASSERT_TRUE(wait_for([&] { return sh.output_has(kPrompt); }, std::chrono::seconds(60))) << sh.output();
  sh.signal(SIGINT);
  ASSERT_TRUE(wait_for([&] { return sh.output_has("disconnecting from servers"); }, std::chrono::seconds(60)))
      << sh.output();
  EXPECT_TRUE(has_line(sh.output(), "Received signal 2: Interrupt.  Shutting down."));
  sh.signal(SIGINT);
  EXPECT_EQ(sh.wait(), -1) << "ended by the signal, not by exit";
  EXPECT_FALSE(sh.timed_out()) << "the repeated signal ended the wait";
  EXPECT_EQ(sh.term_signal(), SIGINT);
}

// A signal while a command waits for a reply that never comes: the wait ends at once, the shell
// logs out of the server that answers, closes the one whose exchange was cut short without a
// logout, and exits with 0.
TEST(ShellProcess, SignalEndsTheWaitOfARunningCommand) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Cluster c(2);
    ASSERT_TRUE(c.up());
    hsm_sim::Fault f;
    f.opcode = 148;  // HSM information
    f.kind = hsm_sim::Fault::Kind::kSilence;
    c.sim().arm_fault(1, f);
    TempDir dir;
    write_file(dir.file("shell.cfg"), shell_config(c).dump());
    ShellProcess sh({dir.file("shell.cfg")}, dir.file("out.txt"));
    ASSERT_TRUE(wait_for([&] { return sh.output_has(kPrompt); }, std::chrono::seconds(60))) << sh.output();
    sh.input("getHSMInfo\n");
    const auto asked = [&] {
      const Tokens t = c.tokens(1);
      return std::find(t.begin(), t.end(), "e148") != t.end();
    };
    ASSERT_TRUE(wait_for(asked, std::chrono::seconds(60))) << sh.output();
    sh.signal(sig);
    // The unanswered request alone would keep the shell for minutes.
    EXPECT_EQ(sh.wait(std::chrono::seconds(30)), 0) << sh.output();
    EXPECT_FALSE(sh.timed_out());
    EXPECT_TRUE(sh.output_has("Received signal " + std::to_string(sig) + ": " + strsignal(sig) + ".  Shutting down."));
    EXPECT_EQ(c.tokens(0).back(), "c38") << "logged out";
    EXPECT_EQ(c.tokens(1).back(), "e148") << "nothing sent after the cut exchange";
  }
}

TEST(ShellProcess, VersionBannerNeedsNoFile) {
  for (const char* arg : {"-v", "-vx"}) {
    TempDir dir;
    ShellProcess sh({arg}, dir.file("out.txt"));
    sh.close_input();
    EXPECT_EQ(sh.wait(), 0) << arg;
    EXPECT_EQ(sh.output(),
              "Brennmoor MGMT Util Version\t\t:\t2.03\n"
              "SDK API Version\t\t\t\t:\t2.03\n"
              "Dual Factor Server Version\t\t:\t2.04\n")
        << arg;
  }
}

// A refused start: how the configuration differs from one good server entry, the lines expected
// (whole lines; a leading "~" asks for the text anywhere in the output) and what is armed on the
// simulator first.
struct Refusal {
  std::string name;
  std::function<void(json& cfg, json& srv)> change;  // the configuration (servers[0] = srv)
  std::vector<std::string> lines;
  std::function<void()> arm = {};
};

std::function<void(json&, json&)> set_key(const char* key, json v) {
  return [key, v](json&, json& s) { s[key] = v; };
}
std::function<void(json&, json&)> drop_key(const char* key) {
  return [key](json&, json& s) { s.erase(key); };
}

// Runs the shell once per case, the changed configuration in `cfg_path`: exit status 1 and the
// case's lines.
void expect_refusals(const json& good, const std::string& cfg_path, const TempDir& dir,
                     const std::vector<Refusal>& cases) {
  for (const Refusal& k : cases) {
    json cfg = {{"servers", json::array({good})}, {"disconnect_wait", 0}};
    k.change(cfg, cfg["servers"][0]);
    write_file(cfg_path, cfg.dump());
    if (k.arm) k.arm();
    ShellProcess sh({cfg_path}, dir.file("out.txt"));
    sh.close_input();
    EXPECT_EQ(sh.wait(), 1) << k.name << "\n" << sh.output();
    for (const auto& l : k.lines) {
      const bool found = l[0] == '~' ? sh.output_has(l.substr(1)) : has_line(sh.output(), l);
      EXPECT_TRUE(found) << k.name << ": " << l << "\n" << sh.output();
    }
  }
}

// A one-node cluster and a good server entry for it, which each refusal case changes.
struct ConfigRefusals {
  Cluster c{1};
  TempDir dir;
  std::string cfg_path = dir.file("shell.cfg");
  json good = c.up() ? server_entry(c.nodes[0], "good") : json::object();
  std::string in_file = " is missing from " + cfg_path;
  void expect(const std::vector<Refusal>& cases) const { expect_refusals(good, cfg_path, dir, cases); }
};

// Every refused configuration file: the exact message (a whole line) and exit status 1. First the
// server list and the server entries.
TEST(ShellProcess, RefusedServerEntries) {
  ConfigRefusals r;
  ASSERT_TRUE(r.c.up());
  r.expect(
      {
          {"servers missing",
           [](json& cfg, json&) { cfg.erase("servers"); },
           {" Key Tag servers is missing in config file"}},
          {"more than 32 servers",
           [&](json& cfg, json&) {
             for (int i = 0; i < 33; ++i) cfg["servers"].push_back(r.good);
           },
           {"The config file " + r.cfg_path + " lists 34 servers, at most 32 are supported"}},
          {"enable", set_key("enable", "maybe"), {"Error server enable value should be yes/no "}},
          {"name", set_key("name", std::string(21, 'n')), {"Server name should be less than 21 characters"}},
          {"hostname missing", drop_key("hostname"), {quoted("hostname") + r.in_file}},
          {"hostname long",
           set_key("hostname", std::string(129, '1')),
           {"\"hostname\" value should be less than 129 characters"}},
          // A NUL inside a text would cut it short: refused with the key, not called too long.
          {"hostname with a NUL",
           set_key("hostname", std::string("127.0.0.1\0x", 11)),
           {"\"hostname\" value holds a NUL character"}},
          {"name with a NUL", set_key("name", std::string("hs\0m", 4)), {"\"name\" value holds a NUL character"}},
          {"key_file_dir with a NUL",
           [](json& cfg, json&) { cfg["key_file_dir"] = std::string("/tmp\0x", 6); },
           {"\"key_file_dir\" value holds a NUL character"}},
          {"port missing", drop_key("port"), {"Server \"port\"" + r.in_file}},
          {"port 0",
           set_key("port", 0),
           {"Invalid port number '0' in the server config.", "\"port\" in " + r.cfg_path + " must be a number from 1 to 65535, not 0"}},
          {"port 65536", set_key("port", 65536), {"Invalid port number '65536' in the server config."}},
          {"port as a string",
           set_key("port", "42617"),
           {"Invalid port number '42617' in the server config.",
            "\"port\" in " + r.cfg_path + " must be a number from 1 to 65535, not \"42617\""}},
          {"server_ssl", set_key("server_ssl", "sometimes"), {"Error server_ssl value should be yes/no"}},
          {"certificate missing", drop_key("certificate"), {"The key tag \"certificate\"" + r.in_file}},
          {"certificate long",
           set_key("certificate", std::string(100, 'c')),
           {"\"certificate\" value should be less than 100 characters"}},
          {"pkey missing", drop_key("pkey"), {"The key tag \"pkey\"" + r.in_file}},
          {"pkey long",
           set_key("pkey", std::string(100, 'k')),
           {"\"pkey\" value should be less than 100 characters"}},
          {"CAfile missing", drop_key("CAfile"), {"The key tag \"CAfile\"" + r.in_file}},
          {"CAfile long",
           set_key("CAfile", std::string(100, 'f')),
           {"\"CAfile\" value should be less than 100 characters"}},
          {"CApath missing", drop_key("CApath"), {"The key tag \"CApath\"" + r.in_file}},
          {"CApath long",
           set_key("CApath", std::string(100, 'p')),
           {"\"CApath\" value should be less than 100 characters"}},
          {"ssl_ciphers long",
           set_key("ssl_ciphers", std::string(5000, 'x')),
           {"\"ssl_ciphers\" value should be less than 5000characters"}},
      });
}

// Then the end-to-end owner certificate, the smart-card block and the waits.
TEST(ShellProcess, RefusedOwnerCertificateSmartCardAndWaits) {
  ConfigRefusals r;
  ASSERT_TRUE(r.c.up());
  r.expect(
      {
          {"owner_cert_path missing",
           drop_key("e2e_encryption"),
           {"The key tag \"ownerCertificate\" for e2e verificationis missing from " + r.cfg_path}},
          {"owner_cert_path only outside its object",
           [&](json&, json& s) {
             s["owner_cert_path"] = kPki + "/owner.crt";
             s["e2e_encryption"] = json::object();
           },
           {"The key tag \"ownerCertificate\" for e2e verificationis missing from " + r.cfg_path}},
          // The owner certificate the end-to-end channel needs: the file and the cause.
          {"owner certificate file missing",
           [&](json&, json& s) { s["e2e_encryption"]["owner_cert_path"] = r.dir.file("none.crt"); },
           {"Error: partition owner certificate doesn't exist at given path. " + r.dir.file("none.crt") +
            ": No such file or directory"}},
          {"owner certificate is a key",
           [&](json&, json& s) { s["e2e_encryption"]["owner_cert_path"] = kPki + "/owner.key"; },
           {"~Could not load the certificate " + kPki + "/owner.key: "}},
          {"owner_cert_path 501",
           [&](json&, json& s) { s["e2e_encryption"]["owner_cert_path"] = "/" + std::string(500, 'o'); },
           {"\"owner_cert_path\" value should be less than 501characters"}},
          {"owner_cert_path not there",
           [&](json&, json& s) { s["e2e_encryption"]["owner_cert_path"] = kPki + "/no-owner.crt"; },
           {"Error: partition owner certificate doesn't exist at given path. " + kPki + "/no-owner.crt: No such file or directory",
            "unable to set encrypted/unencrypted state to one of connections, exiting..."}},
          {"unencrypted_mode", set_key("unencrypted_mode", "sometimes"), {"Error unencrypted_mode value should be yes/no"}},
          {"scard enable",
           [](json& cfg, json&) {
             cfg["scard"] = {{"enable", 1}};
           },
           {"Error scard enable value should be yes/no"}},
          {"scard port",
           [](json& cfg, json&) {
             cfg["scard"] = {{"enable", "yes"}, {"port", 0}};
           },
           {"Invalid Port Number '0' for scard"}},
          {"scard certificate",
           [](json& cfg, json&) {
             cfg["scard"] = {{"enable", "yes"}, {"port", 9}};
           },
           {"The key tag \"certificate\"" + r.in_file + " in scard section"}},
          {"scard pkey",
           [](json& cfg, json&) {
             cfg["scard"] = {{"enable", "yes"}, {"certificate", "c"}};
           },
           {"The key tag \"pkey\"" + r.in_file + " in scard section"}},
          {"scard ssl",
           [](json& cfg, json&) {
             cfg["scard"] = {{"enable", "yes"}, {"certificate", "c"}, {"pkey", "k"}, {"ssl", "?"}};
           },
           {"Error scard ssl value should be yes/no"}},
          {"disconnect_wait",
           [](json& cfg, json&) { cfg["disconnect_wait"] = -1; },
           {"Invalid \"disconnect_wait\" value in " + r.cfg_path + ", it should be 0 to 3600 seconds"}},
          {"startup_timeout_ms",
           [](json& cfg, json&) { cfg["startup_timeout_ms"] = 0; },
           {"Invalid \"startup_timeout_ms\" value in " + r.cfg_path + ", it should be 1 to 3600000 milliseconds"}},
          {"keepalive_idle_ms",
           [](json& cfg, json&) { cfg["keepalive_idle_ms"] = 3600001; },
           {"Invalid \"keepalive_idle_ms\" value in " + r.cfg_path + ", it should be 1 to 3600000 milliseconds"}},
          {"keepalive_expiry_ms",
           [](json& cfg, json&) { cfg["keepalive_expiry_ms"] = "19000"; },
           {"Invalid \"keepalive_expiry_ms\" value in " + r.cfg_path + ", it should be 1 to 3600000 milliseconds"}},
      });
}

// Every start refused while connecting: to the servers (refused, untrusted, silent, of another
// version), to none, or to the smart-card link.
TEST(ShellProcess, RefusedConnections) {
  Cluster c(1);
  ASSERT_TRUE(c.up());
  TempDir dir;
  const std::string cfg_path = dir.file("shell.cfg");
  const int refused = closed_port();

  // A plain TCP server that accepts and never answers.
  const int quiet = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(quiet, 4), 0);
  getsockname(quiet, reinterpret_cast<sockaddr*>(&sa), &len);
  const int quiet_port = ntohs(sa.sin_port);

  std::vector<Refusal> cases = {
      {"owner_cert_path 500 accepted, server refuses",
       [&](json&, json& s) {
         s["e2e_encryption"] = {{"owner_cert_path", "/" + std::string(499, 'o')}, {"enable", "yes"}};
         s["port"] = refused;
       },
       {"Ignoring E2E enable flag in the configuration file",
        "Connetion to server 127.0.0.1(127.0.0.1) on port " + std::to_string(refused) + " failed:Connection refused",
        "Connection to one of servers failed, exiting..."}},
      {"none enabled",
       set_key("enable", "no"),
       {"No servers enabled in config file", "Connection to one of servers failed, exiting..."}},
      {"scard link",
       [](json& cfg, json&) {
         cfg["scard"] = {{"enable", "yes"}, {"certificate", "c"}, {"pkey", "k"}};
       },
       {"Invalid port for scard connection", "Connection to one of servers failed, exiting..."}},
      {"scard TLS without a CA",
       [](json& cfg, json&) {
         cfg["scard"] = {{"enable", "yes"}, {"port", 9}, {"certificate", kPki + "/server.crt"},
                         {"pkey", kPki + "/server.key"}, {"ssl", "yes"}};
       },
       {"scard ssl needs \"CAfile\" or \"CApath\" to verify the smart card utility's certificate",
        "Connection to one of servers failed, exiting..."}},
      {"unknown server CA",
       set_key("CAfile", kPki + "/foreign-owner.crt"),
       {"~Certificate ERROR: [ ", "Connection to one of servers failed, exiting..."}},
      // The start-up time-out is the event here: a short one ends the wait on the silent server.
      {"server does not answer",
       [&](json& cfg, json& s) {
         s = {{"enable", "yes"},    {"name", "quiet"},    {"hostname", "127.0.0.1"},
              {"port", quiet_port}, {"server_ssl", "no"}, {"owner_cert_path", kPki + "/owner.crt"}};
         cfg["startup_timeout_ms"] = 200;
       },
       {"server handshake failed for quiet(0): request or response timed out", "Server Handshake failed",
        "Connection to one of servers failed, exiting..."}},
  };
  for (uint8_t minor : {uint8_t{2}, uint8_t{4}}) {
    cases.push_back(
        {"server version 2." + std::to_string(minor),
         [](json&, json&) {},
         {"Version Mismatch with qyv-server, received: 2." + std::to_string(minor) + ", supported range: 2.3 to 2.3",
          "Server Handshake failed", "Connection to one of servers failed, exiting..."},
         [&c, minor] {
           hsm_sim::Fault f;
           f.msg_type = 10;
           f.kind = hsm_sim::Fault::Kind::kVersion;
           f.version_major = 2;
           f.version_minor = minor;
           f.count = 1;
           c.sim().arm_fault(0, f);
         }});
  }
  expect_refusals(server_entry(c.nodes[0], "good"), cfg_path, dir, cases);
  close(quiet);
}

// The command line and the set-up, as a script meets them: what was asked for (help, versions) on
// standard output with status 0; every mistake told on standard error by one line that names the
// file or key and the cause, with status 1. No server is reached: each case fails before it.
TEST(ShellProcess, CommandLineAndSetUpMistakes) {
  TempDir dir;
  const std::string cfg_path = dir.file("shell.cfg");
  const std::string deep = [&] {
    std::string p = dir.path();
    while (p.size() < 500 - 20) p += "/" + std::string(std::min<size_t>(200, 500 - 20 - p.size()), 'd');
    std::filesystem::create_directories(p);
    return p + "/" + std::string(500 - p.size() - 1, 'f');
  }();
  EXPECT_EQ(deep.size(), 500u);
  const hsm_sim::NodeAddress nowhere{0, 0, "127.0.0.1", static_cast<uint16_t>(closed_port())};
  const auto config = [&](const std::function<void(json&)>& change) {
    json e = server_entry(nowhere, "s0");
    change(e);
    return json{{"servers", json::array({e})}, {"disconnect_wait", 0}}.dump();
  };
  const std::string usage = std::string("Usage: ") + ShellProcess::kShell +
                            " <arg>\nwhere <arg> can be one of following:\n\tconf file\t:\tbrennmoor_mgmt_util "
                            "configuration file\n\t-v\t\t:\tdisplay version and exit\n\t--version\t:\tdisplay version "
                            "and exit\n\t-h, --help\t:\tdisplay this text and exit\n";
  const std::string versions =
      "Brennmoor MGMT Util Version\t\t:\t2.03\nSDK API Version\t\t\t\t:\t2.03\nDual Factor Server Version\t\t:\t2.04\n";
  const std::string key = kPki + "/client.key", crt = kPki + "/client.crt";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string text;  // written to the file named by the last argument when not empty
    int status;
    std::string err;   // a line standard error must hold (empty: standard error is empty)
    std::string out;   // standard output, exactly (for status 0)
  };
  const Case cases[] = {
      {"no argument", {}, "", 1, usage, ""},
      {"two arguments", {cfg_path, cfg_path}, "", 1, usage, ""},
      {"--help", {"--help"}, "", 0, "", usage},
      {"-h", {"-h"}, "", 0, "", usage},
      {"--version", {"--version"}, "", 0, "", versions},
      {"-v", {"-v"}, "", 0, "", versions},
      {"-vx, any word that begins with -v", {"-vx"}, "", 0, "", versions},
      {"unknown option", {"--version=x"}, "", 1, "Unknown option --version=x\n" + usage, ""},
      {"a lone dash", {"-"}, "", 1, "Unknown option -\n" + usage, ""},
      // What is not a regular file is refused before it is read (a directory used to end the shell
      // with an uncaught exception, a FIFO to hold it).
      {"directory", {dir.path()}, "", 1, "Cannot access the config file " + dir.path() + ": Is a directory\n", ""},
      {"FIFO", {dir.file("fifo.cfg")}, "", 1, "Cannot access the config file " + dir.file("fifo.cfg") + ": not a regular file\n",
       ""},
      {"missing file", {dir.file("none.cfg")}, "", 1,
       "Cannot access the config file " + dir.file("none.cfg") + ": No such file or directory\n", ""},
      {"500-character path", {deep}, "{}", 1,
       "Len of the config file name " + deep + " shouldbe less than 500 characters\n", ""},
      {"broken JSON", {cfg_path}, "{\"servers\": [", 1,
       "The JSON format of the file " + cfg_path + " got corrupted. Line 1, column 14: unexpected end of data\n", ""},
      {"text after the JSON", {cfg_path}, "{\"servers\": []} x", 1,
       "The JSON format of the file " + cfg_path + " got corrupted. Line 1, column 17: unexpected character\n", ""},
      // The shell resolves no names: a host name is refused with the key and the file named.
      {"host name", {cfg_path}, config([](json& e) { e["hostname"] = "localhost"; }), 1,
       "\"hostname\" value 'localhost' in " + cfg_path + " is not a dotted IPv4 address (names are not resolved)\n", ""},
      // TLS files: the file and the cause.
      {"missing certificate", {cfg_path}, config([&](json& e) { e["certificate"] = dir.file("none.crt"); }), 1,
       "Could not load the certificate/key: certificate " + dir.file("none.crt") + ": No such file or directory\n", ""},
      {"key given as the certificate", {cfg_path}, config([&](json& e) { e["certificate"] = key; }), 1,
       "Could not load the certificate/key: certificate " + key + ": no start line (Expecting: TRUSTED CERTIFICATE)\n",
       ""},
      {"missing key", {cfg_path}, config([&](json& e) { e["pkey"] = dir.file("none.key"); }), 1,
       "Could not load the certificate/key: key " + dir.file("none.key") + ": No such file or directory\n", ""},
      {"certificate given as the key", {cfg_path}, config([&](json& e) { e["pkey"] = crt; }), 1,
       "Could not load the certificate/key: key " + crt + ": unsupported (No supported data to decode. Input type: PEM)\n",
       ""},
      {"missing CA file", {cfg_path}, config([&](json& e) { e["CAfile"] = dir.file("none.ca"); }), 1,
       "Could not load the certificate trust chain: " + dir.file("none.ca") + ": No such file or directory\n", ""},
      {"unknown cipher", {cfg_path}, config([](json& e) { e["ssl_ciphers"] = "NO-SUCH-CIPHER"; }), 1,
       "Failed to set ciphers: \"NO-SUCH-CIPHER\": no cipher match\n", ""},
  };
  mkfifo(dir.file("fifo.cfg").c_str(), 0600);
  for (const Case& c : cases) {
    if (!c.text.empty()) write_file(c.args.back(), c.text);
    std::vector<std::string> argv{ShellProcess::kShell};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const orv::testing::ProgramRun r = orv::testing::run_program(argv, dir.path());
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << c.name << "\n" << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.out) << c.name;
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << c.err << "\n" << r.err;
    }
  }
}

// Keep-alive: an idle server gets its first ping after the standard 6 s, in real time; a server
// that ignores pings is dropped once nothing has come from it for the configured expiry time
// (9 s here; the standard 19 s is checked on a replaced clock by the unit tests).
// A script answers a critical command's question on the next line. A line that is no answer
// refuses the command on standard error and is run as the next command; a refused or cancelled
// command fails the session (status 1); only "y" runs the command.
TEST(ShellProcess, ScriptedConfirmationRefusesAndGoesOn) {
  struct Case {
    const char* name;
    std::string answer;  // the lines between createUser and the listing
    int status;
    bool created;
    bool refused;  // the refusal on standard error
  };
  const std::vector<Case> cases = {
      {"no answer", "", 1, false, true},
      {"no", "n\n", 1, false, false},
      {"yes", "y\n", 0, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cluster c(1, [](hsm_sim::Config& cfg) {
      hsm_sim::CryptoUserConfig u;
      u.name = "officer";
      u.password = "officerpw1";
      u.type = 2;
      cfg.settings.users.push_back(u);
    });
    ASSERT_TRUE(c.up());
    TempDir dir;
    write_file(dir.file("shell.cfg"), shell_config(c).dump());
    ShellProcess sh({dir.file("shell.cfg")}, dir.file("out.txt"), dir.file("err.txt"));
    sh.input("loginHSM CO officer officerpw1\ncreateUser CU alice alicepass1\n" + k.answer + "listUsers\n");
    sh.close_input();
    EXPECT_EQ(sh.wait(), k.status) << sh.output() << sh.errors();
    const std::string out = sh.output();
    const std::string err = sh.errors();
    EXPECT_NE(out.find("Number of users found:"), std::string::npos) << "the listing after it runs\n" << out << err;
    EXPECT_EQ(out.find("\talice") != std::string::npos, k.created) << out;
    EXPECT_EQ(has_line(err, "Invalid option, please type 'y' or 'n'"), k.refused) << err;
    EXPECT_EQ(out.find("Invalid option"), std::string::npos) << "a refusal goes to standard error";
    EXPECT_EQ(out.find("Invalid command \"listUsers\""), std::string::npos) << out;
  }
}

TEST(ShellProcess, KeepaliveInRealTime) {
  Cluster c(2);
  ASSERT_TRUE(c.up());
  hsm_sim::Fault f;
  f.msg_type = 3;
  f.kind = hsm_sim::Fault::Kind::kSilence;
  c.sim().arm_fault(1, f);
  TempDir dir;
  json cfg = shell_config(c);
  cfg["keepalive_expiry_ms"] = 9000;
  write_file(dir.file("shell.cfg"), cfg.dump());
  // Taken before the shell starts: every interval of the shell begins after it.
  const auto spawned = std::chrono::steady_clock::now();
  ShellProcess sh({dir.file("shell.cfg")}, dir.file("out.txt"));
  ASSERT_TRUE(wait_for([&] { return sh.output_has(kPrompt); }, std::chrono::seconds(60))) << sh.output();
  auto pings = [&](size_t node) {
    const Tokens t = c.tokens(node, true);
    return std::count(t.begin(), t.end(), "3");
  };
  ASSERT_TRUE(wait_for([&] { return pings(0) >= 1; }, std::chrono::seconds(60)));
  EXPECT_GE(std::chrono::steady_clock::now() - spawned, std::chrono::milliseconds(6000));
  const std::string expired =
      "check_server_status: Keepalive expired, disconnecting server[ " + c.nodes[1].address + " ]";
  ASSERT_TRUE(wait_for([&] { return sh.output_has(expired + "\n"); }, std::chrono::seconds(60))) << sh.output();
  EXPECT_GE(std::chrono::steady_clock::now() - spawned, std::chrono::milliseconds(9000));
  EXPECT_EQ(sh.output().find("Keepalive expired, disconnecting server[ " + c.nodes[0].address), std::string::npos)
      << "the answering server stays";
  EXPECT_GE(pings(1), 1) << "the silent server was pinged";
  sh.close_input();
  EXPECT_EQ(sh.wait(), 0) << sh.output();
  const Tokens t1 = c.tokens(1);
  EXPECT_NE(t1.back(), "c38") << "no logout on a server that was dropped";
  EXPECT_EQ(c.tokens(0).back(), "c38");
}

}  // namespace
}  // namespace shelltest
