// What the RSA entry points share: the key frame with the provider connection's option, the key
// checks that learn the modulus size, the streams on the loop, and one length calculator shape.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/core/rsa_operations.h"
#include "orvelant/ops/engine/frame.h"
#include "orvelant/ops/engine/loop.h"
#include "orvelant/ops/rsa/steps.h"
#include "orvelant/ops/validate_key.h"
#include "orvelant/util/async/channel.h"
#include "orvelant/util/log.h"

namespace orvelant::ops::rsa::detail {

// The modulus size taken when no key check runs at set-up (a 4096-bit key).
inline constexpr uint64_t kUnprobedModulusSize = 512;

struct RsaSetUp {
  RsaTarget target;
  bool validate_key_at_init = true;
};

// The engine's key frame, then the provider connection (its option `validate_key_at_init`).
// Failures come back as the operation's set-up error E.
template <typename E>
asio::awaitable<std::expected<RsaSetUp, E>> set_up_rsa_operation(std::shared_ptr<cluster::VorlinSession> session,
                                                                 const core::Key& key, std::string_view target) {
  using Result = std::expected<RsaSetUp, E>;
  auto set_up = co_await engine::set_up_key_operation(session, key, engine::SetUpLog{target});
  if (!set_up) {
    if (set_up.error().connection_choice) ORV_ERROR(target, "{}", set_up.error().cause_text());
    co_return Result(std::unexpected(set_up.error().template to_operation_error<E>()));
  }
  auto provider = session->internal().provider_connection_arc();
  if (!provider) {
    ORV_ERROR(target, "Underlying connection to provider was lost");
    co_return Result(std::unexpected(E(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))));
  }
  co_return Result(RsaSetUp{
      {std::move(set_up->connection), set_up->key_handle, set_up->session_handle, std::move(set_up->key)},
      provider->key_options().validate_key_at_init});
}

// A key check's failure as the operation's set-up error E (same-named variant, inner unchanged).
template <typename E>
E from_validate_key_error(const ValidateKeyError& e) {
  if (auto converted = core::convert_by_name<E>(e)) return std::move(*converted);
  return E(core::CommonProviderError(core::CommonProviderError::Kind::InternalError, core::Error(e)));
}

// The line a key check writes for a firmware refusal (one {} for the firmware error's text).
inline constexpr std::string_view kPkcsProbeFirmwareLine = "Rsa pkcs operation received firmware error: {}";

// The sign-init and verify-init key checks: the modulus size the HSM reports for a usable key.
// A refusal is logged with `firmware_line`; the reasons a key check names (the function failed,
// the key's use, size, type or handle, the device, the login) are their common errors, every
// other status an internal error holding it.
asio::awaitable<std::expected<uint64_t, ValidateKeyError>> validate_key_for_sign(
    RsaTarget target, std::string_view log_target, std::string_view firmware_line);
asio::awaitable<std::expected<uint64_t, ValidateKeyError>> validate_key_for_verify(
    RsaTarget target, std::string_view log_target, std::string_view firmware_line);

// The streams of one operation over its steps (engine::make_driver; `now` answers an update that
// only keeps its data at once when it can).
template <typename In, typename Out, typename Streams, typename Update, typename Final,
          typename Now = engine::NoImmediateAnswer>
Streams start_streams(const asio::any_io_executor& executor, Update update, Final final,
                      std::unique_ptr<typename Streams::Calculator> calculator, Now now = {}) {
  return Streams(engine::make_driver<In, Out>(executor, std::move(update), std::move(final), std::move(now)),
                 std::move(calculator));
}

// The expected output length of an RSA stream: the pending input (when the rule has a buffer)
// plus the queried length must stay within `max_input` (refused with Data(DataLenRange) and the
// usual line otherwise); the answer is `final_length` for the final item and `update_length`
// before it. `final_error`, when set, answers every final query (a maximum that cannot be met),
// after `final_error_line` at error level when that is set.
template <typename E>
class RsaLengthCalculator final : public core::GetExpectedOutputLength<E> {
 public:
  struct Rule {
    std::string_view name;                    // the debug form's name
    std::string_view target;                  // log target
    std::shared_ptr<PendingBuffer> pending;   // null: the buffered length is not counted
    std::optional<uint64_t> max_input;        // absent: no bound
    uint64_t final_length = 0;
    uint64_t update_length = 0;
    std::optional<E> final_error;
    std::string_view final_error_line = {};
    // The trace line written first with (input length, is_final), when set.
    std::string_view entry_trace = {};
    // The trace line of an answer: (answer, input length, is_final); empty: none.
    std::string_view result_trace = "Expected output length: {}, Expected Input Length: {}, is_final: {}";
    // The error line of a total over the maximum: (total, maximum); empty: none.
    std::string_view over_limit = "Data length {} for this operation is larger than expected {}";
  };
  explicit RsaLengthCalculator(Rule rule) : rule_(std::move(rule)) {}

  std::string debug() const override {
    return fmt::format("{} {{ maximum_input_length: {}, final_length: {} }}", rule_.name,
                       rule_.max_input ? std::to_string(*rule_.max_input) : std::string("none"), rule_.final_length);
  }
  core::AsyncResult<uint64_t, E> get_expected_output_length(uint64_t input_length, bool is_final) override {
    using Result = std::expected<uint64_t, E>;
    const Rule rule = rule_;
    if (!rule.entry_trace.empty()) ORV_TRACE(rule.target, fmt::runtime(rule.entry_trace), input_length, is_final);
    uint64_t buffered = 0;
    if (rule.pending) {
      auto r = co_await engine::lock_for_read(rule.pending);
      buffered = r->size();
    }
    if (rule.max_input) {
      if (input_length > std::numeric_limits<uint64_t>::max() - buffered) {
        co_return Result(std::unexpected(E(core::CommonDataError(core::CommonDataError::Kind::DataLenRange))));
      }
      const uint64_t total = buffered + input_length;
      if (total > *rule.max_input) {
        if (!rule.over_limit.empty()) ORV_ERROR(kValidationTarget, fmt::runtime(rule.over_limit), total, *rule.max_input);
        co_return Result(std::unexpected(E(core::CommonDataError(core::CommonDataError::Kind::DataLenRange))));
      }
    }
    if (is_final && rule.final_error) {
      if (!rule.final_error_line.empty()) ORV_ERROR(rule.target, "{}", rule.final_error_line);
      co_return Result(std::unexpected(*rule.final_error));
    }
    const uint64_t result = is_final ? rule.final_length : rule.update_length;
    if (!rule.result_trace.empty()) ORV_TRACE(rule.target, fmt::runtime(rule.result_trace), result, input_length, is_final);
    co_return Result(result);
  }

 private:
  Rule rule_;
};

// The digest mechanism of a hash algorithm (one list).
core::DigestMechanism digest_mechanism_of(core::HashAlgorithm hash);

}  // namespace orvelant::ops::rsa::detail
