/*
 * Checks HKDF extract, expand, the one-call form and the TLS 1.3 label form against RFC vectors
 * and Python, then the sequence number helpers. Inputs and outputs live in byte vectors, and the
 * library works on them through blobs that point into those vectors, so results are read back from
 * the vectors themselves. A fixture supplies one HMAC state per test, reused by successive calls.
 * Extract comes before expand, because the key it produces feeds the second step.
 */
#include <string>
#include <vector>

#include "q8z/hkdf.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z_test::Bytes;
using q8z_test::from_hex;
using q8z_test::to_hex;

// The blob refers to the vector's own memory, so the vector must outlive it and must not be
// resized while it is in use. An empty vector becomes a null pointer with size 0.
q8z_blob view(Bytes &b) {
    q8z_blob out{};
    EXPECT_EQ(q8z_blob_init(&out, b.empty() ? nullptr : b.data(), static_cast<uint32_t>(b.size())), 0);
    return out;
}

// Creates the HMAC state before each test body and frees it afterwards, so no keyed state carries
// over from one test to the next.
class HkdfTest : public Q8zTest {
  protected:
    q8z_hmac_state hmac{};
    void SetUp() override {
        Q8zTest::SetUp();
        ASSERT_Q8Z_OK(q8z_hmac_new(&hmac));
    }
    void TearDown() override { q8z_hmac_free(&hmac); }
};

TEST_F(HkdfTest, Rfc5869Vectors) {
    struct {
        const char *path;
        q8z_hmac_algorithm alg;
    } files[] = {{"KDF/rfc-5869-HKDF-SHA256.txt", Q8Z_HMAC_SHA256}, {"KDF/rfc-5869-HKDF-SHA1.txt", Q8Z_HMAC_SHA1}};
    size_t checked = 0;
    for (const auto &f : files) {
        for (const auto &r : q8z_test::read_vector_file(f.path, "COUNT")) {
            Bytes ikm = from_hex(r.at("IKM"));
            Bytes salt = from_hex(r.at("salt"));
            Bytes info = from_hex(r.at("info"));
            const size_t len = std::stoul(r.at("L"));
            q8z_blob ikm_b = view(ikm);
            q8z_blob salt_b = view(salt);
            q8z_blob info_b = view(info);

            // Deliberately larger than either hash needs. Extract must shrink the blob's size to
            // the digest length, 32 for SHA-256 or 20 for SHA-1, and that size then bounds both
            // the comparison and the key given to expand.
            Bytes prk(64);
            q8z_blob prk_b = view(prk);
            ASSERT_Q8Z_OK(q8z_hkdf_extract(&hmac, f.alg, &salt_b, &ikm_b, &prk_b));
            EXPECT_EQ(to_hex(prk.data(), prk_b.size), r.at("PRK")) << f.path << " " << r.at("COUNT");

            Bytes okm(len);
            q8z_blob okm_b = view(okm);
            ASSERT_Q8Z_OK(q8z_hkdf_expand(&hmac, f.alg, &prk_b, &info_b, &okm_b));
            EXPECT_EQ(to_hex(okm), r.at("OKM")) << f.path << " " << r.at("COUNT");

            Bytes okm2(len);
            q8z_blob okm2_b = view(okm2);
            // The one-call form must equal extract followed by expand. It reuses the same HMAC
            // state, so leftovers from the earlier steps must not affect it.
            ASSERT_Q8Z_OK(q8z_hkdf(&hmac, f.alg, &salt_b, &ikm_b, &info_b, &okm2_b));
            EXPECT_EQ(okm2, okm);
            ++checked;
        }
    }
    // RFC 5869 has three SHA-256 cases and four SHA-1 cases. An exact count catches a file that
    // was only partly read.
    EXPECT_EQ(checked, 7u);
}

TEST_F(HkdfTest, OutputSizeLimits) {
    Bytes prk(32, 0x01);
    Bytes info;
    q8z_blob prk_b = view(prk);
    q8z_blob info_b = view(info);
    // HKDF numbers its output blocks with a single byte, so at most 255 blocks are possible: 255 *
    // 32 = 8160 bytes for SHA-256.
    Bytes max(255 * 32);
    q8z_blob max_b = view(max);
    ASSERT_Q8Z_OK(q8z_hkdf_expand(&hmac, Q8Z_HMAC_SHA256, &prk_b, &info_b, &max_b));
    const std::string expected = q8z_test::run_python(
        "from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand\n"
        "from cryptography.hazmat.primitives import hashes\n"
        "print(HKDFExpand(hashes.SHA256(), 8160, b'').derive(b'\\x01'*32).hex())");
    EXPECT_EQ(to_hex(max), expected);

    // One byte more, 8161, would need a 256th block. An output of size 0 is refused with the same
    // error.
    Bytes over(255 * 32 + 1);
    q8z_blob over_b = view(over);
    EXPECT_Q8Z_FAIL(q8z_hkdf_expand(&hmac, Q8Z_HMAC_SHA256, &prk_b, &info_b, &over_b), Q8Z_ERR_HKDF_OUTPUT_SIZE);
    q8z_blob empty{};
    EXPECT_Q8Z_FAIL(q8z_hkdf_expand(&hmac, Q8Z_HMAC_SHA256, &prk_b, &info_b, &empty), Q8Z_ERR_HKDF_OUTPUT_SIZE);
    // Eight bytes is an acceptable output length, so the failure has to come from the algorithm,
    // which has no digest.
    Bytes out(8);
    q8z_blob out_b = view(out);
    EXPECT_Q8Z_FAIL(q8z_hkdf_expand(&hmac, Q8Z_HMAC_NONE, &prk_b, &info_b, &out_b), Q8Z_ERR_SAFETY);
}

