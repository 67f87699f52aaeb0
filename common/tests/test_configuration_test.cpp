// The TLS configuration a test program runs under is the tests' own (common/testing/test_main.cpp):
// the OpenSSL inside the program reads it, not the host's, and the programs a test starts inherit
// it.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orv/child_process.h"
#include "orv/wire.h"

namespace {

std::string expected(const char* setting, const char* built_in) {
  const char* v = ::getenv(setting);
  return v != nullptr && v[0] != '\0' ? v : built_in;
}

// The first group of the supported_groups extension a new TLS client offers by default: what the
// configuration in force puts first (its Groups, or libssl's own list); 0 if none was found.
uint16_t first_offered_group() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return 0;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return 0;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  (void)SSL_do_handshake(ssl.get());  // writes the ClientHello, then waits for the server
  std::vector<uint8_t> hello(static_cast<size_t>(BIO_ctrl_pending(out)));
  if (BIO_read(out, hello.data(), static_cast<int>(hello.size())) != static_cast<int>(hello.size())) return 0;
  // Record and handshake headers, version, random, session id, suites, compression, extensions.
  orv::WireReader r(hello);
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  orv::WireReader exts;
  if (!r.skip(5 + 4 + 2 + 32) || !r.u8(u8) || !r.skip(u8) || !r.u16be(u16) || !r.skip(u16) || !r.u8(u8) ||
      !r.skip(u8) || !r.u16be(u16) || !r.sub(u16, exts))
    return 0;
  while (!exts.done()) {
    uint16_t type = 0, length = 0;
    orv::WireReader body;
    if (!exts.u16be(type) || !exts.u16be(length) || !exts.sub(length, body)) return 0;
    uint16_t list = 0, first = 0;
    if (type == 10) return body.u16be(list) && body.u16be(first) ? first : 0;
  }
  return 0;
}

TEST(TestTlsConfiguration, TheProgramAndItsChildrenReadTheTestsOwnFiles) {
  const std::string conf = expected("ORV_TEST_OPENSSL_CONF", ORV_TEST_OPENSSL_CONF_FILE);
  const std::string gnutls = expected("ORV_TEST_GNUTLS_PRIORITY_FILE", ORV_TEST_GNUTLS_PRIORITY_FILE);
  ASSERT_NE(::getenv("OPENSSL_CONF"), nullptr);
  EXPECT_EQ(std::string(::getenv("OPENSSL_CONF")), conf);
  ASSERT_NE(::getenv("GNUTLS_SYSTEM_PRIORITY_FILE"), nullptr);
  EXPECT_EQ(std::string(::getenv("GNUTLS_SYSTEM_PRIORITY_FILE")), gnutls);

  // libssl read that file, whatever the host's own names: the tests' file leaves the groups to
  // libssl (X25519 first), the hardened one puts P-384 first.
  const bool hardened = conf.find("/hardened/") != std::string::npos;
  EXPECT_EQ(first_offered_group(), hardened ? 0x0018 : 0x001D);  // secp384r1, x25519

  // A program the test starts has the same.
  char dir[] = "/tmp/orv-conf-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const orv::testing::ProgramRun r =
      orv::testing::run_program({"/bin/sh", "-c", "printf '%s\\n%s' \"$OPENSSL_CONF\" \"$GNUTLS_SYSTEM_PRIORITY_FILE\""}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, conf + "\n" + gnutls);
  std::filesystem::remove_all(dir);
}

}  // namespace
