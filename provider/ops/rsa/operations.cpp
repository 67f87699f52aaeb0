// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "orvelant/ops/rsa/operations.h"

#include <asio/this_coro.hpp>
#include <openssl/crypto.h>

#include <utility>

#include "firmware.h"
#include "frame.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/crypto/digest_info.h"
#include "orvelant/ops/cipher/validate_key.h"
#include "orvelant/ops/digest.h"
#include "orvelant/ops/engine/metrics.h"
#include "orvelant/zeph1/rsa.h"

namespace orvelant::ops::rsa {

namespace {

using core::RsaPkcsEncryptDecryptStreamError;
using core::RsaPkcsOaepEncryptDecryptStreamError;
using core::RsaPkcsOaepOperationError;
using core::RsaPkcsPssSignStreamError;
using core::RsaPkcsPssVerifyStreamError;
using core::RsaPkcsSignStreamError;
using core::RsaPkcsVerifyStreamError;
using SignVerifyError = core::rsa_pkcs::sign_verify::OperationError;
using EncryptDecryptError = core::rsa_pkcs::encrypt_decrypt::OperationError;
using PssError = core::rsa_pkcs_pss::OperationError;
using detail::firmware_of;
using detail::reported;
using detail::RsaLengthCalculator;
namespace zrsa = zeph1::rsa;

// Set-up of both signature directions logs under this target; once the verification streams run,
// their lines move to the narrower target below.
constexpr std::string_view kPkcsSignVerifyTarget = "orvelant_provider::zeph1::session::rsa_pkcs::sign_verify";
constexpr std::string_view kPkcsVerifyTarget =
    "orvelant_provider::zeph1::session::rsa_pkcs::sign_verify::verify::common";
constexpr std::string_view kPkcsCipherTarget = "orvelant_provider::zeph1::session::rsa_pkcs::encrypt_decrypt";
constexpr std::string_view kOaepSetUpTarget = "orvelant_provider::zeph1::session::rsa_pkcs_oaep";
constexpr std::string_view kOaepDecryptTarget = "orvelant_provider::zeph1::session::rsa_pkcs_oaep::decrypt";
// A modulus too small for the hash: the decryption's final calculator query and its final step.
constexpr std::string_view kOaepNoRoomForHash = "UX000: Could not subtract space for hash from rsa modulus byte size.";
constexpr std::string_view kPssTarget = "orvelant_provider::zeph1::session::rsa_pkcs_pss";

// Works for each error type E that can be built from a CommonDataError, so the set-up errors and
// the stream errors of this code share one way to report a bad length or bad data.
template <typename E>
E data_error(core::CommonDataError::Kind k) {
  return E(core::CommonDataError(k));
}
// Keeps `inner` as the cause instead of flattening it to text. refused_arguments depends on this
// nesting: it unwraps the cause again to find the HSM's firmware error.
template <typename E>
E provider_internal(core::Error inner) {
  return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, std::move(inner)));
}

// A host digest's refusal at set-up (the signature and verification with digest).
template <typename E>
E from_digest_error(const core::DigestError& e, std::string_view target) {
  using K = core::DigestError::Kind;
  // The cases name the kinds one by one and there is no default, so a compiler that warns about
  // unhandled enumerators points here when a kind is added. GenericError becomes E's own
  // InternalError kind, while ProviderError becomes the common provider error, so the two stay
  // distinguishable to the caller.
  switch (e.kind()) {
    case K::InvalidMechanismError:
    case K::UnsupportedMechanismError:
      ORV_ERROR(target, "{}", e.display());
      return E(core::CommonMechanismUsageError(core::CommonMechanismUsageError::Kind::MechanismInvalid));
    case K::InvalidSessionError:
      ORV_ERROR(target, "{}", e.display());
      return E(core::CommonSessionError(core::CommonSessionError::Kind::SessionHandleInvalid));
    case K::UserNotLoggedIn:
      return E(core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn));
    case K::GenericError:
      return E(E::Kind::InternalError, core::Error(e));
    case K::ProviderError:
      return provider_internal<E>(core::Error(e));
  }
  // Reached only by a value that none of the cases names; it is treated like ProviderError.
  return provider_internal<E>(core::Error(e));
}

asio::awaitable<std::expected<std::shared_ptr<DigestSlot>, core::DigestError>> open_digest(
    std::shared_ptr<cluster::VorlinSession> session, core::HashAlgorithm hash) {
  // The slot comes back as a shared pointer because the operation's state keeps it for the updates
  // and the final step. The mechanism is derived by the same function that fills the state's
  // `mechanism` field, so both describe one hash.
  co_return co_await open_digest_slot(std::move(session), detail::digest_mechanism_of(hash));
}

// A modulus size below what PKCS#1 v1.5 padding needs.
template <typename E>
E modulus_too_small(uint64_t k) {
  // The error carries k as its argument, so its text can show the size that was too small. E is
  // the length calculator's error type, and callers wrap the result as the cause of an internal
  // error.
  return E(E::Kind::DataBufferTooLarge, {core::Arg(k)});
}

// k - reserve, when k holds it.
std::optional<uint64_t> minus(uint64_t k, uint64_t reserve) {
  // The comparison must come before the subtraction because both values are unsigned: 10 - 11
  // would wrap to a huge limit that lets any input through. With k = 256 and a reserve of 11 the
  // result is 245. With k equal to the reserve it is 0, which is a value and not the empty
  // optional.
  if (k < reserve) return std::nullopt;
  return k - reserve;
}

// ---- PKCS#1 v1.5 verification ----

struct PkcsVerifyState {
  RsaTarget target;
  // Upper limit for the collected signature and, without digest, for the collected message too. It
  // is 512 when no key check ran at set-up, so it can be larger than the key's real size.
  uint64_t modulus_size = 0;
  // Set together with `digest`; the final step dereferences it whenever `digest` is non-null, so
  // one must not be set without the other.
  std::optional<core::DigestMechanism> mechanism;  // with digest
  // Null means the operation has no digest. Both the update and the final step test this pointer
  // to choose between hashing the message and collecting it in `message`.
  std::shared_ptr<DigestSlot> digest;
  std::shared_ptr<PendingBuffer> message = engine::make_pending_buffer();
  std::shared_ptr<PendingBuffer> signature = engine::make_pending_buffer();
  // Once a refusal is noted here, later updates and the final step return it again and the HSM is
  // not asked.
  Refusal<RsaPkcsVerifyStreamError> refused;
  // Zero means that no such refusal happened. A refused length exceeds the modulus size, so it
  // cannot be zero itself.
  uint64_t overlong_signature = 0;  // with digest: the signature length an update refused
};
using PkcsVerifyItem = core::StreamResult<core::VerifyStatus, RsaPkcsVerifyStreamError>;

RsaPkcsVerifyStreamError verify_error(RsaPkcsVerifyStreamError::Kind k) { return RsaPkcsVerifyStreamError(k); }

// The digest error first becomes a signature stream error, which is then matched by name to the
// verification's kinds. When no kind matches, the digest error itself, not the intermediate
// signature error, is kept as the cause of an internal error.
RsaPkcsVerifyStreamError verify_error_from_digest(const DigestOperationError& e) {
  // The same rows as the signature's conversion.
  auto as_sign = pkcs_sign_error_from_digest_error(e);
  if (auto converted = core::convert_by_name<RsaPkcsVerifyStreamError>(as_sign)) return std::move(*converted);
  return provider_internal<RsaPkcsVerifyStreamError>(core::Error(e));
}

