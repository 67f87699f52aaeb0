// q8z against GnuTLS's own tools in their own processes: a q8z client against gnutls-serv (echo
// mode) and a q8z server against gnutls-cli, TLS 1.2 and 1.3, each suite both sides support, with
// a round trip of data and close_notify both ways; tickets resumed with both ways (gnutls-serv's
// by the q8z client, the q8z server's by gnutls-cli), KeyUpdates sent by gnutls-serv and
// gnutls-cli answered by q8z, and a gnutls-cli killed mid-connection told from a close. GnuTLS
// also covers the finite-field DHE and 3DES suites a host's libssl may lack. Skipped where
// gnutls-bin is not installed; a row whose suite GnuTLS refuses under the priority file in force
// (one that disables DHE, say) is skipped with GnuTLS's answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/session.h"
#include "tests/q8z_process.h"
#include "tests/q8z_socket_end.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"

namespace {

using namespace q8z_test;

const std::string kGnutlsServ = "/usr/bin/gnutls-serv";
const std::string kGnutlsCli = "/usr/bin/gnutls-cli";

struct GnutlsCase {
    const char *name;
    uint8_t version;  // 33: TLS 1.2, 34: TLS 1.3
    uint16_t suite;
    const char *ciphers;  // the suite's cipher and MAC in a GnuTLS priority string
    const char *leaf;
    const char *host;  // a DNS name of the leaf
    const char *kx = "+ECDHE-RSA:+ECDHE-ECDSA";  // its key exchange (TLS 1.2)
};

void PrintTo(const GnutlsCase &c, std::ostream *os) { *os << c.name; }

const GnutlsCase kCases[] = {
    {"Tls12EcdheRsaAes128Gcm", 33, 0xC02F, "+AES-128-GCM", "leaf_rsa", "a.example.com"},
    {"Tls12EcdheRsaAes256Gcm", 33, 0xC030, "+AES-256-GCM", "leaf_rsa", "a.example.com"},
    {"Tls12EcdheEcdsaAes256Gcm", 33, 0xC02C, "+AES-256-GCM", "leaf_ec256", "ec256.example"},
    {"Tls12EcdheRsaChacha20", 33, 0xCCA8, "+CHACHA20-POLY1305", "leaf_rsa", "a.example.com"},
    {"Tls12EcdheRsaAes128CbcSha", 33, 0xC013, "+AES-128-CBC:-MAC-ALL:+SHA1", "leaf_rsa", "a.example.com"},
    {"Tls12EcdheEcdsaAes256CbcSha", 33, 0xC00A, "+AES-256-CBC:-MAC-ALL:+SHA1", "leaf_ec256", "ec256.example"},
    // Finite-field DHE over the test PKI's ffdhe2048 group, and 3DES.
    {"Tls12DheRsaAes128Gcm", 33, 0x009E, "+AES-128-GCM", "leaf_rsa", "a.example.com", "+DHE-RSA"},
    {"Tls12DheRsaAes256CbcSha256", 33, 0x006B, "+AES-256-CBC:-MAC-ALL:+SHA256", "leaf_rsa", "a.example.com", "+DHE-RSA"},
    {"Tls12RsaDes3Sha", 33, 0x000A, "+3DES-CBC:-MAC-ALL:+SHA1", "leaf_rsa", "a.example.com", "+RSA"},
    {"Tls13Aes128Gcm", 34, 0x1301, "+AES-128-GCM", "leaf_rsa", "a.example.com"},
    {"Tls13Aes256GcmEcdsa", 34, 0x1302, "+AES-256-GCM", "leaf_ec256", "ec256.example"},
    {"Tls13Chacha20", 34, 0x1303, "+CHACHA20-POLY1305", "leaf_rsa", "a.example.com"},
};

const auto kName = [](const ::testing::TestParamInfo<GnutlsCase> &info) { return std::string(info.param.name); };

std::string priority_of(const GnutlsCase &c) {
    if (c.version == 34) return std::string("NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:") + c.ciphers;
    return std::string("NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:") + c.kx + ":-CIPHER-ALL:" + c.ciphers;
}

const char *policy_of(const GnutlsCase &c) { return c.version == 34 ? "test_all_tls13" : "test_all"; }

// The first row of a version: the case of the tests that are not tables.
const GnutlsCase &first_row(uint8_t version) {
    for (const GnutlsCase &c : kCases) {
        if (c.version == version) return c;
    }
    return kCases[0];
}

// Skips unless gnutls-bin is installed and GnuTLS offers the row's suite under its priority string.
#define SKIP_UNLESS_GNUTLS_CAN(c)                                                                      \
    do {                                                                                               \
        if (access(kGnutlsServ.c_str(), X_OK) != 0 || access(kGnutlsCli.c_str(), X_OK) != 0) {         \
            GTEST_SKIP() << kGnutlsServ << " or " << kGnutlsCli << " is missing (Debian gnutls-bin)"; \
        }                                                                                              \
        Q8Z_SKIP_UNLESS(gnutls_can(priority_of(c), (c).suite));                                        \
    } while (0)

// The port a process listens on over IPv4: its sockets' inodes matched against the kernel's
// table of TCP sockets in the listening state. 0 when there is none.
int ipv4_listening_port(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && inodes.count(inode) != 0) return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
    return 0;
}

