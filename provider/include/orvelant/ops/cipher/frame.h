// The frame of the streaming cipher operations, on the operation engine's loop: what every
// block-cipher family (AES ECB, CBC and CTR here; triple-DES and the RSA operations plug in the
// same way) shares between its set-up and its steps.
//
//   set-up      the engine's key frame (key object, handle, connection, session handle), the
//               provider connection, the optional key probe, then the channels, the pending buffer
//               and the loop task;
//   update      append the chunk; while the pending bytes allow one (block size, request limit,
//               the block a padded decryption holds back), send one request, chained by the mode;
//               the outputs of one update are returned as one item;
//   final       the mode's own rule for the remainder, at most one request;
//   requests    one at a time on the connection chosen at set-up, each naming the key held for
//               the stream's life (engine::send_naming_key: a session key whose record ended or
//               whose HSM session is over is refused locally as an invalid key handle); a
//               connection error is converted without metrics, a firmware error through the
//               mode's map and then into the connection's metrics.
//
// A failure ends only the chunk that met it: that chunk's item carries the error, its bytes are
// dropped whole (what was pending before it stays pending) and the chain (the CBC IV, the CTR
// counter) goes back to where the last output the caller received left it. A caller may so send
// the chunk again after a retryable error and get what an uninterrupted stream gives; later chunks
// and the end of input are processed as usual.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/core/streams.h"
#include "orvelant/ops/cipher/firmware_map.h"
#include "orvelant/ops/cipher/rules.h"
#include "orvelant/ops/cipher/validate_key.h"
#include "orvelant/ops/engine/frame.h"
#include "orvelant/ops/engine/locked.h"
#include "orvelant/ops/engine/loop.h"
#include "orvelant/ops/engine/metrics.h"
#include "orvelant/util/log.h"

namespace orvelant::ops::cipher {

using engine::KeyOperationTarget;
using engine::PendingBuffer;

template <typename E>
using CipherItem = core::StreamResult<std::optional<core::StreamBytes>, E>;

// A connection error of a request: logged in its debug form; a lost connection is
// Device(Disconnected), any other connection error is carried whole as an internal error.
template <typename E>
E stream_error_from_connection_error(const connection::HsmConnectionError& error, std::string_view target) {
  ORV_ERROR(target, "Received hsm connection error. Error: {}", error.debug());
  if (engine::names_ended_session_key(error)) {
    return E(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid));
  }
  if (engine::is_lost_hsm_connection(error)) {
    return E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
  }
  return internal_error<E>(core::Error(error));
}

// Sends one request of the operation, naming its key; a connection error is converted (no
// metrics). The caller holds the target for the request's run (it awaits the request at once).
template <typename E>
asio::awaitable<std::expected<zeph1::HsmResponse, E>> send_request(const KeyOperationTarget& op,
                                                                   zeph1::HsmRequest request,
                                                                   std::string_view target) {
  using Result = std::expected<zeph1::HsmResponse, E>;
  auto response = co_await engine::send_naming_key(op, std::move(request));
  if (!response) co_return Result(std::unexpected(stream_error_from_connection_error<E>(response.error(), target)));
  co_return Result(std::move(*response));
}

// A firmware refusal: mapped, recorded on the connection's metrics when its cause is the system's.
template <typename E>
asio::awaitable<E> firmware_failure(FirmwareMap map, zeph1::FirmwareError error, cluster::HsmConnectionPtr connection,
                                    std::string_view target) {
  E e = map_firmware_error<E>(map, error, target);
  co_await engine::update_connection_metrics_from_orvelant_inner_error(std::move(connection), e);
  co_return e;
}

// The answer of a request whose output replaces its input block for block (CBC, CTR): any other
// length cannot be chained from and is an internal error.
template <typename E>
std::optional<E> answer_length_mismatch(size_t sent, size_t answered, std::string_view target) {
  if (sent == answered) return std::nullopt;
  ORV_ERROR(target, "IE000: The HSM answered {} bytes to a request of {} bytes", answered, sent);
  return internal_error<E>(core::Error(core::CommonDataError(core::CommonDataError::Kind::DataLenRange)));
}

// ---- the block modes' update ----

// The state every block mode carries: its target on the HSM, direction, cutting rules and pending
// buffer. Only the loop task's steps touch it, one at a time (the calculator shares the pending
// buffer, under its lock).
template <typename E>
struct BlockModeState {
  using Error = E;
  BlockModeState(KeyOperationTarget o, bool enc, BlockRules r, std::string_view t)
      : op(std::move(o)), encrypt(enc), rules(r), target(t) {}
  KeyOperationTarget op;
  bool encrypt = true;
  BlockRules rules;
  std::shared_ptr<PendingBuffer> pending = engine::make_pending_buffer();
  std::string_view target;
  std::string_view direction() const { return encrypt ? "encryption" : "decryption"; }
};

// The chain state of a mode that chains its requests (`Chain& chain()`: CBC's IV, CTR's counter
// block), or nothing for one that does not (ECB).
template <typename Mode>
auto saved_chain(Mode& mode) {
  if constexpr (requires { mode.chain(); }) {
    return mode.chain();
  } else {
    return std::monostate{};
  }
}
template <typename Mode, typename Chain>
void restore_chain(Mode& mode, Chain chain) {
  if constexpr (requires { mode.chain(); }) mode.chain() = std::move(chain);
}

