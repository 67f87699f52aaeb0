// A session whose operations are scripted by tests: every operation answers "not implemented"
// unless a test sets its script; the default bodies of the interfaces stay as they are.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "unimplemented_session.h"

namespace orvelant::testing {

// Public script members replace the answers of single operations, and counters record the calls.
// Neither is guarded by a lock, so a test should set scripts before the calls start and read
// counters once they are done. Using shared_from_this requires that the session is owned by a
// shared_ptr.
class ScriptedSession : public UnimplementedSession,
                        public std::enable_shared_from_this<ScriptedSession> {
 public:
  // ---- scripts ----
  std::function<std::expected<AesGcm::WrappedWithIv, aes_gcm::WrapError>()> wrap_aes_gcm_script;
  int wrap_aes_gcm_calls = 0;
  // Empty both before the first wrap and after a wrap that was given no IV; wrap_aes_gcm_calls
  // tells the two apart.
  std::optional<Bytes> last_wrap_iv_argument;
  int close_calls = 0;
  // Unset: the operation answers "not implemented" (logout: UserNotLoggedIn).
  std::function<std::expected<void, LoginError>(const AuthenticationStrategy&)> login_script;
  std::function<std::expected<void, LogoutError>()> logout_script;
  std::function<std::expected<util::SecureBytes, RandomGenerationError>(uint64_t)> generate_random_script;
  std::function<std::expected<void, DeleteObjectError>(const Key&)> delete_key_script;
  std::function<std::expected<DigestStreams, DigestError>(DigestMechanism)> create_digest_script;
  int delete_key_calls = 0;
  int create_digest_calls = 0;
  int generate_random_calls = 0;

  std::string debug() const override { return "ScriptedSession"; }

  AsyncResult<AesGcm::WrappedWithIv, aes_gcm::WrapError> wrap_key_aes_gcm(
      const Key&, const Key&, std::optional<Bytes> iv, Bytes, std::optional<uint64_t>) override {
    // The body of an asio awaitable starts only when it is awaited or spawned, so a call whose
    // result is dropped is not counted.
    ++wrap_aes_gcm_calls;
    last_wrap_iv_argument = std::move(iv);
    co_return wrap_aes_gcm_script();
  }
  AsyncResult<void, LogoutError> logout() override {
    if (logout_script) co_return logout_script();
    co_return std::unexpected(LogoutError(LogoutError::Kind::UserNotLoggedIn));
  }
  // The coroutine keeps only a reference to the strategy, so the caller's object must live until
  // the await completes.
  AsyncResult<void, LoginError> login(const AuthenticationStrategy& strategy) override {
    if (login_script) co_return login_script(strategy);
    co_return std::unexpected(LoginError(LoginError::Kind::NotImplemented));
  }
  AsyncResult<util::SecureBytes, RandomGenerationError> generate_random(uint64_t length) override {
    // Counted before the script is consulted, so refused calls are included.
    ++generate_random_calls;
    if (generate_random_script) co_return generate_random_script(length);
    co_return std::unexpected(not_implemented<RandomGenerationError>("generate_random"));
  }
  AsyncResult<DigestStreams, DigestError> create_digest(DigestMechanism mechanism) override {
    ++create_digest_calls;
    if (create_digest_script) co_return create_digest_script(mechanism);
    // Answers with a provider error carrying its own text, unlike the other fallbacks.
    co_return std::unexpected(DigestError(DigestError::Kind::ProviderError, {Arg("not scripted")}));
  }
  AsyncResult<void, DeleteObjectError> delete_key(const Key& key) override {
    ++delete_key_calls;
    if (delete_key_script) co_return delete_key_script(key);
    co_return std::unexpected(not_implemented<DeleteObjectError>("delete_key"));
  }
  AsyncResult<SessionInfo, Error> get_session_info() override {
    co_return std::unexpected(not_implemented<Error>("get_session_info"));
  }
  // Fixed, whatever type was requested when the session was opened.
  SessionType session_type() const override { return SessionType::ReadWrite; }
  asio::awaitable<void> close_session() override {
    // Closing only counts; the scripts go on answering afterwards.
    ++close_calls;
    co_return;
  }
};

}  // namespace orvelant::testing
