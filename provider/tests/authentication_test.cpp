// The host side of login: the password encryption against the openssl command line, the
// provider credential and its debug form, the outcome reduction of the cluster login, and the
// second-factor stage with a real RSA signer.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <string>
#include <vector>

#include "async_test_util.h"
#include "crypto_oracle.h"
#include "log_capture.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/session/authentication.h"
#include "rsa_mfa_strategy.h"

namespace orvelant::session {
namespace {

using testing::Bytes;
using testing::hex;
using util::async::testing::Pool;

// Each call gives different bytes, so no test can hold a fixed ciphertext; expected values are
// built from the same inputs at run time. A length of 0 yields an empty vector, which the
// refused-key loop relies on.
Bytes random_bytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Writes the most significant byte first, each cast keeping the low 8 bits of the shifted value:
// 0x0102A0B0 becomes 01 02 A0 B0.
Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// The openssl command line's AES-256-CBC decryption without padding removal.
Bytes openssl_decrypt(const testing::TempDir& dir, const Bytes& pek, const Bytes& output) {
  // The encrypted output carries its IV in clear as the first 16 bytes and the ciphertext after
  // it. The output must hold at least 16 bytes, which the caller ensures by asserting the size
  // before it calls.
  const Bytes iv(output.begin(), output.begin() + 16);
  testing::write_file(dir.file("ct.bin"), std::span<const uint8_t>(output).subspan(16));
  // With -nopad the padding bytes stay in pt.bin, so the caller can compare them too. Normal
  // decryption would strip them, and a padding of the wrong length would only show as a failed
  // command.
  testing::run_output("openssl enc -d -aes-256-cbc -nopad -K " + hex(pek) + " -iv " + hex(iv) + " -in " +
                      dir.file("ct.bin") + " -out " + dir.file("pt.bin"));
  return testing::read_file(dir.file("pt.bin"));
}

// Builds the expected plaintext by hand and has a second implementation decrypt the result, so an
// error shared by encryption and decryption in our own code could not cancel out.
TEST(PasswordEncryption, DecryptsWithTheOpensslCommandLine) {
  testing::TempDir dir;
  struct Case {
    std::string password;
    size_t output_size;
    size_t pad;
  };
  // The output size is the IV plus the padded plaintext. For "passwd7" that is 16 + (7 + 8 + 1) =
  // 32, for 40 characters 16 + (40 + 8 + 16) = 80. A plaintext that already fills whole blocks
  // still gains a full block of padding.
  const Case cases[] = {
      {"passwd7", 32, 1},             // 7 + 8 = 15: one byte of 01
      {"password", 48, 16},           // 8 + 8 = 16: a whole block of 10s
      {"", 32, 8},                    // the handle and nonce alone
      {std::string(40, 'x'), 80, 16},  // 48 bytes: a whole block again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.size());
    const Bytes pek = random_bytes(32);
    const Bytes iv = random_bytes(16);
    // The bytes within the handle and the nonce all differ, so a reversed byte order or a swap of
    // the two fields changes the compared text.
    const uint32_t handle = 0x0102A0B0;
    const uint32_t nonce = 0xDEADBEEF;
    auto out = encrypt_password_inner(util::SecretString(c.password), handle, nonce, iv, pek);
    // The lines below dereference the result and slice off 16 bytes, so a failure here has to end
    // the test and not just be recorded.
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->size(), c.output_size);
    EXPECT_EQ(Bytes(out->begin(), out->begin() + 16), iv);
    // The plaintext layout is password, big-endian handle, big-endian nonce, then padding in which
    // every byte holds the padding length.
    Bytes want(c.password.begin(), c.password.end());
    for (uint8_t b : be32(handle)) want.push_back(b);
    for (uint8_t b : be32(nonce)) want.push_back(b);
    want.insert(want.end(), c.pad, static_cast<uint8_t>(c.pad));
    EXPECT_EQ(hex(openssl_decrypt(dir, pek, *out)), hex(want));
  }
}

TEST(PasswordEncryption, RefusesKeysAndIvsOfOtherLengths) {
  const auto pw = util::SecretString("password");
  const Bytes iv = random_bytes(16);
  // 31 and 33 sit on either side of the accepted 32. 16 would be a valid AES-128 key, but it is
  // refused as well, since the cipher is fixed to the 256-bit variant.
  for (size_t key_size : {0u, 16u, 31u, 33u}) {
    auto out = encrypt_password_inner(pw, 1, 2, iv, random_bytes(key_size));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), EncryptPasswordError::Kind::InvalidKeyIv);
    EXPECT_EQ(out.error().display(), "IV or Key used for encrypting password is invalid");
  }
  // The key has the right length here, so the 8-byte IV is the only reason for the refusal. Both
  // causes share one error kind.
  auto short_iv = encrypt_password_inner(pw, 1, 2, random_bytes(8), random_bytes(32));
  ASSERT_FALSE(short_iv);
  EXPECT_EQ(short_iv.error().kind(), EncryptPasswordError::Kind::InvalidKeyIv);
}

