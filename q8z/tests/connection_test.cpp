// Connections and their accessors: creation, configuration attachment, wipe, I/O adaptors,
// blinding, the default host check, and the getters and setters an application uses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_record.h"

using namespace q8z_test;

namespace {

class ConnectionTest : public Q8zTest {};

TEST_F(ConnectionTest, CreationAndVersionsAfterWipe) {
    // The checks read the connection's fields straight after creation, before any handshake or
    // setter has run, so they pin the defaults that the wipe further down has to bring back.
    Conn client(Q8Z_CLIENT, Q8Z_BUILT_IN_BLINDING);
    Conn server(Q8Z_SERVER, Q8Z_BUILT_IN_BLINDING);
    EXPECT_EQ(client.c->config, &q8z_default_config);
    EXPECT_EQ(client.c->blinding, Q8Z_BUILT_IN_BLINDING);
    EXPECT_EQ(client.c->secure.cipher_suite, &q8z_null_cipher_suite);
    EXPECT_EQ(client.c->initial.cipher_suite, &q8z_null_cipher_suite);
    // The active parameters are a pointer into the connection itself. It starts at `initial`,
    // whose suite is the null cipher, not at `secure`.
    EXPECT_EQ(client.c->client, &client.c->initial);
    EXPECT_EQ(client.c->max_outgoing_fragment_length, 8087);
    EXPECT_EQ(client.c->handshake.end_of_messages, APPLICATION_DATA);
    EXPECT_EQ(client.c->server_keying_material_lifetime, 604800u);
    // Creation already allocates the handshake buffer, while the record input buffer stays at size
    // 0.
    EXPECT_EQ(client.c->handshake.io.blob.size, 17413u);
    EXPECT_EQ(client.c->in.blob.size, 0u);
    for (uint8_t required : client.c->handshake.required_hash_algs) EXPECT_EQ(required, 1);
    // A client validates (creation attaches the default configuration again with the role)...
    EXPECT_EQ(client.c->x509_validator.skip_cert_validation, 0);
    EXPECT_EQ(client.c->x509_validator.state, Q8Z_VALIDATOR_INIT);
    EXPECT_EQ(client.c->verify_host_fn, q8z_default_verify_host);
    // ...a server without client authentication does not.
    EXPECT_EQ(server.c->x509_validator.skip_cert_validation, 1);

    // Each row holds what the four getters report on an untouched connection. The server row shows
    // the fallback: its actual version is still 0, yet the plain protocol version is 34, the same
    // as its server version.
    const struct {
        q8z_connection *conn;
        int client_version, server_version, actual, protocol;
    } versions[] = {
        {client.c, 34, 0, 34, 34},
        {server.c, 0, 34, 0, 34},
    };
    for (const auto &v : versions) {
        // Round one checks the state after creation, then two version fields are dirtied and the
        // connection is wiped. Round two expects the same numbers, so a wipe that left either
        // field behind would fail there.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(q8z_connection_get_client_protocol_version(v.conn), v.client_version);
            EXPECT_EQ(q8z_connection_get_server_protocol_version(v.conn), v.server_version);
            EXPECT_EQ(q8z_connection_get_actual_protocol_version(v.conn), v.actual);
            EXPECT_EQ(q8z_connection_get_protocol_version(v.conn), v.protocol);
            v.conn->actual_protocol_version = Q8Z_TLS11;
            v.conn->client_protocol_version = Q8Z_TLS12;
            ASSERT_Q8Z_OK(q8z_connection_wipe(v.conn));
        }
    }
    // A null connection reads as version 0 here.
    EXPECT_EQ(q8z_connection_get_protocol_version(nullptr), 0);
    // Once the actual version is set, it wins over the 34 that the client started from.
    client.c->actual_protocol_version = Q8Z_TLS12;
    EXPECT_EQ(q8z_connection_get_protocol_version(client.c), Q8Z_TLS12);
    // The version they start from follows the library-wide switch.
    ASSERT_Q8Z_OK(q8z_disable_tls13());
    // The connection already exists when the switch changes, so it is the wipe that picks up the
    // new starting version.
    ASSERT_Q8Z_OK(q8z_connection_wipe(client.c));
    EXPECT_EQ(q8z_connection_get_client_protocol_version(client.c), Q8Z_TLS12);
    // The switch is shared by the whole process. Left off, it would change the starting versions
    // that connections in later tests see.
    ASSERT_Q8Z_OK(q8z_reset_tls13());
}