// The HSM opens the signature with the public key and removes the padding; the recovered block
// must equal `expected` (compared in constant time).
asio::awaitable<std::expected<core::VerifyStatus, RsaPkcsVerifyStreamError>> do_rsa_pkcs_verify_on_hsm(
    RsaTarget target, std::span<const uint8_t> signature, std::span<const uint8_t> expected) {
  using E = RsaPkcsVerifyStreamError;
  using Result = std::expected<core::VerifyStatus, E>;
  using BuildKind = zrsa::rsa_pkcs::CreatePublicKeyRsaPkcsVerifyRequestError::Kind;
  // `signature` and `expected` are views that this coroutine does not copy. The caller has to keep
  // both buffers alive until the await ends, since `expected` is read only after the HSM's answer.
  auto request = zrsa::rsa_pkcs::PublicKeyRsaPkcsVerify::create_request(target.session_handle, target.key_handle,
                                                                        signature);
  // A length the request builder refuses is the fault of the caller's signature, so it gets the
  // signature length error. Other build failures are not the caller's doing and are reported as
  // internal with their cause.
  if (!request) {
    if (request.error().kind() == BuildKind::InvalidDataLength) {
      ORV_ERROR(kPkcsVerifyTarget, "Failed to create RSA Pkcs decrypt request: {}", request.error().display());
      co_return Result(std::unexpected(verify_error(E::Kind::SignatureDataLenRange)));
    }
    co_return Result(std::unexpected(E(E::Kind::InternalError, core::Error(request.error()))));
  }
  ORV_TRACE(kPkcsVerifyTarget, "Successfully created RSA Pkcs Verify HSM request.");
  auto response = co_await send_naming_key(target, std::move(*request));
  if (!response) {
    const auto& ce = response.error();
    // Transport failures split three ways: the HSM no longer knows the session's key, the
    // connection is lost, or anything else, which stays internal with its cause. The caller can
    // act on the first two, so they get kinds of their own.
    if (engine::names_ended_session_key(ce)) {
      co_return Result(std::unexpected(E(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid))));
    }
    if (engine::is_lost_hsm_connection(ce)) {
      ORV_ERROR(kPkcsVerifyTarget, "Received hsm connection error for Rsa Pkcs verify operation. Error: {}",
                ce.display());
      co_return Result(std::unexpected(E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))));
    }
    co_return Result(std::unexpected(E(E::Kind::InternalError, core::Error(ce))));
  }
  ORV_TRACE(kPkcsVerifyTarget, "Successfully received Rsa Pkcs verify response from HSM.");
  auto recovered = zrsa::rsa_pkcs::PublicKeyRsaPkcsVerify::process_response(std::move(*response));
  if (!recovered) {
    // This value stands when the failure did not come from the firmware; a firmware error replaces
    // it below. There, refused input data means the signature could not be opened, which is
    // reported as the error SignatureInvalid. A signature that opens but holds another block is no
    // error and ends in the status Invalid.
    E converted(E::Kind::InternalError, core::Error(recovered.error()));
    if (const auto* fw = firmware_of(recovered.error())) {
      ORV_ERROR(kPkcsVerifyTarget, "{}", fw->display());
      converted = detail::rsa_error_from_firmware<E>(*fw, {.invalid_input_data = verify_error(E::Kind::SignatureInvalid),
                                                           .invalid_length = verify_error(E::Kind::SignatureDataLenRange)});
    }
    co_return Result(std::unexpected(co_await reported(target.connection, std::move(converted))));
  }
  ORV_TRACE(kPkcsVerifyTarget, "Successfully processed Rsa Pkcs verify response from HSM.");
  const auto got = recovered->span();
  // The sizes have to be compared first. CRYPTO_memcmp reads expected.size() bytes from both
  // sides, so a shorter recovered block would be read past its end. With 32 bytes recovered and 51
  // expected the result is already false and no byte is compared.
  const bool equal =
      got.size() == expected.size() && CRYPTO_memcmp(got.data(), expected.data(), expected.size()) == 0;
  co_return Result(equal ? core::VerifyStatus::Valid : core::VerifyStatus::Invalid);
}

asio::awaitable<PkcsVerifyItem> pkcs_verify_update(std::shared_ptr<PkcsVerifyState> s, core::VerifyInputData piece) {
  using E = RsaPkcsVerifyStreamError;
  // After one refused piece the collected data has a gap, so further pieces are turned away with
  // the same error instead of being added.
  if (s->refused.first) co_return PkcsVerifyItem(std::unexpected(*s->refused.first));
  // Message and signature pieces arrive through the same stream and go to separate buffers, so
  // they may come in any order or interleaved.
  if (piece.kind == core::VerifyInputData::Kind::Signature) {
    auto w = co_await engine::lock_for_write(s->signature);
    ORV_TRACE(kPkcsVerifyTarget, "Updating signature used for Rsa Pkcs signature verification.");
    // Measured before the append, while `w` still holds only the earlier pieces. With 200 bytes
    // collected, a piece of 100 and k = 256, the total is 300 and the piece is refused.
    const uint64_t total = w->size() + piece.bytes.size();
    if (!append_within_limit(*w, piece.bytes, s->modulus_size, kValidationTarget)) {
      // Only the variant with digest logs this second line and remembers the length; the final
      // step uses the remembered length to write both lines again.
      if (s->digest) {
        ORV_ERROR(kPkcsVerifyTarget, "{}", core::CommonDataError(core::CommonDataError::Kind::DataLenRange).display());
        s->overlong_signature = total;
      }
      co_return PkcsVerifyItem(std::unexpected(s->refused.note(verify_error(E::Kind::SignatureDataLenRange))));
    }
  } else if (s->digest) {
    // The message goes straight into the hash and is not kept, so with digest its length has no
    // limit here.
    auto fed = co_await do_digest_update_operation(s->digest, piece.bytes);
    if (!fed) co_return PkcsVerifyItem(std::unexpected(s->refused.note(verify_error_from_digest(fed.error()))));
  } else {
    auto w = co_await engine::lock_for_write(s->message);
    ORV_TRACE(kPkcsVerifyTarget, "Updating the plaintext with additional message data.");
    // Without digest the message itself is what the recovered block must equal, so nothing longer
    // than the modulus can match. The limit is k and not k - 11: with k = 256 a message of 250
    // bytes is still collected, and the comparison in the final step decides about it.
    if (!append_within_limit(*w, piece.bytes, s->modulus_size, kValidationTarget)) {
      co_return PkcsVerifyItem(std::unexpected(s->refused.note(data_error<E>(core::CommonDataError::Kind::DataLenRange))));
    }
  }
  co_return PkcsVerifyItem(core::VerifyStatus::InProgress);
}

asio::awaitable<PkcsVerifyItem> pkcs_verify_final(std::shared_ptr<PkcsVerifyState> s) {
  using E = RsaPkcsVerifyStreamError;
  // What the signature must open to: the DER encoding of the digest when there is one, otherwise
  // the collected message as it is.
  core::Bytes expected;
  // A digest or encoding failure is parked here instead of returned at once, so that the signature
  // buffer is still emptied and an earlier refusal can take precedence over it.
  std::optional<E> failed;
  if (s->digest) {
    auto digest = co_await do_digest_final_operation(s->digest);
    if (!digest) {
      failed = verify_error_from_digest(digest.error());
    } else {
      // `mechanism` is known to be set in this branch because set-up fills it whenever it fills
      // `digest`. The encoding names the hash as well as its value, so a signature made with
      // another hash does not compare equal.
      auto encoded = crypto::DigestDataToDerEncoding::from_digest_data_to_der_encoding(std::move(*digest), *s->mechanism);
      if (encoded) {
        expected = std::move(*encoded);
      } else {
        failed = E(E::Kind::InternalError, core::Error(encoded.error()));
      }
    }
  } else {
    auto taken = co_await engine::take_pending(s->message);
    expected.assign(taken.begin(), taken.end());
  }
  // Taken before the refusal checks, so the shared buffer gives up its bytes on the failing paths
  // as well.
  util::SecureBytes signature = co_await engine::take_pending(s->signature);
  if (s->overlong_signature != 0) {
    // The signature stays too long at the end: both lines of the refused update again.
    ORV_ERROR(kValidationTarget, fmt::runtime(kTooLongText), s->overlong_signature, s->modulus_size);
    ORV_ERROR(kPkcsVerifyTarget, "{}", core::CommonDataError(core::CommonDataError::Kind::DataLenRange).display());
  }
  // The first refused update wins over a digest failure found only now: the caller sees the same
  // error here that the update already returned.
  if (s->refused.first) co_return PkcsVerifyItem(std::unexpected(*s->refused.first));
  if (failed) co_return PkcsVerifyItem(std::unexpected(std::move(*failed)));
  // Both buffers live in this coroutine's frame and are passed as views. That holds because the
  // call is awaited right here; handing it off to run on its own would leave the views dangling.
  auto status = co_await do_rsa_pkcs_verify_on_hsm(s->target, signature, expected);
  if (!status) co_return PkcsVerifyItem(std::unexpected(std::move(status).error()));
  co_return PkcsVerifyItem(*status);
}

// ---- collect, then one cipher request (PKCS#1 v1.5 encryption and decryption, OAEP decryption) ----

template <typename E>
using CipherItem = core::StreamResult<std::optional<core::StreamBytes>, E>;

// State of an operation that sends nothing until its final step. The update and final closures
// share it through a shared_ptr, so it lives as long as either of them.
template <typename E>
struct CollectState {
  RsaTarget target;
  uint64_t modulus_size = 0;
  // Set per operation: k - 11 for PKCS#1 v1.5 encryption and k for both decryptions. With k = 256
  // that is 245 against 256 bytes.
  uint64_t max_input = 0;
  std::shared_ptr<PendingBuffer> pending = engine::make_pending_buffer();
  Refusal<E> refused;
  std::string_view too_long = kTooLongText;  // the line of an update over the limit
  // Lines of the OAEP decryption (none when empty): a trace at the start of each update and of the
  // final step, and a debug line with the length collected before an accepted chunk.
  std::string_view log_target;
  std::string_view update_trace, final_trace, collected_debug;
};

// An accepted chunk is answered with an empty optional, meaning no output yet; the whole output
// comes from collect_final. The limit applies to the sum of all chunks and not to each one,
// because they end up in a single request.
template <typename E>
asio::awaitable<CipherItem<E>> collect_update(std::shared_ptr<CollectState<E>> s, core::StreamBytes chunk) {
  if (!s->update_trace.empty()) ORV_TRACE(s->log_target, "{}", s->update_trace);
  if (s->refused.first) co_return CipherItem<E>(std::unexpected(*s->refused.first));
  auto w = co_await engine::lock_for_write(s->pending);
  // Read before the append because the debug line reports the length without the new chunk: with
  // 100 bytes collected and a chunk of 50 it prints 100.
  const size_t collected = w->size();
  if (!append_within_limit(*w, chunk, s->max_input, kValidationTarget, s->too_long)) {
    co_return CipherItem<E>(std::unexpected(s->refused.note(data_error<E>(core::CommonDataError::Kind::DataLenRange))));
  }
  if (!s->collected_debug.empty()) ORV_DEBUG(s->log_target, "{}{}", s->collected_debug, collected);
  co_return CipherItem<E>(std::optional<core::StreamBytes>());
}

