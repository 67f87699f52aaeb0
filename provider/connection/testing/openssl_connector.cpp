/*
 * Connects to the HSM server over TLS with OpenSSL, for use in tests. It takes CA directory,
 * client credentials and TCP setup from the same helpers as the product connector, then builds a
 * context limited to TLS 1.2 with a fixed offer. During the handshake a callback compares the
 * server certificate with the expected name. The finished TLS stream is wrapped in a buffer and
 * returned as an ordinary byte stream.
 */
#include "openssl_connector.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>

#include "orvelant/util/log.h"

namespace orvelant::connection::testing {

namespace {

using CKind = ConnectionError::Kind;

// The lengths must agree before any byte is compared, so memcmp stays within p, and a name that
// continues after an embedded zero byte does not match. Case matters and wildcards have no special
// meaning.
bool name_matches(const unsigned char* p, int len) {
  return len == static_cast<int>(kServerCertificateName.size()) &&
         std::memcmp(p, kServerCertificateName.data(), kServerCertificateName.size()) == 0;
}

// The exact-name rule: DNS, URI and IP alternative names (an IP as text), else the common names.
bool certificate_names_orvelant(X509* cert) {
  // Records whether the certificate has a DNS or IP alternative name, because either one rules out
  // the fallback to the common name.
  bool has_dns_or_ip = false;
  // Null when the extension is absent, in which case the loop does not run. Otherwise the list
  // belongs to this function and has to be freed below.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  bool ok = false;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !ok; ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS || g->type == GEN_URI) {
      // A URI can match but does not set the flag, so a certificate whose only alternative name is
      // a different URI still has its common names checked.
      has_dns_or_ip |= g->type == GEN_DNS;
      const ASN1_IA5STRING* s = g->type == GEN_DNS ? g->d.dNSName : g->d.uniformResourceIdentifier;
      ok = name_matches(ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
    } else if (g->type == GEN_IPADD) {
      has_dns_or_ip = true;  // an address as text is never "Orvelant"
    }
  }
  GENERAL_NAMES_free(names);
  // A certificate with DNS name "other" is refused here even if its common name is the expected
  // one.
  if (ok || has_dns_or_ip) return ok;
  X509_NAME* subject = X509_get_subject_name(cert);
  // The search continues after the index it is given, so -1 starts at the first entry, and a
  // negative result ends the loop. A subject with several common names passes if one of them
  // matches.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    if (name_matches(ASN1_STRING_get0_data(s), ASN1_STRING_length(s))) return true;
  }
  return false;
}

