// A second factor for tests: an RSA-2048 key made with OpenSSL signs every token (RSA PKCS #1
// v1.5 over the token as a SHA-256 digest), as a user's signing device would. Tests can hand the
// signed tokens back in reverse order, cut one signature short, or fail.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelant/core/authentication.h"

namespace orvelant::testing {

class RsaMfaStrategy : public core::MfaStrategy {
 public:
  RsaMfaStrategy() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1) {
      EVP_PKEY_keygen(ctx, &key);
    }
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
  }

  // The public key in PEM form (the simulator's users[].public_key file).
  std::string public_key_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }

  std::string name() const override { return "RsaMfaStrategy"; }

  core::AsyncResult<std::vector<core::SignedToken>, core::TokenSignError> sign_tokens(
      std::vector<core::UnsignedToken> tokens) override {
    using Result = std::expected<std::vector<core::SignedToken>, core::TokenSignError>;
    ++calls;
    if (fail) {
      co_return Result(std::unexpected(core::TokenSignError(core::TokenSignError::Kind::InvalidPublicKey)));
    }
    std::vector<core::SignedToken> out;
    for (size_t i = 0; i < tokens.size(); ++i) {
      core::SignedToken t{tokens[i].token, sign(tokens[i].token)};
      if (short_signature_for && *short_signature_for == i) t.signature.pop_back();
      out.push_back(std::move(t));
    }
    if (reverse) std::reverse(out.begin(), out.end());
    co_return Result(std::move(out));
  }

  // RSA PKCS #1 v1.5 with the SHA-256 DigestInfo over a 32-byte digest.
  std::vector<uint8_t> sign(const std::vector<uint8_t>& digest) const {
    std::vector<uint8_t> sig(256);
    size_t len = sig.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
    const bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {};
    sig.resize(len);
    return sig;
  }

  bool reverse = false;
  std::optional<size_t> short_signature_for;  // index of the token whose signature loses a byte
  bool fail = false;
  std::atomic<int> calls{0};

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace orvelant::testing
