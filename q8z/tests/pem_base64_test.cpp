/*
 * Checks base64 coding and PEM parsing on stuffers, which are buffers with separate read and write
 * cursors. Base64 is compared with the RFC 4648 vectors and with Python, while PEM input is
 * generated once per suite by the openssl command line and compared with the DER written from the
 * same objects. Both fixtures own a growable output stuffer that is created for each test and
 * freed after it. Tests that decode more than once into it wipe it before comparing, since the
 * comparison takes in everything still unread.
 */
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "q8z/stuffer.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z_test::Bytes;
using q8z_test::TextStuffer;

// Copies what lies between the read and write cursors without moving either, so the stuffer can
// still be read by the next call.
std::string unread(const q8z_stuffer &s) {
    return std::string(reinterpret_cast<const char *>(s.blob.data) + s.read_cursor, s.write_cursor - s.read_cursor);
}

Bytes unread_bytes(const q8z_stuffer &s) {
    return Bytes(s.blob.data + s.read_cursor, s.blob.data + s.write_cursor);
}

class Base64Test : public Q8zTest {
  protected:
    q8z_stuffer out{};
    void SetUp() override {
        Q8zTest::SetUp();
        ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&out, 0));
    }
    void TearDown() override { EXPECT_EQ(q8z_stuffer_free(&out), 0); }
};

TEST_F(Base64Test, Rfc4648Section10Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[plain, encoded] : vectors) {
        TextStuffer in(plain);
        // Without the wipe the text left by an earlier vector would stand in front of the new
        // output and break the comparison.
        ASSERT_Q8Z_OK(q8z_stuffer_wipe(&out));
        ASSERT_Q8Z_OK(q8z_stuffer_write_base64(&out, &in.s));
        EXPECT_EQ(unread(out), encoded) << plain;

        TextStuffer text(encoded);
        ASSERT_Q8Z_OK(q8z_stuffer_wipe(&out));
        ASSERT_Q8Z_OK(q8z_stuffer_read_base64(&text.s, &out));
        EXPECT_EQ(unread(out), plain) << encoded;
        // The padding belongs to the last group and must be consumed with it, not left behind as
        // unread input.
        EXPECT_TRUE(q8z_stuffer_is_consumed(&text.s));
    }
}

TEST_F(Base64Test, RoundTripOfRandomBytesMatchesPython) {
    // The lengths cover all three remainders modulo 3, hence two, one or no padding characters: 1,
    // 100 and 1000 leave 1, 2 and 47 leave 2, 3 and 48 leave 0.
    for (uint32_t len : {1u, 2u, 3u, 47u, 48u, 100u, 1000u}) {
        Bytes data(len);
        ASSERT_EQ(RAND_bytes(data.data(), static_cast<int>(len)), 1);
        q8z_stuffer in{};
        ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&in, 0));
        ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&in, data.data(), len));
        ASSERT_Q8Z_OK(q8z_stuffer_wipe(&out));
        ASSERT_Q8Z_OK(q8z_stuffer_write_base64(&out, &in));
        const std::string encoded = unread(out);
        // 1000 bytes become 1336 characters, and even those must come out as one line, unlike the
        // wrapped body of a PEM file.
        EXPECT_EQ(encoded.find('\n'), std::string::npos);
        const std::string expected = q8z_test::run_python("import base64; print(base64.b64encode(bytes.fromhex('" +
                                                          q8z_test::to_hex(data) + "')).decode())");
        EXPECT_EQ(encoded, expected) << len;

        q8z_stuffer decoded{};
        ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&decoded, 0));
        ASSERT_Q8Z_OK(q8z_stuffer_read_base64(&out, &decoded));
        EXPECT_EQ(unread_bytes(decoded), data) << len;
        ASSERT_Q8Z_OK(q8z_stuffer_free(&decoded));
        ASSERT_Q8Z_OK(q8z_stuffer_free(&in));
    }
}

// The first two cases are spare bits that a decoder could silently drop. In "Zh==" the h is 33,
// binary 100001, and its low four bits belong to no output byte; in "Zm9=" the 9 is 61, binary
// 111101, and its low two bits are spare. Accepting them would let several texts decode to the
// same bytes.
TEST_F(Base64Test, BadGroupsAreRefused) {
    const char *bad[] = {
        "Zh==",  // second value has low 4 bits set under two paddings
        "Zm9=",  // third value has low 2 bits set under one padding
        "=m9v",  // starts with padding
        "Z===",  // second character is padding
        "Zm=v",  // padding in third place but not in fourth
        "Zm9*",  // invalid fourth character
    };
    for (const char *text : bad) {
        TextStuffer t(text);
        EXPECT_Q8Z_FAIL(q8z_stuffer_read_base64(&t.s, &out), Q8Z_ERR_INVALID_BASE64);
    }
}