// Every setter below leaves a value that differs from the default, so each check after the wipe
// can tell a reset field from one that was skipped.
TEST_F(ConnectionTest, WipeResetsWhatTheApplicationSet) {
    Config config;
    Conn conn(Q8Z_CLIENT);
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, config.c));
    // Only the address of `marker` matters: it is a recognisable non-null context pointer.
    int marker = 0;
    ASSERT_Q8Z_OK(q8z_connection_set_blinding(conn.c, Q8Z_SELF_SERVICE_BLINDING));
    ASSERT_Q8Z_OK(q8z_connection_set_cipher_preferences(conn.c, "20150306"));
    ASSERT_Q8Z_OK(q8z_connection_set_client_auth_type(conn.c, Q8Z_CERT_AUTH_REQUIRED));
    ASSERT_Q8Z_OK(q8z_connection_set_ctx(conn.c, &marker));
    ASSERT_Q8Z_OK(q8z_connection_set_send_cb(conn.c, [](void *, const uint8_t *, uint32_t) { return 0; }));
    ASSERT_Q8Z_OK(q8z_connection_set_recv_ctx(conn.c, &marker));
    ASSERT_Q8Z_OK(q8z_set_server_name(conn.c, "a.example.com"));
    EXPECT_EQ(q8z_connection_get_ctx(conn.c), &marker);
    // Both pointers are taken before the wipe and compared after it, to show that the wipe keeps
    // these allocations.
    const EVP_CIPHER_CTX *key_ctx = conn.c->secure.client_key.evp_cipher_ctx;
    const uint8_t *io = conn.c->handshake.io.blob.data;

    ASSERT_Q8Z_OK(q8z_connection_wipe(conn.c));
    EXPECT_EQ(conn.c->mode, Q8Z_CLIENT);
    // Mode and configuration survive the wipe, but blinding, the policy override, the client
    // authentication override, I/O callbacks, contexts and the server name do not. Code that
    // reuses a connection has to set those again before the next handshake.
    EXPECT_EQ(conn.c->config, config.c);
    EXPECT_EQ(conn.c->blinding, Q8Z_BUILT_IN_BLINDING);
    EXPECT_EQ(conn.c->security_policy_override, nullptr);
    EXPECT_EQ(conn.c->client_cert_auth_type_overridden, 0);
    EXPECT_EQ(conn.c->send, nullptr);
    EXPECT_EQ(conn.c->recv_io_context, nullptr);
    EXPECT_EQ(q8z_connection_get_ctx(conn.c), nullptr);
    EXPECT_EQ(q8z_get_server_name(conn.c), nullptr);
    // The contexts and buffers are kept for the next handshake.
    EXPECT_EQ(conn.c->secure.client_key.evp_cipher_ctx, key_ctx);
    EXPECT_EQ(conn.c->handshake.io.blob.data, io);
    // The record buffers work after the wipe.
    ASSERT_EQ(q8z_stuffer_write_uint16(&conn.c->alert_in, 0x0228), 0);
    // The two bytes written are 0x02 and 0x28, and the getter returns the second. Reading also
    // consumes the alert, which is why the same call on the next line finds none.
    EXPECT_EQ(q8z_connection_get_alert(conn.c), 0x28);
    EXPECT_Q8Z_FAIL(q8z_connection_get_alert(conn.c), Q8Z_ERR_NO_ALERT);
}

