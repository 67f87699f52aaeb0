// The native objects behind the Java streaming classes: OrvelantCipher (the Cipher interface),
// OrvelantSignature (Signature), OrvelantVerify (Verify), OrvelantDigest, HmacSign and AesCmacSign.
//
// Each holds the channel ends of one running operation of the provider and exchanges exactly one
// item per call with it: an `update` sends one chunk and waits for one output item, the final step
// ends the input and waits for the last item, after which the object holds no channels and every
// further streaming call fails with "Implementation error: Trying to access streams which are
// already dropped.". Every call runs on the calling Java thread, which waits in block_on.
//
// One native call at a time: each object's gate is held by every native for the whole call (its
// class is one of one call at a time, handles.h), so that two Java threads driving one object
// cannot race on its channel ends (a Java thread holds it across block_on, never a runtime worker).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "orvelant/core/session.h"
#include "orvelant/core/streams.h"
#include "orvelant/jni/handles.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/jni/stream_errors.h"
#include "orvelant/jni/values.h"
#include "orvelant/jni/wrap_errors.h"
#include "orvelant/sdk/buffer_utils.h"
#include "orvelant/sdk/event_loop.h"
#include "orvelant/util/log.h"

namespace orvelant::jni {

inline constexpr std::string_view kCipherTarget = "orvelant_jce::jni_lib::cipher";
inline constexpr std::string_view kSignatureTarget = "orvelant_jce::jni_lib::signature";
inline constexpr std::string_view kMacTarget = "orvelant_jce::jni_lib::mac";

inline constexpr std::string_view kStreamsDroppedText =
    "Implementation error: Trying to access streams which are already dropped.";
inline constexpr std::string_view kNotInThisModeText = "Operation not available for this cipher mode.";
inline constexpr std::string_view kInputClosedText =
    "Channel unexpectedly closed while trying to send data on input stream.";
// The channel's own send-failure text (digests, MACs, the AES-GCM encryption).
inline constexpr std::string_view kChannelClosedText = "channel closed";
inline constexpr std::string_view kSpawnBlockingText =
    "Internal error: Spawn blocking failed because runtime not initialized";
inline constexpr std::string_view kOutOfRangeText = "out of range integral type conversion attempted";

inline ThrowJavaException streams_dropped() {
  return exc::InternalException::UNEXPECTED_ERROR(std::string(kStreamsDroppedText));
}
inline ThrowJavaException not_in_this_mode() {
  return exc::InternalException::UNEXPECTED_ERROR(std::string(kNotInThisModeText));
}

// Drops the whole stream of an unfinished operation: the output end goes first, then the input
// ends, so the operation's task always wakes to a stream nobody reads. Its final step runs once
// and its item is discarded with the "Unable to finalize operation" warning, however soon the task
// runs (ending the input first would let a quick final step deliver into the receiver just before
// it goes).
template <typename Streams>
void close_streams(std::optional<Streams>& streams) {
  if (!streams) return;
  auto [input, output] = std::move(*streams).streams();
  streams.reset();
  {
    const auto receiver = std::move(output);
  }
  input.reset();
}

// ---- ciphers ----

// Output of a cipher step: absent when the step produced nothing. Wiping storage: a decryption's
// output is cleansed once it has been copied into the Java array.
using CipherOutput = std::optional<core::StreamBytes>;

class Cipher {
 public:
  virtual ~Cipher() = default;
  // `input` is the caller's own copy of the chunk: it goes on to the HSM as it is.
  virtual JniResult<CipherOutput> update(util::SecureBytes input) = 0;
  virtual JniResult<CipherOutput> do_final() = 0;
  virtual std::optional<core::Bytes> get_iv() const = 0;
  virtual uint32_t get_block_size() const = 0;
  virtual JniResult<int32_t> get_output_size(int32_t input_length, bool is_final) = 0;
  // The wrapping key, then the key to be wrapped.
  virtual JniResult<core::Bytes> wrap(const JavaKey& wrapping_key, const JavaKey& key_to_wrap) = 0;
};

// The expected output length of the streams' operation for `input_length` more bytes, narrowed to
// a Java int. A calculator error converts as the bare stream error.
template <typename Streams>
JniResult<int32_t> expected_output_size(Streams* streams, int32_t input_length, bool is_final) {
  ORV_TRACE(kCipherTarget, "Calling get_output_size");
  if (streams == nullptr) return std::unexpected(streams_dropped());
  if (input_length < 0) {
    return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(
        fmt::format("Implementation error: Error converting input length to u64. Error: {}", kOutOfRangeText)));
  }
  auto length = sdk::block_on(streams->get_expected_output_length(static_cast<uint64_t>(input_length), is_final));
  if (!length) return std::unexpected(runtime_missing(kCipherTarget, std::string(kSpawnBlockingText)));
  if (!*length) return std::unexpected(to_java(length->error()));
  if (**length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    ORV_ERROR(kCipherTarget, "Failed to convert expected output length to i32. Error: {}", kOutOfRangeText);
    return std::unexpected(exc::DataException::DATA_LEN_RANGE());
  }
  return static_cast<int32_t>(**length);
}