// gnutls-serv in echo mode with a leaf and the intermediate. It cannot be bound to one address:
// it listens on a port the kernel picks on every address, and the tests connect to 127.0.0.1.
struct GnutlsServ {
    TempDir dir;
    std::unique_ptr<ChildProcess> process;
    int port = 0;

    // By default gnutls-serv asks for a client certificate and takes a handshake without one;
    // require_client_cert makes it require one that the test root signed.
    GnutlsServ(const std::string &leaf, const std::string &priority, bool require_client_cert = false) {
        write_text_file(dir.file("chain.pem"), tls_pem(leaf + ".pem") + tls_pem("int.pem"));
        // The DHE group is the test PKI's (ffdhe2048), named rather than left to gnutls-serv.
        std::vector<std::string> args = {kGnutlsServ, "--echo", "--port", "0", "--x509certfile", dir.file("chain.pem"),
                                         "--x509keyfile", tls_pki_file(leaf + ".key"), "--dhparams",
                                         tls_pki_file("dhparams.pem"), "--priority", priority};
        if (require_client_cert) {
            args.insert(args.end(), {"--require-client-cert", "--verify-client-cert", "--x509cafile", tls_pki_file("root.pem")});
        }
        process = std::make_unique<ChildProcess>(args, dir.file("server.txt"));
        // "... listening on IPv4 0.0.0.0 port 0...done" comes after its listen().
        if (process->started() && process->wait_for_output("IPv4 0.0.0.0 port 0...done")) {
            port = ipv4_listening_port(process->pid());
        }
    }
    std::string output() const { return process->output(); }
};

// gnutls-cli started against a loopback listener of the test, for a q8z server to accept. Its
// standard input is the text given, or a pipe the test writes to (input_fd) when there is none.
struct GnutlsCli {
    const bool piped;
    TempDir dir;
    int port = 0;
    int listener = listen_loopback(&port);
    int input_fd = -1;
    std::unique_ptr<ChildProcess> process;

    GnutlsCli(const GnutlsCase &c, const char *text, const std::vector<std::string> &options = {})
        : piped(text == nullptr) {
        const std::string input = dir.file("stdin");
        if (text != nullptr) {
            write_text_file(input, text);
        } else if (mkfifo(input.c_str(), 0600) == 0) {
            input_fd = open(input.c_str(), O_RDWR | O_CLOEXEC);
        }
        std::vector<std::string> args = {kGnutlsCli};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"--port", std::to_string(port), "--x509cafile", tls_pki_file("root.pem"),
                                 "--verify-hostname", c.host, "--priority", priority_of(c), "127.0.0.1"});
        process = std::make_unique<ChildProcess>(args, dir.file("client.txt"), input);
    }
    GnutlsCli(const GnutlsCli &) = delete;
    GnutlsCli &operator=(const GnutlsCli &) = delete;
    ~GnutlsCli() {
        if (input_fd >= 0) close(input_fd);
        if (listener >= 0) close(listener);
    }
    bool ready() const { return listener >= 0 && (input_fd >= 0 || !piped) && process->started(); }
    // The next connection (hang guard: 60 s; none once gnutls-cli has ended).
    int accept() const { return accept_from(listener, *process); }
    std::string output() const { return process->output(); }
};

