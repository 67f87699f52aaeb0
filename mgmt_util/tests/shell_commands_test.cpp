// The shell program's commands against a simulated three-node cluster in the test process: help,
// modes, the server overview, HSM, partition and cluster information, one server down, the
// Retry/Ignore/Abort fan-out, reconnect, and Tab completion on a terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "help_masks.h"
#include "shell_test_util.h"

namespace shelltest {
namespace {

const std::string kPrompt = "zxo-orvelant>";

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

size_t count_token(const std::vector<std::string>& tokens, const std::string& t) {
  return static_cast<size_t>(std::count(tokens.begin(), tokens.end(), t));
}

// Runs the shell with the given input to its end; its output. `status`: the exit status expected,
// 0 when every command succeeded, 1 when one of them failed on some server or was refused.
std::string run_shell(const Cluster& c, const std::string& input, TempDir& dir, int status = 0) {
  write_file(dir.file("shell.cfg"), shell_config(c).dump());
  ShellProcess sh({dir.file("shell.cfg")}, dir.file("out.txt"));
  sh.input(input);
  sh.close_input();
  EXPECT_EQ(sh.wait(std::chrono::seconds(60)), status) << sh.output();
  return sh.output();
}

std::string row(const Cluster& c, int i, const char* state) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%-5d\t%-20s\t%-15s %5d\t%-12s\t%-15s\t Not logged in", i,
                ("node" + std::to_string(i)).c_str(), c.nodes[i].address.c_str(), c.nodes[i].port, state,
                "PARTITION_1");
  return buf;
}

std::string cluster_block(const Cluster& c, int self) {
  std::string out = "Node Id\t\tHostname\t\tPort\n";
  const auto line = [&](int i) {
    return std::to_string(i) + "\t\t" + c.nodes[i].address + "\t\t" + std::to_string(c.nodes[i].port) + "\n";
  };
  out += line(self);
  for (int i = 0; i < static_cast<int>(c.nodes.size()); ++i) {
    if (i != self) out += line(i);
  }
  return out;
}

// Node i is labelled "hsm-sim-<i>".
void label_nodes(hsm_sim::Config& cfg) {
  for (size_t i = 0; i < cfg.nodes.size(); ++i) cfg.nodes[i].label = "hsm-sim-" + std::to_string(i);
}