// A connection that never connected has no PEK: Disconnected, nothing encrypted.
TEST(PasswordEncryption, AConnectionThatIsNotConnectedIsDisconnected) {
  Pool pool(1);
  testing::LogCapture logs(util::log::Level::Error);
  auto conn = connection::HsmConnection::create_plain("127.0.0.1", 9, "", std::chrono::seconds(1),
                                                      core::SdkVersion{}, nullptr, {});
  const util::SecretString password("password");
  // The log capture is already in place at this point; the message checked below is written while
  // the coroutine runs.
  auto out = pool.run(encrypt_password(conn, password, 7));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), EncryptPasswordError::Kind::Disconnected);
  EXPECT_EQ(out.error().display(), "Underlying connection to provider was lost");
  // The returned error has only the general text. The connection error behind it goes to the log,
  // so both places are checked.
  EXPECT_NE(logs.all().find("HsmConnectionError received during password encryption. Error: "),
            std::string::npos)
      << logs.all();
}

// ---- credentials ----

class FailingStrategy : public core::AuthenticationStrategy {
 public:
  // Both conversions fail with the same error, so login fails in the same way whichever of the two
  // it asks for.
  core::AsyncResult<util::SecretString, core::AuthenticationMechanismConversionError> to_user_pin()
      const override {
    co_return std::unexpected(error());
  }
  core::AsyncResult<core::UserCredential, core::AuthenticationMechanismConversionError>
  to_user_credential() const override {
    co_return std::unexpected(error());
  }
  // Nests a zeph1 conversion error inside a core one, so the login error under test has a cause
  // beneath it to print.
  static core::AuthenticationMechanismConversionError error() {
    return core::AuthenticationMechanismConversionError(
        core::AuthenticationMechanismConversionError::Kind::InternalError,
        core::Error(zeph1::UserConversionError(zeph1::UserConversionError::Kind::UserConversionError,
                                               {core::Arg::name("CryptoUser")})));
  }
};

