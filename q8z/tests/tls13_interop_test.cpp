// TLS 1.3 q8z handshakes against stock peers in their own processes: a q8z client against
// openssl s_server and a q8z server against openssl s_client (suites, key-share groups,
// certificate types, client certificates, middlebox ChangeCipherSpec either way, key-log lines
// equal to OpenSSL's), HelloRetryRequest in both directions, and Python's ssl in both roles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <string>
#include <vector>

#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/ecc.h"
#include "q8z/session.h"
#include "tests/q8z_process.h"
#include "tests/q8z_socket_end.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_security_policies.h"

namespace {

using namespace q8z_test;

const std::string kOpenssl = "/usr/bin/openssl";
const std::string kPython = "/usr/bin/python3";

// Turns the group name of a case row into q8z's own curve object. The result is the address of a
// global, so tests compare it directly with negotiated_curve. A name that matches none of the
// three, such as the empty string, gives nullptr, which Tls13End takes as no restriction.
const q8z_ecc_named_curve *curve_of(const std::string &group) {
    if (group == "X25519") return &q8z_ecc_curve_x25519;
    if (group == "P-256") return &q8z_ecc_curve_secp256r1;
    if (group == "P-384") return &q8z_ecc_curve_secp384r1;
    return nullptr;
}

// A TLS 1.3 end with one suite and, when a group is named, that curve alone.
struct Tls13End : SocketEnd {
    // The policy ends up pointing at one_curve, and one_curve at this array, so both live in the
    // object itself. A copy of a Tls13End would still point into the one it was copied from; keep
    // each end where it was built.
    const q8z_ecc_named_curve *curves[1] = {nullptr};
    q8z_ecc_preferences one_curve{};

