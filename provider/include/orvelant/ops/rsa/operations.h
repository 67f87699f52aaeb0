// The RSA operations of a session on HSM keys, as streaming operations on the operation loop:
// PKCS#1 v1.5 signature and verification (with a host digest or over the caller's block),
// encryption and decryption, sign-recover and verify-recover; OAEP; PSS with the encoding done on
// the host.
//
// Updates only collect on the host; the final step sends one request over the whole message. The
// modulus size k comes from a key check by initialisation request at set-up (always for PSS;
// otherwise when the provider option `validate_key_at_init` is set, else k is 512). A refused
// update is final for the operation: later items and the end of input answer it again and
// nothing is sent.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/core/rsa_operations.h"

namespace orvelant::ops::rsa {

using core::AsyncResult;

// A modulus too small for PKCS#1 v1.5 padding (11 bytes): encryption's, and the signature's and
// sign-recover's. Each travels inside its operation's internal error.
#define ORV_MODULUS_TOO_SMALL_ERROR(Name, Text)                                      \
  struct Name##Kinds {                                                               \
    static constexpr std::string_view kTypeName = #Name;                             \
    enum class Kind : uint8_t { DataBufferTooLarge /* modulus size */ };             \
    static constexpr Kind kLast = Kind::DataBufferTooLarge;                          \
    static constexpr core::KindRow kVariants[] = {                                   \
        core::caller_row("DataBufferTooLarge", Text),                                \
    };                                                                               \
  };                                                                                 \
  using Name = core::ErrorFamily<Name##Kinds>
ORV_MODULUS_TOO_SMALL_ERROR(CalculateRsaPkcsInputLength, "Modulus length too small for RSA PKCS operation: {}.");
ORV_MODULUS_TOO_SMALL_ERROR(CalculateInputLengthError, "Modulus length too small for the Rsa pkcs operation: {}.");
#undef ORV_MODULUS_TOO_SMALL_ERROR

// ---- PKCS#1 v1.5 ----
AsyncResult<core::SignStreams<core::RsaPkcsSignStreamError>, core::rsa_pkcs::sign_verify::OperationError>
rsa_pkcs_sign(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
              std::optional<core::HashAlgorithm> digest);
AsyncResult<core::VerifyStreams<core::RsaPkcsVerifyStreamError>, core::rsa_pkcs::sign_verify::OperationError>
rsa_pkcs_verify(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                std::optional<core::HashAlgorithm> digest);
core::RsaPkcsEncryptDecrypt::Result rsa_pkcs_encrypt(std::shared_ptr<cluster::VorlinSession> session,
                                                     const core::Key& key);
core::RsaPkcsEncryptDecrypt::Result rsa_pkcs_decrypt(std::shared_ptr<cluster::VorlinSession> session,
                                                     const core::Key& key);

// Sign-recover: the HSM signs the collected block (at most k - 11 bytes) with PKCS#1 v1.5 type-1
// padding. Verify-recover: the HSM opens the signature with the public key and gives back the
// block. The final steps hold the pending buffer for the whole request.
AsyncResult<core::SignRecoverStreams<core::rsa_pkcs::sign_recover_verify_recover::StreamError>,
            core::rsa_pkcs::sign_recover_verify_recover::OperationError>
rsa_pkcs_sign_recover(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key);
AsyncResult<core::VerifyRecoverStreams<core::rsa_pkcs::sign_recover_verify_recover::StreamError>,
            core::rsa_pkcs::sign_recover_verify_recover::OperationError>
rsa_pkcs_verify_recover(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key);

// ---- OAEP ----
core::RsaPkcsOaepEncryptDecrypt::Result rsa_pkcs_oaep_encrypt(std::shared_ptr<cluster::VorlinSession> session,
                                                              const core::Key& key, core::RsaPkcsOaepParams params);
core::RsaPkcsOaepEncryptDecrypt::Result rsa_pkcs_oaep_decrypt(std::shared_ptr<cluster::VorlinSession> session,
                                                              const core::Key& key, core::RsaPkcsOaepParams params);

// ---- PSS ----
core::RsaPkcsPssSignVerify::SignResult rsa_pkcs_pss_sign(std::shared_ptr<cluster::VorlinSession> session,
                                                         const core::Key& key, uint64_t salt_length,
                                                         core::HashAlgorithm hash, bool with_digest);
core::RsaPkcsPssSignVerify::VerifyResult rsa_pkcs_pss_verify(std::shared_ptr<cluster::VorlinSession> session,
                                                             const core::Key& key, uint64_t salt_length,
                                                             core::HashAlgorithm hash, bool with_digest);

// ---- raw RSA ----
//
// The key check (the sign-, verify-, encrypt- or decrypt-init request) runs at set-up when the
// provider option asks for it, else once at the end of input, before anything else is sent: a
// key the HSM refuses never sees the message. The checked forms also read the key's public
// modulus (unless the caller gives it) from set-up on, and send the message only when it is,
// read as an unsigned big-endian number, below that modulus.

// Why the public modulus could not be read, or why the message is not below it. `Failure`
// carries a text that is logged when the error becomes a stream error (Provider(FunctionFailed)).
struct ModulusValidationErrorKinds {
  static constexpr std::string_view kTypeName = "ModulusValidationError";
  enum class Kind : uint8_t { Failure /* text */, Data, KeyUsage, Authentication, Device, Session };
  static constexpr Kind kLast = Kind::Session;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("Failure", "{}"),     core::wraps_common("Data"),   core::wraps_common("KeyUsage"),
      core::wraps_common("Authentication"), core::wraps_common("Device"), core::wraps_common("Session"),
  };
};
using ModulusValidationError = core::ErrorFamily<ModulusValidationErrorKinds>;

// Succeeds when `modulus` > `data`, both unsigned big-endian (leading zeros allowed, empty is
// zero); Data(DataLenRange) when the data is not below the modulus.
std::expected<void, ModulusValidationError> validate_input_data(std::span<const uint8_t> modulus,
                                                                std::span<const uint8_t> data);

// `checked`: compare the message with `public_modulus` (read from the HSM when absent).
core::RsaNoPaddingSignVerify::SignResult rsa_no_padding_sign(std::shared_ptr<cluster::VorlinSession> session,
                                                             const core::Key& key, bool checked,
                                                             core::RsaNoPaddingConfig public_modulus);
core::RsaNoPaddingSignVerify::VerifyResult rsa_no_padding_verify(std::shared_ptr<cluster::VorlinSession> session,
                                                                 const core::Key& key);
core::RsaNoPaddingEncryptDecrypt::EncryptResult rsa_no_padding_public_key_encrypt(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, bool checked,
    core::RsaNoPaddingConfig public_modulus);
core::RsaNoPaddingEncryptDecrypt::DecryptResult rsa_no_padding_private_key_decrypt(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key);

}  // namespace orvelant::ops::rsa