class AsioSslStream final : public ByteStream {
 public:
  AsioSslStream(std::unique_ptr<asio::ssl::context> ctx, asio::ip::tcp::socket socket)
      : ctx_(std::move(ctx)), s_(std::move(socket), *ctx_) {}
  asio::ssl::stream<asio::ip::tcp::socket>& ssl() { return s_; }
  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::experimental::as_tuple(asio::use_awaitable));
    // Cancellation is thrown and not returned, so that it unwinds the reading coroutine and is not
    // taken for an ordinary I/O error.
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    // Both a proper TLS close and a connection cut off without one read as 0 bytes, the sign for
    // end of stream.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return size_t{0};
    if (ec) co_return std::unexpected(IoError::from_error_code(ec));
    co_return n;
  }
  // May accept fewer bytes than offered, so the caller has to go on with the rest.
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_write_some(asio::buffer(buf.data(), buf.size()), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) co_return std::unexpected(IoError::from_error_code(ec));
    co_return n;
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  // Closes the TCP socket directly, without a TLS closing message. Errors are ignored, as the
  // socket may already be disconnected.
  void close() override {
    std::error_code ignored;
    s_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s_.lowest_layer().close(ignored);
  }

 private:
  // Must stay declared before s_, which is constructed from *ctx_. Members are initialized in
  // declaration order and destroyed in reverse, so the context also outlives the stream.
  std::unique_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<asio::ip::tcp::socket> s_;
};

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<ByteStream>, ConnectionError>> OpenSslServerConnection::connect(
    const cluster::AuthenticationData& auth, const cluster::NetworkData& network, const cluster::HsmInfo& hsm) const {
  // Has to live until the handshake is over: OpenSSL looks up certificates in a verify directory
  // on demand, so a temporary directory deleted earlier would make verification fail.
  auto ca = CaCertPath::from_ca_cert_path_or_default(auth);
  if (!ca) co_return std::unexpected(ConnectionError(CKind::ClientCaCertProcessing, core::Error(ca.error())));
  auto material = client_tls_material(auth);
  if (auto c = check_ca_location(ca->path()); !c) co_return std::unexpected(std::move(c.error()));

  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  std::error_code ec;
  ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1_3);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->use_certificate_chain(asio::buffer(material.certificate), ec);
  // Without this test, a successful key load would overwrite the error from the certificate.
  if (!ec) {
    ctx->use_private_key(asio::buffer(material.private_key.inner_secret().data(), material.private_key.len()),
                         asio::ssl::context::pem, ec);
  }
  if (ec) {
    ORV_ERROR(kQ8zConnectionTarget, "Client certificate/key could not be parsed. Internal Error: {}", ec.message());
    co_return std::unexpected(ConnectionError(CKind::InvalidClientCert));
  }
  // Only the given directory is trusted (no default paths are loaded).
  ctx->add_verify_path(ca->path().string(), ec);
  if (ec) co_return std::unexpected(ConnectionError(CKind::InvalidCACertificateLocation, {ca->path().string()}));
  ctx->set_verify_mode(asio::ssl::verify_peer);
  // OpenSSL calls this for the certificates of the chain. A failure it has already found is passed
  // on, CA certificates at depth 1 and above need no name, and only the server's own certificate
  // at depth 0 is compared with the expected one.
  ctx->set_verify_callback([](bool preverified, asio::ssl::verify_context& vc) {
    X509_STORE_CTX* sc = vc.native_handle();
    if (!preverified) return false;
    if (X509_STORE_CTX_get_error_depth(sc) != 0) return true;
    return certificate_names_orvelant(X509_STORE_CTX_get_current_cert(sc));
  });
  // The whole offer is the connector's own, in the image of the product connector's policy
  // ("20150306": TLS 1.2, its curves P-256 and P-384, PKCS#1 and ECDSA signatures), so that the
  // OpenSSL configuration the test runs under cannot change what it negotiates.
  SSL_CTX* native = ctx->native_handle();
  // Each call returns 1 on success, and the first refusal skips the rest. This happens before the
  // TCP connection is opened, so a refused offer does not reach the server.
  if (SSL_CTX_set_cipher_list(native, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:AES128-GCM-SHA256") != 1 ||
      SSL_CTX_set1_groups_list(native, "P-256:P-384") != 1 ||
      SSL_CTX_set1_sigalgs_list(native, "RSA+SHA256:RSA+SHA384:ECDSA+SHA256:ECDSA+SHA384") != 1) {
    // Reads the newest entry without removing it from the queue. The text can be null for an
    // unknown code, hence the fallback below.
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    ORV_ERROR(kQ8zConnectionTarget, "The OpenSSL connector's TLS offer was refused: {}",
              reason != nullptr ? reason : "no reason given");
    co_return std::unexpected(ConnectionError(CKind::TlsServerConnection));
  }

  auto tcp = co_await create_tcp_connection_to_server(network, hsm);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  ORV_TRACE(kQ8zConnectionTarget, "Successfully created a TCP connection to the server.");
  // The OpenSSL stream works on the socket itself.
  auto& buffered = static_cast<BufferedStream&>(**tcp);
  // The unchecked casts rely on create_tcp_connection_to_server returning a BufferedStream around
  // a TcpStream. Nothing has been read through that buffer yet, so no bytes are lost by going
  // around it.
  auto& tcp_stream = static_cast<TcpStream&>(buffered.inner());
  // Context and socket both move into the stream, which owns them from here on; what remains in
  // tcp is an empty shell.
  auto tls = std::make_unique<AsioSslStream>(std::move(ctx), std::move(tcp_stream.socket()));
  auto [hec] = co_await tls->ssl().async_handshake(asio::ssl::stream_base::client, asio::experimental::as_tuple(asio::use_awaitable));
  if (hec) {
    ORV_ERROR(kQ8zConnectionTarget, "Failed to negotiate TLS connection with the server. Error: {}", hec.message());
    co_return std::unexpected(ConnectionError(CKind::TlsServerConnection));
  }
  ORV_TRACE(kQ8zConnectionTarget, "Successfully negotiated TLS connection with server.");
  co_return std::make_unique<BufferedStream>(std::move(tls));
}

}  // namespace orvelant::connection::testing
