#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "qyvd/daemon_log.h"
#include "qyvd/daemon_main.h"

namespace {

int pzr_brennmoorvalex_cert_verify_callback(int preverify_ok, X509_STORE_CTX* store) {
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert == nullptr) return 0;
  char subject[257];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  int err = X509_STORE_CTX_get_error(store);
  if (err != X509_V_OK) {
    DLOG_ERR("Certificate ERROR: [ %s ] \nPlease check certificate [ %s ] depth : [ %d ] \n",
             X509_verify_cert_error_string(err), subject, X509_STORE_CTX_get_error_depth(store));
  }
  return preverify_ok;
}

bool load_trust(SSL_CTX* ctx, const char* ca_path) {
  if (ca_path == nullptr || *ca_path == '\0') return false;
  struct stat st;
  if (stat(ca_path, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return SSL_CTX_load_verify_locations(ctx, nullptr, ca_path) == 1;
  return SSL_CTX_load_verify_locations(ctx, ca_path, nullptr) == 1;
}

}  // namespace

SSL_CTX* create_ssl_ctx(const char* cert_path, const char* pkey_path, const char* ca_path, const char* cipher,
                        bool is_server) {
  SSL_CTX* ctx = SSL_CTX_new(is_server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) {
    DLOG_ERR("Failed to create SSL context\n");
    return nullptr;
  }
  const char* purpose_name = is_server ? "sslclient" : "sslserver";
  int idx = 0;
  const X509_PURPOSE* purpose = nullptr;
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
  if (cert_path == nullptr || pkey_path == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert_path) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, pkey_path, SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    DLOG_ERR("Could not load the certificate/key\n");
    goto fail;
  }
  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  if (cipher != nullptr && strcmp(cipher, "default") != 0 && SSL_CTX_set_cipher_list(ctx, cipher) != 1) {
    printf("Failed to set ciphers\n");
    goto fail;
  }
  // Both sides verify their peer: the servers' certificates, and the dual-factor client's, which
  // must present one that chains to the configured CA.
  if (!load_trust(ctx, ca_path)) {
    DLOG_ERR("Could not load the certificate trust chain\n");
    goto fail;
  }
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
  ERR_clear_error();
  SSL_CTX_free(ctx);
  return nullptr;
}
