#include <cstring>
#include <string>

#include "q8z/drbg.h"
#include "q8z/random.h"
#include "tests/q8z_rand_test_util.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z_test::Bytes;
using q8z_test::OracleDrbg;
using q8z_test::ScriptedEntropy;

class DrbgTest : public Q8zTest {};

struct Drbg {
    q8z_drbg d{};
    ~Drbg() { q8z_drbg_wipe(&d); }
    int instantiate(Bytes personalization, q8z_drbg_mode mode = Q8Z_AES_128_CTR_NO_DF_PR) {
        q8z_blob ps{};
        q8z_blob_init(&ps, personalization.data(), static_cast<uint32_t>(personalization.size()));
        return q8z_drbg_instantiate(&d, &ps, mode);
    }
    int generate(Bytes &out) {
        q8z_blob b{};
        q8z_blob_init(&b, out.data(), static_cast<uint32_t>(out.size()));
        return q8z_drbg_generate(&d, &b);
    }
    Bytes generate(size_t n) {
        Bytes out(n);
        EXPECT_Q8Z_OK(generate(out));
        return out;
    }
};

// The generator against OpenSSL's CTR-DRBG fed the same entropy: instantiate with the seed
// entropy, then one mix per generate call.
TEST_F(DrbgTest, MatchesOpenSslCtrDrbg) {
    struct Case {
        q8z_drbg_mode mode;
        const char *cipher;
        uint32_t seedlen;
    };
    for (const Case c : {Case{Q8Z_AES_128_CTR_NO_DF_PR, "AES-128-CTR", 32}, Case{Q8Z_AES_256_CTR_NO_DF_PR, "AES-256-CTR", 48}}) {
        SCOPED_TRACE(c.cipher);
        ScriptedEntropy entropy(42);
        Drbg drbg;
        const Bytes pers = q8z_test::public_personalization();
        ASSERT_Q8Z_OK(drbg.instantiate(pers, c.mode));
        std::vector<Bytes> outputs;
        for (size_t n : {17u, 1u, 16u, 8192u, 33u}) {
            outputs.push_back(drbg.generate(n));
        }
        const auto calls = entropy.calls();
        ASSERT_EQ(calls.size(), 6u);
        ASSERT_EQ(calls[0].kind, 's');
        ASSERT_EQ(calls[0].bytes.size(), c.seedlen);
        OracleDrbg oracle(c.cipher, calls[0].bytes, pers);
        for (size_t i = 0; i < outputs.size(); ++i) {
            ASSERT_EQ(calls[i + 1].kind, 'm');
            EXPECT_EQ(q8z_test::to_hex(outputs[i]), q8z_test::to_hex(oracle.generate(calls[i + 1].bytes, outputs[i].size())))
                << "request " << i;
        }
    }
}

TEST_F(DrbgTest, BytesUsedCountsWholeBlocksOfEveryStep) {
    ScriptedEntropy entropy;
    Drbg drbg;
    ASSERT_Q8Z_OK(drbg.instantiate(q8z_test::public_personalization()));
    uint64_t used = 1;
    ASSERT_Q8Z_OK(q8z_drbg_bytes_used(&drbg.d, &used));
    EXPECT_EQ(used, 0u);
    // 32 for the update of the mix-in, 32 for one whole and one partial output block, 32 for
    // the closing update.
    drbg.generate(17);
    ASSERT_Q8Z_OK(q8z_drbg_bytes_used(&drbg.d, &used));
    EXPECT_EQ(used, 96u);
    drbg.generate(8192);
    ASSERT_Q8Z_OK(q8z_drbg_bytes_used(&drbg.d, &used));
    EXPECT_EQ(used, 96u + 32 + 8192 + 32);
    EXPECT_EQ(drbg.d.mixes, 2u);
    EXPECT_Q8Z_FAIL(q8z_drbg_bytes_used(&drbg.d, nullptr), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_drbg_bytes_used(nullptr, &used), Q8Z_ERR_NULL);
}

TEST_F(DrbgTest, RequestOverTheLimitIsRefusedBeforeAnyStateChanges) {
    ScriptedEntropy entropy;
    Drbg drbg;
    ASSERT_Q8Z_OK(drbg.instantiate(q8z_test::public_personalization()));
    drbg.generate(Q8Z_DRBG_GENERATE_LIMIT);
    const q8z_drbg before = drbg.d;
    const size_t mixes_before = entropy.count('m');
    Bytes big(Q8Z_DRBG_GENERATE_LIMIT + 1, 0xAA);
    EXPECT_Q8Z_FAIL(drbg.generate(big), Q8Z_ERR_DRBG_REQUEST_SIZE);
    EXPECT_EQ(std::memcmp(&before, &drbg.d, sizeof(before)), 0);
    EXPECT_EQ(entropy.count('m'), mixes_before);
    EXPECT_EQ(big, Bytes(Q8Z_DRBG_GENERATE_LIMIT + 1, 0xAA));
}

