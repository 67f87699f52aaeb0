// AES-CTR streams: requests of at most 16256 bytes, each with the counter block the previous ones
// advanced to. No request is sent whose blocks would carry the 32-bit counter past its end: its
// keystream would repeat.

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/this_coro.hpp>

#include <string>

#include "orvelant/ops/cipher/aes.h"
#include "orvelant/ops/cipher/aes_tables.h"
#include "orvelant/ops/cipher/expected_length.h"
#include "orvelant/ops/cipher/frame.h"
#include "orvelant/zeph1/aes.h"

namespace orvelant::ops::cipher {

namespace aes_ctr_steps {
namespace {

// Encrypts and decrypts byte streams with AES-CTR in the HSM, where the output is as long as the
// input and no padding exists. set_up rejects unusable counter settings, checks the key and then
// gives one CtrMode to the update and final steps. A request sends the current counter block and
// advances the counter once the answer has been accepted. Because the requests share that counter,
// they must run in stream order, and a length must pass refuse before it is sent.
constexpr std::string_view kTarget = "orvelant_provider::zeph1::session::aes_ctr";
using E = core::aes_ctr::StreamError;
using OperationError = core::aes_ctr::OperationError;
using Item = CipherItem<E>;
using Streams = core::CipherStreams<E>;
namespace zctr = zeph1::aes_encrypt_decrypt::aes_ctr;

// A builder error: a data length beyond the 16-bit field is ArgumentsBad, the rest internal.
template <typename BuildError>
std::expected<zeph1::HsmRequest, E> built(std::expected<zeph1::HsmRequest, BuildError> request) {
  if (request) return std::move(*request);
  // Compared before the error is moved away by the next line.
  if (request.error().kind() == BuildError::Kind::TypeConversion) return std::unexpected(E(E::Kind::ArgumentsBad));
  return std::unexpected(internal_error<E>(core::Error(std::move(request).error())));
}

struct CtrMode : BlockModeState<E> {
  static constexpr bool kEmptyOutputIsAbsent = false;
  CounterBlock counter;

  // The rules take no padding flag as the other block modes do: without padding, no block has to
  // wait for final to be stripped.
  CtrMode(KeyOperationTarget o, bool enc, const core::Iv16& initial)
      : BlockModeState<E>(std::move(o), enc, aes_ctr_rules(), kTarget), counter(initial) {}

  CounterBlock& chain() { return counter; }
  // Asks whether n more bytes fit into what is left of the counter, and changes nothing. From
  // 0xFFFFFFFE on, 48 bytes would need three blocks, the third of them using counter 0 after the
  // wrap. request does not repeat this test, so its caller has to make it first.
  std::optional<E> refuse(size_t n) const {
    if (auto why = counter.refusal(blocks_of(n))) return E(E::Kind::CounterOverflowed, {std::string(*why)});
    return std::nullopt;
  }
  void log_update(size_t n) const {
    if (encrypt) {
      ORV_DEBUG(target, "AES CTR encryption: data length is: {}", n);
    } else {
      ORV_TRACE(target, "Plaintext length after decrypt update: {}", n);
    }
  }

  // ctr_encrypt / ctr_decrypt: one request at the current counter, which it then advances.
  static asio::awaitable<std::expected<util::SecureBytes, E>> request(std::shared_ptr<CtrMode> m,
                                                                      util::SecureBytes data) {
    using Result = std::expected<util::SecureBytes, E>;
    const auto& op = m->op;
    // Read before sending and advanced only at the end, so a request that fails leaves the counter
    // where it was.
    const auto block = m->counter.get_counter_block();
    auto req = m->encrypt ? built(zctr::create_aes_ctr_encrypt_request(op.key_handle, op.session_handle, block, data))
                          : built(zctr::create_aes_ctr_decrypt_request(op.key_handle, op.session_handle, block, data));
    if (!req) co_return Result(std::unexpected(std::move(req).error()));
    auto response = co_await send_request<E>(op, std::move(*req), m->target);
    if (!response) co_return Result(std::unexpected(std::move(response).error()));
    ORV_TRACE(kTarget, "Received aes ctr {} response from the HSM.", m->encrypt ? "encrypt" : "decrypt");
    auto out = m->encrypt ? zctr::process_ctr_encrypt_response(std::move(*response))
                          : zctr::process_ctr_decrypt_response(std::move(*response));
    if (!out) {
      // The table follows the direction, like the builder and the response function above; the
      // three choices have to stay in step.
      const FirmwareMap map = m->encrypt ? aes_tables::kCtrEncryptMap : aes_tables::kCtrDecryptMap;
      auto failure = co_await firmware_failure<E>(map, std::move(out).error(), op.connection, m->target);
      co_return Result(std::unexpected(std::move(failure)));
    }
    // This must come before the increment. The counter moves by the blocks of the data sent, so
    // after an answer of another length the output and the counter would no longer belong
    // together.
    if (auto mismatch = answer_length_mismatch<E>(data.size(), out->size(), kTarget)) {
      co_return Result(std::unexpected(std::move(*mismatch)));
    }
    // A full request of 16256 bytes uses up 1016 counter values, and the next request starts right
    // behind them.
    m->counter.increment_counter(blocks_of(data.size()), kTarget);
    co_return Result(util::secure_copy(out->span()));
  }

  static asio::awaitable<Item> update(std::shared_ptr<CtrMode> m, core::StreamBytes chunk) {
    if (m->encrypt) {
      ORV_TRACE(kTarget, "Encrypt update closure for AES-CTR called");
    } else {
      ORV_TRACE(kTarget, "Decrypt update closure for AES CTR called.");
    }
    co_return co_await block_update(std::move(m), std::move(chunk));
  }