// Takes the collected input and hands it to `request` (the operation's one request), unless an
// update was refused.
template <typename E, typename Request>
asio::awaitable<CipherItem<E>> collect_final(std::shared_ptr<CollectState<E>> s, Request request) {
  if (!s->final_trace.empty()) ORV_TRACE(s->log_target, "{}", s->final_trace);
  // The buffer is emptied before the refusal check, so a refused operation does not leave its
  // collected input in the shared state. It also means that a second final step would not find the
  // data again, unlike recover_final.
  util::SecureBytes data = co_await engine::take_pending(s->pending);
  if (s->refused.first) co_return CipherItem<E>(std::unexpected(*s->refused.first));
  // `request` is a by-value parameter and so lives in this coroutine's frame until the await is
  // over. It receives the state as an argument and therefore need not capture it.
  auto out = co_await request(s, std::move(data));
  if (!out) co_return CipherItem<E>(std::unexpected(std::move(out).error()));
  co_return CipherItem<E>(std::optional<core::StreamBytes>(std::move(*out)));
}

// PKCS#1 v1.5 encryption (public key) or decryption (private key) of `data`.
asio::awaitable<std::expected<util::SecureBytes, RsaPkcsEncryptDecryptStreamError>> pkcs_cipher_request(
    RsaTarget target, util::SecureBytes data, uint64_t k, bool encrypt) {
  using E = RsaPkcsEncryptDecryptStreamError;
  using Result = std::expected<util::SecureBytes, E>;
  const std::string_view dir = encrypt ? "encrypt" : "decrypt";
  // Placeholder only: std::expected needs some content before the branches below, and both of them
  // overwrite it. The same holds for `out` further down.
  std::expected<zeph1::HsmRequest, E> request = std::unexpected(E(E::Kind::InternalError, core::Error(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed))));
  // A generic lambda, because encryption and decryption return different error types. Each must
  // have a Kind named DataBufferTooLarge; that kind blames the caller's data length, and the other
  // kinds become internal errors with their cause.
  auto built = [&](auto r) -> std::expected<zeph1::HsmRequest, E> {
    if (r) return std::move(*r);
    if (r.error().kind() == std::remove_cvref_t<decltype(r.error())>::Kind::DataBufferTooLarge) {
      ORV_ERROR(kPkcsCipherTarget, "Failed to create RSA {} request: {}", dir, r.error().display());
      return std::unexpected(data_error<E>(core::CommonDataError::Kind::DataLenRange));
    }
    return std::unexpected(provider_internal<E>(core::Error(r.error())));
  };
  if (encrypt) {
    request = built(zrsa::rsa_pkcs::RsaPkcsEncrypt::create_request(target.session_handle, target.key_handle, data,
                                                                   static_cast<size_t>(k)));
  } else {
    request = built(zrsa::rsa_pkcs::RsaPkcsDecrypt::create_request(target.session_handle, target.key_handle, data,
                                                                   static_cast<size_t>(k)));
  }
  // Drops the input as soon as the request is built, so it is not held during the round trip. It
  // runs before the check below, so a failed build releases it too. This relies on the built
  // request not pointing into `data`.
  util::SecureBytes().swap(data);
  if (!request) co_return Result(std::unexpected(std::move(request).error()));
  ORV_TRACE(kPkcsCipherTarget, "Successfully created RSA Pkcs {} HSM request.", dir);
  auto response = co_await send_naming_key(target, std::move(*request));
  if (!response) {
    const auto& ce = response.error();
    if (engine::names_ended_session_key(ce)) {
      co_return Result(std::unexpected(E(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid))));
    }
    if (engine::is_lost_hsm_connection(ce)) {
      ORV_ERROR(kPkcsCipherTarget, "Received hsm connection error for RSA PKCS encrypt operation. Error: {}",
                ce.display());
      co_return Result(std::unexpected(E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))));
    }
    co_return Result(std::unexpected(E(E::Kind::InternalError, core::Error(ce))));
  }
  ORV_TRACE(kPkcsCipherTarget, "Successfully received RSA PKCS {} response from HSM.", dir);
  // Shared by both directions for an answer that reports failure. Input data refused by the
  // firmware becomes DataInvalid, other firmware errors follow the common RSA mapping, and a
  // failure without a firmware error, such as an unreadable answer, is internal.
  auto convert = [&](const core::TableError& pe) -> E {
    if (const auto* fw = firmware_of(pe)) {
      ORV_ERROR(kPkcsCipherTarget, "Rsa pkcs {} operation received firmware error: {}", dir, fw->display());
      return detail::rsa_error_from_firmware<E>(*fw, {.invalid_input_data = data_error<E>(core::CommonDataError::Kind::DataInvalid)});
    }
    return provider_internal<E>(core::Error(pe.clone()));
  };
  std::expected<zeph1::ByteBuf, E> out = std::unexpected(E(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed)));
  // Must follow the same direction as the request above, since each direction has its own reader
  // for the reply. The branches exist because the two result types differ; both are brought into
  // `out` so that the rest is written once.
  if (encrypt) {
    auto r = zrsa::rsa_pkcs::RsaPkcsEncrypt::process_response(std::move(*response));
    if (r) {
      out = std::move(*r);
    } else {
      out = std::unexpected(convert(r.error()));
    }
  } else {
    auto r = zrsa::rsa_pkcs::RsaPkcsDecrypt::process_response(std::move(*response));
    if (r) {
      out = std::move(*r);
    } else {
      out = std::unexpected(convert(r.error()));
    }
  }
  // Only errors found in the HSM's answer pass through `reported` with the connection; the build
  // and transport failures above return directly.
  if (!out) co_return Result(std::unexpected(co_await reported(target.connection, std::move(out).error())));
  ORV_TRACE(kPkcsCipherTarget, "Successfully processed RSA PKCS {} response from HSM.", dir);
  co_return Result(util::secure_copy(out->span()));
}

// OAEP decryption of `data`; the plain text must fit k - 2 hLen - 2.
asio::awaitable<std::expected<util::SecureBytes, RsaPkcsOaepEncryptDecryptStreamError>> oaep_decrypt_request(
    RsaTarget target, util::SecureBytes data, core::HashAlgorithm hash, std::optional<uint64_t> max_plain) {
  using E = RsaPkcsOaepEncryptDecryptStreamError;
  using Result = std::expected<util::SecureBytes, E>;
  // Mind the argument order: this builder takes the key handle before the session handle, while
  // the PKCS#1 v1.5 builders take the session handle first.
  auto request = zrsa::rsa_pkcs_oaep::create_rsa_pkcs_oaep_decryption_request(target.key_handle, target.session_handle,
                                                                              data, hash);
  // As in pkcs_cipher_request, the cipher text is dropped before the round trip, whether or not
  // the request could be built.
  util::SecureBytes().swap(data);
  if (!request) co_return Result(std::unexpected(provider_internal<E>(core::Error(request.error()))));
  auto response = co_await send_naming_key(target, std::move(*request));
  if (!response) co_return Result(std::unexpected(oaep_error_from_connection_error(response.error())));
  ORV_TRACE(kOaepDecryptTarget, "Processing RSA PKCS OAEP Decrypt Response");
  auto plain_text = zrsa::rsa_pkcs_oaep::process_rsa_pkcs_oaep_decryption_response(std::move(*response));
  if (!plain_text) {
    const auto* fw = firmware_of(plain_text.error());
    if (!fw) co_return Result(std::unexpected(provider_internal<E>(core::Error(plain_text.error()))));
    ORV_ERROR(kOaepDecryptTarget, "{}", fw->display());
    using K = zeph1::FirmwareError::Kind;
    // The starting value for firmware errors that the switch does not list: internal, with the
    // firmware error as cause. Only the listed kinds are turned into something more specific, so a
    // kind added to the firmware errors stays internal until it gets a case here.
    E converted = provider_internal<E>(core::Error(*fw));
    switch (fw->kind()) {
      case K::KeyNotPermitted:
      case K::DeviceFailure:
      case K::UserNotLoggedIn:
      case K::InvalidObject:
      case K::InvalidKey:
      case K::KeyTypeInconsistent:
        converted = detail::rsa_error_from_firmware<E>(*fw);
        break;
      case K::InvalidInputData:
        converted = data_error<E>(core::CommonDataError::Kind::DataInvalid);
        break;
      default:
        break;
    }
    co_return Result(std::unexpected(std::move(converted)));
  }
  // An empty `max_plain` means k is below 2 hLen + 2. It is checked only after the HSM has
  // answered, so for such a key the request is still sent, and an HSM error takes precedence over
  // this one.
  if (!max_plain) {
    ORV_ERROR(kOaepDecryptTarget, "{}", kOaepNoRoomForHash);
    co_return Result(std::unexpected(E(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed))));
  }
  // With k = 256 and SHA-256 the limit is 256 - 64 - 2 = 190 bytes. When k is the unprobed 512 the
  // limit rises to 446, so for a smaller key this check is looser than the key's real room.
  if (plain_text->span().size() > *max_plain) {
    ORV_ERROR(kValidationTarget, "Data length {} for this operation is larger than expected {}",
              plain_text->span().size(), *max_plain);
    co_return Result(std::unexpected(data_error<E>(core::CommonDataError::Kind::DataLenRange)));
  }
  co_return Result(util::secure_copy(plain_text->span()));
}

