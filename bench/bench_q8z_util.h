// Helpers of the q8z handshake benchmarks: files of the build tree's test PKI, a host check that
// accepts any name, a fatal exit with the thread's q8z error, an OpenSSL context's certificate
// with the PKI's intermediate.
#pragma once

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace q8z_bench
