// AES-ECB streams: requests of at most 16288 bytes, the padded decryption holding its last block
// back for the final unpadding.

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/this_coro.hpp>

#include "orvelant/ops/cipher/aes.h"
#include "orvelant/ops/cipher/aes_tables.h"
#include "orvelant/ops/cipher/expected_length.h"
#include "orvelant/ops/cipher/frame.h"
#include "orvelant/ops/cipher/padding.h"
#include "orvelant/ops/engine/padding.h"
#include "orvelant/zeph1/aes.h"

namespace orvelant::ops::cipher {

namespace aes_ecb_steps {
namespace {

// Encrypts and decrypts block streams with AES-ECB in the HSM, with optional PKCS #7 padding.
// Blocks do not depend on one another, so there is no IV or counter to carry from one request to
// the next; what the steps share is the pending buffer. set_up checks the key and binds one
// EcbMode to both steps. Update passes its chunks to block_update, and final deals with the rest,
// adding padding before its request or removing it after the answer.
constexpr std::string_view kTarget = "orvelant_provider::zeph1::session::aes_ecb";
using E = core::aes_ecb::StreamError;
using OperationError = core::aes_ecb::OperationError;
using Item = CipherItem<E>;
using Streams = core::CipherStreams<E>;
namespace zecb = zeph1::aes_encrypt_decrypt::aes_ecb;

E data_error(core::CommonDataError::Kind kind) { return E(core::CommonDataError(kind)); }

// A builder error: a data length beyond the 16-bit field is ArgumentsBad, the rest internal.
template <typename BuildError>
std::expected<zeph1::HsmRequest, E> built(std::expected<zeph1::HsmRequest, BuildError> request,
                                          typename BuildError::Kind length_kind) {
  if (request) return std::move(*request);
  // The encryption and decryption builders have different names for a length that does not fit, so
  // the caller passes in the kind to compare with. The test must come before the error is moved
  // below.
  if (request.error().kind() == length_kind) return std::unexpected(E(E::Kind::ArgumentsBad));
  return std::unexpected(internal_error<E>(core::Error(std::move(request).error())));
}

struct EcbMode : BlockModeState<E> {
  static constexpr bool kEmptyOutputIsAbsent = true;
  bool padded = false;

  // The flag for the rules is false for encryption even with padding: there the padding is simply
  // added to whatever rest final finds, so no whole block has to wait for it.
  EcbMode(KeyOperationTarget o, bool enc, bool pad)
      : BlockModeState<E>(std::move(o), enc, aes_ecb_rules(!enc && pad), kTarget), padded(pad) {}

  // With no counter or chain that could run out, ECB refuses no length here.
  std::optional<E> refuse(size_t) const { return std::nullopt; }
  void log_update(size_t n) const { ORV_DEBUG(target, "AES ECB {}: data length is: {}", direction(), n); }