// A streaming encryption or decryption (E: the mechanism's stream error).
template <typename E>
class CipherEncryptDecryptContext final : public Cipher {
 public:
  using Streams = core::CipherStreams<E>;
  CipherEncryptDecryptContext(std::optional<core::Bytes> iv, Streams streams, uint32_t block_size)
      : iv_(std::move(iv)), streams_(std::move(streams)), block_size_(block_size) {}
  ~CipherEncryptDecryptContext() override { close_streams(streams_); }
  CipherEncryptDecryptContext(const CipherEncryptDecryptContext&) = delete;
  CipherEncryptDecryptContext& operator=(const CipherEncryptDecryptContext&) = delete;

  JniResult<CipherOutput> update(util::SecureBytes input) override {
    ORV_TRACE(kCipherTarget, "Calling update");
    if (!streams_) return std::unexpected(streams_dropped());
    ORV_TRACE(kCipherTarget, "Sending data(length: {}) on input channel", input.size());
    if (!streams_->send(std::move(input))) {
      return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(kInputClosedText)));
    }
    return received(*streams_);
  }
  JniResult<CipherOutput> do_final() override {
    ORV_TRACE(kCipherTarget, "Calling do_final");
    std::optional<Streams> streams = std::exchange(streams_, std::nullopt);
    if (!streams) return std::unexpected(streams_dropped());
    ORV_TRACE(kCipherTarget, "Dropping input channel.");
    streams->close_input();
    return received(*streams);
  }
  std::optional<core::Bytes> get_iv() const override {
    ORV_TRACE(kCipherTarget, "Calling get_iv");
    return iv_;
  }
  uint32_t get_block_size() const override {
    ORV_TRACE(kCipherTarget, "Calling get_block_size");
    return block_size_;
  }
  JniResult<int32_t> get_output_size(int32_t input_length, bool is_final) override {
    return expected_output_size(streams_ ? &*streams_ : nullptr, input_length, is_final);
  }
  JniResult<core::Bytes> wrap(const JavaKey&, const JavaKey&) override { return std::unexpected(not_in_this_mode()); }

 private:
  static JniResult<CipherOutput> received(Streams& streams) {
    auto item = sdk::receive_output_result(streams);
    if (!item) return std::unexpected(to_java(item.error()));
    if (*item) ORV_TRACE(kCipherTarget, "Received output of size: {}", (*item)->size());
    return std::move(*item);
  }

  std::optional<core::Bytes> iv_;
  std::optional<Streams> streams_;
  uint32_t block_size_;
};

// AES-GCM encryption: the IV the operation used comes with its final output; the cipher keeps it.
class JavaOrvelantAesGcmEncryptCipher final : public Cipher {
 public:
  using Streams = core::GcmEncryptStreams<core::aes_gcm::StreamError>;
  explicit JavaOrvelantAesGcmEncryptCipher(Streams streams) : streams_(std::move(streams)) {}
  ~JavaOrvelantAesGcmEncryptCipher() override { close_streams(streams_); }
  JavaOrvelantAesGcmEncryptCipher(const JavaOrvelantAesGcmEncryptCipher&) = delete;
  JavaOrvelantAesGcmEncryptCipher& operator=(const JavaOrvelantAesGcmEncryptCipher&) = delete;