// Walks the credential through its construction paths and checks that the debug form names what is
// present without printing the password.
TEST(UserCredentials, NoFormShowsThePassword) {
  const std::string secret = "s3cr3t-Pa55";
  const std::vector<uint8_t> pw(secret.begin(), secret.end());
  const std::vector<uint8_t> name = {'b', 'o', 'b'};
  auto plain = UserCredential::create(zeph1::UserType::QD_CRYPTO_USER, std::span(name), std::span(pw), nullptr);
  EXPECT_EQ(plain.debug(),
            "UserCredential { username: Some(\"bob\"), password: Some(<redacted>), mfa_strategy: None, "
            "user_type: QD_CRYPTO_USER }");
  // Redaction concerns the debug form only; code that needs the password still reads it in full
  // through inner_secret.
  ASSERT_TRUE(plain.password());
  EXPECT_EQ(plain.password()->inner_secret(), secret);
  auto copy = plain;  // a copy owns its own secret memory
  // Different addresses mean that the copy and the original do not share a buffer, so destroying
  // one leaves the other's password intact.
  EXPECT_NE(copy.password()->bytes().data(), plain.password()->bytes().data());

  // Absent name and password are passed as nullopt, and the debug form shows them as None, unlike
  // a present password, which appears as redacted.
  auto with_mfa = UserCredential::create(zeph1::UserType::QD_CRYPTO_OFFICER, std::nullopt, std::nullopt,
                                         std::make_shared<testing::RsaMfaStrategy>());
  EXPECT_EQ(with_mfa.debug(),
            "UserCredential { username: None, password: None, mfa_strategy: Some(RsaMfaStrategy), "
            "user_type: QD_CRYPTO_OFFICER }");

  // The core credential has its own debug form, so it is searched for the password separately,
  // before the conversion and again after it. The admin role turns into QD_CRYPTO_OFFICER on the
  // way.
  auto core_credential = core::UserCredential::create(core::Role::admin(), "carol", std::span(pw));
  EXPECT_EQ(core_credential.debug().find(secret), std::string::npos);
  auto converted = UserCredential::user_credential_and_mfa(core_credential, nullptr);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->user_type(), zeph1::UserType::QD_CRYPTO_OFFICER);
  EXPECT_EQ(converted->username(), "carol");
  EXPECT_EQ(converted->debug().find(secret), std::string::npos);
  // An internal role is refused even though its text matches a known user type: the conversion
  // does not look the type up by that text.
  auto internal = UserCredential::user_credential_and_mfa(
      core::UserCredential::create(core::Role::internal("APPLIANCE_USER"), "x", std::span(pw)), nullptr);
  ASSERT_FALSE(internal);

  // A strategy that fails: the login error's forms carry its error, never a password.
  Pool pool(1);
  const FailingStrategy strategy;
  std::shared_ptr<VorlinSession> no_session;
  std::shared_ptr<core::MfaStrategy> no_mfa;
  // The session is null, so this also shows that the credential is fetched before the session is
  // needed. If that order changed, the error kind below would change too.
  auto failed = pool.run(login(no_session, strategy, no_mfa));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), core::LoginError::Kind::AuthenticationCredentialRetrievalFailure);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the text of
  // the nested error follows the prefix.
  EXPECT_EQ(failed.error().display().rfind("Failed to retrieve authentication credentials. ", 0), 0u)
      << failed.error().display();
  for (const auto& text : {failed.error().display(), failed.error().debug()}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// ---- the cluster login's outcome ----

TEST(LoginHsmErrors, FormsAndTheReductionOfLogin) {
  using core::LoginError;
  using LK = LoginError::Kind;
  // The arguments after the error are the failed count and the total, in that order: 1 of 3 here.
  const auto failures = core::hsm_login_failures(LoginError(LK::IncorrectAuthenticationCredentials), 1, 3);
  EXPECT_EQ(failures.display(), "Login failed on 1 of 3 HSMs. First error: Incorrect authentication credentials");
  EXPECT_EQ(failures.error_cause(), core::ErrorCause::CallerError);
  // Recovers the numbers from the error itself, so callers need not parse the display text. The
  // reduction below needs those counts to tell partial from total failure.
  auto fields = core::hsm_login_failures_of(failures);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->first_error.kind(), LK::IncorrectAuthenticationCredentials);
  EXPECT_EQ(fields->failed_count, 1u);
  EXPECT_EQ(fields->hsm_count, 3u);

  struct Case {
    std::expected<void, core::LoginHsmError> result;
    std::optional<LK> want;  // nothing: success
  };
  // The reduction depends on the counts. 1 failure of 3 leaves two logged-in HSMs and counts as
  // success, while 3 of 3 yields the kind of the first error. Errors without counts keep their own
  // kind.
  const Case cases[] = {
      {{}, std::nullopt},
      {std::unexpected(core::LoginHsmError(LoginError(LK::Disconnected))), LK::Disconnected},
      {std::unexpected(failures), std::nullopt},  // some HSM accepted it
      {std::unexpected(core::hsm_login_failures(LoginError(LK::AlreadyLoggedIn), 3, 3)), LK::AlreadyLoggedIn},
      {std::unexpected(core::LoginHsmError(core::LoginHsmError::Kind::NotImplemented)), LK::NotImplemented},
  };
  for (const auto& c : cases) {
    auto r = reduce_login_hsm_result(c.result);
    if (!c.want) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.want);
    }
  }
}

// ---- the second factor ----

// Encrypted passwords of `n` HSMs (connections are not needed by the matching).
std::vector<EncryptedData> encrypted_passwords(size_t n) {
  std::vector<EncryptedData> out;
  // The loop index goes in as the session handle, so a test can tell from a result which HSM it
  // belongs to. The passwords are random and thus have distinct digests unless a test copies one.
  for (size_t i = 0; i < n; ++i) out.push_back(EncryptedData{nullptr, random_bytes(48), static_cast<uint32_t>(i)});
  return out;
}

