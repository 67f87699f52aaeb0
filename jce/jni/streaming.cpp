// The AES-GCM encryption cipher, the streaming initialisers and the MAC entries.
#include "orvelant/jni/streaming.h"

#include <algorithm>
#include <array>

namespace orvelant::jni {
namespace {

constexpr std::string_view kTagLengthNegativeText = "Tag length in bits should be a positive number";

// The log records and the IV rule of one initialiser.
struct CipherRow {
  std::string_view entry;  // empty: none
  std::string_view success;
  std::string_view target;
  std::string_view transformation;  // as the IV size failure names it
};

// Takes the session and the key, starts the operation and waits for it. `start` is called with
// the session and the key and returns the operation's pending result.
template <typename Start>
auto start_operation(const JavaSession& java_session, const JavaKey& java_key, std::string_view target,
                     Start&& start, bool runtime_missing_is_internal = false)
    -> JniResult<typename decltype(start(std::declval<core::Session&>(),
                                         std::declval<const core::Key&>()))::value_type::value_type> {
  auto session = java_session.get_inner_session();
  if (!session) return std::unexpected(std::move(session).error());
  if (!java_key.key) return std::unexpected(exc::KeyUsageException::KEY_NOT_FOUND());
  auto started = sdk::block_on(start(**session, *java_key.key));
  if (!started) {
    if (runtime_missing_is_internal) {
      ORV_ERROR(target, "Runtime not initialized");
      return std::unexpected(exc::InternalException::INTERNAL_ERROR(std::string(kSpawnBlockingText)));
    }
    return std::unexpected(runtime_missing(target, std::string(kSpawnBlockingText)));
  }
  if (!*started) return std::unexpected(to_java(started->error()));
  return std::move(**started);
}

// A streaming context over what `start` opens, keeping `iv`.
template <typename Start>
JniResult<std::unique_ptr<Cipher>> start_cipher(const JavaSession& session, const JavaKey& key, const CipherRow& row,
                                                std::optional<core::Bytes> iv, uint32_t block_size, Start&& start) {
  auto streams = start_operation(session, key, row.target, std::forward<Start>(start));
  if (!streams) return std::unexpected(std::move(streams).error());
  ORV_TRACE(row.target, "{}", row.success);
  using Streams = std::remove_cvref_t<decltype(*streams)>;
  using E = typename Streams::Calculator::TExpectedError;
  return std::make_unique<CipherEncryptDecryptContext<E>>(std::move(iv), std::move(*streams), block_size);
}

JniResult<core::Iv16> iv16(std::span<const uint8_t> iv, Direction direction, const CipherRow& row) {
  if (iv.size() != 16) {
    return std::unexpected(exc::InvalidIvException::IV_SIZE_INVALID(
        fmt::format("The IV for {} with {} must be 16 bytes.",
                    direction == Direction::Encrypt ? "encryption" : "decryption", row.transformation)));
  }
  core::Iv16 out{};
  std::copy(iv.begin(), iv.end(), out.begin());
  return out;
}

void log_entry(const CipherRow& row) {
  if (!row.entry.empty()) ORV_TRACE(row.target, "{}", row.entry);
}

// [direction][padded]
constexpr CipherRow kAesEcbRows[2][2] = {
    {{"Calling CipherEncryptDecryptContext::aes_ecb_encrypt_init", "Provider call aes_ecb_encrypt succeeded",
      "orvelant_jce::jni_lib::cipher::aes_ecb", "AES/ECB/NoPadding"},
     {"", "Provider call aes_ecb_pkcs7_encrypt succeeded", "orvelant_jce::jni_lib::cipher::aes_ecb",
      "AES/ECB/PKCS5Padding"}},
    {{"Calling CipherEncryptDecryptContext::aes_ecb_decrypt_init", "Provider call aes_ecb_decrypt succeeded",
      "orvelant_jce::jni_lib::cipher::aes_ecb", "AES/ECB/NoPadding"},
     {"", "Provider call aes_ecb_pkcs7_decrypt succeeded", "orvelant_jce::jni_lib::cipher::aes_ecb",
      "AES/ECB/PKCS5Padding"}},
};
constexpr CipherRow kAesCbcRows[2][2] = {
    {{"Calling CipherEncryptDecryptContext::aes_cbc_no_padding_encrypt_init",
      "Provider call aes_cbc_encrypt_no_padding succeeded", "orvelant_jce::jni_lib::cipher::aes_cbc_no_padding",
      "AES/CBC/NoPadding"},
     {"Calling CipherEncryptDecryptContext::aes_cbc_padding_encrypt_init",
      "Provider call aes_cbc_encrypt_padding succeeded", "orvelant_jce::jni_lib::cipher::aes_cbc_padding",
      "AES/CBC/PKCS5Padding"}},
    {{"Calling CipherEncryptDecryptContext::aes_cbc_no_padding_decrypt_init", "Provider call aes_cbc_decrypt succeeded",
      "orvelant_jce::jni_lib::cipher::aes_cbc_no_padding", "AES/CBC/NoPadding"},
     {"Calling CipherEncryptDecryptContext::aes_cbc_padding_decrypt_init",
      "Provider call aes_cbc_decrypt_padding succeeded", "orvelant_jce::jni_lib::cipher::aes_cbc_padding",
      "AES/CBC/PKCS5Padding"}},
};
constexpr CipherRow kAesCtrRows[2] = {
    {"Calling CipherEncryptDecryptContext::aes_ctr_encrypt_init", "Provider call aes_ctr_encrypt succeeded",
     "orvelant_jce::jni_lib::cipher::aes_ctr", "AES/CTR/NoPadding"},
    {"Calling CipherEncryptDecryptContext::aes_ctr_decrypt_init", "Provider call aes_ctr_decrypt succeeded",
     "orvelant_jce::jni_lib::cipher::aes_ctr", "AES/CTR/NoPadding"},
};
constexpr CipherRow kAesGcmDecryptRow = {"Calling AES GCM Decrypt init",
                                         "Successfully initialized decrypt Aes Gcm operation.",
                                         "orvelant_jce::jni_lib::cipher::aes_gcm", "AES/GCM/NoPadding"};
constexpr std::string_view kAesGcmEncryptTarget = "orvelant_jce::jni_lib::cipher::aes_gcm";
constexpr uint64_t kCtrCounterBits = 32;

size_t at(Direction d) { return d == Direction::Encrypt ? 0 : 1; }

JniResult<std::optional<uint64_t>> tag_length(std::optional<int64_t> bits) {
  if (!bits) return std::nullopt;
  if (*bits < 0) {
    return std::unexpected(
        exc::AesGcmInvalidParametersException::TAG_LENGTH_INVALID(std::string(kTagLengthNegativeText)));
  }
  return static_cast<uint64_t>(*bits);
}

}  // namespace

// ---- AES-GCM encryption ----

JniResult<CipherOutput> JavaOrvelantAesGcmEncryptCipher::update(std::span<const uint8_t> input) {
  ORV_TRACE(kCipherTarget, "Calling update");
  if (!streams_) return std::unexpected(streams_dropped());
  ORV_TRACE(kCipherTarget, "Sending data(length: {}) on input channel", input.size());
  if (!streams_->send(util::secure_copy(input))) {
    return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(kChannelClosedText)));
  }
  auto item = sdk::receive_output_result(*streams_);
  if (!item) return std::unexpected(to_java(item.error()));
  auto& [output, iv] = *item;
  if (output) ORV_TRACE(kCipherTarget, "Received output of size: {}", output->size());
  if (iv) {
    std::string text = fmt::format("IE000: Unexpected IV (length: {}) found returned during update.", iv->size());
    ORV_ERROR(kCipherTarget, "{}", text);
    return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::move(text)));
  }
  return std::move(output);
}

