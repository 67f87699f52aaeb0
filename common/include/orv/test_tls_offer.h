// What a TLS peer of a test offers (a libssl context in a test program, an openssl s_server it
// starts, a simulator's client), stated in full: the one protocol version, the suites, the groups
// and the signature algorithms. A peer that states them negotiates the same on any host, whatever
// the OpenSSL configuration it runs under makes of libssl's defaults (a hardened host's cipher
// string without some suites, P-384 first among its groups, a shortened list of signature
// algorithms). Tests and test-only programs only.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace orv::testing {

struct TlsOffer {
  int version = TLS1_2_VERSION;  // the only version offered (TLS1_VERSION ... TLS1_3_VERSION)
  std::string suites;            // up to TLS 1.2: an OpenSSL cipher list; TLS 1.3: TLS 1.3 ciphersuites
  std::string groups;            // e.g. "P-256"; empty only for a question about the suites alone
  std::string sigalgs;           // what the peer signs with and accepts, e.g. "RSA-PSS+SHA256";
                                 // empty only below TLS 1.2, which has no such list
  std::string client_sigalgs;    // a client certificate's, when they differ (empty: sigalgs)
};

// The reason OpenSSL gave last (and its error queue emptied), or `fallback`.
inline std::string openssl_last_reason(const char* fallback) {
  const unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : fallback;
}

// Applies `offer` to `ctx`: empty when every setting took, else the one OpenSSL refused and why.
inline std::string apply_offer(SSL_CTX* ctx, const TlsOffer& offer) {
  const auto refused = [](const std::string& what) { return what + ": " + openssl_last_reason("refused"); };
  if (SSL_CTX_set_min_proto_version(ctx, offer.version) != 1 || SSL_CTX_set_max_proto_version(ctx, offer.version) != 1)
    return refused("protocol version");
  const bool tls13 = offer.version == TLS1_3_VERSION;
  if ((tls13 ? SSL_CTX_set_ciphersuites(ctx, offer.suites.c_str()) : SSL_CTX_set_cipher_list(ctx, offer.suites.c_str())) != 1)
    return refused("suites " + offer.suites);
  // An empty list is left as libssl has it: a question about the suites alone, or a version
  // without signature algorithms.
  if (!offer.groups.empty() && SSL_CTX_set1_groups_list(ctx, offer.groups.c_str()) != 1)
    return refused("groups " + offer.groups);
  if (offer.sigalgs.empty()) return {};
  if (SSL_CTX_set1_sigalgs_list(ctx, offer.sigalgs.c_str()) != 1) return refused("signature algorithms " + offer.sigalgs);
  const std::string& client = offer.client_sigalgs.empty() ? offer.sigalgs : offer.client_sigalgs;
  if (SSL_CTX_set1_client_sigalgs_list(ctx, client.c_str()) != 1) return refused("client signature algorithms " + client);
  return {};
}

// The same as options of openssl s_server and s_client.
inline std::vector<std::string> offer_options(const TlsOffer& offer) {
  const bool tls13 = offer.version == TLS1_3_VERSION;
  return {tls13 ? "-tls1_3" : "-tls1_2", tls13 ? "-ciphersuites" : "-cipher", offer.suites,
          "-groups",                     offer.groups,
          "-sigalgs",                    offer.sigalgs,
          "-client_sigalgs",             offer.client_sigalgs.empty() ? offer.sigalgs : offer.client_sigalgs};
}

}  // namespace orv::testing
