// TLS 1.3 handshakes with pre-shared keys between a q8z client and a q8z server over in-memory
// pipes: external PSKs, resumption from tickets, 0-RTT early data both ways and its rejection
// paths, binders tampered with on the wire, a HelloRetryRequest carrying a cookie, and QUIC mode
// through a transport that carries whole handshake messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "q8z/application_protocols.h"
#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/ecc.h"
#include "q8z/error.h"
#include "q8z/psk.h"
#include "q8z/session.h"
#include "tests/q8z_handshake_pair.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/extensions/q8z_extension_type.h"
#include "tls/q8z_alerts.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_early_data.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_psk.h"
#include "tls/q8z_security_policies.h"

namespace {

using namespace q8z_test;

// Makes the server take only secp384r1, which the client does not send a share for first: the
// server answers with a HelloRetryRequest.
struct RetryPolicy {
    // The member order matters: ecc is initialized with a pointer to curves, so curves must be
    // declared first.
    const q8z_ecc_named_curve *const curves[1] = {&q8z_ecc_curve_secp384r1};
    q8z_ecc_preferences ecc{1, curves};
    q8z_security_policy policy{};
    explicit RetryPolicy(q8z_connection *server) {
        // The server's current policy is copied and only its curve preferences are replaced, so
        // suites, versions and signatures stay as the test options chose them.
        policy = *server->security_policy_override;
        policy.ecc_preferences = &ecc;
        // The server now points into this object, so the object must stay alive and at the same
        // address while the server negotiates.
        server->security_policy_override = &policy;
    }
};

// The default suite 0x1301 uses SHA-256, which is also the default HMAC of ExternalPsk. A PSK can
// only be used with a suite of the same hash, so a test that changes one has to look at the other.
HandshakeOptions tls13(uint16_t suite = 0x1301) {
    HandshakeOptions options;
    options.suite = suite;
    options.policy = "test_all_tls13";
    options.version = 34;
    return options;
}

// Owns one external PSK: the constructor fills in identity, secret and HMAC, and the destructor
// frees it. Tests hand the raw pointer p to q8z_connection_append_psk.
struct ExternalPsk {
    q8z_psk *p = q8z_external_psk_new();
    ExternalPsk(const std::string &identity, const std::vector<uint8_t> &secret, q8z_psk_hmac hmac = Q8Z_PSK_HMAC_SHA256) {
        EXPECT_EQ(q8z_psk_set_identity(p, reinterpret_cast<const uint8_t *>(identity.data()),
                                       static_cast<uint16_t>(identity.size())),
                  0);
        EXPECT_EQ(q8z_psk_set_secret(p, secret.data(), static_cast<uint16_t>(secret.size())), 0);
        EXPECT_EQ(q8z_psk_set_hmac(p, hmac), 0);
    }
    ~ExternalPsk() { q8z_psk_free(&p); }
    // Copying is disabled because two objects holding the same p would both free it.
    ExternalPsk(const ExternalPsk &) = delete;
    ExternalPsk &operator=(const ExternalPsk &) = delete;
};

// Asks for the length first and then fetches exactly that many bytes. An empty string means that
// no PSK identity was negotiated, which the fallback test relies on.
std::string negotiated_identity(q8z_connection *conn) {
    uint16_t length = 0;
    EXPECT_EQ(q8z_connection_get_negotiated_psk_identity_length(conn, &length), 0);
    std::string out(length, '\0');
    if (length > 0) {
        EXPECT_EQ(q8z_connection_get_negotiated_psk_identity(conn, reinterpret_cast<uint8_t *>(out.data()), length), 0);
    }
    return out;
}

const std::vector<uint8_t> kSecret(32, 0x42);

// Runs a handshake for each pair of key lists and checks that both sides settle on the same
// identity, skip the certificates and can then exchange data.
TEST(ExternalPskHandshake, ResumesWithoutCertificates) {
    struct Case {
        const char *name;
        std::vector<std::string> server_ids;
        std::vector<std::string> client_ids;
        const char *chosen;
    };
    // In the second case the client offers B first but the server's list starts with A, so A must
    // win. In the third the server knows only B, so it has to pass over the client's first offer.
    const std::vector<Case> cases = {
        {"one key", {"id"}, {"id"}, "id"},
        {"server list order wins", {"A", "B"}, {"B", "A"}, "A"},
        {"second offered only", {"B"}, {"A", "B"}, "B"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HandshakePair pair(tls13());
        ASSERT_TRUE(pair.ok());
        // ExternalPsk can be neither copied nor moved, so the vector holds pointers and can grow
        // without touching the keys.
        std::vector<std::unique_ptr<ExternalPsk>> keys;
        for (const std::string &id : c.server_ids) {
            // Each identity gets the same secret, so the identity alone tells which key was
            // chosen.
            keys.push_back(std::make_unique<ExternalPsk>(id, kSecret));
            ASSERT_EQ(q8z_connection_append_psk(pair.server, keys.back()->p), 0);
        }
        for (const std::string &id : c.client_ids) {
            keys.push_back(std::make_unique<ExternalPsk>(id, kSecret));
            ASSERT_EQ(q8z_connection_append_psk(pair.client, keys.back()->p), 0);
        }
        ASSERT_EQ(pair.negotiate(), 0) << where(pair);
        EXPECT_EQ(negotiated_identity(pair.client), c.chosen);
        EXPECT_EQ(negotiated_identity(pair.server), c.chosen);
        // No certificate: not a full handshake.
        EXPECT_FALSE(pair.client->handshake.handshake_type & FULL_HANDSHAKE);
        EXPECT_FALSE(pair.server->handshake.handshake_type & FULL_HANDSHAKE);
        // Data in both directions shows that the two sides derived matching traffic keys, which
        // the handshake flags alone would not.
        EXPECT_TRUE(pair.echo(pair.client, pair.server, std::vector<uint8_t>(1000, 0x11)));
        EXPECT_TRUE(pair.echo(pair.server, pair.client, std::vector<uint8_t>(1000, 0x22)));
    }
}

// The secrets are equal and only the identities differ. The server must not treat the unknown
// identity as an error, but go on with its certificate.
TEST(ExternalPskHandshake, NoMatchingKeyFallsBackToAFullHandshake) {
    HandshakePair pair(tls13());
    ExternalPsk server_key("server", kSecret);
    ExternalPsk client_key("client", kSecret);
    ASSERT_EQ(q8z_connection_append_psk(pair.server, server_key.p), 0);
    ASSERT_EQ(q8z_connection_append_psk(pair.client, client_key.p), 0);
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    EXPECT_TRUE(pair.server->handshake.handshake_type & FULL_HANDSHAKE);
    EXPECT_EQ(negotiated_identity(pair.server), "");
}

// Flips one byte of the last binder in the client's first flight.
struct BinderFlip {
    // Stands in for the client's normal send callback: it copies the write, changes the copy and
    // passes it on through the pipe. The result is the pipe's own, so the client sees the same
    // lengths and blocking as before.
    static int send(void *ctx, const uint8_t *buf, uint32_t len) {
        auto *self = static_cast<BinderFlip *>(ctx);
        std::vector<uint8_t> copy(buf, buf + len);
        // Content type 22 is a handshake record and 5 bytes is the record header. TLS 1.3 requires
        // pre_shared_key to be the last extension, with the binders at its end, so the last byte
        // of the ClientHello belongs to a binder. The done flag limits the change to one write.
        if (!self->done && len > 5 && copy[0] == 22) {
            copy[len - 1] ^= 0x01;
            self->done = true;
        }
        return PipeEnd::send(&self->end, copy.data(), len);
    }
    PipeEnd end;
    bool done = false;
};

TEST(ExternalPskHandshake, TamperedBinderOrWrongSecretIsRefused) {
    for (const bool wrong_secret : {false, true}) {
        SCOPED_TRACE(wrong_secret ? "other secret" : "one binder byte");
        HandshakePair pair(tls13());
        ExternalPsk server_key("id", kSecret);
        // With another secret under the same identity the binder is well formed but computed with
        // the wrong key, so no change on the wire is needed.
        ExternalPsk client_key("id", wrong_secret ? std::vector<uint8_t>(32, 0x43) : kSecret);
        ASSERT_EQ(q8z_connection_append_psk(pair.server, server_key.p), 0);
        ASSERT_EQ(q8z_connection_append_psk(pair.client, client_key.p), 0);
        BinderFlip flip;
        // The replacement end is wired like the client's own: it writes to the client-to-server
        // pipe and reads from the other one.
        flip.end.out = &pair.c2s;
        flip.end.in = &pair.s2c;
        if (!wrong_secret) {
            ASSERT_EQ(q8z_connection_set_send_cb(pair.client, BinderFlip::send), 0);
            ASSERT_EQ(q8z_connection_set_send_ctx(pair.client, &flip), 0);
        }
        EXPECT_NE(pair.negotiate(), 0);
        // The identity matches in both cases, so a bad binder must end the handshake. Falling back
        // to a full handshake, as for an unknown identity, would be wrong here.
        EXPECT_EQ(pair.server_error, Q8Z_ERR_BAD_MESSAGE) << q8z_strerror_name(pair.server_error);
    }
}

TEST(ExternalPskHandshake, Sha384KeyAfterARetryWritesOneBinder) {
    // The client's first key share is for a group the server does not take: a HelloRetryRequest
    // picks TLS_AES_256_GCM_SHA384, and only the SHA-384 key is offered again.
    HandshakePair pair(tls13(0x1302));
    ExternalPsk s256("two-five-six", kSecret, Q8Z_PSK_HMAC_SHA256);
    ExternalPsk s384("three-eight-four", std::vector<uint8_t>(48, 0x07), Q8Z_PSK_HMAC_SHA384);
    ExternalPsk c256("two-five-six", kSecret, Q8Z_PSK_HMAC_SHA256);
    ExternalPsk c384("three-eight-four", std::vector<uint8_t>(48, 0x07), Q8Z_PSK_HMAC_SHA384);
    ASSERT_EQ(q8z_connection_append_psk(pair.server, s384.p), 0);
    // The client offers the SHA-256 key first, so the SHA-384 key ends up alone only if the client
    // drops the other one after the retry.
    ASSERT_EQ(q8z_connection_append_psk(pair.client, c256.p), 0);
    ASSERT_EQ(q8z_connection_append_psk(pair.client, c384.p), 0);
    // Created after the pair, because it copies the policy the server already has, and before
    // negotiation, so that the server applies it to the first ClientHello.
    RetryPolicy retry(pair.server);
    (void)s256;
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    EXPECT_TRUE(pair.client->handshake.handshake_type & HELLO_RETRY_REQUEST);
    EXPECT_EQ(negotiated_identity(pair.server), "three-eight-four");
    // The list has a 2-byte length, then one binder of 1 length byte and 48 bytes of HMAC-SHA384:
    // 51 in all. Had the SHA-256 key stayed, its 1 + 32 bytes would make it 84.
    EXPECT_EQ(pair.client->psk_params.binder_list_size, 2 + 49);
}

// ---- Resumption ----

struct TicketLog {
    std::vector<std::vector<uint8_t>> sessions;
    static int on_ticket(q8z_connection *, void *ctx, q8z_session_ticket *ticket) {
        size_t len = 0;
        // The length is read first so the buffer fits the session exactly. Returning -1 reports a
        // failed read to the library instead of storing an incomplete session.
        if (q8z_session_ticket_get_data_len(ticket, &len) != 0) return -1;
        std::vector<uint8_t> data(len);
        if (q8z_session_ticket_get_data(ticket, len, data.data()) != 0) return -1;
        static_cast<TicketLog *>(ctx)->sessions.push_back(data);
        return 0;
    }
};

// Sets up tickets on both sides of a pair before negotiation. A null log leaves the client without
// a ticket callback. The function returns void because the ASSERT macros need that; a failed one
// leaves this helper but not the calling test.
void ticket_setup(HandshakePair &pair, TicketLog *log, uint32_t server_max_early_data = 0) {
    const std::vector<uint8_t> key(32, 0x5C);
    const std::string name = "psk-test-key";
    ASSERT_EQ(q8z_config_set_session_tickets_onoff(pair.server_config, 1), 0);
    // The connections exist already: the ticket count goes to the server connection itself.
    ASSERT_EQ(q8z_connection_add_new_tickets_to_send(pair.server, 1), 0);
    // The key and its name are the same in each call. That lets the server of one pair open a
    // ticket issued by the server of an earlier pair, on which the resumption tests depend.
    ASSERT_EQ(q8z_config_add_ticket_crypto_key(pair.server_config, reinterpret_cast<const uint8_t *>(name.data()),
                                               static_cast<uint32_t>(name.size()), const_cast<uint8_t *>(key.data()),
                                               32, 0),
              0)
        << q8z_strerror_name(q8z_errno);
    // This limit has two uses: the server writes it into the tickets it issues, and a later server
    // applies its own value to the early data it receives. The tests can set the two apart.
    ASSERT_EQ(q8z_config_set_server_max_early_data_size(pair.server_config, server_max_early_data), 0);
    ASSERT_EQ(q8z_config_set_session_tickets_onoff(pair.client_config, 1), 0);
    if (log != nullptr) {
        ASSERT_EQ(q8z_config_set_session_ticket_cb(pair.client_config, TicketLog::on_ticket, log), 0);
    }
}

// A full handshake that leaves the client with a TLS 1.3 session blob (from the server's ticket).
std::vector<uint8_t> first_session(uint32_t server_max_early_data = 0) {
    HandshakePair pair(tls13());
    TicketLog log;
    ticket_setup(pair, &log, server_max_early_data);
    // EXPECT is used because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(pair.negotiate(), 0) << where(pair);
    // Tickets travel after the handshake, ahead of application data.
    EXPECT_TRUE(pair.echo(pair.server, pair.client, {'t', 'i', 'c', 'k', 'e', 't'}));
    EXPECT_FALSE(log.sessions.empty());
    return log.sessions.empty() ? std::vector<uint8_t>{} : log.sessions.front();
}

TEST(ResumptionHandshake, SecondConnectionResumesFromTheTicket) {
    const std::vector<uint8_t> session = first_session();
    ASSERT_FALSE(session.empty());
    HandshakePair pair(tls13());
    ticket_setup(pair, nullptr);
    // The session has to be set before negotiation, since the ClientHello is what offers it.
    ASSERT_EQ(q8z_connection_set_session(pair.client, session.data(), session.size()), 0) << q8z_strerror_name(q8z_errno);
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    EXPECT_EQ(q8z_connection_is_session_resumed(pair.client), 1);
    EXPECT_EQ(q8z_connection_is_session_resumed(pair.server), 1);
    // The client offers one session, so the chosen entry is at index 0.
    EXPECT_EQ(pair.client->psk_params.chosen_psk_wire_index, 0);
    EXPECT_FALSE(pair.client->handshake.handshake_type & FULL_HANDSHAKE);
    EXPECT_TRUE(pair.echo(pair.client, pair.server, std::vector<uint8_t>(100, 0x33)));
}

// A client holding two sessions offers both: one from a server key this server never had (another
// node's), one sealed under a key of this server that has since moved to its decrypt-only phase.
// Reading the second session keeps the first, the server opens the ticket it can and issues a
// fresh one under its newer key.
TEST(ResumptionHandshake, ClientOffersEverySessionItReadAndADecryptOnlyTicketResumes) {
    constexpr uint64_t kSec = 1000000000ULL;
    // Near the real time: the test PKI's certificates must be valid on the hand clock.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The base lies 60 seconds before the real time, so the first handshakes, at kT0 plus 60
    // seconds, run at about the present. The clock counts nanoseconds while key introduction times
    // are in seconds, hence the divisions by kSec below.
    const uint64_t kT0 = static_cast<uint64_t>(ts.tv_sec - 60) * kSec;
    ManualClock clock;
    auto add_key = [](q8z_config *config, const std::string &name, uint8_t fill, uint64_t intro_s) {
        std::vector<uint8_t> key(32, fill);
        ASSERT_EQ(q8z_config_add_ticket_crypto_key(config, reinterpret_cast<const uint8_t *>(name.data()),
                                                   static_cast<uint32_t>(name.size()), key.data(), 32, intro_s),
                  0)
            << q8z_strerror_name(q8z_errno);
    };
    // Both configs read the same clock, so ticket ages agree on the two sides.
    auto configure = [&clock](HandshakePair &pair, TicketLog *log) {
        for (q8z_config *config : {pair.client_config, pair.server_config}) {
            ASSERT_EQ(q8z_config_set_wall_clock(config, ManualClock::read, &clock), 0);
            ASSERT_EQ(q8z_config_set_session_tickets_onoff(config, 1), 0);
        }
        // A key encrypts and decrypts for 3600 seconds after its introduction, then only decrypts
        // for another 3600.
        ASSERT_EQ(q8z_config_set_ticket_encrypt_decrypt_key_lifetime(pair.server_config, 3600), 0);
        ASSERT_EQ(q8z_config_set_ticket_decrypt_key_lifetime(pair.server_config, 3600), 0);
        ASSERT_EQ(q8z_connection_add_new_tickets_to_send(pair.server, 1), 0);
        ASSERT_EQ(q8z_config_set_session_ticket_cb(pair.client_config, TicketLog::on_ticket, log), 0);
    };
    // Each call builds a server with a single key, so the returned session is sure to be sealed
    // under the named one.
    auto session_from = [&](const std::string &key_name, uint8_t fill) {
        HandshakePair pair(tls13());
        TicketLog log;
        configure(pair, &log);
        add_key(pair.server_config, key_name, fill, kT0 / kSec);
        EXPECT_EQ(pair.negotiate(), 0) << where(pair);
        EXPECT_TRUE(pair.echo(pair.server, pair.client, {'t'}));
        EXPECT_FALSE(log.sessions.empty());
        return log.sessions.empty() ? std::vector<uint8_t>{} : log.sessions.front();
    };
    clock.now = kT0 + 60 * kSec;
    const std::vector<uint8_t> ours = session_from("old-key", 0x44);
    const std::vector<uint8_t> other_node = session_from("other-node", 0x46);
    ASSERT_FALSE(ours.empty());
    ASSERT_FALSE(other_node.empty());

    clock.now = kT0 + 3700 * kSec;  // old-key only decrypts now; new-key encrypts
    HandshakePair pair(tls13());
    TicketLog log;
    configure(pair, &log);
    // At 3700 seconds old-key is 100 seconds past its encrypting phase and well before its end at
    // 7200. The name and key bytes must equal those used for the first session, or the ticket
    // would not open.
    add_key(pair.server_config, "old-key", 0x44, kT0 / kSec);
    // new-key was introduced at 3600, so it is 100 seconds old and is the one that can encrypt.
    add_key(pair.server_config, "new-key", 0x45, kT0 / kSec + 3600);
    // No key for other-node was added to this server, so only this first session can be resumed.
    ASSERT_EQ(q8z_connection_set_session(pair.client, ours.data(), ours.size()), 0) << q8z_strerror_name(q8z_errno);
    ASSERT_EQ(q8z_connection_set_session(pair.client, other_node.data(), other_node.size()), 0)
        << q8z_strerror_name(q8z_errno);
    // The same session again is held once.
    ASSERT_EQ(q8z_connection_set_session(pair.client, other_node.data(), other_node.size()), 0);
    // Three calls leave two entries: the second session is added to the first, and its repeat is
    // dropped.
    EXPECT_EQ(pair.client->psk_params.psk_list.len, 2u);
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    EXPECT_EQ(q8z_connection_is_session_resumed(pair.server), 1);
    EXPECT_EQ(q8z_connection_is_session_resumed(pair.client), 1);
    // The session under old-key was set first and therefore sits at index 0 on the wire.
    EXPECT_EQ(pair.client->psk_params.chosen_psk_wire_index, 0);
    ASSERT_TRUE(pair.echo(pair.server, pair.client, {'t'}));
    ASSERT_FALSE(log.sessions.empty());
    // The key name is stored unencrypted in the ticket so that a server can find the key.
    // Searching the session bytes for it shows which key sealed the fresh ticket.
    const std::string fresh(log.sessions.front().begin(), log.sessions.front().end());
    EXPECT_NE(fresh.find("new-key"), std::string::npos);
}

TEST(ResumptionHandshake, OnlyThreeOfFiveTicketsAreTried) {
    const std::vector<uint8_t> session = first_session();
    ASSERT_FALSE(session.empty());
    // Index 2 is the third ticket, the last one tried. Index 3 is the fourth and is left untried
    // although it would open, so the server has to run a full handshake.
    for (const size_t real_at : {size_t{2}, size_t{3}}) {
        SCOPED_TRACE(real_at);
        HandshakePair pair(tls13());
        ticket_setup(pair, nullptr);
        ASSERT_EQ(q8z_connection_set_session(pair.client, session.data(), session.size()), 0);
        // Four tickets that do not open around the real one.
        q8z_psk real{};
        q8z_psk *loaded = nullptr;
        ASSERT_EQ(q8z_connection_get_psk(pair.client, 0, &loaded), 0);
        // The clone is made before the wipe below, because loaded points to an entry of the list
        // that is being cleared.
        ASSERT_EQ(q8z_psk_clone(&real, loaded), 0);
        ASSERT_EQ(q8z_psk_parameters_wipe(&pair.client->psk_params), 0);
        for (size_t i = 0; i < 5; ++i) {
            if (i == real_at) {
                ASSERT_EQ(q8z_connection_append_psk(pair.client, &real), 0);
                continue;
            }
            q8z_psk fake{};
            ASSERT_EQ(q8z_psk_clone(&fake, &real), 0);
            // The value i + 1 runs up to 5 and is not zero, so the byte does change. It also
            // differs for each fake, which keeps the identities distinct; equal ones could not
            // stand for separate tickets.
            fake.identity.data[fake.identity.size - 1] ^= static_cast<uint8_t>(i + 1);
            ASSERT_EQ(q8z_connection_append_psk(pair.client, &fake), 0);
            // The local clone is released right after appending, so the test relies on the
            // connection's list having its own copy.
            ASSERT_EQ(q8z_psk_wipe(&fake), 0);
        }
        ASSERT_EQ(q8z_psk_wipe(&real), 0);
        // The handshake must succeed in both runs: tickets that do not open, or are not tried,
        // cost the resumption but not the connection.
        ASSERT_EQ(pair.negotiate(), 0) << where(pair);
        const bool resumed = real_at < 3;
        EXPECT_EQ(q8z_connection_is_session_resumed(pair.server), resumed ? 1 : 0);
        EXPECT_EQ(q8z_connection_is_session_resumed(pair.client), resumed ? 1 : 0);
        if (resumed) {
            // The index counts the offered entries from zero, including the two fakes ahead of the
            // real ticket.
            EXPECT_EQ(pair.client->psk_params.chosen_psk_wire_index, real_at);
        }
    }
}

// ---- Early data ----

struct EarlyServer {
    std::vector<uint8_t> received;
    int decision = 1;  // 1 accept, 2 reject
    // Answers the offer inside the callback itself, so the server's handshake does not have to
    // wait for a later decision.
    static int cb(q8z_connection *, q8z_offered_early_data *early_data) {
        return q8z_offered_early_data_accept(early_data);
    }
    static int reject_cb(q8z_connection *, q8z_offered_early_data *early_data) {
        return q8z_offered_early_data_reject(early_data);
    }
};

// One q8z_send_early_data call: the ClientHello goes out with the data, and the call reports
// blocked on reading the ServerHello. Returns the bytes sent, -1 on another failure.
ssize_t send_early_once(HandshakePair &pair, const std::vector<uint8_t> &early) {
    ssize_t sent = 0;
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    const int rc = q8z_send_early_data(pair.client, early.data(), static_cast<ssize_t>(early.size()), &sent, &blocked);
    // A negative result is normal here: the server has not run yet, so no ServerHello can have
    // arrived. The count in sent is valid all the same, and a block for another reason counts as a
    // failure.
    if (rc < 0 && !(q8z_errno == Q8Z_ERR_IO_BLOCKED && blocked == Q8Z_BLOCKED_ON_READ)) {
        return -1;
    }
    return sent;
}

// Drives a 0-RTT exchange: the client sends early data, then finishes; the server reads with
// q8z_recv_early_data into a small buffer, then finishes. Returns what the server read early.
struct ZeroRtt {
    std::vector<uint8_t> early_read;
    ssize_t early_sent = 0;
    int client_rc = -1;
    int server_rc = -1;
    int server_error = 0;

    // Plays both sides in one thread by giving each a step per round. Blocked calls are simply
    // repeated in the next round, after the other side has had its turn.
    void run(HandshakePair &pair, const std::vector<uint8_t> &early, size_t buffer_size) {
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        bool client_done = false;
        bool server_done = false;
        bool client_sent = false;
        // The cap ends a stuck exchange instead of looping forever, but it also limits the data:
        // the server makes one read per round, so 300 bytes into a 10-byte buffer need at least 30
        // rounds.
        for (int round = 0; round < 64 && !(client_done && server_done); ++round) {
            if (!client_done) {
                if (!client_sent) {
                    ssize_t sent = 0;
                    // Each call continues after the bytes already sent, since one call may take
                    // only part of the data.
                    const int rc = q8z_send_early_data(pair.client, early.data() + early_sent,
                                                       static_cast<ssize_t>(early.size()) - early_sent, &sent, &blocked);
                    // A call that blocks on the handshake may still have sent early data.
                    early_sent += sent;
                    if (rc == 0) {
                        // Success with nothing sent means that no more early data can go out, for
                        // instance after a rejection. The client then moves on to q8z_negotiate;
                        // without this check it would keep calling until the rounds ran out.
                        if (early_sent == static_cast<ssize_t>(early.size()) || sent == 0) client_sent = true;
                    } else if (q8z_error_get_type(q8z_errno) != Q8Z_ERR_T_BLOCKED) {
                        client_rc = q8z_errno;
                        client_done = true;
                    }
                } else {
                    client_rc = q8z_negotiate(pair.client, &blocked);
                    // While the handshake is only blocked, client_rc keeps the negative result and
                    // the client tries again in the next round.
                    if (client_rc == 0) {
                        client_done = true;
                    } else if (q8z_error_get_type(q8z_errno) != Q8Z_ERR_T_BLOCKED) {
                        client_rc = q8z_errno;
                        client_done = true;
                    }
                }
            }
            if (!server_done) {
                std::vector<uint8_t> buffer(buffer_size);
                ssize_t got = 0;
                const int rc = q8z_recv_early_data(pair.server, buffer.data(), static_cast<ssize_t>(buffer.size()), &got,
                                                   &blocked);
                // The bytes are added before the result is examined, because a call that reports
                // blocked may still have delivered some.
                early_read.insert(early_read.end(), buffer.begin(), buffer.begin() + got);
                // Success with zero bytes marks the end of the early data, or that there is none.
                // Only then does the server go on to q8z_negotiate.
                if (rc == 0 && got == 0) {
                    server_rc = q8z_negotiate(pair.server, &blocked);
                    if (server_rc == 0) {
                        server_done = true;
                    } else if (q8z_error_get_type(q8z_errno) != Q8Z_ERR_T_BLOCKED) {
                        server_error = q8z_errno;
                        server_done = true;
                    }
                } else if (rc < 0 && q8z_error_get_type(q8z_errno) != Q8Z_ERR_T_BLOCKED) {
                    server_error = q8z_errno;
                    server_rc = -1;
                    server_done = true;
                }
            }
        }
    }
};

// Runs the same exchange with and without a server callback: the limit on its own must be enough
// to accept, and an accepting callback must not change the result.
TEST(EarlyDataHandshake, AcceptedEarlyDataArrivesBeforeTheHandshakeEnds) {
    const std::vector<uint8_t> session = first_session(1024);
    ASSERT_FALSE(session.empty());
    for (const bool with_callback : {false, true}) {
        SCOPED_TRACE(with_callback ? "callback accepts" : "no callback");
        HandshakePair pair(tls13());
        ticket_setup(pair, nullptr, 1024);
        if (with_callback) {
            ASSERT_EQ(q8z_config_set_early_data_cb(pair.server_config, EarlyServer::cb), 0);
        }
        ASSERT_EQ(q8z_connection_set_session(pair.client, session.data(), session.size()), 0);
        uint32_t max = 0;
        ASSERT_EQ(q8z_connection_get_max_early_data_size(pair.client, &max), 0);
        // The limit is known before the handshake starts, because it comes from the ticket in the
        // session.
        EXPECT_EQ(max, 1024u);
        std::vector<uint8_t> early(300);
        // The bytes count upwards, so a lost, repeated or misplaced 10-byte piece shows up in the
        // comparison.
        for (size_t i = 0; i < early.size(); ++i) early[i] = static_cast<uint8_t>(i);
        ZeroRtt zero;
        zero.run(pair, early, 10);  // a 10-byte read buffer on the server
        ASSERT_EQ(zero.client_rc, 0) << where(pair);
        ASSERT_EQ(zero.server_rc, 0) << q8z_strerror_name(zero.server_error) << " " << where(pair);
        // The server collects this before its q8z_negotiate call completes. Equality also shows
        // that the reads stop exactly at the end of the early data.
        EXPECT_EQ(zero.early_read, early);
        q8z_early_data_status_t status{};
        ASSERT_EQ(q8z_connection_get_early_data_status(pair.server, &status), 0);
        EXPECT_EQ(status, Q8Z_EARLY_DATA_STATUS_END);
        ASSERT_EQ(q8z_connection_get_early_data_status(pair.client, &status), 0);
        EXPECT_EQ(status, Q8Z_EARLY_DATA_STATUS_END);
        EXPECT_TRUE(pair.client->handshake.handshake_type & WITH_EARLY_DATA);
        // The rest flows after the handshake.
        EXPECT_TRUE(pair.echo(pair.client, pair.server, std::vector<uint8_t>(500, 0x44)));
    }
}

// Each case rejects the early data by a different route, and each must leave a working resumed
// connection. The server has to skip records it cannot use without losing its place in the stream.
TEST(EarlyDataHandshake, RejectedEarlyDataIsSkippedUpToTheLimit) {
    const std::vector<uint8_t> session = first_session(1024);
    ASSERT_FALSE(session.empty());
    struct Case {
        const char *name;
        size_t early_size;
        bool callback_rejects;
        bool retry;
    };
    const std::vector<Case> cases = {
        {"callback rejects", 300, true, false},
        {"server not reading early data", 300, false, false},
        {"HelloRetryRequest", 300, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HandshakePair pair(tls13());
        ticket_setup(pair, nullptr, 1024);
        std::unique_ptr<RetryPolicy> retry;
        // Held in a pointer declared outside the condition, so the policy stays alive during the
        // negotiation below in the one case that needs it.
        if (c.retry) retry = std::make_unique<RetryPolicy>(pair.server);
        if (c.callback_rejects) {
            ASSERT_EQ(q8z_config_set_early_data_cb(pair.server_config, EarlyServer::reject_cb), 0);
        }
        ASSERT_EQ(q8z_connection_set_session(pair.client, session.data(), session.size()), 0);
        const std::vector<uint8_t> early(c.early_size, 0x5E);
        // The client has no answer yet, so it sends the full 300 bytes before it can learn of the
        // rejection.
        EXPECT_EQ(send_early_once(pair, early), static_cast<ssize_t>(early.size())) << where(pair);
        if (c.callback_rejects) {
            ZeroRtt zero;
            // The data is already on its way, so the client has nothing more to send. The run is
            // still needed to drive the server through q8z_recv_early_data, which must hand out
            // none of the rejected bytes.
            zero.run(pair, {}, 64);
            EXPECT_TRUE(zero.early_read.empty());
            ASSERT_EQ(zero.client_rc, 0) << where(pair);
        } else {
            // The server goes straight to the handshake without asking for early data, which in
            // itself leads to a rejection.
            ASSERT_EQ(pair.negotiate(), 0) << where(pair);
        }
        q8z_early_data_status_t status{};
        ASSERT_EQ(q8z_connection_get_early_data_status(pair.server, &status), 0);
        EXPECT_EQ(status, Q8Z_EARLY_DATA_STATUS_REJECTED);
        ASSERT_EQ(q8z_connection_get_early_data_status(pair.client, &status), 0);
        EXPECT_EQ(status, Q8Z_EARLY_DATA_STATUS_REJECTED);
        // A rejected client can send no more early data: success, nothing sent.
        EXPECT_EQ(q8z_connection_is_session_resumed(pair.client), 1);
        // Sends the rejected bytes again as ordinary data, as an application would have to, since
        // the library has not delivered them.
        EXPECT_TRUE(pair.echo(pair.client, pair.server, early));
    }
}

TEST(EarlyDataHandshake, TicketWithoutEarlyDataRequestsNone) {
    // The ticket carries a limit of 0 while the next server would allow 1024. The client must go
    // by the ticket.
    const std::vector<uint8_t> session = first_session(0);
    ASSERT_FALSE(session.empty());
    HandshakePair pair(tls13());
    ticket_setup(pair, nullptr, 1024);
    ASSERT_EQ(q8z_connection_set_session(pair.client, session.data(), session.size()), 0);
    const std::vector<uint8_t> early(10, 1);
    // Starts at -1 so that the check for 0 proves the call wrote the value.
    ssize_t sent = -1;
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    // Being unable to send early data is not an error: the call succeeds and the count tells the
    // caller to send the data later.
    ASSERT_EQ(q8z_send_early_data(pair.client, early.data(), 10, &sent, &blocked), 0);
    EXPECT_EQ(sent, 0);
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    q8z_early_data_status_t status{};
    ASSERT_EQ(q8z_connection_get_early_data_status(pair.client, &status), 0);
    EXPECT_EQ(status, Q8Z_EARLY_DATA_STATUS_NOT_REQUESTED);
}

TEST(EarlyDataHandshake, RejectedRecordsBeyondTheLimitFail) {
    // The server's limit shrinks after the ticket was issued: the client sends what the ticket
    // allowed, the server (not reading early data) skips up to its own limit and then fails.
    const std::vector<uint8_t> session = first_session(1024);
    ASSERT_FALSE(session.empty());
    HandshakePair pair(tls13());
    // The new server skips at most 100 bytes, while the ticket still permits 1024, so 600 bytes
    // are allowed for the client but too many for the server.
    ticket_setup(pair, nullptr, 100);
    ASSERT_EQ(q8z_connection_set_session(pair.client, session.data(), session.size()), 0);
    const std::vector<uint8_t> early(600, 0x61);
    // The client's side must succeed in full; the failure belongs to the server.
    EXPECT_EQ(send_early_once(pair, early), 600) << where(pair);
    EXPECT_NE(pair.negotiate(), 0);
    EXPECT_EQ(pair.server_error, Q8Z_ERR_MAX_EARLY_DATA_SIZE) << q8z_strerror_name(pair.server_error);
}

// ---- Cookie ----

// Keeps every write of one side.
struct Capture {
    // Records each write as it is handed over and then forwards it unchanged, so the handshake
    // behaves as with the plain pipe.
    static int send(void *ctx, const uint8_t *buf, uint32_t len) {
        auto *self = static_cast<Capture *>(ctx);
        self->writes.emplace_back(buf, buf + len);
        return PipeEnd::send(&self->end, buf, len);
    }
    PipeEnd end;
    std::vector<std::vector<uint8_t>> writes;
};

TEST(CookieHandshake, ClientReturnsTheCookieOfAHelloRetryRequest) {
    HandshakePair pair(tls13());
    // The cookie extension from a server travels in a HelloRetryRequest, so the test first has to
    // force one.
    RetryPolicy retry(pair.server);
    const std::vector<uint8_t> cookie = {'c', 'o', 'o', 'k', 'i', 'e', 0x00, 0xff};
    // Filling the server's cookie stuffer beforehand is what makes it send a cookie. The 0x00 and
    // 0xff bytes check that the value is handled by length and not as text.
    ASSERT_EQ(q8z_stuffer_write_bytes(&pair.server->cookie_stuffer, cookie.data(), 8), 0);
    Capture capture;
    capture.end.out = &pair.c2s;
    capture.end.in = &pair.s2c;
    ASSERT_EQ(q8z_connection_set_send_cb(pair.client, Capture::send), 0);
    ASSERT_EQ(q8z_connection_set_send_ctx(pair.client, &capture), 0);
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    EXPECT_TRUE(pair.client->handshake.handshake_type & HELLO_RETRY_REQUEST);
    // The second ClientHello (the client's second write) carries the cookie extension, exactly.
    std::vector<uint8_t> extension = {0x00, 0x2c, 0x00, 0x0a, 0x00, 0x08};
    // The prefix is extension type 0x002c, the extension length 10 and the cookie length 8; the 10
    // counts the 2 length bytes and the 8 cookie bytes.
    extension.insert(extension.end(), cookie.begin(), cookie.end());
    ASSERT_GE(capture.writes.size(), 2u);
    // The first ClientHello must not contain the extension, as the client has received no cookie
    // yet. This also shows that the byte pattern does not turn up by chance.
    EXPECT_EQ(std::search(capture.writes[0].begin(), capture.writes[0].end(), extension.begin(), extension.end()),
              capture.writes[0].end());
    bool found = false;
    // Starts after the first write and accepts a match in a later one, so the check does not
    // depend on how the client divides its second flight.
    for (size_t i = 1; i < capture.writes.size() && !found; ++i) {
        found = std::search(capture.writes[i].begin(), capture.writes[i].end(), extension.begin(), extension.end()) !=
                capture.writes[i].end();
    }
    EXPECT_TRUE(found);
}

// ---- QUIC ----

struct SecretLog {
    std::map<int, int> count;
    std::map<int, std::vector<uint8_t>> value;
    static int cb(void *ctx, q8z_connection *, int type, uint8_t *secret, uint8_t size) {
        auto *log = static_cast<SecretLog *>(ctx);
        ++log->count[type];
        // Copies the bytes so that they can be compared after the handshake, whatever the library
        // does with its own buffer.
        log->value[type].assign(secret, secret + size);
        return 0;
    }
};

// What a QUIC-mode connection hands its transport: whole handshake messages, one after another.
struct HandshakeTap {
    q8z_connection *conn;
    void *inner_ctx;
    std::vector<uint8_t> bytes;
    // The connection's current send context is saved before the body replaces it with this object.
    // Forwarding and the destructor both need the saved one.
    explicit HandshakeTap(q8z_connection *c) : conn(c), inner_ctx(c->send_io_context) {
        EXPECT_EQ(q8z_connection_set_send_cb(conn, send), 0);
        EXPECT_EQ(q8z_connection_set_send_ctx(conn, this), 0);
    }
    // Puts the pipe's callback and context back, so the connection does not call into a destroyed
    // tap. For this the connection must outlive the tap.
    ~HandshakeTap() {
        (void)q8z_connection_set_send_cb(conn, PipeEnd::send);
        (void)q8z_connection_set_send_ctx(conn, inner_ctx);
    }
    // The connection holds the address of this object, so a copy would not receive the writes and
    // its destructor would detach the original.
    HandshakeTap(const HandshakeTap &) = delete;
    HandshakeTap &operator=(const HandshakeTap &) = delete;
    static int send(void *ctx, const uint8_t *buf, uint32_t len) {
        auto *tap = static_cast<HandshakeTap *>(ctx);
        const int n = PipeEnd::send(tap->inner_ctx, buf, len);
        // Keeps only the bytes the pipe accepted. A blocked or partial write is offered again, and
        // recording the full buffer each time would repeat bytes and break the walk in
        // message_types.
        if (n > 0) tap->bytes.insert(tap->bytes.end(), buf, buf + n);
        return n;
    }
    // Walks the recorded bytes from message to message. This works only without record headers, as
    // in QUIC mode.
    std::vector<uint8_t> message_types() const {
        std::vector<uint8_t> types;
        for (size_t at = 0; at + 4 <= bytes.size();) {
            types.push_back(bytes[at]);
            // A handshake header is one type byte and a 24-bit big-endian length. For 14 00 00 20
            // in hex the type is 20, Finished, the body has 32 bytes, and the next message starts
            // 36 bytes on.
            at += 4 + (static_cast<size_t>(bytes[at + 1]) << 16 | static_cast<size_t>(bytes[at + 2]) << 8 | bytes[at + 3]);
        }
        return types;
    }
};

TEST(QuicHandshake, WholeMessagesSecretsAndTransportParameters) {
    HandshakePair pair(tls13());
    ASSERT_EQ(q8z_config_enable_quic(pair.client_config), 0);
    ASSERT_EQ(q8z_config_enable_quic(pair.server_config), 0);
    // TLS treats the parameters as opaque bytes. The two sides use different values and lengths,
    // so getting one's own back instead of the peer's would be noticed.
    const std::vector<uint8_t> client_params = {0x01, 0x04, 0x80, 0x00, 0x75, 0x30};
    const std::vector<uint8_t> server_params = {0x03, 0x02, 0x45, 0xc0};
    ASSERT_EQ(q8z_connection_set_quic_transport_parameters(pair.client, client_params.data(), 6), 0);
    ASSERT_EQ(q8z_connection_set_quic_transport_parameters(pair.server, server_params.data(), 4), 0);
    SecretLog client_log;
    SecretLog server_log;
    ASSERT_EQ(q8z_connection_set_secret_callback(pair.client, SecretLog::cb, &client_log), 0);
    ASSERT_EQ(q8z_connection_set_secret_callback(pair.server, SecretLog::cb, &server_log), 0);
    ASSERT_EQ(pair.negotiate(), 0) << where(pair);
    const uint8_t *got = nullptr;
    uint16_t got_len = 0;
    ASSERT_EQ(q8z_connection_get_quic_transport_parameters(pair.client, &got, &got_len), 0);
    EXPECT_EQ(std::vector<uint8_t>(got, got + got_len), server_params);
    ASSERT_EQ(q8z_connection_get_quic_transport_parameters(pair.server, &got, &got_len), 0);
    EXPECT_EQ(std::vector<uint8_t>(got, got + got_len), client_params);
    // Both sides must report each of the four types exactly once with equal values. Looking up a
    // type that was not reported gives a count of 0, so a missing secret fails as well.
    for (int type = 1; type <= 4; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(client_log.count[type], 1);
        EXPECT_EQ(server_log.count[type], 1);
        EXPECT_EQ(client_log.value[type], server_log.value[type]);
        // 32 bytes is the SHA-256 output size, which suite 0x1301 sets for its traffic secrets.
        EXPECT_EQ(client_log.value[type].size(), 32u);
    }
    // Type 0 is reported only when early data is in use, as the next test shows. The lookup uses
    // the map's count method because indexing would add the entry.
    EXPECT_EQ(client_log.count.count(0), 0u);
    // No TLS records in QUIC mode: application data, alerts and KeyUpdate are the transport's.
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    EXPECT_EQ(q8z_send(pair.client, "x", 1, &blocked), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_UNSUPPORTED_WITH_QUIC);
    EXPECT_FALSE(q8z_alerts_supported(pair.client));
    EXPECT_FALSE(q8z_alerts_supported(pair.server));
    // A zero byte is a well-formed KeyUpdate body that asks for no update in return, so the
    // refusal below comes from QUIC mode and not from the content.
    uint8_t update_body[1] = {0};
    q8z_blob update_blob{update_body, 1, 0, 0};
    q8z_stuffer update{};
    ASSERT_EQ(q8z_stuffer_init(&update, &update_blob), 0);
    // Marks the byte already in the buffer as written, which gives the receiver one byte to read.
    ASSERT_EQ(q8z_stuffer_skip_write(&update, 1), 0);
    EXPECT_EQ(q8z_key_update_recv(pair.server, &update), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_BAD_MESSAGE);
}

TEST(QuicHandshake, ResumedWithEarlyDataGivesEverySecretOnce) {
    // The session comes from an ordinary connection over records; only the second connection uses
    // QUIC.
    const std::vector<uint8_t> session = first_session(1024);
    ASSERT_FALSE(session.empty());
    HandshakePair pair(tls13());
    ticket_setup(pair, nullptr, 1024);
    ASSERT_EQ(q8z_config_enable_quic(pair.client_config), 0);
    ASSERT_EQ(q8z_config_enable_quic(pair.server_config), 0);
    const std::vector<uint8_t> params = {0x01, 0x02, 0x03};
    ASSERT_EQ(q8z_connection_set_quic_transport_parameters(pair.client, params.data(), 3), 0);
    ASSERT_EQ(q8z_connection_set_quic_transport_parameters(pair.server, params.data(), 3), 0);
    SecretLog client_log;
    SecretLog server_log;
    ASSERT_EQ(q8z_connection_set_secret_callback(pair.client, SecretLog::cb, &client_log), 0);
    ASSERT_EQ(q8z_connection_set_secret_callback(pair.server, SecretLog::cb, &server_log), 0);
    ASSERT_EQ(q8z_connection_set_session(pair.client, session.data(), session.size()), 0);
    // Attached before negotiation so that it sees the ClientHello, and declared after the pair so
    // that it is removed while the client still exists.
    HandshakeTap tap(pair.client);
    // The QUIC stack carries the early data itself: TLS only asks for it and derives its secret.
    ZeroRtt zero;
    // The call with no data still starts the handshake and asks for early data, which is what
    // makes both sides derive the early secret.
    zero.run(pair, {}, 16);
    ASSERT_EQ(zero.client_rc, 0) << where(pair);
    ASSERT_EQ(zero.server_rc, 0) << q8z_strerror_name(zero.server_error) << " " << where(pair);
    EXPECT_EQ(q8z_connection_is_session_resumed(pair.server), 1);
    // The state reaches its end although the client sends no EndOfEarlyData message, as the
    // message list below confirms.
    EXPECT_EQ(pair.client->early_data_state, Q8Z_END_OF_EARLY_DATA);
    // The client's whole messages: ClientHello and Finished; never EndOfEarlyData (the transport
    // ends 0-RTT in QUIC).
    EXPECT_EQ(tap.message_types(), (std::vector<uint8_t>{TLS_CLIENT_HELLO, TLS_FINISHED}));
    // The range starts at 0 here, unlike in the full handshake, because the early secret is now
    // expected on both sides too.
    for (int type = 0; type <= 4; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(client_log.count[type], 1);
        EXPECT_EQ(server_log.count[type], 1);
        EXPECT_EQ(client_log.value[type], server_log.value[type]);
    }
}

}  // namespace
