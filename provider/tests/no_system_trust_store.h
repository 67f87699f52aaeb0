// q8z starts every new configuration (and its own start-up) from the system's trust store:
// OpenSSL's default certificate file, some 140 certificates read and parsed each time. The
// provider then replaces that store with the configured CAs, so the reading decides nothing, but
// under the sanitizers it is most of the CPU a connection attempt costs. A test program that
// includes this header points OpenSSL's default certificate file at an empty one before main
// (and so do the programs it starts): every trust decision the tests check comes from the CAs
// they configure (a file the environment names is overridden).
#pragma once

#include <cstdlib>

namespace orvelant::testing {
namespace {

[[maybe_unused]] const bool kNoSystemTrustStore = [] {
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  return true;
}();

}  // namespace
}  // namespace orvelant::testing