TEST_F(ConnectionTest, AttachingAConfiguration) {
    Config two_defaults;
    Chain rsa("leaf_rsa", {"int"});
    Chain ecdsa("leaf_ec256");
    ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(two_defaults.c, rsa.c));
    ASSERT_Q8Z_OK(q8z_config_add_cert_chain_and_key_to_store(two_defaults.c, ecdsa.c));
    Conn client(Q8Z_CLIENT);
    // This configuration holds an RSA and an ECDSA chain. A client is refused with it, while the
    // server below accepts it. The refusal leaves the client on the configuration it had.
    EXPECT_Q8Z_FAIL(q8z_connection_set_config(client.c, two_defaults.c), Q8Z_ERR_TOO_MANY_CERTIFICATES);
    EXPECT_EQ(client.c->config, &q8z_default_config);
    Conn server(Q8Z_SERVER);
    ASSERT_Q8Z_OK(q8z_connection_set_config(server.c, two_defaults.c));
    ASSERT_Q8Z_OK(q8z_connection_set_config(server.c, two_defaults.c)); // the same again: nothing
    EXPECT_Q8Z_FAIL(q8z_connection_set_config(server.c, nullptr), Q8Z_ERR_NULL);

    // A server validates client certificates only when it asks for them; a connection override
    // set before attaching counts.
    Config optional_auth;
    // Nothing has asked for client certificates yet: `two_defaults` was attached without any
    // client authentication setting.
    EXPECT_EQ(server.c->x509_validator.skip_cert_validation, 1);
    // The OPTIONAL setting comes from this override on the connection. Despite its name,
    // `optional_auth` is a configuration with nothing set on it.
    ASSERT_Q8Z_OK(q8z_connection_set_client_auth_type(server.c, Q8Z_CERT_AUTH_OPTIONAL));
    ASSERT_Q8Z_OK(q8z_connection_set_config(server.c, optional_auth.c));
    EXPECT_EQ(server.c->x509_validator.skip_cert_validation, 0);
    EXPECT_EQ(q8z_connection_is_client_auth_enabled(server.c), 1);
    q8z_cert_auth_type auth = Q8Z_CERT_AUTH_NONE;
    ASSERT_Q8Z_OK(q8z_connection_get_client_auth_type(server.c, &auth));
    EXPECT_EQ(auth, Q8Z_CERT_AUTH_OPTIONAL);

    // The configuration's host callback and depth, unless the connection set its own callback.
    Config settings;
    // A lambda without captures converts to a plain function pointer, which the callback setter
    // needs.
    auto accept_all = [](const char *, size_t, void *) -> uint8_t { return 1; };
    int data = 0;
    ASSERT_Q8Z_OK(q8z_config_set_verify_host_callback(settings.c, accept_all, &data));
    ASSERT_Q8Z_OK(q8z_config_set_max_cert_chain_depth(settings.c, 9));
    // Set directly in the field. Attaching has to carry the 2 over to the connection's
    // `tickets_to_send`.
    settings.c->initial_tickets_to_send = 2;
    ASSERT_Q8Z_OK(q8z_connection_set_config(client.c, settings.c));
    // The address of `data` shows that the callback's context came along with the configuration.
    EXPECT_EQ(client.c->data_for_verify_host, &data);
    EXPECT_EQ(client.c->x509_validator.max_chain_depth, 9);
    EXPECT_EQ(client.c->tickets_to_send, 2);
    auto refuse_all = [](const char *, size_t, void *) -> uint8_t { return 0; };
    // From here the connection has a callback of its own, with a null context. Attaching `plain`
    // must not put the default host check or another context in its place.
    ASSERT_Q8Z_OK(q8z_connection_set_verify_host_callback(client.c, refuse_all, nullptr));
    Config plain;
    ASSERT_Q8Z_OK(q8z_connection_set_config(client.c, plain.c));
    EXPECT_EQ(client.c->data_for_verify_host, nullptr);
    EXPECT_NE(client.c->verify_host_fn, q8z_default_verify_host);
    // Validation switched off in the configuration.
    ASSERT_Q8Z_OK(q8z_config_disable_x509_verification(settings.c));
    // The client holds `plain` at this point, so this is a real change of configuration, not the
    // repeated attach seen above, and the skip flag is worked out again from `settings`.
    ASSERT_Q8Z_OK(q8z_connection_set_config(client.c, settings.c));
    EXPECT_EQ(client.c->x509_validator.skip_cert_validation, 1);
    // Put the defaults back before the configurations go.
    ASSERT_Q8Z_OK(q8z_connection_set_config(client.c, &q8z_default_config));
    // Locals are destroyed in reverse order, so `settings` and `optional_auth` go before the two
    // connections declared above them. Without this step the connections would still point at
    // freed configurations while being torn down.
    ASSERT_Q8Z_OK(q8z_connection_set_config(server.c, &q8z_default_config));
}

TEST_F(ConnectionTest, DefaultHostCheck) {
    Conn conn(Q8Z_CLIENT);
    // The connection is passed as the callback's context, and the name to compare with is the
    // server name set on it. The string argument plays the name found in a certificate.
    auto check = [&](const std::string &name) { return q8z_default_verify_host(name.data(), name.size(), conn.c); };
    // No server name: nothing is accepted.
    EXPECT_EQ(check("a.example.com"), 0);
    EXPECT_EQ(check(""), 0);
    ASSERT_Q8Z_OK(q8z_set_server_name(conn.c, "a.example.com"));
    // Case is ignored, and a leading `*` stands for exactly one label. For a.example.com the part
    // after the first label is example.com, so `*.example.com` matches, but `*.com` and
    // `*.a.example.com` do not. A trailing dot makes a different name.
    const struct {
        const char *name;
        uint8_t accepted;
    } table[] = {
        {"a.example.com", 1}, {"A.EXAMPLE.COM", 1},  {"*.example.com", 1}, {"*.EXAMPLE.com", 1},
        {"*.a.example.com", 0}, {"example.com", 0}, {"a.example.co", 0},  {"a.example.com.", 0},
        {"*.com", 0},           {"*.", 0},          {"*", 0},             {"b.example.com", 0},
    };
    for (const auto &t : table) EXPECT_EQ(check(t.name), t.accepted) << t.name;
    ASSERT_Q8Z_OK(q8z_set_server_name(conn.c, "a.b.example.com"));
    // Dropping the first label of a.b.example.com leaves b.example.com, so a wildcard one level
    // higher does not cover it.
    EXPECT_EQ(check("*.example.com"), 0);
    EXPECT_EQ(check("*.b.example.com"), 1);
    ASSERT_Q8Z_OK(q8z_set_server_name(conn.c, "localhost"));
    // A name with a single label has nothing for the wildcard to replace, so only the exact name
    // matches.
    EXPECT_EQ(check("*.localhost"), 0);
    EXPECT_EQ(check("localhost"), 1);
    // Without a connection there is no name to compare with, and the answer is a refusal.
    EXPECT_EQ(q8z_default_verify_host("x", 1, nullptr), 0);
}

