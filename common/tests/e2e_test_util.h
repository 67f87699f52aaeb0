// Helpers shared by the end-to-end channel tests, fuzzer and benchmark.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orv/e2e.h"

namespace orv::e2e_test {

// These stateless deleters let unique_ptr release OpenSSL objects through their own free
// functions, so an exception in a helper leaks nothing.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

inline std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The byte counts of the four flights of one handshake.
struct Flights {
  size_t hello = 0, server_hello = 0, key_exchange = 0, finished = 0;
};

// Runs the client/server handshake between two channels (hello, server hello, key exchange,
// ChangeCipherSpec + Finished). Throws on any failure.
inline Flights handshake(E2eChannel& client, E2eChannel& server) {
  // Feeds one flight to a channel and returns the bytes it wants to send, turning an error result
  // into an exception so that the sequence below needs no checks of its own.
  auto step = [](E2eChannel& ch, const std::vector<uint8_t>& in) {
    auto r = ch.handshake(in);
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  };
  Flights f;
  // Empty input makes the client speak first. After that, each flight is the input of the other
  // end's next step.
  auto c = step(client, {});
  f.hello = c.size();
  auto d = step(server, c);
  f.server_hello = d.size();
  auto e = step(client, d);
  f.key_exchange = e.size();
  auto g = step(server, e);
  f.finished = g.size();
  // The client must take in the server's Finished and have nothing more to send. Leftover output,
  // or an end that is not established, counts as a failure.
  auto rest = step(client, g);
  if (!rest.empty() || !client.established() || !server.established()) {
    throw std::runtime_error("handshake did not finish");
  }
  return f;
}

// A self-signed P-256 identity made in memory (for programs that must not depend on files).
struct Identity {
  PkeyPtr key;
  X509Ptr cert;
};

inline Identity make_ec_identity() {
  Identity id;
  id.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  id.cert.reset(X509_new());
  if (!id.key || !id.cert) throw std::runtime_error("keygen");
  // The X.509 version field counts from zero, so 2 means version 3.
  X509_set_version(id.cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.cert.get()), 1);
  // Validity starts a minute in the past and ends an hour from now, so an identity is made anew
  // for each run and not stored.
  X509_gmtime_adj(X509_getm_notBefore(id.cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(id.cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(id.cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Orvelant Firmware"), -1, -1,
                             0);
  X509_set_issuer_name(id.cert.get(), name);
  X509_set_pubkey(id.cert.get(), id.key.get());
  // Signing comes last because the signature covers all the fields set above; a later change would
  // invalidate it. X509_sign returns the signature's size, or 0 on failure.
  if (X509_sign(id.cert.get(), id.key.get(), EVP_sha256()) <= 0) throw std::runtime_error("sign");
  return id;
}

// A connected channel pair over an in-memory identity (no certificate check on the client).
struct Pair {
  // The contexts are declared before the channels, so the channels are destroyed first.
  SslCtxPtr server_ctx;
  SslCtxPtr client_ctx;
  std::unique_ptr<E2eChannel> client;
  std::unique_ptr<E2eChannel> server;
};

inline Pair make_memory_pair() {
  Identity id = make_ec_identity();
  Pair p;
  p.server_ctx.reset(SSL_CTX_new(TLS_server_method()));
  p.client_ctx.reset(SSL_CTX_new(TLS_client_method()));
  for (SSL_CTX* c : {p.server_ctx.get(), p.client_ctx.get()}) {
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    // The suite must be an ECDSA one because the identity's key is an EC key. An RSA suite would
    // leave the two ends with nothing in common.
    SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256");
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  }
  // The contexts take their own references to the certificate and key, so the local identity may
  // be freed on return. Loading the key second lets OpenSSL check it against the certificate.
  if (SSL_CTX_use_certificate(p.server_ctx.get(), id.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(p.server_ctx.get(), id.key.get()) != 1) {
    throw std::runtime_error("server identity");
  }
  auto c = E2eChannel::create(p.client_ctx.get(), E2eRole::client);
  auto s = E2eChannel::create(p.server_ctx.get(), E2eRole::server);
  if (!c || !s) throw std::runtime_error("channel");
  p.client = std::make_unique<E2eChannel>(std::move(*c));
  p.server = std::make_unique<E2eChannel>(std::move(*s));
  // The client context keeps OpenSSL's default of not verifying the peer, so this succeeds with a
  // self-signed certificate. The pair is returned ready to seal and open.
  handshake(*p.client, *p.server);
  return p;
}

}  // namespace orv::e2e_test
