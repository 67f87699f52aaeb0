// Pre-shared keys, TLS 1.3 resumption and 0-RTT against stock OpenSSL: external keys with
// s_server/s_client -psk in both roles, a q8z client resuming from s_server's ticket, a q8z server
// resuming s_client's -sess_out session ("Reused"), and early data both ways (s_server
// -early_data printing what arrived; s_client -early_data FILE to a q8z server reading it with
// q8z_recv_early_data).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "q8z/psk.h"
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
// The hex form that the `-psk` option of s_server and s_client takes. psk_bytes() decodes the same
// string for the q8z end, so an edit here changes both sides together; the 64 digits give a
// 32-byte secret.
const std::string kPskHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Reaches openssl as `-psk_identity` and q8z through q8z_psk_set_identity(). Both ends have to
// present the same bytes, and the tests compare the negotiated identity with this string.
const std::string kIdentity = "orvelant-client";

// Decodes two digits at a time: at i = 2 the pair "11" becomes 0x11, that is 17. The string needs
// an even number of digits, since an odd one would turn its last digit into a byte of its own.
std::vector<uint8_t> psk_bytes() {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < kPskHex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(kPskHex.substr(i, 2), nullptr, 16)));
    return out;
}

// Has to run before the handshake starts, because the PSK is offered or selected in the hello
// messages. The ASSERT macros return from this helper only: after a failure here the calling test
// still goes on to its own next statement.
void append_external_psk(q8z_connection *conn) {
    q8z_psk *psk = q8z_external_psk_new();
    ASSERT_NE(psk, nullptr);
    const std::vector<uint8_t> secret = psk_bytes();
    ASSERT_EQ(q8z_psk_set_identity(psk, reinterpret_cast<const uint8_t *>(kIdentity.data()),
                                   static_cast<uint16_t>(kIdentity.size())),
              0);
    ASSERT_EQ(q8z_psk_set_secret(psk, secret.data(), static_cast<uint16_t>(secret.size())), 0);
    ASSERT_EQ(q8z_connection_append_psk(conn, psk), 0) << q8z_strerror_name(q8z_errno);
    // Only the local handle ends here; the handshake that uses the key comes later, in the caller.
    q8z_psk_free(&psk);
}

// Asks for the length first and sizes the string to it. With length 0 the second call is skipped
// and the result is empty, which then fails the caller's comparison with kIdentity. It uses EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::string identity_of(q8z_connection *conn) {
    uint16_t length = 0;
    EXPECT_EQ(q8z_connection_get_negotiated_psk_identity_length(conn, &length), 0);
    std::string out(length, '\0');
    if (length > 0) {
        EXPECT_EQ(q8z_connection_get_negotiated_psk_identity(conn, reinterpret_cast<uint8_t *>(out.data()), length), 0);
    }
    return out;
}

// Reads the current q8z error state, so it belongs directly after the call that failed. Streamed
// into an ASSERT it is evaluated only on failure, and it joins q8z's error and last handshake
// message with what the openssl process printed.
std::string failure(SocketEnd &end, const ChildProcess &peer) {
    return std::string(q8z_strerror_name(q8z_errno)) + " " + q8z_debug_str_get() + " at " +
           q8z_connection_get_last_message_name(end.conn) + "\n" + peer.output();
}

// Queues the close alert and makes one attempt to flush it. Both results are dropped, so a peer
// that has already gone does not fail the test.
void close_politely(SocketEnd &end) {
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    (void)q8z_queue_writer_close_alert_warning(end.conn);
    (void)q8z_flush(end.conn, &blocked);
}

std::vector<std::string> server_cert_args() {
    return {"-cert", tls_pki_file("leaf_rsa.pem"), "-key", tls_pki_file("leaf_rsa.key"), "-cert_chain",
            tls_pki_file("int.pem")};
}