// The first group is decoded and stays in the output. The cursor ends at 4, on the bad character
// itself, so a caller can go on parsing from there; PEM needs this to find the hyphens after the
// body.
TEST_F(Base64Test, InvalidFirstCharacterPutsCursorBackAtTheGroup) {
    TextStuffer t("Zm9v*m9v");
    EXPECT_Q8Z_FAIL(q8z_stuffer_read_base64(&t.s, &out), Q8Z_ERR_INVALID_BASE64);
    EXPECT_EQ(t.s.read_cursor, 4u);
    EXPECT_EQ(unread(out), "foo");
}

// Eleven characters make two full groups and three left over. Running out in the middle of a group
// is no error: the call succeeds and leaves the rest for the caller.
TEST_F(Base64Test, TrailingPartialGroupIsLeftUnread) {
    TextStuffer t("Zm9vYmFyZm9");
    ASSERT_Q8Z_OK(q8z_stuffer_read_base64(&t.s, &out));
    EXPECT_EQ(unread(out), "foobar");
    EXPECT_EQ(unread(t.s), "Zm9");
}

// One group decodes to three bytes, one more than this fixed stuffer holds, and it must not grow.
TEST_F(Base64Test, FixedOutputFullFails) {
    q8z_stuffer small{};
    ASSERT_Q8Z_OK(q8z_stuffer_alloc(&small, 2));
    TextStuffer t("Zm9v");
    EXPECT_Q8Z_FAIL(q8z_stuffer_read_base64(&t.s, &small), Q8Z_ERR_STUFFER_IS_FULL);
    ASSERT_Q8Z_OK(q8z_stuffer_free(&small));
    // Padding counts as a base64 character here, while '-' from the URL-safe alphabet and line
    // breaks do not.
    EXPECT_TRUE(q8z_is_base64_char('='));
    EXPECT_TRUE(q8z_is_base64_char('+'));
    EXPECT_FALSE(q8z_is_base64_char('-'));
    EXPECT_FALSE(q8z_is_base64_char('\n'));
}

// PEM files made by the openssl command line in a temporary directory; the DER it writes is
// the oracle.
class PemTest : public Q8zTest {
  protected:
    static std::filesystem::path dir;

    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/q8z_pem_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const std::string d = dir.string();
        // With set -e the first command that fails ends the script with a nonzero status, which
        // the assertion below turns into a suite failure. Each DER file is made from the same
        // certificate or key as its PEM file, so the two must match byte for byte.
        const std::string script =
            "set -e; cd '" + d + "'\n"
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout c1.key -out c1.pem "
            "-subj /CN=one -days 2 2>/dev/null\n"
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout c2.key -out c2.pem "
            "-subj /CN=two -days 2 2>/dev/null\n"
            "openssl x509 -in c1.pem -outform DER -out c1.der\n"
            "openssl x509 -in c2.pem -outform DER -out c2.der\n"
            "openssl ecparam -name prime256v1 -genkey -out ec_params_key.pem\n"
            "openssl ec -in ec_params_key.pem -outform DER -out ec.der 2>/dev/null\n"
            "openssl ec -in ec_params_key.pem -out ec_only.pem 2>/dev/null\n"
            "openssl pkey -in ec_params_key.pem -out pkcs8.pem\n"
            "openssl pkcs8 -topk8 -nocrypt -in pkcs8.pem -outform DER -out pkcs8.der\n"
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa8.pem 2>/dev/null\n"
            "openssl rsa -in rsa8.pem -traditional -out rsa1.pem 2>/dev/null\n"
            "openssl rsa -in rsa8.pem -traditional -outform DER -out rsa1.der 2>/dev/null\n"
            "openssl pkcs8 -topk8 -in pkcs8.pem -v2 aes-128-cbc -passout pass:secret -out enc.pem\n";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the shell opens it.
        std::ofstream(dir / "make.sh") << script;
        ASSERT_EQ(std::system(("/bin/sh '" + (dir / "make.sh").string() + "'").c_str()), 0);
    }

    static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

    // Opened in binary mode because DER files are read through here too. A file that can't be
    // opened gives an empty string, not an error.
    static std::string read(const std::string &name) {
        std::ifstream in(dir / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static Bytes read_bytes(const std::string &name) { return q8z_test::bytes_of(read(name)); }

    q8z_stuffer asn1{};
    void SetUp() override {
        Q8zTest::SetUp();
        ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&asn1, 0));
    }
    void TearDown() override { EXPECT_EQ(q8z_stuffer_free(&asn1), 0); }
};
std::filesystem::path PemTest::dir;

// Goes on behind the inserted text, so a replacement may contain the text searched for: turning
// "\n" into "\r\n" would otherwise find its own line feed again without end. The searched text
// must not be empty.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

TEST_F(PemTest, CertificateMatchesOpensslDer) {
    TextStuffer pem(read("c1.pem"));
    ASSERT_Q8Z_OK(q8z_stuffer_certificate_from_pem(&pem.s, &asn1));
    EXPECT_EQ(unread_bytes(asn1), read_bytes("c1.der"));
    EXPECT_TRUE(q8z_stuffer_is_consumed(&pem.s));
}

