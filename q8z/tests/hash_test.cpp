/*
 * Checks hashing against published vectors, Python's hashlib and fixed rules for sizes, counts and
 * errors. The parameterised tests run once on a state set up through the public calls and once on
 * a state tied directly to the EVP table, so both routes must give the same results. A small
 * wrapper owns the state and routes allocation, init, reset and free, while update and digest go
 * through the public calls on either route. A hash runs as init, updates, digest, and after the
 * digest the state refuses input until it is set up again.
 */
#include <openssl/rand.h>

#include <cctype>
#include <cstring>
#include <string>

#include "crypto/hash_internal.h"
#include "q8z/hash.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z_test::Bytes;
using q8z_test::from_hex;
using q8z_test::to_hex;

// Runs through the public interface (the low-level table outside FIPS mode) or directly
// through the EVP table, which the library selects in FIPS mode.
enum class Impl { Public, Evp };

// Owns one state and releases it by the same route that allocated it. The constructor uses EXPECT
// because GoogleTest's fatal ASSERT macros contain a return statement that constructors cannot
// hold.
struct Hasher {
    Impl impl;
    q8z_hash_state st{};
    explicit Hasher(Impl i) : impl(i) {
        if (impl == Impl::Public) {
            EXPECT_EQ(q8z_hash_new(&st), 0);
        } else {
            // Set by hand because q8z_hash_new is skipped on this route. The later update and
            // digest calls are not told the route, so the state itself has to carry the link to
            // the EVP table.
            st.hash_impl = &q8z_evp_hash;
            EXPECT_EQ(q8z_evp_hash.alloc(&st), 0);
        }
    }
    ~Hasher() {
        if (impl == Impl::Public) {
            q8z_hash_free(&st);
        } else {
            q8z_evp_hash.free(&st);
        }
    }
    int init(q8z_hash_algorithm alg) { return impl == Impl::Public ? q8z_hash_init(&st, alg) : q8z_evp_hash.init(&st, alg); }
    int reset() { return impl == Impl::Public ? q8z_hash_reset(&st) : q8z_evp_hash.reset(&st); }
    int update(const Bytes &b) { return q8z_hash_update(&st, b.data(), static_cast<uint32_t>(b.size())); }
    // Looks up the length from the algorithm stored in the state, so init must have succeeded
    // first. The call finishes the hash; another digest needs an init or reset in between.
    std::string digest() {
        uint8_t size = 0;
        EXPECT_EQ(q8z_hash_digest_size(st.alg, &size), 0);
        uint8_t out[Q8Z_MAX_DIGEST_LEN];
        EXPECT_EQ(q8z_hash_digest(&st, out, size), 0) << q8z_strerror_name(q8z_errno);
        return to_hex(out, size);
    }
};

struct VectorFile {
    const char *path;
    q8z_hash_algorithm alg;
};

const VectorFile kNistFiles[] = {
    {"hashes/SHA1/SHA1ShortMsg.rsp", Q8Z_HASH_SHA1},     {"hashes/SHA1/SHA1LongMsg.rsp", Q8Z_HASH_SHA1},
    {"hashes/SHA2/SHA224ShortMsg.rsp", Q8Z_HASH_SHA224}, {"hashes/SHA2/SHA224LongMsg.rsp", Q8Z_HASH_SHA224},
    {"hashes/SHA2/SHA256ShortMsg.rsp", Q8Z_HASH_SHA256}, {"hashes/SHA2/SHA256LongMsg.rsp", Q8Z_HASH_SHA256},
    {"hashes/SHA2/SHA384ShortMsg.rsp", Q8Z_HASH_SHA384}, {"hashes/SHA2/SHA384LongMsg.rsp", Q8Z_HASH_SHA384},
    {"hashes/SHA2/SHA512ShortMsg.rsp", Q8Z_HASH_SHA512}, {"hashes/SHA2/SHA512LongMsg.rsp", Q8Z_HASH_SHA512},
    {"hashes/MD5/rfc-1321.txt", Q8Z_HASH_MD5},
};