  JniResult<CipherOutput> update(util::SecureBytes input) override;
  JniResult<CipherOutput> do_final() override;
  std::optional<core::Bytes> get_iv() const override;
  uint32_t get_block_size() const override;
  JniResult<int32_t> get_output_size(int32_t input_length, bool is_final) override {
    return expected_output_size(streams_ ? &*streams_ : nullptr, input_length, is_final);
  }
  JniResult<core::Bytes> wrap(const JavaKey&, const JavaKey&) override { return std::unexpected(not_in_this_mode()); }

 private:
  std::optional<core::Bytes> iv_;
  std::optional<Streams> streams_;
};

// A cipher in unwrap mode: it only reports the IV and block size the Java cipher was set up with;
// the unwrap itself runs through an unwrap key builder.
class CipherUnwrapContext final : public Cipher {
 public:
  CipherUnwrapContext(std::optional<core::Bytes> iv, uint32_t block_size) : iv_(std::move(iv)), block_size_(block_size) {}

  JniResult<CipherOutput> update(util::SecureBytes) override { return std::unexpected(not_in_this_mode()); }
  JniResult<CipherOutput> do_final() override { return std::unexpected(not_in_this_mode()); }
  std::optional<core::Bytes> get_iv() const override { return iv_; }
  uint32_t get_block_size() const override { return block_size_; }
  JniResult<int32_t> get_output_size(int32_t, bool) override { return std::unexpected(not_in_this_mode()); }
  JniResult<core::Bytes> wrap(const JavaKey&, const JavaKey&) override { return std::unexpected(not_in_this_mode()); }

 private:
  std::optional<core::Bytes> iv_;
  uint32_t block_size_;
};

// Wraps `key_to_wrap` under `wrapping_key` through a wrap-key context, waiting for the HSM.
template <typename Context>
JniResult<core::Bytes> wrap_with(Context& context, const JavaKey& wrapping_key, const JavaKey& key_to_wrap) {
  const auto wrapping = wrapping_key.get();
  const auto wrapped_key = key_to_wrap.get();
  if (!wrapping || !wrapped_key) return std::unexpected(exc::KeyUsageException::KEY_NOT_FOUND());
  auto wrapped = sdk::block_on(context.wrap(*wrapping, *wrapped_key));
  if (!wrapped) return std::unexpected(runtime_missing(kCipherTarget, std::string(kSpawnBlockingText)));
  if (!*wrapped) return std::unexpected(to_java(wrapped->error()));
  return std::move(**wrapped);
}

inline uint32_t block_size_of(std::optional<uint8_t> size) { return size.value_or(0); }
inline uint32_t block_size_of(uint8_t size) { return size; }

// A cipher in wrap mode over the session's wrap-key context of one mechanism (no state: it wraps
// as often as it is asked).
template <typename Context>
class WrapModeCipher final : public Cipher {
 public:
  explicit WrapModeCipher(std::unique_ptr<Context> context) : context_(std::move(context)) {}

  JniResult<CipherOutput> update(util::SecureBytes) override { return std::unexpected(not_in_this_mode()); }
  JniResult<CipherOutput> do_final() override { return std::unexpected(not_in_this_mode()); }
  std::optional<core::Bytes> get_iv() const override { return context_->iv(); }
  uint32_t get_block_size() const override { return block_size_of(context_->block_size()); }
  JniResult<int32_t> get_output_size(int32_t, bool) override { return std::unexpected(not_in_this_mode()); }
  JniResult<core::Bytes> wrap(const JavaKey& wrapping_key, const JavaKey& key_to_wrap) override {
    return wrap_with(*context_, wrapping_key, key_to_wrap);
  }

 private:
  std::unique_ptr<Context> context_;
};
// AES key wrap (three paddings), RSA-AES, RSA-OAEP and RSA PKCS#1 v1.5; AES-GCM.
using CipherWrapContext = WrapModeCipher<core::WrapKeyContext>;
using JavaOrvelantAesGcmWrapCipher = WrapModeCipher<core::AesGcmWrapKeyContext>;

