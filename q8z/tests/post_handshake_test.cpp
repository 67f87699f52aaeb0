// TLS 1.3 messages after the handshake between a q8z client and a q8z server: a message of any
// length cut into records of any size (a NewSessionTicket of over 1 KiB to the client, a message
// of a type that is skipped to the server), with and without a KeyUpdate behind it, and an owed
// KeyUpdate that a later update_not_requested does not cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/error.h"
#include "q8z/session.h"
#include "tests/q8z_handshake_pair.h"
#include "tests/q8z_test_util.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_record.h"
#include "tls/q8z_tls13_secrets.h"

namespace {

using namespace q8z_test;

HandshakeOptions tls13_pair_options() {
    HandshakeOptions options;
    options.suite = 0x1301;
    options.policy = "test_all_tls13";
    options.version = 34;
    return options;
}

struct TicketLog {
    int calls = 0;
    static int on_ticket(q8z_connection *, void *ctx, q8z_session_ticket *) {
        ++static_cast<TicketLog *>(ctx)->calls;
        return 0;
    }
};

Bytes handshake_message(uint8_t type, const Bytes &body) {
    Bytes m = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
               static_cast<uint8_t>(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// A NewSessionTicket (RFC 8446 section 4.6.1) with a ticket of `ticket` bytes and no extensions.
Bytes new_session_ticket(const Bytes &ticket) {
    Bytes body = {0, 0, 0x1c, 0x20, 1, 2, 3, 4, 1, 0x42};  // lifetime 7200 s, age_add, 1-byte nonce
    body.push_back(static_cast<uint8_t>(ticket.size() >> 8));
    body.push_back(static_cast<uint8_t>(ticket.size()));
    body.insert(body.end(), ticket.begin(), ticket.end());
    body.insert(body.end(), {0, 0});
    return handshake_message(TLS_SERVER_NEW_SESSION_TICKET, body);
}

// Writes the bytes as handshake records of at most `cut` bytes each and flushes them.
void write_in_records(q8z_connection *from, const Bytes &stream, size_t cut) {
    for (size_t at = 0; at < stream.size(); at += cut) {
        Bytes part(stream.begin() + static_cast<std::ptrdiff_t>(at),
                   stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + cut)));
        q8z_blob b = blob_of(part);
        ASSERT_EQ(q8z_record_write(from, TLS_HANDSHAKE, &b), static_cast<int>(part.size()))
            << q8z_strerror_name(q8z_errno);
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        ASSERT_EQ(q8z_flush(from, &blocked), 0) << q8z_strerror_name(q8z_errno);
    }
}

// Everything the connection can read now, in one q8z_recv (the data is one record).
std::string recv_text(q8z_connection *conn) {
    char buf[256];
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    q8z_errno = 0;
    const ssize_t n = q8z_recv(conn, buf, sizeof(buf), &blocked);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "failed: " + std::string(q8z_strerror_name(q8z_errno));
}

bool send_text(q8z_connection *conn, const std::string &text) {
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    return q8z_send(conn, text.data(), static_cast<ssize_t>(text.size()), &blocked) ==
           static_cast<ssize_t>(text.size());
}

const uint8_t *peer_secret(q8z_connection *conn) {
    return conn->mode == Q8Z_CLIENT ? conn->secrets.tls13.server_app_secret : conn->secrets.tls13.client_app_secret;
}

const uint8_t *own_secret(q8z_connection *conn) {
    return conn->mode == Q8Z_CLIENT ? conn->secrets.tls13.client_app_secret : conn->secrets.tls13.server_app_secret;
}

// Server to client: a NewSessionTicket of 1,100 ticket bytes (the ticket callback runs once and
// the client keeps the ticket). Client to server: a message of a type the server skips, 1,100
// bytes long. Records of 1, 5, 200 and 512 bytes, then application data in the sender's next
// record; with a KeyUpdate behind the message, that data comes under the sender's new key.
TEST(PostHandshakeMessages, AnyLengthInAnyNumberOfRecordsBothWays) {
    Bytes ticket(1100);
    for (size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<uint8_t>(i * 31 + 7);
    const Bytes key_update = {TLS_KEY_UPDATE, 0, 0, 1, 0};
    for (const bool to_client : {true, false}) {
        for (const size_t cut : {1u, 5u, 200u, 512u}) {
            for (const bool then_update : {false, true}) {
                SCOPED_TRACE(std::string(to_client ? "to the client" : "to the server") + ", records of " +
                             std::to_string(cut) + (then_update ? ", then a KeyUpdate" : ""));
                HandshakePair pair(tls13_pair_options());
                ASSERT_TRUE(pair.ok());
                TicketLog log;
                ASSERT_EQ(q8z_config_set_session_tickets_onoff(pair.client_config, 1), 0);
                ASSERT_EQ(q8z_config_set_session_ticket_cb(pair.client_config, TicketLog::on_ticket, &log), 0);
                ASSERT_EQ(pair.negotiate(), 0) << where(pair);
                q8z_connection *from = to_client ? pair.server : pair.client;
                q8z_connection *to = to_client ? pair.client : pair.server;
                Bytes stream = to_client ? new_session_ticket(ticket) : handshake_message(3, ticket);
                ASSERT_GT(stream.size(), 1024u);
                if (then_update) stream.insert(stream.end(), key_update.begin(), key_update.end());
                uint8_t before[Q8Z_TLS_SECRET_LEN];
                std::memcpy(before, peer_secret(to), sizeof(before));

                write_in_records(from, stream, cut);
                if (then_update) {
                    ASSERT_EQ(q8z_update_application_traffic_keys(from, from->mode, Q8Z_KEY_UPDATE_SENDING), 0);
                }
                ASSERT_TRUE(send_text(from, "after the message"));
                EXPECT_EQ(recv_text(to), "after the message");
                EXPECT_EQ(std::memcmp(before, peer_secret(to), sizeof(before)) != 0, then_update);
                EXPECT_FALSE(to->key_update_pending);
                if (to_client) {
                    EXPECT_EQ(log.calls, 1);
                    ASSERT_EQ(pair.client->client_ticket.size, ticket.size());
                    EXPECT_EQ(Bytes(pair.client->client_ticket.data, pair.client->client_ticket.data + ticket.size()),
                              ticket);
                }
                // The connection goes on both ways.
                ASSERT_TRUE(send_text(to, "and back"));
                EXPECT_EQ(recv_text(from), "and back");
            }
        }
    }
}

// A part of a message, then application data: nothing may come between the parts.
TEST(PostHandshakeMessages, DataBetweenThePartsOfAMessageFails) {
    HandshakePair pair(tls13_pair_options());
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    const Bytes message = handshake_message(3, Bytes(300, 9));
    write_in_records(pair.server, Bytes(message.begin(), message.begin() + 200), 100);
    ASSERT_TRUE(send_text(pair.server, "too early"));
    EXPECT_EQ(recv_text(pair.client), "failed: Q8Z_ERR_BAD_MESSAGE");
}

// The peer asks for an update, then updates again without asking: the update this side owes is
// still sent, before its next application data (RFC 8446 section 4.6.3), and only one.
TEST(KeyUpdateOwed, ALaterUpdateNotRequestedDoesNotCancelIt) {
    for (const bool from_client : {true, false}) {
        SCOPED_TRACE(from_client ? "the client asks" : "the server asks");
        HandshakePair pair(tls13_pair_options());
        ASSERT_TRUE(pair.ok());
        ASSERT_EQ(pair.negotiate(), 0) << where(pair);
        q8z_connection *asker = from_client ? pair.client : pair.server;
        q8z_connection *owner = from_client ? pair.server : pair.client;
        BytePipe &to_asker = from_client ? pair.s2c : pair.c2s;
        for (const uint8_t request : {1, 0}) {
            write_in_records(asker, {TLS_KEY_UPDATE, 0, 0, 1, request}, 5);
            ASSERT_EQ(q8z_update_application_traffic_keys(asker, asker->mode, Q8Z_KEY_UPDATE_SENDING), 0);
            ASSERT_TRUE(send_text(asker, request ? "asked" : "not asked"));
            EXPECT_EQ(recv_text(owner), request ? "asked" : "not asked");
        }
        EXPECT_TRUE(owner->key_update_pending);
        uint8_t before[Q8Z_TLS_SECRET_LEN];
        std::memcpy(before, own_secret(owner), sizeof(before));
        ASSERT_TRUE(send_text(owner, "answer"));
        EXPECT_FALSE(owner->key_update_pending);
        EXPECT_NE(std::memcmp(before, own_secret(owner), sizeof(before)), 0);
        // On the wire: one KeyUpdate record under the old key, then the data under the new one
        // (TLS 1.3 AES-128-GCM records of 5 + 1 + 16 bytes and the payload).
        EXPECT_EQ(to_asker.bytes.size(), (5u + 5 + 1 + 16) + (5u + 6 + 1 + 16));
        EXPECT_EQ(recv_text(asker), "answer");
        ASSERT_TRUE(send_text(owner, "no second update"));
        EXPECT_EQ(to_asker.bytes.size(), 5u + 16 + 1 + 16);
        EXPECT_EQ(recv_text(asker), "no second update");
    }
}

}  // namespace