// The stage returns two lists, the HSMs with a signature first and the failed ones second. Signed
// tokens may come back in any order, so a signature is assigned by its token's digest and not by
// its position.
TEST(MfaTokens, SignaturesAreMatchedBackByDigest) {
  Pool pool(1);
  auto signer = std::make_shared<testing::RsaMfaStrategy>();
  struct Case {
    const char* name;
    bool reverse;
    // This index counts from 0 while the log counts tokens from 1, so the value 0 leads to a
    // message about token 1.
    std::optional<size_t> short_signature_for;
    bool duplicate;  // the second HSM's password equals the first's
    std::vector<bool> signed_hsms;
    std::vector<std::string> error_lines;
  };
  const Case cases[] = {
      {"in order", false, std::nullopt, false, {true, true, true}, {}},
      {"reversed", true, std::nullopt, false, {true, true, true}, {}},
      {"255-byte signature for token 1", false, 0, false, {false, true, true},
       {"Error with signature for signed token 1: Invalid signature length: 255. The valid size is: 256"}},
      {"equal digests: the first takes the signature", false, std::nullopt, true, {true, false, true}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs(util::log::Level::Error);
    // One signer serves all the cases, so both switches are set on every pass; otherwise the
    // reversed order would leak into the next case.
    signer->reverse = c.reverse;
    signer->short_signature_for = c.short_signature_for;
    auto encrypted = encrypted_passwords(3);
    // Equal passwords give equal digests. The first HSM takes the signature and the second ends up
    // without one, hence the expected pattern true, false, true.
    if (c.duplicate) encrypted[1].encrypted_password = encrypted[0].encrypted_password;
    // The passwords are copied before the vector is moved into the stage, because the digests are
    // recomputed from them afterwards.
    std::vector<Bytes> passwords;
    for (const auto& e : encrypted) passwords.push_back(e.encrypted_password);
    auto out = pool.run(collect_login_successes_and_failures_from_mfa(std::move(encrypted), signer));
    ASSERT_TRUE(out) << out.error().display();
    // Two cursors walk the two lists while i walks the HSMs, so the check also requires each list
    // to keep the HSM order.
    size_t next_signed = 0;
    size_t next_failed = 0;
    for (size_t i = 0; i < c.signed_hsms.size(); ++i) {
      if (!c.signed_hsms[i]) {
        ASSERT_LT(next_failed, out->second.size());
        const auto& f = out->second[next_failed++];
        EXPECT_EQ(f.error.display(), "One or more required tokens missing from signed token file");
        EXPECT_EQ(f.error.kind(), core::LoginError::Kind::Mfa);
        // A missing token is terminal, in contrast to an error that would leave room for another
        // attempt.
        EXPECT_TRUE(core::is_terminal(f.error));
        continue;
      }
      ASSERT_LT(next_signed, out->first.size());
      const auto& s = out->first[next_signed++];
      EXPECT_EQ(s.data.session_handle, i);
      ASSERT_TRUE(s.signature);
      // The signature verifies over this HSM's own encrypted password.
      Bytes digest(32);
      unsigned int len = 0;
      EVP_Digest(passwords[i].data(), passwords[i].size(), digest.data(), &len, EVP_sha256(), nullptr);
      const auto bytes = s.signature->bytes();
      // Signing the digest again and comparing bytes works only as long as the signer returns the
      // same signature for the same digest; a randomized scheme would need a real verification
      // here.
      EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), signer->sign(digest));
    }
    // Both cursors must have reached the end, or a list holds an entry that no HSM accounts for.
    EXPECT_EQ(next_signed, out->first.size());
    EXPECT_EQ(next_failed, out->second.size());
    // Compares the complete error log, so the cases with an empty list also prove that nothing was
    // logged at that level, including for equal digests.
    EXPECT_EQ(logs.messages(util::log::Level::Error), c.error_lines);
  }
}

TEST(MfaTokens, MalformedTokensAreLoggedAndSkipped) {
  Pool pool(1);
  // Returns one token whose digest and signature are both cut, one with only the digest cut.
  class Broken : public core::MfaStrategy {
   public:
    std::string name() const override { return "Broken"; }
    core::AsyncResult<std::vector<core::SignedToken>, core::TokenSignError> sign_tokens(
        std::vector<core::UnsignedToken> tokens) override {
      std::vector<core::SignedToken> out;
      // Both parts of this token have the wrong length, which produces two log lines, each
      // starting with the plural "Errors".
      out.push_back({Bytes(31), Bytes(10)});
      // The signature has the valid 256 bytes, so this token adds one line in the singular form.
      // With the two above that makes the three lines expected.
      out.push_back({Bytes(33), Bytes(256)});
      (void)tokens;
      co_return out;
    }
  };
  testing::LogCapture logs(util::log::Level::Error);
  auto one = encrypted_passwords(1);
  std::shared_ptr<core::MfaStrategy> broken = std::make_shared<Broken>();
  auto out = pool.run(collect_login_successes_and_failures_from_mfa(std::move(one), broken));
  // Malformed tokens do not fail the stage. They are dropped, and the HSM left without a signature
  // moves to the failure list.
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->first.empty());
  ASSERT_EQ(out->second.size(), 1u);
  const auto lines = logs.messages(util::log::Level::Error);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("Errors with unsigned token for signed token 1: Invalid hash length: 31.", 0), 0u);
  EXPECT_EQ(lines[1], "Errors with signature for signed token 1: Invalid signature length: 10. The valid size is: 256");
  EXPECT_EQ(lines[2].rfind("Error with unsigned token for signed token 2: Invalid hash length: 33.", 0), 0u);

  // A strategy that fails fails the whole stage.
  auto failing = std::make_shared<testing::RsaMfaStrategy>();
  // Here the strategy itself returns an error, so there are no lists at all: its error becomes the
  // result for both HSMs together.
  failing->fail = true;
  auto two = encrypted_passwords(2);
  auto failed = pool.run(collect_login_successes_and_failures_from_mfa(std::move(two), failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Failed to decode the PEM formatted RSA public key");
}

}  // namespace
}  // namespace orvelant::session
