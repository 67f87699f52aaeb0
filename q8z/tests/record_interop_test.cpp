// Records both ways between q8z and a stock OpenSSL endpoint: the keys of a handshake OpenSSL
// ran are installed in a q8z connection that takes one endpoint's place; q8z_send must produce
// what SSL_read accepts and q8z_recv must open what SSL_write produced, for every record
// protection from TLS 1.0 to 1.3. The TLS 1.2 Finished values must equal OpenSSL's.
#include <openssl/bio.h>

#include <cstring>

#include "q8z/connection.h"
#include "q8z/random.h"
#include "tests/q8z_ossl_pair.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_prf.h"
#include "tls/q8z_record.h"
#include "tls/q8z_tls13_secrets.h"

namespace {

using q8z_test::Bytes;
using q8z_test::OsslPair;
using q8z_test::OsslPairOptions;

// A googletest suite that moves application data between a q8z connection and an OpenSSL peer,
// once for each cipher row and each side q8z can take. The fixture looks up the q8z suite row,
// adjusts a private copy of it, builds an OsslPair from the matching options and attaches the
// connection to that pair. The order matters: the pair must exist before attach, and attach must
// succeed before any record is sent. After that, q8z_send is checked through peer_read, and
// peer_write through q8z_recv. The Finished tests move no records; they replay the pair's captured
// handshake messages into q8z's transcript hashes.
struct SuiteCase {
    const char *name;
    int version;
    const char *ossl_cipher;
    uint8_t iana[2];
    const q8z_record_algorithm *record_alg;  // null: the row's own
    // True for the TLS 1.0 and 1.1 rows only: OpenSSL 3 does not negotiate those versions above
    // security level 0.
    bool seclevel0;
};

// Some suites appear twice with the same OpenSSL name and IANA bytes, once with the plain record
// algorithm and once with the composite one, so that both q8z code paths meet the same peer. Each
// name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores.
const SuiteCase kCases[] = {
    {"tls12_aes128_gcm", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", {0xc0, 0x2b}, nullptr, false},
    {"tls12_aes256_gcm", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", {0xc0, 0x2c}, nullptr, false},
    {"tls12_chacha20", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", {0xcc, 0xa9}, nullptr, false},
    {"tls12_aes128_sha", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", {0xc0, 0x09}, &q8z_record_alg_aes128_sha, false},
    {"tls12_aes128_sha_composite", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", {0xc0, 0x09},
     &q8z_record_alg_aes128_sha_composite, false},
    {"tls12_aes256_sha", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA", {0xc0, 0x0a}, &q8z_record_alg_aes256_sha, false},
    {"tls12_aes128_sha256", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", {0xc0, 0x23},
     &q8z_record_alg_aes128_sha256, false},
    {"tls12_aes128_sha256_composite", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", {0xc0, 0x23},
     &q8z_record_alg_aes128_sha256_composite, false},
    {"tls12_aes256_sha384", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", {0xc0, 0x24}, nullptr, false},
    {"tls11_aes128_sha", TLS1_1_VERSION, "ECDHE-ECDSA-AES128-SHA", {0xc0, 0x09}, &q8z_record_alg_aes128_sha, true},
    {"tls11_aes128_sha_composite", TLS1_1_VERSION, "ECDHE-ECDSA-AES128-SHA", {0xc0, 0x09},
     &q8z_record_alg_aes128_sha_composite, true},
    {"tls10_aes128_sha", TLS1_VERSION, "ECDHE-ECDSA-AES128-SHA", {0xc0, 0x09}, &q8z_record_alg_aes128_sha, true},
    {"tls10_aes128_sha_composite", TLS1_VERSION, "ECDHE-ECDSA-AES128-SHA", {0xc0, 0x09},
     &q8z_record_alg_aes128_sha_composite, true},
    {"tls13_aes128_gcm", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", {0x13, 0x01}, nullptr, false},
    {"tls13_aes256_gcm", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", {0x13, 0x02}, nullptr, false},
    {"tls13_chacha20", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", {0x13, 0x03}, nullptr, false},
};

struct InteropParam {
    SuiteCase suite;
    // The side q8z plays; OpenSSL is the other one.
    q8z_mode mode;
};

std::string param_name(const ::testing::TestParamInfo<InteropParam> &info) {
    return std::string(info.param.suite.name) + (info.param.mode == Q8Z_CLIENT ? "_q8z_client" : "_q8z_server");
}

// The 16 rows of kCases give 32 parameters, two for each row.
std::vector<InteropParam> all_params() {
    std::vector<InteropParam> out;
    for (const SuiteCase &c : kCases) {
        out.push_back({c, Q8Z_CLIENT});
        out.push_back({c, Q8Z_SERVER});
    }
    return out;
}

// Repeatable data, not random. Since 131 * 256 is a multiple of 256, the first two terms alone
// would repeat every 256 bytes; adding i >> 8 shifts each block by one, so with seed 1 byte 0 is 1
// and byte 256 is 2. Misplaced or repeated chunks therefore show up in the comparison.
Bytes random_bytes(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 8));
    return b;
}

// Everything q8z_recv yields until want bytes arrived or it would block (bounded).
Bytes q8z_read_all(q8z_connection *conn, size_t want) {
    Bytes out;
    uint8_t buf[20000];
    for (int i = 0; i < 1000 && out.size() < want; ++i) {
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        const ssize_t n = q8z_recv(conn, buf, sizeof(buf), &blocked);
        // Errors, blocking and end of stream all just stop the loop. The caller sees them as a
        // short result when it compares the bytes.
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

class RecordInteropTest : public Q8zTest, public ::testing::WithParamInterface<InteropParam> {
  protected:
    void SetUp() override {
        Q8zTest::SetUp();
        const SuiteCase &c = GetParam().suite;
        q8z_cipher_suite *row = nullptr;
        ASSERT_Q8Z_OK(q8z_cipher_suite_from_iana(c.iana, &row));
        // Copied because the two fields changed below must not alter the table's row, which other
        // tests look up as well.
        suite_ = *row;
        suite_.available = 1;
        if (c.record_alg != nullptr) suite_.record_alg = c.record_alg;
        // Asked after the override, so the answer is about the algorithm this case will really
        // use, such as a composite one. A skip in SetUp also keeps the test body from running.
        if (!suite_.record_alg->cipher->is_available()) {
            GTEST_SKIP() << "record cipher not offered by this libcrypto";
        }
        OsslPairOptions options;
        options.version = c.version;
        options.cipher = c.ossl_cipher;
        options.seclevel0 = c.seclevel0;
        // Checked before the pair is built, so a version or cipher this libssl cannot negotiate
        // skips the test instead of failing at ok().
        Q8Z_SKIP_UNLESS(q8z_test::libssl_can(OsslPair::choice(options)));
        pair_ = std::make_unique<OsslPair>(options);
        ASSERT_TRUE(pair_->ok());
        conn_ = std::make_unique<q8z_test::Conn>(GetParam().mode);
        ASSERT_TRUE(pair_->attach(conn_->c, &suite_));
    }
    // attach is given this member's address. Being declared before conn_, it is destroyed after
    // it.
    q8z_cipher_suite suite_{};
    std::unique_ptr<OsslPair> pair_;
    std::unique_ptr<q8z_test::Conn> conn_;
};

TEST_P(RecordInteropTest, RecordsBothWays) {
    q8z_connection *conn = conn_->c;
    uint8_t seed = 1;
    // 16384 is the largest plaintext one TLS record may carry, so 40000 bytes need at least three
    // records.
    for (const size_t size : {size_t{1}, size_t{100}, size_t{16384}, size_t{40000}}) {
        SCOPED_TRACE(size);
        const Bytes out = random_bytes(size, seed++);
        // Starts at the opposite of the expected value, so the check below passes only if q8z_send
        // sets it.
        q8z_blocked_status blocked = Q8Z_BLOCKED_ON_WRITE;
        ASSERT_EQ(q8z_send(conn, out.data(), static_cast<ssize_t>(out.size()), &blocked), static_cast<ssize_t>(size))
            << q8z_strerror_name(q8z_errno);
        EXPECT_EQ(blocked, Q8Z_NOT_BLOCKED);
        EXPECT_EQ(pair_->peer_read(size), out);

        const Bytes in = random_bytes(size, seed++);
        ASSERT_TRUE(pair_->peer_write(in));
        EXPECT_EQ(q8z_read_all(conn, size), in);
        // No decrypted bytes may be left over once the expected amount was read.
        EXPECT_EQ(q8z_peek(conn), 0u);
    }
}

TEST_P(RecordInteropTest, FlippedCiphertextByteIsRefused) {
    q8z_connection *conn = conn_->c;
    // OpenSSL to q8z: a byte near the end of the record (tag, MAC or padding) flipped.
    char *data = nullptr;
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    ASSERT_TRUE(pair_->peer_write(random_bytes(300, 9)));
    // This yields a pointer into the memory BIO's own buffer, so the flip below changes the very
    // bytes q8z will read.
    const long from_peer = BIO_get_mem_data(pair_->io.from_peer, &data);
    ASSERT_GT(from_peer, 20);
    data[from_peer - 20] ^= 0x01;
    uint8_t buf[400];
    q8z_test::clear_errno();
    EXPECT_EQ(q8z_recv(conn, buf, sizeof(buf), &blocked), -1);
    EXPECT_TRUE(q8z_errno == Q8Z_ERR_BAD_MESSAGE || q8z_errno == Q8Z_ERR_DECRYPT) << q8z_strerror_name(q8z_errno);
    EXPECT_TRUE(conn->closed);
    EXPECT_GT(q8z_connection_get_delay(conn), 0u);

    // q8z to OpenSSL (a fresh connection with the same keys: the first one is closed).
    q8z_test::Conn second(GetParam().mode);
    OsslPairOptions options;
    options.version = GetParam().suite.version;
    options.cipher = GetParam().suite.ossl_cipher;
    options.seclevel0 = GetParam().suite.seclevel0;
    OsslPair pair(options);
    ASSERT_TRUE(pair.attach(second.c, &suite_));
    const Bytes out = random_bytes(300, 7);
    ASSERT_EQ(q8z_send(second.c, out.data(), static_cast<ssize_t>(out.size()), &blocked), 300);
    const long pending = BIO_get_mem_data(pair.io.to_peer, &data);
    ASSERT_GT(pending, 20);
    // Counted from the end, so it falls in the last record and leaves an earlier one-byte record
    // intact.
    data[pending - 20] ^= 0x01;
    // (A TLS 1.0 CBC client's first record carries one byte and still arrives.)
    EXPECT_LE(pair.peer_read(300).size(), 1u);
    // The same record unflipped would have been read (control).
    const Bytes again = random_bytes(300, 8);
    // The control needs its own pair and connection, because the OpenSSL end above has already met
    // a bad record.
    q8z_test::Conn third(GetParam().mode);
    OsslPair control(options);
    ASSERT_TRUE(control.attach(third.c, &suite_));
    ASSERT_EQ(q8z_send(third.c, again.data(), static_cast<ssize_t>(again.size()), &blocked), 300);
    EXPECT_EQ(control.peer_read(300), again);
    EXPECT_TRUE(conn->closed);
}

// KeyUpdate exists in TLS 1.3 only.
class Tls13InteropTest : public RecordInteropTest {};

TEST_P(Tls13InteropTest, KeyUpdateBothWays) {
    q8z_connection *conn = conn_->c;
    // OpenSSL updates its keys and asks q8z to do the same.
    ASSERT_EQ(SSL_key_update(pair_->peer(), SSL_KEY_UPDATE_REQUESTED), 1);
    // SSL_key_update only schedules the message. It goes out with the next write, so this data
    // follows the KeyUpdate and is protected with the new keys.
    const Bytes in = random_bytes(500, 3);
    ASSERT_TRUE(pair_->peer_write(in));
    EXPECT_EQ(q8z_read_all(conn, in.size()), in);
    EXPECT_TRUE(conn->key_update_pending);
    // q8z's next record is preceded by its own KeyUpdate; OpenSSL reads both.
    const Bytes out = random_bytes(700, 4);
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    ASSERT_EQ(q8z_send(conn, out.data(), static_cast<ssize_t>(out.size()), &blocked), 700);
    EXPECT_EQ(pair_->peer_read(out.size()), out);
    // And once more in the other direction, q8z asking.
    q8z_blob request{};
    // A handshake header (type and 24-bit length 1), then the one-byte body 1, which is
    // update_requested.
    uint8_t message[5] = {TLS_KEY_UPDATE, 0, 0, 1, 1};
    ASSERT_Q8Z_OK(q8z_blob_init(&request, message, 5));
    ASSERT_EQ(q8z_record_write(conn, TLS_HANDSHAKE, &request), 5);
    ASSERT_Q8Z_OK(q8z_flush(conn, &blocked));
    // The KeyUpdate itself must travel under the old keys, so the sending keys change only after
    // it is written. Without this step the next record would use keys OpenSSL has already left
    // behind.
    ASSERT_Q8Z_OK(q8z_update_application_traffic_keys(conn, conn->mode, Q8Z_KEY_UPDATE_SENDING));
    ASSERT_EQ(q8z_send(conn, out.data(), static_cast<ssize_t>(out.size()), &blocked), 700);
    EXPECT_EQ(pair_->peer_read(out.size()), out);
    // OpenSSL was asked to update too, so its own KeyUpdate comes before this data and q8z must
    // switch its reading keys.
    ASSERT_TRUE(pair_->peer_write(in));
    EXPECT_EQ(q8z_read_all(conn, in.size()), in);
}

INSTANTIATE_TEST_SUITE_P(Suites, RecordInteropTest, ::testing::ValuesIn(all_params()), param_name);

// Keeps the three TLS 1.3 rows, six parameters in all; SSL_key_update fails on earlier versions.
std::vector<InteropParam> tls13_params() {
    std::vector<InteropParam> out;
    for (const InteropParam &p : all_params()) {
        if (p.suite.version == TLS1_3_VERSION) out.push_back(p);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Suites, Tls13InteropTest, ::testing::ValuesIn(tls13_params()), param_name);

// OpenSSL's own TLS 1.0 CBC defence: an empty record before each record of data.
class EmptyFragmentInteropTest : public Q8zTest {};

TEST_F(EmptyFragmentInteropTest, Tls10EmptyRecordsAreRead) {
    OsslPairOptions options;
    options.version = TLS1_VERSION;
    options.cipher = "ECDHE-ECDSA-AES128-SHA";
    options.seclevel0 = true;
    options.ossl_inserts_empty_fragments = true;
    Q8Z_SKIP_UNLESS(q8z_test::libssl_can(OsslPair::choice(options)));
    OsslPair pair(options);
    ASSERT_TRUE(pair.ok());
    const uint8_t iana[2] = {0xc0, 0x09};
    q8z_cipher_suite *row = nullptr;
    ASSERT_Q8Z_OK(q8z_cipher_suite_from_iana(iana, &row));
    q8z_cipher_suite suite = *row;
    suite.record_alg = &q8z_record_alg_aes128_sha;
    q8z_test::Conn conn(Q8Z_CLIENT);
    ASSERT_TRUE(pair.attach(conn.c, &suite));
    const Bytes in = random_bytes(1000, 5);
    ASSERT_TRUE(pair.peer_write(in));
    // q8z_read_all stops at a result of 0, so an empty record that surfaced as a zero-length read
    // would leave the data short and fail here.
    EXPECT_EQ(q8z_read_all(conn.c, in.size()), in);
}

// q8z's transcript fed the captured messages gives OpenSSL's Finished values.
class FinishedInteropTest : public Q8zTest, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(FinishedInteropTest, FinishedValuesEqualOpenSsl) {
    const SuiteCase &c = GetParam();
    OsslPairOptions options;
    options.version = c.version;
    options.cipher = c.ossl_cipher;
    options.seclevel0 = c.seclevel0;
    Q8Z_SKIP_UNLESS(q8z_test::libssl_can(OsslPair::choice(options)));
    OsslPair pair(options);
    ASSERT_TRUE(pair.ok());
    q8z_cipher_suite *row = nullptr;
    ASSERT_Q8Z_OK(q8z_cipher_suite_from_iana(c.iana, &row));
    q8z_test::Conn conn(Q8Z_CLIENT);
    ASSERT_TRUE(pair.attach(conn.c, row));

    // Finished carries 12 bytes of verify data in TLS 1.0 to 1.2.
    uint8_t expected_client[12];
    uint8_t expected_server[12];
    // Both values are read from the OpenSSL client: its own Finished is the client's, its peer's
    // is the server's.
    ASSERT_EQ(SSL_get_finished(pair.client, expected_client, sizeof(expected_client)), 12u);
    ASSERT_EQ(SSL_get_peer_finished(pair.client, expected_server, sizeof(expected_server)), 12u);
    // The client's Finished is the second-to-last message, the server's the last.
    ASSERT_GE(pair.handshake_messages.size(), 3u);
    const size_t n = pair.handshake_messages.size();
    ASSERT_EQ(pair.handshake_messages[n - 2][0], TLS_FINISHED);
    // Feeds everything before the two Finished messages: with n = 10, indexes 0 to 7.
    for (size_t i = 0; i + 2 < n; ++i) {
        q8z_blob b = q8z_test::blob_of(pair.handshake_messages[i]);
        ASSERT_Q8Z_OK(q8z_conn_update_handshake_hashes(conn.c, &b));
    }
    ASSERT_Q8Z_OK(q8z_prf_client_finished(conn.c));
    EXPECT_EQ(q8z_test::to_hex(conn.c->handshake.client_finished, 12), q8z_test::to_hex(expected_client, 12));
    q8z_blob client_finished = q8z_test::blob_of(pair.handshake_messages[n - 2]);
    // The server's Finished also covers the client's, so this message must enter the hashes after
    // the client value is computed and before the server value is.
    ASSERT_Q8Z_OK(q8z_conn_update_handshake_hashes(conn.c, &client_finished));
    ASSERT_Q8Z_OK(q8z_prf_server_finished(conn.c));
    EXPECT_EQ(q8z_test::to_hex(conn.c->handshake.server_finished, 12), q8z_test::to_hex(expected_server, 12));
}

// The rows cover the different PRFs: SHA-256 and SHA-384 in TLS 1.2, and the MD5 and SHA-1
// combination of TLS 1.1 and 1.0. The test does not read record_alg, so it stays null.
const SuiteCase kFinishedCases[] = {
    {"tls12_sha256", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", {0xc0, 0x2b}, nullptr, false},
    {"tls12_sha384", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", {0xc0, 0x2c}, nullptr, false},
    {"tls11", TLS1_1_VERSION, "ECDHE-ECDSA-AES128-SHA", {0xc0, 0x09}, nullptr, true},
    {"tls10", TLS1_VERSION, "ECDHE-ECDSA-AES128-SHA", {0xc0, 0x09}, nullptr, true},
};

std::string suite_name(const ::testing::TestParamInfo<SuiteCase> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Versions, FinishedInteropTest, ::testing::ValuesIn(kFinishedCases), suite_name);

}  // namespace
