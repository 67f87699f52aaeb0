// The second factor of a login: every HSM's encrypted password becomes a token (its SHA-256),
// the MFA strategy signs the tokens, and each signature goes back to the HSM whose token it signs.
#include <openssl/evp.h>

#include <map>

#include "orvelant/crypto/host.h"
#include "orvelant/session/authentication.h"
#include "orvelant/util/log.h"

namespace orvelant::session {

namespace {

// Returns an empty vector on failure and does not throw, so one failed digest costs only its own
// HSM the login.
std::vector<uint8_t> sha256(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(crypto::Sha256Hash::kSize);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    out.clear();  // matches no signed token: this HSM fails with MissingSignedToken
  }
  return out;
}

core::LoginError missing_signed_token() {
  return core::login_error_from(core::TokenSignError(core::TokenSignError::Kind::MissingSignedToken));
}

}  // namespace

asio::awaitable<std::expected<
    std::pair<std::vector<EncryptedDataSignedToken>, std::vector<LoginFailure>>, core::MfaError>>
collect_login_successes_and_failures_from_mfa(std::vector<EncryptedData> encrypted,
                                              std::shared_ptr<core::MfaStrategy> strategy) {
  using Outcome = std::pair<std::vector<EncryptedDataSignedToken>, std::vector<LoginFailure>>;
  using Result = std::expected<Outcome, core::MfaError>;
  // Kept parallel to `encrypted`: digests[i] belongs to encrypted[i], and the last loop relies on
  // that to find each signature.
  std::vector<std::vector<uint8_t>> digests;
  std::vector<core::UnsignedToken> unsigned_tokens;
  for (const auto& e : encrypted) {
    digests.push_back(sha256(e.encrypted_password));
    unsigned_tokens.push_back(core::UnsignedToken{digests.back()});
  }
  auto signed_tokens = co_await strategy->sign_tokens(std::move(unsigned_tokens));
  // An error from the strategy itself fails the whole call, with no outcome per HSM.
  if (!signed_tokens) co_return Result(std::unexpected(core::MfaError(std::move(signed_tokens).error())));

  // Digest -> signature; malformed tokens are logged and skipped, a later duplicate wins.
  std::map<std::vector<uint8_t>, crypto::Sha256Rsa2048Signature> signatures;
  size_t number = 0;
  for (auto& token : *signed_tokens) {
    // Counts from 1 and includes skipped tokens, so the logged number is the token's position in
    // the strategy's answer.
    ++number;
    auto hash = crypto::Sha256Hash::from_hashed_vec(token.token);
    auto signature = crypto::Sha256Rsa2048Signature::from_vec_u8(std::move(token.signature));
    // Both parts are parsed before either is judged, so a token that is bad twice has both errors
    // logged.
    if (!hash && !signature) {
      ORV_ERROR(kUserCredentialTarget, "Errors with unsigned token for signed token {}: {}", number,
                hash.error().display());
      ORV_ERROR(kUserCredentialTarget, "Errors with signature for signed token {}: {}", number,
                signature.error().display());
      continue;
    }
    if (!hash) {
      ORV_ERROR(kUserCredentialTarget, "Error with unsigned token for signed token {}: {}", number,
                hash.error().display());
      continue;
    }
    if (!signature) {
      ORV_ERROR(kUserCredentialTarget, "Error with signature for signed token {}: {}", number,
                signature.error().display());
      continue;
    }
    const auto b = hash->bytes();
    signatures.insert_or_assign(std::vector<uint8_t>(b.begin(), b.end()), std::move(*signature));
  }

  // Each input lands in exactly one of the two lists, in input order, and takes its connection
  // along. With three HSMs and signatures for the first and third, `first` gets two entries and
  // `second` one.
  Outcome out;
  for (size_t i = 0; i < encrypted.size(); ++i) {
    auto found = signatures.find(digests[i]);
    if (found == signatures.end()) {
      out.second.push_back(LoginFailure{missing_signed_token(), std::move(encrypted[i].connection)});
      continue;
    }
    // Moved out before the erase, which destroys the map entry. A signature is used only once, so
    // if two inputs share a digest the second one ends as a failure with MissingSignedToken.
    auto signature = std::move(found->second);
    signatures.erase(found);
    out.first.push_back(EncryptedDataSignedToken{std::move(encrypted[i]), std::move(signature)});
  }
  co_return Result(std::move(out));
}

}  // namespace orvelant::session