constexpr std::string_view kSignatureLengthTrace = "Expected signature length: {}, Expected Input Length: {}, is_final: {}";

// A calculator with its answer's trace line (answer, input length, is_final).
template <typename Calculator>
std::unique_ptr<Calculator> calculator(typename Calculator::Rule rule, std::string_view result_trace,
                                       std::optional<std::string_view> over_limit = std::nullopt) {
  // `rule` is taken by value so that callers can pass a braced list. The texts are stored as
  // views, so they must outlive the calculator; the callers pass string literals and constants.
  // Without `over_limit` the rule keeps the text it came with.
  rule.result_trace = result_trace;
  if (over_limit) rule.over_limit = *over_limit;
  return std::make_unique<Calculator>(std::move(rule));
}

// Which key check gives the modulus size at set-up.
enum class KeyCheck { Sign, Verify, Encrypt, Decrypt };

// The modulus size the key check reports. A refused check is the operation's set-up error E.
template <typename E>
asio::awaitable<std::expected<uint64_t, E>> probed_modulus_size(const detail::RsaSetUp& set_up, KeyCheck check,
                                                                std::string_view log_target,
                                                                std::string_view firmware_line) {
  using Result = std::expected<uint64_t, E>;
  // `set_up` is a reference held across suspensions, so it must outlive the await. The callers
  // await the call in the same expression, while their own `set_up` is still in scope.
  const RsaTarget& t = set_up.target;
  std::expected<uint64_t, ValidateKeyError> k = uint64_t{0};
  // The encrypt and decrypt checks report the size as 16 bits, the sign and verify checks as 64.
  // Widening the value and passing the error on lets all four share `k`.
  auto widened = [](std::expected<uint16_t, ValidateKeyError> r) -> std::expected<uint64_t, ValidateKeyError> {
    if (!r) return std::unexpected(std::move(r).error());
    return uint64_t{*r};
  };
  // Each case overwrites the 0 that `k` starts with, so a new KeyCheck value needs a case here or
  // the operation would run with a modulus size of 0. The encrypt and decrypt checks take no log
  // arguments, so `log_target` and `firmware_line` have no effect for them.
  switch (check) {
    case KeyCheck::Sign:
      k = co_await detail::validate_key_for_sign(t, log_target, firmware_line);
      break;
    case KeyCheck::Verify:
      k = co_await detail::validate_key_for_verify(t, log_target, firmware_line);
      break;
    case KeyCheck::Encrypt:
      k = widened(co_await cipher::validate_key_for_rsa_pkcs_encrypt(t.connection, t.key_handle, t.session_handle));
      break;
    case KeyCheck::Decrypt:
      k = widened(co_await cipher::validate_key_for_rsa_pkcs_decrypt(t.connection, t.key_handle, t.session_handle));
      break;
  }
  if (!k) co_return Result(std::unexpected(detail::from_validate_key_error<E>(k.error())));
  co_return Result(*k);
}

// A coroutine only so that it returns the same awaitable type as the probing one; it never
// suspends for the HSM.
template <typename E>
asio::awaitable<std::expected<uint64_t, E>> unprobed_modulus_size() {
  co_return std::expected<uint64_t, E>(detail::kUnprobedModulusSize);
}

// The modulus size k: from the key check when the provider connection asks for one at set-up;
// otherwise 512 and nothing is sent. Without a check no frame of the probe's size is made (it
// is too large for the runtime's frame cache).
template <typename E>
asio::awaitable<std::expected<uint64_t, E>> modulus_size(const detail::RsaSetUp& set_up, KeyCheck check,
                                                         std::string_view log_target,
                                                         std::string_view firmware_line) {
  // This function is deliberately no coroutine: it picks one of two awaitables and returns it.
  // Adding a co_await here would give it a frame of its own.
  if (!set_up.validate_key_at_init) return unprobed_modulus_size<E>();
  return probed_modulus_size<E>(set_up, check, log_target, firmware_line);
}

}  // namespace

// ---- PKCS#1 v1.5 signature and verification ----

AsyncResult<core::SignStreams<RsaPkcsSignStreamError>, SignVerifyError> rsa_pkcs_sign(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, std::optional<core::HashAlgorithm> digest) {
  using Streams = core::SignStreams<RsaPkcsSignStreamError>;
  using Result = std::expected<Streams, SignVerifyError>;
  using Calc = RsaLengthCalculator<RsaPkcsSignStreamError>;
  // The steps go from key to hash: the key is set up, then checked, and only then is a digest
  // opened. A key that is refused therefore leaves no digest behind.
  auto set_up = co_await detail::set_up_rsa_operation<SignVerifyError>(session, key, kPkcsSignVerifyTarget);
  if (!set_up) co_return Result(std::unexpected(std::move(set_up).error()));
  auto probed = co_await modulus_size<SignVerifyError>(*set_up, KeyCheck::Sign, kPkcsSignVerifyTarget,
                                                     detail::kPkcsProbeFirmwareLine);
  if (!probed) co_return Result(std::unexpected(std::move(probed).error()));
  const uint64_t k = *probed;
  ORV_TRACE(kPkcsSignVerifyTarget, "Successfully retrieved the modulus size for sign operation.");
  // PKCS#1 v1.5 padding takes at least 11 bytes, so k = 256 leaves 245 for the input and the
  // unprobed k = 512 leaves 501.
  auto limit = minus(k, 11);
  // The streams are started on the executor this coroutine runs on; the same is done in the other
  // entry points.
  auto executor = co_await asio::this_coro::executor;
  if (!digest) {
    // Without digest a modulus below 11 bytes fails here, before any stream exists. With digest it
    // does not: the limit then falls back to 0 and the set-up goes on.
    if (!limit) {
      co_return Result(std::unexpected(SignVerifyError(SignVerifyError::Kind::InternalError,
                                                       core::Error(modulus_too_small<CalculateInputLengthError>(k)))));
    }
    auto s = std::make_shared<PkcsSignNoDigestState>();
    s->target = set_up->target;
    s->modulus_size = k;
    s->limit = *limit;
    // The braces fill the rule in order: name, log target, collected input, input limit and
    // answer. Here the answer is k, the length of the signature, and `pending` lets the calculator
    // see what has already been collected.
    auto calc = calculator<Calc>({"RsaPkcsSignExpectedLengthCalculator", kPkcsSignTarget, s->pending, *limit, k},
                                  kSignatureLengthTrace);
    // Each closure holds its own reference to the state, so the state stays alive until the last
    // of them is gone, long after this function has returned.
    co_return Result(detail::start_streams<core::StreamBytes, PkcsSignItem, Streams>(
        executor, [s](core::StreamBytes c) { return rsa_pkcs_sign_no_digest_update(s, std::move(c)); },
        [s]() { return rsa_pkcs_sign_no_digest_final(s); }, std::move(calc),
        [s](core::StreamBytes& c) { return rsa_pkcs_sign_no_digest_update_now(*s, c); }));
  }
  auto slot = co_await open_digest(session, *digest);
  if (!slot) co_return Result(std::unexpected(from_digest_error<SignVerifyError>(slot.error(), kPkcsSignVerifyTarget)));
  auto s = std::make_shared<PkcsSignDigestState>();
  s->target = set_up->target;
  s->modulus_size = k;
  s->limit = limit.value_or(0);
  s->mechanism = detail::digest_mechanism_of(*digest);
  s->digest = std::move(*slot);
  // No buffer and no input limit: with digest the message is hashed piece by piece and may have
  // any length. The signature is still k bytes.
  auto calc = calculator<Calc>({"RsaPkcsSignExpectedLengthCalculator", kPkcsSignTarget, nullptr, std::nullopt, k},
                                "Expected signature length: {}, . Expected Input Length: {}, is_final: {}");
  co_return Result(detail::start_streams<core::StreamBytes, PkcsSignItem, Streams>(
      executor, [s](core::StreamBytes c) { return rsa_pkcs_sign_digest_update(s, std::move(c)); },
      [s]() { return rsa_pkcs_sign_digest_final(s); }, std::move(calc),
      [s](core::StreamBytes& c) { return rsa_pkcs_sign_digest_update_now(*s, c); }));
}

