// The library set-up of the q8z test programs that need the whole library: q8z_init once per
// process, as an application does; its at-exit clean-up releases what it built. A write to a
// socket the peer closed fails with EPIPE instead of ending the test process.
#include <gtest/gtest.h>

#include <csignal>

#include "q8z/error.h"
#include "q8z/init.h"
#include "q8z/safety.h"

namespace {

class Q8zInitEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        q8z_in_unit_test_set(true);
        ASSERT_EQ(q8z_init(), 0) << q8z_strerror_name(q8z_errno);
    }
};

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Q8zInitEnvironment);

}  // namespace
