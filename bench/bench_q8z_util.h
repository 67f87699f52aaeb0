// Helpers of the q8z handshake benchmarks: files of the build tree's test PKI, a host check that
// accepts any name, a fatal exit with the thread's q8z error, an OpenSSL context's certificate
// with the PKI's intermediate, and what both sides of a comparison negotiate.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "q8z/connection.h"
#include "q8z/error.h"

namespace q8z_bench {

inline std::string pki(const std::string &name) { return std::string(Q8Z_TEST_PKI_DIR) + "/" + name; }

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline uint8_t accept_any(const char *, size_t, void *) { return 1; }

[[noreturn]] inline void fail(const char *what) {
    std::fprintf(stderr, "%s: %s %s\n", what, q8z_strerror_name(q8z_errno), q8z_debug_str_get());
    std::abort();
}

// What the handshakes of a comparison negotiate, named once for both of its sides. An OpenSSL end
// offers exactly this, set in code (openssl_offer), so that the OpenSSL configuration the program
// runs under (a host's policy with other groups first, say) cannot change it; a q8z end takes its
// lists from its security policy and is checked to have negotiated the same (check_q8z), as the
// OpenSSL ends are (check_openssl).
struct Negotiation {
    int version;                          // TLS1_2_VERSION or TLS1_3_VERSION
    const char *suite;                    // OpenSSL's name of the suite, which is q8z's too
    const char *group;                    // "secp256r1" or "x25519", both libraries' names
    const char *sigalg;                   // the server's signature scheme: a name of kSchemes
    const char *client_sigalg = nullptr;  // the client certificate's, when one is asked for
};

// The signature schemes the benchmarks use: the TLS name (OpenSSL's), q8z's signature and hash
// codes, and OpenSSL's signature type and digest.
struct Scheme {
    const char *name;
    uint8_t q8z_signature, q8z_hash;
    int openssl_type, openssl_digest;
};
inline constexpr Scheme kSchemes[] = {
    {"rsa_pkcs1_sha256", 1, 4, EVP_PKEY_RSA, NID_sha256},
    {"rsa_pss_rsae_sha256", 224, 4, EVP_PKEY_RSA_PSS, NID_sha256},
    {"ecdsa_secp256r1_sha256", 3, 4, EVP_PKEY_EC, NID_sha256},
};

inline const Scheme &scheme(const char *name) {
    for (const Scheme &s : kSchemes) {
        if (std::strcmp(s.name, name) == 0) return s;
    }
    std::fprintf(stderr, "no signature scheme %s in kSchemes\n", name);
    std::abort();
}

[[noreturn]] inline void fail_openssl(const std::string &what) {
    std::fprintf(stderr, "%s: ", what.c_str());
    ERR_print_errors_fp(stderr);
    std::fprintf(stderr, "\n");
    std::abort();
}

inline void openssl_offer(SSL_CTX *ctx, const Negotiation &n) {
    const bool tls13 = n.version == TLS1_3_VERSION;
    const char *client_sigalg = n.client_sigalg != nullptr ? n.client_sigalg : n.sigalg;
    if (SSL_CTX_set_min_proto_version(ctx, n.version) != 1 || SSL_CTX_set_max_proto_version(ctx, n.version) != 1 ||
        (tls13 ? SSL_CTX_set_ciphersuites(ctx, n.suite) : SSL_CTX_set_cipher_list(ctx, n.suite)) != 1 ||
        SSL_CTX_set1_groups_list(ctx, n.group) != 1 || SSL_CTX_set1_sigalgs_list(ctx, n.sigalg) != 1 ||
        SSL_CTX_set1_client_sigalgs_list(ctx, client_sigalg) != 1) {
        fail_openssl(std::string("the offer ") + n.suite + "/" + n.group + "/" + n.sigalg);
    }
}

// A negotiation that is not the named one ends the program: its numbers would compare something
// else.
inline void negotiated_other(const char *side, const char *what, const std::string &got, const std::string &named) {
    std::fprintf(stderr, "%s negotiated %s %s, not the %s the comparison names\n", side, what, got.c_str(),
                 named.c_str());
    std::abort();
}

// After a full handshake: the server's connection (and, with client_sigalg, the client's
// certificate signature it verified).
inline void check_q8z(q8z_connection *server, const Negotiation &n) {
    const int version = q8z_connection_get_actual_protocol_version(server);
    if (version != (n.version == TLS1_3_VERSION ? 34 : 33)) {
        negotiated_other("q8z", "version", std::to_string(version), n.version == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2");
    }
    if (const char *suite = q8z_connection_get_cipher(server); suite == nullptr || std::strcmp(suite, n.suite) != 0) {
        negotiated_other("q8z", "suite", suite != nullptr ? suite : "none", n.suite);
    }
    if (const char *group = q8z_connection_get_curve(server); group == nullptr || std::strcmp(group, n.group) != 0) {
        negotiated_other("q8z", "group", group != nullptr ? group : "none", n.group);
    }
    const auto check_scheme = [](int rc_sig, int rc_hash, uint8_t sig, uint8_t hash, const char *named) {
        const Scheme &s = scheme(named);
        if (rc_sig != 0 || rc_hash != 0 || sig != s.q8z_signature || hash != s.q8z_hash) {
            negotiated_other("q8z", "signature scheme", std::to_string(sig) + "/" + std::to_string(hash), named);
        }
    };
    uint8_t sig = 0, hash = 0;
    const int rc_sig = q8z_connection_get_selected_signature_algorithm(server, &sig);
    const int rc_hash = q8z_connection_get_selected_digest_algorithm(server, &hash);
    check_scheme(rc_sig, rc_hash, sig, hash, n.sigalg);
    if (n.client_sigalg != nullptr) {
        const int rc_client_sig = q8z_connection_get_selected_client_cert_signature_algorithm(server, &sig);
        const int rc_client_hash = q8z_connection_get_selected_client_cert_digest_algorithm(server, &hash);
        check_scheme(rc_client_sig, rc_client_hash, sig, hash, n.client_sigalg);
    }
}

// After a full handshake, one OpenSSL end: its version, suite and group, and the server's signature
// (made by this end when it is the server, verified when it is the client); on a server with
// client_sigalg, also the client certificate's signature it verified.
inline void check_openssl_end(SSL *ssl, bool server, const Negotiation &n) {
    const char *side = server ? "the OpenSSL server" : "the OpenSSL client";
    if (SSL_version(ssl) != n.version) {
        negotiated_other(side, "version", SSL_get_version(ssl), n.version == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2");
    }
    if (std::strcmp(SSL_get_cipher_name(ssl), n.suite) != 0) {
        negotiated_other(side, "suite", SSL_get_cipher_name(ssl), n.suite);
    }
    const char *group = SSL_group_to_name(ssl, static_cast<int>(SSL_get_negotiated_group(ssl)));
    if (group == nullptr || std::strcmp(group, n.group) != 0) {
        negotiated_other(side, "group", group != nullptr ? group : "none", n.group);
    }
    const auto check_scheme = [side](int rc_type, int rc_digest, int type, int digest, const char *named) {
        const Scheme &s = scheme(named);
        if (rc_type != 1 || rc_digest != 1 || type != s.openssl_type || digest != s.openssl_digest) {
            negotiated_other(side, "signature scheme", std::string(OBJ_nid2sn(type)) + "/" + OBJ_nid2sn(digest),
                             named);
        }
    };
    int type = NID_undef, digest = NID_undef;
    int rc_type = server ? SSL_get_signature_type_nid(ssl, &type) : SSL_get_peer_signature_type_nid(ssl, &type);
    int rc_digest = static_cast<int>(server ? SSL_get_signature_nid(ssl, &digest) : SSL_get_peer_signature_nid(ssl, &digest));
    check_scheme(rc_type, rc_digest, type, digest, n.sigalg);
    if (server && n.client_sigalg != nullptr) {
        rc_type = SSL_get_peer_signature_type_nid(ssl, &type);
        rc_digest = static_cast<int>(SSL_get_peer_signature_nid(ssl, &digest));
        check_scheme(rc_type, rc_digest, type, digest, n.client_sigalg);
    }
}

inline void check_openssl(SSL *client, SSL *server, const Negotiation &n) {
    check_openssl_end(client, false, n);
    check_openssl_end(server, true, n);
}

// The leaf's certificate and key (PKI names without ".pem"/".key") with the intermediate.
inline void use_openssl_chain(SSL_CTX *ctx, const std::string &leaf) {
    SSL_CTX_use_certificate_file(ctx, pki(leaf + ".pem").c_str(), SSL_FILETYPE_PEM);
    X509 *intermediate = nullptr;
    if (FILE *f = fopen(pki("int.pem").c_str(), "r")) {
        intermediate = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
    }
    SSL_CTX_add0_chain_cert(ctx, intermediate);
    SSL_CTX_use_PrivateKey_file(ctx, pki(leaf + ".key").c_str(), SSL_FILETYPE_PEM);
}

// A non-blocking local socket pair, one end per side.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) != 0) fail("socketpair");
    }
    ~SocketPair() {
        close(fd[0]);
        close(fd[1]);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
};

// Drives both q8z ends in turn until both have finished their handshake (bounded).
inline void q8z_handshake_pair(q8z_connection *client, q8z_connection *server) {
    int client_rc = -1, server_rc = -1;
    q8z_blocked_status blocked;
    for (int i = 0; i < 64 && (client_rc != 0 || server_rc != 0); ++i) {
        if (client_rc != 0) {
            client_rc = q8z_negotiate(client, &blocked);
            if (client_rc != 0 && q8z_error_get_type(q8z_errno) != Q8Z_ERR_T_BLOCKED) fail("q8z client");
        }
        if (server_rc != 0) {
            server_rc = q8z_negotiate(server, &blocked);
            if (server_rc != 0 && q8z_error_get_type(q8z_errno) != Q8Z_ERR_T_BLOCKED) fail("q8z server");
        }
    }
    if (client_rc != 0 || server_rc != 0) fail("q8z handshake");
}

// The same for two OpenSSL ends.
inline void openssl_handshake_pair(SSL *client, SSL *server) {
    bool client_done = false, server_done = false;
    for (int i = 0; i < 64 && !(client_done && server_done); ++i) {
        if (!client_done) {
            const int rc = SSL_do_handshake(client);
            client_done = rc == 1;
            if (rc <= 0 && SSL_get_error(client, rc) != SSL_ERROR_WANT_READ) fail("openssl client");
        }
        if (!server_done) {
            const int rc = SSL_do_handshake(server);
            server_done = rc == 1;
            if (rc <= 0 && SSL_get_error(server, rc) != SSL_ERROR_WANT_READ) fail("openssl server");
        }
    }
    if (!client_done || !server_done) fail("openssl handshake");
}

}  // namespace q8z_bench