    Tls13End(q8z_mode mode, uint16_t suite, const std::string &group) : SocketEnd(mode, "test_all_tls13", suite) {
        curves[0] = curve_of(group);
        // With a null curve the policy keeps the curve preferences it came with. The retry tests
        // and the openssl-client tests depend on this by passing an empty group.
        if (curves[0] != nullptr) {
            one_curve = {1, curves};
            policy.policy.ecc_preferences = &one_curve;
        }
    }
};

// The key-log lines q8z writes, one per line.
int collect_key_log(void *ctx, q8z_connection *, uint8_t *line, size_t len) {
    // The newline added here is the separator that expect_key_log_lines_in splits on. The ctx
    // pointer is the test's own string, which has to outlive the handshake that fills it.
    static_cast<std::string *>(ctx)->append(reinterpret_cast<const char *>(line), len).append("\n");
    return 0;
}

// Every q8z line is in OpenSSL's key log (OpenSSL writes its lines as the secrets arise).
void expect_key_log_lines_in(const std::string &q8z_log, const std::string &openssl_file) {
    ASSERT_FALSE(q8z_log.empty());
    std::string openssl_log;
    // OpenSSL writes its file from another process, so the q8z end can be finished before the file
    // is. The loop makes 6000 tries 10 ms apart and stops once both application traffic secrets
    // are there; on a timeout the last text read is still compared, so the failure shows it.
    for (int i = 0; i < 6000; ++i) {  // 60 s: a hang guard
        openssl_log = read_text_file(openssl_file);
        if (openssl_log.find("SERVER_TRAFFIC_SECRET_0") != std::string::npos &&
            openssl_log.find("CLIENT_TRAFFIC_SECRET_0") != std::string::npos) {
            break;
        }
        usleep(10000);
    }
    size_t lines = 0;
    for (size_t at = 0; at < q8z_log.size();) {
        // Relies on every line ending in a newline, as collect_key_log leaves them. Without the
        // last one, end would be npos, end + 1 would wrap to 0 and the loop would start over for
        // good.
        const size_t end = q8z_log.find('\n', at);
        const std::string line = q8z_log.substr(at, end - at);
        // The whole line has to match, label and values alike, but its position does not matter.
        // Lines that OpenSSL alone writes are ignored, since the check runs from q8z's log to
        // OpenSSL's.
        EXPECT_NE(openssl_log.find(line), std::string::npos) << line << "\n" << openssl_log;
        ++lines;
        at = end + 1;
    }
    // The loop above cannot notice a line that q8z failed to write or wrote twice, so the count is
    // fixed as well.
    EXPECT_EQ(lines, 4u) << q8z_log;
}

// One row drives both directions: the openssl-server test and the openssl-client test read the
// same fields with the roles swapped.
struct Tls13Case {
    const char *name;
    // Has to name the same suite as ciphersuite below: this number goes to the q8z end and the
    // name to openssl. For example, 0x1301 goes with TLS_AES_128_GCM_SHA256.
    uint16_t suite;
    const char *ciphersuite;  // OpenSSL's name
    const char *group;
    // Base name of the certificate for whichever end is the server. The openssl server gets it
    // with .pem and .key appended, the q8z server passes it to add_chain as it is.
    const char *server_leaf;
    // NO_AUTH means the server does not ask for a certificate. With REQUIRED it asks and the
    // client has one; with OPTIONAL_NONE it asks, the client has none, and the handshake must
    // still succeed.
    enum Auth { NO_AUTH, REQUIRED, OPTIONAL_NONE } auth = NO_AUTH;
    // Changes the openssl command line alone; the q8z end is set up the same way in either case.
    bool no_middlebox = false;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures; otherwise it would dump the struct's bytes.
void PrintTo(const Tls13Case &c, std::ostream *os) { *os << c.name; }

// The first five rows vary suite, group and server certificate. The last three stay on 0x1301 over
// X25519 and vary client authentication or the middlebox option, so a failure there points at that
// feature.
const std::vector<Tls13Case> kTable = {
    {"Aes128X25519Rsa", 0x1301, "TLS_AES_128_GCM_SHA256", "X25519", "leaf_rsa"},
    {"Aes256P256Ecdsa256", 0x1302, "TLS_AES_256_GCM_SHA384", "P-256", "leaf_ec256"},
    {"ChachaP384Ecdsa384", 0x1303, "TLS_CHACHA20_POLY1305_SHA256", "P-384", "leaf_ec384"},
    {"Aes128P256RsaPss", 0x1301, "TLS_AES_128_GCM_SHA256", "P-256", "leaf_pss"},
    {"Aes256X25519Rsa", 0x1302, "TLS_AES_256_GCM_SHA384", "X25519", "leaf_rsa"},
    {"ClientCertRequired", 0x1301, "TLS_AES_128_GCM_SHA256", "X25519", "leaf_rsa", Tls13Case::REQUIRED},
    {"ClientCertOptionalNone", 0x1301, "TLS_AES_128_GCM_SHA256", "X25519", "leaf_rsa", Tls13Case::OPTIONAL_NONE},
    {"NoMiddleboxCcs", 0x1301, "TLS_AES_128_GCM_SHA256", "X25519", "leaf_ec256", Tls13Case::NO_AUTH, true},
};

// The name becomes part of the test's name, so each row needs a unique one made of letters, digits
// or underscores, as GoogleTest demands.
const auto kName = [](const ::testing::TestParamInfo<Tls13Case> &param_info) {
    return std::string(param_info.param.name);
};

// What the openssl peer negotiates: the suite and the group (one each), and the signature schemes
// of the test PKI's leaves.
TlsChoice tls13_choice(const char *ciphersuite, const char *groups) {
    // 34 is the value that actual_protocol_version holds after a TLS 1.3 handshake. The groups
    // argument may also be a colon-separated list in order of preference, as the second retry test
    // uses it.
    return {34, ciphersuite, groups, kPeerSigalgs};
}

class Tls13Q8zClientAgainstOpensslServer : public ::testing::TestWithParam<Tls13Case> {};

TEST_P(Tls13Q8zClientAgainstOpensslServer, HandshakeAndEcho) {
    const Tls13Case &c = GetParam();
    const TlsChoice choice = tls13_choice(c.ciphersuite, c.group);
    // An installed openssl may lack a suite or group; such a case is skipped, as its failure would
    // say nothing about q8z.
    Q8Z_SKIP_UNLESS(openssl_can(choice));
    TempDir dir;
    // Port 0 lets the kernel pick a free port, which is read back from the server's output, so
    // parallel runs do not collide. With -rev the server sends each line back reversed, and
    // -naccept 1 makes it end after this one connection.
    std::vector<std::string> args = openssl_command(
        "s_server", choice,
        {"-accept", "127.0.0.1:0", "-naccept", "1", "-rev", "-cert", tls_pki_file(std::string(c.server_leaf) + ".pem"),
         "-key", tls_pki_file(std::string(c.server_leaf) + ".key"), "-cert_chain", tls_pki_file("int.pem"),
         "-keylogfile", dir.file("keylog.txt")});
    // The capital letter matters: -Verify fails the handshake when the client sends no
    // certificate, while -verify in the next line asks for one and goes on without it.
    if (c.auth == Tls13Case::REQUIRED) args.insert(args.end(), {"-Verify", "1", "-CAfile", tls_pki_file("root.pem")});
    if (c.auth == Tls13Case::OPTIONAL_NONE) args.insert(args.end(), {"-verify", "1", "-CAfile", tls_pki_file("root.pem")});
    if (c.no_middlebox) args.push_back("-no_middlebox");
    ChildProcess server(args, dir.file("server.txt"));
    ASSERT_TRUE(server.started());
    // The port can be parsed, and a connection can succeed, only once the server has announced
    // that it is listening.
    ASSERT_TRUE(server.wait_for_output("ACCEPT")) << server.output();
    const int port = port_from_output(server.output());
    ASSERT_GT(port, 0);

    // With a single curve the client's first key share is already in the server's group, so these
    // cases need no HelloRetryRequest.
    Tls13End client(Q8Z_CLIENT, c.suite, c.group);
    // OPTIONAL on the client serves both authentication cases. For REQUIRED a chain is loaded
    // below and can be sent; for OPTIONAL_NONE none is loaded and the client still has to
    // complete.
    if (c.auth != Tls13Case::NO_AUTH) {
        ASSERT_EQ(q8z_config_set_client_auth_type(client.config, Q8Z_CERT_AUTH_OPTIONAL), 0);
    }
    if (c.auth == Tls13Case::REQUIRED) client.add_chain("leaf_ec256");
    std::string key_log;
    // Has to be set before negotiate, because the secrets are logged while the handshake runs.
    ASSERT_EQ(q8z_config_set_key_log_cb(client.config, collect_key_log, &key_log), 0);
    client.attach(connect_loopback(port));
    ASSERT_EQ(client.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get() << " at "
                                     << q8z_connection_get_last_message_name(client.conn) << "\n"
                                     << server.output();
    EXPECT_EQ(client.conn->actual_protocol_version, 34);
    EXPECT_EQ(client.conn->server_ecc_evp_params.negotiated_curve, curve_of(c.group));
    // The bit follows the server's request, not the client's answer, so it is expected in
    // OPTIONAL_NONE too, where no certificate is sent.
    EXPECT_EQ((client.conn->handshake.handshake_type & CLIENT_AUTH) != 0, c.auth != Tls13Case::NO_AUTH);
    const std::string line = "hello from q8z over tls 1.3\n";
    ASSERT_TRUE(client.send_text(line));
    EXPECT_EQ(client.recv_line(), reversed_line(line)) << server.output();
    expect_key_log_lines_in(key_log, dir.file("keylog.txt"));
}

INSTANTIATE_TEST_SUITE_P(Table, Tls13Q8zClientAgainstOpensslServer, ::testing::ValuesIn(kTable), kName);

// A fixture of its own gives this direction a separate suite name, so the same table can be
// instantiated twice.
class Tls13Q8zServerAgainstOpensslClient : public ::testing::TestWithParam<Tls13Case> {};

TEST_P(Tls13Q8zServerAgainstOpensslClient, HandshakeAndEcho) {
    const Tls13Case &c = GetParam();
    const TlsChoice choice = tls13_choice(c.ciphersuite, c.group);
    Q8Z_SKIP_UNLESS(openssl_can(choice));
    TempDir dir;
    int port = 0;
    // The socket listens before openssl starts, so the client's connection waits in the backlog
    // until accept_from takes it.
    const int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    // This file is s_client's standard input. It ends right after the line, and -quiet below keeps
    // s_client from closing the connection at that end, so the reply can still arrive.
    write_text_file(dir.file("in.txt"), "ping from openssl\n");
    // By default s_client carries on after a failed certificate check; -verify_return_error turns
    // that into a failed handshake, so the server's chain really has to lead to the root.
    std::vector<std::string> args = openssl_command("s_client", choice,
                                                    {"-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                                                     tls_pki_file("root.pem"), "-verify_return_error", "-quiet",
                                                     "-keylogfile", dir.file("keylog.txt")});
    if (c.auth == Tls13Case::REQUIRED) {
        args.insert(args.end(), {"-cert", tls_pki_file("leaf_ec384.pem"), "-key", tls_pki_file("leaf_ec384.key"),
                                 "-cert_chain", tls_pki_file("int.pem")});
    }
    if (c.no_middlebox) args.push_back("-no_middlebox");
    ChildProcess client(args, dir.file("client.txt"), dir.file("in.txt"));
    ASSERT_TRUE(client.started());
    const int fd = accept_from(listener, client);
    close(listener);
    ASSERT_GE(fd, 0) << client.output();

    // The empty group leaves the server with its policy's curves, so the client's offer decides.
    // The negotiated_curve check below then shows that the server followed it.
    Tls13End server(Q8Z_SERVER, c.suite, "");
    server.add_chain(c.server_leaf);
    if (c.auth != Tls13Case::NO_AUTH) {
        ASSERT_EQ(q8z_config_set_client_auth_type(
                      server.config, c.auth == Tls13Case::REQUIRED ? Q8Z_CERT_AUTH_REQUIRED : Q8Z_CERT_AUTH_OPTIONAL),
                  0);
    }
    std::string key_log;
    ASSERT_EQ(q8z_config_set_key_log_cb(server.config, collect_key_log, &key_log), 0);
    server.attach(fd);
    ASSERT_EQ(server.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get() << " at "
                                     << q8z_connection_get_last_message_name(server.conn) << "\n"
                                     << client.output();
    EXPECT_EQ(server.conn->actual_protocol_version, 34);
    EXPECT_EQ(server.conn->server_ecc_evp_params.negotiated_curve, curve_of(c.group));
    const std::string line = server.recv_line();
    EXPECT_EQ(line, "ping from openssl\n");
    // s_client prints what it receives, so the reply "lssnepo morf gnip" shows up in client.txt.
    // That proves the server-to-client direction, as recv_line did the other.
    ASSERT_TRUE(server.send_text(reversed_line(line)));
    EXPECT_TRUE(client.wait_for_output(reversed_line(line))) << client.output();
    uint8_t *chain = nullptr;
    uint32_t length = 0;
    // The call has to succeed exactly when the client sent a certificate. In OPTIONAL_NONE the
    // server asked but got none, so a failure is the expected result.
    EXPECT_EQ(q8z_connection_get_client_cert_chain(server.conn, &chain, &length) == 0, c.auth == Tls13Case::REQUIRED);
    expect_key_log_lines_in(key_log, dir.file("keylog.txt"));
}

INSTANTIATE_TEST_SUITE_P(Table, Tls13Q8zServerAgainstOpensslClient, ::testing::ValuesIn(kTable), kName);

}  // namespace

// ---- HelloRetryRequest against OpenSSL, both directions. ----

namespace {

// The server is given P-384 alone, so it cannot use the client's first share and has to ask for
// another one.
TEST(Tls13HelloRetry, Q8zClientResendsTheShareTheServerAsksFor) {
    const TlsChoice choice = tls13_choice("TLS_AES_128_GCM_SHA256", "P-384");
    Q8Z_SKIP_UNLESS(openssl_can(choice));
    TempDir dir;
    ChildProcess server(openssl_command("s_server", choice,
                                        {"-accept", "127.0.0.1:0", "-naccept", "1", "-rev", "-cert",
                                         tls_pki_file("leaf_rsa.pem"), "-key", tls_pki_file("leaf_rsa.key"),
                                         "-cert_chain", tls_pki_file("int.pem")}),
                        dir.file("server.txt"));
    ASSERT_TRUE(server.wait_for_output("ACCEPT")) << server.output();
    // Default preferences: the first share is X25519, P-384 only listed.
    Tls13End client(Q8Z_CLIENT, 0x1301, "");
    client.attach(connect_loopback(port_from_output(server.output())));
    ASSERT_EQ(client.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get() << " at "
                                     << q8z_connection_get_last_message_name(client.conn) << "\n"
                                     << server.output();
    // Without this check the test would also pass if the client had offered a P-384 share at once
    // and no retry had happened.
    EXPECT_NE(client.conn->handshake.handshake_type & HELLO_RETRY_REQUEST, 0u);
    EXPECT_EQ(client.conn->server_ecc_evp_params.negotiated_curve, &q8z_ecc_curve_secp384r1);
    // Data has to flow after the retry too: the echo works only if both ends derived the same keys
    // from the second share.
    ASSERT_TRUE(client.send_text("after a retry\n"));
    EXPECT_EQ(client.recv_line(), reversed_line("after a retry\n"));
}

TEST(Tls13HelloRetry, Q8zServerAsksForAShareItSupports) {
    // s_client's first share is X448, which q8z does not support.
    const TlsChoice choice = tls13_choice("TLS_AES_128_GCM_SHA256", "X448:P-256");
    Q8Z_SKIP_UNLESS(openssl_can(choice));
    TempDir dir;
    int port = 0;
    const int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    write_text_file(dir.file("in.txt"), "ping from openssl\n");
    ChildProcess client(openssl_command("s_client", choice,
                                        {"-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                                         tls_pki_file("root.pem"), "-verify_return_error", "-quiet"}),
                        dir.file("client.txt"), dir.file("in.txt"));
    const int fd = accept_from(listener, client);
    close(listener);
    ASSERT_GE(fd, 0) << client.output();
    // The empty group keeps the policy's curves, P-256 among them, which is the client's second
    // choice and the one the server can ask for.
    Tls13End server(Q8Z_SERVER, 0x1301, "");
    server.add_chain("leaf_rsa");
    server.attach(fd);
    ASSERT_EQ(server.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get() << " at "
                                     << q8z_connection_get_last_message_name(server.conn) << "\n"
                                     << client.output();
    // The flag shows that the retry took place, and the curve below shows that it asked for P-256
    // from the client's list.
    EXPECT_NE(server.conn->handshake.handshake_type & HELLO_RETRY_REQUEST, 0u);
    EXPECT_EQ(server.conn->server_ecc_evp_params.negotiated_curve, &q8z_ecc_curve_secp256r1);
    const std::string line = server.recv_line();
    EXPECT_EQ(line, "ping from openssl\n");
    ASSERT_TRUE(server.send_text(reversed_line(line)));
    EXPECT_TRUE(client.wait_for_output(reversed_line(line))) << client.output();
}

// ---- Post-handshake messages in records of 512 bytes. ----

struct TicketCount {
    int calls = 0;
    // Static so that it can be passed as a plain C callback; the object to count in comes back
    // through ctx.
    static int on_ticket(q8z_connection *, void *ctx, q8z_session_ticket *) {
        ++static_cast<TicketCount *>(ctx)->calls;
        return 0;
    }
};

// s_server with a client certificate and records of at most 512 bytes: each of its two tickets
// (with the RSA client chain in it, over 1 KiB) comes in three records. A line typed into s_server
// follows them, the second time behind a KeyUpdate that asks for q8z's own ("K"), which q8z then
// sends before its answer.
TEST(Tls13PostHandshake, Q8zClientReadsTicketsInRecordsOf512BytesAndAnswersAKeyUpdate) {
    const TlsChoice choice = tls13_choice("TLS_AES_128_GCM_SHA256", "X25519");
    Q8Z_SKIP_UNLESS(openssl_can(choice));
    TempDir dir;
    const std::string input = dir.file("stdin");
    // A named pipe as s_server's standard input lets the test type at chosen moments. A plain file
    // would be read at once, before the test had reached the right state.
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    // Opening a FIFO for reading and writing does not wait for another end on Linux. It also keeps
    // a writer in place, so s_server sees no end of input between rounds, and O_CLOEXEC keeps this
    // descriptor out of the child.
    const int input_fd = open(input.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input_fd, 0);
    ChildProcess server(openssl_command("s_server", choice,
                                        {"-accept", "127.0.0.1:0", "-naccept", "2", "-max_send_frag", "512", "-Verify",
                                         "1", "-CAfile", tls_pki_file("root.pem"), "-cert", tls_pki_file("leaf_rsa.pem"),
                                         "-key", tls_pki_file("leaf_rsa.key"), "-cert_chain", tls_pki_file("int.pem")}),
                        dir.file("server.txt"), input);
    ASSERT_TRUE(server.wait_for_output("ACCEPT")) << server.output();
    const int port = port_from_output(server.output());
    // Each round is a new client and connection to the same server process, which is why s_server
    // was started with -naccept 2.
    for (const bool update : {false, true}) {
        SCOPED_TRACE(update ? "with a KeyUpdate" : "without a KeyUpdate");
        Tls13End client(Q8Z_CLIENT, 0x1301, "");
        ASSERT_EQ(q8z_config_set_client_auth_type(client.config, Q8Z_CERT_AUTH_REQUIRED), 0);
        client.add_chain("leaf_rsa");
        TicketCount tickets;
        ASSERT_EQ(q8z_config_set_session_tickets_onoff(client.config, 1), 0);
        ASSERT_EQ(q8z_config_set_session_ticket_cb(client.config, TicketCount::on_ticket, &tickets), 0);
        client.attach(connect_loopback(port));
        ASSERT_EQ(client.negotiate(), 0) << q8z_strerror_name(q8z_errno) << "\n" << server.output();
        if (update) {
            // s_server takes a line that starts "K\n" as the command alone: the text goes after.
            // Reads (of at most 0.3 s each, 60 s in all: a hang guard) until the KeyUpdate came.
            ASSERT_EQ(write(input_fd, "K\n", 2), 2);
            // A KeyUpdate carries no application data, so a blocking q8z_recv would not return for
            // it. The short timeout hands control back to the loop, which can then look at
            // key_update_pending.
            timeval tv{0, 300000};
            setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            char byte = 0;
            q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
            for (int i = 0; i < 200 && !client.conn->key_update_pending; ++i) {
                // Nothing has been typed as text yet, so -1 with the blocked error is the one
                // correct result; a byte or another error ends the test.
                ASSERT_EQ(q8z_recv(client.conn, &byte, 1, &blocked), -1);
                ASSERT_EQ(q8z_errno, Q8Z_ERR_IO_BLOCKED) << q8z_strerror_name(q8z_errno);
            }
            ASSERT_TRUE(client.conn->key_update_pending) << server.output();
            // Restores a long timeout, since with 0.3 s the recv_line below could give up before
            // s_server has sent the typed line.
            tv = {60, 0};
            setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        }
        const std::string typed = "typed into s_server\n";
        ASSERT_EQ(write(input_fd, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        EXPECT_EQ(client.recv_line(), "typed into s_server\n") << q8z_strerror_name(q8z_errno) << "\n"
                                                                << server.output();
        // The tickets precede the typed line in the stream, so recv_line has passed both by the
        // time it returns and the count is settled.
        EXPECT_EQ(tickets.calls, 2);
        // A ticket of more than 1024 bytes cannot fit in one 512-byte record, so q8z must have put
        // it together from several.
        EXPECT_GT(client.conn->client_ticket.size, 1024u);
        // Reading leaves the requested update owed; it is paid by the next send. In the first
        // round nothing was asked, so nothing is pending.
        EXPECT_EQ(client.conn->key_update_pending, update);
        uint8_t before[Q8Z_TLS_SECRET_LEN];
        // Kept from before the send, so that the comparison afterwards shows whether sending moved
        // the client's key: it must in the second round and must not in the first.
        std::memcpy(before, client.conn->secrets.tls13.client_app_secret, sizeof(before));
        const std::string answer = std::string("answer ") + (update ? "two" : "one") + "\n";
        ASSERT_TRUE(client.send_text(answer));
        EXPECT_TRUE(server.wait_for_output(answer)) << server.output();
        EXPECT_EQ(std::memcmp(before, client.conn->secrets.tls13.client_app_secret, sizeof(before)) != 0, update);
        EXPECT_FALSE(client.conn->key_update_pending);
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        // Ends this connection in order, so that s_server can go back to accepting the second one.
        EXPECT_EQ(q8z_shutdown(client.conn, &blocked), 0) << q8z_strerror_name(q8z_errno);
    }
    close(input_fd);
}

// ---- Python's ssl, TLS 1.3 with a client certificate, both roles. ----

std::string ssl_peer_script() { return std::string(Q8Z_TESTS_DIR) + "/ssl_peer.py"; }

// What ssl_peer.py's TLS 1.3 roles negotiate with a q8z end of the suite (over P-256, the q8z end's
// one curve, so that there is no HelloRetryRequest).
TlsChoice python_tls13(const char *suite) { return {34, suite, "prime256v1", ""}; }

TEST(Tls13PythonSsl, Q8zClientAgainstPythonServer) {
    Q8Z_SKIP_UNLESS(python_ssl_can(python_tls13("TLS_AES_256_GCM_SHA384")));
    TempDir dir;
    // The order counts: a PEM chain file starts with the end's own certificate, followed by the
    // one that issued it.
    write_text_file(dir.file("chain.pem"), tls_pem("leaf_rsa.pem") + tls_pem("int.pem"));
    ChildProcess server({kPython, ssl_peer_script(), "server13", tls_pki_file("root.pem"), dir.file("chain.pem"),
                         tls_pki_file("leaf_rsa.key")},
                        dir.file("server.txt"));
    ASSERT_TRUE(server.wait_for_output("PORT ")) << server.output();
    Tls13End client(Q8Z_CLIENT, 0x1302, "P-256");
    ASSERT_EQ(q8z_config_set_client_auth_type(client.config, Q8Z_CERT_AUTH_REQUIRED), 0);
    client.add_chain("leaf_ec256");
    client.attach(connect_loopback(port_from_output(server.output())));
    ASSERT_EQ(client.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get() << "\n"
                                     << server.output();
    EXPECT_EQ(client.conn->actual_protocol_version, 34);
    ASSERT_TRUE(client.send_text("hello from q8z\n"));
    // The script reverses the text and leaves the newline at the end, so "hello from q8z" comes
    // back as "z8q morf olleh".
    EXPECT_EQ(client.recv_line(), "z8q morf olleh\n");
    // The name belongs to the client's certificate leaf_ec256, so this line shows that the server
    // received and read it.
    EXPECT_TRUE(server.wait_for_output("PEER ec256.example")) << server.output();
    // The exit status also catches an error in the script after its last expected output.
    EXPECT_EQ(server.wait(), 0);
}

TEST(Tls13PythonSsl, PythonClientAgainstQ8zServer) {
    Q8Z_SKIP_UNLESS(python_ssl_can(python_tls13("TLS_AES_128_GCM_SHA256")));
    TempDir dir;
    int port = 0;
    const int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    // The Python client presents this chain as its own certificate; the q8z server below uses the
    // same leaf through add_chain.
    write_text_file(dir.file("chain.pem"), tls_pem("leaf_rsa.pem") + tls_pem("int.pem"));
    ChildProcess client({kPython, ssl_peer_script(), "client13", tls_pki_file("root.pem"), dir.file("chain.pem"),
                         tls_pki_file("leaf_rsa.key"), std::to_string(port)},
                        dir.file("client.txt"));
    const int fd = accept_from(listener, client);
    close(listener);
    ASSERT_GE(fd, 0) << client.output();
    Tls13End server(Q8Z_SERVER, 0x1301, "P-256");
    server.add_chain("leaf_rsa");
    ASSERT_EQ(q8z_config_set_client_auth_type(server.config, Q8Z_CERT_AUTH_REQUIRED), 0);
    server.attach(fd);
    ASSERT_EQ(server.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get() << "\n"
                                     << client.output();
    const std::string line = server.recv_line();
    EXPECT_EQ(line, "hello from python\n");
    ASSERT_TRUE(server.send_text(reversed_line(line)));
    EXPECT_TRUE(client.wait_for_output("CIPHER TLS_AES_128_GCM_SHA256")) << client.output();
    // This looks once, without waiting, so it depends on the REPLY line being in the output by the
    // time the CIPHER line is. The text is "hello from python" reversed.
    EXPECT_NE(client.output().find("REPLY nohtyp morf olleh"), std::string::npos) << client.output();
    uint8_t *chain = nullptr;
    uint32_t length = 0;
    // The server requires a certificate, so after a completed handshake the client's chain has to
    // be available.
    EXPECT_EQ(q8z_connection_get_client_cert_chain(server.conn, &chain, &length), 0);
}

}  // namespace
