// Triple-DES CBC streams: requests of at most 16272 bytes through the triple-DES runners, each
// chained to the one before it by the running IV (encryption: the last cipher block the HSM
// returned; decryption: the last cipher block sent). A chunk whose request fails leaves the IV
// where the chunk found it (see frame.h).

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/this_coro.hpp>

#include <algorithm>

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

namespace des3_cbc_steps {
namespace {

constexpr std::string_view kEncryptTarget = "orvelant_provider::zeph1::session::des3_cbc::encryption";
constexpr std::string_view kDecryptTarget = "orvelant_provider::zeph1::session::des3_cbc::decryption";
constexpr std::string_view kErrorTarget = "orvelant_provider::zeph1::session::des3_cbc::error";
using E = core::des3_cbc::StreamError;
using OperationError = core::des3_cbc::OperationError;
using Item = CipherItem<E>;
using Streams = core::CipherStreams<E>;
namespace zcbc = zeph1::des3_encrypt_decrypt::des3_cbc;

E data_len_range() { return E(core::CommonDataError(core::CommonDataError::Kind::DataLenRange)); }

// A builder error: a data length beyond the 16-bit field is Data(DataLenRange), the rest internal.
template <typename BuildError>
std::expected<zeph1::HsmRequest, E> built(std::expected<zeph1::HsmRequest, BuildError> request, std::string_view name) {
  if (request) return std::move(*request);
  // Both request builders share this helper, so the name tells the log which one failed.
  ORV_ERROR(kErrorTarget, "Received {} error. Error: {}", name, request.error().debug());
  if (request.error().kind() == BuildError::Kind::LengthTypeConversion) return std::unexpected(data_len_range());
  return std::unexpected(internal_error<E>(core::Error(std::move(request).error())));
}

// State of one stream, shared by its update and final steps. Each step takes the shared pointer by
// value, so the key context, pending bytes and running IV stay alive while a step is suspended.
struct Des3CbcMode {
  using Error = E;
  static constexpr bool kEmptyOutputIsAbsent = true;

  // The rules flag is true only for padded decryption, the one case where final needs a whole
  // block held back. With 24 bytes of ciphertext, final then expects 8 still pending, the other 16
  // having gone through updates.
  Des3CbcMode(Des3Context c, bool enc, bool pad, core::Iv8 initial)
      : ctx(std::move(c)),
        encrypt(enc),
        padded(pad),
        rules(des3_cbc_rules(!enc && pad)),
        target(enc ? kEncryptTarget : kDecryptTarget),
        iv(initial) {}

  Des3Context ctx;
  bool encrypt = true;
  bool padded = false;
  BlockRules rules;
  // Input accepted but not yet sent to the HSM. set_up gives the same buffer to the length
  // calculator, so replacing this pointer later would leave the two looking at different buffers.
  std::shared_ptr<engine::PendingBuffer> pending = engine::make_pending_buffer();
  std::string_view target;
  core::Iv8 iv;  // the running IV; only the loop task's steps touch it

  // Returns a reference, so the code driving the mode can both read the running IV and put an
  // earlier value back.
  core::Iv8& chain() { return iv; }

  // Sets no limit of its own: the size is ignored. Length errors come from the request builders,
  // the answer checks and final.
  std::optional<E> refuse(size_t) const { return std::nullopt; }
  void log_update(size_t n) const {
    ORV_DEBUG(target, "DES3 CBC {}: output length is: {}", encrypt ? "encryption" : "decryption", n);
  }

  // do_encryption / do_decryption of `data` with the running IV (which it does not move).
  static asio::awaitable<std::expected<util::SecureBytes, E>> send(std::shared_ptr<Des3CbcMode> m,
                                                                   const util::SecureBytes& data) {
    using Result = std::expected<util::SecureBytes, E>;
    // The copy of m in this frame keeps the context alive across the suspensions below. The data
    // is only a reference, so the caller must keep it alive until send has finished.
    const auto& c = m->ctx;
    if (m->encrypt) {
      auto req = built(zcbc::create_encrypt_des3_cbc_request(c.key_handle, c.session_handle, m->iv, data, data.size(),
                                                             c.key_reuse),
                       "CreateEncryptDes3CbcRequestError");
      if (!req) co_return Result(std::unexpected(std::move(req).error()));
      ORV_TRACE(kEncryptTarget, "Created DES3-CBC encryption request");
      // Encryption answers go through the AES ECB response parser and decryption answers through
      // the AES CBC one. Neither supplies the next IV, which request takes from the cipher blocks.
      const Des3Instance instance{true, zeph1::aes_encrypt_decrypt::aes_ecb::process_ecb_encrypt_response,
                                  des3_tables::kCbcEncryptMap, kErrorTarget};
      co_return co_await des3_encrypt_with_mitigation<E>(instance, c, std::move(*req), data_len_range());
    }
    auto req = built(zcbc::create_decrypt_des3_cbc_request(c.key_handle, c.session_handle, m->iv, data, c.key_reuse),
                     "CreateDecryptDes3CbcRequestError");
    if (!req) co_return Result(std::unexpected(std::move(req).error()));
    ORV_TRACE(kDecryptTarget, "Created DES3-CBC decryption request");
    const Des3Instance instance{false, zeph1::aes_encrypt_decrypt::aes_cbc::process_cbc_decrypt_response,
                                des3_tables::kCbcDecryptMap, kErrorTarget};
    co_return co_await des3_decrypt_with_mitigation_tracking<E>(instance, c, std::move(*req), data_len_range());
  }