  // ecb_encrypt / ecb_decrypt: one request.
  static asio::awaitable<std::expected<util::SecureBytes, E>> request(std::shared_ptr<EcbMode> m,
                                                                      util::SecureBytes data) {
    using Result = std::expected<util::SecureBytes, E>;
    const auto& op = m->op;
    // The two builders take the handles in opposite order: key then session for encryption,
    // session then key for decryption. Keep this in mind when changing either call, as a swap may
    // still compile if both handles have the same type.
    auto req = m->encrypt ? built(zecb::create_encrypt_aes_ecb_request(op.key_handle, op.session_handle, data),
                                  zecb::CreateEncryptAesEcbRequestError::Kind::TypeConversion)
                          : built(zecb::Zeph1AesEcbDecryption::create_request(op.session_handle, op.key_handle, data),
                                  zecb::CreateDecryptAesEcbRequestError::Kind::CiphertextLengthToU16);
    if (!req) co_return Result(std::unexpected(std::move(req).error()));
    ORV_TRACE(kTarget, "Created AES-ECB {} request. Header: {}", m->direction(), req->debug());
    auto response = co_await send_request<E>(op, std::move(*req), m->target);
    if (!response) co_return Result(std::unexpected(std::move(response).error()));
    ORV_TRACE(kTarget, "Received AES-ECB {} response from the HSM", m->direction());
    ORV_TRACE(kTarget, "Processing AES-ECB {} response", m->direction());
    auto out = m->encrypt ? zecb::process_ecb_encrypt_response(std::move(*response))
                          : zecb::Zeph1AesEcbDecryption::process_response(std::move(*response));
    if (!out) {
      // Encryption and decryption errors are mapped by separate tables, so this choice must follow
      // the same flag as the response function above.
      const FirmwareMap map = m->encrypt ? aes_tables::kEcbEncryptMap : aes_tables::kEcbDecryptMap;
      auto failure = co_await firmware_failure<E>(map, std::move(out).error(), op.connection, m->target);
      co_return Result(std::unexpected(std::move(failure)));
    }
    // Block for block: an answer of another length lost or invented data.
    if (auto mismatch = answer_length_mismatch<E>(data.size(), out->size(), kTarget)) {
      co_return Result(std::unexpected(std::move(*mismatch)));
    }
    if (m->encrypt) {
      ORV_DEBUG(kTarget, "AES-ECB encryption cipher text length: {}", out->size());
    } else {
      ORV_DEBUG(kTarget, "AES-ECB decryption plaintext length: {}", out->size());
    }
    co_return Result(util::secure_copy(out->span()));
  }

  static asio::awaitable<Item> update(std::shared_ptr<EcbMode> m, core::StreamBytes chunk) {
    ORV_TRACE(kTarget, "{} update closure for AES-ECB called", m->encrypt ? "Encrypt" : "Decrypt");
    co_return co_await block_update(std::move(m), std::move(chunk));
  }

