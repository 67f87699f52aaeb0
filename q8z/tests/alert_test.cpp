// Alerts (the warning rule by version and alert_behavior, assembly over records, the alert
// queues), ChangeCipherSpec, KeyUpdate (on request and at the record limit) and post-handshake
// messages, between two q8z connections sharing keys.
#include <cstring>

#include "q8z/config.h"
#include "tests/q8z_record_pair.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_alerts.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_record.h"
#include "tls/q8z_tls13_secrets.h"

namespace {

using q8z_test::Bytes;
using q8z_test::RecordPair;
using q8z_test::to_hex;

// Drives the record layer in two ways: some tests place raw bytes in a lone connection's stuffers
// and call one handler, others send protected records from one end of a keyed pair and read them
// at the other. Control messages go out through write_record, and recv_some does the reading and
// clears the error first, so that an error seen afterwards belongs to that read. Sequence numbers,
// flags and wire sizes are then checked directly in the connection and pipe structures.
q8z_cipher_suite row_of(uint8_t a, uint8_t b) {
    const uint8_t iana[2] = {a, b};
    q8z_cipher_suite *s = nullptr;
    EXPECT_EQ(q8z_cipher_suite_from_iana(iana, &s), 0);
    return *s;
}

// Writes one protected record of the given type from `from` and flushes it.
void write_record(q8z_connection *from, uint8_t type, const Bytes &body) {
    // The blob points at a local copy, so the caller's const bytes stay out of reach of the write.
    Bytes copy = body;
    q8z_blob b = q8z_test::blob_of(copy);
    // The return value counts body bytes, so this also checks that the whole body was taken. A
    // fatal assertion here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(q8z_record_write(from, type, &b), static_cast<int>(body.size())) << q8z_strerror_name(q8z_errno);
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    ASSERT_Q8Z_OK(q8z_flush(from, &blocked));
}

ssize_t recv_some(q8z_connection *conn, Bytes *out, size_t size = 100) {
    out->assign(size, 0);
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    q8z_test::clear_errno();
    const ssize_t n = q8z_recv(conn, out->data(), static_cast<ssize_t>(size), &blocked);
    // Trims the buffer to what arrived; end of data and errors both leave it empty.
    out->resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

class AlertTest : public Q8zTest {};

TEST_F(AlertTest, WarningRuleByVersionAndAlertBehavior) {
    q8z_test::Config ignore;
    ASSERT_Q8Z_OK(q8z_config_set_alert_behavior(ignore.c, Q8Z_ALERT_IGNORE_WARNINGS));
    q8z_test::Config fail;
    ASSERT_Q8Z_OK(q8z_config_set_alert_behavior(fail.c, Q8Z_ALERT_FAIL_ON_WARNINGS));
    struct Case {
        uint8_t version;
        q8z_config *config;
        uint8_t level;
        uint8_t description;
        bool tolerated;
    };
    // In the TLS 1.2 rows the level and the setting decide: level 1 passes only when warnings are
    // ignored, and level 2 is refused even then. In the TLS 1.3 rows the description decides: 42
    // is refused at level 1 with warnings ignored, while 90 passes at level 2 with the strict
    // setting.
    const Case cases[] = {
        {Q8Z_TLS12, ignore.c, 1, 42, true},  {Q8Z_TLS12, fail.c, 1, 42, false},
        {Q8Z_TLS12, ignore.c, 2, 42, false}, {Q8Z_TLS10, ignore.c, 1, 90, true},
        {Q8Z_TLS13, ignore.c, 1, 42, false}, {Q8Z_TLS13, fail.c, 2, 90, true},
        {Q8Z_TLS13, ignore.c, 1, 90, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.level) + "/" + std::to_string(c.description));
        q8z_test::Conn conn(Q8Z_CLIENT);
        ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, c.config));
        // Set by hand, because no handshake runs here to negotiate a version.
        conn.c->actual_protocol_version = c.version;
        EXPECT_EQ(q8z_handle_as_warning(conn.c, c.level, c.description), c.tolerated);
        // The same through the record reader's alert assembly.
        const uint8_t alert[2] = {c.level, c.description};
        // Placed in the input stuffer as if a record had just been decrypted, which lets the
        // assembly run without keys.
        ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&conn.c->in, alert, 2));
        q8z_test::clear_errno();
        const int rc = q8z_process_alert_fragment(conn.c);
        EXPECT_EQ(rc, c.tolerated ? 0 : -1);
        // A tolerated alert leaves the connection open, while a refused one closes it and keeps
        // its description for the caller.
        EXPECT_EQ(conn.c->closed, c.tolerated ? 0 : 1);
        if (!c.tolerated) {
            EXPECT_EQ(q8z_errno, Q8Z_ERR_ALERT);
            EXPECT_EQ(q8z_connection_get_alert(conn.c), c.description);
        }
    }
}