void expect_negotiated(q8z_connection *conn, const GnutlsCase &c) {
    EXPECT_EQ(conn->actual_protocol_version, c.version);
    uint8_t first = 0, second = 0;
    ASSERT_EQ(q8z_connection_get_cipher_iana_value(conn, &first, &second), 0);
    EXPECT_EQ((first << 8) | second, c.suite) << q8z_connection_get_cipher(conn);
}

struct TicketCount {
    int calls = 0;
    static int on_ticket(q8z_connection *, void *ctx, q8z_session_ticket *) {
        ++static_cast<TicketCount *>(ctx)->calls;
        return 0;
    }
};

std::string failure(q8z_connection *conn, const std::string &peer_output) {
    return std::string(q8z_strerror_name(q8z_errno)) + " " + q8z_debug_str_get() + " at " +
           q8z_connection_get_last_message_name(conn) + "\n" + peer_output;
}

class Q8zClientAgainstGnutlsServ : public ::testing::TestWithParam<GnutlsCase> {};

// Two connections: the first reads the server's ticket (over TLS 1.3 after the handshake, ahead
// of the echo), the second resumes with it.
TEST_P(Q8zClientAgainstGnutlsServ, EchoTicketResumptionAndCloseNotify) {
    const GnutlsCase &c = GetParam();
    SKIP_UNLESS_GNUTLS_CAN(c);
    GnutlsServ server(c.leaf, priority_of(c));
    ASSERT_GT(server.port, 0) << server.output();
    std::vector<uint8_t> session;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "full handshake" : "resumption");
        SocketEnd client(Q8Z_CLIENT, policy_of(c), c.suite);
        // gnutls-serv's CertificateRequest gets an empty Certificate (a client left at
        // Q8Z_CERT_AUTH_NONE takes a CertificateRequest for an unexpected message).
        ASSERT_EQ(q8z_config_set_client_auth_type(client.config, Q8Z_CERT_AUTH_OPTIONAL), 0);
        TicketCount tickets;
        ASSERT_EQ(q8z_config_set_session_tickets_onoff(client.config, 1), 0);
        ASSERT_EQ(q8z_config_set_session_ticket_cb(client.config, TicketCount::on_ticket, &tickets), 0);
        client.attach(connect_loopback(server.port));
        if (round == 1) {
            ASSERT_EQ(q8z_connection_set_session(client.conn, session.data(), session.size()), 0)
                << q8z_strerror_name(q8z_errno);
        }
        ASSERT_EQ(client.negotiate(), 0) << failure(client.conn, server.output());
        expect_negotiated(client.conn, c);
        EXPECT_EQ(q8z_connection_is_session_resumed(client.conn), round);
        EXPECT_EQ((client.conn->handshake.handshake_type & CLIENT_AUTH) != 0, round == 0);
        const std::string line = "hello from q8z, round " + std::to_string(round) + "\n";
        ASSERT_TRUE(client.send_text(line)) << failure(client.conn, server.output());
        EXPECT_EQ(client.recv_line(), line) << failure(client.conn, server.output());
        // A TLS 1.2 ticket that resumed is not renewed; TLS 1.3 tickets come after every handshake.
        if (round == 0 || c.version == 34) { EXPECT_GE(tickets.calls, 1) << server.output(); }
        if (round == 0) {
            const int length = q8z_connection_get_session_length(client.conn);
            ASSERT_GT(length, 0);
            session.assign(static_cast<size_t>(length), 0);
            ASSERT_EQ(q8z_connection_get_session(client.conn, session.data(), session.size()), length);
            EXPECT_EQ(session[0], 1);  // a ticket, not a session id
        }
        EXPECT_TRUE(client.close_both_ways()) << server.output();
    }
    EXPECT_TRUE(server.process->wait_for_output("*** This is a resumed session")) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Suites, Q8zClientAgainstGnutlsServ, ::testing::ValuesIn(kCases), kName);