TEST_F(ConnectionTest, ServerNameAndSettings) {
    Conn conn(Q8Z_CLIENT);
    // 255 characters is the longest name accepted; 256 is refused below.
    const std::string name255(255, 'n');
    ASSERT_Q8Z_OK(q8z_set_server_name(conn.c, name255.c_str()));
    EXPECT_EQ(std::string(q8z_get_server_name(conn.c)), name255);
    EXPECT_Q8Z_FAIL(q8z_set_server_name(conn.c, std::string(256, 'n').c_str()), Q8Z_ERR_SERVER_NAME_TOO_LONG);
    ASSERT_Q8Z_OK(q8z_set_server_name(conn.c, "example.org"));
    ASSERT_Q8Z_OK(q8z_set_server_name(conn.c, "abc"));
    EXPECT_STREQ(q8z_get_server_name(conn.c), "abc");
    // The earlier "example.org" had a 'p' at index 4. The string comparison above stops at the
    // terminator at index 3 and would miss it, so this checks that the rest of the old name was
    // cleared too.
    EXPECT_EQ(conn.c->server_name[4], '\0');
    Conn server(Q8Z_SERVER);
    EXPECT_Q8Z_FAIL(q8z_set_server_name(server.c, "abc"), Q8Z_ERR_CLIENT_MODE);
    // `conn` is a client, and the call is for servers. On the server it works until the
    // ClientHello is marked as received, which the test does by setting the flag itself.
    EXPECT_Q8Z_FAIL(q8z_connection_server_name_extension_used(conn.c), Q8Z_ERR_INVALID_STATE);
    ASSERT_Q8Z_OK(q8z_connection_server_name_extension_used(server.c));
    EXPECT_EQ(server.c->server_name_used, 1u);
    server.c->handshake.client_hello_received = 1;
    EXPECT_Q8Z_FAIL(q8z_connection_server_name_extension_used(server.c), Q8Z_ERR_INVALID_STATE);

    // 8 MiB is the largest threshold allowed. One byte more fails, and the timeout passed with it
    // (4) is not stored either: the 3 from this call stays.
    ASSERT_Q8Z_OK(q8z_connection_set_dynamic_record_threshold(conn.c, 8 * 1024 * 1024, 3));
    EXPECT_Q8Z_FAIL(q8z_connection_set_dynamic_record_threshold(conn.c, 8 * 1024 * 1024 + 1, 4),
                    Q8Z_ERR_INVALID_DYNAMIC_THRESHOLD);
    EXPECT_EQ(conn.c->dynamic_record_timeout_threshold, 3);

    // Fragment lengths, with and without a negotiated maximum.
    ASSERT_Q8Z_OK(q8z_connection_prefer_low_latency(conn.c));
    EXPECT_EQ(conn.c->max_outgoing_fragment_length, 1435);
    ASSERT_Q8Z_OK(q8z_connection_prefer_throughput(conn.c));
    EXPECT_EQ(conn.c->max_outgoing_fragment_length, 16384);
    // A negotiated maximum caps the preference: code 1 means 512 bytes, which is below the 1435
    // that low latency would choose.
    conn.c->mfl_code = 1;
    ASSERT_Q8Z_OK(q8z_connection_prefer_low_latency(conn.c));
    EXPECT_EQ(conn.c->max_outgoing_fragment_length, 512);
    // No fragment length is defined for code 5, so the call fails instead of looking one up.
    conn.c->mfl_code = 5;
    EXPECT_Q8Z_FAIL(q8z_connection_prefer_low_latency(conn.c), Q8Z_ERR_SAFETY);
    // Back to no negotiated maximum, otherwise the calls below would fail in the same way.
    conn.c->mfl_code = 0;
    // An output buffer that exists grows to the largest record of the new length, never shrinks.
    ASSERT_EQ(q8z_stuffer_resize(&conn.c->out, 100), 0);
    ASSERT_Q8Z_OK(q8z_connection_prefer_throughput(conn.c));
    // The 100-byte buffer grows to 16384 + 1029 = 17413 bytes. The low-latency call after it
    // lowers the fragment length to 1435 but keeps those 17413 bytes.
    EXPECT_EQ(conn.c->out.blob.size, 16384u + 1029u);
    ASSERT_Q8Z_OK(q8z_connection_prefer_low_latency(conn.c));
    EXPECT_EQ(conn.c->out.blob.size, 16384u + 1029u);
    conn.c->handshake.handshake_type = NEGOTIATED;
    uint16_t size = 0;
    ASSERT_Q8Z_OK(q8z_record_max_write_size(conn.c, 16384, &size));
    // With the handshake type set to NEGOTIATED, the allowance on top of the payload is 261 bytes,
    // giving 16645.
    EXPECT_EQ(size, 16384 + 261);
    conn.c->handshake.handshake_type = INITIAL;
}

