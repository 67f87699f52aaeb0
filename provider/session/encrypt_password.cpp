// The password of a login or user operation, encrypted on the host for one HSM connection and one
// HSM session.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/session/authentication.h"
#include "orvelant/util/log.h"

namespace orvelant::session {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

void put_u32be(util::SecretVec& out, uint32_t v) {
  const std::array<uint8_t, 4> b = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  out.extend_from_slice(b);
}

}  // namespace

EncryptPasswordError encrypt_password_error_from(const connection::HsmConnectionError& error) {
  ORV_ERROR(kEncryptPasswordTarget, "HsmConnectionError received during password encryption. Error: {}",
            error.display());
  using K = connection::HsmConnectionError::Kind;
  switch (error.kind()) {
    case K::Disconnected:
    case K::Login:
      return EncryptPasswordError(EncryptPasswordError::Kind::Disconnected);
    default:
      return EncryptPasswordError(EncryptPasswordError::Kind::InternalError, core::Error(error));
  }
}

std::expected<core::Bytes, EncryptPasswordError> encrypt_password_inner(
    const util::SecretString& password, uint32_t session_handle, uint32_t login_nonce,
    std::span<const uint8_t> iv, std::span<const uint8_t> pek) {
  using E = EncryptPasswordError;
  ORV_TRACE(kEncryptPasswordTarget, "length of PEK: {}", pek.size());
  if (pek.size() != kPasswordEncryptionKeySize || iv.size() != kPasswordIvSize) {
    return std::unexpected(E(E::Kind::InvalidKeyIv));
  }
  // Password, session handle, login nonce and the padding, all in wiped memory.
  util::SecretVec plain;
  plain.extend_from_slice(password.bytes());
  put_u32be(plain, session_handle);
  put_u32be(plain, login_nonce);
  const auto pad = static_cast<uint8_t>(kPasswordIvSize - plain.len() % kPasswordIvSize);
  std::array<uint8_t, kPasswordIvSize> pad_block;
  pad_block.fill(pad);
  plain.extend_from_slice(std::span<const uint8_t>(pad_block).first(pad));
  OPENSSL_cleanse(pad_block.data(), pad_block.size());

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, pek.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::unexpected(E(E::Kind::InvalidKeyIv));
  }
  // In place: the plaintext never leaves the secret buffer.
  auto buf = plain.inner_secret_mut();
  int out_len = 0;
  int final_len = 0;
  if (EVP_EncryptUpdate(ctx.get(), buf.data(), &out_len, buf.data(), static_cast<int>(buf.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), buf.data() + out_len, &final_len) != 1 ||
      static_cast<size_t>(out_len + final_len) != buf.size()) {
    return std::unexpected(E(E::Kind::Encryption));
  }
  core::Bytes out(kPasswordIvSize + buf.size());
  std::memcpy(out.data(), iv.data(), kPasswordIvSize);
  std::memcpy(out.data() + kPasswordIvSize, buf.data(), buf.size());
  return out;
}

asio::awaitable<std::expected<core::Bytes, EncryptPasswordError>> encrypt_password(
    HsmConnectionPtr connection, const util::SecretString& password, uint32_t session_handle) {
  using Result = std::expected<core::Bytes, EncryptPasswordError>;
  // The PEK and the login nonce of one connected state (a reconnect in between cannot pair the
  // key of one start-up with the nonce of another).
  auto parameters = co_await connection->password_encryption_parameters();
  if (!parameters) co_return Result(std::unexpected(encrypt_password_error_from(parameters.error())));
  std::array<uint8_t, kPasswordIvSize> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    // No IV without the random generator: the password cannot be encrypted.
    co_return Result(std::unexpected(EncryptPasswordError(EncryptPasswordError::Kind::Encryption)));
  }
  co_return encrypt_password_inner(password, session_handle, parameters->login_nonce, iv,
                                   parameters->pek.inner_secret());
}

}  // namespace orvelant::session
