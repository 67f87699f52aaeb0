// The smart-card link against scard_util_sim, plain and over TLS with a client certificate: the
// version handshake, one connection and one end message per batch, the utility's response codes,
// certificate and data sizes, signatures made by the card's key, and utilities the link refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "mgmt/mgmt_openssl.h"
#include "mgmt/mgmt_scard.h"
#include "scard_util_proc.h"
#include "shell_test_util.h"

namespace shelltest {
namespace {

TEST(ScardLink, TwoOperationsOfABatchShareOneConnectionPlainAndTls) {
  for (const bool tls : {false, true}) {
    TempDir dir;
    const int port = free_port();
    Link link(tls ? tls_config(port) : plain_config(port));
    ASSERT_TRUE(link.ok);
    Utility util(port, tls ? tls_client(kPki) : std::vector<std::string>{}, dir);
    OutputCapture out;
    scard_first_command();
    ASSERT_EQ(scard_init(), 0);
    const uint8_t random[48] = {1, 2, 3, 4, 5};
    EXPECT_EQ(scard_send_random(random, sizeof random), 0);
    scard_shutdown();  // not the batch's end yet: nothing happens
    ASSERT_EQ(scard_init(), 0);
    uint8_t back[64] = {};
    uint32_t len = sizeof back;
    EXPECT_EQ(scard_get_random(back, &len), 0);
    EXPECT_EQ(len, sizeof random);
    EXPECT_EQ(std::memcmp(back, random, sizeof random), 0);
    scard_end_commands();
    scard_shutdown();
    const std::vector<std::string> expect = {"connected", "handshake 1 2.4", "command 12", "command 13", "command 100"};
    EXPECT_EQ(util.log(), expect) << tls;
    const std::string text = out.text();
    EXPECT_NE(text.find("Dual Factor Utility version received:2.04\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Handshake completed with smard card util\n"), std::string::npos) << text;
  }
}

TEST(ScardLink, VersionsOtherThan24AreRefused) {
  struct Case {
    const char* version;
    bool accepted;
  };
  for (const Case& c : {Case{"2.4", true}, Case{"2.3", false}, Case{"2.5", false}}) {
    TempDir dir;
    const int port = free_port();
    Link link(plain_config(port));
    Utility util(port, {"--version", c.version}, dir);
    OutputCapture out;
    scard_first_command();
    const int rc = scard_init();
    EXPECT_EQ(rc, c.accepted ? 0 : kScardFailed) << c.version;
    scard_end_commands();
    scard_shutdown();
    if (!c.accepted) {
      EXPECT_NE(out.text().find(std::string("Version Mismatch with SmartCard Util, Received Version: ") + c.version +
                                ", supported range: 2.4 to 2.4\n"),
                std::string::npos)
          << out.text();
    }
    // A refused utility is disconnected at once (it sees the end of its connection).
    const auto log = util.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.accepted ? "command 100" : "handshake 1 2.4") << c.version;
  }
}

TEST(ScardLink, ResponseCodesSizesAndSignatures) {
  TempDir dir;
  const std::string card = dir.file("card.key");
  ASSERT_EQ(copy_test_key("rsa2048-a", "pem", card), card);
  {
    const int port = free_port();
    Link link(plain_config(port));
    Utility util(port, {"--card-key", card}, dir);
    OutputCapture out;
    scard_first_command();
    ASSERT_EQ(scard_init(), 0);
    std::vector<uint8_t> cert(8193, 0x5A);
    EXPECT_EQ(scard_send_cert(cert.data(), 8193, 4), kScardFailed);  // refused before anything is written
    EXPECT_EQ(scard_send_cert(cert.data(), 8192, 4), 0);
    std::vector<uint8_t> back(8192);
    uint32_t len = 100;
    EXPECT_EQ(scard_get_cert(back.data(), &len, 4), kScardFailed) << "longer than the caller's buffer";
    len = 8192;
    EXPECT_EQ(scard_get_cert(back.data(), &len, 4), 0);
    EXPECT_EQ(len, 8192u);
    EXPECT_EQ(back, std::vector<uint8_t>(8192, 0x5A));
    const uint8_t data[] = "encrypted password";
    std::unique_ptr<uint8_t[]> sig(scard_get_signature(data, sizeof data));
    ASSERT_NE(sig, nullptr);
    // The card's public key verifies it.
    const std::string pub = dir.file("card.pub");
    ASSERT_EQ(std::system(("openssl pkey -in " + card + " -pubout -out " + pub).c_str()), 0);
    uint8_t block[kRsaKeyBlockSize];
    EVP_PKEY* k = nullptr;
    ASSERT_EQ(convert_rsa_pem_to_bytes(pub.c_str(), block, &k), 0);
    EXPECT_EQ(verify_sc_signature(data, sizeof data, sig.get(), k), 1);
    EVP_PKEY_free(k);
    scard_end_commands();
    scard_shutdown();
    const std::vector<std::string> expect = {"connected", "handshake 1 2.4", "command 10", "command 11", "command 11",
                                             "command 2", "command 100"};
    EXPECT_EQ(util.log(), expect);
    EXPECT_NE(out.text().find("Failed to copy certificate\n"), std::string::npos);
  }
  {
    // A utility answering code 1 fails the operation.
    const int port = free_port();
    Link link(plain_config(port));
    TempDir d2;
    Utility util(port, {"--fail-code", "1"}, d2);
    OutputCapture out;
    scard_first_command();
    ASSERT_EQ(scard_init(), 0);
    const uint8_t kek[32] = {};
    EXPECT_EQ(scard_send_kek(kek, sizeof kek), kScardFailed);
    EXPECT_NE(out.text().find("Failed SmartCard operation over network\n"), std::string::npos) << out.text();
    scard_end_commands();
    scard_shutdown();
    util.log();
  }
}

TEST(ScardLink, TlsListenerRefusesAUtilityWithoutACertificate) {
  TempDir dir;
  const int port = free_port();
  Link link(tls_config(port));
  ASSERT_TRUE(link.ok);
  Utility util(port, {"--tls"}, dir);
  OutputCapture out;
  scard_first_command();
  EXPECT_EQ(scard_init(), kScardFailed);
  EXPECT_NE(out.text().find("SSL accept failed\n"), std::string::npos) << out.text();
  // The TLS failure is the only line: the version handshake was never reached.
  EXPECT_EQ(out.text().find("Failed to complete handshake"), std::string::npos) << out.text();
  const auto log = util.log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back(), "handshake 1 2.4");
  // Without a trust anchor a TLS listener is not set up at all.
  scard_config bad = tls_config(port);
  bad.tls.CAfile[0] = '\0';
  EXPECT_EQ(scard_setup(bad), -1);
}

}  // namespace
}  // namespace shelltest
