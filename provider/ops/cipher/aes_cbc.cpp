// AES-CBC streams: requests of at most 16272 bytes, each chained to the one before it by the IV
// (encryption: the last cipher block the HSM returned; decryption: the last cipher block sent).

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/this_coro.hpp>

#include <algorithm>

#include "orvelant/ops/cipher/aes.h"
#include "orvelant/ops/cipher/aes_tables.h"
#include "orvelant/ops/cipher/expected_length.h"
#include "orvelant/ops/cipher/frame.h"
#include "orvelant/ops/cipher/padding.h"
#include "orvelant/ops/engine/padding.h"
#include "orvelant/zeph1/aes.h"

namespace orvelant::ops::cipher {

namespace aes_cbc_steps {
namespace {

// Turns an AES key and an IV into a pair of stream steps that encrypt or decrypt in the HSM. The
// two public functions differ only in direction and share set_up, which checks the key and then
// builds one CbcMode for both steps. Update hands its chunks to block_update, while final takes
// what is left in the pending buffer, settles the padding and sends the last request. The IV in
// CbcMode ties the requests together, so they must run one after another, in stream order.
constexpr std::string_view kTarget = "orvelant_provider::zeph1::session::aes_cbc";
using E = core::aes_cbc::StreamError;
using OperationError = core::aes_cbc::OperationError;
using Item = CipherItem<E>;
using Streams = core::CipherStreams<E>;
namespace zcbc = zeph1::aes_encrypt_decrypt::aes_cbc;
using DataKind = core::CommonDataError::Kind;

E data_error(DataKind kind) { return E(core::CommonDataError(kind)); }

// A builder error: a data length beyond the 16-bit field is DataLenRange, the rest internal.
template <typename BuildError>
std::expected<zeph1::HsmRequest, E> built(std::expected<zeph1::HsmRequest, BuildError> request) {
  if (request) return std::move(*request);
  ORV_ERROR(kTarget, "Received {} error. Error: {}", BuildError::kinds_type::kTypeName, request.error().debug());
  // The kind has to be read here, while the error is still intact: the next line moves it into the
  // internal error.
  if (request.error().kind() == BuildError::Kind::TypeConversion) return std::unexpected(data_error(DataKind::DataLenRange));
  return std::unexpected(internal_error<E>(core::Error(std::move(request).error())));
}

struct CbcMode : BlockModeState<E> {
  static constexpr bool kEmptyOutputIsAbsent = true;
  bool padded = false;
  // The IV of the next request.
  core::Iv16 iv{};

  // The rules get true only for a padded decryption. Its last block must stay in the pending
  // buffer, because final cannot strip padding from a block that update has already released.
  CbcMode(KeyOperationTarget o, bool enc, bool pad, const core::Iv16& initial)
      : BlockModeState<E>(std::move(o), enc, aes_cbc_rules(!enc && pad), kTarget), padded(pad), iv(initial) {}

  std::optional<E> refuse(size_t) const { return std::nullopt; }
  void log_update(size_t n) const { ORV_DEBUG(target, "AES CBC {}: output length is: {}", direction(), n); }
  core::Iv16& chain() { return iv; }

