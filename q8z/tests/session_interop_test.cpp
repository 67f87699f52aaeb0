// Sessions and tickets against stock OpenSSL: a q8z server resuming openssl s_client's sessions
// (-sess_out/-sess_in, "Reused") from tickets, from its session-id cache and from a ticket of a
// decrypt-only key; a q8z client resuming against openssl s_server through
// q8z_connection_get_session/q8z_connection_set_session by session id and by ticket, also with a
// client certificate required; TLS 1.3 tickets received from s_server and sent to s_client.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "q8z/session.h"
#include "tests/q8z_process.h"
#include "tests/q8z_socket_end.h"
#include "tests/q8z_test_util.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_alerts.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"

namespace {

using namespace q8z_test;

const std::string kOpenssl = "/usr/bin/openssl";
constexpr uint64_t kSec = 1000000000ULL;

// The material is one repeated byte, so servers configured separately with the same name and fill
// hold the same key and can open each other's tickets. A failed ASSERT leaves just this helper;
// the calling test runs on with the failure recorded.
void add_key(q8z_config *config, const std::string &name, uint64_t intro_s, uint8_t fill) {
    std::vector<uint8_t> material(32, fill);
    ASSERT_EQ(q8z_config_add_ticket_crypto_key(config, reinterpret_cast<const uint8_t *>(name.data()),
                                               static_cast<uint32_t>(name.size()), material.data(), 32, intro_s),
              0)
        << q8z_strerror_name(q8z_errno);
}

// A server-side cache in a map.
struct Cache {
    // Ids and sealed entries are binary. The strings are built from pointer and length, so zero
    // bytes inside them are kept.
    std::map<std::string, std::string> entries;
    static int store(q8z_connection *, void *ctx, uint64_t, const void *key, uint64_t key_size, const void *value,
                     uint64_t value_size) {
        static_cast<Cache *>(ctx)->entries[std::string(static_cast<const char *>(key), key_size)] =
            std::string(static_cast<const char *>(value), value_size);
        return 0;
    }
    static int retrieve(q8z_connection *, void *ctx, const void *key, uint64_t key_size, void *value,
                        uint64_t *value_size) {
        auto &entries = static_cast<Cache *>(ctx)->entries;
        auto it = entries.find(std::string(static_cast<const char *>(key), key_size));
        // On entry *value_size is the room in the caller's buffer, on success it becomes the
        // entry's length. An unknown id and an entry that does not fit both return -1, before
        // anything is written.
        if (it == entries.end() || it->second.size() > *value_size) return -1;
        std::memcpy(value, it->second.data(), it->second.size());
        *value_size = it->second.size();
        return 0;
    }
    static int remove(q8z_connection *, void *ctx, const void *key, uint64_t key_size) {
        // Erasing an id that is not in the map does nothing, so a repeated delete still returns 0.
        static_cast<Cache *>(ctx)->entries.erase(std::string(static_cast<const char *>(key), key_size));
        return 0;
    }
};

// What both ends negotiate: the openssl peer's choice and the q8z end's policy and suite.
struct Negotiation {
    TlsChoice peer;
    const char *policy;
    uint16_t suite;
};

const Negotiation kTls12 = {{33, "ECDHE-RSA-AES128-GCM-SHA256", "P-256", kPeerSigalgs}, "test_all", 0xC02F};
const Negotiation kTls13 = {{34, "TLS_AES_128_GCM_SHA256", "X25519", kPeerSigalgs}, "test_all_tls13", 0x1301};

struct ServerRun {
    std::string client_output;
    // The defaults stand when the handshake fails: not resumed, no flags and no client output, so
    // the checks of the calling test fail too.
    bool resumed = false;
    uint32_t handshake_type = 0;
};

// One q8z server connection against one s_client run; the line s_client sends comes back reversed.
ServerRun serve_one(const Negotiation &n, const std::vector<std::string> &client_args,
                    const std::function<void(SocketEnd &)> &configure,
                    const std::function<void(SocketEnd &)> &after_handshake = nullptr) {
    ServerRun run;
    // Declared before the child process, so the directory is destroyed after it and the files
    // s_client has open stay in place while it runs.
    TempDir dir;
    int port = 0;
    // The listener comes first because it fills in the port that the s_client arguments need, and
    // because the client may connect as soon as it starts.
    const int listener = listen_loopback(&port);
    // ASSERT macros need a void function. Here a failed EXPECT is followed by an explicit return
    // of the run as far as it got.
    EXPECT_GE(listener, 0);
    if (listener < 0) return run;
    write_text_file(dir.file("in.txt"), "ping from openssl\n");
    std::vector<std::string> args = openssl_command("s_client", n.peer,
                                                    {"-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                                                     tls_pki_file("root.pem"), "-verify_return_error", "-ign_eof"});
    args.insert(args.end(), client_args.begin(), client_args.end());
    ChildProcess client(args, dir.file("client.txt"), dir.file("in.txt"));
    EXPECT_TRUE(client.started());
    const int fd = accept_from(listener, client);
    close(listener);
    EXPECT_GE(fd, 0) << client.output();
    if (fd < 0) return run;
    SocketEnd server(Q8Z_SERVER, n.policy, n.suite);
    server.add_chain("leaf_rsa");
    // The caller's settings (tickets, keys, caches, clock) go in before the socket is attached and
    // the handshake starts, so the first message is already handled with them.
    configure(server);
    server.attach(fd);
    const int rc = server.negotiate();
    EXPECT_EQ(rc, 0) << q8z_strerror_name(rc) << " " << q8z_debug_str_get() << " at "
                     << q8z_connection_get_last_message_name(server.conn) << "\n"
                     << client.output();
    if (rc != 0) return run;
    run.resumed = q8z_connection_is_session_resumed(server.conn) == 1;
    run.handshake_type = server.conn->handshake.handshake_type;
    // The hook runs before the reply is sent, so a ticket requested in it goes out ahead of the
    // reversed line.
    if (after_handshake) after_handshake(server);
    const std::string line = server.recv_line();
    EXPECT_EQ(line, "ping from openssl\n");
    EXPECT_TRUE(server.send_text(reversed_line(line)));
    // Once the reply shows in the output, s_client has also read what was sent before it, such as
    // tickets. Taking the output earlier could miss them.
    EXPECT_TRUE(client.wait_for_output(reversed_line(line))) << client.output();
    // The next read sees s_client's input end; closing ends s_client.
    run.client_output = client.output();
    return run;
}

// s_client prints either "New" or "Reused" with the version. Both are looked for by separate
// helpers, since a failed run contains neither and must not pass for the other case.
bool reused(const ServerRun &run) { return run.client_output.find("Reused, TLSv1.2") != std::string::npos; }
bool fresh(const ServerRun &run) { return run.client_output.find("New, TLSv1.2") != std::string::npos; }

// The two runs use separate server ends; what they share is the session file and a key with the
// same name and material. The second server can therefore know the session from the ticket alone.
TEST(Q8zServerResumption, OpensslClientResumesFromATicket) {
    Q8Z_SKIP_UNLESS(openssl_can(kTls12.peer));
    TempDir dir;
    const std::string session = dir.file("session.pem");
    auto configure = [](SocketEnd &server) {
        ASSERT_EQ(q8z_config_set_session_tickets_onoff(server.config, 1), 0);
        add_key(server.config, "interop-key", 0, 0x42);
    };
    const ServerRun first = serve_one(kTls12, {"-sess_out", session}, configure);
    EXPECT_TRUE(fresh(first)) << first.client_output;
    EXPECT_FALSE(first.resumed);
    // 54000 s is 15 hours: the default 2 hours of a key's encrypt-decrypt phase plus 13 hours of
    // its decrypt-only phase.
    EXPECT_NE(first.client_output.find("TLS session ticket lifetime hint: 54000"), std::string::npos) << first.client_output;
    const ServerRun second = serve_one(kTls12, {"-sess_in", session}, configure);
    EXPECT_TRUE(reused(second)) << second.client_output;
    EXPECT_TRUE(second.resumed);
}

TEST(Q8zServerResumption, OpensslClientResumesFromTheSessionCache) {
    Q8Z_SKIP_UNLESS(openssl_can(kTls12.peer));
    TempDir dir;
    const std::string session = dir.file("session.pem");
    Cache cache;
    // The cache is captured by reference, so the entry stored through the first server's
    // configuration is there for the second one.
    auto configure = [&cache](SocketEnd &server) {
        ASSERT_EQ(q8z_config_set_cache_store_callback(server.config, Cache::store, &cache), 0);
        ASSERT_EQ(q8z_config_set_cache_retrieve_callback(server.config, Cache::retrieve, &cache), 0);
        ASSERT_EQ(q8z_config_set_cache_delete_callback(server.config, Cache::remove, &cache), 0);
        ASSERT_EQ(q8z_config_set_session_cache_onoff(server.config, 1), 0);
        add_key(server.config, "cache-key", 0, 0x43);
    };
    // -no_ticket keeps s_client from offering ticket support, which leaves the session id as the
    // way to resume.
    const ServerRun first = serve_one(kTls12, {"-no_ticket", "-sess_out", session}, configure);
    EXPECT_TRUE(fresh(first)) << first.client_output;
    ASSERT_EQ(cache.entries.size(), 1u);
    // 16 bytes of key name, 12 of nonce, 60 of session state and a 16-byte tag make 104.
    EXPECT_EQ(cache.entries.begin()->second.size(), 104u);
    const ServerRun second = serve_one(kTls12, {"-no_ticket", "-sess_in", session}, configure);
    EXPECT_TRUE(reused(second)) << second.client_output;
    EXPECT_TRUE(second.resumed);
}

TEST(Q8zServerResumption, DecryptOnlyKeyResumesAndIssuesAFreshTicket) {
    Q8Z_SKIP_UNLESS(openssl_can(kTls12.peer));
    TempDir dir;
    const std::string first_session = dir.file("first.pem");
    const std::string second_session = dir.file("second.pem");
    ManualClock clock;
    uint64_t real_now = 0;
    {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        real_now = static_cast<uint64_t>(ts.tv_sec) * kSec;
    }
    // Key lifetimes of one hour each; openssl's own clock must accept the ticket, so the hand
    // clock stays near the real one: the key was introduced 61 minutes ago, the second 1 minute ago.
    auto configure = [&clock, real_now](SocketEnd &server, bool second_key) {
        // Both servers read the same hand-moved clock, so moving clock.now between the runs is
        // what carries old-key from one phase into the next.
        ASSERT_EQ(q8z_config_set_wall_clock(server.config, ManualClock::read, &clock), 0);
        ASSERT_EQ(q8z_config_set_session_tickets_onoff(server.config, 1), 0);
        ASSERT_EQ(q8z_config_set_ticket_encrypt_decrypt_key_lifetime(server.config, 3600), 0);
        ASSERT_EQ(q8z_config_set_ticket_decrypt_key_lifetime(server.config, 3600), 0);
        add_key(server.config, "old-key", real_now / kSec - 3660, 0x44);
        if (second_key) add_key(server.config, "new-key", real_now / kSec - 60, 0x45);
    };
    // At this time old-key is 3660 - 120 = 3540 s old, still inside its 3600 s of encrypting.
    clock.now = real_now - 120 * kSec;  // old-key still encrypts
    const ServerRun first = serve_one(kTls12, {"-sess_out", first_session}, [&](SocketEnd &s) { configure(s, false); });
    EXPECT_TRUE(fresh(first)) << first.client_output;
    // Now it is 3660 s old: past 3600 s, so it no longer encrypts, but short of 7200 s, so it
    // still opens tickets. new-key is 60 s old and takes over the sealing.
    clock.now = real_now;  // old-key is decrypt-only now
    const ServerRun second = serve_one(kTls12, {"-sess_in", first_session, "-sess_out", second_session},
                                       [&](SocketEnd &s) { configure(s, true); });
    EXPECT_TRUE(reused(second)) << second.client_output;
    EXPECT_TRUE(second.resumed);
    // The flag on a resumed handshake shows that the server added a new ticket to it, which it
    // does here because the offered one was sealed by a key that no longer encrypts.
    EXPECT_TRUE(second.handshake_type & WITH_SESSION_TICKET);
    // s_client stored the fresh ticket: its key name leads the ticket bytes it prints.
    EXPECT_NE(second.client_output.find("6e 65 77 2d 6b 65 79"), std::string::npos) << second.client_output;  // "new-key"
}

// ---- A q8z client resuming against openssl s_server. ----

struct ClientCase {
    const char *name;
    // False turns tickets off at the client, so the session is resumed by its id.
    bool tickets;
    bool client_cert;
};

class Q8zClientResumption : public ::testing::TestWithParam<ClientCase> {};

TEST_P(Q8zClientResumption, SecondConnectionResumes) {
    const ClientCase &c = GetParam();
    Q8Z_SKIP_UNLESS(openssl_can(kTls12.peer));
    TempDir dir;
    // Port 0 lets the system choose a port, which is read back from the output. -naccept 2 ends
    // s_server after both rounds, so the final wait can return, and -rev sends each line back
    // reversed.
    std::vector<std::string> args = openssl_command("s_server", kTls12.peer,
                                                    {"-accept", "127.0.0.1:0", "-naccept", "2", "-rev", "-cert",
                                                     tls_pki_file("leaf_rsa.pem"), "-key", tls_pki_file("leaf_rsa.key"),
                                                     "-cert_chain", tls_pki_file("int.pem")});
    // The capital -Verify makes s_server demand a client certificate instead of merely asking for
    // one.
    if (c.client_cert) args.insert(args.end(), {"-Verify", "1", "-CAfile", tls_pki_file("root.pem")});
    ChildProcess server(args, dir.file("server.txt"));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.wait_for_output("ACCEPT")) << server.output();
    const int port = port_from_output(server.output());
    ASSERT_GT(port, 0);

    // Lives outside the loop: round 0 fills it and round 1 loads it into a new client.
    std::vector<uint8_t> session;
    for (int round = 0; round < 2; ++round) {
        SocketEnd client(Q8Z_CLIENT, kTls12.policy, kTls12.suite);
        ASSERT_EQ(q8z_config_set_session_tickets_onoff(client.config, c.tickets ? 1 : 0), 0);
        if (c.client_cert) {
            ASSERT_EQ(q8z_config_set_client_auth_type(client.config, Q8Z_CERT_AUTH_REQUIRED), 0);
            client.add_chain("leaf_ec256");
        }
        client.attach(connect_loopback(port));
        if (round == 1) {
            ASSERT_EQ(q8z_connection_set_session(client.conn, session.data(), session.size()), 0)
                << q8z_strerror_name(q8z_errno);
        }
        ASSERT_EQ(client.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get() << " at "
                                         << q8z_connection_get_last_message_name(client.conn) << "\n"
                                         << server.output();
        // The round number doubles as the expected answer: 0 for the full handshake, 1 for the
        // resumed one.
        EXPECT_EQ(q8z_connection_is_session_resumed(client.conn), round) << "round " << round;
        if (round == 1) {
            // The bare name, without a full-handshake part, means the abbreviated handshake, in
            // which certificates are not exchanged again.
            EXPECT_STREQ(q8z_connection_get_handshake_type_name(client.conn), "NEGOTIATED");
        } else {
            EXPECT_EQ((client.conn->handshake.handshake_type & CLIENT_AUTH) != 0, c.client_cert);
        }
        const std::string line = "round " + std::to_string(round) + " from q8z\n";
        ASSERT_TRUE(client.send_text(line));
        EXPECT_EQ(client.recv_line(), reversed_line(line)) << server.output();
        if (round == 0) {
            const int length = q8z_connection_get_session_length(client.conn);
            session.assign(static_cast<size_t>(length), 0);
            ASSERT_EQ(q8z_connection_get_session(client.conn, session.data(), session.size()), length);
            ASSERT_GT(length, 0);
            EXPECT_EQ(session[0], c.tickets ? 1 : 0);
            // With a ticket: kind byte, two length bytes and 60 bytes of state make 63, plus the
            // ticket. With a session id: kind, length byte, 32-byte id and 60 bytes of state make
            // 94.
            EXPECT_EQ(length, c.tickets ? 63 + (session[1] << 8 | session[2]) : 94);
        }
        // A session that ends without close_notify is dropped from openssl's session cache.
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        ASSERT_EQ(q8z_queue_writer_close_alert_warning(client.conn), 0);
        // The alert has to be on the wire before the SocketEnd is destroyed at the end of the
        // round.
        ASSERT_EQ(q8z_flush(client.conn, &blocked), 0) << q8z_strerror_name(q8z_errno);
    }
    EXPECT_EQ(server.wait(), 0) << server.output();
}

// GoogleTest finds this overload by argument lookup and prints the case's name in failures instead
// of its raw bytes.
void PrintTo(const ClientCase &c, std::ostream *os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Table, Q8zClientResumption,
                         ::testing::Values(ClientCase{"SessionId", false, false}, ClientCase{"Ticket", true, false},
                                           ClientCase{"SessionIdClientAuthRequired", false, true},
                                           ClientCase{"TicketClientAuthRequired", true, true}),
                         [](const ::testing::TestParamInfo<ClientCase> &param_info) { return std::string(param_info.param.name); });

// ---- TLS 1.3 tickets. ----

struct SessionLog {
    std::vector<std::vector<uint8_t>> sessions;
    std::vector<uint32_t> lifetimes;
    static int on_ticket(q8z_connection *, void *ctx, q8z_session_ticket *ticket) {
        size_t len = 0;
        if (q8z_session_ticket_get_data_len(ticket, &len) != 0) return -1;
        std::vector<uint8_t> data(len);
        uint32_t lifetime = 0;
        if (q8z_session_ticket_get_data(ticket, len, data.data()) != 0 ||
            q8z_session_ticket_get_lifetime(ticket, &lifetime) != 0) {
            return -1;
        }
        // Both vectors grow only after both reads have succeeded, so index i means the same ticket
        // in each of them.
        static_cast<SessionLog *>(ctx)->sessions.push_back(data);
        static_cast<SessionLog *>(ctx)->lifetimes.push_back(lifetime);
        return 0;
    }
};

TEST(Tls13Tickets, Q8zClientReceivesOpensslTickets) {
    Q8Z_SKIP_UNLESS(openssl_can(kTls13.peer));
    TempDir dir;
    ChildProcess server(openssl_command("s_server", kTls13.peer,
                                        {"-accept", "127.0.0.1:0", "-naccept", "1", "-rev", "-num_tickets", "2", "-cert",
                                         tls_pki_file("leaf_rsa.pem"), "-key", tls_pki_file("leaf_rsa.key"),
                                         "-cert_chain", tls_pki_file("int.pem")}),
                        dir.file("server.txt"));
    ASSERT_TRUE(server.wait_for_output("ACCEPT")) << server.output();
    SocketEnd client(Q8Z_CLIENT, kTls13.policy, kTls13.suite);
    SessionLog log;
    ASSERT_EQ(q8z_config_set_session_tickets_onoff(client.config, 1), 0);
    ASSERT_EQ(q8z_config_set_session_ticket_cb(client.config, SessionLog::on_ticket, &log), 0);
    client.attach(connect_loopback(port_from_output(server.output())));
    ASSERT_EQ(client.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get() << "\n"
                                     << server.output();
    ASSERT_TRUE(client.send_text("tickets please\n"));
    // TLS 1.3 tickets arrive after the handshake, so it is this read of application data that
    // makes the client process them and call the callback.
    EXPECT_EQ(client.recv_line(), reversed_line("tickets please\n"));
    ASSERT_EQ(log.sessions.size(), 2u);
    for (size_t i = 0; i < log.sessions.size(); ++i) {
        const std::vector<uint8_t> &s = log.sessions[i];
        ASSERT_GT(s.size(), 3u);
        EXPECT_EQ(s[0], 1);  // a ticket
        // The length is big-endian: bytes 1 and 4 would give 1 * 256 + 4 = 260.
        const size_t ticket_len = static_cast<size_t>(s[1] << 8 | s[2]);
        // Then a client's format-2 state: 21 bytes and the 32-byte secret of TLS_AES_128_GCM_SHA256.
        ASSERT_EQ(s.size(), 3 + ticket_len + 21 + 32) << i;
        EXPECT_EQ(s[3 + ticket_len], 2);
        EXPECT_EQ(s[4 + ticket_len], 34);
        EXPECT_EQ(log.lifetimes[i], 7200u);  // openssl's default ticket lifetime
    }
    EXPECT_NE(log.sessions[0], log.sessions[1]);
}

TEST(Tls13Tickets, OpensslClientStoresQ8zTickets) {
    Q8Z_SKIP_UNLESS(openssl_can(kTls13.peer));
    TempDir dir;
    const std::string session = dir.file("session.pem");
    auto configure = [](SocketEnd &server) {
        // Set in the configure step, before the handshake, so that the server sends two tickets
        // without being asked.
        ASSERT_EQ(q8z_config_set_initial_ticket_count(server.config, 2), 0);
        add_key(server.config, "tls13-key", 0, 0x46);
    };
    // One more ticket after the handshake: it travels ahead of the next application data.
    auto more = [](SocketEnd &server) {
        ASSERT_EQ(server.conn->tickets_sent, 2);
        ASSERT_EQ(q8z_connection_add_new_tickets_to_send(server.conn, 1), 0);
    };
    // -msg makes s_client name each handshake message it sees, which is what the count below
    // relies on.
    const ServerRun run = serve_one(kTls13, {"-msg", "-sess_out", session}, configure, more);
    size_t tickets = 0;
    for (size_t at = run.client_output.find("NewSessionTicket"); at != std::string::npos;
         at = run.client_output.find("NewSessionTicket", at + 1)) {
        ++tickets;
    }
    // Two from the initial count and one from the hook.
    EXPECT_EQ(tickets, 3u) << run.client_output;
    // openssl reads back the stored session: a TLS 1.3 session with q8z's ticket and lifetime.
    const std::string out = dir.file("sess.txt");
    ChildProcess reader({kOpenssl, "sess_id", "-in", session, "-text", "-noout"}, out);
    ASSERT_EQ(reader.wait(), 0) << reader.output();
    const std::string text = reader.output();
    EXPECT_NE(text.find("Protocol  : TLSv1.3"), std::string::npos) << text;
    // 46800 s is the 13-hour decrypt lifetime alone; the TLS 1.2 hint adds the two encrypting
    // hours to it.
    EXPECT_NE(text.find("TLS session ticket lifetime hint: 46800"), std::string::npos) << text;
    // The ticket starts with the key name.
    EXPECT_NE(text.find("74 6c 73 31 33 2d 6b 65-79"), std::string::npos) << text;  // "tls13-key"
}

}  // namespace
