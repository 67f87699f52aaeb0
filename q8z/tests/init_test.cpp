// Library start-up and clean-up: what q8z_init builds in this process, and what a separate
// process shows of the at-exit clean-up, memory locking and stack traces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "q8z/init.h"
#include "q8z/mem.h"
#include "q8z/random.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/extensions/q8z_extension_type.h"

using namespace q8z_test;

namespace {

// Runs the probe with the given environment settings ("NAME=value ..." or "") and mode.
std::string probe(const std::string &env, const std::string &mode) {
    std::string out;
    const int rc = run_in("/tmp", "env -u Q8Z_PRINT_STACKTRACE -u Q8Z_DONT_MLOCK " + env + " '" Q8Z_INIT_PROBE "' " + mode, &out);
    EXPECT_EQ(rc, 0) << mode << ": " << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class InitTest : public Q8zTest {};

TEST_F(InitTest, StartUpBuildsTablesAndDefaults) {
    // Built-in configurations carry their policies; suites, policies and extension ids are ready.
    EXPECT_EQ(q8z_default_config.security_policy, &security_policy_20170210);
    EXPECT_EQ(q8z_default_fips_config.security_policy, &security_policy_20170405);
    EXPECT_EQ(q8z_default_tls13_config.security_policy, &security_policy_20201110);
    EXPECT_TRUE(q8z_x509_trust_store_has_certs(&q8z_default_config.trust_store));
    EXPECT_TRUE(q8z_ecdhe_rsa_with_aes_128_gcm_sha256.available);
    EXPECT_TRUE(q8z_security_policy_supports_tls13(&security_policy_20201110));
    EXPECT_EQ(q8z_extension_iana_value_to_id(13), 7);
    EXPECT_EQ(q8z_extension_iana_value_to_id(0xff01), 0);
    EXPECT_EQ(q8z_extension_iana_value_to_id(0xffa5), 14);
    EXPECT_EQ(q8z_extension_iana_value_to_id(59), Q8Z_UNSUPPORTED_EXTENSION);
    EXPECT_EQ(q8z_extension_iana_value_to_id(0xfe02), Q8Z_UNSUPPORTED_EXTENSION);
    for (uint8_t id = 0; id < Q8Z_SUPPORTED_EXTENSIONS_COUNT; ++id) {
        EXPECT_EQ(q8z_extension_iana_value_to_id(q8z_supported_extensions[id]), id);
    }
    q8z_extension_type_id id = 0;
    EXPECT_Q8Z_FAIL(q8z_extension_supported_iana_value_to_id(60, &id), Q8Z_ERR_UNRECOGNIZED_EXTENSION);
    EXPECT_EQ(id, Q8Z_UNSUPPORTED_EXTENSION);
    EXPECT_Q8Z_FAIL(q8z_extension_supported_iana_value_to_id(60, nullptr), Q8Z_ERR_NULL);
}

TEST_F(InitTest, CleanupOnAThreadThatNeverDrewRandomBytes) {
    int rc = -1;
    int error = 0;
    std::thread t([&] {
        rc = q8z_cleanup();
        error = q8z_errno;
    });
    t.join();
    EXPECT_EQ(rc, 0) << q8z_strerror_name(error);
    // And on a thread that did.
    std::thread u([&] {
        uint8_t bytes[16];
        q8z_blob blob{};
        q8z_blob_init(&blob, bytes, sizeof(bytes));
        EXPECT_TRUE(q8z_result_is_ok(q8z_get_public_random_data(&blob)));
        rc = q8z_cleanup();
    });
    u.join();
    EXPECT_EQ(rc, 0);
}

TEST_F(InitTest, AtExitCleanupLeavesTheMemoryModuleDown) {
    // The probe's own handler was registered before q8z_init, so it runs after the library's.
    EXPECT_EQ(probe("", "atexit"), "mem_is_init=0");
}

TEST_F(InitTest, StackTracesFollowTheEnvironment) {
    EXPECT_EQ(probe("Q8Z_PRINT_STACKTRACE=1", "stacktrace"), "enabled=1 captured=1");
    EXPECT_EQ(probe("Q8Z_PRINT_STACKTRACE=", "stacktrace"), "enabled=1 captured=1");
    EXPECT_EQ(probe("", "stacktrace"), "enabled=0 captured=0");
}

TEST_F(InitTest, DontMlockLeavesMemoryUnlocked) {
    // The plain allocator gives exactly what was asked for and locks nothing.
    const std::string plain = probe("Q8Z_DONT_MLOCK=1", "mlock");
    EXPECT_TRUE(plain == "allocated=100 locked_kb=0" || plain == "allocated=100 locked_kb=na") << plain;
    // Without the variable the library locks its memory, in whole pages (or reports that the
    // system refused).
    const std::string locked = probe("", "mlock");
    if (locked != "mlock-failed") {
        const std::string page = std::to_string(sysconf(_SC_PAGESIZE));
        EXPECT_EQ(locked.rfind("allocated=" + page + " locked_kb=", 0), 0u) << locked;
        const std::string kb = locked.substr(locked.rfind('=') + 1);
        if (kb != "na") {
            EXPECT_GE(std::stol(kb), 4) << locked;
        }
    }
}

TEST_F(InitTest, SecondStartUpLeaksNothing) {
    // The sanitizer tree fails the probe on anything left behind by the second q8z_init.
    EXPECT_EQ(probe("", "twice"), "ok");
}

}  // namespace