JniResult<CipherOutput> JavaOrvelantAesGcmEncryptCipher::do_final() {
  ORV_TRACE(kCipherTarget, "Calling do_final");
  std::optional<Streams> streams = std::exchange(streams_, std::nullopt);
  if (!streams) return std::unexpected(streams_dropped());
  ORV_TRACE(kCipherTarget, "Dropping input channel.");
  streams->close_input();
  auto item = sdk::receive_output_result(*streams);
  if (!item) return std::unexpected(to_java(item.error()));
  auto& [output, iv] = *item;
  if (output) ORV_TRACE(kCipherTarget, "Received output of size: {}", output->size());
  iv_ = std::move(iv);
  return std::move(output);
}

std::optional<core::Bytes> JavaOrvelantAesGcmEncryptCipher::get_iv() const {
  ORV_TRACE(kCipherTarget, "Calling get_iv");
  return iv_;
}

uint32_t JavaOrvelantAesGcmEncryptCipher::get_block_size() const {
  ORV_TRACE(kCipherTarget, "Calling get_block_size");
  return 1;
}

// ---- initialisers ----

JniResult<std::unique_ptr<Cipher>> aes_ecb_init(const JavaSession& session, const JavaKey& key, Direction direction,
                                                bool pkcs7_padded) {
  const CipherRow& row = kAesEcbRows[at(direction)][pkcs7_padded ? 1 : 0];
  log_entry(row);
  return start_cipher(session, key, row, std::nullopt, 16, [&](core::Session& s, const core::Key& k) {
    if (direction == Direction::Encrypt) return pkcs7_padded ? s.aes_ecb_pkcs7_encrypt(k) : s.aes_ecb_encrypt(k);
    return pkcs7_padded ? s.aes_ecb_pkcs7_decrypt(k) : s.aes_ecb_decrypt(k);
  });
}