// Behind an OrvelantCipher.
struct JavaCipherWrapper {
  std::unique_ptr<Cipher> cipher;
};

// An AES-GCM tag length in bits: absent stays absent, a negative one is refused (0 passes).
JniResult<std::optional<uint64_t>> tag_length(std::optional<int64_t> bits);

// The streaming initialisers: each checks its parameters, takes the session and the key, starts
// the operation and waits for its streams.
enum class Direction : uint8_t { Encrypt, Decrypt };
JniResult<std::unique_ptr<Cipher>> aes_ecb_init(const JavaSession& session, const JavaKey& key, Direction direction,
                                                bool pkcs7_padded);
JniResult<std::unique_ptr<Cipher>> aes_cbc_init(const JavaSession& session, const JavaKey& key, Direction direction,
                                                bool padded, std::span<const uint8_t> iv);
// The IV is the initial counter block (a 32-bit counter).
JniResult<std::unique_ptr<Cipher>> aes_ctr_init(const JavaSession& session, const JavaKey& key, Direction direction,
                                                std::span<const uint8_t> iv);
JniResult<std::unique_ptr<Cipher>> aes_gcm_decrypt_init(const JavaSession& session, const JavaKey& key,
                                                        std::span<const uint8_t> iv, std::span<const uint8_t> aad,
                                                        std::optional<int64_t> tag_length_bits);
// No IV: the HSM chooses it, and the cipher reports it after doFinal.
JniResult<std::unique_ptr<Cipher>> aes_gcm_encrypt_init(const JavaSession& session, const JavaKey& key,
                                                        std::optional<std::span<const uint8_t>> iv,
                                                        std::span<const uint8_t> aad,
                                                        std::optional<int64_t> tag_length_bits);

// Triple-DES: the IV of CBC is one block of 8 bytes.
JniResult<std::unique_ptr<Cipher>> des3_ecb_init(const JavaSession& session, const JavaKey& key, Direction direction,
                                                 bool pkcs7_padded);
JniResult<std::unique_ptr<Cipher>> des3_cbc_init(const JavaSession& session, const JavaKey& key, Direction direction,
                                                 bool padded, std::span<const uint8_t> iv);
// Triple-DES DUKPT decryption under a base derivation key: the KSN (10 bytes) and, for CBC, the IV
// (8 bytes) are required; the key size and the BDK type are passed on as the caller chose them.
enum class DukptMode : uint8_t { Ecb, Cbc };
struct DukptParameters {
  DukptMode mode;
  std::optional<std::span<const uint8_t>> iv;  // CBC only
  uint8_t key_size;
  std::optional<std::span<const uint8_t>> ksn;
  uint8_t bdk_type;
};
JniResult<std::unique_ptr<Cipher>> des3_dukpt_decrypt_init(const JavaSession& session, const JavaKey& key,
                                                           const DukptParameters& parameters);
// RSA PKCS#1 v1.5 and OAEP (the message digest, then the MGF1 digest): one block of output per
// final step.
JniResult<std::unique_ptr<Cipher>> rsa_pkcs_init(const JavaSession& session, const JavaKey& key, Direction direction);
// Raw RSA: the public-key encryption is the checked one, without its configuration value.
JniResult<std::unique_ptr<Cipher>> rsa_no_padding_init(const JavaSession& session, const JavaKey& key,
                                                       Direction direction);
JniResult<std::unique_ptr<Cipher>> rsa_pkcs_oaep_init(const JavaSession& session, const JavaKey& key,
                                                      Direction direction, core::HashAlgorithm digest,
                                                      core::HashAlgorithm mgf);

// ---- signatures and verifications ----

class Signature {
 public:
  virtual ~Signature() = default;
  virtual JniResult<void> update(util::SecureBytes data) = 0;  // the caller's own copy
  virtual JniResult<core::Bytes> complete() = 0;
};

