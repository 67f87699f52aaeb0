// The main of every GoogleTest program of the tree.
//
// The TLS configuration a test runs under is the test's own: before anything else runs (before
// the static initialisers of the test's own files, which may already reach OpenSSL), the
// process's OPENSSL_CONF names the tree's tests/tls/openssl.cnf and GNUTLS_SYSTEM_PRIORITY_FILE
// its tests/tls/gnutls.config, so that the OpenSSL inside the test program, the peers it starts
// (openssl s_server and s_client, gnutls-serv and gnutls-cli, Python's ssl) and the programs under
// test read those files and never the host's. ORV_TEST_OPENSSL_CONF and
// ORV_TEST_GNUTLS_PRIORITY_FILE name other files instead (the hardened run of the interop suites).
//
// The daemons the tests start run as the test's own account: brennmoorvalex_daemon_uid names it
// (unless the environment already names one), so the client API in the test program and in the
// programs it starts hands its requests to them.
//
// A case that is skipped says why in one line at the end of the program's output
// ("orv-skipped: Suite.Case: reason"), and in the file ORV_TEST_SKIP_LOG names, from which
// scripts/test makes its summary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char *setting(const char *name, const char *built_in) {
  const char *value = ::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : built_in;
}

// Priority 101: before the C++ static initialisers of every other file (priority 65535).
__attribute__((constructor(101))) void use_the_tests_tls_configuration() {
  ::setenv("OPENSSL_CONF", setting("ORV_TEST_OPENSSL_CONF", ORV_TEST_OPENSSL_CONF_FILE), 1);
  ::setenv("GNUTLS_SYSTEM_PRIORITY_FILE", setting("ORV_TEST_GNUTLS_PRIORITY_FILE", ORV_TEST_GNUTLS_PRIORITY_FILE), 1);
  // The tests start their daemons as their own account, which the client API trusts only when
  // it is named (it trusts root alone otherwise); a case about that default unsets it.
  if (::getenv("brennmoorvalex_daemon_uid") == nullptr)
    ::setenv("brennmoorvalex_daemon_uid", std::to_string(::geteuid()).c_str(), 1);
}

class SkipSummary : public ::testing::EmptyTestEventListener {
 public:
  // The running case's name is kept here: GoogleTest reports a result with its own lock held, so
  // OnTestPartResult cannot ask it for the current test (that takes the same lock).
  void OnTestStart(const ::testing::TestInfo &info) override {
    current_ = std::string(info.test_suite_name()) + "." + info.name();
  }
  void OnTestEnd(const ::testing::TestInfo &) override { current_.clear(); }
  void OnTestPartResult(const ::testing::TestPartResult &result) override {
    if (!result.skipped()) return;
    std::string reason = result.message();
    for (char &c : reason)
      if (c == '\n') c = ' ';
    const std::string name = current_.empty() ? "(set-up)" : current_;
    skipped_.push_back(name + ": " + (reason.empty() ? "no reason given" : reason));
  }
  void OnTestProgramEnd(const ::testing::UnitTest &) override {
    // ORV_TEST_SKIP_LOG names a file that collects the lines of every program of a run (each
    // line one appending write, so that programs running side by side do not mix them).
    const char *log = ::getenv("ORV_TEST_SKIP_LOG");
    const int fd = log != nullptr && log[0] != '\0' ? ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    for (const std::string &line : skipped_) {
      const std::string text = "orv-skipped: " + line + "\n";
      ::fputs(text.c_str(), stdout);
      if (fd >= 0 && ::write(fd, text.data(), text.size()) < 0) break;
    }
    if (fd >= 0) ::close(fd);
    ::fflush(stdout);
  }

 private:
  std::string current_;
  std::vector<std::string> skipped_;
};

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipSummary);
  return RUN_ALL_TESTS();
}