// What the openssl peer negotiates with the q8z end's one suite (0x1301): the suite, the group of
// the (EC)DHE share and the signature schemes of a full handshake.
const TlsChoice kPeer = {34, "TLS_AES_128_GCM_SHA256", "X25519", kPeerSigalgs};

// ---- External PSKs ----

TEST(ExternalPskInterop, Q8zClientAgainstOpensslServer) {
    Q8Z_SKIP_UNLESS(openssl_can(kPeer));
    TempDir dir;
    // Port 0 lets the kernel choose a free port. `-nocert` leaves the server without a
    // certificate, so the handshake can complete only through the PSK, and `-rev` sends each
    // received line back reversed.
    ChildProcess server(openssl_command("s_server", kPeer,
                                        {"-accept", "127.0.0.1:0", "-naccept", "1", "-rev", "-psk", kPskHex,
                                         "-psk_identity", kIdentity, "-nocert"}),
                        dir.file("server.txt"));
    // s_server prints the port it was given on its ACCEPT line, so this wait has to come before
    // port_from_output() reads the output.
    ASSERT_TRUE(server.wait_for_output("ACCEPT")) << server.output();
    SocketEnd client(Q8Z_CLIENT, "test_all_tls13", 0x1301);
    append_external_psk(client.conn);
    client.attach(connect_loopback(port_from_output(server.output())));
    ASSERT_EQ(client.negotiate(), 0) << failure(client, server);
    EXPECT_EQ(identity_of(client.conn), kIdentity);
    EXPECT_FALSE(client.conn->handshake.handshake_type & FULL_HANDSHAKE);
    // `-rev` works on whole lines, hence the newline: "psk from q8z" comes back as "z8q morf ksp",
    // followed by a newline.
    ASSERT_TRUE(client.send_text("psk from q8z\n"));
    EXPECT_EQ(client.recv_line(), reversed_line("psk from q8z\n")) << server.output();
    close_politely(client);
}

TEST(ExternalPskInterop, OpensslClientAgainstQ8zServer) {
    Q8Z_SKIP_UNLESS(openssl_can(kPeer));
    TempDir dir;
    int port = 0;
    // The listener exists before s_client is started, so the connection attempt finds an open
    // port; the chosen number comes back through `port` and goes into the command line.
    const int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    write_text_file(dir.file("in.txt"), "psk from openssl\n");
    // `-ign_eof` keeps s_client running after in.txt is used up, so that it is still there to
    // receive and print the reply.
    ChildProcess client(openssl_command("s_client", kPeer,
                                        {"-connect", "127.0.0.1:" + std::to_string(port), "-psk", kPskHex,
                                         "-psk_identity", kIdentity, "-ign_eof"}),
                        dir.file("client.txt"), dir.file("in.txt"));
    const int fd = accept_from(listener, client);
    close(listener);
    ASSERT_GE(fd, 0) << client.output();
    SocketEnd server(Q8Z_SERVER, "test_all_tls13", 0x1301);
    server.add_chain("leaf_rsa");
    append_external_psk(server.conn);
    server.attach(fd);
    ASSERT_EQ(server.negotiate(), 0) << failure(server, client);
    EXPECT_EQ(identity_of(server.conn), kIdentity);
    // This server also holds a certificate chain, so a handshake could succeed without the PSK.
    // The clear FULL_HANDSHAKE bit shows that the key was really used.
    EXPECT_FALSE(server.conn->handshake.handshake_type & FULL_HANDSHAKE);
    const std::string line = server.recv_line();
    EXPECT_EQ(line, "psk from openssl\n");
    ASSERT_TRUE(server.send_text(reversed_line(line)));
    // The reversed text appears in the client's output only if the reply arrived and was
    // decrypted; the plain line was its own input.
    EXPECT_TRUE(client.wait_for_output(reversed_line(line))) << client.output();
}

// ---- Resumption ----

