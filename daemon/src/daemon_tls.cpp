/*
 * Builds an OpenSSL context for one end of a TLS 1.2 connection that verifies its peer.
 * create_ssl_ctx sets the protocol, curve, certificate and key, ciphers, trust anchors and
 * certificate purpose in turn; a step that fails logs its cause and jumps to a shared exit that
 * frees the context and returns null. The two loaders report through a string, where empty means
 * success. On success the caller owns the context and must release it with SSL_CTX_free.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <string>

#include "orv/tls_files.h"
#include "qyvd/daemon_log.h"
#include "qyvd/daemon_main.h"

namespace {

// OpenSSL calls this during chain verification. It logs a failed check and hands back the verdict
// it was given, so it never turns a rejection into an acceptance. With no current certificate it
// returns 0, which stops the verification.
int pzr_brennmoorvalex_cert_verify_callback(int preverify_ok, X509_STORE_CTX* store) {
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert == nullptr) return 0;
  char subject[257];
  // A longer subject is cut to fit the buffer, terminator included.
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  int err = X509_STORE_CTX_get_error(store);
  if (err != X509_V_OK) {
    DLOG_ERR("Certificate ERROR: [ %s ] \nPlease check certificate [ %s ] depth : [ %d ] \n",
             X509_verify_cert_error_string(err), subject, X509_STORE_CTX_get_error_depth(store));
  }
  return preverify_ok;
}

// The certificate chain, then the key, then whether they belong together: empty, or what failed
// with the file and the cause.
std::string load_cert_and_key(SSL_CTX* ctx, const char* cert_path, const char* pkey_path) {
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_path) != 1) {
    return std::string("certificate ") + cert_path + ": " + orv::tls_file_cause(cert_path);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, pkey_path, SSL_FILETYPE_PEM) != 1) {
    return std::string("key ") + pkey_path + ": " + orv::tls_file_cause(pkey_path);
  }
  // This compares the two loaded halves, so it has to come after both loads.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return std::string("key ") + pkey_path + " does not belong to certificate " + cert_path + ": " +
           orv::openssl_reason("the key does not match");
  }
  return {};
}

// The trust anchors from a hashed directory or a PEM file: empty, or the path and the cause.
std::string load_trust(SSL_CTX* ctx, const char* ca_path) {
  if (ca_path == nullptr || *ca_path == '\0') return "no CA path is configured";
  struct stat st;
  if (stat(ca_path, &st) != 0) return std::string(ca_path) + ": " + strerror(errno);
  const bool dir = S_ISDIR(st.st_mode);
  // OpenSSL takes a file and a directory as separate arguments, so the path goes into one and null
  // into the other.
  if (SSL_CTX_load_verify_locations(ctx, dir ? nullptr : ca_path, dir ? ca_path : nullptr) == 1) return {};
  return std::string(ca_path) + ": " + orv::tls_file_cause(ca_path);
}

}  // namespace

SSL_CTX* create_ssl_ctx(const char* cert_path, const char* pkey_path, const char* ca_path, const char* cipher,
                        bool is_server) {
  SSL_CTX* ctx = SSL_CTX_new(is_server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) {
    DLOG_ERR("Failed to create SSL context\n");
    return nullptr;
  }
  // The purpose describes the peer's certificate, not our own: a server expects a client
  // certificate and a client expects a server one.
  const char* purpose_name = is_server ? "sslclient" : "sslserver";
  // Declared before the first goto, because C++ forbids jumping forward over an initialised
  // variable into its scope.
  int idx = 0;
  const X509_PURPOSE* purpose = nullptr;
  // Equal minimum and maximum pin the version, so a peer without TLS 1.2 fails the handshake.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
    DLOG_ERR("Failed to restrict the context to TLS 1.2\n");
    goto fail;
  }
  if (SSL_CTX_set1_groups_list(ctx, "P-256") != 1) {
    DLOG_ERR("unable to create curve\n");
    goto fail;
  }
  SSL_CTX_set_options(ctx, SSL_OP_SINGLE_ECDH_USE);
  DLOG_DBG("cert_path %s\n", cert_path != nullptr ? cert_path : "");
  if (cert_path == nullptr || pkey_path == nullptr) {
    DLOG_ERR("Could not load the certificate/key: no file is configured\n");
    goto fail;
  }
  if (const std::string cause = load_cert_and_key(ctx, cert_path, pkey_path); !cause.empty()) {
    DLOG_ERR("Could not load the certificate/key: %s\n", cause.c_str());
    goto fail;
  }
  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  // A null cipher or the word "default" keeps the library's own cipher list.
  if (cipher != nullptr && strcmp(cipher, "default") != 0 && SSL_CTX_set_cipher_list(ctx, cipher) != 1) {
    DLOG_ERR("Failed to set ciphers: \"%s\": %s\n", cipher, orv::openssl_reason("no cipher matches").c_str());
    goto fail;
  }
  // Both sides verify their peer: the servers' certificates, and the dual-factor client's, which
  // must present one that chains to the configured CA.
  if (const std::string cause = load_trust(ctx, ca_path); !cause.empty()) {
    DLOG_ERR("Could not load the certificate trust chain: %s\n", cause.c_str());
    goto fail;
  }
  // Without the second flag a server would accept a client that sends no certificate at all.
  SSL_CTX_set_verify(ctx, is_server ? (SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT) : SSL_VERIFY_PEER,
                     pzr_brennmoorvalex_cert_verify_callback);
  idx = X509_PURPOSE_get_by_sname(purpose_name);
  purpose = idx >= 0 ? X509_PURPOSE_get0(idx) : nullptr;
  if (purpose == nullptr) {
    DLOG_ERR("X509_PURPOSE_get0 returned NULL\n");
    goto fail;
  }
  if (SSL_CTX_set_purpose(ctx, X509_PURPOSE_get_id(purpose)) != 1) {
    DLOG_ERR("Setting an Invalid Certificate Purpose in SSL CTX to verify\n");
    goto fail;
  }
  return ctx;
fail:
  // The error queue belongs to the thread, so leftovers would show up as the cause of a later,
  // unrelated OpenSSL failure. The messages above read their reasons before the jump here.
  ERR_clear_error();
  SSL_CTX_free(ctx);
  return nullptr;
}
