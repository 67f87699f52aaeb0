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

#include "orvelant/cluster/provider_session.h"
#include "orvelant/core/rsa_operations.h"

namespace orvelant::ops::rsa {

using core::AsyncResult;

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

}  // namespace orvelant::ops::rsa