  // One update request; on success the running IV moves to the request's last cipher block. The
  // HSM's answer must be as long as the data: another length cannot be chained from.
  static asio::awaitable<std::expected<util::SecureBytes, E>> request(std::shared_ptr<Des3CbcMode> m,
                                                                      util::SecureBytes data) {
    using Result = std::expected<util::SecureBytes, E>;
    // The data is lent, not moved, because decryption still needs its last block for the IV below.
    auto out = co_await send(m, data);
    if (!out) co_return Result(std::unexpected(std::move(out).error()));
    if (auto mismatch = answer_length_mismatch<E>(data.size(), out->size(), m->target)) {
      co_return Result(std::unexpected(std::move(*mismatch)));
    }
    // Shorter data holds no full block, and stepping back 8 bytes from its end would leave the
    // buffer. For a 16-byte request, bytes 8 to 15 become the IV. The length check above ensures
    // that the output is long enough too.
    if (data.size() >= kDes3BlockSize) {
      const auto& source = m->encrypt ? *out : data;
      std::copy(source.end() - kDes3BlockSize, source.end(), m->iv.begin());
    }
    // The output may be moved only now, since for encryption the IV was just copied from it.
    co_return Result(std::move(*out));
  }

  static asio::awaitable<Item> update(std::shared_ptr<Des3CbcMode> m, core::StreamBytes chunk) {
    ORV_TRACE(m->target, "{}",
              m->encrypt ? "Encrypt update closure for DES3-CBC called" : "Decrypt update closure for DES3-CBC called");
    // This gives m away, so the trace above has to read the target and direction first.
    co_return co_await block_update(std::move(m), std::move(chunk));
  }