class HashVectorTest : public Q8zTest, public ::testing::WithParamInterface<std::tuple<VectorFile, Impl>> {};

TEST_P(HashVectorTest, MatchesPublishedDigests) {
    const auto &[file, impl] = GetParam();
    const auto records = q8z_test::read_vector_file(file.path);
    // An empty or badly truncated vector file would otherwise let the loop below pass without
    // testing anything.
    ASSERT_GT(records.size(), 5u) << file.path;
    Hasher h(impl);
    size_t checked = 0;
    for (const auto &r : records) {
        // Skipping keeps at() from throwing on an incomplete record, but does not hide it: the
        // count compared after the loop then falls short and the test fails.
        if (!r.count("Len") || !r.count("Msg") || !r.count("MD")) continue;
        Bytes msg = from_hex(r.at("Msg"));
        // Len counts bits, so 24 gives 3 bytes. A Len of 0 empties the message whatever Msg holds.
        msg.resize(std::stoul(r.at("Len")) / 8);
        ASSERT_Q8Z_OK(h.init(file.alg));
        // Feed in two pieces to exercise streaming.
        const size_t half = msg.size() / 2;
        // A 3-byte message splits into 1 and 2 bytes. A 1-byte message gives an empty first piece,
        // so zero-length updates are covered too.
        ASSERT_Q8Z_OK(q8z_hash_update(&h.st, msg.data(), static_cast<uint32_t>(half)));
        ASSERT_Q8Z_OK(q8z_hash_update(&h.st, msg.data() + half, static_cast<uint32_t>(msg.size() - half)));
        EXPECT_EQ(h.digest(), r.at("MD")) << file.path << " Len=" << r.at("Len");
        ++checked;
    }
    EXPECT_EQ(checked, records.size());
}

std::string impl_name(Impl i) { return i == Impl::Public ? "LowLevel" : "Evp"; }