// No handshake runs here. The test writes the fields that a handshake would leave behind and reads
// them back through the getters, so each block depends on the version and suite set by the lines
// before it.
TEST_F(ConnectionTest, ResultsOfTheHandshake) {
    Conn conn(Q8Z_CLIENT);
    uint8_t first = 0, second = 0;
    // The null suite has no IANA value to hand out, so this is an error, although its name can
    // still be read.
    EXPECT_Q8Z_FAIL(q8z_connection_get_cipher_iana_value(conn.c, &first, &second), Q8Z_ERR_INVALID_STATE);
    EXPECT_STREQ(q8z_connection_get_cipher(conn.c), "TLS_NULL_WITH_NULL_NULL");
    conn.c->secure.cipher_suite = &q8z_ecdhe_rsa_with_aes_128_gcm_sha256;
    ASSERT_Q8Z_OK(q8z_connection_get_cipher_iana_value(conn.c, &first, &second));
    EXPECT_EQ(first, 0xC0);
    EXPECT_EQ(second, 0x2F);
    // The curve only when the key exchange used it.
    EXPECT_STREQ(q8z_connection_get_curve(conn.c), "NONE");
    conn.c->server_ecc_evp_params.negotiated_curve = &q8z_ecc_curve_secp384r1;
    conn.c->actual_protocol_version = Q8Z_TLS12;
    EXPECT_STREQ(q8z_connection_get_curve(conn.c), "secp384r1");
    // The curve field is still set, but plain RSA key exchange does not use it, so the getter
    // reports NONE.
    conn.c->secure.cipher_suite = &q8z_rsa_with_aes_128_gcm_sha256;
    EXPECT_STREQ(q8z_connection_get_curve(conn.c), "NONE");
    // Suite and curve are unchanged. In TLS 1.3 the suite no longer names the key exchange, so the
    // curve counts whatever the suite is.
    conn.c->actual_protocol_version = Q8Z_TLS13;
    EXPECT_STREQ(q8z_connection_get_curve(conn.c), "secp384r1");
    conn.c->server_ecc_evp_params.negotiated_curve = nullptr;
    EXPECT_STREQ(q8z_connection_get_kem_name(conn.c), "NONE");
    EXPECT_STREQ(q8z_connection_get_kem_group_name(conn.c), "NONE");
    conn.c->server_kem_group_params.kem_group = &q8z_x25519_kyber_512_r3;
    EXPECT_STREQ(q8z_connection_get_kem_group_name(conn.c), "x25519_kyber-512-r3");
    conn.c->server_kem_group_params.kem_group = nullptr;

    // Session ids are TLS 1.2 and earlier only.
    conn.c->session_id_len = 32;
    std::memset(conn.c->session_id, 0x5a, 32);
    // The version is still TLS 1.3 from the curve checks above, which hides the 32 bytes just
    // stored. Changing only the version to TLS 1.2 makes them visible.
    EXPECT_EQ(q8z_connection_get_session_id_length(conn.c), 0);
    conn.c->actual_protocol_version = Q8Z_TLS12;
    EXPECT_EQ(q8z_connection_get_session_id_length(conn.c), 32);
    uint8_t id[32];
    // A buffer one byte too small is refused, not filled with a shortened id.
    EXPECT_Q8Z_FAIL(q8z_connection_get_session_id(conn.c, id, 31), Q8Z_ERR_SESSION_ID_TOO_LONG);
    EXPECT_EQ(q8z_connection_get_session_id(conn.c, id, sizeof(id)), 32);
    EXPECT_EQ(id[31], 0x5a);

    // Chosen schemes as TLS codes.
    const struct {
        const q8z_signature_scheme *scheme;
        uint8_t hash, sig;
    } codes[] = {
        {nullptr, 0, 0},
        {&q8z_rsa_pkcs1_md5_sha1, 224, 1},
        {&q8z_ecdsa_sha1, 2, 3},
        {&q8z_rsa_pss_rsae_sha384, 5, 224},
        {&q8z_rsa_pss_pss_sha512, 6, 225},
        {&q8z_rsa_pkcs1_sha224, 3, 1},
    };
    // The server's and the client's scheme are set alike, so both pairs of getters go through the
    // same table.
    for (const auto &c : codes) {
        conn.c->conn_sig_scheme = c.scheme;
        conn.c->client_cert_sig_scheme = c.scheme;
        // No row expects 99, so a getter that succeeds without writing its result is caught.
        // Starting from 0 would hide that in the row without a scheme.
        uint8_t hash = 99, sig = 99, client_hash = 99, client_sig = 99;
        ASSERT_Q8Z_OK(q8z_connection_get_selected_digest_algorithm(conn.c, &hash));
        ASSERT_Q8Z_OK(q8z_connection_get_selected_signature_algorithm(conn.c, &sig));
        ASSERT_Q8Z_OK(q8z_connection_get_selected_client_cert_digest_algorithm(conn.c, &client_hash));
        ASSERT_Q8Z_OK(q8z_connection_get_selected_client_cert_signature_algorithm(conn.c, &client_sig));
        EXPECT_EQ(hash, c.hash);
        EXPECT_EQ(sig, c.sig);
        EXPECT_EQ(client_hash, c.hash);
        EXPECT_EQ(client_sig, c.sig);
    }
    conn.c->conn_sig_scheme = nullptr;
    conn.c->client_cert_sig_scheme = nullptr;

    // Starts at a non-zero value to show that the getter writes 0 when there is no response.
    uint32_t length = 7;
    EXPECT_EQ(q8z_connection_get_ocsp_response(conn.c, &length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(q8z_connection_get_sct_list(conn.c, nullptr), nullptr);
    uint8_t *chain = nullptr;
    // Unlike the getters around it, which report absence as null or 0, a missing client chain is
    // an error.
    EXPECT_Q8Z_FAIL(q8z_connection_get_client_cert_chain(conn.c, &chain, &length), Q8Z_ERR_NULL);
    EXPECT_EQ(q8z_connection_get_selected_cert(conn.c), nullptr);
    EXPECT_EQ(q8z_connection_client_cert_used(conn.c), 0);
    EXPECT_EQ(q8z_get_application_protocol(conn.c), nullptr);
    EXPECT_EQ(q8z_connection_get_wire_bytes_in(conn.c), 0u);

    // A policy override wins over every configuration attached later.
    ASSERT_Q8Z_OK(q8z_connection_set_cipher_preferences(conn.c, "20150306"));
    Config config;
    // This configuration arrives after the override, and the suites, curves and signatures below
    // still come from 20150306. The protocol list has no such override here and is the
    // configuration's own.
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, config.c));
    const q8z_cipher_preferences *suites = nullptr;
    ASSERT_Q8Z_OK(q8z_connection_get_cipher_preferences(conn.c, &suites));
    EXPECT_EQ(suites, security_policy_20150306.cipher_preferences);
    const q8z_ecc_preferences *curves = nullptr;
    ASSERT_Q8Z_OK(q8z_connection_get_ecc_preferences(conn.c, &curves));
    EXPECT_EQ(curves, &q8z_ecc_preferences_20140601);
    const q8z_kem_preferences *kems = nullptr;
    ASSERT_Q8Z_OK(q8z_connection_get_kem_preferences(conn.c, &kems));
    const q8z_signature_preferences *sigs = nullptr;
    ASSERT_Q8Z_OK(q8z_connection_get_signature_preferences(conn.c, &sigs));
    EXPECT_EQ(sigs, &q8z_signature_preferences_20140601);
    q8z_blob *protocols = nullptr;
    ASSERT_Q8Z_OK(q8z_connection_get_protocol_preferences(conn.c, &protocols));
    EXPECT_EQ(protocols, &config.c->application_protocols);
    // Without any policy: each getter its own error.
    conn.c->security_policy_override = nullptr;
    // The policy is looked up on the connection first and then in its configuration, so both have
    // to be empty for the getters to fail.
    config.c->security_policy = nullptr;
    EXPECT_Q8Z_FAIL(q8z_connection_get_cipher_preferences(conn.c, &suites), Q8Z_ERR_INVALID_CIPHER_PREFERENCES);
    EXPECT_Q8Z_FAIL(q8z_connection_get_kem_preferences(conn.c, &kems), Q8Z_ERR_INVALID_KEM_PREFERENCES);
    EXPECT_Q8Z_FAIL(q8z_connection_get_ecc_preferences(conn.c, &curves), Q8Z_ERR_INVALID_ECC_PREFERENCES);
    EXPECT_Q8Z_FAIL(q8z_connection_get_signature_preferences(conn.c, &sigs),
                    Q8Z_ERR_INVALID_SIGNATURE_ALGORITHMS_PREFERENCES);
    const q8z_security_policy *policy = nullptr;
    EXPECT_Q8Z_FAIL(q8z_connection_get_security_policy(conn.c, &policy), Q8Z_ERR_INVALID_SECURITY_POLICY);
    // `config` is destroyed before `conn`, which was declared earlier, so the connection must let
    // go of it first.
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, &q8z_default_config));
}