struct TicketLog {
    // Serialized sessions in order of arrival, one entry for each ticket the callback stored.
    std::vector<std::vector<uint8_t>> sessions;
    // Static so that it fits a C callback; `ctx` is the TicketLog given at registration. The
    // ticket's bytes are copied into a vector owned by the log, so the session stays usable after
    // the callback returns. A failed length or data call returns -1 and stores nothing.
    static int on_ticket(q8z_connection *, void *ctx, q8z_session_ticket *ticket) {
        size_t len = 0;
        if (q8z_session_ticket_get_data_len(ticket, &len) != 0) return -1;
        std::vector<uint8_t> data(len);
        if (q8z_session_ticket_get_data(ticket, len, data.data()) != 0) return -1;
        static_cast<TicketLog *>(ctx)->sessions.push_back(data);
        return 0;
    }
};

// Round 0 collects a ticket from s_server, round 1 resumes with it (and sends early data when
// asked); s_server runs without -rev so that it prints what arrives.
void q8z_client_resumes(const std::string &early) {
    TempDir dir;
    // `-naccept 2` allows one connection for each round, and `-num_tickets 1` is what the later
    // check for exactly one stored session relies on.
    std::vector<std::string> args =
        openssl_command("s_server", kPeer, {"-accept", "127.0.0.1:0", "-naccept", "2", "-num_tickets", "1"});
    const std::vector<std::string> cert = server_cert_args();
    args.insert(args.end(), cert.begin(), cert.end());
    // The 1024 limit travels in the ticket of round 0; in round 1 the client reads the same number
    // back from the session before it sends.
    if (!early.empty()) args.insert(args.end(), {"-early_data", "-max_early_data", "1024"});
    // s_server's input stays open (a FIFO this test holds) so that it keeps serving.
    const std::string input = dir.file("stdin");
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    // Opening the FIFO for both reading and writing does not wait for another process on Linux,
    // and it keeps a writer present so that s_server sees no end of input. It has to happen before
    // the child starts, and O_CLOEXEC keeps this descriptor out of the child.
    const int input_fd = open(input.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input_fd, 0);
    ChildProcess server(args, dir.file("server.txt"), input);
    ASSERT_TRUE(server.wait_for_output("ACCEPT")) << server.output();
    const int port = port_from_output(server.output());
    // Lives outside the loop because it carries the ticket from round 0 to round 1, while the
    // client, its config and the log are new each time.
    std::vector<uint8_t> session;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        SocketEnd client(Q8Z_CLIENT, "test_all_tls13", 0x1301);
        TicketLog log;
        ASSERT_EQ(q8z_config_set_session_tickets_onoff(client.config, 1), 0);
        ASSERT_EQ(q8z_config_set_session_ticket_cb(client.config, TicketLog::on_ticket, &log), 0);
        client.attach(connect_loopback(port));
        if (round == 1) {
            // The session has to be set before the early data calls and the handshake: it supplies
            // the PSK to offer and the early data limit.
            ASSERT_EQ(q8z_connection_set_session(client.conn, session.data(), session.size()), 0)
                << q8z_strerror_name(q8z_errno);
        }
        if (round == 1 && !early.empty()) {
            uint32_t max = 0;
            ASSERT_EQ(q8z_connection_get_max_early_data_size(client.conn, &max), 0);
            EXPECT_EQ(max, 1024u);
            ssize_t sent = 0;
            q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
            // Blocking socket: the call returns once the ServerHello is in.
            ASSERT_EQ(q8z_send_early_data(client.conn, reinterpret_cast<const uint8_t *>(early.data()),
                                          static_cast<ssize_t>(early.size()), &sent, &blocked),
                      0)
                << failure(client, server);
            EXPECT_EQ(sent, static_cast<ssize_t>(early.size()));
        }
        // With early data the handshake has already begun inside q8z_send_early_data(), and this
        // call finishes it. Otherwise it runs the whole handshake.
        ASSERT_EQ(client.negotiate(), 0) << failure(client, server);
        // The round number doubles as the expected value: 0 for the first, full handshake and 1
        // for the resumed one.
        EXPECT_EQ(q8z_connection_is_session_resumed(client.conn), round);
        if (round == 1) {
            EXPECT_EQ(client.conn->psk_params.chosen_psk_wire_index, 0);
            EXPECT_FALSE(client.conn->handshake.handshake_type & FULL_HANDSHAKE);
            if (!early.empty()) {
                q8z_early_data_status_t status{};
                ASSERT_EQ(q8z_connection_get_early_data_status(client.conn, &status), 0);
                EXPECT_EQ(status, Q8Z_EARLY_DATA_STATUS_END);
            }
        }
        // The server's output collects text from both connections. With the round number in the
        // line, text left from round 0 cannot satisfy the wait in round 1.
        const std::string line = "after the handshake " + std::to_string(round) + "\n";
        ASSERT_TRUE(client.send_text(line));
        EXPECT_TRUE(server.wait_for_output(line)) << server.output();
        if (round == 0) {
            // The ticket follows the handshake; reading makes q8z take it (reads of at most 0.3 s
            // each until it came, 60 s in all: a hang guard).
            char byte = 0;
            q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
            timeval tv{0, 300000};
            setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            // The result is ignored because a timeout is normal here: no application data is
            // expected, and success shows in the log that on_ticket() fills during the read.
            for (int i = 0; i < 200 && log.sessions.empty(); ++i) (void)q8z_recv(client.conn, &byte, 1, &blocked);
            ASSERT_EQ(log.sessions.size(), 1u) << q8z_strerror_name(q8z_errno);
            // Copied out because the log goes away at the end of this round.
            session = log.sessions[0];
        }
        // s_server serves one connection at a time, so this one has to end before it can take the
        // next.
        close_politely(client);
    }
    if (!early.empty()) {
        // s_server writes the early bytes and its own lines through different buffers: look for
        // both, and for the first connection's "No early data received" only.
        EXPECT_TRUE(server.wait_for_output("End of early data")) << server.output();
        const std::string out = server.output();
        EXPECT_NE(out.find(early), std::string::npos) << out;
        // Equal positions mean that the text occurs at most once, since a second occurrence would
        // move rfind() further along. If it is absent, both return npos and the check passes too.
        EXPECT_EQ(out.find("No early data received"), out.rfind("No early data received")) << out;
    }
    close(input_fd);
}