TEST_F(AlertTest, CloseNotifyInTwoOneByteRecords) {
    q8z_cipher_suite gcm = row_of(0xc0, 0x2f);
    RecordPair pair(&gcm, Q8Z_TLS12);
    ASSERT_TRUE(pair.ok());
    // This record carries only the level byte and the next one only the description, so the reader
    // has to keep half an alert between records.
    write_record(pair.client, TLS_ALERT, {1});
    write_record(pair.client, TLS_ALERT, {0});
    Bytes got;
    // A close_notify reads as 0, the orderly end of the stream, and not as an error.
    EXPECT_EQ(recv_some(pair.server, &got), 0);
    EXPECT_TRUE(pair.server->closed);
    EXPECT_TRUE(pair.server->close_notify_received);
}

TEST_F(AlertTest, WarningThenFatalInOneRecordStopsAfterTheWarning) {
    q8z_test::Config ignore;
    ASSERT_Q8Z_OK(q8z_config_set_alert_behavior(ignore.c, Q8Z_ALERT_IGNORE_WARNINGS));
    q8z_test::Conn conn(Q8Z_CLIENT);
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, ignore.c));
    conn.c->actual_protocol_version = Q8Z_TLS12;
    // Two complete alerts in one payload: a tolerated 1/42 followed by a fatal 2/40.
    const uint8_t alerts[4] = {1, 42, 2, 40};
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&conn.c->in, alerts, 4));
    ASSERT_Q8Z_OK(q8z_process_alert_fragment(conn.c));
    // One call handles one alert, so the second pair is still unread and has not closed the
    // connection.
    EXPECT_EQ(q8z_stuffer_data_available(&conn.c->in), 2u);
    EXPECT_FALSE(conn.c->closed);
    // A complete fatal alert still held refuses the next alert record.
    ASSERT_Q8Z_OK(q8z_stuffer_wipe(&conn.c->in));
    const uint8_t fatal[2] = {2, 40};
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&conn.c->in, fatal, 2));
    EXPECT_Q8Z_FAIL(q8z_process_alert_fragment(conn.c), Q8Z_ERR_ALERT);
    ASSERT_Q8Z_OK(q8z_stuffer_write_bytes(&conn.c->in, fatal, 2));
    EXPECT_Q8Z_FAIL(q8z_process_alert_fragment(conn.c), Q8Z_ERR_ALERT_PRESENT);
    ASSERT_Q8Z_OK(q8z_stuffer_wipe(&conn.c->in));
    // An empty payload is refused as malformed even while a complete alert is held, so that check
    // comes ahead of the one for a held alert.
    EXPECT_Q8Z_FAIL(q8z_process_alert_fragment(conn.c), Q8Z_ERR_BAD_MESSAGE);
}

TEST_F(AlertTest, QueuedAlertsGoReaderFirstThenTheConnectionCloses) {
    q8z_cipher_suite gcm = row_of(0xc0, 0x2f);
    RecordPair pair(&gcm, Q8Z_TLS12);
    ASSERT_TRUE(pair.ok());
    ASSERT_Q8Z_OK(q8z_queue_writer_close_alert_warning(pair.client));
    ASSERT_Q8Z_OK(q8z_queue_writer_close_alert_warning(pair.client));  // dropped: already queued
    // Queued after the writer's alert but sent ahead of it, as the code received below shows.
    ASSERT_Q8Z_OK(q8z_queue_reader_unsupported_protocol_version_alert(pair.client));
    ASSERT_Q8Z_OK(q8z_queue_reader_handshake_failure_alert(pair.client));  // dropped: slot taken
    // Starts from the blocked value, so the check after the flush proves that the flush set it.
    q8z_blocked_status blocked = Q8Z_BLOCKED_ON_WRITE;
    ASSERT_Q8Z_OK(q8z_flush(pair.client, &blocked));
    EXPECT_EQ(blocked, Q8Z_NOT_BLOCKED);
    EXPECT_TRUE(pair.client->closed);
    // Two alert records arrive, protocol_version first: the server stops at the fatal one.
    Bytes got;
    EXPECT_EQ(recv_some(pair.server, &got), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_ALERT);
    EXPECT_EQ(q8z_connection_get_alert(pair.server), Q8Z_TLS_ALERT_PROTOCOL_VERSION);
    EXPECT_EQ(q8z_connection_get_delay(pair.server), 0u);  // no blinding after a received alert
}