  // do_encryption / do_decryption: one request with the current IV, which it then advances.
  static asio::awaitable<std::expected<util::SecureBytes, E>> request(std::shared_ptr<CbcMode> m,
                                                                      util::SecureBytes data) {
    using Result = std::expected<util::SecureBytes, E>;
    // The reference stays valid across the waits below because this coroutine holds its own share
    // of m.
    const auto& op = m->op;
    // The data is not moved into the builder: its size and, for decryption, its last block are
    // needed after the answer. The IV is read here but replaced only at the end, so a second
    // request started in between would go out with the same IV.
    auto req = m->encrypt
                   ? built(zcbc::create_encrypt_aes_cbc_request(op.key_handle, op.session_handle, m->iv, data, data.size()))
                   : built(zcbc::create_decrypt_aes_cbc_request(op.key_handle, op.session_handle, m->iv, data, data.size()));
    if (!req) co_return Result(std::unexpected(std::move(req).error()));
    ORV_TRACE(kTarget, "Created AES-CBC {} request", m->direction());
    auto response = co_await send_request<E>(op, std::move(*req), m->target);
    if (!response) co_return Result(std::unexpected(std::move(response).error()));
    ORV_TRACE(kTarget, "Received AES-CBC {} response from the HSM", m->direction());
    ORV_TRACE(kTarget, "Processing AES-CBC {} response", m->direction());
    auto out = m->encrypt ? zcbc::process_cbc_encrypt_response(std::move(*response))
                          : zcbc::process_cbc_decrypt_response(std::move(*response));
    if (!out) {
      // Each direction has its own table of firmware errors. All error returns in this method come
      // before the IV is changed, so after a failure it still belongs to the last request that
      // succeeded.
      const FirmwareMap map = m->encrypt ? aes_tables::kCbcEncryptMap : aes_tables::kCbcDecryptMap;
      auto failure = co_await firmware_failure<E>(map, std::move(out).error(), op.connection, m->target);
      co_return Result(std::unexpected(std::move(failure)));
    }
    // The next IV comes from this answer (encryption) or this request (decryption): an answer of
    // another length than the data cannot be chained from.
    if (auto mismatch = answer_length_mismatch<E>(data.size(), out->size(), kTarget)) {
      co_return Result(std::unexpected(std::move(*mismatch)));
    }
    // Unpadded encryption sends an empty request in final, and stepping back 16 bytes from its end
    // would leave the buffer; the IV then stays as it is. After a request of 48 bytes, bytes 32 to
    // 47 of the source become the next IV.
    if (data.size() >= kAesBlockSize) {
      const auto& source = m->encrypt ? out->span() : std::span<const uint8_t>(data);
      std::copy(source.end() - kAesBlockSize, source.end(), m->iv.begin());
    }
    ORV_DEBUG(kTarget, "AES-CBC {} cipher text length: {}", m->direction(), out->size());
    co_return Result(util::secure_copy(out->span()));
  }

  static asio::awaitable<Item> update(std::shared_ptr<CbcMode> m, core::StreamBytes chunk) {
    ORV_TRACE(kTarget, "{} update closure for AES-CBC called", m->encrypt ? "Encrypt" : "Decrypt");
    co_return co_await block_update(std::move(m), std::move(chunk));
  }