TEST(ResumptionInterop, Q8zClientResumesFromOpensslTicket) {
    Q8Z_SKIP_UNLESS(openssl_can(kPeer));
    q8z_client_resumes("");
}

TEST(EarlyDataInterop, Q8zClientSendsEarlyDataToOpensslServer) {
    Q8Z_SKIP_UNLESS(openssl_can(kPeer));
    // These 20 bytes stay well under the 1024 that the ticket allows.
    q8z_client_resumes("early words from q8z");
}

struct Accepting {
    // Accepts each offer at once and passes the accept call's result on as the callback's own, so
    // a failed accept is reported to the connection.
    static int cb(q8z_connection *, q8z_offered_early_data *early_data) { return q8z_offered_early_data_accept(early_data); }
};

// s_client round 0 stores the session (-sess_out), round 1 resumes it (-sess_in), with early data
// from a file when asked; the q8z server issues tickets that allow early data.
void openssl_client_resumes(const std::string &early) {
    TempDir dir;
    // The file outlives the rounds: s_client writes it in round 0 and a new s_client process loads
    // it in round 1.
    const std::string session = dir.file("session.pem");
    write_text_file(dir.file("early.txt"), early);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int port = 0;
        const int listener = listen_loopback(&port);
        ASSERT_GE(listener, 0);
        write_text_file(dir.file("in.txt"), "line " + std::to_string(round) + "\n");
        std::vector<std::string> args = openssl_command("s_client", kPeer,
                                                        {"-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                                                         tls_pki_file("root.pem"), "-ign_eof"});
        if (round == 0) args.insert(args.end(), {"-sess_out", session});
        if (round == 1) args.insert(args.end(), {"-sess_in", session});
        if (round == 1 && !early.empty()) args.insert(args.end(), {"-early_data", dir.file("early.txt")});
        ChildProcess client(args, dir.file("client.txt"), dir.file("in.txt"));
        const int fd = accept_from(listener, client);
        close(listener);
        ASSERT_GE(fd, 0) << client.output();
        SocketEnd server(Q8Z_SERVER, "test_all_tls13", 0x1301);
        server.add_chain("leaf_rsa");
        // Each round builds a new server config, so the ticket key and its name have to be the
        // same in both. With a different key the server of round 1 could not decrypt the ticket
        // issued in round 0.
        const std::vector<uint8_t> key(32, 0x3C);
        const std::string name = "interop-key";
        ASSERT_EQ(q8z_config_set_session_tickets_onoff(server.config, 1), 0);
        ASSERT_EQ(q8z_config_add_ticket_crypto_key(server.config, reinterpret_cast<const uint8_t *>(name.data()),
                                                   static_cast<uint32_t>(name.size()), const_cast<uint8_t *>(key.data()),
                                                   32, 0),
                  0);
        ASSERT_EQ(q8z_config_set_initial_ticket_count(server.config, 1), 0);
        // Needed in round 0 as well, although no early data is sent then, because the limit is
        // written into the ticket issued in that round.
        ASSERT_EQ(q8z_config_set_server_max_early_data_size(server.config, 1024), 0);
        ASSERT_EQ(q8z_config_set_early_data_cb(server.config, Accepting::cb), 0);
        server.attach(fd);
        std::string early_read;
        if (round == 1 && !early.empty()) {
            char buffer[16];
            q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
            // Early data is read before negotiate(), and these calls move the handshake along as
            // far as they need. With the 16-byte buffer the 24 bytes of the test text take at
            // least two reads; a call that succeeds with 0 bytes ends the loop, and 100 passes are
            // the upper bound.
            for (int i = 0; i < 100; ++i) {
                ssize_t got = 0;
                const int rc = q8z_recv_early_data(server.conn, reinterpret_cast<uint8_t *>(buffer), sizeof(buffer), &got,
                                                   &blocked);
                // Appended before the result is looked at, so bytes delivered together with a
                // blocked result are kept. `got` starts at 0 on each pass, so a call that sets
                // nothing adds nothing.
                early_read.append(buffer, static_cast<size_t>(got));
                if (rc == 0 && got == 0) break;
                // A blocked result only means another pass; other errors end the test.
                ASSERT_TRUE(rc == 0 || q8z_error_get_type(q8z_errno) == Q8Z_ERR_T_BLOCKED) << failure(server, client);
            }
        }
        ASSERT_EQ(server.negotiate(), 0) << failure(server, client);
        EXPECT_EQ(q8z_connection_is_session_resumed(server.conn), round);
        // Round 0 must deliver no early bytes, and round 1 exactly the text that was in the file.
        EXPECT_EQ(early_read, round == 1 ? early : "");
        const std::string line = server.recv_line();
        EXPECT_EQ(line, "line " + std::to_string(round) + "\n");
        ASSERT_TRUE(server.send_text(reversed_line(line)));
        EXPECT_TRUE(client.wait_for_output(reversed_line(line))) << client.output();
        // Checks resumption from the client's side as well, using the session summary that
        // s_client prints after its handshake.
        const std::string expected = round == 0 ? "New, TLSv1.3" : "Reused, TLSv1.3";
        EXPECT_NE(client.output().find(expected), std::string::npos) << client.output();
    }
}

TEST(ResumptionInterop, OpensslClientResumesWithQ8zServer) {
    Q8Z_SKIP_UNLESS(openssl_can(kPeer));
    openssl_client_resumes("");
}

TEST(EarlyDataInterop, OpensslClientSendsEarlyDataToQ8zServer) {
    Q8Z_SKIP_UNLESS(openssl_can(kPeer));
    openssl_client_resumes("early words from openssl");
}

}  // namespace
