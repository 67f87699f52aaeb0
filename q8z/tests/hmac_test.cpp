/*
 * Checks HMAC and the SSLv3 MAC against RFC vectors and Python, and looks into the state for key
 * residue, block position and the extra work done by the two-round finish. A wrapper owns the
 * state and passes it through init with a key, updates and digest; a reset then allows another
 * message under the same key. Several checks read state fields directly, so renaming them or
 * changing when they are updated affects these tests as well as the library.
 */
#include <string>

#include "q8z/hmac.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z_test::Bytes;
using q8z_test::from_hex;
using q8z_test::to_hex;

// Allocates on construction and frees on destruction, but a new state has no key: init must run
// before update, reset or digest. The state can be keyed again with another algorithm.
struct Mac {
    q8z_hmac_state st{};
    Mac() { EXPECT_EQ(q8z_hmac_new(&st), 0); }
    ~Mac() { q8z_hmac_free(&st); }
    int init(q8z_hmac_algorithm alg, const Bytes &key) {
        return q8z_hmac_init(&st, alg, key.data(), static_cast<uint32_t>(key.size()));
    }
    int update(const Bytes &b) { return q8z_hmac_update(&st, b.data(), static_cast<uint32_t>(b.size())); }
    // Uses the digest size that init stored in the state, so the length always matches the current
    // algorithm. The call finishes the MAC; a reset or a new init must come before the next
    // message.
    std::string digest() {
        uint8_t out[Q8Z_MAX_DIGEST_LEN];
        EXPECT_EQ(q8z_hmac_digest(&st, out, st.digest_size), 0) << q8z_strerror_name(q8z_errno);
        return to_hex(out, st.digest_size);
    }
};

struct VectorFile {
    const char *path;
    q8z_hmac_algorithm alg;
};

class HmacVectorTest : public Q8zTest, public ::testing::WithParamInterface<VectorFile> {};

TEST_P(HmacVectorTest, MatchesRfcVectors) {
    const auto records = q8z_test::read_vector_file(GetParam().path);
    ASSERT_GE(records.size(), 6u);
    Mac m;
    for (const auto &r : records) {
        const Bytes key = from_hex(r.at("Key"));
        const Bytes msg = from_hex(r.at("Msg"));
        ASSERT_Q8Z_OK(m.init(GetParam().alg, key));
        ASSERT_Q8Z_OK(m.update(msg));
        EXPECT_EQ(m.digest(), r.at("MD")) << GetParam().path << " key " << key.size() << " bytes";
        // The keyed state is reused for the next message with a reset.
        ASSERT_Q8Z_OK(q8z_hmac_reset(&m.st));
        // The same message must give the same MAC again, which shows that reset drops the finished
        // message but keeps the key.
        ASSERT_Q8Z_OK(m.update(msg));
        EXPECT_EQ(m.digest(), r.at("MD"));
    }
}