// Follows the order of rsa_pkcs_sign, but a single state type serves both variants. Whether
// `digest` was filled at set-up is what pkcs_verify_update and pkcs_verify_final later go by.
AsyncResult<core::VerifyStreams<RsaPkcsVerifyStreamError>, SignVerifyError> rsa_pkcs_verify(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, std::optional<core::HashAlgorithm> digest) {
  using Streams = core::VerifyStreams<RsaPkcsVerifyStreamError>;
  using Result = std::expected<Streams, SignVerifyError>;
  using Calc = RsaLengthCalculator<RsaPkcsVerifyStreamError>;
  auto set_up = co_await detail::set_up_rsa_operation<SignVerifyError>(session, key, kPkcsSignVerifyTarget);
  if (!set_up) co_return Result(std::unexpected(std::move(set_up).error()));
  auto probed = co_await modulus_size<SignVerifyError>(*set_up, KeyCheck::Verify, kPkcsSignVerifyTarget,
                                                       "Rsa pkcs verify init operation received firmware error: {}");
  if (!probed) co_return Result(std::unexpected(std::move(probed).error()));
  const uint64_t k = *probed;
  ORV_TRACE(kPkcsSignVerifyTarget, "Successfully retrieved the modulus size for verify operation.");
  auto s = std::make_shared<PkcsVerifyState>();
  s->target = set_up->target;
  s->modulus_size = k;
  // `digest` and `mechanism` are filled together and before the streams start, since the closures
  // only read them. Without a hash both stay empty, which selects the collecting variant.
  if (digest) {
    auto slot = co_await open_digest(session, *digest);
    if (!slot) co_return Result(std::unexpected(from_digest_error<SignVerifyError>(slot.error(), kPkcsSignVerifyTarget)));
    s->digest = std::move(*slot);
    s->mechanism = detail::digest_mechanism_of(*digest);
  }
  // The answer is 0 because a verification returns a status and no bytes. Without digest the
  // calculator watches `message` with the limit k, the same limit pkcs_verify_update applies to
  // it.
  auto calc = calculator<Calc>({"RsaPkcsVerifyExpectedLengthCalculator", kPkcsVerifyTarget,
                                digest ? nullptr : s->message, digest ? std::nullopt : std::optional<uint64_t>(k), 0},
                               digest ? kSignatureLengthTrace
                                      : "Expected verify length: {}, Expected Input Length: {}, is_final: {}");
  auto executor = co_await asio::this_coro::executor;
  co_return Result(detail::start_streams<core::VerifyInputData, PkcsVerifyItem, Streams>(
      executor, [s](core::VerifyInputData p) { return pkcs_verify_update(s, std::move(p)); },
      [s]() { return pkcs_verify_final(s); }, std::move(calc)));
}

// ---- PKCS#1 v1.5 encryption and decryption ----

namespace {

// Both directions share this set-up and differ in the key check, the limits and the texts. Input
// and output lengths mirror each other: with k = 256, encryption takes up to 245 bytes and gives
// 256, and decryption takes up to 256 and gives at most 245.
core::RsaPkcsEncryptDecrypt::Result pkcs_cipher(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                                bool encrypt) {
  using E = RsaPkcsEncryptDecryptStreamError;
  using Streams = core::CipherStreams<E>;
  using Result = std::expected<Streams, EncryptDecryptError>;
  using State = CollectState<E>;
  auto set_up = co_await detail::set_up_rsa_operation<EncryptDecryptError>(session, key, kPkcsCipherTarget);
  if (!set_up) co_return Result(std::unexpected(std::move(set_up).error()));
  auto probed =
      co_await modulus_size<EncryptDecryptError>(*set_up, encrypt ? KeyCheck::Encrypt : KeyCheck::Decrypt, kPkcsCipherTarget,
                                                  detail::kPkcsProbeFirmwareLine);
  if (!probed) co_return Result(std::unexpected(std::move(probed).error()));
  const uint64_t k = *probed;
  ORV_TRACE(kPkcsCipherTarget, "Key can be used for RSA {}. Modulus size retrieved.", encrypt ? "Encrypt" : "Decrypt");
  auto limit = minus(k, 11);
  // Encryption cannot proceed without room for the padding and fails here, which is also why
  // `limit` can be dereferenced below when `encrypt` is true. Decryption goes on and reports the
  // problem later through the rule's `final_error`.
  if (encrypt && !limit) {
    co_return Result(std::unexpected(EncryptDecryptError(EncryptDecryptError::Kind::InternalError,
                                                         core::Error(modulus_too_small<CalculateRsaPkcsInputLength>(k)))));
  }
  auto s = std::make_shared<State>();
  s->target = set_up->target;
  s->modulus_size = k;
  s->max_input = encrypt ? *limit : k;
  // The update and the calculator use the same text, so input over the limit is logged in the same
  // words wherever it is noticed.
  s->too_long = encrypt ? "Data length {} for encrypt operation is larger than expected {}"
                        : "Data length {} for decrypt operation is larger than expected {}";
  typename RsaLengthCalculator<E>::Rule rule{encrypt ? "RsaPkcsEncryptExpectedLengthCalculator"
                                                     : "RsaPkcsDecryptExpectedLengthCalculator",
                                            kPkcsCipherTarget, s->pending, s->max_input, encrypt ? k : limit.value_or(0)};
  rule.over_limit = s->too_long;
  if (!encrypt && !limit) rule.final_error = data_error<E>(core::CommonDataError::Kind::DataLenRange);
  rule.result_trace = "Expected data length: {}, Expected Input Length: {}, is_final: {}";
  auto executor = co_await asio::this_coro::executor;
  co_return Result(detail::start_streams<core::StreamBytes, CipherItem<E>, Streams>(
      executor, [s](core::StreamBytes c) { return collect_update<E>(s, std::move(c)); },
      [s, encrypt]() {
        // The inner lambda is not a coroutine: it only calls one and returns its awaitable, and
        // the target and the flag are copied into that call's parameters. Written as a coroutine,
        // it would read `encrypt` through the lambda object after each suspension.
        return collect_final<E>(s, [encrypt](std::shared_ptr<State> st, util::SecureBytes data) {
          return pkcs_cipher_request(st->target, std::move(data), st->modulus_size, encrypt);
        });
      },
      std::make_unique<RsaLengthCalculator<E>>(std::move(rule))));
}

}  // namespace

core::RsaPkcsEncryptDecrypt::Result rsa_pkcs_encrypt(std::shared_ptr<cluster::VorlinSession> session,
                                                     const core::Key& key) {
  return pkcs_cipher(std::move(session), key, true);
}
core::RsaPkcsEncryptDecrypt::Result rsa_pkcs_decrypt(std::shared_ptr<cluster::VorlinSession> session,
                                                     const core::Key& key) {
  return pkcs_cipher(std::move(session), key, false);
}

// ---- OAEP ----

