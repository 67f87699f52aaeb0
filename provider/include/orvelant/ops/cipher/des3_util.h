// The request runners of the triple-DES streams. Every request a triple-DES operation sends goes
// through one of them: each attempt sends a fresh copy of the request (built once) under the
// key's operation tracking, and with `triple_des_key_reuse` a refusal for too many records is
// answered by sending it again, KeyTimings::des3_attempts attempts at most, des3_retry_interval
// apart on the runtime's timer (no thread waits). Before each encryption retry the key is renewed
// on that HSM (initiate_key_mitigation); decryption only waits.
//
// The tracking is entered once per attempt and left before the renewal and the wait: a session
// key's repair waits for the tracking's write lock, so holding the read lock across either would
// deadlock.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/key_mitigation.h"
#include "orvelant/keys/session_binding.h"
#include "orvelant/ops/cipher/frame.h"
#include "orvelant/util/log.h"
#include "orvelant/util/secure_bytes.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::ops::cipher {

inline constexpr std::string_view kDes3UtilTarget = "orvelant_provider::zeph1::session::des3_encrypt_decrypt_util";

// What every request of one triple-DES operation runs with (fixed at set-up).
struct Des3Context {
  keys::HsmKey key;
  uint64_t key_handle = 0;
  cluster::HsmConnectionPtr connection;
  uint32_t session_handle = 0;
  std::shared_ptr<cluster::VorlinSession> session;
  bool key_reuse = false;
  cluster::KeyTimings timings;
};

// A tracker error as the triple-DES operations report it (StreamError and OperationError alike):
// KeyUnavailable KeyUsage(KeyHandleInvalid), GetProviderConnection Device(Disconnected), both
// logged; MitigationInProgress an internal error.
template <typename E>
E des3_error_from_operation_tracker_error(const keys::OperationTrackerError& error, std::string_view target) {
  using TK = keys::OperationTrackerError::Kind;
  switch (error.kind()) {
    case TK::KeyUnavailable:
      ORV_ERROR(target, "{}", error.display());
      return E(core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid));
    case TK::MitigationInProgress:
      return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(error)));
    case TK::GetProviderConnection:
      ORV_ERROR(target, "{}", error.display());
      return E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected));
  }
  return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(error)));
}

// What differs between the runner instances.
struct Des3Instance {
  bool encrypt = true;
  // Reads the HSM's answer (the mode's response processor).
  std::expected<util::ByteBuf, zeph1::FirmwareError> (*process)(zeph1::HsmResponse) = nullptr;
  FirmwareMap map;
  std::string_view target;  // the mode's log target for its conversions
};

// Whether a connection error is the HSM's refusal for too many records.
bool is_too_many_records(const connection::HsmConnectionError& error);
// A copy of the request with fresh copies of its extended header and payload.
std::expected<zeph1::HsmRequest, core::Error> copy_des3_request(const zeph1::HsmRequest& request);

