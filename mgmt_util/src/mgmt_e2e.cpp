// The shell's end-to-end channel (see mgmt_e2e.h).
#include "mgmt/mgmt_e2e.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "mgmt/mgmt_server.h"
#include "mgmt/mgmt_report.h"
#include "orv/tls_files.h"

namespace {

// Ignores the state changes OpenSSL reports during a handshake; failures are told by the return
// values of the calls below.
void e2e_ssl_client_info_callback(const SSL* /*ssl*/, int /*where*/, int /*ret*/) {}

}  // namespace

// OpenSSL passes its own verdict on a certificate of the chain in ok; returning 1 lets
// verification go on and 0 ends it. The verdict is handed back unchanged except in two cases: no
// current certificate gives 0, and an expired one gives 1.
int e2e_ssl_cert_verify_cb(int ok, X509_STORE_CTX* store) {
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert == nullptr) return 0;
  const int err = X509_STORE_CTX_get_error(store);
  if (err == X509_V_OK) return ok;
  // A firmware certificate past its end date that chains to the owner is still accepted.
  if (err == X509_V_ERR_CERT_HAS_EXPIRED) return 1;
  char subject[257] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  shell_error("Certificate ERROR: [ %s ] \nPlease check certificate [ %s ] depth : [ %d ] \n",
              X509_verify_cert_error_string(err), subject, X509_STORE_CTX_get_error_depth(store));
  return ok;
}

// The context is built in a local pointer and moved into the record only after the last step, so a
// failure frees it and leaves record->ssl_ctx as it was. Only server_mode 0, the client side, is
// accepted.
int32_t create_new_ssl_ctx(mgmt_server* server, e2e_encryption* record, int server_mode) {
  if (server == nullptr || record == nullptr || server->config == nullptr || server_mode != 0) return MGMT_ERR_INVALID;
  orv::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    ERR_print_errors_fp(stderr);
    shell_error("Error: cannot create SSL_CTX.\n");
    return MGMT_ERR_INVALID;
  }
  // e2e_server_finish_msg relies on this suite and on TLS 1.2, because its fixed 45-byte Finished
  // record has that length only with them. Change the three together.
  if (SSL_CTX_set_cipher_list(ctx.get(), "AES128-GCM-SHA256") != 1) {
    shell_error("Error: cannot set the cipher list.\n");
    return MGMT_ERR_INVALID;
  }
  const char* owner = server->config->owner_cert_path;
  struct stat st {};
  // The separate stat lets the message give the system's reason for a bad path. errno is saved
  // first because later calls may change it.
  if (stat(owner, &st) != 0) {
    const int err = errno;
    shell_error("Error: partition owner certificate doesn't exist at given path. %s: %s\n", owner, std::strerror(err));
    return MGMT_ERR_INVALID;
  }
  if (SSL_CTX_load_verify_locations(ctx.get(), owner, nullptr) != 1) {
    // The file and OpenSSL's reason on the one line (the error queue is not dumped beside it).
    shell_error("Could not load the certificate %s: %s\n", owner, orv::tls_file_cause(owner).c_str());
    // Errors left in OpenSSL's per-thread queue could be taken for the result of a later TLS call.
    ERR_clear_error();
    return MGMT_ERR_INVALID;
  }
  // The firmware must present a certificate, and it must verify (the callback waives only an
  // expired one): without SSL_VERIFY_PEER a client would go on after any verification error.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, e2e_ssl_cert_verify_cb);
  SSL_CTX_set_options(ctx.get(),
                      SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
  SSL_CTX_set_info_callback(ctx.get(), e2e_ssl_client_info_callback);
  record->ssl_ctx = std::move(ctx);
  return 0;
}

// The caller owns the returned record and releases it with e2e_encryption_cleanup_resources. On
// failure the half-built record is deleted here and null is returned, so there is nothing to
// release.
e2e_encryption* setup_e2e_encryption(mgmt_server* server, int /*fd*/) {
  auto* record = new (std::nothrow) e2e_encryption();
  if (record == nullptr) {
    shell_error("Failed to allocate memory\n");
    return nullptr;
  }
  if (create_new_ssl_ctx(server, record, 0) != 0) {
    shell_error("Failed to create client ssl ctx\n");
    delete record;
    return nullptr;
  }
  auto channel = orv::E2eChannel::create(record->ssl_ctx.get(), orv::E2eRole::client);
  if (!channel) {
    shell_error("Failed to create new ssl\n");
    delete record;
    return nullptr;
  }
  record->ssl.emplace(std::move(*channel));
  return record;
}