TEST_F(AlertTest, ChangeCipherSpecHandlers) {
    const uint8_t iana[2] = {0xc0, 0x2f};
    q8z_cipher_suite *suite = nullptr;
    ASSERT_Q8Z_OK(q8z_cipher_suite_from_iana(iana, &suite));
    q8z_test::Conn server(Q8Z_SERVER);
    server.c->actual_protocol_version = Q8Z_TLS12;
    server.c->secure.cipher_suite = suite;
    // A nonzero counter makes the reset checked below visible.
    server.c->secure.client_sequence_number[7] = 9;
    ASSERT_Q8Z_OK(q8z_stuffer_write_uint8(&server.c->alert_in, 2));  // half an alert, dropped
    ASSERT_Q8Z_OK(q8z_ccs_send(server.c));
    EXPECT_EQ(to_hex(server.c->handshake.io.blob.data, server.c->handshake.io.write_cursor), "01");
    // Reads back the byte that q8z_ccs_send has just left in the handshake stuffer, as if the peer
    // had sent it.
    ASSERT_Q8Z_OK(q8z_client_ccs_recv(server.c));
    // From here on the client's direction uses the negotiated parameters, with its sequence number
    // starting again at zero.
    EXPECT_EQ(server.c->client, &server.c->secure);
    EXPECT_EQ(server.c->secure.client_sequence_number[7], 0);
    EXPECT_EQ(q8z_stuffer_data_available(&server.c->alert_in), 0u);
    // The message body must be the single value 1, so a 2 is refused.
    ASSERT_Q8Z_OK(q8z_stuffer_write_uint8(&server.c->handshake.io, 2));
    EXPECT_Q8Z_FAIL(q8z_basic_ccs_recv(server.c), Q8Z_ERR_BAD_MESSAGE);
}

TEST_F(AlertTest, KeyUpdateOnRequestIsAnsweredBeforeTheNextRecord) {
    q8z_cipher_suite suite = row_of(0x13, 0x01);
    RecordPair pair(&suite, Q8Z_TLS13);
    ASSERT_TRUE(pair.ok());
    // The client asks for an update, then switches its own sending keys.
    write_record(pair.client, TLS_HANDSHAKE, {TLS_KEY_UPDATE, 0, 0, 1, 1});
    // Has to follow the flushed KeyUpdate, which must itself go out under the old key. The server
    // changes its receiving key on reading that message, and the two ends stay in step.
    ASSERT_Q8Z_OK(q8z_update_application_traffic_keys(pair.client, Q8Z_CLIENT, Q8Z_KEY_UPDATE_SENDING));
    const Bytes hello = q8z_test::bytes_of("after the update");
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    ASSERT_EQ(q8z_send(pair.client, hello.data(), static_cast<ssize_t>(hello.size()), &blocked),
              static_cast<ssize_t>(hello.size()));
    Bytes got;
    // One receive call gets through both records: it handles the KeyUpdate, then returns the
    // application data read under the new key.
    ASSERT_EQ(recv_some(pair.server, &got), static_cast<ssize_t>(hello.size())) << q8z_strerror_name(q8z_errno);
    EXPECT_EQ(got, hello);
    EXPECT_TRUE(pair.server->key_update_pending);
    // The server's next send starts with its own KeyUpdate (request 0) under the old key.
    const Bytes reply = q8z_test::bytes_of("reply");
    // The result counts the 5 application bytes only, not the KeyUpdate sent in front of them.
    ASSERT_EQ(q8z_send(pair.server, reply.data(), 5, &blocked), 5);
    EXPECT_FALSE(pair.server->key_update_pending);
    ASSERT_EQ(recv_some(pair.client, &got), 5) << q8z_strerror_name(q8z_errno);
    EXPECT_EQ(got, reply);
    // Request 0 asks for no answer, which keeps the two sides from updating in reply to each other
    // forever.
    EXPECT_FALSE(pair.client->key_update_pending);
}