class Q8zServerAgainstGnutlsCli : public ::testing::TestWithParam<GnutlsCase> {};

TEST_P(Q8zServerAgainstGnutlsCli, EchoAndCloseNotify) {
    const GnutlsCase &c = GetParam();
    SKIP_UNLESS_GNUTLS_CAN(c);
    // At the end of its input gnutls-cli sends its close_notify and reads on until the server's.
    GnutlsCli client(c, "hello from gnutls\n");
    ASSERT_TRUE(client.ready());
    const int fd = client.accept();
    ASSERT_GE(fd, 0) << client.output();

    SocketEnd server(Q8Z_SERVER, policy_of(c), c.suite);
    server.add_chain(c.leaf);
    ASSERT_EQ(q8z_config_add_dhparams(server.config, tls_pem("dhparams.pem").c_str()), 0) << q8z_strerror_name(q8z_errno);
    server.attach(fd);
    ASSERT_EQ(server.negotiate(), 0) << failure(server.conn, client.output());
    expect_negotiated(server.conn, c);
    const std::string line = server.recv_line();
    EXPECT_EQ(line, "hello from gnutls\n") << failure(server.conn, client.output());
    ASSERT_TRUE(server.send_text(reversed_line(line)));
    EXPECT_TRUE(server.close_both_ways()) << client.output();
    EXPECT_EQ(client.process->wait(), 0) << client.output();
    const std::string out = client.output();
    EXPECT_NE(out.find("\n" + reversed_line(line)), std::string::npos) << out;
    EXPECT_NE(out.find("- Peer has closed the GnuTLS connection"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Suites, Q8zServerAgainstGnutlsCli, ::testing::ValuesIn(kCases), kName);

// gnutls-cli -r: a full handshake, then a second connection that resumes with the ticket the
// q8z server issued (over TLS 1.3 gnutls-cli waits for one: --waitresumption).
TEST(GnutlsResumption, GnutlsCliResumesWithTheQ8zServersTicket) {
    for (const GnutlsCase &c : {first_row(33), first_row(34)}) {
        SKIP_UNLESS_GNUTLS_CAN(c);
    }
    for (const GnutlsCase &c : {first_row(33), first_row(34)}) {
        SCOPED_TRACE(c.name);
        GnutlsCli client(c, "hello again\n", {"--resume", "--waitresumption"});
        ASSERT_TRUE(client.ready());
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "full handshake" : "resumption");
            const int fd = client.accept();
            ASSERT_GE(fd, 0) << client.output();
            SocketEnd server(Q8Z_SERVER, policy_of(c), c.suite);
            server.add_chain(c.leaf);
            ASSERT_EQ(q8z_config_set_session_tickets_onoff(server.config, 1), 0);
            const std::string name = "gnutls-interop";
            std::vector<uint8_t> material(32, 0x47);
            ASSERT_EQ(q8z_config_add_ticket_crypto_key(server.config, reinterpret_cast<const uint8_t *>(name.data()),
                                                       static_cast<uint32_t>(name.size()), material.data(),
                                                       static_cast<uint32_t>(material.size()), 0),
                      0)
                << q8z_strerror_name(q8z_errno);
            server.attach(fd);
            ASSERT_EQ(server.negotiate(), 0) << failure(server.conn, client.output());
            EXPECT_EQ(q8z_connection_is_session_resumed(server.conn), round) << client.output();
            if (round == 0) {
                // gnutls-cli ends the first connection with its close_notify once it has a ticket.
                char byte = 0;
                q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
                EXPECT_EQ(q8z_recv(server.conn, &byte, 1, &blocked), 0) << failure(server.conn, client.output());
                q8z_shutdown(server.conn, &blocked);  // gnutls-cli may have closed its socket
                continue;
            }
            const std::string line = server.recv_line();
            EXPECT_EQ(line, "hello again\n") << failure(server.conn, client.output());
            ASSERT_TRUE(server.send_text(reversed_line(line)));
            EXPECT_TRUE(server.close_both_ways()) << client.output();
        }
        EXPECT_EQ(client.process->wait(), 0) << client.output();
        const std::string out = client.output();
        EXPECT_NE(out.find("*** This is a resumed session"), std::string::npos) << out;
        EXPECT_NE(out.find("\nniaga olleh\n"), std::string::npos) << out;
    }
}