// Feeds the peer's bytes to the TLS engine and hands back the flight to send next. Empty input is
// allowed only until hs_init_done is set, since the first call produces the opening flight with
// nothing received yet.
int32_t client_handshake(e2e_encryption* record, std::span<const uint8_t> in, WipedBytes* out, size_t out_cap) {
  if (record == nullptr || out == nullptr || !record->ssl || (record->hs_init_done != 0 && in.empty())) {
    shell_error("Invalid arguments\n");
    return MGMT_ERR_INVALID;
  }
  auto flight = record->ssl->handshake(in);
  if (!flight) {
    shell_error("Handshake process failed\n");
    shell_error("%s\n", flight.error().message().c_str());
    return MGMT_ERR_INVALID;
  }
  // out is left untouched when the flight does not fit, and hs_init_done keeps its value. The
  // engine has already moved on by then, so the flight cannot be asked for again.
  if (flight->size() > out_cap) {
    shell_error("No space to write %d bytes in buffer\n", static_cast<int>(flight->size()));
    OPENSSL_cleanse(flight->data(), flight->size());
    return MGMT_ERR_INVALID;
  }
  out->assign(flight->begin(), flight->end());
  OPENSSL_cleanse(flight->data(), flight->size());
  record->hs_init_done = 1;
  return 0;
}

// The lengths follow from the pinned suite: 5 header bytes plus 1 make 6 for change-cipher-spec,
// and 5 header, 8 nonce, 16 message and 16 tag bytes make 45 for Finished. Input shorter than 51
// bytes is refused, and bytes after the 51st are ignored.
int32_t e2e_server_finish_msg(e2e_encryption* record, std::span<const uint8_t> data) {
  // The firmware's change-cipher-spec record (6 bytes) and its Finished record (45 bytes).
  constexpr size_t kFinishFlight = 6 + 45;
  if (record == nullptr || !record->ssl || data.size() < kFinishFlight) {
    shell_error("Invalid arguments\n");
    return MGMT_ERR_INVALID;
  }
  auto rest = record->ssl->handshake(data.first(kFinishFlight));
  if (!rest) {
    shell_error("SSL handshake error %d\n", static_cast<int>(rest.error().code));
    shell_error("%s\n", rest.error().message().c_str());
    return MGMT_ERR_INVALID;
  }
  // A third result besides 0 and an error code; do_e2e_encryption_handshake counts it as a
  // failure.
  if (!record->ssl->established()) return 1;  // still waiting for the firmware
  record->handshake_done = 1;
  return 0;
}

int32_t is_bio_handshake_done(const e2e_encryption* record) { return record != nullptr ? record->handshake_done : 0; }

// Seals the request and wraps it in the record sent to the firmware. The reply lengths are those
// of the plain replies.
int32_t e2e_encrypt_record_from_buffer(e2e_encryption* record, std::span<const uint8_t> plain, WipedBytes* rec,
                                       uint32_t reply0_len, uint32_t reply1_len) {
  if (record == nullptr || rec == nullptr || plain.empty() || !record->ssl) {
    shell_error("Inavlid arguments\n");
    return MGMT_ERR_INVALID;
  }
  auto sealed = record->ssl->seal(plain);
  if (!sealed) {
    shell_error("Failed to encrypt data\n");
    return MGMT_ERR_CONN_LOST;
  }
  record->write_seq_no = sealed->seq;
  record->read_seq_no = sealed->read_seq;
  orv::E2eEncRecord r;
  r.write_seq = sealed->seq;
  r.read_seq = sealed->read_seq;
  // The firmware is told the sealed size of the reply, so the overhead is added once for both
  // parts together: replies of 16 and 0 bytes give 16 plus kE2eOverhead.
  r.rlength = reply0_len + reply1_len + static_cast<uint32_t>(orv::kE2eOverhead);
  r.frag1_rlen = reply1_len;
  r.body = sealed->body();
  std::vector<uint8_t> out;  // sequence numbers, lengths and ciphertext only
  orv::WireWriter w(out);
  r.write(w);
  if (!w.ok()) return MGMT_ERR_NOMEM;
  rec->assign(out.begin(), out.end());
  return 0;
}

// A result of 0 with empty plain also means that no channel is established yet, so callers must
// not take 0 alone as proof of a decrypted reply.
int32_t e2e_decrypt_record_from_buffer(e2e_encryption* record, std::span<const uint8_t> payload, WipedBytes* plain) {
  if (record == nullptr || plain == nullptr) return MGMT_ERR_INVALID;
  // Cleared before the other checks, so that a failure cannot leave an earlier reply's text in the
  // caller's buffer.
  plain->clear();
  if (record->handshake_done == 0 || !record->ssl) return 0;
  auto parsed = orv::E2eReplyRecord::parse(payload);
  if (!parsed) return MGMT_ERR_INVALID;
  auto opened = record->ssl->open_body(parsed->body, parsed->seq);
  if (!opened) return MGMT_ERR_CONN_LOST;
  plain->assign(opened->plaintext.begin(), opened->plaintext.end());
  OPENSSL_cleanse(opened->plaintext.data(), opened->plaintext.size());
  return 0;
}

// Frees the record itself as well, so the caller must drop its pointer afterwards. The channel
// goes before the context it was created from.
void e2e_encryption_cleanup_resources(e2e_encryption* record) {
  if (record == nullptr) return;
  record->ssl.reset();
  record->ssl_ctx.reset();
  delete record;
}
