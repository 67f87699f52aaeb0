// Triple-DES ECB streams: requests of at most 16288 bytes through the triple-DES runners, the
// padded decryption holding its last block back for the final unpadding.

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/this_coro.hpp>

#include "orvelant/ops/cipher/des3.h"
#include "orvelant/ops/cipher/des3_tables.h"
#include "orvelant/ops/cipher/des3_util.h"
#include "orvelant/ops/cipher/expected_length.h"
#include "orvelant/ops/cipher/frame.h"
#include "orvelant/ops/cipher/padding.h"
#include "orvelant/ops/engine/padding.h"
#include "orvelant/zeph1/aes.h"
#include "orvelant/zeph1/des3.h"

namespace orvelant::ops::cipher {

namespace des3_ecb_steps {
namespace {

constexpr std::string_view kEncryptTarget = "orvelant_provider::zeph1::session::des3_ecb::encryption";
constexpr std::string_view kDecryptTarget = "orvelant_provider::zeph1::session::des3_ecb::decryption";
// Both directions hand this target to their Des3Instance, while the two above keep the other log
// lines apart by direction.
constexpr std::string_view kErrorTarget = "orvelant_provider::zeph1::session::des3_ecb::error";
using E = core::des3_ecb::StreamError;
using OperationError = core::des3_ecb::OperationError;
using Item = CipherItem<E>;
using Streams = core::CipherStreams<E>;
namespace zecb = zeph1::des3_encrypt_decrypt::des3_ecb;

// Used for bytes left at an unpadded final, for a padded decryption that does not end with exactly
// one block, and as the length error passed to both runners.
E data_len_range() { return E(core::CommonDataError(core::CommonDataError::Kind::DataLenRange)); }

// A builder error: a data length beyond the 16-bit field is ArgumentsBad, the rest internal.
template <typename BuildError>
std::expected<zeph1::HsmRequest, E> built(std::expected<zeph1::HsmRequest, BuildError> request) {
  if (request) return std::move(*request);
  if (request.error().kind() == BuildError::Kind::TypeConversion) return std::unexpected(E(E::Kind::ArgumentsBad));
  return std::unexpected(internal_error<E>(core::Error(std::move(request).error())));
}

// State of one stream, held by shared_ptr because the update and final closures both use it. The
// static steps take the pointer by value, so a suspended coroutine keeps the mode alive by itself.
struct Des3EcbMode {
  using Error = E;
  static constexpr bool kEmptyOutputIsAbsent = true;

  // Only a padded decryption asks for rules that hold a block back, since its last block carries
  // the padding and no update can know which block is last. With 24 bytes pending it sends 16 and
  // keeps 8; an encryption or an unpadded decryption sends all 24.
  Des3EcbMode(Des3Context c, bool enc, bool pad)
      : ctx(std::move(c)),
        encrypt(enc),
        padded(pad),
        rules(des3_ecb_rules(!enc && pad)),
        target(enc ? kEncryptTarget : kDecryptTarget) {}

  Des3Context ctx;
  bool encrypt = true;
  bool padded = false;
  BlockRules rules;
  // set_up gives this same buffer to the length calculator, so bytes carried over from earlier
  // updates can be counted with new input.
  std::shared_ptr<engine::PendingBuffer> pending = engine::make_pending_buffer();
  std::string_view target;

  std::optional<E> refuse(size_t) const { return std::nullopt; }
  void log_update(size_t n) const {
    ORV_DEBUG(target, "DES3 ECB {}: ciphertext length is: {}", encrypt ? "encryption" : "decryption", n);
  }

  // One request through the runner of its direction; the answer must be as long as the data
  // (block for block).
  static asio::awaitable<std::expected<util::SecureBytes, E>> request(std::shared_ptr<Des3EcbMode> m,
                                                                      util::SecureBytes data) {
    using Result = std::expected<util::SecureBytes, E>;
    // send takes data by reference. That holds because this frame owns data and waits here until
    // send is done, and the size is needed again for the check below.
    auto out = co_await send(m, data);
    if (!out) co_return Result(std::unexpected(std::move(out).error()));
    // The padded finals pass this check too, because padding is added before the request and
    // removed after it: 5 bytes go out as 8, and 8 must come back.
    if (auto mismatch = answer_length_mismatch<E>(data.size(), out->size(), m->target)) {
      co_return Result(std::unexpected(std::move(*mismatch)));
    }
    co_return Result(std::move(*out));
  }

