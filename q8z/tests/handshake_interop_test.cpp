// q8z handshakes against stock peers in their own processes: a q8z client against openssl
// s_server, a q8z server against openssl s_client, and Python's ssl module in both roles. Data is
// echoed both ways; every process is stopped at the end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "q8z/async_pkey.h"
#include "q8z/cert_chain.h"
#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/ecc.h"
#include "tests/q8z_handshake_pair.h"
#include "tests/q8z_process.h"
#include "tests/q8z_socket_end.h"
#include "tests/q8z_test_util.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_connection.h"

namespace {

using namespace q8z_test;

const std::string kOpenssl = "/usr/bin/openssl";
const std::string kPython = "/usr/bin/python3";

// One table row drives both ends: suite is the IANA number given to q8z and cipher the name given
// to openssl, so the two must denote the same suite.
struct ClientCase {
    const char *name;
    uint16_t suite;
    const char *cipher;  // openssl's name
    // The protocol's major and minor digits as q8z writes them: 31 is TLS 1.0, 32 is TLS 1.1, 33
    // is TLS 1.2.
    uint8_t version;
    const char *server_leaf;
    std::vector<std::string> server_args;
    q8z_cert_auth_type client_auth;
    // An empty string loads no client chain. It must not be null, because the test reads its first
    // character.
    const char *client_leaf;
    // Chooses the extra s_server arguments and the matching client settings together. Rows that
    // leave it out get PLAIN.
    enum Extra { PLAIN, SNI_ALPN, OCSP_GOOD, OCSP_REVOKED } extra = PLAIN;
};

// What the openssl peer of a row negotiates: the row's suite at the row's version, P-256 for an
// ECDHE suite, and over TLS 1.2 the signature schemes of the test PKI.
TlsChoice choice_of(uint8_t version, const char *cipher) {
    // The signature_algorithms extension came with TLS 1.2, so a row at 31 or 32 passes an empty
    // string for the schemes.
    return {version, cipher, "P-256", version >= 33 ? kPeerSigalgs : ""};
}

// rfind with position 0 can match at the start of the string alone, so this is a prefix test:
// "ECDHE-RSA-AES128-SHA" passes, while "DHE-RSA-AES128-GCM-SHA256" and "AES128-SHA" do not.
bool is_ecdhe(const char *cipher) { return std::string(cipher).rfind("ECDHE-", 0) == 0; }

// The key-log lines q8z writes.
int collect_key_log(void *ctx, q8z_connection *, uint8_t *line, size_t len) {
    // The length bounds the copy, so the line needs no terminating NUL. The added newline gives
    // the text the shape of a line in a key log file, which the test later searches for as a
    // whole.
    static_cast<std::string *>(ctx)->append(reinterpret_cast<const char *>(line), len).append("\n");
    return 0;
}

class Q8zClientAgainstOpensslServer : public ::testing::TestWithParam<ClientCase> {};

// The server starts first because its port is known only from its output. The client is then
// configured, attached and negotiated, a line is echoed, and finally the key logs of both sides
// are compared. The OCSP_REVOKED row stops at the failed handshake.
TEST_P(Q8zClientAgainstOpensslServer, HandshakeAndEcho) {
    const ClientCase &c = GetParam();
    const TlsChoice choice = choice_of(c.version, c.cipher);
    Q8Z_SKIP_UNLESS(openssl_can(choice));
    TempDir dir;
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide. With -naccept 1
    // the server ends after one connection, and -rev makes it return each line reversed, which
    // shows that it decrypted the text and did not merely bounce bytes back.
    std::vector<std::string> args = openssl_command(
        "s_server", choice,
        {"-accept", "127.0.0.1:0", "-naccept", "1", "-rev", "-cert", tls_pki_file(std::string(c.server_leaf) + ".pem"),
         "-key", tls_pki_file(std::string(c.server_leaf) + ".key"), "-cert_chain", tls_pki_file("int.pem"),
         "-keylogfile", dir.file("keylog.txt")});
    args.insert(args.end(), c.server_args.begin(), c.server_args.end());
    switch (c.extra) {
        case ClientCase::SNI_ALPN:
            // A name other than a.example.com is refused; the matching name selects the same chain.
            args.insert(args.end(), {"-tlsextdebug", "-alpn", "http/1.1"});
            break;
        case ClientCase::OCSP_GOOD: args.insert(args.end(), {"-status_file", tls_pki_file("ocsp_good.der")}); break;
        case ClientCase::OCSP_REVOKED: args.insert(args.end(), {"-status_file", tls_pki_file("ocsp_revoked.der")}); break;
        case ClientCase::PLAIN: break;
    }
    ChildProcess server(args, dir.file("server.txt"));
    ASSERT_TRUE(server.started());
    // s_server prints its ACCEPT line, which carries the port picked, once it is listening.
    // Reading the port or connecting before that could fail.
    ASSERT_TRUE(server.wait_for_output("ACCEPT")) << server.output();
    const int port = port_from_output(server.output());
    ASSERT_GT(port, 0);

    SocketEnd client(Q8Z_CLIENT, "test_all", c.suite);
    // The version is pinned on the connection itself before negotiation starts, since the same
    // "test_all" policy serves the rows of TLS 1.0, 1.1 and 1.2. Set later, it would miss the
    // ClientHello.
    client.conn->client_protocol_version = c.version;
    client.conn->actual_protocol_version = c.version;
    ASSERT_EQ(q8z_config_set_client_auth_type(client.config, c.client_auth), 0);
    // In the ClientCertOptionalNone row the server asks for a certificate and no chain is loaded
    // here, so the handshake has to succeed without one.
    if (c.client_leaf[0] != 0) client.add_chain(c.client_leaf);
    std::string key_log;
    ASSERT_EQ(q8z_config_set_key_log_cb(client.config, collect_key_log, &key_log), 0);
    // The server is started with http/1.1 alone, so the expected result is the client's second
    // preference. That tells a real negotiation from a client that just reports its first entry.
    const char *protocols[] = {"h2", "http/1.1"};
    if (c.extra == ClientCase::SNI_ALPN) {
        // The default host check against the name sent.
        ASSERT_EQ(q8z_config_set_verify_host_callback(client.config, nullptr, nullptr), 0);
        ASSERT_EQ(q8z_config_set_protocol_preferences(client.config, protocols, 2), 0);
    }
    // Asking for the stapled response and checking it are separate settings. The revoked row
    // relies on the second to turn the response into a handshake failure.
    if (c.extra == ClientCase::OCSP_GOOD || c.extra == ClientCase::OCSP_REVOKED) {
        ASSERT_EQ(q8z_config_set_status_request_type(client.config, Q8Z_STATUS_REQUEST_OCSP), 0);
        ASSERT_EQ(q8z_config_set_check_stapled_ocsp_response(client.config, 1), 0);
    }
    client.attach(connect_loopback(port));
    if (c.extra == ClientCase::SNI_ALPN) {
        ASSERT_EQ(q8z_set_server_name(client.conn, "a.example.com"), 0);
    }
    // The handshake is meant to fail here, so there is no connection for the echo and key log
    // checks below.
    if (c.extra == ClientCase::OCSP_REVOKED) {
        EXPECT_EQ(client.negotiate(), Q8Z_ERR_CERT_UNTRUSTED);
        return;
    }
    ASSERT_EQ(client.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get() << " at "
                                     << q8z_connection_get_last_message_name(client.conn) << "\n"
                                     << server.output();
    EXPECT_EQ(client.conn->actual_protocol_version, c.version);
    // choice_of limits the peer to P-256, which is secp256r1. The DHE and static RSA rows
    // negotiate no curve, so they skip this check.
    if (is_ecdhe(c.cipher)) {
        EXPECT_EQ(client.conn->server_ecc_evp_params.negotiated_curve, &q8z_ecc_curve_secp256r1);
    }
    // The newline ends the line for both peers and stays last when the text is reversed: "hello
    // from q8z\n" comes back as "z8q morf olleh\n".
    const std::string line = "hello from q8z\n";
    ASSERT_TRUE(client.send_text(line));
    EXPECT_EQ(client.recv_line(), reversed_line(line)) << server.output();
    if (c.extra == ClientCase::SNI_ALPN) {
        // -tlsextdebug makes s_server print the extensions it receives, so this shows the name
        // arrived at the peer and was not just set locally.
        EXPECT_NE(server.output().find("TLS client extension \"server name\""), std::string::npos) << server.output();
        ASSERT_NE(q8z_get_application_protocol(client.conn), nullptr);
        EXPECT_STREQ(q8z_get_application_protocol(client.conn), "http/1.1");
    }
    // The master secret q8z logged is the one OpenSSL logged.
    ASSERT_FALSE(key_log.empty());
    // CLIENT_RANDOM is the key log label for TLS 1.2 and earlier. Its line holds the client random
    // and the master secret, so finding the whole line in the server's log matches both values.
    EXPECT_EQ(key_log.rfind("CLIENT_RANDOM ", 0), 0u) << key_log;
    std::string server_log;
    // The server writes its log in its own process, so the file may still be missing or incomplete
    // here. Waiting for a newline avoids comparing against half a line; 6000 tries of 10 ms make
    // the limit.
    for (int i = 0; i < 6000 && server_log.find('\n') == std::string::npos; ++i) {  // 60 s: a hang guard
        server_log = read_text_file(dir.file("keylog.txt"));
        if (server_log.find('\n') == std::string::npos) usleep(10000);
    }
    EXPECT_NE(server_log.find(key_log), std::string::npos) << key_log << "\n" << server_log;
}

// Rows are filled in by position, so one without extra arguments still has to name an empty list
// to reach the fields after it.
const std::vector<std::string> kNoArgs;

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClientCase. Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const ClientCase &c, std::ostream *os) { *os << c.name; }

// The row name becomes part of the test name, so it must be unique and made of letters and digits.
// In the client certificate rows, -Verify makes s_server demand a certificate while -verify merely
// requests one.
INSTANTIATE_TEST_SUITE_P(
    Table, Q8zClientAgainstOpensslServer,
    ::testing::Values(
        ClientCase{"EcdheRsaAes128Gcm", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"EcdheRsaChacha", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305", 33, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"EcdheEcdsaAes256Gcm", 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384", 33, "leaf_ec256", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"EcdheEcdsaChacha", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305", 33, "leaf_ec256", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"EcdheRsaAes128Sha256", 0xC027, "ECDHE-RSA-AES128-SHA256", 33, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"DheRsaAes128Gcm", 0x009E, "DHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa", {"-dhparam", tls_pki_file("dhparams.pem")}, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"RsaAes128Gcm", 0x009C, "AES128-GCM-SHA256", 33, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"RsaAes128Sha", 0x002F, "AES128-SHA", 33, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"Tls11EcdheRsa", 0xC013, "ECDHE-RSA-AES128-SHA", 32, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"Tls10Rsa", 0x002F, "AES128-SHA", 31, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, ""},
        ClientCase{"ClientCertRequired", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa",
                   {"-Verify", "1", "-CAfile", tls_pki_file("root.pem")}, Q8Z_CERT_AUTH_OPTIONAL, "leaf_ec256"},
        ClientCase{"ClientCertOptionalNone", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa",
                   {"-verify", "1", "-CAfile", tls_pki_file("root.pem")}, Q8Z_CERT_AUTH_OPTIONAL, ""},
        ClientCase{"SniAndAlpn", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE, "",
                   ClientCase::SNI_ALPN},
        ClientCase{"OcspStapleGood", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa", kNoArgs, Q8Z_CERT_AUTH_NONE,
                   "", ClientCase::OCSP_GOOD},
        ClientCase{"OcspStapleRevoked", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_revoked", kNoArgs,
                   Q8Z_CERT_AUTH_NONE, "", ClientCase::OCSP_REVOKED}),
    [](const ::testing::TestParamInfo<ClientCase> &param_info) { return std::string(param_info.param.name); });

}  // namespace

// ---- A q8z server against openssl s_client and Python's ssl. ----

namespace {

using namespace q8z_test;

// Hands an operation from keep_op to negotiate_answering. It is null when none is waiting, and it
// has room for one, so an operation must be taken before the next callback.
q8z_async_pkey_op *g_pending_op = nullptr;

// Returns success without doing the key operation, which leaves the handshake blocked on
// application input. The operation outlives this call, and negotiate_answering frees it.
int keep_op(q8z_connection *, q8z_async_pkey_op *op) {
    g_pending_op = op;
    return 0;
}

// Negotiates as a server, answering asynchronous key operations outside the callback with the
// given key (the chain's own when null).
int negotiate_answering(SocketEnd &end, q8z_pkey *key = nullptr) {
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    // Caps the calls so that a handshake that stays blocked ends in Q8Z_ERR_IO_BLOCKED instead of
    // looping forever. An answered key operation uses up one pass too.
    for (int i = 0; i < 20; ++i) {
        if (q8z_negotiate(end.conn, &blocked) == 0) return 0;
        // Copied at once, because the q8z calls below may overwrite q8z_errno.
        const int error = q8z_errno;
        if (blocked == Q8Z_BLOCKED_ON_APPLICATION_INPUT && g_pending_op != nullptr) {
            q8z_async_pkey_op *op = g_pending_op;
            // Cleared before the operation is used and freed, so a later pass cannot pick up a
            // dangling pointer.
            g_pending_op = nullptr;
            // Performing computes the result with the key, and applying hands it to the
            // connection. A failed perform skips the apply, and either failure ends the
            // negotiation.
            const int rc = q8z_async_pkey_op_perform(op, key != nullptr ? key : end.chain->private_key) == 0
                               ? q8z_async_pkey_op_apply(op, end.conn)
                               : -1;
            // Saved ahead of the free, which could change q8z_errno and hide why the operation
            // failed.
            const int apply_error = q8z_errno;
            q8z_async_pkey_op_free(op);
            if (rc != 0) return apply_error;
            continue;
        }
        // A blocked result is worth another call to q8z_negotiate; any other error is final and
        // goes back to the caller as its code.
        if (q8z_error_get_type(error) != Q8Z_ERR_T_BLOCKED) return error;
    }
    return Q8Z_ERR_IO_BLOCKED;
}

struct ServerCase {
    const char *name;
    uint16_t suite;
    const char *cipher;
    uint8_t version;
    const char *server_leaf;
    q8z_cert_auth_type client_auth;
    // Decides whether s_client is given a certificate, and is also the expected answer when the
    // test asks the server for the client's chain.
    bool client_cert;
    // ASYNC answers key operations with the chain's own key. ASYNC_STRICT_WRONG_KEY answers with
    // another chain's key under strict validation and expects the handshake to fail.
    enum Async { SYNC, ASYNC, ASYNC_STRICT_WRONG_KEY } async = SYNC;
};

void PrintTo(const ServerCase &c, std::ostream *os) { *os << c.name; }

class Q8zServerAgainstOpensslClient : public ::testing::TestWithParam<ServerCase> {};

TEST_P(Q8zServerAgainstOpensslClient, HandshakeAndEcho) {
    const ServerCase &c = GetParam();
    const TlsChoice choice = choice_of(c.version, c.cipher);
    Q8Z_SKIP_UNLESS(openssl_can(choice));
    TempDir dir;
    int port = 0;
    // The socket listens before s_client starts, since s_client connects as soon as it runs and
    // would otherwise be refused.
    const int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    write_text_file(dir.file("in.txt"), "ping from openssl\n");
    // -quiet also keeps s_client running after the end of its input file, so it is still there to
    // print the reply. -verify_return_error turns a bad server chain into a failed handshake
    // instead of a printed warning.
    std::vector<std::string> args = openssl_command("s_client", choice,
                                                    {"-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                                                     tls_pki_file("root.pem"), "-verify_return_error", "-quiet"});
    if (c.client_cert) {
        args.insert(args.end(), {"-cert", tls_pki_file("leaf_ec256.pem"), "-key", tls_pki_file("leaf_ec256.key"),
                                 "-cert_chain", tls_pki_file("int.pem")});
    }
    ChildProcess client(args, dir.file("client.txt"), dir.file("in.txt"));
    ASSERT_TRUE(client.started());
    const int fd = accept_from(listener, client);
    // One connection is enough. Closing before the assertion releases the listener even when
    // accept_from fails.
    close(listener);
    ASSERT_GE(fd, 0) << client.output();

    SocketEnd server(Q8Z_SERVER, "test_all", c.suite);
    server.add_chain(c.server_leaf);
    ASSERT_EQ(q8z_config_set_client_auth_type(server.config, c.client_auth), 0);
    // Loaded for every row, though just the DHE suite makes use of the group.
    ASSERT_EQ(q8z_config_add_dhparams(server.config, tls_pem("dhparams.pem").c_str()), 0);
    Chain other("leaf_cn", {"int"});
    // The suite decides which operation arrives: with ECDHE-RSA the server signs its key exchange
    // (AsyncSign), with static RSA it decrypts the premaster secret (AsyncDecrypt).
    if (c.async != ServerCase::SYNC) {
        ASSERT_EQ(q8z_config_set_async_pkey_callback(server.config, keep_op), 0);
    }
    // Strict validation checks the signature against the server's own certificate, so one made
    // with the other key is reported as Q8Z_ERR_VERIFY_SIGNATURE on this side.
    if (c.async == ServerCase::ASYNC_STRICT_WRONG_KEY) {
        ASSERT_EQ(q8z_config_set_async_pkey_validation_mode(server.config, Q8Z_ASYNC_PKEY_VALIDATION_STRICT), 0);
    }
    server.attach(fd);
    // Synchronous rows use the same loop: without the callback no operation is left pending, and a
    // null key stands for the chain's own.
    const int rc = negotiate_answering(server, c.async == ServerCase::ASYNC_STRICT_WRONG_KEY ? other.c->private_key : nullptr);
    if (c.async == ServerCase::ASYNC_STRICT_WRONG_KEY) {
        EXPECT_EQ(rc, Q8Z_ERR_VERIFY_SIGNATURE);
        return;
    }
    ASSERT_EQ(rc, 0) << q8z_strerror_name(rc) << " " << q8z_debug_str_get() << " at "
                     << q8z_connection_get_last_message_name(server.conn) << "\n"
                     << client.output();
    if (is_ecdhe(c.cipher)) {
        EXPECT_EQ(server.conn->server_ecc_evp_params.negotiated_curve, &q8z_ecc_curve_secp256r1);
    }
    const std::string line = server.recv_line();
    EXPECT_EQ(line, "ping from openssl\n");
    ASSERT_TRUE(server.send_text(reversed_line(line)));
    // The client prints in its own time, so the test waits for "lssnepo morf gnip" rather than
    // reading the output once.
    EXPECT_TRUE(client.wait_for_output(reversed_line(line))) << client.output();
    uint8_t *chain = nullptr;
    uint32_t length = 0;
    // Checks both directions: the call must succeed when a certificate was sent and must fail when
    // none was.
    EXPECT_EQ(q8z_connection_get_client_cert_chain(server.conn, &chain, &length) == 0, c.client_cert);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Q8zServerAgainstOpensslClient,
    ::testing::Values(
        ServerCase{"EcdheRsaAes128Gcm", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa", Q8Z_CERT_AUTH_NONE, false},
        ServerCase{"EcdheRsaChacha", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305", 33, "leaf_rsa", Q8Z_CERT_AUTH_NONE, false},
        ServerCase{"EcdheEcdsaAes128Gcm", 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256", 33, "leaf_ec256", Q8Z_CERT_AUTH_NONE, false},
        ServerCase{"EcdheEcdsaChacha", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305", 33, "leaf_ec256", Q8Z_CERT_AUTH_NONE, false},
        ServerCase{"DheRsaAes128Gcm", 0x009E, "DHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa", Q8Z_CERT_AUTH_NONE, false},
        ServerCase{"EcdheRsaAes128Sha256", 0xC027, "ECDHE-RSA-AES128-SHA256", 33, "leaf_rsa", Q8Z_CERT_AUTH_NONE, false},
        ServerCase{"RsaAes128Gcm", 0x009C, "AES128-GCM-SHA256", 33, "leaf_rsa", Q8Z_CERT_AUTH_NONE, false},
        ServerCase{"RsaAes128Sha", 0x002F, "AES128-SHA", 33, "leaf_rsa", Q8Z_CERT_AUTH_NONE, false},
        ServerCase{"Tls11EcdheRsa", 0xC013, "ECDHE-RSA-AES128-SHA", 32, "leaf_rsa", Q8Z_CERT_AUTH_NONE, false},
        ServerCase{"Tls10Rsa", 0x002F, "AES128-SHA", 31, "leaf_rsa", Q8Z_CERT_AUTH_NONE, false},
        ServerCase{"ClientAuthRequired", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa", Q8Z_CERT_AUTH_REQUIRED, true},
        ServerCase{"ClientAuthOptionalNone", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa", Q8Z_CERT_AUTH_OPTIONAL, false},
        ServerCase{"AsyncSign", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa", Q8Z_CERT_AUTH_NONE, false,
                   ServerCase::ASYNC},
        ServerCase{"AsyncDecrypt", 0x009C, "AES128-GCM-SHA256", 33, "leaf_rsa", Q8Z_CERT_AUTH_NONE, false, ServerCase::ASYNC},
        ServerCase{"AsyncStrictWrongKey", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 33, "leaf_rsa", Q8Z_CERT_AUTH_NONE, false,
                   ServerCase::ASYNC_STRICT_WRONG_KEY}),
    [](const ::testing::TestParamInfo<ServerCase> &param_info) { return std::string(param_info.param.name); });

// ---- Python's ssl in both roles (ECDHE-RSA-AES128-GCM-SHA256 with a client certificate). ----

std::string ssl_peer_script() { return std::string(Q8Z_TESTS_DIR) + "/ssl_peer.py"; }

// What ssl_peer.py's TLS 1.2 roles negotiate.
const TlsChoice kPythonTls12 = {33, "ECDHE-RSA-AES128-GCM-SHA256", "prime256v1", ""};

TEST(PythonSsl, Q8zClientAgainstPythonServer) {
    Q8Z_SKIP_UNLESS(python_ssl_can(kPythonTls12));
    TempDir dir;
    write_text_file(dir.file("chain.pem"), tls_pem("leaf_rsa.pem") + tls_pem("int.pem"));
    // The script takes its role first, then the root it trusts, its chain and its key. The client
    // role below adds the port to connect to.
    ChildProcess server({kPython, ssl_peer_script(), "server", tls_pki_file("root.pem"), dir.file("chain.pem"),
                         tls_pki_file("leaf_rsa.key")},
                        dir.file("server.txt"));
    ASSERT_TRUE(server.wait_for_output("PORT ")) << server.output();
    SocketEnd client(Q8Z_CLIENT, "test_all", 0xC02F);
    ASSERT_EQ(q8z_config_set_client_auth_type(client.config, Q8Z_CERT_AUTH_REQUIRED), 0);
    client.add_chain("leaf_ec256");
    client.attach(connect_loopback(port_from_output(server.output())));
    ASSERT_EQ(client.negotiate(), 0) << q8z_strerror_name(q8z_errno) << " " << q8z_debug_str_get() << "\n"
                                     << server.output();
    ASSERT_TRUE(client.send_text("hello from q8z\n"));
    EXPECT_EQ(client.recv_line(), "z8q morf olleh\n");
    // The name belongs to the client's leaf_ec256 chain, so this line shows that Python received
    // the client certificate.
    EXPECT_TRUE(server.wait_for_output("PEER ec256.example")) << server.output();
    EXPECT_EQ(server.wait(), 0);
}

TEST(PythonSsl, PythonClientAgainstQ8zServer) {
    Q8Z_SKIP_UNLESS(python_ssl_can(kPythonTls12));
    TempDir dir;
    int port = 0;
    const int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    write_text_file(dir.file("chain.pem"), tls_pem("leaf_rsa.pem") + tls_pem("int.pem"));
    ChildProcess client({kPython, ssl_peer_script(), "client", tls_pki_file("root.pem"), dir.file("chain.pem"),
                         tls_pki_file("leaf_rsa.key"), std::to_string(port)},
                        dir.file("client.txt"));
    const int fd = accept_from(listener, client);
    close(listener);
    ASSERT_GE(fd, 0) << client.output();
    SocketEnd server(Q8Z_SERVER, "test_all", 0xC02F);
    server.add_chain("leaf_rsa");
    ASSERT_EQ(q8z_config_set_client_auth_type(server.config, Q8Z_CERT_AUTH_REQUIRED), 0);
    server.attach(fd);
    // No asynchronous callback is set here, so this just repeats q8z_negotiate while it is
    // blocked.
    ASSERT_EQ(negotiate_answering(server), 0) << q8z_strerror_name(q8z_errno) << "\n" << client.output();
    const std::string line = server.recv_line();
    EXPECT_EQ(line, "hello from python\n");
    ASSERT_TRUE(server.send_text(reversed_line(line)));
    EXPECT_TRUE(client.wait_for_output("CIPHER ECDHE-RSA-AES128-GCM-SHA256")) << client.output();
    EXPECT_NE(client.output().find("REPLY nohtyp morf olleh"), std::string::npos) << client.output();
    uint8_t *chain = nullptr;
    uint32_t length = 0;
    // Success means the server holds a client chain, as Q8Z_CERT_AUTH_REQUIRED demands.
    EXPECT_EQ(q8z_connection_get_client_cert_chain(server.conn, &chain, &length), 0);
}

}  // namespace