JniResult<std::unique_ptr<Cipher>> aes_cbc_init(const JavaSession& session, const JavaKey& key, Direction direction,
                                                bool padded, std::span<const uint8_t> iv) {
  const CipherRow& row = kAesCbcRows[at(direction)][padded ? 1 : 0];
  log_entry(row);
  auto checked = iv16(iv, direction, row);
  if (!checked) return std::unexpected(std::move(checked).error());
  return start_cipher(session, key, row, core::Bytes(iv.begin(), iv.end()), 16,
                      [&](core::Session& s, const core::Key& k) {
                        if (direction == Direction::Encrypt) {
                          return padded ? s.aes_cbc_pkcs7_encrypt(k, *checked) : s.aes_cbc_encrypt(k, *checked);
                        }
                        return padded ? s.aes_cbc_pkcs7_decrypt(k, *checked) : s.aes_cbc_decrypt(k, *checked);
                      });
}

JniResult<std::unique_ptr<Cipher>> aes_ctr_init(const JavaSession& session, const JavaKey& key, Direction direction,
                                                std::span<const uint8_t> iv) {
  const CipherRow& row = kAesCtrRows[at(direction)];
  log_entry(row);
  auto checked = iv16(iv, direction, row);
  if (!checked) return std::unexpected(std::move(checked).error());
  return start_cipher(session, key, row, core::Bytes(iv.begin(), iv.end()), 16,
                      [&](core::Session& s, const core::Key& k) {
                        return direction == Direction::Encrypt ? s.aes_ctr_encrypt(k, kCtrCounterBits, *checked)
                                                               : s.aes_ctr_decrypt(k, kCtrCounterBits, *checked);
                      });
}

JniResult<std::unique_ptr<Cipher>> aes_gcm_decrypt_init(const JavaSession& session, const JavaKey& key,
                                                        std::span<const uint8_t> iv, std::span<const uint8_t> aad,
                                                        std::optional<int64_t> tag_length_bits) {
  log_entry(kAesGcmDecryptRow);
  auto tag = tag_length(tag_length_bits);
  if (!tag) return std::unexpected(std::move(tag).error());
  core::Bytes kept(iv.begin(), iv.end());
  return start_cipher(session, key, kAesGcmDecryptRow, kept, 1, [&](core::Session& s, const core::Key& k) {
    return s.decrypt_aes_gcm(k, core::Bytes(iv.begin(), iv.end()), core::Bytes(aad.begin(), aad.end()), *tag);
  });
}

