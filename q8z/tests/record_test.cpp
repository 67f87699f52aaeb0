// The record layer between two q8z connections sharing keys: byte-exact record shapes, record
// versions, the clear TLS 1.3 ChangeCipherSpec, record sizing, the send retry contract, q8z_recv
// with a small buffer and q8z_peek, the record size limit, header checks, the constant-time CBC
// check and the TLS 1.3 inner content type.
#include <cstring>

#include "q8z/connection.h"
#include "tests/q8z_rand_test_util.h"
#include "tests/q8z_record_pair.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_alerts.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_record.h"

namespace {

using q8z_test::Bytes;
using q8z_test::BytePipe;
using q8z_test::RecordPair;
using q8z_test::to_hex;

q8z_cipher_suite row_of(uint8_t a, uint8_t b, const q8z_record_algorithm *record_alg = nullptr) {
    const uint8_t iana[2] = {a, b};
    q8z_cipher_suite *s = nullptr;
    EXPECT_EQ(q8z_cipher_suite_from_iana(iana, &s), 0);
    q8z_cipher_suite row = *s;
    row.available = 1;
    if (record_alg != nullptr) row.record_alg = record_alg;
    return row;
}

// The records of a byte stream: each header with its body.
std::vector<Bytes> records_of(const Bytes &wire) {
    std::vector<Bytes> out;
    size_t pos = 0;
    while (pos + 5 <= wire.size()) {
        const size_t len = (static_cast<size_t>(wire[pos + 3]) << 8) | wire[pos + 4];
        out.emplace_back(wire.begin() + static_cast<long>(pos),
                         wire.begin() + static_cast<long>(std::min(wire.size(), pos + 5 + len)));
        pos += 5 + len;
    }
    return out;
}

Bytes payload(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

ssize_t send_all(q8z_connection *conn, const Bytes &data) {
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    return q8z_send(conn, data.data(), static_cast<ssize_t>(data.size()), &blocked);
}

Bytes recv_all(q8z_connection *conn, size_t want) {
    Bytes out;
    uint8_t buf[17000];
    for (int i = 0; i < 200 && out.size() < want; ++i) {
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        const ssize_t n = q8z_recv(conn, buf, sizeof(buf), &blocked);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

class RecordTest : public Q8zTest {};

TEST_F(RecordTest, RecordShapesOfTheParts) {
    struct Case {
        const char *name;
        q8z_cipher_suite row;
        uint8_t version;
        q8z_mode sender;
        size_t size;
        const char *header;
        size_t record_length;
    };
    const Case cases[] = {
        // 5 + 8 explicit nonce + 100 + 16 tag.
        {"tls12 gcm", row_of(0xc0, 0x2f), Q8Z_TLS12, Q8Z_CLIENT, 100, "170303007c", 129},
        // 5 + 100 + 1 inner type + 16 tag.
        {"tls13 gcm", row_of(0x13, 0x01), Q8Z_TLS13, Q8Z_CLIENT, 100, "1703030075", 122},
        // MAC 20, p = 16 - (21 + 1) % 16 = 10: 1 + 20 + 10 + 1 = 32.
        {"tls10 cbc", row_of(0xc0, 0x13, &q8z_record_alg_aes128_sha), Q8Z_TLS10, Q8Z_SERVER, 1, "1703010020", 37},
        // The same with a 16-byte explicit IV.
        {"tls11 cbc", row_of(0xc0, 0x13, &q8z_record_alg_aes128_sha), Q8Z_TLS11, Q8Z_SERVER, 1, "1703020030", 53},
        // ChaCha20-Poly1305 has no explicit nonce.
        {"tls12 chacha", row_of(0xcc, 0xa8), Q8Z_TLS12, Q8Z_SERVER, 100, "1703030074", 121},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        q8z_cipher_suite row = c.row;
        RecordPair pair(&row, c.version);
        ASSERT_TRUE(pair.ok()) << q8z_strerror_name(q8z_errno);
        q8z_connection *sender = c.sender == Q8Z_CLIENT ? pair.client : pair.server;
        q8z_connection *receiver = c.sender == Q8Z_CLIENT ? pair.server : pair.client;
        BytePipe &pipe = c.sender == Q8Z_CLIENT ? pair.c2s : pair.s2c;
        const Bytes data = payload(c.size);
        ASSERT_EQ(send_all(sender, data), static_cast<ssize_t>(c.size)) << q8z_strerror_name(q8z_errno);
        const Bytes wire(pipe.bytes.begin(), pipe.bytes.end());
        ASSERT_EQ(records_of(wire).size(), 1u);
        EXPECT_EQ(wire.size(), c.record_length);
        EXPECT_EQ(to_hex(wire.data(), 5), c.header);
        EXPECT_EQ(recv_all(receiver, c.size), data);
    }
}

TEST_F(RecordTest, RecordVersionBeforeAndAfterTheServerAnswers) {
    q8z_test::Conn client(Q8Z_CLIENT);
    BytePipe out;
    BytePipe in;
    q8z_test::PipeEnd end{&out, &in};
    ASSERT_Q8Z_OK(q8z_connection_set_send_cb(client.c, &q8z_test::PipeEnd::send));
    ASSERT_Q8Z_OK(q8z_connection_set_send_ctx(client.c, &end));
    uint8_t hello[] = {1, 0, 0, 0};
    q8z_blob b{hello, sizeof(hello), 0, 0};
    struct Case {
        uint8_t server_version;
        int early_data_state;
        const char *header;
    };
    // Unknown server version: 03 01 (03 03 with early data requested); known: capped at 03 03.
    const Case cases[] = {{0, 0, "1603010004"}, {0, 1, "1603030004"}, {Q8Z_TLS12, 0, "1603030004"},
                          {Q8Z_TLS13, 0, "1603030004"}, {Q8Z_TLS11, 0, "1603020004"}};
    for (const Case &c : cases) {
        client.c->server_protocol_version = c.server_version;
        client.c->actual_protocol_version = c.server_version != 0 ? c.server_version : Q8Z_TLS13;
        client.c->early_data_state = c.early_data_state;
        ASSERT_EQ(q8z_record_write(client.c, TLS_HANDSHAKE, &b), 4) << q8z_strerror_name(q8z_errno);
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        ASSERT_Q8Z_OK(q8z_flush(client.c, &blocked));
        EXPECT_EQ(to_hex(out.take_all()), std::string(c.header) + "01000000");
    }
    client.c->early_data_state = 0;
    // No application data before keys exist.
    EXPECT_Q8Z_FAIL(q8z_record_write(client.c, TLS_APPLICATION_DATA, &b), Q8Z_ERR_ENCRYPT);
}

TEST_F(RecordTest, Tls13ChangeCipherSpecGoesOutInClear) {
    q8z_cipher_suite row = row_of(0x13, 0x01);
    RecordPair pair(&row, Q8Z_TLS13);
    ASSERT_TRUE(pair.ok());
    uint8_t ccs[] = {1};
    q8z_blob b{ccs, 1, 0, 0};
    ASSERT_EQ(q8z_record_write(pair.server, TLS_CHANGE_CIPHER_SPEC, &b), 1);
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    ASSERT_Q8Z_OK(q8z_flush(pair.server, &blocked));
    EXPECT_EQ(to_hex(pair.s2c.take_all()), "140303000101");
    // The protected direction is untouched: application data still flows.
    const Bytes data = payload(10);
    ASSERT_EQ(send_all(pair.server, data), 10);
    EXPECT_EQ(recv_all(pair.client, 10), data);
}

TEST_F(RecordTest, DynamicRecordSizingAndTheTls10CbcSplit) {
    q8z_cipher_suite gcm = row_of(0xc0, 0x2f);
    {
        RecordPair pair(&gcm, Q8Z_TLS12);
        ASSERT_TRUE(pair.ok());
        ASSERT_Q8Z_OK(q8z_connection_prefer_throughput(pair.client));
        ASSERT_EQ(send_all(pair.client, payload(5000)), 5000);
        EXPECT_EQ(records_of(pair.c2s.take_all()).size(), 1u);
    }
    {
        RecordPair pair(&gcm, Q8Z_TLS12);
        ASSERT_TRUE(pair.ok());
        ASSERT_Q8Z_OK(q8z_connection_prefer_throughput(pair.client));
        ASSERT_Q8Z_OK(q8z_connection_set_dynamic_record_threshold(pair.client, 10000, 0));
        ASSERT_EQ(send_all(pair.client, payload(5000)), 5000);
        std::vector<size_t> sizes;
        for (const Bytes &r : records_of(pair.c2s.take_all())) sizes.push_back(r.size() - 5 - 8 - 16);
        EXPECT_EQ(sizes, (std::vector<size_t>{1391, 1391, 1391, 827}));
    }
    q8z_cipher_suite cbc = row_of(0xc0, 0x13, &q8z_record_alg_aes128_sha);
    RecordPair pair(&cbc, Q8Z_TLS10);
    ASSERT_TRUE(pair.ok());
    const Bytes data = payload(3000);
    ASSERT_EQ(send_all(pair.client, data), 3000);
    const auto client_records = records_of(Bytes(pair.c2s.bytes.begin(), pair.c2s.bytes.end()));
    ASSERT_EQ(client_records.size(), 2u);
    EXPECT_EQ(client_records[0].size(), 5u + 32u);  // one byte, MAC and padding
    EXPECT_EQ(recv_all(pair.server, 3000), data);
    ASSERT_EQ(send_all(pair.server, data), 3000);
    EXPECT_EQ(records_of(Bytes(pair.s2c.bytes.begin(), pair.s2c.bytes.end())).size(), 1u);
    EXPECT_EQ(recv_all(pair.client, 3000), data);
}

TEST_F(RecordTest, BlockedSendRetryContract) {
    q8z_cipher_suite gcm = row_of(0xc0, 0x2f);
    RecordPair pair(&gcm, Q8Z_TLS12);
    ASSERT_TRUE(pair.ok());
    ASSERT_Q8Z_OK(q8z_connection_prefer_throughput(pair.client));
    const Bytes data = payload(40000);
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    // The callback takes a few bytes of the first record, then reports EAGAIN.
    pair.c2s.send_budget = 7;
    q8z_test::clear_errno();
    EXPECT_EQ(q8z_send(pair.client, data.data(), 40000, &blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_IO_BLOCKED);
    EXPECT_EQ(blocked, Q8Z_BLOCKED_ON_WRITE);
    // The retry first sends the rest of the record; a retry with a shorter buffer than what was
    // already encrypted is then refused.
    pair.c2s.send_budget = 16384 + 29 - 7;
    EXPECT_Q8Z_FAIL(q8z_send(pair.client, data.data(), 100, &blocked), Q8Z_ERR_SEND_SIZE);
    // Room for part of the second record: the first record's bytes are reported as sent.
    pair.c2s.send_budget = 100;
    const ssize_t first = q8z_send(pair.client, data.data(), 40000, &blocked);
    EXPECT_EQ(first, 16384);
    EXPECT_EQ(blocked, Q8Z_BLOCKED_ON_WRITE);
    // The caller advances the buffer by what was sent.
    pair.c2s.send_budget = -1;
    const ssize_t rest = q8z_send(pair.client, data.data() + first, 40000 - first, &blocked);
    EXPECT_EQ(rest, 40000 - first);
    EXPECT_EQ(blocked, Q8Z_NOT_BLOCKED);
    EXPECT_EQ(recv_all(pair.server, 40000), data);
}

TEST_F(RecordTest, SmallReceiveBufferAndPeek) {
    q8z_cipher_suite gcm = row_of(0xc0, 0x2f);
    RecordPair pair(&gcm, Q8Z_TLS12);
    ASSERT_TRUE(pair.ok());
    const Bytes data = payload(100);
    ASSERT_EQ(send_all(pair.client, data), 100);
    uint8_t buf[10];
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    ASSERT_EQ(q8z_recv(pair.server, buf, sizeof(buf), &blocked), 10);
    EXPECT_EQ(blocked, Q8Z_BLOCKED_ON_READ);
    EXPECT_EQ(q8z_peek(pair.server), 90u);
    EXPECT_EQ(Bytes(buf, buf + 10), Bytes(data.begin(), data.begin() + 10));
    const uint64_t calls = pair.c2s.recv_calls;
    ASSERT_EQ(q8z_recv(pair.server, buf, sizeof(buf), &blocked), 10);
    EXPECT_EQ(pair.c2s.recv_calls, calls);
    EXPECT_EQ(Bytes(buf, buf + 10), Bytes(data.begin() + 10, data.begin() + 20));
    EXPECT_EQ(q8z_peek(pair.server), 80u);
    // Nothing more: would block.
    uint8_t rest[200];
    ASSERT_EQ(q8z_recv(pair.server, rest, sizeof(rest), &blocked), 80);
    EXPECT_EQ(blocked, Q8Z_NOT_BLOCKED);
    q8z_test::clear_errno();
    EXPECT_EQ(q8z_recv(pair.server, rest, sizeof(rest), &blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_IO_BLOCKED);
    // End of stream without the peer's close_notify: not blocked, and told apart from a clean end.
    pair.c2s.eof = true;
    EXPECT_EQ(q8z_recv(pair.server, rest, sizeof(rest), &blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_SHUTDOWN_CLOSED);
    EXPECT_EQ(blocked, Q8Z_NOT_BLOCKED);
    EXPECT_TRUE(pair.server->closed);
}

// A record that cannot be finished (here: its explicit IV or random first block cannot be drawn,
// after its room in out was taken) leaves nothing that a later flush would send, and the
// connection's MAC and sequence number as they were: the next record goes out whole and is read.
TEST_F(RecordTest, ARecordThatCannotBeFinishedLeavesNothingToSend) {
    const struct {
        const char *name;
        q8z_cipher_suite row;
        uint8_t version;
    } cases[] = {
        {"tls12 aes128 cbc sha", row_of(0xc0, 0x13, &q8z_record_alg_aes128_sha), Q8Z_TLS12},
        {"tls12 aes256 cbc sha384", row_of(0xc0, 0x28, &q8z_record_alg_aes256_sha384), Q8Z_TLS12},
        {"tls12 3des", row_of(0x00, 0x0a, &q8z_record_alg_3des_sha), Q8Z_TLS12},
        {"tls11 stitched sha", row_of(0xc0, 0x13, &q8z_record_alg_aes128_sha_composite), Q8Z_TLS11},
        {"tls12 stitched sha256", row_of(0xc0, 0x27, &q8z_record_alg_aes128_sha256_composite), Q8Z_TLS12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.row.record_alg->cipher->is_available()) continue;
        q8z_cipher_suite row = c.row;
        RecordPair pair(&row, c.version);
        ASSERT_TRUE(pair.ok());
        ASSERT_EQ(send_all(pair.client, payload(30)), 30);
        ASSERT_EQ(recv_all(pair.server, 30), payload(30));
        {
            q8z_test::ScriptedEntropy entropy;
            entropy.fail_seed(true);
            entropy.fail_mix(true);
            EXPECT_EQ(send_all(pair.client, Bytes(40, 0xee)), -1);
            EXPECT_EQ(q8z_stuffer_data_available(&pair.client->out), 0u);
            q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
            EXPECT_EQ(q8z_flush(pair.client, &blocked), 0);
            EXPECT_TRUE(pair.c2s.bytes.empty());
        }
        for (const size_t n : {size_t{50}, size_t{1}}) {
            ASSERT_EQ(send_all(pair.client, payload(n)), static_cast<ssize_t>(n)) << q8z_strerror_name(q8z_errno);
            EXPECT_EQ(recv_all(pair.server, n), payload(n)) << q8z_strerror_name(q8z_errno);
        }
    }
}

// A receiving connection fed raw bytes.
struct RawReceiver {
    q8z_test::Conn conn{Q8Z_SERVER};
    BytePipe in;
    BytePipe out;
    q8z_test::PipeEnd end{&out, &in};
    RawReceiver() {
        EXPECT_EQ(q8z_connection_set_recv_cb(conn.c, &q8z_test::PipeEnd::recv), 0);
        EXPECT_EQ(q8z_connection_set_recv_ctx(conn.c, &end), 0);
        EXPECT_EQ(q8z_connection_set_send_cb(conn.c, &q8z_test::PipeEnd::send), 0);
        EXPECT_EQ(q8z_connection_set_send_ctx(conn.c, &end), 0);
    }
    void feed(const std::string &hex) {
        const Bytes b = q8z_test::from_hex(hex);
        in.bytes.insert(in.bytes.end(), b.begin(), b.end());
    }
    int read_record(uint8_t *type) {
        int sslv2 = 0;
        q8z_test::clear_errno();
        return q8z_read_full_record(conn.c, type, &sslv2);
    }
};

TEST_F(RecordTest, HeaderChecksAndTheRecordSizeLimit) {
    uint8_t type = 0;
    {
        // Before the version is known any version is accepted.
        RawReceiver r;
        r.feed("1603010005" "0100000100");
        ASSERT_Q8Z_OK(r.read_record(&type));
        EXPECT_EQ(type, TLS_HANDSHAKE);
    }
    q8z_cipher_suite gcm12 = row_of(0xc0, 0x2f);
    q8z_cipher_suite gcm13 = row_of(0x13, 0x01);
    struct Case {
        uint8_t version;
        q8z_cipher_suite *reading;  // the suite the client's records are read with; none: in clear
        const char *header;
        bool accepted;
    };
    const Case cases[] = {
        {Q8Z_TLS12, nullptr, "1603010005", false},  // wrong version once TLS 1.2 is established
        {Q8Z_TLS12, nullptr, "1603030005", true},
        {Q8Z_TLS13, nullptr, "1603040005", false},  // TLS 1.3 records carry 03 03
        {Q8Z_TLS12, nullptr, "1603034000", true},   // 16384 bytes in clear
        {Q8Z_TLS12, nullptr, "1603034001", false},  // one more: refused before the body is read
        {Q8Z_TLS13, nullptr, "1503034001", false},
        {Q8Z_TLS12, &gcm12, "1603034800", true},    // protected: 16384 + 2048
        {Q8Z_TLS12, &gcm12, "1603034801", false},
        {Q8Z_TLS13, &gcm13, "1703034100", true},    // 16384 + 256
        {Q8Z_TLS13, &gcm13, "1703034101", false},
        {Q8Z_TLS12, nullptr, "16030bffff", false},
        // Once TLS 1.3 protects the direction only application_data may carry it; the
        // compatibility ChangeCipherSpec of the handshake is the one record still in clear.
        {Q8Z_TLS13, &gcm13, "1603030020", false},
        {Q8Z_TLS13, &gcm13, "1503030020", false},
        {Q8Z_TLS13, &gcm13, "1803030020", false},
        {Q8Z_TLS13, &gcm13, "1403030001", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        RawReceiver r;
        r.conn.c->actual_protocol_version = c.version;
        r.conn.c->version_established = 1;
        if (c.reading != nullptr) {
            r.conn.c->secure.cipher_suite = c.reading;
            r.conn.c->client = &r.conn.c->secure;
        }
        r.feed(c.header);
        const int rc = r.read_record(&type);
        EXPECT_EQ(rc, -1);
        // Accepted headers wait for their body; refused ones fail at once, under blinding.
        EXPECT_EQ(q8z_errno, c.accepted ? Q8Z_ERR_IO_BLOCKED : Q8Z_ERR_BAD_MESSAGE) << q8z_strerror_name(q8z_errno);
        EXPECT_EQ(r.conn.c->closed, c.accepted ? 0 : 1);
    }
    {
        // An SSLv2-format record during application data.
        RawReceiver r;
        r.feed("800b0100030000000000000000");
        uint8_t buf[10];
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        q8z_test::clear_errno();
        EXPECT_EQ(q8z_recv(r.conn.c, buf, sizeof(buf), &blocked), -1);
        EXPECT_EQ(q8z_errno, Q8Z_ERR_BAD_MESSAGE);
    }
    {
        // Application data in clear is refused.
        RawReceiver r;
        r.feed("1703030003616263");
        EXPECT_EQ(r.read_record(&type), -1);
        EXPECT_EQ(q8z_errno, Q8Z_ERR_DECRYPT);
    }
}

TEST_F(RecordTest, Tls13InnerContentType) {
    struct Case {
        const char *plaintext;
        int type;  // -1: refused
        const char *rest;
    };
    const Case cases[] = {{"050516000000", 22, "0505"}, {"0505170000", 23, "0505"}, {"15", 21, ""},
                          {"000000", -1, ""},           {"", -1, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plaintext);
        q8z_stuffer s{};
        ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&s, 16));
        const Bytes b = q8z_test::from_hex(c.plaintext);
        ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&s, b.data(), static_cast<uint32_t>(b.size())));
        uint8_t type = 0;
        if (c.type < 0) {
            EXPECT_Q8Z_FAIL(q8z_tls13_parse_record_type(&s, &type), Q8Z_ERR_STUFFER_OUT_OF_DATA);
        } else {
            ASSERT_Q8Z_OK(q8z_tls13_parse_record_type(&s, &type));
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(to_hex(s.blob.data + s.read_cursor, q8z_stuffer_data_available(&s)), c.rest);
        }
        ASSERT_Q8Z_OK(q8z_stuffer_free(&s));
    }
    q8z_stuffer big{};
    ASSERT_Q8Z_OK(q8z_stuffer_growable_alloc(&big, 16402));
    const Bytes fill(16402, 0x17);
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&big, fill.data(), 16402));
    uint8_t type = 0;
    EXPECT_Q8Z_FAIL(q8z_tls13_parse_record_type(&big, &type), Q8Z_ERR_MAX_INNER_PLAINTEXT_SIZE);
    ASSERT_Q8Z_OK(q8z_stuffer_free(&big));
}

// The constant-time CBC check over a decrypted record of payload, MAC, padding.
class CbcCheckTest : public Q8zTest {
  protected:
    int check(uint8_t version, const Bytes &record_payload, const Bytes &padding, bool corrupt_mac = false) {
        q8z_test::Conn conn(Q8Z_SERVER);
        conn.c->actual_protocol_version = version;
        const q8z_hmac_algorithm alg = version == Q8Z_SSLv3 ? Q8Z_HMAC_SSLv3_SHA1 : Q8Z_HMAC_SHA1;
        const Bytes key(20, 0x0b);
        q8z_hmac_state mac{};
        EXPECT_EQ(q8z_hmac_new(&mac), 0);
        EXPECT_EQ(q8z_hmac_init(&mac, alg, key.data(), 20), 0);
        Bytes decrypted = record_payload;
        uint8_t digest[20];
        EXPECT_EQ(q8z_hmac_update(&mac, record_payload.data(), static_cast<uint32_t>(record_payload.size())), 0);
        EXPECT_EQ(q8z_hmac_digest(&mac, digest, 20), 0);
        if (corrupt_mac) digest[3] ^= 1;
        decrypted.insert(decrypted.end(), digest, digest + 20);
        decrypted.insert(decrypted.end(), padding.begin(), padding.end());
        EXPECT_EQ(q8z_hmac_reset(&mac), 0);
        q8z_blob d = q8z_test::blob_of(decrypted);
        q8z_test::clear_errno();
        const int rc = q8z_verify_cbc(conn.c, &mac, &d);
        EXPECT_EQ(q8z_hmac_free(&mac), 0);
        return rc;
    }
};

TEST_F(CbcCheckTest, PaddingAndMacCases) {
    const Bytes p = payload(11);
    // Three padding bytes of value 3 and the length byte.
    EXPECT_EQ(check(Q8Z_TLS10, p, {3, 3, 3, 3}), 0);
    EXPECT_EQ(check(Q8Z_TLS10, p, {3, 4, 3, 3}), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_CBC_VERIFY);
    EXPECT_EQ(check(Q8Z_TLS10, p, {3, 3, 3, 3}, true), -1);
    EXPECT_EQ(check(Q8Z_TLS12, p, {0}), 0);
    // SSLv3 does not look at the padding bytes, only the MAC.
    EXPECT_EQ(check(Q8Z_SSLv3, p, {9, 8, 7, 3}), 0);
    EXPECT_EQ(check(Q8Z_SSLv3, p, {9, 8, 7, 3}, true), -1);
    // A padding length beyond the record: the MAC cannot match.
    EXPECT_EQ(check(Q8Z_TLS10, p, {200}), -1);
}

TEST_F(RecordTest, CbcPaddingLengthBeyondThePayloadFailsLikeABadMac) {
    q8z_cipher_suite cbc = row_of(0xc0, 0x13, &q8z_record_alg_aes128_sha);
    RecordPair pair(&cbc, Q8Z_TLS12);
    ASSERT_TRUE(pair.ok());
    // Explicit IV and two blocks whose plaintext ends in 0xff, encrypted with the client's key.
    Bytes body(48, 0xff);
    q8z_blob iv{body.data(), 16, 0, 0};
    q8z_blob en{body.data() + 16, 32, 0, 0};
    ASSERT_Q8Z_OK(q8z_aes128.io.cbc.encrypt(&pair.client->secure.client_key, &iv, &en, &en));
    const Bytes header = q8z_test::from_hex("1703030030");
    pair.c2s.bytes.insert(pair.c2s.bytes.end(), header.begin(), header.end());
    pair.c2s.bytes.insert(pair.c2s.bytes.end(), body.begin(), body.end());
    uint8_t buf[64];
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    q8z_test::clear_errno();
    EXPECT_EQ(q8z_recv(pair.server, buf, sizeof(buf), &blocked), -1);
    // The same error as a bad MAC, after the same work.
    EXPECT_EQ(q8z_errno, Q8Z_ERR_BAD_MESSAGE);
    EXPECT_TRUE(pair.server->closed);
    EXPECT_GT(q8z_connection_get_delay(pair.server), 0u);
}

TEST_F(RecordTest, ReentrantCallsAreRefused) {
    q8z_cipher_suite gcm = row_of(0xc0, 0x2f);
    RecordPair pair(&gcm, Q8Z_TLS12);
    ASSERT_TRUE(pair.ok());
    uint8_t buf[4] = {};
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    pair.client->send_in_use = 1;
    EXPECT_Q8Z_FAIL(q8z_send(pair.client, buf, 4, &blocked), Q8Z_ERR_REENTRANCY);
    pair.client->send_in_use = 0;
    pair.client->recv_in_use = 1;
    EXPECT_Q8Z_FAIL(q8z_recv(pair.client, buf, 4, &blocked), Q8Z_ERR_REENTRANCY);
    pair.client->recv_in_use = 0;
    pair.client->closed = 1;
    EXPECT_Q8Z_FAIL(q8z_send(pair.client, buf, 4, &blocked), Q8Z_ERR_CLOSED);
    // Closed without a close_notify either way: not the clean end of the stream.
    EXPECT_Q8Z_FAIL(q8z_recv(pair.client, buf, 4, &blocked), Q8Z_ERR_CLOSED);
    pair.client->close_notify_received = 1;
    EXPECT_EQ(q8z_recv(pair.client, buf, 4, &blocked), 0);
}

TEST_F(RecordTest, AeadAdditionalDataLimits) {
    uint8_t aad[13];
    q8z_blob ad{aad, 5, 0, 0};
    ASSERT_Q8Z_OK(q8z_tls13_aead_aad_init(100, 16, &ad));
    EXPECT_EQ(to_hex(aad, 5), "1703030074");
    EXPECT_Q8Z_FAIL(q8z_tls13_aead_aad_init(16625, 16, &ad), Q8Z_ERR_RECORD_LIMIT);
    EXPECT_Q8Z_FAIL(q8z_tls13_aead_aad_init(100, 0, &ad), Q8Z_ERR_SAFETY);
    q8z_blob small{aad, 4, 0, 0};
    EXPECT_Q8Z_FAIL(q8z_tls13_aead_aad_init(100, 16, &small), Q8Z_ERR_SAFETY);
}

}  // namespace