TEST_F(ConnectionTest, SelfServiceBlinding) {
    Config config;
    // Time moves only when the test changes `now`, in nanoseconds, so the remaining delays below
    // can be compared exactly.
    ManualClock clock;
    clock.now = 5;
    ASSERT_Q8Z_OK(q8z_config_set_monotonic_clock(config.c, ManualClock::read, &clock));
    Conn conn(Q8Z_CLIENT);
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, config.c));
    ASSERT_Q8Z_OK(q8z_connection_set_blinding(conn.c, Q8Z_SELF_SERVICE_BLINDING));
    EXPECT_EQ(q8z_connection_get_delay(conn.c), 0u);
    uint64_t smallest = UINT64_MAX, largest = 0;
    for (int i = 0; i < 200; ++i) {
        // Self-service blinding leaves the waiting to the application: the kill closes the
        // connection and records a delay, which the application reads and waits out itself.
        ASSERT_Q8Z_OK(q8z_connection_kill(conn.c)); // returns at once
        EXPECT_EQ(conn.c->closed, 1);
        const uint64_t delay = q8z_connection_get_delay(conn.c);
        // The clock has not moved since the kill, so the whole delay is still left.
        EXPECT_EQ(delay, conn.c->delay);
        EXPECT_GE(delay, 10000000000ULL);
        EXPECT_LT(delay, 30000000000ULL);
        smallest = std::min(smallest, delay);
        largest = std::max(largest, delay);
    }
    // Spread over the range (the chance of 200 draws within 10 s of each other is 2^-200).
    EXPECT_GT(largest - smallest, 10000000000ULL);
    // Four seconds pass, and the remaining delay shrinks by the same amount. A delay of 12 s would
    // now read 8 s.
    clock.now += 4000000000ULL;
    EXPECT_EQ(q8z_connection_get_delay(conn.c), conn.c->delay - 4000000000ULL);
    // 34 s have passed in all, more than the longest delay of just under 30 s. The result stops at
    // 0, where a plain unsigned subtraction would wrap to a huge number.
    clock.now += 30000000000ULL;
    EXPECT_EQ(q8z_connection_get_delay(conn.c), 0u);
    // When the clock cannot be read, the getter reports the largest possible wait instead of 0,
    // which would mean that the wait is over.
    clock.fail = true;
    EXPECT_EQ(q8z_connection_get_delay(conn.c), UINT64_MAX);
    clock.fail = false;

    // Error blinding: blocked I/O and three codes only close, others kill.
    q8z_connection *c = conn.c;
    ASSERT_Q8Z_OK(q8z_connection_wipe(c));
    // The wipe went back to built-in blinding, so self-service has to be chosen again. The
    // configuration with the manual clock is kept.
    ASSERT_Q8Z_OK(q8z_connection_set_blinding(c, Q8Z_SELF_SERVICE_BLINDING));
    // The first two rows leave the connection open, the next three close it without a delay, and
    // the last two close it with one.
    const struct {
        int error;
        int closed;
        bool delayed;
    } cases[] = {
        {Q8Z_ERR_IO_BLOCKED, 0, false},       {Q8Z_ERR_OK, 0, false},
        {Q8Z_ERR_CIPHER_NOT_SUPPORTED, 1, false}, {Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED, 1, false},
        {Q8Z_ERR_CANCELLED, 1, false},        {Q8Z_ERR_BAD_MESSAGE, 1, true},
        {Q8Z_ERR_CLOSED, 1, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(q8z_strerror_name(k.error));
        // Cleared for each row, so that a close or a delay from the row before is not counted
        // again.
        c->closed = 0;
        c->delay = 0;
        q8z_errno = k.error;
        ASSERT_Q8Z_OK(q8z_connection_apply_error_blinding(&c));
        EXPECT_EQ(c->closed, k.closed);
        EXPECT_EQ(c->delay != 0, k.delayed);
        // The original error is still there afterwards, so the caller can report why the
        // connection ended.
        EXPECT_EQ(q8z_errno, k.error);
    }
    // A pointer to a null connection is accepted as nothing to do, while a null pointer in its
    // place is an error.
    q8z_connection *none = nullptr;
    EXPECT_Q8Z_OK(q8z_connection_apply_error_blinding(&none));
    EXPECT_Q8Z_FAIL(q8z_connection_apply_error_blinding(nullptr), Q8Z_ERR_NULL);
    ASSERT_Q8Z_OK(q8z_connection_set_config(conn.c, &q8z_default_config));
}

