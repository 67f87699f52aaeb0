// The library set-up of the randomness, cipher and post-quantum tests: once per process, as the
// library's own initialisation will do it.
#include <gtest/gtest.h>

#include "pq-crypto/q8z_pq.h"
#include "q8z/hash.h"
#include "q8z/mem.h"
#include "q8z/random.h"
#include "utils/q8z_safety.h"

namespace {

class Q8zRandEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        q8z_in_unit_test_set(true);
        ASSERT_EQ(q8z_fips_init(), 0);
        ASSERT_EQ(q8z_mem_init(), 0);
        ASSERT_EQ(q8z_rand_init(), 0) << q8z_strerror_name(q8z_errno);
        ASSERT_EQ(q8z_pq_init(), 0);
    }
    void TearDown() override {
        q8z_rand_cleanup_thread();
        q8z_rand_cleanup();
        q8z_mem_cleanup();
    }
};

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Q8zRandEnvironment);

}  // namespace