TEST_F(HkdfTest, ExpandLabelMatchesTls13Traces) {
    // RFC 8448, simple 1-RTT handshake: early secret, then Derive-Secret(., "derived", "").
    Bytes zeros(32, 0);
    Bytes early(64);
    q8z_blob zeros_b = view(zeros);
    q8z_blob early_b = view(early);
    // Without a pre-shared key, TLS 1.3 uses 32 zero bytes as the input key, and a zero salt of
    // hash length, so one blob serves as both.
    ASSERT_Q8Z_OK(q8z_hkdf_extract(&hmac, Q8Z_HMAC_SHA256, &zeros_b, &zeros_b, &early_b));
    EXPECT_EQ(to_hex(early.data(), early_b.size), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");

    Bytes label = q8z_test::bytes_of("derived");
    // SHA-256 of the empty string: the label's context is a transcript hash, and no messages have
    // been hashed at this stage.
    Bytes empty_hash = from_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Bytes derived(32);
    q8z_blob label_b = view(label);
    q8z_blob ctx_b = view(empty_hash);
    q8z_blob derived_b = view(derived);
    ASSERT_Q8Z_OK(q8z_hkdf_expand_label(&hmac, Q8Z_HMAC_SHA256, &early_b, &label_b, &ctx_b, &derived_b));
    EXPECT_EQ(to_hex(derived), "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
}

TEST_F(HkdfTest, ExpandLabelLengthChecks) {
    Bytes secret(32, 7);
    Bytes ctx;
    Bytes out(16);
    q8z_blob secret_b = view(secret);
    q8z_blob ctx_b = view(ctx);
    q8z_blob out_b = view(out);
    // Twelve characters is the longest label accepted here and thirteen is refused. The caller
    // leaves out the "tls13 " prefix, which the function adds itself.
    Bytes twelve = q8z_test::bytes_of("c hs traffic");
    Bytes thirteen = q8z_test::bytes_of("c hs traffic!");
    q8z_blob l12 = view(twelve);
    q8z_blob l13 = view(thirteen);
    ASSERT_Q8Z_OK(q8z_hkdf_expand_label(&hmac, Q8Z_HMAC_SHA256, &secret_b, &l12, &ctx_b, &out_b));
    // Rebuilds the label structure by hand: output length 16 in two bytes, label length 18 (6 for
    // the prefix plus 12), the prefixed label, then a zero context length.
    const std::string expected = q8z_test::run_python(
        "from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand\n"
        "from cryptography.hazmat.primitives import hashes\n"
        "info = (16).to_bytes(2,'big') + bytes([18]) + b'tls13 c hs traffic' + bytes([0])\n"
        "print(HKDFExpand(hashes.SHA256(), 16, info).derive(b'\\x07'*32).hex())");
    EXPECT_EQ(to_hex(out), expected);
    EXPECT_Q8Z_FAIL(q8z_hkdf_expand_label(&hmac, Q8Z_HMAC_SHA256, &secret_b, &l13, &ctx_b, &out_b), Q8Z_ERR_SAFETY);
    // The context length is stored in one byte, so 256 cannot be represented.
    Bytes long_ctx(256, 1);
    q8z_blob long_ctx_b = view(long_ctx);
    EXPECT_Q8Z_FAIL(q8z_hkdf_expand_label(&hmac, Q8Z_HMAC_SHA256, &secret_b, &l12, &long_ctx_b, &out_b),
                    Q8Z_ERR_SAFETY);
}

TEST_F(HkdfTest, SequenceNumbers) {
    // Sequence numbers are big-endian, so a carry moves towards the first byte. The last case
    // reports the record limit, yet the bytes have already wrapped to zero, so a caller must heed
    // the error and not the value.
    struct {
        const char *before;
        const char *after;
        bool ok;
    } cases[] = {
        {"00000000000000ff", "0000000000000100", true},
        {"0000000000000000", "0000000000000001", true},
        {"00ffffffffffffff", "0100000000000000", true},
        {"ffffffffffffffff", "0000000000000000", false},
    };
    for (const auto &c : cases) {
        Bytes seq = from_hex(c.before);
        q8z_blob b = view(seq);
        if (c.ok) {
            ASSERT_Q8Z_OK(q8z_increment_sequence_number(&b));
        } else {
            EXPECT_Q8Z_FAIL(q8z_increment_sequence_number(&b), Q8Z_ERR_RECORD_LIMIT);
        }
        EXPECT_EQ(to_hex(seq), c.after);
    }
    // 0x0102 is 1 * 256 + 2 = 258; reading the bytes in the opposite order would give a very
    // different number.
    Bytes seq = from_hex("0000000000000102");
    q8z_blob b = view(seq);
    uint64_t v = 0;
    ASSERT_Q8Z_OK(q8z_sequence_number_to_uint64(&b, &v));
    EXPECT_EQ(v, 258u);
    EXPECT_Q8Z_FAIL(q8z_sequence_number_to_uint64(nullptr, &v), Q8Z_ERR_NULL);
}

}  // namespace