  static asio::awaitable<std::expected<util::SecureBytes, E>> send(std::shared_ptr<Des3EcbMode> m,
                                                                   const util::SecureBytes& data) {
    using Result = std::expected<util::SecureBytes, E>;
    const auto& c = m->ctx;
    if (m->encrypt) {
      auto req = built(zecb::create_encrypt_des3_ecb_request(c.key_handle, c.session_handle, data, c.key_reuse));
      if (!req) co_return Result(std::unexpected(std::move(req).error()));
      // The flag, the response reader and the error map change together with the direction.
      // Encryption answers go through the AES-ECB reader, decryption answers through the common
      // triple-DES one.
      const Des3Instance instance{true, zeph1::aes_encrypt_decrypt::aes_ecb::process_ecb_encrypt_response,
                                  des3_tables::kEcbEncryptMap, kErrorTarget};
      // Awaiting here, instead of returning the awaitable, keeps the local instance alive until
      // the runner has finished.
      co_return co_await des3_encrypt_with_mitigation<E>(instance, c, std::move(*req), data_len_range());
    }
    auto req = built(zecb::create_decrypt_des3_ecb_request(c.key_handle, c.session_handle, data, c.key_reuse));
    if (!req) co_return Result(std::unexpected(std::move(req).error()));
    ORV_TRACE(kDecryptTarget, "Created DES3-ECB decryption request. Header: {}", req->debug());
    const Des3Instance instance{false, zeph1::des3_encrypt_decrypt::common::process_des3_response,
                                des3_tables::kEcbDecryptMap, kErrorTarget};
    co_return co_await des3_decrypt_with_mitigation_tracking<E>(instance, c, std::move(*req), data_len_range());
  }

  static asio::awaitable<Item> update(std::shared_ptr<Des3EcbMode> m, core::StreamBytes chunk) {
    ORV_TRACE(m->target, "{}", m->encrypt ? "Encrypt update closure for DES3-ECB called" : "Decrypt update for DES3-ECB called");
    // The pointer is given away here, so the trace that reads it has to come first.
    co_return co_await block_update(std::move(m), std::move(chunk));
  }