JniResult<std::unique_ptr<Cipher>> aes_gcm_encrypt_init(const JavaSession& session, const JavaKey& key,
                                                        std::optional<std::span<const uint8_t>> iv,
                                                        std::span<const uint8_t> aad,
                                                        std::optional<int64_t> tag_length_bits) {
  ORV_TRACE(kAesGcmEncryptTarget, "Calling init");
  auto tag = tag_length(tag_length_bits);
  if (!tag) return std::unexpected(std::move(tag).error());
  std::optional<core::Bytes> given;
  if (iv) given.emplace(iv->begin(), iv->end());
  auto streams = start_operation(session, key, kAesGcmEncryptTarget, [&](core::Session& s, const core::Key& k) {
    return s.encrypt_aes_gcm(k, std::move(given), core::Bytes(aad.begin(), aad.end()), *tag);
  });
  if (!streams) return std::unexpected(std::move(streams).error());
  ORV_TRACE(kAesGcmEncryptTarget, "Provider call encrypt_aes_gcm succeeded");
  return std::make_unique<JavaOrvelantAesGcmEncryptCipher>(std::move(*streams));
}

// ---- signatures ----

namespace {

core::HashAlgorithm hash_of(core::DigestMechanism digest) {
  switch (digest) {
    case core::DigestMechanism::DigestSha1: return core::HashAlgorithm::Sha1;
    case core::DigestMechanism::DigestSha224: return core::HashAlgorithm::Sha224;
    case core::DigestMechanism::DigestSha256: return core::HashAlgorithm::Sha256;
    case core::DigestMechanism::DigestSha384: return core::HashAlgorithm::Sha384;
    case core::DigestMechanism::DigestSha512: return core::HashAlgorithm::Sha512;
  }
  return core::HashAlgorithm::Sha256;  // not reached
}

}  // namespace

JniResult<JavaSignatureWrapper> ecdsa_sign(const JavaSession& session, const JavaKey& key,
                                           std::optional<core::DigestMechanism> digest) {
  ORV_TRACE(kSignatureTarget, "Calling ecdsa_sign");
  auto streams = start_operation(session, key, kSignatureTarget, [&](core::Session& s, const core::Key& k) {
    return digest ? s.ecdsa_sign_with_digest(k, hash_of(*digest)) : s.ecdsa_sign_with_no_digest(k);
  });
  if (!streams) return std::unexpected(std::move(streams).error());
  return JavaSignatureWrapper{
      std::make_unique<SignContext<std::unique_ptr<core::EcdsaSignature>, core::EcdsaSignStreamError>>(
          std::move(*streams), digest),
      {}};
}

JniResult<JavaVerifyWrapper> ecdsa_verify(const JavaSession& session, const JavaKey& key,
                                          std::optional<core::DigestMechanism> digest) {
  ORV_TRACE(kSignatureTarget, "Calling ecdsa_verify");
  auto streams = start_operation(session, key, kSignatureTarget, [&](core::Session& s, const core::Key& k) {
    return digest ? s.ecdsa_verify_with_digest(k, hash_of(*digest)) : s.ecdsa_verify_with_no_digest(k);
  });
  if (!streams) return std::unexpected(std::move(streams).error());
  return JavaVerifyWrapper{std::make_unique<VerifyContext<core::EcdsaVerifyStreamError>>(std::move(*streams), digest), {}};
}

// ---- MACs ----

JniResult<JavaHmacSignWrapper> hmac_sign(const JavaSession& session, const JavaKey& key, core::HashAlgorithm hash) {
  auto streams = start_operation(
      session, key, kMacTarget, [&](core::Session& s, const core::Key& k) { return s.hmac_sign(k, hash); }, true);
  if (!streams) return std::unexpected(std::move(streams).error());
  return JavaHmacSignWrapper(std::move(*streams));
}

JniResult<JavaAesCmacSignWrapper> aes_cmac_sign(const JavaSession& session, const JavaKey& key) {
  auto streams = start_operation(
      session, key, kMacTarget, [&](core::Session& s, const core::Key& k) { return s.cmac_sign(k); }, true);
  if (!streams) return std::unexpected(std::move(streams).error());
  return JavaAesCmacSignWrapper(std::move(*streams));
}

}  // namespace orvelant::jni
