/*
 * Finds what a key operation needs before it can talk to an HSM: the key's handle there, a
 * connection and that connection's session handle. set_up_key_operation first tries set_up_now,
 * which answers without waiting for a session key in the plain case, and otherwise hands over to
 * the coroutine set_up. Both end in target_on, which reads the session handle last. A failure
 * records the step it happened in and its cause, which common_error and cause_text turn into the
 * caller's error and a log text.
 */
#include "orvelant/ops/engine/frame.h"

#include <fmt/format.h>

#include <utility>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/key_errors.h"
#include "orvelant/keys/session_binding.h"
#include "orvelant/session/connection_choice.h"
#include "orvelant/session/key_operations.h"
#include "orvelant/util/log.h"

namespace orvelant::ops::engine {

namespace {

using Failure = KeyOperationSetUpFailure;
using Result = std::expected<KeyOperationTarget, Failure>;

// The connection choice is empty for a key that is not an HSM key, and common_error then decides
// by the step alone.
Result fail(Failure::Step step, std::optional<session::GetHsmConnectionError> choice) {
  Failure f;
  f.step = step;
  f.connection_choice = std::move(choice);
  return std::unexpected(std::move(f));
}

// The failures and the end of the frame are built outside its coroutine, so that their objects
// take no room in the coroutine's frame (a frame that small is reused rather than allocated).
Result unavailable(uint64_t key_handle) {
  // The handle is kept because common_error puts it into the text of the availability error.
  Failure f;
  f.step = Failure::Step::AvailabilityNotMet;
  f.key_handle = key_handle;
  return std::unexpected(std::move(f));
}

Result target_on(keys::HsmKey key, uint64_t key_handle, cluster::HsmConnectionPtr connection) {
  // A connection can be found and still have no session. That error is kept apart from a failed
  // choice of connection, and cause_text reads it second.
  auto session_handle = connection->management_session_handle_now();
  if (!session_handle) {
    Failure f;
    f.step = Failure::Step::SessionHandle;
    f.connection_error = std::move(session_handle).error();
    return std::unexpected(std::move(f));
  }
  return KeyOperationTarget{std::move(key), key_handle, std::move(connection), *session_handle};
}

// The frame of a session key read at once, when nothing it reads is locked or in question: the
// key's connection is alive, in the HSM session the key was made in, and the only usable
// connection to its HSM. Nothing otherwise (set_up then takes its steps, waits where it must and
// reports what failed); the traces are set_up's.
std::optional<Result> set_up_now(cluster::VorlinSession& session, const keys::HsmKey& key, const SetUpLog& log) {
  // Only a session key qualifies. Another kind of key, or an empty pointer, goes the long way
  // round.
  const auto* held = std::get_if<std::shared_ptr<keys::EphemeralHsmKey>>(&key.inner());
  if (held == nullptr || !*held) return std::nullopt;
  const keys::EphemeralHsmKey& ephemeral = **held;
  auto provider = session.internal().provider_connection_arc();
  if (!provider) return std::nullopt;
  auto own = ephemeral.live_hsm_connection_now();
  if (!own || !ephemeral.usable_on(*own)) return std::nullopt;
  // The connection found may be another object than the key's own, so whether the key is usable on
  // it is asked again.
  auto sole = provider->sole_hsm_connection_to_now(own);
  if (!sole || !ephemeral.usable_on(*sole)) return std::nullopt;
  const uint64_t handle = ephemeral.hsm_handle();
  // Traced only after every check has passed; otherwise a fallback to set_up would write the
  // handle twice.
  ORV_TRACE(log.target, fmt::runtime(log.handle_trace), handle);
  ORV_TRACE(cluster::kSessionTarget, "Found Hsm Connection");
  ORV_TRACE(cluster::kSessionTarget, "Found equivalent HSM Connection");
  // From here the answer is final: a missing session handle is returned as a failure, not as
  // nothing, so set_up is not tried after it.
  return target_on(key, handle, std::move(sole));
}

// Wraps a finished result so that the quick way returns the same awaitable type as set_up.
asio::awaitable<Result> ready(Result result) { co_return std::move(result); }

// The parameters are taken by value because the coroutine runs after the call has returned, when
// the caller's references may be gone.
asio::awaitable<Result> set_up(std::shared_ptr<cluster::VorlinSession> session,
                               std::optional<keys::HsmKey> key, SetUpLog log) {
  if (!key) co_return fail(Failure::Step::NotAnHsmKey, std::nullopt);
  auto resolved = co_await session::get_hsm_handle(session, *key);
  if (!resolved) co_return fail(Failure::Step::ResolveHandle, std::move(resolved).error());
  // Checked before a connection is chosen, so a key on too few HSMs fails with its own error even
  // if no connection could be had.
  if (!resolved->availability_met) co_return unavailable(resolved->hsm_handle);
  ORV_TRACE(log.target, fmt::runtime(log.handle_trace), resolved->hsm_handle);
  auto connection = co_await session::get_hsm_connection_for_key(session, *key);
  if (!connection) co_return fail(Failure::Step::ChooseConnection, std::move(connection).error());
  // The key may be moved only now, as choosing the connection still needed it.
  co_return target_on(std::move(*key), resolved->hsm_handle, std::move(*connection));
}

}  // namespace

std::variant<core::CommonKeyUsageError, core::CommonDeviceError> KeyOperationSetUpFailure::common_error() const {
  using KU = core::CommonKeyUsageError;
  using Dev = core::CommonDeviceError;
  switch (step) {
    case Step::NotAnHsmKey:
      return KU(KU::Kind::UnsupportedKeyType);
    case Step::AvailabilityNotMet:
      return KU(KU::Kind::KeyAvailabilityCheckFailed, {std::to_string(key_handle), kRequiredHsmCount});
    case Step::ResolveHandle:
    case Step::ChooseConnection:
      // Only a search that found no matching HSM blames the key's handle. Every other failure of
      // these two steps, or one without a recorded cause, is reported as a lost device.
      if (connection_choice && connection_choice->kind() == session::GetHsmConnectionError::Kind::NoMatchingHsmFound) {
        return KU(KU::Kind::KeyHandleInvalid);
      }
      return Dev(Dev::Kind::Disconnected);
    case Step::SessionHandle:
      return Dev(Dev::Kind::Disconnected);
  }
  return Dev(Dev::Kind::Disconnected);
}

// Empty for a key that is not an HSM key and for unmet availability, since those steps record no
// underlying error.
std::string KeyOperationSetUpFailure::cause_text() const {
  if (connection_choice) return connection_choice->display();
  if (connection_error) return connection_error->display();
  return {};
}

// Not a coroutine itself: the quick attempt runs during the call, and the key is copied before
// set_up starts, so the reference need not outlive this function.
asio::awaitable<Result> set_up_key_operation(std::shared_ptr<cluster::VorlinSession> session,
                                             const core::Key& key, SetUpLog log) {
  std::optional<keys::HsmKey> own;
  if (const auto* hsm_key = key.as<keys::HsmKey>()) {
    // set_up_now dereferences the session, so a null one skips it and goes to set_up.
    if (session) {
      if (auto now = set_up_now(*session, *hsm_key, log)) return ready(std::move(*now));
    }
    own = *hsm_key;
  }
  return set_up(std::move(session), std::move(own), log);
}

bool is_lost_hsm_connection(const connection::HsmConnectionError& error) {
  return keys::is_lost_hsm_connection(error);
}

asio::awaitable<std::expected<zeph1::HsmResponse, connection::HsmConnectionError>> send_naming_key(
    const KeyOperationTarget& target, zeph1::HsmRequest request) {
  // The HSM session the key is bound to is passed beside the session handle of the connection, as
  // the two are looked up separately.
  const std::optional<uint64_t> bound = keys::bound_hsm_session(target.key);
  return keys::send_naming_key(target.connection, bound, std::move(request), target.session_handle);
}

}  // namespace orvelant::ops::engine