  // Ends the stream with what the updates left behind. Encryption takes the bytes out of the
  // buffer and pads them if asked; decryption works on the buffer under its lock. Without padding
  // both send no request: an empty rest gives no item, anything else is refused.
  static asio::awaitable<Item> final(std::shared_ptr<Des3EcbMode> m) {
    if (m->encrypt) {
      ORV_TRACE(kEncryptTarget, "Encrypt final closure for DES3-ECB called");
      auto rest = co_await engine::take_pending(m->pending);
      // Updates send whole blocks, so a rest here means the total was not a multiple of 8: of 20
      // bytes, 16 were sent and 4 remain.
      if (!m->padded) {
        if (rest.empty()) {
          ORV_TRACE(kEncryptTarget, "Received empty plaintext in final as expected, returning empty ciphertext");
          co_return Item(std::nullopt);
        }
        ORV_ERROR(kEncryptTarget, "Expected plaintext in final to be empty, got {} bytes.", rest.size());
        co_return Item(std::unexpected(data_len_range()));
      }
      // An empty rest is padded as well and becomes a block of eight bytes of value 8. A rest of 5
      // bytes gets three bytes of value 3.
      auto with_padding = add_pkcs7_padding(std::move(rest), kDes3BlockSize);
      // With blocks of 8 the pad is 1 to 8 bytes, so the limit of 255 that add_pkcs7_padding
      // enforces is not reached.
      if (!with_padding) {
        ORV_ERROR(kEncryptTarget, "Failed to add padding to plaintext");
        co_return Item(std::unexpected(E(E::Kind::ArgumentsBad)));
      }
      auto out = co_await request(m, std::move(*with_padding));
      if (!out) co_return Item(std::unexpected(std::move(out).error()));
      co_return Item(std::optional<core::StreamBytes>(std::move(*out)));
    }
    ORV_TRACE(kDecryptTarget, "Decrypt final for DES3-ECB called");
    // The lock stays taken for the whole step, its request included.
    auto pending = co_await engine::lock_for_write(m->pending);
    const size_t left = pending->size();
    if (!m->padded) {
      if (left == 0) {
        ORV_TRACE(kDecryptTarget, "Received empty ciphertext in final as expected, returning empty ciphertext");
        co_return Item(std::nullopt);
      }
      ORV_ERROR(kDecryptTarget, "Expected ciphertext in final to be empty, got {} bytes.", left);
      co_return Item(std::unexpected(data_len_range()));
    }
    // Exactly the held-back block must remain. Nothing at all is refused too, since padded data
    // has at least one block. A total of 20 bytes sends 8 and leaves 12, which is refused as well.
    if (left != kDes3BlockSize) {
      ORV_ERROR(kDecryptTarget, "Expected ciphertext in final to be length {}, got {} bytes.", kDes3BlockSize, left);
      co_return Item(std::unexpected(data_len_range()));
    }
    // The block is copied, so the buffer itself stays unchanged while the request runs.
    util::SecureBytes block(pending->begin(), pending->end());
    auto out = co_await request(m, std::move(block));
    if (!out) co_return Item(std::unexpected(std::move(out).error()));
    auto unpadded = engine::get_plaintext_with_padding_removed(std::move(*out), kDes3BlockSize);
    if (!unpadded) co_return Item(std::unexpected(E(std::move(unpadded).error())));
    co_return Item(std::optional<core::StreamBytes>(std::move(*unpadded)));
  }
};

// Checks the key first, so a refused key ends here before any mode or stream exists. Then one mode
// is shared by both closures, and its pending buffer by the calculator. The frame holds only a
// reference to key, so the caller must keep the key until the awaitable has finished.
core::Des3Ecb::Result set_up(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, bool encrypt,
                             bool padded) {
  using Result = std::expected<Streams, OperationError>;
  // Static storage lets the texts reference below stay valid across every suspension of this
  // coroutine.
  static constexpr Des3SetUpTexts kEncrypt{kEncryptTarget,
                                           "Received hsm connection error for DES3 ECB Encrypt operation. Error: {}",
                                           "Successfully validated the key can be used for DES3 encryption."};
  static constexpr Des3SetUpTexts kDecrypt{kDecryptTarget,
                                           "Received hsm connection error for DES3 ECB Decrypt operation. Error: {}",
                                           "Successfully validated the key can be used for DES3 decryption."};
  const Des3SetUpTexts& texts = encrypt ? kEncrypt : kDecrypt;
  const Des3KeyCheck check = encrypt ? Des3KeyCheck::Encrypt : Des3KeyCheck::Decrypt;
  auto ctx = co_await set_up_des3_operation<OperationError>(session, key, texts, check);
  if (!ctx) co_return Result(std::unexpected(std::move(ctx).error()));
  auto mode = std::make_shared<Des3EcbMode>(std::move(*ctx), encrypt, padded);
  const LengthParams params{.padded = padded};
  auto calculator = std::make_unique<ExpectedLength<E>>(
      encrypt ? LengthRule::Des3EcbEncrypt : LengthRule::Des3EcbDecrypt, params, mode->pending, mode->target);
  auto executor = co_await asio::this_coro::executor;
  // Both closures get their own copy of the shared pointer, which leaves mode usable for the trace
  // that follows.
  auto streams = start_streams<Item, Streams>(executor, ModeUpdate<Des3EcbMode, Item>{mode},
                                              ModeFinal<Des3EcbMode, Item>{mode}, std::move(calculator));
  ORV_TRACE(mode->target, "Streams are ready for DES3-ECB {}", encrypt ? "Encrypt" : "Decrypt");
  co_return Result(std::move(streams));
}

}  // namespace
}  // namespace des3_ecb_steps

// This is a plain function that passes on the awaitable of set_up, so key must outlive the
// awaiting and not just this call.
core::Des3Ecb::Result des3_ecb_encrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                       bool padded) {
  return des3_ecb_steps::set_up(std::move(session), key, true, padded);
}

core::Des3Ecb::Result des3_ecb_decrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                       bool padded) {
  return des3_ecb_steps::set_up(std::move(session), key, false, padded);
}

}  // namespace orvelant::ops::cipher