  static asio::awaitable<Item> final(std::shared_ptr<CbcMode> m) {
    ORV_TRACE(kTarget, "{} final closure for AES-CBC called", m->encrypt ? "Encrypt" : "Decrypt");
    auto rest = co_await engine::take_pending(m->pending);
    if (m->encrypt) {
      // Padding completes a partial block, so 15 bytes is the most that may be left. A whole block
      // here would mean that update had not sent everything it could.
      if (m->padded && rest.size() >= kAesBlockSize) {
        ORV_ERROR(kTarget,
                  "Expected plaintext in final to be less than 16 bytes for AES CBC Pad Encrypt, received plaintext of "
                  "size: {}",
                  rest.size());
        co_return Item(std::unexpected(data_error(DataKind::DataLenRange)));
      }
      // Without padding a partial block cannot be encrypted, so even one byte left over is an
      // error. Output that update has already delivered is not taken back.
      if (!m->padded && !rest.empty()) {
        ORV_ERROR(kTarget,
                  "Expected plaintext in final to be empty for AES CBC No Pad Encrypt, received plaintext of size: {}",
                  rest.size());
        co_return Item(std::unexpected(data_error(DataKind::DataLenRange)));
      }
      if (m->padded) {
        // PKCS #7 padding is added to an empty rest too: 5 bytes get 11 bytes of value 11, and 0
        // bytes get a full block of value 16. After the check above, the padded request is
        // therefore exactly 16 bytes long.
        auto with_padding = add_pkcs7_padding(std::move(rest), kAesBlockSize);
        if (!with_padding) co_return Item(std::unexpected(internal_error<E>(core::Error(with_padding.error()))));
        rest = std::move(*with_padding);
      }
      // Unpadded: a request without data, whose answer is passed on.
      auto out = co_await request(m, std::move(rest));
      if (!out) co_return Item(std::unexpected(std::move(out).error()));
      co_return Item(std::optional<core::StreamBytes>(std::move(*out)));
    }
    // Padded decryption needs exactly the one block held back, so an empty cipher text is refused
    // just like a partial block. Unpadded decryption must find nothing left and then ends without
    // a request.
    const size_t expected = m->padded ? kAesBlockSize : 0;
    if (rest.size() != expected) {
      ORV_ERROR(kTarget, "Expected {} bytes to be left but found {}.", expected, rest.size());
      co_return Item(std::unexpected(data_error(DataKind::DataLenRange)));
    }
    if (!m->padded) co_return Item(std::nullopt);
    auto out = co_await request(m, std::move(rest));
    if (!out) co_return Item(std::unexpected(std::move(out).error()));
    // The padding can be read only after the HSM has decrypted the block, so it is removed here
    // and not before the request. If that fails, this block's plain text is dropped and the caller
    // gets the error.
    auto unpadded = engine::get_plaintext_with_padding_removed(std::move(*out), kAesBlockSize);
    if (!unpadded) co_return Item(std::unexpected(E(std::move(unpadded).error())));
    co_return Item(std::optional<core::StreamBytes>(std::move(*unpadded)));
  }
};

core::AesCbc::Result set_up(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, core::Iv16 iv,
                            bool encrypt, bool padded) {
  using Result = std::expected<Streams, OperationError>;
  static constexpr SetUpTexts kEncrypt{kTarget, "{}", "Successfully validated the key can be used for AES CBC encryption."};
  static constexpr SetUpTexts kDecrypt{kTarget, "{}", "Successfully validated the key can be used for AES CBC decryption."};
  const KeyCheck check = encrypt ? KeyCheck::AesEncrypt : KeyCheck::AesDecrypt;
  const SetUpTexts& texts = encrypt ? kEncrypt : kDecrypt;
  auto target = co_await set_up_cipher_operation<OperationError>(session, key, texts, check);
  if (!target) co_return Result(std::unexpected(std::move(target).error()));
  // Both steps must share this one object: final continues with the IV that the last update left
  // and with the bytes still pending. The length calculator below gets the same pending buffer.
  auto mode = std::make_shared<CbcMode>(std::move(*target), encrypt, padded, iv);
  const LengthParams params{.padded = padded};
  auto calculator = std::make_unique<ExpectedLength<E>>(encrypt ? LengthRule::CbcEncrypt : LengthRule::CbcDecrypt,
                                                        params, mode->pending, kTarget);
  // The streams are started on the executor of the coroutine that awaits the set-up, so no
  // separate one has to be passed in.
  auto executor = co_await asio::this_coro::executor;
  auto streams = start_streams<Item, Streams>(executor, ModeUpdate<CbcMode, Item>{mode}, ModeFinal<CbcMode, Item>{mode},
                                              std::move(calculator));
  ORV_TRACE(kTarget, "Streams are ready for AES-CBC {}", encrypt ? "Encrypt" : "Decrypt");
  co_return Result(std::move(streams));
}

}  // namespace
}  // namespace aes_cbc_steps

// This only hands back the coroutine of set_up, which does not start before it is awaited. The key
// travels by reference, so the caller must keep it alive until the result is there.
core::AesCbc::Result aes_cbc_encrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                     core::Iv16 iv, bool padded) {
  return aes_cbc_steps::set_up(std::move(session), key, iv, true, padded);
}

core::AesCbc::Result aes_cbc_decrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                     core::Iv16 iv, bool padded) {
  return aes_cbc_steps::set_up(std::move(session), key, iv, false, padded);
}

}  // namespace orvelant::ops::cipher