class Verify {
 public:
  virtual ~Verify() = default;
  virtual JniResult<void> update(util::SecureBytes data) = 0;  // the caller's own copy
  // True when the signature verified, false for the other outcome.
  virtual JniResult<bool> complete(std::span<const uint8_t> signature) = 0;
};

inline constexpr std::string_view kCompleteOnUpdateText =
    "Unexpected received complete status on Signature update operation.";
inline constexpr std::string_view kStillInProgressText =
    "Output stream is unexpectedly still in progress after Signature complete operation.";
inline constexpr std::string_view kCompleteOnSignatureText =
    "Output stream unexpectedly returned complete on Verify operation";

// The form in which Java receives a signature of type T: the bytes as they are, or, for ECDSA,
// the DER ECDSA-Sig-Value.
template <typename T>
struct JceSignature;
template <>
struct JceSignature<core::Bytes> {
  static JniResult<core::Bytes> of(core::Bytes signature) { return signature; }
};
template <>
struct JceSignature<std::unique_ptr<core::EcdsaSignature>> {
  static JniResult<core::Bytes> of(std::unique_ptr<core::EcdsaSignature> signature) {
    auto der = std::move(*signature).into_concatenated_der_encoded_byte_array();
    if (!der) {
      return std::unexpected(
          exc::InternalException::UNEXPECTED_ERROR("Failed to convert provider signature into JceSignature"));
    }
    return core::Bytes(der->begin(), der->end());
  }
};

// A signing stream (T: the signature type, E: the stream error).
template <typename T, typename E>
class SignContext final : public Signature {
 public:
  using Streams = core::SignStreams<E, T>;
  SignContext(Streams streams, std::optional<core::DigestMechanism> digest)
      : streams_(std::move(streams)), digest_(digest) {}
  ~SignContext() override { close_streams(streams_); }
  SignContext(const SignContext&) = delete;
  SignContext& operator=(const SignContext&) = delete;

  JniResult<void> update(util::SecureBytes data) override {
    if (!streams_) return std::unexpected(streams_dropped());
    ORV_TRACE(kSignatureTarget, "Sending data (length: {}) on input channel", data.size());
    if (!streams_->send(std::move(data))) {
      return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(kInputClosedText)));
    }
    auto status = sdk::receive_output_result(*streams_);
    if (!status) return std::unexpected(to_java(status.error()));
    if (status->is_complete()) {
      return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(kCompleteOnUpdateText)));
    }
    return {};
  }
  JniResult<core::Bytes> complete() override {
    std::optional<Streams> streams = std::exchange(streams_, std::nullopt);
    if (!streams) return std::unexpected(streams_dropped());
    ORV_TRACE(kSignatureTarget, "Dropping input channel.");
    streams->close_input();
    auto status = sdk::receive_output_result(*streams);
    if (!status) return std::unexpected(to_java(status.error()));
    if (!status->is_complete()) {
      return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(kStillInProgressText)));
    }
    return JceSignature<T>::of(std::move(*status->signature));
  }
  std::optional<core::DigestMechanism> digest_mechanism() const { return digest_; }

 private:
  std::optional<Streams> streams_;
  std::optional<core::DigestMechanism> digest_;
};

// A verification stream (E: the stream error).
template <typename E>
class VerifyContext final : public Verify {
 public:
  using Streams = core::VerifyStreams<E>;
  VerifyContext(Streams streams, std::optional<core::DigestMechanism> digest)
      : streams_(std::move(streams)), digest_(digest) {}
  ~VerifyContext() override { close_streams(streams_); }
  VerifyContext(const VerifyContext&) = delete;
  VerifyContext& operator=(const VerifyContext&) = delete;