INSTANTIATE_TEST_SUITE_P(Rfc2202And4231, HmacVectorTest,
                         ::testing::Values(VectorFile{"HMAC/rfc-2202-md5.txt", Q8Z_HMAC_MD5},
                                           VectorFile{"HMAC/rfc-2202-sha1.txt", Q8Z_HMAC_SHA1},
                                           VectorFile{"HMAC/rfc-4231-sha224.txt", Q8Z_HMAC_SHA224},
                                           VectorFile{"HMAC/rfc-4231-sha256.txt", Q8Z_HMAC_SHA256},
                                           VectorFile{"HMAC/rfc-4231-sha384.txt", Q8Z_HMAC_SHA384},
                                           VectorFile{"HMAC/rfc-4231-sha512.txt", Q8Z_HMAC_SHA512}),
                         [](const ::testing::TestParamInfo<VectorFile> &p_info) {
                             // Turns "HMAC/rfc-2202-md5.txt" into "rfc_2202_md5", because
                             // GoogleTest does not allow hyphens or slashes in test names.
                             std::string p = p_info.param.path;
                             std::string name = p.substr(p.rfind('/') + 1);
                             name = name.substr(0, name.find('.'));
                             for (char &c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

class HmacTest : public Q8zTest {};

// Computes the reference MAC in Python. Key and message travel as hex, so any byte value, and an
// empty key or message, fits in the script; the hash name is used as a hashlib attribute and must
// be spelled as there, such as "sha384".
std::string python_hmac(const char *hash, const Bytes &key, const Bytes &msg) {
    return q8z_test::run_python("import hmac, hashlib; print(hmac.new(bytes.fromhex('" + to_hex(key) +
                                "'), bytes.fromhex('" + to_hex(msg) + "'), hashlib." + hash + ").hexdigest())");
}

TEST_F(HmacTest, Sha384KeyAtAndPastThePadLength) {
    const Bytes msg = q8z_test::bytes_of("record payload");
    // SHA-384 pads keys to its 128-byte block: 127 bytes get one zero byte, 128 fit exactly, and
    // 129 are hashed down to 48 bytes first.
    for (size_t key_len : {127u, 128u, 129u}) {
        Bytes key(key_len);
        // Multiplying by 7 and keeping the low eight bits gives a different value at each
        // position, so a shifted, swapped or dropped key byte changes the MAC.
        for (size_t i = 0; i < key_len; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
        Mac m;
        ASSERT_Q8Z_OK(m.init(Q8Z_HMAC_SHA384, key));
        ASSERT_Q8Z_OK(m.update(msg));
        EXPECT_EQ(m.digest(), python_hmac("sha384", key, msg)) << key_len;
    }
}

TEST_F(HmacTest, Sslv3MacAgainstPython) {
    // SSLv3 appends the pad to the key instead of XORing the two, with 48 pad bytes for MD5 and 40
    // for SHA-1.
    struct {
        q8z_hmac_algorithm alg;
        const char *hash;
        int pad;
        size_t key_len;
    } cases[] = {{Q8Z_HMAC_SSLv3_MD5, "md5", 48, 16}, {Q8Z_HMAC_SSLv3_SHA1, "sha1", 40, 20}};
    for (const auto &c : cases) {
        Bytes key(c.key_len);
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
        const Bytes msg = q8z_test::bytes_of("sequence, type, length and fragment of one record");
        const std::string k = to_hex(key);
        const std::string p = std::to_string(c.pad);
        // The inner hash covers key, 0x36 pad and message; the outer one covers key, 0x5c pad and
        // the inner result.
        const std::string expected = q8z_test::run_python(
            "import hashlib\nh=lambda d: hashlib." + std::string(c.hash) + "(d).digest()\n"
            "k=bytes.fromhex('" + k + "'); m=bytes.fromhex('" + to_hex(msg) + "')\n"
            "print(h(k + b'\\x5c'*" + p + " + h(k + b'\\x36'*" + p + " + m)).hex())");
        Mac m;
        ASSERT_Q8Z_OK(m.init(c.alg, key));
        // Init has already hashed the key and pad. For MD5 that is 16 + 48 = 64, a full block, so
        // the position is 0; for SHA-1 it is 20 + 40 = 60, so the message starts inside the first
        // block.
        EXPECT_EQ(m.st.currently_in_hash_block, (c.key_len + c.pad) % 64);
        ASSERT_Q8Z_OK(m.update(msg));
        EXPECT_EQ(m.digest(), expected) << c.hash;
    }
}

TEST_F(HmacTest, UpdateSizeLimitAndPreconditions) {
    // Allocated but never keyed, so update and reset must both refuse it.
    q8z_hmac_state fresh{};
    ASSERT_Q8Z_OK(q8z_hmac_new(&fresh));
    uint8_t b = 0;
    EXPECT_Q8Z_FAIL(q8z_hmac_update(&fresh, &b, 1), Q8Z_ERR_PRECONDITION_VIOLATION);
    EXPECT_Q8Z_FAIL(q8z_hmac_reset(&fresh), Q8Z_ERR_PRECONDITION_VIOLATION);
    q8z_hmac_free(&fresh);

    Mac m;
    ASSERT_Q8Z_OK(m.init(Q8Z_HMAC_SHA256, Bytes(32, 1)));
    // 17536 is refused and 17535 is the largest single update accepted.
    const Bytes big(17536, 0x33);
    EXPECT_Q8Z_FAIL(q8z_hmac_update(&m.st, big.data(), 17536), Q8Z_ERR_INTEGER_OVERFLOW);
    // A refused update must leave no trace. The position is still 0 here, and the final MAC covers
    // only the 17535 bytes accepted next, which end at position 63.
    EXPECT_EQ(m.st.currently_in_hash_block, 0u);
    ASSERT_Q8Z_OK(q8z_hmac_update(&m.st, big.data(), 17535));
    EXPECT_EQ(m.st.currently_in_hash_block, 17535u % 64);
    EXPECT_EQ(m.digest(), python_hmac("sha256", Bytes(32, 1), Bytes(17535, 0x33)));

    EXPECT_Q8Z_FAIL(m.init(static_cast<q8z_hmac_algorithm>(9), Bytes(4, 1)), Q8Z_ERR_HMAC_INVALID_ALGORITHM);
    uint8_t out[20];
    ASSERT_Q8Z_OK(m.init(Q8Z_HMAC_SHA1, Bytes(4, 1)));
    EXPECT_Q8Z_FAIL(q8z_hmac_digest(&m.st, out, 19), Q8Z_ERR_SAFETY);
}

TEST_F(HmacTest, TwoRoundFinishAddsDummyBlockOnlyWhenNeeded) {
    // Padding needs one marker byte plus the length field, 8 bytes for 64-byte blocks and 16 for
    // 128-byte ones. So 55 + 1 + 8 = 64 still fits one block and an extra round is added, while 56
    // spills into a second block by itself. For SHA-384 the edge is 111 + 1 + 16 = 128.
    struct {
        q8z_hmac_algorithm alg;
        uint32_t fed;
        bool dummy;
    } cases[] = {{Q8Z_HMAC_SHA1, 55, true},    {Q8Z_HMAC_SHA1, 56, false},  {Q8Z_HMAC_SHA384, 111, true},
                 {Q8Z_HMAC_SHA384, 112, false}, {Q8Z_HMAC_SHA256, 0, true}, {Q8Z_HMAC_SHA256, 63, false}};
    for (const auto &c : cases) {
        Mac plain;
        Mac two;
        const Bytes key(20, 0x0b);
        const Bytes msg(c.fed, 0x61);
        ASSERT_Q8Z_OK(plain.init(c.alg, key));
        ASSERT_Q8Z_OK(two.init(c.alg, key));
        ASSERT_Q8Z_OK(plain.update(msg));
        ASSERT_Q8Z_OK(two.update(msg));
        // Holds because the padded key fills exactly one block at init and each fed length is
        // shorter than a block.
        EXPECT_EQ(two.st.currently_in_hash_block, c.fed);
        uint8_t out[Q8Z_MAX_DIGEST_LEN];
        ASSERT_Q8Z_OK(q8z_hmac_digest_two_compression_rounds(&two.st, out, two.st.digest_size));
        EXPECT_EQ(to_hex(out, two.st.digest_size), plain.digest()) << "the MAC is the same";
        // A digest leaves the inner hash closed to input. Finding it open again, with one full
        // block counted, is the sign that the dummy block was hashed after the real result was
        // taken.
        EXPECT_EQ(q8z_hash_is_ready_for_input(&two.st.inner), c.dummy ? 1 : 0) << c.fed;
        if (c.dummy) {
            uint64_t total = 0;
            ASSERT_Q8Z_OK(q8z_hash_get_currently_in_hash_total(&two.st.inner, &total));
            EXPECT_EQ(total, two.st.hash_block_size);
        }
    }
}

TEST_F(HmacTest, CopyAndVerify) {
    Mac a;
    Mac b;
    ASSERT_Q8Z_OK(a.init(Q8Z_HMAC_SHA512, q8z_test::bytes_of("key")));
    ASSERT_Q8Z_OK(a.update(q8z_test::bytes_of("half ")));
    // The target was allocated but never given a key, so the copy must carry the algorithm, the
    // key and the "half " already hashed. Afterwards each state is fed separately.
    ASSERT_Q8Z_OK(q8z_hmac_copy(&b.st, &a.st));
    ASSERT_Q8Z_OK(a.update(q8z_test::bytes_of("and rest")));
    ASSERT_Q8Z_OK(b.update(q8z_test::bytes_of("and rest")));
    const std::string da = a.digest();
    EXPECT_EQ(da, b.digest());
    EXPECT_EQ(da, python_hmac("sha512", q8z_test::bytes_of("key"), q8z_test::bytes_of("half and rest")));

    uint8_t x[32];
    uint8_t y[32];
    for (int i = 0; i < 32; ++i) x[i] = y[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(q8z_hmac_digest_verify(x, y, 32), 0);
    // Flips one bit in the last byte, so a comparison that stopped early would miss it. Verify
    // returns 0 for equal and -1 for different.
    y[31] ^= 1;
    EXPECT_EQ(q8z_hmac_digest_verify(x, y, 32), -1);
}

TEST_F(HmacTest, PadsHoldNoKeyAfterInit) {
    Mac m;
    ASSERT_Q8Z_OK(m.init(Q8Z_HMAC_SHA256, Bytes(32, 0xEE)));
    // The pad field holds key material while init works, so it must be zero again once init
    // returns.
    for (uint8_t c : m.st.xor_pad) ASSERT_EQ(c, 0);
}

// A key longer than the pad is replaced by its digest, which keys the MAC just as well: that
// digest must not stay behind in the state either.
TEST_F(HmacTest, HashedLongKeyIsNotLeftInTheState) {
    // Each key is longer than its pad, 64 bytes for SHA-256 and SHA-1 and 128 for SHA-384, so init
    // has to take the path that hashes the key.
    struct {
        q8z_hmac_algorithm alg;
        q8z_hash_algorithm hash;
        size_t key_len;
    } rows[] = {{Q8Z_HMAC_SHA256, Q8Z_HASH_SHA256, 131}, {Q8Z_HMAC_SHA384, Q8Z_HASH_SHA384, 129},
                {Q8Z_HMAC_SHA1, Q8Z_HASH_SHA1, 80}};
    for (const auto &r : rows) {
        const Bytes key(r.key_len, 0xC3);
        // Works out separately what init derives from the long key, to have the value that must
        // not be found in the state.
        uint8_t hashed[Q8Z_MAX_DIGEST_LEN];
        uint8_t size = 0;
        ASSERT_Q8Z_OK(q8z_hash_digest_size(r.hash, &size));
        q8z_hash_state h{};
        ASSERT_Q8Z_OK(q8z_hash_new(&h));
        ASSERT_Q8Z_OK(q8z_hash_init(&h, r.hash));
        ASSERT_Q8Z_OK(q8z_hash_update(&h, key.data(), static_cast<uint32_t>(key.size())));
        ASSERT_Q8Z_OK(q8z_hash_digest(&h, hashed, size));
        ASSERT_Q8Z_OK(q8z_hash_free(&h));

        Mac m;
        ASSERT_Q8Z_OK(m.init(r.alg, key));
        EXPECT_NE(to_hex(m.st.inner_digest, size), to_hex(hashed, size)) << r.key_len;
        for (uint8_t c : m.st.xor_pad) ASSERT_EQ(c, 0);
    }
}

TEST_F(HmacTest, AlgorithmTable) {
    // Pad and block sizes agree except for the two SSLv3 entries, whose pads of 48 and 40 bytes go
    // with a 64-byte block. Code that needs one size must not use the other.
    struct {
        q8z_hmac_algorithm alg;
        uint8_t digest;
        uint16_t pad;
        uint16_t block;
    } rows[] = {{Q8Z_HMAC_NONE, 0, 64, 64},         {Q8Z_HMAC_MD5, 16, 64, 64},       {Q8Z_HMAC_SHA1, 20, 64, 64},
                {Q8Z_HMAC_SHA224, 28, 64, 64},      {Q8Z_HMAC_SHA256, 32, 64, 64},    {Q8Z_HMAC_SHA384, 48, 128, 128},
                {Q8Z_HMAC_SHA512, 64, 128, 128},    {Q8Z_HMAC_SSLv3_MD5, 16, 48, 64}, {Q8Z_HMAC_SSLv3_SHA1, 20, 40, 64}};
    for (const auto &r : rows) {
        uint8_t d = 0;
        uint16_t p = 0;
        uint16_t bl = 0;
        ASSERT_Q8Z_OK(q8z_hmac_digest_size(r.alg, &d));
        ASSERT_Q8Z_OK(q8z_hmac_xor_pad_size(r.alg, &p));
        ASSERT_Q8Z_OK(q8z_hmac_hash_block_size(r.alg, &bl));
        EXPECT_EQ(d, r.digest);
        EXPECT_EQ(p, r.pad);
        EXPECT_EQ(bl, r.block);
        EXPECT_TRUE(q8z_hmac_is_available(r.alg));
    }
    EXPECT_FALSE(q8z_hmac_is_available(static_cast<q8z_hmac_algorithm>(9)));
    q8z_hmac_algorithm h{};
    // The combined MD5 and SHA-1 hash has no HMAC counterpart, so the mapping reports an error.
    EXPECT_Q8Z_FAIL(q8z_hash_hmac_alg(Q8Z_HASH_MD5_SHA1, &h), Q8Z_ERR_HASH_INVALID_ALGORITHM);
    ASSERT_Q8Z_OK(q8z_hash_hmac_alg(Q8Z_HASH_SHA384, &h));
    EXPECT_EQ(h, Q8Z_HMAC_SHA384);
    EXPECT_Q8Z_FAIL(q8z_hash_hmac_alg(Q8Z_HASH_SHA1, nullptr), Q8Z_ERR_PRECONDITION_VIOLATION);
}

}  // namespace
