// The client side of the simulator's control socket, for the programs that drive it (tests,
// benchmarks): one request line out, one reply line back. Replies can be large (a node's trace
// is up to some 20 MB), so they are read in big chunks, never byte by byte.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

namespace hsm_sim {

// One connection to the control socket at `path`. Each wait for reply bytes is bounded by
// `timeout`; bytes that arrive after a reply's newline are kept for the next request.
class ControlConnection {
 public:
  explicit ControlConnection(const std::string& path, std::chrono::seconds timeout = std::chrono::seconds(5)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~ControlConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  bool ok() const { return ok_; }

  // Sends `line` and returns the reply line without its newline: empty when nothing came in time
  // or the connection failed; what came so far when the other side closed before the newline.
  std::string request(const std::string& line) {
    if (!ok_) return {};
    const std::string l = line + "\n";
    for (size_t off = 0; off < l.size();) {
      const ssize_t w = ::send(fd_, l.data() + off, l.size() - off, MSG_NOSIGNAL);
      if (w <= 0) {
        ok_ = false;
        return {};
      }
      off += static_cast<size_t>(w);
    }
    return read_line();
  }

 private:
  std::string read_line() {
    size_t scanned = 0;
    for (;;) {
      const size_t nl = pending_.find('\n', scanned);
      if (nl != std::string::npos) {
        std::string out = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return out;
      }
      scanned = pending_.size();
      char chunk[64 * 1024];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Closed, failed or timed out: the partial line is the answer, as the line ends here.
        ok_ = false;
        std::string out;
        out.swap(pending_);
        return out;
      }
      pending_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string pending_;
};

// One request on a connection of its own.
inline std::string control_request(const std::string& path, const std::string& line,
                                   std::chrono::seconds timeout = std::chrono::seconds(5)) {
  ControlConnection c(path, timeout);
  return c.request(line);
}

}  // namespace hsm_sim