// gnutls-cli killed after its first line ends the stream without close_notify: the q8z server
// tells that from a close, on this read and the next.
TEST(GnutlsCutOff, Q8zServerTellsAKilledGnutlsCliFromAClose) {
    for (const GnutlsCase &c : {first_row(33), first_row(34)}) {
        SKIP_UNLESS_GNUTLS_CAN(c);
    }
    for (const GnutlsCase &c : {first_row(33), first_row(34)}) {
        SCOPED_TRACE(c.name);
        GnutlsCli client(c, nullptr);
        ASSERT_TRUE(client.ready());
        const int fd = client.accept();
        ASSERT_GE(fd, 0) << client.output();
        SocketEnd server(Q8Z_SERVER, policy_of(c), c.suite);
        server.add_chain(c.leaf);
        server.attach(fd);
        ASSERT_EQ(server.negotiate(), 0) << failure(server.conn, client.output());
        ASSERT_EQ(write(client.input_fd, "one line\n", 9), 9);
        EXPECT_EQ(server.recv_line(), "one line\n") << failure(server.conn, client.output());
        ASSERT_EQ(kill(client.process->pid(), SIGKILL), 0);
        EXPECT_EQ(client.process->wait(), -1);
        for (int call = 0; call < 2; ++call) {
            char byte = 0;
            q8z_blocked_status blocked = Q8Z_BLOCKED_ON_READ;
            EXPECT_EQ(q8z_recv(server.conn, &byte, 1, &blocked), -1);
            EXPECT_EQ(q8z_errno, Q8Z_ERR_SHUTDOWN_CLOSED) << q8z_strerror_name(q8z_errno);
            EXPECT_EQ(blocked, Q8Z_NOT_BLOCKED);
        }
    }
}

// ---- KeyUpdates from GnuTLS, TLS 1.3. ----

const GnutlsCase &tls13_case() { return first_row(34); }

struct Secret {
    uint8_t bytes[Q8Z_TLS_SECRET_LEN];
    explicit Secret(const uint8_t *from) { std::memcpy(bytes, from, sizeof(bytes)); }
    bool operator==(const Secret &other) const { return std::memcmp(bytes, other.bytes, sizeof(bytes)) == 0; }
};