// What a block mode (ECB, CBC, CTR) plugs into the shared update:
//   using Error;                       its stream error
//   BlockRules rules;                  block size, request limit, hold-back
//   std::shared_ptr<PendingBuffer> pending;
//   std::string_view target;
//   static constexpr bool kEmptyOutputIsAbsent;   an update without output answers "no output"
//   std::optional<Error> refuse(size_t n);        a request of n bytes must not be sent (CTR)
//   static asio::awaitable<std::expected<util::SecureBytes, Error>> request(std::shared_ptr<Mode>,
//                                                                      util::SecureBytes data);
//                                      one request, which advances the chain on success
//   void log_update(size_t output_length) const;
//   Chain& chain();                    (chaining modes) the state the next request starts from
// The chunk's requests take their slices from the pending bytes without removing them; only when
// every request succeeded are the bytes they took removed. A failure drops the chunk whole and
// puts the chain back (see the top of this file).
template <typename Mode>
asio::awaitable<CipherItem<typename Mode::Error>> block_update(std::shared_ptr<Mode> mode, core::StreamBytes chunk) {
  using Item = CipherItem<typename Mode::Error>;
  auto pending = co_await engine::lock_for_write(mode->pending);
  const size_t before = pending->size();
  auto chain = saved_chain(*mode);
  pending->insert(pending->end(), chunk.begin(), chunk.end());
  util::SecureBytes output;
  size_t taken = 0;
  for (size_t n = next_request_length(pending->size() - taken, mode->rules); n > 0;
       n = next_request_length(pending->size() - taken, mode->rules)) {
    std::optional<typename Mode::Error> failed = mode->refuse(n);
    if (!failed) {
      const auto from = pending->begin() + static_cast<std::ptrdiff_t>(taken);
      util::SecureBytes slice(from, from + static_cast<std::ptrdiff_t>(n));
      auto out = co_await Mode::request(mode, std::move(slice));
      if (out) {
        output.insert(output.end(), out->begin(), out->end());
        taken += n;
        continue;
      }
      failed = std::move(out).error();
    }
    pending->resize(before);
    restore_chain(*mode, std::move(chain));
    co_return Item(std::unexpected(std::move(*failed)));
  }
  pending->erase(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(taken));
  pending.unlock();
  mode->log_update(output.size());
  if (output.empty() && Mode::kEmptyOutputIsAbsent) co_return Item(std::nullopt);
  co_return Item(std::optional<core::StreamBytes>(std::move(output)));
}

// The loop's two callables for a mode whose final step is `Mode::final(std::shared_ptr<Mode>)`.
template <typename Mode, typename Item>
struct ModeUpdate {
  std::shared_ptr<Mode> mode;
  asio::awaitable<Item> operator()(core::StreamBytes&& chunk) { return Mode::update(mode, std::move(chunk)); }
};
template <typename Mode, typename Item>
struct ModeFinal {
  std::shared_ptr<Mode> mode;
  asio::awaitable<Item> operator()() { return Mode::final(mode); }
};

// ---- set-up ----

enum class KeyCheck : uint8_t { AesEncrypt, AesDecrypt };

// The texts of one operation's set-up.
struct SetUpTexts {
  std::string_view target;
  std::string_view session_handle_error;  // one {}: the connection error's text; empty: not logged
  std::string_view validated;             // after a successful key check
};

// Steps 1 to 6 of the set-up: the key frame of the engine, the provider connection and, when its
// option `validate_key_at_init` is set, the key check. Failures come back as the operation's
// set-up error E.
template <typename E>
asio::awaitable<std::expected<KeyOperationTarget, E>> set_up_cipher_operation(
    std::shared_ptr<cluster::VorlinSession> session, const core::Key& key, SetUpTexts texts, KeyCheck check) {
  using Result = std::expected<KeyOperationTarget, E>;
  const engine::SetUpLog log{texts.target};
  auto target = co_await engine::set_up_key_operation(session, key, log);
  if (!target) {
    const auto& failure = target.error();
    if (failure.step == engine::KeyOperationSetUpFailure::Step::SessionHandle && !texts.session_handle_error.empty()) {
      ORV_ERROR(texts.target, fmt::runtime(texts.session_handle_error), failure.cause_text());
    }
    co_return Result(std::unexpected(failure.template to_operation_error<E>()));
  }
  auto provider = session->internal().provider_connection_arc();
  if (!provider) co_return Result(std::unexpected(E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))));
  if (provider->key_options().validate_key_at_init) {
    auto connection = target->connection;
    std::expected<void, ValidateKeyError> checked;
    if (check == KeyCheck::AesEncrypt) {
      checked = co_await validate_key_for_aes_encrypt(connection, target->key_handle, target->session_handle);
    } else {
      checked = co_await validate_key_for_aes_decrypt(connection, target->key_handle, target->session_handle);
    }
    if (!checked) {
      auto converted = core::convert_by_name<E>(checked.error());
      co_return Result(std::unexpected(converted ? std::move(*converted) : internal_error<E>(checked.error())));
    }
    ORV_TRACE(texts.target, fmt::runtime(texts.validated));
  }
  co_return Result(std::move(*target));
}

// Steps 7 to 10: the streams over the mode's steps (the caller's calls run them; a loop task
// only if the streams turn into channels) with the calculator. `now`, for a mode whose update only
// keeps its data, answers an update at once when it can (engine::make_driver).
template <typename Out, typename Streams, typename Update, typename Final, typename Now = engine::NoImmediateAnswer>
Streams start_streams(const asio::any_io_executor& executor, Update update, Final final,
                      std::unique_ptr<typename Streams::Calculator> calculator, Now now = {}) {
  using In = core::StreamBytes;
  return Streams(engine::make_driver<In, Out>(executor, std::move(update), std::move(final), std::move(now)),
                 std::move(calculator));
}

}  // namespace orvelant::ops::cipher