// Application callbacks over an in-memory peer.
struct Peer {
    std::string received;
    std::string to_send;
    // While this is non-zero, each call that is not interrupted fails with it as errno. It stays
    // in force until the test clears it.
    int fail_errno = 0;
    // Counts interrupted and failed calls too, so the test can tell whether the callback was
    // reached at all.
    int calls = 0;
    // The number of calls still to be interrupted. It is checked before `fail_errno` and counts
    // down to 0, after which calls go on as normal.
    int eintr_left = 0;
    // Static, so that it can be registered as a plain function pointer; the `Peer` arrives through
    // the context pointer.
    static int send(void *ctx, const uint8_t *buf, uint32_t len) {
        auto *p = static_cast<Peer *>(ctx);
        ++p->calls;
        if (p->eintr_left > 0) {
            --p->eintr_left;
            errno = EINTR;
            return -1;
        }
        if (p->fail_errno != 0) {
            errno = p->fail_errno;
            return -1;
        }
        const uint32_t n = std::min<uint32_t>(len, 3); // a few bytes at a time
        p->received.append(reinterpret_cast<const char *>(buf), n);
        return static_cast<int>(n);
    }
    static int recv(void *ctx, uint8_t *buf, uint32_t len) {
        auto *p = static_cast<Peer *>(ctx);
        ++p->calls;
        if (p->eintr_left > 0) {
            --p->eintr_left;
            errno = EINTR;
            return -1;
        }
        if (p->fail_errno != 0) {
            errno = p->fail_errno;
            return -1;
        }
        // Once `to_send` has run out, this is 0 and the callback returns 0, which stands for the
        // end of the stream.
        const uint32_t n = std::min<uint32_t>(len, static_cast<uint32_t>(p->to_send.size()));
        std::memcpy(buf, p->to_send.data(), n);
        p->to_send.erase(0, n);
        return static_cast<int>(n);
    }
};

