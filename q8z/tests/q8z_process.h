// Processes of the q8z interop tests (openssl s_server and s_client, python3 peers): started with
// standard output and error into a file, standard input from a file or /dev/null, and stopped by
// the destructor. Loops are bounded in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace q8z_test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string> &args, const std::string &out_file, const std::string &in_file = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string output() const;
    // Waits until the output contains text; false after the limit.
    bool wait_for_output(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // Exit status, or -1 when it had to be killed after the limit.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::string out_file_;
};

std::string read_text_file(const std::string &path);
void write_text_file(const std::string &path, const std::string &text);
// A listening TCP socket on 127.0.0.1 with a port the kernel chose.
int listen_loopback(int *port);
int connect_loopback(int port);
// The port of an "ACCEPT 127.0.0.1:PORT" line (openssl s_server) or a "PORT n" line; 0 if none.
int port_from_output(const std::string &output);

}  // namespace q8z_test
