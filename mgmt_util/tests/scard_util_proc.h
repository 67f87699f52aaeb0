// The smart-card link's tests: a free loopback port, link configurations, scard_util_sim as a
// child process with its log, and a link set up for one test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mgmt/mgmt_scard.h"
#include "shell_test_util.h"

namespace shelltest {

// Sets up both ends of the smart-card link for a test: the shell's listener inside the test
// process and the simulated utility as a child that connects to it. A test takes a port from
// free_port, puts it into a configuration, opens a Link with that and then starts a Utility on the
// same port. scard_destroy takes no handle, so a Link must end before the next one is set up. The
// utility's log is read back only after the child has been waited for.
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  // The port field is still 0, so bind lets the kernel choose a free port and getsockname reads
  // the choice back. If either call fails, the result stays -1.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  // The probe socket has to go before the caller can bind the same port for its own listener.
  close(fd);
  return port;
}

inline scard_config plain_config(int port) {
  scard_config c{};
  c.enable = 1;
  c.port = port;
  return c;
}

inline scard_config tls_config(int port) {
  scard_config c = plain_config(port);
  c.ssl = 1;
  std::snprintf(c.tls.certificate, sizeof c.tls.certificate, "%s", (kPki + "/server.crt").c_str());
  std::snprintf(c.tls.pkey, sizeof c.tls.pkey, "%s", (kPki + "/server.key").c_str());
  std::snprintf(c.tls.CAfile, sizeof c.tls.CAfile, "%s", (kPki + "/ca.crt").c_str());
  return c;
}

// The utility as a child process, with its log.
class Utility {
 public:
  Utility(int port, const std::vector<std::string>& extra, const TempDir& dir) : log_(dir.file("scard.log")) {
    std::vector<std::string> args = {SCARD_UTIL_SIM_BINARY, "--port", std::to_string(port), "--log", log_};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<qyvtest::Process>(args, dir.file("scard.out"));
  }
  std::vector<std::string> log() {
    // The child gets up to 60 seconds to end, so that the log is read after its last line was
    // written.
    proc_->wait(std::chrono::seconds(60));
    std::vector<std::string> out;
    std::istringstream in(read_file(log_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::string log_;
  std::unique_ptr<qyvtest::Process> proc_;
};

inline std::vector<std::string> tls_client(const std::string& pki) {
  return {"--tls", "--cert", pki + "/client.crt", "--key", pki + "/client.key", "--ca", pki + "/ca.crt"};
}

struct Link {
  explicit Link(const scard_config& c) { ok = scard_setup(c) == 0; }
  ~Link() { scard_destroy(); }
  bool ok = false;
};

}  // namespace shelltest