// One request of a triple-DES operation (see above); `exhaustion` is returned when every attempt
// was refused.
template <typename E>
asio::awaitable<std::expected<util::SecureBytes, E>> run_des3_request(Des3Instance instance, const Des3Context& ctx,
                                                                     zeph1::HsmRequest request, E exhaustion) {
  using Result = std::expected<util::SecureBytes, E>;
  const std::string_view direction = instance.encrypt ? "encryption" : "decryption";
  for (unsigned counter = 0; counter < ctx.timings.des3_attempts; ++counter) {
    auto copy = copy_des3_request(request);
    if (!copy) co_return Result(std::unexpected(internal_error<E>(std::move(copy).error())));
    auto connection = ctx.connection;
    const uint32_t session_handle = ctx.session_handle;
    const keys::HsmKey& key = ctx.key;
    auto sent = co_await keys::do_des3_operation_under_crypto_operation_tracking(
        ctx.key, ctx.session, [&connection, &copy, &key, session_handle] {
          const std::optional<uint64_t> bound = keys::bound_hsm_session(key);
          return keys::send_naming_key(connection, bound, std::move(*copy), session_handle);
        });
    if (!sent) {
      co_return Result(std::unexpected(des3_error_from_operation_tracker_error<E>(sent.error(), instance.target)));
    }
    ORV_TRACE(kDes3UtilTarget, "Received DES3 {} response from the HSM", direction);
    auto& response = *sent;
    if (!response) {
      if (!(ctx.key_reuse && is_too_many_records(response.error()))) {
        co_return Result(std::unexpected(stream_error_from_connection_error<E>(response.error(), instance.target)));
      }
      ORV_TRACE(kDes3UtilTarget, "Server responded with TooManyRecords. Retrying with counter at {}", counter);
    } else {
      ORV_TRACE(kDes3UtilTarget, "Processing DES3 {} response", direction);
      auto out = instance.process(std::move(*response));
      if (out) {
        if (instance.encrypt) {
          ORV_DEBUG(kDes3UtilTarget, "DES3 encryption cipher text length: {}", out->size());
        } else {
          ORV_DEBUG(kDes3UtilTarget, "DES3 decryption plain text length: {}", out->size());
        }
        co_return Result(util::secure_copy(out->span()));
      }
      const bool retry = instance.encrypt && ctx.key_reuse && out.error().kind() == zeph1::FirmwareError::Kind::TooManyRecords;
      if (!retry) {
        auto failure = co_await firmware_failure<E>(instance.map, std::move(out).error(), ctx.connection, instance.target);
        co_return Result(std::unexpected(std::move(failure)));
      }
      ORV_TRACE(kDes3UtilTarget, "Encrypt failed with TooManyRecords. Retry count {}", counter);
    }
    if (instance.encrypt) {
      auto mitigated = co_await keys::initiate_key_mitigation(ctx.key, ctx.session, ctx.connection);
      if (!mitigated) co_return Result(std::unexpected(internal_error<E>(core::Error(std::move(mitigated).error()))));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, ctx.timings.des3_retry_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  ORV_ERROR(kDes3UtilTarget, "{} failed with TooManyRecords for key with hsm handle: {}.",
            instance.encrypt ? "Encryption" : "Decryption", ctx.key_handle);
  co_return Result(std::unexpected(std::move(exhaustion)));
}

template <typename E>
asio::awaitable<std::expected<util::SecureBytes, E>> des3_encrypt_with_mitigation(Des3Instance instance,
                                                                                 const Des3Context& ctx,
                                                                                 zeph1::HsmRequest request,
                                                                                 E exhaustion) {
  instance.encrypt = true;
  return run_des3_request<E>(instance, ctx, std::move(request), std::move(exhaustion));
}

template <typename E>
asio::awaitable<std::expected<util::SecureBytes, E>> des3_decrypt_with_mitigation_tracking(Des3Instance instance,
                                                                                          const Des3Context& ctx,
                                                                                          zeph1::HsmRequest request,
                                                                                          E exhaustion) {
  instance.encrypt = false;
  return run_des3_request<E>(instance, ctx, std::move(request), std::move(exhaustion));
}

// ---- set-up ----

enum class Des3KeyCheck : uint8_t { Encrypt, Decrypt };

struct Des3SetUpTexts {
  std::string_view target;
  std::string_view session_handle_error;  // one {}: the connection error's text
  std::string_view validated;             // after a successful key check
};

// The set-up of a triple-DES stream: the key frame, the provider connection's
// `triple_des_key_reuse`, `validate_key_at_init` and timings, and the key check under the key's
// tracking. Failures come back as the operation's set-up error E.
template <typename E>
asio::awaitable<std::expected<Des3Context, E>> set_up_des3_operation(std::shared_ptr<cluster::VorlinSession> session,
                                                                     const core::Key& key, Des3SetUpTexts texts,
                                                                     Des3KeyCheck check) {
  using Result = std::expected<Des3Context, E>;
  const engine::SetUpLog log{texts.target};
  auto target = co_await engine::set_up_key_operation(session, key, log);
  if (!target) {
    const auto& failure = target.error();
    if (failure.step == engine::KeyOperationSetUpFailure::Step::SessionHandle) {
      ORV_ERROR(texts.target, fmt::runtime(texts.session_handle_error), failure.cause_text());
    }
    co_return Result(std::unexpected(failure.template to_operation_error<E>()));
  }
  auto provider = session->internal().provider_connection_arc();
  if (!provider) co_return Result(std::unexpected(E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))));
  const cluster::KeyOptions options = provider->key_options();
  provider.reset();
  Des3Context ctx{target->key, target->key_handle, target->connection, target->session_handle, session,
                  options.triple_des_key_reuse, options.timings};
  if (options.validate_key_at_init) {
    auto connection = ctx.connection;
    const uint64_t handle = ctx.key_handle;
    const uint32_t session_handle = ctx.session_handle;
    const bool reuse = ctx.key_reuse;
    auto checked = co_await keys::do_des3_operation_under_crypto_operation_tracking(
        ctx.key, session, [&connection, handle, session_handle, reuse, check] {
          return check == Des3KeyCheck::Encrypt ? validate_key_for_des3_encrypt(connection, handle, session_handle, reuse)
                                                : validate_key_for_des3_decrypt(connection, handle, session_handle, reuse);
        });
    if (!checked) co_return Result(std::unexpected(des3_error_from_operation_tracker_error<E>(checked.error(), texts.target)));
    if (!*checked) {
      auto converted = core::convert_by_name<E>(checked->error());
      co_return Result(std::unexpected(converted ? std::move(*converted) : internal_error<E>(checked->error())));
    }
    ORV_TRACE(texts.target, fmt::runtime(texts.validated));
  }
  co_return Result(std::move(ctx));
}

}  // namespace orvelant::ops::cipher