TEST(ShellCommands, HelpModesOverviewAndInformation) {
  Cluster c(3, label_nodes);
  ASSERT_TRUE(c.up());
  TempDir dir;
  const std::string out = run_shell(c,
                                    "help\n"
                                    "info server\n"
                                    "info server 1\n"
                                    "info server 9\n"
                                    "exit\n"
                                    "getCluster\n"
                                    "help getKeyDiffMap\n"
                                    "server 0\n"
                                    "quit\n"
                                    "help\n"
                                    "help getKeyDiffMap\n"
                                    "getHSMI\n"
                                    "getPartitionInfo\n"
                                    "getClusterInfo\n"
                                    "exit\n"
                                    "quit\n",
                                    dir, 1);  // "info server 9" names no server
  EXPECT_NE(out.find(kPrompt + helptest::expected_list(1 | 8)), std::string::npos) << out;
  EXPECT_NE(out.find("server0>" + helptest::expected_list(2 | 8)), std::string::npos) << out;
  const std::string head = "Id\tName\t\t\tHostname\t Port\tState\t        Partition\t LoginState\n";
  EXPECT_NE(out.find(head + row(c, 0, "Connected") + "\n" + row(c, 1, "Connected") + "\n" + row(c, 2, "Connected") +
                     "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(head + row(c, 1, "Connected") + "\n"), std::string::npos);
  EXPECT_TRUE(has_line(out, kPrompt + "No server with the given id 9"));
  EXPECT_TRUE(has_line(out, kPrompt + "Invalid command \"exit\". Use 'help' to see the supported commands."));
  EXPECT_TRUE(has_line(out, "server0>Invalid command \"quit\". Use 'help' to see the supported commands."));
  EXPECT_TRUE(has_line(out, kPrompt + "Server is in 'E2E' mode..."));
  // The global getClusterInfo (by its prefix): one block per server, each with its own row first.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(out.find("\nCluster info from server " + std::to_string(i) + "(node" + std::to_string(i) + "):\n" +
                       cluster_block(c, i)),
              std::string::npos)
        << out;
  }
  // getKeyDiffMap's usage differs between the modes.
  EXPECT_NE(out.find(kPrompt + "getKeyDiffMap <ServerID> <UserID> <KeyHandle> [OutputFile]\n"), std::string::npos);
  EXPECT_NE(out.find("server0>getKeyDiffMap <UserID> <KeyHandle> [OutputFile]\n"), std::string::npos);
  // getHSMInfo (by its prefix) in server mode: every line, against the simulator's values.
  const std::string hsm =
      "\n\tLabel                :hsm-sim-0\n\tModel                :SIM-HSM\n\tSerial Number        :1.0-SIM-000000\n"
      "\tHSM Flags            :0\n\tFIPS state           :2 [FIPS mode with single factor authentication]\n\n"
      "\tManufacturer ID      : \n\tDevice ID            :01\n\tClass Code           :02\n"
      "\tSystem vendor ID     :03\n\tSubSystem ID         :04\n\n\n\tTotalPublicMemory    :1073741824\n"
      "\tFreePublicMemory     :805306368\n\tTotalPrivateMemory   :268435456\n\tFreePrivateMemory    :251658240\n\n"
      "\tHardware Major       :1\n\tHardware Minor       :0\n\n\tFirmware Major       :3\n"
      "\tFirmware Minor       :04\n\n\tTemperature          :40 C\n\n\tBuild Number         :sim-build-1\n\n"
      "\tFirmware ID          : HSM firmware   3.04.05\n\n";
  EXPECT_NE(out.find("server0>" + hsm), std::string::npos) << out;
  const std::string part =
      "\n\tname                        :PARTITION_1  \n\tstatus                      :free  \n"
      "\tFIPS state                  :2 [FIPS mode with single factor authentication]\n"
      "\tMaxUsers                    : 1024 \n\tAvailableUsers              : 1023 \n"
      "\tMaxKeys                     :100000 \n\tOccupiedTokenKeys           :    0 \n"
      "\tOccupiedSessionKeys         :    0 \n\tTotalSSLCtxs                : 1024 \n"
      "\tOccupiedSSLCtxs             :    0 \n\tMaxAcclrDevCount            :    1 \n"
      "\tSessionCount                :    1 \n\tMaxPswdLen                  :   32 \n"
      "\tMinPswdLen                  :    8 \n\tCloningMethod               :    0 \n"
      "\tKekMethod                   :    0 \n\tCertAuth                    :    0 \n"
      "\tBlockDeleteUserWithKeys     :    0 \n\tBackupByMCO                 :    0 \n"
      "\tNvalue                      :    0 \n\tKeyImport                   : Enabled \n"
      "\tKeyExport                   : Enabled \n\tNode ID                     :    0 \n"
      "\tGroup ID                    :group0 \n\tMValue[BACKUP_BY_CO]        :    0 \n"
      "\tMValue[     CLONING]        :    0 \n\tMValue[   USER_MGMT]        :    0 \n"
      "\tMValue[     MISC_CO]        :    0 \n\tExport with user keys\n\t (Other than KEK)           : Disabled \n"
      "\tMCO backup/restore          : Disabled \n\tAudit Log Status            : Not Finalized \n"
      "\tPCO fixed key fingerprint   : 0x0000000000000000\n";
  EXPECT_NE(out.find("server0>" + part), std::string::npos) << out;
  EXPECT_NE(out.find("server0>" + cluster_block(c, 0)), std::string::npos) << out;
  EXPECT_TRUE(has_line(out, "server0>"));
  // The information travelled end to end; the server-mode getClusterInfo read the partition first.
  const auto t = c.tokens(0);
  EXPECT_GE(count_token(t, "e148"), 1u);
  EXPECT_EQ(t.back(), "c38") << "the session closed at the end";
}