// gnutls-serv answers the line "**REHANDSHAKE**" over TLS 1.3 with a KeyUpdate that asks for
// the client's, then a line under its new key: q8z reads both, and sends its own update before
// its next data, which gnutls-serv echoes. The server requires and checks the client's
// certificate.
TEST(GnutlsKeyUpdate, Q8zClientAnswersTheUpdateGnutlsServAsksFor) {
    const GnutlsCase &c = tls13_case();
    SKIP_UNLESS_GNUTLS_CAN(c);
    GnutlsServ server(c.leaf, priority_of(c), true);
    ASSERT_GT(server.port, 0) << server.output();
    SocketEnd client(Q8Z_CLIENT, policy_of(c), c.suite);
    ASSERT_EQ(q8z_config_set_client_auth_type(client.config, Q8Z_CERT_AUTH_REQUIRED), 0);
    client.add_chain("leaf_ec256");
    client.attach(connect_loopback(server.port));
    ASSERT_EQ(client.negotiate(), 0) << failure(client.conn, server.output());
    EXPECT_NE(client.conn->handshake.handshake_type & CLIENT_AUTH, 0u);
    EXPECT_TRUE(server.process->wait_for_output("- Status: The certificate is trusted.")) << server.output();
    ASSERT_TRUE(client.send_text("before\n"));
    EXPECT_EQ(client.recv_line(), "before\n") << failure(client.conn, server.output());
    const Secret client_before(client.conn->secrets.tls13.client_app_secret);
    const Secret server_before(client.conn->secrets.tls13.server_app_secret);

    ASSERT_TRUE(client.send_text("**REHANDSHAKE**\n"));
    EXPECT_EQ(client.recv_line(), "Successfully executed command\n") << failure(client.conn, server.output());
    EXPECT_FALSE(Secret(client.conn->secrets.tls13.server_app_secret) == server_before);
    EXPECT_TRUE(client.conn->key_update_pending);
    EXPECT_TRUE(Secret(client.conn->secrets.tls13.client_app_secret) == client_before);

    ASSERT_TRUE(client.send_text("answer\n"));
    EXPECT_FALSE(client.conn->key_update_pending);
    EXPECT_FALSE(Secret(client.conn->secrets.tls13.client_app_secret) == client_before);
    EXPECT_EQ(client.recv_line(), "answer\n") << failure(client.conn, server.output());
    EXPECT_TRUE(client.close_both_ways()) << server.output();
}

// gnutls-cli's inline commands: "^rekey^" sends a KeyUpdate that asks for the server's,
// "^rekey1^" one that does not. q8z answers the first before its next data and only that one;
// gnutls-cli reads every answer. (A line must separate the two commands: gnutls-cli drops what
// follows two commands in a row.)
TEST(GnutlsKeyUpdate, Q8zServerAnswersTheUpdateGnutlsCliAsksForAndNoOther) {
    const GnutlsCase &c = tls13_case();
    SKIP_UNLESS_GNUTLS_CAN(c);
    GnutlsCli client(c, "first\n^rekey^\nsecond\n^rekey1^\nthird\n", {"--inline-commands"});
    ASSERT_TRUE(client.ready());
    const int fd = client.accept();
    ASSERT_GE(fd, 0) << client.output();
    SocketEnd server(Q8Z_SERVER, policy_of(c), c.suite);
    server.add_chain(c.leaf);
    server.attach(fd);
    ASSERT_EQ(server.negotiate(), 0) << failure(server.conn, client.output());

    EXPECT_EQ(server.recv_line(), "first\n") << failure(server.conn, client.output());
    ASSERT_TRUE(server.send_text("tsrif\n"));
    const Secret server_first(server.conn->secrets.tls13.server_app_secret);
    const Secret client_first(server.conn->secrets.tls13.client_app_secret);

    EXPECT_EQ(server.recv_line(), "second\n") << failure(server.conn, client.output());
    EXPECT_TRUE(server.conn->key_update_pending);
    const Secret client_second(server.conn->secrets.tls13.client_app_secret);
    EXPECT_FALSE(client_second == client_first);
    ASSERT_TRUE(server.send_text("dnoces\n"));
    EXPECT_FALSE(server.conn->key_update_pending);
    const Secret server_second(server.conn->secrets.tls13.server_app_secret);
    EXPECT_FALSE(server_second == server_first);

    EXPECT_EQ(server.recv_line(), "third\n") << failure(server.conn, client.output());
    EXPECT_FALSE(server.conn->key_update_pending);
    EXPECT_FALSE(Secret(server.conn->secrets.tls13.client_app_secret) == client_second);
    ASSERT_TRUE(server.send_text("driht\n"));
    EXPECT_TRUE(Secret(server.conn->secrets.tls13.server_app_secret) == server_second);

    EXPECT_TRUE(server.close_both_ways()) << client.output();
    EXPECT_EQ(client.process->wait(), 0) << client.output();
    const std::string out = client.output();
    for (const char *echo : {"\ntsrif\n", "\ndnoces\n", "\ndriht\n", "- Peer has closed the GnuTLS connection"}) {
        EXPECT_NE(out.find(echo), std::string::npos) << echo << "\n" << out;
    }
}

}  // namespace
