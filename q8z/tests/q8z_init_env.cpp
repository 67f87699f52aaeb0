// The library set-up of the q8z test programs that need the whole library: q8z_init once per
// process, as an application does; its at-exit clean-up releases what it built. A write to a
// socket the peer closed fails with EPIPE instead of ending the test process.
//
// Every new configuration loads the system's default trust store. Its bundle file (some hundred
// and fifty certificates, parsed afresh each time) is what most of these tests would spend their
// time on under the sanitizers, and no test trusts a certificate from it: OpenSSL's SSL_CERT_FILE
// names an empty file instead (also where the environment names the bundle). The default
// directory, looked up only while a chain is verified, stays as it is. Programs started by the
// tests inherit the setting.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>

#include "q8z/error.h"
#include "q8z/init.h"
#include "utils/q8z_safety.h"

namespace {

class Q8zInitEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        ::setenv("SSL_CERT_FILE", "/dev/null", 1);
        q8z_in_unit_test_set(true);
        ASSERT_EQ(q8z_init(), 0) << q8z_strerror_name(q8z_errno);
    }
};

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Q8zInitEnvironment);

}  // namespace
