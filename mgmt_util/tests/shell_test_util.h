// Helpers of the shell's tests: temporary directories, captured standard output, an in-process
// simulated HSM cluster with its message trace, shell configurations, and the shell program as a
// child process fed through a pipe.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hsm_sim/config.h"
#include "hsm_sim/sim.h"
#include "orv/child_process.h"
#include "test_support.h"

namespace shelltest {

using nlohmann::json;

inline const std::string kPki = ORV_TEST_PKI_DIR;

// Fixed RSA key pairs made once per build tree (make_rsa_test_keys): "rsa2048-a", "rsa2048-b" and
// "rsa3072", each as <name>.pem (private) and <name>.pub (public). A test that needs a key pair of
// its own copies one into its directory; its path, or "" when the copy failed.
inline std::string copy_test_key(const std::string& name, const std::string& ext, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(std::string(ORV_RSA_TEST_KEYS_DIR) + "/" + name + "." + ext, to,
                             std::filesystem::copy_options::overwrite_existing, ec);
  return ec ? "" : to;
}

// Temporary directories, files and bounded waits: the helpers of the daemon's tests.
using qyvtest::read_file;
using qyvtest::TempDir;
using qyvtest::wait_for;
using qyvtest::write_file;

// What this process shows on its terminal while alive: standard output and standard error go to one
// file, in the order written (the shell flushes its output before a failure report); text() returns
// what was written. The shell's own tests of which stream a line takes run the program.
class OutputCapture {
 public:
  OutputCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    path_ = dir_.file("output.txt");
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  ~OutputCapture() { restore(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  std::string text() {
    std::fflush(stdout);
    return read_file(path_);
  }
  void restore() {
    if (saved_out_ < 0) return;
    std::fflush(stdout);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }

 private:
  TempDir dir_;
  std::string path_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

inline bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

// A simulated cluster in this process: node i listens on 127.0.0.(i+1), with the test PKI.
// `tweak` may change the configuration before the cluster starts.
class Cluster {
 public:
  explicit Cluster(size_t count, const std::function<void(hsm_sim::Config&)>& tweak = {}) {
    hsm_sim::Config cfg;
    cfg.log_level = "quiet";
    for (size_t i = 0; i < count; ++i) {
      hsm_sim::NodeConfig n;
      n.address = "127.0.0." + std::to_string(i + 1);
      n.node_id = static_cast<uint32_t>(i);
      n.zone_id = 1;
      n.tls = {kPki + "/ca.crt", kPki + "/server.crt", kPki + "/server.key"};
      n.firmware = {kPki + "/owner.crt", kPki + "/firmware.crt", kPki + "/firmware.key"};
      n.certificates = {{4, kPki + "/owner.crt"}, {8, kPki + "/firmware.crt"}, {2, kPki + "/firmware.crt"}};
      cfg.nodes.push_back(n);
    }
    if (tweak) tweak(cfg);
    sim_ = std::make_unique<hsm_sim::Simulator>(std::move(cfg));
    if (auto err = sim_->start()) {
      ADD_FAILURE() << "simulator: " << *err;
      return;
    }
    for (const auto& a : sim_->addresses()) nodes.push_back(a);
  }
  ~Cluster() {
    if (sim_) sim_->stop();
  }
  hsm_sim::Simulator& sim() { return *sim_; }
  bool up() const { return !nodes.empty(); }

  // The messages node i received, in order, each as a token: a start-up or set-up message by its
  // type ("10", "170", "244", "75", ...), a plain command as "c<opcode>", a plain class-9 command
  // as "x<opcode>", an end-to-end command as "e<opcode>". Keep-alives are left out unless asked
  // for.
  std::vector<std::string> tokens(size_t node, bool keepalives = false) const {
    std::vector<std::string> out;
    for (const auto& e : sim_->trace(node)) {
      if (e.event != "message") continue;
      if (e.msg_type == 3 && !keepalives) continue;
      if (e.e2e_msg == 2) {
        out.push_back("e" + std::to_string(e.opcode));
      } else if (e.msg_type == 0x56 || e.msg_type == 0x57) {
        out.push_back("c" + std::to_string(e.opcode));
      } else if (e.msg_type == 0x58) {
        out.push_back("x" + std::to_string(e.opcode));
      } else {
        out.push_back(std::to_string(e.msg_type));
      }
    }
    return out;
  }
  std::vector<hsm_sim::TraceEntry> messages(size_t node) const {
    std::vector<hsm_sim::TraceEntry> out;
    for (auto& e : sim_->trace(node)) {
      if (e.event == "message") out.push_back(std::move(e));
    }
    return out;
  }

  std::vector<hsm_sim::NodeAddress> nodes;

 private:
  std::unique_ptr<hsm_sim::Simulator> sim_;
};

// One server entry of a shell configuration for a node of the cluster.
inline json server_entry(const hsm_sim::NodeAddress& n, const std::string& name) {
  return {{"enable", "yes"},
          {"name", name},
          {"hostname", n.address},
          {"port", n.port},
          {"certificate", kPki + "/client.crt"},
          {"pkey", kPki + "/client.key"},
          {"CAfile", kPki + "/ca.crt"},
          {"CApath", ""},
          {"e2e_encryption", {{"owner_cert_path", kPki + "/owner.crt"}}}};
}

// A fault that cuts the command's own reply to `length` bytes inside its end-to-end record, once,
// after `skip` matching commands.
inline hsm_sim::Fault inner_short(uint16_t opcode, uint32_t length, uint32_t skip) {
  hsm_sim::Fault f;
  f.opcode = opcode;
  f.kind = hsm_sim::Fault::Kind::kShort;
  f.inner = true;
  f.length = length;
  f.count = 1;
  f.skip = skip;
  return f;
}

inline json shell_config(const Cluster& c) {
  json servers = json::array();
  for (size_t i = 0; i < c.nodes.size(); ++i) servers.push_back(server_entry(c.nodes[i], "node" + std::to_string(i)));
  return {{"servers", servers}, {"disconnect_wait", 0}};
}

// The shell program as a child: standard input from a pipe, standard output and error to a file
// (standard error to a file of its own when err_file is given).
class ShellProcess {
 public:
  ShellProcess(const std::vector<std::string>& args, const std::string& out_file, const std::string& err_file = "")
      : out_file_(out_file), err_file_(err_file) {
    std::vector<std::string> argv{kShell};
    argv.insert(argv.end(), args.begin(), args.end());
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = orv::testing::spawn(argv, {orv::testing::io_dup(0, in[0]), orv::testing::io_file(1, out_file),
                                      err_file.empty() ? orv::testing::io_dup(2, 1) : orv::testing::io_file(2, err_file)});
    close(in[0]);
    stdin_ = in[1];
  }
  ~ShellProcess() {
    close_input();
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  void input(const std::string& text) {
    if (stdin_ >= 0) {
      [[maybe_unused]] const ssize_t n = write(stdin_, text.data(), text.size());
    }
  }
  void close_input() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void signal(int sig) const {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
  }
  // The exit status, or -1 (killed by a signal, or still running after `limit`, then killed).
  // `limit` is a hang guard only: a passing test never comes near it.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (pid_ <= 0) return -1;
    if (reaped_) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        reaped_ = true;
        timed_out_ = true;
        return status_ = -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // After wait(): the signal that ended the program (0 when it exited or was killed by the guard).
  int term_signal() const { return signal_; }
  bool timed_out() const { return timed_out_; }
  std::string output() const { return read_file(out_file_); }
  std::string errors() const { return err_file_.empty() ? "" : read_file(err_file_); }
  bool output_has(const std::string& text) const { return output().find(text) != std::string::npos; }

  static constexpr const char* kShell = MGMT_UTIL_BINARY;

 private:
  std::string out_file_;
  std::string err_file_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int signal_ = 0;
  bool timed_out_ = false;
};

}  // namespace shelltest
