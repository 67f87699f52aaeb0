/*
 * Helpers that supply the daemon tests with a TCP port number and with throwaway certificates, the
 * first through a short-lived socket and the second by running the openssl command line in a
 * shell.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qyvtest {

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick an unused port at bind; getsockname then reads the choice back
  // into `a`.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace qyvtest

namespace qyvtest {

bool make_cert(const std::string& dir, const std::string& name, const std::string& ca) {
  // The quote opened here is closed after each file's extension: dir "/tmp/x" and name "ca" give
  // '/tmp/x/ca.key'.
  std::string d = "'" + dir + "/";
  std::string cmd;
  if (ca.empty()) {
    cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
          " -keyout " + d + name + ".key' -out " + d + name + ".pem'";
  } else {
    cmd = "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " + d +
          name + ".key' -out " + d + name + ".csr' && openssl x509 -req -days 2 -in " + d + name + ".csr' -CA " + d +
          ca + ".pem' -CAkey " + d + ca + ".key' -CAcreateserial -out " + d + name + ".pem'";
  }
  cmd += " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

}  // namespace qyvtest