  JniResult<void> update(util::SecureBytes data) override {
    if (!streams_) return std::unexpected(streams_dropped());
    ORV_TRACE(kSignatureTarget, "Sending data(length: {}) on input channel", data.size());
    if (!streams_->send(core::VerifyInputData::data(std::move(data)))) {
      return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(kInputClosedText)));
    }
    auto status = sdk::receive_output_result(*streams_);
    if (!status) return std::unexpected(to_java(status.error()));
    if (*status != core::VerifyStatus::InProgress) {
      return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(kCompleteOnUpdateText)));
    }
    return {};
  }
  JniResult<bool> complete(std::span<const uint8_t> signature) override {
    std::optional<Streams> streams = std::exchange(streams_, std::nullopt);
    if (!streams) return std::unexpected(streams_dropped());
    ORV_TRACE(kSignatureTarget, "Sending data (length: {}) on input channel", signature.size());
    if (!streams->send(core::VerifyInputData::signature(util::secure_copy(signature)))) {
      return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(kInputClosedText)));
    }
    auto first = sdk::receive_output_result(*streams);
    if (!first) return std::unexpected(to_java(first.error()));
    if (*first != core::VerifyStatus::InProgress) {
      return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(kCompleteOnSignatureText)));
    }
    streams->close_input();
    auto outcome = sdk::receive_output_result(*streams);
    if (!outcome) return std::unexpected(to_java(outcome.error()));
    if (*outcome == core::VerifyStatus::InProgress) {
      return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(kStillInProgressText)));
    }
    return *outcome == core::VerifyStatus::Valid;
  }
  std::optional<core::DigestMechanism> digest_mechanism() const { return digest_; }

 private:
  std::optional<Streams> streams_;
  std::optional<core::DigestMechanism> digest_;
};

// Behind an OrvelantSignature and an OrvelantVerify.
struct JavaSignatureWrapper {
  std::unique_ptr<Signature> signature;
};
struct JavaVerifyWrapper {
  std::unique_ptr<Verify> verify;
};

// The ECDSA and RSA PKCS#1 v1.5 entries: without a digest mechanism the message is signed or
// verified as given (the caller's digest), with one it is hashed first.
JniResult<JavaSignatureWrapper> ecdsa_sign(const JavaSession& session, const JavaKey& key,
                                           std::optional<core::DigestMechanism> digest);
JniResult<JavaVerifyWrapper> ecdsa_verify(const JavaSession& session, const JavaKey& key,
                                          std::optional<core::DigestMechanism> digest);
JniResult<JavaSignatureWrapper> rsa_pkcs_sign(const JavaSession& session, const JavaKey& key,
                                              std::optional<core::DigestMechanism> digest);
JniResult<JavaVerifyWrapper> rsa_pkcs_verify(const JavaSession& session, const JavaKey& key,
                                             std::optional<core::DigestMechanism> digest);
// RSA-PSS always hashes the message with `digest` (also the MGF1 digest).
JniResult<JavaSignatureWrapper> rsa_pkcs_pss_sign(const JavaSession& session, const JavaKey& key, uint64_t salt_length,
                                                  core::DigestMechanism digest);
JniResult<JavaVerifyWrapper> rsa_pkcs_pss_verify(const JavaSession& session, const JavaKey& key, uint64_t salt_length,
                                                 core::DigestMechanism digest);

// ---- digests and MACs ----

// What tells a digest and a MAC apart on one stream of chunks that ends with one value.
struct DigestValue {
  using Streams = core::DigestStreams;
  static constexpr std::string_view kUnexpectedBytesText = "Did not expect byte response from in progress digest operation.";
  static constexpr std::string_view kNoBytesText = "No bytes returned after finalizing the digest operation.";
  static core::Bytes chunk(std::span<const uint8_t> data) { return {data.begin(), data.end()}; }
  static std::optional<core::Bytes> bytes_of(std::optional<core::Bytes> item) { return item; }
};
template <typename E>
struct MacValue {
  using Streams = core::SignStreams<E>;
  static constexpr std::string_view kUnexpectedBytesText = "Did not expect byte response from in progress MAC operation.";
  static constexpr std::string_view kNoBytesText = "No bytes returned after finalizing the MAC operation.";
  static core::StreamBytes chunk(std::span<const uint8_t> data) { return util::secure_copy(data); }
  static std::optional<core::Bytes> bytes_of(core::SignStatus<> status) { return std::move(status.signature); }
};