  static asio::awaitable<Item> final(std::shared_ptr<EcbMode> m) {
    ORV_TRACE(kTarget, "{} final closure for AES-ECB called", m->encrypt ? "Encrypt" : "Decrypt");
    auto rest = co_await engine::take_pending(m->pending);
    if (m->encrypt) {
      ORV_DEBUG(kTarget, "Remaining plaintext length: {}", rest.size());
      // Only unpadded encryption may end without a request. With padding, an empty rest still
      // needs a closing block, or the decryption would have no padding to remove.
      if (!m->padded && rest.empty()) {
        ORV_TRACE(kTarget, "Plaintext length is 0. Returning empty ciphertext.");
        co_return Item(std::nullopt);
      }
      if (m->padded) {
        // A rest of 13 bytes gets three bytes of value 3. An empty rest, or one that ends on a
        // block boundary, gets a whole block of value 16, so that the last byte tells how much to
        // remove in either case.
        auto with_padding = add_pkcs7_padding(std::move(rest), kAesBlockSize);
        if (!with_padding) {
          ORV_ERROR(kTarget, "Failed to add padding to plaintext");
          co_return Item(std::unexpected(E(E::Kind::ArgumentsBad)));
        }
        rest = std::move(*with_padding);
      } else if (rest.size() % kAesBlockSize != 0) {
        // ECB works on whole blocks, so a rest of 20 bytes is refused as a whole, and its first 16
        // bytes are not sent either.
        ORV_ERROR(kTarget, "Data is of length {} and is not block aligned. Data length should be a multiple of {}.",
                  rest.size(), kAesBlockSize);
        co_return Item(std::unexpected(data_error(core::CommonDataError::Kind::DataLenRange)));
      }
      auto out = co_await request(m, std::move(rest));
      if (!out) co_return Item(std::unexpected(std::move(out).error()));
      co_return Item(std::optional<core::StreamBytes>(std::move(*out)));
    }
    ORV_DEBUG(kTarget, "Remaining ciphertext length: {}", rest.size());
    // An empty rest ends the stream without output, whether padding was asked for or not. The
    // padded CBC decryption differs here: it insists on one block.
    if (rest.empty()) {
      ORV_TRACE(kTarget, "Ciphertext length is 0. Returning empty plaintext.");
      co_return Item(std::nullopt);
    }
    // Any whole number of blocks is accepted, so this step does not depend on how many of them
    // update left behind.
    if (rest.size() % kAesBlockSize != 0) {
      ORV_ERROR(kTarget, "Data is of length {} and is not block aligned. Data length should be a multiple of {}.",
                rest.size(), kAesBlockSize);
      co_return Item(std::unexpected(data_error(core::CommonDataError::Kind::DataLenRange)));
    }
    auto out = co_await request(m, std::move(rest));
    if (!out) co_return Item(std::unexpected(std::move(out).error()));
    if (!m->padded) co_return Item(std::optional<core::StreamBytes>(std::move(*out)));
    // The padding becomes readable only in the decrypted answer, so it is removed last: 16 bytes
    // that end in three bytes of value 3 leave 13. Whatever makes this fail, the caller sees
    // DataInvalid and gets none of this request's plain text.
    auto unpadded = engine::get_plaintext_with_padding_removed(std::move(*out), kAesBlockSize);
    if (!unpadded) co_return Item(std::unexpected(data_error(core::CommonDataError::Kind::DataInvalid)));
    co_return Item(std::optional<core::StreamBytes>(std::move(*unpadded)));
  }
};

// The key is taken by reference in a coroutine that starts only when awaited, so it must stay
// alive until the result is there. Nothing is started unless the key passes its check.
core::AesEcb::Result set_up(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, bool encrypt,
                            bool padded) {
  using Result = std::expected<Streams, OperationError>;
  static constexpr SetUpTexts kEncrypt{kTarget, "Received hsm connection error for AES ECB Encrypt operation. Error: {}",
                                       "Successfully validated the key can be used for AES encryption."};
  static constexpr SetUpTexts kDecrypt{kTarget, "Received hsm connection error for AES ECB Decrypt operation. Error: {}",
                                       "Successfully validated the key can be used for AES decryption."};
  const KeyCheck check = encrypt ? KeyCheck::AesEncrypt : KeyCheck::AesDecrypt;
  const SetUpTexts& texts = encrypt ? kEncrypt : kDecrypt;
  auto target = co_await set_up_cipher_operation<OperationError>(session, key, texts, check);
  if (!target) co_return Result(std::unexpected(std::move(target).error()));
  // Shared by both steps, so that final finds the bytes that update left in the pending buffer.
  auto mode = std::make_shared<EcbMode>(std::move(*target), encrypt, padded);
  const LengthParams params{.padded = padded};
  // The rule depends on the direction and on padding, because padding makes the cipher text longer
  // than the plain text: 20 bytes become 32.
  auto calculator = std::make_unique<ExpectedLength<E>>(encrypt ? LengthRule::EcbEncrypt : LengthRule::EcbDecrypt,
                                                        params, mode->pending, kTarget);
  // Update and final are started on the executor of the awaiting coroutine.
  auto executor = co_await asio::this_coro::executor;
  auto streams = start_streams<Item, Streams>(executor, ModeUpdate<EcbMode, Item>{mode}, ModeFinal<EcbMode, Item>{mode},
                                              std::move(calculator));
  ORV_TRACE(kTarget, "Streams are ready for AES-ECB {}", encrypt ? "Encrypt" : "Decrypt");
  co_return Result(std::move(streams));
}

}  // namespace
}  // namespace aes_ecb_steps

// Without padding the whole input must be a multiple of 16 bytes, which shows only in final, after
// update may already have delivered output.
core::AesEcb::Result aes_ecb_encrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                     bool padded) {
  return aes_ecb_steps::set_up(std::move(session), key, true, padded);
}

// The padding flag must match the one used for encryption. Passing false for padded data is not
// reported as an error: the padding bytes then come out as part of the plain text.
core::AesEcb::Result aes_ecb_decrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                     bool padded) {
  return aes_ecb_steps::set_up(std::move(session), key, false, padded);
}

}  // namespace orvelant::ops::cipher