TEST(ShellCommands, OneServerDownAndReconnect) {
  Cluster c(3, label_nodes);
  ASSERT_TRUE(c.up());
  // Node 1 drops the connection at the status query of the overview.
  hsm_sim::Fault f;
  f.msg_type = 35;
  f.kind = hsm_sim::Fault::Kind::kDrop;
  f.count = 1;
  c.sim().arm_fault(1, f);
  TempDir dir;
  const std::string out = run_shell(c,
                                    "info server\n"
                                    "info server\n"
                                    "getClusterInfo\n"
                                    "getHSMInfo\n"
                                    "enable_e2e\n"
                                    "server 1\n"
                                    "reconnect\n"
                                    "getHSMInfo\n"
                                    "exit\n"
                                    "info server 1\n"
                                    "quit\n",
                                    dir, 1);  // commands met the disconnected server
  EXPECT_NE(out.find(row(c, 1, "Disconnected") + "\n" + row(c, 2, "Connected")), std::string::npos) << out;
  EXPECT_NE(out.find("\nCluster info from server 0(node0):\n" + cluster_block(c, 0) +
                     "Server 1(node1) is not connected\n\nCluster info from server 2(node2):\n" + cluster_block(c, 2)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Getting HSM Info on 3 nodes\n\t\t*** Server 0 HSM Info ***\n"), std::string::npos);
  EXPECT_NE(out.find("Server 1(node1) is disconnected\n\t\t*** Server 2 HSM Info ***\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Retry/Ignore/Abort"), std::string::npos) << "a disconnected server asks nothing";
  EXPECT_TRUE(has_line(out, "Server 1(node1) is not connected")) << "enable_e2e";
  EXPECT_TRUE(has_line(out, kPrompt + "Server is in disconnected state"));
  EXPECT_TRUE(has_line(out, "reconnect success")) << out;
  EXPECT_NE(out.find("server1>\n\tLabel                :hsm-sim-1\n"), std::string::npos) << out;
  EXPECT_NE(out.find(row(c, 1, "Connected")), std::string::npos) << "connected again";
  // Node 1 saw a second connection with the whole start-up and the encrypted session.
  size_t connects = 0;
  for (const auto& e : c.sim().trace(1)) connects += e.event == "connect";
  EXPECT_EQ(connects, 2u);
  EXPECT_EQ(count_token(c.tokens(1), "e221"), 2u);
}

// A script that runs the shell tells by its status whether every command worked: a refused login
// fails the session, while the commands around it still run.
TEST(ShellCommands, AFailedLoginFailsTheSession) {
  Cluster c(2);
  ASSERT_TRUE(c.up());
  TempDir dir;
  const std::string out = run_shell(c, "getHSMInfo\nloginHSM CU nobody not-a-password\ninfo server\nquit\n", dir, 1);
  EXPECT_NE(out.find("loginHSM failed: "), std::string::npos) << out;
  // A refused login is told as what it is, not as a corrupted reply.
  EXPECT_EQ(out.find("corrupted error info"), std::string::npos) << out;
  EXPECT_NE(out.find("\t\t*** Server 1 HSM Info ***\n"), std::string::npos) << out;
}

// Standard output carries what the commands were asked to show, standard error the lines that say
// a command failed or was refused; a failure that only printed its line still fails the session.
TEST(ShellCommands, FailuresGoToStandardErrorAndWhatWasShownToStandardOutput) {
  Cluster c(2);
  ASSERT_TRUE(c.up());
  TempDir dir;
  write_file(dir.file("shell.cfg"), shell_config(c).dump());
  const auto session = [&](const std::string& input, int status) {
    ShellProcess sh({dir.file("shell.cfg")}, dir.file("out.txt"), dir.file("err.txt"));
    sh.input(input);
    sh.close_input();
    EXPECT_EQ(sh.wait(std::chrono::seconds(60)), status) << input << sh.output() << sh.errors();
    return std::make_pair(sh.output(), sh.errors());
  };
  const auto [out, err] = session("getHSMInfo\nloginHSM CU nobody not-a-password\nfoo\nlistUsers\nquit\n", 1);
  EXPECT_NE(out.find("\t\t*** Server 1 HSM Info ***\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Users on server 0(node0):\n"), std::string::npos) << out;
  EXPECT_NE(err.find("loginHSM failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("Invalid command \"foo\". Use 'help' to see the supported commands.\n"), std::string::npos) << err;
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Invalid command"), std::string::npos) << out;
  EXPECT_EQ(err.find("HSM Info"), std::string::npos) << err;
  // A command that refuses its arguments with a line of its own and nothing else.
  const auto [out2, err2] = session("setTokenTimeout\nquit\n", 1);
  EXPECT_NE(err2.find("Specify atleast one parameter\n"), std::string::npos) << err2;
  EXPECT_EQ(out2.find("Specify"), std::string::npos) << out2;
}

TEST(ShellCommands, HsmInfoOnAllNodesWithAFailingNode) {
  Cluster c(3);
  ASSERT_TRUE(c.up());
  hsm_sim::Fault f;
  f.opcode = 148;
  f.kind = hsm_sim::Fault::Kind::kStatus;
  f.status = 0x82;
  f.inner = true;
  c.sim().arm_fault(1, f);
  TempDir dir;
  const std::string out = run_shell(c,
                                    "getHSMInfo\n"
                                    "r\n"
                                    "Retry\n"
                                    "Ignore\n"
                                    "getHSMInfo\n"
                                    "Abort\n"
                                    "quit\n",
                                    dir, 1);  // node 1 fails getHSMInfo
  EXPECT_EQ(count_of(out, "Getting HSM Info on node 1(node1) failed\n\nRetry/Ignore/Abort?(R/I/A):"), 3u) << out;
  EXPECT_EQ(count_of(out, "Retry/Ignore/Abort?(R/I/A):Invalid option\n"), 1u) << "a lower-case r is refused";
  EXPECT_EQ(count_of(out, "\t\t*** Server 0 HSM Info ***\n"), 2u);
  EXPECT_EQ(count_of(out, "\t\t*** Server 1 HSM Info ***\n"), 3u);
  EXPECT_EQ(count_of(out, "\t\t*** Server 2 HSM Info ***\n"), 1u) << "Abort ends the second round at node 1";
  EXPECT_EQ(count_token(c.tokens(1), "e148"), 3u);
}

// ---------------------------------------------------------------------------------------------
// Tab completion, through a terminal.

class Terminal {
 public:
  explicit Terminal(const std::string& cfg) {
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 50;
    const pid_t parent = getpid();
    pid_ = forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      // Ends with the test, as every child of a test does (orv/child_process.h).
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      execl(ShellProcess::kShell, ShellProcess::kShell, cfg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return pid_ > 0 && fd_ >= 0; }
  void type(const std::string& s) { [[maybe_unused]] const ssize_t n = write(fd_, s.data(), s.size()); }
  // Reads until `what` appears after `from` (or the hang guard runs out); true when it did.
  bool wait_for_text(const std::string& what, size_t from, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (text_.find(what, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Types `typed` and waits for `expect` in what follows.
  bool step(const std::string& typed, const std::string& expect) {
    const size_t from = text_.size();
    type(typed);
    return wait_for_text(expect, from);
  }
  // Collects what has arrived, waiting at most `ms` for more.
  void drain(int ms) {
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      text_.append(buf, static_cast<size_t>(n));
    }
  }
  // The exit status (-1 when it did not end in time).
  int wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      drain(20);
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
    }
    return -1;
  }
  const std::string& text() const { return text_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string text_;
};

TEST(ShellCommands, TabCompletionOnATerminal) {
  Cluster c(1);
  ASSERT_TRUE(c.up());
  TempDir dir;
  write_file(dir.file("shell.cfg"), shell_config(c).dump());
  Terminal t(dir.file("shell.cfg"));
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.wait_for_text(kPrompt, 0)) << t.text();
  // "getH" and Tab: the word becomes getHSMInfo, and Enter runs it.
  size_t from = t.text().size();
  t.type("getH\t");
  // The line editor echoes the typed letters, then writes the rest of the word.
  ASSERT_TRUE(t.wait_for_text("SMInfo ", from)) << t.text();
  from = t.text().size();
  t.type("\n");
  ASSERT_TRUE(t.wait_for_text("Getting HSM Info on 1 nodes", from)) << t.text();
  ASSERT_TRUE(t.wait_for_text(kPrompt, from)) << t.text();
  // After "help " the candidates are the command name (and the end of the line).
  from = t.text().size();
  t.type("help \t\t");
  ASSERT_TRUE(t.wait_for_text("<command>", from)) << t.text().substr(from);
  // Nothing is offered where the command can only end. The line is cleared first; the editor
  // handles the keys in order, so what the two Tabs write comes between the echo of
  // "enable_e2e " and the echo of the "#" typed after them.
  from = t.text().size();
  t.type("\x15" "enable_e2e \t\t#");
  ASSERT_TRUE(t.wait_for_text("enable_e2e ", from)) << t.text().substr(from);
  const size_t typed = t.text().find("enable_e2e ", from);
  ASSERT_TRUE(t.wait_for_text("#", typed)) << t.text().substr(from);
  const size_t marker = t.text().find("#", typed);
  EXPECT_EQ(t.text().substr(typed, marker - typed).find("<cr>"), std::string::npos) << t.text().substr(from);
  t.type("\x15quit\n");
  EXPECT_EQ(t.wait_exit(std::chrono::seconds(60)), 0) << t.text();
}

// A cluster of one node with an officer who can log in.
Cluster officer_cluster() {
  return Cluster(1, [](hsm_sim::Config& cfg) {
    hsm_sim::CryptoUserConfig u;
    u.name = "officer";
    u.password = "officerpw1";
    u.type = 2;
    cfg.settings.users.push_back(u);
  });
}

// The shell on a terminal against that cluster, at its first prompt once start() is true.
struct OfficerShell {
  Cluster c = officer_cluster();
  TempDir dir;
  std::unique_ptr<Terminal> t;
  bool start() {
    if (!c.up()) return false;
    write_file(dir.file("shell.cfg"), shell_config(c).dump());
    t = std::make_unique<Terminal>(dir.file("shell.cfg"));
    return t->ok() && t->wait_for_text(kPrompt, 0);
  }
};

// Hidden passwords on a terminal: nothing typed is echoed; 6 and 33 characters are refused
// before anything is sent (the two refused commands end the session with status 1); an officer
// logs in and creates a user with passwords typed hidden.
TEST(ShellCommands, HiddenPasswordsOnATerminal) {
  OfficerShell sh;
  ASSERT_TRUE(sh.start()) << (sh.t ? sh.t->text() : "");
  Cluster& c = sh.c;
  Terminal& t = *sh.t;
  const auto step = [&](const std::string& typed, const std::string& expect) { return t.step(typed, expect); };
  ASSERT_TRUE(step("loginHSM CO officer -hpswd\n", "Enter password:")) << t.text();
  ASSERT_TRUE(step("officerpw1\n", "loginHSM success on server 0(node0)")) << t.text();
  const std::string range = "Password length is not in range of min len 7 and max len 32.";
  for (const std::string& bad : {std::string("123456"), std::string(33, 'x')}) {
    ASSERT_TRUE(step("createUser CU carl -hpswd\n", "Enter password:")) << t.text();
    const size_t sent = c.messages(0).size();
    ASSERT_TRUE(step(bad + "\n", range)) << bad.size() << t.text();
    EXPECT_EQ(c.messages(0).size(), sent);
    ASSERT_TRUE(t.wait_for_text(kPrompt, t.text().rfind(range))) << t.text();
  }
  ASSERT_TRUE(step("createUser CU carl -hpswd\n", "Enter password:")) << t.text();
  ASSERT_TRUE(step("carlpass1\n", "Re-enter password:")) << t.text();
  ASSERT_TRUE(step("carlpass1\n", "(y/n)?")) << t.text();
  ASSERT_TRUE(step("y\n", "createUser success on server 0(node0)")) << t.text();
  EXPECT_EQ(t.text().find("officerpw1"), std::string::npos);
  EXPECT_EQ(t.text().find("carlpass1"), std::string::npos);
  EXPECT_EQ(t.text().find("123456"), std::string::npos);
  t.type("quit\n");
  EXPECT_EQ(t.wait_exit(std::chrono::seconds(60)), 1) << t.text();
}

// Names and labels come from the servers: printed with every control byte escaped, so that none
// can drive the terminal or forge a line of output.
TEST(ShellCommands, ServerSuppliedNamesAreEscaped) {
  const std::string label = "hsm\x1b]0;pwn\x07\r\nLabel :forged";
  Cluster c(1, [&](hsm_sim::Config& cfg) {
    cfg.nodes[0].label = label;
    hsm_sim::CryptoUserConfig u;
    u.name = "ev\x1b[31mil";
    u.password = "userpass1";
    u.type = 1;
    cfg.settings.users.push_back(u);
  });
  ASSERT_TRUE(c.up());
  TempDir dir;
  const std::string out = run_shell(c, "getHSMInfo\nlistUsers\nquit\n", dir);
  EXPECT_NE(out.find("\tLabel                :hsm\\x1b]0;pwn\\x07\\x0d\\x0aLabel :forged\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ev\\x1b[31mil"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no escape byte reaches the terminal";
  EXPECT_EQ(out.find('\x07'), std::string::npos);
}

// Ctrl-C at a hidden prompt ends the prompt (nothing typed later is read or sent) and the shell
// at once: the running command gets no line, no login reaches the node, and the shell logs out
// and exits with 0 without waiting for more input.
TEST(ShellCommands, CtrlCAtAHiddenPromptEndsTheShell) {
  OfficerShell sh;
  ASSERT_TRUE(sh.start()) << (sh.t ? sh.t->text() : "");
  Cluster& c = sh.c;
  Terminal& t = *sh.t;
  ASSERT_TRUE(t.step("loginHSM CO officer -hpswd\n", "Enter password:")) << t.text();
  const size_t sent = c.tokens(0).size();
  ASSERT_TRUE(t.step("\x03", "Received signal 2: Interrupt.  Shutting down.")) << t.text();
  EXPECT_EQ(t.wait_exit(std::chrono::seconds(30)), 0) << "the shell waited for input after the signal\n" << t.text();
  const auto tokens = c.tokens(0);
  ASSERT_GE(tokens.size(), sent);
  EXPECT_EQ(std::vector<std::string>(tokens.begin() + static_cast<long>(sent), tokens.end()),
            std::vector<std::string>{"c38"})
      << "no login, only the closing of the session";
  EXPECT_EQ(t.text().find("loginHSM success"), std::string::npos);
}

// Ctrl-D at a hidden prompt fails that prompt only: the next prompt reads its line hidden, and
// what is typed at a prompt never reaches the line history (the line recalled with the Up key is
// the command).
TEST(ShellCommands, CtrlDAtAHiddenPromptKeepsTheNextOneHidden) {
  OfficerShell sh;
  ASSERT_TRUE(sh.start()) << (sh.t ? sh.t->text() : "");
  Terminal& t = *sh.t;
  const auto step = [&](const std::string& typed, const std::string& expect) { return t.step(typed, expect); };
  ASSERT_TRUE(step("loginHSM CO officer -hpswd\n", "Enter password:")) << t.text();
  ASSERT_TRUE(step("\x04", "Failed to read password")) << t.text();
  ASSERT_TRUE(t.wait_for_text(kPrompt, t.text().rfind("Failed to read password"))) << t.text();
  ASSERT_TRUE(step("loginHSM CO officer -hpswd\n", "Enter password:")) << t.text();
  ASSERT_TRUE(step("officerpw1\n", "loginHSM success on server 0(node0)")) << t.text();
  ASSERT_TRUE(t.wait_for_text(kPrompt, t.text().rfind("loginHSM success"))) << t.text();
  // Up: the last line of the history comes back on the prompt.
  ASSERT_TRUE(step("\x1b[A", "loginHSM CO officer -hpswd")) << t.text();
  EXPECT_EQ(t.text().find("officerpw1"), std::string::npos) << t.text();
  EXPECT_EQ(t.text().find("Invalid command"), std::string::npos) << t.text();
  t.type("\x15quit\n");
  EXPECT_EQ(t.wait_exit(std::chrono::seconds(60)), 0) << t.text();
}

// -hpswd with the input on a pipe: the password is the next line, read and never shown; the
// officer logs in. A password the command refuses (6 characters: no confirmation is asked) leaves
// its repetition to be read as a command: it is not one, and its text is not shown either.
TEST(ShellCommands, HiddenPasswordsFromAPipe) {
  Cluster c = officer_cluster();
  ASSERT_TRUE(c.up());
  TempDir dir;
  const std::string out = run_shell(c,
                                    "loginHSM CO officer -hpswd\nofficerpw1\n"
                                    "createUser CU carl -hpswd\nab3456\nab3456\n"
                                    "listUsers\nquit\n",
                                    dir, 1);  // the refused password and the line after it fail the session
  EXPECT_NE(out.find("loginHSM success on server 0(node0)"), std::string::npos) << out;
  EXPECT_NE(out.find("Password length is not in range of min len 7 and max len 32."), std::string::npos) << out;
  EXPECT_NE(out.find("Invalid command. Use 'help' to see the supported commands."), std::string::npos) << out;
  EXPECT_EQ(out.find("officerpw1"), std::string::npos) << out;
  EXPECT_EQ(out.find("ab3456"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to read password"), std::string::npos) << out;
  const auto tokens = c.tokens(0);
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), "e13"), 1) << "one login, through the channel";
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), "e3"), 0) << "no user made";
}

}  // namespace
}  // namespace shelltest