TEST_F(PemTest, BackToBackBlocksWithoutLineBreak) {
    std::string first = read("c1.pem");
    while (!first.empty() && first.back() == '\n') first.pop_back();
    // With the line breaks stripped, the five hyphens closing the first block run straight into
    // the five opening the second. The first call must take only its own, or the second call would
    // find no BEGIN line.
    TextStuffer pem(first + read("c2.pem"));
    ASSERT_Q8Z_OK(q8z_stuffer_certificate_from_pem(&pem.s, &asn1));
    EXPECT_EQ(unread_bytes(asn1), read_bytes("c1.der"));
    q8z_stuffer second{};
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&second, 0));
    ASSERT_Q8Z_OK(q8z_stuffer_certificate_from_pem(&pem.s, &second));
    EXPECT_EQ(unread_bytes(second), read_bytes("c2.der"));
    ASSERT_Q8Z_OK(q8z_stuffer_free(&second));
}

TEST_F(PemTest, CrlfAndIndentedBodiesDecodeAlike) {
    const std::string lf = read("c1.pem");
    // The replacements change the BEGIN and END lines as well as the body, so carriage returns and
    // indentation are tolerated around the markers too. Text ahead of the block is skipped as long
    // as it has no hyphen; the case after the loop shows that one hyphen there makes the search
    // fail.
    for (const std::string &variant : {replace_all(lf, "\n", "\r\n"), replace_all(lf, "\n", "\n    "),
                                       "comment line without hyphens\n" + lf}) {
        TextStuffer pem(variant);
        ASSERT_Q8Z_OK(q8z_stuffer_wipe(&asn1));
        ASSERT_Q8Z_OK(q8z_stuffer_certificate_from_pem(&pem.s, &asn1));
        EXPECT_EQ(unread_bytes(asn1), read_bytes("c1.der"));
    }
    TextStuffer hyphen("a comment - with a hyphen\n" + lf);
    EXPECT_Q8Z_FAIL(q8z_stuffer_certificate_from_pem(&hyphen.s, &asn1), Q8Z_ERR_STUFFER_NOT_FOUND);
}

TEST_F(PemTest, MissingEndLineAndWrongLabel) {
    std::string lf = read("c1.pem");
    // Cut just before the END marker, so the body is complete and decodable but the input ends
    // where hyphens are required.
    TextStuffer truncated(lf.substr(0, lf.find("-----END")));
    EXPECT_Q8Z_FAIL(q8z_stuffer_certificate_from_pem(&truncated.s, &asn1), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    TextStuffer key(read("pkcs8.pem"));
    EXPECT_Q8Z_FAIL(q8z_stuffer_certificate_from_pem(&key.s, &asn1), Q8Z_ERR_STUFFER_NOT_FOUND);
    EXPECT_Q8Z_FAIL(q8z_stuffer_data_from_pem(&key.s, &asn1, nullptr), Q8Z_ERR_NULL);
}

// Every row gives the bare key, whatever label wraps it. The three elliptic curve rows hold one
// and the same key, whose DER differs only between the EC and PKCS #8 encodings.
TEST_F(PemTest, PrivateKeyLabels) {
    struct {
        const char *pem;
        const char *der;
    } cases[] = {
        {"rsa1.pem", "rsa1.der"},          // PKCS #1
        {"ec_params_key.pem", "ec.der"},   // EC PARAMETERS block, then EC PRIVATE KEY
        {"ec_only.pem", "ec.der"},         // EC PRIVATE KEY alone
        {"pkcs8.pem", "pkcs8.der"},        // PKCS #8, after the three other attempts
    };
    for (const auto &c : cases) {
        TextStuffer pem(read(c.pem));
        ASSERT_Q8Z_OK(q8z_stuffer_wipe(&asn1));
        ASSERT_Q8Z_OK(q8z_stuffer_private_key_from_pem(&pem.s, &asn1)) << c.pem;
        EXPECT_EQ(unread_bytes(asn1), read_bytes(c.der)) << c.pem;
    }
    TextStuffer enc(read("enc.pem"));
    ASSERT_Q8Z_OK(q8z_stuffer_wipe(&asn1));
    // An encrypted key carries a label of its own that matches none of the accepted ones, so it is
    // reported as not found and no decryption is tried.
    EXPECT_Q8Z_FAIL(q8z_stuffer_private_key_from_pem(&enc.s, &asn1), Q8Z_ERR_STUFFER_NOT_FOUND);
}

TEST_F(PemTest, DhParams) {
    TextStuffer pem(
        "-----BEGIN DH PARAMETERS-----\n"
        "MAYCAQcCAQI=\n"
        "-----END DH PARAMETERS-----\n");
    ASSERT_Q8Z_OK(q8z_stuffer_dhparams_from_pem(&pem.s, &asn1));
    // The DER reads as a sequence of 6 bytes (30 06) holding the integers 7 (02 01 07) and 2 (02
    // 01 02), the prime and the generator. The parser only unwraps the block and does not judge so
    // small a prime.
    EXPECT_EQ(q8z_test::to_hex(unread_bytes(asn1)), "3006020107020102");
}

}  // namespace
