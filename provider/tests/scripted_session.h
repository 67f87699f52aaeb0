// A session whose operations are scripted by tests: every operation answers "not implemented"
// unless a test sets its script; the default bodies of the interfaces stay as they are.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvelant/core/unimplemented_session.h"

namespace orvelant::testing {

using namespace orvelant::core;  // NOLINT(google-build-using-namespace): test helper
using core::not_implemented;

class ScriptedSession : public UnimplementedSession,
                        public std::enable_shared_from_this<ScriptedSession> {
 public:
  // ---- scripts ----
  std::function<std::expected<AesGcm::WrappedWithIv, aes_gcm::WrapError>()> wrap_aes_gcm_script;
  int wrap_aes_gcm_calls = 0;
  std::optional<Bytes> last_wrap_iv_argument;
  int close_calls = 0;

  std::string debug() const override { return "ScriptedSession"; }

  AsyncResult<AesGcm::WrappedWithIv, aes_gcm::WrapError> wrap_key_aes_gcm(
      const Key&, const Key&, std::optional<Bytes> iv, Bytes, std::optional<uint64_t>) override {
    ++wrap_aes_gcm_calls;
    last_wrap_iv_argument = std::move(iv);
    co_return wrap_aes_gcm_script();
  }
  AsyncResult<void, LogoutError> logout() override {
    co_return std::unexpected(LogoutError(LogoutError::Kind::UserNotLoggedIn));
  }
  AsyncResult<SessionInfo, Error> get_session_info() override {
    co_return std::unexpected(not_implemented<Error>("get_session_info"));
  }
  SessionType session_type() const override { return SessionType::ReadWrite; }
  asio::awaitable<void> close_session() override {
    ++close_calls;
    co_return;
  }
};

}  // namespace orvelant::testing