namespace {

core::RsaPkcsOaepEncryptDecrypt::Result oaep(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                              core::RsaPkcsOaepParams params, bool encrypt) {
  using E = RsaPkcsOaepEncryptDecryptStreamError;
  using Streams = core::CipherStreams<E>;
  using Result = std::expected<Streams, RsaPkcsOaepOperationError>;
  // Checked before the session or the key is touched, so an unsupported pair of hashes costs no
  // request. The arguments are the mask function's hash first and the digest second.
  if (params.digest != params.mgf) {
    ORV_ERROR(kOaepSetUpTarget,
              "BP000: Hash algorithm and mask generation function are not allowed to use different algorithms with "
              "ZEPH1.");
    co_return Result(std::unexpected(RsaPkcsOaepOperationError(
        RsaPkcsOaepOperationError::Kind::UnsupportedMaskGenerationFunctionForDigest,
        {core::Arg::name(std::string(core::to_string(params.mgf))),
         core::Arg::name(std::string(core::to_string(params.digest)))})));
  }
  auto set_up = co_await detail::set_up_rsa_operation<RsaPkcsOaepOperationError>(session, key, kOaepSetUpTarget);
  if (!set_up) co_return Result(std::unexpected(std::move(set_up).error()));
  auto probed =
      co_await modulus_size<RsaPkcsOaepOperationError>(*set_up, encrypt ? KeyCheck::Encrypt : KeyCheck::Decrypt, kOaepSetUpTarget,
                                                        detail::kPkcsProbeFirmwareLine);
  if (!probed) co_return Result(std::unexpected(std::move(probed).error()));
  const uint64_t k = *probed;
  // OAEP spends two hash lengths and two bytes. With k = 256 and SHA-256 that leaves 256 - 66 =
  // 190 bytes; with k = 128 and SHA-512 it would need 130, so the result is empty. The empty case
  // is handled differently below for each direction.
  const auto max_plain = minus(k, 2 * uint64_t{core::hash_size(params.digest)} + 2);
  auto executor = co_await asio::this_coro::executor;
  using Calc = RsaLengthCalculator<E>;
  if (encrypt) {
    // For encryption a key without room for the hash is refused at set-up as a key size error, so
    // `*max_plain` below always has a value.
    if (!max_plain) co_return Result(std::unexpected(RsaPkcsOaepOperationError(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeySizeRange))));
    auto s = std::make_shared<OaepEncryptState>();
    s->target = set_up->target;
    s->hash = params.digest;
    s->modulus_size = k;
    // The largest message is kept here in the state. The calculator below gets k both as its input
    // limit and as its answer, so this tighter bound is not part of its rule.
    s->max_message_length = *max_plain;
    auto calc = calculator<Calc>({"RsaPkcsOaepEncryptExpectedLengthCalculator", kOaepTarget, s->pending, k, k},
                                  "Expected ciphertext length: {}, Expected plaintext Length: {}, is_final: {}");
    ORV_DEBUG(kOaepTarget, "Streams are ready for RSA PKCS OAEP Encrypt");
    co_return Result(detail::start_streams<core::StreamBytes, OaepItem, Streams>(
        executor, [s](core::StreamBytes c) { return rsa_pkcs_oaep_encrypt_update(s, std::move(c)); },
        [s]() { return rsa_pkcs_oaep_encrypt_final(s); }, std::move(calc)));
  }
  using State = CollectState<E>;
  auto s = std::make_shared<State>();
  s->target = set_up->target;
  s->modulus_size = k;
  // The cipher text may be as long as the modulus. The bound on the plain text is a separate value
  // that travels in the final closure and is applied by oaep_decrypt_request after the HSM has
  // answered.
  s->max_input = k;
  s->log_target = kOaepDecryptTarget;
  s->update_trace = "Decrypt update closure for RSA PKCS OAEP called.";
  s->final_trace = "Decrypt final closure for RSA PKCS OAEP called";
  s->collected_debug = "RSA PKCS OAEP decryption: cipher text data length is: ";
  // The calculator gets no buffer, so unlike the PKCS#1 v1.5 decryption it does not see what has
  // been collected. Its answer is the largest possible plain text, or 0 along with a `final_error`
  // when there is no room.
  typename Calc::Rule rule{"RsaPkcsOaepDecryptExpectedLengthCalculator", kOaepDecryptTarget, nullptr, k,
                           max_plain.value_or(0)};
  if (!max_plain) {
    rule.final_error = E(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed));
    rule.final_error_line = kOaepNoRoomForHash;
  }
  rule.result_trace = {};  // the decryption's calculator writes no line
  rule.over_limit = {};
  // Copied out so that the closures capture just the hash and the limit by value and do not depend
  // on `params`, which ends with this coroutine.
  const auto hash = params.digest;
  ORV_DEBUG(kOaepDecryptTarget, "Streams are ready for RSA PKCS OAEP Decrypt");
  co_return Result(detail::start_streams<core::StreamBytes, CipherItem<E>, Streams>(
      executor, [s](core::StreamBytes c) { return collect_update<E>(s, std::move(c)); },
      [s, hash, max_plain]() {
        return collect_final<E>(s, [hash, max_plain](std::shared_ptr<State> st, util::SecureBytes data) {
          return oaep_decrypt_request(st->target, std::move(data), hash, max_plain);
        });
      },
      std::make_unique<Calc>(std::move(rule))));
}

}  // namespace

core::RsaPkcsOaepEncryptDecrypt::Result rsa_pkcs_oaep_encrypt(std::shared_ptr<cluster::VorlinSession> session,
                                                              const core::Key& key, core::RsaPkcsOaepParams params) {
  return oaep(std::move(session), key, params, true);
}
core::RsaPkcsOaepEncryptDecrypt::Result rsa_pkcs_oaep_decrypt(std::shared_ptr<cluster::VorlinSession> session,
                                                              const core::Key& key, core::RsaPkcsOaepParams params) {
  return oaep(std::move(session), key, params, false);
}

// ---- PSS ----

namespace {

// Whether a key check failed on the HSM's refusal of the request's arguments (which a key check
// carries as an internal error; the PSS set-up names it).
bool refused_arguments(const ValidateKeyError& e) {
  // Peels three layers: a key check error of kind Provider, inside it a common provider error of
  // kind InternalError, and inside that the firmware error. This matches how provider_internal
  // nests them in probe_error_from_firmware; a change to that wrapping makes this return false. A
  // missing inner error ends in a null cast and also gives false.
  if (e.kind() != ValidateKeyError::Kind::Provider || e.inner() == nullptr) return false;
  const auto* provider = dynamic_cast<const core::CommonProviderError*>(e.inner());
  if (provider == nullptr || provider->kind() != core::CommonProviderError::Kind::InternalError) return false;
  const auto* fw = dynamic_cast<const zeph1::FirmwareError*>(provider->inner());
  return fw != nullptr && fw->kind() == zeph1::FirmwareError::Kind::BadArguments;
}

// What both PSS entry points set up: the key frame, the key check that gives k (PSS always
// checks: the encoding needs the modulus size) and the state with its parameters and, with
// digest, the host hash.
template <typename State>
asio::awaitable<std::expected<std::shared_ptr<State>, PssError>> set_up_pss(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, uint64_t salt_length,
    core::HashAlgorithm hash, bool with_digest, bool sign) {
  using Result = std::expected<std::shared_ptr<State>, PssError>;
  // Goes to the engine's set-up directly instead of set_up_rsa_operation, and does not look at the
  // setting that lets the other operations skip the key check.
  auto set_up = co_await engine::set_up_key_operation(session, key, engine::SetUpLog{kPssTarget});
  if (!set_up) {
    if (set_up.error().connection_choice) ORV_ERROR(kPssTarget, "{}", set_up.error().cause_text());
    co_return Result(std::unexpected(set_up.error().template to_operation_error<PssError>()));
  }
  // Filled by position: connection, key handle, session handle, key.
  const RsaTarget target{set_up->connection, set_up->key_handle, set_up->session_handle, set_up->key};
  // An Asio awaitable does not start until it is awaited, so this only selects the check; the
  // request goes out at the co_await below. The awaitable can only be moved, hence the std::move
  // there.
  auto check = sign ? detail::validate_key_for_sign(target, kPssTarget, "Rsa pkcs pss sign init failed with: {}")
                    : detail::validate_key_for_verify(target, kPssTarget, "Rsa pkcs pss verify init failed with: {}");
  auto k = co_await std::move(check);
  if (!k) {
    // Asked before the general conversion, which would otherwise report these refused arguments as
    // a key check failure and not as ArgumentsBad.
    if (refused_arguments(k.error())) co_return Result(std::unexpected(PssError(PssError::Kind::ArgumentsBad)));
    co_return Result(std::unexpected(detail::from_validate_key_error<PssError>(k.error())));
  }
  ORV_TRACE(kPssTarget, "Successfully retrieved the modulus size for {} operation.", sign ? "sign" : "verify");
  auto s = std::make_shared<State>();
  s->target = target;
  // The modulus size stored here comes from the HSM and is never the 512 that other operations
  // assume without a check.
  s->pss = {detail::digest_mechanism_of(hash), *k, salt_length};
  // Without digest the input already is the hash value, so there is nothing to compute on the host
  // and no slot is made.
  if (with_digest) {
    auto slot = make_hash_slot(s->pss.mechanism);
    if (!slot) {
      co_return Result(std::unexpected(PssError(
          core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(slot.error())))));
    }
    s->hash = std::move(*slot);
  }
  co_return Result(std::move(s));
}

}  // namespace

core::RsaPkcsPssSignVerify::SignResult rsa_pkcs_pss_sign(std::shared_ptr<cluster::VorlinSession> session,
                                                         const core::Key& key, uint64_t salt_length,
                                                         core::HashAlgorithm hash, bool with_digest) {
  using Streams = core::SignStreams<RsaPkcsPssSignStreamError>;
  using Result = std::expected<Streams, PssError>;
  using Calc = RsaLengthCalculator<RsaPkcsPssSignStreamError>;
  auto set_up = co_await set_up_pss<PssSignState>(std::move(session), key, salt_length, hash, with_digest, true);
  if (!set_up) co_return Result(std::unexpected(std::move(set_up).error()));
  auto s = *set_up;
  // Without digest this is the input limit, because the caller passes a finished hash: 32 bytes
  // for SHA-256. With digest the message may have any length, so the calculator gets neither limit
  // nor buffer.
  const uint64_t h_len = core::length_bytes(s->pss.mechanism);
  auto calc = calculator<Calc>({"RsaPkcsPssSignExpectedLengthCalculator", kPssSignTarget,
                                with_digest ? nullptr : s->pending,
                                with_digest ? std::nullopt : std::optional<uint64_t>(h_len), s->pss.modulus_size},
                               kSignatureLengthTrace);
  auto executor = co_await asio::this_coro::executor;
  co_return Result(detail::start_streams<core::StreamBytes, PssSignItem, Streams>(
      executor,
      [s, with_digest](core::StreamBytes c) {
        // The two variants differ only in how a chunk is taken in, either hashed or collected. The
        // final step is the same function for both.
        return with_digest ? rsa_pkcs_pss_sign_digest_update(s, std::move(c))
                           : rsa_pkcs_pss_sign_no_digest_update(s, std::move(c));
      },
      [s]() { return rsa_pkcs_pss_sign_final(s); }, std::move(calc)));
}