// Builds the test name from the file name without folder or extension, plus the route:
// "hashes/MD5/rfc-1321.txt" on the EVP route becomes "rfc_1321_Evp". GoogleTest accepts only
// letters, digits and underscores here, and names must be unique within the suite.
std::string file_test_name(const ::testing::TestParamInfo<std::tuple<VectorFile, Impl>> &info) {
    std::string path = std::get<0>(info.param).path;
    std::string name = path.substr(path.rfind('/') + 1);
    name = name.substr(0, name.find('.'));
    for (char &c : name) {
        // The cast matters where char is signed: passing a negative value other than EOF to
        // isalnum is undefined.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name + "_" + impl_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(AllFiles, HashVectorTest,
                         ::testing::Combine(::testing::ValuesIn(kNistFiles), ::testing::Values(Impl::Public, Impl::Evp)),
                         file_test_name);

class HashTest : public Q8zTest, public ::testing::WithParamInterface<Impl> {};

TEST_P(HashTest, Md5Sha1IsMd5FollowedBySha1) {
    Hasher h(GetParam());
    // Covers the empty message, a short known one, exactly one 64-byte block, and 1000 bytes,
    // which is 15 blocks plus 40 bytes.
    for (size_t len : {0u, 3u, 64u, 1000u}) {
        Bytes msg(len);
        if (len == 3) {
            msg = q8z_test::bytes_of("abc");
        } else if (len) {
            ASSERT_EQ(RAND_bytes(msg.data(), static_cast<int>(len)), 1);
        }
        ASSERT_Q8Z_OK(h.init(Q8Z_HASH_MD5_SHA1));
        ASSERT_Q8Z_OK(h.update(msg));
        // Python hashes the same bytes, passed as hex, so random input needs no stored answer. The
        // expected text is 32 hex digits of MD5 followed by 40 of SHA-1, matching the 36-byte
        // combined digest.
        const std::string expected = q8z_test::run_python(
            "import hashlib; m=bytes.fromhex('" + to_hex(msg) +
            "'); print(hashlib.md5(m).hexdigest() + hashlib.sha1(m).hexdigest())");
        EXPECT_EQ(h.digest(), expected) << len;
    }
}

TEST_P(HashTest, CopyBranchesARunningHash) {
    Hasher a(GetParam());
    Hasher b(GetParam());
    ASSERT_Q8Z_OK(a.init(Q8Z_HASH_SHA256));
    ASSERT_Q8Z_OK(b.init(Q8Z_HASH_SHA256));
    ASSERT_Q8Z_OK(a.update(q8z_test::bytes_of("ab")));
    // Copied after "ab" and before a receives "c". If the two states shared any running data, b
    // would count 3 bytes and its digest would come out as that of "abc".
    ASSERT_Q8Z_OK(q8z_hash_copy(&b.st, &a.st));
    ASSERT_Q8Z_OK(a.update(q8z_test::bytes_of("c")));
    EXPECT_EQ(b.st.currently_in_hash, 2u);
    EXPECT_EQ(b.digest(), "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");  // SHA-256("ab")
    EXPECT_EQ(a.digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // SHA-256("abc")
    // Reset makes a finished state usable again with the same algorithm and no input, so the
    // digest below is SHA-256 of the empty message.
    ASSERT_Q8Z_OK(a.reset());
    EXPECT_EQ(a.digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_P(HashTest, ReadinessAndSizeChecks) {
    Hasher h(GetParam());
    uint8_t out[64];
    ASSERT_Q8Z_OK(h.init(Q8Z_HASH_SHA1));
    // SHA-1 needs exactly 20 bytes, so 32 is refused even though the buffer could hold it. The
    // refusal must come before the hash is finished, or the later digest could not succeed.
    EXPECT_Q8Z_FAIL(q8z_hash_digest(&h.st, out, 32), Q8Z_ERR_SAFETY);
    EXPECT_EQ(q8z_hash_is_ready_for_input(&h.st), 1) << "wrong-size digest leaves the state ready";
    // A null pointer is accepted when the length is 0 and refused as soon as a byte would be read
    // from it.
    ASSERT_Q8Z_OK(q8z_hash_update(&h.st, nullptr, 0));
    EXPECT_Q8Z_FAIL(q8z_hash_update(&h.st, nullptr, 1), Q8Z_ERR_PRECONDITION_VIOLATION);
    EXPECT_Q8Z_FAIL(q8z_hash_digest(&h.st, nullptr, 20), Q8Z_ERR_PRECONDITION_VIOLATION);
    ASSERT_Q8Z_OK(q8z_hash_digest(&h.st, out, 20));
    EXPECT_EQ(q8z_hash_is_ready_for_input(&h.st), 0);
    EXPECT_Q8Z_FAIL(q8z_hash_update(&h.st, out, 1), Q8Z_ERR_HASH_NOT_READY);
    EXPECT_Q8Z_FAIL(q8z_hash_digest(&h.st, out, 20), Q8Z_ERR_HASH_NOT_READY);
    uint64_t total = 0;
    EXPECT_Q8Z_FAIL(q8z_hash_get_currently_in_hash_total(&h.st, &total), Q8Z_ERR_HASH_NOT_READY);
}

INSTANTIATE_TEST_SUITE_P(BothTables, HashTest, ::testing::Values(Impl::Public, Impl::Evp),
                         [](const ::testing::TestParamInfo<Impl> &p_info) { return impl_name(p_info.param); });

class HashPublicTest : public Q8zTest {};

TEST_F(HashPublicTest, ByteCountsAndBlockPosition) {
    // 130 is 128 + 2 and also 2 * 64 + 2, so the position within the block is 2 for both block
    // sizes while the total stays 130.
    Bytes data(130, 0x61);
    for (auto alg : {Q8Z_HASH_SHA384, Q8Z_HASH_SHA256}) {
        Hasher h(Impl::Public);
        ASSERT_Q8Z_OK(h.init(alg));
        ASSERT_Q8Z_OK(h.update(data));
        uint64_t total = 0;
        uint64_t in_block = 0;
        ASSERT_Q8Z_OK(q8z_hash_get_currently_in_hash_total(&h.st, &total));
        ASSERT_Q8Z_OK(q8z_hash_const_time_get_currently_in_hash_block(&h.st, &in_block));
        EXPECT_EQ(total, 130u);
        EXPECT_EQ(in_block, 2u);
    }
}

TEST_F(HashPublicTest, NoneCountsAndDigestsToNothing) {
    Hasher h(Impl::Public);
    ASSERT_Q8Z_OK(h.init(Q8Z_HASH_NONE));
    ASSERT_Q8Z_OK(h.update(Bytes(10, 1)));
    uint64_t total = 0;
    ASSERT_Q8Z_OK(q8z_hash_get_currently_in_hash_total(&h.st, &total));
    EXPECT_EQ(total, 10u);
    // The marker byte shows that a zero-length digest writes nothing to the buffer.
    uint8_t out[1] = {0xEE};
    ASSERT_Q8Z_OK(q8z_hash_digest(&h.st, out, 0));
    EXPECT_EQ(out[0], 0xEE);
}

TEST_F(HashPublicTest, AlgorithmTableAndFipsRules) {
    // Expected sizes in bytes. The none algorithm has no digest yet still reports a 64-byte block,
    // and the MD5 and SHA-1 pair gives 16 + 20 = 36.
    struct {
        q8z_hash_algorithm alg;
        uint8_t digest;
        uint64_t block;
    } rows[] = {{Q8Z_HASH_NONE, 0, 64},     {Q8Z_HASH_MD5, 16, 64},     {Q8Z_HASH_SHA1, 20, 64},
                {Q8Z_HASH_SHA224, 28, 64},  {Q8Z_HASH_SHA256, 32, 64},  {Q8Z_HASH_SHA384, 48, 128},
                {Q8Z_HASH_SHA512, 64, 128}, {Q8Z_HASH_MD5_SHA1, 36, 64}};
    for (const auto &r : rows) {
        uint8_t d = 0;
        uint64_t b = 0;
        ASSERT_Q8Z_OK(q8z_hash_digest_size(r.alg, &d));
        ASSERT_Q8Z_OK(q8z_hash_block_size(r.alg, &b));
        EXPECT_EQ(d, r.digest);
        EXPECT_EQ(b, r.block);
        EXPECT_TRUE(q8z_hash_is_available(r.alg));
    }
    uint8_t d = 0;
    EXPECT_Q8Z_FAIL(q8z_hash_digest_size(static_cast<q8z_hash_algorithm>(8), &d), Q8Z_ERR_HASH_INVALID_ALGORITHM);
    EXPECT_Q8Z_FAIL(q8z_hash_digest_size(Q8Z_HASH_SHA1, nullptr), Q8Z_ERR_PRECONDITION_VIOLATION);
    EXPECT_FALSE(q8z_hash_is_available(static_cast<q8z_hash_algorithm>(8)));
    // Pins the mode first, since the MD5 permission checks below describe behaviour outside FIPS
    // mode.
    EXPECT_EQ(q8z_is_in_fips_mode(), 0);

    Hasher h(Impl::Public);
    EXPECT_Q8Z_FAIL(h.init(static_cast<q8z_hash_algorithm>(9)), Q8Z_ERR_HASH_INVALID_ALGORITHM);
    EXPECT_Q8Z_FAIL(q8z_hash_allow_md5_for_fips(&h.st), Q8Z_ERR_NULL);
    EXPECT_EQ(q8z_hash_free(nullptr), 0);
    q8z_evp_digest dg{};
    EXPECT_Q8Z_FAIL(q8z_digest_allow_md5_for_fips(&dg), Q8Z_ERR_ALLOW_MD5_FOR_FIPS_FAILED);
    // Starts as true so that the false seen afterwards must have been written by the call.
    bool allowed = true;
    EXPECT_TRUE(q8z_result_is_ok(q8z_digest_is_md5_allowed_for_fips(&dg, &allowed)));
    EXPECT_FALSE(allowed);
}

}  // namespace