TEST_F(ConnectionTest, CallbackIo) {
    Conn conn(Q8Z_CLIENT);
    Peer peer;
    q8z_stuffer out{};
    ASSERT_EQ(q8z_stuffer_growable_alloc(&out, 16), 0);
    ASSERT_EQ(q8z_stuffer_write_bytes(&out, reinterpret_cast<const uint8_t *>("abcdef"), 6), 0);
    // No send callback is set yet, so there is nothing to write through.
    EXPECT_Q8Z_FAIL(q8z_connection_send_stuffer(&out, conn.c, 6), Q8Z_ERR_NULL);
    ASSERT_Q8Z_OK(q8z_connection_set_send_cb(conn.c, Peer::send));
    ASSERT_Q8Z_OK(q8z_connection_set_send_ctx(conn.c, &peer));
    ASSERT_Q8Z_OK(q8z_connection_set_recv_cb(conn.c, Peer::recv));
    ASSERT_Q8Z_OK(q8z_connection_set_recv_ctx(conn.c, &peer));
    // Asking for 7 bytes when 6 are buffered fails as a whole. All 6 are still there for the next
    // send.
    EXPECT_Q8Z_FAIL(q8z_connection_send_stuffer(&out, conn.c, 7), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    peer.eintr_left = 2; // interrupted calls are repeated
    // One call here reaches the callback three times: two interruptions, then a write that takes 3
    // of the 6 bytes. The short count is returned to the caller and not retried.
    EXPECT_EQ(q8z_connection_send_stuffer(&out, conn.c, 6), 3);
    EXPECT_EQ(q8z_stuffer_data_available(&out), 3u);
    peer.fail_errno = EAGAIN;
    EXPECT_Q8Z_FAIL(q8z_connection_send_stuffer(&out, conn.c, 3), Q8Z_ERR_SEND_STUFFER_TO_CONN);
    // errno comes through unchanged, so the caller can tell a transport that would block from a
    // real failure. EAGAIN does not mark the descriptor as broken.
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(conn.c->write_fd_broken, 0u);
    // A broken pipe makes every later send fail without calling the callback.
    peer.fail_errno = EPIPE;
    EXPECT_Q8Z_FAIL(q8z_connection_send_stuffer(&out, conn.c, 3), Q8Z_ERR_SEND_STUFFER_TO_CONN);
    EXPECT_EQ(conn.c->write_fd_broken, 1u);
    // The peer would accept data again from here on, so the next failure can only come from the
    // connection's broken flag. The unchanged call count confirms it.
    peer.fail_errno = 0;
    const int calls = peer.calls;
    EXPECT_Q8Z_FAIL(q8z_connection_send_stuffer(&out, conn.c, 3), Q8Z_ERR_SEND_STUFFER_TO_CONN);
    EXPECT_EQ(peer.calls, calls);
    // Only the first, partial write got through; none of the failed sends delivered anything.
    EXPECT_EQ(peer.received, "abc");
    q8z_stuffer_free(&out);

    q8z_stuffer in{};
    // Starts without any space, so the receive has to grow it.
    ASSERT_EQ(q8z_stuffer_growable_alloc(&in, 0), 0);
    peer.to_send = "hello";
    peer.eintr_left = 1;
    // Up to 10 bytes are asked for and the 5 available are returned, after one interrupted call is
    // repeated.
    EXPECT_EQ(q8z_connection_recv_stuffer(&in, conn.c, 10), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(in.blob.data), in.write_cursor), "hello");
    EXPECT_EQ(q8z_connection_recv_stuffer(&in, conn.c, 10), 0); // end of stream
    peer.fail_errno = ECONNRESET;
    EXPECT_Q8Z_FAIL(q8z_connection_recv_stuffer(&in, conn.c, 10), Q8Z_ERR_RECV_STUFFER_FROM_CONN);
    EXPECT_EQ(errno, ECONNRESET);
    q8z_stuffer_free(&in);

    // Buffers with unread data are not released.
    ASSERT_EQ(q8z_stuffer_write_uint8(&conn.c->in, 1), 0);
    // Releasing now would lose the unread byte. Once it has been read, the same call succeeds and
    // frees the buffer.
    EXPECT_Q8Z_FAIL(q8z_connection_release_buffers(conn.c), Q8Z_ERR_STUFFER_HAS_UNPROCESSED_DATA);
    uint8_t byte = 0;
    ASSERT_EQ(q8z_stuffer_read_uint8(&conn.c->in, &byte), 0);
    ASSERT_Q8Z_OK(q8z_connection_release_buffers(conn.c));
    EXPECT_EQ(conn.c->in.blob.size, 0u);
    EXPECT_EQ(conn.c->in.blob.data, nullptr);
    ASSERT_Q8Z_OK(q8z_connection_free_handshake(conn.c));
    EXPECT_EQ(conn.c->handshake.io.blob.size, 0u);
    // The wipe also works after the record and handshake buffers were freed, and it clears the
    // broken flag, so the connection can send again over a new transport.
    ASSERT_Q8Z_OK(q8z_connection_wipe(conn.c));
    EXPECT_EQ(conn.c->write_fd_broken, 0u);
}

}  // namespace