TEST_F(AlertTest, KeyUpdateAtTheRecordLimitAndBadMessages) {
    q8z_cipher_suite suite = row_of(0x13, 0x01);
    RecordPair pair(&suite, Q8Z_TLS13);
    ASSERT_TRUE(pair.ok());
    // 23,726,565 records sent: the next send updates first.
    const uint64_t limit = Q8Z_TLS13_AES_GCM_MAXIMUM_RECORD_NUMBER;
    // Stores the limit in big-endian order, lowest byte at index 7: 23,726,565 is 0x016A09E5, so
    // indexes 4 to 7 get 01, 6A, 09 and E5. Both ends are set because the receiver counts records
    // for itself and could not decrypt with a different number.
    for (int i = 0; i < 8; ++i) {
        pair.client->secure.client_sequence_number[7 - i] = static_cast<uint8_t>(limit >> (8 * i));
        pair.server->secure.client_sequence_number[7 - i] = static_cast<uint8_t>(limit >> (8 * i));
    }
    const Bytes data = q8z_test::bytes_of("data");
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    ASSERT_EQ(q8z_send(pair.client, data.data(), 4, &blocked), 4);
    // The KeyUpdate record takes 5 header, 5 message, 1 type and 16 tag bytes, 27 in all; the data
    // record takes 5 + 4 + 1 + 16 = 26, which makes 53.
    EXPECT_EQ(pair.c2s.bytes.size(), 2u * (5 + 1 + 16) + 5 + 4);  // KeyUpdate record, then data
    EXPECT_EQ(pair.client->secure.client_sequence_number[7], 1);  // new key, second record
    Bytes got;
    ASSERT_EQ(recv_some(pair.server, &got), 4) << q8z_strerror_name(q8z_errno);
    EXPECT_EQ(got, data);

    // A ChaCha20 suite never reaches a limit.
    q8z_cipher_suite chacha = row_of(0x13, 0x03);
    RecordPair unlimited(&chacha, Q8Z_TLS13);
    // Raises the upper seven bytes and leaves the lowest one alone, so the counter is huge but one
    // more record does not overflow it.
    std::memset(unlimited.client->secure.client_sequence_number, 0xff, 7);
    ASSERT_EQ(q8z_send(unlimited.client, data.data(), 4, &blocked), 4);
    // The size of a single record, 26 bytes, shows that no KeyUpdate went out in front of the
    // data.
    EXPECT_EQ(unlimited.c2s.bytes.size(), 5u + 4 + 1 + 16);

    // request_update 2, a TLS 1.3 handshake message of type 3 (skipped), a Finished after the
    // handshake (refused), a KeyUpdate with a byte too many, and one whose body never comes
    // before application data does (nothing may come between the parts of a message).
    struct Case {
        Bytes message;
        int error;
    };
    // Each message is a type byte, a three-byte length and a body. The last row announces 9 bytes
    // but carries 1, so the reader is still waiting for 8 when the next record arrives.
    const Case cases[] = {{{TLS_KEY_UPDATE, 0, 0, 1, 2}, Q8Z_ERR_BAD_MESSAGE},
                          {{3, 0, 0, 2, 9, 9}, 0},
                          {{TLS_FINISHED, 0, 0, 1, 0}, Q8Z_ERR_BAD_MESSAGE},
                          {{TLS_KEY_UPDATE, 0, 0, 2, 0, 0}, Q8Z_ERR_BAD_MESSAGE},
                          {{TLS_KEY_UPDATE, 0, 0, 9, 0}, Q8Z_ERR_BAD_MESSAGE}};
    for (const Case &c : cases) {
        // A fresh pair for each row, so that one row's error state and keys do not reach the next.
        RecordPair p(&suite, Q8Z_TLS13);
        write_record(p.client, TLS_HANDSHAKE, c.message);
        // After a skipped message this record gives the receive call something to return; after
        // the incomplete one it is the interruption that must be refused.
        write_record(p.client, TLS_APPLICATION_DATA, data);
        const ssize_t n = recv_some(p.server, &got);
        if (c.error == 0) {
            EXPECT_EQ(n, 4);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(q8z_errno, c.error) << q8z_strerror_name(q8z_errno);
        }
    }
}

TEST_F(AlertTest, HandshakeMessagesAfterATls12HandshakeAreRefused) {
    q8z_cipher_suite gcm = row_of(0xc0, 0x2f);
    RecordPair pair(&gcm, Q8Z_TLS12);
    ASSERT_TRUE(pair.ok());
    // A complete message with no body: the type and a length of zero.
    write_record(pair.server, TLS_HANDSHAKE, {TLS_HELLO_REQUEST, 0, 0, 0});
    Bytes got;
    EXPECT_EQ(recv_some(pair.client, &got), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_BAD_MESSAGE);
    EXPECT_TRUE(pair.client->closed);
}

TEST_F(AlertTest, CloseNotifyWait) {
    q8z_cipher_suite gcm = row_of(0xc0, 0x2f);
    RecordPair pair(&gcm, Q8Z_TLS12);
    ASSERT_TRUE(pair.ok());
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    write_record(pair.client, TLS_APPLICATION_DATA, {1, 2, 3});
    // Application data is an error while waiting for the close, yet it does not spoil the
    // connection: the second wait below still reaches the alert.
    EXPECT_Q8Z_FAIL(q8z_recv_close_notify(pair.server, &blocked), Q8Z_ERR_SHUTDOWN_RECORD_TYPE);
    write_record(pair.client, TLS_ALERT, {1, 0});
    ASSERT_Q8Z_OK(q8z_recv_close_notify(pair.server, &blocked));
    EXPECT_EQ(blocked, Q8Z_NOT_BLOCKED);
    EXPECT_TRUE(pair.server->close_notify_received);
}

}  // namespace
