/*
 * Tests the per-thread random generators, their entropy callbacks, the libcrypto engine and the
 * RDRAND source. Most tests install a scripted entropy source that logs seed calls as 's' and mix
 * calls as 'm', then draw on a fresh thread so that seeding starts from nothing, and compare the
 * log, the usage counters or an OpenSSL-based oracle with the result. The callbacks, processor
 * hooks and unit-test mode are shared by the whole process, so a test that changes them has to put
 * them back before it ends.
 */
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <deque>
#include <set>

#include "q8z/random.h"
#include "utils/q8z_safety.h"
#include "tests/q8z_rand_test_util.h"
#include "tests/q8z_test_util.h"
#include "utils/q8z_cpu.h"

namespace {

using q8z_test::Bytes;
using q8z_test::on_new_thread;
using q8z_test::OracleDrbg;
using q8z_test::ScriptedEntropy;

class RandomTest : public Q8zTest {};

// A failed request is recorded without stopping the test, and the buffer is still returned;
// callers get n bytes either way.
Bytes random_bytes(q8z_result (*source)(q8z_blob *), size_t n) {
    Bytes out(n);
    q8z_blob b = q8z_test::blob_of(out);
    EXPECT_TRUE(q8z_result_is_ok(source(&b))) << q8z_strerror_name(q8z_errno);
    return out;
}

Bytes public_bytes(size_t n) { return random_bytes(q8z_get_public_random_data, n); }
Bytes private_bytes(size_t n) { return random_bytes(q8z_get_private_random_data, n); }

// A fresh thread seeds its public generator, then its private one; every request of at most
// 8192 bytes mixes once. The output matches OpenSSL's CTR-DRBG given the same entropy, for both
// generators and their personalization strings.
TEST_F(RandomTest, ThreadGeneratorsMatchOpenSslCtrDrbg) {
    for (const bool use_public : {true, false}) {
        for (const size_t n : {17u, 8192u, 20000u}) {
            SCOPED_TRACE(testing::Message() << (use_public ? "public " : "private ") << n);
            ScriptedEntropy entropy(n);
            Bytes out;
            uint64_t used = 0;
            // The lambda fills out and used by reference, so the checks below rely on the thread
            // having finished when on_new_thread returns.
            on_new_thread([&] {
                out = use_public ? public_bytes(n) : private_bytes(n);
                EXPECT_EQ(use_public ? q8z_get_public_random_bytes_used(&used) : q8z_get_private_random_bytes_used(&used), 0);
            });
            const auto calls = entropy.calls();
            // Requests are split at 8192 bytes, each piece with its own mix: 20000 = 8192 + 8192 +
            // 3616. The log therefore holds two seed calls and then one mix call per piece.
            const std::vector<size_t> pieces = n == 20000 ? std::vector<size_t>{8192, 8192, 3616} : std::vector<size_t>{n};
            ASSERT_EQ(calls.size(), 2 + pieces.size());
            ASSERT_EQ(calls[0].kind, 's');
            ASSERT_EQ(calls[1].kind, 's');
            // Both generators are seeded whichever one is asked, so the private generator's seed
            // is the second entry even when the public one was not used.
            OracleDrbg oracle("AES-128-CTR", use_public ? calls[0].bytes : calls[1].bytes,
                              use_public ? q8z_test::public_personalization() : q8z_test::private_personalization());
            Bytes expected;
            uint64_t expected_used = 0;
            for (size_t i = 0; i < pieces.size(); ++i) {
                ASSERT_EQ(calls[2 + i].kind, 'm');
                const Bytes piece = oracle.generate(calls[2 + i].bytes, pieces[i]);
                expected.insert(expected.end(), piece.begin(), piece.end());
                // Each piece counts 32 bytes for the state update with the mix, its output rounded
                // up to whole 16-byte AES blocks, and 32 for the update afterwards. For 17 bytes
                // that is 32 + 32 + 32 = 96; for 20000 it is 8256 + 8256 + 3680 = 20192.
                expected_used += 32 + (pieces[i] + 15) / 16 * 16 + 32;
            }
            EXPECT_EQ(q8z_test::to_hex(out), q8z_test::to_hex(expected));
            EXPECT_EQ(used, expected_used);
        }
    }
}

TEST_F(RandomTest, PublicRandomBounds) {
    for (int i = 0; i < 64; ++i) {
        // The bound is exclusive, so 1 leaves 0 as the sole result. Starting from 99 shows that
        // the call really writes it.
        uint64_t v = 99;
        ASSERT_Q8Z_OK(q8z_public_random(1, &v));
        EXPECT_EQ(v, 0u);
    }
    std::set<uint64_t> seen;
    // With 400 uniform draws the chance of missing one of the seven values is about 1e-26, so the
    // check on seen does not fail by luck.
    for (int i = 0; i < 400; ++i) {
        uint64_t v = 0;
        ASSERT_Q8Z_OK(q8z_public_random(7, &v));
        ASSERT_LT(v, 7u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 7u);
    uint64_t v = 0;
    ASSERT_Q8Z_OK(q8z_public_random(INT64_MAX, &v));
    EXPECT_LT(v, static_cast<uint64_t>(INT64_MAX));
    for (const int64_t bad : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
        EXPECT_Q8Z_FAIL(q8z_public_random(bad, &v), Q8Z_ERR_SAFETY);
    }
    EXPECT_Q8Z_FAIL(q8z_public_random(5, nullptr), Q8Z_ERR_NULL);
}

// With a constant mix source, two generators in the same state would produce the same bytes;
// the child must re-seed (two seed calls) and so differ from the parent's next bytes.
TEST_F(RandomTest, ForkedChildReseedsAndDiffersFromParent) {
    ScriptedEntropy entropy(3);
    entropy.constant_mix(true);
    on_new_thread([&] {
        // The generators must be seeded before the fork; otherwise the child would seed as a new
        // thread does, and the test would show nothing about fork detection.
        public_bytes(32);
        int fds[2];
        // An ASSERT inside the lambda leaves the lambda, not the test, so the code after
        // on_new_thread would still run.
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child inherits a copy of the log with the parent's seed calls in it, so the
            // difference is what counts.
            const size_t seeds_before = entropy.count('s');
            Bytes b(32);
            q8z_blob blob{};
            q8z_blob_init(&blob, b.data(), 32);
            const bool ok = q8z_result_is_ok(q8z_get_public_random_data(&blob));
            const uint8_t seeds = static_cast<uint8_t>(entropy.count('s') - seeds_before);
            // The report is 32 random bytes, the seed count, then the success flag. The bytes are
            // appended after the request because growing the vector can move its storage, which
            // blob points to.
            b.push_back(seeds);
            b.push_back(ok ? 1 : 0);
            const ssize_t w = write(fds[1], b.data(), b.size());
            // _exit skips the exit handlers and buffered output inherited from the parent. The
            // child reports through the pipe and its exit status, as its own test failures would
            // not reach the parent.
            _exit(w == static_cast<ssize_t>(b.size()) ? 0 : 1);
        }
        // Without this the parent would hold a write end itself, and the read loop would wait for
        // ever if the child died before writing.
        close(fds[1]);
        const Bytes parent_next = public_bytes(32);
        Bytes child(34);
        size_t got = 0;
        // A pipe read may return fewer bytes than asked, so reads are added up until all 34 are
        // there or the pipe ends.
        while (got < child.size()) {
            const ssize_t r = read(fds[0], child.data() + got, child.size() - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(got, child.size());
        EXPECT_EQ(child[33], 1) << "the child's request failed";
        EXPECT_EQ(child[32], 2) << "the child must seed both generators anew";
        EXPECT_NE(Bytes(child.begin(), child.begin() + 32), parent_next);
    });
}

TEST_F(RandomTest, EachThreadSeedsItsOwnGenerators) {
    ScriptedEntropy entropy(5);
    uint64_t main_used_before = 0, main_used_after = 0;
    public_bytes(1);  // this thread is seeded
    ASSERT_Q8Z_OK(q8z_get_public_random_bytes_used(&main_used_before));
    // Drops the calls made for this thread, so the count below belongs to the second thread alone.
    entropy.clear();
    // Starts at 1 so that the expected 0 must come from the query, made before the thread has
    // drawn anything.
    uint64_t thread_used_first = 1;
    on_new_thread([&] {
        EXPECT_EQ(q8z_get_public_random_bytes_used(&thread_used_first), 0);
        public_bytes(100);
    });
    EXPECT_EQ(thread_used_first, 0u);
    EXPECT_EQ(entropy.count('s'), 2u) << "the second thread seeds its public and private generator";
    ASSERT_Q8Z_OK(q8z_get_public_random_bytes_used(&main_used_after));
    EXPECT_EQ(main_used_before, main_used_after);
}

TEST_F(RandomTest, FailingSeedFailsTheFirstRequestOfAThread) {
    ScriptedEntropy entropy;
    entropy.fail_seed(true);
    on_new_thread([&] {
        // All three requests run on one thread: the failures must leave it able to seed later, not
        // marked as seeded or broken for good.
        Bytes b(16);
        q8z_blob blob{};
        q8z_blob_init(&blob, b.data(), 16);
        EXPECT_TRUE(q8z_result_is_error(q8z_get_public_random_data(&blob)));
        EXPECT_TRUE(q8z_result_is_error(q8z_get_private_random_data(&blob)));
        // Once the source recovers, the thread seeds on its next request.
        entropy.fail_seed(false);
        EXPECT_TRUE(q8z_result_is_ok(q8z_get_public_random_data(&blob)));
    });
}

TEST_F(RandomTest, SetCallbacksRefusesNullAndKeepsThePrevious) {
    ScriptedEntropy entropy;
    auto init = [] { return 0; };
    // This callback fails on purpose. Had a refused call installed it, the draw at the end would
    // fail and the counts would not match.
    auto seed = [](void *, uint32_t) { return -1; };
    const struct {
        q8z_rand_init_callback i;
        q8z_rand_cleanup_callback c;
        q8z_rand_seed_callback s;
        q8z_rand_mix_callback m;
    } cases[] = {{nullptr, init, seed, seed}, {init, nullptr, seed, seed}, {init, init, nullptr, seed}, {init, init, seed, nullptr}};
    for (const auto &c : cases) {
        EXPECT_Q8Z_FAIL(q8z_rand_set_callbacks(c.i, c.c, c.s, c.m), Q8Z_ERR_NULL);
    }
    // The scripted source is still the one in use.
    on_new_thread([] { public_bytes(8); });
    // One small draw costs two seed calls, for the public and the private generator, and one mix
    // call.
    EXPECT_EQ(entropy.count('s'), 2u);
    EXPECT_EQ(entropy.count('m'), 1u);
}

TEST_F(RandomTest, CleanedUpThreadRefusesFurtherRequests) {
    // Clean-up affects the calling thread's generators, so it runs on a throwaway thread and
    // leaves the test thread usable. The later request must fail rather than quietly seed again.
    on_new_thread([] {
        public_bytes(4);
        EXPECT_TRUE(q8z_result_is_ok(q8z_rand_cleanup_thread()));
        Bytes b(4);
        q8z_blob blob{};
        q8z_blob_init(&blob, b.data(), 4);
        q8z_test::clear_errno();
        EXPECT_TRUE(q8z_result_is_error(q8z_get_public_random_data(&blob)));
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), "Q8Z_ERR_NULL");
    });
    // A thread that never drew anything cleans up fine.
    on_new_thread([] { EXPECT_TRUE(q8z_result_is_ok(q8z_rand_cleanup_thread())); });
}

// libcrypto's random requests (RAND_bytes, RAND_priv_bytes, key generation) reach the calling
// thread's private generator once the engine is installed; after q8z_rand_cleanup they no
// longer do, and a new q8z_rand_init installs it again.
// Whether request, run on a fresh thread, draws from that thread's private generator (and not
// from its public one).
template <class Fn>
bool served_by_private_generator(ScriptedEntropy &entropy, Fn request) {
    size_t mixes = 0;
    uint64_t public_before = 0, public_after = 0, private_before = 0, private_after = 0;
    on_new_thread([&] {
        // Any first draw seeds both generators. Doing it before the log is cleared and the
        // counters are read leaves only the request's own effect in the differences.
        public_bytes(1);
        entropy.clear();
        EXPECT_EQ(q8z_get_public_random_bytes_used(&public_before), 0);
        EXPECT_EQ(q8z_get_private_random_bytes_used(&private_before), 0);
        request();
        EXPECT_EQ(q8z_get_public_random_bytes_used(&public_after), 0);
        EXPECT_EQ(q8z_get_private_random_bytes_used(&private_after), 0);
        mixes = entropy.count('m');
    });
    EXPECT_EQ(public_before, public_after);
    // Both signs are needed: the scripted source was asked for a mix, and the private counter
    // rose. An unexpected public draw is reported by the check above instead of changing the
    // answer.
    return mixes > 0 && private_after > private_before;
}

void rand_bytes() {
    unsigned char b[48];
    EXPECT_EQ(RAND_bytes(b, sizeof(b)), 1);
}

void rand_priv_bytes() {
    unsigned char b[48];
    EXPECT_EQ(RAND_priv_bytes(b, sizeof(b)), 1);
}

void ec_keygen() {
    EVP_PKEY *k = EVP_EC_gen("P-256");
    EXPECT_NE(k, nullptr);
    EVP_PKEY_free(k);
}

// libcrypto's random requests (RAND_bytes, RAND_priv_bytes, key generation) reach the calling
// thread's private generator once the engine is installed; after q8z_rand_cleanup they no
// longer do, and a new q8z_rand_init installs it again.
TEST_F(RandomTest, LibcryptoRandomComesFromThePrivateGenerator) {
    {
        ScriptedEntropy entropy;
        EXPECT_TRUE(served_by_private_generator(entropy, rand_bytes));
        EXPECT_TRUE(served_by_private_generator(entropy, rand_priv_bytes));
        EXPECT_TRUE(served_by_private_generator(entropy, ec_keygen));
        EXPECT_EQ(RAND_status(), 1);
    }
    // The scripted source has gone out of scope by now, so the clean-up does not run while that
    // object is alive.
    ASSERT_Q8Z_OK(q8z_rand_cleanup());
    // The source is closed.
    uint8_t b[4];
    EXPECT_Q8Z_FAIL(q8z_rand_urandom_impl(b, sizeof(b)), Q8Z_ERR_NOT_INITIALIZED);
    {
        ScriptedEntropy entropy;
        on_new_thread(rand_bytes);
        EXPECT_EQ(entropy.count('m'), 0u) << "libcrypto's own generator serves after clean-up";
    }
    // Besides proving that the engine can be installed again, this leaves the random module
    // initialised for the tests that follow.
    ASSERT_Q8Z_OK(q8z_rand_init());
    ScriptedEntropy entropy;
    EXPECT_TRUE(served_by_private_generator(entropy, rand_bytes));
}

// RDRAND through the processor seam: a value is good when the carry is set and it is neither 0
// nor all ones; ten bad values in a row fail; good values are written little-endian.
std::deque<std::pair<bool, uint64_t>> g_rdrand_script;
// Each call consumes one scripted pair. An exhausted script answers with the carry clear, so a
// read beyond the script counts as a bad value.
bool scripted_rdrand(uint64_t *out) {
    if (g_rdrand_script.empty()) {
        *out = 0;
        return false;
    }
    const auto [carry, value] = g_rdrand_script.front();
    g_rdrand_script.pop_front();
    *out = value;
    return carry;
}

TEST_F(RandomTest, RdrandSourceRetriesAndWritesLittleEndian) {
    ASSERT_Q8Z_OK(q8z_cpu_set_rdrand_for_testing(scripted_rdrand));
    struct Case {
        std::deque<std::pair<bool, uint64_t>> script;
        uint32_t size;
        const char *expected;  // nullptr: fails
    };
    const uint64_t good1 = 0x0807060504030201ull, good2 = 0x1817161514131211ull;
    std::deque<std::pair<bool, uint64_t>> nine_bad;
    for (int i = 0; i < 9; ++i) {
        // The three kinds of bad value take turns: a plausible number with the carry clear, zero
        // with the carry set, and all ones with the carry set.
        nine_bad.push_back(i % 3 == 0 ? std::pair{false, good1} : i % 3 == 1 ? std::pair{true, uint64_t{0}} : std::pair{true, UINT64_MAX});
    }
    auto nine_bad_then_good = nine_bad;
    nine_bad_then_good.push_back({true, good1});
    auto ten_bad = nine_bad;
    // The tenth bad value uses up the attempts, so the good one behind it must stay unread. In the
    // previous script the good value comes tenth and is still accepted.
    ten_bad.push_back({true, 0});
    ten_bad.push_back({true, good1});
    // Eleven bytes take all of good1 and the three lowest bytes of good2, 11 12 13. The zero-size
    // case has an empty script, so it passes only if no value is needed.
    const Case cases[] = {
        {{{true, good1}, {true, good2}}, 11, "0102030405060708111213"},
        {{{true, good1}}, 8, "0102030405060708"},
        {{}, 0, ""},
        {nine_bad_then_good, 8, "0102030405060708"},
        {ten_bad, 8, nullptr},
    };
    for (const auto &c : cases) {
        g_rdrand_script = c.script;
        Bytes out(c.size);
        if (c.expected == nullptr) {
            EXPECT_Q8Z_FAIL(q8z_rand_rdrand_impl(out.data(), c.size), Q8Z_ERR_RDRAND_FAILED);
        } else {
            EXPECT_Q8Z_OK(q8z_rand_rdrand_impl(out.data(), c.size));
            EXPECT_EQ(q8z_test::to_hex(out), c.expected);
        }
    }
    ASSERT_Q8Z_OK(q8z_cpu_set_rdrand_for_testing(nullptr));
}

// CPUID through the seam: RDRAND is reported from leaf 1, ECX bit 30, when leaf 1 exists; the
// default init then mixes with RDRAND.
uint32_t g_max_leaf = 0;
uint32_t g_leaf1_ecx = 0;
// Follows the CPUID register order EAX, EBX, ECX, EDX: leaf 0 returns the highest leaf in EAX, and
// leaf 1 returns the feature bits in ECX, which is regs[2].
bool fake_cpuid(uint32_t leaf, uint32_t, uint32_t regs[4]) {
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    if (leaf == 0) regs[0] = g_max_leaf;
    if (leaf == 1) regs[2] = g_leaf1_ecx;
    return true;
}

TEST_F(RandomTest, RdrandProbeAndDefaultMixSource) {
    ASSERT_Q8Z_OK(q8z_cpu_set_cpuid_for_testing(fake_cpuid));
    const struct {
        uint32_t max_leaf, ecx;
        bool expected;
    } cases[] = {{0, 1u << 30, false}, {1, 1u << 30, true}, {1, ~(1u << 30), false}, {7, 0xFFFFFFFFu, true}};
    for (const auto &c : cases) {
        g_max_leaf = c.max_leaf;
        g_leaf1_ecx = c.ecx;
        EXPECT_EQ(q8z_cpu_supports_rdrand(), c.expected) << c.max_leaf << " " << c.ecx;
    }
    // With RDRAND present, the default init makes it the mix source.
    g_max_leaf = 1;
    g_leaf1_ecx = 1u << 30;
    ASSERT_Q8Z_OK(q8z_cpu_set_rdrand_for_testing(scripted_rdrand));
    // Sixteen bytes need two 8-byte reads, so the script holds exactly two values; the expected
    // text is that value twice, low byte first.
    g_rdrand_script = {{true, 0x0807060504030201ull}, {true, 0x0807060504030201ull}};
    ASSERT_Q8Z_OK(q8z_rand_init_impl());
    Bytes mix(16);
    q8z_blob blob{};
    q8z_blob_init(&blob, mix.data(), 16);
    EXPECT_TRUE(q8z_result_is_ok(q8z_get_mix_entropy(&blob)));
    EXPECT_EQ(q8z_test::to_hex(mix), "01020304050607080102030405060708");
    // Mixing goes back to the urandom source before the RDRAND hook is removed, so later tests do
    // not depend on the script or on the processor.
    ASSERT_Q8Z_OK(q8z_rand_set_callbacks(q8z_rand_init_impl, q8z_rand_cleanup_impl, q8z_rand_urandom_impl, q8z_rand_urandom_impl));
    ASSERT_Q8Z_OK(q8z_cpu_set_rdrand_for_testing(nullptr));
    ASSERT_Q8Z_OK(q8z_cpu_set_cpuid_for_testing(nullptr));
}

TEST_F(RandomTest, TestHooksNeedUnitTestMode) {
    q8z_in_unit_test_set(false);
    q8z_drbg d{};
    EXPECT_Q8Z_FAIL(q8z_set_private_drbg_for_test(d), Q8Z_ERR_NOT_IN_UNIT_TEST);
    EXPECT_Q8Z_FAIL(q8z_cpu_set_cpuid_for_testing(fake_cpuid), Q8Z_ERR_NOT_IN_UNIT_TEST);
    EXPECT_Q8Z_FAIL(q8z_cpu_set_rdrand_for_testing(scripted_rdrand), Q8Z_ERR_NOT_IN_UNIT_TEST);
    // The fixture does not restore this mode while memory stays initialised, and later tests need
    // their hooks accepted.
    q8z_in_unit_test_set(true);
}

// A generator installed by a test replaces the thread's private generator.
TEST_F(RandomTest, PrivateGeneratorCanBeReplacedInUnitTests) {
    ScriptedEntropy entropy(11);
    on_new_thread([&] {
        // Seeds the thread's own generators first, so that after the clear the log holds just the
        // new generator's seed and the mix for its 24 bytes.
        private_bytes(1);
        entropy.clear();
        q8z_drbg d{};
        Bytes ps = q8z_test::bytes_of("test drbg");
        q8z_blob blob{};
        q8z_blob_init(&blob, ps.data(), static_cast<uint32_t>(ps.size()));
        ASSERT_Q8Z_OK(q8z_drbg_instantiate(&d, &blob, Q8Z_AES_128_CTR_NO_DF_PR));
        ASSERT_Q8Z_OK(q8z_set_private_drbg_for_test(d));  // the thread owns it now
        const Bytes out = private_bytes(24);
        const auto calls = entropy.calls();
        ASSERT_EQ(calls.size(), 2u);
        ps.resize(32, 0);
        // The oracle takes the nine bytes of "test drbg" as personalization, the same bytes that
        // went into the instantiation.
        OracleDrbg oracle("AES-128-CTR", calls[0].bytes, Bytes(ps.begin(), ps.begin() + 9));
        EXPECT_EQ(out, oracle.generate(calls[1].bytes, 24));
    });
}

}  // namespace