TEST_F(DrbgTest, CounterIncrementCarriesAndWraps) {
    struct Case {
        const char *before;
        const char *after;
    };
    const Case cases[] = {
        {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
        {"000000000000000000000000000000ff", "00000000000000000000000000000100"},
        {"00000000000000000000000000000000", "00000000000000000000000000000001"},
        {"00ffffffffffffffffffffffffffffff", "01000000000000000000000000000000"},
        {"0102030405060708090a0b0c0d0e0ffe", "0102030405060708090a0b0c0d0e0fff"},
    };
    for (const auto &c : cases) {
        Bytes v = q8z_test::from_hex(c.before);
        q8z_increment_drbg_counter(v.data());
        EXPECT_EQ(q8z_test::to_hex(v), c.after) << c.before;
    }
}

// A personalization string longer than seedlen counts with its first seedlen bytes; a shorter one
// is padded with zeros.
// The first n output bytes of a generator instantiated with ps over a fixed entropy stream.
Bytes output_with(const Bytes &ps, size_t n) {
    ScriptedEntropy entropy(7);
    Drbg drbg;
    EXPECT_Q8Z_OK(drbg.instantiate(ps));
    return drbg.generate(n);
}

// A personalization string longer than seedlen counts with its first seedlen bytes; a shorter one
// is padded with zeros.
TEST_F(DrbgTest, PersonalizationIsTruncatedOrZeroPadded) {
    const Bytes long_ps = q8z_test::bytes_of("0123456789abcdefghijklmnopqrstuvwxyzABCD");
    const Bytes first_32(long_ps.begin(), long_ps.begin() + 32);
    const Bytes short_ps = q8z_test::bytes_of("abc");
    Bytes padded = short_ps;
    padded.resize(32, 0);
    EXPECT_EQ(output_with(long_ps, 40), output_with(first_32, 40));
    EXPECT_EQ(output_with(short_ps, 40), output_with(padded, 40));
    // And the personalization does count.
    EXPECT_NE(output_with(short_ps, 16), output_with(long_ps, 16));
}

TEST_F(DrbgTest, LifecycleAndFailingSources) {
    ScriptedEntropy entropy;
    // Wiping a zeroed generator succeeds and leaves it zeroed.
    q8z_drbg zeroed{};
    ASSERT_Q8Z_OK(q8z_drbg_wipe(&zeroed));
    const q8z_drbg all_zero{};
    EXPECT_EQ(std::memcmp(&zeroed, &all_zero, sizeof(zeroed)), 0);

    Drbg drbg;
    ASSERT_Q8Z_OK(drbg.instantiate(q8z_test::public_personalization()));
    // A second instantiation without a wipe would leak the first key schedule.
    EXPECT_Q8Z_FAIL(drbg.instantiate(q8z_test::public_personalization()), Q8Z_ERR_SAFETY);
    drbg.generate(5);
    ASSERT_Q8Z_OK(q8z_drbg_wipe(&drbg.d));
    EXPECT_EQ(std::memcmp(&drbg.d, &all_zero, sizeof(all_zero)), 0);
    Bytes out(16);
    EXPECT_Q8Z_FAIL(drbg.generate(out), Q8Z_ERR_NULL);

    // A failing seed source fails instantiation; a failing mix source fails generation.
    entropy.fail_seed(true);
    EXPECT_LT(drbg.instantiate(q8z_test::public_personalization()), 0);
    ASSERT_Q8Z_OK(q8z_drbg_wipe(&drbg.d));
    entropy.fail_seed(false);
    ASSERT_Q8Z_OK(drbg.instantiate(q8z_test::public_personalization()));
    entropy.fail_mix(true);
    EXPECT_LT(drbg.generate(out), 0);

    EXPECT_Q8Z_FAIL(q8z_drbg_instantiate(nullptr, nullptr, Q8Z_AES_128_CTR_NO_DF_PR), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_drbg_wipe(nullptr), Q8Z_ERR_NULL);
    Drbg bad_mode;
    EXPECT_Q8Z_FAIL(bad_mode.instantiate(q8z_test::public_personalization(), static_cast<q8z_drbg_mode>(2)), Q8Z_ERR_DRBG);
}

}  // namespace