// A digest or MAC stream: chunks in, one value at the end.
template <typename Value>
class ValueStream {
 public:
  using Streams = typename Value::Streams;
  explicit ValueStream(Streams streams) : held_(std::make_unique<std::optional<Streams>>(std::move(streams))) {}
  ~ValueStream() {
    if (held_) close_streams(*held_);
  }
  ValueStream(ValueStream&&) noexcept = default;
  ValueStream& operator=(ValueStream&&) = delete;
  ValueStream(const ValueStream&) = delete;
  ValueStream& operator=(const ValueStream&) = delete;

  JniResult<void> update(std::span<const uint8_t> data) {
    std::optional<Streams>& streams_ = *held_;
    if (!streams_) return std::unexpected(streams_dropped());
    ORV_TRACE(kMacTarget, "Sending data(length: {}) on input channel", data.size());
    if (!streams_->send(Value::chunk(data))) {
      return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(kChannelClosedText)));
    }
    auto item = sdk::receive_output_result(*streams_);
    if (!item) return std::unexpected(to_java(item.error()));
    if (auto bytes = Value::bytes_of(std::move(*item))) {
      ORV_TRACE(kMacTarget, "Received unexpected output of size: {}", bytes->size());
      return std::unexpected(exc::InternalException::INTERNAL_ERROR(std::string(Value::kUnexpectedBytesText)));
    }
    return {};
  }
  JniResult<core::Bytes> do_final() {
    std::optional<Streams> streams = std::exchange(*held_, std::nullopt);
    if (!streams) return std::unexpected(streams_dropped());
    ORV_TRACE(kMacTarget, "Dropping input channel.");
    streams->close_input();
    auto item = sdk::receive_output_result(*streams);
    if (!item) return std::unexpected(to_java(item.error()));
    auto bytes = Value::bytes_of(std::move(*item));
    if (!bytes) return std::unexpected(exc::InternalException::INTERNAL_ERROR(std::string(Value::kNoBytesText)));
    ORV_TRACE(kMacTarget, "Received output of size: {}", bytes->size());
    return std::move(*bytes);
  }

 private:
  // On the heap, so that moving the object into its handle moves a pointer.
  std::unique_ptr<std::optional<Streams>> held_;
};

// Behind an OrvelantDigest, an HmacSign and an AesCmacSign.
struct JavaDigestWrapper : ValueStream<DigestValue> {
  using ValueStream::ValueStream;
};
struct JavaHmacSignWrapper : ValueStream<MacValue<core::HmacSignStreamError>> {
  using ValueStream::ValueStream;
};
struct JavaAesCmacSignWrapper : ValueStream<MacValue<core::CmacSignStreamError>> {
  using ValueStream::ValueStream;
};

// The MAC entries of the session (a missing runtime is an INTERNAL_ERROR here).
JniResult<JavaHmacSignWrapper> hmac_sign(const JavaSession& session, const JavaKey& key, core::HashAlgorithm hash);
JniResult<JavaAesCmacSignWrapper> aes_cmac_sign(const JavaSession& session, const JavaKey& key);

template <>
struct HandleTraits<JavaCipherWrapper> {
  static constexpr std::string_view kJavaClass = "OrvelantCipher";
  static constexpr bool kOneCallAtATime = true;
};
template <>
struct HandleTraits<JavaSignatureWrapper> {
  static constexpr std::string_view kJavaClass = "OrvelantSignature";
  static constexpr bool kOneCallAtATime = true;
};
template <>
struct HandleTraits<JavaVerifyWrapper> {
  static constexpr std::string_view kJavaClass = "OrvelantVerify";
  static constexpr bool kOneCallAtATime = true;
};
template <>
struct HandleTraits<JavaDigestWrapper> {
  static constexpr std::string_view kJavaClass = "OrvelantDigest";
  static constexpr bool kOneCallAtATime = true;
};
template <>
struct HandleTraits<JavaHmacSignWrapper> {
  static constexpr std::string_view kJavaClass = "HmacSign";
  static constexpr bool kOneCallAtATime = true;
};
template <>
struct HandleTraits<JavaAesCmacSignWrapper> {
  static constexpr std::string_view kJavaClass = "AesCmacSign";
  static constexpr bool kOneCallAtATime = true;
};

}  // namespace orvelant::jni
