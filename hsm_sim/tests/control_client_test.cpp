#include "hsm_sim/control_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "test_support.h"

namespace hsm_sim {
namespace {

// A listener on a Unix socket in a temporary directory that serves one connection with `serve`.
class OnePeer {
 public:
  template <typename F>
  explicit OnePeer(F serve) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path().c_str());
    ok_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(listen_fd_, 1) == 0;
    if (ok_)
      thread_ = std::thread([this, serve] {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        serve(fd);
        ::close(fd);
      });
  }
  ~OnePeer() {
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  bool ok() const { return ok_; }
  std::string path() const { return dir_.file("ctl.sock"); }

  // The next line the client sent (without its newline), read as the simulator reads: in chunks.
  static std::string read_request(int fd, std::string& buf) {
    for (;;) {
      const size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return {};
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
  static void write_all(int fd, const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      const ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }

 private:
  test::TempDir dir_;
  int listen_fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// A reply line of several megabytes (as a node's trace is) comes back whole, written in uneven
// pieces; the reply ends at its newline, not when the peer closes: the peer sends the rest of its
// next reply only after it has the client's second request, so a reader that waited for more
// bytes (or for the end of the stream) would never see it. Bytes after a newline belong to the
// next reply.
TEST(ControlConnection, LargeRepliesEndAtTheirNewlineAndLaterBytesAreKept) {
  std::string big;
  for (size_t i = 0; big.size() < 3 * 1024 * 1024 + 17; ++i) big += "{\"seq\":" + std::to_string(i) + "},";
  OnePeer peer([&big](int fd) {
    std::string buf;
    if (OnePeer::read_request(fd, buf) != "{\"cmd\":\"trace\",\"node\":0}") return;
    const std::string first = big + "\nearly";  // the second reply's start rides on the first
    for (size_t off = 0, step = 1; off < first.size(); off += step, step = step * 3 % 70001 + 1)
      OnePeer::write_all(fd, first.substr(off, step));
    if (OnePeer::read_request(fd, buf) != "second") return;
    OnePeer::write_all(fd, " tail\n");
    if (OnePeer::read_request(fd, buf) != "third") return;
    OnePeer::write_all(fd, "cut off");  // and closes before the line ends
  });
  ASSERT_TRUE(peer.ok());
  ControlConnection c(peer.path());
  ASSERT_TRUE(c.ok());
  const std::string first = c.request("{\"cmd\":\"trace\",\"node\":0}");
  EXPECT_EQ(first.size(), big.size());
  EXPECT_TRUE(first == big);
  EXPECT_EQ(c.request("second"), "early tail");
  EXPECT_EQ(c.request("third"), "cut off");
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.request("fourth"), "");
}

TEST(ControlConnection, NothingListeningGivesAnEmptyReply) {
  test::TempDir dir;
  ControlConnection c(dir.file("absent.sock"));
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.request("{\"cmd\":\"ping\"}"), "");
  EXPECT_EQ(control_request(dir.file("absent.sock"), "{\"cmd\":\"ping\"}"), "");
}

}  // namespace
}  // namespace hsm_sim
