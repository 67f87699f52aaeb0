/*
 * Ties requests that name session keys to the HSM session those keys belong to. Callers work out
 * the bound session from one or two keys and pass it to send_naming_key, which refuses to send
 * once the connection is in another session. No value means no binding, while zero marks a binding
 * that no session can satisfy.
 */
#include "orvelant/keys/session_binding.h"

namespace orvelant::keys {

std::optional<uint64_t> bound_hsm_session(const HsmKey& key) {
  if (auto ephemeral = key.ephemeral()) return ephemeral->bound_hsm_session();
  return std::nullopt;
}

std::optional<uint64_t> bound_hsm_session(const std::optional<HsmKey>& key) {
  if (!key) return std::nullopt;
  return bound_hsm_session(*key);
}

// Sessions 5 and 5 give 5, none and 7 give 7, but 5 and 7 give 0, which send_naming_key refuses.
std::optional<uint64_t> bound_hsm_session(const HsmKey& first, const HsmKey& second) {
  const std::optional<uint64_t> a = bound_hsm_session(first);
  const std::optional<uint64_t> b = bound_hsm_session(second);
  if (!a) return b;
  if (!b || *a == *b) return a;
  return uint64_t{0};
}

bool may_name_on(const HsmKey& key, const connection::HsmConnection& connection) {
  auto ephemeral = key.ephemeral();
  return !ephemeral || ephemeral->usable_on(connection);
}

bool names_ended_session_key(const connection::HsmConnectionError& error) {
  return error.kind() == connection::HsmConnectionError::Kind::HsmSessionEnded;
}

core::CommonKeyUsageError ended_session_key_error() {
  return core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid);
}

asio::awaitable<std::expected<zeph1::HsmResponse, connection::HsmConnectionError>> send_naming_key(
    std::shared_ptr<connection::HsmConnection> connection, std::optional<uint64_t> bound,
    zeph1::HsmRequest request, uint32_t session_handle) {
  if (!bound) co_return co_await connection->send_to_management_e2e(std::move(request), session_handle);
  // Checked before sending, so a key of an ended session is never named to the HSM on this path.
  if (*bound == 0 || connection->hsm_session() != *bound) {
    co_return std::unexpected(connection::HsmConnectionError(connection::HsmConnectionError::Kind::HsmSessionEnded));
  }
  co_return co_await connection->send_to_management_e2e_in_session(std::move(request), session_handle, *bound);
}

}  // namespace orvelant::keys
