// TLS contexts: the dual-factor listener's context accepts only clients whose certificate
// verifies against the configured CA.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "orv/test_tls_offer.h"
#include "qyvd/daemon_main.h"
#include "test_support.h"

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// The certificates are made once and shared by the tests through static members. "ca" signs
// "server" and "client"; "rogue_ca" signs "rogue". Each test asserts ok_ first, because the files
// it names exist only if every openssl run succeeded.
class DfTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qyvtest::TempDir();
    const std::string& d = dir_->path();
    // The order matters: a CA's .pem and .key must exist before it can sign, and && stops at the
    // first failure.
    ok_ = qyvtest::make_cert(d, "ca") && qyvtest::make_cert(d, "server", "ca") && qyvtest::make_cert(d, "client", "ca") &&
          qyvtest::make_cert(d, "rogue_ca") && qyvtest::make_cert(d, "rogue", "rogue_ca");
  }
  static void TearDownTestSuite() { delete dir_; }
  std::string f(const std::string& n) { return dir_->file(n); }

  // Runs a TLS handshake between `server` and a client with the given certificate (none when empty).
  // The client states its whole offer (the certificates are P-256), so that the configuration the
  // test runs under cannot change it.
  bool handshake(SSL_CTX* server, const std::string& client_name) {
    CtxPtr cctx(SSL_CTX_new(TLS_client_method()));
    EXPECT_EQ(orv::testing::apply_offer(
                  cctx.get(), {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "P-256", "ECDSA+SHA256", ""}),
              "");
    // The client accepts whatever certificate the server shows, so a refusal comes from the
    // server's check of the client and not from the client's own.
    SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);
    if (!client_name.empty()) {
      EXPECT_EQ(SSL_CTX_use_certificate_file(cctx.get(), f(client_name + ".pem").c_str(), SSL_FILETYPE_PEM), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(cctx.get(), f(client_name + ".key").c_str(), SSL_FILETYPE_PEM), 1);
    }
    SSL* s = SSL_new(server);
    SSL* c = SSL_new(cctx.get());
    BIO *bs = nullptr, *bc = nullptr;
    // The pair joins the two ends in memory: what one side writes, the other reads, with no socket
    // involved. Size 0 selects the default buffer size.
    BIO_new_bio_pair(&bs, 0, &bc, 0);
    // With the same BIO for reading and writing, SSL_set_bio takes over a single reference, so
    // SSL_free releases the BIO too.
    SSL_set_bio(s, bs, bs);
    SSL_set_bio(c, bc, bc);
    SSL_set_accept_state(s);
    SSL_set_connect_state(c);
    bool done = false, failed = false;
    // Each pass lets the client and then the server go as far as its input allows. In a full TLS
    // 1.2 handshake the server finishes first and the client needs one more pass; the finished
    // side just returns 1 again, so both can report 1 together. WANT_READ and WANT_WRITE mean
    // "continue", other errors end the loop, and running out of passes counts as a refusal.
    for (int i = 0; i < 50 && !done && !failed; ++i) {
      int rc = SSL_do_handshake(c);
      int rs = SSL_do_handshake(s);
      if (rc == 1 && rs == 1) done = true;
      int ec = SSL_get_error(c, rc), es = SSL_get_error(s, rs);
      if ((rc != 1 && ec != SSL_ERROR_WANT_READ && ec != SSL_ERROR_WANT_WRITE) ||
          (rs != 1 && es != SSL_ERROR_WANT_READ && es != SSL_ERROR_WANT_WRITE))
        failed = true;
    }
    // SSL_get_error consults the thread's error queue, so an entry left by a refused handshake
    // could make the next one look failed.
    ERR_clear_error();
    SSL_free(s);
    SSL_free(c);
    return done && !failed;
  }

  static qyvtest::TempDir* dir_;
  static bool ok_;
};
qyvtest::TempDir* DfTls::dir_ = nullptr;
bool DfTls::ok_ = false;

TEST_F(DfTls, OnlyClientsWithACertificateFromTheConfiguredCaGetThrough) {
  ASSERT_TRUE(ok_);
  qyvtest::LogCapture log;
  CtxPtr sctx(create_ssl_ctx(f("server.pem").c_str(), f("server.key").c_str(), f("ca.pem").c_str(), "default", true));
  ASSERT_NE(sctx, nullptr) << log.all();
  EXPECT_TRUE(handshake(sctx.get(), "client"));
  EXPECT_FALSE(handshake(sctx.get(), ""));
  // "rogue" has a well-formed certificate with its matching key; what sets it apart from "client"
  // is the CA that signed it.
  EXPECT_FALSE(handshake(sctx.get(), "rogue"));
  EXPECT_EQ(SSL_CTX_get_max_proto_version(sctx.get()), TLS1_2_VERSION);
}

