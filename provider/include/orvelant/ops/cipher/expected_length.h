// The expected-output-length calculators of the cipher streams: the pending length read under the
// pending buffer's read lock (so a query waits for a running step), plus the asked-about input,
// through the mode's rule (rules.h).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "orvelant/core/streams.h"
#include "orvelant/ops/cipher/rules.h"
#include "orvelant/ops/engine/locked.h"
#include "orvelant/util/log.h"

namespace orvelant::ops::cipher {

// Answers how many output bytes a cipher stream would give for a further input, without changing
// the stream. ExpectedLength holds the fixed rule and parameters and shares the pending buffer
// with the stream's steps; each query hands copies to the coroutine pending_expected_length, which
// takes a snapshot of the buffer's size and applies the rule. Errors of either calculation are
// converted to the operation's own E.
enum class LengthRule : uint8_t {
  EcbEncrypt,
  EcbDecrypt,
  CbcEncrypt,
  CbcDecrypt,
  CtrEncrypt,
  CtrDecrypt,
  GcmEncrypt,
  GcmDecrypt,
  Des3EcbEncrypt,
  Des3EcbDecrypt,
  Des3CbcEncrypt,
  Des3CbcDecrypt,
};

struct LengthParams {
  bool padded = false;
  uint64_t max_length = 0;
  uint64_t tag_length = 0;
  bool iv_in_data = false;
};

// The rule's answer for `total` bytes, with its log lines.
LengthResult expected_length(LengthRule rule, const LengthParams& params, uint64_t total, uint64_t input_length,
                             bool is_final, std::string_view target);
// "AesEcbEncryptExpectedLength { pending_buffer: .., padding: .. }" and its kin.
std::string expected_length_debug(LengthRule rule, const LengthParams& params, size_t pending);

// Parameters are taken by value so that the suspended coroutine keeps the buffer alive itself and
// needs nothing from the calculator that started it. `target` is only a view, so its text must
// outlive the query.
template <typename E>
asio::awaitable<std::expected<uint64_t, E>> pending_expected_length(std::shared_ptr<engine::PendingBuffer> pending,
                                                                   LengthRule rule, LengthParams params,
                                                                   uint64_t input_length, bool is_final,
                                                                   std::string_view target) {
  using Result = std::expected<uint64_t, E>;
  auto read = co_await engine::lock_for_read(std::move(pending));
  const uint64_t pending_length = read->size();
  // Only the size is needed, so the lock is released before the arithmetic and a following update
  // can take the write lock. With 20 bytes pending and an input of 12, the rule sees a total of
  // 32.
  read.unlock();
  // A sum that overflows 64 bits ends the query here, before a wrapped total could reach the rule.
  auto total = total_length(pending_length, input_length);
  if (!total) co_return Result(std::unexpected(E(std::move(total).error())));
  auto length = expected_length(rule, params, *total, input_length, is_final, target);
  if (!length) co_return Result(std::unexpected(E(std::move(length).error())));
  co_return Result(*length);
}

template <typename E>
class ExpectedLength final : public core::GetExpectedOutputLength<E> {
 public:
  ExpectedLength(LengthRule rule, LengthParams params, std::shared_ptr<engine::PendingBuffer> pending,
                 std::string_view target)
      : rule_(rule), params_(params), pending_(std::move(pending)), target_(target) {}
  std::string debug() const override {
    // This function cannot await, so it only tries the lock; a printed 0 means either an empty
    // buffer or one it could not lock.
    auto read = engine::PendingBuffer::try_read(pending_);
    return expected_length_debug(rule_, params_, read ? (*read)->size() : 0);
  }
  core::AsyncResult<uint64_t, E> get_expected_output_length(uint64_t input_length, bool is_final) override {
    return pending_expected_length<E>(pending_, rule_, params_, input_length, is_final, target_);
  }

 private:
  LengthRule rule_;
  LengthParams params_;
  std::shared_ptr<engine::PendingBuffer> pending_;
  std::string_view target_;
};

}  // namespace orvelant::ops::cipher