  // Ends the stream according to direction and padding. Unpadded streams must have nothing left
  // and produce no output, padded encryption sends one last padded block, and padded decryption
  // opens the block held back. It calls send and not request, because no later request needs the
  // running IV.
  static asio::awaitable<Item> final(std::shared_ptr<Des3CbcMode> m) {
    if (m->encrypt) {
      ORV_TRACE(kEncryptTarget, "Encrypt final closure for DES3-CBC called");
      auto rest = co_await engine::take_pending(m->pending);
      // CBC works on whole 8-byte blocks, so without padding a leftover of, say, 3 bytes cannot be
      // encrypted and the stream fails.
      if (!m->padded) {
        if (!rest.empty()) {
          ORV_ERROR(kEncryptTarget,
                    "Expected plaintext in final to be empty for DES3 CBC No Pad Encrypt, received plaintext of size: {}",
                    rest.size());
          co_return Item(std::unexpected(data_len_range()));
        }
        ORV_TRACE(kEncryptTarget, "Received empty plaintext in final as expected, returning empty ciphertext");
        co_return Item(std::nullopt);
      }
      // Eight or more bytes would pad to at least 16, while the answer check below accepts exactly
      // one block.
      if (rest.size() >= kDes3BlockSize) {
        ORV_ERROR(kEncryptTarget,
                  "Expected plaintext in final to be less than 8 bytes for DES3 CBC Pad Encrypt, received plaintext of "
                  "size: {}",
                  rest.size());
        co_return Item(std::unexpected(data_len_range()));
      }
      // PKCS#7 fills the block with the pad length: 5 leftover bytes gain three bytes of 03. With
      // nothing left over, a full block of 08 is added, so padded encryption sends a block here
      // even for empty input.
      auto with_padding = add_pkcs7_padding(std::move(rest), kDes3BlockSize);
      if (!with_padding) co_return Item(std::unexpected(internal_error<E>(core::Error(with_padding.error()))));
      auto out = co_await send(m, *with_padding);
      if (!out) co_return Item(std::unexpected(std::move(out).error()));
      if (auto mismatch = answer_length_mismatch<E>(kDes3BlockSize, out->size(), m->target)) {
        co_return Item(std::unexpected(std::move(*mismatch)));
      }
      co_return Item(std::optional<core::StreamBytes>(std::move(*out)));
    }
    ORV_TRACE(kDecryptTarget, "Decrypt final closure for DES3-CBC called");
    // The lock stays taken for the whole step, its request included.
    auto pending = co_await engine::lock_for_write(m->pending);
    // An empty stream therefore fails when padded, since 0 is not 8, but ends normally without
    // output when unpadded.
    const size_t expected = m->padded ? kDes3BlockSize : 0;
    if (pending->size() != expected) {
      ORV_ERROR(kDecryptTarget, "Expected {} bytes to be left but found {}.", expected, pending->size());
      co_return Item(std::unexpected(data_len_range()));
    }
    if (!m->padded) co_return Item(std::nullopt);
    // A copy in the type send takes; the pending buffer itself is not changed by this step.
    util::SecureBytes block(pending->begin(), pending->end());
    auto out = co_await send(m, block);
    if (!out) co_return Item(std::unexpected(std::move(out).error()));
    if (auto mismatch = answer_length_mismatch<E>(kDes3BlockSize, out->size(), m->target)) {
      co_return Item(std::unexpected(std::move(*mismatch)));
    }
    // Padding is removed only after the answer is known to be one full block. A block ending in 03
    // 03 03 leaves 5 bytes, and one made wholly of padding leaves an empty buffer.
    auto unpadded = engine::get_plaintext_with_padding_removed(std::move(*out), kDes3BlockSize);
    if (!unpadded) co_return Item(std::unexpected(E(std::move(unpadded).error())));
    co_return Item(std::optional<core::StreamBytes>(std::move(*unpadded)));
  }
};

// Shared set-up for both directions. The key is checked before any stream exists, so an unusable
// key is reported as the operation's own error and not through a stream. The key is held by
// reference and must stay alive until that check has finished.
core::Des3Cbc::Result set_up(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, core::Iv8 iv,
                             bool encrypt, bool padded) {
  using Result = std::expected<Streams, OperationError>;
  static constexpr Des3SetUpTexts kEncrypt{kEncryptTarget, "{}",
                                           "Successfully validated the key can be used for Des3 CBC encryption."};
  static constexpr Des3SetUpTexts kDecrypt{kDecryptTarget, "{}",
                                           "Successfully validated the key can be used for DES3-CBC decryption."};
  const Des3SetUpTexts& texts = encrypt ? kEncrypt : kDecrypt;
  const Des3KeyCheck check = encrypt ? Des3KeyCheck::Encrypt : Des3KeyCheck::Decrypt;
  auto ctx = co_await set_up_des3_operation<OperationError>(session, key, texts, check);
  if (!ctx) co_return Result(std::unexpected(std::move(ctx).error()));
  auto mode = std::make_shared<Des3CbcMode>(std::move(*ctx), encrypt, padded, iv);
  const LengthParams params{.padded = padded};
  // The calculator gets the mode's own pending buffer, so it sees the bytes still held back as the
  // stream advances.
  auto calculator = std::make_unique<ExpectedLength<E>>(
      encrypt ? LengthRule::Des3CbcEncrypt : LengthRule::Des3CbcDecrypt, params, mode->pending, mode->target);
  // The streams are started on the executor of the coroutine that awaits this set-up.
  auto executor = co_await asio::this_coro::executor;
  // Both closures hold the same mode object; with separate copies, final would not see the IV and
  // leftover bytes that the updates produced.
  auto streams = start_streams<Item, Streams>(executor, ModeUpdate<Des3CbcMode, Item>{mode},
                                              ModeFinal<Des3CbcMode, Item>{mode}, std::move(calculator));
  ORV_DEBUG(mode->target, "Streams are ready for DES3-CBC {}", encrypt ? "Encrypt" : "Decrypt");
  co_return Result(std::move(streams));
}

}  // namespace
}  // namespace des3_cbc_steps

// Not a coroutine: it returns the awaitable from set_up, which still refers to the caller's key.
// The IV is passed by value and need not be kept.
core::Des3Cbc::Result des3_cbc_encrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                       core::Iv8 iv, bool padded) {
  return des3_cbc_steps::set_up(std::move(session), key, iv, true, padded);
}

// Same path with the direction flag off. Here padded decides whether final removes padding from a
// held-back block or requires that no bytes are left.
core::Des3Cbc::Result des3_cbc_decrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                       core::Iv8 iv, bool padded) {
  return des3_cbc_steps::set_up(std::move(session), key, iv, false, padded);
}

}  // namespace orvelant::ops::cipher