// Each refusal names the file and why: the system's error for a file that cannot be read,
// OpenSSL's reason for one that is not what its key asks for.
TEST_F(DfTls, ContextFailuresAreReported) {
  ASSERT_TRUE(ok_);
  const std::string unreadable = f("unreadable.key");
  // The copy is a good key that matches server.pem, so the file mode is the one thing that can
  // make loading it fail.
  ASSERT_EQ(system(("cp '" + f("server.key") + "' '" + unreadable + "' && chmod 000 '" + unreadable + "'").c_str()), 0);
  const std::string key_error = "Could not load the certificate/key: ";
  const std::string trust_error = "Could not load the certificate trust chain: ";
  // Rows start from server.pem, server.key, ca.pem and "default" and spoil one input; the listener
  // row also sets `server`. `text` ends in a newline because has_text compares through to the end
  // of the captured line.
  struct {
    const char* name;
    std::string cert, key, ca, cipher;
    bool server;
    std::string text;
    bool needs_permissions = false;  // root reads every file
  } table[] = {
      {"missing certificate", f("nope.pem"), f("server.key"), f("ca.pem"), "default", false,
       key_error + "certificate " + f("nope.pem") + ": No such file or directory\n"},
      {"missing key", f("server.pem"), f("nope.key"), f("ca.pem"), "default", false,
       key_error + "key " + f("nope.key") + ": No such file or directory\n"},
      {"key of another certificate", f("server.pem"), f("client.key"), f("ca.pem"), "default", false,
       key_error + "key " + f("client.key") + ": key values mismatch\n"},
      {"certificate given as the key", f("server.pem"), f("server.pem"), f("ca.pem"), "default", false,
       key_error + "key " + f("server.pem") + ": unsupported (No supported data to decode. Input type: PEM)\n"},
      {"key given as the certificate", f("server.key"), f("server.key"), f("ca.pem"), "default", false,
       key_error + "certificate " + f("server.key") + ": no start line (Expecting: TRUSTED CERTIFICATE)\n"},
      {"unreadable key", f("server.pem"), unreadable, f("ca.pem"), "default", false,
       key_error + "key " + unreadable + ": Permission denied\n", true},
      {"no CA for the listener", f("server.pem"), f("server.key"), "", "default", true,
       trust_error + "no CA path is configured\n"},
      {"missing CA directory", f("server.pem"), f("server.key"), f("nodir"), "default", false,
       trust_error + f("nodir") + ": No such file or directory\n"},
      {"CA file that holds a key", f("server.pem"), f("server.key"), f("server.key"), "default", false,
       trust_error + f("server.key") + ": no certificate or crl found\n"},
      {"unknown cipher", f("server.pem"), f("server.key"), f("ca.pem"), "NO-SUCH-CIPHER", false,
       "Failed to set ciphers: \"NO-SUCH-CIPHER\": no cipher match\n"},
  };
  for (const auto& t : table) {
    // Root could read the mode 000 key, and the context would then be created instead of refused.
    if (t.needs_permissions && geteuid() == 0) continue;
    // A new capture for each row keeps an earlier row's message from satisfying this one's checks.
    qyvtest::LogCapture log;
    SSL_CTX* ctx = create_ssl_ctx(t.cert.c_str(), t.key.c_str(), t.ca.c_str(), t.cipher.c_str(), t.server);
    EXPECT_EQ(ctx, nullptr) << t.name;
    // Does nothing for the expected null, and releases the context if one was created after all.
    SSL_CTX_free(ctx);
    EXPECT_TRUE(log.has_text(t.text)) << t.name << "\n" << log.all();
    EXPECT_TRUE(log.contains(" ERR: create_ssl_ctx: ")) << t.name << "\n" << log.all();
  }
}

TEST_F(DfTls, ClientContextLoadsAHashedCaDirectory) {
  ASSERT_TRUE(ok_);
  qyvtest::TempDir cadir;
  // OpenSSL finds a CA in a directory by a file name derived from the subject's hash; rehash
  // creates those links, as ca.pem under its own name would not be found.
  ASSERT_EQ(system(("cp '" + f("ca.pem") + "' '" + cadir.path() + "/' && openssl rehash '" + cadir.path() + "'").c_str()), 0);
  CtxPtr ctx(create_ssl_ctx(f("client.pem").c_str(), f("client.key").c_str(), cadir.path().c_str(), "ECDHE-ECDSA-AES128-GCM-SHA256", false));
  EXPECT_NE(ctx, nullptr);
}

}  // namespace