  static asio::awaitable<Item> final(std::shared_ptr<CtrMode> m) {
    if (m->encrypt) {
      ORV_TRACE(kTarget, "Encrypt final closure for AES-CTR called");
    } else {
      ORV_TRACE(kTarget, "Decrypt final closure for AES CTR called.");
    }
    auto rest = co_await engine::take_pending(m->pending);
    if (m->encrypt) {
      ORV_DEBUG(kTarget, "Remaining plaintext length: {}", rest.size());
    } else {
      ORV_TRACE(kTarget, "Remaining ciphertext length in final: {}", rest.size());
    }
    // An empty rest is a normal end of the stream in both directions: no request is sent and the
    // counter stays as it is.
    if (rest.empty()) {
      if (m->encrypt) {
        ORV_TRACE(kTarget, "Plaintext length is 0. Returning empty ciphertext.");
      } else {
        ORV_TRACE(kTarget, "Ciphertext length in final is 0, returning empty plaintext");
      }
      co_return Item(std::nullopt);
    }
    // The rest may have any length, since CTR cuts the key stream to fit: 5 bytes in give 5 bytes
    // out. Its blocks still draw on the counter, so the refusal is asked for here, before anything
    // is sent.
    if (auto refused = m->refuse(rest.size())) co_return Item(std::unexpected(std::move(*refused)));
    auto out = co_await request(m, std::move(rest));
    if (!out) co_return Item(std::unexpected(std::move(out).error()));
    co_return Item(std::optional<core::StreamBytes>(std::move(*out)));
  }
};

core::AesCtr::Result set_up(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                            uint64_t counter_bits, std::optional<core::Iv16> counter_block, bool encrypt) {
  using Result = std::expected<Streams, OperationError>;
  // Both parameter checks run before the key is looked at, so bad counter settings are reported
  // even when the key is unusable too. A width of 64 or 128 bits is refused like any other value
  // than 32.
  if (counter_bits != 32) {
    if (encrypt) {
      ORV_ERROR(kTarget, "Invalid value specified for counter bits. Expected: {}, got: {}", 32, counter_bits);
    } else {
      ORV_ERROR(kTarget, "Invalid ulCounterBits value for AES CTR. Expected {}, got {}", 32, counter_bits);
    }
    co_return Result(std::unexpected(OperationError(
        core::CommonMechanismUsageError(core::CommonMechanismUsageError::Kind::MechanismParamInvalid))));
  }
  // A missing block is refused and not replaced by a default, because a fixed start would repeat
  // the key stream for each message under the same key. The check also makes the dereference
  // further down valid.
  if (!counter_block) {
    ORV_ERROR(kTarget, "AES CTR needs an initial counter block of 16 bytes");
    co_return Result(std::unexpected(OperationError(
        core::CommonMechanismUsageError(core::CommonMechanismUsageError::Kind::MechanismParamInvalid))));
  }
  static constexpr SetUpTexts kEncrypt{kTarget, "", "Successfully validated the key can be used for AES-CTR encryption."};
  static constexpr SetUpTexts kDecrypt{kTarget, "", "Successfully validated the key can be used for AES-CTR decryption."};
  const KeyCheck check = encrypt ? KeyCheck::AesEncrypt : KeyCheck::AesDecrypt;
  const SetUpTexts& texts = encrypt ? kEncrypt : kDecrypt;
  // Checks the key for the one direction asked for and yields the handles and the connection that
  // request later uses through op.
  auto target = co_await set_up_cipher_operation<OperationError>(session, key, texts, check);
  if (!target) co_return Result(std::unexpected(std::move(target).error()));
  // One state serves both steps, as final has to go on from the counter that the last update
  // reached.
  auto mode = std::make_shared<CtrMode>(std::move(*target), encrypt, *counter_block);
  const LengthParams params{.max_length = kAesCtrMaxLength};
  // The calculator gets the same pending buffer as the steps, so bytes that wait there are visible
  // to it, and the length limit of this mode.
  auto calculator = std::make_unique<ExpectedLength<E>>(encrypt ? LengthRule::CtrEncrypt : LengthRule::CtrDecrypt,
                                                        params, mode->pending, kTarget);
  auto executor = co_await asio::this_coro::executor;
  auto streams = start_streams<Item, Streams>(executor, ModeUpdate<CtrMode, Item>{mode}, ModeFinal<CtrMode, Item>{mode},
                                              std::move(calculator));
  ORV_TRACE(kTarget, "Streams are ready for AES-CTR {}", encrypt ? "Encrypt" : "Decrypt");
  co_return Result(std::move(streams));
}

}  // namespace
}  // namespace aes_ctr_steps

// The caller must not start two messages under one key with overlapping counter ranges, since CTR
// would then use the same key stream twice.
core::AesCtr::Result aes_ctr_encrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                     uint64_t counter_bits, std::optional<core::Iv16> counter_block) {
  return aes_ctr_steps::set_up(std::move(session), key, counter_bits, counter_block, true);
}

// The starting counter block must be the one used for encryption. With another one the result is
// wrong plain text and no error, because CTR does not authenticate its data.
core::AesCtr::Result aes_ctr_decrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                     uint64_t counter_bits, std::optional<core::Iv16> counter_block) {
  return aes_ctr_steps::set_up(std::move(session), key, counter_bits, counter_block, false);
}

}  // namespace orvelant::ops::cipher
