// What ECDSA signing and verification do before they return their streams: the engine's key
// frame with the ECDSA operations' own logs, and the provider option that decides whether the key
// is proved by its initialisation probe first.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "../mac_steps.h"
#include "orvelant/cluster/provider_session.h"
#include "orvelant/core/objects.h"
#include "orvelant/keys/session_binding.h"
#include "orvelant/ops/ecdsa.h"
#include "orvelant/util/log.h"

namespace orvelant::ops::ecdsa::detail {

// The trace texts of one operation ("Sign" or "Verify" in them).
struct FrameTexts {
  std::string_view target;
  std::string_view key_found;   // "Successfully retrieved HSM key for ECDSA Sign"
  std::string_view handle;      // one {}: the key's HSM handle
  std::string_view connection;  // "Successfully retrieved HSM connection for ECDSA Sign"
  std::string_view session;     // one {}: the management session handle
};

struct Frame {
  EcdsaTarget target;
  bool validate_key_at_init = true;
};

// The key as the provider's key object, its HSM handle under the availability rule, the HSM
// connection that holds it, that connection's management session handle and the provider
// connection's option. A failure is the start's error.
asio::awaitable<std::expected<Frame, OperationError>> run_frame(std::shared_ptr<cluster::VorlinSession> session,
                                                                const core::Key& key, FrameTexts texts);

// Appends a piece of the value to sign or verify when the total stays within 64 bytes; otherwise
// logs and leaves the buffer as it was (the refused piece wipes itself).
bool append_value(util::SecureBytes& buffer, const util::SecureBytes& piece);
// The value's bound at a length query: nothing, or Data(DataLenRange) (a sum above 64 is logged,
// an overflow is not).
template <typename E>
asio::awaitable<std::optional<E>> refuse_value_query(std::shared_ptr<PendingBuffer> buffer, uint64_t input_length);

// The one request of a final step, built: sent on the operation's management session and its
// answer read by `process`. A failed send is converted by `on_connection_error`; a refused answer
// by `on_refusal`, then reported into the connection's metrics. `operation` ("ECDSA Sign") names
// the request in the traces.
template <typename E, typename Process, typename OnConnectionError, typename OnRefusal>
auto request_on_hsm(EcdsaTarget target, zeph1::HsmRequest request, std::string_view log_target,
                    std::string_view operation, Process process, OnConnectionError on_connection_error,
                    OnRefusal on_refusal)
    -> asio::awaitable<std::expected<typename std::invoke_result_t<Process, zeph1::HsmResponse>::value_type, E>> {
  using Out = typename std::invoke_result_t<Process, zeph1::HsmResponse>::value_type;
  using Result = std::expected<Out, E>;
  ORV_TRACE(log_target, "Successfully created {} HSM request", operation);
  const std::optional<uint64_t> bound = keys::bound_hsm_session(target.key);
  auto response = co_await keys::send_naming_key(target.connection, bound, std::move(request), target.session_handle);
  if (!response) co_return Result(std::unexpected(on_connection_error(response.error())));
  ORV_TRACE(log_target, "Successfully received {} response from HSM", operation);
  auto answer = process(std::move(*response));
  if (!answer) {
    auto error = co_await mac::detail::reported(target.connection, on_refusal(answer.error()));
    co_return Result(std::unexpected(std::move(error)));
  }
  ORV_TRACE(log_target, "Successfully processed {} response from HSM", operation);
  if constexpr (std::is_void_v<Out>) {
    co_return Result();
  } else {
    co_return Result(std::move(*answer));
  }
}

// The digest mechanism of a hash.
core::DigestMechanism digest_mechanism(core::HashAlgorithm hash);

}  // namespace orvelant::ops::ecdsa::detail
