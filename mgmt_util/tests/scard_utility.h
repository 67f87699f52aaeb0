// The smart-card utility stand-in (scard_util_sim) as a child process for tests, and the shell's
// plain listener for it on a free loopback port.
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

namespace shelltest::card {

inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// The shell's listener (plain) on a free port while alive.
struct Listener {
  Listener() : port(free_port()) {
    scard_config c{};
    c.enable = 1;
    c.port = port;
    ok = scard_setup(c) == 0;
  }
  ~Listener() { scard_destroy(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port;
  bool ok = false;
};

// The utility connected to the listener, signing with the card key file; its log of commands.
class Utility {
 public:
  Utility(int port, const std::string& card_key, const TempDir& dir) : log_(dir.file("scard.log")) {
    std::vector<std::string> args = {SCARD_UTIL_SIM_BINARY, "--port", std::to_string(port), "--log", log_};
    if (!card_key.empty()) args.insert(args.end(), {"--card-key", card_key});
    proc_ = std::make_unique<qyvtest::Process>(args, dir.file("scard.out"));
  }
  std::vector<std::string> log() {
    proc_->wait(std::chrono::seconds(20));
    std::vector<std::string> out;
    std::istringstream in(read_file(log_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::string log_;
  std::unique_ptr<qyvtest::Process> proc_;
};

// A new RSA-2048 card key and its public key (PEM files in dir): the public key's path, or "".
inline std::string make_card_key(const TempDir& dir, const std::string& name) {
  const std::string key = dir.file(name + ".key"), pub = dir.file(name + ".pub");
  const std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
                          " 2>/dev/null && openssl pkey -in " + key + " -pubout -out " + pub + " 2>/dev/null";
  return std::system(cmd.c_str()) == 0 ? pub : "";
}

}  // namespace shelltest::card