core::RsaPkcsPssSignVerify::VerifyResult rsa_pkcs_pss_verify(std::shared_ptr<cluster::VorlinSession> session,
                                                             const core::Key& key, uint64_t salt_length,
                                                             core::HashAlgorithm hash, bool with_digest) {
  using Streams = core::VerifyStreams<RsaPkcsPssVerifyStreamError>;
  using Result = std::expected<Streams, PssError>;
  using Calc = RsaLengthCalculator<RsaPkcsPssVerifyStreamError>;
  auto set_up =
      co_await set_up_pss<PssVerifyState>(std::move(session), key, salt_length, hash, with_digest, false);
  if (!set_up) co_return Result(std::unexpected(std::move(set_up).error()));
  auto s = *set_up;
  const uint64_t h_len = core::length_bytes(s->pss.mechanism);
  // As in the PKCS#1 v1.5 verification the answer is 0, since only a status is returned. The input
  // limit concerns the message side, where a finished hash of h_len bytes is expected when there
  // is no digest.
  auto calc = calculator<Calc>({"RsaPkcsPssVerifyExpectedLengthCalculator", kPssVerifyTarget,
                                with_digest ? nullptr : s->message,
                                with_digest ? std::nullopt : std::optional<uint64_t>(h_len), 0},
                               kSignatureLengthTrace);
  auto executor = co_await asio::this_coro::executor;
  // Unlike the signature, the update closure is not told whether there is a digest, so that choice
  // has to come from the state set_up_pss has filled.
  co_return Result(detail::start_streams<core::VerifyInputData, PssVerifyItem, Streams>(
      executor, [s](core::VerifyInputData p) { return rsa_pkcs_pss_verify_update(s, std::move(p)); },
      [s]() { return rsa_pkcs_pss_verify_final(s); }, std::move(calc)));
}

// ---- PKCS#1 v1.5 sign-recover and verify-recover ----

namespace {

using RecoverError = core::rsa_pkcs::sign_recover_verify_recover::StreamError;
using RecoverSetUpError = core::rsa_pkcs::sign_recover_verify_recover::OperationError;
constexpr std::string_view kRecoverTarget = "orvelant_provider::zeph1::session::rsa_pkcs::sign_recover_verify_recover";
constexpr std::string_view kRecoverTooLongText = "Data length {} for operation is larger than expected {}";

template <typename Status>
using RecoverItem = core::StreamResult<Status, RecoverError>;

// Shared by both recover operations. The direction is not stored: it shows only in `max_input`,
// which set_up_recover chooses, and in the callables each entry point passes to recover_final.
struct RecoverState {
  RsaTarget target;
  uint64_t modulus_size = 0;
  uint64_t max_input = 0;
  std::shared_ptr<PendingBuffer> pending = engine::make_pending_buffer();
  Refusal<RecoverError> refused;
};

// Collects within the maximum input; a refused piece ends the operation.
template <typename Status>
asio::awaitable<RecoverItem<Status>> recover_update(std::shared_ptr<RecoverState> s, core::StreamBytes chunk) {
  if (s->refused.first) co_return RecoverItem<Status>(std::unexpected(*s->refused.first));
  auto w = co_await engine::lock_for_write(s->pending);
  // The limit covers all pieces together. A refusal is noted while the write lock is held, so a
  // final step waiting for that lock sees it.
  if (!append_within_limit(*w, chunk, s->max_input, kValidationTarget, kRecoverTooLongText)) {
    co_return RecoverItem<Status>(
        std::unexpected(s->refused.note(data_error<RecoverError>(core::CommonDataError::Kind::DataLenRange))));
  }
  co_return RecoverItem<Status>(Status::in_progress());
}

// A request-building failure: the marshaler's length refusal (its first kind) is the caller's
// data length, logged with `line`; the rest are internal.
template <typename CreateError>
RecoverError recover_build_error(const CreateError& e, std::string_view line) {
  using Kind = typename CreateError::Kind;
  // Kind{} is the enumerator with the value zero. The test therefore depends on the length refusal
  // having that value in each CreateError used here; reordering such an enum would silently change
  // which failure blames the caller.
  if (e.kind() == Kind{}) {
    ORV_ERROR(kRecoverTarget, "{}{}", line, e.display());
    return data_error<RecoverError>(core::CommonDataError::Kind::DataLenRange);
  }
  return provider_internal<RecoverError>(core::Error(e));
}

// The one request of either final step over the buffered bytes. The write lock is held for the
// whole round trip (a length query waits for the answer) and the buffer is left as it was.
// `build` makes the request from the bytes, `read` takes the output from the reply.
template <typename Status, typename Build, typename Read>
asio::awaitable<RecoverItem<Status>> recover_final(std::shared_ptr<RecoverState> s, std::string_view what,
                                                   Build build, Read read) {
  using E = RecoverError;
  using Item = RecoverItem<Status>;
  auto w = co_await engine::lock_for_write(s->pending);
  // Checked after the lock is obtained and not before, so a refusal noted by an update that held
  // the lock in the meantime is not missed.
  if (s->refused.first) co_return Item(std::unexpected(*s->refused.first));
  const RsaTarget& t = s->target;
  // The request is built from a view of the buffer and not from a moved-out copy, so the final
  // step can run again over the same bytes. The lock held in `w` keeps updates from changing them
  // during that time.
  auto request = build(t, std::span<const uint8_t>(w->data(), w->size()));
  if (!request) co_return Item(std::unexpected(std::move(request).error()));
  ORV_TRACE(kRecoverTarget, "Successfully created RSA Pkcs {} HSM request.", what);
  auto response = co_await send_naming_key(t, std::move(*request));
  if (!response) {
    const auto& ce = response.error();
    if (engine::names_ended_session_key(ce)) {
      co_return Item(std::unexpected(E(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid))));
    }
    if (engine::is_lost_hsm_connection(ce)) {
      ORV_ERROR(kRecoverTarget, "Received hsm connection error for Rsa Pkcs SignRecover operation. Error: {}",
                ce.display());
      co_return Item(std::unexpected(E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))));
    }
    co_return Item(std::unexpected(provider_internal<E>(core::Error(ce))));
  }
  ORV_TRACE(kRecoverTarget, "Successfully received Rsa Pkcs {} response from HSM.", what);
  auto out = read(std::move(*response));
  if (!out) {
    E converted = provider_internal<E>(core::Error(out.error()));
    if (const auto* fw = firmware_of(out.error())) {
      // `what` also selects the wording of this line, so it must be exactly "SignRecover" for the
      // signature; any other value gives the VerifyRecover text.
      ORV_ERROR(kRecoverTarget, "{} operation received firmware error: {}",
                what == "SignRecover" ? "Rsa pkcs SignRecover" : "Rsa Pkcs VerifyRecover", fw->display());
      converted = detail::rsa_error_from_firmware<E>(
          *fw, {.invalid_input_data = data_error<E>(core::CommonDataError::Kind::DataInvalid)});
    }
    co_return Item(std::unexpected(co_await reported(t.connection, std::move(converted))));
  }
  ORV_TRACE(kRecoverTarget, "Successfully processed Rsa Pkcs {} response from HSM.", what);
  co_return Item(Status::complete(std::move(*out)));
}

// Set-up shared by both: the key frame, the key check (k; 512 without one) and the state with its
// maximum input.
asio::awaitable<std::expected<std::shared_ptr<RecoverState>, RecoverSetUpError>> set_up_recover(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, bool sign) {
  using Result = std::expected<std::shared_ptr<RecoverState>, RecoverSetUpError>;
  auto set_up = co_await detail::set_up_rsa_operation<RecoverSetUpError>(session, key, kRecoverTarget);
  if (!set_up) co_return Result(std::unexpected(std::move(set_up).error()));
  auto probed = co_await modulus_size<RecoverSetUpError>(*set_up, sign ? KeyCheck::Sign : KeyCheck::Verify, kRecoverTarget,
                                                       detail::kPkcsProbeFirmwareLine);
  if (!probed) co_return Result(std::unexpected(std::move(probed).error()));
  const uint64_t k = *probed;
  ORV_TRACE(kRecoverTarget, "Successfully retrieved the modulus size for {} operation.",
            sign ? "SignRecover" : "VerifyRecover");
  const auto room = minus(k, 11);
  // Both directions need room for the padding, but they report its absence differently: the
  // signature as an internal error with the calculator's error as cause, the recovery as a data
  // length error.
  if (!room) {
    if (sign) {
      co_return Result(std::unexpected(
          provider_internal<RecoverSetUpError>(core::Error(modulus_too_small<CalculateInputLengthError>(k)))));
    }
    co_return Result(std::unexpected(RecoverSetUpError(core::CommonDataError(core::CommonDataError::Kind::DataLenRange))));
  }
  auto s = std::make_shared<RecoverState>();
  s->target = set_up->target;
  s->modulus_size = k;
  // The signature takes data to be padded, the recovery takes a whole signature: with k = 256 that
  // is 245 bytes against 256.
  s->max_input = sign ? *room : k;
  co_return Result(std::move(s));
}

}  // namespace

AsyncResult<core::SignRecoverStreams<RecoverError>, RecoverSetUpError> rsa_pkcs_sign_recover(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key) {
  using Streams = core::SignRecoverStreams<RecoverError>;
  using Result = std::expected<Streams, RecoverSetUpError>;
  using Status = core::SignRecoverStatus;
  auto s = co_await set_up_recover(std::move(session), key, true);
  if (!s) co_return Result(std::unexpected(std::move(s).error()));
  auto state = *s;
  auto calc = calculator<RsaLengthCalculator<RecoverError>>(
      {"RsaPkcsSignRecoverExpectedLengthCalculator", kRecoverTarget, state->pending, state->max_input,
       state->modulus_size},
      kSignatureLengthTrace, kRecoverTooLongText);
  auto executor = co_await asio::this_coro::executor;
  co_return Result(detail::start_streams<core::StreamBytes, RecoverItem<Status>, Streams>(
      executor, [state](core::StreamBytes c) { return recover_update<Status>(state, std::move(c)); },
      [state]() {
        // Copied into a local so that the build callable holds the number itself and no reference
        // to the state.
        const uint64_t k = state->modulus_size;
        return recover_final<Status>(
            state, "SignRecover",
            [k](const RsaTarget& t, std::span<const uint8_t> data) -> std::expected<zeph1::HsmRequest, RecoverError> {
              auto r = zrsa::rsa_pkcs::PrivateKeyRsaPkcsSign::create_sign_request(t.session_handle, t.key_handle, data,
                                                                                  static_cast<size_t>(k));
              if (!r) return std::unexpected(recover_build_error(r.error(), "Failed to create RSA sign request: "));
              return std::move(*r);
            },
            [](zeph1::HsmResponse response) {
              // The answer is copied out of the reply's buffer because the status must own its
              // bytes after the reply is gone. The error type is taken from process_response, so
              // recover_final can look for a firmware error in it.
              auto sig = zrsa::rsa_pkcs::PrivateKeyRsaPkcsSign::process_response(std::move(response));
              using R = std::expected<core::Bytes, typename decltype(sig)::error_type>;
              if (!sig) return R(std::unexpected(std::move(sig).error()));
              const auto b = sig->span();
              return R(core::Bytes(b.begin(), b.end()));
            });
      },
      std::move(calc)));
}

AsyncResult<core::VerifyRecoverStreams<RecoverError>, RecoverSetUpError> rsa_pkcs_verify_recover(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key) {
  using Streams = core::VerifyRecoverStreams<RecoverError>;
  using Result = std::expected<Streams, RecoverSetUpError>;
  using Status = core::VerifyRecoverStatus;
  auto s = co_await set_up_recover(std::move(session), key, false);
  if (!s) co_return Result(std::unexpected(std::move(s).error()));
  auto state = *s;
  // The subtraction cannot wrap, because set_up_recover has refused a modulus below 11 bytes. With
  // k = 256 the answer is 245, the longest data a signature of that size can give back.
  auto calc = calculator<RsaLengthCalculator<RecoverError>>(
      {"RsaPkcsVerifyRecoverExpectedLengthCalculator", kRecoverTarget, state->pending, state->max_input,
       state->modulus_size - 11},
      "Max expected plaintext length: {}, Expected Input Length: {}, is_final: {}", kRecoverTooLongText);
  auto executor = co_await asio::this_coro::executor;
  co_return Result(detail::start_streams<core::StreamBytes, RecoverItem<Status>, Streams>(
      executor, [state](core::StreamBytes c) { return recover_update<Status>(state, std::move(c)); },
      [state]() {
        return recover_final<Status>(
            state, "VerifyRecover",
            [](const RsaTarget& t, std::span<const uint8_t> signature) -> std::expected<zeph1::HsmRequest, RecoverError> {
              // Sends the same request as an ordinary verification. The difference lies in the
              // reply: do_rsa_pkcs_verify_on_hsm compares the recovered block, while here it is
              // returned to the caller.
              auto r = zrsa::rsa_pkcs::PublicKeyRsaPkcsVerify::create_request(t.session_handle, t.key_handle, signature);
              if (!r) {
                return std::unexpected(
                    recover_build_error(r.error(), "Failed to create RSA PKCS VerifyRecover request: "));
              }
              return std::move(*r);
            },
            [](zeph1::HsmResponse response) {
              auto data = zrsa::rsa_pkcs::PublicKeyRsaPkcsVerify::process_response(std::move(response));
              using R = std::expected<core::StreamBytes, typename decltype(data)::error_type>;
              if (!data) return R(std::unexpected(std::move(data).error()));
              // The recovered data goes into a secure buffer, whereas the signature of the other
              // direction is returned as plain bytes.
              return R(util::secure_copy(data->span()));
            });
      },
      std::move(calc)));
}

// ---- shared pieces ----

namespace detail {

core::DigestMechanism digest_mechanism_of(core::HashAlgorithm hash) {
  switch (hash) {
    case core::HashAlgorithm::Sha1: return core::DigestMechanism::DigestSha1;
    case core::HashAlgorithm::Sha224: return core::DigestMechanism::DigestSha224;
    case core::HashAlgorithm::Sha256: return core::DigestMechanism::DigestSha256;
    case core::HashAlgorithm::Sha384: return core::DigestMechanism::DigestSha384;
    case core::HashAlgorithm::Sha512: return core::DigestMechanism::DigestSha512;
  }
  // Only a value outside the listed hashes gets here. A new hash must therefore get its own case
  // above, or it would silently be treated as SHA-256.
  return core::DigestMechanism::DigestSha256;
}

namespace {

// One probe: its request, sent on the operation's connection; the HSM's InvalidLength answer
// carries the modulus size.
ValidateKeyError probe_error_from_firmware(const zeph1::FirmwareError& fw) {
  using R = ops::detail::FirmwareRefusal;
  const R r = ops::detail::refusal_of(fw.kind());
  // These three refusals have no meaning of their own for a key check, so they skip the mapping
  // and stay internal with the firmware error as cause. A named refusal that refusal_as cannot
  // express as a ValidateKeyError ends the same way.
  const bool named = r != R::InvalidLength && r != R::InvalidInputData && r != R::Other;
  if (named) {
    if (auto mapped = ops::detail::refusal_as<ValidateKeyError>(r)) return std::move(*mapped);
  }
  return provider_internal<ValidateKeyError>(core::Error(fw));
}

// Probe supplies the reader for the answer and Build the function that makes the request; both
// must belong to the same request type, which the two callers below ensure by taking them from one
// P.
template <typename Probe, typename Build>
asio::awaitable<std::expected<uint64_t, ValidateKeyError>> probe(RsaTarget target, Build build,
                                                                 std::string_view log_target,
                                                                 std::string_view firmware_line) {
  using Result = std::expected<uint64_t, ValidateKeyError>;
  auto request = build(target.session_handle, target.key_handle);
  if (!request) co_return Result(std::unexpected(provider_internal<ValidateKeyError>(core::Error(request.error()))));
  ORV_TRACE(log_target, "Successfully created RSA Pkcs init HSM request.");
  auto response = co_await send_naming_key(target, std::move(*request));
  if (!response) {
    const auto& ce = response.error();
    // A lost connection only adds this line; it is converted by the same call as the other
    // transport errors.
    if (engine::is_lost_hsm_connection(ce)) {
      ORV_ERROR(log_target, "Received hsm connection error for Rsa Pkcs operation. Error: {}", ce.display());
    }
    co_return Result(std::unexpected(validate_key_error_from_connection_error(std::move(response).error())));
  }
  ORV_TRACE(log_target, "Successfully received Rsa Pkcs init response from HSM.");
  // A successful result here is the modulus size. Refusals that say something else about the key
  // come back as errors and are sorted below.
  auto length = Probe::process_response(std::move(*response));
  if (!length) {
    if (const auto* fw = firmware_of(length.error())) {
      // The text comes from the caller at run time, hence fmt::runtime. It needs a place for one
      // argument, the firmware error, and the compiler does not check that.
      ORV_ERROR(log_target, fmt::runtime(firmware_line), fw->display());
      co_return Result(std::unexpected(probe_error_from_firmware(*fw)));
    }
    co_return Result(std::unexpected(provider_internal<ValidateKeyError>(core::Error(length.error()))));
  }
  ORV_TRACE(log_target, "Successfully processed Rsa Pkcs init response from HSM.");
  co_return Result(uint64_t{*length});
}

}  // namespace

asio::awaitable<std::expected<uint64_t, ValidateKeyError>> validate_key_for_sign(RsaTarget target,
                                                                                  std::string_view log_target,
                                                                                  std::string_view firmware_line) {
  using P = zrsa::rsa_pkcs::PrivateKeyRsaPkcsSignInit;
  // Passing the member's address works only while create_request is a static function without
  // overloads; otherwise Build could not be called with two handles or could not be deduced.
  co_return co_await probe<P>(std::move(target), &P::create_request, log_target, firmware_line);
}
asio::awaitable<std::expected<uint64_t, ValidateKeyError>> validate_key_for_verify(RsaTarget target,
                                                                                    std::string_view log_target,
                                                                                    std::string_view firmware_line) {
  using P = zrsa::rsa_pkcs::PublicKeyRsaPkcsVerifyInit;
  co_return co_await probe<P>(std::move(target), &P::create_request, log_target, firmware_line);
}

}  // namespace detail

}  // namespace orvelant::ops::rsa
